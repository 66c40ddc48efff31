#pragma once

// The PNG writer.

#include <cstddef>
#include <string>

#include "render/FracExport.h"

namespace zb {

// PNG: the signature; "IHDR" (bit depth 8, color type 2 = RGB, or 6 = RGBA with
// transparency, no interlace); "gAMA" round(100000 / gamma) (left out for a gamma
// that is not positive); "pHYs" with the resolution in pixels per metre; "tEXt"
// chunks "Title", "Author", "Creation Time" (PNGCreationTime), "Software" and
// "Comment" (line breaks removed); the image as one zlib stream at the best
// compression, each row a filter byte 0 and red, green, blue (, alpha), cut into
// IDAT chunks of at most kIDATSize bytes; "IEND". The stream is deflated in blocks on
// ThreadCount() threads (TParallelDeflater: the same bytes for any thread count) and
// written as the blocks are done, so memory stays bounded whatever the image size.
class TExportPNGImage : public TExportFormatImage<TExportFormat::PNG> {
 public:
  using TExportFormatImage::TExportFormatImage;

  static constexpr std::size_t kIDATSize = 256 * 1024;

 protected:
  void WriteImage(TStream& file) override;
};

// "March 7, 2006": the English month name, a blank, the day, ", " and the year.
std::string PNGCreationTime(const TExportDate& date);

}  // namespace zb
