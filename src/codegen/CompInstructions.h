#pragma once

// The instruction layer of the code generator: x86-64 and x87 instructions written
// into a TCodeAssembler, each composed in a small local buffer by one encoder of
// REX prefix, ModRM, SIB and displacement and appended at once, so that a failing
// append (std::bad_alloc) leaves the buffer as it was before the instruction.
//
// Jumps go to labels. A jump to a label whose position is known is encoded at
// once; a jump to a label bound later is written with a zero displacement and
// patched when the label is bound. Every displacement is range-checked: a rel8
// jump beyond -128..127 bytes or a rel32 one beyond the int32 range throws
// std::length_error, and Finish() throws std::logic_error while a jump waits for
// a label that was never bound. Labels belong to their writer.
//
// TMemory is the typed memory operand. The cells of compiled code keep the 32-bit
// displacement whatever its value (so code sizes do not depend on offsets):
// Block(d) = [rdi + d] (the variable block), Record(d) = [rsi + d] (the pixel
// record), Element(d) = [rdi + rax + d] (an array element, RAX the byte offset).
//
// Used by the compiling thread only; the buffer must outlive the writer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zb {

class TCodeAssembler;

// General-purpose registers by their encoding.
enum class TGpr : std::uint8_t { Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8, R9, R10, R11, R12, R13, R14, R15 };

// Operand width of an integer instruction (Byte: AL, CL, DL, BL of the first four
// registers only).
enum class TWidth : std::uint8_t { Byte, Dword, Qword };

// How a displacement is encoded: the shortest form, or always one byte or four.
enum class TDisplacement : std::uint8_t { Shortest, Byte, Dword };

// [base + index + displacement] (the index unscaled).
class TMemory {
 public:
  static constexpr TMemory Base(TGpr base, std::int32_t disp = 0, TDisplacement size = TDisplacement::Shortest) {
    return TMemory(base, false, TGpr::Rax, disp, size);
  }
  static constexpr TMemory Indexed(TGpr base, TGpr index, std::int32_t disp,
                                   TDisplacement size = TDisplacement::Shortest) {
    return TMemory(base, true, index, disp, size);
  }
  static constexpr TMemory Block(std::int32_t disp) { return Base(TGpr::Rdi, disp, TDisplacement::Dword); }
  static constexpr TMemory Record(std::int32_t disp) { return Base(TGpr::Rsi, disp, TDisplacement::Dword); }
  static constexpr TMemory Element(std::int32_t disp) {
    return Indexed(TGpr::Rdi, TGpr::Rax, disp, TDisplacement::Dword);
  }

  // The same addressing, delta bytes further.
  constexpr TMemory Offset(std::int32_t delta) const {
    return TMemory(FBase, FHasIndex, FIndex, FDisp + delta, FSize);
  }
  // The same addressing with another index register (an indexed operand only).
  constexpr TMemory WithIndex(TGpr index) const { return TMemory(FBase, FHasIndex, index, FDisp, FSize); }

  constexpr TGpr Base() const { return FBase; }
  constexpr bool HasIndex() const { return FHasIndex; }
  constexpr TGpr Index() const { return FIndex; }
  constexpr std::int32_t Disp() const { return FDisp; }
  constexpr TDisplacement DispSize() const { return FSize; }
  constexpr bool operator==(const TMemory&) const = default;

 private:
  constexpr TMemory(TGpr base, bool hasIndex, TGpr index, std::int32_t disp, TDisplacement size)
      : FBase(base), FHasIndex(hasIndex), FIndex(index), FDisp(disp), FSize(size) {}
  TGpr FBase;
  bool FHasIndex;
  TGpr FIndex;
  std::int32_t FDisp;
  TDisplacement FSize;
};

// The arithmetic group by its opcode extension.
enum class TAlu : std::uint8_t { Add = 0, Or = 1, And = 4, Sub = 5, Xor = 6, Cmp = 7 };

// Jump conditions by their encoding (the low nibble of 0F 8x).
enum class TCondition : std::uint8_t {
  Below = 0x2,
  AboveEqual = 0x3,
  Equal = 0x4,
  NotEqual = 0x5,
  BelowEqual = 0x6,
  Above = 0x7,
  Less = 0xC,
  GreaterEqual = 0xD,
  LessEqual = 0xE,
  Greater = 0xF,
};

// rel8 or rel32.
enum class TJumpSize : std::uint8_t { Short, Near };

// x87 memory operand sizes.
enum class TFloatWidth : std::uint8_t { Single, Double, Extended };

class TLabel {
 public:
  TLabel() = default;
  bool Valid() const { return FId != kNone; }

 private:
  friend class TInstructionWriter;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  explicit TLabel(std::size_t id) : FId(id) {}
  std::size_t FId = kNone;
};

class TInstructionWriter {
 public:
  explicit TInstructionWriter(TCodeAssembler& buffer) : FBuffer(buffer) {}
  TInstructionWriter(const TInstructionWriter&) = delete;
  TInstructionWriter& operator=(const TInstructionWriter&) = delete;

  TCodeAssembler& Buffer() { return FBuffer; }
  std::size_t Position() const;

  // ---- labels
  TLabel NewLabel();
  // Binds the label to the current position and patches the jumps waiting for it.
  void Bind(TLabel label);
  // A label at a position fixed in advance (before or after the current one).
  TLabel LabelAt(std::size_t position);
  // Whether a jump still waits for its label; Finish() throws std::logic_error then.
  bool HasPendingJumps() const;
  void Finish() const;
  // Forgets every label (after the buffer was reset).
  void Reset();

  // ---- integer instructions (Intel operand order: target first)
  void Load(TWidth width, TGpr target, TMemory source);   // mov r, [m]
  void Store(TWidth width, TMemory target, TGpr source);  // mov [m], r
  void Move(TWidth width, TGpr target, TGpr source);      // mov r, r
  void MoveImmediate(TGpr target, std::int32_t value);    // mov r32, imm32
  void MoveImmediate64(TGpr target, std::uint64_t value);  // mov r64, imm64
  void MoveImmediate8(TGpr target, std::uint8_t value);   // mov r8, imm8
  void Push(TGpr source);
  void Pop(TGpr target);
  void Alu(TAlu op, TWidth width, TGpr target, TGpr source);     // op r/m, r
  void Alu(TAlu op, TWidth width, TGpr target, TMemory source);  // op r, [m]
  // op r, imm: the one-byte immediate where it fits, unless `dword` asks for four
  // bytes (then EAX takes the short accumulator form).
  void AluImmediate(TAlu op, TWidth width, TGpr target, std::int32_t value, bool dword = false);
  void AluImmediate(TAlu op, TWidth width, TMemory target, std::int8_t value);  // op [m], imm8
  void Test(TWidth width, TMemory target, TGpr source);
  void Decrement(TWidth width, TGpr target);
  void Decrement(TWidth width, TMemory target);
  void ShiftLeft(TGpr target, std::uint8_t count);  // 32-bit
  void MultiplyImmediate(TGpr target, TGpr source, std::int32_t value);  // imul r32, r32, imm32
  void LoadEffectiveAddress(TWidth width, TGpr target, TMemory source);
  void Call(TGpr target);
  void Call(TMemory target);
  void Return();

  // ---- jumps
  void Jump(TLabel target, TJumpSize size);
  void JumpIf(TCondition condition, TLabel target, TJumpSize size);

  // ---- x87
  void FloatLoad(TFloatWidth width, TMemory source);                // fld
  void FloatStore(TFloatWidth width, TMemory target, bool pop);     // fst / fstp (extended: pop only)
  void FloatSubtract(TFloatWidth width, TMemory source);            // fsub m32 / m64
  void FloatLoadRegister(int i);                                    // fld st(i)
  void FloatStoreRegister(int i, bool pop);                         // fst / fstp st(i)
  void FloatExchange(int i);                                        // fxch st(i)
  void FloatFree(int i);                                            // ffree st(i)
  void FloatAbs();                                                  // fabs
  void FloatSubtractPop();                                          // fsubp st(1), st
  void StoreControlWord(TMemory target);                            // fnstcw
  void LoadControlWord(TMemory source);                             // fldcw

  // Code assembled elsewhere (an operation template), appended as it is.
  void Code(std::span<const std::uint8_t> bytes);

 private:
  struct TFixup {
    std::size_t Field;  // position of the displacement
    std::size_t End;    // position after the instruction
    TJumpSize Size;
  };
  struct TLabelState {
    bool Bound = false;
    std::size_t Position = 0;
    std::vector<TFixup> Waiting;
  };
  void Branch(std::uint8_t shortOpcode, std::uint8_t nearOpcode, bool twoByteNear, TLabel target, TJumpSize size);
  static void Patch(TCodeAssembler& buffer, const TFixup& fixup, std::size_t target);
  TLabelState& State(TLabel label);

  TCodeAssembler& FBuffer;
  std::vector<TLabelState> FLabels;
};

}  // namespace zb
