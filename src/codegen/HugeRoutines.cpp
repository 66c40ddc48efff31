#include "codegen/HugeRoutines.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zb {
namespace {

using TNum = TProcessorFloat;
using TWork = THugeWork;

// ------------------------------------------------------------------ helpers

// Binary exponent of the leading bit (|x| in [2^b, 2^(b+1))); finite non-zero numbers only.
std::int64_t BitExponent(const THugeFloatBase& x) noexcept {
  return 32 * static_cast<std::int64_t>(x.Exponent()) + 31 -
         std::countl_zero(x.Words()[x.WordCount() - 1]);
}

// Finite, non-zero and below 2^-4 in magnitude: the range of the series below.
bool IsSmall(const THugeFloatBase& x) noexcept { return x.IsFinite() && !x.IsZero() && BitExponent(x) < -4; }

// True when `term` no longer changes `sum` (it lies below its last word by a word or more).
bool Negligible(const THugeFloatBase& term, const THugeFloatBase& sum) noexcept {
  return term.IsZero() || !term.IsFinite() || term.Exponent() < sum.Exponent() - sum.WordCount() - 1;
}

// u := atanh(u) = u + u^3/3 + u^5/5 + ... for |u| < 2^-4 (each term 2^-8 of the previous one).
void AtanhSeries(THugeProcessor& p, TNum& u) noexcept {
  if (u.IsZero() || !u.IsFinite()) return;
  TWork u2(p), power(p), term(p);
  u2->Assign(u);
  u2->Sqr();
  power->Assign(u);
  for (std::uint32_t k = 3; k < 1000000; k += 2) {
    power->Mul(*u2);
    term->Assign(*power);
    term->DivSmall(k);
    if (Negligible(*term, u)) break;
    u.Add(*term);
  }
}

// x := sinh(x) = x + x^3/3! + x^5/5! + ... for |x| < 2^-4.
void SinhSeries(THugeProcessor& p, TNum& x) noexcept {
  if (x.IsZero() || !x.IsFinite()) return;
  TWork x2(p), term(p);
  x2->Assign(x);
  x2->Sqr();
  term->Assign(x);
  for (std::uint32_t k = 2; k < 60000; k += 2) {
    term->Mul(*x2);
    term->DivSmall(k * (k + 1));
    if (Negligible(*term, x)) break;
    x.Add(*term);
  }
}

// sinh and cosh of x through E = e^x: cosh = E/2 + (1/2)/E, sinh = E/2 - (1/2)/E, the sine
// from its series near zero where that difference would cancel. Either target may be null or
// the same number as x.
void SinhCosh(THugeProcessor& p, const THugeFloatBase& x, TNum* sinh, TNum* cosh) noexcept {
  TWork a(p), half(p), rest(p);
  a->Assign(x);
  half->Assign(*a);
  half->Exp();
  half->Shift(-1);  // E/2
  rest->Assign(*half);
  rest->Reciprocal();
  rest->Shift(-2);  // 1/(2E)
  if (cosh != nullptr) {
    cosh->Assign(*half);
    cosh->Add(*rest);
  }
  if (sinh != nullptr) {
    if (IsSmall(*a)) {
      sinh->Assign(*a);
      SinhSeries(p, *sinh);
    } else {
      sinh->Assign(*half);
      sinh->Sub(*rest);
    }
  }
}

// u := ln(1 + u), as 2 atanh(u / (2 + u)) for small u.
void Log1p(THugeProcessor& p, TNum& u) noexcept {
  if (IsSmall(u)) {
    TWork d(p);
    d->Assign(u);
    d->AddSmall(2);
    u.Div(*d);
    AtanhSeries(p, u);
    u.Shift(1);
  } else {
    u.AddSmall(1);
    u.Ln();
  }
}

// ---- complex helpers on (real, imaginary) pairs

// (x, y) := (x^2 - y^2, 2xy), the real part as (x - y)(x + y).
void CSqr(THugeProcessor& p, TNum& x, TNum& y) noexcept {
  TWork product(p), difference(p);
  product->Assign(x);
  product->Mul(y);
  product->Shift(1);
  difference->Assign(x);
  difference->Sub(y);
  x.Add(y);
  x.Mul(*difference);
  y.Assign(*product);
}

// (a, b) := (a, b) x (c, d) = (ac - bd, ad + bc).
void CMul(THugeProcessor& p, TNum& a, TNum& b, const TNum& c, const TNum& d) noexcept {
  TWork re(p), t(p);
  re->Assign(a);
  re->Mul(c);
  t->Assign(b);
  t->Mul(d);
  re->Sub(*t);
  t->Assign(a);
  t->Mul(d);
  b.Mul(c);
  b.Add(*t);
  a.Assign(*re);
}

// (a, b) := (a, b) / (c, d) as (a, b) x conj(c, d) x (1 / (c^2 + d^2)): one reciprocal.
void CDiv(THugeProcessor& p, TNum& a, TNum& b, const TNum& c, const TNum& d) noexcept {
  TWork r(p), re(p), t(p);
  r->Assign(c);
  r->Sqr();
  t->Assign(d);
  t->Sqr();
  r->Add(*t);
  r->Reciprocal();
  re->Assign(a);
  re->Mul(c);
  t->Assign(b);
  t->Mul(d);
  re->Add(*t);  // ac + bd
  t->Assign(a);
  t->Mul(d);
  b.Mul(c);
  b.Sub(*t);  // bc - ad
  b.Mul(*r);
  a.Assign(*re);
  a.Mul(*r);
}

// Principal square root: t = sqrt((|x| + |z|) / 2), then (t, y / 2t) for x >= 0 and
// (|y| / 2t, +-t) with the sign of y otherwise (the same values as modulus and half angle).
void CSqrt(THugeProcessor& p, TNum& x, TNum& y) noexcept {
  if (x.IsZero() && y.IsZero()) return;
  TWork m(p), t(p);
  m->Assign(x);
  m->Sqr();
  t->Assign(y);
  t->Sqr();
  m->Add(*t);
  m->Sqrt();  // |z|
  t->Assign(x);
  t->Abs();
  t->Add(*m);
  t->Shift(-1);
  t->Sqrt();
  m->Assign(*t);
  m->Shift(1);  // 2t
  if (!x.Negative()) {
    y.Div(*m);
    x.Assign(*t);
  } else {
    const bool negative = y.Negative();
    x.Assign(y);
    x.Abs();
    x.Div(*m);
    y.Assign(*t);
    if (negative) y.Negate();
  }
}

// Principal logarithm: (ln(x^2 + y^2) / 2, atan2(y, x)); near |z| = 1 the real part is
// ln(1 + m) / 2 with m = (x - 1)(x + 1) + y^2, which keeps its digits.
void CLog(THugeProcessor& p, TNum& x, TNum& y) noexcept {
  TWork angle(p), m(p), t(p);
  angle->Assign(y);
  angle->ArcTan2(x);
  m->Assign(x);
  m->SubSmall(1);
  t->Assign(x);
  t->AddSmall(1);
  m->Mul(*t);
  t->Assign(y);
  t->Sqr();
  m->Add(*t);
  if (IsSmall(*m)) {
    Log1p(p, *m);
    x.Assign(*m);
  } else {
    x.Sqr();
    x.Add(*t);
    x.Ln();
  }
  x.Shift(-1);
  y.Assign(*angle);
}

// (a, b) := log(1 + m) for m = (a, b) near zero: (ln(1 + 2 Re m + |m|^2) / 2, atan2(Im m, 1 + Re m)),
// without forming 1 + m.
void CLog1p(THugeProcessor& p, TNum& a, TNum& b) noexcept {
  TWork angle(p), t(p), q(p);
  t->Assign(a);
  t->AddSmall(1);
  angle->Assign(b);
  angle->ArcTan2(*t);
  q->Assign(a);
  q->Sqr();
  t->Assign(b);
  t->Sqr();
  q->Add(*t);
  a.Shift(1);
  a.Add(*q);
  Log1p(p, a);
  a.Shift(-1);
  b.Assign(*angle);
}

bool IsSmallOrZero(const THugeFloatBase& x) noexcept { return x.IsZero() || IsSmall(x); }

// (e^x cos y, e^x sin y).
void CExp(THugeProcessor& p, TNum& x, TNum& y) noexcept {
  TWork c(p);
  x.Exp();
  y.SinCos(*c);
  y.Mul(x);
  x.Mul(*c);
}

// tan, tanh, cot and coth from s, c = sin, cos of the circular part (x for tan and cot, y for
// the hyperbolic ones) and sh, ch = sinh, cosh of the other: with P = s c, H = sh ch and the
// denominator D = c^2 + sh^2 (tangents) or s^2 + sh^2 (cotangents), which is the usual
// cos 2x + cosh 2y (and its relatives) halved without cancellation:
//   tan = (P, H) / D, tanh = (H, P) / D, cot = (P, -H) / D, coth = (H, -P) / D;
// when D overflows, the limits (0, +-1), (+-1, 0), (0, -+1), (+-1, 0).
void TanFamily(THugeProcessor& p, TNum& x, TNum& y, bool hyperbolic, bool cotangent) noexcept {
  TNum& circular = hyperbolic ? y : x;
  TNum& other = hyperbolic ? x : y;
  TWork c(p), sh(p), ch(p), d(p), t(p);
  SinhCosh(p, other, &*sh, &*ch);
  circular.SinCos(*c);  // circular := s
  d->Assign(cotangent ? static_cast<const TNum&>(circular) : static_cast<const TNum&>(*c));
  d->Sqr();
  t->Assign(*sh);
  t->Sqr();
  d->Add(*t);
  if (d->IsInfinite()) {  // far from the real axis: the limits 0 and +-1 (sinh, cosh beyond range)
    const bool negative = sh->Negative();
    circular.SetZero();
    other.SetInt(negative ? -1 : 1);
    if (cotangent) y.Negate();
    return;
  }
  d->Reciprocal();
  circular.Mul(*c);
  circular.Mul(*d);  // P / D
  sh->Mul(*ch);
  sh->Mul(*d);  // H / D
  other.Assign(*sh);
  if (cotangent) y.Negate();
}

// x := x^y for floats: |x|^y = exp(y ln |x|), and 0 when x is zero.
void FloatPower(TNum& x, const TNum& y) noexcept {
  if (x.IsZero()) return;
  x.Abs();
  x.Ln();
  x.Mul(y);
  x.Exp();
}

// r := r - trunc(r / d) x d with the sign of r, exactly: the quotient is taken 32 bits at a
// time from the top, each chunk q subtracted as q x (high words of d 2^32k) and q x (its low
// word), which are both exact products. Quotients beyond 64 chunks leave a partial remainder.
void FloatModulo(THugeProcessor& p, TNum& r, const TNum& divisor) noexcept {
  if (r.IsNaN() || divisor.IsNaN() || r.IsInfinite() || divisor.IsZero()) {
    r.SetNaN();
    return;
  }
  if (divisor.IsInfinite() || r.IsZero()) return;
  const bool negative = r.Negative();
  r.Abs();
  TWork d(p), t(p), q(p), low(p);
  d->Assign(divisor);
  d->Abs();
  const int n = r.WordCount();
  for (int step = 0; step < 64 && r.Compare(*d) >= 0; ++step) {
    t->Assign(*d);
    t->Shift(32 * (r.Exponent() - d->Exponent()));
    if (r.Compare(*t) < 0) t->Shift(-32);
    q->Assign(r);
    q->Div(*t);
    std::uint64_t chunk = 0;
    if (q->IsFinite() && !q->IsZero() && q->Exponent() >= 0) {
      chunk = q->Exponent() > 0 ? 0xFFFFFFFFu : q->Words()[q->WordCount() - 1];
    }
    if (chunk == 0) chunk = 1;
    // t = high + low, low being the last word of t
    low->SetExtended(static_cast<long double>(t->Words()[0]));
    low->Shift(32 * (t->Exponent() - n + 1));
    TNum& high = *q;
    high.Assign(*t);
    high.Sub(*low);
    high.MulSmall(static_cast<std::uint32_t>(chunk));
    low->MulSmall(static_cast<std::uint32_t>(chunk));
    r.Sub(high);
    r.Sub(*low);
    // a chunk off by one (the quotient was rounded) is corrected here
    for (int i = 0; i < 3 && r.Negative() && !r.IsZero(); ++i) r.Add(*t);
    for (int i = 0; i < 3 && r.Compare(*t) >= 0; ++i) r.Sub(*t);
  }
  if (negative) r.Negate();
}

// ---- stack shapes

std::int32_t Flag(bool value) noexcept { return value ? 1 : 0; }

void Pop2(THugeProcessor& p) noexcept {
  p.Pop();
  p.Pop();
}

// The result of a binary complex template computed in T (st(0), st(1)) replaces U.
void KeepTop2(THugeProcessor& p) noexcept {
  p.Remove(3);
  p.Remove(2);
}

// ---- helpers of several routines

// base ^ exponent: 0 for an exactly zero base, else exp(exponent x log(base)); the result in
// the base's registers.
void ComplexPower(THugeProcessor& p, TNum& x, TNum& y, const TNum& u, const TNum& v) noexcept {
  if (x.IsZero() && y.IsZero()) return;
  CLog(p, x, y);
  CMul(p, x, y, u, v);
  CExp(p, x, y);
}

// (u, v) := (u, v) + (a, b), where (u, v) = s is a square root of (a, b)^2 + c: when s and
// (a, b) point into opposite half-planes the sum cancels, and it is taken as the equal
// c / (s - (a, b)) instead (s^2 - (a, b)^2 = c).
void AddToRoot(THugeProcessor& p, TNum& u, TNum& v, const TNum& a, const TNum& b, bool negativeC) noexcept {
  TWork dot(p), t(p);
  dot->Assign(u);
  dot->Mul(a);
  t->Assign(v);
  t->Mul(b);
  dot->Add(*t);
  if (!(dot->Negative() && !dot->IsZero())) {
    u.Add(a);
    v.Add(b);
    return;
  }
  u.Sub(a);
  v.Sub(b);
  // c / (u + iv) = c (u - iv) / (u^2 + v^2)
  dot->Assign(u);
  dot->Sqr();
  t->Assign(v);
  t->Sqr();
  dot->Add(*t);
  dot->Reciprocal();
  if (negativeC) dot->Negate();
  u.Mul(*dot);
  v.Mul(*dot);
  v.Negate();
}

// w := z + sqrt(z^2 + c) for c = +1 or -1, into (u, v).
void PlusRoot(THugeProcessor& p, const TNum& x, const TNum& y, TNum& u, TNum& v, bool plusOne) noexcept {
  u.Assign(x);
  v.Assign(y);
  CSqr(p, u, v);
  if (plusOne) {
    u.AddSmall(1);
  } else {
    u.SubSmall(1);
  }
  CSqrt(p, u, v);
  AddToRoot(p, u, v, x, y, !plusOne);
}

// (u, v) := log(w + sqrt(w^2 + 1)) for w = (a, b); for small w as log(1 + m) with
// m = w + w^2 / (sqrt(w^2 + 1) + 1), which has all its digits.
void AsinhCore(THugeProcessor& p, const TNum& a, const TNum& b, TNum& u, TNum& v) noexcept {
  TWork re(p), im(p);
  re->Assign(a);
  im->Assign(b);
  CSqr(p, *re, *im);
  u.Assign(*re);
  u.AddSmall(1);
  v.Assign(*im);
  CSqrt(p, u, v);
  if (IsSmallOrZero(a) && IsSmallOrZero(b)) {
    u.AddSmall(1);
    CDiv(p, *re, *im, u, v);
    u.Assign(*re);
    u.Add(a);
    v.Assign(*im);
    v.Add(b);
    CLog1p(p, u, v);
  } else {
    AddToRoot(p, u, v, a, b, false);
    CLog(p, u, v);
  }
}

// st(1) := x^2 + y^2 of the complex (st(0), st(1)); pop.
void SquaredModulus(THugeProcessor& p) noexcept {
  TWork t(p);
  t->Assign(p.St(0));
  t->Sqr();
  p.St(1).Sqr();
  p.St(1).Add(*t);
  p.Pop();
}

std::int32_t ComplexCompare(THugeProcessor& p, int kind) noexcept {
  bool result = false;
  switch (kind) {
    case 0: result = p.Equal(2) && p.St(1).Compare(p.St(3)) == 0; break;
    case 1: result = !(p.Equal(2) && p.St(1).Compare(p.St(3)) == 0); break;
    case 2: result = p.Less(2); break;
    case 3: result = p.LessEqual(2); break;
    case 4: result = p.Greater(2); break;
    default: result = p.GreaterEqual(2); break;
  }
  Pop2(p);
  Pop2(p);
  return Flag(result);
}

std::int32_t FloatCompare(THugeProcessor& p, bool result) noexcept {
  Pop2(p);
  return Flag(result);
}

}  // namespace

// ------------------------------------------------------------------ templates

namespace hugetemplate {

#define ZB_ROUTINE(name) std::int32_t name(THugeProcessor* processor, std::int32_t operand) noexcept
#define ZB_P THugeProcessor& p = *processor

ZB_ROUTINE(Reset) {  // fninit
  processor->Reset();
  return operand;
}

// ---- print and colors: real operands to the x87 code, real results from it
ZB_ROUTINE(PopToTransfer1) {
  processor->PopToTransfer(1);
  return operand;
}
ZB_ROUTINE(PopToTransfer2) {
  processor->PopToTransfer(2);
  return operand;
}
ZB_ROUTINE(PopToTransfer3) {
  processor->PopToTransfer(3);
  return operand;
}
ZB_ROUTINE(PopToTransfer4) {
  processor->PopToTransfer(4);
  return operand;
}
ZB_ROUTINE(PushFromTransfer) {
  processor->LoadExtended(processor->Transfer()[0]);
  return operand;
}

// ---- complex moves and constants
ZB_ROUTINE(ComplexZero) {
  processor->LoadZero();
  processor->LoadZero();
  return operand;
}
ZB_ROUTINE(ComplexOne) {
  processor->LoadZero();
  processor->LoadOne();
  return operand;
}
ZB_ROUTINE(ComplexDuplicate) {
  processor->Duplicate(1);
  processor->Duplicate(1);
  return operand;
}
ZB_ROUTINE(ComplexDrop) {
  Pop2(*processor);
  return operand;
}

// ---- complex arithmetic
ZB_ROUTINE(ComplexAdd) {  // U + T
  ZB_P;
  p.St(2).Add(p.St(0));
  p.St(3).Add(p.St(1));
  Pop2(p);
  return operand;
}
ZB_ROUTINE(ComplexSubtractLeftTop) {  // left - right, left on top
  ZB_P;
  p.St(0).Sub(p.St(2));
  p.St(1).Sub(p.St(3));
  KeepTop2(p);
  return operand;
}
ZB_ROUTINE(ComplexSubtractRightTop) {  // left - right, right on top
  ZB_P;
  p.St(2).Sub(p.St(0));
  p.St(3).Sub(p.St(1));
  Pop2(p);
  return operand;
}
ZB_ROUTINE(ComplexMultiply) {  // U x T
  ZB_P;
  CMul(p, p.St(2), p.St(3), p.St(0), p.St(1));
  Pop2(p);
  return operand;
}
ZB_ROUTINE(ComplexDivideLeftTop) {  // left / right, left on top
  ZB_P;
  CDiv(p, p.St(0), p.St(1), p.St(2), p.St(3));
  KeepTop2(p);
  return operand;
}
ZB_ROUTINE(ComplexDivideRightTop) {  // left / right, right on top
  ZB_P;
  CDiv(p, p.St(2), p.St(3), p.St(0), p.St(1));
  Pop2(p);
  return operand;
}

ZB_ROUTINE(ComplexPowerLeftTop) {  // left ^ right, left on top
  ZB_P;
  ComplexPower(p, p.St(0), p.St(1), p.St(2), p.St(3));
  KeepTop2(p);
  return operand;
}
ZB_ROUTINE(ComplexPowerRightTop) {  // left ^ right, right on top
  ZB_P;
  ComplexPower(p, p.St(2), p.St(3), p.St(0), p.St(1));
  Pop2(p);
  return operand;
}
ZB_ROUTINE(ComplexNegate) {
  ZB_P;
  p.St(0).Negate();
  p.St(1).Negate();
  return operand;
}

// ---- complex functions
ZB_ROUTINE(ComplexSin) {  // sin = (sin x cosh y, cos x sinh y)
  ZB_P;
  TNum& x = p.St(0);
  TNum& y = p.St(1);
  TWork c(p), sh(p), ch(p);
  SinhCosh(p, y, &*sh, &*ch);
  x.SinCos(*c);
  x.Mul(*ch);
  y.Assign(*c);
  y.Mul(*sh);
  return operand;
}
ZB_ROUTINE(ComplexSinh) {  // sinh = (sinh x cos y, cosh x sin y)
  ZB_P;
  TNum& x = p.St(0);
  TNum& y = p.St(1);
  TWork c(p), sh(p), ch(p);
  SinhCosh(p, x, &*sh, &*ch);
  y.SinCos(*c);
  y.Mul(*ch);
  x.Assign(*sh);
  x.Mul(*c);
  return operand;
}
ZB_ROUTINE(ComplexCos) {  // cos = (cos x cosh y, -sin x sinh y)
  ZB_P;
  TNum& x = p.St(0);
  TNum& y = p.St(1);
  TWork c(p), sh(p), ch(p);
  SinhCosh(p, y, &*sh, &*ch);
  x.SinCos(*c);
  y.Assign(x);
  y.Mul(*sh);
  y.Negate();
  x.Assign(*c);
  x.Mul(*ch);
  return operand;
}
ZB_ROUTINE(ComplexCosh) {  // cosh = (cosh x cos y, sinh x sin y)
  ZB_P;
  TNum& x = p.St(0);
  TNum& y = p.St(1);
  TWork c(p), sh(p), ch(p);
  SinhCosh(p, x, &*sh, &*ch);
  y.SinCos(*c);
  y.Mul(*sh);
  x.Assign(*ch);
  x.Mul(*c);
  return operand;
}
ZB_ROUTINE(ComplexTan) {
  TanFamily(*processor, processor->St(0), processor->St(1), false, false);
  return operand;
}
ZB_ROUTINE(ComplexTanh) {
  TanFamily(*processor, processor->St(0), processor->St(1), true, false);
  return operand;
}
ZB_ROUTINE(ComplexCotan) {
  TanFamily(*processor, processor->St(0), processor->St(1), false, true);
  return operand;
}
ZB_ROUTINE(ComplexCotanh) {
  TanFamily(*processor, processor->St(0), processor->St(1), true, true);
  return operand;
}

ZB_ROUTINE(ComplexAsin) {  // asin = -i log(i z + sqrt(1 - z^2)) = -i asinh(i z)
  ZB_P;
  p.Exchange(1);
  p.St(0).Negate();  // i z = (-y, x)
  TWork u(p), v(p);
  AsinhCore(p, p.St(0), p.St(1), *u, *v);
  p.St(0).Assign(*v);
  p.St(1).Assign(*u);
  p.St(1).Negate();
  return operand;
}
ZB_ROUTINE(ComplexAsinh) {  // asinh = log(z + sqrt(z^2 + 1))
  ZB_P;
  TWork u(p), v(p);
  AsinhCore(p, p.St(0), p.St(1), *u, *v);
  p.St(0).Assign(*u);
  p.St(1).Assign(*v);
  return operand;
}
ZB_ROUTINE(ComplexAcos) {  // acos = -i log(z + sqrt(z^2 - 1))
  ZB_P;
  TWork u(p), v(p);
  PlusRoot(p, p.St(0), p.St(1), *u, *v, false);
  CLog(p, *u, *v);
  p.St(0).Assign(*v);
  p.St(1).Assign(*u);
  p.St(1).Negate();
  return operand;
}
ZB_ROUTINE(ComplexAcosh) {  // acosh = log(z + sqrt(z^2 - 1))
  ZB_P;
  TWork u(p), v(p);
  PlusRoot(p, p.St(0), p.St(1), *u, *v, false);
  CLog(p, *u, *v);
  p.St(0).Assign(*u);
  p.St(1).Assign(*v);
  return operand;
}
ZB_ROUTINE(ComplexAtan) {  // atan = (i/2) log((i + z) / (i - z))
  ZB_P;
  TNum& x = p.St(0);
  TNum& y = p.St(1);
  TWork a(p), b(p), c(p), d(p);
  a->Assign(x);
  b->Assign(y);
  b->AddSmall(1);
  c->Assign(x);
  c->Negate();
  d->Assign(y);
  d->Negate();
  d->AddSmall(1);
  if (IsSmallOrZero(x) && IsSmallOrZero(y)) {  // (i + z) / (i - z) = 1 + 2z / (i - z)
    a->Assign(x);
    a->Shift(1);
    b->Assign(y);
    b->Shift(1);
    CDiv(p, *a, *b, *c, *d);
    CLog1p(p, *a, *b);
  } else {
    CDiv(p, *a, *b, *c, *d);
    CLog(p, *a, *b);
  }
  x.Assign(*b);
  x.Negate();
  x.Shift(-1);
  y.Assign(*a);
  y.Shift(-1);
  return operand;
}
ZB_ROUTINE(ComplexAtanh) {  // atanh = (1/2) log((1 + z) / (1 - z))
  ZB_P;
  TNum& x = p.St(0);
  TNum& y = p.St(1);
  TWork a(p), b(p), c(p), d(p);
  a->Assign(x);
  a->AddSmall(1);
  b->Assign(y);
  c->Assign(x);
  c->Negate();
  c->AddSmall(1);
  d->Assign(y);
  d->Negate();
  if (IsSmallOrZero(x) && IsSmallOrZero(y)) {  // (1 + z) / (1 - z) = 1 + 2z / (1 - z)
    a->Assign(x);
    a->Shift(1);
    b->Assign(y);
    b->Shift(1);
    CDiv(p, *a, *b, *c, *d);
    CLog1p(p, *a, *b);
  } else {
    CDiv(p, *a, *b, *c, *d);
    CLog(p, *a, *b);
  }
  x.Assign(*a);
  x.Shift(-1);
  y.Assign(*b);
  y.Shift(-1);
  return operand;
}
ZB_ROUTINE(ComplexSqr) {
  CSqr(*processor, processor->St(0), processor->St(1));
  return operand;
}
ZB_ROUTINE(ComplexDouble) {
  processor->St(0).Shift(1);
  processor->St(1).Shift(1);
  return operand;
}
ZB_ROUTINE(ComplexMulI) {  // (-y, x)
  processor->Exchange(1);
  processor->St(0).Negate();
  return operand;
}
ZB_ROUTINE(ComplexMulMinusI) {  // (y, -x)
  processor->Exchange(1);
  processor->St(1).Negate();
  return operand;
}
ZB_ROUTINE(ComplexCube) {  // z^3
  ZB_P;
  TWork u(p), v(p);
  u->Assign(p.St(0));
  v->Assign(p.St(1));
  CSqr(p, *u, *v);
  CMul(p, p.St(0), p.St(1), *u, *v);
  return operand;
}
ZB_ROUTINE(ComplexFourth) {  // z^4
  ZB_P;
  CSqr(p, p.St(0), p.St(1));
  CSqr(p, p.St(0), p.St(1));
  return operand;
}
ZB_ROUTINE(ComplexSqrt) {
  CSqrt(*processor, processor->St(0), processor->St(1));
  return operand;
}
ZB_ROUTINE(ComplexLog) {
  CLog(*processor, processor->St(0), processor->St(1));
  return operand;
}
ZB_ROUTINE(ComplexExp) {
  CExp(*processor, processor->St(0), processor->St(1));
  return operand;
}
ZB_ROUTINE(ComplexAbs) {
  processor->St(0).Abs();
  processor->St(1).Abs();
  return operand;
}

ZB_ROUTINE(ComplexCabsFloat) {  // cabs, float result
  SquaredModulus(*processor);
  processor->St(0).Sqrt();
  return operand;
}
ZB_ROUTINE(ComplexCabs) {  // cabs, complex result
  SquaredModulus(*processor);
  processor->St(0).Sqrt();
  processor->LoadZero();
  processor->Exchange(1);
  return operand;
}
ZB_ROUTINE(ComplexModulus) {
  SquaredModulus(*processor);
  return operand;
}
ZB_ROUTINE(ComplexRecip) {  // (x, -y) / (x^2 + y^2)
  ZB_P;
  TWork r(p), t(p);
  r->Assign(p.St(0));
  r->Sqr();
  t->Assign(p.St(1));
  t->Sqr();
  r->Add(*t);
  r->Reciprocal();
  p.St(0).Mul(*r);
  p.St(1).Mul(*r);
  p.St(1).Negate();
  return operand;
}
ZB_ROUTINE(ComplexConj) {
  processor->St(1).Negate();
  return operand;
}
ZB_ROUTINE(ComplexReal) {  // real part
  processor->StoreStPop(1);
  return operand;
}
ZB_ROUTINE(ComplexImag) {  // imaginary part
  processor->Pop();
  return operand;
}
ZB_ROUTINE(ComplexFlip) {
  processor->Exchange(1);
  return operand;
}
ZB_ROUTINE(ComplexFloor) {
  for (int i = 0; i < 2; ++i) processor->St(i).SetInt(processor->St(i).Floor());
  return operand;
}
ZB_ROUTINE(ComplexCeil) {
  for (int i = 0; i < 2; ++i) processor->St(i).SetInt(processor->St(i).Ceil());
  return operand;
}
ZB_ROUTINE(ComplexTrunc) {
  for (int i = 0; i < 2; ++i) processor->St(i).SetInt(processor->St(i).Trunc());
  return operand;
}
ZB_ROUTINE(ComplexRound) {
  for (int i = 0; i < 2; ++i) processor->St(i).SetInt(processor->St(i).Round());
  return operand;
}
// atan2(y, x) with the rules of the x87 template on the axes: x = 0 gives pi/2 for y > 0 and
// -pi/2 otherwise (also for 0 + 0i); x < 0 gives atan(y/x) + pi for y > 0 and atan(y/x) - pi
// otherwise, so y = 0 gives -pi, and y/x of two infinities is NaN. Everywhere else that is
// the two-argument arc tangent.
ZB_ROUTINE(ComplexAtan2) {
  ZB_P;
  const TNum& x = p.St(0);
  TNum& y = p.St(1);
  if (x.IsZero()) {
    const bool up = !y.IsNaN() && !y.IsZero() && !y.Negative();  // y > 0
    y.SetPi();
    y.Shift(-1);
    if (!up) y.Negate();
  } else if (!x.IsNaN() && x.Negative() && y.IsZero()) {
    y.SetPi();
    y.Negate();
  } else if (x.IsInfinite() && x.Negative() && y.IsInfinite()) {
    y.SetNaN();
  } else {
    y.ArcTan2(x);
  }
  p.Pop();
  return operand;
}

// ---- complex comparisons: T in st(0), st(1), U in st(2), st(3); all four popped
ZB_ROUTINE(ComplexEqual) { (void)operand; return ComplexCompare(*processor, 0); }
ZB_ROUTINE(ComplexNotEqual) { (void)operand; return ComplexCompare(*processor, 1); }
ZB_ROUTINE(ComplexLess) { (void)operand; return ComplexCompare(*processor, 2); }
ZB_ROUTINE(ComplexLessEqual) { (void)operand; return ComplexCompare(*processor, 3); }
ZB_ROUTINE(ComplexGreater) { (void)operand; return ComplexCompare(*processor, 4); }
ZB_ROUTINE(ComplexGreaterEqual) { (void)operand; return ComplexCompare(*processor, 5); }

// ---- float moves
ZB_ROUTINE(FloatZero) {
  processor->LoadZero();
  return operand;
}
ZB_ROUTINE(FloatOne) {
  processor->LoadOne();
  return operand;
}
ZB_ROUTINE(FloatDuplicate) {
  processor->Duplicate(0);
  return operand;
}
ZB_ROUTINE(FloatDrop) {
  processor->Pop();
  return operand;
}

// ---- float arithmetic
ZB_ROUTINE(FloatAdd) {
  processor->AddPop(1);
  return operand;
}
ZB_ROUTINE(FloatSubtractLeftTop) {  // left - right, left on top
  processor->SubReversePop(1);
  return operand;
}
ZB_ROUTINE(FloatSubtractRightTop) {  // left - right, right on top
  processor->SubPop(1);
  return operand;
}
ZB_ROUTINE(FloatMultiply) {
  processor->MulPop(1);
  return operand;
}
ZB_ROUTINE(FloatDivideLeftTop) {  // left / right, left on top
  processor->DivReversePop(1);
  return operand;
}
ZB_ROUTINE(FloatDivideRightTop) {  // left / right, right on top
  processor->DivPop(1);
  return operand;
}
ZB_ROUTINE(FloatModuloLeftTop) {  // left % right, left on top
  ZB_P;
  FloatModulo(p, p.St(0), p.St(1));
  p.StoreStPop(1);
  return operand;
}
ZB_ROUTINE(FloatModuloRightTop) {  // left % right, right on top
  ZB_P;
  FloatModulo(p, p.St(1), p.St(0));
  p.Pop();
  return operand;
}
ZB_ROUTINE(FloatPowerLeftTop) {  // left ^ right, left on top
  ZB_P;
  FloatPower(p.St(0), p.St(1));
  p.StoreStPop(1);
  return operand;
}
ZB_ROUTINE(FloatPowerRightTop) {  // left ^ right, right on top
  ZB_P;
  FloatPower(p.St(1), p.St(0));
  p.Pop();
  return operand;
}
ZB_ROUTINE(FloatNegate) {
  processor->Negate();
  return operand;
}

// ---- float functions
ZB_ROUTINE(FloatSin) {
  processor->Sin();
  return operand;
}
ZB_ROUTINE(FloatAsin) {
  processor->ArcSin();
  return operand;
}
ZB_ROUTINE(FloatSinh) {
  SinhCosh(*processor, processor->St(0), &processor->St(0), nullptr);
  return operand;
}
ZB_ROUTINE(FloatAsinh) {  // asinh = ln |r + sqrt(r^2 + 1)| = sign(r) ln(1 + |r| + r^2 / (1 + sqrt(1 + r^2)))
  ZB_P;
  TNum& r = p.St(0);
  if (!r.IsFinite() || r.IsZero()) return operand;  // NaN, +-infinity and 0 are their own values
  const bool negative = r.Negative();
  r.Abs();
  TWork t(p);
  t->Assign(r);
  t->Sqr();
  TWork s(p);
  s->Assign(*t);
  s->AddSmall(1);
  s->Sqrt();
  s->AddSmall(1);
  t->Div(*s);
  r.Add(*t);
  Log1p(p, r);
  if (negative) r.Negate();
  return operand;
}
ZB_ROUTINE(FloatCos) {
  processor->Cos();
  return operand;
}
ZB_ROUTINE(FloatAcos) {
  processor->ArcCos();
  return operand;
}
ZB_ROUTINE(FloatCosh) {
  SinhCosh(*processor, processor->St(0), nullptr, &processor->St(0));
  return operand;
}
ZB_ROUTINE(FloatAcosh) {  // acosh = ln |r + sqrt(r^2 - 1)| = sign(r) ln(1 + (|r| - 1) + sqrt((|r| - 1)(|r| + 1)))
  ZB_P;
  TNum& r = p.St(0);
  if (r.IsNaN()) return operand;
  const bool negative = r.Negative();
  r.Abs();
  r.SubSmall(1);  // |r| - 1, exact near 1
  TWork t(p);
  t->Assign(r);
  t->AddSmall(2);
  t->Mul(r);
  t->Sqrt();  // NaN for |r| < 1
  r.Add(*t);
  Log1p(p, r);
  if (negative) r.Negate();
  return operand;
}
ZB_ROUTINE(FloatTan) {
  processor->Tan();
  return operand;
}
ZB_ROUTINE(FloatAtan) {
  processor->ArcTan();
  return operand;
}
ZB_ROUTINE(FloatTanh) {  // tanh = sinh / cosh
  ZB_P;
  TWork c(p);
  SinhCosh(p, p.St(0), &p.St(0), &*c);
  if (p.St(0).IsInfinite()) {  // beyond the range both are infinite: the limit +-1
    const bool negative = p.St(0).Negative();
    p.St(0).SetInt(negative ? -1 : 1);
  } else {
    p.St(0).Div(*c);
  }
  return operand;
}
ZB_ROUTINE(FloatAtanh) {  // atanh = ln |(1 + r) / (1 - r)| / 2 = sign(r) ln(1 + 2|r| / (1 - |r|)) / 2,
                   // or sign(r) ln(1 + 2 / (|r| - 1)) / 2 beyond 1
  ZB_P;
  TNum& r = p.St(0);
  if (r.IsNaN() || r.IsZero()) return operand;
  const bool negative = r.Negative();
  r.Abs();
  TWork d(p);
  if (r.Compare(p.One()) <= 0) {
    d->Assign(p.One());
    d->Sub(r);
    r.Shift(1);
    r.Div(*d);
  } else {
    d->Assign(r);
    d->SubSmall(1);
    r.Assign(p.Two());
    r.Div(*d);
  }
  Log1p(p, r);
  r.Shift(-1);
  if (negative) r.Negate();
  return operand;
}
ZB_ROUTINE(FloatCotan) {
  processor->Cot();
  return operand;
}
ZB_ROUTINE(FloatCotanh) {  // cotanh = cosh / sinh
  ZB_P;
  TWork s(p);
  SinhCosh(p, p.St(0), &*s, &p.St(0));
  if (p.St(0).IsInfinite()) {
    p.St(0).SetInt(s->Negative() ? -1 : 1);
  } else {
    p.St(0).Div(*s);
  }
  return operand;
}
ZB_ROUTINE(FloatSqr) {
  processor->Sqr();
  return operand;
}
ZB_ROUTINE(FloatDouble) {
  processor->Scale(1);
  return operand;
}
ZB_ROUTINE(FloatMulI) {  // (0, r)
  processor->LoadZero();
  return operand;
}
ZB_ROUTINE(FloatMulMinusI) {  // (0, -r)
  processor->Negate();
  processor->LoadZero();
  return operand;
}
ZB_ROUTINE(FloatCube) {
  ZB_P;
  TWork t(p);
  t->Assign(p.St(0));
  t->Sqr();
  p.St(0).Mul(*t);
  return operand;
}
ZB_ROUTINE(FloatFourth) {
  processor->Sqr();
  processor->Sqr();
  return operand;
}
ZB_ROUTINE(FloatSqrt) {
  processor->Sqrt();
  return operand;
}
ZB_ROUTINE(FloatLog) {  // ln |r|, 0 for 0
  TNum& r = processor->St(0);
  if (r.IsZero()) return operand;
  r.Abs();
  r.Ln();
  return operand;
}
ZB_ROUTINE(FloatExp) {
  processor->Exp();
  return operand;
}
ZB_ROUTINE(FloatAbs) {
  processor->Abs();
  return operand;
}
ZB_ROUTINE(FloatRecip) {
  processor->Reciprocal();
  return operand;
}
ZB_ROUTINE(FloatFloor) {
  (void)operand;
  const std::int32_t value = processor->Floor();
  processor->Pop();
  return value;
}
ZB_ROUTINE(FloatCeil) {
  (void)operand;
  const std::int32_t value = processor->Ceil();
  processor->Pop();
  return value;
}
ZB_ROUTINE(FloatRound) {
  (void)operand;
  const std::int32_t value = processor->Round();
  processor->Pop();
  return value;
}
ZB_ROUTINE(FloatTrunc) {
  (void)operand;
  const std::int32_t value = processor->Trunc();
  processor->Pop();
  return value;
}

// ---- float comparisons: T in st(0), U in st(1); both popped
ZB_ROUTINE(FloatEqual) { (void)operand; return FloatCompare(*processor, processor->Equal(1)); }
ZB_ROUTINE(FloatNotEqual) { (void)operand; return FloatCompare(*processor, processor->NotEqual(1)); }
ZB_ROUTINE(FloatTopLess) { (void)operand; return FloatCompare(*processor, processor->Less(1)); }
ZB_ROUTINE(FloatTopLessEqual) { (void)operand; return FloatCompare(*processor, processor->LessEqual(1)); }
ZB_ROUTINE(FloatTopGreater) { (void)operand; return FloatCompare(*processor, processor->Greater(1)); }
ZB_ROUTINE(FloatTopGreaterEqual) { (void)operand; return FloatCompare(*processor, processor->GreaterEqual(1)); }

// ---- complex with float
ZB_ROUTINE(ComplexTimesFloatComplexTop) {  // complex x float, complex on top
  ZB_P;
  p.St(0).Mul(p.St(2));
  p.St(1).Mul(p.St(2));
  p.Remove(2);
  return operand;
}
ZB_ROUTINE(ComplexTimesFloatFloatTop) {  // float on top
  ZB_P;
  p.St(1).Mul(p.St(0));
  p.St(2).Mul(p.St(0));
  p.Pop();
  return operand;
}
ZB_ROUTINE(ComplexPlusFloatComplexTop) {  // complex + float, complex on top
  ZB_P;
  p.St(0).Add(p.St(2));
  p.Remove(2);
  return operand;
}
ZB_ROUTINE(ComplexPlusFloatFloatTop) {  // float on top
  processor->AddPop(1);
  return operand;
}
ZB_ROUTINE(ComplexMinusFloatComplexTop) {  // complex - float, complex on top
  ZB_P;
  p.St(0).Sub(p.St(2));
  p.Remove(2);
  return operand;
}
ZB_ROUTINE(FloatMinusComplexFloatTop) {  // float - complex, float on top: (r - x, -y)
  ZB_P;
  p.SubReversePop(1);
  p.St(1).Negate();
  return operand;
}
ZB_ROUTINE(FloatMinusComplexComplexTop) {  // float - complex, complex on top
  ZB_P;
  p.St(0).Sub(p.St(2));
  p.St(0).Negate();
  p.St(1).Negate();
  p.Remove(2);
  return operand;
}
ZB_ROUTINE(ComplexMinusFloatFloatTop) {  // complex - float, float on top
  processor->SubPop(1);
  return operand;
}
ZB_ROUTINE(ComplexByFloatComplexTop) {  // complex / float, complex on top: both parts times 1/r
  ZB_P;
  p.St(2).Reciprocal();
  p.St(0).Mul(p.St(2));
  p.St(1).Mul(p.St(2));
  p.Remove(2);
  return operand;
}
ZB_ROUTINE(ComplexByFloatFloatTop) {  // float on top
  ZB_P;
  p.St(0).Reciprocal();
  p.St(1).Mul(p.St(0));
  p.St(2).Mul(p.St(0));
  p.Pop();
  return operand;
}

// ---- conversions
ZB_ROUTINE(FloatToComplex) {  // (r, 0)
  processor->LoadZero();
  processor->Exchange(1);
  return operand;
}
ZB_ROUTINE(IntToComplex) {
  processor->LoadZero();
  processor->LoadInt(operand);
  return operand;
}
ZB_ROUTINE(IntToFloat) {
  processor->LoadInt(operand);
  return operand;
}
ZB_ROUTINE(BoolToComplex) {
  processor->LoadZero();
  processor->LoadInt(operand & 1);
  return operand;
}
ZB_ROUTINE(BoolToFloat) {
  processor->LoadInt(operand & 1);
  return operand;
}

#undef ZB_P
#undef ZB_ROUTINE

}  // namespace hugetemplate

void HugeLoad(THugeProcessor* processor, const THugeFloatBase* number) noexcept { processor->Load(*number); }
void HugeStorePop(THugeProcessor* processor, THugeFloatBase* number) noexcept { processor->StorePop(*number); }
void HugeStore(THugeProcessor* processor, THugeFloatBase* number) noexcept { processor->Store(*number); }
void HugeExchange(THugeProcessor* processor, std::int32_t n) noexcept { processor->Exchange(n); }

void HugeCopyElements(THugeProcessor* processor, void* block, std::int32_t target, std::int32_t source,
                      std::int32_t count) noexcept {
  (void)processor;
  auto* bytes = static_cast<std::uint8_t*>(block);
  for (std::int32_t i = 0; i < count; ++i) {
    const std::ptrdiff_t step = 8 * static_cast<std::ptrdiff_t>(i);
    THugeFloatBase* to = nullptr;
    const THugeFloatBase* from = nullptr;
    std::memcpy(&to, bytes + target + step, sizeof to);
    std::memcpy(&from, bytes + source + step, sizeof from);
    to->Assign(*from);
  }
}

}  // namespace zb
