// The layer image: the three storage modes, the three ways of writing a result,
// reading back as 32-bit colours, filling and resizing with the background.
#include "engine/FracImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "model/FracGradient.h"

namespace zb::test {
namespace {

// A colour table whose entry i is a recognisable colour.
std::vector<std::uint32_t> MakeTable() {
  // Each ordinary entry gets an opaque alpha byte and low bits from the index product, so nearby
  // slots differ. The three solid entries are then overwritten with fixed colours whose alpha
  // bytes differ (FF, 80, 00), so tests can tell them apart and see that alpha is carried through.
  std::vector<std::uint32_t> table(kColorTableSize);
  for (std::size_t i = 0; i < table.size(); ++i)
    table[i] = 0xFF000000u | static_cast<std::uint32_t>(i * 2654435761u >> 8);
  table[kInsideSolidEntry] = 0xFF112233u;
  table[kOutsideSolidEntry] = 0x80445566u;
  table[kBackgroundEntry] = 0x00FFFFFFu;
  return table;
}

// Parameterised by storage mode; the instantiation below runs every TEST_P once each for Indexed,
// Direct and Floating.
class ImageFixture : public ::testing::TestWithParam<TStorageMode> {
 protected:
  // FGradient is declared before FInterpolator, so it is constructed before the interpolator that
  // is built from it. The image holds the interpolator's address, which stays valid because both
  // live in the same fixture.
  ImageFixture() : FTable(MakeTable()), FInterpolator(FGradient) {
    FImage.SetColorTable(FTable);
    FImage.SetInterpolator(&FInterpolator);
    FImage.SetMode(GetParam());
    FImage.SetSize(5, 3);
  }
  std::vector<std::uint32_t> FTable;
  TGradient FGradient;
  TGradientInterpolator FInterpolator;
  TLayerImage FImage;
};

TEST_P(ImageFixture, NewImageHoldsTheBackgroundEverywhere) {
  EXPECT_EQ(FImage.Width(), 5);
  // Halves are integer divisions: 5 / 2 = 2 and 3 / 2 = 1.
  EXPECT_EQ(FImage.HalfWidth(), 2);
  EXPECT_EQ(FImage.HalfHeight(), 1);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(FImage.Color32(x, y), 0x00FFFFFFu);
}

TEST_P(ImageFixture, SlotsReadBackAsTheirTableColour) {
  // The same pixel is overwritten for each slot, so each check also shows that a store replaces
  // the previous value rather than blending with it.
  for (int slot : {0, 12345, kInsideSolidEntry, kOutsideSolidEntry, kTransformSolidEntry + 3}) {
    SCOPED_TRACE(slot);
    FImage.StoreSlot(1, 2, slot);
    EXPECT_EQ(FImage.Color32(1, 2), FTable[static_cast<std::size_t>(slot)]);
    // Only indexed storage keeps the slot number itself; the other modes keep just the resulting
    // colour.
    if (GetParam() == TStorageMode::Indexed) {
      EXPECT_EQ(FImage.IndexAt(1, 2), slot);
    }
  }
}

TEST_P(ImageFixture, GradientPositions) {
  const float positions[] = {0.0f, 0.25f, 0.5f, 0.999f, 0.1234567f};
  for (float p : positions) {
    SCOPED_TRACE(p);
    FImage.StoreGradient(4, 0, p);
    // The expected index is the position times 51200, rounded and wrapped. For example, 0.25 gives
    // 12800 and 0.999 gives 51148.8, which rounds to 51149.
    const auto index = static_cast<std::size_t>(std::lround(static_cast<double>(p) * 51200) % 51200);
    switch (GetParam()) {
      case TStorageMode::Indexed:
        EXPECT_EQ(FImage.IndexAt(4, 0), index);
        EXPECT_EQ(FImage.Color32(4, 0), FTable[index]);
        break;
      case TStorageMode::Direct:
        EXPECT_EQ(FImage.DirectAt(4, 0), FTable[index]);
        break;
      // Floating storage keeps the interpolator's colour for the exact position instead of a table
      // entry.
      case TStorageMode::Floating: {
        const auto c = FInterpolator.Interpolate(p);
        EXPECT_EQ(FImage.FloatAt(4, 0), (TFloatColor{c[0], c[1], c[2], c[3]}));
        break;
      }
    }
  }
}

TEST_P(ImageFixture, DirectColours) {
  if (GetParam() == TStorageMode::Indexed) GTEST_SKIP() << "indexed images take no direct colours";
  const TFloatColor c{1.0f, 0.5f, 0.0f, 0.2f};
  FImage.StoreColor(0, 0, c);
  // red 255 to byte 2, green round(127.5) = 128 to byte 1, blue 0, alpha round(51).
  EXPECT_EQ(FImage.Color32(0, 0), 0x33FF8000u);
  if (GetParam() == TStorageMode::Floating) {
    EXPECT_EQ(FImage.FloatAt(0, 0), c);
  }
  // Out of range and not-a-number channels clamp instead of wrapping.
  FImage.StoreColor(1, 0, TFloatColor{2.0f, -1.0f, NAN, 1.0f});
  EXPECT_EQ(FImage.Color32(1, 0), 0xFFFF0000u);
}

// A row read at once gives what Color32 gives pixel by pixel.
TEST_P(ImageFixture, RowOfColoursEqualsColor32) {
  FImage.StoreSlot(1, 1, kInsideSolidEntry);
  FImage.StoreSlot(2, 1, 777);
  if (GetParam() != TStorageMode::Indexed) FImage.StoreColor(3, 1, TFloatColor{0.2f, 0.4f, 0.6f, 0.8f});
  // The buffer has one entry more than the count and is pre-filled with a marker, so any write
  // past the third entry would show.
  std::vector<std::uint32_t> row(4, 0xDEADBEEFu);
  FImage.Colors32(1, 1, 3, row.data());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(row[static_cast<std::size_t>(i)], FImage.Color32(1 + i, 1)) << i;
  EXPECT_EQ(row[3], 0xDEADBEEFu);  // nothing written past count
}

TEST_P(ImageFixture, FillAndSameCompareRawValues) {
  FImage.StoreSlot(1, 0, kInsideSolidEntry);
  // SameValue compares the stored values of two pixels; (1,0) now holds a slot and (2,1) still
  // holds the background.
  EXPECT_FALSE(FImage.SameValue(1, 0, 2, 1));
  // Fill copies the value at (1,0) over the columns 1 to 3 and rows 0 to 1; the right and bottom
  // bounds are exclusive.
  FImage.Fill(1, 0, 4, 2);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      const bool inside = x >= 1 && x < 4 && y < 2;
      EXPECT_EQ(FImage.Color32(x, y), inside ? 0xFF112233u : 0x00FFFFFFu) << x << "," << y;
    }
  EXPECT_TRUE(FImage.SameValue(1, 0, 3, 1));
}

TEST_P(ImageFixture, IterationDataTravelsWithEveryStoredValue) {
  EXPECT_FALSE(FImage.HasIterationData());
  FImage.SetIterationData(true);
  ASSERT_TRUE(FImage.HasIterationData());
  // With data switched on, every pixel starts with count 0 and value 0.
  EXPECT_EQ(FImage.CountAt(4, 2), 0u);
  EXPECT_EQ(FImage.ValueAt(4, 2), 0.0f);
  // Equal colours with different data are different values, so guessing must
  // calculate between them.
  FImage.StoreSlot(1, 0, kInsideSolidEntry);
  FImage.StoreSlot(3, 2, kInsideSolidEntry);
  FImage.StoreIterations(1, 0, 7, 0.5f);
  FImage.StoreIterations(3, 2, 9, 0.5f);
  EXPECT_FALSE(FImage.SameValue(1, 0, 3, 2));
  FImage.StoreIterations(3, 2, 7, 0.25f);
  EXPECT_FALSE(FImage.SameValue(1, 0, 3, 2));
  FImage.StoreIterations(3, 2, 7, 0.5f);
  EXPECT_TRUE(FImage.SameValue(1, 0, 3, 2));

  FImage.StoreSlot(4, 0, kOutsideSolidEntry);
  FImage.StoreIterations(4, 0, 11, -1.0f);
  FImage.Fill(1, 0, 3, 2);  // 2 x 2 from (1, 0)
  // Copies 2 pixels from row 0, starting at column 3, into row 1 at column 3. That moves (4,0)'s
  // count 11 and value -1 to (4,1), and (3,0)'s zeros to (3,1).
  FImage.CopyPixels(3, 1, 3, 0, 2);
  struct TExpected {
    int X, Y;
    std::uint32_t Count;
    float Value;
  };
  // (2,1) holds (1,0)'s data because of the fill; (3,2) keeps its own earlier data because it lies
  // outside both the fill and the copy.
  const TExpected expected[] = {{0, 0, 0, 0},   {1, 0, 7, 0.5f}, {2, 1, 7, 0.5f},
                                {3, 0, 0, 0},   {3, 1, 0, 0},    {4, 1, 11, -1.0f},
                                {4, 0, 11, -1}, {3, 2, 7, 0.5f}, {0, 2, 0, 0}};
  for (const TExpected& e : expected) {
    SCOPED_TRACE(std::to_string(e.X) + "," + std::to_string(e.Y));
    EXPECT_EQ(FImage.CountAt(e.X, e.Y), e.Count);
    EXPECT_EQ(FImage.ValueAt(e.X, e.Y), e.Value);
  }
  EXPECT_EQ(FImage.Color32(4, 1), 0x80445566u);  // the colour moved with it

  // Resizing keeps iteration data switched on but starts every pixel at zero.
  FImage.SetSize(2, 2);
  EXPECT_TRUE(FImage.HasIterationData());
  EXPECT_EQ(FImage.CountAt(1, 1), 0u);
  FImage.StoreIterations(1, 1, 3, 3);
  FImage.Clear();
  EXPECT_EQ(FImage.CountAt(1, 1), 0u);
  EXPECT_EQ(FImage.ValueAt(1, 1), 0.0f);
  FImage.SetIterationData(false);
  EXPECT_FALSE(FImage.HasIterationData());
  // After Clear, both pixels hold the background, and with the data switched off only that stored
  // colour is compared.
  EXPECT_TRUE(FImage.SameValue(0, 0, 1, 1));
}

TEST_P(ImageFixture, ResizeRefillsWithTheBackground) {
  FImage.StoreSlot(0, 0, kInsideSolidEntry);
  FImage.SetSize(2, 2);
  EXPECT_EQ(FImage.Color32(0, 0), 0x00FFFFFFu);
  // A row's bytes are its width times the per-pixel size of the current mode.
  EXPECT_EQ(FImage.RowBytes(1).size(), 2 * FImage.BytesPerPixel());
}

INSTANTIATE_TEST_SUITE_P(Modes, ImageFixture,
                         ::testing::Values(TStorageMode::Indexed, TStorageMode::Direct,
                                           TStorageMode::Floating));

TEST(GradientIndex, RoundsToNearestEvenAndWraps) {
  struct TCase {
    float Position;
    std::uint16_t Index;
  };
  // The index is position times 51200. 1/4096 gives 12.5 and 3/4096 gives 37.5, which round to the
  // even neighbours 12 and 38. -0.25 gives -12800, which wraps to 38400. NaN and very large
  // positions give 0.
  const TCase cases[] = {
      {0.0f, 0},         {1.0f, 0},  // wraps
      {1.0f / 4096, 12},             // 12.5: ties to even
      {3.0f / 4096, 38},             // 37.5: ties to even
      {-0.25f, 38400},               // negative counts from the end
      {NAN, 0},          {1e30f, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Position);
    EXPECT_EQ(GradientIndex(c.Position), c.Index);
  }
}

TEST(LayerImage, AntiAliasBufferOnlyInFloatingMode) {
  TLayerImage image;
  image.SetSize(4, 3);
  // Asked for before floating mode is set, the buffer is not created.
  image.SetAntiAliasBuffer(true);
  EXPECT_FALSE(image.HasAntiAliasBuffer());
  image.SetMode(TStorageMode::Floating);
  image.SetAntiAliasBuffer(true);
  ASSERT_TRUE(image.HasAntiAliasBuffer());
  // The buffer is one smaller than the grid in each direction: a 4 x 3 grid gives 3 x 2, so (2,1)
  // is its last element.
  image.AntiAliasAt(2, 1).Red = 1;  // the last of 3 x 2
  image.SetSize(5, 5);
  // Any resize discards the buffer.
  EXPECT_FALSE(image.HasAntiAliasBuffer());
}

TEST(LayerImage, AntiAliasBufferReplacesTheGrid) {
  TLayerImage image;
  image.SetMode(TStorageMode::Floating);
  image.SetSize(4, 3);
  // Returns false and leaves the grid untouched when there is no buffer to collapse.
  EXPECT_FALSE(image.CollapseAntiAliasBuffer());  // no buffer: the grid stays
  EXPECT_EQ(image.Width(), 4);
  image.SetAntiAliasBuffer(true);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) image.AntiAliasAt(x, y) = {float(x) / 4, float(y) / 4, 0.5f, 1};
  // The buffer becomes the image: its size replaces the grid, the mode stays floating and the
  // buffer itself is gone.
  ASSERT_TRUE(image.CollapseAntiAliasBuffer());
  EXPECT_EQ(image.Width(), 3);
  EXPECT_EQ(image.Height(), 2);
  EXPECT_EQ(image.HalfWidth(), 1);
  EXPECT_EQ(image.Mode(), TStorageMode::Floating);
  EXPECT_FALSE(image.HasAntiAliasBuffer());
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(image.FloatAt(x, y), (TFloatColor{float(x) / 4, float(y) / 4, 0.5f, 1}));
      // Each floating pixel takes 16 bytes, which is four 4-byte floats.
      EXPECT_EQ(image.RowBytes(y).size(), 3u * 16u);
    }
}

TEST(LayerImage, CollapseKeepsEachSquaresIterationData) {
  // The anti-aliasing pass stores a square's data at its top-left grid pixel; the
  // last grid column and row hold no square and go.
  TLayerImage image;
  image.SetMode(TStorageMode::Floating);
  image.SetIterationData(true);
  // A 5 x 4 grid, whose buffer and collapsed image are 4 x 3.
  image.SetSize(5, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x)
      image.StoreIterations(x, y, static_cast<std::uint32_t>(10 * y + x), float(x - y));
  image.SetAntiAliasBuffer(true);
  ASSERT_TRUE(image.CollapseAntiAliasBuffer());
  ASSERT_EQ(image.Width(), 4);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      // Each surviving pixel keeps the count and value stored at the same coordinates before the
      // collapse.
      EXPECT_EQ(image.CountAt(x, y), static_cast<std::uint32_t>(10 * y + x)) << x << "," << y;
      EXPECT_EQ(image.ValueAt(x, y), float(x - y)) << x << "," << y;
    }
}

}  // namespace
}  // namespace zb::test
