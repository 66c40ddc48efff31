/*
 * Splits an entry's source stream into statements, each a chain of tokens that ends with an end
 * token and is handed to OnStatement. Tokenize resets the per-entry state and calls ReadStatement
 * until the stream ends. ReadStatement reads tokens through ReadNormal, or through ReadSkipped
 * while FSkip is set, until a comma at depth 0, a comment, a line end, a label or a lone colon
 * ends the statement, and then calls Flush. Labels pass through AnnounceLabel, and the
 * OnInitialLabel, OnColonLabel and OnBailoutLabel callbacks may supply them. FLastEnd and FDepth
 * are shared by every reader and fix end-token positions and statement splitting.
 */
#include "compiler/CompTokenizer.h"

#include <cstdint>
#include <utility>

#include "compiler/CompLexical.h"
#include "library/CompEntries.h"
#include "shell/CommonText.h"

namespace zb {

namespace {

// A name starts with an ASCII letter or an underscore and continues with letters, digits or
// underscores.
bool IsNameStart(char c) { return IsAsciiLetter(c) || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsAsciiDigit(c); }

// "FN1".."FN4" and "P1".."P6" (upper case).
bool IsFractintFunctionParameter(const std::string& upper) {
  // The argument must already be upper case: "FN3" passes, while "FN5", "FN10" and "fn3" fail.
  return upper.size() == 3 && upper[0] == 'F' && upper[1] == 'N' && upper[2] >= '1' && upper[2] <= '4';
}
bool IsFractintParameter(const std::string& upper) {
  // Exactly two characters: "P6" passes, while "P7", "P" and "P10" fail.
  return upper.size() == 2 && upper[0] == 'P' && upper[1] >= '1' && upper[1] <= '6';
}

// Shows a byte as "\x" followed by two upper-case hex digits, high nibble first; for example 0x1B
// gives "\x1B".
std::string HexByte(unsigned char c) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "\\x";
  text += kDigits[c >> 4];
  text += kDigits[c & 15];
  return text;
}

}  // namespace

TTokenizer::~TTokenizer() = default;

// ---------------------------------------------------------------- stream helpers

// The stream reports Current as a blank right after a line break; a character
// consumed is the last of its line when the stream then stands at a line break or
// at its end.
bool TTokenizer::ConsumedLastOfLine() const { return FStream->AtLineBreak() || FStream->AtEnd(); }

namespace {
// Used as the position of each token and as FEndPosition once Tokenize stops.
TSourcePosition StreamPosition(const TEntryStream& stream) {
  return TSourcePosition{stream.CurrentLine(), stream.CurrentColumn()};
}
// Whether the stream stands on a real character (not a line break's blank, not the end).
bool OnCharacter(const TEntryStream& stream) { return !stream.AtLineBreak() && !stream.AtEnd(); }
}  // namespace

void TTokenizer::Consume() {
  // FLastEnd moves to one column past each consumed non-blank character; consuming 'x' at column 5
  // sets column 6. Blanks and line breaks leave it alone, so end tokens and errors point just
  // after the real text and not at trailing spaces.
  if (OnCharacter(*FStream) && !IsAsciiBlank(FStream->Current()))
    FLastEnd = TSourcePosition{FStream->CurrentLine(), FStream->CurrentColumn() + 1};
  FStream->Advance();
}

void TTokenizer::SkipToLineEnd() {
  const std::size_t before = FStream->Position();
  FStream->SkipLine();
  // If SkipLine did not move while the stream stands on a character, one Advance forces progress,
  // so a ';' comment can never stall the statement loop.
  if (FStream->Position() == before && OnCharacter(*FStream)) FStream->Advance();
}

bool TTokenizer::NextNonBlankOnLineIs(char c) {
  // This is lookahead only, because Mark and Restore leave the stream in place. The search stops
  // at the line break, so a name at the end of a line with "(" on the next line is not taken as a
  // call.
  FStream->Mark();
  while (OnCharacter(*FStream) && IsAsciiBlank(FStream->Current())) FStream->Advance();
  const bool result = OnCharacter(*FStream) && FStream->Current() == c;
  FStream->Restore();
  return result;
}

std::string TTokenizer::ReadName() {
  std::string name;
  // Reading stops at kMaxNameLength characters, and any further name characters stay in the stream
  // for the next token.
  while (name.size() < std::size_t(kMaxNameLength) && OnCharacter(*FStream) &&
         IsNameChar(FStream->Current())) {
    name += FStream->Current();
    Consume();
  }
  return name;
}

// ---------------------------------------------------------------- statements

bool TTokenizer::Tokenize(TEntryStream& stream) {
  FStream = &stream;
  // Label, bailout, skip and chain state start fresh for each entry.
  FBailoutPending = false;
  FBailoutLabel.clear();
  FNoLabelYet = true;
  FSkip = false;
  FHead.reset();
  FTail = nullptr;
  // On any exception the partial chain is dropped and FStream is cleared before rethrowing, so no
  // pointer to the caller's stream outlives the call; FEndPosition still records where reading
  // stopped.
  try {
    while (!stream.AtEnd()) ReadStatement();
  } catch (...) {
    FHead.reset();
    FTail = nullptr;
    FEndPosition = StreamPosition(stream);
    FStream = nullptr;
    throw;
  }
  FEndPosition = StreamPosition(stream);
  FStream = nullptr;
  return stream.AtEnd();
}

void TTokenizer::ReadStatement() {
  // Each statement starts with depth 0 and an empty chain. FLastEnd starts at the statement's
  // start, so an end token with nothing before it lands there.
  FStatementStart = StreamPosition(*FStream);
  FLastEnd = FStatementStart;
  FEndOfStatement = false;
  FDepth = 0;
  FHead.reset();
  FTail = nullptr;
  while (!FEndOfStatement) {
    // The end of the stream also ends the statement, and Flush still emits whatever chain was
    // built.
    if (FStream->AtEnd()) break;
    if (FSkip)
      ReadSkipped();
    else
      ReadNormal();
  }
  Flush();
}

// Inside an inactive conditional region only directives are read (their names are
// not); commas and comments end statements as usual, and so does every line end,
// so that a directive's statement never runs on into the next line.
void TTokenizer::ReadSkipped() {
  // While skipping, only '$' produces a token, so a skipped statement's chain holds nothing but
  // directive tokens.
  if (!FStream->AtLineBreak()) {
    switch (FStream->Current()) {
      case '$':
        ReadPrefixedName('$');
        break;
      case ',':
        FStream->Advance();
        FEndOfStatement = true;
        return;
      case ';':
        SkipToLineEnd();
        FEndOfStatement = true;
        return;
      default:
        FStream->Advance();
        break;
    }
  } else {
    FStream->Advance();
  }
  // This is checked after every character, including the end of a directive name, so a directive
  // at the end of a line ends its statement.
  if (ConsumedLastOfLine()) FEndOfStatement = true;
}

void TTokenizer::ReadNormal() {
  // Each path of ReadNormal checks ConsumedLastOfLine after consuming, so a statement never
  // continues past the end of its line.
  if (FStream->AtLineBreak()) {
    // The blank a line break reads as.
    Consume();
    if (ConsumedLastOfLine()) FEndOfStatement = true;
    return;
  }
  const char c = FStream->Current();
  if (IsAsciiBlank(c)) {
    Consume();
    if (ConsumedLastOfLine()) FEndOfStatement = true;
    return;
  }
  // A leading '.' starts a number, so ".5" is read as a float literal.
  if (IsAsciiDigit(c) || c == '.') {
    ReadNumberToken();
  } else if (IsNameStart(c)) {
    ReadNameToken();
    // ReadNameToken has already ended the statement on a label, so the line-end check is skipped.
    if (FEndOfStatement) return;  // a label
  } else {
    switch (c) {
      case '(':
        ReadParenthesis();
        break;
      case ',':
        // Commas inside parentheses or brackets become Comma symbols between arguments. Only at
        // depth 0 does a comma split statements, and then it is left out of the chain.
        if (FDepth == 0) {
          FStream->Advance();
          FEndOfStatement = true;
          return;
        }
        ReadSymbol();
        break;
      case ';':
        SkipToLineEnd();
        FEndOfStatement = true;
        return;
      case '"':
        ReadStringToken();
        break;
      case '#':
      case '@':
      case '$':
        ReadPrefixedName(c);
        break;
      case ':': {
        // Flush emits the tokens before the colon as their own statement before the label is
        // announced, so in "z = 0 : next" the statement "z = 0" comes ahead of the label.
        const TSourcePosition position = StreamPosition(*FStream);
        Flush();
        FStream->Advance();
        HandleLoneColon(position);
        FEndOfStatement = true;
        return;
      }
      default:
        ReadSymbol();
        break;
    }
  }
  if (ConsumedLastOfLine()) FEndOfStatement = true;
}

void TTokenizer::ReadSymbol() {
  // '(' never reaches this method because ReadParenthesis takes it. Only ')' and ']' lower FDepth
  // here, and only '[' raises it.
  const TSourcePosition position = StreamPosition(*FStream);
  const char c = FStream->Current();
  TSymbol symbol;
  switch (c) {
    case '+':
      symbol = TSymbol::Plus;
      break;
    case '-':
      symbol = TSymbol::Minus;
      break;
    case '*':
      symbol = TSymbol::Multiply;
      break;
    case '/':
      symbol = TSymbol::Divide;
      break;
    case '^':
      symbol = TSymbol::Power;
      break;
    case '%':
      symbol = TSymbol::Modulo;
      break;
    case '~':
      symbol = TSymbol::Tilde;
      break;
    case ',':
      symbol = TSymbol::Comma;
      break;
    case ')':
      symbol = TSymbol::CloseParen;
      --FDepth;
      break;
    case '[':
      symbol = TSymbol::OpenBracket;
      ++FDepth;
      break;
    case ']':
      symbol = TSymbol::CloseBracket;
      --FDepth;
      break;
    case '=':
      symbol = TSymbol::Assign;
      break;
    case '!':
      symbol = TSymbol::Not;
      break;
    case '<':
      symbol = TSymbol::Less;
      break;
    case '>':
      symbol = TSymbol::Greater;
      break;
    case '&':
      symbol = TSymbol::Ampersand;
      break;
    case '|':
      symbol = TSymbol::Bar;
      break;
    default:
      // Every unlisted character throws here, so the Consume below never runs with symbol unset.
      InvalidCharacter();
  }
  Consume();
  // Two-character operators are joined only when the second character is on the same line: "<="
  // gives LessEqual, while "<" at the end of a line stays Less.
  const bool nextOnLine = OnCharacter(*FStream);
  const char next = nextOnLine ? FStream->Current() : '\0';
  if (nextOnLine) {
    TSymbol twin = symbol;
    switch (symbol) {
      case TSymbol::Assign:
        if (next == '=') twin = TSymbol::Equal;
        break;
      case TSymbol::Not:
        if (next == '=') twin = TSymbol::NotEqual;
        break;
      case TSymbol::Less:
        if (next == '=') twin = TSymbol::LessEqual;
        break;
      case TSymbol::Greater:
        if (next == '=') twin = TSymbol::GreaterEqual;
        break;
      case TSymbol::Ampersand:
        if (next == '&') twin = TSymbol::And;
        break;
      case TSymbol::Bar:
        if (next == '|') twin = TSymbol::Or;
        break;
      default:
        break;
    }
    // At most one extra character is taken, so "===" becomes Equal followed by a separate Assign.
    if (twin != symbol) {
      Consume();
      symbol = twin;
    }
  }
  Append(std::make_unique<TSymbolToken>(position, symbol));
}

void TTokenizer::InvalidCharacter() {
  const TSourcePosition position = StreamPosition(*FStream);
  const auto c = static_cast<unsigned char>(FStream->Current());
  std::string shown;
  // Printable ASCII characters are quoted as they are.
  if (c >= 0x20 && c < 0x7F) {
    shown = std::string(1, static_cast<char>(c));
  } else {
    // A complete UTF-8 sequence is shown as the character it encodes; anything
    // else (control characters, stray bytes) as its code.
    int length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // The lead byte fixes how many bytes are expected; for example 0xC3 expects 2 and 0xF0 expects
    // 4.
    if (length > 0) {
      // Continuation bytes are only peeked: Restore puts the stream back on the lead byte, which
      // the error's position refers to.
      FStream->Mark();
      std::string bytes(1, static_cast<char>(c));
      FStream->Advance();
      while (int(bytes.size()) < length && OnCharacter(*FStream) &&
             (static_cast<unsigned char>(FStream->Current()) & 0xC0) == 0x80) {
        bytes += FStream->Current();
        FStream->Advance();
      }
      FStream->Restore();
      // A sequence with too few continuation bytes falls back to the hex form of the lead byte
      // alone.
      if (int(bytes.size()) == length) shown = bytes;
    }
    if (shown.empty()) shown = HexByte(c);
  }
  throw ECompileError(TCompileErrorCode::InvalidCharacter, position, "'" + shown + "'");
}

// ---------------------------------------------------------------- numbers

TTokenizer::TNumberText TTokenizer::ReadNumber() {
  // Only the unsigned text is collected here; a leading sign is handled by the caller,
  // ReadParenthesis.
  TNumberText number;
  number.Position = StreamPosition(*FStream);
  const auto fail = [&]() -> void {
    throw ECompileError(TCompileErrorCode::SyntaxErrorInNumber, number.Position);
  };
  bool point = false;
  bool exponent = false;
  bool mantissaDigits = false;
  while (OnCharacter(*FStream)) {
    const char c = FStream->Current();
    if (IsAsciiDigit(c)) {
      number.Text += c;
      mantissaDigits = true;
      Consume();
    } else if (c == '.') {
      // A second point fails, so "1.2.3" is an error and not two numbers.
      if (point) fail();
      point = true;
      number.Text += c;
      Consume();
    } else if (c == 'e' || c == 'E') {
      // An exponent needs mantissa digits before it, so ".e5" fails. An "e" with no digits after
      // it, as in "1e", fails at the check below.
      if (!mantissaDigits) fail();
      exponent = true;
      number.Text += c;
      Consume();
      if (OnCharacter(*FStream) && (FStream->Current() == '+' || FStream->Current() == '-')) {
        number.Text += FStream->Current();
        Consume();
      }
      if (!OnCharacter(*FStream) || !IsAsciiDigit(FStream->Current())) fail();
      while (OnCharacter(*FStream) && IsAsciiDigit(FStream->Current())) {
        number.Text += FStream->Current();
        Consume();
      }
      // A point or a second exponent after the exponent.
      if (OnCharacter(*FStream) &&
          (FStream->Current() == '.' || FStream->Current() == 'e' || FStream->Current() == 'E'))
        fail();
      // The exponent ends the number; "1e5.2" and "1e5e3" fail instead of splitting into two
      // tokens.
      break;
    } else {
      break;
    }
  }
  // A lone "." has no digits and fails here.
  if (!mantissaDigits) fail();
  number.IsFloat = point || exponent;
  if (OnCharacter(*FStream) && (FStream->Current() == 'i' || FStream->Current() == 'I')) {
    number.Imaginary = true;
    Consume();
    if (OnCharacter(*FStream) && (IsNameChar(FStream->Current()) || FStream->Current() == '.')) fail();
  } else if (OnCharacter(*FStream) && IsNameStart(FStream->Current())) {
    fail();
  }
  return number;
}

namespace {

// A float literal of the text with an optional leading "-"; out of the extended
// range fails with "Literal out of range".
TFloatLiteral FloatPart(const std::string& text, bool negative, TSourcePosition position) {
  try {
    // An ELiteralError from TFloatLiteral becomes SyntaxErrorInNumber, and text that parses but is
    // outside the range becomes LiteralOutOfRange.
    TFloatLiteral literal(negative ? "-" + text : text);
    if (!literal.InRange()) throw ECompileError(TCompileErrorCode::LiteralOutOfRange, position);
    return TFloatLiteral(literal.Text());
  } catch (const ELiteralError&) {
    throw ECompileError(TCompileErrorCode::SyntaxErrorInNumber, position);
  }
}

}  // namespace

std::unique_ptr<TLiteral> TTokenizer::MakeLiteral(const TNumberText& number, bool negate) {
  if (number.Imaginary) {
    // The result is discarded, because the call is made only for its range check, which may throw.
    FloatPart(number.Text, negate, number.Position);  // range check
    // The real part is "0", so "-3i" written after a sign in parentheses becomes the complex value
    // 0 and -3.
    return std::make_unique<TComplexLiteral>("0", negate ? "-" + number.Text : number.Text);
  }
  if (number.IsFloat) {
    FloatPart(number.Text, negate, number.Position);
    auto literal = std::make_unique<TFloatLiteral>(number.Text);
    // The literal is built from the unsigned text and then inverted; the signed text is used only
    // for the range check.
    if (negate) literal->Invert();
    return literal;
  }
  // An int literal: 32-bit signed; a negated one may reach -2147483648.
  std::size_t first = 0;
  while (first + 1 < number.Text.size() && number.Text[first] == '0') ++first;
  // Leading zeros are dropped but one digit is always kept, so "000" becomes "0" and "007" becomes
  // "7".
  const std::string_view digits = std::string_view(number.Text).substr(first);
  // The limit is checked after each digit, so value stays far inside 64 bits. "2147483648" fails
  // unless it is negated, in which case it gives -2147483648.
  const std::uint64_t limit = negate ? 2147483648ULL : 2147483647ULL;
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + std::uint64_t(c - '0');
    if (value > limit) throw ECompileError(TCompileErrorCode::LiteralOutOfRange, number.Position);
  }
  // Negating in 64 bits before narrowing lets -2147483648 pass without int32 overflow.
  const std::int64_t signedValue = negate ? -std::int64_t(value) : std::int64_t(value);
  return std::make_unique<TIntLiteral>(static_cast<std::int32_t>(signedValue));
}

void TTokenizer::ReadNumberToken() {
  const TNumberText number = ReadNumber();
  // Plain numbers are never negated here; a minus outside parentheses stays a separate Minus
  // symbol.
  Append(std::make_unique<TLiteralToken>(number.Position, MakeLiteral(number, false)));
}

void TTokenizer::ReadParenthesis() {
  const TSourcePosition open = StreamPosition(*FStream);
  Consume();
  // A "(" that is the last character of its line is an ordinary open parenthesis.
  if (ConsumedLastOfLine()) {
    Append(std::make_unique<TSymbolToken>(open, TSymbol::OpenParen));
    ++FDepth;
    return;
  }
  while (OnCharacter(*FStream) && IsAsciiBlank(FStream->Current())) {
    Consume();
    // If blanks after "(" run to the line end, ExpressionExpected is raised at FLastEnd, just
    // after the "(".
    if (ConsumedLastOfLine()) throw ECompileError(TCompileErrorCode::ExpressionExpected, FLastEnd);
  }
  const TSourcePosition signPosition = StreamPosition(*FStream);
  char sign = 0;
  if (FStream->Current() == '+' || FStream->Current() == '-') {
    sign = FStream->Current();
    Consume();
  }
  // After a function name, "(" always opens an argument list, so "sin(1,2)" stays a call with two
  // arguments and is not read as a complex literal.
  const bool afterFunction = FTail != nullptr && (FTail->Kind() == TTokenKind::Function ||
                                                  FTail->Kind() == TTokenKind::UserFunction ||
                                                  FTail->Kind() == TTokenKind::CustomFunction);
  const bool numberFollows =
      OnCharacter(*FStream) && (IsAsciiDigit(FStream->Current()) || FStream->Current() == '.');
  // When no number follows, a sign that was read becomes its own symbol token after the "(".
  if (afterFunction || !numberFollows) {
    Append(std::make_unique<TSymbolToken>(open, TSymbol::OpenParen));
    ++FDepth;
    if (sign != 0)
      Append(std::make_unique<TSymbolToken>(signPosition, sign == '-' ? TSymbol::Minus : TSymbol::Plus));
    return;
  }
  const TNumberText first = ReadNumber();
  while (OnCharacter(*FStream) && IsAsciiBlank(FStream->Current())) Consume();
  // Without a comma the sign is folded into the literal: "(-2)" yields "(" and the literal -2,
  // which is how -2147483648 can be written.
  if (!OnCharacter(*FStream) || FStream->Current() != ',') {
    // An ordinary parenthesis followed by a (possibly signed) number.
    Append(std::make_unique<TSymbolToken>(open, TSymbol::OpenParen));
    ++FDepth;
    Append(std::make_unique<TLiteralToken>(sign != 0 ? signPosition : first.Position,
                                           MakeLiteral(first, sign == '-')));
    return;
  }
  // "(2i, 3)" is rejected because its first part is imaginary.
  if (first.Imaginary) throw ECompileError(TCompileErrorCode::InvalidComplexLiteral, first.Position);
  Consume();  // the comma

  // The second part: blanks, optional sign, number, blanks, ")" on the same line.
  const auto closeExpected = [&]() -> void {
    // The error points at the offending character, or just after the last text when the line has
    // ended.
    throw ECompileError(TCompileErrorCode::CloseParenExpected,
                        OnCharacter(*FStream) ? StreamPosition(*FStream) : FLastEnd);
  };
  while (OnCharacter(*FStream) && IsAsciiBlank(FStream->Current())) Consume();
  if (!OnCharacter(*FStream)) closeExpected();
  char sign2 = 0;
  if (FStream->Current() == '+' || FStream->Current() == '-') {
    sign2 = FStream->Current();
    Consume();
    if (!OnCharacter(*FStream)) closeExpected();
  }
  // Only a number may follow the comma, so "(1, x)" raises LiteralExpected.
  if (!IsAsciiDigit(FStream->Current()) && FStream->Current() != '.')
    throw ECompileError(TCompileErrorCode::LiteralExpected, StreamPosition(*FStream));
  const TNumberText second = ReadNumber();
  while (OnCharacter(*FStream) && IsAsciiBlank(FStream->Current())) Consume();
  // The literal must close on the same line: "(1, 2" at the end of a line and "(1, 2 3)" both
  // raise CloseParenExpected.
  if (!OnCharacter(*FStream) || FStream->Current() != ')') closeExpected();
  Consume();

  // Both parts carry their own signs, so "(1, -2.5)" gives real "1" and imaginary "-2.5". Both
  // parentheses are consumed here, so FDepth is left unchanged.
  const TFloatLiteral real = FloatPart(first.Text, sign == '-', first.Position);
  const TFloatLiteral imag = FloatPart(second.Text, sign2 == '-', second.Position);
  Append(std::make_unique<TLiteralToken>(open, std::make_unique<TComplexLiteral>(real.Text(), imag.Text())));
}

// ---------------------------------------------------------------- strings and names

void TTokenizer::ReadStringToken() {
  // Strings have no escapes: the next '"' ends the string, and reaching the line end first raises
  // UnterminatedString at the opening quote.
  const TSourcePosition position = StreamPosition(*FStream);
  Consume();
  std::string text;
  for (;;) {
    if (!OnCharacter(*FStream)) throw ECompileError(TCompileErrorCode::UnterminatedString, position);
    const char c = FStream->Current();
    Consume();
    if (c == '"') break;
    text += c;
  }
  Append(std::make_unique<TStringToken>(position, std::move(text)));
}

void TTokenizer::ReadPrefixedName(char prefix) {
  const TSourcePosition position = StreamPosition(*FStream);
  // The prefix picks the error raised for a missing or unknown name: '#' for predefined symbols,
  // '@' for parameters and '$' for directives.
  const TCompileErrorCode error = prefix == '#'   ? TCompileErrorCode::InvalidPredefinedSymbol
                                  : prefix == '@' ? TCompileErrorCode::InvalidParameter
                                                  : TCompileErrorCode::InvalidDirective;
  Consume();
  if (!OnCharacter(*FStream) || !IsNameStart(FStream->Current())) throw ECompileError(error, position);
  std::string name = ReadName();
  const std::string upper = NameUpper(name);
  if (prefix == '#') {
    const auto symbol = FindPredefined(upper);
    if (!symbol) throw ECompileError(error, position);
    Append(std::make_unique<TPredefinedToken>(position, *symbol));
  } else if (prefix == '@') {
    // "@name(" becomes a user function call and any other "@name" a parameter; the name keeps its
    // original case.
    if (NextNonBlankOnLineIs('('))
      Append(std::make_unique<TUserFunctionToken>(position, std::move(name)));
    else
      Append(std::make_unique<TParameterToken>(position, std::move(name)));
  } else {
    const auto directive = FindDirective(upper);
    if (!directive) throw ECompileError(error, position);
    Append(std::make_unique<TDirectiveToken>(position, *directive));
  }
}

void TTokenizer::ReadNameToken() {
  const TSourcePosition position = StreamPosition(*FStream);
  std::string name = ReadName();
  // A name that is the statement's first token and is followed directly by ':' is a label, and it
  // ends the statement. With a blank before the colon, the name becomes a token and the colon is
  // then handled as a lone colon.
  if (!FHead && OnCharacter(*FStream) && FStream->Current() == ':') {
    Consume();
    AnnounceLabel(name, position);
    FEndOfStatement = true;
    return;
  }
  const std::string upper = NameUpper(name);
  // Keywords take precedence over every other meaning, even when "(" follows.
  if (const auto keyword = FindKeyword(upper)) {
    Append(std::make_unique<TKeywordToken>(position, *keyword));
    return;
  }
  if (NextNonBlankOnLineIs('(')) {
    // Before "(", a name is tried as a built-in function, then as FN1..FN4, then against
    // OnCustomFunction; anything else raises InvalidFunction.
    const int function = FindFunction(upper);
    if (function >= 0)
      Append(std::make_unique<TFunctionToken>(position, static_cast<TFunctionCode>(function)));
    else if (IsFractintFunctionParameter(upper))
      Append(std::make_unique<TUserFunctionToken>(position, std::move(name)));
    else if (OnCustomFunction && OnCustomFunction(upper))
      Append(std::make_unique<TCustomFunctionToken>(position, upper));
    else
      throw ECompileError(TCompileErrorCode::InvalidFunction, position);
    return;
  }
  // Without "(", a name is tried as a predefined name, then through OnPredefinedName, then as
  // P1..P6; anything else becomes a variable that keeps its original case.
  std::optional<TPredefinedSymbol> symbol = FindFractintPredefined(upper);
  if (!symbol && OnPredefinedName) symbol = OnPredefinedName(upper);
  if (symbol)
    Append(std::make_unique<TPredefinedToken>(position, *symbol));
  else if (IsFractintParameter(upper))
    Append(std::make_unique<TParameterToken>(position, std::move(name)));
  else
    Append(std::make_unique<TVariableToken>(position, std::move(name)));
}

// ---------------------------------------------------------------- chains and labels

void TTokenizer::Append(std::unique_ptr<TToken> token) {
  // The new tail's address is saved before ownership moves into the chain; each token owns its
  // successor, and FHead owns the first.
  TToken* raw = token.get();
  if (FTail)
    FTail->SetNext(std::move(token));
  else
    FHead = std::move(token);
  FTail = raw;
}

void TTokenizer::Flush() {
  // Empty statements, such as a blank line or a lone comma, produce nothing.
  if (!FHead) return;
  const bool directive = FHead->Kind() == TTokenKind::Directive;
  // Directive statements may come before any label. The first other statement needs a label,
  // either from OnInitialLabel or else InitialLabelExpected is raised.
  if (FNoLabelYet && !directive) {
    const std::string label = OnInitialLabel ? OnInitialLabel() : std::string();
    if (label.empty()) throw ECompileError(TCompileErrorCode::InitialLabelExpected, FHead->Position());
    AnnounceLabel(label, FHead->Position());
  }
  // After a lone colon that had a bailout label, that label is announced before the next
  // non-directive statement, but only if BailoutFollows finds the rest of the stream empty or
  // starting with a label.
  if (FBailoutPending && !directive && BailoutFollows()) {
    const std::string label = FBailoutLabel;  // announcing clears it
    AnnounceLabel(label, FHead->Position());
  }
  Append(std::make_unique<TEndToken>(FLastEnd));
  std::unique_ptr<TToken> chain = std::move(FHead);
  FTail = nullptr;
  // The chain is held by a local owner and released when Flush returns, after OnStatement has seen
  // it.
  if (OnStatement) OnStatement(*chain);
}

bool TTokenizer::BailoutFollows() {
  // Peeks with Mark and Restore, skipping blanks, line breaks and ';' comments. The answer is true
  // at the end of the stream, true at a name followed directly by ':', and false otherwise.
  FStream->Mark();
  bool result = false;
  for (;;) {
    if (FStream->AtEnd()) {
      result = true;
      break;
    }
    if (FStream->AtLineBreak() || IsAsciiBlank(FStream->Current())) {
      FStream->Advance();
      continue;
    }
    if (FStream->Current() == ';') {
      const std::size_t before = FStream->Position();
      FStream->SkipLine();
      // This is the same progress guard as in SkipToLineEnd.
      if (FStream->Position() == before && OnCharacter(*FStream)) FStream->Advance();
      continue;
    }
    if (IsAsciiLetter(FStream->Current())) {
      while (OnCharacter(*FStream) && IsNameChar(FStream->Current())) FStream->Advance();
      result = OnCharacter(*FStream) && FStream->Current() == ':';
    }
    break;
  }
  FStream->Restore();
  return result;
}

void TTokenizer::HandleLoneColon(TSourcePosition position) {
  // A lone colon is valid only where OnColonLabel supplies a label. The bailout label is fetched
  // first and stored only after AnnounceLabel, because announcing clears any pending bailout.
  const std::string label = OnColonLabel ? OnColonLabel() : std::string();
  if (label.empty()) throw ECompileError(TCompileErrorCode::ColonLabelNotAllowed, position);
  const std::string bailout = OnBailoutLabel ? OnBailoutLabel() : std::string();
  AnnounceLabel(label, position);
  if (!bailout.empty()) {
    FBailoutPending = true;
    FBailoutLabel = bailout;
  }
}

void TTokenizer::AnnounceLabel(const std::string& name, TSourcePosition position) {
  // Any announced label cancels a pending bailout label.
  FBailoutPending = false;
  FBailoutLabel.clear();
  // For the first label only, OnFirstLabel may return another label, which is announced ahead of
  // it at the same position.
  if (FNoLabelYet) {
    FNoLabelYet = false;
    const std::string before = OnFirstLabel ? OnFirstLabel(NameUpper(name)) : std::string();
    if (!before.empty() && OnLabel) OnLabel(before, position);
  }
  if (OnLabel) OnLabel(name, position);
}

}  // namespace zb
