#include "persistence/FracParameters.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "animation/AnimClasses.h"
#include "animation/AnimComplex.h"
#include "animation/AnimFloats.h"
#include "animation/AnimGeneral.h"
#include "animation/AnimOrdinals.h"
#include "shell/CommonClasses.h"

namespace zb {
namespace {

// Significant digits of the number form, and the column before which the writer
// breaks its value lines.
constexpr int kParDigits = 15;
constexpr std::size_t kLineWidth = 70;

std::string IntegerText(long long value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// In double quotes, without double quotes inside; each line break (CR LF, CR or LF)
// becomes one blank.
std::string QuotedText(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 2);
  result += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') continue;
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      result += ' ';
      continue;
    }
    result += c;
  }
  result += '"';
  return result;
}

// Whether text would read back unchanged as a plain value.
bool IsPlainValue(std::string_view text) {
  for (char c : text)
    if (IsAsciiBlank(c) || c == '\r' || c == '\n' || c == '"') return false;
  return text.empty() || text.back() != '\\';
}

// text up to its first "@#" that is followed by "-" or a digit and not escaped by a
// backslash (the marker rule of animated texts; escapes are kept).
std::string_view CutAtKeyMarker(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == '@' && i + 2 < n && text[i + 1] == '#' &&
        (text[i + 2] == '-' || IsAsciiDigit(text[i + 2])))
      return text.substr(0, i);
  }
  return text;
}

// A decimal integer with an optional sign and nothing else.
template <class T>
bool ParseWhole(std::string_view text, T& value) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// A float text (see IsValidFloatText); beyond the double range the largest finite
// value of its sign, below it the nearest subnormal or zero.
bool ParseParFloat(std::string_view text, double& value) {
  if (!IsValidFloatText(text)) return false;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  double result = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
  if (error == std::errc() && end == digits.data() + digits.size()) {
    value = result;
    return true;
  }
  if (error != std::errc::result_out_of_range) return false;
  const std::optional<long double> wide = FloatTextToExtended(text);
  if (!wide) return false;
  constexpr double kMax = std::numeric_limits<double>::max();
  if (!std::isfinite(*wide) || std::fabs(*wide) > static_cast<long double>(kMax))
    value = std::copysign(kMax, static_cast<double>(*wide));
  else
    value = static_cast<double>(*wide);
  return true;
}

// The full text form through SetText, or when static the first value through the
// edit rule; false when the object refuses it.
bool GiveAnimatedText(TAnimatedObject& object, std::string_view text, bool isStatic) {
  try {
    return isStatic ? object.SetValueText(FirstValueOfText(text)) : object.SetText(text);
  } catch (const EAnimatedOrdinalError&) {
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- EInvalidParFile

EInvalidParFile::EInvalidParFile(int line, int column)
    : std::runtime_error(FormatText(
          "Invalid parameter set. The first error \r\nwas encountered at position (%d:%d).", line, column)),
      FLine(line),
      FColumn(column) {}

EInvalidParFile::EInvalidParFile(int line, int column, const std::string& cause)
    : std::runtime_error(
          FormatText("Invalid parameter set. The first error \r\nwas encountered at position (%d:%d): %s",
                     line, column, cause.c_str())),
      FLine(line),
      FColumn(column) {}

// ---------------------------------------------------------------- number form

std::string ParFloatText(double value) {
  if (std::isnan(value) || value == 0) return "0";
  if (std::isinf(value)) value = std::copysign(std::numeric_limits<double>::max(), value);

  // "-d.dddddddddddddde+xx": the value correctly rounded to 15 significant digits.
  char buffer[48];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, kParDigits - 1);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t e = text.find('e');
  std::string digits(1, text[0]);
  digits.append(text.substr(2, e - 2));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string_view exponentText = text.substr(e + 1);
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  std::string out;
  if (negative) out += '-';
  if (exponent >= -4 && exponent < kParDigits) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
      } else {
        out.append(digits, 0, whole);
        out += '.';
        out.append(digits, whole);
      }
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'E';
    out += IntegerText(exponent);
  }
  return out;
}

// ---------------------------------------------------------------- TParWriter

void TParWriter::WriteLine(std::string_view line) {
  FText.reserve(FText.size() + line.size() + 2);
  FText += line;
  FText += "\r\n";
}

void TParWriter::FlushPending() {
  if (FPending.size() > 2) WriteLine(FPending);
  FPending.clear();
}

// Line breaking. Before an item: when the pending line holds more than its two
// leading blanks and its length plus the item's reaches 70, the line is written and a
// new one ("  ") begins; otherwise an empty line becomes "  " and a blank separates
// the item from the one before. The item is then copied in pieces of at most 70 minus
// the line's length characters. When the item goes on past a piece, the piece's end
// moves back over blanks and tabs so that the next piece starts with a non-blank (the
// reader drops blanks at the start of a continuation line); if the piece would become
// empty it grows forward over the blanks instead. The piece is appended, the line is
// written with "\" after it, and a new line "  " begins.
void TParWriter::AppendItem(std::string_view item) {
  if (FPending.size() > 2 && FPending.size() + item.size() >= kLineWidth) {
    WriteLine(FPending);
    FPending = "  ";
  } else {
    if (FPending.empty()) FPending = "  ";
    if (FPending.back() != ' ') FPending += ' ';
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t room = kLineWidth > FPending.size() ? kLineWidth - FPending.size() : 1;
    if (item.size() - start <= room) {
      FPending.append(item.substr(start));
      return;
    }
    const std::size_t limit = start + room;
    std::size_t end = limit;
    while (end > start && IsAsciiBlank(item[end])) --end;
    if (end == start) {
      end = limit;
      while (end < item.size() && IsAsciiBlank(item[end])) ++end;
    }
    FPending.append(item.substr(start, end - start));
    if (end >= item.size()) return;
    FPending += '\\';
    WriteLine(FPending);
    FPending = "  ";
    start = end;
  }
}

void TParWriter::WriteItem(std::string_view key, std::string_view value) {
  if (FFinished) return;
  std::string item;
  item.reserve(key.size() + 1 + value.size());
  item += key;
  item += '=';
  item += value;
  AppendItem(item);
}

void TParWriter::WriteSection(std::string_view name) {
  if (FFinished) return;
  FlushPending();
  std::string line(name);
  line += ':';
  WriteLine(line);
}

void TParWriter::WriteComment(std::string_view text) {
  if (FFinished) return;
  FlushPending();
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    std::string line = "; ";
    line += text.substr(start, end - start);
    WriteLine(line);
    if (end >= text.size()) return;
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
}

void TParWriter::WriteString(std::string_view key, std::string_view text) {
  WriteItem(key, QuotedText(text));
}

void TParWriter::WriteIdentifier(std::string_view key, std::string_view text) {
  if (IsPlainValue(text))
    WriteItem(key, text);
  else
    WriteItem(key, QuotedText(text));
}

void TParWriter::WriteInteger(std::string_view key, int value) { WriteItem(key, IntegerText(value)); }

void TParWriter::WriteFloat(std::string_view key, double value) { WriteItem(key, ParFloatText(value)); }

void TParWriter::WriteBoolean(std::string_view key, bool value) { WriteItem(key, value ? "yes" : "no"); }

void TParWriter::WriteColor(std::string_view key, std::uint32_t color) { WriteItem(key, IntegerText(color)); }

void TParWriter::WriteComplex(std::string_view key, std::complex<double> value) {
  WriteItem(key, ParFloatText(value.real()) + "/" + ParFloatText(value.imag()));
}

void TParWriter::WriteValue(std::string_view key, const TAnimatedObject& object) {
  WriteItem(key, FStatic ? object.GetCurrentText() : object.GetText());
}

void TParWriter::WriteValue(std::string_view key, const TFloatValue& value) { WriteItem(key, value.Text()); }

void TParWriter::WriteValue(std::string_view key, TComplexValue& value) {
  WriteItem(key, value.Real() + "/" + value.Imaginary());
}

void TParWriter::WriteValueIfNotDefault(std::string_view key, TAnimatedObject& object,
                                        std::string_view defaultText) {
  bool isDefault = false;
  try {
    isDefault = object.CurrentValueIs(defaultText);
  } catch (const EAnimatedOrdinalError&) {
    isDefault = false;
  }
  if (!isDefault) {
    WriteValue(key, object);
  } else if (object.KeyCount() > 0 && !FStatic) {
    WriteItem(key, object.GetText());
  }
}

void TParWriter::Finish() {
  if (FFinished) return;
  FlushPending();
  FFinished = true;
}

// ---------------------------------------------------------------- TParReader

TParReader::TParReader(std::string text) : TParReader(TEntryStream(std::move(text))) {}

TParReader::TParReader(TEntryStream stream) : FStream(std::move(stream)) {
  FComments = EntryComment(FStream.Text());
  FItemLine = FValueLine = FStream.CurrentLine();
  FItemColumn = FValueColumn = FStream.CurrentColumn();
}

void TParReader::SkipSeparators() {
  while (!FStream.AtEnd() && IsAsciiBlank(FStream.Current())) FStream.Advance();
}

std::string TParReader::NextKey() {
  FKey.clear();
  FValue.clear();
  FQuoted = false;
  for (;;) {
    SkipSeparators();
    FItemLine = FValueLine = FStream.CurrentLine();
    FItemColumn = FValueColumn = FStream.CurrentColumn();
    if (FStream.AtEnd()) {
      FAtEnd = true;
      FSection.clear();
      return {};
    }
    if (FStream.Current() != ';') break;
    FStream.SkipPhysicalLine();
  }

  std::string key;
  auto atDelimiter = [this] {
    if (FStream.AtEnd() || FStream.AtLineBreak()) return true;
    const char c = FStream.Current();
    return IsAsciiBlank(c) || c == ':' || c == '=';
  };
  while (!atDelimiter()) {
    key += FStream.Current();
    FStream.Advance();
  }
  const char delimiter = FStream.AtEnd() || FStream.AtLineBreak() ? ' ' : FStream.Current();
  if (key.empty()) Fail();  // a lone ":" or "="
  if (delimiter == ':') {
    FStream.Advance();
    FSection = std::move(key);
    return {};
  }
  FValueLine = FStream.CurrentLine();
  FValueColumn = FStream.CurrentColumn();
  if (delimiter == '=') {
    FStream.Advance();
    ReadItemValue();
  }
  FKey = NameLower(key);
  return FKey;
}

void TParReader::ReadItemValue() {
  FValueLine = FStream.CurrentLine();
  FValueColumn = FStream.CurrentColumn();
  if (FStream.AtEnd() || FStream.AtLineBreak()) return;
  if (FStream.Current() == '"') {
    FQuoted = true;
    FStream.Advance();
    for (;;) {
      // The closing quote must come before the (logical) line ends.
      if (FStream.AtEnd() || FStream.AtLineBreak()) FailAtValue();
      const char c = FStream.Current();
      FStream.Advance();
      if (c == '"') return;
      FValue += c;
    }
  }
  while (!FStream.AtEnd() && !FStream.AtLineBreak() && !IsAsciiBlank(FStream.Current())) {
    FValue += FStream.Current();
    FStream.Advance();
  }
}

std::string TParReader::SectionName() const { return NameLower(FSection); }

std::string TParReader::TypedValue() const { return FStatic ? std::string(CutAtKeyMarker(FValue)) : FValue; }

void TParReader::Fail() const { throw EInvalidParFile(FItemLine + 1, FItemColumn + 1); }

void TParReader::FailAtValue() const { throw EInvalidParFile(FValueLine + 1, FValueColumn + 1); }

std::string TParReader::ReadIdentifier() const { return NameLower(TypedValue()); }

int TParReader::ReadInteger() const {
  int value = 0;
  if (!ParseWhole(TypedValue(), value)) FailAtValue();
  return value;
}

std::uint32_t TParReader::ReadColor() const {
  std::int64_t value = 0;
  if (!ParseWhole(TypedValue(), value)) FailAtValue();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
}

double TParReader::ReadFloat() const {
  double value = 0;
  if (!ParseParFloat(TypedValue(), value)) FailAtValue();
  return value;
}

bool TParReader::ReadBoolean() const {
  const std::string text = NameLower(TypedValue());
  if (text == "yes") return true;
  if (text == "no") return false;
  FailAtValue();
}

std::complex<double> TParReader::ReadComplex() const {
  const std::string text = TypedValue();
  const std::size_t slash = text.find('/');
  double real = 0, imaginary = 0;
  if (slash == std::string::npos || !ParseParFloat(std::string_view(text).substr(0, slash), real) ||
      !ParseParFloat(std::string_view(text).substr(slash + 1), imaginary))
    FailAtValue();
  return {real, imaginary};
}

void TParReader::ReadValue(TAnimatedObject& object) const {
  if (!GiveAnimatedText(object, FValue, FStatic)) FailAtValue();
}

void TParReader::ApplyValueText(TAnimatedObject& object, std::string_view text) const {
  if (!GiveAnimatedText(object, text, FStatic)) Fail();
}

void TParReader::ReadValue(TFloatValue& value) const {
  if (!value.SetText(TypedValue())) FailAtValue();
}

void TParReader::ReadValue(TComplexValue& value) const {
  const std::string text = TypedValue();
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos ||
      !value.SetValue(std::string_view(text).substr(0, slash), std::string_view(text).substr(slash + 1)))
    FailAtValue();
}

bool TParReader::LocateFormula(std::string&, std::string&) { return false; }

void TParReader::FormulaProblem(const std::string&, const std::string&) {}

void TParReader::ParameterMissing(const std::string&, const std::string&, const std::string&) {}

}  // namespace zb
