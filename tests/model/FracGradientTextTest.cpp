// The gradient's parameter text: writer flags, reader flags, old forms, round trips,
// errors with their positions, random texts, gradient entries in files, the default
// gradient of the configuration and the editor's history.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "GradientTestSupport.h"
#include "animation/AnimController.h"
#include "library/CompEntries.h"
#include "persistence/FracParameters.h"
#include "shell/GenSetup.h"

namespace zb::test {
namespace {

namespace fs = std::filesystem;

// The exact text a fresh TGradient writes with kGradientLayerFlags: CRLF line ends, two-space
// indents, four colour nodes at 0, 100, 200 and 300, and one opacity node. The reader-flag test
// reuses it as known-good input.
const char* const kDefaultText =
    "gradient:\r\n"
    "  smooth=yes index=0 color=4278190213 index=100 color=4294967285\r\n"
    "  index=200 color=4294948096 index=300 color=4288413696\r\n"
    "opacity:\r\n"
    "  smooth=yes index=0 opacity=255\r\n";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A gradient with a bit of everything: linked or not, rotation, keys, selection,
// title and comments.
void Decorate(TGradient& gradient, std::mt19937& generator, bool linked) {
  // Every value here comes from the generator in a fixed order of calls, so reordering these steps
  // changes the gradients that the seeded tests build and compare.
  gradient.BeginUpdate();
  gradient.ColorItems().Randomize(TRandomizeKind::Bright, generator);
  gradient.OpacityItems().SetLinked(linked);
  if (!linked) {
    // Only unlinked opacity gets its own extra node, at 0..399, with an opacity of 0..255. The
    // error cases expect a linked gradient's opacity nodes to match its colour nodes in count.
    gradient.OpacityItems().Insert(static_cast<int>(generator() % 400));
    gradient.OpacityItems().SetNodeOpacity(1, static_cast<int>(generator() % 256));
    gradient.OpacityItems().Rotate(-17);
  }
  gradient.ColorItems().Rotate(static_cast<int>(generator() % 1000));
  gradient.ColorItems().SetSmooth(generator() % 2 == 0);
  gradient.ColorItems().Node(1).SetSelected(true);
  // These texts give colour node 1 and opacity node 0 animated values; the round-trip test expects
  // the colour side to carry exactly two keys.
  EXPECT_TRUE(gradient.ColorItems().ColorNode(1).Color().SetText("4278190335@#0LS4294901760@#800"));
  EXPECT_TRUE(gradient.OpacityItems().OpacityNode(0).Opacity().SetText("10@#0LL200@#1600"));
  // Quotes in the title, and a slash and CRLF in the comments, exercise the writer's escaping. The
  // entry test expects the quotes dropped from the entry title.
  gradient.SetTitle("Spring \"green\"");
  gradient.SetComments("first line / slash\r\nsecond line");
  gradient.EndUpdate();
}

TEST(GradientText, DefaultGradientText) {
  TGradient gradient;
  // A fresh gradient must write exactly kDefaultText, byte for byte.
  EXPECT_EQ(gradient.Text(kGradientLayerFlags), kDefaultText);
}

TEST(GradientText, RoundTripsThroughEveryHistoryAndLayerForm) {
  for (const bool linked : {false, true}) {
    for (const unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << "linked " << linked << " seed " << seed);
      std::mt19937 generator(seed);
      TGradient source;
      Decorate(source, generator, linked);
      // 127 sets every writer bit from 1 to 64 shown in the flag table, so this loop covers the
      // history form, the layer form and the fullest form.
      for (const unsigned flags : {kGradientHistoryFlags, kGradientLayerFlags, 127u}) {
        SCOPED_TRACE(flags);
        const std::string text = source.Text(flags);
        TGradient copy;
        // Comments come back only when the writer put them out as comment lines. So the reader
        // flag is set exactly when kGradientWriteCommentLines was, and the rewritten text can then
        // match.
        copy.ReadText(text, (flags & kGradientWriteCommentLines) ? kGradientReadEntryComments : 0);
        EXPECT_EQ(copy.Text(flags), text);
        // Besides the text, the computed colour tables must agree, so a round trip that only
        // preserves text would still fail.
        EXPECT_EQ(TableCopy(copy), TableCopy(source));
        EXPECT_EQ(copy.OpacityItems().Linked(), linked);
        EXPECT_EQ(copy.ColorItems().Rotation().Value(), source.ColorItems().Rotation().Value());
        int keys = 0;
        for (int i = 0; i < copy.ColorItems().Count(); ++i) keys += copy.ColorItems().ColorNode(i).Color().KeyCount();
        EXPECT_EQ(keys, 2);
      }
    }
  }
}

TEST(GradientText, WriterFlagsChooseWhatIsWritten) {
  struct TFlagCase {
    unsigned Flags;
    std::vector<std::string> Present;
    std::vector<std::string> Absent;
  };
  // Bits as the cases show them: 1 colour section, 2 opacity section, 4 active, 8 title, 16
  // comments as "; " lines, 64 selection. Comments otherwise go in one value, with "/" doubled and
  // the line break written as "/n" ("a/b\r\nc" gives "a//b/nc"). "linked" appears only when both
  // sections are written.
  const TFlagCase cases[] = {
      {1, {"gradient:", "smooth=", "comments=\"a//b/nc\""}, {"opacity:", "linked", "active", "title", "selected"}},
      {2, {"opacity:", "comments="}, {"gradient:", "linked"}},
      {3, {"gradient:", "linked=yes", "opacity:"}, {"active", "title", "selected"}},
      {4 | 3, {"active=yes", "active=no"}, {}},
      {8 | 1, {"gradient:\r\n  title=\"Title\""}, {}},
      {8 | 2, {"opacity:\r\n  title=\"Title\""}, {}},
      {16 | 3, {"; a/b\r\n; c\r\ngradient:"}, {"comments="}},
      {64 | 1, {"selected=yes", "selected=no"}, {}},
  };
  for (const TFlagCase& c : cases) {
    SCOPED_TRACE(c.Flags);
    TGradient gradient;
    // Every case starts from the same linked, titled and commented gradient, so Present and Absent
    // depend only on the flags.
    gradient.OpacityItems().SetLinked(true);
    gradient.SetTitle("Title");
    gradient.SetComments("a/b\r\nc");
    const std::string text = gradient.Text(c.Flags);
    for (const std::string& part : c.Present) EXPECT_TRUE(Contains(text, part)) << part << "\n" << text;
    for (const std::string& part : c.Absent) EXPECT_FALSE(Contains(text, part)) << part << "\n" << text;
  }
}

TEST(GradientText, RotationIsWrittenOnlyWhenSet) {
  TGradient gradient;
  // A fresh gradient writes no rotation key, and setting the rotation back to 0 removes it again.
  EXPECT_FALSE(Contains(gradient.Text(3), "rotation"));
  gradient.ColorItems().Rotate(-30);
  // The expected text starts at index=70. This fits the node at 100 shifting by -30 while the node
  // at 0 wraps past the end, so the written positions follow the rotation.
  EXPECT_TRUE(Contains(gradient.Text(3), "gradient:\r\n  smooth=yes rotation=-30 index=70 "));
  gradient.ColorItems().Rotate(0);
  EXPECT_FALSE(Contains(gradient.Text(3), "rotation"));
}

TEST(GradientText, SavingClearsTheModifiedMarkOnlyForBothParts) {
  TGradient gradient;
  gradient.ColorItems().Invert();
  EXPECT_TRUE(gradient.Modified());
  // Bit 32 clears the mark only when both sections (3) are written; with only the colour section
  // (1) the gradient stays modified.
  gradient.Text(32 | 1);
  EXPECT_TRUE(gradient.Modified());
  gradient.Text(32 | 3);
  EXPECT_FALSE(gradient.Modified());
}

TEST(GradientText, ReadsOldFormsAndKeysBeforeAnySection) {
  struct TOldCase {
    const char* Name;
    const char* Text;
  };
  // Old forms: colour keys before any section header, an "alpha:" section with "alpha=" keys, and
  // "position=" in place of "rotation=". Each case must read to the same gradient, so position=10
  // must end up as a rotation of 10.
  const TOldCase cases[] = {
      {"keys before any section", "smooth=no position=10 index=5 color=4278255360 index=200 color=4294901760\n"
                                  "alpha:\n  index=0 alpha=40\n"},
      {"alpha section and key", "gradient:\n  smooth=no position=10 index=5 color=4278255360 index=200 "
                                "color=4294901760\nalpha:\n  index=0 alpha=40\n"},
      {"opacity section", "gradient:\n  smooth=no rotation=10 index=5 color=4278255360 index=200 "
                          "color=4294901760\nopacity:\n  index=0 opacity=40\n"},
  };
  for (const TOldCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TGradient gradient;
    gradient.ReadText(c.Text, 0);
    TGradientColorItems& colors = gradient.ColorItems();
    ASSERT_EQ(colors.Count(), 2);
    EXPECT_FALSE(colors.Smooth());
    EXPECT_EQ(colors.Rotation().Value(), 10);
    EXPECT_EQ(colors.NodePosition(0), 5);  // the rotation does not move the nodes read
    EXPECT_EQ(colors.ColorNode(1).ColorValue(), 0xFFFF0000u);
    EXPECT_EQ(gradient.OpacityItems().OpacityNode(0).Opacity().Value(), 40);
    // Opacity 40 is below 255, so the gradient reports transparency.
    EXPECT_TRUE(gradient.HasTransparency());
    EXPECT_TRUE(colors.Node(0).Selected());  // none selected: the first
  }
}

TEST(GradientText, ReadingReusesNodesAndKeepsTheirOrder) {
  TGradient gradient;
  // The address of the default's first node is kept to show that reading reuses existing node
  // objects instead of making new ones.
  const TGradientNode* first = &gradient.ColorItems().Node(0);
  gradient.ReadText("gradient:\n  index=300 color=1 index=100 color=2 selected=yes index=100 color=3\n"
                    "opacity:\n  index=0 opacity=255\n",
                    0);
  TGradientColorItems& colors = gradient.ColorItems();
  ASSERT_EQ(colors.Count(), 3);
  // sorted by position, nodes at one position in the order read
  EXPECT_EQ(colors.NodePosition(0), 100);
  EXPECT_EQ(colors.ColorNode(0).ColorValue() & 0xFFFFFF, 2u);
  EXPECT_EQ(colors.ColorNode(1).ColorValue() & 0xFFFFFF, 3u);
  // The first node read (index=300) went into the reused first object, and sorting moves it to the
  // end.
  EXPECT_EQ(&colors.Node(2), first);
  // the text's selection replaces the nodes' own
  EXPECT_TRUE(colors.Node(0).Selected());
  EXPECT_FALSE(colors.Node(1).Selected());
  EXPECT_FALSE(colors.Node(2).Selected());
  // a section without nodes clears them
  gradient.ReadText("gradient:\n  smooth=yes\nopacity:\n", 0);
  EXPECT_EQ(colors.Count(), 0);
  EXPECT_EQ(gradient.OpacityItems().Count(), 0);
}

TEST(GradientText, ReaderFlags) {
  // 8: only a colour section read, the opacity nodes go back to their default
  TGradient gradient;
  gradient.ReadText("opacity:\n  index=10 opacity=0 index=20 opacity=5\n", 0);
  ASSERT_EQ(gradient.OpacityItems().Count(), 2);
  gradient.ReadText("gradient:\n  index=0 color=0\n", 0);
  // Without kGradientReadResetOpacity, a text with only a colour section leaves the two opacity
  // nodes read before in place.
  EXPECT_EQ(gradient.OpacityItems().Count(), 2);
  gradient.ReadText("gradient:\n  index=0 color=0\n", kGradientReadResetOpacity);
  EXPECT_EQ(gradient.OpacityItems().Count(), 1);
  EXPECT_FALSE(gradient.HasTransparency());

  // 2: an undo step with the caller's caption; 4: counts as saved
  std::vector<std::pair<int, std::string>> changes;
  gradient.SetOnChange([&](const TGradientChange& c) { changes.emplace_back(c.Level, std::string(c.Caption)); });
  const int states = gradient.HistoryCount();
  gradient.ReadText(kDefaultText, 0);
  // A plain read reports a change with level 1 and an empty caption, and adds no history state.
  EXPECT_EQ(changes.back(), (std::pair<int, std::string>{1, ""}));
  EXPECT_EQ(gradient.HistoryCount(), states);
  gradient.ReadText(kDefaultText, kGradientReadRecordStep, "Paste Gradient");
  // kGradientReadRecordStep reports level 3 with the caller's caption and adds exactly one history
  // state; the result still counts as modified until kGradientReadClearModified is also given.
  EXPECT_EQ(changes.back(), (std::pair<int, std::string>{3, "Paste Gradient"}));
  EXPECT_EQ(gradient.HistoryCount(), states + 1);
  EXPECT_TRUE(gradient.Modified());
  gradient.ReadText(kDefaultText, kGradientReadRecordStep | kGradientReadClearModified);
  EXPECT_FALSE(gradient.Modified());
}

TEST(GradientText, ReadingStopsAtTheNextSectionOfALayer) {
  TParReader reader(std::string("layer:\n  caption=x\ngradient:\n  index=7 color=4278190080\n"
                                "opacity:\n  index=0 opacity=9\nmapping:\n  center=0/0\n"));
  while (!reader.NextKey().empty() || reader.SectionName() != "gradient") ASSERT_FALSE(reader.AtEnd());
  TGradient gradient;
  gradient.Read(reader, kGradientLayerFlags);
  // Read takes the gradient and opacity sections and stops at the next header, leaving "mapping"
  // and its first key for the caller.
  EXPECT_EQ(reader.SectionName(), "mapping");
  EXPECT_EQ(reader.NextKey(), "center");
  EXPECT_EQ(gradient.ColorItems().NodePosition(0), 7);
  EXPECT_EQ(gradient.OpacityItems().OpacityNode(0).Opacity().Value(), 9);
}

struct TErrorCase {
  const char* Name;
  const char* Text;
  int Line;
  int Column;
  unsigned Flags = 0;
};

TEST(GradientText, BadTextFailsWithItsPositionAndChangesNothing) {
  const TErrorCase cases[] = {
      {"color before index", "gradient:\n  color=5", 2, 3},
      {"selected before index", "gradient:\n  smooth=no selected=yes", 2, 13},
      {"opacity before index", "opacity:\n  opacity=5", 2, 3},
      {"color in opacity", "opacity:\n  index=0 color=5", 2, 11},
      {"opacity in gradient", "gradient:\n  index=0 opacity=5", 2, 11},
      {"alpha in gradient", "gradient:\n  index=0 alpha=5", 2, 11},
      {"position not a number", "gradient:\n  index=abc", 2, 9},
      {"position beyond 32 bits", "gradient:\n  index=99999999999", 2, 9},
      {"rotation not a number", "gradient:\n  rotation=1.5", 2, 12},
      {"color not a number", "gradient:\n  index=0 color=red", 2, 17},
      {"opacity out of range", "opacity:\n  index=0 opacity=300", 2, 19},
      {"opacity negative", "opacity:\n  index=0 opacity=-1", 2, 19},
      {"smooth not a boolean", "gradient:\n  smooth=maybe", 2, 10},
      {"selected not a boolean", "gradient:\n  index=0 selected=1", 2, 20},
      {"linked not a boolean", "gradient:\n  linked=sure", 2, 10},
      {"broken animation", "gradient:\n  index=0 color=\"5@#\"", 2, 17},
      {"linked with fewer opacity nodes",
       "gradient:\n  linked=yes index=0 color=1 index=100 color=2\nopacity:\n  index=0 opacity=255\n", 5, 1},
      {"linked with more opacity nodes",
       "gradient:\n  linked=yes index=0 color=1\nopacity:\n  index=0 opacity=255 index=9 opacity=2\n", 4, 23},
      {"linked without opacity", "gradient:\n  linked=yes index=0 color=1\n", 3, 1},
      {"neither section", "layer:\n  caption=x\n", 1, 1},
      {"empty text", "", 1, 1},
      {"only comments", "; nothing here\n", 2, 1},
  };
  for (const TErrorCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The same seed for each case means every case starts from the same decorated gradient, so
    // before and table describe a known state.
    std::mt19937 generator(4);
    TGradient gradient;
    Decorate(gradient, generator, true);
    const std::string before = gradient.Text(127);
    const auto table = TableCopy(gradient);
    try {
      gradient.ReadText(c.Text, c.Flags);
      ADD_FAILURE() << "no error";
    } catch (const EInvalidParFile& error) {
      EXPECT_EQ(error.Line(), c.Line);
      EXPECT_EQ(error.Column(), c.Column);
    }
    // A failed read must leave text and table exactly as they were, not half-updated.
    EXPECT_EQ(gradient.Text(127), before);
    EXPECT_EQ(TableCopy(gradient), table);
  }
  // with the reset flag a linked colour section alone is fine
  TGradient gradient;
  // With the reset flag, a linked colour section needs no opacity section, and the gradient ends
  // up unlinked.
  gradient.ReadText("gradient:\n  linked=yes index=0 color=1\n", kGradientReadResetOpacity);
  EXPECT_FALSE(gradient.OpacityItems().Linked());
}

// Texts made of pieces of gradient text, values good and bad, and random bytes:
// each reads or fails with EInvalidParFile, a failure changes nothing, and after a
// read the table equals a full rebuild.
TEST(GradientText, RandomTextsNeverCrash) {
  const char* const pieces[] = {
      "gradient:", "opacity:", "alpha:", "layer:", "\n", "\r\n", " ", "  ", "\\\n", ";c\n", "index=", "color=",
      "opacity=", "alpha=", "selected=", "smooth=", "rotation=", "position=", "linked=", "active=", "title=",
      "comments=", "\"", "yes", "no", "0", "399", "400", "-5", "2147483647", "2147483648", "4294967295",
      "99999999999999999999", "255", "256", "1.5", "@#", "@#0", "LL", "SN", "E", "x", "=", ":", "/n", "//",
  };
  std::mt19937 generator(977);
  int readCount = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(generator() % 40);
    for (int k = 0; k < count; ++k) {
      // About one pick in 12 is a raw byte of 0..255, so the reader also meets input that is not
      // made of pieces.
      if (generator() % 12 == 0)
        text += static_cast<char>(generator() % 256);
      else
        text += pieces[generator() % std::size(pieces)];
    }
    SCOPED_TRACE(text);
    TGradient gradient;
    const std::string before = gradient.Text(127);
    try {
      // Random reader flags 0..15 mix the reader bits into every case.
      gradient.ReadText(text, static_cast<unsigned>(generator() % 16));
      ++readCount;
      const auto partial = TableCopy(gradient);
      // After a successful read, the table built during the read must equal one built from
      // scratch.
      gradient.RebuildTable();
      ASSERT_EQ(TableCopy(gradient), partial);
      TGradient copy;
      // Whatever was read must also survive a round trip through the history form.
      copy.ReadText(gradient.Text(kGradientHistoryFlags), 0);
      ASSERT_EQ(copy.Text(kGradientHistoryFlags), gradient.Text(kGradientHistoryFlags));
    } catch (const EInvalidParFile&) {
      ASSERT_EQ(gradient.Text(127), before);
    }
  }
  // At least 100 of the 3000 rounds must read, so the success paths above really run.
  EXPECT_GT(readCount, 100);  // the pieces do form readable texts
}

// ---------------------------------------------------------------- entries

class GradientEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The folder name joins the process id and the test name, so parallel runs and the fixture's
    // tests never share a folder. remove_all first clears anything left by an earlier crash.
    Folder = fs::temp_directory_path() / ("zb-gradient-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(Folder);
    fs::create_directories(Folder);
  }
  void TearDown() override {
    std::error_code error;
    // The error_code overload keeps a failed cleanup from throwing in TearDown.
    fs::remove_all(Folder, error);
  }
  std::string Write(const std::string& name, const std::string& content) {
    const fs::path path = Folder / name;
    // Binary mode writes "\n" unchanged, so the line numbers the error tests expect match the
    // bytes on disk.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  fs::path Folder;
};

TEST_F(GradientEntries, WriteAndReadEntriesOfAGradientFile) {
  const std::string file = (Folder / "Mine.zgr").string();
  std::mt19937 generator(12);
  TGradient first, second;
  Decorate(first, generator, false);
  Decorate(second, generator, true);
  first.WriteEntry(file, "First");
  // Writing with kGradientWriteClearModified clears the mark, as the next check shows; the first
  // entry is written without it.
  second.WriteEntry(file, "Second", kGradientFileFlags | kGradientWriteClearModified);
  EXPECT_FALSE(second.Modified());
  second.ColorItems().Invert();
  // Writing under an existing name replaces that entry, so the file still holds two entries.
  second.WriteEntry(file, "Second");  // replaces the entry of that name

  auto collection = TEntryReader::FromFile(file);
  ASSERT_EQ(collection->Count(), 2);
  EXPECT_EQ(collection->Items(1).Title(), "Spring green");  // the title written, quotes dropped

  TGradient readFirst, readSecond;
  readFirst.ReadEntry(file, "First", kGradientReadEntryComments);
  // "second" finds the entry written as "Second", so the test expects entry names to match without
  // regard to case.
  readSecond.ReadEntry(file, "second", kGradientReadEntryComments);
  EXPECT_EQ(readFirst.Text(kGradientFileFlags), first.Text(kGradientFileFlags));
  EXPECT_EQ(readSecond.Text(kGradientFileFlags), second.Text(kGradientFileFlags));
  // Comments written by WriteEntry come back unchanged, CRLF and slash included, when read with
  // kGradientReadEntryComments.
  EXPECT_EQ(readSecond.Comments(), "first line / slash\r\nsecond line");
  // A missing entry raises EEntryError rather than EInvalidParFile.
  EXPECT_THROW(readFirst.ReadEntry(file, "Third", 0), EEntryError);
}

TEST_F(GradientEntries, ErrorsCarryTheFilesLineAndColumn) {
  const std::string file = Write("Bad.zgr",
                                 "Good {\n"
                                 "gradient:\n"
                                 "  index=0 color=4278190080\n"
                                 "}\n"
                                 "\n"
                                 "Bad {\n"
                                 "gradient:\n"
                                 "  index=0 color=4278190080\n"
                                 "  index=20 color=blue\n"
                                 "}\n");
  TGradient gradient;
  EXPECT_NO_THROW(gradient.ReadEntry(file, "Good", 0));
  try {
    gradient.ReadEntry(file, "Bad", 0);
    ADD_FAILURE() << "no error";
  } catch (const EInvalidParFile& error) {
    EXPECT_EQ(error.Line(), 9);
    EXPECT_EQ(error.Column(), 18);
  }
}

TEST_F(GradientEntries, DefaultGradientComesFromTheConfiguration) {
  const std::string file = Write("Defaults.zgr",
                                 "Ramp {\n"
                                 "; black to white\n"
                                 "gradient:\n"
                                 "  smooth=no index=0 color=4278190080 index=200 color=4294967295\n"
                                 "}\n"
                                 "Broken {\n"
                                 "gradient:\n"
                                 "  index=0 color=nothing\n"
                                 "}\n");
  TGradientConfiguration configuration;
  TGradient gradient;
  const std::string original = gradient.Text(127);
  // LoadDefault returns false for no file configured, an entry that fails to read, a missing entry
  // and a missing file. The gradient must stay as it was in all four cases.
  EXPECT_FALSE(gradient.LoadDefault(configuration));  // none configured
  configuration.DefaultFile = file;
  configuration.DefaultEntry = "Broken";
  EXPECT_FALSE(gradient.LoadDefault(configuration));
  configuration.DefaultEntry = "Missing";
  EXPECT_FALSE(gradient.LoadDefault(configuration));
  configuration.DefaultFile = (Folder / "none.zgr").string();
  EXPECT_FALSE(gradient.LoadDefault(configuration));
  EXPECT_EQ(gradient.Text(127), original);
  configuration.DefaultFile = file;
  configuration.DefaultEntry = "Ramp";
  EXPECT_TRUE(gradient.LoadDefault(configuration));
  EXPECT_EQ(gradient.ColorItems().Count(), 2);
  // The test expects a red of 128 at position 100, midway between the nodes at 0 and 200.
  EXPECT_EQ(Red(gradient.ColorAt(100)), 128);
  // The entry's "; " comment line becomes the gradient's comments without the leading "; ".
  EXPECT_EQ(gradient.Comments(), "black to white");
}

// ---------------------------------------------------------------- history

TEST(GradientHistory, UndoAndRedoRestoreEarlierStates) {
  TGradient gradient;
  // A fresh gradient already holds one state, its initial one, and so has nothing to undo.
  ASSERT_EQ(gradient.HistoryCount(), 1);
  EXPECT_FALSE(gradient.CanUndo());
  const std::string initial = gradient.Text(127);
  gradient.ColorItems().Invert();
  const std::string inverted = gradient.Text(127);
  gradient.ColorItems().Insert(50);
  // Invert and Insert each add a state, giving 3, and state 2 carries the caption of the edit that
  // made it.
  EXPECT_EQ(gradient.HistoryCount(), 3);
  EXPECT_EQ(gradient.HistoryCaption(2), "Insert");
  gradient.Undo();
  EXPECT_EQ(gradient.Text(127), inverted);
  gradient.Undo();
  EXPECT_EQ(gradient.Text(127), initial);
  EXPECT_FALSE(gradient.CanUndo());
  gradient.Redo();
  EXPECT_EQ(gradient.Text(127), inverted);
  EXPECT_TRUE(gradient.CanRedo());
  // a new step drops the states that could be redone
  gradient.ColorItems().Reverse();
  EXPECT_EQ(gradient.HistoryCount(), 3);
  EXPECT_FALSE(gradient.CanRedo());
  EXPECT_EQ(gradient.HistoryCaption(2), "Reverse");
}

TEST(GradientHistory, EditsOfOneNodeMergeAndTheListKeepsSixtyFourStates) {
  TGradient gradient;
  gradient.ColorItems().SetNodeColor(1, 0x111111);
  gradient.ColorItems().SetNodeColor(1, 0x222222);
  gradient.ColorItems().SetNodeColor(1, 0x333333);
  // Three colour edits of node 1 in a row merge into one state; an edit of another node starts a
  // new one.
  EXPECT_EQ(gradient.HistoryCount(), 2);
  gradient.ColorItems().SetNodeColor(2, 0x444444);
  EXPECT_EQ(gradient.HistoryCount(), 3);
  gradient.Undo();
  EXPECT_EQ(gradient.ColorItems().ColorNode(1).ColorValue(), 0xFF333333u);
  gradient.Undo();
  // The second undo returns node 1 to the default text's colour, 4294967285.
  EXPECT_EQ(gradient.ColorItems().ColorNode(1).ColorValue(), 0xFFFFFFF5u);
  // Both undos left the current state at 0, so the first Rotate drops the two later states. With
  // 100 rotations the list would hold 101 states, but only the newest kHistoryCapacity (64) are
  // kept, those with rotations 37 to 100.
  for (int i = 0; i < 100; ++i) gradient.ColorItems().Rotate(i + 1);
  EXPECT_EQ(gradient.HistoryCount(), TGradient::kHistoryCapacity);
  for (int i = 0; i < 63; ++i) gradient.Undo();
  EXPECT_FALSE(gradient.CanUndo());
  // 63 undos from rotation 100 reach the oldest kept state, rotation 37.
  EXPECT_EQ(gradient.ColorItems().Rotation().Value(), 100 - 63);
  // Valid caption indexes run from 0 to 63, so 64 is out of range.
  EXPECT_THROW(gradient.HistoryCaption(64), std::out_of_range);
}

}  // namespace
}  // namespace zb::test
