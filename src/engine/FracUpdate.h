#pragma once
// The document's list of image areas to redisplay, shared by its layers.
//
//   TUpdateRect      the band one strip is working on; the calculating side moves
//                    it, the display side reads it (both under the rect's lock).
//   TUpdateRectList  the dirty rectangles (capacity grows by 16) and the registered
//                    bands. Add merges a rectangle into one of the last four when
//                    area(r) + area(rect) >= area(r u rect), newest first, else
//                    appends it (an empty rectangle is ignored). Take hands the
//                    accumulated rectangles to the caller and refills the list with
//                    every registered band, so that bands still being calculated
//                    keep being redrawn.
//
// Threads: every operation takes the list's lock; any thread. A registered band
// must be unregistered before it goes. Lock order: a band's lock is taken inside the
// list's lock, never the other way round.

#include <vector>

#include "engine/FracCompute.h"
#include "shell/CommonLocks.h"

namespace zb {

// Rectangles are TComputeRect: right and bottom exclusive; empty when either side
// is not positive.
bool RectEmpty(const TComputeRect& r);
long long RectArea(const TComputeRect& r);
// The smallest rectangle holding both (an empty one contributes nothing).
TComputeRect RectUnion(const TComputeRect& a, const TComputeRect& b);

class TUpdateRect {
 public:
  void Set(const TComputeRect& band) EXCLUDES(FLock);
  TComputeRect Get() const EXCLUDES(FLock);

 private:
  mutable TCriticalSection FLock;
  TComputeRect FBand GUARDED_BY(FLock);
};

class TUpdateRectList {
 public:
  TUpdateRectList() = default;
  TUpdateRectList(const TUpdateRectList&) = delete;
  TUpdateRectList& operator=(const TUpdateRectList&) = delete;

  void Add(const TComputeRect& rect) EXCLUDES(FLock);
  std::vector<TComputeRect> Take() EXCLUDES(FLock);
  void Register(TUpdateRect* band) EXCLUDES(FLock);
  void Unregister(TUpdateRect* band) EXCLUDES(FLock);
  // The accumulated rectangles, without taking them (for tests and diagnostics).
  std::vector<TComputeRect> Pending() const EXCLUDES(FLock);

 private:
  void AddLocked(const TComputeRect& rect) REQUIRES(FLock);

  mutable TCriticalSection FLock;
  std::vector<TComputeRect> FRects GUARDED_BY(FLock);
  std::vector<TUpdateRect*> FBands GUARDED_BY(FLock);
};

}  // namespace zb
