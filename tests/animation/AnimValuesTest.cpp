// Complex values and the center, ordinals, colors, the owner and container classes.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "AnimTestSupport.h"
#include "animation/AnimColors.h"
#include "animation/AnimComplex.h"
#include "animation/AnimController.h"
#include "animation/AnimOrdinals.h"

namespace zb {
namespace {

using test::DescribeKeys;
using test::TRecordingOwner;

// Each test sets the controller's current frame and animation mode to choose where keyed values
// are read and how edits apply.
class ValueFixture : public ::testing::Test {
 protected:
  TAnimationController Controller;
  TRecordingOwner Owner{&Controller};
};

// ---------------------------------------------------------------- complex

TEST_F(ValueFixture, ComplexTextForm) {
  // The text form joins the real and imaginary texts with "/".
  TAnimatedComplex value(&Owner, "1", "-2");
  EXPECT_EQ(value.GetText(), "1/-2");
  ASSERT_TRUE(value.SetText("0.25"));  // no "/": the imaginary part is 0
  EXPECT_EQ(value.Real(), "0.25");
  EXPECT_EQ(value.Imaginary(), "0");
  // A non-numeric part and a second "/" are both refused; the check below shows that refused texts
  // leave the value unchanged.
  EXPECT_FALSE(value.SetText("1/x"));
  EXPECT_FALSE(value.SetText("1/2/3"));
  EXPECT_EQ(value.GetText(), "0.25/0");
  ASSERT_TRUE(value.SetText("\"0/0@#0LL1/-2@#1600\""));
  // Frame 6 lies halfway between the two keys, which the linear results 0.5 and -1 confirm.
  Controller.SetCurrentFrame(6);
  EXPECT_EQ(value.Real(), "0.5");
  EXPECT_EQ(value.Imaginary(), "-1");
  value.SetExponential(true);  // complex values cannot interpolate geometrically
  EXPECT_FALSE(value.Exponential());
}

TEST_F(ValueFixture, ComplexBoundsAndEditsPerPart) {
  // A minimum of 0 applies to the real part; the empty second bounds leave the imaginary part
  // unbounded.
  TFloatBounds positive{kBoundHasMin, 0, 0};
  TAnimatedComplex value(&Owner, "1", "1", positive, {});
  EXPECT_FALSE(value.SetValue("-1", "5"));
  EXPECT_TRUE(value.SetValue("2", "-5"));
  ASSERT_TRUE(value.SetText("\"1/1@#0LL3/7@#1600\""));
  // Only the imaginary part changes: the real parts of the keys keep their texts.
  ASSERT_TRUE(value.SetValue("1", "1.00000000000000000001"));
  EXPECT_EQ(DescribeKeys(value), "1/1.00000000000000000001@1 3/7.00000000000000000001@11");
  ASSERT_TRUE(value.SetText("\"3/0@#0LL1/0@#1600\""));
  // The current real part is 3, so the shift is -1.5. The second key's 1 would become -0.5, below
  // the minimum, so the whole edit is refused and neither key changes.
  EXPECT_FALSE(value.SetValue("1.5", "0"));  // the second key's real part would drop below 0
  EXPECT_EQ(DescribeKeys(value), "3/0@1 1/0@11");
}

TEST_F(ValueFixture, CenterMovesWithTheZoom) {
  TAnimatedFloat magnification(&Owner);
  // At frame 6 the magnification is 10, halfway between 1 and 100 in geometric terms, as the
  // comment below uses.
  ASSERT_TRUE(magnification.SetText("\"1@#0LL100@#1600E\""));
  TAnimatedCenter center(&Owner, &magnification);
  ASSERT_TRUE(center.SetText("\"0/0@#0LL1/2@#1600\""));
  Controller.SetCurrentFrame(6);
  // m1 = 1, m = 10: t = 0.5 becomes (0.5 - 1) * 0.1 + 1 = 0.95.
  EXPECT_NEAR(static_cast<double>(center.RealAsExtended()), 0.95, 1e-15);
  // The imaginary part moves by the same factor: 2 * 0.95 = 1.9.
  EXPECT_NEAR(static_cast<double>(center.ImaginaryAsExtended()), 1.9, 1e-15);
  // Untied, the center moves linearly.
  center.SetMagnification(nullptr);
  EXPECT_EQ(center.Real(), "0.5");
}

// The real texts share a 38-digit prefix and differ only in their last digit (1 and 3). The
// midpoint at frame 6 must come out as ...00002 exactly, far beyond long double precision, and
// reading it must not alter the stored text.
TEST_F(ValueFixture, DeepCenterKeepsItsDigitsBetweenKeys) {
  TAnimatedFloat magnification(&Owner, "1e45");
  TAnimatedCenter center(&Owner, &magnification);
  const std::string prefix = "-0.743643887037158720536230314790882345";
  ASSERT_TRUE(center.SetText("\"" + prefix + "00001/0.1@#0LL" + prefix + "00003/0.1@#1600\""));
  Controller.SetCurrentFrame(6);  // constant magnification: plain linear motion
  EXPECT_EQ(center.Real(), prefix + "00002");
  EXPECT_EQ(center.Imaginary(), "0.1");
  EXPECT_EQ(center.GetText(), "\"" + prefix + "00001/0.1@#0LL" + prefix + "00003/0.1@#1600\"");
}

TEST(ComplexValue, RequestsBeforeEveryRead) {
  TComplexValue value("1", "2");
  int requests = 0, changes = 0;
  // OnRequest runs before each read returns, so each read sees the value the callback just set:
  // "1", then "2", then imaginary "0", with three requests in all.
  value.OnRequest = [&](TComplexValue& self) {
    ++requests;
    self.SetValue(std::to_string(requests), "0");
  };
  value.OnChange = [&] { ++changes; };
  EXPECT_EQ(value.Real(), "1");
  EXPECT_EQ(value.Real(), "2");
  EXPECT_EQ(value.Imaginary(), "0");
  EXPECT_EQ(requests, 3);
  value.OnRequest = nullptr;
  // The validator vetoes on the real text alone. "i" below is refused because it is not a number,
  // not by the validator.
  value.OnValidate = [](const std::string& re, const std::string&) { return re != "9"; };
  EXPECT_FALSE(value.SetValue("9", "1"));
  EXPECT_FALSE(value.SetValue("1", "i"));
  EXPECT_TRUE(value.SetExtended(0.5L, -0.25L));
  EXPECT_EQ(value.Real(), "0.5");
  EXPECT_EQ(value.Imaginary(), "-0.25");
  // Three changes come from the SetValue calls inside OnRequest and one from SetExtended. The two
  // refused SetValue calls fire no OnChange.
  EXPECT_EQ(changes, 4);
}

// ---------------------------------------------------------------- ordinals

TEST_F(ValueFixture, OrdinalChoicesReadByNameOrIndex) {
  // With names, the text form is the name of the current choice. The value reports no capability
  // bits.
  TAnimatedOrdinal value(&Owner, 0, std::vector<std::string>{"no", "yes"});
  EXPECT_EQ(value.GetText(), "no");
  EXPECT_EQ(value.Capabilities(), 0u);
  // Names match regardless of case, and a digit text is read as an index.
  ASSERT_TRUE(value.SetText("YES"));
  EXPECT_EQ(value.Value(), 1);
  ASSERT_TRUE(value.SetText("0"));
  EXPECT_EQ(value.Value(), 0);
  // An out-of-range index returns false, while an unknown name throws, as the next block shows; in
  // both cases the value stays 0.
  EXPECT_FALSE(value.SetText("2"));  // an index out of range is refused silently
  EXPECT_EQ(value.Value(), 0);
  try {
    value.SetText("maybe");
    FAIL() << "no exception";
  } catch (const EAnimatedOrdinalError& error) {
    EXPECT_STREQ(error.what(), "Invalid ordinal value: 'maybe'");
  }
  EXPECT_EQ(value.Value(), 0);
}

TEST_F(ValueFixture, UnreadableChoiceInKeysKeepsTheOldKeys) {
  TAnimatedOrdinal value(&Owner, 0, std::vector<std::string>{"normal", "multiply", "screen"});
  ASSERT_TRUE(value.SetText("\"normal@#0NNscreen@#160\""));
  // A key naming an unknown choice throws, and the keys that were there before stay in place.
  EXPECT_THROW(value.SetText("\"multiply@#0NNsepia@#160\""), EAnimatedOrdinalError);
  EXPECT_EQ(DescribeKeys(value), "normal@1 screen@2");
  EXPECT_EQ(value.GetText(), "\"normal@#0NNscreen@#160\"");
}

TEST_F(ValueFixture, NamedOrdinalKeysHold) {
  TAnimatedOrdinal value(&Owner, 0, std::vector<std::string>{"sin", "cos", "tan"});
  // In animation mode, SetValue adds a key at the current frame rather than changing existing
  // keys.
  Controller.SetAnimationMode(true);
  Controller.SetCurrentFrame(11);
  ASSERT_TRUE(value.SetValue(2));
  EXPECT_EQ(DescribeKeys(value), "sin@1 tan@11");
  // Named choices hold between keys, so at frame 10 the value is still the first key's.
  EXPECT_EQ(value.Keys(0).OutInterpolation(), TInterpolation::Hold);
  Controller.SetCurrentFrame(10);
  EXPECT_EQ(value.Value(), 0);
  // Smooth is not available: a text asking for it gets linear, switching at the midpoint.
  ASSERT_TRUE(value.SetText("\"sin@#0SStan@#1600\""));
  EXPECT_EQ(value.Keys(0).OutInterpolation(), TInterpolation::Linear);
  Controller.SetCurrentFrame(4);
  // Frame 4 is t = 0.3 between frames 1 and 11; 0.3 * 2 = 0.6, which rounds to index 1.
  EXPECT_EQ(value.Value(), 1);  // 0.6 rounds to 1
}

TEST_F(ValueFixture, OrdinalEditsOutsideAnimationMode) {
  TAnimatedOrdinal plain(&Owner, 0, 0, 10);
  ASSERT_TRUE(plain.SetText("\"2@#0SS5@#1600\""));
  // Outside animation mode, numeric keys all shift by the change at the current frame: 2 to 4 is
  // +2, so the second key goes from 5 to 7.
  ASSERT_TRUE(plain.SetValue(4));
  EXPECT_EQ(DescribeKeys(plain), "4@1 7@11");
  EXPECT_FALSE(plain.SetValue(8));  // 7 + 4 would leave the range
  // 11 is itself outside 0..10.
  EXPECT_FALSE(plain.SetValue(11));
  EXPECT_EQ(DescribeKeys(plain), "4@1 7@11");

  TAnimatedOrdinal named(&Owner, 0, std::vector<std::string>{"a", "b", "c"});
  ASSERT_TRUE(named.SetText("\"a@#0NNb@#1600NNa@#3200\""));
  Controller.SetCurrentFrame(15);  // inside the segment that starts at the second key
  // Names cannot be shifted, so only the key that starts the segment holding frame 15 (the key at
  // frame 11, between frames 11 and 21) takes the new choice.
  ASSERT_TRUE(named.SetValue(2));
  EXPECT_EQ(DescribeKeys(named), "a@1 c@11 a@21");
}

TEST_F(ValueFixture, OrdinalInterpolationRounds) {
  TAnimatedOrdinal value(&Owner, 0, 0, 100);
  ASSERT_TRUE(value.SetText("\"0@#0SS10@#1600\""));
  Controller.SetCurrentFrame(4);  // u = 3 (0.09) - 2 (0.027) = 0.216
  // Smooth at t = 0.3 gives 0.216 * 10 = 2.16, which rounds to 2; linear gives 3 exactly.
  EXPECT_EQ(value.Value(), 2);
  ASSERT_TRUE(value.SetText("\"0@#0LL10@#1600\""));
  EXPECT_EQ(value.Value(), 3);
}

// ---------------------------------------------------------------- colors

TEST_F(ValueFixture, ColorTextForms) {
  TAnimatedColor color(&Owner, 0xFF102030u);
  // The plain text is the 32-bit ARGB value in decimal.
  EXPECT_EQ(color.GetText(), "4279246896");
  color.SetLegacy(true);
  EXPECT_EQ(color.GetText(), "3153936");  // 0x302010: red in the lowest byte
  TAnimatedColor legacy(&Owner, 0x12345678u, true);
  ASSERT_TRUE(legacy.SetText("3153936"));
  // Legacy text has no alpha, so reading it yields an opaque color.
  EXPECT_EQ(legacy.Value(), 0xFF102030u);

  TAnimatedColor plain(&Owner);
  // -1 is taken as all 32 bits set; 2^32 does not fit and is refused.
  ASSERT_TRUE(plain.SetText("-1"));
  EXPECT_EQ(plain.Value(), 0xFFFFFFFFu);
  EXPECT_FALSE(plain.SetText("4294967296"));
  EXPECT_FALSE(plain.SetText("red"));
  EXPECT_EQ(plain.Value(), 0xFFFFFFFFu);
}

TEST_F(ValueFixture, ColorChannelsInterpolateAndEditSeparately) {
  TAnimatedColor color(&Owner);
  ASSERT_TRUE(color.SetText("\"0@#0LL3362009616@#1600\""));  // 0xC8643210
  Controller.SetCurrentFrame(4);                               // t = 0.3
  // Each channel of 0xC8643210 is scaled by 0.3: 200 to 60 (0x3C), 100 to 30 (0x1E), 50 to 15
  // (0x0F), and 16 to 4.8, which rounds to 5.
  EXPECT_EQ(color.Value(), 0x3C1E0F05u);                       // 60, 30, 15, 4.8 -> 5

  Controller.SetCurrentFrame(1);
  ASSERT_TRUE(color.SetText("\"4278190080@#0LL4294967295@#1600\""));  // 0xFF000000, 0xFFFFFFFF
  // Outside animation mode each channel of every key shifts by its own change at the current
  // frame. Here red gains 0x10, and the second key's red, already 255, clamps.
  ASSERT_TRUE(color.SetValue(0xFF100000u));
  EXPECT_EQ(color.ColorKey(0).Value(), 0xFF100000u);
  EXPECT_EQ(color.ColorKey(1).Value(), 0xFFFFFFFFu);  // red clamps at 255
  // Alpha goes from 0xFF to 0x00 at the current frame, a change of -255, which takes the second
  // key's alpha to 0 as well.
  ASSERT_TRUE(color.SetValue(0x00100000u));            // alpha -255
  EXPECT_EQ(color.ColorKey(1).Value(), 0x00FFFFFFu);
}

// ---------------------------------------------------------------- plain value texts

TEST_F(ValueFixture, CurrentValueTextsWithoutAnimation) {
  TAnimatedOrdinal choice(&Owner, 0, std::vector<std::string>{"plain", "at@home", "back\\slash", "two words"});
  ASSERT_TRUE(choice.SetText("\"plain@#0NNat\\@home@#160NNtwo words@#320\""));
  Controller.SetCurrentFrame(2);
  // ValueText is the bare name. GetCurrentText escapes "@" with a backslash and then quotes the
  // text.
  EXPECT_EQ(choice.ValueText(), "at@home");
  EXPECT_EQ(choice.GetCurrentText(), "\"at\\@home\"");  // the backslash asks for quotes
  Controller.SetCurrentFrame(3);
  EXPECT_EQ(choice.GetCurrentText(), "\"two words\"");
  // The first value of a keyed text, as a clipboard paste in animation mode takes it.
  EXPECT_EQ(FirstValueOfText(choice.GetText()), "plain");
  EXPECT_EQ(FirstValueOfText("\"back\\\\slash@#0\""), "back\\slash");
  EXPECT_EQ(FirstValueOfText("1.5"), "1.5");
  EXPECT_EQ(FirstValueOfText("a@#b"), "a@#b");

  // Setting from a value text goes through the edit rule.
  Controller.SetAnimationMode(true);
  // Names match regardless of case. The current frame already has a key, so that key is edited and
  // no key is added.
  ASSERT_TRUE(choice.SetValueText("BACK\\SLASH"));
  EXPECT_EQ(choice.Value(), 2);
  EXPECT_EQ(choice.KeyCount(), 3);  // the key at frame 3 was edited
  EXPECT_THROW(choice.SetValueText("nothing"), EAnimatedOrdinalError);
  TAnimatedComplex complex(&Owner);
  EXPECT_TRUE(complex.SetValueText("1/2"));
  EXPECT_FALSE(complex.SetValueText("1/2/3"));
  EXPECT_EQ(complex.GetCurrentText(), "1/2");
}

// ---------------------------------------------------------------- owners and containers

TEST_F(ValueFixture, ContainersAnswerTheKeyRangeOfTheirTree) {
  // The document holds the controller. The layer has none and finds it through its parent, as does
  // the owner beneath the layer.
  TAnimationContainer document(&Controller, nullptr);
  TAnimationContainer layer(nullptr, &document);
  TAnimationOwner parameterList(&layer);
  EXPECT_EQ(&layer.GetController(), &Controller);
  EXPECT_EQ(&parameterList.GetController(), &Controller);

  auto first = std::make_unique<TAnimatedOrdinal>(&parameterList, 0, 0, 10);
  TAnimatedOrdinal second(&document, 0, 0, 10);
  EXPECT_EQ(&first->Controller(), &Controller);
  // The layer lists the value registered through its child owner; second is registered on the
  // document directly.
  EXPECT_EQ(layer.AnimatedValues().size(), 1u);
  EXPECT_EQ(document.FirstKeyFrame(), 1);
  // With no keys anywhere, the range is reported as first 1 and last 0, an empty range.
  EXPECT_EQ(document.LastKeyFrame(), 0);

  ASSERT_TRUE(first->SetText("\"1@#1600LL2@#4800\""));  // frames 11 and 31
  EXPECT_EQ(layer.FirstKeyFrame(), 11);
  EXPECT_EQ(document.FirstKeyFrame(), 11);
  EXPECT_EQ(document.LastKeyFrame(), 31);
  ASSERT_TRUE(second.SetText("\"1@#320\""));  // frame 3
  EXPECT_EQ(document.FirstKeyFrame(), 3);
  EXPECT_EQ(document.LastKeyFrame(), 31);
  // Destroying the value unregisters it, and the ranges are recomputed from the values that
  // remain.
  first.reset();
  EXPECT_EQ(layer.LastKeyFrame(), 0);
  EXPECT_EQ(document.FirstKeyFrame(), 3);
  EXPECT_EQ(document.LastKeyFrame(), 3);
}

}  // namespace
}  // namespace zb
