// The constants and run-time routines that the operation templates (CompTemplates.h)
// use. TemplateConstants(precision) is the table every full frame loads into R13:
// single and extended constants, the four x87 control words and the addresses of
// the run-time routines below. It is built once, thread-safely, and never changes
// afterwards.
//
// Run-time routines run on the calculating thread inside compiled code; they never
// throw (a failure to append to a message drops the text).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "codegen/CompTemplateLayout.h"
#include "compiler/CompCodes.h"

namespace zb {

struct TCommonFractalVars;

// What compiled code needs from its formula object: the string table of `print`
// and the error manager's run-time messages. The compiled formula object
// implements it; its address is emitted into the code, so it must outlive the code.
class IFormulaRunTime {
 public:
  virtual ~IFormulaRunTime() = default;
  virtual std::string_view StringConstant(std::int32_t index) const = 0;
  // A run-time message (print output, code 3) or error (code 1 or 2) with its
  // source position; called only while the record's Stop is clear.
  virtual void RunTimeMessage(std::string_view text, std::int32_t code, int line, int column) = 0;
};

// The colour lookup of a coloring's mapper (gradient position of a value, then the
// gradient's colour); stored in the pixel record as InsideMapper / OutsideMapper.
class IGradientMapper {
 public:
  virtual ~IGradientMapper() = default;
  // red, green, blue, alpha in 0..1
  virtual void LookupColor(double value, float color[4]) const = 0;
};

struct TTemplateConstants {
  float Zero, Half, One, Two;
  long double Log2E, Ln2, Ln2Half, Pi, MinusPi, HalfPi, MinusHalfPi;
  std::uint16_t CwNearest, CwDown, CwUp, CwChop;
  const void* Routines[13];
};

// The table for code of a precision. Double-precision code runs with the x87
// precision control at 53 bits: every basic operation then rounds exactly like
// double arithmetic, so a value kept in a register equals the value a double cell
// would hold (within the double exponent range). Extended and arbitrary precision
// keep the full 64-bit significand.
const TTemplateConstants& TemplateConstants(TPrecision precision);
constexpr std::uint16_t kControlWordNearest = 0x137F;
constexpr std::uint16_t kControlWordDown = 0x177F;
constexpr std::uint16_t kControlWordUp = 0x1B7F;
constexpr std::uint16_t kControlWordChop = 0x1F7F;
// The same at double precision (53-bit significand).
constexpr std::uint16_t kDoubleControlWordNearest = 0x127F;
constexpr std::uint16_t kDoubleControlWordDown = 0x167F;
constexpr std::uint16_t kDoubleControlWordUp = 0x1A7F;
constexpr std::uint16_t kDoubleControlWordChop = 0x1E7F;
// The round-to-nearest word of code of a precision.
constexpr std::uint16_t NearestControlWord(TPrecision precision) {
  return precision == TPrecision::Double ? kDoubleControlWordNearest : kControlWordNearest;
}

// The control-word guard for C++ code that must compute like compiled code of a
// precision: the first stores the current x87 control word into saved and loads the
// precision's round-to-nearest word, the second clears pending exceptions and loads
// the saved word again.
void EnterCompiledFpuMode(std::uint16_t& saved, TPrecision precision) noexcept;
void LeaveCompiledFpuMode(std::uint16_t saved) noexcept;

class TCompiledFpuGuard {
 public:
  explicit TCompiledFpuGuard(TPrecision precision) noexcept { EnterCompiledFpuMode(FSaved, precision); }
  ~TCompiledFpuGuard() { LeaveCompiledFpuMode(FSaved); }
  TCompiledFpuGuard(const TCompiledFpuGuard&) = delete;
  TCompiledFpuGuard& operator=(const TCompiledFpuGuard&) = delete;

 private:
  std::uint16_t FSaved = 0;
};

// Colour arithmetic of the templates (singles red, green, blue, alpha in 0..1).
// HSL: hue in sextants 0 <= h < 6, saturation and luminance in 0..1.
void RgbToHsl(const float rgb[3], float hsl[3]) noexcept;
void HslToRgb(const float hsl[3], float rgb[3]) noexcept;
// Merge mode 0..18 (normal ... blue) of the colour above over the colour below,
// channel by channel; the result replaces above's red, green and blue, its alpha
// is kept.
void MergeColors(int mode, const float below[4], float above[4]) noexcept;
// compose(k1, k2, r): the result replaces k2.
void ComposeColors(const float k1[4], float k2[4], long double r) noexcept;

// Runtime routines called by templates (exposed for tests).
namespace runtime {
void PrintComplex(TCommonFractalVars* record, const long double* parts) noexcept;
void PrintFloat(TCommonFractalVars* record, const long double* value) noexcept;
void PrintInt(TCommonFractalVars* record, std::int32_t value) noexcept;
void PrintBool(TCommonFractalVars* record, std::int32_t value) noexcept;
void PrintColor(TCommonFractalVars* record, const float* color) noexcept;
void PrintString(TCommonFractalVars* record, const IFormulaRunTime* formula, std::int32_t index) noexcept;
void ReportMessage(TCommonFractalVars* record, IFormulaRunTime* formula, std::uint32_t position) noexcept;
void RunTimeError(TCommonFractalVars* record, IFormulaRunTime* formula, std::int32_t code,
                  std::uint32_t position) noexcept;
}  // namespace runtime

// "%g" of the run-time library, independent of the locale.
std::string FormatG(long double value);

}  // namespace zb
