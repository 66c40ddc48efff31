// Times constant folding by execution: each fold emits the operand loads, the
// operation's template and a store, makes the routine executable, runs it and reads
// the result. The reference is the same arithmetic done directly in C++ (long double
// and std::complex<long double>), so the ratio shows what emitting and running a
// routine costs over the bare operation. Ends with one line per comparison,
// "ratio NAME VALUE", and "time NAME_10000_folds_ms VALUE" (processor time).

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <map>
#include <string>

#include "bignum/HugeFPU.h"
#include "bignum/HugeMath.h"
#include "codegen/CompEvaluator.h"

namespace {

using namespace zb;

std::map<std::string, double> gTimes;  // benchmark name -> seconds per iteration

TEvaluatorValue Complex(long double re, long double im) {
  TEvaluatorValue v;
  v.Type = TValueType::Complex;
  v.Real[0] = re;
  v.Real[1] = im;
  return v;
}

TEvaluatorValue Float(long double x) {
  TEvaluatorValue v;
  v.Type = TValueType::Float;
  v.Real[0] = x;
  return v;
}

void FoldComplexMultiply(benchmark::State& state, TPrecision precision) {
  TOptimizerEvaluator evaluator(precision);
  TEvaluatorValue a = Complex(1.25L, -0.5L), b = Complex(0.75L, 2.0L);
  for (auto _ : state) {
    TEvaluatorValue r = evaluator.FoldBinary(TBinaryOperator::Multiply, a, b, TValueType::Complex);
    benchmark::DoNotOptimize(r);
  }
}

void FoldSine(benchmark::State& state, TPrecision precision) {
  TOptimizerEvaluator evaluator(precision);
  const TEvaluatorValue arguments[] = {Float(0.7L)};
  for (auto _ : state) {
    TEvaluatorValue r = evaluator.FoldFunction(TFunctionCode::Sin, arguments, TValueType::Float);
    benchmark::DoNotOptimize(r);
  }
}

void FoldHugeMultiply(benchmark::State& state) {
  constexpr int kDigits = 40;
  THugeProcessor processor(kDigits);
  THugeFloatMath a(kDigits), b(kDigits), result(kDigits), resultIm(kDigits);
  a.FromText("1.234567890123456789012345678901234567890");
  b.FromText("-0.9876543210987654321098765432109876543210");
  TOptimizerEvaluator evaluator(TPrecision::Arbitrary, &HugeRoutineTable(), &processor);
  evaluator.SetResultNumbers(&result, &resultIm);
  TEvaluatorValue left, right;
  left.Type = right.Type = TValueType::Float;
  left.Number[0] = static_cast<THugeFloatBase*>(&a);
  right.Number[0] = static_cast<THugeFloatBase*>(&b);
  for (auto _ : state) {
    TEvaluatorValue r = evaluator.FoldBinary(TBinaryOperator::Multiply, left, right, TValueType::Float);
    benchmark::DoNotOptimize(r);
  }
}

void DirectComplexMultiply(benchmark::State& state) {
  std::complex<long double> a(1.25L, -0.5L), b(0.75L, 2.0L);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    std::complex<long double> r = a * b;
    benchmark::DoNotOptimize(r);
  }
}

void DirectSine(benchmark::State& state) {
  long double x = 0.7L;
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
    long double r = std::sin(x);
    benchmark::DoNotOptimize(r);
  }
}

class TRecorder : public benchmark::ConsoleReporter {
 public:
  // Plain text: the closing "ratio" lines must start clean for whoever reads them.
  TRecorder() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        gTimes[run.benchmark_name()] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("fold/complex_multiply/double", FoldComplexMultiply, TPrecision::Double);
  benchmark::RegisterBenchmark("fold/complex_multiply/extended", FoldComplexMultiply, TPrecision::Extended);
  benchmark::RegisterBenchmark("fold/sin/double", FoldSine, TPrecision::Double);
  benchmark::RegisterBenchmark("fold/sin/extended", FoldSine, TPrecision::Extended);
  benchmark::RegisterBenchmark("fold/multiply/arbitrary40", FoldHugeMultiply);
  benchmark::RegisterBenchmark("direct/complex_multiply", DirectComplexMultiply);
  benchmark::RegisterBenchmark("direct/sin", DirectSine);
  benchmark::Initialize(&argc, argv);
  TRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ratio = [](const char* name, const char* fold, const char* direct) {
    if (gTimes.count(fold) && gTimes.count(direct) && gTimes[direct] > 0)
      std::printf("ratio %s %.1f\n", name, gTimes[fold] / gTimes[direct]);
  };
  ratio("fold_complex_multiply_double", "fold/complex_multiply/double", "direct/complex_multiply");
  ratio("fold_sin_double", "fold/sin/double", "direct/sin");
  for (const auto& [name, seconds] : gTimes)
    if (name.rfind("fold/", 0) == 0) {
      std::string label = name.substr(5);
      for (char& c : label)
        if (c == '/') c = '_';
      std::printf("time %s_10000_folds_ms %.2f\n", label.c_str(), seconds * 10000 * 1e3);
    }
  return 0;
}
