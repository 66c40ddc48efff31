/*
 * Keeps the sorted key list of an animated value, its interpolation math, its text form, and the
 * containers that track key-frame ranges. A TAnimatedObject holds its keys sorted by time and
 * mirrors each key's frame into the controller's key-frame table through AddKeyFrame and
 * RemoveKeyFrame. It also keeps a default value, used when there are no keys, and a current value
 * for the controller's current frame. Changes are batched: Mark calls set flags inside
 * BeginUpdate/EndUpdate, and the outermost EndUpdate recomputes the current value and reports to
 * the controller and the owner. TAnimationContainer collects values and child containers in a tree
 * and caches the first and last key frame below each node.
 */
#include "animation/AnimGeneral.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zb {

// Text form of an animated value:
//   without keys: the value text, escaped;
//   with keys:    value "@#" time, then for each further key the previous key's out
//                 letter and this key's in letter, value "@#" time; "E" at the end
//                 when Exponential is set.
// Escaping puts a backslash before "@" and "\"; the whole text is quoted when it holds
// anything but letters, digits and "+-./@_".

// ---------------------------------------------------------------- TAnimationKey

TAnimationKey::TAnimationKey(TAnimatedObject& owner) : FOwner(owner) {}

// A key that is not in a list (index below 0) only stores the time and its frame. A listed key
// goes through its owner so that the key-frame table and the sort order follow the change.
void TAnimationKey::SetTime(std::int64_t time) {
  if (FIndex < 0) {
    FTime = time;
    FFrame = FOwner.Controller().TimeToFrame(time);
    return;
  }
  FOwner.KeyTimeChanged(*this, time);
}

void TAnimationKey::SetFrame(int frame) { SetTime(FOwner.Controller().FrameToTime(frame)); }

void TAnimationKey::SetInInterpolation(TInterpolation kind) {
  // Smooth becomes Linear for values without smooth support. Hold is kept consistent across the
  // segment: setting Hold also sets the previous key's out side, and leaving Hold replaces a Hold
  // on that side.
  if (kind == TInterpolation::Smooth && !FOwner.SupportsSmooth()) kind = TInterpolation::Linear;
  FIn = kind;
  if (FIndex < 0) return;
  // The update bracket makes the neighbour's change and this key's change one report.
  FOwner.BeginUpdate();
  if (FIndex > 0) {
    TAnimationKey& previous = FOwner.Keys(FIndex - 1);
    if (kind == TInterpolation::Hold || previous.FOut == TInterpolation::Hold) previous.FOut = kind;
  }
  FOwner.MarkKeysChanged();
  FOwner.EndUpdate();
}

void TAnimationKey::SetOutInterpolation(TInterpolation kind) {
  // This mirrors the in-side setter. Hold is shared with the next key's in side in the same way.
  if (kind == TInterpolation::Smooth && !FOwner.SupportsSmooth()) kind = TInterpolation::Linear;
  FOut = kind;
  if (FIndex < 0) return;
  FOwner.BeginUpdate();
  if (FIndex + 1 < FOwner.KeyCount()) {
    TAnimationKey& next = FOwner.Keys(FIndex + 1);
    if (kind == TInterpolation::Hold || next.FIn == TInterpolation::Hold) next.FIn = kind;
  }
  FOwner.MarkKeysChanged();
  FOwner.EndUpdate();
}

void TAnimationKey::PayloadChanged() { FOwner.KeyPayloadChanged(*this); }

// ---------------------------------------------------------------- interpolation math

TEasingControls EasingControls(const TAnimationSegment& segment, long double a, long double b, long double c,
                               long double d) {
  // Sides that are not Smooth keep the defaults of TEasingControls. A Smooth side carries the
  // slope of the neighbouring segment, scaled by the ratio of frame spans.
  TEasingControls controls;
  const long double span = segment.K2->Frame() - segment.K1->Frame();
  if (segment.K1->OutInterpolation() == TInterpolation::Smooth) {
    controls.E = 0;
    // Example: keys on frames 0, 10 and 30 with values 0, 10 and 20. Then span = 20 and r = 20 /
    // 10 = 2, so s = 10 * 2 = 20 and E = 20 / (10 + 20) = 2/3.
    if ((a < b && b < c) || (a > b && b > c)) {
      const int before = segment.K0 ? segment.K1->Frame() - segment.K0->Frame() : 0;
      const long double r = span / std::max(before, 1);
      const long double s = (b - a) * r;
      controls.E = s / (c - b + s);
    }
  }
  if (segment.K2->InInterpolation() == TInterpolation::Smooth) {
    controls.G = 1;
    // The in side mirrors the out side. A missing K3 counts as a span of 1.
    if ((b < c && c < d) || (b > c && c > d)) {
      const int after = segment.K3 ? segment.K3->Frame() - segment.K2->Frame() : 0;
      const long double r = span / std::max(after, 1);
      const long double s = (d - c) * r;
      controls.G = 1 - s / (c + s - b);
    }
  }
  return controls;
}

long double EasedParameter(long double t, long double e, long double g) {
  // Evaluates a cubic Bezier with control points 0, e, g and 1, expanded in powers of t. With e =
  // 1/3 and g = 2/3 it reduces to t, and at t = 1 it always gives 1.
  return ((3 * e + 1 - 3 * g) * t + (3 * g - 6 * e)) * t * t + 3 * e * t;
}

long double InterpolateBetween(long double b, long double c, long double u, bool exponential) {
  // For b = 2, c = 8 and u = 0.5, power = 0.5 * (3 - 1) = 1, whole = 1 and fraction = 0, so the
  // result is ldexp(2, 1) = 4.
  if (exponential && b != 0 && c != 0 && ((b > 0) == (c > 0))) {
    // b * 2^(u log2(c/b)), the power split into integer and fraction.
    // log2(c/b) as a difference, so that far-apart magnitudes cannot overflow the quotient.
    const long double power = u * (std::log2(std::fabs(c)) - std::log2(std::fabs(b)));
    const long double whole = std::floor(power);
    const long double fraction = power - whole;
    // Beyond a million binary orders the integer cast is skipped and exp2 of the whole power is
    // used.
    if (std::fabs(whole) > 1e6L) return b * std::exp2(power);
    return std::ldexp(b * std::exp2(fraction), static_cast<int>(whole));
  }
  return b + u * (c - b);
}

long double InterpolateSegment(const TAnimationSegment& segment, long double a, long double b, long double c,
                               long double d, bool exponential) {
  const TEasingControls controls = EasingControls(segment, a, b, c, d);
  const long double u = EasedParameter(segment.T, controls.E, controls.G);
  long double result = InterpolateBetween(b, c, u, exponential);
  // Keys near the ends of the extended range: the difference c - b may overflow (or the
  // easing controls may be undefined); a value between the keys is still wanted.
  if (!std::isfinite(result)) result = b * (1 - segment.T) + c * segment.T;
  // If even the weighted blend is not finite, the value holds at b.
  if (!std::isfinite(result)) result = b;
  return result;
}

// ---------------------------------------------------------------- TAnimatedObject

TAnimatedObject::TAnimatedObject(IAnimationOwner* owner, IAnimationController* controller)
    : FOwner(owner),
      FController(controller ? controller : owner ? &owner->GetController() : &DummyAnimationController()) {
  // The controller is the explicit one if given, else the owner's, else the dummy. No keys exist
  // yet, so registering adds no key frames.
  FController->Register(*this);
  if (FOwner) FOwner->RegisterAnimated(*this);
}

TAnimatedObject::~TAnimatedObject() {
  // The key frames leave the table before the controller drops the value.
  UnregisterKeyFrames();
  FController->Unregister(*this);
  if (FOwner) FOwner->UnregisterAnimated(*this);
}

void TAnimatedObject::CreateHolders() {
  // Called from derived constructors, where the virtual NewKey already produces the derived key
  // type.
  FDefault = NewKey();
  FCurrent = NewKey();
}

void TAnimatedObject::SetController(IAnimationController* controller) {
  // The key frames move from the old controller's table to the new one. Key times stay, and frames
  // are recomputed with the new controller's rate.
  IAnimationController* next = controller ? controller : &DummyAnimationController();
  if (next == FController) return;
  UnregisterKeyFrames();
  FController->Unregister(*this);
  FController = next;
  FController->Register(*this);
  for (auto& key : FKeys) key->FFrame = FController->TimeToFrame(key->FTime);
  RegisterKeyFrames();
  if (FKeys.empty()) return;  // no key frames moved, the value is the default still
  BeginUpdate();
  MarkKeysChanged();
  EndUpdate();
}

void TAnimatedObject::ControllerDestroyed(IAnimationController& controller) {
  // The dying controller's table is left alone. Frames are recomputed against the dummy and the
  // current value is refreshed without any report.
  if (FController != &controller) return;
  FController = &DummyAnimationController();
  for (auto& key : FKeys) key->FFrame = FController->TimeToFrame(key->FTime);
  RecomputeCurrent();
}

void TAnimatedObject::RegisterKeyFrames() {
  for (auto& key : FKeys) FController->AddKeyFrame(key->FFrame);
}

void TAnimatedObject::UnregisterKeyFrames() {
  for (auto& key : FKeys) FController->RemoveKeyFrame(key->FFrame);
}

TInterpolation TAnimatedObject::DefaultInterpolation() const {
  return SupportsSmooth() ? TInterpolation::Smooth : TInterpolation::Hold;
}

void TAnimatedObject::Reindex() {
  for (std::size_t i = 0; i < FKeys.size(); ++i) FKeys[i]->FIndex = static_cast<int>(i);
}

void TAnimatedObject::Resort() {
  // stable_sort keeps keys with equal times in their previous order.
  std::stable_sort(FKeys.begin(), FKeys.end(), [](const auto& x, const auto& y) { return x->FTime < y->FTime; });
  Reindex();
}

TAnimationKey& TAnimatedObject::InsertKey(std::unique_ptr<TAnimationKey> key) {
  key->FFrame = FController->TimeToFrame(key->FTime);
  // upper_bound places a new key after any keys with the same time.
  auto position = std::upper_bound(FKeys.begin(), FKeys.end(), key->FTime,
                                   [](std::int64_t time, const auto& k) { return time < k->FTime; });
  TAnimationKey& result = **FKeys.insert(position, std::move(key));
  Reindex();
  FController->AddKeyFrame(result.FFrame);
  MarkKeysChanged();
  return result;
}

TAnimationKey& TAnimatedObject::AddKey() {
  // Returns the existing key on the current frame, so this never creates two keys on one frame. A
  // new key copies the current value, sits at the frame's start time and uses the default
  // interpolation.
  const int frame = FController->CurrentFrame();
  for (auto& key : FKeys)
    if (key->FFrame == frame) return *key;
  std::unique_ptr<TAnimationKey> key = NewKey();
  key->AssignValue(*FCurrent);
  key->FTime = FController->FrameToTime(frame);
  key->FIn = key->FOut = DefaultInterpolation();
  return InsertKey(std::move(key));
}

TAnimationKey& TAnimatedObject::AddKeyAt(std::int64_t time, const TAnimationKey& value) {
  // Matches by exact time rather than by frame. A match only takes the new value, keeping its
  // interpolation.
  for (auto& key : FKeys)
    if (key->FTime == time) {
      key->AssignValue(value);
      MarkKeysChanged();
      return *key;
    }
  std::unique_ptr<TAnimationKey> key = NewKey();
  key->AssignValue(value);
  key->FTime = time;
  key->FIn = key->FOut = DefaultInterpolation();
  return InsertKey(std::move(key));
}

void TAnimatedObject::DeleteKey(int index) {
  if (index < 0 || index >= KeyCount()) return;
  BeginUpdate();
  // The last key leaves its value behind, so deleting keys never jumps to a stale value.
  if (FKeys.size() == 1) FDefault->AssignValue(*FCurrent);
  auto position = FKeys.begin() + index;
  FController->RemoveKeyFrame((*position)->FFrame);
  if (FCurrentKey == position->get()) FCurrentKey = nullptr;
  FKeys.erase(position);
  Reindex();
  MarkKeysChanged();
  EndUpdate();
}

// As when the last key is deleted, the current value becomes the default before the keys go.
void TAnimatedObject::ClearKeys() {
  if (FKeys.empty()) return;
  BeginUpdate();
  FDefault->AssignValue(*FCurrent);
  UnregisterKeyFrames();
  FCurrentKey = nullptr;
  FKeys.clear();
  MarkKeysChanged();
  EndUpdate();
}

bool TAnimatedObject::HasKeyAtCurrentFrame() const {
  const int frame = FController->CurrentFrame();
  return std::any_of(FKeys.begin(), FKeys.end(), [frame](const auto& key) { return key->FFrame == frame; });
}

void TAnimatedObject::SetHasKeyAtCurrentFrame(bool on) {
  if (on) {
    AddKey();
    return;
  }
  BeginUpdate();
  const int frame = FController->CurrentFrame();
  // Deletes from the end so that the indices still to visit stay valid after each erase.
  for (int i = KeyCount() - 1; i >= 0; --i)
    if (FKeys[static_cast<std::size_t>(i)]->FFrame == frame) DeleteKey(i);
  EndUpdate();
}

// Without keys this gives first 1 and last 0, an empty range with last below first, which
// UpdateRange tests for.
int TAnimatedObject::FirstKeyFrame() const { return FKeys.empty() ? 1 : FKeys.front()->FFrame; }

int TAnimatedObject::LastKeyFrame() const { return FKeys.empty() ? 0 : FKeys.back()->FFrame; }

void TAnimatedObject::SetExponential(bool on) {
  if (on && !SupportsExponential()) return;
  if (on == FExponential) return;
  FExponential = on;
  if (!FKeys.empty()) MarkKeysChanged();
}

unsigned TAnimatedObject::Indicator() const {
  unsigned result = 0;
  if (!FKeys.empty()) {
    const int frame = FController->CurrentFrame();
    result |= kIndicatorHasKeys;
    if (FKeys.front()->FFrame < frame) result |= kIndicatorKeyBefore;
    if (FKeys.back()->FFrame > frame) result |= kIndicatorKeyAfter;
  }
  if (FController->IsAnimating()) result |= kIndicatorAnimationMode;
  return result;
}

void TAnimatedObject::KeyTimeChanged(TAnimationKey& key, std::int64_t newTime) {
  // Moves the key's frame in the table, then re-sorts, because the new time may pass neighbouring
  // keys.
  if (key.FTime == newTime) return;
  BeginUpdate();
  FController->RemoveKeyFrame(key.FFrame);
  key.FTime = newTime;
  key.FFrame = FController->TimeToFrame(newTime);
  FController->AddKeyFrame(key.FFrame);
  Resort();
  MarkKeysChanged();
  EndUpdate();
}

void TAnimatedObject::KeyPayloadChanged(TAnimationKey& key) {
  // Edits of the default matter only while there are no keys. Edits of a scratch key (index below
  // 0) report nothing.
  if (&key == FDefault.get()) {
    if (FKeys.empty()) MarkValueChanged();
  } else if (key.FIndex >= 0) {
    MarkKeysChanged();
  }
}

void TAnimatedObject::ScaleKeys(std::int64_t fromStart, std::int64_t fromEnd, std::int64_t toStart,
                                std::int64_t toEnd) {
  // Maps key times linearly from fromStart..fromEnd onto toStart..toEnd, rounding to whole ticks.
  // For example, mapping 0..100 onto 0..200 moves a key at 30 to 60. An empty source range only
  // shifts the keys.
  if (FKeys.empty()) return;
  BeginUpdate();
  UnregisterKeyFrames();
  for (auto& key : FKeys) {
    long double time;
    if (fromStart == fromEnd)
      time = static_cast<long double>(key->FTime) + static_cast<long double>(toStart - fromStart);
    else
      time = toStart + std::nearbyint(static_cast<long double>(key->FTime - fromStart) *
                                      static_cast<long double>(toEnd - toStart) /
                                      static_cast<long double>(fromEnd - fromStart));
    // The result is clamped inside the int64 range before the cast.
    time = std::clamp<long double>(time, -9.0e18L, 9.0e18L);
    key->FTime = static_cast<std::int64_t>(time);
    key->FFrame = FController->TimeToFrame(key->FTime);
  }
  Resort();
  RegisterKeyFrames();
  MarkKeysChanged();
  EndUpdate();
}

void TAnimatedObject::ScaleKeyFrames(int fromStart, int fromEnd, int toStart, int toEnd) {
  ScaleKeys(FController->FrameToTime(fromStart), FController->FrameToTime(fromEnd), FController->FrameToTime(toStart),
            FController->FrameToTime(toEnd));
}

void TAnimatedObject::FrameChanged(unsigned kind) {
  // A rate change can move keys to other frames in the table. The current value is recomputed when
  // the current frame changed or frames moved. Only the owner is told, separately for keys and for
  // value, and the controller is not.
  bool framesMoved = false;
  if (kind & kFrameChangeRate) {
    for (auto& key : FKeys) {
      const int frame = FController->TimeToFrame(key->FTime);
      if (frame == key->FFrame) continue;
      FController->RemoveKeyFrame(key->FFrame);
      key->FFrame = frame;
      FController->AddKeyFrame(frame);
      framesMoved = true;
    }
  }
  if (!(kind & kFrameChangeCurrent) && !framesMoved) return;
  std::unique_ptr<TAnimationKey> before = NewKey();
  before->AssignValue(*FCurrent);
  RecomputeCurrent();
  if (framesMoved && FOwner) FOwner->AnimatedKeysChanged(*this);
  if (!before->SameValue(*FCurrent) && FOwner) FOwner->AnimatedValueChanged(*this);
}

void TAnimatedObject::ValueAtFrame(int frame, TAnimationKey& result) const {
  // Binary search finds the first key at or after the frame. Past the last key the last value
  // holds. Before the first key, or exactly on a key, that key's value is taken. A Hold out side
  // holds the previous key. Otherwise the neighbours and T feed Interpolate; for keys on frames 10
  // and 20, frame 15 gives T = 0.5.
  if (FKeys.empty()) {
    result.AssignValue(*FDefault);
    return;
  }
  auto position = std::lower_bound(FKeys.begin(), FKeys.end(), frame,
                                   [](const auto& key, int f) { return key->FFrame < f; });
  if (position == FKeys.end()) {
    result.AssignValue(*FKeys.back());
    return;
  }
  const std::size_t index = static_cast<std::size_t>(position - FKeys.begin());
  const TAnimationKey& next = **position;
  if (next.FFrame == frame || index == 0) {
    result.AssignValue(next);
    return;
  }
  const TAnimationKey& previous = *FKeys[index - 1];
  if (previous.FOut == TInterpolation::Hold) {
    result.AssignValue(previous);
    return;
  }
  TAnimationSegment segment;
  segment.K0 = index >= 2 ? FKeys[index - 2].get() : nullptr;
  segment.K1 = &previous;
  segment.K2 = &next;
  segment.K3 = index + 1 < FKeys.size() ? FKeys[index + 1].get() : nullptr;
  segment.Frame = frame;
  segment.T = static_cast<long double>(frame - previous.FFrame) / (next.FFrame - previous.FFrame);
  Interpolate(segment, result);
}

void TAnimatedObject::RecomputeCurrent() {
  const int frame = FController->CurrentFrame();
  // Also records which key, if any, sits on the current frame.
  ValueAtFrame(frame, *FCurrent);
  FCurrentKey = nullptr;
  for (auto& key : FKeys)
    if (key->FFrame == frame) {
      FCurrentKey = key.get();
      break;
    }
}

void TAnimatedObject::BeginUpdate() { ++FUpdateCount; }

void TAnimatedObject::EndUpdate() {
  // An unmatched EndUpdate is ignored. Only the outermost call reports, and a keys change takes
  // priority over a value change and also covers it.
  if (FUpdateCount <= 0 || --FUpdateCount > 0) return;
  if (FKeysChanged) {
    FKeysChanged = false;
    FValueChanged = false;
    RecomputeCurrent();
    FController->KeysChanged();
    if (FOwner) FOwner->AnimatedKeysChanged(*this);
  } else if (FValueChanged) {
    FValueChanged = false;
    RecomputeCurrent();
    if (FOwner) FOwner->AnimatedValueChanged(*this);
  }
}

void TAnimatedObject::MarkKeysChanged() {
  BeginUpdate();
  FKeysChanged = true;
  EndUpdate();
}

void TAnimatedObject::MarkValueChanged() {
  BeginUpdate();
  FValueChanged = true;
  EndUpdate();
}

bool TAnimatedObject::Edit(const TAnimationKey& newValue) {
  // Invalid values are refused before anything changes. Later, only ApplyToAllKeys can refuse.
  if (!IsValidValue(newValue)) return false;
  bool accepted = true;
  BeginUpdate();
  const int frame = FController->CurrentFrame();
  // In animation mode with keys, or on a frame after 1, the edit becomes a key. The first such key
  // also pins the old value on frame 1 so that earlier frames keep it.
  if (FController->IsAnimating() && (!FKeys.empty() || frame > 1)) {
    if (FKeys.empty()) AddKeyAt(FController->FrameToTime(1), *FCurrent);
    TAnimationKey& key = AddKey();
    key.AssignValue(newValue);
    MarkKeysChanged();
  } else if (FKeys.empty()) {
    if (!FDefault->SameValue(newValue)) {
      FDefault->AssignValue(newValue);
      MarkValueChanged();
    }
  } else if (!FCurrent->SameValue(newValue)) {
    accepted = ApplyToAllKeys(newValue);
    if (accepted) MarkKeysChanged();
  }
  EndUpdate();
  return accepted;
}

std::string TAnimatedObject::GetCurrentText() const {
  return QuoteAnimatedText(EscapeAnimatedText(FCurrent->ValueText()));
}

bool TAnimatedObject::SetValueText(std::string_view text) {
  std::unique_ptr<TAnimationKey> value = NewKey();
  if (!ReadValue(text, *value)) return false;
  return Edit(*value);
}

bool TAnimatedObject::CurrentValueIs(std::string_view text) {
  std::unique_ptr<TAnimationKey> value = NewKey();
  return ReadValue(text, *value) && FCurrent->SameValue(*value);
}

std::string TAnimatedObject::GetText() const {
  // With keys, each key gives its value and time, with the previous key's out letter and this
  // key's in letter between keys.
  if (FKeys.empty()) return QuoteAnimatedText(EscapeAnimatedText(FDefault->ValueText()));
  std::string text;
  for (std::size_t i = 0; i < FKeys.size(); ++i) {
    const TAnimationKey& key = *FKeys[i];
    if (i > 0) {
      text.push_back(InterpolationLetter(FKeys[i - 1]->FOut));
      text.push_back(InterpolationLetter(key.FIn));
    }
    text += EscapeAnimatedText(key.ValueText());
    text += "@#";
    text += std::to_string(key.FTime);
  }
  if (FExponential) text.push_back('E');
  return QuoteAnimatedText(std::move(text));
}

namespace {

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool TAnimatedObject::SetText(std::string_view text) {
  // One pair of surrounding quotes is removed. Escapes are handled by ReadAnimatedValueText.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);

  struct TReadKey {
    std::unique_ptr<TAnimationKey> Key;
    std::int64_t Time = 0;
    TInterpolation In = TInterpolation::Hold;
    std::optional<TInterpolation> Out;
  };
  std::vector<TReadKey> read;
  std::unique_ptr<TAnimationKey> defaultValue;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  TInterpolation nextIn = TInterpolation::Hold;
  for (;;) {
    // A value text up to an unescaped "@#" followed by "-" or a digit.
    std::string value;
    const std::size_t i = ReadAnimatedValueText(text, pos, value);
    if (i >= n) {
      // The text ended first: a plain value. After keys the rest is ignored.
      if (read.empty()) {
        defaultValue = NewKey();
        if (!ReadValue(value, *defaultValue) || !IsValidValue(*defaultValue)) defaultValue.reset();
      }
      break;
    }
    // The key time: a signed decimal, not below the previous key's time.
    std::size_t j = i + 2;
    const std::size_t timeStart = j;
    if (text[j] == '-') ++j;
    while (j < n && IsDigitChar(text[j])) ++j;
    const std::optional<std::int64_t> time = ParseDecimalInt(text.substr(timeStart, j - timeStart));
    // A time that is unreadable or below the previous key's time stops reading. The keys read so
    // far are still applied.
    if (!time || (!read.empty() && *time < read.back().Time)) break;
    TReadKey entry;
    entry.Key = NewKey();
    // An unreadable or invalid value also stops reading, keeping the earlier keys.
    if (!ReadValue(value, *entry.Key) || !IsValidValue(*entry.Key)) break;
    entry.Time = *time;
    // The first key's in side is Hold. Later keys take the in letter read after the previous key.
    entry.In = read.empty() ? TInterpolation::Hold : nextIn;
    pos = j;
    const auto out = pos < n ? InterpolationFromLetter(text[pos]) : std::nullopt;
    const auto in = pos + 1 < n ? InterpolationFromLetter(text[pos + 1]) : std::nullopt;
    if (out) entry.Out = out;
    read.push_back(std::move(entry));
    // Missing letters end the key list, leaving the position at a possible trailing "E".
    if (!out || !in) break;
    nextIn = *in;
    pos += 2;
  }
  // Nothing readable at all refuses the text and leaves the value unchanged.
  if (read.empty() && !defaultValue) return false;

  BeginUpdate();
  if (read.empty()) {
    FDefault->AssignValue(*defaultValue);
    if (!FKeys.empty()) {
      UnregisterKeyFrames();
      FCurrentKey = nullptr;
      FKeys.clear();
      MarkKeysChanged();
    }
    MarkValueChanged();
  } else {
    // Existing key objects are reused in order, new ones are appended with the default out side,
    // and surplus ones are dropped by the resize below.
    UnregisterKeyFrames();
    const TInterpolation fallback = DefaultInterpolation();
    for (std::size_t k = 0; k < read.size(); ++k) {
      if (k >= FKeys.size()) {
        FKeys.push_back(NewKey());
        FKeys.back()->FOut = fallback;
      }
      TAnimationKey& key = *FKeys[k];
      key.AssignValue(*read[k].Key);
      key.FTime = read[k].Time;
      key.FFrame = FController->TimeToFrame(key.FTime);
      key.FIn = read[k].In;
      // A key without an out letter keeps its previous out side, or the default for a new key.
      if (read[k].Out) key.FOut = *read[k].Out;
      if (!SupportsSmooth()) {
        if (key.FIn == TInterpolation::Smooth) key.FIn = TInterpolation::Linear;
        if (key.FOut == TInterpolation::Smooth) key.FOut = TInterpolation::Linear;
      }
    }
    FCurrentKey = nullptr;
    FKeys.resize(read.size());
    Reindex();
    RegisterKeyFrames();
    // The exponential flag is set only by a trailing "E" on values that support it.
    FExponential = pos < n && text[pos] == 'E' && SupportsExponential();
    MarkKeysChanged();
  }
  EndUpdate();
  return true;
}

// ---------------------------------------------------------------- TAnimationOwner

IAnimationController& TAnimationOwner::GetController() {
  // Without an outer owner, the dummy controller is used and registrations and reports go nowhere.
  return FAnimationOwner ? FAnimationOwner->GetController() : DummyAnimationController();
}

void TAnimationOwner::RegisterAnimated(TAnimatedObject& value) {
  if (FAnimationOwner) FAnimationOwner->RegisterAnimated(value);
}

void TAnimationOwner::UnregisterAnimated(TAnimatedObject& value) {
  if (FAnimationOwner) FAnimationOwner->UnregisterAnimated(value);
}

void TAnimationOwner::AnimatedKeysChanged(TAnimatedObject& value) {
  if (FAnimationOwner) FAnimationOwner->AnimatedKeysChanged(value);
}

void TAnimationOwner::AnimatedValueChanged(TAnimatedObject& value) {
  if (FAnimationOwner) FAnimationOwner->AnimatedValueChanged(value);
}

// ---------------------------------------------------------------- TAnimationContainer

TAnimationContainer::TAnimationContainer(IAnimationController* controller, TAnimationContainer* parent)
    : FController(controller), FParent(parent) {
  // Joining a parent invalidates the cached ranges of the parent and of its ancestors.
  if (FParent) {
    FParent->FChildren.push_back(this);
    FParent->Invalidate();
  }
}

TAnimationContainer::~TAnimationContainer() {
  if (FParent) {
    auto& siblings = FParent->FChildren;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    FParent->Invalidate();
  }
  // Children are detached, not destroyed.
  for (TAnimationContainer* child : FChildren) child->FParent = nullptr;
}

void TAnimationContainer::SetParentContainer(TAnimationContainer* parent) {
  // When this container has no controller of its own, every registered value switches to the
  // controller now found up the chain.
  if (parent == FParent) return;
  if (FParent) {
    auto& siblings = FParent->FChildren;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    FParent->Invalidate();
  }
  FParent = parent;
  if (FParent) FParent->FChildren.push_back(this);
  Invalidate();
  if (FController) return;
  IAnimationController& controller = GetController();
  // Iterates over a copy of the registered values.
  const std::vector<TAnimatedObject*> values = FValues;
  for (TAnimatedObject* value : values) value->SetController(&controller);
}

IAnimationController& TAnimationContainer::GetController() {
  if (FController) return *FController;
  return FParent ? FParent->GetController() : DummyAnimationController();
}

void TAnimationContainer::RegisterAnimated(TAnimatedObject& value) {
  // A value registered twice is listed once.
  if (std::find(FValues.begin(), FValues.end(), &value) == FValues.end()) FValues.push_back(&value);
  Invalidate();
}

void TAnimationContainer::UnregisterAnimated(TAnimatedObject& value) {
  FValues.erase(std::remove(FValues.begin(), FValues.end(), &value), FValues.end());
  Invalidate();
}

void TAnimationContainer::AnimatedKeysChanged(TAnimatedObject&) { Invalidate(); }

// Value changes leave the key-frame range alone.
void TAnimationContainer::AnimatedValueChanged(TAnimatedObject&) {}

void TAnimationContainer::Invalidate() {
  // Clears the cache on this node and on every ancestor, since their ranges include this one.
  for (TAnimationContainer* node = this; node; node = node->FParent) node->FRangeValid = false;
}

// Combines the direct values with the children, whose own caches recompute on demand. A child with
// an empty range (last below first) is skipped.
void TAnimationContainer::UpdateRange() const {
  if (FRangeValid) return;
  int first = std::numeric_limits<int>::max();
  int last = std::numeric_limits<int>::min();
  bool any = false;
  for (const TAnimatedObject* value : FValues) {
    if (value->KeyCount() == 0) continue;
    any = true;
    first = std::min(first, value->FirstKeyFrame());
    last = std::max(last, value->LastKeyFrame());
  }
  for (const TAnimationContainer* child : FChildren) {
    if (child->LastKeyFrame() < child->FirstKeyFrame()) continue;  // no keys below it
    any = true;
    first = std::min(first, child->FirstKeyFrame());
    last = std::max(last, child->LastKeyFrame());
  }
  // With no keys anywhere below, the range is first 1 and last 0, like a keyless value.
  FFirstKeyFrame = any ? first : 1;
  FLastKeyFrame = any ? last : 0;
  FRangeValid = true;
}

int TAnimationContainer::FirstKeyFrame() const {
  UpdateRange();
  return FFirstKeyFrame;
}

int TAnimationContainer::LastKeyFrame() const {
  UpdateRange();
  return FLastKeyFrame;
}

}  // namespace zb
