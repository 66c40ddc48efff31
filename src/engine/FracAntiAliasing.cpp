/*
 * Mixes an anti-aliased colour for each pixel of the compute rectangle into the image's anti-alias
 * buffer. Pixels (x, y) to (x + 1, y + 1) are taken as the corners of a square, which is split
 * recursively into K×K sub-squares wherever its corner colours differ by more than the threshold,
 * and the samples are combined with filter weights. Pass does this only when the settings enable
 * it and otherwise runs the method's own pass. A per-pass state holds the current square's
 * samples, carrying the left edge over from the previous square and the top edge from a cache of
 * the row above. Squares are walked in vertical bands so that cache stays bounded, and a stop
 * saves the position for a resume.
 */
#include "engine/FracAntiAliasing.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "engine/FracImage.h"

namespace zb {

namespace {

// Depth is clamped to 1..4, so samples per edge reach at most Subdivision() to the fourth power.
constexpr int kMaxDepth = 4;
// BandWidth is this budget over 16 bytes (one colour of four floats) times P samples per column:
// with P = 16 that is 524288 / 256 = 2048 columns.
constexpr int kEdgeCacheBytes = 524288;
constexpr const char* kInvalidImageFormat = "Invalid image format";

// Sums of weighted colours: plain, or with the colour channels weighted by alpha.
class TAccumulator {
 public:
  explicit TAccumulator(bool alphaWeighted) : FAlphaWeighted(alphaWeighted) {}

  // With alpha weighting a sample's colour counts in proportion to its opacity. Opaque red plus a
  // fully transparent sample, each at weight 1, give a red sum of 1, an alpha sum of 1 and a total
  // of 2, which Finish turns into red 1 and alpha 0.5.
  void Add(const TFloatColor& color, double weight) {
    if (FAlphaWeighted) {
      const double alpha = weight * color.Alpha;
      FRed += alpha * color.Red;
      FGreen += alpha * color.Green;
      FBlue += alpha * color.Blue;
      FAlpha += alpha;
    } else {
      FRed += weight * color.Red;
      FGreen += weight * color.Green;
      FBlue += weight * color.Blue;
      FAlpha += weight * color.Alpha;
    }
    FTotal += weight;
  }

  // A divisor that is not a finite number leaves its sums as they are; so does an
  // alpha sum of 0 (every sample transparent: the colour sums are 0 as well, and
  // dividing would give not-a-number colours).
  TFloatColor Finish() const {
    double red = FRed, green = FGreen, blue = FBlue, alpha = FAlpha;
    if (FAlphaWeighted) {
      if (std::isfinite(alpha) && alpha != 0) {
        red /= alpha;
        green /= alpha;
        blue /= alpha;
      }
      if (std::isfinite(FTotal)) alpha /= FTotal;
    } else if (std::isfinite(FTotal)) {
      red /= FTotal;
      green /= FTotal;
      blue /= FTotal;
      alpha /= FTotal;
    }
    return {static_cast<float>(red), static_cast<float>(green), static_cast<float>(blue),
            static_cast<float>(alpha)};
  }

 private:
  bool FAlphaWeighted;
  double FRed = 0, FGreen = 0, FBlue = 0, FAlpha = 0, FTotal = 0;
};

// Takes the sum of the absolute channel differences and compares it strictly: 0.2 apart in red and
// 0.1 in alpha makes 0.3, which is close under a threshold of 0.4.
bool Close(const TFloatColor& a, const TFloatColor& b, float threshold) {
  return std::fabs(a.Red - b.Red) + std::fabs(a.Green - b.Green) + std::fabs(a.Blue - b.Blue) +
             std::fabs(a.Alpha - b.Alpha) <
         threshold;
}

}  // namespace

// ---------------------------------------------------------------- settings

int TAntiAliasingSettings::EffectiveDepth() const { return std::clamp(Depth, 1, kMaxDepth); }

// Subdivision() raised to the effective depth: a subdivision of 3 at depth 2 gives 9 samples per
// pixel edge, and Depth 0 still counts as depth 1.
int TAntiAliasingSettings::SamplesPerEdge() const {
  int samples = 1;
  for (int i = EffectiveDepth(); i > 0; --i) samples *= Subdivision();
  return samples;
}

std::string TAntiAliasingSettings::StatusText() const {
  if (!Enabled) return "Anti-aliasing off.";
  // The Depth reported below is the raw setting, not the clamped one.
  char threshold[64];
  const auto written = std::to_chars(threshold, threshold + sizeof threshold, static_cast<double>(Threshold),
                                     std::chars_format::fixed, 2);
  return "Anti-aliasing on. Threshold: " + std::string(threshold, written.ptr) +
         ". Depth: " + std::to_string(Depth) + ". Subdivisions: " + (Subdivisions3x3 ? "3x3" : "2x2") + ".";
}

std::vector<float> AntiAliasingWeights(bool subdivisions3x3) {
  const int k = subdivisions3x3 ? 3 : 2;
  // The weight at distance r from the square's centre is 0.918 at r = 0 and falls to 0 at r = 1.
  const auto filter = [](double r) {
    const double w = 0.918 * (1 - (1 - std::exp(-1.953 * r * r)) / (1 - std::exp(-1.953)));
    return std::clamp(w, 0.0, 10.0);
  };
  std::vector<float> weights;
  weights.reserve(static_cast<std::size_t>((k + 1) * (k + 1)));
  for (int i = 0; i <= k; ++i)
    for (int j = 0; j <= k; ++j) {
      // Grid points span -0.5..0.5 and are stored row-major by i; for k = 2 the centre weighs
      // about 0.92, the edge midpoints about 0.50 and the corners about 0.25.
      const double dx = double(j) / k - 0.5, dy = double(i) / k - 0.5;
      weights.push_back(static_cast<float>(filter(std::sqrt(dx * dx + dy * dy))));
    }
  return weights;
}

// ---------------------------------------------------------------- the pass

// The tables and caches of one pass (allocated at its start, freed at its end).
struct TComputeAntiAliasing::TPassState {
  int K = 2;            // sub-squares per edge and level
  int P = 2;            // samples per square edge
  float Threshold = 0;  // closeness limit: settings' threshold * 4/3
  bool AlphaWeighted = false;
  std::vector<float> Weights;  // (K + 1)^2
  int BandWidth = 1;
  // The bottom edges of the previous row of squares: P samples per column of the band.
  std::vector<TFloatColor> EdgeColors;
  std::vector<std::uint8_t> EdgeValid;
  // The samples of the current square, (P + 1)^2 from its top-left at (OriginA, OriginB).
  std::vector<TFloatColor> SquareColors;
  std::vector<std::uint8_t> SquareValid;
  int OriginA = 0, OriginB = 0;

  // Gives the row-major index into the (P + 1)-wide grid, with column and row taken relative to
  // OriginA and OriginB.
  std::size_t At(int column, int row) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(P + 1) + static_cast<std::size_t>(column);
  }
};

TComputeAntiAliasing::TComputeAntiAliasing(const TComputeSources& sources, const TComputeRect& rect,
                                           const TAntiAliasingSettings& antiAliasing, bool transparent)
    : TCompute(sources, rect), FSettings(antiAliasing), FTransparent(transparent) {}

TComputeAntiAliasing::~TComputeAntiAliasing() = default;

bool TComputeAntiAliasing::Pass() {
  if (!FSettings.Enabled) return MethodPass();
  // The pass calculates points, not pixels of a method: nothing to replay, its
  // periodicity threshold restarts where it continues.
  if (Replaying()) return true;
  return AntiAliasingPass();
}

// Computes each sample lazily and at most once per square; a and b are absolute sample coordinates
// and must lie within 0..P of the current origin.
const TFloatColor& TComputeAntiAliasing::Sample(int a, int b) {
  TPassState& s = *FPass;
  const std::size_t at = s.At(a - s.OriginA, b - s.OriginB);
  if (!s.SquareValid[at]) {
    const TPointResult result = CalculatePoint(a, b, s.P);
    ++FSamples;
    switch (result.Kind) {
      case TPointResult::TKind::Slot:
        s.SquareColors[at] = Image().SlotColor(result.Slot);
        break;
      case TPointResult::TKind::Gradient:
        s.SquareColors[at] = Image().GradientColor(result.Position);
        break;
      case TPointResult::TKind::Color:
        s.SquareColors[at] = result.Color;
        break;
    }
    s.SquareValid[at] = 1;
  }
  return s.SquareColors[at];
}

// c is the square's side in samples. Because P is a power of K, c / k divides exactly down to 1:
// with K = 2 and P = 4, a side of 4 splits into 2, then into 1, where the corners are averaged
// with no closeness test.
TFloatColor TComputeAntiAliasing::SquareColor(int a, int b, int c) {
  const TPassState& s = *FPass;
  TAccumulator sum(s.AlphaWeighted);
  const TFloatColor topLeft = Sample(a, b);
  const TFloatColor topRight = Sample(a + c, b);
  const TFloatColor bottomLeft = Sample(a, b + c);
  const TFloatColor bottomRight = Sample(a + c, b + c);
  if (c == 1 || (Close(topLeft, topRight, s.Threshold) && Close(topLeft, bottomLeft, s.Threshold) &&
                 Close(topLeft, bottomRight, s.Threshold))) {
    for (const TFloatColor* corner : {&topLeft, &topRight, &bottomLeft, &bottomRight}) sum.Add(*corner, 1);
    return sum.Finish();
  }
  const int k = s.K, side = c / k;
  for (int i = 0; i <= k; ++i)
    for (int j = 0; j <= k; ++j) {
      const int pa = a + j * side, pb = b + i * side;
      // A grid point with both j and i below k starts a sub-square and contributes that
      // sub-square's colour; points on the right or bottom border contribute their own sample.
      const TFloatColor value = j < k && i < k ? SquareColor(pa, pb, side) : Sample(pa, pb);
      sum.Add(value, s.Weights[static_cast<std::size_t>(i * (k + 1) + j)]);
    }
  return sum.Finish();
}

// Must run left to right along a row, because column 0 is copied from the previous square's column
// P.
void TComputeAntiAliasing::SetUpSquare(int x, int y, int bandLeft) {
  TPassState& s = *FPass;
  const int p = s.P;
  s.OriginA = x * p;
  s.OriginB = y * p;
  // The left edge is the previous square's right edge.
  for (int row = 1; row < p; ++row) {
    s.SquareColors[s.At(0, row)] = s.SquareColors[s.At(p, row)];
    s.SquareValid[s.At(0, row)] = s.SquareValid[s.At(p, row)];
  }
  // Clears every flag except the inherited left-edge interior: rows 0 and P clear all P + 1
  // entries, the other rows clear from column 1 on.
  for (int row = 0; row <= p; ++row)
    std::fill_n(s.SquareValid.begin() + static_cast<std::ptrdiff_t>(s.At(row == 0 || row == p ? 0 : 1, row)),
                row == 0 || row == p ? p + 1 : p, std::uint8_t{0});
  const TLayerImage& image = Image();
  const std::pair<int, int> corners[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  // The corners are pixel colours already in the image, so they are never calculated.
  for (const auto& [dx, dy] : corners) {
    const std::size_t at = s.At(dx * p, dy * p);
    s.SquareColors[at] = image.FloatColorAt(x + dx, y + dy);
    s.SquareValid[at] = 1;
  }
  // The top edge is taken only where the square above stored a valid sample; a band's column owns
  // P slots, of which slots 1..P-1 are used.
  const std::size_t edge = static_cast<std::size_t>(x - bandLeft) * static_cast<std::size_t>(p);
  for (int column = 1; column < p; ++column)
    if (s.EdgeValid[edge + static_cast<std::size_t>(column)]) {
      s.SquareColors[s.At(column, 0)] = s.EdgeColors[edge + static_cast<std::size_t>(column)];
      s.SquareValid[s.At(column, 0)] = 1;
    }
}

// With P = 4 and x - bandLeft = 2, the bottom samples 1..3 go to slots 9..11.
void TComputeAntiAliasing::SaveBottomEdge(int x, int bandLeft) {
  TPassState& s = *FPass;
  const int p = s.P;
  const std::size_t edge = static_cast<std::size_t>(x - bandLeft) * static_cast<std::size_t>(p);
  for (int column = 1; column < p; ++column) {
    s.EdgeColors[edge + static_cast<std::size_t>(column)] = s.SquareColors[s.At(column, p)];
    s.EdgeValid[edge + static_cast<std::size_t>(column)] = s.SquareValid[s.At(column, p)];
  }
}

bool TComputeAntiAliasing::AntiAliasingPass() {
  TLayerImage& image = Image();
  if (image.Mode() != TStorageMode::Floating || !image.HasAntiAliasBuffer())
    throw EAntiAliasingError(kInvalidImageFormat);
  const TComputeRect& r = Rect();
  const int left = std::max(r.Left, 0), top = std::max(r.Top, 0);
  // Right and bottom stop one short of the image edge because each square also reads pixels x + 1
  // and y + 1.
  const int right = std::min(r.Right, image.Width() - 1), bottom = std::min(r.Bottom, image.Height() - 1);
  if (left >= right || top >= bottom) return true;

  // The caches live for this pass only, also when it stops or throws.
  struct TRelease {
    TComputeAntiAliasing& Compute;
    ~TRelease() {
      Compute.FPass.reset();
      Compute.SetNotCounting(false);
    }
  } release{*this};
  SetNotCounting(true);
  FPass = std::make_unique<TPassState>();
  TPassState& s = *FPass;
  s.K = FSettings.Subdivision();
  s.P = FSettings.SamplesPerEdge();
  s.Threshold = FSettings.Threshold * 4.0f / 3.0f;
  s.AlphaWeighted = FTransparent;
  s.Weights = AntiAliasingWeights(FSettings.Subdivisions3x3);
  s.BandWidth = std::min(kEdgeCacheBytes / (16 * s.P), right - left);
  const std::size_t edgeCount = static_cast<std::size_t>(s.BandWidth) * static_cast<std::size_t>(s.P);
  s.EdgeColors.assign(edgeCount, TFloatColor{});
  s.EdgeValid.assign(edgeCount, 0);
  const std::size_t squareCount = static_cast<std::size_t>(s.P + 1) * static_cast<std::size_t>(s.P + 1);
  s.SquareColors.assign(squareCount, TFloatColor{});
  s.SquareValid.assign(squareCount, 0);

  const bool keepData = image.HasIterationData();
  // A saved position outside the squares (the strip was cut anew) starts afresh.
  bool resume = Resuming() && SavedX() >= left && SavedX() < right && SavedY() >= top && SavedY() < bottom;
  // A resume re-enters the band that contains SavedX: with left 0, a BandWidth of 2048 and SavedX
  // 3000, the band starts at 2048.
  int bandLeft = resume ? left + (SavedX() - left) / s.BandWidth * s.BandWidth : left;
  for (; bandLeft < right; bandLeft += s.BandWidth) {
    const int bandRight = std::min(bandLeft + s.BandWidth, right);
    // Edges cached for another band's columns do not lie above this band's squares; after a resume
    // the edge cache also starts empty.
    std::fill(s.EdgeValid.begin(), s.EdgeValid.end(), std::uint8_t{0});
    int y = resume ? SavedY() : top;
    int x = resume ? SavedX() : bandLeft;
    resume = false;
    for (; y < bottom; ++y, x = bandLeft) {
      // Clearing the right column keeps the first square of a row from inheriting, as its left
      // edge, the last square of the row above.
      for (int row = 1; row < s.P; ++row) s.SquareValid[s.At(s.P, row)] = 0;
      for (; x < bandRight; ++x) {
        SetUpSquare(x, y, bandLeft);
        image.AntiAliasAt(x, y) = SquareColor(x * s.P, y * s.P, s.P);
        if (keepData) {
          // The square's iteration data is that of its centre, the point a render
          // without anti-aliasing calculates for this pixel.
          const TPointResult centre = CalculateAside((2 * x + 1) * s.P, (2 * y + 1) * s.P, 2 * s.P);
          image.StoreIterations(x, y, centre.Iterations, centre.Value);
        }
        CountDone();
        SaveBottomEdge(x, bandLeft);
        SquareDone(x, y);
        if (StopRequested()) {
          // A resume restarts at this same square in this row.
          SavePosition(x, y, 0);
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace zb
