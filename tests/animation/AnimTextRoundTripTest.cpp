// Property: any value's GetText read back by SetText gives the same keys, times,
// interpolations and value texts. Values are built through the editing interface with
// random keys, texts and interpolations (a fixed seed keeps failures reproducible).

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "AnimTestSupport.h"
#include "animation/AnimColors.h"
#include "animation/AnimComplex.h"
#include "animation/AnimController.h"
#include "animation/AnimOrdinals.h"

namespace zb {
namespace {

using test::TRecordingOwner;

class RoundTripFixture : public ::testing::Test {
 protected:
  // Both bounds are inclusive, as with std::uniform_int_distribution. Every draw comes from the
  // one seeded engine, so the order of calls fixes every generated case: adding or reordering a
  // draw changes all later cases.
  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(Random); }

  // Builds decimal texts with an optional explicit sign, up to 40 integer digits (leading zeros
  // allowed), up to 60 fraction digits and an optional exponent. Such texts hold more digits than
  // a double can keep, so the round trip checks that the exact text survives.
  std::string RandomFloatText() {
    std::string text;
    // 0 means no sign, 1 a minus and 2 an explicit plus.
    const int sign = Uniform(0, 2);
    if (sign == 1) text += '-';
    if (sign == 2) text += '+';
    const int whole = Uniform(0, 40);
    for (int i = 0; i < whole; ++i) text += static_cast<char>('0' + Uniform(0, 9));
    // With no integer digits the point is forced and at least one fraction digit follows, so the
    // text is never empty or a bare "."; for example, whole == 0 with one fraction digit gives
    // ".7".
    if (whole == 0 || Uniform(0, 1)) {
      text += '.';
      const int fraction = Uniform(whole == 0 ? 1 : 0, 60);
      for (int i = 0; i < fraction; ++i) text += static_cast<char>('0' + Uniform(0, 9));
    }
    // About one text in four gets an exponent, up to 400, so values such as "1e400" lie beyond the
    // range of a double.
    if (Uniform(0, 3) == 0) {
      text += Uniform(0, 1) ? 'e' : 'E';
      if (Uniform(0, 1)) text += Uniform(0, 1) ? '-' : '+';
      text += std::to_string(Uniform(0, 400));
    }
    return text;
  }

  // Draws names of 0 to 8 characters, including quote, backslash, space, comma, "@" and "#", which
  // the keyed text form has to quote or escape. An empty name is possible.
  std::string RandomName() {
    static const char kAlphabet[] = "abcXYZ09_-+./@#\\\" ,;:";
    std::string name;
    const int length = Uniform(0, 8);
    // The "- 2" leaves the terminating NUL out of the index range.
    for (int i = 0; i < length; ++i) name += kAlphabet[Uniform(0, sizeof(kAlphabet) - 2)];
    return name;
  }

  // Draws only the enumerators whose underlying values are 0, 1 and 2.
  TInterpolation RandomInterpolation() { return static_cast<TInterpolation>(Uniform(0, 2)); }

  // Adds up to five keys at non-decreasing random times, each with a value made by
  // setValue on a scratch key, and random interpolations; or sets the plain value.
  void Populate(TAnimatedObject& value, const std::function<void(TAnimationKey&)>& setValue,
                const std::function<void()>& setPlain) {
    // Zero keys takes the unkeyed path: only the plain value is set and Exponential is left alone.
    const int keys = Uniform(0, 5);
    if (keys == 0) {
      setPlain();
      return;
    }
    // Start times may be negative. Each step below adds at least 1, so key times strictly
    // increase.
    std::int64_t time = Uniform(-500, 500);
    for (int i = 0; i < keys; ++i) {
      // NewKey yields a key of the value's own key type, which each setValue lambda downcasts to
      // set a typed value.
      std::unique_ptr<TAnimationKey> scratch = value.NewKey();
      setValue(*scratch);
      // Equal times are legal in the text; the editing interface merges them, so step on.
      value.AddKeyAt(time, *scratch);
      time += Uniform(1, 5000);
    }
    // Interpolations are set on the value's own keys through Keys(i), once all keys exist.
    for (int i = 0; i < value.KeyCount(); ++i) {
      value.Keys(i).SetInInterpolation(RandomInterpolation());
      value.Keys(i).SetOutInterpolation(RandomInterpolation());
    }
    // For complex values this has no effect (see ComplexTextForm), and ExpectSame compares the
    // copy with the source's flag as read back.
    value.SetExponential(Uniform(0, 1) == 1);
  }

  // Compares key times, key value texts, the inner interpolations, the flag (only when keyed) and
  // the value text at the current frame.
  static void ExpectSame(const TAnimatedObject& source, const TAnimatedObject& copy) {
    // ASSERT stops the comparison before Keys(i) could index past the end of a copy that has fewer
    // keys.
    ASSERT_EQ(copy.KeyCount(), source.KeyCount());
    for (int i = 0; i < source.KeyCount(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(copy.Keys(i).Time(), source.Keys(i).Time());
      EXPECT_EQ(copy.Keys(i).ValueText(), source.Keys(i).ValueText());
      // The first key's in side and the last key's out side are not part of the text.
      if (i > 0) {
        EXPECT_EQ(copy.Keys(i).InInterpolation(), source.Keys(i).InInterpolation());
      }
      if (i + 1 < source.KeyCount()) {
        EXPECT_EQ(copy.Keys(i).OutInterpolation(), source.Keys(i).OutInterpolation());
      }
    }
    // An unkeyed text is not expected to carry the exponential flag.
    if (source.KeyCount() > 0) {
      EXPECT_EQ(copy.Exponential(), source.Exponential());
    }
    EXPECT_EQ(copy.ValueText(), source.ValueText());
  }

  // Text to copy, then compare, then text again. The last check requires GetText to give the same
  // text after one pass, not only equal keys.
  template <class TValue>
  void RoundTrip(TValue& source, TValue& copy) {
    const std::string text = source.GetText();
    SCOPED_TRACE(text);
    // A failed ASSERT here returns only from RoundTrip; the tests check HasFatalFailure afterwards
    // to stop their loops.
    ASSERT_TRUE(copy.SetText(text));
    ExpectSame(source, copy);
    EXPECT_EQ(copy.GetText(), text);
  }

  // Fixed seed: every run generates the same cases.
  std::mt19937 Random{20261213};
  TAnimationController Controller;
  TRecordingOwner Owner{&Controller};
  static constexpr int kRounds = 150;
};

TEST_F(RoundTripFixture, Floats) {
  for (int round = 0; round < kRounds; ++round) {
    // The copy starts as "42", so a SetText that silently kept the old value would show up as a
    // mismatch.
    TAnimatedFloat source(&Owner), copy(&Owner, "42");
    // An ASSERT inside a lambda returns only from the lambda. The failure is still recorded and
    // ends the loop through HasFatalFailure.
    Populate(
        source, [&](TAnimationKey& key) { ASSERT_TRUE(static_cast<TFloatAnimationKey&>(key).SetValue(RandomFloatText())); },
        [&] { ASSERT_TRUE(source.SetValue(RandomFloatText())); });
    RoundTrip(source, copy);
    // Stops at the first failing round so a single fault does not repeat 150 times.
    if (HasFatalFailure()) return;
  }
}

TEST_F(RoundTripFixture, ComplexValues) {
  for (int round = 0; round < kRounds; ++round) {
    // The copy starts at 1/2, again distinct from most generated values.
    TAnimatedComplex source(&Owner), copy(&Owner, "1", "2");
    Populate(
        source,
        [&](TAnimationKey& key) {
          ASSERT_TRUE(static_cast<TComplexAnimationKey&>(key).SetValue(RandomFloatText(), RandomFloatText()));
        },
        [&] { ASSERT_TRUE(source.SetValue(RandomFloatText(), RandomFloatText())); });
    RoundTrip(source, copy);
    if (HasFatalFailure()) return;
  }
}

TEST_F(RoundTripFixture, OrdinalsWithAndWithoutNames) {
  for (int round = 0; round < kRounds; ++round) {
    // Names that differ even without regard to case, with characters that need escaping.
    std::vector<std::string> names;
    // Holds the lowercase forms, so the names differ even without regard to case; names are looked
    // up case-insensitively (see OrdinalChoicesReadByNameOrIndex). The loop draws until count
    // distinct names exist, and at most one of them can be empty.
    std::set<std::string> folded;
    const int count = Uniform(1, 6);
    while (static_cast<int>(names.size()) < count) {
      std::string name = RandomName();
      std::string lower = name;
      // The unsigned char cast keeps std::tolower defined for characters with negative char
      // values.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (folded.insert(lower).second) names.push_back(name);
    }
    // Source and copy share the same names. Keys draw indices 0 to count - 1.
    TAnimatedOrdinal source(&Owner, 0, names), copy(&Owner, 0, names);
    Populate(
        source, [&](TAnimationKey& key) { ASSERT_TRUE(static_cast<TOrdinalAnimationKey&>(key).SetValue(Uniform(0, count - 1))); },
        [&] { ASSERT_TRUE(source.SetValue(Uniform(0, count - 1))); });
    RoundTrip(source, copy);
    if (HasFatalFailure()) return;

    // A numeric ordinal, bounded to -1000000..1000000, whose value text is a plain integer.
    TAnimatedOrdinal plain(&Owner, 0, -1000000, 1000000), plainCopy(&Owner, 0, -1000000, 1000000);
    Populate(
        plain, [&](TAnimationKey& key) { ASSERT_TRUE(static_cast<TOrdinalAnimationKey&>(key).SetValue(Uniform(-1000000, 1000000))); },
        [&] { ASSERT_TRUE(plain.SetValue(Uniform(-1000000, 1000000))); });
    RoundTrip(plain, plainCopy);
    if (HasFatalFailure()) return;
  }
}

TEST_F(RoundTripFixture, Colors) {
  // A default-constructed distribution spans the whole uint32 range, so every alpha value occurs.
  std::uniform_int_distribution<std::uint32_t> anyColor;
  for (int round = 0; round < kRounds; ++round) {
    TAnimatedColor source(&Owner), copy(&Owner);
    Populate(
        source, [&](TAnimationKey& key) { static_cast<TColorAnimationKey&>(key).SetValue(anyColor(Random)); },
        [&] { source.SetValue(anyColor(Random)); });
    RoundTrip(source, copy);
    if (HasFatalFailure()) return;
    // The legacy form keeps red, green and blue of opaque colors.
    TAnimatedColor legacy(&Owner, 0xFF000000u | (anyColor(Random) & 0xFFFFFFu), true);
    TAnimatedColor legacyCopy(&Owner, 0, true);
    RoundTrip(legacy, legacyCopy);
    if (HasFatalFailure()) return;
  }
}

// Malformed texts: random edits of valid texts never crash; a refused text leaves the
// value as it was, and whatever was taken reads back unchanged.
TEST_F(RoundTripFixture, MangledTextsKeepTheValueConsistent) {
  // Characters that appear in keyed float texts, so edits tend to yield texts that are almost
  // valid.
  static const char kNoise[] = "\"\\@#-+.eE/0123456789NLSx ";
  for (int round = 0; round < 400; ++round) {
    TAnimatedFloat source(&Owner);
    Populate(
        source, [&](TAnimationKey& key) { ASSERT_TRUE(static_cast<TFloatAnimationKey&>(key).SetValue(RandomFloatText())); },
        [&] { ASSERT_TRUE(source.SetValue(RandomFloatText())); });
    std::string text = source.GetText();
    const int edits = Uniform(1, 4);
    for (int i = 0; i < edits; ++i) {
      // at may equal size(): an insert then appends at the end, while erase and replace skip that
      // position.
      const std::size_t at = static_cast<std::size_t>(Uniform(0, static_cast<int>(text.size())));
      const char noise = kNoise[Uniform(0, sizeof(kNoise) - 2)];
      switch (Uniform(0, 2)) {
        case 0:
          text.insert(at, 1, noise);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = noise;
          break;
      }
    }
    SCOPED_TRACE(text);
    // The value is first given a known keyed text, so a refused text can be checked against
    // exactly that text.
    TAnimatedFloat value(&Owner, "7");
    ASSERT_TRUE(value.SetText("\"7@#0LL8@#160\""));
    const bool taken = value.SetText(text);
    if (!taken) {
      EXPECT_EQ(value.GetText(), "\"7@#0LL8@#160\"");
    }
    // Whatever was accepted must keep its keys in non-decreasing time order.
    for (int i = 1; i < value.KeyCount(); ++i) EXPECT_LE(value.Keys(i - 1).Time(), value.Keys(i).Time());
    TAnimatedFloat copy(&Owner);
    // The accepted state must itself give a text that another value takes and reads back
    // identically.
    ASSERT_TRUE(copy.SetText(value.GetText()));
    EXPECT_EQ(copy.GetText(), value.GetText());
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zb
