#pragma once

// The base of every formula object (fractal formula, coloring, transformation):
// compiler messages and their tables, the program's error manager, the shared list
// of compiled formula objects, and TLexical, which selects the entry a formula is
// compiled from, runs the compile cycle, shares compile products between objects
// that use the same unchanged entry and batches change notifications.
//
// How the later stages plug in
// ----------------------------
// The compiler is one class chain: TLexical -> TParser -> TSettingsParser ->
// TChecker -> TOptimizer -> TCompiler -> TAbstractFormula -> slot classes. Each
// stage overrides the protected virtual operations below. The compile cycle
// (Compile, run by change batching at level 4) calls them in this order:
//
//   GetController().Lock + SuppressKeyChanges
//   -- clear pending, or no entry selected: ClearProducts; ClearCode; the object
//      is Empty; jump to the end
//   DetachParameters                     (the present list set aside, a new empty one)
//   -- shared path (same file, entry and age compiled by another object, and this
//      object is not the error manager's current formula):
//        StartEntry; AssignFrom(other); EndEntry
//   -- source path (the error manager's BeginCompile ... EndCompile around it):
//        ClearProducts                   (statements, storage; Strings is cleared here)
//        StartEntry
//        Tokenize, calling per label      StartLabel(name, position)
//                  and per statement      ParseStatement(first token)
//                  and the host answers   IsCustomFunction, GetPredefinedName,
//                                         GetColonLabel, GetBailoutLabel,
//                                         GetInitialLabel, GetLabelBefore
//        CheckAll
//        EndEntry
//   -- on ECompileError from either path: ClearCode, error reported, HasError
//   -- on any other exception: ClearCode, exception passed on (after the end steps)
//   -- on success: CopyDetachedValues (only when KeepValues), then the post-compile
//      step PostCompile -> CompileCode (or ClearCode when Empty) under the shared
//      list's lock; the object joins the shared list
//   FreeDetachedParameters; EndSuppressKeyChanges + Unlock at the controller
//
// The post-compile step is the seam for the optimizer and the code generator: a
// later stage overrides CompileCode (and ClearCode); change batching at level 3
// (Recheck, after a parameter value changed) runs PostCompile alone, without
// tokenizing or checking again. An ECompileError raised by CompileCode is reported
// like a compile error (HasError set, code dropped).
//
// A stage that owns compile products must override ClearProducts, ClearCode,
// AssignFrom (calling the base version, which copies Source, EntryInfo and
// Strings), and the parameter hooks (DetachParameters, CopyDetachedValues,
// FreeDetachedParameters, ResetParameterValues). Its destructor must call
// WithdrawFromSharing() first, before its products are freed, so that no other
// object copies from a half-destroyed one.
//
// Threads: one formula object is compiled on the thread that owns its document and
// never by two threads at once. The error manager and the shared compiled list are
// shared by all threads and lock themselves. Lock order: shared compiled list, then
// error manager.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "animation/AnimGeneral.h"
#include "compiler/CompTokenizer.h"
#include "compiler/CompTokens.h"
#include "shell/CommonClasses.h"

namespace zb {

class TLexical;

// ---------------------------------------------------------------- message tables

// Compile errors; the value is the message number.
enum class TCompileErrorCode : std::uint8_t {
  None = 0,
  InitialLabelExpected = 1,
  ColonLabelNotAllowed = 2,
  SyntaxErrorInNumber = 3,
  InvalidCharacter = 4,
  LiteralOutOfRange = 5,
  UnterminatedString = 6,
  InvalidPredefinedSymbol = 7,
  ExpressionExpected = 8,
  CloseParenExpected = 9,
  InvalidComplexLiteral = 10,
  LiteralExpected = 11,
  OperatorExpected = 12,
  BarExpected = 13,
  KeywordNotAllowed = 14,
  VariableExpected = 15,
  CannotAssignLeftSide = 16,
  CommaOrEndOfLineExpected = 17,
  InvalidLabel = 18,
  IncompatibleTypes = 19,
  LabelOrBraceExpected = 20,
  DuplicateVariable = 21,
  ElseIfBeforeIf = 22,
  ElseAfterElse = 23,
  ElseBeforeIf = 24,
  EndIfBeforeIf = 25,
  EndIfExpected = 26,
  InvalidParameter = 27,
  SettingIdentifierExpected = 28,
  InvalidSetting = 29,
  AssignExpected = 30,
  NestedParam = 31,
  IdentifierExpected = 32,
  EndParamBeforeParam = 33,
  EndParamExpected = 34,
  MinLargerThanMax = 35,
  InvalidFunction = 36,
  NestedFunc = 37,
  EndFuncBeforeFunc = 38,
  EndFuncExpected = 39,
  EndWhileBeforeWhile = 40,
  EndWhileExpected = 41,
  UntilBeforeRepeat = 42,
  UntilExpected = 43,
  StringValueExpected = 44,
  PredefinedNotReadable = 45,
  PredefinedNotWriteable = 46,
  FunctionExpected = 47,
  CloseBracketExpected = 48,
  InvalidArrayReference = 49,
  ConstantExpressionExpected = 50,
  GlobalVariablesReadOnly = 51,
  ParametersReadOnlyInGlobal = 52,
  ParamExpectedAfterType = 53,
  EnumeratedParameterExpected = 54,
  InvalidEnumeratedValue = 55,
  InvalidArgumentCount = 56,
  NestedHeading = 57,
  EndHeadingBeforeHeading = 58,
  EndHeadingExpected = 59,
  InvalidDirective = 60,
  DirectiveElseWithoutIfDef = 61,
  DirectiveElseAfterElse = 62,
  DirectiveEndIfWithoutIfDef = 63,
  DirectiveEndIfExpected = 64,
  ParametersNotAllowed = 65,
  Count
};

// Texts of codes 1..65, index code - 1. The reported text of an error is the table
// text (with ": " and a detail when one is given) followed by ".".
constexpr std::array<std::string_view, 65> kCompileErrorTexts{
    "Initial label expected",
    "Label only consisting of a colon is not allowed",
    "Syntax error in literal number",
    "Invalid character encountered",
    "Literal out of range",
    "Unterminated string (\" expected)",
    "Invalid predefined symbol",
    "Expression expected",
    "')' expected",
    "Invalid complex literal format",
    "Literal expected",
    "Operator expected",
    "'|' expected",
    "Keyword not allowed here",
    "Variable expected",
    "Left side cannot be assigned to",
    "',' or end of line expected",
    "Invalid label encountered",
    "Incompatible types",
    "Label or '}' expected",
    "Duplicate variable declaration",
    "ELSEIF before IF is not allowed",
    "ELSE or ELSEIF after ELSE is not allowed",
    "ELSE before IF is not allowed",
    "ENDIF before IF is not allowed",
    "ENDIF expected after IF",
    "Invalid parameter",
    "Setting identifier expected",
    "Invalid setting",
    "'=' expected",
    "Nesting of PARAM is not allowed",
    "Identifier expected",
    "ENDPARAM before PARAM is not allowed",
    "ENDPARAM expected after PARAM",
    "MIN value is larger than MAX value",
    "Invalid function",
    "Nesting of FUNC is not allowed",
    "ENDFUNC before FUNC is not allowed",
    "ENDFUNC expected after FUNC",
    "ENDWHILE before WHILE is not allowed",
    "ENDWHILE expected after WHILE",
    "UNTIL before REPEAT is not allowed",
    "UNTIL expected after REPEAT",
    "String value expected",
    "Predefined symbol is not readable",
    "Predefined symbol is not writeable",
    "Function expected",
    "']' expected",
    "Invalid array reference",
    "Constant expression expected",
    "Global variables are read-only here",
    "Parameters are read-only in global sections",
    "PARAM expected after type keyword",
    "Enumerated parameter expected",
    "Invalid value for this enumerated parameter",
    "Invalid number of function arguments",
    "Nesting of HEADING is not allowed",
    "ENDHEADING before HEADING is not allowed",
    "ENDHEADING expected after HEADING",
    "Invalid compiler directive",
    "$ELSE without $IFDEF is not allowed",
    "$ELSE after $ELSE is not allowed",
    "$ENDIF without $IFDEF is not allowed",
    "$ENDIF expected after $IFDEF",
    "Parameters are not allowed here",
};
static_assert(kCompileErrorTexts.size() + 1 == std::size_t(TCompileErrorCode::Count));

// The table text of a compile error ("" for None or an unknown number).
std::string_view CompileErrorText(TCompileErrorCode code);

// Warnings; the value is the message number.
enum class TWarningCode : std::uint8_t {
  None = 0,
  ResultIgnored = 1,
  VariableNotDeclared = 2,
  VariableNeverUsed = 3,
  VariableNeverRead = 4,
  ConversionFromBool = 5,
  ConversionToBool = 6,
  ParameterWritten = 7,
  ImaginaryPartIgnored = 8,
  VariableMaybeUninitialized = 9,
  KeywordNotAllowed = 10,
  DuplicateParameter = 11,
  Count
};

// Texts of warnings 1..11, index code - 1 (reported as they stand).
constexpr std::array<std::string_view, 11> kWarningTexts{
    "Result of expression is ignored.",
    "Variable has not been declared.",
    "Variable is declared but never used.",
    "Variable is written to but never read back.",
    "Implicit conversion from boolean expression.",
    "Implicit conversion to boolean expression.",
    "Parameters should not be written to.",
    "Imaginary part of complex numbers is ignored.",
    "Variable might not have been initialized.",
    "Keyword not allowed here.",
    "Duplicate parameter definition",
};
static_assert(kWarningTexts.size() + 1 == std::size_t(TWarningCode::Count));

std::string_view WarningText(TWarningCode code);

// Run-time messages of compiled code; the value is the message number. Print
// messages carry the text print produced; the closing note "Too many messages."
// has code Print too.
enum class TRunTimeCode : std::uint8_t {
  ArrayIndexOutOfBounds = 1,
  ArraysNotCompatible = 2,
  Print = 3,
};
inline constexpr std::string_view kArrayIndexOutOfBoundsText = "Array index out of bounds.";
inline constexpr std::string_view kArraysNotCompatibleText = "Arrays are not compatible.";
inline constexpr std::string_view kTooManyMessagesText = "Too many messages.";

// ---------------------------------------------------------------- errors

// A compile error: message number, position of the offending token, and the text
// (the table text, followed by ": " and the detail when one is given).
class ECompileError : public std::runtime_error {
 public:
  ECompileError(TCompileErrorCode code, TSourcePosition position, std::string_view detail = {});
  ECompileError(TCompileErrorCode code, int line, int column, std::string_view detail = {})
      : ECompileError(code, TSourcePosition{line, column}, detail) {}

  TCompileErrorCode Code() const { return FCode; }
  TSourcePosition Position() const { return FPosition; }
  int Line() const { return FPosition.Line; }
  int Column() const { return FPosition.Column; }

 private:
  TCompileErrorCode FCode;
  TSourcePosition FPosition;
};

// ---------------------------------------------------------------- messages

enum class TMessageKind : std::uint8_t { Warning = 0, Error = 1, RunTime = 2 };

// One entry of the error manager's list. Run-time messages also name the entry and
// file of the formula that produced them.
struct TCompilerMessage {
  TMessageKind MessageKind = TMessageKind::Error;
  int Code = 0;
  int Line = 0;
  int Column = 0;
  std::string Text;
  std::string EntryName;
  std::string FileName;
};

// The program's one list of compiler messages, shown by the formula editor. Only
// the messages of the current formula are recorded. Every operation locks the
// manager; observers (Add/Remove of the notification manager) are told after each
// change with the manager's lock held, on the thread that made the change, and may
// read the list from the callback. Formula pointers are identities only: the
// manager never calls into a formula.
class TErrorManager : public TLockedNotificationManager {
 public:
  TErrorManager() = default;

  // No effect when unchanged; otherwise clears all messages, sets and notifies.
  void SetCurrent(const TLexical* formula);
  const TLexical* Current();
  void Clear();
  // Removes the run-time messages, resets the run-time counter and notifies.
  void ClearRunTime();
  int Count();
  // A copy of message i (0-based); throws std::out_of_range outside the list.
  TCompilerMessage Items(int index);
  std::vector<TCompilerMessage> Messages();
  // -1 once the run-time message limit was reached.
  int RunTimeCounter();

  // Only for the current formula: appends and notifies.
  void AddError(const TLexical* formula, int code, std::string_view text, TSourcePosition position);
  // Only for the current formula: inserts before the first message whose line is
  // greater, or equal with a column greater or equal; no notification.
  void AddWarning(const TLexical* formula, int code, std::string_view text, TSourcePosition position);
  // From run-time routines of compiled code (any thread). Ignored unless the
  // formula is current and the counter is not -1. Beyond the configuration's
  // "RunTimeMessageCount" appends "Too many messages." and stops recording until
  // ClearRunTime. Notifies. `entryName` and `fileName` name the formula's source.
  void AddRunTimeMessage(const TLexical* formula, TSourcePosition position, int code, std::string_view text,
                         std::string_view entryName = {}, std::string_view fileName = {});
  // Clears all messages when the formula is current.
  void BeginCompile(const TLexical* formula);
  // Notifies when the formula is current.
  void EndCompile(const TLexical* formula);
  // A formula is being destroyed: when it is current, the manager is left without
  // a current formula and its messages are cleared.
  void FormulaDestroyed(const TLexical* formula);

 private:
  TCriticalSection FLock;
  std::vector<TCompilerMessage> FMessages GUARDED_BY(FLock);
  const TLexical* FCurrent GUARDED_BY(FLock) = nullptr;
  int FRunTimeCounter GUARDED_BY(FLock) = 0;
};

// The program's error manager, created on first use (thread-safe).
TErrorManager& ErrorManager();

// The shared compiled list: every formula object that holds a successful compile.
// Locked while it is searched, while objects are added or removed, and around every
// post-compile step; copying another object's products happens under this lock too.
class TCompiledList {
 public:
  TCompiledList() = default;
  TCompiledList(const TCompiledList&) = delete;
  TCompiledList& operator=(const TCompiledList&) = delete;

  void Lock() ACQUIRE(FLock) { FLock.Enter(); }
  void Unlock() RELEASE(FLock) { FLock.Leave(); }
  TCriticalSection& CriticalSection() RETURN_CAPABILITY(FLock) { return FLock; }

  void Add(TLexical* formula);
  void Remove(TLexical* formula);
  bool Contains(const TLexical* formula);
  int Count();
  // An object other than `except` compiled from the same file and entry (names
  // compared without regard to case) with the same file age and, when `except` is
  // given, of the same class (an entry compiled as a transformation has other rules and
  // products than the same entry compiled as a formula); nullptr when none.
  // The caller holds the lock while it uses the answer.
  TLexical* Find(std::string_view fileName, std::string_view entryName, std::int64_t fileAge,
                 const TLexical* except) REQUIRES(FLock);

 private:
  TCriticalSection FLock;
  std::vector<TLexical*> FItems GUARDED_BY(FLock);
};

// The program's shared compiled list.
TCompiledList& CompiledList();

// ---------------------------------------------------------------- TLexical

// Undo captions used by the compile cycle.
inline constexpr std::string_view kSelectFormulaCaption = "Select Formula";
inline constexpr std::string_view kResetParametersCaption = "Reset Parameters";

// The modification stamp of a formula file as the compile cycle compares it:
// nanoseconds of the modification time mixed with size and inode, -1 when the file
// is missing; virtual files ("::account:index") answer a stamp of their text.
std::int64_t FormulaFileAge(const std::string& fileName);

// Base of every formula object. See the top of this file for the compile cycle and
// the hooks. Not copyable. Public operations run on the thread that owns the
// object's document. SelectEntry and FindEntry throw EEntryError; compile errors
// never leave Compile (they are recorded); other exceptions do.
//
// A formula object is a node of its document's tree of animation containers: its
// parameters' animated values register with it, and GetController answers the
// document's controller through the parent container (the dummy controller for an
// object outside any document). The compile cycle locks that controller and
// suppresses key changes while it runs.
class TLexical : public TAnimationContainer {
 public:
  // Change levels of change batching, higher wins.
  enum TChangeLevel : int { kNoChange = 0, kChanged = 1, kUndoableChange = 2, kRecheck = 3, kRecompile = 4 };

  // `parent`: the container the object belongs to (its layer); it must outlive the
  // object.
  explicit TLexical(TAnimationContainer* parent = nullptr);
  TLexical(const TLexical&) = delete;
  TLexical& operator=(const TLexical&) = delete;
  ~TLexical() override;

  // ------------------------------------------------------------ source selection

  // Selects `entryName` of `fileName` (through the file manager) unless the same
  // entry of the same unchanged file is selected; requests a recompile with the
  // caption "Select Formula". Throws EEntryError "Could not open '%s' in '%s'" and
  // keeps the previous entry when the file or the entry is missing.
  void SelectEntry(const std::string& fileName, const std::string& entryName);
  // Looks for the file named like `fileName` (its folder part is ignored) holding
  // `entryName` in each folder in order, directly and then in its subfolders
  // (depth first, in name order, each folder once), and selects the first found.
  // A file whose name differs only in case is taken when the exact name is
  // missing. Does nothing when the same entry of an unchanged file of that name is
  // selected. Throws EEntryError "Could not open '%s' in '%s'" when no folder
  // yields it.
  void FindEntry(const std::vector<std::string>& folders, const std::string& fileName,
                 const std::string& entryName);
  // Unless empty: compiles the same entry again from its file, keeping parameter
  // values by name.
  void Reload();
  // Unless empty: the next compile empties the object.
  void ClearFormula();
  // Inside one update, every parameter back to its default ("Reset Parameters").
  void ResetParameters();

  // ------------------------------------------------------------ change batching

  void BeginUpdate();
  // Closes one update level; the outermost fires the pending request. A non-empty
  // caption replaces the stored one of a pending request.
  void EndUpdate(std::string_view caption = {});
  void Changed();
  void ChangedUndoable(std::string_view caption);
  void Recheck(std::string_view caption);
  void Recompile(std::string_view caption);
  // The parameter list's change callback: a recheck with the parameter's caption,
  // unless a compile or parameter transfer is running (BusyCount above 0).
  void ParameterChanged(std::string_view caption);
  // Brackets a parameter transfer (values copied in from elsewhere) so that its
  // value changes request nothing.
  void BeginBusy() { ++FBusyCount; }
  void EndBusy() {
    if (FBusyCount > 0) --FBusyCount;
  }

  // Events for the document.
  std::function<void()> OnChange;
  std::function<void(const std::string& caption)> OnUndoableChange;
  std::function<void()> OnBeforeCompile;
  std::function<void()> OnAfterCompile;

  // ------------------------------------------------------------ compiling

  // The compile cycle (normally run by change batching at level 4).
  void Compile();
  // The post-compile step (level 3; also the last step of Compile): nothing while
  // HasError; otherwise CompileCode (ClearCode when Empty) under the shared list's
  // lock with BusyCount raised.
  void PostCompile();

  // Reports a warning at the error manager when "GenerateWarnings" is on.
  void Warn(TWarningCode code, TSourcePosition position);
  // A run-time message of this object's compiled code (any thread): hands it to
  // the error manager with this object's entry and file names.
  void ReportRunTimeMessage(TSourcePosition position, int code, std::string_view text) const;

  // ------------------------------------------------------------ state

  const std::string& FileName() const { return FFileName; }
  const std::string& EntryName() const { return FEntryName; }
  std::int64_t FileAge() const { return FFileAge; }
  const std::string& Source() const { return FSource; }
  const std::string& EntryInfo() const { return FEntryInfo; }
  const std::vector<std::string>& Strings() const { return FStrings; }
  std::vector<std::string>& Strings() { return FStrings; }
  TTokenizer& Tokenizer() { return FTokenizer; }

  bool HasError() const { return FHasError; }
  int ErrorLine() const { return FErrorPosition.Line; }
  int ErrorColumn() const { return FErrorPosition.Column; }
  TSourcePosition ErrorPosition() const { return FErrorPosition; }
  // The reported text of the last compile error ("" without error).
  const std::string& ErrorText() const { return FErrorText; }
  bool HasWarnings() const { return FHasWarnings; }
  bool Empty() const { return FEmpty; }
  bool ClearPending() const { return FClearPending; }
  bool KeepValues() const { return FKeepValues; }
  int BusyCount() const { return FBusyCount; }
  int UpdateCount() const { return FUpdateCount; }
  int PendingLevel() const { return FPendingLevel; }
  const std::string& PendingCaption() const { return FPendingCaption; }

 protected:
  // ------------------------------------------------------------ virtual steps

  // Start and end of an entry (TParser: preprocessor and setting-block state).
  virtual void StartEntry() {}
  virtual void EndEntry() {}
  // Checks the statement list (TChecker).
  virtual void CheckAll() {}
  // The post-compile step: optimizer and code generator.
  virtual void CompileCode() {}
  // Drops compiled code and empties the parameter list.
  virtual void ClearCode() {}
  // Copies another object's compile products; this base version copies Source,
  // EntryInfo and Strings. Runs under the shared list's lock.
  virtual void AssignFrom(const TLexical& other);
  // Clears statements, storage and string table before a compile from source; the
  // base version clears Strings.
  virtual void ClearProducts();

  // Parameter list hooks of the compile cycle.
  // Sets the present list aside and gives the object a new empty one.
  virtual void DetachParameters() {}
  // Copies into each new parameter the value of the set-aside one of the same name.
  virtual void CopyDetachedValues() {}
  // Frees the set-aside list.
  virtual void FreeDetachedParameters() {}
  // Resets every parameter to its default (ResetParameters runs it in one update).
  virtual void ResetParameterValues() {}

  // Host answers for the tokenizer.
  virtual bool IsCustomFunction(const std::string& upperName);
  virtual std::optional<TPredefinedSymbol> GetPredefinedName(const std::string& upperName);
  virtual std::string GetColonLabel();
  virtual std::string GetBailoutLabel();
  virtual std::string GetInitialLabel();
  virtual std::string GetLabelBefore(const std::string& upperLabel);
  // A label was read (TParser). The base version does nothing.
  virtual void StartLabel(const std::string& name, TSourcePosition position);
  // A statement was read (TParser); the chain ends with an end token and is freed
  // after the call. The base version does nothing.
  virtual void ParseStatement(TToken& first);
  // The evaluated value of a host expression setting (optimizer).
  virtual void IntegerSetting(const std::string& name, int value);

  // Takes the object out of the shared list and detaches it from the error
  // manager. Idempotent; called by ~TLexical and first by every destructor of a
  // class that owns compile products.
  void WithdrawFromSharing();

  // Reports a compile error at the error manager and records it in HasError and
  // the error position (used by the compile cycle; available to later stages).
  void ReportError(const ECompileError& error);

 private:
  void FireChange();
  void CompileFromSource();
  bool CompileShared();
  void SetPending(int level, std::string_view caption, bool storeCaption);
  void SetIdentity(std::string fileName, std::string entryName, std::int64_t fileAge);

  std::string FFileName;
  std::string FEntryName;
  std::int64_t FFileAge = -1;
  std::string FSource;
  std::string FEntryInfo;
  std::vector<std::string> FStrings;
  TTokenizer FTokenizer;

  bool FHasError = false;
  TSourcePosition FErrorPosition;
  std::string FErrorText;
  bool FHasWarnings = false;
  bool FEmpty = true;
  bool FClearPending = false;
  bool FKeepValues = false;
  int FBusyCount = 0;
  int FUpdateCount = 0;
  int FPendingLevel = kNoChange;
  std::string FPendingCaption;
};

}  // namespace zb
