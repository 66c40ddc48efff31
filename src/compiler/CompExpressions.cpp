/*
 * Implements the tables behind the compiler's shared codes, the literal and constant value
 * classes, the expression tree nodes, the statement list and the storage list. Source literals
 * keep their exact text and become constants only through ToConstant, at the precision and digit
 * count asked for. Expression nodes point at storage nodes by address; after
 * TStorageList::AssignFrom copies a list, RemapStorage pairs old and new nodes by position and
 * repoints every tree. LayoutStorage must run before InitializeBlock, which writes constants into
 * a block, and at arbitrary precision FinalizeBlock must release a block's number objects.
 */
#include "compiler/CompExpressions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "animation/AnimComplex.h"
#include "animation/AnimFloats.h"
#include "bignum/HugeMath.h"
#include "compiler/CompLexical.h"
#include "shell/CommonText.h"

namespace zb {

// ---------------------------------------------------------------- names and codes

namespace {

// Indexed by the numeric value of TKeywordCode, so the order must match the enum exactly;
// KeywordName falls back to "?" for any index past the end.
constexpr std::array<std::string_view, kKeywordCount> kKeywordNames{
    "IF",    "ELSEIF", "ELSE",   "ENDIF",  "COMPLEX", "FLOAT",    "INT",
    "BOOL",  "COLOR",  "TRUE",   "FALSE",  "WHILE",   "ENDWHILE", "REPEAT",
    "UNTIL", "PARAM",  "ENDPARAM", "FUNC", "ENDFUNC", "HEADING",  "ENDHEADING"};

// Indexed by TFunctionCode. Only the first kTokenFunctionCount entries are searched by
// FindFunction; the internal names after them exist for DumpExpression and FunctionName output
// only.
constexpr std::array<std::string_view, kFunctionCount> kFunctionNames{
    "SIN", "SINH", "ASIN", "ASINH", "COS", "COSH", "ACOS", "ACOSH", "TAN", "TANH", "ATAN",
    "ATANH", "COTAN", "COTANH", "SQR", "SQRT", "LOG", "EXP", "ABS", "CABS", "CONJ", "FLIP",
    "IDENT", "ZERO", "RECIP", "CEIL", "FLOOR", "TRUNC", "ROUND", "MERGENORMAL",
    "MERGEMULTIPLY", "MERGESCREEN", "MERGEOVERLAY", "MERGESOFTLIGHT", "MERGEHARDLIGHT",
    "MERGEDARKEN", "MERGELIGHTEN", "MERGEDIFFERENCE", "MERGEHUE", "MERGESATURATION",
    "MERGECOLOR", "MERGELUMINANCE", "MERGEADDITION", "MERGESUBTRACTION", "MERGEHSLADDITION",
    "MERGERED", "MERGEGREEN", "MERGEBLUE", "REAL", "IMAG", "ATAN2", "RANDOM", "PRINT", "RGB",
    "RGBA", "HSL", "HSLA", "RED", "GREEN", "BLUE", "ALPHA", "HUE", "SAT", "LUM", "GRADIENT",
    "BLEND", "COMPOSE",
    // Internal codes (never read from source).
    "TOINT", "TOFLOAT", "TOCOMPLEX", "DOUBLE", "MULI", "MULMINUSI", "CUBE", "FOURTH", "SELECT"};
// Catches a function code added to the enum without a matching name.
static_assert(kFunctionNames.size() == std::size_t(TFunctionCode::Select) + 1);

// One row per predefined symbol: its source name, its value type and whether expressions reading
// it may be cached (see TPredefinedExpression::ComputeCacheable).
struct TPredefinedInfo {
  std::string_view Name;
  TValueType Type;
  bool Cacheable;
};
// Row order must follow TPredefinedSymbol; PredefinedType, PredefinedName and PredefinedCacheable
// all index it directly by code.
constexpr std::array<TPredefinedInfo, kPredefinedCount> kPredefined{{
    {"PIXEL", TValueType::Complex, true},
    {"LASTSQR", TValueType::Float, false},
    {"RAND", TValueType::Complex, true},
    {"PI", TValueType::Float, true},
    {"E", TValueType::Float, true},
    {"MAXITER", TValueType::Int, false},
    {"NUMITER", TValueType::Int, true},
    {"SCREENMAX", TValueType::Complex, false},
    {"SCREENPIXEL", TValueType::Complex, true},
    {"WHITESQ", TValueType::Bool, true},
    {"WIDTH", TValueType::Int, false},
    {"HEIGHT", TValueType::Int, false},
    {"X", TValueType::Int, true},
    {"Y", TValueType::Int, true},
    {"CENTER", TValueType::Complex, false},
    {"MAGN", TValueType::Float, false},
    {"ANGLE", TValueType::Float, false},
    {"STRETCH", TValueType::Float, false},
    {"SKEW", TValueType::Float, false},
    {"INDEX", TValueType::Float, true},
    {"Z", TValueType::Complex, true},
    {"SOLID", TValueType::Bool, true},
    {"RANDOMRANGE", TValueType::Float, true},
    {"COLOR", TValueType::Color, true},
}};
static_assert(kPredefined.size() == std::size_t(TPredefinedSymbol::Color) + 1);

// Whether an out-of-range decimal text overflows (true) or underflows (false):
// the decimal position of its first significant digit decides.
bool TextOverflows(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Zeros before the first significant digit move the position down only after the point, and
  // every digit before the point moves it up. Example "0.001": the two zeros after the point give
  // -2 and the 1 adds nothing, so the value is 10^-3 = 10^(position-1).
  std::int64_t position = 0;  // power of ten of the first significant digit, plus one
  bool seenPoint = false, seenDigit = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      seenPoint = true;
    } else if (!seenDigit && text[i] == '0') {
      if (seenPoint) --position;
    } else {
      if (!seenDigit) seenDigit = true;
      if (!seenPoint) ++position;
    }
  }
  std::int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // The exponent is clamped at 2^40 so that a very long exponent text cannot overflow the
      // 64-bit accumulator; any clamped value already decides the sign of the sum below.
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), std::int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  // Example "0.001e400": position -2 plus exponent 400 gives 398 > 0, so the value is about 1e397
  // and overflows. "123e-400": 3 - 400 = -397, an underflow.
  return position + exponent > 0;
}

// Reads a validated float text at the precision of T. Out-of-range texts give
// an infinity (overflow) or a signed zero (underflow); `inRange` tells which.
template <class T>
T ReadFloatText(std::string_view text, bool* inRange = nullptr) {
  // std::from_chars rejects a leading '+', so the sign is stripped and applied afterwards;
  // negating at the end also turns an underflow of a negative text into -0.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  T value{};
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                      std::chars_format::general);
  bool ok = true;
  // On an out-of-range text from_chars does not give a usable value, so the result is chosen here:
  // infinity when the decimal magnitude is too large, zero when it is too small.
  if (error == std::errc::result_out_of_range) {
    ok = false;
    value = TextOverflows(digits) ? std::numeric_limits<T>::infinity() : T{0};
  } else if (error != std::errc() || end != digits.data() + digits.size()) {
    throw ELiteralError("TFloatLiteral.SetText: Invalid value");
  }
  // inRange is written only on success; an invalid text throws before it is touched.
  if (inRange) *inRange = ok;
  return negative ? -value : value;
}

template <class T>
std::string WriteFloatText(T value) {
  char buffer[128];
  // Without a format argument, to_chars writes the shortest text that reads back to exactly the
  // same value, so GetText output round-trips through ReadFloatText.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // Reached only when the text does not fit the 128-byte buffer.
  if (error != std::errc()) return "NAN";
  return std::string(buffer, end);
}

// Bitwise comparison of the significant bytes of two values.
template <class T>
bool SameBits(const T& a, const T& b, std::size_t bytes = sizeof(T)) {
  // Compares raw bytes, not values: +0 and -0 differ, while two NaNs with the same bit pattern are
  // equal. Constants are deduplicated by this rule in TStorageList::FindConstant.
  return std::memcmp(&a, &b, bytes) == 0;
}

// Only the first ten bytes of a long double are compared or copied, so padding bytes after them
// never make two equal extended values look different.
constexpr std::size_t kExtendedBytes = 10;

void WriteExtended(std::uint8_t* at, long double value) {
  // Extended values occupy a 16-byte slot (see ElementSize); the bytes after the copied value are
  // zeroed so the slot content is fully defined.
  std::memcpy(at, &value, kExtendedBytes);
  std::memset(at + kExtendedBytes, 0, 16 - kExtendedBytes);
}

// At arbitrary precision a block slot holds a pointer to a number object that InitializeBlock
// created; the pointer is read with memcpy because the slot need not be aligned for a pointer
// type.
THugeFloatMath* BlockNumber(const std::uint8_t* at) {
  THugeFloatMath* number;
  std::memcpy(&number, at, sizeof number);
  // A null slot means the block was not prepared by InitializeBlock at arbitrary precision.
  if (!number) throw EExpressionError("TConstant.WriteToBlock: Number not created");
  return number;
}

}  // namespace

std::string_view ValueTypeName(TValueType type) {
  switch (type) {
    case TValueType::Complex: return "complex";
    case TValueType::Float: return "float";
    case TValueType::Int: return "int";
    case TValueType::Bool: return "bool";
    case TValueType::Array: return "array";
    case TValueType::String: return "string";
    case TValueType::Color: return "color";
    case TValueType::Function: return "function";
    case TValueType::ColorFunction: return "color function";
    case TValueType::Heading: return "heading";
    case TValueType::None: return "none";
  }
  return "none";
}

// Higher binds tighter: in a + b * c ^ d, power (6) groups first, then multiply (5), then add (4).
// Assign (1) is the loosest parsed operator.
int OperatorPrecedence(TBinaryOperator op) {
  switch (op) {
    case TBinaryOperator::Assign: return 1;
    case TBinaryOperator::And:
    case TBinaryOperator::Or: return 2;
    case TBinaryOperator::Equal:
    case TBinaryOperator::NotEqual:
    case TBinaryOperator::Less:
    case TBinaryOperator::LessEqual:
    case TBinaryOperator::Greater:
    case TBinaryOperator::GreaterEqual: return 3;
    case TBinaryOperator::Add:
    case TBinaryOperator::Subtract: return 4;
    case TBinaryOperator::Multiply:
    case TBinaryOperator::Divide:
    case TBinaryOperator::Modulo: return 5;
    case TBinaryOperator::Power: return 6;
    // Sequence gets 0, below assignment, because it never comes from parsing.
    case TBinaryOperator::Sequence: return 0;
  }
  return 0;
}

std::string_view OperatorText(TBinaryOperator op) {
  switch (op) {
    case TBinaryOperator::Add: return "+";
    case TBinaryOperator::Subtract: return "-";
    case TBinaryOperator::Multiply: return "*";
    case TBinaryOperator::Divide: return "/";
    case TBinaryOperator::Power: return "^";
    case TBinaryOperator::Assign: return "=";
    case TBinaryOperator::Modulo: return "%";
    case TBinaryOperator::Equal: return "==";
    case TBinaryOperator::NotEqual: return "!=";
    case TBinaryOperator::Less: return "<";
    case TBinaryOperator::LessEqual: return "<=";
    case TBinaryOperator::Greater: return ">";
    case TBinaryOperator::GreaterEqual: return ">=";
    case TBinaryOperator::And: return "&&";
    case TBinaryOperator::Or: return "||";
    case TBinaryOperator::Sequence: return ",";
  }
  return "?";
}

std::string_view KeywordName(TKeywordCode code) {
  auto index = static_cast<std::size_t>(code);
  return index < kKeywordNames.size() ? kKeywordNames[index] : std::string_view("?");
}

bool IsTypeKeyword(TKeywordCode code) {
  return code >= TKeywordCode::Complex && code <= TKeywordCode::Color;
}

TValueType KeywordValueType(TKeywordCode code) {
  switch (code) {
    case TKeywordCode::Complex: return TValueType::Complex;
    case TKeywordCode::Float: return TValueType::Float;
    case TKeywordCode::Int: return TValueType::Int;
    case TKeywordCode::Bool: return TValueType::Bool;
    case TKeywordCode::Color: return TValueType::Color;
    default: throw EExpressionError("KeywordValueType: Not a type keyword");
  }
}

std::string_view FunctionName(TFunctionCode code) {
  auto index = static_cast<std::size_t>(code);
  return index < kFunctionNames.size() ? kFunctionNames[index] : std::string_view("?");
}

int FindFunction(std::string_view upperName) {
  // SRAND is accepted as another spelling and yields the IDENT code.
  if (upperName == "SRAND") return static_cast<int>(TFunctionCode::Ident);
  // Only codes the tokenizer may produce are searched, so names such as TOINT or SELECT typed in a
  // source give -1.
  for (int i = 0; i < kTokenFunctionCount; ++i) {
    if (kFunctionNames[static_cast<std::size_t>(i)] == upperName) return i;
  }
  return -1;
}

std::string_view PredefinedName(TPredefinedSymbol code) {
  auto index = static_cast<std::size_t>(code);
  return index < kPredefined.size() ? kPredefined[index].Name : std::string_view("?");
}

TValueType PredefinedType(TPredefinedSymbol code) {
  auto index = static_cast<std::size_t>(code);
  // Unlike the name lookup, which answers "?", a type for an unknown symbol cannot be made up, so
  // it throws.
  if (index >= kPredefined.size()) throw EExpressionError("PredefinedType: Invalid symbol");
  return kPredefined[index].Type;
}

bool PredefinedCacheable(TPredefinedSymbol code) {
  auto index = static_cast<std::size_t>(code);
  // An out-of-range code is reported as not cacheable.
  return index < kPredefined.size() && kPredefined[index].Cacheable;
}

// ---------------------------------------------------------------- literals

TLiteral::~TLiteral() = default;

std::string TBoolLiteral::GetText() const { return FValue ? "True" : "False"; }

void TBoolLiteral::SetText(std::string_view text) {
  // Matching goes through NamesEqual against "True" and "False"; any other text throws without
  // changing the stored value.
  if (NamesEqual(text, "True")) {
    FValue = true;
  } else if (NamesEqual(text, "False")) {
    FValue = false;
  } else {
    throw ELiteralError("TBoolLiteral.SetText: Invalid value");
  }
}

void TBoolLiteral::Invert() { throw ELiteralError("TBoolLiteral.Invert: Invalid operation"); }

std::unique_ptr<TLiteral> TBoolLiteral::Clone() const {
  return std::make_unique<TBoolLiteral>(FValue);
}

std::unique_ptr<TConstant> TBoolLiteral::ToConstant(TPrecision, int) const {
  return std::make_unique<TBoolConstant>(FValue);
}

std::string TIntLiteral::GetText() const { return std::to_string(FValue); }

void TIntLiteral::SetText(std::string_view text) {
  std::string_view digits = text;
  // A leading '+' is stripped because from_chars accepts only '-'. Texts outside the 32-bit range
  // give result_out_of_range and are rejected, so no value is silently truncated.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // All of the text must be consumed: "12x" parses 12 but leaves "x", and is rejected.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      (digits.front() == '-' && digits.size() == 1)) {
    throw ELiteralError("TIntLiteral.SetText: Invalid value");
  }
  FValue = value;
}

void TIntLiteral::Invert() {
  // Negation modulo 2^32: the most negative value stays.
  FValue = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(FValue));
}

std::unique_ptr<TLiteral> TIntLiteral::Clone() const { return std::make_unique<TIntLiteral>(FValue); }

std::unique_ptr<TConstant> TIntLiteral::ToConstant(TPrecision, int) const {
  return std::make_unique<TIntConstant>(FValue);
}

TFloatLiteral::TFloatLiteral(std::string_view text) { SetText(text); }

// Accepts an optional sign, then digits with at most one point and at least one digit, then
// optionally e or E with an optional sign and at least one digit. Examples: ".5", "5." and
// "-1.2E+3" pass; ".", "1e" and "1e+" fail. No blanks, infinities or NaN texts are accepted.
bool TFloatLiteral::IsValidText(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  bool digit = false, point = false;
  for (; i < text.size(); ++i) {
    if (IsAsciiDigit(text[i])) {
      digit = true;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // A second point ends the scan, so "1.2.3" is rejected here because '.' is neither the end nor
  // an exponent letter.
  if (!digit) return false;
  if (i == text.size()) return true;
  if (text[i] != 'e' && text[i] != 'E') return false;
  ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (!IsAsciiDigit(text[i])) return false;
  }
  return true;
}

// The value is computed before any field is assigned, so a text that throws leaves the literal
// unchanged.
void TFloatLiteral::SetText(std::string_view text) {
  if (!IsValidText(text)) throw ELiteralError("TFloatLiteral.SetText: Invalid value");
  bool inRange = true;
  long double value = ReadFloatText<long double>(text, &inRange);
  // The original text is kept next to the long double value; ToConstant works from this text so
  // that higher precisions are not limited to long double.
  FText.assign(text);
  FValue = value;
  FInRange = inRange;
}

// Flips the sign in the text as well as in the value: "-2" becomes "2", "+2" becomes "-2", "2"
// becomes "-2". FInRange is kept because the magnitude does not change.
void TFloatLiteral::Invert() {
  if (!FText.empty() && FText.front() == '-') {
    FText.erase(0, 1);
  } else if (!FText.empty() && FText.front() == '+') {
    FText.front() = '-';
  } else {
    FText.insert(0, 1, '-');
  }
  FValue = -FValue;
}

std::unique_ptr<TLiteral> TFloatLiteral::Clone() const {
  auto result = std::make_unique<TFloatLiteral>();
  result->FText = FText;
  result->FValue = FValue;
  result->FInRange = FInRange;
  return result;
}

// The constant is built from the kept text, not from FValue, so an arbitrary-precision constant
// gets every digit the source wrote.
std::unique_ptr<TConstant> TFloatLiteral::ToConstant(TPrecision precision, int digits) const {
  auto result = CreateConstant(TValueType::Float, precision, digits);
  static_cast<TFloatConstant&>(*result).SetFromText(FText);
  return result;
}

TComplexLiteral::TComplexLiteral(std::string_view realText, std::string_view imagText) {
  FReal.SetText(realText);
  FImag.SetText(imagText);
}

std::string TComplexLiteral::GetText() const {
  return "(" + FReal.GetText() + "," + FImag.GetText() + ")";
}

void TComplexLiteral::SetText(std::string_view text) {
  // Three forms are accepted: "(re, im)" with blanks allowed around each part, "<number>i" or
  // "<number>I" for a pure imaginary value, and a plain number for a pure real one. The part not
  // written keeps the text of a default-constructed TFloatLiteral.
  std::string_view body = TrimBlanks(text);
  TFloatLiteral real, imag;
  try {
    if (!body.empty() && body.front() == '(') {
      // The empty ELiteralError texts are placeholders only; the catch below replaces them with
      // one message for all forms.
      if (body.back() != ')') throw ELiteralError("");
      body = body.substr(1, body.size() - 2);
      std::size_t comma = body.find(',');
      // Example "(1,2,3)": the first comma splits it into "1" and "2,3", and the second part then
      // fails IsValidText.
      if (comma == std::string_view::npos) throw ELiteralError("");
      real.SetText(TrimBlanks(body.substr(0, comma)));
      imag.SetText(TrimBlanks(body.substr(comma + 1)));
    } else if (!body.empty() && (body.back() == 'i' || body.back() == 'I')) {
      // The text before the letter is not trimmed, so "2 i" is rejected because its imaginary text
      // ends with a blank.
      imag.SetText(body.substr(0, body.size() - 1));
    } else {
      real.SetText(body);
    }
  } catch (const ELiteralError&) {
    throw ELiteralError("TComplexLiteral.SetText: Invalid value");
  }
  // Both parts are parsed into temporaries first, so an invalid text leaves FReal and FImag
  // unchanged.
  FReal.SetText(real.Text());
  FImag.SetText(imag.Text());
}

// Negates both parts, giving -(a+bi).
void TComplexLiteral::Invert() {
  FReal.Invert();
  FImag.Invert();
}

std::unique_ptr<TLiteral> TComplexLiteral::Clone() const {
  auto result = std::make_unique<TComplexLiteral>();
  result->FReal.SetText(FReal.Text());
  result->FImag.SetText(FImag.Text());
  return result;
}

std::unique_ptr<TConstant> TComplexLiteral::ToConstant(TPrecision precision, int digits) const {
  auto result = CreateConstant(TValueType::Complex, precision, digits);
  static_cast<TComplexConstant&>(*result).SetFromText(FReal.Text(), FImag.Text());
  return result;
}

// ---------------------------------------------------------------- constants

TConstant::~TConstant() = default;

std::unique_ptr<TConstant> TBoolConstant::Clone() const {
  return std::make_unique<TBoolConstant>(FValue);
}
bool TBoolConstant::Equals(const TConstant& other) const {
  auto* o = dynamic_cast<const TBoolConstant*>(&other);
  return o && o->FValue == FValue;
}
std::string TBoolConstant::GetText() const { return FValue ? "True" : "False"; }
void TBoolConstant::WriteToBlock(std::uint8_t* at) const { *at = FValue ? 1 : 0; }

std::unique_ptr<TConstant> TIntConstant::Clone() const {
  return std::make_unique<TIntConstant>(FValue);
}
bool TIntConstant::Equals(const TConstant& other) const {
  auto* o = dynamic_cast<const TIntConstant*>(&other);
  return o && o->FValue == FValue;
}
std::string TIntConstant::GetText() const { return std::to_string(FValue); }
void TIntConstant::WriteToBlock(std::uint8_t* at) const { std::memcpy(at, &FValue, 4); }

// Unpacks 0xAARRGGBB into red, green, blue, alpha, each scaled from 0-255 to 0.0-1.0. Example
// 0xFFFF8000: red 1.0, green 128/255 ≈ 0.502, blue 0.0, alpha 1.0.
void TColorConstant::SetPacked(std::uint32_t color) {
  auto channel = [color](int shift) { return static_cast<float>((color >> shift) & 0xFF) / 255.0f; };
  FValue = {channel(16), channel(8), channel(0), channel(24)};
}
std::unique_ptr<TConstant> TColorConstant::Clone() const {
  return std::make_unique<TColorConstant>(FValue);
}
bool TColorConstant::Equals(const TConstant& other) const {
  auto* o = dynamic_cast<const TColorConstant*>(&other);
  // Colors match only if all four float channels have identical bits.
  return o && SameBits(o->FValue, FValue);
}
std::string TColorConstant::GetText() const {
  return "rgba(" + WriteFloatText(FValue[0]) + "," + WriteFloatText(FValue[1]) + "," +
         WriteFloatText(FValue[2]) + "," + WriteFloatText(FValue[3]) + ")";
}
// Writes the four channels as 16 bytes, matching the color ElementSize.
void TColorConstant::WriteToBlock(std::uint8_t* at) const { std::memcpy(at, FValue.data(), 16); }

std::unique_ptr<TConstant> TDoubleFloatConstant::Clone() const {
  return std::make_unique<TDoubleFloatConstant>(FValue);
}
bool TDoubleFloatConstant::Equals(const TConstant& other) const {
  auto* o = dynamic_cast<const TDoubleFloatConstant*>(&other);
  return o && SameBits(o->FValue, FValue);
}
std::string TDoubleFloatConstant::GetText() const { return WriteFloatText(FValue); }
void TDoubleFloatConstant::WriteToBlock(std::uint8_t* at) const { std::memcpy(at, &FValue, 8); }
void TDoubleFloatConstant::SetFromText(std::string_view text) {
  if (!TFloatLiteral::IsValidText(text)) throw ELiteralError("TFloatConstant.SetFromText: Invalid value");
  FValue = ReadFloatText<double>(text);
}

std::unique_ptr<TConstant> TExtendedFloatConstant::Clone() const {
  return std::make_unique<TExtendedFloatConstant>(FValue);
}
bool TExtendedFloatConstant::Equals(const TConstant& other) const {
  auto* o = dynamic_cast<const TExtendedFloatConstant*>(&other);
  return o && SameBits(o->FValue, FValue, kExtendedBytes);
}
std::string TExtendedFloatConstant::GetText() const { return WriteFloatText(FValue); }
// Uses the 16-byte extended slot: ten value bytes followed by zeros.
void TExtendedFloatConstant::WriteToBlock(std::uint8_t* at) const { WriteExtended(at, FValue); }
void TExtendedFloatConstant::SetFromText(std::string_view text) {
  if (!TFloatLiteral::IsValidText(text)) throw ELiteralError("TFloatConstant.SetFromText: Invalid value");
  FValue = ReadFloatText<long double>(text);
}

std::string TComplexConstant::GetText() const { return "(" + RealText() + "," + ImagText() + ")"; }

// Converts between constants and animation values through their text form, so no precision is lost
// between the two representations.
void TFloatConstant::SetFromValue(const TFloatValue& value) { SetFromText(value.Text()); }

bool TFloatConstant::WriteToValue(TFloatValue& value) const { return value.SetText(GetText()); }

void TComplexConstant::SetFromValue(TComplexValue& value) { SetFromText(value.Real(), value.Imaginary()); }

bool TComplexConstant::WriteToValue(TComplexValue& value) const { return value.SetValue(RealText(), ImagText()); }

std::unique_ptr<TConstant> TDoubleComplexConstant::Clone() const {
  return std::make_unique<TDoubleComplexConstant>(FReal, FImag);
}
bool TDoubleComplexConstant::Equals(const TConstant& other) const {
  auto* o = dynamic_cast<const TDoubleComplexConstant*>(&other);
  return o && SameBits(o->FReal, FReal) && SameBits(o->FImag, FImag);
}
// Real part at offset 0 and imaginary part at offset 8, 16 bytes in all, matching the double
// complex ElementSize.
void TDoubleComplexConstant::WriteToBlock(std::uint8_t* at) const {
  std::memcpy(at, &FReal, 8);
  std::memcpy(at + 8, &FImag, 8);
}
void TDoubleComplexConstant::SetFromText(std::string_view realText, std::string_view imagText) {
  if (!TFloatLiteral::IsValidText(realText) || !TFloatLiteral::IsValidText(imagText)) {
    throw ELiteralError("TComplexConstant.SetFromText: Invalid value");
  }
  FReal = ReadFloatText<double>(realText);
  FImag = ReadFloatText<double>(imagText);
}
void TDoubleComplexConstant::SetFromExtended(long double real, long double imag) {
  FReal = static_cast<double>(real);
  FImag = static_cast<double>(imag);
}
std::string TDoubleComplexConstant::RealText() const { return WriteFloatText(FReal); }
std::string TDoubleComplexConstant::ImagText() const { return WriteFloatText(FImag); }

std::unique_ptr<TConstant> TExtendedComplexConstant::Clone() const {
  return std::make_unique<TExtendedComplexConstant>(FReal, FImag);
}
bool TExtendedComplexConstant::Equals(const TConstant& other) const {
  auto* o = dynamic_cast<const TExtendedComplexConstant*>(&other);
  return o && SameBits(o->FReal, FReal, kExtendedBytes) && SameBits(o->FImag, FImag, kExtendedBytes);
}
// Each part gets its own 16-byte extended slot, so the imaginary part starts at offset 16 and the
// element takes 32 bytes.
void TExtendedComplexConstant::WriteToBlock(std::uint8_t* at) const {
  WriteExtended(at, FReal);
  WriteExtended(at + 16, FImag);
}
void TExtendedComplexConstant::SetFromText(std::string_view realText, std::string_view imagText) {
  if (!TFloatLiteral::IsValidText(realText) || !TFloatLiteral::IsValidText(imagText)) {
    throw ELiteralError("TComplexConstant.SetFromText: Invalid value");
  }
  FReal = ReadFloatText<long double>(realText);
  FImag = ReadFloatText<long double>(imagText);
}
void TExtendedComplexConstant::SetFromExtended(long double real, long double imag) {
  FReal = real;
  FImag = imag;
}
std::string TExtendedComplexConstant::RealText() const { return WriteFloatText(FReal); }
std::string TExtendedComplexConstant::ImagText() const { return WriteFloatText(FImag); }

namespace {

// Two numbers match only with the same digit count, word count and special state. A NaN matches
// any NaN, other special states need the same sign, and finite numbers need the same sign,
// exponent and mantissa words.
bool SameHuge(const THugeFloatBase& a, const THugeFloatBase& b) {
  if (a.Digits() != b.Digits() || a.WordCount() != b.WordCount() || a.Special() != b.Special()) {
    return false;
  }
  if (a.Special() != THugeSpecial::Finite) {
    return a.Special() == THugeSpecial::NaN || a.Negative() == b.Negative();
  }
  return a.Negative() == b.Negative() && a.Exponent() == b.Exponent() &&
         std::memcmp(a.Words(), b.Words(), sizeof(std::uint32_t) * std::size_t(a.WordCount())) == 0;
}

void ReadHugeText(THugeFloatMath& number, std::string_view text, const char* error) {
  if (!TFloatLiteral::IsValidText(text)) throw ELiteralError(error);
  number.FromText(text);
}

}  // namespace

THugeFloatConstant::THugeFloatConstant(int digits)
    : FDigits(digits), FValue(std::make_unique<THugeFloatMath>(digits)) {}
THugeFloatConstant::~THugeFloatConstant() = default;

std::unique_ptr<TConstant> THugeFloatConstant::Clone() const {
  auto result = std::make_unique<THugeFloatConstant>(FDigits);
  result->FValue->Assign(*FValue);
  return result;
}
bool THugeFloatConstant::Equals(const TConstant& other) const {
  auto* o = dynamic_cast<const THugeFloatConstant*>(&other);
  return o && SameHuge(*o->FValue, *FValue);
}
std::string THugeFloatConstant::GetText() const { return FValue->ToText(); }
// Copies the value into the number object whose pointer InitializeBlock stored in the slot; the
// slot itself keeps the pointer.
void THugeFloatConstant::WriteToBlock(std::uint8_t* at) const { BlockNumber(at)->Assign(*FValue); }
void THugeFloatConstant::SetFromText(std::string_view text) {
  ReadHugeText(*FValue, text, "TFloatConstant.SetFromText: Invalid value");
}
// Used when a value is only available as a long double, such as a folded result; digits past long
// double precision are not recovered.
void THugeFloatConstant::SetFromExtended(long double value) { FValue->SetExtended(value); }
long double THugeFloatConstant::AsExtended() const { return FValue->ToExtended(); }

THugeComplexConstant::THugeComplexConstant(int digits)
    : FDigits(digits),
      FReal(std::make_unique<THugeFloatMath>(digits)),
      FImag(std::make_unique<THugeFloatMath>(digits)) {}
THugeComplexConstant::~THugeComplexConstant() = default;

std::unique_ptr<TConstant> THugeComplexConstant::Clone() const {
  auto result = std::make_unique<THugeComplexConstant>(FDigits);
  result->FReal->Assign(*FReal);
  result->FImag->Assign(*FImag);
  return result;
}
bool THugeComplexConstant::Equals(const TConstant& other) const {
  auto* o = dynamic_cast<const THugeComplexConstant*>(&other);
  return o && SameHuge(*o->FReal, *FReal) && SameHuge(*o->FImag, *FImag);
}
void THugeComplexConstant::WriteToBlock(std::uint8_t* at) const {
  // The two parts' number pointers sit at offsets 0 and 8, since each arbitrary-precision part
  // takes one 8-byte slot.
  BlockNumber(at)->Assign(*FReal);
  BlockNumber(at + 8)->Assign(*FImag);
}
void THugeComplexConstant::SetFromText(std::string_view realText, std::string_view imagText) {
  // Both texts are parsed into local numbers before assignment, so a failure in either leaves the
  // constant unchanged.
  THugeFloatMath real(FDigits), imag(FDigits);
  ReadHugeText(real, realText, "TComplexConstant.SetFromText: Invalid value");
  ReadHugeText(imag, imagText, "TComplexConstant.SetFromText: Invalid value");
  FReal->Assign(real);
  FImag->Assign(imag);
}
void THugeComplexConstant::SetFromExtended(long double real, long double imag) {
  FReal->SetExtended(real);
  FImag->SetExtended(imag);
}
long double THugeComplexConstant::RealAsExtended() const { return FReal->ToExtended(); }
long double THugeComplexConstant::ImagAsExtended() const { return FImag->ToExtended(); }
std::string THugeComplexConstant::RealText() const { return FReal->ToText(); }
std::string THugeComplexConstant::ImagText() const { return FImag->ToText(); }

// Bool, int and color constants ignore precision; float and complex pick the double, extended or
// arbitrary class. Every other type throws.
std::unique_ptr<TConstant> CreateConstant(TValueType type, TPrecision precision, int digits) {
  switch (type) {
    case TValueType::Bool: return std::make_unique<TBoolConstant>();
    case TValueType::Int: return std::make_unique<TIntConstant>();
    case TValueType::Color: return std::make_unique<TColorConstant>();
    case TValueType::Float:
      switch (precision) {
        case TPrecision::Double: return std::make_unique<TDoubleFloatConstant>();
        case TPrecision::Extended: return std::make_unique<TExtendedFloatConstant>();
        case TPrecision::Arbitrary: return std::make_unique<THugeFloatConstant>(digits);
      }
      // An out-of-range precision value falls through to the throw below.
      break;
    case TValueType::Complex:
      switch (precision) {
        case TPrecision::Double: return std::make_unique<TDoubleComplexConstant>();
        case TPrecision::Extended: return std::make_unique<TExtendedComplexConstant>();
        case TPrecision::Arbitrary: return std::make_unique<THugeComplexConstant>(digits);
      }
      break;
    default: break;
  }
  throw EExpressionError("CreateConstant: Invalid constant type");
}

// ---------------------------------------------------------------- expressions

TStorageRemap::TStorageRemap(const TStorageList& oldList, const TStorageList& newList) {
  // Nodes are paired by position, so the new list must hold the copies in the same order, as
  // TStorageList::AssignFrom makes them.
  if (oldList.Count() != newList.Count()) {
    throw EExpressionError("TStorageRemap: Storage lists differ");
  }
  FMap.reserve(oldList.Count());
  // Maps each old node address to the new node at the same index.
  for (std::size_t i = 0; i < oldList.Count(); ++i) FMap[&oldList.Items(i)] = &newList.Items(i);
}

TStorageNode* TStorageRemap::Map(const TStorageNode* oldNode) const {
  // A null reference stays null; a non-null node that does not belong to the old list throws.
  if (!oldNode) return nullptr;
  auto found = FMap.find(oldNode);
  if (found == FMap.end()) throw EExpressionError("TExpression.RemapStorage: Unknown storage node");
  return found->second;
}

TExpression::~TExpression() = default;

bool TExpression::IsCacheable() {
  // The answer is computed once and stored, so later calls and parents asking again do not walk
  // the subtree a second time.
  if (FCacheState == TCacheState::Unknown) FCacheState = ComputeCacheable();
  return FCacheState == TCacheState::Cacheable;
}

const TExpression* TExpression::CachedForm(TPrecision precision, int digits) const {
  // A cached form is valid only for the precision it was made for and, at arbitrary precision,
  // also for the same digit count; otherwise the caller gets null.
  if (!FCachedForm || FCachedPrecision != precision) return nullptr;
  if (precision == TPrecision::Arbitrary && FCachedDigits != digits) return nullptr;
  return FCachedForm.get();
}

void TExpression::SetCachedForm(TExpressionPtr form, TPrecision precision, int digits) {
  FCachedForm = std::move(form);
  FCachedPrecision = precision;
  FCachedDigits = digits;
}

// The base walks whatever CollectChildren reports and skips empty child slots; node types holding
// a storage pointer repoint it themselves and then call this.
void TExpression::RemapStorage(const TStorageRemap& remap) {
  std::vector<TExpressionPtr*> children;
  CollectChildren(children);
  for (TExpressionPtr* child : children) {
    if (*child) (*child)->RemapStorage(remap);
  }
}

void TExpression::RemapStorage(const TStorageList& oldList, const TStorageList& newList) {
  RemapStorage(TStorageRemap(oldList, newList));
}

// A node with no children reports none.
void TExpression::CollectChildren(std::vector<TExpressionPtr*>&) {}

// Copies position and the cacheability mark; the cached form is not copied, so a clone starts
// without one.
void TExpression::CopyBaseTo(TExpression& target) const {
  target.FLine = FLine;
  target.FColumn = FColumn;
  target.FCacheState = FCacheState;
}

TValueType TAbstractExpression::GetReturnType() const {
  throw EExpressionError("TAbstractExpression.GetReturnType: Cannot return value");
}

void TAbstractExpression::SetReturnType(TValueType) {
  throw EExpressionError("TAbstractExpression.SetReturnType: Cannot set value");
}

void TSimpleExpression::SetReturnType(TValueType) {
  throw EExpressionError("Cannot change the type of a simple expression");
}

TValueType TCommonExpression::GetReturnType() const {
  // Reading the type before the checker has set it throws rather than returning a default.
  if (!FHasReturnType) throw EExpressionError("TCommonExpression.GetReturnType: Value not initialized");
  return FReturnType;
}

void TCommonExpression::SetReturnType(TValueType type) {
  FReturnType = type;
  FHasReturnType = true;
}

void TCommonExpression::CopyTypeTo(TCommonExpression& target) const {
  CopyBaseTo(target);
  target.FReturnType = FReturnType;
  target.FHasReturnType = FHasReturnType;
}

namespace {

void CloneVector(const TExpressionVector& source, TExpressionVector& target) {
  target.reserve(source.size());
  // Null slots are kept as null, so index positions in the copy match the original.
  for (const auto& item : source) target.push_back(item ? item->Clone() : nullptr);
}

void CollectVector(TExpressionVector& items, std::vector<TExpressionPtr*>& children) {
  for (auto& item : items) children.push_back(&item);
}

// A null item counts as cacheable. The loop stops at the first item that is not, so later items
// keep their unknown mark until asked.
TCacheState AllCacheable(TExpressionVector& items) {
  for (auto& item : items) {
    if (item && !item->IsCacheable()) return TCacheState::NotCacheable;
  }
  return TCacheState::Cacheable;
}

}  // namespace

TLiteralExpression::TLiteralExpression(int line, int column, std::unique_ptr<TLiteral> literal)
    : TSimpleExpression(line, column), FLiteral(std::move(literal)) {
  // A literal expression always owns a literal; Clone and DumpExpression rely on this.
  if (!FLiteral) throw EExpressionError("TLiteralExpression: No literal");
}

TExpressionPtr TLiteralExpression::Clone() const {
  auto result = std::make_unique<TLiteralExpression>(Line(), Column(), FLiteral->Clone());
  CopyBaseTo(*result);
  return result;
}

TExpressionPtr TVariableExpression::Clone() const {
  auto result = std::make_unique<TVariableExpression>(Line(), Column(), Name());
  CopyTypeTo(*result);
  CloneVector(FIndexes, result->FIndexes);
  return result;
}

void TVariableExpression::CollectChildren(std::vector<TExpressionPtr*>& children) {
  CollectVector(FIndexes, children);
}

TExpressionPtr TParameterExpression::Clone() const {
  auto result = std::make_unique<TParameterExpression>(Line(), Column(), Name());
  CopyTypeTo(*result);
  return result;
}

void TAbstractFunctionExpression::CollectChildren(std::vector<TExpressionPtr*>& children) {
  CollectVector(FArguments, children);
}

void TAbstractFunctionExpression::CopyArgumentsTo(TAbstractFunctionExpression& target) const {
  CopyTypeTo(target);
  CloneVector(FArguments, target.FArguments);
}

TExpressionPtr TCustomFunctionExpression::Clone() const {
  auto result = std::make_unique<TCustomFunctionExpression>(Line(), Column(), FName);
  CopyArgumentsTo(*result);
  return result;
}

TExpressionPtr TUserFunctionExpression::Clone() const {
  auto result = std::make_unique<TUserFunctionExpression>(Line(), Column(), FName);
  CopyArgumentsTo(*result);
  return result;
}

TCacheState TPredefinedExpression::ComputeCacheable() {
  return PredefinedCacheable(FSymbol) ? TCacheState::Cacheable : TCacheState::NotCacheable;
}

TExpressionPtr TPredefinedExpression::Clone() const {
  auto result = std::make_unique<TPredefinedExpression>(Line(), Column(), FSymbol);
  CopyBaseTo(*result);
  return result;
}

TUnaryOperatorExpression::TUnaryOperatorExpression(int line, int column, TUnaryOperator op,
                                                   TExpressionPtr operand)
    : TCommonExpression(line, column), FOperator(op), FOperand(std::move(operand)) {}

TCacheState TUnaryOperatorExpression::ComputeCacheable() {
  return FOperand && FOperand->IsCacheable() ? TCacheState::Cacheable : TCacheState::NotCacheable;
}

TExpressionPtr TUnaryOperatorExpression::Clone() const {
  auto result = std::make_unique<TUnaryOperatorExpression>(Line(), Column(), FOperator,
                                                           FOperand ? FOperand->Clone() : nullptr);
  CopyTypeTo(*result);
  return result;
}

void TUnaryOperatorExpression::CollectChildren(std::vector<TExpressionPtr*>& children) {
  children.push_back(&FOperand);
}

TBinaryOperatorExpression::TBinaryOperatorExpression(int line, int column, TExpressionPtr left,
                                                     TBinaryOperator op, TExpressionPtr right)
    : TCommonExpression(line, column), FLeft(std::move(left)), FOperator(op), FRight(std::move(right)) {}

TCacheState TBinaryOperatorExpression::ComputeCacheable() {
  // An assignment node is marked not cacheable whatever its operands are, and its children are not
  // asked here.
  if (FOperator == TBinaryOperator::Assign) return TCacheState::NotCacheable;
  // Both children are asked so that each keeps its own mark.
  bool left = FLeft && FLeft->IsCacheable();
  bool right = FRight && FRight->IsCacheable();
  return left && right ? TCacheState::Cacheable : TCacheState::NotCacheable;
}

TExpressionPtr TBinaryOperatorExpression::Clone() const {
  auto result = std::make_unique<TBinaryOperatorExpression>(
      Line(), Column(), FLeft ? FLeft->Clone() : nullptr, FOperator, FRight ? FRight->Clone() : nullptr);
  CopyTypeTo(*result);
  return result;
}

void TBinaryOperatorExpression::CollectChildren(std::vector<TExpressionPtr*>& children) {
  children.push_back(&FLeft);
  children.push_back(&FRight);
}

TCacheState TFunctionExpression::ComputeCacheable() { return AllCacheable(Arguments()); }

TExpressionPtr TFunctionExpression::Clone() const {
  auto result = std::make_unique<TFunctionExpression>(Line(), Column(), FFunction);
  CopyArgumentsTo(*result);
  return result;
}

// Only condition keywords (IF, ELSEIF, WHILE, UNTIL) have a value, always bool; asking any other
// keyword for a type throws.
TValueType TKeywordExpression::GetReturnType() const {
  switch (FKeyword) {
    case TKeywordCode::If:
    case TKeywordCode::ElseIf:
    case TKeywordCode::While:
    case TKeywordCode::Until: return TValueType::Bool;
    default: throw EExpressionError("TKeywordExpression.GetReturnType: Cannot return value");
  }
}

TExpressionPtr TKeywordExpression::Clone() const {
  auto result = std::make_unique<TKeywordExpression>(Line(), Column(), FKeyword,
                                                     FExpression ? FExpression->Clone() : nullptr);
  CopyBaseTo(*result);
  return result;
}

void TKeywordExpression::CollectChildren(std::vector<TExpressionPtr*>& children) {
  children.push_back(&FExpression);
}

TExpressionPtr TLabelExpression::Clone() const {
  auto result = std::make_unique<TLabelExpression>(Line(), Column(), FName, FSection);
  CopyBaseTo(*result);
  return result;
}

TExpressionPtr TDirectiveExpression::Clone() const {
  auto result = std::make_unique<TDirectiveExpression>(Line(), Column(), FSymbol, FDirective);
  CopyBaseTo(*result);
  return result;
}

TExpressionPtr TDeclarationExpression::Clone() const {
  // TVariableExpression::Clone returns a TVariableExpression, so the cast is exact. The storage
  // node pointer is shared, not copied; RemapStorage moves it to the matching node of a copied
  // storage list.
  auto variable = FVariable->Clone();
  auto result = std::make_unique<TDeclarationExpression>(
      Line(), Column(),
      std::unique_ptr<TVariableExpression>(static_cast<TVariableExpression*>(variable.release())),
      FNode);
  CopyBaseTo(*result);
  return result;
}

void TDeclarationExpression::RemapStorage(const TStorageRemap& remap) {
  if (FNode) {
    // The declared node must remain a variable after remapping; anything else throws.
    auto* node = dynamic_cast<TVariableNode*>(remap.Map(FNode));
    if (!node) throw EExpressionError("TDeclarationExpression.RemapStorage: Not a variable node");
    FNode = node;
  }
  TExpression::RemapStorage(remap);
}

void TDeclarationExpression::CollectChildren(std::vector<TExpressionPtr*>& children) {
  // Only the declared variable's index expressions are children; the variable expression itself is
  // not reported.
  FVariable->CollectChildren(children);
}

TExpressionPtr TSettingExpression::Clone() const {
  auto result = std::make_unique<TSettingExpression>(Line(), Column(), FSection, FName, FValueType,
                                                     FValue ? FValue->Clone() : nullptr);
  CopyBaseTo(*result);
  return result;
}

void TSettingExpression::CollectChildren(std::vector<TExpressionPtr*>& children) {
  children.push_back(&FValue);
}

TExpressionPtr TStringExpression::Clone() const {
  auto result = std::make_unique<TStringExpression>(Line(), Column(), FText);
  // FIndex is not a constructor argument, so it is copied here.
  result->FIndex = FIndex;
  CopyBaseTo(*result);
  return result;
}

TValueType TStorageExpression::GetReturnType() const {
  if (!FNode) throw EExpressionError("TStorageExpression.GetReturnType: No storage node");
  // An unindexed reference to an array variable has type Array; with indexes it has the element
  // type. Example: for a[10] of float, "a" is Array and "a[3]" is float.
  if (FIndexes.empty()) {
    auto* variable = dynamic_cast<const TVariableNode*>(FNode);
    if (variable && variable->IsArray()) return TValueType::Array;
  }
  return FNode->ValueType();
}

TCacheState TStorageExpression::ComputeCacheable() { return AllCacheable(FIndexes); }

TExpressionPtr TStorageExpression::Clone() const {
  auto result = std::make_unique<TStorageExpression>(Line(), Column(), FNode);
  CloneVector(FIndexes, result->FIndexes);
  CopyBaseTo(*result);
  return result;
}

void TStorageExpression::RemapStorage(const TStorageRemap& remap) {
  // The node is repointed before the indexes, and a node not in the remap's old list throws.
  FNode = remap.Map(FNode);
  TExpression::RemapStorage(remap);
}

void TStorageExpression::CollectChildren(std::vector<TExpressionPtr*>& children) {
  CollectVector(FIndexes, children);
}

TConstantExpression::TConstantExpression(int line, int column, std::unique_ptr<TConstant> constant)
    : TSimpleExpression(line, column), FConstant(std::move(constant)) {
  if (!FConstant) throw EExpressionError("TConstantExpression: No constant");
}

TExpressionPtr TConstantExpression::Clone() const {
  auto result = std::make_unique<TConstantExpression>(Line(), Column(), FConstant->Clone());
  CopyBaseTo(*result);
  return result;
}

namespace {

void DumpList(const TExpressionVector& items, std::string& out) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i] ? DumpExpression(*items[i]) : std::string("<none>");
  }
}

// Temporaries show as ~t plus their number, constants as ~c plus their text, parameters with an @
// prefix.
std::string StorageName(const TStorageNode* node) {
  if (!node) return "<none>";
  switch (node->NodeKind()) {
    case TStorageNodeKind::Variable: return static_cast<const TVariableNode*>(node)->Name();
    case TStorageNodeKind::TempVariable:
      return "~t" + std::to_string(static_cast<const TTempVariableNode*>(node)->Number());
    case TStorageNodeKind::Constant:
      return "~c" + static_cast<const TConstantNode*>(node)->Constant().GetText();
    case TStorageNodeKind::Parameter: return "@" + static_cast<const TParameterNode*>(node)->Name();
  }
  return "?";
}

}  // namespace

// Builds a readable text of a tree. Binary operators are always fully bracketed, so the grouping
// is visible: a + b * c prints as (a + (b * c)). Prefixes mark kinds: @ parameter or user
// function, # predefined symbol, & storage reference.
std::string DumpExpression(const TExpression& e) {
  std::string out;
  switch (e.Kind()) {
    case TExpressionKind::Literal:
      return static_cast<const TLiteralExpression&>(e).Literal().GetText();
    case TExpressionKind::Variable: {
      auto& v = static_cast<const TVariableExpression&>(e);
      out = v.Name();
      if (!v.Indexes().empty()) {
        out += "[";
        DumpList(v.Indexes(), out);
        out += "]";
      }
      return out;
    }
    case TExpressionKind::Parameter: return "@" + static_cast<const TParameterExpression&>(e).Name();
    case TExpressionKind::CustomFunction:
    case TExpressionKind::UserFunction:
    case TExpressionKind::Function: {
      auto& f = static_cast<const TAbstractFunctionExpression&>(e);
      if (e.Kind() == TExpressionKind::CustomFunction) {
        out = static_cast<const TCustomFunctionExpression&>(e).Name();
      } else if (e.Kind() == TExpressionKind::UserFunction) {
        out = "@" + static_cast<const TUserFunctionExpression&>(e).Name();
      } else {
        out = std::string(FunctionName(static_cast<const TFunctionExpression&>(e).Function()));
      }
      out += "(";
      DumpList(f.Arguments(), out);
      return out + ")";
    }
    case TExpressionKind::Predefined:
      return "#" + std::string(PredefinedName(static_cast<const TPredefinedExpression&>(e).Symbol()));
    case TExpressionKind::UnaryOperator: {
      auto& u = static_cast<const TUnaryOperatorExpression&>(e);
      std::string operand = DumpExpression(u.Operand());
      switch (u.Operator()) {
        case TUnaryOperator::Negate: return "(-" + operand + ")";
        case TUnaryOperator::Modulus: return "|" + operand + "|";
        case TUnaryOperator::Not: return "(!" + operand + ")";
      }
      return operand;
    }
    case TExpressionKind::BinaryOperator: {
      auto& b = static_cast<const TBinaryOperatorExpression&>(e);
      return "(" + DumpExpression(b.Left()) + " " + std::string(OperatorText(b.Operator())) + " " +
             DumpExpression(b.Right()) + ")";
    }
    case TExpressionKind::Keyword: {
      auto& k = static_cast<const TKeywordExpression&>(e);
      out = std::string(KeywordName(k.Keyword()));
      if (k.Expression()) out += " " + DumpExpression(*k.Expression());
      return out;
    }
    case TExpressionKind::Label: return static_cast<const TLabelExpression&>(e).Name() + ":";
    case TExpressionKind::Directive: {
      auto& d = static_cast<const TDirectiveExpression&>(e);
      return (d.Directive() == TDirectiveKind::Define ? "$DEFINE " : "$UNDEF ") + d.Symbol();
    }
    case TExpressionKind::Declaration:
      return "DECLARE " + DumpExpression(static_cast<const TDeclarationExpression&>(e).Variable());
    case TExpressionKind::Setting: {
      auto& s = static_cast<const TSettingExpression&>(e);
      return s.Name() + " = " + DumpExpression(s.Value());
    }
    case TExpressionKind::String: return "\"" + static_cast<const TStringExpression&>(e).Text() + "\"";
    case TExpressionKind::Storage: {
      auto& s = static_cast<const TStorageExpression&>(e);
      out = "&" + StorageName(s.Node());
      if (!s.Indexes().empty()) {
        out += "[";
        DumpList(s.Indexes(), out);
        out += "]";
      }
      return out;
    }
    case TExpressionKind::Constant:
      return static_cast<const TConstantExpression&>(e).Constant().GetText();
  }
  return "?";
}

// ---------------------------------------------------------------- statement list

TExpressionList::~TExpressionList() { Clear(); }

// Appending is inserting after the tail; for an empty list the tail is null, so the node becomes
// the head.
TExpressionNode* TExpressionList::Append(TExpressionPtr expression) {
  return InsertAfter(FTail, std::move(expression));
}

// The list owns its nodes through raw pointers; Remove and Clear delete them.
TExpressionNode* TExpressionList::InsertAfter(TExpressionNode* node, TExpressionPtr expression) {
  auto* item = new TExpressionNode(std::move(expression));
  // A null position inserts at the head; the tail changes only when the list was empty.
  if (!node) {
    item->FNext = FHead;
    FHead = item;
    if (!FTail) FTail = item;
  } else {
    item->FNext = node->FNext;
    node->FNext = item;
    if (FTail == node) FTail = item;
  }
  ++FCount;
  return item;
}

// Finding the predecessor needs a walk from the head, so removal costs time linear in the
// position.
void TExpressionList::Remove(TExpressionNode* node) {
  TExpressionNode* previous = nullptr;
  TExpressionNode* current = FHead;
  while (current && current != node) {
    previous = current;
    current = current->FNext;
  }
  // A node from another list, or one already removed, throws instead of corrupting the links.
  if (!current) throw EExpressionError("TExpressionList.Remove: Node not in list");
  (previous ? previous->FNext : FHead) = current->FNext;
  if (FTail == current) FTail = previous;
  --FCount;
  delete current;
}

void TExpressionList::Clear() {
  TExpressionNode* current = FHead;
  // The list is emptied before the nodes are deleted, so it is already valid if a destructor
  // throws.
  FHead = FTail = nullptr;
  FCount = 0;
  while (current) {
    TExpressionNode* next = current->FNext;
    delete current;
    current = next;
  }
}

void TExpressionList::AssignFrom(const TExpressionList& other) {
  if (&other == this) return;
  // The copy is built in a separate list first; if any Clone throws, this list is still unchanged
  // and the partial copy is freed by its destructor.
  TExpressionList copy;
  for (TExpressionNode* node = other.FHead; node; node = node->FNext) {
    copy.Append(node->FExpression ? node->FExpression->Clone() : nullptr);
  }
  // After the swap the local list holds only nulls, so its destructor frees nothing.
  Clear();
  std::swap(FHead, copy.FHead);
  std::swap(FTail, copy.FTail);
  std::swap(FCount, copy.FCount);
}

// One remap is built for the whole list and used for every statement.
void TExpressionList::RemapStorage(const TStorageList& oldList, const TStorageList& newList) {
  TStorageRemap remap(oldList, newList);
  for (TExpressionNode* node = FHead; node; node = node->FNext) {
    if (node->FExpression) node->FExpression->RemapStorage(remap);
  }
}

// Returns the first label whose name matches by NamesEqual, or null; non-label statements and null
// slots are skipped.
TLabelExpression* TExpressionList::FindLabel(std::string_view name) const {
  for (TExpressionNode* node = FHead; node; node = node->FNext) {
    if (node->FExpression && node->FExpression->Kind() == TExpressionKind::Label) {
      auto* label = static_cast<TLabelExpression*>(node->FExpression.get());
      if (NamesEqual(label->Name(), name)) return label;
    }
  }
  return nullptr;
}

// Looks for a label called `name` only up to a label called `before`. If `before` comes first, a
// new code label is inserted just in front of it with its position; if neither is found, the new
// label is appended at the end.
TLabelExpression* TExpressionList::EnsureLabel(std::string_view name, std::string_view before) {
  TExpressionNode* previous = nullptr;
  for (TExpressionNode* node = FHead; node; previous = node, node = node->FNext) {
    if (!node->FExpression || node->FExpression->Kind() != TExpressionKind::Label) continue;
    auto* label = static_cast<TLabelExpression*>(node->FExpression.get());
    if (NamesEqual(label->Name(), name)) return label;
    if (NamesEqual(label->Name(), before)) {
      auto created = std::make_unique<TLabelExpression>(label->Line(), label->Column(),
                                                        std::string(name), TSectionKind::Code);
      TLabelExpression* result = created.get();
      // `previous` is the node just before the `before` label, or null when that label heads the
      // list, so the new label lands directly in front of it.
      InsertAfter(previous, std::move(created));
      return result;
    }
  }
  // The appended label takes the position of the last statement, or 0, 0 when the list is empty or
  // its tail holds no expression.
  int line = FTail && FTail->FExpression ? FTail->FExpression->Line() : 0;
  int column = FTail && FTail->FExpression ? FTail->FExpression->Column() : 0;
  auto created = std::make_unique<TLabelExpression>(line, column, std::string(name), TSectionKind::Code);
  TLabelExpression* result = created.get();
  Append(std::move(created));
  return result;
}

// ---------------------------------------------------------------- storage

TStorageNode::~TStorageNode() = default;

// Copies type and offset; subclass Clone methods copy their own fields.
void TStorageNode::CopyBaseTo(TStorageNode& target) const {
  target.FValueType = FValueType;
  target.FOffset = FOffset;
}

void TVariableNode::SetDimension(std::size_t index, std::int32_t size) {
  if (index >= FDimensions.size()) throw EExpressionError("TVariableNode.SetDimension: Invalid index");
  // Sizes below 1 are stored as 1, so an array dimension is never empty: 0 and -5 both become 1.
  FDimensions[index] = std::max<std::int32_t>(size, 1);
}

std::int64_t TVariableNode::ElementCount() const {
  // Saturates far above any block LayoutStorage accepts.
  constexpr std::int64_t kLimit = std::int64_t{1} << 40;
  std::int64_t count = 1;
  for (std::int32_t size : FDimensions) {
    std::int64_t factor = std::max(size, 1);
    // Before multiplying, the product is checked against kLimit / factor, so it never passes 2^40
    // or overflows. Example with four dimensions of 2000: 2000, 4e6, 8e9, then 8e9 exceeds
    // 2^40/2000 ≈ 5.5e8, so the count becomes 2^40.
    count = count > kLimit / factor ? kLimit : std::min(count * factor, kLimit);
  }
  return count;
}

std::unique_ptr<TStorageNode> TVariableNode::Clone() const {
  auto result = std::make_unique<TVariableNode>(FName, ValueType(), FLine, FColumn);
  CopyBaseTo(*result);
  result->FDimensions = FDimensions;
  result->FUsed = FUsed;
  result->FGlobal = FGlobal;
  // The initialisation tracking state is copied as well, so a cloned variable keeps its checking
  // record.
  result->FInitStack = FInitStack;
  result->FInitLevel = FInitLevel;
  return result;
}

std::unique_ptr<TStorageNode> TTempVariableNode::Clone() const {
  auto result = std::make_unique<TTempVariableNode>(FNumber, ValueType());
  CopyBaseTo(*result);
  return result;
}

TConstantNode::TConstantNode(std::unique_ptr<TConstant> constant)
    : TStorageNode(constant ? constant->ConstantType() : TValueType::None), FConstant(std::move(constant)) {
  if (!FConstant) throw EExpressionError("TConstantNode: No constant");
}

std::unique_ptr<TStorageNode> TConstantNode::Clone() const {
  auto result = std::make_unique<TConstantNode>(FConstant->Clone());
  CopyBaseTo(*result);
  return result;
}

std::unique_ptr<TStorageNode> TParameterNode::Clone() const {
  auto result = std::make_unique<TParameterNode>(FName, ValueType());
  CopyBaseTo(*result);
  return result;
}

TStorageList::~TStorageList() { Clear(); }

// Changing precision or digits changes element sizes, so the layout is marked stale and
// LayoutStorage must run again before InitializeBlock.
void TStorageList::SetPrecision(TPrecision precision, int digits) {
  if (precision != FPrecision || digits != FDigits) FLaidOut = false;
  FPrecision = precision;
  FDigits = digits;
}

// Returns -1 for a node not in the list.
std::ptrdiff_t TStorageList::IndexOf(const TStorageNode* node) const {
  for (std::size_t i = 0; i < FNodes.size(); ++i) {
    if (FNodes[i].get() == node) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

void TStorageList::Clear() {
  // Nodes do not own each other, so plain destruction does not recurse.
  FNodes.clear();
  FBranchCounters.clear();
  FBlockSize = 0;
  FLaidOut = false;
}

void TStorageList::AssignFrom(const TStorageList& other) {
  if (&other == this) return;
  std::vector<std::unique_ptr<TStorageNode>> nodes;
  nodes.reserve(other.FNodes.size());
  // Every node is cloned into a new vector before anything is replaced, so a throw leaves this
  // list unchanged. Order is kept, which lets TStorageRemap pair old and new nodes by index.
  for (const auto& node : other.FNodes) nodes.push_back(node->Clone());
  FNodes = std::move(nodes);
  FPrecision = other.FPrecision;
  FDigits = other.FDigits;
  FBlockSize = other.FBlockSize;
  FLaidOut = other.FLaidOut;
  FBranchCounters = other.FBranchCounters;
}

void TStorageList::RemoveTemporaries() {
  // Keeps variables and parameters only. The layout is marked stale because offsets of the
  // remaining nodes may shift.
  std::erase_if(FNodes, [](const std::unique_ptr<TStorageNode>& node) {
    return node->NodeKind() == TStorageNodeKind::TempVariable ||
           node->NodeKind() == TStorageNodeKind::Constant;
  });
  FLaidOut = false;
}

// Linear search over all nodes; names match through NamesEqual, and the first match wins.
TVariableNode* TStorageList::FindVariable(std::string_view name) const {
  for (const auto& node : FNodes) {
    if (node->NodeKind() == TStorageNodeKind::Variable) {
      auto* variable = static_cast<TVariableNode*>(node.get());
      if (NamesEqual(variable->Name(), name)) return variable;
    }
  }
  return nullptr;
}

TParameterNode* TStorageList::FindParameter(std::string_view name) const {
  for (const auto& node : FNodes) {
    if (node->NodeKind() == TStorageNodeKind::Parameter) {
      auto* parameter = static_cast<TParameterNode*>(node.get());
      if (NamesEqual(parameter->Name(), name)) return parameter;
    }
  }
  return nullptr;
}

TTempVariableNode* TStorageList::FindTemporary(int number) const {
  for (const auto& node : FNodes) {
    if (node->NodeKind() == TStorageNodeKind::TempVariable) {
      auto* temporary = static_cast<TTempVariableNode*>(node.get());
      if (temporary->Number() == number) return temporary;
    }
  }
  return nullptr;
}

// Equality is Equals, which compares bits, so 0.0 and -0.0 get separate cells while repeated
// identical constants share one.
TConstantNode* TStorageList::FindConstant(const TConstant& constant) const {
  for (const auto& node : FNodes) {
    if (node->NodeKind() == TStorageNodeKind::Constant) {
      auto* cell = static_cast<TConstantNode*>(node.get());
      if (cell->Constant().Equals(constant)) return cell;
    }
  }
  return nullptr;
}

std::size_t TStorageList::ElementSize(TValueType type) const {
  // At arbitrary precision a float element is one reference to a number object,
  // a complex element two (pointers are 8 bytes here).
  switch (type) {
    case TValueType::Complex:
      // Double complex is two 8-byte parts (16), extended complex two 16-byte slots (32), and
      // arbitrary complex two 8-byte pointers (16). Types with no block form, such as string, get
      // size 0.
      return FPrecision == TPrecision::Double ? 16 : FPrecision == TPrecision::Extended ? 32 : 16;
    case TValueType::Float:
      return FPrecision == TPrecision::Double ? 8 : FPrecision == TPrecision::Extended ? 16 : 8;
    case TValueType::Int: return 4;
    case TValueType::Bool: return 1;
    case TValueType::Color: return 16;
    default: return 0;
  }
}

// Arbitrary-precision elements hold pointers, so 8-byte alignment is enough; double complex is
// aligned to 16. Bool and any other type need no alignment.
std::size_t TStorageList::ElementAlignment(TValueType type) const {
  switch (type) {
    case TValueType::Complex: return FPrecision == TPrecision::Arbitrary ? 8 : 16;
    case TValueType::Float:
      return FPrecision == TPrecision::Double ? 8 : FPrecision == TPrecision::Extended ? 16 : 8;
    case TValueType::Int:
    case TValueType::Color: return 4;
    default: return 1;
  }
}

// Gives each node an offset in list order, each one rounded up to its alignment. Example at double
// precision: a bool at 0, an int rounded from 1 up to 4, then a float rounded from 8 to 8, giving
// a block size of 16.
void TStorageList::LayoutStorage() {
  std::int64_t offset = 0;
  std::vector<std::int64_t> offsets;
  offsets.reserve(FNodes.size());
  for (const auto& node : FNodes) {
    auto size = static_cast<std::int64_t>(ElementSize(node->ValueType()));
    auto align = static_cast<std::int64_t>(ElementAlignment(node->ValueType()));
    // A zero-size node is not aligned and gets the current offset without taking space.
    if (size > 0) offset = (offset + align - 1) / align * align;
    offsets.push_back(offset);
    offset += size * node->ElementCount();  // ElementCount saturates at 2^40: no overflow
    // The limit is checked after each node, and the error names the variable's position, or 0, 0
    // for other node kinds.
    if (offset > kMaxBlockSize) {
      auto* variable = dynamic_cast<const TVariableNode*>(node.get());
      throw ECompileError(TCompileErrorCode::InvalidArrayReference, variable ? variable->Line() : 0,
                          variable ? variable->Column() : 0, "array too large");
    }
  }
  // Offsets are stored only once the whole layout fits, so a failed layout leaves the previous
  // offsets in place.
  for (std::size_t i = 0; i < FNodes.size(); ++i) FNodes[i]->SetOffset(offsets[i]);
  FBlockSize = offset;
  FLaidOut = true;
}

void TStorageList::InitializeBlock(std::uint8_t* block) const {
  if (!FLaidOut) throw EExpressionError("TStorageList.InitializeBlock: Storage not laid out");
  // The zero fill comes first, so every pointer slot is null until a number is created;
  // FinalizeBlock can then clean up after a partial failure, since deleting null does nothing.
  if (FBlockSize > 0) std::memset(block, 0, static_cast<std::size_t>(FBlockSize));
  try {
    // Creates one number object per float element and two per complex element, storing each
    // pointer in consecutive 8-byte slots. Example: a complex array of 3 elements takes 6 objects.
    if (FPrecision == TPrecision::Arbitrary) {
      for (const auto& node : FNodes) {
        std::int64_t parts = node->ValueType() == TValueType::Complex ? 2
                             : node->ValueType() == TValueType::Float ? 1
                                                                       : 0;
        std::uint8_t* at = block + node->Offset();
        for (std::int64_t i = 0; i < parts * node->ElementCount(); ++i) {
          auto* number = new THugeFloatMath(FDigits);
          std::memcpy(at + i * 8, &number, sizeof number);
        }
      }
    }
    // Constants are written only after the number objects exist, because arbitrary-precision
    // constants copy into the objects their slots point to.
    for (const auto& node : FNodes) {
      if (node->NodeKind() == TStorageNodeKind::Constant) {
        static_cast<const TConstantNode&>(*node).Constant().WriteToBlock(block + node->Offset());
      }
    }
  } catch (...) {
    FinalizeBlock(block);
    throw;
  }
}

// Only arbitrary precision owns heap objects inside a block; at other precisions, or for a null
// block, there is nothing to release.
void TStorageList::FinalizeBlock(std::uint8_t* block) const {
  if (FPrecision != TPrecision::Arbitrary || !block) return;
  for (const auto& node : FNodes) {
    std::int64_t parts = node->ValueType() == TValueType::Complex ? 2
                         : node->ValueType() == TValueType::Float ? 1
                                                                   : 0;
    // A node that never received an offset from LayoutStorage is skipped.
    if (node->Offset() < 0) continue;
    std::uint8_t* at = block + node->Offset();
    for (std::int64_t i = 0; i < parts * node->ElementCount(); ++i) {
      THugeFloatMath* number;
      std::memcpy(&number, at + i * 8, sizeof number);
      delete number;
      // Each slot is reset to null after deletion, so a second FinalizeBlock on the same block
      // deletes nothing twice.
      number = nullptr;
      std::memcpy(at + i * 8, &number, sizeof number);
    }
  }
}

}  // namespace zb
