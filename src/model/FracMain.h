#pragma once
// The fractal document: a stack of layers with the image size, print resolution,
// gamma, title, comments, credits and the animation controller, and the change
// notification that turns layer changes into undo kinds for the history.
//
//   TCustomFractal   the document model, usable without a display. Descendants
//                    override the virtual hooks (history, display, calculation).
//   TFractalCredit   one author credit.
//   TFractalManager  the program's registry of the active document window and of
//                    the subscribers to its events.
//
// Change kinds: 1 amends the current undo step, 2 starts a new one. A layer change
// becomes kind 2 when its flags ask for a new step, or when they ask to amend but
// another layer sent the previous change; otherwise kind 1. Inside BeginUpdate /
// EndUpdate the strongest kind and its caption wait; at depth 0 they reach
// RecordHistory and then DocumentChanged (inside a change group a second kind 2 is
// lowered to 1). Used on the thread that owns the document.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "animation/AnimController.h"
#include "model/FracLayer.h"

namespace zb {

class TConfigManager;

struct TFractalCredit {
  std::string Author;
  double Date = 0;  // days since 1899-12-30
  std::string Text;
};

// Date serials (days since 1899-12-30) and the m/d/yyyy text.
double DateSerial(int year, int month, int day);
std::string DateText(double serial);
// "m/d/yyyy"; nullopt when it does not read as a date.
std::optional<double> ReadDateText(std::string_view text);
// An English month name (any case), the day and the year ("March 7, 2006").
std::optional<double> ReadMonthNameDate(std::string_view text);

inline constexpr int kResetResolution = 2;
inline constexpr int kResetGamma = 4;

class TCustomFractal : public TAnimationContainer, public ILayerHost {
 public:
  TCustomFractal();
  // A new document as the configuration describes it: its comments are the
  // configured default comments and its author the configured owner.
  explicit TCustomFractal(const TConfigManager& configuration);
  ~TCustomFractal() override;

  TAnimationController& Animation() { return FAnimation; }
  TLayerList& Layers() { return FLayers; }
  int ActiveIndex() const { return FActiveIndex; }
  TLayer* ActiveLayer() const { return FLayers.Count() > 0 ? &FLayers.Items(FActiveIndex) : nullptr; }
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  TFloatValue& Resolution() { return FResolution; }
  TFloatValue& Gamma() { return FGamma; }
  const std::string& Title() const { return FTitle; }
  const std::string& Comments() const { return FComments; }
  bool TrackCredits() const { return FTrackCredits; }
  void SetTrackCredits(bool on) { FTrackCredits = on; }
  const std::vector<TFractalCredit>& Credits() const { return FCredits; }
  // The configured user name (the author ResetSettings and the credit bookkeeping
  // credit).
  void SetUserName(std::string name) { FUserName = std::move(name); }
  const std::string& UserName() const { return FUserName; }

  void BeginUpdate();
  void EndUpdate(std::string_view caption = {});
  int UpdateCount() const { return FUpdateCount; }
  // A change group: within it only the first kind-2 change makes an undo step.
  void BeginGroup();
  void EndGroup();

  TLayer& AddLayer(std::string_view caption);
  std::unique_ptr<TLayer> CreateLayer();
  std::unique_ptr<TLayer> DuplicateLayer(TLayer& layer);
  void DeleteLayer(int index);
  void MoveLayer(int from, int to);
  void InsertLayer(int index, std::unique_ptr<TLayer> layer);
  void SetActiveLayer(int index);
  void SetImageSize(int width, int height);
  void ResetLocation();
  void SetTitle(std::string title);
  void SetComments(std::string comments);
  void SetAuthor(std::string name);
  void SetCreated(std::string_view dateText);
  void SetCredits(std::string_view text);
  std::string GetCreditsText() const;
  void ResetSettings(int flags);
  void StopCalculations();
  bool IsCalculating() const;
  bool AllLayersReady() const;
  void ApplyBackgroundColor(std::uint32_t color);

  // ILayerHost
  void LayerChanged(TLayerEngine& layer, unsigned flags, std::string_view caption) override;

  // Raises a document change of a kind with a caption.
  void NotifyChange(int kind, std::string_view caption);

  // The calculation of the layers (the engine's): every layer, present and future,
  // gets its calculation from it. The document owns it; it is dropped after the
  // layers. A descendant with calculation hooks stops the calculations in its own
  // destructor.
  void SetCalculation(std::unique_ptr<IDocumentCalculation> calculation);
  IDocumentCalculation* Calculation() const { return FCalculation.get(); }
  // Whether the calculation may use several threads (the configured range).
  virtual bool SeveralThreads() const { return false; }
  // The first layer started calculating (continuation: it resumes a stopped
  // calculation), and the last calculating layer finished or stopped. Called from any
  // thread, the calculation's own included; overrides must be thread-safe.
  virtual void CalculationStarted(bool /*continuation*/) {}
  virtual void CalculationFinished() {}

 protected:
  // ---- hooks
  virtual void ResizeLayers(int width, int height);
  virtual void InvalidateImage() {}
  virtual void BeforeRecalculation(int /*kind*/, TLayerEngine& /*layer*/) {}
  virtual void RecordHistory(int /*kind*/, std::string_view /*caption*/) {}
  virtual bool Restoring() const { return false; }
  virtual void LayerListChanged(std::string_view caption);
  virtual void LayerListChanging() {}
  virtual void DocumentChanged(int /*kind*/, std::string_view /*caption*/) {}
  // Today's date serial (a hook so that tests can fix the day).
  virtual double Today() const;

 private:
  void Deliver();
  void AnimationChanged(TAnimationChangeCode code, const std::string& caption);
  // Credit bookkeeping when changes are delivered: with TrackCredits on (and no
  // history state being restored), a document whose text (written without credits)
  // equals, without regard to case, the text of a credit drops the credits newer
  // than the oldest such credit; any other text makes sure the newest credit is the
  // user's, dated today. The newest credit then keeps the text.
  void CreditsChanged();
  std::string CreditText();

  TAnimationController FAnimation;
  TLayerList FLayers;
  int FActiveIndex = 0;
  int FWidth = 640;
  int FHeight = 480;
  TFloatValue FResolution{"300"};
  TFloatValue FGamma{"2.5"};
  std::string FTitle;
  std::string FComments;
  std::vector<TFractalCredit> FCredits;
  bool FTrackCredits = false;
  bool FWritingCredits = false;
  std::string FUserName;
  int FUpdateCount = 0;
  int FGroupCount = 0;
  bool FGroupChanged = false;
  int FPendingKind = 0;
  std::string FPendingCaption;
  bool FPendingChange = false;
  TLayerEngine* FLastChangedLayer = nullptr;
  bool FAnimationNotified = false;
  std::unique_ptr<IDocumentCalculation> FCalculation;
};

// The active document window and the subscribers to its events (kinds 0..7).
class TFractalManager {
 public:
  using TCallback = std::function<void(int kind)>;
  // Callbacks are identified by an id the caller chooses.
  void Subscribe(unsigned kinds, int id, TCallback callback);
  void Unsubscribe(int id);
  void SetKinds(unsigned kinds, int id);
  void Notify(int kind);
  int CurrentKind() const { return FCurrentKind; }
  void* Active() const { return FActive; }
  void SetActive(void* window);

 private:
  struct TSubscriber {
    unsigned Kinds;
    int Id;
    TCallback Callback;
  };
  std::vector<TSubscriber> FSubscribers;
  int FCurrentKind = -1;
  void* FActive = nullptr;
};

}  // namespace zb
