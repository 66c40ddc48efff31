#pragma once

// Parameter text: the one interchange form of a document, a layer or a gradient. It is
// the body of a parameter entry (".zpr", the container of library/CompEntries.h) and
// travels through the clipboard, undo states, fractal files, render jobs and network
// messages.
//
// Lines end in CR LF and are of four kinds:
//   comment       "; " and free text. For the reader, a ";" where a key would begin
//                 starts a comment that runs to the end of its physical line.
//   section       name ":" (a key that ends in ":" names a section even mid-line).
//   values        two blanks, then items separated by one blank: key "=" value. A key
//                 without "=" has an empty value. A value is quoted (from a double
//                 quote to the next one on the same logical line; it can hold blanks,
//                 never a double quote) or plain (up to a blank, a tab or the line end).
//   continuation  a "\" followed only by blanks or tabs up to the line break joins the
//                 next line without its leading blanks and tabs (the entry stream does
//                 this); a "\" followed by anything else is data.
// Keys and section names compare in lower case. Booleans are "yes" and "no"; numbers
// use "." whatever the locale; colors are packed 32-bit values (alpha in bits 24-31,
// then red, green, blue) in unsigned decimal; complex values are "re/im"; animated
// values are the text form of animation/AnimGeneral.h ("@#" before each key time).
//
// Positions in messages are 1-based line and column of the whole text the entry was
// read from (a reader over a plain string counts from its first character).

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "library/CompEntries.h"

namespace zb {

class TAnimatedObject;
class TFloatValue;
class TComplexValue;

// A malformed parameter set: "Invalid parameter set. The first error \r\nwas
// encountered at position (%d:%d)." with the 1-based line and column.
class EInvalidParFile : public std::runtime_error {
 public:
  EInvalidParFile(int line, int column);
  // The same with the cause after the position (a foreign value that does not read).
  EInvalidParFile(int line, int column, const std::string& cause);
  int Line() const { return FLine; }
  int Column() const { return FColumn; }

 private:
  int FLine;
  int FColumn;
};

// The number form of the parameter text: rounded to 15 significant digits, trailing
// zeros dropped; fixed notation when the rounded magnitude is at least 1E-4 and below
// 1E15 (and for zero, written "0" whatever its sign), otherwise one digit, "." and the
// further digits if any, "E", "-" only for a negative exponent, and the exponent
// without leading zeros ("1E-5", "1.5E20"). Never fails: NaN is written "0" and the
// infinities as the largest finite value of their sign, so every text written reads
// back as a number.
std::string ParFloatText(double value);

// Builds parameter text in memory. Item operations append "key=value" to the pending
// value line and break lines before column 70 (see the .cpp for the exact rule); the
// section and comment operations write whole lines. Text() holds the lines written so
// far; Finish writes the pending line, after which nothing more is written. Keys and
// section names must be identifiers (no blanks, "=", ":" or quotes). Never throws
// except for memory.
class TParWriter {
 public:
  TParWriter() = default;
  explicit TParWriter(bool isStatic) : FStatic(isStatic) {}
  TParWriter(const TParWriter&) = delete;
  TParWriter& operator=(const TParWriter&) = delete;

  // Static: animated values are written as their current value only (copies to the
  // clipboard in animation mode); model writers also leave their animation keys out.
  bool Static() const { return FStatic; }
  void SetStatic(bool isStatic) { FStatic = isStatic; }
  bool Finished() const { return FFinished; }

  void WriteSection(std::string_view name);
  // One comment line per line of text (CR LF, CR or LF separate lines).
  void WriteComment(std::string_view text);
  // In double quotes; double quotes inside are dropped and each line break becomes
  // one blank (a value cannot span lines).
  void WriteString(std::string_view key, std::string_view text);
  // Unquoted. A text that could not read back unquoted (with a blank, tab, line
  // break or double quote, or ending in "\") is written like WriteString instead.
  void WriteIdentifier(std::string_view key, std::string_view text);
  void WriteInteger(std::string_view key, int value);
  void WriteFloat(std::string_view key, double value);
  void WriteBoolean(std::string_view key, bool value);
  void WriteColor(std::string_view key, std::uint32_t color);
  void WriteComplex(std::string_view key, std::complex<double> value);
  // The full animation text (GetText); when static, the current value's text.
  void WriteValue(std::string_view key, const TAnimatedObject& object);
  void WriteValue(std::string_view key, const TFloatValue& value);
  void WriteValue(std::string_view key, TComplexValue& value);
  // Nothing when the current value equals defaultText (a value text such as "0", or a
  // choice name or index), unless the object has keys and the writer is not static
  // (then the full animation text); otherwise as WriteValue. An unreadable default
  // counts as different.
  void WriteValueIfNotDefault(std::string_view key, TAnimatedObject& object, std::string_view defaultText);
  void Finish();

  // The lines written so far, each ending in CR LF (the pending line only after
  // Finish or the next section or comment).
  const std::string& Text() const { return FText; }

 private:
  void WriteItem(std::string_view key, std::string_view value);
  void AppendItem(std::string_view item);
  void WriteLine(std::string_view line);
  void FlushPending();

  std::string FText;
  std::string FPending;  // empty, or two blanks and the items so far
  bool FStatic = false;
  bool FFinished = false;
};

// Reads parameter text item by item over an entry stream (which counts lines and
// columns and joins continuation lines). Readers of documents, layers and gradients
// drive it: NextKey, then one of the Read operations for the current value. The read
// operations throw EInvalidParFile for a value of the wrong form; Fail raises it at the
// current item. Derived readers override the three formula hooks. Not copyable.
class TParReader {
 public:
  // Over a body text (positions count from its first character).
  explicit TParReader(std::string text);
  // Over an entry (positions are those of the entry's file).
  explicit TParReader(TEntryStream stream);
  virtual ~TParReader() = default;
  TParReader(const TParReader&) = delete;
  TParReader& operator=(const TParReader&) = delete;

  // Static: every typed value is cut at its first unescaped "@#" marker, so an
  // animated value reads as its first value, and animated objects take it through
  // the edit rule (SetValueText) instead of SetText. ReadString stays raw.
  bool Static() const { return FStatic; }
  void SetStatic(bool isStatic) { FStatic = isStatic; }

  // The entry's name (empty for a body text).
  const std::string& EntryName() const { return FStream.EntryName; }
  // The comment lines at the start of the text (";" and the blanks after it
  // removed), joined with CR LF.
  const std::string& Comments() const { return FComments; }

  // Advances to the next item and returns its lower-cased key. Returns "" at a section
  // line (SectionName is then the new section) and at the end (SectionName is then
  // empty). An empty key before "=" or an empty section name is EInvalidParFile.
  std::string NextKey();
  bool AtEnd() const { return FAtEnd; }
  // The current section, lower-cased ("" before the first section and at the end).
  std::string SectionName() const;
  // The current section as written.
  const std::string& SectionText() const { return FSection; }
  const std::string& Key() const { return FKey; }
  // Whether the current value was written in double quotes.
  bool Quoted() const { return FQuoted; }

  // The raw value (without the quotes).
  const std::string& ReadString() const { return FValue; }
  // The value lower-cased.
  std::string ReadIdentifier() const;
  // A decimal 32-bit integer (optional sign).
  int ReadInteger() const;
  // A decimal integer of up to 64 bits, truncated to its low 32 bits.
  std::uint32_t ReadColor() const;
  // A decimal float (optional sign and exponent; no infinities or NaN). Magnitudes
  // beyond the double range read as the largest finite value of their sign.
  double ReadFloat() const;
  // "yes" or "no" in any case.
  bool ReadBoolean() const;
  // Two floats separated by "/".
  std::complex<double> ReadComplex() const;
  // Gives the value to the object (see ApplyValueText).
  void ReadValue(TAnimatedObject& object) const;
  void ReadValue(TFloatValue& value) const;
  void ReadValue(TComplexValue& value) const;
  // Gives a value text kept from an earlier item to the object: SetText, or when
  // static the first value through SetValueText. A refused text is EInvalidParFile
  // at the current position.
  void ApplyValueText(TAnimatedObject& object, std::string_view text) const;

  // Raises EInvalidParFile at the current item (its key or section name; the end
  // position after the last item).
  [[noreturn]] void Fail() const;
  // 1-based position of the current item.
  int Line() const { return FItemLine + 1; }
  int Column() const { return FItemColumn + 1; }

  // Called before a formula entry is loaded; may change file and entry. Returns
  // whether it made a replacement. This reader makes none.
  virtual bool LocateFormula(std::string& file, std::string& entry);
  // A formula entry could not be compiled. Ignored here.
  virtual void FormulaProblem(const std::string& entry, const std::string& file);
  // A parameter key names no parameter of the formula (or its value did not read).
  // Ignored here.
  virtual void ParameterMissing(const std::string& name, const std::string& entry, const std::string& file);

 private:
  void SkipSeparators();
  void ReadItemValue();
  // The value as the typed reads see it (cut at "@#" when static).
  std::string TypedValue() const;
  [[noreturn]] void FailAtValue() const;

  TEntryStream FStream;
  std::string FComments;
  std::string FSection;
  std::string FKey;
  std::string FValue;
  bool FQuoted = false;
  bool FStatic = false;
  bool FAtEnd = false;
  int FItemLine = 0;  // 0-based, as the stream counts
  int FItemColumn = 0;
  int FValueLine = 0;
  int FValueColumn = 0;
};

}  // namespace zb
