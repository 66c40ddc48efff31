/*
 * Reads and rewrites entry files, texts of entries written as "Name (info) {" body "}".
 * ScanEntries turns source bytes into TEntryData records holding offsets. Bodies are read at Parse
 * or later through LoadEntryText, which first checks the stamp taken at Parse. Title, author, date
 * and comment are derived from the body on first request through ScanKeys and cached in the entry.
 * Every change goes through Rewrite: read all, rescan, let an edit function build new content,
 * commit, reparse, then ReportChange. Sources are a file descriptor (TEntryFile) or a string with
 * a version counter (TEntryReader, TVirtualEntryFile).
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "library/CompEntries.h"
#include "library/CompEntryCompression.h"
#include "library/CompEntryStream.h"
#include "library/CompFileManager.h"
#include "shell/GenSetup.h"

namespace zb {
namespace {

// ScanEntries carries its line and body state across blocks, so entries may span block boundaries.
constexpr std::size_t kBlockSize = 4096;

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
bool IsWordChar(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

[[noreturn]] void ThrowCouldNotOpen(const std::string& name) {
  throw EEntryError(FormatText("Could not open '%s'", name.c_str()));
}

[[noreturn]] void ThrowEntryMissing(const std::string& entry, const std::string& file) {
  throw EEntryError(FormatText("Could not open '%s' in '%s'", entry.c_str(), file.c_str()));
}

// ---------------------------------------------------------------- parsing

// The header of an entry on a line that ends with "{": the name is empty when no
// entry starts there.
struct THeader {
  std::string Name;
  std::string Info;
  std::size_t NameStart = 0;
};

THeader ExamineHeader(std::string_view line) {
  // The line always ends with the "{" just appended. For "  Name1 (some info) {" it gives Info
  // "some info", Name "Name1" and NameStart 2. A lone "{" gives an empty name. The name also stops
  // at "}", so "} Next {" starts an entry on the same line.
  THeader header;
  std::size_t end = line.size() - 1;  // the brace
  while (end > 0 && IsAsciiBlank(line[end - 1])) --end;
  if (end > 0 && line[end - 1] == ')') {
    std::size_t open = line.rfind('(', end - 1);
    if (open != std::string_view::npos) {
      header.Info = std::string(TrimBlanks(line.substr(open + 1, end - 1 - (open + 1))));
      end = open;
      while (end > 0 && IsAsciiBlank(line[end - 1])) --end;
    }
  }
  std::size_t start = end;
  while (start > 0 && !IsAsciiBlank(line[start - 1]) && line[start - 1] != '}') --start;
  header.Name = std::string(line.substr(start, end - start));
  header.NameStart = start;
  return header;
}

// Splits the bytes into entries (the rules are those of the file format: see
// the header). Reads in 4096-byte blocks and keeps only the current line.
std::vector<std::unique_ptr<TEntryData>> ScanEntries(TEntrySourceStream& source) {
  std::vector<std::unique_ptr<TEntryData>> items;
  std::array<char, kBlockSize> block;
  std::string line;
  std::uint64_t lineStart = 0;
  std::uint64_t offset = 0;
  int lineNumber = 0;
  bool comment = false;
  bool afterCR = false;
  // Tracks the characters just after an entry's opening brace, so a brace that ends its line moves
  // the body to the next line and a CR LF there is skipped whole.
  enum class TBodyState { None, AfterBrace, AfterBraceCR } bodyState = TBodyState::None;
  std::unique_ptr<TEntryData> open;
  for (;;) {
    std::size_t count = source.ReadAt(offset, block.data(), block.size());
    if (count == 0) break;
    for (std::size_t k = 0; k < count; ++k, ++offset) {
      char c = block[k];
      // Example "A {\r\n" with the brace at offset 2: BodyStart is 3, then 4 at the CR, then 5 at
      // the LF.
      if (bodyState == TBodyState::AfterBraceCR) {
        bodyState = TBodyState::None;
        if (c == '\n') open->BodyStart = offset + 1;
      } else if (bodyState == TBodyState::AfterBrace) {
        bodyState = TBodyState::None;
        if (IsLineEnd(c)) {
          // A brace that ends its line: the body starts on the next line.
          open->BodyStart = offset + 1;
          open->Line = lineNumber + 1;
          open->Column = 0;
          if (c == '\r') bodyState = TBodyState::AfterBraceCR;
        }
      }
      // The LF of a CR LF pair is the same line break, so lineNumber counts it once.
      if (afterCR) {
        afterCR = false;
        if (c == '\n') {
          lineStart = offset + 1;
          continue;
        }
      }
      if (IsLineEnd(c)) {
        ++lineNumber;
        comment = false;
        line.clear();
        lineStart = offset + 1;
        afterCR = c == '\r';
        continue;
      }
      // Comment characters still go into the line, but the continue below keeps braces after ";"
      // from opening or closing entries.
      line += c;
      if (comment) continue;
      if (c == ';') {
        comment = true;
      } else if (c == '{') {
        THeader header = ExamineHeader(line);
        // A nameless brace is ignored. A named one while an entry is open replaces it, and the
        // unfinished one is dropped.
        if (header.Name.empty()) continue;
        open = std::make_unique<TEntryData>();
        open->Name = std::move(header.Name);
        open->Info = std::move(header.Info);
        open->EntryStart = lineStart + header.NameStart;
        open->BodyStart = offset + 1;
        open->Line = lineNumber;
        // The column just after the brace, used with Line as the body's start position.
        open->Column = static_cast<int>(line.size());
        bodyState = TBodyState::AfterBrace;
      } else if (c == '}' && open) {
        open->BodyLength = offset - open->BodyStart;
        items.push_back(std::move(open));
        bodyState = TBodyState::None;
      }
    }
  }
  return items;
}

// Whether a plain body would not read back as one entry body: a "}" outside a
// comment ends the entry, a "{" with a name before it starts another one.
bool BodyBreaksEntry(std::string_view body) {
  std::string line;
  bool comment = false;
  for (char c : body) {
    if (IsLineEnd(c)) {
      line.clear();
      comment = false;
      continue;
    }
    line += c;
    if (comment) continue;
    if (c == ';') comment = true;
    if (c == '}') return true;
    if (c == '{' && !ExamineHeader(line).Name.empty()) return true;
  }
  return false;
}

bool EndsWithLineBreak(std::string_view text) { return !text.empty() && text.back() == '\n'; }

// ---------------------------------------------------------------- sources

class TMemorySourceStream : public TEntrySourceStream {
 public:
  // Stamp reports the version in Size, so each Commit, which bumps the version, changes the stamp.
  // Replace alone leaves FText unchanged.
  TMemorySourceStream(std::string& text, std::uint64_t& version) : FText(text), FVersion(version) {}
  std::size_t ReadAt(std::uint64_t offset, char* buffer, std::size_t size) override {
    if (offset >= FText.size()) return 0;
    std::size_t count = std::min<std::size_t>(size, FText.size() - offset);
    std::memcpy(buffer, FText.data() + offset, count);
    return count;
  }
  std::uint64_t Size() override { return FText.size(); }
  TEntryStamp Stamp() override {
    TEntryStamp stamp;
    stamp.Exists = true;
    stamp.Size = FVersion;
    return stamp;
  }
  void Replace(std::string content) override { FPending = std::move(content); }
  void Commit() override {
    if (!FPending) return;
    FText = std::move(*FPending);
    FPending.reset();
    ++FVersion;
  }

 private:
  std::string& FText;
  std::uint64_t& FVersion;
  std::optional<std::string> FPending;
};

// All fields come from one stat result, so they describe the same file state.
TEntryStamp StampOf(const struct stat& st) {
  TEntryStamp stamp;
  stamp.Exists = true;
  stamp.Seconds = st.st_mtim.tv_sec;
  stamp.Nanoseconds = st.st_mtim.tv_nsec;
  stamp.Size = static_cast<std::uint64_t>(st.st_size);
  stamp.Inode = st.st_ino;
  stamp.Device = st.st_dev;
  return stamp;
}

// A file read through one descriptor (so the stamp describes exactly the bytes
// read); a replacement is written through the safe file stream on Commit.
class TFileSourceStream : public TEntrySourceStream {
 public:
  TFileSourceStream(std::string fileName, int handle, const struct stat& st)
      : FFileName(std::move(fileName)), FHandle(handle), FStamp(StampOf(st)) {}
  // A missing file that a write will create.
  explicit TFileSourceStream(std::string fileName) : FFileName(std::move(fileName)) {}
  ~TFileSourceStream() override {
    if (FHandle >= 0) ::close(FHandle);
  }
  std::size_t ReadAt(std::uint64_t offset, char* buffer, std::size_t size) override {
    if (FHandle < 0) return 0;
    for (;;) {
      // pread takes its own offset, so reads share no file position. It is retried on EINTR, and 0
      // means end of file.
      ssize_t count = ::pread(FHandle, buffer, size, static_cast<off_t>(offset));
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno != EINTR)
        throw EEntryError(FormatText("Could not read '%s'. The file is corrupted", FFileName.c_str()));
    }
  }
  // The size recorded at open, not the file's current size.
  std::uint64_t Size() override { return FStamp.Size; }
  TEntryStamp Stamp() override { return FStamp; }
  void Replace(std::string content) override { FPending = std::move(content); }
  void Commit() override {
    if (!FPending) return;
    try {
      // The pending text is dropped only after a successful write, and file errors reach callers
      // as EEntryError.
      WriteWholeFile(FFileName, *FPending);
    } catch (const EFileError& e) {
      throw EEntryError(e.what());
    }
    FPending.reset();
  }

 private:
  std::string FFileName;
  int FHandle = -1;
  TEntryStamp FStamp;
  std::optional<std::string> FPending;
};

TEntryStamp FileStamp(const std::string& fileName) {
  struct stat st;
  // A path that cannot be stat'ed gives a default stamp, the same value Parse records when it
  // cannot open the file.
  if (::stat(fileName.c_str(), &st) != 0) return {};
  return StampOf(st);
}

// ---------------------------------------------------------------- key lookups

struct TKeyItem {
  bool Header = false;
  std::string Name;       // header or key, as written
  std::size_t Start = 0;  // header: the word; key: the value's first character
  std::size_t End = 0;    // header: after the ":"; key: after the value (closing quote included)
  std::string Value;      // without quotes, continuation lines joined
};

// Reads a quoted value starting at the quote; returns the position after it.
std::size_t ReadQuoted(std::string_view text, std::size_t pos, std::string& value) {
  // Example: value text abc and a backslash at a line end, then a line "  def" and a quote. The
  // backslash is cut, the break and leading blanks are skipped, and the value is "abc def".
  // Without a backslash the value ends at the line end and no quote is consumed.
  ++pos;
  while (pos < text.size() && text[pos] != '"') {
    char c = text[pos];
    if (IsLineEnd(c)) {
      // The value continues when its line ends with "\" before trailing blanks.
      std::size_t back = value.size();
      while (back > 0 && IsAsciiBlank(value[back - 1])) --back;
      if (back == 0 || value[back - 1] != '\\') return pos;  // unterminated: ends at the line end
      value.resize(back - 1);
      pos += (c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
      while (pos < text.size() && IsAsciiBlank(text[pos])) ++pos;
      continue;
    }
    value += c;
    ++pos;
  }
  return pos < text.size() ? pos + 1 : pos;
}

// Block headers and key=value items outside comments, in text order.
std::vector<TKeyItem> ScanKeys(std::string_view text) {
  std::vector<TKeyItem> items;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    // Comments and stray quoted strings are skipped, so ";", "=" or ":" inside them never make
    // items.
    if (c == ';') {
      while (pos < text.size() && !IsLineEnd(text[pos])) ++pos;
      continue;
    }
    if (c == '"') {
      std::string ignored;
      pos = ReadQuoted(text, pos, ignored);
      continue;
    }
    if (!IsWordChar(c)) {
      ++pos;
      continue;
    }
    std::size_t start = pos;
    while (pos < text.size() && IsWordChar(text[pos])) ++pos;
    std::string_view word = text.substr(start, pos - start);
    // A header is a word of letters only, directly followed by ":". For "fractal:" Start is at the
    // "f" and End is after the ":".
    if (pos < text.size() && text[pos] == ':' && std::all_of(word.begin(), word.end(), IsAsciiLetter)) {
      items.push_back({true, std::string(word), start, pos + 1, {}});
      ++pos;
      continue;
    }
    std::size_t k = pos;
    while (k < text.size() && IsAsciiBlank(text[k])) ++k;
    // A word followed by neither ":" nor "=" is skipped; pos is already past it.
    if (k >= text.size() || text[k] != '=') continue;
    ++k;
    while (k < text.size() && IsAsciiBlank(text[k])) ++k;
    TKeyItem item{false, std::string(word), k, k, {}};
    if (k < text.size() && text[k] == '"') {
      item.End = ReadQuoted(text, k, item.Value);
    } else {
      std::size_t e = k;
      while (e < text.size() && !IsAsciiBlank(text[e]) && !IsLineEnd(text[e])) ++e;
      item.Value = std::string(text.substr(k, e - k));
      item.End = e;
    }
    // Scanning resumes after the value, so its contents are never read as keys.
    pos = item.End;
    items.push_back(std::move(item));
  }
  return items;
}

bool IsWantedBlock(std::string_view name, const std::vector<std::string_view>& blocks) {
  return std::any_of(blocks.begin(), blocks.end(), [&](std::string_view b) { return NamesEqual(b, name); });
}

// Title reads title= from the first of these blocks, and SetTitle writes into it.
const std::vector<std::string_view> kTitleBlocks = {"FRACTAL", "GRADIENT", "ALPHA", "OPACITY", "DEFAULT"};
const std::vector<std::string_view> kUseBlocks = {"TRANSFORM", "FORMULA", "INSIDE", "OUTSIDE"};

bool AnyValueContains(std::string_view text, std::string_view key, std::string_view part) {
  // Both sides are uppercased with NameUpper, and the match is a substring of any entry= or
  // filename= value inside kUseBlocks blocks.
  const std::string upperPart = NameUpper(part);
  for (const std::string& value : FindEntryKeyValues(text, kUseBlocks, key))
    if (NameUpper(value).find(upperPart) != std::string::npos) return true;
  return false;
}

// ---------------------------------------------------------------- dates

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so a leap day falls at the end of
  // the counted year. Each 400-year era is 146097 days.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month must be 1..12; DateSerial checks it before calling.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

double DateSerial(int year, int month, int day) {
  // An invalid or out-of-range date answers 0, the same value ReadEntryDate uses for no date.
  // Valid dates count days from the fixed base day subtracted below.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return 0;
  return static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                             DaysFromCivil(1899, 12, 30));
}

bool ReadNumber(std::string_view text, std::size_t& pos, int& value) {
  std::size_t start = pos;
  value = 0;
  // At most six digits are read, so value stays below 1000000. A seventh digit makes the read
  // fail.
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 6)
    value = value * 10 + (text[pos++] - '0');
  return pos > start && (pos >= text.size() || text[pos] < '0' || text[pos] > '9');
}

}  // namespace

// ---------------------------------------------------------------- free functions

std::string TEntrySourceStream::ReadAll() {
  std::string content;
  std::array<char, 65536> buffer;
  for (;;) {
    // Offsets follow content.size(), so reading stops at the first empty read; an empty source
    // gives an empty string.
    std::size_t count = ReadAt(content.size(), buffer.data(), buffer.size());
    if (count == 0) return content;
    content.append(buffer.data(), count);
  }
}

std::string EntryComment(std::string_view text) {
  // Example: "; first", an empty line, ";second", then "x=1" gives "first\r\nsecond". Empty lines
  // are skipped, and the first line not starting with ";" ends the comment.
  std::string comment;
  bool first = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && !IsLineEnd(text[end])) ++end;
    std::string_view line = text.substr(pos, end - pos);
    std::size_t next = end;
    if (next < text.size())
      next += (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') ? 2 : 1;
    std::size_t k = 0;
    while (k < line.size() && IsAsciiBlank(line[k])) ++k;
    if (k < line.size()) {
      if (line[k] != ';') break;
      ++k;
      while (k < line.size() && IsAsciiBlank(line[k])) ++k;
      if (!first) comment += "\r\n";
      comment += line.substr(k);
      first = false;
    }
    pos = next;
  }
  return comment;
}

std::vector<std::string> FindEntryKeyValues(std::string_view text,
                                            const std::vector<std::string_view>& blocks,
                                            std::string_view key) {
  std::vector<std::string> values;
  bool wanted = false;
  // Each header turns collecting on or off, so keys before any header are never taken; every match
  // is kept in text order.
  for (TKeyItem& item : ScanKeys(text)) {
    if (item.Header)
      wanted = IsWantedBlock(item.Name, blocks);
    else if (wanted && NamesEqual(item.Name, key))
      values.push_back(std::move(item.Value));
  }
  return values;
}

double ReadEntryDate(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  text = TrimBlanks(text);
  std::size_t pos = 0;
  int month = 0, day = 0, year = 0;
  // Two forms: a full month name, day and year separated by blanks, commas or periods, or
  // month/day/year digits. Anything left after the year gives 0.
  if (!text.empty() && IsAsciiLetter(text[0])) {
    while (pos < text.size() && IsAsciiLetter(text[pos])) ++pos;
    std::string_view name = text.substr(0, pos);
    for (std::size_t i = 0; i < kMonths.size(); ++i)
      if (NamesEqual(kMonths[i], name)) month = static_cast<int>(i) + 1;
    // The name must match one of the twelve under NamesEqual; other words give 0.
    if (month == 0) return 0;
    auto skipSeparators = [&] {
      while (pos < text.size() && (IsAsciiBlank(text[pos]) || text[pos] == ',' || text[pos] == '.')) ++pos;
    };
    skipSeparators();
    if (!ReadNumber(text, pos, day)) return 0;
    skipSeparators();
  } else {
    if (!ReadNumber(text, pos, month) || pos >= text.size() || text[pos++] != '/') return 0;
    if (!ReadNumber(text, pos, day) || pos >= text.size() || text[pos++] != '/') return 0;
  }
  std::size_t yearStart = pos;
  if (!ReadNumber(text, pos, year)) return 0;
  // Two-digit years: 50 to 99 are 1950 to 1999, 0 to 49 are 2000 to 2049.
  if (pos - yearStart <= 2) year += year < 50 ? 2000 : 1900;
  if (!TrimBlanks(text.substr(pos)).empty()) return 0;
  return DateSerial(year, month, day);
}

std::string MakeEntryName(std::string_view title) {
  static constexpr std::string_view kDropped = "\t ():;{}";
  std::string name;
  bool upper = false;
  // Each dropped character makes the next kept one uppercase: "my fractal (v2)" becomes
  // "myFractalV2". Nothing kept gives "Default".
  for (char c : title) {
    if (kDropped.find(c) != std::string_view::npos) {
      upper = true;
      continue;
    }
    name += upper ? UpperAscii(c) : c;
    upper = false;
  }
  return name.empty() ? "Default" : name;
}

std::string TitleFromEntryName(std::string_view name) {
  std::string title(name);
  std::replace(title.begin(), title.end(), '_', ' ');
  return title;
}

bool IsValidEntryName(std::string_view name) {
  // Rejects empty names, characters below 32, spaces and the characters that structure a header
  // line.
  if (name.empty()) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 32 || c == ' ' ||
        std::string_view("{}();").find(c) != std::string_view::npos)
      return false;
  return true;
}

// ---------------------------------------------------------------- TEntryData

void TEntryData::EnsureText() {
  // Called with the collection's lock held. LoadEntryText throws when the source changed since
  // Parse.
  if (!FText) Collection->LoadEntryText(*this);
}

const std::string& TEntryData::Text() {
  TScopedLock lock(Collection->CriticalSection());
  EnsureText();
  return *FText;
}

bool TEntryData::Compressed() {
  TScopedLock lock(Collection->CriticalSection());
  EnsureText();
  return FCompressed;
}

const std::string& TEntryData::Title() {
  TScopedLock lock(Collection->CriticalSection());
  // Falls back to the entry name. The result is cached for this entry object; Parse creates new
  // entries.
  if (!FTitle) {
    EnsureText();
    std::string title = Name;
    bool wanted = false;
    for (TKeyItem& item : ScanKeys(*FText)) {
      if (item.Header) {
        wanted = IsWantedBlock(item.Name, kTitleBlocks);
      } else if (wanted && NamesEqual(item.Name, "title")) {
        title = std::move(item.Value);
        break;
      }
    }
    FTitle = std::move(title);
  }
  return *FTitle;
}

const std::string& TEntryData::Author() {
  TScopedLock lock(Collection->CriticalSection());
  if (!FAuthor) {
    EnsureText();
    std::string author;
    for (const std::string& value : FindEntryKeyValues(*FText, {"FRACTAL"}, "author"))
      if (!value.empty()) {
        author = value;
        break;
      }
    // Without a non-empty author=, uses the text before the first ";" of the first credits= value.
    // Credits without ";" leave the author empty.
    if (author.empty()) {
      std::vector<std::string> credits = FindEntryKeyValues(*FText, {"FRACTAL"}, "credits");
      if (!credits.empty()) {
        std::size_t semicolon = credits.front().find(';');
        if (semicolon != std::string::npos)
          author = std::string(TrimBlanks(credits.front().substr(0, semicolon)));
      }
    }
    FAuthor = std::move(author);
  }
  return *FAuthor;
}

double TEntryData::Date() {
  TScopedLock lock(Collection->CriticalSection());
  if (!FDate) {
    EnsureText();
    double date = 0;
    std::vector<std::string> credits = FindEntryKeyValues(*FText, {"FRACTAL"}, "credits");
    // Example credits "Name;date text;more" parses "date text". When credits exist, created= is
    // never read, even if credits holds no ";".
    if (!credits.empty()) {
      std::string_view value = credits.front();
      std::size_t first = value.find(';');
      if (first != std::string_view::npos) {
        std::string_view rest = value.substr(first + 1);
        date = ReadEntryDate(rest.substr(0, rest.find(';')));
      }
    } else {
      std::vector<std::string> created = FindEntryKeyValues(*FText, {"FRACTAL"}, "created");
      if (!created.empty()) date = ReadEntryDate(created.front());
    }
    FDate = date;
  }
  return *FDate;
}

const std::string& TEntryData::Comment() {
  TScopedLock lock(Collection->CriticalSection());
  if (!FComment) {
    EnsureText();
    FComment = EntryComment(*FText);
  }
  return *FComment;
}

bool TEntryData::UsesEntry(std::string_view text) {
  TScopedLock lock(Collection->CriticalSection());
  EnsureText();
  // Case-insensitive substring of any entry= value in the use blocks.
  return AnyValueContains(*FText, "entry", text);
}

bool TEntryData::UsesFile(std::string_view text) {
  TScopedLock lock(Collection->CriticalSection());
  EnsureText();
  return AnyValueContains(*FText, "filename", text);
}

// ---------------------------------------------------------------- TEntryCollection

TEntryCollection::~TEntryCollection() = default;

int TEntryCollection::Count() {
  TScopedLock lock(FLock);
  return static_cast<int>(FItems.size());
}

TEntryData& TEntryCollection::Items(int index) {
  TScopedLock lock(FLock);
  // An out-of-range index throws instead of answering an empty entry.
  if (index < 0 || index >= static_cast<int>(FItems.size()))
    throw EEntryError(FormatText("List index out of bounds (%d)", index));
  return *FItems[static_cast<std::size_t>(index)];
}

int TEntryCollection::IndexOf(std::string_view name) {
  TScopedLock lock(FLock);
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (NamesEqual(FItems[i]->Name, name)) return static_cast<int>(i);
  return -1;
}

int TEntryCollection::IndexOfTitle(std::string_view title) {
  TScopedLock lock(FLock);
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (NamesEqual(FItems[i]->Title(), title)) return static_cast<int>(i);
  return -1;
}

TEntryStream TEntryCollection::GetStream(int index) {
  TScopedLock lock(FLock);
  // FLock is already held when Items and the entry accessors lock again, so the lock must allow
  // its holder to re-enter.
  TEntryData& entry = Items(index);
  TEntryStream stream(entry.Text(), entry.Line, entry.Column);
  stream.EntryName = entry.Name;
  stream.EntryInfo = entry.Info;
  stream.Compressed = entry.Compressed();
  return stream;
}

std::string TEntryCollection::UniqueName(std::string_view name) {
  TScopedLock lock(FLock);
  std::string candidate(name);
  // Suffixes go onto the original name: Name, Name1, Name2 and so on.
  for (int n = 1; IndexOf(candidate) >= 0; ++n) candidate = std::string(name) + std::to_string(n);
  return candidate;
}

void TEntryCollection::SetLoadTexts(bool loadTexts) {
  TScopedLock lock(FLock);
  FLoadTexts = loadTexts;
}

void TEntryCollection::Parse() {
  TScopedLock lock(FLock);
  // Items and stamp are reset before opening, so an unreadable source leaves an empty list.
  // FParsed is still set, so ParseIfNeeded waits for a stamp change.
  FItems.clear();
  FParsed = true;
  FTextsLoaded = FLoadTexts;
  FStamp = {};
  std::unique_ptr<TEntrySourceStream> stream = OpenStream(TEntryOpenMode::Read);
  if (!stream) return;
  // The stamp comes from the stream that is scanned, so offsets and stamp describe the same bytes.
  FStamp = stream->Stamp();
  try {
    FItems = ScanEntries(*stream);
    for (std::size_t i = 0; i < FItems.size(); ++i) {
      FItems[i]->Collection = this;
      FItems[i]->Index = static_cast<int>(i);
    }
    if (FLoadTexts)
      for (auto& item : FItems) {
        // A short read leaves a shorter body. A body that DecompressEntryText accepts is stored
        // decompressed and marked compressed.
        std::string stored(item->BodyLength, '\0');
        std::size_t count = stream->ReadAt(item->BodyStart, stored.data(), stored.size());
        stored.resize(count);
        std::string text;
        item->FCompressed = DecompressEntryText(stored, text);
        item->FText = item->FCompressed ? std::move(text) : std::move(stored);
      }
  } catch (const EEntryError&) {
    // A read error empties the list but keeps the stamp, so ParseIfNeeded does not retry until the
    // source changes.
    FItems.clear();
  }
}

void TEntryCollection::ParseIfNeeded() {
  TScopedLock lock(FLock);
  // Reparses when never parsed, when the source changed, or when texts are now wanted but were not
  // loaded.
  if (!FParsed || HasChanged() || (FLoadTexts && !FTextsLoaded)) Parse();
}

void TEntryCollection::LoadEntryText(TEntryData& entry) {
  TScopedLock lock(FLock);
  std::unique_ptr<TEntrySourceStream> stream = OpenStream(TEntryOpenMode::Read);
  // The offsets belong to the bytes last parsed; a file changed since then must be
  // parsed again (the file manager does so at its next Open).
  if (!stream || stream->Stamp() != FStamp) ThrowEntryMissing(entry.Name, FFileName);
  // Reads only this entry's stored bytes at the parsed offsets, decompressing them when they are
  // compressed.
  std::string stored(entry.BodyLength, '\0');
  std::size_t count = stream->ReadAt(entry.BodyStart, stored.data(), stored.size());
  stored.resize(count);
  std::string text;
  entry.FCompressed = DecompressEntryText(stored, text);
  entry.FText = entry.FCompressed ? std::move(text) : std::move(stored);
}

// Commit writes any pending replacement; the stream is destroyed here, closing its descriptor.
void TEntryCollection::CloseStream(std::unique_ptr<TEntrySourceStream> stream) { stream->Commit(); }

void TEntryCollection::Rewrite(const TEditFunction& edit) {
  {
    TScopedLock lock(FLock);
    // Write mode gives an empty stream for a missing file, which Commit creates, and throws for
    // other failures.
    std::unique_ptr<TEntrySourceStream> stream = OpenStream(TEntryOpenMode::Write);
    std::string content = stream->ReadAll();
    // The memory stream needs a mutable string, so entries are scanned from a copy; their offsets
    // match content.
    std::string copy = content;
    std::uint64_t version = 0;
    TMemorySourceStream memory(copy, version);
    std::vector<std::unique_ptr<TEntryData>> entries = ScanEntries(memory);
    stream->Replace(edit(content, entries));
    CloseStream(std::move(stream));
    Parse();
  }
  // Reported after the lock is released, so the file manager reacts outside FLock.
  ReportChange();
}

std::string TEntryCollection::ComposeEntry(std::string_view body, std::string_view name, bool compress,
                                           std::string_view info) {
  if (!IsValidEntryName(name))
    throw EEntryError(FormatText("Invalid entry name '%s'", std::string(name).c_str()));
  for (char c : info)
    if (IsLineEnd(c) || std::string_view("{}();").find(c) != std::string_view::npos)
      throw EEntryError(FormatText("Invalid information text '%s'", std::string(info).c_str()));
  std::string stored = compress ? CompressEntryText(body) : std::string(body);
  // Checked on the stored form, since compressed text is what the file will hold.
  if (BodyBreaksEntry(stored))
    throw EEntryError(
        FormatText("The text of entry '%s' holds a brace outside a comment", std::string(name).c_str()));
  std::string text(name);
  std::string_view trimmedInfo = TrimBlanks(info);
  if (!trimmedInfo.empty()) {
    text += " (";
    text += trimmedInfo;
    text += ") {";
  } else {
    text += " {";
  }
  text += "\r\n";
  text += stored;
  // Name "A", no info, body "x=1" gives "A {\r\nx=1\r\n}\r\n". A body already ending in a line
  // break gets "}\r\n" directly.
  text += EndsWithLineBreak(stored) ? "}\r\n" : "\r\n}\r\n";
  return text;
}

namespace {

// Appends a composed entry after the content's trailing blank space.
void AppendEntryText(std::string& content, const std::string& entry) {
  std::size_t end = content.size();
  while (end > 0 && (IsAsciiBlank(content[end - 1]) || IsLineEnd(content[end - 1]))) --end;
  content.resize(end);
  if (!content.empty()) content += "\r\n\r\n";
  content += entry;
}

// The entry of a fresh parse that an index of the last parse meant.
TEntryData& Relocate(std::vector<std::unique_ptr<TEntryData>>& entries, int index, const std::string& name,
                     const std::string& fileName) {
  // The file may have changed since the index was taken. The same index is used if its name still
  // matches exactly, else the first entry with that name; with neither, it throws.
  if (index >= 0 && index < static_cast<int>(entries.size()) &&
      entries[static_cast<std::size_t>(index)]->Name == name)
    return *entries[static_cast<std::size_t>(index)];
  for (auto& entry : entries)
    if (entry->Name == name) return *entry;
  ThrowEntryMissing(name, fileName);
}

void RemoveEntryBytes(std::string& content, std::vector<std::unique_ptr<TEntryData>>& entries,
                      const TEntryData& entry) {
  // Entries are in file order, so the removal runs from this entry's name to the next entry's
  // name, or to the end. Text between them goes with it.
  std::uint64_t end = content.size();
  for (auto& other : entries)
    if (other->EntryStart > entry.EntryStart) {
      end = other->EntryStart;
      break;
    }
  content.erase(entry.EntryStart, end - entry.EntryStart);
}

}  // namespace

void TEntryCollection::AddEntry(std::string_view body, std::string_view name, TEntryStoreMode mode,
                                std::string_view info) {
  // Composed before Rewrite, so an invalid name or body throws before the file is opened.
  std::string entry = ComposeEntry(body, name, mode == TEntryStoreMode::Compressed, info);
  Rewrite([&](const std::string& content, std::vector<std::unique_ptr<TEntryData>>&) {
    std::string updated = content;
    AppendEntryText(updated, entry);
    return updated;
  });
}

void TEntryCollection::AddEntry(const TEntryStream& body, std::string_view name, TEntryStoreMode mode,
                                std::string_view info) {
  // AsSource keeps the source stream's compression.
  bool compress =
      mode == TEntryStoreMode::Compressed || (mode == TEntryStoreMode::AsSource && body.Compressed);
  AddEntry(body.Text(), name, compress ? TEntryStoreMode::Compressed : TEntryStoreMode::Plain, info);
}

void TEntryCollection::DeleteEntry(int index) {
  // The name is taken now so Relocate can find the entry in the rescanned file.
  std::string name = Items(index).Name;
  Rewrite([&](const std::string& content, std::vector<std::unique_ptr<TEntryData>>& entries) {
    std::string updated = content;
    RemoveEntryBytes(updated, entries, Relocate(entries, index, name, FFileName));
    return updated;
  });
}

bool TEntryCollection::SetTitle(int index, std::string_view title) {
  std::filesystem::path path(FFileName);
  // .par files answer false unchanged, as does a text with no title block.
  if (NamesEqual(path.extension().string(), ".par")) return false;
  std::string text, name, info;
  bool compressed = false;
  {
    TScopedLock lock(FLock);
    TEntryData& entry = Items(index);
    text = entry.Text();
    compressed = entry.Compressed();
    name = entry.Name;
    info = entry.Info;
  }

  std::string cleanTitle;
  for (char c : title)
    if (c != '"' && !IsLineEnd(c)) cleanTitle += c;
  std::vector<TKeyItem> items = ScanKeys(text);
  auto header = std::find_if(items.begin(), items.end(), [](const TKeyItem& item) {
    return item.Header && IsWantedBlock(item.Name, kTitleBlocks);
  });
  if (header == items.end()) return false;
  std::string quoted = "\"" + cleanTitle + "\"";
  // The search stops at the next header, so a title in a later block is never changed.
  auto key = std::find_if(header + 1, items.end(),
                          [](const TKeyItem& item) { return item.Header || NamesEqual(item.Name, "title"); });
  if (key != items.end() && !key->Header) {
    // Start..End covers the old value and its quotes, so the whole value is replaced.
    text.replace(key->Start, key->End - key->Start, quoted);
  } else {
    // A new line after the header line, with the line end the text uses there.
    std::size_t lineEnd = header->End;
    while (lineEnd < text.size() && !IsLineEnd(text[lineEnd])) ++lineEnd;
    // Uses LF or a lone CR when the header line ends that way; CR LF otherwise, including when the
    // header line is the last one.
    std::string newline = "\r\n";
    if (lineEnd < text.size() && text[lineEnd] == '\n')
      newline = "\n";
    else if (lineEnd < text.size() && (lineEnd + 1 >= text.size() || text[lineEnd + 1] != '\n'))
      newline = "\r";
    text.insert(lineEnd, newline + "  title=" + quoted);
  }
  std::string composed = ComposeEntry(text, name, compressed, info);
  // The entry is removed and appended, so after this it is the last entry and its index changes.
  Rewrite([&](const std::string& content, std::vector<std::unique_ptr<TEntryData>>& entries) {
    std::string updated = content;
    RemoveEntryBytes(updated, entries, Relocate(entries, index, name, FFileName));
    AppendEntryText(updated, composed);
    return updated;
  });
  return true;
}

// ---------------------------------------------------------------- memory collections

TEntryReader::TEntryReader(std::string text, bool loadTexts) : FText(std::move(text)) {
  SetLoadTexts(loadTexts);
  // Parsing runs at construction, so the entries are ready at once.
  Parse();
}

std::unique_ptr<TEntryReader> TEntryReader::FromFile(const std::string& fileName, bool loadTexts) {
  std::string text;
  try {
    text = ReadWholeFile(fileName);
  } catch (const EFileError&) {
    ThrowCouldNotOpen(fileName);
  }
  auto reader = std::make_unique<TEntryReader>(std::move(text), loadTexts);
  // Set after the parse; only messages such as ThrowEntryMissing use it.
  reader->FFileName = fileName;
  return reader;
}

std::unique_ptr<TEntryReader> TEntryReader::FromStream(TStream& stream, bool loadTexts) {
  std::string text;
  std::array<char, 65536> buffer;
  for (;;) {
    std::size_t count = stream.Read(buffer.data(), buffer.size());
    if (count == 0) break;
    text.append(buffer.data(), count);
  }
  return std::make_unique<TEntryReader>(std::move(text), loadTexts);
}

std::unique_ptr<TEntrySourceStream> TEntryReader::OpenStream(TEntryOpenMode) {
  // Every mode gets the same in-memory stream, and its Commit replaces FText and bumps FVersion.
  return std::make_unique<TMemorySourceStream>(FText, FVersion);
}

std::string TEntryWriter::Text() {
  TScopedLock lock(FLock);
  return FText;
}

void TEntryWriter::SaveToFile(const std::string& fileName) { WriteWholeFile(fileName, Text()); }

void TVirtualEntryFile::SetText(std::string text) {
  {
    TScopedLock lock(FLock);
    FText = std::move(text);
    // The version bump changes the stamp of the next stream before Parse runs.
    ++FVersion;
    Parse();
  }
  ReportChange();
}

std::string TVirtualEntryFile::Text() {
  TScopedLock lock(FLock);
  return FText;
}

void TVirtualEntryFile::ReportChange() { FileManager().FileChanged(FFileName); }

// ---------------------------------------------------------------- TEntryFile

bool TEntryFile::HasChanged() {
  TScopedLock lock(FLock);
  // A fresh stat compared with the stamp from the last Parse.
  return FileStamp(FFileName) != FStamp;
}

bool TEntryFile::Exists() {
  struct stat st;
  // Only a regular file counts.
  return ::stat(FFileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::unique_ptr<TEntrySourceStream> TEntryFile::OpenStream(TEntryOpenMode mode) {
  int handle = ::open(FFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle < 0) {
    // Read mode answers nullptr when the file is missing or not a regular file. Other modes get an
    // empty creating stream for a missing file and throw otherwise. The stream owns the
    // descriptor.
    if (mode != TEntryOpenMode::Read && errno == ENOENT)
      return std::make_unique<TFileSourceStream>(FFileName);
    if (mode == TEntryOpenMode::Read) return nullptr;
    ThrowCouldNotOpen(FFileName);
  }
  struct stat st;
  if (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(handle);
    if (mode == TEntryOpenMode::Read) return nullptr;
    ThrowCouldNotOpen(FFileName);
  }
  return std::make_unique<TFileSourceStream>(FFileName, handle, st);
}

void TEntryFile::ReportChange() { FileManager().FileChanged(FFileName); }

}  // namespace zb
