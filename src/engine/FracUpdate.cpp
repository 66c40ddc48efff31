/*
 * Rectangle helpers, a band guarded by its own lock, and the shared list that coalesces dirty
 * rectangles and re-adds live bands on each Take.
 */
#include "engine/FracUpdate.h"

#include <algorithm>

namespace zb {

bool RectEmpty(const TComputeRect& r) { return r.Right <= r.Left || r.Bottom <= r.Top; }

long long RectArea(const TComputeRect& r) {
  if (RectEmpty(r)) return 0;
  return static_cast<long long>(r.Right - r.Left) * static_cast<long long>(r.Bottom - r.Top);
}

TComputeRect RectUnion(const TComputeRect& a, const TComputeRect& b) {
  if (RectEmpty(a)) return b;
  if (RectEmpty(b)) return a;
  return {std::min(a.Left, b.Left), std::min(a.Top, b.Top), std::max(a.Right, b.Right),
          std::max(a.Bottom, b.Bottom)};
}

void TUpdateRect::Set(const TComputeRect& band) {
  TScopedLock lock(FLock);
  FBand = band;
}

TComputeRect TUpdateRect::Get() const {
  TScopedLock lock(FLock);
  return FBand;
}

void TUpdateRectList::AddLocked(const TComputeRect& rect) {
  if (RectEmpty(rect)) return;
  const std::size_t count = FRects.size();
  // Only the newest four rectangles are tried, so each Add costs at most four unions.
  const std::size_t first = count > 4 ? count - 4 : 0;
  for (std::size_t i = count; i-- > first;) {
    TComputeRect& r = FRects[i];
    const TComputeRect merged = RectUnion(r, rect);
    // Merging never costs more area than the two apart. (0,0,10,10) and (0,10,10,12) give 100 + 20
    // >= 120 and merge. (0,0,10,10) and (20,20,25,25) give 125 < 625 and are appended.
    if (RectArea(r) + RectArea(rect) >= RectArea(merged)) {
      r = merged;
      return;
    }
  }
  // Capacity grows by 16 at a time instead of the vector's own growth.
  if (FRects.size() == FRects.capacity()) FRects.reserve(FRects.capacity() + 16);
  FRects.push_back(rect);
}

void TUpdateRectList::Add(const TComputeRect& rect) {
  TScopedLock lock(FLock);
  AddLocked(rect);
}

std::vector<TComputeRect> TUpdateRectList::Take() {
  TScopedLock lock(FLock);
  std::vector<TComputeRect> taken;
  taken.swap(FRects);
  // The bands go into the emptied list, so they start the next batch rather than the returned one.
  for (TUpdateRect* band : FBands) AddLocked(band->Get());
  return taken;
}

void TUpdateRectList::Register(TUpdateRect* band) {
  TScopedLock lock(FLock);
  if (std::find(FBands.begin(), FBands.end(), band) == FBands.end()) FBands.push_back(band);
}

void TUpdateRectList::Unregister(TUpdateRect* band) {
  TScopedLock lock(FLock);
  std::erase(FBands, band);
}

std::vector<TComputeRect> TUpdateRectList::Pending() const {
  TScopedLock lock(FLock);
  return FRects;
}

}  // namespace zb
