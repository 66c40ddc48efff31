/*
 * TEntryStream walks an entry body while keeping a 0-based line and column. Advance steps one
 * character, and Settle then normalizes the new position. Settle widens the column at a tab, turns
 * a line end (CR LF, CR or LF) into one pending blank, and folds a backslash-continued line into
 * the next one. Mark and Restore keep a stack of saved positions. Streams come from raw text, from
 * a file through the file manager, or from the first entry of a text.
 */
#include "library/CompEntryStream.h"

#include "library/CompFileManager.h"
#include "shell/CommonText.h"
#include "shell/GenSetup.h"

namespace zb {
namespace {

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

TEntryStream::TEntryStream(std::string text, int line, int column)
    : FText(std::move(text)), FStartLine(line), FStartColumn(column), FLine(line), FColumn(column) {
  // The tab width comes from the editor settings; Settle then normalizes the first character
  // before anything reads it.
  FTabSize = ConfigManager().Editor.TabSize;
  Settle();
}

TEntryStream::TEntryStream(const std::string& fileName, const std::string& entryName) {
  TEntryCollection* collection = nullptr;
  try {
    // The file manager's own message is replaced by one that names the entry as well.
    collection = &FileManager().Open(fileName);
  } catch (const EEntryError&) {
    throw EEntryError(FormatText("Could not open '%s' in '%s'", entryName.c_str(), fileName.c_str()));
  }
  // TRelease gives back the use count taken by Open on every exit, including the throws below.
  struct TRelease {
    TEntryCollection* Collection;
    ~TRelease() { FileManager().Release(*Collection); }
  } release{collection};
  // The collection's lock is held while the entry is looked up and its stream copied out.
  TScopedLock lock(collection->CriticalSection());
  int index = collection->IndexOf(entryName);
  if (index < 0)
    throw EEntryError(FormatText("Could not open '%s' in '%s'", entryName.c_str(), fileName.c_str()));
  *this = collection->GetStream(index);
}

TEntryStream TEntryStream::FromEntryText(std::string_view text) {
  TEntryReader reader{std::string(text), true};
  if (reader.Count() == 0) throw EEntryError("No entries available on stream");
  return reader.GetStream(0);
}

void TEntryStream::SetTabSize(int tabSize) {
  FTabSize = tabSize;
  // Columns already computed depend on the old tab width, so reading restarts from the start
  // position and all marks are dropped.
  FPosition = 0;
  FLine = FStartLine;
  FColumn = FStartColumn;
  FLineBreak = false;
  FMarks.clear();
  Settle();
}

void TEntryStream::Advance() {
  if (AtEnd()) return;
  // Settle has already moved the position past the line end, so consuming the pending blank only
  // clears the flag.
  if (FLineBreak) {
    FLineBreak = false;
  } else {
    ++FPosition;
    ++FColumn;
  }
  Settle();
}

void TEntryStream::Settle() {
  const int tabWidth = std::max(FTabSize, 1);
  while (!FLineBreak && FPosition < FText.size()) {
    char c = FText[FPosition];
    if (c == '\t') {
      // The tab gets width - 1 columns here and Advance adds the last one. Example: with width 4,
      // a tab at column 0 reads as column 3 and the next character as column 4.
      FColumn += tabWidth - 1;
      return;
    }
    if (IsLineEnd(c)) {
      // CR LF counts as a single line break.
      FPosition += (c == '\r' && FPosition + 1 < FText.size() && FText[FPosition + 1] == '\n') ? 2 : 1;
      ++FLine;
      FColumn = 0;
      FLineBreak = true;
      return;
    }
    if (c != '\\') return;
    std::size_t p = FPosition + 1;
    while (p < FText.size() && IsAsciiBlank(FText[p])) ++p;
    // The backslash joins lines only when nothing but blanks and tabs stand before the line end.
    if (p >= FText.size() || !IsLineEnd(FText[p])) return;  // an ordinary backslash
    p += (FText[p] == '\r' && p + 1 < FText.size() && FText[p + 1] == '\n') ? 2 : 1;
    ++FLine;
    FColumn = 0;
    while (p < FText.size() && IsAsciiBlank(FText[p])) {
      // The joined line's indentation sets the column, with a tab counting its full width. The
      // outer loop then looks at the first character after the indentation, which may itself be a
      // line end or another backslash.
      FColumn += FText[p] == '\t' ? tabWidth : 1;
      ++p;
    }
    FPosition = p;
  }
}

void TEntryStream::SkipLine() {
  while (!AtEnd() && !FLineBreak) Advance();
}

void TEntryStream::SkipPhysicalLine() {
  if (FLineBreak) return;
  const int tabWidth = std::max(FTabSize, 1);
  // Moves over raw characters without Settle, so a trailing backslash does not join the next line.
  // Settle then turns the line end into the pending blank.
  while (FPosition < FText.size() && !IsLineEnd(FText[FPosition])) {
    ++FPosition;
    ++FColumn;
    if (FPosition < FText.size() && FText[FPosition] == '\t') FColumn += tabWidth - 1;
  }
  Settle();
}

void TEntryStream::Mark() { FMarks.push_back({FPosition, FLine, FColumn, FLineBreak}); }

void TEntryStream::Restore() {
  if (FMarks.empty()) return;
  const TSavedPosition& saved = FMarks.back();
  FPosition = saved.Position;
  FLine = saved.Line;
  FColumn = saved.Column;
  FLineBreak = saved.LineBreak;
  FMarks.pop_back();
}

void TEntryStream::DropMark() {
  if (!FMarks.empty()) FMarks.pop_back();
}

const std::string& TEntryStream::Comment() {
  if (!FComment) FComment = EntryComment(FText);
  return *FComment;
}

}  // namespace zb
