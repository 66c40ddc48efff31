// Deep zooms: the same view at magnification 1e12 and 1e25 chooses extended and
// arbitrary precision by itself, and every pixel of a block in the middle of the
// image gets the iteration count of an MPFR iteration of that pixel's c, worked
// out from the location's texts as the mapping does. Both the built-in Mandelbrot
// and the one written in the formula language (data/Standard.zfm) are checked.
//
// The view is centred on c = i, a point whose orbit ends in a repelling cycle: the
// set around it looks alike at every depth, so the block shows dozens of
// iteration bands (and the centre pixel, c = i exactly, stays inside). A pixel
// whose count could move with rounding would make the comparison meaningless, so
// the reference is worked out at the engine's precision and at four times its
// bits, and the two must agree on every pixel: the view is one where rounding at
// the engine's precision cannot change a count.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "bignum/HugeBase.h"
#include "model/BuiltInReference.h"

namespace zb::test {
namespace {

constexpr int kWidth = 640, kHeight = 480;
// The block that is calculated, in the middle of the image.
constexpr TComputeRect kBlock{kWidth / 2 - 16, kHeight / 2 - 12, kWidth / 2 + 16, kHeight / 2 + 12};
constexpr int kMaxIterations = 2000;
constexpr const char* kCenterRe = "0";
constexpr const char* kCenterIm = "1";
// The outside coloring stores #numiter / 2048 as the gradient position, so that
// the indexed image holds 25 x the count (inside pixels: the solid slot).
constexpr const char* kCountColoring = "final:\n  #index = #numiter / 2048\n";
constexpr int kIndexPerIteration = 51200 / 2048;

// c of pixel (x, y) as decimal text with every digit of its value rounded to
// `bits` bits: center + ((x - hw) p, (hh - y) p) with p = 4 / (M W) (a 4:3 image,
// no rotation, stretch or skew), worked out exactly and rounded once.
std::pair<std::string, std::string> PixelC(const std::string& magnification, int x, int y, mpfr_prec_t bits) {
  constexpr mpfr_prec_t kExact = 1024;
  mpfr_t p, re, im, rounded;
  mpfr_inits2(kExact, p, re, im, static_cast<mpfr_ptr>(nullptr));
  mpfr_init2(rounded, bits);
  mpfr_set_str(p, magnification.c_str(), 10, MPFR_RNDN);
  mpfr_mul_ui(p, p, kWidth, MPFR_RNDN);
  mpfr_ui_div(p, 4, p, MPFR_RNDN);
  mpfr_mul_si(re, p, x - kWidth / 2, MPFR_RNDN);
  mpfr_mul_si(im, p, kHeight / 2 - y, MPFR_RNDN);
  mpfr_add_d(re, re, std::stod(kCenterRe), MPFR_RNDN);
  mpfr_add_d(im, im, std::stod(kCenterIm), MPFR_RNDN);
  const auto text = [&](mpfr_srcptr value) {
    mpfr_set(rounded, value, MPFR_RNDN);
    mpfr_exp_t exponent = 0;
    char* digits = mpfr_get_str(nullptr, &exponent, 10, 0, rounded, MPFR_RNDN);
    std::string result = digits;
    mpfr_free_str(digits);
    const bool negative = result[0] == '-';
    if (negative) result.erase(0, 1);
    return (negative ? "-0." : "0.") + result + "e" + std::to_string(exponent);
  };
  std::pair<std::string, std::string> c{text(re), text(im)};
  mpfr_clears(p, re, im, rounded, static_cast<mpfr_ptr>(nullptr));
  return c;
}

// The language's Mandelbrot with its defaults: z = 0; z = z^2 + c while |z| < 128
// (|z| is the squared modulus); the count is the number of iterations done,
// the one that bailed out included.
int LanguageReference(const std::string& re, const std::string& im, int maxIterations) {
  const TMpfr cx(re), cy(im), limit("128");
  TMpfr x, y;
  for (int n = 1; n <= maxIterations; ++n) {
    const TMpfr xy = x * y;
    const TMpfr next = (x * x - y * y) + cx;
    y = (xy + xy) + cy;
    x = next;
    if ((x * x + y * y - limit).ToDouble() >= 0) return n;
  }
  return maxIterations;
}

struct TDeepCase {
  const char* Magnification;
  bool BuiltIn;
  TPrecision Expected;
};

const TDeepCase kCases[] = {
    {"1e12", true, TPrecision::Extended},
    {"1e12", false, TPrecision::Extended},
    {"1e25", true, TPrecision::Arbitrary},
    {"1e25", false, TPrecision::Arbitrary},
};

TEST(DeepZoom, CountsMatchAnMpfrIterationOfEveryPixel) {
  for (const TDeepCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.Magnification << (c.BuiltIn ? " built-in" : " language"));
    TTestLayer layer(kWidth, kHeight);
    layer.SetLocation(kCenterRe, kCenterIm, c.Magnification);
    if (c.BuiltIn) {
      layer.SelectFormula("builtin:\n  type = 1\n", kMaxIterations);
    } else {
      ErrorManager().SetCurrent(&layer.Formula);
      layer.Formula.SelectEntry(std::string(ZB_DATA_DIR) + "/Standard.zfm", "Mandelbrot");
      ASSERT_FALSE(layer.Formula.HasError()) << layer.Formula.ErrorText();
      layer.Formula.MaxIterations().SetValue(kMaxIterations);
      layer.Formula.Periodicity().SetValue(0);
    }
    layer.Select(layer.Outside, kCountColoring, ".zcl");
    layer.Prepare();
    ASSERT_EQ(layer.Formula.Precision(), c.Expected);

    TComputeLinear compute(layer.Sources(), kBlock);
    compute.Execute();
    ASSERT_EQ(compute.State(), TComputeState::Complete);
    ASSERT_EQ(compute.Precision(), c.Expected);
    const mpfr_prec_t bits = c.Expected == TPrecision::Extended ? 64 : 32 * HugeWordCount(compute.Digits());

    std::set<int> counts;
    int mismatches = 0;
    for (int y = kBlock.Top; y < kBlock.Bottom; ++y) {
      for (int x = kBlock.Left; x < kBlock.Right; ++x) {
        int reference[2];
        for (int i = 0; i < 2; ++i) {
          const mpfr_prec_t precision = bits << (2 * i);
          TMpfr::Bits = precision;
          const auto [re, im] = PixelC(c.Magnification, x, y, precision);
          reference[i] =
              c.BuiltIn
                  ? Reference<TMpfr>(TBuiltInKind::Mandelbrot, "0", "0", "4", re, im, kMaxIterations).Count
                  : LanguageReference(re, im, kMaxIterations);
        }
        ASSERT_EQ(reference[0], reference[1]) << "a count that rounding moves at " << x << "," << y;
        const std::uint16_t index = layer.Image.IndexAt(x, y);
        const int count = index == kInsideSolidEntry ? kMaxIterations : index / kIndexPerIteration;
        if (count != reference[0] && ++mismatches <= 5)
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << count << " iterations, MPFR " << reference[0];
        counts.insert(reference[0]);
      }
    }
    EXPECT_EQ(mismatches, 0);
    // The block has structure: a misplaced or coarsened pixel would show.
    EXPECT_GE(counts.size(), 15u);
    EXPECT_TRUE(counts.contains(kMaxIterations));
  }
  TMpfr::Bits = 192;
}

}  // namespace
}  // namespace zb::test
