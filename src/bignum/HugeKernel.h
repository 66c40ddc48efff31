#pragma once

// Internal to the number library: the arithmetic kernels on plain views of numbers. Nothing
// outside src/bignum includes this file.

#include <cstddef>
#include <cstdint>

#include "bignum/HugeBase.h"

namespace zb {

// A view of a number: the same representation as THugeFloatBase, on borrowed words. Kernels
// write their result into a view; the result always has the view's word count.
struct THugeNum {
  std::uint32_t* W = nullptr;
  int N = 0;
  std::int32_t E = 0;
  bool Neg = false;
  THugeSpecial Sp = THugeSpecial::Finite;

  bool IsZero() const noexcept { return Sp == THugeSpecial::Finite && W[N - 1] == 0; }
  bool IsFinite() const noexcept { return Sp == THugeSpecial::Finite; }
};

// Bump allocator on the scratch area; passed by value so that memory taken by a callee is
// given back when it returns.
struct THugeArena {
  std::uint32_t* P = nullptr;
  std::uint32_t* End = nullptr;
  std::uint32_t* Take(std::size_t words) noexcept;
  THugeNum Number(int wordCount) noexcept;  // a view on fresh words (value zero)
  // An arena over `words` words of scratch.
  static THugeArena Over(std::uint32_t* scratch, std::size_t words) noexcept {
    THugeArena arena;
    arena.P = scratch;
    arena.End = scratch + words;
    return arena;
  }
};

// Friend of THugeFloatBase: views of public numbers.
struct THugeWordAccess {
  static THugeNum View(const THugeFloatBase& x) noexcept {
    THugeNum v;
    v.W = x.FWords;
    v.N = x.FWordCount;
    v.E = x.FExponent;
    v.Neg = x.FNegative;
    v.Sp = x.FSpecial;
    return v;
  }
  static void Store(THugeFloatBase& x, const THugeNum& v) noexcept {
    x.FExponent = v.E;
    x.FNegative = v.Neg;
    x.FSpecial = v.Sp;
  }
};

// Runs `call` on a view `self` of *this with an arena over the number's scratch, then stores
// the view's sign, exponent and special state back (the words are shared). For member
// functions of THugeFloatOper and its descendants.
#define ZB_HUGE_IN_PLACE(call)                                  \
  do {                                                          \
    const std::size_t words = ScratchNeed();                    \
    THugeArena arena = THugeArena::Over(Scratch(words), words); \
    THugeNum self = THugeWordAccess::View(*this);               \
    call;                                                       \
    THugeWordAccess::Store(*this, self);                        \
  } while (false)

namespace huge {

// Number of scratch words the kernels need for a receiver of n words.
std::size_t ScratchWords(int n) noexcept;

void SetZero(THugeNum& r) noexcept;
void SetNaN(THugeNum& r) noexcept;
void SetInf(THugeNum& r, bool negative) noexcept;
void SetU64(THugeNum& r, std::uint64_t value, bool negative) noexcept;
// Rounds the mantissa src (srcN words, least significant first, src[srcN - 1] the integer word at
// word exponent topExp; leading zero words allowed) to r's length, half up; checks the range
// (above kHugeMaxArithExponent infinity, below kHugeMinExponent zero). src may overlap r.W.
void RoundFrom(THugeNum& r, const std::uint32_t* src, int srcN, std::int64_t topExp, bool negative,
               std::int32_t maxExponent = kHugeMaxArithExponent) noexcept;
void Copy(THugeNum& r, const THugeNum& a) noexcept;  // rounds or extends
void CheckRange(THugeNum& r, std::int32_t maxExponent) noexcept;
int CompareAbs(const THugeNum& a, const THugeNum& b) noexcept;  // finite operands
int Compare(const THugeNum& a, const THugeNum& b) noexcept;
void ShiftBits(THugeNum& r, std::int64_t bits, std::int32_t maxExponent) noexcept;
// Table constant (most significant word first), rounded to r's length.
void SetTable(THugeNum& r, const std::uint32_t* table, std::int32_t exponent) noexcept;
// Binary exponent of the leading bit: the value lies in [2^b, 2^(b+1)). Finite non-zero only.
std::int64_t BitExponent(const THugeNum& a) noexcept;
long double ToExtended(const THugeNum& a) noexcept;
void FromExtended(THugeNum& r, long double value);  // throws EHugeError for unnormals

// r := a + b (subtract: a - b). r may be a or b.
void Add(THugeNum& r, const THugeNum& a, const THugeNum& b, bool subtract, THugeArena arena) noexcept;
void Mul(THugeNum& r, const THugeNum& a, const THugeNum& b, THugeArena arena) noexcept;
void MulSmall(THugeNum& r, const THugeNum& a, std::uint32_t m, THugeArena arena) noexcept;
void DivSmall(THugeNum& r, const THugeNum& a, std::uint32_t d, THugeArena arena) noexcept;
void AddSmall(THugeNum& r, const THugeNum& a, std::uint32_t v, bool subtract, THugeArena arena) noexcept;
void Reciprocal(THugeNum& r, const THugeNum& a, THugeArena arena) noexcept;
void Div(THugeNum& r, const THugeNum& a, const THugeNum& b, THugeArena arena) noexcept;
void Sqrt(THugeNum& r, const THugeNum& a, THugeArena arena) noexcept;
// r := 10^p (|p| small enough for the range), error a few units of r's last word.
void PowerOfTen(THugeNum& r, int p, THugeArena arena) noexcept;
// Working lengths for a Newton iteration that ends at `words`, shortest first: each length at
// most half the next plus one word, the first at most 4 words (an extended start gives 62 good
// bits). Fills `lengths` (room for 40 is plenty) and returns how many.
int NewtonLengths(int words, int* lengths) noexcept;
// A view of the top `words` words of x (same exponent, sign and state).
inline THugeNum Top(const THugeNum& x, int words) noexcept {
  THugeNum v = x;
  if (words < x.N) {
    v.W = x.W + (x.N - words);
    v.N = words;
  }
  return v;
}

// Elementary functions (HugeMath.cpp).
void Exp(THugeNum& r, const THugeNum& a, THugeArena arena) noexcept;
void Ln(THugeNum& r, const THugeNum& a, THugeArena arena) noexcept;
// s := sin a, c := cos a; either may be null.
void SinCos(THugeNum* s, THugeNum* c, const THugeNum& a, THugeArena arena) noexcept;
void ArcTan(THugeNum& r, const THugeNum& a, THugeArena arena) noexcept;
void ArcTan2(THugeNum& r, const THugeNum& y, const THugeNum& x, THugeArena arena) noexcept;
// arcsin a (cosine: arccos a); NaN for |a| > 1.
void ArcSinCos(THugeNum& r, const THugeNum& a, bool cosine, THugeArena arena) noexcept;

}  // namespace huge
}  // namespace zb
