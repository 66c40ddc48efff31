#include "model/FracColoring.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace zb {

namespace {

std::vector<std::string> SplitNames(std::string_view names) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start <= names.size()) {
    const std::size_t comma = std::min(names.find(',', start), names.size());
    result.emplace_back(names.substr(start, comma - start));
    start = comma + 1;
  }
  return result;
}

}  // namespace

TAbstractColoring::TAbstractColoring(bool inside, int transfer)
    : TColoringCode(inside),
      FDensity(this, "1"),
      FTransfer(this, transfer, SplitNames(kTransferNames)),
      FOffset(this, 0, -INT_MAX, INT_MAX),
      FRepeat(this, 1, std::vector<std::string>{"no", "yes"}),
      FSolid(this, 0xFF000000u) {}

void TAbstractColoring::AnimatedValueChanged(TAnimatedObject& value) {
  const char* caption = nullptr;
  TSlotChange change = TSlotChange::Redraw;
  if (&value == &FDensity)
    caption = kDensityCaption;
  else if (&value == &FTransfer)
    caption = kTransferCaption;
  else if (&value == &FOffset)
    caption = kOffsetCaption;
  else if (&value == &FRepeat)
    caption = kRepeatCaption;
  else if (&value == &FSolid)
    caption = Inside() ? kInsideSolidCaption : kOutsideSolidCaption, change = TSlotChange::SolidColor;
  if (caption && FOnSlotChange) FOnSlotChange(change, caption);
  TColoringCode::AnimatedValueChanged(value);
}

}  // namespace zb
