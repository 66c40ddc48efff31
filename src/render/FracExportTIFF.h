#pragma once

// The TIFF writer.

#include "render/FracExport.h"

namespace zb {

// Little-endian TIFF ("II", 42, the directory at offset 8), one directory with the
// entries ImageWidth, ImageLength, BitsPerSample (8 per sample), Compression (32773,
// PackBits), PhotometricInterpretation (2, RGB), StripOffsets, SamplesPerPixel (3, 4
// with transparency), RowsPerStrip (1), StripByteCounts, XResolution and YResolution
// (the resolution times 1000 over 1000), ResolutionUnit (2, inch), Software,
// DateTime ("YYYY:MM:DD HH:MM:SS"), Artist (the author), ExtraSamples (2,
// unassociated alpha; only with transparency) and Copyright (the comments): 16
// entries, 17 with transparency, then a zero next-directory offset. After the
// directory come the values that do not fit in an entry, in entry order (texts
// zero-terminated and padded to an even offset); values of four bytes or less sit in
// the entry itself, as TIFF requires. Then one PackBits strip per row, red, green,
// blue (, alpha), each starting at an even offset; the offset and byte-count tables
// are written as zeros first and filled in at the end.
//
// Offsets are 32-bit: an image whose file could pass 4 GiB (the worst case of
// PackBits) is refused before anything is written.
class TExportTIFFImage : public TExportFormatImage<TExportFormat::TIFF> {
 public:
  using TExportFormatImage::TExportFormatImage;

 protected:
  void Validate() override;
  void WriteImage(TStream& file) override;
};

}  // namespace zb
