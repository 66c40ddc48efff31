// Layer statistics: the histogram buckets, the timed flush of a compute's counts
// (also across the tick's wrap), the clamp to the total, the not-counting flag,
// and a compute flushing while it calculates and when it stops.
#include "engine/FracStatistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/FracCompute.h"
#include "engine/FracImage.h"
#include "engine/FracMethods.h"
#include "model/FracColoring.h"
#include "model/FracFormula.h"
#include "model/FracMapping.h"

namespace zb::test {
namespace {

// Tests for the layer statistics. A compute gathers iteration counts into its own counters: an
// inside count, the lowest and highest outside counts, and a 256-bucket histogram whose shift is
// chosen from the maximum. Flush adds to the shared layer only what changed since the previous
// flush, and only once more than the flush interval has passed on a 32-bit tick that may wrap, or
// when forced. The layer clamps Done and Calculated to its total and reports progress as Done over
// total. The fixture's clock records the layer's Done on each reading, so flushes can be watched
// while a pass runs.
TEST(Statistics, HistogramShiftIsTheLeastThatFitsTheMaximum) {
  struct TCase {
    int Max;
    int Shift;
  };
  const TCase cases[] = {{1, 0},   {2, 0},   {256, 0},  {257, 1},
                         {512, 1}, {513, 2}, {1000, 2}, {std::numeric_limits<int>::max(), 23}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Max);
    EXPECT_EQ(HistogramShift(c.Max), c.Shift);
    // The shift is chosen so that the largest outside count lands in the last bucket or below. For
    // 1000, 999 >> 2 is 249, which is below 256, while 999 >> 1 is 499, so 2 is the least shift
    // that fits; for the int maximum the least shift is 23.
    const auto top = static_cast<unsigned>(c.Max - 1);
    EXPECT_LT(top >> c.Shift, 256u);
    if (c.Shift > 0) {
      EXPECT_GE(top >> (c.Shift - 1), 256u);
    }
  }
}

TEST(Statistics, CountFillsBucketsAndExtremesOfOutsidePixels) {
  TComputeStatistics counts;
  const int kMax = 1000;  // shift 2
  // The two counts equal to kMax are inside pixels, so they add to Inside and not to the
  // histogram. An outside count k goes to bucket (k - 1) >> shift, and 0 shares bucket 0 with 1.
  for (int k : {1, 0, 5, 999, 1000, 1000, 9}) counts.Count(k, kMax);
  EXPECT_EQ(counts.Done, 7);
  EXPECT_EQ(counts.Calculated, 7);
  EXPECT_EQ(counts.Inside, 2);
  EXPECT_EQ(counts.Lowest, 1);  // 0 iterations does not count as a lowest value
  EXPECT_EQ(counts.Highest, 999);
  EXPECT_EQ(counts.Histogram[0], 2);    // k = 1 and k = 0
  EXPECT_EQ(counts.Histogram[1], 1);    // (5 - 1) >> 2
  EXPECT_EQ(counts.Histogram[2], 1);    // (9 - 1) >> 2
  EXPECT_EQ(counts.Histogram[249], 1);  // (999 - 1) >> 2
  // CountDone raises Done without raising Calculated.
  counts.CountDone(3);
  EXPECT_EQ(counts.Done, 10);
  EXPECT_EQ(counts.Calculated, 7);
}

TEST(Statistics, FlushWaitsMoreThanTheIntervalAlsoAcrossTheWrap) {
  struct TCase {
    const char* Name;
    std::uint32_t Last, Now;
    bool Force, Flushes;
  };
  // The difference Now - Last is taken modulo 2^32 and must be strictly more than 100. 0x60 -
  // 0xFFFFFFF0 is 0x70, which is 112, so it flushes; 0x10 - 0xFFFFFFF0 is 0x20, which is 32, so it
  // waits.
  const TCase cases[] = {
      {"100 ms", 1000, 1100, false, false},
      {"101 ms", 1000, 1101, false, true},
      {"forced", 1000, 1000, true, true},
      {"wrapped, 112 ms", 0xFFFFFFF0u, 0x60, false, true},
      {"wrapped, 32 ms", 0xFFFFFFF0u, 0x10, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLayerStatistics layer;
    layer.Reset(100, 50);
    TComputeStatistics counts;
    counts.BeginPass(true, c.Last);
    counts.Count(7, 50);
    EXPECT_EQ(counts.Flush(layer, c.Now, c.Force), c.Flushes);
    EXPECT_EQ(layer.Values().Done, c.Flushes ? 1 : 0);
    // A flush moves FlushTick to Now, and a skipped flush leaves the tick from BeginPass
    // unchanged.
    EXPECT_EQ(counts.FlushTick, c.Flushes ? c.Now : c.Last);
  }
}

TEST(Statistics, FlushesAddOnlyWhatIsNewAndComputesAddUp) {
  TLayerStatistics layer;
  layer.Reset(20, 100);
  TComputeStatistics a, b;
  a.BeginPass(true, 0);
  b.BeginPass(true, 0);
  a.Count(40, 100);
  a.Count(100, 100);
  a.Flush(layer, 0, true);
  // With maximum 100 the shift is 0, so count k lands in bucket k - 1, giving 39, 11, 2 and 69
  // below; 100 is inside.
  a.Flush(layer, 0, true);  // nothing new: nothing added
  a.Count(12, 100);
  b.Count(3, 100);
  b.Count(70, 100);
  b.CountDone(2);
  // Not forced, but 500 - 0 is more than the interval, so a's third pixel is flushed. Done is a's
  // 3 plus b's 2 counted and 2 done, which makes 7.
  a.Flush(layer, 500, false);
  b.Flush(layer, 0, true);
  const TLayerStatisticsValues v = layer.Values();
  EXPECT_EQ(v.Done, 7);
  EXPECT_EQ(v.Calculated, 5);
  EXPECT_EQ(v.Inside, 1);
  EXPECT_EQ(v.Lowest, 3);
  EXPECT_EQ(v.Highest, 70);
  EXPECT_EQ(v.Histogram[39], 1);
  EXPECT_EQ(v.Histogram[11], 1);
  EXPECT_EQ(v.Histogram[2], 1);
  EXPECT_EQ(v.Histogram[69], 1);
  EXPECT_EQ(std::accumulate(v.Histogram.begin(), v.Histogram.end(), 0), 4);
  EXPECT_DOUBLE_EQ(layer.Progress(), 7.0 / 20.0);
}

TEST(Statistics, DoneAndCalculatedAreClampedToTheTotal) {
  TLayerStatistics layer;
  layer.Reset(3, 10);
  TComputeStatistics counts;
  // Five counted pixels against a total of 3 leave Done and Calculated at 3 and progress at
  // exactly 1.
  for (int i = 0; i < 5; ++i) counts.Count(2, 10);
  counts.Flush(layer, 0, true);
  EXPECT_EQ(layer.Values().Done, 3);
  EXPECT_EQ(layer.Values().Calculated, 3);
  EXPECT_DOUBLE_EQ(layer.Progress(), 1.0);
  layer.Reset(0, 10);
  // A zero total gives progress 0 rather than a division by zero.
  EXPECT_EQ(layer.Progress(), 0.0);
}

TEST(Statistics, ResetAndRestoreDeriveShiftAndLastBucket) {
  TLayerStatistics layer;
  layer.Reset(64, 1000);
  EXPECT_EQ(layer.Values().Shift, 2);
  // LastBucket is (MaxIterations - 2) >> Shift: (1000 - 2) >> 2 is 249, and below (300 - 2) >> 1
  // is 149.
  EXPECT_EQ(layer.Values().LastBucket, 249);
  TLayerStatisticsValues loaded;
  loaded.Total = 10;
  loaded.MaxIterations = 300;
  loaded.Done = 12;  // more than the total
  loaded.Calculated = -1;
  loaded.Inside = 4;
  // Restore derives Shift and LastBucket again and clamps Done into 0..Total, so 12 becomes 10 and
  // -1 becomes 0.
  layer.Restore(loaded);
  const TLayerStatisticsValues v = layer.Values();
  EXPECT_EQ(v.Shift, 1);
  EXPECT_EQ(v.LastBucket, 149);
  EXPECT_EQ(v.Done, 10);
  EXPECT_EQ(v.Calculated, 0);
  EXPECT_EQ(v.Inside, 4);
}

// A layer with a built-in Mandelbrot, calculated linearly, and a clock that
// advances one millisecond per reading and wraps during the pass.
class ComputeStatisticsFixture : public ::testing::Test {
 protected:
  static constexpr int kWidth = 24, kHeight = 16, kMax = 50;
  ComputeStatisticsFixture() : FLayer(kWidth, kHeight) {
    FLayer.SetLocation("-0.75", "0", "1.5");
    FLayer.SelectFormula("builtin:\n  type = 1\n", kMax);
    FLayer.Prepare();
  }
  TComputeSources Sources() {
    TComputeSources sources = FLayer.Sources();
    sources.Clock = [this] {
      FDoneSeen.push_back(FLayer.Statistics.Values().Done);
      // Each clock reading first records the Done the layer holds at that moment, then returns the
      // next tick. Starting 256 ticks below the wrap, the 384-pixel pass crosses it.
      return FTick++;
    };
    return sources;
  }

  TTestLayer FLayer;
  std::uint32_t FTick = 0xFFFFFF00u;
  std::vector<std::int64_t> FDoneSeen;
};

TEST_F(ComputeStatisticsFixture, ACalculationFlushesWhileItRunsAndAtItsEnd) {
  FLayer.Statistics.Reset(kWidth * kHeight, kMax);
  TComputeLinear compute(Sources(), {0, 0, kWidth, kHeight});
  compute.Execute();
  ASSERT_EQ(compute.State(), TComputeState::Complete);
  const TLayerStatisticsValues v = FLayer.Statistics.Values();
  const TComputeStatistics& own = compute.Statistics();
  EXPECT_EQ(v.Done, kWidth * kHeight);
  // The casts compare only the counters, so after the final flush the layer holds exactly what
  // this one compute counted.
  EXPECT_EQ(static_cast<const TStatisticsCounters&>(v), static_cast<const TStatisticsCounters&>(own));
  EXPECT_GT(v.Inside, 0);
  EXPECT_GT(v.Highest, v.Lowest);
  // Pixel by pixel (one tick each) the layer lags at most one interval behind,
  // and it saw flushes before the end.
  std::int64_t lastSeen = 0;
  for (std::size_t i = 1; i < FDoneSeen.size(); ++i) {
    // Reading i comes after i - 1 pixels, because set-up reads the clock once first. Readings
    // after the last pixel are skipped.
    const auto calculated = static_cast<std::int64_t>(i) - 1;  // set-up reads the clock first
    if (calculated > kWidth * kHeight) break;
    EXPECT_LE(calculated - FDoneSeen[i], std::int64_t{kStatisticsFlushInterval} + 1) << i;
    lastSeen = std::max(lastSeen, FDoneSeen[i]);
  }
  // Some flush reached the layer before the end, and the final flush came after the last clock
  // reading, so no reading saw the full total.
  EXPECT_GT(lastSeen, 0);
  EXPECT_LT(lastSeen, kWidth * kHeight);
}

TEST_F(ComputeStatisticsFixture, AStoppedPassFlushesWhatItDid) {
  FLayer.Statistics.Reset(kWidth * kHeight, kMax);
  TComputeLinear compute(Sources(), {0, 0, kWidth, kHeight});
  // Stopping before Execute still lets the pass calculate and flush one pixel.
  compute.Stop();
  compute.Execute();
  ASSERT_EQ(compute.State(), TComputeState::Stopped);
  EXPECT_EQ(FLayer.Statistics.Values().Done, 1);
  compute.Execute();
  ASSERT_EQ(compute.State(), TComputeState::Complete);
  // The stopped pixel is calculated again on resume and counted again; the
  // total caps the count.
  EXPECT_EQ(FLayer.Statistics.Values().Done, kWidth * kHeight);
}

TEST_F(ComputeStatisticsFixture, NothingIsCountedWhileTheLayerIsNotCounting) {
  FLayer.Statistics.Reset(kWidth * kHeight, kMax);
  FLayer.Statistics.SetNotCounting(true);
  TComputeLinear compute(Sources(), {0, 0, kWidth, kHeight});
  compute.Execute();
  // With counting off, the layer stays exactly as Reset left it: shift 0 for maximum 50 and last
  // bucket 48.
  EXPECT_EQ(FLayer.Statistics.Values(), [] {
    TLayerStatisticsValues fresh;
    fresh.Total = kWidth * kHeight;
    fresh.MaxIterations = kMax;
    fresh.Shift = 0;
    fresh.LastBucket = kMax - 2;
    return fresh;
  }());
  EXPECT_EQ(compute.Statistics().Done, 0);
}

TEST_F(ComputeStatisticsFixture, StripsOnTwoThreadsFlushIntoOneLayer) {
  FLayer.Statistics.Reset(kWidth * kHeight, kMax);
  TComputeSources sources = FLayer.Sources();
  std::atomic<std::uint32_t> tick{0};
  // Both strips share one atomic tick that advances 7 per reading, so either thread passes the
  // interval after about fifteen readings and the two threads flush concurrently.
  sources.Clock = [&tick] { return tick.fetch_add(7); };  // a flush every few pixels
  TComputeLinear left(sources, {0, 0, kWidth / 2, kHeight});
  TComputeLinear right(sources, {kWidth / 2, 0, kWidth, kHeight});
  std::thread other([&] { right.Execute(); });
  left.Execute();
  other.join();
  TStatisticsCounters sum = left.Statistics();
  const TStatisticsCounters& r = right.Statistics();
  sum.Done += r.Done;
  sum.Calculated += r.Calculated;
  sum.Inside += r.Inside;
  sum.Lowest = std::min(sum.Lowest, r.Lowest);
  sum.Highest = std::max(sum.Highest, r.Highest);
  for (std::size_t i = 0; i < sum.Histogram.size(); ++i) sum.Histogram[i] += r.Histogram[i];
  // The layer must equal the merge of both computes' counters: sums, min of lowest, max of highest
  // and per-bucket sums. This shows that no concurrent flush was lost.
  EXPECT_EQ(static_cast<const TStatisticsCounters&>(FLayer.Statistics.Values()), sum);
  EXPECT_DOUBLE_EQ(FLayer.Statistics.Progress(), 1.0);
}

}  // namespace
}  // namespace zb::test
