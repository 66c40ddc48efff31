#include "model/FracTransform.h"

#include <string>
#include <vector>

namespace zb {

TTransform::TTransform()
    : FEnabledValue(this, 1, std::vector<std::string>{"no", "yes"}), FSolidValue(this, 0xFF000000u) {
  SetEnabled(true);
  SetSolidColor(FSolidValue.Value());
}

TTransform::~TTransform() = default;

void TTransform::AnimatedValueChanged(TAnimatedObject& value) {
  if (&value == &FEnabledValue) {
    SetEnabled(FEnabledValue.Value() != 0);
    if (FOnSlotChange)
      FOnSlotChange(TSlotChange::Recalculate, Enabled() ? kEnableTransformCaption : kDisableTransformCaption);
  } else if (&value == &FSolidValue) {
    SetSolidColor(FSolidValue.Value());
    if (FOnSlotChange) FOnSlotChange(TSlotChange::SolidColor, kTransformSolidCaption);
  }
  TTransformCode::AnimatedValueChanged(value);
}

}  // namespace zb
