// Every x87 template run through real routines at double and extended precision
// and compared with long double / std::complex<long double> references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <complex>
#include <limits>
#include <numbers>

#include "TemplateHarness.h"

namespace zb::test {
namespace {

using TComplex = std::complex<long double>;
// The reference constants are long double, so the expected angles are not rounded to double before
// Near compares them.
constexpr long double kPi = std::numbers::pi_v<long double>;
constexpr long double kInf = std::numeric_limits<long double>::infinity();
// A quiet NaN as an expected value makes Near accept any NaN result, whatever its sign or payload,
// and nothing else.
constexpr long double kNaN = std::numeric_limits<long double>::quiet_NaN();

// Every TEST_P below runs once per precision, and the harness is built for that precision.
// Template selection still goes through TDoubleAccess in both runs, so only the precision of the
// run differs.
class TemplateTest : public ::testing::TestWithParam<TPrecision> {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body, so extended cases report as skipped under valgrind
    // rather than failing.
    if (GetParam() == TPrecision::Extended && UnderValgrind()) GTEST_SKIP() << "valgrind has no 80-bit x87";
  }
  // GetParam is already valid while a TestWithParam fixture is constructed, so the harness can
  // take the precision in its member initializer.
  TTemplateHarness Harness{GetParam()};
  // Relative tolerance for results of a few roundings; scaled per case.
  long double Epsilon() const { return GetParam() == TPrecision::Double ? 2.3e-16L : 1.2e-19L; }

  // NaN and infinite expectations need a matching class of result. Every other expectation uses a
  // relative tolerance with a floor of 1. For example, want 1e-20 with tolerance 2.3e-16 accepts
  // any result within 2.3e-16 of it.
  static bool Near(long double got, long double want, long double tolerance) {
    if (std::isnan(want)) return std::isnan(got);
    // The double cast also treats a finite long double beyond double range as infinite. The result
    // must then cast to the same signed infinity, so a wrong sign fails.
    if (std::isinf(static_cast<double>(want))) return static_cast<double>(got) == static_cast<double>(want);
    // Worked numbers: want 1000 with 4 ulps at double gives 4 * 2.3e-16 * 1000 = 9.2e-13 of
    // allowed error.
    return std::fabs(got - want) <= tolerance * std::max(1.0L, std::fabs(want));
  }
  // The ulps count is scaled by the precision's Epsilon, so 0 ulps demands exact equality. The
  // message casts to double, so two printed values can look equal and still differ.
  void ExpectNear(long double got, long double want, long double ulps) {
    EXPECT_TRUE(Near(got, want, ulps * Epsilon())) << "got " << static_cast<double>(got) << " want "
                                                   << static_cast<double>(want);
  }
  // The real and imaginary parts are checked apart, each against its own magnitude. A tiny part
  // next to a huge one is not swamped by it.
  void ExpectNear(TComplex got, TComplex want, long double ulps) {
    ExpectNear(got.real(), want.real(), ulps);
    ExpectNear(got.imag(), want.imag(), ulps);
  }
  // Rounds a reference input to the precision of the cells.
  long double Cell(long double x) const {
    // At double precision the reference input goes through double, so the reference sees exactly
    // the value a double cell holds. For example, 0.7L and (double)0.7 differ in their low bits.
    return GetParam() == TPrecision::Double ? static_cast<long double>(static_cast<double>(x)) : x;
  }
  // Each part is rounded separately, exactly as two separate cells would hold them.
  TComplex Cell(TComplex z) const { return {Cell(z.real()), Cell(z.imag())}; }

  // Binary operator as the generator emits it for evaluation order RightFirst (right
  // first, left on top) or LeftFirst (left first, right on top).
  TValue Binary(TBinaryOperator op, TEvalOrder order, const TValue& left, const TValue& right, TValueType resultType) {
    TDoubleAccess select;
    // BinaryTemplate takes the right operand's type before the left one's. The mixed complex/float
    // cases depend on that order.
    const TTemplate n = select.BinaryTemplate(op, order, resultType, right.Type, left.Type);
    EXPECT_NE(n, TTemplate::None);
    // The first value in the push list ends lowest, so LeftFirst leaves the right operand on top
    // and RightFirst (below) leaves the left on top.
    if (order == TEvalOrder::LeftFirst) return RunFilled({left, right}, n, resultType);
    return RunFilled({right, left}, n, resultType);
  }
  TValue Function(int function, const std::vector<TValue>& argumentsFirstToLast, TValueType resultType) {
    TDoubleAccess select;
    // The template is chosen by the type of the first argument alone, so the remaining arguments
    // must have whatever types that template expects.
    const TTemplate n = select.FunctionTemplate(static_cast<TFunctionCode>(function), argumentsFirstToLast[0].Type, resultType);
    EXPECT_NE(n, TTemplate::None) << "function " << function;
    // Arguments are pushed last to first, so the first argument ends on top, which is the order
    // the colour and merge tests rely on.
    std::vector<TValue> push(argumentsFirstToLast.rbegin(), argumentsFirstToLast.rend());
    return RunFilled(push, n, resultType);
  }
  // Only complex (two x87 registers) and float (one) count. Ints, bools and colours add nothing
  // here, so their cost reaches the fill count only through ExtraRegisters.
  static int Registers(TValueType type) { return type == TValueType::Complex ? 2 : type == TValueType::Float ? 1 : 0; }
  // Runs template n alone and again with every x87 register that the stack
  // analysis believes free (8 - operands - ExtraRegisters) already taken: both
  // runs must agree bit for bit and the values below must survive.
  TValue RunFilled(const std::vector<TValue>& push, TTemplate n, TValueType resultType) {
    // The plain run takes the whole register stack to itself. Its result is the one returned; the
    // filled run below only serves the comparison.
    const TValue plain = Harness.Run(push, {n}, resultType);
    int used = 0;
    for (const TValue& v : push) used += Registers(v.Type);
    TDoubleAccess select;
    // Worked numbers: two complex operands occupy 4 registers. If the template reports 2 extra,
    // the peak is 6, so 8 - 6 = 2 registers are filled below the operands. A template whose result
    // outgrows its operands is covered by the max with the result's own count.
    const int peak = std::max(Registers(resultType), used + select.ExtraRegisters(n));
    const TValue filled = Harness.Run(push, {n}, resultType, {}, 8 - peak);
    // FillIntact reports whether the values placed in the filled registers came back unchanged
    // after the template ran.
    EXPECT_TRUE(Harness.FillIntact) << "template " << TemplateInfo(n).Name << " overran its registers";
    // Results are compared per type. Colours are compared as their 16 raw bytes, that is, four
    // floats.
    const bool same = resultType == TValueType::Complex ? Same(plain.Complex.real(), filled.Complex.real()) &&
                                                       Same(plain.Complex.imag(), filled.Complex.imag())
                      : resultType == TValueType::Float ? Same(plain.Float, filled.Float)
                      : resultType == TValueType::Int   ? plain.Int == filled.Int
                      : resultType == TValueType::Bool  ? plain.Bool == filled.Bool
                                                 : std::memcmp(plain.Color, filled.Color, 16) == 0;
    EXPECT_TRUE(same) << "template " << TemplateInfo(n).Name << " depends on the registers below it";
    return plain;
  }
  // Two NaNs count as the same whatever their payloads, since NaN never compares equal with ==.
  static bool Same(long double a, long double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }
};

// The name generator gives the two instances the readable suffixes Double and Extended instead of
// 0 and 1.
INSTANTIATE_TEST_SUITE_P(Precisions, TemplateTest,
                         ::testing::Values(TPrecision::Double, TPrecision::Extended),
                         [](const ::testing::TestParamInfo<TPrecision>& param) {
                           return param.param == TPrecision::Double ? "Double" : "Extended";
                         });

// ---------------------------------------------------------------- moves

TEST(Templates, EveryNumberHasBytesExceptTheEmptyOnes) {
  // Every number in [0, kTemplateCount) must map back to the template with that number. Only None
  // and CopyElements may have an empty byte sequence.
  for (int n = 0; n < kTemplateCount; ++n) {
    const TTemplate t = TemplateOfNumber(n);
    // The trace puts the template's name on any failure inside this iteration.
    SCOPED_TRACE(TemplateInfo(t).Name);
    EXPECT_EQ(t, static_cast<TTemplate>(n));
    EXPECT_EQ(FpuTemplate(t).empty(), t == TTemplate::None || t == TTemplate::CopyElements);
  }
  // Numbers outside the range, on either side, map to None instead of to some neighbouring
  // template.
  EXPECT_EQ(TemplateOfNumber(-1), TTemplate::None);
  EXPECT_EQ(TemplateOfNumber(kTemplateCount), TTemplate::None);
}

// Most checks here use EXPECT_EQ, because constants, duplicates and drops must come out exact at
// either precision.
TEST_P(TemplateTest, ConstantsAndMoves) {
  // An empty push list runs the constant templates on an empty stack, so each result is the only
  // value left.
  EXPECT_EQ(Harness.Run({}, {TTemplate::ComplexZero}, TValueType::Complex).Complex, TComplex(0, 0));
  EXPECT_EQ(Harness.Run({}, {TTemplate::ComplexOne}, TValueType::Complex).Complex, TComplex(1, 0));
  EXPECT_EQ(Harness.Run({}, {TTemplate::FloatZero}, TValueType::Float).Float, 0);
  EXPECT_EQ(Harness.Run({}, {TTemplate::FloatOne}, TValueType::Float).Float, 1);
  // duplicate then combine: z + z
  EXPECT_EQ(Harness.Run({TValue::C(1.5, -2)}, {TTemplate::ComplexDuplicate, TTemplate::ComplexAdd}, TValueType::Complex).Complex, TComplex(3, -4));
  // 2.25 squared is 5.0625 exactly, so no tolerance is needed.
  EXPECT_EQ(Harness.Run({TValue::F(2.25)}, {TTemplate::FloatDuplicate, TTemplate::FloatMultiply}, TValueType::Float).Float, 5.0625L);
  // drop: the value below survives
  EXPECT_EQ(Harness.Run({TValue::C(7, 8), TValue::C(1, 2)}, {TTemplate::ComplexDrop}, TValueType::Complex).Complex, TComplex(7, 8));
  // Push order puts 7 below and 1 on top, so FloatDrop must remove the 1.
  EXPECT_EQ(Harness.Run({TValue::F(7), TValue::F(1)}, {TTemplate::FloatDrop}, TValueType::Float).Float, 7);
  // after fninit (empty stack) the control word is the compiled one: 1 / -2 floors to -1
  using enum TTemplate;
  // Trace: the stack goes 1, 1; then 1, 2 after doubling; then 1, -2 after negating; then -0.5
  // after the division. The floor gives -1, whereas truncation or round-to-nearest would give 0,
  // so the result proves which rounding applies after the reset.
  EXPECT_EQ(Harness.Run({}, {Reset, FloatOne, FloatOne, FloatDouble, FloatNegate, FloatDivideRightTop, FloatFloor},
                        TValueType::Int)
                .Int,
            -1);
}

// ---------------------------------------------------------------- float arithmetic

TEST_P(TemplateTest, FloatOperatorsInBothOrders) {
  // Reference is a plain function pointer, which the captureless lambdas in the table convert to
  // implicitly.
  struct TCase {
    TBinaryOperator Op;
    long double Left, Right;
    long double (*Reference)(long double, long double);
  };
  // Each case pairs an operator with inputs and a long double reference. The table expects -7 / 0
  // to give negative infinity, and a zero base to give 0 for both exponents listed.
  const TCase cases[] = {
      {TBinaryOperator::Add, 1.25L, -3.5L, [](long double a, long double b) { return a + b; }},
      {TBinaryOperator::Subtract, 1.25L, -3.5L, [](long double a, long double b) { return a - b; }},
      {TBinaryOperator::Multiply, 1.1L, -3.3L, [](long double a, long double b) { return a * b; }},
      {TBinaryOperator::Divide, 1.0L, 3.0L, [](long double a, long double b) { return a / b; }},
      {TBinaryOperator::Divide, -7.0L, 0.0L, [](long double a, long double b) { return a / b; }},
      {TBinaryOperator::Modulo, 7.5L, 2.0L, [](long double a, long double b) { return std::fmod(a, b); }},
      {TBinaryOperator::Modulo, -7.5L, 2.0L, [](long double a, long double b) { return std::fmod(a, b); }},
      // exponents far apart: fprem needs more than one partial step
      {TBinaryOperator::Modulo, 1e30L, 3.0L, [](long double a, long double b) { return std::fmod(a, b); }},
      {TBinaryOperator::Power, 2.0L, 10.0L, [](long double a, long double b) { return std::pow(a, b); }},
      {TBinaryOperator::Power, 1.7L, -2.3L, [](long double a, long double b) { return std::pow(a, b); }},
      // the base's sign is dropped
      {TBinaryOperator::Power, -8.0L, 1.0L / 3, [](long double a, long double b) { return std::pow(std::fabs(a), b); }},
      {TBinaryOperator::Power, 0.0L, 0.0L, [](long double, long double) { return 0.0L; }},
      {TBinaryOperator::Power, 0.0L, -2.0L, [](long double, long double) { return 0.0L; }},
  };
  // Each case runs in both evaluation orders, so each order's template must yield the same result.
  for (const TCase& c : cases) {
    for (TEvalOrder order : {TEvalOrder::RightFirst, TEvalOrder::LeftFirst}) {
      SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(c.Op) << " order " << static_cast<int>(order) << " " << static_cast<double>(c.Left)
                                      << ", " << static_cast<double>(c.Right));
      // The inputs are rounded to the cells' precision first, so the template and the reference
      // start from identical operands.
      const long double left = Cell(c.Left), right = Cell(c.Right);
      const TValue r = Binary(c.Op, order, TValue::F(left), TValue::F(right), TValueType::Float);
      // Power gets 64 ulps because it chains several roundings; every other operator is held to 1.
      ExpectNear(r.Float, c.Reference(left, right), c.Op == TBinaryOperator::Power ? 64 : 1);
    }
  }
  // (-8) ^ (1/3) is 2 with floats
  ExpectNear(Binary(TBinaryOperator::Power, TEvalOrder::RightFirst, TValue::F(-8), TValue::F(Cell(1.0L / 3)), TValueType::Float).Float, 2, 64);
}

// Four values, NaN among them, against six comparisons in both orders gives 192 runs. With NaN on
// either side the references make every comparison false except NotEqual, which is true.
TEST_P(TemplateTest, FloatComparisonsInBothOrdersIncludingEqualAndNaN) {
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  // The values include equal pairs and a zero, so the equal and not-equal branches of each
  // comparison are both reached.
  const long double values[] = {-1.5L, 0.0L, 2.0L, nan};
  struct TOp {
    TBinaryOperator Op;
    bool (*Reference)(long double, long double);
  };
  const TOp ops[] = {
      {TBinaryOperator::Equal, [](long double a, long double b) { return a == b; }},
      {TBinaryOperator::NotEqual, [](long double a, long double b) { return a != b; }},
      {TBinaryOperator::Less, [](long double a, long double b) { return a < b; }},
      {TBinaryOperator::LessEqual, [](long double a, long double b) { return a <= b; }},
      {TBinaryOperator::Greater, [](long double a, long double b) { return a > b; }},
      {TBinaryOperator::GreaterEqual, [](long double a, long double b) { return a >= b; }},
  };
  for (const TOp& op : ops) {
    for (long double a : values) {
      for (long double b : values) {
        for (TEvalOrder order : {TEvalOrder::RightFirst, TEvalOrder::LeftFirst}) {
          SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(op.Op) << " order " << static_cast<int>(order) << " " << static_cast<double>(a)
                                          << " vs " << static_cast<double>(b));
          // Each result is read as Bool and compared exactly with the C++ comparison on the same
          // long doubles.
          EXPECT_EQ(Binary(op.Op, order, TValue::F(a), TValue::F(b), TValueType::Bool).Bool, op.Reference(a, b));
        }
      }
    }
  }
}

TEST_P(TemplateTest, FloatFunctions) {
  // Each case holds a function code, an argument, the expected result and the allowed ulps. An
  // ulps of 0 marks exact results and NaN or infinite ones.
  struct TCase {
    int Function;
    long double Argument;
    long double Expected;
    long double Ulps;
  };
  const long double e = std::numbers::e_v<long double>;
  // Most expectations are computed from Cell of the argument, so they match the value the cell
  // actually receives. Where the argument is exact in both formats, the raw long double is used
  // directly.
  const TCase cases[] = {
      {0, 0.7L, std::sin(Cell(0.7L)), 4},      {4, 0.7L, std::cos(Cell(0.7L)), 4},
      {8, 0.7L, std::tan(Cell(0.7L)), 4},      {12, 0.7L, 1 / std::tan(Cell(0.7L)), 4},
      {2, 0.3L, std::asin(Cell(0.3L)), 4},     {6, 0.3L, std::acos(Cell(0.3L)), 4},
      {10, -2.0L, std::atan(-2.0L), 4},        {2, 1.5L, std::numeric_limits<long double>::quiet_NaN(), 0},
      {1, 1.3L, std::sinh(Cell(1.3L)), 16},    {5, -1.3L, std::cosh(Cell(-1.3L)), 16},
      {9, 0.8L, std::tanh(Cell(0.8L)), 16},    {9, -0.8L, std::tanh(Cell(-0.8L)), 16},
      {9, 1e5L, 1.0L, 1},                      {13, 0.8L, 1 / std::tanh(Cell(0.8L)), 16},
      {3, -2.5L, std::asinh(-2.5L), 16},       {3, 40.0L, std::asinh(40.0L), 16},
      {7, 2.5L, std::acosh(2.5L), 16},         {7, -2.5L, -std::acosh(2.5L), 16},
      {7, 0.5L, std::numeric_limits<long double>::quiet_NaN(), 0},
      {11, 0.5L, std::atanh(0.5L), 16},        {11, 3.7L, std::atanh(Cell(1 / Cell(3.7L))), 64},
      {14, -1.5L, 2.25L, 1},                   {15, 2.0L, std::sqrt(2.0L), 1},
      {15, -1.0L, std::numeric_limits<long double>::quiet_NaN(), 0},
      {16, Cell(-e), std::log(Cell(e)), 4},    {16, 0.0L, 0.0L, 0},
      {16, 10.0L, std::log(10.0L), 4},         {17, 1.0L, e, 16},
      {17, -20.5L, std::exp(-20.5L), 64},      {17, 20000.0L, std::numeric_limits<long double>::infinity(), 0},
      {17, std::numeric_limits<long double>::infinity(), std::numeric_limits<long double>::infinity(), 0},
      {17, -std::numeric_limits<long double>::infinity(), 0.0L, 0},
      {17, std::numeric_limits<long double>::quiet_NaN(), std::numeric_limits<long double>::quiet_NaN(), 0},
      {17, -20000.0L, 0.0L, 0},
      {18, -3.25L, 3.25L, 0},                  {24, 4.0L, 0.25L, 0},
      {24, 0.0L, std::numeric_limits<long double>::infinity(), 0},
      {70, 1.25L, 2.5L, 0},                    {73, -1.5L, -3.375L, 1},
      {74, 1.5L, 5.0625L, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "function " << c.Function << " of " << static_cast<double>(c.Argument));
    // The argument is rounded to the cell's precision before it is pushed, consistent with the
    // expectations.
    const TValue r = Function(c.Function, {TValue::F(Cell(c.Argument))}, TValueType::Float);
    // At double precision a finite expectation gets at least one ulp, because the listed value is
    // a long double that the double result can only approach. NaN and infinite expectations, and
    // extended runs, use the listed ulps.
    if (GetParam() == TPrecision::Double && !std::isnan(c.Expected) && !std::isinf(c.Expected)) {
      ExpectNear(r.Float, c.Expected, std::max(c.Ulps, 1.0L));
    } else {
      ExpectNear(r.Float, c.Expected, c.Ulps);
    }
  }
}

TEST_P(TemplateTest, FloatToIntRounding) {
  struct TCase {
    int Function;
    long double Argument;
    std::int32_t Expected;
  };
  // Each case holds a function code, a float argument and the expected int32. The values 3e9 and
  // NaN both expect INT32_MIN, the x87 integer-indefinite result for out-of-range conversions.
  const TCase cases[] = {
      {26, 2.7L, 2},   {26, -2.2L, -3}, {25, 2.2L, 3},   {25, -2.7L, -2}, {27, -2.7L, -2},
      {27, 2.7L, 2},   {28, -2.5L, -2}, {28, 2.5L, 3},   {28, -2.6L, -3},
      {26, 3e9L, std::numeric_limits<std::int32_t>::min()},
      {26, std::numeric_limits<long double>::quiet_NaN(), std::numeric_limits<std::int32_t>::min()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "function " << c.Function << " of " << static_cast<double>(c.Argument));
    // The argument goes in without Cell: 2.7, -2.5 and similar inputs round the same way either
    // way, and the out-of-range ones stay out of range.
    EXPECT_EQ(Function(c.Function, {TValue::F(c.Argument)}, TValueType::Int).Int, c.Expected);
    // the rounding mode is back to nearest afterwards: 1/3 rounds up in its last bit
    TDoubleAccess select;
    // This chooses the same float-to-int template directly from the function code, for the second
    // run below.
    const TTemplate n = select.FunctionTemplate(static_cast<TFunctionCode>(c.Function), TValueType::Float, TValueType::Int);
    // The conversion works on the argument on top; the division then takes the 1 and 3 below it.
    // If the conversion left a non-nearest rounding mode behind, the last bit of 1/3 would come
    // out one lower, and the exact comparison would fail.
    const TValue third = Harness.Run({TValue::F(1), TValue::F(3), TValue::F(c.Argument)}, {n, TTemplate::FloatDivideRightTop}, TValueType::Float);
    // At extended precision Cell leaves 1.0L / 3 unrounded, so the check compares against the
    // host's own round-to-nearest quotient.
    EXPECT_EQ(third.Float, Cell(1.0L / 3));
  }
}

// ---------------------------------------------------------------- complex

TEST_P(TemplateTest, ComplexOperatorsInBothOrders) {
  // Same layout as the float cases plus a per-case ulps count, since complex division and power
  // round many more times than addition.
  struct TCase {
    TBinaryOperator Op;
    TComplex Left, Right;
    TComplex (*Reference)(TComplex, TComplex);
    long double Ulps;
  };
  // Both zero-base power cases expect exactly (0, 0). The 1e-30 case expects the same, through the
  // underflow described by the comment inside the table.
  const TCase cases[] = {
      {TBinaryOperator::Add, {1.5L, -2}, {0.25L, 4}, [](TComplex a, TComplex b) { return a + b; }, 1},
      {TBinaryOperator::Subtract, {1.5L, -2}, {0.25L, 4}, [](TComplex a, TComplex b) { return a - b; }, 1},
      {TBinaryOperator::Multiply, {1.1L, -2.3L}, {0.7L, 4.1L}, [](TComplex a, TComplex b) { return a * b; }, 4},
      {TBinaryOperator::Divide, {1.1L, -2.3L}, {0.7L, 4.1L}, [](TComplex a, TComplex b) { return a / b; }, 8},
      {TBinaryOperator::Power, {1.1L, -2.3L}, {0.7L, 0.4L}, [](TComplex a, TComplex b) { return std::pow(a, b); }, 64},
      {TBinaryOperator::Power, {-2, 0}, {2, 0}, [](TComplex a, TComplex b) { return std::pow(a, b); }, 64},
      {TBinaryOperator::Power, {0, 0}, {0, 0}, [](TComplex, TComplex) { return TComplex(0, 0); }, 0},
      {TBinaryOperator::Power, {0, 0}, {-1, 2}, [](TComplex, TComplex) { return TComplex(0, 0); }, 0},
      // x^2 + y^2 underflows single precision: the base counts as zero
      {TBinaryOperator::Power, {1e-30L, 0}, {2, 0}, [](TComplex, TComplex) { return TComplex(0, 0); }, 0},
  };
  for (const TCase& c : cases) {
    for (TEvalOrder order : {TEvalOrder::RightFirst, TEvalOrder::LeftFirst}) {
      SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(c.Op) << " order " << static_cast<int>(order));
      // Each part of both operands is rounded to the cells' precision before the template or the
      // reference sees it.
      const TComplex left = Cell(c.Left), right = Cell(c.Right);
      const TValue r = Binary(c.Op, order, TValue::C(left.real(), left.imag()),
                              TValue::C(right.real(), right.imag()), TValueType::Complex);
      // The tolerance is checked on each part separately, relative to that part's own size.
      ExpectNear(r.Complex, c.Reference(left, right), c.Ulps);
    }
  }
}

// Complex and float operands are mixed on both sides and in both orders. The operand types differ,
// so BinaryTemplate has to choose a mixed template from the right and left types.
TEST_P(TemplateTest, MixedComplexAndFloatOperatorsInBothOrders) {
  const TComplex z = Cell(TComplex(1.3L, -0.7L));
  // Cell rounds the float operand too, so the std::complex reference sees the same input as the
  // cell.
  const long double x = Cell(2.9L);
  const TValue zc = TValue::C(z.real(), z.imag());
  const TValue xf = TValue::F(x);
  for (TEvalOrder order : {TEvalOrder::RightFirst, TEvalOrder::LeftFirst}) {
    SCOPED_TRACE(static_cast<int>(order));
    // std::complex plus a long double only changes the real part, which is what the mixed template
    // must match.
    ExpectNear(Binary(TBinaryOperator::Add, order, zc, xf, TValueType::Complex).Complex, z + x, 1);
    ExpectNear(Binary(TBinaryOperator::Add, order, xf, zc, TValueType::Complex).Complex, x + z, 1);
    ExpectNear(Binary(TBinaryOperator::Subtract, order, zc, xf, TValueType::Complex).Complex, z - x, 1);
    ExpectNear(Binary(TBinaryOperator::Subtract, order, xf, zc, TValueType::Complex).Complex, x - z, 1);
    ExpectNear(Binary(TBinaryOperator::Multiply, order, zc, xf, TValueType::Complex).Complex, z * x, 1);
    ExpectNear(Binary(TBinaryOperator::Multiply, order, xf, zc, TValueType::Complex).Complex, x * z, 1);
    // Only complex divided by float is covered; the table has no float-by-complex case.
    ExpectNear(Binary(TBinaryOperator::Divide, order, zc, xf, TValueType::Complex).Complex, z / x, 2);
  }
}

TEST_P(TemplateTest, ComplexComparisonsAndModulus) {
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  struct TCase {
    TComplex A, B;
    bool Equal;
  };
  // Equality needs both parts to match. The NaN case expects Equal to be false and, through
  // !c.Equal, NotEqual to be true.
  const TCase cases[] = {{{1, 2}, {1, 2}, true}, {{1, 2}, {1, 3}, false}, {{1, 2}, {0, 2}, false},
                         {{nan, 0}, {nan, 0}, false}};
  for (const TCase& c : cases) {
    for (TEvalOrder order : {TEvalOrder::RightFirst, TEvalOrder::LeftFirst}) {
      const TValue a = TValue::C(c.A.real(), c.A.imag()), b = TValue::C(c.B.real(), c.B.imag());
      EXPECT_EQ(Binary(TBinaryOperator::Equal, order, a, b, TValueType::Bool).Bool, c.Equal);
      EXPECT_EQ(Binary(TBinaryOperator::NotEqual, order, a, b, TValueType::Bool).Bool, !c.Equal);
    }
  }
  // real parts compared, T against U (67 <, 68 <=, 69 >, 70 >=)
  const TValue u = TValue::C(1, 100), t = TValue::C(2, -100);
  // u is pushed first and t ends on top. Only the real parts 1 and 2 decide the result; the
  // imaginary parts would give the opposite answer, so a template that compared them would fail.
  EXPECT_FALSE(Harness.Run({u, t}, {TTemplate::ComplexLess}, TValueType::Bool).Bool);
  EXPECT_FALSE(Harness.Run({u, t}, {TTemplate::ComplexLessEqual}, TValueType::Bool).Bool);
  EXPECT_TRUE(Harness.Run({u, t}, {TTemplate::ComplexGreater}, TValueType::Bool).Bool);
  EXPECT_TRUE(Harness.Run({u, t}, {TTemplate::ComplexGreaterEqual}, TValueType::Bool).Bool);
  // Equal operands: LessEqual holds and Less does not, which pins where the equal case goes.
  EXPECT_TRUE(Harness.Run({u, u}, {TTemplate::ComplexLessEqual}, TValueType::Bool).Bool);
  EXPECT_FALSE(Harness.Run({u, u}, {TTemplate::ComplexLess}, TValueType::Bool).Bool);
  // |z| is the squared modulus; negation
  TDoubleAccess select;
  // (3, -4) gives 25 = 9 + 16, not 5, because the unary modulus is the square of the magnitude.
  EXPECT_EQ(Harness.Run({TValue::C(3, -4)}, {select.UnaryTemplate(TUnaryOperator::Modulus, TValueType::Complex)}, TValueType::Float).Float, 25);
  EXPECT_EQ(Harness.Run({TValue::C(3, -4)}, {select.UnaryTemplate(TUnaryOperator::Negate, TValueType::Complex)}, TValueType::Complex).Complex,
            TComplex(-3, 4));
  // The same unary selection also has to work for a float operand.
  EXPECT_EQ(Harness.Run({TValue::F(3)}, {select.UnaryTemplate(TUnaryOperator::Negate, TValueType::Float)}, TValueType::Float).Float, -3);
}

// A named function gives the table a plain pointer, which std::sqrt, being overloaded for complex
// types, would not give without a cast.
TComplex PrincipalSqrt(TComplex z) { return std::sqrt(z); }

// Each reference is checked at four points, one in each quadrant. The ulps grow with the number of
// roundings inside the template.
TEST_P(TemplateTest, ComplexFunctions) {
  struct TCase {
    int Function;
    TComplex (*Reference)(TComplex);
    long double Ulps;
  };
  const TComplex one(1, 0), i(0, 1);
  (void)one;
  (void)i;
  // Each entry pairs a function code with a std::complex reference and its ulps. The two entries
  // with their own comments use the formulas given there rather than the standard library ones.
  const TCase cases[] = {
      {0, [](TComplex z) { return std::sin(z); }, 16},
      {1, [](TComplex z) { return std::sinh(z); }, 16},
      {2, [](TComplex z) { return std::asin(z); }, 64},
      {3, [](TComplex z) { return std::asinh(z); }, 64},
      {4, [](TComplex z) { return std::cos(z); }, 16},
      {5, [](TComplex z) { return std::cosh(z); }, 16},
      // the program's acos: -i log(z + sqrt(z^2 - 1))
      {6, [](TComplex z) { return TComplex(0, -1) * std::log(z + std::sqrt(z * z - 1.0L)); }, 64},
      {7, [](TComplex z) { return std::log(z + std::sqrt(z * z - 1.0L)); }, 64},
      {8, [](TComplex z) { return std::tan(z); }, 32},
      {9, [](TComplex z) { return std::tanh(z); }, 32},
      {10, [](TComplex z) { return std::atan(z); }, 64},
      {11, [](TComplex z) { return std::atanh(z); }, 64},
      {12, [](TComplex z) { return 1.0L / std::tan(z); }, 32},
      {13, [](TComplex z) { return 1.0L / std::tanh(z); }, 32},
      {14, [](TComplex z) { return z * z; }, 2},
      {15, PrincipalSqrt, 8},
      {16, [](TComplex z) { return std::log(z); }, 8},
      {17, [](TComplex z) { return std::exp(z); }, 16},
      {18, [](TComplex z) { return TComplex(std::fabs(z.real()), std::fabs(z.imag())); }, 0},
      {19, [](TComplex z) { return TComplex(std::abs(z), 0); }, 2},
      {20, [](TComplex z) { return std::conj(z); }, 0},
      {21, [](TComplex z) { return TComplex(z.imag(), z.real()); }, 0},
      {24, [](TComplex z) { return 1.0L / z; }, 4},
      {70, [](TComplex z) { return 2.0L * z; }, 0},
      {71, [](TComplex z) { return TComplex(0, 1) * z; }, 0},
      {72, [](TComplex z) { return TComplex(0, -1) * z; }, 0},
      {73, [](TComplex z) { return z * z * z; }, 8},
      {74, [](TComplex z) { return (z * z) * (z * z); }, 8},
  };
  // One point per quadrant: (0.6, 0.3), (-1.7, 0.9), (-0.4, -0.8) and (1.3, -2.2), so branch cuts
  // and sign handling are all exercised.
  const TComplex points[] = {{0.6L, 0.3L}, {-1.7L, 0.9L}, {1.3L, -2.2L}, {-0.4L, -0.8L}};
  for (const TCase& c : cases) {
    for (TComplex point : points) {
      const TComplex z = Cell(point);
      SCOPED_TRACE(testing::Message() << "function " << c.Function << " of (" << static_cast<double>(z.real()) << ", "
                                      << static_cast<double>(z.imag()) << ")");
      const TValue r = Function(c.Function, {TValue::C(z.real(), z.imag())}, TValueType::Complex);
      // The floor of one ulp lets the 0-ulp entries pass at either precision, since their
      // references are long double values.
      ExpectNear(r.Complex, c.Reference(z), std::max(c.Ulps, 1.0L));
    }
  }
}

TEST_P(TemplateTest, ComplexFunctionEdgeCases) {
  // acos: the negated principal value in half of the plane, the principal value in the other
  const TValue a = Function(6, {TValue::C(1.7L, -2.2L)}, TValueType::Complex);
  // std::acos at this point would be about (0.9434, 1.7252). Both signs flipped shows the negated
  // branch. The loose 1e-4 bound compares in double and only tells the branches apart.
  EXPECT_NEAR(static_cast<double>(a.Complex.real()), -0.9434, 1e-4);
  EXPECT_NEAR(static_cast<double>(a.Complex.imag()), -1.7252, 1e-4);
  const TComplex w = Cell(TComplex(-0.5L, -0.3L));
  // w sits in the third quadrant, where the program's acos has to agree with std::acos to within
  // 64 ulps.
  ExpectNear(Function(6, {TValue::C(w.real(), w.imag())}, TValueType::Complex).Complex, std::acos(w), 64);
  // complex log of 0: -infinity real part
  const TValue log0 = Function(16, {TValue::C(0, 0)}, TValueType::Complex);
  // The real part must be exactly negative infinity; the imaginary part is not checked.
  EXPECT_EQ(log0.Complex.real(), -std::numeric_limits<long double>::infinity());
  // recip of 0 gives infinities or NaN, never a trap
  const TValue r0 = Function(24, {TValue::C(0, 0)}, TValueType::Complex);
  // Only the real part is checked, for being non-finite, so an infinity and a NaN both pass.
  EXPECT_FALSE(std::isfinite(r0.Complex.real()));
}

TEST_P(TemplateTest, ComplexToFloatAndAtan2Conventions) {
  struct TCase {
    int Function;
    TComplex Z;
    long double Expected;
  };
  // Each case holds a function code, a complex input and the expected float. The angle cases
  // differ from std::atan2 at the axes: (0, 0) gives -π/2 rather than 0, and (-1, 0) gives -π
  // rather than π. The infinite inputs pin further conventions, including NaN for (-∞, ∞).
  const TCase cases[] = {
      {19, {3, -4}, 5},           {48, {3, -4}, 3},           {49, {3, -4}, -4},
      {50, {0, 0}, -kPi / 2},     {50, {0, 2}, kPi / 2},      {50, {0, -2}, -kPi / 2},
      {50, {-1, 0}, -kPi},        {50, {-1, 1}, 3 * kPi / 4}, {50, {-1, -1}, -3 * kPi / 4},
      {50, {2, -2}, -kPi / 4},    {50, {1, 0}, 0},
      {50, {0, kInf}, kPi / 2},   {50, {-kInf, 0}, -kPi},     {50, {-kInf, 5}, kPi},
      {50, {-kInf, kInf}, kNaN},  {50, {kInf, kInf}, kPi / 4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "function " << c.Function << " of (" << static_cast<double>(c.Z.real()) << ", "
                                    << static_cast<double>(c.Z.imag()) << ")");
    // The reference values are long double, so a 2-ulp relative tolerance accepts results rounded
    // to the cells' precision.
    ExpectNear(Function(c.Function, {TValue::C(c.Z.real(), c.Z.imag())}, TValueType::Float).Float, c.Expected, 2);
  }
}

TEST_P(TemplateTest, ComplexRounding) {
  struct TCase {
    int Function;
    TComplex Z, Expected;
  };
  // Each part is rounded on its own. The expectations are whole numbers, so EXPECT_EQ applies;
  // (0.49, -0.51) becomes (0, -1), with each part rounding on its own side of one half.
  const TCase cases[] = {
      {26, {2.7L, -2.2L}, {2, -3}}, {25, {2.2L, -2.7L}, {3, -2}}, {27, {-2.7L, 2.7L}, {-2, 2}},
      {28, {-2.5L, 2.5L}, {-2, 3}}, {28, {0.49L, -0.51L}, {0, -1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Function);
    // The inputs are not passed through Cell, since rounding them to double cannot move any of
    // them across a rounding boundary.
    EXPECT_EQ(Function(c.Function, {TValue::C(c.Z.real(), c.Z.imag())}, TValueType::Complex).Complex, c.Expected);
  }
}

TEST_P(TemplateTest, FloatToComplex) {
  // The three conversions of 2.5 put it in the real part, or in the imaginary part with either
  // sign. All results are exact.
  EXPECT_EQ(Function(69, {TValue::F(2.5L)}, TValueType::Complex).Complex, TComplex(2.5L, 0));
  EXPECT_EQ(Function(71, {TValue::F(2.5L)}, TValueType::Complex).Complex, TComplex(0, 2.5L));
  EXPECT_EQ(Function(72, {TValue::F(2.5L)}, TValueType::Complex).Complex, TComplex(0, -2.5L));
}

// ---------------------------------------------------------------- int and bool

TEST_P(TemplateTest, IntOperators) {
  struct TCase {
    TBinaryOperator Op;
    std::int32_t Left, Right, Expected;
  };
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // Each case holds an operator, the two int32 operands and the expected value; comparisons give 0
  // or 1. The table expects wrapping addition, 7 modulo 0 to leave 7, and kMin modulo -1 to give
  // 0.
  const TCase cases[] = {
      {TBinaryOperator::Add, 7, -9, -2},         {TBinaryOperator::Subtract, 7, -9, 16},    {TBinaryOperator::Multiply, -7, 9, -63},
      {TBinaryOperator::Add, 0x7FFFFFFF, 1, kMin},  // wraps
      {TBinaryOperator::Modulo, 7, 3, 1},        {TBinaryOperator::Modulo, -7, 3, -1},      {TBinaryOperator::Modulo, 7, 0, 7},
      {TBinaryOperator::Modulo, kMin, -1, 0},    {TBinaryOperator::Modulo, 7, -1, 0},
      {TBinaryOperator::Equal, 3, 3, 1},         {TBinaryOperator::Equal, 3, 4, 0},         {TBinaryOperator::NotEqual, 3, 4, 1},
      {TBinaryOperator::Less, -3, 2, 1},         {TBinaryOperator::Less, 2, 2, 0},          {TBinaryOperator::LessEqual, 2, 2, 1},
      {TBinaryOperator::Greater, 2, -3, 1},      {TBinaryOperator::GreaterEqual, -3, -3, 1}, {TBinaryOperator::GreaterEqual, -4, -3, 0},
  };
  TDoubleAccess select;
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(c.Op) << " " << c.Left << ", " << c.Right);
    // This relies on the enum order: any operator declared at or after Equal is treated as a
    // comparison and gives Bool.
    const bool comparison = c.Op >= TBinaryOperator::Equal;
    // Every int case takes the RightFirst template, with int types for both operands.
    const TTemplate n = select.BinaryTemplate(c.Op, TEvalOrder::RightFirst, comparison ? TValueType::Bool : TValueType::Int, TValueType::Int, TValueType::Int);
    // the generator: right into EAX, push eax, left into EAX, pop edx
    const TValue r = Harness.Run({TValue::I(c.Right), TValue::I(c.Left)}, {n}, comparison ? TValueType::Bool : TValueType::Int,
                                 {});
    if (comparison) {
      // A comparison's 0 or 1 expectation is turned into bool before it is compared with the Bool
      // result.
      EXPECT_EQ(r.Bool, c.Expected != 0);
    } else {
      EXPECT_EQ(r.Int, c.Expected);
    }
  }
}

TEST_P(TemplateTest, IntAndBoolFunctions) {
  // IntNegate is run directly by its template, while the other int functions go through their
  // function codes.
  EXPECT_EQ(Harness.Run({TValue::I(-7)}, {TTemplate::IntNegate}, TValueType::Int).Int, 7);
  EXPECT_EQ(Function(14, {TValue::I(-7)}, TValueType::Int).Int, 49);
  EXPECT_EQ(Function(18, {TValue::I(-7)}, TValueType::Int).Int, 7);
  EXPECT_EQ(Function(18, {TValue::I(7)}, TValueType::Int).Int, 7);
  EXPECT_EQ(Function(70, {TValue::I(-7)}, TValueType::Int).Int, -14);
  // Worked numbers: 1 * 134775813 + 1. For 100 the product 13477581300 exceeds 2^31, so the
  // expectation is computed in unsigned arithmetic, where wrapping is defined, and then cast.
  EXPECT_EQ(Function(51, {TValue::I(1)}, TValueType::Int).Int, 134775813 + 1);
  EXPECT_EQ(Function(51, {TValue::I(100)}, TValueType::Int).Int,
            static_cast<std::int32_t>(100u * 134775813u + 1u));
  EXPECT_EQ(Function(68, {TValue::I(-7)}, TValueType::Float).Float, -7);
  EXPECT_EQ(Function(69, {TValue::I(-7)}, TValueType::Complex).Complex, TComplex(-7, 0));
  // Each bool must convert to int, float and complex as 0 or 1, and BoolNot must flip it.
  for (bool b : {false, true}) {
    SCOPED_TRACE(b);
    EXPECT_EQ(Function(67, {TValue::B(b)}, TValueType::Int).Int, b ? 1 : 0);
    EXPECT_EQ(Function(68, {TValue::B(b)}, TValueType::Float).Float, b ? 1 : 0);
    EXPECT_EQ(Function(69, {TValue::B(b)}, TValueType::Complex).Complex, TComplex(b ? 1 : 0, 0));
    EXPECT_EQ(Harness.Run({TValue::B(b)}, {TTemplate::BoolNot}, TValueType::Bool).Bool, !b);
  }
}

// b is pushed first and a ends on top as the left operand, matching the RightFirst template chosen
// in run.
TEST_P(TemplateTest, BoolOperators) {
  TDoubleAccess select;
  for (bool a : {false, true}) {
    for (bool b : {false, true}) {
      // The lambda captures a, b and select by reference, so each call runs the current pair
      // through a freshly chosen template.
      const auto run = [&](TBinaryOperator op) {
        return Harness.Run({TValue::B(b), TValue::B(a)}, {select.BinaryTemplate(op, TEvalOrder::RightFirst, TValueType::Bool, TValueType::Bool, TValueType::Bool)},
                           TValueType::Bool)
            .Bool;
      };
      // The reference uses C++ bool operators, so all four input pairs are checked against the
      // full truth table.
      EXPECT_EQ(run(TBinaryOperator::Equal), a == b);
      EXPECT_EQ(run(TBinaryOperator::NotEqual), a != b);
      EXPECT_EQ(run(TBinaryOperator::And), a && b);
      EXPECT_EQ(run(TBinaryOperator::Or), a || b);
    }
  }
}

// ---------------------------------------------------------------- colours

void ExpectColor(const TValue& v, float r, float g, float b, float a, float tolerance = 1e-6f) {
  // Color[0..3] hold the red, green, blue and alpha channels as floats. The default tolerance of
  // 1e-6 suits float channels.
  EXPECT_NEAR(v.Color[0], r, tolerance);
  EXPECT_NEAR(v.Color[1], g, tolerance);
  EXPECT_NEAR(v.Color[2], b, tolerance);
  EXPECT_NEAR(v.Color[3], a, tolerance);
}

TEST_P(TemplateTest, ColorArithmetic) {
  // Both colours use fractions with few binary digits, so sums, differences and products of their
  // channels are exact floats.
  const TValue k1 = TValue::K(0.5f, 0.25f, 1.0f, 0.75f), k2 = TValue::K(0.125f, 0.5f, 0.25f, 0.5f);
  TDoubleAccess select;
  // colors: the right operand is pushed first, the left ends at [rsp]
  ExpectColor(Harness.Run({k2, k1}, {select.BinaryTemplate(TBinaryOperator::Add, TEvalOrder::RightFirst, TValueType::Color, TValueType::Color, TValueType::Color)}, TValueType::Color),
              0.625f, 0.75f, 1.25f, 1.25f);
  // The expected 1.25 channels in the sum and -0.25 here show that channels are not clamped to [0,
  // 1] after arithmetic.
  ExpectColor(
      Harness.Run({k2, k1}, {select.BinaryTemplate(TBinaryOperator::Subtract, TEvalOrder::RightFirst, TValueType::Color, TValueType::Color, TValueType::Color)}, TValueType::Color),
      0.375f, -0.25f, 0.75f, 0.25f);
  // The float factor is pushed first and the colour last, with k1's channels doubled.
  ExpectColor(Harness.Run({TValue::F(2), k1}, {TTemplate::ColorMultiply}, TValueType::Color), 1.0f, 0.5f, 2.0f, 1.5f);
  ExpectColor(Harness.Run({TValue::F(4), k1}, {TTemplate::ColorDivide}, TValueType::Color), 0.125f, 0.0625f, 0.25f, 0.1875f);
  // rgb(r, g, b), rgba(r, g, b, a): the first argument ends on top
  ExpectColor(Function(53, {TValue::F(0.1L), TValue::F(0.2L), TValue::F(0.3L)}, TValueType::Color), 0.1f, 0.2f, 0.3f, 1);
  // The fourth argument becomes alpha, whereas the three-argument form sets alpha to 1.
  ExpectColor(Function(54, {TValue::F(0.1L), TValue::F(0.2L), TValue::F(0.3L), TValue::F(0.4L)}, TValueType::Color), 0.1f,
              0.2f, 0.3f, 0.4f);
  // channels
  EXPECT_EQ(Function(57, {k1}, TValueType::Float).Float, 0.5L);
  // Each channel read comes back exact, because the colour's channels are exact in float.
  EXPECT_EQ(Function(58, {k1}, TValueType::Float).Float, 0.25L);
  EXPECT_EQ(Function(59, {k1}, TValueType::Float).Float, 1.0L);
  EXPECT_EQ(Function(60, {k1}, TValueType::Float).Float, 0.75L);
  // blend(k1, k2, r) = k1 (1 - r) + k2 r
  const TValue blended = Function(65, {k1, k2, TValue::F(0.25L)}, TValueType::Color);
  // With r = 0.25 the weights are 0.75 for k1 and 0.25 for k2; red, for example, is 0.5 * 0.75 +
  // 0.125 * 0.25 = 0.40625.
  ExpectColor(blended, 0.5f * 0.75f + 0.125f * 0.25f, 0.25f * 0.75f + 0.5f * 0.25f, 1.0f * 0.75f + 0.25f * 0.25f,
              0.75f * 0.75f + 0.5f * 0.25f);
  // compose(k1, k2, r): s = a2 r, alpha = a1 + s - a1 s, w = s / alpha
  const TValue composed = Function(66, {k1, k2, TValue::F(0.5L)}, TValueType::Color);
  // Worked numbers: s = 0.5 * 0.5 = 0.25, alpha = 0.75 + 0.25 - 0.1875 = 0.8125, and w = 0.25 /
  // 0.8125, about 0.3077.
  const float s = 0.25f, alpha = 0.75f + s - 0.75f * s, w = s / alpha;
  ExpectColor(composed, 0.5f * (1 - w) + 0.125f * w, 0.25f * (1 - w) + 0.5f * w, 1.0f * (1 - w) + 0.25f * w, alpha);
  // Both alphas are zero, so s and alpha are zero as well. The expectation is the first colour
  // unchanged with alpha 0, so no channel may turn into NaN.
  const TValue transparent = Function(66, {TValue::K(0.5f, 0.5f, 0.5f, 0), TValue::K(1, 1, 1, 0), TValue::F(1)},
                                      TValueType::Color);
  ExpectColor(transparent, 0.5f, 0.5f, 0.5f, 0);
}

TEST_P(TemplateTest, HslConversions) {
  // hsl(h, s, l) with hue in sextants
  ExpectColor(Function(55, {TValue::F(0), TValue::F(1), TValue::F(0.5L)}, TValueType::Color), 1, 0, 0, 1);
  // Hue counts in sextants from 0 to 6, so a hue of 2 with full saturation and half luminance is
  // pure green.
  ExpectColor(Function(55, {TValue::F(2), TValue::F(1), TValue::F(0.5L)}, TValueType::Color), 0, 1, 0, 1);
  // Luminance 0.25 halves the blue that hue 4 would give at 0.5.
  ExpectColor(Function(55, {TValue::F(4), TValue::F(1), TValue::F(0.25L)}, TValueType::Color), 0, 0, 0.5f, 1);
  // Worked numbers: l = 0.5 and s = 0.5 make max 0.75 and min 0.25, and hue 1 puts red and green
  // at max.
  ExpectColor(Function(55, {TValue::F(1), TValue::F(0.5L), TValue::F(0.5L)}, TValueType::Color), 0.75f, 0.75f, 0.25f, 1);
  // With saturation 0 every channel equals the luminance 0.6, whatever the hue. The fourth
  // argument becomes alpha.
  ExpectColor(Function(56, {TValue::F(3), TValue::F(0), TValue::F(0.6L), TValue::F(0.3L)}, TValueType::Color), 0.6f, 0.6f,
              0.6f, 0.3f);
  // Zero luminance gives black for any hue and saturation.
  ExpectColor(Function(55, {TValue::F(1), TValue::F(1), TValue::F(0)}, TValueType::Color), 0, 0, 0, 1);
  // hue, sat, lum back from a colour
  const TValue orange = TValue::K(1.0f, 0.5f, 0.0f, 1.0f);
  // Orange (1, 0.5, 0) has red as max and blue as min, so its hue is (0.5 - 0) / 1 = 0.5 sextants.
  // Saturation is 1 and luminance 0.5.
  EXPECT_NEAR(static_cast<double>(Function(61, {orange}, TValueType::Float).Float), 0.5, 1e-6);
  EXPECT_NEAR(static_cast<double>(Function(62, {orange}, TValueType::Float).Float), 1.0, 1e-6);
  EXPECT_NEAR(static_cast<double>(Function(63, {orange}, TValueType::Float).Float), 0.5, 1e-6);
  const TValue magenta = TValue::K(0.8f, 0.2f, 0.6f, 1.0f);
  // Worked numbers: max 0.8, min 0.2, chroma 0.6. The hue is (0.2 - 0.6) / 0.6 = -2/3, wrapped to
  // 5 + 1/3. The saturation is 0.6 / (1 - |2 * 0.5 - 1|) = 0.6.
  EXPECT_NEAR(static_cast<double>(Function(61, {magenta}, TValueType::Float).Float), 5.0 + 1.0 / 3, 1e-5);
  EXPECT_NEAR(static_cast<double>(Function(62, {magenta}, TValueType::Float).Float), 0.6 / 1.0, 1e-5);
  // A grey has zero chroma, and its hue must come out exactly 0.
  EXPECT_EQ(Function(61, {TValue::K(0.3f, 0.3f, 0.3f, 1)}, TValueType::Float).Float, 0);
  // values below other x87 registers survive the call into the conversion routine
  const TValue deep = Harness.Run({TValue::F(10), TValue::F(20), orange}, {TTemplate::ColorHue, TTemplate::FloatAdd, TTemplate::FloatAdd}, TValueType::Float);
  // The hue 0.5 of orange is added to the 20 and 10 below it, giving 30.5. Both values must
  // survive the conversion routine.
  EXPECT_NEAR(static_cast<double>(deep.Float), 30.5, 1e-6);
}

TEST_P(TemplateTest, MergeFunctions) {
  struct TCase {
    int Mode;
    float Below, Above, Expected;
  };
  // Each case holds a mode, one grey level for the lower colour and one for the upper, and the
  // expected grey level. Greys let one number check all three channels.
  const TCase cases[] = {
      {0, 0.3f, 0.6f, 0.6f},   {1, 0.5f, 0.6f, 0.3f},   {2, 0.5f, 0.5f, 0.75f},
      {3, 0.25f, 0.5f, 0.25f}, {3, 0.75f, 0.5f, 0.75f}, {3, 0.5f, 0.5f, 0.5f},
      {4, 0.5f, 0.25f, 0.375f}, {4, 0.5f, 0.75f, 0.625f}, {5, 0.5f, 0.25f, 0.25f},
      {5, 0.5f, 0.75f, 0.75f}, {6, 0.3f, 0.6f, 0.3f},   {7, 0.3f, 0.6f, 0.6f},
      {8, 0.3f, 0.5f, 0.2f},   {13, 0.75f, 0.75f, 1.0f}, {13, 0.25f, 0.5f, 0.75f},
      {14, 0.25f, 0.5f, 0.0f}, {14, 0.5f, 0.25f, 0.25f},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Mode);
    const TValue below = TValue::K(c.Below, c.Below, c.Below, 0.2f);
    const TValue above = TValue::K(c.Above, c.Above, c.Above, 0.9f);
    // The function code is 29 plus the mode, and the lower colour is the first argument. Every
    // expectation keeps the upper colour's alpha of 0.9, not the lower's 0.2.
    const TValue r = Function(29 + c.Mode, {below, above}, TValueType::Color);
    ExpectColor(r, c.Expected, c.Expected, c.Expected, 0.9f);
  }
  // channel merges
  const TValue below = TValue::K(0.1f, 0.2f, 0.3f, 1), above = TValue::K(0.7f, 0.8f, 0.9f, 0.5f);
  // Each channel merge takes one channel and the alpha from the upper colour and keeps the other
  // two channels from the lower one.
  ExpectColor(Function(29 + 16, {below, above}, TValueType::Color), 0.7f, 0.2f, 0.3f, 0.5f);
  ExpectColor(Function(29 + 17, {below, above}, TValueType::Color), 0.1f, 0.8f, 0.3f, 0.5f);
  ExpectColor(Function(29 + 18, {below, above}, TValueType::Color), 0.1f, 0.2f, 0.9f, 0.5f);
  // hue of above with saturation and luminance of below
  const TValue red = TValue::K(1, 0, 0, 1), darkGreen = TValue::K(0, 0.5f, 0, 1);
  // Dark green has saturation 1 and luminance 0.25. Red's hue 0 at those values gives (0.5, 0, 0).
  ExpectColor(Function(29 + 9, {darkGreen, red}, TValueType::Color), 0.5f, 0, 0, 1);
  // saturation of above with hue and luminance of below (a grey has hue 0)
  const TValue grey = TValue::K(0.5f, 0.5f, 0.5f, 1);
  // Red's saturation 1 with the grey's hue 0 and luminance 0.5 gives full red; swapping the
  // arguments (next line) gives saturation 0, hence grey.
  ExpectColor(Function(29 + 10, {grey, red}, TValueType::Color), 1, 0, 0, 1);
  ExpectColor(Function(29 + 10, {red, grey}, TValueType::Color), 0.5f, 0.5f, 0.5f, 1);
  // The lower colour has hue 0, luminance 0.5 and saturation 0.5. Taking the upper colour's
  // saturation of 1 gives (1, 0, 0).
  ExpectColor(Function(29 + 10, {TValue::K(0.75f, 0.25f, 0.25f, 1), TValue::K(0, 0.5f, 0, 1)}, TValueType::Color), 1, 0, 0,
              1);
  // hue and saturation of above with luminance of below
  ExpectColor(Function(29 + 11, {grey, TValue::K(0, 0, 1, 1)}, TValueType::Color), 0, 0, 1, 1);
  // luminance of above with hue and saturation of below
  ExpectColor(Function(29 + 12, {darkGreen, red}, TValueType::Color), 0, 1, 0, 1);
  // hsladd: hues add modulo six, saturation and luminance add around one half
  const TValue hslAdded = Function(29 + 15, {TValue::K(1, 0, 0, 1), TValue::K(0, 1, 0, 1)}, TValueType::Color);
  // Red's hue 0 plus green's hue 2 gives hue 2. The two luminances of 0.5, added around one half,
  // stay 0.5, so the result is pure green.
  ExpectColor(hslAdded, 0, 1, 0, 1);
}

}  // namespace
}  // namespace zb::test
