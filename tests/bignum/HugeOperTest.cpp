/*
 * Checks the arbitrary-precision number's arithmetic, special values, shifts and decimal text
 * against MPFR as an independent reference. Operands are written word by word into a TTestFloat
 * and converted exactly to MPFR values of far higher precision. MPFR computes the reference
 * result, while our operation overwrites the receiver in place. UlpError then measures the gap in
 * units of the receiver's last word, and each result must stay within kArithmeticBound. Special
 * values and text forms are checked through ToText output, and round trips through an exact
 * Compare; most arithmetic tests run once for each digit count in kTestDigits.
 */
#include "bignum/HugeOper.h"

#include <gtest/gtest.h>

#include <string>

#include "bignum/HugeTestSupport.h"

namespace zb {
namespace {

using test::TMpfr;
using test::TTestFloat;

// Results of the arithmetic are the exact value rounded to nearest, apart from a rounding decision
// taken on a value that may be off by a tiny fraction of the last word.
constexpr double kArithmeticBound = 0.5 + 1.0 / (1 << 28);

// One selector drives both ApplyOurs and ApplyMpfr, so a single table entry runs the same
// operation on both sides.
enum class TBinary { Add, Sub, Mul, Div };

struct TBinaryCase {
  const char* Name;
  TBinary Op;
};

// Each entry's name goes into SCOPED_TRACE, so a failure shows which operation ran.
const TBinaryCase kBinaryOps[] = {
    {"add", TBinary::Add}, {"sub", TBinary::Sub}, {"mul", TBinary::Mul}, {"div", TBinary::Div}};

// The operation is in place: r becomes r op b and keeps its own word count, so a caller must
// convert r to MPFR before calling this.
void ApplyOurs(TTestFloat& r, const TTestFloat& b, TBinary op) {
  switch (op) {
    case TBinary::Add: r.Add(b); break;
    case TBinary::Sub: r.Sub(b); break;
    case TBinary::Mul: r.Mul(b); break;
    case TBinary::Div: r.Div(b); break;
  }
}

// MPFR rounds to nearest at the precision of r, which callers set far above the tested number's
// precision.
void ApplyMpfr(mpfr_ptr r, mpfr_srcptr a, mpfr_srcptr b, TBinary op) {
  switch (op) {
    case TBinary::Add: mpfr_add(r, a, b, MPFR_RNDN); break;
    case TBinary::Sub: mpfr_sub(r, a, b, MPFR_RNDN); break;
    case TBinary::Mul: mpfr_mul(r, a, b, MPFR_RNDN); break;
    case TBinary::Div: mpfr_div(r, a, b, MPFR_RNDN); break;
  }
}

// Checks one operation against MPFR; zero divisors and out-of-range results are checked by the
// special-value tests.
void CheckBinary(TTestFloat& a, const TTestFloat& b, TBinary op, double bound) {
  // Enough bits for the exact product of both mantissas. With two 4-word numbers, as 20 digits
  // give, each BitsFor is 192, so bits = 2*384 + 256 = 1024. Sums of operands far apart in
  // exponent are rounded by MPFR here, but far below the result's last word.
  const mpfr_prec_t bits = 2 * (test::BitsFor(a) + test::BitsFor(b)) + 256;
  TMpfr ma(bits), mb(bits), exact(bits);
  test::ToMpfr(ma, a);
  test::ToMpfr(mb, b);
  ApplyMpfr(exact, ma, mb, op);
  // mpfr_set_prec discards the value, which is why the division is run again at the new precision;
  // a zero divisor is left alone because its result is checked elsewhere.
  if (op == TBinary::Div && !mpfr_zero_p(mb)) {
    // the quotient is rarely exact: recompute at a precision far beyond the result's
    mpfr_set_prec(exact, 32L * a.WordCount() + 4096);
    mpfr_div(exact, ma, mb, MPFR_RNDN);
  }
  // Ours runs only after a was copied into ma, because the call overwrites a.
  ApplyOurs(a, b, op);
  if (mpfr_zero_p(mb) && op == TBinary::Div) return;
  // mpfr_get_exp minus one is the position of the leading bit. A value at or above
  // 32*(kHugeMaxArithExponent+1) therefore has a leading word beyond the largest word exponent,
  // and ours must have become infinite.
  if (!mpfr_zero_p(exact) && mpfr_get_exp(exact) - 1 >= 32L * (kHugeMaxArithExponent + 1)) {
    EXPECT_TRUE(a.IsInfinite()) << "beyond the range";
    return;
  }
  // Likewise, a leading bit below 32*kHugeMinExponent lies under the smallest word exponent, where
  // ours must have flushed to zero.
  if (!mpfr_zero_p(exact) && mpfr_get_exp(exact) - 1 < 32L * kHugeMinExponent) {
    EXPECT_TRUE(a.IsZero()) << "below the range";
    return;
  }
  // The error is taken in units of the last of a.WordCount() words, counted down from the exact
  // value's leading word.
  const double err = test::UlpError(a, exact, a.WordCount());
  EXPECT_LE(err, bound) << "result " << a.ToText(30);
}

class THugeArithmeticTest : public ::testing::TestWithParam<int> {};

// Runs every operation over every ordered pair of standard operands, including zero, far-apart
// exponents and mixed signs; pairs with a zero divisor return early inside CheckBinary.
TEST_P(THugeArithmeticTest, BinaryOperationsMatchMpfr) {
  const int digits = GetParam();
  const auto operands = test::StandardOperands();
  for (const auto& op : kBinaryOps) {
    for (const auto& x : operands) {
      for (const auto& y : operands) {
        SCOPED_TRACE(std::string(op.Name) + " " + x.Name + ", " + y.Name);
        // Fresh numbers are built for each pair, since CheckBinary leaves the result in a.
        TTestFloat a(digits), b(digits);
        test::Load(a, x);
        test::Load(b, y);
        CheckBinary(a, b, op.Op, kArithmeticBound);
      }
    }
  }
}

TEST_P(THugeArithmeticTest, LongRandomOperandsMatchMpfr) {
  const int digits = GetParam();
  // Seeds 1 to 6 give a word exponents -2 to 3 and b exponents cycling through 0, 1 and -1. a is
  // negative for even seeds, and b for seeds 3 and 6.
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    for (const auto& op : kBinaryOps) {
      SCOPED_TRACE(std::string(op.Name) + " seed " + std::to_string(seed));
      TTestFloat a(digits), b(digits);
      test::LoadRandom(a, seed, static_cast<std::int32_t>(seed) - 3, seed % 2 == 0);
      test::LoadRandom(b, seed + 100, static_cast<std::int32_t>(seed % 3) - 1, seed % 3 == 0);
      CheckBinary(a, b, op.Op, kArithmeticBound);
    }
  }
}

TEST_P(THugeArithmeticTest, CancellationIsExact) {
  // a - b for a and b agreeing in all but their last words: the difference is exact
  const int digits = GetParam();
  TTestFloat a(digits), b(digits);
  // The same seed yields the same words, so a and b are equal before the flips.
  test::LoadRandom(a, 7, 0, false);
  test::LoadRandom(b, 7, 0, false);
  // MutableWords()[0] is the least significant word, because SetWords stores the top word last.
  // Flipping bits in the two lowest words makes a - b fit in those words, so it must come out
  // bit-exact, hence the bound of 0.
  b.MutableWords()[0] ^= 0x00F00000u;
  b.MutableWords()[1] ^= 0x1u;
  CheckBinary(a, b, TBinary::Sub, 0.0);
}

TEST_P(THugeArithmeticTest, DivisionNeedingTheRareCorrectionStep) {
  // long division estimates a quotient digit one too large for these and must add back
  const int digits = GetParam();
  TTestFloat a(digits), b(digits);
  // Mantissas are listed top word first; the three-word divisor is padded with zeros to the
  // number's length.
  a.SetWords(0, false, {0x7FFFFFFFu, 0x80000000u, 0, 0});
  b.SetWords(0, false, {0x80000000u, 0, 1});
  CheckBinary(a, b, TBinary::Div, kArithmeticBound);
  // A second pair of similar shape, with a negative dividend and the divisor one word exponent
  // lower.
  a.SetWords(0, true, {0x00007FFFu, 0x80000000u, 0x00000000u, 0});
  b.SetWords(-1, false, {0x00008000u, 0x00000000u, 0x00000001u});
  CheckBinary(a, b, TBinary::Div, kArithmeticBound);
}

TEST_P(THugeArithmeticTest, SmallIntegerOperationsMatchMpfr) {
  const int digits = GetParam();
  // 0 and 0xFFFFFFFF cover both ends of a 32-bit word. Division by 0 is skipped below and checked
  // in SpecialUnaryResults.
  const std::uint32_t smalls[] = {0u, 1u, 3u, 10u, 0xFFFFFFFFu};
  for (const auto& x : test::StandardOperands()) {
    for (const std::uint32_t v : smalls) {
      SCOPED_TRACE(std::string(x.Name) + " with " + std::to_string(v));
      // Well above 32 bits per word of the result, so MPFR's own rounding, even in sums with the
      // tiny and huge operands, stays far under the result's last word.
      const mpfr_prec_t bits = 32L * (HugeWordCount(digits) + 200) + 4096;
      TMpfr mx(bits), exact(bits);
      TTestFloat a(digits);
      test::Load(a, x);
      test::ToMpfr(mx, a);
      TTestFloat r(digits);
      // Each small operation starts again from a, because every one of them works in place on r.
      r.Assign(a);
      r.AddSmall(v);
      mpfr_add_ui(exact, mx, v, MPFR_RNDN);
      EXPECT_LE(test::UlpError(r, exact, r.WordCount()), kArithmeticBound) << "AddSmall";
      r.Assign(a);
      r.SubSmall(v);
      mpfr_sub_ui(exact, mx, v, MPFR_RNDN);
      EXPECT_LE(test::UlpError(r, exact, r.WordCount()), kArithmeticBound) << "SubSmall";
      r.Assign(a);
      r.MulSmall(v);
      mpfr_mul_ui(exact, mx, v, MPFR_RNDN);
      EXPECT_LE(test::UlpError(r, exact, r.WordCount()), kArithmeticBound) << "MulSmall";
      if (v != 0) {
        r.Assign(a);
        r.DivSmall(v);
        mpfr_div_ui(exact, mx, v, MPFR_RNDN);
        EXPECT_LE(test::UlpError(r, exact, r.WordCount()), kArithmeticBound) << "DivSmall";
      }
    }
  }
}

TEST_P(THugeArithmeticTest, SqrtAndReciprocalMatchMpfr) {
  const int digits = GetParam();
  auto operands = test::StandardOperands();
  for (const auto& x : operands) {
    SCOPED_TRACE(x.Name);
    const mpfr_prec_t bits = 32L * HugeWordCount(digits) + 4096;
    TMpfr mx(bits), exact(bits);
    TTestFloat a(digits);
    test::Load(a, x);
    test::ToMpfr(mx, a);
    TTestFloat r(digits);
    r.Assign(a);
    // For a negative operand mpfr_sqrt gives NaN, and UlpError then accepts only a NaN from ours.
    r.Sqrt();
    mpfr_sqrt(exact, mx, MPFR_RNDN);
    EXPECT_LE(test::UlpError(r, exact, r.WordCount()), kArithmeticBound) << "Sqrt";
    if (!a.IsZero()) {
      r.Assign(a);
      r.Reciprocal();
      mpfr_ui_div(exact, 1, mx, MPFR_RNDN);
      EXPECT_LE(test::UlpError(r, exact, r.WordCount()), kArithmeticBound) << "Reciprocal";
      r.Assign(a);
      TTestFloat seven(digits);
      seven.SetInt(7);
      // DivInto makes r the quotient seven / r, the reverse of Div, which matches mpfr_ui_div(7,
      // x).
      r.DivInto(seven);
      mpfr_ui_div(exact, 7, mx, MPFR_RNDN);
      EXPECT_LE(test::UlpError(r, exact, r.WordCount()), kArithmeticBound) << "DivInto";
    }
  }
}

// Each TEST_P above runs once for each digit count in kTestDigits.
INSTANTIATE_TEST_SUITE_P(Digits, THugeArithmeticTest, ::testing::ValuesIn(test::kTestDigits));

TEST(THugeArithmetic, LongestLengthMatchesMpfr) {
  // the longest numbers: 1702 words, products through the Karatsuba split
  TTestFloat a(16384), b(16384);
  for (const auto& op : kBinaryOps) {
    SCOPED_TRACE(op.Name);
    // Reloaded on each pass, because CheckBinary left the previous result in a.
    test::LoadRandom(a, 11, 2, false);
    test::LoadRandom(b, 12, -1, true);
    CheckBinary(a, b, op.Op, kArithmeticBound);
  }
  test::LoadRandom(a, 13, 1, false);
  // 32 bits for each of the 1702 words plus 256, so MPFR rounds the square root well below our
  // last word.
  TMpfr ma(32L * 1702 + 256), exact(32L * 1702 + 256);
  test::ToMpfr(ma, a);
  mpfr_sqrt(exact, ma, MPFR_RNDN);
  a.Sqrt();
  EXPECT_LE(test::UlpError(a, exact, a.WordCount()), kArithmeticBound);
}

TEST(THugeArithmetic, SquareEqualsProductWithItself) {
  // Covers a short, a medium and the longest length.
  for (const int digits : {20, 1000, 16384}) {
    SCOPED_TRACE(digits);
    // the square takes its own path (half the cross products); a copy goes the general way
    TTestFloat a(digits), b(digits), c(digits);
    test::LoadRandom(a, 21, 1, true);
    b.Assign(a);
    c.Assign(a);
    a.Sqr();
    b.Mul(c);
    // Both results must agree exactly, not just within a bound, and the square of the negative
    // operand must not be negative.
    EXPECT_EQ(a.Compare(b), 0);
    EXPECT_FALSE(a.Negative());
  }
}

TEST(THugeArithmetic, MixedLengthsWorkOnTheReceiversLength) {
  // As the checks below show, 20 digits give 4 words, and the receiver's length decides the
  // result's length.
  TTestFloat shortNumber(20), longNumber(1000);
  test::LoadRandom(longNumber, 3, 0, false);
  shortNumber.SetInt(1);
  TMpfr ms(64L * 200), ml(64L * 200), exact(64L * 200);
  test::ToMpfr(ms, shortNumber);
  test::ToMpfr(ml, longNumber);
  mpfr_add(exact, ms, ml, MPFR_RNDN);
  shortNumber.Add(longNumber);
  // The sum of the 4-word receiver and the longer operand is rounded to the receiver's 4 words,
  // and its error is measured against those 4.
  EXPECT_EQ(shortNumber.WordCount(), 4);
  EXPECT_LE(test::UlpError(shortNumber, exact, 4), kArithmeticBound);
  // and the long receiver keeps every word of a short operand
  longNumber.SetInt(3);
  shortNumber.SetInt(1);
  // One third is rounded to 4 words. The long receiver must multiply by all of those words, so
  // MPFR's exact 3 times that value is the reference.
  shortNumber.DivSmall(3);
  longNumber.Mul(shortNumber);
  test::ToMpfr(ms, shortNumber);
  mpfr_mul_ui(exact, ms, 3, MPFR_RNDN);
  EXPECT_LE(test::UlpError(longNumber, exact, longNumber.WordCount()), kArithmeticBound);
}

// ------------------------------------------------------------------ special values

struct TSpecialCase {
  const char* Left;
  const char* Operation;
  const char* Right;
  const char* Expected;
};

// Expected ToText forms. Opposite infinities and 0 times infinity give NAN, a finite value over
// zero gives an infinity with the dividend's sign, and NAN propagates. Exact cancellation gives an
// unsigned 0, and results beyond or below the exponent range give an infinity or 0.
const TSpecialCase kSpecialCases[] = {
    {"+INF", "-", "+INF", "NAN"},    {"+INF", "+", "-INF", "NAN"},   {"+INF", "+", "+INF", "+INF"},
    {"+INF", "+", "5", "+INF"},      {"5", "-", "+INF", "-INF"},     {"0", "*", "+INF", "NAN"},
    {"-INF", "*", "-2", "+INF"},     {"0", "/", "0", "NAN"},         {"3", "/", "0", "+INF"},
    {"-3", "/", "0", "-INF"},        {"+INF", "/", "+INF", "NAN"},   {"7", "/", "-INF", "0"},
    {"-INF", "/", "2", "-INF"},      {"NAN", "+", "1", "NAN"},       {"1", "*", "NAN", "NAN"},
    {"2", "-", "2", "0"},            {"-2", "+", "2", "0"},          {"0", "-", "0", "0"},
    {"1e39000", "*", "1e39000", "+INF"}, {"1e-39000", "*", "1e-39000", "0"},
    {"-1e39000", "/", "1e-39000", "-INF"}, {"1e-39000", "/", "1e39000", "0"},
};

TEST(THugeArithmetic, SpecialValuesNeverRaise) {
  for (const auto& c : kSpecialCases) {
    SCOPED_TRACE(std::string(c.Left) + " " + c.Operation + " " + c.Right);
    THugeFloatOper a(20), b(20);
    a.FromText(c.Left);
    b.FromText(c.Right);
    // Only the first character selects the operation, and anything other than '+', '-' or '*'
    // divides.
    switch (c.Operation[0]) {
      case '+': a.Add(b); break;
      case '-': a.Sub(b); break;
      case '*': a.Mul(b); break;
      default: a.Div(b); break;
    }
    EXPECT_EQ(a.ToText(), c.Expected);
    if (a.IsZero()) {
      EXPECT_FALSE(a.Negative()) << "zero has no sign";
    }
  }
}

TEST(THugeArithmetic, SpecialUnaryResults) {
  // Each step sets x afresh before its operation, so no check depends on the ones before.
  THugeFloatOper x(20);
  x.SetInt(-4);
  x.Sqrt();
  EXPECT_TRUE(x.IsNaN());
  x.SetZero();
  x.Sqrt();
  EXPECT_EQ(x.ToText(), "0");
  x.SetInfinity(false);
  x.Sqrt();
  EXPECT_EQ(x.ToText(), "+INF");
  x.SetZero();
  x.Reciprocal();
  EXPECT_EQ(x.ToText(), "+INF");
  x.SetInfinity(true);
  x.Reciprocal();
  EXPECT_EQ(x.ToText(), "0");
  x.SetInt(5);
  x.DivSmall(0);
  EXPECT_EQ(x.ToText(), "+INF");
  x.SetZero();
  x.DivSmall(0);
  EXPECT_EQ(x.ToText(), "NAN");
  x.SetInfinity(false);
  x.MulSmall(0);
  EXPECT_EQ(x.ToText(), "NAN");
}

TEST(THugeArithmetic, ExponentLimits) {
  TTestFloat x(20);
  // arithmetic: a carry above 4095 gives infinity
  x.SetWords(4095, false, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu});
  x.AddSmall(0);
  EXPECT_TRUE(x.IsFinite());
  TTestFloat y(20);
  // y holds one in the last word of x, at word exponent 4095 - 3 = 4092. Adding it carries through
  // all four 0xFFFFFFFF words and lifts the exponent to 4096, which must give positive infinity.
  y.SetWords(4092, false, {1});
  x.Add(y);
  EXPECT_TRUE(x.IsInfinite());
  EXPECT_FALSE(x.Negative());
  // a shift may reach 4096, not beyond
  x.SetWords(4095, true, {1});
  x.Shift(32);
  EXPECT_TRUE(x.IsFinite());
  EXPECT_EQ(x.Exponent(), 4096);
  x.Shift(1);
  EXPECT_EQ(x.Exponent(), 4096);
  EXPECT_EQ(x.Words()[x.WordCount() - 1], 2u);
  x.Shift(32);
  EXPECT_TRUE(x.IsInfinite());
  EXPECT_TRUE(x.Negative());
  // below -4096 gives zero
  x.SetWords(-4096, false, {0x80000000u});
  x.Shift(31);
  EXPECT_EQ(x.Exponent(), -4095);
  x.Shift(-32);
  EXPECT_EQ(x.Exponent(), -4096);
  x.Shift(-32);
  EXPECT_TRUE(x.IsZero());
  EXPECT_EQ(x.Exponent(), 0);
}

TEST(THugeArithmetic, ShiftIsExactWhileBitsStayInTheWords) {
  TTestFloat x(100);
  test::LoadRandom(x, 5, 0, false);
  // Clearing the bottom 8 bits and leaving 8 zero bits on top gives 8 bits of slack at each end of
  // the mantissa. The partial-word parts of the shift sequence then drop no bits, while whole-word
  // shifts only move the exponent.
  x.MutableWords()[0] &= 0xFFFFFF00u;  // room for 8 bits at the bottom
  x.MutableWords()[x.WordCount() - 1] = 0x00FFFFFFu;
  TMpfr before(64L * 20), after(64L * 20);
  test::ToMpfr(before, x);
  for (const int bits : {5, -5, 64, -96, 8, -8, 3, -35}) {
    x.Shift(bits);
    test::ToMpfr(after, x);
    // Scaling by 2^bits is exact in MPFR, so before tracks the expected value through the sequence
    // and must equal ours exactly.
    mpfr_mul_2si(before, before, bits, MPFR_RNDN);
    EXPECT_EQ(mpfr_cmp(before, after), 0) << "shift " << bits;
  }
}

// ------------------------------------------------------------------ text

struct TTextCase {
  const char* Text;
  const char* Expected;  // written back by ToText
};

// Accepted forms include surrounding blanks and tabs, a leading sign, either case of exponent
// letter, leading and trailing zeros, and bare points. Negative zero prints as 0, and exponents
// outside the range turn into an infinity or 0.
const TTextCase kTextCases[] = {
    {" -1.5e3", "-1500"},  {"-1.5E3  ", "-1500"}, {"\t+2.5", "2.5"},   {"0.25", "0.25"},   {".5", "0.5"},
    {"5.", "5"},           {"000123.2500", "123.25"}, {"0", "0"},       {"-0.000", "0"},    {"1e0", "1"},
    {"0.001953125", "0.001953125"}, {"25e-2", "0.25"}, {"7.62939453125e-6", "7.62939453125e-6"},
    {"1024e3", "1024000"}, {"NAN", "NAN"},        {"+INF", "+INF"},     {"-INF", "-INF"},   {"inf", "+INF"},
    {"1e99999", "+INF"},   {"-1e99999", "-INF"},  {"1e-99999", "0"},
};

TEST(THugeText, ReadsAndWritesTheTextForm) {
  for (const auto& c : kTextCases) {
    SCOPED_TRACE(c.Text);
    THugeFloatOper x(20);
    x.FromText(c.Text);
    EXPECT_EQ(x.ToText(), c.Expected);
  }
}

TEST(THugeText, RejectsTextThatIsNotANumber) {
  // Each must throw EHugeError quoting the text. Since x was set to 42 first, the failed parse
  // must also leave it untouched.
  const char* const bad[] = {"", " ", "1.2.3", "abc", "1e", "1e+", "--1", "+-1", "1 2", ".", "-", "e5",
                             "1,5", "0x10", "1.5f", "nan1", "- 1"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    THugeFloatOper x(20);
    x.SetInt(42);
    try {
      x.FromText(text);
      ADD_FAILURE() << "no exception";
    } catch (const EHugeError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("'") + text + "' is not a valid floating point value");
    }
    EXPECT_EQ(x.Trunc(), 42) << "the number is unchanged";
  }
}

TEST(THugeText, ReadsDecimalTextLikeMpfr) {
  const char* const texts[] = {"0.1", "-3.14159265358979323846264338327950288419716939937510",
                               "123456789012345678901234567890123456789e-50", "1e-1000", "9.99999999999e4000",
                               "2.718281828459045235360287471352662497757247093699959574966967627724076630353"};
  for (const int digits : {20, 100, 1000}) {
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(text) + " at " + std::to_string(digits));
      THugeFloatOper x(digits);
      x.FromText(text);
      // 4096 bits beyond our words, so MPFR's correctly rounded decimal conversion serves as the
      // reference at all three lengths.
      TMpfr exact(32L * x.WordCount() + 4096);
      mpfr_set_str(exact, text, 10, MPFR_RNDN);
      EXPECT_LE(test::UlpError(x, exact, x.WordCount()), kArithmeticBound);
    }
  }
}

TEST(THugeText, WritesDigitsLikeMpfr) {
  // 30 significant digits of a few values against MPFR's correctly rounded digits
  const char* const texts[] = {"0.1", "-2.5e-300", "6.02214076e23", "1e4000"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    THugeFloatOper x(100);
    x.FromText(text);
    TMpfr m(32L * x.WordCount());
    test::ToMpfr(m, x);
    char buffer[64];
    // %.29Re prints one digit before the point and 29 after, the 30 significant digits that
    // ToText(30) asks for.
    mpfr_snprintf(buffer, sizeof buffer, "%.29Re", m.get());
    // compare mantissa digits and exponent
    std::string ours = x.ToText(30);
    std::string theirs = buffer;
    // strip keeps only the digits before the 'e' and drops leading and trailing zeros, so sign,
    // point position and notation do not affect the comparison.
    const auto strip = [](std::string s) {
      std::string digits;
      for (char c : s) {
        if (c == 'e') break;
        if (c >= '0' && c <= '9') digits += c;
      }
      const auto first = digits.find_first_not_of('0');
      digits = first == std::string::npos ? "" : digits.substr(first);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      return digits;
    };
    EXPECT_EQ(strip(ours), strip(theirs)) << ours << " vs " << theirs;
  }
}

TEST(THugeText, RoundTripsEveryWord) {
  for (const int digits : {2, 20, 100, 1000}) {
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
      SCOPED_TRACE(std::to_string(digits) + " seed " + std::to_string(seed));
      TTestFloat x(digits), y(digits);
      // Seeds 1 to 5 give word exponents -63, -26, 11, 48 and 85, with odd seeds negative.
      test::LoadRandom(x, seed, static_cast<std::int32_t>(seed * 37 % 200) - 100, seed % 2 == 1);
      // A top word of 1 leaves 31 of its bits empty, and the text must still carry every lower
      // word exactly.
      if (seed == 5) x.MutableWords()[x.WordCount() - 1] = 1;  // one significant bit on top
      const std::string text = x.ToText();
      y.FromText(text);
      EXPECT_EQ(x.Compare(y), 0) << text;
    }
  }
}

TEST(THugeText, RoundTripsAtTheEndsOfTheRange) {
  for (const int digits : {20, 1000}) {
    // -4096 and 4095 lie at the ends of the range that ExponentLimits exercises.
    for (const std::int32_t exponent : {-4096, -4000, 4000, 4095}) {
      SCOPED_TRACE(std::to_string(digits) + " exponent " + std::to_string(exponent));
      TTestFloat x(digits), y(digits);
      test::LoadRandom(x, 17, exponent, exponent < 0);
      y.FromText(x.ToText());
      EXPECT_EQ(x.Compare(y), 0);
    }
  }
}

TEST(THugeText, LongestNumberRoundTrips) {
  TTestFloat x(16384), y(16384);
  test::LoadRandom(x, 99, 3, true);
  y.FromText(x.ToText());
  EXPECT_EQ(x.Compare(y), 0);
}

}  // namespace
}  // namespace zb
