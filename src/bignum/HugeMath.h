#pragma once

#include <cstdint>

#include "bignum/HugeOper.h"

namespace zb {

// A number with the elementary functions. All are computed with guard words and rounded once to
// the receiver's length: error < 1 ulp (one unit of the receiver's last word), i.e. the result is
// one of the two representable neighbours of the exact value. They take their temporaries from
// the scratch area of THugeFloatOper, never from the constant and work-number slots; MakeThree
// and MakeMathWork complete those slots for compound operations built on these numbers (the
// processor's templates), which a derived class may serve from pools.
//
// Specials: sin, cos, tan of an infinity are NaN; exp(+inf) = +inf, exp(-inf) = 0; ln(0) = -inf,
// ln(negative) = NaN, ln(+inf) = +inf; arctan(+-inf) = +-pi/2; a NaN operand gives NaN. Results
// beyond the exponent range give infinity, below it zero.
//
// Argument reduction of sin, cos and tan (for |x| >= 1) uses the pi table of kHugeConstantWords
// words and takes as many words of it as the cancellation in x - k pi/2 needs. An argument with
// Exponent() > 1705 - WordCount() gives NaN (at 16384 digits from 2^128 on, at 20 digits from
// 2^54464 on). Only at the longest lengths, where the table has few words to spare, can an
// argument within about 2^-160 (relative) of a multiple of pi/2 lose accuracy.
class THugeFloatMath : public THugeFloatOper {
 public:
  explicit THugeFloatMath(int digits);
  THugeFloatMath(int digits, std::uint32_t* storage);
  ~THugeFloatMath() override;

  void Sin();
  void Cos();
  // this := sin(this), cosine := cos(old this), both computed at this number's length (the
  // cosine then rounded to, or extended with zeros to, its own length).
  void SinCos(THugeFloatBase& cosine);
  void Tan();  // sin / cos
  void Cot();  // cos / sin; cot(0) = +infinity
  void ArcTan();
  // this := atan2(this, x): the angle of the point (x, this) in -pi..pi. Zero is unsigned:
  // atan2(0, x) = 0 for x >= 0 (including x = 0) and pi for x < 0.
  void ArcTan2(const THugeFloatBase& x);
  // atan2(x, sqrt(1 - x^2)) and atan2(sqrt(1 - x^2), x), 1 - x^2 taken as (1 - x)(1 + x) so that
  // it stays exact near |x| = 1; NaN for |x| > 1.
  void ArcSin();
  void ArcCos();
  void Exp();
  void Ln();

 protected:
  virtual const THugeFloatMath* MakeThree();
  virtual THugeFloatMath* MakeMathWork();  // a number of this number's digits
  virtual void ReleaseMathWork(THugeFloatMath* work) noexcept;
};

// A complex number: two THugeFloatMath parts of one length.
class THugeComplex {
 public:
  explicit THugeComplex(int digits) : FReal(digits), FImaginary(digits) {}
  THugeComplex(const THugeComplex&) = delete;
  THugeComplex& operator=(const THugeComplex&) = delete;

  THugeFloatMath& Real() noexcept { return FReal; }
  THugeFloatMath& Imaginary() noexcept { return FImaginary; }
  const THugeFloatMath& Real() const noexcept { return FReal; }
  const THugeFloatMath& Imaginary() const noexcept { return FImaginary; }
  int Digits() const noexcept { return FReal.Digits(); }
  // Copies both values (rounded to this length).
  void Assign(const THugeComplex& source) noexcept {
    FReal.Assign(source.FReal);
    FImaginary.Assign(source.FImaginary);
  }

 private:
  THugeFloatMath FReal;
  THugeFloatMath FImaginary;
};

}  // namespace zb
