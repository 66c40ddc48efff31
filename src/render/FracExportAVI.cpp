/*
 * Writes an AVI movie in the OpenDML layout from rows that Source() supplies. Execute fills a
 * TStreamFormat from the export description, sizes the super index and then passes each frame
 * through TAVIWriter. TAVIWriter first writes a header with zero placeholders (Begin) and appends
 * frame chunks, starting a new AVIX segment when the size limit would be passed (AddFrame). At
 * Finish it closes the last segment and rewrites the header in place. The header always has the
 * same size, because the super index reserves every slot up front, so the rewrite never moves the
 * first movi list.
 */
#include "render/FracExportAVI.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <vector>

#include "render/FracExportBytes.h"
#include "render/FracExportJPEG.h"

namespace zb {

namespace {

// Flags of the main avih header: an idx1 index is present and the movie is interleaved.
constexpr std::uint32_t kAviHasIndex = 0x10;
constexpr std::uint32_t kAviIsInterleaved = 0x100;
constexpr std::uint32_t kIndexKeyFrame = 0x10;              // idx1 flag
constexpr std::uint32_t kStdIndexDeltaFrame = 0x80000000u;  // ix00 size bit: not a key frame
// The 8-byte header of an ix00 chunk plus its fixed 24-byte field block, which come before the
// 8-byte entries.
constexpr std::size_t kStdIndexHeader = 8 + 24;
// Fixed part of the indx chunk data, which comes before its 16-byte entries.
constexpr std::size_t kSuperIndexHeader = 24;
constexpr std::size_t kOdmlHeaderSize = 248;

// Upper-cases each of the four bytes on its own and passes other bytes through, so a code of
// lower-case 'mjpg' compares equal to 'MJPG'.
std::uint32_t UpperFourCC(std::uint32_t code) {
  std::uint32_t result = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    std::uint32_t c = (code >> shift) & 0xFF;
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    result |= c << shift;
  }
  return result;
}

struct TStreamFormat {
  int Width = 0;
  int Height = 0;
  std::uint32_t Compression = 0;  // FourCC, 0 for bitmaps
  std::uint32_t ChunkId = 0;      // "00db" or "00dc"
  std::uint32_t ImageSize = 0;    // of an uncompressed frame
  std::uint32_t PixelsPerMetre = 0;
  // Paired with the stream scale of 1024 in BuildHeader, so 25 frames per second is stored as
  // 25600.
  std::uint32_t Rate = 0;  // frames per 1024 seconds
  std::uint32_t MicroSecondsPerFrame = 0;
  std::uint32_t Quality = 0;  // 0..10000
  std::uint32_t FrameCount = 0;
};

// One written frame chunk, kept until its segment closes and its index entries are written.
struct TIndexEntry {
  std::uint64_t Position;  // of the chunk header
  std::uint32_t Size;      // of the chunk data
  bool Key;
};

// One RIFF segment: the first is the 'AVI ' RIFF at offset 0, and later ones are 'AVIX'.
struct TSegment {
  std::uint64_t RiffStart = 0;
  std::uint64_t MoviStart = 0;  // position of the "movi" list type
  std::vector<TIndexEntry> Entries;
};

// One entry of the indx super index, pointing at the ix00 chunk that ends a segment.
struct TSuperIndexEntry {
  std::uint64_t Position;  // of the "ix00" chunk
  std::uint32_t Size;      // of the whole chunk
  std::uint32_t Frames;
};

// Lays out the RIFF segments of one movie in a seekable stream.
class TAVIWriter {
 public:
  // The stream must be seekable and at offset 0 when Begin runs, because the first segment is
  // recorded as starting there and Finish rewrites from 0.
  TAVIWriter(TStream& file, const TStreamFormat& format, std::uint64_t segmentLimit,
             std::size_t indexCapacity)
      : FFile(file), FFormat(format), FSegmentLimit(segmentLimit), FIndexCapacity(indexCapacity) {}

  void Begin() {
    TByteBuffer header = BuildHeader();
    FFile.Write(header.Data(), header.Size());
    // The header ends with the 'movi' list type, so MoviStart is the header size minus 4.
    FSegments.push_back({0, header.Size() - 4, {}});
  }

  // Appends one frame chunk of `size` data bytes written by `writeData`.
  void AddFrame(std::uint32_t size, bool key, const std::function<void()>& writeData) {
    // A pointer rather than a reference, because closing and opening a segment pushes onto
    // FSegments, which can reallocate it.
    TSegment* segment = &FSegments.back();
    std::uint64_t position = static_cast<std::uint64_t>(FFile.Position());
    std::size_t frames = segment->Entries.size() + 1;
    // Predicted segment end if this frame joins: chunk header, data, pad byte, the ix00 header and
    // 8 bytes per frame, plus idx1 with 16 bytes per frame in the first segment. For example, the
    // 3rd 921600-byte frame there adds 8 + 921600 + 32 + 24, then 8 + 48.
    std::uint64_t end = position + 8 + size + (size & 1) + kStdIndexHeader + 8 * frames;
    if (FSegments.size() == 1) end += 8 + 16 * frames;  // idx1
    // A segment is split only when it already holds a frame, so a single frame larger than the
    // limit still gets a segment of its own.
    if (!segment->Entries.empty() && end - segment->RiffStart > FSegmentLimit) {
      CloseSegment();
      OpenSegment();
      segment = &FSegments.back();
      position = static_cast<std::uint64_t>(FFile.Position());
    }
    // The chunk header carries the declared size, so writeData must write exactly that many bytes
    // or every later offset is wrong.
    TByteBuffer head;
    head.Le32(FFormat.ChunkId);
    head.Le32(size);
    FFile.Write(head.Data(), head.Size());
    writeData();
    // RIFF chunks start on even offsets, so odd-sized data get one zero pad byte that is not
    // counted in the chunk size.
    if (size & 1) {
      std::uint8_t pad = 0;
      FFile.Write(&pad, 1);
    }
    // The position of the chunk header is recorded, and both indexes derive their offsets from it.
    segment->Entries.push_back({position, size, key});
    FLargestChunk = std::max(FLargestChunk, size);
  }

  // Call once after the last frame. The rebuilt header is the same size as the one from Begin and
  // overwrites it exactly; the stream is left at the end of the file.
  void Finish() {
    CloseSegment();
    std::int64_t end = FFile.Position();
    TByteBuffer header = BuildHeader();
    FFile.Seek(0, TSeekOrigin::Begin);
    FFile.Write(header.Data(), header.Size());
    FFile.Seek(end, TSeekOrigin::Begin);
  }

 private:
  // The header holds only FIndexCapacity super index slots, and each closed segment fills one, so
  // a segment that could not be listed is refused before anything is written.
  void OpenSegment() {
    if (FSuperIndex.size() >= FIndexCapacity) {
      throw EExportError("The movie is too large for the AVI format (its segment index is full)");
    }
    std::uint64_t start = static_cast<std::uint64_t>(FFile.Position());
    TByteBuffer head;
    head.Text("RIFF");
    head.Le32(0);  // filled in when the segment closes
    head.Text("AVIX");
    head.Text("LIST");
    head.Le32(0);
    head.Text("movi");
    FFile.Write(head.Data(), head.Size());
    // 'movi' lies 20 bytes after the segment start: RIFF, size, AVIX, LIST, size.
    FSegments.push_back({start, start + 20, {}});
  }

  // Writes the segment's ix00 at the end of its movi list and patches the list and RIFF sizes. For
  // the first segment it also appends idx1 after the movi list.
  void CloseSegment() {
    TSegment& segment = FSegments.back();
    std::uint64_t indexPosition = static_cast<std::uint64_t>(FFile.Position());
    TByteBuffer index;
    index.Text("ix00");
    // Chunk data size: the 24-byte field block plus 8 bytes per entry.
    index.Le32(static_cast<std::uint32_t>(24 + 8 * segment.Entries.size()));
    index.Le16(2);  // longs per entry
    index.U8(0);    // sub-type
    index.U8(1);    // an index of chunks
    index.Le32(static_cast<std::uint32_t>(segment.Entries.size()));
    index.Le32(FFormat.ChunkId);
    index.Le64(segment.MoviStart);  // base offset
    index.Le32(0);
    for (const TIndexEntry& entry : segment.Entries) {
      // ix00 offsets are relative to the base offset and point at the chunk data, past the 8-byte
      // chunk header.
      index.Le32(static_cast<std::uint32_t>(entry.Position + 8 - segment.MoviStart));
      index.Le32(entry.Size | (entry.Key ? 0 : kStdIndexDeltaFrame));
    }
    FFile.Write(index.Data(), index.Size());
    // The super index records the whole chunk, header included (32 + 8 per frame), and the frame
    // count as its duration.
    FSuperIndex.push_back({indexPosition, static_cast<std::uint32_t>(index.Size()),
                           static_cast<std::uint32_t>(segment.Entries.size())});
    std::uint64_t moviEnd = static_cast<std::uint64_t>(FFile.Position());
    // A LIST size counts from the list type on, so it spans 'movi', the frames and the ix00.
    Patch(segment.MoviStart - 4, moviEnd - segment.MoviStart);

    if (FSegments.size() == 1) {
      TByteBuffer legacy;
      legacy.Text("idx1");
      legacy.Le32(static_cast<std::uint32_t>(16 * segment.Entries.size()));
      for (const TIndexEntry& entry : segment.Entries) {
        legacy.Le32(FFormat.ChunkId);
        legacy.Le32(entry.Key ? kIndexKeyFrame : 0);
        // idx1 offsets are relative to the 'movi' type and point at the chunk header, unlike the
        // ix00 offsets.
        legacy.Le32(static_cast<std::uint32_t>(entry.Position - segment.MoviStart));
        legacy.Le32(entry.Size);
      }
      FFile.Write(legacy.Data(), legacy.Size());
      // avih counts only the first segment's frames; dmlh holds the full count.
      FFirstSegmentFrames = static_cast<std::uint32_t>(segment.Entries.size());
    }
    std::uint64_t riffEnd = static_cast<std::uint64_t>(FFile.Position());
    // The RIFF size leaves out the 8 bytes of 'RIFF' and the size field itself.
    Patch(segment.RiffStart + 4, riffEnd - segment.RiffStart - 8);
    FFile.Seek(static_cast<std::int64_t>(riffEnd), TSeekOrigin::Begin);
  }

  // Writes a 32-bit little-endian value at an absolute offset and returns to the previous
  // position; the value is truncated to 32 bits.
  void Patch(std::uint64_t at, std::uint64_t value) {
    TByteBuffer bytes;
    bytes.Le32(static_cast<std::uint32_t>(value));
    std::int64_t end = FFile.Position();
    FFile.Seek(static_cast<std::int64_t>(at), TSeekOrigin::Begin);
    FFile.Write(bytes.Data(), bytes.Size());
    FFile.Seek(end, TSeekOrigin::Begin);
  }

  // Everything from the first RIFF header to the first "movi" list type, with the
  // values known so far (zeros before Finish).
  TByteBuffer BuildHeader() const {
    const TStreamFormat& f = FFormat;
    // Before any frame is added, the uncompressed frame size is used.
    std::uint32_t bufferSize = FLargestChunk != 0 ? FLargestChunk : f.ImageSize;
    // indx always reserves FIndexCapacity entries, so the header size does not depend on how many
    // segments exist.
    std::size_t superIndexSize = kSuperIndexHeader + 16 * FIndexCapacity;
    TByteBuffer h;
    h.Text("RIFF");
    std::size_t riffSizeAt = h.Size();
    h.Le32(0);
    h.Text("AVI ");

    h.Text("LIST");
    std::size_t hdrlSizeAt = h.Size();
    h.Le32(0);
    h.Text("hdrl");
    h.Text("avih");
    h.Le32(56);
    h.Le32(f.MicroSecondsPerFrame);
    // Buffer size times the frame rate, capped at 32 bits: 921600 bytes at rate 25600 give 921600
    // * 25600 / 1024 = 23040000.
    h.Le32(static_cast<std::uint32_t>(std::min<std::uint64_t>(
        0xFFFFFFFFu, static_cast<std::uint64_t>(bufferSize) * f.Rate / 1024)));  // max bytes per second
    h.Le32(0);                                                                   // padding granularity
    h.Le32(kAviHasIndex | kAviIsInterleaved);
    // Frames of the first RIFF only; this is 0 until that segment is closed.
    h.Le32(FFirstSegmentFrames);
    h.Le32(0);  // initial frames
    h.Le32(1);  // streams
    h.Le32(bufferSize);
    h.Le32(static_cast<std::uint32_t>(f.Width));
    h.Le32(static_cast<std::uint32_t>(f.Height));
    h.Zeros(16);

    h.Text("LIST");
    std::size_t strlSizeAt = h.Size();
    h.Le32(0);
    h.Text("strl");
    h.Text("strh");
    h.Le32(56);
    h.Text("vids");
    h.Le32(f.Compression);  // handler
    h.Le32(0);              // flags
    h.Le16(0);              // priority
    h.Le16(0);              // language
    h.Le32(0);              // initial frames
    h.Le32(1024);           // scale
    // Rate divided by scale gives the frame rate.
    h.Le32(f.Rate);
    h.Le32(0);  // start
    h.Le32(f.FrameCount);
    h.Le32(bufferSize);
    h.Le32(f.Quality);
    h.Le32(0);  // sample size
    h.Le16(0);  // frame rectangle: left, top, right, bottom
    h.Le16(0);
    // The frame rectangle has 16-bit fields, so larger dimensions are clamped.
    h.Le16(static_cast<std::uint32_t>(std::min(f.Width, 65535)));
    h.Le16(static_cast<std::uint32_t>(std::min(f.Height, 65535)));

    h.Text("strf");
    h.Le32(40);
    // A 40-byte bitmap information header, whose first field repeats its own size.
    h.Le32(40);
    h.Le32(static_cast<std::uint32_t>(f.Width));
    h.Le32(static_cast<std::uint32_t>(f.Height));
    h.Le16(1);   // planes
    h.Le16(24);  // bits per pixel
    // 0 or the Motion-JPEG code; the image size that follows is the uncompressed size either way.
    h.Le32(f.Compression);
    h.Le32(f.ImageSize);
    h.Le32(f.PixelsPerMetre);
    h.Le32(f.PixelsPerMetre);
    h.Le32(0);  // colors used
    h.Le32(0);  // important colors

    h.Text("indx");
    h.Le32(static_cast<std::uint32_t>(superIndexSize));
    h.Le16(4);  // longs per entry
    h.U8(0);    // sub-type
    h.U8(0);    // an index of indexes
    h.Le32(static_cast<std::uint32_t>(FSuperIndex.size()));
    h.Le32(f.ChunkId);
    // Three reserved 32-bit fields.
    h.Zeros(12);
    for (const TSuperIndexEntry& entry : FSuperIndex) {
      h.Le64(entry.Position);
      h.Le32(entry.Size);
      h.Le32(entry.Frames);
    }
    // Unused slots are filled with zeros so the chunk keeps its declared size.
    h.Zeros(16 * (FIndexCapacity - FSuperIndex.size()));
    h.SetLe32(strlSizeAt, static_cast<std::uint32_t>(h.Size() - strlSizeAt - 4));

    h.Text("LIST");
    // List size: 'odml', the dmlh chunk header and its 248 data bytes.
    h.Le32(4 + 8 + kOdmlHeaderSize);
    h.Text("odml");
    h.Text("dmlh");
    h.Le32(kOdmlHeaderSize);
    h.Le32(f.FrameCount);
    h.Zeros(kOdmlHeaderSize - 4);
    h.SetLe32(hdrlSizeAt, static_cast<std::uint32_t>(h.Size() - hdrlSizeAt - 4));

    h.Text("LIST");
    std::size_t moviSizeAt = h.Size();
    h.Le32(0);
    h.Text("movi");
    // True only at Finish; at Begin these size fields stay zero.
    if (!FSegments.empty() && FSuperIndex.size() >= 1) {
      // Sizes of the first segment, known once it is closed.
      const TSegment& first = FSegments.front();
      // The first movi list ends right after the first ix00, whose position and size the first
      // super index entry holds.
      std::uint64_t moviEnd = FSuperIndex.front().Position + FSuperIndex.front().Size;
      h.SetLe32(moviSizeAt, static_cast<std::uint32_t>(moviEnd - first.MoviStart));
      // idx1 follows directly, with an 8-byte header and 16 bytes per frame. The first segment
      // starts at 0, so the RIFF size is this end minus 8.
      std::uint64_t riffEnd = moviEnd + 8 + 16 * first.Entries.size();
      h.SetLe32(riffSizeAt, static_cast<std::uint32_t>(riffEnd - 8));
    }
    return h;
  }

  TStream& FFile;
  TStreamFormat FFormat;
  std::uint64_t FSegmentLimit;
  // Fixed for the life of the writer, since the header size depends on it.
  std::size_t FIndexCapacity;
  std::vector<TSegment> FSegments;
  std::vector<TSuperIndexEntry> FSuperIndex;
  std::uint32_t FLargestChunk = 0;
  std::uint32_t FFirstSegmentFrames = 0;
};

// 3 bytes per pixel rounded up to a multiple of 4: width 5 gives 15, rounded to 16.
std::uint64_t BitmapRowSize(int width) {
  return (static_cast<std::uint64_t>(width) * 3 + 3) & ~std::uint64_t{3};
}

}  // namespace

// The comparison ignores case, so any capitalisation of the MJPG code selects Motion-JPEG.
bool TExportAVIMovie::MotionJPEG() const {
  return UpperFourCC(Description().Settings.Compressor) == kCompressorMJPG;
}

void TExportAVIMovie::Validate() {
  TExportImage::Validate();
  const TExportDescription& d = Description();
  std::uint32_t compressor = d.Settings.Compressor;
  // Only 0 (uncompressed) and Motion-JPEG are accepted.
  if (compressor != 0 && !MotionJPEG()) throw EExportError("Cannot open compressor.");
  // Written as !(x > 0) so that NaN is refused too. The frame rate times 1024 must fit the 32-bit
  // rate field.
  if (!(d.FramesPerSecond > 0) || d.FramesPerSecond * 1024 > 4294967295.0) {
    throw EExportError("Invalid frame rate");
  }
  if (MotionJPEG() &&
      (d.Width > TJPEGCompressor::kMaxDimension || d.Height > TJPEGCompressor::kMaxDimension)) {
    RaiseTooLarge("Motion-JPEG frames are at most 65,500 by 65,500 pixels");
  }
  // Frame sizes are 32-bit in the container.
  if (BitmapRowSize(d.Width) * static_cast<std::uint64_t>(d.Height) > 0xFFFFFFFFu - 4096) {
    // An uncompressed frame, and with it the chunk size, must stay 4096 bytes under the 32-bit
    // maximum.
    RaiseTooLarge("frames are limited to 4 GB");
  }
}

void TExportAVIMovie::Execute() {
  const TExportDescription& d = Description();
  const bool jpeg = MotionJPEG();
  TStreamFormat format;
  format.Width = d.Width;
  format.Height = d.Height;
  format.Compression = jpeg ? kCompressorMJPG : 0;
  // '00db' marks uncompressed frames and '00dc' compressed ones, both of stream 0.
  format.ChunkId = jpeg ? MakeFourCC('0', '0', 'd', 'c') : MakeFourCC('0', '0', 'd', 'b');
  std::size_t rowSize = static_cast<std::size_t>(BitmapRowSize(d.Width));
  format.ImageSize = static_cast<std::uint32_t>(rowSize * static_cast<std::size_t>(d.Height));
  format.PixelsPerMetre = PixelsPerMetre(d.Resolution);
  // 29.97 frames per second gives round(30689.28) = 30689; the value is never below 1.
  format.Rate = static_cast<std::uint32_t>(std::max(1L, std::lround(d.FramesPerSecond * 1024)));
  // 25 frames per second gives 40000.
  format.MicroSecondsPerFrame = static_cast<std::uint32_t>(std::lround(1e6 / d.FramesPerSecond));
  // Export quality 0..100 is scaled to 0..10000.
  format.Quality = static_cast<std::uint32_t>(std::clamp(d.Settings.Quality, 0, 100) * 100);
  format.FrameCount = static_cast<std::uint32_t>(FrameCount());

  // Room for the segments a movie of uncompressed frames would need, twice over (a
  // Motion-JPEG frame stays well below that); never more than one per frame.
  std::uint64_t chunk = format.ImageSize + 8 + kStdIndexHeader + 8 + 16;
  // For 640 by 480 (chunk 921664), 1000 frames and a 1 GiB limit: 921664000 / 1073741824 = 0, so 1
  // segment and a capacity of min(1000, 18) = 18.
  std::uint64_t segments = chunk * format.FrameCount / std::max<std::uint64_t>(FSegmentLimit, 1) + 1;
  std::size_t indexCapacity =
      static_cast<std::size_t>(std::min<std::uint64_t>(format.FrameCount, 2 * segments + 16));

  std::unique_ptr<TSafeFileStream> file;
  try {
    file = std::make_unique<TSafeFileStream>(FileName(), TSafeFileStream::TMode::Create);
  } catch (const EFileError&) {
    // errno is read right after the failed open and shown in hexadecimal.
    int code = errno;
    throw EExportError(
        FormatText("Cannot open AVI file: %s (%.8x)", FileName().c_str(), static_cast<unsigned>(code)));
  }
  TAVIWriter writer(*file, format, FSegmentLimit, indexCapacity);
  writer.Begin();

  std::vector<std::uint8_t> row(rowSize, 0);  // pad bytes stay zero
  std::vector<std::uint8_t> compressed;
  // The compressor's output is appended to compressed, which holds one frame at a time.
  TJPEGCompressor compressor([&compressed](const std::uint8_t* data, std::size_t length) {
    compressed.insert(compressed.end(), data, data + length);
  });
  for (int frame = d.FirstFrame; frame <= d.LastFrame; ++frame) {
    CheckAbort();
    // Only the first frame passes the file name.
    Source().BeginFile(frame, frame == d.FirstFrame ? FileName() : std::string());
    try {
      // A JPEG frame is compressed fully in memory first, because AddFrame writes the chunk size
      // before the data; rows go top to bottom.
      if (jpeg) {
        compressed.clear();
        compressor.Start(d.Width, d.Height, d.Settings.Quality);
        for (int y = 0; y < d.Height; ++y) {
          Source().GetMergedRow(y, row.data(), false);
          compressor.WriteRow(row.data());
          FrameProgress(static_cast<double>(y + 1) / d.Height);
        }
        compressor.Finish();
        writer.AddFrame(static_cast<std::uint32_t>(compressed.size()), true,
                        [&] { file->Write(compressed.data(), compressed.size()); });
      } else {
        // The uncompressed size is known in advance, so rows stream straight into the chunk, last
        // row first, as bottom-up bitmaps need.
        writer.AddFrame(format.ImageSize, true, [&] {
          for (int y = d.Height - 1; y >= 0; --y) {
            Source().GetMergedRow(y, row.data(), false);
            file->Write(row.data(), row.size());
            FrameProgress(static_cast<double>(d.Height - y) / d.Height);
          }
        });
      }
    } catch (const EFileError&) {
      // Write failures during a frame become the export's own error.
      throw EExportError("Cannot write frame to AVI file.");
    }
    FrameDone();
  }
  CheckAbort();
  // Closes the last segment and rewrites the header; this must happen before the file is closed.
  writer.Finish();
  file->Close();
}

}  // namespace zb
