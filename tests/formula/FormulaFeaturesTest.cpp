// Language features through the whole chain: arrays and loops, index clamping,
// temporaries, the iteration routine's edge cases, stopping, periodicity, debug
// output and the colorings' routines.
#include <gtest/gtest.h>

#include <chrono>
#include <complex>
#include <thread>

#include "FormulaHarness.h"

namespace zb::test {
namespace {

class FormulaFeatures : public ::testing::TestWithParam<TPrecision> {
 protected:
  void SetUp() override { Harness = std::make_unique<TFormulaHarness>(TestName()); }
  std::string Compile(const std::string& body, const std::string& inside = {}, const std::string& outside = {}) {
    return Harness->Compile(body, GetParam(), GetParam() == TPrecision::Arbitrary ? 40 : 0, inside, outside);
  }
  TFormulaRun& Run() { return *Harness->Run; }
  std::unique_ptr<TFormulaHarness> Harness;
};

INSTANTIATE_TEST_SUITE_P(Precisions, FormulaFeatures,
                         ::testing::Values(TPrecision::Double, TPrecision::Extended, TPrecision::Arbitrary),
                         [](const ::testing::TestParamInfo<TPrecision>& param) {
                           return param.param == TPrecision::Double     ? "Double"
                                  : param.param == TPrecision::Extended ? "Extended"
                                                                        : "Arbitrary";
                         });

TEST_P(FormulaFeatures, ArraysAndLoopsIterateLikeThePlainFormula) {
  const char* plain = "z = 0:\n  z = sqr(z) + #pixel\n  |z| < 4";
  const char* arrays =
      "init:\n"
      "  float limit[10]\n"
      "  int i = 0\n"
      "  while i < 10\n"
      "    limit[i] = i * 0.5\n"
      "    i = i + 1\n"
      "  endwhile\n"
      "  complex history[3]\n"
      "  z = 0\n"
      "loop:\n"
      "  int j = 0\n"
      "  repeat\n"
      "    history[j] = z\n"
      "    j = j + 1\n"
      "  until j >= 3\n"
      "  z = sqr(history[2]) + #pixel\n"
      "bailout:\n"
      "  |z| < limit[8]";
  std::vector<int> counts;
  for (const char* body : {plain, arrays}) {
    ASSERT_EQ(Compile(body), "");
    for (int k = 0; k < 30; ++k) {
      Run().RunPoint(std::to_string(-2.0 + 0.09 * k), std::to_string(0.05 * (k % 7)), 60);
      counts.push_back(Run().Iterations());
    }
  }
  ASSERT_EQ(counts.size(), 60u);
  EXPECT_EQ(std::vector<int>(counts.begin(), counts.begin() + 30), std::vector<int>(counts.begin() + 30, counts.end()));
}

TEST_P(FormulaFeatures, IndexesClampToTheArray) {
  // a[k] = k; a variable index clamps as an unsigned number, a constant one to 0..9
  const char* body =
      "init:\n"
      "  float a[10]\n"
      "  int i = 0\n"
      "  while i < 10\n"
      "    a[i] = i\n"
      "    i = i + 1\n"
      "  endwhile\n"
      "  int k = round(real(#pixel))\n"
      "  z = a[k] + flip(a[-1] + a[12])\n"
      "loop:\n";
  ASSERT_EQ(Compile(body), "");
  struct TCase {
    const char* Index;
    long double Expected;
  };
  for (const TCase& c : {TCase{"3", 3}, TCase{"0", 0}, TCase{"9", 9}, TCase{"-1", 9}, TCase{"12", 9},
                         TCase{"-2147483648", 9}}) {
    SCOPED_TRACE(c.Index);
    Run().RunPoint(c.Index, "0", 1);
    EXPECT_EQ(Run().ZValue(0), c.Expected);
    EXPECT_EQ(Run().ZValue(1), 9);  // a[0] + a[9]
  }
}

TEST_P(FormulaFeatures, ArraysOfEveryTypeCopiesAndChainedAssignments) {
  const char* body =
      "$define debug\n"
      "init:\n"
      "  int n[4]\n"
      "  bool b[4]\n"
      "  color k[3]\n"
      "  float f[3]\n"
      "  float g[3]\n"
      "  float h[2]\n"
      "  complex c[2, 3]\n"
      "  complex d[2, 3]\n"
      "  int i = 0\n"
      "  while i < 4\n"
      "    n[i] = i * 10\n"
      "    b[i] = i == 2\n"
      "    i = i + 1\n"
      "  endwhile\n"
      "  i = 1\n"
      "  k[i] = rgba(0.5, 0.25, 1, 1)\n"
      "  f[0] = 1\n"
      "  f[1] = 2\n"
      "  f[2] = 3\n"
      "  c[i, i + 1] = (5, 6)\n"
      "  d = c\n"
      "  g = f\n"
      "  h = f\n"
      "  float x = 0\n"
      "  float y = 0\n"
      "  x = y = g[2] + n[3]\n"
      "  if b[2] && !b[1]\n"
      "    x = x + 1000\n"
      "  endif\n"
      "  z = x + flip(y + blue(k[1]) + h[0] + h[1] * 100) + d[1, 2]\n"
      "loop:";
  ASSERT_EQ(Compile(body), "");
  ErrorManager().SetCurrent(Harness->Formula.get());
  ErrorManager().ClearRunTime();
  Run().RunPoint("0", "0", 1);
  EXPECT_EQ(Run().ZValue(0), 1033 + 5);
  EXPECT_EQ(Run().ZValue(1), 34 + 6);
  EXPECT_EQ(TFormulaHarness::RunTimeMessages(), (std::vector<std::string>{"Arrays are not compatible. @25:2"}));
}

TEST_P(FormulaFeatures, DeepExpressionsNeedingTemporariesEqualShallowOnes) {
  // A balanced product tree: every level needs two more registers than the one
  // below, so the upper levels park operands in temporaries. The operands are
  // small integers, so every rounding is exact.
  std::string deep = "p = #pixel";
  for (int i = 1; i <= 32; ++i) deep += i == 1 ? "\nz = ((p + 1)" : "";
  auto leaf = [](int i) { return "(p + " + std::to_string(i % 3) + ")"; };
  std::function<std::string(int, int)> tree = [&](int first, int count) -> std::string {
    if (count == 1) return leaf(first);
    return "(" + tree(first, count / 2) + " * " + tree(first + count / 2, count / 2) + ")";
  };
  const std::string body = "init:\n  complex p = #pixel\n  z = " + tree(0, 32) + " + " + tree(1, 16) + "\nloop:\n";
  ASSERT_EQ(Compile(body), "");
  Run().RunPoint("1", "1", 1);
  std::complex<long double> expected = 1, second = 1;
  const std::complex<long double> p(1, 1);
  for (int i = 0; i < 32; ++i) expected *= p + static_cast<long double>(i % 3);
  for (int i = 1; i < 17; ++i) second *= p + static_cast<long double>(i % 3);
  expected += second;
  EXPECT_EQ(Run().ZValue(0), expected.real());
  EXPECT_EQ(Run().ZValue(1), expected.imag());
}

// A left-nested chain of sums needs one more register per level, so arguments
// made of such chains overflow the eight registers together and the call spills all
// but its last argument into temporaries. The shallow coloring computes the same
// values into variables first. Every value is a small sum times 1/64, so exact.
TEST_P(FormulaFeatures, CallsSpillingTheirArgumentsEqualShallowOnes) {
  const char* formula = "z = 0:\n  z = sqr(z) + #pixel\n  |z| < 4";
  const std::string variables =
      "final:\n  float p = real(#pixel)\n  float v2 = p * 2, float v3 = p * 3, float v4 = p * 4\n"
      "  float v5 = p * 5, float v6 = p * 6, float v7 = p * 7, float s = p / 64\n";
  // (((((((p * w) + v2) + v3) + v4) + v5) + v6) + v7) * s = (w + 27) / 64 at p = 1
  const int w[] = {2, 10, 18, 26, 5, 13, 21};
  std::vector<std::string> deep, names;
  std::string shallow = variables;
  for (int i = 0; i < 7; ++i) {
    deep.push_back("((((((((p * " + std::to_string(w[i]) + ") + v2) + v3) + v4) + v5) + v6) + v7) * s)");
    names.push_back("a" + std::to_string(i));
    shallow += "  float " + names[i] + " = " + deep[i] + "\n";
  }
  auto call = [](const char* function, const std::vector<std::string>& arguments, std::size_t first,
                 std::size_t count) {
    std::string text = std::string(function) + "(";
    for (std::size_t i = first; i < first + count; ++i) text += (i > first ? ", " : "") + arguments[i];
    return text + ")";
  };
  auto value = [&](int i) { return static_cast<float>(w[i] + 27) / 64; };
  struct TCase {
    std::string Call, ShallowCall;
    float Expected[4];
  };
  const TCase cases[] = {
      {call("rgba", deep, 0, 4), call("rgba", names, 0, 4), {value(0), value(1), value(2), value(3)}},
      {call("hsla", deep, 3, 4), call("hsla", names, 3, 4), {}},
      // the color arguments live on the machine stack; the deep ones are evaluated
      // while the spilled float waits
      {"blend(" + call("rgba", deep, 0, 4) + ", " + call("rgb", deep, 4, 3) + ", " + deep[6] + ")",
       "blend(" + call("rgba", names, 0, 4) + ", " + call("rgb", names, 4, 3) + ", " + names[6] + ")",
       {value(0) * 0.25f + value(4) * 0.75f, value(1) * 0.25f + value(5) * 0.75f,
        value(2) * 0.25f + value(6) * 0.75f, value(3) * 0.25f + 0.75f}},
  };
  // the same variables without deep arguments: no temporaries in the block
  ASSERT_EQ(Compile(formula, {}, variables + "  #color = blend(rgba(p, p, p, p), rgb(p, p, p), p)"), "");
  const std::int64_t flatBlock = Harness->Outside->BlockSize();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Call);
    float colors[2][4];
    for (int pass = 0; pass < 2; ++pass) {
      const std::string coloring = (pass == 0 ? variables : shallow) + "  #color = " +
                                   (pass == 0 ? c.Call : c.ShallowCall);
      ASSERT_EQ(Compile(formula, {}, coloring), "");
      if (pass == 0) {
        EXPECT_GT(Harness->Outside->BlockSize(), flatBlock) << "the arguments were not spilled";
      }
      Run().RunPoint("1", "0", 100);
      ASSERT_FALSE(Run().Inside());
      for (int k = 0; k < 4; ++k) colors[pass][k] = Run().Common().Color[k];
    }
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(colors[0][k], colors[1][k]) << "channel " << k;
      if (c.Expected[3] != 0) {
        EXPECT_FLOAT_EQ(colors[0][k], c.Expected[k]) << "channel " << k;
      }
    }
  }
}

TEST_P(FormulaFeatures, IterationEdgeCases) {
  struct TCase {
    const char* Body;
    int MaxIter;
    int Iterations;
    bool Inside;
  };
  const TCase cases[] = {
      {"init:\n  z = 0\nloop:\n  z = z + 1", 10, 1, false},               // no bailout: one iteration
      {"init:\n  z = 0\nloop:\n  z = z + 1", 1, 1, true},                 // ... inside at MaxIter 1
      {"z = 0:\n  z = z + 1\n  true", 1, 1, true},                        // MaxIter 1
      {"z = 0:\n  z = z + 1\n  false", 50, 1, false},                     // false at the first test
      {"z = 0:\n  z = z + 1\n  |z| < 30.5", 50, 6, false},                // |z| is the squared modulus
      {"z = 0:\n  z = z + 1\n  |z| < 1e10", 50, 50, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Body);
    ASSERT_EQ(Compile(c.Body), "");
    Run().RunPoint("0", "0", c.MaxIter);
    EXPECT_EQ(Run().Iterations(), c.Iterations);
    EXPECT_EQ(Run().Inside(), c.Inside);
  }
}

TEST_P(FormulaFeatures, StopEndsEndlessLoops) {
  for (const char* loop : {"while true\n    z = z + 1\n  endwhile", "repeat\n    z = z + 1\n  until false"}) {
    SCOPED_TRACE(loop);
    ASSERT_EQ(Compile(std::string("init:\n  z = 0\nloop:\n  ") + loop + "\nbailout:\n  true"), "");
    std::thread stopper([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      Run().Stop();
    });
    Run().RunPoint("0", "0", 1000);
    stopper.join();
    EXPECT_TRUE(Run().Stopped());
    EXPECT_FALSE(Run().Inside());
    EXPECT_GT(Run().ZValue(0), 0);
  }
}

TEST_P(FormulaFeatures, PeriodicityEndsInsideOrbitsEarly) {
  // The inside coloring counts the loop iterations that ran.
  const char* formula = "z = 0:\n  z = sqr(z) + #pixel\n  |z| < 4";
  const char* counting = "init:\n  float n = 0\nloop:\n  n = n + 1\nfinal:\n  #index = n";
  ASSERT_EQ(Compile(formula, counting), "");
  Run().SetPeriodicity(0, 0.01L);
  Run().RunPoint("-0.1", "0.1", 5000);
  EXPECT_TRUE(Run().Inside()) << Run().Iterations();
  EXPECT_EQ(Run().IndexValue(), 5000);
  Run().SetPeriodicity(1, 0.01L);
  Run().RunPoint("-0.1", "0.1", 5000);
  EXPECT_TRUE(Run().Inside());
  EXPECT_EQ(Run().Iterations(), 5000);
  EXPECT_LT(Run().IndexValue(), 1000);
  // an outside point is not affected
  Run().RunPoint("0.5", "0.5", 5000);
  EXPECT_FALSE(Run().Inside());
  EXPECT_EQ(static_cast<double>(Run().IndexValue()), Run().Iterations() * static_cast<double>(0.01f));
}

TEST_P(FormulaFeatures, BuiltInFinalRoutinesAndColorings) {
  ASSERT_EQ(Compile("z = 0:\n  z = sqr(z) + #pixel\n  |z| < 4"), "");
  Run().RunPoint("1", "1", 100);
  EXPECT_EQ(Run().Iterations(), 2);
  // the default final: two iterations times the single-precision 0.01
  EXPECT_EQ(static_cast<double>(Run().IndexValue()), 2 * static_cast<double>(0.01f)) << Run().IndexText();
  // a direct coloring writes the color
  ASSERT_EQ(Compile("z = 0:\n  z = sqr(z) + #pixel\n  |z| < 4", "final:\n  #color = rgb(0.25, 0.5, 1)",
                    "final:\n  #color = rgba(1, 0.5, 0.25, 0.75)"),
            "");
  Run().RunPoint("1", "1", 100);
  EXPECT_EQ(Run().Common().Color[0], 1.0f);
  EXPECT_EQ(Run().Common().Color[3], 0.75f);
  Run().RunPoint("0", "0", 100);
  EXPECT_EQ(Run().Common().Color[0], 0.25f);
  EXPECT_EQ(Run().Common().Color[3], 1.0f);
}

TEST_P(FormulaFeatures, OldzReadsTheOrbitHistory) {
  const char* formula = "z = 0:\n  z = sqr(z) + #pixel\n  |z| < 4";
  const char* history = "final:\n  #index = real(oldz(2)) + imag(oldz(1)) * 1000 + cabs(oldz(#numiter + 1))";
  const char* first = "final:\n  #index = imag(oldz(1)) * 1000 + cabs(oldz(#numiter + 1))";
  ASSERT_EQ(Compile(formula, history, first), "");
  // oldz(1) = c, oldz(2) = c^2 + c; beyond the iterations done the history reads 0
  Run().RunPoint("0.25", "0.125", 100);
  EXPECT_TRUE(Run().Inside());
  EXPECT_NEAR(static_cast<double>(Run().IndexValue()), 0.25 * 0.25 - 0.125 * 0.125 + 0.25 + 125, 1e-12);
  Run().RunPoint("1.5", "0.5", 100);
  EXPECT_FALSE(Run().Inside());
  EXPECT_NEAR(static_cast<double>(Run().IndexValue()), 500, 1e-12);
}

// The history lives in the coloring's block, which outlasts the pixel: a pixel must
// never read an entry that an earlier pixel of the same thread recorded.
TEST_P(FormulaFeatures, OldzNeverReadsAnEarlierPixelsOrbit) {
  const char* formula = "z = 0:\n  z = sqr(z) + #pixel\n  |z| < 4";
  const char* inside = "final:\n  #index = cabs(oldz(#numiter))";
  const char* outside = "final:\n  #index = cabs(oldz(#numiter) - #z)";
  ASSERT_EQ(Compile(formula, inside, outside), "");
  // a slowly escaping pixel records a long orbit first
  Run().RunPoint("-0.75", "0.1", 100);
  ASSERT_FALSE(Run().Inside());
  ASSERT_GT(Run().Iterations(), 10);
  EXPECT_NEAR(static_cast<double>(Run().IndexValue()), 0, 1e-12);
  // 1.5 + 0.5i bails out in its second iteration: oldz(2) is the z that bailed out
  Run().RunPoint("1.5", "0.5", 100);
  ASSERT_EQ(Run().Iterations(), 2);
  EXPECT_NEAR(static_cast<double>(Run().IndexValue()), 0, 1e-12);
  // an inside pixel that ran every iteration, then one that periodicity ended early:
  // the iterations it never ran read 0, not the previous pixel's orbit
  Run().RunPoint("-0.1", "0.1", 100);
  ASSERT_TRUE(Run().Inside());
  EXPECT_GT(static_cast<double>(Run().IndexValue()), 0.05);
  Run().SetPeriodicity(1, 0.01L);
  Run().RunPoint("-0.1", "0.1", 100);
  ASSERT_TRUE(Run().Inside());
  EXPECT_EQ(static_cast<double>(Run().IndexValue()), 0);
}

TEST_P(FormulaFeatures, DebugModeReportsPrintAndRunTimeErrors) {
  const std::string body =
      "init:\n"
      "  float a[3]\n"
      "  int i = round(real(#pixel))\n"
      "  print(\"before \", i)\n"
      "$define debug\n"
      "  print(\"i = \", i, \" \", i > 2)\n"
      "  z = a[i]\n"
      "$undef debug\n"
      "  z = a[i]\n"
      "loop:";
  ASSERT_EQ(Compile(body), "");
  ErrorManager().SetCurrent(Harness->Formula.get());
  ErrorManager().ClearRunTime();
  Run().RunPoint("5", "0", 1);
  EXPECT_EQ(TFormulaHarness::RunTimeMessages(),
            (std::vector<std::string>{"i = 5 true @6:2", "Array index out of bounds. @7:8"}));
  // stopped code reports nothing
  ErrorManager().ClearRunTime();
  Run().Stop();
  Run().RunPoint("5", "0", 1);
  EXPECT_TRUE(TFormulaHarness::RunTimeMessages().empty());
}

// atan2 gives the same angles at every precision, on the axes too, where its rules
// differ from the usual two-argument arc tangent (0 + 0i gives -pi/2, -1 + 0i gives
// -pi). The argument comes from the pixel, so the code runs, not a folded constant.
TEST_P(FormulaFeatures, Atan2AgreesAtEveryPrecisionOnTheAxes) {
  constexpr long double pi = 3.14159265358979323846264338327950288L;
  struct TCase {
    const char* Re;
    const char* Im;
    long double Angle;
  };
  const TCase cases[] = {{"0", "0", -pi / 2}, {"-1", "0", -pi},         {"0", "2", pi / 2},
                         {"0", "-2", -pi / 2}, {"1", "0", 0},           {"-1", "1", 3 * pi / 4},
                         {"-1", "-1", -3 * pi / 4}, {"2", "-2", -pi / 4}};
  ASSERT_EQ(Compile("init:\n  z = atan2(#pixel)\nloop:\nbailout:\n  false"), "");
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Re) + " + " + c.Im + "i");
    Run().RunPoint(c.Re, c.Im, 1);
    EXPECT_NEAR(static_cast<double>(Run().ZValue(0)), static_cast<double>(c.Angle), 1e-15);
    EXPECT_EQ(Run().ZValue(1), 0);
  }
}

// Trigonometric functions of arguments beyond 2^63 (where the x87 instructions give
// up) still return an angle's value and leave the register stack as it was, so the
// rest of the expression computes normally.
TEST_P(FormulaFeatures, TrigonometryOfHugeArguments) {
  const char* body =
      "init:\n  float a = sin(@big) + 10\n  float b = cos(@big) + 10\n  float t = atan(tan(@big))\n"
      "  complex c = sin(@big + (0, 0.5)) * (0, 0) + (2, 3)\n  complex w = exp((0, 1) * @big) + (20, 0)\n"
      "  z = a + b + (0, 1) * t + c * 1000\nloop:\n  z = z + w\nbailout:\n  false\n"
      "default:\n  float param big\n    default = 1e30\n  endparam\n";
  ASSERT_EQ(Compile(body), "");
  Run().RunPoint("0", "0", 10);
  // a, b in 9..11, atan(tan(x)) in -pi/2..pi/2, c = (2, 3), w = (20 +- 1, +-1)
  const long double re = Run().ZValue(0), im = Run().ZValue(1);
  EXPECT_GE(re, 18 + 2000 + 19);
  EXPECT_LE(re, 22 + 2000 + 21);
  EXPECT_GE(im, 3000 - 1.6 - 1);
  EXPECT_LE(im, 3000 + 1.6 + 1);
}

}  // namespace
}  // namespace zb::test
