/*
 * Converts entry bodies between plain text and their stored compressed form, and back.
 * CompressEntryText keeps the leading comment block found by EntryCommentBlockLength and deflates
 * the rest with zlib. It puts a little-endian CRC-32 of the deflated bytes in front and writes the
 * result through EncodeEntryData. DecompressEntryText reverses these steps with DecodeEntryData,
 * checks the CRC, and only then runs the size-capped Inflate. No mutable state is shared; the
 * decode table is built at compile time.
 */
#include "library/CompEntryCompression.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>

namespace zb {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(kAlphabet.size() == 64);

// 64 lies outside the data range 0..63, so padding can never be taken for a 6-bit value.
constexpr int kPadding = 64;  // decoded value of "="
constexpr int kSkipped = -1;  // characters outside the alphabet

// Maps every byte value to its 6-bit value, to kPadding for "=", and to kSkipped for everything
// else; it is evaluated at compile time.
constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> table{};
  for (int& value : table) value = kSkipped;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  table[static_cast<unsigned char>('=')] = kPadding;
  return table;
}
constexpr std::array<int, 256> kDecodeTable = MakeDecodeTable();

// zlib's crc32 takes a uInt length, so the input is fed in slices of at most UINT_MAX bytes,
// starting from zlib's initial value crc32(0, Z_NULL, 0).
std::uint32_t Crc32(const std::uint8_t* data, std::size_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (length > 0) {
    uInt step = length > UINT_MAX ? UINT_MAX : static_cast<uInt>(length);
    crc = crc32(crc, data, step);
    data += step;
    length -= step;
  }
  return static_cast<std::uint32_t>(crc);
}

std::vector<std::uint8_t> Deflate(std::string_view text) {
  // compressBound is the worst-case output size, so one compress2 call always has room; the vector
  // is then shrunk to the real length.
  uLong bound = compressBound(static_cast<uLong>(text.size()));
  std::vector<std::uint8_t> out(bound);
  uLongf outLength = bound;
  int rc = compress2(out.data(), &outLength, reinterpret_cast<const Bytef*>(text.data()),
                     static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION);
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (rc != Z_OK) throw std::runtime_error("zlib compression failed");
  out.resize(outLength);
  return out;
}

// Inflates a complete zlib stream; false when the data is not one or its
// result exceeds `maxSize`.
bool Inflate(const std::uint8_t* data, std::size_t length, std::size_t maxSize, std::string& out) {
  // A failed inflateInit is reported as std::bad_alloc, in keeping with the header's promise that
  // nothing else is thrown.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw std::bad_alloc();
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(length);
  std::string result;
  std::array<char, 16384> buffer;
  int rc = Z_OK;
  // Each pass inflates into the 16 KiB buffer and appends what it produced; the loop ends on
  // stream end, on any error, or on the size cap.
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc == Z_OK || rc == Z_STREAM_END) {
      std::size_t produced = buffer.size() - stream.avail_out;
      // result.size() never exceeds maxSize, so the subtraction cannot wrap. Example: maxSize
      // 20000 with 16384 already kept allows 3616 more, so a second full buffer fails.
      if (produced > maxSize - result.size()) {
        rc = Z_BUF_ERROR;
        break;
      }
      result.append(buffer.data(), produced);
    }
    // Z_OK with all input consumed and output space left means the stream wants input that does
    // not exist; marking it as a data error ends the loop.
    if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) rc = Z_DATA_ERROR;  // truncated
  }
  inflateEnd(&stream);
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  // Both the size cap and corrupt data end here; `out` is only written on success.
  if (rc != Z_STREAM_END) return false;
  out = std::move(result);
  return true;
}

}  // namespace

// Example: for "; a\r\nx" the ";" line runs to position 3, the CR LF is skipped, and 5 is
// returned, the position of "x". For all-whitespace text the result is text.size().
std::size_t EntryCommentBlockLength(std::string_view text) {
  std::size_t pos = 0;
  for (;;) {
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n'))
      ++pos;
    if (pos >= text.size() || text[pos] != ';') return pos;
    while (pos < text.size() && text[pos] != '\r' && text[pos] != '\n') ++pos;
  }
}

std::string EncodeEntryData(const std::vector<std::uint8_t>& bytes) {
  std::string chars;
  // Four characters per group of three bytes, with the last group rounded up.
  chars.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // Example: the single byte 0xFF gives 0xFF & 63 = 63 ("/") and 0xFF >> 6 = 3 ("D"), then "==",
    // so the output is "/D==".
    unsigned a = bytes[i];
    unsigned b = n > 1 ? bytes[i + 1] : 0;
    unsigned c = n > 2 ? bytes[i + 2] : 0;
    chars += kAlphabet[a & 63];
    chars += kAlphabet[(a >> 6) | ((b << 2) & 63)];
    chars += n > 1 ? kAlphabet[(b >> 4) | ((c << 4) & 63)] : '=';
    chars += n > 2 ? kAlphabet[c >> 2] : '=';
  }
  std::string out;
  // Each line adds two leading characters plus CR LF, four in all.
  out.reserve(chars.size() + (chars.size() / kEntryEncodedLineLength + 1) * 4);
  for (std::size_t i = 0; i < chars.size(); i += kEntryEncodedLineLength) {
    // append clamps at the end of `chars`, so the last line may be shorter. Example: 100 bytes
    // give 136 characters, written as lines of 72 and 64.
    out += i == 0 ? "::" : "  ";
    out.append(chars, i, kEntryEncodedLineLength);
    out += "\r\n";
  }
  return out;
}

std::vector<std::uint8_t> DecodeEntryData(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::array<int, 4> group{};
  std::size_t count = 0;
  // The uint8_t casts drop the bits that belong to the next byte. Example: group[1] << 6 keeps
  // only the low 2 bits of group[1].
  auto flush = [&](std::size_t values) {
    // `values` leading non-padding values of the group are known.
    if (values >= 2) out.push_back(static_cast<std::uint8_t>(group[0] | (group[1] << 6)));
    if (values >= 3) out.push_back(static_cast<std::uint8_t>((group[1] >> 2) | (group[2] << 4)));
    if (values >= 4) out.push_back(static_cast<std::uint8_t>((group[2] >> 4) | (group[3] << 2)));
  };
  for (char ch : text) {
    int value = kDecodeTable[static_cast<unsigned char>(ch)];
    // CR, LF, blanks and the ":" of the marker are not in the alphabet and fall through here.
    if (value == kSkipped) continue;
    group[count++] = value;
    if (count < 4) continue;
    std::size_t values = 0;
    while (values < 4 && group[values] != kPadding) ++values;
    flush(values);
    count = 0;
    // A group holding padding ends the data, and anything after it is ignored.
    if (values < 4) return out;
  }
  // A trailing group of 0 or 1 values yields no byte, 2 values yield one byte, and 3 yield two.
  std::size_t values = 0;
  while (values < count && group[values] != kPadding) ++values;
  flush(values);
  return out;
}

std::string CompressEntryText(std::string_view text) {
  std::size_t keep = EntryCommentBlockLength(text);
  if (keep == text.size()) return std::string(text);
  std::vector<std::uint8_t> deflated = Deflate(text.substr(keep));
  std::uint32_t crc = Crc32(deflated.data(), deflated.size());
  std::vector<std::uint8_t> data;
  data.reserve(deflated.size() + 4);
  // The CRC goes first, least significant byte first; DecompressEntryText reads it back in the
  // same order.
  for (int shift = 0; shift < 32; shift += 8) data.push_back(static_cast<std::uint8_t>(crc >> shift));
  data.insert(data.end(), deflated.begin(), deflated.end());
  std::string out(text.substr(0, keep));
  out += EncodeEntryData(data);
  return out;
}

bool DecompressEntryText(std::string_view stored, std::string& text, std::size_t maxTextSize) {
  std::size_t keep = EntryCommentBlockLength(stored);
  std::size_t pos = keep;
  while (pos < stored.size() && (stored[pos] == ' ' || stored[pos] == '\t')) ++pos;
  // Text without the "::" marker right after the comment block is not compressed; the caller keeps
  // it as stored.
  if (stored.substr(pos, 2) != "::") return false;
  std::vector<std::uint8_t> data = DecodeEntryData(stored.substr(pos + 2));
  // At least the 4 CRC bytes plus one deflated byte are needed.
  if (data.size() < 5) return false;
  std::uint32_t crc = std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 | std::uint32_t(data[2]) << 16 |
                      std::uint32_t(data[3]) << 24;
  // The CRC covers only the deflated bytes and is checked before any inflating is done.
  if (Crc32(data.data() + 4, data.size() - 4) != crc) return false;
  std::string inflated;
  // Checking keep first keeps maxTextSize - keep from wrapping, so the cap applies to the comment
  // block and the inflated text together.
  if (keep > maxTextSize || !Inflate(data.data() + 4, data.size() - 4, maxTextSize - keep, inflated)) return false;
  text.assign(stored.substr(0, keep));
  text += inflated;
  return true;
}

}  // namespace zb
