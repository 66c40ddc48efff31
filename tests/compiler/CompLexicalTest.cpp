/*
 * Tests the TLexical compile cycle through TTestFormula, a subclass whose overrides record every
 * step by name and turn each parsed statement into a text of token descriptions. The LexicalTest
 * fixture writes formula files into a temporary folder per test and afterwards restores the error
 * manager's current formula and two configuration values. Covered are the order of hooks during
 * SelectEntry, how compile and other errors are reported with file positions, and how objects
 * selecting the same entry share compile products through CompiledList. Further tests cover reload
 * and clear, the FindEntry search, BeginUpdate/EndUpdate change batching, parameter-change
 * rechecks, warning order and gating, capped run-time messages, threads, and how the error manager
 * follows its current formula.
 */
#include "compiler/CompLexical.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "animation/AnimController.h"
#include "library/CompEntries.h"
#include "shell/CommonClasses.h"
#include "shell/GenSetup.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

// A formula object that answers like a fractal formula and records every step
// the compile cycle takes. Its "parameters" are a name -> value map made from the
// parameter tokens of its statements; a statement `warn` reports a warning at its
// position; `explode` in CheckAll raises a non-compile error.
class TTestFormula : public TLexical {
 public:
  using TLexical::ReportRunTimeMessage;

  // Withdrawing from sharing here removes the object from CompiledList before it is destroyed; the
  // sharing test checks that a destroyed object leaves the list.
  ~TTestFormula() override { WithdrawFromSharing(); }

  // Names of the overridden steps in call order; TakeEvents returns them and leaves the list
  // empty, so each check sees only the steps of the calls since the last take.
  std::vector<std::string> Events;
  std::vector<std::string> Statements;  // the compile products
  // Parameter names collected from Parameter tokens, each starting at 0; tests set values directly
  // to see which survive a compile.
  std::map<std::string, double> Params;
  // Holds the previous parameters while a compile runs, so CopyDetachedValues can restore values
  // by name and FreeDetachedParameters can drop the rest.
  std::map<std::string, double> Detached;
  // ThrowInCheck makes CheckAll raise an exception that is not a compile error.
  bool ThrowInCheck = false;
  bool ThrowInCompileCode = false;
  // Runs inside CheckAll, while the compile is in progress, so tests can observe controller and
  // busy state at that moment.
  std::function<void()> DuringCheck;
  TAnimationController Controller;
  // Counts ParseStatement calls; zero after a select shows the products were copied from another
  // object through AssignFrom rather than tokenized.
  int Tokenized = 0;

  std::vector<std::string> TakeEvents() { return std::exchange(Events, {}); }

 protected:
  void StartEntry() override { Events.push_back("StartEntry"); }
  void EndEntry() override { Events.push_back("EndEntry"); }
  void CheckAll() override {
    Events.push_back("CheckAll");
    if (DuringCheck) DuringCheck();
    if (ThrowInCheck) throw std::runtime_error("explode");
  }
  void CompileCode() override {
    Events.push_back("CompileCode");
    if (ThrowInCompileCode) throw ECompileError(TCompileErrorCode::ConstantExpressionExpected, 0, 3);
  }
  void ClearCode() override {
    Events.push_back("ClearCode");
    Params.clear();
  }
  // The base state is copied first; statements are copied, but parameter names arrive with value
  // 0, so values are never shared between objects.
  void AssignFrom(const TLexical& other) override {
    TLexical::AssignFrom(other);
    Events.push_back("AssignFrom");
    const auto& source = static_cast<const TTestFormula&>(other);
    Statements = source.Statements;
    for (const auto& entry : source.Params) Params.emplace(entry.first, 0.0);
  }
  void ClearProducts() override {
    TLexical::ClearProducts();
    Statements.clear();
  }
  // Moves the current parameters aside, leaving Params empty for the parse to fill with the new
  // names.
  void DetachParameters() override {
    Events.push_back("Detach");
    Detached = std::exchange(Params, {});
  }
  // Only names present both before and after the compile get their old value back; new names stay
  // at 0.
  void CopyDetachedValues() override {
    Events.push_back("CopyValues");
    for (auto& [name, value] : Params) {
      const auto old = Detached.find(name);
      if (old != Detached.end()) value = old->second;
    }
  }
  void FreeDetachedParameters() override {
    Events.push_back("FreeDetached");
    Detached.clear();
  }
  // Only nonzero parameters are reset and reported, so zero-valued ones cause no change notice;
  // ResetParameters batches these reports into one recheck.
  void ResetParameterValues() override {
    for (auto& [name, value] : Params) {
      if (value != 0) {
        value = 0;
        ParameterChanged("Parameter " + name);
      }
    }
  }

  // Together these hooks put statements before the first colon into init, those after it into loop
  // and the last one into bailout, as the expected statements of the first compile show.
  std::string GetColonLabel() override { return "loop"; }
  std::string GetBailoutLabel() override { return "bailout"; }
  std::string GetInitialLabel() override { return "init"; }
  // A first label other than GLOBAL, INIT or BUILTIN gets an implicit init before it; names are
  // compared in upper case.
  std::string GetLabelBefore(const std::string& label) override {
    return label == "GLOBAL" || label == "INIT" || label == "BUILTIN" ? "" : "init";
  }
  // Only Z is mapped to a predefined symbol by this formula.
  std::optional<TPredefinedSymbol> GetPredefinedName(const std::string& name) override {
    if (name == "Z") return TPredefinedSymbol::Z;
    return std::nullopt;
  }
  void StartLabel(const std::string& name, TSourcePosition) override { Statements.push_back(name + ":"); }
  // The statement text joins the Describe() of each token up to the end token with single spaces,
  // and every Parameter token is added to Params. A statement whose first token is the variable
  // warn also reports ResultIgnored at that token's position.
  void ParseStatement(TToken& first) override {
    ++Tokenized;
    std::string text;
    for (TToken* token = &first; !token->IsEnd(); token = token->Next()) {
      text += (text.empty() ? "" : " ") + token->Describe();
      if (token->Kind() == TTokenKind::Parameter) Params.emplace(static_cast<TParameterToken*>(token)->Name, 0.0);
    }
    if (first.Kind() == TTokenKind::Variable && static_cast<TVariableToken&>(first).Name == "warn")
      Warn(TWarningCode::ResultIgnored, first.Position());
    Statements.push_back(text);
  }
  IAnimationController& GetController() override { return Controller; }
};

// Temporary formula files, one folder per test; the error manager and the
// configuration are put back afterwards.
class LexicalTest : public ::testing::Test {
 protected:
  // The folder name holds the process id and the test name, so concurrent runs and separate tests
  // never share files; leftovers of an earlier run are removed first.
  void SetUp() override {
    FFolder = fs::temp_directory_path() /
              ("zb-lexical-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FFolder);
    fs::create_directories(FFolder);
    // Tests change these configuration values, so they are saved here and restored in TearDown.
    FWarnings = ConfigManager().General.GenerateWarnings;
    FMessageCount = ConfigManager().General.RunTimeMessageCount;
  }
  void TearDown() override {
    // Clearing the current formula keeps later tests from receiving messages for an object that no
    // longer exists.
    ErrorManager().SetCurrent(nullptr);
    ConfigManager().General.GenerateWarnings = FWarnings;
    ConfigManager().General.RunTimeMessageCount = FMessageCount;
    // The error_code overload of remove_all reports failure instead of throwing, so cleanup cannot
    // fail the test.
    std::error_code error;
    fs::remove_all(FFolder, error);
  }

  // Writes a formula file (entries given as name and body) and returns its name.
  std::string WriteFile(const std::string& relativeName,
                        const std::vector<std::pair<std::string, std::string>>& entries,
                        const std::string& lineEnd = "\r\n") {
    std::string text;
    for (const auto& [name, body] : entries) text += name + " {" + lineEnd + body + lineEnd + "}" + lineEnd;
    const fs::path path = FFolder / relativeName;
    fs::create_directories(path.parent_path());
    WriteWholeFile(path.string(), text);
    return path.string();
  }

  fs::path FFolder;

 private:
  bool FWarnings = true;
  int FMessageCount = 100;
};

// Initial statements come before the colon, then the loop statement, then a bailout using the
// parameter @bailout.
const char kMandel[] = "z = 0, c = #pixel:\r\n  z = z*z + c\r\n  |z| < @bailout";

// ---------------------------------------------------------------- compile cycle

TEST_F(LexicalTest, CompileFromSourceRunsTheStepsInOrder) {
  // This is the full cycle of a compile from source: parameters detached, entry started, checked
  // and ended, post-compile step, then detached values freed.
  const std::string file = WriteFile("f.zfm", {{"Mandel", kMandel}});
  TTestFormula formula;
  std::vector<std::string> document;
  formula.OnBeforeCompile = [&] { document.push_back("before"); };
  formula.OnUndoableChange = [&](const std::string& caption) { document.push_back("undo " + caption); };
  formula.OnAfterCompile = [&] { document.push_back("after"); };
  EXPECT_TRUE(formula.Empty());

  // Entry names match without regard to case ("mandel" finds "Mandel"), and EntryName keeps the
  // spelling given to SelectEntry.
  formula.SelectEntry(file, "mandel");
  EXPECT_EQ(formula.TakeEvents(), (std::vector<std::string>{"Detach", "StartEntry", "CheckAll", "EndEntry",
                                                            "CompileCode", "FreeDetached"}));
  // The document callbacks fire once per compile, with "Select Formula" as the undo caption.
  EXPECT_EQ(document, (std::vector<std::string>{"before", "undo Select Formula", "after"}));
  EXPECT_EQ(formula.Statements,
            (std::vector<std::string>{"init:", "Predefined Z Symbol = Literal 0",
                                      "Variable c Symbol = Predefined PIXEL", "loop:",
                                      "Predefined Z Symbol = Predefined Z Symbol * Predefined Z Symbol + Variable c",
                                      "bailout:", "Symbol | Predefined Z Symbol | Symbol < Parameter bailout"}));
  EXPECT_FALSE(formula.HasError());
  EXPECT_FALSE(formula.Empty());
  EXPECT_EQ(formula.FileName(), file);
  EXPECT_EQ(formula.EntryName(), "mandel");
  // The source is the entry body plus the line end that precedes the closing brace.
  EXPECT_EQ(formula.Source(), std::string(kMandel) + "\r\n");
  EXPECT_EQ(formula.BusyCount(), 0);
  EXPECT_TRUE(CompiledList().Contains(&formula));

  // Selecting the same unchanged entry again does nothing.
  formula.SelectEntry(file, "Mandel");
  // Nothing is recorded for the second select, not even a detach, because the same entry of an
  // unchanged file is already selected.
  EXPECT_TRUE(formula.TakeEvents().empty());
}

// One entry of a file whose position expectations are counted from the first line of the file.
struct TErrorRow {
  const char* Name;
  const char* Body;
  const char* Text;
  int Line;  // 0-based, counted from the first line of the file
  int Column;
};

const TErrorRow kErrorRows[] = {
    {"number", "z = 0:\r\n  z = z + 1\r\n  x = 1.2.3", "Syntax error in literal number.", 6, 6},
    {"string", "x = \"abc", "Unterminated string (\" expected).", 4, 4},
    {"character", "x = 1 ? 2", "Invalid character encountered: '?'.", 4, 6},
    {"function", "\r\nx = foo(1)", "Invalid function.", 5, 4},
    {"complex", "x = (1, )", "Literal expected.", 4, 8},
    {"directive", "$IF x", "Invalid compiler directive.", 4, 0},
};

TEST_F(LexicalTest, CompileErrorsAreReportedWithTextAndPosition) {
  for (const TErrorRow& row : kErrorRows) {
    SCOPED_TRACE(row.Name);
    const std::string file = WriteFile(std::string(row.Name) + ".zfm", {{"Good", "@p = 1"}, {"Bad", row.Body}});
    TTestFormula formula;
    ErrorManager().SetCurrent(&formula);
    formula.SelectEntry(file, "Good");
    // Giving p a value first shows that a failed compile drops old parameter values instead of
    // carrying them over.
    formula.Params["p"] = 7;
    formula.SelectEntry(file, "Bad");
    EXPECT_TRUE(formula.HasError());
    EXPECT_EQ(formula.ErrorText(), row.Text);
    EXPECT_EQ(formula.ErrorPosition(), (TSourcePosition{row.Line, row.Column}));
    // No code, an empty parameter list (the old values are gone), not shared.
    EXPECT_TRUE(formula.Params.empty());
    const std::vector<std::string> events = formula.TakeEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), "ClearCode"), events.end());
    // CompileCode ran only for "Good"; a compile error stops the cycle before the post-compile
    // step, and ClearCode runs instead.
    EXPECT_EQ(std::count(events.begin(), events.end(), "CompileCode"), 1);  // only for "Good"
    EXPECT_FALSE(CompiledList().Contains(&formula));
    // The object still counts as not empty after a compile error, because an entry remains
    // selected.
    EXPECT_FALSE(formula.Empty());
    const auto messages = ErrorManager().Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].MessageKind, TMessageKind::Error);
    EXPECT_EQ(messages[0].Text, row.Text);
    EXPECT_EQ(messages[0].Line, row.Line);
    EXPECT_EQ(messages[0].Column, row.Column);
    // The message text starts with the table text for its code; rfind with start 0 is a prefix
    // test, since the row text may add detail and a final period.
    EXPECT_EQ(std::string(row.Text).rfind(CompileErrorText(static_cast<TCompileErrorCode>(messages[0].Code)), 0),
              0u);
  }
}

TEST_F(LexicalTest, BodyOnTheHeaderLineCountsFromTheBrace) {
  const fs::path path = FFolder / "inline.zfm";
  WriteWholeFile(path.string(), "; comment\r\nBad { x = ? }\r\n");
  TTestFormula formula;
  ErrorManager().SetCurrent(&formula);
  formula.SelectEntry(path.string(), "Bad");
  EXPECT_EQ(formula.ErrorPosition(), (TSourcePosition{1, 10}));
}

TEST_F(LexicalTest, LfOnlyFilesCompileLikeCrLfFiles) {
  // The body includes a comment and an empty line, so both line-end styles must count lines the
  // same way around them.
  const std::string body = "z = 0:\n  z = z + 1 ; note\n\n  |z| < 4\n  x = 1.2.3";
  std::string crlfBody;
  for (char c : body) crlfBody += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string lf = WriteFile("lf.zfm", {{"F", body}}, "\n");
  const std::string crlf = WriteFile("crlf.zfm", {{"F", crlfBody}}, "\r\n");
  TTestFormula a, b;
  ErrorManager().SetCurrent(&a);
  a.SelectEntry(lf, "F");
  ErrorManager().SetCurrent(&b);
  b.SelectEntry(crlf, "F");
  EXPECT_EQ(a.Statements, b.Statements);
  EXPECT_TRUE(a.HasError());
  EXPECT_EQ(a.ErrorPosition(), b.ErrorPosition());
  EXPECT_EQ(a.ErrorPosition(), (TSourcePosition{5, 6}));
}

// An exception that is not a compile error passes through unchanged. Before it does, the code is
// cleared, detached values are freed last, and the busy count, the controller lock and the
// key-change suppression all return to 0.
TEST_F(LexicalTest, NonCompileErrorsPassThroughAfterClearCode) {
  const std::string file = WriteFile("f.zfm", {{"F", kMandel}});
  TTestFormula formula;
  formula.ThrowInCheck = true;
  EXPECT_THROW(formula.SelectEntry(file, "F"), std::runtime_error);
  const auto events = formula.TakeEvents();
  EXPECT_NE(std::find(events.begin(), events.end(), "ClearCode"), events.end());
  EXPECT_EQ(events.back(), "FreeDetached");
  // No compile error is recorded, because the failure was not a compile error.
  EXPECT_FALSE(formula.HasError());
  EXPECT_EQ(formula.BusyCount(), 0);
  EXPECT_FALSE(CompiledList().Contains(&formula));
  EXPECT_EQ(formula.Controller.LockCount(), 0);
  EXPECT_EQ(formula.Controller.KeyChangeSuppression(), 0);
}

// While compiling, the controller stops animating and suppresses key changes once; both are
// restored when the compile ends.
TEST_F(LexicalTest, ControllerIsLockedWhileCompiling) {
  const std::string file = WriteFile("f.zfm", {{"F", kMandel}});
  TTestFormula formula;
  formula.Controller.SetAnimationMode(true);
  bool animatingDuringCompile = true;
  int suppression = 0;
  formula.DuringCheck = [&] {
    animatingDuringCompile = formula.Controller.IsAnimating();
    suppression = formula.Controller.KeyChangeSuppression();
  };
  formula.SelectEntry(file, "F");
  EXPECT_FALSE(animatingDuringCompile);
  EXPECT_EQ(suppression, 1);
  EXPECT_TRUE(formula.Controller.IsAnimating());
  EXPECT_EQ(formula.Controller.KeyChangeSuppression(), 0);
}

TEST_F(LexicalTest, FormulaObjectsBelongToTheirDocumentsContainer) {
  // TPlain overrides only CheckAll, recording whether its controller was animating during the
  // compile.
  class TPlain : public TLexical {
   public:
    using TLexical::TLexical;
    bool Animating = true;

   protected:
    void CheckAll() override { Animating = GetController().IsAnimating(); }
  };
  TAnimationController controller;
  controller.SetAnimationMode(true);
  TAnimationContainer layer(&controller, nullptr);
  const std::string file = WriteFile("f.zfm", {{"F", "init:\r\nx = 1"}});
  {
    // Built with a container, the formula uses that container's controller and lists the container
    // as its parent.
    TPlain formula(&layer);
    EXPECT_EQ(&formula.GetController(), &controller);
    EXPECT_EQ(formula.ParentContainer(), &layer);
    formula.SelectEntry(file, "F");
    EXPECT_FALSE(formula.HasError());
    EXPECT_FALSE(formula.Animating);
    EXPECT_TRUE(controller.IsAnimating());
  }
  TPlain outside;
  // Without a container, the controller is the shared dummy.
  EXPECT_EQ(&outside.GetController(), &DummyAnimationController());
}

// An ECompileError thrown by the post-compile step is recorded like any compile error, with its
// own text and position (0,3), and the object is not listed for sharing.
TEST_F(LexicalTest, ErrorsOfThePostCompileStepAreCompileErrors) {
  const std::string file = WriteFile("f.zfm", {{"F", kMandel}});
  TTestFormula formula;
  ErrorManager().SetCurrent(&formula);
  formula.ThrowInCompileCode = true;
  formula.SelectEntry(file, "F");
  EXPECT_TRUE(formula.HasError());
  EXPECT_EQ(formula.ErrorText(), "Constant expression expected.");
  EXPECT_EQ(formula.ErrorPosition(), (TSourcePosition{0, 3}));
  EXPECT_FALSE(CompiledList().Contains(&formula));
  EXPECT_EQ(formula.TakeEvents().back(), "FreeDetached");
  // A recheck runs the post-compile step alone once the error is gone.
  formula.ThrowInCompileCode = false;
  // With the flag cleared, a recompile succeeds and the object becomes listed for sharing again.
  formula.Recompile("Again");
  EXPECT_FALSE(formula.HasError());
  EXPECT_TRUE(CompiledList().Contains(&formula));
}

TEST_F(LexicalTest, DamagedEntriesGiveCompileErrorsNeverCrashes) {
  // Entries of random bytes (braces would end the entry, so they are left out).
  std::mt19937 random(4711);
  std::vector<std::pair<std::string, std::string>> entries;
  for (int round = 0; round < 60; ++round) {
    std::string body;
    const std::size_t length = random() % 200;
    for (std::size_t i = 0; i < length; ++i) {
      char c = static_cast<char>(random() % 256);
      if (c == '{' || c == '}') c = ' ';
      body += c;
    }
    entries.emplace_back("R" + std::to_string(round), body);
  }
  const std::string file = WriteFile("random.zfm", entries);
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.first);
    TTestFormula formula;
    ErrorManager().SetCurrent(&formula);
    formula.SelectEntry(file, entry.first);
    if (formula.HasError()) {
      EXPECT_GE(formula.ErrorLine(), 1);
      EXPECT_GE(formula.ErrorColumn(), 0);
      // A failed compile leaves exactly one message, and it ends with a period.
      ASSERT_EQ(ErrorManager().Count(), 1);
      EXPECT_EQ(ErrorManager().Items(0).Text.back(), '.');
    }
  }
  // A file cut off anywhere: the entry is missing (an entry error) or compiles with
  // or without a compile error.
  const std::string whole = "Cut {\r\n  z = (1.5, -2) + \"text\" * @p\r\n:\r\n  z = z*z\r\n  |z| < 4\r\n}\r\n";
  // Every prefix of the file, from empty to whole, is written to its own file; a cut before the
  // entry is complete must raise EEntryError and leave the object empty, and any other outcome
  // must not crash.
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    const fs::path path = FFolder / ("cut" + std::to_string(length) + ".zfm");
    std::ofstream(path, std::ios::binary) << whole.substr(0, length);
    TTestFormula formula;
    try {
      formula.SelectEntry(path.string(), "Cut");
    } catch (const EEntryError&) {
      EXPECT_TRUE(formula.Empty());
    }
  }
}

// ---------------------------------------------------------------- sharing

TEST_F(LexicalTest, ObjectsSelectingTheSameEntryShareCompileProducts) {
  // The first select tokenizes; later objects with the same file and entry can copy its products.
  const std::string file = WriteFile("f.zfm", {{"F", kMandel}});
  TTestFormula first;
  first.SelectEntry(file, "F");
  ASSERT_GT(first.Tokenized, 0);

  TTestFormula second;
  // The entry name differs only in case and still shares; the events show AssignFrom in place of
  // CheckAll.
  second.SelectEntry(file, "f");
  EXPECT_EQ(second.Tokenized, 0);
  EXPECT_EQ(second.TakeEvents(), (std::vector<std::string>{"Detach", "StartEntry", "AssignFrom", "EndEntry",
                                                           "CompileCode", "FreeDetached"}));
  EXPECT_EQ(second.Statements, first.Statements);
  EXPECT_EQ(second.Source(), first.Source());
  EXPECT_EQ(second.Params.count("bailout"), 1u);
  EXPECT_TRUE(CompiledList().Contains(&second));

  // The error manager's current formula compiles afresh (its messages must be made).
  TTestFormula third;
  ErrorManager().SetCurrent(&third);
  third.SelectEntry(file, "F");
  // The error manager's current formula is always compiled from source, even when a shared product
  // exists.
  EXPECT_GT(third.Tokenized, 0);

  // A changed file is compiled from source again.
  WriteFile("f.zfm", {{"F", std::string(kMandel) + "\r\nx = 1"}});
  // The file was rewritten with an extra statement, so the shared product no longer matches and
  // the fourth object tokenizes again.
  TTestFormula fourth;
  fourth.SelectEntry(file, "F");
  EXPECT_GT(fourth.Tokenized, 0);
  EXPECT_EQ(fourth.Statements.back(), "Variable x Symbol = Literal 1");

  // Destroyed objects leave the shared list.
  {
    TTestFormula fifth;
    fifth.SelectEntry(file, "F");
    EXPECT_EQ(fifth.Tokenized, 0);
    EXPECT_TRUE(CompiledList().Contains(&fifth));
  }
  // first, second, third and fourth are still alive and listed, while the destroyed fifth is gone,
  // which makes 4.
  EXPECT_EQ(CompiledList().Count(), 4);
}

TEST_F(LexicalTest, FormulasInVirtualFilesShareUntilTheirTextChanges) {
  TVirtualAccount& account = FileManager().NewAccount();
  TVirtualEntryFile& file = account.GetFile("carried.zfm");
  file.SetText("F {\r\nz = 1\r\n}\r\n");
  const std::string name = file.FileName();
  // Names of virtual files start with "::".
  ASSERT_EQ(name.rfind("::", 0), 0u);
  {
    TTestFormula first, second, third;
    first.SelectEntry(name, "F");
    EXPECT_GT(first.Tokenized, 0);
    second.SelectEntry(name, "F");
    EXPECT_EQ(second.Tokenized, 0);
    file.SetText("F {\r\nz = 2\r\n}\r\n");
    // Changing the text with SetText ends the sharing, so the third object tokenizes and sees the
    // new literal 2.
    third.SelectEntry(name, "F");
    EXPECT_GT(third.Tokenized, 0);
    EXPECT_EQ(third.Statements.back(), "Predefined Z Symbol = Literal 2");
  }
  FileManager().FreeAccount(account);
}

// ---------------------------------------------------------------- reload, clear, values

TEST_F(LexicalTest, ReloadKeepsParameterValuesByName) {
  // On reload, a keeps its value 5 by name, b disappears with its value, and the new c starts at
  // 0. KeepValues is false again afterwards.
  const std::string file = WriteFile("f.zfm", {{"F", "@a = 1, @b = 2"}});
  TTestFormula formula;
  formula.SelectEntry(file, "F");
  formula.Params["a"] = 5;
  formula.Params["b"] = 6;
  WriteFile("f.zfm", {{"F", "@a = 1, @c = 3"}});
  formula.TakeEvents();
  formula.Reload();
  EXPECT_EQ(formula.Params, (std::map<std::string, double>{{"a", 5}, {"c", 0}}));
  const auto events = formula.TakeEvents();
  EXPECT_NE(std::find(events.begin(), events.end(), "CopyValues"), events.end());
  EXPECT_FALSE(formula.KeepValues());

  // Selecting another entry does not keep values.
  WriteFile("f.zfm", {{"F", "@a = 1"}, {"G", "@a = 2"}});
  // Selecting a different entry resets every value, even for a parameter with the same name.
  formula.Params["a"] = 9;
  formula.SelectEntry(file, "G");
  EXPECT_EQ(formula.Params, (std::map<std::string, double>{{"a", 0}}));

  // Reload of an empty object does nothing.
  TTestFormula empty;
  // Reload without a selected entry records no step.
  empty.Reload();
  EXPECT_TRUE(empty.TakeEvents().empty());
}

TEST_F(LexicalTest, ClearFormulaEmptiesTheObject) {
  const std::string file = WriteFile("f.zfm", {{"F", kMandel}});
  TTestFormula formula;
  formula.SelectEntry(file, "F");
  formula.TakeEvents();
  formula.ClearFormula();
  EXPECT_TRUE(formula.Empty());
  EXPECT_TRUE(formula.FileName().empty());
  EXPECT_TRUE(formula.EntryName().empty());
  EXPECT_FALSE(CompiledList().Contains(&formula));
  // Clearing records only ClearCode and removes the object from the shared list; a second clear of
  // an empty object records nothing.
  EXPECT_EQ(formula.TakeEvents(), (std::vector<std::string>{"ClearCode"}));
  formula.ClearFormula();  // already empty
  EXPECT_TRUE(formula.TakeEvents().empty());
  // A recompile without a selected entry keeps the object empty.
  formula.Recompile("Nothing");
  // A recompile with no entry selected clears the code and stays empty without an error.
  EXPECT_TRUE(formula.Empty());
  EXPECT_FALSE(formula.HasError());
  EXPECT_EQ(formula.TakeEvents(), (std::vector<std::string>{"ClearCode"}));

  // A recompile request cancels a pending clear.
  formula.SelectEntry(file, "F");
  // Inside one update, a clear followed by a recompile request ends with the entry compiled, not
  // cleared.
  formula.BeginUpdate();
  formula.ClearFormula();
  formula.Recompile("Edit");
  formula.EndUpdate();
  EXPECT_FALSE(formula.Empty());
  EXPECT_TRUE(CompiledList().Contains(&formula));
}

TEST_F(LexicalTest, MissingEntriesRaiseAndKeepTheSelection) {
  const std::string file = WriteFile("f.zfm", {{"F", kMandel}});
  TTestFormula formula;
  formula.SelectEntry(file, "F");
  try {
    // A missing entry raises EEntryError naming the entry and the file, and the previous selection
    // stays as it was.
    formula.SelectEntry(file, "Nope");
    FAIL() << "no error";
  } catch (const EEntryError& error) {
    EXPECT_EQ(std::string(error.what()), "Could not open 'Nope' in '" + file + "'");
  }
  const std::string missing = (FFolder / "missing.zfm").string();
  EXPECT_THROW(formula.SelectEntry(missing, "F"), EEntryError);
  EXPECT_EQ(formula.FileName(), file);
  EXPECT_EQ(formula.EntryName(), "F");
  EXPECT_FALSE(formula.HasError());
}

TEST_F(LexicalTest, FindEntrySearchesFoldersDepthFirst) {
  WriteFile("a/x/formulas.zfm", {{"Other", "x = 1"}});
  const std::string deep = WriteFile("a/y/deeper/Formulas.ZFM", {{"Wanted", "x = 2"}});
  WriteFile("b/formulas.zfm", {{"Wanted", "x = 3"}});
  WriteFile("c/formulas.zfm", {{"Else", "x = 4"}});
  // The search goes through the folders in the given order. The missing "none" folder is skipped,
  // and inside "a" the subfolders are searched depth-first with the file name matched without
  // regard to case. a/x has the file but not the entry, so the search goes on into a/y/deeper and
  // never reaches b.
  TTestFormula formula;
  formula.FindEntry({(FFolder / "none").string(), (FFolder / "a").string(), (FFolder / "b").string()},
                    "formulas.zfm", "wanted");
  EXPECT_EQ(formula.FileName(), deep);
  EXPECT_EQ(formula.Statements.back(), "Variable x Symbol = Literal 2");
  // A path in the file name is ignored: only the name is looked for.
  formula.FindEntry({(FFolder / "b").string()}, "/elsewhere/formulas.zfm", "wanted");
  // Only the bare file name is used, so the leading "/elsewhere/" plays no part.
  EXPECT_EQ(formula.FileName(), (FFolder / "b" / "formulas.zfm").string());
  // The same entry of an unchanged file of that name is already selected: nothing
  // is searched.
  formula.FindEntry({(FFolder / "a").string()}, "formulas.zfm", "Wanted");
  // Although folder a holds a different match, the entry already selected from b is kept because
  // its file is unchanged.
  EXPECT_EQ(formula.FileName(), (FFolder / "b" / "formulas.zfm").string());
  try {
    formula.FindEntry({(FFolder / "c").string(), (FFolder / "a").string()}, "formulas.zfm", "Missing");
    FAIL() << "no error";
  } catch (const EEntryError& error) {
    // The error for an entry found nowhere names the bare file name, not a folder.
    EXPECT_EQ(std::string(error.what()), "Could not open 'Missing' in 'formulas.zfm'");
  }
  EXPECT_EQ(formula.FileName(), (FFolder / "b" / "formulas.zfm").string());
}

// ---------------------------------------------------------------- change batching

TEST_F(LexicalTest, ChangeBatchingLevelsAndCaptions) {
  // The change levels run from plain change through undoable change and recheck to recompile.
  // Within an update, the highest level wins, the first caption of that level stays unless
  // EndUpdate supplies one, and notices fire at the outermost EndUpdate. A recheck runs only the
  // post-compile step, while a recompile runs the whole cycle.
  const std::string file = WriteFile("f.zfm", {{"F", kMandel}});
  TTestFormula formula;
  std::vector<std::string> log;
  formula.OnChange = [&] { log.push_back("change"); };
  formula.OnUndoableChange = [&](const std::string& caption) { log.push_back("undo " + caption); };
  formula.OnBeforeCompile = [&] { log.push_back("before"); };
  formula.OnAfterCompile = [&] { log.push_back("after"); };
  formula.SelectEntry(file, "F");
  log.clear();
  formula.TakeEvents();

  struct TRow {
    const char* Name;
    std::function<void()> Calls;
    std::vector<std::string> Log;
    std::vector<std::string> Events;
  };
  const TRow rows[] = {
      {"changed fires at once", [&] { formula.Changed(); }, {"change"}, {}},
      {"undoable at once", [&] { formula.ChangedUndoable("A"); }, {"undo A"}, {}},
      {"first caption of a level stays",
       [&] {
         formula.BeginUpdate();
         formula.Changed();
         formula.ChangedUndoable("A");
         formula.ChangedUndoable("B");
         formula.EndUpdate();
       },
       {"undo A"},
       {}},
      {"recheck runs the post-compile step; EndUpdate's caption wins",
       [&] {
         formula.BeginUpdate();
         formula.ChangedUndoable("A");
         formula.Recheck("B");
         formula.EndUpdate("C");
       },
       {"before", "undo C", "after"},
       {"CompileCode"}},
      {"a lower level keeps the higher one and its caption",
       [&] {
         formula.BeginUpdate();
         formula.Recheck("B");
         formula.ChangedUndoable("A");
         formula.Changed();
         formula.EndUpdate();
       },
       {"before", "undo B", "after"},
       {"CompileCode"}},
      {"nested updates fire at the outermost end",
       [&] {
         formula.BeginUpdate();
         formula.BeginUpdate();
         formula.Changed();
         formula.EndUpdate();
         log.push_back("inner end");
         formula.EndUpdate();
       },
       {"inner end", "change"},
       {}},
      {"nothing pending, nothing fires",
       [&] {
         formula.BeginUpdate();
         formula.EndUpdate("X");
         formula.EndUpdate("unmatched");
       },
       {},
       {}},
      {"recompile compiles from source",
       [&] { formula.Recompile("Edit"); },
       {"before", "undo Edit", "after"},
       {"Detach", "StartEntry", "CheckAll", "EndEntry", "CompileCode", "FreeDetached"}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    log.clear();
    formula.TakeEvents();
    row.Calls();
    EXPECT_EQ(log, row.Log);
    EXPECT_EQ(formula.TakeEvents(), row.Events);
    // After every row, nothing is pending and the update count is back to 0, so the unmatched
    // EndUpdate does not drive the count below zero.
    EXPECT_EQ(formula.PendingLevel(), 0);
    EXPECT_EQ(formula.UpdateCount(), 0);
  }
}

TEST_F(LexicalTest, ParameterChangesRecheckUnlessBusy) {
  const std::string file = WriteFile("f.zfm", {{"F", kMandel}});
  TTestFormula formula;
  std::vector<std::string> captions;
  formula.OnUndoableChange = [&](const std::string& caption) { captions.push_back(caption); };
  // Changes made while compiling trigger nothing.
  formula.DuringCheck = [&] { formula.ParameterChanged("Bailout"); };
  // The change reported during the compile is dropped, so only the compile's own caption and one
  // CompileCode appear.
  formula.SelectEntry(file, "F");
  EXPECT_EQ(captions, (std::vector<std::string>{"Select Formula"}));
  EXPECT_EQ(std::count(formula.Events.begin(), formula.Events.end(), "CompileCode"), 1);
  formula.TakeEvents();
  captions.clear();

  // Outside a compile, a parameter change rechecks (CompileCode alone) and uses its text as the
  // undo caption.
  formula.ParameterChanged("Bailout");
  EXPECT_EQ(captions, (std::vector<std::string>{"Bailout"}));
  EXPECT_EQ(formula.TakeEvents(), (std::vector<std::string>{"CompileCode"}));

  // Neither do changes of a parameter transfer.
  captions.clear();
  // Between BeginBusy and EndBusy, parameter changes trigger neither a caption nor a recheck.
  formula.BeginBusy();
  formula.ParameterChanged("Bailout");
  formula.EndBusy();
  EXPECT_TRUE(captions.empty());
  EXPECT_TRUE(formula.TakeEvents().empty());

  // ResetParameters batches every reset into one recheck.
  captions.clear();
  // Only bailout is nonzero, but any number of resets inside ResetParameters would still give one
  // recheck and one caption.
  formula.Params["bailout"] = 3;
  formula.ResetParameters();
  EXPECT_EQ(captions, (std::vector<std::string>{"Reset Parameters"}));
  EXPECT_EQ(formula.TakeEvents(), (std::vector<std::string>{"CompileCode"}));
}

// ---------------------------------------------------------------- warnings and messages

TEST_F(LexicalTest, WarningsAreOrderedByPositionAndGated) {
  const std::string file = WriteFile("f.zfm", {{"F", "warn\r\n  warn, x = 1, warn\r\nx = 1.2.3"}});
  TTestFormula formula;
  ErrorManager().SetCurrent(&formula);
  ConfigManager().General.GenerateWarnings = true;
  formula.SelectEntry(file, "F");
  EXPECT_TRUE(formula.HasWarnings());
  const auto messages = ErrorManager().Messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].MessageKind, TMessageKind::Warning);
  EXPECT_EQ(messages[0].Text, "Result of expression is ignored.");
  EXPECT_EQ((TSourcePosition{messages[0].Line, messages[0].Column}), (TSourcePosition{1, 0}));
  EXPECT_EQ((TSourcePosition{messages[1].Line, messages[1].Column}), (TSourcePosition{2, 2}));
  EXPECT_EQ((TSourcePosition{messages[2].Line, messages[2].Column}), (TSourcePosition{2, 15}));
  EXPECT_EQ(messages[3].MessageKind, TMessageKind::Error);

  ConfigManager().General.GenerateWarnings = false;
  // With warnings turned off, the same source reports only its compile error.
  formula.Recompile("Again");
  EXPECT_FALSE(formula.HasWarnings());
  ASSERT_EQ(ErrorManager().Count(), 1);
  EXPECT_EQ(ErrorManager().Items(0).MessageKind, TMessageKind::Error);
}

TEST_F(LexicalTest, WarningsAreInsertedBeforeLaterMessages) {
  TTestFormula formula;
  TErrorManager& manager = ErrorManager();
  manager.SetCurrent(&formula);
  // A warning goes before the first message at the same or a later position: W1 at (5,5) precedes
  // E, W2 at (9,0) follows it, W3 at (5,2) precedes W1, and W4 at (1,7) comes first.
  manager.AddError(&formula, 8, "E", {5, 5});
  manager.AddWarning(&formula, 1, "W1", {5, 5});  // equal position: before
  manager.AddWarning(&formula, 1, "W2", {9, 0});  // after everything
  manager.AddWarning(&formula, 1, "W3", {5, 2});  // before W1
  manager.AddWarning(&formula, 1, "W4", {1, 7});
  std::vector<std::string> texts;
  for (const auto& message : manager.Messages()) texts.push_back(message.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"W4", "W3", "W1", "E", "W2"}));
}

TEST_F(LexicalTest, RunTimeMessagesAreCountedAndCapped) {
  const std::string file = WriteFile("f.zfm", {{"F", kMandel}});
  TTestFormula formula;
  formula.SelectEntry(file, "F");
  ConfigManager().General.RunTimeMessageCount = 10;
  TErrorManager& manager = ErrorManager();

  // Not current: ignored.
  formula.ReportRunTimeMessage({1, 1}, 3, "ignored");
  // Run-time reports from a formula that is not the error manager's current one are ignored.
  EXPECT_EQ(manager.Count(), 0);

  manager.SetCurrent(&formula);
  int notifications = 0;
  const TNotifyCallback count = [](void* context, TNotificationManager&) { ++*static_cast<int*>(context); };
  manager.Add(count, &notifications);
  // With a limit of 10, values 0 to 10 are kept, then one "Too many messages." item with the code
  // of the report that overflowed, and later reports are dropped. Each added item sends one
  // notification, giving 12, and the counter stays at -1 once capped.
  for (int i = 0; i < 15; ++i) formula.ReportRunTimeMessage({2, i}, 3, "value " + std::to_string(i));
  const auto messages = manager.Messages();
  ASSERT_EQ(messages.size(), 12u);
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(messages[std::size_t(i)].Text, "value " + std::to_string(i));
    EXPECT_EQ(messages[std::size_t(i)].MessageKind, TMessageKind::RunTime);
  }
  EXPECT_EQ(messages[11].Text, "Too many messages.");
  EXPECT_EQ(messages[11].Code, 3);
  EXPECT_EQ(messages[0].EntryName, "F");
  EXPECT_EQ(messages[0].FileName, file);
  EXPECT_EQ(manager.RunTimeCounter(), -1);
  EXPECT_EQ(notifications, 12);

  // ClearRunTime removes only run-time messages and starts counting again.
  manager.AddError(&formula, 8, "E", {0, 0});
  // ClearRunTime keeps compile messages such as E and resets the counter, so the next report makes
  // it 1.
  manager.ClearRunTime();
  ASSERT_EQ(manager.Count(), 1);
  EXPECT_EQ(manager.Items(0).Text, "E");
  formula.ReportRunTimeMessage({3, 0}, 1, std::string(kArrayIndexOutOfBoundsText));
  EXPECT_EQ(manager.Count(), 2);
  EXPECT_EQ(manager.RunTimeCounter(), 1);
  manager.Remove(count, &notifications);
  // Items outside the list throw std::out_of_range.
  EXPECT_THROW(manager.Items(5), std::out_of_range);
}

TEST_F(LexicalTest, ThreadsCompileAndReportAtOnce) {
  const std::string file = WriteFile("f.zfm", {{"F", kMandel}, {"G", "x = 1.2.3"}});
  // The limit is raised so that none of the 4 × 25 = 100 run-time reports is capped.
  ConfigManager().General.RunTimeMessageCount = 10000;
  TTestFormula current;
  current.SelectEntry(file, "F");
  ErrorManager().SetCurrent(&current);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Compiles of other objects (shared or from source) on this thread ...
        TTestFormula formula;
        // Each iteration's own object selects the bad entry G when (i + t) % 3 is 0 and must then
        // have an error. These objects are not current, so their compile errors never reach the
        // error manager.
        formula.SelectEntry(file, (i + t) % 3 == 0 ? "G" : "F");
        if (formula.HasError() != ((i + t) % 3 == 0)) ++failures;
        // ... while the current formula's compiled code reports messages.
        current.ReportRunTimeMessage({t, i}, 3, "thread message");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Only the 100 run-time messages of the current formula are counted.
  EXPECT_EQ(ErrorManager().Count(), 100);
}

TEST_F(LexicalTest, ErrorManagerFollowsItsCurrentFormula) {
  TErrorManager& manager = ErrorManager();
  int notifications = 0;
  const TNotifyCallback count = [](void* context, TNotificationManager&) { ++*static_cast<int*>(context); };
  manager.Add(count, &notifications);
  auto formula = std::make_unique<TTestFormula>();
  TTestFormula other;
  manager.SetCurrent(formula.get());
  // SetCurrent notifies once on a change and not at all when the formula is already current.
  EXPECT_EQ(notifications, 1);
  manager.SetCurrent(formula.get());  // unchanged: nothing
  EXPECT_EQ(notifications, 1);
  manager.AddError(&other, 8, "other", {0, 0});
  manager.AddWarning(&other, 1, "other", {0, 0});
  // Messages for a formula that is not current are dropped.
  EXPECT_EQ(manager.Count(), 0);
  manager.AddError(formula.get(), 8, "mine", {0, 0});
  EXPECT_EQ(manager.Count(), 1);
  // Switching clears; destroying the current formula leaves none.
  manager.SetCurrent(&other);
  // Switching to another formula clears the messages; destroying the current formula leaves no
  // current one and no messages.
  EXPECT_EQ(manager.Count(), 0);
  manager.SetCurrent(formula.get());
  manager.AddError(formula.get(), 8, "mine", {0, 0});
  formula.reset();
  EXPECT_EQ(manager.Current(), nullptr);
  EXPECT_EQ(manager.Count(), 0);
  manager.Remove(count, &notifications);
}

TEST(CompilerMessages, TablesAndErrors) {
  // The compile-error table texts carry no final period, unlike the texts of ErrorText() in the
  // tests above, and None maps to the empty string.
  EXPECT_EQ(CompileErrorText(TCompileErrorCode::InitialLabelExpected), "Initial label expected");
  EXPECT_EQ(CompileErrorText(TCompileErrorCode::BarExpected), "'|' expected");
  EXPECT_EQ(CompileErrorText(TCompileErrorCode::ParametersNotAllowed), "Parameters are not allowed here");
  EXPECT_EQ(CompileErrorText(TCompileErrorCode::None), "");
  EXPECT_EQ(WarningText(TWarningCode::DuplicateParameter), "Duplicate parameter definition");
  EXPECT_EQ(WarningText(TWarningCode::KeywordNotAllowed), "Keyword not allowed here.");
  const ECompileError plain(TCompileErrorCode::InvalidLabel, 3, 4);
  // what() gives the table text; the detailed constructor appends its detail after ": ".
  EXPECT_EQ(std::string(plain.what()), "Invalid label encountered");
  EXPECT_EQ(plain.Line(), 3);
  EXPECT_EQ(plain.Column(), 4);
  const ECompileError detailed(TCompileErrorCode::InvalidCharacter, {1, 2}, "'?'");
  EXPECT_EQ(std::string(detailed.what()), "Invalid character encountered: '?'");
}

}  // namespace
}  // namespace zb
