#pragma once

// MPFR as the independent oracle for the arbitrary-precision numbers: exact conversion of our
// numbers to MPFR, the error of a result in units of its last word, and a table of operands.

#include <gmp.h>
#include <mpfr.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bignum/HugeMath.h"

namespace zb::test {

// RAII wrapper of an mpfr_t.
class TMpfr {
 public:
  explicit TMpfr(mpfr_prec_t bits) { mpfr_init2(FValue, bits); }
  ~TMpfr() { mpfr_clear(FValue); }
  TMpfr(const TMpfr&) = delete;
  TMpfr& operator=(const TMpfr&) = delete;
  mpfr_ptr get() { return FValue; }
  mpfr_srcptr get() const { return FValue; }
  operator mpfr_ptr() { return FValue; }
  operator mpfr_srcptr() const { return FValue; }

 private:
  mpfr_t FValue;
};

// A number whose words a test can set directly.
class TTestFloat : public THugeFloatMath {
 public:
  explicit TTestFloat(int digits) : THugeFloatMath(digits) {}
  // value = mantissa (most significant word first, shorter lists padded with zeros) x 2^(32 e)
  void SetWords(std::int32_t exponent, bool negative, const std::vector<std::uint32_t>& topFirst) {
    std::uint32_t* w = MutableWords();
    const int n = WordCount();
    for (int i = 0; i < n; ++i) w[n - 1 - i] = i < static_cast<int>(topFirst.size()) ? topFirst[i] : 0u;
    SetRaw(exponent, negative, THugeSpecial::Finite);
  }
  using THugeFloatBase::MutableWords;
};

// Exact value of x in MPFR (target precision at least 32 x WordCount bits).
inline void ToMpfr(mpfr_ptr out, const THugeFloatBase& x) {
  if (x.IsNaN()) {
    mpfr_set_nan(out);
    return;
  }
  if (x.IsInfinite()) {
    mpfr_set_inf(out, x.Negative() ? -1 : 1);
    return;
  }
  mpz_t z;
  mpz_init(z);
  mpz_import(z, static_cast<std::size_t>(x.WordCount()), -1, 4, 0, 0, x.Words());
  if (x.Negative()) mpz_neg(z, z);
  const int rc = mpfr_set_z_2exp(out, z, 32L * (x.Exponent() - x.WordCount() + 1), MPFR_RNDN);
  mpz_clear(z);
  if (rc != 0) ADD_FAILURE() << "inexact conversion to MPFR";
}

inline mpfr_prec_t BitsFor(const THugeFloatBase& x) { return 32L * x.WordCount() + 64; }

// |ours - exact| in units of the last word of a number of `words` words whose leading word holds
// the exact value. Infinite when ours is special or zero and exact is not (or the reverse).
inline double UlpError(const THugeFloatBase& ours, mpfr_srcptr exact, int words) {
  if (mpfr_nan_p(exact)) return ours.IsNaN() ? 0.0 : INFINITY;
  if (mpfr_inf_p(exact)) return ours.IsInfinite() && ours.Negative() == (mpfr_sgn(exact) < 0) ? 0.0 : INFINITY;
  if (!ours.IsFinite()) return INFINITY;
  if (mpfr_zero_p(exact)) return ours.IsZero() ? 0.0 : INFINITY;
  const mpfr_prec_t bits = mpfr_get_prec(exact) + 32L * words + 128;
  TMpfr o(bits);
  TMpfr d(bits);
  ToMpfr(o, ours);
  mpfr_sub(d, o, exact, MPFR_RNDN);
  mpfr_abs(d, d, MPFR_RNDN);
  // leading word of exact: exponent e with |exact| in [2^(32e), 2^(32e+32))
  const long bitExp = mpfr_get_exp(exact) - 1;  // |exact| in [2^bitExp, 2^(bitExp+1))
  const long e = bitExp >= 0 ? bitExp / 32 : -((-bitExp + 31) / 32);
  mpfr_mul_2si(d, d, -32L * (e - words + 1), MPFR_RNDN);
  return mpfr_get_d(d, MPFR_RNDU);
}

// Operands: mantissas (most significant word first) and word exponents, signs.
struct TOperand {
  const char* Name;
  std::int32_t Exponent;
  bool Negative;
  std::vector<std::uint32_t> Words;
  bool Zero = false;
};

inline std::vector<TOperand> StandardOperands() {
  return {
      {"zero", 0, false, {}, true},
      {"one", 0, false, {1}},
      {"minus one", 0, true, {1}},
      {"two", 0, false, {2}},
      {"half", -1, false, {0x80000000u}},
      {"three", 0, false, {3}},
      {"pi-like", 0, false, {3, 0x243F6A88u, 0x85A308D3u, 0x13198A2Eu, 0x03707344u, 0xA4093822u, 0x299F31D0u}},
      {"minus 7.25", 0, true, {7, 0x40000000u}},
      {"just below one", -1, false, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                     0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}},
      {"just above one", 0, false, {1, 0, 0, 0x00010000u}},
      {"tiny", -3000, false, {0x12345678u, 0x9ABCDEF0u, 0x0FEDCBA9u, 0x87654321u}},
      {"huge", 3000, true, {0xDEADBEEFu, 0x01234567u, 0x89ABCDEFu}},
      {"small", -4, false, {0x0000000Au, 0x2B2E5E4Eu, 0x2A4C1D85u, 0x3C7E0C2Du}},
      {"large", 3, false, {0x0000000Cu, 0x9F2C9CD0u, 0x4674EDEAu, 0x40000000u}},
      {"random a", 1, false, {0x9E3779B9u, 0x7F4A7C15u, 0xF39CC060u, 0x5CEDC834u, 0x1082276Bu, 0xF3A27251u,
                              0xF86C6A11u, 0xD0C18E95u, 0x2767F0B1u, 0x53D27B7Fu, 0x0347045Bu, 0x5BF1827Fu,
                              0x01886F09u, 0x28403002u, 0xC1D64BA4u, 0x0F335E36u}},
      {"random b", -2, true, {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au, 0x510E527Fu, 0x9B05688Cu,
                              0x1F83D9ABu, 0x5BE0CD19u, 0xCBBB9D5Du, 0x629A292Au, 0x9159015Au, 0x152FECD8u}},
      {"one bit", 5, false, {1}},
  };
}

// Fills a number from an operand; mantissa words beyond the number's length are rounded away by
// truncation (the operand is then what the number holds, which is what the oracle sees).
inline void Load(TTestFloat& x, const TOperand& op) {
  if (op.Zero) {
    x.SetZero();
    return;
  }
  x.SetWords(op.Exponent, op.Negative, op.Words);
}

// A long operand with pseudo-random words (xorshift), for the longer lengths.
inline void LoadRandom(TTestFloat& x, std::uint32_t seed, std::int32_t exponent, bool negative) {
  std::vector<std::uint32_t> words(static_cast<std::size_t>(x.WordCount()));
  std::uint32_t s = seed * 2654435761u + 1;
  for (auto& w : words) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    w = s;
  }
  if (words[0] == 0) words[0] = 1;
  x.SetWords(exponent, negative, words);
}

inline constexpr int kTestDigits[] = {20, 100, 1000};

}  // namespace zb::test
