/*
 * Writes and reads a layer's resume stream: a version header, the layer state and symmetry phase,
 * the statistics, the compute records with their saved positions, then the image rows and the
 * optional anti-aliasing buffer. SaveResumeState writes the sections in exactly the order
 * LoadResumeState reads them, so the two must change together. Loading checks each field as it
 * arrives through Check, which throws EResumeStateError, and keeps pixels in temporaries so the
 * image is written only after the whole stream has been read. ResumeComputeOf and RestoreCompute
 * move one compute's part between a TCompute and its stored record.
 */
#include "engine/FracResume.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/FracImage.h"
#include "engine/FracSymmetry.h"
#include "shell/CommonStreams.h"

namespace zb {

namespace {

// Written before the engine section and before each compute record; loading rejects any other
// value, so changing either makes existing streams unreadable.
constexpr std::int32_t kEngineVersion = 0;
constexpr std::int32_t kComputeVersion = 0;

// Saturates 64-bit counts into int32 for the stream: 3,000,000,000 pixels are written as
// 2147483647 instead of wrapping to a negative number that ReadStatistics would reject as a Total.
std::int32_t Clamped(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Every failed check ends here, so any damaged field gives the same error type and message.
[[noreturn]] void Invalid() { throw EResumeStateError(kInvalidResumeStateText); }

void Check(bool valid) {
  if (!valid) Invalid();
}

// Bytes of one image row in the stream, computed in size_t so that width times bytes per pixel
// cannot overflow int.
std::size_t RowSize(const TLayerImage& image) {
  return static_cast<std::size_t>(image.Width()) * image.BytesPerPixel();
}

// The anti-aliasing buffer holds width-1 values per row for height-1 rows. The result is 0 when
// the image has no such buffer, and both save and load then skip the section.
std::size_t AntiAliasRowSize(const TLayerImage& image) {
  return image.HasAntiAliasBuffer() ? static_cast<std::size_t>(image.Width() - 1) * sizeof(TFloatColor) : 0;
}

// Maps rows done onto From..To: with From 20, To 80 and height 300, after row 150 it reports 20 +
// 150*60/300 = 50. The product is formed in 64 bits so tall images cannot overflow it. Nothing is
// reported for an empty range, a missing callback or a non-positive height.
void Report(const TResumeProgress& progress, int rows, int height) {
  if (progress.From >= progress.To || !progress.Report || height <= 0) return;
  progress.Report(progress.From +
                  static_cast<int>(std::int64_t{rows} * (progress.To - progress.From) / height));
}

// Accepts statistics versions 0 and 1. Version 0 has no Lowest and Highest, which then keep 0,
// meaning none yet. Shift and LastBucket are not stored; they are recomputed from MaxIterations.
void ReadStatistics(TStream& stream, TLayerStatisticsValues& s) {
  const std::int32_t version = stream.ReadInt32();
  Check(version == 0 || version == kResumeStatisticsVersion);
  s.Total = stream.ReadInt32();
  s.MaxIterations = stream.ReadInt32();
  s.Done = stream.ReadInt32();
  s.Calculated = stream.ReadInt32();
  s.Inside = stream.ReadInt32();
  if (version >= 1) {
    s.Lowest = stream.ReadInt32();
    s.Highest = stream.ReadInt32();
  }
  for (std::int32_t& bucket : s.Histogram) bucket = stream.ReadInt32();
  Check(s.Total >= 0 && s.MaxIterations >= 0);
  s.Shift = HistogramShift(s.MaxIterations);
  // For example, a maximum of 1000 gives shift 2 and last bucket (1000-2)>>2 = 249.
  s.LastBucket = s.MaxIterations >= 2 ? (s.MaxIterations - 2) >> s.Shift : 0;
}

// Reads one compute record in the order SaveResumeState writes it. It checks that the rectangle
// lies within the image and that the state byte names a TComputeState no higher than Complete.
// Only a Stopped compute has its saved position and level checked; other states keep whatever
// values were written.
TResumeCompute ReadCompute(TStream& stream, const TLayerImage& image) {
  Check(stream.ReadInt32() == kComputeVersion);
  TResumeCompute c;
  c.Rect.Left = stream.ReadInt32();
  c.Rect.Top = stream.ReadInt32();
  c.Rect.Right = stream.ReadInt32();
  c.Rect.Bottom = stream.ReadInt32();
  const std::uint8_t state = stream.ReadUInt8();
  c.Level = stream.ReadInt32();
  c.SavedX = stream.ReadInt32();
  c.SavedY = stream.ReadInt32();
  const TComputeRect& r = c.Rect;
  Check(r.Left >= 0 && r.Left <= r.Right && r.Right <= image.Width());
  Check(r.Top >= 0 && r.Top <= r.Bottom && r.Bottom <= image.Height());
  Check(state <= static_cast<std::uint8_t>(TComputeState::Complete));
  c.State = static_cast<TComputeState>(state);
  if (c.State == TComputeState::Stopped) {
    Check(c.SavedX >= r.Left && c.SavedX <= r.Right && c.SavedY >= r.Top && c.SavedY <= r.Bottom);
    Check(c.Level >= 0 && c.Level <= kMaxResumeLevel);
  }
  return c;
}

}  // namespace

// Gathers the rectangle, state, saved pass level and saved position that SaveResumeState writes
// for each compute.
TResumeCompute ResumeComputeOf(const TCompute& compute) {
  return {compute.Rect(), compute.State(), compute.SavedLevel(), compute.SavedX(), compute.SavedY()};
}

void RestoreCompute(TCompute& compute, const TResumeCompute& saved) {
  // A compute that was taken by a thread when the state was saved continues from
  // its saved position like a stopped one.
  compute.RestoreState(saved.State, saved.Level, saved.SavedX, saved.SavedY);
}

// Writes the header and the statistics first, then the computes, then the image rows from the top
// with progress reported after each row, and the anti-aliasing rows last. Statistics are always
// written at kResumeStatisticsVersion including Lowest and Highest, so saving never produces a
// version-0 section.
void SaveResumeState(TStream& stream, const TResumeState& state, const TLayerImage& image,
                     const TResumeProgress& progress) {
  stream.WriteInt32(kResumeStateVersion);
  stream.WriteUInt8(state.LayerState);
  stream.WriteInt32(state.SymmetryPhase);

  const TLayerStatisticsValues& s = state.Statistics;
  stream.WriteInt32(kResumeStatisticsVersion);
  // This list follows the read order in ReadStatistics. The 32-bit members are widened so one loop
  // can clamp them all.
  for (std::int64_t value : {s.Total, std::int64_t{s.MaxIterations}, s.Done, s.Calculated, s.Inside,
                             std::int64_t{s.Lowest}, std::int64_t{s.Highest}})
    stream.WriteInt32(Clamped(value));
  for (std::int32_t bucket : s.Histogram) stream.WriteInt32(bucket);

  stream.WriteInt32(kEngineVersion);
  stream.WriteInt32(state.StripWidth);
  stream.WriteInt32(Clamped(static_cast<std::int64_t>(state.Computes.size())));
  for (const TResumeCompute& c : state.Computes) {
    stream.WriteInt32(kComputeVersion);
    stream.WriteInt32(c.Rect.Left);
    stream.WriteInt32(c.Rect.Top);
    stream.WriteInt32(c.Rect.Right);
    stream.WriteInt32(c.Rect.Bottom);
    stream.WriteUInt8(static_cast<std::uint8_t>(c.State));
    stream.WriteInt32(c.Level);
    stream.WriteInt32(c.SavedX);
    stream.WriteInt32(c.SavedY);
  }

  const int height = image.Height();
  for (int y = 0; y < height; ++y) {
    const auto row = image.RowBytes(y);
    stream.WriteBuffer(row.data(), row.size());
    Report(progress, y + 1, height);
  }
  // Only height-1 rows are written, matching the buffer LoadResumeState reads.
  if (const std::size_t rowSize = AntiAliasRowSize(image); rowSize > 0)
    for (int y = 0; y + 1 < height; ++y) stream.WriteBuffer(&image.AntiAliasAt(0, y), rowSize);
}

// The version decides the path. A higher one throws ELayerError. An equal one reads the full
// state. Any lower one skips a fixed block of older bytes and leaves the state idle, with
// FullRestart set only for kRestartResumeVersion. In every case the image data follows, sized by
// the image the caller prepared rather than by the stream.
TResumeState LoadResumeState(TStream& stream, TLayerImage& image, const TResumeProgress& progress) {
  TResumeState state;
  const std::int32_t version = stream.ReadInt32();
  if (version > kResumeStateVersion) throw ELayerError(kUnsupportedResumeStateText);
  if (version == kResumeStateVersion) {
    state.LayerState = stream.ReadUInt8();
    state.SymmetryPhase = stream.ReadInt32();
    // LayerState must be one of the three layer states, and SymmetryPhase one of the two phases
    // FracSymmetry moves between.
    Check(state.LayerState <= kLayerStopped);
    Check(state.SymmetryPhase == kSymmetryPhaseCalculate || state.SymmetryPhase == kSymmetryPhaseFinal);
    ReadStatistics(stream, state.Statistics);
    Check(stream.ReadInt32() == kEngineVersion);
    state.StripWidth = stream.ReadInt32();
    const std::int32_t count = stream.ReadInt32();
    Check(state.StripWidth >= 0 && count >= 0);
    // Grows as computes arrive: a damaged count runs into the end of the stream
    // instead of allocating for it.
    for (std::int32_t i = 0; i < count; ++i) state.Computes.push_back(ReadCompute(stream, image));
  } else {
    std::vector<std::uint8_t> skipped(kOldResumeStateBytes);
    stream.ReadBuffer(skipped.data(), skipped.size());
    state.FullRestart = version == kRestartResumeVersion;
  }

  const int height = image.Height();
  const std::size_t rowSize = RowSize(image);
  // max(height, 0) keeps a negative height from becoming a huge size_t allocation.
  std::vector<std::uint8_t> pixels(rowSize * static_cast<std::size_t>(std::max(height, 0)));
  for (int y = 0; y < height; ++y) {
    stream.ReadBuffer(pixels.data() + static_cast<std::size_t>(y) * rowSize, rowSize);
    Report(progress, y + 1, height);
  }
  const std::size_t antiAliasRow = AntiAliasRowSize(image);
  std::vector<std::uint8_t> antiAlias(antiAliasRow * static_cast<std::size_t>(std::max(height - 1, 0)));
  // Empty when the image has no anti-aliasing buffer or has a single row, so nothing is read then.
  if (!antiAlias.empty()) stream.ReadBuffer(antiAlias.data(), antiAlias.size());

  // Everything read: only now does the image change.
  for (int y = 0; y < height; ++y)
    std::memcpy(image.RowBytes(y).data(), pixels.data() + static_cast<std::size_t>(y) * rowSize, rowSize);
  if (antiAliasRow > 0)
    for (int y = 0; y + 1 < height; ++y)
      std::memcpy(&image.AntiAliasAt(0, y), antiAlias.data() + static_cast<std::size_t>(y) * antiAliasRow,
                  antiAliasRow);
  return state;
}

}  // namespace zb
