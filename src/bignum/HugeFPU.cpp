/*
 * Implements the stack machine and the numbers it owns. The constructor allocates one word block
 * and one scratch area, then cuts the block into equal slices for the eight stack registers, the
 * twelve work numbers and the constants 1, 2 and 3, each a TProcessorFloat borrowing its slice.
 * Those numbers' allocation hooks return the processor's scratch area, constants and pooled work
 * numbers, so later operations allocate nothing. Stack operations move pointers in FStack instead
 * of copying words, and each arithmetic or function call forwards to the number method of the
 * St(n) registers involved.
 */
#include "bignum/HugeFPU.h"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace zb {

// ------------------------------------------------------------------ TProcessorFloat

TProcessorFloat::TProcessorFloat(THugeProcessor& processor, std::uint32_t* storage)
    : THugeFloatMath(processor.Digits(), storage), FProcessor(processor) {}

// The scratch belongs to the processor: hand it back through our FreeScratch (which keeps it)
// before the base destructor, which could only reach the deleting one.
TProcessorFloat::~TProcessorFloat() { ReleaseScratch(); }

// Every request gets the same shared area whatever size is asked; it was sized once by
// ScratchWordsFor, and FreeScratch leaves it in place.
std::uint32_t* TProcessorFloat::AllocateScratch(std::size_t) { return FProcessor.ScratchArea(); }
void TProcessorFloat::FreeScratch(std::uint32_t*) noexcept {}
// The constants are returned by address and outlive every caller, so ReleaseConstant has nothing
// to do.
const THugeFloatOper* TProcessorFloat::MakeOne() { return &FProcessor.One(); }
const THugeFloatOper* TProcessorFloat::MakeTwo() { return &FProcessor.Two(); }
const THugeFloatMath* TProcessorFloat::MakeThree() { return &FProcessor.Three(); }
void TProcessorFloat::ReleaseConstant(const THugeFloatOper*) noexcept {}
// MakeWork and MakeMathWork draw from the same pool of kHugeWorkCount numbers, so both kinds count
// against one limit.
THugeFloatOper* TProcessorFloat::MakeWork() { return &FProcessor.AcquireWork(); }
THugeFloatMath* TProcessorFloat::MakeMathWork() { return &FProcessor.AcquireWork(); }
void TProcessorFloat::ReleaseWork(THugeFloatOper* work) noexcept {
  if (work != nullptr) FProcessor.ReleaseWork(*work);
}
void TProcessorFloat::ReleaseMathWork(THugeFloatMath* work) noexcept {
  if (work != nullptr) FProcessor.ReleaseWork(*work);
}

// ------------------------------------------------------------------ THugeProcessor

namespace {
// 8 registers + 12 work numbers + the constants 1, 2, 3 = 23 numbers sharing one storage block.
constexpr int kNumberCount = kHugeStackSize + kHugeWorkCount + 3;
}  // namespace

THugeProcessor::THugeProcessor(int digits)
    : FDigits(HugeClampDigits(digits)), FWordCount(HugeWordCount(digits)) {
  static_assert(std::is_standard_layout_v<THugeProcessor>);
  static_assert(offsetof(THugeProcessor, FTransfer) == static_cast<std::size_t>(kHugeTransferOffset));
  try {
    // Each number takes FWordCount words; at 20 digits that is 4 words, so the block holds 23 x 4
    // = 92 words.
    const auto n = static_cast<std::size_t>(FWordCount);
    FWords = new std::uint32_t[n * kNumberCount]();
    FScratch = new std::uint32_t[THugeFloatOper::ScratchWordsFor(FWordCount)]();
    std::uint32_t* storage = FWords;
    // Hands each new number the next unused slice and advances past it, so no two numbers share
    // words.
    auto make = [&]() {
      auto* number = new TProcessorFloat(*this, storage);
      storage += n;
      return number;
    };
    for (auto& r : FStack) r = make();
    for (auto& w : FWork) w = make();
    FOne = make();
    FTwo = make();
    FThree = make();
  } catch (...) {
    Release();
    throw;
  }
  // Set after the try block because SetInt cannot throw and every number now exists.
  FOne->SetInt(1);
  FTwo->SetInt(2);
  FThree->SetInt(3);
}

THugeProcessor::~THugeProcessor() { Release(); }

void THugeProcessor::Release() noexcept {
  for (auto& r : FStack) {
    delete r;
    r = nullptr;
  }
  for (auto& w : FWork) {
    delete w;
    w = nullptr;
  }
  delete FOne;
  delete FTwo;
  delete FThree;
  FOne = FTwo = FThree = nullptr;
  delete[] FScratch;
  delete[] FWords;
  FScratch = nullptr;
  FWords = nullptr;
}

// Only the indices change; register and work-number values are left as they were.
void THugeProcessor::Reset() noexcept {
  FTop = kHugeStackSize;
  FWorkUsed = 0;
}

TProcessorFloat& THugeProcessor::PushSlot() noexcept {
  // With FTop at 0 the push lands on register 7, which was st(7), so the deepest value is
  // overwritten.
  if (FTop == 0) FTop = kHugeStackSize;  // overflow: the ring wraps, as on the x87 unit
  --FTop;
  return *FStack[FTop];
}

void THugeProcessor::Load(const THugeFloatBase& number) noexcept { PushSlot().Assign(number); }
void THugeProcessor::LoadZero() noexcept { PushSlot().SetZero(); }
void THugeProcessor::LoadOne() noexcept { PushSlot().SetInt(1); }
void THugeProcessor::LoadInt(std::int32_t value) noexcept { PushSlot().SetInt(value); }

void THugeProcessor::LoadExtended(long double value) noexcept {
  TProcessorFloat& slot = PushSlot();
  try {
    slot.SetExtended(value);
  } catch (...) {  // EHugeError for an unnormal value
    slot.SetNaN();
  }
}

// The source reference is taken before the push, because the push changes which register St(n)
// names.
void THugeProcessor::Duplicate(int n) noexcept {
  const TProcessorFloat& source = St(n);
  PushSlot().Assign(source);
}

// Swaps register pointers only; no mantissa words are copied.
void THugeProcessor::Exchange(int n) noexcept { std::swap(FStack[FTop & 7], FStack[(FTop + n) & 7]); }

void THugeProcessor::Store(THugeFloatBase& number) const noexcept { number.Assign(St(0)); }

void THugeProcessor::StorePop(THugeFloatBase& number) noexcept {
  number.Assign(St(0));
  Pop();
}

// After the exchange the old st(0) sits at st(n) and the old st(n) is on top, where the pop
// discards it.
void THugeProcessor::StoreStPop(int n) noexcept {
  Exchange(n);
  Pop();
}

// Popping an empty stack (FTop 8) leaves it unchanged.
void THugeProcessor::Pop() noexcept {
  if (FTop < kHugeStackSize) ++FTop;
}

// Rotates pointers: with n = 2, st(0) and st(1) move to st(1) and st(2), the old st(2) register
// goes to the top, and the pop then discards it.
void THugeProcessor::Remove(int n) noexcept {
  TProcessorFloat* removed = FStack[(FTop + n) & 7];
  for (int i = n; i > 0; --i) FStack[(FTop + i) & 7] = FStack[(FTop + i - 1) & 7];
  FStack[FTop & 7] = removed;
  Pop();
}

std::string THugeProcessor::ReadText(int digits) const { return St(0).ToText(digits); }

// ---- arithmetic

void THugeProcessor::Add(int n) noexcept { St(0).Add(St(n)); }
void THugeProcessor::AddTo(int n) noexcept { St(n).Add(St(0)); }
void THugeProcessor::AddPop(int n) noexcept {
  AddTo(n);
  Pop();
}

void THugeProcessor::Sub(int n) noexcept { St(0).Sub(St(n)); }
void THugeProcessor::SubTo(int n) noexcept { St(n).Sub(St(0)); }
void THugeProcessor::SubPop(int n) noexcept {
  SubTo(n);
  Pop();
}

// a - b and -(b - a) are the same number: rounding treats the magnitude alone.
void THugeProcessor::SubReverse(int n) noexcept {
  St(0).Sub(St(n));
  St(0).Negate();
}
void THugeProcessor::SubReverseTo(int n) noexcept {
  St(n).Sub(St(0));
  St(n).Negate();
}
void THugeProcessor::SubReversePop(int n) noexcept {
  SubReverseTo(n);
  Pop();
}

void THugeProcessor::Mul(int n) noexcept { St(0).Mul(St(n)); }
void THugeProcessor::MulTo(int n) noexcept { St(n).Mul(St(0)); }
void THugeProcessor::MulPop(int n) noexcept {
  MulTo(n);
  Pop();
}

void THugeProcessor::Div(int n) noexcept { St(0).Div(St(n)); }
void THugeProcessor::DivTo(int n) noexcept { St(n).Div(St(0)); }
void THugeProcessor::DivPop(int n) noexcept {
  DivTo(n);
  Pop();
}

void THugeProcessor::DivReverse(int n) noexcept { St(0).DivInto(St(n)); }
void THugeProcessor::DivReverseTo(int n) noexcept { St(n).DivInto(St(0)); }
void THugeProcessor::DivReversePop(int n) noexcept {
  DivReverseTo(n);
  Pop();
}

// ---- functions

void THugeProcessor::Negate() noexcept { St(0).Negate(); }
void THugeProcessor::Abs() noexcept { St(0).Abs(); }
void THugeProcessor::Sqr() noexcept { St(0).Sqr(); }
void THugeProcessor::Sqrt() noexcept { St(0).Sqrt(); }
void THugeProcessor::Reciprocal() noexcept { St(0).Reciprocal(); }
void THugeProcessor::Scale(int bits) noexcept { St(0).Shift(bits); }
void THugeProcessor::Sin() noexcept { St(0).Sin(); }
void THugeProcessor::Cos() noexcept { St(0).Cos(); }
void THugeProcessor::Tan() noexcept { St(0).Tan(); }
void THugeProcessor::Cot() noexcept { St(0).Cot(); }
void THugeProcessor::ArcTan() noexcept { St(0).ArcTan(); }
void THugeProcessor::ArcSin() noexcept { St(0).ArcSin(); }
void THugeProcessor::ArcCos() noexcept { St(0).ArcCos(); }
void THugeProcessor::Exp() noexcept { St(0).Exp(); }
void THugeProcessor::Ln() noexcept { St(0).Ln(); }

// St(1) receives the result; after the pop it becomes st(0).
void THugeProcessor::ArcTan2Pop() noexcept {
  St(1).ArcTan2(St(0));
  Pop();
}

// Testing -1 and 0 explicitly keeps kHugeUnordered (2) from counting as an ordered answer.
bool THugeProcessor::LessEqual(int n) const noexcept {
  const int c = Compare(n);
  return c == -1 || c == 0;
}

bool THugeProcessor::GreaterEqual(int n) const noexcept {
  const int c = Compare(n);
  return c == 1 || c == 0;
}

// ---- pools

TProcessorFloat& THugeProcessor::AcquireWork() noexcept {
  // The pool is fixed in size and AcquireWork cannot report failure, so running out stops the
  // program.
  if (FWorkUsed >= kHugeWorkCount) __builtin_trap();  // a sizing fault of this library
  TProcessorFloat& work = *FWork[FWorkUsed++];
  if (FWorkUsed > FWorkPeak) FWorkPeak = FWorkUsed;
  return work;
}

// Searches from the newest in-use entry; a number not currently in use is ignored. Example: with
// four in use, releasing entry 1 swaps it with entry 3, leaving entries 0, 3, 2 in use.
void THugeProcessor::ReleaseWork(const THugeFloatBase& work) noexcept {
  for (int i = FWorkUsed - 1; i >= 0; --i) {
    if (FWork[i] == &work) {
      // keep [0, FWorkUsed) the numbers in use: move this one just past them
      std::swap(FWork[i], FWork[FWorkUsed - 1]);
      --FWorkUsed;
      return;
    }
  }
}

// Each pass reads the current top and then pops, so the register that was st(i) lands in
// Transfer()[i]; counts above kHugeTransferCount stop at four values.
void THugeProcessor::PopToTransfer(int count) noexcept {
  for (int i = 0; i < count && i < kHugeTransferCount; ++i) {
    FTransfer[i] = St(0).ToExtended();
    Pop();
  }
}

}  // namespace zb
