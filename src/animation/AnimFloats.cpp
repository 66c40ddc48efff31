/*
 * Validates, interpolates and edits animated float values that are kept as decimal texts.
 * Interpolation reads the four neighbouring key texts as extended numbers and uses the shared
 * segment math. It switches to arbitrary-precision arithmetic when the two keys of a segment
 * differ only in digits far below extended precision. Editing a keyed value turns the change of
 * the current value into a multiply-and-add transform that is applied to every key text, and the
 * change is kept only when every transformed key still lies inside the bounds. Float keys and
 * TAnimatedFloat check texts for syntax and bounds, while TFloatValue checks syntax and leaves
 * further checks to OnValidate.
 */
#include "animation/AnimFloats.h"

#include <algorithm>
#include <cmath>

#include "bignum/HugeMath.h"

namespace zb {

// Non-finite values are rejected even when no bound is present. Each present bound is tested as a
// negated comparison, so an inclusive minimum of 0 accepts 0 and an exclusive minimum of 0 rejects
// it.
bool TFloatBounds::Contains(long double value) const {
  if (!std::isfinite(value)) return false;
  if (Flags & kBoundHasMin) {
    if (Flags & kBoundMinExclusive ? !(value > Min) : !(value >= Min)) return false;
  }
  if (Flags & kBoundHasMax) {
    if (Flags & kBoundMaxExclusive ? !(value < Max) : !(value <= Max)) return false;
  }
  return true;
}

// An unreadable text yields an empty optional and is rejected before the bounds are consulted.
bool IsValidFloatValue(std::string_view text, const TFloatBounds& bounds) {
  const std::optional<long double> value = FloatTextToExtended(text);
  return value && bounds.Contains(*value);
}

// ---------------------------------------------------------------- arbitrary precision

namespace {

// The relative gap |c - b| / |b| at or below which two keys count as differing only in far digits
// and take the arbitrary-precision path.
constexpr long double kFarDigitsRatio = 1e-12L;

// Signum of x - y.
int CompareHuge(const THugeFloatBase& x, const THugeFloatBase& y) {
  // Reduces Compare's result to -1, 0 or 1 so that two comparisons can be tested for equality in
  // StrictlyBetween.
  const int result = x.Compare(y);
  return result > 0 ? 1 : result < 0 ? -1 : 0;
}

// Strictly between: the differences (y - x) and (z - y) have the same non-zero sign.
bool StrictlyBetween(const THugeFloatBase& x, const THugeFloatBase& y, const THugeFloatBase& z) {
  // For x, y, z = 1, 2, 3 both signs are 1, so it returns true; for 1, 2, 2 the second sign is 0,
  // so it returns false. Equal neighbours never count as between.
  const int first = CompareHuge(y, x);
  return first != 0 && first == CompareHuge(z, y);
}

// Frame distances below 1 (equal frames, or a missing neighbour passed as 0) are raised to 1 so
// they can be used as a divisor.
std::uint32_t FrameSpan(int span) { return static_cast<std::uint32_t>(std::max(span, 1)); }

// Repeats the steps of EasingControls and InterpolateBetween in THugeFloatMath. Only the easing
// parameter u passes through extended precision, while the key values and the final blend keep
// full precision.
std::string InterpolateHuge(const TAnimationSegment& segment, const std::string& aText, const std::string& bText,
                            const std::string& cText, const std::string& dText, bool exponential) {
  // Uses six guard digits above the longer key text, so a 22-character text is computed with 28
  // digits.
  const int digits = static_cast<int>(std::max(bText.size(), cText.size())) + 6;
  THugeFloatMath a(digits), b(digits), c(digits), d(digits);
  a.FromText(aText);
  b.FromText(bText);
  c.FromText(cText);
  d.FromText(dText);
  // Equal numbers written differently, such as "1.0" and "1", return b unchanged.
  if (CompareHuge(b, c) == 0) return bText;

  const std::uint32_t span = FrameSpan(segment.K2->Frame() - segment.K1->Frame());
  // 1/3 and 2/3 make EasedParameter the identity on t, which is a linear ease. A Smooth side
  // replaces its control below.
  long double e = 1.0L / 3, g = 2.0L / 3;
  // A Smooth out side starts from e = 0, which gives zero slope when leaving b, and keeps that
  // value unless a, b, c are strictly monotonic.
  if (segment.K1->OutInterpolation() == TInterpolation::Smooth) {
    e = 0;
    if (StrictlyBetween(a, b, c)) {
      // s = (b - a) r with r = span / max(f1 - f0, 1); e = s / (c - b + s)
      THugeFloatMath s(digits), denominator(digits);
      s.Assign(b);
      s.Sub(a);
      s.MulSmall(span);
      // When K0 is missing, 0 is passed here and FrameSpan raises it to 1.
      s.DivSmall(FrameSpan(segment.K0 ? segment.K1->Frame() - segment.K0->Frame() : 0));
      denominator.Assign(c);
      denominator.Sub(b);
      denominator.Add(s);
      s.Div(denominator);
      e = static_cast<double>(s.ToExtended());
    }
  }
  // A Smooth in side starts from g = 1, which gives zero slope when arriving at c, unless b, c, d
  // are strictly monotonic.
  if (segment.K2->InInterpolation() == TInterpolation::Smooth) {
    g = 1;
    if (StrictlyBetween(b, c, d)) {
      // s = (d - c) r with r = span / max(f3 - f2, 1); g = 1 - s / (c + s - b)
      THugeFloatMath s(digits), denominator(digits);
      s.Assign(d);
      s.Sub(c);
      s.MulSmall(span);
      s.DivSmall(FrameSpan(segment.K3 ? segment.K3->Frame() - segment.K2->Frame() : 0));
      denominator.Assign(c);
      denominator.Add(s);
      denominator.Sub(b);
      s.Div(denominator);
      // The denominator register is reused to form 1 - s / (c + s - b).
      denominator.SetInt(1);
      denominator.Sub(s);
      g = static_cast<double>(denominator.ToExtended());
    }
  }
  const long double u = EasedParameter(segment.T, e, g);
  THugeFloatMath parameter(digits), result(digits);
  parameter.SetExtended(u);
  // The ratio c/b must be positive for its logarithm, so both keys must be non-zero with the same
  // sign. Otherwise the linear blend b + u (c - b) is used.
  if (exponential && !b.IsZero() && !c.IsZero() && b.Negative() == c.Negative()) {
    // b (c/b)^u = b exp(u ln(c/b))
    result.Assign(c);
    result.Div(b);
    result.Ln();
    result.Mul(parameter);
    result.Exp();
    result.Mul(b);
  } else {
    result.Assign(c);
    result.Sub(b);
    result.Mul(parameter);
    result.Add(b);
  }
  // The result is written with the working digits, so it keeps the precision of the longer key
  // text.
  return result.ToText(digits);
}

}  // namespace

std::string InterpolateFloatTexts(const TAnimationSegment& segment, const std::string& a, const std::string& b,
                                  const std::string& c, const std::string& d, bool exponential) {
  // Unreadable texts count as 0 here. That keeps them off the arbitrary-precision path, because it
  // requires a non-zero b and a gap ratio this small.
  const long double bx = FloatTextToExtended(b).value_or(0);
  const long double cx = FloatTextToExtended(c).value_or(0);
  if (b == c) return b;
  // For b = 1 and c = 1.0000000000001 the ratio is 1e-13 and takes the exact path. For c = 1.001
  // the ratio is 1e-3 and stays in extended precision.
  if (bx != 0 && std::fabs(cx - bx) / std::fabs(bx) <= kFarDigitsRatio) {
    try {
      return InterpolateHuge(segment, a, b, c, d, exponential);
    } catch (const EHugeError&) {
      // Unreachable for validated texts; fall back to extended.
    }
  }
  // A missing or unreadable outer neighbour falls back to the inner key value, so a falls back to
  // b and d falls back to c.
  const long double ax = FloatTextToExtended(a).value_or(bx);
  const long double dx = FloatTextToExtended(d).value_or(cx);
  return ExtendedToFloatText(InterpolateSegment(segment, ax, bx, cx, dx, exponential));
}

// Exponential values scale keys by new/old, except when old is zero, where the ratio does not
// exist. Other values shift keys by new - old. For old "2" and new "3", exponential gives Factor
// 1.5 and Addend 0, and linear gives Factor 1 and Addend 1.
TFloatEditTransform MakeFloatEditTransform(const std::string& oldText, const std::string& newText,
                                           bool exponential) {
  TFloatEditTransform transform;
  if (oldText == newText) return transform;
  // Digits stores the length of the longer text, at least 6. The math below adds 6 guard digits on
  // top.
  transform.Digits = static_cast<int>(std::max({oldText.size(), newText.size(), std::size_t(6)}));
  const int digits = transform.Digits + 6;
  THugeFloatMath oldValue(digits), newValue(digits), work(digits);
  oldValue.FromText(oldText);
  newValue.FromText(newText);
  // Texts that differ but read as the same number, such as "2" and "2.0", still give the identity.
  if (CompareHuge(oldValue, newValue) == 0) return transform;
  transform.Identity = false;
  if (exponential && !oldValue.IsZero()) {
    work.Assign(newValue);
    work.Div(oldValue);
    transform.Factor = work.ToText(digits);
    transform.Addend = "0";
  } else {
    work.Assign(newValue);
    work.Sub(oldValue);
    transform.Factor = "1";
    transform.Addend = work.ToText(digits);
  }
  return transform;
}

std::string ApplyFloatEditTransform(const std::string& keyText, const TFloatEditTransform& transform) {
  if (transform.Identity) return keyText;
  // Our number texts drop trailing zeros, so the precision of the edit is taken from the
  // digits it was computed with rather than from the length of the factor and addend texts.
  const int digits = std::max({static_cast<int>(keyText.size()), transform.Digits, 12});
  // Computes key * Factor + Addend at that precision. For example, key "4" with Factor "1.5" and
  // Addend "0" gives "6".
  THugeFloatMath key(digits), operand(digits);
  key.FromText(keyText);
  operand.FromText(transform.Factor);
  key.Mul(operand);
  operand.FromText(transform.Addend);
  key.Add(operand);
  return key.ToText(digits);
}

// ---------------------------------------------------------------- TFloatAnimationKey

bool TFloatAnimationKey::SetValue(std::string_view text) {
  // The bounds come from the owning TAnimatedFloat. An equal text returns true without notifying
  // the owner.
  auto& owner = static_cast<TAnimatedFloat&>(Owner());
  if (!IsValidFloatValue(text, owner.Bounds())) return false;
  if (FValue == text) return true;
  FValue = std::string(text);
  // The owner decides what the change means. A change to the default holder updates the value only
  // when there are no keys, a change to a listed key marks the keys changed, and a scratch key
  // reports nothing.
  PayloadChanged();
  return true;
}

void TFloatAnimationKey::AssignValue(const TAnimationKey& source) {
  // Copies only the text. This key's time, frame and interpolation stay as they are.
  FValue = static_cast<const TFloatAnimationKey&>(source).FValue;
}

bool TFloatAnimationKey::SameValue(const TAnimationKey& other) const {
  // Compares texts, so "1" and "1.0" count as different values here.
  return FValue == static_cast<const TFloatAnimationKey&>(other).FValue;
}

// ---------------------------------------------------------------- TAnimatedFloat

TAnimatedFloat::TAnimatedFloat(IAnimationOwner* owner, std::string_view initial, unsigned flags,
                               long double minimum, long double maximum, IAnimationController* controller)
    : TAnimatedFloatBase(owner, controller) {
  // The exponential flag is stripped from the stored bounds and applied through SetExponential
  // once the holders exist.
  FBounds.Flags = flags & ~kBoundExponential;
  FBounds.Min = minimum;
  FBounds.Max = maximum;
  // The holders must exist before the initial text is written into them.
  CreateHolders();
  const std::string text = IsValidFloatText(initial) ? std::string(initial) : std::string("0");
  // The initial text is written directly into the default and current holders, bypassing Edit, so
  // construction reports no change.
  static_cast<TFloatAnimationKey&>(DefaultKey()).FValue = text;
  static_cast<TFloatAnimationKey&>(const_cast<TAnimationKey&>(CurrentValue())).FValue = text;
  if (flags & kBoundExponential) SetExponential(true);
}

std::unique_ptr<TAnimationKey> TAnimatedFloat::NewKey() { return std::make_unique<TFloatAnimationKey>(*this); }

const std::string& TAnimatedFloat::Value() const {
  return static_cast<const TFloatAnimationKey&>(CurrentValue()).Value();
}

bool TAnimatedFloat::SetValue(std::string_view text) {
  // A scratch key carries the text into Edit. Edit checks it through IsValidValue and then changes
  // the default, adds a key, or transforms all keys.
  TFloatAnimationKey key(*this);
  key.FValue = std::string(text);
  return Edit(key);
}

long double TAnimatedFloat::AsExtended() const { return FloatTextToExtended(Value()).value_or(0); }

bool TAnimatedFloat::SetExtended(long double value) { return SetValue(ExtendedToFloatText(value)); }

std::string TAnimatedFloat::ValueAt(int frame) const {
  // ValueAtFrame fills a scratch key and leaves the current value untouched. The const_cast only
  // supplies the scratch key's owner.
  TFloatAnimationKey key(const_cast<TAnimatedFloat&>(*this));
  ValueAtFrame(frame, key);
  return key.Value();
}

bool TAnimatedFloat::IsValidValue(const TAnimationKey& key) const {
  return IsValidFloatValue(static_cast<const TFloatAnimationKey&>(key).Value(), FBounds);
}

bool TAnimatedFloat::ReadValue(std::string_view text, TAnimationKey& key) const {
  // Only the syntax is checked here. Bounds are checked separately through IsValidValue.
  if (!IsValidFloatText(text)) return false;
  static_cast<TFloatAnimationKey&>(key).FValue = std::string(text);
  return true;
}

void TAnimatedFloat::Interpolate(const TAnimationSegment& segment, TAnimationKey& result) const {
  auto text = [](const TAnimationKey* key) { return static_cast<const TFloatAnimationKey*>(key)->Value(); };
  const std::string& b = text(segment.K1);
  const std::string& c = text(segment.K2);
  // Missing outer keys are replaced by the inner key texts, matching the fallback in
  // InterpolateFloatTexts.
  static_cast<TFloatAnimationKey&>(result).FValue =
      InterpolateFloatTexts(segment, segment.K0 ? text(segment.K0) : b, b, c, segment.K3 ? text(segment.K3) : c,
                            Exponential());
}

bool TAnimatedFloat::ApplyToAllKeys(const TAnimationKey& newValue) {
  // All new texts are computed and checked before any is written, so a refusal or a number error
  // leaves every key as it was.
  std::vector<std::string> texts;
  try {
    const TFloatEditTransform transform =
        MakeFloatEditTransform(Value(), static_cast<const TFloatAnimationKey&>(newValue).Value(), Exponential());
    if (transform.Identity) return true;
    texts.reserve(static_cast<std::size_t>(KeyCount()));
    for (int i = 0; i < KeyCount(); ++i) {
      texts.push_back(ApplyFloatEditTransform(FloatKey(i).Value(), transform));
      if (!IsValidFloatValue(texts.back(), FBounds)) return false;  // a key would leave the bounds
    }
  } catch (const EHugeError&) {
    return false;  // a text the number type cannot read: refuse, keep the keys
  }
  // Reached only after the loop above produced one checked text per key, in key order.
  for (int i = 0; i < KeyCount(); ++i) FloatKey(i).FValue = std::move(texts[static_cast<std::size_t>(i)]);
  return true;
}

// ---------------------------------------------------------------- TFloatValue

TFloatValue::TFloatValue(std::string_view text) : FText(IsValidFloatText(text) ? std::string(text) : "0") {}

// The text is checked for syntax and then offered to OnValidate. An equal text returns true
// without firing OnChange.
bool TFloatValue::SetText(std::string_view text) {
  if (!IsValidFloatText(text)) return false;
  const std::string value(text);
  if (OnValidate && !OnValidate(value)) return false;
  if (value == FText) return true;
  FText = value;
  if (OnChange) OnChange();
  return true;
}

long double TFloatValue::AsExtended() const { return FloatTextToExtended(FText).value_or(0); }

bool TFloatValue::SetExtended(long double value) {
  // Infinity and NaN are refused before any text is produced.
  if (!std::isfinite(value)) return false;
  return SetText(ExtendedToFloatText(value));
}

}  // namespace zb
