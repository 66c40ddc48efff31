// AVI movies, checked with ffprobe (stream parameters, frame count) and ffmpeg
// (every frame decoded and compared), and the RIFF layout read by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ExportTestSupport.h"
#include "render/FracExportAVI.h"

namespace zb {
namespace {

using namespace zb::testing;

// Size is the size field as stored. For RIFF and LIST it includes the 4-byte type, so a list's
// contents span Data to Data + Size - 4.
struct TRiffChunk {
  std::string Id;    // the chunk id, or "LIST"/"RIFF"
  std::string Type;  // the list type
  std::size_t Data;  // offset of the data (after the type for lists)
  std::uint32_t Size;
};

// The chunks directly inside [begin, end).
std::vector<TRiffChunk> RiffChunks(const std::vector<std::uint8_t>& b, std::size_t begin, std::size_t end) {
  std::vector<TRiffChunk> chunks;
  std::size_t at = begin;
  // Every chunk has an 8-byte header (a 4-byte id, then a little-endian size). A fragment shorter
  // than that ends the scan.
  while (at + 8 <= end) {
    TRiffChunk chunk{std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                                 b.begin() + static_cast<std::ptrdiff_t>(at) + 4),
                     "", at + 8, Le32(b, at + 4)};
    if (chunk.Id == "RIFF" || chunk.Id == "LIST") {
      chunk.Type = std::string(b.begin() + static_cast<std::ptrdiff_t>(at) + 8,
                               b.begin() + static_cast<std::ptrdiff_t>(at) + 12);
      chunk.Data = at + 12;
    }
    chunks.push_back(chunk);
    // Chunks are padded to an even length: a size of 5 advances 8 + 5 + 1 = 14 bytes.
    at += 8 + chunk.Size + (chunk.Size & 1);
  }
  // Stopping anywhere but end means some size field points past or short of its container.
  EXPECT_EQ(at, end) << "chunks overrun their container";
  return chunks;
}

const TRiffChunk* Find(const std::vector<TRiffChunk>& chunks, const std::string& id,
                       const std::string& type = "") {
  for (const TRiffChunk& c : chunks) {
    if (c.Id == id && c.Type == type) return &c;
  }
  return nullptr;
}

// Codec and Rate are the codec_name and r_frame_rate strings ffprobe must print for the case.
struct TMovieCase {
  const char* Name;
  std::uint32_t Compressor;
  double FramesPerSecond;
  int Width, Height, Frames;
  std::uint64_t SegmentLimit;  // 0: the default
  const char* Codec;
  const char* Rate;
};

class ExportAVITest : public ::testing::TestWithParam<TMovieCase> {
 protected:
  void SetUp() override {
    if (!HaveProgram("ffprobe") || !HaveProgram("ffmpeg"))
      GTEST_SKIP() << "ffprobe and ffmpeg are not installed";
  }
  TTempFolder FFolder;
};

TEST_P(ExportAVITest, PlayersReadEveryFrame) {
  const TMovieCase& c = GetParam();
  // Compressed cases use the smooth pattern and are judged by PSNR, while uncompressed ones use
  // Textured and must match byte for byte. The images are opaque because ffmpeg decodes them to
  // rgb24.
  TTestImage image(c.Width, c.Height, c.Compressor ? TPattern::Smooth : TPattern::Textured, false);
  std::string name = FFolder / "movie.avi";
  TExportAVIMovie writer(image, name);
  Describe(writer, c.Width, c.Height);
  TExportDescription& d = writer.Description();
  // Frames are numbered from 3, so BeginFile must receive 3, 4, …, the description's own numbers.
  d.FirstFrame = 3;
  d.LastFrame = 3 + c.Frames - 1;
  d.FramesPerSecond = c.FramesPerSecond;
  d.Settings.Compressor = c.Compressor;
  d.Settings.Quality = 90;
  if (c.SegmentLimit) writer.SetSegmentLimit(c.SegmentLimit);
  ASSERT_TRUE(writer.Run());

  ASSERT_EQ(image.Files.size(), static_cast<std::size_t>(c.Frames));
  for (int i = 0; i < c.Frames; ++i) {
    EXPECT_EQ(image.Files[i].first, 3 + i);
    // Only the first BeginFile carries the movie's name; later calls pass an empty name.
    EXPECT_EQ(image.Files[i].second, i == 0 ? name : "") << "begin-file names the movie once";
  }

  // -count_frames makes ffprobe decode the whole stream. nb_read_frames is then the number
  // actually decoded, while nb_frames is the header's count, and both must equal Frames.
  TProcessResult probe = RunProcess(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,width,height,r_frame_rate,nb_frames,nb_read_frames", "-of", "default=nw=1", name});
  ASSERT_EQ(probe.ExitCode, 0) << probe.Err;
  // Any warning on stderr fails the test, even when the exit code is 0.
  EXPECT_EQ(probe.Err, "");
  auto values = ParseKeyValues(probe.Out);
  EXPECT_EQ(values["codec_name"], c.Codec);
  EXPECT_EQ(values["width"], std::to_string(c.Width));
  EXPECT_EQ(values["height"], std::to_string(c.Height));
  EXPECT_EQ(values["r_frame_rate"], c.Rate);
  EXPECT_EQ(values["nb_frames"], std::to_string(c.Frames));
  EXPECT_EQ(values["nb_read_frames"], std::to_string(c.Frames));

  std::string raw = FFolder / "frames.rgb";
  // ffmpeg writes all frames back to back as rgb24, top row first, each width*height*3 bytes.
  TProcessResult decode =
      RunProcess({"ffmpeg", "-v", "error", "-i", name, "-f", "rawvideo", "-pix_fmt", "rgb24", raw});
  ASSERT_EQ(decode.ExitCode, 0) << decode.Err;
  EXPECT_EQ(decode.Err, "");
  std::vector<std::uint8_t> frames = ReadBytes(raw);
  std::size_t frameSize = static_cast<std::size_t>(c.Width) * c.Height * 3;
  ASSERT_EQ(frames.size(), frameSize * c.Frames);
  for (int i = 0; i < c.Frames; ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << 3 + i);
    std::vector<std::uint8_t> decoded(frames.begin() + static_cast<std::ptrdiff_t>(frameSize * i),
                                      frames.begin() + static_cast<std::ptrdiff_t>(frameSize * (i + 1)));
    std::vector<std::uint8_t> expected = ToRgb(image.FramePixels(3 + i), false);
    if (c.Compressor == 0) {
      EXPECT_TRUE(decoded == expected) << "pixels differ";
    } else {
      // Each lossy frame must reach 30 dB against its own image and be closer to it than to the
      // next frame's image. A frame written out of order or repeated would fail this.
      double own = Psnr(decoded, expected);
      EXPECT_GT(own, 30.0);
      // Frames differ: each must be closest to its own image.
      if (i + 1 < c.Frames) {
        EXPECT_GT(own, Psnr(decoded, ToRgb(image.FramePixels(4 + i), false)));
      }
    }
  }
}

// FractionalRate expects 30689/1024 because the rate is stored over a scale of 1024, as the layout
// test checks, and 29.97*1024 = 30689.28. The Segments cases set small limits so the movie spans
// several RIFF segments.
const TMovieCase kMovies[] = {
    {"Uncompressed", 0, 30, 33, 17, 5, 0, "rawvideo", "30/1"},
    {"MotionJPEG", kCompressorMJPG, 25, 48, 32, 4, 0, "mjpeg", "25/1"},
    {"LowerCaseFourCC", MakeFourCC('m', 'j', 'p', 'g'), 12, 16, 16, 2, 0, "mjpeg", "12/1"},
    {"FractionalRate", 0, 29.97, 8, 6, 3, 0, "rawvideo", "30689/1024"},
    {"UncompressedSegments", 0, 30, 40, 30, 9, 12000, "rawvideo", "30/1"},
    {"MotionJPEGSegments", kCompressorMJPG, 30, 64, 48, 7, 3000, "mjpeg", "30/1"},
};
// The case's Name becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(Movies, ExportAVITest, ::testing::ValuesIn(kMovies),
                         [](const ::testing::TestParamInfo<TMovieCase>& movie) { return movie.param.Name; });

// The layout the players above depend on, read by hand: stream header fields, the
// key-frame flags of both indexes, and one index chunk per RIFF segment.
TEST(ExportAVILayoutTest, HeadersIndexesAndSegments) {
  TTempFolder folder;
  const int frames = 6;
  TTestImage image(10, 4, TPattern::Textured, false);
  TExportAVIMovie writer(image, folder / "layout.avi");
  Describe(writer, 10, 4);
  // FirstFrame keeps its default, and the checks below expect six frames.
  writer.Description().LastFrame = frames;
  writer.Description().FramesPerSecond = 15;
  writer.Description().Settings.Quality = 80;
  // A row of 10 pixels × 3 bytes is 30 bytes, padded to a multiple of 4 (32). Four rows make 128
  // bytes per frame.
  const std::uint32_t frameSize = 32 * 4;  // rows of 30 bytes padded to 32
  // Frame chunks of 128 + 8 bytes under a 1000-byte limit force the file into more than one
  // segment.
  writer.SetSegmentLimit(1000);            // several segments
  ASSERT_TRUE(writer.Run());
  std::vector<std::uint8_t> b = ReadBytes(folder / "layout.avi");

  std::vector<TRiffChunk> top = RiffChunks(b, 0, b.size());
  ASSERT_GE(top.size(), 2u);
  EXPECT_EQ(top[0].Type, "AVI ");
  for (std::size_t i = 1; i < top.size(); ++i) EXPECT_EQ(top[i].Type, "AVIX");

  // Subtracting 4 removes the type field, which Size counts but Data already skips.
  std::vector<TRiffChunk> first = RiffChunks(b, top[0].Data, top[0].Data + top[0].Size - 4);
  const TRiffChunk* hdrl = Find(first, "LIST", "hdrl");
  ASSERT_NE(hdrl, nullptr);
  std::vector<TRiffChunk> headers = RiffChunks(b, hdrl->Data, hdrl->Data + hdrl->Size - 4);
  const TRiffChunk* avih = Find(headers, "avih");
  const TRiffChunk* strl = Find(headers, "LIST", "strl");
  const TRiffChunk* odml = Find(headers, "LIST", "odml");
  ASSERT_TRUE(avih && strl && odml);
  // 1,000,000 / 15 = 66,666.67, which rounds to 66667.
  EXPECT_EQ(Le32(b, avih->Data), 66667u);   // microseconds per frame
  EXPECT_EQ(Le32(b, avih->Data + 24), 1u);  // streams
  std::vector<TRiffChunk> stream = RiffChunks(b, strl->Data, strl->Data + strl->Size - 4);
  const TRiffChunk* strh = Find(stream, "strh");
  const TRiffChunk* strf = Find(stream, "strf");
  const TRiffChunk* indx = Find(stream, "indx");
  ASSERT_TRUE(strh && strf && indx);
  EXPECT_EQ(std::string(b.begin() + static_cast<std::ptrdiff_t>(strh->Data),
                        b.begin() + static_cast<std::ptrdiff_t>(strh->Data) + 4),
            "vids");
  EXPECT_EQ(Le32(b, strh->Data + 4), 0u);                      // handler: uncompressed
  EXPECT_EQ(Le32(b, strh->Data + 20), 1024u);                  // scale
  // A rate of 15·1024 over the scale of 1024 gives 15 frames per second.
  EXPECT_EQ(Le32(b, strh->Data + 24), 15u * 1024);             // rate
  EXPECT_EQ(Le32(b, strh->Data + 32), std::uint32_t{frames});  // length
  EXPECT_EQ(Le32(b, strh->Data + 36), frameSize);              // suggested buffer
  // Quality 80 is stored multiplied by 100.
  EXPECT_EQ(Le32(b, strh->Data + 40), 8000u);                  // quality
  EXPECT_EQ(Le16(b, strh->Data + 52), 10u);                    // frame right
  EXPECT_EQ(Le16(b, strh->Data + 54), 4u);                     // frame bottom
  EXPECT_EQ(Le32(b, strf->Data + 4), 10u);
  EXPECT_EQ(Le32(b, strf->Data + 8), 4u);  // positive: bottom-up rows
  // 24 bits per pixel, with no alpha.
  EXPECT_EQ(Le16(b, strf->Data + 14), 24u);
  EXPECT_EQ(Le32(b, strf->Data + 20), frameSize);
  EXPECT_EQ(Le32(b, odml->Data + 8), std::uint32_t{frames});  // dmlh total frames

  // The super index lists one standard index per segment, covering every frame.
  std::uint32_t segments = Le32(b, indx->Data + 4);
  // There must be one super-index entry per RIFF segment.
  EXPECT_EQ(segments, top.size());
  std::uint32_t indexedFrames = 0;
  for (std::uint32_t s = 0; s < segments; ++s) {
    // Super-index entries begin 24 bytes into indx and are 16 bytes each: a 64-bit file offset, a
    // size, and a duration in frames.
    std::size_t entry = indx->Data + 24 + 16 * s;
    // The absolute file position is a 64-bit value built from two little-endian halves.
    std::uint64_t position = Le32(b, entry) | static_cast<std::uint64_t>(Le32(b, entry + 4)) << 32;
    ASSERT_LT(position + 8, b.size());
    EXPECT_EQ(std::string(b.begin() + static_cast<std::ptrdiff_t>(position),
                          b.begin() + static_cast<std::ptrdiff_t>(position) + 4),
              "ix00");
    // The standard index's entry count sits 12 bytes in, its 64-bit base offset at 20, and its
    // 8-byte entries from 32.
    std::uint32_t count = Le32(b, position + 12);
    EXPECT_EQ(count, Le32(b, entry + 12)) << "duration";
    std::uint64_t base = Le32(b, position + 20) | static_cast<std::uint64_t>(Le32(b, position + 24)) << 32;
    for (std::uint32_t k = 0; k < count; ++k) {
      std::uint32_t offset = Le32(b, position + 32 + 8 * k);
      std::uint32_t size = Le32(b, position + 36 + 8 * k);
      // The top bit of an entry's size marks a non-key frame. A size exactly equal to frameSize
      // therefore proves every frame is a key frame.
      EXPECT_EQ(size, frameSize) << "key frame: top bit clear";
      // Entry offsets point at chunk data relative to the base offset. The 8 bytes before are the
      // chunk header, whose id must be 00db (uncompressed video of stream 0).
      EXPECT_EQ(std::string(b.begin() + static_cast<std::ptrdiff_t>(base + offset - 8),
                            b.begin() + static_cast<std::ptrdiff_t>(base + offset - 4)),
                "00db");
    }
    indexedFrames += count;
  }
  EXPECT_EQ(indexedFrames, std::uint32_t{frames});

  // The classic index covers the first segment, key frames flagged.
  const TRiffChunk* idx1 = Find(first, "idx1");
  const TRiffChunk* movi = Find(first, "LIST", "movi");
  ASSERT_TRUE(idx1 && movi);
  // idx1 entries are 16 bytes each.
  std::uint32_t firstFrames = idx1->Size / 16;
  EXPECT_EQ(Le32(b, avih->Data + 16), firstFrames) << "avih counts the first segment";
  EXPECT_GE(firstFrames, 1u);
  // Fewer entries than frames shows that the classic index stops at the first segment.
  EXPECT_LT(firstFrames, std::uint32_t{frames});
  for (std::uint32_t k = 0; k < firstFrames; ++k) {
    std::size_t entry = idx1->Data + 16 * k;
    // 0x10 is the AVI key-frame flag.
    EXPECT_EQ(Le32(b, entry + 4), 0x10u);
    std::size_t chunk = movi->Data - 4 + Le32(b, entry + 8);  // relative to the "movi" type
    EXPECT_EQ(std::string(b.begin() + static_cast<std::ptrdiff_t>(chunk),
                          b.begin() + static_cast<std::ptrdiff_t>(chunk) + 4),
              "00db");
    EXPECT_EQ(Le32(b, chunk + 4), frameSize);
  }
}

}  // namespace
}  // namespace zb
