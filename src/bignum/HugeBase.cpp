/*
 * Implements a binary floating-point number of selectable length. Its mantissa is an array of N
 * 32-bit words, least significant first. Its top word W[N-1] has weight 2^(32·E), and a top word
 * of zero means the value is zero. The free functions in huge work on a THugeNum view (W, N, E,
 * Neg, Sp), and most of them finish through RoundFrom or the same round-and-range tail. Each
 * THugeFloatBase method takes a view with THugeWordAccess::View, runs one such function and writes
 * the fields back with Store. THugeArena hands out zeroed word blocks from one buffer, and the
 * last part converts to 32-bit integers in four rounding modes.
 */
#include "bignum/HugeBase.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bignum/HugeKernel.h"

namespace zb {

// ------------------------------------------------------------------ lengths

int HugeClampDigits(int digits) noexcept { return std::clamp(digits, kHugeMinDigits, kHugeMaxDigits); }

int HugeWordCount(int digits) noexcept {
  // trunc(digits / 9.63295986125) + 2, in integers so that no rounding of the divisor can move
  // a boundary.
  const std::int64_t d = HugeClampDigits(digits);
  // 9.63295986125 is 32·log10(2), the decimal digits held by one word. For example, 100 digits
  // gives 10^13 / 963295986125 = 10 (truncated), plus 2, so 12 words.
  return static_cast<int>(d * 100000000000LL / 963295986125LL) + 2;
}

// Pins kHugeMaxWords to the word count that this same formula gives for 16384 digits.
static_assert(kHugeMaxWords == 16384LL * 100000000000LL / 963295986125LL + 2);

// ------------------------------------------------------------------ arena

std::uint32_t* THugeArena::Take(std::size_t words) noexcept {
  std::uint32_t* p = P;
  // Rounds the request up to an even word count. For example, a request for 5 words advances P by
  // 6 words (24 bytes), so each block starts on the alignment of the first.
  P += (words + 1) & ~std::size_t{1};  // keep 8-byte alignment for the limb kernels
  if (P > End) __builtin_trap();       // a sizing fault of ScratchWords, never user input
  return p;
}

THugeNum THugeArena::Number(int wordCount) noexcept {
  THugeNum v;
  v.W = Take(static_cast<std::size_t>(wordCount));
  v.N = wordCount;
  // The words start as zero, which reads as the value zero because every zero test looks at the
  // top word only.
  std::memset(v.W, 0, static_cast<std::size_t>(wordCount) * 4);
  return v;
}

namespace huge {

void SetZero(THugeNum& r) noexcept {
  std::memset(r.W, 0, static_cast<std::size_t>(r.N) * 4);
  r.E = 0;
  r.Neg = false;
  r.Sp = THugeSpecial::Finite;
}

void SetNaN(THugeNum& r) noexcept {
  std::memset(r.W, 0, static_cast<std::size_t>(r.N) * 4);
  r.E = 0;
  r.Neg = false;
  r.Sp = THugeSpecial::NaN;
}

void SetInf(THugeNum& r, bool negative) noexcept {
  std::memset(r.W, 0, static_cast<std::size_t>(r.N) * 4);
  r.E = 0;
  r.Neg = negative;
  r.Sp = THugeSpecial::Infinity;
}

void SetU64(THugeNum& r, std::uint64_t value, bool negative) noexcept {
  const std::uint32_t src[2] = {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
  RoundFrom(r, src, 2, 1, negative);
}

void CheckRange(THugeNum& r, std::int32_t maxExponent) noexcept {
  if (r.Sp != THugeSpecial::Finite) return;
  // A zero top word means zero, so E and the sign are made canonical. Without this, a negative
  // zero would keep its sign.
  if (r.W[r.N - 1] == 0) {
    r.E = 0;
    r.Neg = false;
  } else if (r.E > maxExponent) {
    SetInf(r, r.Neg);
  } else if (r.E < kHugeMinExponent) {
    SetZero(r);
  }
}

void RoundFrom(THugeNum& r, const std::uint32_t* src, int srcN, std::int64_t topExp, bool negative,
               std::int32_t maxExponent) noexcept {
  int t = srcN - 1;
  while (t >= 0 && src[t] == 0) --t;
  r.Sp = THugeSpecial::Finite;
  if (t < 0) {
    SetZero(r);
    return;
  }
  const int n = r.N;
  std::int64_t e = topExp - (srcN - 1 - t);
  const int take = std::min(n, t + 1);
  const int start = t + 1 - take;
  // Rounds half up on the magnitude, judged only by the top bit of the first dropped word. For
  // example, with n=2, src={0x80000000,5,7} and topExp 0, the result is W={6,7} with E=0.
  const bool roundUp = start > 0 && (src[start - 1] & 0x80000000u) != 0;
  // memmove rather than memcpy, because src may share storage with r.W, as when Copy is given the
  // same words at another length.
  std::memmove(r.W + (n - take), src + start, static_cast<std::size_t>(take) * 4);
  if (n > take) std::memset(r.W, 0, static_cast<std::size_t>(n - take) * 4);
  if (roundUp) {
    int i = n - take;
    while (i < n && ++r.W[i] == 0) ++i;
    // After the carry, every word is zero, so the value is exactly one unit of the next word up.
    if (i == n) {  // all ones rounded up: 1 in a new top word
      r.W[n - 1] = 1;
      ++e;
    }
  }
  r.Neg = negative;
  if (e > maxExponent) {
    SetInf(r, negative);
  } else if (e < kHugeMinExponent) {
    SetZero(r);
  } else {
    r.E = static_cast<std::int32_t>(e);
  }
}

void Copy(THugeNum& r, const THugeNum& a) noexcept {
  if (a.Sp != THugeSpecial::Finite) {
    std::memset(r.W, 0, static_cast<std::size_t>(r.N) * 4);
    r.E = 0;
    r.Neg = a.Neg;
    r.Sp = a.Sp;
    return;
  }
  if (r.W == a.W && r.N == a.N) {
    r.E = a.E;
    r.Neg = a.Neg;
    r.Sp = a.Sp;
    return;
  }
  // The source is rounded or zero-padded to r's own length at the same top exponent, so a longer
  // target keeps the value exactly.
  RoundFrom(r, a.W, a.N, a.E, a.Neg, kHugeMaxExponent);  // a shifted 4096 stays as it was
}

int CompareAbs(const THugeNum& a, const THugeNum& b) noexcept {
  const bool za = a.W[a.N - 1] == 0;
  const bool zb = b.W[b.N - 1] == 0;
  // Both inputs are treated as finite; Compare only calls this once specials are ruled out. Since
  // a non-zero top word is never zero, a larger E always means a larger magnitude.
  if (za || zb) return za && zb ? 0 : (za ? -1 : 1);
  if (a.E != b.E) return a.E < b.E ? -1 : 1;
  int i = a.N - 1;
  int j = b.N - 1;
  // Compares the words aligned at the top, so operands of different lengths compare correctly.
  // After that, any non-zero leftover word in the longer one makes it larger.
  for (; i >= 0 && j >= 0; --i, --j) {
    if (a.W[i] != b.W[j]) return a.W[i] < b.W[j] ? -1 : 1;
  }
  for (; i >= 0; --i)
    if (a.W[i] != 0) return 1;
  for (; j >= 0; --j)
    if (b.W[j] != 0) return -1;
  return 0;
}

int Compare(const THugeNum& a, const THugeNum& b) noexcept {
  if (a.Sp == THugeSpecial::NaN || b.Sp == THugeSpecial::NaN) return kHugeUnordered;
  // Sign classes run from -2 to 2 for -inf, negative, zero, positive and +inf. Zero ignores Neg,
  // so -0 and +0 compare equal.
  const int sa = a.Sp == THugeSpecial::Infinity ? 2 : (a.IsZero() ? 0 : 1);
  const int sb = b.Sp == THugeSpecial::Infinity ? 2 : (b.IsZero() ? 0 : 1);
  const int va = a.Neg ? -sa : sa;
  const int vb = b.Neg ? -sb : sb;
  if (va != vb || sa == 2 || sa == 0) {
    // different sign classes, or both infinite / both zero of equal sign
    if (va == vb) return 0;
    // same sign, one infinite or zero and the other finite: magnitudes decide
    if ((va > 0) == (vb > 0) && va != 0 && vb != 0) {
      // Only one operand is infinite here, so the class alone decides. For example, a=-inf and
      // b=-1 give mag=1, and the result is -1.
      const int mag = sa < sb ? -1 : 1;
      return va > 0 ? mag : -mag;
    }
    return va < vb ? -1 : 1;
  }
  const int mag = CompareAbs(a, b);
  return a.Neg ? -mag : mag;
}

void ShiftBits(THugeNum& r, std::int64_t bits, std::int32_t maxExponent) noexcept {
  if (!r.IsFinite() || r.IsZero() || bits == 0) return;
  // the leading bit moves from position p of the top word to position p2 of the new top word
  const int n = r.N;
  const int p = 31 - std::countl_zero(r.W[n - 1]);
  const std::int64_t lead = 32 * static_cast<std::int64_t>(r.E) + p + bits;
  // The arithmetic right shift of a signed 64-bit value floors, so a lead of -1 gives e=-1 with
  // p2=31.
  std::int64_t e = lead >> 5;  // floor division by 32
  const int p2 = static_cast<int>(lead & 31);
  bool roundUp = false;
  // The bits move by s = |p2-p| < 32 inside the words, and whole-word moves come only from the
  // change of E. A left shift cannot overflow the top word, because p2 is at most 31. For example,
  // top word 1 (p=0) with E=0 and bits=33 gives lead 33, e=1 and p2=1, so the top word becomes 2.
  if (p2 > p) {
    const int s = p2 - p;
    for (int i = n - 1; i > 0; --i) r.W[i] = (r.W[i] << s) | (r.W[i - 1] >> (32 - s));
    r.W[0] <<= s;
  } else if (p2 < p) {
    const int s = p - p2;
    // The highest bit pushed out of W[0] decides rounding, as in RoundFrom.
    roundUp = ((r.W[0] >> (s - 1)) & 1u) != 0;
    for (int i = 0; i < n - 1; ++i) r.W[i] = (r.W[i] >> s) | (r.W[i + 1] << (32 - s));
    r.W[n - 1] >>= s;
  }
  if (roundUp) {
    int i = 0;
    while (i < n && ++r.W[i] == 0) ++i;
    if (i == n) {
      r.W[n - 1] = 1;
      ++e;
    }
  }
  if (e > maxExponent) {
    SetInf(r, r.Neg);
  } else if (e < kHugeMinExponent) {
    SetZero(r);
  } else {
    r.E = static_cast<std::int32_t>(e);
  }
}

void SetTable(THugeNum& r, const std::uint32_t* table, std::int32_t exponent) noexcept {
  // a number longer than the table gets the table's words and zeros below them
  const int n = r.N;
  // The table is most significant first, and table[0] becomes the top word. table[load] is read as
  // the rounding word, so the table must hold at least load+1 words.
  const int load = std::min(n, kHugeConstantWords - 1);
  for (int i = 0; i < load; ++i) r.W[n - 1 - i] = table[i];
  for (int i = load; i < n; ++i) r.W[n - 1 - i] = 0;
  r.E = exponent;
  r.Neg = false;
  r.Sp = THugeSpecial::Finite;
  if ((table[load] & 0x80000000u) != 0) {
    int i = n - load;
    while (i < n && ++r.W[i] == 0) ++i;
    if (i == n) {
      r.W[n - 1] = 1;
      ++r.E;
    }
  }
}

std::int64_t BitExponent(const THugeNum& a) noexcept {
  // Gives the bit position of the leading bit in absolute terms, that is floor(log2|a|) for a
  // finite non-zero a.
  return 32 * static_cast<std::int64_t>(a.E) + 31 - std::countl_zero(a.W[a.N - 1]);
}

namespace {

struct TExtendedBits {
  std::uint64_t Mantissa;
  std::uint16_t SignExponent;
};

long double MakeExtended(std::uint64_t mantissa, int biased, bool negative) noexcept {
  // Builds the x87 80-bit layout: a 64-bit mantissa with an explicit leading bit in bytes 0-7,
  // then sign and a 15-bit exponent in bytes 8-9. Any padding bytes are zero.
  unsigned char bytes[sizeof(long double)] = {};
  const auto se = static_cast<std::uint16_t>((negative ? 0x8000 : 0) | biased);
  std::memcpy(bytes, &mantissa, 8);
  std::memcpy(bytes + 8, &se, 2);
  long double value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

TExtendedBits SplitExtended(long double value) noexcept {
  unsigned char bytes[sizeof(long double)];
  std::memcpy(bytes, &value, sizeof value);
  TExtendedBits bits;
  std::memcpy(&bits.Mantissa, bytes, 8);
  std::memcpy(&bits.SignExponent, bytes + 8, 2);
  return bits;
}

}  // namespace

long double ToExtended(const THugeNum& a) noexcept {
  // NaN maps to a quiet NaN, and infinity to the mantissa with only its leading bit set.
  if (a.Sp == THugeSpecial::NaN) return MakeExtended(0xC000000000000000ull, 0x7FFF, false);
  if (a.Sp == THugeSpecial::Infinity) return MakeExtended(0x8000000000000000ull, 0x7FFF, a.Neg);
  if (a.IsZero()) return 0.0L;
  const int n = a.N;
  const std::uint32_t w2 = a.W[n - 1];
  const std::uint32_t w1 = n >= 2 ? a.W[n - 2] : 0;
  const std::uint32_t w0 = n >= 3 ? a.W[n - 3] : 0;
  const int lz = std::countl_zero(w2);
  // Only the top three words, 96 bits, are used, and the bits below the 64-bit mantissa are
  // dropped without rounding.
  unsigned __int128 window = (static_cast<unsigned __int128>(w2) << 64) |
                             (static_cast<unsigned __int128>(w1) << 32) | w0;
  // w2 sits at bits 64 to 95, with its leading bit at 95-lz, so a shift of lz+32 moves it to bit
  // 127.
  window <<= lz + 32;  // leading bit to bit 127
  const auto mantissa = static_cast<std::uint64_t>(window >> 64);
  // The leading bit is worth 2^(32E+31-lz), and adding the bias 16383 gives 32E-lz+16414. For
  // example, the value 1 (top word 1, E=0, lz=31) gives 16383.
  const std::int64_t biased = 32 * static_cast<std::int64_t>(a.E) - lz + 16414;
  if (biased >= 0x7FFF) return MakeExtended(0x8000000000000000ull, 0x7FFF, a.Neg);
  // Values below the normal range become a signed zero; no subnormal is produced.
  if (biased <= 0) return a.Neg ? -0.0L : 0.0L;
  return MakeExtended(mantissa, static_cast<int>(biased), a.Neg);
}

void FromExtended(THugeNum& r, long double value) {
  const TExtendedBits bits = SplitExtended(value);
  const bool negative = (bits.SignExponent & 0x8000) != 0;
  const int biased = bits.SignExponent & 0x7FFF;
  const std::uint64_t m = bits.Mantissa;
  // A non-zero exponent whose integer bit is clear is rejected by throwing EHugeError.
  if (biased != 0 && (m & 0x8000000000000000ull) == 0) throw EHugeError(kHugeInvalidOperationText);
  if (biased == 0x7FFF) {
    // Only a zero fraction below the integer bit is an infinity. A NaN drops its sign, and so does
    // zero below.
    if ((m & 0x7FFFFFFFFFFFFFFFull) == 0) {
      SetInf(r, negative);
    } else {
      SetNaN(r);
    }
    return;
  }
  if (m == 0) {
    SetZero(r);
    return;
  }
  // value = m x 2^p
  const std::int64_t p = std::max(biased, 1) - 16383 - 63;
  const std::int64_t lead = p + 63 - std::countl_zero(m);
  const std::int64_t e = lead >= 0 ? lead / 32 : -((-lead + 31) / 32);  // floor(lead / 32)
  // Places m in a 96-bit window whose top word, src[2], has weight 2^(32e). The shift stays
  // between 1 and 95. For example, 1.0 gives p=-63, lead=0, e=0 and shift 1, so src[2]=1.
  const auto shift = static_cast<int>(p - (32 * e - 64));
  const unsigned __int128 window = static_cast<unsigned __int128>(m) << shift;
  const std::uint32_t src[3] = {static_cast<std::uint32_t>(window), static_cast<std::uint32_t>(window >> 32),
                                static_cast<std::uint32_t>(window >> 64)};
  RoundFrom(r, src, 3, static_cast<std::int32_t>(e), negative);
}

}  // namespace huge

// ------------------------------------------------------------------ THugeFloatBase

THugeFloatBase::THugeFloatBase(int digits)
    : FWordCount(HugeWordCount(digits)), FDigits(HugeClampDigits(digits)), FOwnsWords(true) {
  // The trailing () zero-fills the words, so a new number reads as zero.
  FWords = new std::uint32_t[static_cast<std::size_t>(FWordCount)]();
}

THugeFloatBase::THugeFloatBase(int digits, std::uint32_t* storage)
    : FWords(storage), FWordCount(HugeWordCount(digits)), FDigits(HugeClampDigits(digits)) {
  // The caller's storage must hold at least HugeWordCount(digits) words. The destructor frees
  // words only when FOwnsWords is set, which only the owning constructor does.
  std::memset(FWords, 0, static_cast<std::size_t>(FWordCount) * 4);
}

THugeFloatBase::~THugeFloatBase() {
  if (FOwnsWords) delete[] FWords;
}

void THugeFloatBase::SetZero() noexcept {
  THugeNum v = THugeWordAccess::View(*this);
  huge::SetZero(v);
  THugeWordAccess::Store(*this, v);
}

void THugeFloatBase::SetNaN() noexcept {
  THugeNum v = THugeWordAccess::View(*this);
  huge::SetNaN(v);
  THugeWordAccess::Store(*this, v);
}

void THugeFloatBase::SetInfinity(bool negative) noexcept {
  THugeNum v = THugeWordAccess::View(*this);
  huge::SetInf(v, negative);
  THugeWordAccess::Store(*this, v);
}

void THugeFloatBase::SetInt(std::int32_t value) noexcept {
  THugeNum v = THugeWordAccess::View(*this);
  const bool negative = value < 0;
  // Negates through 64 bits, so -2147483648 gives the magnitude 2147483648 without overflow.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(value))
                                           : static_cast<std::uint64_t>(value);
  huge::SetU64(v, magnitude, negative);
  THugeWordAccess::Store(*this, v);
}

void THugeFloatBase::SetExtended(long double value) {
  THugeNum v = THugeWordAccess::View(*this);
  huge::FromExtended(v, value);
  THugeWordAccess::Store(*this, v);
}

void THugeFloatBase::Assign(const THugeFloatBase& source) noexcept {
  THugeNum v = THugeWordAccess::View(*this);
  huge::Copy(v, THugeWordAccess::View(source));
  THugeWordAccess::Store(*this, v);
}

void THugeFloatBase::SetPi() noexcept {
  THugeNum v = THugeWordAccess::View(*this);
  huge::SetTable(v, kHugePiWords, kHugePiExponent);
  THugeWordAccess::Store(*this, v);
}

void THugeFloatBase::SetE() noexcept {
  THugeNum v = THugeWordAccess::View(*this);
  huge::SetTable(v, kHugeEWords, kHugeEExponent);
  THugeWordAccess::Store(*this, v);
}

void THugeFloatBase::SetLn2() noexcept {
  THugeNum v = THugeWordAccess::View(*this);
  huge::SetTable(v, kHugeLn2Words, kHugeLn2Exponent);
  THugeWordAccess::Store(*this, v);
}

void THugeFloatBase::SetLog2E() noexcept {
  THugeNum v = THugeWordAccess::View(*this);
  huge::SetTable(v, kHugeLog2EWords, kHugeLog2EExponent);
  THugeWordAccess::Store(*this, v);
}

int THugeFloatBase::Compare(const THugeFloatBase& other) const noexcept {
  return huge::Compare(THugeWordAccess::View(*this), THugeWordAccess::View(other));
}

void THugeFloatBase::Negate() noexcept {
  // Zero and NaN keep their sign, so Negate never produces a negative zero.
  if (FSpecial == THugeSpecial::NaN || IsZero()) return;
  FNegative = !FNegative;
}

void THugeFloatBase::Abs() noexcept {
  if (FSpecial != THugeSpecial::NaN) FNegative = false;
}

void THugeFloatBase::Shift(int bits) noexcept {
  THugeNum v = THugeWordAccess::View(*this);
  huge::ShiftBits(v, bits, kHugeMaxExponent);
  THugeWordAccess::Store(*this, v);
}

long double THugeFloatBase::ToExtended() const noexcept { return huge::ToExtended(THugeWordAccess::View(*this)); }

// ------------------------------------------------------------------ int32 conversions

namespace {

struct TIntParts {
  bool Huge;              // |x| >= 2^32
  std::uint64_t Integer;  // trunc(|x|) when not Huge
  int FractionVsHalf;     // -1, 0, +1 as the fraction of |x| is below, at or above 1/2
  bool Fraction;          // fraction non-zero
};

TIntParts SplitInt(const std::uint32_t* w, int n, std::int32_t e) noexcept {
  TIntParts parts{false, 0, -1, false};
  // A zero top word yields the default parts: integer 0, no fraction, below half.
  if (w[n - 1] == 0) return parts;
  // A non-zero top word at E>=1 is worth at least 2^32.
  if (e >= 1) {
    parts.Huge = true;
    return parts;
  }
  int fracTop;  // index of the first fraction word
  if (e == 0) {
    parts.Integer = w[n - 1];
    fracTop = n - 2;
  } else if (e == -1) {
    fracTop = n - 1;
  } else {  // |x| < 2^-32
    parts.Fraction = true;
    return parts;
  }
  // This happens only when n==1 and E==0, where there are no fraction words.
  if (fracTop < 0) return parts;
  bool rest = false;
  for (int i = fracTop - 1; i >= 0; --i)
    if (w[i] != 0) {
      rest = true;
      break;
    }
  const std::uint32_t top = w[fracTop];
  parts.Fraction = top != 0 || rest;
  // Compares the fraction with 1/2 using its top word (0x80000000 is exactly one half) plus
  // whether any lower word is non-zero.
  if (top > 0x80000000u || (top == 0x80000000u && rest)) {
    parts.FractionVsHalf = 1;
  } else if (top == 0x80000000u) {
    parts.FractionVsHalf = 0;
  }
  return parts;
}

std::int32_t Saturate(std::int64_t v) noexcept {
  if (v > 0x7FFFFFFF) return 0x7FFFFFFF;
  if (v < -0x80000000LL) return static_cast<std::int32_t>(-0x7FFFFFFF - 1);
  return static_cast<std::int32_t>(v);
}

enum class TIntMode { Floor, Ceil, Trunc, Round };

std::int32_t ToInt(const THugeFloatBase& x, TIntMode mode) noexcept {
  if (x.IsNaN()) return 0;
  // Infinities, and magnitudes of 2^32 or more, saturate to the int32 limits, while NaN gives 0.
  if (x.IsInfinite()) return x.Negative() ? static_cast<std::int32_t>(-0x7FFFFFFF - 1) : 0x7FFFFFFF;
  const TIntParts p = SplitInt(x.Words(), x.WordCount(), x.Exponent());
  if (p.Huge) return x.Negative() ? static_cast<std::int32_t>(-0x7FFFFFFF - 1) : 0x7FFFFFFF;
  auto i = static_cast<std::int64_t>(p.Integer);
  if (!x.Negative()) {
    switch (mode) {
      case TIntMode::Ceil: i += p.Fraction ? 1 : 0; break;
      case TIntMode::Round: i += p.FractionVsHalf >= 0 ? 1 : 0; break;
      case TIntMode::Floor:
      case TIntMode::Trunc: break;
    }
    return Saturate(i);
  }
  // x = -(i + f)
  switch (mode) {
    case TIntMode::Floor: i += p.Fraction ? 1 : 0; break;
    // A negative magnitude rounds up only above one half, so -2.5 gives -2 while 2.5 gives 3.
    case TIntMode::Round: i += p.FractionVsHalf > 0 ? 1 : 0; break;  // floor(x + 1/2)
    case TIntMode::Ceil:
    case TIntMode::Trunc: break;
  }
  return Saturate(-i);
}

}  // namespace

std::int32_t THugeFloatBase::Floor() const noexcept { return ToInt(*this, TIntMode::Floor); }
std::int32_t THugeFloatBase::Ceil() const noexcept { return ToInt(*this, TIntMode::Ceil); }
std::int32_t THugeFloatBase::Trunc() const noexcept { return ToInt(*this, TIntMode::Trunc); }
std::int32_t THugeFloatBase::Round() const noexcept { return ToInt(*this, TIntMode::Round); }

}  // namespace zb
