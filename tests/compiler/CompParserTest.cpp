/*
 * Tests the formula parser through TTestFormula, which parses source text and renders the
 * statement trees as strings. Table-driven cases cover operator precedence, grouping, calls,
 * indexes, declarations and control statements. Other tables check error messages and their
 * line:column positions. Further tests cover nesting limits, section labels, conditional
 * compilation with $ifdef, ParseExpression stopping at a given token, and tree copies that point
 * into their own storage. A last test parses the Fractint formula files when they are present.
 */
#include "compiler/CompParser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "CorpusSupport.h"
#include "ParserTestHost.h"

namespace zb {
namespace {

using test::TTestFormula;

// One tree case: the source text and the expected statement dumps.
struct TTreeCase {
  const char* Source;
  std::vector<std::string> Statements;  // after the init label
};

// Grammar: precedence, grouping, primaries and statement forms.
const TTreeCase kTrees[] = {
    {"a = b = 3", {"(a = (b = 3))"}},
    {"x = 2^3^2", {"(x = ((2 ^ 3) ^ 2))"}},
    {"x = -2^2", {"(x = ((-2) ^ 2))"}},
    {"x = !a == b", {"(x = ((!a) == b))"}},
    {"x = !a && b", {"(x = ((!a) && b))"}},
    {"x = a - b + c", {"(x = ((a - b) + c))"}},
    {"x = a || b && c", {"(x = ((a || b) && c))"}},
    {"x = a + b * c ^ d", {"(x = (a + (b * (c ^ d))))"}},
    {"x = a * b % c / d", {"(x = (((a * b) % c) / d))"}},
    {"x = a < b == c >= d", {"(x = (((a < b) == c) >= d))"}},
    {"x = a + b < c * d && g != f", {"(x = (((a + b) < (c * d)) && (g != f)))"}},
    {"x = (a + b) * c", {"(x = ((a + b) * c))"}},
    {"x = ((((a))))", {"(x = a)"}},
    {"x = +a - -b", {"(x = (a - (-b)))"}},
    {"x = --a", {"(x = (-(-a)))"}},
    {"x[i, j] = 1", {"(x[i, j] = 1)"}},
    {"y = rgb(a, hsl(b, c, d), 1)", {"(y = RGB(a, HSL(b, c, d), 1))"}},
    {"y = sin(x[1, 2])", {"(y = SIN(x[1, 2]))"}},
    {"y = random()", {"(y = RANDOM())"}},
    {"y = ident(x)", {"(y = x)"}},
    {"y = srand(x)", {"(y = x)"}},
    {"y = ident(a + b) * 2", {"(y = ((a + b) * 2))"}},
    {"y = |a + b|", {"(y = |(a + b)|)"}},
    {"y = |(a + b) * c| + 1", {"(y = (|((a + b) * c)| + 1))"}},
    {"y = -|w|^2", {"(y = ((-|w|) ^ 2))"}},
    {"y = (1, -2) * a", {"(y = ((1,-2) * a))"}},
    {"y = 2.5i + 1e5", {"(y = ((0,2.5) + 1e5))"}},
    {"@p = p1 + #pixel + pixel + z", {"(@p = (((@p1 + #PIXEL) + #PIXEL) + #Z))"}},
    {"fn1(x) + @f(y)", {"(@fn1(x) + @f(y))"}},
    {"print(\"text\", 1)", {"PRINT(\"text\", 1)"}},
    {"float x", {"FLOAT x"}},
    {"float x = 1", {"(FLOAT x = 1)"}},
    {"complex a[3, #maxiter + 1]", {"COMPLEX a[3, (#MAXITER + 1)]"}},
    {"complex #z = 1", {"(COMPLEX #Z = 1)"}},
    {"true", {"True"}},
    {"x = FALSE || True", {"(x = (False || True))"}},
    {"if a > 1\nelseif b\nelse\nendif", {"IF (a > 1)", "ELSEIF b", "ELSE", "ENDIF"}},
    {"while i < 3\nendwhile\nrepeat\nuntil |w| > 4",
     {"WHILE (i < 3)", "ENDWHILE", "REPEAT", "UNTIL (|w| > 4)"}},
    {"w = 0, c = pixel", {"(w = 0)", "(c = #PIXEL)"}},
};

// The table pins these rules. ^ groups to the left and binds looser than unary minus. || and &&
// share one left-grouping level, and the comparisons share another. ident and srand leave just
// their argument. p1 becomes @p1, while pixel and z become #PIXEL and #Z. 2.5i becomes the complex
// literal (0,2.5), and commas separate statements on one line.
TEST(Parser, Trees) {
  for (const auto& row : kTrees) {
    SCOPED_TRACE(row.Source);
    TTestFormula formula;
    formula.Parse(row.Source);
    EXPECT_EQ(formula.Statements(), row.Statements);
  }
}

TEST(Parser, IndexesAndArgumentsSplitOnlyAtTheirOwnLevel) {
  TTestFormula formula;
  formula.Parse("x[a[1, 2], rgb(b, c, d)] = f[(1 + 2)]");
  // Commas inside the nested index and the call stay with them, so the outer index has two entries
  // and the first one has two of its own.
  EXPECT_EQ(formula.Statements(), std::vector<std::string>{"(x[a[1, 2], RGB(b, c, d)] = f[(1 + 2)])"});
  auto& assign = static_cast<const TBinaryOperatorExpression&>(*formula.Expressions().Tail()->Expression());
  auto& target = static_cast<const TVariableExpression&>(assign.Left());
  ASSERT_EQ(target.Indexes().size(), 2u);
  EXPECT_EQ(static_cast<const TVariableExpression&>(*target.Indexes()[0]).Indexes().size(), 2u);
}

// Lines count from 1 and columns from 0.
TEST(Parser, NodesCarryTheirFirstTokensPosition) {
  TTestFormula formula;
  formula.Parse("  x = a +  sin(b)");
  auto& assign = static_cast<const TBinaryOperatorExpression&>(*formula.Expressions().Tail()->Expression());
  EXPECT_EQ(assign.Line(), 1);
  EXPECT_EQ(assign.Column(), 2);
  auto& sum = static_cast<const TBinaryOperatorExpression&>(assign.Right());
  // A binary node takes the position of its left operand's first token, so the sum sits at column
  // 6 ("a"), not at column 8 ("+"), and its right side sin starts at 11.
  EXPECT_EQ(sum.Column(), 6);
  EXPECT_EQ(sum.Right().Column(), 11);
}

// One error case: the source and the expected message with its position.
struct TErrorCase {
  const char* Source;
  const char* Error;  // text @line:column ("@?": any position)
};

// Columns count from 0, so "y = a +" reports column 7, just past its last character.
const TErrorCase kErrors[] = {
    {"y = (a + b", "')' expected @1:10"},
    {"y = |a + (b|", "')' expected @1:12"},
    {"y = |a", "'|' expected @1:6"},
    {"y = |a)|", "'|' expected @1:6"},
    {"y = a +", "Expression expected @1:7"},
    {"y = ()", "Expression expected @1:5"},
    {"y = sin(a,)", "Expression expected @1:10"},
    {"y = a b", "Operator expected @1:6"},
    {"y = a & b", "Operator expected @1:6"},
    {"y = a ~ b", "Operator expected @1:6"},
    {"y = * b", "Operator expected @1:4"},
    {"y = 2 (b)", "Operator expected @1:6"},
    {"y = x[1", "']' expected @1:7"},
    {"y = x[]", "Expression expected @1:6"},
    {"y = sin(1", "')' expected @1:9"},
    {"y = rgb(1, (2, 3)", "')' expected @1:17"},
    {"else 1", "',' or end of line expected @1:5"},
    {"endif x", "',' or end of line expected @1:6"},
    {"if", "Expression expected @1:2"},
    {"float 1", "Variable expected @1:6"},
    {"float", "Variable expected @1:5"},
    {"float sin(x)", "Variable expected @1:6"},
    {"y = param", "Keyword not allowed here @1:4"},
    {"y = if", "Keyword not allowed here @1:4"},
    {"endparam", "Keyword not allowed here @1:0"},
    {"heading", "Keyword not allowed here @1:0"},
    {"init:\nfoo:", "Invalid label encountered @2:0"},
    {"y = 1e99999", "Literal out of range @1:4"},
    {"y = 1e-99999", "Literal out of range @1:4"},
    {"$else", "$ELSE without $IFDEF is not allowed @1:0"},
    {"$endif", "$ENDIF without $IFDEF is not allowed @1:0"},
    {"$ifdef a\n$else\n$else", "$ELSE after $ELSE is not allowed @3:0"},
    {"$ifdef a\ny = 1", "$ENDIF expected after $IFDEF @2:5"},
    {"$ifdef nothing\n$define x\n$endif", "Identifier expected @?"},
    {"$ifdef nothing\n$ifdef VER40\n$endif\n$endif", "Identifier expected @?"},
    {"$define", "Identifier expected @1:0"},
    {"$define a b", "',' or end of line expected @1:10"},
    {"$endif x", "',' or end of line expected @1:7"},
};

TEST(Parser, SyntaxErrors) {
  for (const auto& row : kErrors) {
    SCOPED_TRACE(row.Source);
    TTestFormula formula;
    std::string expected = row.Error, error = formula.Error(row.Source);
    // For "@?", the expected text drops the "?" and the actual text is cut to that length:
    // "Identifier expected @?" compares only "Identifier expected @", so the position is ignored.
    if (expected.ends_with("@?")) {
      expected.resize(expected.size() - 1);
      error.resize(std::min(error.size(), expected.size()));
    }
    EXPECT_EQ(error, expected);
  }
}

TEST(Parser, DeepNestingFailsWithAPositionInsteadOfCrashing) {
  const std::string kTooDeep = "Expression expected: expression nested too deeply";
  struct TCase {
    std::string Source;
  };
  // Each of these sources goes past the parser's nesting or tree-depth limit with a different
  // construct: parentheses, negations, a long sum, chained assignments, calls and indexes.
  const std::string parens = "y = " + std::string(1000, '(') + "1" + std::string(1000, ')');
  const std::string bars = "y = " + std::string(3001, '|');
  const std::string negations = "y = " + std::string(2000, '-') + "1";
  std::string sum = "y = 1";
  for (int i = 0; i < 1500; ++i) sum += "+1";
  std::string assignments;
  for (int i = 0; i < 1000; ++i) assignments += "a=";
  assignments += "1";
  std::string calls = "y = ";
  for (int i = 0; i < 600; ++i) calls += "sin(";
  calls += "1" + std::string(600, ')');
  std::string indexes = "y = ";
  for (int i = 0; i < 600; ++i) indexes += "a[";
  indexes += "1" + std::string(600, ']');
  for (const std::string& source : {parens, negations, sum, assignments, calls, indexes}) {
    SCOPED_TRACE(source.substr(0, 20));
    TTestFormula formula;
    std::string error = formula.Error(source);
    // Each must fail with the too-deep message and a line-1 position.
    EXPECT_EQ(error.substr(0, kTooDeep.size()), kTooDeep);
    EXPECT_NE(error.find("@1:"), std::string::npos);
  }
  // A run of bars pairs up into empty moduli: an ordinary error, no crash.
  TTestFormula formula;
  EXPECT_NE(formula.Error(bars), "");
}

TEST(Parser, NestingWithinTheLimitParses) {
  // Two levels below kMaxNesting still parse; the sum stays two below kMaxTreeDepth.
  const int depth = TParser::kMaxNesting - 2;
  TTestFormula formula;
  formula.Parse("y = " + std::string(depth, '(') + "1" + std::string(depth, ')'));
  EXPECT_EQ(formula.Statements(), std::vector<std::string>{"(y = 1)"});
  std::string sum = "y = 1";
  for (int i = 0; i < TParser::kMaxTreeDepth - 2; ++i) sum += "+1";
  formula.Parse(sum);
  // The long sum is still one statement, so the list holds two nodes.
  EXPECT_EQ(formula.Expressions().Count(), 2u);
}

TEST(Parser, LabelsBecomeNodesWithTheirSectionKind) {
  TTestFormula formula;
  formula.Parse("global:\ng = 1\ninit:\nz = 0\nloop:\nz = z*z\nbailout:\n|z| < 4\ndefault:\ntitle = \"T\"");
  // The statements under "default:" are not in the dump.
  EXPECT_EQ(formula.Dump(),
            (std::vector<std::string>{"global:", "(g = 1)", "init:", "(#Z = 0)", "loop:", "(#Z = (#Z * #Z))",
                                      "bailout:", "(|#Z| < 4)", "default:"}));
  std::vector<TSectionKind> kinds;
  for (TExpressionNode* node = formula.Expressions().Head(); node; node = node->Next()) {
    if (node->Expression()->Kind() == TExpressionKind::Label) {
      kinds.push_back(static_cast<const TLabelExpression&>(*node->Expression()).Section());
    }
  }
  // init and loop both map to Code, and default maps to Settings.
  EXPECT_EQ(kinds, (std::vector<TSectionKind>{TSectionKind::Global, TSectionKind::Code, TSectionKind::Code,
                                              TSectionKind::Bailout, TSectionKind::Settings}));
  // The statements under "default:" go to the host instead, as "DEFAULT TITLE T".
  EXPECT_EQ(formula.HostSettings, std::vector<std::string>{"DEFAULT TITLE T"});
}

TEST(Parser, ConditionalCompilation) {
  struct TCase {
    const char* Source;
    std::vector<std::string> Statements;
  };
  // VER40 and zenorbiscape are predefined, and names match without case. $define and $undef change
  // what $ifdef sees, and they appear as statements ahead of the init label. Nested blocks resolve
  // from the inside out. A skipped branch is not parsed, so its broken "1 + (" raises no error.
  const TCase cases[] = {
      {"$ifdef VER40\na = 1\n$else\na = 2\n$endif", {"(a = 1)"}},
      {"$ifdef zenorbiscape\na = 1\n$endif", {"(a = 1)"}},
      {"$ifdef NEVER\na = 1\n$else\na = 2\n$endif", {"(a = 2)"}},
      {"$define Mine\n$ifdef MINE\na = 1\n$endif", {"$DEFINE Mine", "init:", "(a = 1)"}},
      {"$undef ver40\n$ifdef VER40\na = 1\n$else\na = 2\n$endif", {"$UNDEF ver40", "init:", "(a = 2)"}},
      {"$ifdef VER40\n$ifdef NEVER\na = 1\n$else\na = 2\n$endif\n$endif\nb = 3", {"(a = 2)", "(b = 3)"}},
      {"$ifdef NEVER\na = 1 + (\n$endif\nb = 3", {"(b = 3)"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Source);
    TTestFormula formula;
    formula.Parse(row.Source);
    EXPECT_EQ(formula.Statements(), row.Statements);
  }
}

TEST(Parser, EveryEntryStartsWithTheSameDefinitions) {
  TTestFormula formula;
  // Definitions made by one Parse call are gone by the next one, and the predefined names return.
  formula.Parse("$define extra\n$undef VER20");
  EXPECT_TRUE(formula.IsDefined("EXTRA"));
  EXPECT_FALSE(formula.IsDefined("ver20"));
  formula.Parse("a = 1");
  EXPECT_FALSE(formula.IsDefined("extra"));
  EXPECT_TRUE(formula.IsDefined("ver20"));
  EXPECT_TRUE(formula.IsDefined("VER30"));
  EXPECT_TRUE(formula.IsDefined("Zenorbiscape"));
}

TEST(Parser, ParseExpressionStopsAtTheGivenToken) {
  // The settings parser hands a part of a statement to ParseExpression.
  TTestFormula formula;
  formula.Parse("a = 1");
  TSourcePosition p{1, 1};
  TVariableToken first(p, "a");
  auto plus = std::make_unique<TSymbolToken>(p, TSymbol::Plus);
  auto b = std::make_unique<TVariableToken>(p, "b");
  auto comma = std::make_unique<TSymbolToken>(p, TSymbol::Comma);
  auto end = std::make_unique<TEndToken>(p);
  // The raw stop pointer stays valid because moving a unique_ptr into SetNext moves the ownership,
  // not the token. The chain is built from its tail, each token owning the next.
  TToken* stop = comma.get();
  comma->SetNext(std::move(end));
  b->SetNext(std::move(comma));
  plus->SetNext(std::move(b));
  first.SetNext(std::move(plus));
  // With the comma as the stop, parsing ends before it and yields just a + b.
  EXPECT_EQ(DumpExpression(*formula.ParseExpression(first, stop)), "(a + b)");
  // Without a stop token the comma is read as an operator slot and throws.
  EXPECT_THROW(formula.ParseExpression(first), ECompileError);  // the comma is no operator
}

TEST(Parser, AssignFromCopiesTreesOntoItsOwnStorage) {
  TTestFormula source;
  source.Parse("x = 1");
  // The source gets a storage node plus a statement that points at it.
  auto& node = source.Storage().Add(std::make_unique<TVariableNode>("x", TValueType::Complex, 1, 1));
  source.Expressions().Append(std::make_unique<TStorageExpression>(1, 1, &node));

  TTestFormula copy;
  copy.AssignFrom(source);
  ASSERT_EQ(copy.Storage().Count(), 1u);
  auto* reference = static_cast<const TStorageExpression*>(copy.Expressions().Tail()->Expression().get());
  // The copy's statement points at the copy's own storage node, not at the source's.
  EXPECT_EQ(reference->Node(), &copy.Storage().Items(0));
  EXPECT_NE(reference->Node(), &node);
  EXPECT_EQ(copy.Dump(), source.Dump());
}

// Real formula files parse: every formula of the Fractint formula files, except
// those that call functions this language does not have (reported by the
// tokenizer) and the "comment" entries, which hold prose.
TEST(Parser, FractintFormulaFiles) {
  const std::filesystem::path folder = test::FractintCorpus();
  // The test is skipped when the corpus folder lacks fractint.frm.
  ZB_SKIP_WITHOUT_CORPUS(folder / "fractint.frm");
  int formulas = 0, parsed = 0;
  std::map<std::string, int> failures;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    if (item.path().extension() != ".frm") continue;
    auto reader = TEntryReader::FromFile(item.path().string());
    for (int i = 0; i < reader->Count(); ++i) {
      const std::string name = reader->Items(i).Name;
      // Entries named "comment" hold prose and are not counted.
      if (NamesEqual(name, "comment")) continue;
      ++formulas;
      TTestFormula formula;
      try {
        TEntryStream stream = reader->GetStream(i);
        formula.Parse(stream.Text());
        ++parsed;
      } catch (const ECompileError& error) {
        // InvalidFunction errors count as not parsed but are not reported; any other error is
        // grouped by file, entry and message.
        if (error.Code() != TCompileErrorCode::InvalidFunction) {
          ++failures[item.path().filename().string() + " " + name + ": " + error.what()];
        }
      }
    }
  }
  // Each collected failure fails the test on its own.
  for (const auto& [failure, count] : failures) ADD_FAILURE() << failure;
  EXPECT_GT(formulas, 200);
  // At least 200 formulas must be seen, and no more than 10 may fail to parse, whatever the cause.
  EXPECT_GE(parsed, formulas - 10);
}

}  // namespace
}  // namespace zb
