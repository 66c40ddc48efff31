#pragma once
// Shared vocabulary of the animation subsystem: interpolation kinds, the tick clock,
// the controller interface that animated values talk to, the owner interface that
// animated values report to, and the small text helpers of the animated text form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zb {

class TAnimatedObject;

// Interpolation on one side of a key; the letter is what the text form stores.
enum class TInterpolation : std::uint8_t { Hold = 0, Linear = 1, Smooth = 2 };

// Key times are ticks; 4800 ticks are one second.
constexpr int kTicksPerSecond = 4800;
constexpr int kDefaultTicksPerFrame = 160;  // 30 frames per second
constexpr int kDefaultFrameCount = 100;

// Capability bits of an animated value class.
constexpr unsigned kCapabilitySmooth = 1;
constexpr unsigned kCapabilityExponential = 2;

// Kinds passed to TAnimatedObject::FrameChanged (bits).
constexpr unsigned kFrameChangeCurrent = 1;  // find the current key, recompute the value
constexpr unsigned kFrameChangeRate = 2;     // recompute every key's frame from its time

// Indicator bits for the user interface (TAnimatedObject::Indicator).
constexpr unsigned kIndicatorHasKeys = 1;
constexpr unsigned kIndicatorAnimationMode = 2;
constexpr unsigned kIndicatorKeyBefore = 4;  // the first key lies before the current frame
constexpr unsigned kIndicatorKeyAfter = 8;   // the last key lies after the current frame

char InterpolationLetter(TInterpolation kind);
// "N", "L" or "S" (upper case only); nullopt for anything else.
std::optional<TInterpolation> InterpolationFromLetter(char letter);

// The interface animated values use to reach their document's animation controller.
// TAnimationController implements it for a document, TDummyAnimationController for
// values that live outside any document. All calls come from the thread that owns the
// document (the main thread for displayed documents).
class IAnimationController {
 public:
  virtual ~IAnimationController() = default;

  virtual void AddKeyFrame(int frame) = 0;
  virtual void Register(TAnimatedObject& value) = 0;
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate(std::string_view caption = {}) = 0;
  virtual std::int64_t FrameToTime(int frame) const = 0;
  virtual int FrameCount() const = 0;
  virtual int CurrentFrame() const = 0;
  virtual int TicksPerFrame() const = 0;
  virtual bool Notifying() const = 0;
  virtual bool IsAnimating() const = 0;
  virtual void KeysChanged() = 0;
  virtual int TimeToFrame(std::int64_t time) const = 0;
  virtual void RemoveKeyFrame(int frame) = 0;
  virtual void Unregister(TAnimatedObject& value) = 0;
  virtual void EndSuppressKeyChanges() = 0;
  virtual void Unlock() = 0;
  virtual void SetCurrentFrame(int frame) = 0;
  virtual void SuppressKeyChanges() = 0;
  virtual void Lock() = 0;
};

// A controller for values outside any document (see AnimController.h). Stateless, so
// the one instance may be shared by every thread.
IAnimationController& DummyAnimationController();

// What an animated value reports to: a parameter, a parameter list, a mapping, a
// layer or document (through TAnimationOwner and TAnimationContainer, AnimGeneral.h).
// RegisterAnimated and UnregisterAnimated are called from the value's constructor and
// destructor: implementations must only record the pointer there and must not call
// back into the value.
class IAnimationOwner {
 public:
  virtual ~IAnimationOwner() = default;
  virtual IAnimationController& GetController() = 0;
  virtual void RegisterAnimated(TAnimatedObject& value) = 0;
  virtual void UnregisterAnimated(TAnimatedObject& value) = 0;
  virtual void AnimatedKeysChanged(TAnimatedObject& value) = 0;
  virtual void AnimatedValueChanged(TAnimatedObject& value) = 0;
};

// ---------------------------------------------------------------- text helpers
// A backslash before every "@" and every backslash.
std::string EscapeAnimatedText(std::string_view text);
// True when text consists only of letters, digits and "+-./@_" (no quotes needed).
bool IsPlainAnimatedText(std::string_view text);
// Encloses text in double quotes unless it is plain.
std::string QuoteAnimatedText(std::string text);

// The first value of a text form: one enclosing pair of double quotes dropped, cut at
// the first unescaped "@#" that is followed by "-" or a digit, escapes undone. For a
// text without keys this is its value text.
std::string FirstValueOfText(std::string_view text);
// Reads a value text from position start of text up to such a marker (or the end), undoing
// escapes; returns the position of the marker (text.size() when there is none).
std::size_t ReadAnimatedValueText(std::string_view text, std::size_t start, std::string& value);

// A float text: optional sign; digits with an optional point and further digits (a
// leading point is allowed, at least one digit); optionally "E" or "e", an optional
// sign and at least one digit. Nothing else, no blanks.
bool IsValidFloatText(std::string_view text);
// Converts a valid float text to extended; values beyond the extended range give
// signed infinity or zero. nullopt for an invalid text.
std::optional<long double> FloatTextToExtended(std::string_view text);
// General format with 19 significant digits, "." as decimal separator ("0.1",
// "1.5e+20", "inf", "-inf", "nan").
std::string ExtendedToFloatText(long double value);

// A signed decimal integer of at most 64 bits, nothing else.
std::optional<std::int64_t> ParseDecimalInt(std::string_view text);

}  // namespace zb
