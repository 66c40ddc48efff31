#pragma once

// Entry files: the container shared by formula (".zfm"), coloring (".zcl"),
// transformation (".zxf"), gradient (".zgr") and parameter (".zpr") files, and
// by Fractint ".frm" and ".par" files.
//
// A file is a sequence of entries: a name, an optional information text in
// parentheses and a body between braces. Text between entries is ignored, ";"
// starts a comment that runs to the line end, braces do not nest.
//
// Positions. `Line` and `Column` count from 0 everywhere in this module (the
// first line of a file is line 0, the first character of a line column 0).
// Messages for people print `Line + 1` and `Column + 1`, which match the line
// and column numbers editors show. A line ends at CR LF, at a lone CR and at a
// lone LF alike, so files with Unix line ends read exactly like CR LF files.
// Files written here use CR LF for the lines the container itself writes (the
// header line and the closing brace); a body is stored as it is given.
//
// Locks: every collection has its own critical section; the file manager has
// one. The manager may take a collection's lock while holding its own (parsing a
// cached file again), never the other way round: the write operations of a
// collection (AddEntry, DeleteEntry, SetTitle) report the change to the manager
// after releasing the collection's lock, so call them without holding it.
// Subscribers of the manager are called with no lock of this module held.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shell/CommonClasses.h"

namespace zb {

// Container errors. The message is the text shown to the user and names the
// file or entry: "Could not open '%s'", "Could not open '%s' in '%s'", "No
// entries available on stream", "List index out of bounds (%d)",
// "TFileManager.Subscribe: Too many subscriptions", and for texts that the
// container cannot store "Invalid entry name '%s'", "Invalid information text
// '%s'" and "The text of entry '%s' holds a brace outside a comment".
class EEntryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TEntryCollection;
class TEntryStream;
class TFileManager;

// How AddEntry stores a body.
enum class TEntryStoreMode : std::uint8_t {
  Plain = 0,       // as it is
  Compressed = 1,  // in the compressed form (CompEntryCompression.h)
  AsSource = 2,    // compressed when the source stream's entry was stored compressed
};

// How a collection's bytes are opened (see TEntryCollection::OpenStream).
enum class TEntryOpenMode : std::uint8_t { Read = 0, Write = 1, ReadWrite = 2 };

// What identifies one version of a collection's bytes. For files: the
// modification time in nanoseconds, the size, the inode and device; two stamps
// differ when another program replaced or edited the file, even within the same
// second. Memory collections count their versions in `Size`.
struct TEntryStamp {
  bool Exists = false;
  std::int64_t Seconds = 0;
  std::int64_t Nanoseconds = 0;
  std::uint64_t Size = 0;
  std::uint64_t Inode = 0;
  std::uint64_t Device = 0;
  bool operator==(const TEntryStamp&) const = default;
};

// The bytes of a collection as opened by OpenStream. Reads address the bytes as
// they were when the stream was opened; Replace hands over the complete new
// content, which CloseStream commits (atomically for files). Destroying a stream
// without CloseStream discards a replacement.
class TEntrySourceStream {
 public:
  virtual ~TEntrySourceStream() = default;
  // Reads up to `size` bytes at `offset`; fewer at the end. Throws EEntryError
  // when the bytes cannot be read.
  virtual std::size_t ReadAt(std::uint64_t offset, char* buffer, std::size_t size) = 0;
  virtual std::uint64_t Size() = 0;
  virtual TEntryStamp Stamp() = 0;
  virtual void Replace(std::string content) = 0;
  // Makes a replacement the collection's bytes (called by CloseStream).
  virtual void Commit() = 0;
  // All bytes.
  std::string ReadAll();
};

// One entry of a collection. Owned by its collection and valid until the
// collection is parsed again (hold the collection's lock or a use count of the
// file manager while using it). The lookups take the collection's lock and load
// the body on first use; they throw EEntryError when the body cannot be read.
class TEntryData {
 public:
  TEntryCollection* Collection = nullptr;
  int Index = 0;
  std::string Name;
  std::string Info;              // text in the parentheses after the name, trimmed
  std::uint64_t EntryStart = 0;  // offset of the name
  std::uint64_t BodyStart = 0;   // offset of the stored body
  std::uint64_t BodyLength = 0;  // length of the stored body (before the closing brace)
  int Line = 0;                  // 0-based line where the body text begins
  int Column = 0;                // 0-based column where the body text begins

  // The body text, decompressed.
  const std::string& Text();
  // The stored body was in the compressed form and decoded intact.
  bool Compressed();

  // The `title` of the first "FRACTAL", "GRADIENT", "ALPHA", "OPACITY" or
  // "DEFAULT" block (in text order) that has one, else the entry name.
  const std::string& Title();
  // The `author` of the "FRACTAL" block, else its `credits` before the first ";".
  const std::string& Author();
  // The date of the first credit, else `created`: days since 30 December 1899
  // (the platform's date serial), 0 when absent or unreadable.
  double Date();
  // The comment lines at the start of the body, joined with CR LF.
  const std::string& Comment();
  // Whether some `entry` (`filename`) value of a "TRANSFORM", "FORMULA",
  // "INSIDE" or "OUTSIDE" block contains `text` (compared in lower case).
  bool UsesEntry(std::string_view text);
  bool UsesFile(std::string_view text);

 private:
  friend class TEntryCollection;
  void EnsureText();

  std::optional<std::string> FText;
  bool FCompressed = false;
  std::optional<std::string> FTitle, FAuthor, FComment;
  std::optional<double> FDate;
};

// The base of every container: the entries of one text, parsed in 4096-byte
// blocks. Owns its entries. Every operation runs under the collection's
// critical section. Write operations build the complete new text and replace
// the old one in one step (files through a temporary file and a rename), so a
// failed or interrupted write leaves the old text. Not copyable.
class TEntryCollection : public TLockedObject {
 public:
  ~TEntryCollection() override;

  // The name used in messages (the file name; empty for memory texts).
  const std::string& FileName() const { return FFileName; }

  int Count();
  // Throws EEntryError "List index out of bounds (%d)".
  TEntryData& Items(int index);
  // Case-insensitive; -1 when absent.
  int IndexOf(std::string_view name);
  // By each entry's Title (case-insensitive); -1 when absent.
  int IndexOfTitle(std::string_view title);
  // A stream over the entry's decompressed body.
  TEntryStream GetStream(int index);
  // `name` when unused, else name + "1", "2", ... (the first unused).
  std::string UniqueName(std::string_view name);

  // Appends an entry (see the .cpp for the exact bytes) and parses again.
  // Throws EEntryError for a name or information text that would not read
  // back, or a plain body with a brace that would end or split the entry.
  void AddEntry(std::string_view body, std::string_view name, TEntryStoreMode mode, std::string_view info);
  void AddEntry(const TEntryStream& body, std::string_view name, TEntryStoreMode mode, std::string_view info);
  // Removes the entry's bytes up to the next entry (or the end) and parses again.
  void DeleteEntry(int index);
  // Replaces or inserts the `title` key of a parameter-set entry; the entry is
  // then rewritten at the end of the collection under its name and information
  // text. Returns false (and changes nothing) for ".par" files and entries
  // without a "FRACTAL", "GRADIENT", "ALPHA", "OPACITY" or "DEFAULT" block.
  bool SetTitle(int index, std::string_view title);

  // Splits the text into entries now. A text that cannot be opened leaves the
  // collection empty without raising.
  void Parse();
  // Parses when never parsed, when HasChanged, or when texts are wanted and
  // were not loaded.
  void ParseIfNeeded();

  bool LoadTexts() const { return FLoadTexts; }
  void SetLoadTexts(bool loadTexts);
  bool Parsed() const { return FParsed; }
  int UseCount() const { return FUseCount; }

  // Whether the stored bytes changed since the last parse.
  virtual bool HasChanged() { return false; }

 protected:
  explicit TEntryCollection(std::string fileName = {}) : FFileName(std::move(fileName)) {}

  // Opens the bytes: Read (nullptr when they cannot be opened), Write (the
  // bytes may be missing, they are then empty and created on close) or
  // ReadWrite. Throws EEntryError for write modes that cannot be opened.
  virtual std::unique_ptr<TEntrySourceStream> OpenStream(TEntryOpenMode mode) = 0;
  // Commits a replacement and reports the change (file manager).
  virtual void CloseStream(std::unique_ptr<TEntrySourceStream> stream);
  // Called after a replacement was committed, with no lock held.
  virtual void ReportChange() {}

  std::string FFileName;
  TEntryStamp FStamp;  // of the bytes last parsed

 private:
  friend class TEntryData;
  friend class TFileManager;

  void LoadEntryText(TEntryData& entry);
  // Rewrites the bytes: `edit` gets the current content with its entries (parsed
  // afresh, so edits by other programs since the last parse are respected) and
  // returns the new content.
  using TEditFunction = std::function<std::string(const std::string& content,
                                                  std::vector<std::unique_ptr<TEntryData>>& entries)>;
  void Rewrite(const TEditFunction& edit);
  std::string ComposeEntry(std::string_view body, std::string_view name, bool compress,
                           std::string_view info);

  std::vector<std::unique_ptr<TEntryData>> FItems;
  bool FLoadTexts = false;
  bool FParsed = false;
  bool FTextsLoaded = false;
  int FUseCount = 0;  // guarded by the file manager's lock
};

// A read-only text given as a string, a file loaded into memory, or the rest of
// a stream. Never changes by itself.
class TEntryReader : public TEntryCollection {
 public:
  explicit TEntryReader(std::string text, bool loadTexts = true);
  // Loads the file; throws EEntryError "Could not open '%s'".
  static std::unique_ptr<TEntryReader> FromFile(const std::string& fileName, bool loadTexts = true);
  // Reads the stream from its current position to its end.
  static std::unique_ptr<TEntryReader> FromStream(TStream& stream, bool loadTexts = true);

 protected:
  std::unique_ptr<TEntrySourceStream> OpenStream(TEntryOpenMode mode) override;
  std::string FText;
  std::uint64_t FVersion = 0;
};

// A collection built in memory: entries are added to its own text, which can be
// taken out or saved to a file.
class TEntryWriter : public TEntryReader {
 public:
  TEntryWriter() : TEntryReader(std::string(), true) {}
  std::string Text();
  // Writes the text to the file through the safe file stream (EFileError).
  void SaveToFile(const std::string& fileName);
};

// A file on disk. Parses again when the file's stamp changes. A missing file
// reads as an empty collection; writing creates it.
class TEntryFile : public TEntryCollection {
 public:
  explicit TEntryFile(std::string fileName) : TEntryCollection(std::move(fileName)) {}
  bool HasChanged() override;
  bool Exists();

 protected:
  std::unique_ptr<TEntrySourceStream> OpenStream(TEntryOpenMode mode) override;
  void ReportChange() override;
};

// A memory text that stands for a file inside a virtual account: formulas that
// travel inside a parameter set. Its full name is "::" + account + ":" + index.
class TVirtualEntryFile : public TEntryReader {
 public:
  TVirtualEntryFile(std::string fullName, std::string name)
      : TEntryReader(std::string(), true), FName(std::move(name)) {
    FFileName = std::move(fullName);
  }
  const std::string& Name() const { return FName; }
  // Replaces the whole text (for example with the formulas of a parameter set).
  void SetText(std::string text);
  std::string Text();

 protected:
  void ReportChange() override;

 private:
  std::string FName;
};

// The comment lines at the start of a body (see TEntryStream::Comment).
std::string EntryComment(std::string_view text);

// Every value of `key` in the blocks named `blocks` (block headers and keys
// compared without regard to case; comments skipped; quoted values may continue
// over lines ending in "\"). Values are returned without quotes.
std::vector<std::string> FindEntryKeyValues(std::string_view text,
                                            const std::vector<std::string_view>& blocks,
                                            std::string_view key);

// Reads a date of an entry: "M/D/YYYY" or an English month name, the day and
// the year ("March 7, 2006"); a two-digit year means 1950 to 2049. Returns days
// since 30 December 1899, 0 when the text does not read.
double ReadEntryDate(std::string_view text);

// Entry names made from titles and back: blanks, tabs, parentheses, colons,
// semicolons and braces are dropped and the character after each dropped run is
// upper-cased, "Default" when nothing is left; underscores turn into blanks.
std::string MakeEntryName(std::string_view title);
std::string TitleFromEntryName(std::string_view name);

// Whether `name` can be written as an entry name (non-empty; no blanks, tabs,
// line ends, braces, parentheses or semicolons).
bool IsValidEntryName(std::string_view name);

}  // namespace zb
