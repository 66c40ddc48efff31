#pragma once
// The document's transformation slot: Enabled and the solid colour as animated
// values over the compiled transformation. Their current values are written
// through to the compiled object's plain fields, which the mapping's per-pixel
// code reads.
//
// Change notification: Enabled reaches the slot change handler with
// TSlotChange::Recalculate and "Enable Transformation" or "Disable
// Transformation"; the solid colour with TSlotChange::SolidColor and
// "Transformation Solid Color". Used on the thread that owns the document.

#include "animation/AnimColors.h"
#include "animation/AnimOrdinals.h"
#include "codegen/FracAbstractFormula.h"
#include "model/FracFormula.h"

namespace zb {

inline constexpr const char* kEnableTransformCaption = "Enable Transformation";
inline constexpr const char* kDisableTransformCaption = "Disable Transformation";
inline constexpr const char* kTransformSolidCaption = "Transformation Solid Color";

class TTransform final : public TTransformCode {
 public:
  TTransform();
  ~TTransform() override;

  TAnimatedOrdinal& EnabledValue() { return FEnabledValue; }
  TAnimatedColor& SolidColorValue() { return FSolidValue; }

  void SetOnSlotChange(TSlotChangeHandler handler) { FOnSlotChange = std::move(handler); }
  void AnimatedValueChanged(TAnimatedObject& value) override;

 private:
  TAnimatedOrdinal FEnabledValue;
  TAnimatedColor FSolidValue;
  TSlotChangeHandler FOnSlotChange;
};

}  // namespace zb
