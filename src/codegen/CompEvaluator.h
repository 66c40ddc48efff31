// Constant folding by execution: the optimizer hands operand values to
// TOptimizerEvaluator, which emits loads, the operation exactly as the code
// generator emits it for these operand and result types, and a store, runs the
// routine and answers the result. A folded value is therefore bit for bit what the
// compiled formula computes at the same precision.
//
// The optimizer converts its constant nodes to and from TEvaluatorValue. At
// arbitrary precision the real parts are references to number objects of the
// thread's processor (Number), and the caller names the numbers that receive the
// result (SetResultNumbers); the processor and its routine table must outlive the
// evaluator. Used by the compiling thread only. Throws std::bad_alloc,
// std::system_error (code memory), std::logic_error (missing routines).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codegen/CompAssembler.h"

namespace zb {

struct TEvaluatorValue {
  TValueType Type = TValueType::Float;
  long double Real[2] = {0, 0};       // double / extended: real part (or the float), imaginary part
  void* Number[2] = {nullptr, nullptr};  // arbitrary precision: number references
  std::int32_t Int = 0;
  bool Bool = false;
  float Color[4] = {0, 0, 0, 0};      // red, green, blue, alpha
};

class TOptimizerEvaluator {
 public:
  explicit TOptimizerEvaluator(TPrecision precision, const THugeRoutineTable* huge = nullptr,
                               void* processor = nullptr);
  TOptimizerEvaluator(const TOptimizerEvaluator&) = delete;
  TOptimizerEvaluator& operator=(const TOptimizerEvaluator&) = delete;

  // The host's MapFunction hook (the colorings map gradient()).
  void SetMapFunction(TMapFunction map) { FAccess->SetMapFunction(std::move(map)); }
  // Arbitrary precision: the numbers that receive a real or complex result.
  void SetResultNumbers(void* real, void* imaginary) { FResult[0] = real, FResult[1] = imaginary; }

  TEvaluatorValue FoldUnary(TUnaryOperator op, const TEvaluatorValue& operand, TValueType result);
  TEvaluatorValue FoldBinary(TBinaryOperator op, const TEvaluatorValue& left, const TEvaluatorValue& right,
                             TValueType result);
  // Arguments first to last.
  TEvaluatorValue FoldFunction(TFunctionCode function, std::span<const TEvaluatorValue> arguments,
                               TValueType result);

 private:
  void LoadOperand(int slot, const TEvaluatorValue& value);
  TEvaluatorValue Execute(std::span<const TEvaluatorValue> operands, TValueType resultType);
  std::int32_t SlotOffset(int slot) const { return slot * 32; }
  void WriteSlot(int slot, const TEvaluatorValue& value);
  TEvaluatorValue ReadSlot(int slot, TValueType type) const;

  TPrecision FPrecision;
  const THugeRoutineTable* FHuge;
  void* FProcessor;
  std::unique_ptr<TProcessorAccess> FAccess;
  TRoutineAssembler FRoutine;
  TPixelRecord FRecord;
  std::vector<long double> FScratch;  // 32-byte slots (long double keeps 16-byte alignment)
  void* FResult[2] = {nullptr, nullptr};
};

}  // namespace zb
