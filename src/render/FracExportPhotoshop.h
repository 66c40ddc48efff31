#pragma once

// The Photoshop writer.

#include <string_view>

#include "render/FracExport.h"

namespace zb {

// A big-endian Photoshop document, version 1, 8 bits per channel, RGB:
//   1. header: "8BPS", version 1, six zero bytes, channel count (3, or 4 with a
//      merged alpha channel), height, width, depth 8, color mode 3; no color mode data;
//   2. image resources (28 bytes): one "8BIM" resolution resource (id 1005) with the
//      horizontal and vertical resolution as 16.16 fixed point in pixels per inch;
//   3. with save layers, the layer and mask section: the layer count (negated when
//      the merged image has alpha), one record per layer from the bottom to the top
//      (bounds, channels -1 transparency, 0, 1, 2 with their data lengths, "8BIM", the
//      blend mode key of the merge mode, opacity, clipping 0, flags 0 visible or 2
//      hidden, the extra data: no mask, five full blending ranges, the caption as a
//      Pascal string padded to 4 bytes), then each layer's channels in that order,
//      each PackBits-compressed with its table of 16-bit row byte counts and padded to
//      an even length (the pad byte counted in the channel's length); a pad byte to
//      an even length, no global layer mask. The bottom layer has only red, green and
//      blue when the merged image has no alpha. Without save layers the section is
//      empty (length 0);
//   4. the merged image: PackBits, the row byte counts of all channels, then red,
//      green, blue (and alpha) one after the other.
// The merged image has alpha with save transparency, or, when layers are saved, when
// the bottom layer is transparent or less than fully opaque. Width and height are at
// most 30,000 (the limit of the format); a layer section that passes 4 GiB is refused
// when it is reached.
class TExportPhotoshopImage : public TExportFormatImage<TExportFormat::Photoshop> {
 public:
  using TExportFormatImage::TExportFormatImage;

  static constexpr int kMaxDimension = 30000;

 protected:
  void Validate() override;
  void WriteImage(TStream& file) override;

 private:
  // Channels of all layer records: four each, three for the bottom layer without merged alpha.
  int LayerChannelCount(bool mergedAlpha) const;
  void WriteLayerSection(TStream& file, bool mergedAlpha);
  void WriteMergedImage(TStream& file, bool mergedAlpha);
};

// The blend mode key of a merge mode index: 1 "mul ", 2 "scrn", 3 "over", 4 "sLit",
// 5 "hLit", 6 "dark", 7 "lite", 8 "diff", 9 "hue ", 10 "sat ", 11 "colr", 12 "lum ",
// every other index "norm".
std::string_view PhotoshopBlendMode(int mergeMode);

}  // namespace zb
