/*
 * Encodes x86-64 and x87 instructions into a TCodeAssembler buffer for TInstructionWriter. Each
 * instruction is built in a TInstruction, which holds the optional REX prefix, the opcode, ModRM,
 * SIB, displacement and immediate, and is appended only once it is complete. Labels are indices
 * into FLabels: a jump to a bound label gets its offset at once. A jump to an unbound label writes
 * a zero offset and records a fixup, which Bind patches. Finish must come after the last Bind,
 * because it throws while any fixup still waits.
 */
#include "codegen/CompInstructions.h"

#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "codegen/CompAssembler.h"

namespace zb {

namespace {

// The enum value is the hardware register number: bits 0 to 2 go into ModRM, SIB or the opcode,
// and bit 3 goes into REX.
int Reg(TGpr r) { return static_cast<int>(r); }

bool FitsInt8(std::int64_t value) { return value >= -128 && value <= 127; }

// One instruction composed before it is appended (x86 instructions have at most 15
// bytes).
class TInstruction {
 public:
  void Byte(std::uint8_t value) {
    if (FLength == FBytes.size()) throw std::logic_error("instruction longer than 15 bytes");
    FBytes[FLength++] = value;
  }
  // Keeps the low byte in two's complement, so -3 becomes 0xFD.
  void Int8(std::int64_t value) { Byte(static_cast<std::uint8_t>(value & 0xFF)); }
  // Little-endian, so 0x12345678 is written as 78 56 34 12.
  void Int32(std::int32_t value) {
    for (int i = 0; i < 4; ++i) Byte(static_cast<std::uint8_t>((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xFF));
  }
  void Int64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) Byte(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
  }

  // REX when any of its bits is needed (or forced for the byte registers SPL to DIL).
  void Rex(bool w, int reg, int index, int base, bool force = false) {
    // W is 8, R is 4, X is 2 and B is 1. For example, a 64-bit access with reg r9 (9 & 8) gives
    // 0x4C. Without a REX prefix, byte registers 4 to 7 mean AH to BH, so force emits a bare 0x40
    // to select SPL to DIL.
    const int rex = (w ? 8 : 0) | ((reg & 8) != 0 ? 4 : 0) | ((index & 8) != 0 ? 2 : 0) | ((base & 8) != 0 ? 1 : 0);
    if (rex != 0 || force) Byte(static_cast<std::uint8_t>(0x40 | rex));
  }

  // [REX] opcode ModRM [SIB] [displacement] for a register field (a register or an
  // opcode extension) and a memory operand.
  void RegMemory(std::initializer_list<std::uint8_t> opcode, int reg, const TMemory& m, bool w,
                 bool byteRegister = false) {
    const int base = Reg(m.Base());
    const int index = m.HasIndex() ? Reg(m.Index()) : 0;
    // In SIB, index 100 means no index, so RSP cannot be encoded as an index.
    if (m.HasIndex() && m.Index() == TGpr::Rsp) throw std::logic_error("RSP cannot be an index register");
    Rex(w, reg, index, base, byteRegister && reg >= 4 && reg < 8);
    for (std::uint8_t byte : opcode) Byte(byte);
    // An rm of 100 announces a SIB byte, so a base of RSP or R12 (low bits 4) needs one even
    // without an index.
    const bool sib = m.HasIndex() || (base & 7) == 4;
    int mod = 2;
    switch (m.DispSize()) {
      case TDisplacement::Dword: mod = 2; break;
      case TDisplacement::Byte:
        if (!FitsInt8(m.Disp())) throw std::length_error("displacement does not fit one byte");
        mod = 1;
        break;
      case TDisplacement::Shortest:
        // Mod 0 with a base whose low bits are 5 (RBP, R13) means a displacement without base.
        // Such a base with displacement 0 therefore takes mod 1 with a zero byte; for example,
        // [rbp] is encoded as [rbp+0].
        mod = m.Disp() == 0 && (base & 7) != 5 ? 0 : FitsInt8(m.Disp()) ? 1 : 2;
        break;
    }
    Byte(static_cast<std::uint8_t>(mod << 6 | (reg & 7) << 3 | (sib ? 4 : base & 7)));
    // The scale bits stay 0 (factor 1); index field 4 stands for no index.
    if (sib) Byte(static_cast<std::uint8_t>((m.HasIndex() ? index & 7 : 4) << 3 | (base & 7)));
    if (mod == 1) Int8(m.Disp());
    if (mod == 2) Int32(m.Disp());
  }

  // [REX] opcode + register (push, pop, mov r, imm).
  void PlusRegister(std::uint8_t opcode, int reg, bool w, bool byteRegister = false) {
    // The low three bits are added to the opcode, and bit 3 goes to REX.B. For example, push r8
    // becomes 41 50.
    Rex(w, 0, 0, reg, byteRegister && reg >= 4 && reg < 8);
    Byte(static_cast<std::uint8_t>(opcode + (reg & 7)));
  }

  // [REX] opcode ModRM for two registers (reg field, rm field).
  void RegRegister(std::initializer_list<std::uint8_t> opcode, int reg, int rm, bool w, bool byteRegisters = false) {
    // Forces REX if either operand is one of the byte registers 4 to 7.
    Rex(w, reg, 0, rm, byteRegisters && ((reg >= 4 && reg < 8) || (rm >= 4 && rm < 8)));
    for (std::uint8_t byte : opcode) Byte(byte);
    Byte(static_cast<std::uint8_t>(0xC0 | (reg & 7) << 3 | (rm & 7)));
  }

  void AppendTo(TCodeAssembler& buffer) const {
    buffer.Append(FBytes.data(), static_cast<std::ptrdiff_t>(FLength));
  }
  std::size_t Length() const { return FLength; }

 private:
  std::array<std::uint8_t, 15> FBytes{};
  std::size_t FLength = 0;
};

bool Wide(TWidth width) { return width == TWidth::Qword; }
bool Narrow(TWidth width) { return width == TWidth::Byte; }

int FpuIndex(int i) {
  if (i < 0 || i > 7) throw std::logic_error("x87 register index outside 0..7");
  return i;
}

// The instructions whose byte form has opcode byteOpcode and whose other forms
// byteOpcode + 1: a register and a memory operand.
void WriteRegMemory(TCodeAssembler& buffer, std::uint8_t byteOpcode, TWidth width, int reg, const TMemory& m) {
  TInstruction i;
  // Only Qword sets REX.W; Word and Dword share opcode byteOpcode + 1 without W.
  i.RegMemory({static_cast<std::uint8_t>(byteOpcode + (Narrow(width) ? 0 : 1))}, reg, m, Wide(width), Narrow(width));
  i.AppendTo(buffer);
}

void Emit2(TCodeAssembler& buffer, std::uint8_t a, std::uint8_t b) {
  const std::uint8_t bytes[] = {a, b};
  buffer.Append(bytes, 2);
}

}  // namespace

std::size_t TInstructionWriter::Position() const { return FBuffer.Position(); }

// ---------------------------------------------------------------- labels

TLabel TInstructionWriter::NewLabel() {
  FLabels.emplace_back();
  return TLabel(FLabels.size() - 1);
}

TInstructionWriter::TLabelState& TInstructionWriter::State(TLabel label) {
  // Rejects default-constructed labels and ids beyond this writer's list.
  if (!label.Valid() || label.FId >= FLabels.size()) throw std::logic_error("label of another writer");
  return FLabels[label.FId];
}

void TInstructionWriter::Patch(TCodeAssembler& buffer, const TFixup& fixup, std::size_t target) {
  // The offset counts from the end of the field, which is the end of the instruction. For example,
  // a rel8 field ending at 20 with target 10 gets -10.
  const std::int64_t rel = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(fixup.End);
  if (fixup.Size == TJumpSize::Short) {
    if (!FitsInt8(rel)) throw std::length_error("jump beyond the reach of rel8");
    const auto byte = static_cast<std::uint8_t>(rel & 0xFF);
    buffer.Patch(fixup.Field, &byte, 1);
    return;
  }
  if (rel < std::numeric_limits<std::int32_t>::min() || rel > std::numeric_limits<std::int32_t>::max())
    throw std::length_error("jump beyond the reach of rel32");
  const auto value = static_cast<std::int32_t>(rel);
  std::uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);
  buffer.Patch(fixup.Field, bytes, 4);
}

void TInstructionWriter::Bind(TLabel label) {
  TLabelState& state = State(label);
  if (state.Bound) throw std::logic_error("label bound twice");
  state.Bound = true;
  state.Position = Position();
  // Every forward jump recorded for this label gets its final offset now; the waiting list is then
  // emptied.
  for (const TFixup& fixup : state.Waiting) Patch(FBuffer, fixup, state.Position);
  state.Waiting.clear();
}

// Returns an already bound label for a position written earlier, so only backward jumps can use
// it.
TLabel TInstructionWriter::LabelAt(std::size_t position) {
  const TLabel label = NewLabel();
  FLabels.back().Bound = true;
  FLabels.back().Position = position;
  return label;
}

bool TInstructionWriter::HasPendingJumps() const {
  for (const TLabelState& state : FLabels)
    if (!state.Waiting.empty()) return true;
  return false;
}

void TInstructionWriter::Finish() const {
  if (HasPendingJumps()) throw std::logic_error("a jump waits for a label that was never bound");
}

// Leaves the buffer as it is.
void TInstructionWriter::Reset() { FLabels.clear(); }

// ---------------------------------------------------------------- integer instructions

void TInstructionWriter::Load(TWidth width, TGpr target, TMemory source) {
  // mov r, r/m (8A/8B): the target sits in the reg field.
  WriteRegMemory(FBuffer, 0x8A, width, Reg(target), source);
}

// mov r/m, r (88/89): the source sits in the reg field.
void TInstructionWriter::Store(TWidth width, TMemory target, TGpr source) {
  WriteRegMemory(FBuffer, 0x88, width, Reg(source), target);
}

void TInstructionWriter::Move(TWidth width, TGpr target, TGpr source) {
  TInstruction i;
  i.RegRegister({static_cast<std::uint8_t>(Narrow(width) ? 0x88 : 0x89)}, Reg(source), Reg(target), Wide(width),
                Narrow(width));
  i.AppendTo(FBuffer);
}

void TInstructionWriter::MoveImmediate(TGpr target, std::int32_t value) {
  TInstruction i;
  // B8+r imm32 without W; a 32-bit register write clears the upper half of the 64-bit register.
  i.PlusRegister(0xB8, Reg(target), false);
  i.Int32(value);
  i.AppendTo(FBuffer);
}

void TInstructionWriter::MoveImmediate64(TGpr target, std::uint64_t value) {
  TInstruction i;
  // REX.W B8+r with a full 64-bit immediate, 10 bytes in all.
  i.PlusRegister(0xB8, Reg(target), true);
  i.Int64(value);
  i.AppendTo(FBuffer);
}

void TInstructionWriter::MoveImmediate8(TGpr target, std::uint8_t value) {
  TInstruction i;
  // B0+r imm8; the forced REX selects SPL to DIL for registers 4 to 7.
  i.PlusRegister(0xB0, Reg(target), false, true);
  i.Byte(value);
  i.AppendTo(FBuffer);
}

void TInstructionWriter::Push(TGpr source) {
  TInstruction i;
  // Push and pop default to 64-bit operands, so W is never set; only r8 to r15 get REX.B.
  i.PlusRegister(0x50, Reg(source), false);
  i.AppendTo(FBuffer);
}

void TInstructionWriter::Pop(TGpr target) {
  TInstruction i;
  i.PlusRegister(0x58, Reg(target), false);
  i.AppendTo(FBuffer);
}

void TInstructionWriter::Alu(TAlu op, TWidth width, TGpr target, TGpr source) {
  TInstruction i;
  // The r/m, reg form: an operation numbered 5 gives 0x29, or 0x28 for bytes.
  const auto opcode = static_cast<std::uint8_t>(static_cast<int>(op) << 3 | (Narrow(width) ? 0 : 1));
  i.RegRegister({opcode}, Reg(source), Reg(target), Wide(width), Narrow(width));
  i.AppendTo(FBuffer);
}

void TInstructionWriter::Alu(TAlu op, TWidth width, TGpr target, TMemory source) {
  // The reg, r/m direction (op * 8 + 2, plus 1 unless byte), with the register as target.
  WriteRegMemory(FBuffer, static_cast<std::uint8_t>(static_cast<int>(op) << 3 | 2), width, Reg(target), source);
}

void TInstructionWriter::AluImmediate(TAlu op, TWidth width, TGpr target, std::int32_t value, bool dword) {
  TInstruction i;
  const int extension = static_cast<int>(op);
  // The byte form 80 /op takes only an imm8 and always allows SPL to DIL.
  if (Narrow(width)) {
    if (!FitsInt8(value)) throw std::length_error("immediate does not fit one byte");
    i.RegRegister({0x80}, extension, Reg(target), false, true);
    i.Int8(value);
  } else if (!dword && FitsInt8(value)) {
    i.RegRegister({0x83}, extension, Reg(target), Wide(width));
    i.Int8(value);
  } else if (target == TGpr::Rax) {
    i.Rex(Wide(width), 0, 0, 0);
    i.Byte(static_cast<std::uint8_t>(extension << 3 | 5));
    i.Int32(value);
  } else {
    i.RegRegister({0x81}, extension, Reg(target), Wide(width));
    i.Int32(value);
  }
  i.AppendTo(FBuffer);
}

void TInstructionWriter::AluImmediate(TAlu op, TWidth width, TMemory target, std::int8_t value) {
  TInstruction i;
  // 80 /op or 83 /op; the imm8 is sign-extended for the wider widths.
  i.RegMemory({static_cast<std::uint8_t>(Narrow(width) ? 0x80 : 0x83)}, static_cast<int>(op), target, Wide(width));
  i.Int8(value);
  i.AppendTo(FBuffer);
}

// test r/m, r (84/85).
void TInstructionWriter::Test(TWidth width, TMemory target, TGpr source) {
  WriteRegMemory(FBuffer, 0x84, width, Reg(source), target);
}

void TInstructionWriter::Decrement(TWidth width, TGpr target) {
  TInstruction i;
  // FE /1 or FF /1 is dec.
  i.RegRegister({static_cast<std::uint8_t>(Narrow(width) ? 0xFE : 0xFF)}, 1, Reg(target), Wide(width),
                Narrow(width));
  i.AppendTo(FBuffer);
}

void TInstructionWriter::Decrement(TWidth width, TMemory target) {
  TInstruction i;
  i.RegMemory({static_cast<std::uint8_t>(Narrow(width) ? 0xFE : 0xFF)}, 1, target, Wide(width));
  i.AppendTo(FBuffer);
}

void TInstructionWriter::ShiftLeft(TGpr target, std::uint8_t count) {
  TInstruction i;
  // C1 /4 is shl r32, imm8; it works on the 32-bit register only.
  i.RegRegister({0xC1}, 4, Reg(target), false);
  i.Byte(count);
  i.AppendTo(FBuffer);
}

void TInstructionWriter::MultiplyImmediate(TGpr target, TGpr source, std::int32_t value) {
  TInstruction i;
  // 69 is imul r32, r/m32, imm32 with three operands.
  i.RegRegister({0x69}, Reg(target), Reg(source), false);
  i.Int32(value);
  i.AppendTo(FBuffer);
}

void TInstructionWriter::LoadEffectiveAddress(TWidth width, TGpr target, TMemory source) {
  if (Narrow(width)) throw std::logic_error("lea has no byte form");
  TInstruction i;
  i.RegMemory({0x8D}, Reg(target), source, Wide(width));
  i.AppendTo(FBuffer);
}

void TInstructionWriter::Call(TGpr target) {
  TInstruction i;
  // FF /2 is an indirect call; its operand is 64-bit without W.
  i.RegRegister({0xFF}, 2, Reg(target), false);
  i.AppendTo(FBuffer);
}

void TInstructionWriter::Call(TMemory target) {
  TInstruction i;
  i.RegMemory({0xFF}, 2, target, false);
  i.AppendTo(FBuffer);
}

void TInstructionWriter::Return() {
  const std::uint8_t ret = 0xC3;
  FBuffer.Append(&ret, 1);
}

// ---------------------------------------------------------------- jumps

void TInstructionWriter::Branch(std::uint8_t shortOpcode, std::uint8_t nearOpcode, bool twoByteNear, TLabel target,
                                TJumpSize size) {
  // Looks up the label first, so a foreign label throws before any byte is written.
  TLabelState& state = State(target);
  TInstruction i;
  if (size == TJumpSize::Short) {
    i.Byte(shortOpcode);
  } else {
    if (twoByteNear) i.Byte(0x0F);
    i.Byte(nearOpcode);
  }
  // The offset field follows the opcode bytes: 1 byte for short, 2 for a near conditional jump.
  const std::size_t field = Position() + i.Length();
  const std::size_t end = field + (size == TJumpSize::Short ? 1 : 4);
  const TFixup fixup{field, end, size};
  std::int64_t rel = 0;
  // Only a bound label, that is a backward jump, is checked for reach here. Forward offsets stay
  // zero until Patch, which checks them then.
  if (state.Bound) {
    rel = static_cast<std::int64_t>(state.Position) - static_cast<std::int64_t>(end);
    if (size == TJumpSize::Short && !FitsInt8(rel)) throw std::length_error("jump beyond the reach of rel8");
    if (rel < std::numeric_limits<std::int32_t>::min() || rel > std::numeric_limits<std::int32_t>::max())
      throw std::length_error("jump beyond the reach of rel32");
  }
  if (size == TJumpSize::Short)
    i.Int8(rel);
  else
    i.Int32(static_cast<std::int32_t>(rel));
  if (!state.Bound) state.Waiting.reserve(state.Waiting.size() + 1);  // may throw; nothing written yet
  i.AppendTo(FBuffer);
  // Reserved above, so this append cannot fail after the bytes are in the buffer; otherwise the
  // jump would keep its zero offset.
  if (!state.Bound) state.Waiting.push_back(fixup);
}

// EB rel8 or E9 rel32.
void TInstructionWriter::Jump(TLabel target, TJumpSize size) { Branch(0xEB, 0xE9, false, target, size); }

void TInstructionWriter::JumpIf(TCondition condition, TLabel target, TJumpSize size) {
  const int cc = static_cast<int>(condition);
  // 70+cc rel8 or 0F 80+cc rel32, with the same condition code in both forms.
  Branch(static_cast<std::uint8_t>(0x70 + cc), static_cast<std::uint8_t>(0x80 + cc), true, target, size);
}

// ---------------------------------------------------------------- x87

void TInstructionWriter::FloatLoad(TFloatWidth width, TMemory source) {
  TInstruction i;
  switch (width) {
    // fld m32 (D9 /0), fld m64 (DD /0) and fld m80 (DB /5).
    case TFloatWidth::Single: i.RegMemory({0xD9}, 0, source, false); break;
    case TFloatWidth::Double: i.RegMemory({0xDD}, 0, source, false); break;
    case TFloatWidth::Extended: i.RegMemory({0xDB}, 5, source, false); break;
  }
  i.AppendTo(FBuffer);
}

void TInstructionWriter::FloatStore(TFloatWidth width, TMemory target, bool pop) {
  TInstruction i;
  switch (width) {
    // fst is /2 and fstp is /3. Extended has only fstp m80 (DB /7).
    case TFloatWidth::Single: i.RegMemory({0xD9}, pop ? 3 : 2, target, false); break;
    case TFloatWidth::Double: i.RegMemory({0xDD}, pop ? 3 : 2, target, false); break;
    case TFloatWidth::Extended:
      if (!pop) throw std::logic_error("the x87 unit stores an extended value only with a pop");
      i.RegMemory({0xDB}, 7, target, false);
      break;
  }
  i.AppendTo(FBuffer);
}

void TInstructionWriter::FloatSubtract(TFloatWidth width, TMemory source) {
  TInstruction i;
  switch (width) {
    // fsub m32 (D8 /4) and fsub m64 (DC /4) subtract memory from ST(0).
    case TFloatWidth::Single: i.RegMemory({0xD8}, 4, source, false); break;
    case TFloatWidth::Double: i.RegMemory({0xDC}, 4, source, false); break;
    case TFloatWidth::Extended: throw std::logic_error("the x87 unit has no extended memory operand for fsub");
  }
  i.AppendTo(FBuffer);
}

// fld st(i) pushes a copy, so afterwards the copied value sits one place deeper.
void TInstructionWriter::FloatLoadRegister(int i) { Emit2(FBuffer, 0xD9, static_cast<std::uint8_t>(0xC0 + FpuIndex(i))); }

void TInstructionWriter::FloatStoreRegister(int i, bool pop) {
  // fst st(i) (DD D0+i) or fstp st(i) (DD D8+i).
  Emit2(FBuffer, 0xDD, static_cast<std::uint8_t>((pop ? 0xD8 : 0xD0) + FpuIndex(i)));
}

// fxch st(i) swaps ST(0) with ST(i).
void TInstructionWriter::FloatExchange(int i) { Emit2(FBuffer, 0xD9, static_cast<std::uint8_t>(0xC8 + FpuIndex(i))); }

// ffree marks ST(i) empty without moving the stack top.
void TInstructionWriter::FloatFree(int i) { Emit2(FBuffer, 0xDD, static_cast<std::uint8_t>(0xC0 + FpuIndex(i))); }

void TInstructionWriter::FloatAbs() { Emit2(FBuffer, 0xD9, 0xE1); }

// DE E9 sets ST(1) to ST(1) - ST(0) and pops, leaving the difference on top.
void TInstructionWriter::FloatSubtractPop() { Emit2(FBuffer, 0xDE, 0xE9); }

// fnstcw (D9 /7) is the form without a wait prefix; fldcw below is D9 /5.
void TInstructionWriter::StoreControlWord(TMemory target) {
  TInstruction i;
  i.RegMemory({0xD9}, 7, target, false);
  i.AppendTo(FBuffer);
}

void TInstructionWriter::LoadControlWord(TMemory source) {
  TInstruction i;
  i.RegMemory({0xD9}, 5, source, false);
  i.AppendTo(FBuffer);
}

// Appends the bytes unchanged; pending fixups are not adjusted for them.
void TInstructionWriter::Code(std::span<const std::uint8_t> bytes) {
  FBuffer.Append(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size()));
}

}  // namespace zb
