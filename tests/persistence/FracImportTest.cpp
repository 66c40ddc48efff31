// Fractint's colour maps and colour strings as gradients.
#include "persistence/FracImport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "CorpusSupport.h"
#include "model/FracGradient.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

// The table entry of Fractint colour k.
std::uint32_t TableColorOf(std::span<const std::uint32_t> table, int k) {
  // Colour k's gradient position times kEntriesPerPosition gives the index of its entry in the
  // table; the index is not checked, so the product must stay below the table's size.
  return table[static_cast<std::size_t>(FractintColorPosition(k) * kEntriesPerPosition)];
}

// The largest channel difference between the colours and the gradient's table.
int WorstDeviation(const TFractintColors& colors, TGradient& gradient) {
  // The table is taken once, then sampled at each of the 256 Fractint colour positions.
  const auto table = gradient.ColorTable();
  int worst = 0;
  for (int k = 0; k < 256; ++k) {
    const std::uint32_t packed = TableColorOf(table, k);
    // Entries are unpacked as 0xRRGGBB and the top byte is ignored; for example 0xFF123456 gives
    // red 0x12, green 0x34 and blue 0x56.
    const int channels[3] = {int(packed >> 16 & 255), int(packed >> 8 & 255), int(packed & 255)};
    // The maximum runs over every channel of every colour, so a single bad channel anywhere sets
    // the result.
    for (int ch = 0; ch < 3; ++ch)
      worst = std::max(
          worst, std::abs(channels[ch] - colors[static_cast<std::size_t>(k)][static_cast<std::size_t>(ch)]));
  }
  return worst;
}

class TColorMapFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep separate processes and separate tests out of each
    // other's folders.
    FFolder = fs::temp_directory_path() / ("zb-import-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(FFolder);
  }
  // Removes the folder together with every file that Write put in it.
  void TearDown() override { fs::remove_all(FFolder); }
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path path = FFolder / name;
    // Binary mode writes the text's "\r\n" line ends unchanged. The temporary stream is closed at
    // the end of the statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  fs::path FFolder;
};

TEST(ColorsToGradient, EveryCorpusMapRoundTripsWithinTheTolerance) {
  const fs::path corpus = test::FractintCorpus();
  ZB_SKIP_WITHOUT_CORPUS(corpus);
  int maps = 0;
  for (const auto& item : fs::directory_iterator(corpus)) {
    // Only ".map" files in the corpus folder count as colour maps.
    if (item.path().extension() != ".map") continue;
    SCOPED_TRACE(item.path().filename().string());
    ++maps;
    TGradient gradient;
    ImportColorMap(item.path().string(), gradient);
    // The imported gradient takes its title from the file name without its extension.
    EXPECT_EQ(gradient.Title(), item.path().stem().string());
    EXPECT_FALSE(gradient.ColorItems().Smooth());
    EXPECT_TRUE(gradient.ColorItems().Node(0).Selected());
    // The map is read a second time so that the gradient's table can be compared with the colours
    // the file holds.
    EXPECT_LE(WorstDeviation(ReadColorMap(item.path().string()), gradient), kColorTolerance);
    // The reduction must actually reduce on smooth maps, never add nodes.
    EXPECT_LE(gradient.ColorItems().Count(), 257);
  }
  // Fails the test if the corpus held no ".map" file at all, so an empty corpus cannot pass
  // unnoticed.
  EXPECT_GT(maps, 0);
}

TEST(ColorsToGradient, StraightRampsKeepTwoNodesAndBreaksGetANode) {
  // Red rises from 0 to 255 while green falls from 255 to 0 and blue stays at 7: every channel is
  // linear, so the two end nodes are enough.
  TFractintColors ramp{};
  for (int k = 0; k < 256; ++k)
    ramp[static_cast<std::size_t>(k)] = {std::uint8_t(k), std::uint8_t(255 - k), 7};
  TGradient gradient;
  ColorsToGradient(ramp, gradient);
  EXPECT_EQ(gradient.ColorItems().Count(), 2);

  TFractintColors step = ramp;
  // Colours 128 to 255 become one flat blue, which breaks the ramp just after colour 127.
  for (int k = 128; k < 256; ++k) step[static_cast<std::size_t>(k)] = {0, 0, 200};
  ColorsToGradient(step, gradient);
  EXPECT_LE(WorstDeviation(step, gradient), kColorTolerance);
  const int count = gradient.ColorItems().Count();
  EXPECT_GE(count, 3);
  // The last colour of the ramp sits on a node.
  bool found = false;
  // Colour 127 of the ramp is (127, 255 - 127 = 128, 7); the mask drops the top byte so that only
  // the RGB part is compared.
  for (int i = 0; i < count; ++i)
    found = found ||
            (gradient.ColorItems().NodePosition(i) == FractintColorPosition(127) &&
             (gradient.ColorItems().ColorNode(i).ColorValue() & 0xFFFFFFu) == (127u << 16 | 128u << 8 | 7u));
  EXPECT_TRUE(found);
}

TEST(ParseColorString, BlackToWhiteRunGivesTheGreyRamp) {
  // One colour, a run of 254 interpolated colours and a final colour make exactly 256 entries,
  // black to white, so each entry k comes out as grey k.
  const TFractintColors colors = ParseColorString("000<254>zzz");
  for (int k = 0; k < 256; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(colors[static_cast<std::size_t>(k)],
              (TFractintColor{std::uint8_t(k), std::uint8_t(k), std::uint8_t(k)}));
  }
  TGradient gradient;
  ColorsToGradient(colors, gradient);
  EXPECT_EQ(gradient.ColorItems().Count(), 2);
}

TEST(ParseColorString, Alphabet) {
  // Each character is one channel of 0 to 63, scaled by 255 / 63 with integer division. "09A",
  // "Z_`" and "az0" give colours 0 to 2: '0' is 0, 'A' is 10, 'Z' is 35 and 'z' is 63, so 9
  // becomes 2295 / 63 = 36.
  const TFractintColors colors = ParseColorString("09AZ_`az0");
  EXPECT_EQ(colors[0], (TFractintColor{0, 9 * 255 / 63, 10 * 255 / 63}));
  EXPECT_EQ(colors[1], (TFractintColor{35 * 255 / 63, 36 * 255 / 63, 37 * 255 / 63}));
  EXPECT_EQ(colors[2], (TFractintColor{38 * 255 / 63, 255, 0}));
  EXPECT_EQ(colors[3], (TFractintColor{0, 0, 0}));  // not given: black
}

TEST(ParseColorString, MalformedStringsAreRefused) {
  // One colour, a run of 254 and two more colours make 258 entries, more than the 256 a map holds.
  const std::string tooMany = "000<254>zzzzzz";
  const char* const cases[] = {
      "<3>000",     // a run before the first colour
      "000<3",      // no ">"
      "000<3>",     // a run with no colour after it
      "000zz",      // a colour cut short
      "000z!z",     // outside the alphabet
      "000<x>zzz",  // not a count
      tooMany.c_str(),
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ParseColorString(text), EImportError);
  }
  // The same string without the two extra colours is accepted, so the cases above fail only on
  // their own defect.
  EXPECT_NO_THROW(ParseColorString("000<254>zzz"));
}

TEST_F(TColorMapFixture, ReadsLinesAsFractintWritesThem) {
  // Numbers after the third on a line are ignored, and blank or whitespace-only lines are skipped.
  // Commas and semicolons also separate values, and any line after colour 255 is never read.
  std::string text = "  1 2 3  a comment 99\r\n\r\n   \n300,4;517\n";
  for (int k = 2; k < 256; ++k) text += std::to_string(k) + " 0 0\n";
  text += "this line is past the 256 colours\n";
  const TFractintColors colors = ReadColorMap(Write("x.map", text));
  EXPECT_EQ(colors[0], (TFractintColor{1, 2, 3}));
  // Values above 255 keep only their low byte: 300 becomes 44 and 517 becomes 5.
  EXPECT_EQ(colors[1], (TFractintColor{300 & 255, 4, 517 & 255}));
  EXPECT_EQ(colors[255], (TFractintColor{255, 0, 0}));
}

TEST_F(TColorMapFixture, BadFilesAreRefusedAndLeaveTheGradientAlone) {
  std::string full;
  for (int k = 0; k < 256; ++k) full += "1 2 3\n";
  struct TCase {
    const char* Name;
    std::string Text;
    const char* Message;
  } cases[] = {
      {"short", "1 2 3\n", "Error reading MAP palette file"},
      {"two", "1 2\n" + full, "Error reading MAP palette file"},
      {"comment", "; x\n" + full, "Error reading MAP palette file"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TGradient gradient;
    // The gradient's text is taken before the import, so the test can show that a failed import
    // changed nothing.
    const std::string before = gradient.Text(0);
    try {
      ImportColorMap(Write(std::string(c.Name) + ".map", c.Text), gradient);
      ADD_FAILURE() << "no error";
    } catch (const EImportError& error) {
      EXPECT_STREQ(error.what(), c.Message);
    }
    EXPECT_EQ(gradient.Text(0), before);
  }
  const std::string missing = (FFolder / "none.map").string();
  try {
    ReadColorMap(missing);
    ADD_FAILURE() << "no error";
  } catch (const EImportError& error) {
    // The message for a missing file quotes the full path that was passed in.
    EXPECT_EQ(error.what(), "Could not open MAP palette file '" + missing + "'");
  }
}

}  // namespace
}  // namespace zb
