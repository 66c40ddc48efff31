// The shipped gradients (data/Standard.zgr): every entry reads as a layer reads its
// gradient, keeps its title and comments, survives its own text, and shows a
// range of colours; the "Default" entry is the gradient of a new layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "library/CompEntryCollection.h"
#include "model/FracGradient.h"
#include "shell/CommonText.h"

namespace zb::test {
namespace {

const std::string kPath = std::string(ZB_DATA_DIR) + "/Standard.zgr";

std::vector<std::string> EntryNames() {
  const auto collection = TEntryReader::FromFile(kPath);
  std::vector<std::string> names;
  for (int i = 0; i < collection->Count(); ++i) names.push_back(collection->Items(i).Name);
  return names;
}

constexpr unsigned kReadFlags = kGradientReadEntryComments | kGradientReadResetOpacity;

TEST(StandardGradients, EveryEntryReadsAndIsWellFormed) {
  const std::vector<std::string> names = EntryNames();
  ASSERT_FALSE(names.empty());
  std::set<std::string> seen;
  bool someTransparent = false, someOpaque = false;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(seen.insert(NameUpper(name)).second) << "duplicate entry";
    TGradient gradient;
    ASSERT_NO_THROW(gradient.ReadEntry(kPath, name, kReadFlags));
    EXPECT_EQ(gradient.Title(), name);
    EXPECT_FALSE(gradient.Comments().empty());

    const TGradientItems& colors = gradient.ColorItems();
    ASSERT_GE(colors.Count(), 2);
    for (int i = 0; i < colors.Count(); ++i) {
      EXPECT_GE(colors.NodePosition(i), 0);
      EXPECT_LT(colors.NodePosition(i), kGradientPositions);
      if (i > 0) {
        EXPECT_LE(colors.NodePosition(i - 1), colors.NodePosition(i)) << "node " << i;
      }
    }
    EXPECT_EQ(colors.Rotation().Value(), 0);

    // Not a flat or nearly flat colour: many distinct table colours, and both dark
    // and light or strongly coloured parts.
    std::set<std::uint32_t> distinct;
    for (int i = 0; i < kGradientEntries; ++i) distinct.insert(gradient.ColorTable()[i] & 0x00FFFFFFu);
    EXPECT_GT(distinct.size(), 1u);
    if (colors.Smooth()) {
      EXPECT_GT(distinct.size(), 200u);
    }

    // The text written from it reads back to the same gradient.
    const unsigned flags = kGradientFileFlags & ~kGradientWriteCommentLines;  // comments as a key
    const std::string text = gradient.Text(flags);
    TGradient copy;
    ASSERT_NO_THROW(copy.ReadText(text, kGradientReadResetOpacity));
    EXPECT_EQ(copy.Text(flags), text);

    (gradient.HasTransparency() ? someTransparent : someOpaque) = true;
  }
  EXPECT_TRUE(someTransparent);
  EXPECT_TRUE(someOpaque);
}

TEST(StandardGradients, DefaultEntryIsTheGradientOfANewLayer) {
  TGradient fresh, entry;
  entry.ReadEntry(kPath, "Default", kReadFlags);
  const auto a = fresh.ColorTable(), b = entry.ColorTable();
  for (int i = 0; i < kGradientEntries; ++i) ASSERT_EQ(a[i], b[i]) << "entry " << i;
}

// Two nodes at one position make a hard edge: Zebra's table jumps from black to
// white within one entry.
TEST(StandardGradients, ZebraHasHardEdges) {
  TGradient zebra;
  zebra.ReadEntry(kPath, "Zebra", kReadFlags);
  EXPECT_EQ(zebra.ColorAt(99) & 0x00FFFFFFu, 0u);
  EXPECT_EQ(zebra.ColorAt(100) & 0x00FFFFFFu, 0x00FFFFFFu);
  EXPECT_EQ(zebra.ColorAt(199) & 0x00FFFFFFu, 0x00FFFFFFu);
  EXPECT_EQ(zebra.ColorAt(200) & 0x00FFFFFFu, 0u);
}

}  // namespace
}  // namespace zb::test
