#pragma once
// Animated 32-bit colors: alpha, red, green, blue bytes from most to least significant.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "animation/AnimGeneral.h"

namespace zb {

// The platform's red-green-blue value (red in the lowest byte) of a color, and back
// (with alpha 255).
std::uint32_t ColorToLegacyRgb(std::uint32_t color);
std::uint32_t LegacyRgbToColor(std::uint32_t rgb);

class TColorAnimationKey : public TAnimationKey {
 public:
  using TAnimationKey::TAnimationKey;
  std::uint32_t Value() const { return FValue; }
  void SetValue(std::uint32_t value);
  void AssignValue(const TAnimationKey& source) override;
  bool SameValue(const TAnimationKey& other) const override;
  // Unsigned decimal of the color, or of its legacy red-green-blue value.
  std::string ValueText() const override;

 private:
  friend class TAnimatedColor;
  std::uint32_t FValue = 0xFF000000u;
};

// An animated color. Every color is valid; the channels interpolate independently and
// smoothly. The legacy flag selects the older text form (the platform's red-green-blue
// decimal, read back with alpha 255). Owned by its owner; see AnimGeneral.h.
class TAnimatedColor : public TAnimatedObject {
 public:
  explicit TAnimatedColor(IAnimationOwner* owner, std::uint32_t value = 0xFF000000u, bool legacy = false,
                          IAnimationController* controller = nullptr);
  ~TAnimatedColor() override = default;

  unsigned Capabilities() const override { return kCapabilitySmooth; }
  std::unique_ptr<TAnimationKey> NewKey() override;

  std::uint32_t Value() const;
  // The edit rule (always accepted).
  bool SetValue(std::uint32_t value);
  bool Legacy() const { return FLegacy; }
  void SetLegacy(bool legacy) { FLegacy = legacy; }

  TColorAnimationKey& ColorKey(int index) const { return static_cast<TColorAnimationKey&>(Keys(index)); }

 protected:
  bool IsValidValue(const TAnimationKey&) const override { return true; }
  bool ReadValue(std::string_view text, TAnimationKey& key) const override;
  void Interpolate(const TAnimationSegment& segment, TAnimationKey& result) const override;
  bool ApplyToAllKeys(const TAnimationKey& newValue) override;

 private:
  bool FLegacy;
};

}  // namespace zb
