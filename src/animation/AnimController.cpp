/*
 * Implements the shared dummy controller and the document's controller. The document controller
 * keeps the frame count, ticks per frame, current frame, the registered values and a count of keys
 * for each frame. Changes are bracketed by nested BeginUpdate and EndUpdate; RecordStep notes a
 * pending step kind and caption, and the outermost EndUpdate turns them into a change code for
 * OnChange. Frame changes reach every value through FrameChanged in a loop that tolerates values
 * registering or unregistering during it.
 */
#include "animation/AnimController.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "animation/AnimGeneral.h"

namespace zb {

namespace {

// Frame 1 is time 0; with 160 ticks per frame, frame 3 is time 320.
std::int64_t FrameToTimeWith(int frame, int ticksPerFrame) {
  return (static_cast<std::int64_t>(frame) - 1) * ticksPerFrame;
}

// Time 400 with 160 ticks gives frame 3 and remainder 80; division truncates toward zero, so time
// -100 gives frame 1 with remainder -100.
int TimeToFrameWith(std::int64_t time, int ticksPerFrame, std::int64_t& remainder) {
  const std::int64_t quotient = time / ticksPerFrame;
  remainder = time % ticksPerFrame;
  const std::int64_t frame =
      std::clamp<std::int64_t>(quotient + 1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  return static_cast<int>(frame);
}

}  // namespace

// A function-local static, created on first use.
IAnimationController& DummyAnimationController() {
  static TDummyAnimationController dummy;
  return dummy;
}

std::int64_t TDummyAnimationController::FrameToTime(int frame) const {
  return FrameToTimeWith(frame, kDefaultTicksPerFrame);
}

int TDummyAnimationController::TimeToFrame(std::int64_t time) const {
  std::int64_t remainder = 0;
  return TimeToFrameWith(time, kDefaultTicksPerFrame, remainder);
}

// Counts are indexed by frame number directly, so element 0 stays unused.
TAnimationController::TAnimationController() : FKeyCounts(static_cast<std::size_t>(FFrameCount) + 1, 0) {}

TAnimationController::~TAnimationController() {
  // Values that outlive their controller fall back to the dummy controller.
  std::vector<TAnimatedObject*> values;
  // The list is emptied first, so any Unregister made while values are told finds nothing to
  // change.
  values.swap(FValues);
  for (TAnimatedObject* value : values)
    if (value) value->ControllerDestroyed(*this);
}

void TAnimationController::AddKeyFrame(int frame) {
  // Frames outside 1..FFrameCount are not counted.
  if (frame < 1 || frame > FFrameCount) return;
  ++FKeyCounts[static_cast<std::size_t>(frame)];
}

void TAnimationController::RemoveKeyFrame(int frame) {
  if (frame < 1 || frame > FFrameCount) return;
  int& count = FKeyCounts[static_cast<std::size_t>(frame)];
  // The count never drops below zero.
  if (count > 0) --count;
}

void TAnimationController::Register(TAnimatedObject& value) {
  // Registering the same value twice keeps one entry.
  if (std::find(FValues.begin(), FValues.end(), &value) == FValues.end()) FValues.push_back(&value);
}

void TAnimationController::Unregister(TAnimatedObject& value) {
  auto it = std::find(FValues.begin(), FValues.end(), &value);
  if (it == FValues.end()) return;
  // During NotifyValues erasing would shift the entries under the running index, so the slot is
  // nulled instead.
  if (FNotifying)
    *it = nullptr;  // compacted when the notification loop ends
  else
    FValues.erase(it);
}

std::size_t TAnimationController::RegisteredCount() const {
  return static_cast<std::size_t>(std::count_if(FValues.begin(), FValues.end(), [](auto* v) { return v; }));
}

std::int64_t TAnimationController::FrameToTime(int frame) const { return FrameToTimeWith(frame, FTicksPerFrame); }

int TAnimationController::TimeToFrame(std::int64_t time) const {
  std::int64_t remainder = 0;
  return TimeToFrameWith(time, FTicksPerFrame, remainder);
}

int TAnimationController::TimeToFrame(std::int64_t time, std::int64_t& remainder) const {
  return TimeToFrameWith(time, FTicksPerFrame, remainder);
}

double TAnimationController::FrameRate() const { return double(kTicksPerSecond) / FTicksPerFrame; }

double TAnimationController::FrameToDays(int frame) const {
  // One day is 4800 × 86400 ticks; frame 1 is day 0.
  return double(FrameToTime(frame)) / kTicksPerSecond / 86400.0;
}

void TAnimationController::BeginUpdate() {
  // Only the outermost BeginUpdate fires OnBeginUpdate.
  if (FUpdateCount++ == 0 && OnBeginUpdate) OnBeginUpdate();
}

void TAnimationController::EndUpdate(std::string_view caption) {
  // An EndUpdate without a matching BeginUpdate is ignored.
  if (FUpdateCount <= 0) return;
  // The latest non-empty caption wins, even when given at an inner level.
  if (!caption.empty()) FPendingCaption = caption;
  if (--FUpdateCount > 0) return;
  TAnimationChangeCode code = TAnimationChangeCode::None;
  if (FPending) {
    switch (FPendingKind) {
      case TStepKind::Plain:
        code = TAnimationChangeCode::Plain;
        break;
      case TStepKind::Keys:
        code = TAnimationChangeCode::Keys;
        break;
      case TStepKind::Frame:
        // A frame step merges only with a previously reported frame step; the first one is
        // reported as Keys. OnChange fires at every outermost EndUpdate, with None when nothing
        // was pending.
        code = FHasReported && FLastReportedKind == TStepKind::Frame ? TAnimationChangeCode::FrameMerge
                                                                     : TAnimationChangeCode::Keys;
        break;
    }
    FPending = false;
    FHasReported = true;
    FLastReportedKind = FPendingKind;
  }
  std::string reported;
  reported.swap(FPendingCaption);
  if (OnChange) OnChange(code, reported);
}

void TAnimationController::RecordStep(TStepKind kind, std::string_view caption) {
  BeginUpdate();
  // A plain step never replaces a pending Keys or Frame step; any other kind replaces what was
  // pending.
  if (kind != TStepKind::Plain || !FPending) {
    FPendingKind = kind;
    FPending = true;
  }
  if (!caption.empty()) FPendingCaption = caption;
  EndUpdate();
}

void TAnimationController::NotifyValues(unsigned kind) {
  // A nested call returns at once; the running loop repeats if the current frame has moved.
  if (FNotifying) return;  // the running loop picks up the latest frame when it ends
  FNotifying = true;
  int notifiedFrame = 0;
  do {
    notifiedFrame = FCurrentFrame;
    // Values registered during the loop are appended and notified too.
    for (std::size_t i = 0; i < FValues.size(); ++i)
      if (FValues[i]) FValues[i]->FrameChanged(kind);
    // Repeated passes only recompute current values; the rate bit is sent in the first pass only.
    kind = kFrameChangeCurrent;
  } while (notifiedFrame != FCurrentFrame);
  FNotifying = false;
  // Slots nulled by Unregister during the loop are removed here.
  FValues.erase(std::remove(FValues.begin(), FValues.end(), nullptr), FValues.end());
}

void TAnimationController::KeysChanged() {
  // While suppressed, key changes record no step.
  if (FKeyChangeSuppression > 0) return;
  RecordStep(TStepKind::Keys, "Key Change");
}

void TAnimationController::SetCurrentFrame(int frame) {
  // With 100 frames, 0 becomes 1 and 150 becomes 100.
  frame = std::clamp(frame, 1, FFrameCount);
  if (frame == FCurrentFrame) return;
  FCurrentFrame = frame;
  // The bracket makes the notification and the recorded step reach OnChange once.
  BeginUpdate();
  NotifyValues(kFrameChangeCurrent);
  RecordStep(TStepKind::Frame, "Frame Change");
  EndUpdate();
}

void TAnimationController::SetFrameCount(int count) {
  count = std::max(count, 1);
  BeginUpdate();
  FFrameCount = count;
  const int oldFrame = FCurrentFrame;
  FCurrentFrame = std::clamp(FCurrentFrame, 1, FFrameCount);
  // The counts array must match the new frame count; keys beyond it are no longer counted.
  RebuildKeyFrames();
  if (oldFrame != FCurrentFrame) NotifyValues(kFrameChangeCurrent);
  RecordStep(TStepKind::Keys, "Frames");
  EndUpdate();
}

void TAnimationController::SetTicksPerFrame(int ticks) {
  ticks = std::max(ticks, 1);
  if (ticks == FTicksPerFrame) return;
  BeginUpdate();
  FTicksPerFrame = ticks;
  // The rate bit makes values recompute their keys' frames from their times before
  // RebuildKeyFrames reads those frames.
  NotifyValues(kFrameChangeRate | kFrameChangeCurrent);
  RebuildKeyFrames();
  RecordStep(TStepKind::Keys, "Frame Rate");
  EndUpdate();
}

void TAnimationController::SetFrameRate(double framesPerSecond) {
  // The comparison is false for NaN, so NaN also becomes 0.001.
  if (!(framesPerSecond >= 0.001)) framesPerSecond = 0.001;  // also catches NaN
  // 25 frames per second gives 192 ticks; 0.001 gives 4,800,000.
  const double ticks = std::round(kTicksPerSecond / framesPerSecond);
  SetTicksPerFrame(static_cast<int>(std::min(ticks, double(std::numeric_limits<int>::max()))));
}

void TAnimationController::SetAnimationMode(bool on) {
  if (on == FAnimationMode) return;
  FAnimationMode = on;
  RecordStep(TStepKind::Plain, {});
}

void TAnimationController::SuppressKeyChanges() { ++FKeyChangeSuppression; }

void TAnimationController::EndSuppressKeyChanges() {
  if (FKeyChangeSuppression > 0) --FKeyChangeSuppression;
}

void TAnimationController::Lock() { ++FLockCount; }

void TAnimationController::Unlock() {
  if (FLockCount > 0) --FLockCount;
}

int TAnimationController::KeyFrameCount(int frame) const {
  if (frame < 1 || frame > FFrameCount) return 0;
  return FKeyCounts[static_cast<std::size_t>(frame)];
}

int TAnimationController::NextKeyFrame() const {
  // Returns FFrameCount + 1 when no later frame has keys; PreviousKeyFrame returns 0 in that case.
  int frame = FCurrentFrame + 1;
  while (frame <= FFrameCount && KeyFrameCount(frame) == 0) ++frame;
  return frame;
}

int TAnimationController::PreviousKeyFrame() const {
  int frame = FCurrentFrame - 1;
  while (frame >= 1 && KeyFrameCount(frame) == 0) --frame;
  return frame;
}

std::vector<TAnimationGlobalKey> TAnimationController::GlobalKeys() const {
  std::vector<TAnimationGlobalKey> keys;
  for (int frame = 1; frame <= FFrameCount; ++frame)
    if (int count = KeyFrameCount(frame)) keys.push_back({frame, count});
  return keys;
}

void TAnimationController::RebuildKeyFrames() {
  // All counts are zeroed and rebuilt from every registered value's keys.
  FKeyCounts.assign(static_cast<std::size_t>(FFrameCount) + 1, 0);
  for (TAnimatedObject* value : FValues) {
    if (!value) continue;
    for (int i = 0; i < value->KeyCount(); ++i) AddKeyFrame(value->Keys(i).Frame());
  }
}

void TAnimationController::ScaleKeys(int fromStart, int fromEnd, int toStart, int toEnd) {
  BeginUpdate();
  // A copy is iterated and each value is checked against the live list, so one removed during
  // scaling is skipped.
  const std::vector<TAnimatedObject*> values = FValues;
  for (TAnimatedObject* value : values)
    if (value && std::find(FValues.begin(), FValues.end(), value) != FValues.end())
      value->ScaleKeyFrames(fromStart, fromEnd, toStart, toEnd);
  RecordStep(TStepKind::Keys, "Scale Keys");
  EndUpdate();
}

}  // namespace zb
