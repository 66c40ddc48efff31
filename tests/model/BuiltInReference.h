#pragma once

// Plain references of the built-in formulas' per-pixel algorithm, written from
// its description and independent of the routines under test: one template over
// the number type (double, long double, or an MPFR number of a fixed precision).
// Besides the iteration count they record z at every call of the colorings' loop
// code, and they can run the periodicity test of compiled loops.

#include <mpfr.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/FracBuiltIn.h"

namespace zb::test {

// An MPFR number of a fixed precision with the three operations the algorithm
// needs, each rounded to nearest.
class TMpfr {
 public:
  static inline mpfr_prec_t Bits = 192;

  TMpfr() { mpfr_init2(FValue, Bits), mpfr_set_zero(FValue, 1); }
  explicit TMpfr(const std::string& text) {
    mpfr_init2(FValue, Bits);
    mpfr_set_str(FValue, text.empty() ? "0" : text.c_str(), 10, MPFR_RNDN);
  }
  TMpfr(const TMpfr& other) {
    mpfr_init2(FValue, Bits);
    mpfr_set(FValue, other.FValue, MPFR_RNDN);
  }
  TMpfr& operator=(const TMpfr& other) {
    mpfr_set(FValue, other.FValue, MPFR_RNDN);
    return *this;
  }
  ~TMpfr() { mpfr_clear(FValue); }

  friend TMpfr operator+(const TMpfr& a, const TMpfr& b) { return Apply(mpfr_add, a, b); }
  friend TMpfr operator-(const TMpfr& a, const TMpfr& b) { return Apply(mpfr_sub, a, b); }
  friend TMpfr operator*(const TMpfr& a, const TMpfr& b) { return Apply(mpfr_mul, a, b); }

  double ToDouble() const { return mpfr_get_d(FValue, MPFR_RNDN); }
  // The leading 64 bits, truncated (as the arbitrary-precision numbers convert).
  long double AbsTruncated() const { return std::fabs(mpfr_get_ld(FValue, MPFR_RNDZ)); }
  long double ToExtended() const { return mpfr_get_ld(FValue, MPFR_RNDN); }

 private:
  using TOperation = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_srcptr, mpfr_rnd_t);
  static TMpfr Apply(TOperation operation, const TMpfr& a, const TMpfr& b) {
    TMpfr result;
    operation(result.FValue, a.FValue, b.FValue, MPFR_RNDN);
    return result;
  }
  mpfr_t FValue;
};

inline double ToDouble(double value) { return value; }
inline double ToDouble(long double value) { return static_cast<double>(value); }
inline double ToDouble(const TMpfr& value) { return value.ToDouble(); }

template <class T>
T FromText(const std::string& text) {
  if constexpr (std::is_same_v<T, TMpfr>)
    return TMpfr(text);
  else if constexpr (std::is_same_v<T, double>)
    return text.empty() ? 0.0 : std::strtod(text.c_str(), nullptr);
  else
    return text.empty() ? 0.0L : std::strtold(text.c_str(), nullptr);
}

inline std::uint32_t High(double value) { return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(value) >> 32); }

// The periodicity test's settings (as the engine writes them for a pixel).
struct TRefPeriodicity {
  std::uint32_t Start = 0;  // the test runs while the counter is below it
  int Reload = 4;           // max(round(log10(maximum)), 4)
  long double Tolerance = 0;
};

// Whether z came back to the saved z: at double and extended precision each part's
// distance is rounded to a single and compared with the tolerance rounded to a
// single; at arbitrary precision the distance's leading 64 bits are compared.
inline bool Within(double a, double b, const TRefPeriodicity& p) {
  return std::bit_cast<std::uint32_t>(static_cast<float>(std::fabs(a - b))) <=
         std::bit_cast<std::uint32_t>(static_cast<float>(p.Tolerance));
}
inline bool Within(long double a, long double b, const TRefPeriodicity& p) {
  return std::bit_cast<std::uint32_t>(static_cast<float>(std::fabs(a - b))) <=
         std::bit_cast<std::uint32_t>(static_cast<float>(p.Tolerance));
}
inline bool Within(const TMpfr& a, const TMpfr& b, const TRefPeriodicity& p) {
  return (a - b).AbsTruncated() <= p.Tolerance;
}

template <class T>
struct TOrbit {
  int Count = 0;
  bool Inside = false;
  T X, Y;
  std::vector<T> LoopX, LoopY;  // z at every run of the colorings' loop code
};

// One pixel: `pixel` is c (Mandelbrot) or the first z (Julia); `param` is start
// or seed.
template <class T>
TOrbit<T> Reference(TBuiltInKind kind, const std::string& paramRe, const std::string& paramIm,
                    const std::string& bailout, const std::string& pixelRe, const std::string& pixelIm, int maxIter,
                    const TRefPeriodicity* periodicity = nullptr) {
  const std::uint32_t limit = High(ToDouble(FromText<T>(bailout)));
  T x, y, cx, cy;
  std::uint32_t counter = 0;
  auto step = [&] {
    const T xy = x * y;
    const T re = (x * x - y * y) + cx;
    y = (xy + xy) + cy;
    x = re;
  };
  if (kind == TBuiltInKind::Mandelbrot) {
    cx = FromText<T>(pixelRe), cy = FromText<T>(pixelIm);
    x = FromText<T>(paramRe), y = FromText<T>(paramIm);
    step();  // not tested
    counter = static_cast<std::uint32_t>(maxIter > 1 ? maxIter - 1 : 1);
  } else {
    x = FromText<T>(pixelRe), y = FromText<T>(pixelIm);
    cx = FromText<T>(paramRe), cy = FromText<T>(paramIm);
    counter = static_cast<std::uint32_t>(maxIter);
  }
  TOrbit<T> orbit;
  T savedX = FromText<T>(""), savedY = FromText<T>("");
  int mask = periodicity != nullptr ? 2 * periodicity->Reload + 1 : 0;
  int countdown = periodicity != nullptr ? periodicity->Reload : 0;
  while (counter != 0) {
    step();
    if (High(ToDouble(x * x + y * y)) > limit) {
      --counter;
      break;
    }
    orbit.LoopX.push_back(x);
    orbit.LoopY.push_back(y);
    if (periodicity != nullptr && counter < periodicity->Start) {
      if ((counter & static_cast<std::uint32_t>(mask)) != 0) {
        if (Within(x, savedX, *periodicity) && Within(y, savedY, *periodicity)) {
          counter = 0;
          break;
        }
      } else {
        savedX = x, savedY = y;
        if (--countdown == 0) countdown = periodicity->Reload, mask = mask * 2 + 1;
      }
    }
    --counter;
  }
  orbit.Count = maxIter - static_cast<int>(counter);
  orbit.Inside = counter == 0;
  orbit.X = x, orbit.Y = y;
  return orbit;
}

}  // namespace zb::test
