#pragma once
// The resume stream of a layer: what a stopped calculation needs to continue
// later (in a fractal file, a render job or a network message), and its image.
//
// Layout (integers little-endian):
//   int32 version 256
//   byte layer state (0 idle or complete, 1 running, 2 stopped); int32 symmetry phase
//   statistics: int32 version 1; int32 total, maximum iterations, done,
//     calculated, inside, lowest, highest; 256 int32 histogram
//     (version 0 has no lowest and highest)
//   engine: int32 version 0; int32 strip width; int32 compute count N; N times:
//     int32 version 0, int32 left, top, right, bottom, byte compute state, int32
//     pass level, int32 saved column, int32 saved row
//   the image rows from the top, width x bytes per pixel each; then, when the
//     image has one, the anti-aliasing buffer ((width-1) x (height-1) x 16 bytes)
// A stream of version 255 or below carries 1964 bytes of older state after the
// version, which are skipped: it loads as idle, and version 2 asks for a full
// restart. The image's size and storage mode are not in the stream: the caller
// sizes the image and chooses its mode before loading.
//
// Errors: a version above 256 raises ELayerError "Unsupported resume state"; a
// statistics version other than 0 and 1, an engine or compute version other than
// 0, and values that cannot be (a layer state above 2, a symmetry phase other than
// 0 and 2000, a negative strip width, count or total, a compute state above 3, a
// rectangle outside the image, a stopped compute's position outside its rectangle
// or a level outside 0..31) raise EResumeStateError "Invalid resume state"; a
// stream that ends early raises the stream's read error. Loading reads everything
// into temporaries first: after any error the image is as it was, and it never
// reads past what the layout asks for.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "engine/FracCompute.h"
#include "engine/FracStatistics.h"

namespace zb {

class TStream;
class TLayerImage;

// A layer cannot do what it was asked (an unsupported resume stream).
class ELayerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A resume stream of a known version whose content is damaged.
class EResumeStateError : public ELayerError {
 public:
  using ELayerError::ELayerError;
};

inline constexpr const char* kUnsupportedResumeStateText = "Unsupported resume state";
inline constexpr const char* kInvalidResumeStateText = "Invalid resume state";

inline constexpr std::int32_t kResumeStateVersion = 256;
inline constexpr std::int32_t kResumeStatisticsVersion = 1;
inline constexpr std::int32_t kRestartResumeVersion = 2;
inline constexpr std::size_t kOldResumeStateBytes = 1964;
inline constexpr std::int32_t kMaxResumeLevel = 31;

// Layer states.
inline constexpr std::uint8_t kLayerIdle = 0;
inline constexpr std::uint8_t kLayerRunning = 1;
inline constexpr std::uint8_t kLayerStopped = 2;

struct TResumeCompute {
  TComputeRect Rect;
  TComputeState State = TComputeState::NotStarted;
  std::int32_t Level = 0;
  std::int32_t SavedX = 0;
  std::int32_t SavedY = 0;
  bool operator==(const TResumeCompute&) const = default;
};

struct TResumeState {
  std::uint8_t LayerState = kLayerIdle;
  std::int32_t SymmetryPhase = 0;
  TLayerStatisticsValues Statistics;
  std::int32_t StripWidth = 0;
  std::vector<TResumeCompute> Computes;
  // Loaded from an older stream that asks for the calculation to start afresh.
  bool FullRestart = false;

  // The layer continues the loaded calculation (or restarts it) on its next start.
  bool ContinuationRequested() const { return LayerState != kLayerIdle || FullRestart; }
  bool operator==(const TResumeState&) const = default;
};

// Progress while the image rows are written or read: with From < To, Report gets
// From + rows * (To - From) / height after each row.
struct TResumeProgress {
  int From = 0;
  int To = 0;
  std::function<void(int percent)> Report = nullptr;
};

// A compute's part of the state, and putting a fresh compute into it.
TResumeCompute ResumeComputeOf(const TCompute& compute);
void RestoreCompute(TCompute& compute, const TResumeCompute& saved);

// Writes the layout above. Counts beyond the int32 range are written clamped.
void SaveResumeState(TStream& stream, const TResumeState& state, const TLayerImage& image,
                     const TResumeProgress& progress = {});
// Reads a stream written by SaveResumeState (or an older one) into the image and
// answers the state. Throws as the file comment says; the image then is unchanged.
TResumeState LoadResumeState(TStream& stream, TLayerImage& image, const TResumeProgress& progress = {});

}  // namespace zb
