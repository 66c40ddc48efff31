// PackBits against a decoder written from the format's description and against the
// shortest encoding any PackBits encoder could produce (dynamic programming).

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "render/FracPackBits.h"

namespace zb {
namespace {

using TBytes = std::vector<std::uint8_t>;

// Decodes a PackBits stream; fails the test on a malformed one (a run past the end,
// the no-op count byte 128 that our encoder never needs).
TBytes Decode(const TBytes& packed) {
  TBytes out;
  std::size_t i = 0;
  while (i < packed.size()) {
    int n = static_cast<std::int8_t>(packed[i++]);
    if (n >= 0) {
      EXPECT_LE(i + static_cast<std::size_t>(n) + 1, packed.size()) << "literal run past the end";
      if (i + static_cast<std::size_t>(n) + 1 > packed.size()) break;
      out.insert(out.end(), packed.begin() + static_cast<std::ptrdiff_t>(i),
                 packed.begin() + static_cast<std::ptrdiff_t>(i) + n + 1);
      i += static_cast<std::size_t>(n) + 1;
    } else if (n != -128) {
      EXPECT_LT(i, packed.size()) << "repeat run without its byte";
      if (i >= packed.size()) break;
      out.insert(out.end(), static_cast<std::size_t>(1 - n), packed[i++]);
    } else {
      ADD_FAILURE() << "no-op count byte 128";
    }
  }
  return out;
}

// The length of the shortest PackBits encoding of `data`.
std::size_t OptimalLength(const TBytes& data) {
  const std::size_t n = data.size();
  std::vector<std::size_t> best(n + 1, SIZE_MAX);
  best[0] = 0;
  std::vector<std::size_t> equalFrom(n + 1, 0);  // equal bytes starting at i
  for (std::size_t i = n; i-- > 0;)
    equalFrom[i] = (i + 1 < n && data[i + 1] == data[i]) ? equalFrom[i + 1] + 1 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t len = 1; len <= 128 && i + len <= n; ++len) {
      best[i + len] = std::min(best[i + len], best[i] + 1 + len);                                 // literal
      if (len >= 2 && len <= equalFrom[i]) best[i + len] = std::min(best[i + len], best[i] + 2);  // repeat
    }
  }
  return best[n];
}

TBytes Encode(const TBytes& data) {
  TBytes out = {0xEE};  // appends after what is there
  std::size_t length = PackBitsEncode(data.data(), data.size(), out);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(length, out.size() - 1);
  return TBytes(out.begin() + 1, out.end());
}

TBytes Repeat(std::size_t count, std::uint8_t value) { return TBytes(count, value); }

TBytes Ramp(std::size_t count) {
  TBytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}

TBytes Join(std::initializer_list<TBytes> parts) {
  TBytes all;
  for (const TBytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(PackBitsTest, KnownEncodings) {
  struct TCase {
    const char* Name;
    TBytes Input;
    TBytes Expected;
  };
  const TCase cases[] = {
      {"empty", {}, {}},
      {"one byte", {9}, {0x00, 9}},
      {"a pair", {5, 5}, {0xFF, 5}},
      {"128 equal bytes", Repeat(128, 0), {0x81, 0}},
      {"129 equal bytes", Repeat(129, 3), {0x81, 3, 0x00, 3}},
      {"130 equal bytes", Repeat(130, 3), {0x81, 3, 0xFF, 3}},
      {"literal, run, literal", {1, 2, 7, 7, 7, 3}, {0x01, 1, 2, 0xFE, 7, 0x00, 3}},
      {"pair inside a literal", {1, 4, 4, 2}, {0x03, 1, 4, 4, 2}},
      {"the Apple example",
       {0xAA, 0xAA, 0xAA, 0x80, 0x00, 0x2A, 0xAA, 0xAA, 0xAA, 0xAA},
       {0xFE, 0xAA, 0x02, 0x80, 0x00, 0x2A, 0xFD, 0xAA}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Encode(c.Input), c.Expected);
  }
}

TEST(PackBitsTest, RoundTripsAndStaysNearTheShortestEncoding) {
  std::mt19937 random(12345);
  std::vector<std::pair<std::string, TBytes>> rows = {
      {"129 distinct", Ramp(129)},
      {"256 distinct", Ramp(256)},
      {"long literal then run", Join({Ramp(200), Repeat(300, 9), Ramp(3)})},
      {"runs at both ends", Join({Repeat(2, 1), Ramp(130), Repeat(2, 4)})},
  };
  for (int trial = 0; trial < 40; ++trial) {
    // Short runs of a small alphabet: many pairs and triples, the hard cases.
    TBytes bytes(std::uniform_int_distribution<std::size_t>(1, 700)(random));
    std::size_t i = 0;
    while (i < bytes.size()) {
      std::size_t run = std::uniform_int_distribution<std::size_t>(1, trial % 2 ? 4 : 200)(random);
      std::uint8_t value = static_cast<std::uint8_t>(random() % (trial % 3 == 0 ? 3 : 256));
      for (std::size_t k = 0; k < run && i < bytes.size(); ++k) bytes[i++] = value;
    }
    rows.emplace_back("random " + std::to_string(trial), bytes);
  }
  for (const auto& [name, row] : rows) {
    SCOPED_TRACE(name);
    TBytes packed = Encode(row);
    EXPECT_EQ(Decode(packed), row);
    EXPECT_LE(packed.size(), PackBitsBound(row.size()));
    // A greedy encoder can lose a little against the optimum, never much.
    std::size_t optimal = OptimalLength(row);
    EXPECT_LE(packed.size(), optimal + optimal / 16 + 2) << "optimal " << optimal;
  }
}

}  // namespace
}  // namespace zb
