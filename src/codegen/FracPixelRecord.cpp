#include "codegen/FracPixelRecord.h"

#include "bignum/HugeMath.h"

namespace zb {

TPixelRecord::TPixelRecord(TPrecision precision) : FPrecision(precision) {
  switch (precision) {
    case TPrecision::Double:
      FData = new TDoubleFractalRecord{};
      break;
    case TPrecision::Extended:
      FData = new TExtendedFractalRecord{};
      break;
    case TPrecision::Arbitrary:
      FData = new THugeFractalRecord{};
      break;
  }
  Common().Message = &FMessage;
}

TPixelRecord::~TPixelRecord() {
  switch (FPrecision) {
    case TPrecision::Double:
      delete static_cast<TDoubleFractalRecord*>(FData);
      break;
    case TPrecision::Extended:
      delete static_cast<TExtendedFractalRecord*>(FData);
      break;
    case TPrecision::Arbitrary:
      delete static_cast<THugeFractalRecord*>(FData);
      break;
  }
}

void TPixelRecord::ClearPointValues() {
  switch (FPrecision) {
    case TPrecision::Double: {
      TDoubleFractalVars& v = DoubleVars();
      v.Z[0] = v.Z[1] = v.SavedZ[0] = v.SavedZ[1] = v.Random[0] = v.Random[1] = v.Index = 0;
      break;
    }
    case TPrecision::Extended: {
      TExtendedFractalVars& v = ExtendedVars();
      v.Z[0] = v.Z[1] = v.SavedZ[0] = v.SavedZ[1] = v.Random[0] = v.Random[1] = v.Index = 0;
      break;
    }
    case TPrecision::Arbitrary: {
      THugeFractalVars& v = HugeVars();
      for (void* number : {v.Z[0], v.Z[1], v.SavedZ[0], v.SavedZ[1], v.Random[0], v.Random[1], v.Index})
        static_cast<THugeFloatMath*>(number)->SetZero();
      break;
    }
  }
}

}  // namespace zb
