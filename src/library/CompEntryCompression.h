#pragma once

// The compressed form of entry bodies.
//
// A compressed body keeps its leading comment block as plain text; the rest of
// the body is deflated (zlib format), prefixed with the 4-byte little-endian
// CRC-32 of the deflated bytes, and written in a 64-character alphabet
// ("A"-"Z", "a"-"z", "0"-"9", "+", "/") in lines of at most 72 characters: the
// first line starts with "::", the others with two blanks, every line ends in
// CR LF. Unlike standard Base64 the three bytes a, b, c of a group give the
// 6-bit values least significant bits first:
//   a & 63, (a >> 6) | ((b << 2) & 63), (b >> 4) | ((c << 4) & 63), c >> 2.
// A final group of one or two bytes gives two or three characters and "="
// padding to four.
//
// All functions are pure and thread-safe; none throws except std::bad_alloc.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zb {

// Characters per encoded line, without the two leading characters and CR LF.
inline constexpr std::size_t kEntryEncodedLineLength = 72;

// Length of the leading comment block of an entry body: any blanks, tabs, CRs
// and LFs, then a line that begins with ";" (up to, not including, its line
// end), repeated. Stops at the first other character; the whitespace in front
// of that character belongs to the block.
std::size_t EntryCommentBlockLength(std::string_view text);

// Encodes `bytes` in the entry alphabet: "::" before the first line, two
// blanks before the others, CR LF after every line. Empty input gives "".
std::string EncodeEntryData(const std::vector<std::uint8_t>& bytes);

// Decodes the alphabet characters of `text`; other characters are skipped and
// "=" is a padding value. Decoding stops after a group of four that held
// padding. A trailing incomplete group contributes the bytes its characters
// fully determine.
std::vector<std::uint8_t> DecodeEntryData(std::string_view text);

// The stored form of a body written with compression: comment block, then the
// encoded CRC and deflated rest. A body that is nothing but its comment block
// is returned unchanged (there is nothing to compress, and a comment line
// without a line end would swallow the "::" marker).
std::string CompressEntryText(std::string_view text);

// The largest body text an entry may inflate to. A body that would inflate to
// more counts as damaged (a few bytes of a hostile file must not exhaust memory).
inline constexpr std::size_t kMaxEntryTextSize = std::size_t(256) << 20;

// Reads a stored body. Returns true and sets `text` to the comment block plus
// the inflated data when the body is compressed and intact. Returns false and
// leaves `text` untouched when the body is not compressed, its CRC does not
// match, or inflating fails or would exceed `maxTextSize` bytes: the caller then
// uses the stored text unchanged.
bool DecompressEntryText(std::string_view stored, std::string& text, std::size_t maxTextSize = kMaxEntryTextSize);

}  // namespace zb
