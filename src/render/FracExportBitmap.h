#pragma once

// The two uncompressed writers: Windows bitmap and Targa.

#include "render/FracExport.h"

namespace zb {

// Windows BMP: a 14-byte file header ("BM", file size, pixel data at 54) and a 40-byte
// information header (positive height: rows run bottom-up; 1 plane, 24 bits, no
// compression, image size, resolution in pixels per metre, no palette), then the
// rows from the last to the first as blue, green, red, each padded with zero bytes to
// a multiple of 4. No alpha. Refuses images whose file would pass 4 GiB.
class TExportBitmapImage : public TExportFormatImage<TExportFormat::Bitmap> {
 public:
  using TExportFormatImage::TExportFormatImage;

 protected:
  void Validate() override;
  void WriteImage(TStream& file) override;
};

// Targa: an 18-byte header (no identification field, no color map, image type 2 =
// uncompressed true color, origin 0,0, 16-bit width and height, 24 bits and
// descriptor 0, or with transparency 32 bits and descriptor 8 = eight alpha bits),
// then the rows bottom-up as blue, green, red (, alpha), unpadded. Width and height
// are at most 65535.
class TExportTargaImage : public TExportFormatImage<TExportFormat::Targa> {
 public:
  using TExportFormatImage::TExportFormatImage;

 protected:
  void Validate() override;
  void WriteImage(TStream& file) override;
};

}  // namespace zb
