/*
 * Builds, on first use, an index from template number to that template's bytes inside the
 * linked-in stream between zb_templates_begin and zb_templates_end, and answers FpuTemplate
 * lookups from it.
 */
#include "codegen/CompTemplates.h"

#include <stdexcept>

extern "C" const std::uint8_t zb_templates_begin[];
extern "C" const std::uint8_t zb_templates_end[];

namespace zb {

namespace {

using TTemplateIndex = std::array<std::span<const std::uint8_t>, kTemplateCount>;

// The stream is a sequence of records: word template number, word length, bytes.
TTemplateIndex ReadTemplateStream() {
  TTemplateIndex index{};
  std::array<bool, kTemplateCount> seen{};
  const std::uint8_t* p = zb_templates_begin;
  while (p < zb_templates_end) {
    if (zb_templates_end - p < 4) throw std::logic_error("template stream truncated");
    // The number and the length are both 16-bit little-endian words.
    const int number = p[0] | (p[1] << 8);
    const int length = p[2] | (p[3] << 8);
    p += 4;
    // A number beyond the list, a repeated number or a length that runs past the end all reject
    // the whole stream; numbers that never appear keep an empty span.
    if (number >= kTemplateCount || seen[static_cast<std::size_t>(number)] || zb_templates_end - p < length)
      throw std::logic_error("template stream corrupted");
    seen[static_cast<std::size_t>(number)] = true;
    index[static_cast<std::size_t>(number)] = {p, static_cast<std::size_t>(length)};
    p += length;
  }
  return index;
}

}  // namespace

std::span<const std::uint8_t> FpuTemplate(TTemplate t) {
  // The stream is read once by a thread-safe local static; if reading throws, the next call tries
  // again.
  static const TTemplateIndex index = ReadTemplateStream();
  const int number = TemplateNumber(t);
  // Out-of-range numbers give an empty span instead of indexing past the array.
  if (number < 0 || number >= kTemplateCount) return {};
  return index[static_cast<std::size_t>(number)];
}

}  // namespace zb
