/*
 * Counts iteration results per compute and merges them into per-layer totals. Each compute's
 * TComputeStatistics counts on its own thread through Count and CountDone. Flush hands only the
 * difference since its previous flush to TLayerStatistics::Add, then remembers the current counts
 * in Flushed so nothing is added twice. TLayerStatistics keeps the totals under its lock. Reset
 * starts a calculation and Restore loads saved values; both derive Shift and LastBucket from the
 * maximum iterations.
 */
#include "engine/FracStatistics.h"

#include <algorithm>
#include <bit>

namespace zb {

namespace {

int LastBucketOf(int maxIterations, int shift) {
  // The largest outside count is maximum - 1, in bucket (maximum - 2) >> shift.
  return maxIterations >= 2 ? (maxIterations - 2) >> shift : 0;
}

// A minimum that treats 0 as no value yet: Lower(0, 7) is 7 and Lower(5, 7) is 5.
std::int32_t Lower(std::int32_t a, std::int32_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

}  // namespace

// The least shift that fits maximum-1 into 256 buckets. For a maximum of 1000, bit_width(999) is
// 10, so the shift is 2; any maximum up to 256 gives 0.
int HistogramShift(int maxIterations) {
  const auto top = static_cast<std::uint32_t>(std::max(maxIterations - 1, 0));
  return std::max(static_cast<int>(std::bit_width(top)) - 8, 0);
}

// ---------------------------------------------------------------- TComputeStatistics

void TComputeStatistics::Count(int iterations, int maxIterations) {
  if (!Counting) return;
  ++Done;
  ++Calculated;
  // Inside pixels raise only Inside; they never touch the histogram, Lowest or Highest.
  if (iterations >= maxIterations) {
    ++Inside;
    return;
  }
  Shift = HistogramShift(maxIterations);
  // Counts 0 and 1 both land in bucket 0. With shift 2, 5 iterations go to (5-1)>>2 = bucket 1.
  // The clamp keeps any count beyond the expected range in the last slot.
  const int bucket = (iterations >= 1 ? iterations - 1 : iterations) >> Shift;
  ++Histogram[static_cast<std::size_t>(std::clamp(bucket, 0, kHistogramSize - 1))];
  Lowest = Lower(Lowest, iterations);
  Highest = std::max(Highest, iterations);
}

void TComputeStatistics::BeginPass(bool counting, std::uint32_t now) {
  Counting = counting;
  FlushTick = now;
}

bool TComputeStatistics::Flush(TLayerStatistics& layer, std::uint32_t now, bool force) {
  // Unsigned subtraction keeps the interval right across a tick wrap: now 50 after a FlushTick of
  // 4294967250 gives 96, so there is still no flush.
  if (!force && now - FlushTick <= kStatisticsFlushInterval) return false;
  TStatisticsCounters difference;
  difference.Done = Done - Flushed.Done;
  difference.Calculated = Calculated - Flushed.Calculated;
  difference.Inside = Inside - Flushed.Inside;
  // Lowest and Highest are sent whole, not as differences, because Add merges them by minimum and
  // maximum, so sending them again changes nothing.
  difference.Lowest = Lowest;
  difference.Highest = Highest;
  for (std::size_t i = 0; i < Histogram.size(); ++i)
    difference.Histogram[i] = Histogram[i] - Flushed.Histogram[i];
  layer.Add(difference);
  // Only the TStatisticsCounters part is copied, and the next flush subtracts from it.
  Flushed = *this;
  FlushTick = now;
  return true;
}

// ---------------------------------------------------------------- TLayerStatistics

void TLayerStatistics::Reset(std::int64_t total, int maxIterations) {
  TScopedLock lock(FLock);
  FValues = {};
  FValues.Total = std::max<std::int64_t>(total, 0);
  FValues.MaxIterations = maxIterations;
  FValues.Shift = HistogramShift(maxIterations);
  FValues.LastBucket = LastBucketOf(maxIterations, FValues.Shift);
}

void TLayerStatistics::Restore(const TLayerStatisticsValues& values) {
  TScopedLock lock(FLock);
  FValues = values;
  FValues.Total = std::max<std::int64_t>(values.Total, 0);
  // Total is first made non-negative, and Done and Calculated are then clamped into 0..Total.
  // Inside and the histogram are taken as given.
  FValues.Done = std::clamp<std::int64_t>(values.Done, 0, FValues.Total);
  FValues.Calculated = std::clamp<std::int64_t>(values.Calculated, 0, FValues.Total);
  FValues.Shift = HistogramShift(values.MaxIterations);
  FValues.LastBucket = LastBucketOf(values.MaxIterations, FValues.Shift);
}

TLayerStatisticsValues TLayerStatistics::Values() const {
  TScopedLock lock(FLock);
  return FValues;
}

double TLayerStatistics::Progress() const {
  TScopedLock lock(FLock);
  if (FValues.Total <= 0) return 0;
  return static_cast<double>(FValues.Done) / static_cast<double>(FValues.Total);
}

void TLayerStatistics::SetNotCounting(bool notCounting) {
  TScopedLock lock(FLock);
  FNotCounting = notCounting;
}

bool TLayerStatistics::NotCounting() const {
  TScopedLock lock(FLock);
  return FNotCounting;
}

void TLayerStatistics::Add(const TStatisticsCounters& difference) {
  TScopedLock lock(FLock);
  // The clamp keeps Done and Calculated within 0..Total even when the flushed counts add up to
  // more.
  FValues.Done = std::clamp<std::int64_t>(FValues.Done + difference.Done, 0, FValues.Total);
  FValues.Calculated = std::clamp<std::int64_t>(FValues.Calculated + difference.Calculated, 0, FValues.Total);
  FValues.Inside += difference.Inside;
  FValues.Lowest = Lower(FValues.Lowest, difference.Lowest);
  FValues.Highest = std::max(FValues.Highest, difference.Highest);
  for (std::size_t i = 0; i < FValues.Histogram.size(); ++i) FValues.Histogram[i] += difference.Histogram[i];
}

}  // namespace zb
