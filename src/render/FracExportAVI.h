#pragma once

// The AVI movie writer: our own RIFF writer in place of the platform's movie services.

#include <cstdint>

#include "render/FracExport.h"

namespace zb {

// One video stream, "vids", scale 1024, rate = frames per second times 1024 rounded,
// length = frame count, quality = export quality times 100, the frame rectangle of
// the image, and a bitmap format header (24 bits, the resolution in pixels per metre).
// The "compressor" setting chooses the frames:
//   0       uncompressed 24-bit bottom-up bitmaps (rows padded to 4 bytes), chunks
//           "00db";
//   "MJPG"  Motion-JPEG: each frame a baseline JPEG at the export quality (the
//           compressor of the JPEG writer), chunks "00dc".
// Any other code raises "Cannot open compressor." before a file is created. Every
// frame of both kinds is complete in itself and indexed as a key frame (the key-frame
// interval of the settings only matters to compressors with frame differences).
//
// Large movies follow the OpenDML (AVI 2.0) layout, which every current player reads:
// the file is cut into RIFF segments of at most SegmentLimit bytes ("AVI " first, then
// "AVIX"), each with its frames and a standard index chunk "ix00"; a super index
// "indx" in the stream header lists them and "odml"/"dmlh" holds the total frame
// count. The first segment also carries the classic "idx1" index, so a movie below
// 1 GiB plays in readers that know only AVI 1.0.
//
// Begin-file is called with the file name for the first frame only. A failure to
// create the file raises "Cannot open AVI file: %s (%.8x)" (name and errno), a failure
// while writing a frame "Cannot write frame to AVI file."; the partial file is removed.
class TExportAVIMovie : public TExportFormatImage<TExportFormat::AVI, TExportImage> {
 public:
  using TExportFormatImage::TExportFormatImage;

  static constexpr std::uint64_t kSegmentLimit = std::uint64_t{1} << 30;
  std::uint64_t SegmentLimit() const { return FSegmentLimit; }
  // Smaller segments let tests cross segment boundaries with small movies.
  void SetSegmentLimit(std::uint64_t limit) { FSegmentLimit = limit; }

 protected:
  void Validate() override;
  void Execute() override;

 private:
  bool MotionJPEG() const;
  std::uint64_t FSegmentLimit = kSegmentLimit;
};

}  // namespace zb
