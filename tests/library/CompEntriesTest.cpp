/*
 * Tests the entry parser, TEntryStream and the key lookups on entry texts. A table of entry texts
 * is parsed with CR LF, LF and CR line ends, by readers that load texts and by readers that do
 * not. Each entry's name, information text, zero-based body position and body slice are checked.
 * Further tests cover entries across the scan's 4096-byte blocks, lookups by name and title, the
 * stream's column counting, line joins and marks, and comment extraction. They also cover title,
 * author and date fallbacks in parameter sets and conversion between titles and entry names.
 */
#include "library/CompEntries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/LibraryTestSupport.h"

namespace zb {
namespace {

using testing::WithLineEnds;

// Line and Column are zero-based and give where the body starts; a line end directly after the
// opening brace is not part of the body, so the body then starts at column 0 of the next line.
struct TExpectedEntry {
  std::string Name;
  std::string Info;
  int Line;
  int Column;
  std::string Body;  // with CR LF line ends
};

struct TParseCase {
  const char* Name;
  std::string Text;  // with CR LF line ends
  std::vector<TExpectedEntry> Entries;
};

// The name is the word just before an opening brace. A second opening brace before a closing one
// restarts the entry with the new name, so x replaces A. A brace with no name before it, or inside
// a comment, starts nothing, and an entry without a closing brace is dropped. Only a line end
// right after the brace is skipped; with a blank before it, as in I, both stay in the body.
const std::vector<TParseCase> kParseCases = {
    {"header with information text",
     "Name (  Some info ) {\r\nz = 1\r\n}\r\n",
     {{"Name", "Some info", 1, 0, "z = 1\r\n"}}},
    {"one-line entry", "a{b}", {{"a", "", 0, 2, "b"}}},
    {"brace in a comment", "; x {\r\nA {b}\r\n", {{"A", "", 1, 3, "b"}}},
    {"closing brace in a comment of the body",
     "C {\r\n z = 1 ; }\r\n}\r\n",
     {{"C", "", 1, 0, " z = 1 ; }\r\n"}}},
    {"stray closing brace and a brace inside a body",
     "} stray\r\nA {\r\n  x { y }\r\nrest }\r\n",
     {{"x", "", 2, 5, " y "}}},
    {"brace without a name", "{--- title ---}\r\nB {\r\n}\r\n", {{"B", "", 2, 0, ""}}},
    {"information text without blanks", "D(XAXIS){x}", {{"D", "XAXIS", 0, 9, "x"}}},
    {"tabs before the brace", "E\t\t{\tq}", {{"E", "", 0, 4, "\tq"}}},
    {"entries on one line", "F {a}G {b}", {{"F", "", 0, 3, "a"}, {"G", "", 0, 8, "b"}}},
    {"name after text", "junk here N {x}\r\n", {{"N", "", 0, 13, "x"}}},
    {"unterminated entry", "H {abc\r\n", {}},
    {"brace then blank then line end", "I { \r\nx\r\n}", {{"I", "", 0, 3, " \r\nx\r\n"}}},
    {"entry after blank lines",
     "\r\n\r\n; c\r\n\r\nJ {\r\n\r\n  z\r\n}",
     {{"J", "", 5, 0, "\r\n  z\r\n"}}},
    {"line end directly before the closing brace", "K {\r\n}", {{"K", "", 1, 0, ""}}},
};

// Besides the fields, checks that EntryStart points at the name and that the body is exactly the
// slice at BodyStart, so Text() returns the raw bytes with their own line ends.
void CheckEntries(TEntryCollection& collection, const std::string& text, const std::vector<TExpectedEntry>& entries,
                  const std::string& lineEnd) {
  ASSERT_EQ(collection.Count(), static_cast<int>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    TEntryData& entry = collection.Items(static_cast<int>(i));
    const TExpectedEntry& expected = entries[i];
    SCOPED_TRACE(expected.Name);
    EXPECT_EQ(entry.Name, expected.Name);
    EXPECT_EQ(entry.Info, expected.Info);
    EXPECT_EQ(entry.Line, expected.Line);
    EXPECT_EQ(entry.Column, expected.Column);
    EXPECT_EQ(entry.Text(), WithLineEnds(expected.Body, lineEnd));
    EXPECT_EQ(text.substr(entry.EntryStart, expected.Name.size()), expected.Name);
    EXPECT_EQ(text.substr(entry.BodyStart, entry.BodyLength), entry.Text());
    EXPECT_FALSE(entry.Compressed());
  }
}

// Every case with CR LF, LF and CR line ends gives the same names, positions
// and (apart from the line ends) bodies.
TEST(EntryParsing, TableWithEveryLineEnd) {
  for (const char* lineEnd : {"\r\n", "\n", "\r"}) {
    for (const TParseCase& c : kParseCases) {
      SCOPED_TRACE(std::string(c.Name) + (lineEnd[0] == '\n' ? " (LF)" : lineEnd[1] ? " (CR LF)" : " (CR)"));
      std::string text = WithLineEnds(c.Text, lineEnd);
      TEntryReader reader(text);
      CheckEntries(reader, text, c.Entries, lineEnd);
      // Built with false, which the test names lazy; both readers must give the same result for
      // every field.
      TEntryReader lazy(text, false);
      CheckEntries(lazy, text, c.Entries, lineEnd);
    }
  }
}

// Names, positions and bodies that straddle the 4096-byte blocks of the scan.
TEST(EntryParsing, EntriesAcrossBlockBoundaries) {
  // The first name starts at shift + 1 (shift - 1 semicolons plus CR LF), so shifts 4080 to 4099
  // move the name, the information text and the header across offset 4096.
  for (std::size_t shift = 4080; shift < 4100; ++shift) {
    SCOPED_TRACE(shift);
    std::string text(shift - 1, ';');
    text += "\r\nLongName (info) {\r\n";
    text += std::string(5000, 'x');
    text += "\r\n}\r\nNext {y}";
    TEntryReader reader(text, false);
    ASSERT_EQ(reader.Count(), 2);
    EXPECT_EQ(reader.Items(0).Name, "LongName");
    EXPECT_EQ(reader.Items(0).Info, "info");
    EXPECT_EQ(reader.Items(0).EntryStart, shift + 1);
    EXPECT_EQ(reader.Items(0).Line, 2);
    EXPECT_EQ(reader.Items(0).Text().size(), 5002u);
    EXPECT_EQ(reader.Items(1).Name, "Next");
    EXPECT_EQ(reader.Items(1).Line, 4);
  }
}

TEST(EntryCollection, LookupsByNameAndIndex) {
  // IndexOf ignores case. UniqueName returns a free name as given, else appends the lowest free
  // number; BETA and BETA1 are taken, so the result is BETA2.
  TEntryReader reader("Alpha {a}\r\nbeta {b}\r\nBeta1 {c}\r\n");
  EXPECT_EQ(reader.IndexOf("ALPHA"), 0);
  EXPECT_EQ(reader.IndexOf("Beta"), 1);
  EXPECT_EQ(reader.IndexOf("gamma"), -1);
  EXPECT_EQ(reader.UniqueName("Gamma"), "Gamma");
  EXPECT_EQ(reader.UniqueName("BETA"), "BETA2");
  try {
    reader.Items(3);
    FAIL() << "no error";
  } catch (const EEntryError& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (3)");
  }
  // A negative index throws the same error type.
  EXPECT_THROW(reader.Items(-1), EEntryError);
}

// ---------------------------------------------------------------- entry stream

struct TStep {
  char Current;
  int Line;
  int Column;
};

// Records each character with its position until the end; the 1000-step cap stops the loop should
// AtEnd never turn true.
std::vector<TStep> Walk(TEntryStream& stream) {
  std::vector<TStep> steps;
  while (!stream.AtEnd() && steps.size() < 1000) {
    steps.push_back({stream.Current(), stream.CurrentLine(), stream.CurrentColumn()});
    stream.Advance();
  }
  return steps;
}

void ExpectSteps(const std::vector<TStep>& actual, const std::vector<TStep>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].Current, expected[i].Current);
    EXPECT_EQ(actual[i].Line, expected[i].Line);
    EXPECT_EQ(actual[i].Column, expected[i].Column);
  }
}

TEST(EntryStream, TabsLineBreaksAndJoinedLines) {
  const std::vector<TStep> expected = {
      {'a', 5, 2},  {'\t', 5, 6}, {'b', 5, 7}, {' ', 6, 0},  // line break reads as one blank
      {'c', 6, 0},  {' ', 6, 1},                             // "\" + blanks + line end joins:
      {'d', 7, 6},  {' ', 8, 0},  {'e', 8, 0}, {'\\', 8, 1}, {'f', 8, 2},
  };
  for (const char* lineEnd : {"\r\n", "\n", "\r"}) {
    SCOPED_TRACE(lineEnd[0] == '\n' ? "LF" : lineEnd[1] ? "CR LF" : "CR");
    TEntryStream stream(WithLineEnds("a\tb\r\nc \\  \t\r\n \t d\r\ne\\f", lineEnd), 5, 2);
    stream.SetTabSize(4);
    ExpectSteps(Walk(stream), expected);
    // Past the end Current yields the null character.
    EXPECT_EQ(stream.Current(), '\0');
  }
}

TEST(EntryStream, TabSizeBelowTwoCountsOneColumn) {
  TEntryStream stream("\tx\t\ty");
  stream.SetTabSize(1);
  // With size 1 a tab is one column. SetTabSize restarts the stream, so the second Walk covers the
  // text again. With size 3 each tab reports two columns on: the tab at column 4 reads as 6, the
  // next at 7 reads as 9, and y lands at 10.
  ExpectSteps(Walk(stream), {{'\t', 0, 0}, {'x', 0, 1}, {'\t', 0, 2}, {'\t', 0, 3}, {'y', 0, 4}});
  stream.SetTabSize(3);
  ExpectSteps(Walk(stream), {{'\t', 0, 2}, {'x', 0, 3}, {'\t', 0, 6}, {'\t', 0, 9}, {'y', 0, 10}});
}

TEST(EntryStream, EmptyLinesAndTrailingBackslash) {
  TEntryStream stream("a\r\n\r\n\nb \\ ");
  stream.SetTabSize(2);
  // Each line end, empty lines included, reads as one blank numbered with the following line. The
  // final backslash has no line end after it, so it and its blank stay.
  ExpectSteps(Walk(stream), {{'a', 0, 0},
                             {' ', 1, 0},
                             {' ', 2, 0},
                             {' ', 3, 0},
                             {'b', 3, 0},
                             {' ', 3, 1},
                             {'\\', 3, 2},
                             {' ', 3, 3}});
}

TEST(EntryStream, MarkRestoreAndSkipLine) {
  TEntryStream stream("ab ; note\r\ncd", 10, 0);
  stream.Advance();
  stream.Mark();
  stream.Advance();
  stream.Advance();
  EXPECT_EQ(stream.Current(), ';');
  // SkipLine stops on the line break, which reads as a blank already counted on the next line.
  stream.SkipLine();
  EXPECT_TRUE(stream.AtLineBreak());
  EXPECT_EQ(stream.Current(), ' ');
  EXPECT_EQ(stream.CurrentLine(), 11);
  stream.Advance();
  EXPECT_EQ(stream.Current(), 'c');
  // Restore returns to the marked b together with its line and column.
  stream.Restore();
  EXPECT_EQ(stream.Current(), 'b');
  EXPECT_EQ(stream.CurrentLine(), 10);
  EXPECT_EQ(stream.CurrentColumn(), 1);
  stream.Mark();
  stream.Advance();
  stream.DropMark();
  stream.Restore();  // nothing saved: stays
  EXPECT_EQ(stream.Current(), ' ');
}

// SkipLine follows a continuation; SkipPhysicalLine stops at the physical line end.
TEST(EntryStream, SkipPhysicalLineDoesNotJoin) {
  // The comment line ends in a backslash and a blank, which joins it with the next line.
  const std::string text = "; C:\\ \r\n\tx=1\r\ny";
  TEntryStream joined(text);
  joined.SetTabSize(4);
  joined.SkipLine();
  EXPECT_EQ(joined.CurrentLine(), 2);

  TEntryStream physical(text);
  physical.SetTabSize(4);
  physical.Advance();
  physical.SkipPhysicalLine();
  EXPECT_TRUE(physical.AtLineBreak());
  EXPECT_EQ(physical.CurrentLine(), 1);
  physical.SkipPhysicalLine();  // at the break already: stays
  EXPECT_EQ(physical.CurrentLine(), 1);
  // With tab size 4 the tab at column 0 reads as column 3.
  ExpectSteps(Walk(physical), {{' ', 1, 0}, {'\t', 1, 3}, {'x', 1, 4}, {'=', 1, 5}, {'1', 1, 6}, {' ', 2, 0},
                               {'y', 2, 0}});
}

TEST(EntryStream, FromEntryTextAndComment) {
  TEntryStream stream = TEntryStream::FromEntryText(
      "; file comment\r\nFirst (info) {; one\r\n\r\n  ;  two\r\n z = 1 ; not this\r\n}\r\nSecond {}");
  EXPECT_EQ(stream.EntryName, "First");
  EXPECT_EQ(stream.EntryInfo, "info");
  EXPECT_EQ(stream.Line(), 1);
  EXPECT_EQ(stream.Column(), 14);
  // The comment takes the body's leading comment lines, trimmed and joined with CR LF, skips blank
  // lines and stops at the first code line.
  EXPECT_EQ(stream.Comment(), "one\r\ntwo");
  EXPECT_EQ(stream.Current(), ';');
  try {
    // A brace inside a comment starts no entry, so this text holds none.
    TEntryStream::FromEntryText("; nothing here { but a comment\n");
    FAIL() << "no error";
  } catch (const EEntryError& e) {
    EXPECT_STREQ(e.what(), "No entries available on stream");
  }
}

TEST(EntryComment, Lines) {
  struct TCase {
    const char* Text;
    const char* Comment;
  };
  // Blank lines are skipped, and blanks after the semicolon are trimmed while trailing ones stay
  // (c ). The first code line ends the comment, a leading code line gives none, and an empty
  // comment line stays as an empty line.
  const TCase cases[] = {
      {"; a\n;b\n\n\t;\t c \nz\n; d", "a\r\nb\r\nc "},
      {"\r\n\r\n  ; a\r\n", "a"},
      {"z ; a", ""},
      {";\n; x", "\r\nx"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(EntryComment(c.Text), c.Comment);
  }
}

// ---------------------------------------------------------------- key lookups

const char* const kParameterSet =
    "; Two lines\r\n"
    ";   of comment\r\n"
    "fractal:\r\n"
    "  title=\"A long \\  \r\n"
    "    title\" width=640 height=480\r\n"
    "  credits=\"Jane Doe;3/7/2006;John Roe;1/2/2005\"\r\n"
    "layer:\r\n"
    "  caption=\"Background\" ; title=\"not this\"\r\n"
    "formula:\r\n"
    "  filename=\"Standard.zfm\" entry=\"Mandelbrot\"\r\n"
    "inside:\r\n"
    "  entry=\"Basic\" filename=\"my coloring.zcl\"\r\n"
    "gradient:\r\n"
    "  title=\"Gradient title\"\r\n";

TEST(EntryLookups, ParameterSetKeys) {
  TEntryReader reader(std::string("Set1 {\r\n") + kParameterSet + "}\r\n");
  TEntryData& entry = reader.Items(0);
  // The title continues over the backslash join with its blanks collapsed to one. Author and date
  // are the first name and date in credits, and the comment lines are trimmed.
  EXPECT_EQ(entry.Title(), "A long title");
  EXPECT_EQ(entry.Author(), "Jane Doe");
  EXPECT_DOUBLE_EQ(entry.Date(), 38783);  // 7 March 2006
  EXPECT_EQ(entry.Comment(), "Two lines\r\nof comment");
  // UsesEntry and UsesFile match part of an entry or filename value regardless of case, and ignore
  // other keys such as caption and title.
  EXPECT_TRUE(entry.UsesEntry("mandel"));
  EXPECT_TRUE(entry.UsesEntry("BASIC"));
  EXPECT_FALSE(entry.UsesEntry("Background"));
  EXPECT_TRUE(entry.UsesFile("standard.zfm"));
  EXPECT_TRUE(entry.UsesFile("coloring.ZCL"));
  EXPECT_FALSE(entry.UsesFile("a long"));
  // IndexOfTitle compares titles regardless of case, not entry names.
  EXPECT_EQ(reader.IndexOfTitle("a LONG title"), 0);
  EXPECT_EQ(reader.IndexOfTitle("Set1"), -1);
}

TEST(EntryLookups, FallbacksAndDates) {
  struct TCase {
    const char* Body;
    const char* Title;
    const char* Author;
    double Date;
  };
  // Without a fractal: title the gradient: title is used, quoted or not, and otherwise the entry
  // name. Author and created give author and date, even with a lowercase month name. With credits
  // present, created is ignored; credits without a semicolon gives neither value, and month 13
  // gives date 0. Section and key names ignore case, and 3/7/06 gives the same date as 3/7/2006.
  const TCase cases[] = {
      {"z = 1", "Plain", "", 0},
      {"gradient:\n  title=Simple\nopacity:\n  title=\"Other\"", "Simple", "", 0},
      {"fractal:\n  author=\"Ann\" created=\"february 29, 2004\"", "Plain", "Ann", 38046},
      {"fractal:\n  created=\"March 7, 2006\" credits=\"Bob\"", "Plain", "", 0},
      {"fractal:\n  credits=\"Bob;13/1/2006\"", "Plain", "Bob", 0},
      {"fractal:\n  created=\"Smarch 1, 2000\"", "Plain", "", 0},
      {"FRACTAL:\n  TITLE=\"Upper\"\n  created=\"1/1/1900\"", "Upper", "", 2},
      {"fractal:\n  credits=\"A;3/7/06;B;1/1/99\"", "Plain", "A", 38783},
      {"fractal:\n  created=\"December 31, 99\"", "Plain", "", 36525},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Body);
    TEntryReader reader(std::string("Plain {\n") + c.Body + "\n}");
    TEntryData& entry = reader.Items(0);
    EXPECT_EQ(entry.Title(), c.Title);
    EXPECT_EQ(entry.Author(), c.Author);
    EXPECT_DOUBLE_EQ(entry.Date(), c.Date);
  }
}

TEST(EntryNames, FromTitlesAndBack) {
  // MakeEntryName drops punctuation and joins the words, capitalizing each after the first; with
  // nothing left it gives Default.
  EXPECT_EQ(MakeEntryName("my first fractal"), "myFirstFractal");
  EXPECT_EQ(MakeEntryName("a (b) {c}: d;e"), "aBCDE");
  EXPECT_EQ(MakeEntryName(" ()"), "Default");
  // TitleFromEntryName turns underscores into blanks.
  EXPECT_EQ(TitleFromEntryName("My_Fractal_1"), "My Fractal 1");
  EXPECT_TRUE(IsValidEntryName("Mandel_2.b"));
  // Blanks, braces, parentheses and semicolons would change how the header parses, so names
  // holding them, and the empty name, are invalid.
  for (const char* bad : {"", "a b", "a{", "a}", "a(", "a;b", "a\tb", "a\nb"}) EXPECT_FALSE(IsValidEntryName(bad)) << bad;
}

}  // namespace
}  // namespace zb
