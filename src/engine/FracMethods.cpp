#include "engine/FracMethods.h"

#include <algorithm>

#include "engine/FracImage.h"

namespace zb {

namespace {

// The grid position at or before `saved` on a grid of `step` from `origin`, so that
// a resume position from elsewhere never shifts the grid.
int GridPosition(int saved, int origin, int step) {
  return origin + std::max(saved - origin, 0) / step * step;
}

}  // namespace

// ---------------------------------------------------------------- TComputeLinear

bool TComputeLinear::MethodPass() {
  const TComputeRect r = Area();
  const TResumeTarget start = Resuming() ? ResumeTarget() : TResumeTarget{r.Left, r.Top, 0};
  int y = start.Y, x = start.X;
  for (; y < r.Bottom; ++y, x = r.Left) {
    MarkBand(y, y + 1);
    for (; x < r.Right; ++x) {
      if (ResumePoint(x, y, 0)) return false;
      CalculateAndStore(x, y);
      if (StopRequested()) {
        SavePosition(x, y, 0);
        return false;
      }
    }
  }
  return true;
}

TCompute::TResumeTarget TComputeLinear::ResumeTarget() const {
  const TComputeRect r = Area();
  return {std::clamp(SavedX(), r.Left, std::max(r.Right - 1, r.Left)), std::max(SavedY(), r.Top), 0};
}

// ---------------------------------------------------------------- TComputeMultiPass

// The first pass continues when the saved level is the first level (or above),
// otherwise the refinement pass one level above the saved one, at the grid position
// at or before the saved one.
TCompute::TResumeTarget TComputeMultiPass::ResumeTarget() const {
  const TComputeRect area = Area();
  const int first = FirstLevel();
  const bool refining = SavedLevel() < first;
  const int pass = refining ? std::max(SavedLevel(), 0) + 1 : first;
  const int step = 1 << pass;
  return {GridPosition(SavedX(), area.Left, step), GridPosition(SavedY(), area.Top, step),
          refining ? pass - 1 : first};
}

bool TComputeMultiPass::MethodPass() {
  const TComputeRect area = Area();
  const int first = FirstLevel();
  bool resume = Resuming();
  int level = first;
  if (resume && SavedLevel() < first) {
    level = ResumeTarget().Level + 1;
  } else {
    if (!FirstPass(area, resume)) return false;
    resume = false;
  }
  for (; level >= 1; --level) {
    if (!RefinementPass(area, level, resume)) return false;
    resume = false;
  }
  return true;
}

bool TComputeMultiPass::FirstPass(const TComputeRect& area, bool resume) {
  const int level = FirstLevel();
  const int step = 1 << level;
  const TResumeTarget start = resume ? ResumeTarget() : TResumeTarget{area.Left, area.Top, level};
  int y = start.Y, x = start.X;
  for (; y < area.Bottom; y += step, x = area.Left) {
    const int bottom = std::min(y + step, area.Bottom);
    MarkBand(y, bottom);
    for (; x < area.Right; x += step) {
      if (ResumePoint(x, y, level)) return false;
      CalculateAndStore(x, y);
      Paint(x, y, std::min(x + step, area.Right), bottom);
      if (StopRequested()) {
        SavePosition(x, y, level);
        return false;
      }
    }
  }
  return true;
}

bool TComputeMultiPass::RefinementPass(const TComputeRect& area, int level, bool resume) {
  const int step = 1 << level;
  const TResumeTarget start = resume ? ResumeTarget() : TResumeTarget{area.Left, area.Top, level - 1};
  int y = start.Y, x = start.X;
  for (; y < area.Bottom; y += step, x = area.Left) {
    MarkBand(y, std::min(y + step, area.Bottom));
    for (; x < area.Right; x += step) {
      if (ResumePoint(x, y, level - 1)) return false;
      if (!RefineBlock(area, x, y, step)) {
        SavePosition(x, y, level - 1);
        return false;
      }
    }
  }
  return true;
}

bool TComputeMultiPass::RefineBlock(const TComputeRect& area, int x, int y, int step) {
  const int half = step / 2, cx = x + half, cy = y + half;
  const int right = std::min(x + step, area.Right), bottom = std::min(y + step, area.Bottom);
  const bool paint = step > 2;
  if (cx < area.Right) {
    if (cy < area.Bottom) {
      CalculateAndStore(cx, cy);
      if (paint) Paint(cx, cy, right, bottom);
    }
    CalculateAndStore(cx, y);
    if (paint) Paint(cx, y, right, std::min(cy, area.Bottom));
  }
  if (cy < area.Bottom) {
    CalculateAndStore(x, cy);
    if (paint) Paint(x, cy, std::min(cx, area.Right), bottom);
  }
  return !StopRequested();
}

// ---------------------------------------------------------------- TComputeGuessing

// The three new pixels start with the value of (x, y), painted over the whole block
// by the previous pass. Each is calculated (and painted over its quarter at once:
// no compared pixel lies in another one's quarter) until all that remain agree with
// their compared neighbours. A pixel still to be calculated is compared as (x, y):
// the value it holds in the pass, and the one a replay (which finds the pixels of
// earlier blocks calculated already) must see to take the same decisions.
bool TComputeGuessing::RefineBlock(const TComputeRect& area, int x, int y, int step) {
  const int half = step / 2, cx = x + half, cy = y + half, x2 = x + step, y2 = y + step;
  const int above = std::max(y - half, area.Top);
  const int beside = x - half;
  const bool besideInside = beside >= area.Left;
  const int right = std::min(x2, area.Right), bottom = std::min(y2, area.Bottom);
  // With both far corners inside, every compared pixel lies inside the area.
  const bool inner = x2 < area.Right && y2 < area.Bottom;
  TLayerImage& image = Image();
  bool center = cx < area.Right && cy < area.Bottom;
  bool top = cx < area.Right;
  bool left = cy < area.Bottom;
  const auto pending = [&](int px, int py) {
    return (center && px == cx && py == cy) || (top && px == cx && py == y) || (left && px == x && py == cy);
  };
  const auto same = [&](int ax, int ay, int bx, int by) {
    if (pending(ax, ay)) ax = x, ay = y;
    if (pending(bx, by)) bx = x, by = y;
    return image.SameValue(ax, ay, bx, by);
  };
  const auto calculate = [&](int px, int py, int toX, int toY) {
    CalculateAndStore(px, py);
    if (step > 2) Paint(px, py, toX, toY);
  };

  while (!StopRequested()) {
    if (center && (!inner || !same(cx, cy, x2, y2) || !same(cx, cy, x2, y) || !same(cx, cy, x, y2) ||
                   !same(cx, cy, cx, y) || !same(cx, cy, x, cy))) {
      calculate(cx, cy, right, bottom);
      center = false;
    }
    if (top && !(inner && same(cx, y, cx, cy) && same(cx, y, x2, y) && same(cx, y, cx, above) &&
                 same(cx, y, x, above) && same(cx, y, x2, above) && same(cx, y, x, cy))) {
      calculate(cx, y, right, std::min(cy, area.Bottom));
      top = false;
      continue;
    }
    if (left &&
        !(inner && same(x, cy, cx, cy) && same(x, cy, x, y2) &&
          (!besideInside || (same(x, cy, beside, cy) && same(x, cy, beside, y))) && same(x, cy, cx, y))) {
      calculate(x, cy, std::min(cx, area.Right), bottom);
      left = false;
      continue;
    }
    break;
  }
  if (StopRequested()) {
    // A pixel may have been cut short: give the block back its starting value.
    image.Fill(x, y, right, bottom);
    return false;
  }
  if (!Replaying()) Counts().CountDone(int(center) + int(top) + int(left));
  return true;
}

// ---------------------------------------------------------------- factory

std::unique_ptr<TCompute> CreateCompute(int drawingMethod, const TComputeSources& sources,
                                        const TComputeRect& rect, const TAntiAliasingSettings& antiAliasing,
                                        bool transparent) {
  switch (drawingMethod) {
    case kDrawingMultiPass:
      return std::make_unique<TComputeMultiPass>(sources, rect, antiAliasing, transparent);
    case kDrawingLinear:
      return std::make_unique<TComputeLinear>(sources, rect, antiAliasing, transparent);
    default:
      return std::make_unique<TComputeGuessing>(sources, rect, antiAliasing, transparent);
  }
}

}  // namespace zb
