// The built-in formulas' one-at-a-time path: colorings with loop code written in
// the formula language, the periodicity test, the stop flag; and the built-ins
// against the same formulas written in the language, point by point.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "codegen/CompRoutines.h"
#include "formula/FormulaHarness.h"
#include "model/BuiltInReference.h"
#include "model/FracBuiltIn.h"

namespace zb::test {
namespace {

// The number of digits used for every compile and run at arbitrary precision.
constexpr int kDigits = 40;

// The kind's integer value is used as the index into the built-in manager's items.
const TBuiltInFormula& Formula(TBuiltInKind kind) { return BuiltInManager().Items(static_cast<int>(kind)); }

// Gives the suffix of the parameterized test names. Arbitrary breaks out of the switch to the
// final return, so every value yields a name.
std::string Name(TPrecision precision) {
  switch (precision) {
    case TPrecision::Double: return "Double";
    case TPrecision::Extended: return "Extended";
    case TPrecision::Arbitrary: break;
  }
  return "Arbitrary";
}

// Sums what the loop code saw: s = (s + re z) - im z * 0.5 per run, n runs.
constexpr const char* kOrbitColoring =
    "init:\n  float s = 0\n  int n = 0\nloop:\n  s = s + real(#z) - imag(#z) * 0.5\n  n = n + 1\n"
    "final:\n  #index = s + n * 1000\n";
// Prints z from the loop code (a call into C++ on every iteration; debug mode).
constexpr const char* kPrintColoring = "$define debug\nloop:\n  print(#z)\nfinal:\n  #index = 7\n";

// Brings a reference number to long double for comparison; TMpfr rounds to nearest.
template <class T>
long double Value(const T& value) {
  if constexpr (std::is_same_v<T, TMpfr>)
    return value.ToExtended();
  else
    return value;
}

// The run's z and index against a reference orbit: exact at double and extended
// precision, to 60 bits at 40 digits.
template <class T>
void ExpectClose(long double actual, const T& expected, const char* what) {
  // At 40 digits the allowed error is |value| * 2^-60. The 1e-30 term keeps an expected zero from
  // demanding an exact match. At double and extended precision only an exact match counts, and a
  // NaN matches a NaN.
  const long double value = Value(expected);
  if constexpr (std::is_same_v<T, TMpfr>) {
    // in long double: EXPECT_NEAR would compare doubles
    EXPECT_LE(std::fabs(actual - value), std::ldexp(std::fabs(value) + 1e-30L, -60))
        << what << " " << PrecisionText(actual, TPrecision::Extended) << " " << PrecisionText(value, TPrecision::Extended);
  } else {
    EXPECT_TRUE((std::isnan(actual) && std::isnan(value)) || actual == value) << what << " " << actual << " " << value;
  }
}

// Repeats kOrbitColoring's arithmetic in T and in the same order, so that rounding agrees with the
// compiled code. For example, loop runs with z = (1, 2) and (3, 0) give s = (0 + 1) - 1 = 0, then
// (0 + 3) - 0 = 3, and an index of 3 + 2000 = 2003.
template <class T>
T OrbitIndex(const TOrbit<T>& orbit) {
  T sum = FromText<T>("");
  const T half = FromText<T>("0.5");
  for (std::size_t i = 0; i < orbit.LoopX.size(); ++i) sum = (sum + orbit.LoopX[i]) - orbit.LoopY[i] * half;
  // The number of loop runs, n, is turned into integer text so that it parses the same way for
  // every number type.
  return sum + FromText<T>(std::to_string(1000 * orbit.LoopX.size()));
}

// Coordinates are kept as decimal text, so the reference and the run parse the same input.
struct TPixel {
  std::string Re, Im;
};

// Points run row by row from bottom to top, and both edges are included. For example, 13 columns
// across a width of 2.5 lie 2.5 / 12 apart. Coordinates are printed at double precision.
std::vector<TPixel> Grid(double left, double bottom, double width, double height, int columns, int rows) {
  std::vector<TPixel> pixels;
  for (int row = 0; row < rows; ++row)
    for (int column = 0; column < columns; ++column)
      pixels.push_back({PrecisionText(left + width * column / (columns - 1), TPrecision::Double),
                        PrecisionText(bottom + height * row / (rows - 1), TPrecision::Double)});
  return pixels;
}

// An empty ParamRe or ParamIm reads as 0, so the plain "Mandelbrot" case starts from z = 0.
struct TKindCase {
  const char* Name;
  TBuiltInKind Kind;
  const char* ParamRe;
  const char* ParamIm;
};

const TKindCase kKinds[] = {
    {"Mandelbrot", TBuiltInKind::Mandelbrot, "", ""},
    {"MandelbrotStart", TBuiltInKind::Mandelbrot, "0.125", "-0.3"},
    {"Julia", TBuiltInKind::Julia, "-0.8", "0.156"},
};
// Julia sets whose inside points approach an attracting cycle quickly.
const TKindCase kPeriodicKinds[] = {
    {"Mandelbrot", TBuiltInKind::Mandelbrot, "", ""},
    {"MandelbrotStart", TBuiltInKind::Mandelbrot, "0.125", "-0.3"},
    {"JuliaBasilica", TBuiltInKind::Julia, "-1", "0.1"},
    {"JuliaRabbit", TBuiltInKind::Julia, "-0.12", "0.75"},
};

// ---------------------------------------------------------------- colorings' loop code

class BuiltInColoringLoops : public ::testing::TestWithParam<std::tuple<TKindCase, TPrecision>> {};

// For each maximum and each of the 13 × 11 grid points, compares one run against Reference. The
// orbit coloring is compiled as both the inside and the outside coloring. The print coloring is
// used inside only, and plainOutside is never compiled.
template <class T>
void CheckColoringLoops(const TKindCase& k, TPrecision precision, const std::vector<int>& maxima) {
  TFormulaHarness harness(TestName());
  TInsideColoringCode orbitInside, printInside;
  TOutsideColoringCode orbitOutside, plainOutside;
  const std::string orbitFile = harness.WriteEntry("orbit.zcl", "C", kOrbitColoring);
  const std::string printFile = harness.WriteEntry("print.zcl", "C", kPrintColoring);
  ASSERT_EQ(TFormulaHarness::CompileOne(orbitInside, orbitFile, "C", precision, kDigits), "");
  ASSERT_EQ(TFormulaHarness::CompileOne(orbitOutside, orbitFile, "C", precision, kDigits), "");
  ASSERT_EQ(TFormulaHarness::CompileOne(printInside, printFile, "C", precision, kDigits), "");
  std::vector<std::string> printed;
  // Each printed text is collected; the sink's other arguments are ignored.
  printInside.SetRunTimeSink(
      [&printed](std::string_view text, std::int32_t, int, int) { printed.emplace_back(text); });
  // The parameter's real and imaginary parts, then a bailout of 4.
  const TBuiltInValues values{k.ParamRe, k.ParamIm, "4"};
  TBuiltInRun orbitRun(Formula(k.Kind), values, orbitInside, orbitOutside, precision, kDigits);
  TBuiltInRun printRun(Formula(k.Kind), values, printInside, plainOutside, precision, kDigits);
  int loopRuns = 0;
  for (int maxIter : maxima) {
    for (const TPixel& p : Grid(-1.9, -1.2, 2.5, 2.4, 13, 11)) {
      SCOPED_TRACE(p.Re + ", " + p.Im + " maximum " + std::to_string(maxIter));
      // No periodicity settings are passed, so the reference runs every iteration up to the
      // maximum.
      const TOrbit<T> orbit = Reference<T>(k.Kind, k.ParamRe, k.ParamIm, "4", p.Re, p.Im, maxIter);
      orbitRun.RunPoint(p.Re, p.Im, maxIter);
      ASSERT_EQ(orbitRun.Iterations(), orbit.Count);
      ASSERT_EQ(orbitRun.Inside(), orbit.Inside);
      ExpectClose(orbitRun.ZValue(0), orbit.X, "re z");
      ExpectClose(orbitRun.ZValue(1), orbit.Y, "im z");
      // The orbit coloring serves both inside and outside, so an index is produced whether or not
      // the point escapes.
      ExpectClose(orbitRun.IndexValue(), OrbitIndex(orbit), "index");

      printed.clear();
      printRun.RunPoint(p.Re, p.Im, maxIter);
      ASSERT_EQ(printRun.Iterations(), orbit.Count);
      ExpectClose(printRun.ZValue(0), orbit.X, "re z");
      // The reference records z only after the bailout test passes. One print per recorded z
      // therefore means the loop code ran exactly once for each iteration that stayed.
      ASSERT_EQ(printed.size(), orbit.LoopX.size());
      for (std::size_t i = 0; i < printed.size(); ++i)
        EXPECT_EQ(printed[i], "(" + FormatG(Value(orbit.LoopX[i])) + ", " + FormatG(Value(orbit.LoopY[i])) + ")");
      loopRuns += static_cast<int>(printed.size());
    }
  }
  // Summed over all maxima and points, so the comparison covered a fair number of loop runs.
  EXPECT_GT(loopRuns, 500);
}

TEST_P(BuiltInColoringLoops, RunOnceForEveryIterationThatStays) {
  const auto& [k, precision] = GetParam();
  // The reference number type is chosen to match the precision; arbitrary precision uses a maximum
  // of 25 instead of 40.
  switch (precision) {
    case TPrecision::Double:
      CheckColoringLoops<double>(k, precision, {1, 2, 9, 40});
      break;
    case TPrecision::Extended:
      CheckColoringLoops<long double>(k, precision, {1, 2, 9, 40});
      break;
    case TPrecision::Arbitrary:
      CheckColoringLoops<TMpfr>(k, precision, {1, 2, 9, 25});
      break;
  }
}

// Test names join the kind's name and the precision, for example "JuliaDouble".
INSTANTIATE_TEST_SUITE_P(All, BuiltInColoringLoops,
                         ::testing::Combine(::testing::ValuesIn(kKinds),
                                            ::testing::Values(TPrecision::Double, TPrecision::Extended,
                                                              TPrecision::Arbitrary)),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).Name) + Name(std::get<1>(param.param));
                         });

// ---------------------------------------------------------------- periodicity

class BuiltInPeriodicity : public ::testing::TestWithParam<std::tuple<TKindCase, TPrecision>> {};

// plainRun has uncompiled colorings and loopRun has compiled loop code. For every setting, both
// runs must match the reference with the same periodicity. loopRun's index further shows that the
// loop code ran only for iterations before the test stopped the orbit.
template <class T>
void CheckPeriodicity(const TKindCase& k, TPrecision precision, int maxIter, int columns, int rows, int sweep) {
  TFormulaHarness harness(TestName());
  TInsideColoringCode orbitInside, plainInside;
  TOutsideColoringCode orbitOutside, plainOutside;
  const std::string orbitFile = harness.WriteEntry("orbit.zcl", "C", kOrbitColoring);
  ASSERT_EQ(TFormulaHarness::CompileOne(orbitInside, orbitFile, "C", precision, kDigits), "");
  ASSERT_EQ(TFormulaHarness::CompileOne(orbitOutside, orbitFile, "C", precision, kDigits), "");
  const TBuiltInValues values{k.ParamRe, k.ParamIm, "4"};
  TBuiltInRun plainRun(Formula(k.Kind), values, plainInside, plainOutside, precision, kDigits);
  TBuiltInRun loopRun(Formula(k.Kind), values, orbitInside, orbitOutside, precision, kDigits);
  // Passed to SetPeriodicity. The reference tolerance is spacing times the mode's factor: 0,
  // 0.001, 0.002 or 0.004 for modes 0 to 3.
  const long double spacing = 0.004L;
  struct TSetting {
    int Mode;
    std::uint32_t Start;
  };
  // From the first iteration, from counter values below 9/10 and 5/8 of the
  // maximum, and the start whose test never runs. Mode 0 compares with a limit of
  // 0: only an exact return of z counts. Then starts one counter value apart,
  // where the test begins at every place of a group of eight.
  const auto below = [maxIter](int numerator, int denominator) {
    // With a maximum of 400, below(9, 10) is 360 and below(5, 8) is 250.
    return static_cast<std::uint32_t>(maxIter * numerator / denominator);
  };
  // A start of 0xFFFFFFFF is above any counter value, so the test runs from the first iteration. A
  // start of 0 is never exceeded by the counter, so the test never runs.
  std::vector<TSetting> settings = {{1, 0xFFFFFFFFu}, {2, 0xFFFFFFFFu}, {3, 0xFFFFFFFFu}, {2, below(9, 10)},
                                    {3, below(5, 8)},  {0, below(9, 10)}, {3, 0}};
  // With a maximum of 400 and a sweep of 16, the starts run from 381 down to 366.
  for (int start = 1; start <= sweep; ++start)
    settings.push_back({2, static_cast<std::uint32_t>(maxIter - 18 - start)});
  int detected = 0;
  for (const TSetting& setting : settings) {
    const long double factors[] = {0, 0.25L, 0.5L, 1};
    TRefPeriodicity periodicity;
    periodicity.Start = setting.Start;
    // log10(400) is about 2.6, which rounds to 3; log10(80) rounds to 2. Reload is therefore 4 in
    // every call made here.
    periodicity.Reload = std::max(static_cast<int>(std::lround(std::log10(static_cast<double>(maxIter)))), 4);
    periodicity.Tolerance = spacing * factors[setting.Mode];
    // Both runs are configured before any pixel, so the settings hold for the whole pass.
    for (TBuiltInRun* run : {&plainRun, &loopRun}) {
      run->SetPeriodicity(setting.Mode, spacing);
      run->SetPeriodicityStart(setting.Start);
    }
    // The grid and centres of components (z comes back to 0 every 1, 2, 3 iterations).
    std::vector<TPixel> pixels = Grid(-1.9, -1.1, 2.3, 2.2, columns, rows);
    // For the Mandelbrot kinds these are c = 0 (a fixed point), c = -1 (z returns through 0, -1,
    // 0) and a point near the centre of a period-3 component. For the Julia kinds they are just
    // first values of z.
    pixels.insert(pixels.end(), {{"0", "0"}, {"-1", "0"}, {"-0.12256116687665362", "0.74486176661974424"}});
    for (const TPixel& p : pixels) {
      SCOPED_TRACE(p.Re + ", " + p.Im + " mode " + std::to_string(setting.Mode) + " start " +
                   std::to_string(setting.Start));
      // The reference gets the same settings as both runs.
      const TOrbit<T> orbit = Reference<T>(k.Kind, k.ParamRe, k.ParamIm, "4", p.Re, p.Im, maxIter, &periodicity);
      for (TBuiltInRun* run : {&plainRun, &loopRun}) {
        run->RunPoint(p.Re, p.Im, maxIter);
        ASSERT_EQ(run->Iterations(), orbit.Count);
        ASSERT_EQ(run->Inside(), orbit.Inside);
        ExpectClose(run->ZValue(0), orbit.X, "re z");
        ExpectClose(run->ZValue(1), orbit.Y, "im z");
      }
      ExpectClose(loopRun.IndexValue(), OrbitIndex(orbit), "index");
      // Without the test, an inside Mandelbrot orbit records maxIter - 1 loop runs and a Julia
      // orbit records maxIter. Fewer than maxIter - 2 therefore means the periodicity test ended
      // the orbit.
      detected += orbit.Inside && static_cast<int>(orbit.LoopX.size()) < maxIter - 2;
    }
  }
  // The count is summed over all settings, not over one.
  EXPECT_GT(detected, columns * rows / 4);  // the test ended many inside points early
}

TEST_P(BuiltInPeriodicity, EndsInsidePointsLikeCompiledLoops) {
  const auto& [k, precision] = GetParam();
  // The reference number type is chosen to match the precision.
  switch (precision) {
    case TPrecision::Double:
      CheckPeriodicity<double>(k, precision, 400, 17, 13, 16);
      break;
    case TPrecision::Extended:
      CheckPeriodicity<long double>(k, precision, 400, 17, 13, 16);
      break;
    case TPrecision::Arbitrary:
      CheckPeriodicity<TMpfr>(k, precision, 80, 9, 7, 8);  // chaotic orbits part from MPFR's later
      break;
  }
}

// Test names join the kind's name and the precision.
INSTANTIATE_TEST_SUITE_P(All, BuiltInPeriodicity,
                         ::testing::Combine(::testing::ValuesIn(kPeriodicKinds),
                                            ::testing::Values(TPrecision::Double, TPrecision::Extended,
                                                              TPrecision::Arbitrary)),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).Name) + Name(std::get<1>(param.param));
                         });

// ---------------------------------------------------------------- stop

class BuiltInStop : public ::testing::TestWithParam<TPrecision> {};

// Stop is called before RunPoint, and the run must still see it. A point that would stay inside
// for 2000000000 iterations is instead given up as outside within 100 iterations. This is checked
// with both an uncompiled and a compiled inside coloring.
TEST_P(BuiltInStop, AbandonsThePixelAsOutside) {
  const TPrecision precision = GetParam();
  TFormulaHarness harness(TestName());
  TInsideColoringCode orbitInside, plainInside;
  TOutsideColoringCode plainOutside;
  ASSERT_EQ(TFormulaHarness::CompileOne(orbitInside, harness.WriteEntry("c.zcl", "C", kOrbitColoring), "C",
                                        precision, kDigits),
            "");
  for (TColoringCode* inside : std::vector<TColoringCode*>{&plainInside, &orbitInside}) {
    for (TBuiltInKind kind : {TBuiltInKind::Mandelbrot, TBuiltInKind::Julia}) {
      SCOPED_TRACE(static_cast<int>(kind));
      // Start and seed are 0 with a bailout of 4. For Julia the pixel 0 is the first z, and with
      // seed 0 it stays 0.
      TBuiltInRun run(Formula(kind), {"", "", "4"}, *inside, plainOutside, precision, kDigits);
      run.Stop();
      run.RunPoint("0", "0", 2000000000);  // z stays 0: inside after the maximum
      EXPECT_FALSE(run.Inside());
      EXPECT_LT(run.Iterations(), 100);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, BuiltInStop,
                         ::testing::Values(TPrecision::Double, TPrecision::Extended, TPrecision::Arbitrary),
                         [](const auto& param) { return Name(param.param); });

// ---------------------------------------------------------------- the language's formulas

// Whether a tested |z|^2 of the orbit (in T) lies in [4, 4 + 2^-18): bailout 4
// gives up there in the language (|z| < 4) but not in the built-ins.
template <class T>
bool TouchesTheEdge(TBuiltInKind kind, T seedX, T seedY, T px, T py, int maxIter) {
  // Every step is tested here, including the first Mandelbrot step from z = 0, as in the language.
  T x = kind == TBuiltInKind::Mandelbrot ? T(0) : px, y = kind == TBuiltInKind::Mandelbrot ? T(0) : py;
  const T cx = kind == TBuiltInKind::Mandelbrot ? px : seedX, cy = kind == TBuiltInKind::Mandelbrot ? py : seedY;
  for (int n = 0; n < maxIter; ++n) {
    const T xy = x * y;
    const T re = (x * x - y * y) + cx;
    y = (xy + xy) + cy;
    x = re;
    const double modulus = static_cast<double>(x * x + y * y);
    if (modulus >= 4 && modulus < 4 + std::ldexp(1.0, -18)) return true;
    // Reaching the edge band comes first; any other modulus of at least 4 means the orbit escaped
    // without touching it.
    if (!(modulus < 4)) return false;
  }
  return false;
}

class BuiltInVersusLanguage : public ::testing::TestWithParam<std::tuple<TBuiltInKind, TPrecision>> {};

TEST_P(BuiltInVersusLanguage, SameOrbitsWhereTheBailoutRulesAgree) {
  const auto& [kind, precision] = GetParam();
  const bool mandelbrot = kind == TBuiltInKind::Mandelbrot;
  const std::string seedRe = "-0.796875", seedIm = "0.15625";  // exact in binary
  const std::string body = mandelbrot ? "z = 0, c = #pixel:\n  z = z*z + c\n  |z| < 4"
                                      : "z = #pixel:\n  z = z*z + (" + seedRe + ", " + seedIm + ")\n  |z| < 4";
  TFormulaHarness harness(TestName());
  ASSERT_EQ(harness.Compile(body, precision), "");
  TInsideColoringCode inside;
  TOutsideColoringCode outside;
  // Mandelbrot gets an empty start, Julia gets the seed, and the bailout is 4 in both cases. No
  // digit count is given.
  TBuiltInRun builtIn(Formula(kind), {mandelbrot ? "" : seedRe, mandelbrot ? "" : seedIm, "4"}, inside, outside,
                      precision);
  constexpr int kMaxIter = 200;
  int firstUntested = 0, same = 0;
  // 41 × 31 = 1271 points per kind.
  for (const TPixel& p : mandelbrot ? Grid(-2.6, -1.6, 3.4, 3.2, 41, 31) : Grid(-1.8, -1.2, 3.6, 2.4, 41, 31)) {
    SCOPED_TRACE(p.Re + ", " + p.Im);
    harness.Run->RunPoint(p.Re, p.Im, kMaxIter);
    builtIn.RunPoint(p.Re, p.Im, kMaxIter);
    const int language = harness.Run->Iterations();
    const long double px = std::stold(p.Re), py = std::stold(p.Im);
    // The edge is checked in the number type of the run's precision.
    const bool edge = precision == TPrecision::Double
                          ? TouchesTheEdge<double>(kind, std::stod(seedRe), std::stod(seedIm), std::stod(p.Re),
                                                   std::stod(p.Im), kMaxIter)
                          : TouchesTheEdge<long double>(kind, std::stold(seedRe), std::stold(seedIm), px, py, kMaxIter);
    // Only Mandelbrot can bail out at its first iteration, because the built-in takes that step
    // without a test.
    if (mandelbrot && language == 1) {
      // |c|^2 >= 4 bails out at once in the language; the built-in takes that
      // iteration without a test
      EXPECT_GE(builtIn.Iterations(), 2);
      ++firstUntested;
    } else if (edge) {
      EXPECT_GT(builtIn.Iterations(), language);
    } else {
      ASSERT_EQ(builtIn.Iterations(), language);
      EXPECT_EQ(builtIn.Inside(), harness.Run->Inside());
      EXPECT_EQ(builtIn.ZValue(0), harness.Run->ZValue(0));
      EXPECT_EQ(builtIn.ZValue(1), harness.Run->ZValue(1));
      ++same;
    }
  }
  // More than 600 of the 1271 points must agree exactly in iterations, inside flag and z.
  EXPECT_GT(same, 600);
  if (mandelbrot) {
    EXPECT_GT(firstUntested, 50);
  }

  // On the edge: |z|^2 = 4 exactly (Mandelbrot at c = 1 in its second iteration,
  // Julia with seed 2 from the pixel 0 in its first).
  const std::string edgeBody = mandelbrot ? body : "z = #pixel:\n  z = z*z + (2, 0)\n  |z| < 4";
  ASSERT_EQ(harness.Compile(edgeBody, precision), "");
  // The Julia seed is (2, 0). Mandelbrot keeps an empty start.
  TBuiltInRun edgeRun(Formula(kind), {mandelbrot ? "" : "2", "", "4"}, inside, outside, precision);
  const std::string re = mandelbrot ? "1" : "0";
  harness.Run->RunPoint(re, "0", 10);
  edgeRun.RunPoint(re, "0", 10);
  // The language at c = 1 goes z = 1, then z = 2 with |z|^2 = 4, which fails |z| < 4: 2
  // iterations. The built-in's untested step gives 1. Then 2 gives 4, which is not above the
  // limit, and then 5 escapes, with the counter going from 9 to 7: 10 - 7 = 3. For Julia it is 2,
  // then 6, so 2 iterations.
  EXPECT_EQ(harness.Run->Iterations(), mandelbrot ? 2 : 1);
  EXPECT_EQ(edgeRun.Iterations(), mandelbrot ? 3 : 2);
}

INSTANTIATE_TEST_SUITE_P(All, BuiltInVersusLanguage,
                         ::testing::Combine(::testing::Values(TBuiltInKind::Mandelbrot, TBuiltInKind::Julia),
                                            ::testing::Values(TPrecision::Double, TPrecision::Extended)),
                         [](const auto& param) {
                           // Names such as "MandelbrotDouble"; only Double and Extended are
                           // combined here.
                           return std::string(std::get<0>(param.param) == TBuiltInKind::Mandelbrot ? "Mandelbrot"
                                                                                                   : "Julia") +
                                  Name(std::get<1>(param.param));
                         });

}  // namespace
}  // namespace zb::test
