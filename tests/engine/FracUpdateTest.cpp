// The shared update-rectangle list: the merge rule of Add (last four rectangles,
// newest first) and Take handing over the rectangles and refilling the bands.
#include "engine/FracUpdate.h"

#include <gtest/gtest.h>

#include <vector>

namespace zb::test {
namespace {

struct TAddCase {
  const char* Name;
  std::vector<TComputeRect> Added;
  std::vector<TComputeRect> Expected;
};

TEST(UpdateRectList, AddMergesWhenTheUnionCostsNoMoreThanBoth) {
  const TAddCase cases[] = {
      {"empty ignored", {{5, 5, 5, 9}, {3, 3, 1, 4}}, {}},
      {"adjacent rows merge", {{0, 0, 10, 1}, {0, 1, 10, 2}}, {{0, 0, 10, 2}}},
      {"contained merges", {{0, 0, 10, 10}, {2, 2, 4, 4}}, {{0, 0, 10, 10}}},
      {"far apart stay", {{0, 0, 2, 2}, {10, 10, 12, 12}}, {{0, 0, 2, 2}, {10, 10, 12, 12}}},
      // Overlapping squares: 16 + 16 < 36, the union would cost more.
      {"diagonal overlap stays", {{0, 0, 4, 4}, {2, 2, 6, 6}}, {{0, 0, 4, 4}, {2, 2, 6, 6}}},
      // The newest candidate is tried first: {0,1,4,2} joins {0,0,4,1}, not the older row 2.
      {"newest first",
       {{0, 2, 4, 3}, {20, 0, 24, 1}, {0, 0, 4, 1}, {0, 1, 4, 2}},
       {{0, 2, 4, 3}, {20, 0, 24, 1}, {0, 0, 4, 2}}},
      // Only the last four are candidates: the first row is out of reach.
      {"only the last four",
       {{0, 0, 4, 1}, {10, 0, 12, 1}, {20, 0, 22, 1}, {30, 0, 32, 1}, {40, 0, 42, 1}, {0, 1, 4, 2}},
       {{0, 0, 4, 1}, {10, 0, 12, 1}, {20, 0, 22, 1}, {30, 0, 32, 1}, {40, 0, 42, 1}, {0, 1, 4, 2}}},
  };
  for (const TAddCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TUpdateRectList list;
    for (const TComputeRect& r : c.Added) list.Add(r);
    EXPECT_EQ(list.Pending(), c.Expected);
  }
}

TEST(UpdateRectList, TakeHandsOverAndKeepsTheBandsBeingCalculated) {
  TUpdateRectList list;
  TUpdateRect band;
  band.Set({16, 0, 32, 40});
  list.Register(&band);
  list.Add({0, 0, 8, 8});
  EXPECT_EQ(list.Take(), (std::vector<TComputeRect>{{0, 0, 8, 8}}));
  // The registered band is back for the next redraw, and again after that.
  EXPECT_EQ(list.Take(), (std::vector<TComputeRect>{{16, 0, 32, 40}}));
  band.Set({16, 10, 32, 40});
  EXPECT_EQ(list.Take(), (std::vector<TComputeRect>{{16, 0, 32, 40}}));
  EXPECT_EQ(list.Take(), (std::vector<TComputeRect>{{16, 10, 32, 40}}));
  list.Unregister(&band);
  list.Take();
  EXPECT_TRUE(list.Take().empty());
}

}  // namespace
}  // namespace zb::test
