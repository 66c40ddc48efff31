#include "codegen/FracPixelRecord.h"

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

}  // namespace zb
