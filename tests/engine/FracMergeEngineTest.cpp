// Merging layers: every merge mode against per-pixel formulas written here (in
// double, on the 0..1 scale), in 32-bit and floating form; opacity, visibility,
// transparency, masks and mask-only, the start layer, the backgrounds; the 32-bit
// lookup tables and HSL conversion; the two engines against each other.
#include "engine/FracMergeEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/CompRoutines.h"
#include "model/FracMain.h"

namespace zb::test {
namespace {

// ---------------------------------------------------------------- colours

struct TRgba {
  // Channels on the 0..255 scale; alpha defaults to 255, so a braced {r, g, b} colour is opaque.
  int R = 0, G = 0, B = 0, A = 255;
};

struct TColorD {
  // The same colour on the 0..1 scale that the reference formulas use; alpha defaults to 1
  // (opaque).
  double R = 0, G = 0, B = 0, A = 1;
};

TColorD ToD(const TRgba& c) { return {c.R / 255.0, c.G / 255.0, c.B / 255.0, c.A / 255.0}; }
// Reads a packed pixel with alpha in the top byte, then red, green and blue, so 0xFF804000 gives R
// = 128/255, G = 64/255, B = 0, A = 1.
TColorD ToD(std::uint32_t c) {
  return {((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0, (c >> 24) / 255.0};
}
TColorD ToD(const TFloatColor& c) { return {c.Red, c.Green, c.Blue, c.Alpha}; }
// Divides in float, giving the same float inputs that the floating images store and that
// MergeColors is fed, so bit-exact comparisons are possible.
TFloatColor ToFloat(const TRgba& c) {
  return {static_cast<float>(c.R) / 255, static_cast<float>(c.G) / 255, static_cast<float>(c.B) / 255,
          static_cast<float>(c.A) / 255};
}

// Largest channel difference, colour channels only or with alpha.
double Distance(const TColorD& a, const TColorD& b, bool alpha = true) {
  double d = std::max({std::fabs(a.R - b.R), std::fabs(a.G - b.G), std::fabs(a.B - b.B)});
  // With alpha = false, only colour differences count, for rows whose alpha is not under test.
  return alpha ? std::max(d, std::fabs(a.A - b.A)) : d;
}

// Prints back on the 0..255 scale so failure messages read in byte units.
std::string Show(const TColorD& c) {
  return "(" + std::to_string(c.R * 255) + ", " + std::to_string(c.G * 255) + ", " +
         std::to_string(c.B * 255) + ", " + std::to_string(c.A * 255) + ")";
}

// A small deterministic generator (the test must not depend on the library's
// distributions).
struct TRandom {
  // Seeded by aggregate initialisation, such as TRandom{12345}; the same seed always yields the
  // same sequence.
  std::uint32_t State;
  int Next(int bound) {
    // A linear congruential step; unsigned arithmetic wraps modulo 2^32.
    State = State * 1664525u + 1013904223u;
    // Drops the low 8 bits, whose period is short in a power-of-two generator, before reducing
    // into 0..bound-1; bound must be positive.
    return static_cast<int>((State >> 8) % static_cast<std::uint32_t>(bound));
  }
  // A braced list evaluates left to right, so the draws always come in the order R, G, B, then A
  // (drawn only when not opaque).
  TRgba Color(bool opaque) { return {Next(256), Next(256), Next(256), opaque ? 255 : Next(256)}; }
};

// ---------------------------------------------------------------- reference formulas

// Standard HSL with the hue in sextants 0..6, written in the chroma form.
struct THslD {
  // H in sextants on [0, 6), so degrees are H * 60; S and L on 0..1.
  double H, S, L;
};

THslD ToHsl(const TColorD& c) {
  const double mx = std::max({c.R, c.G, c.B}), mn = std::min({c.R, c.G, c.B});
  const double l = (mx + mn) / 2, d = mx - mn;
  // With no chroma the colour is grey: hue and saturation are 0 by convention.
  if (d <= 0) return {0, 0, l};
  // d > 0 implies 0 < L < 1, so the denominator is never zero; for (1, 0, 0): L = 0.5, d = 1, S =
  // 1 / (1 - 0) = 1.
  const double s = d / (1 - std::fabs(2 * l - 1));
  double h;
  // Adding 6 before fmod keeps a red-maximum hue in [0, 6); for (255, 0, 1) it gives 6 - 1/255, or
  // 359.76 degrees, which the integer conversion truncates to 359.
  if (mx == c.R)
    h = std::fmod((c.G - c.B) / d + 6, 6);
  else if (mx == c.G)
    h = (c.B - c.R) / d + 2;
  else
    h = (c.R - c.G) / d + 4;
  return {h, s, l};
}

TColorD FromHsl(const THslD& hsl, double alpha) {
  // c is the chroma, x the middle component before the offset, m the offset added to all three
  // channels.
  const double c = (1 - std::fabs(2 * hsl.L - 1)) * hsl.S;
  const double x = c * (1 - std::fabs(std::fmod(hsl.H, 2) - 1));
  const double m = hsl.L - c / 2;
  double r = 0, g = 0, b = 0;
  // Truncating H selects the sextant; fmod in ToHsl keeps H below 6, so only sextant 5 reaches the
  // default branch.
  switch (static_cast<int>(hsl.H)) {
    case 0:
      r = c, g = x;
      break;
    case 1:
      r = x, g = c;
      break;
    case 2:
      g = c, b = x;
      break;
    case 3:
      g = x, b = c;
      break;
    case 4:
      r = x, b = c;
      break;
    default:
      r = c, b = x;
      break;
  }
  return {r + m, g + m, b + m, alpha};
}

// b is the backdrop (below), s the source (above), both on 0..1; Normal and any mode not listed
// here return the source.
double Channel(TMergeMode mode, double b, double s) {
  switch (mode) {
    case TMergeMode::Multiply:
      return b * s;
    case TMergeMode::Screen:
      return 1 - (1 - b) * (1 - s);
    case TMergeMode::Overlay:
      // Overlay switches on the backdrop; hard light is the same formula with the roles swapped
      // and switches on the source.
      return b < 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s);
    case TMergeMode::SoftLight:
      // At s = 0.5 both branches give b (b * 1 and 1 - 1 * (1 - b)), so this soft light has no
      // jump.
      return s < 0.5 ? b * (s + 0.5) : 1 - (1.5 - s) * (1 - b);
    case TMergeMode::HardLight:
      return s < 0.5 ? 2 * s * b : 1 - 2 * (1 - s) * (1 - b);
    case TMergeMode::Darken:
      return std::min(b, s);
    case TMergeMode::Lighten:
      return std::max(b, s);
    case TMergeMode::Difference:
      return std::fabs(b - s);
    case TMergeMode::Addition:
      // Addition clips at 1 and subtraction at 0, so both stay on 0..1.
      return std::min(b + s, 1.0);
    case TMergeMode::Subtraction:
      return std::max(b - s, 0.0);
    default:
      return s;
  }
}

// The colour of S merged onto B; S's alpha is kept.
TColorD Blend(TMergeMode mode, const TColorD& b, const TColorD& s) {
  switch (mode) {
    case TMergeMode::Hue:
    case TMergeMode::Saturation:
    case TMergeMode::Color:
    case TMergeMode::Luminance:
    case TMergeMode::HslAdd: {
      const THslD hb = ToHsl(b), hs = ToHsl(s);
      // The result starts as the backdrop's HSL, and each mode overwrites only the components it
      // takes from the source.
      THslD mixed = hb;
      if (mode == TMergeMode::Hue) mixed.H = hs.H;
      if (mode == TMergeMode::Saturation) mixed.S = hs.S;
      if (mode == TMergeMode::Color) mixed = {hs.H, hs.S, hb.L};
      if (mode == TMergeMode::Luminance) mixed.L = hs.L;
      // Hues add modulo 6 sextants, while saturation and luminance add with 0.5 as the neutral
      // value, so a source luminance of 0.7 lifts a backdrop of 0.5 to 0.7, clamped to 0..1.
      if (mode == TMergeMode::HslAdd)
        mixed = {std::fmod(hb.H + hs.H, 6), std::clamp(hb.S + hs.S - 0.5, 0.0, 1.0),
                 std::clamp(hb.L + hs.L - 0.5, 0.0, 1.0)};
      // The alpha comes from the source, as it does for every branch of Blend.
      return FromHsl(mixed, s.A);
    }
    // The channel modes take one channel from the source and the other two from the backdrop.
    case TMergeMode::Red:
      return {s.R, b.G, b.B, s.A};
    case TMergeMode::Green:
      return {b.R, s.G, b.B, s.A};
    case TMergeMode::Blue:
      return {b.R, b.G, s.B, s.A};
    default:
      return {Channel(mode, b.R, s.R), Channel(mode, b.G, s.G), Channel(mode, b.B, s.B), s.A};
  }
}

// Colours mixed b * (1 - t) + s * t, alpha given.
TColorD Mix(const TColorD& b, const TColorD& s, double t, double alpha) {
  // t = 0 gives b and t = 1 gives s; the alpha is set directly and not mixed.
  return {b.R * (1 - t) + s.R * t, b.G * (1 - t) + s.G * t, b.B * (1 - t) + s.B * t, alpha};
}

// ---------------------------------------------------------------- layer stacks

struct TLayerSpec {
  // Tests build specs by aggregate order {colors, mode, opacity, transparent, mask, maskOnly}, so
  // the field order must stay as it is.
  std::vector<TRgba> Colors;  // one row; every row of the image holds it
  TMergeMode Mode = TMergeMode::Normal;
  // Percent, 0..100.
  int Opacity = 100;
  bool Transparent = false;
  bool Mask = false;
  bool MaskOnly = false;
  // Set by assignment in the tests, since it comes last in aggregate order.
  bool Visible = true;
};

// Builds real layer images (direct for the 32-bit engine, floating for the other)
// of `height` rows and merges row y.
class TStack {
 public:
  // Layers are listed top first: index 0 is the topmost layer.
  explicit TStack(std::vector<TLayerSpec> layers, int height = 1)
      : FSpecs(std::move(layers)), FHeight(height) {}

  // Builds a fresh engine and images on every call; count -1 means from x to the end of the row.
  std::vector<TColorD> Merge8(unsigned flags = 0, TMergeBackground background = TMergeBackground::None,
                              int x = 0, int y = 0, int count = -1) {
    TFractalMergeEngine engine;
    // Prepare resolves count = -1 in place, before MergeRow sees it.
    Prepare(engine, TStorageMode::Direct, x, count);
    std::vector<TColorD> result;
    // Each packed 32-bit pixel is unpacked to the 0..1 scale.
    for (std::uint32_t c : engine.MergeRow(x, y, flags, background, count)) result.push_back(ToD(c));
    return result;
  }

  std::vector<TColorD> MergeFloat(unsigned flags = 0, TMergeBackground background = TMergeBackground::None,
                                  int x = 0, int y = 0, int count = -1) {
    TRenderMergeEngine engine;
    // The same layer specs are stored as floating images, so the two engines merge identical
    // inputs.
    Prepare(engine, TStorageMode::Floating, x, count);
    std::vector<TColorD> result;
    for (const TFloatColor& c : engine.MergeRow(x, y, flags, background, count)) result.push_back(ToD(c));
    return result;
  }

 private:
  // The width comes from the first spec, so the stack must not be empty and every spec needs at
  // least that many colours, or at() throws.
  void Prepare(TMergeEngine& engine, TStorageMode mode, int x, int& count) {
    const int width = static_cast<int>(FSpecs.at(0).Colors.size());
    // For example, a width of 10 with x = 4 gives count 6.
    if (count < 0) count = width - x;
    // The fetch functions are made from these images, which stay in FImages until the next
    // Prepare.
    FImages.clear();
    std::vector<TMergeLayer> layers;
    for (const TLayerSpec& spec : FSpecs) {
      auto image = std::make_unique<TLayerImage>();
      image->SetMode(mode);
      image->SetSize(width, FHeight);
      // Every row holds the same colours, so the row index changes the result only through the
      // checkerboard background.
      for (int row = 0; row < FHeight; ++row)
        for (int column = 0; column < width; ++column)
          image->StoreColor(column, row, ToFloat(spec.Colors.at(static_cast<std::size_t>(column))));
      TMergeLayer layer;
      layer.Visible = spec.Visible;
      layer.Transparent = spec.Transparent;
      layer.Mask = spec.Mask;
      layer.MaskOnly = spec.MaskOnly;
      layer.Opacity = spec.Opacity;
      layer.Mode = spec.Mode;
      // The storage mode chooses the fetch function: packed 32-bit pixels for the direct engine,
      // floating colours for the other.
      layer.FetchRow = mode == TStorageMode::Direct ? FetchColors32(*image) : FetchFloatColors(*image);
      layers.push_back(std::move(layer));
      FImages.push_back(std::move(image));
    }
    // Layers are set first, then the size that MergeRow checks columns against.
    engine.SetLayers(std::move(layers));
    engine.SetSize(width, FHeight);
  }

  std::vector<TLayerSpec> FSpecs;
  int FHeight;
  std::vector<std::unique_ptr<TLayerImage>> FImages;
};

std::vector<TRgba> Solid(int width, TRgba color) {
  // A row of width copies of one colour.
  return std::vector<TRgba>(static_cast<std::size_t>(width), color);
}

// One unit of the 0..255 scale, used to express tolerances in byte units.
constexpr double kByte = 1.0 / 255;

void ExpectRow(const std::vector<TColorD>& actual, const std::vector<TColorD>& expected, double tolerance,
               bool alpha = true) {
  // ASSERT stops at the first bad pixel, so one failure does not flood the output.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i)
    ASSERT_LE(Distance(actual[i], expected[i], alpha), tolerance)
        << "pixel " << i << ": " << Show(actual[i]) << " expected " << Show(expected[i]);
}

// ---------------------------------------------------------------- lookup tables and HSL

TEST(MergeTables, MatchTheirDefinitions) {
  // Mul and Over are checked on all 256 x 256 pairs of inputs.
  const TMergeTables& t = MergeTables();
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // For example, Mul[128][128] = round(16384 / 255) = round(64.25) = 64.
      ASSERT_EQ(t.Mul[a][b], std::lround(a * b / 255.0)) << a << " " << b;
      // b / (a + b - a*b/255) * 255 = b * 255^2 / (255a + 255b - ab): the nearest
      // integer, checked exactly (some values lie exactly halfway).
      if (b == 0) {
        // With a = 0 and b = 0 the denominator below would be zero; the table holds 0 there.
        ASSERT_EQ(t.Over[a][b], 0);
      } else {
        // With a = 0 the ratio is exactly 255 for any b > 0 (numerator 255^2 * b over 255 * b).
        const long numerator = 255L * 255 * b, denominator = 255L * a + 255L * b - long{a} * b;
        // |Over - n/d| <= 1/2 multiplied through by 2d, so the check needs no division and accepts
        // either neighbour of a halfway value.
        ASSERT_LE(std::labs(2 * t.Over[a][b] * denominator - 2 * numerator), denominator) << a << " " << b;
      }
    }
  }
  // Single entries are spot-checked against the integer operators they stand for.
  EXPECT_EQ(t.Mod60[511], 511 % 60);
  EXPECT_EQ(t.Div60[16383], 16383 / 60);
}

TEST(MergeHsl8, KnownColours) {
  struct TCase {
    TRgba Color;
    THsl8 Hsl;
  };
  // Hue in whole degrees, saturation and luminance on 0..255; pure colours have L = (255 + 0) / 2
  // = 127 in integers, and greys have hue and saturation 0.
  const TCase cases[] = {
      {{255, 0, 0}, {0, 255, 127}},     {{255, 255, 0}, {60, 255, 127}}, {{0, 255, 0}, {120, 255, 127}},
      {{0, 255, 255}, {180, 255, 127}}, {{0, 0, 255}, {240, 255, 127}},  {{255, 0, 255}, {300, 255, 127}},
      {{128, 128, 128}, {0, 0, 128}},   {{0, 0, 0}, {0, 0, 0}},          {{255, 255, 255}, {0, 0, 255}},
      {{255, 0, 1}, {359, 255, 127}},   {{192, 64, 64}, {0, 128, 128}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Show(ToD(c.Color)));
    // The integer conversion under test takes the three channels as separate ints.
    const THsl8 hsl = RgbToHsl8(c.Color.R, c.Color.G, c.Color.B);
    EXPECT_EQ(hsl.Hue, c.Hsl.Hue);
    EXPECT_EQ(hsl.Saturation, c.Hsl.Saturation);
    EXPECT_EQ(hsl.Luminance, c.Hsl.Luminance);
  }
}

// Integer HSL there and back stays within a few units of the colour and of the
// continuous conversion.
TEST(MergeHsl8, RoundTripAndAgreesWithContinuousHsl) {
  int worstTrip = 0;
  double worstHue = 0;
  // A step of 5 samples 0, 5, ..., 255: 52 values per channel, or 140608 colours.
  for (int r = 0; r < 256; r += 5) {
    for (int g = 0; g < 256; g += 5) {
      for (int b = 0; b < 256; b += 5) {
        const THsl8 hsl = RgbToHsl8(r, g, b);
        // Hue must stay in 0..359 and saturation in 0..255 for every sampled colour.
        ASSERT_TRUE(hsl.Hue >= 0 && hsl.Hue < 360 && hsl.Saturation >= 0 && hsl.Saturation <= 255);
        int r2, g2, b2;
        Hsl8ToRgb(hsl, r2, g2, b2);
        worstTrip = std::max({worstTrip, std::abs(r - r2), std::abs(g - g2), std::abs(b - b2)});
        // Greys are skipped, because their hue is 0 by convention and not comparable.
        if (hsl.Saturation > 0) {
          const THslD exact = ToHsl(ToD(TRgba{r, g, b}));
          // Sextants times 60 give degrees; taking the shorter way round makes 359 against 0.5
          // count as 1.5 degrees and not 358.5.
          double dh = std::fabs(exact.H * 60 - hsl.Hue);
          dh = std::min(dh, 360 - dh);
          worstHue = std::max(worstHue, dh);
        }
      }
    }
  }
  // Round trips may lose up to 5 units per channel, while hues must stay within 1 degree of the
  // continuous value.
  EXPECT_LE(worstTrip, 5);
  EXPECT_LT(worstHue, 1.0);
}

// ---------------------------------------------------------------- merge modes

const char* const kModeNames[] = {"normal",     "multiply", "screen",    "overlay",    "softlight",
                                  "hardlight",  "darken",   "lighten",   "difference", "hue",
                                  "saturation", "color",    "luminance", "addition",   "subtraction",
                                  "hsladd",     "red",      "green",     "blue"};
// Names are indexed by a mode's integer value, so the table must list the modes in enum order and
// match their count.
static_assert(std::size(kModeNames) == static_cast<std::size_t>(TMergeMode::Count));

bool IsHslMode(TMergeMode mode) {
  // Depends on Hue through Luminance being consecutive enum values.
  return (mode >= TMergeMode::Hue && mode <= TMergeMode::Luminance) || mode == TMergeMode::HslAdd;
}

// Pairs of colours: every pair of the edge values in each channel (around 0,
// one half and 1), then random colours.
struct TPairs {
  // Below[i] and Above[i] form pixel i of the bottom and top layer.
  std::vector<TRgba> Below, Above;
};

TPairs ModePairs() {
  const int v[] = {0, 1, 2, 63, 64, 127, 128, 129, 191, 192, 254, 255};
  TPairs pairs;
  // 144 = 12 x 12: red below and green above take every pair of edge values, and the reverse,
  // while blue uses other strides.
  for (int i = 0; i < 144; ++i) {
    // For example, i = 13 gives below (1, 1, 127) and above (1, 1, 254).
    pairs.Below.push_back({v[i / 12], v[i % 12], v[(i * 5) % 12]});
    pairs.Above.push_back({v[i % 12], v[i / 12], v[(i * 7 + 3) % 12]});
  }
  // A fixed seed adds 256 opaque random pairs, for 400 pixels in all, the same on every run.
  TRandom random{12345};
  for (int i = 0; i < 256; ++i) {
    pairs.Below.push_back(random.Color(true));
    pairs.Above.push_back(random.Color(true));
  }
  return pairs;
}

class MergeModes : public ::testing::TestWithParam<int> {
 protected:
  // The test parameter is the mode's integer value, from 0 up to Count - 1.
  TMergeMode Mode() const { return static_cast<TMergeMode>(GetParam()); }
  // An opaque layer in the mode over an opaque bottom: the row is the mode's result.
  TStack Stack(const TPairs& pairs, int opacity = 100) const {
    // Top layer in the tested mode at the given opacity, opaque and Normal-size; only its mode and
    // opacity vary.
    TLayerSpec top{pairs.Above, Mode(), opacity};
    // An opaque Normal bottom at 100% acts as the start layer, so the row carries no alpha.
    TLayerSpec bottom{pairs.Below};
    return TStack({top, bottom});
  }
  // bits32: the 32-bit HSL conversion halves the sum of the largest and smallest
  // channel in integers, so a colour darker than one unit of luminance is grey
  // (its hue and saturation are lost).
  // Units of the 32-bit result against the continuous formulas: the channel modes
  // round once through the tables (soft light by its own formula, half a unit off
  // the continuous one) and the mix by opacity once more; the HSL modes carry the
  // integer conversion's truncations (hue in whole degrees truncated, one degree
  // being up to 4.25 units; hsladd adds two truncated hues).
  double Tolerance32(int channelUnits) const {
    // HslAdd allows 8 units and the other HSL modes 6, whatever is passed; the 1e-9 absorbs double
    // rounding at the boundary.
    const int units = Mode() == TMergeMode::HslAdd ? 8 : IsHslMode(Mode()) ? 6 : channelUnits;
    return units * kByte + 1e-9;
  }
  std::vector<TColorD> Expected(const TPairs& pairs, bool bits32 = false) const {
    auto operand = [&](const TRgba& c) {
      // Matches the integer luminance (max + min) / 2 being 0: (1, 0, 0) has a sum of 1 and is
      // treated as black.
      if (bits32 && IsHslMode(Mode()) && std::max({c.R, c.G, c.B}) + std::min({c.R, c.G, c.B}) < 2)
        return TColorD{0, 0, 0, c.A / 255.0};
      return ToD(c);
    };
    std::vector<TColorD> expected;
    for (std::size_t i = 0; i < pairs.Below.size(); ++i) {
      // The backdrop comes first: Blend(mode, below, above).
      TColorD e = Blend(Mode(), operand(pairs.Below[i]), operand(pairs.Above[i]));
      // Both layers are opaque, so the merged row is opaque whatever alpha Blend returned.
      e.A = 1;
      expected.push_back(e);
    }
    return expected;
  }
};

TEST_P(MergeModes, Bits32MatchTheFormulas) {
  const TPairs pairs = ModePairs();
  // One unit: a single table rounding for the channel modes.
  ExpectRow(Stack(pairs).Merge8(), Expected(pairs, true), Tolerance32(1));
}

TEST_P(MergeModes, FloatingMatchesTheFormulas) {
  const TPairs pairs = ModePairs();
  // The floating engine must match the double formulas to within float precision.
  ExpectRow(Stack(pairs).MergeFloat(), Expected(pairs), 2e-5);
}

// The floating merge is the merge of the compiled colour functions, bit for bit.
TEST_P(MergeModes, FloatingEqualsTheCompiledMergeFunctions) {
  const TPairs pairs = ModePairs();
  const std::vector<TColorD> merged = Stack(pairs).MergeFloat();
  for (std::size_t i = 0; i < merged.size(); ++i) {
    // ToFloat rebuilds exactly the floats the images were filled with.
    const TFloatColor below = ToFloat(pairs.Below[i]);
    TFloatColor above = ToFloat(pairs.Above[i]);
    // The test reads the merged colour back from above after the call.
    MergeColors(GetParam(), &below.Red, &above.Red);
    // The merged doubles came from floats, so converting back is exact and equality is bit for
    // bit.
    ASSERT_EQ(static_cast<float>(merged[i].R), above.Red) << i;
    ASSERT_EQ(static_cast<float>(merged[i].G), above.Green) << i;
    ASSERT_EQ(static_cast<float>(merged[i].B), above.Blue) << i;
  }
}

// At opacity 50 the mode's result is mixed with the colour below by 127/255.
TEST_P(MergeModes, HalfOpacityMixesWithBelow) {
  const TPairs pairs = ModePairs();
  for (bool bits32 : {true, false}) {
    SCOPED_TRACE(bits32 ? "32-bit" : "floating");
    std::vector<TColorD> expected = Expected(pairs, bits32);
    // Opacity 50 becomes 50 * 255 / 100 = 127 in integers, so t is 127/255 and not 0.5.
    const double t = 127.0 / 255;
    for (std::size_t i = 0; i < expected.size(); ++i)
      expected[i] = Mix(ToD(pairs.Below[i]), expected[i], t, 1);
    if (bits32)
      ExpectRow(Stack(pairs, 50).Merge8(), expected, Tolerance32(2));
    else
      ExpectRow(Stack(pairs, 50).MergeFloat(), expected, 2e-5);
  }
}

// One instance per mode, named from kModeNames, so a failure names its mode.
INSTANTIATE_TEST_SUITE_P(AllModes, MergeModes, ::testing::Range(0, static_cast<int>(TMergeMode::Count)),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return std::string(kModeNames[param.param]);
                         });

// ---------------------------------------------------------------- the row algorithm

// Runs a check on both engines: the 32-bit one within `bits` units, the floating
// one within 1e-5.
template <class Check>
void BothEngines(TStack& stack, const std::vector<TColorD>& expected, double bits, Check merge) {
  {
    SCOPED_TRACE("32-bit");
    // The tolerance is in byte units plus 1e-9 so exact boundary values pass.
    ExpectRow(merge(stack, true), expected, bits * kByte + 1e-9);
  }
  {
    SCOPED_TRACE("floating");
    ExpectRow(merge(stack, false), expected, 1e-5);
  }
}

std::vector<TColorD> Merge(TStack& stack, bool bits32, unsigned flags = 0,
                           TMergeBackground background = TMergeBackground::None) {
  // Dispatches to one engine, so the same lambda body serves both.
  return bits32 ? stack.Merge8(flags, background) : stack.MergeFloat(flags, background);
}

TEST(MergeRow, SingleOpaqueLayerGivesItsOwnColoursOpaque) {
  TRandom random{7};
  std::vector<TRgba> colors;
  // 32 opaque random colours, which fully hide any background.
  for (int i = 0; i < 32; ++i) colors.push_back(random.Color(true));
  std::vector<TColorD> expected;
  for (const TRgba& c : colors) expected.push_back(ToD(c));
  for (TMergeBackground background :
       {TMergeBackground::None, TMergeBackground::White, TMergeBackground::Checkerboard}) {
    // The background's integer value labels any failure.
    SCOPED_TRACE(static_cast<int>(background));
    TStack stack({{colors}});
    // A tolerance of 0: an opaque lone layer must come back exact, packed or floating.
    BothEngines(stack, expected, 0, [&](TStack& s, bool bits32) { return Merge(s, bits32, 0, background); });
  }
}

TEST(MergeRow, MultiplyAtHalfOpacityOverAnOpaqueBottom) {
  const std::vector<TRgba> below = {{200, 100, 50}, {255, 255, 255}, {10, 128, 240}};
  const std::vector<TRgba> above = {{0, 255, 128}, {64, 32, 16}, {255, 255, 0}};
  TStack stack({{above, TMergeMode::Multiply, 50}, {below}});
  std::vector<TColorD> expected;
  for (std::size_t i = 0; i < below.size(); ++i) {
    const TColorD b = ToD(below[i]), s = ToD(above[i]);
    // At opacity t the result is b * (1 - t) + b * s * t; with t = 0.5 that is b * (0.5 + 0.5 *
    // s).
    expected.push_back({b.R * (0.5 + 0.5 * s.R), b.G * (0.5 + 0.5 * s.G), b.B * (0.5 + 0.5 * s.B), 1});
  }
  // Opacity 50 is 127/255, not exactly one half.
  ExpectRow(stack.Merge8(), expected, 2 * kByte);
  // Using 0.5 in place of 127/255 changes the result by at most 0.5/255 per channel, which bounds
  // the floating error.
  ExpectRow(stack.MergeFloat(), expected, 0.5 / 255 + 1e-6);
}

// A hidden layer changes nothing wherever it lies (except between a layer and its
// masks, which would then belong to it): the same stacks with and without one
// give the same row.
TEST(MergeRow, HiddenLayersChangeNothing) {
  TRandom random{99};
  // Each call draws 24 fresh colours, so every stack and every hidden layer gets different ones.
  auto row = [&](bool opaque) {
    std::vector<TRgba> colors;
    for (int i = 0; i < 24; ++i) colors.push_back(random.Color(opaque));
    return colors;
  };
  // Aggregates follow field order: a 4th value of true is Transparent, a 5th true makes the layer
  // a mask.
  const std::vector<std::vector<TLayerSpec>> stacks = {
      {{row(true), TMergeMode::Screen, 70}, {row(true)}},
      {{row(false), TMergeMode::Normal, 100, true}, {row(true), TMergeMode::Normal, 60}},
      {{row(true), TMergeMode::Hue, 100}, {row(false), TMergeMode::Normal, 80, true}},
      {{row(true), TMergeMode::Multiply, 100},
       {row(false), TMergeMode::Normal, 100, true, true},
       {row(true), TMergeMode::Normal, 40}},
  };
  for (std::size_t s = 0; s < stacks.size(); ++s) {
    // position can equal the size, so the hidden layer is also tried at the very bottom.
    for (std::size_t position = 0; position <= stacks[s].size(); ++position) {
      // Inserting at a mask's index would put the hidden layer directly above that mask, and the
      // mask would then belong to it.
      if (position < stacks[s].size() && stacks[s][position].Mask) continue;
      SCOPED_TRACE("stack " + std::to_string(s) + ", hidden layer at " + std::to_string(position));
      std::vector<TLayerSpec> with = stacks[s];
      // Difference at 100% would visibly change the row if the hidden layer were merged.
      TLayerSpec hidden{row(true), TMergeMode::Difference, 100};
      hidden.Visible = false;
      with.insert(with.begin() + static_cast<std::ptrdiff_t>(position), hidden);
      for (TMergeBackground background : {TMergeBackground::None, TMergeBackground::Checkerboard}) {
        // The stacks are rebuilt for each background, so nothing carries over between merges.
        TStack a(stacks[s]), b(with);
        // A tolerance of 0: the hidden layer must leave the row identical, not merely close.
        ExpectRow(b.Merge8(0, background), a.Merge8(0, background), 0);
        ExpectRow(b.MergeFloat(0, background), a.MergeFloat(0, background), 0);
      }
    }
  }
}

// The topmost opaque normal layer at 100% hides everything below it.
TEST(MergeRow, StartLayerHidesTheLayersBelow) {
  // Top alphas of 128, 0 and 255 cover half-covered, clear and fully covering pixels.
  const std::vector<TRgba> top = {{255, 0, 0, 128}, {0, 0, 255, 0}, {0, 255, 0, 255}};
  const std::vector<TRgba> start = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
  std::vector<TColorD> expected;
  for (std::size_t i = 0; i < top.size(); ++i)
    expected.push_back(Mix(ToD(start[i]), ToD(top[i]), top[i].A / 255.0, 1));
  // The mode of the bottom layers is varied to show it has no effect below the start layer.
  for (TMergeMode bottomMode : {TMergeMode::Normal, TMergeMode::Difference}) {
    // {start} is opaque Normal at 100%, so the transparent layer at 30% and the opaque solid under
    // it must not change the row.
    TStack stack({{top, TMergeMode::Normal, 100, true},
                  {start},
                  {Solid(3, {255, 255, 255, 100}), bottomMode, 30, true},
                  {Solid(3, {1, 2, 3})}});
    BothEngines(stack, expected, 1, [](TStack& s, bool bits32) { return Merge(s, bits32); });
  }
}

// Without a start layer the row keeps alpha: a lone transparent or partly opaque
// layer keeps it without a background and is laid over the background otherwise.
TEST(MergeRow, RowsWithAlphaAndTheBackgrounds) {
  // The same red in opaque form, and as glass with alpha 100.
  const TRgba color{200, 40, 90, 255};
  const TRgba glass{200, 40, 90, 100};
  struct TCase {
    const char* Name;
    TLayerSpec Layer;
    double Alpha;  // the layer's resulting alpha
  };
  const TCase cases[] = {
      {"opaque at 40%", {Solid(16, color), TMergeMode::Normal, 40}, 102 / 255.0},
      {"transparent at 100%", {Solid(16, glass), TMergeMode::Normal, 100, true}, 100 / 255.0},
      {"transparent at 50%", {Solid(16, glass), TMergeMode::Normal, 50, true}, 100 / 255.0 * 127 / 255},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStack stack({c.Layer});
    const TColorD own = ToD(color);
    // Without a background the colour stays the layer's own and only alpha reflects coverage.
    const std::vector<TColorD> none(16, {own.R, own.G, own.B, c.Alpha});
    BothEngines(stack, none, 1, [](TStack& s, bool bits32) { return Merge(s, bits32); });
    // Over white the colour is mixed from white toward the layer by its alpha, and the result is
    // opaque.
    const std::vector<TColorD> white(16, Mix({1, 1, 1, 1}, own, c.Alpha, 1));
    BothEngines(stack, white, 2,
                [](TStack& s, bool bits32) { return Merge(s, bits32, 0, TMergeBackground::White); });
  }
}

// Transparent areas show the checkerboard: 8 x 8 squares, or with the small flag
// 4-pixel columns whose phase changes every 8 rows.
TEST(MergeRow, CheckerboardUnderTransparentLayers) {
  const int width = 24, height = 20;
  // Fully transparent red everywhere, so the checkerboard shows.
  std::vector<TRgba> clear = Solid(width, {255, 0, 0, 0});
  clear[5].A = 255;  // one opaque column stays red
  for (bool small : {false, true}) {
    for (bool bits32 : {true, false}) {
      // Two identical transparent layers: column 5 is opaque in both and stays red, while the rest
      // is still clear after composing.
      TStack stack({{clear, TMergeMode::Normal, 100, true}, {clear, TMergeMode::Normal, 100, true}}, height);
      for (int y = 0; y < height; ++y) {
        // Starting at x = 3 shows that the checker follows the image column and not the index
        // within the returned row.
        const int x = 3;
        const unsigned flags = small ? kMergeSmallChecker : 0;
        const std::vector<TColorD> row =
            bits32 ? stack.Merge8(flags, TMergeBackground::Checkerboard, x, y, width - x)
                   : stack.MergeFloat(flags, TMergeBackground::Checkerboard, x, y, width - x);
        for (int i = 0; i < width - x; ++i) {
          const int column = x + i;
          // & binds looser than / and +, so y / 2 & 4 is (y / 2) & 4, which is 4 for y in 8..15;
          // column 4 is grey at y = 0 and white at y = 8, and in the large form column 8 is grey
          // at y = 0 and white at y = 8.
          const bool grey = small ? ((column + (y / 2 & 4)) & 4) != 0 : ((column + (y & 8)) & 8) != 0;
          const double level = grey ? 0.75 : 1.0;
          const TColorD expected = column == 5 ? TColorD{1, 0, 0, 1} : TColorD{level, level, level, 1};
          // 0xC0 is 0.7529, the floating grey 0.75.
          ASSERT_LE(Distance(row[static_cast<std::size_t>(i)], expected), bits32 ? 0.003 : 1e-6)
              << "small " << small << " 32-bit " << bits32 << " x " << column << " y " << y;
        }
      }
    }
  }
}

TEST(MergeRow, NothingVisibleIsTransparentBlack) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "no layers" : "only hidden layers");
    // An opaque layer that is not visible.
    TLayerSpec hidden{Solid(4, {9, 9, 9})};
    hidden.Visible = false;
    // A visible transparent mask with no visible layer above it to belong to.
    TLayerSpec mask{Solid(4, {9, 9, 9, 200}), TMergeMode::Normal, 100, true, true};
    TFractalMergeEngine bits;
    TRenderMergeEngine floats;
    if (!empty) {
      TStack stack({hidden, mask});
      // Neither layer contributes, so the row is fully transparent black, and with the white
      // background it is plain opaque white.
      ExpectRow(stack.Merge8(), std::vector<TColorD>(4, {0, 0, 0, 0}), 0);
      ExpectRow(stack.MergeFloat(), std::vector<TColorD>(4, {0, 0, 0, 0}), 0);
      ExpectRow(stack.Merge8(0, TMergeBackground::White), std::vector<TColorD>(4, {1, 1, 1, 1}), 0);
    } else {
      // The empty engines get a size but SetLayers is never called.
      bits.SetSize(4, 1);
      floats.SetSize(4, 1);
      // 0 is transparent black in packed form.
      for (std::uint32_t c : bits.MergeRow(0, 0, 0, TMergeBackground::None, 4)) EXPECT_EQ(c, 0u);
      for (const TFloatColor& c : floats.MergeRow(0, 0, 0, TMergeBackground::None, 4))
        EXPECT_EQ(c, TFloatColor{});
    }
  }
}

// A transparent mask directly below a layer multiplies the layer's alpha by its
// own; an opaque mask, or a mask below another layer, does nothing.
TEST(MergeRow, MasksMultiplyTheAlphaOfTheLayerAbove) {
  // Layer alphas from opaque down to fully clear, all in the same red.
  const std::vector<TRgba> layer = {
      {250, 10, 10, 255}, {250, 10, 10, 128}, {250, 10, 10, 60}, {250, 10, 10, 0}};
  // Mask alphas 255 in the second and fourth pixels show that an opaque mask pixel leaves the
  // layer's alpha unchanged.
  const std::vector<TRgba> mask = {{0, 0, 0, 200}, {0, 0, 0, 255}, {0, 0, 0, 100}, {0, 0, 0, 255}};
  const TRgba ground{20, 200, 20};
  auto expectedOver = [&](bool masked) {
    std::vector<TColorD> e;
    for (std::size_t i = 0; i < layer.size(); ++i) {
      // The layer's alpha times the mask's alpha when masked; for example, 60/255 * 100/255 in the
      // third pixel.
      const double alpha = layer[i].A / 255.0 * (masked ? mask[i].A / 255.0 : 1);
      e.push_back(Mix(ToD(ground), ToD(layer[i]), alpha, 1));
    }
    return e;
  };
  {
    SCOPED_TRACE("transparent mask over an opaque bottom");
    // Layer, then its transparent mask directly below, then an opaque ground.
    TStack stack({{layer, TMergeMode::Normal, 100, true},
                  {mask, TMergeMode::Normal, 100, true, true},
                  {Solid(4, ground)}});
    // Two units: one rounding for the alpha product and one for the mix.
    BothEngines(stack, expectedOver(true), 2, [](TStack& s, bool bits32) { return Merge(s, bits32); });
  }
  {
    SCOPED_TRACE("opaque mask");
    // Transparent is false: an opaque mask leaves the layer's own alpha.
    TLayerSpec opaqueMask{mask, TMergeMode::Normal, 100, false, true};
    TStack stack({{layer, TMergeMode::Normal, 100, true}, opaqueMask, {Solid(4, ground)}});
    // Only the layer's own alpha counts, so expectedOver(false) applies.
    BothEngines(stack, expectedOver(false), 1, [](TStack& s, bool bits32) { return Merge(s, bits32); });
  }
  {
    SCOPED_TRACE("lone layer: the alpha is the product");
    // With nothing below the mask, the row keeps the product alpha and the layer's colour.
    TStack stack({{layer, TMergeMode::Normal, 100, true}, {mask, TMergeMode::Normal, 100, true, true}});
    std::vector<TColorD> e;
    for (std::size_t i = 0; i < layer.size(); ++i) {
      TColorD c = ToD(layer[i]);
      c.A = layer[i].A / 255.0 * mask[i].A / 255.0;
      e.push_back(c);
    }
    BothEngines(stack, e, 1, [](TStack& s, bool bits32) { return Merge(s, bits32); });
  }
  {
    SCOPED_TRACE("an opaque layer with a transparent mask is no start layer");
    TStack stack(
        {{Solid(4, {250, 10, 10})}, {mask, TMergeMode::Normal, 100, true, true}, {Solid(4, ground)}});
    std::vector<TColorD> e;
    // The layer's alpha is 1, so the mask's alpha alone mixes ground and red.
    for (const TRgba& m : mask) e.push_back(Mix(ToD(ground), ToD(TRgba{250, 10, 10}), m.A / 255.0, 1));
    BothEngines(stack, e, 1, [](TStack& s, bool bits32) { return Merge(s, bits32); });
  }
}

// With flag bit 0 a mask-only mask replaces the layer above it by its alpha as
// grey levels (mixed with below by the layer's opacity); without the flag it is
// an ordinary transparent mask.
TEST(MergeRow, MaskOnlyShowsTheMaskAsGrey) {
  // Mask alphas 0, 64 and 255 give black, dark grey and white under the flag.
  const std::vector<TRgba> mask = {{1, 2, 3, 0}, {1, 2, 3, 64}, {1, 2, 3, 255}};
  const std::vector<TRgba> layer = Solid(3, {250, 10, 10});
  const TRgba ground{0, 0, 200};
  // A visible transparent mask-only mask at 100%, in the Normal mode.
  TLayerSpec maskOnly{mask, TMergeMode::Normal, 100, true, true, true};
  for (int opacity : {100, 60}) {
    SCOPED_TRACE(opacity);
    // The layer that owns the mask is a Multiply layer, with the opacity varied.
    TStack stack({{layer, TMergeMode::Multiply, opacity}, maskOnly, {Solid(3, ground)}});
    std::vector<TColorD> grey, masked;
    // Integer steps as in the engine: 60 * 255 / 100 = 153, and 153/255 = 0.6; 100 gives 255, or
    // 1.
    const double t = opacity * 255 / 100 / 255.0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
      const double level = mask[i].A / 255.0;
      // Under the flag the grey of the mask's alpha takes the layer's place, mixed with the ground
      // by opacity.
      grey.push_back(Mix(ToD(ground), {level, level, level, 1}, t, 1));
      // Without the flag the Multiply result is mixed by opacity and then by the mask's alpha, as
      // in the masks test.
      const TColorD blended = Mix(ToD(ground), Blend(TMergeMode::Multiply, ToD(ground), ToD(layer[i])), t, 1);
      masked.push_back(Mix(ToD(ground), blended, level, 1));
    }
    BothEngines(stack, grey, 1, [](TStack& s, bool bits32) { return Merge(s, bits32, kMergeShowMaskOnly); });
    BothEngines(stack, masked, 2, [](TStack& s, bool bits32) { return Merge(s, bits32); });
  }
}

// A mode over a partly transparent backdrop fades to the plain layer where the
// backdrop is transparent.
TEST(MergeRow, ModesFadeOverTransparentBackdrops) {
  // Backdrop alphas 255, 128 and 0 over nothing else.
  const std::vector<TRgba> below = {{200, 100, 50, 255}, {200, 100, 50, 128}, {200, 100, 50, 0}};
  const std::vector<TRgba> above = Solid(3, {100, 200, 250});
  // An opaque Multiply layer over a transparent bottom: there is no start layer.
  TStack stack({{above, TMergeMode::Multiply}, {below, TMergeMode::Normal, 100, true}});
  std::vector<TColorD> expected;
  for (std::size_t i = 0; i < below.size(); ++i) {
    const TColorD b = ToD(below[i]), s = ToD(above[i]);
    // The mix runs from the plain layer toward the blend by the backdrop's alpha, so alpha 0 gives
    // (100, 200, 250) unchanged.
    expected.push_back(Mix(s, Blend(TMergeMode::Multiply, b, s), b.A, 1));
  }
  BothEngines(stack, expected, 2, [](TStack& s, bool bits32) { return Merge(s, bits32); });
}

// Two transparent layers compose by the alpha "over" rule.
TEST(MergeRow, TransparentLayersCompose) {
  // The third pixel has a clear backdrop and the fourth a clear top, covering both degenerate
  // cases.
  const std::vector<TRgba> below = {{200, 100, 50, 255}, {200, 100, 50, 128}, {0, 0, 0, 0}, {10, 20, 30, 77}};
  const std::vector<TRgba> above = {
      {100, 200, 250, 128}, {100, 200, 250, 128}, {100, 200, 250, 200}, {0, 0, 0, 0}};
  TStack stack({{above, TMergeMode::Normal, 100, true}, {below, TMergeMode::Normal, 100, true}});
  std::vector<TColorD> expected;
  for (std::size_t i = 0; i < below.size(); ++i) {
    const TColorD b = ToD(below[i]), s = ToD(above[i]);
    // For example, 128/255 over 128/255 gives about 0.502 + 0.502 - 0.252 = 0.752.
    const double alpha = b.A + s.A - b.A * s.A;
    // The top's weight is s.A / alpha (0.667 in that example); when both are clear, alpha is 0 and
    // the guard avoids dividing by zero.
    expected.push_back(Mix(b, s, alpha > 0 ? s.A / alpha : 0, alpha));
  }
  BothEngines(stack, expected, 2, [](TStack& s, bool bits32) { return Merge(s, bits32); });
}

// The two engines agree on random stacks of every kind of layer.
TEST(MergeRow, EnginesAgreeOnRandomStacks) {
  TRandom random{2024};
  const int width = 40;
  for (int round = 0; round < 60; ++round) {
    // Each round uses 1 to 4 layers.
    const int count = 1 + random.Next(4);
    std::vector<TLayerSpec> layers;
    std::string description;
    for (int i = 0; i < count; ++i) {
      TLayerSpec layer;
      layer.Transparent = random.Next(2) == 1;
      // Colours are opaque unless the layer is transparent.
      for (int p = 0; p < width; ++p) layer.Colors.push_back(random.Color(!layer.Transparent));
      layer.Mode = static_cast<TMergeMode>(random.Next(static_cast<int>(TMergeMode::Count)));
      // One layer in three gets a random opacity of 0..100; the rest stay at 100.
      layer.Opacity = random.Next(3) == 0 ? random.Next(101) : 100;
      // The top layer is never a mask, so a mask always has some layer above it, and masks are
      // made transparent.
      layer.Mask = i > 0 && random.Next(4) == 0;
      if (layer.Mask) layer.Transparent = true;
      layer.MaskOnly = layer.Mask && random.Next(2) == 0;
      // One layer in six is hidden.
      layer.Visible = random.Next(6) != 0;
      description += std::string(kModeNames[static_cast<int>(layer.Mode)]) + "/" +
                     std::to_string(layer.Opacity) + (layer.Transparent ? "/t" : "") +
                     (layer.Mask ? "/mask" : "") + (layer.Visible ? " " : "/h ");
      layers.push_back(std::move(layer));
    }
    // Random flag values 0..3, covering each combination of the two low bits.
    const unsigned flags = static_cast<unsigned>(random.Next(4));
    // Random values 0..2 cover the three backgrounds used in these tests.
    const auto background = static_cast<TMergeBackground>(random.Next(3));
    // The description lists each layer's mode, opacity and kind, so a failing round can be
    // rebuilt.
    SCOPED_TRACE(description + " flags " + std::to_string(flags));
    TStack stack(layers);
    // Every 32-bit operation rounds; a few of them in a row, and the integer HSL.
    ExpectRow(stack.Merge8(flags, background), stack.MergeFloat(flags, background), 8 * kByte);
  }
}

TEST(MergeRow, ColumnsAndWidth) {
  std::vector<TRgba> colors;
  // The colours change with the column, so a shifted window would be detected.
  for (int i = 0; i < 10; ++i) colors.push_back({i * 20, 255 - i * 20, 7, 255});
  TStack stack({{colors}});
  // Columns 4 to 8 of a 10-wide row.
  const std::vector<TColorD> part = stack.Merge8(0, TMergeBackground::None, 4, 0, 5);
  ASSERT_EQ(part.size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_LE(Distance(part[static_cast<std::size_t>(i)], ToD(colors[4 + static_cast<std::size_t>(i)])),
              1e-9);

  TFractalMergeEngine engine;
  // An engine with no layers, 8 wide.
  engine.SetSize(8, 2);
  // The engine rejects a count that runs past the width, and also -1, which only TStack turns into
  // "to the end".
  EXPECT_THROW(engine.MergeRow(0, 0, 0, TMergeBackground::None, 9), std::out_of_range);
  EXPECT_THROW(engine.MergeRow(0, 0, 0, TMergeBackground::None, -1), std::out_of_range);
  // A zero count is valid and returns an empty row.
  EXPECT_EQ(engine.MergeRow(0, 0, 0, TMergeBackground::None, 0).size(), 0u);
}

// Columns outside a layer's image read as transparent black.
TEST(MergeRow, FetchOutsideTheImageReadsTransparent) {
  TLayerImage image;
  image.SetMode(TStorageMode::Direct);
  image.SetSize(3, 1);
  // A 3 x 1 image of opaque white.
  for (int x = 0; x < 3; ++x) image.StoreColor(x, 0, {1, 1, 1, 1});
  // A marker value shows any entry the fetch did not write.
  std::vector<std::uint32_t> row(6, 0x12345678u);
  FetchColors32(image)(-2, 0, 6, row.data());
  // Columns -2, -1 and 3 lie outside the image and read 0; columns 0..2 read opaque white.
  EXPECT_EQ(row, (std::vector<std::uint32_t>{0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0}));
  std::vector<TFloatColor> floats(2, TFloatColor{1, 1, 1, 1});
  // Row 1 lies below a one-row image, so both pixels read transparent even though the buffer
  // started white.
  FetchFloatColors(image)(0, 1, 2, floats.data());
  EXPECT_EQ(floats, (std::vector<TFloatColor>(2, TFloatColor{})));
}

// The merge settings come from the document's layers (current values).
TEST(MergeLayers, TakenFromTheDocument) {
  TCustomFractal fractal;
  fractal.AddLayer("Top");
  // The fractal must start with one layer for the count to be two after AddLayer.
  ASSERT_EQ(fractal.Layers().Count(), 2);
  TLayer& top = fractal.Layers().Items(0);
  TLayer& bottom = fractal.Layers().Items(1);
  top.Opacity().SetValue(35);
  top.MergeMode().SetValue(static_cast<int>(TMergeMode::HslAdd));
  bottom.SetMask(true);
  bottom.SetMaskOnly(true);
  top.SetVisible(false);
  // The merge layers come out in the document's order, one per layer.
  const std::vector<TMergeLayer> layers = MergeLayersOf(fractal.Layers());
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_FALSE(layers[0].Visible);
  EXPECT_EQ(layers[0].Opacity, 35);
  EXPECT_EQ(layers[0].Mode, TMergeMode::HslAdd);
  EXPECT_FALSE(layers[0].Mask);
  EXPECT_TRUE(layers[1].Visible);
  EXPECT_TRUE(layers[1].Mask);
  EXPECT_TRUE(layers[1].MaskOnly);
  // The bottom layer was never made transparent directly; the test expects a mask to come out
  // transparent anyway.
  EXPECT_TRUE(layers[1].Transparent);
  // An untouched layer keeps opacity 100 and the Normal mode.
  EXPECT_EQ(layers[1].Opacity, 100);
  EXPECT_EQ(layers[1].Mode, TMergeMode::Normal);
}

}  // namespace
}  // namespace zb::test
