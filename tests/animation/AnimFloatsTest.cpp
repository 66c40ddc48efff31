/*
 * Tests animated floating-point values, whose keys and shown values are decimal texts, against a
 * controller at the default 160 ticks per frame. Table rows run through ValueAt, which moves the
 * frame and reads the shown text back as a long double. Arbitrary-precision cases instead compare
 * the text with an MPFR oracle at 300 or 400 bits. Further groups cover editing in and out of
 * animation mode under bounds, key bookkeeping, the quoted key text form and the rules for reading
 * it, and the plain TFloatValue with its validation and change hooks.
 */
#include "animation/AnimFloats.h"

#include <gmp.h>
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <string>
#include <vector>

#include "AnimTestSupport.h"
#include "animation/AnimController.h"

namespace zb {
namespace {

using test::DescribeKeys;
using test::TRecordingOwner;

class FloatFixture : public ::testing::Test {
 protected:
  TAnimationController Controller;
  TRecordingOwner Owner{&Controller};
};

// Parses the value's shown text rather than calling AsExtended, so the check covers the exact text
// that interpolation produced.
long double ValueAt(TAnimatedFloat& value, TAnimationController& controller, int frame) {
  controller.SetCurrentFrame(frame);
  return FloatTextToExtended(value.Value()).value();
}

// ---------------------------------------------------------------- interpolation

struct TInterpolationCase {
  const char* Name;
  const char* Text;  // keys in the text form (160 ticks per frame)
  int Frame;
  long double Expected;
};

const TInterpolationCase kInterpolationCases[] = {
    {"linear midpoint", "\"1@#0LL3@#1600\"", 6, 2.0L},
    {"smooth symmetric midpoint", "\"1@#0SS3@#1600\"", 6, 2.0L},
    {"smooth with a third key", "\"1@#0SS3@#1600SS4@#3200\"", 6, 1.75L},
    {"exponential halfway", "\"1@#0SS100@#1600E\"", 6, 10.0L},
    {"exponential linear halfway", "\"2@#0LL200@#1600E\"", 6, 20.0L},
    {"exponential across signs is linear", "\"1@#0LL-1@#1600E\"", 6, 0.0L},
    {"exponential with a zero key is linear", "\"0@#0LL4@#1600E\"", 6, 2.0L},
    {"hold keeps the value", "\"1@#0NN3@#1600\"", 10, 1.0L},
    {"hold ends at the next key", "\"1@#0NN3@#1600\"", 11, 3.0L},
    {"before the first key", "\"5@#1600LL7@#3200\"", 3, 5.0L},
    {"after the last key", "\"5@#1600LL7@#3200\"", 40, 7.0L},
    {"on a key", "\"5@#1600LL7@#3200LL9@#4800\"", 21, 7.0L},
    {"linear quarter", "\"0@#0LL8@#1600\"", 3, 1.6L},
    {"smooth out, linear in", "\"0@#0SL1@#1600\"", 6, 0.375L},
};

// Each row gets a fresh value, so keys from one case never carry into the next, and SCOPED_TRACE
// names the failing row.
TEST_F(FloatFixture, InterpolatesBetweenKeys) {
  for (const TInterpolationCase& row : kInterpolationCases) {
    SCOPED_TRACE(row.Name);
    TAnimatedFloat value(&Owner);
    ASSERT_TRUE(value.SetText(row.Text));
    EXPECT_NEAR(static_cast<double>(ValueAt(value, Controller, row.Frame)), static_cast<double>(row.Expected),
                1e-15);
  }
}

// The easing of a smooth segment: u(t) from the cubic with controls e = 0 and g = 1
// is 3t^2 - 2t^3.
TEST_F(FloatFixture, SmoothSegmentsEaseInAndOut) {
  // Frame f maps to t = (f - 1) / 10 over the 1600-tick segment. With only two keys, the value
  // follows the stated curve directly.
  TAnimatedFloat value(&Owner);
  ASSERT_TRUE(value.SetText("\"0@#0SS1@#1600\""));
  for (int frame = 1; frame <= 11; ++frame) {
    const long double t = (frame - 1) / 10.0L;
    EXPECT_NEAR(static_cast<double>(ValueAt(value, Controller, frame)), static_cast<double>(3 * t * t - 2 * t * t * t),
                1e-15)
        << "frame " << frame;
  }
}

// The four keys sit at frames 1, 6, 16 and 26, and the segment runs from the second key to the
// third. The last four arguments of EasingControls are the key values a, b, c and d.
TEST(FloatInterpolationMath, ControlsForAKeyThatIsNoExtremum) {
  TAnimatedFloat dummy(nullptr);
  TFloatAnimationKey k0(dummy), k1(dummy), k2(dummy), k3(dummy);
  k0.SetTime(0);     // frame 1
  k1.SetTime(800);   // frame 6
  k2.SetTime(2400);  // frame 16
  k3.SetTime(4000);  // frame 26
  for (TFloatAnimationKey* key : {&k0, &k1, &k2, &k3}) {
    key->SetInInterpolation(TInterpolation::Smooth);
    key->SetOutInterpolation(TInterpolation::Smooth);
  }
  TAnimationSegment segment{&k0, &k1, &k2, &k3, 11, 0.5L};
  // r = 10 / 5, s = (b - a) r = 2, e = 2 / (4 - 1 + 2); g: r = 1, s = 1, g = 1 - 1 / (4 + 1 - 1).
  const TEasingControls controls = EasingControls(segment, 0, 1, 4, 5);
  EXPECT_NEAR(static_cast<double>(controls.E), 0.4, 1e-18);
  EXPECT_NEAR(static_cast<double>(controls.G), 0.75, 1e-18);
  // b is a maximum: e = 0; c is a minimum: g = 1.
  const TEasingControls extremes = EasingControls(segment, 0, 5, 1, 3);
  EXPECT_EQ(extremes.E, 0);
  EXPECT_EQ(extremes.G, 1);
  // Controls at one third and two thirds make the easing the identity, so t = 0.25 comes back
  // unchanged.
  EXPECT_NEAR(static_cast<double>(EasedParameter(0.25L, 1.0L / 3, 2.0L / 3)), 0.25, 1e-18);
}

// Arbitrary precision: keys that agree in their leading digits are interpolated with the
// digits of the texts; MPFR recomputes the same segment as an independent oracle.
class FarDigitsFixture : public FloatFixture {
 protected:
  // Parses a decimal text into an MPFR number of `bits` precision.
  static void Read(mpfr_t x, const std::string& text) { mpfr_set_str(x, text.c_str(), 10, MPFR_RNDN); }
};

// The keys differ only in the 30th decimal, far below long double resolution. A midpoint ending in
// 2 shows the interpolation worked on the digits themselves.
TEST_F(FarDigitsFixture, KeysDifferingInFarDigitsKeepThem) {
  TAnimatedFloat value(&Owner);
  ASSERT_TRUE(value.SetText(
      "\"1.000000000000000000000000000001@#0LL1.000000000000000000000000000003@#1600\""));
  Controller.SetCurrentFrame(6);
  mpfr_t got, expected;
  // mpfr_inits2 reads a variadic list that ends at a null pointer, hence the cast sentinel.
  mpfr_inits2(300, got, expected, static_cast<mpfr_ptr>(nullptr));
  Read(got, value.Value());
  Read(expected, "1.000000000000000000000000000002");
  mpfr_sub(got, got, expected, MPFR_RNDN);
  EXPECT_LT(std::fabs(mpfr_get_d(got, MPFR_RNDN)), 1e-36) << value.Value();
  mpfr_clears(got, expected, static_cast<mpfr_ptr>(nullptr));
}

TEST_F(FarDigitsFixture, SmoothDeepZoomSegmentMatchesMpfr) {
  // Four keys 40 digits long that differ from the 20th digit on; the segment frames
  // 1, 9, 21, 26 give unequal spans, so both easing controls are in play.
  const std::vector<std::string> keys = {
      "-0.7436438870371587205362303147908823451234",
      "-0.7436438870371587205362303147908823450234",
      "-0.7436438870371587205362303147908823430234",
      "-0.7436438870371587205362303147908823420000",
  };
  const std::vector<int> frames = {1, 9, 21, 26};
  std::string text = "\"";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) text += "SS";
    text += keys[i] + "@#" + std::to_string((frames[i] - 1) * 160);
  }
  text += "\"";
  TAnimatedFloat value(&Owner);
  ASSERT_TRUE(value.SetText(text));
  ASSERT_EQ(value.KeyCount(), 4);

  // The oracle rebuilds both easing controls from the key values at 400 bits. The spans are 8, 12
  // and 5 frames, which is where the factors 12/8 and 12/5 below come from.
  constexpr mpfr_prec_t kBits = 400;
  mpfr_t a, b, c, d, s, den, e, g, result;
  mpfr_inits2(kBits, a, b, c, d, s, den, e, g, result, static_cast<mpfr_ptr>(nullptr));
  Read(a, keys[0]);
  Read(b, keys[1]);
  Read(c, keys[2]);
  Read(d, keys[3]);
  // Frames 10, 14 and 20 lie inside the segment from frame 9 to frame 21.
  for (int frame : {10, 14, 20}) {
    SCOPED_TRACE(frame);
    // e = s / (c - b + s), s = (b - a) (f2 - f1) / (f1 - f0)
    mpfr_sub(s, b, a, MPFR_RNDN);
    mpfr_mul_ui(s, s, 12, MPFR_RNDN);
    mpfr_div_ui(s, s, 8, MPFR_RNDN);
    mpfr_sub(den, c, b, MPFR_RNDN);
    mpfr_add(den, den, s, MPFR_RNDN);
    mpfr_div(e, s, den, MPFR_RNDN);
    // g = 1 - s / (c + s - b), s = (d - c) (f2 - f1) / (f3 - f2)
    mpfr_sub(s, d, c, MPFR_RNDN);
    mpfr_mul_ui(s, s, 12, MPFR_RNDN);
    mpfr_div_ui(s, s, 5, MPFR_RNDN);
    mpfr_add(den, c, s, MPFR_RNDN);
    mpfr_sub(den, den, b, MPFR_RNDN);
    mpfr_div(g, s, den, MPFR_RNDN);
    mpfr_ui_sub(g, 1, g, MPFR_RNDN);
    // Only the controls are rounded to double to get the eased parameter u. The step b + (c - b) u
    // stays at 400 bits, so the far digits survive in the oracle.
    const long double ed = mpfr_get_d(e, MPFR_RNDN);
    const long double gd = mpfr_get_d(g, MPFR_RNDN);
    // Frame f lies (f - 9) / 12 of the way from the key at frame 9 to the key at frame 21.
    const long double u = EasedParameter((frame - 9) / 12.0L, ed, gd);
    mpfr_sub(result, c, b, MPFR_RNDN);
    mpfr_set_ld(s, u, MPFR_RNDN);
    mpfr_mul(result, result, s, MPFR_RNDN);
    mpfr_add(result, result, b, MPFR_RNDN);

    Controller.SetCurrentFrame(frame);
    mpfr_t got;
    mpfr_init2(got, kBits);
    Read(got, value.Value());
    mpfr_sub(got, got, result, MPFR_RNDN);
    // The keys step by about 1e-37; an extended computation could not resolve that at all.
    EXPECT_LT(std::fabs(mpfr_get_d(got, MPFR_RNDN)), 1e-44) << value.Value();
    mpfr_clear(got);
  }
  mpfr_clears(a, b, c, d, s, den, e, g, result, static_cast<mpfr_ptr>(nullptr));
}

// Frame 4 is t = 3 / 10 of the 1600-tick segment. The oracle is b (c / b)^0.3, taken through log
// and exp at 400 bits, and the check is on relative error because the values are near 1e300.
TEST_F(FarDigitsFixture, ExponentialDeepZoomMatchesMpfr) {
  const std::string b = "1.00000000000000000000000000001e300";
  const std::string c = "1.00000000000000000000000000009e300";
  TAnimatedFloat value(&Owner);
  ASSERT_TRUE(value.SetText("\"" + b + "@#0LL" + c + "@#1600E\""));
  Controller.SetCurrentFrame(4);  // t = 0.3
  mpfr_t mb, mc, q, expected, got;
  mpfr_inits2(400, mb, mc, q, expected, got, static_cast<mpfr_ptr>(nullptr));
  Read(mb, b);
  Read(mc, c);
  mpfr_div(q, mc, mb, MPFR_RNDN);
  mpfr_log(q, q, MPFR_RNDN);
  mpfr_mul_d(q, q, 0.3, MPFR_RNDN);
  mpfr_exp(q, q, MPFR_RNDN);
  mpfr_mul(expected, mb, q, MPFR_RNDN);
  Read(got, value.Value());
  mpfr_div(got, got, expected, MPFR_RNDN);
  mpfr_sub_ui(got, got, 1, MPFR_RNDN);
  EXPECT_LT(std::fabs(mpfr_get_d(got, MPFR_RNDN)), 1e-33) << value.Value();
  mpfr_clears(mb, mc, q, expected, got, static_cast<mpfr_ptr>(nullptr));
}

// Equal keys give back the key text itself, trailing zeros included, rather than a reformatted
// number.
TEST_F(FloatFixture, EqualKeysKeepTheirText) {
  TAnimatedFloat value(&Owner);
  ASSERT_TRUE(value.SetText("\"0.1000@#0SS0.1000@#1600\""));
  Controller.SetCurrentFrame(5);
  EXPECT_EQ(value.Value(), "0.1000");
}

// ---------------------------------------------------------------- editing

TEST_F(FloatFixture, AnimationModeEditCreatesKeysAtFrameOneAndTheCurrentFrame) {
  // With no keys, the first animation-mode edit away from frame 1 keeps the old value 0.5 as a key
  // at frame 1 and puts the new value at frame 10. The created first key is smooth on its outgoing
  // side.
  TAnimatedFloat value(&Owner, "0.5");
  Controller.SetAnimationMode(true);
  Controller.SetCurrentFrame(10);
  ASSERT_TRUE(value.SetValue("2"));
  EXPECT_EQ(DescribeKeys(value), "0.5@1 2@10");
  EXPECT_EQ(value.Value(), "2");
  EXPECT_EQ(value.Keys(0).OutInterpolation(), TInterpolation::Smooth);
  // A second edit at another frame adds one key; at a key's frame it edits that key.
  Controller.SetCurrentFrame(20);
  ASSERT_TRUE(value.SetValue("3"));
  // The 3 set just before is overwritten, because frame 20 now holds a key.
  ASSERT_TRUE(value.SetValue("4"));
  EXPECT_EQ(DescribeKeys(value), "0.5@1 2@10 4@20");
}

// At frame 1 with no keys, the edit changes the plain value and no key appears.
TEST_F(FloatFixture, AnimationModeAtFrameOneWithoutKeysEditsTheDefault) {
  TAnimatedFloat value(&Owner, "0.5");
  Controller.SetAnimationMode(true);
  ASSERT_TRUE(value.SetValue("0.75"));
  EXPECT_EQ(value.KeyCount(), 0);
  EXPECT_EQ(value.GetText(), "0.75");
}

// Outside animation mode the edit becomes a difference applied to every key. The shown 1 becomes
// 2, so 3 becomes 4. For an exponential value the ratio 2 is applied instead, so 3 becomes 6.
TEST_F(FloatFixture, EditOutsideAnimationModeShiftsAllKeys) {
  TAnimatedFloat value(&Owner);
  ASSERT_TRUE(value.SetText("\"1@#0LL3@#1600\""));
  ASSERT_EQ(value.Value(), "1");
  ASSERT_TRUE(value.SetValue("2"));
  EXPECT_EQ(DescribeKeys(value), "2@1 4@11");
  // Exponential values scale instead.
  TAnimatedFloat scaled(&Owner);
  ASSERT_TRUE(scaled.SetText("\"1@#0LL3@#1600E\""));
  ASSERT_TRUE(scaled.SetValue("2"));
  EXPECT_EQ(DescribeKeys(scaled), "2@1 6@11");
}

// The shift of 1e-29 is applied to the decimal texts, so the second key keeps that far digit.
TEST_F(FloatFixture, EditOfAllKeysKeepsFarDigits) {
  TAnimatedFloat value(&Owner);
  ASSERT_TRUE(value.SetText("\"1.00000000000000000000000000001@#0LL3@#1600\""));
  ASSERT_TRUE(value.SetValue("1.00000000000000000000000000002"));
  EXPECT_EQ(DescribeKeys(value), "1.00000000000000000000000000002@1 3.00000000000000000000000000001@11");
}

TEST_F(FloatFixture, InvalidAndOutOfBoundsEditsAreRefused) {
  // The bounds are above 0 (exclusive) and at most 10 (inclusive), so 0 is refused and 10 is
  // taken. Leading spaces, doubled signs, a bare sign or point, and an overflowing exponent are
  // refused. An accepted text is kept exactly as typed, so +.5 stays +.5, and no edit here creates
  // a key.
  TAnimatedFloat value(&Owner, "1", kBoundHasMin | kBoundMinExclusive | kBoundHasMax, 0, 10);
  for (const char* text : {"", "abc", "1e", "--1", "1.2.3", " 1", "0", "-1", "10.000001", "1e99999", ".", "+"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(value.SetValue(text));
    EXPECT_EQ(value.Value(), "1");
  }
  for (const char* text : {"10", "+.5", "1.", "5e-1", "0.000001E+1"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(value.SetValue(text));
    EXPECT_EQ(value.Value(), text);
  }
  EXPECT_EQ(Owner.KeyReports, 0);
}

// At frame 1 the edit shifts every key: going from 1 to 4 is +3, which would take 8 to 11, past
// the maximum of 10. The whole edit is then refused and nothing moves, while +2 lands exactly on
// 10.
TEST_F(FloatFixture, EditThatWouldPushAKeyOutOfBoundsIsRefused) {
  TAnimatedFloat value(&Owner, "1", kBoundHasMax, 0, 10);
  ASSERT_TRUE(value.SetText("\"1@#0LL8@#1600\""));
  EXPECT_FALSE(value.SetValue("4"));  // 8 would become 11
  EXPECT_EQ(DescribeKeys(value), "1@1 8@11");
  EXPECT_TRUE(value.SetValue("3"));
  EXPECT_EQ(DescribeKeys(value), "3@1 10@11");
}

// Setting the value already shown returns true without a report. Inside BeginUpdate/EndUpdate, the
// key add, frame move and interpolation change give one key report, sent at EndUpdate.
TEST_F(FloatFixture, ChangesAreReportedOnceToTheOwner) {
  TAnimatedFloat value(&Owner);
  ASSERT_TRUE(value.SetValue("3"));
  EXPECT_EQ(Owner.ValueReports, 1);
  EXPECT_TRUE(value.SetValue("3"));  // unchanged: no report
  EXPECT_EQ(Owner.ValueReports, 1);
  value.BeginUpdate();
  value.AddKey();
  value.Keys(0).SetFrame(5);
  value.Keys(0).SetOutInterpolation(TInterpolation::Linear);
  EXPECT_EQ(Owner.KeyReports, 0);
  value.EndUpdate();
  EXPECT_EQ(Owner.KeyReports, 1);
}

// SetExtended writes 0.1L as 0.1 but needs 19 significant digits for 1/3. AsExtended parses that
// text again, so it equals the parse of the same digits.
TEST_F(FloatFixture, ExtendedConversions) {
  TAnimatedFloat value(&Owner);
  ASSERT_TRUE(value.SetExtended(0.1L));
  EXPECT_EQ(value.Value(), "0.1");
  ASSERT_TRUE(value.SetExtended(1.0L / 3));
  EXPECT_EQ(value.Value(), "0.3333333333333333333");
  EXPECT_EQ(value.AsExtended(), FloatTextToExtended("0.3333333333333333333").value());
  ASSERT_TRUE(value.SetValue("1e4000"));  // beyond double, inside extended
  EXPECT_TRUE(std::isfinite(value.AsExtended()));
  EXPECT_GT(value.AsExtended(), 1e3999L);
}

TEST_F(FloatFixture, ExponentialFlagFromCreation) {
  // kBoundExponential is moved out of the flags into Exponential(), and Bounds() keeps only the
  // range flags.
  TAnimatedFloat value(&Owner, "1", kBoundExponential | kBoundHasMin, 0);
  EXPECT_TRUE(value.Exponential());
  EXPECT_EQ(value.Bounds().Flags, kBoundHasMin);
}

// ---------------------------------------------------------------- keys

TEST_F(FloatFixture, KeyOperations) {
  // With no keys, FirstKeyFrame is 1 and LastKeyFrame is 0, an empty range.
  // SetHasKeyAtCurrentFrame adds a key at frame 8 holding the shown value, and AddKey at frame 3
  // adds another.
  TAnimatedFloat value(&Owner, "1");
  EXPECT_EQ(value.FirstKeyFrame(), 1);
  EXPECT_EQ(value.LastKeyFrame(), 0);
  Controller.SetCurrentFrame(8);
  value.SetHasKeyAtCurrentFrame(true);
  EXPECT_TRUE(value.HasKeyAtCurrentFrame());
  EXPECT_EQ(value.CurrentKey(), &value.Keys(0));
  Controller.SetCurrentFrame(3);
  EXPECT_EQ(value.CurrentKey(), nullptr);
  value.AddKey();
  EXPECT_EQ(DescribeKeys(value), "1@3 1@8");
  // At frame 3 the key there is current and only the key at 8 follows, so KeyBefore is clear. At
  // frame 5, keys lie on both sides.
  EXPECT_EQ(value.Indicator(), kIndicatorHasKeys | kIndicatorKeyAfter);
  Controller.SetCurrentFrame(5);
  EXPECT_EQ(value.Indicator(), kIndicatorHasKeys | kIndicatorKeyAfter | kIndicatorKeyBefore);
  // FloatKey(1) is the key at frame 8. The unparsable text x is refused and leaves it at 5.
  value.FloatKey(1).SetValue("5");
  EXPECT_FALSE(value.FloatKey(1).SetValue("x"));
  // Moving a key past another re-sorts the list.
  value.Keys(1).SetFrame(2);
  EXPECT_EQ(DescribeKeys(value), "5@2 1@3");
  EXPECT_EQ(value.Keys(0).Index(), 0);
  EXPECT_EQ(value.FirstKeyFrame(), 2);
  EXPECT_EQ(value.LastKeyFrame(), 3);
  // Clearing keeps the value that was shown.
  Controller.SetCurrentFrame(2);
  // At frame 2 the shown value is that key's 5, and it becomes the plain value once the keys are
  // gone.
  value.ClearKeys();
  EXPECT_EQ(value.KeyCount(), 0);
  EXPECT_EQ(value.Value(), "5");
}

// Setting one side of a pair to Hold sets the neighbour's facing side too, and leaving Hold sets
// both to the new kind. The text writes each pair as the earlier key's outgoing letter followed by
// the later key's incoming letter.
TEST_F(FloatFixture, HoldPairsWithTheNeighbouringSide) {
  TAnimatedFloat value(&Owner);
  ASSERT_TRUE(value.SetText("\"1@#0SS2@#160SS3@#320\""));
  value.Keys(1).SetInInterpolation(TInterpolation::Hold);
  EXPECT_EQ(value.Keys(0).OutInterpolation(), TInterpolation::Hold);
  value.Keys(1).SetInInterpolation(TInterpolation::Linear);
  EXPECT_EQ(value.Keys(0).OutInterpolation(), TInterpolation::Linear);
  value.Keys(1).SetOutInterpolation(TInterpolation::Hold);
  EXPECT_EQ(value.Keys(2).InInterpolation(), TInterpolation::Hold);
  value.Keys(1).SetOutInterpolation(TInterpolation::Smooth);
  EXPECT_EQ(value.Keys(2).InInterpolation(), TInterpolation::Smooth);
  EXPECT_EQ(value.GetText(), "\"1@#0LL2@#160SS3@#320\"");
}

// ScaleKeys maps times 100..300 onto 1000..0, reversing their order: 300 goes to 0, so the key
// holding 3 comes first after sorting. Equal source ends then shift every time by 50 - 0.
TEST_F(FloatFixture, ScaleKeysOnTimes) {
  TAnimatedFloat value(&Owner);
  ASSERT_TRUE(value.SetText("\"1@#100LL2@#200LL3@#300\""));
  value.ScaleKeys(100, 300, 1000, 0);  // reversed: the list is sorted again
  EXPECT_EQ(value.Keys(0).Time(), 0);
  EXPECT_EQ(value.Keys(0).ValueText(), "3");
  EXPECT_EQ(value.Keys(2).Time(), 1000);
  value.ScaleKeys(0, 0, 50, 0);
  EXPECT_EQ(value.Keys(0).Time(), 50);
}

// ---------------------------------------------------------------- text form

TEST_F(FloatFixture, TextFormWithoutAndWithKeys) {
  // A value without keys writes its plain text unquoted, while keyed text is quoted. A time
  // written -0 is accepted. A trailing E turns exponential on, and its absence turns it off again.
  TAnimatedFloat value(&Owner, "0.5");
  EXPECT_EQ(value.GetText(), "0.5");
  ASSERT_TRUE(value.SetText("\"-1.5e-3@#0SL2@#-0\""));
  EXPECT_EQ(value.KeyCount(), 2);
  ASSERT_TRUE(value.SetText("\"1@#0SS100@#160E\""));
  EXPECT_TRUE(value.Exponential());
  EXPECT_EQ(value.GetText(), "\"1@#0SS100@#160E\"");
  ASSERT_TRUE(value.SetText("\"1@#0SS100@#160\""));
  EXPECT_FALSE(value.Exponential());
  // Unquoted keyed text reads as well.
  ASSERT_TRUE(value.SetText("7@#0"));
  EXPECT_EQ(value.GetText(), "\"7@#0\"");
}

// One row of the reading table: the text given to SetText, whether it is taken, and the keys and
// text expected afterwards.
struct TReadCase {
  const char* Name;
  const char* Text;
  bool Taken;
  const char* Keys;    // DescribeKeys afterwards
  const char* Result;  // GetText afterwards
};

// The value starts with keys 1@1 and 2@2 (text "\"1@#0LL2@#160\"").
const TReadCase kReadCases[] = {
    {"decreasing time keeps the keys before", "\"5@#320LL6@#480LL7@#160LL8@#640\"", true, "5@3 6@4",
     "\"5@#320LL6@#480\""},
    {"plain value drops the keys", "3.25", true, "", "3.25"},
    {"empty text is refused", "", false, "1@1 2@2", "\"1@#0LL2@#160\""},
    {"garbage is refused", "\"abc\"", false, "1@1 2@2", "\"1@#0LL2@#160\""},
    {"a marker without a time is a value text", "\"1@#x\"", false, "1@1 2@2", "\"1@#0LL2@#160\""},
    {"a bad first time reads nothing", "\"1@#-\"", false, "1@1 2@2", "\"1@#0LL2@#160\""},
    {"missing letters end the keys", "\"4@#0L\"", true, "4@1", "\"4@#0\""},
    {"one missing letter ends the keys", "\"4@#0LL5@#160X\"", true, "4@1 5@2", "\"4@#0LL5@#160\""},
    {"trailing value after keys is ignored", "\"4@#0LL5\"", true, "4@1", "\"4@#0\""},
    {"an invalid key value ends the keys", "\"4@#0LLx@#160\"", true, "4@1", "\"4@#0\""},
    {"a huge time ends the keys", "\"4@#0LL5@#99999999999999999999\"", true, "4@1", "\"4@#0\""},
    {"lone quote", "\"", false, "1@1 2@2", "\"1@#0LL2@#160\""},
    {"only quotes", "\"\"", false, "1@1 2@2", "\"1@#0LL2@#160\""},
};

// Each row starts from a value holding 1@1 and 2@2. A refused text must leave both keys and text
// as they were, and a taken text keeps only the keys read before the first malformed part.
TEST_F(FloatFixture, ReadingRulesDecideWhatIsKept) {
  for (const TReadCase& row : kReadCases) {
    SCOPED_TRACE(row.Name);
    TAnimatedFloat value(&Owner);
    ASSERT_TRUE(value.SetText("\"1@#0LL2@#160\""));
    EXPECT_EQ(value.SetText(row.Text), row.Taken);
    EXPECT_EQ(DescribeKeys(value), row.Keys);
    EXPECT_EQ(value.GetText(), row.Result);
  }
}

// With a minimum of 1, a plain 0.5 is refused outright. Keyed text is still taken, keeping the
// keys before the first one that is out of bounds.
TEST_F(FloatFixture, OutOfBoundsTextsAreRefused) {
  TAnimatedFloat value(&Owner, "2", kBoundHasMin, 1);
  EXPECT_FALSE(value.SetText("0.5"));
  EXPECT_EQ(value.Value(), "2");
  EXPECT_TRUE(value.SetText("\"3@#0LL0.5@#160\""));  // the second key is out of bounds
  EXPECT_EQ(DescribeKeys(value), "3@1");
}

// ---------------------------------------------------------------- TFloatValue

TEST(FloatValue, ValidatesAndReportsChanges) {
  // The value starts at 0. Text that does not parse, such as a decimal comma, is refused, and
  // OnValidate can veto parsed text. Setting the same text again returns true without calling
  // OnChange, so only one change is counted.
  TFloatValue value;
  EXPECT_EQ(value.Text(), "0");
  int changes = 0;
  value.OnChange = [&] { ++changes; };
  value.OnValidate = [](const std::string& text) { return text != "13"; };
  EXPECT_TRUE(value.SetText("12.5"));
  EXPECT_FALSE(value.SetText("13"));
  EXPECT_FALSE(value.SetText("1,5"));
  EXPECT_EQ(value.Text(), "12.5");
  EXPECT_TRUE(value.SetText("12.5"));
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(value.SetExtended(2.0L / 3));
  EXPECT_EQ(value.Text(), "0.6666666666666666667");
  EXPECT_EQ(value.AsExtended(), FloatTextToExtended("0.6666666666666666667").value());
  // NaN is refused, and a constructor given unparsable text falls back to 0.
  EXPECT_FALSE(value.SetExtended(NAN));
  EXPECT_EQ(TFloatValue("junk").Text(), "0");
}

}  // namespace
}  // namespace zb
