// Gradient editing: every operation's caption and effect, linking, rotation (also
// during a frame change), change batching and ids, transparency notices, node HSL
// and the randomizers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

#include "GradientTestSupport.h"
#include "animation/AnimController.h"

namespace zb::test {
namespace {

// One change notice as the test records it: the notice level, the id of the node edited (0 when
// none), the undo caption and whether the gradient's transparency flipped.
struct TRecordedChange {
  int Level;
  int ChangeId;
  std::string Caption;
  bool TransparencyChanged;
  // The defaulted comparison lets whole recorded sequences be compared with EXPECT_EQ.
  bool operator==(const TRecordedChange&) const = default;
};

// Lets gtest print a recorded change when a comparison fails.
std::ostream& operator<<(std::ostream& out, const TRecordedChange& c) {
  return out << "{" << c.Level << ", " << c.ChangeId << ", \"" << c.Caption << "\", " << c.TransparencyChanged
             << "}";
}

class GradientEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every change notice the gradient sends lands in Changes, in order; the caption is copied
    // into a std::string so the record keeps its own text.
    Gradient.SetOnChange([this](const TGradientChange& change) {
      Changes.push_back({change.Level, change.ChangeId, std::string(change.Caption), change.TransparencyChanged});
    });
  }
  // Collects each node's position in list order, for either the colour or the opacity list.
  std::vector<int> Positions(const TGradientItems& items) const {
    std::vector<int> result;
    for (int i = 0; i < items.Count(); ++i) result.push_back(items.NodePosition(i));
    return result;
  }
  std::vector<std::uint32_t> Colors() const {
    std::vector<std::uint32_t> result;
    for (int i = 0; i < Gradient.ColorItems().Count(); ++i)
      result.push_back(Gradient.ColorItems().ColorNode(i).ColorValue() & 0xFFFFFF);
    return result;
  }
  std::vector<int> Opacities() const {
    std::vector<int> result;
    for (int i = 0; i < Gradient.OpacityItems().Count(); ++i)
      result.push_back(Gradient.OpacityItems().OpacityNode(i).Opacity().Value());
    return result;
  }
  TGradientColorItems& ColorItems() { return Gradient.ColorItems(); }
  TGradientOpacityItems& OpacityItems() { return Gradient.OpacityItems(); }

  TGradient Gradient;
  std::vector<TRecordedChange> Changes;
};

// The caption the operation must report, a step that puts a fresh gradient where the operation
// switches something, and the operation itself.
struct TOperationCase {
  const char* Caption;
  std::function<void(TGradient&)> Prepare;
  std::function<void(TGradient&)> Run;
};

TEST_F(GradientEdit, EachOperationIsOneUndoStepWithItsCaption) {
  const auto none = [](TGradient&) {};
  // Smooth Curves and Unlink get a Prepare step that sets the opposite state first, so the
  // operation really switches it.
  const TOperationCase cases[] = {
      {"Insert", none, [](TGradient& g) { g.ColorItems().Insert(50); }},
      {"Delete", none, [](TGradient& g) { g.ColorItems().Delete(1); }},
      {"Clear", none, [](TGradient& g) { g.OpacityItems().Clear(); }},
      {"Invert", none, [](TGradient& g) { g.ColorItems().Invert(); }},
      {"Reverse", none, [](TGradient& g) { g.ColorItems().Reverse(); }},
      {"Adjust Node", none, [](TGradient& g) { g.ColorItems().SetNodeColor(2, 0x123456); }},
      {"Adjust Node", none, [](TGradient& g) { g.ColorItems().SetNodePosition(2, 222); }},
      {"Adjust Node", none, [](TGradient& g) { g.OpacityItems().SetNodeOpacity(0, 10); }},
      {"Rotate", none, [](TGradient& g) { g.ColorItems().Rotate(30); }},
      {"Linear Curves", none, [](TGradient& g) { g.ColorItems().SetSmooth(false); }},
      {"Smooth Curves", [](TGradient& g) { g.ColorItems().SetSmooth(false); },
       [](TGradient& g) { g.ColorItems().SetSmooth(true); }},
      {"Link Color and Opacity", none, [](TGradient& g) { g.OpacityItems().SetLinked(true); }},
      {"Unlink Color and Opacity", [](TGradient& g) { g.OpacityItems().SetLinked(true); },
       [](TGradient& g) { g.OpacityItems().SetLinked(false); }},
      {"Randomize", none,
       [](TGradient& g) {
         // A fixed seed makes the randomized gradient the same on every run.
         std::mt19937 generator(1);
         g.ColorItems().Randomize(TRandomizeKind::Misty, generator);
       }},
      {"Edit Hue", none,
       [](TGradient& g) { g.ColorItems().SetSelectedChannel(TGradientChannel::Hue, 200, "Edit Hue"); }},
      {"Edit Color", none, [](TGradient& g) { g.ColorItems().SetSelectedColor(0x00FF00, "Edit Color"); }},
      {"Edit Opacity", none, [](TGradient& g) { g.OpacityItems().SetSelectedOpacity(7, "Edit Opacity"); }},
  };
  for (const TOperationCase& c : cases) {
    SCOPED_TRACE(c.Caption);
    TGradient gradient;
    // A fresh gradient per case, with the callback installed after Prepare, so only the
    // operation's own notices are captured.
    c.Prepare(gradient);
    std::vector<std::string> captions;
    gradient.SetOnChange([&](const TGradientChange& change) {
      // Each operation here must report at level 3; direct value changes report at level 1, as a
      // later test shows.
      EXPECT_EQ(change.Level, 3);
      captions.emplace_back(change.Caption);
    });
    // Modified is cleared first so the check below proves the operation itself set it.
    gradient.SetModified(false);
    c.Run(gradient);
    // Exactly one notice per operation, even for operations that touch several nodes.
    EXPECT_EQ(captions, std::vector<std::string>{c.Caption});
    EXPECT_TRUE(gradient.Modified());
  }
}

TEST_F(GradientEdit, InsertTakesTheColourShownThereAndKeepsOrder) {
  // Insert takes the colour already shown at 150, so the table at 150 is the same after the
  // insert.
  const std::uint32_t shown = Gradient.ColorAt(150);
  // Insert returns the index the new node took: after the nodes at 0 and 100.
  EXPECT_EQ(ColorItems().Insert(150), 2);
  EXPECT_EQ(Positions(ColorItems()), (std::vector<int>{0, 100, 150, 200, 300}));
  EXPECT_EQ(ColorItems().ColorNode(2).ColorValue(), shown | 0xFF000000u);
  EXPECT_EQ(Gradient.ColorAt(150), shown);
  // modulo 400, after every node whose position is not greater
  EXPECT_EQ(ColorItems().Insert(500), 2);
  EXPECT_EQ(Positions(ColorItems()), (std::vector<int>{0, 100, 100, 150, 200, 300}));
  EXPECT_EQ(ColorItems().Insert(-400), 1);
  // the opacity list is untouched while not linked
  EXPECT_EQ(OpacityItems().Count(), 1);
  // The opacity insert at 200 takes the opacity shown there, 255 from the single opaque node.
  EXPECT_EQ(OpacityItems().Insert(200), 1);
  EXPECT_EQ(Opacities(), (std::vector<int>{255, 255}));
}

TEST_F(GradientEdit, LinkedListsInsertDeleteClearAndInvertTogether) {
  // Linking gives one opacity node per colour node, so index 1 is the node at 100.
  OpacityItems().SetLinked(true);
  OpacityItems().SetNodeOpacity(1, 100);
  // Inserting on the colour list adds an opacity node at the same position; deleting on the
  // opacity list removes the colour node too.
  ColorItems().Insert(50);
  EXPECT_EQ(OpacityItems().Count(), 5);
  EXPECT_EQ(Positions(OpacityItems()), (std::vector<int>{0, 50, 100, 200, 300}));
  OpacityItems().Delete(0);
  EXPECT_EQ(ColorItems().Count(), 4);
  EXPECT_EQ(Positions(ColorItems()), (std::vector<int>{50, 100, 200, 300}));
  // The node set to 100 moved from index 1 to 2 on the insert and back to 1 on the delete at 0, so
  // the value followed its node.
  EXPECT_EQ(Opacities()[1], 100);
  ColorItems().Invert();
  // Invert flips both lists when linked: opacity 255 - 100 = 155, and each colour channel becomes
  // 255 minus itself.
  EXPECT_EQ(Opacities()[1], 155);
  EXPECT_EQ(Colors()[1], 0x00000Au);  // 0xFFFFF5 inverted
  ColorItems().Clear();
  EXPECT_EQ(OpacityItems().Count(), 0);
}

TEST_F(GradientEdit, UnlinkedInvertTouchesOneList) {
  ColorItems().Invert();
  // Each default colour becomes its 255 complement, 0x000085 becoming 0xFFFF7A, while the opacity
  // list keeps 255.
  EXPECT_EQ(Colors(), (std::vector<std::uint32_t>{0xFFFF7A, 0x00000A, 0x004AFF, 0x63FFFF}));
  EXPECT_EQ(Opacities(), std::vector<int>{255});
  OpacityItems().Invert();
  EXPECT_EQ(Opacities(), std::vector<int>{0});
  EXPECT_EQ(Colors()[0], 0xFFFF7Au);
}

TEST_F(GradientEdit, ReverseMirrorsPositionsAndHardEdges) {
  // Reverse maps position p to 399 - p and re-sorts: 0, 100, 200, 300 become 399, 299, 199, 99, so
  // the colours come out in reverse order.
  ColorItems().Reverse();
  EXPECT_EQ(Positions(ColorItems()), (std::vector<int>{99, 199, 299, 399}));
  EXPECT_EQ(Colors(), (std::vector<std::uint32_t>{0x9C0000, 0xFFB500, 0xFFFFF5, 0x000085}));
  // Two nodes at 200 form a hard edge: white arriving, red leaving.
  SetColorNodes(Gradient, {{0, 0x000000}, {200, 0xFFFFFF}, {200, 0xFF0000}}, false);
  ColorItems().Reverse();
  // white left of the edge, red right of it before; mirrored now
  EXPECT_EQ(Positions(ColorItems()), (std::vector<int>{199, 199, 399}));
  EXPECT_EQ(Colors(), (std::vector<std::uint32_t>{0xFF0000, 0xFFFFFF, 0x000000}));
  // The table entry at the edge holds the colour leaving it, now white as the second node at 199.
  EXPECT_EQ(Gradient.ColorAt(199), 0xFFFFFFFFu);
}

TEST_F(GradientEdit, MovingANodeKeepsTheListSorted) {
  // A reference taken before the move; the address check below shows the node object itself was
  // moved in the list, not recreated.
  TGradientNode& moved = ColorItems().Node(0);
  // SetNodePosition returns the node's new index in the re-sorted list: 250 lands after 200.
  EXPECT_EQ(ColorItems().SetNodePosition(0, 250), 2);
  EXPECT_EQ(&ColorItems().Node(2), &moved);
  EXPECT_EQ(Positions(ColorItems()), (std::vector<int>{100, 200, 250, 300}));
  // onto another node's position: placed by the stable order of the list
  EXPECT_EQ(ColorItems().SetNodePosition(3, 100), 1);
  EXPECT_EQ(Positions(ColorItems()), (std::vector<int>{100, 100, 200, 250}));
  // The node at 100 moves to -166 + 400 = 234, between 200 and 250, at index 2.
  EXPECT_EQ(ColorItems().SetNodePosition(0, -166), 2);  // 234, between 200 and 250
  // Indexes outside a list throw std::out_of_range: 4 on a four-node list, -1, and 1 on the single
  // opacity node.
  EXPECT_THROW(ColorItems().SetNodePosition(4, 0), std::out_of_range);
  EXPECT_THROW(ColorItems().Delete(-1), std::out_of_range);
  EXPECT_THROW(OpacityItems().SetNodeOpacity(1, 0), std::out_of_range);
}

TEST_F(GradientEdit, RepeatedEditsOfOneNodeCarryItsId) {
  // Ids are nonzero and differ between nodes, so a notice's id tells which node an edit touched.
  const int first = ColorItems().Node(1).Id();
  const int second = ColorItems().Node(2).Id();
  ASSERT_NE(first, 0);
  ASSERT_NE(first, second);
  // Each single-node edit reports that node's id, the same id for both edits of node 1.
  ColorItems().SetNodeColor(1, 0x010101);
  ColorItems().SetNodeColor(1, 0x020202);
  ColorItems().SetNodeColor(2, 0x030303);
  Gradient.BeginUpdate();  // two nodes in one step: no id
  ColorItems().SetNodeColor(1, 0x040404);
  ColorItems().SetNodeColor(2, 0x050505);
  Gradient.EndUpdate();
  ColorItems().Invert();  // not a node edit
  const std::vector<TRecordedChange> expected = {{3, first, "Adjust Node", false},
                                                 {3, first, "Adjust Node", false},
                                                 {3, second, "Adjust Node", false},
                                                 {3, 0, "Adjust Node", false},
                                                 {3, 0, "Invert", false}};
  EXPECT_EQ(Changes, expected);
}

TEST_F(GradientEdit, DirectValueChangesRefillTheTableWithoutAnUndoStep) {
  // The value is set on the node's property itself, not through the list's edit methods.
  ColorItems().ColorNode(1).Color().SetValue(0xFF102030u);
  EXPECT_EQ(Gradient.ColorAt(100), 0xFF102030u);
  ColorItems().Node(1).Position().SetValue(120);
  EXPECT_EQ(Gradient.ColorAt(120), 0xFF102030u);
  // Direct changes report at level 1 with no caption or id and leave Modified unset, yet ColorAt
  // already shows the new colour at 100 and, after the move, at 120.
  const std::vector<TRecordedChange> expected = {{1, 0, "", false}, {1, 0, "", false}};
  EXPECT_EQ(Changes, expected);
  EXPECT_FALSE(Gradient.Modified());
}

TEST_F(GradientEdit, NestedUpdatesNotifyOnceAtTheEnd) {
  // No notice is sent between BeginUpdate and EndUpdate; EndUpdate sends one level 3 notice for
  // all three edits, flagged as a transparency change because opacity 200 is below 255.
  Gradient.BeginUpdate();
  ColorItems().Insert(10);
  ColorItems().SetSmooth(false);
  OpacityItems().SetNodeOpacity(0, 200);
  EXPECT_TRUE(Changes.empty());
  Gradient.EndUpdate();
  ASSERT_EQ(Changes.size(), 1u);
  EXPECT_EQ(Changes[0].Level, 3);
  EXPECT_TRUE(Changes[0].TransparencyChanged);
  Gradient.EndUpdate();  // unmatched: ignored
  EXPECT_EQ(Changes.size(), 1u);
}

TEST_F(GradientEdit, TransparencyFollowsTheLowestOpacity) {
  // Each step sets the only opacity node; Transparent is the expected HasTransparency and Notice
  // whether that step's notice flags a change of it.
  struct TStep {
    int Opacity;
    bool Transparent;
    bool Notice;
  };
  // Traced: 255 on an opaque gradient, no flip; 254 turns it transparent, flagged; 0 keeps it
  // transparent, not flagged; 255 makes it opaque again, flagged. Every step, even the first,
  // which sets the value it already had, sends exactly one notice.
  const TStep steps[] = {{255, false, false}, {254, true, true}, {0, true, false}, {255, false, true}};
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Opacity);
    Changes.clear();
    OpacityItems().SetNodeOpacity(0, step.Opacity);
    EXPECT_EQ(Gradient.HasTransparency(), step.Transparent);
    ASSERT_EQ(Changes.size(), 1u);
    EXPECT_EQ(Changes[0].TransparencyChanged, step.Notice);
  }
  // A node below 255 makes the gradient transparent; with no opacity nodes at all it is opaque.
  OpacityItems().AddNode(10, 17);
  EXPECT_TRUE(Gradient.HasTransparency());
  OpacityItems().Clear();
  EXPECT_FALSE(Gradient.HasTransparency());
}

TEST_F(GradientEdit, RotationMovesEveryNode) {
  // Rotate takes the new total rotation, not a step: 50 moves every node by 50 from rotation 0.
  ColorItems().Rotate(50);
  EXPECT_EQ(Positions(ColorItems()), (std::vector<int>{50, 150, 250, 350}));
  EXPECT_EQ(ColorItems().Rotation().Value(), 50);
  ColorItems().Rotate(-100);  // by -150: the first node wraps to the end
  EXPECT_EQ(Positions(ColorItems()), (std::vector<int>{0, 100, 200, 300}));
  // After the wrap the node holding 0x000085 sits at 300, so the colours shift one place in list
  // order.
  EXPECT_EQ(Colors(), (std::vector<std::uint32_t>{0xFFFFF5, 0xFFB500, 0x9C0000, 0x000085}));
  // the unlinked opacity nodes keep their own rotation
  EXPECT_EQ(Positions(OpacityItems()), std::vector<int>{0});
  OpacityItems().Rotate(30);
  EXPECT_EQ(Positions(OpacityItems()), std::vector<int>{30});
  // The opacity rotation leaves the colour rotation at -100.
  EXPECT_EQ(ColorItems().Rotation().Value(), -100);
}

TEST_F(GradientEdit, LinkedOpacityNodesShareRotationAndPositions) {
  OpacityItems().SetLinked(true);
  // Linked lists share one rotation object, as the address comparison shows, so rotating either
  // list moves both.
  EXPECT_EQ(&OpacityItems().Rotation(), &ColorItems().Rotation());
  OpacityItems().Rotate(10);
  EXPECT_EQ(Positions(ColorItems()), (std::vector<int>{10, 110, 210, 310}));
  EXPECT_EQ(Positions(OpacityItems()), (std::vector<int>{10, 110, 210, 310}));
  // Moving a colour node moves its linked opacity node: 10 goes to 390 and both lists re-sort the
  // same way.
  ColorItems().SetNodePosition(0, 390);
  EXPECT_EQ(Positions(OpacityItems()), (std::vector<int>{110, 210, 310, 390}));
  // The curve kind is shared while linked.
  OpacityItems().SetSmooth(false);
  EXPECT_FALSE(ColorItems().Smooth());
  // unlinking copies positions, rotation and curve kind
  OpacityItems().SetLinked(false);
  EXPECT_EQ(Positions(OpacityItems()), (std::vector<int>{110, 210, 310, 390}));
  EXPECT_EQ(OpacityItems().Rotation().Value(), 10);
  EXPECT_FALSE(OpacityItems().Smooth());
  // After unlinking the lists are independent: the colour rotation no longer moves opacity nodes,
  // and the opacity curve kind no longer changes the colour one.
  ColorItems().Rotate(20);
  EXPECT_EQ(Positions(OpacityItems()), (std::vector<int>{110, 210, 310, 390}));
  OpacityItems().SetSmooth(true);
  EXPECT_FALSE(ColorItems().Smooth());
}

TEST_F(GradientEdit, LinkingBuildsOneOpacityNodePerColourNode) {
  // The batch replaces the single opacity node with a linear ramp from 0 at 0 to 255 at 200 before
  // linking reads it.
  Gradient.BeginUpdate();
  OpacityItems().Clear();
  OpacityItems().AddNode(0, 0);
  OpacityItems().AddNode(200, 255);
  OpacityItems().SetSmooth(false);
  Gradient.EndUpdate();
  // Only colour node 2 is selected, so the check below shows the opacity nodes copy the selection.
  ColorItems().Node(0).SetSelected(false);
  ColorItems().Node(2).SetSelected(true);
  OpacityItems().SetLinked(true);
  EXPECT_TRUE(OpacityItems().Linked());
  // Each new opacity node takes the old opacity curve's value at its colour node's position: 0 at
  // 0, 127.5 rounded to 128 at 100, 255 at 200, and 128 at 300, halfway down the wrapping ramp
  // from 255 at 200 to 0 at 400.
  EXPECT_EQ(Opacities(), (std::vector<int>{0, 128, 255, 128}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(OpacityItems().Node(i).Selected(), i == 2) << i;
  // the table's alpha is that of the same curve through the new nodes
  EXPECT_EQ(Alpha(Gradient.ColorAt(100)), 128);
}

// A frame change moves the keyed rotation without moving the nodes (their own keys
// place them); an edit of the rotation moves them.
TEST_F(GradientEdit, RotationKeysDoNotMoveNodesDuringAFrameChange) {
  // A gradient built with an animation controller, so its values can carry keys and follow frame
  // changes.
  TAnimationController controller;
  TGradient gradient(&controller);
  std::vector<int> levels;
  gradient.SetOnChange([&](const TGradientChange& change) { levels.push_back(change.Level); });
  // SetText returns false for text it cannot take; both keyed values must be accepted for the
  // checks below to mean anything.
  ASSERT_TRUE(gradient.ColorItems().Rotation().SetText("0@#0LL100@#1440"));  // frames 1 and 10
  ASSERT_TRUE(gradient.ColorItems().ColorNode(1).Color().SetText("4294901760@#0LL4278190335@#1440"));
  // Notices from setting the keys are dropped, so only those of the frame change are checked.
  levels.clear();
  controller.SetCurrentFrame(10);
  // The frame change sets the rotation to its keyed value but leaves the positions at 0, 100, 200
  // and 300.
  EXPECT_EQ(gradient.ColorItems().Rotation().Value(), 100);
  EXPECT_EQ(Positions(gradient.ColorItems()), (std::vector<int>{0, 100, 200, 300}));
  EXPECT_EQ(gradient.ColorAt(100), 0xFF0000FFu);  // the keyed colour at frame 10
  EXPECT_FALSE(levels.empty());
  // Every frame-change notice is level 1, so none of them is an undo step.
  for (const int level : levels) EXPECT_EQ(level, 1);
  // Rotate moves nodes by the difference from the current rotation: 120 - 100 = 20.
  gradient.ColorItems().Rotate(120);
  EXPECT_EQ(Positions(gradient.ColorItems()), (std::vector<int>{20, 120, 220, 320}));
}

TEST_F(GradientEdit, SelectedChannelsAreSetDirectlyOrThroughHsl) {
  struct TChannelCase {
    TGradientChannel Channel;
    int Value;
    std::uint32_t Expected;
  };
  // Traced from (200, 0, 0): Green 300 is clamped to 255, Blue -5 to 0 so nothing changes, Hue 500
  // is clamped to 359 and gives 0xC80004 as hue 359 does in the NodeHsl cases, Lightness 50 halves
  // the red, and Saturation 0 leaves the grey of lightness 100, 0x646464.
  const TChannelCase cases[] = {
      {TGradientChannel::Red, 17, 0x110000},        {TGradientChannel::Green, 300, 0xC8FF00},
      {TGradientChannel::Blue, -5, 0xC80000},       {TGradientChannel::Hue, 120, 0x00C800},
      {TGradientChannel::Hue, 500, 0xC80004},       {TGradientChannel::Lightness, 50, 0x640000},
      {TGradientChannel::Saturation, 0, 0x646464},
  };
  for (const TChannelCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Channel));
    SCOPED_TRACE(c.Value);
    TGradient gradient;
    gradient.ColorItems().SetNodeColor(1, 0xC80000);  // (200, 0, 0): hue 0, saturation 255, lightness 100
    // The default selects node 0; it is deselected so only node 1 is edited.
    gradient.ColorItems().Node(0).SetSelected(false);
    gradient.ColorItems().Node(1).SetSelected(true);
    gradient.ColorItems().SetSelectedChannel(c.Channel, c.Value, "Edit");
    EXPECT_EQ(gradient.ColorItems().ColorNode(1).ColorValue(), 0xFF000000u | c.Expected);
    EXPECT_EQ(gradient.ColorItems().ColorNode(0).ColorValue(), 0xFF000085u);  // not selected
  }
}

TEST(NodeHsl, ConvertsLikeTheIntegerFormula) {
  struct THslCase {
    THslColor Hsl;
    std::uint32_t Rgb;
  };
  // Each case pairs an integer hue (0..359), saturation and lightness (0..255) with the exact
  // colour the conversion must give; full saturation at lightness 128 gives 0xFF0101, not pure
  // red.
  const THslCase cases[] = {
      {{0, 0, 0}, 0x000000},       {{200, 0, 77}, 0x4D4D4D},   {{0, 255, 255}, 0xFFFFFF},
      {{0, 255, 128}, 0xFF0101},   {{30, 255, 128}, 0xFF8001}, {{120, 255, 64}, 0x008000},
      {{180, 128, 200}, 0xACE4E4}, {{359, 255, 100}, 0xC80004}, {{270, 100, 150}, 0x966CC0},
  };
  for (const THslCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Hsl.Hue << "," << c.Hsl.Saturation << "," << c.Hsl.Lightness);
    EXPECT_EQ(NodeHslToColor(c.Hsl), 0xFF000000u | c.Rgb);
  }
  // out-of-range arguments are clamped
  EXPECT_EQ(NodeHslToColor({-20, 300, 128}), NodeHslToColor({0, 255, 128}));
}

// Every colour: an integer hue has 360 steps, so the middle channel of a colour
// with a wide range can move by up to 3.
TEST(NodeHsl, ColourToHslRoundTripsWithinThree) {
  // worst holds the largest difference seen in any channel over all 16777216 colours.
  int worst = 0;
  for (int r = 0; r < 256; ++r)
    for (int g = 0; g < 256; ++g)
      for (int b = 0; b < 256; ++b) {
        const std::uint32_t color = static_cast<std::uint32_t>(r << 16 | g << 8 | b);
        const THslColor hsl = NodeColorToHsl(color);
        // Every component must lie in its range: hue 0..359, saturation and lightness 0..255.
        ASSERT_TRUE(hsl.Hue >= 0 && hsl.Hue < 360 && hsl.Saturation >= 0 && hsl.Saturation < 256 &&
                    hsl.Lightness >= 0 && hsl.Lightness < 256);
        const std::uint32_t back = NodeHslToColor(hsl);
        for (int channel = 0; channel < 3; ++channel)
          worst = std::max(worst, std::abs(ChannelOf(back, channel) - ChannelOf(color, channel)));
      }
  EXPECT_LE(worst, 3);
  for (int v = 0; v < 256; ++v) {
    const std::uint32_t gray = static_cast<std::uint32_t>(v * 0x010101);
    // Greys have hue 0, saturation 0 and lightness equal to the channel value, and convert back
    // exactly.
    EXPECT_EQ(NodeColorToHsl(gray), (THslColor{0, 0, v}));
    EXPECT_EQ(NodeHslToColor(NodeColorToHsl(gray)), 0xFF000000u | gray);
  }
  EXPECT_EQ(NodeColorToHsl(0x00FF00).Hue, 120);
  EXPECT_EQ(NodeColorToHsl(0x0000FF).Hue, 240);
  EXPECT_EQ(NodeColorToHsl(0xFF00FF).Hue, 300);
}

// ---------------------------------------------------------------- randomizers

struct TRandomizeCase {
  // The randomizer kind, and whether the opacity list is linked before randomizing.
  TRandomizeKind Kind;
  bool Linked;
};

class GradientRandomize : public ::testing::TestWithParam<TRandomizeCase> {};

// Misty runs only unlinked, Plain and Bright both ways.
INSTANTIATE_TEST_SUITE_P(Kinds, GradientRandomize,
                         ::testing::Values(TRandomizeCase{TRandomizeKind::Plain, false},
                                           TRandomizeCase{TRandomizeKind::Misty, false},
                                           TRandomizeCase{TRandomizeKind::Bright, false},
                                           TRandomizeCase{TRandomizeKind::Plain, true},
                                           TRandomizeCase{TRandomizeKind::Bright, true}));

TEST_P(GradientRandomize, DrawsPositionsAndColoursFromTheGenerator) {
  const TRandomizeCase c = GetParam();
  std::vector<std::uint32_t> previousColors;
  // Seed 7 twice checks repeatability; 8 and 9 must each differ from the gradient just before.
  for (const unsigned seed : {7u, 7u, 8u, 9u}) {
    TGradient gradient;
    // A rotation of 33 is set first so the check that Randomize leaves rotation 0 is meaningful.
    gradient.ColorItems().Rotate(33);
    gradient.OpacityItems().SetLinked(c.Linked);
    std::mt19937 generator(seed);
    gradient.ColorItems().Randomize(c.Kind, generator);
    TGradientColorItems& colors = gradient.ColorItems();
    ASSERT_GE(colors.Count(), 3);
    EXPECT_EQ(colors.Rotation().Value(), 0);
    // The first node lies below 40, each step is 40 to 189 positions, and the last node is close
    // enough to 400 that one more step of up to 189 would pass the end.
    EXPECT_LT(colors.NodePosition(0), 40);
    for (int i = 1; i < colors.Count(); ++i) {
      const int step = colors.NodePosition(i) - colors.NodePosition(i - 1);
      EXPECT_TRUE(step >= 40 && step < 190) << step;
    }
    EXPECT_GE(colors.NodePosition(colors.Count() - 1) + 189, 400);  // no room for another node
    std::vector<std::uint32_t> values;
    for (int i = 0; i < colors.Count(); ++i) {
      // Only the first node is selected after randomizing.
      EXPECT_EQ(colors.Node(i).Selected(), i == 0);
      const std::uint32_t color = colors.ColorNode(i).ColorValue();
      values.push_back(color);
      const int r = Red(color), g = Green(color), b = Blue(color);
      // Misty alternates dark nodes (every channel below 128) at even indexes with light ones
      // (every channel 192 or more) at odd indexes; Plain gets no colour check.
      if (c.Kind == TRandomizeKind::Misty) {
        if (i % 2) {
          EXPECT_TRUE(r >= 192 && g >= 192 && b >= 192) << i;
        } else {
          EXPECT_TRUE(r < 128 && g < 128 && b < 128) << i;
        }
      } else if (c.Kind == TRandomizeKind::Bright) {
        // dark counts channels below 64; on odd nodes the count of channels at 192 or more must
        // reach 3 - dark, so with one dark channel the other two are bright.
        const int dark = (r < 64) + (g < 64) + (b < 64);
        EXPECT_GE(dark, 1) << i;  // at least one channel pulled down
        if (i % 2) {
          EXPECT_GE((r >= 192) + (g >= 192) + (b >= 192), 3 - dark) << i;
        } else {
          EXPECT_TRUE(r < 128 && g < 128 && b < 128) << i;
        }
      }
    }
    // Linked, randomizing colours also builds opacity nodes at the same positions with at least
    // one below 255; unlinked, the single opacity node stays.
    if (c.Linked) {
      ASSERT_EQ(gradient.OpacityItems().Count(), colors.Count());
      bool variedOpacity = false;
      for (int i = 0; i < colors.Count(); ++i) {
        EXPECT_EQ(gradient.OpacityItems().NodePosition(i), colors.NodePosition(i));
        variedOpacity |= gradient.OpacityItems().OpacityNode(i).Opacity().Value() != 255;
      }
      EXPECT_TRUE(variedOpacity);
    } else {
      EXPECT_EQ(gradient.OpacityItems().Count(), 1);
    }
    // previousColors holds the previous seed's colours; the first run has none to compare.
    if (seed == 7u && !previousColors.empty()) {
      EXPECT_EQ(values, previousColors);  // the same seed gives the same gradient
    } else if (!previousColors.empty()) {
      EXPECT_NE(values, previousColors);
    }
    previousColors = values;
  }
}

// Randomizing the opacity list alone alternates opacities as Misty does colours and leaves the
// four default colour nodes alone.
TEST(GradientRandomizeOpacity, UnlinkedOpacityListGetsRandomOpacities) {
  TGradient gradient;
  std::mt19937 generator(3);
  gradient.OpacityItems().Randomize(TRandomizeKind::Misty, generator);
  TGradientOpacityItems& opacity = gradient.OpacityItems();
  ASSERT_GE(opacity.Count(), 3);
  for (int i = 0; i < opacity.Count(); ++i) {
    const int value = opacity.OpacityNode(i).Opacity().Value();
    if (i % 2) {
      EXPECT_GE(value, 192);
    } else {
      EXPECT_LT(value, 128);
    }
  }
  EXPECT_EQ(gradient.ColorItems().Count(), 4);
  // The even opacity nodes below 128 make the gradient transparent.
  EXPECT_TRUE(gradient.HasTransparency());
}

}  // namespace
}  // namespace zb::test
