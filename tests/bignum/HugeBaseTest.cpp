/*
 * Checks the fixed-length float base against hand-worked cases and against MPFR: word counts,
 * borrowed storage, long double conversions both ways, saturating integer conversions, ordering
 * and the built-in constants. A number is a sign, an exponent counted in 32-bit words, and words
 * stored least significant first. Words()[WordCount()-1] is the leading word, scaled by
 * 2^(32*Exponent()). Tests that parse text or compare use THugeFloatOper, and the MPFR references
 * come from the HugeTestSupport helpers.
 */
#include "bignum/HugeBase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "bignum/HugeTestSupport.h"
#include "bignum/HugeOper.h"

namespace zb {
namespace {

using test::TMpfr;
using test::TTestFloat;

// The counts fit one word more than the digits' bits need: 10 digits are about 33.2 bits, so 2
// words plus 1 gives 3, while 9 digits (about 29.9 bits) give 2. Digits clamp to 2..16384, so 0, 1
// and -50 act as 2 and 100000 as 16384.
TEST(THugeLength, WordCountsFollowTheDigitCount) {
  struct TCase {
    int Digits;
    int Words;
    int ClampedDigits;
  };
  const TCase cases[] = {{16384, 1702, 16384}, {20, 4, 20},   {1, 2, 2},     {0, 2, 2},        {-50, 2, 2},
                         {2, 2, 2},            {9, 2, 9},     {10, 3, 10},   {100000, 1702, 16384},
                         {1000, 105, 1000},    {100, 12, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Digits);
    EXPECT_EQ(HugeWordCount(c.Digits), c.Words);
    THugeFloatBase x(c.Digits);
    EXPECT_EQ(x.WordCount(), c.Words);
    EXPECT_EQ(x.Digits(), c.ClampedDigits);
  }
}

// A number built on caller storage works on those words in place and leaves them behind when
// destroyed; SetInt(-5) writes the magnitude 5 into the leading word, index 3 of the 4 words for
// 20 digits, with the sign kept apart.
TEST(THugeLength, BorrowedStorageHoldsTheWords) {
  std::uint32_t storage[4] = {7, 7, 7, 7};
  {
    THugeFloatBase x(20, storage);
    EXPECT_EQ(x.Words(), storage);
    EXPECT_TRUE(x.IsZero());
    x.SetInt(-5);
  }
  EXPECT_EQ(storage[3], 5u) << "the words stay with their owner";
}

TEST(THugeExtended, ConversionsPlaceTheWords) {
  struct TCase {
    long double Value;
    std::uint32_t Top;
    std::uint32_t Next;
    std::int32_t Exponent;
    bool Negative;
  };
  // For example 0.25 is 0x40000000 at word exponent -1, since 2^30 * 2^-32 = 2^-2, and -1.5 is a
  // leading 1 with the half word 0x80000000 below it.
  const TCase cases[] = {
      {1.0L, 1, 0, 0, false},
      {4294967296.0L, 1, 0, 1, false},  // 2^32
      {2147483648.0L, 0x80000000u, 0, 0, false},
      {-1.5L, 1, 0x80000000u, 0, true},
      {0.25L, 0x40000000u, 0, -1, false},
      {std::ldexp(1.0L, -33), 0x80000000u, 0, -2, false},
      {std::ldexp(1.0L, 64) + std::ldexp(1.0L, 1), 1, 0, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<double>(c.Value));
    THugeFloatBase x(20);
    x.SetExtended(c.Value);
    const int n = x.WordCount();
    EXPECT_EQ(x.Words()[n - 1], c.Top);
    EXPECT_EQ(x.Words()[n - 2], c.Next);
    EXPECT_EQ(x.Exponent(), c.Exponent);
    EXPECT_EQ(x.Negative(), c.Negative);
    EXPECT_EQ(x.ToExtended(), c.Value);
  }
}

TEST(THugeExtended, RoundTripsAndMatchesMpfrTruncation) {
  // A xorshift sequence gives reproducible operands; s | 1 keeps the lowest mantissa bit set so
  // all 64 bits matter, and bit 1 picks the sign.
  std::uint64_t s = 88172645463325252ull;
  for (int i = 0; i < 2000; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // Binary exponents from -16064 to 15935 under a mantissa of at most 64 bits keep every value a
    // normal long double.
    const long double v = std::ldexp(static_cast<long double>(s | 1), static_cast<int>(s % 32000) - 16000 - 64);
    const long double value = (s & 2) ? -v : v;
    THugeFloatBase x(20);
    x.SetExtended(value);
    ASSERT_EQ(x.ToExtended(), value) << i;
  }
  // a longer mantissa converts truncated toward zero, as MPFR's RNDZ
  TTestFloat y(100);
  test::LoadRandom(y, 4, 3, true);
  // At 32 bits per word MPFR holds y exactly, so both sides truncate the same number.
  TMpfr m(32L * y.WordCount());
  test::ToMpfr(m, y);
  EXPECT_EQ(y.ToExtended(), mpfr_get_ld(m, MPFR_RNDZ));
}

TEST(THugeExtended, RangeAndSpecials) {
  TTestFloat x(20);
  // 4095 words is 2^131040, and 512 words is 2^16384, both past the largest long double.
  x.SetWords(4095, false, {1});
  EXPECT_TRUE(std::isinf(x.ToExtended()));
  x.SetWords(4095, true, {1});
  EXPECT_EQ(x.ToExtended(), -std::numeric_limits<long double>::infinity());
  x.SetWords(-4000, false, {1});
  EXPECT_EQ(x.ToExtended(), 0.0L) << "below the normal range";
  x.SetWords(512, false, {1});
  EXPECT_TRUE(std::isinf(x.ToExtended()));
  // Ninety-six one bits just below 2^16384 truncate to the all-ones 64-bit mantissa, the largest
  // finite value, instead of rounding up to infinity.
  x.SetWords(511, false, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu});
  EXPECT_EQ(x.ToExtended(), std::numeric_limits<long double>::max());
  x.SetExtended(std::numeric_limits<long double>::infinity());
  EXPECT_TRUE(x.IsInfinite());
  EXPECT_FALSE(x.Negative());
  x.SetExtended(-std::numeric_limits<long double>::infinity());
  EXPECT_TRUE(x.IsInfinite() && x.Negative());
  x.SetExtended(std::numeric_limits<long double>::quiet_NaN());
  EXPECT_TRUE(x.IsNaN());
  EXPECT_TRUE(std::isnan(x.ToExtended()));
  x.SetExtended(0.0L);
  EXPECT_TRUE(x.IsZero());
  x.SetExtended(-0.0L);
  EXPECT_TRUE(x.IsZero());
  EXPECT_FALSE(x.Negative()) << "zero has no sign";
  // a denormal is normalized on the way in
  const long double denormal = std::numeric_limits<long double>::denorm_min() * 12345;
  x.SetExtended(denormal);
  // 128 bits hold the denormal exactly, so the comparison is exact.
  TMpfr m(128), expected(128);
  test::ToMpfr(m, x);
  mpfr_set_ld(expected, denormal, MPFR_RNDN);
  EXPECT_EQ(mpfr_cmp(m, expected), 0);
  EXPECT_NE(x.Words()[x.WordCount() - 1], 0u);
}

TEST(THugeExtended, UnnormalValuesRaise) {
  // exponent 0x3FFF with the integer bit clear
  unsigned char bytes[sizeof(long double)] = {};
  const std::uint64_t mantissa = 0x4000000000000000ull;
  const std::uint16_t exponent = 0x3FFF;
  // In the extended layout the low eight bytes are the mantissa and the next two hold sign and
  // exponent; bit 63, the integer bit, is clear here.
  std::memcpy(bytes, &mantissa, 8);
  std::memcpy(bytes + 8, &exponent, 2);
  long double unnormal;
  std::memcpy(&unnormal, bytes, sizeof unnormal);
  THugeFloatBase x(20);
  // The earlier value must survive the failed conversion, as the final Trunc checks.
  x.SetInt(9);
  try {
    x.SetExtended(unnormal);
    ADD_FAILURE() << "no exception";
  } catch (const EHugeError& e) {
    EXPECT_STREQ(e.what(), "Invalid floating point operation");
  }
  EXPECT_EQ(x.Trunc(), 9);
}

// Round sends halfway cases toward positive infinity (2.5 to 3, -2.5 to -2, -0.5 to 0); all four
// saturate at the int32 limits and give 0 for NaN. For -2147483647.5 only Floor reaches kMin.
TEST(THugeIntegers, ConversionsSaturate) {
  struct TCase {
    const char* Text;
    std::int32_t Floor, Ceil, Trunc, Round;
  };
  const std::int32_t kMax = 0x7FFFFFFF;
  const std::int32_t kMin = static_cast<std::int32_t>(-0x7FFFFFFF - 1);
  const TCase cases[] = {
      {"0", 0, 0, 0, 0},
      {"2.5", 2, 3, 2, 3},
      {"-2.5", -3, -2, -2, -2},
      {"-2.75", -3, -2, -2, -3},
      {"-2.25", -3, -2, -2, -2},
      {"0.5", 0, 1, 0, 1},
      {"-0.5", -1, 0, 0, 0},
      {"0.4999999999", 0, 1, 0, 0},
      {"1e-40", 0, 1, 0, 0},
      {"-1e-40", -1, 0, 0, 0},
      {"7", 7, 7, 7, 7},
      {"2147483647", kMax, kMax, kMax, kMax},
      {"2147483647.5", kMax, kMax, kMax, kMax},
      {"2147483648", kMax, kMax, kMax, kMax},
      {"-2147483648", kMin, kMin, kMin, kMin},
      {"-2147483648.5", kMin, kMin, kMin, kMin},
      {"-2147483647.5", kMin, -2147483647, -2147483647, -2147483647},
      {"4294967296", kMax, kMax, kMax, kMax},
      {"1e300", kMax, kMax, kMax, kMax},
      {"-1e300", kMin, kMin, kMin, kMin},
      {"+INF", kMax, kMax, kMax, kMax},
      {"-INF", kMin, kMin, kMin, kMin},
      {"NAN", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    THugeFloatOper x(30);
    x.FromText(c.Text);
    EXPECT_EQ(x.Floor(), c.Floor);
    EXPECT_EQ(x.Ceil(), c.Ceil);
    EXPECT_EQ(x.Trunc(), c.Trunc);
    EXPECT_EQ(x.Round(), c.Round);
  }
  for (const std::int32_t v : {0, 1, -1, 12345, -98765, kMax, kMin}) {
    THugeFloatBase x(20);
    x.SetInt(v);
    EXPECT_EQ(x.Trunc(), v);
    EXPECT_EQ(x.ToExtended(), static_cast<long double>(v));
  }
}

TEST(THugeCompare, OrdersValues) {
  // The list is in increasing order, so the expected sign of Compare follows from the indices.
  const char* const ordered[] = {"-INF", "-1e300", "-2", "-1.5", "-1e-300", "0", "1e-300", "1", "1.0000001", "3", "+INF"};
  const int count = static_cast<int>(std::size(ordered));
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < count; ++j) {
      SCOPED_TRACE(std::string(ordered[i]) + " vs " + ordered[j]);
      THugeFloatOper a(20), b(20);
      a.FromText(ordered[i]);
      b.FromText(ordered[j]);
      EXPECT_EQ(a.Compare(b), i < j ? -1 : (i > j ? 1 : 0));
    }
  }
  // lengths do not matter for exactly held values
  THugeFloatOper shortValue(20), longValue(1000);
  shortValue.FromText("-1.5");
  longValue.FromText("-1.5");
  EXPECT_EQ(shortValue.Compare(longValue), 0);
  // The 20-digit number cannot hold this value, yet Compare still sees -1.5 as larger.
  longValue.FromText("-1.5000000000000000000000000000000000000000000000000000000000000000000000001");
  EXPECT_EQ(shortValue.Compare(longValue), 1);
  EXPECT_EQ(longValue.Compare(shortValue), -1);
  THugeFloatOper nan(20), one(20);
  nan.SetNaN();
  one.SetInt(1);
  EXPECT_EQ(nan.Compare(one), kHugeUnordered);
  EXPECT_EQ(one.Compare(nan), kHugeUnordered);
  EXPECT_EQ(nan.Compare(nan), kHugeUnordered);
}

TEST(THugeCompare, NegateAndAbs) {
  THugeFloatOper x(20);
  x.SetInt(-3);
  x.Negate();
  EXPECT_EQ(x.Trunc(), 3);
  x.Negate();
  x.Abs();
  EXPECT_EQ(x.Trunc(), 3);
  x.SetZero();
  x.Negate();
  EXPECT_FALSE(x.Negative()) << "zero has no sign";
  x.SetInfinity(true);
  x.Abs();
  EXPECT_EQ(x.ToText(), "+INF");
}

TEST(THugeConstants, TablesMatchMpfr) {
  // The leading words of each table are pinned first; then each length's constant must lie within
  // half a unit in the last word of MPFR's value computed 256 bits longer.
  EXPECT_EQ(kHugePiWords[0], 0x00000003u);
  EXPECT_EQ(kHugePiWords[1], 0x243F6A88u);
  EXPECT_EQ(kHugePiWords[2], 0x85A308D3u);
  EXPECT_EQ(kHugeEWords[1], 0xB7E15162u);
  EXPECT_EQ(kHugeLn2Words[0], 0xB17217F7u);
  EXPECT_EQ(kHugeLn2Words[1], 0xD1CF79ABu);
  EXPECT_EQ(kHugeLog2EWords[1], 0x71547652u);
  for (const int digits : {2, 20, 100, 1000, 16384}) {
    SCOPED_TRACE(digits);
    const mpfr_prec_t bits = 32L * HugeWordCount(digits) + 256;
    TMpfr exact(bits), one(bits);
    THugeFloatBase x(digits);
    x.SetPi();
    mpfr_const_pi(exact, MPFR_RNDN);
    EXPECT_LE(test::UlpError(x, exact, x.WordCount()), 0.5);
    x.SetE();
    mpfr_set_ui(one, 1, MPFR_RNDN);
    mpfr_exp(exact, one, MPFR_RNDN);
    EXPECT_LE(test::UlpError(x, exact, x.WordCount()), 0.5);
    x.SetLn2();
    // ln 2 is below 1, so its leading word sits at word exponent -1.
    EXPECT_EQ(x.Exponent(), -1);
    mpfr_const_log2(exact, MPFR_RNDN);
    EXPECT_LE(test::UlpError(x, exact, x.WordCount()), 0.5);
    x.SetLog2E();
    mpfr_const_log2(one, MPFR_RNDN);
    mpfr_ui_div(exact, 1, one, MPFR_RNDN);
    EXPECT_LE(test::UlpError(x, exact, x.WordCount()), 0.5);
  }
}

// Narrowing to 20 digits must round exactly as the 20-digit table does, and widening pads the low
// words with zeros, so Words()[0] of the 1000-digit copy is 0.
TEST(THugeConstants, AssignRoundsOrExtends) {
  THugeFloatBase longPi(1000), shortPi(20), back(1000);
  longPi.SetPi();
  shortPi.Assign(longPi);
  THugeFloatBase expected(20);
  expected.SetPi();
  EXPECT_EQ(shortPi.Compare(expected), 0) << "rounded like the table";
  back.Assign(shortPi);
  EXPECT_EQ(back.Compare(shortPi), 0) << "extended with zero words";
  EXPECT_EQ(back.Words()[0], 0u);
}

}  // namespace
}  // namespace zb
