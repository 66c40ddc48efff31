/*
 * Measures how an image's corners move per frame by stepping an animation controller to the
 * neighbouring frames, then blurs a floating layer image in place along those vectors.
 * CornerMotion maps a rectangle's corners to huge complex points at frames f - 1 and f + 1, and
 * back to pixels at f. Its vectors are what the TMotionBlurEngine constructor takes. Blur picks
 * the opaque or transparent accumulator at compile time, walks the pixels row by row, and writes
 * each result back at once.
 */
#include "render/FracMotionBlur.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "animation/AnimClasses.h"
#include "bignum/HugeMath.h"
#include "engine/FracImage.h"
#include "model/FracMapping.h"

namespace zb {

// ---------------------------------------------------------------- corner motion

namespace {

// The four corners as pixel positions (column, row).
std::array<std::array<long double, 2>, 4> CornerPositions(const TMotionRect& r) {
  // Same corner order as TCornerMotion: left-top, right-top, right-bottom, left-bottom.
  return {{{r.Left, r.Top}, {r.Right, r.Top}, {r.Right, r.Bottom}, {r.Left, r.Bottom}}};
}

using TCornerPoints = std::array<std::unique_ptr<THugeComplex>, 4>;

TCornerPoints MapCorners(const TMapping& mapping, const TMotionRect& rect) {
  TCornerPoints points;
  const auto corners = CornerPositions(rect);
  // The row is passed before the column.
  for (std::size_t i = 0; i < 4; ++i) points[i] = mapping.PixelToComplex(corners[i][1], corners[i][0]);
  return points;
}

}  // namespace

std::vector<TCornerMotion> CornerMotion(IAnimationController& controller, std::span<TMapping* const> mappings,
                                        const TMotionRect& rect) {
  const int frame = controller.CurrentFrame();
  std::vector<TCornerPoints> before, after;
  std::vector<TCornerMotion> motion;
  try {
    // Every mapping is read at f - 1 before switching to f + 1, so the frame changes three times
    // however many mappings there are.
    controller.SetCurrentFrame(frame - 1);
    for (const TMapping* mapping : mappings) before.push_back(MapCorners(*mapping, rect));
    controller.SetCurrentFrame(frame + 1);
    for (const TMapping* mapping : mappings) after.push_back(MapCorners(*mapping, rect));
    // Back at frame f before mapping the points to pixels, so both ends are measured with the
    // current frame's mapping.
    controller.SetCurrentFrame(frame);
    for (std::size_t m = 0; m < mappings.size(); ++m) {
      TCornerMotion corners;
      for (std::size_t i = 0; i < 4; ++i) {
        long double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        mappings[m]->ComplexToPixel(*before[m][i], x0, y0);
        mappings[m]->ComplexToPixel(*after[m][i], x1, y1);
        // Half the distance between the f - 1 and f + 1 positions is the motion per frame, e.g. x
        // 98 and x 102 give 2.
        corners[i] = {static_cast<double>((x1 - x0) / 2), static_cast<double>((y1 - y0) / 2)};
      }
      motion.push_back(corners);
    }
  } catch (...) {
    // Restores the frame before passing on any failure, including one raised while mapping back.
    controller.SetCurrentFrame(frame);
    throw;
  }
  return motion;
}

// ---------------------------------------------------------------- the blur

TMotionBlurEngine::TMotionBlurEngine(TLayerImage& image, bool opaque, double amount,
                                     const TCornerMotion& corners)
    : FImage(image),
      FOpaque(opaque),
      FAmount(amount),
      FCorners(corners),
      FWidth(image.Width()),
      FHeight(image.Height()),
      FLimit(std::min(FWidth, FHeight) / 4.0) {}

TMotionVector TMotionBlurEngine::PixelMotion(int x, int y) const {
  // s and t run from 0 to (W - 1) / W, so the right and bottom corner vectors are approached but
  // never fully reached; a zero size gives 0.
  const double s = FWidth > 0 ? static_cast<double>(x) / FWidth : 0;
  const double t = FHeight > 0 ? static_cast<double>(y) / FHeight : 0;
  const TMotionVector& lt = FCorners[0];
  const TMotionVector& rt = FCorners[1];
  const TMotionVector& rb = FCorners[2];
  const TMotionVector& lb = FCorners[3];
  const double vx = (1 - t) * ((1 - s) * lt.X + s * rt.X) + t * ((1 - s) * lb.X + s * rb.X);
  const double vy = (1 - t) * ((1 - s) * lt.Y + s * rt.Y) + t * ((1 - s) * lb.Y + s * rb.Y);
  return {FAmount * vx, FAmount * vy};
}

namespace {

int SampleCount(double length, double limit) {
  // NaN, zero, negative or infinite lengths give no samples, which also keeps BlurAll from
  // dividing by a zero length. For example, length 2 gives round(3) = 3 per side; length 100 in a
  // 200 x 160 image is capped at the limit of 40.
  if (!(length > 0) || !std::isfinite(length)) return 0;
  return static_cast<int>(std::lround(std::min(limit, 1.5 * length)));
}

// Four floats in one register: red, green, blue, alpha.
typedef float TColorVector __attribute__((vector_size(16)));

inline TColorVector Load(const TFloatColor& color) {
  TColorVector v;
  std::memcpy(&v, &color, sizeof v);
  return v;
}

// Sums of weighted colours (see the file comment for the two rules).
template <bool Opaque>
struct TAccumulator {
  TColorVector Sum{0, 0, 0, 0};  // colour sums and the alpha sum
  float Weight = 0;

  void Add(const TFloatColor& color, float w) {
    const TColorVector c = Load(color);
    if constexpr (Opaque) {
      Sum += c * w;
    } else {
      // Colours are weighted by alpha times w while alpha is weighted by w alone, so Sum[3]
      // becomes the alpha-weighted total that divides the colours.
      const float aw = color.Alpha * w;
      Sum += c * TColorVector{aw, aw, aw, w};
    }
    Weight += w;
  }
  TFloatColor Result() const {
    TFloatColor result;
    if constexpr (Opaque) {
      // Weight is never zero, because the centre pixel always adds weight 1.
      const TColorVector mean = Sum / Weight;
      result = {mean[0], mean[1], mean[2], mean[3]};
    } else {
      const float divisor = Sum[3] != 0 ? Sum[3] : 1;
      result = {Sum[0] / divisor, Sum[1] / divisor, Sum[2] / divisor, Sum[3] / Weight};
    }
    return result;
  }
};

}  // namespace

int TMotionBlurEngine::SamplesPerSide(int x, int y) const {
  const TMotionVector v = PixelMotion(x, y);
  return SampleCount(std::hypot(v.X, v.Y), FLimit);
}

void TMotionBlurEngine::Blur() {
  if (FOpaque)
    BlurAll<true>();
  else
    BlurAll<false>();
}

template <bool Opaque>
void TMotionBlurEngine::BlurAll() {
  const int width = FWidth, height = FHeight;
  if (width <= 0 || height <= 0) return;
  // Rows are contiguous: row y starts y * width pixels after row 0.
  TFloatColor* pixels = reinterpret_cast<TFloatColor*>(FImage.RowBytes(0).data());
  const auto at = [&](int x, int y) -> TFloatColor& {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  };
  const double maxX = width - 1, maxY = height - 1;
  const std::int64_t total = static_cast<std::int64_t>(width) * height;
  for (int y = 0; y < height; ++y) {
    // The abort flag is read once per row, so a stop takes effect at the next row boundary.
    if (FAbort && FAbort->load()) throw EMotionBlurAborted();
    for (int x = 0; x < width; ++x) {
      const TMotionVector v = PixelMotion(x, y);
      const double length = std::hypot(v.X, v.Y);
      const int n = SampleCount(length, FLimit);
      if (n == 0) continue;
      const double ux = v.X / length, uy = v.Y / length;
      // w(i) = exp(-i^2 / (2 sigma^2)) = q^(i^2) with sigma = L / 2, taken step by
      // step: w(i) = w(i - 1) q^(2i - 1).
      const double sigma = length / 2;
      // Example: with L = 2, sigma = 1 and q = e^-0.5, this gives w(1) = q and w(2) = q^4.
      const double q = std::exp(-1 / (2 * sigma * sigma));
      double w = 1, step = q;
      TAccumulator<Opaque> sum;
      sum.Add(at(x, y), 1);
      for (int i = 1; i <= n; ++i) {
        w *= step;
        step *= q * q;
        const float weight = static_cast<float>(w);
        for (const int side : {1, -1}) {
          const double px = x + side * i * ux, py = y + side * i * uy;
          // The negated test also rejects NaN positions.
          if (!(px >= 0 && px <= maxX && py >= 0 && py <= maxY)) continue;
          const int x0 = static_cast<int>(px), y0 = static_cast<int>(py);
          const float fx = static_cast<float>(px - x0), fy = static_cast<float>(py - y0);
          // At the last column or row the neighbour is clamped to the edge pixel, whose weight fx
          // or fy is then zero or it is skipped.
          const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
          // With fy zero the lower row would get weight 0, so only the current row is read, and
          // only one pixel when fx is also zero.
          if (fy == 0) {  // on a row: two neighbours (or one)
            sum.Add(at(x0, y0), weight * (1 - fx));
            if (fx > 0) sum.Add(at(x1, y0), weight * fx);
          } else if (fx == 0) {  // on a column
            sum.Add(at(x0, y0), weight * (1 - fy));
            sum.Add(at(x0, y1), weight * fy);
          } else {
            sum.Add(at(x0, y0), weight * (1 - fx) * (1 - fy));
            sum.Add(at(x1, y0), weight * fx * (1 - fy));
            sum.Add(at(x0, y1), weight * (1 - fx) * fy);
            sum.Add(at(x1, y1), weight * fx * fy);
          }
        }
      }
      // Written before the next pixel, so pixels to the right and below read this blurred value.
      at(x, y) = sum.Result();
    }
    // Reports pixels done so far, always whole rows.
    if (FProgress) FProgress(static_cast<std::int64_t>(y + 1) * width, total);
  }
}

}  // namespace zb
