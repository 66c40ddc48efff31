// The stack analysis on small hand-built trees: the register need, the evaluation
// order it picks, when it parks a value or spills arguments into temporaries, and
// how a strict plan (the sections that keep Z in registers) fails instead.
//
// Register counts at double precision: a complex product needs its four operand
// registers and two more, so x*y needs 6, (x*y)*(z*w) needs 8 (the right product
// evaluated first, then the left one on top of its two registers).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codegen/CompStackAnalysis.h"

namespace zb {
namespace {

class StackAnalysisTest : public ::testing::Test {
 protected:
  TExpressionPtr Variable(TValueType type) {
    auto& node = Storage.Add(std::make_unique<TVariableNode>("v" + std::to_string(Storage.Count()), type, 1, 1));
    return std::make_unique<TStorageExpression>(1, 1, &node);
  }
  static TExpressionPtr Binary(TExpressionPtr left, TBinaryOperator op, TExpressionPtr right, TValueType type) {
    auto node = std::make_unique<TBinaryOperatorExpression>(1, 1, std::move(left), op, std::move(right));
    node->SetReturnType(type);
    return node;
  }
  static TExpressionPtr Call(TFunctionCode function, std::vector<TExpressionPtr> arguments, TValueType type) {
    auto node = std::make_unique<TFunctionExpression>(1, 1, function);
    for (TExpressionPtr& argument : arguments) node->Arguments().push_back(std::move(argument));
    node->SetReturnType(type);
    return node;
  }
  TExpressionPtr Product() {  // x*y: 6 registers
    return Binary(Variable(TValueType::Complex), TBinaryOperator::Multiply, Variable(TValueType::Complex),
                  TValueType::Complex);
  }
  TExpressionPtr ProductOfProducts() {  // (x*y)*(z*w): 8 registers
    return Binary(Product(), TBinaryOperator::Multiply, Product(), TValueType::Complex);
  }
  int Temporaries() const {
    int count = 0;
    for (std::size_t i = 0; i < Storage.Count(); ++i)
      count += Storage.Items(i).NodeKind() == TStorageNodeKind::TempVariable;
    return count;
  }

  TDoubleAccess Access;
  TStorageList Storage;
  TStackPlan Plan;
  TStackAnalysis Analysis{Access, TPrecision::Double, Storage, Plan};
};

TEST_F(StackAnalysisTest, EvaluatesTheRightOperandFirstWhileItFits) {
  TExpressionPtr sum = Binary(Variable(TValueType::Float), TBinaryOperator::Add, Variable(TValueType::Float),
                              TValueType::Float);
  ASSERT_TRUE(Analysis.Plan(*sum, {}));
  EXPECT_EQ(Plan.Of(*sum).Need, 2);
  EXPECT_EQ(Plan.Of(*sum).EvalOrder, TEvalOrder::RightFirst);
  TExpressionPtr product = ProductOfProducts();
  ASSERT_TRUE(Analysis.Plan(*product, {}));
  EXPECT_EQ(Plan.Of(*product).Need, 8);
  EXPECT_EQ(Plan.Of(*product).EvalOrder, TEvalOrder::RightFirst);
  EXPECT_EQ(Plan.TempCount(), 0);
}

TEST_F(StackAnalysisTest, EvaluatesTheLeftOperandFirstWhenOnlyThatFits) {
  // ((x*y)*(z*w))*v: the left needs 8, so v cannot wait below it
  TExpressionPtr node = Binary(ProductOfProducts(), TBinaryOperator::Multiply, Variable(TValueType::Complex),
                               TValueType::Complex);
  ASSERT_TRUE(Analysis.Plan(*node, {}));
  EXPECT_EQ(Plan.Of(*node).EvalOrder, TEvalOrder::LeftFirst);
  EXPECT_EQ(Plan.Of(*node).Need, 8);
  EXPECT_EQ(Temporaries(), 0);
}

TEST_F(StackAnalysisTest, ParksTheLeftOperandWhenNeitherOrderFits) {
  TExpressionPtr node = Binary(ProductOfProducts(), TBinaryOperator::Multiply, ProductOfProducts(),
                               TValueType::Complex);
  ASSERT_TRUE(Analysis.Plan(*node, {}));
  EXPECT_EQ(Plan.Of(*node).EvalOrder, TEvalOrder::LeftParked);
  EXPECT_EQ(Plan.Of(*node).Temp, 0);
  EXPECT_EQ(Plan.Of(*node).Need, 8);
  EXPECT_EQ(Plan.TempCount(), 1);
  ASSERT_NE(Storage.FindTemporary(0), nullptr);
  EXPECT_EQ(Storage.FindTemporary(0)->ValueType(), TValueType::Complex);
}

// rgba of four floats that each need all eight registers: every argument but the
// last is spilled into a temporary of its own.
TEST_F(StackAnalysisTest, SpillsArgumentsThatDoNotFitTogether) {
  std::vector<TExpressionPtr> arguments;
  for (int i = 0; i < 4; ++i) {
    std::vector<TExpressionPtr> complex;
    complex.push_back(ProductOfProducts());
    arguments.push_back(Call(TFunctionCode::Cabs, std::move(complex), TValueType::Float));
  }
  TExpressionPtr call = Call(TFunctionCode::Rgba, std::move(arguments), TValueType::Color);
  ASSERT_TRUE(Analysis.Plan(*call, {}));
  EXPECT_EQ(Plan.Of(*call).ArgMode, TArgumentMode::Spilled);
  EXPECT_EQ(Plan.Of(*call).Temp, 0);
  EXPECT_EQ(Plan.TempCount(), 3);
  EXPECT_EQ(Temporaries(), 3);
  EXPECT_EQ(Plan.Of(*call).Need, 8);
}

// A strict plan for six registers: what fits is planned as usual, what would need
// a temporary fails and adds none.
TEST_F(StackAnalysisTest, AStrictPlanFailsInsteadOfAddingTemporaries) {
  const TStackLimits strict{.Registers = kRegisterCount - 2, .Strict = true};
  TExpressionPtr fits = Product();
  EXPECT_TRUE(Analysis.Plan(*fits, strict));
  TExpressionPtr deep = ProductOfProducts();
  EXPECT_FALSE(Analysis.Plan(*deep, strict));
  EXPECT_EQ(Plan.TempCount(), 0);
  EXPECT_EQ(Temporaries(), 0);
  // the same tree fits eight registers without a temporary
  EXPECT_TRUE(Analysis.Plan(*deep, {}));
  EXPECT_EQ(Plan.Of(*deep).EvalOrder, TEvalOrder::RightFirst);
}

// At extended precision a store keeps one register more (fld st(0); fstp).
TEST_F(StackAnalysisTest, TheExtendedStoreNeedsARegisterMore) {
  TExtendedAccess extended;
  TStackPlan plan;
  TStackAnalysis analysis(extended, TPrecision::Extended, Storage, plan);
  TExpressionPtr target = Variable(TValueType::Complex);
  TExpressionPtr value = Variable(TValueType::Complex);
  TExpressionPtr assignment =
      Binary(std::move(target), TBinaryOperator::Assign, std::move(value), TValueType::Complex);
  ASSERT_TRUE(analysis.Plan(*assignment, {}));
  EXPECT_EQ(plan.Of(*assignment).Need, 3);
  ASSERT_TRUE(Analysis.Plan(*assignment, {}));
  EXPECT_EQ(Plan.Of(*assignment).Need, 2);
}

}  // namespace
}  // namespace zb
