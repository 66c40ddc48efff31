// Times the built-in Mandelbrot formula over a fixed grid (one thread, periodicity
// off, colorings without loop code) against the same iteration written by hand:
// a scalar C++ loop in double and in long double, and an MPFR loop at 100 digits.
// Prints "ratio builtin_mandelbrot VALUE" (built-in time / C++ double time), the
// extended and 100-digit ratios, and the built-in's nanoseconds per iteration,
// each from the fastest of five repetitions.

#include <benchmark/benchmark.h>
#include <mpfr.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "BenchMpfr.h"
#include "codegen/CompRoutines.h"
#include "model/FracBuiltIn.h"

namespace {

using namespace zb;

constexpr int kMaxIter = 500;
constexpr int kColumns = 48, kRows = 32;
// Arbitrary precision: fewer points and iterations.
constexpr int kHugeMaxIter = 100;
constexpr int kHugeColumns = 12, kHugeRows = 8;
constexpr int kHugeDigits = 100;

struct TPoint {
  double Re, Im;
};

std::vector<TPoint> Grid(int columns, int rows) {
  std::vector<TPoint> points;
  for (int row = 0; row < rows; ++row)
    for (int column = 0; column < columns; ++column)
      points.push_back({-2.1 + 2.7 * column / (columns - 1), -1.2 + 2.4 * row / (rows - 1)});
  return points;
}

// Iterations of the last run of each benchmark, for the per-iteration figures.
std::map<std::string, double> gIterations;

void BuiltIn(benchmark::State& state, TPrecision precision, int maxIter, int columns, int rows,
             const char* name) {
  TInsideColoringCode inside;
  TOutsideColoringCode outside;
  TBuiltInRun run(BuiltInManager().Items(0), {"0", "0", "4"}, inside, outside, precision, kHugeDigits);
  const std::vector<TPoint> points = Grid(columns, rows);
  long total = 0;
  TCompiledFpuGuard guard(precision);  // as a calculating thread runs a strip
  for (auto _ : state) {
    total = 0;
    for (const TPoint& p : points) {
      run.RunPoint(p.Re, p.Im, maxIter);
      total += run.Iterations();
    }
  }
  benchmark::DoNotOptimize(total);
  gIterations[name] = static_cast<double>(total);
}

// The same iteration: the first taken directly, then z := z^2 + c with the squares
// shared by |z|^2 and the next step, bailing out at |z|^2 > 4.
template <class T>
int Iterate(T cx, T cy, int maxIter) {
  T x = cx, y = cy;
  T xx = x * x, yy = y * y;
  int n = maxIter > 1 ? maxIter - 1 : 1;
  for (; n != 0; --n) {
    const T xy = x * y;
    x = (xx - yy) + cx;
    y = (xy + xy) + cy;
    xx = x * x;
    yy = y * y;
    if (xx + yy > 4) {
      --n;
      break;
    }
  }
  benchmark::DoNotOptimize(x);
  benchmark::DoNotOptimize(y);
  return maxIter - n;
}

template <class T>
void HandWritten(benchmark::State& state) {
  const std::vector<TPoint> points = Grid(kColumns, kRows);
  long total = 0;
  for (auto _ : state) {
    for (const TPoint& p : points) total += Iterate<T>(p.Re, p.Im, kMaxIter);
  }
  benchmark::DoNotOptimize(total);
}

void Mpfr(benchmark::State& state) {
  const mpfr_prec_t bits = static_cast<mpfr_prec_t>(std::ceil(kHugeDigits * std::log2(10.0)));
  mpfr_t cx, cy;
  for (mpfr_ptr v : {cx, cy}) mpfr_init2(v, bits);
  bench::TMpfrMandelbrot mandelbrot(bits);
  const std::vector<TPoint> points = Grid(kHugeColumns, kHugeRows);
  long total = 0;
  for (auto _ : state) {
    for (const TPoint& p : points) {
      mpfr_set_d(cx, p.Re, MPFR_RNDN);
      mpfr_set_d(cy, p.Im, MPFR_RNDN);
      total += mandelbrot.Count(cx, cy, kHugeMaxIter);
    }
  }
  for (mpfr_ptr v : {cx, cy}) mpfr_clear(v);
  benchmark::DoNotOptimize(total);
}

class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the closing "ratio" lines must start clean for whoever reads them.
  TRatioReporter() : ConsoleReporter(OO_Tabular) {}
  // The fastest of the repetitions: other work on the machine only adds time.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find("/repeats:"));
      const double time = run.GetAdjustedCPUTime();  // milliseconds
      const auto found = FTimes.find(name);
      if (found == FTimes.end() || time < found->second) FTimes[name] = time;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> FTimes;
};

}  // namespace

int main(int argc, char** argv) {
  constexpr int kRepetitions = 5;
  const auto add = [](const char* name, auto function) {
    benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
  };
  add("double/builtin", [](benchmark::State& s) {
    BuiltIn(s, TPrecision::Double, kMaxIter, kColumns, kRows, "double/builtin");
  });
  add("double/cpp", HandWritten<double>);
  add("extended/builtin", [](benchmark::State& s) {
    BuiltIn(s, TPrecision::Extended, kMaxIter, kColumns, kRows, "extended/builtin");
  });
  add("extended/cpp", HandWritten<long double>);
  add("digits100/builtin", [](benchmark::State& s) {
    BuiltIn(s, TPrecision::Arbitrary, kHugeMaxIter, kHugeColumns, kHugeRows, "digits100/builtin");
  });
  add("digits100/mpfr", Mpfr);
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto ratio = [&reporter](const char* label, const char* ours, const char* reference) {
    const auto a = reporter.FTimes.find(ours);
    const auto b = reporter.FTimes.find(reference);
    if (a != reporter.FTimes.end() && b != reporter.FTimes.end() && b->second > 0)
      std::printf("ratio %s %.3f\n", label, a->second / b->second);
    const auto iterations = gIterations.find(ours);
    if (a != reporter.FTimes.end() && iterations != gIterations.end() && iterations->second > 0)
      std::printf("time %s_ns_per_iteration %.3f\n", label, a->second * 1e6 / iterations->second);
  };
  ratio("builtin_mandelbrot", "double/builtin", "double/cpp");
  ratio("builtin_mandelbrot_extended", "extended/builtin", "extended/cpp");
  ratio("builtin_mandelbrot_100_digits", "digits100/builtin", "digits100/mpfr");
  return 0;
}
