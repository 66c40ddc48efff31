#pragma once
// The calculation engine of one layer: the layer's rectangles cut into vertical
// strips (one TCompute each), handed to the document's threads by its manager.
//
// Strips. Cutting for w workers happens only when w exceeds the current division
// count: the width n is the larger rectangle's width when w < 2, else the first
// rectangle's width div 4w; the strip width is the least power of two not below n
// and at least 16. Without strips each non-empty rectangle is cut from its left edge
// (the last strip ends at the right edge). Existing strips are cut again only when
// the new width is smaller: pieces of a complete strip are complete, of an unstarted
// strip unstarted; the piece of a stopped strip holding its saved column keeps the
// saved position and pass level. The other pieces of a stopped strip:
//   NextRow (the linear method, which has finished every row above the saved one and
//   the saved row left of the saved column): a piece right of the saved column
//   resumes at (its left edge, saved row); a piece left of it at (its left edge,
//   saved row + 1), or, when the saved row is the strip's last, at (its left edge,
//   top) one pass level lower (complete when the level was 0).
//   SameRow (methods that resume at the start of a block row): every piece resumes
//   at (its left edge, saved row) on the saved level; the block row is calculated
//   again, which gives the same pixels.
// Then the strips are sorted, stably, by the squared distance of their centre from
// the centre of the union of both rectangles (centre strips first).
//
// Hand-out (TakeLocalWork, under the manager's and the engine's locks): nothing while
// the engine is not active, is pausing, or has its maximum of local bindings;
// otherwise the first strip in sorted order that is unstarted or stopped, not held
// by a binding and not failed.
// The end of a calculation: a thread that finds no free strip in any engine asks for
// a split (SplitWork) and ends; an engine with room for another binding stops its
// widest running strip (at least 32 pixels), which WorkFinished replaces by its two
// halves (the largest power of two below the width, cut by the rules above, then
// sorted again) and rebalances the manager, so that the thread that ran it and a new
// one share the rest. Without this the last wide strip would run on one core while
// the other waits. WorkFinished returns the strip; when no binding
// remains and every strip is complete (or failed), the engine leaves the manager and
// tells its owner: EngineFinished(true) when complete, EngineFinished(false) when a
// strip failed. A strip whose compute threw keeps the state the compute left it in,
// is not handed out again in this calculation, and its exception goes to the owner
// (WorkerFailed) and stays readable (Failure); the other strips, and the other
// layers, go on.
//
// Threads: Start, Stop, Reset, LoadState and the destructor run on the layer's owning
// thread; Configure from the manager (under its lock, any thread); TakeLocalWork and
// WorkFinished on worker threads. The owner's callbacks run on a worker thread with
// no lock of the engine or the manager held (WorkerFailed must not stop the
// calculation: a pause waits for it); every WorkerFailed call has returned before
// EngineFinished is called. The owner and the manager must outlive the engine. Destroying the engine stops it
// and waits until no thread is inside it.

#include <atomic>
#include <exception>
#include <memory>
#include <vector>

#include "engine/FracCompute.h"
#include "engine/FracThreads.h"
#include "engine/FracUpdate.h"

namespace zb {

// What an engine asks of its layer.
class ICalculateOwner {
 public:
  virtual ~ICalculateOwner() = default;
  // A fresh compute (state unstarted) for a strip, of the layer's drawing method.
  virtual std::unique_ptr<TCompute> CreateCompute(const TComputeRect& rect) = 0;
  // Every strip has ended: complete, or (false) some strip failed.
  virtual void EngineFinished(bool complete) = 0;
  // A strip's compute threw.
  virtual void WorkerFailed(std::exception_ptr failure) = 0;
};

enum class TStripResume : std::uint8_t { NextRow, SameRow };

// One strip as the resume stream keeps it.
struct TStripState {
  TComputeRect Rect;
  TComputeState State = TComputeState::NotStarted;
  int Level = 0;
  int X = 0;
  int Y = 0;
  bool operator==(const TStripState&) const = default;
};

struct TEngineState {
  int StripWidth = 0;
  std::vector<TStripState> Strips;
  bool operator==(const TEngineState&) const = default;
};

// The width strips get when cut for w workers over rectangles of these widths.
int StripWidthFor(int workers, int firstWidth, int largerWidth);

// The pieces of `width` a strip is cut into, with their states by the rules above
// (the strip's width is a multiple of `width`, or it is the narrower last strip).
std::vector<TStripState> CutStrip(const TStripState& strip, int width, TStripResume resume);

class TCalculateEngine {
 public:
  // `updates` (optional) receives each strip's rectangle when its pass ends and
  // shows the bands being calculated.
  TCalculateEngine(ICalculateOwner& owner, TCalculateManager& manager, TUpdateRectList* updates = nullptr);
  ~TCalculateEngine();
  TCalculateEngine(const TCalculateEngine&) = delete;
  TCalculateEngine& operator=(const TCalculateEngine&) = delete;

  // The layer's priority (LayerPriority), read by the manager's sort.
  void SetPriority(int priority) { FPriority.store(priority); }
  int Priority() const { return FPriority.load(); }
  void SetStripResume(TStripResume resume) EXCLUDES(FLock);

  // Drops every strip (a fresh calculation). Only while not active.
  void Reset() EXCLUDES(FLock);
  // Calculates `rect` and `second` (may be empty): registers with the manager, which
  // configures the engine. notReady: a slot failed to compile; one thread at most.
  // Existing strips (stopped) continue from their saved positions.
  void Start(const TComputeRect& rect, const TComputeRect& second, bool notReady) EXCLUDES(FLock);
  // Leaves the manager and pauses. Returns whether some strip is not complete (then
  // the engine is inactive and the strips keep their positions).
  bool Stop() EXCLUDES(FLock);
  // Stops every binding and waits until they have ended. Returns whether some strip
  // is not complete.
  bool Pause() EXCLUDES(FLock);
  // The manager's division: t threads and s servers for this engine.
  void Configure(int threads, int servers) EXCLUDES(FLock);
  TCalculateBinding* TakeLocalWork(TCalculateThread& thread) EXCLUDES(FLock);
  // Asks the widest running strip to stop for a split (see above). Returns whether
  // one was asked. Under the manager's lock.
  bool SplitWork() EXCLUDES(FLock);
  // Called by the binding's thread when Execute returned (failure: what it threw).
  // The binding is freed.
  void WorkFinished(TCalculateBinding& binding, std::exception_ptr failure) EXCLUDES(FLock);

  // The engine part of the resume stream. Only while no strip is being calculated.
  TEngineState SaveState() const EXCLUDES(FLock);
  // Recreates the strips through the owner's factory with their saved states.
  void LoadState(const TEngineState& state) EXCLUDES(FLock);

  bool Active() const EXCLUDES(FLock);
  int StripWidth() const EXCLUDES(FLock);
  int DivisionCount() const EXCLUDES(FLock);
  int MaxLocalBindings() const EXCLUDES(FLock);
  int MaxNetworkBindings() const EXCLUDES(FLock);
  int LocalBindingCount() const EXCLUDES(FLock);
  // The strips in hand-out order; a strip being calculated reads as Running.
  std::vector<TStripState> Strips() const EXCLUDES(FLock);
  // The first exception of this calculation, if any.
  std::exception_ptr Failure() const EXCLUDES(FLock);
  // Pixels of complete strips, and of all strips.
  TPixelCount Progress() const EXCLUDES(FLock);

 private:
  struct TStrip {
    std::unique_ptr<TCompute> Compute;
    bool Held = false;
    bool Failed = false;
  };
  void EnsureStrips(int workers) EXCLUDES(FLock);
  void CutStrips(int width) REQUIRES(FLock);
  void SortStrips() REQUIRES(FLock);
  bool AllComplete() const REQUIRES(FLock);
  std::size_t IndexOf(const TCompute& compute) const REQUIRES(FLock);
  TStripState StateOf(const TStrip& strip) const REQUIRES(FLock);

  ICalculateOwner& FOwner;
  TCalculateManager& FManager;
  TUpdateRectList* FUpdates;
  std::atomic<int> FPriority{0};

  mutable TCriticalSection FLock;
  std::vector<TStrip> FStrips GUARDED_BY(FLock);
  std::vector<std::unique_ptr<TCalculateBinding>> FLocal GUARDED_BY(FLock);
  TComputeRect FRects[2] GUARDED_BY(FLock);
  TStripResume FResume GUARDED_BY(FLock) = TStripResume::NextRow;
  bool FNotReady GUARDED_BY(FLock) = false;
  bool FActive GUARDED_BY(FLock) = false;
  bool FPausing GUARDED_BY(FLock) = false;
  int FDivision GUARDED_BY(FLock) = 0;
  int FStripWidth GUARDED_BY(FLock) = 0;
  int FMaxLocal GUARDED_BY(FLock) = 0;
  int FMaxNetwork GUARDED_BY(FLock) = 0;
  std::exception_ptr FFailure GUARDED_BY(FLock);
  // Threads inside WorkFinished's report to the owner; the finish waits for them.
  int FReporters GUARDED_BY(FLock) = 0;
  bool FFinishPending GUARDED_BY(FLock) = false;
  bool FFinishComplete GUARDED_BY(FLock) = false;
  // Bindings handed out whose WorkFinished has not returned yet.
  std::atomic<int> FOutstanding{0};
  TCommonEvent FAllStopped;
};

}  // namespace zb
