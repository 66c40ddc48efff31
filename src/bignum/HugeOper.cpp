/*
 * Implements arbitrary-precision floating-point arithmetic on THugeNum values (32-bit words with a
 * word exponent) and the THugeFloatOper methods and text conversion built on it. Each operation
 * first settles NaN, infinity and zero, then builds an unrounded word string in arena scratch and
 * passes it to RoundFrom with the exponent of that string's top word. Products run on 64-bit limbs
 * through schoolbook, short (high-columns) or Karatsuba kernels. Division and reciprocal use Knuth
 * long division at short lengths and a Newton reciprocal otherwise, and square root uses a Newton
 * inverse square root. Arenas are passed by value, so what a callee takes does not advance its
 * caller's copy, and Newton loops copy the arena each step.
 */
#include "bignum/HugeOper.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "bignum/HugeKernel.h"

namespace zb {

// The limb kernels read and write the scratch through this type, which may alias the 32-bit
// words of the same memory.
using TLimb = std::uint64_t __attribute__((__may_alias__));
using TWide = unsigned __int128;

namespace huge {
namespace {

// Division of a 64-bit value by a fixed divisor below 2^32 through a floating-point reciprocal:
// the estimate is off by at most one and corrected, which is several times faster than the
// processor's 64-bit division.
class TSmallDivisor {
 public:
  // The divisor must be non-zero: DivSmall rejects 0 before building one, and LongDivision's
  // normalized top word has its high bit set.
  explicit TSmallDivisor(std::uint32_t d) noexcept : FDivisor(d), FInverse(1.0 / static_cast<double>(d)) {}
  std::uint64_t Divide(std::uint64_t num, std::uint64_t& rem) const noexcept {
    // The double product only approximates num / d because num loses low bits on conversion; the
    // two loops then move q until 0 <= r < d. Example with d = 10 and num = 25: q is 2 and r is 5,
    // so neither loop runs.
    auto q = static_cast<std::uint64_t>(static_cast<double>(num) * FInverse);
    // If q overshoots, num - q * d wraps around, and the cast to a signed value turns it back into
    // the small negative remainder.
    auto r = static_cast<std::int64_t>(num - q * FDivisor);  // exact modulo 2^64, |r| small
    while (r < 0) {
      --q;
      r += static_cast<std::int64_t>(FDivisor);
    }
    while (r >= static_cast<std::int64_t>(FDivisor)) {
      ++q;
      r -= static_cast<std::int64_t>(FDivisor);
    }
    rem = static_cast<std::uint64_t>(r);
    return q;
  }

 private:
  std::uint64_t FDivisor;
  double FInverse;
};

// Operands shorter than this many limbs are multiplied by the schoolbook kernels, and this is also
// Karatsuba's base case.
constexpr int kKaratsubaLimbs = 40;
// Longest receiver for which division and reciprocal use long division instead of the Newton
// reciprocal.
constexpr int kLongDivisionWords = 24;
// Mul takes the short product only while its longer operand has at most this many limbs.
constexpr int kShortProductLimbs = 160;

// ------------------------------------------------------------------ limb products

// r[0 .. na + nb) = a * b; r must not overlap a or b.
void MulBase(TLimb* r, const TLimb* a, int na, const TLimb* b, int nb) noexcept {
  {
    // The first row stores rather than adds, so r need not be cleared beforehand. a must have at
    // least one limb. Each term a_i * b_j + r + carry is at most (2^64 - 1)^2 + 2 (2^64 - 1) =
    // 2^128 - 1, so it fits in TWide.
    std::uint64_t carry = 0;
    const std::uint64_t a0 = a[0];
    for (int j = 0; j < nb; ++j) {
      const TWide t = static_cast<TWide>(a0) * b[j] + carry;
      r[j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    r[nb] = carry;
  }
  // Row i adds into r[i .. i + nb) and stores its carry in r[i + nb], a column that no earlier row
  // reached (row i - 1 ends at i - 1 + nb).
  for (int i = 1; i < na; ++i) {
    std::uint64_t carry = 0;
    const std::uint64_t ai = a[i];
    TLimb* ri = r + i;
    for (int j = 0; j < nb; ++j) {
      const TWide t = static_cast<TWide>(ai) * b[j] + ri[j] + carry;
      ri[j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    ri[nb] = carry;
  }
}

// The columns from `low` up of a * b (rows start at column `low`); the columns below are zero
// and the carries they would send up are missing, which leaves an error below na units of column
// low + 1.
void MulHigh(TLimb* r, const TLimb* a, int na, const TLimb* b, int nb, int low) noexcept {
  // The rows accumulate, so the result must start cleared, including the skipped low columns.
  std::fill(r, r + na + nb, std::uint64_t{0});
  for (int i = 0; i < na; ++i) {
    // j0 is the first column index of row i at or above `low`. Example with low = 5 and i = 2: j0
    // = 3. A row whose whole span lies below `low` is skipped.
    const int j0 = std::max(0, low - i);
    if (j0 >= nb) continue;
    std::uint64_t carry = 0;
    const std::uint64_t ai = a[i];
    TLimb* ri = r + i;
    for (int j = j0; j < nb; ++j) {
      const TWide t = static_cast<TWide>(ai) * b[j] + ri[j] + carry;
      ri[j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    ri[nb] = carry;
  }
}

// Squares a[0 .. n) into r[0 .. 2n): the cross products once, doubled, plus the squares.
void SqrBase(TLimb* r, const TLimb* a, int n) noexcept {
  // A single limb is squared with one 128-bit product.
  if (n == 1) {
    const TWide t = static_cast<TWide>(a[0]) * a[0];
    r[0] = static_cast<std::uint64_t>(t);
    r[1] = static_cast<std::uint64_t>(t >> 64);
    return;
  }
  std::fill(r, r + 2 * n, std::uint64_t{0});
  for (int i = 0; i < n - 1; ++i) {
    std::uint64_t carry = 0;
    const std::uint64_t ai = a[i];
    // The cross product a_i a_j with j > i belongs in column i + j, so row i starts at column 2i +
    // 1 and covers the m higher limbs.
    TLimb* ri = r + 2 * i + 1;
    const TLimb* aj = a + i + 1;
    const int m = n - i - 1;
    for (int j = 0; j < m; ++j) {
      const TWide t = static_cast<TWide>(ai) * aj[j] + ri[j] + carry;
      ri[j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    ri[m] = carry;
  }
  // double
  std::uint64_t top = 0;
  // The sum of the cross products is below a^2 / 2, so shifting left by one bit never loses a set
  // top bit.
  for (int i = 0; i < 2 * n; ++i) {
    const std::uint64_t v = r[i];
    r[i] = (v << 1) | top;
    top = v >> 63;
  }
  // add the squares
  std::uint64_t carry = 0;
  // Each a_i^2 lands in columns 2i and 2i + 1, with its carry passed on to the next pair. a^2 fits
  // in 2n limbs, so nothing carries out of r[2n - 1].
  for (int i = 0; i < n; ++i) {
    const TWide sq = static_cast<TWide>(a[i]) * a[i];
    TWide t = static_cast<TWide>(r[2 * i]) + static_cast<std::uint64_t>(sq) + carry;
    r[2 * i] = static_cast<std::uint64_t>(t);
    t = static_cast<TWide>(r[2 * i + 1]) + static_cast<std::uint64_t>(sq >> 64) +
        static_cast<std::uint64_t>(t >> 64);
    r[2 * i + 1] = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
}

// r[0 .. n) += a[0 .. n) with carry out.
std::uint64_t AddN(TLimb* r, const TLimb* a, int n) noexcept {
  std::uint64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    const TWide t = static_cast<TWide>(r[i]) + a[i] + carry;
    r[i] = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
  return carry;
}

// r[0 .. n) -= a[0 .. n) with borrow out.
std::uint64_t SubN(TLimb* r, const TLimb* a, int n) noexcept {
  std::uint64_t borrow = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t x = r[i];
    const std::uint64_t y = a[i];
    const std::uint64_t d = x - y - borrow;
    // A borrow arises when x < y, or when x == y with an incoming borrow, because d then wraps to
    // all ones.
    borrow = (x < y || (x == y && borrow)) ? 1 : 0;
    r[i] = d;
  }
  return borrow;
}

// sum[0 .. hh + 1) = lo[0 .. h) + hi[0 .. hh), hh >= h.
void AddHalves(TLimb* sum, const TLimb* lo, int h, const TLimb* hi, int hh) noexcept {
  std::uint64_t carry = 0;
  for (int i = 0; i < hh; ++i) {
    // lo is the shorter half and reads as zero above h.
    const TWide t = static_cast<TWide>(hi[i]) + (i < h ? lo[i] : 0) + carry;
    sum[i] = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
  sum[hh] = carry;
}

// Karatsuba: r[0 .. 2n) = a * b (b == a squares); tmp holds KaratsubaTemp(n) limbs.
void Karatsuba(TLimb* r, const TLimb* a, const TLimb* b, int n, TLimb* tmp) noexcept {
  // Squaring is detected by pointer identity, so callers must pass the same pointer for both
  // operands.
  const bool square = a == b;
  if (n < kKaratsubaLimbs) {
    if (square) {
      SqrBase(r, a, n);
    } else {
      MulBase(r, a, n, b, n);
    }
    return;
  }
  // h is the lower half rounded down and hh the upper half. a0 b0 fills r[0 .. 2h) and a1 b1 fills
  // r[2h .. 2n) exactly, since 2h + 2hh = 2n. Both calls reuse tmp one after the other.
  const int h = n / 2;
  const int hh = n - h;
  Karatsuba(r, a, b, h, tmp);                   // a0 b0
  Karatsuba(r + 2 * h, a + h, b + h, hh, tmp);  // a1 b1
  // tmp layout: sa (hh + 1 limbs), sb (hh + 1), m (2 (hh + 1)), then scratch for the middle call.
  // When squaring, sb aliases sa, so the middle call squares as well.
  TLimb* sa = tmp;
  TLimb* sb = square ? sa : tmp + (hh + 1);
  TLimb* m = tmp + 2 * (hh + 1);
  TLimb* rest = m + 2 * (hh + 1);
  AddHalves(sa, a, h, a + h, hh);
  if (!square) AddHalves(sb, b, h, b + h, hh);
  // m becomes (a0 + a1)(b0 + b1). The two subtractions below leave a0 b1 + a1 b0, which is
  // non-negative, so the borrow loops end within m.
  Karatsuba(m, sa, sb, hh + 1, rest);
  const int mn = 2 * (hh + 1);
  // m -= a0 b0 (2h limbs), m -= a1 b1 (2hh limbs)
  std::uint64_t borrow = SubN(m, r, 2 * h);
  for (int i = 2 * h; i < mn && borrow; ++i) borrow = m[i]-- == 0 ? 1 : 0;
  borrow = SubN(m, r + 2 * h, 2 * hh);
  for (int i = 2 * hh; i < mn && borrow; ++i) borrow = m[i]-- == 0 ? 1 : 0;
  // r[h ..] += m; the middle product is below 2^(64 (h + hh + 1))
  int len = mn;
  while (len > 0 && m[len - 1] == 0) --len;
  // room is the number of limbs from r + h to the end of r.
  const int room = 2 * n - h;
  len = std::min(len, room);
  std::uint64_t carry = AddN(r + h, m, len);
  for (int i = h + len; i < 2 * n && carry; ++i) carry = ++r[i] == 0 ? 1 : 0;
}

std::size_t KaratsubaTemp(int n) noexcept {
  // The bound is 5n limbs plus 64 per recursion level, with the level count taken as n's bit width
  // plus two. Example with n = 40 (bit width 6): 5 * 40 + 64 * 8 = 712 limbs.
  const auto levels = static_cast<std::size_t>(std::bit_width(static_cast<unsigned>(n))) + 2;
  return 5 * static_cast<std::size_t>(n) + 64 * levels;
}

// r[0 .. na + nb) = a * b for any sizes; tmp holds KaratsubaTemp(max(na, nb)) + 2 max limbs.
void MulLimbs(TLimb* r, const TLimb* a, int na, const TLimb* b, int nb, TLimb* tmp) noexcept {
  // After the swap, a is the longer operand.
  if (na < nb) {
    std::swap(a, b);
    std::swap(na, nb);
  }
  // The schoolbook kernels also take very unbalanced operands, where padding b up to na limbs
  // would more than double its length.
  if (nb < kKaratsubaLimbs || 2 * nb < na) {
    // Squaring needs both the same pointer and the same length.
    if (a == b && na == nb) {
      SqrBase(r, a, na);
    } else {
      MulBase(r, a, na, b, nb);
    }
    return;
  }
  if (na == nb) {
    Karatsuba(r, a, b, na, tmp);
    return;
  }
  // pad b with high zero limbs to na
  TLimb* bp = tmp;
  TLimb* full = tmp + na;
  std::memcpy(bp, b, static_cast<std::size_t>(nb) * 8);
  std::fill(bp + nb, bp + na, std::uint64_t{0});
  Karatsuba(full, a, bp, na, full + 2 * na);
  // The padded product's limbs above na + nb are zero because a * b < 2^(64 (na + nb)), so only
  // the low part is copied.
  std::memcpy(r, full, static_cast<std::size_t>(na + nb) * 8);
}

// Loads the top `take` words of x into limbs (a zero low word pads an odd count).
int LoadLimbs(TLimb* limbs, const THugeNum& x, int take) noexcept {
  // For an odd take, limbs[0] is zeroed first and x's words are written from word 1. This pads at
  // the bottom, so x's top word stays the top word of the limb string. Example: take = 3 gives two
  // limbs, with word 0 zero and words 1 to 3 holding x's top three words.
  const int count = (take + 1) / 2;
  auto* words = reinterpret_cast<std::uint32_t*>(limbs);
  limbs[0] = 0;
  std::memcpy(words + (take & 1), x.W + (x.N - take), static_cast<std::size_t>(take) * 4);
  return count;
}

}  // namespace

std::size_t ScratchWords(int n) noexcept {
  // The elementary functions work with at most about 2n + 24 words per number and hold up to
  // about 30 such numbers (the powers of a series among them) while a product of that length
  // runs.
  const auto w = static_cast<std::size_t>(2 * n + 32);
  // Example with n = 10: w = 52 and KaratsubaTemp(52) = 260 + 512 = 772, so functions = 2080 + 2 *
  // 1084 + 4096 = 8344. The reduction floor of 40960 therefore decides the result at small
  // lengths.
  const std::size_t functions = 40 * w + 2 * (4 * w + KaratsubaTemp(static_cast<int>(w)) + 2 * w) + 4096;
  // The argument reduction of sine and cosine may work on up to the whole pi table whatever the
  // length (about 31000 words for the largest arguments).
  constexpr std::size_t kReduction = 40960;
  return std::max(functions, kReduction);
}

// ------------------------------------------------------------------ addition

void Add(THugeNum& r, const THugeNum& a, const THugeNum& b, bool subtract, THugeArena arena) noexcept {
  // bNeg is b's effective sign, flipped when subtracting.
  const bool bNeg = b.Neg != subtract;
  if (a.Sp == THugeSpecial::NaN || b.Sp == THugeSpecial::NaN) {
    SetNaN(r);
    return;
  }
  if (a.Sp == THugeSpecial::Infinity || b.Sp == THugeSpecial::Infinity) {
    // Infinities of opposite effective sign give NaN. Otherwise the result is the infinite
    // operand, taking a's sign if both are infinite.
    if (a.Sp == THugeSpecial::Infinity && b.Sp == THugeSpecial::Infinity && a.Neg != bNeg) {
      SetNaN(r);
    } else {
      SetInf(r, a.Sp == THugeSpecial::Infinity ? a.Neg : bNeg);
    }
    return;
  }
  if (b.IsZero()) {
    Copy(r, a);
    return;
  }
  if (a.IsZero()) {
    Copy(r, b);
    // The result carries b's effective sign, so 0 - b comes out negated.
    r.Neg = r.IsZero() ? false : bNeg;
    return;
  }
  // eff is true when the magnitudes are subtracted.
  const bool eff = a.Neg != bNeg;
  const THugeNum* x = &a;
  const THugeNum* y = &b;
  bool xNeg = a.Neg;
  // x becomes the operand with the larger exponent. At equal exponents under subtraction, the
  // magnitudes are compared so that |x| - |y| >= 0; an exact tie gives zero. For addition at equal
  // exponents, the order does not matter.
  if (b.E > a.E) {
    std::swap(x, y);
    xNeg = bNeg;
  } else if (eff && b.E == a.E) {
    const int c = CompareAbs(a, b);
    if (c == 0) {
      SetZero(r);
      return;
    }
    if (c < 0) {
      std::swap(x, y);
      xNeg = bNeg;
    }
  }
  const int n = r.N;
  const std::int64_t d = static_cast<std::int64_t>(x->E) - y->E;
  // n + 3 words leave guard words below r's precision plus a top word for the carry.
  int m = n + 3;
  // For subtraction with exponents at most one word apart, cancellation can remove leading words,
  // so every word of both operands is kept. Example: x.N = 5, y.N = 8, d = 1 and n = 4 give m =
  // max(7, max(5, 9) + 1) = 10.
  if (eff && d <= 1) m = std::max(m, std::max(x->N, y->N + static_cast<int>(d)) + 1);
  std::uint32_t local[64];
  // Up to 64 words live on the stack; longer buffers come from the arena.
  std::uint32_t* s = m <= 64 ? local : arena.Take(static_cast<std::size_t>(m));
  // top is the exponent of s[m - 1], one word above x's top word.
  const std::int64_t top = static_cast<std::int64_t>(x->E) + 1;
  // x: word j lands at index j + offX
  const int offX = m - 1 - x->N;
  // If x is longer than m - 1 words, only its top m - 1 words are kept.
  if (offX >= 0) {
    std::memset(s, 0, static_cast<std::size_t>(offX) * 4);
    std::memcpy(s + offX, x->W, static_cast<std::size_t>(x->N) * 4);
  } else {
    std::memcpy(s, x->W - offX, static_cast<std::size_t>(m - 1) * 4);
  }
  s[m - 1] = 0;
  // y: word j lands at index j + offY
  if (d < m) {
    // y's top word lands at m - 2 - d, aligned by exponent with x's top word at m - 2. j0 skips
    // y's words that would fall below s[0].
    const std::int64_t offY = m - 1 - d - y->N;
    const int j0 = offY < 0 ? static_cast<int>(-offY) : 0;
    const auto off = static_cast<int>(offY);
    int i = j0 + off;
    const int count = y->N - j0;
    std::uint32_t* sp = s + i;
    const std::uint32_t* yp = y->W + j0;
    // two words at a time as one 64-bit limb
    int k = 0;
    // Pairs of words are combined as 64-bit values through memcpy, which needs no alignment.
    if (!eff) {
      std::uint64_t carry = 0;
      for (; k + 1 < count; k += 2) {
        std::uint64_t sv;
        std::uint64_t yv;
        std::memcpy(&sv, sp + k, 8);
        std::memcpy(&yv, yp + k, 8);
        std::uint64_t sum;
        const bool c1 = __builtin_add_overflow(sv, yv, &sum);
        const bool c2 = __builtin_add_overflow(sum, carry, &sum);
        std::memcpy(sp + k, &sum, 8);
        carry = (c1 || c2) ? 1 : 0;
      }
      for (; k < count; ++k) {
        carry += static_cast<std::uint64_t>(sp[k]) + yp[k];
        sp[k] = static_cast<std::uint32_t>(carry);
        carry >>= 32;
      }
      // The final carry stops at s[m - 1], which started at zero and so can absorb it.
      for (i += count; carry && i < m; ++i) {
        carry += s[i];
        s[i] = static_cast<std::uint32_t>(carry);
        carry >>= 32;
      }
    } else {
      std::uint64_t borrow = 0;
      for (; k + 1 < count; k += 2) {
        std::uint64_t sv;
        std::uint64_t yv;
        std::memcpy(&sv, sp + k, 8);
        std::memcpy(&yv, yp + k, 8);
        std::uint64_t difference;
        const bool b1 = __builtin_sub_overflow(sv, yv, &difference);
        const bool b2 = __builtin_sub_overflow(difference, borrow, &difference);
        std::memcpy(sp + k, &difference, 8);
        borrow = (b1 || b2) ? 1 : 0;
      }
      for (; k < count; ++k) {
        const std::uint64_t t = static_cast<std::uint64_t>(sp[k]) - yp[k] - borrow;
        sp[k] = static_cast<std::uint32_t>(t);
        borrow = (t >> 32) != 0 ? 1 : 0;
      }
      for (i += count; borrow && i < m; ++i) borrow = s[i]-- == 0 ? 1 : 0;
    }
  }
  // RoundFrom normalizes the m words and rounds them into r's length.
  RoundFrom(r, s, m, top, xNeg);
}

// v is wrapped as a one-word number whose other fields keep their default values.
void AddSmall(THugeNum& r, const THugeNum& a, std::uint32_t v, bool subtract, THugeArena arena) noexcept {
  std::uint32_t word = v;
  THugeNum small;
  small.W = &word;
  small.N = 1;
  Add(r, a, small, subtract, arena);
}

// ------------------------------------------------------------------ multiplication

void Mul(THugeNum& r, const THugeNum& a, const THugeNum& b, THugeArena arena) noexcept {
  if (a.Sp == THugeSpecial::NaN || b.Sp == THugeSpecial::NaN) {
    SetNaN(r);
    return;
  }
  const bool neg = a.Neg != b.Neg;
  if (a.Sp == THugeSpecial::Infinity || b.Sp == THugeSpecial::Infinity) {
    // Infinity times zero gives NaN.
    if (a.IsZero() || b.IsZero()) {
      SetNaN(r);
    } else {
      SetInf(r, neg);
    }
    return;
  }
  if (a.IsZero() || b.IsZero()) {
    SetZero(r);
    return;
  }
  const int n = r.N;
  // Only the top n + 2 words of each operand take part in the product.
  const int ta = std::min(a.N, n + 2);
  const int tb = std::min(b.N, n + 2);
  // Sqr passes self twice, so the same words and length select the squaring path.
  const bool square = a.W == b.W && a.N == b.N;
  // ta + 1 words are taken because LoadLimbs may pad an odd count.
  auto* la = reinterpret_cast<TLimb*>(arena.Take(static_cast<std::size_t>(ta + 1)));
  const int na = LoadLimbs(la, a, ta);
  TLimb* lb = la;
  int nb = na;
  if (!square) {
    lb = reinterpret_cast<TLimb*>(arena.Take(static_cast<std::size_t>(tb + 1)));
    nb = LoadLimbs(lb, b, tb);
  }
  const int np = na + nb;
  auto* product = arena.Take(static_cast<std::size_t>(2 * np));
  const int big = std::max(na, nb);
  auto* tmp =
      reinterpret_cast<TLimb*>(arena.Take(2 * (KaratsubaTemp(big) + 3 * static_cast<std::size_t>(big))));
  // Only the top n + 1 words of the product are used. Below a few hundred limbs the columns under
  // them (less two guard limbs) are skipped: their carries change the result by less than 2^-57 of
  // the rounding word.
  const int lowWord = 2 * np - (n + 1);
  const int low = lowWord / 2 - 2;
  if (low > 0 && big <= kShortProductLimbs) {
    MulHigh(reinterpret_cast<TLimb*>(product), la, na, lb, nb, low);
  } else {
    MulLimbs(reinterpret_cast<TLimb*>(product), la, na, lb, nb, tmp);
  }
  // Each mantissa is below 2^32 units of its exponent, so the product's top word sits at exponent
  // a.E + b.E + 1.
  RoundFrom(r, product, 2 * np, static_cast<std::int64_t>(a.E) + b.E + 1, neg);
}

void MulSmall(THugeNum& r, const THugeNum& a, std::uint32_t m, THugeArena arena) noexcept {
  if (a.Sp == THugeSpecial::NaN) {
    SetNaN(r);
    return;
  }
  if (a.Sp == THugeSpecial::Infinity) {
    if (m == 0) {
      SetNaN(r);
    } else {
      SetInf(r, a.Neg);
    }
    return;
  }
  if (a.IsZero() || m == 0) {
    SetZero(r);
    return;
  }
  const int take = std::min(a.N, r.N + 2);
  std::uint32_t* p = arena.Take(static_cast<std::size_t>(take + 1));
  const std::uint32_t* src = a.W + (a.N - take);
  std::uint64_t carry = 0;
  for (int i = 0; i < take; ++i) {
    // src[i] * m + carry is below 2^64, so carry never overflows. p[take] holds the carry-out
    // word, one word above a's top word.
    carry += static_cast<std::uint64_t>(src[i]) * m;
    p[i] = static_cast<std::uint32_t>(carry);
    carry >>= 32;
  }
  p[take] = static_cast<std::uint32_t>(carry);
  RoundFrom(r, p, take + 1, static_cast<std::int64_t>(a.E) + 1, a.Neg);
}

void DivSmall(THugeNum& r, const THugeNum& a, std::uint32_t dv, THugeArena arena) noexcept {
  if (a.Sp == THugeSpecial::NaN) {
    SetNaN(r);
    return;
  }
  // Division by zero is checked before infinity, so both finite and infinite a give an infinity
  // with a's sign, and 0 / 0 gives NaN.
  if (dv == 0) {
    if (a.IsZero()) {
      SetNaN(r);
    } else {
      SetInf(r, a.Neg);
    }
    return;
  }
  if (a.Sp == THugeSpecial::Infinity) {
    SetInf(r, a.Neg);
    return;
  }
  if (a.IsZero()) {
    SetZero(r);
    return;
  }
  // quotient words from a's top word down, r.N + 2 of them (the first may be 0)
  const int q = r.N + 2;
  std::uint32_t* p = arena.Take(static_cast<std::size_t>(q));
  const TSmallDivisor divisor(dv);
  std::uint64_t rem = 0;
  // rem < dv holds throughout, so (rem << 32) | word < dv * 2^32 and each quotient fits in one
  // word. Past a's last word the dividend words read as zero. Example: a = 7 and dv = 2 give p[q -
  // 1] = 3 with rem 1, then 2^31 below it, which is 3.5.
  for (int k = 0; k < q; ++k) {
    const int j = a.N - 1 - k;
    const std::uint64_t num = (rem << 32) | (j >= 0 ? a.W[j] : 0u);
    p[q - 1 - k] = static_cast<std::uint32_t>(divisor.Divide(num, rem));
  }
  RoundFrom(r, p, q, a.E, a.Neg);
}

// ------------------------------------------------------------------ Newton iterations

int NewtonLengths(int words, int* lengths) noexcept {
  // Lengths run from the target down, halving as l -> (l + 1) / 2 + 1 until l <= 4, and are then
  // reversed. Example with 20 words: 4, 5, 7, 11, 20. The +1 gives each step slightly more than
  // half the next length.
  int count = 0;
  int l = words;
  while (true) {
    lengths[count++] = l;
    if (l <= 4) break;
    l = (l + 1) / 2 + 1;
  }
  std::reverse(lengths, lengths + count);
  return count;
}

namespace {

// The returned number points at *word, so the caller's word must outlive it.
THugeNum Constant(std::uint32_t* word, std::uint32_t value) noexcept {
  *word = value;
  THugeNum c;
  c.W = word;
  c.N = 1;
  return c;
}

// y := 1 / m for a finite non-zero m (exponent ignored: m is taken as its mantissa in
// [1, 2^32)); y at y.N words, error a few units of y's last word.
void ReciprocalMantissa(THugeNum& y, const THugeNum& mIn, THugeArena arena) noexcept {
  // The copy is taken with E = 0 and a positive sign, so only the mantissa is inverted.
  THugeNum m = mIn;
  m.E = 0;
  m.Neg = false;
  int lengths[40];
  const int steps = NewtonLengths(y.N, lengths);
  // y's words are filled from the top; lower words stay zero until reached
  std::memset(y.W, 0, static_cast<std::size_t>(y.N) * 4);
  THugeNum cur = Top(y, lengths[0]);
  // A long double value of 1 / m seeds the top lengths[0] words.
  FromExtended(cur, 1.0L / ToExtended(m));
  std::uint32_t oneWord;
  const THugeNum one = Constant(&oneWord, 1);
  for (int s = 0; s < steps; ++s) {
    const int l = lengths[s];
    // yl views the top l words of y, whose lower words are still zero or come from the previous
    // step.
    THugeNum yl = Top(y, l);
    yl.E = cur.E;
    yl.Neg = false;
    yl.Sp = THugeSpecial::Finite;
    THugeArena local = arena;
    THugeNum t = local.Number(l);
    // Each step is the Newton update y' = y + y (1 - m y). It roughly doubles the correct words,
    // and the step is skipped when the error e is exactly zero.
    Mul(t, m, yl, local);         // m y ~ 1
    Add(t, one, t, true, local);  // e = 1 - m y
    if (!t.IsZero()) {
      // e is already about half the words below 1, so y e needs only about half the precision.
      // Example: l = 20 gives half = min(20, 12) = 12.
      const int half = std::min(l, (l + 1) / 2 + 2);
      THugeNum dl = local.Number(half);
      Mul(dl, yl, t, local);  // y e
      Add(yl, yl, dl, false, local);
    }
    cur = yl;
  }
  y.E = cur.E;
  y.Neg = false;
  y.Sp = THugeSpecial::Finite;
  if (cur.N < y.N) {  // the last length equals y.N, so this never shortens
    RoundFrom(y, cur.W, cur.N, cur.E, false);
  }
}

}  // namespace

void Reciprocal(THugeNum& r, const THugeNum& a, THugeArena arena) noexcept {
  if (a.Sp == THugeSpecial::NaN) {
    SetNaN(r);
    return;
  }
  // 1 / infinity is zero, and 1 / 0 is positive infinity whatever a's sign.
  if (a.Sp == THugeSpecial::Infinity) {
    SetZero(r);
    return;
  }
  if (a.IsZero()) {
    SetInf(r, false);
    return;
  }
  // At short lengths the reciprocal is computed as the long division 1 / a.
  if (r.N <= kLongDivisionWords) {
    std::uint32_t oneWord = 1;
    THugeNum one;
    one.W = &oneWord;
    one.N = 1;
    Div(r, one, a, arena);
    return;
  }
  THugeNum y = arena.Number(r.N + 2);
  ReciprocalMantissa(y, a, arena);
  // y inverts a's mantissa only, so a's exponent is subtracted here.
  RoundFrom(r, y.W, y.N, static_cast<std::int64_t>(y.E) - a.E, a.Neg);
}

namespace {

// q[0 .. qn + 1) = floor(u / v) for u of m + qn words and v of m words (v[m - 1] != 0), by
// long division on 32-bit digits (Knuth's algorithm D). u and v are copied and normalized in w
// (2m + qn + 1 words).
void LongDivision(std::uint32_t* q, const std::uint32_t* u0, const std::uint32_t* v0, int m, int qn,
                  std::uint32_t* w) noexcept {
  const int un = m + qn;
  std::uint32_t* u = w;           // un + 1 words
  std::uint32_t* v = w + un + 1;  // m words
  // Shifting v left until its top bit is set keeps Knuth's estimate qhat close to the true digit.
  // The s == 0 case is separate because a 32-bit shift by 32 - s = 32 is undefined. u gains a top
  // word for the bits shifted out.
  const int s = std::countl_zero(v0[m - 1]);
  if (s == 0) {
    std::memcpy(v, v0, static_cast<std::size_t>(m) * 4);
    std::memcpy(u, u0, static_cast<std::size_t>(un) * 4);
    u[un] = 0;
  } else {
    for (int i = m - 1; i > 0; --i) v[i] = (v0[i] << s) | (v0[i - 1] >> (32 - s));
    v[0] = v0[0] << s;
    u[un] = u0[un - 1] >> (32 - s);
    for (int i = un - 1; i > 0; --i) u[i] = (u0[i] << s) | (u0[i - 1] >> (32 - s));
    u[0] = u0[0] << s;
  }
  const std::uint64_t base = 0x100000000ull;
  const std::uint64_t vTop = v[m - 1];
  const std::uint64_t vNext = m >= 2 ? v[m - 2] : 0;
  const TSmallDivisor divisor(v[m - 1]);
  for (int j = qn; j >= 0; --j) {
    // num is the top two words of the current remainder window u[j .. j + m].
    const std::uint64_t num = (static_cast<std::uint64_t>(u[j + m]) << 32) | u[j + m - 1];
    std::uint64_t rhat;
    std::uint64_t qhat = divisor.Divide(num, rhat);
    const std::uint64_t uLow = m >= 2 ? u[j + m - 2] : 0;
    // This is Knuth's test against the next divisor word. The loop stops once rhat reaches base,
    // because rhat << 32 would no longer fit in 64 bits.
    while (qhat >= base || qhat * vNext > ((rhat << 32) | uLow)) {
      --qhat;
      rhat += vTop;
      if (rhat >= base) break;
    }
    // u[j .. j + m] -= qhat * v
    std::int64_t borrow = 0;
    std::uint64_t carry = 0;
    for (int i = 0; i < m; ++i) {
      const std::uint64_t p = qhat * v[i] + carry;
      carry = p >> 32;
      const std::int64_t t =
          static_cast<std::int64_t>(u[i + j]) - static_cast<std::int64_t>(p & 0xFFFFFFFFu) + borrow;
      u[i + j] = static_cast<std::uint32_t>(t);
      borrow = t >> 32;
    }
    const std::int64_t t = static_cast<std::int64_t>(u[j + m]) - static_cast<std::int64_t>(carry) + borrow;
    u[j + m] = static_cast<std::uint32_t>(t);
    // A negative top word means qhat was one too large, and adding v back restores the remainder.
    // The carry into u[j + m] cancels the earlier wrap.
    if (t < 0) {
      // qhat was one too large: add v back
      --qhat;
      std::uint64_t c = 0;
      for (int i = 0; i < m; ++i) {
        c += static_cast<std::uint64_t>(u[i + j]) + v[i];
        u[i + j] = static_cast<std::uint32_t>(c);
        c >>= 32;
      }
      u[j + m] = static_cast<std::uint32_t>(u[j + m] + c);
    }
    // j runs from qn down to 0, which gives qn + 1 quotient words.
    q[j] = static_cast<std::uint32_t>(qhat);
  }
}

}  // namespace

void Div(THugeNum& r, const THugeNum& a, const THugeNum& b, THugeArena arena) noexcept {
  if (a.Sp == THugeSpecial::NaN || b.Sp == THugeSpecial::NaN) {
    SetNaN(r);
    return;
  }
  const bool neg = a.Neg != b.Neg;
  // A finite value divided by infinity gives zero, and infinity / infinity gives NaN.
  if (b.Sp == THugeSpecial::Infinity) {
    if (a.Sp == THugeSpecial::Infinity) {
      SetNaN(r);
    } else {
      SetZero(r);
    }
    return;
  }
  // x / 0 takes a's sign alone, not the combined sign.
  if (b.IsZero()) {
    if (a.IsZero()) {
      SetNaN(r);
    } else {
      SetInf(r, a.Neg);
    }
    return;
  }
  if (a.Sp == THugeSpecial::Infinity) {
    SetInf(r, neg);
    return;
  }
  if (a.IsZero()) {
    SetZero(r);
    return;
  }
  if (r.N <= kLongDivisionWords) {
    // u = a's words at the top of m + qn words, v = b's top words
    const int qn = r.N + 2;
    // u holds a's mantissa times base^(un - 1) and v holds b's times base^(m - 1), so the quotient
    // is (a / b mantissas) times base^qn. Its top word q[qn] therefore sits at exponent a.E - b.E.
    // a's words below the top un are dropped.
    const int m = std::min(b.N, r.N + 2);
    const int un = m + qn;
    std::uint32_t* u = arena.Take(static_cast<std::size_t>(un));
    const int take = std::min(a.N, un);
    std::memset(u, 0, static_cast<std::size_t>(un - take) * 4);
    std::memcpy(u + (un - take), a.W + (a.N - take), static_cast<std::size_t>(take) * 4);
    std::uint32_t* q = arena.Take(static_cast<std::size_t>(qn + 1));
    std::uint32_t* work = arena.Take(static_cast<std::size_t>(2 * m + qn + 1));
    LongDivision(q, u, b.W + (b.N - m), m, qn, work);
    RoundFrom(r, q, qn + 1, static_cast<std::int64_t>(a.E) - b.E, neg);
    return;
  }
  // In the long case, one Newton reciprocal of b's mantissa is followed by one product.
  THugeNum y = arena.Number(r.N + 2);
  ReciprocalMantissa(y, b, arena);
  // a / b = (a_mantissa x y) x 2^(32 (a.E + y.E - b.E)); multiply with a's exponent moved to y
  THugeNum am = a;
  am.E = 0;
  y.Neg = b.Neg;
  const std::int64_t e = static_cast<std::int64_t>(a.E) + y.E - b.E;
  // With both exponents cleared, the product's own exponent stays near zero. The 64-bit total is
  // then checked once against the range limits.
  y.E = 0;
  THugeNum q = arena.Number(r.N);
  Mul(q, am, y, arena);
  // q's exponent is 0 or -1 here; apply the real one with the range check
  const std::int64_t total = e + q.E;
  if (total > kHugeMaxArithExponent) {
    SetInf(r, neg);
  } else if (total < kHugeMinExponent) {
    SetZero(r);
  } else {
    q.E = static_cast<std::int32_t>(total);
    Copy(r, q);
  }
}

void Sqrt(THugeNum& r, const THugeNum& a, THugeArena arena) noexcept {
  // A negative non-zero value gives NaN. Negative zero falls through to the zero case.
  if (a.Sp == THugeSpecial::NaN || (a.Neg && !a.IsZero())) {
    SetNaN(r);
    return;
  }
  if (a.Sp == THugeSpecial::Infinity) {
    SetInf(r, false);
    return;
  }
  if (a.IsZero()) {
    SetZero(r);
    return;
  }
  // a = m' x 2^(64 half), m' = mantissa x 2^(32 odd)
  THugeNum m = a;
  // odd is 1 for odd E, negative ones included, so half is exact. Example: E = -3 gives odd = 1
  // and half = -2. The mantissa then carries 2^(32 odd), and the root gets 2^(32 half).
  const std::int32_t odd = a.E & 1;
  const std::int32_t half = (a.E - odd) / 2;
  m.E = odd;
  const int words = r.N + 2;
  int lengths[40];
  const int steps = NewtonLengths(words, lengths);
  THugeNum z = arena.Number(words);
  THugeNum cur = Top(z, lengths[0]);
  // z approximates 1 / sqrt(m), refined by z' = z + z (1 - m z^2) / 2. The halving is the one-bit
  // shift below.
  FromExtended(cur, 1.0L / std::sqrt(ToExtended(m)));
  std::uint32_t oneWord;
  const THugeNum one = Constant(&oneWord, 1);
  for (int s = 0; s < steps; ++s) {
    const int l = lengths[s];
    THugeNum zl = Top(z, l);
    zl.E = cur.E;
    zl.Sp = THugeSpecial::Finite;
    zl.Neg = false;
    THugeArena local = arena;
    THugeNum t = local.Number(l);
    Mul(t, zl, zl, local);
    Mul(t, t, m, local);          // m z^2 ~ 1
    Add(t, one, t, true, local);  // e = 1 - m z^2
    if (!t.IsZero()) {
      const int h = std::min(l, (l + 1) / 2 + 2);
      THugeNum dl = local.Number(h);
      Mul(dl, zl, t, local);
      ShiftBits(dl, -1, kHugeMaxExponent);
      Add(zl, zl, dl, false, local);
    }
    cur = zl;
  }
  z.E = cur.E;
  THugeNum root = arena.Number(r.N);
  // sqrt(m) = m * (1 / sqrt(m)), so one product gives the root, and half restores the exponent.
  Mul(root, m, z, arena);
  root.E += half;
  Copy(r, root);
}

void PowerOfTen(THugeNum& r, int p, THugeArena arena) noexcept {
  const bool inverse = p < 0;
  // Negating in unsigned arithmetic also handles the most negative int.
  unsigned e = inverse ? 0u - static_cast<unsigned>(p) : static_cast<unsigned>(p);
  THugeNum acc = arena.Number(r.N + 1);
  THugeNum base = arena.Number(r.N + 1);
  SetU64(acc, 1, false);
  SetU64(base, 10, false);
  // Binary powering squares base only while bits remain. Example p = 5 (binary 101): acc = 10 and
  // base = 100, then base = 10^4, then acc = 10^5.
  while (e != 0) {
    if (e & 1) Mul(acc, acc, base, arena);
    e >>= 1;
    if (e != 0) Mul(base, base, base, arena);
  }
  if (inverse) {
    // A negative p gives 1 / 10^|p|, for example 1 / 1000 when p = -3.
    Reciprocal(r, acc, arena);
  } else {
    Copy(r, acc);
  }
}

}  // namespace huge

// ------------------------------------------------------------------ THugeFloatOper

THugeFloatOper::THugeFloatOper(int digits)
    : THugeFloatBase(digits), FScratchNeed(ScratchWordsFor(WordCount())) {}
// Like the first constructor, FScratchNeed is derived from the word count.
THugeFloatOper::THugeFloatOper(int digits, std::uint32_t* storage)
    : THugeFloatBase(digits, storage), FScratchNeed(ScratchWordsFor(WordCount())) {}
THugeFloatOper::~THugeFloatOper() { ReleaseScratch(); }

std::size_t THugeFloatOper::ScratchWordsFor(int wordCount) noexcept { return huge::ScratchWords(wordCount); }

// The scratch is allocated with new[] and freed with delete[] in FreeScratch, so the two must stay
// paired.
std::uint32_t* THugeFloatOper::AllocateScratch(std::size_t words) { return new std::uint32_t[words]; }
void THugeFloatOper::FreeScratch(std::uint32_t* scratch) noexcept { delete[] scratch; }

// The constant is heap-allocated at this object's digit count and must be returned through
// ReleaseConstant.
const THugeFloatOper* THugeFloatOper::MakeOne() {
  auto* one = new THugeFloatOper(Digits());
  one->SetInt(1);
  return one;
}

const THugeFloatOper* THugeFloatOper::MakeTwo() {
  auto* two = new THugeFloatOper(Digits());
  two->SetInt(2);
  return two;
}

THugeFloatOper* THugeFloatOper::MakeWork() { return new THugeFloatOper(Digits()); }
void THugeFloatOper::ReleaseConstant(const THugeFloatOper* constant) noexcept { delete constant; }
void THugeFloatOper::ReleaseWork(THugeFloatOper* work) noexcept { delete work; }

// The old buffer is freed first and its contents are not kept. If the allocation throws, the
// object is left with a null buffer and zero words.
std::uint32_t* THugeFloatOper::GrowScratch(std::size_t words) {
  ReleaseScratch();
  FScratch = AllocateScratch(words);
  FScratchWords = words;
  return FScratch;
}

void THugeFloatOper::ReleaseScratch() noexcept {
  if (FScratch != nullptr) {
    FreeScratch(FScratch);
    FScratch = nullptr;
  }
  FScratchWords = 0;
}

void THugeFloatOper::Add(const THugeFloatBase& other) {
  ZB_HUGE_IN_PLACE(huge::Add(self, self, THugeWordAccess::View(other), false, arena));
}

void THugeFloatOper::Sub(const THugeFloatBase& other) {
  // Sub passes subtract = true to the shared addition.
  ZB_HUGE_IN_PLACE(huge::Add(self, self, THugeWordAccess::View(other), true, arena));
}

void THugeFloatOper::Mul(const THugeFloatBase& other) {
  ZB_HUGE_IN_PLACE(huge::Mul(self, self, THugeWordAccess::View(other), arena));
}

void THugeFloatOper::Sqr() { ZB_HUGE_IN_PLACE(huge::Mul(self, self, self, arena)); }

void THugeFloatOper::Div(const THugeFloatBase& other) {
  ZB_HUGE_IN_PLACE(huge::Div(self, self, THugeWordAccess::View(other), arena));
}

// self becomes dividend / self.
void THugeFloatOper::DivInto(const THugeFloatBase& dividend) {
  ZB_HUGE_IN_PLACE(huge::Div(self, THugeWordAccess::View(dividend), self, arena));
}

void THugeFloatOper::Reciprocal() { ZB_HUGE_IN_PLACE(huge::Reciprocal(self, self, arena)); }

void THugeFloatOper::AddSmall(std::uint32_t value) {
  ZB_HUGE_IN_PLACE(huge::AddSmall(self, self, value, false, arena));
}
void THugeFloatOper::SubSmall(std::uint32_t value) {
  ZB_HUGE_IN_PLACE(huge::AddSmall(self, self, value, true, arena));
}
void THugeFloatOper::MulSmall(std::uint32_t value) {
  ZB_HUGE_IN_PLACE(huge::MulSmall(self, self, value, arena));
}
void THugeFloatOper::DivSmall(std::uint32_t value) {
  ZB_HUGE_IN_PLACE(huge::DivSmall(self, self, value, arena));
}
void THugeFloatOper::Sqrt() { ZB_HUGE_IN_PLACE(huge::Sqrt(self, self, arena)); }

// ------------------------------------------------------------------ text

namespace {

// log10 of 2, used to convert bit counts to decimal digits.
constexpr double kLog10Of2 = 0.30102999566398119521;

// Decimal digits of the integer held in words (least significant first), most significant
// first; destroys the words.
std::string IntegerDigits(std::uint32_t* words, int count) {
  // Repeated division by 10^9 yields base-10^9 chunks, low chunk first. Each chunk is printed as
  // nine digits, and the leading zeros are trimmed. Example: 1234567890 gives chunks 234567890 and
  // 1, which print as 1234567890.
  std::string chunks;
  std::vector<std::uint32_t> parts;
  while (count > 0 && words[count - 1] == 0) --count;
  while (count > 0) {
    std::uint64_t rem = 0;
    for (int i = count - 1; i >= 0; --i) {
      // rem < 10^9, so (rem << 32) | word fits in 64 bits.
      rem = (rem << 32) | words[i];
      words[i] = static_cast<std::uint32_t>(rem / 1000000000u);
      rem %= 1000000000u;
    }
    parts.push_back(static_cast<std::uint32_t>(rem));
    while (count > 0 && words[count - 1] == 0) --count;
  }
  std::string text;
  for (std::size_t k = parts.size(); k-- > 0;) {
    char buffer[10];
    std::uint32_t v = parts[k];
    for (int i = 8; i >= 0; --i) {
      buffer[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    text.append(buffer, 9);
  }
  const std::size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : text.substr(first);
}

// The message quotes the whole input text.
[[noreturn]] void InvalidText(std::string_view text) {
  std::string message = "'";
  message.append(text);
  message += "' is not a valid floating point value";
  throw EHugeError(message);
}

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

// Only a is uppercased, so b must already be uppercase.
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string THugeFloatOper::ToText(int digits) const {
  if (IsNaN()) return "NAN";
  if (IsInfinite()) return Negative() ? "-INF" : "+INF";
  if (IsZero()) return "0";
  const THugeNum x = THugeWordAccess::View(*this);
  const std::int64_t bitExp = huge::BitExponent(x);
  if (digits <= 0) {
    // With digits <= 0, the stored mantissa's bit count decides. Example: 4 full words give 128
    // bits, ceil(38.53) + 1 = 40 digits.
    const int bits = 32 * (WordCount() - 1) + 32 - std::countl_zero(Words()[WordCount() - 1]);
    digits = static_cast<int>(std::ceil(bits * kLog10Of2)) + 1;
  }
  digits = std::clamp(digits, 1, kHugeMaxDigits + 40);
  // 9.63295986125 is the number of decimal digits per 32-bit word, and 4 guard words are added.
  // Example: 40 digits give 8 words.
  const int words = static_cast<int>(digits / 9.63295986125) + 4;
  const std::size_t scratchWords = huge::ScratchWords(words);
  std::vector<std::uint32_t> scratch(scratchWords);
  THugeArena arena{scratch.data(), scratch.data() + scratchWords};
  // decimal exponent estimate of the leading digit
  auto k = static_cast<int>(std::floor(static_cast<double>(bitExp) * kLog10Of2));
  std::string text;
  for (int attempt = 0; attempt < 3; ++attempt) {
    THugeArena local = arena;
    THugeNum y = local.Number(words);
    THugeNum p = local.Number(words);
    const int scale = k - digits + 1;  // y = |x| / 10^scale should have `digits` integer digits
    // split large scales so that every intermediate stays in range
    huge::Copy(y, x);
    y.Neg = false;
    int remaining = scale;
    while (remaining != 0) {
      const int step = std::clamp(remaining, -30000, 30000);
      huge::PowerOfTen(p, step, local);
      huge::Div(y, y, p, local);
      remaining -= step;
    }
    // round to an integer: integer words are those of exponent >= 0
    if (y.E < 0) {
      // below 1: only possible when the estimate was far off
      k -= 1;
      continue;
    }
    // integer[i] takes the word of y at exponent i, and positions below y's last word read as
    // zero. The extra top word catches the rounding carry.
    const int intWords = y.E + 1;
    std::uint32_t* integer = local.Take(static_cast<std::size_t>(intWords) + 1);
    for (int i = 0; i < intWords; ++i) {
      const int src = y.N - 1 - (intWords - 1 - i);
      integer[i] = src >= 0 ? y.W[src] : 0u;
    }
    integer[intWords] = 0;
    const int fracTop = y.N - 1 - intWords;
    // The fraction's top bit set means a remainder of at least one half, so the value is rounded
    // up.
    if (fracTop >= 0 && (y.W[fracTop] & 0x80000000u) != 0) {
      int i = 0;
      while (++integer[i] == 0) ++i;
    }
    std::string d = IntegerDigits(integer, intWords + 1);
    if (static_cast<int>(d.size()) > digits) {
      // estimate one too low (or rounding reached 10^digits)
      k += 1;
      // Rounding up to exactly 10^digits gives digits + 1 characters of the form 1 followed by
      // zeros. Cutting one zero together with k + 1 keeps the same value. Example with 3 digits:
      // 999.7 becomes 1000, which is printed as "100" with k raised.
      if (static_cast<int>(d.size()) == digits + 1 && d.find_first_not_of('0', 1) == std::string::npos) {
        d.resize(static_cast<std::size_t>(digits));
      } else {
        continue;
      }
    } else if (static_cast<int>(d.size()) < digits) {
      k -= 1;
      continue;
    }
    text = std::move(d);
    break;
  }
  if (text.empty()) return "NAN";  // never reached for finite values
  while (text.size() > 1 && text.back() == '0') text.pop_back();
  std::string out;
  if (Negative()) out += '-';
  const int count = static_cast<int>(text.size());
  // Plain notation is used when 0 <= k < max(digits, count). Example: "125" with k = 4 gives
  // "12500", and with k = 1 gives "12.5".
  if (k >= 0 && k < std::max(digits, count)) {
    if (count <= k + 1) {
      out += text;
      out.append(static_cast<std::size_t>(k + 1 - count), '0');
    } else {
      out.append(text, 0, static_cast<std::size_t>(k + 1));
      out += '.';
      out.append(text, static_cast<std::size_t>(k + 1), std::string::npos);
    }
  } else if (k < 0 && k >= -5) {
    out += "0.";
    out.append(static_cast<std::size_t>(-k - 1), '0');
    out += text;
  } else {
    out += text[0];
    if (count > 1) {
      out += '.';
      out.append(text, 1, std::string::npos);
    }
    out += 'e';
    out += std::to_string(k);
  }
  return out;
}

void THugeFloatOper::FromText(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && IsBlank(text[i])) ++i;
  std::size_t end = n;
  while (end > i && IsBlank(text[end - 1])) --end;
  const std::string_view body = text.substr(i, end - i);
  // The special names are matched case-insensitively on the trimmed body.
  if (EqualsNoCase(body, "NAN")) {
    SetNaN();
    return;
  }
  if (EqualsNoCase(body, "INF") || EqualsNoCase(body, "+INF")) {
    SetInfinity(false);
    return;
  }
  if (EqualsNoCase(body, "-INF")) {
    SetInfinity(true);
    return;
  }
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // significant digits (leading zeros skipped), position of the point
  const int keep = static_cast<int>((WordCount() + 3) * 9.63295986125) + 12;
  std::string digitText;
  std::int64_t pointShift = 0;  // value = digits x 10^pointShift
  bool anyDigit = false;
  bool seenPoint = false;
  for (; i < end; ++i) {
    const char c = text[i];
    if (c == '.') {
      if (seenPoint) InvalidText(text);
      seenPoint = true;
    } else if (c >= '0' && c <= '9') {
      anyDigit = true;
      // Leading zeros are not stored. After the point, each one moves the scale down. Example:
      // "123.45" gives digitText "12345" and pointShift -2.
      if (digitText.empty() && c == '0') {
        if (seenPoint) --pointShift;
      } else if (static_cast<int>(digitText.size()) < keep) {
        digitText += c;
        if (seenPoint) --pointShift;
      } else if (!seenPoint) {
        // Fraction digits beyond keep are dropped without changing the scale.
        ++pointShift;  // digits beyond the precision only scale
      }
    } else {
      // The scan stops at the first other character, which may start an exponent.
      break;
    }
  }
  // Input with no digit, such as "." or "+", is rejected.
  if (!anyDigit) InvalidText(text);
  std::int64_t exponent = 0;
  if (i < end && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) {
      expNegative = text[i] == '-';
      ++i;
    }
    if (i >= end || text[i] < '0' || text[i] > '9') InvalidText(text);
    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
      // The exponent saturates at 10^9 so it cannot overflow.
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1000000000);
    }
    if (expNegative) exponent = -exponent;
  }
  if (i != end) InvalidText(text);
  THugeNum self = THugeWordAccess::View(*this);
  // All-zero digits give zero, and any sign is discarded.
  if (digitText.empty()) {
    huge::SetZero(self);
    THugeWordAccess::Store(*this, self);
    return;
  }
  const std::int64_t scale = pointShift + exponent;
  // magnitude is the decimal position just above the leading digit. Example: "123.45" gives -2 + 5
  // = 3. Beyond +/-40000 the result saturates without any arithmetic.
  const std::int64_t magnitude = scale + static_cast<std::int64_t>(digitText.size());
  if (magnitude > 40000) {
    huge::SetInf(self, negative);
    THugeWordAccess::Store(*this, self);
    return;
  }
  if (magnitude < -40000) {
    huge::SetZero(self);
    THugeWordAccess::Store(*this, self);
    return;
  }
  const std::size_t scratchWords = ScratchWordsFor(WordCount());
  THugeArena arena = THugeArena::Over(Scratch(scratchWords), scratchWords);
  const int words = WordCount() + 3;
  THugeNum value = arena.Number(words);
  // the integer of the digits, nine at a time
  std::size_t pos = 0;
  const std::size_t count = digitText.size();
  // Horner's rule in chunks of up to nine digits: value = value * 10^take + chunk. Example: 13
  // digits give chunks of 9 and 4 digits, with factors 10^9 and 10^4, both of which fit in 32
  // bits.
  while (pos < count) {
    const std::size_t take = std::min<std::size_t>(9, count - pos);
    std::uint32_t chunk = 0;
    std::uint32_t factor = 1;
    for (std::size_t k = 0; k < take; ++k) {
      chunk = chunk * 10 + static_cast<std::uint32_t>(digitText[pos + k] - '0');
      factor *= 10;
    }
    huge::MulSmall(value, value, factor, arena);
    huge::AddSmall(value, value, chunk, false, arena);
    pos += take;
  }
  auto remaining = static_cast<int>(scale);
  THugeNum p = arena.Number(words);
  // Positive scales multiply by powers of ten and negative ones divide, in steps of at most 30000.
  while (remaining != 0) {
    const int step = std::clamp(remaining, -30000, 30000);
    if (step > 0) {
      huge::PowerOfTen(p, step, arena);
      huge::Mul(value, value, p, arena);
    } else {
      huge::PowerOfTen(p, -step, arena);
      huge::Div(value, value, p, arena);
    }
    remaining -= step;
  }
  // The sign is set only on non-zero results, so no negative zero is produced.
  value.Neg = negative && !value.IsZero();
  huge::Copy(self, value);
  THugeWordAccess::Store(*this, self);
}

}  // namespace zb
