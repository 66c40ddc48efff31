/*
 * Decides whether a layer's image may be calculated only in part and mirrored, and then does the
 * mirroring. LayerSymmetry reduces the formula's symmetry to None when rotation, skew, transforms,
 * a size mismatch or orbit-reading colouring could break it. SymmetryAxes finds the image row and
 * column of the axes from the location in high precision. PlanSymmetry turns symmetry and axes
 * into the rectangles to calculate: Part, plus Extra for origin symmetry. Once those are
 * calculated, FinishSymmetryPhase runs MirrorSymmetry a single time and moves the phase from
 * calculate to final.
 */
#include "engine/FracSymmetry.h"

#include <algorithm>
#include <cmath>

#include "animation/AnimClasses.h"
#include "bignum/HugeBase.h"
#include "bignum/HugeMath.h"
#include "bignum/HugeOper.h"
#include "engine/FracImage.h"
#include "model/FracColoring.h"
#include "model/FracMapping.h"

namespace zb {

namespace {

bool HasX(TSymmetry s) { return s == TSymmetry::XAxis || s == TSymmetry::XYAxis; }
bool HasY(TSymmetry s) { return s == TSymmetry::YAxis || s == TSymmetry::XYAxis; }

// Text that does not parse as a number counts as angle 0.
long double AngleOf(const std::string& text) {
  const auto value = FloatTextToExtended(text);
  return value ? *value : 0.0L;
}

// A parse error and a non-finite value both answer false, and SymmetryAxes then returns its axes
// without filling them.
bool ReadHuge(THugeFloatOper& number, const std::string& text) {
  try {
    number.FromText(text);
  } catch (const EHugeError&) {
    return false;
  }
  return number.IsFinite();
}

// The half [from, to) of 0..size that holds the axis and the larger side, with
// A = clamp(axis + 1, 0, size) - 1.
struct THalf {
  int Axis, From, To;
};
// Chooses the half to calculate. With axis 2 in a size of 10, a is 2 and 5 >= 3, so 2..10 is
// calculated. With axis 7, 5 < 8, so 0..8 is calculated. Either way it is the larger side,
// including the axis itself.
THalf HalfOf(int axis, int size) {
  const int a = std::clamp(axis + 1, 0, size) - 1;
  if (size / 2 >= a + 1) return {a, a, size};
  return {a, 0, a + 1};
}

// Grows `box` to hold [x1, x2) x [y1, y2).
void Include(TComputeRect& box, int x1, int y1, int x2, int y2) {
  if (x1 >= x2 || y1 >= y2) return;
  if (box.Left >= box.Right || box.Top >= box.Bottom) {
    box = {x1, y1, x2, y2};
    return;
  }
  box = {std::min(box.Left, x1), std::min(box.Top, y1), std::max(box.Right, x2), std::max(box.Bottom, y2)};
}

}  // namespace

TSymmetry LayerSymmetry(TSymmetry effective, long double rotationAngle, long double skewAngle,
                        bool hasTransforms, bool fullSizeIsImageSize, bool coloringReadsZ) {
  // The !(x <= limit) form also rejects NaN angles, because every comparison with NaN is false.
  if (!(std::fabs(rotationAngle) <= kSymmetryAngleLimit) || !(std::fabs(skewAngle) <= kSymmetryAngleLimit))
    return TSymmetry::None;
  if (hasTransforms || !fullSizeIsImageSize || coloringReadsZ) return TSymmetry::None;
  switch (effective) {
    case TSymmetry::XAxis:
    case TSymmetry::YAxis:
    case TSymmetry::XYAxis:
    case TSymmetry::Origin:
    case TSymmetry::Pi:
      return effective;
    default:
      return TSymmetry::None;
  }
}

bool ColoringReadsZ(const TAbstractColoring& coloring) {
  return coloring.HasCode() && coloring.ColoringRules().UsesOrbit;
}

TSymmetry LayerSymmetry(const TMapping& mapping, const TFormula& formula, const TAbstractColoring& inside,
                        const TAbstractColoring& outside, int imageWidth, int imageHeight) {
  const TLocation location = mapping.Location();
  return LayerSymmetry(formula.EffectiveSymmetry(), AngleOf(location.RotationAngle),
                       AngleOf(location.SkewAngle), mapping.Transforms().Count() > 0,
                       mapping.FullWidth() == imageWidth && mapping.FullHeight() == imageHeight,
                       ColoringReadsZ(inside) || ColoringReadsZ(outside));
}

TSymmetryAxes SymmetryAxes(const TLocation& location, int width, int height, int digits) {
  TSymmetryAxes axes;
  if (width <= 0 || height <= 0) return axes;
  digits = HugeClampDigits(std::max(digits, kMinAxisDigits));
  THugeFloatMath magnification(digits), stretch(digits), re(digits), im(digits);
  if (!ReadHuge(magnification, location.Magnification) || !ReadHuge(stretch, location.Stretch) ||
      !ReadHuge(re, location.CenterReal) || !ReadHuge(im, location.CenterImaginary))
    return axes;
  // 1/p = M H / 3 when the image is wider than 4:3, else M W / 4.
  const bool wide = 4LL * height < 3LL * width;
  THugeFloatMath inverseSpacing(digits);
  inverseSpacing.Assign(magnification);
  inverseSpacing.MulSmall(static_cast<std::uint32_t>(wide ? height : width));
  inverseSpacing.DivSmall(wide ? 3u : 4u);

  // Rows below the centre: y0 - hh = Im(center) / p.
  im.Mul(inverseSpacing);
  THugeFloatMath position(digits);
  position.Assign(im);
  position.AddSmall(static_cast<std::uint32_t>(height / 2));
  THugeFloatMath last(digits);
  last.SetInt(height - 1);
  THugeFloatMath zero(digits);
  // RowInside needs the axis strictly between the first and last row. An axis on the border or off
  // the image leaves the x-axis symmetry unused.
  axes.RowInside = position.Compare(zero) > 0 && position.Compare(last) < 0;
  // For example, height 600 with im rounding to -12 gives row 288; the result is clamped to
  // -1..height.
  axes.Row = static_cast<int>(std::clamp<std::int64_t>(std::int64_t{height / 2} + im.Round(), -1, height));

  // Columns left of the centre: hw - x0 = Re(center) s / p.
  re.Mul(stretch);
  re.Mul(inverseSpacing);
  position.SetInt(width / 2);
  position.Sub(re);
  last.SetInt(width - 1);
  axes.ColumnInside = position.Compare(zero) > 0 && position.Compare(last) < 0;
  // The sign is opposite to the row case: a scaled real part of 40 puts the column axis at width/2
  // - 40.
  axes.Column = static_cast<int>(std::clamp<std::int64_t>(std::int64_t{width / 2} - re.Round(), -1, width));
  return axes;
}

// XY symmetry falls back to a single axis when the other axis is off the image, and to None when
// both are. Pi symmetry, an empty image, a needed axis that lies outside, or no axis at all each
// give a plan of the whole image as one rectangle; Pi is still kept as the plan's symmetry.
TSymmetryPlan PlanSymmetry(TSymmetry symmetry, const TSymmetryAxes& axes, int width, int height) {
  TSymmetryPlan plan;
  const TComputeRect whole{0, 0, std::max(width, 0), std::max(height, 0)};
  plan.Part = whole;
  if (symmetry == TSymmetry::XYAxis) {
    if (!axes.RowInside) symmetry = TSymmetry::YAxis;
    if (!axes.ColumnInside) symmetry = axes.RowInside ? TSymmetry::XAxis : TSymmetry::None;
  }
  // Origin symmetry needs both axes inside, so it counts as x and y here. Only its rows are
  // halved, because HasY is false for Origin.
  const bool x = HasX(symmetry) || symmetry == TSymmetry::Origin;
  const bool y = HasY(symmetry) || symmetry == TSymmetry::Origin;
  if (whole.Right == 0 || whole.Bottom == 0 || symmetry == TSymmetry::Pi || (x && !axes.RowInside) ||
      (y && !axes.ColumnInside) || (!x && !y)) {
    if (symmetry == TSymmetry::Pi) plan.Symmetry = TSymmetry::Pi;
    if (whole.Right > 0 && whole.Bottom > 0) plan.Rects.push_back(whole);
    return plan;
  }
  plan.Symmetry = symmetry;
  const THalf rows = HalfOf(axes.Row, height);
  const THalf columns = HalfOf(axes.Column, width);
  plan.AxisRow = rows.Axis;
  plan.AxisColumn = columns.Axis;
  if (x) {
    plan.Part.Top = rows.From;
    plan.Part.Bottom = rows.To;
  }
  if (HasY(symmetry)) {
    plan.Part.Left = columns.From;
    plan.Part.Right = columns.To;
  }
  plan.Rects.push_back(plan.Part);
  if (symmetry == TSymmetry::Origin) {
    // Columns whose mirror 2e - c falls outside the image cannot be copied and must be calculated.
    // With width 10 and axis column 3, columns 7..9 would mirror to -1..-3, so Extra spans 7..10.
    const int e = columns.Axis;
    if (e < width / 2)
      plan.Extra = {std::clamp(2 * e + 1, 0, width - 1), 0, width, 0};
    else
      plan.Extra = {0, 0, std::clamp(2 * e - width + 1, 1, width), 0};
    // The other rows: above the calculated half or below it.
    if (rows.From > 0) {
      plan.Extra.Top = 0;
      plan.Extra.Bottom = rows.From;
    } else {
      plan.Extra.Top = rows.To;
      plan.Extra.Bottom = height;
    }
    // Skipped when there are no other rows, which happens when the calculated half reaches both
    // edges.
    if (plan.Extra.Top < plan.Extra.Bottom && plan.Extra.Left < plan.Extra.Right)
      plan.Rects.push_back(plan.Extra);
  }
  return plan;
}

TSymmetryPlan PlanLayerSymmetry(const TMapping& mapping, const TFormula& formula,
                                const TAbstractColoring& inside, const TAbstractColoring& outside,
                                int imageWidth, int imageHeight, int digits) {
  const TSymmetry symmetry = LayerSymmetry(mapping, formula, inside, outside, imageWidth, imageHeight);
  // Without symmetry, SymmetryAxes and its high-precision parsing are not run at all.
  if (symmetry == TSymmetry::None) return PlanSymmetry(symmetry, {}, imageWidth, imageHeight);
  const TSymmetryAxes axes =
      SymmetryAxes(mapping.Location(), imageWidth, imageHeight, std::max(digits, mapping.WorkDigits()));
  return PlanSymmetry(symmetry, axes, imageWidth, imageHeight);
}

// Negative widths or heights count as 0, and each product is formed in 64 bits.
std::int64_t RectArea(const std::vector<TComputeRect>& rects) {
  std::int64_t area = 0;
  for (const TComputeRect& r : rects)
    area += std::int64_t{std::max(r.Right - r.Left, 0)} * std::max(r.Bottom - r.Top, 0);
  return area;
}

// Mirrors in up to three passes. Rows outside Part are copied across the row axis within Part's
// columns. Whole columns outside Part are copied across the column axis. For origin symmetry, each
// pixel is copied through the centre point, skipping Extra's columns because they were calculated.
// Returns the bounding box of what was written, empty if nothing was.
TComputeRect MirrorSymmetry(TLayerImage& image, const TSymmetryPlan& plan) {
  TComputeRect written;
  const int width = image.Width(), height = image.Height();
  const TComputeRect& part = plan.Part;
  const auto copyPixel = [&](int toX, int toY, int fromX, int fromY) {
    if (fromX < 0 || fromX >= width || fromY < 0 || fromY >= height) return;
    image.CopyPixels(toX, toY, fromX, fromY, 1);
  };
  const auto insideRows = [&](int r) { return r >= part.Top && r < part.Bottom; };
  const int a = plan.AxisRow, e = plan.AxisColumn;

  if (HasX(plan.Symmetry)) {
    const int left = std::clamp(part.Left, 0, width), right = std::clamp(part.Right, 0, width);
    for (int r = 0; r < height; ++r) {
      const int from = 2 * a - r;
      if (insideRows(r) || from < 0 || from >= height || left >= right) continue;
      image.CopyPixels(left, r, left, from, right - left);
      Include(written, left, r, right, r + 1);
    }
  }
  // Runs after the row pass, so for XY symmetry the rows just mirrored are copied across too,
  // which fills the opposite quadrant.
  if (HasY(plan.Symmetry)) {
    for (int c = 0; c < width; ++c) {
      const int from = 2 * e - c;
      if ((c >= part.Left && c < part.Right) || from < 0 || from >= width) continue;
      for (int r = 0; r < height; ++r) copyPixel(c, r, from, r);
      Include(written, c, 0, c + 1, height);
    }
  }
  if (plan.Symmetry == TSymmetry::Origin) {
    for (int r = 0; r < height; ++r) {
      const int fromY = 2 * a - r;
      // Rows of Part were calculated; only the other rows take point-mirrored pixels.
      if (insideRows(r) || fromY < 0 || fromY >= height) continue;
      for (int c = 0; c < width; ++c) {
        const int fromX = 2 * e - c;
        if ((c >= plan.Extra.Left && c < plan.Extra.Right) || fromX < 0 || fromX >= width) continue;
        copyPixel(c, r, fromX, fromY);
        Include(written, c, r, c + 1, r + 1);
      }
    }
  }
  return written;
}

// Mirrors only when the calculation completed while still in the calculate phase. A stopped
// calculation or a second call returns an empty rectangle and leaves phase unchanged.
TComputeRect FinishSymmetryPhase(TLayerImage& image, const TSymmetryPlan& plan, int& phase, bool completed) {
  if (!completed || phase != kSymmetryPhaseCalculate) return {};
  const TComputeRect written = MirrorSymmetry(image, plan);
  phase = kSymmetryPhaseFinal;
  return written;
}

}  // namespace zb
