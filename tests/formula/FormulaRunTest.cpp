// Formulas written in the formula language, compiled and run point by point,
// against the same arithmetic in C++.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>

#include "FormulaHarness.h"

namespace zb::test {
namespace {

// The arithmetic of TCell throughout: plain double arithmetic is what the x87 code
// does at double precision (53-bit precision control), long double at extended.
template <class TCell>
using TStep = std::function<void(TCell& x, TCell& y, TCell cx, TCell cy)>;

// Counts from 1 and returns at the first n where the modulus is not below the bailout or n reaches
// maxIter. Because of the negated comparison, a NaN modulus also stops the loop. A point escaping
// exactly at maxIter returns maxIter, the same as one that never escapes.
template <class TCell>
int ReferenceCount(TCell cx, TCell cy, int maxIter, const TStep<TCell>& step, long double bailout,
                   bool startAtPixel = false) {
  TCell x = startAtPixel ? cx : 0, y = startAtPixel ? cy : 0;
  for (int n = 1;; ++n) {
    step(x, y, cx, cy);
    const TCell modulus = static_cast<TCell>(x) * x + static_cast<TCell>(y) * y;
    if (!(modulus < bailout) || n == maxIter) return n;
  }
}

// Each product is rounded to TCell before it is summed, and 2xy is formed as xy + xy, giving the
// rounding sequence of the formula at that precision.
template <class TCell>
void MandelbrotStep(TCell& x, TCell& y, TCell cx, TCell cy) {
  const TCell xx = static_cast<TCell>(x) * x, yy = static_cast<TCell>(y) * y;
  const TCell xy = static_cast<TCell>(x) * y;
  const TCell re = (xx - yy) + cx;
  const TCell im = (xy + xy) + cy;
  x = static_cast<TCell>(re);
  y = static_cast<TCell>(im);
}

template <class TCell>
void BurningShipStep(TCell& x, TCell& y, TCell cx, TCell cy) {
  // The absolute values are taken before squaring. The cross term is ax*ay + ay*ax, which equals
  // 2|x||y|.
  const TCell ax = std::fabs(x), ay = std::fabs(y);
  const TCell re = (ax * ax - ay * ay) + cx;
  const TCell im = (ax * ay + ay * ax) + cy;
  x = static_cast<TCell>(re);
  y = static_cast<TCell>(im);
}

// Julia set of c = -0.8 + 0.156i, z starting at the pixel.
template <class TCell>
void JuliaStep(TCell& x, TCell& y, TCell, TCell) {
  // The Julia constants are rounded to TCell once; the pixel arguments are ignored because z
  // itself starts at the pixel.
  const TCell xx = static_cast<TCell>(x) * x, yy = static_cast<TCell>(y) * y;
  const TCell xy = static_cast<TCell>(x) * y;
  const TCell re = (xx - yy) + static_cast<TCell>(-0.8L);
  const TCell im = (xy + xy) + static_cast<TCell>(0.156L);
  x = static_cast<TCell>(re);
  y = static_cast<TCell>(im);
}

// Holds one reference step per precision. StartAtPixel makes ReferenceCount begin at the pixel
// instead of 0.
struct TClassicCase {
  const char* Name;
  const char* Body;
  void (*DoubleStep)(double&, double&, double, double);
  void (*ExtendedStep)(long double&, long double&, long double, long double);
  bool StartAtPixel = false;
};

// The z*z and sqr forms of the Mandelbrot set share one reference step, so both must round alike.
// Only the Julia row starts at the pixel.
const TClassicCase kClassics[] = {
    {"Mandelbrot", "z = 0, c = #pixel:\n  z = z*z + c\n  |z| < 4", MandelbrotStep<double>,
     MandelbrotStep<long double>},
    {"MandelbrotSqr", "init:\n  z = 0\nloop:\n  z = sqr(z) + #pixel\nbailout:\n  |z| < 4", MandelbrotStep<double>,
     MandelbrotStep<long double>},
    {"BurningShip", "z = 0:\n  z = sqr(abs(z)) + #pixel\n  |z| < 4", BurningShipStep<double>,
     BurningShipStep<long double>},
    {"Julia", "z = #pixel:\n  z = z^2 + (-0.8, 0.156)\n  |z| < 4", JuliaStep<double>, JuliaStep<long double>, true},
};

class ClassicFormulas : public ::testing::TestWithParam<std::tuple<TClassicCase, TPrecision>> {};

// Runs a 16 by 12 grid and requires each count to equal the C++ reference exactly.
TEST_P(ClassicFormulas, CountsMatchTheSameArithmeticInCpp) {
  const auto& [c, precision] = GetParam();
  TFormulaHarness harness(TestName());
  ASSERT_EQ(harness.Compile(c.Body, precision), "");
  constexpr int kMaxIter = 200;
  int inside = 0, total = 0;
  for (int row = 0; row < 12; ++row) {
    for (int column = 0; column < 16; ++column) {
      // cx runs from -2.1 to 0.9 in steps of 0.2; cy runs from -1.2 to 1.2 in steps of 2.4/11.
      const long double cx = -2.1L + 3.0L * column / 15;
      const long double cy = -1.2L + 2.4L * row / 11;
      // The extended reference parses this same text with stold, so both sides start from one long
      // double.
      const std::string re = PrecisionText(cx, precision), im = PrecisionText(cy, precision);
      harness.Run->RunPoint(re, im, kMaxIter);
      const int expected =
          precision == TPrecision::Double
              ? ReferenceCount<double>(static_cast<double>(cx), static_cast<double>(cy), kMaxIter, c.DoubleStep, 4,
                                       c.StartAtPixel)
              : ReferenceCount<long double>(std::stold(re), std::stold(im), kMaxIter, c.ExtendedStep, 4,
                                            c.StartAtPixel);
      // ASSERT stops the test at the first mismatching point and prints its coordinates.
      ASSERT_EQ(harness.Run->Iterations(), expected) << re << ", " << im;
      // A point is reported inside exactly when its count reached the limit.
      EXPECT_EQ(harness.Run->Inside(), expected == kMaxIter);
      inside += expected == kMaxIter;
      ++total;
    }
  }
  // With 192 points, between 6 and 141 must be inside, so both outcomes occur on the grid.
  EXPECT_GT(inside, 5);  // both kinds of point on the grid
  EXPECT_LT(inside, total - 50);
}

INSTANTIATE_TEST_SUITE_P(All, ClassicFormulas,
                         ::testing::Combine(::testing::ValuesIn(kClassics),
                                            ::testing::Values(TPrecision::Double, TPrecision::Extended)),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).Name) +
                                  (std::get<1>(param.param) == TPrecision::Double ? "Double" : "Extended");
                         });

// Newton's method for z^3 - 1 from the pixel, stopping once a step moves z by no more
// than 1e-6 (|z - zold| is the squared distance). The division is left × conj(right)
// × (1 / |right|^2) in the templates; the reference does the same in the cell type.
template <class TCell>
int NewtonCount(TCell cx, TCell cy, int maxIter) {
  using L = TCell;
  // Starts at the pixel and computes z2, the numerator z2*z - 1 and the derivative 3*z2. It
  // divides by multiplying with the conjugate and the reciprocal of the squared modulus, in the
  // same order as the formula. A NaN distance stops the loop through the negated comparison.
  TCell x = cx, y = cy;
  // A move of 1e-6 written as a squared distance, rounded to TCell.
  const L limit = static_cast<TCell>(1e-12L);
  for (int n = 1;; ++n) {
    // The old z is saved before the step, as zold = z does in the formula.
    const TCell ox = x, oy = y;
    const TCell x2 = static_cast<TCell>(static_cast<L>(x) * x - static_cast<L>(y) * y);
    const TCell y2 = static_cast<TCell>(static_cast<L>(x) * y + static_cast<L>(y) * x);
    const L nx = (static_cast<L>(x2) * x - static_cast<L>(y2) * y) - 1;
    const L ny = static_cast<L>(x2) * y + static_cast<L>(y2) * x;
    const L dx = static_cast<L>(x2) * 3, dy = static_cast<L>(y2) * 3;
    const L r = 1 / (dx * dx + dy * dy);
    // (n · conj(d)) · r, with r = 1/|d|².
    const L qx = (nx * dx + ny * dy) * r, qy = (ny * dx - nx * dy) * r;
    x = static_cast<TCell>(x - qx);
    y = static_cast<TCell>(y - qy);
    const L ex = static_cast<L>(x) - ox, ey = static_cast<L>(y) - oy;
    if (!(ex * ex + ey * ey > limit) || n == maxIter) return n;
  }
}

// The Phoenix Julia set: z' = z^2 + p.re + p.im * y, y = z, p = 0.56667 - 0.5i.
template <class TCell>
int PhoenixCount(TCell cx, TCell cy, int maxIter) {
  using L = TCell;
  // pr and pi are the real and imaginary parts of p (pi is not the circle constant), both rounded
  // to TCell. px and py hold the previous z, starting at 0 like y in the formula.
  const L pr = static_cast<TCell>(0.56667L), pi = static_cast<TCell>(-0.5L);
  TCell x = cx, y = cy, px = 0, py = 0;
  for (int n = 1;; ++n) {
    const TCell tx = x, ty = y;
    const L xx = static_cast<L>(x) * x, yy = static_cast<L>(y) * y, xy = static_cast<L>(x) * y;
    // Both parts of the previous z are scaled by the real number -0.5, as "+ -0.5 * y" does in the
    // formula.
    x = static_cast<TCell>(((xx - yy) + pr) + pi * px);
    y = static_cast<TCell>((xy + xy) + pi * py);
    px = tx;
    py = ty;
    // The bailout |z| < 4 is tested on the new z.
    if (!(static_cast<L>(x) * x + static_cast<L>(y) * y < 4) || n == maxIter) return n;
  }
}

struct TIteratedCase {
  const char* Name;
  const char* Body;
  int (*DoubleCount)(double, double, int);
  int (*ExtendedCount)(long double, long double, int);
};

const TIteratedCase kIterated[] = {
    {"Newton",
     "init:\n  z = #pixel\n  complex zold = 0\nloop:\n  zold = z\n  complex z2 = z * z\n"
     "  z = z - (z2 * z - 1) / (3 * z2)\nbailout:\n  |z - zold| > 1e-12",
     NewtonCount<double>, NewtonCount<long double>},
    {"Phoenix",
     "init:\n  z = #pixel\n  complex y = 0\nloop:\n  complex t = z\n  z = sqr(z) + 0.56667 + -0.5 * y\n"
     "  y = t\nbailout:\n  |z| < 4",
     PhoenixCount<double>, PhoenixCount<long double>},
};

class IteratedFormulas : public ::testing::TestWithParam<std::tuple<TIteratedCase, TPrecision>> {};

// Checks every point, keeps going after a mismatch, and also totals the mismatches. The spread
// between the longest and shortest count must exceed 10.
TEST_P(IteratedFormulas, CountsMatchTheSameArithmeticInCpp) {
  const auto& [c, precision] = GetParam();
  TFormulaHarness harness(TestName());
  ASSERT_EQ(harness.Compile(c.Body, precision), "");
  constexpr int kMaxIter = 200;
  // shortest starts at kMaxIter so the first point lowers it.
  int differing = 0, longest = 0, shortest = kMaxIter;
  for (int row = 0; row < 12; ++row) {
    for (int column = 0; column < 16; ++column) {
      // cx runs from -1.6 to 1.6 and cy from -1.3 to 1.3 on a 16 by 12 grid.
      const long double cx = -1.6L + 3.2L * column / 15;
      const long double cy = -1.3L + 2.6L * row / 11;
      const std::string re = PrecisionText(cx, precision), im = PrecisionText(cy, precision);
      harness.Run->RunPoint(re, im, kMaxIter);
      const int expected = precision == TPrecision::Double
                               ? c.DoubleCount(static_cast<double>(cx), static_cast<double>(cy), kMaxIter)
                               : c.ExtendedCount(std::stold(re), std::stold(im), kMaxIter);
      differing += harness.Run->Iterations() != expected;
      EXPECT_EQ(harness.Run->Iterations(), expected) << c.Name << " " << re << ", " << im;
      longest = std::max(longest, expected);
      shortest = std::min(shortest, expected);
    }
  }
  EXPECT_EQ(differing, 0);
  EXPECT_GT(longest - shortest, 10);  // the grid is not flat
}

INSTANTIATE_TEST_SUITE_P(All, IteratedFormulas,
                         ::testing::Combine(::testing::ValuesIn(kIterated),
                                            ::testing::Values(TPrecision::Double, TPrecision::Extended)),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).Name) +
                                  (std::get<1>(param.param) == TPrecision::Double ? "Double" : "Extended");
                         });

// At 40 digits the counts agree with the extended ones except where rounding
// legitimately differs (points whose orbit passes the bailout by less than the
// extended precision's error).
TEST(ClassicFormulasArbitrary, CountsAgreeWithExtendedAlmostEverywhere) {
  // The Mandelbrot body of kClassics[0] at 40 digits, against the extended reference on a 12 by 8
  // grid with a limit of 100.
  TFormulaHarness harness(TestName());
  ASSERT_EQ(harness.Compile(kClassics[0].Body, TPrecision::Arbitrary, 40), "");
  constexpr int kMaxIter = 100;
  int differing = 0, total = 0;
  for (int row = 0; row < 8; ++row) {
    for (int column = 0; column < 12; ++column) {
      // Six-decimal text from std::to_string feeds both sides; the reference parses it with stold.
      const std::string re = std::to_string(-2.1 + 3.0 * column / 11), im = std::to_string(-1.2 + 2.4 * row / 7);
      harness.Run->RunPoint(re, im, kMaxIter);
      const int expected = ReferenceCount<long double>(std::stold(re), std::stold(im), kMaxIter,
                                                       MandelbrotStep<long double>, 4);
      differing += harness.Run->Iterations() != expected;
      ++total;
    }
  }
  // At most 2 of the 96 points may differ.
  EXPECT_LE(differing, 2) << "of " << total;
}

}  // namespace
}  // namespace zb::test
