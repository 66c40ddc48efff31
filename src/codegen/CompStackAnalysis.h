#pragma once

// The code generator's stack analysis: for every operator and function call of a
// statement it decides in which order the operands are evaluated and which values
// are parked in temporaries, so that the expression never needs more x87 registers
// (or arbitrary-precision stack registers) than the limit. The register counts of
// the templates come from the processor access; temporaries are added to the
// storage list (TTempVariableNode) with consecutive numbers.
//
// The plan (TStackPlan) is what the code generator reads while it emits: per node
// its evaluation order, argument mode, temporary and peak register need. Plans
// refer to nodes by address, so the statement list must not change between the
// analysis and the emission. Not thread-safe; throws std::bad_alloc.

#include <cstdint>
#include <unordered_map>

#include "codegen/CompAssembler.h"
#include "compiler/CompExpressions.h"

namespace zb {

inline constexpr int kRegisterCount = 8;

// x87 registers a value of a type occupies: 2 complex, 1 float, 0 otherwise.
constexpr int RegistersOf(TValueType type) {
  return type == TValueType::Complex ? 2 : type == TValueType::Float ? 1 : 0;
}
constexpr bool IsReal(TValueType type) { return type == TValueType::Complex || type == TValueType::Float; }

// How a function call's arguments are evaluated: all onto the stacks, last to
// first; or spilled: every real argument but the last parked in a temporary first.
enum class TArgumentMode : std::uint8_t { OnStack = 1, Spilled = 2 };

struct TNodePlan {
  TEvalOrder EvalOrder = TEvalOrder::RightFirst;  // binary operators and assignments
  TArgumentMode ArgMode = TArgumentMode::OnStack;  // function calls
  int Temp = -1;  // the parked value's (LeftParked) or the first argument's (Spilled) temporary
  int Need = 0;   // registers at the node's peak
};

class TStackPlan {
 public:
  // The node's plan (the default plan for a node the analysis did not visit).
  const TNodePlan& Of(const TExpression& node) const;
  TNodePlan& For(const TExpression& node) { return FNodes[&node]; }
  // Temporaries added so far (the next one's number).
  int TempCount() const { return FTempCount; }
  int NextTemp(int count = 1);
  void Clear();

 private:
  std::unordered_map<const TExpression*, TNodePlan> FNodes;
  int FTempCount = 0;
};

// What a plan may use: Registers x87 registers; Strict plans (the sections that keep
// Z in registers) add no temporary and change no evaluation order around an
// assignment, and fail instead.
struct TStackLimits {
  int Registers = kRegisterCount;
  bool Strict = false;
};

class TStackAnalysis {
 public:
  // The access object answers template choices and extra registers; the storage
  // list receives the temporaries. All must outlive the analysis.
  TStackAnalysis(const TProcessorAccess& access, TPrecision precision, TStorageList& storage, TStackPlan& plan);

  // Plans one statement; false when it does not fit the limits.
  bool Plan(TExpression& statement, TStackLimits limits);

 private:
  int Need(TExpression& node);
  int NeedAssignment(TBinaryOperatorExpression& node);
  int NeedBinary(TBinaryOperatorExpression& node);
  int NeedFunction(TFunctionExpression& node);
  int AddTemp(TValueType type);

  const TProcessorAccess& FAccess;
  TPrecision FPrecision;
  TStorageList& FStorage;
  TStackPlan& FPlan;
  TStackLimits FLimits;
  bool FFailed = false;
};

}  // namespace zb
