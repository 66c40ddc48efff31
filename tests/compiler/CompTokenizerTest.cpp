/*
 * Tests the tokenizer that turns a formula entry into labels and token lists. TRecorder connects
 * the tokenizer's host hooks for one of four host kinds and records every OnLabel and OnStatement
 * callback as text, along with the positions involved. Table tests compare these event lists for
 * token kinds, label layouts and lexical errors, which arrive as thrown ECompileError with a
 * {line, column} position counted from 0. Further tests drive skip mode from the statement hook,
 * check recovery after an error, feed random, truncated and very large inputs, and run the
 * Fractint formula corpus.
 */
#include "compiler/CompTokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "CorpusSupport.h"
#include "compiler/CompLexical.h"
#include "library/CompEntries.h"
#include "shell/GenSetup.h"

namespace zb {
namespace {

// The formula kinds whose host answers the tokenizer asks for (the label rules of
// fractal formulas, colorings and transformations).
enum class THost { None, Fractal, Coloring, Transform };

// Tokenizes a body with a host of the given kind and records what the tokenizer
// announces: "label NAME" and "stmt TOKEN, TOKEN, ..." (end tokens left out).
class TRecorder {
 public:
  // Each hook answers by host kind. OnInitialLabel names the section opened before the first
  // statement when none is written; it returns empty for None, which produces "Initial label
  // expected". OnFirstLabel returns a label to open ahead of the first written one: a fractal
  // whose first label is "loop" gets "init" first. A coloring gets "init" before its initial
  // "final".
  explicit TRecorder(THost host) {
    FTokenizer.OnInitialLabel = [host] {
      switch (host) {
        case THost::Fractal:
          return std::string("init");
        case THost::Coloring:
          return std::string("final");
        case THost::Transform:
          return std::string("transform");
        default:
          return std::string();
      }
    };
    // A lone colon opens "loop" only for fractals. Other hosts answer empty, which makes a lone
    // colon an error. The bailout label comes just before a fractal's last loop statement.
    FTokenizer.OnColonLabel = [host] { return std::string(host == THost::Fractal ? "loop" : ""); };
    FTokenizer.OnBailoutLabel = [host] { return std::string(host == THost::Fractal ? "bailout" : ""); };
    FTokenizer.OnFirstLabel = [host](const std::string& label) {
      if (host == THost::Fractal && label != "GLOBAL" && label != "INIT" && label != "BUILTIN")
        return std::string("init");
      if (host == THost::Coloring && label != "GLOBAL" && label != "INIT") return std::string("init");
      return std::string();
    };
    // Z is predefined only for fractals, so elsewhere "Z" stays a variable. OLDZ is a host
    // function only for colorings, where it is tokenized as a Custom token.
    FTokenizer.OnPredefinedName = [host](const std::string& name) -> std::optional<TPredefinedSymbol> {
      if (host == THost::Fractal && name == "Z") return TPredefinedSymbol::Z;
      return std::nullopt;
    };
    FTokenizer.OnCustomFunction = [host](const std::string& name) {
      return host == THost::Coloring && name == "OLDZ";
    };
    // The label hooks capture this, so a copied or moved TRecorder would still write into the
    // original object.
    FTokenizer.OnLabel = [this](const std::string& name, TSourcePosition position) {
      Events.push_back("label " + name);
      LabelPositions.push_back(position);
    };
    // Walks the linked tokens from the first one, recording the position of each token including
    // the end token, but leaving the end token out of the text. The extra OnStatement hook runs
    // last, while the statement is still in place, so a test can inspect it or change tokenizer
    // state before the next statement.
    FTokenizer.OnStatement = [this](TToken& first) {
      std::string text = "stmt ";
      std::vector<TSourcePosition> positions;
      for (TToken* token = &first; token != nullptr; token = token->Next()) {
        positions.push_back(token->Position());
        if (token->IsEnd()) break;
        if (token != &first) text += ", ";
        text += token->Describe();
      }
      Events.push_back(text);
      TokenPositions.push_back(positions);
      if (OnStatement) OnStatement(first);
    };
  }

  // Tokenizes the whole body as one entry; any ECompileError leaves Run uncaught.
  void Run(const std::string& body) {
    TEntryStream stream(body);
    FTokenizer.Tokenize(stream);
  }

  TTokenizer& Tokenizer() { return FTokenizer; }

  std::vector<std::string> Events;
  std::vector<TSourcePosition> LabelPositions;
  // TokenPositions has one vector per statement, in the same order as the "stmt" events.
  std::vector<std::vector<TSourcePosition>> TokenPositions;  // per statement, end token last
  // An optional hook, called after each statement has been recorded.
  std::function<void(TToken&)> OnStatement;

 private:
  TTokenizer FTokenizer;
};

// Defaults to Transform, whose only automatic label is "transform", so plain bodies yield that
// label and then their statements.
std::vector<std::string> Tokenize(const std::string& body, THost host = THost::Transform) {
  TRecorder recorder(host);
  recorder.Run(body);
  return recorder.Events;
}

using TEvents = std::vector<std::string>;

// ---------------------------------------------------------------- token lists

struct TTokenCase {
  const char* Source;
  TEvents Expected;  // after the "label transform" every body begins with
};

// Commas and line ends both separate statements, and ";" comments out the rest of its line. A pair
// of literals in parentheses folds into one complex literal, but "(1 + 2)" and "(- 2, 3)" stay
// symbols. A minus right before a number after "(" is folded into the literal, as in -2 and
// -2147483648. "2i" becomes (0,2) and "007" becomes 7. Only p1 to p6 are parameters. fn1 is a user
// function only when "(" follows, and srand is tokenized as the IDENT function. A trailing
// backslash joins lines, while a line break inside parentheses still ends the statement.
const TTokenCase kTokenCases[] = {
    {"z = 0, c = pixel",
     {"stmt Variable z, Symbol =, Literal 0", "stmt Variable c, Symbol =, Predefined PIXEL"}},
    {"x = sin(a, b)",
     {"stmt Variable x, Symbol =, Function SIN, Symbol (, Variable a, Symbol ,, Variable b, Symbol )"}},
    {"x = 1 ; comment, y = 2\r\n; only a comment\r\n\r\ny = 2",
     {"stmt Variable x, Symbol =, Literal 1", "stmt Variable y, Symbol =, Literal 2"}},
    {"x = (1, -2)", {"stmt Variable x, Symbol =, Literal (1,-2)"}},
    {"x = ( -1.5 ,  2e3 )", {"stmt Variable x, Symbol =, Literal (-1.5,2e3)"}},
    {"x = (+1, +2)", {"stmt Variable x, Symbol =, Literal (1,2)"}},
    {"x = (1, 2i)", {"stmt Variable x, Symbol =, Literal (1,2)"}},
    {"x = sin(1, 2)",
     {"stmt Variable x, Symbol =, Function SIN, Symbol (, Literal 1, Symbol ,, Literal 2, Symbol )"}},
    {"x = @f(1, 2)",
     {"stmt Variable x, Symbol =, UserFunction f, Symbol (, Literal 1, Symbol ,, Literal 2, Symbol )"}},
    {"x = fn2 (1, 2)",
     {"stmt Variable x, Symbol =, UserFunction fn2, Symbol (, Literal 1, Symbol ,, Literal 2, Symbol )"}},
    {"x = (1 + 2)", {"stmt Variable x, Symbol =, Symbol (, Literal 1, Symbol +, Literal 2, Symbol )"}},
    {"x = (-x)", {"stmt Variable x, Symbol =, Symbol (, Symbol -, Variable x, Symbol )"}},
    {"x = (-2 * x)", {"stmt Variable x, Symbol =, Symbol (, Literal -2, Symbol *, Variable x, Symbol )"}},
    {"x = (-2.5 * x)", {"stmt Variable x, Symbol =, Symbol (, Literal -2.5, Symbol *, Variable x, Symbol )"}},
    {"x = (-2147483648)", {"stmt Variable x, Symbol =, Symbol (, Literal -2147483648, Symbol )"}},
    {"x = (- 2, 3)",
     {"stmt Variable x, Symbol =, Symbol (, Symbol -, Literal 2, Symbol ,, Literal 3, Symbol )"}},
    {"x = 2i + 2.5I", {"stmt Variable x, Symbol =, Literal (0,2), Symbol +, Literal (0,2.5)"}},
    {"x = 1e5 + 1.5E-3 + .5 + 2. + 007",
     {"stmt Variable x, Symbol =, Literal 1e5, Symbol +, Literal 1.5E-3, Symbol +, Literal .5, Symbol +, "
      "Literal 2., Symbol +, Literal 7"}},
    {"x = 2147483647", {"stmt Variable x, Symbol =, Literal 2147483647"}},
    {"a==b", {"stmt Variable a, Symbol ==, Variable b"}},
    {"a = = b", {"stmt Variable a, Symbol =, Symbol =, Variable b"}},
    {"a<=b<b>=b>b!=b!b",
     {"stmt Variable a, Symbol <=, Variable b, Symbol <, Variable b, Symbol >=, Variable b, "
      "Symbol >, Variable b, Symbol !=, Variable b, Symbol !, Variable b"}},
    {"a < = b", {"stmt Variable a, Symbol <, Symbol =, Variable b"}},
    {"a && b & c || |d| ~ ee % f ^ g / h * i - j + k",
     {"stmt Variable a, Symbol &&, Variable b, Symbol &, Variable c, Symbol ||, Symbol |, Variable d, Symbol "
      "|, "
      "Symbol ~, Variable ee, Symbol %, Variable f, Symbol ^, Variable g, Symbol /, Variable h, Symbol *, "
      "Variable i, Symbol -, Variable j, Symbol +, Variable k"}},
    {"x[i, j] = 1",
     {"stmt Variable x, Symbol [, Variable i, Symbol ,, Variable j, Symbol ], Symbol =, Literal 1"}},
    {"#pixel + #PIXEL + PiXeL + #Random + rand + #maxiter + maxit + e + PI",
     {"stmt Predefined PIXEL, Symbol +, Predefined PIXEL, Symbol +, Predefined PIXEL, Symbol +, Predefined "
      "RAND, "
      "Symbol +, Predefined RAND, Symbol +, Predefined MAXIT, Symbol +, Predefined MAXIT, Symbol +, "
      "Predefined E, "
      "Symbol +, Predefined PI"}},
    {"#screenmax + #scrnpix + #whitesq + #center + #color + #randomrange",
     {"stmt Predefined SCRNMAX, Symbol +, Predefined SCRNPIX, Symbol +, Predefined WHITESQ, Symbol +, "
      "Predefined CENTER, Symbol +, Predefined COLOR, Symbol +, Predefined RANDOMRANGE"}},
    {"random + maxiter + numiter + z",
     {"stmt Variable random, Symbol +, Variable maxiter, Symbol +, "
      "Variable numiter, Symbol +, Variable z"}},
    {"@Foo = p1 + P6 + p7 + p0 + fn1",
     {"stmt Parameter Foo, Symbol =, Parameter p1, Symbol +, Parameter P6, "
      "Symbol +, Variable p7, Symbol +, Variable p0, Symbol +, Variable fn1"}},
    {"x = srand(y) + Sqr (y)",
     {"stmt Variable x, Symbol =, Function IDENT, Symbol (, Variable y, Symbol ), Symbol +, Function SQR, "
      "Symbol (, Variable y, Symbol )"}},
    {"If x\r\nelseIF y\r\nELSE\r\nendif",
     {"stmt Keyword IF, Variable x", "stmt Keyword ELSEIF, Variable y", "stmt Keyword ELSE",
      "stmt Keyword ENDIF"}},
    {"complex z2 = true", {"stmt Keyword COMPLEX, Variable z2, Symbol =, Keyword TRUE"}},
    {"if (x) \r\n", {"stmt Keyword IF, Symbol (, Variable x, Symbol )"}},
    {"print(\"a;b, c\")", {"stmt Function PRINT, Symbol (, String \"a;b, c\", Symbol )"}},
    {"x = \"\"", {"stmt Variable x, Symbol =, String \"\""}},
    {"$define Foo\r\n$UNDEF foo\r\n$IfDef X\r\n$else\r\n$ENDIF",
     {"stmt Directive $DEFINE, Variable Foo", "stmt Directive $UNDEF, Variable foo",
      "stmt Directive $IFDEF, Variable X", "stmt Directive $ELSE", "stmt Directive $ENDIF"}},
    {"x = 1 + \\  \r\n    2", {"stmt Variable x, Symbol =, Literal 1, Symbol +, Literal 2"}},
    {"_a1 = b_2", {"stmt Variable _a1, Symbol =, Variable b_2"}},
    {"x = (\r\n1)", {"stmt Variable x, Symbol =, Symbol (", "stmt Literal 1, Symbol )"}},
    {"x = (1\r\n, 2)", {"stmt Variable x, Symbol =, Symbol (, Literal 1", "stmt Literal 2, Symbol )"}},
    {"\t x \t=\t1\t", {"stmt Variable x, Symbol =, Literal 1"}},
    {",,, x ,,", {"stmt Variable x"}},
};

TEST(Tokenizer, TokenLists) {
  for (const TTokenCase& row : kTokenCases) {
    SCOPED_TRACE(row.Source);
    // Statements that begin with a directive need no label.
    TEvents expected;
    // Directive statements come before the initial label, which is only announced with the first
    // ordinary statement.
    if (row.Source[0] != '$') expected.push_back("label transform");
    expected.insert(expected.end(), row.Expected.begin(), row.Expected.end());
    EXPECT_EQ(Tokenize(row.Source), expected);
  }
}

// Blanks between tokens change neither the token list nor the kinds.
TEST(Tokenizer, BlanksAroundSymbolsGiveTheSameTokens) {
  EXPECT_EQ(Tokenize("z=z*z+c,|z|<4"), Tokenize("  z  =  z * z + c ,  | z | < 4  "));
  EXPECT_EQ(Tokenize("x = (1,2)"), Tokenize("x=( 1 , 2 )"));
}

TEST(Tokenizer, HostFunctionsAndNames) {
  // A host function takes an argument list like a built-in one.
  EXPECT_EQ(Tokenize("x = oldz(1, 2)", THost::Coloring),
            (TEvents{"label init", "label final",
                     "stmt Variable x, Symbol =, Custom OLDZ, Symbol (, Literal 1, Symbol ,, "
                     "Literal 2, Symbol )"}));
  // Z is a predefined symbol only where the host says so.
  EXPECT_EQ(Tokenize("z = Z", THost::Fractal),
            (TEvents{"label init", "stmt Predefined Z, Symbol =, Predefined Z"}));
  EXPECT_EQ(Tokenize("z = Z", THost::Coloring),
            (TEvents{"label init", "label final", "stmt Variable z, Symbol =, Variable Z"}));
}

// Names are cut at 256 characters, and the rest is read as a new token from its first character.
// So 300 a's give names of 256 and 44, and 256 b's followed by "12" give a name and then the
// literal 12. A parameter keeps 256 characters after its "@", and the 257th d becomes a variable.
TEST(Tokenizer, NamesAreReadIntoA256CharacterBuffer) {
  const std::string longName(300, 'a');
  EXPECT_EQ(Tokenize("x = " + longName),
            (TEvents{"label transform", "stmt Variable x, Symbol =, Variable " + std::string(256, 'a') +
                                            ", Variable " + std::string(44, 'a')}));
  EXPECT_EQ(Tokenize("x = " + std::string(256, 'b') + "12"),
            (TEvents{"label transform",
                     "stmt Variable x, Symbol =, Variable " + std::string(256, 'b') + ", Literal 12"}));
  // Exactly 256 characters stay one name.
  EXPECT_EQ(Tokenize(std::string(256, 'c')),
            (TEvents{"label transform", "stmt Variable " + std::string(256, 'c')}));
  // The same buffer serves parameters.
  EXPECT_EQ(Tokenize("@" + std::string(257, 'd')),
            (TEvents{"label transform", "stmt Parameter " + std::string(256, 'd') + ", Variable d"}));
}

TEST(Tokenizer, TokenAndEndPositions) {
  TRecorder recorder(THost::Transform);
  recorder.Run("z = 0, c = pixel\r\n  x =  (1, 2) ; note\r\n\ty\r\n");
  ASSERT_EQ(recorder.TokenPositions.size(), 4u);
  // Tokens at their first character; the end token just after the statement's
  // last character (a comma or a comment is not part of the statement).
  EXPECT_EQ(recorder.TokenPositions[0], (std::vector<TSourcePosition>{{0, 0}, {0, 2}, {0, 4}, {0, 5}}));
  EXPECT_EQ(recorder.TokenPositions[1], (std::vector<TSourcePosition>{{0, 7}, {0, 9}, {0, 11}, {0, 16}}));
  EXPECT_EQ(recorder.TokenPositions[2], (std::vector<TSourcePosition>{{1, 2}, {1, 4}, {1, 7}, {1, 13}}));
  // A tab counts as TabSize columns.
  const int tab = ConfigManager().Editor.TabSize;
  EXPECT_EQ(recorder.TokenPositions[3], (std::vector<TSourcePosition>{{2, tab}, {2, tab + 1}}));
  EXPECT_EQ(recorder.Tokenizer().EndPosition(), (TSourcePosition{3, 0}));
}

// The CRLF body is the reference. The loop rewrites each "\r\n" pair as one LF or CR and steps
// over the "\n". Events, token and label positions and the end position must all match the
// reference. The expected events show a trailing colon ending init, a backslash joining "c" onto
// the loop statement, comment lines with commas dropped, and the bailout label before the last
// statement.
TEST(Tokenizer, LineEndsReadAlikeWhateverTheirKind) {
  const std::string body =
      "z = pixel, c = p1 :\r\n"
      "  ; a comment, with a comma\r\n"
      "  z = z*z + \\\r\n"
      "      c\r\n"
      "\r\n"
      "  |z| <= 4 ; bailout\r\n";
  TRecorder crlf(THost::Fractal);
  crlf.Run(body);
  for (const char* lineEnd : {"\n", "\r"}) {
    std::string other;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body.compare(i, 2, "\r\n") == 0) {
        other += lineEnd;
        ++i;
      } else {
        other += body[i];
      }
    }
    TRecorder recorder(THost::Fractal);
    recorder.Run(other);
    EXPECT_EQ(recorder.Events, crlf.Events);
    EXPECT_EQ(recorder.TokenPositions, crlf.TokenPositions);
    EXPECT_EQ(recorder.LabelPositions, crlf.LabelPositions);
    EXPECT_EQ(recorder.Tokenizer().EndPosition(), crlf.Tokenizer().EndPosition());
  }
  EXPECT_EQ(crlf.Events,
            (TEvents{"label init", "stmt Predefined Z, Symbol =, Predefined PIXEL",
                     "stmt Variable c, Symbol =, Parameter p1", "label loop",
                     "stmt Predefined Z, Symbol =, Predefined Z, Symbol *, Predefined Z, Symbol +, "
                     "Variable c",
                     "label bailout", "stmt Symbol |, Predefined Z, Symbol |, Symbol <=, Literal 4"}));
}

// ---------------------------------------------------------------- labels and layouts

struct TLayoutCase {
  const char* Name;
  THost Host;
  const char* Source;
  TEvents Expected;
};

// Each case is named after the layout it covers. A colon after tokens, as in "pixel:", is a lone
// colon rather than a label named pixel. When the loop section is empty, its single following
// statement is the bailout one, so both labels come before it. The bailout label always precedes
// the last statement before the next label or the end, even when that statement is
// comma-separated. A body of blanks and comments announces nothing, not even the initial label.
const TLayoutCase kLayoutCases[] = {
    {"Fractint layout on one line",
     THost::Fractal,
     "z = pixel: z = z*z + c, |z| < 4",
     {"label init", "stmt Predefined Z, Symbol =, Predefined PIXEL", "label loop",
      "stmt Predefined Z, Symbol =, Predefined Z, Symbol *, Predefined Z, Symbol +, Variable c",
      "label bailout", "stmt Symbol |, Predefined Z, Symbol |, Symbol <, Literal 4"}},
    {"labels written out",
     THost::Fractal,
     "init:\r\n  z = 0\r\nloop: z = z + 1\r\nbailout:\r\n  z < 4",
     {"label init", "stmt Predefined Z, Symbol =, Literal 0", "label loop",
      "stmt Predefined Z, Symbol =, Predefined Z, Symbol +, Literal 1", "label bailout",
      "stmt Predefined Z, Symbol <, Literal 4"}},
    {"lone colon first",
     THost::Fractal,
     ":\r\nz = z + 1\r\nz < 4",
     {"label init", "label loop", "stmt Predefined Z, Symbol =, Predefined Z, Symbol +, Literal 1",
      "label bailout", "stmt Predefined Z, Symbol <, Literal 4"}},
    {"first label loop opens init",
     THost::Fractal,
     "loop:\r\nz = 1",
     {"label init", "label loop", "stmt Predefined Z, Symbol =, Literal 1"}},
    {"global first opens nothing",
     THost::Fractal,
     "global:\r\nx = 1\r\ninit:\r\nz = x",
     {"label global", "stmt Variable x, Symbol =, Literal 1", "label init",
      "stmt Predefined Z, Symbol =, Variable x"}},
    {"builtin first opens nothing",
     THost::Fractal,
     "builtin:\r\ntype = 1",
     {"label builtin", "stmt Variable type, Symbol =, Literal 1"}},
    {"bailout statement before the next label",
     THost::Fractal,
     "z = 0:\r\n  z = z + 1\r\n  ; between\r\n  z < 4\r\n  \r\ndefault:\r\n  title = \"t\"",
     {"label init", "stmt Predefined Z, Symbol =, Literal 0", "label loop",
      "stmt Predefined Z, Symbol =, Predefined Z, Symbol +, Literal 1", "label bailout",
      "stmt Predefined Z, Symbol <, Literal 4", "label default",
      "stmt Variable title, Symbol =, String \"t\""}},
    {"a comma-separated last statement",
     THost::Fractal,
     "z = 0:\r\nz = z + 1, x = 2, z < 4\r\n",
     {"label init", "stmt Predefined Z, Symbol =, Literal 0", "label loop",
      "stmt Predefined Z, Symbol =, Predefined Z, Symbol +, Literal 1",
      "stmt Variable x, Symbol =, Literal 2", "label bailout", "stmt Predefined Z, Symbol <, Literal 4"}},
    {"name with colon after tokens is a lone colon",
     THost::Fractal,
     "c = z = 1 / pixel:\r\nz = c",
     {"label init",
      "stmt Variable c, Symbol =, Predefined Z, Symbol =, Literal 1, Symbol /, Predefined PIXEL",
      "label loop", "label bailout", "stmt Predefined Z, Symbol =, Variable c"}},
    {"directives go before the initial label",
     THost::Fractal,
     "$define A\r\nz = 0",
     {"stmt Directive $DEFINE, Variable A", "label init", "stmt Predefined Z, Symbol =, Literal 0"}},
    // The initial label opens an empty init section first, as any first label
    // other than global or init does in a coloring.
    {"coloring without labels",
     THost::Coloring,
     "x = 1\r\ny = 2, index = 3",
     {"label init", "label final", "stmt Variable x, Symbol =, Literal 1",
      "stmt Variable y, Symbol =, Literal 2", "stmt Variable index, Symbol =, Literal 3"}},
    {"coloring first label loop opens init",
     THost::Coloring,
     "loop:\r\nx = 1\r\nfinal:\r\n#index = x",
     {"label init", "label loop", "stmt Variable x, Symbol =, Literal 1", "label final",
      "stmt Predefined INDEX, Symbol =, Variable x"}},
    {"transformation without labels",
     THost::Transform,
     "x = #pixel",
     {"label transform", "stmt Variable x, Symbol =, Predefined PIXEL"}},
    {"empty body", THost::Fractal, "  \r\n ; nothing\r\n", {}},
};

// Each row tokenizes with its own host; SCOPED_TRACE shows the case name on failure.
TEST(Tokenizer, LabelsAndFractintLayout) {
  for (const TLayoutCase& row : kLayoutCases) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(Tokenize(row.Source, row.Host), row.Expected);
  }
}

// "loop" is announced twice, once for the lone colon and once for "loop:", because the tokenizer
// does not check labels against each other. The first label is at the first token {0,2}, the
// colon's label at {0,8} and the written label at its name {1,2}.
TEST(Tokenizer, LabelPositions) {
  TRecorder recorder(THost::Fractal);
  recorder.Run("  x = 1 :\r\n  loop:");
  ASSERT_EQ(recorder.Events,
            (TEvents{"label init", "stmt Variable x, Symbol =, Literal 1", "label loop", "label loop"}));
  // The initial label at the first token, a lone colon's label at the colon, a
  // written label at its name.
  EXPECT_EQ(recorder.LabelPositions, (std::vector<TSourcePosition>{{0, 2}, {0, 8}, {1, 2}}));
}

// ---------------------------------------------------------------- skip mode

TEST(Tokenizer, SkipModeReadsOnlyDirectives) {
  TRecorder recorder(THost::Transform);
  // A stand-in for the preprocessor: $IFDEF skips, $ELSE and $ENDIF resume.
  recorder.OnStatement = [&](TToken& first) {
    if (first.Kind() != TTokenKind::Directive) return;
    const TDirective directive = static_cast<TDirectiveToken&>(first).Directive;
    if (directive == TDirective::IfDef) recorder.Tokenizer().SetSkip(true);
    if (directive == TDirective::Else || directive == TDirective::EndIf) recorder.Tokenizer().SetSkip(false);
  };
  // The first $IFDEF runs before skip mode starts, so its name X is read. While skipping, only
  // directive keywords are tokenized: strings, odd bytes, broken numbers and label syntax are
  // passed over, and "$define Y" yields no name. A "$undef" after a comma is still found in the
  // middle of a line. The initial label waits for the first statement outside skip mode.
  recorder.Run(
      "$IFDEF X\r\n"
      "  x = \"unterminated ? \x01 #nothing @ 1.2.3 label:\r\n"
      "  $define Y ; the name is not read here\r\n"
      "  $ifdef Z\r\n"
      "  y = 1, $undef\r\n"
      "$ELSE\r\n"
      "x = 2\r\n"
      "$ENDIF");
  EXPECT_EQ(recorder.Events,
            (TEvents{"stmt Directive $IFDEF, Variable X", "stmt Directive $DEFINE", "stmt Directive $IFDEF",
                     "stmt Directive $UNDEF", "stmt Directive $ELSE", "label transform",
                     "stmt Variable x, Symbol =, Literal 2", "stmt Directive $ENDIF"}));
  // Tokenize starts every entry outside skip mode.
  recorder.Tokenizer().SetSkip(true);
  recorder.Events.clear();
  recorder.Run("x = 1");
  EXPECT_EQ(recorder.Events, (TEvents{"label transform", "stmt Variable x, Symbol =, Literal 1"}));
}

// After the first statement the hook turns skip mode on, yet an unknown directive name still fails
// with InvalidDirective at its "$", {1,0}.
TEST(Tokenizer, SkipModeStillRejectsUnknownDirectives) {
  TTokenizer tokenizer;
  tokenizer.OnStatement = [&](TToken&) { tokenizer.SetSkip(true); };
  TEntryStream stream("$IFDEF A\r\n$ELSEIF");
  try {
    tokenizer.Tokenize(stream);
    FAIL() << "no error";
  } catch (const ECompileError& error) {
    EXPECT_EQ(error.Code(), TCompileErrorCode::InvalidDirective);
    EXPECT_EQ(error.Position(), (TSourcePosition{1, 0}));
  }
}

// ---------------------------------------------------------------- errors

struct TErrorCase {
  // The expected host kind, source, message and 0-based error position for one error row.
  THost Host;
  // A string_view so that a row can hold an embedded NUL byte: that row gives its length, 6,
  // explicitly.
  std::string_view Source;
  const char* Message;
  int Line;
  int Column;
};

const TErrorCase kErrorCases[] = {
    {THost::Transform, "x = 1e", "Syntax error in literal number", 0, 4},
    {THost::Transform, "x = 1e+", "Syntax error in literal number", 0, 4},
    {THost::Transform, "x = 1.2.3", "Syntax error in literal number", 0, 4},
    {THost::Transform, "x = 1e5.0", "Syntax error in literal number", 0, 4},
    {THost::Transform, "x = 1e5e2", "Syntax error in literal number", 0, 4},
    {THost::Transform, "x = 2x", "Syntax error in literal number", 0, 4},
    {THost::Transform, "x = 2_", "Syntax error in literal number", 0, 4},
    {THost::Transform, "x = 2i5", "Syntax error in literal number", 0, 4},
    {THost::Transform, "x = 2ix", "Syntax error in literal number", 0, 4},
    {THost::Transform, "x = .", "Syntax error in literal number", 0, 4},
    {THost::Transform, "x = .e5", "Syntax error in literal number", 0, 4},
    {THost::Transform, "x = 4294967296", "Literal out of range", 0, 4},
    {THost::Transform, "x = 2147483648", "Literal out of range", 0, 4},
    {THost::Transform, "x = (-2147483649)", "Literal out of range", 0, 6},
    {THost::Transform, "x = 1e99999", "Literal out of range", 0, 4},
    {THost::Transform, "x = (1e99999, 0)", "Literal out of range", 0, 5},
    {THost::Transform, "x = \"abc\r\n\"", "Unterminated string (\" expected)", 0, 4},
    {THost::Transform, "x = \"abc", "Unterminated string (\" expected)", 0, 4},
    {THost::Transform, "x = #foo", "Invalid predefined symbol", 0, 4},
    {THost::Transform, "x = # pixel", "Invalid predefined symbol", 0, 4},
    {THost::Transform, "x = #", "Invalid predefined symbol", 0, 4},
    {THost::Transform, "x = @1", "Invalid parameter", 0, 4},
    {THost::Transform, "x = @", "Invalid parameter", 0, 4},
    {THost::Transform, "$FOO", "Invalid compiler directive", 0, 0},
    {THost::Transform, "$ 1", "Invalid compiler directive", 0, 0},
    {THost::Transform, "x = 1 ? 2", "Invalid character encountered: '?'", 0, 6},
    {THost::Transform, "x = 1 {", "Invalid character encountered: '{'", 0, 6},
    {THost::Transform, "x = \x01", "Invalid character encountered: '\\x01'", 0, 4},
    {THost::Transform, {"x = \0y", 6}, "Invalid character encountered: '\\x00'", 0, 4},
    {THost::Transform, "x = \xC3\xA9", "Invalid character encountered: '\xC3\xA9'", 0, 4},
    {THost::Transform, "x = \xFF", "Invalid character encountered: '\\xFF'", 0, 4},
    {THost::Transform, "\r\n  x = foo(1)", "Invalid function", 1, 6},
    {THost::Transform, "x = fn5(1)", "Invalid function", 0, 4},
    {THost::Transform, "x = pixel (1)", "Invalid function", 0, 4},
    {THost::Transform, "x = (1i, 2)", "Invalid complex literal format", 0, 5},
    {THost::Transform, "x = (1, x)", "Literal expected", 0, 8},
    {THost::Transform, "x = (1, -x)", "Literal expected", 0, 9},
    {THost::Transform, "x = (1,\r\n2)", "')' expected", 0, 7},
    {THost::Transform, "x = (1, 2", "')' expected", 0, 9},
    {THost::Transform, "x = (1, 2 3)", "')' expected", 0, 10},
    {THost::Transform, "x = (1, 2 ; 3)", "')' expected", 0, 10},
    {THost::Transform, "x = (  \r\n1)", "Expression expected", 0, 5},
    {THost::Coloring, "x = 1 : y = 2", "Label only consisting of a colon is not allowed", 0, 6},
    {THost::Transform, ":", "Label only consisting of a colon is not allowed", 0, 0},
    {THost::None, "\r\n  x = 1", "Initial label expected", 1, 2},
};

// ADD_FAILURE instead of FAIL lets the loop go on to the remaining rows after a body that
// tokenizes without error.
TEST(Tokenizer, LexicalErrors) {
  for (const TErrorCase& row : kErrorCases) {
    const std::string source(row.Source);
    SCOPED_TRACE(source);
    TRecorder recorder(row.Host);
    try {
      recorder.Run(source);
      ADD_FAILURE() << "no error";
    } catch (const ECompileError& error) {
      EXPECT_EQ(std::string(error.what()), row.Message);
      EXPECT_EQ(error.Position(), (TSourcePosition{row.Line, row.Column}));
    }
  }
}

// An error ends the run after the last complete statement, so "y = 2" is never reported. The next
// Run starts a new entry, announcing the initial label again rather than continuing in the loop
// section.
TEST(Tokenizer, ErrorStopsTokenizingAndTheNextRunStartsClean) {
  TRecorder recorder(THost::Fractal);
  EXPECT_THROW(recorder.Run("z = 0:\r\nz = 1\r\nx = 1.2.3\r\ny = 2"), ECompileError);
  EXPECT_EQ(recorder.Events, (TEvents{"label init", "stmt Predefined Z, Symbol =, Literal 0", "label loop",
                                      "stmt Predefined Z, Symbol =, Literal 1"}));
  recorder.Events.clear();
  recorder.Run("z = 2");
  EXPECT_EQ(recorder.Events, (TEvents{"label init", "stmt Predefined Z, Symbol =, Literal 2"}));
}

// An exception thrown from OnStatement leaves Tokenize unchanged, and no later statement is
// delivered, so the hook runs exactly once.
TEST(Tokenizer, HookErrorsPassThroughAndFreeTheStatement) {
  TTokenizer tokenizer;
  tokenizer.OnInitialLabel = [] { return std::string("init"); };
  int statements = 0;
  tokenizer.OnStatement = [&](TToken& first) {
    ++statements;
    throw ECompileError(TCompileErrorCode::OperatorExpected, first.Position());
  };
  TEntryStream stream("x y\r\nz");
  EXPECT_THROW(tokenizer.Tokenize(stream), ECompileError);
  EXPECT_EQ(statements, 1);
}

// ---------------------------------------------------------------- robustness

// Tokenizing must end with success or a compile error whose position lies inside
// the text, whatever the bytes.
void ExpectTokenizesOrFailsCleanly(const std::string& body, THost host, bool skipOnDirectives = false) {
  // Any error must have a non-negative line and column, a line no greater than the body length
  // plus one, and a code that has message text.
  TRecorder recorder(host);
  if (skipOnDirectives) {
    // Every directive toggles skip mode, as nested conditionals would.
    recorder.OnStatement = [&](TToken& first) {
      if (first.Kind() == TTokenKind::Directive) recorder.Tokenizer().SetSkip(!recorder.Tokenizer().Skip());
    };
  }
  try {
    recorder.Run(body);
  } catch (const ECompileError& error) {
    EXPECT_GE(error.Line(), 0);
    EXPECT_GE(error.Column(), 0);
    EXPECT_LE(error.Line(), static_cast<int>(body.size()) + 1);
    EXPECT_GT(CompileErrorText(error.Code()).size(), 0u);
  }
}

// The fixed seed makes any failing round repeatable. Rounds cycle through characters from the
// alphabet, arbitrary bytes and word fragments. The host kind cycles through all four values of
// round % 4, and every fifth round adds the skip-toggling hook.
TEST(Tokenizer, RandomBytesNeverCrashOrLoop) {
  std::mt19937 random(12345);
  const std::string alphabet = "az09_.eEiI+-*/^=<>!&|()[],;:\"#@$%~ \t\r\n\\{}?\x01\xC3\xA9\xFF";
  const std::vector<std::string> words = {
      "$ifdef ", "$else", "$endif", "$define ", "init:", "loop:", ":",      "(1, 2)",
      "(-",      "1e",    "\"",     "#pixel",   "@p(",   "fn1(",  "\\\r\n", "\n"};
  for (int round = 0; round < 2000; ++round) {
    // Up to 79 characters, bytes or fragments per body.
    const std::size_t length = random() % 80;
    std::string body;
    for (std::size_t i = 0; i < length; ++i) {
      switch (round % 3) {
        case 0:
          body += alphabet[random() % alphabet.size()];
          break;
        case 1:
          body += static_cast<char>(random() % 256);
          break;
        default:
          body += words[random() % words.size()];
          break;
      }
    }
    SCOPED_TRACE(round);
    ExpectTokenizesOrFailsCleanly(body, static_cast<THost>(round % 4), round % 5 == 0);
  }
}

// Every prefix, from the empty one to the whole text, cuts labels, strings, directives and
// literals at every possible point.
TEST(Tokenizer, EveryPrefixOfAFormula) {
  const std::string formula =
      "global:\r\n  float k[2, 3] = (1.5, -2e-3)\r\ninit:\r\n  z = #pixel, c = @seed * 2i\r\n"
      "loop:\r\n  z = @fn(z) + c ; the step\r\n  if |z| >= 1e10 && !done\r\n    print(\"big\", z)\r\n"
      "  endif\r\nbailout:\r\n  |z| < 4\r\ndefault:\r\n  $ifdef VER40\r\n  float param seed\r\n"
      "    default = 0.5\r\n  endparam\r\n  $endif\r\n";
  for (std::size_t length = 0; length <= formula.size(); ++length) {
    SCOPED_TRACE(length);
    ExpectTokenizesOrFailsCleanly(formula.substr(0, length), THost::Fractal);
  }
}

// A 200000-digit integer is rejected as a compile error, while a float with a 50000-digit mantissa
// tokenizes into the label and one statement.
TEST(Tokenizer, HugeInputsStayBounded) {
  // A literal of two hundred thousand digits.
  EXPECT_THROW(Tokenize("x = " + std::string(200000, '9')), ECompileError);
  // A float literal with a long mantissa reads fine.
  const auto events = Tokenize("x = 1." + std::string(50000, '3'));
  ASSERT_EQ(events.size(), 2u);
  // A statement of two hundred thousand tokens is handed on and freed without
  // recursion.
  std::string body = "x = 1";
  for (int i = 0; i < 100000; ++i) body += "+1";
  TTokenizer tokenizer;
  tokenizer.OnInitialLabel = [] { return std::string("init"); };
  std::size_t count = 0;
  tokenizer.OnStatement = [&](TToken& first) {
    for (TToken* token = &first; token != nullptr; token = token->Next()) ++count;
  };
  TEntryStream stream(body);
  tokenizer.Tokenize(stream);
  // Three tokens for "x = 1", two for each of the 100000 "+1", and one end token.
  EXPECT_EQ(count, 3u + 200000u + 1u);
  // Nested parentheses and long lines of blanks.
  ExpectTokenizesOrFailsCleanly(std::string(50000, '(') + "1" + std::string(50000, ')'), THost::Fractal);
  ExpectTokenizesOrFailsCleanly(std::string(100000, ' ') + ":" + std::string(100000, '\n'), THost::Fractal);
}

// ---------------------------------------------------------------- real formula files

TEST(Tokenizer, FractintFormulaFiles) {
  const std::filesystem::path folder = test::FractintCorpus();
  ZB_SKIP_WITHOUT_CORPUS(folder / "fractint.frm");

  // A known entry: the layout of Fractint formula files gives init, loop and bailout.
  {
    TRecorder recorder(THost::Fractal);
    // TEntryStream opens the named entry of the formula file, and Text() hands its body to Run as
    // a string.
    recorder.Run(TEntryStream((folder / "fractint.frm").string(), "Mandelbrot").Text());
    EXPECT_EQ(recorder.Events,
              (TEvents{"label init", "stmt Predefined Z, Symbol =, Predefined PIXEL",
                       "stmt Predefined Z, Symbol =, Function SQR, Symbol (, Predefined Z, Symbol )",
                       "label loop", "stmt Predefined Z, Symbol =, Predefined Z, Symbol +, Predefined PIXEL",
                       "stmt Predefined Z, Symbol =, Function SQR, Symbol (, Predefined Z, Symbol )",
                       "label bailout", "stmt Predefined LASTSQR, Symbol <=, Literal 4"}));
  }
  {
    TRecorder recorder(THost::Fractal);
    recorder.Run(TEntryStream((folder / "fractint.frm").string(), "Dragon").Text());
    ASSERT_GE(recorder.Events.size(), 5u);
    // The negative pair constant in this entry folds into a single complex literal.
    EXPECT_EQ(recorder.Events[3],
              "stmt Predefined Z, Symbol =, Function SQR, Symbol (, Predefined Z, Symbol ), Symbol +, "
              "Literal (-0.74543,0.2)");
  }

  // Every formula of every formula file tokenizes, except those that call functions
  // this language does not have (Fractint's "cosxx"); the "comment" entries hold
  // prose and may fail with any compile error.
  int formulas = 0;
  int tokenized = 0;
  // Counts every entry of every .frm file in the folder, except "comment" entries, which may fail
  // with any error. Other failures must be InvalidFunction. At least 200 formulas must be seen,
  // and at most 10 of them may fail.
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    if (item.path().extension() != ".frm") continue;
    auto reader = TEntryReader::FromFile(item.path().string());
    for (int i = 0; i < reader->Count(); ++i) {
      const std::string name = reader->Items(i).Name;
      SCOPED_TRACE(item.path().filename().string() + " " + name);
      const bool comment = NamesEqual(name, "comment");
      formulas += comment ? 0 : 1;
      TRecorder recorder(THost::Fractal);
      try {
        TEntryStream stream = reader->GetStream(i);
        recorder.Tokenizer().Tokenize(stream);
        tokenized += comment ? 0 : 1;
      } catch (const ECompileError& error) {
        if (!comment) {
          EXPECT_EQ(error.Code(), TCompileErrorCode::InvalidFunction) << error.what();
        }
      }
    }
  }
  EXPECT_GT(formulas, 200);
  EXPECT_GE(tokenized, formulas - 10);
}

}  // namespace
}  // namespace zb
