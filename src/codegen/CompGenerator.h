#pragma once

// The code generator: turns an optimized statement list into native code, one
// buffer per section. A stack analysis first decides, for every node, the order in
// which its operands are evaluated so that no expression needs more than the eight
// x87 registers (operands that would overflow them are parked in temporaries added
// to the storage list); then every section is compiled through the processor-access
// object of the working precision and handed to the host.
//
// Input: the list as the optimizer leaves it (storage references, constants and
// predefined symbols; float, complex and color constants in constant storage
// nodes). Int and bool literals and real or complex literals are also accepted, so
// that a list without constant folding compiles too (real literals are moved into
// constant storage nodes then). Node kinds outside that table produce no code.
//
// At double and extended precision the host may let sections keep the predefined Z
// in the two lowest x87 registers (the fractal formula's loop and bailout code):
// reads copy the registers (or load the record), assignments replace them (and may
// store the record too), and the stack analysis plans those sections for the six
// registers left over.
//
// The generator keeps no state between compiles. The host (the formula object)
// must outlive the code: its IFormulaRunTime address is emitted for `print` and
// run-time errors. Throws std::bad_alloc and ECompileError from LayoutStorage.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codegen/CompAssembler.h"
#include "codegen/CompRoutines.h"
#include "codegen/CompStackAnalysis.h"
#include "compiler/CompExpressions.h"
#include "compiler/CompOptimizer.h"

namespace zb {


// How a section treats Z while the loop keeps it in registers: not at all (Z lives
// in the record only), kept with reads copying the registers, or kept with reads
// loading the record (only with the record written through; a load takes longer
// than a register copy but leaves the x87 ports to the rest of the code).
enum class TKeptZ : std::uint8_t { No, ReadRegisters, ReadRecord };

// What the generator asks of the formula object it compiles for.
class ICodeGeneratorHost {
 public:
  virtual ~ICodeGeneratorHost() = default;
  // The raw code of one section; `upperName` is the label's name in upper case.
  // The bytes are valid only during the call.
  virtual void SectionCompiled(const std::string& upperName, const std::uint8_t* code, std::size_t length) = 0;
  // The host's function hook (a coloring maps gradient()); None = use the table.
  virtual TTemplate MapFunction(TFunctionCode function, TValueType argument, TValueType result) = 0;
  // The object whose address run-time messages carry (may be null: then debug
  // code reports nothing).
  virtual IFormulaRunTime* RunTimeObject() = 0;
  // Whether the section may keep the predefined Z in the two lowest x87 registers
  // (not at arbitrary precision; see TCodeGenerator), and whether its reads of Z
  // copy the registers or load the record. The generator keeps Z only when every
  // section the host names qualifies; the host loads the registers from the record
  // before the first of those sections runs and drops them after the last.
  virtual TKeptZ KeepZInRegisters(const std::string& /*upperName*/) { return TKeptZ::No; }
  // Whether an assignment to kept Z also stores it into the record at once (the
  // record is then always current, and sections may read Z there). Otherwise the
  // host must store the registers back before anything else reads the record.
  virtual bool KeptZWrittenThrough() { return false; }
};

// The storage access of a reference: load the cell, or store the value on top and
// keep it (it is used further) or pop it.
enum class TStorageAccess : std::uint8_t { Load, StoreKeep, StorePop };

// What the planning phases decide before any code is emitted: the stack plan of
// every node and whether the sections the host named keep Z in registers.
struct TCodePlan {
  TStackPlan Stack;
  bool KeepZ = false;
  bool ZWrittenThrough = false;  // assignments to kept Z also store the record
};

class TCodeGenerator {
 public:
  // `huge` is needed at arbitrary precision (the routine table must outlive the
  // generator and the code).
  TCodeGenerator(TPrecision precision, const THugeRoutineTable* huge = nullptr);
  TCodeGenerator(const TCodeGenerator&) = delete;
  TCodeGenerator& operator=(const TCodeGenerator&) = delete;
  ~TCodeGenerator();

  // The phases: real constants still in the tree move to constant cells, the stack
  // analysis plans every statement (first the sections that may keep Z, for six
  // registers, then, or when they do not fit, everything for eight), the storage
  // list is laid out (its precision must be set), and every section is emitted,
  // one SectionCompiled call per label in list order.
  void GenerateCode(TExpressionList& statements, TStorageList& storage, ICodeGeneratorHost& host);

  // The registers a node needs at its peak (after GenerateCode, for tests).
  int NeedOf(const TExpression& node) const { return FPlan.Stack.Of(node).Need; }
  // Temporaries added by the last GenerateCode.
  int TempCount() const { return FPlan.Stack.TempCount(); }
  // The last GenerateCode kept Z in registers in the sections the host asked for.
  bool ZKeptInRegisters() const { return FPlan.KeepZ; }

 private:
  // The phases.
  void HoistConstants(TExpressionList& statements);
  void PlanStack(TExpressionList& statements);
  void EmitSections(TExpressionList& statements);

  const TNodePlan& Plan(const TExpression& node) const { return FPlan.Stack.Of(node); }
  // The host's wish for the section of a label.
  TKeptZ KeptZOf(const TLabelExpression& label) const;

  // Z in registers: the register copies of Z (read, write) while a section keeps it.
  void LoadKeptZ(int part);
  void StoreKeptZ(bool pop, bool recordWritten);
  void Pushed(int registers);

  // Compilation.
  void CompileStatement(TExpression& node);
  void CompileNode(TExpression& node, bool discard);
  void CompilePredefined(const TPredefinedExpression& node);
  void CompileAssignment(TBinaryOperatorExpression& node, bool discard);
  void CompileBinary(TBinaryOperatorExpression& node);
  void CompileFunction(TFunctionExpression& node);
  void CompileKeyword(TKeywordExpression& node);
  void CompileLiteral(const TLiteralExpression& node);
  void CompileConstant(const TConstantExpression& node);
  void AccessStorage(TStorageExpression& node, TStorageAccess access, int valueTemp, TValueType valueType);
  void LoadCell(TValueType type, TMemory cell);
  void StoreCell(TValueType type, TMemory cell, bool pop);
  void DirectCopy(TExpression& target, TExpression& source);
  bool CompileArrayAssignment(TBinaryOperatorExpression& node);
  void Drop(TValueType type);
  void LoadTemp(int number, TValueType type);
  void StoreTempPop(int number, TValueType type);
  std::int32_t TempOffset(int number) const;
  std::int32_t PredefinedOffset(TPredefinedSymbol symbol) const;
  std::int32_t ElementBytes(TValueType type) const;
  TStorageNode& ConstantCell(std::unique_ptr<TConstant> constant);
  std::uint32_t PositionOf(const TExpression& node) const;

  struct TConstruct {
    TKeywordCode Kind;
    TLabel Next;  // where the condition jumps when false; the loop top of while and repeat
    TLabel Exit;  // after the construct
  };

  TPrecision FPrecision;
  const THugeRoutineTable* FHuge;
  // One compile (GenerateCode).
  std::unique_ptr<TProcessorAccess> FAccess;
  TStorageList* FStorage = nullptr;
  ICodeGeneratorHost* FHost = nullptr;
  TCodePlan FPlan;
  // The emission: debug code on or off (directives, in statement order), whether
  // the section being emitted keeps Z in registers and reads it there, the x87
  // registers the code holds above kept Z, and the open control constructs.
  bool FDebug = false;
  bool FZInRegisters = false;
  bool FZReadsRegisters = false;
  int FDepth = 0;
  std::vector<TConstruct> FConstructs;
};

// The code generator's stage of the compiler chain (TChecker -> TOptimizer ->
// TCompiler -> TAbstractFormula): compiles the optimizer's output list with a
// TCodeGenerator for the working precision and hands each section to
// SectionCompiled. The function hook of the optimizer (MapFunction) answers the
// generator too, so folded and compiled code choose the same templates.
class TCompiler : public TOptimizer, public ICodeGeneratorHost {
 public:
  TCompiler() = default;
  ~TCompiler() override = default;

  TTemplate MapFunction(TFunctionCode function, TValueType argument, TValueType result) override;
  // The last code generation kept Z in registers (KeepZInRegisters).
  bool ZInRegisters() const { return FZInRegisters; }

 protected:
  void GenerateCode(TExpressionList& optimized) override;

 private:
  bool FZInRegisters = false;
};

}  // namespace zb
