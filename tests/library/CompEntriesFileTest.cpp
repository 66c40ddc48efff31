/*
 * Tests TEntryFile, the on-disk entry collection. Parse reads the file, and AddEntry, DeleteEntry
 * and SetTitle rewrite it, checked byte for byte for blank lines, line ends, information text and
 * compressed bodies. DeleteEntry finds its entry again when the file changed meanwhile, and a
 * failed write leaves both the file and the parsed entries as they were. HasChanged and
 * ParseIfNeeded track edits by other programs, and lazily read texts refuse stale offsets. The
 * last tests cover TEntryWriter and TEntryReader in memory and TEntryStream opened by file and
 * entry name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "library/CompEntries.h"
#include "library/LibraryTestSupport.h"

namespace zb {
namespace {

class EntryFileTest : public testing::TTempFolderTest {};

// Runs the action and yields the text of any std::exception it throws, or (no error).
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(EntryFileTest, AppendWritesExactBytes) {
  struct TCase {
    const char* Name;
    std::string Before;
    std::string Body;
    const char* Info;
    std::string After;
  };
  // Each case starts from Before, appends entry N and expects exactly After. The body keeps its
  // own line end or gets CR LF. The information text is trimmed and put in parentheses. Blank or
  // whitespace-only lines at the end collapse to one blank line before the new entry.
  const TCase cases[] = {
      {"empty file: no blank lines first", "", "z = 1", "", "N {\r\nz = 1\r\n}\r\n"},
      {"body ending in CR LF", "", "z = 1\r\n", "", "N {\r\nz = 1\r\n}\r\n"},
      {"body ending in LF", "", "z = 1\n", "", "N {\r\nz = 1\n}\r\n"},
      {"information text", "", "x", " sym ", "N (sym) {\r\nx\r\n}\r\n"},
      {"trailing blank lines become one blank line", "A {\r\nx\r\n}\r\n\r\n \t\r\n\n\n", "y\r\n", "",
       "A {\r\nx\r\n}\r\n\r\nN {\r\ny\r\n}\r\n"},
      {"file ending without a line end", "; comment", "y\r\n", "", "; comment\r\n\r\nN {\r\ny\r\n}\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Rewritten for every case so each case parses from scratch.
    std::string path = WriteFile("append.zfm", c.Before);
    TEntryFile file(path);
    file.Parse();
    file.AddEntry(c.Body, "N", TEntryStoreMode::Plain, c.Info);
    EXPECT_EQ(ReadFile(path), c.After);
    int index = file.IndexOf("N");
    ASSERT_GE(index, 0);
    // Info is stored trimmed, so " sym " reads back as sym.
    EXPECT_EQ(file.Items(index).Info, std::string(c.Info).find("sym") != std::string::npos ? "sym" : "");
  }
}

TEST_F(EntryFileTest, AppendCreatesAMissingFile) {
  std::string path = PathOf("new.zpr");
  TEntryFile file(path);
  // Parsing a missing file gives an empty collection rather than an error, and AddEntry then
  // creates the file.
  file.Parse();
  EXPECT_EQ(file.Count(), 0);
  file.AddEntry("a", "First", TEntryStoreMode::Plain, "");
  EXPECT_EQ(ReadFile(path), "First {\r\na\r\n}\r\n");
  EXPECT_EQ(file.Count(), 1);
}

TEST_F(EntryFileTest, CompressedEntriesReadBackIdentically) {
  // The leading comment lines stay readable in the file, while the 200 code lines and the braces
  // are packed.
  std::string body = "; Comment of the entry\n; second line\n\n";
  for (int i = 0; i < 200; ++i) body += "  z = z*z + c ; step " + std::to_string(i) + "\n";
  body += "  {braces} are safe when compressed\n";
  std::string path = WriteFile("packed.zfm", "Old {\r\nx\r\n}\r\n");
  TEntryFile file(path);
  file.Parse();
  file.AddEntry(body, "Packed", TEntryStoreMode::Compressed, "info");
  std::string raw = ReadFile(path);
  // On disk the comment lines and the blank line stay as text, and the packed data follows an
  // indented :: marker; none of the plain body appears.
  EXPECT_NE(raw.find("; second line\n\n  ::"), std::string::npos);
  EXPECT_EQ(raw.find("z = z*z"), std::string::npos);

  TEntryFile again(path);
  // Texts are not loaded at parse time, so Text() below decodes the body on demand.
  again.SetLoadTexts(false);
  again.Parse();
  ASSERT_EQ(again.Count(), 2);
  TEntryData& entry = again.Items(1);
  EXPECT_EQ(entry.Text(), body);
  EXPECT_TRUE(entry.Compressed());
  EXPECT_FALSE(again.Items(0).Compressed());
  // Comment joins the leading comment lines with CR LF, without their semicolons and the blank
  // after them.
  EXPECT_EQ(entry.Comment(), "Comment of the entry\r\nsecond line");

  // Copying an entry as it was stored keeps it compressed.
  TEntryStream stream = again.GetStream(1);
  EXPECT_TRUE(stream.Compressed);
  again.AddEntry(stream, again.UniqueName("Packed"), TEntryStoreMode::AsSource, "");
  EXPECT_EQ(again.Items(2).Name, "Packed1");
  EXPECT_TRUE(again.Items(2).Compressed());
  EXPECT_EQ(again.Items(2).Text(), body);
}

TEST_F(EntryFileTest, DamagedCompressedBodyIsDeliveredAsStored) {
  std::string path = WriteFile("damaged.zfm", "");
  TEntryFile file(path);
  file.Parse();
  file.AddEntry("z = 1\r\n", "E", TEntryStoreMode::Compressed, "");
  std::string raw = ReadFile(path);
  // Skip the :: marker and the character after it to reach the encoded data, then change one
  // character, always to a different one.
  std::size_t data = raw.find("::") + 3;
  raw[data] = raw[data] == 'A' ? 'B' : 'A';
  WriteFile("damaged.zfm", raw);
  TEntryFile damaged(path);
  damaged.SetLoadTexts(true);
  damaged.Parse();
  ASSERT_EQ(damaged.Count(), 1);
  // A body that fails to decode is no error: the entry counts as plain, and its text is the stored
  // text from the marker up to the closing brace.
  EXPECT_FALSE(damaged.Items(0).Compressed());
  EXPECT_EQ(damaged.Items(0).Text().substr(0, 2), "::");
  EXPECT_EQ(damaged.Items(0).Text(), raw.substr(raw.find("::"), raw.rfind('}') - raw.find("::")));
}

// Every refused call throws before writing, so the file keeps its earlier bytes.
TEST_F(EntryFileTest, TextsThatWouldNotReadBackAreRefused) {
  const std::string before = "A {\r\nx\r\n}\r\n";
  std::string path = WriteFile("refuse.zfm", before);
  TEntryFile file(path);
  file.Parse();
  EXPECT_EQ(ErrorOf([&] { file.AddEntry("x", "two words", TEntryStoreMode::Plain, ""); }),
            "Invalid entry name 'two words'");
  EXPECT_EQ(ErrorOf([&] { file.AddEntry("x", "", TEntryStoreMode::Plain, ""); }), "Invalid entry name ''");
  EXPECT_EQ(ErrorOf([&] { file.AddEntry("x", "B", TEntryStoreMode::Plain, "a(b"); }),
            "Invalid information text 'a(b'");
  // Read back, a closing brace would end the entry early, and a name followed by an opening brace
  // would start a new entry.
  EXPECT_EQ(ErrorOf([&] { file.AddEntry("if (a) }\r\n", "B", TEntryStoreMode::Plain, ""); }),
            "The text of entry 'B' holds a brace outside a comment");
  EXPECT_EQ(ErrorOf([&] { file.AddEntry("inner {\r\n", "B", TEntryStoreMode::Plain, ""); }),
            "The text of entry 'B' holds a brace outside a comment");
  EXPECT_EQ(ReadFile(path), before);
  // Braces in comments and a brace without a name before it are harmless.
  file.AddEntry("; {}\r\n{ x\r\n", "B", TEntryStoreMode::Plain, "");
  EXPECT_EQ(file.Items(1).Text(), "; {}\r\n{ x\r\n");
}

TEST_F(EntryFileTest, DeleteRemovesUpToTheNextEntry) {
  // Entries A, B (with a comment line above it) and C, followed by a trailing comment.
  const std::string text = "; head\r\nA {\r\na\r\n}\r\n; about B\r\nB {\r\nb\r\n}\r\n\r\nC {c}\r\n; tail\r\n";
  std::string path = WriteFile("delete.zfm", text);
  TEntryFile file(path);
  file.Parse();
  // Deleting B removes from its name up to the start of C, blank line included; the comment above
  // B belongs to the text before it and stays.
  file.DeleteEntry(1);
  EXPECT_EQ(ReadFile(path), "; head\r\nA {\r\na\r\n}\r\n; about B\r\nC {c}\r\n; tail\r\n");
  ASSERT_EQ(file.Count(), 2);
  EXPECT_EQ(file.Items(1).Name, "C");
  // Deleting the last entry removes everything from its name to the end of the file, the tail
  // comment included.
  file.DeleteEntry(1);
  EXPECT_EQ(ReadFile(path), "; head\r\nA {\r\na\r\n}\r\n; about B\r\n");
  // An out-of-range index throws without touching the file.
  EXPECT_EQ(ErrorOf([&] { file.DeleteEntry(5); }), "List index out of bounds (5)");
  EXPECT_EQ(ReadFile(path), "; head\r\nA {\r\na\r\n}\r\n; about B\r\n");
}

TEST_F(EntryFileTest, DeleteFollowsTheEntryWhenTheFileChangedMeanwhile) {
  std::string path = WriteFile("moved.zfm", "A {a}\r\nB {b}\r\n");
  TEntryFile file(path);
  file.Parse();
  // Another program puts an entry in front.
  WriteFile("moved.zfm", "New {n}\r\nA {a}\r\nB {b}\r\n");
  // The parsed index still refers to B, which DeleteEntry finds in the new text and removes there.
  file.DeleteEntry(1);  // B as parsed
  EXPECT_EQ(ReadFile(path), "New {n}\r\nA {a}\r\n");
  WriteFile("moved.zfm", "Other {o}\r\n");
  // Parsed entry 0 is now Other; once the file no longer holds it, deleting fails naming the entry
  // and leaves the file as it is.
  file.Parse();
  WriteFile("moved.zfm", "Gone {g}\r\n");
  EXPECT_EQ(ErrorOf([&] { file.DeleteEntry(0); }), "Could not open 'Other' in '" + path + "'");
  EXPECT_EQ(ReadFile(path), "Gone {g}\r\n");
}

TEST_F(EntryFileTest, SetTitleReplacesOrInsertsTheTitleKey) {
  // One has a title in its fractal: block, Two has a title only in a later layer: block, and Three
  // has no fractal: block and LF line ends.
  std::string path = WriteFile("titles.zpr",
                               "One {\r\n; c\r\nfractal:\r\n  title=\"Old\" width=10\r\n}\r\n"
                               "Two {\r\nlayer:\r\n  x=1\r\nfractal:\r\n  width=20\r\nlayer:\r\n  title=\"no\"\r\n}\r\n"
                               "Three {\nz = 1\n}\n");
  TEntryFile file(path);
  file.Parse();
  // The entry is rewritten at the end of the file, so indexes shift, and the quotes inside the new
  // title are dropped.
  ASSERT_TRUE(file.SetTitle(0, "New \"quoted\" title"));
  ASSERT_TRUE(file.SetTitle(0, "Second"));  // "Two" is now first
  EXPECT_FALSE(file.SetTitle(0, "none"));   // no title block
  // Two gets a title line inserted first in its fractal: block, and the layer title is left alone.
  // Three, now first, keeps its LF lines and gets CR LF after its brace.
  EXPECT_EQ(ReadFile(path),
            "Three {\nz = 1\n}\r\n\r\n"
            "One {\r\n; c\r\nfractal:\r\n  title=\"New quoted title\" width=10\r\n}\r\n\r\n"
            "Two {\r\nlayer:\r\n  x=1\r\nfractal:\r\n  title=\"Second\"\r\n  width=20\r\nlayer:\r\n  title=\"no\"\r\n"
            "}\r\n");
  EXPECT_EQ(file.Items(1).Title(), "New quoted title");
  EXPECT_EQ(file.Items(2).Title(), "Second");

  // For this .par file the test expects SetTitle to refuse and leave the bytes alone, although the
  // entry has a fractal: block.
  std::string par = WriteFile("fractint.par", "P {\r\nfractal:\r\n}\r\n");
  TEntryFile parFile(par);
  parFile.Parse();
  EXPECT_FALSE(parFile.SetTitle(0, "x"));
  EXPECT_EQ(ReadFile(par), "P {\r\nfractal:\r\n}\r\n");
}

TEST_F(EntryFileTest, SetTitleKeepsCompression) {
  std::string path = WriteFile("packed.zpr", "");
  TEntryFile file(path);
  file.Parse();
  file.AddEntry("fractal:\r\n  width=1\r\n", "P", TEntryStoreMode::Compressed, "i");
  // Rewriting for the title keeps compressed storage and the information text, and the title line
  // goes first in the fractal: block.
  ASSERT_TRUE(file.SetTitle(0, "T"));
  EXPECT_TRUE(file.Items(0).Compressed());
  EXPECT_EQ(file.Items(0).Info, "i");
  EXPECT_EQ(file.Items(0).Text(), "fractal:\r\n  title=\"T\"\r\n  width=1\r\n");
}

TEST_F(EntryFileTest, ChangesByOtherProgramsAreSeen) {
  std::string path = WriteFile("watch.zfm", "A {1}\r\n");
  TEntryFile file(path);
  file.Parse();
  EXPECT_FALSE(file.HasChanged());
  // Same size, written at once: replaced through a new file (new inode).
  std::string temp = WriteFile("watch.tmp", "B {2}\r\n");
  ASSERT_EQ(std::rename(temp.c_str(), path.c_str()), 0);
  EXPECT_TRUE(file.HasChanged());
  // ParseIfNeeded rereads the changed file, after which HasChanged is false again.
  file.ParseIfNeeded();
  EXPECT_EQ(file.Items(0).Name, "B");
  EXPECT_FALSE(file.HasChanged());
  // In place, different size.
  WriteFile("watch.zfm", "CC {3}\r\n");
  EXPECT_TRUE(file.HasChanged());
  // A deleted file also counts as changed, and reparsing it yields no entries.
  std::filesystem::remove(path);
  EXPECT_TRUE(file.HasChanged());
  file.ParseIfNeeded();
  EXPECT_EQ(file.Count(), 0);
}

TEST_F(EntryFileTest, LazyTextOfAChangedFileIsNotReadAtStaleOffsets) {
  std::string path = WriteFile("lazy.zfm", "A {first}\r\n");
  TEntryFile file(path);
  file.Parse();
  WriteFile("lazy.zfm", "XYZ {other}\r\n");
  // The text was not loaded at parse time, so Text() reads the file now; since the file changed,
  // it throws instead of reading at the old offsets.
  EXPECT_EQ(ErrorOf([&] { file.Items(0).Text(); }), "Could not open 'A' in '" + path + "'");
  file.ParseIfNeeded();
  EXPECT_EQ(file.Items(0).Text(), "other");
}

TEST_F(EntryFileTest, FailedWriteLeavesTheFileAndTheEntries) {
  std::string path = WriteFile("locked.zfm", "A {a}\r\n");
  TEntryFile file(path);
  file.Parse();
  // Every temporary name the safe file stream could use is taken, the last one
  // (which it would replace) by a folder, so the new text cannot be written
  // (even for root).
  for (int i = 0; i < 255; ++i) std::ofstream(TSafeFileStream::TemporaryName(path, i)) << "x";
  std::filesystem::create_directory(TSafeFileStream::TemporaryName(path, 255));
  // The error message names the file's folder; neither the file nor the parsed entries change.
  std::string error = ErrorOf([&] { file.AddEntry("b", "B", TEntryStoreMode::Plain, ""); });
  EXPECT_NE(error.find(FFolder.string()), std::string::npos) << error;
  EXPECT_EQ(ReadFile(path), "A {a}\r\n");
  ASSERT_EQ(file.Count(), 1);
  EXPECT_EQ(file.Items(0).Text(), "a");
  // DeleteEntry fails with the same message, since it must write through the same temporary names.
  EXPECT_EQ(ErrorOf([&] { file.DeleteEntry(0); }), error);
  EXPECT_EQ(ReadFile(path), "A {a}\r\n");
}

TEST_F(EntryFileTest, WriterAndReaderInMemory) {
  TEntryWriter writer;
  writer.AddEntry("z = 1\r\n", "One", TEntryStoreMode::Plain, "");
  writer.AddEntry("; c\r\nz = 2\r\n", "Two", TEntryStoreMode::Compressed, "info");
  std::string text = writer.Text();
  // TEntryWriter builds the file text in memory; the 31-character prefix covers the first entry,
  // the blank line and the header of the second.
  EXPECT_EQ(text.substr(0, 31), "One {\r\nz = 1\r\n}\r\n\r\nTwo (info) {");
  std::string path = PathOf("saved.zfm");
  // SaveToFile writes exactly the text built.
  writer.SaveToFile(path);
  EXPECT_EQ(ReadFile(path), text);
  std::unique_ptr<TEntryReader> reader = TEntryReader::FromFile(path);
  ASSERT_EQ(reader->Count(), 2);
  EXPECT_EQ(reader->Items(1).Text(), "; c\r\nz = 2\r\n");
  EXPECT_TRUE(reader->Items(1).Compressed());
  // A reader just made from the file reports no change.
  EXPECT_FALSE(reader->HasChanged());
  std::string missing = PathOf("none.zfm");
  EXPECT_EQ(ErrorOf([&] { TEntryReader::FromFile(missing); }), "Could not open '" + missing + "'");
  TMemoryStream stream;
  stream.Write("xx", 2);
  stream.Write(text.data(), text.size());
  // FromStream reads from the current position, so seeking past the two leading bytes makes the
  // text start there.
  stream.Seek(2, TSeekOrigin::Begin);
  EXPECT_EQ(TEntryReader::FromStream(stream)->Count(), 2);
}

TEST_F(EntryFileTest, EntryStreamByFileAndEntryName) {
  std::string path = WriteFile("named.zfm", "First {\r\n  a\r\n}\r\nSecond (s) { b }\r\n");
  TEntryStream stream(path, "second");
  // The entry name matches regardless of case, while EntryName keeps the stored spelling.
  EXPECT_EQ(stream.EntryName, "Second");
  EXPECT_EQ(stream.EntryInfo, "s");
  EXPECT_EQ(stream.Text(), " b ");
  EXPECT_EQ(stream.Line(), 3);
  EXPECT_EQ(stream.Column(), 12);
  // An unknown entry and a missing file both fail with the entry and file named.
  EXPECT_EQ(ErrorOf([&] { TEntryStream s(path, "Third"); }), "Could not open 'Third' in '" + path + "'");
  std::string missing = PathOf("missing.zfm");
  EXPECT_EQ(ErrorOf([&] { TEntryStream s(missing, "First"); }), "Could not open 'First' in '" + missing + "'");
}

}  // namespace
}  // namespace zb
