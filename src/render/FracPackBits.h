#pragma once

// PackBits, the run-length scheme of TIFF and Photoshop files. Each call encodes one
// row on its own: a repeat run is the count byte 1 - n followed by the byte (n from 2
// to 128), a literal run the count byte n - 1 followed by n bytes (n up to 128).
// Runs of three or more equal bytes are repeated; a pair repeats only where no
// literal run is pending (inside one, a pair costs one byte less as literal bytes).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zb {

// The most bytes PackBitsEncode appends for `count` input bytes.
constexpr std::size_t PackBitsBound(std::size_t count) { return count + (count + 127) / 128; }

// Appends the encoding of `count` bytes to `out`; returns the number of bytes appended.
std::size_t PackBitsEncode(const std::uint8_t* data, std::size_t count, std::vector<std::uint8_t>& out);

}  // namespace zb
