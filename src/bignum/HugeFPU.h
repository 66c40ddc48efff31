#pragma once

// The arbitrary-precision stack machine that compiled formulas call at arbitrary precision.
// Its operations mirror those of the x87 unit (load, store, exchange, the fadd ... fdivr forms,
// the functions of st(0), comparisons), so that compiled code keeps the structure it has at
// double and extended precision; the per-template routines built on it are in HugeRoutines.h.

#include <cstddef>
#include <cstdint>
#include <string>

#include "bignum/HugeMath.h"

namespace zb {

class THugeProcessor;

// A number owned by one THugeProcessor (a stack register, a work number or one of the constants
// 1, 2, 3). Its words live in the processor's storage block, its operations use the processor's
// one scratch area, and the constant and work-number slots of THugeFloatOper / THugeFloatMath hand
// out the processor's pooled numbers instead of allocating: nothing is allocated after the
// processor has been created. Created and destroyed only by the processor.
class TProcessorFloat : public THugeFloatMath {
 public:
  TProcessorFloat(THugeProcessor& processor, std::uint32_t* storage);
  ~TProcessorFloat() override;

 protected:
  std::uint32_t* AllocateScratch(std::size_t words) override;
  void FreeScratch(std::uint32_t* scratch) noexcept override;
  const THugeFloatOper* MakeOne() override;
  const THugeFloatOper* MakeTwo() override;
  THugeFloatOper* MakeWork() override;
  void ReleaseConstant(const THugeFloatOper* constant) noexcept override;
  void ReleaseWork(THugeFloatOper* work) noexcept override;
  const THugeFloatMath* MakeThree() override;
  THugeFloatMath* MakeMathWork() override;
  void ReleaseMathWork(THugeFloatMath* work) noexcept override;

 private:
  THugeProcessor& FProcessor;
};

// Number of stack registers and of pooled work numbers.
inline constexpr int kHugeStackSize = 8;
inline constexpr int kHugeWorkCount = 12;
// Extended values exchanged with x87 code (see HugeRoutines.h): the transfer area lies at this
// offset from the start of the processor object, so compiled code reaches it as [rbp + offset].
inline constexpr std::int32_t kHugeTransferOffset = 0;
inline constexpr int kHugeTransferCount = 4;

// The per-thread stack machine. Eight TProcessorFloat registers; Top is the index of the top
// register (8 = empty, a push decrements it) and st(n) is register (Top + n) mod 8, as on the x87
// unit. Beside the stack: 12 work numbers handed out last-in first-out, the constants 1, 2 and 3
// at the processor's length, one scratch area shared by all its numbers and a small transfer area
// of extended values.
//
// Everything is allocated by the constructor (which may throw std::bad_alloc); no operation
// allocates, raises or reads other threads' data afterwards. Arithmetic gives infinities and NaNs
// as the number classes do. Stack overflow and underflow are prevented by the code generator's
// register analysis and not reported; they stay memory-safe (a push onto a full stack overwrites
// the deepest register, a pop of an empty stack does nothing, indices wrap modulo 8).
//
// Owned by one calculating thread; not copyable. Standard layout, so that the transfer area sits
// at kHugeTransferOffset.
class THugeProcessor {
 public:
  explicit THugeProcessor(int digits);
  ~THugeProcessor();
  THugeProcessor(const THugeProcessor&) = delete;
  THugeProcessor& operator=(const THugeProcessor&) = delete;

  int Digits() const noexcept { return FDigits; }
  int WordCount() const noexcept { return FWordCount; }
  int Top() const noexcept { return FTop; }
  int Depth() const noexcept { return kHugeStackSize - FTop; }

  TProcessorFloat& St(int n) noexcept { return *FStack[(FTop + n) & 7]; }
  const TProcessorFloat& St(int n) const noexcept { return *FStack[(FTop + n) & 7]; }

  // ---- stack
  void Reset() noexcept;  // empty stack, every work number free (fninit)
  void Load(const THugeFloatBase& number) noexcept;  // push a copy (rounded to this length)
  void LoadZero() noexcept;
  void LoadOne() noexcept;
  void LoadInt(std::int32_t value) noexcept;
  // An unnormal extended value (which the x87 unit treats as invalid) pushes NaN.
  void LoadExtended(long double value) noexcept;
  void Duplicate(int n) noexcept;  // push a copy of st(n) (fld st(n))
  void Exchange(int n) noexcept;   // fxch st(n)
  void Store(THugeFloatBase& number) const noexcept;  // keeps st(0) (fst)
  void StorePop(THugeFloatBase& number) noexcept;     // fstp
  void StoreStPop(int n) noexcept;                    // st(n) := st(0), pop (fstp st(n))
  void Pop() noexcept;
  // Removes st(n); the registers above it move down one place (Remove(0) is Pop).
  void Remove(int n) noexcept;
  long double ReadExtended() const noexcept { return St(0).ToExtended(); }
  // st(0) as text (THugeFloatOper::ToText); may throw std::bad_alloc, so not for compiled code.
  std::string ReadText(int digits = 0) const;

  // ---- arithmetic, named after the x87 forms:
  //   Op(n)     st(0) := st(0) op st(n)        fop st(0), st(n)
  //   OpTo(n)   st(n) := st(n) op st(0)        fop st(n), st(0)
  //   OpPop(n)  st(n) := st(n) op st(0); pop   fopp st(n)
  // and the reversed forms (fsubr, fdivr) with the operands exchanged.
  void Add(int n) noexcept;
  void AddTo(int n) noexcept;
  void AddPop(int n) noexcept;
  void Sub(int n) noexcept;
  void SubTo(int n) noexcept;
  void SubPop(int n) noexcept;
  void SubReverse(int n) noexcept;     // st(0) := st(n) - st(0)
  void SubReverseTo(int n) noexcept;   // st(n) := st(0) - st(n)
  void SubReversePop(int n) noexcept;  // st(n) := st(0) - st(n); pop
  void Mul(int n) noexcept;
  void MulTo(int n) noexcept;
  void MulPop(int n) noexcept;
  void Div(int n) noexcept;
  void DivTo(int n) noexcept;
  void DivPop(int n) noexcept;
  void DivReverse(int n) noexcept;     // st(0) := st(n) / st(0)
  void DivReverseTo(int n) noexcept;   // st(n) := st(0) / st(n)
  void DivReversePop(int n) noexcept;  // st(n) := st(0) / st(n); pop

  // ---- functions of st(0), in place
  void Negate() noexcept;
  void Abs() noexcept;
  void Sqr() noexcept;
  void Sqrt() noexcept;
  void Reciprocal() noexcept;
  void Scale(int bits) noexcept;  // st(0) x 2^bits
  void Sin() noexcept;
  void Cos() noexcept;
  void Tan() noexcept;
  void Cot() noexcept;
  void ArcTan() noexcept;
  void ArcSin() noexcept;
  void ArcCos() noexcept;
  void Exp() noexcept;
  void Ln() noexcept;
  // st(1) := atan2(st(1), st(0)), pop (fpatan); the number classes' conventions for zeros.
  void ArcTan2Pop() noexcept;

  // ---- conversions of st(0) to int32 (saturating, NaN gives 0), st(0) kept
  std::int32_t Floor() const noexcept { return St(0).Floor(); }
  std::int32_t Ceil() const noexcept { return St(0).Ceil(); }
  std::int32_t Trunc() const noexcept { return St(0).Trunc(); }
  std::int32_t Round() const noexcept { return St(0).Round(); }  // floor(x + 1/2)

  // ---- comparisons of st(0) with st(n): nothing popped; false when either is NaN except for
  // NotEqual
  int Compare(int n) const noexcept { return St(0).Compare(St(n)); }  // -1, 0, 1, kHugeUnordered
  bool Equal(int n) const noexcept { return Compare(n) == 0; }
  bool NotEqual(int n) const noexcept { return Compare(n) != 0; }
  bool Less(int n) const noexcept { return Compare(n) == -1; }
  bool LessEqual(int n) const noexcept;
  bool Greater(int n) const noexcept { return Compare(n) == 1; }
  bool GreaterEqual(int n) const noexcept;

  // ---- pools
  // A free work number (its value is whatever it held last). The pool has kHugeWorkCount numbers;
  // every routine of this library needs fewer, so running out is a fault of this library and
  // stops the program.
  TProcessorFloat& AcquireWork() noexcept;
  // Gives a work number back (any order; the most recent first is cheapest).
  void ReleaseWork(const THugeFloatBase& work) noexcept;
  int WorkInUse() const noexcept { return FWorkUsed; }
  int WorkPeak() const noexcept { return FWorkPeak; }  // most in use at once since creation
  const TProcessorFloat& One() const noexcept { return *FOne; }
  const TProcessorFloat& Two() const noexcept { return *FTwo; }
  const TProcessorFloat& Three() const noexcept { return *FThree; }
  std::uint32_t* ScratchArea() noexcept { return FScratch; }

  // ---- transfer area (kHugeTransferCount extended values at kHugeTransferOffset)
  long double* Transfer() noexcept { return FTransfer; }
  // Pops `count` registers into the transfer area: st(0) to Transfer()[0], st(1) to [1], ...
  void PopToTransfer(int count) noexcept;

 private:
  void Release() noexcept;
  TProcessorFloat& PushSlot() noexcept;

  alignas(16) long double FTransfer[kHugeTransferCount] = {};
  int FDigits = 0;
  int FWordCount = 0;
  int FTop = kHugeStackSize;
  int FWorkUsed = 0;
  int FWorkPeak = 0;
  std::uint32_t* FWords = nullptr;    // storage of every number below
  std::uint32_t* FScratch = nullptr;  // ScratchWordsFor(WordCount()) words
  TProcessorFloat* FStack[kHugeStackSize] = {};
  TProcessorFloat* FWork[kHugeWorkCount] = {};  // [0, FWorkUsed) are in use
  TProcessorFloat* FOne = nullptr;
  TProcessorFloat* FTwo = nullptr;
  TProcessorFloat* FThree = nullptr;
};

// RAII use of one work number.
class THugeWork {
 public:
  explicit THugeWork(THugeProcessor& processor) noexcept
      : FProcessor(processor), FNumber(processor.AcquireWork()) {}
  ~THugeWork() { FProcessor.ReleaseWork(FNumber); }
  THugeWork(const THugeWork&) = delete;
  THugeWork& operator=(const THugeWork&) = delete;
  TProcessorFloat& operator*() noexcept { return FNumber; }
  TProcessorFloat* operator->() noexcept { return &FNumber; }
  operator TProcessorFloat&() noexcept { return FNumber; }

 private:
  THugeProcessor& FProcessor;
  TProcessorFloat& FNumber;
};

}  // namespace zb
