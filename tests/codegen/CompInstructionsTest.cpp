// The instruction layer: byte-exact rows of the encoder (REX, ModRM, SIB and
// displacement forms; each row's bytes are what GNU as assembles for the
// instruction beside it), labels and their range checks, and instructions that are
// written whole or not at all.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "TemplateHarness.h"
#include "codegen/CompInstructions.h"

namespace zb::test {
namespace {

using W = TWidth;
using R = TGpr;

// Each row pairs the assembler text of one instruction with a function that emits it through the
// writer and the hex string that the writer must produce. The text also labels the failure in the
// test output.
struct TRow {
  const char* Instruction;
  void (*Write)(TInstructionWriter&);
  const char* Hex;
};

// The rows come in pairs that sit on either side of an encoding boundary, such as displacements of
// -128 and -129 or immediates of 100 and 1000. They also cover registers that need special
// handling as a base, such as rsp, rbp, r12 and r13, so a change to operand-size or displacement
// selection shows up as a wrong row rather than as a crash in generated code.
const TRow kRows[] = {
    {"{disp32} mov eax,[rdi+8]", [](TInstructionWriter& w) { w.Load(W::Dword, R::Rax, TMemory::Block(8)); },
     "8B 87 08 00 00 00"},
    {"mov r9,[r12]", [](TInstructionWriter& w) { w.Load(W::Qword, R::R9, TMemory::Base(R::R12)); }, "4D 8B 0C 24"},
    {"mov sil,[rdi]", [](TInstructionWriter& w) { w.Load(W::Byte, R::Rsi, TMemory::Base(R::Rdi)); }, "40 8A 37"},
    {"mov [r13+r10],rax",
     [](TInstructionWriter& w) { w.Store(W::Qword, TMemory::Indexed(R::R13, R::R10, 0), R::Rax); },
     "4B 89 44 15 00"},
    {"mov [r8+rcx+5],dl", [](TInstructionWriter& w) { w.Store(W::Byte, TMemory::Indexed(R::R8, R::Rcx, 5), R::Rdx); },
     "41 88 54 08 05"},
    {"mov ecx,[rbp]", [](TInstructionWriter& w) { w.Load(W::Dword, R::Rcx, TMemory::Base(R::Rbp)); }, "8B 4D 00"},
    {"mov edx,[rsp+0x100]", [](TInstructionWriter& w) { w.Load(W::Dword, R::Rdx, TMemory::Base(R::Rsp, 0x100)); },
     "8B 94 24 00 01 00 00"},
    {"mov eax,[rdx-128]", [](TInstructionWriter& w) { w.Load(W::Dword, R::Rax, TMemory::Base(R::Rdx, -128)); },
     "8B 42 80"},
    {"mov eax,[rdx-129]", [](TInstructionWriter& w) { w.Load(W::Dword, R::Rax, TMemory::Base(R::Rdx, -129)); },
     "8B 82 7F FF FF FF"},
    {"mov r15,rax", [](TInstructionWriter& w) { w.Move(W::Qword, R::R15, R::Rax); }, "49 89 C7"},
    {"mov r11d,-1", [](TInstructionWriter& w) { w.MoveImmediate(R::R11, -1); }, "41 BB FF FF FF FF"},
    {"movabs rcx,0x1122334455667788", [](TInstructionWriter& w) { w.MoveImmediate64(R::Rcx, 0x1122334455667788); },
     "48 B9 88 77 66 55 44 33 22 11"},
    {"mov bl,7", [](TInstructionWriter& w) { w.MoveImmediate8(R::Rbx, 7); }, "B3 07"},
    {"push r15", [](TInstructionWriter& w) { w.Push(R::R15); }, "41 57"},
    {"pop rbp", [](TInstructionWriter& w) { w.Pop(R::Rbp); }, "5D"},
    {"sub r8,r9", [](TInstructionWriter& w) { w.Alu(TAlu::Sub, W::Qword, R::R8, R::R9); }, "4D 29 C8"},
    {"{disp32} cmp ebx,[rsi+0x10]",
     [](TInstructionWriter& w) { w.Alu(TAlu::Cmp, W::Dword, R::Rbx, TMemory::Record(0x10)); }, "3B 9E 10 00 00 00"},
    {"add ecx,100", [](TInstructionWriter& w) { w.AluImmediate(TAlu::Add, W::Dword, R::Rcx, 100); }, "83 C1 64"},
    {"add ecx,1000", [](TInstructionWriter& w) { w.AluImmediate(TAlu::Add, W::Dword, R::Rcx, 1000); },
     "81 C1 E8 03 00 00"},
    {"cmp r9d,200", [](TInstructionWriter& w) { w.AluImmediate(TAlu::Cmp, W::Dword, R::R9, 200); },
     "41 81 F9 C8 00 00 00"},
    {"and rax,0x1000", [](TInstructionWriter& w) { w.AluImmediate(TAlu::And, W::Qword, R::Rax, 0x1000); },
     "48 25 00 10 00 00"},
    {"cmp eax,5 (four-byte immediate)",
     [](TInstructionWriter& w) { w.AluImmediate(TAlu::Cmp, W::Dword, R::Rax, 5, true); }, "3D 05 00 00 00"},
    {"or dl,1", [](TInstructionWriter& w) { w.AluImmediate(TAlu::Or, W::Byte, R::Rdx, 1); }, "80 CA 01"},
    {"{disp32} cmp dword [rsi+0x15c],0",
     [](TInstructionWriter& w) { w.AluImmediate(TAlu::Cmp, W::Dword, TMemory::Record(0x15C), 0); },
     "83 BE 5C 01 00 00 00"},
    {"{disp32} test [rsi+4],ebx", [](TInstructionWriter& w) { w.Test(W::Dword, TMemory::Record(4), R::Rbx); },
     "85 9E 04 00 00 00"},
    {"dec r10", [](TInstructionWriter& w) { w.Decrement(W::Qword, R::R10); }, "49 FF CA"},
    {"dec dword [rax]", [](TInstructionWriter& w) { w.Decrement(W::Dword, TMemory::Base(R::Rax)); }, "FF 08"},
    {"shl edx,3", [](TInstructionWriter& w) { w.ShiftLeft(R::Rdx, 3); }, "C1 E2 03"},
    {"imul ecx,edx,1000", [](TInstructionWriter& w) { w.MultiplyImmediate(R::Rcx, R::Rdx, 1000); },
     "69 CA E8 03 00 00"},
    {"lea rsi,[rdi+rdx]",
     [](TInstructionWriter& w) { w.LoadEffectiveAddress(W::Qword, R::Rsi, TMemory::Indexed(R::Rdi, R::Rdx, 0)); },
     "48 8D 34 17"},
    {"call r11", [](TInstructionWriter& w) { w.Call(R::R11); }, "41 FF D3"},
    {"{disp32} call [rsi+0x20]", [](TInstructionWriter& w) { w.Call(TMemory::Record(0x20)); }, "FF 96 20 00 00 00"},
    {"ret", [](TInstructionWriter& w) { w.Return(); }, "C3"},
    {"fld dword [rsp]", [](TInstructionWriter& w) { w.FloatLoad(TFloatWidth::Single, TMemory::Base(R::Rsp)); },
     "D9 04 24"},
    {"{disp32} fld tbyte [r13+16]",
     [](TInstructionWriter& w) {
       // TDisplacement::Dword forces the four-byte displacement even though 16 fits in a byte; the
       // {disp32} in the row's text asks for the same form.
       w.FloatLoad(TFloatWidth::Extended, TMemory::Base(R::R13, 16, TDisplacement::Dword));
     },
     "41 DB AD 10 00 00 00"},
    {"{disp32} fst qword [rdi+rax+8]",
     [](TInstructionWriter& w) { w.FloatStore(TFloatWidth::Double, TMemory::Element(8), false); },
     "DD 94 07 08 00 00 00"},
    {"fstp dword [rbx]", [](TInstructionWriter& w) { w.FloatStore(TFloatWidth::Single, TMemory::Base(R::Rbx), true); },
     "D9 1B"},
    {"fsub qword [rsi+8]",
     [](TInstructionWriter& w) { w.FloatSubtract(TFloatWidth::Double, TMemory::Base(R::Rsi, 8)); }, "DC 66 08"},
    {"fld st(3)", [](TInstructionWriter& w) { w.FloatLoadRegister(3); }, "D9 C3"},
    {"fst st(5)", [](TInstructionWriter& w) { w.FloatStoreRegister(5, false); }, "DD D5"},
    {"fstp st(1)", [](TInstructionWriter& w) { w.FloatStoreRegister(1, true); }, "DD D9"},
    {"fxch st(7)", [](TInstructionWriter& w) { w.FloatExchange(7); }, "D9 CF"},
    {"ffree st(4)", [](TInstructionWriter& w) { w.FloatFree(4); }, "DD C4"},
    {"fabs", [](TInstructionWriter& w) { w.FloatAbs(); }, "D9 E1"},
    {"fsubp st(1),st", [](TInstructionWriter& w) { w.FloatSubtractPop(); }, "DE E9"},
    {"fnstcw [rsp+2]", [](TInstructionWriter& w) { w.StoreControlWord(TMemory::Base(R::Rsp, 2)); }, "D9 7C 24 02"},
    {"fldcw [rsp+2]", [](TInstructionWriter& w) { w.LoadControlWord(TMemory::Base(R::Rsp, 2)); }, "D9 6C 24 02"},
};

// Each row runs against its own writer and buffer, so a row cannot inherit bytes, labels or
// pending jumps from the row before it.
TEST(InstructionWriter, EncodesLikeTheAssembler) {
  for (const TRow& row : kRows) {
    SCOPED_TRACE(row.Instruction);
    TCodeAssembler buffer;
    TInstructionWriter w(buffer);
    row.Write(w);
    // The writer's output is rendered with the harness's Hex helper and compared as a string, so
    // both the byte count and every byte value must match.
    EXPECT_EQ(Hex(buffer.Code(), buffer.Size()), row.Hex);
  }
}

// Each operand combination that cannot be encoded must throw before any byte reaches the buffer.
// Malformed operands throw logic_error, and values too large for the field chosen for them throw
// length_error.
TEST(InstructionWriter, RefusesOperandsTheProcessorCannotEncode) {
  struct TCase {
    const char* Name;
    void (*Write)(TInstructionWriter&);
  };
  // Each case is an instruction that the writer must reject as logically impossible: rsp used as
  // an index, tbyte forms of fst and fsub, an x87 stack register above st(7), and lea into a byte
  // register.
  const TCase logicErrors[] = {
      {"rsp as an index", [](TInstructionWriter& w) { w.Load(W::Dword, R::Rax, TMemory::Indexed(R::Rdi, R::Rsp, 0)); }},
      {"fst tbyte", [](TInstructionWriter& w) { w.FloatStore(TFloatWidth::Extended, TMemory::Block(0), false); }},
      {"fsub tbyte", [](TInstructionWriter& w) { w.FloatSubtract(TFloatWidth::Extended, TMemory::Block(0)); }},
      {"st(8)", [](TInstructionWriter& w) { w.FloatLoadRegister(8); }},
      {"lea to a byte register", [](TInstructionWriter& w) { w.LoadEffectiveAddress(W::Byte, R::Rax, TMemory::Block(0)); }},
  };
  for (const TCase& c : logicErrors) {
    SCOPED_TRACE(c.Name);
    TCodeAssembler buffer;
    TInstructionWriter w(buffer);
    EXPECT_THROW(c.Write(w), std::logic_error);
    // The buffer size is checked after the throw, so a writer that emits a prefix or opcode before
    // it validates the operands fails here.
    EXPECT_EQ(buffer.Size(), 0u);
  }
  TCodeAssembler buffer;
  TInstructionWriter w(buffer);
  // The caller demands a byte displacement but passes 128, one past the largest signed byte, so
  // the writer must refuse rather than silently switch to a wider field.
  EXPECT_THROW(w.Load(W::Dword, R::Rax, TMemory::Base(R::Rdi, 128, TDisplacement::Byte)), std::length_error);
  // 300 does not fit the byte operand that W::Byte requires, so the immediate is rejected. The
  // size check that follows covers both throws at once.
  EXPECT_THROW(w.AluImmediate(TAlu::Add, W::Byte, R::Rax, 300), std::length_error);
  EXPECT_EQ(buffer.Size(), 0u);
}

// ---------------------------------------------------------------- labels

TEST(InstructionWriter, LabelsResolveForwardAndBackwardJumps) {
  TCodeAssembler buffer;
  TInstructionWriter w(buffer);
  const TLabel top = w.NewLabel(), end = w.NewLabel();
  w.Bind(top);
  w.JumpIf(TCondition::Equal, end, TJumpSize::Short);  // 0: 74 rel8
  w.JumpIf(TCondition::Below, end, TJumpSize::Near);   // 2: 0F 82 rel32
  w.Jump(end, TJumpSize::Near);                        // 8: E9 rel32
  // Three jumps to the unbound label end are still open here, so Finish must refuse to complete
  // the code.
  EXPECT_TRUE(w.HasPendingJumps());
  EXPECT_THROW(w.Finish(), std::logic_error);
  // This is a backward jump to a label that is already bound, so it is encoded at once. It ends at
  // 15, so its rel8 is 0 - 15 = -15, shown as F1.
  w.Jump(top, TJumpSize::Short);  // 13: EB, back to 0
  // Binding end at 15 patches the three forward jumps. The rel8 of the first becomes 15 - 2 = 13
  // (0D), the rel32 of the jump ending at 8 becomes 7, and the rel32 of the jump ending at 13
  // becomes 2.
  w.Bind(end);                    // 15
  EXPECT_FALSE(w.HasPendingJumps());
  w.Finish();
  EXPECT_EQ(Hex(buffer.Code(), buffer.Size()), "74 0D 0F 82 07 00 00 00 E9 02 00 00 00 EB F1");
  // A label can be bound only once; rebinding it would leave the jumps already patched pointing at
  // the old position.
  EXPECT_THROW(w.Bind(end), std::logic_error);  // bound twice
  TCodeAssembler other;
  TInstructionWriter stranger(other);
  // A default-constructed label was never issued by this writer, so jumping to it is rejected as a
  // logic error.
  EXPECT_THROW(stranger.Jump(TLabel(), TJumpSize::Near), std::logic_error);
}

// A label at a position fixed in advance (the frame emitters' distances).
TEST(InstructionWriter, LabelsAtKnownPositionsAreEncodedAtOnce) {
  TCodeAssembler buffer;
  TInstructionWriter w(buffer);
  // The near jump starts at 0 and is 5 bytes long, so a target of 0x105 gives rel32 = 0x105 - 5 =
  // 0x100.
  w.Jump(w.LabelAt(0x105), TJumpSize::Near);
  // This short jump occupies bytes 5 and 6. Its target of 0 is 7 bytes back from its end, so its
  // rel8 is -7, shown as F9.
  w.JumpIf(TCondition::NotEqual, w.LabelAt(0), TJumpSize::Short);
  // Both targets were known when the jumps were written, so nothing is left waiting for a Bind.
  EXPECT_FALSE(w.HasPendingJumps());
  EXPECT_EQ(Hex(buffer.Code(), buffer.Size()), "E9 00 01 00 00 75 F9");
}

TEST(InstructionWriter, ShortJumpsAreRangeChecked) {
  // NOP filler is appended directly to the buffer to move the label a chosen distance away without
  // going through the writer.
  const std::vector<std::uint8_t> nops(200, 0x90);
  struct TCase {
    std::size_t Filler;
    bool Fits;
  };
  // forward: rel8 counts from the end of the 2-byte jump
  for (const TCase c : {TCase{127, true}, TCase{128, false}}) {
    SCOPED_TRACE(c.Filler);
    TCodeAssembler buffer;
    TInstructionWriter w(buffer);
    const TLabel end = w.NewLabel();
    w.Jump(end, TJumpSize::Short);
    // With 127 bytes of filler, end is bound at 129, and the rel8 counted from the end of the
    // two-byte jump is 127, the largest a byte holds. With 128 bytes the distance no longer fits.
    buffer.Append(nops.data(), static_cast<std::ptrdiff_t>(c.Filler));
    if (c.Fits) {
      w.Bind(end);
      EXPECT_EQ(buffer.Code()[1], 0x7F);
    } else {
      // The distance becomes known only at Bind, so that is where an out-of-range forward jump is
      // reported.
      EXPECT_THROW(w.Bind(end), std::length_error);
    }
  }
  // backward: -128 is the farthest
  for (const TCase c : {TCase{126, true}, TCase{127, false}}) {
    SCOPED_TRACE(c.Filler);
    TCodeAssembler buffer;
    TInstructionWriter w(buffer);
    const TLabel top = w.NewLabel();
    w.Bind(top);
    buffer.Append(nops.data(), static_cast<std::ptrdiff_t>(c.Filler));
    if (c.Fits) {
      w.JumpIf(TCondition::Above, top, TJumpSize::Short);
      // With 126 bytes of filler the jump ends at 128, and the displacement back to 0 is -128, the
      // farthest a rel8 reaches. With 127 bytes it would be -129.
      EXPECT_EQ(Hex(buffer.Code() + c.Filler, 2), "77 80");
    } else {
      EXPECT_THROW(w.JumpIf(TCondition::Above, top, TJumpSize::Short), std::length_error);
      // A backward jump that is out of range throws while it is being written and leaves no opcode
      // behind.
      EXPECT_EQ(buffer.Size(), c.Filler);
    }
  }
}

// ---------------------------------------------------------------- whole instructions

// A buffer that refuses to grow beyond one page.
class TOnePageBuffer : public TCodeAssembler {
 public:
  // FreeBuffer is called from this class's own destructor, while its Allocate override is still in
  // place.
  ~TOnePageBuffer() override { FreeBuffer(); }

 protected:
  std::uint8_t* Allocate(std::size_t bytes) override {
    // Any request above one page fails, so the buffer cannot grow past 4096 bytes, and an
    // instruction that crosses that limit fails partway through being written.
    if (bytes > 4096) throw std::bad_alloc();
    return TCodeAssembler::Allocate(bytes);
  }
};

// An instruction that does not fit leaves nothing of itself behind, and a jump
// that could not be written waits for no label.
TEST(InstructionWriter, AnInstructionIsWrittenWholeOrNotAtAll) {
  // 4093 bytes of filler leave three free bytes on the page. Each case below needs more than
  // three, so each must fail while it grows the buffer.
  const std::vector<std::uint8_t> filler(4093, 0x90);
  struct TCase {
    const char* Name;
    void (*Write)(TInstructionWriter&, TLabel);
  };
  const TCase cases[] = {
      {"mov eax,[rdi+8]", [](TInstructionWriter& w, TLabel) { w.Load(W::Dword, R::Rax, TMemory::Block(8)); }},
      {"movabs rax", [](TInstructionWriter& w, TLabel) { w.MoveImmediate64(R::Rax, 1); }},
      {"jne rel32", [](TInstructionWriter& w, TLabel l) { w.JumpIf(TCondition::NotEqual, l, TJumpSize::Near); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TOnePageBuffer buffer;
    TInstructionWriter w(buffer);
    buffer.Append(filler.data(), static_cast<std::ptrdiff_t>(filler.size()));
    const TLabel label = w.NewLabel();
    // The growth failure surfaces to the caller as bad_alloc.
    EXPECT_THROW(c.Write(w, label), std::bad_alloc);
    // Size and Position are both expected to stay at the filler length, so no opcode or partial
    // operand survives the failed instruction.
    EXPECT_EQ(buffer.Size(), filler.size());
    EXPECT_EQ(buffer.Position(), filler.size());
    // The failed near jump must not leave a pending entry for label. Otherwise a later Bind would
    // patch bytes that were never written.
    EXPECT_FALSE(w.HasPendingJumps());
  }
}

TEST(CodeAssembler, PatchesOnlyWrittenCode) {
  TCodeAssembler buffer;
  buffer.Append({1, 2, 3, 4});
  const std::uint8_t bytes[] = {9, 9};
  // The patch overwrites offsets 2 and 3, which are inside the written code, and leaves the write
  // position at the end.
  buffer.Patch(2, bytes, 2);
  EXPECT_EQ(Hex(buffer.Code(), buffer.Size()), "01 02 09 09");
  EXPECT_EQ(buffer.Position(), 4u);
  // Writing 2 bytes at offset 3 would reach offset 5, one past the 4 bytes written, so the call
  // throws out_of_range.
  EXPECT_THROW(buffer.Patch(3, bytes, 2), std::out_of_range);
  // An offset past the end is rejected even when the length is zero.
  EXPECT_THROW(buffer.Patch(5, bytes, 0), std::out_of_range);
  // The failed patches did not change any byte.
  EXPECT_EQ(Hex(buffer.Code(), buffer.Size()), "01 02 09 09");
}

}  // namespace
}  // namespace zb::test
