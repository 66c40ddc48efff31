/*
 * Tests the formula parameter objects and their owning list. Each parameter kind turns its value
 * into stored text and reads it back, and reports changes through the list's OnChange callback.
 * Defaults can come from evaluated constants and are clamped to any bounds set on the parameter.
 * The list finds parameters by name and kind, sorts them by caption and copies them whole, while
 * AssignValue copies only the value from one parameter to another.
 */
#include "compiler/CompParameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zb {
namespace {

// The stored forms: a bool is "yes" or "no", an int is decimal, an enum shows its choice name, a
// function shows its lower-case name, a color shows as one decimal number, and a complex value
// joins its real and imaginary text with a slash.
TEST(Parameters, StoredTextForms) {
  TParamList list;
  auto& b = list.AddBool("b");
  auto& i = list.AddInt("i");
  auto& e = list.AddInt("e");
  e.SetEnumNames({"Low", "High"});
  auto& f = list.AddFunc("f");
  auto& m = list.AddColorFunc("m");
  auto& c = list.AddColor("c");
  auto& x = list.AddComplex("x");
  EXPECT_EQ(b.ValueText(), "no");
  b.SetValue(true);
  EXPECT_EQ(b.ValueText(), "yes");
  i.SetValue(-12);
  EXPECT_EQ(i.ValueText(), "-12");
  // A fresh enum holds 0, so it shows the first name.
  EXPECT_EQ(e.ValueText(), "Low");
  EXPECT_TRUE(f.SetFunction(TFunctionCode::Sqr));
  EXPECT_EQ(f.ValueText(), "sqr");
  EXPECT_TRUE(m.SetFunction(TFunctionCode::MergeMultiply));
  EXPECT_EQ(m.ValueText(), "multiply");
  EXPECT_EQ(c.ValueText(), "4278190080");  // opaque black
  EXPECT_TRUE(x.SetValue("1", "-2"));
  EXPECT_EQ(x.ValueText(), "1/-2");
  // The value object's own text matches ValueText.
  EXPECT_EQ(x.GetValue()->GetText(), "1/-2");
}

TEST(Parameters, ChoicesAreReadByNameInAnyCaseOrByIndex) {
  TParamList list;
  auto& e = list.AddInt("e");
  e.SetEnumNames({"Low", "High", "Max"});
  // A name matches whatever its case, and plain digits are taken as an index, so "2" selects
  // "Max"; an unknown name throws EAnimatedOrdinalError rather than returning false.
  EXPECT_TRUE(e.GetValue()->SetText("high"));
  EXPECT_EQ(e.Value(), 1);
  EXPECT_TRUE(e.GetValue()->SetText("2"));
  EXPECT_EQ(e.ValueText(), "Max");
  EXPECT_THROW(e.GetValue()->SetText("medium"), EAnimatedOrdinalError);
  EXPECT_EQ(e.IndexOfChoice("MAX"), 2);
  auto& f = list.AddFunc("f");
  EXPECT_TRUE(f.GetValue()->SetText("COTANH"));
  EXPECT_EQ(f.Function(), TFunctionCode::Cotanh);
  auto& m = list.AddColorFunc("m");
  EXPECT_TRUE(m.GetValue()->SetText("HSLAddition"));
  EXPECT_EQ(m.Function(), TFunctionCode::MergeHslAddition);
  // SetFunction and SetDefaultFunction return false for a code from the other family: a color
  // function takes only merge modes, and a plain function refuses MergeBlue and Rgb.
  EXPECT_FALSE(m.SetFunction(TFunctionCode::Sin));  // not a merge mode
  EXPECT_FALSE(f.SetFunction(TFunctionCode::MergeBlue));
  EXPECT_FALSE(f.SetDefaultFunction(TFunctionCode::Rgb));
}

// Complex names such as p3 or P6 get "Parameter n" and function names fn4 or FN1 get "Function n",
// in either case; p7, fn5 and a float named p1 keep their names.
TEST(Parameters, Captions) {
  TParamList list;
  EXPECT_EQ(list.AddComplex("p3").Caption(), "Parameter 3");
  EXPECT_EQ(list.AddComplex("P6").Caption(), "Parameter 6");
  EXPECT_EQ(list.AddComplex("p7").Caption(), "p7");
  EXPECT_EQ(list.AddFloat("p1").Caption(), "p1");  // only complex parameters
  EXPECT_EQ(list.AddFunc("fn4").Caption(), "Function 4");
  EXPECT_EQ(list.AddFunc("FN1").Caption(), "Function 1");
  EXPECT_EQ(list.AddFunc("fn5").Caption(), "fn5");
}

TEST(Parameters, AssignedAndChangeNotification) {
  TParamList list;
  std::vector<std::string> changes;
  // Each report carries the parameter's caption, here "Radius".
  list.OnChange = [&](const std::string& caption) { changes.push_back(caption); };
  auto& f = list.AddFloat("f");
  f.SetCaption("Radius");
  EXPECT_FALSE(f.Assigned());
  EXPECT_TRUE(f.SetValue("2.5"));
  EXPECT_TRUE(f.Assigned());
  // Reset brings back the default "0" and leaves Assigned false.
  f.SetAssigned(false);
  f.Reset();
  EXPECT_EQ(f.Value(), "0");
  EXPECT_FALSE(f.Assigned());  // a reset is no value given
  f.SetEnabled(false);
  f.SetEnabled(false);  // unchanged: no report
  f.SetVisible(false);
  // The repeated SetEnabled(false) changes nothing and adds no report, so five remain.
  EXPECT_EQ(changes, (std::vector<std::string>{"Radius", "Radius", "Radius", "Radius", "Radius"}));
  list.SetSilent(true);
  // While the list is silent, changes are not reported.
  f.SetValue("3");
  EXPECT_EQ(changes.size(), 5u);
}

TEST(Parameters, DefaultsFromEvaluatedExpressions) {
  TParamList list;
  auto& f = list.AddFloat("f");
  // The float was never given a value, so its value follows the new default.
  EXPECT_TRUE(f.ApplyDefault(TDoubleFloatConstant(0.25)));
  EXPECT_EQ(f.Default().Text(), "0.25");
  EXPECT_EQ(f.Value(), "0.25");
  THugeFloatConstant precise(40);
  precise.SetFromText("0.1234567890123456789012345");
  EXPECT_TRUE(f.ApplyDefault(precise));
  // The first 25 digits after the point survive into the value.
  EXPECT_EQ(f.Value().substr(0, 27), "0.1234567890123456789012345");  // no digits lost
  // A float parameter refuses an integer constant.
  EXPECT_FALSE(f.ApplyDefault(TIntConstant(1)));

  auto& c = list.AddColor("c");
  EXPECT_TRUE(c.ApplyDefault(TColorConstant({1.0f, 0.5f, 0.0f, 1.0f})));
  // The channels pack as alpha, red, green and blue from the high byte down, so 1.0 becomes FF and
  // 0.5 becomes 80.
  EXPECT_EQ(c.Value(), 0xFFFF8000u);

  auto& x = list.AddComplex("x");
  EXPECT_TRUE(x.ApplyDefault(TExtendedComplexConstant(1.5L, -0.5L)));
  EXPECT_EQ(x.ValueText(), "1.5/-0.5");

  auto& b = list.AddBool("b");
  b.SetValue(true);  // the user's choice stays
  // The default changes, but the value set by SetValue is kept.
  EXPECT_TRUE(b.ApplyDefault(TBoolConstant(false)));
  EXPECT_FALSE(b.Default());
  EXPECT_TRUE(b.Value());
}

TEST(Parameters, BoundsClampTheDefaultAndRefuseValues) {
  TParamList list;
  auto& f = list.AddFloat("f");
  f.SetDefaultText("10");
  // Each bound is a presence flag with a limit. Setting bounds clamps the default 10 down to 1,
  // but it leaves a current value that already lies inside them.
  f.SetBounds({true, -1.0L}, {true, 1.0L});
  EXPECT_EQ(f.Default().AsExtended(), 1.0L);
  EXPECT_EQ(f.Value(), "0");  // inside the bounds: kept
  // A value outside the bounds is refused with false.
  EXPECT_FALSE(f.SetValue("1.5"));
  EXPECT_TRUE(f.SetValue("-0.5"));
  auto& x = list.AddComplex("x");
  x.SetDefaultValue("5", "-5");
  // The bounds clamp each part of a complex value separately: the default 5/-5 becomes 2/-1.
  x.SetBounds({true, 0, -1}, {true, 2, 1});
  x.Reset();
  EXPECT_EQ(x.Default().RealAsExtended(), 2.0L);
  EXPECT_EQ(x.Default().ImaginaryAsExtended(), -1.0L);
  EXPECT_FALSE(x.SetValue("1", "3"));
  auto& i = list.AddInt("i");
  i.SetDefaultValue(50);
  // SetRange clamps the default 50 to 10, Reset then gives 10, and 11 is refused.
  i.SetRange(0, 10);
  EXPECT_EQ(i.Default(), 10);
  i.Reset();
  EXPECT_EQ(i.Value(), 10);
  EXPECT_FALSE(i.SetValue(11));
}

TEST(Parameters, ListIndexByKindAndName) {
  TParamList list;
  list.AddComplex("Alpha");
  list.AddFunc("alpha");
  list.AddInt("beta");
  // Names match without regard to case, and the kind filter picks between the complex "Alpha" and
  // the function "alpha".
  EXPECT_EQ(list.IndexOf("ALPHA", kValueParams), 0);
  EXPECT_EQ(list.IndexOf("ALPHA", kFunctionParams), 1);
  EXPECT_EQ(list.IndexOf("alpha"), 0);  // value parameters first
  EXPECT_EQ(list.IndexOf("Beta", kFunctionParams), -1);
  EXPECT_EQ(list.Find("gamma"), nullptr);
  // Deleting shifts the later items down, so "alpha" moves to 0 and "beta" to 1. An index past the
  // end throws std::out_of_range.
  list.Delete(0);
  EXPECT_EQ(list.IndexOf("alpha", kValueParams), -1);
  EXPECT_EQ(list.IndexOf("alpha"), 0);
  EXPECT_EQ(list.IndexOf("beta"), 1);
  EXPECT_THROW(list.Delete(5), std::out_of_range);
  // Add returns nullptr for a String type, but it builds a heading parameter.
  EXPECT_EQ(list.Add(TValueType::String, "s"), nullptr);
  EXPECT_EQ(list.Add(TValueType::Heading, "~~0")->ParamType(), TValueType::Heading);
}

TEST(Parameters, SortByCaptionIgnoresCaseAndKeepsOrderOfEquals) {
  TParamList list;
  list.AddInt("c").SetCaption("b");
  list.AddInt("a").SetCaption("B");
  list.AddInt("b").SetCaption("a");
  list.AddComplex("p1");  // "Parameter 1"
  // Captions compare without case, and equal captions keep their insertion order: "a" (item b)
  // comes first, then "b" (c) and "B" (a) in the order they were added, then "Parameter 1".
  list.SortByCaption();
  std::vector<std::string> names;
  for (int i = 0; i < list.Count(); ++i) names.push_back(list.Items(i).Name());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "a", "p1"}));
  EXPECT_EQ(list.IndexOf("a"), 2);
}

TEST(Parameters, CopiesKeepValuesKeysAndSettings) {
  TParamList list;
  auto& f = list.AddFloat("f");
  f.SetCaption("Radius");
  f.SetHint("How far");
  f.SetBounds({true, 0.0L}, {false, 0});
  f.SetExponential(true);
  f.SetDefaultText("2");
  // The value text carries keys, and the assertion pins their count at two.
  ASSERT_TRUE(f.GetValue()->SetText("1@#0LL3@#4800"));
  ASSERT_EQ(f.GetValue()->KeyCount(), 2);
  auto& e = list.AddInt("e");
  e.SetEnumNames({"x", "y"});
  e.SetValue(1);
  list.AddHeading("~~0").SetText("About");

  TParamList copy;
  // AssignFrom copies every item with its caption, hint, bounds, exponential flag, default, keyed
  // value and heading text.
  copy.AssignFrom(list);
  ASSERT_EQ(copy.Count(), 3);
  auto& g = static_cast<TFloatParam&>(copy.Items(0));
  EXPECT_EQ(g.Caption(), "Radius");
  EXPECT_EQ(g.Hint(), "How far");
  EXPECT_TRUE(g.Min().Present);
  EXPECT_TRUE(g.Exponential());
  EXPECT_EQ(g.Default().Text(), "2");
  EXPECT_EQ(g.GetValue()->GetText(), f.GetValue()->GetText());
  // Each copied item belongs to the copy, not to the source list.
  EXPECT_EQ(&g.List(), &copy);
  EXPECT_EQ(copy.Items(1).ValueText(), "y");
  EXPECT_EQ(static_cast<THeadingParam&>(copy.Items(2)).Text(), "About");

  TParamList other;
  auto& h = other.AddFloat("f");
  // With false, AssignValue copies only the current value and no keys; with true it brings the
  // keys and marks the target assigned.
  EXPECT_TRUE(h.AssignValue(f, false));  // the current value only
  EXPECT_EQ(h.GetValue()->KeyCount(), 0);
  EXPECT_EQ(h.Value(), f.Value());
  EXPECT_TRUE(h.AssignValue(f, true));
  EXPECT_EQ(h.GetValue()->KeyCount(), 2);
  EXPECT_TRUE(h.Assigned());
  // AssignValue returns false across parameter classes. An enum with fewer choices refuses "y" and
  // keeps "x".
  EXPECT_FALSE(other.AddInt("i").AssignValue(f, true));  // another class
  auto& narrower = other.AddInt("e");
  narrower.SetEnumNames({"x"});
  EXPECT_FALSE(narrower.AssignValue(e, false));  // "y" is no choice here
  EXPECT_EQ(narrower.ValueText(), "x");
}

}  // namespace
}  // namespace zb
