// Running writers: frame sequences, progress, abort, write failures and the sizes a
// format cannot hold. Files must appear complete or not at all.

#include <gtest/gtest.h>

#include <fstream>

#include "ExportTestSupport.h"
#include "render/FracExportAVI.h"

namespace zb {
namespace {

using namespace zb::testing;

// Each test gets its own fixture, so FFolder starts empty. Tests that expect no files depend on
// that.
class ExportRunTest : public ::testing::Test {
 protected:
  // Creates a writer for `name` inside the fixture folder and describes a `width` x `height`
  // export. Callers then adjust Description() before calling Run().
  std::unique_ptr<TExportImage> Writer(TExportFormat format, TTestImage& image, const std::string& name,
                                       int width, int height) {
    auto writer = CreateExportImage(format, image, FFolder / name);
    Describe(*writer, width, height);
    return writer;
  }

  TTempFolder FFolder;
};

// The file number is the frame plus FileNumberOffset, so frames 2..4 with offset 10 become 00012,
// 00013 and 00014. image.Files records each begun file as its frame and path, in writing order.
TEST_F(ExportRunTest, FramesGoToNumberedFiles) {
  TTestImage image(6, 4);
  auto writer = Writer(TExportFormat::Targa, image, "spiral.tga", 6, 4);
  writer->Description().FirstFrame = 2;
  writer->Description().LastFrame = 4;
  writer->Description().Settings.FileNumberOffset = 10;
  ASSERT_TRUE(writer->Run());
  EXPECT_EQ(FolderFiles(FFolder.Path()),
            (std::vector<std::string>{"spiral-00012.tga", "spiral-00013.tga", "spiral-00014.tga"}));
  ASSERT_EQ(image.Files.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(image.Files[i].first, 2 + i);
    // Appending one digit to "spiral-0001" gives spiral-00012 to spiral-00014. This only works
    // because the frames here are single digits.
    EXPECT_EQ(image.Files[i].second, FFolder / ("spiral-0001" + std::to_string(2 + i) + ".tga"));
    // Each file holds its own frame: the last pixel of the bottom row ends the file.
    std::vector<std::uint8_t> bytes = ReadBytes(image.Files[i].second);
    TPixels frame = image.FramePixels(2 + i);
    // A Targa file starts with an 18-byte header. Bytes 18..20 are the first stored pixel, which
    // is compared with column 0 of row 3, the bottom row of this 4-row image, so each file is tied
    // to its own frame's pixels.
    const std::uint8_t* px = frame.At(0, 3);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 18, bytes.begin() + 21),
              std::vector<std::uint8_t>(px, px + 3));
  }
}

// A single frame still goes to a numbered file once an offset is set. Frame 1 plus offset 5 gives
// 00006.
TEST_F(ExportRunTest, OneFrameWithAnOffsetIsASequenceOfOne) {
  TTestImage image(2, 2);
  auto writer = Writer(TExportFormat::PNG, image, "shot.png", 2, 2);
  writer->Description().Settings.FileNumberOffset = 5;
  ASSERT_TRUE(writer->Run());
  EXPECT_EQ(FolderFiles(FFolder.Path()), std::vector<std::string>{"shot-00006.png"});
}

// Progress advances per row across all frames. With 10 rows and 2 frames each row adds 1/20, so
// the first report is 0.05 and the end of frame one is exactly 0.5.
TEST_F(ExportRunTest, ProgressRisesToOne) {
  TTestImage image(3, 10);
  auto writer = Writer(TExportFormat::Bitmap, image, "p.bmp", 3, 10);
  writer->Description().LastFrame = 2;
  std::vector<double> seen;
  writer->SetOnProgress([&](double p) { seen.push_back(p); });
  ASSERT_TRUE(writer->Run());
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
  EXPECT_NE(std::find(seen.begin(), seen.end(), 0.5), seen.end()) << "after the first of two frames";
  EXPECT_DOUBLE_EQ(seen.back(), 1.0);
  EXPECT_DOUBLE_EQ(writer->Progress(), 1.0);
  EXPECT_DOUBLE_EQ(seen.front(), 0.05);  // one row of ten, frame one of two
}

TEST_F(ExportRunTest, AbortRemovesTheFileBeingWrittenAndKeepsEarlierFrames) {
  for (TExportFormat format : {TExportFormat::PNG, TExportFormat::Photoshop, TExportFormat::JPEG,
                               TExportFormat::TIFF, TExportFormat::AVI}) {
    SCOPED_TRACE(ExportFormatInfo(format).Name);
    TTempFolder folder;
    std::string extension(ExportFormatInfo(format).Extension);
    // AVI puts every frame into one file. The aborted movie must leave the older clip.avi
    // untouched, while image formats keep frame 1's finished file and the older frame-2 file.
    bool movie = format == TExportFormat::AVI;
    // An older file of the name being written survives the abort.
    std::string older = folder / (movie ? "clip.avi" : "clip-00002" + extension);
    std::ofstream(older) << "older";

    TTestImage image(8, 6);
    auto writer = CreateExportImage(format, image, folder / ("clip" + extension));
    Describe(*writer, 8, 6);
    writer->Description().LastFrame = 3;
    int rows = 0;
    // Because of short-circuiting, `rows` counts only rows served after the second file has begun.
    // The abort therefore lands on row 3 of frame 2.
    image.OnRow = [&] {
      if (image.Files.size() == 2 && ++rows == 3) writer->Abort();  // the third row of frame 2
    };
    EXPECT_FALSE(writer->Run());
    EXPECT_TRUE(writer->Aborted());
    // Frame 2 of 3 starts at progress 1/3. Three of its six rows bring it to about 0.5, strictly
    // between the bounds.
    EXPECT_GT(writer->Progress(), 1.0 / 3);
    EXPECT_LT(writer->Progress(), 2.0 / 3);
    std::vector<std::string> expected = {"clip-00001" + extension, "clip-00002" + extension};
    if (movie) expected = {"clip.avi"};
    EXPECT_EQ(FolderFiles(folder.Path()), expected) << "no temporary file left";
    EXPECT_EQ(ReadBytes(older), (std::vector<std::uint8_t>{'o', 'l', 'd', 'e', 'r'}));
  }
}

// A row source exception passes through Run() unchanged, as the original std::runtime_error rather
// than an export error. The half-written TIFF must not remain.
TEST_F(ExportRunTest, RowSourceFailureEndsTheExportWithoutAFile) {
  TTestImage image(8, 6);
  auto writer = Writer(TExportFormat::TIFF, image, "broken.tif", 8, 6);
  image.OnRow = [&] {
    if (image.RowsServed == 4) throw std::runtime_error("layer image lost");
  };
  try {
    writer->Run();
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "layer image lost");
  }
  EXPECT_TRUE(FolderFiles(FFolder.Path()).empty());
}

// Each format is reached by casting its table index, so this loop relies on the enum values
// running 0..size-1 in table order. The "missing" subfolder does not exist, so creating the file
// fails.
TEST_F(ExportRunTest, CreateFailureNamesTheFile) {
  for (std::size_t i = 0; i < kExportFormats.size(); ++i) {
    TExportFormat format = static_cast<TExportFormat>(i);
    SCOPED_TRACE(ExportFormatInfo(format).Name);
    TTestImage image(2, 2);
    std::string name = FFolder / ("missing/out" + std::string(ExportFormatInfo(format).Extension));
    auto writer = CreateExportImage(format, image, name);
    Describe(*writer, 2, 2);
    try {
      writer->Run();
      ADD_FAILURE() << "no exception";
    } catch (const EExportError& error) {
      // The AVI message adds a status code in parentheses after the name; the other formats quote
      // the name.
      std::string expected = format == TExportFormat::AVI ? "Cannot open AVI file: " + name + " (00000002)"
                                                          : "Could not create '" + name + "'";
      EXPECT_EQ(error.what(), expected);
    }
    // The begin-file callback fires only after the file was created, so a failed create records
    // nothing.
    EXPECT_TRUE(image.Files.empty()) << "begin-file only for a file that exists";
  }
}

// Runs the export in a child process whose files may not grow past `limit` bytes;
// the child exits 0 when the export failed with `message` and left no file behind.
void ExpectWriteFailure(TExportFormat format, const std::string& folder, const std::string& name,
                        const std::string& message, unsigned long limit) {
  // The lambda's return value is the child's exit code: 1 if Run() succeeded, 2 on a different
  // message, 3 if a file remained, 0 otherwise.
  int code = RunWithFileSizeLimit(limit, [&] {
    TTestImage image(300, 200, TPattern::Noise, true);
    auto writer = CreateExportImage(format, image, name);
    Describe(*writer, 300, 200);
    writer->Description().Settings.SaveTransparency = true;
    // AVI gets three frames so the limit can be reached while writing frames; the image formats
    // write a single frame.
    writer->Description().LastFrame = format == TExportFormat::AVI ? 3 : 1;
    try {
      writer->Run();
      return 1;
    } catch (const EExportError& error) {
      if (error.what() != message) {
        fprintf(stderr, "message: %s\n", error.what());
        return 2;
      }
    }
    return FolderFiles(folder).empty() ? 0 : 3;
  });
  EXPECT_EQ(code, 0) << "1: no error, 2: wrong message, 3: a file left behind";
}

// Each case pairs a format with a size limit. The final PNG case, 30 bytes, fails almost at once,
// well before the image data.
TEST_F(ExportRunTest, WriteFailureRemovesThePartialFile) {
  struct TCase {
    TExportFormat Format;
    unsigned long Limit;
  };
  // Limits inside the image data and, for the formats that go back to fill in
  // tables, small enough to fail before that.
  const TCase cases[] = {{TExportFormat::Bitmap, 100000}, {TExportFormat::PNG, 150000},
                         {TExportFormat::JPEG, 20000},    {TExportFormat::Targa, 100000},
                         {TExportFormat::TIFF, 100000},   {TExportFormat::Photoshop, 100000},
                         {TExportFormat::AVI, 300000},    {TExportFormat::PNG, 30}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << ExportFormatInfo(c.Format).Name << " limit " << c.Limit);
    TTempFolder folder;
    std::string name = folder / ("full" + std::string(ExportFormatInfo(c.Format).Extension));
    // AVI reports a frame write failure without the file name; the other formats name the file and
    // mention a full drive.
    std::string message = c.Format == TExportFormat::AVI
                              ? "Cannot write frame to AVI file."
                              : "Could not write to '" + name + "'. The destination drive may be full";
    ExpectWriteFailure(c.Format, folder.Path(), name, message, c.Limit);
  }
}

// Each size fails at validation: Photoshop at 30,001, Targa at 65,536 and JPEG at 65,501, one past
// the stated maximum. A zero width is invalid. The checks below confirm that no row was read, no
// file was begun and nothing was created.
TEST_F(ExportRunTest, SizesAFormatCannotHoldAreRefusedBeforeWriting) {
  struct TCase {
    TExportFormat Format;
    int Width, Height;
    bool Transparency;
    std::uint32_t Compressor;
    const char* Message;
  };
  const TCase cases[] = {
      {TExportFormat::TIFF, 40000, 30000, true, 0,
       "The image is too large for the TIFF format (files are limited to 4 GB)"},
      {TExportFormat::Bitmap, 40000, 40000, false, 0,
       "The image is too large for the bitmap format (files are limited to 4 GB)"},
      {TExportFormat::Photoshop, 30001, 10, false, 0,
       "The image is too large for the Photoshop format (at most 30,000 by 30,000 pixels)"},
      {TExportFormat::Targa, 10, 65536, true, 0,
       "The image is too large for the Targa format (at most 65,535 by 65,535 pixels)"},
      {TExportFormat::JPEG, 65501, 10, false, 0,
       "The image is too large for the JPEG format (at most 65,500 by 65,500 pixels)"},
      {TExportFormat::AVI, 65501, 10, false, kCompressorMJPG,
       "The image is too large for the AVI format (Motion-JPEG frames are at most 65,500 by 65,500 pixels)"},
      {TExportFormat::AVI, 40000, 40000, false, 0,
       "The image is too large for the AVI format (frames are limited to 4 GB)"},
      {TExportFormat::AVI, 10, 10, false, MakeFourCC('X', 'V', 'I', 'D'), "Cannot open compressor."},
      {TExportFormat::PNG, 0, 5, false, 0, "Invalid image size (0 by 5 pixels)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    // The 1 x 1 source never needs to match the described size, since a refused export reads no
    // rows.
    TTestImage image(1, 1);
    auto writer =
        Writer(c.Format, image, "big" + std::string(ExportFormatInfo(c.Format).Extension), c.Width, c.Height);
    // Transparency is set for the TIFF and Targa cases. The compressor only affects the AVI cases,
    // including one whose compressor cannot be opened.
    writer->Description().Settings.SaveTransparency = c.Transparency;
    writer->Description().Settings.Compressor = c.Compressor;
    try {
      writer->Run();
      ADD_FAILURE() << "accepted";
    } catch (const EExportError& error) {
      EXPECT_STREQ(error.what(), c.Message);
    }
    EXPECT_TRUE(image.Files.empty());
    EXPECT_EQ(image.RowsServed, 0);
    EXPECT_TRUE(FolderFiles(FFolder.Path()).empty());
  }
}

}  // namespace
}  // namespace zb
