/*
 * Implements complex keys as two decimal texts, the animated complex value with separate bounds
 * for each part, the view center whose motion is slowed by the zoom, and the plain TComplexValue
 * holder. Texts are checked with IsValidFloatText and IsValidFloatValue, read from a
 * "real/imaginary" form and interpolated part by part with InterpolateFloatTexts. An edit applied
 * to every key is computed for all keys before any key is written, so a refusal leaves the track
 * as it was. TComplexValue calls OnRequest before each read, OnValidate before a change and
 * OnChange after one.
 */
#include "animation/AnimComplex.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "bignum/HugeBase.h"

namespace zb {

// ---------------------------------------------------------------- TComplexAnimationKey

bool TComplexAnimationKey::SetValue(std::string_view real, std::string_view imaginary) {
  // Both parts are checked against the owning value's bounds before anything changes; one bad part
  // refuses the whole pair.
  auto& owner = static_cast<TAnimatedComplex&>(Owner());
  if (!IsValidFloatValue(real, owner.RealBounds()) || !IsValidFloatValue(imaginary, owner.ImaginaryBounds()))
    return false;
  // Texts are compared as strings, so "1.0" replacing "1" counts as a change and calls
  // PayloadChanged.
  if (FReal == real && FImaginary == imaginary) return true;
  FReal = std::string(real);
  FImaginary = std::string(imaginary);
  PayloadChanged();
  return true;
}

void TComplexAnimationKey::AssignValue(const TAnimationKey& source) {
  const auto& other = static_cast<const TComplexAnimationKey&>(source);
  FReal = other.FReal;
  FImaginary = other.FImaginary;
}

bool TComplexAnimationKey::SameValue(const TAnimationKey& other) const {
  const auto& key = static_cast<const TComplexAnimationKey&>(other);
  return FReal == key.FReal && FImaginary == key.FImaginary;
}

// ---------------------------------------------------------------- TAnimatedComplex

TAnimatedComplex::TAnimatedComplex(IAnimationOwner* owner, std::string_view real, std::string_view imaginary,
                                   const TFloatBounds& realBounds, const TFloatBounds& imaginaryBounds,
                                   IAnimationController* controller)
    : TAnimatedFloatBase(owner, controller), FRealBounds(realBounds), FImaginaryBounds(imaginaryBounds) {
  CreateHolders();
  auto& holder = static_cast<TComplexAnimationKey&>(DefaultKey());
  // An invalid starting text becomes "0"; the bounds are not applied here.
  holder.FReal = IsValidFloatText(real) ? std::string(real) : "0";
  holder.FImaginary = IsValidFloatText(imaginary) ? std::string(imaginary) : "0";
  // CurrentValue is only reachable as const, so the cast lets the starting current value copy the
  // default.
  const_cast<TAnimationKey&>(CurrentValue()).AssignValue(holder);
}

std::unique_ptr<TAnimationKey> TAnimatedComplex::NewKey() { return std::make_unique<TComplexAnimationKey>(*this); }

const std::string& TAnimatedComplex::Real() const {
  return static_cast<const TComplexAnimationKey&>(CurrentValue()).Real();
}

const std::string& TAnimatedComplex::Imaginary() const {
  return static_cast<const TComplexAnimationKey&>(CurrentValue()).Imaginary();
}

bool TAnimatedComplex::SetValue(std::string_view real, std::string_view imaginary) {
  // The parts are stored unchecked in the temporary key; Edit's result decides whether the value
  // changes.
  TComplexAnimationKey key(*this);
  key.FReal = std::string(real);
  key.FImaginary = std::string(imaginary);
  return Edit(key);
}

// A text that cannot be converted gives 0.
long double TAnimatedComplex::RealAsExtended() const { return FloatTextToExtended(Real()).value_or(0); }

long double TAnimatedComplex::ImaginaryAsExtended() const { return FloatTextToExtended(Imaginary()).value_or(0); }

bool TAnimatedComplex::SetExtended(long double real, long double imaginary) {
  return SetValue(ExtendedToFloatText(real), ExtendedToFloatText(imaginary));
}

// Keys and the current value are not rechecked against the new bounds.
void TAnimatedComplex::SetBounds(const TFloatBounds& real, const TFloatBounds& imaginary) {
  FRealBounds = real;
  FImaginaryBounds = imaginary;
}

bool TAnimatedComplex::IsValidValue(const TAnimationKey& key) const {
  const auto& value = static_cast<const TComplexAnimationKey&>(key);
  return IsValidFloatValue(value.Real(), FRealBounds) && IsValidFloatValue(value.Imaginary(), FImaginaryBounds);
}

bool TAnimatedComplex::ReadValue(std::string_view text, TAnimationKey& key) const {
  // "1.5/-2" gives real "1.5" and imaginary "-2"; without a slash, as in "3", the imaginary part
  // is "0"; "1/2/3" fails because "2/3" is no float text.
  const std::size_t slash = text.find('/');
  const std::string_view real = text.substr(0, slash);
  const std::string_view imaginary = slash == std::string_view::npos ? std::string_view("0") : text.substr(slash + 1);
  if (!IsValidFloatText(real) || !IsValidFloatText(imaginary)) return false;
  auto& value = static_cast<TComplexAnimationKey&>(key);
  value.FReal = std::string(real);
  value.FImaginary = std::string(imaginary);
  return true;
}

void TAnimatedComplex::Interpolate(const TAnimationSegment& segment, TAnimationKey& result) const {
  auto key = [](const TAnimationKey* k) { return static_cast<const TComplexAnimationKey*>(k); };
  const TComplexAnimationKey* k1 = key(segment.K1);
  const TComplexAnimationKey* k2 = key(segment.K2);
  // A missing outer key is replaced by its neighbour, so the end segments still get four points
  // per part.
  const TComplexAnimationKey* k0 = segment.K0 ? key(segment.K0) : k1;
  const TComplexAnimationKey* k3 = segment.K3 ? key(segment.K3) : k2;
  auto& value = static_cast<TComplexAnimationKey&>(result);
  value.FReal = InterpolateFloatTexts(segment, k0->Real(), k1->Real(), k2->Real(), k3->Real(), false);
  value.FImaginary =
      InterpolateFloatTexts(segment, k0->Imaginary(), k1->Imaginary(), k2->Imaginary(), k3->Imaginary(), false);
}

bool TAnimatedComplex::ApplyToAllKeys(const TAnimationKey& newValue) {
  const auto& value = static_cast<const TComplexAnimationKey&>(newValue);
  // Results are collected first and written only after every key passed, so a refused edit changes
  // no key.
  std::vector<std::pair<std::string, std::string>> texts;
  try {
    // One transform per part maps the current value to the new one; when both are identity no key
    // needs rewriting.
    const TFloatEditTransform real = MakeFloatEditTransform(Real(), value.Real(), false);
    const TFloatEditTransform imaginary = MakeFloatEditTransform(Imaginary(), value.Imaginary(), false);
    if (real.Identity && imaginary.Identity) return true;
    texts.reserve(static_cast<std::size_t>(KeyCount()));
    for (int i = 0; i < KeyCount(); ++i) {
      const TComplexAnimationKey& key = ComplexKey(i);
      texts.emplace_back(ApplyFloatEditTransform(key.Real(), real),
                         ApplyFloatEditTransform(key.Imaginary(), imaginary));
      // A single key leaving its bounds refuses the edit for all keys.
      if (!IsValidFloatValue(texts.back().first, FRealBounds) ||
          !IsValidFloatValue(texts.back().second, FImaginaryBounds))
        return false;  // a key would leave the bounds
    }
  } catch (const EHugeError&) {
    return false;  // a text the number type cannot read: refuse, keep the keys
  }
  // Second pass: every new text is known to be valid, so they are moved into the keys.
  for (int i = 0; i < KeyCount(); ++i) {
    TComplexAnimationKey& key = ComplexKey(i);
    key.FReal = std::move(texts[static_cast<std::size_t>(i)].first);
    key.FImaginary = std::move(texts[static_cast<std::size_t>(i)].second);
  }
  return true;
}

// ---------------------------------------------------------------- TAnimatedCenter

TAnimatedCenter::TAnimatedCenter(IAnimationOwner* owner, const TAnimatedFloat* magnification, std::string_view real,
                                 std::string_view imaginary, IAnimationController* controller)
    : TAnimatedComplex(owner, real, imaginary, {}, {}, controller), FMagnification(magnification) {}

// The value is recomputed at once so the current center follows the new magnification.
void TAnimatedCenter::SetMagnification(const TAnimatedFloat* magnification) {
  FMagnification = magnification;
  RecomputeValue();
}

void TAnimatedCenter::Interpolate(const TAnimationSegment& segment, TAnimationKey& result) const {
  // The segment position T is pulled toward 1 by the ratio of the smaller to the larger
  // magnification at the first key's frame and at the current frame: with T 0.5, m1 1 and m 4 the
  // ratio is 0.25 and T becomes 0.875. Unreadable, non-positive or infinite magnifications leave T
  // as it is.
  TAnimationSegment adjusted = segment;
  if (FMagnification) {
    const long double m1 = FloatTextToExtended(FMagnification->ValueAt(segment.K1->Frame())).value_or(0);
    const long double m = FloatTextToExtended(FMagnification->ValueAt(segment.Frame)).value_or(0);
    if (m1 > 0 && m > 0 && std::isfinite(m1) && std::isfinite(m)) {
      const long double ratio = std::min(m1, m) / std::max(m1, m);
      adjusted.T = (segment.T - 1) * ratio + 1;
    }
  }
  TAnimatedComplex::Interpolate(adjusted, result);
}

// ---------------------------------------------------------------- TComplexValue

TComplexValue::TComplexValue(std::string_view real, std::string_view imaginary)
    : FReal(IsValidFloatText(real) ? std::string(real) : "0"),
      FImaginary(IsValidFloatText(imaginary) ? std::string(imaginary) : "0") {}

void TComplexValue::Request() {
  // While the handler runs, FRequesting is set, so reads it makes return the stored texts instead
  // of calling it again.
  if (!OnRequest || FRequesting) return;  // a handler that reads its own value does not recurse
  FRequesting = true;
  try {
    OnRequest(*this);
  } catch (...) {
    FRequesting = false;
    throw;
  }
  FRequesting = false;
}

const std::string& TComplexValue::Real() {
  Request();
  return FReal;
}

const std::string& TComplexValue::Imaginary() {
  Request();
  return FImaginary;
}

long double TComplexValue::RealAsExtended() { return FloatTextToExtended(Real()).value_or(0); }

long double TComplexValue::ImaginaryAsExtended() { return FloatTextToExtended(Imaginary()).value_or(0); }

bool TComplexValue::SetValue(std::string_view real, std::string_view imaginary) {
  if (!IsValidFloatText(real) || !IsValidFloatText(imaginary)) return false;
  // Copies are made because OnValidate takes std::string.
  const std::string re(real), im(imaginary);
  if (OnValidate && !OnValidate(re, im)) return false;
  // OnValidate has already run; an unchanged pair returns true without firing OnChange.
  if (re == FReal && im == FImaginary) return true;
  FReal = re;
  FImaginary = im;
  if (OnChange) OnChange();
  return true;
}

bool TComplexValue::SetExtended(long double real, long double imaginary) {
  // Non-finite values are refused before formatting, since the resulting "inf" or "nan" text would
  // not be a float text.
  if (!std::isfinite(real) || !std::isfinite(imaginary)) return false;
  return SetValue(ExtendedToFloatText(real), ExtendedToFloatText(imaginary));
}

}  // namespace zb
