/*
 * Holds a growable byte vector that header builders fill. The append methods write integers in
 * little- or big-endian order and text without a terminator. The Set methods overwrite bytes
 * already appended, so a size field can be appended as zero and patched once the rest is built.
 */
#pragma once

// Builds file headers in memory: integers appended little-endian (bitmap, Targa,
// TIFF, AVI) or big-endian (PNG, Photoshop), and patched in place once a length or
// an offset is known.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zb {

class TByteBuffer {
 public:
  std::vector<std::uint8_t>& Bytes() { return FBytes; }
  const std::uint8_t* Data() const { return FBytes.data(); }
  std::size_t Size() const { return FBytes.size(); }
  void Clear() { FBytes.clear(); }

  // Keeps only the low byte.
  void U8(std::uint32_t value) { FBytes.push_back(static_cast<std::uint8_t>(value)); }
  void Le16(std::uint32_t value) { PutLe(value, 2); }
  void Le32(std::uint32_t value) { PutLe(value, 4); }
  void Le64(std::uint64_t value) { PutLe(value, 8); }
  void Be16(std::uint32_t value) { PutBe(value, 2); }
  void Be32(std::uint32_t value) { PutBe(value, 4); }
  // No terminating zero is written.
  void Text(std::string_view text) { FBytes.insert(FBytes.end(), text.begin(), text.end()); }
  void Bytes(const std::uint8_t* data, std::size_t count) { FBytes.insert(FBytes.end(), data, data + count); }
  void Zeros(std::size_t count) { FBytes.insert(FBytes.end(), count, 0); }

  // The four bytes from at must already exist, since indexing is unchecked.
  void SetLe32(std::size_t at, std::uint32_t value) { SetLe(at, value, 4); }
  void SetBe32(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
      FBytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }

 private:
  // Byte i is the value shifted right by 8*i, so Le32(0x12345678) appends 78 56 34 12.
  void PutLe(std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) FBytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  // Most significant byte first: Be32(0x12345678) appends 12 34 56 78.
  void PutBe(std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) FBytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void SetLe(std::size_t at, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i)
      FBytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }

  std::vector<std::uint8_t> FBytes;
};

}  // namespace zb
