#include "codegen/CompEvaluator.h"

#include <cstring>

#include "codegen/CompRoutines.h"

namespace zb {

namespace {

constexpr std::size_t kInitialScratchBytes = 1024;

}  // namespace

TOptimizerEvaluator::TOptimizerEvaluator(TPrecision precision, const THugeRoutineTable* huge, void* processor)
    : FPrecision(precision),
      FHuge(huge),
      FProcessor(processor),
      FAccess(CreateProcessorAccess(precision, huge)),
      FRoutine(precision, huge),
      FRecord(precision),
      FScratch(kInitialScratchBytes / sizeof(long double)) {}

void TOptimizerEvaluator::LoadOperand(int slot, const TEvaluatorValue& value) {
  const TMemory d = TMemory::Block(SlotOffset(slot));
  switch (value.Type) {
    case TValueType::Complex: FAccess->LoadComplex(d); break;
    case TValueType::Float: FAccess->Load(d); break;
    case TValueType::Int: FAccess->LoadInt(d); break;
    case TValueType::Bool: FAccess->LoadBool(d); break;
    case TValueType::Color: FAccess->LoadColor(d); break;
    default: break;
  }
}

TEvaluatorValue TOptimizerEvaluator::FoldUnary(TUnaryOperator op, const TEvaluatorValue& operand,
                                               TValueType resultType) {
  FAccess->Reset();
  LoadOperand(0, operand);
  FAccess->EmitTemplate(FAccess->UnaryTemplate(op, operand.Type));
  const TEvaluatorValue operands[] = {operand};
  return Execute(operands, resultType);
}

TEvaluatorValue TOptimizerEvaluator::FoldBinary(TBinaryOperator op, const TEvaluatorValue& left,
                                                const TEvaluatorValue& right, TValueType resultType) {
  FAccess->Reset();
  // Slot 0 left, slot 1 right; evaluated as the generator does with order 1.
  if (left.Type == TValueType::Int || left.Type == TValueType::Bool) {
    LoadOperand(1, right);
    FAccess->PushEax();
    LoadOperand(0, left);
    FAccess->PopEdx();
  } else {
    LoadOperand(1, right);
    LoadOperand(0, left);
  }
  FAccess->EmitTemplate(FAccess->BinaryTemplate(op, TEvalOrder::RightFirst, resultType, right.Type, left.Type));
  const TEvaluatorValue operands[] = {left, right};
  return Execute(operands, resultType);
}

TEvaluatorValue TOptimizerEvaluator::FoldFunction(TFunctionCode function,
                                                  std::span<const TEvaluatorValue> arguments,
                                                  TValueType resultType) {
  FAccess->Reset();
  for (std::size_t i = arguments.size(); i-- > 0;) LoadOperand(static_cast<int>(i), arguments[i]);
  if (function == TFunctionCode::Zero) {
    FAccess->EmitTemplate(TTemplate::ComplexDrop);
    FAccess->EmitTemplate(TTemplate::ComplexZero);
  } else if (function != TFunctionCode::Ident && !arguments.empty()) {
    FAccess->EmitTemplate(FAccess->FunctionTemplate(function, arguments[0].Type, resultType));
  }
  return Execute(arguments, resultType);
}

TEvaluatorValue TOptimizerEvaluator::Execute(std::span<const TEvaluatorValue> operands, TValueType resultType) {
  const int resultSlot = static_cast<int>(operands.size());
  const TMemory out = TMemory::Block(SlotOffset(resultSlot));
  switch (resultType) {
    case TValueType::Complex: FAccess->StoreComplexPop(out); break;
    case TValueType::Float: FAccess->StorePop(out); break;
    case TValueType::Int: FAccess->StoreInt(out); break;
    case TValueType::Bool: FAccess->StoreBool(out); break;
    case TValueType::Color: FAccess->StoreColorPop(out); break;
    default: break;
  }
  const std::size_t bytes = (operands.size() + 2) * 32;
  if (bytes > FScratch.size() * sizeof(long double)) FScratch.resize(bytes / sizeof(long double));
  std::memset(FScratch.data(), 0, FScratch.size() * sizeof(long double));
  for (std::size_t i = 0; i < operands.size(); ++i) WriteSlot(static_cast<int>(i), operands[i]);
  if (FPrecision == TPrecision::Arbitrary) {
    TEvaluatorValue holder;
    holder.Type = resultType;
    holder.Number[0] = FResult[0];
    holder.Number[1] = FResult[1];
    WriteSlot(resultSlot, holder);
  }
  FRoutine.Reset();
  FRoutine.EmitOpening();
  FRoutine.EmitBlockEntry(kRecordFormulaBlock);
  FRoutine.Append(FAccess->Code(), static_cast<std::ptrdiff_t>(FAccess->Size()));
  FRoutine.EmitBlockExit();
  FRoutine.EmitClosing();
  FRecord.Common().FormulaBlock = FScratch.data();
  const TRoutineEntry entry = FRoutine.Entry();
  if (FPrecision == TPrecision::Arbitrary && FHuge != nullptr && FHuge->Reset != nullptr)
    reinterpret_cast<void (*)(void*)>(const_cast<void*>(FHuge->Reset))(FProcessor);
  {
    TCompiledFpuGuard guard(FPrecision);
    entry(FRecord.Data(), FProcessor);
  }
  TEvaluatorValue result = ReadSlot(resultSlot, resultType);
  if (FPrecision == TPrecision::Arbitrary) {
    result.Number[0] = FResult[0];
    result.Number[1] = FResult[1];
  }
  return result;
}

void TOptimizerEvaluator::WriteSlot(int slot, const TEvaluatorValue& value) {
  auto* p = reinterpret_cast<std::uint8_t*>(FScratch.data()) + SlotOffset(slot);
  const int element = FAccess->ElementSize();
  auto writeReal = [&](std::uint8_t* at, int part) {
    switch (FPrecision) {
      case TPrecision::Double: {
        const double d = static_cast<double>(value.Real[part]);
        std::memcpy(at, &d, 8);
        break;
      }
      case TPrecision::Extended:
        std::memcpy(at, &value.Real[part], 10);
        break;
      case TPrecision::Arbitrary:
        std::memcpy(at, &value.Number[part], sizeof(void*));
        break;
    }
  };
  switch (value.Type) {
    case TValueType::Complex:
      writeReal(p, 0);
      writeReal(p + element, 1);
      break;
    case TValueType::Float: writeReal(p, 0); break;
    case TValueType::Int: std::memcpy(p, &value.Int, 4); break;
    case TValueType::Bool: *p = value.Bool ? 1 : 0; break;
    case TValueType::Color: std::memcpy(p, value.Color, 16); break;
    default: break;
  }
}

TEvaluatorValue TOptimizerEvaluator::ReadSlot(int slot, TValueType type) const {
  const auto* p = reinterpret_cast<const std::uint8_t*>(FScratch.data()) + SlotOffset(slot);
  const int element = FAccess->ElementSize();
  TEvaluatorValue value;
  value.Type = type;
  auto readReal = [&](const std::uint8_t* at) -> long double {
    if (FPrecision == TPrecision::Double) {
      double d;
      std::memcpy(&d, at, 8);
      return d;
    }
    if (FPrecision == TPrecision::Extended) {
      long double x = 0;
      std::memcpy(&x, at, 10);
      return x;
    }
    return 0;
  };
  switch (type) {
    case TValueType::Complex:
      value.Real[0] = readReal(p);
      value.Real[1] = readReal(p + element);
      break;
    case TValueType::Float: value.Real[0] = readReal(p); break;
    case TValueType::Int: std::memcpy(&value.Int, p, 4); break;
    case TValueType::Bool: value.Bool = (*p & 1) != 0; break;
    case TValueType::Color: std::memcpy(value.Color, p, 16); break;
    default: break;
  }
  return value;
}

}  // namespace zb
