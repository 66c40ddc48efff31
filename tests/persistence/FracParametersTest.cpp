/*
 * Checks the parameter text format from both ends: how floats are written, the exact text and line
 * wrapping of TParWriter, and the line syntax and typed reads of TParReader. It also checks the
 * line and column an EInvalidParFile reports, and animated values with their "@#" key markers read
 * and written in full or in static mode. Helpers turn a text into comparable strings: Events
 * flattens a reader's items, Lines splits on CR LF, and ErrorPosition yields the "line:column" of
 * an error. Random inputs with fixed seeds test float forms, wrapping and reader robustness.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "animation/AnimColors.h"
#include "animation/AnimComplex.h"
#include "animation/AnimController.h"
#include "animation/AnimFloats.h"
#include "animation/AnimOrdinals.h"
#include "persistence/FracParameters.h"

namespace zb {
namespace {

// ---------------------------------------------------------------- helpers

// Every item of a text in order: "[section]" for a section line, key=value for an
// item (quoted values marked with a trailing q), "<end>" at the end.
std::string Events(const std::string& text) {
  // A fresh reader is set on the text. A section line shows up as NextKey returning an empty key
  // while AtEnd is still false.
  TParReader reader(text);
  std::string events;
  // The guard stops a reader that never reaches its end after 1000 items and reports "<no end>"
  // instead of hanging the test.
  for (int guard = 0; guard < 1000; ++guard) {
    const std::string key = reader.NextKey();
    if (!events.empty()) events += ' ';
    // AtEnd is asked only after NextKey, because the end is found by the call that fails to find
    // another item.
    if (reader.AtEnd()) return events + "<end>";
    if (key.empty())
      events += "[" + reader.SectionName() + "]";
    else
      events += key + "='" + reader.ReadString() + "'" + (reader.Quoted() ? "q" : "");
  }
  return events + "<no end>";
}

// Splits a text on CR LF and drops the line ends; a final line without CR LF fails the test.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "text does not end in CR LF";
    // Leaving the loop here keeps npos out of the substring arithmetic below.
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The position an EInvalidParFile reports for `read`, as "line:column"; "no error"
// when nothing is raised.
template <class F>
std::string ErrorPosition(F&& read) {
  // Only EInvalidParFile is caught; any other exception escapes and fails the calling test.
  try {
    read();
  } catch (const EInvalidParFile& error) {
    return std::to_string(error.Line()) + ":" + std::to_string(error.Column());
  }
  return "no error";
}

// "1:column" of the first occurrence of part in a one-line text.
std::string ColumnOf(const std::string& text, const std::string& part) {
  // Columns count from 1, so "  a=abc b=-1" with part "-1" (found at index 10) gives "1:11".
  return "1:" + std::to_string(text.find(part) + 1);
}

// Reads the first item of a text.
std::unique_ptr<TParReader> ReaderAtFirstItem(const std::string& text) {
  auto reader = std::make_unique<TParReader>(text);
  // A single NextKey reaches the first item only when the text starts with a key rather than a
  // section line.
  reader->NextKey();
  return reader;
}

// ---------------------------------------------------------------- number form

struct TNumberCase {
  double Value;
  const char* Text;
};

TEST(ParFloatText, NumberForms) {
  // Fixed form is used for 1e-4 <= |x| < 1e15 and "E" form otherwise, with 15 significant digits
  // and no trailing zeros. The "E" form has no plus sign, and -0 is written as "0".
  const TNumberCase kCases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {100.0, "100"},
      {123.456, "123.456"},
      {1e14, "100000000000000"},
      {1e-4, "0.0001"},
      {-2.5e-4, "-0.00025"},
      {9.99999999999999e14, "999999999999999"},
      {1e15, "1E15"},
      {1e-5, "1E-5"},
      {9.99999999999999e-5, "9.99999999999999E-5"},
      {1.5e20, "1.5E20"},
      {-2.5e-7, "-2.5E-7"},
      {1e100, "1E100"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {-2.0 / 3 * 1e-30, "-6.66666666666667E-31"},
      {0.1 + 0.2, "0.3"},
      {123456789.123456789, "123456789.123457"},
      // Rounding to 15 digits crosses a boundary of the form: the rounded value decides.
      {9.999999999999999e14, "1E15"},
      {9.999999999999999e-5, "0.0001"},
      {99999.99999999999, "100000"},
      {5e-324, "4.94065645841247E-324"},
      {DBL_MAX, "1.79769313486232E308"},
      // Non-finite values still read back as numbers.
      {std::numeric_limits<double>::quiet_NaN(), "0"},
      {std::numeric_limits<double>::infinity(), "1.79769313486232E308"},
      {-std::numeric_limits<double>::infinity(), "-1.79769313486232E308"},
  };
  for (const TNumberCase& c : kCases) {
    SCOPED_TRACE(c.Text);
    // The text must match character for character, not only in value.
    EXPECT_EQ(ParFloatText(c.Value), c.Text);
  }
}

// Against the C library's "%.15g" (the test runs in the "C" locale): the same number
// after rounding, and the text in the documented shape for its magnitude.
TEST(ParFloatText, AgreesWithPrintfOnRandomValues) {
  // A fixed seed makes any failing value repeat on every run.
  std::mt19937_64 random(20240611);
  // Fixed form: no leading zeros, and a fraction, if present, ends in a non-zero digit.
  const std::regex fixedForm(R"(-?(0|[1-9][0-9]*)(\.[0-9]*[1-9])?)");
  const std::regex scientificForm(R"(-?[1-9](\.[0-9]*[1-9])?E-?[1-9][0-9]*)");
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  // Exponents from -320 to 307 reach from subnormal values up to just under DBL_MAX.
  std::uniform_int_distribution<int> exponent(-320, 307);
  for (int i = 0; i < 20000; ++i) {
    double value = mantissa(random) * std::pow(10.0, exponent(random));
    // Every third value is a 53-bit integer scaled by 2 to the power exponent / 10 - 53, giving
    // exact binary fractions between about 2^-32 and 2^30.
    if (i % 3 == 0) value = std::ldexp(static_cast<double>(random() >> 11), exponent(random) / 10 - 53);
    if (i % 2) value = -value;
    // Skips values that became zero, which the ldexp line can give, or that are not finite.
    if (value == 0 || !std::isfinite(value)) continue;
    const std::string text = ParFloatText(value);
    char oracle[64];
    std::snprintf(oracle, sizeof oracle, "%.15g", value);
    // The parsed numbers are compared rather than the texts, because "%.15g" writes "e+" and pads
    // exponents differently.
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), std::strtod(oracle, nullptr)) << text << " vs " << oracle;
    // The magnitude is taken from the written text, not the value, because rounding to 15 digits
    // can carry a value across 1e15 or 1e-4.
    const double magnitude = std::fabs(std::strtod(text.c_str(), nullptr));
    if (magnitude >= 1e-4 && magnitude < 1e15)
      ASSERT_TRUE(std::regex_match(text, fixedForm)) << text;
    else
      ASSERT_TRUE(std::regex_match(text, scientificForm)) << text;
  }
}

// ---------------------------------------------------------------- writer

std::string Repeat(char c, int count) { return std::string(static_cast<std::size_t>(count), c); }

struct TWriterCase {
  const char* Name;
  void (*Write)(TParWriter&);
  std::string Text;
};

TEST(ParWriter, ExactText) {
  const TWriterCase kCases[] = {
      {"items on one value line, quotes dropped from strings",
       [](TParWriter& w) {
         // A section line is written at once. Items gather on an indented value line that is
         // flushed when full, by a section or comment, or by Finish.
         w.WriteSection("fractal");
         w.WriteString("title", "My \"big\" one");
         w.WriteInteger("width", 640);
         w.WriteBoolean("smooth", true);
         w.WriteBoolean("linked", false);
         // Colours are written as unsigned decimals: 0xFF000000 is 4278190080.
         w.WriteColor("solid", 0xFF000000u);
         w.WriteComplex("center", {-0.75, 1e-5});
         w.WriteFloat("magn", 1.5e20);
         w.WriteIdentifier("method", "multipass");
         w.Finish();
       },
       "fractal:\r\n  title=\"My big one\" width=640 smooth=yes linked=no solid=4278190080\r\n"
       "  center=-0.75/1E-5 magn=1.5E20 method=multipass\r\n"},
      {"items before any section and an empty string",
       [](TParWriter& w) {
         w.WriteString("a", "");
         // Written as -2147483647 - 1 because the literal 2147483648 does not fit an int.
         w.WriteInteger("b", -2147483647 - 1);
         w.Finish();
       },
       "  a=\"\" b=-2147483648\r\n"},
      {"line breaks in strings become blanks",
       [](TParWriter& w) {
         // CR LF, LF and CR each become a single blank.
         w.WriteString("caption", "one\r\ntwo\nthree\rfour");
         w.Finish();
       },
       "  caption=\"one two three four\"\r\n"},
      {"identifiers that cannot stand unquoted",
       [](TParWriter& w) {
         // Identifiers are quoted when they hold a blank or end in a backslash, which would
         // otherwise read as a continuation. A double quote is dropped, and a backslash inside the
         // value stays plain.
         w.WriteIdentifier("a", "two words");
         w.WriteIdentifier("b", "end\\");
         w.WriteIdentifier("c", "q\"x");
         w.WriteIdentifier("d", "C:\\x");
         w.Finish();
       },
       "  a=\"two words\" b=\"end\\\" c=\"qx\" d=C:\\x\r\n"},
      {"comments flush the value line and split on line breaks",
       [](TParWriter& w) {
         w.WriteComment("made by hand");
         w.WriteSection("layer");
         w.WriteInteger("x", 1);
         // Each line of a multi-line comment gets its own "; " prefix.
         w.WriteComment("one\r\ntwo\nthree");
         w.WriteSection("mapping");
         w.WriteSection("formula");
         w.Finish();
       },
       "; made by hand\r\nlayer:\r\n  x=1\r\n; one\r\n; two\r\n; three\r\nmapping:\r\nformula:\r\n"},
      {"a line of exactly 70 characters keeps the second item",
       [](TParWriter& w) {
         w.WriteIdentifier("a", Repeat('x', 28));  // 30 characters
         // With the blank between the two items the line is 2 + 30 + 1 + 37 = 70 characters, which
         // is still allowed.
         w.WriteIdentifier("b", Repeat('y', 35));  // 37: 2 + 30 + 37 = 69
         w.Finish();
       },
       "  a=" + Repeat('x', 28) + " b=" + Repeat('y', 35) + "\r\n"},
      {"reaching 70 moves the item to a new line",
       [](TParWriter& w) {
         w.WriteIdentifier("a", Repeat('x', 28));
         w.WriteIdentifier("b", Repeat('y', 36));  // 38: 2 + 30 + 38 = 70
         w.Finish();
       },
       "  a=" + Repeat('x', 28) + "\r\n  b=" + Repeat('y', 36) + "\r\n"},
      {"an item of 68 characters fills a fresh line",
       [](TParWriter& w) {
         // Indentation plus "k=" plus 66 characters is exactly 70, so no continuation is needed.
         w.WriteIdentifier("k", Repeat('x', 66));
         w.Finish();
       },
       "  k=" + Repeat('x', 66) + "\r\n"},
      {"a longer item continues on the next line",
       [](TParWriter& w) {
         // The first line carries 66 of the 98 characters and ends in the backslash as character
         // 71; the other 32 follow after fresh indentation.
         w.WriteIdentifier("k", Repeat('x', 98));
         w.Finish();
       },
       "  k=" + Repeat('x', 66) + "\\\r\n  " + Repeat('x', 32) + "\r\n"},
      {"the break moves back over blanks",
       [](TParWriter& w) {
         // The plain break after 65 value characters would leave a blank at the start of the next
         // line. The reader drops a continuation line's leading blanks, so the break moves back by
         // one to 63 a's, and the next line starts with "a".
         w.WriteString("k", Repeat('a', 64) + "   " + Repeat('b', 10));
         w.Finish();
       },
       "  k=\"" + Repeat('a', 63) + "\\\r\n  a   " + Repeat('b', 10) + "\"\r\n"},
      {"a piece of blanks only grows forward instead",
       [](TParWriter& w) {
         // The blanks after b cannot start a line and leave no non-blank to move back to, so the
         // line grows past 70 and breaks just before "c".
         w.WriteString("k", Repeat('a', 65) + "b" + Repeat(' ', 100) + "c");
         w.Finish();
       },
       "  k=\"" + Repeat('a', 65) + "\\\r\n  b" + Repeat(' ', 100) + "\\\r\n  c\"\r\n"},
      {"nothing is written after Finish",
       [](TParWriter& w) {
         w.WriteSection("a");
         w.WriteInteger("x", 1);
         w.Finish();
         // Items, sections and comments written after Finish are ignored, and a second Finish adds
         // nothing.
         w.WriteInteger("y", 2);
         w.WriteSection("b");
         w.WriteComment("c");
         w.Finish();
       },
       "a:\r\n  x=1\r\n"},
  };
  for (const TWriterCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    TParWriter writer;
    c.Write(writer);
    EXPECT_EQ(writer.Text(), c.Text);
    EXPECT_TRUE(writer.Finished());
  }
}

TEST(ParWriter, PendingLineIsWrittenByFinish) {
  TParWriter writer;
  writer.WriteSection("fractal");
  writer.WriteInteger("width", 1);
  // Text shows only completed lines; the width item stays pending until Finish.
  EXPECT_EQ(writer.Text(), "fractal:\r\n");
  EXPECT_FALSE(writer.Finished());
  writer.Finish();
  EXPECT_EQ(writer.Text(), "fractal:\r\n  width=1\r\n");
}

// Long values of words, blanks, backslashes and markers: split so that every line
// stays within 70 characters plus the "\", no continuation line starts with a blank
// after its indentation, and the reader gets back every value.
TEST(ParWriter, LongValuesSplitAndReadBack) {
  std::mt19937 random(77);
  // The alphabet mixes blanks, tabs, backslashes, "@#" markers and the separators ";", ":" and
  // "=", so splitting meets every character with a meaning.
  const std::string alphabet = "abcXYZ0189 \t\\@#/;:=.-";
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> values;
    TParWriter writer;
    writer.WriteSection("layer");
    const int count = pick(1, 6);
    for (int i = 0; i < count; ++i) {
      std::string value;
      const int length = pick(0, 400);
      while (static_cast<int>(value.size()) < length) {
        const char c = alphabet[static_cast<std::size_t>(pick(0, static_cast<int>(alphabet.size()) - 1))];
        // Blanks come in runs of 1 to 5, to exercise moving the break back over blanks.
        value += c == ' ' ? std::string(static_cast<std::size_t>(pick(1, 5)), ' ') : std::string(1, c);
      }
      values.push_back(value);
      writer.WriteString("key" + std::to_string(i), value);
    }
    writer.Finish();

    const std::vector<std::string> lines = Lines(writer.Text());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool continued = !lines[i].empty() && lines[i].back() == '\\';
      // A continued line may be 71 characters long, because the trailing backslash comes after the
      // 70.
      EXPECT_LE(lines[i].size(), continued ? 71u : 70u) << lines[i];
      if (i > 0 && lines[i - 1].back() == '\\') {
        ASSERT_GE(lines[i].size(), 3u);
        EXPECT_EQ(lines[i].substr(0, 2), "  ");
        // A blank or tab at this place would be lost, since the reader drops the indentation of a
        // continuation line.
        EXPECT_NE(lines[i][2], ' ') << lines[i];
        EXPECT_NE(lines[i][2], '\t') << lines[i];
      }
    }

    TParReader reader(writer.Text());
    EXPECT_EQ(reader.NextKey(), "");
    EXPECT_EQ(reader.SectionName(), "layer");
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(reader.NextKey(), "key" + std::to_string(i));
      EXPECT_EQ(reader.ReadString(), values[static_cast<std::size_t>(i)]);
      // WriteString quotes every value, the empty one included.
      EXPECT_TRUE(reader.Quoted());
    }
    EXPECT_EQ(reader.NextKey(), "");
    EXPECT_TRUE(reader.AtEnd());
  }
}

// ---------------------------------------------------------------- round trips

TEST(ParText, EveryItemKindReadsBack) {
  const std::vector<double> floats = {0,       1,       -1.5,         1e-4,    1e-5,     1.5e20, 1.0 / 3,
                                      -2e-300, 6.02e23, 299792458.25, DBL_MAX, -DBL_MIN, 5e-324};
  const std::vector<std::uint32_t> colors = {0, 0xFF000000u, 0xFFFFFFFFu, 0x80123456u};
  const std::vector<int> integers = {0, 1, -1, INT_MAX, INT_MIN};

  TParWriter writer;
  writer.WriteSection("Kinds");
  writer.WriteString("s", "  a \"quoted\" text with ; and \\ and = ");
  writer.WriteIdentifier("id", "MultiPass");
  for (int n : integers) writer.WriteInteger("i", n);
  for (double x : floats) writer.WriteFloat("f", x);
  writer.WriteBoolean("b", true);
  writer.WriteBoolean("b", false);
  for (std::uint32_t c : colors) writer.WriteColor("c", c);
  writer.WriteComplex("z", {-0.75, 0.1});
  writer.WriteComplex("z", {1e-5, -1.5e20});
  writer.Finish();

  TParReader reader(writer.Text());
  EXPECT_EQ(reader.NextKey(), "");
  // SectionName is lower case, while SectionText keeps the case as written.
  EXPECT_EQ(reader.SectionName(), "kinds");
  EXPECT_EQ(reader.SectionText(), "Kinds");
  ASSERT_EQ(reader.NextKey(), "s");
  // The inner quotes are dropped, while the blanks at both ends survive because the value is
  // quoted.
  EXPECT_EQ(reader.ReadString(), "  a quoted text with ; and \\ and = ");
  ASSERT_EQ(reader.NextKey(), "id");
  // The same item can be read more than once: ReadIdentifier gives it in lower case, ReadString as
  // written.
  EXPECT_EQ(reader.ReadIdentifier(), "multipass");
  EXPECT_EQ(reader.ReadString(), "MultiPass");
  for (int n : integers) {
    ASSERT_EQ(reader.NextKey(), "i");
    EXPECT_EQ(reader.ReadInteger(), n);
  }
  for (double x : floats) {
    ASSERT_EQ(reader.NextKey(), "f");
    const double read = reader.ReadFloat();
    // 15 significant digits; the largest value rounds up and reads back clamped.
    EXPECT_LE(std::fabs(read - x), std::fabs(x) * 5e-15) << reader.ReadString();
    // Writing the value just read gives the same text again, so the form is stable after the first
    // round trip.
    EXPECT_EQ(ParFloatText(read), reader.ReadString());
  }
  ASSERT_EQ(reader.NextKey(), "b");
  EXPECT_TRUE(reader.ReadBoolean());
  ASSERT_EQ(reader.NextKey(), "b");
  EXPECT_FALSE(reader.ReadBoolean());
  for (std::uint32_t c : colors) {
    ASSERT_EQ(reader.NextKey(), "c");
    EXPECT_EQ(reader.ReadColor(), c);
  }
  ASSERT_EQ(reader.NextKey(), "z");
  EXPECT_EQ(reader.ReadComplex(), std::complex<double>(-0.75, 0.1));
  ASSERT_EQ(reader.NextKey(), "z");
  EXPECT_EQ(reader.ReadComplex(), std::complex<double>(1e-5, -1.5e20));
  EXPECT_EQ(reader.NextKey(), "");
  EXPECT_TRUE(reader.AtEnd());
  // After the end, SectionName is empty.
  EXPECT_EQ(reader.SectionName(), "");
}

TEST(ParText, PlainValueHoldersReadBack) {
  TFloatValue fps("29.97");
  TComplexValue center("-0.743643887037151", "0.13182590420533");
  TParWriter writer;
  writer.WriteValue("fps", fps);
  writer.WriteValue("center", center);
  writer.Finish();
  // The value holders are written as their stored texts, unquoted, with "/" between the complex
  // parts.
  EXPECT_EQ(writer.Text(), "  fps=29.97 center=-0.743643887037151/0.13182590420533\r\n");

  TFloatValue fpsRead;
  TComplexValue centerRead;
  TParReader reader(writer.Text());
  reader.NextKey();
  reader.ReadValue(fpsRead);
  reader.NextKey();
  reader.ReadValue(centerRead);
  EXPECT_EQ(fpsRead.Text(), "29.97");
  EXPECT_EQ(centerRead.Real(), "-0.743643887037151");
  EXPECT_EQ(centerRead.Imaginary(), "0.13182590420533");

  // Both errors point at the start of the value, column 3, not at the key.
  EXPECT_EQ(ErrorPosition([&] { ReaderAtFirstItem("c=1.5")->ReadValue(centerRead); }), "1:3");
  EXPECT_EQ(ErrorPosition([&] { ReaderAtFirstItem("f=x")->ReadValue(fpsRead); }), "1:3");
  // A failed read leaves the holder with its previous text.
  EXPECT_EQ(fpsRead.Text(), "29.97");
}

// ---------------------------------------------------------------- line syntax

struct TSyntaxCase {
  const char* Name;
  std::string Text;
  std::string Events;
};

TEST(ParReader, LineSyntax) {
  // A key without "=" reads as an empty value. A ";" starts a comment only where an item could
  // begin, so inside a value it is data. A backslash joins lines only at a line's end, and never
  // in a comment. A quoted value ends at its closing quote, even when a key follows at once.
  const TSyntaxCase kCases[] = {
      {"sections and items", "fractal:\r\n  title=\"My Title\" width=640\r\nlayer:\r\n  x=1\r\n",
       "[fractal] title='My Title'q width='640' [layer] x='1' <end>"},
      {"keys and section names in lower case", "FRACTAL:\r\n  WIDTH=5 MixedCase=AbC",
       "[fractal] width='5' mixedcase='AbC' <end>"},
      {"a key without a value", "  flag other=1 last", "flag='' other='1' last='' <end>"},
      {"an empty value before a blank", "  a= b=2", "a='' b='2' <end>"},
      {"a section mid-line", "  a=1 layer: b=2", "a='1' [layer] b='2' <end>"},
      {"comment lines and trailing comments", "; head\r\nfractal:\r\n  ; x=1\r\n  y=2 ;z=3\r\n;w=4\r\n  v=5",
       "[fractal] y='2' v='5' <end>"},
      {"a semicolon inside a value is data", "  a=x;y b=\"c ; d\"", "a='x;y' b='c ; d'q <end>"},
      {"equals and colon inside a value", "  a=b=c d=e:f", "a='b=c' d='e:f' <end>"},
      {"tabs separate items", "\ta=1\tb=2\t\r\n", "a='1' b='2' <end>"},
      {"LF and CR line ends", "s:\n  a=1\r  b=2\n", "[s] a='1' b='2' <end>"},
      {"continuation joins lines without the next line's indentation", "  a=abc\\  \t\r\n      def b=1",
       "a='abcdef' b='1' <end>"},
      {"continuation inside a quoted value", "  a=\"one \\\r\n   two\"", "a='one two'q <end>"},
      {"continuation between items", "  a=1\\\r\n  b=2", "a='1b=2' <end>"},
      {"a backslash not at the line end is data", "  p=C:\\x\\y q=\\\\", "p='C:\\x\\y' q='\\\\' <end>"},
      {"a comment ending in a backslash does not join the next line",
       "; folder C:\\\r\nfractal:\r\n  a=1 ; see C:\\\r\n  b=2", "[fractal] a='1' b='2' <end>"},
      {"empty quoted value", "  a=\"\" b=\"\"c", "a=''q b=''q c='' <end>"},
      {"a quote inside a plain value", "  a=x\"y", "a='x\"y' <end>"},
      {"a key ending at a colon after a quoted value", "  a=\"x\"b:", "a='x'q [b] <end>"},
      {"sections without items", "a:\r\nb:\r\n", "[a] [b] <end>"},
      {"empty text", "", "<end>"},
      {"blank lines only", "\r\n  \r\n\t\r\n", "<end>"},
  };
  for (const TSyntaxCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Events(c.Text), c.Events);
  }
}

TEST(ParReader, Comments) {
  // Only comment lines before the first section count. The ";" and its leading blanks are
  // stripped, blank lines are skipped, and the rest are joined with CR LF.
  EXPECT_EQ(TParReader("; one\r\n;two\r\n\r\n;   three\r\nfractal:\r\n; not this\r\n").Comments(),
            "one\r\ntwo\r\nthree");
  EXPECT_EQ(TParReader("fractal:\r\n; late\r\n").Comments(), "");

  TParWriter writer;
  writer.WriteComment("Calculated in 0:01:02.03\r\nsecond line");
  writer.WriteSection("fractal");
  writer.Finish();
  EXPECT_EQ(TParReader(writer.Text()).Comments(), "Calculated in 0:01:02.03\r\nsecond line");
}

TEST(ParReader, ReadsAnEntryWithFilePositions) {
  // The comment before the entry's name belongs to the file, not to the entry. Lines are counted
  // from the start of the file, so "width" is found at 5:3.
  TParReader reader(
      TEntryStream::FromEntryText("; file comment\r\nMy_Set {\r\n; about\r\nfractal:\r\n  width=x\r\n}\r\n"));
  EXPECT_EQ(reader.EntryName(), "My_Set");
  EXPECT_EQ(reader.Comments(), "about");
  EXPECT_EQ(reader.NextKey(), "");
  EXPECT_EQ(reader.SectionName(), "fractal");
  EXPECT_EQ(reader.NextKey(), "width");
  EXPECT_EQ(reader.Line(), 5);
  EXPECT_EQ(reader.Column(), 3);
  // The error points at the value: in "  width=x", the x is column 9.
  EXPECT_EQ(ErrorPosition([&] { reader.ReadInteger(); }), "5:9");
}

// ---------------------------------------------------------------- errors

struct TErrorCase {
  const char* Name;
  std::string Text;
  void (*Read)(TParReader&);  // called at the first item
  const char* Position;
};

TEST(ParReader, ErrorsCarryTheirPosition) {
  // Positions point at the start of the offending value. A missing closing quote is reported at
  // the opening quote, an "=" without a key at the "=", and Fail at the current item's key or
  // section. After the end, Fail reports column 1 of the line past the last.
  const TErrorCase kCases[] = {
      {"integer that is no number", "fractal:\r\n  width=abc", [](TParReader& r) { r.ReadInteger(); }, "2:9"},
      {"integer beyond 32 bits", "  n=2147483648", [](TParReader& r) { r.ReadInteger(); }, "1:5"},
      {"integer with a fraction", "  n=1.0", [](TParReader& r) { r.ReadInteger(); }, "1:5"},
      {"empty integer", "  n=", [](TParReader& r) { r.ReadInteger(); }, "1:5"},
      {"integer with two signs", "  n=+-1", [](TParReader& r) { r.ReadInteger(); }, "1:5"},
      {"float that is no number", "  x=1.5x", [](TParReader& r) { r.ReadFloat(); }, "1:5"},
      {"float infinity", "  x=inf", [](TParReader& r) { r.ReadFloat(); }, "1:5"},
      {"float NaN", "  x=nan", [](TParReader& r) { r.ReadFloat(); }, "1:5"},
      {"float with a comma", "  x=1,5", [](TParReader& r) { r.ReadFloat(); }, "1:5"},
      {"boolean other than yes or no", "  b=maybe", [](TParReader& r) { r.ReadBoolean(); }, "1:5"},
      {"boolean number", "  b=1", [](TParReader& r) { r.ReadBoolean(); }, "1:5"},
      {"color that is no number", "  c=red", [](TParReader& r) { r.ReadColor(); }, "1:5"},
      {"complex without a slash", "  z=1.5", [](TParReader& r) { r.ReadComplex(); }, "1:5"},
      {"complex with a bad part", "  z=1/y", [](TParReader& r) { r.ReadComplex(); }, "1:5"},
      {"quoted value without its closing quote", "s:\r\n  a=1 t=\"abc\r\n  b=2",
       [](TParReader& r) { r.NextKey(); }, "2:9"},
      {"a quoted value does not run into the next line", "s:\r\n  t=\"abc\r\n  b=\"2\"", [](TParReader&) {},
       "2:5"},
      {"an equals sign without a key", "s:\r\n  =5", [](TParReader&) {}, "2:3"},
      {"a colon without a section name", "  a=1\r\n :", [](TParReader& r) { r.NextKey(); }, "2:2"},
      {"Fail at the current item", "s:\r\n  a=1 bb=2",
       [](TParReader& r) {
         r.NextKey();
         r.Fail();
       },
       "2:7"},
      {"Fail at a section", "s:\r\n  a=1\r\n  layer:",
       [](TParReader& r) {
         r.NextKey();
         r.Fail();
       },
       "3:3"},
      {"Fail after the end", "s:\r\n  a=1\r\n",
       [](TParReader& r) {
         r.NextKey();
         r.NextKey();
         r.Fail();
       },
       "3:1"},
  };
  for (const TErrorCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorPosition([&] {
                TParReader reader(c.Text);
                // Skips section lines to reach the first item. Errors raised by NextKey itself are
                // caught by ErrorPosition too.
                while (reader.NextKey().empty() && !reader.AtEnd()) {
                }
                c.Read(reader);
              }),
              c.Position);
  }
}

TEST(ParReader, ErrorMessage) {
  TParReader reader("fractal:\r\n  width=abc");
  reader.NextKey();
  reader.NextKey();
  try {
    reader.ReadInteger();
    FAIL() << "no error";
  } catch (const EInvalidParFile& error) {
    // The message carries " \r\n" before "was" and the position as "(line:column)".
    EXPECT_STREQ(error.what(),
                 "Invalid parameter set. The first error \r\nwas encountered at position (2:9).");
  }
}

struct TValueCase {
  const char* Text;
  double Float;
};

TEST(ParReader, AcceptedNumberTexts) {
  // A leading "+" or a missing digit before or after the point is accepted. Overflow clamps to
  // plus or minus DBL_MAX, and underflow gives 0.
  const TValueCase kCases[] = {
      {"5", 5},      {"+5", 5},      {"-5", -5},        {".5", 0.5},        {"5.", 5},
      {"1e3", 1000}, {"1E-5", 1e-5}, {"-2.5e+2", -250}, {"1E999", DBL_MAX}, {"-1E999", -DBL_MAX},
      {"1E-999", 0}, {"0.000", 0},
  };
  for (const TValueCase& c : kCases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(ReaderAtFirstItem(std::string("x=") + c.Text)->ReadFloat(), c.Float);
  }
  EXPECT_EQ(ReaderAtFirstItem("c=-1")->ReadColor(), 0xFFFFFFFFu);
  // Colours are reduced modulo 2^32: -1 becomes 0xFFFFFFFF, 2^32 becomes 0, and 2 * 2^32 + 1
  // becomes 1.
  EXPECT_EQ(ReaderAtFirstItem("c=4294967296")->ReadColor(), 0u);
  EXPECT_EQ(ReaderAtFirstItem("c=8589934593")->ReadColor(), 1u);
  EXPECT_EQ(ReaderAtFirstItem("n=-2147483648")->ReadInteger(), INT_MIN);
  EXPECT_EQ(ReaderAtFirstItem("n=+7")->ReadInteger(), 7);
  // "yes" and "no" are matched without regard to case.
  EXPECT_TRUE(ReaderAtFirstItem("b=YES")->ReadBoolean());
  EXPECT_FALSE(ReaderAtFirstItem("b=No")->ReadBoolean());
}

// ---------------------------------------------------------------- animated values

class AnimatedParTest : public ::testing::Test {
 protected:
  std::string WriteOne(TAnimatedObject& value, bool isStatic) {
    // The flag chooses static writing, in which an animated value is written as its current value
    // only.
    TParWriter writer(isStatic);
    writer.WriteValue("k", value);
    writer.Finish();
    return writer.Text();
  }

  TAnimationController Controller;
};

TEST_F(AnimatedParTest, KeysTravelThroughWriteValueAndReadValue) {
  TAnimatedFloat magn(nullptr, "1", 0, 0, 0, &Controller);
  ASSERT_TRUE(magn.SetText("1@#0LS2.5@#160SL1E12@#4800E"));
  // Three keys are set, so the round trip below has keys to lose.
  ASSERT_EQ(magn.KeyCount(), 3);
  const std::string text = WriteOne(magn, false);
  EXPECT_EQ(text, "  k=" + magn.GetText() + "\r\n");
  EXPECT_NE(text.find("@#160"), std::string::npos);

  TAnimatedFloat read(nullptr, "7", 0, 0, 0, &Controller);
  TParReader reader(text);
  ASSERT_EQ(reader.NextKey(), "k");
  EXPECT_TRUE(reader.Quoted());
  reader.ReadValue(read);
  EXPECT_EQ(read.GetText(), magn.GetText());
  // The reader restores the keys, not only the first value.
  EXPECT_EQ(read.KeyCount(), 3);
}

TEST_F(AnimatedParTest, StaticWriterWritesTheCurrentValue) {
  TAnimatedFloat angle(nullptr, "0", 0, 0, 0, &Controller);
  ASSERT_TRUE(angle.SetText("10@#0LL30@#320"));
  Controller.SetCurrentFrame(2);
  // At frame 2 the value lies between the keys, so the two writers' results can be told apart.
  ASSERT_NE(angle.Value(), "10");
  EXPECT_EQ(WriteOne(angle, true), "  k=" + angle.Value() + "\r\n");
  EXPECT_EQ(WriteOne(angle, false), "  k=\"10@#0LL30@#320\"\r\n");
}

TEST_F(AnimatedParTest, StaticReaderTakesTheFirstValueThroughTheEditRule) {
  // A static reader cuts a value at its first unescaped "@#". ReadString still gives the whole raw
  // text, and "\@#" counts as part of the value, not as a marker.
  const std::string text = "  k=\"10@#0LL30@#320\" n=5@#0LL7@#160 s=\"a@#1\" m=\"Mode\\@#2@#0LLx@#160\"";
  TAnimatedFloat value(nullptr, "3", 0, 0, 0, &Controller);
  TParReader reader(text);
  reader.SetStatic(true);
  reader.NextKey();
  reader.ReadValue(value);
  EXPECT_EQ(value.Value(), "10");
  EXPECT_EQ(value.KeyCount(), 0);
  reader.NextKey();
  EXPECT_EQ(reader.ReadInteger(), 5);
  EXPECT_EQ(reader.ReadString(), "5@#0LL7@#160");  // the raw text stays whole
  reader.NextKey();
  EXPECT_EQ(reader.ReadString(), "a@#1");
  reader.NextKey();
  // ReadIdentifier also lowers the case, so "Mode" becomes "mode".
  EXPECT_EQ(reader.ReadIdentifier(), "mode\\@#2");  // cut at the first unescaped marker only

  // The edit rule: in animation mode past frame 1 the first value becomes a key.
  Controller.SetAnimationMode(true);
  Controller.SetCurrentFrame(5);
  TAnimatedFloat animated(nullptr, "3", 0, 0, 0, &Controller);
  TParReader again(text);
  again.SetStatic(true);
  again.NextKey();
  again.ReadValue(animated);
  EXPECT_EQ(animated.Value(), "10");
  // The value read is still 10, but the edit rule has turned it into two keys.
  EXPECT_EQ(animated.KeyCount(), 2);

  // Without the static flag the same integer text is no number.
  TParReader plain(text);
  plain.NextKey();
  plain.NextKey();
  // A plain reader takes "5@#0LL7@#160" whole, which is not an integer, and the error points at
  // the start of the value.
  EXPECT_EQ(ErrorPosition([&] { plain.ReadInteger(); }), ColumnOf(text, "5@#0"));
}

TEST_F(AnimatedParTest, EscapedMarkersInChoiceNames) {
  const std::vector<std::string> choices = {"a@#1", "x\\y", "plain"};
  TAnimatedOrdinal mode(nullptr, 0, choices, &Controller);
  // "\@#" and "\\" escape a marker and a backslash inside choice names, so "a\@#1" names the
  // choice "a@#1".
  ASSERT_TRUE(mode.SetText("a\\@#1@#0LLx\\\\y@#160LLplain@#320"));
  ASSERT_EQ(mode.KeyCount(), 3);

  TParWriter writer;
  writer.WriteValue("full", mode);
  writer.SetStatic(true);
  writer.WriteValue("current", mode);
  writer.Finish();

  TAnimatedOrdinal full(nullptr, 2, choices, &Controller);
  TAnimatedOrdinal firstOnly(nullptr, 2, choices, &Controller);
  TAnimatedOrdinal current(nullptr, 2, choices, &Controller);
  TParReader reader(writer.Text());
  reader.NextKey();
  reader.ReadValue(full);
  EXPECT_EQ(full.GetText(), mode.GetText());
  reader.SetStatic(true);
  // The same item is read again in static mode, without calling NextKey.
  reader.ReadValue(firstOnly);  // cut at the first unescaped marker: "a@#1"
  EXPECT_EQ(firstOnly.Value(), 0);
  EXPECT_EQ(firstOnly.KeyCount(), 0);
  reader.NextKey();
  reader.ReadValue(current);
  // The static writer wrote the current value; with the controller at its first frame this is
  // choice 0.
  EXPECT_EQ(current.Value(), 0);
}

TEST_F(AnimatedParTest, RefusedValuesAreInvalidParameterSets) {
  TAnimatedFloat bounded(nullptr, "1", kBoundHasMin, 0, 0, &Controller);
  TAnimatedOrdinal mode(nullptr, 0, std::vector<std::string>{"normal", "multiply"}, &Controller);
  TAnimatedColor color(nullptr, 0xFF000000u, false, &Controller);
  // a is not a number; b is below the minimum set by kBoundHasMin; c is no choice name; d is a
  // choice index; e is a choice name; f is not a colour; g is a single key.
  const std::string text = "  a=abc b=-1 c=screen d=1 e=multiply f=red g=\"1@#0LL\"";
  TParReader reader(text);
  auto next = [&] { reader.NextKey(); };
  next();
  EXPECT_EQ(ErrorPosition([&] { reader.ReadValue(bounded); }), "1:5");
  next();
  EXPECT_EQ(ErrorPosition([&] { reader.ReadValue(bounded); }), ColumnOf(text, "-1"));
  next();
  EXPECT_EQ(ErrorPosition([&] { reader.ReadValue(mode); }), ColumnOf(text, "screen"));
  next();
  EXPECT_EQ(ErrorPosition([&] { reader.ReadValue(mode); }), "no error");  // a choice index
  EXPECT_EQ(mode.Value(), 1);
  next();
  EXPECT_EQ(ErrorPosition([&] { reader.ReadValue(mode); }), "no error");
  next();
  EXPECT_EQ(ErrorPosition([&] { reader.ReadValue(color); }), ColumnOf(text, "red"));
  next();
  EXPECT_EQ(ErrorPosition([&] { reader.ReadValue(bounded); }), "no error");  // one key is enough
  EXPECT_EQ(bounded.KeyCount(), 1);
  // The error from ApplyValueText points at the current item's key, g, not at its value.
  EXPECT_EQ(ErrorPosition([&] { reader.ApplyValueText(mode, "screen"); }), ColumnOf(text, "g="));
}

struct TDefaultCase {
  const char* Name;
  const char* Animation;  // SetText of the value
  int Frame;
  bool Static;
  const char* Default;
  bool Written;
  // When true, the expected text is GetText with all keys; when false, it is the current value
  // only.
  bool FullText;  // written as GetText rather than the current value
};

TEST_F(AnimatedParTest, WriteValueIfNotDefault) {
  // A value equal to the default, whether given as an index or as a name in any case, is not
  // written. With keys, a non-static writer always writes the full text, while a static one
  // compares only the current value. A default that cannot be read never matches, so the value is
  // always written.
  const TDefaultCase kCases[] = {
      {"default value, no keys", "normal", 1, false, "0", false, false},
      {"default given by name", "normal", 1, false, "Normal", false, false},
      {"other value", "multiply", 1, false, "0", true, false},
      {"other value, static", "multiply", 1, true, "0", true, false},
      {"keys whose current value is the default", "normal@#0LLmultiply@#320", 1, false, "0", true, true},
      {"keys whose current value is the default, static", "normal@#0LLmultiply@#320", 1, true, "0", false,
       false},
      {"keys with another current value", "normal@#0LLmultiply@#320", 3, false, "0", true, true},
      {"keys with another current value, static", "normal@#0LLmultiply@#320", 3, true, "0", true, false},
      {"unreadable default", "normal", 1, false, "nonsense", true, false},
  };
  for (const TDefaultCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    // The frame is reset to 1 before SetText, because the previous case may have left it at 3.
    Controller.SetCurrentFrame(1);
    TAnimatedOrdinal mode(nullptr, 0, std::vector<std::string>{"normal", "multiply", "screen"}, &Controller);
    ASSERT_TRUE(mode.SetText(c.Animation));
    Controller.SetCurrentFrame(c.Frame);
    TParWriter writer(c.Static);
    writer.WriteValueIfNotDefault("mergemode", mode, c.Default);
    writer.Finish();
    std::string expected;
    // An expected empty text means the item must not be written at all.
    if (c.Written) expected = "  mergemode=" + (c.FullText ? mode.GetText() : mode.ValueText()) + "\r\n";
    EXPECT_EQ(writer.Text(), expected);
  }
}

// ---------------------------------------------------------------- robustness

// Random text never makes the reader crash, loop or raise anything but
// EInvalidParFile, whatever is asked of each item.
TEST(ParReader, RandomTextOnlyRaisesInvalidParFile) {
  std::mt19937 random(4242);
  // Seven picks in ten come from characters with a meaning in the format; the rest are any
  // printable ASCII.
  const std::string alphabet = "abcLS019@#\"=:;\\ \t\r\n/.-+eE";
  TAnimatedFloat value(nullptr);
  TAnimatedOrdinal choice(nullptr, 0, std::vector<std::string>{"no", "yes"});
  TComplexValue complex;
  int errors = 0, items = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int length = std::uniform_int_distribution<int>(0, 120)(random);
    for (int i = 0; i < length; ++i) {
      const int pick = std::uniform_int_distribution<int>(0, 9)(random);
      text += pick < 7 ? alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)]
                       : static_cast<char>(std::uniform_int_distribution<int>(32, 126)(random));
    }
    TParReader reader(text);
    // Every other round uses static mode, so both ways of cutting values at "@#" markers are
    // tested.
    reader.SetStatic(round % 2 == 1);
    try {
      for (std::size_t step = 0;; ++step) {
        // Each step must consume input, so more steps than the text has characters means NextKey
        // stopped advancing.
        ASSERT_LE(step, text.size() + 1) << "no progress on: " << text;
        const std::string key = reader.NextKey();
        if (reader.AtEnd()) break;
        if (key.empty()) continue;
        ++items;
        // Each kind of read is attempted on every item; any error must report a line and a column
        // of at least 1.
        auto attempt = [&](auto&& read) {
          try {
            read();
          } catch (const EInvalidParFile& error) {
            ++errors;
            EXPECT_GE(error.Line(), 1);
            EXPECT_GE(error.Column(), 1);
          }
        };
        attempt([&] { reader.ReadInteger(); });
        attempt([&] { reader.ReadFloat(); });
        attempt([&] { reader.ReadColor(); });
        attempt([&] { reader.ReadBoolean(); });
        attempt([&] { reader.ReadComplex(); });
        attempt([&] { reader.ReadValue(value); });
        attempt([&] { reader.ReadValue(choice); });
        attempt([&] { reader.ReadValue(complex); });
        reader.ReadIdentifier();
      }
    } catch (const EInvalidParFile&) {
      // Catches errors raised outside attempt, by NextKey or ReadIdentifier, and counts them.
      ++errors;
    }
  }
  // The inputs reach both outcomes.
  EXPECT_GT(items, 1000);
  // Both thresholds together show that the random inputs produced many readable items and many
  // errors.
  EXPECT_GT(errors, 1000);
}

}  // namespace
}  // namespace zb
