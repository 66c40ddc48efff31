#pragma once
// The calculation of a document's layers on the thread engine.
//
//   TDocumentCalculation  one per document (the document owns it, see
//                         TCustomFractal::SetCalculation): the calculation manager
//                         with its threads, the shared update rectangles, the timer,
//                         the count of calculating layers and the document's
//                         started and finished hooks; it gives every layer its
//                         TLayerCalculation.
//   TLayerCalculation     one per layer (the layer owns it): the layer image, the
//                         engine, and the layer's state (0 idle or complete, 1
//                         running, 2 stopped before completion).
//
// Starting (Start, on the document's thread): nothing while running. A continuation
// from state 2 resumes every strip at its saved position; any other start is fresh:
// the strips are dropped, the symmetry phase is 0, the image takes the layer's size,
// is cleared unless it is a redraw and is marked for redisplay, and the storage mode
// is chosen (floating stays floating; direct when a coloring gives direct colours;
// else indexed). Then the precision is brought up to date and the code built, the
// solid colours, colour table and gradient snapshot refreshed, and the engine started
// with the rectangles to calculate and the not-ready flag (a slot failed to compile:
// one thread, the slot's fallback path). The rectangles come from the symmetry plan
// (PlanLayerSymmetry: the part to calculate, else the whole image); a fresh start
// resets the layer's statistics to their area and the maximum iterations, and every
// strip's compute counts into them. The document's progress (and the timer's
// remaining time) is the layers' pixels done over their totals.
// Stopping (Stop, any thread but the finishing one): the engine stops; a calculation
// left incomplete goes to state 2 and the document's finished hook runs; one that
// completed meanwhile is waited for (its finishing runs on the worker).
// Finishing (worker thread): the symmetry phase advances (a completed phase 0 mirrors
// the rest of the image and marks it for redisplay; a stopped one does not), the
// state goes to 0, and
// the document's hook runs; a calculation that ended because a strip threw goes to
// state 2 instead and keeps the exception (Failure), which the document also reports
// through its worker-error hook. The first layer to start starts (or, continuing,
// resumes) the timer and calls TCustomFractal::CalculationStarted; the last to end
// stops it and calls CalculationFinished.
//
// Locks: a layer's state lock, then the document's count lock; neither is held while
// the engine or the manager is called. Hooks run on worker threads with no engine
// lock held.

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/FracAntiAliasing.h"
#include "engine/FracCompute.h"
#include "engine/FracEngine.h"
#include "engine/FracImage.h"
#include "engine/FracResume.h"
#include "engine/FracStatistics.h"
#include "engine/FracSymmetry.h"
#include "engine/FracThreads.h"
#include "engine/FracUpdate.h"
#include "model/FracLayer.h"

namespace zb {

class TCustomFractal;
class TFractalConfiguration;
class TStream;
class TGradientInterpolator;

// MinThreads and MaxThreads of the configuration, for a document that allows
// several threads or not.
TThreadSettings ThreadSettingsFrom(const TFractalConfiguration& configuration, bool severalThreads);

struct TCalculationSettings {
  TThreadSettings Threads;
  int ArbitraryPrecision = kArbitraryAutomatic;  // the configuration's setting
};

enum class TLayerState : std::uint8_t { Idle = 0, Running = 1, Stopped = 2 };

class TLayerCalculation;

class TDocumentCalculation final : public IDocumentCalculation {
 public:
  // Several threads are allowed when the settings or the document's SeveralThreads
  // say so.
  TDocumentCalculation(TCustomFractal& document, const TCalculationSettings& settings);
  ~TDocumentCalculation() override;

  std::unique_ptr<ILayerCalculation> CreateLayerCalculation(TLayer& layer) override;

  TCalculateManager& Manager() { return FManager; }
  TUpdateRectList& Updates() { return FUpdates; }
  TFractalTimer& Timer() { return FTimer; }
  void SetArbitraryPrecision(int setting) { FArbitrary.store(setting); }
  int ArbitraryPrecision() const { return FArbitrary.load(); }

  // The layers calculating now.
  int CalculatingCount() const;
  // Blocks until no layer calculates.
  void WaitUntilIdle();
  // Elapsed plus remaining and " (estimated)" while a layer calculates or stopped
  // before completion, else the elapsed time (TFractalTimer::Format).
  std::string CalcTimeText() const;
  // Pixels done over all layers' statistics, and their totals (the timer's source).
  TPixelCount Progress() const;
  // A strip's compute threw (called on the worker thread). Set before calculating.
  void SetOnWorkerError(std::function<void(TLayer&, std::exception_ptr)> hook) {
    FOnWorkerError = std::move(hook);
  }

 private:
  friend class TLayerCalculation;
  void Register(TLayerCalculation* layer);
  void Unregister(TLayerCalculation* layer);
  void LayerStarted(bool continuation);
  void LayerFinished();
  void WorkerFailed(TLayer& layer, std::exception_ptr failure);

  TCustomFractal& FDocument;
  std::atomic<int> FArbitrary;
  TUpdateRectList FUpdates;
  TFractalTimer FTimer;
  std::function<void(TLayer&, std::exception_ptr)> FOnWorkerError;
  mutable std::mutex FLayersLock;
  std::vector<TLayerCalculation*> FLayers;
  mutable std::mutex FCountLock;
  std::condition_variable FIdle;
  int FCalculating = 0;
  TCalculateManager FManager;  // last: its threads end before the rest goes
};

class TLayerCalculation final : public ILayerCalculation, private ICalculateOwner {
 public:
  TLayerCalculation(TLayer& layer, TDocumentCalculation& document);
  ~TLayerCalculation() override;

  void Start(bool continuation, bool clear) override;
  void Stop() override;
  bool Running() const override { return FState.load() == TLayerState::Running; }

  TLayerState State() const { return FState.load(); }
  // Calculations running (0 or 1; changed with atomic increments).
  int ActiveCount() const { return FActive.load(); }
  // 0 while the chosen part is calculated, 2000 once the calculation completed.
  int SymmetryPhase() const { return FPhase.load(); }
  // The exception of a strip that threw in the last calculation, if any.
  std::exception_ptr Failure() const;
  // Read and written by the calculation while it runs: resize or change the mode only
  // while not running.
  TLayerImage& Image() { return FImage; }
  TCalculateEngine& Engine() { return FEngine; }
  const TCalculateEngine& Engine() const { return FEngine; }
  // Reset at a fresh start (total: the pixels of the rectangles to calculate);
  // every compute flushes its counts into it.
  TLayerStatistics& Statistics() { return FStatistics; }
  const TLayerStatistics& Statistics() const { return FStatistics; }
  // The symmetry plan of the last start (None: the whole image is calculated).
  TSymmetryPlan SymmetryPlan() const;

  // The resume stream (FracResume.h) of the layer: state, symmetry phase,
  // statistics, strips and image. Stops a running calculation first.
  void SaveState(TStream& stream, const TResumeProgress& progress = {});
  // Stops a running calculation, sizes the image to the layer and chooses its
  // storage mode, reads the stream, recreates the strips, marks the whole image for
  // redisplay and, when the stream asks for it, continues the calculation (a stream
  // of an older version that asks for a restart starts afresh); otherwise the
  // precision is updated and an unnamed change notified. On an error (ELayerError,
  // EResumeStateError, a read error) the layer is as it was.
  void LoadState(TStream& stream, const TResumeProgress& progress = {});

  // The layer's anti-aliasing settings (set only while not running). The strips of
  // a calculation get disabled settings; CalculateAntiAliasing runs the second phase.
  void SetAntiAliasing(const TAntiAliasingSettings& settings) { FAntiAliasing = settings; }
  const TAntiAliasingSettings& AntiAliasing() const { return FAntiAliasing; }
  // The anti-aliasing pass over a completed calculation of the grid (floating image
  // one pixel wider and higher than the final one, settings enabled): adds the
  // image's anti-aliasing buffer and calculates it on the engine with the settings
  // and the layer's Transparent flag, statistics not counting. Runs like a start
  // (Running until the engine finishes); the caller then calls
  // TLayerImage::CollapseAntiAliasBuffer. Throws ELayerError when the layer is not
  // idle, the image not floating or the settings disabled.
  void CalculateAntiAliasing();

 private:
  // ICalculateOwner
  std::unique_ptr<TCompute> CreateCompute(const TComputeRect& rect) override;
  void EngineFinished(bool complete) override;
  void WorkerFailed(std::exception_ptr failure) override;

  // The part of the image to calculate (the symmetry decides; without it the whole).
  // Makes the symmetry plan of this start.
  std::array<TComputeRect, 2> CalculationRects();
  // After the chosen part completed: the symmetry's mirroring, marked for redisplay.
  void FinishPhase();
  void ChooseStorageMode();
  void Prepare();
  // Hands the rectangles to the engine (the layer becomes Running).
  void Run(const std::array<TComputeRect, 2>& rects);

  TLayer& FLayer;
  TDocumentCalculation& FDocument;
  std::atomic<TLayerState> FState{TLayerState::Idle};
  std::atomic<int> FActive{0};
  std::atomic<int> FPhase{0};
  int FMethod = 2;
  int FDigits = 0;
  TSymmetryPlan FPlan;  // written on the owning thread before the engine starts
  TLayerStatistics FStatistics;
  TAntiAliasingSettings FAntiAliasing;
  bool FAntiAliasPass = false;  // the strips run the anti-aliasing pass
  std::vector<std::uint32_t> FTable;
  std::unique_ptr<TGradientInterpolator> FInterpolator;
  TLayerImage FImage;
  mutable std::mutex FStateLock;
  std::condition_variable FStateChanged;
  std::thread::id FFinishingThread;
  std::exception_ptr FFailure;
  TCalculateEngine FEngine;  // last: destroyed first, waiting for its threads
};

}  // namespace zb
