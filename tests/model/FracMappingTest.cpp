// The location mapping: scale and digits, the three mappers and PixelToComplex
// against MPFR, corners both ways, region offsets, change notification and the
// values it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "animation/AnimClasses.h"
#include "model/FracMapping.h"
#include "model/MappingTestSupport.h"

namespace zb::test {
namespace {

// Parses decimal text to long double; text that does not parse becomes NaN, and any EXPECT_NEAR or
// comparison against NaN fails instead of passing by accident.
long double Value(const std::string& text) { return FloatTextToExtended(text).value_or(NAN); }

// The defaults (angle 0, stretch 1, skew 0) give an unrotated, unskewed view with square pixels,
// so tests that care only about center and magnification pass three texts.
TLocation MakeLocation(std::string re, std::string im, std::string magn, std::string angle = "0",
                       std::string stretch = "1", std::string skew = "0") {
  TLocation l;
  l.CenterReal = std::move(re);
  l.CenterImaginary = std::move(im);
  l.Magnification = std::move(magn);
  l.RotationAngle = std::move(angle);
  l.Stretch = std::move(stretch);
  l.SkewAngle = std::move(skew);
  return l;
}

// ---------------------------------------------------------------- scale

TEST(MappingScale, SpacingAndCornersOfTheDocumentedExamples) {
  // Spacing is the plane distance between neighbouring pixels. The rows expect spacing = max(4 /
  // Width, 3 / Height) / magnification. For example, 1000x100 at 1 gives max(0.004, 0.03) = 0.03,
  // so the half width is 1000 * 0.03 / 2 = 15. For 300x300 at 0.5, max(4, 3) / 300 / 0.5 = 8 /
  // 300, and the half extent is 4.
  struct TCase {
    int Width, Height;
    const char* Magnification;
    long double Spacing;
    long double HalfWidth, HalfHeight;  // of the image on the plane
  } cases[] = {
      {640, 480, "1", 1.0L / 160, 2, 1.5},  // 4 by 3 units
      {1000, 100, "1", 0.03L, 15, 1.5},     // wider than 4:3: the height spans 3 units
      {480, 640, "1", 4.0L / 480, 2, 2.0L * 640 / 480},
      {640, 480, "1e12", 1.0L / 160 / 1e12L, 2e-12L, 1.5e-12L},
      {300, 300, "0.5", 8.0L / 300, 4, 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Width) + "x" + std::to_string(c.Height) + " at " + c.Magnification);
    TMapping mapping;
    mapping.SetFullSize(c.Width, c.Height);
    mapping.Magnification().SetValue(c.Magnification);
    // The relative tolerance of 1e-18 holds the spacing to about long double accuracy.
    EXPECT_NEAR(mapping.PixelSpacing(), c.Spacing, c.Spacing * 1e-18L);
    // The three named corners are checked on a center of 0 with no rotation, so each one is just
    // plus or minus the half extents.
    const TCorners& k = mapping.Corners();
    // The corners carry ten digits at these magnifications.
    const long double tolerance = c.HalfWidth * 1e-9L;
    EXPECT_NEAR(Value(k.LeftTop.Real), -c.HalfWidth, tolerance);
    EXPECT_NEAR(Value(k.LeftTop.Imaginary), c.HalfHeight, tolerance);
    EXPECT_NEAR(Value(k.RightTop.Real), c.HalfWidth, tolerance);
    EXPECT_NEAR(Value(k.RightTop.Imaginary), c.HalfHeight, tolerance);
    EXPECT_NEAR(Value(k.RightBottom.Real), c.HalfWidth, tolerance);
    EXPECT_NEAR(Value(k.RightBottom.Imaginary), -c.HalfHeight, tolerance);
  }
}

// The rows expect about 5 + log10(magnification) digits at 640x480, never fewer than 5: 1e3 gives
// 8 and 1e4000 gives 4005, while 1e-3 still gives 5. Precision follows the digits: up to 16 is
// Double, 17 to 20 is Extended, and 21 or more is Arbitrary. The direct checks at 16/17 and 20/21
// pin those boundaries.
TEST(MappingScale, DigitsFollowImageSizeAndMagnification) {
  struct TCase {
    int Width, Height;
    long double Magnification;
    int Digits;
    TPrecision Precision;
  } cases[] = {
      {640, 480, 1, 5, TPrecision::Double},         {64, 48, 1, 5, TPrecision::Double},
      {640, 480, 1e-3L, 5, TPrecision::Double},     {640, 480, 1e3L, 8, TPrecision::Double},
      {1920, 1080, 1e10L, 15, TPrecision::Double},  {640, 480, 1e12L, 17, TPrecision::Extended},
      {640, 480, 1e15L, 20, TPrecision::Extended},  {640, 480, 1e16L, 21, TPrecision::Arbitrary},
      {480, 640, 1e16L, 21, TPrecision::Arbitrary}, {640, 480, 1e4000L, 4005, TPrecision::Arbitrary},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Width) + "x" + std::to_string(c.Height) + " at " +
                 ExtendedToFloatText(c.Magnification));
    const int digits = LocationDigits(c.Magnification, c.Width, c.Height);
    EXPECT_EQ(digits, c.Digits);
    EXPECT_EQ(PrecisionForDigits(digits), c.Precision);
  }
  EXPECT_EQ(PrecisionForDigits(16), TPrecision::Double);
  EXPECT_EQ(PrecisionForDigits(17), TPrecision::Extended);
  EXPECT_EQ(PrecisionForDigits(20), TPrecision::Extended);
  EXPECT_EQ(PrecisionForDigits(21), TPrecision::Arbitrary);
  // Magnification digits are 10 at or below magnification 1 and 10 + log10 above it: 1e5 gives 15
  // and 1e3000 gives 3010.
  EXPECT_EQ(MagnificationDigits(1), 10);
  EXPECT_EQ(MagnificationDigits(1e-5L), 10);
  EXPECT_EQ(MagnificationDigits(1e5L), 15);
  EXPECT_EQ(MagnificationDigits(1e3000L), 3010);

  // A fresh mapping gives 5 digits, the value the 640x480-at-1 row expects.
  TMapping mapping;  // the mapping keeps its digits up to date
  EXPECT_EQ(mapping.Digits(), 5);
  mapping.Magnification().SetValue("1e12");
  EXPECT_EQ(mapping.Digits(), 17);
  // The same 1e12 on a 64x48 image needs one digit fewer, 16, which is still Double by the
  // thresholds above.
  mapping.SetFullSize(64, 48);
  EXPECT_EQ(mapping.Digits(), 16);
}

// ---------------------------------------------------------------- the mappers against MPFR

struct TMapCase {
  std::string Name;
  TLocation Location;
  int Width, Height;
  TPrecision Precision;
  int Digits;  // arbitrary precision
};

// One row per precision tier, at magnifications from 1 up to 1e3000. The deep rows build their
// centers with LongDecimal, with a length that grows with the magnification (25, 55, 310, 3010).
// The arbitrary rows take their digit count from LocationDigits, except one that fixes 100, more
// than the roughly 45 its 2.5e40 magnification needs.
std::vector<TMapCase> MapCases() {
  std::vector<TMapCase> cases;
  cases.push_back({"magn 1, double", MakeLocation("-0.5", "0.25", "1", "30", "1.5", "10"), 640, 480,
                   TPrecision::Double, 0});
  cases.push_back({"magn 1e10, double",
                   MakeLocation("-0.743643887037151", "0.131825904205330", "1e10", "-75.5", "0.8", "-20"),
                   800, 600, TPrecision::Double, 0});
  cases.push_back(
      {"magn 1e15, extended",
       MakeLocation(LongDecimal("-1.7864", 25, 1), LongDecimal("0.0000", 25, 2), "1e15", "200", "1.25", "33"),
       640, 480, TPrecision::Extended, 0});
  cases.push_back(
      {"magn 1e40, arbitrary, wide image",
       MakeLocation(LongDecimal("0.2", 55, 3), LongDecimal("-0.6", 55, 4), "1e40", "123.4", "2.5", "-45"),
       1000, 100, TPrecision::Arbitrary, LocationDigits(1e40L, 1000, 100)});
  cases.push_back(
      {"magn 1e40, arbitrary at 100 digits",
       MakeLocation(LongDecimal("0.2", 55, 3), LongDecimal("-0.6", 55, 4), "2.5e40", "-1234.5", "0.3", "80"),
       640, 480, TPrecision::Arbitrary, 100});
  cases.push_back(
      {"magn 1e300, arbitrary",
       MakeLocation(LongDecimal("-1.25", 310, 5), LongDecimal("0.0", 310, 6), "1e300", "-10", "0.5", "60"),
       1024, 768, TPrecision::Arbitrary, LocationDigits(1e300L, 1024, 768)});
  cases.push_back({"magn 1e3000, arbitrary",
                   MakeLocation(LongDecimal("0.36", 3010, 7), LongDecimal("-0.1", 3010, 8), "1e3000",
                                "271.25", "3", "-12.5"),
                   640, 480, TPrecision::Arbitrary, LocationDigits(1e3000L, 640, 480)});
  return cases;
}

class MapperAccuracy : public ::testing::TestWithParam<TMapCase> {};

// gtest parameter names may hold only letters, digits and underscores, so every other character of
// the row name becomes '_'.
INSTANTIATE_TEST_SUITE_P(Locations, MapperAccuracy, ::testing::ValuesIn(MapCases()),
                         [](const ::testing::TestParamInfo<TMapCase>& row) {
                           std::string name;
                           for (char c : row.param.Name)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Pixels as (x, y, subdivision): the position is (x/n, y/n).
struct TPosition {
  int X, Y, N;
};

// The four corner pixels, the center, and two sub-pixel positions. {1, 35, 2} is (0.5, 17.5). For
// 640x480, the last one is 853/4 by 1283/4, which is (213.25, 320.75).
std::vector<TPosition> Positions(int width, int height) {
  return {{0, 0, 1},
          {width - 1, height - 1, 1},
          {width / 2, height / 2, 1},
          {width - 1, 0, 1},
          {0, height - 1, 1},
          {1, 35, 2},
          {4 * (width / 3) + 1, 4 * (2 * height / 3) + 3, 4}};
}

// Each position is written into the record by SetPixelPosition and mapped by MapPixel in the
// chosen precision. It is then compared with an MPFR reference from ExactPixel at 2 * bits + 256
// bits. The value read back is held at bits + 64, so reading it adds no rounding of its own.
TEST_P(MapperAccuracy, PixelsAreExactToTheWorkingPrecision) {
  const TMapCase& c = GetParam();
  TMapping mapping;
  mapping.SetPrecision(c.Precision);
  // Non-arbitrary rows carry 0 digits, so the count is raised to at least 2 before it is passed
  // on.
  mapping.SetDigitCount(std::max(c.Digits, 2));
  mapping.SetFullSize(c.Width, c.Height);
  mapping.SetLocation(c.Location);
  // The mapper must keep the requested precision after the size and location are set.
  ASSERT_EQ(mapping.Mapper().Precision(), c.Precision);
  TTestRecord record(c.Precision, c.Digits);
  const long bits = PrecisionBits(c.Precision, c.Digits);
  TMpfr ours(bits + 64);
  TExactPixel exact(2 * bits + 256);
  for (const TPosition& p : Positions(c.Width, c.Height)) {
    SCOPED_TRACE("pixel " + std::to_string(p.X) + "," + std::to_string(p.Y) + " / " + std::to_string(p.N));
    mapping.SetPixelPosition(record.Data(), p.X, p.Y, p.N);
    mapping.MapPixel(record.Data(), record.Processor());
    ExactPixel(c.Location, c.Width, c.Height, static_cast<long double>(p.X) / p.N,
               static_cast<long double>(p.Y) / p.N, exact);
    record.Pixel(0, ours);
    EXPECT_LE(RelativeError(ours, exact.Re, exact.BoundRe, bits), 8.0);
    record.Pixel(1, ours);
    EXPECT_LE(RelativeError(ours, exact.Im, exact.BoundIm, bits), 8.0);
  }
}

// PixelToComplex works at the mapping's WorkDigits whatever precision the mapper has (none is set
// here). The reference is therefore taken at arbitrary-precision bits for those digits, which must
// cover at least the magnification digits.
TEST_P(MapperAccuracy, PixelToComplexIsExactToTheMagnificationDigits) {
  const TMapCase& c = GetParam();
  TMapping mapping;
  mapping.SetFullSize(c.Width, c.Height);
  mapping.SetLocation(c.Location);
  const int digits = mapping.WorkDigits();
  EXPECT_GE(digits, MagnificationDigits(Value(c.Location.Magnification)));
  const long bits = PrecisionBits(TPrecision::Arbitrary, digits);
  TMpfr ours(bits + 64);
  TExactPixel exact(2 * bits + 256);
  for (const TPosition& p : Positions(c.Width, c.Height)) {
    SCOPED_TRACE("pixel " + std::to_string(p.X) + "," + std::to_string(p.Y) + " / " + std::to_string(p.N));
    const long double x = static_cast<long double>(p.X) / p.N, y = static_cast<long double>(p.Y) / p.N;
    const auto z = mapping.PixelToComplex(y, x);  // row, column
    ExactPixel(c.Location, c.Width, c.Height, x, y, exact);
    ToMpfr(ours, z->Real());
    EXPECT_LE(RelativeError(ours, exact.Re, exact.BoundRe, bits), 8.0);
    ToMpfr(ours, z->Imaginary());
    EXPECT_LE(RelativeError(ours, exact.Im, exact.BoundIm, bits), 8.0);
  }
}

TEST_P(MapperAccuracy, ComplexToPixelTurnsPixelToComplexBack) {
  // Deep, rotated, skewed and stretched locations alike: the offset from the center
  // is worked out at the location's digits, so the pixel comes back to a tiny
  // fraction of a pixel.
  const TMapCase& c = GetParam();
  TMapping mapping;
  mapping.SetFullSize(c.Width, c.Height);
  mapping.SetLocation(c.Location);
  for (const TPosition& p : Positions(c.Width, c.Height)) {
    SCOPED_TRACE("pixel " + std::to_string(p.X) + "," + std::to_string(p.Y) + " / " + std::to_string(p.N));
    const long double x = static_cast<long double>(p.X) / p.N, y = static_cast<long double>(p.Y) / p.N;
    // The outputs start at -1, so a call that leaves them untouched fails the comparison.
    long double column = -1, row = -1;
    mapping.ComplexToPixel(*mapping.PixelToComplex(y, x), column, row);
    // EXPECT_NEAR takes doubles. A millionth of a pixel is far above double rounding for
    // coordinates below a few thousand.
    EXPECT_NEAR(static_cast<double>(column), static_cast<double>(x), 1e-6);
    EXPECT_NEAR(static_cast<double>(row), static_cast<double>(y), 1e-6);
  }
}

// The same location in the three precisions agrees to the coarser one.
TEST(MappingPrecisions, TheThreeMappersAgree) {
  // At magnification 1e6, plane values near 1 can still be compared to 1e-15 in long double, so
  // all three mappers must agree with PixelToComplex to that margin.
  const TLocation location = MakeLocation("0.3", "-0.7", "1e6", "-30", "1.3", "17");
  TMapping mapping;
  mapping.SetLocation(location);
  for (const TPrecision precision : {TPrecision::Double, TPrecision::Extended, TPrecision::Arbitrary}) {
    SCOPED_TRACE(static_cast<int>(precision));
    mapping.SetPrecision(precision);
    // The digit count is set again after each precision change, and the record is built with the
    // same 30 digits.
    mapping.SetDigitCount(30);
    TTestRecord record(precision, 30);
    for (const TPosition& p : Positions(640, 480)) {
      mapping.SetPixelPosition(record.Data(), p.X, p.Y, p.N);
      mapping.MapPixel(record.Data(), record.Processor());
      const auto z =
          mapping.PixelToComplex(static_cast<long double>(p.Y) / p.N, static_cast<long double>(p.X) / p.N);
      EXPECT_NEAR(record.PixelValue(0), z->Real().ToExtended(), 1e-15);
      EXPECT_NEAR(record.PixelValue(1), z->Imaginary().ToExtended(), 1e-15);
    }
  }
}

// At 640x480 and magnification 1 the spacing is 1/160. Pixel row 230 is ten rows above center row
// 240, so its imaginary part is -0.25 + 10/160. After a 90 degree rotation the same pixel lands
// 10/160 to the left in real and on the center's imaginary part.
TEST(MappingPrecisions, AQuarterTurnMapsThePixelAboveTheCenterToItsLeft) {
  for (const TPrecision precision : {TPrecision::Double, TPrecision::Extended, TPrecision::Arbitrary}) {
    SCOPED_TRACE(static_cast<int>(precision));
    TMapping mapping;
    mapping.SetPrecision(precision);
    mapping.SetLocation(MakeLocation("0.5", "-0.25", "1"));
    TTestRecord record(precision, mapping.DigitCount());
    mapping.SetPixelPosition(record.Data(), 320, 230);  // ten rows above the center
    mapping.MapPixel(record.Data(), record.Processor());
    EXPECT_NEAR(record.PixelValue(0), 0.5, 1e-15);
    EXPECT_NEAR(record.PixelValue(1), -0.25 + 10.0 / 160, 1e-15);
    // The record keeps its pixel position, so mapping it again after the angle change uses only
    // the new rotation.
    mapping.RotationAngle().SetValue("90");
    mapping.MapPixel(record.Data(), record.Processor());
    EXPECT_NEAR(record.PixelValue(0), 0.5 - 10.0 / 160, 1e-15);
    EXPECT_NEAR(record.PixelValue(1), -0.25, 1e-15);
  }
}

// SetLocation at 1e30 leaves the mapper at Double: the precision changes only through
// SetPrecision.
TEST(MappingPrecisions, ChangingThePrecisionOrDigitsReplacesTheMapper) {
  TMapping mapping;
  mapping.SetLocation(MakeLocation("-1.25", "0.5", "1e30"));
  EXPECT_EQ(mapping.Mapper().Precision(), TPrecision::Double);
  mapping.SetPrecision(TPrecision::Arbitrary);
  mapping.SetDigitCount(60);
  const auto* huge = dynamic_cast<const THugeMapper*>(&mapping.Mapper());
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(huge->Digits(), 60);
  // The new mapper reads the current location: the center pixel is the center.
  TTestRecord record(TPrecision::Arbitrary, 60);
  mapping.SetPixelPosition(record.Data(), 320, 240);
  mapping.MapPixel(record.Data(), record.Processor());
  // The center pixel (320, 240) of the default 640x480 image maps to the center exactly, so the
  // comparison uses equality.
  EXPECT_EQ(record.PixelValue(0), -1.25L);
  EXPECT_EQ(record.PixelValue(1), 0.5L);
  mapping.SetPrecision(TPrecision::Extended);
  EXPECT_NE(dynamic_cast<const TExtendedMapper*>(&mapping.Mapper()), nullptr);
}

// ---------------------------------------------------------------- region offsets

TEST(MappingRegions, ARegionMapsLikeThePartOfTheFullImage) {
  // The tile maps from (400, 300) of the same 1600x1200 image. At subdivision N, the full image's
  // position is (x + 400N, y + 300N, N). For {35, 7, 2}, the record gets X = 35/2 + 400 = 417 and
  // Y = 7/2 + 300 = 303 by integer division.
  const TLocation location = MakeLocation("-0.75", "0.1", "250", "15", "1.2", "5");
  for (const TPrecision precision : {TPrecision::Double, TPrecision::Extended, TPrecision::Arbitrary}) {
    SCOPED_TRACE(static_cast<int>(precision));
    TMapping full, tile;
    for (TMapping* m : {&full, &tile}) {
      m->SetPrecision(precision);
      m->SetFullSize(1600, 1200);
      m->SetLocation(location);
    }
    tile.SetRegionOffset(400, 300);
    TTestRecord a(precision, 20), b(precision, 20);
    struct TCase {
      int X, Y, N;
    } cases[] = {{0, 0, 1}, {17, 3, 1}, {35, 7, 2}, {10, 11, 3}};
    for (const TCase& c : cases) {
      tile.SetPixelPosition(a.Data(), c.X, c.Y, c.N);
      full.SetPixelPosition(b.Data(), c.X + 400 * c.N, c.Y + 300 * c.N, c.N);
      EXPECT_EQ(a.Common().X, c.X / c.N + 400);
      EXPECT_EQ(a.Common().Y, c.Y / c.N + 300);
      // WhiteSq is set when X xor Y is odd, that is, when X + Y is odd, giving a checkerboard over
      // whole pixels of the full image.
      EXPECT_EQ(a.Common().WhiteSq, ((a.Common().X ^ a.Common().Y) & 1) != 0);
      // Equality rather than nearness: the tile's screen values, and the plane values mapped from
      // them, must match the full image's exactly in every precision.
      EXPECT_EQ(a.ScreenPixelValue(0), b.ScreenPixelValue(0));
      EXPECT_EQ(a.ScreenPixelValue(1), b.ScreenPixelValue(1));
      tile.MapPixel(a.Data(), a.Processor());
      full.MapPixel(b.Data(), b.Processor());
      EXPECT_EQ(a.PixelValue(0), b.PixelValue(0));
      EXPECT_EQ(a.PixelValue(1), b.PixelValue(1));
    }
  }
}

// InitializeRecord copies the full image size and the current pixel spacing into the record's
// common part.
TEST(MappingRegions, TheRecordGetsSpacingAndFullSize) {
  TMapping mapping;
  mapping.SetFullSize(1000, 100);
  TTestRecord record(TPrecision::Double, 0);
  mapping.InitializeRecord(record.Common());
  EXPECT_EQ(record.Common().ImageWidth, 1000);
  EXPECT_EQ(record.Common().ImageHeight, 100);
  EXPECT_EQ(record.Common().PixelSpacing, mapping.PixelSpacing());
}

// ---------------------------------------------------------------- corners

std::vector<TMapCase> CornerCases() {
  // Adds a portrait image with a strong stretch and a skew close to the ±90 limit, and a large
  // center at 1e25 kept in Double.
  std::vector<TMapCase> cases = MapCases();
  cases.push_back({"portrait, rotated", MakeLocation("3", "-2", "0.01", "-170", "7", "-85"), 300, 1000,
                   TPrecision::Double, 0});
  cases.push_back({"large center",
                   MakeLocation(LongDecimal("123456.7", 40, 9), "-98765.4321", "1e25", "45", "1", "0"), 640,
                   480, TPrecision::Double, 0});
  return cases;
}

// |a - b| as a long double, from two decimal texts.
long double Difference(const std::string& a, const std::string& b, mpfr_prec_t bits) {
  // Both texts are read into MPFR at the given bits before subtracting, so the difference keeps
  // digits that long double would lose. Only the small result is rounded to long double.
  TMpfr x(bits), y(bits);
  SetText(x, a);
  SetText(y, b);
  mpfr_sub(x, x, y, MPFR_RNDN);
  mpfr_abs(x, x, MPFR_RNDN);
  return mpfr_get_ld(x, MPFR_RNDN);
}

TEST(MappingCorners, CornersRoundTripToTheSameLocation) {
  for (const TMapCase& c : CornerCases()) {
    SCOPED_TRACE(c.Name);
    TMapping original;
    original.SetFullSize(c.Width, c.Height);
    original.SetLocation(c.Location);
    TMapping copy;
    copy.SetFullSize(c.Width, c.Height);
    // The copy is rebuilt only from the original's three corners, and every location field is then
    // compared with the original's.
    copy.SetCorners(original.Corners(), TCorner::LeftTop);
    const TLocation a = original.Location(), b = copy.Location();
    // 54400 bits is far more than the roughly 11300 bits that 3400 decimal digits need, so the
    // texts of the 3010-digit rows read in without loss.
    const mpfr_prec_t bits = 4 * 3400 * 4;
    const long double spacing = original.PixelSpacing();
    EXPECT_LE(Difference(a.CenterReal, b.CenterReal, bits), spacing * 1e-6L);
    EXPECT_LE(Difference(a.CenterImaginary, b.CenterImaginary, bits), spacing * 1e-6L);
    // The corners carry the magnification digits: about ten digits of the image's
    // extent beyond what the center needs.
    EXPECT_LE(Difference(a.Magnification, b.Magnification, bits) / Value(a.Magnification), 1e-9L);
    EXPECT_LE(Difference(a.Stretch, b.Stretch, bits) / Value(a.Stretch), 1e-9L);
    EXPECT_LE(Difference(a.SkewAngle, b.SkewAngle, bits), 1e-7L);
    // Angles are compared modulo 360, and the copy's angle lies within ±180. For example, 200
    // comes back as -160, and remainder(200 - (-160), 360) is 0. Likewise -1234.5 comes back as
    // -154.5.
    const long double turn = std::remainder(Value(a.RotationAngle) - Value(b.RotationAngle), 360.0L);
    EXPECT_LE(std::fabs(turn), 1e-7L) << a.RotationAngle << " " << b.RotationAngle;
    EXPECT_LE(std::fabs(Value(b.RotationAngle)), 180.0L);
    for (const TCorner k : {TCorner::LeftTop, TCorner::RightTop, TCorner::RightBottom}) {
      EXPECT_LE(Difference(original.Corner(k).Real, copy.Corner(k).Real, bits), spacing * 1e-6L);
      EXPECT_LE(Difference(original.Corner(k).Imaginary, copy.Corner(k).Imaginary, bits), spacing * 1e-6L);
    }
  }
}

// Moving one corner must leave the other two where they were and post exactly one caption, named
// after the moved corner.
TEST(MappingCorners, MovingOneCornerKeepsTheOtherTwo) {
  struct TCase {
    const char* Name;
    TLocation Start;
    TCorner Moved;
    const char* Re;
    const char* Im;
  } cases[] = {
      {"left top outwards", MakeLocation("0", "0", "1"), TCorner::LeftTop, "-2.5", "1.25"},
      {"right top up", MakeLocation("0", "0", "1"), TCorner::RightTop, "2", "2.5"},
      {"right bottom skews", MakeLocation("-0.5", "0.5", "4", "30"), TCorner::RightBottom, "0.1", "-0.2"},
      {"deep, rotated", MakeLocation(LongDecimal("-0.1", 70, 11), LongDecimal("0.9", 70, 12), "1e50", "60"),
       TCorner::RightBottom, "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMapping mapping;
    mapping.SetLocation(c.Start);
    const TCorners before = mapping.Corners();
    TComplexText moved{c.Re, c.Im};
    if (moved.Real.empty()) {  // a nudge of a fifth of the image height
      moved = before[c.Moved];
      // Corners lie on pixel edges, so (row 480, column 640) is the right-bottom corner of the
      // default image; adding 96 rows moves below it.
      const auto z = mapping.PixelToComplex(480 + 96, 640);
      moved.Real = z->Real().ToText();
      moved.Imaginary = z->Imaginary().ToText();
    }
    const long double spacing = mapping.PixelSpacing();
    std::vector<std::string> captions;
    // The handler is installed after SetLocation so that the starting location's own notification
    // is not counted.
    mapping.SetOnChange([&](std::string_view caption) { captions.emplace_back(caption); });
    mapping.SetCorner(c.Moved, moved);
    EXPECT_EQ(captions, std::vector<std::string>{c.Moved == TCorner::LeftTop    ? "Left Top"
                                                 : c.Moved == TCorner::RightTop ? "Right Top"
                                                                                : "Right Bottom"});
    // Moving a corner changes the magnification, so the tolerance uses the smaller of the spacings
    // before and after the move.
    const long double tolerance =
        std::min(spacing, mapping.PixelSpacing()) * 1e-6L;  // a millionth of a pixel
    for (const TCorner k : {TCorner::LeftTop, TCorner::RightTop, TCorner::RightBottom}) {
      const TComplexText& expected = k == c.Moved ? moved : before[k];
      EXPECT_LE(Difference(mapping.Corner(k).Real, expected.Real, 2000), tolerance);
      EXPECT_LE(Difference(mapping.Corner(k).Imaginary, expected.Imaginary, 2000), tolerance);
    }
  }
}

// Each refused set of corners must throw with its message, post no notification, and leave the
// location and corners exactly as they were. Collinear or coincident corners are degenerate, and
// so is the flipped orientation in the mirrored row. A span of 4e-4100 across 640 pixels goes past
// magnification 1e4000, and a width of 1e-101 against a height of 3 is a stretch beyond 1e100.
TEST(MappingCorners, CornersThatSpanNoImageAreRefused) {
  struct TCase {
    const char* Name;
    TCorners Corners;
    const char* Message;
  } cases[] = {
      {"all equal", {{"1", "1"}, {"1", "1"}, {"1", "1"}}, kDegenerateCornersText},
      {"top corners coincide", {{"0", "1"}, {"0", "1"}, {"2", "-1"}}, kDegenerateCornersText},
      {"right corners coincide", {{"-2", "1.5"}, {"2", "1.5"}, {"2", "1.5"}}, kDegenerateCornersText},
      {"on a horizontal line", {{"-2", "1.5"}, {"2", "1.5"}, {"3", "1.5"}}, kDegenerateCornersText},
      {"on a diagonal", {{"0", "0"}, {"1", "1"}, {"2", "2"}}, kDegenerateCornersText},
      {"on a deep line",
       {{"0.1", "0.2"},
        {"0.1000000000000000000000000000000000000001", "0.2000000000000000000000000000000000000001"},
        {"0.1000000000000000000000000000000000000002", "0.2000000000000000000000000000000000000002"}},
       kDegenerateCornersText},
      {"mirrored", {{"-2", "-1.5"}, {"2", "-1.5"}, {"2", "1.5"}}, kDegenerateCornersText},
      {"deeper than 1e4000",
       {{"-2e-4100", "1.5e-4100"}, {"2e-4100", "1.5e-4100"}, {"2e-4100", "-1.5e-4100"}},
       kCornersOutOfRangeText},
      {"stretched beyond 1e100",
       {{"0", "1.5"}, {"1e-101", "1.5"}, {"1e-101", "-1.5"}},
       kCornersOutOfRangeText},
      {"not a number", {{"-2", "1.5"}, {"2", "x"}, {"2", "-1.5"}}, "'x' is not a valid location value"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMapping mapping;
    mapping.SetLocation(MakeLocation("0.25", "-0.5", "3", "10", "2", "5"));
    const TLocation location = mapping.Location();
    const TCorners corners = mapping.Corners();
    int notifications = 0;
    mapping.SetOnChange([&](std::string_view) { ++notifications; });
    try {
      mapping.SetCorners(c.Corners, TCorner::RightTop);
      ADD_FAILURE() << "accepted";
    } catch (const EMappingError& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
    // The refused call must not notify before it throws.
    EXPECT_EQ(notifications, 0);
    const TLocation after = mapping.Location();
    EXPECT_EQ(after.CenterReal, location.CenterReal);
    EXPECT_EQ(after.CenterImaginary, location.CenterImaginary);
    EXPECT_EQ(after.Magnification, location.Magnification);
    EXPECT_EQ(after.RotationAngle, location.RotationAngle);
    EXPECT_EQ(after.Stretch, location.Stretch);
    EXPECT_EQ(after.SkewAngle, location.SkewAngle);
    EXPECT_EQ(mapping.Corners().RightTop.Real, corners.RightTop.Real);
  }
}

// ---------------------------------------------------------------- notification and refused values

class MappingNotification : public ::testing::Test {
 protected:
  // The handler records the caption and the spacing at the moment it runs, so a test can check
  // that derived values are already updated when it is called.
  void SetUp() override {
    FMapping.SetOnChange([this](std::string_view caption) {
      Captions.emplace_back(caption);
      SpacingSeen = FMapping.PixelSpacing();
    });
  }
  TMapping FMapping;
  std::vector<std::string> Captions;
  long double SpacingSeen = 0;
};

TEST(MappingNotifications, EachChangeReportsItsCaptionOnce) {
  using V = std::vector<std::string>;
  struct TCase {
    const char* Name;
    // A plain function pointer, so each row's lambda must capture nothing.
    void (*Run)(TMapping&);
    V Expected;
  } cases[] = {
      {"center", [](TMapping& m) { m.Center().SetValue("1", "-1"); }, V{"Center"}},
      {"magnification", [](TMapping& m) { m.Magnification().SetValue("10"); }, V{"Magnification"}},
      {"rotation", [](TMapping& m) { m.RotationAngle().SetValue("45"); }, V{"Rotation Angle"}},
      {"stretch", [](TMapping& m) { m.Stretch().SetValue("2"); }, V{"Stretch"}},
      {"skew", [](TMapping& m) { m.SkewAngle().SetValue("-30"); }, V{"Skew Angle"}},
      {"size", [](TMapping& m) { m.SetFullSize(800, 600); }, V{"Image Size"}},
      {"same size", [](TMapping& m) { m.SetFullSize(640, 480); }, V{}},
      {"same center", [](TMapping& m) { m.Center().SetValue("0", "0"); }, V{}},
      {"corner",
       [](TMapping& m) {
         m.SetCorner(TCorner::RightTop, {"2.5", "1.5"});
       },
       V{"Right Top"}},
      {"reset", [](TMapping& m) { m.ResetLocation(MakeLocation("-0.5", "0", "2")); }, V{"Reset Location"}},
      {"batched",
       [](TMapping& m) {
         m.BeginUpdate();
         m.Center().SetValue("1", "1");
         m.Magnification().SetValue("5");
         m.SetFullSize(100, 100);
         m.EndUpdate();
       },
       V{"Center"}},
      {"batched with a caption",
       [](TMapping& m) {
         m.BeginUpdate();
         m.Magnification().SetValue("5");
         m.BeginUpdate();
         m.Center().SetValue("1", "1");
         m.EndUpdate();
         m.EndUpdate("Zoom");
       },
       V{"Zoom"}},
      {"precision and region",
       [](TMapping& m) {
         m.SetPrecision(TPrecision::Extended);
         m.SetDigitCount(50);
         m.SetRegionOffset(5, 6);
       },
       V{}},
      {"refused magnification", [](TMapping& m) { m.Magnification().SetValue("0"); }, V{}},
      {"transformation", [](TMapping& m) { m.AddTransform(std::make_unique<TTransformCode>()); },
       V{"Add Transformation"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMapping mapping;
    std::vector<std::string> captions;
    mapping.SetOnChange([&](std::string_view caption) { captions.emplace_back(caption); });
    c.Run(mapping);
    EXPECT_EQ(captions, c.Expected);
  }
}

TEST_F(MappingNotification, DerivedValuesAreCurrentWhenTheHandlerRuns) {
  // At 640x480, magnification 4 gives 1/160/4 = 1/640, and the handler already sees that value.
  FMapping.Magnification().SetValue("4");
  EXPECT_EQ(SpacingSeen, 1.0L / 640);
  FMapping.BeginUpdate();
  // Inside an update the size is stored but the spacing is kept until EndUpdate. Then 1000x100
  // gives 0.03 / 4 = 0.0075.
  FMapping.SetFullSize(1000, 100);
  EXPECT_EQ(FMapping.PixelSpacing(), 1.0L / 640);  // inside an update: the old scale
  FMapping.EndUpdate();
  EXPECT_NEAR(SpacingSeen, 0.03L / 4, 1e-20L);
}

// Each refused location throws EMappingError and leaves every field as set before. Skew is refused
// at both +90 and -90, and magnification is refused at zero, below zero and above 1e4000.
TEST_F(MappingNotification, RefusedValuesChangeNothing) {
  struct TCase {
    const char* Name;
    TLocation Location;
  } cases[] = {
      {"zero magnification", MakeLocation("0", "0", "0")},
      {"negative magnification", MakeLocation("0", "0", "-3")},
      {"magnification above 1e4000", MakeLocation("0", "0", "1e4001")},
      {"zero stretch", MakeLocation("0", "0", "1", "0", "0")},
      {"stretch above 1e100", MakeLocation("0", "0", "1", "0", "1e101")},
      {"skew of 90 degrees", MakeLocation("0", "0", "1", "0", "1", "90")},
      {"skew of -90 degrees", MakeLocation("0", "0", "1", "0", "1", "-90")},
      {"center no number", MakeLocation("1..5", "0", "1")},
      {"angle no number", MakeLocation("0", "0", "1", "ten")},
  };
  FMapping.SetLocation(MakeLocation("0.5", "0.5", "2", "10", "1.5", "20"));
  // Cleared after the accepted SetLocation so that only notifications from the refused values
  // could remain.
  Captions.clear();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_THROW(FMapping.SetLocation(c.Location), EMappingError);
    const TLocation now = FMapping.Location();
    EXPECT_EQ(now.CenterReal, "0.5");
    EXPECT_EQ(now.Magnification, "2");
    EXPECT_EQ(now.Stretch, "1.5");
    EXPECT_EQ(now.SkewAngle, "20");
  }
  // SetValue reports refusal with false rather than throwing. 1e4000 itself is accepted, so the
  // upper bound is inclusive, and the digit count follows it.
  EXPECT_FALSE(FMapping.Magnification().SetValue("1e4001"));
  EXPECT_TRUE(FMapping.Magnification().SetValue("1e4000"));
  EXPECT_EQ(FMapping.Digits(), LocationDigits(1e4000L, 640, 480));
  // The accepted 1e4000 posted a caption, so the list is cleared again before the size checks.
  Captions.clear();
  struct TSize {
    int Width, Height;
    const char* Message;
  } sizes[] = {{0, 480, "The image size must be positive, not 0x480"},
               {640, -1, "The image size must be positive, not 640x-1"}};
  for (const TSize& s : sizes) {
    try {
      FMapping.SetFullSize(s.Width, s.Height);
      ADD_FAILURE() << "accepted";
    } catch (const EMappingError& e) {
      EXPECT_STREQ(e.what(), s.Message);
    }
  }
  EXPECT_EQ(FMapping.FullWidth(), 640);
  EXPECT_EQ(FMapping.FullHeight(), 480);
  EXPECT_TRUE(Captions.empty());
}

// The formula constants give the angles in radians (90 and 45 degrees become π/2 and π/4), keep
// the texts as given, and report the full image size.
TEST(MappingConstants, FollowTheLocationAndSize) {
  TMapping mapping;
  mapping.SetFullSize(800, 600);
  mapping.SetLocation(MakeLocation("1.5", "-2", "1e20", "90", "2", "45"));
  const TFormulaConstants& k = mapping.Constants();
  EXPECT_NEAR(Value(k.Angle()), 1.5707963267948966192L, 1e-18L);
  EXPECT_NEAR(Value(k.Skew()), 0.78539816339744830962L, 1e-18L);
  EXPECT_EQ(k.CenterReal(), "1.5");
  EXPECT_EQ(k.CenterImaginary(), "-2");
  EXPECT_EQ(k.Magnification(), "1e20");
  EXPECT_EQ(k.Stretch(), "2");
  EXPECT_EQ(k.Width(), 800);
  EXPECT_EQ(k.Height(), 600);
}

}  // namespace
}  // namespace zb::test
