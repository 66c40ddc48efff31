// Z kept in registers through the iteration loop at double and extended precision: every way the
// loop and bailout code can read and write Z gives exactly what the same code gives
// with Z in the record only.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "FormulaHarness.h"

namespace zb::test {
namespace {

struct TKeptCase {
  const char* Name;
  const char* Body;
  const char* Inside;  // inside coloring ("" for none)
  bool Kept;           // the loop keeps Z in registers
};

const TKeptCase kCases[] = {
    {"Plain", "z = 0:\n  z = sqr(z) + #pixel\n  |z| < 4", "", true},
    {"DeepReads", "z = 0:\n  z = ((z * 2 + z) * (z - 1) + sqr(z)) / (z + 3) + #pixel\n  |z| < 100", "", true},
    {"Parts", "z = #pixel:\n  z = flip(z) * 0.5 + real(z) * imag(z) + #pixel * imag(z)\n  real(z) * real(z) < 9",
     "", true},
    {"Chained",
     "init:\n  complex w = 0\n  z = 0\nloop:\n  w = z = sqr(z) + #pixel\nbailout:\n  |w| < 4 && |z - w| == 0", "",
     true},
    {"CopiedIn",
     "init:\n  complex w = 0\n  z = 0\nloop:\n  w = sqr(z) + #pixel\n  z = w\n  w = z * 2\nbailout:\n  |w| < 16", "",
     true},
    {"CopiedOut",
     "init:\n  complex w = 0\n  z = 0\nloop:\n  w = z\n  z = sqr(w) + #pixel\n  w = z\nbailout:\n  |w| < 4", "", true},
    {"Branches",
     "z = 0:\n  if real(z) > 0\n    z = sqr(z) + #pixel\n  elseif imag(z) > 0\n    z = -sqr(z) + #pixel\n"
     "  else\n    z = sqr(z) - #pixel\n  endif\n  |z| < 4",
     "", true},
    {"InnerLoop",
     "z = 0:\n  int i = 0\n  while i < 3\n    z = z * 0.75 + 0.01\n    i = i + 1\n  endwhile\n"
     "  repeat\n    z = z - 0.001\n  until real(z) < 100\n  z = sqr(z) + #pixel\n  |z| < 4",
     "", true},
    {"ColoringLoop", "z = 0:\n  z = sqr(z) + #pixel\n  |z| < 4",
     "init:\n  float s = 0\nloop:\n  s = s + cabs(#z) * 0.5\nfinal:\n  #index = s + cabs(oldz(#numiter))", true},
    {"Functions", "z = #pixel:\n  z = exp(z) * 0.3 + sin(z) * cos(z) + log(z + 2) + #pixel\n  |z| < 50", "", true},
    {"Debug", "$define debug\nz = 0:\n  z = sqr(z) + #pixel\n  if |z| > 100\n    print(z)\n  endif\n  |z| < 4", "",
     true},
    {"Temporaries",
     "z = 0:\n  z = z + (z + (z + (z + z * (z + #pixel) * 0.1) * 0.1) * 0.1) * 0.1 + #pixel\n  |z| < 4", "", true},
};

class KeptZ : public ::testing::TestWithParam<std::tuple<TKeptCase, TPrecision>> {};

TEST_P(KeptZ, GivesWhatTheRecordGives) {
  const auto& [c, precision] = GetParam();
  std::vector<std::string> results[2];
  for (int keep = 0; keep < 2; ++keep) {
    TFormulaHarness harness(TestName() + std::to_string(keep));
    harness.KeepZInRegisters = keep == 1;
    ASSERT_EQ(harness.Compile(c.Body, precision, 0, c.Inside), "");
    EXPECT_EQ(harness.Formula->ZInRegisters(), keep == 1 && c.Kept);
    for (int periodicity : {0, 2}) {
      harness.Run->SetPeriodicity(periodicity, 0.001L);
      for (int k = 0; k < 48; ++k) {
        const double re = -2.2 + 3.0 * (k % 8) / 7, im = -1.4 + 2.8 * (k / 8) / 5;
        harness.Run->RunPoint(std::to_string(re), std::to_string(im), 200);
        results[keep].push_back(std::to_string(harness.Run->Iterations()) + " " + harness.Run->ZText(0) + " " +
                                harness.Run->ZText(1) + " " + harness.Run->IndexText());
      }
    }
  }
  EXPECT_EQ(results[0], results[1]);
}

INSTANTIATE_TEST_SUITE_P(Loops, KeptZ,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(TPrecision::Double, TPrecision::Extended)),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).Name) +
                                  (std::get<1>(param.param) == TPrecision::Double ? "Double" : "Extended");
                         });

// Arbitrary precision keeps Z in its number objects.
TEST(KeptZ, NotAtArbitraryPrecision) {
  TFormulaHarness harness(TestName());
  ASSERT_EQ(harness.Compile("z = 0:\n  z = sqr(z) + #pixel\n  |z| < 4", TPrecision::Arbitrary, 30), "");
  EXPECT_FALSE(harness.Formula->ZInRegisters());
}

}  // namespace
}  // namespace zb::test
