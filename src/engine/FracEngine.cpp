/*
 * Runs one layer's calculation by cutting its rectangles into vertical strips, each with its own
 * compute, and lending those strips to worker threads through bindings. Start registers the engine
 * with the manager, whose Configure calls EnsureStrips to cut and sort the strips. Worker threads
 * then borrow a strip with TakeLocalWork and return it with WorkFinished, which may replace it by
 * two halves when SplitWork asked it to stop. FLock guards all strip and binding state, and Pause
 * waits on FAllStopped until no binding and no owner report remain. FOutstanding lets the
 * destructor wait for the last WorkFinished.
 */
#include "engine/FracEngine.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace zb {

int StripWidthFor(int workers, int firstWidth, int largerWidth) {
  // Example: 4 workers over a first width of 1000 give n = 1000 / 16 = 62, and the loop below
  // doubles 16 to 32 to 64, so strips are 64 wide. Any n of 16 or less gives 16.
  const int n = workers < 2 ? largerWidth : firstWidth / (4 * workers);
  int width = 16;
  while (width < n) width *= 2;
  return width;
}

std::vector<TStripState> CutStrip(const TStripState& strip, int width, TStripResume resume) {
  std::vector<TStripState> pieces;
  const TComputeRect& r = strip.Rect;
  // The step is at least 1, so a zero width cannot stall the loop; the last piece is clipped to
  // the strip's right edge.
  for (int left = r.Left; left < r.Right; left += std::max(width, 1)) {
    // Pieces of a complete or unstarted strip copy its state with a zero position; only stopped
    // strips get a resume position below.
    TStripState piece{{left, r.Top, std::min(left + width, r.Right), r.Bottom}, strip.State, 0, 0, 0};
    if (strip.State == TComputeState::Stopped) {
      // This default resumes a piece right of the saved column at its own left edge, on the saved
      // row and level.
      piece.X = left;
      piece.Y = strip.Y;
      piece.Level = strip.Level;
      // Example: a stopped strip [0,64) saved at X=40, cut at 32. The piece [32,64) holds column
      // 40 and keeps it. The piece [0,32) lies left of it and, with NextRow, moves to the next
      // row.
      if (strip.X >= piece.Rect.Left && strip.X < piece.Rect.Right) {
        piece.X = strip.X;
      } else if (piece.Rect.Right <= strip.X && resume == TStripResume::NextRow) {
        // Left of the saved column: the saved row is done here too.
        if (strip.Y + 1 < r.Bottom) {
          piece.Y = strip.Y + 1;
        } else if (strip.Level > 0) {
          // The saved row was the strip's last, so this piece's pass is done; it restarts at the
          // top one level lower, or is complete at level 0.
          piece.Y = r.Top;
          --piece.Level;
        } else {
          piece = {piece.Rect, TComputeState::Complete, 0, 0, 0};
        }
      }
    }
    pieces.push_back(piece);
  }
  return pieces;
}

TCalculateEngine::TCalculateEngine(ICalculateOwner& owner, TCalculateManager& manager,
                                   TUpdateRectList* updates)
    : FOwner(owner), FManager(manager), FUpdates(updates) {}

TCalculateEngine::~TCalculateEngine() {
  // Worker threads still touch members until the end of WorkFinished, so the destructor polls
  // FOutstanding every 10 ms until each has returned.
  Stop();
  while (FOutstanding.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TCalculateEngine::SetStripResume(TStripResume resume) {
  TScopedLock lock(FLock);
  FResume = resume;
}

void TCalculateEngine::Reset() {
  TScopedLock lock(FLock);
  FStrips.clear();
  // FDivision 0 makes the next EnsureStrips cut fresh strips from the rectangles.
  FStripWidth = 0;
  FDivision = 0;
  FFailure = nullptr;
}

void TCalculateEngine::Start(const TComputeRect& rect, const TComputeRect& second, bool notReady) {
  {
    // The state is set before AddEngine, so the manager's Configure sees the new rectangles and a
    // zero division.
    TScopedLock lock(FLock);
    FRects[0] = rect;
    FRects[1] = second;
    FNotReady = notReady;
    FDivision = 0;
    FMaxLocal = 0;
    FMaxNetwork = 0;
    FActive = true;
    FFailure = nullptr;
    // Failed strips are only skipped for one calculation; clearing the flag lets TakeLocalWork
    // hand them out again.
    for (TStrip& strip : FStrips) strip.Failed = false;  // a new attempt
  }
  FManager.AddEngine(*this);
}

bool TCalculateEngine::Stop() {
  // The engine leaves the manager first, so no thread takes new work while Pause waits.
  FManager.RemoveEngine(*this);
  const bool incomplete = Pause();
  TScopedLock lock(FLock);
  // Complete: the last WorkFinished has made the engine inactive and tells the owner.
  if (incomplete) FActive = false;
  return incomplete;
}

bool TCalculateEngine::Pause() {
  {
    TScopedLock lock(FLock);
    // With no binding and no thread reporting to the owner there is nothing to wait for.
    if (FLocal.empty() && FReporters == 0) return !AllComplete();
    FPausing = true;
    // The event is reset before the bindings stop, so a signal from an earlier pause cannot end
    // this wait early.
    FAllStopped.ResetEvent();
    for (auto& binding : FLocal) binding->Stop();
  }
  // The wait runs outside FLock because WorkFinished needs the lock to signal the event.
  FAllStopped.WaitFor();
  TScopedLock lock(FLock);
  FPausing = false;
  return !AllComplete();
}

void TCalculateEngine::Configure(int threads, int servers) {
  int workers = 0;
  {
    TScopedLock lock(FLock);
    // A zero or one division means the first configuration of this calculation; a not-ready layer
    // then gets at most one thread and no servers.
    if (FNotReady && FDivision <= 1) {
      threads = std::min(threads, 1);
      servers = 0;
    }
    workers = threads + servers;
  }
  // Called without FLock held because EnsureStrips may pause and wait for worker threads.
  EnsureStrips(workers);
  TScopedLock lock(FLock);
  FMaxLocal = threads;
  FMaxNetwork = servers;
  // Bindings beyond the new maximum stop; their threads look for other work.
  for (std::size_t i = static_cast<std::size_t>(std::max(threads, 0)); i < FLocal.size(); ++i)
    FLocal[i]->Stop();
}

void TCalculateEngine::EnsureStrips(int workers) {
  {
    TScopedLock lock(FLock);
    if (workers <= FDivision) return;
  }
  Pause();
  TScopedLock lock(FLock);
  // Checked again after the pause, since another call may have raised the division meanwhile.
  if (workers <= FDivision) return;
  const int firstWidth = std::max(FRects[0].Right - FRects[0].Left, 0);
  const int largerWidth = std::max(firstWidth, std::max(FRects[1].Right - FRects[1].Left, 0));
  const int width = StripWidthFor(workers, firstWidth, largerWidth);
  // Strips are only cut narrower, never merged. Example: strips of 128 cut for a division that now
  // gives 64 are recut; a division giving 256 keeps them.
  if (FStrips.empty() || width < FStripWidth) CutStrips(width);
  FDivision = workers;
  SortStrips();
}

void TCalculateEngine::CutStrips(int width) {
  std::vector<TStrip> strips;
  if (FStrips.empty()) {
    for (const TComputeRect& r : FRects) {
      // An empty second rectangle adds no strips.
      if (RectEmpty(r)) continue;
      for (int left = r.Left; left < r.Right; left += width) {
        TStrip strip;
        strip.Compute = FOwner.CreateCompute({left, r.Top, std::min(left + width, r.Right), r.Bottom});
        strips.push_back(std::move(strip));
      }
    }
  } else {
    for (const TStrip& old : FStrips) {
      for (const TStripState& piece : CutStrip(StateOf(old), width, FResume)) {
        TStrip strip;
        strip.Compute = FOwner.CreateCompute(piece.Rect);
        // Pieces inherit the failed flag, so a recut does not bring a failed strip back into this
        // calculation.
        strip.Failed = old.Failed;
        if (piece.State != TComputeState::NotStarted)
          strip.Compute->RestoreState(piece.State, piece.Level, piece.X, piece.Y);
        strips.push_back(std::move(strip));
      }
    }
  }
  FStrips = std::move(strips);
  FStripWidth = width;
}

void TCalculateEngine::SortStrips() {
  const TComputeRect all = RectUnion(FRects[0], FRects[1]);
  // Doubled coordinates keep the centres integral.
  const long long cx = static_cast<long long>(all.Left) + all.Right;
  const long long cy = static_cast<long long>(all.Top) + all.Bottom;
  const auto distance = [&](const TStrip& strip) {
    const TComputeRect& r = strip.Compute->Rect();
    const long long dx = static_cast<long long>(r.Left) + r.Right - cx;
    const long long dy = static_cast<long long>(r.Top) + r.Bottom - cy;
    return dx * dx + dy * dy;
  };
  // The sort is stable, so strips at equal distance keep their left-to-right order.
  std::stable_sort(FStrips.begin(), FStrips.end(),
                   [&](const TStrip& a, const TStrip& b) { return distance(a) < distance(b); });
}

bool TCalculateEngine::AllComplete() const {
  return std::all_of(FStrips.begin(), FStrips.end(),
                     [](const TStrip& strip) { return strip.Compute->State() == TComputeState::Complete; });
}

TStripState TCalculateEngine::StateOf(const TStrip& strip) const {
  const TCompute& c = *strip.Compute;
  // A held strip reads as Running, and its saved position is not read, because a worker thread is
  // changing its compute.
  TStripState state{c.Rect(), strip.Held ? TComputeState::Running : c.State(), 0, 0, 0};
  if (!strip.Held && c.State() == TComputeState::Stopped) {
    state.Level = c.SavedLevel();
    state.X = c.SavedX();
    state.Y = c.SavedY();
  }
  return state;
}

TCalculateBinding* TCalculateEngine::TakeLocalWork(TCalculateThread& thread) {
  TScopedLock lock(FLock);
  // Strips stay unlent while pausing, so Pause can wait for the current bindings to drain.
  if (!FActive || FPausing || static_cast<int>(FLocal.size()) >= FMaxLocal) return nullptr;
  for (std::size_t i = 0; i < FStrips.size(); ++i) {
    TStrip& strip = FStrips[i];
    if (strip.Held || strip.Failed) continue;
    const TComputeState state = strip.Compute->State();
    if (state != TComputeState::NotStarted && state != TComputeState::Stopped) continue;
    strip.Held = true;
    FLocal.push_back(std::make_unique<TCalculateBinding>(*this, *strip.Compute, thread));
    TCalculateBinding& binding = *FLocal.back();
    // Counted under the lock for each binding lent; WorkFinished subtracts it as its last step.
    FOutstanding.fetch_add(1);
    if (FUpdates) {
      binding.Band().Set(strip.Compute->Rect());
      FUpdates->Register(&binding.Band());
    }
    return &binding;
  }
  return nullptr;
}

std::size_t TCalculateEngine::IndexOf(const TCompute& compute) const {
  for (std::size_t i = 0; i < FStrips.size(); ++i)
    if (FStrips[i].Compute.get() == &compute) return i;
  return FStrips.size();
}

bool TCalculateEngine::SplitWork() {
  TScopedLock lock(FLock);
  if (!FActive || FPausing || static_cast<int>(FLocal.size()) >= FMaxLocal) return false;
  TCalculateBinding* widest = nullptr;
  // Starting at 31 admits only running strips at least 32 wide. On ties the first binding in
  // FLocal wins.
  int widestWidth = 31;
  for (auto& binding : FLocal) {
    const TComputeRect& r = binding->Compute().Rect();
    if (!binding->SplitRequested() && r.Right - r.Left > widestWidth) {
      widest = binding.get();
      widestWidth = r.Right - r.Left;
    }
  }
  if (!widest) return false;
  // The split happens later: the binding's thread stops and WorkFinished cuts the stopped strip.
  widest->RequestSplit();
  return true;
}

void TCalculateEngine::WorkFinished(TCalculateBinding& binding, std::exception_ptr failure) {
  bool finished = false;
  bool complete = false;
  bool split = false;
  {
    TScopedLock lock(FLock);
    const std::size_t index = IndexOf(binding.Compute());
    TStrip& strip = FStrips[index];
    strip.Held = false;
    if (failure) {
      strip.Failed = true;
      if (!FFailure) FFailure = failure;
    }
    if (FUpdates) {
      FUpdates->Unregister(&binding.Band());
      FUpdates->Add(strip.Compute->Rect());
    }
    // Only a strip that actually stopped is split. One that completed, failed or was stopped by a
    // pause is returned whole.
    split = binding.SplitRequested() && !failure && FActive && !FPausing &&
            strip.Compute->State() == TComputeState::Stopped;
    if (split) {
      const TComputeRect r = strip.Compute->Rect();
      // Half is the largest power of two below the width. Example: width 100 gives 64, so the
      // pieces are 64 and 36 wide; width 64 gives 32 and 32.
      int half = 16;
      while (half * 2 < r.Right - r.Left) half *= 2;
      std::vector<TStrip> pieces;
      for (const TStripState& piece : CutStrip(StateOf(strip), half, FResume)) {
        TStrip cut;
        cut.Compute = FOwner.CreateCompute(piece.Rect);
        if (piece.State != TComputeState::NotStarted)
          cut.Compute->RestoreState(piece.State, piece.Level, piece.X, piece.Y);
        pieces.push_back(std::move(cut));
      }
      // The binding's compute goes with its strip: the binding is dropped first.
      std::unique_ptr<TCompute> old = std::move(strip.Compute);
      std::erase_if(FLocal, [&](const std::unique_ptr<TCalculateBinding>& b) { return b.get() == &binding; });
      // The pieces take the old strip's place before the re-sort, which sets their final order.
      FStrips.erase(FStrips.begin() + static_cast<std::ptrdiff_t>(index));
      FStrips.insert(FStrips.begin() + static_cast<std::ptrdiff_t>(index),
                     std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
      SortStrips();
    } else {
      std::erase_if(FLocal, [&](const std::unique_ptr<TCalculateBinding>& b) { return b.get() == &binding; });
    }
    // Counting this thread as a reporter keeps the finish and any pause waiting until its owner
    // call below has returned.
    ++FReporters;
    if (FLocal.empty()) {
      const bool ended = std::all_of(FStrips.begin(), FStrips.end(), [](const TStrip& s) {
        // Failed strips count as ended, so one failure cannot leave the engine active forever.
        return s.Failed || s.Compute->State() == TComputeState::Complete;
      });
      if (FActive && ended) {
        FActive = false;
        FFinishPending = true;
        FFinishComplete = AllComplete();
      }
    }
  }
  // The owner hears of failures before the engine finishes: the finish goes out with
  // the last thread that leaves here.
  if (failure) FOwner.WorkerFailed(failure);
  {
    TScopedLock lock(FLock);
    --FReporters;
    // Only the last reporter delivers the finish, after every WorkerFailed call has returned.
    if (FReporters == 0 && FFinishPending) {
      FFinishPending = false;
      finished = true;
      complete = FFinishComplete;
    }
    if (FReporters == 0 && FLocal.empty() && FPausing) FAllStopped.SetEvent();
  }
  // Called outside FLock, so a new thread can take the other half.
  if (split) FManager.Rebalance();  // a thread for the other half
  if (finished) {
    FManager.RemoveEngine(*this);
    FOwner.EngineFinished(complete);
  }
  // After this the destructor may free the engine, so nothing may follow it.
  FOutstanding.fetch_sub(1);
}

TEngineState TCalculateEngine::SaveState() const {
  TScopedLock lock(FLock);
  TEngineState state;
  state.StripWidth = FStripWidth;
  for (const TStrip& strip : FStrips) state.Strips.push_back(StateOf(strip));
  return state;
}

void TCalculateEngine::LoadState(const TEngineState& state) {
  TScopedLock lock(FLock);
  std::vector<TStrip> strips;
  for (const TStripState& s : state.Strips) {
    TStrip strip;
    strip.Compute = FOwner.CreateCompute(s.Rect);
    // Unlike CutStrips, even unstarted strips are restored from their saved state.
    strip.Compute->RestoreState(s.State, s.Level, s.X, s.Y);
    strips.push_back(std::move(strip));
  }
  FStrips = std::move(strips);
  FStripWidth = state.StripWidth;
  // A zero division makes the next Configure divide again over the loaded strips.
  FDivision = 0;
  FFailure = nullptr;
}

bool TCalculateEngine::Active() const {
  TScopedLock lock(FLock);
  return FActive;
}

int TCalculateEngine::StripWidth() const {
  TScopedLock lock(FLock);
  return FStripWidth;
}

int TCalculateEngine::DivisionCount() const {
  TScopedLock lock(FLock);
  return FDivision;
}

int TCalculateEngine::MaxLocalBindings() const {
  TScopedLock lock(FLock);
  return FMaxLocal;
}

int TCalculateEngine::MaxNetworkBindings() const {
  TScopedLock lock(FLock);
  return FMaxNetwork;
}

int TCalculateEngine::LocalBindingCount() const {
  TScopedLock lock(FLock);
  return static_cast<int>(FLocal.size());
}

std::vector<TStripState> TCalculateEngine::Strips() const {
  TScopedLock lock(FLock);
  std::vector<TStripState> strips;
  for (const TStrip& strip : FStrips) strips.push_back(StateOf(strip));
  return strips;
}

std::exception_ptr TCalculateEngine::Failure() const {
  TScopedLock lock(FLock);
  return FFailure;
}

TPixelCount TCalculateEngine::Progress() const {
  TScopedLock lock(FLock);
  TPixelCount count;
  for (const TStrip& strip : FStrips) {
    const long long area = RectArea(strip.Compute->Rect());
    count.Total += area;
    // Held strips are not counted as done even when their compute reads complete.
    if (!strip.Held && strip.Compute->State() == TComputeState::Complete) count.Done += area;
  }
  return count;
}

}  // namespace zb
