/*
 * Allocates one value-initialized record of the type for the chosen precision, points its message
 * field at this object's string, frees it through the same type, and resets a point's starting
 * values. The precision stored at construction selects the record type in every method, so callers
 * must use only the Vars accessor that matches it.
 */
#include "codegen/FracPixelRecord.h"

#include <cstring>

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
  // Every record type begins with TCommonFractalVars, so Common() is valid for any precision; the
  // pointer targets FMessage, which lasts as long as this object.
  Common().Message = &FMessage;
}

TPixelRecord::~TPixelRecord() {
  switch (FPrecision) {
    case TPrecision::Double:
      // Each record is deleted through the type it was allocated as, because deleting through
      // void* would be undefined.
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
      // Zero bytes are +0: a chained assignment would store and reload each 80-bit
      // value through the x87 stack, a slow round trip per field on every pixel.
      TExtendedFractalVars& v = ExtendedVars();
      std::memset(v.Z, 0, sizeof v.Z);
      std::memset(v.SavedZ, 0, sizeof v.SavedZ);
      std::memset(v.Random, 0, sizeof v.Random);
      std::memset(&v.Index, 0, sizeof v.Index);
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
