#pragma once

// The compiled formula object: the end of the compiler chain, which turns the
// checked statement list of a fractal formula, coloring or transformation into
// native routines and runs them for the engine.
//
//   TAbstractFormula      settings every kind owns (title, caption, help, extra
//                         digits, render), the working precision, the variable
//                         block layout, the global routine and RunGlobal.
//   TFormulaCode              the fractal formula: init, loop and bailout code kept
//                         raw and stitched with the colorings' loop code into the
//                         per-pixel iteration routine.
//   TColoringCode     a coloring (TInsideColoringCode, TOutsideColoringCode): init,
//                         loop and final near routines, with built-in init and
//                         final routines.
//   TTransformCode            a transformation: its transform routine.
//
// The document's layers hold these objects and add their own state to them
// (animated iteration and coloring settings, parameter-set keys). Every routine
// is called with the pixel record (FracPixelRecord.h) and the thread's
// arbitrary-precision processor (null at double and extended precision).
//
// Lifetime: code lives from a successful CompileCode to the next ReleaseCode (the
// next compile, ClearCode, destruction); the iteration routine inlines the
// colorings' loop code, so it must be rebuilt (BuildIterationRoutine) after either
// coloring was compiled, and no routine may be running while its object compiles.
// The object's address is in the code (run-time messages), so it must outlive the
// calculation. Compiling runs on the owning thread; routines run on any number of
// calculation threads, each with its own record and variable blocks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codegen/CompGenerator.h"
#include "compiler/CompHosts.h"

namespace zb {

// The object kinds (the byte the object is created with).
enum class TFormulaObjectKind : std::uint8_t { Transform = 0, Formula = 1, InsideColoring = 2, OutsideColoring = 3 };

// Built-in final routines of a coloring without a final: section.
enum class TDefaultFinal : std::uint8_t { IterationIndex = 0, Checkerboard = 1, Column = 2 };

class TAbstractFormula : public TCompiler, public IFormulaRunTime {
 public:
  explicit TAbstractFormula(TFormulaObjectKind kind);
  ~TAbstractFormula() override;

  TFormulaObjectKind ObjectKind() const { return FObjectKind; }

  const std::string& Title() const { return FTitle; }
  const std::string& Caption() const { return FCaption; }
  void SetCaption(const std::string& caption) { FCaption = caption; }
  const std::string& HelpFile() const { return FHelpFile; }
  const std::string& HelpTopic() const { return FHelpTopic; }
  bool HasHelp() const { return !FHelpFile.empty(); }
  // Where the help opens: a web address as it is; a file name is looked for next
  // to the program (every "*" replaced by the major version), then next to the
  // formula file, then in the configured help folder; the first that exists, else
  // the last of them. The viewer follows from the extension (none for others).
  enum class THelpViewer { None, Browser, CompiledHelp, OldHelp, DefaultProgram };
  struct THelpTarget {
    THelpViewer Viewer = THelpViewer::None;
    std::string Target;  // the address or file, with "#topic" for a web page
    std::string Topic;   // for the compiled and old help viewers
  };
  THelpTarget HelpTarget() const;
  // Opens the help (nothing without a help file or viewer): the viewer is started
  // with xdg-open, the target handed over as one argument (never through a shell).
  // Throws std::system_error when the launcher cannot be started.
  void OpenHelp() const;
  int ExtraDigits() const { return FExtraDigits; }
  bool RenderEnabled() const { return FRenderEnabled; }

  // Bytes of one variable block (0 without code) and the record slot that holds
  // the block's address while the object's code runs.
  std::int64_t BlockSize() const { return FBlockSize; }
  virtual std::int32_t BlockSlot() const = 0;
  // A per-thread block: BlockSize bytes, aligned to TStorageList::kBlockAlignment.
  // InitializeBlock writes the constants (and at arbitrary precision creates the
  // number objects, which FinalizeBlock frees).
  void InitializeBlock(std::uint8_t* block) const { Storage().InitializeBlock(block); }
  void FinalizeBlock(std::uint8_t* block) const { Storage().FinalizeBlock(block); }

  bool HasCode() const { return FHasCode; }
  // Runs the global: routine, if any, on the record (the block address must be in
  // the object's slot). `processor`: the thread's arbitrary-precision processor.
  void RunGlobal(void* record, void* processor);

  // IFormulaRunTime: the string table and run-time messages of the code.
  std::string_view StringConstant(std::int32_t index) const override;
  void RunTimeMessage(std::string_view text, std::int32_t code, int line, int column) override;

  // Run-time messages (print texts, run-time errors) go to the error manager, which
  // keeps those of the current formula only. A sink, when set, receives every
  // message of this object instead, so that a debugger can follow a formula and
  // its colorings together. The sink is called on the calculating thread and must
  // not be changed while code of the object runs.
  using TRunTimeSink = std::function<void(std::string_view text, std::int32_t code, int line, int column)>;
  void SetRunTimeSink(TRunTimeSink sink) { FRunTimeSink = std::move(sink); }

 protected:
  // The compile steps.
  void CompileCode() override;
  void ClearCode() override;
  void StartEntry() override;
  void AssignFrom(const TLexical& other) override;
  // Drops every routine (the base: the global routine).
  virtual void ReleaseCode();
  // After the generator finished all sections (builds what combines them).
  virtual void CodeCompiled() {}
  // The settings the host rules collected (title, help, extra digits, render).
  virtual const THostRules* HostRules() const = 0;

  // ICodeGeneratorHost.
  void SectionCompiled(const std::string& upperName, const std::uint8_t* code, std::size_t length) override;
  IFormulaRunTime* RunTimeObject() override { return this; }

  // A full-frame routine around raw section code, with the object's block.
  std::unique_ptr<TRoutineAssembler> FullRoutine(const std::uint8_t* code, std::size_t length) const;
  // A near routine (block entry, code, block exit, ret).
  std::unique_ptr<TRoutineAssembler> NearRoutine(const std::uint8_t* code, std::size_t length) const;

 private:
  void ReadSettings();

  TFormulaObjectKind FObjectKind;
  std::string FTitle = "(None)";
  std::string FCaption = "(None)";
  std::string FHelpFile;
  std::string FHelpTopic;
  int FExtraDigits = 0;
  bool FRenderEnabled = true;
  std::int64_t FBlockSize = 0;
  bool FHasCode = false;
  std::unique_ptr<TRoutineAssembler> FGlobalRoutine;
  TRunTimeSink FRunTimeSink;
};

class TColoringCode;

// The fractal formula.
class TFormulaCode : public TFormulaHost<TAbstractFormula> {
 public:
  TFormulaCode();
  ~TFormulaCode() override;

  std::int32_t BlockSlot() const override { return kRecordFormulaBlock; }
  const TFormulaRules& FormulaRules() const { return static_cast<const TFormulaRules&>(Rules()); }

  // Stitches the iteration routine from this formula's sections and the
  // colorings' loop code (either may be null: no loop code). Needs code.
  void BuildIterationRoutine(const TColoringCode* inside, const TColoringCode* outside);
  // The iteration routine of the last build (null before one).
  TRoutineEntry IterationRoutine();
  // Its bytes (for diagnostics and tests; null before a build).
  const TRoutineAssembler* IterationCode() const { return FIteration.get(); }
  // At double and extended precision the loop and bailout code keep Z in registers
  // where they can (on by default; the switch takes effect at the next compile).
  void SetKeepZInRegisters(bool keep) { FKeepZ = keep; }

 protected:
  void ReleaseCode() override;
  void CodeCompiled() override;
  const THostRules* HostRules() const override { return &Rules(); }
  void SectionCompiled(const std::string& upperName, const std::uint8_t* code, std::size_t length) override;
  TKeptZ KeepZInRegisters(const std::string& upperName) override;
  bool KeptZWrittenThrough() override { return Precision() == TPrecision::Double; }

 private:
  std::vector<std::uint8_t> FInit;
  std::vector<std::uint8_t> FLoop;
  std::vector<std::uint8_t> FBailout;
  std::unique_ptr<TRoutineAssembler> FIteration;
  bool FKeepZ = true;
};

// An inside or outside coloring.
class TColoringCode : public TFormulaHost<TAbstractFormula> {
 public:
  ~TColoringCode() override;

  bool Inside() const { return ObjectKind() == TFormulaObjectKind::InsideColoring; }
  std::int32_t BlockSlot() const override { return Inside() ? kRecordInsideBlock : kRecordOutsideBlock; }
  const TColoringRules& ColoringRules() const { return static_cast<const TColoringRules&>(Rules()); }

  TDefaultFinal DefaultFinal() const { return FDefaultFinal; }
  void SetDefaultFinal(TDefaultFinal kind);

  // The routines to put into the record for code of a precision (the built-in ones
  // when the coloring has no such section or no code); valid until the next
  // compile. Throws std::logic_error when the coloring's code was compiled for
  // another precision.
  const void* InitRoutine(TPrecision precision);
  const void* FinalRoutine(TPrecision precision);
  // The loop routine's bytes without the final ret (empty without loop code).
  const std::vector<std::uint8_t>& InlineLoop() const { return FInlineLoop; }
  // Fills the record's routine addresses for this coloring.
  void Install(TCommonFractalVars& record, TPrecision precision);

 protected:
  explicit TColoringCode(bool inside);
  void ReleaseCode() override;
  void CodeCompiled() override;
  const THostRules* HostRules() const override { return &Rules(); }
  void SectionCompiled(const std::string& upperName, const std::uint8_t* code, std::size_t length) override;
  TTemplate MapFunction(TFunctionCode function, TValueType argument, TValueType result) override;

 private:
  void BuildDefaultFinal(TPrecision precision);
  void CheckPrecision(TPrecision precision) const;

  TDefaultFinal FDefaultFinal = TDefaultFinal::IterationIndex;
  std::unique_ptr<TRoutineAssembler> FInit;
  std::unique_ptr<TRoutineAssembler> FFinal;
  std::unique_ptr<TRoutineAssembler> FBuiltInInit;
  std::unique_ptr<TRoutineAssembler> FBuiltInFinal;
  std::vector<std::uint8_t> FInlineLoop;
};

class TInsideColoringCode : public TColoringCode {
 public:
  TInsideColoringCode() : TColoringCode(true) {}
};

class TOutsideColoringCode : public TColoringCode {
 public:
  TOutsideColoringCode() : TColoringCode(false) {}
};

// A transformation.
class TTransformCode : public TFormulaHost<TAbstractFormula> {
 public:
  TTransformCode();
  ~TTransformCode() override;

  std::int32_t BlockSlot() const override { return kRecordTransformBlock; }
  // Runs the transform routine (nothing without one).
  void RunTransform(void* record, void* processor);

  // A disabled transformation keeps its place (and its slice of the instance
  // block) but is skipped per pixel. The solid colour (32-bit, alpha in the top
  // byte) colours the pixels whose transformation sets #solid.
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool enabled) { FEnabled = enabled; }
  std::uint32_t SolidColor() const { return FSolidColor; }
  void SetSolidColor(std::uint32_t color) { FSolidColor = color; }

 protected:
  void ReleaseCode() override;
  const THostRules* HostRules() const override { return &Rules(); }
  void SectionCompiled(const std::string& upperName, const std::uint8_t* code, std::size_t length) override;

 private:
  std::unique_ptr<TRoutineAssembler> FTransform;
  bool FEnabled = true;
  std::uint32_t FSolidColor = 0xFF000000u;  // opaque black
};

}  // namespace zb

namespace zb {

class THugeProcessor;
class THugeFloatMath;

// The per-thread state for running a formula with its colorings point by point, as
// a calculating thread keeps it: the pixel record, one variable block per object
// and, at arbitrary precision, the thread's processor and the record's number
// objects. Construction builds the formula's iteration routine with the colorings'
// loop code, fills the blocks and runs the global routines. The objects must stay
// compiled and alive while the run exists. Used on one thread; Stop() may be
// called from any thread.
class TFormulaRun {
 public:
  TFormulaRun(TFormulaCode& formula, TColoringCode& inside, TColoringCode& outside);
  ~TFormulaRun();
  TFormulaRun(const TFormulaRun&) = delete;
  TFormulaRun& operator=(const TFormulaRun&) = delete;

  TPrecision Precision() const { return FPrecision; }
  TPixelRecord& Record() { return FRecord; }
  TCommonFractalVars& Common() { return FRecord.Common(); }

  // Periodicity mode 0 (off) to 3 and the pixel spacing its tolerance scales.
  void SetPeriodicity(int mode, long double pixelSpacing);
  // Runs one pixel whose coordinate is given as decimal texts (every digit counts
  // at arbitrary precision); z and the saved z start cleared. Throws
  // std::invalid_argument for a text that is not a number.
  void RunPoint(std::string_view re, std::string_view im, int maxIter);
  // The same with the coordinate as a number (double and extended precision; at
  // arbitrary precision the value is converted exactly).
  void RunPoint(long double re, long double im, int maxIter);
  // Asks the running code to stop (the engine's stop flag).
  void Stop() { FRecord.Common().Stop.store(1); }
  bool Stopped() const { return const_cast<TPixelRecord&>(FRecord).Common().Stop.load() != 0; }

  int Iterations() { return Common().NumIter; }
  bool Inside() { return Common().NumIter >= Common().MaxIter; }
  // Z, INDEX as text with every digit of the working precision (17 significant
  // digits at double, 21 at extended, the digit count at arbitrary precision).
  std::string ZText(int part);
  std::string IndexText();
  // Z and INDEX rounded to extended.
  long double ZValue(int part);
  long double IndexValue();

 private:
  struct TBlock {
    TAbstractFormula* Owner = nullptr;
    std::uint8_t* Memory = nullptr;
  };
  void AllocateBlock(TAbstractFormula& owner, std::int32_t slot);
  void SetReal(int field, int part, std::string_view text);
  void SetRealValue(int field, int part, long double value);
  void Start(int maxIter);
  std::string RealText(const void* cell) const;
  long double RealValue(const void* cell) const;
  const void* Cell(int offset) const;

  TPrecision FPrecision;
  int FDigits;
  TFormulaCode& FFormula;
  TPixelRecord FRecord;
  std::vector<TBlock> FBlocks;
  std::unique_ptr<THugeProcessor> FProcessor;
  std::vector<std::unique_ptr<THugeFloatMath>> FNumbers;
  TRoutineEntry FEntry = nullptr;
  int FReloadMaxIter = 0;  // the maximum iteration count FReload was computed for
  int FReload = 0;
};

// Text of a real with every digit of a precision: 17 significant digits for
// double, 21 for extended (std::to_chars, locale independent).
std::string PrecisionText(long double value, TPrecision precision);

}  // namespace zb
