/*
 * Writes single images as uncompressed BMP and Targa files from rows supplied by Source(). Each
 * Validate runs the sequence checks first and then refuses sizes that the format's header fields
 * cannot hold. Each WriteImage writes the whole header at once, then the rows from the bottom up,
 * reporting each one through RowDone.
 */
#include "render/FracExportBitmap.h"

#include <vector>

#include "render/FracExportBytes.h"

namespace zb {

namespace {

// File header plus information header; the pixel data start at this offset.
constexpr std::uint32_t kBitmapHeaderSize = 14 + 40;

// 3 bytes per pixel rounded up to a multiple of 4: width 5 gives 16.
std::uint64_t BitmapRowSize(int width) {
  return (static_cast<std::uint64_t>(width) * 3 + 3) & ~std::uint64_t{3};
}

}  // namespace

void TExportBitmapImage::Validate() {
  TExportImageSequence::Validate();
  const TExportDescription& d = Description();
  // Header plus pixel data must fit the 32-bit file size field.
  if (BitmapRowSize(d.Width) * static_cast<std::uint64_t>(d.Height) + kBitmapHeaderSize > 0xFFFFFFFFu) {
    RaiseTooLarge("files are limited to 4 GB");
  }
}

void TExportBitmapImage::WriteImage(TStream& file) {
  const TExportDescription& d = Description();
  std::size_t rowSize = static_cast<std::size_t>(BitmapRowSize(d.Width));
  // Validate has already ensured that this value fits 32 bits.
  std::uint32_t imageSize = static_cast<std::uint32_t>(rowSize * static_cast<std::uint64_t>(d.Height));
  std::uint32_t pixelsPerMetre = PixelsPerMetre(d.Resolution);

  TByteBuffer header;
  header.Text("BM");
  // File size: pixel data plus the 54 header bytes.
  header.Le32(imageSize + kBitmapHeaderSize);
  header.Le32(0);  // reserved
  header.Le32(kBitmapHeaderSize);
  header.Le32(40);
  header.Le32(static_cast<std::uint32_t>(d.Width));
  header.Le32(static_cast<std::uint32_t>(d.Height));
  header.Le16(1);   // planes
  header.Le16(24);  // bits per pixel
  header.Le32(0);   // no compression
  header.Le32(imageSize);
  header.Le32(pixelsPerMetre);
  header.Le32(pixelsPerMetre);
  header.Le32(0);  // colors used
  header.Le32(0);  // important colors
  file.Write(header.Data(), header.Size());

  std::vector<std::uint8_t> row(rowSize, 0);  // the pad bytes stay zero
  for (int y = d.Height - 1; y >= 0; --y) {
    Source().GetMergedRow(y, row.data(), false);
    file.Write(row.data(), row.size());
    // Passes the rows written so far and the total, so the bottom row of 480 reports 1 of 480.
    RowDone(d.Height - y, d.Height);
  }
}

void TExportTargaImage::Validate() {
  TExportImageSequence::Validate();
  const TExportDescription& d = Description();
  // Width and height are 16-bit header fields.
  if (d.Width > 65535 || d.Height > 65535) RaiseTooLarge("at most 65,535 by 65,535 pixels");
}

void TExportTargaImage::WriteImage(TStream& file) {
  const TExportDescription& d = Description();
  bool alpha = WritesTransparency();
  TByteBuffer header;
  header.U8(0);     // no identification field
  header.U8(0);     // no color map
  header.U8(2);     // uncompressed true color
  header.Zeros(5);  // first colour map entry, map length, entry size: no map
  header.Le16(0);   // x origin
  header.Le16(0);   // y origin
  header.Le16(static_cast<std::uint32_t>(d.Width));
  header.Le16(static_cast<std::uint32_t>(d.Height));
  header.U8(alpha ? 32 : 24);
  // Descriptor bit 5 is clear, which puts the origin at the bottom left to match the bottom-up
  // rows; the low bits give the alpha depth.
  header.U8(alpha ? 8 : 0);  // alpha bits; origin bottom left
  file.Write(header.Data(), header.Size());

  // No padding: exactly 3 or 4 bytes per pixel.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(d.Width) * (alpha ? 4 : 3));
  for (int y = d.Height - 1; y >= 0; --y) {
    Source().GetMergedRow(y, row.data(), alpha);
    file.Write(row.data(), row.size());
    RowDone(d.Height - y, d.Height);
  }
}

}  // namespace zb
