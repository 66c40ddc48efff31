/*
 * Exercises the entry compression routines. EncodeEntryData turns bytes into lines of 6-bit
 * groups, least significant bits first, with "=" padding and CR LF line ends. DecodeEntryData
 * reverses this and passes over characters that are not part of a group. EntryCommentBlockLength
 * measures the leading block of comments and blank space. CompressEntryText keeps that block as
 * plain text and stores the rest as a little-endian CRC32 followed by a zlib stream.
 * DecompressEntryText restores the text, or returns false and leaves its output untouched.
 */
#include "library/CompEntryCompression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace zb {
namespace {

// Each int is cast to std::uint8_t, so only its low 8 bits are kept.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The encoder, byte by byte: the 6-bit values come least significant bits first
// (unlike standard Base64, which would write "AQIDBAU=" for these five bytes).
TEST(EntryCompression, EncodesGroupsLeastSignificantBitsFirst) {
  // Encoded is the encoder's whole output: the "::" prefix, the groups and the closing CR LF.
  struct TCase {
    const char* Name;
    std::vector<std::uint8_t> Data;
    const char* Encoded;
  };
  // Worked case for three bytes: 0x01, 0x02, 0x03 form the 24-bit value 0x030201. Its 6-bit fields
  // from the low end are 1, 8, 48 and 0, which give "B", "I", "w" and "A".
  const TCase cases[] = {
      {"one byte", Bytes({0x01}), "::BA==\r\n"},
      {"two bytes", Bytes({0xFF, 0x01}), "::/HA=\r\n"},
      {"three bytes", Bytes({0x01, 0x02, 0x03}), "::BIwA\r\n"},
      // 4 CRC bytes and 1 data byte: one full group and a group of two bytes,
      // three characters and one "=".
      {"five bytes", Bytes({0x01, 0x02, 0x03, 0x04, 0x05}), "::BIwAEUA=\r\n"},
      {"all ones", Bytes({0xFF, 0xFF, 0xFF}), "::////\r\n"},
  };
  // The decoder receives the text without its "::" prefix, but the trailing CR LF stays and must
  // be skipped.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(EncodeEntryData(c.Data), c.Encoded);
    EXPECT_EQ(DecodeEntryData(std::string(c.Encoded).substr(2)), c.Data);
  }
}

// 200 bytes are 66 full groups plus one group of two bytes, so 67 groups and 268 characters. At 72
// characters per line, 268 splits into 72 + 72 + 72 + 52. Each line also carries a two-character
// prefix.
TEST(EntryCompression, WritesLinesOfAtMost72Characters) {
  std::vector<std::uint8_t> data(200);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::string encoded = EncodeEntryData(data);
  // 200 bytes: 67 groups, 268 characters: lines of 72, 72, 72 and 52.
  std::vector<std::string> lines;
  // Every line, including the last one, must end in CR LF; otherwise find returns npos and the
  // assertion stops the test.
  for (std::size_t pos = 0; pos < encoded.size();) {
    std::size_t end = encoded.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(encoded.substr(pos, end - pos));
    pos = end + 2;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(0, 2), "::");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, 2), "  ");
  EXPECT_EQ(lines[0].size(), 74u);
  EXPECT_EQ(lines[3].size(), 54u);
  // The whole output is decoded here, prefixes included, so the ':' and space characters must be
  // passed over like any other foreign character.
  EXPECT_EQ(DecodeEntryData(encoded), data);
}

// CR, LF, spaces and the tab are skipped. Decoding stops at the "=" that pads the group of two
// bytes, so the trailing " BIwA" adds nothing.
TEST(EntryCompression, DecoderSkipsForeignCharactersAndStopsAfterPadding) {
  EXPECT_EQ(DecodeEntryData("BI\r\n  wA\tEUA= BIwA"), Bytes({0x01, 0x02, 0x03, 0x04, 0x05}));
}

// The count includes leading whitespace and lines starting with ';', each through its line end. ";
// a\r\n; b\r\n" gives 5 + 5 = 10. "  \r\n\t" gives 5, because whitespace before the code counts
// too. A comment with no line end counts to the end of the text.
TEST(EntryCompression, CommentBlockLength) {
  struct TCase {
    const char* Text;
    std::size_t Length;
  };
  const TCase cases[] = {
      {"z = 1", 0},
      {"  \r\n\tz", 5},
      {"; a\r\n; b\r\nz", 10},
      {"; a\n\n  ; b\nz", 11},
      {"; only", 6},
      {"", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(EntryCommentBlockLength(c.Text), c.Length);
  }
}

// The stored form checked against zlib itself: CRC in front, then a zlib stream
// that inflates to the body after its comment block.
TEST(EntryCompression, StoredFormIsCrcPlusZlibStream) {
  // The kept block is 16 + 10 + 2 = 28 characters: two comment lines and a blank line.
  const std::string body = "; Comment line\r\n; second\r\n\r\nz = z^2 + c\r\n|z| < 4\r\n";
  std::string stored = CompressEntryText(body);
  const std::string keep = "; Comment line\r\n; second\r\n\r\n";
  ASSERT_EQ(stored.substr(0, keep.size()), keep);
  ASSERT_EQ(stored.substr(keep.size(), 2), "::");
  std::vector<std::uint8_t> data = DecodeEntryData(stored.substr(keep.size() + 2));
  ASSERT_GE(data.size(), 5u);
  // The CRC covers only the bytes after the first four, which hold the CRC itself.
  uLong crc = crc32(0L, data.data() + 4, static_cast<uInt>(data.size() - 4));
  // The last byte is widened before shifting by 24: as a plain int, a byte of 0x80 or more would
  // overflow into the sign bit.
  EXPECT_EQ(data[0] | data[1] << 8 | data[2] << 16 | static_cast<uLong>(data[3]) << 24, crc);
  std::vector<Bytef> out(1000);
  uLongf outLength = out.size();
  // 1000 bytes are room enough for the 25-character remainder of the body.
  ASSERT_EQ(uncompress(out.data(), &outLength, data.data() + 4, data.size() - 4), Z_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), outLength), body.substr(keep.size()));
}

// The fixed seed keeps the random bodies the same on every run. The binary body may contain NUL
// and CR bytes. The last body starts with "::" yet must come back unchanged as text.
TEST(EntryCompression, RoundTrip) {
  std::mt19937 random(17);
  std::string large;
  for (int i = 0; i < 20000; ++i) large += static_cast<char>('a' + random() % 26);
  std::string binary;
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>(random() % 256);
  const std::vector<std::string> bodies = {
      "z", "z = 1\n", "; comment\n\nz = 1\n|z| < 4\n", "  \r\n; c\r\n  x\r\n", large, binary,
      "::looks like data but is text\r\n",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    std::string stored = CompressEntryText(body);
    std::string text;
    ASSERT_TRUE(DecompressEntryText(stored, text));
    EXPECT_EQ(text, body);
  }
}

TEST(EntryCompression, BodiesThatStayAsStored) {
  // Nothing but comments: nothing to compress, the body is kept plain.
  EXPECT_EQ(CompressEntryText("; only a comment"), "; only a comment");
  // An empty body has no comment block and nothing to compress, so the output stays empty.
  EXPECT_EQ(CompressEntryText(""), "");

  std::string stored = CompressEntryText("z = z*z + c\r\n");
  std::string text = "untouched";
  // Plain text, a damaged CRC, data that is no zlib stream, too few bytes.
  std::string damaged = stored;
  // Index 4 is the third group character after "::". Its bits come from the first three bytes,
  // which are CRC bytes, so the flip damages the CRC.
  damaged[4] = damaged[4] == 'A' ? 'B' : 'A';
  // The CRC is computed over the three bytes and written in front of them. The CRC check therefore
  // passes and only inflating fails.
  std::vector<std::uint8_t> notZlib = Bytes({0, 0, 0, 0, 1, 2, 3});
  uLong crc = crc32(0L, notZlib.data() + 4, 3);
  for (int i = 0; i < 4; ++i) notZlib[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  // "::BIwA" decodes to three bytes, fewer than the four CRC bytes alone.
  const std::vector<std::string> cases = {"z = 1\r\n", damaged, EncodeEntryData(notZlib), "::BIwA\r\n"};
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(DecompressEntryText(c, text));
    EXPECT_EQ(text, "untouched");
  }
}

// The inflated part alone is 100000 bytes. Because a limit of body.size() - 1 = 100004 still
// fails, the limit applies to the whole restored text, comment block included.
TEST(EntryCompression, InflatedSizeIsLimited) {
  const std::string body = "; c\r\n" + std::string(100000, 'z');
  std::string stored = CompressEntryText(body);
  std::string text;
  EXPECT_TRUE(DecompressEntryText(stored, text, body.size()));
  EXPECT_EQ(text, body);
  text = "untouched";
  EXPECT_FALSE(DecompressEntryText(stored, text, body.size() - 1));
  EXPECT_EQ(text, "untouched");
}

}  // namespace
}  // namespace zb
