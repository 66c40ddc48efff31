// The transformations of data/Standard.zxf in the mapping's transformation list,
// at every precision, against the same maps written with std::complex<long double>.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "LibraryTestSupport.h"
#include "model/FracMapping.h"
#include "model/MappingTestSupport.h"

namespace zb::test {
namespace {

using TComplex = std::complex<long double>;
// Computed as acos(-1) so the reference maps use pi at long double precision rather than a double
// literal.
const long double kPi = std::acos(-1.0L);

// A unit complex number at the given angle: multiplying by it turns a point counterclockwise about
// 0, and multiplying by its conjugate turns it back. For example, Turn(90) is i up to rounding.
TComplex Turn(long double degrees) { return std::polar(1.0L, degrees * kPi / 180); }

// The language's atan2 on the points used here (none on the negative real axis).
long double Angle(TComplex w) { return std::atan2(w.imag(), w.real()); }

// Where a map sends a point; none when it gives the transformation's solid color.
using TMap = std::function<std::optional<TComplex>(TComplex)>;

// One check of a library entry: the entry's name, the parameter values handed to SetParameter as
// text, and the reference map the compiled entry must match; empty Params leaves the entry at its
// defaults.
struct TTransformCase {
  const char* Entry;
  std::vector<std::pair<std::string, std::string>> Params;
  TMap Map;
};

// Turns the point back by the angle and shifts atan2's range by pi so a runs from 0 to 2 pi. It
// then takes k as the wedge index and folds a into the first wedge before turning back. Example
// with 6 segments (wedge pi/3) and w at angle pi/2: a = 3 pi/2, a / wedge = 4.5, k = 4, a = pi/6,
// and k is even so no mirror.
std::optional<TComplex> Kaleidoscope(TComplex p, TComplex center, int segments, long double degrees, bool mirror) {
  const long double wedge = 2 * kPi / segments;
  const TComplex w = (p - center) * std::conj(Turn(degrees));
  long double a = Angle(w) + kPi;
  const int k = static_cast<int>(std::floor(a / wedge));
  a -= k * wedge;
  // Odd wedges are reflected inside the wedge so neighbouring copies meet as mirror images instead
  // of repeating.
  if (mirror && k % 2 == 1) a = wedge - a;
  return center + std::abs(w) * std::polar(1.0L, a) * Turn(degrees);
}

// Measures the offset in cell units and picks the nearest cell with floor(x + 0.5), which leaves x
// and y in [-0.5, 0.5). Example with size 1: x = 1.3 gives i = 1 and x = 0.3, and with mirror on,
// odd i turns it into -0.3.
std::optional<TComplex> Tile(TComplex p, TComplex center, TComplex size, bool mirror) {
  const TComplex w = p - center;
  long double x = w.real() / size.real(), y = w.imag() / size.imag();
  const int i = static_cast<int>(std::floor(x + 0.5L)), j = static_cast<int>(std::floor(y + 0.5L));
  x -= i;
  y -= j;
  if (mirror && i % 2 != 0) x = -x;
  if (mirror && j % 2 != 0) y = -y;
  return center + TComplex(x * size.real(), y * size.imag());
}

// The turn angle is the full degrees at the centre, where u = 0, and shrinks toward zero as the
// distance over radius grows; the distance itself is kept.
std::optional<TComplex> Swirl(TComplex p, TComplex center, long double degrees, long double radius) {
  const TComplex w = p - center;
  const long double u = std::abs(w) / radius;
  return center + w * std::polar(1.0L, degrees * kPi / 180 * std::exp(-0.6931471805599453L * u * u));
}

// Points at or beyond the radius are returned unchanged. Inside, the offset is scaled by 1 -
// strength (1 - u)^2, which is 1 at the edge, so the map is continuous. With strength 0.6 the
// factor is 0.4 at the centre and 0.85 at u = 0.5; with strength -2 it is 3 at the centre.
std::optional<TComplex> Fisheye(TComplex p, TComplex center, long double radius, long double strength) {
  const TComplex w = p - center;
  const long double u = std::abs(w) / radius;
  if (u >= 1) return p;
  return center + w * (1 - strength * (1 - u) * (1 - u));
}

// Computes (a p + b) / (c p + d). An exactly zero denominator is the pole, and nullopt there means
// the test expects the solid color.
std::optional<TComplex> Mobius(TComplex p, TComplex a, TComplex b, TComplex c, TComplex d) {
  const TComplex denominator = c * p + d;
  if (std::norm(denominator) == 0) return std::nullopt;
  return (a * p + b) / denominator;
}

// Both coordinates are binary fractions, so the text "0.25,-0.125" and this constant give the same
// point at every precision.
const TComplex kCenter(0.25L, -0.125L);

// Cases with empty Params rely on the entry's defaults, so their reference maps pin those defaults
// down: for example, a 30 degree rotation about 0, a six-segment mirrored kaleidoscope and unit
// mirrored tiles.
const TTransformCase kCases[] = {
    {"Rotation", {}, [](TComplex p) -> std::optional<TComplex> { return p * Turn(30); }},
    {"Rotation",
     {{"center", "0.25,-0.125"}, {"angle", "-100"}},
     [](TComplex p) -> std::optional<TComplex> { return kCenter + (p - kCenter) * Turn(-100); }},
    {"Kaleidoscope", {}, [](TComplex p) { return Kaleidoscope(p, 0, 6, 0, true); }},
    {"Kaleidoscope",
     {{"center", "0.25,-0.125"}, {"segments", "5"}, {"angle", "17"}, {"mirror", "false"}},
     [](TComplex p) { return Kaleidoscope(p, kCenter, 5, 17, false); }},
    {"Inversion",
     {},
     [](TComplex p) -> std::optional<TComplex> {
       // Inversion in the unit circle sends p to p / |p|^2; the origin has no image.
       if (std::norm(p) == 0) return std::nullopt;
       return p / std::norm(p);
     }},
    {"Inversion",
     {{"center", "0.25,-0.125"}, {"radius", "0.75"}},
     [](TComplex p) -> std::optional<TComplex> {
       // The factor is radius squared over |w|^2, with 0.5625 = 0.75 * 0.75. No pixel lands on
       // kCenter, which would be pixel 36,26, so no zero check is needed.
       const TComplex w = p - kCenter;
       return kCenter + w * (0.5625L / std::norm(w));
     }},
    {"Polar",
     {},
     [](TComplex p) -> std::optional<TComplex> { return p.imag() * std::polar(1.0L, p.real() * kPi / 2); }},
    {"Polar",
     {{"direction", "1"}, {"center", "0.25,-0.125"}, {"unit", "45"}},
     [](TComplex p) -> std::optional<TComplex> {
       // Direction 1 is the inverse of the default Polar map above, which reads x as an angle in
       // quarter turns and y as a radius. Here the angle of w, in units of 45 degrees, becomes x
       // and its length becomes y; w = i gives (2, 1) before kCenter is added.
       const TComplex w = p - kCenter;
       return kCenter + TComplex(Angle(w) / (kPi / 4), std::abs(w));
     }},
    {"LogPolar", {}, [](TComplex p) -> std::optional<TComplex> { return std::exp(p); }},
    {"LogPolar",
     {{"direction", "1"}, {"scale", "1,0.5"}},
     [](TComplex p) -> std::optional<TComplex> {
       // Inverse of the default exp map, divided by the scale. The centre pixel is the origin,
       // where log has no value, so that pixel must give the solid color.
       if (std::norm(p) == 0) return std::nullopt;
       return std::log(p) / TComplex(1, 0.5L);
     }},
    {"LogPolar",
     {{"center", "0.25,-0.125"}, {"scale", "0.5,1"}},
     [](TComplex p) -> std::optional<TComplex> { return kCenter + std::exp((p - kCenter) * TComplex(0.5L, 1)); }},
    {"Tile", {}, [](TComplex p) { return Tile(p, 0, {1, 1}, true); }},
    {"Tile",
     {{"center", "0.25,-0.125"}, {"size", "0.75,0.5"}, {"mirror", "false"}},
     [](TComplex p) { return Tile(p, kCenter, {0.75L, 0.5L}, false); }},
    {"Spiral", {}, [](TComplex p) { return Swirl(p, 0, 180, 1); }},
    {"Spiral",
     {{"shape", "1"}, {"center", "0.25,-0.125"}, {"twist", "90"}, {"radius", "0.5"}},
     [](TComplex p) -> std::optional<TComplex> {
       // Shape 1 is a logarithmic spiral: the turn is the twist (pi/2) times ln(|w| / radius). It
       // is zero where |w| = 0.5, and reaches 90 degrees where |w| = 0.5 e.
       const TComplex w = p - kCenter;
       return kCenter + w * std::polar(1.0L, kPi / 2 * std::log(std::abs(w) / 0.5L));
     }},
    {"Fisheye", {}, [](TComplex p) { return Fisheye(p, 0, 1, 0.6L); }},
    {"Fisheye",
     {{"center", "0.25,-0.125"}, {"radius", "1.5"}, {"strength", "-2"}},
     [](TComplex p) { return Fisheye(p, kCenter, 1.5L, -2); }},
    {"Mobius", {}, [](TComplex p) { return Mobius(p, 1, 0, {0.3L, 0.2L}, 1); }},
    {"Mobius",
     {{"a", "0,1"}, {"b", "0.5,0"}, {"c", "1,0"}, {"d", "0,0"}},
     [](TComplex p) { return Mobius(p, {0, 1}, 0.5L, 1, 0); }},
};

// A 64 x 48 image at magnification 1 around 0: a pixel is 1/16 wide, so every
// pixel's point is exact in every precision. The centre pixel maps to 0.
constexpr int kWidth = 64;
constexpr int kHeight = 48;
// Pixel 32,24 is the centre and maps to 0, which exercises the origin cases that expect the solid
// color. The others are spread over all four quadrants and out to the image edge, for example
// 3,46.
const int kPixels[][2] = {{45, 13}, {20, 30}, {50, 40}, {10, 5}, {38, 20}, {32, 24}, {3, 46}};

class LibraryTransforms : public ::testing::TestWithParam<TPrecision> {};

// The names are indexed by the enum's integer value, so their order has to follow TPrecision's.
std::string PrecisionName(const ::testing::TestParamInfo<TPrecision>& row) {
  static const char* const kNames[] = {"Double", "Extended", "Arbitrary"};
  return kNames[static_cast<int>(row.param)];
}

// Runs every test below once per precision, with the precision's name as the test name suffix.
INSTANTIATE_TEST_SUITE_P(Precisions, LibraryTransforms,
                         ::testing::Values(TPrecision::Double, TPrecision::Extended, TPrecision::Arbitrary),
                         PrecisionName);

// Each case gets a fresh mapping and transform. Parameters are set on the compiled code before the
// transform moves into the mapping. The transform instances are built only after that, and each
// pixel is then placed and run before being compared with the reference.
TEST_P(LibraryTransforms, MapPointsLikeTheReference) {
  constexpr int kDigits = 30;
  for (const TTransformCase& c : kCases) {
    std::string trace = c.Entry;
    for (const auto& [name, value] : c.Params) trace += " " + name + "=" + value;
    SCOPED_TRACE(trace);
    TMapping mapping;
    mapping.SetPrecision(GetParam());
    mapping.SetDigitCount(kDigits);
    mapping.SetFullSize(kWidth, kHeight);
    auto transform = std::make_unique<TTransformCode>();
    TImageSettings image;
    image.Width = kWidth;
    image.Height = kHeight;
    // An empty result means the entry compiled; any other string is shown as the failure.
    ASSERT_EQ(CompileEntry(*transform, LibraryPath("Standard.zxf"), c.Entry, GetParam(), kDigits, image), "");
    for (const auto& [name, value] : c.Params) ASSERT_TRUE(SetParameter(*transform, name, value)) << name;
    ErrorManager().SetCurrent(nullptr);
    // Ownership passes to the mapping here, so the transform pointer is empty afterwards and
    // parameters cannot be changed through it.
    mapping.Transforms().Add(std::move(transform));
    TTestRecord record(GetParam(), kDigits);
    TTransformInstances instances(mapping, record.Data(), record.Processor());
    for (const auto& pixel : kPixels) {
      // Pixel rows grow downward, so y is flipped. Example: pixel 45,13 gives (13/16, 11/16) =
      // (0.8125, 0.6875).
      const TComplex point((pixel[0] - kWidth / 2) / 16.0L, (kHeight / 2 - pixel[1]) / 16.0L);
      SCOPED_TRACE(std::to_string(pixel[0]) + "," + std::to_string(pixel[1]));
      mapping.SetPixelPosition(record.Data(), pixel[0], pixel[1]);
      // Zero means the pixel was mapped to a point; kTransformSolidSlot means the transformation
      // chose its solid color.
      const std::int32_t solid = mapping.RunTransforms(record.Data(), record.Processor());
      const std::optional<TComplex> expected = c.Map(point);
      if (!expected) {
        EXPECT_EQ(solid, kTransformSolidSlot);
        continue;
      }
      ASSERT_EQ(solid, 0);
      // The tolerance grows with the size of the expected point, so large images such as exp of a
      // far point are compared relatively.
      const long double tolerance = 1e-13L * (1 + std::abs(*expected));
      // Slots 0 and 1 of the record hold the real and imaginary parts of the mapped point.
      EXPECT_NEAR(record.PixelValue(0), expected->real(), tolerance);
      EXPECT_NEAR(record.PixelValue(1), expected->imag(), tolerance);
    }
  }
}

// Every choice of every enumerated parameter and both values of every bool
// parameter map every pixel somewhere finite, or to the solid color.
TEST_P(LibraryTransforms, EverySwitchMapsToFinitePoints) {
  constexpr int kDigits = 30;
  for (const std::string& entry : LibraryEntries(LibraryPath("Standard.zxf"))) {
    TTransformCode probe;
    ASSERT_EQ(CompileEntry(probe, LibraryPath("Standard.zxf"), entry, GetParam(), kDigits), "");
    std::vector<std::pair<std::string, std::string>> switches;
    // Only enumerated int parameters and bool parameters are collected, with enumeration choices
    // given by their index as text. An int parameter without names adds nothing, and each switch
    // is later tried alone with everything else at its default.
    for (int i = 0; i < probe.Params().Count(); ++i) {
      const TParam& param = probe.Params().Items(i);
      if (const auto* choice = dynamic_cast<const TIntParam*>(&param)) {
        for (std::size_t k = 0; k < choice->EnumNames().size(); ++k) switches.emplace_back(param.Name(), std::to_string(k));
      } else if (dynamic_cast<const TBoolParam*>(&param)) {
        switches.emplace_back(param.Name(), "false");
        switches.emplace_back(param.Name(), "true");
      }
    }
    for (const auto& [name, value] : switches) {
      SCOPED_TRACE(entry + " " + name + "=" + value);
      TMapping mapping;
      mapping.SetPrecision(GetParam());
      mapping.SetDigitCount(kDigits);
      mapping.SetFullSize(kWidth, kHeight);
      auto transform = std::make_unique<TTransformCode>();
      ASSERT_EQ(CompileEntry(*transform, LibraryPath("Standard.zxf"), entry, GetParam(), kDigits), "");
      ASSERT_TRUE(SetParameter(*transform, name, value));
      ErrorManager().SetCurrent(nullptr);
      mapping.Transforms().Add(std::move(transform));
      TTestRecord record(GetParam(), kDigits);
      TTransformInstances instances(mapping, record.Data(), record.Processor());
      // Samples 49 pixels: rows 1, 8, ..., 43 and columns 1, 10, ..., 55.
      for (int y = 1; y < kHeight; y += 7)
        for (int x = 1; x < kWidth; x += 9) {
          mapping.SetPixelPosition(record.Data(), x, y);
          // Pixels given the solid color are accepted without a value check.
          if (mapping.RunTransforms(record.Data(), record.Processor()) != 0) continue;
          EXPECT_TRUE(std::isfinite(record.PixelValue(0)) && std::isfinite(record.PixelValue(1))) << x << "," << y;
        }
    }
  }
  ErrorManager().SetCurrent(nullptr);
}

}  // namespace
}  // namespace zb::test
