#include "engine/FracMethods.h"

namespace zb {

bool TComputeLinear::MethodPass() {
  const TComputeRect& r = Rect();
  int y = Resuming() ? SavedY() : r.Top;
  int x = Resuming() ? SavedX() : r.Left;
  for (; y < r.Bottom; ++y, x = r.Left) {
    for (; x < r.Right; ++x) {
      CalculateAndStore(x, y);
      if (StopRequested()) {
        SavePosition(x, y, 0);
        return false;
      }
    }
  }
  return true;
}

}  // namespace zb
