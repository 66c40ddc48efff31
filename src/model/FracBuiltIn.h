#pragma once

// The two built-in fractal formulas, Mandelbrot and Julia (z := z^2 + c), which a
// layer may select instead of a compiled formula. They are the program's fastest
// path: at double and extended precision each is a hand-written routine
// (FracBuiltIn.S; SSE2 double arithmetic, x87 extended arithmetic), at arbitrary
// precision C++ on the thread's numbers. Every routine is called like a compiled
// formula's iteration routine, with the pixel record and the thread's
// arbitrary-precision processor, and runs the colorings' routines from the record.
//
// Per pixel (the record's Pixel is c for Mandelbrot, the first z for Julia):
//   Mandelbrot: z := start; the colorings' init routines; the first iteration is
//     taken without a bailout test: z := start^2 + c. The remaining-iteration
//     counter starts at MaxIter - 1 (1 when MaxIter is 1).
//   Julia: z := the pixel, c := seed; the colorings' init routines. The counter
//     starts at MaxIter: a Julia pixel gets as many iterations as the maximum, so
//     its NumIter is the number of iterations done, as for a formula written in the
//     language (z = #pixel: z = sqr(z) + seed).
//   Each iteration: x' = (x^2 - y^2) + re c, y' = (xy + xy) + im c, then
//     |z'|^2 = x'^2 + y'^2 rounded to a double; the point bails out when the upper 32
//     bits of that double, as an unsigned integer, exceed those of the bailout as a
//     double (so at bailout 4, values up to 4 + 2^-18 - 2^-50 keep iterating).
//     The bailing-out iteration counts. (Extended precision compares |z'|^2 in the
//     groups with the least 80-bit value that rounds to such a double, arbitrary
//     precision with that value as a number: the same decision, exactly rounded;
//     there the bailout's double is its text read as a double.)
//   Without colorings' loop code and outside the periodicity test's range
//     (counter >= PeriodicityStart) the iterations run unrolled in groups of eight
//     with one counter update and one stop test per group, the first group taking
//     the remainder n mod 8 (8 when that is 0) of the n iterations; the bailout of
//     each iteration is decided as soon as its squares are ready, so the iteration
//     that bails out is found exactly and no group runs twice. There |z|^2 is only
//     formed when x'^2 or y'^2 reaches half the bailout's limit (or is a NaN):
//     below it for both, the sum cannot round above the limit, and the adder the
//     loop's dependency chain needs is left free. Otherwise one
//     iteration at a time: z to the record, the colorings' loop routines
//     (InsideLoop, OutsideLoop of the record; null for none), the periodicity test
//     of compiled loops, the stop flag. The results are the same on both paths.
//   NumIter := MaxIter - counter; the inside coloring's final runs when the counter
//     is 0 (iterations used up or periodicity found), the outside one otherwise.
//
// Per-thread set-up (the engine's side): MaxIter >= 1 and the periodicity fields as
// for compiled code, the colorings' routines installed, FormulaBlock pointing at an
// instance block of kInstanceSize bytes filled by InitializeBlock.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/FracAbstractFormula.h"

namespace zb {

class THugeProcessor;
class THugeFloatMath;

// A refused value or index: the message is the text shown to the user.
class EBuiltInError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TBuiltInKind : std::uint8_t { Mandelbrot = 0, Julia = 1 };

struct TBuiltInParam {
  std::string Name;
  TValueType ParamType;
};

// The parameter values as decimal texts (every digit counts at arbitrary
// precision); an empty text counts as 0. Re and Im: "start" of Mandelbrot or
// "seed" of Julia.
struct TBuiltInValues {
  std::string Re;
  std::string Im;
  std::string Bailout;
};

// One built-in formula. Immutable after construction; shared by all threads.
class TBuiltInFormula {
 public:
  static constexpr std::int32_t kInstanceSize = 128;

  explicit TBuiltInFormula(TBuiltInKind kind);
  TBuiltInFormula(const TBuiltInFormula&) = delete;
  TBuiltInFormula& operator=(const TBuiltInFormula&) = delete;

  TBuiltInKind Kind() const { return FKind; }
  const std::string& Title() const { return FTitle; }
  const std::vector<TBuiltInParam>& Params() const { return FParams; }
  std::int32_t InstanceSize() const { return kInstanceSize; }

  // Fills an instance block (kInstanceSize bytes, 16-byte aligned) for a
  // precision; at arbitrary precision it creates numbers of `digits` digits that
  // FinalizeBlock frees. Throws EBuiltInError for a value text that is not a
  // number; the block is then unchanged.
  void InitializeBlock(std::uint8_t* block, TPrecision precision, int digits, const TBuiltInValues& values) const;
  void FinalizeBlock(std::uint8_t* block, TPrecision precision) const;
  // The per-pixel routine of a precision.
  TRoutineEntry Routine(TPrecision precision) const;

 private:
  TBuiltInKind FKind;
  std::string FTitle;
  std::vector<TBuiltInParam> FParams;
};

// The program's built-in formulas: index 0 Mandelbrot, 1 Julia. Created once,
// immutable, shared by every thread.
class TBuiltInManager {
 public:
  TBuiltInManager();
  TBuiltInManager(const TBuiltInManager&) = delete;
  TBuiltInManager& operator=(const TBuiltInManager&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  // Throws EBuiltInError "List index out of bounds (%d)" outside 0..Count()-1.
  const TBuiltInFormula& Items(int index) const;
  // The formula of a name without regard to case ("mandelbrot", "julia"), or null.
  const TBuiltInFormula* Find(std::string_view name) const;

 private:
  std::vector<std::unique_ptr<TBuiltInFormula>> FItems;
};

const TBuiltInManager& BuiltInManager();

// The near routine that a coloring's loop code makes for the record's InsideLoop or
// OutsideLoop slot; null when the coloring has no loop code. Valid until the
// coloring compiles again.
std::unique_ptr<TRoutineAssembler> BuildColoringLoopRoutine(const TColoringCode& coloring);

// Runs a near routine of compiled code (a coloring's init, loop or final) from C++
// on the record, with the registers and control word code of `precision` expects.
void RunNearRoutine(void* record, void* processor, const void* routine, TPrecision precision);

// The per-thread state for running a built-in formula point by point, as a
// calculating thread keeps it: the pixel record, the instance block, the
// colorings' blocks and loop routines and, at arbitrary precision, the thread's
// processor and the record's numbers. Construction runs the colorings' global
// routines. The colorings must be compiled for the precision (or have no code) and
// stay alive while the run exists. Used on one thread; Stop() may be called from
// any thread. Throws EBuiltInError for a refused value (nothing is then built).
class TBuiltInRun {
 public:
  TBuiltInRun(const TBuiltInFormula& formula, const TBuiltInValues& values, TColoringCode& inside,
              TColoringCode& outside, TPrecision precision, int digits = 0);
  ~TBuiltInRun();
  TBuiltInRun(const TBuiltInRun&) = delete;
  TBuiltInRun& operator=(const TBuiltInRun&) = delete;

  TPrecision Precision() const { return FPrecision; }
  TPixelRecord& Record() { return FRecord; }
  TCommonFractalVars& Common() { return FRecord.Common(); }

  // Periodicity mode 0 (off) to 3 and the pixel spacing its tolerance scales.
  void SetPeriodicity(int mode, long double pixelSpacing);
  // The counter value below which the periodicity test runs, for every following
  // pixel; without it a pixel starts as the engine's first pixel does (from the
  // first iteration while periodicity is on, never while it is off).
  void SetPeriodicityStart(std::optional<std::uint32_t> start) { FPeriodicityStart = start; }
  // Runs one pixel at c (Mandelbrot) or the first z (Julia), given as decimal texts
  // or numbers. Throws EBuiltInError for a maximum below 1 and for a text that is
  // not a number; nothing runs then.
  void RunPoint(std::string_view re, std::string_view im, int maxIter);
  void RunPoint(long double re, long double im, int maxIter);
  // The same with a double coordinate (a calculating thread's pixel at double
  // precision: no extended values pass through memory).
  void RunPoint(double re, double im, int maxIter);
  void Stop() { FRecord.Common().Stop.store(1); }

  int Iterations() { return Common().NumIter; }
  bool Inside() { return Common().NumIter >= Common().MaxIter; }
  // Z and INDEX as text with every digit of the working precision, and rounded to
  // extended.
  std::string ZText(int part);
  std::string IndexText();
  long double ZValue(int part);
  long double IndexValue();

 private:
  struct TBlock {
    TAbstractFormula* Owner = nullptr;
    std::uint8_t* Memory = nullptr;
  };
  void AllocateBlock(TAbstractFormula& owner, std::int32_t slot);
  // Frees the blocks (the colorings' and the instance block).
  void Release() noexcept;
  void Start(int maxIter);
  void* Cell(int offset);
  THugeFloatMath& Number(int offset);

  const TBuiltInFormula& FFormula;
  TPrecision FPrecision;
  int FDigits;
  TPixelRecord FRecord;
  std::unique_ptr<THugeProcessor> FProcessor;
  std::vector<std::unique_ptr<THugeFloatMath>> FNumbers;
  std::uint8_t* FInstance = nullptr;
  std::vector<TBlock> FBlocks;
  std::unique_ptr<TRoutineAssembler> FInsideLoop;
  std::unique_ptr<TRoutineAssembler> FOutsideLoop;
  TRoutineEntry FEntry = nullptr;
  std::optional<std::uint32_t> FPeriodicityStart;
  int FReloadMaxIter = 0;
  int FReload = 0;
};

}  // namespace zb
