#pragma once
// The drawing methods that visit a strip coarse to fine, and the factory that picks
// a layer's method.
//
//   TComputeMultiPass  first pass on a grid of step 2^L (L = FirstLevel(): 3 below
//                      300 image rows, 4 from 300 on), each pixel painted over its
//                      grid cell; then refinement passes with steps 2^L .. 2 that
//                      calculate the centre, the top middle and the left middle of
//                      every cell and paint each over its quarter. Every pixel is
//                      calculated in the end, so the image equals a linear one.
//   TComputeGuessing   the same first pass; a refinement block calculates its three
//                      new pixels only where they differ from the neighbours they
//                      are compared with (raw stored values); the others keep the
//                      value painted by the previous pass and count as done only.
//                      A thin feature that crosses a block between the compared
//                      pixels can be missed.
//
// Stopping: the first pass stops after a pixel and calculates that pixel again on
// resume; a refinement pass stops after a block (saved position: the block's top-left
// pixel, level = pass level - 1) and redoes the whole block. Each pixel of the first
// pass and each block of a refinement pass is a resume point (TCompute::ResumePoint).
// A guessing block that is stopped is first painted back to the value it held when
// it began, so a pixel cut short by the stop can never be taken as a guessed value
// later.
//
// Guessing compares pixels of the strip only: the row above a block is clamped to
// the strip's top, and a pixel left of the strip counts as equal, as one outside the
// image does. Another thread may be writing the neighbouring strip, and reading it
// would make the image depend on timing and on the strip division.
//
// Every method derives from TComputeAntiAliasing, which runs the anti-aliasing pass
// instead of the method's pass when the compute's anti-aliasing settings are enabled.

#include <memory>

#include "engine/FracAntiAliasing.h"

namespace zb {

// Values of a layer's drawing method.
inline constexpr int kDrawingGuessing = 0;
inline constexpr int kDrawingMultiPass = 1;
inline constexpr int kDrawingLinear = 2;

// Visits the strip row by row; a stop saves the pixel just calculated, which is
// calculated again on resume.
class TComputeLinear : public TComputeAntiAliasing {
 public:
  using TComputeAntiAliasing::TComputeAntiAliasing;

 protected:
  bool MethodPass() override;
  TResumeTarget ResumeTarget() const override;
};

class TComputeMultiPass : public TComputeAntiAliasing {
 public:
  using TComputeAntiAliasing::TComputeAntiAliasing;

 protected:
  bool MethodPass() override;
  TResumeTarget ResumeTarget() const override;
  // One block of a refinement pass with step `step` at top-left (x, y) of the area;
  // false when the pass must stop (the block is then redone on resume).
  virtual bool RefineBlock(const TComputeRect& area, int x, int y, int step);

 private:
  bool FirstPass(const TComputeRect& area, bool resume);
  bool RefinementPass(const TComputeRect& area, int level, bool resume);
};

class TComputeGuessing : public TComputeMultiPass {
 public:
  using TComputeMultiPass::TComputeMultiPass;

 protected:
  bool RefineBlock(const TComputeRect& area, int x, int y, int step) override;
};

// A compute of the drawing method's class (kDrawingGuessing, kDrawingMultiPass,
// kDrawingLinear; any other value gives guessing, the default method), with the
// layer's anti-aliasing settings (the pass runs when they are enabled) and whether
// the layer is transparent (alpha-weighted averaging).
std::unique_ptr<TCompute> CreateCompute(int drawingMethod, const TComputeSources& sources,
                                        const TComputeRect& rect,
                                        const TAntiAliasingSettings& antiAliasing = {},
                                        bool transparent = false);

}  // namespace zb
