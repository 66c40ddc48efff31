/*
 * Turns each statement's tokens into expression trees appended to FExpressions. ParseStatement
 * routes directives to ParseDirective, which keeps the defined symbols and the stack of open
 * #ifdef blocks and then tells the tokenizer whether to skip. Inside settings sections, statements
 * go to SettingStatement; keyword statements and plain expressions go to the expression parser.
 * Expressions are parsed by precedence climbing (ParseBinary over ParsePrimary) inside a token
 * range. Parentheses, bars, argument lists and index lists are handled by scanning ahead for the
 * closing token and parsing the span as a sub-range. StartEntry must run before an entry's
 * statements and EndEntry after them; two limits, recursion nesting and tree depth, stop overly
 * deep input.
 */
#include "compiler/CompParser.h"

#include <algorithm>
#include <optional>

namespace zb {

namespace {

// Detail text shared by both depth limits: recursion nesting (CheckNesting) and the height of the
// built tree (kMaxTreeDepth).
constexpr std::string_view kTooDeep = "expression nested too deeply";

// The symbols defined at the start of every entry.
const char* const kPredefinedDefines[] = {"ZENORBISCAPE", "VER20", "VER30", "VER40"};

// False for a null token, so scans may test a token before checking the range end.
bool IsSymbol(const TToken* token, TSymbol symbol) {
  return token && token->Kind() == TTokenKind::Symbol &&
         static_cast<const TSymbolToken*>(token)->Symbol == symbol;
}

// Any other token gives nullopt, including null, the unary-only Not, bars, parentheses and commas;
// ParseBinary reports that as a missing operator.
std::optional<TBinaryOperator> BinaryOperatorOf(const TToken* token) {
  if (!token || token->Kind() != TTokenKind::Symbol) return std::nullopt;
  switch (static_cast<const TSymbolToken*>(token)->Symbol) {
    case TSymbol::Plus: return TBinaryOperator::Add;
    case TSymbol::Minus: return TBinaryOperator::Subtract;
    case TSymbol::Multiply: return TBinaryOperator::Multiply;
    case TSymbol::Divide: return TBinaryOperator::Divide;
    case TSymbol::Power: return TBinaryOperator::Power;
    case TSymbol::Assign: return TBinaryOperator::Assign;
    case TSymbol::Modulo: return TBinaryOperator::Modulo;
    case TSymbol::Equal: return TBinaryOperator::Equal;
    case TSymbol::NotEqual: return TBinaryOperator::NotEqual;
    case TSymbol::Less: return TBinaryOperator::Less;
    case TSymbol::LessEqual: return TBinaryOperator::LessEqual;
    case TSymbol::Greater: return TBinaryOperator::Greater;
    case TSymbol::GreaterEqual: return TBinaryOperator::GreaterEqual;
    case TSymbol::And: return TBinaryOperator::And;
    case TSymbol::Or: return TBinaryOperator::Or;
    default: return std::nullopt;
  }
}

// Every parse error leaves through this throw at the token's position; statements are appended to
// FExpressions only after they parse completely, so a failed statement adds nothing.
[[noreturn]] void Fail(TCompileErrorCode code, const TToken& token, std::string_view detail = {}) {
  throw ECompileError(code, token.Position(), detail);
}

// The statement's end token, or `end` when it comes first.
const TToken& Stop(const TToken* cursor, const TToken* end) {
  // With `end` null (as ParseExpression passes it), only an end token stops the walk.
  const TToken* token = cursor;
  while (token != end && !token->IsEnd()) token = token->Next();
  return *token;
}

// A range stops at its exclusive end token or at the statement's end token, whichever comes first;
// sub-ranges such as the inside of "(a+b)" get the ")" as `end`.
bool AtEnd(const TToken* cursor, const TToken* end) { return cursor == end || cursor->IsEnd(); }

// The ")" matching the "(" before `from`, counting parentheses only; null when the
// range ends first.
TToken* MatchingParen(TToken* from, const TToken* end) {
  // depth counts "(" opened inside the range; the first ")" seen at depth 0 is the match. Example:
  // for "a*(b))" the "(" raises depth to 1, the first ")" lowers it to 0, and the second ")" is
  // returned.
  int depth = 0;
  for (TToken* token = from; !AtEnd(token, end); token = token->Next()) {
    if (IsSymbol(token, TSymbol::OpenParen)) {
      ++depth;
    } else if (IsSymbol(token, TSymbol::CloseParen)) {
      if (depth == 0) return token;
      --depth;
    }
  }
  return nullptr;
}

// Nesting rises once per parenthesis, bar, unary operator, call or index list and per right-hand
// side of an assignment, so it bounds the parser's recursion.
void CheckNesting(int nesting, const TToken& token) {
  if (nesting > TParser::kMaxNesting) Fail(TCompileErrorCode::ExpressionExpected, token, kTooDeep);
}

}  // namespace

// A parsed subtree with its depth (so that long operator chains can be limited).
struct TParser::TParsed {
  // Height of the subtree: 1 for a leaf, one more for each operator or call node above it.
  TExpressionPtr Node;
  int Depth = 1;
};

TParser::TParser() = default;

TParser::~TParser() { WithdrawFromSharing(); }

// Linear search with NamesEqual; FDefined stays free of duplicates because Define checks here
// first.
bool TParser::IsDefined(std::string_view name) const {
  return std::any_of(FDefined.begin(), FDefined.end(),
                     [name](const std::string& symbol) { return NamesEqual(symbol, name); });
}

// ---------------------------------------------------------------- entry and labels

void TParser::StartEntry() {
  // Each entry starts with only the predefined symbols, so defines of an earlier entry do not
  // carry over, and with skipping off.
  FDefined.assign(std::begin(kPredefinedDefines), std::end(kPredefinedDefines));
  FConditionals.clear();
  FSectionName.clear();
  FSectionKind = TSectionKind::Unknown;
  FInSettings = false;
  Tokenizer().SetSkip(false);
}

void TParser::EndEntry() {
  TSourcePosition position = Tokenizer().EndPosition();
  // An open settings section is closed before the conditional check, so EndSettings still runs
  // when an unclosed #ifdef then throws.
  if (FInSettings) {
    FInSettings = false;
    EndSettings(position);
  }
  // Any #ifdef still open at the entry's end is reported at the end position.
  if (!FConditionals.empty()) throw ECompileError(TCompileErrorCode::DirectiveEndIfExpected, position);
}

void TParser::StartLabel(const std::string& name, TSourcePosition position) {
  std::string upper = NameUpper(name);
  // SectionAllowed is given the upper-cased name; the base version returns Unknown for every
  // label, so every label fails here unless a derived parser overrides it.
  TSectionKind kind = SectionAllowed(upper);
  if (kind == TSectionKind::Unknown) throw ECompileError(TCompileErrorCode::InvalidLabel, position);
  // The old settings section ends before FSectionName changes, so EndSettings runs while the old
  // section is still current.
  if (FInSettings) {
    FInSettings = false;
    EndSettings(position);
  }
  FSectionName = upper;
  FSectionKind = kind;
  // Setting sections keep their label too: the checker needs to know the section
  // in which setting expressions are checked.
  FExpressions.Append(std::make_unique<TLabelExpression>(position.Line, position.Column, name, kind));
  // Only the settings kinds switch ParseStatement to SettingStatement, until the next label or the
  // entry's end.
  if (kind == TSectionKind::Settings || kind == TSectionKind::OtherSettings) {
    FInSettings = true;
    StartSettings(upper, kind);
  }
}

// Empty hooks; the base parser does nothing with settings statements.
void TParser::StartSettings(const std::string&, TSectionKind) {}

void TParser::EndSettings(TSourcePosition) {}

void TParser::SettingStatement(TToken&) {}

TSectionKind TParser::SectionAllowed(const std::string&) { return TSectionKind::Unknown; }

// ---------------------------------------------------------------- statements

void TParser::ParseStatement(TToken& first) {
  // Directives are tested first so that #ifdef, #else and #endif are handled in settings sections
  // too.
  if (first.Kind() == TTokenKind::Directive) {
    ParseDirective(first);
  } else if (FInSettings) {
    SettingStatement(first);
  } else if (first.Kind() == TTokenKind::Keyword) {
    ParseKeywordStatement(first);
  } else {
    FExpressions.Append(ParseExpression(first));
  }
}

void TParser::ParseDirective(TToken& first) {
  auto directive = static_cast<TDirectiveToken&>(first).Directive;
  TToken* next = first.Next();
  std::string name;
  if (directive == TDirective::Define || directive == TDirective::Undef || directive == TDirective::IfDef) {
    // Define, Undef and IfDef need a variable token as their name.
    if (!next || next->Kind() != TTokenKind::Variable) {
      // A missing name is reported at the directive (in an inactive region the
      // statement's end lies on the next line).
      throw ECompileError(TCompileErrorCode::IdentifierExpected,
                          next && !next->IsEnd() ? next->Position() : first.Position());
    }
    name = static_cast<TVariableToken*>(next)->Name;
    next = next->Next();
  }
  // Nothing may follow the name, or the directive itself for Else and EndIf.
  if (next && !next->IsEnd()) Fail(TCompileErrorCode::CommaOrEndOfLineExpected, *next);

  switch (directive) {
    case TDirective::Define:
      // The symbol is added once, but every #define still becomes a directive expression for later
      // stages.
      if (!IsDefined(name)) FDefined.push_back(name);
      FExpressions.Append(
          std::make_unique<TDirectiveExpression>(first.Line(), first.Column(), name, TDirectiveKind::Define));
      break;
    case TDirective::Undef:
      // Undefining a name that is not defined removes nothing and is no error.
      std::erase_if(FDefined, [&name](const std::string& symbol) { return NamesEqual(symbol, name); });
      FExpressions.Append(
          std::make_unique<TDirectiveExpression>(first.Line(), first.Column(), name, TDirectiveKind::Undefine));
      break;
    // Pushes the block with whether the symbol was defined and InElse false.
    case TDirective::IfDef: FConditionals.push_back({IsDefined(name), false}); break;
    case TDirective::Else:
      if (FConditionals.empty()) Fail(TCompileErrorCode::DirectiveElseWithoutIfDef, first);
      if (FConditionals.back().InElse) Fail(TCompileErrorCode::DirectiveElseAfterElse, first);
      FConditionals.back().InElse = true;
      break;
    case TDirective::EndIf:
      if (FConditionals.empty()) Fail(TCompileErrorCode::DirectiveEndIfWithoutIfDef, first);
      FConditionals.pop_back();
      break;
    default: Fail(TCompileErrorCode::InvalidDirective, first);
  }
  // Runs after every directive, including Define and Undef, which leave the stack as it was.
  UpdateSkip();
}

void TParser::UpdateSkip() {
  // A region is active when the innermost block's Defined differs from InElse. Example: "#ifdef
  // VER20" pushes {true, false}, so it is active; after "#else" it is {true, true} and skipped.
  bool active = FConditionals.empty() || (FConditionals.back().Defined != FConditionals.back().InElse);
  Tokenizer().SetSkip(!active);
}

void TParser::ParseKeywordStatement(TToken& first) {
  auto keyword = static_cast<TKeywordToken&>(first).Keyword;
  switch (keyword) {
    case TKeywordCode::Else:
    case TKeywordCode::EndIf:
    case TKeywordCode::EndWhile:
    case TKeywordCode::Repeat:
      // Block closers and Repeat must stand alone; a following token fails at that token.
      if (!first.Next()->IsEnd()) Fail(TCompileErrorCode::CommaOrEndOfLineExpected, *first.Next());
      FExpressions.Append(std::make_unique<TKeywordExpression>(first.Line(), first.Column(), keyword));
      return;
    case TKeywordCode::If:
    case TKeywordCode::ElseIf:
    case TKeywordCode::While:
    case TKeywordCode::Until: {
      // The condition is the rest of the statement; an empty one fails in ParsePrimary with
      // ExpressionExpected.
      auto condition = ParseExpression(*first.Next());
      FExpressions.Append(
          std::make_unique<TKeywordExpression>(first.Line(), first.Column(), keyword, std::move(condition)));
      return;
    }
    default:
      // Declarations, true/false and (misplaced) block keywords are expressions.
      FExpressions.Append(ParseExpression(first));
      return;
  }
}

// ---------------------------------------------------------------- expressions

TExpressionPtr TParser::ParseExpression(TToken& first, const TToken* end) {
  // Without an explicit end the range runs to the statement's end token.
  return ParseRange(&first, end ? end : &Stop(&first, nullptr), 0).Node;
}

TParser::TParsed TParser::ParseRange(TToken* first, const TToken* end, int nesting) {
  TToken* cursor = first;
  TParsed result = ParseBinary(cursor, end, 1, nesting);
  // Any token left unconsumed in the range is reported as a missing operator.
  if (!AtEnd(cursor, end)) Fail(TCompileErrorCode::OperatorExpected, *cursor);
  return result;
}

TParser::TParsed TParser::ParseBinary(TToken*& cursor, const TToken* end, int minPrecedence, int nesting) {
  CheckNesting(nesting, *cursor);
  TParsed left = ParsePrimary(cursor, end, nesting);
  while (!AtEnd(cursor, end)) {
    auto op = BinaryOperatorOf(cursor);
    if (!op) Fail(TCompileErrorCode::OperatorExpected, *cursor);
    int precedence = OperatorPrecedence(*op);
    // A looser operator belongs to a caller's loop, which continues the chain.
    if (precedence < minPrecedence) break;
    TToken* operatorToken = cursor;
    cursor = cursor->Next();
    // Only assignment groups to the right; its right side recurses.
    bool rightGroups = *op == TBinaryOperator::Assign;
    // Left-grouping operators parse their right side with a higher minimum, so "a-b-c" becomes
    // (a-b)-c; assignment allows equal precedence, so "a=b=c" becomes a=(b=c). Only assignment
    // raises nesting, since left chains loop instead of recursing.
    TParsed right = ParseBinary(cursor, end, rightGroups ? precedence : precedence + 1,
                                rightGroups ? nesting + 1 : nesting);
    // A flat chain still deepens the tree one level per operator: "a+b+c" has depth 3. This keeps
    // long chains bounded although their recursion stays shallow.
    int depth = std::max(left.Depth, right.Depth) + 1;
    if (depth > kMaxTreeDepth) Fail(TCompileErrorCode::ExpressionExpected, *operatorToken, kTooDeep);
    // The operator node takes the position of its left operand.
    int line = left.Node->Line(), column = left.Node->Column();
    left.Node = std::make_unique<TBinaryOperatorExpression>(line, column, std::move(left.Node), *op,
                                                            std::move(right.Node));
    left.Depth = depth;
  }
  return left;
}

TParser::TParsed TParser::ParsePrimary(TToken*& cursor, const TToken* end, int nesting) {
  CheckNesting(nesting, *cursor);
  // An empty range, as in "()" or a trailing operator, fails here at the range's end token.
  if (AtEnd(cursor, end)) Fail(TCompileErrorCode::ExpressionExpected, *cursor);
  TToken* token = cursor;
  int line = token->Line(), column = token->Column();

  switch (token->Kind()) {
    case TTokenKind::Literal: {
      auto& literal = *static_cast<TLiteralToken*>(token)->Literal;
      bool inRange = true;
      // Only float and complex literals are range-checked; a complex one needs both parts in
      // range.
      if (literal.LiteralType() == TValueType::Float) {
        inRange = static_cast<TFloatLiteral&>(literal).InRange();
      } else if (literal.LiteralType() == TValueType::Complex) {
        auto& complex = static_cast<TComplexLiteral&>(literal);
        inRange = complex.Real().InRange() && complex.Imag().InRange();
      }
      if (!inRange) Fail(TCompileErrorCode::LiteralOutOfRange, *token);
      cursor = token->Next();
      // The expression gets its own copy of the literal; the token keeps its own literal.
      return {std::make_unique<TLiteralExpression>(line, column, literal.Clone()), 1};
    }

    case TTokenKind::Symbol: {
      auto symbol = static_cast<TSymbolToken*>(token)->Symbol;
      if (symbol == TSymbol::OpenParen) {
        TToken* close = MatchingParen(token->Next(), end);
        // An unmatched "(" is reported at the statement's end or the range's end.
        if (!close) Fail(TCompileErrorCode::CloseParenExpected, Stop(token, end));
        // Parentheses add no node: the inner subtree and its depth are returned as they are.
        TParsed inner = ParseRange(token->Next(), close, nesting + 1);
        cursor = close->Next();
        return inner;
      }
      // The closing bar is the first bar at parenthesis depth 0, so "|a|+|b|" reads as |a| plus
      // |b|. A bar inside another bar works only inside parentheses, as in "|(|a|)|".
      if (symbol == TSymbol::Bar) {
        // The matching bar at parenthesis depth 0.
        int depth = 0;
        TToken* close = nullptr;
        TToken* scan = token->Next();
        for (; !AtEnd(scan, end); scan = scan->Next()) {
          if (IsSymbol(scan, TSymbol::OpenParen)) {
            ++depth;
          } else if (IsSymbol(scan, TSymbol::CloseParen)) {
            // A ")" that closes a "(" opened before the bar fails at that ")".
            if (--depth < 0) Fail(TCompileErrorCode::BarExpected, *scan);
          } else if (IsSymbol(scan, TSymbol::Bar) && depth == 0) {
            close = scan;
            break;
          }
        }
        if (!close) {
          // When no bar is found, an unclosed "(" inside is reported as a missing ")", otherwise
          // as a missing bar, both at the range's end.
          Fail(depth > 0 ? TCompileErrorCode::CloseParenExpected : TCompileErrorCode::BarExpected, *scan);
        }
        TParsed inner = ParseRange(token->Next(), close, nesting + 1);
        cursor = close->Next();
        return {std::make_unique<TUnaryOperatorExpression>(line, column, TUnaryOperator::Modulus,
                                                           std::move(inner.Node)),
                inner.Depth + 1};
      }
      // A sign or Not binds to a single primary, so "-a^2" parses as (-a)^2 and "-a+b" as (-a)+b.
      if (symbol == TSymbol::Plus || symbol == TSymbol::Minus || symbol == TSymbol::Not) {
        cursor = token->Next();
        TParsed operand = ParsePrimary(cursor, end, nesting + 1);
        // Unary plus adds no node.
        if (symbol == TSymbol::Plus) return operand;
        if (operand.Depth + 1 > kMaxTreeDepth) Fail(TCompileErrorCode::ExpressionExpected, *token, kTooDeep);
        auto op = symbol == TSymbol::Minus ? TUnaryOperator::Negate : TUnaryOperator::Not;
        return {std::make_unique<TUnaryOperatorExpression>(line, column, op, std::move(operand.Node)),
                operand.Depth + 1};
      }
      // No other symbol can start an operand.
      Fail(TCompileErrorCode::OperatorExpected, *token);
    }

    case TTokenKind::Keyword: return ParseKeywordPrimary(cursor, end, nesting);

    case TTokenKind::Function: {
      auto function = static_cast<TFunctionToken*>(token)->Function;
      cursor = token->Next();
      // Ident adds no node and takes no argument list: it parses the following primary, so
      // "ident(x)" yields the parenthesised x.
      if (function == TFunctionCode::Ident) return ParsePrimary(cursor, end, nesting + 1);
      auto node = std::make_unique<TFunctionExpression>(line, column, function);
      int depth = 0;
      // depth receives the deepest argument's depth; the call node adds one level.
      ParseArguments(cursor, end, nesting + 1, node->Arguments(), depth);
      return {std::move(node), depth + 1};
    }

    case TTokenKind::CustomFunction: {
      auto node = std::make_unique<TCustomFunctionExpression>(line, column,
                                                              static_cast<TCustomFunctionToken*>(token)->Name);
      cursor = token->Next();
      int depth = 0;
      ParseArguments(cursor, end, nesting + 1, node->Arguments(), depth);
      return {std::move(node), depth + 1};
    }

    case TTokenKind::UserFunction: {
      auto node =
          std::make_unique<TUserFunctionExpression>(line, column, static_cast<TUserFunctionToken*>(token)->Name);
      cursor = token->Next();
      int depth = 0;
      ParseArguments(cursor, end, nesting + 1, node->Arguments(), depth);
      return {std::move(node), depth + 1};
    }

    case TTokenKind::Variable: {
      auto node = std::make_unique<TVariableExpression>(line, column, static_cast<TVariableToken*>(token)->Name);
      cursor = token->Next();
      int depth = 0;
      // An index list is parsed only when "[" follows the name directly.
      if (!AtEnd(cursor, end) && IsSymbol(cursor, TSymbol::OpenBracket)) {
        ParseIndexes(cursor, end, nesting + 1, node->Indexes(), depth);
      }
      return {std::move(node), depth + 1};
    }

    case TTokenKind::Predefined:
      cursor = token->Next();
      return {std::make_unique<TPredefinedExpression>(line, column, static_cast<TPredefinedToken*>(token)->Symbol),
              1};

    case TTokenKind::Parameter:
      cursor = token->Next();
      return {std::make_unique<TParameterExpression>(line, column, static_cast<TParameterToken*>(token)->Name), 1};

    case TTokenKind::String:
      cursor = token->Next();
      return {std::make_unique<TStringExpression>(line, column, static_cast<TStringToken*>(token)->Text), 1};

    default: Fail(TCompileErrorCode::ExpressionExpected, *token);
  }
}

TParser::TParsed TParser::ParseKeywordPrimary(TToken*& cursor, const TToken* end, int nesting) {
  TToken* token = cursor;
  auto keyword = static_cast<TKeywordToken*>(token)->Keyword;
  int line = token->Line(), column = token->Column();
  // true and false become bool literals.
  if (keyword == TKeywordCode::True || keyword == TKeywordCode::False) {
    cursor = token->Next();
    return {std::make_unique<TLiteralExpression>(line, column,
                                                 std::make_unique<TBoolLiteral>(keyword == TKeywordCode::True)),
            1};
  }
  // Among the other keywords only type keywords (declarations) may stand in an expression.
  if (!IsTypeKeyword(keyword)) Fail(TCompileErrorCode::KeywordNotAllowed, *token);

  TToken* next = token->Next();
  // A declaration needs a variable or a predefined symbol after the type keyword.
  if (AtEnd(next, end)) Fail(TCompileErrorCode::VariableExpected, *next);
  if (next->Kind() == TTokenKind::Variable) {
    auto variable = std::make_unique<TVariableExpression>(next->Line(), next->Column(),
                                                          static_cast<TVariableToken*>(next)->Name);
    cursor = next->Next();
    int depth = 0;
    if (!AtEnd(cursor, end) && IsSymbol(cursor, TSymbol::OpenBracket)) {
      ParseIndexes(cursor, end, nesting + 1, variable->Indexes(), depth);
    }
    // Depth 2 plus the indexes' depth counts both the declaration node and the variable node.
    return {std::make_unique<TKeywordExpression>(line, column, keyword, std::move(variable)), depth + 2};
  }
  if (next->Kind() == TTokenKind::Predefined) {
    cursor = next->Next();
    auto symbol = std::make_unique<TPredefinedExpression>(next->Line(), next->Column(),
                                                          static_cast<TPredefinedToken*>(next)->Symbol);
    return {std::make_unique<TKeywordExpression>(line, column, keyword, std::move(symbol)), 2};
  }
  Fail(TCompileErrorCode::VariableExpected, *next);
}

void TParser::ParseArguments(TToken*& cursor, const TToken* end, int nesting, TExpressionVector& arguments,
                             int& depth) {
  CheckNesting(nesting, *cursor);
  // A call must be followed directly by "(".
  if (AtEnd(cursor, end) || !IsSymbol(cursor, TSymbol::OpenParen)) {
    Fail(TCompileErrorCode::ExpressionExpected, *cursor);
  }
  // Commas separate arguments only at parenthesis depth 1 and bracket depth 0.
  int parens = 1, brackets = 0;
  TToken* start = cursor->Next();
  TToken* scan = start;
  for (;; scan = scan->Next()) {
    // Reaching the range's end before the closing ")" reports a missing ")".
    if (AtEnd(scan, end)) Fail(TCompileErrorCode::CloseParenExpected, *scan);
    if (IsSymbol(scan, TSymbol::OpenParen)) {
      ++parens;
    } else if (IsSymbol(scan, TSymbol::CloseParen)) {
      if (--parens == 0) break;
    } else if (IsSymbol(scan, TSymbol::OpenBracket)) {
      ++brackets;
    } else if (IsSymbol(scan, TSymbol::CloseBracket)) {
      --brackets;
    } else if (IsSymbol(scan, TSymbol::Comma) && parens == 1 && brackets == 0) {
      // Each argument is a sub-range ending at its comma. Example: in "f(a,(b,c))" only the first
      // comma splits, since the second lies at parenthesis depth 2.
      TParsed argument = ParseRange(start, scan, nesting);
      depth = std::max(depth, argument.Depth);
      arguments.push_back(std::move(argument.Node));
      start = scan->Next();
    }
  }
  // An empty list "f()" has no arguments; a trailing comma leaves an empty one.
  if (start != scan || !arguments.empty()) {
    TParsed argument = ParseRange(start, scan, nesting);
    depth = std::max(depth, argument.Depth);
    arguments.push_back(std::move(argument.Node));
  }
  // The cursor moves past the closing ")".
  cursor = scan->Next();
}

void TParser::ParseIndexes(TToken*& cursor, const TToken* end, int nesting, TExpressionVector& indexes,
                           int& depth) {
  CheckNesting(nesting, *cursor);
  // Commas separate indexes only outside nested parentheses and brackets.
  int parens = 0, brackets = 1;
  TToken* start = cursor->Next();
  TToken* scan = start;
  for (;; scan = scan->Next()) {
    // Reaching the range's end before the closing "]" reports a missing "]".
    if (AtEnd(scan, end)) Fail(TCompileErrorCode::CloseBracketExpected, *scan);
    if (IsSymbol(scan, TSymbol::OpenParen)) {
      ++parens;
    } else if (IsSymbol(scan, TSymbol::CloseParen)) {
      --parens;
    } else if (IsSymbol(scan, TSymbol::OpenBracket)) {
      ++brackets;
    } else if (IsSymbol(scan, TSymbol::CloseBracket)) {
      if (--brackets == 0) break;
    } else if (IsSymbol(scan, TSymbol::Comma) && parens == 0 && brackets == 1) {
      TParsed index = ParseRange(start, scan, nesting);
      depth = std::max(depth, index.Depth);
      indexes.push_back(std::move(index.Node));
      start = scan->Next();
    }
  }
  // Unlike arguments, the last index is always parsed, so "a[]" fails with ExpressionExpected at
  // the "]".
  TParsed index = ParseRange(start, scan, nesting);
  depth = std::max(depth, index.Depth);
  indexes.push_back(std::move(index.Node));
  cursor = scan->Next();
}

// ---------------------------------------------------------------- products

void TParser::ClearProducts() {
  // Clearing drops this parser's expressions and storage along with the base class's products.
  TLexical::ClearProducts();
  FExpressions.Clear();
  FStorage.Clear();
}

void TParser::AssignFrom(const TLexical& other) {
  TLexical::AssignFrom(other);
  auto* parser = dynamic_cast<const TParser*>(&other);
  // From a lexical object that is not a parser only the base class's products are copied.
  if (!parser) return;
  FStorage.AssignFrom(parser->FStorage);
  FExpressions.AssignFrom(parser->FExpressions);
  // RemapStorage is given both storages, so it runs after the storage and the expressions have
  // been copied.
  FExpressions.RemapStorage(parser->FStorage, FStorage);
}

}  // namespace zb
