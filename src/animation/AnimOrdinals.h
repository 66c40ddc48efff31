#pragma once
// Animated whole numbers: plain integers in a range, or choices from a list of names
// (booleans, enumerations, function and merge-mode choices).

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "animation/AnimGeneral.h"

namespace zb {

// Raised when an ordinal text is neither a choice name nor an integer:
// "Invalid ordinal value: '%s'".
class EAnimatedOrdinalError : public std::runtime_error {
 public:
  explicit EAnimatedOrdinalError(std::string_view text);
};

class TOrdinalAnimationKey : public TAnimationKey {
 public:
  using TAnimationKey::TAnimationKey;
  int Value() const { return FValue; }
  // Sets the value when it lies in the owner's range.
  bool SetValue(int value);
  void AssignValue(const TAnimationKey& source) override;
  bool SameValue(const TAnimationKey& other) const override;
  // The choice name, or the decimal integer without names.
  std::string ValueText() const override;

 private:
  friend class TAnimatedOrdinal;
  int FValue = 0;
};

// An animated integer. Without choice names the value lies in [Minimum, Maximum] and
// interpolates smoothly (rounded to the nearest integer); with names it is the index
// of a name, and keys hold (or switch linearly at the rounded midpoint when set so).
// Owned by its owner; see AnimGeneral.h.
class TAnimatedOrdinal : public TAnimatedObject {
 public:
  TAnimatedOrdinal(IAnimationOwner* owner, int value, int minimum, int maximum,
                   IAnimationController* controller = nullptr);
  TAnimatedOrdinal(IAnimationOwner* owner, int value, std::vector<std::string> choices,
                   IAnimationController* controller = nullptr);
  ~TAnimatedOrdinal() override = default;

  unsigned Capabilities() const override { return FChoices.empty() ? kCapabilitySmooth : 0; }
  std::unique_ptr<TAnimationKey> NewKey() override;

  int Value() const;
  // The edit rule; false when the value is out of range.
  bool SetValue(int value);
  int Minimum() const { return FMinimum; }
  int Maximum() const { return FMaximum; }
  const std::vector<std::string>& Choices() const { return FChoices; }
  // The text of a value: its choice name, or the decimal integer.
  std::string TextOf(int value) const;
  // Reads a choice name (any case) or an integer; throws EAnimatedOrdinalError.
  int ReadOrdinal(std::string_view text) const;

  TOrdinalAnimationKey& OrdinalKey(int index) const { return static_cast<TOrdinalAnimationKey&>(Keys(index)); }

 protected:
  bool IsValidValue(const TAnimationKey& key) const override;
  bool ReadValue(std::string_view text, TAnimationKey& key) const override;
  void Interpolate(const TAnimationSegment& segment, TAnimationKey& result) const override;
  bool ApplyToAllKeys(const TAnimationKey& newValue) override;

 private:
  void InitValue(int value);
  int FMinimum;
  int FMaximum;
  std::vector<std::string> FChoices;
};

}  // namespace zb
