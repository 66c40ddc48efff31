/*
 * Backs the lexical look-ups with constant tables: symbol texts, keyword names, the
 * predefined-symbol names read after "#", the smaller set of Fractint names read without it, and
 * directive names. Where a table is indexed by an enum it keeps that enum's order, so a code's
 * numeric value is its position in the table. Lookups by name scan linearly and give nullopt when
 * nothing matches. Lookups by code give "?" for a code past the table's end. The token classes'
 * Describe methods reuse the same tables.
 */
#include "compiler/CompTokens.h"

#include <utility>

namespace zb {

namespace {

// Entry i is the text of TSymbol value i: SymbolText(TSymbol::Equal), value 6, yields the seventh
// string, "==".
constexpr std::array<std::string_view, std::size_t(TSymbol::Count)> kSymbolTexts{
    "+", "-", "*", "/", "^", "=", "==", "<", "<=", ">", ">=", "!",
    "!=", "&", "&&", "|", "||", "(", ")", "[", "]", "%", "~", ","};

// FindKeyword casts the index of the matching name to TKeywordCode, so this order defines the
// keyword codes: "ELSE", at index 2, becomes code 2.
constexpr std::array<std::string_view, kKeywordCount> kKeywordNames{
    "IF",    "ELSEIF", "ELSE",  "ENDIF",  "COMPLEX",  "FLOAT",  "INT",
    "BOOL",  "COLOR",  "TRUE",  "FALSE",  "WHILE",    "ENDWHILE", "REPEAT",
    "UNTIL", "PARAM",  "ENDPARAM", "FUNC", "ENDFUNC", "HEADING", "ENDHEADING"};

// One name-to-symbol pair; several names may map to the same symbol.
struct TPredefinedName {
  std::string_view Name;
  TPredefinedSymbol Symbol;
};

// FindPredefined and TPredefinedToken::Describe both search this table front to back. For a symbol
// with aliases, Describe therefore prints the name listed first, so Rand is described as "RAND"
// and not "RANDOM".
constexpr TPredefinedName kPredefinedNames[] = {
    {"PIXEL", TPredefinedSymbol::Pixel},
    {"LASTSQR", TPredefinedSymbol::LastSqr},
    {"RAND", TPredefinedSymbol::Rand},
    {"RANDOM", TPredefinedSymbol::Rand},
    {"PI", TPredefinedSymbol::Pi},
    {"E", TPredefinedSymbol::E},
    {"MAXIT", TPredefinedSymbol::MaxIter},
    {"MAXITER", TPredefinedSymbol::MaxIter},
    {"NUMITER", TPredefinedSymbol::NumIter},
    {"SCRNMAX", TPredefinedSymbol::ScreenMax},
    {"SCREENMAX", TPredefinedSymbol::ScreenMax},
    {"SCRNPIX", TPredefinedSymbol::ScreenPixel},
    {"SCREENPIXEL", TPredefinedSymbol::ScreenPixel},
    {"WHITESQ", TPredefinedSymbol::WhiteSq},
    {"WIDTH", TPredefinedSymbol::Width},
    {"HEIGHT", TPredefinedSymbol::Height},
    {"X", TPredefinedSymbol::X},
    {"Y", TPredefinedSymbol::Y},
    {"CENTER", TPredefinedSymbol::Center},
    {"MAGN", TPredefinedSymbol::Magn},
    {"ANGLE", TPredefinedSymbol::Angle},
    {"STRETCH", TPredefinedSymbol::Stretch},
    {"SKEW", TPredefinedSymbol::Skew},
    {"INDEX", TPredefinedSymbol::Index},
    {"Z", TPredefinedSymbol::Z},
    {"SOLID", TPredefinedSymbol::Solid},
    {"RANDOMRANGE", TPredefinedSymbol::RandomRange},
    {"COLOR", TPredefinedSymbol::Color},
};

// Holds only the short forms, so "RANDOM" or "MAXITER" gives nullopt here.
constexpr TPredefinedName kFractintNames[] = {
    {"PIXEL", TPredefinedSymbol::Pixel},     {"LASTSQR", TPredefinedSymbol::LastSqr},
    {"RAND", TPredefinedSymbol::Rand},       {"PI", TPredefinedSymbol::Pi},
    {"E", TPredefinedSymbol::E},             {"MAXIT", TPredefinedSymbol::MaxIter},
    {"SCRNMAX", TPredefinedSymbol::ScreenMax}, {"SCRNPIX", TPredefinedSymbol::ScreenPixel},
    {"WHITESQ", TPredefinedSymbol::WhiteSq},
};

constexpr std::array<std::string_view, std::size_t(TDirective::Count)> kDirectiveNames{"DEFINE", "UNDEF", "IFDEF",
                                                                                       "ELSE", "ENDIF"};

}  // namespace

std::string_view SymbolText(TSymbol symbol) {
  const auto index = static_cast<std::size_t>(symbol);
  // A code at or past the table size, such as TSymbol::Count, gives "?" rather than an index past
  // the array.
  return index < kSymbolTexts.size() ? kSymbolTexts[index] : std::string_view("?");
}

std::optional<TKeywordCode> FindKeyword(std::string_view upperName) {
  // The comparison is exact and case-sensitive: callers must pass the name already in upper case,
  // because "if" matches nothing.
  for (std::size_t i = 0; i < kKeywordNames.size(); ++i)
    if (kKeywordNames[i] == upperName) return static_cast<TKeywordCode>(i);
  return std::nullopt;
}

std::optional<TPredefinedSymbol> FindPredefined(std::string_view upperName) {
  for (const TPredefinedName& entry : kPredefinedNames)
    if (entry.Name == upperName) return entry.Symbol;
  return std::nullopt;
}

std::optional<TPredefinedSymbol> FindFractintPredefined(std::string_view upperName) {
  for (const TPredefinedName& entry : kFractintNames)
    if (entry.Name == upperName) return entry.Symbol;
  return std::nullopt;
}

std::string_view DirectiveName(TDirective directive) {
  const auto index = static_cast<std::size_t>(directive);
  return index < kDirectiveNames.size() ? kDirectiveNames[index] : std::string_view("?");
}

std::optional<TDirective> FindDirective(std::string_view upperName) {
  for (std::size_t i = 0; i < kDirectiveNames.size(); ++i)
    if (kDirectiveNames[i] == upperName) return static_cast<TDirective>(i);
  return std::nullopt;
}

// ---------------------------------------------------------------- tokens

TToken::~TToken() {
  // Unlink the rest of the chain one token at a time: a recursive release would
  // need stack in proportion to the statement's length.
  std::unique_ptr<TToken> rest = std::move(FNext);
  while (rest) rest = std::move(rest->FNext);
}

bool TToken::IsSymbol(TSymbol symbol) const {
  // The downcast rests on the kind check: of the classes shown, only TSymbolToken passes
  // TTokenKind::Symbol to the base constructor.
  return FKind == TTokenKind::Symbol && static_cast<const TSymbolToken*>(this)->Symbol == symbol;
}

bool TToken::IsKeyword(TKeywordCode keyword) const {
  return FKind == TTokenKind::Keyword && static_cast<const TKeywordToken*>(this)->Keyword == keyword;
}

std::string TEndToken::Describe() const { return "End"; }

// A token whose literal has been taken out holds a null pointer and is described as "Literal "
// with nothing after it.
std::string TLiteralToken::Describe() const { return "Literal " + (Literal ? Literal->GetText() : std::string()); }

std::string TSymbolToken::Describe() const { return "Symbol " + std::string(SymbolText(Symbol)); }

std::string TKeywordToken::Describe() const {
  const auto index = static_cast<std::size_t>(Keyword);
  return "Keyword " + std::string(index < kKeywordNames.size() ? kKeywordNames[index] : "?");
}

std::string TFunctionToken::Describe() const { return "Function " + std::string(FunctionName(Function)); }

std::string TCustomFunctionToken::Describe() const { return "Custom " + Name; }

std::string TVariableToken::Describe() const { return "Variable " + Name; }

std::string TPredefinedToken::Describe() const {
  // Uses a linear scan; a symbol absent from the table is described as "Predefined ?".
  for (const TPredefinedName& entry : kPredefinedNames)
    if (entry.Symbol == Symbol) return "Predefined " + std::string(entry.Name);
  return "Predefined ?";
}

std::string TParameterToken::Describe() const { return "Parameter " + Name; }

std::string TUserFunctionToken::Describe() const { return "UserFunction " + Name; }

std::string TStringToken::Describe() const { return "String \"" + Text + "\""; }

std::string TDirectiveToken::Describe() const { return "Directive $" + std::string(DirectiveName(Directive)); }

}  // namespace zb
