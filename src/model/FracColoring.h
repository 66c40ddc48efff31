#pragma once
// The document's coloring slots: what a layer's inside and outside coloring add
// to the compiled object as document state: density, transfer function, offset,
// repeat and solid colour (all animated) and the coloring's kind (gradient index
// or direct colour, decided by the checker). The built-in final routine used while
// the coloring has no code is TColoringCode::DefaultFinal.
//
// Change notification: density, transfer, offset and repeat reach the slot change
// handler with TSlotChange::Redraw and "Color Density", "Transfer Function",
// "Offset", "Repeat Gradient"; the solid colour with TSlotChange::SolidColor and
// "Inside Solid Color" or "Outside Solid Color". Used on the thread that owns the
// document.

#include <cstdint>

#include "animation/AnimColors.h"
#include "animation/AnimFloats.h"
#include "animation/AnimOrdinals.h"
#include "codegen/FracAbstractFormula.h"
#include "model/FracFormula.h"

namespace zb {

inline constexpr const char* kDensityCaption = "Color Density";
inline constexpr const char* kTransferCaption = "Transfer Function";
inline constexpr const char* kOffsetCaption = "Offset";
inline constexpr const char* kRepeatCaption = "Repeat Gradient";
inline constexpr const char* kInsideSolidCaption = "Inside Solid Color";
inline constexpr const char* kOutsideSolidCaption = "Outside Solid Color";

// The transfer functions, in the order of their index.
inline constexpr const char* kTransferNames = "none,linear,sqr,sqrt,cube,cuberoot,log,exp,sin,arctan";

// Slot state shared by both colorings.
class TAbstractColoring : public TColoringCode {
 public:
  TAnimatedFloat& Density() { return FDensity; }
  TAnimatedOrdinal& Transfer() { return FTransfer; }
  TAnimatedOrdinal& Offset() { return FOffset; }
  TAnimatedOrdinal& RepeatGradient() { return FRepeat; }
  TAnimatedColor& SolidColor() { return FSolid; }
  // Gradient unless the compiled final section writes COLOR.
  TColoringKind Kind() const {
    return HasCode() ? ColoringRules().ColoringKind : TColoringKind::Gradient;
  }
  bool DirectColor() const { return Kind() == TColoringKind::DirectColor; }

  void SetOnSlotChange(TSlotChangeHandler handler) { FOnSlotChange = std::move(handler); }
  void AnimatedValueChanged(TAnimatedObject& value) override;

 protected:
  TAbstractColoring(bool inside, int transfer);

 private:
  TAnimatedFloat FDensity;
  TAnimatedOrdinal FTransfer;
  TAnimatedOrdinal FOffset;
  TAnimatedOrdinal FRepeat;
  TAnimatedColor FSolid;
  TSlotChangeHandler FOnSlotChange;
};

// Transfer "none" by default.
class TInsideColoring final : public TAbstractColoring {
 public:
  TInsideColoring() : TAbstractColoring(true, 0) {}
};

// Transfer "linear" by default.
class TOutsideColoring final : public TAbstractColoring {
 public:
  TOutsideColoring() : TAbstractColoring(false, 1) {}
};

}  // namespace zb
