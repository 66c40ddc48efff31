// Times a whole document calculation on the thread engine: the 1920x1080 built-in
// Mandelbrot view (centre -0.75/0, magnification 1, maximum iterations 1000,
// periodicity off), the document configured for two worker threads (MinThreads =
// MaxThreads = 2) against one. Prints "ratio threads_2 VALUE" (wall time with two
// threads / wall time with one), each from the fastest of the repetitions. The
// strips must keep both cores busy to the end for the ratio to approach 0.5.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compiler/CompLexical.h"
#include "engine/FracCalculation.h"
#include "model/FracFormula.h"
#include "model/FracMain.h"
#include "model/FracMapping.h"

namespace {

using namespace zb;
namespace fs = std::filesystem;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kMaxIter = 1000;

class TBenchDocument : public TCustomFractal {
 public:
  ~TBenchDocument() override { SetCalculation(nullptr); }
  bool SeveralThreads() const override { return true; }
};

void Calculate(benchmark::State& state, int threads) {
  const fs::path folder = fs::temp_directory_path() / ("zb-bench-threads-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path entry = folder / "mandelbrot.zfm";
  std::ofstream(entry, std::ios::binary) << "Mandelbrot {\nbuiltin:\n  type = 1\n}\n";

  TBenchDocument document;
  document.SetImageSize(kWidth, kHeight);
  TLayer& layer = document.Layers().Items(0);
  TLocation location;
  location.CenterReal = "-0.75";
  location.CenterImaginary = "0";
  location.Magnification = "1";
  layer.Mapping().SetLocation(location);
  ErrorManager().SetCurrent(&layer.Formula());
  layer.Formula().SelectEntry(entry.string(), "Mandelbrot");
  ErrorManager().SetCurrent(nullptr);
  if (layer.Formula().HasError()) {
    state.SkipWithError(layer.Formula().ErrorText().c_str());
    return;
  }
  layer.Formula().MaxIterations().SetValue(kMaxIter);
  layer.Formula().Periodicity().SetValue(0);
  TCalculationSettings settings;
  settings.Threads.SeveralThreads = true;
  settings.Threads.MinThreads = threads;
  settings.Threads.MaxThreads = threads;
  // Both runs at the process's own priority: a lowered one would measure the other
  // work on the machine instead.
  settings.Threads.Priority = TCommonThread::kPriorityNormal;
  auto calculation = std::make_unique<TDocumentCalculation>(document, settings);
  TDocumentCalculation& documentCalculation = *calculation;
  document.SetCalculation(std::move(calculation));

  for (auto _ : state) {
    layer.StartCalculation();
    documentCalculation.WaitUntilIdle();
  }
  std::error_code error;
  fs::remove_all(folder, error);
}

class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  TRatioReporter() : ConsoleReporter(OO_Tabular) {}
  // The fastest of the repetitions: other work on the machine only adds time.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find("/"));
      const double time = run.GetAdjustedRealTime();
      const auto found = FTimes.find(name);
      if (found == FTimes.end() || time < found->second) FTimes[name] = time;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> FTimes;
};

}  // namespace

int main(int argc, char** argv) {
  constexpr int kRepetitions = 3;
  const auto add = [](const char* name, int threads) {
    benchmark::RegisterBenchmark(name, [threads](benchmark::State& s) { Calculate(s, threads); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(2)
        ->Repetitions(kRepetitions);
  };
  add("threads1", 1);
  add("threads2", 2);
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto one = reporter.FTimes.find("threads1");
  const auto two = reporter.FTimes.find("threads2");
  if (one != reporter.FTimes.end() && two != reporter.FTimes.end() && one->second > 0)
    std::printf("ratio threads_2 %.3f\n", two->second / one->second);
  return 0;
}
