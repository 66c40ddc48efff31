#pragma once
// Animated complex values (two decimal texts), the view center whose motion follows
// the zoom, and the non-animated TComplexValue holder.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "animation/AnimFloats.h"

namespace zb {

// A key holding a real and an imaginary decimal text.
class TComplexAnimationKey : public TAnimationKey {
 public:
  using TAnimationKey::TAnimationKey;
  const std::string& Real() const { return FReal; }
  const std::string& Imaginary() const { return FImaginary; }
  // Sets both parts when they are valid for the owning value.
  bool SetValue(std::string_view real, std::string_view imaginary);
  void AssignValue(const TAnimationKey& source) override;
  bool SameValue(const TAnimationKey& other) const override;
  // "real/imaginary".
  std::string ValueText() const override { return FReal + "/" + FImaginary; }

 private:
  friend class TAnimatedComplex;
  std::string FReal = "0";
  std::string FImaginary = "0";
};

// An animated complex number (complex formula parameters; the base of the center).
// Each part has its own bounds; the parts interpolate independently (smooth, never
// exponential). Owned by its owner; see AnimGeneral.h.
class TAnimatedComplex : public TAnimatedFloatBase {
 public:
  explicit TAnimatedComplex(IAnimationOwner* owner, std::string_view real = "0", std::string_view imaginary = "0",
                            const TFloatBounds& realBounds = {}, const TFloatBounds& imaginaryBounds = {},
                            IAnimationController* controller = nullptr);
  ~TAnimatedComplex() override = default;

  unsigned Capabilities() const override { return kCapabilitySmooth; }
  std::unique_ptr<TAnimationKey> NewKey() override;

  const std::string& Real() const;
  const std::string& Imaginary() const;
  // The edit rule; false when refused (invalid text or out of bounds).
  bool SetValue(std::string_view real, std::string_view imaginary);
  long double RealAsExtended() const;
  long double ImaginaryAsExtended() const;
  bool SetExtended(long double real, long double imaginary);

  const TFloatBounds& RealBounds() const { return FRealBounds; }
  const TFloatBounds& ImaginaryBounds() const { return FImaginaryBounds; }
  void SetBounds(const TFloatBounds& real, const TFloatBounds& imaginary);

  TComplexAnimationKey& ComplexKey(int index) const { return static_cast<TComplexAnimationKey&>(Keys(index)); }

 protected:
  bool IsValidValue(const TAnimationKey& key) const override;
  bool ReadValue(std::string_view text, TAnimationKey& key) const override;
  void Interpolate(const TAnimationSegment& segment, TAnimationKey& result) const override;
  bool ApplyToAllKeys(const TAnimationKey& newValue) override;

 private:
  TFloatBounds FRealBounds;
  TFloatBounds FImaginaryBounds;
};

// The center of a view. Tied to the animated magnification of the same view: between
// two keys the center moves in step with the zoom (the remaining distance to the next
// key shrinks with the magnification). The magnification is not owned; it must
// outlive the center or be untied with SetMagnification(nullptr). When only the
// magnification's keys change, the owner calls RecomputeValue.
class TAnimatedCenter : public TAnimatedComplex {
 public:
  explicit TAnimatedCenter(IAnimationOwner* owner, const TAnimatedFloat* magnification = nullptr,
                           std::string_view real = "0", std::string_view imaginary = "0",
                           IAnimationController* controller = nullptr);

  const TAnimatedFloat* Magnification() const { return FMagnification; }
  void SetMagnification(const TAnimatedFloat* magnification);
  // Recomputes the current value (after the tied magnification changed).
  void RecomputeValue() { FrameChanged(kFrameChangeCurrent); }

 protected:
  void Interpolate(const TAnimationSegment& segment, TAnimationKey& result) const override;

 private:
  const TAnimatedFloat* FMagnification;
};

// A plain complex value for defaults and image settings (not animated). OnRequest fires
// before every read (so a holder can fill it lazily), OnValidate may refuse a pair of
// texts, OnChange fires after every accepted change. Not thread-safe.
class TComplexValue {
 public:
  explicit TComplexValue(std::string_view real = "0", std::string_view imaginary = "0");
  const std::string& Real();
  const std::string& Imaginary();
  long double RealAsExtended();
  long double ImaginaryAsExtended();
  // False (and unchanged) when a part is no float text or OnValidate refuses.
  bool SetValue(std::string_view real, std::string_view imaginary);
  bool SetExtended(long double real, long double imaginary);

  std::function<void(TComplexValue&)> OnRequest;
  std::function<bool(const std::string& real, const std::string& imaginary)> OnValidate;
  std::function<void()> OnChange;

 private:
  void Request();
  std::string FReal;
  std::string FImaginary;
  bool FRequesting = false;
};

}  // namespace zb
