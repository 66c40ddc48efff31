#include "engine/FracCalculation.h"

#include <algorithm>
#include <chrono>

#include "engine/FracMethods.h"
#include "model/FracColoring.h"
#include "model/FracFormula.h"
#include "model/FracGradient.h"
#include "model/FracMain.h"
#include "model/FracMapping.h"
#include "shell/GenSetup.h"

namespace zb {

TThreadSettings ThreadSettingsFrom(const TFractalConfiguration& configuration, bool severalThreads) {
  TThreadSettings settings;
  settings.SeveralThreads = severalThreads;
  settings.MinThreads = configuration.MinThreads;
  settings.MaxThreads = configuration.MaxThreads;
  return settings;
}

// ---------------------------------------------------------------- document

namespace {

TThreadSettings WithDocument(TThreadSettings settings, const TCustomFractal& document) {
  settings.SeveralThreads = settings.SeveralThreads || document.SeveralThreads();
  return settings;
}

}  // namespace

TDocumentCalculation::TDocumentCalculation(TCustomFractal& document, const TCalculationSettings& settings)
    : FDocument(document),
      FArbitrary(settings.ArbitraryPrecision),
      FManager(WithDocument(settings.Threads, document)) {
  FTimer.SetProgressSource([this] { return Progress(); });
}

TDocumentCalculation::~TDocumentCalculation() { FTimer.SetProgressSource({}); }

std::unique_ptr<ILayerCalculation> TDocumentCalculation::CreateLayerCalculation(TLayer& layer) {
  return std::make_unique<TLayerCalculation>(layer, *this);
}

void TDocumentCalculation::Register(TLayerCalculation* layer) {
  std::lock_guard<std::mutex> lock(FLayersLock);
  FLayers.push_back(layer);
}

void TDocumentCalculation::Unregister(TLayerCalculation* layer) {
  std::lock_guard<std::mutex> lock(FLayersLock);
  std::erase(FLayers, layer);
}

int TDocumentCalculation::CalculatingCount() const {
  std::lock_guard<std::mutex> lock(FCountLock);
  return FCalculating;
}

void TDocumentCalculation::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(FCountLock);
  FIdle.wait(lock, [this] { return FCalculating == 0; });
}

void TDocumentCalculation::LayerStarted(bool continuation) {
  std::lock_guard<std::mutex> lock(FCountLock);
  if (FCalculating++ > 0) return;
  if (continuation)
    FTimer.Resume();
  else
    FTimer.StartFresh();
  FDocument.CalculationStarted(continuation);
}

void TDocumentCalculation::LayerFinished() {
  std::lock_guard<std::mutex> lock(FCountLock);
  if (FCalculating == 0 || --FCalculating > 0) return;
  FTimer.StopTimer();
  FDocument.CalculationFinished();
  FIdle.notify_all();
}

void TDocumentCalculation::WorkerFailed(TLayer& layer, std::exception_ptr failure) {
  if (FOnWorkerError) FOnWorkerError(layer, failure);
}

TPixelCount TDocumentCalculation::Progress() const {
  std::lock_guard<std::mutex> lock(FLayersLock);
  TPixelCount count;
  for (const TLayerCalculation* layer : FLayers) {
    const TPixelCount one = layer->Engine().Progress();
    count.Done += one.Done;
    count.Total += one.Total;
  }
  return count;
}

std::string TDocumentCalculation::CalcTimeText() const {
  bool estimated = false;
  {
    std::lock_guard<std::mutex> lock(FLayersLock);
    for (const TLayerCalculation* layer : FLayers)
      if (layer->State() != TLayerState::Idle) estimated = true;
  }
  if (!estimated) return TFractalTimer::Format(FTimer.Elapsed());
  return TFractalTimer::Format(FTimer.Elapsed() + FTimer.Remaining()) + " (estimated)";
}

// ---------------------------------------------------------------- layer

TLayerCalculation::TLayerCalculation(TLayer& layer, TDocumentCalculation& document)
    : FLayer(layer),
      FDocument(document),
      FInterpolator(std::make_unique<TGradientInterpolator>()),
      FEngine(*this, document.Manager(), &document.Updates()) {
  FDocument.Register(this);
}

TLayerCalculation::~TLayerCalculation() {
  Stop();
  FDocument.Unregister(this);
}

std::exception_ptr TLayerCalculation::Failure() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FFailure;
}

std::array<TComputeRect, 2> TLayerCalculation::CalculationRects() const {
  return {TComputeRect{0, 0, FImage.Width(), FImage.Height()}, TComputeRect{}};
}

void TLayerCalculation::FinishPhase() {
  // The symmetric part has been calculated: the mirroring of the rest runs here.
  FPhase.store(2000);
}

void TLayerCalculation::ChooseStorageMode() {
  if (FImage.Mode() == TStorageMode::Floating) return;
  const bool direct = FLayer.InsideColoring().DirectColor() || FLayer.OutsideColoring().DirectColor();
  FImage.SetMode(direct ? TStorageMode::Direct : TStorageMode::Indexed);
}

void TLayerCalculation::Prepare() {
  UpdatePrecision(FLayer.Mapping(), FLayer.Formula(), FLayer.InsideColoring(), FLayer.OutsideColoring(),
                  FLayer.ExtraPrecision().Value(), FDocument.ArbitraryPrecision());
  PrepareCalculationCode(FLayer.Formula(), FLayer.InsideColoring(), FLayer.OutsideColoring());
  FLayer.RefreshSolidColors();
  const std::span<const std::uint32_t> table = FLayer.Gradient().ColorTable();
  FTable.assign(table.begin(), table.end());
  FImage.SetColorTable(FTable);
  FInterpolator = std::make_unique<TGradientInterpolator>(FLayer.Gradient());
  FImage.SetInterpolator(FInterpolator.get());
  FMethod = FLayer.DrawingMethod();
  FEngine.SetStripResume(FMethod == 2 ? TStripResume::NextRow : TStripResume::SameRow);
  const int index = FDocument.FDocument.Layers().IndexOf(&FLayer);
  FEngine.SetPriority(LayerPriority(FLayer.Visible(), FLayer.Opacity().Value(),
                                    index >= 0 && index == FDocument.FDocument.ActiveIndex(),
                                    std::max(index, 0)));
}

void TLayerCalculation::Start(bool continuation, bool clear) {
  if (FState.load() == TLayerState::Running) return;
  const bool resume = continuation && FState.load() == TLayerState::Stopped;
  FDocument.LayerStarted(resume);
  try {
    if (!resume) {
      FEngine.Reset();
      FPhase.store(0);
      FImage.SetSize(FLayer.Width(), FLayer.Height());
      if (clear) FImage.Clear();
      FDocument.Updates().Add({0, 0, FImage.Width(), FImage.Height()});
      ChooseStorageMode();
    }
    Prepare();
  } catch (...) {
    FDocument.LayerFinished();
    throw;
  }
  const std::array<TComputeRect, 2> rects = CalculationRects();
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FFailure = nullptr;
    FState.store(TLayerState::Running);
    FActive.fetch_add(1);
  }
  if (RectEmpty(rects[0]) && RectEmpty(rects[1])) {
    EngineFinished(true);  // nothing to calculate
    return;
  }
  FEngine.Start(rects[0], rects[1], !FLayer.Ready());
}

void TLayerCalculation::Stop() {
  if (FState.load() != TLayerState::Running) return;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (FFinishingThread == std::this_thread::get_id()) return;  // asked from the finished hook
  }
  if (FEngine.Stop()) {
    bool stopped = false;
    {
      std::lock_guard<std::mutex> lock(FStateLock);
      // A worker finishing the layer right now does the transition itself.
      if (FState.load() == TLayerState::Running && FFinishingThread == std::thread::id()) {
        FState.store(TLayerState::Stopped);
        stopped = true;
      }
    }
    if (stopped) {
      FDocument.LayerFinished();
      FActive.fetch_sub(1);
      FStateChanged.notify_all();
    }
  }
  // Completed meanwhile: the worker finishes the layer.
  std::unique_lock<std::mutex> lock(FStateLock);
  while (FState.load() == TLayerState::Running) FStateChanged.wait_for(lock, std::chrono::milliseconds(25));
}

std::unique_ptr<TCompute> TLayerCalculation::CreateCompute(const TComputeRect& rect) {
  TComputeSources sources{&FLayer.Mapping(),         &FLayer.Formula(), &FLayer.InsideColoring(),
                          &FLayer.OutsideColoring(), &FImage,           FInterpolator.get()};
  return zb::CreateCompute(FMethod, sources, rect);
}

void TLayerCalculation::EngineFinished(bool complete) {
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (FState.load() != TLayerState::Running || FFinishingThread != std::thread::id()) return;
    FFinishingThread = std::this_thread::get_id();
  }
  if (complete) FinishPhase();
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FState.store(complete ? TLayerState::Idle : TLayerState::Stopped);
  }
  FDocument.LayerFinished();
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FFinishingThread = std::thread::id();
  }
  FActive.fetch_sub(1);
  FStateChanged.notify_all();
}

void TLayerCalculation::WorkerFailed(std::exception_ptr failure) {
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (!FFailure) FFailure = failure;
  }
  FDocument.WorkerFailed(FLayer, failure);
}

}  // namespace zb
