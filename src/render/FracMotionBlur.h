#pragma once
// Motion blur of a layer image: every pixel becomes a Gaussian-weighted average of
// the image along the way the picture moves at that pixel from the frame before to
// the frame after the current one.
//
//   CornerMotion      how far the four corners of an image move per frame, taken
//                     from the layer's mapping at the neighbouring frames.
//   TMotionBlurEngine blurs one floating layer image in place with the motion of its
//                     corners blended across the image.
//
// Motion of a pixel at column x and row y of a W x H image: the bilinear blend of
// the corner vectors at s = x / W, t = y / H,
//   v = amount * ((1 - t) ((1 - s) LT + s RT) + t ((1 - s) LB + s RB)),
// of length L. With sigma = L / 2 and n = round(min(limit, 1.5 L)), limit a quarter
// of the smaller side, the samples at the pixel plus and minus i times the unit
// vector, i = 1..n, count with weight exp(-i^2 / (2 sigma^2)), the pixel itself with
// weight 1. A sample outside the image is left out; one between pixels is the
// bilinear mix of its four neighbours (at the right and bottom edges the edge pixel
// stands in for the missing one). Opaque layers average the four channels; for a
// transparent layer the colour is weighted by alpha as well (colour sums divided by
// the alpha sum, kept when that is zero) and alpha is averaged. Pixels are replaced
// in scan order, so later pixels see their already blurred neighbours; a pixel with
// no samples (n = 0) stays exactly as it is.
//
// Threads: the blur runs on the calling thread (the in-place order makes it
// sequential and gives the same bytes on any machine). The abort flag may be set
// from any thread; the blur then throws EMotionBlurAborted with the image partly
// blurred.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

namespace zb {

class IAnimationController;
class TLayerImage;
class TMapping;

// The blur was stopped through its abort flag.
class EMotionBlurAborted : public std::runtime_error {
 public:
  EMotionBlurAborted() : std::runtime_error("Motion blur aborted") {}
};

struct TMotionVector {
  double X = 0;
  double Y = 0;
  bool operator==(const TMotionVector&) const = default;
};

// Left-top, right-top, right-bottom, left-bottom.
using TCornerMotion = std::array<TMotionVector, 4>;

// A rectangle of pixel positions in the full image (region offset included); the
// right and bottom edges are the image's outer edges.
struct TMotionRect {
  long double Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// The corner motion of each mapping at the controller's current frame f: the
// corners of `rect` mapped to complex coordinates at frame f - 1 and at f + 1
// (frames clamped as the controller clamps them), both mapped back to pixel
// positions with the mapping at frame f; each vector is half the difference. Every
// mapping is measured at the same two frame changes. The controller is at frame f
// again afterwards, also when a mapping throws (EMappingError, EHugeError).
std::vector<TCornerMotion> CornerMotion(IAnimationController& controller, std::span<TMapping* const> mappings,
                                        const TMotionRect& rect);

class TMotionBlurEngine {
 public:
  // `image` must be in floating storage and outlive the engine; `opaque` is false
  // for transparent layers (see the file comment).
  TMotionBlurEngine(TLayerImage& image, bool opaque, double amount, const TCornerMotion& corners);
  TMotionBlurEngine(const TMotionBlurEngine&) = delete;
  TMotionBlurEngine& operator=(const TMotionBlurEngine&) = delete;

  // Called after every row with (pixels done, width * height).
  void SetProgress(std::function<void(std::int64_t done, std::int64_t total)> progress) {
    FProgress = std::move(progress);
  }
  // Read between rows; set, the blur throws EMotionBlurAborted.
  void SetAbortFlag(const std::atomic<bool>* flag) { FAbort = flag; }

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  // A quarter of the smaller side.
  double Limit() const { return FLimit; }
  // The motion vector of pixel (x, y) (amount applied).
  TMotionVector PixelMotion(int x, int y) const;
  // The number of samples on each side of pixel (x, y) before those outside the
  // image are left out.
  int SamplesPerSide(int x, int y) const;

  // Blurs every pixel in place. Throws EMotionBlurAborted (see SetAbortFlag).
  void Blur();

 private:
  template <bool Opaque>
  void BlurAll();

  TLayerImage& FImage;
  bool FOpaque;
  double FAmount;
  TCornerMotion FCorners;
  int FWidth, FHeight;
  double FLimit;
  std::function<void(std::int64_t, std::int64_t)> FProgress;
  const std::atomic<bool>* FAbort = nullptr;
};

}  // namespace zb
