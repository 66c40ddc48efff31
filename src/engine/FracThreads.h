#pragma once
// The worker threads of a document and the division of them among its layers.
//
//   TThreadSettings     how many threads a document may use: one, unless the
//                       document allows several; then clamp(calculating layers,
//                       MinThreads, MaxThreads) from the configuration; a document
//                       used for rendering takes its count from its owner instead
//                       (OwnerThreads > 0), so that one layer can use every processor.
//   TCalculateManager   one per document: the calculating engines (sorted by layer
//                       priority), the threads it has started, the servers assigned
//                       to it. Rebalance starts threads up to the count and divides
//                       threads and servers among the engines; TakeWork hands a thread
//                       the next strip.
//   TCalculateThread    a worker: repeats { TakeWork; Execute the strip's compute,
//                       catching any exception; WorkFinished } until TakeWork has
//                       nothing, then ends. An exception ends only that strip's pass:
//                       the engine keeps it (std::exception_ptr) and reports it to
//                       its layer; the thread goes on with other work.
//   TCalculateBinding   one thread working on one strip of one engine.
//   TFractalTimer       the document's calculation time and its estimate of the rest.
//
// Locks, in the order they are taken: the manager's lock, an engine's lock (inside
// TakeWork and Rebalance), a thread's own lock. An engine's lock is never held while
// it waits for its bindings to stop; the manager's lock may be (Rebalance re-cuts
// strips, which pauses the engine; the paused threads finish without the manager's
// lock and wait for it only to take new work).
//
// Threads are owned by the manager (it joins the ended ones when it next starts
// threads, and waits for all of them when destroyed); engines must be removed before
// the manager goes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/FracUpdate.h"
#include "shell/CommonThreads.h"

namespace zb {

class TCalculateEngine;
class TCalculateThread;
class TCompute;

// Never more threads for one document than this, whatever the configuration says
// (a MinThreads of 10000 must not start 10000 threads).
inline constexpr int kMaxThreadsPerDocument = 256;

struct TThreadSettings {
  bool SeveralThreads = false;
  int MinThreads = 1;
  int MaxThreads = 4;
  int OwnerThreads = 0;
  // The priority of working threads (TCommonThread levels): lowest for interactive
  // documents, below normal for one that asks for more.
  int Priority = TCommonThread::kPriorityLowest;
};

// The thread count for a number of calculating engines: 0 without engines; the
// owner's count when set; 1 unless several are allowed; else clamp(engines,
// MinThreads, MaxThreads) with both at least 1 and MinThreads not above MaxThreads;
// never above kMaxThreadsPerDocument.
int ThreadCountFor(const TThreadSettings& settings, int engines);

// 32768 when visible with opacity above 0, + 16384 for the active layer, + 8192 - index.
int LayerPriority(bool visible, int opacity, bool active, int index);

class TCalculateBinding {
 public:
  TCalculateBinding(TCalculateEngine& engine, TCompute& compute, TCalculateThread& thread)
      : FEngine(engine), FCompute(compute), FThread(thread) {}
  TCalculateBinding(const TCalculateBinding&) = delete;
  TCalculateBinding& operator=(const TCalculateBinding&) = delete;

  TCalculateEngine& Engine() const { return FEngine; }
  TCompute& Compute() const { return FCompute; }
  TCalculateThread& Thread() const { return FThread; }
  TUpdateRect& Band() { return FBand; }
  // Asks the compute to stop after its current pixel and raises the thread's
  // priority so that it gets there soon. Any thread.
  void Stop();
  // Asks the compute to stop so that its strip is split in two for an idle thread.
  void RequestSplit();
  bool SplitRequested() const { return FSplit.load(); }

 private:
  TCalculateEngine& FEngine;
  TCompute& FCompute;
  TCalculateThread& FThread;
  TUpdateRect FBand;
  std::atomic<bool> FSplit{false};
};

class TCalculateManager {
 public:
  explicit TCalculateManager(const TThreadSettings& settings = {});
  ~TCalculateManager();
  TCalculateManager(const TCalculateManager&) = delete;
  TCalculateManager& operator=(const TCalculateManager&) = delete;

  // Changes the settings and rebalances. Any thread.
  void SetThreadSettings(const TThreadSettings& settings) EXCLUDES(FLock);
  TThreadSettings ThreadSettings() const EXCLUDES(FLock);

  // Adding an engine already present, or removing one that is not, only rebalances.
  void AddEngine(TCalculateEngine& engine) EXCLUDES(FLock);
  void RemoveEngine(TCalculateEngine& engine) EXCLUDES(FLock);
  // Network servers assigned to this document (set by the network side).
  void SetServerCount(int servers) EXCLUDES(FLock);
  void Rebalance() EXCLUDES(FLock);
  // The next strip for a thread, or nullptr, in which case the thread is no longer
  // counted and must end. Finding no free strip, it asks the engines (in priority
  // order) to split a running strip for the threads to come (see TCalculateEngine).
  TCalculateBinding* TakeWork(TCalculateThread& thread) EXCLUDES(FLock);

  // Threads started and not yet ended; calculating engines.
  int ThreadCount() const EXCLUDES(FLock);
  int EngineCount() const EXCLUDES(FLock);

 private:
  void RebalanceLocked() REQUIRES(FLock);

  mutable TCriticalSection FLock;
  TThreadSettings FSettings GUARDED_BY(FLock);
  std::vector<TCalculateEngine*> FEngines GUARDED_BY(FLock);
  std::vector<std::unique_ptr<TCalculateThread>> FThreads GUARDED_BY(FLock);
  int FThreadCount GUARDED_BY(FLock) = 0;
  int FServerCount GUARDED_BY(FLock) = 0;
  bool FClosing GUARDED_BY(FLock) = false;
};

class TCalculateThread : public TCommonThread {
 public:
  explicit TCalculateThread(TCalculateManager& manager) : FManager(manager) {}
  ~TCalculateThread() override;

 protected:
  void Execute() override;

 private:
  TCalculateManager& FManager;
};

// Pixels done and total, summed over the calculating layers.
struct TPixelCount {
  long long Done = 0;
  long long Total = 0;
};

// Times are in days (as the document's time texts use them). The clock and the
// progress source are injected (tests); by default the clock is the steady clock
// and there is no progress. Any thread.
class TFractalTimer {
 public:
  using TClock = std::function<double()>;
  using TProgressSource = std::function<TPixelCount()>;

  explicit TFractalTimer(TClock clock = {});
  void SetProgressSource(TProgressSource source);

  // Elapsed 0, running.
  void StartFresh();
  // Running again, continuing the elapsed time.
  void Resume();
  // Keeps the elapsed time and stops.
  void StopTimer();
  bool Running() const;
  double Elapsed() const;
  // clamp(done / total, 0, 1); 0 without pixels.
  double Progress() const;
  // (total - done) * elapsed / done; 0 while nothing is done.
  double Remaining() const;
  // Pixels per second; 0 before any time passed.
  double Speed() const;
  // "%d:%.2d:%.2d.%.2d" hours, minutes, seconds, hundredths (rounded to the nearest
  // hundredth; a negative time reads as 0).
  static std::string Format(double days);

 private:
  double Now() const;
  double ElapsedLocked() const;

  TClock FClock;
  TProgressSource FProgress;
  mutable std::mutex FMutex;
  bool FRunning = false;
  double FStart = 0;
  double FElapsed = 0;
};

}  // namespace zb
