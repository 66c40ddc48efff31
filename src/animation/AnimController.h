#pragma once
// The animation controller of a document: number of frames, frame rate, current frame,
// the animation-mode switch, the table of frames that hold keys, and the batching of
// animation changes into undo steps.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "animation/AnimClasses.h"

namespace zb {

// One frame of the key-frame table and the number of keys on it.
struct TAnimationGlobalKey {
  int Frame = 0;
  int Count = 0;
};

// Change codes reported through OnChange.
enum class TAnimationChangeCode : int {
  None = 0,        // the update ended without any change
  Plain = 1,       // a change without keys or frames (animation mode)
  FrameMerge = 2,  // a frame change right after a reported frame change: merge the undo step
  Keys = 3,        // keys changed, or a frame change that starts a new undo step
};

// Each document owns one controller. Animated values register themselves with it
// (TAnimatedObject's constructor) and must unregister before the controller is freed;
// values still registered when the controller dies are switched to the dummy
// controller, so a wrong destruction order cannot leave dangling pointers. The
// controller never owns the values. Not thread-safe: every call comes from the thread
// that owns the document.
class TAnimationController : public IAnimationController {
 public:
  TAnimationController();
  ~TAnimationController() override;
  TAnimationController(const TAnimationController&) = delete;
  TAnimationController& operator=(const TAnimationController&) = delete;

  // IAnimationController
  void AddKeyFrame(int frame) override;
  void Register(TAnimatedObject& value) override;
  void BeginUpdate() override;
  void EndUpdate(std::string_view caption = {}) override;
  std::int64_t FrameToTime(int frame) const override;
  int FrameCount() const override { return FFrameCount; }
  int CurrentFrame() const override { return FCurrentFrame; }
  int TicksPerFrame() const override { return FTicksPerFrame; }
  bool Notifying() const override { return FNotifying; }
  bool IsAnimating() const override { return FAnimationMode && FLockCount == 0; }
  void KeysChanged() override;
  int TimeToFrame(std::int64_t time) const override;
  void RemoveKeyFrame(int frame) override;
  void Unregister(TAnimatedObject& value) override;
  void EndSuppressKeyChanges() override;
  void Unlock() override;
  void SetCurrentFrame(int frame) override;
  void SuppressKeyChanges() override;
  void Lock() override;

  // The frame of a time and the ticks past that frame's start.
  int TimeToFrame(std::int64_t time, std::int64_t& remainder) const;

  void SetFrameCount(int count);
  void SetTicksPerFrame(int ticks);
  void SetFrameRate(double framesPerSecond);
  double FrameRate() const;
  // The frame's time in days (for time-code display).
  double FrameToDays(int frame) const;
  bool AnimationMode() const { return FAnimationMode; }
  void SetAnimationMode(bool on);
  int LockCount() const { return FLockCount; }
  int KeyChangeSuppression() const { return FKeyChangeSuppression; }
  int UpdateCount() const { return FUpdateCount; }

  // Key-frame table.
  // The next / previous frame from the current one that holds a key; the first frame
  // outside 1 ... FrameCount (FrameCount + 1, or 0) when there is none.
  int NextKeyFrame() const;
  int PreviousKeyFrame() const;
  // Number of keys on a frame (0 when none or outside the frame range).
  int KeyFrameCount(int frame) const;
  // The frames that hold keys, in frame order.
  std::vector<TAnimationGlobalKey> GlobalKeys() const;
  void RebuildKeyFrames();

  // Scales the keys of every registered value on frames (see TAnimatedObject::ScaleKeys).
  void ScaleKeys(int fromStart, int fromEnd, int toStart, int toEnd);

  std::size_t RegisteredCount() const;

  // OnBeginUpdate fires when the outermost update begins; OnChange when it ends.
  std::function<void()> OnBeginUpdate;
  std::function<void(TAnimationChangeCode code, const std::string& caption)> OnChange;

 private:
  enum class TStepKind : std::uint8_t { Plain, Keys, Frame };
  void RecordStep(TStepKind kind, std::string_view caption);
  // Tells every registered value that the frame changed (kinds of kFrameChange*).
  void NotifyValues(unsigned kind);

  int FFrameCount = kDefaultFrameCount;
  int FCurrentFrame = 1;
  int FTicksPerFrame = kDefaultTicksPerFrame;
  bool FAnimationMode = false;
  std::vector<int> FKeyCounts;  // index = frame, 0 = no key; FrameCount + 1 entries
  std::vector<TAnimatedObject*> FValues;  // registered, not owned; null slots while notifying
  int FLockCount = 0;
  int FKeyChangeSuppression = 0;
  bool FNotifying = false;
  int FUpdateCount = 0;
  bool FPending = false;
  TStepKind FPendingKind = TStepKind::Plain;
  std::string FPendingCaption;
  bool FHasReported = false;
  TStepKind FLastReportedKind = TStepKind::Plain;
};

// Stands in where no document controller exists: 100 frames, current frame 1, 160
// ticks per frame, never animating and not notifying; converts frames and times like
// the real controller and ignores every other call.
class TDummyAnimationController final : public IAnimationController {
 public:
  void AddKeyFrame(int) override {}
  void Register(TAnimatedObject&) override {}
  void BeginUpdate() override {}
  void EndUpdate(std::string_view = {}) override {}
  std::int64_t FrameToTime(int frame) const override;
  int FrameCount() const override { return kDefaultFrameCount; }
  int CurrentFrame() const override { return 1; }
  int TicksPerFrame() const override { return kDefaultTicksPerFrame; }
  bool Notifying() const override { return false; }
  bool IsAnimating() const override { return false; }
  void KeysChanged() override {}
  int TimeToFrame(std::int64_t time) const override;
  void RemoveKeyFrame(int) override {}
  void Unregister(TAnimatedObject&) override {}
  void EndSuppressKeyChanges() override {}
  void Unlock() override {}
  void SetCurrentFrame(int) override {}
  void SuppressKeyChanges() override {}
  void Lock() override {}
};

}  // namespace zb
