#pragma once

// TParser: the second stage of the compiler chain. It receives every label and
// statement from the tokenizer, keeps the preprocessor's state, and builds the
// formula's flat statement list (one tree per statement, label nodes between
// sections) and its storage list. Statements of setting sections go to
// SettingStatement (TSettingsParser).
//
// Owns the statement list and the storage list (compile products: cleared before a
// compile from source, copied by AssignFrom with storage references remapped).
// Syntax errors raise ECompileError with the position of the token concerned.
//
// Nesting limit: parentheses, bars, brackets, argument lists, unary operators and
// right-grouping assignments nest at most kMaxNesting deep, and a tree (a long
// chain of left-grouping operators included) is at most kMaxTreeDepth deep; beyond
// that the statement fails with "Expression expected: expression nested too deeply"
// at the token where the limit was passed, so later stages never recurse without
// bound.

#include <memory>
#include <string>
#include <vector>

#include "compiler/CompExpressions.h"
#include "compiler/CompLexical.h"

namespace zb {

class TParser : public TLexical {
 public:
  static constexpr int kMaxNesting = 256;
  static constexpr int kMaxTreeDepth = 1000;

  TParser();
  ~TParser() override;

  TExpressionList& Expressions() { return FExpressions; }
  const TExpressionList& Expressions() const { return FExpressions; }
  TStorageList& Storage() { return FStorage; }
  const TStorageList& Storage() const { return FStorage; }

  // Parses the tokens from `first` up to `end` (exclusive; null: up to the
  // statement's end token) as one expression; every token must be used.
  TExpressionPtr ParseExpression(TToken& first, const TToken* end = nullptr);

  // The preprocessor's state.
  const std::vector<std::string>& DefinedSymbols() const { return FDefined; }
  bool IsDefined(std::string_view name) const;
  std::size_t ConditionalDepth() const { return FConditionals.size(); }

  // The current section (upper-case name and kind) and whether it is a setting
  // section.
  const std::string& SectionName() const { return FSectionName; }
  TSectionKind SectionKind() const { return FSectionKind; }
  bool InSettings() const { return FInSettings; }

 protected:
  // ------------------------------------------------------------ TLexical steps
  void StartEntry() override;
  void EndEntry() override;
  void StartLabel(const std::string& name, TSourcePosition position) override;
  void ParseStatement(TToken& first) override;
  void AssignFrom(const TLexical& other) override;
  void ClearProducts() override;

  // ------------------------------------------------------------ new slots
  // A setting section starts (name in upper case); the base does nothing.
  virtual void StartSettings(const std::string& upperName, TSectionKind kind);
  // A setting section ends (at the next label or the end of the entry).
  virtual void EndSettings(TSourcePosition position);
  // A statement inside a setting section; the base ignores it.
  virtual void SettingStatement(TToken& first);
  // Host label table: the kind of section the upper-case label opens, or Unknown.
  // The base knows no labels.
  virtual TSectionKind SectionAllowed(const std::string& upperName);

 private:
  struct TConditional {
    bool Defined = false;
    bool InElse = false;
  };
  struct TParsed;
  class TCursor;

  void ParseDirective(TToken& first);
  void UpdateSkip();
  void ParseKeywordStatement(TToken& first);

  TParsed ParseRange(TToken* first, const TToken* end, int nesting);
  TParsed ParseBinary(TToken*& cursor, const TToken* end, int minPrecedence, int nesting);
  TParsed ParsePrimary(TToken*& cursor, const TToken* end, int nesting);
  TParsed ParseKeywordPrimary(TToken*& cursor, const TToken* end, int nesting);
  void ParseArguments(TToken*& cursor, const TToken* end, int nesting, TExpressionVector& arguments,
                      int& depth);
  void ParseIndexes(TToken*& cursor, const TToken* end, int nesting, TExpressionVector& indexes,
                    int& depth);

  TExpressionList FExpressions;
  TStorageList FStorage;
  std::vector<std::string> FDefined;
  std::vector<TConditional> FConditionals;
  std::string FSectionName;
  TSectionKind FSectionKind = TSectionKind::Unknown;
  bool FInSettings = false;
};

}  // namespace zb
