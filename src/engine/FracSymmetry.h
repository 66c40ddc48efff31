#pragma once
// Symmetry of a layer's calculation: which part of the image needs calculating
// when the formula's set is symmetric, and the mirroring that fills the rest.
//
// A layer uses the formula's effective symmetry only when the image is neither
// rotated nor skewed (both angles within 0.001 degrees of 0), the mapping has no
// transformations, the mapping's full-image size is the image's size (no region
// rendering) and neither coloring reads #z (mirroring would conjugate z).
//
// Axes. With p the pixel spacing, s the stretch, hw and hh half the width and
// height rounded toward zero, the real axis lies on row y0 = hh + Im(center) / p
// and the imaginary axis on column x0 = hw - Re(center) s / p, computed in
// arbitrary precision; the axis row and column are these rounded. An axis is
// inside the image when it lies strictly between the first and last row
// (column), i.e. the coordinate changes sign across the image.
//
// The part calculated (phase 0), with A = clamp(axis row + 1, 0, H) - 1 and E the
// same for the columns:
//   XAxis   rows A..H-1 when H / 2 >= A + 1, else rows 0..A;
//   YAxis   the same with columns;
//   XYAxis  the y-axis half of columns, of it the x-axis half of rows; with only
//           one axis inside, that axis alone;
//   Origin  (both axes inside) the x-axis half of rows in full width, plus, in the
//           other rows, the columns whose point mirror (2E - x, 2A - y) falls
//           outside the image;
//   Pi      the whole image, no mirroring.
// Any other case, or an axis that is not inside, calculates the whole image.
// After phase 0 completes, MirrorSymmetry fills the rest: rows r from 2A - r
// (XAxis), columns c from 2E - c reversed (YAxis), for XYAxis first the rows
// within the calculated columns and then the columns over the full height, for
// Origin the pixel (x, y) from (2E - x, 2A - y). The symmetry phase then becomes
// kSymmetryPhaseFinal; a calculation that ends stopped does not mirror.
//
// Plain functions without state; MirrorSymmetry writes only inside the image and
// must not run while a calculation writes to it.

#include <cstdint>
#include <vector>

#include "engine/FracCompute.h"
#include "model/FracFormula.h"

namespace zb {

class TLayerImage;
class TMapping;
struct TLocation;

inline constexpr int kSymmetryPhaseCalculate = 0;
inline constexpr int kSymmetryPhaseFinal = 2000;

inline constexpr int kMinAxisDigits = 20;

// The largest angle (degrees) that still counts as no rotation or skew.
inline constexpr long double kSymmetryAngleLimit = 0.001L;

// The layer's symmetry from the facts that decide it (`effective` is the
// formula's effective symmetry).
TSymmetry LayerSymmetry(TSymmetry effective, long double rotationAngle, long double skewAngle,
                        bool hasTransforms, bool fullSizeIsImageSize, bool coloringReadsZ);
// The same from the layer's parts and its image size.
TSymmetry LayerSymmetry(const TMapping& mapping, const TFormula& formula, const TAbstractColoring& inside,
                        const TAbstractColoring& outside, int imageWidth, int imageHeight);
// The coloring's compiled code reads #z.
bool ColoringReadsZ(const TAbstractColoring& coloring);

struct TSymmetryAxes {
  int Row = 0;     // clamped into -1..height
  int Column = 0;  // clamped into -1..width
  bool RowInside = false;
  bool ColumnInside = false;
};

// The axes of a location on a width x height image, with `digits` decimal digits
// (at least kMinAxisDigits, at most the number library's limit). A location text
// that is no finite number gives axes that are not inside.
TSymmetryAxes SymmetryAxes(const TLocation& location, int width, int height, int digits);

struct TSymmetryPlan {
  // What MirrorSymmetry does: None when the whole image is calculated (also for a
  // fallback), else the symmetry in effect (XYAxis may have become one axis).
  TSymmetry Symmetry = TSymmetry::None;
  int AxisRow = 0;     // A
  int AxisColumn = 0;  // E
  // The calculated rows and columns (right and bottom exclusive); for Origin the
  // columns are the full width and Extra the columns calculated in the other rows.
  TComputeRect Part;
  TComputeRect Extra;
  // The rectangles to calculate in phase 0 (non-empty ones only).
  std::vector<TComputeRect> Rects;
};

TSymmetryPlan PlanSymmetry(TSymmetry symmetry, const TSymmetryAxes& axes, int width, int height);
// The plan of a layer when its calculation starts: LayerSymmetry, the axes of the
// mapping's location with max(digits, the mapping's work digits) digits, and
// PlanSymmetry for the image size.
TSymmetryPlan PlanLayerSymmetry(const TMapping& mapping, const TFormula& formula,
                                const TAbstractColoring& inside, const TAbstractColoring& outside,
                                int imageWidth, int imageHeight, int digits);
// Pixels in the rectangles.
std::int64_t RectArea(const std::vector<TComputeRect>& rects);

// Fills every pixel the plan did not calculate from its mirror image (raw stored
// values, any storage mode, with the iteration data); answers the bounding rectangle of what it wrote
// (empty when nothing). The image must have the size the plan was made for.
TComputeRect MirrorSymmetry(TLayerImage& image, const TSymmetryPlan& plan);

// The end of a calculation over the plan's rectangles: when it `completed` in
// phase 0, mirrors (MirrorSymmetry) and moves the phase to kSymmetryPhaseFinal,
// answering the rectangle to redisplay; a stopped calculation, or one already in
// the final phase, changes nothing and answers an empty rectangle.
TComputeRect FinishSymmetryPhase(TLayerImage& image, const TSymmetryPlan& plan, int& phase, bool completed);

}  // namespace zb
