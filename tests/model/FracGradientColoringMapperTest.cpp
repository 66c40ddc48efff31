// The coloring mapper: density, the ten transfer functions, offset and repeat; and
// a compiled coloring whose gradient lookup reads the gradient through the mapper.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "GradientTestSupport.h"
#include "formula/FormulaHarness.h"

namespace zb::test {
namespace {

// One row of the table below: the transfer function and density given to the mapper, the input
// value and the index MapIndex must return, within 1e-6.
struct TMapCase {
  TTransferFunction Transfer;
  float Density;
  double Value;
  double Expected;
};

TEST(ColoringMapper, TransferFunctionsAndDensity) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const TMapCase cases[] = {
      {TTransferFunction::None, 1, 0.3, 0.3},
      {TTransferFunction::Linear, 1, 0.3, 0.3},
      {TTransferFunction::Linear, 3, 0.1, 0.3},
      {TTransferFunction::Linear, 1, 2.75, 0.75},  // repeats
      {TTransferFunction::Linear, 0.5, 3.0, 0.5},
      {TTransferFunction::Linear, 1, -0.4, 0.0},  // negative values read as 0
      {TTransferFunction::Linear, -2, 0.4, 0.0},
      {TTransferFunction::Linear, 1, kNaN, 0.0},
      {TTransferFunction::Linear, 1, 1e12, 0.0},  // limited to 1e9
      {TTransferFunction::Sqr, 1, 0.25, 0.125},
      {TTransferFunction::Sqr, 2, 0.25, 0.5},
      {TTransferFunction::Sqrt, 1, 0.25, 0.25},
      {TTransferFunction::Sqrt, 1, 2.25, 0.75},
      {TTransferFunction::Cube, 1, 0.5, 0.375},
      {TTransferFunction::CubeRoot, 1, 0.125, 0.165},
      {TTransferFunction::CubeRoot, 1, 27.0, 0.99},
      {TTransferFunction::Log, 1, 0.5, std::log(1.5)},
      {TTransferFunction::Log, 1, std::exp(1.25) - 1, 0.25},
      {TTransferFunction::Exp, 1, std::log(1.5), 0.5},
      {TTransferFunction::Exp, 1, 0.0, 0.0},  // e^0 = 1
      {TTransferFunction::Exp, 1, 500.0, 0.0},  // e^100 has no fraction left
      {TTransferFunction::Sin, 1, 2.0, std::sin(2.0)},
      {TTransferFunction::Sin, 1, 4.0, -std::sin(4.0)},
      {TTransferFunction::ArcTan, 1, 0.5, std::atan(0.5)},
      {TTransferFunction::ArcTan, 1, 1e6, std::atan(1e6) - 1},
  };
  // Only mapped positions are checked here, so the default interpolator's colours do not matter.
  const TGradientInterpolator interpolator;
  for (const TMapCase& c : cases) {
    // The trace names the transfer function through kTransferFunctionNames, indexed by the enum's
    // value, so a failing row can be told apart.
    SCOPED_TRACE(testing::Message() << kTransferFunctionNames[static_cast<std::size_t>(c.Transfer)] << " density "
                                    << c.Density << " value " << c.Value);
    // Arguments in order: interpolator, density, transfer function, offset in gradient positions,
    // and whether values repeat over the gradient; offset 0 and repeat on isolate the transfer
    // function.
    const TColoringMapper mapper(interpolator, c.Density, c.Transfer, 0, true);
    // the value is narrowed to a float first: 1e-6 covers that
    EXPECT_NEAR(mapper.MapIndex(c.Value), c.Expected, 1e-6);
    // Whatever the input, including NaN, negative values and negative density, the index stays in
    // [0, 1), the range the interpolator takes.
    EXPECT_GE(mapper.MapIndex(c.Value), 0.0);
    EXPECT_LT(mapper.MapIndex(c.Value), 1.0);
  }
}

TEST(ColoringMapper, OffsetShiftsByItsShareOfTheGradient) {
  const TGradientInterpolator interpolator;
  struct TOffsetCase {
    int Offset;
    double Shift;
  };
  // An offset counts gradient positions out of 400 and is wrapped into [0, 1): 100 gives 0.25,
  // -100 gives 300/400 = 0.75, -900 is -2.25 and wraps to 0.75, 400 wraps to 0, and -1 gives
  // 399/400 = 0.9975.
  const TOffsetCase cases[] = {{0, 0}, {100, 0.25}, {-100, 0.75}, {500, 0.25}, {-900, 0.75}, {400, 0}, {-1, 0.9975}};
  for (const TOffsetCase& c : cases) {
    SCOPED_TRACE(c.Offset);
    const TColoringMapper mapper(interpolator, 1, TTransferFunction::Linear, c.Offset, true);
    EXPECT_NEAR(mapper.Offset(), c.Shift, 1e-12);
    EXPECT_NEAR(mapper.MapIndex(0.0), c.Shift, 1e-12);
    // The shift is added after mapping and the sum wrapped, so 0.1 with offset -1 gives 1.0975 and
    // reads 0.0975; the looser 1e-7 covers the float narrowing of 0.1.
    const double moved = 0.1 + c.Shift;
    EXPECT_NEAR(mapper.MapIndex(0.1), moved - std::trunc(moved), 1e-7);
  }
}

TEST(ColoringMapper, WithoutRepeatValuesStopAtTheGradientEnd) {
  const TGradientInterpolator interpolator;
  // Density 50 spreads the whole gradient over 0.02 of value: once stops at its end, again starts
  // over.
  const TColoringMapper once(interpolator, 50, TTransferFunction::Linear, 0, false);
  const TColoringMapper again(interpolator, 50, TTransferFunction::Linear, 0, true);
  // 0.01 × 50 = 0.5; then 0.3 × 50 = 15 is past the end, so the non-repeating mapper holds at
  // 0.9975, the last position (399/400), and so does 1e6.
  EXPECT_NEAR(once.MapIndex(0.01), 0.5, 1e-6);
  EXPECT_DOUBLE_EQ(once.MapIndex(0.3), 0.9975);
  EXPECT_DOUBLE_EQ(once.MapIndex(1e6), 0.9975);
  // With repeat, 15 reduces to 0 and 0.025 × 50 = 1.25 to 0.25.
  EXPECT_NEAR(again.MapIndex(0.3), 0.0, 1e-6);
  EXPECT_NEAR(again.MapIndex(0.025), 0.25, 1e-6);
  // The offset is applied after the value is held at the end, so even the held end is moved round
  // the gradient.
  const TColoringMapper shifted(interpolator, 50, TTransferFunction::Linear, 100, false);
  EXPECT_NEAR(shifted.MapIndex(3.0), 0.2475, 1e-12);  // 0.9975 + 0.25, wrapped
}

TEST(ColoringMapper, LookupColorIsTheInterpolatedColourAtTheMappedPosition) {
  TGradient gradient;
  const TGradientInterpolator interpolator(gradient);
  // Density 2, Sqrt and offset -100 are all non-default, so every step of the mapping feeds into
  // the lookup.
  const TColoringMapper mapper(interpolator, 2, TTransferFunction::Sqrt, -100, true);
  for (const double value : {0.0, 0.3, 1.7, 12.5}) {
    float color[4];
    // LookupColor writes four floats into the buffer; they must equal the interpolator's colour at
    // MapIndex bit for bit, so the lookup adds no rounding of its own.
    mapper.LookupColor(value, color);
    const std::array<float, 4> expected = interpolator.Interpolate(mapper.MapIndex(value));
    for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(color[c], expected[c]) << value;
  }
}

// A coloring that calls the language's gradient lookup gets the gradient's
// colours through the mapper the engine puts into the pixel record.
class CompiledGradientLookup : public ::testing::TestWithParam<TPrecision> {};

// Each test runs once per number precision the formula compiler offers.
INSTANTIATE_TEST_SUITE_P(Precisions, CompiledGradientLookup,
                         ::testing::Values(TPrecision::Double, TPrecision::Extended, TPrecision::Arbitrary));

TEST_P(CompiledGradientLookup, ReturnsTheGradientsColours) {
  TFormulaHarness harness(TestName());
  const std::string formula = "z = 0:\n  z = sqr(z) + #pixel\n  |z| < 4";
  const std::string inside = "final:\n  #color = gradient(0.125)";
  const std::string outside = "final:\n  #color = gradient(#numiter * 0.125)";
  // Arbitrary precision is compiled with 40 digits; the other precisions take 0.
  const int digits = GetParam() == TPrecision::Arbitrary ? 40 : 0;
  // Compile returns an error text, empty when the formula and both colorings compile.
  ASSERT_EQ(harness.Compile(formula, GetParam(), digits, inside, outside), "");

  TGradient gradient;
  const TGradientInterpolator interpolator(gradient);
  // inside: density 2 takes 0.125 to the second node (position 100)
  const TColoringMapper insideMapper(interpolator, 2, TTransferFunction::Linear, 0, true);
  // outside: two iterations give 0.25, moved by -100 to the first node (position 0)
  const TColoringMapper outsideMapper(interpolator, 1, TTransferFunction::Linear, -100, true);
  TFormulaRun& run = *harness.Run;
  // The engine reads the mappers through these pointers during RunPoint, so both locals must stay
  // alive through every run below.
  run.Common().InsideMapper = &insideMapper;
  run.Common().OutsideMapper = &outsideMapper;

  // The origin stays at z = 0 for all 50 iterations, so it is an inside point and takes the inside
  // coloring.
  run.RunPoint("0", "0", 50);
  ASSERT_TRUE(run.Inside());
  const std::uint32_t second = gradient.ColorAt(100);  // (255, 255, 245)
  EXPECT_FLOAT_EQ(run.Common().Color[0], Red(second) / 255.0f);
  EXPECT_FLOAT_EQ(run.Common().Color[1], Green(second) / 255.0f);
  EXPECT_FLOAT_EQ(run.Common().Color[2], Blue(second) / 255.0f);
  EXPECT_FLOAT_EQ(run.Common().Color[3], 1.0f);

  // At 1+1i the loop ends after two iterations, so the outside coloring passes 2 × 0.125 = 0.25 to
  // the outside mapper.
  run.RunPoint("1", "1", 50);
  ASSERT_EQ(run.Iterations(), 2);
  const std::uint32_t first = gradient.ColorAt(0);  // (0, 0, 133)
  EXPECT_FLOAT_EQ(run.Common().Color[0], Red(first) / 255.0f);
  EXPECT_FLOAT_EQ(run.Common().Color[1], Green(first) / 255.0f);
  EXPECT_FLOAT_EQ(run.Common().Color[2], Blue(first) / 255.0f);

  // between nodes the colour follows the gradient's curve
  run.RunPoint("0.3", "0.9", 50);
  // The expected position is recomputed from the iteration count: numiter × 0.125 is numiter / 8,
  // passed through the outside mapper, then scaled by 400 and rounded to an integer gradient
  // position for ColorAt, hence the one-step tolerance below.
  const double position = outsideMapper.MapIndex(run.Iterations() / 8.0);
  const std::uint32_t shown = gradient.ColorAt(static_cast<int>(std::lround(position * 400)));
  EXPECT_NEAR(run.Common().Color[0] * 255, Red(shown), 1.0) << run.Iterations();
  EXPECT_NEAR(run.Common().Color[1] * 255, Green(shown), 1.0);
  EXPECT_NEAR(run.Common().Color[2] * 255, Blue(shown), 1.0);
}

}  // namespace
}  // namespace zb::test
