// The per-thread pixel record: the fixed binary layout through which the calculation
// engine and compiled formula code exchange every per-pixel value. Compiled code
// keeps the record's address in RSI and addresses fields at the displacements fixed
// here; every emitter takes its offsets from this header (kRecord... constants and
// PrecisionOffsets). The fields and their order follow the 32-bit design; code
// addresses and block pointers are 8 bytes wide, so offsets differ from it.
//
// A record is TCommonFractalVars (368 bytes) followed by the precision part
// (TDoubleFractalVars, TExtendedFractalVars or THugeFractalVars). TPixelRecord owns
// one record of the size for a precision together with the text `print` assembles.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "codegen/CompTemplateLayout.h"
#include "compiler/CompCodes.h"

namespace zb {

class IGradientMapper;

struct TCommonFractalVars {
  std::uint8_t Reserved[128];           // not used by compiled code
  long double PeriodicityTolerance;     // 128
  long double PixelSpacing;             // 144
  std::uint32_t PeriodicityStart;       // 160
  std::uint32_t PeriodicityMask;        // 164
  std::int32_t PeriodicityCountdown;    // 168
  std::int32_t PeriodicityFirstMask;    // 172
  std::int32_t PeriodicityReload;       // 176
  float PeriodicityLimit;               // 180
  float Scratch;                        // 184
  std::uint8_t PeriodicityMode;         // 188
  std::uint8_t Reserved2[3];
  std::int32_t X, Y;                    // 192, 196
  std::int32_t ImageWidth, ImageHeight; // 200, 204
  std::int32_t MaxIter;                 // 208
  std::int32_t NumIter;                 // 212
  const void* InsideInit;               // 216: near routines of the inside coloring
  const void* InsideLoop;               // 224
  const void* InsideFinal;              // 232
  const void* OutsideInit;              // 240
  const void* OutsideLoop;              // 248
  const void* OutsideFinal;             // 256
  void* TransformBlock;                 // 264
  void* Reserved3;                      // 272
  void* FormulaBlock;                   // 280
  void* InsideBlock;                    // 288
  void* OutsideBlock;                   // 296
  float Color[4];                       // 304: red, green, blue, alpha
  const IGradientMapper* InsideMapper;  // 320
  const IGradientMapper* OutsideMapper; // 328
  std::string* Message;                 // 336: text assembled by `print`
  std::uint16_t SavedControlWord;       // 344: the caller's x87 control word
  bool WhiteSq;                         // 346
  bool Solid;                           // 347
  std::atomic<std::uint32_t> Stop;      // 348: abandon the pixel; silences messages
  std::uint8_t Reserved4[16];
};

// Precision parts. Complex values are two element slots, real part first.
struct TDoubleFractalVars {
  double Z[2];
  double SavedZ[2];
  double Pixel[2];
  double ScreenPixel[2];
  double Random[2];
  double Index;
};

struct TExtendedFractalVars {  // the 10-byte value at the start of each 16-byte slot
  long double Z[2];
  long double SavedZ[2];
  long double Pixel[2];
  long double ScreenPixel[2];
  long double Random[2];
  long double Index;
};

struct THugeFractalVars {  // references to the thread's arbitrary-precision numbers
  void* Z[2];
  void* SavedZ[2];
  void* Pixel[2];
  void* ScreenPixel[2];
  void* Random[2];
  void* Index;
};

template <class TVars>
struct TFractalRecord {
  TCommonFractalVars Common;
  TVars Vars;
};
using TDoubleFractalRecord = TFractalRecord<TDoubleFractalVars>;
using TExtendedFractalRecord = TFractalRecord<TExtendedFractalVars>;
using THugeFractalRecord = TFractalRecord<THugeFractalVars>;

// Displacements used by the emitters.
constexpr std::int32_t kRecordPeriodicityTolerance = 128;
constexpr std::int32_t kRecordPixelSpacing = 144;
constexpr std::int32_t kRecordPeriodicityStart = 160;
constexpr std::int32_t kRecordPeriodicityMask = 164;
constexpr std::int32_t kRecordPeriodicityCountdown = 168;
constexpr std::int32_t kRecordPeriodicityFirstMask = 172;
constexpr std::int32_t kRecordPeriodicityReload = 176;
constexpr std::int32_t kRecordPeriodicityLimit = 180;
constexpr std::int32_t kRecordScratch = 184;
constexpr std::int32_t kRecordPeriodicityMode = 188;
constexpr std::int32_t kRecordX = 192;
constexpr std::int32_t kRecordY = 196;
constexpr std::int32_t kRecordImageWidth = 200;
constexpr std::int32_t kRecordImageHeight = 204;
constexpr std::int32_t kRecordMaxIter = 208;
constexpr std::int32_t kRecordNumIter = 212;
constexpr std::int32_t kRecordInsideInit = 216;
constexpr std::int32_t kRecordInsideLoop = 224;
constexpr std::int32_t kRecordInsideFinal = 232;
constexpr std::int32_t kRecordOutsideInit = 240;
constexpr std::int32_t kRecordOutsideLoop = 248;
constexpr std::int32_t kRecordOutsideFinal = 256;
constexpr std::int32_t kRecordTransformBlock = 264;
constexpr std::int32_t kRecordFormulaBlock = 280;
constexpr std::int32_t kRecordInsideBlock = 288;
constexpr std::int32_t kRecordOutsideBlock = 296;
constexpr std::int32_t kRecordColor = 304;
constexpr std::int32_t kRecordInsideMapper = ZB_RECORD_INSIDE_MAPPER;
constexpr std::int32_t kRecordOutsideMapper = ZB_RECORD_OUTSIDE_MAPPER;
constexpr std::int32_t kRecordMessage = 336;
constexpr std::int32_t kRecordSavedControlWord = 344;
constexpr std::int32_t kRecordWhiteSq = 346;
constexpr std::int32_t kRecordSolid = 347;
constexpr std::int32_t kRecordStop = 348;
constexpr std::int32_t kCommonFractalVarsSize = 368;

// Offsets of the precision part's fields for one precision, and the record size.
struct TPrecisionOffsets {
  std::int32_t Z, SavedZ, Pixel, ScreenPixel, Random, Index;
  std::int32_t ElementSize;  // bytes per real number slot
  std::int32_t RecordSize;
};

constexpr TPrecisionOffsets PrecisionOffsets(TPrecision precision) {
  switch (precision) {
    case TPrecision::Double:
      return {368, 384, 400, 416, 432, 448, 8, 464};
    case TPrecision::Extended:
      return {368, 400, 432, 464, 496, 528, 16, 544};
    case TPrecision::Arbitrary:
      break;
  }
  return {368, 384, 400, 416, 432, 448, 8, 464};
}

#define ZB_RECORD_CHECK(type, field, offset) static_assert(offsetof(type, field) == (offset))
static_assert(std::is_standard_layout_v<TCommonFractalVars>);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint32_t>) == 4);
ZB_RECORD_CHECK(TCommonFractalVars, PeriodicityTolerance, kRecordPeriodicityTolerance);
ZB_RECORD_CHECK(TCommonFractalVars, PixelSpacing, kRecordPixelSpacing);
ZB_RECORD_CHECK(TCommonFractalVars, PeriodicityStart, kRecordPeriodicityStart);
ZB_RECORD_CHECK(TCommonFractalVars, PeriodicityMask, kRecordPeriodicityMask);
ZB_RECORD_CHECK(TCommonFractalVars, PeriodicityCountdown, kRecordPeriodicityCountdown);
ZB_RECORD_CHECK(TCommonFractalVars, PeriodicityFirstMask, kRecordPeriodicityFirstMask);
ZB_RECORD_CHECK(TCommonFractalVars, PeriodicityReload, kRecordPeriodicityReload);
ZB_RECORD_CHECK(TCommonFractalVars, PeriodicityLimit, kRecordPeriodicityLimit);
ZB_RECORD_CHECK(TCommonFractalVars, Scratch, kRecordScratch);
ZB_RECORD_CHECK(TCommonFractalVars, PeriodicityMode, kRecordPeriodicityMode);
ZB_RECORD_CHECK(TCommonFractalVars, X, kRecordX);
ZB_RECORD_CHECK(TCommonFractalVars, Y, kRecordY);
ZB_RECORD_CHECK(TCommonFractalVars, ImageWidth, kRecordImageWidth);
ZB_RECORD_CHECK(TCommonFractalVars, ImageHeight, kRecordImageHeight);
ZB_RECORD_CHECK(TCommonFractalVars, MaxIter, kRecordMaxIter);
ZB_RECORD_CHECK(TCommonFractalVars, NumIter, kRecordNumIter);
ZB_RECORD_CHECK(TCommonFractalVars, InsideInit, kRecordInsideInit);
ZB_RECORD_CHECK(TCommonFractalVars, InsideLoop, kRecordInsideLoop);
ZB_RECORD_CHECK(TCommonFractalVars, InsideFinal, kRecordInsideFinal);
ZB_RECORD_CHECK(TCommonFractalVars, OutsideInit, kRecordOutsideInit);
ZB_RECORD_CHECK(TCommonFractalVars, OutsideLoop, kRecordOutsideLoop);
ZB_RECORD_CHECK(TCommonFractalVars, OutsideFinal, kRecordOutsideFinal);
ZB_RECORD_CHECK(TCommonFractalVars, TransformBlock, kRecordTransformBlock);
ZB_RECORD_CHECK(TCommonFractalVars, FormulaBlock, kRecordFormulaBlock);
ZB_RECORD_CHECK(TCommonFractalVars, InsideBlock, kRecordInsideBlock);
ZB_RECORD_CHECK(TCommonFractalVars, OutsideBlock, kRecordOutsideBlock);
ZB_RECORD_CHECK(TCommonFractalVars, Color, kRecordColor);
ZB_RECORD_CHECK(TCommonFractalVars, InsideMapper, kRecordInsideMapper);
ZB_RECORD_CHECK(TCommonFractalVars, OutsideMapper, kRecordOutsideMapper);
ZB_RECORD_CHECK(TCommonFractalVars, Message, kRecordMessage);
ZB_RECORD_CHECK(TCommonFractalVars, SavedControlWord, kRecordSavedControlWord);
ZB_RECORD_CHECK(TCommonFractalVars, WhiteSq, kRecordWhiteSq);
ZB_RECORD_CHECK(TCommonFractalVars, Solid, kRecordSolid);
ZB_RECORD_CHECK(TCommonFractalVars, Stop, kRecordStop);
static_assert(sizeof(TCommonFractalVars) == kCommonFractalVarsSize);

#define ZB_PRECISION_CHECK(record, precision)                                                   \
  static_assert(offsetof(record, Vars.Z) == PrecisionOffsets(precision).Z);                    \
  static_assert(offsetof(record, Vars.SavedZ) == PrecisionOffsets(precision).SavedZ);          \
  static_assert(offsetof(record, Vars.Pixel) == PrecisionOffsets(precision).Pixel);            \
  static_assert(offsetof(record, Vars.ScreenPixel) == PrecisionOffsets(precision).ScreenPixel); \
  static_assert(offsetof(record, Vars.Random) == PrecisionOffsets(precision).Random);          \
  static_assert(offsetof(record, Vars.Index) == PrecisionOffsets(precision).Index);            \
  static_assert(sizeof(record) == PrecisionOffsets(precision).RecordSize)
ZB_PRECISION_CHECK(TDoubleFractalRecord, TPrecision::Double);
ZB_PRECISION_CHECK(TExtendedFractalRecord, TPrecision::Extended);
ZB_PRECISION_CHECK(THugeFractalRecord, TPrecision::Arbitrary);
#undef ZB_PRECISION_CHECK
#undef ZB_RECORD_CHECK

// One zero-filled pixel record for a precision (16-byte aligned) and the message
// text it points to. Not copyable; Common() and the Vars accessors stay valid for
// the object's life. The engine fills the fields; compiled code runs on Data().
class TPixelRecord {
 public:
  explicit TPixelRecord(TPrecision precision);
  ~TPixelRecord();
  TPixelRecord(const TPixelRecord&) = delete;
  TPixelRecord& operator=(const TPixelRecord&) = delete;

  TPrecision Precision() const { return FPrecision; }
  void* Data() { return FData; }
  TCommonFractalVars& Common() { return *static_cast<TCommonFractalVars*>(FData); }
  TDoubleFractalVars& DoubleVars() { return static_cast<TDoubleFractalRecord*>(FData)->Vars; }
  TExtendedFractalVars& ExtendedVars() { return static_cast<TExtendedFractalRecord*>(FData)->Vars; }
  THugeFractalVars& HugeVars() { return static_cast<THugeFractalRecord*>(FData)->Vars; }
  std::string& Message() { return FMessage; }
  // Clears what a point starts without: z, the saved z, #random and #index (at
  // arbitrary precision the numbers the record points to, which must be set).
  void ClearPointValues();

 private:
  TPrecision FPrecision;
  void* FData = nullptr;
  std::string FMessage;
};

}  // namespace zb
