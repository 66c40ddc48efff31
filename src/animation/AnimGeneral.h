#pragma once
// Keys, the animated value base class, and the owner and container classes that tie
// animated values to a document.
//
// Ownership: an animated value is owned by exactly one object (a parameter, a mapping,
// a gradient; normally through std::unique_ptr) and is not copyable. The value owns
// its keys, its default holder and its current-value holder; keys are never freed by
// anyone else (DeleteKey and ClearKeys free them). Pointers to keys stay valid until
// the key is deleted or the value is freed. A value registers itself with its owner
// (IAnimationOwner) and its controller in its constructor and unregisters in its
// destructor; owner and controller must outlive it (a TAnimationController that dies
// first switches its values to the dummy controller).
//
// Change reports reach the owner at the end of the outermost update (BeginUpdate /
// EndUpdate); an owner may free other values from a report, but not the reporting one.
//
// Threads: no locks. A value, its keys and its controller are used from the thread
// that owns the document (the main thread for displayed documents). Render jobs and
// other threads build their own documents.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "animation/AnimClasses.h"

namespace zb {

class TAnimatedObject;

// A key: a time in ticks (its frame derived from it), the interpolation on either side
// and a value payload defined by the subclass. Keys are created by their value
// (AddKey, SetText) and belong to it.
class TAnimationKey {
 public:
  explicit TAnimationKey(TAnimatedObject& owner);
  virtual ~TAnimationKey() = default;
  TAnimationKey(const TAnimationKey&) = delete;
  TAnimationKey& operator=(const TAnimationKey&) = delete;

  TAnimatedObject& Owner() const { return FOwner; }
  int Frame() const { return FFrame; }
  std::int64_t Time() const { return FTime; }
  // Position in the owner's key list; -1 while not in the list (default holder,
  // current-value holder, scratch keys).
  int Index() const { return FIndex; }
  TInterpolation InInterpolation() const { return FIn; }
  TInterpolation OutInterpolation() const { return FOut; }

  // Moves the key; its frame follows, the key list is re-sorted.
  void SetTime(std::int64_t time);
  void SetFrame(int frame);
  // Sets one side; keeps the neighbour's facing side consistent (hold pairs with hold).
  // Smooth on a value that cannot interpolate smoothly becomes linear.
  void SetInInterpolation(TInterpolation kind);
  void SetOutInterpolation(TInterpolation kind);

  // Payload operations between keys of the same value class.
  virtual void AssignValue(const TAnimationKey& source) = 0;
  virtual bool SameValue(const TAnimationKey& other) const = 0;
  // The value's text (choice name, decimal text, "re/im"), not escaped.
  virtual std::string ValueText() const = 0;

 protected:
  // Call after the payload changed: reports to the value (key list or default holder).
  void PayloadChanged();

 private:
  friend class TAnimatedObject;
  TAnimatedObject& FOwner;
  std::int64_t FTime = 0;
  int FFrame = 1;
  int FIndex = -1;
  TInterpolation FIn = TInterpolation::Hold;
  TInterpolation FOut = TInterpolation::Hold;
};

// The keys around a frame that lies strictly between two keys: K1 and K2 enclose it,
// K0 and K3 are their outer neighbours (null when missing); T in (0, 1).
struct TAnimationSegment {
  const TAnimationKey* K0 = nullptr;
  const TAnimationKey* K1 = nullptr;
  const TAnimationKey* K2 = nullptr;
  const TAnimationKey* K3 = nullptr;
  int Frame = 1;
  long double T = 0;
};

// Easing controls of a segment for values a, b, c, d at K0..K3 (a := b and d := c
// when K0 or K3 is missing).
struct TEasingControls {
  long double E = 1.0L / 3;
  long double G = 2.0L / 3;
};
TEasingControls EasingControls(const TAnimationSegment& segment, long double a, long double b, long double c,
                               long double d);
// The cubic Bezier u(t) from 0 to 1 with inner controls e and g.
long double EasedParameter(long double t, long double e, long double g);
// Linear b + u (c - b), or geometric b (c/b)^u when exponential is set and b and c are
// non-zero with the same sign.
long double InterpolateBetween(long double b, long double c, long double u, bool exponential);
// The whole computation of a segment on extended values.
long double InterpolateSegment(const TAnimationSegment& segment, long double a, long double b, long double c,
                               long double d, bool exponential);

// Base of all animated values. See the file comment for ownership and threads.
class TAnimatedObject {
 public:
  virtual ~TAnimatedObject();
  TAnimatedObject(const TAnimatedObject&) = delete;
  TAnimatedObject& operator=(const TAnimatedObject&) = delete;

  IAnimationController& Controller() const { return *FController; }
  IAnimationOwner* Owner() const { return FOwner; }
  // Moves the value (and its key frames) to another controller; null = the dummy.
  void SetController(IAnimationController* controller);
  // Called by a dying controller that still holds this value.
  void ControllerDestroyed(IAnimationController& controller);

  // kCapabilitySmooth | kCapabilityExponential as the class supports them.
  virtual unsigned Capabilities() const = 0;
  bool SupportsSmooth() const { return (Capabilities() & kCapabilitySmooth) != 0; }
  bool SupportsExponential() const { return (Capabilities() & kCapabilityExponential) != 0; }

  int KeyCount() const { return static_cast<int>(FKeys.size()); }
  TAnimationKey& Keys(int index) const { return *FKeys.at(static_cast<std::size_t>(index)); }
  // The key on the current frame, or null.
  TAnimationKey* CurrentKey() const { return FCurrentKey; }
  // The holder of the value while there are no keys.
  TAnimationKey& DefaultKey() const { return *FDefault; }
  // The current value as a key object (no time).
  const TAnimationKey& CurrentValue() const { return *FCurrent; }

  // Adds a key with the current value at the current frame, or returns the key that
  // is already there.
  TAnimationKey& AddKey();
  // Adds a key at a time with a given value (a key of this value's class) and the
  // default interpolation; an existing key at that exact time takes the value instead.
  TAnimationKey& AddKeyAt(std::int64_t time, const TAnimationKey& value);
  void DeleteKey(int index);
  void ClearKeys();
  bool HasKeyAtCurrentFrame() const;
  void SetHasKeyAtCurrentFrame(bool on);
  int FirstKeyFrame() const;  // 1 without keys
  int LastKeyFrame() const;   // 0 without keys
  bool Exponential() const { return FExponential; }
  void SetExponential(bool on);  // ignored when unsupported
  // Indicator bits (kIndicator*) for the user interface.
  unsigned Indicator() const;

  // Every key time t becomes toStart + round((t - fromStart) (toEnd - toStart) /
  // (fromEnd - fromStart)); with fromStart = fromEnd every key shifts by
  // toStart - fromStart. Keys are re-sorted.
  void ScaleKeys(std::int64_t fromStart, std::int64_t fromEnd, std::int64_t toStart, std::int64_t toEnd);
  void ScaleKeyFrames(int fromStart, int fromEnd, int toStart, int toEnd);

  // From the controller: kFrameChangeRate recomputes key frames from their times,
  // kFrameChangeCurrent the current key and value.
  void FrameChanged(unsigned kind);

  // The full text form that parameter files store. Without keys: the value text. With
  // keys: value "@#" time for each key, the previous key's out letter and this key's in
  // letter ("N", "L", "S") between two keys, and "E" at the end when Exponential is set.
  // A backslash escapes "@" and "\" in value texts; the whole text is enclosed in
  // double quotes when it holds anything but letters, digits and "+-./@_". Example:
  // "1@#0LS2.5@#160E" (with the quotes).
  std::string GetText() const;
  // Reads the full text form. A text that yields neither a valid default value nor
  // at least one valid key is refused and changes nothing; returns whether it was
  // taken. Ordinal values raise EAnimatedOrdinalError for an unreadable choice (and
  // change nothing).
  bool SetText(std::string_view text);
  // The current value's text (not escaped, not quoted).
  std::string ValueText() const { return FCurrent->ValueText(); }
  // The text form of the current value alone (escaped and quoted as GetText without keys),
  // for writers that store values without their animation.
  std::string GetCurrentText() const;
  // Sets the value from a value text (not escaped; see FirstValueOfText) through the edit
  // rule. False when the text is unreadable or the edit is refused; ordinal values raise
  // EAnimatedOrdinalError for an unreadable choice.
  bool SetValueText(std::string_view text);
  // Whether the current value equals the value that a value text (not escaped) reads
  // as; false when the text is unreadable. Ordinal values raise EAnimatedOrdinalError
  // for an unreadable choice.
  bool CurrentValueIs(std::string_view text);

  // The value at any frame, written into result (a key of this value's class).
  void ValueAtFrame(int frame, TAnimationKey& result) const;
  // A scratch key of this value's class, not in the key list.
  virtual std::unique_ptr<TAnimationKey> NewKey() = 0;

  // Change batching: changes inside an update are reported once at the end.
  void BeginUpdate();
  void EndUpdate();

 protected:
  // owner may be null; controller null means the owner's controller, or the dummy.
  TAnimatedObject(IAnimationOwner* owner, IAnimationController* controller);
  // Derived constructors call this once, after their own fields are set up: creates
  // the default and current-value holders through NewKey.
  void CreateHolders();

  // Whether a key's payload is acceptable (bounds, range).
  virtual bool IsValidValue(const TAnimationKey& key) const = 0;
  // Reads a value text into key's payload; false when unreadable.
  virtual bool ReadValue(std::string_view text, TAnimationKey& key) const = 0;
  // Computes the value inside a segment (hold and single-key cases are handled).
  virtual void Interpolate(const TAnimationSegment& segment, TAnimationKey& result) const = 0;
  // Outside animation mode with keys: applies the change from the current value to
  // newValue to all keys. Returns false to refuse the edit (nothing changed).
  virtual bool ApplyToAllKeys(const TAnimationKey& newValue) = 0;

  // The edit rule: sets the value from a key holding the new value. Returns false
  // when the edit was refused.
  bool Edit(const TAnimationKey& newValue);

  // Reports for derived classes and keys.
  void MarkKeysChanged();
  void MarkValueChanged();
  std::vector<std::unique_ptr<TAnimationKey>>& KeyList() { return FKeys; }

 private:
  friend class TAnimationKey;
  void KeyPayloadChanged(TAnimationKey& key);
  void KeyTimeChanged(TAnimationKey& key, std::int64_t newTime);
  void Resort();
  void Reindex();
  TAnimationKey& InsertKey(std::unique_ptr<TAnimationKey> key);
  void RecomputeCurrent();
  void RegisterKeyFrames();
  void UnregisterKeyFrames();
  TInterpolation DefaultInterpolation() const;

  IAnimationOwner* FOwner;
  IAnimationController* FController;
  std::vector<std::unique_ptr<TAnimationKey>> FKeys;  // sorted by time
  std::unique_ptr<TAnimationKey> FDefault;
  std::unique_ptr<TAnimationKey> FCurrent;
  TAnimationKey* FCurrentKey = nullptr;
  bool FExponential = false;
  int FUpdateCount = 0;
  bool FKeysChanged = false;
  bool FValueChanged = false;
};

// Base of objects that own animated values (parameters, parameter lists): forwards
// registration and change reports to its own owner, and answers the controller of
// that owner (the dummy without one). Derived classes override the change reports to
// react, and call the base to pass them on. The owner pointer must outlive this.
class TAnimationOwner : public IAnimationOwner {
 public:
  explicit TAnimationOwner(IAnimationOwner* owner = nullptr) : FAnimationOwner(owner) {}
  TAnimationOwner(const TAnimationOwner&) = delete;
  TAnimationOwner& operator=(const TAnimationOwner&) = delete;

  IAnimationOwner* AnimationOwner() const { return FAnimationOwner; }

  IAnimationController& GetController() override;
  void RegisterAnimated(TAnimatedObject& value) override;
  void UnregisterAnimated(TAnimatedObject& value) override;
  void AnimatedKeysChanged(TAnimatedObject& value) override;
  void AnimatedValueChanged(TAnimatedObject& value) override;

 private:
  IAnimationOwner* FAnimationOwner;
};

// A node of the tree of owners under a document (document, layer, formula object).
// Holds the controller (its own, or the parent's when constructed without one) and the
// animated values registered with it, and answers the first and last key frame over
// its values and its child containers, recomputed lazily after a registration or a
// key change below it. A child container registers with its parent in its constructor
// and unregisters in its destructor; the parent must outlive it. Neither values nor
// child containers are owned.
class TAnimationContainer : public IAnimationOwner {
 public:
  TAnimationContainer(IAnimationController* controller, TAnimationContainer* parent);
  ~TAnimationContainer() override;
  TAnimationContainer(const TAnimationContainer&) = delete;
  TAnimationContainer& operator=(const TAnimationContainer&) = delete;

  TAnimationContainer* ParentContainer() const { return FParent; }
  // Moves the container under `parent` (nullptr: none). A container without a
  // controller of its own then answers the new parent's, and the values registered
  // with it move to that controller with their keys: for objects that their owner
  // builds before it can pass itself as the parent (a layer's formula and colorings).
  void SetParentContainer(TAnimationContainer* parent);
  IAnimationController& GetController() override;
  void RegisterAnimated(TAnimatedObject& value) override;
  void UnregisterAnimated(TAnimatedObject& value) override;
  void AnimatedKeysChanged(TAnimatedObject& value) override;
  void AnimatedValueChanged(TAnimatedObject& value) override;

  // Over all registered values and child containers: 1 and 0 without keys.
  int FirstKeyFrame() const;
  int LastKeyFrame() const;
  const std::vector<TAnimatedObject*>& AnimatedValues() const { return FValues; }

 private:
  void Invalidate();
  void UpdateRange() const;

  IAnimationController* FController;
  TAnimationContainer* FParent;
  std::vector<TAnimatedObject*> FValues;
  std::vector<TAnimationContainer*> FChildren;
  mutable bool FRangeValid = false;
  mutable int FFirstKeyFrame = 1;
  mutable int FLastKeyFrame = 0;
};

}  // namespace zb
