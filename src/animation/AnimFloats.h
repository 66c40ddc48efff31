#pragma once
// Animated float values kept as decimal text at full precision, their bounds, and the
// non-animated TFloatValue holder.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "animation/AnimGeneral.h"

namespace zb {

// Bound flags of a float part.
constexpr unsigned kBoundHasMin = 1;
constexpr unsigned kBoundMinExclusive = 2;
constexpr unsigned kBoundHasMax = 4;
constexpr unsigned kBoundMaxExclusive = 8;
constexpr unsigned kBoundExponential = 16;  // the value starts with Exponential set

// Optional minimum and maximum of one float part, each inclusive or exclusive.
struct TFloatBounds {
  unsigned Flags = 0;
  long double Min = 0;
  long double Max = 0;
  // A finite value inside the bounds that are present.
  bool Contains(long double value) const;
};

// A float text that is valid and, read as extended, lies inside bounds.
bool IsValidFloatValue(std::string_view text, const TFloatBounds& bounds);

// Interpolates decimal texts a, b, c, d (the values at K0..K3) inside a segment.
// Extended precision in general; when b is non-zero and |c - b| / |b| <= 1e-12 the
// whole computation runs in arbitrary precision with the digits of the longer of b and
// c plus 6, so keys that differ only in far digits interpolate exactly.
std::string InterpolateFloatTexts(const TAnimationSegment& segment, const std::string& a, const std::string& b,
                                  const std::string& c, const std::string& d, bool exponential);

// The change of one float part from oldText to newText, expressed as
// key := key * Factor + Addend (arbitrary precision).
struct TFloatEditTransform {
  bool Identity = true;  // old and new are equal numbers: keys stay as they are
  std::string Factor = "1";
  std::string Addend = "0";
  int Digits = 12;  // digits of the longer of the old and new texts (at least 6)
};
TFloatEditTransform MakeFloatEditTransform(const std::string& oldText, const std::string& newText,
                                           bool exponential);
std::string ApplyFloatEditTransform(const std::string& keyText, const TFloatEditTransform& transform);

// A key holding one decimal text.
class TFloatAnimationKey : public TAnimationKey {
 public:
  using TAnimationKey::TAnimationKey;
  const std::string& Value() const { return FValue; }
  // Sets the text when it is valid for the owning value (syntax and bounds).
  bool SetValue(std::string_view text);
  void AssignValue(const TAnimationKey& source) override;
  bool SameValue(const TAnimationKey& other) const override;
  std::string ValueText() const override { return FValue; }

 private:
  friend class TAnimatedFloat;
  std::string FValue = "0";
};

// Base of the float and complex values: smooth interpolation always; exponential for
// real floats only.
class TAnimatedFloatBase : public TAnimatedObject {
 protected:
  using TAnimatedObject::TAnimatedObject;
};

// An animated real number (formula float parameters, magnification, angles). Value
// texts are decimal texts of any length. Owned by its owner; see AnimGeneral.h.
class TAnimatedFloat : public TAnimatedFloatBase {
 public:
  // flags: kBound* (kBoundExponential sets Exponential). An invalid initial text
  // becomes "0".
  explicit TAnimatedFloat(IAnimationOwner* owner, std::string_view initial = "0", unsigned flags = 0,
                          long double minimum = 0, long double maximum = 0,
                          IAnimationController* controller = nullptr);
  ~TAnimatedFloat() override = default;

  unsigned Capabilities() const override { return kCapabilitySmooth | kCapabilityExponential; }
  std::unique_ptr<TAnimationKey> NewKey() override;

  const std::string& Value() const;
  // The edit rule; false when refused (invalid text or out of bounds).
  bool SetValue(std::string_view text);
  long double AsExtended() const;
  // Writes the value with 19 significant digits.
  bool SetExtended(long double value);
  // The value at a frame, as text.
  std::string ValueAt(int frame) const;

  const TFloatBounds& Bounds() const { return FBounds; }
  void SetBounds(const TFloatBounds& bounds) { FBounds = bounds; }

  TFloatAnimationKey& FloatKey(int index) const { return static_cast<TFloatAnimationKey&>(Keys(index)); }

 protected:
  bool IsValidValue(const TAnimationKey& key) const override;
  bool ReadValue(std::string_view text, TAnimationKey& key) const override;
  void Interpolate(const TAnimationSegment& segment, TAnimationKey& result) const override;
  bool ApplyToAllKeys(const TAnimationKey& newValue) override;

 private:
  TFloatBounds FBounds;
};

// A plain decimal text for defaults and image settings (not animated). OnValidate may
// refuse a text; OnChange fires after every accepted change. Not thread-safe.
class TFloatValue {
 public:
  explicit TFloatValue(std::string_view text = "0");
  const std::string& Text() const { return FText; }
  // False (and unchanged) when the text is no float text or OnValidate refuses it.
  bool SetText(std::string_view text);
  long double AsExtended() const;
  bool SetExtended(long double value);

  std::function<bool(const std::string&)> OnValidate;
  std::function<void()> OnChange;

 private:
  std::string FText;
};

}  // namespace zb
