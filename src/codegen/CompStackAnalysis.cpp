/*
 * Works out, bottom-up over one statement's expression tree, the peak number of x87 registers each
 * node needs, and records in the shared TStackPlan each node's need, evaluation order, argument
 * mode and temporary. Plan sets the limits and clears the failure flag, then Need recurses and
 * hands assignments, other binary operators and function calls to NeedAssignment, NeedBinary and
 * NeedFunction. Each of these plans the children first and then picks an order that fits the
 * limit. When nothing fits, a normal plan parks a value in a temporary; a strict plan sets the
 * failure flag instead.
 */
#include "codegen/CompStackAnalysis.h"

#include <algorithm>
#include <vector>

namespace zb {

namespace {

// Shorthand for RegistersOf: 2 for complex, 1 for float, 0 for any other type.
int R(TValueType type) { return RegistersOf(type); }

// Whether an expression assigns anything (has a side effect on other operands).
bool HasAssignment(TExpressionPtr& node) {
  // A null child counts as having no assignment.
  if (!node) return false;
  if (node->Kind() == TExpressionKind::BinaryOperator &&
      static_cast<const TBinaryOperatorExpression&>(*node).Operator() == TBinaryOperator::Assign)
    return true;
  // Depth-first over every child, so an assignment nested at any depth makes the whole subtree
  // count.
  std::vector<TExpressionPtr*> children;
  node->CollectChildren(children);
  for (TExpressionPtr* child : children)
    if (HasAssignment(*child)) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------- TStackPlan

const TNodePlan& TStackPlan::Of(const TExpression& node) const {
  // Nodes the analysis never visited all share this one default plan, so the returned reference
  // stays valid and is never written through.
  static const TNodePlan kDefault;
  const auto found = FNodes.find(&node);
  return found == FNodes.end() ? kDefault : found->second;
}

// Hands out a block of count consecutive numbers and returns the first; for example, with 5
// already used, NextTemp(3) returns 5 and the next call starts at 8.
int TStackPlan::NextTemp(int count) {
  const int first = FTempCount;
  FTempCount += count;
  return first;
}

// Only the plan is reset; temporaries already added to the storage list stay there, and AddTemp
// reuses them when the numbers come round again.
void TStackPlan::Clear() {
  FNodes.clear();
  FTempCount = 0;
}

// ---------------------------------------------------------------- TStackAnalysis

TStackAnalysis::TStackAnalysis(const TProcessorAccess& access, TPrecision precision, TStorageList& storage,
                               TStackPlan& plan)
    : FAccess(access), FPrecision(precision), FStorage(storage), FPlan(plan) {}

// The result is false both when the root's peak exceeds the limit and when a strict plan needed a
// temporary or a changed order; plan entries are written either way.
bool TStackAnalysis::Plan(TExpression& statement, TStackLimits limits) {
  FLimits = limits;
  FFailed = false;
  return Need(statement) <= FLimits.Registers && !FFailed;
}

// After a Clear the numbers start again, so an existing temporary with this number is kept with
// the type it was first given.
int TStackAnalysis::AddTemp(TValueType type) {
  const int number = FPlan.NextTemp();
  if (FStorage.FindTemporary(number) == nullptr) FStorage.Add(std::make_unique<TTempVariableNode>(number, type));
  return number;
}

// Need(node): the registers the node needs at its peak.
int TStackAnalysis::Need(TExpression& node) {
  // Kinds that no case handles keep a need of 0.
  int need = 0;
  switch (node.Kind()) {
    case TExpressionKind::UnaryOperator: {
      auto& unary = static_cast<TUnaryOperatorExpression&>(node);
      const TValueType operand = unary.Operand()->GetReturnType();
      const int extra = FAccess.ExtraRegisters(FAccess.UnaryTemplate(unary.Operator(), operand));
      // The peak is the largest of the result, the operand's own peak, and the operand held plus
      // the template's extra registers; a float operand with need 3 and extra 2 gives max(1,
      // max(3, 1 + 2)) = 3.
      need = std::max(R(unary.GetReturnType()), std::max(Need(*unary.Operand()), R(operand) + extra));
      break;
    }
    case TExpressionKind::BinaryOperator: {
      auto& binary = static_cast<TBinaryOperatorExpression&>(node);
      if (binary.Operator() == TBinaryOperator::Assign)
        need = NeedAssignment(binary);
      else if (binary.Operator() == TBinaryOperator::Sequence)
        need = std::max(Need(*binary.Left()), Need(*binary.Right()));
      else
        need = NeedBinary(binary);
      break;
    }
    case TExpressionKind::Function:
      need = NeedFunction(static_cast<TFunctionExpression&>(node));
      break;
    case TExpressionKind::Keyword: {
      auto& keyword = static_cast<TKeywordExpression&>(node);
      // A type keyword's expression is not evaluated, so it costs no registers.
      if (keyword.Expression() != nullptr && !IsTypeKeyword(keyword.Keyword())) need = Need(*keyword.Expression());
      break;
    }
    case TExpressionKind::Storage: {
      auto& reference = static_cast<TStorageExpression&>(node);
      // Each index is evaluated on its own before the element is loaded, so the need is the
      // largest of the value and any single index, not their sum.
      need = R(reference.Node()->ValueType());
      for (TExpressionPtr& index : reference.Indexes()) need = std::max(need, Need(*index));
      break;
    }
    case TExpressionKind::Predefined:
    case TExpressionKind::Constant:
    case TExpressionKind::Literal:
    case TExpressionKind::String:
      need = R(node.GetReturnType());
      break;
    default:
      break;
  }
  // Every visited node gets an entry, including the ones the specialised methods plan, so the
  // emitter can read any node's peak.
  FPlan.For(node).Need = need;
  return need;
}

// The value first, then the element address (the extended store needs one register
// more); a value that would not fit beside the index expressions is parked.
int TStackAnalysis::NeedAssignment(TBinaryOperatorExpression& node) {
  const TValueType type = node.Right()->GetReturnType();
  const int v = Need(*node.Right());
  int d = R(type);
  // Storing an extended-precision real takes one extra register.
  if (FPrecision == TPrecision::Extended && IsReal(type)) d += 1;
  const int result = std::max(d, v);
  // By default the value is evaluated first and the element address afterwards.
  FPlan.For(node).EvalOrder = TEvalOrder::RightFirst;
  if (node.Left()->Kind() == TExpressionKind::Storage) {
    auto& target = static_cast<TStorageExpression&>(*node.Left());
    if (!target.Indexes().empty()) {
      int a = 0;
      for (TExpressionPtr& index : target.Indexes()) a = std::max(a, Need(*index));
      // If the value held on the stack while the largest index is evaluated would overflow, the
      // value is parked instead.
      if (a + R(type) > FLimits.Registers) {
        if (FLimits.Strict) {
          FFailed = true;
          // One past the full register count, so this can never pass as fitting.
          return kRegisterCount + 1;
        }
        TNodePlan& plan = FPlan.For(node);
        plan.EvalOrder = TEvalOrder::LeftParked;
        plan.Temp = AddTemp(type);
        // With the value parked, the indexes are evaluated on their own.
        return std::max(result, a);
      }
      // For example, a complex value beside an index needing 3 gives max(result, 3 + 2) = 5.
      return std::max(result, a + R(type));
    }
  }
  return result;
}

// Right first where it fits, else left first, else the left parked in a temporary.
int TStackAnalysis::NeedBinary(TBinaryOperatorExpression& node) {
  const TValueType left = node.Left()->GetReturnType();
  const TValueType right = node.Right()->GetReturnType();
  int c = Need(*node.Left());
  int d = Need(*node.Right());
  TEvalOrder order = TEvalOrder::RightFirst;
  int temp = -1;
  // Right first means the right result stays on the stack while the left is evaluated: a left need
  // of 4 beside a float right gives 5, which fits a limit of 8.
  if (c + R(right) <= FLimits.Registers) {
    c += R(right);
  } else if (d + R(left) <= FLimits.Registers) {
    order = TEvalOrder::LeftFirst;
    d += R(left);
    // With an assignment in an operand the order decides what the other operand
    // sees; where the usual plan would go right first, a strict plan must not change it.
    if (FLimits.Strict && c + R(right) <= kRegisterCount && (HasAssignment(node.Left()) || HasAssignment(node.Right())))
      FFailed = true;
  } else {
    // Neither order fits, so the left result goes to memory and neither operand sits beside the
    // other; c and d stay unchanged.
    order = TEvalOrder::LeftParked;
    if (FLimits.Strict)
      FFailed = true;
    else
      temp = AddTemp(left);
  }
  TNodePlan& plan = FPlan.For(node);
  plan.EvalOrder = order;
  plan.Temp = temp;
  const int extra =
      FAccess.ExtraRegisters(FAccess.BinaryTemplate(node.Operator(), order, node.GetReturnType(), right, left));
  return std::max(R(node.GetReturnType()), std::max(R(left) + R(right) + extra, std::max(c, d)));
}

// Arguments from the last to the first while they fit; else the real arguments but
// the last are spilled into consecutive temporaries.
int TStackAnalysis::NeedFunction(TFunctionExpression& node) {
  auto& arguments = node.Arguments();
  // Print and Select evaluate each argument on its own, so only the largest single need counts and
  // no argument mode is planned.
  if (node.Function() == TFunctionCode::Print || node.Function() == TFunctionCode::Select) {
    int need = 0;
    for (TExpressionPtr& argument : arguments) need = std::max(need, Need(*argument));
    return need;
  }
  int b = 0, c = 0, s = 0;
  // Going from the last argument to the first, s holds the registers of the results already on the
  // stack. Two float arguments needing 2 and 3 give b = 3 for the last, then max(3, 2 + 1) = 3,
  // and s ends at 2.
  for (std::size_t i = arguments.size(); i-- > 0;) {
    const int n = Need(*arguments[i]);
    b = std::max(b, n + s);
    c = std::max(c, n);
    s += R(arguments[i]->GetReturnType());
  }
  TNodePlan& plan = FPlan.For(node);
  if (b <= FLimits.Registers) {
    plan.ArgMode = TArgumentMode::OnStack;
    // All arguments fit on the stack, so the peak is the stacked one.
    c = b;
  } else if (FLimits.Strict) {
    plan.ArgMode = TArgumentMode::Spilled;
    FFailed = true;
  } else {
    plan.ArgMode = TArgumentMode::Spilled;
    // Numbers are reserved for every argument but the last, but only real arguments get a storage
    // entry; a single argument reserves none.
    plan.Temp = FPlan.NextTemp(static_cast<int>(arguments.size()) - 1);
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
      const TValueType type = arguments[i]->GetReturnType();
      const int number = plan.Temp + static_cast<int>(i);
      if (IsReal(type) && FStorage.FindTemporary(number) == nullptr)
        FStorage.Add(std::make_unique<TTempVariableNode>(number, type));
    }
  }
  int extra = 0;
  // The template is chosen by the first argument's type and the result type.
  if (!arguments.empty())
    extra = FAccess.ExtraRegisters(
        FAccess.FunctionTemplate(node.Function(), arguments[0]->GetReturnType(), node.GetReturnType()));
  // s + extra is the moment every argument is on the stack while the function runs.
  return std::max(R(node.GetReturnType()), std::max(c, s + extra));
}

}  // namespace zb
