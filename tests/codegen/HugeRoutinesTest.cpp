// The per-template routines of the arbitrary-precision processor against MPFR: each routine runs
// on a full stack (sentinels below its operands), with its result, its stack effect, its integer
// answer, the work pool and allocations checked.
#include "codegen/HugeRoutines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bignum/HugeFPUAllocations.h"
#include "bignum/HugeTestSupport.h"

namespace zb {
namespace {

using test::TMpfr;

// Bit precision of every TR. A TR reads it once, when it is constructed, so values made before a
// change keep their old precision. SomeRoutinesAt1000Digits raises it and puts back 640 at its
// end, so the later tests work at the default again.
mpfr_prec_t gRefBits = 640;

// An MPFR value at the reference precision.
struct TR : TMpfr {
  // Starts at +0 rather than MPFR's NaN. Parts a reference never writes, such as the imaginary
  // part of a real result or of a FloatPower result, therefore read as zero.
  TR() : TMpfr(gRefBits) { mpfr_set_zero(get(), 1); }
};
// A complex reference value: real part in Re, imaginary part in Im, both at gRefBits.
struct TC {
  TR Re, Im;
};

// Rounds to nearest into r's precision, so x may be wider or narrower than r.
void Copy(TR& r, mpfr_srcptr x) { mpfr_set(r, x, MPFR_RNDN); }
// Our zero has no sign; MPFR's results may carry one.
void Unsign(mpfr_ptr x) {
  // mpfr_set_zero with sign 1 gives +0, so -0 and +0 become the same value. CAngle relies on this:
  // atan2(-0, -1) would be -pi, while atan2(+0, -1) is pi.
  if (mpfr_zero_p(x)) mpfr_set_zero(x, 1);
}
void CSet(TC& r, const TC& a) {
  Copy(r.Re, a.Re);
  Copy(r.Im, a.Im);
}
void CAdd(TC& r, const TC& a, const TC& b) {
  mpfr_add(r.Re, a.Re, b.Re, MPFR_RNDN);
  mpfr_add(r.Im, a.Im, b.Im, MPFR_RNDN);
}
void CSub(TC& r, const TC& a, const TC& b) {
  mpfr_sub(r.Re, a.Re, b.Re, MPFR_RNDN);
  mpfr_sub(r.Im, a.Im, b.Im, MPFR_RNDN);
}
// Schoolbook product with each of the four partial products rounded separately: (1+2i)(3+4i) gives
// ac = 3, bd = 8, ad = 4, bc = 6, so the result is (3 - 8) + (4 + 6)i = -5 + 10i. All products are
// formed before r is written, so r may be a or b.
void CMul(TC& r, const TC& a, const TC& b) {
  TR ac, bd, ad, bc;
  mpfr_mul(ac, a.Re, b.Re, MPFR_RNDN);
  mpfr_mul(bd, a.Im, b.Im, MPFR_RNDN);
  mpfr_mul(ad, a.Re, b.Im, MPFR_RNDN);
  mpfr_mul(bc, a.Im, b.Re, MPFR_RNDN);
  mpfr_sub(r.Re, ac, bd, MPFR_RNDN);
  mpfr_add(r.Im, ad, bc, MPFR_RNDN);
}
// Divides by the squared modulus m = |b|^2: re = (a.Re b.Re + a.Im b.Im) / m and im = (a.Im b.Re -
// a.Re b.Im) / m. For (1+2i)/(3+4i), m = 25, re = 11 and im = 2, giving 0.44 + 0.08i. A zero
// divisor makes m zero, so the result follows MPFR's rules for division by zero.
void CDiv(TC& r, const TC& a, const TC& b) {
  TR m, t, re, im;
  mpfr_sqr(m, b.Re, MPFR_RNDN);
  mpfr_sqr(t, b.Im, MPFR_RNDN);
  mpfr_add(m, m, t, MPFR_RNDN);
  mpfr_mul(re, a.Re, b.Re, MPFR_RNDN);
  mpfr_fma(re, a.Im, b.Im, re, MPFR_RNDN);
  mpfr_mul(im, a.Im, b.Re, MPFR_RNDN);
  mpfr_mul(t, a.Re, b.Im, MPFR_RNDN);
  mpfr_sub(im, im, t, MPFR_RNDN);
  mpfr_div(r.Re, re, m, MPFR_RNDN);
  mpfr_div(r.Im, im, m, MPFR_RNDN);
}
// Principal argument of a, in (-pi, pi], from the two parts with their zero signs dropped. A
// negative real axis therefore gives pi, and 0 + 0i gives +0.
void CAngle(TR& r, const TC& a) {
  TR x, y;
  Copy(x, a.Re);
  Copy(y, a.Im);
  Unsign(x);
  Unsign(y);
  mpfr_atan2(r, y, x, MPFR_RNDN);
}
// The atan2 template: the two-argument arc tangent, except on the axes x = 0 (pi/2 for
// y > 0, else -pi/2) and y = 0 with x < 0 (-pi).
void TemplateAngle(TR& r, const TC& a) {
  if (mpfr_zero_p(a.Re.get())) {
    mpfr_const_pi(r, MPFR_RNDN);
    mpfr_div_2ui(r, r, 1, MPFR_RNDN);
    if (!(mpfr_sgn(a.Im.get()) > 0)) mpfr_neg(r, r, MPFR_RNDN);
  } else if (mpfr_sgn(a.Re.get()) < 0 && mpfr_zero_p(a.Im.get())) {
    mpfr_const_pi(r, MPFR_RNDN);
    mpfr_neg(r, r, MPFR_RNDN);
  } else {
    CAngle(r, a);
  }
}
// Principal logarithm ln|a| + i arg a, using CAngle. For 0 + 0i the modulus is 0, so the real part
// is MPFR's log(0) = -inf and the angle is +0. The edge test expects the same (-inf, 0).
void CLog(TC& r, const TC& a) {
  TR angle, m;
  CAngle(angle, a);
  mpfr_hypot(m, a.Re, a.Im, MPFR_RNDN);
  mpfr_log(r.Re, m, MPFR_RNDN);
  Copy(r.Im, angle);
}
// Principal square root in polar form: sqrt|z| (cos a/2, sin a/2).
void CSqrt(TC& r, const TC& a) {
  TR angle, m;
  CAngle(angle, a);
  mpfr_hypot(m, a.Re, a.Im, MPFR_RNDN);
  mpfr_sqrt(m, m, MPFR_RNDN);
  mpfr_div_2ui(angle, angle, 1, MPFR_RNDN);
  mpfr_sin_cos(r.Im, r.Re, angle, MPFR_RNDN);
  mpfr_mul(r.Re, r.Re, m, MPFR_RNDN);
  mpfr_mul(r.Im, r.Im, m, MPFR_RNDN);
}
// e^x (cos y + i sin y), with e^x computed once and shared by both parts.
void CExp(TC& r, const TC& a) {
  TR e, s, c;
  mpfr_exp(e, a.Re, MPFR_RNDN);
  mpfr_sin_cos(s, c, a.Im, MPFR_RNDN);
  mpfr_mul(r.Re, e, c, MPFR_RNDN);
  mpfr_mul(r.Im, e, s, MPFR_RNDN);
}
// sin(x + iy) = sin x cosh y + i cos x sinh y.
void CSin(TC& r, const TC& a) {
  TR s, c, sh, ch;
  mpfr_sin_cos(s, c, a.Re, MPFR_RNDN);
  mpfr_sinh_cosh(sh, ch, a.Im, MPFR_RNDN);
  mpfr_mul(r.Re, s, ch, MPFR_RNDN);
  mpfr_mul(r.Im, c, sh, MPFR_RNDN);
}
// cos(x + iy) = cos x cosh y - i sin x sinh y; the last step negates the imaginary part.
void CCos(TC& r, const TC& a) {
  TR s, c, sh, ch;
  mpfr_sin_cos(s, c, a.Re, MPFR_RNDN);
  mpfr_sinh_cosh(sh, ch, a.Im, MPFR_RNDN);
  mpfr_mul(r.Re, c, ch, MPFR_RNDN);
  mpfr_mul(r.Im, s, sh, MPFR_RNDN);
  mpfr_neg(r.Im, r.Im, MPFR_RNDN);
}
// sinh(x + iy) = sinh x cos y + i cosh x sin y.
void CSinh(TC& r, const TC& a) {
  TR s, c, sh, ch;
  mpfr_sin_cos(s, c, a.Im, MPFR_RNDN);
  mpfr_sinh_cosh(sh, ch, a.Re, MPFR_RNDN);
  mpfr_mul(r.Re, sh, c, MPFR_RNDN);
  mpfr_mul(r.Im, ch, s, MPFR_RNDN);
}
// cosh(x + iy) = cosh x cos y + i sinh x sin y.
void CCosh(TC& r, const TC& a) {
  TR s, c, sh, ch;
  mpfr_sin_cos(s, c, a.Im, MPFR_RNDN);
  mpfr_sinh_cosh(sh, ch, a.Re, MPFR_RNDN);
  mpfr_mul(r.Re, ch, c, MPFR_RNDN);
  mpfr_mul(r.Im, sh, s, MPFR_RNDN);
}
// Squares through the temporary t, so r may be the same object as a.
void CSqr(TC& r, const TC& a) {
  TC t;
  CMul(t, a, a);
  CSet(r, t);
}
// Sets r to the real constant value + 0i. The trigonometric inverses use it for 1 and -1.
void CReal(TC& r, long value) {
  mpfr_set_si(r.Re, value, MPFR_RNDN);
  mpfr_set_zero(r.Im, 1);
}
// z + sqrt(z^2 + c)
void PlusRoot(TC& r, const TC& z, long c) {
  TC s, one;
  CSqr(s, z);
  CReal(one, c);
  CAdd(s, s, one);
  CSqrt(s, s);
  CAdd(r, z, s);
}
// a.Re is saved in t before r.Re is overwritten, so r may be a itself, as the ComplexAsin and
// ComplexAcos rows use it.
void TimesMinusI(TC& r, const TC& a) {  // -i (a + bi) = (b, -a)
  TR t;
  Copy(t, a.Re);
  Copy(r.Re, a.Im);
  mpfr_neg(r.Im, t, MPFR_RNDN);
}
// Declared here and defined after the integer helpers it takes as f.
void CInt(TC& r, const TC& a, long (*f)(mpfr_srcptr));

// ---- the rows

enum class TShape { F, FF, C, CC, CF, FC };
// Kind of result: F leaves one entry, C leaves two (real on top), Int leaves nothing and returns
// the integer answer.
enum class TOut { F, C, Int };
// Chooses the complex operand tables. Moderate uses kModerate and kModeratePairs instead of
// kComplex and kComplexPairs. Only C and CC rows read it in OperandsFor.
enum class TSet { Standard, Moderate };

// in: the operands top first (complex operands as two entries, real part first)
using TRef = void (*)(TC& out, const TR* in, long& integer);

// One routine under test: its entry point, its name as text for traces, its operand layout, its
// result kind, its operand set and its MPFR reference.
struct TRow {
  THugeRoutine Routine;
  const char* Name;
  TShape Shape;
  TOut Out;
  TSet Set;
  TRef Ref;
};

// Reads a complex from two consecutive top-first entries, real part at at and imaginary part at at
// + 1.
void In(TC& z, const TR* in, int at) {
  Copy(z.Re, in[at]);
  Copy(z.Im, in[at + 1]);
}
void One(TC& out, mpfr_srcptr value) {
  Copy(out.Re, value);
  mpfr_set_zero(out.Im, 1);
}

// Clamps to the int32 range. +inf compares above INT32_MAX and -inf below INT32_MIN, so they give
// those bounds. NaN gives 0, and 3e9 gives INT32_MAX. The callers pass integral values, so the
// final rounding only converts.
long Saturate(mpfr_srcptr x) {
  if (mpfr_nan_p(x)) return 0;
  if (mpfr_cmp_si(x, INT32_MAX) > 0) return INT32_MAX;
  if (mpfr_cmp_si(x, INT32_MIN) < 0) return INT32_MIN;
  return mpfr_get_si(x, MPFR_RNDN);
}
// The integer part is taken at reference precision and then saturated. FloorOf(-2.5) is -3,
// CeilOf(-2.5) is -2 and TruncOf(-2.5) is -2.
long FloorOf(mpfr_srcptr x) {
  TR t;
  mpfr_floor(t, x);
  return Saturate(t);
}
long CeilOf(mpfr_srcptr x) {
  TR t;
  mpfr_ceil(t, x);
  return Saturate(t);
}
long TruncOf(mpfr_srcptr x) {
  TR t;
  mpfr_trunc(t, x);
  return Saturate(t);
}
// Rounds half up as floor(x + 0.5): 2.5 gives 3, -2.5 gives -2 and -0.5 gives 0, as the edge table
// expects.
long RoundOf(mpfr_srcptr x) {
  TR t;
  mpfr_add_d(t, x, 0.5, MPFR_RNDN);
  mpfr_floor(t, t);
  return Saturate(t);
}
// Each part passes through a long from f, so each is saturated to int32 on its own before it is
// stored back as a float.
void CInt(TC& r, const TC& a, long (*f)(mpfr_srcptr)) {
  mpfr_set_si(r.Re, f(a.Re), MPFR_RNDN);
  mpfr_set_si(r.Im, f(a.Im), MPFR_RNDN);
}

// Header of a captureless lambda with the TRef signature, so each row's lambda converts to a plain
// function pointer.
#define REF [](TC & o, const TR* in, long& integer)
// Marks integer as used in rows that return a stack result.
#define UNUSED_INT (void)integer
// t is the top complex (in[0], in[1]) and u the one below it (in[2], in[3]).
#define T_U TC t, u; In(t, in, 0); In(u, in, 2)
// z is the single complex operand from in[0] and in[1].
#define Z TC z; In(z, in, 0)

// base^exponent = exp(exponent log base), with a zero base giving 0 whatever the exponent,
// including 0^0 and 0^-3i. Only an exact zero takes that branch. For base i and exponent 2, log i
// = (0, pi/2), which doubles to (0, pi), and exp gives about -1 + 0i.
void ComplexPower(TC& o, const TC& base, const TC& exponent) {
  if (mpfr_zero_p(base.Re.get()) && mpfr_zero_p(base.Im.get())) {
    CReal(o, 0);
    return;
  }
  TC l;
  CLog(l, base);
  CMul(l, l, exponent);
  CExp(o, l);
}
// |base|^exponent with the sign of the base dropped, so (-8)^(1/3) is 2. A zero base gives +0 even
// for a NaN or negative exponent. o.Im is left as the constructor's zero.
void FloatPower(TC& o, mpfr_srcptr base, mpfr_srcptr exponent) {
  if (mpfr_zero_p(base)) {
    mpfr_set_zero(o.Re, 1);
    return;
  }
  TR a;
  mpfr_abs(a, base, MPFR_RNDN);
  mpfr_pow(o.Re, a, exponent, MPFR_RNDN);
}

// Yields the routine's address and its name as a string, filling the first two fields of a row.
#define ROUTINE(name) &hugetemplate::name, #name
// In CC rows T is the top complex and U the one below. LeftTop rows have the left operand on top
// and RightTop rows the right one. Complex ordering compares real parts only, while equality
// compares both parts. FloatAcosh is sign(r) acosh|r|. FloatAtanh uses atanh(1/r) when |r| > 1.
// FloatLog is log|r|, with log 0 = 0.
const TRow kRows[] = {
    // complex arithmetic: T = in[0..1], U = in[2..3]
    {ROUTINE(ComplexAdd), TShape::CC, TOut::C, TSet::Standard, REF { UNUSED_INT; T_U; CAdd(o, u, t); }},
    {ROUTINE(ComplexSubtractLeftTop), TShape::CC, TOut::C, TSet::Standard, REF { UNUSED_INT; T_U; CSub(o, t, u); }},  // left on top
    {ROUTINE(ComplexSubtractRightTop), TShape::CC, TOut::C, TSet::Standard, REF { UNUSED_INT; T_U; CSub(o, u, t); }},
    {ROUTINE(ComplexMultiply), TShape::CC, TOut::C, TSet::Standard, REF { UNUSED_INT; T_U; CMul(o, u, t); }},
    {ROUTINE(ComplexDivideLeftTop), TShape::CC, TOut::C, TSet::Standard, REF { UNUSED_INT; T_U; CDiv(o, t, u); }},
    {ROUTINE(ComplexDivideRightTop), TShape::CC, TOut::C, TSet::Standard, REF { UNUSED_INT; T_U; CDiv(o, u, t); }},
    {ROUTINE(ComplexPowerLeftTop), TShape::CC, TOut::C, TSet::Moderate, REF { UNUSED_INT; T_U; ComplexPower(o, t, u); }},
    {ROUTINE(ComplexPowerRightTop), TShape::CC, TOut::C, TSet::Moderate, REF { UNUSED_INT; T_U; ComplexPower(o, u, t); }},
    {ROUTINE(ComplexNegate), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; mpfr_neg(o.Re, z.Re, MPFR_RNDN); mpfr_neg(o.Im, z.Im, MPFR_RNDN); }},
    // complex functions
    {ROUTINE(ComplexSin), TShape::C, TOut::C, TSet::Moderate, REF { UNUSED_INT; Z; CSin(o, z); }},
    {ROUTINE(ComplexSinh), TShape::C, TOut::C, TSet::Moderate, REF { UNUSED_INT; Z; CSinh(o, z); }},
    {ROUTINE(ComplexCos), TShape::C, TOut::C, TSet::Moderate, REF { UNUSED_INT; Z; CCos(o, z); }},
    {ROUTINE(ComplexCosh), TShape::C, TOut::C, TSet::Moderate, REF { UNUSED_INT; Z; CCosh(o, z); }},
    {ROUTINE(ComplexTan), TShape::C, TOut::C, TSet::Moderate, REF { UNUSED_INT; Z; TC s, c; CSin(s, z); CCos(c, z); CDiv(o, s, c); }},
    {ROUTINE(ComplexTanh), TShape::C, TOut::C, TSet::Moderate, REF { UNUSED_INT; Z; TC s, c; CSinh(s, z); CCosh(c, z); CDiv(o, s, c); }},
    {ROUTINE(ComplexCotan), TShape::C, TOut::C, TSet::Moderate, REF { UNUSED_INT; Z; TC s, c; CSin(s, z); CCos(c, z); CDiv(o, c, s); }},
    {ROUTINE(ComplexCotanh), TShape::C, TOut::C, TSet::Moderate, REF { UNUSED_INT; Z; TC s, c; CSinh(s, z); CCosh(c, z); CDiv(o, c, s); }},
    {ROUTINE(ComplexAsin), TShape::C, TOut::C, TSet::Moderate, REF {  // -i log(iz + sqrt(1 - z^2))
       UNUSED_INT; Z; TC s, one, w, iz; CSqr(s, z); CReal(one, 1); CSub(s, one, s); CSqrt(s, s);
       mpfr_neg(iz.Re, z.Im, MPFR_RNDN); Copy(iz.Im, z.Re); CAdd(w, iz, s); CLog(w, w); TimesMinusI(o, w); }},
    {ROUTINE(ComplexAsinh), TShape::C, TOut::C, TSet::Moderate, REF { UNUSED_INT; Z; TC w; PlusRoot(w, z, 1); CLog(o, w); }},
    {ROUTINE(ComplexAcos), TShape::C, TOut::C, TSet::Moderate, REF { UNUSED_INT; Z; TC w; PlusRoot(w, z, -1); CLog(w, w); TimesMinusI(o, w); }},
    {ROUTINE(ComplexAcosh), TShape::C, TOut::C, TSet::Moderate, REF { UNUSED_INT; Z; TC w; PlusRoot(w, z, -1); CLog(o, w); }},
    {ROUTINE(ComplexAtan), TShape::C, TOut::C, TSet::Moderate, REF {  // (i/2) log((i + z) / (i - z))
       UNUSED_INT; Z; TC a, b, i, w; mpfr_set_zero(i.Re, 1); mpfr_set_si(i.Im, 1, MPFR_RNDN);
       CAdd(a, i, z); CSub(b, i, z); CDiv(w, a, b); CLog(w, w);
       mpfr_neg(o.Re, w.Im, MPFR_RNDN); Copy(o.Im, w.Re);
       mpfr_div_2ui(o.Re, o.Re, 1, MPFR_RNDN); mpfr_div_2ui(o.Im, o.Im, 1, MPFR_RNDN); }},
    {ROUTINE(ComplexAtanh), TShape::C, TOut::C, TSet::Moderate, REF {  // (1/2) log((1 + z) / (1 - z))
       UNUSED_INT; Z; TC a, b, one, w; CReal(one, 1); CAdd(a, one, z); CSub(b, one, z); CDiv(w, a, b); CLog(w, w);
       mpfr_div_2ui(o.Re, w.Re, 1, MPFR_RNDN); mpfr_div_2ui(o.Im, w.Im, 1, MPFR_RNDN); }},
    {ROUTINE(ComplexSqr), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; CSqr(o, z); }},
    {ROUTINE(ComplexDouble), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; CAdd(o, z, z); }},
    {ROUTINE(ComplexMulI), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; mpfr_neg(o.Re, z.Im, MPFR_RNDN); Copy(o.Im, z.Re); }},
    {ROUTINE(ComplexMulMinusI), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; Copy(o.Re, z.Im); mpfr_neg(o.Im, z.Re, MPFR_RNDN); }},
    {ROUTINE(ComplexCube), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; TC s; CSqr(s, z); CMul(o, s, z); }},
    {ROUTINE(ComplexFourth), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; TC s; CSqr(s, z); CSqr(o, s); }},
    {ROUTINE(ComplexSqrt), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; CSqrt(o, z); }},
    {ROUTINE(ComplexLog), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; CLog(o, z); }},
    {ROUTINE(ComplexExp), TShape::C, TOut::C, TSet::Moderate, REF { UNUSED_INT; Z; CExp(o, z); }},
    {ROUTINE(ComplexAbs), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; mpfr_abs(o.Re, z.Re, MPFR_RNDN); mpfr_abs(o.Im, z.Im, MPFR_RNDN); }},
    {ROUTINE(ComplexCabsFloat), TShape::C, TOut::F, TSet::Standard, REF { UNUSED_INT; Z; mpfr_hypot(o.Re, z.Re, z.Im, MPFR_RNDN); }},
    {ROUTINE(ComplexCabs), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; mpfr_hypot(o.Re, z.Re, z.Im, MPFR_RNDN); }},
    {ROUTINE(ComplexModulus), TShape::C, TOut::F, TSet::Standard, REF { UNUSED_INT; Z; TR t; mpfr_sqr(o.Re, z.Re, MPFR_RNDN); mpfr_sqr(t, z.Im, MPFR_RNDN); mpfr_add(o.Re, o.Re, t, MPFR_RNDN); }},
    {ROUTINE(ComplexRecip), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; TC one; CReal(one, 1); CDiv(o, one, z); }},
    {ROUTINE(ComplexConj), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; Copy(o.Re, z.Re); mpfr_neg(o.Im, z.Im, MPFR_RNDN); }},
    {ROUTINE(ComplexReal), TShape::C, TOut::F, TSet::Standard, REF { UNUSED_INT; Z; Copy(o.Re, z.Re); }},
    {ROUTINE(ComplexImag), TShape::C, TOut::F, TSet::Standard, REF { UNUSED_INT; Z; Copy(o.Re, z.Im); }},
    {ROUTINE(ComplexFlip), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; Copy(o.Re, z.Im); Copy(o.Im, z.Re); }},
    {ROUTINE(ComplexFloor), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; CInt(o, z, FloorOf); }},
    {ROUTINE(ComplexCeil), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; CInt(o, z, CeilOf); }},
    {ROUTINE(ComplexTrunc), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; CInt(o, z, TruncOf); }},
    {ROUTINE(ComplexRound), TShape::C, TOut::C, TSet::Standard, REF { UNUSED_INT; Z; CInt(o, z, RoundOf); }},
    {ROUTINE(ComplexAtan2), TShape::C, TOut::F, TSet::Standard, REF { UNUSED_INT; Z; TemplateAngle(o.Re, z); }},
    // complex comparisons: T op U
    {ROUTINE(ComplexEqual), TShape::CC, TOut::Int, TSet::Standard, REF { (void)o; T_U; integer = mpfr_equal_p(t.Re, u.Re) && mpfr_equal_p(t.Im, u.Im); }},
    {ROUTINE(ComplexNotEqual), TShape::CC, TOut::Int, TSet::Standard, REF { (void)o; T_U; integer = !(mpfr_equal_p(t.Re, u.Re) && mpfr_equal_p(t.Im, u.Im)); }},
    {ROUTINE(ComplexLess), TShape::CC, TOut::Int, TSet::Standard, REF { (void)o; T_U; integer = mpfr_less_p(t.Re, u.Re); }},
    {ROUTINE(ComplexLessEqual), TShape::CC, TOut::Int, TSet::Standard, REF { (void)o; T_U; integer = mpfr_lessequal_p(t.Re, u.Re); }},
    {ROUTINE(ComplexGreater), TShape::CC, TOut::Int, TSet::Standard, REF { (void)o; T_U; integer = mpfr_greater_p(t.Re, u.Re); }},
    {ROUTINE(ComplexGreaterEqual), TShape::CC, TOut::Int, TSet::Standard, REF { (void)o; T_U; integer = mpfr_greaterequal_p(t.Re, u.Re); }},
    // float arithmetic: T = in[0], U = in[1]
    {ROUTINE(FloatAdd), TShape::FF, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_add(o.Re, in[1], in[0], MPFR_RNDN); }},
    {ROUTINE(FloatSubtractLeftTop), TShape::FF, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_sub(o.Re, in[0], in[1], MPFR_RNDN); }},  // left on top
    {ROUTINE(FloatSubtractRightTop), TShape::FF, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_sub(o.Re, in[1], in[0], MPFR_RNDN); }},
    {ROUTINE(FloatMultiply), TShape::FF, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_mul(o.Re, in[1], in[0], MPFR_RNDN); }},
    {ROUTINE(FloatDivideLeftTop), TShape::FF, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_div(o.Re, in[0], in[1], MPFR_RNDN); }},
    {ROUTINE(FloatDivideRightTop), TShape::FF, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_div(o.Re, in[1], in[0], MPFR_RNDN); }},
    {ROUTINE(FloatModuloLeftTop), TShape::FF, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_fmod(o.Re, in[0], in[1], MPFR_RNDN); }},
    {ROUTINE(FloatModuloRightTop), TShape::FF, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_fmod(o.Re, in[1], in[0], MPFR_RNDN); }},
    {ROUTINE(FloatPowerLeftTop), TShape::FF, TOut::F, TSet::Standard, REF { UNUSED_INT; FloatPower(o, in[0], in[1]); }},
    {ROUTINE(FloatPowerRightTop), TShape::FF, TOut::F, TSet::Standard, REF { UNUSED_INT; FloatPower(o, in[1], in[0]); }},
    {ROUTINE(FloatNegate), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_neg(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatSin), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_sin(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatAsin), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_asin(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatSinh), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_sinh(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatAsinh), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_asinh(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatCos), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_cos(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatAcos), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_acos(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatCosh), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_cosh(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatAcosh), TShape::F, TOut::F, TSet::Standard, REF {  // ln |r + sqrt(r^2 - 1)| = sign(r) acosh |r|
       UNUSED_INT; TR a; mpfr_abs(a, in[0], MPFR_RNDN); mpfr_acosh(o.Re, a, MPFR_RNDN);
       if (mpfr_sgn(in[0].get()) < 0) mpfr_neg(o.Re, o.Re, MPFR_RNDN); }},
    {ROUTINE(FloatTan), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_tan(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatAtan), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_atan(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatTanh), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_tanh(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatAtanh), TShape::F, TOut::F, TSet::Standard, REF {  // ln |(1 + r) / (1 - r)| / 2: atanh(1/r) beyond 1
       UNUSED_INT; TR a; mpfr_abs(a, in[0], MPFR_RNDN);
       if (mpfr_cmp_ui(a, 1) > 0) { mpfr_ui_div(a, 1, in[0], MPFR_RNDN); mpfr_atanh(o.Re, a, MPFR_RNDN); }
       else mpfr_atanh(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatCotan), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_cot(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatCotanh), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_coth(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatSqr), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_sqr(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatDouble), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_mul_2ui(o.Re, in[0], 1, MPFR_RNDN); }},
    {ROUTINE(FloatMulI), TShape::F, TOut::C, TSet::Standard, REF { UNUSED_INT; mpfr_set_zero(o.Re, 1); Copy(o.Im, in[0]); }},
    {ROUTINE(FloatMulMinusI), TShape::F, TOut::C, TSet::Standard, REF { UNUSED_INT; mpfr_set_zero(o.Re, 1); mpfr_neg(o.Im, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatCube), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_pow_ui(o.Re, in[0], 3, MPFR_RNDN); }},
    {ROUTINE(FloatFourth), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_pow_ui(o.Re, in[0], 4, MPFR_RNDN); }},
    {ROUTINE(FloatSqrt), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_sqrt(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatLog), TShape::F, TOut::F, TSet::Standard, REF {
       UNUSED_INT; TR a; mpfr_abs(a, in[0], MPFR_RNDN);
       if (mpfr_zero_p(a.get())) mpfr_set_zero(o.Re, 1); else mpfr_log(o.Re, a, MPFR_RNDN); }},
    {ROUTINE(FloatExp), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_exp(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatAbs), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_abs(o.Re, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatRecip), TShape::F, TOut::F, TSet::Standard, REF { UNUSED_INT; mpfr_ui_div(o.Re, 1, in[0], MPFR_RNDN); }},
    {ROUTINE(FloatFloor), TShape::F, TOut::Int, TSet::Standard, REF { (void)o; integer = FloorOf(in[0]); }},
    {ROUTINE(FloatCeil), TShape::F, TOut::Int, TSet::Standard, REF { (void)o; integer = CeilOf(in[0]); }},
    {ROUTINE(FloatRound), TShape::F, TOut::Int, TSet::Standard, REF { (void)o; integer = RoundOf(in[0]); }},
    {ROUTINE(FloatTrunc), TShape::F, TOut::Int, TSet::Standard, REF { (void)o; integer = TruncOf(in[0]); }},
    // float comparisons: T op U
    {ROUTINE(FloatEqual), TShape::FF, TOut::Int, TSet::Standard, REF { (void)o; integer = mpfr_equal_p(in[0], in[1]); }},
    {ROUTINE(FloatNotEqual), TShape::FF, TOut::Int, TSet::Standard, REF { (void)o; integer = !mpfr_equal_p(in[0], in[1]); }},
    {ROUTINE(FloatTopLess), TShape::FF, TOut::Int, TSet::Standard, REF { (void)o; integer = mpfr_less_p(in[0], in[1]); }},
    {ROUTINE(FloatTopLessEqual), TShape::FF, TOut::Int, TSet::Standard, REF { (void)o; integer = mpfr_lessequal_p(in[0], in[1]); }},
    {ROUTINE(FloatTopGreater), TShape::FF, TOut::Int, TSet::Standard, REF { (void)o; integer = mpfr_greater_p(in[0], in[1]); }},
    {ROUTINE(FloatTopGreaterEqual), TShape::FF, TOut::Int, TSet::Standard, REF { (void)o; integer = mpfr_greaterequal_p(in[0], in[1]); }},
    // complex with float: CF = complex on top (x, y, r), FC = float on top (r, x, y)
    {ROUTINE(ComplexTimesFloatComplexTop), TShape::CF, TOut::C, TSet::Standard, REF { UNUSED_INT; mpfr_mul(o.Re, in[0], in[2], MPFR_RNDN); mpfr_mul(o.Im, in[1], in[2], MPFR_RNDN); }},
    {ROUTINE(ComplexTimesFloatFloatTop), TShape::FC, TOut::C, TSet::Standard, REF { UNUSED_INT; mpfr_mul(o.Re, in[1], in[0], MPFR_RNDN); mpfr_mul(o.Im, in[2], in[0], MPFR_RNDN); }},
    {ROUTINE(ComplexPlusFloatComplexTop), TShape::CF, TOut::C, TSet::Standard, REF { UNUSED_INT; mpfr_add(o.Re, in[0], in[2], MPFR_RNDN); Copy(o.Im, in[1]); }},
    {ROUTINE(ComplexPlusFloatFloatTop), TShape::FC, TOut::C, TSet::Standard, REF { UNUSED_INT; mpfr_add(o.Re, in[1], in[0], MPFR_RNDN); Copy(o.Im, in[2]); }},
    {ROUTINE(ComplexMinusFloatComplexTop), TShape::CF, TOut::C, TSet::Standard, REF { UNUSED_INT; mpfr_sub(o.Re, in[0], in[2], MPFR_RNDN); Copy(o.Im, in[1]); }},
    {ROUTINE(ComplexMinusFloatFloatTop), TShape::FC, TOut::C, TSet::Standard, REF { UNUSED_INT; mpfr_sub(o.Re, in[1], in[0], MPFR_RNDN); Copy(o.Im, in[2]); }},
    {ROUTINE(FloatMinusComplexFloatTop), TShape::FC, TOut::C, TSet::Standard, REF { UNUSED_INT; mpfr_sub(o.Re, in[0], in[1], MPFR_RNDN); mpfr_neg(o.Im, in[2], MPFR_RNDN); }},
    {ROUTINE(FloatMinusComplexComplexTop), TShape::CF, TOut::C, TSet::Standard, REF { UNUSED_INT; mpfr_sub(o.Re, in[2], in[0], MPFR_RNDN); mpfr_neg(o.Im, in[1], MPFR_RNDN); }},
    {ROUTINE(ComplexByFloatComplexTop), TShape::CF, TOut::C, TSet::Standard, REF { UNUSED_INT; mpfr_div(o.Re, in[0], in[2], MPFR_RNDN); mpfr_div(o.Im, in[1], in[2], MPFR_RNDN); }},
    {ROUTINE(ComplexByFloatFloatTop), TShape::FC, TOut::C, TSet::Standard, REF { UNUSED_INT; mpfr_div(o.Re, in[1], in[0], MPFR_RNDN); mpfr_div(o.Im, in[2], in[0], MPFR_RNDN); }},
    {ROUTINE(FloatToComplex), TShape::F, TOut::C, TSet::Standard, REF { UNUSED_INT; One(o, in[0]); }},
};
#undef ROUTINE

#undef REF
#undef UNUSED_INT
#undef T_U
#undef Z

// Operands for F rows, one case each (15). They include values far outside double range (1e3000,
// -1e-3000), pi to 40 digits and a value just below 1.
const char* const kFloats[] = {"0",     "1",    "-1",   "0.5",     "-2.5", "3.7",   "1e-30", "-1e-30", "1e30",
                               "-7.25", "12345.678", "3.141592653589793238462643383279502884197", "1e3000",
                               "-1e-3000", "0.99999999999999999999"};
// Every ordered pair of these ten gives the 100 FF cases. The same list supplies the float of CF
// and FC cases.
const char* const kFloatPairs[] = {"0", "1", "-1", "0.5", "-2.5", "3.7", "1e-30", "1e30", "-7.25", "12345.678"};
// Decimal texts of a complex value's two parts.
struct TPair {
  const char* Re;
  const char* Im;
};
// The 15 single operands of Standard C rows.
const TPair kComplex[] = {{"0", "0"},       {"1", "0"},     {"-1", "0"},     {"0", "1"},        {"0.5", "-0.25"},
                          {"-2.5", "1.5"},  {"1.7", "-2.2"}, {"-0.5", "-0.3"}, {"3", "4"},        {"1e-30", "2e-30"},
                          {"-7.25", "0.125"}, {"0", "-3"},   {"12.5", "-40.75"}, {"1e30", "-1e29"}, {"-3e9", "2.5e9"}};
// The 14 single operands of Moderate C rows.
const TPair kModerate[] = {{"0", "0"},      {"1", "0"},       {"-1", "0"},        {"0.5", "-0.25"}, {"-2.5", "1.5"},
                           {"1.7", "-2.2"}, {"-0.5", "-0.3"}, {"3", "4"},         {"1e-30", "2e-30"},
                           {"-7.25", "0.125"}, {"0", "-3"},   {"0.75", "0.75"},  {"1", "1e5"},
                           {"-2e5", "0.5"}};
// 8 values. CC Standard rows take every ordered pair (64 cases), and CF and FC rows pair each with
// every kFloatPairs entry (80 cases).
const TPair kComplexPairs[] = {{"0", "0"}, {"1", "0"},     {"-2.5", "1.5"},   {"1.7", "-2.2"},
                               {"3", "4"}, {"1e-30", "2e-30"}, {"-7.25", "0.125"}, {"1e30", "-1e29"}};
// 6 values, so Moderate CC rows run 36 ordered pairs.
const TPair kModeratePairs[] = {{"0", "0"}, {"1", "0"}, {"-2.5", "1.5"}, {"1.7", "-2.2"}, {"0.5", "-0.25"}, {"0", "-3"}};

// Integer argument for every routine in RunCase. Rows with a stack result must return it
// unchanged; Int rows return their answer instead.
constexpr std::int32_t kOperand = 0x5A5A1234;
// Binary exponent bound that Close treats as the edge of the processor's range.
constexpr long kMaxBits = 32L * kHugeMaxArithExponent;

// Complex operands count as two stack entries. The final return 0 is reached only for a value
// outside the enumeration.
int InputCount(TShape s) {
  switch (s) {
    case TShape::F: return 1;
    case TShape::FF:
    case TShape::C: return 2;
    case TShape::CF:
    case TShape::FC: return 3;
    case TShape::CC: return 4;
  }
  return 0;
}
// Stack entries a result leaves: 1 for F, 2 for C, 0 for Int.
int OutputCount(TOut o) { return o == TOut::F ? 1 : o == TOut::C ? 2 : 0; }

// |ours - exact| <= 2^-bits x scale; NaN, infinity and results beyond our range as such.
::testing::AssertionResult Close(const THugeFloatBase& ours, mpfr_srcptr exact, mpfr_srcptr scale, long bits) {
  // Text for failure messages only. It goes through double, so it can show fewer digits than the
  // value has.
  std::string oursText = ours.IsFinite() ? std::to_string(static_cast<double>(ours.ToExtended()))
                                         : (ours.IsNaN() ? "NaN" : (ours.Negative() ? "-inf" : "+inf"));
  auto fail = [&](const char* why) {
    return ::testing::AssertionFailure() << why << ": ours " << oursText << ", exact "
                                         << mpfr_get_d(exact, MPFR_RNDN);
  };
  if (mpfr_nan_p(exact)) return ours.IsNaN() ? ::testing::AssertionSuccess() : fail("expected NaN");
  const bool exactHuge = mpfr_inf_p(exact) || (!mpfr_zero_p(exact) && mpfr_get_exp(exact) > kMaxBits + 32);
  if (exactHuge) {
    return ours.IsInfinite() && ours.Negative() == (mpfr_sgn(exact) < 0) ? ::testing::AssertionSuccess()
                                                                          : fail("expected infinity");
  }
  // Near the top of the range the processor may overflow where MPFR does not, so infinity is
  // accepted there, while a finite result still goes on to the bound check.
  if (!mpfr_zero_p(exact) && mpfr_get_exp(exact) > kMaxBits - 32 && ours.IsInfinite())
    return ::testing::AssertionSuccess();  // at the edge of the range
  if (!ours.IsFinite()) return fail("unexpected special");
  // These take gRefBits, so converting ours and subtracting add no rounding beyond the reference
  // precision.
  TR o, d, bound;
  test::ToMpfr(o, ours);
  mpfr_sub(d, o, exact, MPFR_RNDN);
  mpfr_abs(d, d, MPFR_RNDN);
  // An infinite scale, from a complex result with a NaN part, gives no usable bound, so any finite
  // value passes here.
  if (mpfr_inf_p(scale)) return ::testing::AssertionSuccess();
  mpfr_abs(bound, scale, MPFR_RNDN);
  // For scale 2 and bits 140 the bound is 2^-139.
  mpfr_div_2si(bound, bound, bits, MPFR_RNDN);
  if (mpfr_lessequal_p(d, bound)) return ::testing::AssertionSuccess();
  // Exact values whose exponent is below about -32 x 4096 may come back as zero; the bound test
  // has already failed for them.
  if (mpfr_get_exp(exact) < -32L * 4096 + 64 && ours.IsZero()) return ::testing::AssertionSuccess();  // underflow
  return fail("too far");
}

// Runs one row on one set of operands (top first) and compares with the reference.
void RunCase(THugeProcessor& p, const TRow& row, const std::vector<std::string>& operands, long bits) {
  const int inputs = InputCount(row.Shape);
  ASSERT_EQ(static_cast<int>(operands.size()), inputs);
  // The parsed operands stay alive until they are loaded onto the stack.
  std::vector<std::unique_ptr<THugeFloatOper>> values;
  // Four entries cover the widest shape, CC.
  TR in[4];
  for (int i = 0; i < inputs; ++i) {
    values.push_back(std::make_unique<THugeFloatOper>(p.Digits()));
    values.back()->FromText(operands[static_cast<std::size_t>(i)]);
    // The reference starts from the values the processor parsed, not from the text, so parsing
    // differences do not count as routine errors.
    test::ToMpfr(in[i], *values.back());
  }
  // a full stack: sentinels below the operands (and the result, when that is larger), which no
  // routine may touch
  p.Reset();
  const int outputs = OutputCount(row.Out);
  // Stack size minus the larger of inputs and outputs, so the stack is full either before or after
  // the call. A CF row with a C result leaves room for 3 entries.
  const int sentinels = kHugeStackSize - std::max(inputs, outputs);
  // The last sentinel, 1000 + sentinels - 1, sits directly below the operands.
  for (int i = 0; i < sentinels; ++i) p.LoadInt(1000 + i);
  // Loads the operands in reverse, so operands[0] ends in st(0), matching the top-first order of
  // in[].
  for (int i = inputs - 1; i >= 0; --i) p.Load(*values[static_cast<std::size_t>(i)]);

  const THugeRoutine routine = row.Routine;
  // Only allocations made during the routine call are counted, not those made by the loads above.
  const long before = test::AllocationCount();
  test::CountAllocations(true);
  const std::int32_t answer = routine(&p, kOperand);
  test::CountAllocations(false);
  EXPECT_EQ(test::AllocationCount(), before) << "the routine allocated";
  // Every work register the routine took must be given back.
  EXPECT_EQ(p.WorkInUse(), 0);

  TC out;
  long integer = 0;
  // The reference runs after the call and reads only in[], not the stack.
  row.Ref(out, in, integer);
  ASSERT_EQ(p.Depth(), sentinels + outputs);
  for (int i = 0; i < sentinels; ++i) {
    // St(outputs) is the sentinel nearest the result, which was loaded last: with 4 sentinels it
    // holds 1003, and the deepest holds 1000.
    const std::int32_t expected = 1000 + sentinels - 1 - i;
    EXPECT_EQ(p.St(outputs + i).Trunc(), expected) << "sentinel " << i;
  }
  // Int rows leave no result on the stack, so only the returned integer is compared.
  if (row.Out == TOut::Int) {
    EXPECT_EQ(answer, integer);
    return;
  }
  EXPECT_EQ(answer, kOperand) << "EAX must survive";
  TR scale;
  // Using the exact value as the scale makes the bound relative, about 2^-bits of |exact|. An
  // exact zero leaves a zero bound.
  if (row.Out == TOut::F) {
    Copy(scale, out.Re);
    if (mpfr_nan_p(scale)) mpfr_set_zero(scale, 1);
    EXPECT_TRUE(Close(p.St(0), out.Re, scale, bits)) << "result";
    return;
  }
  // Both parts are measured against the modulus. A part that is tiny next to the other need only
  // be close in absolute terms: for 1e30 - 1e29i, the real and imaginary parts each get a bound of
  // about |z| 2^-bits.
  mpfr_hypot(scale, out.Re, out.Im, MPFR_RNDN);
  // A NaN modulus becomes an infinite scale, which Close accepts for any finite part once its
  // special-value checks pass.
  if (mpfr_nan_p(scale)) mpfr_set_inf(scale, 1);
  EXPECT_TRUE(Close(p.St(0), out.Re, scale, bits)) << "real part";
  EXPECT_TRUE(Close(p.St(1), out.Im, scale, bits)) << "imaginary part";
}

// Case counts: F 15, FF 100, C 15 (Standard) or 14 (Moderate), CC 64 or 36, CF and FC 80 each.
// Every list is top first, as RunCase and the references expect.
std::vector<std::vector<std::string>> OperandsFor(const TRow& row) {
  std::vector<std::vector<std::string>> all;
  const bool moderate = row.Set == TSet::Moderate;
  auto complexes = [&]() -> std::vector<TPair> {
    if (moderate) return {std::begin(kModerate), std::end(kModerate)};
    return {std::begin(kComplex), std::end(kComplex)};
  };
  switch (row.Shape) {
    case TShape::F:
      for (const char* f : kFloats) all.push_back({f});
      break;
    case TShape::FF:
      for (const char* a : kFloatPairs)
        for (const char* b : kFloatPairs) all.push_back({a, b});
      break;
    case TShape::C:
      for (const auto& z : complexes()) all.push_back({z.Re, z.Im});
      break;
    case TShape::CC: {
      std::vector<TPair> set = moderate ? std::vector<TPair>(std::begin(kModeratePairs), std::end(kModeratePairs))
                                        : std::vector<TPair>(std::begin(kComplexPairs), std::end(kComplexPairs));
      for (const auto& t : set)
        for (const auto& u : set) all.push_back({t.Re, t.Im, u.Re, u.Im});
      break;
    }
    case TShape::CF:
      for (const auto& z : kComplexPairs)
        for (const char* r : kFloatPairs) all.push_back({z.Re, z.Im, r});
      break;
    case TShape::FC:
      for (const auto& z : kComplexPairs)
        for (const char* r : kFloatPairs) all.push_back({r, z.Re, z.Im});
      break;
  }
  return all;
}

// Allows 20 bits of error below all but one of the processor's 32-bit words. For example, 6 words
// give 32 x 5 - 20 = 140 bits.
long ToleranceBits(const THugeProcessor& p) { return 32L * (p.WordCount() - 1) - 20; }

// Runs every row in kRows on every operand list OperandsFor gives, on one processor that each
// RunCase resets.
TEST(HugeRoutinesTest, EveryRoutineAgainstMpfrAt40Digits) {
  gRefBits = 640;
  THugeProcessor p(40);
  // 40 decimal digits are about 133 bits (40 log2 10 is about 132.9), so the tolerance must reach
  // that.
  ASSERT_GE(ToleranceBits(p), 133);  // 40 decimal digits
  for (const auto& row : kRows) {
    for (const auto& operands : OperandsFor(row)) {
      std::string trace = std::string(row.Name) + " (";
      for (const auto& o : operands) trace += o + ", ";
      SCOPED_TRACE(trace + ")");
      RunCase(p, row, operands, ToleranceBits(p));
    }
  }
  // WorkPeak covers all cases run on p, so this checks the largest use of the work pool by any
  // routine.
  EXPECT_LE(p.WorkPeak(), kHugeWorkCount);
}

TEST(HugeRoutinesTest, SomeRoutinesAt1000Digits) {
  THugeProcessor p(1000);
  // Set after p is built because it depends on WordCount. The reference carries 256 bits more than
  // the processor's words, so its own rounding stays far below the tolerance.
  gRefBits = 32L * p.WordCount() + 256;
  using namespace hugetemplate;
  // Each entry is found in kRows by address. Every listed routine has shape CC, C, FF or F.
  const THugeRoutine routines[] = {ComplexMultiply, ComplexDivideLeftTop, ComplexPowerLeftTop, ComplexSin,
                                   ComplexTan,      ComplexAtanh,         ComplexSqrt,         ComplexLog,
                                   ComplexExp,      FloatModuloLeftTop,   FloatPowerLeftTop,   FloatAsinh,
                                   FloatAcosh,      FloatAtanh,           FloatCotanh};
  const std::vector<std::vector<std::string>> complexPair = {{"1.7", "-2.2", "-0.5", "0.3"}};
  for (THugeRoutine routine : routines) {
    for (const auto& row : kRows) {
      if (row.Routine != routine) continue;
      std::vector<std::vector<std::string>> operands;
      switch (row.Shape) {
        case TShape::CC: operands = complexPair; break;
        case TShape::C: operands = {{"1.7", "-2.2"}, {"1e-30", "3e-31"}}; break;
        case TShape::FF: operands = {{"12345.678", "0.3"}, {"3.7", "-2.5"}}; break;
        // Only the F routines in the list reach this case, so it supplies one-float operands.
        default: operands = {{"-2.5"}, {"1e-30"}, {"0.3"}}; break;
      }
      for (const auto& o : operands) {
        SCOPED_TRACE(std::string(row.Name) + " " + o[0]);
        RunCase(p, row, o, ToleranceBits(p));
      }
    }
  }
  gRefBits = 640;
}

// ------------------------------------------------------------------ edge cases

class HugeEdgeTest : public ::testing::Test {
 protected:
  // Fixed at 40 digits. gtest builds a new fixture for each test, so each test starts from its own
  // processor.
  THugeProcessor P{40};
  // Pushes texts bottom first: the last one ends in st(0).
  void Push(std::initializer_list<const char*> bottomFirst) {
    for (const char* t : bottomFirst) {
      THugeFloatOper x(P.Digits());
      x.FromText(t);
      P.Load(x);
    }
  }
  // operand is passed as the routine's integer argument, and the routine's integer answer is
  // returned.
  std::int32_t Run(THugeRoutine routine, std::int32_t operand = 0) { return routine(&P, operand); }
  // Reads st(i) as a long double, which suffices for the tolerances of about 1e-15 used below.
  long double Top(int i = 0) { return P.St(i).ToExtended(); }
};

TEST_F(HugeEdgeTest, ComplexPowerOfZeroIsZeroAndItsZeroTestIsExact) {
  const TPair exponents[] = {{"0", "0"}, {"2", "0"}, {"-1", "0.5"}, {"0", "-3"}};
  for (const auto& w : exponents) {
    SCOPED_TRACE(std::string(w.Re) + " " + w.Im);
    P.Reset();
    // Below the base sits the exponent w, real part above imaginary part.
    Push({w.Im, w.Re, "0", "0"});  // left (0 + 0i) on top
    Run(hugetemplate::ComplexPowerLeftTop);
    EXPECT_TRUE(P.St(0).IsZero() && P.St(1).IsZero());
    P.Reset();
    Push({"0", "0", w.Im, w.Re});  // right on top
    Run(hugetemplate::ComplexPowerRightTop);
    EXPECT_TRUE(P.St(0).IsZero() && P.St(1).IsZero());
  }
  // (1e-30)^2 is not zero here: the test is exact, not in single precision
  P.Reset();
  // The base is 1e-30 + 0i and the exponent 2 + 0i, so the result should be about 1e-60 + 0i.
  Push({"0", "2", "0", "1e-30"});
  Run(hugetemplate::ComplexPowerLeftTop);
  EXPECT_NEAR(static_cast<double>(Top() / 1e-60L), 1.0, 1e-15);
}

TEST_F(HugeEdgeTest, FloatPowerDropsTheSignOfTheBase) {
  // -8 is the base on top and about 1/3 the exponent, so |-8|^(1/3) is about 2.
  Push({"0.33333333333333333333333333333333333333333333", "-8"});  // left on top
  Run(hugetemplate::FloatPowerLeftTop);
  EXPECT_NEAR(static_cast<double>(Top()), 2.0, 1e-15);
  P.Reset();
  Push({"-8", "0.33333333333333333333333333333333333333333333"});  // right on top
  Run(hugetemplate::FloatPowerRightTop);
  EXPECT_NEAR(static_cast<double>(Top()), 2.0, 1e-15);
  // A zero base gives zero even for 0^0 and 0^-1.
  for (const char* exponent : {"0", "-1", "2"}) {
    P.Reset();
    Push({exponent, "0"});
    Run(hugetemplate::FloatPowerLeftTop);
    EXPECT_TRUE(P.St(0).IsZero()) << "0 ^ " << exponent;
  }
  P.Reset();
  // 3 is on top. LeftTop treats it as the base (3^2 = 9); RightTop treats it as the exponent with
  // 2 as the base (2^3 = 8).
  Push({"2", "3"});  // 3 ^ 2 with left on top, 2 ^ 3 with right on top
  Run(hugetemplate::FloatPowerLeftTop);
  EXPECT_NEAR(static_cast<double>(Top()), 9.0, 1e-15);
  P.Reset();
  Push({"2", "3"});
  Run(hugetemplate::FloatPowerRightTop);
  EXPECT_NEAR(static_cast<double>(Top()), 8.0, 1e-15);
}

// The rules of the x87 template on the axes, the two-argument arc tangent elsewhere.
TEST_F(HugeEdgeTest, Atan2FollowsTheTemplateRulesOnTheAxes) {
  const long double pi = 3.14159265358979323846264338327950288L;
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  struct TCase {
    const char* Re;
    const char* Im;
    long double Expected;
  };
  // The x = 0 rows come from the template's own rule: 0 + 0i gives -pi/2 because y is not
  // positive. The infinite rows check the routine's behaviour with specials.
  const TCase cases[] = {{"0", "0", -pi / 2},      {"-1", "0", -pi},         {"-1", "1", 3 * pi / 4},
                         {"0", "-1", -pi / 2},     {"0", "2", pi / 2},       {"-1", "-1", -3 * pi / 4},
                         {"1", "0", 0},            {"0", "+INF", pi / 2},    {"-INF", "0", -pi},
                         {"-INF", "5", pi},        {"-INF", "+INF", nan},    {"+INF", "+INF", pi / 4},
                         {"2", "-2", -pi / 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Re) + " " + c.Im);
    P.Reset();
    Push({c.Im, c.Re});
    Run(hugetemplate::ComplexAtan2);
    // The complex operand's two entries are consumed and one real angle is left.
    EXPECT_EQ(P.Depth(), 1);
    if (std::isnan(c.Expected))
      EXPECT_TRUE(std::isnan(Top()));
    else
      EXPECT_NEAR(static_cast<double>(Top()), static_cast<double>(c.Expected), 1e-15);
  }
}

TEST_F(HugeEdgeTest, RoundingConversionsRoundHalfUpAndSaturate) {
  struct TCase {
    const char* Value;
    std::int32_t Floor, Ceil, Round, Trunc;
  };
  // For 2147483647.5, the floor is INT32_MAX itself, while ceil and round give 2147483648, which
  // saturates.
  const TCase cases[] = {
      {"-2.5", -3, -2, -2, -2},
      {"2.5", 2, 3, 3, 2},
      {"-0.5", -1, 0, 0, 0},
      {"3e9", INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
      {"-3e9", INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
      {"2147483647.5", INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
      {"-2147483648.5", INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    const THugeRoutine routines[] = {hugetemplate::FloatFloor, hugetemplate::FloatCeil, hugetemplate::FloatRound,
                                     hugetemplate::FloatTrunc};
    const std::int32_t expected[] = {c.Floor, c.Ceil, c.Round, c.Trunc};
    for (int i = 0; i < 4; ++i) {
      P.Reset();
      Push({c.Value});
      EXPECT_EQ(Run(routines[i]), expected[i]) << i;
      // Int routines pop their operand and leave the stack empty.
      EXPECT_EQ(P.Depth(), 0);
    }
    // the complex forms keep both parts through int32
    P.Reset();
    // Both parts get the same value, so both parts must hold the saturated floor.
    Push({c.Value, c.Value});
    Run(hugetemplate::ComplexFloor);
    EXPECT_EQ(P.St(0).Trunc(), c.Floor);
    EXPECT_EQ(P.St(1).Trunc(), c.Floor);
  }
  P.Reset();
  P.St(0);
  // -inf gives INT32_MIN through the same saturation rule as finite values.
  P.LoadZero();
  P.St(0).SetInfinity(true);
  EXPECT_EQ(Run(hugetemplate::FloatFloor), INT32_MIN);
  P.LoadZero();
  // A NaN converts to 0.
  P.St(0).SetNaN();
  EXPECT_EQ(Run(hugetemplate::FloatTrunc), 0);
}

TEST_F(HugeEdgeTest, FloatLogarithmAndInverseHyperbolics) {
  // The logarithm of a zero argument is defined as 0 here, not -inf.
  Push({"0"});
  Run(hugetemplate::FloatLog);
  EXPECT_TRUE(P.St(0).IsZero()) << "log(0) is 0";
  P.Reset();
  // The sign is dropped: log|-e| = 1.
  Push({"-2.718281828459045235360287471352662497757"});
  Run(hugetemplate::FloatLog);
  EXPECT_NEAR(static_cast<double>(Top()), 1.0, 1e-15);
  P.Reset();
  Push({"-2.5"});
  // sign(r) acosh|r|: -acosh(2.5) is about -1.5668.
  Run(hugetemplate::FloatAcosh);
  EXPECT_NEAR(static_cast<double>(Top()), -1.5667992369724110786, 1e-15);
  P.Reset();
  Push({"3.7"});
  // Beyond 1 the routine computes atanh(1/r), here atanh(1/3.7).
  Run(hugetemplate::FloatAtanh);
  EXPECT_NEAR(static_cast<double>(Top()), static_cast<double>(std::atanh(1 / 3.7L)), 1e-15);  // about 0.2772
  P.Reset();
  Push({"0.5"});
  Run(hugetemplate::FloatAcosh);
  // Inside (-1, 1) acosh has no real value, and the routine gives NaN.
  EXPECT_TRUE(P.St(0).IsNaN()) << "acosh(0.5)";
}

TEST_F(HugeEdgeTest, ComplexArcCosineKeepsTheFormulasSign) {
  const std::complex<long double> principal1 = std::acos(std::complex<long double>(1.7L, -2.2L));
  // Real part 1.7 is on top.
  Push({"-2.2", "1.7"});
  Run(hugetemplate::ComplexAcos);  // the negated principal value, about -0.9434 - 1.7252i
  EXPECT_NEAR(static_cast<double>(Top(0)), static_cast<double>(-principal1.real()), 1e-15);
  EXPECT_NEAR(static_cast<double>(Top(1)), static_cast<double>(-principal1.imag()), 1e-15);
  const std::complex<long double> principal2 = std::acos(std::complex<long double>(-0.5L, -0.3L));
  P.Reset();
  // For -0.5 - 0.3i the same formula gives the principal value.
  Push({"-0.3", "-0.5"});  // here the formula gives the principal value
  Run(hugetemplate::ComplexAcos);
  EXPECT_NEAR(static_cast<double>(Top(0)), static_cast<double>(principal2.real()), 1e-15);
  EXPECT_NEAR(static_cast<double>(Top(1)), static_cast<double>(principal2.imag()), 1e-15);
}

TEST_F(HugeEdgeTest, FloatModuloTakesTheSignOfTheLeftOperand) {
  struct TCase {
    const char* Left;
    const char* Right;
    long double Expected;
  };
  // Like C fmod, the remainder has the left operand's sign, and a negative right operand does not
  // change it.
  const TCase cases[] = {{"7.5", "2", 1.5L}, {"-7.5", "2", -1.5L}, {"7.5", "-2", 1.5L}, {"1", "3", 1.0L}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Left) + " % " + c.Right);
    P.Reset();
    Push({c.Right, c.Left});  // left on top
    Run(hugetemplate::FloatModuloLeftTop);
    EXPECT_EQ(Top(), c.Expected);
    P.Reset();
    Push({c.Left, c.Right});  // right on top
    Run(hugetemplate::FloatModuloRightTop);
    EXPECT_EQ(Top(), c.Expected);
  }
  P.Reset();
  // 7 is the left operand on top and 0 the right, so the result is 7 % 0.
  Push({"0", "7"});
  Run(hugetemplate::FloatModuloLeftTop);
  EXPECT_TRUE(P.St(0).IsNaN()) << "7 % 0";
}

TEST_F(HugeEdgeTest, InfinitiesAndNaNsPassThroughWithoutRaising) {
  struct TCase {
    THugeRoutine Routine;
    const char* Name;
    THugeSpecial Left, Right;  // Right on top
    THugeSpecial Expected;
    bool Negative = false;
  };
  using S = THugeSpecial;
  // Left starts as 1 and right as 0 unless made special, so the finite cases are 1 and 0. For
  // example, FloatDivideRightTop computes left / top = 1 / 0.
  const TCase cases[] = {
      {hugetemplate::FloatAdd, "FloatAdd", S::Infinity, S::Infinity, S::Infinity},  // inf + inf
      {hugetemplate::FloatSubtractRightTop, "FloatSubtractRightTop", S::Infinity, S::Infinity, S::NaN},       // inf - inf
      {hugetemplate::FloatDivideRightTop, "FloatDivideRightTop", S::Finite, S::Finite, S::Infinity},      // 1 / 0
      {hugetemplate::FloatMultiply, "FloatMultiply", S::NaN, S::Finite, S::NaN},
      {hugetemplate::FloatPowerRightTop, "FloatPowerRightTop", S::NaN, S::Finite, S::NaN},       // NaN ^ 0
      {hugetemplate::FloatPowerLeftTop, "FloatPowerLeftTop", S::NaN, S::Finite, S::Finite},    // 0 ^ NaN: the zero base wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    P.Reset();
    P.LoadOne();
    // The argument picks the sign; true is used below for -inf.
    if (c.Left == S::Infinity) P.St(0).SetInfinity(false);
    if (c.Left == S::NaN) P.St(0).SetNaN();
    P.LoadZero();
    if (c.Right == S::Infinity) P.St(0).SetInfinity(false);
    if (c.Right == S::NaN) P.St(0).SetNaN();
    Run(c.Routine);
    EXPECT_EQ(P.St(0).Special(), c.Expected);
  }
  P.Reset();
  P.LoadZero();
  P.St(0).SetInfinity(true);
  // Each single-operand routine replaces its operand, and the following LoadZero pushes on top of
  // the last result.
  Run(hugetemplate::FloatExp);  // exp(-inf)
  EXPECT_TRUE(P.St(0).IsZero());
  P.LoadZero();
  P.St(0).SetInfinity(true);
  Run(hugetemplate::FloatTanh);  // tanh(-inf)
  EXPECT_EQ(Top(), -1.0L);
  P.LoadZero();
  P.St(0).SetInfinity(true);
  Run(hugetemplate::FloatAsinh);  // asinh(-inf)
  EXPECT_TRUE(P.St(0).IsInfinite() && P.St(0).Negative());
  P.LoadZero();
  P.LoadZero();
  // Consumes the two zeros just loaded as 0 + 0i.
  Run(hugetemplate::ComplexLog);  // log(0 + 0i) = (-inf, 0)
  EXPECT_TRUE(P.St(0).IsInfinite() && P.St(0).Negative());
  EXPECT_TRUE(P.St(1).IsZero());
}

// Each function of 1e-300 must match 1e-300 to a relative error below 1e-40, which is more than
// double precision can show.
TEST_F(HugeEdgeTest, SmallArgumentsKeepTheirDigits) {
  // sinh, asinh and atanh near zero are the argument to first order; no cancellation
  const std::pair<THugeRoutine, const char*> routines[] = {{hugetemplate::FloatSinh, "sinh"},
                                                            {hugetemplate::FloatAsinh, "asinh"},
                                                            {hugetemplate::FloatAtanh, "atanh"},
                                                            {hugetemplate::FloatTanh, "tanh"}};
  for (const auto& [routine, name] : routines) {
    SCOPED_TRACE(name);
    P.Reset();
    Push({"1e-300"});
    Run(routine);
    THugeFloatOper expected(40);
    expected.FromText("1e-300");
    THugeFloatOper diff(40);
    diff.Assign(P.St(0));
    diff.Sub(expected);
    diff.Div(expected);
    EXPECT_LT(std::fabs(static_cast<double>(diff.ToExtended())), 1e-40);
  }
}

TEST_F(HugeEdgeTest, ConversionsFromIntAndBool) {
  // The operand comes back unchanged, and -7 + 0i is pushed with the real part on top.
  EXPECT_EQ(Run(hugetemplate::IntToComplex, -7), -7);
  EXPECT_EQ(Top(0), -7.0L);
  EXPECT_TRUE(P.St(1).IsZero());
  P.Reset();
  Run(hugetemplate::IntToFloat, 123456789);
  EXPECT_EQ(Top(), 123456789.0L);
  P.Reset();
  // Only the lowest bit of the argument is used, so 0x101 gives 1 and 0x100 gives 0.
  Run(hugetemplate::BoolToComplex, 0x101);  // only the low bit of AL counts
  EXPECT_EQ(Top(0), 1.0L);
  EXPECT_TRUE(P.St(1).IsZero());
  P.Reset();
  Run(hugetemplate::BoolToFloat, 0x100);
  EXPECT_TRUE(P.St(0).IsZero());
  P.Reset();
  Run(hugetemplate::ComplexZero);
  // ComplexZero and ComplexOne push two entries each.
  Run(hugetemplate::ComplexOne);
  EXPECT_EQ(P.Depth(), 4);
  EXPECT_EQ(Top(0), 1.0L);
  // Copies the top complex, 1 + 0i, adding two entries.
  Run(hugetemplate::ComplexDuplicate);
  EXPECT_EQ(P.Depth(), 6);
  EXPECT_EQ(Top(0), 1.0L);
  EXPECT_TRUE(P.St(1).IsZero());
  Run(hugetemplate::ComplexDrop);
  // Empties the stack whatever its depth.
  Run(hugetemplate::Reset);  // fninit
  EXPECT_EQ(P.Depth(), 0);
}

TEST_F(HugeEdgeTest, TransferRoutinesMoveRealsToAndFromX87Code) {
  Push({"-0.75", "1.5"});  // print of the complex 1.5 - 0.75i
  // The returned integer is the argument, unchanged. Transfer slot 0 gets the real part and slot 1
  // the imaginary part, and both entries are popped.
  EXPECT_EQ(Run(hugetemplate::PopToTransfer2, 99), 99);
  EXPECT_EQ(P.Depth(), 0);
  EXPECT_EQ(P.Transfer()[0], 1.5L);
  EXPECT_EQ(P.Transfer()[1], -0.75L);
  // The top entry lands in Transfer()[0], the deepest in Transfer()[3].
  Push({"4", "3", "2", "1"});  // rgba(1, 2, 3, 4): the first argument on top
  Run(hugetemplate::PopToTransfer4);
  EXPECT_EQ(P.Depth(), 0);
  EXPECT_EQ(P.Transfer()[0], 1.0L);
  EXPECT_EQ(P.Transfer()[3], 4.0L);
  P.Transfer()[0] = 0.25L;  // what red(k) left there
  // Pushes Transfer()[0] as one entry.
  Run(hugetemplate::PushFromTransfer);
  EXPECT_EQ(P.Depth(), 1);
  EXPECT_EQ(Top(), 0.25L);
}

// ------------------------------------------------------------------ cell moves

TEST(HugeRoutineCells, LoadStoreExchangeAndCopyThroughCells) {
  // Exercises the free functions that move values between the stack and THugeFloatMath cells,
  // checked by their 30-digit text.
  constexpr int kDigits = 40;
  auto setText = [](THugeFloatOper& x, const char* text) { x.FromText(text); };
  auto textOf = [](const THugeFloatBase& x) {
    THugeFloatOper copy(x.Digits());
    copy.Assign(x);
    return copy.ToText(30);
  };
  THugeProcessor p(kDigits);
  THugeFloatMath a(kDigits), b(kDigits), c(kDigits), d(kDigits);
  setText(a, "1.25");
  setText(b, "-3");
  HugeLoad(&p, &a);
  // b (-3) ends on top of a (1.25).
  HugeLoad(&p, &b);
  // Swaps st(0) and st(1), so 1.25 is now on top.
  HugeExchange(&p, 1);
  // Copies the top into c without popping it.
  HugeStore(&p, &c);
  EXPECT_EQ(textOf(c), "1.25");
  // Copies the top into d and pops it, leaving -3 alone on the stack.
  HugeStorePop(&p, &d);
  EXPECT_EQ(textOf(d), "1.25");
  EXPECT_EQ(textOf(p.St(0)), "-3");
  // a block of cells: [0] a, [8] b, [16] c, [24] d; copy two from offset 0 to offset 16
  void* block[4] = {&a, &b, &c, &d};
  setText(c, "0");
  setText(d, "0");
  // Destination offset 16, source offset 0, two cells: a and b are copied into c and d.
  HugeCopyElements(&p, block, 16, 0, 2);
  EXPECT_EQ(textOf(c), "1.25");
  EXPECT_EQ(textOf(d), "-3");
}

}  // namespace
}  // namespace zb
