// The eval sub-command: one point of a formula through the executable, compared
// with the same arithmetic in C++.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "app/ProgramRunner.h"

namespace zb::testing {
namespace {

// Formula entries that the tests evaluate by name.
const std::string kFormulas = std::string(ZB_TEST_DATA_DIR) + "/formula/eval.zfm";
const std::string kColorings = std::string(ZB_TEST_DATA_DIR) + "/formula/eval.zcl";

// Splits standard output into lines, without an empty last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// z = z*z + c in plain double arithmetic (what the x87 code computes at double
// precision); answers the iteration count and the last z.
int Reference(double cx, double cy, int maxIter, double bailout, double& x, double& y) {
  // z starts at 0 and the first iteration is already tested, unlike the built-in Mandelbrot.
  // Writing !(modulus < bailout) also bails out on NaN, and reaching maxIter returns maxIter even
  // when the point has not escaped.
  x = y = 0;
  for (int n = 1;; ++n) {
    // Both squares are taken before x changes, and the sum of xy is doubled the same way, so the
    // rounding matches the program's.
    const double xx = x * x, yy = y * y;
    const double xy = x * y;
    x = (xx - yy) + cx;
    y = (xy + xy) + cy;
    const double modulus = x * x + y * y;
    if (!(modulus < bailout) || n == maxIter) return n;
  }
}

TEST(EvalCommand, RunsOnePointLikeTheReference) {
  struct TCase {
    const char* Re;
    const char* Im;
    const char* Bailout;
  };
  // One point appears with bailouts 4 and 100, to show that the parameter changes the count.
  for (const TCase& c : {TCase{"0.3", "0.6", "4"}, TCase{"-0.75", "0.11", "4"}, TCase{"-0.75", "0.11", "100"},
                         TCase{"0.25", "0.5", "4"}}) {
    SCOPED_TRACE(std::string(c.Re) + "," + c.Im + " bailout " + c.Bailout);
    const TProgramResult result = RunProgram({"eval", kFormulas, "Mandel", "--at", std::string(c.Re) + "," + c.Im,
                                              "--maxiter", "500", "--param", std::string("bailout=") + c.Bailout});
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
    double x = 0, y = 0;
    const int n = Reference(std::stod(c.Re), std::stod(c.Im), 500, std::stod(c.Bailout), x, y);
    const std::vector<std::string> lines = Lines(result.Out);
    ASSERT_EQ(lines.size(), 4u) << result.Out;
    EXPECT_EQ(lines[0], "iterations " + std::to_string(n));
    // The point counts as inside when it used all 500 iterations.
    EXPECT_EQ(lines[1], n == 500 ? "inside yes" : "inside no");
    std::istringstream z(lines[2]);
    std::string tag, re, im;
    z >> tag >> re >> im;
    EXPECT_EQ(tag, "z");
    EXPECT_EQ(std::stod(re), x);  // 17 digits read back exactly
    EXPECT_EQ(std::stod(im), y);
    EXPECT_EQ(lines[3].substr(0, 6), "index ");
    // The expected index is n times 0.01 stored as a float and widened to double. This is not n /
    // 100, so the comparison can be exact.
    EXPECT_EQ(std::stod(lines[3].substr(6)), n * static_cast<double>(0.01f));  // the single-precision 0.01
  }
}

TEST(EvalCommand, PrecisionsPrintEveryDigit) {
  struct TCase {
    const char* Precision;
    std::size_t Digits;
  };
  // The expected number of significant digits: the most that double and extended can print, and
  // the 40 requested with --digits for arbitrary.
  for (const TCase& c : {TCase{"double", 17}, TCase{"extended", 21}, TCase{"arbitrary", 40}}) {
    SCOPED_TRACE(c.Precision);
    const TProgramResult result =
        RunProgram({"eval", kFormulas, "Mandel", "--at", "0.3,0.6", "--precision", c.Precision, "--digits", "40"});
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
    const std::vector<std::string> lines = Lines(result.Out);
    ASSERT_GE(lines.size(), 3u);
    double x = 0, y = 0;
    EXPECT_EQ(lines[0], "iterations " + std::to_string(Reference(0.3, 0.6, 100, 4, x, y)));
    std::istringstream z(lines[2]);
    std::string tag, re;
    z >> tag >> re;
    std::size_t digits = 0;
    bool leading = true;
    // Counts the significant digits of the mantissa, ignoring the sign, the point, leading zeros
    // and any exponent. Example: "-0.0123e4" gives 3.
    for (char ch : re.substr(0, re.find('e'))) {
      if (ch < '0' || ch > '9') continue;
      if (ch == '0' && leading) continue;
      leading = false;
      ++digits;
    }
    EXPECT_GE(digits, c.Digits - 2) << re;  // trailing zeros may be dropped
    EXPECT_LE(digits, c.Digits) << re;
    // Extended and arbitrary results drift slightly from the double reference, so z is compared
    // only approximately.
    EXPECT_NEAR(std::stod(re), x, 1e-9);
  }
}

TEST(EvalCommand, ColoringsGiveIndexOrColor) {
  TProgramResult result = RunProgram({"eval", kFormulas, "Mandel", "--at", "-0.5,0.1", "--precision", "extended",
                                      "--inside", kColorings + ":Direct", "--outside", kColorings + ":HalfCount"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  // An inside point with the Direct coloring prints a colour of four components instead of an
  // index.
  EXPECT_EQ(Lines(result.Out).at(3), "color 0.25 0.5 1 0.75");
  result = RunProgram({"eval", kFormulas, "Mandel", "--at", "0.3,0.6", "--inside", kColorings + ":Direct",
                       "--outside", kColorings + ":HalfCount"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  double x = 0, y = 0;
  const int n = Reference(0.3, 0.6, 100, 4, x, y);
  // the loop code runs for every iteration that did not bail out
  EXPECT_EQ(Lines(result.Out).at(3), "index " + std::to_string((n - 1) / 2) + ((n - 1) % 2 ? ".5" : ""));
}

TEST(EvalCommand, DebugOutputFollowsTheResult) {
  // With two iterations, the debug messages follow the four result lines, two of them for each
  // iteration.
  const TProgramResult result = RunProgram({"eval", kFormulas, "Talk", "--at", "0.5,0", "--maxiter", "2"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  const std::vector<std::string> lines = Lines(result.Out);
  const std::string bounds = kFormulas + ":23:27: run-time error: Array index out of bounds. [Talk]";
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            (std::vector<std::string>{"z = (0, 0)", bounds, "z = (0.5, 0)", bounds}));
}

// The colorings' messages appear with the formula's, in the order the code ran,
// each run-time error naming the coloring's own file and entry; the list is cut
// after "RunTimeMessageCount" messages like the error manager's.
TEST(EvalCommand, ColoringMessagesJoinTheFormulas) {
  TProgramResult result = RunProgram({"eval", kFormulas, "Talk", "--at", "0.5,0", "--maxiter", "2", "--inside",
                                      kColorings + ":Chatty", "--outside", kColorings + ":Chatty"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  std::vector<std::string> lines = Lines(result.Out);
  const std::string bounds = kFormulas + ":23:27: run-time error: Array index out of bounds. [Talk]";
  const std::string coloringBounds = kColorings + ":21:10: run-time error: Array index out of bounds. [Chatty]";
  // both colorings' init and loop code run; only the inside final (the point stays)
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            (std::vector<std::string>{"init of (0.5, 0)", "init of (0.5, 0)", "z = (0, 0)", bounds, coloringBounds,
                                      coloringBounds, "z = (0.5, 0)", bounds, coloringBounds, coloringBounds,
                                      "final after 2"}));

  // A long run: the messages stop after the configured count (100 by default).
  result = RunProgram({"eval", kFormulas, "Mandel", "--at", "0,0", "--maxiter", "1000", "--inside",
                       kColorings + ":Chatty"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  lines = Lines(result.Out);
  ASSERT_GE(lines.size(), 5u);
  // The truncated list ends with this line.
  EXPECT_EQ(lines.back(), "Too many messages.");
  // A bound well under a thousand iterations' worth of messages shows that the list was cut short.
  EXPECT_LT(lines.size(), 200u);
}

TEST(EvalCommand, ErrorsAndStops) {
  TProgramResult result = RunProgram({"eval", kFormulas, "Broken", "--at", "0,0"});
  EXPECT_EQ(result.ExitCode, 1);
  // A compile error goes to standard output with the file, line, column and entry name, and gives
  // exit code 1.
  EXPECT_EQ(result.Out, kFormulas + ":14:10: error: Expression expected. [Broken]\n");
  result = RunProgram({"eval", kFormulas, "Missing", "--at", "0,0"});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_NE(result.Out.find("error: Could not open"), std::string::npos) << result.Out;
  result = RunProgram({"eval", kFormulas, "Mandel", "--at", "0,x"});
  EXPECT_EQ(result.ExitCode, 1);
  // A bad coordinate is reported on standard error instead of standard output.
  EXPECT_NE(result.Err.find("'x' is not a valid floating point value"), std::string::npos) << result.Err;
  result = RunProgram({"eval", kFormulas, "Forever", "--at", "0,0", "--timeout", "0.3"});
  EXPECT_EQ(result.ExitCode, 1);
  // A stopped run prints no partial result.
  EXPECT_TRUE(result.Out.empty());
  EXPECT_NE(result.Err.find("stopped"), std::string::npos) << result.Err;
}

}  // namespace
}  // namespace zb::testing
