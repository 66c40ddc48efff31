/*
 * Builds the constant table that operation templates read at fixed byte offsets, and implements
 * the colour arithmetic and run-time routines that compiled code calls. BuildConstants fills the
 * float and extended constants, picks the x87 control words by precision and writes each routine
 * address into the slot its ZB_RT_ offset names. TemplateConstants keeps one such table per
 * precision class for the life of the program. Colour routines work in place on the caller's float
 * arrays. Print and message routines append to or pass on the record's Message string and catch
 * every exception, since none may leave compiled code.
 */
#include "codegen/CompRoutines.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "codegen/FracPixelRecord.h"

namespace zb {

namespace {

// Each assertion ties a field to the byte offset the templates use for it, so reordering or
// resizing a field fails to compile instead of reading the wrong constant.
static_assert(offsetof(TTemplateConstants, Zero) == ZB_CONST_ZERO);
static_assert(offsetof(TTemplateConstants, Half) == ZB_CONST_HALF);
static_assert(offsetof(TTemplateConstants, One) == ZB_CONST_ONE);
static_assert(offsetof(TTemplateConstants, Two) == ZB_CONST_TWO);
static_assert(offsetof(TTemplateConstants, Log2E) == ZB_CONST_LOG2E);
static_assert(offsetof(TTemplateConstants, Ln2) == ZB_CONST_LN2);
static_assert(offsetof(TTemplateConstants, Ln2Half) == ZB_CONST_LN2_HALF);
static_assert(offsetof(TTemplateConstants, Pi) == ZB_CONST_PI);
static_assert(offsetof(TTemplateConstants, MinusPi) == ZB_CONST_MINUS_PI);
static_assert(offsetof(TTemplateConstants, HalfPi) == ZB_CONST_HALF_PI);
static_assert(offsetof(TTemplateConstants, MinusHalfPi) == ZB_CONST_MINUS_HALF_PI);
static_assert(offsetof(TTemplateConstants, CwNearest) == ZB_CONST_CW_NEAREST);
static_assert(offsetof(TTemplateConstants, CwDown) == ZB_CONST_CW_DOWN);
static_assert(offsetof(TTemplateConstants, CwUp) == ZB_CONST_CW_UP);
static_assert(offsetof(TTemplateConstants, CwChop) == ZB_CONST_CW_CHOP);
static_assert(offsetof(TTemplateConstants, Routines) == ZB_RT_PRINT_COMPLEX);
static_assert(sizeof(TTemplateConstants) == ZB_CONST_TABLE_SIZE);

// Routine addresses are 8-byte pointers starting at ZB_RT_PRINT_COMPLEX, so the slot is the byte
// distance over 8; the check below requires ZB_RT_MERGE to be the 13th and last entry of Routines.
constexpr int RoutineSlot(int offset) { return (offset - ZB_RT_PRINT_COMPLEX) / 8; }
static_assert(RoutineSlot(ZB_RT_MERGE) == 12);

// Each helper takes its constant from the x87 constant-load instruction; the "=t" constraint
// returns the value left in st(0).
long double LoadLog2E() {
  long double value;
  asm("fldl2e" : "=t"(value));
  return value;
}
long double LoadLn2() {
  long double value;
  asm("fldln2" : "=t"(value));
  return value;
}
long double LoadPi() {
  long double value;
  asm("fldpi" : "=t"(value));
  return value;
}

float& Channel(float* color, int i) { return color[i]; }

// Copies the float's bit pattern through memcpy; for non-negative floats the integer order matches
// the value order, which the merge code uses to compare against the patterns of 0.5f and 1.0f.
std::int32_t Bits(float value) {
  std::int32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

constexpr std::int32_t kHalfBits = 0x3F000000;
constexpr std::int32_t kOneBits = 0x3F800000;

// The negated test sends NaN as well as zero and negatives to 0.
float Clamp01(long double value) {
  if (!(value > 0.0L)) return 0.0f;
  if (value > 1.0L) return 1.0f;
  return static_cast<float>(value);
}

// Called from templates with the System V convention.
void RtHslToRgb(float* color) noexcept {
  // The converted colour is copied back over the first three channels; alpha at color[3] is left
  // as it was.
  float rgb[3];
  HslToRgb(color, rgb);
  std::copy(rgb, rgb + 3, color);
}

void RtRgbToHsl(float* color) noexcept {
  float hsl[3];
  RgbToHsl(color, hsl);
  std::copy(hsl, hsl + 3, color);
}

void RtGradient(const IGradientMapper* mapper, float* color, double value) noexcept {
  // Clearing all four channels first means a null mapper or a throwing lookup yields transparent
  // black.
  std::fill(color, color + 4, 0.0f);
  if (mapper == nullptr) return;
  try {
    mapper->LookupColor(value, color);
  } catch (...) {
    std::fill(color, color + 4, 0.0f);
  }
}

void RtCompose(const float* k1, float* k2, const long double* r) noexcept { ComposeColors(k1, k2, *r); }

void RtMerge(int mode, const float* below, float* above) noexcept { MergeColors(mode, below, above); }

TTemplateConstants BuildConstants(bool doublePrecision) {
  TTemplateConstants c{};
  c.Zero = 0.0f;
  c.Half = 0.5f;
  c.One = 1.0f;
  c.Two = 2.0f;
  c.Log2E = LoadLog2E();
  c.Ln2 = LoadLn2();
  // Derived values are computed in long double from the loaded ones; halving and negation only
  // change the exponent or sign, so they stay exact.
  c.Ln2Half = c.Ln2 * 0.5L;
  c.Pi = LoadPi();
  c.MinusPi = -c.Pi;
  c.HalfPi = c.Pi * 0.5L;
  c.MinusHalfPi = -c.HalfPi;
  // The double-precision table gets the 53-bit control words, so a template switching rounding
  // mode keeps the precision of its code.
  c.CwNearest = doublePrecision ? kDoubleControlWordNearest : kControlWordNearest;
  c.CwDown = doublePrecision ? kDoubleControlWordDown : kControlWordDown;
  c.CwUp = doublePrecision ? kDoubleControlWordUp : kControlWordUp;
  c.CwChop = doublePrecision ? kDoubleControlWordChop : kControlWordChop;
  auto set = [&c](int offset, const void* routine) { c.Routines[RoutineSlot(offset)] = routine; };
  set(ZB_RT_PRINT_COMPLEX, reinterpret_cast<const void*>(&runtime::PrintComplex));
  set(ZB_RT_PRINT_FLOAT, reinterpret_cast<const void*>(&runtime::PrintFloat));
  set(ZB_RT_PRINT_INT, reinterpret_cast<const void*>(&runtime::PrintInt));
  set(ZB_RT_PRINT_BOOL, reinterpret_cast<const void*>(&runtime::PrintBool));
  set(ZB_RT_PRINT_COLOR, reinterpret_cast<const void*>(&runtime::PrintColor));
  set(ZB_RT_PRINT_STRING, reinterpret_cast<const void*>(&runtime::PrintString));
  set(ZB_RT_REPORT_MESSAGE, reinterpret_cast<const void*>(&runtime::ReportMessage));
  set(ZB_RT_RUNTIME_ERROR, reinterpret_cast<const void*>(&runtime::RunTimeError));
  set(ZB_RT_GRADIENT, reinterpret_cast<const void*>(&RtGradient));
  set(ZB_RT_HSL_TO_RGB, reinterpret_cast<const void*>(&RtHslToRgb));
  set(ZB_RT_RGB_TO_HSL, reinterpret_cast<const void*>(&RtRgbToHsl));
  set(ZB_RT_COMPOSE, reinterpret_cast<const void*>(&RtCompose));
  set(ZB_RT_MERGE, reinterpret_cast<const void*>(&RtMerge));
  return c;
}

void Append(TCommonFractalVars* record, std::string_view text) noexcept {
  if (record == nullptr || record->Message == nullptr) return;
  try {
    record->Message->append(text);
  } catch (...) {
    // No exception may leave compiled code; the text is lost.
  }
}

}  // namespace

// Both tables are function-local statics, built once on the first call whatever the precision.
// Every precision other than Double receives the full 64-bit table.
const TTemplateConstants& TemplateConstants(TPrecision precision) {
  static const TTemplateConstants full = BuildConstants(false);
  static const TTemplateConstants rounded = BuildConstants(true);
  return precision == TPrecision::Double ? rounded : full;
}

// The current word is stored before the new one is loaded so that saved holds the caller's word;
// both instructions take only memory operands.
void EnterCompiledFpuMode(std::uint16_t& saved, TPrecision precision) noexcept {
  std::uint16_t word = 0;
  asm volatile("fnstcw %0" : "=m"(word));
  saved = word;
  const std::uint16_t nearest = NearestControlWord(precision);
  asm volatile("fldcw %0" : : "m"(nearest));
}

void LeaveCompiledFpuMode(std::uint16_t saved) noexcept {
  // Clearing pending exception flags before fldcw keeps flags raised by compiled code from
  // becoming pending exceptions if the saved word unmasks them.
  asm volatile("fnclex\n\tfldcw %0" : : "m"(saved));
}

// ---------------------------------------------------------------- colours

void RgbToHsl(const float rgb[3], float hsl[3]) noexcept {
  // Example: rgb (1, 0, 0) gives mx 1, mn 0, l 0.5, d 1; l is not above 0.5, so s = 1 / 1 = 1, and
  // r is the maximum, so h = 0, giving (0, 1, 0.5).
  const float r = rgb[0], g = rgb[1], b = rgb[2];
  const float mx = std::max({r, g, b});
  const float mn = std::min({r, g, b});
  const float l = (mx + mn) / 2;
  const float d = mx - mn;
  float s = 0;
  if (l > 0 && d > 0) {
    if (l > 0.5f) {
      // When 2 - mx - mn is zero or negative (channels at or above 1), s is pinned to 1 rather
      // than divided.
      const float denominator = 2 - mx - mn;
      s = denominator <= 0 ? 1.0f : d / denominator;
    } else {
      s = d / (mx + mn);
    }
  }
  float h = 0;
  if (d > 0) {
    if (r == mx)
      h = (g - b) / d;
    else if (g == mx)
      h = 2 + (b - r) / d;
    else
      h = 4 + (r - g) / d;
    // Wraps the hue into 0 <= h < 6; the second test catches a sum that rounds up to 6.
    if (h < 0) h += 6;
    if (h >= 6) h = 0;
  }
  hsl[0] = h;
  hsl[1] = s;
  hsl[2] = l;
}

void HslToRgb(const float hsl[3], float rgb[3]) noexcept {
  float h = hsl[0];
  const float s = hsl[1], l = hsl[2];
  // Example: (0, 1, 0.5) gives m2 = 0.5 + 1 - 0.5 = 1 and m1 = 0; sextant 0 with f 0 yields (1, 0,
  // 0), the inverse of the example in RgbToHsl.
  const float m2 = l >= 0.5f ? l + s - l * s : l * (1 + s);
  // The negated test also sends a NaN m2 to black.
  if (!(m2 > 0)) {
    rgb[0] = rgb[1] = rgb[2] = 0;
    return;
  }
  const float m1 = 2 * l - m2;
  // An out-of-range hue is wrapped: h = -1 gives fmod -1, then 5.
  if (!(h >= 0 && h < 6)) {
    h = std::fmod(h, 6.0f);
    if (h < 0) h += 6;
    if (!(h >= 0 && h < 6)) h = 0;  // NaN or rounding up to 6
  }
  // The sextant picks which channel sits at m2, which at m1 and which ramps; up runs from m1 to m2
  // across the sextant and down from m2 to m1.
  const int sextant = static_cast<int>(h);
  const float f = h - static_cast<float>(sextant);
  const float up = m1 + (m2 - m1) * f;
  const float down = m2 - (m2 - m1) * f;
  switch (sextant) {
    case 0: rgb[0] = m2; rgb[1] = up; rgb[2] = m1; break;
    case 1: rgb[0] = down; rgb[1] = m2; rgb[2] = m1; break;
    case 2: rgb[0] = m1; rgb[1] = m2; rgb[2] = up; break;
    case 3: rgb[0] = m1; rgb[1] = down; rgb[2] = m2; break;
    case 4: rgb[0] = up; rgb[1] = m1; rgb[2] = m2; break;
    default: rgb[0] = m2; rgb[1] = m1; rgb[2] = down; break;
  }
}

namespace {

// b is the channel below and s the one above, in extended precision; the single copies serve the
// bit-pattern test against 0.5. Mode 3 tests below, modes 4 and 5 test above. Mode 0 and every
// unlisted mode return s, keeping the colour above.
long double MergeChannel(int mode, long double b, long double s, float bSingle, float sSingle) {
  switch (mode) {
    case 1: return b * s;
    case 2: return 1 - (1 - b) * (1 - s);
    case 3: return Bits(bSingle) <= kHalfBits ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s);
    case 4: return Bits(sSingle) <= kHalfBits ? b * (s + 0.5L) : 1 - (1.5L - s) * (1 - b);
    case 5: return Bits(sSingle) <= kHalfBits ? 2 * s * b : 1 - 2 * (1 - s) * (1 - b);
    case 6: return std::min(b, s);
    case 7: return std::max(b, s);
    case 8: return std::fabs(b - s);
    default: return s;
  }
}

}  // namespace

void MergeColors(int mode, const float below[4], float above[4]) noexcept {
  // Modes 9 to 12 exchange HSL components between the two colours and convert back; above[3] is
  // never written in any mode.
  if (mode >= 9 && mode <= 12) {
    float hb[3], hs[3], mixed[3];
    RgbToHsl(below, hb);
    RgbToHsl(above, hs);
    switch (mode) {
      case 9: mixed[0] = hs[0]; mixed[1] = hb[1]; mixed[2] = hb[2]; break;
      case 10: mixed[0] = hb[0]; mixed[1] = hs[1]; mixed[2] = hb[2]; break;
      case 11: mixed[0] = hs[0]; mixed[1] = hs[1]; mixed[2] = hb[2]; break;
      default: mixed[0] = hb[0]; mixed[1] = hb[1]; mixed[2] = hs[2]; break;
    }
    HslToRgb(mixed, above);
    return;
  }
  if (mode == 15) {
    float hb[3], hs[3], mixed[3];
    RgbToHsl(below, hb);
    RgbToHsl(above, hs);
    float h = hb[0] + hs[0];
    // Each hue is below 6, so the sum is below 12 and one subtraction wraps it: 4 + 3 = 7 becomes
    // 1.
    if (h >= 6) h -= 6;
    mixed[0] = h;
    // Saturations and luminances add with 0.5 as neutral: 0.5 + 0.7 - 0.5 = 0.7, then clamped to
    // 0..1.
    mixed[1] = Clamp01(static_cast<long double>(hb[1]) + hs[1] - 0.5L);
    mixed[2] = Clamp01(static_cast<long double>(hb[2]) + hs[2] - 0.5L);
    HslToRgb(mixed, above);
    return;
  }
  for (int i = 0; i < 3; ++i) {
    const float b = below[i];
    const float s = above[i];
    float result;
    switch (mode) {
      case 13: {
        result = static_cast<float>(static_cast<long double>(b) + s);
        // Any float above 1.0f has a larger bit pattern, so it is pinned to 1; negative sums have
        // negative patterns and pass through.
        if (Bits(result) > kOneBits) result = 1.0f;
        break;
      }
      case 14: {
        result = static_cast<float>(static_cast<long double>(b) - s);
        // Only negative nonzero results become 0; -0.0 masks to zero and is kept.
        if (Bits(result) < 0 && (Bits(result) & 0x7FFFFFFF) != 0) result = 0.0f;
        break;
      }
      case 16: result = i == 0 ? s : b; break;
      case 17: result = i == 1 ? s : b; break;
      case 18: result = i == 2 ? s : b; break;
      default: result = static_cast<float>(MergeChannel(mode, b, s, b, s)); break;
    }
    Channel(above, i) = result;
  }
}

void ComposeColors(const float k1[4], float k2[4], long double r) noexcept {
  // s is k2's alpha scaled by r, alpha the combined coverage and w k2's share. Example: k1 alpha
  // 1, k2 alpha 0.5, r 1 give s 0.5, alpha 1, w 0.5, the mean of the colours. Zero alpha gives w 0
  // and keeps k1's colour.
  const long double s = k2[3] * r;
  const long double a1 = k1[3];
  const long double alpha = a1 + s - a1 * s;
  const long double w = alpha == 0 ? 0.0L : s / alpha;
  for (int i = 0; i < 3; ++i) k2[i] = static_cast<float>(k1[i] * (1 - w) + k2[i] * w);
  k2[3] = static_cast<float>(alpha);
}

// ---------------------------------------------------------------- messages

std::string FormatG(long double value) {
  char text[64];
  // General format with 6 significant digits; to_chars does not consult the locale.
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  return std::string(text, result.ptr);
}

namespace runtime {

void PrintComplex(TCommonFractalVars* record, const long double* parts) noexcept {
  // Building the string can throw bad_alloc, which is caught here; Append catches failures of the
  // append itself.
  try {
    Append(record, "(" + FormatG(parts[0]) + ", " + FormatG(parts[1]) + ")");
  } catch (...) {
  }
}

void PrintFloat(TCommonFractalVars* record, const long double* value) noexcept {
  try {
    Append(record, FormatG(*value));
  } catch (...) {
  }
}

void PrintInt(TCommonFractalVars* record, std::int32_t value) noexcept {
  // The longest int32, -2147483648, takes 11 characters.
  char text[16];
  const auto result = std::to_chars(text, text + sizeof text, value);
  Append(record, std::string_view(text, static_cast<std::size_t>(result.ptr - text)));
}

void PrintBool(TCommonFractalVars* record, std::int32_t value) noexcept {
  Append(record, value != 0 ? "true" : "false");
}

void PrintColor(TCommonFractalVars* record, const float* color) noexcept {
  try {
    Append(record, "(" + FormatG(color[0]) + ", " + FormatG(color[1]) + ", " + FormatG(color[2]) + ", " +
                       FormatG(color[3]) + ")");
  } catch (...) {
  }
}

void PrintString(TCommonFractalVars* record, const IFormulaRunTime* formula, std::int32_t index) noexcept {
  if (formula == nullptr) return;
  try {
    Append(record, formula->StringConstant(index));
  } catch (...) {
  }
}

void ReportMessage(TCommonFractalVars* record, IFormulaRunTime* formula, std::uint32_t position) noexcept {
  if (record == nullptr) return;
  try {
    if (record->Stop.load(std::memory_order_relaxed) == 0 && formula != nullptr && record->Message != nullptr)
      formula->RunTimeMessage(*record->Message, 3, static_cast<int>(position >> 16),
                              static_cast<int>(position & 0xFFFF));
  } catch (...) {
  }
  // Message is cleared whether or not it was reported, so the next print starts with empty text.
  if (record->Message != nullptr) record->Message->clear();
}

void RunTimeError(TCommonFractalVars* record, IFormulaRunTime* formula, std::int32_t code,
                  std::uint32_t position) noexcept {
  if (record == nullptr || formula == nullptr) return;
  // No error is reported once Stop is set. A code other than 1 or 2 is passed on with empty text.
  if (record->Stop.load(std::memory_order_relaxed) != 0) return;
  std::string_view text;
  if (code == 1) text = "Array index out of bounds.";
  if (code == 2) text = "Arrays are not compatible.";
  try {
    formula->RunTimeMessage(text, code, static_cast<int>(position >> 16), static_cast<int>(position & 0xFFFF));
  } catch (...) {
  }
}

}  // namespace runtime

}  // namespace zb
