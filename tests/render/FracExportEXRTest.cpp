// Iteration data in OpenEXR: the channels as exrheader lists them, the values as the
// OpenEXR reader returns them, and the failure paths.

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfInputFile.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ExportTestSupport.h"
#include "render/FracExportEXR.h"

namespace zb {
namespace {

using namespace zb::testing;

// Iteration counts, values and colors with the edge values of each type.
class TTestIterations : public IIterationRowSource {
 public:
  TTestIterations(int width, int height) : FWidth(width), FHeight(height) {}

  static std::uint32_t Count(int layer, int x, int y) {
    if ((x + y) % 5 == 0)
      return std::numeric_limits<std::uint32_t>::max();  // an inside pixel at a huge maximum
    return static_cast<std::uint32_t>(x * 100000 + y * 10 + layer);
  }
  static float Value(int layer, int x, int y) {
    if (x == 1 && y == 0) return -0.0f;
    if (x == 2 && y == 0) return 1e30f;
    return static_cast<float>(x - y) * 0.37f + static_cast<float>(layer) / 3;
  }
  static void Color(int x, int y, float* rgba) {
    rgba[0] = static_cast<float>(x) / 7;
    rgba[1] = static_cast<float>(y) / 5;
    rgba[2] = 1.0f;
    int k = (x + 2 * y) % 4;
    rgba[3] = k == 0 ? 0.0f : k == 1 ? 1.0f : k == 2 ? 0.5f : 0.8f;
  }

  std::vector<int> Frames;
  int RowsServed = 0;
  std::function<void()> OnRow;

  void BeginFile(int frame, const std::string&) override { Frames.push_back(frame); }
  void GetMergedRow(int, std::uint8_t*, bool) override { ADD_FAILURE() << "8-bit rows asked for"; }
  TExportLayerInfo GetLayerInfo(int) override { return {}; }
  void GetLayerRow(int, int, std::uint8_t*) override { ADD_FAILURE() << "8-bit layer rows asked for"; }
  void GetColorRow(int y, float* rgba) override {
    if (OnRow) OnRow();
    ++RowsServed;
    for (int x = 0; x < FWidth; ++x) Color(x, y, rgba + 4 * x);
  }
  void GetIterationRow(int layer, int y, std::uint32_t* counts, float* values) override {
    EXPECT_LT(y, FHeight);
    for (int x = 0; x < FWidth; ++x) {
      counts[x] = Count(layer, x, y);
      values[x] = Value(layer, x, y);
    }
  }

 private:
  int FWidth;
  int FHeight;
};

class ExportEXRTest : public ::testing::Test {
 protected:
  std::string Write(TTestIterations& source, int width, int height, int layers) {
    std::string name = FFolder / "data.exr";
    TExportIterationData writer(source, name);
    Describe(writer, width, height);
    writer.Description().LayerCount = layers;
    EXPECT_TRUE(writer.Run());
    return name;
  }
  TTempFolder FFolder;
};

TEST_F(ExportEXRTest, ExrheaderListsTheChannels) {
  if (!HaveProgram("exrheader")) GTEST_SKIP() << "exrheader (openexr) is not installed";
  TTestIterations source(7, 5);
  std::string name = Write(source, 7, 5, 2);
  TProcessResult header = RunProcess({"exrheader", name});
  ASSERT_EQ(header.ExitCode, 0) << header.Err;
  const std::string& out = header.Out;
  for (const char* line :
       {"A, 16-bit floating-point", "B, 16-bit floating-point", "G, 16-bit floating-point",
        "R, 16-bit floating-point", "N, 32-bit unsigned integer", "T, 32-bit floating-point",
        "Layer2.N, 32-bit unsigned integer", "Layer2.T, 32-bit floating-point",
        "compression (type compression): zip", "dataWindow (type box2i): (0 0) - (6 4)",
        "owner (type string): \"Ada Example\"", "capDate (type string): \"2024:03:05 14:07:09\""}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("Layer3"), std::string::npos);
}

TEST_F(ExportEXRTest, OpenEXRReadsBackEveryValue) {
  const int width = 7, height = 19, layers = 2;  // more rows than one zip block
  TTestIterations source(width, height);
  std::string name = Write(source, width, height, layers);
  EXPECT_EQ(source.Frames, std::vector<int>{1});

  Imf::InputFile file(name.c_str());
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  std::vector<Imath::half> colors(pixels * 4);
  std::vector<std::uint32_t> counts(pixels * layers);
  std::vector<float> values(pixels * layers);
  Imf::FrameBuffer buffer;
  const char* names[4] = {"R", "G", "B", "A"};
  for (int c = 0; c < 4; ++c) {
    buffer.insert(names[c],
                  Imf::Slice(Imf::HALF, reinterpret_cast<char*>(&colors[static_cast<std::size_t>(c)]),
                             4 * sizeof(Imath::half), 4 * sizeof(Imath::half) * width));
  }
  for (int layer = 0; layer < layers; ++layer) {
    buffer.insert(TExportIterationData::CountChannel(layer),
                  Imf::Slice(Imf::UINT, reinterpret_cast<char*>(&counts[pixels * layer]),
                             sizeof(std::uint32_t), sizeof(std::uint32_t) * width));
    buffer.insert(TExportIterationData::ValueChannel(layer),
                  Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(&values[pixels * layer]), sizeof(float),
                             sizeof(float) * width));
  }
  file.setFrameBuffer(buffer);
  file.readPixels(0, height - 1);

  int mismatches = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::size_t i = static_cast<std::size_t>(y) * width + x;
      float rgba[4];
      TTestIterations::Color(x, y, rgba);
      for (int c = 0; c < 4; ++c) {
        float expected = c < 3 ? rgba[c] * rgba[3] : rgba[3];  // premultiplied
        if (colors[i * 4 + c] != Imath::half(expected)) ++mismatches;
      }
      for (int layer = 0; layer < layers; ++layer) {
        if (counts[pixels * layer + i] != TTestIterations::Count(layer, x, y)) ++mismatches;
        float value = values[pixels * layer + i], expected = TTestIterations::Value(layer, x, y);
        if (value != expected || std::signbit(value) != std::signbit(expected)) ++mismatches;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(ExportEXRTest, AbortAndWriteFailureLeaveNoFile) {
  TTestIterations source(64, 64);
  TExportIterationData writer(source, FFolder / "data.exr");
  Describe(writer, 64, 64);
  source.OnRow = [&] {
    if (source.RowsServed == 40) writer.Abort();
  };
  EXPECT_FALSE(writer.Run());
  EXPECT_TRUE(FolderFiles(FFolder.Path()).empty());

  auto writeLarge = [](const std::string& name) {
    TTestIterations large(256, 64);
    TExportIterationData limited(large, name);
    Describe(limited, 256, 64);
    limited.Description().LayerCount = 3;
    limited.Run();
  };
  // The size of the whole file: one byte less fails in the last flush, which
  // OpenEXR reaches from the destructor that writes the offset table and swallows
  // errors; 3000 bytes fail among the rows.
  writeLarge(FFolder / "size.exr");
  unsigned long size = ReadBytes(FFolder / "size.exr").size();
  ASSERT_GT(size, 70000u) << "more than the file stream's buffer";
  for (unsigned long limit : {3000ul, size - 1}) {
    SCOPED_TRACE(limit);
    TTempFolder folder;
    std::string name = folder / "full.exr";
    int code = RunWithFileSizeLimit(limit, [&] {
      try {
        writeLarge(name);
        return 1;
      } catch (const EExportError& error) {
        if (error.what() != "Could not write to '" + name + "'. The destination drive may be full") {
          fprintf(stderr, "message: %s\n", error.what());
          return 2;
        }
      }
      return FolderFiles(folder.Path()).empty() ? 0 : 3;
    });
    EXPECT_EQ(code, 0) << "1: no error, 2: wrong message, 3: a file left behind";
  }
}

}  // namespace
}  // namespace zb
