#pragma once

// A cursor over one entry's body for the compiler: characters with their line and
// column, line joins and comments.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zb {

// Reads one entry's body character by character with line and column (both
// 0-based) for the compiler's messages. Owns a copy of the body text.
//   Current: the character at the position, 0 at the end, a blank right after
//     a line break (CR LF, CR or LF), once.
//   Advance: moves one character; a tab widens the column by TabSize (the
//     editor's setting, at least 1); a backslash followed only by blanks and
//     tabs up to the line end joins the next line, whose first non-blank
//     character becomes current at its indentation.
class TEntryStream {
 public:
  // A raw body that begins at `line`, `column`.
  explicit TEntryStream(std::string text, int line = 0, int column = 0);
  // The entry `entryName` of `fileName` through the file manager. Throws
  // EEntryError "Could not open '%s' in '%s'" (entry, file).
  TEntryStream(const std::string& fileName, const std::string& entryName);
  // The first entry of a text (clipboard, parameter strings). Throws
  // EEntryError "No entries available on stream".
  static TEntryStream FromEntryText(std::string_view text);

  std::string EntryName;
  std::string EntryInfo;
  bool Compressed = false;  // the entry was stored compressed

  const std::string& Text() const { return FText; }
  int Line() const { return FStartLine; }
  int Column() const { return FStartColumn; }

  char Current() const {
    if (FLineBreak) return ' ';
    return FPosition < FText.size() ? FText[FPosition] : '\0';
  }
  void Advance();
  // Moves to the line break that ends the current line (Current is then its
  // blank) or to the end.
  void SkipLine();
  // Like SkipLine, but stops at the break of the current physical line: a
  // backslash at its end does not join the next line (comments of parameter
  // text end there).
  void SkipPhysicalLine();
  bool AtEnd() const { return FPosition >= FText.size() && !FLineBreak; }
  // Whether Current is the blank of a line break.
  bool AtLineBreak() const { return FLineBreak; }
  std::size_t Position() const { return FPosition; }
  int CurrentLine() const { return FLine; }
  int CurrentColumn() const { return FColumn; }

  // Saves the position; Restore returns to the last saved one and forgets it,
  // DropMark forgets it without moving.
  void Mark();
  void Restore();
  void DropMark();

  // The comment lines at the start of the body (";" and the blanks after it
  // removed), joined with CR LF.
  const std::string& Comment();

  int TabSize() const { return FTabSize; }
  // Columns of one tab; below 2 a tab counts as one column. Set before reading.
  void SetTabSize(int tabSize);

 private:
  struct TSavedPosition {
    std::size_t Position;
    int Line;
    int Column;
    bool LineBreak;
  };
  void Settle();

  std::string FText;
  int FStartLine = 0;
  int FStartColumn = 0;
  std::size_t FPosition = 0;
  int FLine = 0;
  int FColumn = 0;
  bool FLineBreak = false;
  int FTabSize = 2;
  std::vector<TSavedPosition> FMarks;
  std::optional<std::string> FComment;
};

}  // namespace zb
