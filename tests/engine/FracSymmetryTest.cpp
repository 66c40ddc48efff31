// Symmetry: when a layer may use its formula's symmetry, where the axes lie, the
// part calculated, and the decisive check: calculating that part and mirroring
// gives the image of the full calculation, byte for byte, for every symmetry and
// storage mode, with centred, off-centre and outside axes.
//
// The views use a pixel spacing of 0.25 (exact in binary) or centred axes, so a
// pixel and its mirror image have exactly mirrored coordinates; the formulas'
// iteration counts are then exactly symmetric.
#include "engine/FracSymmetry.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "model/FracTransform.h"

namespace zb::test {
namespace {

// Tests for formula symmetry. LayerSymmetry keeps a formula's symmetry only when mirroring is
// exact: a rotation of at most 0.001, no skew, no transformation, a full-size image and colourings
// that do not read #z. SymmetryAxes places the axis row and column from the centre, the spacing
// and the stretch, and marks an axis inside only strictly between the edge pixels. PlanSymmetry
// picks the rectangles to calculate, and FinishSymmetryPhase then mirrors the rest once the
// calculate phase completes. The parameterised test checks that calculating a plan and mirroring
// gives the same bytes, counts and values as calculating the whole image.
TEST(Symmetry, LayerUsesTheFormulaSymmetryOnlyWhenMirroringIsExact) {
  struct TCase {
    const char* Name;
    TSymmetry Effective;
    long double Angle, Skew;
    bool Transforms, FullSize, ReadsZ;
    TSymmetry Expected;
  };
  const TSymmetry x = TSymmetry::XAxis, none = TSymmetry::None;
  // Angles of 0.0009 and -0.001 keep the symmetry, so the bound is inclusive on magnitude. 180
  // degrees, which would mirror in the same place, is still refused, and XAxisNoParm also becomes
  // None.
  const TCase cases[] = {
      {"plain", x, 0, 0, false, true, false, x},
      {"angle within 0.001", TSymmetry::Origin, 0.0009L, 0, false, true, false, TSymmetry::Origin},
      {"negative angle within", x, -0.001L, 0, false, true, false, x},
      {"rotated", x, 0.0011L, 0, false, true, false, none},
      {"rotated half a turn", x, 180, 0, false, true, false, none},
      {"skewed", x, 0, 0.5L, false, true, false, none},
      {"transformation", x, 0, 0, true, true, false, none},
      {"region", x, 0, 0, false, false, false, none},
      {"coloring reads #z", x, 0, 0, false, true, true, none},
      {"pi", TSymmetry::Pi, 0, 0, false, true, false, TSymmetry::Pi},
      {"no symmetry", none, 0, 0, false, true, false, none},
      {"a parameter code", TSymmetry::XAxisNoParm, 0, 0, false, true, false, none},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(LayerSymmetry(c.Effective, c.Angle, c.Skew, c.Transforms, c.FullSize, c.ReadsZ), c.Expected);
  }
}

TEST(Symmetry, LayerSymmetryReadsTheLayersParts) {
  TTestLayer layer(20, 12);
  layer.SelectFormula("builtin:\n  type = 1\n", 20);
  layer.Formula.SetSymmetry("xaxis");
  EXPECT_EQ(LayerSymmetry(layer.Mapping, layer.Formula, layer.Inside, layer.Outside, 20, 12),
            TSymmetry::XAxis);
  // Passing 10 instead of the layer's 20 columns makes it not full size, so the symmetry is
  // dropped.
  EXPECT_EQ(LayerSymmetry(layer.Mapping, layer.Formula, layer.Inside, layer.Outside, 10, 12),
            TSymmetry::None);

  layer.Select(layer.Outside, "final:\n  #index = 0.1\n", ".zcl");
  EXPECT_FALSE(ColoringReadsZ(layer.Outside));
  EXPECT_EQ(LayerSymmetry(layer.Mapping, layer.Formula, layer.Inside, layer.Outside, 20, 12),
            TSymmetry::XAxis);
  // A colouring that reads #z on either side is enough to drop the symmetry. SetSymmetry accepts
  // both "xaxis" and "XAXIS".
  layer.Select(layer.Inside, "final:\n  #index = cabs(#z)\n", ".zcl");
  EXPECT_TRUE(ColoringReadsZ(layer.Inside));
  EXPECT_EQ(LayerSymmetry(layer.Mapping, layer.Formula, layer.Inside, layer.Outside, 20, 12),
            TSymmetry::None);

  TTestLayer rotated(20, 12);
  rotated.Formula.SetSymmetry("XAXIS");
  rotated.Mapping.RotationAngle().SetValue("0.01");
  EXPECT_EQ(LayerSymmetry(rotated.Mapping, rotated.Formula, rotated.Inside, rotated.Outside, 20, 12),
            TSymmetry::None);
  TTestLayer transformed(20, 12);
  transformed.Formula.SetSymmetry("XAXIS");
  transformed.Mapping.Transforms().Add(std::make_unique<TTransformCode>());
  EXPECT_EQ(LayerSymmetry(transformed.Mapping, transformed.Formula, transformed.Inside, transformed.Outside,
                          20, 12),
            TSymmetry::None);
}

TEST(Symmetry, AxesFollowCentreSpacingAndStretch) {
  struct TCase {
    const char* Name;
    int Width, Height;
    const char *Re, *Im, *Magnification, *Stretch;
    int Row, Column;
    bool RowInside, ColumnInside;
  };
  // 20 x 12 at magnification 1: spacing 3 / 12 = 0.25; 12 x 16: 4 / 12.
  const TCase cases[] = {
      {"centred", 20, 12, "0", "0", "1", "1", 6, 10, true, true},
      {"off centre", 20, 12, "0.75", "-0.5", "1", "1", 4, 7, true, true},
      {"rounded", 20, 12, "0.1", "0.2", "1", "1", 7, 10, true, true},
      {"row on the last row", 20, 12, "0", "1.25", "1", "1", 11, 10, false, true},
      {"row on the first row", 20, 12, "0", "-1.5", "1", "1", 0, 10, false, true},
      {"far away", 20, 12, "-1e30", "1e30", "1", "1", 12, 20, false, false},
      {"stretched", 20, 12, "0.25", "0", "1", "2", 6, 8, true, true},
      {"tall image", 12, 16, "-1", "0", "1", "1", 8, 9, true, true},
      {"deep", 20, 12, "-7.5e-41", "2.5e-41", "1e40", "1", 7, 13, true, true},
      {"1 x 1", 1, 1, "0", "0", "1", "1", 0, 0, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLocation location;
    location.CenterReal = c.Re;
    location.CenterImaginary = c.Im;
    location.Magnification = c.Magnification;
    location.Stretch = c.Stretch;
    const TSymmetryAxes axes = SymmetryAxes(location, c.Width, c.Height, 60);
    EXPECT_EQ(axes.Row, c.Row);
    EXPECT_EQ(axes.Column, c.Column);
    EXPECT_EQ(axes.RowInside, c.RowInside);
    EXPECT_EQ(axes.ColumnInside, c.ColumnInside);
  }
}

TEST(Symmetry, PlanCalculatesTheLargerHalfWithTheAxis) {
  struct TCase {
    const char* Name;
    TSymmetry Symmetry;
    TSymmetryAxes Axes;
    int Width, Height;
    std::vector<TComputeRect> Rects;
  };
  // The calculated part always includes the axis and is the larger side: an axis on row 4 keeps
  // rows 4..11 (8 rows) rather than rows 0..4. With both axes, the row and column choices combine.
  // An axis that is not inside makes that direction calculate everything.
  const TCase cases[] = {
      {"x, axis above the middle", TSymmetry::XAxis, {4, 7, true, true}, 20, 12, {{0, 4, 20, 12}}},
      {"x, axis at the middle", TSymmetry::XAxis, {6, 7, true, true}, 20, 12, {{0, 0, 20, 7}}},
      {"x, axis not inside", TSymmetry::XAxis, {6, 7, false, true}, 20, 12, {{0, 0, 20, 12}}},
      {"y, axis left", TSymmetry::YAxis, {4, 3, true, true}, 20, 12, {{3, 0, 20, 12}}},
      {"y, axis right", TSymmetry::YAxis, {4, 15, true, true}, 20, 12, {{0, 0, 16, 12}}},
      {"both", TSymmetry::XYAxis, {8, 3, true, true}, 20, 12, {{3, 0, 20, 9}}},
      {"both, x outside", TSymmetry::XYAxis, {12, 3, false, true}, 20, 12, {{3, 0, 20, 12}}},
      {"both, neither inside", TSymmetry::XYAxis, {12, 30, false, false}, 20, 12, {{0, 0, 20, 12}}},
      // E = 3 < 10: columns 7.. of the other rows have their mirror left of 0.
      {"origin, axis left", TSymmetry::Origin, {4, 3, true, true}, 20, 12, {{0, 4, 20, 12}, {7, 0, 20, 4}}},
      // E = 15 >= 10: columns ..10 have their mirror beyond 19.
      {"origin, axis right", TSymmetry::Origin, {8, 15, true, true}, 20, 12, {{0, 0, 20, 9}, {0, 9, 11, 12}}},
      {"origin, one axis outside", TSymmetry::Origin, {8, 15, true, false}, 20, 12, {{0, 0, 20, 12}}},
      {"pi", TSymmetry::Pi, {6, 10, true, true}, 20, 12, {{0, 0, 20, 12}}},
      {"1 x 1", TSymmetry::XAxis, {0, 0, false, false}, 1, 1, {{0, 0, 1, 1}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(PlanSymmetry(c.Symmetry, c.Axes, c.Width, c.Height).Rects, c.Rects);
  }
}

TEST(Symmetry, OnlyACompletedFirstPhaseMirrors) {
  TLayerImage image;
  image.SetSize(3, 4);
  image.SetMode(TStorageMode::Direct);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 3; ++x) image.StoreColor(x, y, {0.1f * x, 0.2f * y, 0, 1});
  const auto pixels = [&] {
    std::vector<std::uint32_t> all;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 3; ++x) all.push_back(image.DirectAt(x, y));
    return all;
  };
  const std::vector<std::uint32_t> before = pixels();
  // Axis on row 1: rows 1..3 calculated, row 0 a copy of row 2.
  const TSymmetryPlan plan = PlanSymmetry(TSymmetry::XAxis, {1, 1, true, true}, 3, 4);
  ASSERT_EQ(plan.Rects, (std::vector<TComputeRect>{{0, 1, 3, 4}}));
  int phase = kSymmetryPhaseCalculate;
  // Until the calculate phase is reported complete, nothing is mirrored, the phase stays, and an
  // empty rectangle is returned.
  EXPECT_EQ(FinishSymmetryPhase(image, plan, phase, false), TComputeRect{});
  EXPECT_EQ(phase, kSymmetryPhaseCalculate);
  EXPECT_EQ(pixels(), before);
  // Mirroring across row 1 copies row 2 into row 0 and returns exactly the rows it wrote.
  EXPECT_EQ(FinishSymmetryPhase(image, plan, phase, true), (TComputeRect{0, 0, 3, 1}));
  EXPECT_EQ(phase, kSymmetryPhaseFinal);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(image.DirectAt(x, 0), image.DirectAt(x, 2));
  image.StoreColor(0, 0, {1, 1, 1, 1});
  // In the final phase a second call writes nothing, so the white pixel stored afterwards
  // survives.
  EXPECT_EQ(FinishSymmetryPhase(image, plan, phase, true), TComputeRect{});
  EXPECT_EQ(image.DirectAt(0, 0), 0xFFFFFFFFu);
}

// One view for the mirror test. CalculatedArea is the pixel count of the plan's rectangles, and
// Used can differ from Symmetry when an axis falls outside and that direction is dropped.
struct TMirrorCase {
  const char* Name;
  const char* Formula;  // compiled formula body ("" for the built-in Mandelbrot)
  const char* Symmetry;
  int Width, Height;
  const char *Re, *Im, *Magnification;
  TStorageMode Mode;
  TSymmetry Used;               // what the plan mirrors
  std::int64_t CalculatedArea;  // pixels of phase 0
};

// z^2 + c from the pixel: a real c gives mirror images across both axes (the
// iteration count depends on |z| only), a complex c only through the origin.
constexpr const char* kJuliaReal = "init:\n  z = #pixel\nloop:\n  z = sqr(z) - 0.8\nbailout:\n  |z| < 4\n";
constexpr const char* kJuliaComplex =
    "init:\n  z = #pixel\nloop:\n  z = sqr(z) + (-0.4, 0.6)\nbailout:\n  |z| < 4\n";

// Areas follow the axes: "x axis below the middle" has its axis on row 9, so rows 0..9 give 10 ×
// 20. "origin off centre" has its axes on row 4 and column 7, so it calculates rows 4..11 in full
// plus rows 0..3 at columns 15..19, whose mirrors 14 - x fall left of 0.
const TMirrorCase kMirrorCases[] = {
    {"x centred", "", "XAXIS", 20, 12, "-0.5", "0", "1", TStorageMode::Indexed, TSymmetry::XAxis, 7 * 20},
    {"x odd height", "", "XAXIS", 21, 13, "-0.5", "0", "1", TStorageMode::Indexed, TSymmetry::XAxis, 7 * 21},
    {"x axis above the middle", "", "XAXIS", 20, 12, "-0.5", "-0.5", "1", TStorageMode::Indexed,
     TSymmetry::XAxis, 8 * 20},
    {"x axis below the middle", "", "XAXIS", 20, 12, "-0.5", "0.75", "1", TStorageMode::Direct,
     TSymmetry::XAxis, 10 * 20},
    {"x axis outside", "", "XAXIS", 20, 12, "-0.5", "2", "1", TStorageMode::Indexed, TSymmetry::None,
     12 * 20},
    {"y centred", kJuliaReal, "YAXIS", 20, 12, "0", "0.25", "1", TStorageMode::Indexed, TSymmetry::YAxis,
     11 * 12},
    {"y off centre", kJuliaReal, "YAXIS", 20, 12, "0.75", "0", "1", TStorageMode::Floating, TSymmetry::YAxis,
     13 * 12},
    {"y axis right", kJuliaReal, "YAXIS", 20, 12, "-0.5", "0", "1", TStorageMode::Indexed, TSymmetry::YAxis,
     13 * 12},
    {"both centred", kJuliaReal, "XYAXIS", 20, 12, "0", "0", "1", TStorageMode::Indexed, TSymmetry::XYAxis,
     11 * 7},
    {"both odd size", kJuliaReal, "XYAXIS", 21, 13, "0", "0", "1", TStorageMode::Direct, TSymmetry::XYAxis,
     11 * 7},
    {"both off centre", kJuliaReal, "XYAXIS", 20, 12, "-0.5", "0.5", "1", TStorageMode::Floating,
     TSymmetry::XYAxis, 13 * 9},
    {"both, x axis outside", kJuliaReal, "XYAXIS", 20, 12, "0.5", "1.75", "1", TStorageMode::Indexed,
     TSymmetry::YAxis, 12 * 12},
    {"origin centred", kJuliaComplex, "ORIGIN", 20, 12, "0", "0", "1", TStorageMode::Indexed,
     TSymmetry::Origin, 7 * 20 + 5 * 1},
    {"origin off centre", kJuliaComplex, "ORIGIN", 20, 12, "0.75", "-0.5", "1", TStorageMode::Direct,
     TSymmetry::Origin, 8 * 20 + 5 * 4},
    {"origin odd size", kJuliaComplex, "ORIGIN", 21, 13, "0", "0", "1", TStorageMode::Floating,
     TSymmetry::Origin, 7 * 21 + 1 * 6},
    {"origin axis outside", kJuliaComplex, "ORIGIN", 20, 12, "3", "0", "1", TStorageMode::Indexed,
     TSymmetry::None, 12 * 20},
    {"pi", kJuliaComplex, "PI", 20, 12, "0", "0", "1", TStorageMode::Indexed, TSymmetry::Pi, 12 * 20},
    {"1 x 1", "", "XAXIS", 1, 1, "0", "0", "1", TStorageMode::Indexed, TSymmetry::None, 1},
};

// Lets googletest print a failing case by its name.
void PrintTo(const TMirrorCase& c, std::ostream* os) { *os << c.Name; }

class MirrorTest : public ::testing::TestWithParam<TMirrorCase> {};

TEST_P(MirrorTest, SymmetricCalculationEqualsTheFullOne) {
  const TMirrorCase& c = GetParam();
  TTestLayer layer(c.Width, c.Height);
  layer.Image.SetMode(c.Mode);
  layer.SetLocation(c.Re, c.Im, c.Magnification);
  if (*c.Formula == '\0')
    layer.SelectFormula("builtin:\n  type = 1\n", 60);
  else
    layer.SelectFormula(c.Formula, 60);
  layer.Formula.SetSymmetry(c.Symmetry);
  // Keeps per-pixel iteration counts and values, so the mirrored iteration data can be compared as
  // well as the colours.
  layer.Image.SetIterationData(true);
  layer.Prepare();
  layer.CalculateLinear(layer.Whole());
  const std::vector<std::uint8_t> expected = layer.Bytes();
  std::vector<std::uint32_t> counts;
  std::vector<float> values;
  for (int y = 0; y < c.Height; ++y)
    for (int x = 0; x < c.Width; ++x) {
      counts.push_back(layer.Image.CountAt(x, y));
      values.push_back(layer.Image.ValueAt(x, y));
    }

  // Clearing ensures that every pixel outside the plan must come from the mirror, not from the
  // full calculation.
  layer.Image.Clear();
  const TSymmetryPlan plan =
      PlanLayerSymmetry(layer.Mapping, layer.Formula, layer.Inside, layer.Outside, c.Width, c.Height, 0);
  EXPECT_EQ(plan.Symmetry, c.Used);
  EXPECT_EQ(RectArea(plan.Rects), c.CalculatedArea);
  for (const TComputeRect& rect : plan.Rects) layer.CalculateLinear(rect);
  int phase = kSymmetryPhaseCalculate;
  // The calculate phase is reported complete here because every rectangle of the plan has already
  // been calculated.
  const TComputeRect written = FinishSymmetryPhase(layer.Image, plan, phase, true);
  EXPECT_EQ(phase, kSymmetryPhaseFinal);
  EXPECT_EQ(layer.Bytes(), expected);
  // The iteration data is mirrored with the colours.
  int countMismatches = 0, valueMismatches = 0;
  for (int y = 0; y < c.Height; ++y)
    for (int x = 0; x < c.Width; ++x) {
      const std::size_t at =
          static_cast<std::size_t>(y) * static_cast<std::size_t>(c.Width) + static_cast<std::size_t>(x);
      countMismatches += layer.Image.CountAt(x, y) != counts[at];
      valueMismatches += layer.Image.ValueAt(x, y) != values[at];
    }
  EXPECT_EQ(countMismatches, 0);
  EXPECT_EQ(valueMismatches, 0);

  // The rectangle to redisplay holds every pixel that was not calculated.
  for (int y = 0; y < c.Height; ++y)
    for (int x = 0; x < c.Width; ++x) {
      bool calculated = false;
      for (const TComputeRect& r : plan.Rects)
        calculated = calculated || (x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom);
      if (!calculated) {
        ASSERT_TRUE(x >= written.Left && x < written.Right && y >= written.Top && y < written.Bottom)
            << x << "," << y;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Views, MirrorTest, ::testing::ValuesIn(kMirrorCases), [](const auto& param) {
  std::string name = param.param.Name;
  // Parameter names may contain only letters, digits and underscores, so spaces and commas become
  // underscores.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

}  // namespace
}  // namespace zb::test
