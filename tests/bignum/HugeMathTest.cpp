/*
 * Compares the elementary functions of THugeFloatMath with MPFR at every test length: fixed
 * operands, seeded random ones, hard cases near cancellation and the range ends, and single long
 * runs at 16384 digits. CheckFunction converts the operand to MPFR before the function overwrites
 * it and computes the reference 256 bits longer. It accepts an error of at most one unit in the
 * last word, except when the exact result lies beyond the exponent range, where infinity or zero
 * is required. Further tests fix results for special inputs, atan2 quadrants, complex assignment,
 * SinCos, and a subclass that serves scratch from one shared vector.
 */
#include "bignum/HugeMath.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bignum/HugeTestSupport.h"

namespace zb {
namespace {

using test::TMpfr;
using test::TTestFloat;

// The elementary functions give one of the two neighbours of the exact value.
constexpr double kFunctionBound = 1.0;

// Each value selects the same operation on both sides, through ApplyOurs and ApplyMpfr.
enum class TFunction { Sin, Cos, Tan, Cot, ArcTan, Exp, Ln, ArcSin, ArcCos };

// Bound is in units of the last word; every row uses kFunctionBound.
struct TFunctionCase {
  const char* Name;
  TFunction Function;
  double Bound;
};

const TFunctionCase kFunctions[] = {
    {"sin", TFunction::Sin, kFunctionBound},       {"cos", TFunction::Cos, kFunctionBound},
    {"tan", TFunction::Tan, kFunctionBound},       {"cot", TFunction::Cot, kFunctionBound},
    {"arctan", TFunction::ArcTan, kFunctionBound}, {"exp", TFunction::Exp, kFunctionBound},
    {"ln", TFunction::Ln, kFunctionBound},         {"arcsin", TFunction::ArcSin, kFunctionBound},
    {"arccos", TFunction::ArcCos, kFunctionBound},
};

void ApplyOurs(THugeFloatMath& x, TFunction f) {
  switch (f) {
    case TFunction::Sin: x.Sin(); break;
    case TFunction::Cos: x.Cos(); break;
    case TFunction::Tan: x.Tan(); break;
    case TFunction::Cot: x.Cot(); break;
    case TFunction::ArcTan: x.ArcTan(); break;
    case TFunction::Exp: x.Exp(); break;
    case TFunction::Ln: x.Ln(); break;
    case TFunction::ArcSin: x.ArcSin(); break;
    case TFunction::ArcCos: x.ArcCos(); break;
  }
}

void ApplyMpfr(mpfr_ptr r, mpfr_srcptr x, TFunction f) {
  switch (f) {
    case TFunction::Sin: mpfr_sin(r, x, MPFR_RNDN); break;
    case TFunction::Cos: mpfr_cos(r, x, MPFR_RNDN); break;
    case TFunction::Tan: mpfr_tan(r, x, MPFR_RNDN); break;
    case TFunction::Cot: mpfr_cot(r, x, MPFR_RNDN); break;
    case TFunction::ArcTan: mpfr_atan(r, x, MPFR_RNDN); break;
    case TFunction::Exp: mpfr_exp(r, x, MPFR_RNDN); break;
    case TFunction::Ln: mpfr_log(r, x, MPFR_RNDN); break;
    case TFunction::ArcSin: mpfr_asin(r, x, MPFR_RNDN); break;
    case TFunction::ArcCos: mpfr_acos(r, x, MPFR_RNDN); break;
  }
}

// Applies f to x and compares with MPFR; results outside the range must be infinity or zero.
void CheckFunction(TTestFloat& x, TFunction f, double bound) {
  // 256 extra bits keep the reference's own rounding far below one unit in the last word, and the
  // operand's precision is raised to BitsFor(x) so it converts exactly.
  const mpfr_prec_t bits = 32L * x.WordCount() + 256;
  TMpfr mx(std::max<mpfr_prec_t>(bits, test::BitsFor(x))), exact(bits);
  test::ToMpfr(mx, x);
  mpfr_clear_flags();
  ApplyMpfr(exact, mx, f);
  // our zero is unsigned: cot(0) is +infinity
  if (f == TFunction::Cot && mpfr_zero_p(mx)) mpfr_set_inf(exact, 1);
  // a NaN in MPFR from ln of a negative number, or an underflow/overflow, is ours too
  ApplyOurs(x, f);
  if (!mpfr_nan_p(exact) && !mpfr_inf_p(exact) && !mpfr_zero_p(exact)) {
    // MPFR keeps its mantissa in [1/2, 1), so one less than its exponent is the power of two of
    // the leading bit.
    const long bitExp = mpfr_get_exp(exact) - 1;
    // Results at or above 2^(32*(kHugeMaxArithExponent+1)) must come back infinite, and those
    // below 2^(32*kHugeMinExponent) must come back zero.
    if (bitExp >= 32L * (kHugeMaxArithExponent + 1)) {
      EXPECT_TRUE(x.IsInfinite());
      return;
    }
    if (bitExp < 32L * kHugeMinExponent) {
      EXPECT_TRUE(x.IsZero());
      return;
    }
  }
  EXPECT_LE(test::UlpError(x, exact, x.WordCount()), bound) << "result " << x.ToText(40);
}

class THugeFunctionTest : public ::testing::TestWithParam<int> {};

TEST_P(THugeFunctionTest, StandardOperandsMatchMpfr) {
  const int digits = GetParam();
  for (const auto& f : kFunctions) {
    for (const auto& op : test::StandardOperands()) {
      SCOPED_TRACE(std::string(f.Name) + "(" + op.Name + ")");
      TTestFloat x(digits);
      test::Load(x, op);
      // sin/cos of numbers beyond what the pi table reduces give NaN by design
      if ((f.Function == TFunction::Sin || f.Function == TFunction::Cos || f.Function == TFunction::Tan ||
           f.Function == TFunction::Cot) &&
          op.Exponent > 1000) {
        ApplyOurs(x, f.Function);
        EXPECT_TRUE(x.IsNaN());
        continue;
      }
      CheckFunction(x, f.Function, f.Bound);
    }
  }
}

TEST_P(THugeFunctionTest, RandomOperandsMatchMpfr) {
  const int digits = GetParam();
  for (const auto& f : kFunctions) {
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(std::string(f.Name) + " seed " + std::to_string(seed));
      TTestFloat x(digits);
      // arguments around 1 (arc sine and cosine need |x| <= 1)
      const bool unit = f.Function == TFunction::ArcSin || f.Function == TFunction::ArcCos;
      // The third argument is -1 for arc sine and arc cosine, otherwise seed % 3 - 1, which gives
      // 0, 1, -1, 0 for seeds 1 to 4.
      test::LoadRandom(x, seed, unit ? -1 : static_cast<std::int32_t>(seed % 3) - 1, seed % 2 == 0);
      CheckFunction(x, f.Function, f.Bound);
    }
  }
}

TEST_P(THugeFunctionTest, HardArgumentsMatchMpfr) {
  const int digits = GetParam();
  const int n = HugeWordCount(digits);
  // pi/2, pi and 100 pi as held by the number: sine and cosine cancel to a tiny result
  for (const std::uint32_t multiple : {1u, 2u, 200u}) {
    for (const TFunction f : {TFunction::Sin, TFunction::Cos, TFunction::Tan}) {
      SCOPED_TRACE("multiple " + std::to_string(multiple));
      TTestFloat x(digits);
      // MulSmall by the multiple and Shift(-1), a halving, turn multiples 1, 2 and 200 into pi/2,
      // pi and 100 pi.
      x.SetPi();
      x.MulSmall(multiple);
      x.Shift(-1);
      CheckFunction(x, f, kFunctionBound);
    }
  }
  // ln near 1: 1 +- 2^-(32 k)
  for (const int k : {1, n / 2, n - 1}) {
    for (const bool below : {false, true}) {
      SCOPED_TRACE("ln near one, k " + std::to_string(k));
      TTestFloat x(digits), d(digits);
      x.SetInt(1);
      // d has a leading 1 at word exponent -k plus a lower word; at k = n-1 its leading word falls
      // on the last word of x and its lower word lies beyond x.
      d.SetWords(-k, false, {1, 0x12345678u});
      if (below) {
        x.Sub(d);
      } else {
        x.Add(d);
      }
      CheckFunction(x, TFunction::Ln, kFunctionBound);
    }
  }
  // exp of large and small arguments, near the ends of the range
  for (const char* text : {"-90000.5", "90000.25", "1e-300", "-1e-30", "700.125"}) {
    SCOPED_TRACE(std::string("exp ") + text);
    TTestFloat x(digits);
    x.FromText(text);
    CheckFunction(x, TFunction::Exp, kFunctionBound);
  }
  // arc tangent of small and large arguments
  for (const std::int32_t e : {-n, -n / 4, -2, 2, n / 4, n}) {
    SCOPED_TRACE("atan exponent " + std::to_string(e));
    TTestFloat x(digits);
    // Negative exponents also get a negative sign, so small arguments are negative and large ones
    // positive.
    x.SetWords(e, e < 0, {0x3, 0x9ABCDEF0u});
    CheckFunction(x, TFunction::ArcTan, kFunctionBound);
  }
}

// y.ArcTan2(x) replaces y by atan2(y, x), the same order as mpfr_atan2(exact, my, mx); exact
// results below the word exponent range must flush to zero.
TEST_P(THugeFunctionTest, ArcTan2MatchesMpfr) {
  const int digits = GetParam();
  const auto operands = test::StandardOperands();
  for (const auto& yo : operands) {
    for (const auto& xo : operands) {
      SCOPED_TRACE(std::string("atan2(") + yo.Name + ", " + xo.Name + ")");
      TTestFloat y(digits), x(digits);
      test::Load(y, yo);
      test::Load(x, xo);
      const mpfr_prec_t bits = 32L * y.WordCount() + 256;
      TMpfr my(bits), mx(bits), exact(bits);
      test::ToMpfr(my, y);
      test::ToMpfr(mx, x);
      mpfr_atan2(exact, my, mx, MPFR_RNDN);
      y.ArcTan2(x);
      if (!mpfr_zero_p(exact) && mpfr_get_exp(exact) - 1 < 32L * kHugeMinExponent) {
        EXPECT_TRUE(y.IsZero());
        continue;
      }
      EXPECT_LE(test::UlpError(y, exact, y.WordCount()), kFunctionBound) << y.ToText(40);
    }
  }
}

// Every THugeFunctionTest test runs once per length in kTestDigits.
INSTANTIATE_TEST_SUITE_P(Digits, THugeFunctionTest, ::testing::ValuesIn(test::kTestDigits));

// One argument per function at 16384 digits (1702 words, the end of the constant tables); these
// are the slow ones, so each runs once.
struct TLongestCase {
  const char* Name;
  TFunction Function;
  const char* Argument;
};

class THugeLongestTest : public ::testing::TestWithParam<TLongestCase> {};

TEST_P(THugeLongestTest, MatchesMpfr) {
  TTestFloat x(16384);
  x.FromText(GetParam().Argument);
  CheckFunction(x, GetParam().Function, kFunctionBound);
}

INSTANTIATE_TEST_SUITE_P(Functions, THugeLongestTest,
                         ::testing::Values(TLongestCase{"sin", TFunction::Sin, "2.7853981"},
                                           TLongestCase{"exp", TFunction::Exp, "-7.25"},
                                           TLongestCase{"ln", TFunction::Ln, "1.0000000001"},
                                           TLongestCase{"arctan", TFunction::ArcTan, "0.9"}),
                         [](const ::testing::TestParamInfo<TLongestCase>& c) { return std::string(c.param.Name); });

TEST(THugeFunctions, ReductionReachesTheEndOfThePiTable) {
  // the largest argument the pi table reduces at 20 digits is exact to the last word; one word
  // more gives NaN
  const int n = HugeWordCount(20);
  TTestFloat x(20);
  // With n = 4 words at 20 digits this leading word sits at exponent 1701; the next case, at 1702,
  // is one word further.
  x.SetWords(1705 - n, false, {0x9E3779B9u, 0x7F4A7C15u, 0xF39CC060u, 0x5CEDC834u});
  CheckFunction(x, TFunction::Sin, kFunctionBound);
  x.SetWords(1706 - n, false, {0x9E3779B9u, 0x7F4A7C15u, 0xF39CC060u, 0x5CEDC834u});
  x.Cos();
  EXPECT_TRUE(x.IsNaN());
}

// Each special input must give its text result without throwing; afterwards atan(-INF) must equal
// the 20-digit pi halved by Shift(-1) and negated.
TEST(THugeFunctions, SpecialValuesNeverRaise) {
  struct TCase {
    const char* Argument;
    TFunction Function;
    const char* Expected;
  };
  const TCase cases[] = {
      {"+INF", TFunction::Sin, "NAN"},  {"-INF", TFunction::Cos, "NAN"},   {"NAN", TFunction::Tan, "NAN"},
      {"+INF", TFunction::Exp, "+INF"}, {"-INF", TFunction::Exp, "0"},     {"0", TFunction::Exp, "1"},
      {"0", TFunction::Ln, "-INF"},     {"-1", TFunction::Ln, "NAN"},      {"+INF", TFunction::Ln, "+INF"},
      {"1", TFunction::Ln, "0"},        {"0", TFunction::Sin, "0"},        {"0", TFunction::Cos, "1"},
      {"0", TFunction::Cot, "+INF"},    {"1e5", TFunction::Exp, "+INF"},   {"-1e5", TFunction::Exp, "0"},
      {"2", TFunction::ArcSin, "NAN"},  {"-1.5", TFunction::ArcCos, "NAN"}, {"NAN", TFunction::ArcTan, "NAN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Argument);
    THugeFloatMath x(20);
    x.FromText(c.Argument);
    ApplyOurs(x, c.Function);
    EXPECT_EQ(x.ToText(), c.Expected);
  }
  THugeFloatMath x(20), pi(20);
  x.SetInfinity(true);
  x.ArcTan();
  pi.SetPi();
  pi.Shift(-1);
  pi.Negate();
  EXPECT_EQ(x.Compare(pi), 0);
}

TEST(THugeFunctions, ArcTan2OfZerosAndInfinities) {
  struct TCase {
    const char* Y;
    const char* X;
    int PiQuarters;  // expected result in units of pi/4
  };
  // For example y = 0, x = -1 gives pi (4 quarters) and y = +INF, x = -INF gives 3 pi/4; zero has
  // no sign, so atan2(0, 0) is 0. A 256-bit reference is ample for 4 words.
  const TCase cases[] = {{"0", "0", 0},      {"0", "1", 0},      {"0", "-1", 4},     {"1", "0", 2},
                         {"-1", "0", -2},    {"+INF", "+INF", 1}, {"+INF", "-INF", 3}, {"-INF", "-INF", -3},
                         {"-INF", "5", -2},  {"5", "-INF", 4},    {"-5", "-INF", -4},  {"5", "+INF", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Y) + ", " + c.X);
    THugeFloatMath y(20), x(20);
    y.FromText(c.Y);
    x.FromText(c.X);
    y.ArcTan2(x);
    TMpfr e(256);
    mpfr_const_pi(e, MPFR_RNDN);
    mpfr_mul_si(e, e, c.PiQuarters, MPFR_RNDN);
    mpfr_div_ui(e, e, 4, MPFR_RNDN);
    EXPECT_LE(test::UlpError(y, e, y.WordCount()), kFunctionBound);
  }
}

// The 20-digit target keeps its own length of 4 words and rounds both parts of the 1000-digit
// source as the 20-digit constants round.
TEST(THugeComplexNumbers, AssignCopiesBothPartsAtItsLength) {
  THugeComplex source(1000), target(20);
  source.Real().SetPi();
  source.Imaginary().SetE();
  source.Imaginary().Negate();
  target.Assign(source);
  EXPECT_EQ(target.Digits(), 20);
  EXPECT_EQ(target.Real().WordCount(), 4);
  THugeFloatMath pi(20), e(20);
  pi.SetPi();
  e.SetE();
  e.Negate();
  EXPECT_EQ(target.Real().Compare(pi), 0);
  EXPECT_EQ(target.Imaginary().Compare(e), 0);
}

TEST(THugeFunctions, SinCosGivesBoth) {
  THugeFloatMath x(100), c(100), s(100);
  x.FromText("2.5");
  s.Assign(x);
  s.Sin();
  c.Assign(x);
  c.Cos();
  THugeFloatMath cosine(100);
  // SinCos leaves the sine in x and writes the cosine into its argument, and both must equal the
  // separate calls bit for bit.
  x.SinCos(cosine);
  EXPECT_EQ(x.Compare(s), 0);
  EXPECT_EQ(cosine.Compare(c), 0);
}

// A number that takes its scratch from a pool shared with others, as the processor's numbers do:
// the functions then allocate nothing.
class TPooledFloat : public THugeFloatMath {
 public:
  // FPool is a reference, so the vector must outlive every number built on it.
  TPooledFloat(int digits, std::vector<std::uint32_t>& scratch) : THugeFloatMath(digits), FPool(scratch) {}
  ~TPooledFloat() override { ReleaseScratch(); }
  int ScratchTaken = 0;
  int ScratchFreed = 0;

 protected:
  // Every number on the same vector gets its start, so they share one block of words; a vector
  // shorter than the request is reported as a failure but still returned.
  std::uint32_t* AllocateScratch(std::size_t words) override {
    ++ScratchTaken;
    if (FPool.size() < words) ADD_FAILURE() << "pool too small";
    return FPool.data();
  }
  // Freeing only counts; the vector keeps its words.
  void FreeScratch(std::uint32_t*) noexcept override { ++ScratchFreed; }

 private:
  std::vector<std::uint32_t>& FPool;
};

TEST(THugeFunctions, NumbersCanShareOnePooledScratch) {
  // The pool holds the scratch size ScratchWordsFor gives for the word count of 100 digits.
  std::vector<std::uint32_t> pool(THugeFloatOper::ScratchWordsFor(HugeWordCount(100)));
  TPooledFloat x(100, pool), y(100, pool);
  x.FromText("0.375");
  y.FromText("-2.25");
  x.ArcSin();
  y.Exp();
  x.Mul(y);
  x.Negate();
  x.Ln();  // negative: NaN, no fault
  EXPECT_TRUE(x.IsNaN());
  y.Sin();
  // The reference applies exp and then sin to -2.25 at the longer precision.
  TMpfr exact(32L * y.WordCount() + 256), arg(64);
  mpfr_set_d(arg, -2.25, MPFR_RNDN);
  mpfr_exp(exact, arg, MPFR_RNDN);
  mpfr_sin(exact, exact, MPFR_RNDN);
  EXPECT_LE(test::UlpError(y, exact, y.WordCount()), kFunctionBound);
  // Each number took scratch once and kept it through all its functions.
  EXPECT_EQ(x.ScratchTaken, 1);
  EXPECT_EQ(y.ScratchTaken, 1);
}

}  // namespace
}  // namespace zb
