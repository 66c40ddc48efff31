// Times compiled formula code: Mandelbrot written in the formula language against
// the same loop written by hand in C++ (double), and recompiling a 50-line formula
// after a parameter change. Prints "ratio mandelbrot VALUE" (language time / C++
// time) and "time recompile_ms VALUE", each from the fastest of five repetitions.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "codegen/FracAbstractFormula.h"
#include "compiler/CompParameters.h"

namespace {

namespace fs = std::filesystem;
using namespace zb;

constexpr int kMaxIter = 500;
constexpr int kColumns = 48, kRows = 32;

struct TPoint {
  double Re, Im;
  std::string ReText, ImText;
};

std::vector<TPoint> Grid() {
  std::vector<TPoint> points;
  for (int row = 0; row < kRows; ++row)
    for (int column = 0; column < kColumns; ++column) {
      TPoint p;
      p.Re = -2.1 + 2.7 * column / (kColumns - 1);
      p.Im = -1.2 + 2.4 * row / (kRows - 1);
      p.ReText = PrecisionText(p.Re, TPrecision::Double);
      p.ImText = PrecisionText(p.Im, TPrecision::Double);
      points.push_back(p);
    }
  return points;
}

fs::path Folder() {
  static const fs::path folder = [] {
    fs::path path = fs::temp_directory_path() / ("zb-bench-formula-" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }();
  return folder;
}

std::string WriteEntry(const std::string& name, const std::string& body) {
  const fs::path path = Folder() / (name + ".zfm");
  std::ofstream(path, std::ios::binary) << name << " {\n" << body << "\n}\n";
  return path.string();
}

void Language(benchmark::State& state) {
  TFormulaCode formula;
  TInsideColoringCode inside;
  TOutsideColoringCode outside;
  formula.SelectEntry(WriteEntry("Mandel", "z = 0:\n  z = sqr(z) + #pixel\n  |z| < 4"), "Mandel");
  if (formula.HasError()) {
    state.SkipWithError(formula.ErrorText().c_str());
    return;
  }
  TFormulaRun run(formula, inside, outside);
  const std::vector<TPoint> points = Grid();
  long total = 0;
  for (auto _ : state) {
    for (const TPoint& p : points) {
      run.RunPoint(p.Re, p.Im, kMaxIter);
      total += run.Iterations();
    }
  }
  benchmark::DoNotOptimize(total);
}

void HandWritten(benchmark::State& state) {
  const std::vector<TPoint> points = Grid();
  long total = 0;
  for (auto _ : state) {
    for (const TPoint& p : points) {
      double x = 0, y = 0;
      int n = 1;
      for (;; ++n) {
        const double xx = x * x, yy = y * y;
        y = 2 * x * y + p.Im;
        x = xx - yy + p.Re;
        if (!(x * x + y * y < 4) || n == kMaxIter) break;
      }
      benchmark::DoNotOptimize(x);
      total += n;
    }
  }
  benchmark::DoNotOptimize(total);
}

// A 50-line formula with a parameter; every iteration changes the parameter,
// which compiles the code again from the checked tree.
void Recompile(benchmark::State& state) {
  std::string body = "init:\n  z = 0\n  complex w = @start\n  float s = 0\n";
  for (int i = 0; i < 40; ++i)
    body += "  s = s + sin(real(w) * " + std::to_string(i + 1) + ".5) * cabs(w + " + std::to_string(i) + ")\n";
  body += "loop:\n  z = sqr(z) + #pixel + s * 1e-9\nbailout:\n  |z| < @bailout\n";
  body += "default:\n  complex param start\n    default = (0.5, 0.25)\n  endparam\n";
  body += "  float param bailout\n    default = 4\n  endparam\n";
  TFormulaCode formula;
  formula.SelectEntry(WriteEntry("Long", body), "Long");
  if (formula.HasError()) {
    state.SkipWithError(formula.ErrorText().c_str());
    return;
  }
  const int index = formula.Params().IndexOf("bailout", kValueParams);
  auto& bailout = static_cast<TFloatParam&>(formula.Params().Items(index));
  int k = 0;
  for (auto _ : state) {
    bailout.SetValue(std::to_string(4 + (++k % 7)));  // the change recompiles the code
    if (formula.HasError() || !formula.HasCode()) state.SkipWithError("recompile failed");
  }
}

class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the closing "ratio" lines must start clean for whoever reads them.
  TRatioReporter() : ConsoleReporter(OO_Tabular) {}
  // The fastest of the repetitions of each benchmark: other work on the machine
  // only ever adds time, so the minimum is the steadiest figure for a ratio.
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
  benchmark::RegisterBenchmark("mandelbrot/language", Language)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
  benchmark::RegisterBenchmark("mandelbrot/cpp", HandWritten)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
  benchmark::RegisterBenchmark("recompile", Recompile)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto language = reporter.FTimes.find("mandelbrot/language");
  const auto cpp = reporter.FTimes.find("mandelbrot/cpp");
  if (language != reporter.FTimes.end() && cpp != reporter.FTimes.end() && cpp->second > 0)
    std::printf("ratio mandelbrot %.3f\n", language->second / cpp->second);
  const auto recompile = reporter.FTimes.find("recompile");
  if (recompile != reporter.FTimes.end()) std::printf("time recompile_ms %.4f\n", recompile->second);
  std::error_code error;
  fs::remove_all(Folder(), error);
  return 0;
}
