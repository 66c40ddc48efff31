#pragma once
// The benchmarks' MPFR reference of the built-in Mandelbrot: z starts at c, each step
// forms x^2 and y^2 once and tests |z|^2 > 4 after it, as the built-in does.

#include <mpfr.h>

namespace zb::bench {

class TMpfrMandelbrot {
 public:
  explicit TMpfrMandelbrot(mpfr_prec_t bits) {
    for (mpfr_ptr v : {FX, FY, FXX, FYY, FXY, FD}) mpfr_init2(v, bits);
  }
  ~TMpfrMandelbrot() {
    for (mpfr_ptr v : {FX, FY, FXX, FYY, FXY, FD}) mpfr_clear(v);
  }
  TMpfrMandelbrot(const TMpfrMandelbrot&) = delete;
  TMpfrMandelbrot& operator=(const TMpfrMandelbrot&) = delete;

  // The iteration count of c (maxIter for a point that stays inside).
  int Count(mpfr_srcptr cx, mpfr_srcptr cy, int maxIter) {
    mpfr_set(FX, cx, MPFR_RNDN);
    mpfr_set(FY, cy, MPFR_RNDN);
    mpfr_sqr(FXX, FX, MPFR_RNDN);
    mpfr_sqr(FYY, FY, MPFR_RNDN);
    int n = maxIter - 1;
    for (; n != 0; --n) {
      mpfr_mul(FXY, FX, FY, MPFR_RNDN);
      mpfr_mul_2ui(FXY, FXY, 1, MPFR_RNDN);
      mpfr_sub(FX, FXX, FYY, MPFR_RNDN);
      mpfr_add(FX, FX, cx, MPFR_RNDN);
      mpfr_add(FY, FXY, cy, MPFR_RNDN);
      mpfr_sqr(FXX, FX, MPFR_RNDN);
      mpfr_sqr(FYY, FY, MPFR_RNDN);
      mpfr_add(FD, FXX, FYY, MPFR_RNDN);
      if (mpfr_cmp_ui(FD, 4) > 0) {
        --n;
        break;
      }
    }
    return maxIter - n;
  }

 private:
  mpfr_t FX, FY, FXX, FYY, FXY, FD;
};

}  // namespace zb::bench
