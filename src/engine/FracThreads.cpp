/*
 * Divides a document's worker threads and network servers among its calculating engines, runs the
 * workers' loop, and times the calculation. Every change (settings, engines, servers) goes through
 * RebalanceLocked under the manager's lock. It joins finished threads, starts threads up to
 * ThreadCountFor, sorts the engines by priority and hands each its share through Configure. Each
 * TCalculateThread repeats TakeWork, runs the binding's compute and passes the outcome to the
 * engine's WorkFinished. When TakeWork answers nullptr it has already taken the thread out of
 * FThreadCount, so FThreadCount can be below FThreads.size() until the ended thread is joined.
 * TFractalTimer keeps days under its own mutex and calls the progress source outside it.
 */
#include "engine/FracThreads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "engine/FracCompute.h"
#include "engine/FracEngine.h"

namespace zb {

// Examples: OwnerThreads 300 gives 256. With SeveralThreads, MinThreads 2, MaxThreads 4: one
// engine gives 2 and nine engines give 4. MaxThreads is clamped first, so MinThreads 8 with
// MaxThreads 4 acts as 4.
int ThreadCountFor(const TThreadSettings& settings, int engines) {
  if (engines <= 0) return 0;
  if (settings.OwnerThreads > 0) return std::min(settings.OwnerThreads, kMaxThreadsPerDocument);
  if (!settings.SeveralThreads) return 1;
  const int maxThreads = std::clamp(settings.MaxThreads, 1, kMaxThreadsPerDocument);
  const int minThreads = std::clamp(settings.MinThreads, 1, maxThreads);
  return std::clamp(engines, minThreads, maxThreads);
}

int LayerPriority(bool visible, int opacity, bool active, int index) {
  // Visibility outweighs being active, which outweighs the index while the index stays within
  // 0..8191, and a lower index ranks higher. Visible, opacity 50, inactive, index 3 gives 32768 +
  // 8192 - 3 = 40957. Hidden but active, index 0 gives 16384 + 8192 = 24576.
  return (visible && opacity > 0 ? 32768 : 0) + (active ? 16384 : 0) + 8192 - index;
}

// ---------------------------------------------------------------- binding

void TCalculateBinding::RequestSplit() {
  // The flag is stored before the stop, so SplitRequested already reads true when the stopped
  // compute returns.
  FSplit.store(true);
  FCompute.Stop();
}

void TCalculateBinding::Stop() {
  FCompute.Stop();
  // The raised priority lasts until TakeWork hands this thread its next binding, which sets
  // FSettings.Priority again.
  FThread.SetPriority(TCommonThread::kPriorityAboveNormal);
}

// ---------------------------------------------------------------- manager

TCalculateManager::TCalculateManager(const TThreadSettings& settings) : FSettings(settings) {}

TCalculateManager::~TCalculateManager() {
  std::vector<std::unique_ptr<TCalculateThread>> threads;
  {
    // FClosing makes RebalanceLocked start nothing and makes TakeWork answer nullptr. The threads
    // are joined after the lock is released, because a worker needs this lock inside TakeWork to
    // receive that nullptr and end.
    TScopedLock lock(FLock);
    FClosing = true;
    threads.swap(FThreads);
  }
  for (auto& thread : threads) thread->WaitFor();
}

void TCalculateManager::SetThreadSettings(const TThreadSettings& settings) {
  TScopedLock lock(FLock);
  FSettings = settings;
  RebalanceLocked();
}

TThreadSettings TCalculateManager::ThreadSettings() const {
  TScopedLock lock(FLock);
  return FSettings;
}

void TCalculateManager::AddEngine(TCalculateEngine& engine) {
  TScopedLock lock(FLock);
  if (std::find(FEngines.begin(), FEngines.end(), &engine) == FEngines.end()) FEngines.push_back(&engine);
  RebalanceLocked();
}

void TCalculateManager::RemoveEngine(TCalculateEngine& engine) {
  TScopedLock lock(FLock);
  std::erase(FEngines, &engine);
  RebalanceLocked();
}

void TCalculateManager::SetServerCount(int servers) {
  TScopedLock lock(FLock);
  FServerCount = std::max(servers, 0);
  RebalanceLocked();
}

void TCalculateManager::Rebalance() {
  TScopedLock lock(FLock);
  RebalanceLocked();
}

void TCalculateManager::RebalanceLocked() {
  // Once the destructor has begun, no thread is joined or started and no engine is reconfigured
  // here.
  if (FClosing) return;
  // Threads that have ended are joined and dropped here.
  std::erase_if(FThreads, [](const std::unique_ptr<TCalculateThread>& thread) {
    if (!thread->Finished()) return false;
    thread->WaitFor();
    return true;
  });

  const int c = static_cast<int>(FEngines.size());
  const int n = ThreadCountFor(FSettings, c);
  // The loop counts FThreadCount, not FThreads.size(), so a thread that has been told to end but
  // has not finished does not hold a slot.
  while (FThreadCount < n) {
    FThreads.push_back(std::make_unique<TCalculateThread>(*this));
    ++FThreadCount;
    // The priority is set before Resume, so the thread never runs at a different level.
    FThreads.back()->SetPriority(FSettings.Priority);
    FThreads.back()->Resume();
  }
  // Without engines n is 0, so the loop above started nothing, and there is nothing to divide.
  if (c == 0) return;

  // Higher priority first; the stable sort keeps equal priorities in insertion order. The first
  // engines receive the extra threads.
  std::stable_sort(
      FEngines.begin(), FEngines.end(),
      [](const TCalculateEngine* a, const TCalculateEngine* b) { return a->Priority() > b->Priority(); });
  const int s = FServerCount;
  // Example: n = 5, c = 3, s = 4. Each engine gets 1 thread and 1 server, the first two get one
  // extra thread, and the one extra server goes to engine 2. Threads are 2, 2, 1 and servers are
  // 1, 1, 2. With n = 1 and c = 3, only engine 0 gets a thread.
  const int extraThreads = n % c;
  int extraServers = s % c;
  std::vector<int> servers(static_cast<std::size_t>(c), s / c);
  // Extra servers go first to the engines without an extra thread.
  for (int i = extraThreads; i < c && extraServers > 0; ++i, --extraServers)
    ++servers[static_cast<std::size_t>(i)];
  for (int i = 0; i < extraThreads && extraServers > 0; ++i, --extraServers)
    ++servers[static_cast<std::size_t>(i)];
  for (int i = 0; i < c; ++i)
    FEngines[static_cast<std::size_t>(i)]->Configure(n / c + (i < extraThreads ? 1 : 0),
                                                     servers[static_cast<std::size_t>(i)]);
}

TCalculateBinding* TCalculateManager::TakeWork(TCalculateThread& thread) {
  TScopedLock lock(FLock);
  if (!FClosing) {
    // Engines are in the priority order set by RebalanceLocked, so the highest-priority engine
    // with a free strip wins.
    for (TCalculateEngine* engine : FEngines) {
      if (TCalculateBinding* binding = engine->TakeLocalWork(thread)) {
        // Resets the priority that Stop may have raised for this thread's previous strip.
        thread.SetPriority(FSettings.Priority);
        return binding;
      }
    }
    // Only the first engine that agrees to split is asked; the calling thread still ends below.
    for (TCalculateEngine* engine : FEngines)
      if (engine->SplitWork()) break;
  }
  // Decremented under the same lock RebalanceLocked reads, so a later rebalance sees the free slot
  // and may start a replacement.
  --FThreadCount;
  return nullptr;
}

int TCalculateManager::ThreadCount() const {
  TScopedLock lock(FLock);
  return FThreadCount;
}

int TCalculateManager::EngineCount() const {
  TScopedLock lock(FLock);
  return static_cast<int>(FEngines.size());
}

// ---------------------------------------------------------------- thread

TCalculateThread::~TCalculateThread() { TerminateAndWait(); }

void TCalculateThread::Execute() {
  while (TCalculateBinding* binding = FManager.TakeWork(*this)) {
    // Any exception is caught, so a failing strip never ends the worker; WorkFinished runs in both
    // cases and the binding must not be touched after it.
    std::exception_ptr failure;
    try {
      binding->Compute().Execute();
    } catch (...) {
      failure = std::current_exception();
    }
    binding->Engine().WorkFinished(*binding, failure);  // frees the binding
  }
}

// ---------------------------------------------------------------- timer

TFractalTimer::TFractalTimer(TClock clock) : FClock(std::move(clock)) {}

void TFractalTimer::SetProgressSource(TProgressSource source) {
  std::lock_guard<std::mutex> lock(FMutex);
  FProgress = std::move(source);
}

double TFractalTimer::Now() const {
  // An injected clock must answer days. The steady clock's seconds are divided by 86400 to match.
  if (FClock) return FClock();
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count() / 86400.0;
}

// Resume sets FStart to Now - FElapsed, so this difference continues from the kept elapsed time.
double TFractalTimer::ElapsedLocked() const { return FRunning ? Now() - FStart : FElapsed; }

void TFractalTimer::StartFresh() {
  std::lock_guard<std::mutex> lock(FMutex);
  FElapsed = 0;
  FStart = Now();
  FRunning = true;
}

void TFractalTimer::Resume() {
  std::lock_guard<std::mutex> lock(FMutex);
  if (FRunning) return;
  FStart = Now() - FElapsed;
  FRunning = true;
}

void TFractalTimer::StopTimer() {
  std::lock_guard<std::mutex> lock(FMutex);
  if (!FRunning) return;
  FElapsed = Now() - FStart;
  FRunning = false;
}

bool TFractalTimer::Running() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FRunning;
}

double TFractalTimer::Elapsed() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return ElapsedLocked();
}

double TFractalTimer::Progress() const {
  TProgressSource source;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    // The source is copied under the lock and called outside it, so a slow source never holds the
    // timer's mutex.
    source = FProgress;
  }
  if (!source) return 0;
  const TPixelCount count = source();
  if (count.Total <= 0) return 0;
  return std::clamp(static_cast<double>(count.Done) / static_cast<double>(count.Total), 0.0, 1.0);
}

double TFractalTimer::Remaining() const {
  TProgressSource source;
  double elapsed = 0;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    source = FProgress;
    elapsed = ElapsedLocked();
  }
  if (!source) return 0;
  const TPixelCount count = source();
  if (count.Done <= 0) return 0;
  // Example: done 250 of 1000 after 0.01 days gives 750 * 0.01 / 250 = 0.03 days left.
  return static_cast<double>(std::max(count.Total - count.Done, 0LL)) * elapsed /
         static_cast<double>(count.Done);
}

double TFractalTimer::Speed() const {
  TProgressSource source;
  double elapsed = 0;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    source = FProgress;
    elapsed = ElapsedLocked();
  }
  // Elapsed days become seconds; a non-positive or NaN duration answers 0 instead of dividing.
  const double seconds = elapsed * 86400.0;
  if (!source || !(seconds > 0)) return 0;
  return static_cast<double>(source().Done) / seconds;
}

std::string TFractalTimer::Format(double days) {
  // A day is 8640000 hundredths. 3725.5 s is 372550: hours 1, minutes 62 % 60 = 2, seconds 3725 %
  // 60 = 5, rest 50, giving "1:02:05.50". Hours are not wrapped at 24.
  const double hundredths = days * 8640000.0;
  const long long total = hundredths > 0 ? std::llround(hundredths) : 0;
  const long long hours = total / 360000;
  const int minutes = static_cast<int>(total / 6000 % 60);
  const int seconds = static_cast<int>(total / 100 % 60);
  const int rest = static_cast<int>(total % 100);
  char text[64];
  std::snprintf(text, sizeof text, "%lld:%.2d:%.2d.%.2d", hours, minutes, seconds, rest);
  return text;
}

}  // namespace zb
