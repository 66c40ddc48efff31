#pragma once
// The drawing methods: the order in which a compute visits the pixels of its strip.
// Each derives from TComputeAntiAliasing, which runs the anti-aliasing pass instead
// of the method's pass when the compute's anti-aliasing settings are enabled.

#include "engine/FracAntiAliasing.h"

namespace zb {

// Visits the strip row by row; a stop saves the pixel just calculated, which is
// calculated again on resume.
class TComputeLinear : public TComputeAntiAliasing {
 public:
  using TComputeAntiAliasing::TComputeAntiAliasing;

 protected:
  bool MethodPass() override;
};

}  // namespace zb
