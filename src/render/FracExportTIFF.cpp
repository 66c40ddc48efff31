/*
 * Writes the merged image as a TIFF in four steps. MakeEntries builds each directory entry as
 * little-endian value bytes. LayOut gives each entry a file offset. WriteImage assembles header,
 * directory and out-of-line values in one buffer, then streams one PackBits strip per row.
 * Validate runs the same MakeEntries and LayOut, so its size check sees exactly the layout the
 * writer produces. The strip offset and byte-count tables are reserved as zeros and filled only
 * after every row is written, by seeking back to their LayOut offsets, so the stream must support
 * seeking.
 */
#include "render/FracExportTIFF.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "render/FracExportBytes.h"
#include "render/FracPackBits.h"

namespace zb {

namespace {

enum TTiffType : std::uint16_t { kAscii = 2, kShort = 3, kLong = 4, kRational = 5 };

enum TTiffTag : std::uint16_t {
  kImageWidth = 256,
  kImageLength = 257,
  kBitsPerSample = 258,
  kCompression = 259,
  kPhotometric = 262,
  kStripOffsets = 273,
  kSamplesPerPixel = 277,
  kRowsPerStrip = 278,
  kStripByteCounts = 279,
  kXResolution = 282,
  kYResolution = 283,
  kResolutionUnit = 296,
  kSoftware = 305,
  kDateTime = 306,
  kArtist = 315,
  kExtraSamples = 338,
  kCopyright = 33432,
};

constexpr std::uint16_t kPackBits = 32773;

// Value holds the bytes exactly as they appear in the file. Whether Value.Size() is at most 4
// decides if they sit inside the 12-byte entry or after the directory.
struct TTiffEntry {
  std::uint16_t Tag;
  std::uint16_t Type;
  std::uint32_t Count;
  TByteBuffer Value;         // little-endian, Count values of Type
  std::uint32_t Offset = 0;  // where Value lies in the file (inside the entry when it fits)
};

// An ASCII value ends at its first zero byte, so embedded NULs are dropped to keep the whole
// author and comment text readable.
std::string TiffText(std::string_view text) {
  std::string result;
  for (char c : text) {
    if (c != '\0') result += c;
  }
  return result;
}

// Repeats value count times; the strip tables use LongEntry with height zeros to reserve their
// space.
TTiffEntry ShortEntry(std::uint16_t tag, std::uint32_t count, std::uint16_t value) {
  TTiffEntry entry{tag, kShort, count, {}};
  for (std::uint32_t i = 0; i < count; ++i) entry.Value.Le16(value);
  return entry;
}

TTiffEntry LongEntry(std::uint16_t tag, std::uint32_t count, std::uint32_t value) {
  TTiffEntry entry{tag, kLong, count, {}};
  for (std::uint32_t i = 0; i < count; ++i) entry.Value.Le32(value);
  return entry;
}

// Count includes the terminating zero, so an empty text has count 1 and one byte that fits inside
// the entry.
TTiffEntry AsciiEntry(std::uint16_t tag, const std::string& text) {
  TTiffEntry entry{tag, kAscii, static_cast<std::uint32_t>(text.size() + 1), {}};
  entry.Value.Text(text);
  entry.Value.U8(0);
  return entry;
}

// A rational is always 8 bytes, so it always lies after the directory.
TTiffEntry RationalEntry(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator) {
  TTiffEntry entry{tag, kRational, 1, {}};
  entry.Value.Le32(numerator);
  entry.Value.Le32(denominator);
  return entry;
}

std::vector<TTiffEntry> MakeEntries(const TExportDescription& d, bool alpha) {
  std::uint32_t height = static_cast<std::uint32_t>(d.Height);
  std::uint16_t samples = alpha ? 4 : 3;
  // The clamp keeps resolution * 1000 within 32 bits (4,294,967 * 1000 = 4,294,967,000) and turns
  // negatives into 0. Rounding keeps thousandths, e.g. 72.5 dpi gives 72500/1000.
  double resolution = std::round(std::clamp(d.Resolution, 0.0, 4294967.0) * 1000);
  const TExportDate& date = d.CreationDate;
  // Only the year is clamped, which keeps it at four digits; month to second are printed as given.
  std::string dateTime = FormatText("%.4d:%.2d:%.2d %.2d:%.2d:%.2d", std::clamp(date.Year, 0, 9999),
                                    date.Month, date.Day, date.Hour, date.Minute, date.Second);
  std::vector<TTiffEntry> entries;
  entries.push_back(LongEntry(kImageWidth, 1, static_cast<std::uint32_t>(d.Width)));
  entries.push_back(LongEntry(kImageLength, 1, height));
  entries.push_back(ShortEntry(kBitsPerSample, samples, 8));
  entries.push_back(ShortEntry(kCompression, 1, kPackBits));
  entries.push_back(ShortEntry(kPhotometric, 1, 2));
  // Placeholder of height zeros, overwritten after the rows. With height 1 it is 4 bytes and lies
  // inside the entry, which WriteImage's seek handles through Offset either way.
  entries.push_back(LongEntry(kStripOffsets, height, 0));
  entries.push_back(ShortEntry(kSamplesPerPixel, 1, samples));
  entries.push_back(LongEntry(kRowsPerStrip, 1, 1));
  entries.push_back(LongEntry(kStripByteCounts, height, 0));
  entries.push_back(RationalEntry(kXResolution, static_cast<std::uint32_t>(resolution), 1000));
  entries.push_back(RationalEntry(kYResolution, static_cast<std::uint32_t>(resolution), 1000));
  entries.push_back(ShortEntry(kResolutionUnit, 1, 2));
  entries.push_back(AsciiEntry(kSoftware, ExportSoftwareText()));
  entries.push_back(AsciiEntry(kDateTime, dateTime));
  entries.push_back(AsciiEntry(kArtist, TiffText(d.Author)));
  if (alpha) entries.push_back(ShortEntry(kExtraSamples, 1, 2));
  entries.push_back(AsciiEntry(kCopyright, TiffText(d.Comments)));
  return entries;
}

// Places the values that do not fit in their entries after the directory; returns
// the offset where the strips begin.
std::uint64_t LayOut(std::vector<TTiffEntry>& entries) {
  std::uint64_t directory = 8;
  // The directory holds a 2-byte count, 12 bytes per entry and a 4-byte next offset. For 16
  // entries that is 8 + 2 + 192 + 4 = 206, where the first out-of-line value starts.
  std::uint64_t cursor = directory + 2 + 12 * entries.size() + 4;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    TTiffEntry& entry = entries[i];
    if (entry.Value.Size() <= 4) {
      // An inline value's Offset points at the value field, 8 bytes into its entry; the strip
      // tables are patched there when they fit.
      entry.Offset = static_cast<std::uint32_t>(directory + 2 + 12 * i + 8);
      continue;
    }
    entry.Offset = static_cast<std::uint32_t>(cursor);
    cursor += entry.Value.Size();
    if (cursor & 1) ++cursor;  // the next value starts at an even offset
  }
  return cursor;
}

// Dereferences without checking; it is only called for the two strip-table tags, which MakeEntries
// always adds.
const TTiffEntry& FindEntry(const std::vector<TTiffEntry>& entries, std::uint16_t tag) {
  return *std::find_if(entries.begin(), entries.end(), [tag](const TTiffEntry& e) { return e.Tag == tag; });
}

}  // namespace

void TExportTIFFImage::Validate() {
  TExportImageSequence::Validate();
  const TExportDescription& d = Description();
  std::uint64_t rowBytes = static_cast<std::uint64_t>(d.Width) * (WritesTransparency() ? 4 : 3);
  // Two 4-byte table entries and the worst PackBits strip with its pad byte per row;
  // checked before the tables are built.
  std::uint64_t worstRows = static_cast<std::uint64_t>(d.Height) * (PackBitsBound(rowBytes) + 1 + 8);
  if (worstRows > 0xFFFFFFFFu) RaiseTooLarge("files are limited to 4 GB");
  std::vector<TTiffEntry> entries = MakeEntries(d, WritesTransparency());
  // The second check adds the real header size from LayOut to the worst case of every row:
  // PackBitsBound bytes plus one pad byte.
  std::uint64_t worst =
      LayOut(entries) + static_cast<std::uint64_t>(d.Height) * (PackBitsBound(rowBytes) + 1);
  if (worst > 0xFFFFFFFFu) RaiseTooLarge("files are limited to 4 GB");
}

void TExportTIFFImage::WriteImage(TStream& file) {
  const TExportDescription& d = Description();
  bool alpha = WritesTransparency();
  std::vector<TTiffEntry> entries = MakeEntries(d, alpha);
  std::uint64_t stripStart = LayOut(entries);

  TByteBuffer head;
  head.Text("II");
  head.Le16(42);
  head.Le32(8);
  // The entry count is a 16-bit field.
  head.Le16(static_cast<std::uint32_t>(entries.size()));
  for (const TTiffEntry& entry : entries) {
    head.Le16(entry.Tag);
    head.Le16(entry.Type);
    head.Le32(entry.Count);
    // Inline values are left-justified in the 4-byte field, with the rest zero-filled.
    if (entry.Value.Size() <= 4) {
      head.Bytes(entry.Value.Data(), entry.Value.Size());
      head.Zeros(4 - entry.Value.Size());
    } else {
      head.Le32(entry.Offset);
    }
  }
  head.Le32(0);  // no further directory
  for (const TTiffEntry& entry : entries) {
    if (entry.Value.Size() <= 4) continue;
    head.Zeros(entry.Offset - head.Size());  // the pad byte after an odd-length text
    head.Bytes(entry.Value.Data(), entry.Value.Size());
  }
  // Fills up to stripStart, which LayOut may have rounded up to an even offset.
  head.Zeros(stripStart - head.Size());
  file.Write(head.Data(), head.Size());

  std::size_t width = static_cast<std::size_t>(d.Width);
  std::size_t channels = alpha ? 4 : 3;
  std::vector<std::uint8_t> source(width * channels), row(width * channels), packed;
  TByteBuffer offsets, counts;
  std::uint64_t position = stripStart;
  for (int y = 0; y < d.Height; ++y) {
    // The source row holds the first and third colour channels in the order opposite to TIFF's
    // red, green, blue, so they are swapped; alpha keeps its place.
    Source().GetMergedRow(y, source.data(), alpha);
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* in = &source[x * channels];
      std::uint8_t* out = &row[x * channels];
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      if (alpha) out[3] = in[3];
    }
    packed.clear();
    std::size_t length = PackBitsEncode(row.data(), row.size(), packed);
    if (length & 1) packed.push_back(0);  // the next strip starts at an even offset
    offsets.Le32(static_cast<std::uint32_t>(position));
    // The byte count is the unpadded length, so readers skip the pad byte, while position advances
    // by the padded size.
    counts.Le32(static_cast<std::uint32_t>(length));
    file.Write(packed.data(), packed.size());
    position += packed.size();
    RowDone(y + 1, d.Height);
  }
  // Patches the tables in place. Each Offset is either the inline field or the out-of-line
  // location, both set by LayOut.
  file.Seek(FindEntry(entries, kStripOffsets).Offset, TSeekOrigin::Begin);
  file.Write(offsets.Data(), offsets.Size());
  file.Seek(FindEntry(entries, kStripByteCounts).Offset, TSeekOrigin::Begin);
  file.Write(counts.Data(), counts.Size());
  // Returns to the end so that any later writes follow the strips.
  file.Seek(0, TSeekOrigin::End);
}

}  // namespace zb
