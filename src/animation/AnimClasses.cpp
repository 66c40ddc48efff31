#include "animation/AnimClasses.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "shell/CommonText.h"

namespace zb {

char InterpolationLetter(TInterpolation kind) {
  switch (kind) {
    case TInterpolation::Hold:
      return 'N';
    case TInterpolation::Linear:
      return 'L';
    case TInterpolation::Smooth:
      return 'S';
  }
  return 'N';
}

std::optional<TInterpolation> InterpolationFromLetter(char letter) {
  switch (letter) {
    case 'N':
      return TInterpolation::Hold;
    case 'L':
      return TInterpolation::Linear;
    case 'S':
      return TInterpolation::Smooth;
    default:
      return std::nullopt;
  }
}

std::string EscapeAnimatedText(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '@' || c == '\\') result.push_back('\\');
    result.push_back(c);
  }
  return result;
}

bool IsPlainAnimatedText(std::string_view text) {
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '-' || c == '.' || c == '/' || c == '@' || c == '_';
    if (!plain) return false;
  }
  return true;
}

std::string QuoteAnimatedText(std::string text) {
  if (IsPlainAnimatedText(text)) return text;
  return "\"" + text + "\"";
}

namespace {}  // namespace

std::size_t ReadAnimatedValueText(std::string_view text, std::size_t start, std::string& value) {
  value.clear();
  const std::size_t n = text.size();
  std::size_t i = start;
  while (i < n) {
    const char c = text[i];
    if (c == '\\' && i + 1 < n) {
      value.push_back(text[i + 1]);
      i += 2;
      continue;
    }
    if (c == '@' && i + 2 < n && text[i + 1] == '#' && (text[i + 2] == '-' || IsAsciiDigit(text[i + 2])))
      return i;
    value.push_back(c);
    ++i;
  }
  return n;
}

std::string FirstValueOfText(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  std::string value;
  ReadAnimatedValueText(text, 0, value);
  return value;
}

bool IsValidFloatText(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && IsAsciiDigit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && IsAsciiDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponentDigits = 0;
    while (i < n && IsAsciiDigit(text[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  return i == n;
}

std::optional<long double> FloatTextToExtended(std::string_view text) {
  if (!IsValidFloatText(text)) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  long double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal exponent of the text.
    std::size_t ePos = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, ePos);
    long long exponent = 0;
    if (ePos != std::string_view::npos) {
      std::string_view e = text.substr(ePos + 1);
      if (!e.empty() && e.front() == '+') e.remove_prefix(1);
      const auto parsed = std::from_chars(e.data(), e.data() + e.size(), exponent);
      if (parsed.ec == std::errc::result_out_of_range) exponent = e.front() == '-' ? -100000 : 100000;
    }
    // Position of the first significant digit relative to the point.
    long long intDigits = 0;
    bool seenPoint = false, seenSignificant = false;
    long long leadingFractionZeros = 0;
    for (char c : mantissa) {
      if (c == '.') {
        seenPoint = true;
        continue;
      }
      if (!seenSignificant && c != '0') seenSignificant = true;
      if (!seenPoint && seenSignificant) ++intDigits;
      if (seenPoint && !seenSignificant) ++leadingFractionZeros;
    }
    const long long magnitude = intDigits > 0 ? intDigits + exponent : exponent - leadingFractionZeros;
    value = magnitude > 0 ? std::numeric_limits<long double>::infinity() : 0.0L;
  } else if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string ExtendedToFloatText(long double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 19);
  return std::string(buffer, result.ptr);
}

std::optional<std::int64_t> ParseDecimalInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  const std::size_t first = !digits.empty() && digits.front() == '-' ? 1 : 0;
  if (digits.size() <= first || !IsAsciiDigit(digits[first])) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace zb
