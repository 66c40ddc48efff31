/*
 * Tests how the default section of a formula is parsed into PARAM, FUNC and HEADING blocks, their
 * settings, and section-wide host settings. Each test builds a TTestFormula, parses text that
 * starts with "default:", and then checks the parameter list, the setting expressions kept for
 * later evaluation, the host setting strings, or the first error text with its "@line:column"
 * suffix. Tests that expect warnings make the formula current in ErrorManager before parsing and
 * clear it afterwards, so later tests do not report into a formula that no longer exists.
 */
#include "compiler/CompSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParserTestHost.h"

namespace zb {
namespace {

using test::TTestFormula;

// Parses `body` as the default section (its first line is line 2).
void ParseDefault(TTestFormula& formula, const std::string& body) { formula.Parse("default:\n" + body); }

std::string DefaultError(const std::string& body) {
  TTestFormula formula;
  return formula.Error("default:\n" + body);
}

// One row of the error table: a body that goes under "default:" and the exact error text it must
// produce.
struct TErrorCase {
  const char* Body;
  const char* Error;
};

const TErrorCase kErrors[] = {
    // Blocks and their nesting.
    {"int param n\nmin = 5\nmax = 1\nendparam", "MIN value is larger than MAX value @3:6"},
    {"param x\nmin = (1, 2)\nmax = (2, 1)\nendparam", "MIN value is larger than MAX value @3:6"},
    {"param x", "ENDPARAM expected after PARAM @2:7"},
    {"func f\n", "ENDFUNC expected after FUNC @3:0"},
    {"heading\ncaption = \"c\"", "ENDHEADING expected after HEADING @3:13"},
    {"param x\nloop:\n", "ENDPARAM expected after PARAM @3:0"},
    {"param x\nparam y", "Nesting of PARAM is not allowed @3:0"},
    {"param x\nfunc y", "ENDPARAM expected after PARAM @3:0"},
    {"param x\nheading", "ENDPARAM expected after PARAM @3:0"},
    {"func f\nparam y", "ENDFUNC expected after FUNC @3:0"},
    {"func f\nfunc g", "Nesting of FUNC is not allowed @3:0"},
    {"func f\nheading", "ENDFUNC expected after FUNC @3:0"},
    {"heading\nparam y", "ENDHEADING expected after HEADING @3:0"},
    {"heading\ncomplex func y", "ENDHEADING expected after HEADING @3:8"},
    {"heading\nheading", "Nesting of HEADING is not allowed @3:0"},
    {"endparam", "ENDPARAM before PARAM is not allowed @2:0"},
    {"func f\nendparam", "ENDPARAM before PARAM is not allowed @3:0"},
    {"endfunc", "ENDFUNC before FUNC is not allowed @2:0"},
    {"endheading", "ENDHEADING before HEADING is not allowed @2:0"},
    {"param", "Identifier expected @2:5"},
    {"param 1", "Identifier expected @2:6"},
    {"param x y", "',' or end of line expected @2:8"},
    {"heading x", "',' or end of line expected @2:8"},
    {"param x\nendparam x", "',' or end of line expected @3:9"},
    {"float x", "PARAM expected after type keyword @2:6"},
    {"float func x", "PARAM expected after type keyword @2:6"},
    {"int", "PARAM expected after type keyword @2:3"},
    // Settings.
    {"param x\ncaption 1", "'=' expected @3:8"},
    {"= 1", "Setting identifier expected @2:0"},
    {"param x\nfoo = 1\nendparam", "Invalid setting @3:0"},
    {"param x\ntext = \"t\"", "Invalid setting @3:0"},
    {"func f\nmin = 1", "Invalid setting @3:0"},
    {"heading\ndefault = 1", "Invalid setting @3:0"},
    {"param x\n@p = 1", "Invalid setting @3:0"},
    {"param x\nmin = -true", "Syntax error in literal number @3:7"},
    {"param x\nmin = -y", "Literal expected @3:7"},
    {"param x\nmin = \"a\"", "Literal expected @3:6"},
    {"param x\ndefault = y", "Literal expected @3:10"},
    {"param x\ndefault = 1 1", "',' or end of line expected @3:12"},
    {"param x\ndefault = 1e99999", "Literal out of range @3:10"},
    {"func f\ndefault = 1", "Function expected @3:10"},
    {"func f\ndefault = y", "Function expected @3:10"},
    {"func f\ndefault = sqr(", "')' expected @3:14"},
    {"func f\ndefault = mergescreen()", "Invalid function @3:10"},
    {"color func f\ndefault = sqr()", "Invalid function @3:10"},
    {"param x\nenum = \"a\" 1", "String value expected @3:11"},
    {"param x\nenum =", "String value expected @3:6"},
    {"param x\ncaption = 1", "String value expected @3:10"},
    {"param x\nexponential = 1", "Incompatible types @3:14"},
    {"heading\nexpanded = 2", "Incompatible types @3:11"},
    {"param x\ndefault = 1\nexponential = true\nendparam", "Invalid setting @4:14"},
    {"param x\ndefault = 1.5\nenum = \"a\"\nendparam", "Incompatible types @4:7"},
    {"float param x\nmin = (1, 2)\nendparam", "Invalid setting @3:6"},
    {"bool param x\nmax = 1\nendparam", "Invalid setting @3:6"},
    {"float param x\ndefault = 1 2", "Operator expected @3:12"},
    {"float param x\nenabled =", "Expression expected @3:9"},
    // Host settings.
    {"maxiter = 0", "Literal out of range @2:10"},
    {"maxiter = 1.5", "Incompatible types @2:10"},
    {"unknown = 1", "Invalid setting @2:0"},
    {"method = fast", "Invalid setting @2:0"},
    {"method = onepass twice", "',' or end of line expected @2:17"},
    {"@p = 1", "Invalid setting @2:0"},
    {"title = \"a\" \"b\"", "',' or end of line expected @2:12"},
    {"precision =", "Expression expected @2:11"},
};

// Each row gets a fresh formula inside DefaultError, so no state carries between rows.
// SCOPED_TRACE names the failing body.
TEST(Settings, Errors) {
  for (const auto& row : kErrors) {
    SCOPED_TRACE(row.Body);
    EXPECT_EQ(DefaultError(row.Body), row.Error);
  }
}

// Outside the default section the parser rejects block keywords, and the position is that of PARAM
// or HEADING itself. So "float param x" fails at column 6, not at the type keyword.
TEST(Settings, BlocksAreOnlyAllowedInTheDefaultSection) {
  TTestFormula formula;
  EXPECT_EQ(formula.Error("builtin:\nparam x\nendparam"), "Keyword not allowed here @2:0");
  EXPECT_EQ(formula.Error("switch:\nfloat param x\nendparam"), "Keyword not allowed here @2:6");
  EXPECT_EQ(formula.Error("switch:\nheading"), "Keyword not allowed here @2:0");
}

// An untyped PARAM takes its type from its default literal: a whole number gives Int, a real
// number gives Float, and a pair or an "i" literal gives Complex. An enum with no default gives
// Int showing its first name, and no default at all gives Complex "0/0". Complex values print as
// "real/imaginary" and Bool values print as "yes"/"no". Typed params without a default start at
// their type's zero. In every case the value came from the block, not from the user, so Assigned
// stays false and Reset leaves the value as it was.
TEST(Settings, ParameterTypeComesFromTheDeclarationTheDefaultOrTheSettings) {
  struct TCase {
    const char* Body;
    TValueType Type;
    const char* Value;
  };
  const TCase cases[] = {
      {"param x\ndefault = 2.5\nendparam", TValueType::Float, "2.5"},
      {"param x\ndefault = -3\nendparam", TValueType::Int, "-3"},
      {"param x\ndefault = +4\nendparam", TValueType::Int, "4"},
      {"param x\ndefault = true\nendparam", TValueType::Bool, "yes"},
      {"param x\ndefault = False\nendparam", TValueType::Bool, "no"},
      {"param x\ndefault = (1, -2)\nendparam", TValueType::Complex, "1/-2"},
      {"param x\ndefault = -(1, -2)\nendparam", TValueType::Complex, "-1/2"},
      {"param x\ndefault = 2i\nendparam", TValueType::Complex, "0/2"},
      {"param x\nenum = \"one\" \"two\"\nendparam", TValueType::Int, "one"},
      {"param x\nendparam", TValueType::Complex, "0/0"},
      {"int param x\nendparam", TValueType::Int, "0"},
      {"float param x\nendparam", TValueType::Float, "0"},
      {"bool param x\nendparam", TValueType::Bool, "no"},
      {"color param x\nendparam", TValueType::Color, "4278190080"},
      {"complex param x\nendparam", TValueType::Complex, "0/0"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Body);
    TTestFormula formula;
    ParseDefault(formula, row.Body);
    // ASSERT ends this row before Items(0) could index an empty list.
    ASSERT_EQ(formula.Params().Count(), 1);
    TParam& param = formula.Params().Items(0);
    EXPECT_EQ(param.Name(), "x");
    EXPECT_EQ(param.ParamType(), row.Type);
    EXPECT_EQ(param.ValueText(), row.Value);
    EXPECT_FALSE(param.Assigned());
    param.Reset();  // the default is the value the block gave
    EXPECT_EQ(param.ValueText(), row.Value);
  }
}

// In typed blocks, defaults and conditions that are not plain literals are not evaluated during
// parsing; they are kept as statements in source order. DEFAULT takes the parameter's type, so f's
// "(1, 2)" is typed Float. ENABLED and VISIBLE are always Bool. Parsing leaves n at 0 rather than
// 5 because the sum has not been computed yet.
TEST(Settings, TypedDefaultsAreKeptAsSettingExpressions) {
  TTestFormula formula;
  ParseDefault(formula,
               "int param n\ncaption = \"Count\"\ndefault = 2 + 3\nenabled = @flag\nendparam\n"
               "float param f\ndefault = (1, 2)\nvisible = n > 2\nendparam");
  EXPECT_EQ(formula.Statements(),
            (std::vector<std::string>{"DEFAULT = (2 + 3)", "ENABLED = @flag", "DEFAULT = (1,2)", "VISIBLE = (n > 2)"}));
  std::vector<std::pair<std::string, TValueType>> settings;
  // Walks the expression list from head to tail and keeps only the parameter settings, so their
  // order matches the source.
  for (TExpressionNode* node = formula.Expressions().Head(); node; node = node->Next()) {
    if (auto* s = dynamic_cast<const TParameterSettingExpression*>(node->Expression().get())) {
      settings.emplace_back(s->Parameter(), s->ValueType());
    }
  }
  EXPECT_EQ(settings, (std::vector<std::pair<std::string, TValueType>>{{"n", TValueType::Int},
                                                                      {"n", TValueType::Bool},
                                                                      {"f", TValueType::Float},
                                                                      {"f", TValueType::Bool}}));
  // A typed parameter starts with its type's zero.
  EXPECT_EQ(formula.Params().Find("n")->ValueText(), "0");
  EXPECT_EQ(formula.Params().Find("n")->Caption(), "Count");
}

// Apply pushes a computed constant into the setting's parameter and returns whether it fit. While
// the parameter is unassigned, its value follows each new default (7). Once SetValue marks it
// assigned, a new default (9) leaves the user's 3 in place. A Float constant does not fit an Int
// default and returns false. An ENABLED setting with false switches the parameter off.
TEST(Settings, SettingExpressionsApplyTheirValues) {
  TTestFormula formula;
  ParseDefault(formula, "int param n\ndefault = 1\nenabled = true\nendparam");
  auto* param = static_cast<TIntParam*>(formula.Params().Find("n"));
  std::vector<const TParameterSettingExpression*> settings;
  for (TExpressionNode* node = formula.Expressions().Head(); node; node = node->Next()) {
    if (auto* s = dynamic_cast<const TParameterSettingExpression*>(node->Expression().get())) settings.push_back(s);
  }
  // Exactly the DEFAULT and ENABLED settings of the one block; the indices below rely on that
  // order.
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_TRUE(settings[0]->Apply(formula.Params(), TIntConstant(7)));
  EXPECT_EQ(param->Default(), 7);
  EXPECT_EQ(param->Value(), 7);
  EXPECT_FALSE(param->Assigned());
  param->SetValue(3);  // the user's value
  EXPECT_TRUE(param->Assigned());
  EXPECT_TRUE(settings[0]->Apply(formula.Params(), TIntConstant(9)));
  EXPECT_EQ(param->Default(), 9);
  EXPECT_EQ(param->Value(), 3);
  EXPECT_FALSE(settings[0]->Apply(formula.Params(), TDoubleFloatConstant(1.5)));
  EXPECT_TRUE(settings[1]->Apply(formula.Params(), TBoolConstant(false)));
  EXPECT_FALSE(param->Enabled());
  // Clones keep their class and parameter.
  auto clone = settings[1]->Clone();
  auto* cloned = dynamic_cast<const TEnabledSettingExpression*>(clone.get());
  ASSERT_NE(cloned, nullptr);
  EXPECT_EQ(cloned->Parameter(), "n");
}

// Bounds clamp the default when the block is parsed. f's default of 5.5 becomes the max, 2, and
// refused SetValue calls keep the old value. For the Int param, min 1.6 and max 3.4 become 2 and
// 3, and the value starts at the min because 0 lies below it. For a complex param, each part is
// clamped on its own: max 1 is (1, 0), so default (5, -5) becomes (1, 0). An enum param ignores
// min 5 and keeps its first choice.
TEST(Settings, BoundsAreAppliedAndDefaultsClamped) {
  TTestFormula formula;
  ParseDefault(formula,
               "param f\ndefault = 5.5\nmin = 0\nmax = 2\nexponential = true\nendparam\n"
               "int param n\nmin = 1.6\nmax = 3.4\nendparam\n"
               "param c\ndefault = (5, -5)\nmin = (0, 0)\nmax = 1\nendparam\n"
               "param k\nenum = \"a\" \"b\"\nmin = 5\nendparam");
  auto& f = static_cast<TFloatParam&>(*formula.Params().Find("f"));
  EXPECT_TRUE(f.Min().Present);
  EXPECT_EQ(f.Max().Value, 2.0L);
  EXPECT_EQ(f.Default().AsExtended(), 2.0L);
  EXPECT_EQ(static_cast<TAnimatedFloat*>(f.GetValue())->AsExtended(), 2.0L);
  EXPECT_TRUE(f.Exponential());
  EXPECT_FALSE(f.SetValue("3"));  // beyond the bound: refused, the old value stays
  EXPECT_EQ(f.Value(), f.Default().Text());

  auto& n = static_cast<TIntParam&>(*formula.Params().Find("n"));
  EXPECT_EQ(n.Min(), 2);
  EXPECT_EQ(n.Max(), 3);
  EXPECT_EQ(n.Value(), 2);
  EXPECT_FALSE(n.SetValue(4));

  auto& c = static_cast<TComplexParam&>(*formula.Params().Find("c"));
  EXPECT_EQ(c.Default().RealAsExtended(), 1.0L);
  EXPECT_EQ(c.Default().ImaginaryAsExtended(), 0.0L);
  EXPECT_EQ(c.Max().Imag, 0.0L);

  auto& e = static_cast<TIntParam&>(*formula.Params().Find("k"));  // bounds are ignored with choices
  EXPECT_EQ(e.EnumNames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(e.ValueText(), "a");
}

// FUNC defaults depend on the kind: a plain func with no default is named after its slot ("fn2"
// gets the caption "Function 2"), a color func defaults to MergeNormal ("normal") and a complex
// func to "sin". Find without a kind also reaches function params, and names match
// case-insensitively ("FN2"). Value params and function params are separate lists, so IndexOf("f",
// kValueParams) returns -1.
TEST(Settings, FunctionParameters) {
  TTestFormula formula;
  ParseDefault(formula,
               "func f\ndefault = sqr()\ncaption = \"Shape\"\nhint = \"h\"\nendfunc\n"
               "color func m\nendfunc\n"
               "complex func g\nendfunc\n"
               "color func s\ndefault = mergescreen()\nendfunc\n"
               "func fn2\nendfunc");
  auto& f = static_cast<TFuncParam&>(*formula.Params().Find("f", kFunctionParams));
  EXPECT_EQ(f.Function(), TFunctionCode::Sqr);
  EXPECT_EQ(f.ValueText(), "sqr");
  EXPECT_EQ(f.Caption(), "Shape");
  EXPECT_EQ(f.Hint(), "h");
  auto& m = static_cast<TColorFuncParam&>(*formula.Params().Find("m", kFunctionParams));
  EXPECT_EQ(m.ParamType(), TValueType::ColorFunction);
  EXPECT_EQ(m.Function(), TFunctionCode::MergeNormal);
  EXPECT_EQ(m.ValueText(), "normal");
  EXPECT_EQ(formula.Params().Find("g", kFunctionParams)->ValueText(), "sin");
  EXPECT_EQ(static_cast<TColorFuncParam&>(*formula.Params().Find("s")).Function(), TFunctionCode::MergeScreen);
  EXPECT_EQ(formula.Params().Find("s")->ValueText(), "screen");
  EXPECT_EQ(formula.Params().Find("FN2")->Caption(), "Function 2");
  EXPECT_EQ(formula.Params().IndexOf("f", kValueParams), -1);
}

// A value param and a function param may share a name in either order without a duplicate warning.
// Each is found through its own kind, in any letter case.
TEST(Settings, ValueAndFunctionParametersOfOneNameCoexistInEitherOrder) {
  for (const char* body : {"param x\nendparam\nfunc x\nendfunc", "func x\nendfunc\nparam x\nendparam"}) {
    SCOPED_TRACE(body);
    TTestFormula formula;
    ErrorManager().SetCurrent(&formula);
    ParseDefault(formula, body);
    EXPECT_EQ(formula.Params().Count(), 2);
    EXPECT_EQ(formula.Params().Find("X", kValueParams)->ParamType(), TValueType::Complex);
    EXPECT_EQ(formula.Params().Find("X", kFunctionParams)->ParamType(), TValueType::Function);
    EXPECT_EQ(ErrorManager().Count(), 0);
    ErrorManager().SetCurrent(nullptr);
  }
}

TEST(Settings, DuplicateParameterWarnsAndKeepsTheSecond) {
  TTestFormula formula;
  ErrorManager().SetCurrent(&formula);
  ParseDefault(formula,
               "int param x\ndefault = 1\nenabled = true\nendparam\n"
               "param y\nendparam\n"
               "param X\ndefault = 2.5\nendparam");
  ASSERT_EQ(ErrorManager().Count(), 1);
  TCompilerMessage message = ErrorManager().Items(0);
  EXPECT_EQ(message.Text, "Duplicate parameter definition");
  EXPECT_EQ(message.Line, 8);
  EXPECT_EQ(message.Column, 6);
  ASSERT_EQ(formula.Params().Count(), 2);
  EXPECT_EQ(formula.Params().Items(0).Name(), "y");
  EXPECT_EQ(formula.Params().Find("x")->ParamType(), TValueType::Float);
  EXPECT_EQ(formula.Params().Find("x")->ValueText(), "2.5");
  EXPECT_TRUE(formula.Statements().empty());  // the first block's settings went with it
  ErrorManager().SetCurrent(nullptr);
}

// Headings are named "~~N", counted only among headings, so the param between them does not
// advance the count: ~~0, a, ~~1, ~~2. Expanded is true unless set. Caption, text and expanded are
// stored on the heading, while a "visible = false" condition stays a statement.
TEST(Settings, HeadingsAreNumberedInOrder) {
  TTestFormula formula;
  ParseDefault(formula,
               "heading\ncaption = \"First\"\ntext = \"Some text\"\nexpanded = false\nendheading\n"
               "param a\nendparam\nheading\nendheading\nheading\nvisible = false\nendheading");
  std::vector<std::string> names;
  for (int i = 0; i < formula.Params().Count(); ++i) names.push_back(formula.Params().Items(i).Name());
  EXPECT_EQ(names, (std::vector<std::string>{"~~0", "a", "~~1", "~~2"}));
  auto& first = static_cast<THeadingParam&>(formula.Params().Items(0));
  EXPECT_EQ(first.Caption(), "First");
  EXPECT_EQ(first.Text(), "Some text");
  EXPECT_FALSE(first.Expanded());
  EXPECT_TRUE(static_cast<THeadingParam&>(formula.Params().Items(2)).Expanded());
  EXPECT_EQ(formula.Statements(), std::vector<std::string>{"VISIBLE = False"});
  // The counter starts again with the next entry.
  ParseDefault(formula, "heading\nendheading");
  // The re-parse replaces the list, and its single heading is again "~~0".
  EXPECT_EQ(formula.Params().Items(0).Name(), "~~0");
}

// "p1" gets the generated caption "Parameter 1". "@q" declares q with the "@" removed, and
// explicit caption and hint replace the generated ones.
TEST(Settings, NamesCaptionsAndHints) {
  TTestFormula formula;
  ParseDefault(formula, "param p1\nendparam\nparam @q\ncaption = \"Q\"\nhint = \"A hint\"\nendparam");
  EXPECT_EQ(formula.Params().Find("P1")->Caption(), "Parameter 1");
  TParam* q = formula.Params().Find("q");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Name(), "q");
  EXPECT_EQ(q->Caption(), "Q");
  EXPECT_EQ(q->Hint(), "A hint");
}

TEST(Settings, HostSettingsAndMisplacedKeywords) {
  TTestFormula formula;
  ErrorManager().SetCurrent(&formula);
  ParseDefault(formula, "title = \"My formula\"\nmaxiter = 250\nmethod = Guessing\nprecision = 10 + 2\nwhile");
  EXPECT_EQ(formula.HostSettings, (std::vector<std::string>{"DEFAULT TITLE My formula", "DEFAULT MAXITER 250",
                                                            "DEFAULT METHOD GUESSING"}));
  EXPECT_EQ(formula.Statements(), std::vector<std::string>{"PRECISION = (10 + 2)"});
  auto& setting = static_cast<const TSettingExpression&>(*formula.Expressions().Tail()->Expression());
  EXPECT_EQ(setting.ValueType(), TValueType::Int);
  EXPECT_EQ(setting.Section(), "DEFAULT");
  ASSERT_EQ(ErrorManager().Count(), 1);
  EXPECT_EQ(ErrorManager().Items(0).Text, "Keyword not allowed here.");
  EXPECT_EQ(ErrorManager().Items(0).Line, 6);
  ErrorManager().SetCurrent(nullptr);
}

// Keeps user values across a recompile. DetachParameters moves the current params aside and leaves
// the list empty. The new parse builds fresh params, CopyDetachedValues copies values into params
// of the same name, and FreeDetachedParameters drops the old ones. New params keep their own
// defaults, so y shows "0/0". This order of calls is required: the copy needs both the detached
// set and the new list.
TEST(Settings, KeptValuesFollowTheParameterAcrossACompile) {
  TTestFormula formula;
  ParseDefault(formula, "param x\ndefault = 1.5\nendparam\nfunc f\nendfunc");
  static_cast<TFloatParam*>(formula.Params().Find("x"))->SetValue("4.25");
  static_cast<TFuncParam*>(formula.Params().Find("f"))->SetFunction(TFunctionCode::Cosh);
  formula.DetachParameters();
  EXPECT_EQ(formula.Params().Count(), 0);
  ParseDefault(formula, "param x\ndefault = 1.5\nendparam\nfunc f\nendfunc\nparam y\nendparam");
  formula.CopyDetachedValues();
  formula.FreeDetachedParameters();
  EXPECT_EQ(formula.Params().Find("x")->ValueText(), "4.25");
  EXPECT_EQ(formula.Params().Find("f")->ValueText(), "cosh");
  EXPECT_EQ(formula.Params().Find("y")->ValueText(), "0/0");
}

// OnUndoableChange receives the parameter's caption when a user value is set. Building params
// while parsing must not fire it, or every compile would record an undo step.
TEST(Settings, ParameterChangesReachTheFormulaAsARecheck) {
  TTestFormula formula;
  std::vector<std::string> captions;
  formula.OnUndoableChange = [&](const std::string& caption) { captions.push_back(caption); };
  ParseDefault(formula, "param x\ncaption = \"Size\"\ndefault = 1.5\nendparam");
  EXPECT_TRUE(captions.empty());  // building the parameters is no change
  static_cast<TFloatParam*>(formula.Params().Find("x"))->SetValue("2");
  EXPECT_EQ(captions, std::vector<std::string>{"Size"});
}

}  // namespace
}  // namespace zb
