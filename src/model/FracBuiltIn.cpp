/*
 * Implements the two built-in formulas, Mandelbrot and Julia (z = z² + c), at double, extended and
 * arbitrary precision, and a runner that evaluates single points with them. TBuiltInFormula parses
 * the parameter texts into a formula instance block: the start or seed, the bailout, and the
 * values derived from them (the start's square, the bailout's upper word, the near-bailout value,
 * the escape threshold). It then hands out the routine that reads that block: the extern "C" code
 * for double and extended, HugeRoutine for arbitrary precision. TBuiltInRun owns a fractal record,
 * the instance block and the colorings' blocks. It installs the inside and outside colorings and
 * runs their global code once; each RunPoint then sets the pixel, resets the per-point and
 * periodicity state in Start and calls the routine. Release frees the coloring blocks first and
 * the instance block last.
 */
#include "model/FracBuiltIn.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "codegen/CompRoutines.h"
#include "bignum/HugeFPU.h"
#include "bignum/HugeMath.h"
#include "model/FracBuiltInLayout.h"
#include "shell/CommonClasses.h"

extern "C" {
// The routines read everything from the record and the processor. zb_builtin_call_near calls a
// coloring routine with the constant table that routine expects.
void zb_builtin_mandelbrot_double(void* record, void* processor);
void zb_builtin_julia_double(void* record, void* processor);
void zb_builtin_mandelbrot_extended(void* record, void* processor);
void zb_builtin_julia_extended(void* record, void* processor);
void zb_builtin_call_near(void* record, void* processor, const void* routine, const void* constants);
}

namespace zb {

// The machine code reads the record at these offsets.
static_assert(ZB_BI_PERIODICITY_START == kRecordPeriodicityStart);
static_assert(ZB_BI_PERIODICITY_MASK == kRecordPeriodicityMask);
static_assert(ZB_BI_PERIODICITY_COUNTDOWN == kRecordPeriodicityCountdown);
static_assert(ZB_BI_PERIODICITY_RELOAD == kRecordPeriodicityReload);
static_assert(ZB_BI_PERIODICITY_LIMIT == kRecordPeriodicityLimit);
static_assert(ZB_BI_SCRATCH == kRecordScratch);
static_assert(ZB_BI_MAX_ITER == kRecordMaxIter);
static_assert(ZB_BI_NUM_ITER == kRecordNumIter);
static_assert(ZB_BI_INSIDE_INIT == kRecordInsideInit);
static_assert(ZB_BI_INSIDE_LOOP == kRecordInsideLoop);
static_assert(ZB_BI_INSIDE_FINAL == kRecordInsideFinal);
static_assert(ZB_BI_OUTSIDE_INIT == kRecordOutsideInit);
static_assert(ZB_BI_OUTSIDE_LOOP == kRecordOutsideLoop);
static_assert(ZB_BI_OUTSIDE_FINAL == kRecordOutsideFinal);
static_assert(ZB_BI_FORMULA_BLOCK == kRecordFormulaBlock);
static_assert(ZB_BI_STOP == kRecordStop);
// The offsets of Z, saved Z and pixel differ by precision, so each precision's layout is checked
// against PrecisionOffsets separately.
static_assert(ZB_BI_DOUBLE_Z == PrecisionOffsets(TPrecision::Double).Z);
static_assert(ZB_BI_DOUBLE_SAVED_Z == PrecisionOffsets(TPrecision::Double).SavedZ);
static_assert(ZB_BI_DOUBLE_PIXEL == PrecisionOffsets(TPrecision::Double).Pixel);
static_assert(ZB_BI_EXTENDED_Z == PrecisionOffsets(TPrecision::Extended).Z);
static_assert(ZB_BI_EXTENDED_SAVED_Z == PrecisionOffsets(TPrecision::Extended).SavedZ);
static_assert(ZB_BI_EXTENDED_PIXEL == PrecisionOffsets(TPrecision::Extended).Pixel);
// The extern code assumes this block size and finds the round-to-nearest control word at this
// offset in the constant table.
static_assert(ZB_BI_BLOCK_SIZE == TBuiltInFormula::kInstanceSize);
static_assert(ZB_CONST_CW_NEAREST == offsetof(TTemplateConstants, CwNearest));

namespace {

// The instance block at arbitrary precision: references to numbers of the working
// digit count, and the same bailout word and constant table as the other precisions.
constexpr int kHugeStartRe = 0;
// Each slot is eight bytes and holds a pointer to a THugeFloatMath owned by the block. The bailout
// number shares the offset the other precisions use for the bailout value.
constexpr int kHugeStartIm = 8;
constexpr int kHugeSquaredRe = 16;
constexpr int kHugeSquaredIm = 24;
constexpr int kHugeXX = 32;
constexpr int kHugeYY = 40;
constexpr int kHugeBailout = ZB_BI_BLOCK_BAILOUT;
constexpr int kHugeThreshold = 72;
// Index i of this table is numbers[i] in InitializeBlock: 0 and 1 are the start or seed, 2 and 3
// the start squared, 4 and 5 the squares of z, 6 the bailout and 7 the escape threshold.
constexpr int kHugeNumbers[] = {kHugeStartRe, kHugeStartIm, kHugeSquaredRe, kHugeSquaredIm,
                                kHugeXX,      kHugeYY,      kHugeBailout,   kHugeThreshold};
// The threshold's pointer must end before the bailout's upper word, so writing one never
// overwrites the other.
static_assert(kHugeThreshold + 8 <= ZB_BI_BLOCK_BAILOUT_HIGH);

// A value text: blanks and tabs around it, an optional "+"; empty counts as 0.
template <class T>
T ParseReal(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Blank or empty text gives 0 without calling from_chars.
  if (text.empty()) return 0;
  std::string_view digits = text;
  // Only one leading '+' is dropped. A lone "+" leaves nothing to parse and throws below.
  if (digits.front() == '+') digits.remove_prefix(1);
  T value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Trailing characters make the parse fail: for " 2.5x", ptr stops at 'x' and this throws. The
  // message quotes the trimmed text, including any '+'.
  if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size())
    throw EBuiltInError(FormatText(kHugeInvalidValueText, std::string(text).c_str()));
  return value;
}

// A number of `digits` digits from a value text.
std::unique_ptr<THugeFloatMath> ParseHuge(std::string_view text, int digits) {
  // Blank text returns the number as constructed, with nothing parsed into it. A parse error from
  // FromText is rethrown as EBuiltInError with the same message.
  auto number = std::make_unique<THugeFloatMath>(digits);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.empty()) return number;
  try {
    number->FromText(text);
  } catch (const EHugeError& error) {
    throw EBuiltInError(error.what());
  }
  return number;
}

template <class T>
void Put(std::uint8_t* block, int offset, const T& value) {
  // memcpy allows any offset in the byte block, with no alignment or aliasing requirement.
  std::memcpy(block + offset, &value, sizeof value);
}

template <class T>
T Get(const std::uint8_t* block, int offset) {
  T value;
  std::memcpy(&value, block + offset, sizeof value);
  return value;
}

// Only the ten bytes of the x87 extended value are copied; the rest of the slot keeps the zero it
// was cleared to.
void PutExtended(std::uint8_t* block, int offset, long double value) { std::memcpy(block + offset, &value, 10); }

// The sign, the 11-bit exponent and the top 20 significand bits. For example, 4.0 is
// 0x4010000000000000, so its word is 0x40100000.
std::uint32_t HighWord(double value) { return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(value) >> 32); }

// For a bailout word below that of infinity: the smallest value that rounds to a
// double whose upper 32 bits exceed it, half-way between the largest double whose
// upper bits are the word and the next one (a tie rounds to that one's even last
// bit). Built from the significand and exponent, so no arithmetic rounds it
// whatever the x87 precision control.
long double EscapeThreshold(std::uint32_t high) {
  // The largest bit pattern whose upper word is `high`. For high 0x40100000 it is
  // 0x40100000FFFFFFFF: biased 1025, exponent -50, and the result is (2·significand+1)·2^-51, the
  // midpoint between that double and the next one.
  const std::uint64_t below = ((static_cast<std::uint64_t>(high) + 1) << 32) - 1;
  const auto biased = static_cast<int>(below >> 52);
  std::uint64_t significand = below & ((std::uint64_t{1} << 52) - 1);
  // Only normal numbers carry the implicit leading bit; a subnormal (biased 0) is scaled as if its
  // exponent field were 1.
  if (biased != 0) significand |= std::uint64_t{1} << 52;
  const int exponent = (biased != 0 ? biased : 1) - 1075;
  // 2·significand+1 needs at most 54 bits, which the 64-bit extended significand holds exactly,
  // and ldexp only changes the exponent.
  return std::ldexp(static_cast<long double>(2 * significand + 1), exponent - 1);
}

// For a bailout word: the near-bailout value N of the double routine's groups, half
// the largest double whose upper 32 bits are the word. When x*x and y*y are both
// below N, their sum is below that double and so rounds to at most it: the
// bailout test cannot fire, and the groups skip it. 0 (test every iteration) when
// the halving would not be exact (a subnormal) or no such double is finite (a
// bailout of infinity, a NaN or a negative bailout).
double NearBailout(std::uint32_t high) {
  // Below 0x00200000 the exponent field is 0 or 1, and halving could go subnormal and lose a bit.
  // From 0x7FF00000 up are infinity, NaN and every negative value (sign bit set). Example:
  // 0x40100000 gives about 2.0000000019.
  if (high < 0x00200000u || high >= 0x7FF00000u) return 0;
  const std::uint64_t below = ((static_cast<std::uint64_t>(high) + 1) << 32) - 1;
  return std::bit_cast<double>(below) / 2;
}

// HugeAt follows a pointer stored in the instance block; HugeCell takes a record cell, which
// already is the number's address.
THugeFloatMath& HugeAt(const std::uint8_t* block, int offset) { return *Get<THugeFloatMath*>(block, offset); }
THugeFloatMath& HugeCell(void* cell) { return *static_cast<THugeFloatMath*>(cell); }

using TPeriodicityRoutine = std::uint32_t (*)(THugeProcessor*, THugeFractalRecord*, std::uint32_t) noexcept;

// The arbitrary-precision routine: the algorithm of the machine code, one
// iteration at a time. The arithmetic runs on two of the thread's processor's work
// numbers (pooled, sharing its scratch area: nothing is allocated while the pixel
// runs); the record's and the block's numbers only receive copies. No work number
// is held while a coloring's routine runs.
template <TBuiltInKind kKind>
void HugeRoutine(void* recordData, void* processorData) noexcept {
  // Holding these references across the whole pixel is what keeps the arithmetic below free of
  // allocation.
  auto& record = *static_cast<THugeFractalRecord*>(recordData);
  auto& p = *static_cast<THugeProcessor*>(processorData);
  TCommonFractalVars& common = record.Common;
  const auto* block = static_cast<const std::uint8_t*>(common.FormulaBlock);
  // The constant table stored by InitializeBlock, passed to every coloring routine this function
  // calls.
  const void* constants = Get<const void*>(block, ZB_BI_BLOCK_CONSTANTS);
  const auto call = [&](const void* routine) { zb_builtin_call_near(recordData, processorData, routine, constants); };
  THugeFloatMath& x = HugeCell(record.Vars.Z[0]);
  THugeFloatMath& y = HugeCell(record.Vars.Z[1]);
  // The squares of z live in the block so each pass can reuse the squares computed at the end of
  // the previous pass.
  THugeFloatMath& xx = HugeAt(block, kHugeXX);
  THugeFloatMath& yy = HugeAt(block, kHugeYY);
  // For Mandelbrot c is the pixel. For Julia c is the seed, which InitializeBlock stored in the
  // start slots.
  const THugeFloatMath& cx = kKind == TBuiltInKind::Mandelbrot ? HugeCell(record.Vars.Pixel[0]) : HugeAt(block, kHugeStartRe);
  const THugeFloatMath& cy = kKind == TBuiltInKind::Mandelbrot ? HugeCell(record.Vars.Pixel[1]) : HugeAt(block, kHugeStartIm);
  const THugeFloatMath& threshold = HugeAt(block, kHugeThreshold);
  const std::uint32_t high = Get<std::uint32_t>(block, ZB_BI_BLOCK_BAILOUT_HIGH);
  // False for infinity, NaN and negative bailouts. Then only a NaN |z|² can end the loop, and only
  // when `high` is below 0xFFF80000.
  const bool finiteBailout = high < 0x7FF00000u;

  std::uint32_t counter = 0;
  // Mandelbrot starts z at the start value so the colorings' init routines see it. The first step
  // z = start² + pixel then uses the precomputed square and runs without a bailout test, which is
  // why one iteration fewer remains (at least one).
  if constexpr (kKind == TBuiltInKind::Mandelbrot) {
    x.Assign(HugeAt(block, kHugeStartRe));
    y.Assign(HugeAt(block, kHugeStartIm));
    call(common.InsideInit);
    call(common.OutsideInit);
    THugeWork a(p);
    a->Assign(HugeAt(block, kHugeSquaredRe));
    a->Add(cx);
    x.Assign(*a);
    a->Assign(HugeAt(block, kHugeSquaredIm));
    a->Add(cy);
    y.Assign(*a);
    counter = static_cast<std::uint32_t>(std::max(common.MaxIter - 1, 1));
  } else {
    // Julia starts z at the pixel and keeps the full iteration count.
    x.Assign(HugeCell(record.Vars.Pixel[0]));
    y.Assign(HugeCell(record.Vars.Pixel[1]));
    call(common.InsideInit);
    call(common.OutsideInit);
    counter = static_cast<std::uint32_t>(common.MaxIter);
  }
  {
    // Primes the squares of the current z that the first pass of the loop expects.
    THugeWork a(p);
    a->Assign(x);
    a->Sqr();
    xx.Assign(*a);
    a->Assign(y);
    a->Sqr();
    yy.Assign(*a);
  }
  // The periodicity routine takes and returns the counter, so it can end the loop by returning 0.
  const auto periodicity =
      reinterpret_cast<TPeriodicityRoutine>(const_cast<void*>(HugeRoutineTable().Periodicity));

  while (counter != 0) {
    bool escaped = false;
    {
      // Both work numbers are released at the end of this block, before any coloring routine runs.
      THugeWork re(p), im(p);
      im->Assign(x);
      im->Mul(y);
      im->Shift(1);  // x*y + x*y
      im->Add(cy);
      re->Assign(xx);
      re->Sub(yy);
      re->Add(cx);
      x.Assign(*re);
      y.Assign(*im);
      re->Sqr();
      xx.Assign(*re);
      im->Sqr();
      yy.Assign(*im);
      re->Add(*im);  // |z'|^2
      // Comparing with the threshold tests exactly whether |z|² would round to a double whose
      // upper word exceeds the bailout's. That is the same test the double routine makes.
      escaped = re->IsNaN() ? 0xFFF80000u > high : finiteBailout && re->Compare(threshold) >= 0;
    }
    if (escaped) {
      // The decrement counts the escaping pass in NumIter.
      --counter;
      break;
    }
    // Null when the coloring has no inline loop code (see BuildColoringLoopRoutine).
    if (common.InsideLoop != nullptr) call(common.InsideLoop);
    if (common.OutsideLoop != nullptr) call(common.OutsideLoop);
    // Start sets PeriodicityStart to 0xFFFFFFFF (check every pass) or 0 (never check), unless the
    // run overrides it.
    if (counter < common.PeriodicityStart) counter = periodicity(&p, &record, counter);
    // The stop flag is polled once per pass. Breaking here leaves the counter nonzero, so the
    // outside final routine runs.
    if (common.Stop.load(std::memory_order_relaxed) != 0) break;
    --counter;
  }
  // Example, Julia with MaxIter 100: four passes without escape bring the counter to 96, the fifth
  // escapes and leaves 95, so NumIter is 5.
  common.NumIter = common.MaxIter - static_cast<std::int32_t>(counter);
  // A counter of 0 means the iterations ran out, and the point is treated as inside.
  call(counter == 0 ? common.InsideFinal : common.OutsideFinal);
}

}  // namespace

// ---------------------------------------------------------------- TBuiltInFormula

TBuiltInFormula::TBuiltInFormula(TBuiltInKind kind) : FKind(kind) {
  // Find matches the part of the title before ':', so these titles also set the names "Mandelbrot"
  // and "Julia".
  if (kind == TBuiltInKind::Mandelbrot) {
    FTitle = "Mandelbrot: Z = Z^2 + C";
    FParams = {{"start", TValueType::Complex}, {"bailout", TValueType::Float}};
  } else {
    FTitle = "Julia: Z = Z^2 + C";
    FParams = {{"seed", TValueType::Complex}, {"bailout", TValueType::Float}};
  }
}

// In the double and extended cases every text is parsed before the memset, so a parse error leaves
// the block untouched.
void TBuiltInFormula::InitializeBlock(std::uint8_t* block, TPrecision precision, int digits,
                                      const TBuiltInValues& values) const {
  const bool mandelbrot = FKind == TBuiltInKind::Mandelbrot;
  switch (precision) {
    case TPrecision::Double: {
      const auto re = ParseReal<double>(values.Re);
      const auto im = ParseReal<double>(values.Im);
      const auto bailout = ParseReal<double>(values.Bailout);
      std::memset(block, 0, kInstanceSize);
      Put(block, ZB_BI_BLOCK_START, re);
      Put(block, ZB_BI_BLOCK_START + 8, im);
      if (mandelbrot) {
        // start² = (re² − im², 2·re·im), kept for the Mandelbrot routine's first step; Julia
        // leaves these slots zero.
        const double product = re * im;
        Put(block, ZB_BI_BLOCK_DOUBLE_START_SQUARED, re * re - im * im);
        Put(block, ZB_BI_BLOCK_DOUBLE_START_SQUARED + 8, product + product);
      }
      Put(block, ZB_BI_BLOCK_BAILOUT, bailout);
      Put(block, ZB_BI_BLOCK_BAILOUT_HIGH, HighWord(bailout));
      // NearBailout gives 0 for bailouts it cannot handle exactly, and the double routine then
      // tests every iteration.
      Put(block, ZB_BI_BLOCK_DOUBLE_NEAR, NearBailout(HighWord(bailout)));
      break;
    }
    case TPrecision::Extended: {
      const auto re = ParseReal<long double>(values.Re);
      const auto im = ParseReal<long double>(values.Im);
      const auto bailout = ParseReal<long double>(values.Bailout);
      std::memset(block, 0, kInstanceSize);
      PutExtended(block, ZB_BI_BLOCK_START, re);
      // Extended values sit sixteen bytes apart, with ten bytes used in each slot.
      PutExtended(block, ZB_BI_BLOCK_START + 16, im);
      if (mandelbrot) {
        const long double product = re * im;
        PutExtended(block, ZB_BI_BLOCK_EXTENDED_START_SQUARED, re * re - im * im);
        PutExtended(block, ZB_BI_BLOCK_EXTENDED_START_SQUARED + 16, product + product);
      }
      PutExtended(block, ZB_BI_BLOCK_BAILOUT, bailout);
      // The upper word comes from the bailout rounded to double, so extended precision escapes on
      // the same test as double.
      const std::uint32_t high = HighWord(static_cast<double>(bailout));
      Put(block, ZB_BI_BLOCK_BAILOUT_HIGH, high);
      // For non-finite or negative bailouts the threshold stays zero; it is not compared then,
      // because the upper word is 0x7FF00000 or above.
      if (high < 0x7FF00000u) PutExtended(block, ZB_BI_BLOCK_EXTENDED_THRESHOLD, EscapeThreshold(high));
      break;
    }
    case TPrecision::Arbitrary: {
      // unique_ptrs free the numbers already built if a later parse throws; the block is written
      // only after every number exists.
      std::unique_ptr<THugeFloatMath> numbers[std::size(kHugeNumbers)];
      numbers[0] = ParseHuge(values.Re, digits);
      numbers[1] = ParseHuge(values.Im, digits);
      numbers[6] = ParseHuge(values.Bailout, digits);
      // The bailout's double: the text read as a double (the number itself holds
      // the text at the working precision).
      const std::uint32_t high = HighWord(ParseReal<double>(values.Bailout));
      for (auto& number : numbers)
        if (!number) number = std::make_unique<THugeFloatMath>(digits);
      if (mandelbrot) {
        THugeFloatMath squared(digits);
        numbers[2]->Assign(*numbers[0]);
        numbers[2]->Sqr();
        squared.Assign(*numbers[1]);
        squared.Sqr();
        numbers[2]->Sub(squared);
        numbers[3]->Assign(*numbers[0]);
        numbers[3]->Mul(*numbers[1]);
        numbers[3]->Shift(1);
      }
      if (high < 0x7FF00000u) numbers[7]->SetExtended(EscapeThreshold(high));
      std::memset(block, 0, kInstanceSize);
      // release() hands ownership to the block. FinalizeBlock deletes these numbers.
      for (std::size_t i = 0; i < std::size(kHugeNumbers); ++i) Put(block, kHugeNumbers[i], numbers[i].release());
      Put(block, ZB_BI_BLOCK_BAILOUT_HIGH, high);
      break;
    }
  }
  // Written for every precision, after the memset that would otherwise clear it.
  Put(block, ZB_BI_BLOCK_CONSTANTS, static_cast<const void*>(&TemplateConstants(precision)));
}

void TBuiltInFormula::FinalizeBlock(std::uint8_t* block, TPrecision precision) const {
  // Only arbitrary-precision blocks own heap numbers.
  if (precision != TPrecision::Arbitrary) return;
  for (int offset : kHugeNumbers) {
    delete Get<THugeFloatMath*>(block, offset);
    // Nulling the slots makes a second call delete nothing, since deleting a null pointer does
    // nothing.
    Put(block, offset, static_cast<THugeFloatMath*>(nullptr));
  }
}

TRoutineEntry TBuiltInFormula::Routine(TPrecision precision) const {
  const bool mandelbrot = FKind == TBuiltInKind::Mandelbrot;
  switch (precision) {
    case TPrecision::Double:
      return mandelbrot ? zb_builtin_mandelbrot_double : zb_builtin_julia_double;
    case TPrecision::Extended:
      return mandelbrot ? zb_builtin_mandelbrot_extended : zb_builtin_julia_extended;
    case TPrecision::Arbitrary:
      break;
  }
  // The template is instantiated for each kind, so the kind test costs nothing per iteration.
  return mandelbrot ? HugeRoutine<TBuiltInKind::Mandelbrot> : HugeRoutine<TBuiltInKind::Julia>;
}

// ---------------------------------------------------------------- TBuiltInManager

TBuiltInManager::TBuiltInManager() {
  // Index 0 is Mandelbrot and index 1 is Julia, the order Items uses.
  FItems.push_back(std::make_unique<TBuiltInFormula>(TBuiltInKind::Mandelbrot));
  FItems.push_back(std::make_unique<TBuiltInFormula>(TBuiltInKind::Julia));
}

const TBuiltInFormula& TBuiltInManager::Items(int index) const {
  if (index < 0 || index >= Count()) throw EBuiltInError(FormatText("List index out of bounds (%d)", index));
  return *FItems[static_cast<std::size_t>(index)];
}

const TBuiltInFormula* TBuiltInManager::Find(std::string_view name) const {
  for (const auto& item : FItems) {
    const std::string& title = item->Title();
    // A title without ':' makes find return npos, and the whole title is compared.
    if (NamesEqual(name, std::string_view(title).substr(0, title.find(':')))) return item.get();
  }
  return nullptr;
}

const TBuiltInManager& BuiltInManager() {
  // Built once on first use; the manager is never changed after that.
  static const TBuiltInManager manager;
  return manager;
}

std::unique_ptr<TRoutineAssembler> BuildColoringLoopRoutine(const TColoringCode& coloring) {
  const std::vector<std::uint8_t>& code = coloring.InlineLoop();
  // Colorings without inline loop code give nullptr, and the routines skip the call.
  if (code.empty()) return nullptr;
  auto routine = std::make_unique<TRoutineAssembler>(coloring.Precision());
  routine->Append(code.data(), static_cast<std::ptrdiff_t>(code.size()));
  // The near return lets zb_builtin_call_near call the code and get control back.
  routine->EmitNearReturn();
  return routine;
}

void RunNearRoutine(void* record, void* processor, const void* routine, TPrecision precision) {
  zb_builtin_call_near(record, processor, routine, &TemplateConstants(precision));
}

// ---------------------------------------------------------------- TBuiltInRun

namespace {

std::uint8_t* AllocateZeroed(std::size_t size) {
  const std::size_t alignment = TStorageList::kBlockAlignment;
  // At least 16 bytes, rounded up to a multiple of the alignment as aligned_alloc requires. For
  // instance, 40 bytes with an alignment of 32 becomes 64.
  size = (std::max<std::size_t>(size, 16) + alignment - 1) / alignment * alignment;
  auto* memory = static_cast<std::uint8_t*>(std::aligned_alloc(alignment, size));
  if (memory == nullptr) throw std::bad_alloc();
  std::memset(memory, 0, size);
  return memory;
}

}  // namespace

TBuiltInRun::TBuiltInRun(const TBuiltInFormula& formula, const TBuiltInValues& values, TColoringCode& inside,
                         TColoringCode& outside, TPrecision precision, int digits)
    : FFormula(formula),
      FPrecision(precision),
      FDigits(precision == TPrecision::Arbitrary ? HugeClampDigits(digits) : 0),
      FRecord(precision) {
  TCommonFractalVars& c = FRecord.Common();
  // A fixed image size, since a run evaluates single points rather than an image.
  c.ImageWidth = 640;
  c.ImageHeight = 480;
  try {
    if (FPrecision == TPrecision::Arbitrary) {
      FProcessor = std::make_unique<THugeProcessor>(FDigits);
      void** cells = &FRecord.HugeVars().Z[0];
      // Eleven numbers, starting at Z[0], fill the record's arbitrary-precision cells. FNumbers
      // owns them; the record holds only their addresses.
      for (int i = 0; i < 11; ++i) {
        FNumbers.push_back(std::make_unique<THugeFloatMath>(FDigits));
        cells[i] = FNumbers.back().get();
      }
    }
    // FInstance is set only after InitializeBlock succeeds, so this block has to free the memory
    // itself on failure, because Release would not see it.
    std::uint8_t* instance = AllocateZeroed(TBuiltInFormula::kInstanceSize);
    try {
      formula.InitializeBlock(instance, precision, FDigits, values);
    } catch (...) {
      std::free(instance);
      throw;
    }
    FInstance = instance;
    c.FormulaBlock = FInstance;
    // The colorings are installed after FormulaBlock is set in the record.
    inside.Install(c, precision);
    outside.Install(c, precision);
    FInsideLoop = BuildColoringLoopRoutine(inside);
    FOutsideLoop = BuildColoringLoopRoutine(outside);
    c.InsideLoop = FInsideLoop ? FInsideLoop->ExecutableCode() : nullptr;
    c.OutsideLoop = FOutsideLoop ? FOutsideLoop->ExecutableCode() : nullptr;
    // Each block's address is written into the record slot the colorings read.
    AllocateBlock(inside, kRecordInsideBlock);
    AllocateBlock(outside, kRecordOutsideBlock);
    for (const TBlock& block : FBlocks) {
      // Each coloring's global code starts with a freshly reset processor.
      if (FProcessor) FProcessor->Reset();
      block.Owner->RunGlobal(FRecord.Data(), FProcessor.get());
    }
  } catch (...) {
    // Frees whatever blocks and instance were set up before the failure.
    Release();
    throw;
  }
  // Set last; RunPoint calls it through Start.
  FEntry = formula.Routine(precision);
}

TBuiltInRun::~TBuiltInRun() { Release(); }

void TBuiltInRun::Release() noexcept {
  for (TBlock& block : FBlocks) {
    // Only owners with code initialized their block, so only those finalize it; every block's
    // memory is freed.
    if (block.Owner->HasCode()) block.Owner->FinalizeBlock(block.Memory);
    std::free(block.Memory);
  }
  FBlocks.clear();
  // Clearing FBlocks and FInstance lets Release run more than once without freeing anything twice.
  if (FInstance != nullptr) {
    FFormula.FinalizeBlock(FInstance, FPrecision);
    std::free(FInstance);
    FInstance = nullptr;
  }
}

void TBuiltInRun::AllocateBlock(TAbstractFormula& owner, std::int32_t slot) {
  std::uint8_t* memory = AllocateZeroed(static_cast<std::size_t>(owner.BlockSize()));
  // The block is freed here if initialization or the push_back throws. After the push_back,
  // Release owns it.
  try {
    if (owner.HasCode()) owner.InitializeBlock(memory);
    FBlocks.push_back({&owner, memory});
  } catch (...) {
    std::free(memory);
    throw;
  }
  void* address = memory;
  // The block's address is stored as raw bytes at `slot` in the record.
  std::memcpy(static_cast<std::uint8_t*>(FRecord.Data()) + slot, &address, sizeof address);
}

void TBuiltInRun::SetPeriodicity(int mode, long double pixelSpacing) {
  TCommonFractalVars& c = FRecord.Common();
  static constexpr long double kFactors[] = {0.0L, 0.25L, 0.5L, 1.0L};
  // Modes outside 0 to 3 are clamped. Example: mode 2 with spacing 0.01 gives a tolerance of
  // 0.005.
  mode = std::clamp(mode, 0, 3);
  c.PeriodicityMode = static_cast<std::uint8_t>(mode);
  c.PixelSpacing = pixelSpacing;
  c.PeriodicityTolerance = pixelSpacing * kFactors[mode];
  c.PeriodicityLimit = static_cast<float>(c.PeriodicityTolerance);
}

void* TBuiltInRun::Cell(int offset) { return static_cast<std::uint8_t*>(FRecord.Data()) + offset; }

// The record cell at `offset` holds a pointer to the number; only meaningful at arbitrary
// precision.
THugeFloatMath& TBuiltInRun::Number(int offset) { return **static_cast<THugeFloatMath**>(Cell(offset)); }

namespace {

void CheckMaxIter(int maxIter) {
  // The only check: any value from 1 up is accepted.
  if (maxIter < 1)
    throw EBuiltInError(FormatText("Maximum Iterations must be from 1 to 2147483647, not %d", maxIter));
}

}  // namespace

void TBuiltInRun::RunPoint(std::string_view re, std::string_view im, int maxIter) {
  CheckMaxIter(maxIter);
  const TPrecisionOffsets o = PrecisionOffsets(FPrecision);
  switch (FPrecision) {
    case TPrecision::Double:
      // Double and extended texts are parsed at their own precision rather than through long
      // double, so a double keeps the exact value of its text.
      RunPoint(ParseReal<double>(re), ParseReal<double>(im), maxIter);
      return;
    case TPrecision::Extended:
      RunPoint(ParseReal<long double>(re), ParseReal<long double>(im), maxIter);
      return;
    case TPrecision::Arbitrary: {
      // Both texts are parsed before any cell changes, so a parse error leaves the record as it
      // was.
      const auto real = ParseHuge(re, FDigits);
      const auto imaginary = ParseHuge(im, FDigits);
      Number(o.Pixel).Assign(*real);
      Number(o.ScreenPixel).Assign(*real);
      Number(o.Pixel + o.ElementSize).Assign(*imaginary);
      Number(o.ScreenPixel + o.ElementSize).Assign(*imaginary);
      Start(maxIter);
      return;
    }
  }
}

void TBuiltInRun::RunPoint(long double re, long double im, int maxIter) {
  CheckMaxIter(maxIter);
  switch (FPrecision) {
    case TPrecision::Double: {
      TDoubleFractalVars& v = FRecord.DoubleVars();
      // Narrowing to double here rounds values that came in at extended precision.
      v.Pixel[0] = v.ScreenPixel[0] = static_cast<double>(re);
      v.Pixel[1] = v.ScreenPixel[1] = static_cast<double>(im);
      break;
    }
    case TPrecision::Extended: {
      TExtendedFractalVars& v = FRecord.ExtendedVars();
      v.Pixel[0] = re;  // not chained: that would store and reload through the x87 stack
      v.ScreenPixel[0] = re;
      v.Pixel[1] = im;
      v.ScreenPixel[1] = im;
      break;
    }
    case TPrecision::Arbitrary: {
      const TPrecisionOffsets o = PrecisionOffsets(FPrecision);
      for (int field : {o.Pixel, o.ScreenPixel}) {
        // Arbitrary precision receives only the extended value; digits beyond it are not
        // recovered.
        Number(field).SetExtended(re);
        Number(field + o.ElementSize).SetExtended(im);
      }
      break;
    }
  }
  Start(maxIter);
}

void TBuiltInRun::RunPoint(double re, double im, int maxIter) {
  // A double widens exactly to long double, so other precisions take the long double path.
  if (FPrecision != TPrecision::Double) {
    RunPoint(static_cast<long double>(re), static_cast<long double>(im), maxIter);
    return;
  }
  CheckMaxIter(maxIter);
  TDoubleFractalVars& v = FRecord.DoubleVars();
  v.Pixel[0] = v.ScreenPixel[0] = re;
  v.Pixel[1] = v.ScreenPixel[1] = im;
  Start(maxIter);
}

void TBuiltInRun::Start(int maxIter) {
  // Clears the previous point's values before the routine runs.
  FRecord.ClearPointValues();
  TCommonFractalVars& c = FRecord.Common();
  c.MaxIter = maxIter;
  c.NumIter = 0;
  std::memset(c.Color, 0, sizeof c.Color);
  if (FReloadMaxIter != c.MaxIter) {
    FReloadMaxIter = c.MaxIter;
    // Recomputed only when MaxIter changes. Example: MaxIter 1,000,000 gives log10 6, so reload 6
    // and first mask 13; MaxIter 100 gives 2, raised to 4, so mask 9.
    FReload = std::max(static_cast<int>(std::lround(std::log10(static_cast<double>(c.MaxIter)))), 4);
  }
  c.PeriodicityReload = FReload;
  c.PeriodicityFirstMask = 2 * FReload + 1;
  c.PeriodicityMask = static_cast<std::uint32_t>(c.PeriodicityFirstMask);
  c.PeriodicityCountdown = FReload;
  // An explicit start wins. Otherwise any nonzero mode checks from the first iteration, and mode 0
  // never checks.
  c.PeriodicityStart = FPeriodicityStart ? *FPeriodicityStart : c.PeriodicityMode != 0 ? 0xFFFFFFFFu : 0u;
  // Each point starts from a reset processor, so work numbers from a previous point do not carry
  // over.
  if (FProcessor) FProcessor->Reset();
  FEntry(FRecord.Data(), FProcessor.get());
}

std::string TBuiltInRun::ZText(int part) {
  const TPrecisionOffsets o = PrecisionOffsets(FPrecision);
  // At arbitrary precision the number is written at the full working digit count instead of
  // through an extended value.
  if (FPrecision == TPrecision::Arbitrary) return Number(o.Z + part * o.ElementSize).ToText(FDigits);
  return PrecisionText(ZValue(part), FPrecision);
}

std::string TBuiltInRun::IndexText() {
  if (FPrecision == TPrecision::Arbitrary) return Number(PrecisionOffsets(FPrecision).Index).ToText(FDigits);
  return PrecisionText(IndexValue(), FPrecision);
}

long double TBuiltInRun::ZValue(int part) {
  switch (FPrecision) {
    case TPrecision::Double:
      return FRecord.DoubleVars().Z[part];
    case TPrecision::Extended:
      return FRecord.ExtendedVars().Z[part];
    case TPrecision::Arbitrary:
      break;
  }
  const TPrecisionOffsets o = PrecisionOffsets(FPrecision);
  // Conversion to extended keeps only as many digits as long double holds.
  return Number(o.Z + part * o.ElementSize).ToExtended();
}

long double TBuiltInRun::IndexValue() {
  switch (FPrecision) {
    case TPrecision::Double:
      return FRecord.DoubleVars().Index;
    case TPrecision::Extended:
      return FRecord.ExtendedVars().Index;
    case TPrecision::Arbitrary:
      break;
  }
  // The arbitrary-precision index is also returned as an extended value.
  return Number(PrecisionOffsets(FPrecision).Index).ToExtended();
}

}  // namespace zb
