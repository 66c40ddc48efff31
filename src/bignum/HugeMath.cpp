#include "bignum/HugeMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bignum/HugeKernel.h"

namespace zb {
namespace huge {
namespace {

// Guard words of the elementary functions: every function works on the receiver's length plus
// these and rounds once at the end.
constexpr int kGuardWords = 3;
// Longest table constant that can be loaded with rounding (one table word is the rounding word).
constexpr int kTableLimit = kHugeConstantWords - 1;

THugeNum One(std::uint32_t* word) noexcept {
  *word = 1;
  THugeNum c;
  c.W = word;
  c.N = 1;
  return c;
}

void PiOver2(THugeNum& r) noexcept {
  SetTable(r, kHugePiWords, kHugePiExponent);
  ShiftBits(r, -1, kHugeMaxExponent);
}

// Words below the leading word of `sum` at which `term` lies (how much shorter it may be).
int WordsBelow(const THugeNum& sum, const THugeNum& term) noexcept {
  return static_cast<int>(std::max<std::int64_t>(0, static_cast<std::int64_t>(sum.E) - term.E));
}

// Ratio of consecutive series coefficients: c(k) = c(k - 1) / divisor(k).
using TDivisor = std::uint32_t (*)(std::uint32_t k);

// Number of terms after which u^k c(k) (|u| < 2^ub, c(0) = 1) stays below 2^-(32 w + 8).
int SeriesTerms(std::int64_t ub, int w, TDivisor divisor) noexcept {
  const double target = -(32.0 * w + 8.0);
  double logC = 0.0;
  for (std::uint32_t k = 1; k < 30000; ++k) {
    logC -= std::log2(static_cast<double>(divisor(k)));
    if (static_cast<double>(ub) * k + logC < target) return static_cast<int>(k) - 1;
  }
  return 30000;
}

// out := sum of u^k c(k) for k = 0 .. terms, by rectangular splitting: the powers u^1 .. u^m
// once, then blocks of m terms by Horner's rule in u^m with only divisions by small integers and
// additions inside a block, so that about m + terms / m full products are needed.
void RectangularSeries(THugeNum& out, const THugeNum& u, int terms, TDivisor divisor,
                       THugeArena arena) noexcept {
  const int w = out.N;
  if (terms <= 0 || u.IsZero()) {
    SetU64(out, 1, false);
    return;
  }
  const int m = std::clamp(static_cast<int>(std::ceil(std::sqrt(static_cast<double>(terms)))), 1, 16);
  THugeNum powers[17];
  powers[1] = arena.Number(w);
  Copy(powers[1], u);
  for (int j = 2; j <= m; ++j) {
    powers[j] = arena.Number(w);
    Mul(powers[j], powers[j - 1], u, arena);
  }
  THugeNum acc = arena.Number(w);
  THugeNum v = arena.Number(w);
  const int top = terms / m;
  for (int i = top; i >= 0; --i) {
    int j = m;
    if (i == top) {
      j = terms - i * m;
      if (j == 0) {
        SetU64(v, 1, false);
      } else {
        Copy(v, powers[j]);
      }
    } else {
      Mul(v, powers[m], acc, arena);
    }
    for (; j >= 1; --j) {
      DivSmall(v, v, divisor(static_cast<std::uint32_t>(i * m + j)), arena);
      if (j == 1) {
        AddSmall(v, v, 1, false, arena);
      } else {
        Add(v, v, powers[j - 1], false, arena);
      }
    }
    std::swap(acc, v);
  }
  Copy(out, acc);
}

// Halvings before a series: about a quarter of the square root of the bits, fewer when the
// argument is already small.
int Halvings(int w, std::int64_t argumentBits) noexcept {
  const int s = static_cast<int>(std::sqrt(32.0 * w) / 4.0);
  return static_cast<int>(std::clamp<std::int64_t>(s + 1 + argumentBits, 0, s));
}

// exp(x) - 1 for |x| <= 1/2 at u's length: x / 2^s, the series t sum t^k / (k + 1)!, then s
// doublings u := u (u + 2), whose errors add instead of growing.
void ExpM1Small(THugeNum& u, const THugeNum& x, THugeArena arena) noexcept {
  const int w = u.N;
  if (x.IsZero()) {
    SetZero(u);
    return;
  }
  const std::int64_t xb = BitExponent(x);  // |x| < 2^(xb + 1)
  const int s = Halvings(w, xb);
  THugeNum t = arena.Number(w);
  Copy(t, x);
  ShiftBits(t, -s, kHugeMaxExponent);
  const TDivisor divisor = [](std::uint32_t k) { return k + 1; };
  THugeNum f = arena.Number(w);
  RectangularSeries(f, t, SeriesTerms(xb + 1 - s, w, divisor), divisor, arena);
  Mul(u, t, f, arena);
  std::uint32_t twoWord = 2;
  THugeNum two;
  two.W = &twoWord;
  two.N = 1;
  THugeNum v = arena.Number(w);
  for (int i = 0; i < s; ++i) {
    Add(v, u, two, false, arena);
    Mul(u, u, v, arena);
  }
}

}  // namespace

void Exp(THugeNum& r, const THugeNum& a, THugeArena arena) noexcept {
  if (a.Sp == THugeSpecial::NaN) {
    SetNaN(r);
    return;
  }
  if (a.Sp == THugeSpecial::Infinity) {
    if (a.Neg) {
      SetZero(r);
    } else {
      SetInf(r, false);
    }
    return;
  }
  std::uint32_t oneWord;
  const THugeNum one = One(&oneWord);
  if (a.IsZero()) {
    Copy(r, one);
    return;
  }
  const long double xl = ToExtended(a);
  // the range ends near +-131072 ln 2 = +-90852
  if (xl > 91000.0L) {
    SetInf(r, false);
    return;
  }
  if (xl < -91000.0L) {
    SetZero(r);
    return;
  }
  const int w = r.N + kGuardWords;
  const auto k = static_cast<std::int64_t>(std::nearbyint(xl * 1.44269504088896340736L));
  THugeNum x = arena.Number(w);
  if (k != 0) {
    THugeNum kl = arena.Number(w + 1);
    SetTable(kl, kHugeLn2Words, kHugeLn2Exponent);
    MulSmall(kl, kl, static_cast<std::uint32_t>(k < 0 ? -k : k), arena);
    kl.Neg = k < 0;
    Add(x, a, kl, true, arena);
  } else {
    Copy(x, a);
  }
  THugeNum u = arena.Number(w);
  ExpM1Small(u, x, arena);
  Add(u, u, one, false, arena);
  ShiftBits(u, k, kHugeMaxArithExponent);
  Copy(r, u);
}

namespace {

// ln(m) for m in [1/2, 2) or m's logarithm without cancellation, at y's length: Newton
// y := y + m e^(-y) - 1 with doubling lengths.
void LnNewton(THugeNum& y, const THugeNum& m, THugeArena arena) noexcept {
  int lengths[40];
  const int steps = NewtonLengths(y.N, lengths);
  std::memset(y.W, 0, static_cast<std::size_t>(y.N) * 4);
  THugeNum cur = Top(y, lengths[0]);
  FromExtended(cur, std::log(ToExtended(m)));
  std::uint32_t oneWord;
  const THugeNum one = One(&oneWord);
  for (int s = 0; s < steps; ++s) {
    const int l = lengths[s];
    THugeNum yl = Top(y, l);
    yl.E = cur.E;
    yl.Neg = cur.Neg;
    yl.Sp = cur.Sp;
    THugeArena local = arena;
    THugeNum e = local.Number(l);
    THugeNum minus = yl;
    minus.Neg = !yl.Neg && !yl.IsZero();
    Exp(e, minus, local);
    Mul(e, e, m, local);
    Add(e, e, one, true, local);
    Add(yl, yl, e, false, local);
    cur = yl;
  }
  y.E = cur.E;
  y.Neg = cur.Neg;
  y.Sp = cur.Sp;
}

}  // namespace

void Ln(THugeNum& r, const THugeNum& a, THugeArena arena) noexcept {
  if (a.Sp == THugeSpecial::NaN || (a.Neg && !a.IsZero())) {
    SetNaN(r);
    return;
  }
  if (a.Sp == THugeSpecial::Infinity) {
    SetInf(r, false);
    return;
  }
  if (a.IsZero()) {
    SetInf(r, true);
    return;
  }
  const int w = r.N + kGuardWords;
  std::uint32_t oneWord;
  const THugeNum one = One(&oneWord);
  const std::int64_t b = BitExponent(a);
  if (b == 0 || b == -1) {
    // a in [1/2, 2): the logarithm may cancel; d = a - 1 exactly
    THugeNum d = arena.Number(std::max(a.N, 1) + 3);
    Add(d, a, one, true, arena);
    if (d.IsZero()) {
      SetZero(r);
      return;
    }
    const int lost = std::max(0, -d.E - 1);  // words of d's leading zeros relative to 1
    if (3 * lost >= w) {
      // ln(1 + d) = d - d^2/2 + d^3/3 - ..., few terms
      THugeNum sum = arena.Number(w);
      THugeNum power = arena.Number(w);
      THugeNum term = arena.Number(w);
      Copy(sum, d);
      Copy(power, d);
      for (std::uint32_t n = 2; n < 64; ++n) {
        Mul(power, power, d, arena);
        if (power.IsZero() || WordsBelow(sum, power) > w + 1) break;
        DivSmall(term, power, n, arena);
        Add(sum, sum, term, (n & 1) == 0, arena);
      }
      Copy(r, sum);
      return;
    }
    THugeNum y = arena.Number(w + lost);
    LnNewton(y, a, arena);
    Copy(r, y);
    return;
  }
  // a = m 2^b, m in [1, 2): ln a = ln m + b ln 2 without cancellation
  THugeNum m = arena.Number(a.N + 1);
  Copy(m, a);
  ShiftBits(m, -b, kHugeMaxExponent);
  THugeNum y = arena.Number(w);
  LnNewton(y, m, arena);
  THugeNum bl = arena.Number(w + 1);
  SetTable(bl, kHugeLn2Words, kHugeLn2Exponent);
  MulSmall(bl, bl, static_cast<std::uint32_t>(b < 0 ? -b : b), arena);
  bl.Neg = b < 0;
  Add(y, y, bl, false, arena);
  Copy(r, y);
}

// ------------------------------------------------------------------ sine and cosine

namespace {

// sin and cos of |x| < 1 (cos x stays above 1/2) at the length of sn and cn.
void SinCosSmall(THugeNum& sn, THugeNum& cn, const THugeNum& x, THugeArena arena) noexcept {
  const int w = sn.N;
  std::uint32_t oneWord;
  const THugeNum one = One(&oneWord);
  if (x.IsZero()) {
    SetZero(sn);
    Copy(cn, one);
    return;
  }
  const std::int64_t xb = BitExponent(x);
  const int s = Halvings(w, xb);
  THugeNum t = arena.Number(w);
  Copy(t, x);
  ShiftBits(t, -s, kHugeMaxExponent);
  // sin t = t sum (-t^2)^k / (2k + 1)!
  THugeNum u = arena.Number(w);
  Mul(u, t, t, arena);
  u.Neg = !u.IsZero();
  const TDivisor divisor = [](std::uint32_t k) { return (2 * k) * (2 * k + 1); };
  THugeNum f = arena.Number(w);
  RectangularSeries(f, u, SeriesTerms(2 * (xb + 1 - s), w, divisor), divisor, arena);
  Mul(sn, t, f, arena);
  // cos t = sqrt(1 - sin^2 t), then doublings sin 2t = 2 sin t cos t, cos 2t = 1 - 2 sin^2 t
  THugeNum sq = arena.Number(w);
  Mul(sq, sn, sn, arena);
  Add(cn, one, sq, true, arena);
  Sqrt(cn, cn, arena);
  for (int i = 0; i < s; ++i) {
    Mul(sq, sn, sn, arena);
    Mul(sn, sn, cn, arena);
    ShiftBits(sn, 1, kHugeMaxExponent);
    ShiftBits(sq, 1, kHugeMaxExponent);
    Add(cn, one, sq, true, arena);
  }
}

}  // namespace

void SinCos(THugeNum* s, THugeNum* c, const THugeNum& a, THugeArena arena) noexcept {
  if (!a.IsFinite()) {
    if (s != nullptr) SetNaN(*s);
    if (c != nullptr) SetNaN(*c);
    return;
  }
  std::uint32_t oneWord;
  const THugeNum one = One(&oneWord);
  if (a.IsZero()) {
    if (s != nullptr) SetZero(*s);
    if (c != nullptr) Copy(*c, one);
    return;
  }
  const int n = std::max(s != nullptr ? s->N : 0, c != nullptr ? c->N : 0);
  const int w = n + kGuardWords;
  THugeNum x = arena.Number(w);
  unsigned quadrant = 0;
  const long double xl = ToExtended(a);
  bool failed = false;
  if (std::fabs(xl) < 1.0L) {  // the series and doublings need no reduction below 1
    Copy(x, a);
  } else {
    // x = a - k pi/2 with enough words of pi/2 that cancellation leaves w good words
    int extra = 2;
    bool reduced = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
      const int intWords = std::max(0, a.E + 1);
      const int l = w + intWords + extra;
      if (l > kTableLimit) break;  // keep the last reduction (if any)
      THugeArena local = arena;
      THugeNum half = local.Number(l);
      PiOver2(half);
      THugeNum prod = local.Number(l);
      if (a.E <= 0) {
        // |a| < 2^32: k fits 32 bits, from extended (any neighbouring k is as good)
        const long double kq = std::nearbyint(xl / 1.57079632679489661923L);
        const auto k = static_cast<std::int64_t>(kq);
        quadrant = static_cast<unsigned>(k & 3);
        MulSmall(prod, half, static_cast<std::uint32_t>(k < 0 ? -k : k), local);
        prod.Neg = k < 0;
      } else {
        // k = round(a / (pi/2)) as a number
        THugeNum q = local.Number(l);
        Div(q, a, half, local);
        THugeNum halfWord = local.Number(1);
        halfWord.W[0] = 0x80000000u;
        halfWord.E = -1;
        Add(q, q, halfWord, q.Neg, local);  // round half away from zero
        quadrant = 0;
        if (q.E >= 0) {
          const int unit = q.N - 1 - q.E;  // index of the word of weight 1
          if (unit > 0) std::memset(q.W, 0, static_cast<std::size_t>(unit) * 4);
          quadrant = unit >= 0 ? (q.W[unit] & 3u) : 0u;
          if (q.Neg) quadrant = (4 - quadrant) & 3u;
        } else {
          SetZero(q);
        }
        Mul(prod, q, half, local);
      }
      THugeNum red = local.Number(l);
      Add(red, a, prod, true, local);
      Copy(x, red);
      reduced = true;
      // red is good to about l - lost - 1 words
      const std::int64_t lost = static_cast<std::int64_t>(std::max(a.E, 0)) - red.E;
      if (!red.IsZero() && l - lost - 2 >= w) break;
      extra += static_cast<int>(std::clamp<std::int64_t>(lost + 2, 1, 2000));
    }
    failed = !reduced;
  }
  if (failed) {
    if (s != nullptr) SetNaN(*s);
    if (c != nullptr) SetNaN(*c);
    return;
  }
  THugeNum sn = arena.Number(w);
  THugeNum cn = arena.Number(w);
  THugeNum xa = x;
  xa.Neg = false;
  SinCosSmall(sn, cn, xa, arena);
  if (x.Neg) sn.Neg = !sn.IsZero();
  // quadrant: sin(x + k pi/2)
  THugeNum* resultSin = &sn;
  THugeNum* resultCos = &cn;
  bool negSin = false;
  bool negCos = false;
  switch (quadrant) {
    case 1:
      resultSin = &cn;
      resultCos = &sn;
      negCos = true;
      break;
    case 2:
      negSin = true;
      negCos = true;
      break;
    case 3:
      resultSin = &cn;
      resultCos = &sn;
      negSin = true;
      break;
    default:
      break;
  }
  if (s != nullptr) {
    Copy(*s, *resultSin);
    if (negSin && !s->IsZero()) s->Neg = !s->Neg;
  }
  if (c != nullptr) {
    Copy(*c, *resultCos);
    if (negCos && !c->IsZero()) c->Neg = !c->Neg;
  }
}

// ------------------------------------------------------------------ arc tangent

void ArcTan(THugeNum& r, const THugeNum& a, THugeArena arena) noexcept {
  if (a.Sp == THugeSpecial::NaN) {
    SetNaN(r);
    return;
  }
  const int w = r.N + kGuardWords;
  if (a.Sp == THugeSpecial::Infinity) {
    THugeNum h = arena.Number(w);
    PiOver2(h);
    h.Neg = a.Neg;
    Copy(r, h);
    return;
  }
  if (a.IsZero()) {
    SetZero(r);
    return;
  }
  std::uint32_t oneWord;
  const THugeNum one = One(&oneWord);
  THugeNum x = arena.Number(w + 1);
  Copy(x, a);
  x.Neg = false;
  const int cmp = CompareAbs(x, one);
  if (cmp == 0) {
    // pi/4
    THugeNum h = arena.Number(w);
    PiOver2(h);
    ShiftBits(h, -1, kHugeMaxExponent);
    h.Neg = a.Neg;
    Copy(r, h);
    return;
  }
  const bool invert = cmp > 0;
  if (invert) Reciprocal(x, x, arena);
  THugeNum y = arena.Number(w);
  const int small = std::max(0, -x.E - 1);  // words of leading zeros below 1
  if (x.IsZero()) {
    SetZero(y);
  } else if (8 * small >= w) {
    // atan x = x - x^3/3 + x^5/5 - ...
    THugeNum x2 = arena.Number(w);
    THugeNum power = arena.Number(w);
    THugeNum term = arena.Number(w);
    Mul(x2, x, x, arena);
    Copy(y, x);
    Copy(power, x);
    for (std::uint32_t n = 1; n < 1000; ++n) {
      Mul(power, power, x2, arena);
      if (power.IsZero() || WordsBelow(y, power) > w + 1) break;
      DivSmall(term, power, 2 * n + 1, arena);
      Add(y, y, term, (n & 1) == 1, arena);
    }
  } else {
    // Newton on y = atan x: y := y + (x cos y - sin y) / (cos y + x sin y)
    THugeNum yn = arena.Number(w + small + 1);
    int lengths[40];
    const int steps = NewtonLengths(yn.N, lengths);
    THugeNum cur = Top(yn, lengths[0]);
    const long double xl = ToExtended(x);
    FromExtended(cur, xl == 0.0L ? 0.0L : std::atan(xl));
    if (cur.IsZero()) Copy(cur, x);
    for (int st = 0; st < steps; ++st) {
      const int l = lengths[st];
      THugeNum yl = Top(yn, l);
      yl.E = cur.E;
      yl.Neg = cur.Neg;
      yl.Sp = cur.Sp;
      THugeArena local = arena;
      THugeNum sn = local.Number(l);
      THugeNum cn = local.Number(l);
      SinCos(&sn, &cn, yl, local);
      THugeNum num = local.Number(l);
      THugeNum den = local.Number(l);
      Mul(num, x, cn, local);
      Add(num, num, sn, true, local);
      Mul(den, x, sn, local);
      Add(den, den, cn, false, local);
      if (!num.IsZero()) {
        Div(num, num, den, local);
        Add(yl, yl, num, false, local);
      }
      cur = yl;
    }
    yn.E = cur.E;
    yn.Neg = cur.Neg;
    yn.Sp = cur.Sp;
    Copy(y, yn);
  }
  if (invert) {
    THugeNum h = arena.Number(w + 1);
    PiOver2(h);
    Add(y, h, y, true, arena);
  }
  y.Neg = a.Neg && !y.IsZero();
  Copy(r, y);
}

void ArcTan2(THugeNum& r, const THugeNum& y, const THugeNum& x, THugeArena arena) noexcept {
  if (y.Sp == THugeSpecial::NaN || x.Sp == THugeSpecial::NaN) {
    SetNaN(r);
    return;
  }
  const int w = r.N + kGuardWords;
  THugeNum pi = arena.Number(w);
  SetTable(pi, kHugePiWords, kHugePiExponent);
  const bool yNeg = y.Neg && !y.IsZero();
  if (y.Sp == THugeSpecial::Infinity || x.Sp == THugeSpecial::Infinity) {
    if (y.Sp == THugeSpecial::Infinity && x.Sp == THugeSpecial::Infinity) {
      // +-pi/4 or +-3pi/4
      ShiftBits(pi, -2, kHugeMaxExponent);
      if (x.Neg) MulSmall(pi, pi, 3, arena);
    } else if (y.Sp == THugeSpecial::Infinity) {
      ShiftBits(pi, -1, kHugeMaxExponent);
    } else if (!x.Neg) {
      SetZero(r);
      return;
    }
    pi.Neg = yNeg;
    Copy(r, pi);
    return;
  }
  if (y.IsZero()) {
    if (x.Neg && !x.IsZero()) {
      Copy(r, pi);
    } else {
      SetZero(r);
    }
    return;
  }
  if (x.IsZero()) {
    ShiftBits(pi, -1, kHugeMaxExponent);
    pi.Neg = yNeg;
    Copy(r, pi);
    return;
  }
  THugeNum q = arena.Number(w);
  Div(q, y, x, arena);
  THugeNum t = arena.Number(w);
  ArcTan(t, q, arena);
  if (x.Neg) {
    pi.Neg = yNeg;
    Add(t, t, pi, false, arena);
  }
  Copy(r, t);
}

void ArcSinCos(THugeNum& r, const THugeNum& a, bool cosine, THugeArena arena) noexcept {
  std::uint32_t oneWord;
  const THugeNum one = One(&oneWord);
  if (!a.IsFinite() || CompareAbs(a, one) > 0) {
    SetNaN(r);
    return;
  }
  // sqrt((1 - a)(1 + a)) with both factors exact, then the two-argument arc tangent
  const int w = r.N + kGuardWords;
  THugeNum below = arena.Number(a.N + 2);
  THugeNum above = arena.Number(a.N + 2);
  Add(below, one, a, true, arena);
  Add(above, one, a, false, arena);
  THugeNum root = arena.Number(w);
  Mul(root, below, above, arena);
  Sqrt(root, root, arena);
  if (cosine) {
    ArcTan2(r, root, a, arena);
  } else {
    ArcTan2(r, a, root, arena);
  }
}

}  // namespace huge

// ------------------------------------------------------------------ THugeFloatMath

THugeFloatMath::THugeFloatMath(int digits) : THugeFloatOper(digits) {}
THugeFloatMath::THugeFloatMath(int digits, std::uint32_t* storage) : THugeFloatOper(digits, storage) {}
THugeFloatMath::~THugeFloatMath() = default;

const THugeFloatMath* THugeFloatMath::MakeThree() {
  auto* three = new THugeFloatMath(Digits());
  three->SetInt(3);
  return three;
}

THugeFloatMath* THugeFloatMath::MakeMathWork() { return new THugeFloatMath(Digits()); }
void THugeFloatMath::ReleaseMathWork(THugeFloatMath* work) noexcept { delete work; }

void THugeFloatMath::Sin() { ZB_HUGE_IN_PLACE(huge::SinCos(&self, nullptr, self, arena)); }
void THugeFloatMath::Cos() { ZB_HUGE_IN_PLACE(huge::SinCos(nullptr, &self, self, arena)); }

void THugeFloatMath::SinCos(THugeFloatBase& cosine) {
  const std::size_t words = ScratchNeed();
  THugeArena arena = THugeArena::Over(Scratch(words), words);
  THugeNum self = THugeWordAccess::View(*this);
  THugeNum c = THugeWordAccess::View(cosine);
  if (c.W == self.W) {
    huge::SinCos(nullptr, &self, self, arena);
  } else {
    // both at this number's length; the cosine is then rounded or extended to its own
    THugeNum cn = arena.Number(self.N);
    huge::SinCos(&self, &cn, self, arena);
    huge::Copy(c, cn);
    THugeWordAccess::Store(cosine, c);
  }
  THugeWordAccess::Store(*this, self);
}

void THugeFloatMath::Tan() {
  ZB_HUGE_IN_PLACE({
    THugeNum sn = arena.Number(self.N + 2);
    THugeNum cn = arena.Number(self.N + 2);
    huge::SinCos(&sn, &cn, self, arena);
    huge::Div(self, sn, cn, arena);
  });
}

void THugeFloatMath::Cot() {
  ZB_HUGE_IN_PLACE({
    THugeNum sn = arena.Number(self.N + 2);
    THugeNum cn = arena.Number(self.N + 2);
    huge::SinCos(&sn, &cn, self, arena);
    huge::Div(self, cn, sn, arena);
  });
}

void THugeFloatMath::ArcTan() { ZB_HUGE_IN_PLACE(huge::ArcTan(self, self, arena)); }

void THugeFloatMath::ArcTan2(const THugeFloatBase& x) {
  ZB_HUGE_IN_PLACE(huge::ArcTan2(self, self, THugeWordAccess::View(x), arena));
}

void THugeFloatMath::Exp() { ZB_HUGE_IN_PLACE(huge::Exp(self, self, arena)); }
void THugeFloatMath::Ln() { ZB_HUGE_IN_PLACE(huge::Ln(self, self, arena)); }

void THugeFloatMath::ArcSin() { ZB_HUGE_IN_PLACE(huge::ArcSinCos(self, self, false, arena)); }
void THugeFloatMath::ArcCos() { ZB_HUGE_IN_PLACE(huge::ArcSinCos(self, self, true, arena)); }

}  // namespace zb
