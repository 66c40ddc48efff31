#include "render/FracExportPhotoshop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "render/FracExportBytes.h"
#include "render/FracPackBits.h"

namespace zb {

namespace {

constexpr std::array<std::string_view, 13> kBlendModes = {
    "norm", "mul ", "scrn", "over", "sLit", "hLit", "dark", "lite", "diff", "hue ", "sat ", "colr", "lum "};

// Channel ids of a layer record, and where each sits in a blue, green, red, alpha pixel.
constexpr int kTransparencyChannel = -1;
int BgraIndex(int channelId) { return channelId == kTransparencyChannel ? 3 : 2 - channelId; }

void WriteBytes(TStream& file, const TByteBuffer& buffer) { file.Write(buffer.Data(), buffer.Size()); }

// Writes `rows` PackBits rows of one channel, pulling each row through `getRow`
// (blue, green, red (, alpha) pixels of `pixelSize` bytes); returns the row byte counts.
template <class TGetRow>
std::vector<std::uint16_t> WriteChannelRows(TStream& file, int width, int height, std::size_t pixelSize,
                                            int bgraIndex, TGetRow getRow) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * pixelSize),
      plane(static_cast<std::size_t>(width)), packed;
  std::vector<std::uint16_t> counts;
  counts.reserve(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    getRow(y, pixels.data());
    for (std::size_t x = 0; x < plane.size(); ++x)
      plane[x] = pixels[x * pixelSize + static_cast<std::size_t>(bgraIndex)];
    packed.clear();
    counts.push_back(static_cast<std::uint16_t>(PackBitsEncode(plane.data(), plane.size(), packed)));
    file.Write(packed.data(), packed.size());
  }
  return counts;
}

void PatchCounts(TStream& file, std::int64_t at, const std::vector<std::uint16_t>& counts) {
  TByteBuffer table;
  for (std::uint16_t count : counts) table.Be16(count);
  std::int64_t end = file.Position();
  file.Seek(at, TSeekOrigin::Begin);
  WriteBytes(file, table);
  file.Seek(end, TSeekOrigin::Begin);
}

void PatchBe32(TStream& file, std::int64_t at, std::uint64_t value) {
  TByteBuffer bytes;
  bytes.Be32(static_cast<std::uint32_t>(value));
  std::int64_t end = file.Position();
  file.Seek(at, TSeekOrigin::Begin);
  WriteBytes(file, bytes);
  file.Seek(end, TSeekOrigin::Begin);
}

}  // namespace

std::string_view PhotoshopBlendMode(int mergeMode) {
  if (mergeMode < 0 || mergeMode >= static_cast<int>(kBlendModes.size())) return kBlendModes[0];
  return kBlendModes[static_cast<std::size_t>(mergeMode)];
}

void TExportPhotoshopImage::Validate() {
  TExportImageSequence::Validate();
  const TExportDescription& d = Description();
  if (d.Width > kMaxDimension || d.Height > kMaxDimension) RaiseTooLarge("at most 30,000 by 30,000 pixels");
}

void TExportPhotoshopImage::WriteImage(TStream& file) {
  const TExportDescription& d = Description();
  bool layers = WritesLayers();
  bool mergedAlpha = WritesTransparency();
  if (layers && !mergedAlpha) {
    TExportLayerInfo bottom = Source().GetLayerInfo(d.LayerCount - 1);
    mergedAlpha = bottom.Transparent || bottom.Opacity < 100;
  }

  TByteBuffer head;
  head.Text("8BPS");
  head.Be16(1);
  head.Zeros(6);
  head.Be16(mergedAlpha ? 4 : 3);
  head.Be32(static_cast<std::uint32_t>(d.Height));
  head.Be32(static_cast<std::uint32_t>(d.Width));
  head.Be16(8);   // bits per channel
  head.Be16(3);   // RGB
  head.Be32(0);   // no color mode data
  head.Be32(28);  // image resources
  head.Text("8BIM");
  head.Be16(1005);  // resolution
  head.Be16(0);     // empty name, padded to an even length
  head.Be32(16);
  std::uint32_t resolution =
      static_cast<std::uint32_t>(std::lround(std::clamp(d.Resolution, 0.0, 32767.0) * 65536));
  for (int axis = 0; axis < 2; ++axis) {
    head.Be32(resolution);
    head.Be16(1);  // pixels per inch
    head.Be16(1);  // width or height unit: inches
  }
  WriteBytes(file, head);

  if (layers) {
    WriteLayerSection(file, mergedAlpha);
  } else {
    TByteBuffer empty;
    empty.Be32(0);
    WriteBytes(file, empty);
  }
  WriteMergedImage(file, mergedAlpha);
}

int TExportPhotoshopImage::LayerChannelCount(bool mergedAlpha) const {
  return Description().LayerCount * 4 - (mergedAlpha ? 0 : 1);
}

void TExportPhotoshopImage::WriteLayerSection(TStream& file, bool mergedAlpha) {
  const TExportDescription& d = Description();
  const int count = d.LayerCount;
  // Progress: the layers' channels, then the merged image, each as heavy as the rows pulled.
  const int totalChannels = LayerChannelCount(mergedAlpha) + (mergedAlpha ? 4 : 3);
  int channelsDone = 0;

  std::int64_t sectionStart = file.Position();
  TByteBuffer records;
  records.Be32(0);  // section length, filled in below
  records.Be32(0);  // layer information length, filled in below
  records.Be16(static_cast<std::uint16_t>(mergedAlpha ? -count : count));

  struct TLayerChannels {
    int Layer;
    std::vector<int> Ids;
    std::vector<std::size_t> LengthAt;  // in `records`
  };
  std::vector<TLayerChannels> order;
  for (int layer = count - 1; layer >= 0; --layer) {
    TExportLayerInfo info = Source().GetLayerInfo(layer);
    TLayerChannels channels{layer, {}, {}};
    if (layer != count - 1 || mergedAlpha) channels.Ids.push_back(kTransparencyChannel);
    for (int id : {0, 1, 2}) channels.Ids.push_back(id);

    records.Be32(0);  // top
    records.Be32(0);  // left
    records.Be32(static_cast<std::uint32_t>(d.Height));
    records.Be32(static_cast<std::uint32_t>(d.Width));
    records.Be16(static_cast<std::uint32_t>(channels.Ids.size()));
    for (int id : channels.Ids) {
      records.Be16(static_cast<std::uint16_t>(id));
      channels.LengthAt.push_back(records.Size());
      records.Be32(0);  // channel data length, filled in below
    }
    records.Text("8BIM");
    records.Text(PhotoshopBlendMode(info.MergeMode));
    records.U8(static_cast<std::uint32_t>(std::clamp(info.Opacity, 0, 100) * 255 / 100));
    records.U8(0);                     // clipping: base
    records.U8(info.Visible ? 0 : 2);  // flags
    records.U8(0);                     // filler
    std::string name = info.Caption.substr(0, 255);
    std::size_t namePadded = (name.size() + 1 + 3) / 4 * 4;
    records.Be32(static_cast<std::uint32_t>(4 + 4 + 40 + namePadded));  // extra data
    records.Be32(0);                                                    // no layer mask
    records.Be32(40);  // blending ranges: gray and the three channels, source and destination
    for (int range = 0; range < 10; ++range) records.Be32(0x0000FFFF);
    records.U8(static_cast<std::uint32_t>(name.size()));
    records.Text(name);
    records.Zeros(namePadded - 1 - name.size());
    order.push_back(std::move(channels));
  }
  WriteBytes(file, records);

  for (const TLayerChannels& channels : order) {
    for (std::size_t c = 0; c < channels.Ids.size(); ++c) {
      std::int64_t channelStart = file.Position();
      TByteBuffer head;
      head.Be16(1);  // PackBits
      head.Zeros(2 * static_cast<std::size_t>(d.Height));
      WriteBytes(file, head);
      int layer = channels.Layer;
      std::vector<std::uint16_t> rowCounts = WriteChannelRows(
          file, d.Width, d.Height, 4, BgraIndex(channels.Ids[c]), [&](int y, std::uint8_t* row) {
            Source().GetLayerRow(layer, y, row);
            FrameProgress((channelsDone + static_cast<double>(y + 1) / d.Height) / totalChannels);
          });
      PatchCounts(file, channelStart + 2, rowCounts);
      if ((file.Position() - channelStart) & 1) {
        // Readers that skip to an even offset after each channel (Pillow does) stay
        // in step; the length below covers the pad byte.
        std::uint8_t pad = 0;
        file.Write(&pad, 1);
      }
      std::uint64_t length = static_cast<std::uint64_t>(file.Position() - channelStart);
      if (length > 0xFFFFFFFFu) RaiseTooLarge("layer data is limited to 4 GB");
      PatchBe32(file, sectionStart + static_cast<std::int64_t>(channels.LengthAt[c]), length);
      ++channelsDone;
    }
  }

  std::uint64_t infoLength = static_cast<std::uint64_t>(file.Position() - sectionStart - 8);
  TByteBuffer tail;
  if (infoLength & 1) {
    tail.U8(0);
    ++infoLength;
  }
  tail.Be32(0);  // no global layer mask
  WriteBytes(file, tail);
  std::uint64_t sectionLength = static_cast<std::uint64_t>(file.Position() - sectionStart - 4);
  if (sectionLength > 0xFFFFFFFFu) RaiseTooLarge("layer data is limited to 4 GB");
  PatchBe32(file, sectionStart, sectionLength);
  PatchBe32(file, sectionStart + 4, infoLength);
}

void TExportPhotoshopImage::WriteMergedImage(TStream& file, bool mergedAlpha) {
  const TExportDescription& d = Description();
  const int channelCount = mergedAlpha ? 4 : 3;
  const int channelsBefore = WritesLayers() ? LayerChannelCount(mergedAlpha) : 0;
  const int totalChannels = channelsBefore + channelCount;
  std::int64_t tableAt = file.Position() + 2;
  TByteBuffer head;
  head.Be16(1);  // PackBits
  head.Zeros(2 * static_cast<std::size_t>(d.Height) * static_cast<std::size_t>(channelCount));
  WriteBytes(file, head);
  std::vector<std::uint16_t> allCounts;
  static constexpr int kMergedOrder[4] = {2, 1, 0, 3};  // red, green, blue, alpha in a BGRA pixel
  std::size_t pixelSize = mergedAlpha ? 4 : 3;
  for (int c = 0; c < channelCount; ++c) {
    std::vector<std::uint16_t> rowCounts =
        WriteChannelRows(file, d.Width, d.Height, pixelSize, kMergedOrder[c], [&](int y, std::uint8_t* row) {
          Source().GetMergedRow(y, row, mergedAlpha);
          FrameProgress((channelsBefore + c + static_cast<double>(y + 1) / d.Height) / totalChannels);
        });
    allCounts.insert(allCounts.end(), rowCounts.begin(), rowCounts.end());
  }
  PatchCounts(file, tableAt, allCounts);
}

}  // namespace zb
