/*
 * Converts between the packed alpha-red-green-blue color and the platform's legacy red-green-blue
 * order, and implements the color key and the animated color built on it. A key holds one 32-bit
 * value whose text is an unsigned decimal, written and read in the legacy order when the owning
 * value's legacy flag is set. Interpolation runs on each byte separately through the shared
 * segment interpolator. An edit applied to every key shifts each channel of each key by the same
 * offset.
 */
#include "animation/AnimColors.h"

#include <algorithm>
#include <cmath>

namespace zb {

namespace {

// Extracts one byte: shift 24 gives alpha, 16 red, 8 green and 0 blue.
int Channel(std::uint32_t color, int shift) { return static_cast<int>((color >> shift) & 0xFFu); }

}  // namespace

// Swaps the red and blue bytes and drops alpha, so 0xFF112233 becomes 0x00332211.
std::uint32_t ColorToLegacyRgb(std::uint32_t color) {
  return static_cast<std::uint32_t>(Channel(color, 16)) | static_cast<std::uint32_t>(Channel(color, 8)) << 8 |
         static_cast<std::uint32_t>(Channel(color, 0)) << 16;
}

// Inverse of ColorToLegacyRgb with alpha forced to 255, so 0x00332211 becomes 0xFF112233.
std::uint32_t LegacyRgbToColor(std::uint32_t rgb) {
  return 0xFF000000u | static_cast<std::uint32_t>(Channel(rgb, 0)) << 16 |
         static_cast<std::uint32_t>(Channel(rgb, 8)) << 8 | static_cast<std::uint32_t>(Channel(rgb, 16));
}

// ---------------------------------------------------------------- TColorAnimationKey

void TColorAnimationKey::SetValue(std::uint32_t value) {
  // An unchanged color returns before PayloadChanged, so setting the same value reports nothing.
  if (value == FValue) return;
  FValue = value;
  PayloadChanged();
}

void TColorAnimationKey::AssignValue(const TAnimationKey& source) {
  FValue = static_cast<const TColorAnimationKey&>(source).FValue;
}

bool TColorAnimationKey::SameValue(const TAnimationKey& other) const {
  return FValue == static_cast<const TColorAnimationKey&>(other).FValue;
}

std::string TColorAnimationKey::ValueText() const {
  // The owner is cast to TAnimatedColor, so the legacy flag of the owning value decides which of
  // the two decimal forms is written.
  const bool legacy = static_cast<TAnimatedColor&>(Owner()).Legacy();
  return std::to_string(legacy ? ColorToLegacyRgb(FValue) : FValue);
}

// ---------------------------------------------------------------- TAnimatedColor

TAnimatedColor::TAnimatedColor(IAnimationOwner* owner, std::uint32_t value, bool legacy,
                               IAnimationController* controller)
    : TAnimatedObject(owner, controller), FLegacy(legacy) {
  // Holders are created first because the next two lines write into DefaultKey and CurrentValue.
  CreateHolders();
  static_cast<TColorAnimationKey&>(DefaultKey()).FValue = value;
  // CurrentValue is only reachable as const, so the cast lets the starting current value copy the
  // default.
  const_cast<TAnimationKey&>(CurrentValue()).AssignValue(DefaultKey());
}

std::unique_ptr<TAnimationKey> TAnimatedColor::NewKey() { return std::make_unique<TColorAnimationKey>(*this); }

std::uint32_t TAnimatedColor::Value() const { return static_cast<const TColorAnimationKey&>(CurrentValue()).Value(); }

bool TAnimatedColor::SetValue(std::uint32_t value) {
  TColorAnimationKey key(*this);
  key.FValue = value;
  return Edit(key);
}

bool TAnimatedColor::ReadValue(std::string_view text, TAnimationKey& key) const {
  // An unsigned 32-bit decimal; a negative 32-bit value is taken as its two's complement.
  const std::optional<std::int64_t> number = ParseDecimalInt(text);
  // The accepted range is -2147483648 to 4294967295; for example "-1" becomes 0xFFFFFFFF through
  // the cast below.
  if (!number || *number < -2147483648LL || *number > 4294967295LL) return false;
  const auto bits = static_cast<std::uint32_t>(*number);
  // In legacy form the number is taken as red-green-blue and gets alpha 255.
  static_cast<TColorAnimationKey&>(key).FValue = FLegacy ? LegacyRgbToColor(bits) : bits;
  return true;
}

void TAnimatedColor::Interpolate(const TAnimationSegment& segment, TAnimationKey& result) const {
  auto color = [](const TAnimationKey* key) { return static_cast<const TColorAnimationKey*>(key)->Value(); };
  const std::uint32_t k1 = color(segment.K1);
  const std::uint32_t k2 = color(segment.K2);
  // A missing outer key is replaced by its neighbour, so the first and last segments still get
  // four points.
  const std::uint32_t k0 = segment.K0 ? color(segment.K0) : k1;
  const std::uint32_t k3 = segment.K3 ? color(segment.K3) : k2;
  std::uint32_t value = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const long double x = InterpolateSegment(segment, Channel(k0, shift), Channel(k1, shift), Channel(k2, shift),
                                             Channel(k3, shift), false);
    // Rounded to the nearest integer and clamped to 0..255 so a channel cannot spill into its
    // neighbour when shifted into place.
    const auto channel = static_cast<std::uint32_t>(std::clamp<long double>(std::nearbyint(x), 0, 255));
    value |= channel << shift;
  }
  static_cast<TColorAnimationKey&>(result).FValue = value;
}

bool TAnimatedColor::ApplyToAllKeys(const TAnimationKey& newValue) {
  // Each channel moves by new minus current; with current red 100 and new red 120, a key with red
  // 250 becomes 255 and one with red 10 becomes 30.
  const std::uint32_t oldColor = Value();
  const std::uint32_t newColor = static_cast<const TColorAnimationKey&>(newValue).Value();
  for (int i = 0; i < KeyCount(); ++i) {
    TColorAnimationKey& key = ColorKey(i);
    std::uint32_t value = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
      const int channel = Channel(key.FValue, shift) + Channel(newColor, shift) - Channel(oldColor, shift);
      value |= static_cast<std::uint32_t>(std::clamp(channel, 0, 255)) << shift;
    }
    key.FValue = value;
  }
  return true;
}

}  // namespace zb
