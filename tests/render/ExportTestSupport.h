#pragma once

// Shared by the export tests: an image in memory that serves rows, running the
// independent readers (Pillow, tiffinfo, ffprobe, ffmpeg, exrheader) and comparing
// what they decode.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "render/FracExport.h"
#include "shell/ShellTestSupport.h"

namespace zb::testing {

// Blue, green, red, alpha pixels, top row first.
struct TPixels {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Bgra;

  const std::uint8_t* At(int x, int y) const { return &Bgra[(static_cast<std::size_t>(y) * Width + x) * 4]; }
};

enum class TPattern {
  Textured,  // gradients in blue and green, a fine texture in red (runs and noise for PackBits)
  Smooth,    // gradients only (for the lossy JPEG)
  Noise,     // pseudo-random bytes (incompressible)
};

// A test image: the pattern shifted by `seed`; with `transparent` the alpha holds
// 0, 255 and values between, else 255 everywhere.
TPixels MakePixels(int width, int height, TPattern pattern, int seed, bool transparent);

// Serves a merged image and layers from memory and records what the writer asked.
class TTestImage : public IExportRowSource {
 public:
  TTestImage(int width, int height, TPattern pattern = TPattern::Textured, bool transparent = true);

  // The merged image of a frame (MakePixels with the frame as seed).
  TPixels FramePixels(int frame) const;
  const TPixels& Merged() const { return FMerged; }

  struct TLayer {
    TExportLayerInfo Info;
    TPixels Pixels;
  };
  std::vector<TLayer> Layers;

  // Calls of BeginFile in order (frame, file name).
  std::vector<std::pair<int, std::string>> Files;
  int RowsServed = 0;
  // Called before each row is served (merged or layer); may throw or abort.
  std::function<void()> OnRow;

  void BeginFile(int frame, const std::string& fileName) override;
  void GetMergedRow(int y, std::uint8_t* buffer, bool alpha) override;
  TExportLayerInfo GetLayerInfo(int layer) override;
  void GetLayerRow(int layer, int y, std::uint8_t* buffer) override;

 private:
  int FWidth;
  int FHeight;
  TPattern FPattern;
  bool FTransparent;
  TPixels FMerged;
};

// Fills a description for an image of the test's size with fixed texts and date.
void Describe(TExportImage& writer, int width, int height);

// ---------------------------------------------------------------- processes

struct TProcessResult {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};
// Runs a program (looked up in PATH, no shell) and collects its output.
TProcessResult RunProcess(const std::vector<std::string>& args);
// Runs `body` in a child process whose files may not grow past `limit` bytes (a
// write beyond fails with EFBIG instead of raising SIGXFSZ); returns the child's
// exit code, the result of body, or -1 when it did not exit normally.
int RunWithFileSizeLimit(unsigned long limit, const std::function<int()>& body);
// Whether a program can be found in PATH.
bool HaveProgram(const std::string& name);

// The Python interpreter that has Pillow, or empty when none does.
const std::string& PillowPython();

// What read_image.py printed, and the pixels it decoded.
struct TDecodedImage {
  std::map<std::string, std::string> Values;
  std::vector<std::uint8_t> Pixels;               // in Values["mode"] order
  std::vector<std::vector<std::uint8_t>> Layers;  // Photoshop layers, bottom first, RGB(A)
  std::string Value(const std::string& key) const;
};
// Decodes with Pillow; fails the test (and returns false) when the reader fails.
bool DecodeWithPillow(const std::string& fileName, TDecodedImage& decoded);

// Parses "key=value" lines.
std::map<std::string, std::string> ParseKeyValues(const std::string& text);

// Pixels as the readers return them: red, green, blue (, alpha), top row first.
std::vector<std::uint8_t> ToRgb(const TPixels& pixels, bool alpha);
// Peak signal-to-noise ratio of two RGB buffers in dB (infinity when equal).
double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

std::vector<std::uint8_t> ReadBytes(const std::string& fileName);
std::uint32_t Le32(const std::vector<std::uint8_t>& bytes, std::size_t at);
std::uint16_t Le16(const std::vector<std::uint8_t>& bytes, std::size_t at);
std::uint32_t Be32(const std::vector<std::uint8_t>& bytes, std::size_t at);
std::uint16_t Be16(const std::vector<std::uint8_t>& bytes, std::size_t at);

// Names of the files in a folder, sorted.
std::vector<std::string> FolderFiles(const std::string& folder);

}  // namespace zb::testing
