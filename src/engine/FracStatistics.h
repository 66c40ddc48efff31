#pragma once
// Statistics of a layer's calculation.
//
//   TStatisticsCounters   the counts: pixels done, calculated (not guessed),
//                         inside, the lowest and highest iteration count of outside
//                         pixels (0: none yet) and a 256-bucket histogram of the
//                         outside counts.
//   TComputeStatistics    one compute's running counts, the counts it last
//                         flushed and the tick of that flush. Owned by the compute
//                         and used only on its calculating thread.
//   TLayerStatistics      one layer's totals with the total pixel count and the
//                         maximum iterations. Guarded by its own critical section
//                         (taken after the layer engine's and the thread's locks,
//                         never before them); every member function takes it.
//
// An outside pixel with k iterations falls into bucket ((k >= 1 ? k - 1 : k) >>
// shift), shift being the least s >= 0 with (maximum - 1) >> s < 256; the last
// bucket is the one an outside pixel with maximum - 1 iterations reaches.
//
// A compute flushes what it counted since its last flush into the layer when more
// than 100 ms passed by the millisecond tick (the tick wraps after 49.7 days; the
// difference is taken modulo 2^32) and at the end of its pass. Pixels done and
// calculated never exceed the layer's total. While the layer's not-counting flag is
// set (an anti-aliasing pass runs), computes count nothing; a pass that still
// reports its own progress adds to Done directly.

#include <array>
#include <cstdint>

#include "shell/CommonLocks.h"

namespace zb {

inline constexpr int kHistogramSize = 256;
// Milliseconds between two flushes of a running compute.
inline constexpr std::uint32_t kStatisticsFlushInterval = 100;

// The histogram shift for a maximum iteration count.
int HistogramShift(int maxIterations);

struct TStatisticsCounters {
  std::int64_t Done = 0;
  std::int64_t Calculated = 0;
  std::int64_t Inside = 0;
  std::int32_t Lowest = 0;  // of outside pixels; 0: none yet
  std::int32_t Highest = 0;
  std::array<std::int32_t, kHistogramSize> Histogram{};
  bool operator==(const TStatisticsCounters&) const = default;
};

class TLayerStatistics;

struct TComputeStatistics : TStatisticsCounters {
  int Shift = 0;
  // False while the layer's not-counting flag was set when the pass began.
  bool Counting = true;
  // What the last flush handed to the layer, and its tick.
  TStatisticsCounters Flushed;
  std::uint32_t FlushTick = 0;

  // A calculated pixel with k iterations (inside when k reaches the maximum).
  void Count(int iterations, int maxIterations);
  // Pixels done without calculation (guessed, a transformation's solid colour).
  void CountDone(std::int64_t pixels = 1) {
    if (Counting) Done += pixels;
  }
  // Starts a pass at tick `now`: the counts already flushed stay flushed.
  void BeginPass(bool counting, std::uint32_t now);
  // Adds the counts since the last flush to `layer` when `force` or when more than
  // kStatisticsFlushInterval ms passed since the last flush; answers whether it did.
  bool Flush(TLayerStatistics& layer, std::uint32_t now, bool force);
};

// A copy of a layer's statistics (for display and the resume stream).
struct TLayerStatisticsValues : TStatisticsCounters {
  std::int64_t Total = 0;
  std::int32_t MaxIterations = 0;
  int Shift = 0;
  int LastBucket = 0;
  bool operator==(const TLayerStatisticsValues&) const = default;
};

class TLayerStatistics {
 public:
  TLayerStatistics() = default;
  TLayerStatistics(const TLayerStatistics&) = delete;
  TLayerStatistics& operator=(const TLayerStatistics&) = delete;

  // A fresh calculation of `total` pixels with the maximum iterations: every count 0.
  void Reset(std::int64_t total, int maxIterations);
  // Replaces everything (a loaded resume state); shift and last bucket follow from
  // the maximum, done and calculated are clamped into 0..total.
  void Restore(const TLayerStatisticsValues& values);
  TLayerStatisticsValues Values() const;
  // Pixels done / total in 0..1 (0 without a total).
  double Progress() const;

  void SetNotCounting(bool notCounting);
  bool NotCounting() const;

  // Adds counts (the difference a compute flushes).
  void Add(const TStatisticsCounters& difference);

 private:
  mutable TCriticalSection FLock;
  TLayerStatisticsValues FValues GUARDED_BY(FLock);
  bool FNotCounting GUARDED_BY(FLock) = false;
};

}  // namespace zb
