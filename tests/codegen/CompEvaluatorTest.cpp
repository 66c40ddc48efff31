// Constant folding by execution at every precision.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "TemplateHarness.h"
#include "codegen/CompEvaluator.h"

namespace zb {
namespace {

TEvaluatorValue F(long double x) {
  TEvaluatorValue v;
  v.Type = TValueType::Float;
  v.Real[0] = x;
  return v;
}
TEvaluatorValue C(long double re, long double im) {
  TEvaluatorValue v;
  v.Type = TValueType::Complex;
  v.Real[0] = re;
  v.Real[1] = im;
  return v;
}
TEvaluatorValue I(std::int32_t x) {
  TEvaluatorValue v;
  v.Type = TValueType::Int;
  v.Int = x;
  return v;
}
TEvaluatorValue B(bool x) {
  TEvaluatorValue v;
  v.Type = TValueType::Bool;
  v.Bool = x;
  return v;
}

TEST(OptimizerEvaluator, FoldsAtTheFormulasPrecision) {
  TOptimizerEvaluator dbl(TPrecision::Double), ext(TPrecision::Extended);
  // At double precision the quotient rounds to the double 1/3 and is widened back to long double,
  // so it differs from the long double 1/3 checked next.
  EXPECT_EQ(dbl.FoldBinary(TBinaryOperator::Divide, F(1), F(3), TValueType::Float).Real[0], static_cast<long double>(1.0 / 3.0));
  // The extended-precision quotient is checked only outside valgrind, the same condition the
  // fpu-state test skips on.
  if (!test::UnderValgrind()) {
    EXPECT_EQ(ext.FoldBinary(TBinaryOperator::Divide, F(1), F(3), TValueType::Float).Real[0], 1.0L / 3.0L);
  }
  // x / 4 becomes x * 0.25 with the constant computed by the generated code
  EXPECT_EQ(dbl.FoldBinary(TBinaryOperator::Divide, F(1), F(4), TValueType::Float).Real[0], 0.25L);
  // (1 + 2i)(3 - i) = 3 - i + 6i - 2i^2 = 5 + 5i, so both parts are 5.
  const TEvaluatorValue z = dbl.FoldBinary(TBinaryOperator::Multiply, C(1, 2), C(3, -1), TValueType::Complex);
  EXPECT_EQ(z.Real[0], 5);
  EXPECT_EQ(z.Real[1], 5);
  // Negating 1 - 2i flips the imaginary part to 2.
  EXPECT_EQ(dbl.FoldUnary(TUnaryOperator::Negate, C(1, -2), TValueType::Complex).Real[1], 2);
  // Modulus yields the squared magnitude as a Float: 3^2 + 4^2 = 25, not 5.
  EXPECT_EQ(dbl.FoldUnary(TUnaryOperator::Modulus, C(3, 4), TValueType::Float).Real[0], 25);
  // An integer modulo by zero folds without trapping and gives back the dividend 7.
  EXPECT_EQ(dbl.FoldBinary(TBinaryOperator::Modulo, I(7), I(0), TValueType::Int).Int, 7);
  EXPECT_EQ(dbl.FoldBinary(TBinaryOperator::Subtract, I(7), I(10), TValueType::Int).Int, -3);
  EXPECT_TRUE(dbl.FoldBinary(TBinaryOperator::Less, F(1), F(2), TValueType::Bool).Bool);
  EXPECT_FALSE(dbl.FoldBinary(TBinaryOperator::Less, F(2), F(1), TValueType::Bool).Bool);
  EXPECT_TRUE(dbl.FoldBinary(TBinaryOperator::Or, B(false), B(true), TValueType::Bool).Bool);
  EXPECT_FALSE(dbl.FoldUnary(TUnaryOperator::Not, B(true), TValueType::Bool).Bool);
  const TEvaluatorValue sine[] = {F(0.5L)};
  // The extended-precision fold of code 0 on 0.5 is held to within 1e-16 of std::sin(0.5).
  EXPECT_NEAR(static_cast<double>(ext.FoldFunction(static_cast<TFunctionCode>(0), sine, TValueType::Float).Real[0]), std::sin(0.5), 1e-16);
  const TEvaluatorValue zero[] = {C(3, 4)};
  // Code 23 on 3 + 4i folds to 0 + 0i; the same operand array then feeds code 22, which keeps the
  // imaginary part 4.
  const TEvaluatorValue folded = dbl.FoldFunction(static_cast<TFunctionCode>(23), zero, TValueType::Complex);
  EXPECT_EQ(folded.Real[0], 0);
  EXPECT_EQ(folded.Real[1], 0);
  EXPECT_EQ(dbl.FoldFunction(static_cast<TFunctionCode>(22), zero, TValueType::Complex).Real[1], 4);  // ident
  const TEvaluatorValue rounding[] = {F(-2.5L)};
  // The Float -2.5 folds to the Int -2 under code 28.
  EXPECT_EQ(dbl.FoldFunction(static_cast<TFunctionCode>(28), rounding, TValueType::Int).Int, -2);
  TEvaluatorValue k1, k2;
  k1.Type = k2.Type = TValueType::Color;
  // Each colour has four float components, all 0.25 in k1 and 0.5 in k2; the comma operator keeps
  // both assignments inside the loop body.
  for (int i = 0; i < 4; ++i) k1.Color[i] = 0.25f, k2.Color[i] = 0.5f;
  // Addition is per component: 0.25 + 0.5 = 0.75 in every channel, checked on the fourth.
  const TEvaluatorValue sum = dbl.FoldBinary(TBinaryOperator::Add, k1, k2, TValueType::Color);
  EXPECT_EQ(sum.Color[3], 0.75f);
  // A colour times a Float scales each component: 0.25 * 2 = 0.5.
  const TEvaluatorValue scaled = dbl.FoldBinary(TBinaryOperator::Multiply, k1, F(2), TValueType::Color);
  EXPECT_EQ(scaled.Color[0], 0.5f);
}

TEST(OptimizerEvaluator, NeverTrapsAndLeavesTheCallersFpuStateAlone) {
  if (test::UnderValgrind()) GTEST_SKIP() << "valgrind does not emulate the x87 control and status words";
  TOptimizerEvaluator dbl(TPrecision::Double);
  std::uint16_t before = 0, after = 0, status = 0;
  // fnclex clears the x87 exception flags first, so the status word read afterwards reflects only
  // the folds below.
  asm volatile("fnclex");
  // The control word is saved so it can be compared after the folds; any rounding or masking
  // change the evaluator makes must be undone by then.
  asm volatile("fnstcw %0" : "=m"(before));
  const TEvaluatorValue big[] = {F(20000)};
  // Code 17 on 20000 overflows to +infinity, 1/0 gives infinity and code 15 on -1 gives NaN, each
  // returned as a value rather than raising a trap.
  EXPECT_EQ(dbl.FoldFunction(static_cast<TFunctionCode>(17), big, TValueType::Float).Real[0], std::numeric_limits<long double>::infinity());
  EXPECT_TRUE(std::isinf(dbl.FoldBinary(TBinaryOperator::Divide, F(1), F(0), TValueType::Float).Real[0]));
  const TEvaluatorValue negative[] = {F(-1)};
  EXPECT_TRUE(std::isnan(dbl.FoldFunction(static_cast<TFunctionCode>(15), negative, TValueType::Float).Real[0]));
  asm volatile("fnstcw %0" : "=m"(after));
  asm volatile("fnstsw %0" : "=m"(status));
  EXPECT_EQ(before, after);
  // The low six status bits are the x87 exception flags; they must be clear even though the folds
  // above produced infinities and a NaN.
  EXPECT_EQ(status & 0x3F, 0);
}

TEST(OptimizerEvaluator, GrowsItsScratchForManyOperands) {
  TOptimizerEvaluator dbl(TPrecision::Double);
  // Four Float operands; the Color result takes its channels from them in order, so channel 0 is
  // 0.5 and channel 3 is 1.
  std::vector<TEvaluatorValue> arguments = {F(0.5L), F(0.25L), F(0.125L), F(1)};
  const TEvaluatorValue color = dbl.FoldFunction(static_cast<TFunctionCode>(54), arguments, TValueType::Color);  // rgba
  EXPECT_EQ(color.Color[0], 0.5f);
  EXPECT_EQ(color.Color[3], 1.0f);
}

// A stand-in number processor: reals are long doubles, the stack a vector. It
// checks the calling convention of the arbitrary-precision back end for real.
struct TFakeProcessor {
  long double Transfer[4];  // at offset 0, as the transfer area
  // Operand stack whose back() is the top, so the last push is the first pop.
  std::vector<long double> Stack;
  // Counts only pushes and pops.
  int Calls = 0;
};

// Pushes a copy of the long double behind number.
void FakePush(TFakeProcessor* p, const long double* number) {
  ++p->Calls;
  p->Stack.push_back(*number);
}
// Pops the top into *number; the stack must not be empty.
void FakePop(TFakeProcessor* p, long double* number) {
  ++p->Calls;
  *number = p->Stack.back();
  p->Stack.pop_back();
}
// Copies the top without popping it, leaving the depth unchanged.
void FakeStore(TFakeProcessor* p, long double* number) { *number = p->Stack.back(); }
// Swaps the top with the entry n places below it; n = 0 swaps the top with itself, and n must be
// smaller than the depth.
void FakeExchange(TFakeProcessor* p, std::int32_t n) {
  std::swap(p->Stack.back(), p->Stack[p->Stack.size() - 1 - static_cast<std::size_t>(n)]);
}
// Ignores its arguments, so copies leave the stack untouched.
void FakeCopy(TFakeProcessor*, void*, std::int32_t, std::int32_t, std::int32_t) {}
void FakeReset(void* p) { static_cast<TFakeProcessor*>(p)->Stack.clear(); }  // called from C++
// Pops the top and adds it into the new top: {1.25, 2.5} becomes {3.75}.
void FakeAdd(TFakeProcessor* p, std::int32_t) {
  const long double t = p->Stack.back();
  p->Stack.pop_back();
  p->Stack.back() += t;
}
// FloatTopLess: T < U, result in AL
std::int32_t FakeLess(TFakeProcessor* p, std::int32_t) {
  // The first pop is the top T and the second U, so the result is 1 for T < U, and both entries
  // are consumed.
  const long double t = p->Stack.back();
  p->Stack.pop_back();
  const long double u = p->Stack.back();
  p->Stack.pop_back();
  return t < u ? 1 : 0;
}
// ColorMultiply (colour times float) as ToFpu: the float goes to the transfer area
std::int32_t FakeToFpu(TFakeProcessor* p, std::int32_t operand) {
  // Moves the top real into Transfer[0], where the x87 code reads it, and returns the operand
  // unchanged.
  p->Transfer[0] = p->Stack.back();
  p->Stack.pop_back();
  return operand;
}
// ColorRed as FromFpu: the x87 result arrives in the transfer area
std::int32_t FakeFromFpu(TFakeProcessor* p, std::int32_t operand) {
  // Pushes Transfer[0], where the x87 code left its result, onto the stack.
  p->Stack.push_back(p->Transfer[0]);
  return operand;
}
// IntToFloat, the int arrives as the second argument
void FakeIntToFloat(TFakeProcessor* p, std::int32_t value) { p->Stack.push_back(value); }

TEST(OptimizerEvaluator, CallsTheArbitraryPrecisionProcessor) {
  // Each routine is stored as an untyped pointer; the functions above all take the processor as
  // their first argument.
  THugeRoutineTable table;
  table.Push = reinterpret_cast<const void*>(&FakePush);
  table.Pop = reinterpret_cast<const void*>(&FakePop);
  table.Store = reinterpret_cast<const void*>(&FakeStore);
  table.Exchange = reinterpret_cast<const void*>(&FakeExchange);
  table.Copy = reinterpret_cast<const void*>(&FakeCopy);
  table.Reset = reinterpret_cast<const void*>(&FakeReset);
  // Template slots are indexed by TemplateNumber; only the five templates set below get a routine
  // here.
  auto set = [&table](TTemplate t, const void* routine) { table.Templates[TemplateNumber(t)] = routine; };
  set(TTemplate::FloatAdd, reinterpret_cast<const void*>(&FakeAdd));
  set(TTemplate::FloatTopLess, reinterpret_cast<const void*>(&FakeLess));
  set(TTemplate::IntToFloat, reinterpret_cast<const void*>(&FakeIntToFloat));
  set(TTemplate::ColorMultiply, reinterpret_cast<const void*>(&FakeToFpu));  // one transfer
  set(TTemplate::ColorRed, reinterpret_cast<const void*>(&FakeFromFpu));
  TFakeProcessor processor;
  processor.Stack = {99, 98};  // left over from earlier work: the evaluator resets the processor
  // The evaluator gets the table and the processor; results of real folds go to the numbers given
  // to SetResultNumbers.
  TOptimizerEvaluator huge(TPrecision::Arbitrary, &table, &processor);
  long double a = 1.25L, b = 2.5L, result = 0;
  TEvaluatorValue left, right;
  left.Type = right.Type = TValueType::Float;
  left.Number[0] = &a;
  right.Number[0] = &b;
  // Real results are stored into result; no number is given for an imaginary part.
  huge.SetResultNumbers(&result, nullptr);
  const TEvaluatorValue sum = huge.FoldBinary(TBinaryOperator::Add, left, right, TValueType::Float);
  // 1.25 + 2.5 = 3.75 through two FakePush calls, FakeAdd and a pop into result; the returned
  // value points at result rather than holding the number.
  EXPECT_EQ(result, 3.75L);
  EXPECT_EQ(sum.Number[0], &result);
  // Empty afterwards: the reset removed 99 and 98, and the pop into result took the sum.
  EXPECT_TRUE(processor.Stack.empty());
  // left on top: T < U is left < right through FloatTopLess
  EXPECT_TRUE(huge.FoldBinary(TBinaryOperator::Less, left, right, TValueType::Bool).Bool);
  // Reversed, 2.5 is on top and 2.5 < 1.25 is false.
  EXPECT_FALSE(huge.FoldBinary(TBinaryOperator::Less, right, left, TValueType::Bool).Bool);
  const TEvaluatorValue seven[] = {I(7)};
  // An Int 7 under code 68 leaves 7 in result.
  huge.FoldFunction(static_cast<TFunctionCode>(68), seven, TValueType::Float);
  EXPECT_EQ(result, 7);
  // colour templates reach their x87 code through the transfer area
  TEvaluatorValue color;
  color.Type = TValueType::Color;
  // Channels 0, 0.25, 0.5 and 0.75.
  for (int i = 0; i < 4; ++i) color.Color[i] = 0.25f * static_cast<float>(i);
  // FakeToFpu moves 2.5 into Transfer[0], so channel 3 becomes 0.75 * 2.5 = 1.875.
  const TEvaluatorValue scaled = huge.FoldBinary(TBinaryOperator::Multiply, color, right, TValueType::Color);
  EXPECT_EQ(scaled.Color[3], 0.75f * 2.5f);
  const TEvaluatorValue reds[] = {scaled};
  // The red channel of scaled is 0 * 2.5 = 0; it reaches result through FakeFromFpu pushing
  // Transfer[0].
  huge.FoldFunction(TFunctionCode::Red, reds, TValueType::Float);
  EXPECT_EQ(result, 0.0L);
  color.Color[0] = 0.5f;
  const TEvaluatorValue reds2[] = {color};
  huge.FoldFunction(TFunctionCode::Red, reds2, TValueType::Float);
  EXPECT_EQ(result, 0.5L);
  // integer templates run unchanged
  EXPECT_EQ(huge.FoldBinary(TBinaryOperator::Multiply, I(6), I(7), TValueType::Int).Int, 42);
  // Every fold above leaves the stack balanced.
  EXPECT_TRUE(processor.Stack.empty());
}

}  // namespace
}  // namespace zb
