#include "render/FracPackBits.h"

namespace zb {

std::size_t PackBitsEncode(const std::uint8_t* data, std::size_t count, std::vector<std::uint8_t>& out) {
  std::size_t start = out.size();
  out.reserve(start + PackBitsBound(count));
  std::size_t literalStart = 0;
  std::size_t literalLength = 0;
  auto flushLiteral = [&] {
    if (literalLength == 0) return;
    out.push_back(static_cast<std::uint8_t>(literalLength - 1));
    out.insert(out.end(), data + literalStart, data + literalStart + literalLength);
    literalLength = 0;
  };
  std::size_t i = 0;
  while (i < count) {
    std::size_t run = 1;
    while (run < 128 && i + run < count && data[i + run] == data[i]) ++run;
    if (run >= 3 || (run == 2 && literalLength == 0)) {
      flushLiteral();
      out.push_back(static_cast<std::uint8_t>(257 - run));  // 1 - n as a byte
      out.push_back(data[i]);
      i += run;
      continue;
    }
    if (literalLength == 0) literalStart = i;
    ++literalLength;
    ++i;
    if (literalLength == 128) flushLiteral();
  }
  flushLiteral();
  return out.size() - start;
}

}  // namespace zb
