// The thread count of a document, layer priorities, strip widths and the cutting of
// a stopped strip, and the document timer with its estimate and time text.
#include "engine/FracThreads.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/FracEngine.h"

namespace zb::test {
namespace {

// Builds settings that allow several threads between the given bounds, with every other field left
// at its default, so each case differs only in what it names.
TThreadSettings Several(int minThreads, int maxThreads) {
  TThreadSettings settings;
  settings.SeveralThreads = true;
  settings.MinThreads = minThreads;
  settings.MaxThreads = maxThreads;
  return settings;
}

TEST(ThreadCount, FromTheDocumentAndTheConfiguration) {
  struct TCase {
    const char* Name;
    TThreadSettings Settings;
    int Engines;
    int Expected;
  };
  TThreadSettings single;
  TThreadSettings owner = Several(1, 4);
  owner.OwnerThreads = 8;
  TThreadSettings ownerOfOne;  // a render document: several threads whatever the layers
  ownerOfOne.OwnerThreads = 2;
  // Read together, the cases clamp the layer count into MinThreads..MaxThreads. A nonzero
  // OwnerThreads is taken as it stands, past MaxThreads and even without SeveralThreads. For
  // example, six layers with 1..4 give 4, and MinThreads 6 above MaxThreads 2 gives 2.
  const TCase cases[] = {
      {"no engines", Several(1, 4), 0, 0},
      {"one thread unless several", single, 3, 1},
      {"defaults, one layer", Several(1, 4), 1, 1},
      {"defaults, two layers", Several(1, 4), 2, 2},
      {"defaults, six layers", Several(1, 4), 6, 4},
      {"three layers, 1..2", Several(1, 2), 3, 2},
      {"four of four", Several(4, 4), 1, 4},
      {"MaxThreads 0 reads as 1", Several(1, 0), 3, 1},
      {"MaxThreads 10000", Several(1, 10000), 3, 3},
      {"MinThreads 10000 is capped", Several(10000, 10000), 1, kMaxThreadsPerDocument},
      {"MinThreads above MaxThreads", Several(6, 2), 1, 2},
      {"the owner's count", owner, 1, 8},
      {"the owner's count without the document's permission", ownerOfOne, 1, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ThreadCountFor(c.Settings, c.Engines), c.Expected);
  }
}

TEST(ThreadCount, LayerPriorityOrdersVisibleThenActiveThenTopmost) {
  // In these expected values the third flag adds 16384 and the last argument is subtracted from
  // 8192. The first flag adds 32768 only with a nonzero second argument: the next line, with 0
  // there, gets just 8192 - 2 = 8190.
  EXPECT_EQ(LayerPriority(true, 100, true, 0), 32768 + 16384 + 8192);
  EXPECT_EQ(LayerPriority(true, 0, false, 2), 8190);
  EXPECT_EQ(LayerPriority(false, 100, true, 1), 16384 + 8191);
  EXPECT_GT(LayerPriority(true, 1, false, 9), LayerPriority(false, 100, true, 0));
  EXPECT_GT(LayerPriority(true, 50, false, 0), LayerPriority(true, 50, false, 1));
}

TEST(StripWidth, PowerOfTwoAtLeastSixteen) {
  struct TCase {
    int Workers, First, Larger, Expected;
  };
  // The widest rectangle is divided into four strips per worker and rounded up to a power of two
  // of at least 16, so 4 workers over 640 give 640 / 16 = 40 and then 64. One worker, and also
  // zero, takes the whole width, so 640 gives 1024.
  const TCase cases[] = {
      {1, 640, 640, 1024},                        // one worker: one strip over the whole width
      {1, 100, 300, 512},                         // the larger rectangle
      {0, 640, 640, 1024}, {2, 1920, 1920, 256},  // 1920 / 8 = 240
      {4, 640, 640, 64},                          // 640 / 16 = 40
      {4, 1024, 1024, 64},                        // exactly 64
      {4, 100, 100, 16},   {8, 20, 20, 16},      {3, 13, 13, 16},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Workers << " workers over " << c.First);
    EXPECT_EQ(StripWidthFor(c.Workers, c.First, c.Larger), c.Expected);
  }
}

TEST(StripCutting, PiecesOfAStoppedStripResumeWhereTheirPixelsWereLeft) {
  using S = TComputeState;
  // Each state lists rect, state, level, column and row. The strip is cut at 32 into two pieces.
  const TComputeRect strip{0, 0, 64, 10};
  struct TCase {
    const char* Name;
    TStripState Strip;
    TStripResume Resume;
    std::vector<TStripState> Expected;
  };
  // When a strip stops, the piece holding the stop column keeps its state. A piece that lies
  // wholly left of that column resumes on the next row: row 5 becomes row 6, and the last row
  // becomes Complete or the level below at row 0. A piece to the right starts at its own left edge
  // on the same row. With SameRow the row is kept.
  const TCase cases[] = {
      {"unstarted",
       {strip, S::NotStarted, 0, 0, 0},
       TStripResume::NextRow,
       {{{0, 0, 32, 10}, S::NotStarted, 0, 0, 0}, {{32, 0, 64, 10}, S::NotStarted, 0, 0, 0}}},
      {"complete",
       {strip, S::Complete, 0, 0, 0},
       TStripResume::NextRow,
       {{{0, 0, 32, 10}, S::Complete, 0, 0, 0}, {{32, 0, 64, 10}, S::Complete, 0, 0, 0}}},
      {"stopped mid-row",
       {strip, S::Stopped, 0, 40, 5},
       TStripResume::NextRow,
       {{{0, 0, 32, 10}, S::Stopped, 0, 0, 6}, {{32, 0, 64, 10}, S::Stopped, 0, 40, 5}}},
      {"stopped on the last row",
       {strip, S::Stopped, 0, 40, 9},
       TStripResume::NextRow,
       {{{0, 0, 32, 10}, S::Complete, 0, 0, 0}, {{32, 0, 64, 10}, S::Stopped, 0, 40, 9}}},
      {"stopped on the last row of a higher level",
       {strip, S::Stopped, 2, 40, 9},
       TStripResume::NextRow,
       {{{0, 0, 32, 10}, S::Stopped, 1, 0, 0}, {{32, 0, 64, 10}, S::Stopped, 2, 40, 9}}},
      {"stopped in the first piece",
       {strip, S::Stopped, 1, 3, 4},
       TStripResume::NextRow,
       {{{0, 0, 32, 10}, S::Stopped, 1, 3, 4}, {{32, 0, 64, 10}, S::Stopped, 1, 32, 4}}},
      {"block rows repeat the saved row",
       {strip, S::Stopped, 2, 40, 8},
       TStripResume::SameRow,
       {{{0, 0, 32, 10}, S::Stopped, 2, 0, 8}, {{32, 0, 64, 10}, S::Stopped, 2, 40, 8}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CutStrip(c.Strip, 32, c.Resume), c.Expected);
  }
  // The narrower last strip of a rectangle gives pieces up to its right edge.
  const std::vector<TStripState> last =
      CutStrip({{64, 2, 100, 6}, S::NotStarted, 0, 0, 0}, 16, TStripResume::NextRow);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[2].Rect, (TComputeRect{96, 2, 100, 6}));
}

TEST(FractalTimer, ElapsedRemainingAndSpeed) {
  // The clock counts in days, so one second is 1/86400.
  double now = 10.0;
  TPixelCount progress{0, 1000};
  TFractalTimer timer([&] { return now; });
  timer.SetProgressSource([&] { return progress; });
  const double second = 1.0 / 86400;

  timer.StartFresh();
  EXPECT_EQ(timer.Remaining(), 0);  // nothing done yet
  now += 4 * second;
  progress.Done = 250;
  EXPECT_NEAR(timer.Elapsed(), 4 * second, 1e-12);
  // Remaining scales elapsed time by what is left per part done: 4 s × 750 / 250 = 12 s. Speed is
  // 250 pixels / 4 s = 62.5.
  EXPECT_NEAR(timer.Remaining(), 12 * second, 1e-12);
  EXPECT_NEAR(timer.Speed(), 62.5, 1e-6);
  EXPECT_DOUBLE_EQ(timer.Progress(), 0.25);

  // While stopped, the clock's advance is not counted, and Resume carries on from the 4 seconds
  // already elapsed.
  timer.StopTimer();
  now += 100 * second;  // stopped: the time does not run
  EXPECT_NEAR(timer.Elapsed(), 4 * second, 1e-12);
  timer.Resume();
  now += 1 * second;
  EXPECT_NEAR(timer.Elapsed(), 5 * second, 1e-12);
  timer.StartFresh();
  EXPECT_EQ(timer.Elapsed(), 0);

  progress = {2000, 1000};  // more done than the total (clamped)
  EXPECT_DOUBLE_EQ(timer.Progress(), 1.0);
  EXPECT_EQ(timer.Remaining(), 0);
}

TEST(FractalTimer, FormatsHoursMinutesSecondsHundredths) {
  struct TCase {
    double Seconds;
    const char* Expected;
  };
  // The value is rounded to hundredths before it is split into fields, so 59.996 carries into the
  // minutes. Hours do not wrap at 24, and negative times show as zero.
  const TCase cases[] = {
      {0, "0:00:00.00"},
      {1.5, "0:00:01.50"},
      {59.994, "0:00:59.99"},
      {59.996, "0:01:00.00"},
      {3599.999, "1:00:00.00"},
      {3723.25, "1:02:03.25"},
      {100 * 3600.0, "100:00:00.00"},
      {-5, "0:00:00.00"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Seconds);
    EXPECT_EQ(TFractalTimer::Format(c.Seconds / 86400), c.Expected);
  }
}

}  // namespace
}  // namespace zb::test
