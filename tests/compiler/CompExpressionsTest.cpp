/*
 * Unit tests for the compiler's expression layer: literals that parse and print their own text,
 * typed constants at double, extended and arbitrary precision, expression nodes with their return
 * types, cacheability, cache slots and deep clones, the linked statement list, and the storage
 * list that places variables and constants in one memory block. Most tests run a table of rows
 * under SCOPED_TRACE, so a failing row names itself. Node tests build small trees with the helpers
 * below. Storage tests add nodes, call LayoutStorage before reading offsets or the block size, and
 * pair each InitializeBlock with FinalizeBlock.
 */
#include "compiler/CompExpressions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "animation/AnimComplex.h"
#include "animation/AnimFloats.h"
#include "bignum/HugeMath.h"
#include "compiler/CompLexical.h"

namespace zb {
namespace {

// ---------------------------------------------------------------- literals

TEST(Literals, SetTextReadsEachForm) {
  // Each row names the literal class that reads the text, the text given to SetText, and what
  // GetText must give back afterwards. GetText may normalise the form, so "+7" becomes "7",
  // "fALSE" becomes "False" and "2.5i" becomes "(0,2.5)".
  struct TCase {
    TValueType Type;
    const char* Text;
    const char* GetText;  // nullptr: the text is refused
  };
  // Float texts come back exactly as written ("2.50" stays "2.50"). Int refuses anything outside
  // the int32 range, a fraction or a lone sign. Float refuses "inf", a leading space, a second
  // point or a fractional exponent. Complex accepts spaces, a pair, or a bare imaginary with i or
  // I, but not "i" alone.
  const TCase cases[] = {
      {TValueType::Bool, "True", "True"},
      {TValueType::Bool, "fALSE", "False"},
      {TValueType::Bool, "yes", nullptr},
      {TValueType::Bool, "", nullptr},
      {TValueType::Int, "42", "42"},
      {TValueType::Int, "-2147483648", "-2147483648"},
      {TValueType::Int, "+7", "7"},
      {TValueType::Int, "2147483648", nullptr},
      {TValueType::Int, "1.5", nullptr},
      {TValueType::Int, "-", nullptr},
      {TValueType::Int, "", nullptr},
      {TValueType::Float, "2.50", "2.50"},
      {TValueType::Float, ".5e-3", ".5e-3"},
      {TValueType::Float, "7", "7"},
      {TValueType::Float, "-1E+5", "-1E+5"},
      {TValueType::Float, "1.", "1."},
      {TValueType::Float, ".", nullptr},
      {TValueType::Float, "1e", nullptr},
      {TValueType::Float, "1.2.3", nullptr},
      {TValueType::Float, "1e5.0", nullptr},
      {TValueType::Float, "inf", nullptr},
      {TValueType::Float, " 1", nullptr},
      {TValueType::Complex, "( 1.5 , -2 )", "(1.5,-2)"},
      {TValueType::Complex, "(1,2)", "(1,2)"},
      {TValueType::Complex, "2.5i", "(0,2.5)"},
      {TValueType::Complex, "-3I", "(0,-3)"},
      {TValueType::Complex, " 4 ", "(4,0)"},
      {TValueType::Complex, "(1 2)", nullptr},
      {TValueType::Complex, "(1,2", nullptr},
      {TValueType::Complex, "(1,2,3)", nullptr},
      {TValueType::Complex, "i", nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Text);
    std::unique_ptr<TLiteral> literal;
    // Any other type falls through to the complex literal, so the Complex rows need no case of
    // their own.
    switch (row.Type) {
      case TValueType::Bool: literal = std::make_unique<TBoolLiteral>(); break;
      case TValueType::Int: literal = std::make_unique<TIntLiteral>(); break;
      case TValueType::Float: literal = std::make_unique<TFloatLiteral>(); break;
      default: literal = std::make_unique<TComplexLiteral>(); break;
    }
    // Taken before any SetText, so a refused text is compared against the literal's default text
    // rather than against an earlier row's.
    std::string before = literal->GetText();
    if (row.GetText) {
      literal->SetText(row.Text);
      EXPECT_EQ(literal->GetText(), row.GetText);
      // The clone must carry the parsed value, not only the class.
      EXPECT_EQ(literal->Clone()->GetText(), row.GetText);
    } else {
      EXPECT_THROW(literal->SetText(row.Text), ELiteralError);
      EXPECT_EQ(literal->GetText(), before);  // unchanged
    }
  }
}

TEST(Literals, ErrorTexts) {
  // Takes the literal by rvalue so a temporary can be passed. It answers the ELiteralError
  // message, or an empty string when SetText accepts the text, which then fails the comparison.
  auto message = [](TLiteral&& literal, const char* text) {
    try {
      literal.SetText(text);
    } catch (const ELiteralError& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  EXPECT_EQ(message(TBoolLiteral(), "x"), "TBoolLiteral.SetText: Invalid value");
  EXPECT_EQ(message(TIntLiteral(), "x"), "TIntLiteral.SetText: Invalid value");
  EXPECT_EQ(message(TFloatLiteral(), "x"), "TFloatLiteral.SetText: Invalid value");
  EXPECT_EQ(message(TComplexLiteral(), "x"), "TComplexLiteral.SetText: Invalid value");
  // Inverting a bool is an internal compiler error rather than a literal error. ADD_FAILURE
  // catches the case where Invert returns normally.
  TBoolLiteral literal(true);
  try {
    literal.Invert();
    ADD_FAILURE();
  } catch (const EInternalCompilerError& error) {
    EXPECT_STREQ(error.what(), "TBoolLiteral.Invert: Invalid operation");
  }
}

TEST(Literals, Invert) {
  TIntLiteral i(5);
  i.Invert();
  EXPECT_EQ(i.Value(), -5);
  TIntLiteral lowest(std::numeric_limits<std::int32_t>::min());
  lowest.Invert();  // no overflow trap; stays the lowest value
  EXPECT_EQ(lowest.Value(), std::numeric_limits<std::int32_t>::min());
  // A float literal inverts its text as well as its value by adding or dropping the leading minus,
  // so two inversions give back "2.5" exactly.
  TFloatLiteral f("2.5");
  f.Invert();
  EXPECT_EQ(f.Text(), "-2.5");
  EXPECT_EQ(f.Value(), -2.5L);
  f.Invert();
  EXPECT_EQ(f.Text(), "2.5");
  // Both parts are negated: (1,-2) becomes (-1,2).
  TComplexLiteral c("1", "-2");
  c.Invert();
  EXPECT_EQ(c.GetText(), "(-1,2)");
}

TEST(Literals, FloatRangeIsTheExtendedRange) {
  // Each row gives the text, whether it fits the long double range, and the value it reads as. An
  // overflowing text reads as a signed infinity and an underflowing one as zero; either way Text
  // keeps the text as written.
  struct TCase {
    const char* Text;
    bool InRange;
    long double Value;
  };
  const long double inf = std::numeric_limits<long double>::infinity();
  // A zero mantissa stays in range whatever its exponent ("0e-99999"). A nonzero value below the
  // smallest long double ("0.0000001e-4950", that is 1e-4957) counts as out of range and reads as
  // 0.
  const TCase cases[] = {
      {"1e4000", true, 1e4000L},
      {"1e5000", false, inf},
      {"-1e5000", false, -inf},
      {"123456789e99999999999999999999", false, inf},
      {"1e-5000", false, 0.0L},
      {"0.0000001e-4950", false, 0.0L},
      {"0e-99999", true, 0.0L},
      {"0.000", true, 0.0L},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Text);
    TFloatLiteral literal(row.Text);
    EXPECT_EQ(literal.InRange(), row.InRange);
    EXPECT_EQ(literal.Value(), row.Value);
    EXPECT_EQ(literal.Text(), row.Text);
  }
  // A long text is read exactly like a short one.
  std::string longText = "0." + std::string(20000, '3');
  // Twenty thousand threes after the point must read as the same long double as 1/3. Long input is
  // therefore neither truncated nor read less precisely.
  TFloatLiteral literal(longText);
  EXPECT_TRUE(literal.InRange());
  EXPECT_EQ(literal.Value(), 1.0L / 3.0L);
}

TEST(Literals, ToConstantAtEachPrecision) {
  TFloatLiteral tenth("0.1");
  auto d = tenth.ToConstant(TPrecision::Double, 0);
  ASSERT_NE(dynamic_cast<TDoubleFloatConstant*>(d.get()), nullptr);
  EXPECT_EQ(static_cast<TDoubleFloatConstant&>(*d).Value(), 0.1);  // rounded once, from the text
  auto e = tenth.ToConstant(TPrecision::Extended, 0);
  EXPECT_EQ(static_cast<TExtendedFloatConstant&>(*e).Value(), 0.1L);
  // At arbitrary precision the 60-digit count is passed through to the constant. Its text must
  // read 0.1 followed by zeros for forty characters, so no rounding error shows within them.
  auto h = tenth.ToConstant(TPrecision::Arbitrary, 60);
  auto& huge = static_cast<THugeFloatConstant&>(*h);
  EXPECT_EQ(huge.Digits(), 60);
  EXPECT_EQ(huge.Precision(), TPrecision::Arbitrary);
  EXPECT_EQ(huge.GetText().substr(0, 40), "0.1" + std::string(37, '0'));
  EXPECT_NEAR(static_cast<double>(huge.AsExtended()), 0.1, 1e-18);

  TComplexLiteral complex("-1.5", "2");
  // Both parts are converted at the requested precision. They read back exactly as extended
  // because -1.5 and 2 are exact binary values.
  auto c = complex.ToConstant(TPrecision::Arbitrary, 30);
  EXPECT_EQ(static_cast<TComplexConstant&>(*c).RealAsExtended(), -1.5L);
  EXPECT_EQ(static_cast<TComplexConstant&>(*c).ImagAsExtended(), 2.0L);
  EXPECT_EQ(c->GetText(), "(-1.5,2)");
  // Int and bool literals also convert at any precision, keeping their type and text.
  EXPECT_EQ(TIntLiteral(3).ToConstant(TPrecision::Arbitrary, 30)->ConstantType(), TValueType::Int);
  EXPECT_EQ(TBoolLiteral(true).ToConstant(TPrecision::Extended, 0)->GetText(), "True");
}

// ---------------------------------------------------------------- constants

TEST(Constants, EqualsComparesTypePrecisionAndBits) {
  // Equals compares raw bits and the concrete class, not numeric value. So 0.0 and -0.0 differ,
  // two identical quiet NaNs are equal, and 0.5 at double does not equal 0.5 at extended.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(TDoubleFloatConstant(0.5).Equals(TDoubleFloatConstant(0.5)));
  EXPECT_FALSE(TDoubleFloatConstant(0.0).Equals(TDoubleFloatConstant(-0.0)));
  EXPECT_TRUE(TDoubleFloatConstant(nan).Equals(TDoubleFloatConstant(nan)));
  EXPECT_FALSE(TDoubleFloatConstant(0.5).Equals(TExtendedFloatConstant(0.5L)));
  EXPECT_TRUE(TExtendedFloatConstant(0.5L).Equals(TExtendedFloatConstant(0.5L)));
  EXPECT_FALSE(TIntConstant(1).Equals(TBoolConstant(true)));
  EXPECT_FALSE(TIntConstant(1).Equals(TIntConstant(2)));
  EXPECT_TRUE(TDoubleComplexConstant(1, 2).Equals(TDoubleComplexConstant(1, 2)));
  EXPECT_FALSE(TDoubleComplexConstant(1, 2).Equals(TDoubleComplexConstant(2, 1)));
  EXPECT_FALSE(TDoubleComplexConstant(1, 0).Equals(TDoubleFloatConstant(1)));
  EXPECT_TRUE(TColorConstant({1, 0, 0, 1}).Equals(TColorConstant({1, 0, 0, 1})));

  // Built with 40, 40 and 41 digits. Equality needs the same digit count as well as the same
  // digits, so c differs from a although both hold 1.25.
  THugeFloatConstant a(40), b(40), c(41);
  a.SetFromText("1.25");
  b.SetFromText("1.25");
  c.SetFromText("1.25");
  EXPECT_TRUE(a.Equals(b));
  EXPECT_TRUE(a.Equals(*a.Clone()));
  EXPECT_FALSE(a.Equals(c));  // another length
  b.SetFromText("1.2500000000000000000000000000000000001");
  EXPECT_FALSE(a.Equals(b));  // differs beyond extended precision
  // x and a differ in type as well as in digit count, so they compare unequal.
  THugeComplexConstant x(30), y(30);
  x.SetFromText("1", "-2");
  y.SetFromText("1", "-2");
  EXPECT_TRUE(x.Equals(y));
  EXPECT_FALSE(x.Equals(a));
}

// CreateConstant gives a zero of the requested type; every row passes 25 digits. Float and complex
// pick their class by precision, which the Precision check confirms. A zero color is opaque black,
// rgba(0,0,0,1).
TEST(Constants, CreateConstantGivesZeroOfTheRightClass) {
  struct TCase {
    TValueType Type;
    TPrecision Precision;
    const char* Text;
  };
  const TCase cases[] = {
      {TValueType::Bool, TPrecision::Double, "False"},
      {TValueType::Int, TPrecision::Arbitrary, "0"},
      {TValueType::Color, TPrecision::Extended, "rgba(0,0,0,1)"},
      {TValueType::Float, TPrecision::Double, "0"},
      {TValueType::Float, TPrecision::Extended, "0"},
      {TValueType::Float, TPrecision::Arbitrary, "0"},
      {TValueType::Complex, TPrecision::Double, "(0,0)"},
      {TValueType::Complex, TPrecision::Extended, "(0,0)"},
      {TValueType::Complex, TPrecision::Arbitrary, "(0,0)"},
  };
  for (const auto& row : cases) {
    auto constant = CreateConstant(row.Type, row.Precision, 25);
    EXPECT_EQ(constant->ConstantType(), row.Type);
    EXPECT_EQ(constant->GetText(), row.Text);
    if (row.Type == TValueType::Float || row.Type == TValueType::Complex) {
      EXPECT_EQ(constant->Precision(), row.Precision);
    }
  }
  // String has no constant form, so CreateConstant throws an expression error. Malformed texts in
  // SetFromText throw literal errors at both double and huge precision.
  EXPECT_THROW(CreateConstant(TValueType::String, TPrecision::Double, 0), EExpressionError);
  EXPECT_THROW(TDoubleFloatConstant().SetFromText("x"), ELiteralError);
  EXPECT_THROW(THugeFloatConstant(20).SetFromText("1..2"), ELiteralError);
}

TEST(Constants, ExchangeWithParameterValues) {
  // Thirty-seven significant digits, more than double or extended holds. The round trip through a
  // 45-digit huge constant shows whether any are lost.
  const std::string digits = "1.234567890123456789012345678901234567";
  TFloatValue value(digits);
  THugeFloatConstant huge(45);
  huge.SetFromValue(value);
  TFloatValue back;
  ASSERT_TRUE(huge.WriteToValue(back));
  EXPECT_EQ(back.Text().substr(0, digits.size()), digits);  // no digits lost
  TDoubleFloatConstant d;
  d.SetFromValue(value);
  // Reading rounds the text to the nearest double. Writing back gives the shortest text for that
  // double, which ends in 7 although the literal here ends in 8; both name the same double.
  EXPECT_EQ(d.Value(), 1.2345678901234568);
  ASSERT_TRUE(d.WriteToValue(back));
  EXPECT_EQ(back.Text(), "1.2345678901234567");  // shortest text of the double
  // WriteToValue refuses infinity by answering false, and the target keeps the text from the
  // previous write.
  EXPECT_FALSE(TDoubleFloatConstant(std::numeric_limits<double>::infinity()).WriteToValue(back));
  EXPECT_EQ(back.Text(), "1.2345678901234567");  // refused: unchanged

  // An extended complex constant reads both parts from the value's texts and writes them back as
  // the same short texts.
  TComplexValue complex("0.5", "-3");
  TExtendedComplexConstant c;
  c.SetFromValue(complex);
  EXPECT_EQ(c.Real(), 0.5L);
  EXPECT_EQ(c.Imag(), -3.0L);
  TComplexValue target;
  ASSERT_TRUE(c.WriteToValue(target));
  EXPECT_EQ(target.Real(), "0.5");
  EXPECT_EQ(target.Imaginary(), "-3");
}

TEST(Constants, ColorsFromPackedValues) {
  TColorConstant color;
  color.SetPacked(0x80FF3300u);  // alpha 0x80, red 0xFF, green 0x33, blue 0
  // Each 8-bit channel is divided by 255 to fall in 0..1. Value orders the channels red, green,
  // blue, alpha, unlike the packed alpha-first word.
  EXPECT_FLOAT_EQ(color.Value()[0], 1.0f);
  EXPECT_FLOAT_EQ(color.Value()[1], 0x33 / 255.0f);
  EXPECT_FLOAT_EQ(color.Value()[2], 0.0f);
  EXPECT_FLOAT_EQ(color.Value()[3], 0x80 / 255.0f);
}

// ---------------------------------------------------------------- nodes

TExpressionPtr Var(const char* name) { return std::make_unique<TVariableExpression>(1, 0, name); }
// Node builders for the tests below. Each places its node at source position 1:0, and Bin takes
// ownership of both operands.
TExpressionPtr Lit(int value) { return std::make_unique<TLiteralExpression>(1, 0, std::make_unique<TIntLiteral>(value)); }
TExpressionPtr Pre(TPredefinedSymbol symbol) { return std::make_unique<TPredefinedExpression>(1, 0, symbol); }
TExpressionPtr Bin(TExpressionPtr a, TBinaryOperator op, TExpressionPtr b) {
  return std::make_unique<TBinaryOperatorExpression>(1, 0, std::move(a), op, std::move(b));
}

// Runs f and answers the EExpressionError message, or an empty string when nothing is thrown.
// Other exception types propagate.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EExpressionError& error) {
    return error.what();
  }
  return "";
}

TEST(Expressions, ReturnTypeRules) {
  // A label yields no value, so both reading and setting its return type throw with the base-class
  // message.
  TLabelExpression label(1, 0, "init", TSectionKind::Code);
  EXPECT_EQ(ErrorOf([&] { label.GetReturnType(); }), "TAbstractExpression.GetReturnType: Cannot return value");
  EXPECT_EQ(ErrorOf([&] { label.SetReturnType(TValueType::Int); }),
            "TAbstractExpression.SetReturnType: Cannot set value");
  auto literal = Lit(1);
  EXPECT_EQ(literal->GetReturnType(), TValueType::Int);
  // A literal's type comes from the literal itself and cannot be changed.
  EXPECT_EQ(ErrorOf([&] { literal->SetReturnType(TValueType::Float); }),
            "Cannot change the type of a simple expression");
  auto sum = Bin(Var("a"), TBinaryOperator::Add, Lit(1));
  // A binary node has no type until one is set, and reading it before then throws.
  EXPECT_EQ(ErrorOf([&] { sum->GetReturnType(); }), "TCommonExpression.GetReturnType: Value not initialized");
  sum->SetReturnType(TValueType::Float);
  EXPECT_EQ(sum->GetReturnType(), TValueType::Float);
  EXPECT_EQ(sum->Clone()->GetReturnType(), TValueType::Float);  // clones keep a set type
  // A clone of a node whose type was never set has none either.
  EXPECT_EQ(ErrorOf([&] { Bin(Var("a"), TBinaryOperator::Add, Lit(1))->Clone()->GetReturnType(); }),
            "TCommonExpression.GetReturnType: Value not initialized");
  // An UNTIL node is a condition and reports bool, while a declaration keyword such as FLOAT
  // yields no value.
  TKeywordExpression condition(1, 0, TKeywordCode::Until, Var("a"));
  EXPECT_EQ(condition.GetReturnType(), TValueType::Bool);
  TKeywordExpression declaration(1, 0, TKeywordCode::Float, Var("a"));
  EXPECT_EQ(ErrorOf([&] { declaration.GetReturnType(); }), "TKeywordExpression.GetReturnType: Cannot return value");
  EXPECT_EQ(Pre(TPredefinedSymbol::Color)->GetReturnType(), TValueType::Color);
  EXPECT_EQ(TStringExpression(1, 0, "x").GetReturnType(), TValueType::String);
}

TEST(Expressions, Cacheability) {
  struct TCase {
    const char* Name;
    TExpressionPtr Tree;
    bool Cacheable;
  };
  auto call = [](TFunctionCode code, TExpressionPtr argument) {
    auto node = std::make_unique<TFunctionExpression>(1, 0, code);
    node->Arguments().push_back(std::move(argument));
    return node;
  };
  std::vector<TCase> cases;
  // The rows fix which nodes are cacheable: literals, pixel, pi, index, labels, and built-in calls
  // over them. Maxiter, center, skew, lastsqr, parameters, assignments, constant nodes and user
  // function calls are not. sin(@p) and -width show that one uncacheable operand makes its parent
  // uncacheable.
  cases.push_back({"literal", Lit(1), true});
  cases.push_back({"pixel", Pre(TPredefinedSymbol::Pixel), true});
  cases.push_back({"pi * index", Bin(Pre(TPredefinedSymbol::Pi), TBinaryOperator::Multiply, Pre(TPredefinedSymbol::Index)), true});
  cases.push_back({"maxiter", Pre(TPredefinedSymbol::MaxIter), false});
  cases.push_back({"center", Pre(TPredefinedSymbol::Center), false});
  cases.push_back({"skew", Pre(TPredefinedSymbol::Skew), false});
  cases.push_back({"lastsqr", Pre(TPredefinedSymbol::LastSqr), false});
  cases.push_back({"sin(z + 1)", call(TFunctionCode::Sin, Bin(Pre(TPredefinedSymbol::Z), TBinaryOperator::Add, Lit(1))), true});
  cases.push_back({"sin(@p)", call(TFunctionCode::Sin, std::make_unique<TParameterExpression>(1, 0, "p")), false});
  cases.push_back({"z = 1", Bin(Pre(TPredefinedSymbol::Z), TBinaryOperator::Assign, Lit(1)), false});
  cases.push_back({"-width", std::make_unique<TUnaryOperatorExpression>(1, 0, TUnaryOperator::Negate, Pre(TPredefinedSymbol::Width)), false});
  cases.push_back({"constant", std::make_unique<TConstantExpression>(1, 0, std::make_unique<TIntConstant>(1)), false});
  cases.push_back({"@f(1)", std::make_unique<TUserFunctionExpression>(1, 0, "f"), false});
  cases.push_back({"label", std::make_unique<TLabelExpression>(1, 0, "loop", TSectionKind::Code), true});
  for (auto& row : cases) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(row.Tree->IsCacheable(), row.Cacheable);
    // CacheState must agree with IsCacheable in both directions.
    EXPECT_EQ(row.Tree->CacheState(), row.Cacheable ? TCacheState::Cacheable : TCacheState::NotCacheable);
  }
}

TEST(Expressions, OptimizerCacheIsKeyedByPrecisionAndDigits) {
  auto node = Lit(1);
  EXPECT_EQ(node->CachedForm(TPrecision::Double, 0), nullptr);
  // The form is stored under its precision and digit count, and only that exact pair finds it; 41
  // digits, or extended precision at 40, miss it.
  node->SetCachedForm(Lit(2), TPrecision::Arbitrary, 40);
  EXPECT_NE(node->CachedForm(TPrecision::Arbitrary, 40), nullptr);
  EXPECT_EQ(node->CachedForm(TPrecision::Arbitrary, 41), nullptr);
  EXPECT_EQ(node->CachedForm(TPrecision::Extended, 40), nullptr);
  EXPECT_EQ(node->Clone()->CachedForm(TPrecision::Arbitrary, 40), nullptr);  // not cloned
}

TEST(Expressions, CloneIsDeepAndDumpsAlike) {
  // The position 3:7 on the call lets the clone be checked for keeping positions, not only
  // structure.
  auto call = std::make_unique<TFunctionExpression>(3, 7, TFunctionCode::Rgb);
  call->Arguments().push_back(Var("a"));
  call->Arguments().push_back(std::make_unique<TUnaryOperatorExpression>(1, 0, TUnaryOperator::Modulus, Var("b")));
  call->Arguments().push_back(std::make_unique<TStringExpression>(1, 0, "s"));
  auto tree = Bin(std::make_unique<TKeywordExpression>(1, 0, TKeywordCode::Color, Var("c")), TBinaryOperator::Assign,
                  std::move(call));
  auto copy = tree->Clone();
  EXPECT_EQ(DumpExpression(*copy), "(COLOR c = RGB(a, |b|, \"s\"))");
  EXPECT_EQ(DumpExpression(*copy), DumpExpression(*tree));
  auto& original = static_cast<TBinaryOperatorExpression&>(*tree);
  auto& cloned = static_cast<TBinaryOperatorExpression&>(*copy);
  // Different addresses show the right operand was copied rather than shared.
  EXPECT_NE(original.Right().get(), cloned.Right().get());
  EXPECT_EQ(cloned.Right()->Line(), 3);
  EXPECT_EQ(cloned.Right()->Column(), 7);
}

// ---------------------------------------------------------------- statement list

TEST(ExpressionList, InsertRemoveAndLabels) {
  TExpressionList list;
  list.Append(std::make_unique<TLabelExpression>(1, 0, "init", TSectionKind::Code));
  TExpressionNode* a = list.Append(Var("a"));
  list.Append(std::make_unique<TLabelExpression>(2, 0, "final", TSectionKind::Code));
  // Inserting after nullptr puts the directive at the head, before the init label.
  list.InsertAfter(nullptr, std::make_unique<TDirectiveExpression>(0, 0, "X", TDirectiveKind::Define));
  list.InsertAfter(a, Var("b"));
  auto dump = [&list] {
    std::string out;
    for (TExpressionNode* node = list.Head(); node; node = node->Next()) out += DumpExpression(*node->Expression()) + " ";
    return out;
  };
  EXPECT_EQ(dump(), "$DEFINE X init: a b final: ");
  // EnsureLabel adds a missing label just before the named one ("final"). The new label keeps the
  // spelling it was given.
  TLabelExpression* loop = list.EnsureLabel("LOOP", "final");
  EXPECT_EQ(loop->Name(), "LOOP");
  EXPECT_EQ(dump(), "$DEFINE X init: a b LOOP: final: ");
  // Label names match without regard to case. An existing label is returned as it is, with its own
  // spelling, whatever the second argument.
  EXPECT_EQ(list.EnsureLabel("loop", "final"), loop);
  EXPECT_EQ(list.EnsureLabel("INIT", "loop")->Name(), "init");
  // When the label to insert before does not exist, the new label is appended at the end.
  list.EnsureLabel("default", "nothing");
  EXPECT_EQ(dump(), "$DEFINE X init: a b LOOP: final: default: ");
  list.Remove(a);
  list.Remove(list.Tail());
  EXPECT_EQ(dump(), "$DEFINE X init: b LOOP: final: ");
  // Five nodes remain: the directive, init, b, LOOP and final.
  EXPECT_EQ(list.Count(), 5u);
  TExpressionList other;
  TExpressionNode* foreign = other.Append(Var("x"));
  // A node belonging to another list is refused with an expression error.
  EXPECT_THROW(list.Remove(foreign), EExpressionError);
  TExpressionList copy;
  // The copy keeps its own five nodes after the source is cleared.
  copy.AssignFrom(list);
  list.Clear();
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(copy.Count(), 5u);
  EXPECT_EQ(DumpExpression(*copy.Tail()->Expression()), "final:");
}

TEST(ExpressionList, LongListsAreFreedWithoutRecursion) {
  TExpressionList list;
  // The list is destroyed when the test ends. A hundred thousand nodes checks that freeing them
  // does not recurse once per node.
  for (int i = 0; i < 100000; ++i) list.Append(Lit(i));
  EXPECT_EQ(list.Count(), 100000u);
}

// ---------------------------------------------------------------- storage

struct TLayoutCase {
  const char* Name;
  TPrecision Precision;
  std::vector<std::pair<TValueType, std::int32_t>> Nodes;  // type, elements (0: scalar)
  // Expected byte offset of each node, in the order added, and the total size LayoutStorage must
  // report.
  std::vector<std::int64_t> Offsets;
  std::int64_t BlockSize;
};

TEST(Storage, LayoutPerPrecision) {
  // Offsets round each slot up to its alignment. At double precision the int takes 4 bytes padded
  // to 8 before the 8-byte float, and the bools take one byte each (16, 17). The 16-byte color
  // starts at 20, the next multiple of 4, and ends at 36. A complex after a bool starts at 16,
  // giving a 32-byte block.
  const TLayoutCase cases[] = {
      {"bool then complex (double)", TPrecision::Double, {{TValueType::Bool, 0}, {TValueType::Complex, 0}}, {0, 16}, 32},
      {"double scalars", TPrecision::Double,
       {{TValueType::Int, 0}, {TValueType::Float, 0}, {TValueType::Bool, 0}, {TValueType::Bool, 0}, {TValueType::Color, 0}},
       {0, 8, 16, 17, 20}, 36},
      {"extended scalars", TPrecision::Extended,
       {{TValueType::Bool, 0}, {TValueType::Float, 0}, {TValueType::Int, 0}, {TValueType::Complex, 0}},
       {0, 16, 32, 48}, 80},
      {"arbitrary references", TPrecision::Arbitrary,
       {{TValueType::Bool, 0}, {TValueType::Complex, 0}, {TValueType::Float, 0}, {TValueType::Int, 0}},
       {0, 8, 24, 32}, 36},
      {"arrays", TPrecision::Double, {{TValueType::Int, 0}, {TValueType::Float, 3}, {TValueType::Bool, 5}, {TValueType::Complex, 2}},
       {0, 8, 32, 48}, 80},
      {"extended arrays", TPrecision::Extended, {{TValueType::Complex, 2}, {TValueType::Float, 2}}, {0, 64}, 96},
      {"strings take no space", TPrecision::Double, {{TValueType::Bool, 0}, {TValueType::String, 0}, {TValueType::Int, 0}},
       {0, 1, 4}, 8},
  };
  // At extended precision a float takes 16 bytes and a complex 32, so the slots fall at 0, 16, 32,
  // 48 and end at 80. At arbitrary precision numbers are 8-byte references, a complex taking two.
  // Arrays multiply the element size: three floats fill 8 to 32, five bools 32 to 37, and two
  // complexes start at 48. A string takes no bytes, leaving the int at 4.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Name);
    TStorageList storage;
    storage.SetPrecision(row.Precision, 30);
    int n = 0;
    // A nonzero element count makes the node a one-dimensional array of that many elements.
    for (auto [type, elements] : row.Nodes) {
      auto node = std::make_unique<TVariableNode>("v" + std::to_string(n++), type, 1, 0);
      if (elements) {
        node->SetDimensionCount(1);
        node->SetDimension(0, elements);
      }
      storage.Add(std::move(node));
    }
    // Offsets and BlockSize are read only after LayoutStorage has assigned them.
    storage.LayoutStorage();
    std::vector<std::int64_t> offsets;
    for (std::size_t i = 0; i < storage.Count(); ++i) offsets.push_back(storage.Items(i).Offset());
    EXPECT_EQ(offsets, row.Offsets);
    EXPECT_EQ(storage.BlockSize(), row.BlockSize);
  }
}

TEST(Storage, HugeArraysAreRefusedWithTheirDeclaration) {
  TStorageList storage;
  storage.Add(std::make_unique<TVariableNode>("ok", TValueType::Int, 1, 0));
  // Three dimensions of two billion elements cannot fit in a block. The error must carry the
  // declaration's position 4:9, not that of the first node.
  auto big = std::make_unique<TVariableNode>("big", TValueType::Complex, 4, 9);
  big->SetDimensionCount(3);
  for (std::size_t i = 0; i < 3; ++i) big->SetDimension(i, 2000000000);
  storage.Add(std::move(big));
  try {
    storage.LayoutStorage();
    FAIL() << "no error";
  } catch (const ECompileError& error) {
    EXPECT_STREQ(error.what(), "Invalid array reference: array too large");
    EXPECT_EQ(error.Line(), 4);
    EXPECT_EQ(error.Column(), 9);
  }
  auto zero = std::make_unique<TVariableNode>("z", TValueType::Int, 1, 0);
  zero->SetDimensionCount(1);
  zero->SetDimension(0, -5);  // at least 1
  EXPECT_EQ(zero->ElementCount(), 1);
}

TEST(Storage, InitializeBlockWritesConstants) {
  TStorageList storage;
  storage.SetPrecision(TPrecision::Extended, 0);
  storage.Add(std::make_unique<TConstantNode>(std::make_unique<TExtendedComplexConstant>(1.5L, -2.0L)));
  storage.Add(std::make_unique<TConstantNode>(std::make_unique<TIntConstant>(-7)));
  storage.Add(std::make_unique<TConstantNode>(std::make_unique<TBoolConstant>(true)));
  storage.Add(std::make_unique<TConstantNode>(std::make_unique<TColorConstant>(std::array<float, 4>{0.25f, 0.5f, 0.75f, 1})));
  storage.LayoutStorage();
  // The block is prefilled with 0xCC so that any byte InitializeBlock leaves unwritten stands out.
  std::vector<std::uint8_t> block(static_cast<std::size_t>(storage.BlockSize()), 0xCC);
  storage.InitializeBlock(block.data());
  long double re = 0, im = 0;
  // An extended value uses 10 bytes of its 16-byte slot, with the real part at 0 and the imaginary
  // part at 16.
  std::memcpy(&re, block.data(), 10);
  std::memcpy(&im, block.data() + 16, 10);
  EXPECT_EQ(re, 1.5L);
  EXPECT_EQ(im, -2.0L);
  EXPECT_EQ(block[10], 0);  // the slot's padding is cleared
  std::int32_t i = 0;
  std::memcpy(&i, block.data() + storage.Items(1).Offset(), 4);
  EXPECT_EQ(i, -7);
  // A true bool is stored as the single byte 1.
  EXPECT_EQ(block[static_cast<std::size_t>(storage.Items(2).Offset())], 1);
  float color[4];
  std::memcpy(color, block.data() + storage.Items(3).Offset(), 16);
  EXPECT_EQ(color[2], 0.75f);
  storage.FinalizeBlock(block.data());
}

TEST(Storage, ArbitraryPrecisionBlocksOwnTheirNumbers) {
  TStorageList storage;
  storage.SetPrecision(TPrecision::Arbitrary, 50);
  auto array = std::make_unique<TVariableNode>("a", TValueType::Complex, 1, 0);
  array->SetDimensionCount(1);
  array->SetDimension(0, 3);
  storage.Add(std::move(array));
  auto constant = std::make_unique<THugeFloatConstant>(50);
  constant->SetFromText("2.75");
  storage.Add(std::make_unique<TConstantNode>(std::move(constant)));
  storage.LayoutStorage();
  // The three-element complex array takes six 8-byte references and the float constant one more.
  // That makes 56 bytes, read back below as seven pointers.
  EXPECT_EQ(storage.BlockSize(), 6 * 8 + 8);
  std::vector<std::uint8_t> block(static_cast<std::size_t>(storage.BlockSize()));
  storage.InitializeBlock(block.data());
  std::vector<THugeFloatMath*> numbers(7);
  std::memcpy(numbers.data(), block.data(), block.size());
  // Each reference is a separate number at the storage's 50 digits. The array elements start at
  // zero, and the constant's slot, the last, holds 2.75.
  for (THugeFloatMath* number : numbers) {
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->Digits(), 50);
  }
  EXPECT_EQ(numbers[6]->ToExtended(), 2.75L);
  EXPECT_TRUE(numbers[0]->IsZero());
  storage.FinalizeBlock(block.data());  // frees all seven (the sanitizer build checks)
  // After finalizing, every slot must read back as null.
  std::memcpy(numbers.data(), block.data(), block.size());
  for (THugeFloatMath* number : numbers) EXPECT_EQ(number, nullptr);
}

TEST(Storage, FindersCopiesAndRemapping) {
  TStorageList storage;
  // Lookups go by kind and ignore case. "XVAR" finds Xvar, a parameter is not found as a variable,
  // and a temporary is found by its number. Constants are matched by Equals, so an extended 0.5
  // does not find the double 0.5.
  auto& x = storage.Add(std::make_unique<TVariableNode>("Xvar", TValueType::Float, 1, 0));
  storage.Add(std::make_unique<TParameterNode>("Size", TValueType::Int));
  storage.Add(std::make_unique<TTempVariableNode>(3, TValueType::Complex));
  storage.Add(std::make_unique<TConstantNode>(std::make_unique<TDoubleFloatConstant>(0.5)));
  EXPECT_EQ(storage.FindVariable("XVAR"), &x);
  EXPECT_EQ(storage.FindVariable("Size"), nullptr);
  EXPECT_NE(storage.FindParameter("size"), nullptr);
  EXPECT_NE(storage.FindTemporary(3), nullptr);
  EXPECT_NE(storage.FindConstant(TDoubleFloatConstant(0.5)), nullptr);
  EXPECT_EQ(storage.FindConstant(TExtendedFloatConstant(0.5L)), nullptr);

  TExpressionList list;
  // The index points at the parameter node, so remapping must also reach into index expressions.
  auto reference = std::make_unique<TStorageExpression>(1, 0, &x);
  reference->Indexes().push_back(std::make_unique<TStorageExpression>(1, 0, &storage.Items(1)));
  list.Append(std::move(reference));

  TStorageList copy;
  copy.AssignFrom(storage);
  TExpressionList copied;
  copied.AssignFrom(list);
  // Pointers into storage are redirected to the matching nodes of copy, here its items 0 and 1,
  // while the source list keeps the original pointers.
  copied.RemapStorage(storage, copy);
  auto& moved = static_cast<const TStorageExpression&>(*copied.Head()->Expression());
  EXPECT_EQ(moved.Node(), &copy.Items(0));
  EXPECT_EQ(static_cast<const TStorageExpression&>(*moved.Indexes()[0]).Node(), &copy.Items(1));
  EXPECT_EQ(static_cast<const TStorageExpression&>(*list.Head()->Expression()).Node(), &x);  // original kept

  // Only two of the four nodes remain, so copy no longer matches storage and a second remap is
  // refused.
  copy.RemoveTemporaries();
  EXPECT_EQ(copy.Count(), 2u);
  EXPECT_THROW(copied.RemapStorage(storage, copy), EExpressionError);  // lists differ
}

TEST(Storage, ArrayReferencesWithoutIndexesAreArrays) {
  TVariableNode array("a", TValueType::Float, 1, 0);
  array.SetDimensionCount(2);
  // With no indexes, a reference to a two-dimensional array denotes the whole array and reports
  // Array. With one index per dimension it reports the element type.
  TStorageExpression whole(1, 0, &array);
  EXPECT_EQ(whole.GetReturnType(), TValueType::Array);
  TStorageExpression element(1, 0, &array);
  element.Indexes().push_back(Lit(0));
  element.Indexes().push_back(Lit(1));
  EXPECT_EQ(element.GetReturnType(), TValueType::Float);
}

}  // namespace
}  // namespace zb
