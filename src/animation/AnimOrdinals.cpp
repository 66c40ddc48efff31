#include "animation/AnimOrdinals.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shell/CommonClasses.h"

namespace zb {

EAnimatedOrdinalError::EAnimatedOrdinalError(std::string_view text)
    : std::runtime_error("Invalid ordinal value: '" + std::string(text) + "'") {}

// ---------------------------------------------------------------- TOrdinalAnimationKey

bool TOrdinalAnimationKey::SetValue(int value) {
  auto& owner = static_cast<TAnimatedOrdinal&>(Owner());
  if (value < owner.Minimum() || value > owner.Maximum()) return false;
  if (value == FValue) return true;
  FValue = value;
  PayloadChanged();
  return true;
}

void TOrdinalAnimationKey::AssignValue(const TAnimationKey& source) {
  FValue = static_cast<const TOrdinalAnimationKey&>(source).FValue;
}

bool TOrdinalAnimationKey::SameValue(const TAnimationKey& other) const {
  return FValue == static_cast<const TOrdinalAnimationKey&>(other).FValue;
}

std::string TOrdinalAnimationKey::ValueText() const { return static_cast<TAnimatedOrdinal&>(Owner()).TextOf(FValue); }

// ---------------------------------------------------------------- TAnimatedOrdinal

TAnimatedOrdinal::TAnimatedOrdinal(IAnimationOwner* owner, int value, int minimum, int maximum,
                                   IAnimationController* controller)
    : TAnimatedObject(owner, controller), FMinimum(minimum), FMaximum(std::max(minimum, maximum)) {
  InitValue(value);
}

TAnimatedOrdinal::TAnimatedOrdinal(IAnimationOwner* owner, int value, std::vector<std::string> choices,
                                   IAnimationController* controller)
    : TAnimatedObject(owner, controller), FMinimum(0), FMaximum(0), FChoices(std::move(choices)) {
  FMaximum = FChoices.empty() ? 0 : static_cast<int>(FChoices.size()) - 1;
  InitValue(value);
}

void TAnimatedOrdinal::InitValue(int value) {
  CreateHolders();
  auto& holder = static_cast<TOrdinalAnimationKey&>(DefaultKey());
  holder.FValue = std::clamp(value, FMinimum, FMaximum);
  const_cast<TAnimationKey&>(CurrentValue()).AssignValue(holder);
}

std::unique_ptr<TAnimationKey> TAnimatedOrdinal::NewKey() { return std::make_unique<TOrdinalAnimationKey>(*this); }

int TAnimatedOrdinal::Value() const { return static_cast<const TOrdinalAnimationKey&>(CurrentValue()).Value(); }

bool TAnimatedOrdinal::SetValue(int value) {
  TOrdinalAnimationKey key(*this);
  key.FValue = value;
  return Edit(key);
}

std::string TAnimatedOrdinal::TextOf(int value) const {
  if (!FChoices.empty() && value >= 0 && value < static_cast<int>(FChoices.size()))
    return FChoices[static_cast<std::size_t>(value)];
  return std::to_string(value);
}

int TAnimatedOrdinal::ReadOrdinal(std::string_view text) const {
  for (std::size_t i = 0; i < FChoices.size(); ++i)
    if (NamesEqual(FChoices[i], text)) return static_cast<int>(i);
  const std::optional<std::int64_t> number = ParseDecimalInt(text);
  if (!number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max())
    throw EAnimatedOrdinalError(text);
  return static_cast<int>(*number);
}

bool TAnimatedOrdinal::IsValidValue(const TAnimationKey& key) const {
  const int value = static_cast<const TOrdinalAnimationKey&>(key).Value();
  return value >= FMinimum && value <= FMaximum;
}

bool TAnimatedOrdinal::ReadValue(std::string_view text, TAnimationKey& key) const {
  static_cast<TOrdinalAnimationKey&>(key).FValue = ReadOrdinal(text);
  return true;
}

void TAnimatedOrdinal::Interpolate(const TAnimationSegment& segment, TAnimationKey& result) const {
  auto value = [](const TAnimationKey* key) -> long double {
    return static_cast<const TOrdinalAnimationKey*>(key)->Value();
  };
  const long double b = value(segment.K1);
  const long double c = value(segment.K2);
  const long double a = segment.K0 ? value(segment.K0) : b;
  const long double d = segment.K3 ? value(segment.K3) : c;
  const long double x = std::nearbyint(InterpolateSegment(segment, a, b, c, d, false));
  static_cast<TOrdinalAnimationKey&>(result).FValue =
      static_cast<int>(std::clamp<long double>(x, FMinimum, FMaximum));
}

bool TAnimatedOrdinal::ApplyToAllKeys(const TAnimationKey& newValue) {
  const int value = static_cast<const TOrdinalAnimationKey&>(newValue).Value();
  if (!FChoices.empty()) {
    // The key at the start of the current segment takes the new value.
    const int frame = Controller().CurrentFrame();
    int index = 0;
    for (int i = 0; i < KeyCount(); ++i)
      if (Keys(i).Frame() <= frame) index = i;
    OrdinalKey(index).FValue = value;
    return true;
  }
  const long long delta = static_cast<long long>(value) - Value();
  for (int i = 0; i < KeyCount(); ++i) {
    const long long shifted = OrdinalKey(i).FValue + delta;
    if (shifted < FMinimum || shifted > FMaximum) return false;  // a key would leave the range
  }
  for (int i = 0; i < KeyCount(); ++i) OrdinalKey(i).FValue = static_cast<int>(OrdinalKey(i).FValue + delta);
  return true;
}

}  // namespace zb
