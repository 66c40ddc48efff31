#pragma once

// Text helpers of every subsystem: the printf-style formatting of message texts, ASCII
// case and classes, and locale-independent number texts.

#include <string>
#include <string_view>

namespace zb {

// printf-style formatting for the system's message texts ("%s", "%d", "%x", "%.2x",
// "%.3d"). Integer and string conversions do not depend on the locale; never pass
// floating-point conversions here, use FormatFloat instead.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ASCII case: names, keys and file extensions compare without regard to ASCII
// case (other bytes unchanged).
std::string NameUpper(std::string_view text);
std::string NameLower(std::string_view text);
bool NamesEqual(std::string_view a, std::string_view b);

// Shortest text that reads back to the same double, always with "." as the decimal
// separator ("2.5", "300", "1e-07"; "inf", "-inf", "nan" for the non-finite values).
std::string FormatFloat(double value);

// Parses a whole text written by FormatFloat (or a plain decimal number, surrounding
// blanks allowed) with "." as the decimal separator. Returns false on anything else.
bool ParseFloat(std::string_view text, double& value);

// Parses a whole decimal integer text (surrounding blanks and a leading "+" allowed).
// Returns false on anything else, including values out of range of int.
bool ParseInteger(std::string_view text, int& value);

// ASCII classification and case, for names, keys, numbers and file formats: other
// bytes are never letters, digits or blanks and keep their case.
constexpr bool IsAsciiBlank(char c) { return c == ' ' || c == '\t'; }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The value of a hexadecimal digit of either case, -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The text without the blanks and tabs at either end.
std::string_view TrimBlanks(std::string_view text);

}  // namespace zb
