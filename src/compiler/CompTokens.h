#pragma once

// The formula language at the lexical level: token kinds, the symbol and directive
// codes, the name look-ups of keywords, predefined symbols and directives, source
// positions, and the token classes the tokenizer hands to the parser. Value types,
// keyword, function and predefined-symbol codes and the literal classes are the
// expression tree's (CompExpressions.h), shared by every stage.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "compiler/CompExpressions.h"

namespace zb {

// ---------------------------------------------------------------- token kinds

enum class TTokenKind : std::uint8_t {
  End = 0,
  Literal = 1,
  Symbol = 2,
  Keyword = 3,
  Function = 4,        // built-in function
  CustomFunction = 5,  // host-defined function, name in upper case
  Variable = 6,
  Predefined = 7,
  Parameter = 8,     // "@name", or P1..P6
  UserFunction = 9,  // function parameter: "@name(" or FN1..FN4 followed by "("
  String = 10,
  Directive = 11,
};

// Symbol codes. Two-character forms are produced only when the second character
// follows immediately on the same line.
enum class TSymbol : std::uint8_t {
  Plus = 0,          // +
  Minus = 1,         // -
  Multiply = 2,      // *
  Divide = 3,        // /
  Power = 4,         // ^
  Assign = 5,        // =
  Equal = 6,         // ==
  Less = 7,          // <
  LessEqual = 8,     // <=
  Greater = 9,       // >
  GreaterEqual = 10, // >=
  Not = 11,          // !
  NotEqual = 12,     // !=
  Ampersand = 13,    // &  (no operator: "Operator expected")
  And = 14,          // &&
  Bar = 15,          // |  (modulus bars)
  Or = 16,           // ||
  OpenParen = 17,    // (
  CloseParen = 18,   // )
  OpenBracket = 19,  // [
  CloseBracket = 20, // ]
  Modulo = 21,       // %
  Tilde = 22,        // ~  (no operator: "Operator expected")
  Comma = 23,        // , inside brackets
  Count
};

// The source text of a symbol ("+", "==", ...).
std::string_view SymbolText(TSymbol symbol);

// Keyword of an upper-case name ("IF", "ENDHEADING").
std::optional<TKeywordCode> FindKeyword(std::string_view upperName);

// Built-in functions: FindFunction and FunctionName (CompExpressions.h).

// Predefined symbol of an upper-case name written after "#" (the aliases RANDOM,
// MAXITER, SCREENMAX and SCREENPIXEL included).
std::optional<TPredefinedSymbol> FindPredefined(std::string_view upperName);
// The nine names of Fractint formula files that are predefined symbols without "#":
// PIXEL, LASTSQR, RAND, PI, E, MAXIT, SCRNMAX, SCRNPIX, WHITESQ.
std::optional<TPredefinedSymbol> FindFractintPredefined(std::string_view upperName);

enum class TDirective : std::uint8_t { Define = 0, Undef = 1, IfDef = 2, Else = 3, EndIf = 4, Count };

// "DEFINE", "UNDEF", "IFDEF", "ELSE", "ENDIF".
std::string_view DirectiveName(TDirective directive);
std::optional<TDirective> FindDirective(std::string_view upperName);


// ---------------------------------------------------------------- positions

// A source position as the entry stream reports it (lines count from the entry
// stream's starting line, columns from 0).
struct TSourcePosition {
  int Line = 0;
  int Column = 0;
  bool operator==(const TSourcePosition&) const = default;
};

// ---------------------------------------------------------------- tokens

// Base of all tokens. A statement is a singly linked chain; the chain owns its rest
// (freeing a token frees the tokens after it, iteratively, so chains of any length
// are safe). Tokens are created by the tokenizer, which owns a statement's chain
// until the statement has been handed on; hooks receive the chain by reference and
// must not keep pointers into it.
class TToken {
 public:
  TToken(TTokenKind kind, TSourcePosition position) : FKind(kind), FPosition(position) {}
  TToken(const TToken&) = delete;
  TToken& operator=(const TToken&) = delete;
  virtual ~TToken();

  TTokenKind Kind() const { return FKind; }
  TSourcePosition Position() const { return FPosition; }
  int Line() const { return FPosition.Line; }
  int Column() const { return FPosition.Column; }

  TToken* Next() const { return FNext.get(); }
  void SetNext(std::unique_ptr<TToken> next) { FNext = std::move(next); }
  std::unique_ptr<TToken> TakeNext() { return std::move(FNext); }

  // Convenience tests for the parser.
  bool IsEnd() const { return FKind == TTokenKind::End; }
  bool IsSymbol(TSymbol symbol) const;
  bool IsKeyword(TKeywordCode keyword) const;

  // A short description for diagnostics and tests ("Symbol +", "Variable x").
  virtual std::string Describe() const = 0;

 private:
  TTokenKind FKind;
  TSourcePosition FPosition;
  std::unique_ptr<TToken> FNext;
};

// Closes every statement; positioned where the statement ended.
class TEndToken final : public TToken {
 public:
  explicit TEndToken(TSourcePosition position) : TToken(TTokenKind::End, position) {}
  std::string Describe() const override;
};

// A number: a TIntLiteral, TFloatLiteral or TComplexLiteral (owned; freed with the
// token). The parser may clone it or take it.
class TLiteralToken final : public TToken {
 public:
  TLiteralToken(TSourcePosition position, std::unique_ptr<TLiteral> literal)
      : TToken(TTokenKind::Literal, position), Literal(std::move(literal)) {}
  std::string Describe() const override;
  std::unique_ptr<TLiteral> Literal;
};

class TSymbolToken final : public TToken {
 public:
  TSymbolToken(TSourcePosition position, TSymbol symbol) : TToken(TTokenKind::Symbol, position), Symbol(symbol) {}
  std::string Describe() const override;
  TSymbol Symbol;
};

class TKeywordToken final : public TToken {
 public:
  TKeywordToken(TSourcePosition position, TKeywordCode keyword)
      : TToken(TTokenKind::Keyword, position), Keyword(keyword) {}
  std::string Describe() const override;
  TKeywordCode Keyword;
};

class TFunctionToken final : public TToken {
 public:
  TFunctionToken(TSourcePosition position, TFunctionCode function)
      : TToken(TTokenKind::Function, position), Function(function) {}
  std::string Describe() const override;
  TFunctionCode Function;
};

// A host-defined function; Name is upper case.
class TCustomFunctionToken final : public TToken {
 public:
  TCustomFunctionToken(TSourcePosition position, std::string name)
      : TToken(TTokenKind::CustomFunction, position), Name(std::move(name)) {}
  std::string Describe() const override;
  std::string Name;
};

// A variable; Name as written.
class TVariableToken final : public TToken {
 public:
  TVariableToken(TSourcePosition position, std::string name)
      : TToken(TTokenKind::Variable, position), Name(std::move(name)) {}
  std::string Describe() const override;
  std::string Name;
};

class TPredefinedToken final : public TToken {
 public:
  TPredefinedToken(TSourcePosition position, TPredefinedSymbol symbol)
      : TToken(TTokenKind::Predefined, position), Symbol(symbol) {}
  std::string Describe() const override;
  TPredefinedSymbol Symbol;
};

// A parameter; Name as written, without "@".
class TParameterToken final : public TToken {
 public:
  TParameterToken(TSourcePosition position, std::string name)
      : TToken(TTokenKind::Parameter, position), Name(std::move(name)) {}
  std::string Describe() const override;
  std::string Name;
};

// A function parameter; Name as written, without "@".
class TUserFunctionToken final : public TToken {
 public:
  TUserFunctionToken(TSourcePosition position, std::string name)
      : TToken(TTokenKind::UserFunction, position), Name(std::move(name)) {}
  std::string Describe() const override;
  std::string Name;
};

// A string; Text without the quotes.
class TStringToken final : public TToken {
 public:
  TStringToken(TSourcePosition position, std::string text)
      : TToken(TTokenKind::String, position), Text(std::move(text)) {}
  std::string Describe() const override;
  std::string Text;
};

class TDirectiveToken final : public TToken {
 public:
  TDirectiveToken(TSourcePosition position, TDirective directive)
      : TToken(TTokenKind::Directive, position), Directive(directive) {}
  std::string Describe() const override;
  TDirective Directive;
};

}  // namespace zb
