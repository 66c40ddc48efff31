// The mapping's transformation list: its limit, the active index and captions, and
// RunTransforms with compiled transformations (order, disabled ones, the solid
// flag, per-transformation instance data and global code) in every precision.
#include <gtest/gtest.h>

#include <complex>
#include <string>
#include <vector>

#include "model/FracMapping.h"
#include "model/MappingTestSupport.h"

namespace zb::test {
namespace {

using TComplex = std::complex<long double>;

// Each source doubles the pixel and adds (1, -0.5), or multiplies by (0, 1), a quarter turn, or
// sets #solid when the real part is positive.
const char* const kScale = "transform:\n  #pixel = #pixel * 2 + (1, -0.5)\n";
const char* const kTurn = "transform:\n  #pixel = #pixel * (0, 1)\n";
const char* const kSolidRight = "transform:\n  if real(#pixel) > 0\n    #solid = true\n  endif\n";
// Instance data: a value the global code computes once per calculation into the
// transformation's slice and every pixel reads (read-only there).
const char* const kOffset100 = "global:\n  float start = 10 * 10\ntransform:\n  #pixel = #pixel + start\n";
const char* const kOffset1000 =
    "global:\n  float start = 10 * 100\ntransform:\n  #pixel = #pixel + (0, 1) * start\n";
// Adds the mapping's magnification constant. The test below uses it to show that the constant
// follows a change of magnification.
const char* const kMagnification = "transform:\n  #pixel = #pixel + #magn\n";

class MappingTransforms : public ::testing::TestWithParam<TPrecision> {
 protected:
  static constexpr int kDigits = 30;

  // Precision and digit count are set before the location, and every transformation the fixture
  // adds is compiled with the same precision and 30 digits.
  void SetUp() override {
    FMapping.SetPrecision(GetParam());
    FMapping.SetDigitCount(kDigits);
    FMapping.SetLocation(Location());
  }
  static TLocation Location() {
    TLocation l;
    l.CenterReal = "-0.5";
    l.CenterImaginary = "0.25";
    l.Magnification = "2";
    l.RotationAngle = "20";
    return l;
  }
  // Compiles the source through FSources at the fixture's precision and digits and appends the
  // result to the mapping's list.
  void Add(const char* name, const char* body) {
    FMapping.Transforms().Add(FSources.Make(name, body, GetParam(), kDigits));
  }

  // The pixel as the mapping alone maps it.
  TComplex Mapped(int x, int y) {
    TTestRecord record(GetParam(), kDigits);
    FMapping.SetPixelPosition(record.Data(), x, y);
    FMapping.MapPixel(record.Data(), record.Processor());
    return {record.PixelValue(0), record.PixelValue(1)};
  }

  // RunTransforms for one pixel on a record whose instance block lives as long as
  // the fixture's run.
  struct TRun {
    TRun(TMapping& mapping, TPrecision precision)
        : Record(precision, kDigits), Instances(mapping, Record.Data(), Record.Processor()) {}
    TTestRecord Record;
    TTransformInstances Instances;
  };
  std::int32_t Run(TRun& run, int x, int y) {
    FMapping.SetPixelPosition(run.Record.Data(), x, y);
    run.Record.Common().Solid = true;  // RunTransforms starts the pixel with the flag clear
    return FMapping.RunTransforms(run.Record.Data(), run.Record.Processor());
  }
  static TComplex Result(TRun& run) { return {run.Record.PixelValue(0), run.Record.PixelValue(1)}; }

  TTransformSources FSources;
  TMapping FMapping;
};

// The enum's integer value indexes the names, so they line up only while Double, Extended and
// Arbitrary are 0, 1 and 2.
std::string PrecisionName(const ::testing::TestParamInfo<TPrecision>& row) {
  static const char* const kNames[] = {"Double", "Extended", "Arbitrary"};
  return kNames[static_cast<int>(row.param)];
}

INSTANTIATE_TEST_SUITE_P(Precisions, MappingTransforms,
                         ::testing::Values(TPrecision::Double, TPrecision::Extended, TPrecision::Arbitrary),
                         PrecisionName);

// The tolerance is absolute near zero and relative to |expected| for larger results.
void ExpectNear(TComplex actual, TComplex expected) {
  EXPECT_NEAR(actual.real(), expected.real(), 1e-13L * (1 + std::abs(expected)));
  EXPECT_NEAR(actual.imag(), expected.imag(), 1e-13L * (1 + std::abs(expected)));
}

// A fresh TRun is built after each change to the list, so its instance data matches the current
// order and enabled set.
TEST_P(MappingTransforms, RunInListOrderOnTheMappedPixel) {
  Add("Scale", kScale);
  Add("Turn", kTurn);
  const TComplex m = Mapped(100, 70);
  {
    TRun run(FMapping, GetParam());
    EXPECT_EQ(Run(run, 100, 70), 0);
    ExpectNear(Result(run), (m * 2.0L + TComplex(1, -0.5L)) * TComplex(0, 1));
  }
  // After the move, Turn comes first and runs before Scale. The next step disables the item now at
  // index 0, which is Turn, leaving only Scale.
  FMapping.Transforms().Move(1, 0);
  {
    TRun run(FMapping, GetParam());
    EXPECT_EQ(Run(run, 100, 70), 0);
    ExpectNear(Result(run), m * TComplex(0, 1) * 2.0L + TComplex(1, -0.5L));
  }
  FMapping.Transforms().Items(0).SetEnabled(false);  // disabled: skipped
  {
    TRun run(FMapping, GetParam());
    EXPECT_EQ(Run(run, 100, 70), 0);
    ExpectNear(Result(run), m * 2.0L + TComplex(1, -0.5L));
  }
}

TEST_P(MappingTransforms, TheSolidFlagStopsTheChainAndNamesTheTransformation) {
  Add("Scale", kScale);
  Add("SolidRight", kSolidRight);
  Add("Turn", kTurn);
  struct TCase {
    int X, Y;
    bool Solid;
  } cases[] = {{600, 240, true}, {20, 240, false}, {620, 10, true}, {100, 400, false}};
  TRun run(FMapping, GetParam());
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.X) + "," + std::to_string(c.Y));
    const TComplex scaled = Mapped(c.X, c.Y) * 2.0L + TComplex(1, -0.5L);
    ASSERT_EQ(scaled.real() > 0, c.Solid);
    // Run returns 0 when no transformation sets the flag. For a solid pixel it must return
    // kTransformSolidSlot + 1.
    EXPECT_EQ(Run(run, c.X, c.Y), c.Solid ? kTransformSolidSlot + 1 : 0);
    EXPECT_EQ(run.Record.Common().Solid, c.Solid);
    ExpectNear(Result(run), c.Solid ? scaled : scaled * TComplex(0, 1));  // Turn runs only without the flag
  }
  // With SolidRight disabled, the pixel that was solid comes back with 0.
  FMapping.Transforms().Items(1).SetEnabled(false);
  TRun again(FMapping, GetParam());
  EXPECT_EQ(Run(again, 600, 240), 0);
}

TEST_P(MappingTransforms, EachTransformationKeepsItsOwnInstanceData) {
  Add("Offset100", kOffset100);
  Add("Turn", kTurn);  // no variables: an empty slice
  Add("Offset1000", kOffset1000);
  // Offset100 and Offset1000 each need an aligned slice, and Turn's slice is empty, so the block
  // is at least two alignments long.
  ASSERT_GE(FMapping.TransformBlockSize(), 2 * TStorageList::kBlockAlignment);
  TRun run(FMapping, GetParam());
  void* block = run.Record.Common().TransformBlock;
  EXPECT_EQ(block, run.Instances.Block());
  for (int pixel = 1; pixel <= 3; ++pixel) {
    SCOPED_TRACE(pixel);
    EXPECT_EQ(Run(run, 10 * pixel, 20), 0);
    EXPECT_EQ(run.Record.Common().TransformBlock, block);  // restored after the chain
    // Offset100 adds 100, Turn multiplies by (0, 1), and Offset1000 adds 1000i. Each term comes
    // from its own slice, set once by its global code.
    ExpectNear(Result(run), (Mapped(10 * pixel, 20) + 100.0L) * TComplex(0, 1) + TComplex(0, 1000));
  }
  // A disabled transformation keeps its slice: the later one still reads its own.
  FMapping.Transforms().Items(0).SetEnabled(false);
  TRun without(FMapping, GetParam());
  EXPECT_EQ(Run(without, 10, 20), 0);
  ExpectNear(Result(without), Mapped(10, 20) * TComplex(0, 1) + TComplex(0, 1000));
}

TEST_P(MappingTransforms, TransformationsFollowTheMappingsPrecisionAndConstants) {
  Add("Magnification", kMagnification);
  TTransformCode& transform = FMapping.Transforms().Items(0);
  EXPECT_EQ(transform.Precision(), GetParam());
  EXPECT_EQ(transform.FormulaConstants().Magnification(), "2");
  FMapping.Magnification().SetValue("8");  // recompiles the transformation with the new #magn
  EXPECT_EQ(transform.FormulaConstants().Magnification(), "8");
  TRun run(FMapping, GetParam());
  EXPECT_EQ(Run(run, 5, 6), 0);
  ExpectNear(Result(run), Mapped(5, 6) + 8.0L);
}

// ---------------------------------------------------------------- the list

TEST(TransformList, HoldsAtMost1024Transformations) {
  TMapping mapping;
  for (int i = 0; i < kMaxTransforms; ++i) mapping.AddTransform(std::make_unique<TTransformCode>());
  ASSERT_EQ(mapping.Transforms().Count(), 1024);
  int notifications = 0;
  mapping.SetOnChange([&](std::string_view) { ++notifications; });
  for (const int at : {0, 1024}) {
    try {
      mapping.Transforms().Insert(at, std::make_unique<TTransformCode>());
      ADD_FAILURE() << "accepted";
    } catch (const ETransformListError& e) {
      EXPECT_STREQ(e.what(), "Cannot add more than 1024 transformations");
    }
  }
  EXPECT_THROW(mapping.AddTransform(std::make_unique<TTransformCode>()), ETransformListError);
  EXPECT_EQ(mapping.Transforms().Count(), 1024);
  EXPECT_EQ(notifications, 0);
}

// Trace with A–D as made[0..3]. AddTransform inserts at the active index and makes the new item
// active, so B lands before A. SetActiveTransform clamps 7 to the last index, 2. Deleting the
// active last item moves the index down to 2. Deleting index 0 shifts the active index from 2 to
// 1, and emptying the list gives -1. Each add, move and delete posts one caption, and
// SetActiveTransform posts none.
TEST(TransformList, AddingRemovingAndMovingKeepTheActiveIndexInRange) {
  TMapping mapping;
  std::vector<std::string> captions;
  mapping.SetOnChange([&](std::string_view caption) { captions.emplace_back(caption); });
  TTransformCode* made[4] = {};
  auto add = [&](int n) {
    auto transform = std::make_unique<TTransformCode>();
    made[n] = transform.get();
    mapping.AddTransform(std::move(transform));
  };
  auto order = [&] {
    std::string text;
    for (int i = 0; i < mapping.Transforms().Count(); ++i)
      for (int n = 0; n < 4; ++n)
        if (&mapping.Transforms().Items(i) == made[n]) text += static_cast<char>('A' + n);
    return text;
  };
  EXPECT_EQ(mapping.ActiveTransformIndex(), -1);
  EXPECT_EQ(mapping.ActiveTransform(), nullptr);
  add(0);  // appended to the empty list
  EXPECT_EQ(order(), "A");
  EXPECT_EQ(mapping.ActiveTransformIndex(), 0);
  add(1);  // inserted at the active index, becomes active
  EXPECT_EQ(order(), "BA");
  EXPECT_EQ(mapping.ActiveTransform(), made[1]);
  mapping.SetActiveTransform(1);
  add(2);
  EXPECT_EQ(order(), "BCA");
  EXPECT_EQ(mapping.ActiveTransformIndex(), 1);
  mapping.SetActiveTransform(7);  // clamped
  EXPECT_EQ(mapping.ActiveTransformIndex(), 2);
  add(3);
  EXPECT_EQ(order(), "BCDA");
  mapping.Transforms().Move(3, 0);
  EXPECT_EQ(order(), "ABCD");
  mapping.SetActiveTransform(3);
  mapping.Transforms().Delete(3);  // the active one, at the end: the index moves down
  EXPECT_EQ(order(), "ABC");
  EXPECT_EQ(mapping.ActiveTransformIndex(), 2);
  mapping.Transforms().Delete(0);
  EXPECT_EQ(mapping.ActiveTransformIndex(), 1);
  mapping.Transforms().Delete(0);
  mapping.Transforms().Delete(0);
  EXPECT_EQ(mapping.ActiveTransformIndex(), -1);
  EXPECT_EQ(captions, (std::vector<std::string>{
                          "Add Transformation", "Add Transformation", "Add Transformation",
                          "Add Transformation", "Move Transformation", "Remove Transformation",
                          "Remove Transformation", "Remove Transformation", "Remove Transformation"}));
  // On the empty list, Delete(0) and Insert(1) are out of range and throw std::out_of_range.
  EXPECT_THROW(mapping.Transforms().Delete(0), std::out_of_range);
  EXPECT_THROW(mapping.Transforms().Insert(1, std::make_unique<TTransformCode>()), std::out_of_range);
}

}  // namespace
}  // namespace zb::test
