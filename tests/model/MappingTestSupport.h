#pragma once

// The mapping's tests: an MPFR evaluation of the pixel mapping from the location's
// decimal texts (the independent oracle), a pixel record with its number objects
// for every precision, and transformations compiled from source text.

#include <gmp.h>
#include <gtest/gtest.h>
#include <mpfr.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bignum/HugeFPU.h"
#include "bignum/HugeMath.h"
#include "codegen/FracAbstractFormula.h"
#include "codegen/FracPixelRecord.h"
#include "model/FracMapping.h"

namespace zb::test {

class TMpfr {
 public:
  explicit TMpfr(mpfr_prec_t bits) { mpfr_init2(FValue, bits); }
  ~TMpfr() { mpfr_clear(FValue); }
  TMpfr(const TMpfr&) = delete;
  TMpfr& operator=(const TMpfr&) = delete;
  operator mpfr_ptr() { return FValue; }
  operator mpfr_srcptr() const { return FValue; }

 private:
  mpfr_t FValue;
};

// The exact value of one of our numbers.
inline void ToMpfr(mpfr_ptr out, const THugeFloatBase& x) {
  ASSERT_TRUE(x.IsFinite());
  mpz_t z;
  mpz_init(z);
  mpz_import(z, static_cast<std::size_t>(x.WordCount()), -1, 4, 0, 0, x.Words());
  if (x.Negative()) mpz_neg(z, z);
  const int rc = mpfr_set_z_2exp(out, z, 32L * (x.Exponent() - x.WordCount() + 1), MPFR_RNDN);
  mpz_clear(z);
  ASSERT_EQ(rc, 0) << "inexact conversion to MPFR";
}

inline void SetText(mpfr_ptr out, const std::string& text) {
  ASSERT_EQ(mpfr_set_str(out, text.c_str(), 10, MPFR_RNDN), 0) << text;
}

// The pixel mapping of (x, y) worked out from the location texts with `bits` bits
// (far more than any working precision, so the result is exact for the tests),
// with the size of the terms that rounding errors scale with:
//   Bound = |center| + (|dy t| + |x - hw|) / s * p + |dy| p  per part.
struct TExactPixel {
  explicit TExactPixel(mpfr_prec_t bits) : Re(bits), Im(bits), BoundRe(bits), BoundIm(bits) {}
  TMpfr Re, Im, BoundRe, BoundIm;
};

inline void ExactPixel(const TLocation& l, int width, int height, long double x, long double y,
                       TExactPixel& out) {
  const mpfr_prec_t bits = mpfr_get_prec(out.Re);
  TMpfr cre(bits), cim(bits), m(bits), angle(bits), sine(bits), cosine(bits), t(bits), s(bits), p(bits),
      pi(bits);
  TMpfr dx(bits), dy(bits), u(bits), a(bits), b(bits);
  SetText(cre, l.CenterReal);
  SetText(cim, l.CenterImaginary);
  SetText(m, l.Magnification);
  SetText(s, l.Stretch);
  mpfr_const_pi(pi, MPFR_RNDN);
  SetText(angle, l.RotationAngle);
  mpfr_mul(angle, angle, pi, MPFR_RNDN);
  mpfr_div_ui(angle, angle, 180, MPFR_RNDN);
  mpfr_sin_cos(sine, cosine, angle, MPFR_RNDN);
  SetText(t, l.SkewAngle);
  mpfr_mul(t, t, pi, MPFR_RNDN);
  mpfr_div_ui(t, t, 180, MPFR_RNDN);
  mpfr_neg(t, t, MPFR_RNDN);
  mpfr_tan(t, t, MPFR_RNDN);
  const bool wide = 4LL * height < 3LL * width;
  mpfr_mul_ui(p, m, static_cast<unsigned long>(wide ? height : width), MPFR_RNDN);
  mpfr_ui_div(p, wide ? 3 : 4, p, MPFR_RNDN);
  mpfr_set_ld(dy, static_cast<long double>(height / 2) - y, MPFR_RNDN);  // exact
  mpfr_set_ld(u, x - static_cast<long double>(width / 2), MPFR_RNDN);
  mpfr_mul(dx, dy, t, MPFR_RNDN);
  mpfr_add(dx, dx, u, MPFR_RNDN);
  mpfr_div(dx, dx, s, MPFR_RNDN);
  // re = cre + (dx cos - dy sin) p, im = cim + (dy cos + dx sin) p
  mpfr_mul(a, dx, cosine, MPFR_RNDN);
  mpfr_mul(b, dy, sine, MPFR_RNDN);
  mpfr_sub(a, a, b, MPFR_RNDN);
  mpfr_mul(a, a, p, MPFR_RNDN);
  mpfr_add(out.Re, cre, a, MPFR_RNDN);
  mpfr_mul(a, dy, cosine, MPFR_RNDN);
  mpfr_mul(b, dx, sine, MPFR_RNDN);
  mpfr_add(a, a, b, MPFR_RNDN);
  mpfr_mul(a, a, p, MPFR_RNDN);
  mpfr_add(out.Im, cim, a, MPFR_RNDN);
  // bounds
  mpfr_mul(a, dy, t, MPFR_RNDN);
  mpfr_abs(a, a, MPFR_RNDN);
  mpfr_abs(b, u, MPFR_RNDN);
  mpfr_add(a, a, b, MPFR_RNDN);
  mpfr_div(a, a, s, MPFR_RNDN);
  mpfr_abs(b, dy, MPFR_RNDN);
  mpfr_add(a, a, b, MPFR_RNDN);
  mpfr_mul(a, a, p, MPFR_RNDN);
  mpfr_abs(b, cre, MPFR_RNDN);
  mpfr_add(out.BoundRe, a, b, MPFR_RNDN);
  mpfr_abs(b, cim, MPFR_RNDN);
  mpfr_add(out.BoundIm, a, b, MPFR_RNDN);
}

// |ours - exact| / bound in units of 2^-precisionBits: how many roundings of the
// working precision the error amounts to.
inline double RelativeError(mpfr_srcptr ours, mpfr_srcptr exact, mpfr_srcptr bound, long precisionBits) {
  TMpfr d(mpfr_get_prec(exact) + 64);
  mpfr_sub(d, ours, exact, MPFR_RNDN);
  mpfr_abs(d, d, MPFR_RNDN);
  mpfr_div(d, d, bound, MPFR_RNDN);
  mpfr_mul_2si(d, d, precisionBits, MPFR_RNDN);
  return mpfr_get_d(d, MPFR_RNDU);
}

// Bits every rounding of a precision keeps at least: 53, 64, or all words but the
// leading one of an arbitrary-precision number.
inline long PrecisionBits(TPrecision precision, int digits) {
  switch (precision) {
    case TPrecision::Double:
      return 53;
    case TPrecision::Extended:
      return 64;
    case TPrecision::Arbitrary:
      break;
  }
  return 32L * (HugeWordCount(digits) - 1);
}

// A pixel record of one precision; at arbitrary precision with its eleven number
// objects and a processor of `digits` digits.
class TTestRecord {
 public:
  TTestRecord(TPrecision precision, int digits) : FRecord(precision) {
    if (precision != TPrecision::Arbitrary) return;
    FProcessor = std::make_unique<THugeProcessor>(digits);
    void** cells = &FRecord.HugeVars().Z[0];
    for (int i = 0; i < 11; ++i) {
      FNumbers.push_back(std::make_unique<THugeFloatMath>(digits));
      cells[i] = FNumbers.back().get();
    }
  }
  void* Data() { return FRecord.Data(); }
  TCommonFractalVars& Common() { return FRecord.Common(); }
  THugeProcessor* Processor() { return FProcessor.get(); }
  TPrecision Precision() const { return FRecord.Precision(); }

  // Pixel (part 0 real, 1 imaginary) exactly, into an MPFR value of enough bits.
  void Pixel(int part, mpfr_ptr out) {
    switch (FRecord.Precision()) {
      case TPrecision::Double:
        mpfr_set_d(out, FRecord.DoubleVars().Pixel[part], MPFR_RNDN);
        return;
      case TPrecision::Extended:
        mpfr_set_ld(out, FRecord.ExtendedVars().Pixel[part], MPFR_RNDN);
        return;
      case TPrecision::Arbitrary:
        break;
    }
    ToMpfr(out, *static_cast<const THugeFloatBase*>(FRecord.HugeVars().Pixel[part]));
  }
  long double PixelValue(int part) {
    switch (FRecord.Precision()) {
      case TPrecision::Double:
        return FRecord.DoubleVars().Pixel[part];
      case TPrecision::Extended:
        return FRecord.ExtendedVars().Pixel[part];
      case TPrecision::Arbitrary:
        break;
    }
    return static_cast<const THugeFloatBase*>(FRecord.HugeVars().Pixel[part])->ToExtended();
  }
  long double ScreenPixelValue(int part) {
    switch (FRecord.Precision()) {
      case TPrecision::Double:
        return FRecord.DoubleVars().ScreenPixel[part];
      case TPrecision::Extended:
        return FRecord.ExtendedVars().ScreenPixel[part];
      case TPrecision::Arbitrary:
        break;
    }
    return static_cast<const THugeFloatBase*>(FRecord.HugeVars().ScreenPixel[part])->ToExtended();
  }

 private:
  TPixelRecord FRecord;
  std::unique_ptr<THugeProcessor> FProcessor;
  std::vector<std::unique_ptr<THugeFloatMath>> FNumbers;
};

// "prefix" followed by pseudo-random decimal digits up to `count` digits after the
// point (a deep-zoom center carries that many).
inline std::string LongDecimal(const std::string& prefix, int count, std::uint32_t seed) {
  std::string text = prefix;
  const std::size_t point = text.find('.');
  int have = point == std::string::npos ? 0 : static_cast<int>(text.size() - point - 1);
  if (point == std::string::npos) text += '.';
  for (std::uint32_t s = seed * 2654435761u + 7; have < count; ++have) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    text += static_cast<char>('0' + s % 10);
  }
  return text;
}

// Transformation entries compiled from text written into a temporary folder.
class TTransformSources {
 public:
  TTransformSources() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    FFolder =
        std::filesystem::temp_directory_path() / ("zb-mapping-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(FFolder);
  }
  ~TTransformSources() {
    std::error_code error;
    std::filesystem::remove_all(FFolder, error);
  }
  TTransformSources(const TTransformSources&) = delete;
  TTransformSources& operator=(const TTransformSources&) = delete;

  // A transformation selected from a one-entry file; its compile errors fail the test.
  std::unique_ptr<TTransformCode> Make(const std::string& entry, const std::string& body,
                                       TPrecision precision, int digits = 0) {
    const std::filesystem::path path = FFolder / (entry + ".zxf");
    std::ofstream(path, std::ios::binary) << entry << " {\n" << body << "\n}\n";
    auto transform = std::make_unique<TTransformCode>();
    transform->SetPrecision(precision, digits);
    transform->SelectEntry(path.string(), entry);
    EXPECT_FALSE(transform->HasError()) << entry << ": " << transform->ErrorText();
    EXPECT_TRUE(transform->HasCode()) << entry;
    return transform;
  }

 private:
  std::filesystem::path FFolder;
};

}  // namespace zb::test
