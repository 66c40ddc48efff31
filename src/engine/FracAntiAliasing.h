#pragma once
// Anti-aliasing of a layer image, the second of two phases. First the layer is
// calculated on a grid one pixel wider and higher than the final image (any drawing
// method, floating storage); then the anti-aliasing pass gives every square between
// four grid pixels an adaptively supersampled, filtered colour in the image's
// anti-aliasing buffer ((width - 1) x (height - 1) floating pixels), which finally
// replaces the grid.
//
// The pass, with k = 2 (2x2) or 3 (3x3) and P = k^depth samples per square edge:
//   A sample at (a, b) in units of 1/P grid pixel is CalculatePoint(a, b, P) as a
//   floating colour (slot via the colour table, gradient position via the
//   interpolator, direct colour as it is). The corners of a square are the stored
//   grid pixels.
//   SquareColor(a, b, c): when c = 1 or the top-left corner is close to the three
//   others (|dR| + |dG| + |dB| + |dA| < threshold * 4/3), the average of the four
//   corners; otherwise the k x k sub-squares of side c / k, each by SquareColor,
//   at the grid points (j, i) with j, i < k and the samples on the right and bottom
//   edges, weighted by the filter table W[i][j] (AntiAliasingWeights).
//   Averages are plain, or for a transparent layer alpha-weighted (colour channels
//   weighted by alpha and divided by the alpha sum) so that transparent samples do
//   not darken the others.
//   Samples on edges that neighbouring squares share are calculated once: a square
//   takes its left edge from the previous square's right edge and its top edge from
//   the bottom edge of the square above, kept per column of a vertical band of
//   B = min(524288 / (16 P), strip width) columns.
//   With iteration data in the image, each square also calculates its centre
//   ((2x + 1) P, (2y + 1) P at subdivision 2P, not counted as a sample) and stores
//   that point's iteration count and index at the square's top-left grid pixel,
//   which the collapse keeps: an anti-aliased pixel's data is that of its centre.
//   A stop after a square saves its position; the square is redone on resume, in
//   its band, and later rows of the band start at the band's left edge. Only the
//   squares count as pixels done; the samples count nothing.
//
// The strip rectangle of a compute names grid pixels; its squares are those whose
// top-left grid pixel lies in the strip and inside the anti-aliasing buffer, so the
// strips of the first phase serve the second unchanged.
//
// Driving both phases (render jobs, network servers): size the floating image and
// the mapping to the final size + 1; calculate the strips with computes whose
// settings are disabled; TLayerImage::SetAntiAliasBuffer(true); run computes with
// the layer's enabled settings and its Transparent flag over the same strips; then
// TLayerImage::CollapseAntiAliasBuffer makes the buffer the image.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/FracCompute.h"

namespace zb {

// A layer's anti-aliasing settings; every compute keeps its own copy.
struct TAntiAliasingSettings {
  bool Enabled = false;
  std::int32_t Depth = 1;        // used clamped to 1..4
  bool Subdivisions3x3 = false;  // 3x3 when true, 2x2 when false
  float Threshold = 0;

  int EffectiveDepth() const;
  // k: 3 or 2 sub-squares per edge and level.
  int Subdivision() const { return Subdivisions3x3 ? 3 : 2; }
  // P = k^depth samples per square edge.
  int SamplesPerEdge() const;
  // "Anti-aliasing on. Threshold: 0.10. Depth: 1. Subdivisions: 3x3." or
  // "Anti-aliasing off.".
  std::string StatusText() const;
  bool operator==(const TAntiAliasingSettings&) const = default;
};

// The filter weights W[i][j], i, j in 0..k, row by row ((k + 1)^2 values):
// w(r) = clamp(0.918 (1 - (1 - e^(-1.953 r^2)) / (1 - e^(-1.953))), 0, 10) at
// r = distance of (j / k, i / k) from the square's centre.
std::vector<float> AntiAliasingWeights(bool subdivisions3x3);

// The image of an anti-aliasing pass is not floating or has no anti-aliasing buffer.
class EAntiAliasingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The base of the drawing methods: Pass runs the anti-aliasing pass when the
// compute's settings are enabled, otherwise the method's own pass (MethodPass).
// The pass needs the image in floating mode with its anti-aliasing buffer
// (TLayerImage::SetAntiAliasBuffer) filled by the first phase; otherwise Execute
// throws EAntiAliasingError with "Invalid image format".
class TComputeAntiAliasing : public TCompute {
 public:
  TComputeAntiAliasing(const TComputeSources& sources, const TComputeRect& rect,
                       const TAntiAliasingSettings& antiAliasing = {}, bool transparent = false);
  ~TComputeAntiAliasing() override;

  const TAntiAliasingSettings& AntiAliasing() const { return FSettings; }
  bool Transparent() const { return FTransparent; }
  // Samples the anti-aliasing passes of this compute calculated (corners excluded:
  // they are read from the grid).
  std::int64_t SamplesCalculated() const { return FSamples; }

 protected:
  bool Pass() final;
  // The drawing method's pass over the strip; true when it completed.
  virtual bool MethodPass() = 0;
  // Called after the square (x, y) is stored, before the stop request is read (a
  // place for update marking; a stop requested here stops after this square).
  virtual void SquareDone(int /*x*/, int /*y*/) {}

 private:
  struct TPassState;
  bool AntiAliasingPass();
  const TFloatColor& Sample(int a, int b);
  TFloatColor SquareColor(int a, int b, int c);
  void SetUpSquare(int x, int y, int bandLeft);
  void SaveBottomEdge(int x, int bandLeft);

  TAntiAliasingSettings FSettings;
  bool FTransparent = false;
  std::int64_t FSamples = 0;
  std::unique_ptr<TPassState> FPass;  // while the pass runs
};

}  // namespace zb
