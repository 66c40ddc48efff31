// The colour table and the interpolator: node values at node positions, curve values
// at segment midpoints against a separate evaluation of the curves, hard edges, the
// partial refill against a full rebuild, and the interpolator against the table.
#include <gtest/gtest.h>

#include <random>

#include "GradientTestSupport.h"

namespace zb::test {
namespace {

TEST(GradientTable, DefaultGradientHasItsFourNodesAndOpaqueAlpha) {
  TGradient gradient;
  const auto table = TableCopy(gradient);
  // 400 positions × 128 entries make 51200 curve entries, followed by fixed slots up to index
  // 52230, so 52231 entries in all.
  ASSERT_EQ(table.size(), 52231u);
  // A node at position p sits at entry p × 128.
  EXPECT_EQ(table[0], 0xFF000085u);
  EXPECT_EQ(table[100 * 128], 0xFFFFFFF5u);
  EXPECT_EQ(table[200 * 128], 0xFFFFB500u);
  EXPECT_EQ(table[300 * 128], 0xFF9C0000u);
  // The single default opacity node at 255 makes every curve entry opaque.
  for (int i = 0; i < kGradientEntries; ++i) ASSERT_EQ(Alpha(table[static_cast<std::size_t>(i)]), 255) << i;
  EXPECT_TRUE(gradient.ColorItems().Smooth());
  EXPECT_TRUE(gradient.ColorItems().Node(0).Selected());
  EXPECT_FALSE(gradient.ColorItems().Node(1).Selected());
  ASSERT_EQ(gradient.OpacityItems().Count(), 1);
  EXPECT_EQ(gradient.OpacityItems().OpacityNode(0).Opacity().Value(), 255);
  EXPECT_FALSE(gradient.OpacityItems().Linked());
  EXPECT_FALSE(gradient.HasTransparency());
}

TEST(GradientTable, SingleNodeIsOneColourEverywhere) {
  for (const bool smooth : {true, false}) {
    TGradient gradient;
    // One node, at any position, fills the whole circle with its colour in both curve kinds.
    SetColorNodes(gradient, {{123, 0x406080}}, smooth);
    const auto table = TableCopy(gradient);
    for (int i = 0; i < kGradientEntries; ++i) ASSERT_EQ(table[static_cast<std::size_t>(i)], 0xFF406080u) << i;
  }
}

TEST(GradientTable, NoColourNodesIsBlackAndNoOpacityNodesIsOpaque) {
  TGradient gradient;
  gradient.ColorItems().Clear();
  gradient.OpacityItems().Clear();
  const auto table = TableCopy(gradient);
  // No colour nodes give black and no opacity nodes full alpha, 0xFF000000.
  for (int i = 0; i < kGradientEntries; ++i) ASSERT_EQ(table[static_cast<std::size_t>(i)], 0xFF000000u) << i;
}

// Nodes at one position: the curve arrives at the first node's colour and leaves
// with the second's.
TEST(GradientTable, TwoNodesAtOnePositionMakeAHardEdge) {
  for (const bool smooth : {true, false}) {
    SCOPED_TRACE(smooth ? "smooth" : "linear");
    TGradient gradient;
    SetColorNodes(gradient, {{0, 0x000000}, {200, 0xFFFFFF}, {200, 0xFF0000}}, smooth);
    const auto table = TableCopy(gradient);
    // The entry just before the edge is still on the curve arriving at white, so each channel is
    // within 2 of 255.
    const std::uint32_t before = table[200 * 128 - 1];
    EXPECT_GE(Red(before), 253);
    EXPECT_GE(Green(before), 253);
    EXPECT_GE(Blue(before), 253);
    // The edge entry is already the leaving red, and two entries on, green is still 0.
    EXPECT_EQ(table[200 * 128], 0xFFFF0000u);
    EXPECT_EQ(Green(table[200 * 128 + 2]), 0);
    // and red fades to black at the end of the circle
    EXPECT_LE(Red(table[kGradientEntries - 1]), 2);
  }
}

// A named node list with its curve kind, shared by the curve and interpolator tests.
struct TCurveCase {
  const char* Name;
  std::vector<TTestNode> Nodes;
  bool Smooth;
};

std::vector<TCurveCase> CurveCases() {
  // Hand-made lists: the default gradient in both curve kinds, two nodes, a rising ramp, and a
  // list whose last segment wraps from 390 to the first node at 120.
  std::vector<TCurveCase> cases = {
      {"default", {{0, 0x000085}, {100, 0xFFFFF5}, {200, 0xFFB500}, {300, 0x9C0000}}, true},
      {"default linear", {{0, 0x000085}, {100, 0xFFFFF5}, {200, 0xFFB500}, {300, 0x9C0000}}, false},
      {"two nodes", {{50, 0x00FF10}, {170, 0xFF0080}}, true},
      {"monotone ramp", {{0, 0x000000}, {40, 0x202020}, {50, 0x808080}, {300, 0xF0F0F0}, {399, 0xFFFFFF}}, true},
      {"wrapping first node", {{120, 0x10E0A0}, {250, 0x808080}, {260, 0xFF0000}, {390, 0x0000FF}}, true},
  };
  // Seed 11 makes the twelve random lists repeatable; each has 2 to 10 nodes, and even k gives
  // linear curves.
  std::mt19937 generator(11);
  for (int k = 0; k < 12; ++k) {
    const int count = 2 + static_cast<int>(generator() % 9);
    cases.push_back({k % 2 ? "random smooth" : "random linear", RandomNodes(generator, count), k % 2 == 1});
  }
  return cases;
}

// Node positions hold the node values, segment midpoints the curve at t = 1/2 (an
// even entry: 64 steps per position, two entries per step), and every odd entry the
// mean of its neighbours except at hard edges.
TEST(GradientTable, CurvesMatchTheirEvaluationAtNodesAndMidpoints) {
  for (const TCurveCase& c : CurveCases()) {
    SCOPED_TRACE(c.Name);
    TGradient gradient;
    SetColorNodes(gradient, c.Nodes, c.Smooth);
    const auto table = TableCopy(gradient);
    const int n = static_cast<int>(c.Nodes.size());
    for (int i = 0; i < n; ++i) {
      const TTestNode& node = c.Nodes[static_cast<std::size_t>(i)];
      const TTestNode& next = c.Nodes[static_cast<std::size_t>((i + 1) % n)];
      // A node followed by one at the same position has no segment; the last node always has one,
      // wrapping to the first.
      if (i != n - 1 && next.Position == node.Position) continue;  // no segment of its own
      int length = next.Position - node.Position;
      // The segment from the last node wraps past 400: 390 to 120 is -270 + 400 = 130 positions.
      if (length <= 0) length += 400;
      SCOPED_TRACE(testing::Message() << "segment " << i << " from " << node.Position << " length " << length);
      const std::uint32_t start = table[static_cast<std::size_t>(node.Position * 128)];
      EXPECT_EQ(start & 0xFFFFFF, node.Color);
      // The midpoint entry is the start entry plus half the segment in entries (64 per position),
      // wrapped round the table: the 250-to-260 segment gives 32000 + 640 = 32640.
      const std::size_t middle = static_cast<std::size_t>((node.Position * 128 + length * 64) % kGradientEntries);
      for (int channel = 0; channel < 3; ++channel) {
        // OracleCurve evaluates the same channel curve separately at t = 1/2; the table byte must
        // equal its rounding exactly.
        const double expected = OracleCurve(ChannelNodes(c.Nodes, channel), i, c.Smooth, 0.5);
        EXPECT_EQ(ChannelOf(table[middle], channel), std::lround(expected)) << "channel " << channel;
      }
    }
    // Odd entries must equal the floor of the mean of their two even neighbours, which the shift
    // by one gives.
    for (int e = 1; e < kGradientEntries; e += 2) {
      const std::uint32_t left = table[static_cast<std::size_t>(e - 1)];
      const std::uint32_t right = table[static_cast<std::size_t>((e + 1) % kGradientEntries)];
      bool edge = false;
      // An odd entry is skipped when its right neighbour is a node sharing its position with the
      // previous node, because the hard edge jumps there.
      for (int i = 0; i < n; ++i)
        edge |= (e + 1) % kGradientEntries == c.Nodes[static_cast<std::size_t>(i)].Position * 128 &&
                c.Nodes[static_cast<std::size_t>(i)].Position ==
                    c.Nodes[static_cast<std::size_t>((i + n - 1) % n)].Position;
      if (edge) continue;
      for (int channel = 0; channel < 3; ++channel)
        ASSERT_EQ(ChannelOf(table[static_cast<std::size_t>(e)], channel),
                  (ChannelOf(left, channel) + ChannelOf(right, channel)) >> 1)
            << "entry " << e;
    }
  }
}

// Smooth curves never leave the range of the two nodes they join.
TEST(GradientTable, SmoothCurvesDoNotOvershoot) {
  // Seeded lists of 3 to 8 nodes, smooth curves only.
  std::mt19937 generator(5);
  for (int k = 0; k < 20; ++k) {
    const std::vector<TTestNode> nodes = RandomNodes(generator, 3 + k % 6);
    TGradient gradient;
    SetColorNodes(gradient, nodes, true);
    const auto table = TableCopy(gradient);
    const int n = static_cast<int>(nodes.size());
    for (int i = 0; i < n; ++i) {
      const TTestNode& node = nodes[static_cast<std::size_t>(i)];
      const TTestNode& next = nodes[static_cast<std::size_t>((i + 1) % n)];
      if (i != n - 1 && next.Position == node.Position) continue;
      int length = next.Position - node.Position;
      if (length <= 0) length += 400;
      // The even entries along each segment, wrapped round the table, are walked.
      for (int e = 0; e < length * 128; e += 2) {
        const std::uint32_t entry = table[static_cast<std::size_t>((node.Position * 128 + e) % kGradientEntries)];
        for (int channel = 0; channel < 3; ++channel) {
          // Each channel must stay between its values at the segment's two nodes.
          const int low = std::min(ChannelOf(node.Color, channel), ChannelOf(next.Color, channel));
          const int high = std::max(ChannelOf(node.Color, channel), ChannelOf(next.Color, channel));
          ASSERT_GE(ChannelOf(entry, channel), low) << "segment " << i << " entry " << e;
          ASSERT_LE(ChannelOf(entry, channel), high) << "segment " << i << " entry " << e;
        }
      }
    }
  }
}

TEST(GradientTable, OpacityCurveFillsTheAlphaByte) {
  TGradient gradient;
  TGradientOpacityItems& opacity = gradient.OpacityItems();
  // The batch swaps the opaque default for a linear ramp from 0 at 0 to 255 at 200 before the
  // table is read.
  gradient.BeginUpdate();
  opacity.Clear();
  opacity.AddNode(0, 0);
  opacity.AddNode(200, 255);
  opacity.SetSmooth(false);
  gradient.EndUpdate();
  const auto table = TableCopy(gradient);
  EXPECT_EQ(Alpha(table[0]), 0);
  EXPECT_EQ(Alpha(table[100 * 128]), 128);  // 127.5 rounded
  EXPECT_EQ(Alpha(table[200 * 128]), 255);
  // At 300 the ramp wraps from 255 at 200 down to 0 at 400, so it is halfway again.
  EXPECT_EQ(Alpha(table[300 * 128]), 128);
  // the colour bytes are the colour curves'
  EXPECT_EQ(table[100 * 128] & 0xFFFFFF, 0xFFFFF5u);
}

TEST(GradientTable, FixedSlotsSurviveRefillsAndAreBounded) {
  TGradient gradient;
  // The fixed slots follow the 51200 curve entries: inside at 51200, outside at 51201, background
  // at 51202, then transform solids from 51203 to 52230.
  gradient.SetInsideSolid(0x11223344u);
  gradient.SetOutsideSolid(0x55667788u);
  gradient.SetBackground(0x99AABBCCu);
  gradient.SetTransformSolid(0, 0xFF010203u);
  gradient.SetTransformSolid(kTransformSolidSlots - 1, 0xFF040506u);
  // Transform slot indexes outside 0 to kTransformSolidSlots - 1 throw.
  EXPECT_THROW(gradient.SetTransformSolid(kTransformSolidSlots, 0), std::out_of_range);
  EXPECT_THROW(gradient.SetTransformSolid(-1, 0), std::out_of_range);
  // Both the refill after Invert and a full rebuild run, and the fixed slots must come through
  // both unchanged.
  gradient.ColorItems().Invert();
  gradient.RebuildTable();
  const auto table = TableCopy(gradient);
  EXPECT_EQ(table[51200], 0x11223344u);
  EXPECT_EQ(table[51201], 0x55667788u);
  EXPECT_EQ(table[51202], 0x99AABBCCu);
  EXPECT_EQ(table[51203], 0xFF010203u);
  EXPECT_EQ(table[52230], 0xFF040506u);
}

// Random edits, each followed by a comparison of the partially refilled table with
// a full rebuild.
TEST(GradientTable, PartialRefillEqualsFullRebuildAfterRandomEdits) {
  // The fixed seed makes the 600 random edits repeatable; r(n) draws from 0 to n - 1.
  std::mt19937 generator(20240611);
  auto r = [&](int n) { return static_cast<int>(generator() % static_cast<unsigned>(n)); };
  TGradient gradient;
  SetColorNodes(gradient, RandomNodes(generator, 7), true);
  for (int step = 0; step < 600; ++step) {
    TGradientColorItems& colors = gradient.ColorItems();
    TGradientOpacityItems& opacity = gradient.OpacityItems();
    const int op = r(14);
    SCOPED_TRACE(testing::Message() << "step " << step << " op " << op);
    // Fourteen kinds of edit; caps of 12 colour and 8 opacity nodes keep the lists small, and
    // deletes keep at least one colour node.
    switch (op) {
      case 0:
      case 1:
        if (colors.Count()) colors.SetNodeColor(r(colors.Count()), generator() & 0xFFFFFF);
        break;
      case 2:
      case 3:
        if (colors.Count()) colors.SetNodePosition(r(colors.Count()), r(400));
        break;
      case 4:
        // Insert positions from -200 to 599 exercise the wrap modulo 400.
        if (colors.Count() < 12) colors.Insert(r(800) - 200);
        break;
      case 5:
        if (colors.Count() > 1) colors.Delete(r(colors.Count()));
        break;
      case 6: colors.SetSmooth(r(2) == 0); break;
      case 7: colors.Rotate(r(1000) - 500); break;
      case 8:
        if (opacity.Count()) opacity.SetNodeOpacity(r(opacity.Count()), r(256));
        break;
      case 9:
        if (opacity.Count()) opacity.SetNodePosition(r(opacity.Count()), r(400));
        break;
      case 10: opacity.SetLinked(!opacity.Linked()); break;
      case 11:
        if (opacity.Count() < 8) opacity.Insert(r(400));
        break;
      case 12: {  // several node edits in one update, some directly on the values
        gradient.BeginUpdate();
        for (int k = 0; k < 3 && colors.Count(); ++k) {
          const int index = r(colors.Count());
          if (r(2))
            colors.ColorNode(index).Color().SetValue(0xFF000000u | (generator() & 0xFFFFFF));
          else
            colors.Node(index).Position().SetValue(colors.Node(index).Position().Value() + r(30) - 15);
        }
        gradient.EndUpdate();
        break;
      }
      case 13: opacity.SetSmooth(r(2) == 0); break;
    }
    // The table is fully rebuilt after each comparison, so each step's partial refill starts from
    // a correct table and a mismatch points to that step's edit.
    const auto partial = TableCopy(gradient);
    gradient.RebuildTable();
    const auto full = TableCopy(gradient);
    ASSERT_EQ(partial, full);
  }
}

// ---------------------------------------------------------------- interpolator

// Every table entry lies within one 8-bit step of the interpolated colour at its
// position (entry e stands for x = e / 51200).
TEST(GradientInterpolator, AgreesWithTheTableEverywhere) {
  std::vector<TCurveCase> cases = CurveCases();
  cases.push_back({"hard edge", {{0, 0x000000}, {200, 0xFFFFFF}, {200, 0xFF0000}}, false});
  for (const TCurveCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TGradient gradient;
    SetColorNodes(gradient, c.Nodes, c.Smooth);
    // An extra opacity node of 40 at 150 makes the alpha vary, so channel 3 is tested too.
    gradient.OpacityItems().AddNode(150, 40);
    const auto table = TableCopy(gradient);
    const TGradientInterpolator interpolator(gradient);
    for (int e = 0; e < kGradientEntries; ++e) {
      // Interpolate gives channels in 0..1; scaled by 255, each must be within one step of the
      // table byte.
      const std::array<float, 4> color = interpolator.Interpolate(e / 51200.0);
      for (int channel = 0; channel < 4; ++channel) {
        const double difference =
            std::fabs(color[static_cast<std::size_t>(channel)] * 255.0 -
                      ChannelOf(table[static_cast<std::size_t>(e)], channel));
        ASSERT_LE(difference, 1.0) << "entry " << e << " channel " << channel;
      }
    }
  }
}

TEST(GradientInterpolator, PositionsBeforeTheFirstNodeContinueTheLastSegment) {
  TGradient gradient;
  SetColorNodes(gradient, {{100, 0xFF0000}, {300, 0x0000FF}}, false);
  const TGradientInterpolator interpolator(gradient);
  const auto& segments = interpolator.ColorSegments();
  ASSERT_EQ(segments.size(), 3u);
  // Two nodes give three segments; segment 0 starts one full circle (1.0) before segment 2, so
  // positions before the first node use the last segment shifted back.
  EXPECT_FLOAT_EQ(segments[0].Start, segments[2].Start - 1.0f);
  // from blue at 300 to red at 100 (+400): position 0 is halfway
  const std::array<float, 4> at0 = interpolator.Interpolate(0.0);
  EXPECT_NEAR(at0[0], 0.5, 1e-6);
  EXPECT_NEAR(at0[2], 0.5, 1e-6);
  EXPECT_EQ(at0[3], 1.0f);
}

TEST(GradientInterpolator, ReducesPositionsToTheirFraction) {
  TGradient gradient;
  const TGradientInterpolator interpolator(gradient);
  const auto at = [&](double x) { return interpolator.Interpolate(x); };
  // Only the fraction of the position counts.
  EXPECT_EQ(at(1.25), at(0.25));
  EXPECT_EQ(at(7.25), at(0.25));
  // negative, huge and not-a-number positions read as 0
  EXPECT_EQ(at(-0.75), at(0.0));
  EXPECT_EQ(at(2e9), at(0.0));
  EXPECT_EQ(at(std::nan("")), at(0.0));
  // Position 0.25 is gradient position 100, the default node 0xFFFFF5.
  const std::array<float, 4> node = at(0.25);  // the second default node
  EXPECT_FLOAT_EQ(node[0], 1.0f);
  EXPECT_FLOAT_EQ(node[2], 245.0f / 255.0f);
}

TEST(GradientInterpolator, EmptyListsGiveBlackAndOpaque) {
  TGradient gradient;
  gradient.ColorItems().Clear();
  gradient.OpacityItems().Clear();
  const TGradientInterpolator interpolator(gradient);
  const std::array<float, 4> expected = {0, 0, 0, 1};
  EXPECT_EQ(interpolator.Interpolate(0.3), expected);
  // A default-constructed interpolator, with no gradient, gives the same black opaque colour.
  EXPECT_EQ(TGradientInterpolator().Interpolate(0.3), expected);
}

}  // namespace
}  // namespace zb::test
