// eval --builtin: the built-in formulas through the executable, against the same
// algorithm in plain C++ double arithmetic.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "app/ProgramRunner.h"

namespace zb::testing {
namespace {

// Coloring entries named after a colon in --inside or --outside.
const std::string kColorings = std::string(ZB_TEST_DATA_DIR) + "/formula/eval.zcl";

// Splits the output at newlines. A final newline adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The sign, exponent and top mantissa bits of a double. For non-negative values, comparing these
// as integers orders them like the values, except that numbers differing only in the low 32 bits
// compare equal.
std::uint32_t High(double value) { return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(value) >> 32); }

// The built-in algorithm: Mandelbrot takes its first iteration without a test and
// then at most maximum - 1 more (at least one); Julia starts at the pixel and takes
// at most the maximum. A point bails out when the upper 32 bits of |z|^2 exceed
// those of the bailout; that iteration counts.
int Reference(bool mandelbrot, double pr, double pi, double bailout, double px, double py, int maxIter, double& x,
              double& y) {
  // c is the value added on each step. For Mandelbrot it is the pixel and z starts at the
  // parameter.
  double cx = px, cy = py;
  int counter = maxIter;
  x = pr, y = pi;
  // Builds z*z + c with the same grouping of products as the program, so the doubles can match bit
  // for bit.
  auto step = [&] {
    const double xy = x * y;
    const double re = (x * x - y * y) + cx;
    y = (xy + xy) + cy;
    x = re;
  };
  if (mandelbrot) {
    step();
    // Example: maxIter 1 gives one untested step, then counter 1 allows one more step, so 1 - 0 =
    // 1 iteration is reported.
    counter = maxIter > 1 ? maxIter - 1 : 1;
  } else {
    // Julia swaps the roles: z starts at the pixel and the seed parameter is added on each step.
    x = px, y = py, cx = pr, cy = pi;
  }
  while (counter > 0) {
    step();
    --counter;
    if (High(x * x + y * y) > High(bailout)) break;
  }
  // Example, Mandelbrot at 3+0i with maxIter 50: the first step gives z = 3 with counter 49, the
  // next gives z = 12 with counter 48, and 144 bails out, so 50 - 48 = 2.
  return maxIter - counter;
}

TEST(EvalBuiltIn, RunsOnePointLikeTheReference) {
  struct TCase {
    const char* Kind;
    const char* ParamRe;
    const char* ParamIm;
    const char* Bailout;
    const char* Re;
    const char* Im;
    int MaxIter;
  };
  const TCase cases[] = {
      {"mandelbrot", "0", "0", "4", "0.3", "0.6", 500},   {"mandelbrot", "0", "0", "4", "-0.75", "0.11", 500},
      {"mandelbrot", "0.25", "-0.5", "100", "-0.5", "0.5", 300}, {"mandelbrot", "0", "0", "4", "3", "0", 50},
      {"mandelbrot", "0", "0", "4", "0.1", "0.1", 1},   {"julia", "-0.8", "0.156", "4", "0.1", "0.2", 500},
      {"julia", "-0.8", "0.156", "4", "1.5", "0", 500}, {"julia", "0.285", "0.01", "4", "-0.2", "0.4", 1000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Kind) + " " + c.Re + "," + c.Im);
    const bool mandelbrot = std::string(c.Kind) == "mandelbrot";
    // The parameter is written "re/im": "start" for Mandelbrot and "seed" for Julia.
    const TProgramResult result =
        RunProgram({"eval", "--builtin", c.Kind, "--at", std::string(c.Re) + "," + c.Im, "--maxiter",
                    std::to_string(c.MaxIter), "--param",
                    std::string(mandelbrot ? "start=" : "seed=") + c.ParamRe + "/" + c.ParamIm, "--param",
                    std::string("bailout=") + c.Bailout});
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
    double x = 0, y = 0;
    const int n = Reference(mandelbrot, std::stod(c.ParamRe), std::stod(c.ParamIm), std::stod(c.Bailout),
                            std::stod(c.Re), std::stod(c.Im), c.MaxIter, x, y);
    const std::vector<std::string> lines = Lines(result.Out);
    // Four lines are expected: the iteration count, the inside flag, z, and an index or colour.
    // Only the count and z are compared here.
    ASSERT_EQ(lines.size(), 4u) << result.Out;
    EXPECT_EQ(lines[0], "iterations " + std::to_string(n));
    std::istringstream z(lines[2]);
    std::string tag, re, im;
    // The z line reads "z RE IM".
    z >> tag >> re >> im;
    EXPECT_EQ(tag, "z");
    EXPECT_EQ(std::stod(re), x);  // 17 digits read back exactly
    EXPECT_EQ(std::stod(im), y);
  }
}

TEST(EvalBuiltIn, ColoringsRunFromTheBuiltIn) {
  // HalfCount counts the runs of its loop code: Mandelbrot's first iteration runs
  // none and the last (bailing out) none, so n - 2 of them.
  const TProgramResult result = RunProgram({"eval", "--builtin", "mandelbrot", "--at", "0.3,0.6", "--param",
                                            "bailout=4", "--outside", kColorings + ":HalfCount"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  double x = 0, y = 0;
  // The command runs without --maxiter, so the reference uses 100 to match what the command must
  // use.
  const int n = Reference(true, 0, 0, 4, 0.3, 0.6, 100, x, y);
  // Each loop run adds half, so the index is (n - 2) / 2 with ".5" when odd. Example: n = 7 gives
  // 5 runs, printed as "index 2.5".
  EXPECT_EQ(Lines(result.Out).at(3), "index " + std::to_string((n - 2) / 2) + ((n - 2) % 2 ? ".5" : ""));
}

TEST(EvalBuiltIn, ArbitraryPrecisionPrintsTheDigits) {
  // (-0.5 + 0.25i)^2 + 0.5i = 0.1875 + 0.25i exactly: 4 digits are enough
  const TProgramResult result = RunProgram({"eval", "--builtin", "julia", "--at", "-0.5,0.25", "--param",
                                            "seed=0/0.5", "--param", "bailout=0.01", "--precision", "arbitrary",
                                            "--digits", "50"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  const std::vector<std::string> lines = Lines(result.Out);
  ASSERT_EQ(lines.size(), 4u) << result.Out;
  // |z|^2 = 0.0977 already exceeds the bailout of 0.01, so the point stops after one iteration.
  EXPECT_EQ(lines[0], "iterations 1");
  EXPECT_EQ(lines[2], "z 0.1875 0.25");
}

TEST(EvalBuiltIn, RefusesBadArguments) {
  struct TCase {
    std::vector<std::string> Args;
    int ExitCode;
    const char* Message;
  };
  // Exit code 2 marks wrong usage of the options. Code 1 marks values that the formula's
  // parameters or the coordinate parser reject.
  const TCase cases[] = {
      {{"eval", "--at", "0,0"}, 2, "FILE ENTRY or --builtin is required"},
      {{"eval", "--builtin", "burningship", "--at", "0,0"}, 2, "burningship not in {mandelbrot,julia}"},
      {{"eval", "x.zfm", "F", "--builtin", "julia", "--at", "0,0"}, 2, "FILE excludes --builtin"},
      {{"eval", "--builtin", "mandelbrot", "--at", "0,0", "--param", "seed=1/2"}, 1,
       "The formula has no parameter 'seed'"},
      {{"eval", "--builtin", "julia", "--at", "0,0", "--param", "seed=1/"}, 1,
       "'1/' is not a valid value for parameter 'seed'"},
      {{"eval", "--builtin", "julia", "--at", "0,0", "--param", "bailout=four"}, 1,
       "'four' is not a valid value for parameter 'bailout'"},
      {{"eval", "--builtin", "julia", "--at", "0,x"}, 1, "'x' is not a valid floating point value"},
      {{"eval", "--builtin", "mandelbrot", "--at", "0,0", "--maxiter", "0"}, 2, "--maxiter"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    const TProgramResult result = RunProgram(c.Args);
    EXPECT_EQ(result.ExitCode, c.ExitCode);
    EXPECT_NE(result.Err.find(c.Message), std::string::npos) << result.Err;
    EXPECT_EQ(result.Out, "");
  }
}

TEST(EvalBuiltIn, StopsAfterTheTimeout) {
  // 0 is inside: two billion iterations would take seconds
  const TProgramResult result = RunProgram({"eval", "--builtin", "mandelbrot", "--at", "0,0", "--param",
                                            "bailout=4", "--maxiter", "2147483647", "--timeout", "0.1"});
  // A timeout ends the run with code 1 and a message naming the time limit.
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_NE(result.Err.find("stopped after running longer than 0.1 seconds"), std::string::npos) << result.Err;
}

}  // namespace
}  // namespace zb::testing
