#pragma once

// TChecker: the fourth stage of the compiler chain. After the whole entry was
// parsed, CheckAll walks the statement list section by section: names become
// storage references (undeclared variables and parameters are created), every
// expression gets its type and the conversion nodes its operators and functions
// need, the host decides what may be read, written or called in which section,
// if/while/repeat nesting is verified, variables that might be read before they
// are written get a zero initialisation, and warnings are reported.
//
// The host answers (CanRead, CanWrite, CanCall, ExpandCustomFunction, PrepareCheck)
// are virtual; the formula kinds answer them (compiler/CompHosts.h). Base answers:
// nothing readable, nothing writable, everything callable, no custom function.
//
// Errors: the first error raises ECompileError at the offending node; the list
// node of the statement being checked is emptied first, so nothing is freed twice.
// Warnings go through TLexical::Warn and never stop the check.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compiler/CompSettings.h"

namespace zb {

// Check contexts: flags passed down the expression walk.
inline constexpr unsigned kConstantContext = 1;  // only literals, constant symbols, parameters
inline constexpr unsigned kNoParamsContext = 2;  // parameters are forbidden

class TChecker : public TSettingsParser {
 public:
  TChecker();
  ~TChecker() override;

  // Checks `expression` (which may be replaced) with `expected` as the type hint.
  void Check(TExpressionPtr& expression, TValueType expected, unsigned context);

  // Conversions: each leaves an expression of the target type unchanged, warns
  // "Implicit conversion from boolean expression." for a bool source, and raises
  // "Incompatible types" for any other combination than the ones listed.
  void ToComplex(TExpressionPtr& expression);  // float, int, bool
  void ToFloat(TExpressionPtr& expression);    // int, bool
  void ToInt(TExpressionPtr& expression);      // bool
  void ToBool(TExpressionPtr& expression);     // complex, float, int ("!= 0")
  void ToColor(TExpressionPtr& expression);    // color only
  void ToArray(TExpressionPtr& expression);    // array only
  void RealPart(TExpressionPtr& expression);   // complex: REAL(); int, bool: to float
  void ConvertTo(TExpressionPtr& expression, TValueType type);

  // The section being checked (upper-case name and kind).
  const std::string& CheckSection() const { return FSection; }
  TSectionKind CheckSectionKind() const { return FSectionKind; }

 protected:
  void CheckAll() override;
  void StartEntry() override;

  // ------------------------------------------------------------ host answers
  // May `symbol` be read / written in the upper-case section?
  virtual bool CanRead(const std::string& section, TPredefinedSymbol symbol);
  virtual bool CanWrite(const std::string& section, TPredefinedSymbol symbol);
  // May the built-in function be called in the section?
  virtual bool CanCall(const std::string& section, TFunctionCode function);
  // Replaces a custom-function node by an ordinary expression (checked
  // afterwards) or raises a compile error. The base raises "Invalid function".
  virtual TExpressionPtr ExpandCustomFunction(TExpressionPtr expression, unsigned context);
  // Runs before the statements are checked (hosts insert statements here).
  virtual void PrepareCheck() {}

  // Where the checker's own statements go (see InsertStatement): after the first
  // label (or the first label that is not "global"), at the head without labels.
  TExpressionNode* InsertionPoint(bool nonGlobal) const;
  // Inserts an already checked statement; the walk skips it.
  TExpressionNode* InsertStatement(TExpressionNode* after, TExpressionPtr statement);

 private:
  enum class TConstruct : std::uint8_t { If, IfAfterElse, While, Repeat };
  struct TInitRecord {
    int Level = 0;
    int WrittenBranches = 0;
    bool Written = false;
  };
  struct TVariableState {
    std::vector<TInitRecord> Records;
    bool EverWritten = false;
  };
  struct TLevel {
    int Branches = 0;
  };

  void CheckStatement(TExpressionNode& node);
  void CheckKeywordStatement(TKeywordExpression& keyword);
  void CheckDeclaration(TExpressionNode& node, TKeywordExpression& keyword);
  void CheckSetting(TSettingExpression& setting);
  void CheckOpenConstructs(TSourcePosition position) const;
  void ReportUnusedVariables();

  void CheckVariableRead(TExpressionPtr& expression, unsigned context);
  void CheckParameterRead(TExpressionPtr& expression, unsigned context);
  void CheckPredefinedRead(TExpressionPtr& expression, unsigned context);
  void CheckUserFunction(TExpressionPtr& expression, TValueType expected, unsigned context);
  void CheckUnary(TExpressionPtr& expression, TValueType expected, unsigned context);
  void CheckBinary(TExpressionPtr& expression, TValueType expected, unsigned context);
  void CheckAssignment(TExpressionPtr& expression, unsigned context);
  void CheckEquality(TBinaryOperatorExpression& binary);
  void CheckFunction(TExpressionPtr& expression, TValueType expected, unsigned context);
  void CheckIndexes(TExpressionVector& indexes, unsigned context);
  void CheckDimensions(TVariableNode& variable, TExpressionVector& dimensions);

  TParam& FindOrCreateParameter(const std::string& name);
  TVariableNode& CreateVariable(const std::string& name, TValueType type, int line, int column);
  void InsertZeroInitialisation(TVariableNode& variable);
  TParameterNode& ParameterCopy(const std::string& name, TValueType type, int line, int column);

  // Initialisation tracking.
  TVariableState& State(TVariableNode& variable);
  bool CertainlyWritten(TVariableNode& variable);
  void MarkWritten(TVariableNode& variable);
  void OpenLevel();
  void NextBranch();
  void CloseLevel(bool completedBranches);

  std::string FSection;
  TSectionKind FSectionKind = TSectionKind::Unknown;
  std::vector<TConstruct> FConstructs;
  std::vector<TLevel> FLevels;
  std::unordered_map<TVariableNode*, TVariableState> FStates;
  std::unordered_set<const TExpressionNode*> FInserted;
};

}  // namespace zb
