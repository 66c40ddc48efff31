// Z kept in registers through the iteration loop at double and extended precision: every way the
// loop and bailout code can read and write Z gives exactly what the same code gives
// with Z in the record only.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "FormulaHarness.h"

namespace zb::test {
namespace {

// One row of the table: the formula source, an optional inside coloring, and whether the compiler
// is expected to keep Z in registers once keeping is allowed; GivesWhatTheRecordGives checks that
// flag against ZInRegisters on the pass that allows keeping.
struct TKeptCase {
  const char* Name;
  const char* Body;
  const char* Inside;  // inside coloring ("" for none)
  bool Kept;           // the loop keeps Z in registers
};

// Each body touches Z in a different way: deep nested reads, real/imag/flip parts, chained and
// nested assignments, copies through another complex, branches, inner while/repeat loops, a
// coloring that reads #z and oldz, built-in functions, a debug print and many temporaries.
// AssignmentOrder is the only row marked as not keeping Z.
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
    {"FunctionValues",  // z takes values with more than 53 bits (fsin, fpatan, fyl2x, constants)
     "init:\n  complex w = 0\n  z = #pixel\nloop:\n  z = sin(imag(z) + real(z))\n  w = (z = atan(z + 0.1)) * 0.5\n"
     "  z = log(z + 2) + w\n  z = z * z + #pixel + w * 0.01\nbailout:\n  |z| < 50",
     "", true},
    {"AssignmentOrder",  // six registers would evaluate the assignment before the right operand
     "init:\n  complex w = 0\n  z = #pixel\nloop:\n  w = (z = atan(z + 0.1)) + z\n  z = z * z + #pixel + w * 0.01\n"
     "bailout:\n  |z| < 50",
     "", false},
    {"Debug", "$define debug\nz = 0:\n  z = sqr(z) + #pixel\n  if |z| > 100\n    print(z)\n  endif\n  |z| < 4", "",
     true},
    {"Temporaries",
     "z = 0:\n  z = z + (z + (z + (z + z * (z + #pixel) * 0.1) * 0.1) * 0.1) * 0.1 + #pixel\n  |z| < 4", "", true},
};

// The parameter is a (case, precision) pair; the suite below is the cross product of every row
// with Double and Extended.
class KeptZ : public ::testing::TestWithParam<std::tuple<TKeptCase, TPrecision>> {};

// Each case is compiled twice in fresh harnesses: pass 0 with KeepZInRegisters off is the
// record-only reference, and pass 1 with it on is the code under test. The two result lists must
// match entry for entry.
TEST_P(KeptZ, GivesWhatTheRecordGives) {
  const auto& [c, precision] = GetParam();
  std::vector<std::string> results[2];
  for (int keep = 0; keep < 2; ++keep) {
    // The pass number is appended to the folder name, so the two passes never share a folder.
    TFormulaHarness harness(TestName() + std::to_string(keep));
    harness.KeepZInRegisters = keep == 1;
    ASSERT_EQ(harness.Compile(c.Body, precision, 0, c.Inside), "");
    // True only on the keeping pass of a case marked Kept; the reference pass and a case such as
    // AssignmentOrder must report false.
    EXPECT_EQ(harness.Formula->ZInRegisters(), keep == 1 && c.Kept);
    // Every point is run once with periodicity 0 and once with 2 (tolerance 0.001), so 96 results
    // per pass enter the comparison.
    for (int periodicity : {0, 2}) {
      harness.Run->SetPeriodicity(periodicity, 0.001L);
      for (int k = 0; k < 48; ++k) {
        // An 8 by 6 grid: re runs from -2.2 to 0.8 in steps of 3/7, im from -1.4 to 1.4 in steps
        // of 0.56. For example, k = 9 is column 1 and row 1: re ≈ -1.771, im = -0.84.
        const double re = -2.2 + 3.0 * (k % 8) / 7, im = -1.4 + 2.8 * (k / 8) / 5;
        // std::to_string gives six decimals, and both passes receive the same text; 200 is the
        // iteration limit of the run.
        harness.Run->RunPoint(std::to_string(re), std::to_string(im), 200);
        // The key joins the count, both parts of Z and the coloring index, compared as the texts
        // the run produces.
        results[keep].push_back(std::to_string(harness.Run->Iterations()) + " " + harness.Run->ZText(0) + " " +
                                harness.Run->ZText(1) + " " + harness.Run->IndexText());
      }
    }
  }
  // Order matters: the k-th point of pass 0 is compared with the k-th point of pass 1.
  EXPECT_EQ(results[0], results[1]);
}

// Names join the row name and the precision, for example PlainDouble. TestName then turns the '/'
// separators of the full name into '_' for the folder.
INSTANTIATE_TEST_SUITE_P(Loops, KeptZ,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(TPrecision::Double, TPrecision::Extended)),
                         [](const auto& param) {
                           return std::string(std::get<0>(param.param).Name) +
                                  (std::get<1>(param.param) == TPrecision::Double ? "Double" : "Extended");
                         });

// Arbitrary precision keeps Z in its number objects.
TEST(KeptZ, NotAtArbitraryPrecision) {
  // Even with KeepZInRegisters left at its default of true, 30-digit arbitrary precision must not
  // report Z in registers.
  TFormulaHarness harness(TestName());
  ASSERT_EQ(harness.Compile("z = 0:\n  z = sqr(z) + #pixel\n  |z| < 4", TPrecision::Arbitrary, 30), "");
  EXPECT_FALSE(harness.Formula->ZInRegisters());
}

// Random loops (a fixed seed): expressions that read Z at every depth, through
// real/imag/flip, in functions, conditions and nested assignments; each compiled with
// and without Z in registers must give the same counts and the same finite values.
class TRandomLoop {
 public:
  // A fixed seed makes every run generate the same sequence of formulas.
  explicit TRandomLoop(unsigned seed) : FState(seed) {}

  // Builds an init section declaring w, a three-element array a, a float f and z = #pixel * 0.5.
  // It then appends 1 to 5 random loop statements and a fixed tail with the bailout.
  std::string Formula() {
    std::string body =
        "init:\n  complex w = (0.1, 0.2)\n  complex a[3]\n  float f = 0.5\n  z = #pixel * 0.5\nloop:\n";
    // Next(5) is 0..4, so there are 1 to 5 statements.
    const int statements = 1 + Next(5);
    for (int i = 0; i < statements; ++i) {
      // Every call to the generator is a statement of its own: the order in which
      // the operands of one expression are evaluated differs between compilers.
      switch (Next(11)) {
        case 0: body += "  w = " + Expression(3) + "\n"; break;
        case 1: {
          const std::string limit = Constant();
          // Z is written only on the taken branch; the else branch copies z into w, so both arms
          // involve Z.
          body += "  if real(z) > " + limit + "\n    z = " + Expression(3) + "\n  else\n    w = z\n  endif\n";
          break;
        }
        // A nested assignment used as an operand: z is written inside the expression and its
        // value, halved, goes to w.
        case 2: body += "  w = (z = " + Expression(2) + ") * 0.5\n"; break;
        case 3: body += "  z = " + std::string(Next(2) == 0 ? "w" : "-w") + "\n"; break;
        // The two indices are drawn independently, so the element read back may differ from the
        // one just written.
        case 4: body += "  a[" + std::to_string(Next(3)) + "] = z\n  z = a[" + std::to_string(Next(3)) + "] * 0.5 + w\n"; break;
        // Mixes a float built from the parts of z and w into the next value of z.
        case 5: body += "  f = real(z) * imag(w)\n  z = z * f + " + Expression(1) + "\n"; break;
        case 6: {
          const std::string step = Expression(2);
          // The step expression is drawn once and runs twice inside the inner while loop.
          body += "  int i = 0\n  while i < 2\n    z = " + step + "\n    i = i + 1\n  endwhile\n";
          break;
        }
        case 7: body += "  z = " + std::string(Next(2) == 0 ? "conj" : "flip") + "(" + Expression(2) + ")\n"; break;
        case 8: body += "  z = " + Expression(4) + " * 0.1\n"; break;
        // Cases 9 and 10 both land here, so a plain depth-3 assignment to z is twice as likely as
        // each other statement.
        default: body += "  z = " + Expression(3) + "\n"; break;
      }
    }
    // The tail pulls z back toward the pixel. The bailout bounds z, w and real(z), which keeps
    // most values finite for the comparison.
    body += "  z = z * 0.5 + #pixel\nbailout:\n  |z| < 100 && |w| < 1e6 && real(z) > -50\n";
    return body;
  }

 private:
  // A linear congruential step in unsigned arithmetic, which wraps modulo the width of unsigned.
  // Bits from 16 upward are reduced modulo n, giving 0..n-1; n must be positive.
  int Next(int n) {
    FState = FState * 1103515245u + 12345u;
    return static_cast<int>((FState >> 16) % static_cast<unsigned>(n));
  }
  // whole is -4..4 and one decimal digit follows. For example, whole = -4 with digit 9 gives
  // "-4.9", and whole = 0 gives "0.0".."0.9", so no constant falls strictly between -1 and 0.
  std::string Constant() {
    const int whole = Next(9) - 4;
    return std::to_string(whole) + "." + std::to_string(Next(10));
  }
  // At depth 0 the result is one of six leaves: #pixel, w, a complex constant, real(z), flip(z) or
  // z. Deeper levels combine two subexpressions, so depth d holds up to 2^d leaves.
  std::string Expression(int depth) {
    if (depth == 0) {
      switch (Next(6)) {
        case 0: return "#pixel";
        case 1: return "w";
        case 2: {
          const std::string re = Constant();
          return "(" + re + ", " + Constant() + ")";
        }
        case 3: return "real(z)";
        case 4: return "flip(z)";
        default: return "z";
      }
    }
    // Both operands are drawn first, in this fixed order, even when the chosen operator ignores b;
    // this keeps the generator sequence independent of the operator.
    const std::string a = Expression(depth - 1);
    const std::string b = Expression(depth - 1);
    switch (Next(9)) {
      case 0: return "(" + a + " + " + b + ")";
      case 1: return "(" + a + " - " + b + ")";
      case 2: return "(" + a + " * " + b + ") * 0.25";
      case 3: return "sqr(" + a + ") * 0.5";
      case 4: return "sin(" + a + ")";
      // |b| is the squared modulus and is never negative, so the divisor is at least 1.
      case 5: return "(" + a + ") / (|" + b + "| + 1)";
      case 6: return "imag(" + a + ") * z";
      case 7: return "(" + a + " + z * " + Constant() + ")";
      default: return "conj(" + a + ") - z";
    }
  }
  unsigned FState;
};

class KeptZRandom : public ::testing::TestWithParam<TPrecision> {};

// Generates 150 formulas. Each is compiled without and with Z in registers and run on the same 16
// points.
TEST_P(KeptZRandom, LoopsGiveWhatTheRecordGives) {
  TRandomLoop generator(20261213u);
  int kept = 0;
  for (int formula = 0; formula < 150; ++formula) {
    const std::string body = generator.Formula();
    SCOPED_TRACE(body);
    // For each point: the iteration count and both parts of Z as long double.
    std::vector<std::pair<int, std::array<long double, 2>>> results[2];
    for (int keep = 0; keep < 2; ++keep) {
      TFormulaHarness harness(TestName() + std::to_string(keep));
      harness.KeepZInRegisters = keep == 1;
      ASSERT_EQ(harness.Compile(body, GetParam()), "");
      // Counts only the formulas whose keeping pass actually kept Z.
      kept += keep == 1 && harness.Formula->ZInRegisters();
      // A periodicity of 1 with tolerance 0.001 for every point.
      harness.Run->SetPeriodicity(1, 0.001L);
      for (int k = 0; k < 16; ++k) {
        // A 4 by 4 grid: re is -1.5, -1.1, -0.7, -0.3 and im is -0.9, -0.4, 0.1, 0.6, with a limit
        // of 60 iterations.
        harness.Run->RunPoint(std::to_string(-1.5 + 0.4 * (k % 4)), std::to_string(-0.9 + 0.5 * (k / 4)), 60);
        results[keep].push_back({harness.Run->Iterations(), {harness.Run->ZValue(0), harness.Run->ZValue(1)}});
      }
    }
    // Counts must always match. Parts are compared exactly, and only when both sides are finite,
    // so a NaN or infinity on either side skips that part.
    for (std::size_t k = 0; k < results[0].size(); ++k) {
      EXPECT_EQ(results[0][k].first, results[1][k].first) << "point " << k;
      for (int part = 0; part < 2; ++part) {
        const long double a = results[0][k].second[part], b = results[1][k].second[part];
        if (std::isfinite(a) && std::isfinite(b)) {
          EXPECT_EQ(a, b) << "point " << k;
        }
      }
    }
  }
  // More than 75 of the 150 formulas, that is more than half, must have kept Z.
  EXPECT_GT(kept, 75);  // most random loops keep Z: the comparison is not empty
}

INSTANTIATE_TEST_SUITE_P(Precisions, KeptZRandom, ::testing::Values(TPrecision::Double, TPrecision::Extended),
                         [](const ::testing::TestParamInfo<TPrecision>& param) {
                           return param.param == TPrecision::Double ? "Double" : "Extended";
                         });

}  // namespace
}  // namespace zb::test
