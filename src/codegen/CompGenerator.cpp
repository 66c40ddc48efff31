#include "codegen/CompGenerator.h"

#include <algorithm>
#include <vector>

namespace zb {

namespace {

int R(TValueType type) { return RegistersOf(type); }

// A storage reference to a whole array (fewer indexes than dimensions).
const TVariableNode* WholeArray(const TExpression& node) {
  if (node.Kind() != TExpressionKind::Storage) return nullptr;
  const auto& reference = static_cast<const TStorageExpression&>(node);
  const auto* variable = dynamic_cast<const TVariableNode*>(reference.Node());
  if (variable == nullptr || !variable->IsArray()) return nullptr;
  return reference.Indexes().size() < variable->Dimensions().size() ? variable : nullptr;
}

bool IsAssignment(const TExpression& node) {
  return node.Kind() == TExpressionKind::BinaryOperator &&
         static_cast<const TBinaryOperatorExpression&>(node).Operator() == TBinaryOperator::Assign;
}

// A cell that can be copied memory to memory: a predefined symbol or a storage
// reference without indexes to a scalar.
bool IsScalarCell(const TExpression& node) {
  if (node.Kind() == TExpressionKind::Predefined) return true;
  if (node.Kind() != TExpressionKind::Storage) return false;
  const auto& reference = static_cast<const TStorageExpression&>(node);
  const auto* variable = dynamic_cast<const TVariableNode*>(reference.Node());
  return reference.Indexes().empty() && (variable == nullptr || !variable->IsArray());
}

// An int constant index (a folded constant or, without folding, a literal).
bool ConstantIndex(const TExpression& node, std::int64_t& value) {
  if (node.Kind() == TExpressionKind::UnaryOperator) {
    const auto& unary = static_cast<const TUnaryOperatorExpression&>(node);
    if (unary.Operator() != TUnaryOperator::Negate || !ConstantIndex(unary.Operand(), value)) return false;
    value = -value;
    return true;
  }
  if (node.Kind() == TExpressionKind::Constant) {
    if (const auto* c = dynamic_cast<const TIntConstant*>(&static_cast<const TConstantExpression&>(node).Constant())) {
      value = c->Value();
      return true;
    }
  }
  if (node.Kind() == TExpressionKind::Literal) {
    if (const auto* l = dynamic_cast<const TIntLiteral*>(&static_cast<const TLiteralExpression&>(node).Literal())) {
      value = l->Value();
      return true;
    }
  }
  return false;
}

// Whether the x87 value of an expression is already what a double holds under the
// 53-bit precision control: loads and the basic arithmetic round to 53 bits, the
// transcendental instructions and the constant loads keep 64. Anything not known
// here counts as not rounded.
bool RoundedToDouble(const TExpression& node) {
  switch (node.Kind()) {
    case TExpressionKind::Storage:
    case TExpressionKind::Predefined:
    case TExpressionKind::Constant:
    case TExpressionKind::Literal:
      return true;
    case TExpressionKind::UnaryOperator: {
      const auto& unary = static_cast<const TUnaryOperatorExpression&>(node);
      return unary.Operator() == TUnaryOperator::Negate && RoundedToDouble(unary.Operand());
    }
    case TExpressionKind::BinaryOperator: {
      const auto& binary = static_cast<const TBinaryOperatorExpression&>(node);
      switch (binary.Operator()) {
        case TBinaryOperator::Add:
        case TBinaryOperator::Subtract:
        case TBinaryOperator::Multiply:
        case TBinaryOperator::Divide:
          return true;
        case TBinaryOperator::Assign:
          return RoundedToDouble(binary.Right());
        default:
          return false;
      }
    }
    case TExpressionKind::Function: {
      const auto& function = static_cast<const TFunctionExpression&>(node);
      const auto& arguments = function.Arguments();
      switch (function.Function()) {
        case TFunctionCode::Sqr:
          return true;
        case TFunctionCode::Conj:
        case TFunctionCode::Flip:
        case TFunctionCode::Ident:
          return arguments.size() == 1 && RoundedToDouble(*arguments[0]);
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

}  // namespace

TCodeGenerator::TCodeGenerator(TPrecision precision, const THugeRoutineTable* huge)
    : FPrecision(precision), FHuge(huge) {}

TCodeGenerator::~TCodeGenerator() = default;

// ---------------------------------------------------------------- phases

void TCodeGenerator::GenerateCode(TExpressionList& statements, TStorageList& storage, ICodeGeneratorHost& host) {
  FStorage = &storage;
  FHost = &host;
  FPlan = TCodePlan{};
  FAccess = CreateProcessorAccess(FPrecision, FHuge);
  FAccess->SetMapFunction([&host](TFunctionCode function, TValueType argument, TValueType result) {
    return host.MapFunction(function, argument, result);
  });
  HoistConstants(statements);
  PlanStack(statements);
  storage.LayoutStorage();  // the temporaries and constant cells get their offsets
  EmitSections(statements);
  FAccess.reset();
  FHost = nullptr;
}

// Real, complex and color constants that are still in the tree move to constant
// cells (literals too, when the list was not optimized), so that the layout gives
// them offsets.
void TCodeGenerator::HoistConstants(TExpressionList& statements) {
  std::vector<TExpressionPtr*> pending;
  for (TExpressionNode* node = statements.Head(); node != nullptr; node = node->Next())
    if (node->Expression()) pending.push_back(&node->Expression());
  while (!pending.empty()) {
    TExpressionPtr& slot = *pending.back();
    pending.pop_back();
    if (!slot) continue;
    std::unique_ptr<TConstant> constant;
    if (slot->Kind() == TExpressionKind::Literal) {
      const auto& literal = static_cast<const TLiteralExpression&>(*slot).Literal();
      if (IsReal(literal.LiteralType())) constant = literal.ToConstant(FPrecision, FStorage->Digits());
    } else if (slot->Kind() == TExpressionKind::Constant) {
      auto& node = static_cast<TConstantExpression&>(*slot);
      const TValueType type = node.Constant().ConstantType();
      if (IsReal(type) || type == TValueType::Color) constant = node.Constant().Clone();
    }
    if (constant) {
      TStorageNode& cell = ConstantCell(std::move(constant));
      slot = std::make_unique<TStorageExpression>(slot->Line(), slot->Column(), &cell);
      continue;
    }
    slot->CollectChildren(pending);
  }
}

TKeptZ TCodeGenerator::KeptZOf(const TLabelExpression& label) const {
  return FHost->KeepZInRegisters(NameUpper(label.Name()));
}

// The sections that may keep Z in registers are planned first, for the six
// registers left beside it and strictly (at double precision a parked value leaves
// the register's exponent range for the double's, so results beyond that range
// could differ from the code with Z in the record); then the other statements for
// eight. When the kept sections do not fit, Z stays in the record and every
// statement is planned for eight as usual.
void TCodeGenerator::PlanStack(TExpressionList& statements) {
  TStackAnalysis analysis(*FAccess, FPrecision, *FStorage, FPlan.Stack);
  // Plans the statements of the sections that keep Z (or of the others); false at
  // the first one that does not fit.
  auto plan = [&](bool keptSections, TStackLimits limits) {
    bool kept = false;
    bool fits = true;
    for (TExpressionNode* node = statements.Head(); node != nullptr; node = node->Next()) {
      TExpression* expression = node->Expression().get();
      if (expression == nullptr || expression->Kind() == TExpressionKind::Directive) continue;
      if (expression->Kind() == TExpressionKind::Label) {
        kept = KeptZOf(static_cast<const TLabelExpression&>(*expression)) != TKeptZ::No;
        continue;
      }
      if (kept == keptSections && !analysis.Plan(*expression, limits)) {
        fits = false;
        if (limits.Strict) break;
      }
    }
    return fits;
  };
  bool anyKept = false;
  for (TExpressionNode* node = statements.Head(); node != nullptr && !anyKept; node = node->Next()) {
    const TExpression* expression = node->Expression().get();
    anyKept = expression != nullptr && expression->Kind() == TExpressionKind::Label &&
              KeptZOf(static_cast<const TLabelExpression&>(*expression)) != TKeptZ::No;
  }
  if (FPrecision != TPrecision::Arbitrary && anyKept &&
      plan(true, TStackLimits{.Registers = kRegisterCount - 2, .Strict = true})) {
    plan(false, TStackLimits{});
    FPlan.KeepZ = true;
    FPlan.ZWrittenThrough = FHost->KeptZWrittenThrough();
    return;
  }
  FPlan.Stack.Clear();
  plan(true, TStackLimits{});
  plan(false, TStackLimits{});
}

// Every statement after a label is compiled into the buffer, which goes to the
// host at the next label and at the end.
void TCodeGenerator::EmitSections(TExpressionList& statements) {
  FDebug = false;
  FZInRegisters = false;
  FDepth = 0;
  FConstructs.clear();
  const TLabelExpression* section = nullptr;
  auto finishSection = [&] {
    if (section == nullptr) return;
    if (FAccess->Instructions().HasPendingJumps())
      throw EInternalCompilerError("a control construct of section " + section->Name() + " is not closed");
    FHost->SectionCompiled(NameUpper(section->Name()), FAccess->Code(), FAccess->Size());
  };
  for (TExpressionNode* node = statements.Head(); node != nullptr; node = node->Next()) {
    TExpression* expression = node->Expression().get();
    if (expression == nullptr) continue;
    if (expression->Kind() == TExpressionKind::Label) {
      finishSection();
      section = static_cast<const TLabelExpression*>(expression);
      FAccess->Reset();
      FConstructs.clear();
      const TKeptZ kept = FPlan.KeepZ ? KeptZOf(*section) : TKeptZ::No;
      FZInRegisters = kept != TKeptZ::No;
      FZReadsRegisters = kept == TKeptZ::ReadRegisters;
      FDepth = 0;
      continue;
    }
    if (section == nullptr && expression->Kind() != TExpressionKind::Directive) continue;
    CompileStatement(*expression);
    if (FZInRegisters && FDepth != 0)
      throw EInternalCompilerError("x87 register use out of balance after a statement");
  }
  finishSection();
}

TStorageNode& TCodeGenerator::ConstantCell(std::unique_ptr<TConstant> constant) {
  if (TConstantNode* existing = FStorage->FindConstant(*constant)) return *existing;
  return FStorage->Add(std::make_unique<TConstantNode>(std::move(constant)));
}

// ---------------------------------------------------------------- Z in registers
//
// At double and extended precision the fractal formula's loop and bailout code may
// keep Z in the two lowest x87 registers for the whole iteration loop: reads copy
// the registers (fld st(i)) or load the record, and an assignment replaces the
// registers and, written through, stores the record too; otherwise the host writes
// the record back where others read it. At extended precision registers and record
// hold the same 80-bit values; with the 53-bit precision control of
// double-precision code the registers hold what a double would (within the double
// exponent range). Either way the iteration no longer waits for a store and a
// reload of Z.
//
// The sections qualify when every statement in them fits into the six registers
// left over without a temporary (PlanStack). Templates that call C++ code save the
// whole register stack with fnsave, so print and debug reports keep Z too.

void TCodeGenerator::Pushed(int registers) {
  FDepth += registers;
  if (FZInRegisters && (FDepth < 0 || FDepth > kRegisterCount - 2))
    throw EInternalCompilerError("x87 register use out of range while Z is kept in registers");
}

// fld st(i) of Z's real (part 0) or imaginary part (part 1).
void TCodeGenerator::LoadKeptZ(int part) {
  FAccess->Instructions().FloatLoadRegister(FDepth + part);
  Pushed(1);
}

// The complex value on top becomes Z's registers (and, written through, goes to
// the record with fst unless the caller already stored it there). At statement level (nothing else on the stack) the value
// stays where it is and the old registers below it are freed (ffree), so no move
// lengthens the iteration's chain; deeper in an expression it is moved down
// (fstp st(i)). Without pop the value is pushed again as the expression's value.
void TCodeGenerator::StoreKeptZ(bool pop, bool recordWritten) {
  const TMemory z = TMemory::Record(PrecisionOffsets(FPrecision).Z);
  const bool writeRecord = FPlan.ZWrittenThrough && !recordWritten;
  TInstructionWriter& x87 = FAccess->Instructions();
  if (pop && FDepth == 2) {
    if (writeRecord) FAccess->StoreComplex(z);
    x87.FloatFree(2);
    x87.FloatFree(3);
    FDepth = 0;
    return;
  }
  if (writeRecord) FAccess->Store(z);
  x87.FloatStoreRegister(FDepth, true);
  Pushed(-1);
  if (writeRecord) FAccess->Store(z.Offset(FAccess->ElementSize()));
  x87.FloatStoreRegister(FDepth + 1, true);
  Pushed(-1);
  if (pop) return;
  LoadKeptZ(1);  // the value of the assignment: a copy of the registers just written
  LoadKeptZ(0);
}

// ---------------------------------------------------------------- cells

std::int32_t TCodeGenerator::ElementBytes(TValueType type) const {
  switch (type) {
    case TValueType::Complex: return 2 * FAccess->ElementSize();
    case TValueType::Float: return FAccess->ElementSize();
    case TValueType::Int: return 4;
    case TValueType::Bool: return 1;
    case TValueType::Color: return 16;
    default: return 0;
  }
}

std::int32_t TCodeGenerator::PredefinedOffset(TPredefinedSymbol symbol) const {
  const TPrecisionOffsets o = PrecisionOffsets(FPrecision);
  switch (symbol) {
    case TPredefinedSymbol::Z: return o.Z;
    case TPredefinedSymbol::Pixel: return o.Pixel;
    case TPredefinedSymbol::Rand: return o.Random;
    case TPredefinedSymbol::ScreenPixel: return o.ScreenPixel;
    case TPredefinedSymbol::Index: return o.Index;
    case TPredefinedSymbol::NumIter: return kRecordNumIter;
    case TPredefinedSymbol::WhiteSq: return kRecordWhiteSq;
    case TPredefinedSymbol::X: return kRecordX;
    case TPredefinedSymbol::Y: return kRecordY;
    case TPredefinedSymbol::Solid: return kRecordSolid;
    case TPredefinedSymbol::Color: return kRecordColor;
    // Without constant folding these are read from the record the engine fills.
    case TPredefinedSymbol::MaxIter: return kRecordMaxIter;
    case TPredefinedSymbol::Width: return kRecordImageWidth;
    case TPredefinedSymbol::Height: return kRecordImageHeight;
    default: return -1;
  }
}

void TCodeGenerator::LoadCell(TValueType type, TMemory cell) {
  Pushed(R(type));
  switch (type) {
    case TValueType::Complex: FAccess->LoadComplex(cell); break;
    case TValueType::Float: FAccess->Load(cell); break;
    case TValueType::Int: FAccess->LoadInt(cell); break;
    case TValueType::Bool: FAccess->LoadBool(cell); break;
    case TValueType::Color: FAccess->LoadColor(cell); break;
    default: break;
  }
}

// Int and bool values are stored from EAX / AL (cells without an index only).
void TCodeGenerator::StoreCell(TValueType type, TMemory cell, bool pop) {
  if (pop) Pushed(-R(type));
  switch (type) {
    case TValueType::Complex:
      if (pop)
        FAccess->StoreComplexPop(cell);
      else
        FAccess->StoreComplex(cell);
      break;
    case TValueType::Float:
      if (pop)
        FAccess->StorePop(cell);
      else
        FAccess->Store(cell);
      break;
    case TValueType::Int: FAccess->StoreInt(cell); break;
    case TValueType::Bool: FAccess->StoreBool(cell); break;
    case TValueType::Color:
      if (pop)
        FAccess->StoreColorPop(cell);
      else
        FAccess->StoreColor(cell);
      break;
    default: break;
  }
}

void TCodeGenerator::Drop(TValueType type) {
  Pushed(-R(type));
  switch (type) {
    case TValueType::Complex: FAccess->DropComplex(); break;
    case TValueType::Float: FAccess->DropReal(); break;
    case TValueType::Color: FAccess->DropColor(); break;
    default: break;
  }
}

std::int32_t TCodeGenerator::TempOffset(int number) const {
  const TTempVariableNode* temp = FStorage->FindTemporary(number);
  return temp == nullptr ? 0 : static_cast<std::int32_t>(temp->Offset());
}

void TCodeGenerator::LoadTemp(int number, TValueType type) { LoadCell(type, TMemory::Block(TempOffset(number))); }

void TCodeGenerator::StoreTempPop(int number, TValueType type) {
  StoreCell(type, TMemory::Block(TempOffset(number)), true);
}

std::uint32_t TCodeGenerator::PositionOf(const TExpression& node) const {
  return TProcessorAccess::Position32(node.Line(), node.Column());
}

// ---------------------------------------------------------------- statements

void TCodeGenerator::CompileStatement(TExpression& node) {
  if (node.Kind() == TExpressionKind::Directive) {
    const auto& directive = static_cast<const TDirectiveExpression&>(node);
    if (NamesEqual(directive.Symbol(), "DEBUG")) FDebug = directive.Directive() == TDirectiveKind::Define;
    return;
  }
  CompileNode(node, true);
}

void TCodeGenerator::CompileNode(TExpression& node, bool discard) {
  switch (node.Kind()) {
    case TExpressionKind::Predefined:
      CompilePredefined(static_cast<const TPredefinedExpression&>(node));
      break;
    case TExpressionKind::UnaryOperator: {
      auto& unary = static_cast<TUnaryOperatorExpression&>(node);
      CompileNode(*unary.Operand(), false);
      FAccess->EmitTemplate(FAccess->UnaryTemplate(unary.Operator(), unary.Operand()->GetReturnType()));
      Pushed(R(unary.GetReturnType()) - R(unary.Operand()->GetReturnType()));
      break;
    }
    case TExpressionKind::BinaryOperator: {
      auto& binary = static_cast<TBinaryOperatorExpression&>(node);
      if (binary.Operator() == TBinaryOperator::Assign) {
        CompileAssignment(binary, discard);
        return;
      }
      CompileBinary(binary);
      break;
    }
    case TExpressionKind::Function:
      CompileFunction(static_cast<TFunctionExpression&>(node));
      if (static_cast<TFunctionExpression&>(node).Function() == TFunctionCode::Print) return;
      break;
    case TExpressionKind::Keyword:
      CompileKeyword(static_cast<TKeywordExpression&>(node));
      return;
    case TExpressionKind::Storage: {
      auto& reference = static_cast<TStorageExpression&>(node);
      if (WholeArray(reference) != nullptr) return;
      AccessStorage(reference, TStorageAccess::Load, -1, reference.Node()->ValueType());
      break;
    }
    case TExpressionKind::Constant:
      CompileConstant(static_cast<const TConstantExpression&>(node));
      break;
    case TExpressionKind::Literal:
      CompileLiteral(static_cast<const TLiteralExpression&>(node));
      break;
    default:
      return;
  }
  if (discard) Drop(node.GetReturnType());
}

void TCodeGenerator::CompilePredefined(const TPredefinedExpression& node) {
  const std::int32_t offset = PredefinedOffset(node.Symbol());
  if (offset < 0) return;
  if (FZReadsRegisters && node.Symbol() == TPredefinedSymbol::Z) {
    LoadKeptZ(1);
    LoadKeptZ(0);
    return;
  }
  LoadCell(node.GetReturnType(), TMemory::Record(offset));
}

void TCodeGenerator::CompileConstant(const TConstantExpression& node) {
  const TConstant& constant = node.Constant();
  if (const auto* i = dynamic_cast<const TIntConstant*>(&constant))
    FAccess->LoadEax(i->Value());
  else if (const auto* b = dynamic_cast<const TBoolConstant*>(&constant))
    FAccess->LoadAl(b->Value() ? 1 : 0);
}

void TCodeGenerator::CompileLiteral(const TLiteralExpression& node) {
  const TLiteral& literal = node.Literal();
  if (const auto* i = dynamic_cast<const TIntLiteral*>(&literal))
    FAccess->LoadEax(i->Value());
  else if (const auto* b = dynamic_cast<const TBoolLiteral*>(&literal))
    FAccess->LoadAl(b->Value() ? 1 : 0);
}

// ---------------------------------------------------------------- assignment

void TCodeGenerator::DirectCopy(TExpression& target, TExpression& source) {
  const TValueType type = target.GetReturnType();
  auto cell = [&](TExpression& node) {
    if (node.Kind() == TExpressionKind::Predefined)
      return TMemory::Record(PredefinedOffset(static_cast<TPredefinedExpression&>(node).Symbol()));
    return TMemory::Block(static_cast<std::int32_t>(static_cast<TStorageExpression&>(node).Node()->Offset()));
  };
  const TMemory to = cell(target), from = cell(source);
  auto copyDwords = [&](TMemory t, TMemory s, int count) {
    for (int i = 0; i + 1 < count; i += 2) {
      FAccess->LoadInt(s.Offset(4 * i));
      FAccess->LoadIntToEdx(s.Offset(4 * i + 4));
      FAccess->StoreInt(t.Offset(4 * i));
      FAccess->StoreIntFromEdx(t.Offset(4 * i + 4));
    }
    if (count % 2 != 0) {
      FAccess->LoadInt(s.Offset(4 * (count - 1)));
      FAccess->StoreInt(t.Offset(4 * (count - 1)));
    }
  };
  auto copyReal = [&](TMemory t, TMemory s) {
    switch (FPrecision) {
      case TPrecision::Double:  // one eight-byte move: a later fld of the cell reads it from the store
        FAccess->LoadQwordToRdx(s);
        FAccess->StoreQwordFromRdx(t);
        break;
      case TPrecision::Extended: copyDwords(t, s, 3); break;
      case TPrecision::Arbitrary:
        FAccess->Load(s);
        FAccess->StorePop(t);
        break;
    }
  };
  switch (type) {
    case TValueType::Complex:
      copyReal(to, from);
      copyReal(to.Offset(FAccess->ElementSize()), from.Offset(FAccess->ElementSize()));
      break;
    case TValueType::Float: copyReal(to, from); break;
    case TValueType::Int: copyDwords(to, from, 1); break;
    case TValueType::Bool:
      FAccess->LoadBool(from);
      FAccess->StoreBool(to);
      break;
    case TValueType::Color: copyDwords(to, from, 4); break;
    default: break;
  }
}

bool TCodeGenerator::CompileArrayAssignment(TBinaryOperatorExpression& node) {
  const TVariableNode* target = WholeArray(*node.Left());
  if (target == nullptr) return false;
  TExpression* value = node.Right().get();
  if (IsAssignment(*value)) {
    auto& inner = static_cast<TBinaryOperatorExpression&>(*value);
    CompileArrayAssignment(inner);
    value = inner.Left().get();
  }
  const TVariableNode* source = WholeArray(*value);
  if (source == nullptr) return true;
  if (source->Dimensions() == target->Dimensions() && source->ValueType() == target->ValueType()) {
    const auto t = static_cast<std::int32_t>(target->Offset());
    const auto s = static_cast<std::int32_t>(source->Offset());
    const std::int64_t count = target->ElementCount();
    const TValueType type = target->ValueType();
    if (IsReal(type))
      FAccess->CopyElements(t, s, static_cast<std::int32_t>(count * R(type)));
    else
      FAccess->CopyBytes(t, s, static_cast<std::int32_t>(count * ElementBytes(type)));
  } else if (FDebug && FHost->RunTimeObject() != nullptr) {
    FAccess->RunTimeError(FHost->RunTimeObject(), 2, PositionOf(node));
  }
  return true;
}

void TCodeGenerator::CompileAssignment(TBinaryOperatorExpression& node, bool discard) {
  TExpression& target = *node.Left();
  TExpression& value = *node.Right();
  if (WholeArray(target) != nullptr) {
    CompileArrayAssignment(node);
    return;
  }
  auto isZ = [](const TExpression& cell) {
    return cell.Kind() == TExpressionKind::Predefined &&
           static_cast<const TPredefinedExpression&>(cell).Symbol() == TPredefinedSymbol::Z;
  };
  // Z in registers is read and written there only: no memory-to-memory copy.
  const bool keptZ = FZInRegisters && isZ(target);
  if (discard && !keptZ && !(FZInRegisters && isZ(value)) && IsScalarCell(target) && IsScalarCell(value) &&
      target.GetReturnType() == value.GetReturnType()) {
    DirectCopy(target, value);
    return;
  }
  const TValueType type = value.GetReturnType();
  CompileNode(value, false);
  if (keptZ) {
    // At double precision the registers must hold what the record holds: a value
    // that may carry more than 53 bits goes through the record first.
    const bool viaRecord = FPrecision == TPrecision::Double && !RoundedToDouble(value);
    if (viaRecord) {
      const TMemory z = TMemory::Record(PrecisionOffsets(FPrecision).Z);
      FAccess->StoreComplexPop(z);
      FAccess->LoadComplex(z);
    }
    StoreKeptZ(discard, viaRecord);
    return;
  }
  if (target.Kind() == TExpressionKind::Predefined) {
    const std::int32_t offset = PredefinedOffset(static_cast<TPredefinedExpression&>(target).Symbol());
    if (offset >= 0) StoreCell(type, TMemory::Record(offset), discard);
    else if (discard) Drop(type);
    return;
  }
  if (target.Kind() == TExpressionKind::Storage) {
    const TNodePlan& plan = Plan(node);
    AccessStorage(static_cast<TStorageExpression&>(target),
                  discard ? TStorageAccess::StorePop : TStorageAccess::StoreKeep,
                  plan.EvalOrder == TEvalOrder::LeftParked ? plan.Temp : -1, type);
    return;
  }
  if (discard) Drop(type);
}

// ---------------------------------------------------------------- storage access

void TCodeGenerator::AccessStorage(TStorageExpression& node, TStorageAccess access, int valueTemp,
                                   TValueType valueType) {
  TStorageNode* cell = node.Node();
  const TValueType type = cell->ValueType();
  auto disp = cell->Offset();
  const bool store = access != TStorageAccess::Load;
  if (store && valueTemp >= 0) StoreTempPop(valueTemp, valueType);

  bool indexInEax = false;
  bool valuePushed = false;
  const auto* variable = dynamic_cast<const TVariableNode*>(cell);
  auto& indexes = node.Indexes();
  if (variable != nullptr && !indexes.empty()) {
    const auto& dimensions = variable->Dimensions();
    std::int64_t stride = ElementBytes(type);
    for (std::size_t i = indexes.size(); i-- > 0;) {
      const std::int32_t size = i < dimensions.size() ? dimensions[i] : 1;
      TExpression& index = *indexes[i];
      std::int64_t k = 0;
      if (ConstantIndex(index, k)) {
        if ((k < 0 || k >= size) && FDebug && FHost->RunTimeObject() != nullptr)
          FAccess->RunTimeError(FHost->RunTimeObject(), 1, PositionOf(index));
        k = std::clamp<std::int64_t>(k, 0, size - 1);
        disp += stride * k;
      } else {
        const bool pushEarlier = indexInEax;
        if (pushEarlier) {
          FAccess->PushEax();
        } else if (store && !valuePushed && (valueType == TValueType::Int || valueType == TValueType::Bool)) {
          FAccess->PushEax();
          valuePushed = true;
        }
        CompileNode(index, false);
        FAccess->CheckIndex(size, FDebug && FHost->RunTimeObject() != nullptr, FHost->RunTimeObject(),
                            PositionOf(index));
        FAccess->ScaleIndex(static_cast<std::int32_t>(stride));
        if (pushEarlier) {
          FAccess->PopEdx();
          FAccess->AddEdxToEax();
        }
        indexInEax = true;
      }
      stride *= size;
    }
  }
  if (store && valueTemp >= 0) {
    // At arbitrary precision a processor call does not keep EAX.
    if (indexInEax && FPrecision == TPrecision::Arbitrary) FAccess->PushEax();
    LoadTemp(valueTemp, valueType);
    if (indexInEax && FPrecision == TPrecision::Arbitrary) FAccess->PopEax();
  }
  const auto d = static_cast<std::int32_t>(disp);
  const TMemory address = indexInEax ? TMemory::Element(d) : TMemory::Block(d);
  if (!store) {
    LoadCell(type, address);
    return;
  }
  const bool pop = access == TStorageAccess::StorePop;
  switch (type) {
    case TValueType::Int:
      if (valuePushed) {
        FAccess->PopEdx();
        FAccess->StoreIntFromEdx(address);
        FAccess->MoveEdxToEax();
      } else if (address.HasIndex()) {
        FAccess->StoreIntFromEdx(address);  // unreachable: an int value is pushed
      } else {
        FAccess->StoreInt(address);
      }
      break;
    case TValueType::Bool:
      if (valuePushed) {
        FAccess->PopEdx();
        FAccess->StoreBoolFromDl(address);
        FAccess->MoveEdxToEax();
      } else {
        FAccess->StoreBool(address);
      }
      break;
    default:
      StoreCell(type, address, pop);
      break;
  }
}

// ---------------------------------------------------------------- operators

void TCodeGenerator::CompileBinary(TBinaryOperatorExpression& node) {
  TExpression& left = *node.Left();
  TExpression& right = *node.Right();
  const TValueType leftType = left.GetReturnType();
  if (node.Operator() == TBinaryOperator::Sequence) {
    CompileNode(left, true);
    CompileNode(right, false);
    return;
  }
  const TNodePlan& plan = Plan(node);
  TEvalOrder order = plan.EvalOrder;
  if (IsReal(leftType)) {
    switch (order) {
      case TEvalOrder::LeftFirst:
        CompileNode(left, false);
        CompileNode(right, false);
        break;
      case TEvalOrder::LeftParked:
        CompileNode(left, false);
        StoreTempPop(plan.Temp, leftType);
        CompileNode(right, false);
        LoadTemp(plan.Temp, leftType);
        break;
      case TEvalOrder::RightFirst:
        CompileNode(right, false);
        CompileNode(left, false);
        break;
    }
  } else if (leftType == TValueType::Int || leftType == TValueType::Bool) {
    CompileNode(right, false);
    FAccess->PushEax();
    CompileNode(left, false);
    FAccess->PopEdx();
  } else {
    CompileNode(right, false);
    CompileNode(left, false);
  }
  FAccess->EmitTemplate(
      FAccess->BinaryTemplate(node.Operator(), order, node.GetReturnType(), right.GetReturnType(), leftType));
  Pushed(R(node.GetReturnType()) - R(leftType) - R(right.GetReturnType()));
}

void TCodeGenerator::CompileFunction(TFunctionExpression& node) {
  auto& arguments = node.Arguments();
  const TFunctionCode function = node.Function();
  IFormulaRunTime* runtime = FHost->RunTimeObject();
  if (function == TFunctionCode::Print) {
    if (!FDebug || runtime == nullptr) return;
    for (TExpressionPtr& argument : arguments) {
      if (argument->Kind() == TExpressionKind::String) {
        FAccess->LoadAddress(runtime);
        FAccess->LoadEdx(static_cast<const TStringExpression&>(*argument).Index());
        FAccess->EmitTemplate(TTemplate::PrintString);
        continue;
      }
      CompileNode(*argument, false);
      Pushed(-R(argument->GetReturnType()));
      switch (argument->GetReturnType()) {
        case TValueType::Complex: FAccess->EmitTemplate(TTemplate::PrintComplex); break;
        case TValueType::Float: FAccess->EmitTemplate(TTemplate::PrintFloat); break;
        case TValueType::Int: FAccess->EmitTemplate(TTemplate::PrintInt); break;
        case TValueType::Bool: FAccess->EmitTemplate(TTemplate::PrintBool); break;
        case TValueType::Color: FAccess->EmitTemplate(TTemplate::PrintColor); break;
        default: break;
      }
    }
    FAccess->LoadAddress(runtime);
    FAccess->LoadEdx(static_cast<std::int32_t>(PositionOf(node)));
    FAccess->EmitTemplate(TTemplate::ReportMessage);
    return;
  }
  if (function == TFunctionCode::Select && arguments.size() == 3) {
    const TLabel otherwise = FAccess->NewLabel(), end = FAccess->NewLabel();
    CompileNode(*arguments[0], false);
    const int depth = FDepth;
    FAccess->JumpIfFalse(otherwise);
    CompileNode(*arguments[1], false);
    FAccess->Jump(end);
    FAccess->Bind(otherwise);
    FDepth = depth;  // the second value takes the first one's place
    CompileNode(*arguments[2], false);
    FAccess->Bind(end);
    return;
  }
  if (arguments.empty()) return;
  const TValueType argumentType = arguments[0]->GetReturnType();
  if ((function == TFunctionCode::Real || function == TFunctionCode::Imag || function == TFunctionCode::Flip) &&
      arguments.size() == 1 && argumentType == TValueType::Complex && IsScalarCell(*arguments[0])) {
    TExpression& argument = *arguments[0];
    const bool predefined = argument.Kind() == TExpressionKind::Predefined;
    const std::int32_t disp =
        predefined ? PredefinedOffset(static_cast<TPredefinedExpression&>(argument).Symbol())
                   : static_cast<std::int32_t>(static_cast<TStorageExpression&>(argument).Node()->Offset());
    if (disp >= 0) {
      const bool kept = FZReadsRegisters && predefined &&
                        static_cast<TPredefinedExpression&>(argument).Symbol() == TPredefinedSymbol::Z;
      const TMemory real = predefined ? TMemory::Record(disp) : TMemory::Block(disp);
      auto load = [&](int part) {
        if (kept) {
          LoadKeptZ(part);
        } else {
          FAccess->Load(part == 0 ? real : real.Offset(FAccess->ElementSize()));
          Pushed(1);
        }
      };
      if (function == TFunctionCode::Real) {
        load(0);
      } else if (function == TFunctionCode::Imag) {
        load(1);
      } else {
        load(0);
        load(1);
      }
      return;
    }
  }
  const TNodePlan& plan = Plan(node);
  if (plan.ArgMode == TArgumentMode::Spilled) {
    // Spill mode: the real arguments but the last are parked in temporaries. The
    // other arguments (colors on the machine stack) are compiled next, from the last
    // to the first, while no real argument waits on the register stack: a deep color
    // argument may need all eight registers. The register and machine stacks are
    // independent, so the template still finds the first argument of each on top.
    const std::size_t last = arguments.size() - 1;
    for (std::size_t i = 0; i < last; ++i) {
      const TValueType type = arguments[i]->GetReturnType();
      if (!IsReal(type)) continue;
      CompileNode(*arguments[i], false);
      StoreTempPop(plan.Temp + static_cast<int>(i), type);
    }
    for (std::size_t i = arguments.size(); i-- > 0;)
      if (!IsReal(arguments[i]->GetReturnType())) CompileNode(*arguments[i], false);
    if (IsReal(arguments[last]->GetReturnType())) CompileNode(*arguments[last], false);
    for (std::size_t i = last; i-- > 0;) {
      const TValueType type = arguments[i]->GetReturnType();
      if (IsReal(type)) LoadTemp(plan.Temp + static_cast<int>(i), type);
    }
  } else {
    for (std::size_t i = arguments.size(); i-- > 0;) CompileNode(*arguments[i], false);
  }
  if (function == TFunctionCode::Zero) {
    FAccess->EmitTemplate(TTemplate::ComplexDrop);
    FAccess->EmitTemplate(TTemplate::ComplexZero);
  } else if (function != TFunctionCode::Ident) {
    FAccess->EmitTemplate(FAccess->FunctionTemplate(function, argumentType, node.GetReturnType()));
  } else {
    return;  // the argument is the value
  }
  int consumed = 0;
  for (const TExpressionPtr& argument : arguments) consumed += R(argument->GetReturnType());
  Pushed(R(node.GetReturnType()) - consumed);
}

// ---------------------------------------------------------------- control flow
//
// Every construct has two labels: Next, where its condition jumps when false (the
// loop top for while and repeat), and Exit, after the whole construct (shared by
// the parts of an if chain).

void TCodeGenerator::CompileKeyword(TKeywordExpression& node) {
  TExpression* condition = node.Expression().get();
  switch (node.Keyword()) {
    case TKeywordCode::If: {
      FConstructs.push_back({TKeywordCode::If, FAccess->NewLabel(), FAccess->NewLabel()});
      if (condition != nullptr) CompileNode(*condition, false);
      FAccess->JumpIfFalse(FConstructs.back().Next);
      break;
    }
    case TKeywordCode::ElseIf:
    case TKeywordCode::Else: {
      if (FConstructs.empty()) break;
      const TConstruct previous = FConstructs.back();
      FAccess->Jump(previous.Exit);
      FAccess->Bind(previous.Next);
      FConstructs.push_back({node.Keyword(), FAccess->NewLabel(), previous.Exit});
      if (node.Keyword() == TKeywordCode::ElseIf) {
        if (condition != nullptr) CompileNode(*condition, false);
        FAccess->JumpIfFalse(FConstructs.back().Next);
      }
      break;
    }
    case TKeywordCode::EndIf: {
      if (FConstructs.empty()) break;
      if (FConstructs.back().Kind != TKeywordCode::Else) FAccess->Bind(FConstructs.back().Next);
      while (FConstructs.size() > 1 && FConstructs.back().Kind != TKeywordCode::If) FConstructs.pop_back();
      FAccess->Bind(FConstructs.back().Exit);
      FConstructs.pop_back();
      break;
    }
    case TKeywordCode::While: {
      FConstructs.push_back({TKeywordCode::While, FAccess->NewLabel(), FAccess->NewLabel()});
      FAccess->Bind(FConstructs.back().Next);  // the loop top
      if (condition != nullptr) CompileNode(*condition, false);
      FAccess->JumpIfFalse(FConstructs.back().Exit);
      break;
    }
    case TKeywordCode::EndWhile: {
      if (FConstructs.empty()) break;
      const TConstruct loop = FConstructs.back();
      FConstructs.pop_back();
      FAccess->StopTest(loop.Exit);
      FAccess->Jump(loop.Next);
      FAccess->Bind(loop.Exit);
      break;
    }
    case TKeywordCode::Repeat:
      FConstructs.push_back({TKeywordCode::Repeat, FAccess->NewLabel(), FAccess->NewLabel()});
      FAccess->Bind(FConstructs.back().Next);
      break;
    case TKeywordCode::Until: {
      if (FConstructs.empty()) break;
      const TConstruct loop = FConstructs.back();
      FConstructs.pop_back();
      if (condition != nullptr) CompileNode(*condition, false);
      FAccess->StopTest(loop.Exit);
      FAccess->JumpIfFalse(loop.Next);
      FAccess->Bind(loop.Exit);
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------- TCompiler

TTemplate TCompiler::MapFunction(TFunctionCode function, TValueType argument, TValueType result) {
  return TOptimizer::MapFunction(function, argument, result);
}

void TCompiler::GenerateCode(TExpressionList& optimized) {
  FZInRegisters = false;
  TCodeGenerator generator(Precision(), Precision() == TPrecision::Arbitrary ? &HugeRoutineTable() : nullptr);
  generator.GenerateCode(optimized, Storage(), *this);
  FZInRegisters = generator.ZKeptInRegisters();
}

}  // namespace zb
