// The built-in Mandelbrot and Julia formulas at the three precisions against plain
// C++ (double, long double) and MPFR references of their algorithm, the bailout
// rule at its boundary, and refused input.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "formula/FormulaHarness.h"
#include "model/BuiltInReference.h"
#include "model/FracBuiltIn.h"

namespace zb::test {
namespace {

const TBuiltInFormula& Formula(TBuiltInKind kind) { return BuiltInManager().Items(static_cast<int>(kind)); }

std::string PrecisionName(TPrecision precision) {
  switch (precision) {
    case TPrecision::Double: return "Double";
    case TPrecision::Extended: return "Extended";
    case TPrecision::Arbitrary: break;
  }
  return "Arbitrary";
}

constexpr int kDigits = 40;

bool SameValue(long double a, long double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The run's z against the reference's: exactly at double and extended precision,
// to 60 bits at 40 digits (the MPFR reference carries other rounding errors).
template <class T>
void ExpectZ(TBuiltInRun& run, const TOrbit<T>& orbit) {
  if constexpr (std::is_same_v<T, TMpfr>) {
    for (int part = 0; part < 2; ++part) {
      const long double expected = (part == 0 ? orbit.X : orbit.Y).ToExtended();
      const long double actual = run.ZValue(part);
      if (!std::isfinite(expected)) {
        EXPECT_FALSE(std::isfinite(actual)) << part;
        continue;
      }
      // in long double: EXPECT_NEAR would compare doubles
      EXPECT_LE(std::fabs(actual - expected), std::ldexp(std::fabs(expected) + 1e-30L, -60))
          << part << " " << PrecisionText(actual, TPrecision::Extended) << " "
          << PrecisionText(expected, TPrecision::Extended);
    }
  } else {
    EXPECT_PRED2(SameValue, run.ZValue(0), orbit.X);
    EXPECT_PRED2(SameValue, run.ZValue(1), orbit.Y);
  }
}

class TPlainColorings {
 public:
  TInsideColoringCode Inside;
  TOutsideColoringCode Outside;
};

// ---------------------------------------------------------------- the manager

TEST(BuiltInManager, HoldsMandelbrotAndJulia) {
  const TBuiltInManager& manager = BuiltInManager();
  ASSERT_EQ(manager.Count(), 2);
  const TBuiltInFormula& mandelbrot = manager.Items(0);
  const TBuiltInFormula& julia = manager.Items(1);
  EXPECT_EQ(mandelbrot.Kind(), TBuiltInKind::Mandelbrot);
  EXPECT_EQ(mandelbrot.Title(), "Mandelbrot: Z = Z^2 + C");
  EXPECT_EQ(julia.Kind(), TBuiltInKind::Julia);
  EXPECT_EQ(julia.Title(), "Julia: Z = Z^2 + C");
  ASSERT_EQ(mandelbrot.Params().size(), 2u);
  EXPECT_EQ(mandelbrot.Params()[0].Name, "start");
  EXPECT_EQ(mandelbrot.Params()[0].ParamType, TValueType::Complex);
  EXPECT_EQ(mandelbrot.Params()[1].Name, "bailout");
  EXPECT_EQ(mandelbrot.Params()[1].ParamType, TValueType::Float);
  ASSERT_EQ(julia.Params().size(), 2u);
  EXPECT_EQ(julia.Params()[0].Name, "seed");
  EXPECT_EQ(julia.Params()[1].Name, "bailout");
  EXPECT_EQ(mandelbrot.InstanceSize(), 128);
  EXPECT_EQ(manager.Find("MANDELBROT"), &mandelbrot);
  EXPECT_EQ(manager.Find("julia"), &julia);
  EXPECT_EQ(manager.Find("burningship"), nullptr);
}

TEST(BuiltInManager, RefusesAnIndexOutOfRange) {
  for (int index : {2, -1, 1000}) {
    SCOPED_TRACE(index);
    try {
      BuiltInManager().Items(index);
      ADD_FAILURE() << "no error";
    } catch (const EBuiltInError& error) {
      EXPECT_EQ(std::string(error.what()), "List index out of bounds (" + std::to_string(index) + ")");
    }
  }
}

// ---------------------------------------------------------------- bad input

class BuiltInInput : public ::testing::TestWithParam<TPrecision> {};

TEST_P(BuiltInInput, RefusedValuesChangeNothing) {
  const TPrecision precision = GetParam();
  TPlainColorings colorings;
  TBuiltInRun run(Formula(TBuiltInKind::Mandelbrot), {"0", "0", "4"}, colorings.Inside, colorings.Outside, precision,
                  kDigits);
  run.RunPoint("0.5", "0.25", 50);
  const int iterations = run.Iterations();
  const std::string re = run.ZText(0);
  struct TCase {
    const char* Re;
    const char* Im;
    int MaxIter;
    const char* Message;
  };
  const TCase cases[] = {
      {"0.1", "0.1", 0, "Maximum Iterations must be from 1 to 2147483647, not 0"},
      {"0.1", "0.1", -5, "Maximum Iterations must be from 1 to 2147483647, not -5"},
      {"0.1", "1.2.3", 10, "'1.2.3' is not a valid floating point value"},
      {"x", "0", 10, "'x' is not a valid floating point value"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    try {
      run.RunPoint(c.Re, c.Im, c.MaxIter);
      ADD_FAILURE() << "no error";
    } catch (const EBuiltInError& error) {
      EXPECT_EQ(std::string(error.what()), c.Message);
    }
    EXPECT_EQ(run.Iterations(), iterations);
    EXPECT_EQ(run.ZText(0), re);
  }
  EXPECT_THROW(run.RunPoint(0.1L, 0.1L, 0), EBuiltInError);
  EXPECT_EQ(run.Iterations(), iterations);

  try {
    TBuiltInRun refused(Formula(TBuiltInKind::Julia), {"0.25", "", "four"}, colorings.Inside, colorings.Outside,
                        precision, kDigits);
    ADD_FAILURE() << "no error";
  } catch (const EBuiltInError& error) {
    EXPECT_EQ(std::string(error.what()), "'four' is not a valid floating point value");
  }
}

INSTANTIATE_TEST_SUITE_P(All, BuiltInInput,
                         ::testing::Values(TPrecision::Double, TPrecision::Extended, TPrecision::Arbitrary),
                         [](const auto& param) { return PrecisionName(param.param); });

// ---------------------------------------------------------------- the grid

struct TGridCase {
  const char* Name;
  TBuiltInKind Kind;
  const char* ParamRe;
  const char* ParamIm;
  const char* Bailout;
  double Left, Bottom, Width, Height;  // the pixels
  bool NearTheBoundary = false;        // points bail out late, at every place of a group of eight
  bool BothKinds = true;               // some points stay inside, some bail out
};

const TGridCase kGrids[] = {
    {"Mandelbrot", TBuiltInKind::Mandelbrot, "", "", "4", -2.25, -1.3, 3.1, 2.6},
    {"MandelbrotStart", TBuiltInKind::Mandelbrot, "0.125", "-0.3", "4", -2.25, -1.3, 3.1, 2.6},
    {"MandelbrotBailout100", TBuiltInKind::Mandelbrot, "", "", "100", -2.25, -1.3, 3.1, 2.6},
    {"MandelbrotBailoutQuarter", TBuiltInKind::Mandelbrot, "", "", "0.25", -2.25, -1.3, 3.1, 2.6},
    {"Julia", TBuiltInKind::Julia, "-0.8", "0.156", "4", -1.8, -1.1, 3.6, 2.2},
    {"JuliaDendrite", TBuiltInKind::Julia, "0", "1", "4", -1.6, -1.6, 3.2, 3.2},
    {"MandelbrotSeahorses", TBuiltInKind::Mandelbrot, "", "", "4", -0.78, 0.08, 0.06, 0.05, true},
    {"JuliaSpirals", TBuiltInKind::Julia, "-0.8", "0.156", "4", -0.2, -0.1, 0.2, 0.15, true},
};

class BuiltInGrid : public ::testing::TestWithParam<std::tuple<TGridCase, TPrecision>> {};

template <class T>
void RunGrid(const TGridCase& g, TPrecision precision, const std::vector<int>& maxima, int columns, int rows) {
  TPlainColorings colorings;
  TBuiltInRun run(Formula(g.Kind), {g.ParamRe, g.ParamIm, g.Bailout}, colorings.Inside, colorings.Outside,
                  precision, kDigits);
  std::set<int> groupPlaces;  // iterations mod 8 at which points beyond the head bailed out
  int inside = 0;
  for (int maxIter : maxima) {
    for (int row = 0; row < rows; ++row) {
      for (int column = 0; column < columns; ++column) {
        const double x = g.Left + g.Width * column / (columns - 1);
        const double y = g.Bottom + g.Height * row / (rows - 1);
        const std::string re = PrecisionText(x, TPrecision::Double), im = PrecisionText(y, TPrecision::Double);
        SCOPED_TRACE(re + ", " + im + " maximum " + std::to_string(maxIter));
        run.RunPoint(re, im, maxIter);
        const TOrbit<T> orbit = Reference<T>(g.Kind, g.ParamRe, g.ParamIm, g.Bailout, re, im, maxIter);
        ASSERT_EQ(run.Iterations(), orbit.Count);
        ASSERT_EQ(run.Inside(), orbit.Inside);
        ExpectZ(run, orbit);
        // the default final: INDEX = NUMITER * 0.01f (exact for these counts)
        EXPECT_EQ(run.IndexValue(), orbit.Count * static_cast<long double>(0.01f));
        if (maxIter >= 100 && !orbit.Inside && orbit.Count > 17) groupPlaces.insert(orbit.Count % 8);
        inside += orbit.Inside;
      }
    }
  }
  if (g.NearTheBoundary) {
    if (maxima.back() >= 100) {
      EXPECT_EQ(groupPlaces.size(), 8u);
    }
  } else if (g.BothKinds) {
    EXPECT_GT(inside, 10);  // both kinds of point
  }
}

TEST_P(BuiltInGrid, CountsAndZMatchTheReference) {
  const auto& [g, precision] = GetParam();
  switch (precision) {
    case TPrecision::Double:
      RunGrid<double>(g, precision, {1, 2, 8, 9, 17, 25, 100, 1000}, 37, 23);
      break;
    case TPrecision::Extended:
      RunGrid<long double>(g, precision, {1, 2, 8, 9, 17, 25, 100, 1000}, 37, 23);
      break;
    case TPrecision::Arbitrary:
      RunGrid<TMpfr>(g, precision, {1, 2, 8, 9, 17, 60}, 19, 13);
      break;
  }
}

// Bailouts at the edges of the double's range, where the double routine's groups
// test every iteration: no finite double lies above them (infinity, NaN: only a
// NaN |z|^2 bails out), a negative bailout, zero, one whose half is a subnormal;
// a tiny and a huge normal one; and a NaN and an infinite parameter, which must
// reach the bailout test although no square compares above the groups' limit.
const TGridCase kOddBailouts[] = {
    {"MandelbrotInfinity", TBuiltInKind::Mandelbrot, "", "", "inf", -2.25, -1.3, 3.1, 2.6},
    {"JuliaNaN", TBuiltInKind::Julia, "-0.8", "0.156", "nan", -1.8, -1.1, 3.6, 2.2},
    {"MandelbrotNegative", TBuiltInKind::Mandelbrot, "", "", "-1", -2.25, -1.3, 3.1, 2.6},
    {"JuliaZero", TBuiltInKind::Julia, "-0.8", "0.156", "0", -1.8, -1.1, 3.6, 2.2, false, false},
    {"MandelbrotSubnormalHalf", TBuiltInKind::Mandelbrot, "", "", "3e-308", -2.25, -1.3, 3.1, 2.6, false, false},
    {"JuliaTiny", TBuiltInKind::Julia, "-0.8", "0.156", "1e-300", -1.8, -1.1, 3.6, 2.2, false, false},
    {"MandelbrotHuge", TBuiltInKind::Mandelbrot, "", "", "1e300", -2.25, -1.3, 3.1, 2.6},
    // a NaN or an infinite z from the first iteration on, at bailout 4
    {"JuliaSeedNaN", TBuiltInKind::Julia, "nan", "0.156", "4", -1.8, -1.1, 3.6, 2.2, false, false},
    {"MandelbrotStartInfinity", TBuiltInKind::Mandelbrot, "0", "-inf", "4", -2.25, -1.3, 3.1, 2.6, false, false},
};

class BuiltInOddBailout : public ::testing::TestWithParam<std::tuple<TGridCase, TPrecision>> {};

TEST_P(BuiltInOddBailout, CountsAndZMatchTheReference) {
  const auto& [g, precision] = GetParam();
  if (precision == TPrecision::Double)
    RunGrid<double>(g, precision, {1, 2, 9, 17, 100, 1000}, 19, 13);
  else
    RunGrid<long double>(g, precision, {1, 2, 9, 17, 100, 1000}, 19, 13);
}

INSTANTIATE_TEST_SUITE_P(All, BuiltInOddBailout,
                         ::testing::Combine(::testing::ValuesIn(kOddBailouts),
                                            ::testing::Values(TPrecision::Double, TPrecision::Extended)),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).Name) + PrecisionName(std::get<1>(param.param));
                         });

INSTANTIATE_TEST_SUITE_P(All, BuiltInGrid,
                         ::testing::Combine(::testing::ValuesIn(kGrids),
                                            ::testing::Values(TPrecision::Double, TPrecision::Extended,
                                                              TPrecision::Arbitrary)),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).Name) + PrecisionName(std::get<1>(param.param));
                         });

// ---------------------------------------------------------------- the bailout boundary

// At bailout 4 the point bails out once the upper 32 bits of |z|^2 exceed
// 0x40100000: 4 and the largest double below 4 + 2^-18 keep iterating, 4 + 2^-18
// bails out. The Julia rows have |z1|^2 = 4 + (im seed)^2 exactly (to the last
// bit of a double) with the pixel at 0; the Mandelbrot rows reach |z2|^2 = 4 at
// c = 1 (z1 = 1 is not tested).
struct TBoundaryCase {
  const char* Name;
  TBuiltInKind Kind;
  std::string ParamRe, ParamIm, Bailout, PixelRe, PixelIm;
  int Expected;  // iterations, maximum 5
};

std::string LargestBelowImaginary() {
  // (im seed)^2 = 2^-18 - 2^-50: |z1|^2 = 4 + 2^-18 - 2^-50, the largest double
  // whose upper 32 bits are those of 4
  return PrecisionText(std::sqrt(std::ldexp(1.0, -18) - std::ldexp(1.0, -50)), TPrecision::Double);
}

std::vector<TBoundaryCase> BoundaryCases() {
  const std::string below = LargestBelowImaginary();
  const std::string step = PrecisionText(std::ldexp(1.0, -9), TPrecision::Double);  // |z1|^2 = 4 + 2^-18
  const std::string roundsUp = PrecisionText(std::ldexp(1.0, -9) - std::ldexp(1.0, -44), TPrecision::Double);
  const std::string roundsDown = PrecisionText(std::ldexp(1.0, -9) - 3 * std::ldexp(1.0, -44), TPrecision::Double);
  const auto halfWay = [](int side) {
    return PrecisionText(std::sqrt(std::ldexp(1.0L, -18) - std::ldexp(1.0L, -51) + side * std::ldexp(1.0L, -58)),
                         TPrecision::Extended);
  };
  const std::string belowFour = PrecisionText(std::nextafter(4.0, 0.0), TPrecision::Double);
  const std::string fourAndStep = PrecisionText(4.0 + std::ldexp(1.0, -18), TPrecision::Double);
  return {
      {"JuliaFour", TBuiltInKind::Julia, "2", "0", "4", "0", "0", 2},
      {"JuliaLargestKept", TBuiltInKind::Julia, "2", below, "4", "0", "0", 2},
      {"JuliaFirstOut", TBuiltInKind::Julia, "2", step, "4", "0", "0", 1},
      // |z1|^2 = 4 + 2^-18 - 2^-52 (and a little more): nearer to 4 + 2^-18 than to
      // the double below, so it bails out; 4 + 2^-18 - 3 * 2^-52 keeps iterating
      {"JuliaRoundsUp", TBuiltInKind::Julia, "2", roundsUp, "4", "0", "0", 1},
      {"JuliaRoundsDown", TBuiltInKind::Julia, "2", roundsDown, "4", "0", "0", 2},
      // |z1|^2 within 2^-58 of the half-way point 4 + 2^-18 - 2^-51: it decides
      {"JuliaAboveHalfWay", TBuiltInKind::Julia, "2", halfWay(1), "4", "0", "0", 1},
      {"JuliaBelowHalfWay", TBuiltInKind::Julia, "2", halfWay(-1), "4", "0", "0", 2},
      {"JuliaBailoutBelowFour", TBuiltInKind::Julia, "2", "0", belowFour, "0", "0", 1},
      {"JuliaBailoutAboveFour", TBuiltInKind::Julia, "2", step, fourAndStep, "0", "0", 2},
      // each square below the bailout, their sum above it
      {"JuliaSquaresEachBelow", TBuiltInKind::Julia, "1.5", "1.5", "4", "0", "0", 1},
      {"MandelbrotFour", TBuiltInKind::Mandelbrot, "", "", "4", "1", "0", 3},
      {"MandelbrotBailoutBelowFour", TBuiltInKind::Mandelbrot, "", "", belowFour, "1", "0", 2},
      // |z1|^2 = 9 is never tested: the first iteration is taken directly
      {"MandelbrotFirstUntested", TBuiltInKind::Mandelbrot, "", "", "4", "3", "0", 2},
      // start (1, 1), c = -2i: z1 = start^2 + c = 0, |z2|^2 = 4 (from start 0: |z2|^2 = 20)
      {"MandelbrotStart", TBuiltInKind::Mandelbrot, "1", "1", "4", "0", "-2", 3},
  };
}

class BuiltInBoundary : public ::testing::TestWithParam<TPrecision> {};

TEST_P(BuiltInBoundary, UpperThirtyTwoBitsDecide) {
  const TPrecision precision = GetParam();
  for (const TBoundaryCase& c : BoundaryCases()) {
    SCOPED_TRACE(c.Name);
    TPlainColorings colorings;
    TBuiltInRun run(Formula(c.Kind), {c.ParamRe, c.ParamIm, c.Bailout}, colorings.Inside, colorings.Outside,
                    precision, kDigits);
    run.RunPoint(c.PixelRe, c.PixelIm, 5);
    EXPECT_EQ(run.Iterations(), c.Expected);
    EXPECT_FALSE(run.Inside());
    EXPECT_EQ(Reference<double>(c.Kind, c.ParamRe, c.ParamIm, c.Bailout, c.PixelRe, c.PixelIm, 5).Count, c.Expected);
    run.RunPoint(c.PixelRe, c.PixelIm, 1);
    EXPECT_EQ(run.Iterations(), 1);
    EXPECT_TRUE(run.Inside());
  }
}

INSTANTIATE_TEST_SUITE_P(All, BuiltInBoundary,
                         ::testing::Values(TPrecision::Double, TPrecision::Extended, TPrecision::Arbitrary),
                         [](const auto& param) { return PrecisionName(param.param); });

}  // namespace
}  // namespace zb::test
