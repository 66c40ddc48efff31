#pragma once

// The tokenizer of the formula language: turns an entry body into statements, each a
// chain of tokens closed by an end token, and hands them one at a time to its host
// through hooks. It also places section labels, including the implicit ones of
// Fractint formula layout (statements before the first label, a lone colon, the
// statement after a lone colon that becomes the bailout condition).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "compiler/CompTokens.h"

namespace zb {

class TEntryStream;

// Reads one entry body. Not copyable; the stream must outlive Tokenize. Tokenize
// throws ECompileError (CompLexical.h) at the first lexical error, and passes on
// whatever a hook throws; the statement being read is freed in every case.
//
// Hooks (all optional; an unset hook answers "no", "none" or empty text):
//   OnCustomFunction(upper name)   -> is it a host function?
//   OnPredefinedName(upper name)   -> host name read as a predefined symbol without "#"
//   OnColonLabel()                 -> label a lone colon stands for ("" refuses it)
//   OnBailoutLabel()               -> label for the statement after a lone colon
//   OnInitialLabel()               -> label for statements before the first label
//   OnFirstLabel(upper label)      -> label to open before the first label
//   OnLabel(name, position)        -> a label was read or implied
//   OnStatement(first token)       -> a statement was read (chain closed by an end token)
//
// Positions: a token is at its first character; the end token just after the
// statement's last character (commas and comments that end a statement are not
// part of it); a written label at its name, a lone colon's label at the colon, the
// labels implied before a statement at that statement's first token.
//
// Skip mode (an inactive conditional region, set by the preprocessor between
// statements): only "$" directives are read, without the name after them; commas,
// comments and line ends end statements; everything else is passed over.
class TTokenizer {
 public:
  std::function<bool(const std::string& upperName)> OnCustomFunction;
  std::function<std::optional<TPredefinedSymbol>(const std::string& upperName)> OnPredefinedName;
  std::function<std::string()> OnColonLabel;
  std::function<std::string()> OnBailoutLabel;
  std::function<std::string()> OnInitialLabel;
  std::function<std::string(const std::string& upperLabel)> OnFirstLabel;
  std::function<void(const std::string& name, TSourcePosition position)> OnLabel;
  std::function<void(TToken& first)> OnStatement;

  // The number of characters read into one name; the rest starts the next token.
  static constexpr int kMaxNameLength = 256;

  TTokenizer() = default;
  TTokenizer(const TTokenizer&) = delete;
  TTokenizer& operator=(const TTokenizer&) = delete;
  ~TTokenizer();

  // Reads the whole body statement by statement. Clears the bailout state and the
  // skip flag and sets the no-label-yet flag first. Returns whether the stream is
  // at its end.
  bool Tokenize(TEntryStream& stream);

  // Skip mode (inactive conditional region): only directives are read. Set by the
  // preprocessor between statements.
  bool Skip() const { return FSkip; }
  void SetSkip(bool skip) { FSkip = skip; }

  // The position where the stream ended (valid after Tokenize reached the end);
  // errors found at the end of the entry are reported there.
  TSourcePosition EndPosition() const { return FEndPosition; }
  // Whether a label (written or implied) has been announced in this entry.
  bool LabelSeen() const { return !FNoLabelYet; }

 private:
  void ReadStatement();
  void ReadSkipped();
  void ReadNormal();
  void ReadNumberToken();
  void ReadStringToken();
  void ReadPrefixedName(char prefix);
  void ReadNameToken();
  void ReadParenthesis();
  void ReadSymbol();

  // A number as read: its digits, point and exponent (without the final "i"), and
  // whether it had a point or exponent (float) and a final "i" (imaginary).
  struct TNumberText {
    std::string Text;
    TSourcePosition Position;
    bool IsFloat = false;
    bool Imaginary = false;
  };
  TNumberText ReadNumber();
  std::unique_ptr<TLiteral> MakeLiteral(const TNumberText& number, bool negate);
  std::string ReadName();
  bool NextNonBlankOnLineIs(char c);
  bool ConsumedLastOfLine() const;
  void Consume();
  void SkipToLineEnd();

  void Append(std::unique_ptr<TToken> token);
  void Flush();
  void HandleLoneColon(TSourcePosition position);
  void AnnounceLabel(const std::string& name, TSourcePosition position);
  bool BailoutFollows();
  [[noreturn]] void InvalidCharacter();

  TEntryStream* FStream = nullptr;
  TSourcePosition FStatementStart;
  TSourcePosition FLastEnd;  // just after the last character consumed
  TSourcePosition FEndPosition;
  std::unique_ptr<TToken> FHead;
  TToken* FTail = nullptr;
  int FDepth = 0;
  bool FEndOfStatement = false;
  bool FSkip = false;
  bool FNoLabelYet = true;
  bool FBailoutPending = false;
  std::string FBailoutLabel;
};

}  // namespace zb
