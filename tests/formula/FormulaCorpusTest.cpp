// Every entry of the Fractint formula files that the checker accepts compiles to
// native code and runs at 64 points at all three precisions without a crash or a
// hang (a watchdog stops any point that runs too long and fails the test).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "CorpusSupport.h"
#include "FormulaHarness.h"
#include "library/CompEntries.h"

namespace zb::test {
namespace {

// Arbitrary-precision transcendental functions are slow under the sanitizers;
// there the arbitrary-precision run takes every fourth point.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kArbitraryPointStep = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kArbitraryPointStep = 4;
#else
constexpr int kArbitraryPointStep = 1;
#endif
#else
constexpr int kArbitraryPointStep = 1;
#endif

std::vector<std::string> EntryNames(const std::string& fileName) {
  TEntryCollection& collection = FileManager().Open(fileName);
  std::vector<std::string> names;
  {
    TScopedLock lock(collection.CriticalSection());
    for (int i = 0; i < collection.Count(); ++i)
      if (!NamesEqual(collection.Items(i).Name, "comment")) names.push_back(collection.Items(i).Name);
  }
  FileManager().Release(collection);
  return names;
}

class CorpusFormulas : public ::testing::TestWithParam<TPrecision> {};

TEST_P(CorpusFormulas, CompileAndRun) {
  const std::filesystem::path folder = test::FractintCorpus();
  ZB_SKIP_WITHOUT_CORPUS(folder);
  int compiled = 0, rejected = 0;
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    if (file.path().extension() != ".frm") continue;
    for (const std::string& entry : EntryNames(file.path().string())) {
      SCOPED_TRACE(file.path().filename().string() + ":" + entry);
      TFormulaCode formula;
      TInsideColoringCode inside;
      TOutsideColoringCode outside;
      formula.SetPrecision(GetParam(), 24);
      ErrorManager().SetCurrent(&formula);
      formula.SelectEntry(file.path().string(), entry);
      ErrorManager().SetCurrent(nullptr);
      if (formula.HasError() || formula.Empty()) {
        ++rejected;
        continue;
      }
      ++compiled;
      TFormulaRun run(formula, inside, outside);
      run.SetPeriodicity(1, 0.01L);
      std::mutex lock;
      std::condition_variable changed;
      bool done = false, stopped = false;
      std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(20), [&] { return done; })) {
          stopped = true;
          run.Stop();
        }
      });
      // Few iterations at arbitrary precision keep the sanitizer runs short.
      const bool arbitrary = GetParam() == TPrecision::Arbitrary;
      const int maxIter = arbitrary ? 2 : 20;
      for (int k = 0; k < 64 && !run.Stopped(); k += arbitrary ? kArbitraryPointStep : 1) {
        const double re = -2.0 + 4.0 * (k % 8) / 7, im = -1.5 + 3.0 * (k / 8) / 7;
        run.RunPoint(std::to_string(re), std::to_string(im), maxIter);
        EXPECT_GE(run.Iterations(), 1);
        EXPECT_LE(run.Iterations(), maxIter);
      }
      {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
      }
      changed.notify_all();
      watchdog.join();
      EXPECT_FALSE(stopped) << "the formula hung";
    }
  }
  EXPECT_GT(compiled, 100);
  RecordProperty("rejected", rejected);
}

// The loop keeps Z in registers where it can; at extended precision and, with the
// 53-bit precision control, at double precision that must give what the code gives
// with Z in the record only: the same counts, z and index at every point,
// periodicity checking on. Only values outside the double range may differ (the
// registers keep going where a double overflows to infinity or underflows to zero),
// so finite results are compared by value (a zero's sign is underflow noise) and
// infinite or NaN ones not at all.
class CorpusZInRegisters : public ::testing::TestWithParam<TPrecision> {};

TEST_P(CorpusZInRegisters, ChangesNoResult) {
  const std::filesystem::path folder = test::FractintCorpus();
  ZB_SKIP_WITHOUT_CORPUS(folder);
  struct TPointResult {
    int Iterations;
    long double Values[3];
  };
  int kept = 0, compared = 0, outOfRange = 0;
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    if (file.path().extension() != ".frm") continue;
    for (const std::string& entry : EntryNames(file.path().string())) {
      SCOPED_TRACE(file.path().filename().string() + ":" + entry);
      std::vector<TPointResult> results[2];
      bool usedRegisters = false;
      for (int keep = 0; keep < 2; ++keep) {
        TFormulaCode formula;
        TInsideColoringCode inside;
        TOutsideColoringCode outside;
        formula.SetKeepZInRegisters(keep == 1);
        formula.SetPrecision(GetParam(), 0);
        ErrorManager().SetCurrent(&formula);
        formula.SelectEntry(file.path().string(), entry);
        ErrorManager().SetCurrent(nullptr);
        if (formula.HasError() || formula.Empty()) break;
        if (keep == 0) {
          EXPECT_FALSE(formula.ZInRegisters());
        } else {
          usedRegisters = formula.ZInRegisters();
        }
        TFormulaRun run(formula, inside, outside);
        run.SetPeriodicity(1, 0.01L);
        for (int k = 0; k < 64; ++k) {
          const double re = -2.0 + 4.0 * (k % 8) / 7, im = -1.5 + 3.0 * (k / 8) / 7;
          run.RunPoint(std::to_string(re), std::to_string(im), 50);
          results[keep].push_back({run.Iterations(), {run.ZValue(0), run.ZValue(1), run.IndexValue()}});
        }
      }
      if (results[1].empty()) continue;
      ++compared;
      kept += usedRegisters;
      for (std::size_t k = 0; k < results[0].size(); ++k) {
        const TPointResult& a = results[0][k];
        const TPointResult& b = results[1][k];
        EXPECT_EQ(a.Iterations, b.Iterations) << "point " << k;
        for (int v = 0; v < 3; ++v) {
          if (!std::isfinite(a.Values[v]) || !std::isfinite(b.Values[v])) {
            outOfRange += std::isfinite(a.Values[v]) != std::isfinite(b.Values[v]);
            continue;
          }
          EXPECT_EQ(a.Values[v], b.Values[v]) << "point " << k << " value " << v;
        }
      }
    }
  }
  EXPECT_GT(compared, 100);
  EXPECT_GT(kept, compared / 3);  // many loops qualify: the comparison is not empty
  RecordProperty("kept", kept);
  RecordProperty("outOfRange", outOfRange);
}

INSTANTIATE_TEST_SUITE_P(Precisions, CorpusZInRegisters,
                         ::testing::Values(TPrecision::Double, TPrecision::Extended),
                         [](const ::testing::TestParamInfo<TPrecision>& param) {
                           return param.param == TPrecision::Double ? "Double" : "Extended";
                         });

INSTANTIATE_TEST_SUITE_P(Precisions, CorpusFormulas,
                         ::testing::Values(TPrecision::Double, TPrecision::Extended, TPrecision::Arbitrary),
                         [](const ::testing::TestParamInfo<TPrecision>& param) {
                           return param.param == TPrecision::Double     ? "Double"
                                  : param.param == TPrecision::Extended ? "Extended"
                                                                        : "Arbitrary";
                         });

}  // namespace
}  // namespace zb::test
