// Times the arbitrary-precision numbers next to MPFR at the same number of bits and prints one
// line per comparison: "ratio OPERATION DIGITS VALUE", VALUE = our time / MPFR's time.

#include <benchmark/benchmark.h>
#include <gmp.h>
#include <mpfr.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bignum/HugeMath.h"

namespace {

using zb::THugeFloatMath;

constexpr int kDigits[] = {20, 100, 1000, 10000};
const char* const kOperations[] = {"add", "mul", "div", "sqrt", "exp", "log", "sin"};

mpfr_prec_t BitsFor(int digits) { return static_cast<mpfr_prec_t>(std::ceil(digits * 3.3219280948873623)); }

// Operands: a ~ 1.2345..., b slightly above 1, c slightly below, all with every digit used.
struct TOperands {
  std::string A, B, C;
};

TOperands OperandsFor(int digits) {
  TOperands t;
  std::string tail;
  for (int i = 0; i < digits; ++i) tail += static_cast<char>('0' + (i * 7 + 3) % 10);
  t.A = "1.2345" + tail;
  t.B = "1.0000000000000001" + tail;
  t.C = "0.9999999999999999" + tail;
  return t;
}

void Ours(benchmark::State& state, const std::string& op, int digits) {
  const TOperands o = OperandsFor(digits);
  THugeFloatMath a(digits), b(digits), c(digits), r(digits);
  a.FromText(o.A);
  b.FromText(o.B);
  c.FromText(o.C);
  r.Assign(a);
  r.Exp();  // allocates the scratch area once
  r.Assign(a);
  bool odd = false;
  for (auto _ : state) {
    if (op == "add") {
      if (odd) {
        r.Sub(b);
      } else {
        r.Add(b);
      }
    } else if (op == "mul") {
      r.Mul(odd ? c : b);
    } else if (op == "div") {
      r.Div(odd ? c : b);
    } else {
      r.Assign(a);
      if (op == "sqrt") {
        r.Sqrt();
      } else if (op == "exp") {
        r.Exp();
      } else if (op == "log") {
        r.Ln();
      } else {
        r.Sin();
      }
    }
    odd = !odd;
    benchmark::DoNotOptimize(r.Words());
  }
}

void Mpfr(benchmark::State& state, const std::string& op, int digits) {
  const TOperands o = OperandsFor(digits);
  const mpfr_prec_t bits = BitsFor(digits);
  mpfr_t a, b, c, r;
  mpfr_inits2(bits, a, b, c, r, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_str(a, o.A.c_str(), 10, MPFR_RNDN);
  mpfr_set_str(b, o.B.c_str(), 10, MPFR_RNDN);
  mpfr_set_str(c, o.C.c_str(), 10, MPFR_RNDN);
  mpfr_set(r, a, MPFR_RNDN);
  bool odd = false;
  for (auto _ : state) {
    if (op == "add") {
      if (odd) {
        mpfr_sub(r, r, b, MPFR_RNDN);
      } else {
        mpfr_add(r, r, b, MPFR_RNDN);
      }
    } else if (op == "mul") {
      mpfr_mul(r, r, odd ? c : b, MPFR_RNDN);
    } else if (op == "div") {
      mpfr_div(r, r, odd ? c : b, MPFR_RNDN);
    } else if (op == "sqrt") {
      mpfr_sqrt(r, a, MPFR_RNDN);
    } else if (op == "exp") {
      mpfr_exp(r, a, MPFR_RNDN);
    } else if (op == "log") {
      mpfr_log(r, a, MPFR_RNDN);
    } else {
      mpfr_sin(r, a, MPFR_RNDN);
    }
    odd = !odd;
    benchmark::DoNotOptimize(r);
  }
  mpfr_clears(a, b, c, r, static_cast<mpfr_ptr>(nullptr));
}

// Keeps the console output and remembers each run's time per iteration.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the closing "ratio" lines must start clean for whoever reads them.
  TRatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) FTimes[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& Times() const { return FTimes; }

 private:
  std::map<std::string, double> FTimes;
};

std::string Name(const char* side, const std::string& op, int digits) {
  return std::string(side) + "/" + op + "/" + std::to_string(digits);
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* op : kOperations) {
    for (const int digits : kDigits) {
      const std::string name = op;
      benchmark::RegisterBenchmark(Name("ours", name, digits).c_str(),
                                   [name, digits](benchmark::State& s) { Ours(s, name, digits); });
      benchmark::RegisterBenchmark(Name("mpfr", name, digits).c_str(),
                                   [name, digits](benchmark::State& s) { Mpfr(s, name, digits); });
    }
  }
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& times = reporter.Times();
  for (const char* op : kOperations) {
    for (const int digits : kDigits) {
      const auto ours = times.find(Name("ours", op, digits));
      const auto theirs = times.find(Name("mpfr", op, digits));
      if (ours == times.end() || theirs == times.end() || theirs->second <= 0) continue;
      std::printf("ratio %s %d %.3f\n", op, digits, ours->second / theirs->second);
    }
  }
  return 0;
}
