// Code buffers, byte-exact emitter rows, W^X routine memory and the frame emitters
// stitched into a real iteration routine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TemplateHarness.h"

namespace zb::test {
namespace {

// ---------------------------------------------------------------- buffers

TEST(CodeAssembler, GrowsInPageStepsAndKeepsContent) {
  // Capacity grows in whole 4096-byte pages, to the smallest multiple strictly above the size:
  // 5000 bytes take 8192, 8500 take 12288, and exactly 4096 already take 8192. A new buffer owns
  // no memory, so Code() is null.
  TCodeAssembler buffer;
  EXPECT_EQ(buffer.Code(), nullptr);
  std::vector<std::uint8_t> bytes(5000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  buffer.Append(bytes.data(), 5000);
  EXPECT_EQ(buffer.Capacity(), 8192u);
  EXPECT_EQ(buffer.Size(), 5000u);
  buffer.Append(bytes.data(), 3500);  // 8500 bytes: grows to 12288
  EXPECT_EQ(buffer.Capacity(), 12288u);
  // Both chunks must survive the move into the larger block.
  EXPECT_EQ(std::memcmp(buffer.Code(), bytes.data(), 5000), 0);
  EXPECT_EQ(std::memcmp(buffer.Code() + 5000, bytes.data(), 3500), 0);
  TCodeAssembler exact;
  exact.Append(bytes.data(), 4096);  // exactly one page still takes the next step
  EXPECT_EQ(exact.Capacity(), 8192u);
}

TEST(CodeAssembler, IgnoresEmptyAppendsAndKeepsMemoryOnReset) {
  TCodeAssembler buffer;
  // A null source, a zero count and a negative count each append nothing and allocate nothing.
  buffer.Append(nullptr, 10);
  const std::uint8_t one = 1;
  buffer.Append(&one, 0);
  buffer.Append(&one, -3);
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(buffer.Code(), nullptr);
  buffer.Append({1, 2, 3});
  const std::uint8_t* memory = buffer.Code();
  // Reset empties the buffer but keeps its block, so the next append reuses the same address and
  // the one-page capacity.
  buffer.Reset();
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(buffer.Position(), 0u);
  buffer.Append({9});
  EXPECT_EQ(buffer.Code(), memory);
  EXPECT_EQ(buffer.Capacity(), 4096u);
}

TEST(CodeAssembler, SeekAndPatchKeepTheHighWaterMark) {
  TCodeAssembler buffer;
  buffer.Append({0x90, 0x90, 0x90, 0x90, 0x90, 0x90});
  // Seek accepts positions up to Size. Writing at position 2 overwrites two bytes in place without
  // moving Size, and seeking back to Size lets the next append extend the buffer.
  buffer.Seek(7);  // beyond Size: ignored
  EXPECT_EQ(buffer.Position(), 6u);
  buffer.Seek(2);
  buffer.Append({0xAA, 0xBB});
  EXPECT_EQ(buffer.Position(), 4u);
  EXPECT_EQ(buffer.Size(), 6u);
  buffer.Seek(6);
  buffer.Append({0xCC});
  EXPECT_EQ(Hex(buffer.Code(), buffer.Size()), "90 90 AA BB 90 90 CC");
}

// The permissions of the mapping that holds address, from /proc/self/maps.
std::string Permissions(const void* address) {
  // Each /proc/self/maps line starts with a hexadecimal start-end range and a permission field.
  // The first three permission characters of the mapping containing address are returned, or an
  // empty string if no mapping contains it.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    const auto dash = range.find('-');
    const auto start = std::stoull(range.substr(0, dash), nullptr, 16);
    const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // The end of each range is exclusive.
    if (where >= start && where < end) return perms.substr(0, 3);
  }
  return "";
}

TEST(RoutineAssembler, MemoryIsNeverWritableAndExecutableAtOnce) {
  TTemplateHarness harness(TPrecision::Double);
  std::int32_t block[4] = {0, 0, 0, 0};
  harness.Record().Common().FormulaBlock = block;
  TDoubleAccess access;
  access.LoadEax(1234);
  // An int stored at block offset 4 lands in block[1].
  access.StoreInt(TMemory::Block(4));
  TRoutineAssembler routine;
  routine.EmitOpening();
  routine.EmitBlockEntry(kRecordFormulaBlock);
  // One byte past where the access code starts is the immediate of the load of 1234, which the
  // patch below overwrites with -77.
  const std::size_t immediate = routine.Position() + 1;
  routine.Append(access.Code(), static_cast<std::ptrdiff_t>(access.Size()));
  routine.EmitBlockExit();
  routine.EmitClosing();
  // While the routine is being written its pages are readable and writable but not executable;
  // calling Entry switches them to read and execute.
  EXPECT_EQ(Permissions(routine.Code()), "rw-");
  routine.Entry()(harness.Record().Data(), nullptr);
  EXPECT_EQ(Permissions(routine.Code()), "r-x");
  EXPECT_EQ(block[1], 1234);
  // a patch after running re-opens the page for writing, and the next entry closes it
  const std::size_t end = routine.Position();
  // Seek back, write the new immediate, then return to the end so later appends continue after the
  // routine.
  routine.Seek(immediate);
  routine.Append32(-77);
  routine.Seek(end);
  EXPECT_EQ(Permissions(routine.Code()), "rw-");
  routine.Entry()(harness.Record().Data(), nullptr);
  EXPECT_EQ(Permissions(routine.Code()), "r-x");
  EXPECT_EQ(block[1], -77);
}

// The full frame runs with the compiled code's word (53-bit precision control at
// double precision, 64-bit otherwise) and gives the caller back its own (here chop
// rounding).
TEST(RoutineAssembler, FrameRestoresTheCallersControlWord) {
  if (UnderValgrind()) GTEST_SKIP() << "valgrind does not emulate the x87 control and status words";
  const std::pair<TPrecision, std::uint16_t> cases[] = {{TPrecision::Double, 0x127F},
                                                        {TPrecision::Extended, 0x137F}};
  for (const auto& [precision, word] : cases) {
    TTemplateHarness harness(precision);
    std::uint16_t block[4] = {0, 0, 0, 0};
    harness.Record().Common().FormulaBlock = block;
    TRoutineAssembler routine(precision);
    routine.EmitOpening();
    routine.EmitBlockEntry(kRecordFormulaBlock);
    routine.Append({0xD9, 0xBF, 0x02, 0x00, 0x00, 0x00});  // fnstcw [rdi+2]: the word inside
    routine.EmitBlockExit();
    routine.EmitClosing();
    // The caller's word is saved and the chop word loaded, to see whether the routine puts the
    // caller's word back. The original word is restored afterwards so later tests run with it.
    std::uint16_t original = 0;
    asm volatile("fnstcw %0" : "=m"(original));
    const std::uint16_t chop = kControlWordChop;
    asm volatile("fldcw %0" : : "m"(chop));
    routine.Entry()(harness.Record().Data(), nullptr);
    std::uint16_t after = 0;
    asm volatile("fnstcw %0" : "=m"(after));
    asm volatile("fldcw %0" : : "m"(original));
    // block[1] holds the word in force inside the routine, which must be the precision's own word,
    // not the caller's chop word.
    EXPECT_EQ(block[1], word);
    EXPECT_EQ(after, kControlWordChop);
  }
}

// ---------------------------------------------------------------- emitter rows

struct TEmitCase {
  const char* Name;
  void (*Emit)(TProcessorAccess&);
  const char* Hex;
};

// Reset runs before each row, so the comparison sees only that row's bytes.
void CheckRows(TProcessorAccess& access, std::span<const TEmitCase> rows) {
  for (const TEmitCase& row : rows) {
    SCOPED_TRACE(row.Name);
    access.Reset();
    row.Emit(access);
    EXPECT_EQ(Hex(access.Code(), access.Size()), row.Hex);
  }
}

// Each emitter is checked with Block, Record and Element operands, including a negative element
// offset. ScaleIndex by 1 emits nothing, the rows for 2, 16 and 2^24 share one form while 24 and
// 2^25 take another, and CopyBytes of 0 bytes emits nothing.
const TEmitCase kCommonRows[] = {
    {"LoadBool [rdi+8]", [](TProcessorAccess& a) { a.LoadBool(TMemory::Block(8)); }, "8A 87 08 00 00 00"},
    {"LoadBool [rsi+290]", [](TProcessorAccess& a) { a.LoadBool(TMemory::Record(290)); }, "8A 86 22 01 00 00"},
    {"LoadBool [rdi+rax+3]", [](TProcessorAccess& a) { a.LoadBool(TMemory::Element(3)); }, "8A 84 07 03 00 00 00"},
    {"LoadBoolToDl [rdi+rax+3]", [](TProcessorAccess& a) { a.LoadBoolToDl(TMemory::Element(3)); }, "8A 94 07 03 00 00 00"},
    {"LoadInt [rsi+192]", [](TProcessorAccess& a) { a.LoadInt(TMemory::Record(192)); }, "8B 86 C0 00 00 00"},
    {"LoadIntToEdx [rdi+4]", [](TProcessorAccess& a) { a.LoadIntToEdx(TMemory::Block(4)); }, "8B 97 04 00 00 00"},
    {"LoadIntToEdx [rdi+rax+4]", [](TProcessorAccess& a) { a.LoadIntToEdx(TMemory::Element(4)); }, "8B 94 07 04 00 00 00"},
    {"StoreBool [rdi+1]", [](TProcessorAccess& a) { a.StoreBool(TMemory::Block(1)); }, "88 87 01 00 00 00"},
    {"StoreBool [rsi+291]", [](TProcessorAccess& a) { a.StoreBool(TMemory::Record(291)); }, "88 86 23 01 00 00"},
    {"StoreBoolFromDl [rdi+rax+1]", [](TProcessorAccess& a) { a.StoreBoolFromDl(TMemory::Element(1)); }, "88 94 07 01 00 00 00"},
    {"StoreInt [rsi+212]", [](TProcessorAccess& a) { a.StoreInt(TMemory::Record(212)); }, "89 86 D4 00 00 00"},
    {"StoreIntFromEdx [rdi+rax-4]", [](TProcessorAccess& a) { a.StoreIntFromEdx(TMemory::Element(-4)); }, "89 94 07 FC FF FF FF"},
    {"MoveEdxToEax", [](TProcessorAccess& a) { a.MoveEdxToEax(); }, "89 D0"},
    {"PushEax", [](TProcessorAccess& a) { a.PushEax(); }, "50"},
    {"PopEdx", [](TProcessorAccess& a) { a.PopEdx(); }, "5A"},
    {"DropColor", [](TProcessorAccess& a) { a.DropColor(); }, "48 83 C4 10"},
    {"LoadColor [rdi+16]", [](TProcessorAccess& a) { a.LoadColor(TMemory::Block(16)); },
     "48 83 EC 10 8B 87 10 00 00 00 8B 97 14 00 00 00 89 44 24 00 89 54 24 04 "
     "8B 87 18 00 00 00 8B 97 1C 00 00 00 89 44 24 08 89 54 24 0C"},
    {"LoadColor [rdi+rax+16]", [](TProcessorAccess& a) { a.LoadColor(TMemory::Element(16)); },
     "48 83 EC 10 89 C1 8B 84 0F 10 00 00 00 8B 94 0F 14 00 00 00 89 44 24 00 89 54 24 04 "
     "8B 84 0F 18 00 00 00 8B 94 0F 1C 00 00 00 89 44 24 08 89 54 24 0C"},
    {"StoreColorPop [rsi+304]", [](TProcessorAccess& a) { a.StoreColorPop(TMemory::Record(304)); },
     "8B 44 24 00 8B 54 24 04 89 86 30 01 00 00 89 96 34 01 00 00 "
     "8B 44 24 08 8B 54 24 0C 89 86 38 01 00 00 89 96 3C 01 00 00 48 83 C4 10"},
    {"StoreColor [rdi+rax+0]", [](TProcessorAccess& a) { a.StoreColor(TMemory::Element(0)); },
     "89 C1 8B 44 24 00 8B 54 24 04 89 84 0F 00 00 00 00 89 94 0F 04 00 00 00 "
     "8B 44 24 08 8B 54 24 0C 89 84 0F 08 00 00 00 89 94 0F 0C 00 00 00"},
    {"LoadAddress", [](TProcessorAccess& a) { a.LoadAddress(reinterpret_cast<const void*>(0x1122334455667788)); },
     "48 B8 88 77 66 55 44 33 22 11"},
    {"LoadEdx -2", [](TProcessorAccess& a) { a.LoadEdx(-2); }, "BA FE FF FF FF"},
    {"LoadAl 1", [](TProcessorAccess& a) { a.LoadAl(1); }, "B0 01"},
    {"ScaleIndex 1", [](TProcessorAccess& a) { a.ScaleIndex(1); }, ""},
    {"ScaleIndex 2", [](TProcessorAccess& a) { a.ScaleIndex(2); }, "C1 E0 01"},
    {"ScaleIndex 16", [](TProcessorAccess& a) { a.ScaleIndex(16); }, "C1 E0 04"},
    {"ScaleIndex 2^24", [](TProcessorAccess& a) { a.ScaleIndex(1 << 24); }, "C1 E0 18"},
    {"ScaleIndex 24", [](TProcessorAccess& a) { a.ScaleIndex(24); }, "69 C0 18 00 00 00"},
    {"ScaleIndex 2^25", [](TProcessorAccess& a) { a.ScaleIndex(1 << 25); }, "69 C0 00 00 00 02"},
    {"CheckIndex 10", [](TProcessorAccess& a) { a.CheckIndex(10, false, nullptr, 0); },
     "3D 09 00 00 00 76 05 B8 09 00 00 00"},
    {"CopyBytes 0", [](TProcessorAccess& a) { a.CopyBytes(8, 64, 0); }, ""},
};

TEST(Emitters, CommonRows) {
  TDoubleAccess access;
  CheckRows(access, kCommonRows);
}

// Jumps to labels, Distance counted from the jump's first byte: a backward label is
// bound before filler code and the jump, a forward one after the jump and filler.
struct TJumpCase {
  const char* Name;
  void (*Jump)(TProcessorAccess&, TLabel);
  std::int32_t Distance;
  const char* Hex;
};

// Positive distances put the label after the jump, and zero or negative ones put it before. The
// StopTest rows stay within its short form's reach.
const TJumpCase kJumpRows[] = {
    {"JumpIfFalse 100", [](TProcessorAccess& a, TLabel l) { a.JumpIfFalse(l); }, 100, "08 C0 0F 84 5C 00 00 00"},
    {"JumpIfFalse back 20", [](TProcessorAccess& a, TLabel l) { a.JumpIfFalse(l); }, -20, "08 C0 0F 84 E4 FF FF FF"},
    {"Jump 100", [](TProcessorAccess& a, TLabel l) { a.Jump(l); }, 100, "E9 5F 00 00 00"},
    {"Jump back 0", [](TProcessorAccess& a, TLabel l) { a.Jump(l); }, 0, "E9 FB FF FF FF"},
    {"StopTest 20", [](TProcessorAccess& a, TLabel l) { a.StopTest(l); }, 20, "83 BE 5C 01 00 00 00 75 0B"},
    {"StopTest back 100", [](TProcessorAccess& a, TLabel l) { a.StopTest(l); }, -100, "83 BE 5C 01 00 00 00 75 93"},
};

TEST(Emitters, JumpsReachTheirLabels) {
  // Filler bytes place the label exactly Distance bytes from the jump's first byte.
  const std::vector<std::uint8_t> nops(200, 0x90);
  for (const TJumpCase& row : kJumpRows) {
    SCOPED_TRACE(row.Name);
    TDoubleAccess access;
    const TLabel label = access.NewLabel();
    std::size_t at = 0;
    // Backward case: bind first, add -Distance filler bytes, then jump from there, so the jump
    // starts Distance bytes after the label.
    if (row.Distance <= 0) {
      access.Bind(label);
      access.Buffer().Append(nops.data(), -row.Distance);
      at = access.Position();
      row.Jump(access, label);
    } else {
      // Forward case: the jump is written while its label is still unbound, leaving a pending
      // jump. The filler subtracts the jump's own length so the label binds at Distance, and
      // binding resolves the jump.
      row.Jump(access, label);
      EXPECT_TRUE(access.Instructions().HasPendingJumps());
      access.Buffer().Append(nops.data(), row.Distance - static_cast<std::int32_t>(access.Size()));
      access.Bind(label);
    }
    EXPECT_FALSE(access.Instructions().HasPendingJumps());
    const std::string hex = row.Hex;
    // Each byte takes three characters of hex text, two digits and a space, except the last; so
    // "E9 5F 00 00 00", 14 characters, is 5 bytes.
    EXPECT_EQ(Hex(access.Code() + at, (hex.size() + 1) / 3), hex);
  }
}

// A short jump whose label ends up too far away is an error, found when the jump is
// written (a known label) or when the label is bound.
TEST(Emitters, ShortJumpsOutOfReachThrow) {
  const std::vector<std::uint8_t> nops(200, 0x90);
  TDoubleAccess backward;
  const TLabel top = backward.NewLabel();
  backward.Bind(top);
  backward.Buffer().Append(nops.data(), 120);
  const std::size_t size = backward.Size();
  // With 120 filler bytes after the label plus 9 for the compare and short jump, the target lies
  // 129 bytes back from the jump's end, beyond the -128 a one-byte offset can hold.
  EXPECT_THROW(backward.StopTest(top), std::length_error);  // 120 + 9 bytes back
  EXPECT_EQ(backward.Size(), size + 7);                       // the compare was written, the jump not
  TDoubleAccess forward;
  const TLabel end = forward.NewLabel();
  forward.StopTest(end);
  forward.Buffer().Append(nops.data(), 128);
  // In the forward case the label would bind 128 bytes past the 9-byte StopTest, one more than the
  // 127 a one-byte offset holds, so Bind throws.
  EXPECT_THROW(forward.Bind(end), std::length_error);
}

TEST(Emitters, CopyBytesPicksTheLargestUnit) {
  struct TCase {
    std::int32_t Bytes;
    TTemplate Template;
    std::int32_t Count;
  };
  // The unit is the largest of 16, 8, 4 and 1 bytes that divides the size: 48 = 3*16, 40 = 5*8, 36
  // = 9*4, and 3 or 1 bytes go one at a time.
  const TCase cases[] = {{48, TTemplate::CopyBytes16, 3},
                         {40, TTemplate::CopyBytes8, 5},
                         {36, TTemplate::CopyBytes4, 9},
                         {3, TTemplate::CopyBytes1, 3},
                         {1, TTemplate::CopyBytes1, 1}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Bytes);
    TDoubleAccess access;
    access.CopyBytes(0x10, 0x20, c.Bytes);
    // The first 15 bytes carry the two offsets, 0x10 and 0x20, and the unit count. The rest must
    // be the chosen copy template, unchanged.
    const std::string head = Hex(access.Code(), 15);
    char expected[64];
    std::snprintf(expected, sizeof expected, "B8 10 00 00 00 BA 20 00 00 00 B9 %02X 00 00 00", c.Count);
    EXPECT_EQ(head, expected);
    EXPECT_EQ(Hex(access.Code() + 15, access.Size() - 15), Hex(FpuTemplate(c.Template)));
  }
}

TEST(Emitters, CopyTemplatesMoveTheBytes) {
  for (std::int32_t bytes : {48, 40, 36, 3}) {
    SCOPED_TRACE(bytes);
    TTemplateHarness harness(TPrecision::Double);
    std::uint8_t block[128];
    for (int i = 0; i < 128; ++i) block[i] = static_cast<std::uint8_t>(i);
    harness.Record().Common().FormulaBlock = block;
    TDoubleAccess access;
    // Copies from offset 8 to offset 64, so each block[64+k] must end up holding 8+k (the i - 56
    // below), and every other byte keeps its own index.
    access.CopyBytes(64, 8, bytes);
    TRoutineAssembler routine;
    routine.EmitOpening();
    routine.EmitBlockEntry(kRecordFormulaBlock);
    routine.Append(access.Code(), static_cast<std::ptrdiff_t>(access.Size()));
    routine.EmitBlockExit();
    routine.EmitClosing();
    routine.Entry()(harness.Record().Data(), nullptr);
    for (int i = 0; i < 128; ++i) {
      const bool copied = i >= 64 && i < 64 + bytes;
      EXPECT_EQ(block[i], copied ? i - 56 : i) << i;
    }
  }
}

// Double elements are 8 bytes. These rows cover the three operand forms and the forms that act on
// a complex pair.
const TEmitCase kDoubleRows[] = {
    {"Load [rdi+8]", [](TProcessorAccess& a) { a.Load(TMemory::Block(8)); }, "DD 87 08 00 00 00"},
    {"Load [rsi+368]", [](TProcessorAccess& a) { a.Load(TMemory::Record(368)); }, "DD 86 70 01 00 00"},
    {"Load [rdi+rax+8]", [](TProcessorAccess& a) { a.Load(TMemory::Element(8)); }, "DD 84 07 08 00 00 00"},
    {"StorePop [rdi+8]", [](TProcessorAccess& a) { a.StorePop(TMemory::Block(8)); }, "DD 9F 08 00 00 00"},
    {"StorePop [rdi+rax+8]", [](TProcessorAccess& a) { a.StorePop(TMemory::Element(8)); }, "DD 9C 07 08 00 00 00"},
    {"Store [rsi+448]", [](TProcessorAccess& a) { a.Store(TMemory::Record(448)); }, "DD 96 C0 01 00 00"},
    {"Exchange 1", [](TProcessorAccess& a) { a.Exchange(1); }, "D9 C9"},
    {"LoadComplex [rdi+16]", [](TProcessorAccess& a) { a.LoadComplex(TMemory::Block(16)); },
     "DD 87 18 00 00 00 DD 87 10 00 00 00"},
    {"StoreComplexPop [rdi+16]", [](TProcessorAccess& a) { a.StoreComplexPop(TMemory::Block(16)); },
     "DD 9F 10 00 00 00 DD 9F 18 00 00 00"},
    {"StoreComplex [rdi+16]", [](TProcessorAccess& a) { a.StoreComplex(TMemory::Block(16)); },
     "DD 97 10 00 00 00 D9 C9 DD 97 18 00 00 00 D9 C9"},
    {"DropComplex", [](TProcessorAccess& a) { a.DropComplex(); }, "DD D8 DD D8"},
    {"DropReal", [](TProcessorAccess& a) { a.DropReal(); }, "DD D8"},
    {"CopyElements 5", [](TProcessorAccess& a) { a.CopyElements(0, 80, 5); },
     "B8 00 00 00 00 BA 50 00 00 00 B9 05 00 00 00 56 57 48 8D 34 17 48 8D 3C 07 F3 48 A5 5F 5E"},
};

// Extended elements are 16 bytes, and the Store row here is the StorePop row with two bytes in
// front.
const TEmitCase kExtendedRows[] = {
    {"Load [rdi+16]", [](TProcessorAccess& a) { a.Load(TMemory::Block(16)); }, "DB AF 10 00 00 00"},
    {"Load [rsi+368]", [](TProcessorAccess& a) { a.Load(TMemory::Record(368)); }, "DB AE 70 01 00 00"},
    {"Load [rdi+rax+16]", [](TProcessorAccess& a) { a.Load(TMemory::Element(16)); }, "DB AC 07 10 00 00 00"},
    {"StorePop [rdi+16]", [](TProcessorAccess& a) { a.StorePop(TMemory::Block(16)); }, "DB BF 10 00 00 00"},
    {"Store [rdi+16]", [](TProcessorAccess& a) { a.Store(TMemory::Block(16)); }, "D9 C0 DB BF 10 00 00 00"},
    {"Exchange 3", [](TProcessorAccess& a) { a.Exchange(3); }, "D9 CB"},
    {"LoadComplex [rdi+32]", [](TProcessorAccess& a) { a.LoadComplex(TMemory::Block(32)); },
     "DB AF 30 00 00 00 DB AF 20 00 00 00"},
};

TEST(Emitters, DoubleRows) {
  TDoubleAccess access;
  EXPECT_EQ(access.ElementSize(), 8);
  CheckRows(access, kDoubleRows);
}

TEST(Emitters, ExtendedRows) {
  TExtendedAccess access;
  EXPECT_EQ(access.ElementSize(), 16);
  CheckRows(access, kExtendedRows);
}

// ---------------------------------------------------------------- arbitrary precision seam

TEST(HugeAccess, CallsTheProcessorRoutinesThroughAbsoluteAddresses) {
  // Each routine gets a distinct fake address, so the expected text shows which one each call
  // loads; the code is only compared, never run. Every call sits between the same prologue bytes,
  // held in call, and the same closing bytes.
  THugeRoutineTable table;
  table.Push = reinterpret_cast<const void*>(0x1111111111111111);
  table.Pop = reinterpret_cast<const void*>(0x2222222222222222);
  table.Store = reinterpret_cast<const void*>(0x3333333333333333);
  table.Exchange = reinterpret_cast<const void*>(0x4444444444444444);
  table.Copy = reinterpret_cast<const void*>(0x5555555555555555);
  table.Templates[TemplateNumber(TTemplate::FloatAdd)] = reinterpret_cast<const void*>(0x6666666666666666);
  THugeAccess access(table);
  EXPECT_EQ(access.ElementSize(), 8);
  const char* call = "56 57 49 89 E4 48 83 E4 F0 48 89 EF";
  access.Load(TMemory::Block(8));
  EXPECT_EQ(Hex(access.Code(), access.Size()),
            std::string("48 8B 97 08 00 00 00 ") + call + " 48 89 D6 48 B8 11 11 11 11 11 11 11 11 FF D0 4C 89 E4 5F 5E");
  access.Reset();
  access.StorePop(TMemory::Element(8));
  EXPECT_EQ(Hex(access.Code(), access.Size()), std::string("48 8B 94 07 08 00 00 00 50 ") + call +
                                                   " 48 89 D6 48 B8 22 22 22 22 22 22 22 22 FF D0 4C 89 E4 5F 5E 58");
  access.Reset();
  access.Exchange(2);
  EXPECT_EQ(Hex(access.Code(), access.Size()),
            std::string("50 ") + call + " BE 02 00 00 00 48 B8 44 44 44 44 44 44 44 44 FF D0 4C 89 E4 5F 5E 58");
  access.Reset();
  access.EmitTemplate(TTemplate::FloatAdd);
  EXPECT_EQ(Hex(access.Code(), access.Size()),
            std::string(call) + " 89 C6 48 B8 66 66 66 66 66 66 66 66 FF D0 4C 89 E4 5F 5E");
  access.Reset();
  // print of a complex: the routine moves two reals to the transfer area, loaded the
  // last first, then the x87 code
  ASSERT_EQ(TemplateInfo(TTemplate::PrintComplex).HugeUse, THugeTemplateUse::ToFpu);
  ASSERT_EQ(TemplateInfo(TTemplate::PrintComplex).Transfers, 2);
  table.Templates[TemplateNumber(TTemplate::PrintComplex)] = reinterpret_cast<const void*>(0x7777777777777777);
  // TransferOffset tells the x87 loads that follow the call where the two reals were placed.
  table.TransferOffset = 32;
  access.EmitTemplate(TTemplate::PrintComplex);
  EXPECT_EQ(Hex(access.Code(), access.Size()),
            std::string(call) + " 89 C6 48 B8 77 77 77 77 77 77 77 77 FF D0 4C 89 E4 5F 5E DB AD 30 00 00 00 DB AD 20 00 00 00 " +
                Hex(FpuTemplate(TTemplate::PrintComplex)));
  access.Reset();
  // A FromFpu template runs its x87 code first, stores the result into the transfer area, and only
  // then calls the routine.
  ASSERT_EQ(TemplateInfo(TTemplate::ColorGreen).HugeUse, THugeTemplateUse::FromFpu);
  table.Templates[TemplateNumber(TTemplate::ColorGreen)] = reinterpret_cast<const void*>(0x8888888888888888);
  access.EmitTemplate(TTemplate::ColorGreen);
  EXPECT_EQ(Hex(access.Code(), access.Size()), Hex(FpuTemplate(TTemplate::ColorGreen)) + " DB BD 20 00 00 00 " + call +
                                                   " 89 C6 48 B8 88 88 88 88 88 88 88 88 FF D0 4C 89 E4 5F 5E");
  access.Reset();
  access.EmitTemplate(TTemplate::IntAdd);  // integer templates are shared
  EXPECT_EQ(Hex(access.Code(), access.Size()), "01 D0");
  access.Reset();
  access.CopyElements(16, 48, 2);
  EXPECT_EQ(Hex(access.Code(), access.Size()),
            std::string(call) +
                " 49 8B 34 24 BA 10 00 00 00 B9 30 00 00 00 41 B8 02 00 00 00 48 B8 55 55 55 55 55 55 55 55 FF D0 "
                "4C 89 E4 5F 5E");
  // At arbitrary precision ComplexSqr asks for one extra register and FloatAsinh for two.
  EXPECT_EQ(access.ExtraRegisters(TTemplate::ComplexSqr), 1);
  EXPECT_EQ(access.ExtraRegisters(TTemplate::FloatAsinh), 2);
}

TEST(HugeAccess, RefusesAMissingRoutineTable) {
  // A default table lacks the routines, so THugeAccess refuses it, and the factory refuses
  // arbitrary precision. The other two precisions are built with 8- and 16-byte elements.
  THugeRoutineTable empty;
  EXPECT_THROW(THugeAccess{empty}, std::logic_error);
  EXPECT_THROW(CreateProcessorAccess(TPrecision::Arbitrary), std::logic_error);
  EXPECT_EQ(CreateProcessorAccess(TPrecision::Double)->ElementSize(), 8);
  EXPECT_EQ(CreateProcessorAccess(TPrecision::Extended)->ElementSize(), 16);
}

// ---------------------------------------------------------------- frames

TEST(RoutineAssembler, FrameRows) {
  // Each frame emitter is checked on its own, with Reset between them.
  TRoutineAssembler r;
  r.EmitBlockEntry(kRecordFormulaBlock);
  EXPECT_EQ(Hex(r.Code(), r.Size()), "57 48 8B BE 18 01 00 00");
  r.Reset();
  r.EmitBlockExit();
  r.EmitNearReturn();
  EXPECT_EQ(Hex(r.Code(), r.Size()), "5F C3");
  r.Reset();
  r.EmitColoringInits();
  EXPECT_EQ(Hex(r.Code(), r.Size()), "FF 96 D8 00 00 00 FF 96 F0 00 00 00 8B 9E D0 00 00 00");
  r.Reset();
  r.EmitBailoutTest(0x30);
  EXPECT_EQ(Hex(r.Code(), r.Size()), "08 C0 0F 84 30 00 00 00");
  r.Reset();
  r.EmitFinalDispatch();
  EXPECT_EQ(Hex(r.Code(), r.Size()),
            "8B 86 D0 00 00 00 29 D8 89 86 D4 00 00 00 09 DB 74 08 FF 96 00 01 00 00 EB 06 FF 96 E8 00 00 00");
  r.Reset();
  r.EmitClosing();
  EXPECT_EQ(Hex(r.Code(), r.Size()), "D9 AE 58 01 00 00 41 5D 41 5C 5D 5B C3");
  r.Reset();
  r.EmitOpening();
  const std::string opening = Hex(r.Code(), r.Size());
  // The opening is compared in two parts around bytes 14 to 21, which are left unchecked.
  EXPECT_EQ(opening.substr(0, 3 * 14), "53 55 41 54 41 55 48 89 F5 48 89 FE 49 BD ");
  EXPECT_EQ(opening.substr(3 * 22), "D9 BE 58 01 00 00 41 D9 AD 80 00 00 00");
}

// A minimal iteration routine stitched from the frame emitters: the formula's loop
// code counts iterations in its block, its bailout reads a flag from the block,
// and the inside coloring's loop code counts too; the colorings' init and final
// routines leave marks in their blocks.
// The periodicity routine's contract at arbitrary precision, with long doubles
// standing in for the processor's numbers.
std::uint32_t FakePeriodicity(void*, THugeFractalRecord* record, std::uint32_t counter) {
  // When the counter shares a bit with PeriodicityMask, both components of Z within
  // PeriodicityTolerance of SavedZ return 1, and anything else returns the counter. Otherwise Z is
  // saved and the countdown ticks; at zero it reloads and the mask grows to mask*2+1, for example
  // from 0x100 to 0x201.
  TCommonFractalVars& c = record->Common;
  auto number = [](void* p) -> long double& { return *static_cast<long double*>(p); };
  if ((counter & c.PeriodicityMask) != 0) {
    const long double re = std::fabs(number(record->Vars.Z[0]) - number(record->Vars.SavedZ[0]));
    const long double im = std::fabs(number(record->Vars.Z[1]) - number(record->Vars.SavedZ[1]));
    return re <= c.PeriodicityTolerance && im <= c.PeriodicityTolerance ? 1 : counter;
  }
  number(record->Vars.SavedZ[0]) = number(record->Vars.Z[0]);
  number(record->Vars.SavedZ[1]) = number(record->Vars.Z[1]);
  if (--c.PeriodicityCountdown <= 0) {
    c.PeriodicityCountdown = c.PeriodicityReload;
    c.PeriodicityMask = c.PeriodicityMask * 2 + 1;
  }
  return counter;
}

// Only Periodicity is set; the routine built for arbitrary precision reaches the fake through this
// table.
THugeRoutineTable MakeHugeTable() {
  THugeRoutineTable table;
  table.Periodicity = reinterpret_cast<const void*>(&FakePeriodicity);
  return table;
}
const THugeRoutineTable kHugeTable = MakeHugeTable();

class IterationRoutine : public ::testing::TestWithParam<TPrecision> {
 protected:
  void SetUp() override {
    // At arbitrary precision the record holds pointers, so Z and SavedZ point into Numbers, where
    // FakePeriodicity reads them as long doubles.
    if (GetParam() == TPrecision::Arbitrary) {
      THugeFractalVars& v = Record.HugeVars();
      v.Z[0] = &Numbers[0];
      v.Z[1] = &Numbers[1];
      v.SavedZ[0] = &Numbers[2];
      v.SavedZ[1] = &Numbers[3];
    }
  }
  void SetZ(long double re, long double im) {
    switch (GetParam()) {
      case TPrecision::Double:
        Record.DoubleVars().Z[0] = static_cast<double>(re);
        Record.DoubleVars().Z[1] = static_cast<double>(im);
        break;
      case TPrecision::Extended:
        Record.ExtendedVars().Z[0] = re;
        Record.ExtendedVars().Z[1] = im;
        break;
      case TPrecision::Arbitrary:
        Numbers[0] = re;
        Numbers[1] = im;
        break;
    }
  }
  long double SavedIm() {
    switch (GetParam()) {
      case TPrecision::Double: return Record.DoubleVars().SavedZ[1];
      case TPrecision::Extended: return Record.ExtendedVars().SavedZ[1];
      case TPrecision::Arbitrary: return Numbers[3];
    }
    return 0;
  }
  long double Numbers[4] = {0, 0, 0, 0};
  // Field offsets 0, 4, 8 and 12 match the loop's increment at offset 0, the bailout flag read at
  // Block(4), and the marks NearMark writes at 8 and 12.
  struct TBlock {
    std::int32_t Count = 0;
    std::int32_t Flag = 0;
    std::int32_t Init = 0;
    std::int32_t Final = 0;
  };

  // init/final near routine: block entry, mov dword [rdi+offset], value, exit, ret
  static void NearMark(TRoutineAssembler& r, std::int32_t slot, std::int32_t offset, std::int32_t value) {
    // The routine selects the slot's block, stores value at offset, restores the block and
    // returns, so a run shows whether that init or final routine was called.
    TDoubleAccess a;
    a.LoadEax(value);
    a.StoreInt(TMemory::Block(offset));
    r.EmitBlockEntry(slot);
    r.Append(a.Code(), static_cast<std::ptrdiff_t>(a.Size()));
    r.EmitBlockExit();
    r.EmitNearReturn();
  }

  void Build() {
    const std::vector<std::uint8_t> loop = {0xFF, 0x87, 0, 0, 0, 0};  // inc dword [rdi+0]
    TDoubleAccess bail;
    bail.LoadBool(TMemory::Block(4));
    // the inside coloring's loop code: its own block, counted
    const std::vector<std::uint8_t> insideLoop = {0x57, 0x48, 0x8B, 0xBE, 0x20, 0x01, 0x00, 0x00,  // push rdi; mov rdi,[rsi+288]
                                                  0xFF, 0x87, 0, 0, 0, 0, 0x5F};                // inc dword [rdi]; pop rdi
    Routine.EmitOpening();
    Routine.EmitBlockEntry(kRecordFormulaBlock);
    Routine.EmitColoringInits();
    const std::size_t loopStart = Routine.Position();
    Routine.Append(loop.data(), static_cast<std::ptrdiff_t>(loop.size()));
    Routine.Append(bail.Code(), static_cast<std::ptrdiff_t>(bail.Size()));
    // When the bailout flag is false, the test jumps over the inside coloring's loop code and over
    // the part of the loop end given by LoopEndBailoutExit.
    Routine.EmitBailoutTest(static_cast<std::int32_t>(insideLoop.size() + Routine.LoopEndBailoutExit()));
    Routine.Append(insideLoop.data(), static_cast<std::ptrdiff_t>(insideLoop.size()));
    // The loop end gets the distance back to loopStart, which is the length of all loop code
    // written since.
    Routine.EmitLoopEnd(static_cast<std::int32_t>(Routine.Position() - loopStart));
    Routine.EmitBlockExit();
    Routine.EmitFinalDispatch();
    Routine.EmitClosing();
    NearMark(InsideInit, kRecordInsideBlock, 8, 1);
    NearMark(InsideFinal, kRecordInsideBlock, 12, 1);
    NearMark(OutsideInit, kRecordOutsideBlock, 8, 1);
    NearMark(OutsideFinal, kRecordOutsideBlock, 12, 1);
    TCommonFractalVars& c = Record.Common();
    // The record receives the near routines' executable addresses and the three blocks, which the
    // frame code loads through the record.
    c.InsideInit = InsideInit.ExecutableCode();
    c.InsideFinal = InsideFinal.ExecutableCode();
    c.OutsideInit = OutsideInit.ExecutableCode();
    c.OutsideFinal = OutsideFinal.ExecutableCode();
    c.FormulaBlock = &Formula;
    c.InsideBlock = &Inside;
    c.OutsideBlock = &Outside;
  }

  void Run() { Routine.Entry()(Record.Data(), nullptr); }

  // Both members are built for the test's precision; only the arbitrary-precision routine uses
  // kHugeTable.
  TPixelRecord Record{GetParam()};
  TRoutineAssembler Routine{GetParam(), &kHugeTable};
  TRoutineAssembler InsideInit, InsideFinal, OutsideInit, OutsideFinal;
  TBlock Formula, Inside, Outside;
};

INSTANTIATE_TEST_SUITE_P(Precisions, IterationRoutine,
                         ::testing::Values(TPrecision::Double, TPrecision::Extended, TPrecision::Arbitrary),
                         [](const ::testing::TestParamInfo<TPrecision>& param) {
                           // Names the instances Double, Extended and Huge in test output.
                           return param.param == TPrecision::Double     ? "Double"
                                  : param.param == TPrecision::Extended ? "Extended"
                                                                         : "Huge";
                         });

// Flag 1 keeps the loop going until MaxIter. The point ends inside: the inside coloring's loop
// code counts every iteration, both colorings' inits run once, and only the inside final runs.
TEST_P(IterationRoutine, BailoutTrueRunsOutOfIterationsAndCountsInside) {
  Build();
  Formula.Flag = 1;
  Record.Common().MaxIter = 5;
  Run();
  EXPECT_EQ(Formula.Count, 5);
  EXPECT_EQ(Inside.Count, 5);
  EXPECT_EQ(Record.Common().NumIter, 5);
  EXPECT_EQ(Inside.Init + Outside.Init, 2);
  EXPECT_EQ(Inside.Final, 1);
  EXPECT_EQ(Outside.Final, 0);
}

TEST_P(IterationRoutine, BailoutFalseLeavesAfterOneIterationAsOutside) {
  Build();
  Formula.Flag = 0;
  Record.Common().MaxIter = 5;
  Run();
  EXPECT_EQ(Formula.Count, 1);
  EXPECT_EQ(Inside.Count, 0);  // the colorings' loop code is skipped
  EXPECT_EQ(Record.Common().NumIter, 1);
  EXPECT_EQ(Outside.Final, 1);
  EXPECT_EQ(Inside.Final, 0);
}

TEST_P(IterationRoutine, OneIterationIsInsideWhateverTheBailout) {
  for (int flag : {1, 0}) {
    SCOPED_TRACE(flag);
    Build();
    // The blocks are cleared and the routine emptied at the end of each pass, so Build starts
    // over.
    Formula = {};
    Inside = {};
    Formula.Flag = flag;
    Record.Common().MaxIter = 1;
    Run();
    EXPECT_EQ(Formula.Count, 1);
    EXPECT_EQ(Record.Common().NumIter, 1);
    EXPECT_EQ(Inside.Final, 1);
    Routine.Reset();
  }
}

TEST_P(IterationRoutine, StopEndsTheLoopAsOutside) {
  Build();
  Formula.Flag = 1;
  Record.Common().MaxIter = 100;
  // A set Stop ends the loop after its first iteration, even though the bailout would continue.
  Record.Common().Stop = 1;
  Run();
  EXPECT_EQ(Formula.Count, 1);
  EXPECT_EQ(Outside.Final, 1);
}

TEST_P(IterationRoutine, PeriodicityFindsAFixedZ) {
  Build();
  Formula.Flag = 1;
  TCommonFractalVars& c = Record.Common();
  c.MaxIter = 100;
  // The loop code never changes z, so once a save has happened the next comparison finds z
  // unchanged.
  c.PeriodicityStart = 0xFFFFFFFF;
  c.PeriodicityMask = 1;
  c.PeriodicityCountdown = 4;
  c.PeriodicityReload = 4;
  c.PeriodicityLimit = 1e-10f;
  c.PeriodicityTolerance = 1e-10L;
  Run();
  // iteration 1 (counter 100, no common bit) saves z, iteration 2 finds it unchanged
  EXPECT_EQ(Formula.Count, 2);
  // A point found periodic reports MaxIter as its iteration count.
  EXPECT_EQ(c.NumIter, 100);
  EXPECT_EQ(Inside.Final, 1);
}

TEST_P(IterationRoutine, PeriodicityNeverRunsWithStartZero) {
  Build();
  Formula.Flag = 1;
  TCommonFractalVars& c = Record.Common();
  c.MaxIter = 50;
  // With PeriodicityStart at 0 no periodicity check takes place, and all 50 iterations run.
  c.PeriodicityStart = 0;
  c.PeriodicityMask = 1;
  c.PeriodicityCountdown = 4;
  c.PeriodicityReload = 4;
  c.PeriodicityLimit = 1e-10f;
  Run();
  EXPECT_EQ(Formula.Count, 50);
}

TEST_P(IterationRoutine, PeriodicitySavesZAndGrowsTheMask) {
  Build();
  Formula.Flag = 1;
  TCommonFractalVars& c = Record.Common();
  c.MaxIter = 7;
  c.PeriodicityStart = 0xFFFFFFFF;
  c.PeriodicityMask = 0x100;  // no common bit with 7..1: every iteration saves
  c.PeriodicityCountdown = 3;
  c.PeriodicityReload = 3;
  c.PeriodicityLimit = 1e-10f;
  c.PeriodicityTolerance = 1e-10L;
  SetZ(1.5L, -2.5L);
  Run();
  // counters 7, 6, 5 save z; the third save grows the mask to 0x201, counter 4
  // saves again and counter 3 shares bit 0 with the mask: z is unchanged, inside
  EXPECT_EQ(Formula.Count, 5);
  EXPECT_EQ(c.PeriodicityMask, 0x201u);
  // The fourth save, at counter 4, took the reloaded countdown from 3 to 2.
  EXPECT_EQ(c.PeriodicityCountdown, 2);
  EXPECT_EQ(c.NumIter, 7);
  EXPECT_EQ(Inside.Final, 1);
  // The saved imaginary part is the value set before the run, since nothing in the loop changes z.
  EXPECT_EQ(SavedIm(), -2.5L);
}

}  // namespace
}  // namespace zb::test
