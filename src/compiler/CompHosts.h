#pragma once

// The host answers of the three formula kinds (fractal formula, coloring,
// transformation): which section labels exist and in which order, what a lone
// colon and statements before the first label mean, which predefined symbols may
// be read and written where, which functions may be called, the coloring's custom
// function OLDZ with its orbit history, and the settings of the host table (title,
// help, precision, render, and for fractal formulas the iteration, location,
// method, built-in and switch settings).
//
// Why a layer of its own: the compiler chain is TChecker -> TOptimizer ->
// TCompiler -> TAbstractFormula -> slot classes, and the slots answer the host
// questions through virtual operations. The answers do not depend on the stages
// between, so they live in THostRules (one class per kind, plain data plus the
// answers) and the class template TFormulaHost<TBase> overrides the chain's
// virtual host operations by forwarding to its rules. Today TFormulaHost<TChecker>
// checks any kind (the `check` command, the tests); the document's slot classes
// will derive from TFormulaHost<TAbstractFormula> and keep these answers.
//
// A rules object belongs to one formula object; it is reset at the start of every
// entry and copied with the compile products. Not thread-safe (the owning formula
// object is compiled on one thread at a time).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compiler/CompChecker.h"

namespace zb {

enum class TFormulaKind : std::uint8_t { Formula = 0, Coloring = 1, Transformation = 2 };

// "formula", "coloring", "transformation".
std::string_view FormulaKindName(TFormulaKind kind);
// The kind a library file holds by its extension (".zfm" and ".frm" formulas, ".zcl"
// colorings, ".zxf" transformations; any case); none for other files.
std::optional<TFormulaKind> FormulaKindOfFile(std::string_view fileName);

// A coloring writes INDEX (gradient) or COLOR (direct color), never both.
enum class TColoringKind : std::uint8_t { Gradient = 0, DirectColor = 1 };

// One entry of a fractal formula's switch section: parameter `Target` of the
// formula switched to takes the value of this formula's parameter `Source`, or the
// location when `FromLocation`.
struct TSwitchEntry {
  std::string Target;
  std::string Source;
  bool FromLocation = false;
};

// The answers of one formula kind and the settings an entry declared.
class THostRules {
 public:
  static std::unique_ptr<THostRules> Create(TFormulaKind kind);
  virtual ~THostRules();
  virtual std::unique_ptr<THostRules> Clone() const = 0;
  virtual TFormulaKind Kind() const = 0;

  // A new entry starts: label order and declared settings back to their defaults.
  virtual void Reset();

  // Label table with order rules; upper-case names.
  virtual TSectionKind SectionAllowed(const std::string& upperName) = 0;
  virtual std::string ColonLabel() const { return {}; }
  virtual std::string BailoutLabel() const { return {}; }
  virtual std::string InitialLabel() const = 0;
  virtual std::string LabelBefore(const std::string& upperLabel) const = 0;
  virtual bool IsCustomFunction(const std::string& upperName);
  virtual std::optional<TPredefinedSymbol> PredefinedName(const std::string& upperName) const;

  // Access rules (they also record what was read and written).
  virtual bool CanRead(const std::string& section, TPredefinedSymbol symbol);
  virtual bool CanWrite(const std::string& section, TPredefinedSymbol symbol);
  virtual bool CanCall(const std::string& section, TFunctionCode function) const;
  // Custom functions: the base knows none ("Invalid function").
  virtual TExpressionPtr ExpandCustomFunction(TExpressionPtr expression, unsigned context);
  // Statements inserted before the check.
  virtual void PrepareCheck(TExpressionList&) {}

  // Host settings; each answers 0 or a compile error code (29 unknown setting).
  virtual int SettingType(const std::string& section, const std::string& name, TValueType& type);
  virtual int LiteralSetting(const std::string& section, const std::string& name, const TLiteral& literal);
  virtual int StringSetting(const std::string& section, const std::string& name, const std::string& text);
  virtual int TokenSetting(const std::string& section, TToken& first, TToken& value);
  virtual void IntegerSetting(const std::string& name, int value);

  // Declared by the entry's default section.
  std::string Title;
  std::string HelpFile;
  std::string HelpTopic;
  int ExtraDigits = 0;
  bool RenderEnabled = true;

 protected:
  // Code sections of the kind (where the kind's symbols are readable).
  virtual bool IsCodeSection(const std::string& section) const = 0;
  // Labels seen so far in this entry.
  std::vector<std::string> FSeen;
  bool Seen(const std::string& upperName) const;
  bool GlobalLabel(const std::string& upperName);
};

class TFormulaRules final : public THostRules {
 public:
  std::unique_ptr<THostRules> Clone() const override { return std::make_unique<TFormulaRules>(*this); }
  TFormulaKind Kind() const override { return TFormulaKind::Formula; }
  void Reset() override;
  TSectionKind SectionAllowed(const std::string& upperName) override;
  std::string ColonLabel() const override { return "loop"; }
  std::string BailoutLabel() const override { return "bailout"; }
  std::string InitialLabel() const override { return "init"; }
  std::string LabelBefore(const std::string& upperLabel) const override;
  std::optional<TPredefinedSymbol> PredefinedName(const std::string& upperName) const override;
  bool CanWrite(const std::string& section, TPredefinedSymbol symbol) override;
  int LiteralSetting(const std::string& section, const std::string& name, const TLiteral& literal) override;
  int StringSetting(const std::string& section, const std::string& name, const std::string& text) override;
  int TokenSetting(const std::string& section, TToken& first, TToken& value) override;

  // Declared settings (defaults when not declared).
  int MaxIterations = 100;
  int Periodicity = 2;
  std::string CenterReal = "0";
  std::string CenterImag = "0";
  long double Magnification = 1.0L;
  long double Angle = 0.0L;
  long double Stretch = 1.0L;
  long double Skew = 0.0L;
  int Method = 0;  // 0 guessing, 1 multipass, 2 onepass
  int BuiltInType = 0;  // 0 none, else TYPE of the builtin section (1 or 2)
  std::string SwitchType;
  std::vector<TSwitchEntry> Switch;
  // The SYMMETRY text of the default section (empty when not declared).
  std::string Symmetry;
  // Some section writes Z.
  bool SetsZ = false;

 protected:
  bool IsCodeSection(const std::string& section) const override;
};

class TColoringRules final : public THostRules {
 public:
  std::unique_ptr<THostRules> Clone() const override { return std::make_unique<TColoringRules>(*this); }
  TFormulaKind Kind() const override { return TFormulaKind::Coloring; }
  void Reset() override;
  TSectionKind SectionAllowed(const std::string& upperName) override;
  std::string InitialLabel() const override { return "final"; }
  std::string LabelBefore(const std::string& upperLabel) const override;
  bool IsCustomFunction(const std::string& upperName) override;
  bool CanRead(const std::string& section, TPredefinedSymbol symbol) override;
  bool CanWrite(const std::string& section, TPredefinedSymbol symbol) override;
  bool CanCall(const std::string& section, TFunctionCode function) const override;
  TExpressionPtr ExpandCustomFunction(TExpressionPtr expression, unsigned context) override;
  void PrepareCheck(TExpressionList& statements) override;

  TColoringKind ColoringKind = TColoringKind::Gradient;
  // INDEX or COLOR was written (decides ColoringKind).
  bool KindDecided = false;
  // The coloring reads Z (directly or through OLDZ).
  bool UsesOrbit = false;
  // The coloring calls OLDZ: the orbit history is recorded.
  bool UsesOrbitHistory = false;

 protected:
  bool IsCodeSection(const std::string& section) const override;
};

class TTransformRules final : public THostRules {
 public:
  std::unique_ptr<THostRules> Clone() const override { return std::make_unique<TTransformRules>(*this); }
  TFormulaKind Kind() const override { return TFormulaKind::Transformation; }
  TSectionKind SectionAllowed(const std::string& upperName) override;
  std::string InitialLabel() const override { return "transform"; }
  std::string LabelBefore(const std::string&) const override { return {}; }
  bool CanRead(const std::string& section, TPredefinedSymbol symbol) override;
  bool CanWrite(const std::string& section, TPredefinedSymbol symbol) override;

 protected:
  bool IsCodeSection(const std::string& section) const override;
};

// A stage of the compiler chain with the host answers of one formula kind.
template <class TBase>
class TFormulaHost : public TBase {
 public:
  template <class... TArgs>
  explicit TFormulaHost(TFormulaKind kind, TArgs&&... args)
      : TBase(std::forward<TArgs>(args)...), FRules(THostRules::Create(kind)) {}

  TFormulaKind Kind() const { return FRules->Kind(); }
  THostRules& Rules() { return *FRules; }
  const THostRules& Rules() const { return *FRules; }

 protected:
  void StartEntry() override {
    FRules->Reset();
    TBase::StartEntry();
  }
  void AssignFrom(const TLexical& other) override {
    TBase::AssignFrom(other);
    if (auto* host = dynamic_cast<const TFormulaHost*>(&other)) FRules = host->FRules->Clone();
  }
  TSectionKind SectionAllowed(const std::string& upperName) override { return FRules->SectionAllowed(upperName); }
  std::string GetColonLabel() override { return FRules->ColonLabel(); }
  std::string GetBailoutLabel() override { return FRules->BailoutLabel(); }
  std::string GetInitialLabel() override { return FRules->InitialLabel(); }
  std::string GetLabelBefore(const std::string& upperLabel) override { return FRules->LabelBefore(upperLabel); }
  bool IsCustomFunction(const std::string& upperName) override { return FRules->IsCustomFunction(upperName); }
  std::optional<TPredefinedSymbol> GetPredefinedName(const std::string& upperName) override {
    return FRules->PredefinedName(upperName);
  }
  bool CanRead(const std::string& section, TPredefinedSymbol symbol) override {
    return FRules->CanRead(section, symbol);
  }
  bool CanWrite(const std::string& section, TPredefinedSymbol symbol) override {
    return FRules->CanWrite(section, symbol);
  }
  bool CanCall(const std::string& section, TFunctionCode function) override {
    return FRules->CanCall(section, function);
  }
  TExpressionPtr ExpandCustomFunction(TExpressionPtr expression, unsigned context) override {
    return FRules->ExpandCustomFunction(std::move(expression), context);
  }
  void PrepareCheck() override { FRules->PrepareCheck(this->Expressions()); }
  int SettingType(const std::string& section, const std::string& name, TValueType& type) override {
    return FRules->SettingType(section, name, type);
  }
  int LiteralSetting(const std::string& section, const std::string& name, const TLiteral& literal) override {
    return FRules->LiteralSetting(section, name, literal);
  }
  int StringSetting(const std::string& section, const std::string& name, const std::string& text) override {
    return FRules->StringSetting(section, name, text);
  }
  int TokenSetting(const std::string& section, TToken& first, TToken& value) override {
    return FRules->TokenSetting(section, first, value);
  }
  void IntegerSetting(const std::string& name, int value) override { FRules->IntegerSetting(name, value); }

 private:
  std::unique_ptr<THostRules> FRules;
};

// A formula object that is parsed and checked (no code yet): what `check` uses.
class TCheckedFormula final : public TFormulaHost<TChecker> {
 public:
  explicit TCheckedFormula(TFormulaKind kind) : TFormulaHost<TChecker>(kind) {}
  ~TCheckedFormula() override { WithdrawFromSharing(); }
};

}  // namespace zb
