// Motion blur: the corner motion of pans and zooms against the geometry of the
// mapping worked out by hand, a still mapping leaving the image alone, the sample
// limit of a 100 x 60 image, the left edge, the alpha rule of transparent layers,
// and the abort flag.

#include "render/FracMotionBlur.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "animation/AnimController.h"
#include "engine/FracImage.h"
#include "model/FracMain.h"
#include "persistence/FracDocumentParams.h"
#include "persistence/FracParameters.h"

namespace zb {
namespace {

// A one-layer document of `width` x `height` pixels whose mapping reads `mapping`
// (the keys of an animation of 9 frames at 4800 / 10 ticks each).
class TAnimatedDocument {
 public:
  TAnimatedDocument(int width, int height, const std::string& mapping) {
    const std::string text = "Doc {\r\nfractal:\r\n  width=" + std::to_string(width) +
                             " height=" + std::to_string(height) +
                             " layers=1 frames=9 fps=10\r\nlayer:\r\nmapping:\r\n  " + mapping + "\r\n}\r\n";
    TParReader reader{TEntryStream::FromEntryText(text)};
    EXPECT_TRUE(ReadDocument(reader, Fractal, kParReadImageSize));
    Fractal.Layers().Items(0).Mapping().SetFullSize(width, height);
    Rect = {0, 0, static_cast<long double>(width), static_cast<long double>(height)};
  }
  TCornerMotion Motion(int frame) {
    Fractal.Animation().SetCurrentFrame(frame);
    TMapping* mapping = &Fractal.Layers().Items(0).Mapping();
    const std::vector<TCornerMotion> motion = CornerMotion(Fractal.Animation(), {&mapping, 1}, Rect);
    EXPECT_EQ(Fractal.Animation().CurrentFrame(), frame) << "the controller goes back to the frame";
    return motion.at(0);
  }
  // The location's values at a frame.
  TLocation LocationAt(int frame) {
    const int current = Fractal.Animation().CurrentFrame();
    Fractal.Animation().SetCurrentFrame(frame);
    const TLocation location = Fractal.Layers().Items(0).Mapping().Location();
    Fractal.Animation().SetCurrentFrame(current);
    return location;
  }

  TCustomFractal Fractal;
  TMotionRect Rect;
};

TEST(MotionBlurCorners, PansMoveEveryCornerAlikeAndZoomsSpreadFromTheCenter) {
  // 100 x 60 at magnification 1: the height spans 3 units, 0.05 per pixel. The
  // center moves to the right (keys 480 ticks apart are one frame apart).
  TAnimatedDocument pan(100, 60, "center=\"0/0@#0LL0.8/0@#3840\" magn=1");
  const TCornerMotion moved = pan.Motion(4);
  const long double step =
      (std::stold(pan.LocationAt(5).CenterReal) - std::stold(pan.LocationAt(3).CenterReal)) / 2;
  EXPECT_GT(step, 0);
  for (const TMotionVector& v : moved) {
    EXPECT_NEAR(v.X, static_cast<double>(step / 0.05L), 1e-9);
    EXPECT_NEAR(v.Y, 0, 1e-9);
  }
  // A zoom: the corners move along the diagonals, opposite corners opposite ways.
  TAnimatedDocument zoom(100, 60, "center=-0.5/0.25 magn=\"1@#0LL1@#1440LL2@#2400\"");
  const TCornerMotion spread = zoom.Motion(5);
  EXPECT_NEAR(spread[0].X, -spread[2].X, 1e-9);
  EXPECT_NEAR(spread[0].Y, -spread[2].Y, 1e-9);
  EXPECT_NEAR(spread[1].X, -spread[3].X, 1e-9);
  EXPECT_NEAR(spread[1].Y, -spread[3].Y, 1e-9);
  // The corner (0, 0) lies 50 and 30 pixels from the center (50, 30). The point it
  // shows at magnification m lies 50 m5 / m pixels from the center at frame 5.
  const long double m4 = std::stold(zoom.LocationAt(4).Magnification);
  const long double m5 = std::stold(zoom.LocationAt(5).Magnification);
  const long double m6 = std::stold(zoom.LocationAt(6).Magnification);
  EXPECT_EQ(m4, 1);
  EXPECT_EQ(m6, 2);
  EXPECT_NEAR(spread[0].X, static_cast<double>((-50 * m5 / m6 + 50 * m5 / m4) / 2), 1e-9);
  EXPECT_NEAR(spread[0].Y, static_cast<double>((-30 * m5 / m6 + 30 * m5 / m4) / 2), 1e-9);
  EXPECT_GT(spread[0].X, 5);
  // Before the animation starts moving nothing moves.
  const TCornerMotion early = zoom.Motion(2);
  for (const TMotionVector& v : early) EXPECT_LT(std::hypot(v.X, v.Y), 1e-9);
}

// A floating image whose pixel (x, y) has the colour `color(x, y)`.
template <class F>
void Paint(TLayerImage& image, int width, int height, F color) {
  image.SetMode(TStorageMode::Floating);
  image.SetSize(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.StoreColor(x, y, color(x, y));
}

TCornerMotion Uniform(double x, double y) { return {{{x, y}, {x, y}, {x, y}, {x, y}}}; }

TEST(MotionBlur, AStillMappingLeavesTheImageAsItIs) {
  TAnimatedDocument still(100, 60, "center=\"0/0@#0LL0/0@#3840\" magn=\"1@#0LL1@#3840\"");
  const TCornerMotion motion = still.Motion(4);
  for (const bool opaque : {true, false}) {
    TLayerImage image;
    Paint(image, 100, 60, [](int x, int y) {
      return TFloatColor{x / 99.0f, y / 59.0f, 0.25f, (x + y) % 3 == 0 ? 0.0f : 0.5f};
    });
    TLayerImage before;
    Paint(before, 100, 60, [&](int x, int y) { return image.FloatAt(x, y); });
    TMotionBlurEngine blur(image, opaque, 1.0, motion);
    EXPECT_EQ(blur.SamplesPerSide(0, 0), 0);
    blur.Blur();
    int changed = 0;
    for (int y = 0; y < 60; ++y)
      for (int x = 0; x < 100; ++x) changed += !(image.FloatAt(x, y) == before.FloatAt(x, y));
    EXPECT_EQ(changed, 0) << (opaque ? "opaque" : "transparent");
  }
}

TEST(MotionBlur, A100By60ImageUsesAtMost15SamplesOnEachSide) {
  // A long horizontal motion: 1.5 L would be 150 samples, the limit is 60 / 4.
  TLayerImage image;
  Paint(image, 100, 60, [](int x, int) {
    return x == 50 ? TFloatColor{1, 1, 1, 1} : TFloatColor{0, 0, 0, 1};
  });
  TMotionBlurEngine blur(image, true, 1.0, Uniform(100, 0));
  EXPECT_EQ(blur.Limit(), 15);
  EXPECT_EQ(blur.SamplesPerSide(10, 10), 15);
  TMotionBlurEngine slow(image, true, 0.02, Uniform(100, 0));
  EXPECT_EQ(slow.SamplesPerSide(10, 10), 3);  // round(1.5 * 2)
  blur.Blur();
  // The white column reaches the pixel 15 to its left and no further. (To its right
  // the blur spreads on: those pixels see their blurred neighbours.)
  for (int y = 0; y < 60; y += 7) {
    SCOPED_TRACE(y);
    EXPECT_EQ(image.FloatAt(34, y).Red, 0.0f);
    EXPECT_GT(image.FloatAt(35, y).Red, 0.0f);
  }
}

TEST(MotionBlur, NearTheLeftEdgeOnlySamplesInsideTheImageCount) {
  // A horizontal ramp; the first pixel of the scan sees no blurred neighbour yet, so
  // its result is the weighted mean of itself and the samples to its right alone.
  const int width = 100, height = 60;
  const auto ramp = [](int x, int) {
    const float v = static_cast<float>(x) / 99.0f;
    return TFloatColor{v, 1 - v, 0.5f, 1};
  };
  TLayerImage image;
  Paint(image, width, height, ramp);
  const double length = 8;  // n = 12 samples per side, sigma = 4
  TMotionBlurEngine blur(image, true, 1.0, Uniform(length, 0));
  ASSERT_EQ(blur.SamplesPerSide(0, 0), 12);
  blur.Blur();
  long double sum = 0, weights = 0, sumBothSides = 0, weightsBothSides = 0;
  for (int i = -12; i <= 12; ++i) {
    const long double w = std::exp(-static_cast<long double>(i) * i / (2 * 4.0L * 4.0L));
    const long double value = std::max(i, 0) / 99.0L;  // a clamped sample would read column 0
    if (i >= 0) {
      sum += w * value;
      weights += w;
    }
    sumBothSides += w * value;
    weightsBothSides += w;
  }
  EXPECT_NEAR(image.FloatAt(0, 0).Red, static_cast<float>(sum / weights), 1e-6);
  EXPECT_GT(std::fabs(image.FloatAt(0, 0).Red - static_cast<float>(sumBothSides / weightsBothSides)), 1e-3)
      << "the samples outside the image are left out, not replaced by the edge";
  EXPECT_NEAR(image.FloatAt(0, 0).Alpha, 1.0f, 1e-6);
}

TEST(MotionBlur, TransparentLayersWeighColourByAlpha) {
  // Columns alternate between opaque blue and fully transparent red: the blur of a
  // transparent layer keeps the colour blue and averages the alpha; an opaque layer
  // averages the colours.
  const auto stripes = [](int x, int) {
    return x % 2 == 0 ? TFloatColor{0, 0, 1, 1} : TFloatColor{1, 0, 0, 0};
  };
  for (const bool opaque : {false, true}) {
    SCOPED_TRACE(opaque ? "opaque" : "transparent");
    TLayerImage image;
    Paint(image, 40, 40, stripes);
    TMotionBlurEngine(image, opaque, 1.0, Uniform(4, 0)).Blur();
    const TFloatColor c = image.FloatAt(20, 20);
    if (opaque) {
      EXPECT_GT(c.Red, 0.2f);
      EXPECT_GT(c.Blue, 0.2f);
    } else {
      EXPECT_EQ(c.Red, 0.0f);
      EXPECT_NEAR(c.Blue, 1.0f, 1e-6);
    }
    EXPECT_GT(c.Alpha, 0.2f);
    EXPECT_LT(c.Alpha, 0.8f);
  }
}

TEST(MotionBlur, TheAbortFlagStopsTheBlur) {
  TLayerImage image;
  Paint(image, 50, 50, [](int x, int y) { return TFloatColor{x / 49.0f, y / 49.0f, 0, 1}; });
  std::atomic<bool> abort{false};
  TMotionBlurEngine blur(image, true, 1.0, Uniform(5, 5));
  blur.SetAbortFlag(&abort);
  std::int64_t last = 0;
  blur.SetProgress([&](std::int64_t done, std::int64_t total) {
    EXPECT_EQ(total, 2500);
    EXPECT_GT(done, last);
    last = done;
    if (done >= 1000) abort.store(true);
  });
  EXPECT_THROW(blur.Blur(), EMotionBlurAborted);
  EXPECT_EQ(last, 1000);
}

}  // namespace
}  // namespace zb
