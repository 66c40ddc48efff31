/*
 * Tests the animation controller's timing, its frame and key-frame bookkeeping, and the change
 * reports it sends. Ordinal values register with the controller through a recording owner. Each
 * fixture test builds a controller, hooks OnChange and OnBeginUpdate to record every report, then
 * drives the controller through key edits, frame moves and update batches. Later tests cover
 * owners that free values or move the frame from inside a notification. They also cover moving a
 * value between controllers, and the dummy controller that a value falls back to when it has no
 * controller of its own.
 */
#include "animation/AnimController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AnimTestSupport.h"
#include "animation/AnimOrdinals.h"

namespace zb {
namespace {

using test::DescribeKeys;
using test::TRecordingOwner;

// A controller with a recorder of its OnChange reports and an ordinal value on it (the
// ordinal needs no arbitrary precision, so these tests exercise the controller alone).
class ControllerFixture : public ::testing::Test {
 protected:
  // The hooks are set in the constructor so every report from the first call on is recorded as a
  // (code, caption) pair. The code is cast to int so expectations can compare plain pairs.
  ControllerFixture() {
    Controller.OnChange = [this](TAnimationChangeCode code, const std::string& caption) {
      Reports.emplace_back(static_cast<int>(code), caption);
    };
    Controller.OnBeginUpdate = [this] { ++BeginUpdates; };
  }
  // Values made here register with the controller through Owner and are clamped to -1000..1000,
  // well beyond the 0..100 the tests use.
  std::unique_ptr<TAnimatedOrdinal> MakeValue(int value = 0) {
    return std::make_unique<TAnimatedOrdinal>(&Owner, value, -1000, 1000);
  }

  // Controller is declared before Owner, so it is built first and destroyed last. Owner's
  // initializer takes its address.
  TAnimationController Controller;
  TRecordingOwner Owner{&Controller};
  std::vector<std::pair<int, std::string>> Reports;
  int BeginUpdates = 0;
};

// At 160 ticks per frame and 30 fps, a second is 4800 ticks. 4800 * 3 / 160 = 90 frames is three
// seconds, times 86400 is three days, and the +1 is there because frame 1 starts at tick 0.
TEST_F(ControllerFixture, NewControllerHasDefaultTiming) {
  EXPECT_EQ(Controller.FrameCount(), 100);
  EXPECT_EQ(Controller.CurrentFrame(), 1);
  EXPECT_EQ(Controller.TicksPerFrame(), 160);
  EXPECT_DOUBLE_EQ(Controller.FrameRate(), 30.0);
  EXPECT_EQ(Controller.FrameToTime(1), 0);
  EXPECT_EQ(Controller.FrameToTime(2), 160);
  EXPECT_FALSE(Controller.AnimationMode());
  EXPECT_FALSE(Controller.IsAnimating());
  EXPECT_DOUBLE_EQ(Controller.FrameToDays(4800 * 3 / 160 * 60 * 60 * 24 + 1), 3.0);
}

// Frame 1 starts at tick 0, so frame = time / 160 + 1 and the remainder is time % 160. For
// example, 327 is 2 whole frames plus 7 ticks, which gives frame 3 with remainder 7.
TEST_F(ControllerFixture, TimeToFrameKeepsTheRemainder) {
  std::int64_t remainder = -1;
  EXPECT_EQ(Controller.TimeToFrame(0, remainder), 1);
  EXPECT_EQ(remainder, 0);
  EXPECT_EQ(Controller.TimeToFrame(159, remainder), 1);
  EXPECT_EQ(remainder, 159);
  EXPECT_EQ(Controller.TimeToFrame(320 + 7, remainder), 3);
  EXPECT_EQ(remainder, 7);
}

// Keys keep their tick time when the rate changes; only their frame moves. At 30 fps, 4800 ticks
// is frame 4800 / 160 + 1 = 31. At 25 fps a frame is 4800 / 25 = 192 ticks, so the key is on frame
// 4800 / 192 + 1 = 26, and the key-frame table entry moves from 31 to 26.
TEST_F(ControllerFixture, FrameRateMovesKeysThatKeepTheirTimes) {
  auto value = MakeValue();
  ASSERT_TRUE(value->SetText("\"1@#0LL2@#4800\""));
  EXPECT_EQ(value->Keys(1).Frame(), 31);
  EXPECT_EQ(Controller.KeyFrameCount(31), 1);

  Reports.clear();
  Controller.SetFrameRate(25);
  EXPECT_EQ(Controller.TicksPerFrame(), 192);
  EXPECT_EQ(value->Keys(1).Time(), 4800);
  EXPECT_EQ(value->Keys(1).Frame(), 26);
  EXPECT_EQ(Controller.KeyFrameCount(26), 1);
  EXPECT_EQ(Controller.KeyFrameCount(31), 0);
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0], std::make_pair(3, std::string("Frame Rate")));

  // Same rate again: nothing happens. Rates are never below 0.001 fps, ticks never below 1.
  Controller.SetFrameRate(25);
  EXPECT_EQ(Reports.size(), 1u);
  // A rate of 0 is raised to 0.001 fps, giving 4800 / 0.001 = 4800000 ticks per frame.
  Controller.SetFrameRate(0);
  EXPECT_EQ(Controller.TicksPerFrame(), 4800000);
  Controller.SetTicksPerFrame(-5);
  EXPECT_EQ(Controller.TicksPerFrame(), 1);
}

// The second key at tick 12640 is on frame 12640 / 160 + 1 = 80. Shrinking to 50 frames clamps the
// current frame and drops frame 80 from the table, but the key itself is not deleted.
TEST_F(ControllerFixture, FrameCountClampsTheCurrentFrame) {
  auto value = MakeValue();
  ASSERT_TRUE(value->SetText("\"0@#0LL100@#12640\""));  // frames 1 and 80
  Controller.SetCurrentFrame(80);
  EXPECT_EQ(value->Value(), 100);
  Reports.clear();
  Controller.SetFrameCount(50);
  EXPECT_EQ(Controller.FrameCount(), 50);
  EXPECT_EQ(Controller.CurrentFrame(), 50);
  EXPECT_LT(value->Value(), 100);  // the value follows the new current frame
  EXPECT_EQ(Controller.KeyFrameCount(80), 0);
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0], std::make_pair(3, std::string("Frames")));
  // Growing again brings the key at frame 80 back into the table.
  Controller.SetFrameCount(100);
  EXPECT_EQ(Controller.KeyFrameCount(80), 1);
}

// 500 is clamped to the frame count, 100, and -3 is clamped to frame 1.
TEST_F(ControllerFixture, CurrentFrameIsClampedAndReported) {
  Controller.SetCurrentFrame(500);
  EXPECT_EQ(Controller.CurrentFrame(), 100);
  Controller.SetCurrentFrame(-3);
  EXPECT_EQ(Controller.CurrentFrame(), 1);
  Reports.clear();
  Controller.SetCurrentFrame(1);  // unchanged: no report
  EXPECT_TRUE(Reports.empty());
}

// Codes are compared as numbers. A frame change right after another frame change reports 2, while
// one after a key change reports 3 again. Entering animation mode reports 1 with no caption, and
// an update batch with nothing in it reports 0 with the EndUpdate caption.
TEST_F(ControllerFixture, ChangeCodesMergeConsecutiveFrameChanges) {
  auto value = MakeValue();
  Controller.SetCurrentFrame(2);
  Controller.SetCurrentFrame(3);
  value->SetText("\"1@#0\"");  // a key change
  Controller.SetCurrentFrame(4);
  Controller.SetAnimationMode(true);
  Controller.BeginUpdate();
  Controller.EndUpdate("Nothing");
  const std::vector<std::pair<int, std::string>> expected = {
      {3, "Frame Change"}, {2, "Frame Change"}, {3, "Key Change"}, {3, "Frame Change"}, {1, ""}, {0, "Nothing"},
  };
  EXPECT_EQ(Reports, expected);
}

// Nested BeginUpdate calls raise OnBeginUpdate only once. All reports are held until the outermost
// EndUpdate, which sends a single report with the frame change's code and that call's caption.
TEST_F(ControllerFixture, UpdatesBatchStepsIntoOneReport) {
  auto value = MakeValue();
  Controller.BeginUpdate();
  Controller.BeginUpdate();
  Controller.SetAnimationMode(true);  // plain
  Controller.SetCurrentFrame(5);      // a frame change replaces the plain change
  Controller.SetAnimationMode(false);  // a plain change does not replace a pending step
  Controller.EndUpdate();
  EXPECT_TRUE(Reports.empty());
  Controller.EndUpdate("Edit");
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0], std::make_pair(3, std::string("Edit")));
  EXPECT_EQ(BeginUpdates, 1);
  // An unbalanced EndUpdate is ignored.
  Controller.EndUpdate();
  EXPECT_EQ(Reports.size(), 1u);
}

// With no keys, the next key frame is FrameCount + 1 = 101 and the previous one is 0. Tick 1440 is
// frame 10 and tick 3040 is frame 20. The table counts keys per frame across all registered
// values.
TEST_F(ControllerFixture, NextAndPreviousKeyFrames) {
  EXPECT_EQ(Controller.NextKeyFrame(), 101);
  EXPECT_EQ(Controller.PreviousKeyFrame(), 0);
  auto first = MakeValue();
  auto second = MakeValue();
  ASSERT_TRUE(first->SetText("\"1@#1440LL2@#3040\""));  // frames 10 and 20
  ASSERT_TRUE(second->SetText("\"1@#1440\""));          // frame 10 again
  EXPECT_EQ(Controller.KeyFrameCount(10), 2);
  Controller.SetCurrentFrame(15);
  EXPECT_EQ(Controller.NextKeyFrame(), 20);
  EXPECT_EQ(Controller.PreviousKeyFrame(), 10);
  Controller.SetCurrentFrame(20);
  // From frame 20 itself no later key exists, so the key on the current frame does not count and
  // 101 comes back.
  EXPECT_EQ(Controller.NextKeyFrame(), 101);
  const std::vector<TAnimationGlobalKey> keys = Controller.GlobalKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].Frame, 10);
  EXPECT_EQ(keys[0].Count, 2);
  EXPECT_EQ(keys[1].Frame, 20);
  EXPECT_EQ(keys[1].Count, 1);

  // Deleting keys and destroying values keep the table right.
  second.reset();
  EXPECT_EQ(Controller.KeyFrameCount(10), 1);
  first->DeleteKey(0);
  EXPECT_EQ(Controller.KeyFrameCount(10), 0);
  Controller.SetCurrentFrame(1);
  EXPECT_EQ(Controller.NextKeyFrame(), 20);
}

// ScaleKeys(1, 21, 1, 41) maps the frame span 1..21 onto 1..41. Frame 11 goes to 21, frame 21 goes
// to 41, and the key at frame 1 stays put.
TEST_F(ControllerFixture, ScaleKeysStretchesEveryValue) {
  auto first = MakeValue();
  auto second = MakeValue();
  ASSERT_TRUE(first->SetText("\"1@#1600LL2@#3200\""));  // frames 11 and 21
  ASSERT_TRUE(second->SetText("\"5@#0\""));             // frame 1
  Reports.clear();
  Controller.ScaleKeys(1, 21, 1, 41);
  EXPECT_EQ(DescribeKeys(*first), "1@21 2@41");
  EXPECT_EQ(DescribeKeys(*second), "5@1");
  EXPECT_EQ(Controller.KeyFrameCount(41), 1);
  EXPECT_EQ(Controller.KeyFrameCount(11), 0);
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0], std::make_pair(3, std::string("Scale Keys")));
  // Equal source ends shift instead.
  Controller.ScaleKeys(5, 5, 7, 0);
  EXPECT_EQ(DescribeKeys(*first), "1@23 2@43");
}

// While locked, SetValue edits the plain value even in animation mode. Once the lock count is back
// to 0, an edit at frame 10 adds a key at frame 1 holding the old value 4 and a key at frame 10
// holding 5.
TEST_F(ControllerFixture, LockTurnsAnimationModeOffForEdits) {
  auto value = MakeValue(3);
  Controller.SetAnimationMode(true);
  Controller.SetCurrentFrame(10);
  Controller.Lock();
  EXPECT_FALSE(Controller.IsAnimating());
  EXPECT_TRUE(Controller.AnimationMode());
  ASSERT_TRUE(value->SetValue(4));
  EXPECT_EQ(value->KeyCount(), 0);  // a locked controller never creates keys
  Controller.Unlock();
  Controller.Unlock();  // unbalanced: stays at 0
  EXPECT_EQ(Controller.LockCount(), 0);
  EXPECT_TRUE(Controller.IsAnimating());
  ASSERT_TRUE(value->SetValue(5));
  EXPECT_EQ(DescribeKeys(*value), "4@1 5@10");
}

// Suppression mutes key-change reports, but the key-frame table is still updated. After
// EndSuppressKeyChanges, the next key deletion is reported again.
TEST_F(ControllerFixture, SuppressedKeyChangesAreNotReported) {
  auto value = MakeValue();
  Controller.SuppressKeyChanges();
  ASSERT_TRUE(value->SetText("\"1@#0LL2@#160\""));
  EXPECT_TRUE(Reports.empty());
  EXPECT_EQ(Controller.KeyFrameCount(2), 1);  // the table still follows
  Controller.EndSuppressKeyChanges();
  value->DeleteKey(1);
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0], std::make_pair(3, std::string("Key Change")));
}

TEST_F(ControllerFixture, RegistrationFollowsTheValuesLifetime) {
  // Owner records each registration and unregistration, so the controller's count and the owner's
  // lists are checked against each other.
  auto first = MakeValue();
  {
    auto second = MakeValue();
    EXPECT_EQ(Controller.RegisteredCount(), 2u);
    EXPECT_EQ(Owner.Registered.size(), 2u);
  }
  EXPECT_EQ(Controller.RegisteredCount(), 1u);
  EXPECT_EQ(Owner.Unregistered.size(), 1u);
}

// A value whose owner frees another value while the frame changes.
TEST_F(ControllerFixture, ValuesFreedDuringFrameNotificationAreSkipped) {
  // Each AnimatedValueChanged call destroys Victim, which unregisters it while the controller is
  // still walking its list of values.
  struct TKillingOwner : TRecordingOwner {
    using TRecordingOwner::TRecordingOwner;
    void AnimatedValueChanged(TAnimatedObject&) override { Victim.reset(); }
    std::unique_ptr<TAnimatedOrdinal> Victim;
  };
  TKillingOwner killer(&Controller);
  auto value = std::make_unique<TAnimatedOrdinal>(&killer, 0, 0, 10);
  ASSERT_TRUE(value->SetText("\"0@#0LL10@#1600\""));
  killer.Victim = MakeValue();
  ASSERT_TRUE(killer.Victim->SetText("\"0@#0LL10@#1600\""));
  Controller.SetCurrentFrame(5);
  EXPECT_EQ(killer.Victim, nullptr);
  EXPECT_EQ(Controller.RegisteredCount(), 1u);
  // On keys 0@1 and 10@11, frame 6 lies halfway, so the linear value is 5.
  Controller.SetCurrentFrame(6);  // the freed value is gone from the list
  EXPECT_EQ(value->Value(), 5);
}

// An owner that moves the frame while the values are being told about a frame change:
// the notification is not re-entered, yet every value ends on the latest frame.
TEST_F(ControllerFixture, FrameChangesDuringNotificationReachEveryValue) {
  // The owner moves the frame from 5 to 9 while Notifying is set. The nested SetCurrentFrame must
  // still reach every value, including those already told about frame 5.
  struct TJumpingOwner : TRecordingOwner {
    using TRecordingOwner::TRecordingOwner;
    void AnimatedValueChanged(TAnimatedObject& value) override {
      EXPECT_TRUE(value.Controller().Notifying());
      if (value.Controller().CurrentFrame() == 5) value.Controller().SetCurrentFrame(9);
    }
  };
  TJumpingOwner jumper(&Controller);
  auto first = MakeValue();
  TAnimatedOrdinal second(&jumper, 0, 0, 100);
  auto third = MakeValue();
  // Keys at ticks 0 and 16000 sit on frames 1 and 101 and rise one unit per frame, so frame 9
  // shows 8.
  for (TAnimatedOrdinal* value : {first.get(), &second, third.get()}) ASSERT_TRUE(value->SetText("\"0@#0LL100@#16000\""));
  Controller.SetCurrentFrame(5);
  EXPECT_EQ(Controller.CurrentFrame(), 9);
  EXPECT_FALSE(Controller.Notifying());
  EXPECT_EQ(first->Value(), 8);
  EXPECT_EQ(second.Value(), 8);
  EXPECT_EQ(third->Value(), 8);
}

// Tick 1600 is frame 11 at 30 fps. At 15 fps a frame is 320 ticks, so the key lands on frame 1600
// / 320 + 1 = 6 in the other controller's table. The indicator then follows the other controller's
// animation mode.
TEST_F(ControllerFixture, MovingAValueToAnotherControllerTakesItsKeyFrames) {
  auto value = MakeValue();
  ASSERT_TRUE(value->SetText("\"1@#1600\""));  // frame 11 at 30 fps
  TAnimationController other;
  other.SetFrameRate(15);
  value->SetController(&other);
  EXPECT_EQ(Controller.KeyFrameCount(11), 0);
  EXPECT_EQ(Controller.RegisteredCount(), 0u);
  EXPECT_EQ(value->Keys(0).Frame(), 6);
  EXPECT_EQ(other.KeyFrameCount(6), 1);
  other.SetAnimationMode(true);
  EXPECT_EQ(value->Indicator(), kIndicatorHasKeys | kIndicatorKeyAfter | kIndicatorAnimationMode);
}

// Destroying the controller while the value lives moves the value onto the dummy. The dummy's
// current frame stays 1, so the value shows its first key, 1.
TEST(AnimationControllerLifetime, ValuesOutlivingTheirControllerFallBackToTheDummy) {
  auto controller = std::make_unique<TAnimationController>();
  TRecordingOwner owner(controller.get());
  TAnimatedOrdinal value(&owner, 1, 0, 10);
  ASSERT_TRUE(value.SetText("\"1@#0LL9@#1600\""));
  controller.reset();
  EXPECT_EQ(&value.Controller(), &DummyAnimationController());
  EXPECT_EQ(value.Value(), 1);
}

// The dummy answers the default timing, 160 ticks per frame, so frame 11 is tick 1600 both ways.
// Setting the frame and locking leave it unchanged.
TEST(DummyAnimationController, AnswersFixedTimingAndIgnoresTheRest) {
  IAnimationController& dummy = DummyAnimationController();
  dummy.SetCurrentFrame(40);
  dummy.Lock();
  EXPECT_EQ(dummy.FrameCount(), 100);
  EXPECT_EQ(dummy.CurrentFrame(), 1);
  EXPECT_EQ(dummy.TicksPerFrame(), 160);
  EXPECT_FALSE(dummy.IsAnimating());
  EXPECT_FALSE(dummy.Notifying());
  EXPECT_EQ(dummy.FrameToTime(11), 1600);
  EXPECT_EQ(dummy.TimeToFrame(1600), 11);
  // A value outside any document is edited directly.
  TAnimatedOrdinal value(nullptr, 1, 0, 10);
  EXPECT_EQ(&value.Controller(), &dummy);
  EXPECT_TRUE(value.SetValue(2));
  EXPECT_EQ(value.KeyCount(), 0);
  EXPECT_EQ(value.Value(), 2);
}

}  // namespace
}  // namespace zb
