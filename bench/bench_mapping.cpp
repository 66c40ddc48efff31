// Times the per-pixel mapping: writing a pixel's position and mapping it to the
// complex plane with each mapper, against the same arithmetic written as a plain
// loop (double and long double in C++, MPFR at the length of our 100-digit
// numbers). Prints "time map_PRECISION_ns VALUE" (nanoseconds per pixel) and
// "ratio map_PRECISION VALUE" (mapper time / reference time), each from the fastest
// of five repetitions.

#include <benchmark/benchmark.h>
#include <gmp.h>
#include <mpfr.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bignum/HugeFPU.h"
#include "bignum/HugeMath.h"
#include "codegen/FracPixelRecord.h"
#include "model/FracMapping.h"

namespace {

using namespace zb;

constexpr int kWidth = 64, kHeight = 48;  // one pass over this grid per iteration
constexpr int kPixels = kWidth * kHeight;
constexpr int kDigits = 100;

TLocation BenchLocation() {
  TLocation l;
  l.CenterReal = "-0.7436438870371587047521915061147743";
  l.CenterImaginary = "0.1318259042053119704931320563851390";
  l.Magnification = "1e8";
  l.RotationAngle = "31.5";
  l.Stretch = "1.25";
  l.SkewAngle = "-8";
  return l;
}

// A record with, at arbitrary precision, its numbers and processor.
struct TBenchRecord {
  explicit TBenchRecord(TPrecision precision) : Record(precision) {
    if (precision != TPrecision::Arbitrary) return;
    Processor = std::make_unique<THugeProcessor>(kDigits);
    void** cells = &Record.HugeVars().Z[0];
    for (int i = 0; i < 11; ++i) {
      Numbers.push_back(std::make_unique<THugeFloatMath>(kDigits));
      cells[i] = Numbers.back().get();
    }
  }
  TPixelRecord Record;
  std::unique_ptr<THugeProcessor> Processor;
  std::vector<std::unique_ptr<THugeFloatMath>> Numbers;
};

void Mapper(benchmark::State& state, TPrecision precision) {
  TMapping mapping;
  mapping.SetFullSize(kWidth, kHeight);
  mapping.SetPrecision(precision);
  mapping.SetDigitCount(kDigits);
  mapping.SetLocation(BenchLocation());
  TBenchRecord record(precision);
  const TLocationMapper& mapper = mapping.Mapper();
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        mapper.SetScreenPixel(record.Record.Data(), x, y);
        mapper.MapPixel(record.Record.Data(), record.Processor.get());
      }
    benchmark::ClobberMemory();
  }
}

// The four steps with the values a mapper keeps, in a plain type.
template <class TReal>
void PlainLoop(benchmark::State& state) {
  const long double angle = 31.5L * 3.141592653589793238L / 180, skew = -8 * 3.141592653589793238L / 180;
  const TReal cosine = static_cast<TReal>(std::cos(angle)), sine = static_cast<TReal>(std::sin(angle));
  const TReal t = static_cast<TReal>(std::tan(-skew)), inverseStretch = static_cast<TReal>(1 / 1.25L);
  const TReal spacing = static_cast<TReal>(4 / (1e8L * kWidth));
  const TReal centerRe = static_cast<TReal>(-0.7436438870371587047521915061147743L);
  const TReal centerIm = static_cast<TReal>(0.1318259042053119704931320563851390L);
  const TReal hw = kWidth / 2, hh = kHeight / 2;
  TReal screen[2], pixel[2];
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        screen[0] = static_cast<TReal>(x);
        screen[1] = static_cast<TReal>(y);
        benchmark::DoNotOptimize(screen);
        const TReal dy = hh - screen[1];
        const TReal dx = (dy * t + (screen[0] - hw)) * inverseStretch;
        pixel[0] = centerRe + (dx * cosine - dy * sine) * spacing;
        pixel[1] = centerIm + (dy * cosine + dx * sine) * spacing;
        benchmark::DoNotOptimize(pixel);
      }
  }
}

// The same steps in MPFR at the bits of our 100-digit numbers.
void MpfrLoop(benchmark::State& state) {
  const mpfr_prec_t bits = 32L * HugeWordCount(kDigits);
  mpfr_t centerRe, centerIm, cosine, sine, t, inverseStretch, spacing, x, y, dx, dy, a, b, re, im;
  for (mpfr_ptr v :
       {centerRe, centerIm, cosine, sine, t, inverseStretch, spacing, x, y, dx, dy, a, b, re, im})
    mpfr_init2(v, bits);
  mpfr_set_str(centerRe, "-0.7436438870371587047521915061147743", 10, MPFR_RNDN);
  mpfr_set_str(centerIm, "0.1318259042053119704931320563851390", 10, MPFR_RNDN);
  mpfr_set_d(cosine, std::cos(0.5497787143782138), MPFR_RNDN);
  mpfr_set_d(sine, std::sin(0.5497787143782138), MPFR_RNDN);
  mpfr_set_d(t, std::tan(0.13962634015954636), MPFR_RNDN);
  mpfr_set_d(inverseStretch, 0.8, MPFR_RNDN);
  mpfr_set_d(spacing, 4 / (1e8 * kWidth), MPFR_RNDN);
  for (auto _ : state) {
    for (int row = 0; row < kHeight; ++row)
      for (int column = 0; column < kWidth; ++column) {
        mpfr_set_si(x, column, MPFR_RNDN);
        mpfr_set_si(y, row, MPFR_RNDN);
        mpfr_si_sub(dy, kHeight / 2, y, MPFR_RNDN);
        mpfr_sub_si(a, x, kWidth / 2, MPFR_RNDN);
        mpfr_mul(dx, dy, t, MPFR_RNDN);
        mpfr_add(dx, dx, a, MPFR_RNDN);
        mpfr_mul(dx, dx, inverseStretch, MPFR_RNDN);
        mpfr_mul(a, dx, cosine, MPFR_RNDN);
        mpfr_mul(b, dy, sine, MPFR_RNDN);
        mpfr_sub(a, a, b, MPFR_RNDN);
        mpfr_mul(a, a, spacing, MPFR_RNDN);
        mpfr_add(re, centerRe, a, MPFR_RNDN);
        mpfr_mul(a, dy, cosine, MPFR_RNDN);
        mpfr_mul(b, dx, sine, MPFR_RNDN);
        mpfr_add(a, a, b, MPFR_RNDN);
        mpfr_mul(a, a, spacing, MPFR_RNDN);
        mpfr_add(im, centerIm, a, MPFR_RNDN);
      }
    benchmark::DoNotOptimize(re);
    benchmark::DoNotOptimize(im);
  }
  for (mpfr_ptr v :
       {centerRe, centerIm, cosine, sine, t, inverseStretch, spacing, x, y, dx, dy, a, b, re, im})
    mpfr_clear(v);
}

class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  TRatioReporter() : ConsoleReporter(OO_Tabular) {}
  // The fastest repetition of each benchmark (other work on the machine only adds).
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find("/repeats:"));
      const double time = run.GetAdjustedCPUTime();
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
  struct TPair {
    const char* Name;
    void (*Ours)(benchmark::State&);
    void (*Reference)(benchmark::State&);
  } pairs[] = {
      {"double", [](benchmark::State& s) { Mapper(s, TPrecision::Double); }, PlainLoop<double>},
      {"extended", [](benchmark::State& s) { Mapper(s, TPrecision::Extended); }, PlainLoop<long double>},
      {"arbitrary_100", [](benchmark::State& s) { Mapper(s, TPrecision::Arbitrary); }, MpfrLoop},
  };
  for (const TPair& p : pairs) {
    benchmark::RegisterBenchmark((std::string("map/") + p.Name).c_str(), p.Ours)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(kRepetitions);
    benchmark::RegisterBenchmark((std::string("reference/") + p.Name).c_str(), p.Reference)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(kRepetitions);
  }
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const TPair& p : pairs) {
    const auto ours = reporter.FTimes.find(std::string("map/") + p.Name);
    const auto reference = reporter.FTimes.find(std::string("reference/") + p.Name);
    if (ours == reporter.FTimes.end() || reference == reporter.FTimes.end() || reference->second <= 0)
      continue;
    // Times are in the benchmarks' unit (microseconds) per pass over the grid.
    std::printf("time map_%s_ns %.2f\n", p.Name, ours->second * 1000 / kPixels);
    std::printf("ratio map_%s %.3f\n", p.Name, ours->second / reference->second);
  }
  return 0;
}
