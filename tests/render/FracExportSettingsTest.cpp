// Export settings (binary and configuration forms), the format table and the names of
// frame-sequence files.

#include <gtest/gtest.h>

#include "render/FracExport.h"
#include "shell/GenSetup.h"

namespace zb {
namespace {

// Every field differs from its default, so round trips can tell each field apart. The
// configuration bytes include both 0x00 and 0xFF.
TExportSettings SampleSettings() {
  TExportSettings s;
  s.Compressor = kCompressorMJPG;
  s.Configuration.Data = {0x00, 0x7F, 0xFF, 0x10};
  s.FileNumberOffset = -3;
  s.KeyFrames = 7;
  s.Quality = 55;
  s.SaveLayers = true;
  s.SaveTransparency = true;
  return s;
}

// The layout puts the version, offset, key frames and quality in four little-endian bytes each,
// with -3 as FD FF FF FF. The compressor is its four characters, each flag is one byte, and the
// configuration is a length followed by its bytes.
TEST(ExportSettingsTest, BinaryFormIsTheDocumentedLayout) {
  TMemoryStream stream;
  SampleSettings().SaveToStream(stream);
  const std::vector<std::uint8_t> expected = {
      1,    0,    0,    0,     // version
      'M',  'J',  'P',  'G',   // compressor
      0xFD, 0xFF, 0xFF, 0xFF,  // file number offset -3
      7,    0,    0,    0,     // key frames
      55,   0,    0,    0,     // quality
      1,    1,                 // save layers, save transparency
      4,    0,    0,    0,     // configuration length
      0x00, 0x7F, 0xFF, 0x10,
  };
  EXPECT_EQ(stream.Data(), expected);
}

TEST(ExportSettingsTest, BinaryRoundTrip) {
  for (const TExportSettings& original : {TExportSettings{}, SampleSettings()}) {
    TMemoryStream stream;
    original.SaveToStream(stream);
    // Saving leaves the position at the end, so loading must start from offset 0.
    stream.Seek(0, TSeekOrigin::Begin);
    TExportSettings loaded;
    // Quality is pre-set to a non-default value, so an equal result proves Load writes every field
    // instead of keeping the old ones.
    loaded.Quality = 1;  // must be overwritten
    loaded.LoadFromStream(stream);
    EXPECT_EQ(loaded, original);
    // Load must consume exactly the saved record and nothing beyond it.
    EXPECT_EQ(stream.Position(), stream.Size());
  }
}

TEST(ExportSettingsTest, LoadRejectsOtherVersionsAndTruncatedRecords) {
  TMemoryStream good;
  SampleSettings().SaveToStream(good);

  // Only the first version byte is changed to 2, so the rest of the record stays valid and the
  // version check alone causes the error.
  std::vector<std::uint8_t> version2 = good.Data();
  version2[0] = 2;
  TMemoryStream wrongVersion(version2);
  TExportSettings settings;
  try {
    settings.LoadFromStream(wrongVersion);
    FAIL() << "version 2 accepted";
  } catch (const EExportError& error) {
    EXPECT_STREQ(error.what(), "Invalid export settings version");
  }

  // Every truncation fails and leaves the settings as they were.
  for (std::size_t length = 4; length < good.Data().size(); ++length) {
    SCOPED_TRACE(length);
    TMemoryStream truncated(std::vector<std::uint8_t>(good.Data().begin(), good.Data().begin() + length));
    TExportSettings kept;
    EXPECT_THROW(kept.LoadFromStream(truncated), EStreamError);
    EXPECT_EQ(kept, TExportSettings{});
  }
}

TEST(ExportSettingsTest, ConfigurationKeysRoundTripAndClamp) {
  TIniGroup group;
  TExportSettings original = SampleSettings();
  TSettingWriter writer(group);
  original.Serialize(writer);
  // The configuration bytes are stored as uppercase hex, two digits per byte, so 00 7F FF 10
  // becomes "007FFF10".
  EXPECT_EQ(*group.FindValue("Configuration"), "007FFF10");
  EXPECT_EQ(*group.FindValue("Quality"), "55");
  EXPECT_NE(group.FindValue("Compressor"), nullptr);
  EXPECT_NE(group.FindValue("FileNumberOffset"), nullptr);
  EXPECT_NE(group.FindValue("KeyFrames"), nullptr);
  EXPECT_NE(group.FindValue("SaveLayers"), nullptr);
  EXPECT_NE(group.FindValue("SaveTransparency"), nullptr);

  TExportSettings read;
  TSettingReader reader(&group);
  read.Serialize(reader);
  EXPECT_EQ(read, original);

  // Out-of-range values are clamped on reading: quality 250 becomes 100 and key frames 0 becomes
  // 1. The other keys keep their sample values.
  group.SetValue("Quality", "250");
  group.SetValue("KeyFrames", "0");
  TSettingReader damaged(&group);
  read.Serialize(damaged);
  EXPECT_EQ(read.Quality, 100);
  EXPECT_EQ(read.KeyFrames, 1);

  // TDefaultReader sets every field back to its default-constructed value, including the
  // configuration.
  TExportSettings defaults = SampleSettings();
  TDefaultReader reset;
  defaults.Serialize(reset);
  EXPECT_EQ(defaults, TExportSettings{});
}

// Setting the same compressor keeps its configuration. Any other code clears the configuration
// data.
TEST(ExportSettingsTest, ChangingTheCompressorClearsItsConfiguration) {
  TExportSettings s = SampleSettings();
  s.SetCompressor(kCompressorMJPG);
  EXPECT_EQ(s.Configuration.Data.size(), 4u) << "same compressor: state kept";
  s.SetCompressor(0);
  EXPECT_TRUE(s.Configuration.Data.empty());
  EXPECT_EQ(s.Compressor, 0u);
}

// SampleSettings turns both flags on, so a true entry means the format keeps that flag. Only
// Photoshop keeps layers.
TEST(ExportSettingsTest, ChoosingAFormatClearsWhatItCannotCarry) {
  struct TCase {
    TExportFormat Format;
    bool Layers, Transparency;
  };
  const TCase cases[] = {
      {TExportFormat::Bitmap, false, false}, {TExportFormat::Photoshop, true, true},
      {TExportFormat::PNG, false, true},     {TExportFormat::JPEG, false, false},
      {TExportFormat::Targa, false, true},   {TExportFormat::TIFF, false, true},
      {TExportFormat::AVI, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(ExportFormatInfo(c.Format).Name);
    TExportSettings s = SampleSettings();
    s.ApplyFormat(c.Format);
    EXPECT_EQ(s.SaveLayers, c.Layers);
    EXPECT_EQ(s.SaveTransparency, c.Transparency);
  }
}

// Matching ignores case and looks only at the last extension of the file name. A dot in a folder
// name, a bare "png" and a trailing ".txt" give no format.
TEST(ExportFormatTest, FormatsByFileNameAndIndex) {
  struct TCase {
    const char* Name;
    std::optional<TExportFormat> Format;
  };
  const TCase cases[] = {
      {"a.bmp", TExportFormat::Bitmap},
      {"dir.x/A.PSD", TExportFormat::Photoshop},
      {"a.png", TExportFormat::PNG},
      {"a.jpg", TExportFormat::JPEG},
      {"a.JPEG", TExportFormat::JPEG},
      {"a.tga", TExportFormat::Targa},
      {"a.tif", TExportFormat::TIFF},
      {"a.tiff", TExportFormat::TIFF},
      {"movie.avi", TExportFormat::AVI},
      {"a.gif", std::nullopt},
      {"png", std::nullopt},
      {"a.png.txt", std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ExportFormatOfFile(c.Name), c.Format);
  }
  // The index is the position in the format table, 0 for Bitmap to 6 for AVI; any other value
  // gives nothing.
  EXPECT_EQ(ExportFormatOfIndex(0), TExportFormat::Bitmap);
  EXPECT_EQ(ExportFormatOfIndex(6), TExportFormat::AVI);
  EXPECT_EQ(ExportFormatOfIndex(7), std::nullopt);
  EXPECT_EQ(ExportFormatOfIndex(-1), std::nullopt);
}

// Numbers are padded to five digits, and wider ones are written in full. The separator is a space
// when the file name itself contains one, otherwise '-'. A negative number puts its sign after the
// separator.
TEST(ExportSequenceTest, FileNames) {
  struct TCase {
    const char* FileName;
    int Number;
    const char* Expected;
  };
  const TCase cases[] = {
      {"/out/spiral.png", 1, "/out/spiral-00001.png"},
      {"/out/spiral.png", 6, "/out/spiral-00006.png"},
      {"/out/my spiral.tga", 12, "/out/my spiral 00012.tga"},
      {"/my folder/spiral.bmp", 3, "/my folder/spiral-00003.bmp"},  // only the name counts
      {"/out.d/spiral", 2, "/out.d/spiral-00002"},                  // no extension
      {"spiral.tif", 123456, "spiral-123456.tif"},
      {"spiral.tif", -4, "spiral--00004.tif"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.FileName);
    EXPECT_EQ(ExportSequenceFileName(c.FileName, c.Number), c.Expected);
  }
}

// A single frame 1 without an offset keeps the plain name. An offset, a second frame or a first
// frame of 2 each turn it into a sequence, yet the range 0..1 does not.
TEST(ExportSequenceTest, WhenFramesGoToFilesOfTheirOwn) {
  struct TCase {
    int First, Last, Offset;
    bool Sequence;
  };
  const TCase cases[] = {
      {1, 1, 0, false}, {1, 1, 5, true}, {1, 2, 0, true}, {2, 2, 0, true}, {0, 1, 0, false}};
  for (const TCase& c : cases) {
    TExportDescription d;
    d.FirstFrame = c.First;
    d.LastFrame = c.Last;
    d.Settings.FileNumberOffset = c.Offset;
    EXPECT_EQ(IsExportSequence(d), c.Sequence) << c.First << ".." << c.Last << " offset " << c.Offset;
  }
}

// Serials count days, with the fraction as the time of day: .5 is noon and .75 plus 30/86400 is
// 18:00:30. Serial 60 is not a leap day. A value 0.0086 s short of midnight rounds up to the next
// day, and negative serials count back from day zero.
TEST(ExportDateTest, FromSerial) {
  struct TCase {
    double Serial;
    TExportDate Expected;
  };
  const TCase cases[] = {
      {0, {1899, 12, 30, 0, 0, 0}},
      {45356.5, {2024, 3, 5, 12, 0, 0}},
      {45356.75 + 30.0 / 86400, {2024, 3, 5, 18, 0, 30}},
      {60.0, {1900, 2, 28, 0, 0, 0}},
      {45356.9999999, {2024, 3, 6, 0, 0, 0}},  // rounds to the next midnight
      {-1, {1899, 12, 29, 0, 0, 0}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Serial);
    EXPECT_EQ(TExportDate::FromSerial(c.Serial), c.Expected);
  }
}

}  // namespace
}  // namespace zb
