#pragma once

// The codes the formula compiler's stages and the code generator share: value
// types, precisions, operators, keywords, built-in functions and predefined
// symbols. Only enums and their counts, so that a module can name an operation or
// a type without the expression tree (CompExpressions.h declares their names and
// properties).

#include <cstdint>

namespace zb {

// Value type codes shared by the front end, the code generator and parameter data.
// Function, ColorFunction and Heading are parameter kinds only.
enum class TValueType : std::uint8_t {
  Complex = 0,
  Float = 1,
  Int = 2,
  Bool = 3,
  Array = 4,
  String = 5,
  Color = 6,
  Function = 7,
  ColorFunction = 8,
  Heading = 9,
  None = 10,
};

enum class TPrecision : std::uint8_t { Double = 0, Extended = 1, Arbitrary = 2 };

enum class TUnaryOperator : std::uint8_t { Negate = 1, Modulus = 2, Not = 3 };

enum class TBinaryOperator : std::uint8_t {
  Add = 1,
  Subtract = 2,
  Multiply = 3,
  Divide = 4,
  Power = 5,
  Assign = 6,
  Modulo = 7,
  Equal = 8,
  NotEqual = 9,
  Less = 10,
  LessEqual = 11,
  Greater = 12,
  GreaterEqual = 13,
  And = 14,
  Or = 15,
  Sequence = 16,  // left, then right; the value is the right's (never parsed)
};

enum class TKeywordCode : std::uint8_t {
  If = 0,
  ElseIf = 1,
  Else = 2,
  EndIf = 3,
  Complex = 4,
  Float = 5,
  Int = 6,
  Bool = 7,
  Color = 8,
  True = 9,
  False = 10,
  While = 11,
  EndWhile = 12,
  Repeat = 13,
  Until = 14,
  Param = 15,
  EndParam = 16,
  Func = 17,
  EndFunc = 18,
  Heading = 19,
  EndHeading = 20,
};
inline constexpr int kKeywordCount = 21;

// Built-in function codes. 0-66 are produced by the tokenizer; 67 and above are
// made by the checker (conversions), the optimizer (70-74) and hosts (select).
enum class TFunctionCode : std::uint8_t {
  Sin = 0, Sinh, Asin, Asinh, Cos, Cosh, Acos, Acosh, Tan, Tanh, Atan, Atanh, Cotan, Cotanh,
  Sqr = 14, Sqrt, Log, Exp, Abs, Cabs, Conj, Flip, Ident, Zero, Recip,
  Ceil = 25, Floor, Trunc, Round,
  MergeNormal = 29, MergeMultiply, MergeScreen, MergeOverlay, MergeSoftLight, MergeHardLight,
  MergeDarken, MergeLighten, MergeDifference, MergeHue, MergeSaturation, MergeColor,
  MergeLuminance, MergeAddition, MergeSubtraction, MergeHslAddition, MergeRed, MergeGreen,
  MergeBlue = 47,
  Real = 48, Imag, Atan2, Random, Print,
  Rgb = 53, Rgba, Hsl, Hsla,
  Red = 57, Green, Blue, Alpha, Hue, Sat, Lum,
  Gradient = 64, Blend, Compose,
  ToInt = 67,       // bool to int
  ToFloat = 68,     // int or bool to float
  ToComplex = 69,   // real to complex
  Double = 70,      // 2 * x
  MulI = 71,        // i * x
  MulMinusI = 72,   // -i * x
  Cube = 73,        // x ^ 3
  Fourth = 74,      // x ^ 4
  Select = 75,      // select(condition, a, b)
};
inline constexpr int kTokenFunctionCount = 67;  // codes the tokenizer can produce
inline constexpr int kFunctionCount = 76;
inline constexpr int kFirstMergeFunction = 29;
inline constexpr int kMergeFunctionCount = 19;

enum class TPredefinedSymbol : std::uint8_t {
  Pixel = 0, LastSqr, Rand, Pi, E, MaxIter, NumIter, ScreenMax, ScreenPixel, WhiteSq,
  Width = 10, Height, X, Y, Center, Magn, Angle, Stretch, Skew, Index,
  Z = 20, Solid, RandomRange, Color = 23,
};
inline constexpr int kPredefinedCount = 24;

}  // namespace zb
