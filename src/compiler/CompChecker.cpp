/*
 * Type-checks and rewrites a formula's parsed statement list in place. CheckAll walks the list one
 * section label at a time. It sends each statement through CheckStatement, and the bailout
 * expression through Check, into the Check dispatcher and its per-kind helpers. These give every
 * node a return type, wrap operands in conversion calls and replace variable and parameter names
 * with storage references. Alongside the rewriting, the checker keeps state that the methods
 * share: FConstructs, the stack of open if/while/repeat constructs; FLevels and FStates, which
 * track per-variable definite assignment across branches; and FInserted, which marks statements
 * the checker added so the walk skips them. Reading a variable that may be unwritten inserts a
 * zero assignment at the start of its section, and writing a parameter inserts a copy of it there.
 */
#include "compiler/CompChecker.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace zb {
namespace {

using TError = TCompileErrorCode;

// Fail is [[noreturn]], so callers use it as the last statement of a switch case or lambda without
// a break or return after it.
[[noreturn]] void Fail(TError code, const TExpression& at) {
  throw ECompileError(code, TSourcePosition{at.Line(), at.Column()});
}

TSourcePosition PositionOf(const TExpression& expression) {
  return TSourcePosition{expression.Line(), expression.Column()};
}

// Bool counts as real, so ToComplex accepts a bool operand; it warns and wraps it rather than
// failing.
bool IsReal(TValueType type) {
  return type == TValueType::Float || type == TValueType::Int || type == TValueType::Bool;
}

// The common type of two operands: complex if either is complex, else float,
// else int, else bool when both are bool, else the type both share, else none.
TValueType CommonType(TValueType a, TValueType b) {
  // Tests run from the widest type down, so the order decides mixed cases: Int with Bool gives
  // Int, Color with Color gives Color by the equality test, but Color with Float gives Float,
  // which later makes the conversion of the color side fail.
  if (a == TValueType::Complex || b == TValueType::Complex) return TValueType::Complex;
  if (a == TValueType::Float || b == TValueType::Float) return TValueType::Float;
  if (a == TValueType::Int || b == TValueType::Int) return TValueType::Int;
  if (a == TValueType::Bool && b == TValueType::Bool) return TValueType::Bool;
  if (a == b) return a;
  return TValueType::None;
}

// A zero of the given type at a position (color: transparent black).
TExpressionPtr ZeroOf(TValueType type, int line, int column) {
  // The zero built here is what InsertZeroInitialisation assigns and what ToBool compares against.
  switch (type) {
    case TValueType::Complex:
      return std::make_unique<TLiteralExpression>(line, column, std::make_unique<TComplexLiteral>());
    case TValueType::Float:
      return std::make_unique<TLiteralExpression>(line, column, std::make_unique<TFloatLiteral>());
    case TValueType::Int:
      return std::make_unique<TLiteralExpression>(line, column, std::make_unique<TIntLiteral>(0));
    case TValueType::Bool:
      return std::make_unique<TLiteralExpression>(line, column, std::make_unique<TBoolLiteral>(false));
    case TValueType::Color:
      return std::make_unique<TConstantExpression>(
          line, column, std::make_unique<TColorConstant>(std::array<float, 4>{0.0f, 0.0f, 0.0f, 0.0f}));
    // String, array and other types have no zero; this throws an internal EExpressionError, not a
    // positioned compile error.
    default:
      throw EExpressionError("TChecker: no zero value for type " + std::string(ValueTypeName(type)));
  }
}

// Wraps an already checked expression in a one-argument call at the argument's position, with its
// result type set directly; the new call is never passed through Check again.
TExpressionPtr MakeCall(TFunctionCode function, TExpressionPtr argument, TValueType type) {
  const int line = argument->Line();
  const int column = argument->Column();
  auto call = std::make_unique<TFunctionExpression>(line, column, function);
  call->Arguments().push_back(std::move(argument));
  call->SetReturnType(type);
  return call;
}

// The predefined symbols allowed where a constant is required (settings, array sizes);
// CheckPredefinedRead rejects every other symbol there.
bool IsConstantSymbol(TPredefinedSymbol symbol) {
  switch (symbol) {
    case TPredefinedSymbol::Pi:
    case TPredefinedSymbol::E:
    case TPredefinedSymbol::MaxIter:
    case TPredefinedSymbol::ScreenMax:
    case TPredefinedSymbol::Width:
    case TPredefinedSymbol::Height:
    case TPredefinedSymbol::Center:
    case TPredefinedSymbol::Magn:
    case TPredefinedSymbol::Angle:
    case TPredefinedSymbol::Stretch:
    case TPredefinedSymbol::Skew:
    case TPredefinedSymbol::RandomRange:
      return true;
    default:
      return false;
  }
}

// Names the checker or a host made up (they cannot be written by users).
bool IsInternalName(const std::string& name) {
  // Example: an empty name or one starting with a digit or punctuation is internal and skipped by
  // ReportUnusedVariables; "_x" and "abc" are not.
  return name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
}

// Only these keywords go to CheckKeywordStatement; any other keyword at statement level must be a
// type keyword declaring a variable, or it fails.
bool IsControlKeyword(TKeywordCode keyword) {
  switch (keyword) {
    case TKeywordCode::If:
    case TKeywordCode::ElseIf:
    case TKeywordCode::Else:
    case TKeywordCode::EndIf:
    case TKeywordCode::While:
    case TKeywordCode::EndWhile:
    case TKeywordCode::Repeat:
    case TKeywordCode::Until:
      return true;
    default:
      return false;
  }
}

}  // namespace

TChecker::TChecker() = default;
TChecker::~TChecker() = default;

// Clears the per-entry tracking so construct stacks and write records of a previous entry cannot
// leak into the next; FSection is reset by CheckAll instead.
void TChecker::StartEntry() {
  TSettingsParser::StartEntry();
  FStates.clear();
  FInserted.clear();
  FConstructs.clear();
  FLevels.clear();
}

// ---------------------------------------------------------------- host answers

bool TChecker::CanRead(const std::string&, TPredefinedSymbol) { return false; }
// Default host answers: no predefined symbol is readable (CanRead above) or writable, and every
// built-in function may be called in every section.
bool TChecker::CanWrite(const std::string&, TPredefinedSymbol) { return false; }
bool TChecker::CanCall(const std::string&, TFunctionCode) { return true; }

// With no expansion available every custom function is an InvalidFunction error; Fail throws, so
// no value is returned.
TExpressionPtr TChecker::ExpandCustomFunction(TExpressionPtr expression, unsigned) {
  Fail(TError::InvalidFunction, *expression);
}

// ---------------------------------------------------------------- CheckAll

void TChecker::CheckAll() {
  // Resets all tracking itself, so the walk starts clean even without a StartEntry call.
  FConstructs.clear();
  FLevels.clear();
  FStates.clear();
  FInserted.clear();
  FSection.clear();
  FSectionKind = TSectionKind::Unknown;
  PrepareCheck();

  // Counts statements in the current bailout section; reset at each label.
  int bailoutStatements = 0;
  TExpressionNode* node = Expressions().Head();
  while (node) {
    // The successor is taken before checking because CheckDeclaration may remove this node from
    // the list.
    TExpressionNode* next = node->Next();
    TExpression* expression = node->Expression().get();
    // Skips nodes whose tree was dropped, statements the checker inserted (built already typed,
    // and possibly placed ahead of the walk) and directives.
    if (!expression || FInserted.count(node) || expression->Kind() == TExpressionKind::Directive) {
      node = next;
      continue;
    }
    if (expression->Kind() == TExpressionKind::Label) {
      const auto& label = static_cast<const TLabelExpression&>(*expression);
      // A construct may not span a label: an if, while or repeat still open when a new section
      // starts fails at the label's position.
      CheckOpenConstructs(PositionOf(label));
      FSection = NameUpper(label.Name());
      FSectionKind = label.Section();
      bailoutStatements = 0;
      node = next;
      continue;
    }
    // Post-increment lets the first bailout statement pass with a count of 0; a second one in the
    // same section fails.
    if (FSectionKind == TSectionKind::Bailout && bailoutStatements++ > 0) Fail(TError::LabelOrBraceExpected, *expression);
    // Checking replaces subtrees in place, so a failure can leave a partly converted tree; it is
    // reset before the exception goes on.
    try {
      if (FSectionKind == TSectionKind::Bailout) {
        // The bailout section holds a single condition, checked as bool and compared with zero if
        // it is numeric.
        Check(node->Expression(), TValueType::Bool, 0);
        ToBool(node->Expression());
      } else {
        CheckStatement(*node);
      }
    } catch (...) {
      // The tree may be half replaced: drop it whole.
      node->Expression().reset();
      throw;
    }
    node = next;
  }
  // Runs only when every statement passed: unclosed constructs are reported at the end of the
  // source, and unused-variable warnings come last.
  CheckOpenConstructs(Tokenizer().EndPosition());
  ReportUnusedVariables();
}

void TChecker::CheckOpenConstructs(TSourcePosition position) const {
  // Only the innermost open construct is reported; If and IfAfterElse both give EndIfExpected.
  if (FConstructs.empty()) return;
  switch (FConstructs.back()) {
    case TConstruct::While:
      throw ECompileError(TError::EndWhileExpected, position);
    case TConstruct::Repeat:
      throw ECompileError(TError::UntilExpected, position);
    default:
      throw ECompileError(TError::EndIfExpected, position);
  }
}

// Used is set only by reads (CheckVariableRead), not by assignments. So a variable assigned but
// never read gets VariableNeverRead, and one neither read nor assigned gets VariableNeverUsed.
void TChecker::ReportUnusedVariables() {
  for (std::size_t i = 0; i < Storage().Count(); ++i) {
    TStorageNode& item = Storage().Items(i);
    if (item.NodeKind() != TStorageNodeKind::Variable) continue;
    auto& variable = static_cast<TVariableNode&>(item);
    if (variable.Used() || IsInternalName(variable.Name())) continue;
    const bool written = State(variable).EverWritten;
    Warn(written ? TWarningCode::VariableNeverRead : TWarningCode::VariableNeverUsed,
         TSourcePosition{variable.Line(), variable.Column()});
  }
}

void TChecker::CheckStatement(TExpressionNode& node) {
  // Statements that produce no value are assignments, print calls, control keywords, declarations
  // and settings; any other expression warns that its result is ignored and is checked as complex.
  TExpressionPtr& expression = node.Expression();
  switch (expression->Kind()) {
    case TExpressionKind::Keyword: {
      auto& keyword = static_cast<TKeywordExpression&>(*expression);
      if (IsControlKeyword(keyword.Keyword())) {
        CheckKeywordStatement(keyword);
        return;
      }
      // A type keyword whose operand is a bare variable is a declaration without a value; "float x
      // = 1" arrives as an assignment whose left side is the keyword.
      if (IsTypeKeyword(keyword.Keyword()) && keyword.Expression() &&
          keyword.Expression()->Kind() == TExpressionKind::Variable) {
        CheckDeclaration(node, keyword);
        return;
      }
      // Fail throws, so there is no fall-through into the Setting case.
      Fail(TError::KeywordNotAllowed, keyword);
    }
    case TExpressionKind::Setting:
      CheckSetting(static_cast<TSettingExpression&>(*expression));
      return;
    case TExpressionKind::Declaration:
      // A declaration node is the checker's own output and has nothing left to check.
      return;
    case TExpressionKind::BinaryOperator:
      if (static_cast<TBinaryOperatorExpression&>(*expression).Operator() == TBinaryOperator::Assign) {
        // None as the expected type: the statement's value is not used.
        Check(expression, TValueType::None, 0);
        return;
      }
      break;
    case TExpressionKind::Function:
      if (static_cast<TFunctionExpression&>(*expression).Function() == TFunctionCode::Print) {
        Check(expression, TValueType::None, 0);
        return;
      }
      break;
    default:
      break;
  }
  Warn(TWarningCode::ResultIgnored, PositionOf(*expression));
  Check(expression, TValueType::Complex, 0);
}

void TChecker::CheckKeywordStatement(TKeywordExpression& keyword) {
  // A missing condition fails; a numeric one is compared with zero by ToBool with a
  // ConversionToBool warning.
  auto condition = [&] {
    if (!keyword.Expression()) Fail(TError::ExpressionExpected, keyword);
    Check(keyword.Expression(), TValueType::Bool, 0);
    ToBool(keyword.Expression());
  };
  // The error for a construct of the wrong kind on top of the stack.
  auto mismatch = [&](TError emptyError) {
    // On an empty stack the caller's error is used; otherwise the error names what the innermost
    // construct expects. The cases rely on Fail not returning instead of break.
    if (FConstructs.empty()) Fail(emptyError, keyword);
    switch (FConstructs.back()) {
      case TConstruct::While:
        Fail(TError::EndWhileExpected, keyword);
      case TConstruct::Repeat:
        Fail(TError::UntilExpected, keyword);
      default:
        Fail(TError::EndIfExpected, keyword);
    }
  };
  switch (keyword.Keyword()) {
    case TKeywordCode::If:
      // The condition is checked before OpenLevel because it runs before the branch, so its reads
      // are judged at the enclosing level.
      FConstructs.push_back(TConstruct::If);
      condition();
      OpenLevel();
      return;
    case TKeywordCode::ElseIf:
    case TKeywordCode::Else: {
      const bool isElse = keyword.Keyword() == TKeywordCode::Else;
      if (FConstructs.empty()) Fail(isElse ? TError::ElseBeforeIf : TError::ElseIfBeforeIf, keyword);
      // An else or elseif after an else is rejected before the kind test; under a while or repeat
      // the mismatch names the closing keyword they need.
      if (FConstructs.back() == TConstruct::IfAfterElse) Fail(TError::ElseAfterElse, keyword);
      if (FConstructs.back() != TConstruct::If) mismatch(TError::ElseBeforeIf);
      if (isElse) {
        // Marking the construct IfAfterElse makes a later else or elseif fail; it also tells EndIf
        // that the last branch is explicit.
        FConstructs.back() = TConstruct::IfAfterElse;
      } else {
        condition();
      }
      // Ends the previous branch's write tracking; the new branch starts with nothing written at
      // this level.
      NextBranch();
      return;
    }
    case TKeywordCode::EndIf: {
      if (FConstructs.empty()) Fail(TError::EndIfBeforeIf, keyword);
      const TConstruct top = FConstructs.back();
      if (top != TConstruct::If && top != TConstruct::IfAfterElse) mismatch(TError::EndIfBeforeIf);
      // Popped before the branch accounting; an if without else runs NextBranch once more, so its
      // last real branch is counted and the implicit empty branch leaves Written false. A variable
      // written in every real branch is therefore not certainly written afterwards.
      FConstructs.pop_back();
      if (top == TConstruct::If) NextBranch();  // the implicit empty else branch
      CloseLevel(true);
      return;
    }
    case TKeywordCode::While:
      FConstructs.push_back(TConstruct::While);
      condition();
      OpenLevel();
      return;
    case TKeywordCode::EndWhile:
      if (FConstructs.empty()) Fail(TError::EndWhileBeforeWhile, keyword);
      if (FConstructs.back() == TConstruct::Repeat) Fail(TError::UntilExpected, keyword);
      if (FConstructs.back() != TConstruct::While) Fail(TError::EndIfExpected, keyword);
      FConstructs.pop_back();
      // A while body may run zero times: CloseLevel(false) counts no branches, so no write inside
      // the loop counts as certain after it.
      CloseLevel(false);
      return;
    case TKeywordCode::Repeat:
      // Repeat opens no level: its body runs at least once, so writes in it count at the enclosing
      // level, and the until condition is checked after the pop.
      FConstructs.push_back(TConstruct::Repeat);
      return;
    case TKeywordCode::Until:
      if (FConstructs.empty()) Fail(TError::UntilBeforeRepeat, keyword);
      // A mismatched closing keyword names what the innermost construct needs; an open if gives
      // EndIfExpected.
      if (FConstructs.back() == TConstruct::While) Fail(TError::EndWhileExpected, keyword);
      if (FConstructs.back() != TConstruct::Repeat) Fail(TError::EndIfExpected, keyword);
      FConstructs.pop_back();
      condition();
      return;
    default:
      Fail(TError::KeywordNotAllowed, keyword);
  }
}

// "float x" or "complex a[3, 4]" without assignment: the variable is created; an
// array declaration stays in the list as a declaration node, a scalar one leaves.
void TChecker::CheckDeclaration(TExpressionNode& node, TKeywordExpression& keyword) {
  const TValueType type = KeywordValueType(keyword.Keyword());
  // Takes ownership of the name expression out of the keyword; the keyword node itself goes when
  // the statement is replaced or removed below.
  std::unique_ptr<TVariableExpression> declared(static_cast<TVariableExpression*>(keyword.Expression().release()));
  TVariableNode* variable = Storage().FindVariable(declared->Name());
  const bool isArray = !declared->Indexes().empty();
  // Redeclaring with the same type and number of dimensions reuses the variable; any difference is
  // DuplicateVariable.
  if (variable) {
    if (variable->ValueType() != type || variable->Dimensions().size() != declared->Indexes().size())
      Fail(TError::DuplicateVariable, *declared);
  } else {
    variable = &CreateVariable(declared->Name(), type, declared->Line(), declared->Column());
  }
  if (isArray) {
    // A declaration does not mark the variable written, so a later read before an assignment still
    // warns and inserts a zero assignment.
    CheckDimensions(*variable, declared->Indexes());
    const int line = keyword.Line();
    const int column = keyword.Column();
    // Replacing the statement frees the keyword expression; the declaration keeps the name
    // expression, with its checked size expressions, and points at the variable.
    node.Expression() = std::make_unique<TDeclarationExpression>(line, column, std::move(declared), variable);
  } else {
    // The scalar variable now exists in storage, so the statement has no further use; CheckAll has
    // already taken the successor.
    Expressions().Remove(&node);
  }
}

void TChecker::CheckDimensions(TVariableNode& variable, TExpressionVector& dimensions) {
  // The dimension count is set first so that SetDimension can fill known sizes by index.
  variable.SetDimensionCount(dimensions.size());
  for (std::size_t i = 0; i < dimensions.size(); ++i) {
    Check(dimensions[i], TValueType::Int, kConstantContext);
    ToInt(dimensions[i]);
    // Sizes given as literals are known now; others are the optimizer's.
    if (dimensions[i]->Kind() == TExpressionKind::Literal) {
      const auto& literal = static_cast<const TLiteralExpression&>(*dimensions[i]).Literal();
      // After ToInt a bool size is a conversion call, not a literal, so only int literals give
      // known sizes here.
      if (literal.LiteralType() == TValueType::Int)
        variable.SetDimension(i, static_cast<const TIntLiteral&>(literal).Value());
    }
  }
}

void TChecker::CheckSetting(TSettingExpression& setting) {
  // Setting values must be constant; a parameter's default value also may not refer to parameters.
  unsigned context = kConstantContext;
  if (auto* parameter = dynamic_cast<TParameterSettingExpression*>(&setting);
      parameter && parameter->SettingKind() == TParameterSettingKind::Default)
    context |= kNoParamsContext;
  Check(setting.Value(), setting.ValueType(), context);
  ConvertTo(setting.Value(), setting.ValueType());
}

// ---------------------------------------------------------------- insertion

TExpressionNode* TChecker::InsertionPoint(bool nonGlobal) const {
  // Returns the first label node or, when nonGlobal, the first label outside the Global section,
  // falling back to the first label. Example: labels global, init, loop give global, or init when
  // nonGlobal.
  TExpressionNode* first = nullptr;
  for (TExpressionNode* node = Expressions().Head(); node; node = node->Next()) {
    const TExpression* expression = node->Expression().get();
    if (!expression || expression->Kind() != TExpressionKind::Label) continue;
    if (!first) first = node;
    if (!nonGlobal) break;
    const auto& label = static_cast<const TLabelExpression&>(*expression);
    if (label.Section() != TSectionKind::Global) return node;
  }
  return first;
}

TExpressionNode* TChecker::InsertStatement(TExpressionNode* after, TExpressionPtr statement) {
  TExpressionNode* node = Expressions().InsertAfter(after, std::move(statement));
  // Recorded so CheckAll skips the statement: inserted statements are built already typed.
  FInserted.insert(node);
  return node;
}

// ---------------------------------------------------------------- tracking

TChecker::TVariableState& TChecker::State(TVariableNode& variable) {
  // Records form a stack per variable: one at level 0 plus one per open level for which the
  // variable was unwritten on entry. Only the top record counts.
  auto [it, inserted] = FStates.try_emplace(&variable);
  if (inserted) {
    // A variable met for the first time (also one the list held before the
    // check): unwritten at every open level.
    it->second.Records.push_back(TInitRecord{0, 0, false});
    // Example: a variable first met inside two nested ifs gets unwritten records at levels 0, 1
    // and 2.
    for (int level = 1; level <= static_cast<int>(FLevels.size()); ++level)
      it->second.Records.push_back(TInitRecord{level, 0, false});
  }
  return it->second;
}

// Only the innermost record is consulted; a variable written before a construct opened has no
// record at the inner level, so the outer Written stays visible inside.
bool TChecker::CertainlyWritten(TVariableNode& variable) { return State(variable).Records.back().Written; }

void TChecker::MarkWritten(TVariableNode& variable) {
  TVariableState& state = State(variable);
  state.Records.back().Written = true;
  // EverWritten never resets; it only chooses the warning in ReportUnusedVariables.
  state.EverWritten = true;
}

void TChecker::OpenLevel() {
  // The new level's number is the depth after the push: 1 for an outermost construct.
  FLevels.push_back(TLevel{});
  const int level = static_cast<int>(FLevels.size());
  for (auto& [variable, state] : FStates)
    if (!state.Records.back().Written) state.Records.push_back(TInitRecord{level, 0, false});
}

void TChecker::NextBranch() {
  if (FLevels.empty()) return;
  const int level = static_cast<int>(FLevels.size());
  // Counts the branch just ended; CloseLevel compares this count with each variable's
  // WrittenBranches.
  ++FLevels.back().Branches;
  for (auto& [variable, state] : FStates) {
    TInitRecord& top = state.Records.back();
    // Only variables whose top record belongs to this level are tracked; variables written before
    // the construct are skipped.
    if (top.Level != level) continue;
    if (top.Written) ++top.WrittenBranches;
    top.Written = false;
  }
}

void TChecker::CloseLevel(bool completedBranches) {
  if (FLevels.empty()) return;
  const int level = static_cast<int>(FLevels.size());
  // Only if constructs pass true; a while closes with 0 branches, so the test below always fails
  // for it.
  const int branches = completedBranches ? FLevels.back().Branches : 0;
  FLevels.pop_back();
  for (auto& [variable, state] : FStates) {
    const TInitRecord top = state.Records.back();
    if (top.Level != level) continue;
    state.Records.pop_back();
    // A variable counts as written only if every counted branch and the final branch wrote it.
    // Example: if/elseif/else runs NextBranch twice, so branches is 2; written in all three gives
    // WrittenBranches 2 and Written true, while written in if and else only gives WrittenBranches
    // 1, so it fails.
    const bool written = branches >= 1 && top.WrittenBranches == branches && top.Written;
    // The result moves to the record below, which may belong to an enclosing level or to level 0.
    if (written && !state.Records.empty()) state.Records.back().Written = true;
  }
}

// ---------------------------------------------------------------- names

TVariableNode& TChecker::CreateVariable(const std::string& name, TValueType type, int line, int column) {
  auto& variable = Storage().Add(std::make_unique<TVariableNode>(name, type, line, column));
  // A variable is global when it is created while checking the Global section.
  variable.SetGlobal(FSectionKind == TSectionKind::Global);
  // Creates the write records, unwritten at every open level.
  State(variable);
  return variable;
}

void TChecker::InsertZeroInitialisation(TVariableNode& variable) {
  const int line = variable.Line();
  const int column = variable.Column();
  auto target = std::make_unique<TStorageExpression>(line, column, &variable);
  auto assignment = std::make_unique<TBinaryOperatorExpression>(line, column, std::move(target), TBinaryOperator::Assign,
                                                                ZeroOf(variable.ValueType(), line, column));
  assignment->SetReturnType(variable.ValueType());
  // The zero assignment goes after the section label (the first non-global one for a local
  // variable), so it runs before the read that caused it.
  InsertStatement(InsertionPoint(!variable.Global()), std::move(assignment));
  // Written at the start of the section: certainly written everywhere.
  TVariableState& state = State(variable);
  // Every record becomes written, outer ones included, so later reads in this pass need no further
  // zero assignment.
  for (TInitRecord& record : state.Records) record.Written = true;
  state.EverWritten = true;
}

TParam& TChecker::FindOrCreateParameter(const std::string& name) {
  // Unknown parameter names become new complex value parameters.
  int index = Params().IndexOf(name, kValueParams);
  if (index < 0) {
    Params().AddComplex(name);
    Params().SortByCaption();
    // Sorting by caption moves items, so the index is looked up again after the sort.
    index = Params().IndexOf(name, kValueParams);
  }
  return Params().Items(index);
}

TParameterNode& TChecker::ParameterCopy(const std::string& name, TValueType type, int line, int column) {
  // At most one storage copy per parameter name; the first write creates it together with an
  // assignment from the parameter, inserted at the start of the first non-global section.
  if (TParameterNode* copy = Storage().FindParameter(name)) return *copy;
  auto& copy = Storage().Add(std::make_unique<TParameterNode>(name, type));
  auto target = std::make_unique<TStorageExpression>(line, column, &copy);
  auto source = std::make_unique<TParameterExpression>(line, column, name);
  source->SetReturnType(type);
  auto assignment = std::make_unique<TBinaryOperatorExpression>(line, column, std::move(target),
                                                                TBinaryOperator::Assign, std::move(source));
  assignment->SetReturnType(type);
  InsertStatement(InsertionPoint(true), std::move(assignment));
  return copy;
}

void TChecker::CheckIndexes(TExpressionVector& indexes, unsigned context) {
  for (TExpressionPtr& index : indexes) {
    // Indexes must be int; bool ones are converted with a warning and every other type fails.
    Check(index, TValueType::Int, context);
    ToInt(index);
  }
}

void TChecker::CheckVariableRead(TExpressionPtr& expression, unsigned context) {
  auto& name = static_cast<TVariableExpression&>(*expression);
  // Variables cannot appear where a constant is required.
  if (context & kConstantContext) Fail(TError::ConstantExpressionExpected, name);
  TVariableNode* variable = Storage().FindVariable(name.Name());
  // Reading an undeclared name warns, creates a complex variable and assigns it zero at the
  // section start.
  if (!variable) {
    Warn(TWarningCode::VariableNotDeclared, PositionOf(name));
    variable = &CreateVariable(name.Name(), TValueType::Complex, name.Line(), name.Column());
    InsertZeroInitialisation(*variable);
  } else if (!variable->IsArray() && !CertainlyWritten(*variable)) {
    Warn(TWarningCode::VariableMaybeUninitialized, PositionOf(name));
    InsertZeroInitialisation(*variable);
  }
  variable->SetUsed(true);
  // An array without indexes is the whole array (for array assignment).
  if (!name.Indexes().empty() && name.Indexes().size() != variable->Dimensions().size())
    Fail(TError::InvalidArrayReference, name);
  CheckIndexes(name.Indexes(), context);
  auto reference = std::make_unique<TStorageExpression>(name.Line(), name.Column(), variable);
  // Indexes are moved out before the assignment below frees the name expression; name must not be
  // used after that.
  reference->Indexes() = std::move(name.Indexes());
  expression = std::move(reference);
}

void TChecker::CheckParameterRead(TExpressionPtr& expression, unsigned context) {
  auto& parameter = static_cast<TParameterExpression&>(*expression);
  if (context & kNoParamsContext) Fail(TError::ParametersNotAllowed, parameter);
  // An unknown name is created as a complex parameter, so the read always finds a type.
  const TParam& param = FindOrCreateParameter(parameter.Name());
  const TValueType type = param.ParamType();
  // Outside constant contexts a copy created by an earlier write replaces the parameter; reads
  // before any write, and all constant reads, use the parameter itself.
  if (!(context & kConstantContext)) {
    if (TParameterNode* copy = Storage().FindParameter(param.Name())) {
      expression = std::make_unique<TStorageExpression>(parameter.Line(), parameter.Column(), copy);
      return;
    }
  }
  parameter.SetReturnType(type);
}

void TChecker::CheckPredefinedRead(TExpressionPtr& expression, unsigned context) {
  const auto& predefined = static_cast<const TPredefinedExpression&>(*expression);
  // With the default CanRead answer every predefined read fails.
  if (!CanRead(FSection, predefined.Symbol())) Fail(TError::PredefinedNotReadable, predefined);
  if ((context & kConstantContext) && !IsConstantSymbol(predefined.Symbol()))
    Fail(TError::ConstantExpressionExpected, predefined);
}

void TChecker::CheckUserFunction(TExpressionPtr& expression, TValueType expected, unsigned context) {
  auto& call = static_cast<TUserFunctionExpression&>(*expression);
  // An unknown name is added as a function parameter. Color functions take two colors and return a
  // color; all others take one argument converted to complex.
  if (context & kNoParamsContext) Fail(TError::ParametersNotAllowed, call);
  int index = Params().IndexOf(call.Name(), kFunctionParams);
  if (index < 0) {
    Params().AddFunc(call.Name());
    index = Params().IndexOf(call.Name(), kFunctionParams);
  }
  const bool color = Params().Items(index).ParamType() == TValueType::ColorFunction;
  auto& arguments = call.Arguments();
  if (arguments.size() != (color ? 2u : 1u)) Fail(TError::InvalidArgumentCount, call);
  if (color) {
    for (TExpressionPtr& argument : arguments) {
      Check(argument, TValueType::Color, context);
      ToColor(argument);
    }
    call.SetReturnType(TValueType::Color);
  } else {
    Check(arguments[0], expected, context);
    ToComplex(arguments[0]);
    call.SetReturnType(TValueType::Complex);
  }
}

// ---------------------------------------------------------------- Check

void TChecker::Check(TExpressionPtr& expression, TValueType expected, unsigned context) {
  // The expression is passed by reference because checking may replace it with a conversion call,
  // a storage reference or an expansion.
  if (!expression) throw EExpressionError("TChecker.Check: empty expression");
  switch (expression->Kind()) {
    case TExpressionKind::Literal:
    case TExpressionKind::Constant:
      return;
    case TExpressionKind::String: {
      // Strings are interned: the index is the position of the first equal text, so two "a"
      // literals share one entry.
      auto& string = static_cast<TStringExpression&>(*expression);
      auto& strings = Strings();
      auto it = std::find(strings.begin(), strings.end(), string.Text());
      if (it == strings.end()) {
        strings.push_back(string.Text());
        it = strings.end() - 1;
      }
      string.SetIndex(static_cast<int>(it - strings.begin()));
      return;
    }
    case TExpressionKind::Storage: {
      // Made by the checker or a host: only its indexes are left to check.
      CheckIndexes(static_cast<TStorageExpression&>(*expression).Indexes(), context);
      return;
    }
    case TExpressionKind::Variable:
      CheckVariableRead(expression, context);
      return;
    case TExpressionKind::Parameter:
      CheckParameterRead(expression, context);
      return;
    case TExpressionKind::Predefined:
      CheckPredefinedRead(expression, context);
      return;
    case TExpressionKind::UserFunction:
      CheckUserFunction(expression, expected, context);
      return;
    case TExpressionKind::CustomFunction:
      // The expansion is checked again as a whole, so a custom function can expand into any other
      // kind.
      expression = ExpandCustomFunction(std::move(expression), context);
      Check(expression, expected, context);
      return;
    case TExpressionKind::UnaryOperator:
      CheckUnary(expression, expected, context);
      return;
    case TExpressionKind::BinaryOperator:
      CheckBinary(expression, expected, context);
      return;
    case TExpressionKind::Function:
      CheckFunction(expression, expected, context);
      return;
    case TExpressionKind::Keyword:
      // Inside a constant context a keyword gives ConstantExpressionExpected instead of
      // KeywordNotAllowed; Fail throws, so there is no fall-through to default.
      if (context & kConstantContext) Fail(TError::ConstantExpressionExpected, *expression);
      Fail(TError::KeywordNotAllowed, *expression);
    default:
      Fail(TError::ExpressionExpected, *expression);
  }
}

void TChecker::CheckUnary(TExpressionPtr& expression, TValueType expected, unsigned context) {
  auto& unary = static_cast<TUnaryOperatorExpression&>(*expression);
  TExpressionPtr& operand = unary.Operand();
  switch (unary.Operator()) {
    // Negation keeps the operand's type and accepts only complex, float and int; -true fails.
    case TUnaryOperator::Negate: {
      Check(operand, expected, context);
      const TValueType type = operand->GetReturnType();
      if (type != TValueType::Complex && type != TValueType::Float && type != TValueType::Int)
        Fail(TError::IncompatibleTypes, unary);
      unary.SetReturnType(type);
      return;
    }
    case TUnaryOperator::Modulus:
      Check(operand, TValueType::Complex, context);
      // |z| always converts its operand to complex and yields float.
      ToComplex(operand);
      unary.SetReturnType(TValueType::Float);
      return;
    case TUnaryOperator::Not:
      Check(operand, TValueType::Bool, context);
      ToBool(operand);
      unary.SetReturnType(TValueType::Bool);
      return;
  }
}

void TChecker::CheckBinary(TExpressionPtr& expression, TValueType expected, unsigned context) {
  auto& binary = static_cast<TBinaryOperatorExpression&>(*expression);
  TExpressionPtr& left = binary.Left();
  TExpressionPtr& right = binary.Right();
  // The caller's expected type is passed down as a hint; the result is CommonType of what the
  // operands turned out to be.
  auto checkBoth = [&](TValueType type) {
    Check(left, type, context);
    Check(right, type, context);
    return CommonType(left->GetReturnType(), right->GetReturnType());
  };
  // Applies one conversion member to both operands.
  auto both = [&](void (TChecker::*convert)(TExpressionPtr&)) {
    (this->*convert)(left);
    (this->*convert)(right);
  };
  switch (binary.Operator()) {
    case TBinaryOperator::Assign:
      CheckAssignment(expression, context);
      return;
    case TBinaryOperator::Add:
    case TBinaryOperator::Subtract:
    case TBinaryOperator::Multiply: {
      const TValueType common = checkBoth(expected);
      // A color on the left: multiplication scales it by a float and add or subtract need a second
      // color. A color on the right only gives a non-color common type, and its conversion fails.
      if (left->GetReturnType() == TValueType::Color) {
        if (binary.Operator() == TBinaryOperator::Multiply)
          ToFloat(right);
        else
          ToColor(right);
        binary.SetReturnType(TValueType::Color);
        return;
      }
      if (common == TValueType::Float) {
        both(&TChecker::ToFloat);
        binary.SetReturnType(TValueType::Float);
      } else if (common == TValueType::Complex) {
        // Real operands of a complex operation become float, not complex. Example: 2 + z converts
        // 2 to float and gives complex.
        if (left->GetReturnType() != TValueType::Complex) ToFloat(left);
        if (right->GetReturnType() != TValueType::Complex) ToFloat(right);
        binary.SetReturnType(TValueType::Complex);
      } else {
        // Int and bool operands end here; bool + bool becomes int + int with conversion warnings,
        // and any other type fails in ToInt.
        both(&TChecker::ToInt);
        binary.SetReturnType(TValueType::Int);
      }
      return;
    }
    case TBinaryOperator::Divide: {
      // The caller's type is passed on only for complex or color; otherwise float is requested, so
      // 7 / 2 is 3.5, never int.
      const bool keep = expected == TValueType::Complex || expected == TValueType::Color;
      const TValueType common = checkBoth(keep ? expected : TValueType::Float);
      if (left->GetReturnType() == TValueType::Color) {
        ToFloat(right);
        binary.SetReturnType(TValueType::Color);
      } else if (common == TValueType::Complex) {
        // The left side of a complex division is always made complex; a real right side stays
        // float.
        ToComplex(left);
        if (right->GetReturnType() != TValueType::Complex) ToFloat(right);
        binary.SetReturnType(TValueType::Complex);
      } else {
        both(&TChecker::ToFloat);
        binary.SetReturnType(TValueType::Float);
      }
      return;
    }
    case TBinaryOperator::Power: {
      const bool complexWanted = expected == TValueType::Complex;
      // Example: 2 ^ 0.5 in a float context is float; any complex operand, or a complex context,
      // makes both sides complex.
      const TValueType common = checkBoth(complexWanted ? TValueType::Complex : TValueType::Float);
      if (!complexWanted && common != TValueType::Complex) {
        both(&TChecker::ToFloat);
        binary.SetReturnType(TValueType::Float);
      } else {
        both(&TChecker::ToComplex);
        binary.SetReturnType(TValueType::Complex);
      }
      return;
    }
    case TBinaryOperator::Modulo: {
      const TValueType common = checkBoth(TValueType::Float);
      // Example: 7 % 2 is int and 7.5 % 2 is float; a complex operand fails in ToFloat.
      if (common == TValueType::Int || common == TValueType::Bool) {
        both(&TChecker::ToInt);
        binary.SetReturnType(TValueType::Int);
      } else {
        both(&TChecker::ToFloat);
        binary.SetReturnType(TValueType::Float);
      }
      return;
    }
    case TBinaryOperator::Equal:
    case TBinaryOperator::NotEqual:
      CheckEquality(binary);
      return;
    case TBinaryOperator::Less:
    case TBinaryOperator::LessEqual:
    case TBinaryOperator::Greater:
    case TBinaryOperator::GreaterEqual: {
      const TValueType common = checkBoth(TValueType::Float);
      if (common == TValueType::Complex) {
        // Complex operands are ordered by their real parts, with a warning.
        Warn(TWarningCode::ImaginaryPartIgnored, PositionOf(binary));
        both(&TChecker::RealPart);
      } else if (common == TValueType::Float) {
        both(&TChecker::ToFloat);
      } else {
        both(&TChecker::ToInt);
      }
      binary.SetReturnType(TValueType::Bool);
      return;
    }
    case TBinaryOperator::And:
    case TBinaryOperator::Or:
      // Numeric operands are compared with zero by ToBool, with a warning.
      checkBoth(TValueType::Bool);
      both(&TChecker::ToBool);
      binary.SetReturnType(TValueType::Bool);
      return;
    case TBinaryOperator::Sequence:
      // The left value is discarded: it is checked as complex but not converted, and the sequence
      // takes the right side's type.
      Check(left, TValueType::Complex, context);
      Check(right, expected, context);
      binary.SetReturnType(right->GetReturnType());
      return;
  }
  // Reached only for an operator no case handles.
  Fail(TError::OperatorExpected, binary);
}

void TChecker::CheckEquality(TBinaryOperatorExpression& binary) {
  TExpressionPtr& left = binary.Left();
  TExpressionPtr& right = binary.Right();
  // Both sides are checked with no context flags, whatever the caller's context.
  const unsigned context = 0;
  Check(left, TValueType::Complex, context);
  // Comparing with text needs an enumerated int parameter on the left. The left was already
  // checked, so it may now be a storage copy; both forms are looked up.
  if (right->Kind() == TExpressionKind::String) {
    // An enumerated int parameter compared with the text of one of its choices.
    const TParam* param = nullptr;
    if (left->Kind() == TExpressionKind::Parameter) {
      const int index = Params().IndexOf(static_cast<const TParameterExpression&>(*left).Name(), kValueParams);
      if (index >= 0) param = &Params().Items(index);
    } else if (left->Kind() == TExpressionKind::Storage) {
      const TStorageNode* node = static_cast<const TStorageExpression&>(*left).Node();
      if (node->NodeKind() == TStorageNodeKind::Parameter) {
        const int index = Params().IndexOf(static_cast<const TParameterNode*>(node)->Name(), kValueParams);
        if (index >= 0) param = &Params().Items(index);
      }
    }
    const auto* enumerated = dynamic_cast<const TIntParam*>(param);
    if (!enumerated || enumerated->EnumNames().empty()) Fail(TError::EnumeratedParameterExpected, *left);
    const auto& text = static_cast<const TStringExpression&>(*right).Text();
    const auto& names = enumerated->EnumNames();
    int choice = -1;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (NamesEqual(names[i], text)) {
        choice = static_cast<int>(i);
        break;
      }
    if (choice < 0) Fail(TError::InvalidEnumeratedValue, *right);
    // Example: with choices "off" and "on", p == "on" becomes p == 1; an unmatched text fails.
    right = std::make_unique<TLiteralExpression>(right->Line(), right->Column(), std::make_unique<TIntLiteral>(choice));
  } else {
    Check(right, TValueType::Complex, context);
  }
  // Both sides are converted to the common type; text or color against another type gives None,
  // and the conversion fails.
  const TValueType common = CommonType(left->GetReturnType(), right->GetReturnType());
  ConvertTo(left, common);
  ConvertTo(right, common);
  binary.SetReturnType(TValueType::Bool);
}

void TChecker::CheckAssignment(TExpressionPtr& expression, unsigned context) {
  auto& assignment = static_cast<TBinaryOperatorExpression&>(*expression);
  // Assignments cannot appear where a constant is required.
  if (context & kConstantContext) Fail(TError::ConstantExpressionExpected, assignment);
  TExpressionPtr& left = assignment.Left();
  TExpressionPtr& right = assignment.Right();

  // The target: optionally typed by a keyword.
  TExpression* target = left.get();
  bool typed = false;
  TValueType declaredType = TValueType::None;
  if (target->Kind() == TExpressionKind::Keyword) {
    auto& keyword = static_cast<TKeywordExpression&>(*target);
    // Only a type keyword with an operand may type the target.
    if (!IsTypeKeyword(keyword.Keyword()) || !keyword.Expression()) Fail(TError::VariableExpected, keyword);
    typed = true;
    declaredType = KeywordValueType(keyword.Keyword());
    target = keyword.Expression().get();
  }

  // The target's type decides the value's expected type.
  TValueType targetType = TValueType::Complex;
  switch (target->Kind()) {
    case TExpressionKind::Variable: {
      const auto& variable = static_cast<const TVariableExpression&>(*target);
      if (typed) {
        // A typed target with indexes is an array declaration, so the value must be a whole array.
        targetType = variable.Indexes().empty() ? declaredType : TValueType::Array;
      } else if (const TVariableNode* node = Storage().FindVariable(variable.Name())) {
        // A known array named without indexes is the whole array; otherwise the declared element
        // type applies.
        targetType = node->IsArray() && variable.Indexes().empty() ? TValueType::Array : node->ValueType();
      }
      break;
    }
    case TExpressionKind::Parameter:
      // Parameters cannot be written in the Global section or where parameters are not allowed.
      if (FSectionKind == TSectionKind::Global) Fail(TError::ParametersReadOnlyInGlobal, *target);
      if (context & kNoParamsContext) Fail(TError::ParametersNotAllowed, *target);
      targetType = FindOrCreateParameter(static_cast<const TParameterExpression&>(*target).Name()).ParamType();
      break;
    case TExpressionKind::Predefined:
      targetType = target->GetReturnType();
      break;
    default:
      Fail(typed ? TError::VariableExpected : TError::CannotAssignLeftSide, *target);
  }

  // The value is checked before the target is resolved. So "x = x + 1" with a new x creates x on
  // the right-hand read, with a warning and zero assignment, before the left side sees it.
  Check(right, targetType, context);

  TExpressionPtr newTarget;
  switch (target->Kind()) {
    case TExpressionKind::Variable: {
      auto& variable = static_cast<TVariableExpression&>(*target);
      TVariableNode* node = Storage().FindVariable(variable.Name());
      const bool declaresArray = typed && !variable.Indexes().empty();
      // A typed assignment to an existing variable must repeat its type and, for an array, its
      // dimension count.
      if (node && typed && (node->ValueType() != declaredType ||
                            (declaresArray && node->Dimensions().size() != variable.Indexes().size())))
        Fail(TError::DuplicateVariable, variable);
      // Global variables may be written only in the Global section.
      if (node && node->Global() && FSectionKind != TSectionKind::Global)
        Fail(TError::GlobalVariablesReadOnly, variable);
      if (!node) {
        node = &CreateVariable(variable.Name(), typed ? declaredType : TValueType::Complex, variable.Line(),
                               variable.Column());
        // The sizes are checked in place first, so the cloned name carries converted sizes; the
        // declaration goes after the first label.
        if (declaresArray) {
          CheckDimensions(*node, variable.Indexes());
          auto declaration = std::make_unique<TDeclarationExpression>(
              variable.Line(), variable.Column(),
              std::unique_ptr<TVariableExpression>(static_cast<TVariableExpression*>(variable.Clone().release())),
              node);
          InsertStatement(InsertionPoint(false), std::move(declaration));
        }
      }
      auto reference = std::make_unique<TStorageExpression>(variable.Line(), variable.Column(), node);
      // A declaring assignment targets the whole array; otherwise indexes must match the dimension
      // count or be absent.
      if (!declaresArray) {
        if (!variable.Indexes().empty() && variable.Indexes().size() != node->Dimensions().size())
          Fail(TError::InvalidArrayReference, variable);
        CheckIndexes(variable.Indexes(), context);
        reference->Indexes() = std::move(variable.Indexes());
      }
      // The value is converted to the type the reference itself reports.
      targetType = reference->GetReturnType();
      // The write is recorded after the value was checked, so a read of the same variable on the
      // right is judged without it.
      MarkWritten(*node);
      newTarget = std::move(reference);
      break;
    }
    case TExpressionKind::Parameter: {
      const auto& parameter = static_cast<const TParameterExpression&>(*target);
      Warn(TWarningCode::ParameterWritten, PositionOf(parameter));
      const TParam& param = FindOrCreateParameter(parameter.Name());
      // Writes go to the parameter's storage copy; reads after this use it too.
      TParameterNode& copy = ParameterCopy(param.Name(), param.ParamType(), parameter.Line(), parameter.Column());
      if (typed && declaredType != copy.ValueType()) Fail(TError::IncompatibleTypes, parameter);
      newTarget = std::make_unique<TStorageExpression>(parameter.Line(), parameter.Column(), &copy);
      break;
    }
    case TExpressionKind::Predefined: {
      const auto& predefined = static_cast<const TPredefinedExpression&>(*target);
      if (!CanWrite(FSection, predefined.Symbol())) Fail(TError::PredefinedNotWriteable, predefined);
      if (typed && declaredType != predefined.GetReturnType()) Fail(TError::IncompatibleTypes, predefined);
      // The target lives in the tree that the line below replaces, so it is cloned rather than
      // reused.
      newTarget = predefined.Clone();
      break;
    }
    default:
      Fail(TError::CannotAssignLeftSide, *target);
  }
  left = std::move(newTarget);
  // Converted only after the target is known; a typed declaration of a new variable takes its
  // declared type.
  ConvertTo(right, targetType);
  assignment.SetReturnType(targetType);
}

// ---------------------------------------------------------------- functions

void TChecker::CheckFunction(TExpressionPtr& expression, TValueType expected, unsigned context) {
  auto& call = static_cast<TFunctionExpression&>(*expression);
  const TFunctionCode function = call.Function();
  auto& arguments = call.Arguments();
  if (!CanCall(FSection, function)) Fail(TError::InvalidFunction, call);
  // Fails unless exactly the wanted number of arguments was given.
  auto count = [&](std::size_t wanted) {
    if (arguments.size() != wanted) Fail(TError::InvalidArgumentCount, call);
  };
  // One argument, checked as complex when the caller wants complex, else as
  // real; a real argument becomes float, or complex when `widen` and the caller
  // wants complex.
  auto realOrComplex = [&](bool widen) {
    count(1);
    const bool complexWanted = expected == TValueType::Complex;
    Check(arguments[0], complexWanted ? TValueType::Complex : TValueType::Float, context);
    if (widen && complexWanted)
      ToComplex(arguments[0]);
    else if (arguments[0]->GetReturnType() != TValueType::Complex)
      ToFloat(arguments[0]);
    return arguments[0]->GetReturnType();
  };
  auto each = [&](TValueType type) {
    for (TExpressionPtr& argument : arguments) {
      Check(argument, type, context);
      ConvertTo(argument, type);
    }
  };
  const int code = static_cast<int>(function);
  // Function codes in the merge range take two colors and return a color.
  if (code >= kFirstMergeFunction && code < kFirstMergeFunction + kMergeFunctionCount) {
    count(2);
    each(TValueType::Color);
    call.SetReturnType(TValueType::Color);
    return;
  }
  switch (function) {
    case TFunctionCode::Asin:
    case TFunctionCode::Asinh:
    case TFunctionCode::Acos:
    case TFunctionCode::Acosh:
    case TFunctionCode::Atan:
    case TFunctionCode::Atanh:
    case TFunctionCode::Sqrt:
    case TFunctionCode::Log:
      // Widening lets these take a real argument into complex when the caller wants complex; in a
      // float context they stay float.
      call.SetReturnType(realOrComplex(true));
      return;
    case TFunctionCode::Sin:
    case TFunctionCode::Sinh:
    case TFunctionCode::Cos:
    case TFunctionCode::Cosh:
    case TFunctionCode::Tan:
    case TFunctionCode::Tanh:
    case TFunctionCode::Cotan:
    case TFunctionCode::Cotanh:
    case TFunctionCode::Exp:
    case TFunctionCode::Recip:
    case TFunctionCode::ToInt:
    case TFunctionCode::ToFloat:
    case TFunctionCode::ToComplex:
    case TFunctionCode::Double:
    case TFunctionCode::MulI:
    case TFunctionCode::MulMinusI:
    case TFunctionCode::Cube:
    case TFunctionCode::Fourth:
      // Without widening a real argument stays float even in a complex context; the result has the
      // argument's type.
      call.SetReturnType(realOrComplex(false));
      return;
    case TFunctionCode::Sqr:
    case TFunctionCode::Abs: {
      count(1);
      // Sqr and Abs keep int: abs(3) is int. A bool argument becomes int with a warning.
      const bool keep = expected == TValueType::Complex || expected == TValueType::Float;
      Check(arguments[0], keep ? expected : TValueType::Int, context);
      const TValueType type = arguments[0]->GetReturnType();
      if (type != TValueType::Complex && type != TValueType::Float) ToInt(arguments[0]);
      call.SetReturnType(arguments[0]->GetReturnType());
      return;
    }
    case TFunctionCode::Cabs:
    case TFunctionCode::Real:
    case TFunctionCode::Imag:
    case TFunctionCode::Atan2:
      // These take one argument, converted to complex, and give float; Atan2 also takes a single
      // complex argument.
      count(1);
      each(TValueType::Complex);
      call.SetReturnType(TValueType::Float);
      return;
    case TFunctionCode::Conj:
    case TFunctionCode::Flip:
    case TFunctionCode::Zero:
      count(1);
      each(TValueType::Complex);
      call.SetReturnType(TValueType::Complex);
      return;
    case TFunctionCode::Ident:
      // Ident passes its argument's type through without converting it.
      count(1);
      Check(arguments[0], expected, context);
      call.SetReturnType(arguments[0]->GetReturnType());
      return;
    case TFunctionCode::Ceil:
    case TFunctionCode::Floor:
    case TFunctionCode::Trunc:
    case TFunctionCode::Round: {
      const TValueType type = realOrComplex(false);
      // Example: floor(2.5) is int and floor(z) stays complex.
      call.SetReturnType(type == TValueType::Complex ? TValueType::Complex : TValueType::Int);
      return;
    }
    case TFunctionCode::Random:
      count(1);
      each(TValueType::Int);
      call.SetReturnType(TValueType::Int);
      return;
    case TFunctionCode::Print:
      // Print takes any number of arguments, none included, each of a printable type.
      for (TExpressionPtr& argument : arguments) {
        Check(argument, TValueType::Complex, context);
        switch (argument->GetReturnType()) {
          case TValueType::Complex:
          case TValueType::Float:
          case TValueType::Int:
          case TValueType::Bool:
          case TValueType::String:
          case TValueType::Color:
            break;
          default:
            Fail(TError::IncompatibleTypes, *argument);
        }
      }
      call.SetReturnType(TValueType::None);
      return;
    case TFunctionCode::Red:
    case TFunctionCode::Green:
    case TFunctionCode::Blue:
    case TFunctionCode::Alpha:
    case TFunctionCode::Hue:
    case TFunctionCode::Sat:
    case TFunctionCode::Lum:
      count(1);
      each(TValueType::Color);
      call.SetReturnType(TValueType::Float);
      return;
    case TFunctionCode::Gradient:
      // Gradient is rejected where a constant is required.
      if (context & kConstantContext) Fail(TError::ConstantExpressionExpected, call);
      count(1);
      each(TValueType::Float);
      call.SetReturnType(TValueType::Color);
      return;
    case TFunctionCode::Rgb:
    case TFunctionCode::Hsl:
      count(3);
      each(TValueType::Float);
      call.SetReturnType(TValueType::Color);
      return;
    case TFunctionCode::Rgba:
    case TFunctionCode::Hsla:
      count(4);
      each(TValueType::Float);
      call.SetReturnType(TValueType::Color);
      return;
    case TFunctionCode::Blend:
    case TFunctionCode::Compose:
      count(3);
      // The first two arguments are colors and the third a float.
      for (int i = 0; i < 3; ++i) {
        const TValueType type = i < 2 ? TValueType::Color : TValueType::Float;
        Check(arguments[i], type, context);
        ConvertTo(arguments[i], type);
      }
      call.SetReturnType(TValueType::Color);
      return;
    case TFunctionCode::Select: {
      count(3);
      Check(arguments[0], TValueType::Bool, context);
      ToBool(arguments[0]);
      Check(arguments[1], expected, context);
      Check(arguments[2], expected, context);
      // The third argument is converted to the second's type. Example: select(c, z, 1) makes 1
      // complex, but select(c, 1, 2.5) fails, since a float cannot become int.
      const TValueType type = arguments[1]->GetReturnType();
      ConvertTo(arguments[2], type);
      call.SetReturnType(type);
      return;
    }
    default:
      Fail(TError::InvalidFunction, call);
  }
}

// ---------------------------------------------------------------- conversions

void TChecker::ToComplex(TExpressionPtr& expression) {
  // Each conversion returns the expression unchanged, fails, or wraps it in a conversion call; no
  // conversion narrows, so complex never becomes float here.
  const TValueType type = expression->GetReturnType();
  if (type == TValueType::Complex) return;
  if (!IsReal(type)) Fail(TError::IncompatibleTypes, *expression);
  if (type == TValueType::Bool) Warn(TWarningCode::ConversionFromBool, PositionOf(*expression));
  expression = MakeCall(TFunctionCode::ToComplex, std::move(expression), TValueType::Complex);
}

void TChecker::ToFloat(TExpressionPtr& expression) {
  const TValueType type = expression->GetReturnType();
  if (type == TValueType::Float) return;
  if (type != TValueType::Int && type != TValueType::Bool) Fail(TError::IncompatibleTypes, *expression);
  if (type == TValueType::Bool) Warn(TWarningCode::ConversionFromBool, PositionOf(*expression));
  expression = MakeCall(TFunctionCode::ToFloat, std::move(expression), TValueType::Float);
}

void TChecker::ToInt(TExpressionPtr& expression) {
  const TValueType type = expression->GetReturnType();
  if (type == TValueType::Int) return;
  // Only bool converts to int; a float operand fails rather than being truncated.
  if (type != TValueType::Bool) Fail(TError::IncompatibleTypes, *expression);
  Warn(TWarningCode::ConversionFromBool, PositionOf(*expression));
  expression = MakeCall(TFunctionCode::ToInt, std::move(expression), TValueType::Int);
}

void TChecker::RealPart(TExpressionPtr& expression) {
  const TValueType type = expression->GetReturnType();
  if (type == TValueType::Float) return;
  // A complex value gives its real part; int and bool go through ToFloat.
  if (type == TValueType::Complex) {
    expression = MakeCall(TFunctionCode::Real, std::move(expression), TValueType::Float);
    return;
  }
  ToFloat(expression);
}

void TChecker::ToBool(TExpressionPtr& expression) {
  TValueType type = expression->GetReturnType();
  if (type == TValueType::Bool) return;
  if (type != TValueType::Complex && type != TValueType::Float && type != TValueType::Int)
    Fail(TError::IncompatibleTypes, *expression);
  Warn(TWarningCode::ConversionToBool, PositionOf(*expression));
  // Complex values are tested by their real part only: a condition z becomes real(z) != 0 with a
  // float zero.
  if (type == TValueType::Complex) {
    RealPart(expression);
    type = TValueType::Float;
  }
  const int line = expression->Line();
  const int column = expression->Column();
  auto comparison = std::make_unique<TBinaryOperatorExpression>(line, column, std::move(expression),
                                                                TBinaryOperator::NotEqual, ZeroOf(type, line, column));
  comparison->SetReturnType(TValueType::Bool);
  expression = std::move(comparison);
}

void TChecker::ToColor(TExpressionPtr& expression) {
  // Colors and arrays are never converted, only checked.
  if (expression->GetReturnType() != TValueType::Color) Fail(TError::IncompatibleTypes, *expression);
}

void TChecker::ToArray(TExpressionPtr& expression) {
  if (expression->GetReturnType() != TValueType::Array) Fail(TError::IncompatibleTypes, *expression);
}

void TChecker::ConvertTo(TExpressionPtr& expression, TValueType type) {
  // Types with no conversion (None, String and others) fail.
  switch (type) {
    case TValueType::Complex:
      ToComplex(expression);
      return;
    case TValueType::Float:
      ToFloat(expression);
      return;
    case TValueType::Int:
      ToInt(expression);
      return;
    case TValueType::Bool:
      ToBool(expression);
      return;
    case TValueType::Color:
      ToColor(expression);
      return;
    case TValueType::Array:
      ToArray(expression);
      return;
    default:
      Fail(TError::IncompatibleTypes, *expression);
  }
}

}  // namespace zb
