#pragma once

// The JPEG writer and the JPEG compressor it shares with the Motion-JPEG movies.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "render/FracExport.h"

namespace zb {

// Baseline JPEG through libjpeg(-turbo), whose color conversion reads the rows in
// blue, green, red order directly: default settings (JFIF header, YCbCr with 2 by 2
// chroma subsampling, standard Huffman tables) and the quality as libjpeg's quality
// with baseline tables forced. The compressed bytes reach the sink in pieces of at
// most kBufferSize bytes. libjpeg's errors and the sink's exceptions propagate (the
// library is built with unwind tables); the compressor is then unusable but frees
// its state. Not copyable.
class TJPEGCompressor {
 public:
  using TSink = std::function<void(const std::uint8_t* data, std::size_t length)>;
  static constexpr std::size_t kBufferSize = 4096;
  // The largest width and height libjpeg accepts.
  static constexpr int kMaxDimension = 65500;

  explicit TJPEGCompressor(TSink sink);
  ~TJPEGCompressor();
  TJPEGCompressor(const TJPEGCompressor&) = delete;
  TJPEGCompressor& operator=(const TJPEGCompressor&) = delete;

  // Starts an image; then exactly `height` rows, top first, then Finish. The same
  // compressor may start the next image after Finish. Throws EExportError.
  void Start(int width, int height, int quality);
  void WriteRow(const std::uint8_t* blueGreenRed);
  void Finish();

  struct TState;  // libjpeg's structures, defined in the .cpp

 private:
  std::unique_ptr<TState> FState;
};

// JPEG files: the merged rows fed one at a time, top first, with the export quality.
class TExportJPEGImage : public TExportFormatImage<TExportFormat::JPEG> {
 public:
  using TExportFormatImage::TExportFormatImage;

 protected:
  void Validate() override;
  void WriteImage(TStream& file) override;
};

}  // namespace zb
