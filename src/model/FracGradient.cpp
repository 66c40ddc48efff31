/*
 * Keeps a gradient as two node lists, colour and opacity, and renders them into one packed 32-bit
 * colour table. Every edit runs inside TGradient::Change, which brackets it with BeginUpdate and
 * EndUpdate. Node and list edits mark dirty state, either a whole list or single node indices. The
 * outermost EndUpdate then flushes: it sorts the lists by position and refills only the affected
 * table segments from linear or cubic segment curves. It also reports the change through FOnChange
 * and, for undoable changes, records a text snapshot in the history. A linked opacity list takes
 * its positions, smoothness and rotation from the colour list and stays index-paired with it. The
 * same data is written to and read from parameter text, and TGradientInterpolator and
 * TColoringMapper sample it as float colours.
 */
#include "model/FracGradient.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>

#include "library/CompEntries.h"
#include "persistence/FracParameters.h"
#include "shell/CommonClasses.h"
#include "shell/GenSetup.h"

namespace zb {

namespace {

// Curve steps per gradient position; FillSegment writes two table entries (an even and an odd one)
// for each step.
constexpr int kStepsPerPosition = 64;
// Byte of a table entry for each channel: red, green, blue of colour nodes; alpha
// of opacity nodes.
constexpr std::array<int, 3> kColorShifts = {16, 8, 0};
// The size of these arrays sets how many channels FillSegment and Refill process: three for colour
// lists, one for opacity lists.
constexpr std::array<int, 1> kOpacityShifts = {24};

// The four nodes Reset installs, paired by index with kDefaultPositions; the colour values are
// used as they stand.
constexpr std::uint32_t kDefaultColors[4] = {0xFF000085u, 0xFFFFFFF5u, 0xFFFFB500u, 0xFF9C0000u};
constexpr int kDefaultPositions[4] = {0, 100, 200, 300};

// Extracts the byte at the given shift, e.g. shift 8 of 0x00123456 gives 0x34.
int Channel(std::uint32_t color, int shift) { return static_cast<int>((color >> shift) & 0xFFu); }

// Forces the alpha byte to 0xFF; colour nodes keep opaque colours because the table's alpha byte
// comes from the opacity list.
std::uint32_t Opaque(std::uint32_t color) { return color | 0xFF000000u; }

// Packs three channels under a full alpha byte; the inputs are not masked, so each must already be
// 0..255.
std::uint32_t MakeColor(int red, int green, int blue) {
  return 0xFF000000u | static_cast<std::uint32_t>(red) << 16 | static_cast<std::uint32_t>(green) << 8 |
         static_cast<std::uint32_t>(blue);
}

// True only when value lies strictly inside the range, in either direction; (10, 10, 20) is false.
// SegmentCurve uses it to detect a node that continues a rising or falling run.
bool StrictlyBetween(int low, int value, int high) {
  return (low < value && value < high) || (low > value && value > high);
}

// r(n) of the randomizers: 0 .. n - 1.
int Random(std::mt19937& generator, int n) { return static_cast<int>(generator() % static_cast<std::uint32_t>(n)); }

// Writes one segment of a list into the table: 64 steps per position from the
// segment's first entry, even entries the rounded curve, odd entries the mean of
// their neighbours, wrapping from the last gradient entry to 0.
void FillSegment(std::vector<std::uint32_t>& table, std::span<const TGradientPoint> points, int index, bool smooth,
                 std::span<const int> shifts) {
  // points must be sorted by position and non-empty; index picks the segment that starts at that
  // node.
  const int count = static_cast<int>(points.size());
  // The last node's successor wraps to node 0, so the final segment runs round the end of the
  // gradient.
  const int next = (index + 1) % count;
  const TGradientPoint& point = points[static_cast<std::size_t>(index)];
  const int nextPosition = points[static_cast<std::size_t>(next)].Position;
  // Coincident nodes give a zero-length segment that is skipped, which leaves a hard edge. The
  // last node is exempt because an equal position there means a full circle, e.g. a single node
  // whose own successor is itself.
  if (index != count - 1 && point.Position == nextPosition) return;
  int length = nextPosition - point.Position;
  // Only a wrapping segment has a non-positive length; it gains one full gradient, so a single
  // node gets length kGradientPositions.
  if (length <= 0) length += kGradientPositions;
  const int steps = length * kStepsPerPosition;

  const int channels = static_cast<int>(shifts.size());
  // Three slots are the most channels any list has; previous starts at A0, the curve's value at t
  // = 0.
  std::array<TSegmentCubic, 3> cubic{};
  std::array<int, 3> previous{};
  for (int c = 0; c < channels; ++c) {
    cubic[static_cast<std::size_t>(c)] = SegmentCurve(points, index, c, smooth);
    previous[static_cast<std::size_t>(c)] = cubic[static_cast<std::size_t>(c)].A0;
  }
  // keep clears only the bytes this list owns, so colour and opacity fills share one table without
  // overwriting each other's channels.
  std::uint32_t keep = 0xFFFFFFFFu;
  for (const int shift : shifts) keep &= ~(0xFFu << shift);

  int entry = point.Position * kEntriesPerPosition;
  // t runs from 1/steps to 1, so the even entry of step k receives the value from step k - 1. That
  // is A0 for the first step, and the segment's own end value lands at the start of the next
  // segment.
  for (int step = 1; step <= steps; ++step) {
    const double t = static_cast<double>(step) / steps;
    std::uint32_t even = table[static_cast<std::size_t>(entry)] & keep;
    std::uint32_t odd = table[static_cast<std::size_t>(entry) + 1] & keep;
    for (int c = 0; c < channels; ++c) {
      const TSegmentCubic& k = cubic[static_cast<std::size_t>(c)];
      const double value = ((k.A3 * t + k.A2) * t + k.A1) * t + k.A0;
      // Rounded and clamped because a cubic can leave the byte range between nodes.
      const int u = std::clamp(static_cast<int>(std::lround(value)), 0, 255);
      const int g = previous[static_cast<std::size_t>(c)];
      const int shift = shifts[static_cast<std::size_t>(c)];
      even |= static_cast<std::uint32_t>(g) << shift;
      // The odd entry takes the mean of the previous and current value, e.g. 100 and 103 give 101.
      odd |= static_cast<std::uint32_t>((g + u) >> 1) << shift;
      previous[static_cast<std::size_t>(c)] = u;
    }
    table[static_cast<std::size_t>(entry)] = even;
    table[static_cast<std::size_t>(entry) + 1] = odd;
    entry += 2;
    // The table index wraps at kGradientEntries so a wrapping segment continues at entry 0.
    if (entry >= kGradientEntries) entry = 0;
  }
}

// The channel bytes of the whole gradient part set to one value.
void FillConstant(std::vector<std::uint32_t>& table, std::span<const int> shifts, std::uint32_t value) {
  // Used for an empty list. Refill passes 255 for opacity and 0 for colour; value is shifted
  // unmasked, so it must fit a byte.
  std::uint32_t keep = 0xFFFFFFFFu, set = 0;
  for (const int shift : shifts) {
    keep &= ~(0xFFu << shift);
    set |= value << shift;
  }
  for (int i = 0; i < kGradientEntries; ++i)
    table[static_cast<std::size_t>(i)] = (table[static_cast<std::size_t>(i)] & keep) | set;
}

// A stable permutation that sorts the list by position; empty when already sorted.
std::vector<int> SortingPermutation(const TGradientItems& items) {
  // Positions are read once so the comparator does no lookups.
  const int count = items.Count();
  std::vector<int> positions(static_cast<std::size_t>(count));
  bool sorted = true;
  for (int i = 0; i < count; ++i) {
    positions[static_cast<std::size_t>(i)] = items.NodePosition(i);
    if (i > 0 && positions[static_cast<std::size_t>(i)] < positions[static_cast<std::size_t>(i) - 1]) sorted = false;
  }
  // An empty result tells SortLists it can skip permuting and dirtying the list.
  if (sorted) return {};
  std::vector<int> order(static_cast<std::size_t>(count));
  std::iota(order.begin(), order.end(), 0);
  // Stable sorting keeps coincident nodes in their relative order, so a hard edge keeps its two
  // sides.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return positions[static_cast<std::size_t>(a)] < positions[static_cast<std::size_t>(b)];
  });
  return order;
}

// order must hold every index of list exactly once; entry k of the result is the element that
// stood at order[k]. The old elements are moved from, and the list is replaced as a whole.
template <class T>
void Permute(std::vector<T>& list, const std::vector<int>& order) {
  std::vector<T> sorted;
  sorted.reserve(list.size());
  for (const int i : order) sorted.push_back(std::move(list[static_cast<std::size_t>(i)]));
  list = std::move(sorted);
}

}  // namespace

// Wraps any position into 0 .. kGradientPositions - 1. The remainder of a negative number is
// negative in C++, so it is shifted up: -1 becomes kGradientPositions - 1. The 64-bit argument
// lets callers add a delta to an int without overflow.
int GradientPosition(std::int64_t position) {
  const std::int64_t p = position % kGradientPositions;
  return static_cast<int>(p < 0 ? p + kGradientPositions : p);
}

// ---------------------------------------------------------------- node HSL

std::uint32_t NodeHslToColor(const THslColor& hsl) {
  // Out-of-range components are clamped rather than rejected; hue stays below 360 so h / 60 is at
  // most 5.
  const int h = std::clamp(hsl.Hue, 0, 359);
  const int s = std::clamp(hsl.Saturation, 0, 255);
  const int l = std::clamp(hsl.Lightness, 0, 255);
  // high is the largest channel. With s = 255 and l = 128 the second form gives 128 + 255 - 128 =
  // 255.
  const int high = l < 128 ? l * (s + 255) / 255 : l + s - l * s / 255;
  // Reached only when l is 0, where every channel is 0.
  if (high <= 0) return MakeColor(0, 0, 0);
  const int low = 2 * l - high;
  // f is the ramp within the 60-degree sector. For h = 30, s = 255, l = 128: low = 1 and f = 254 *
  // 30 / 60 = 127, so case 0 returns (255, 128, 1).
  const int f = (high - low) * (h % 60) / 60;
  switch (h / 60) {
    case 0: return MakeColor(high, low + f, low);
    case 1: return MakeColor(high - f, high, low);
    case 2: return MakeColor(low, high, low + f);
    case 3: return MakeColor(low, high - f, high);
    case 4: return MakeColor(low + f, low, high);
    // Covers hues 300..359.
    default: return MakeColor(high, low, high - f);
  }
}

THslColor NodeColorToHsl(std::uint32_t color) {
  // Inverse of NodeHslToColor within integer rounding. The example colour (255, 128, 1) comes back
  // as hue 30, saturation 255, lightness 128.
  const int r = Channel(color, 16), g = Channel(color, 8), b = Channel(color, 0);
  const int high = std::max({r, g, b});
  const int low = std::min({r, g, b});
  THslColor hsl;
  // Lightness is the rounded mean of the extreme channels: (255 + 1 + 1) / 2 = 128.
  hsl.Lightness = (high + low + 1) / 2;
  const int range = high - low;
  // A grey has no hue or saturation; those fields stay at THslColor's defaults.
  if (range == 0) return hsl;
  const int sum = high + low;
  // Chosen so that NodeHslToColor gives back M = high: below lightness 128 M = L (S +
  // 255) / 255, above M = L + S - L S / 255.
  if (hsl.Lightness < 128)
    hsl.Saturation = std::clamp((255 * range + sum / 2) / sum, 0, 255);
  else
    hsl.Saturation = std::clamp((255 * range + (510 - sum) / 2) / std::max(510 - sum, 1), 0, 255);
  // The hue inverts the sector table of NodeHslToColor: the channel that is neither
  // the highest nor the lowest gives f.
  auto part = [range](int f) { return (60 * f + range / 2) / range; };
  // The branch order settles ties between equal channels: red-high-blue-low is tested first.
  int hue;
  if (r == high && b == low)
    hue = part(g - low);
  else if (g == high && b == low)
    hue = 60 + part(high - r);
  else if (g == high && r == low)
    hue = 120 + part(b - low);
  else if (b == high && r == low)
    hue = 180 + part(high - g);
  else if (b == high && g == low)
    hue = 240 + part(r - low);
  else
    hue = 300 + part(high - b);
  // The last branch can reach 360 when blue equals the lowest channel; the modulo turns it into 0.
  hsl.Hue = hue % 360;
  return hsl;
}

// ---------------------------------------------------------------- curves

TSegmentCubic SegmentCurve(std::span<const TGradientPoint> points, int index, int channel, bool smooth) {
  // Gives the curve of one channel over segment index, in a parameter t from 0 to 1, as A3 t^3 +
  // A2 t^2 + A1 t + A0.
  const int count = static_cast<int>(points.size());
  // Indices wrap both ways, so the first and last segments take their neighbours from the other
  // end of the list.
  auto at = [&](int i) -> const TGradientPoint& { return points[static_cast<std::size_t>(((i % count) + count) % count)]; };
  const std::size_t c = static_cast<std::size_t>(channel);
  const int a = at(index - 1).Values[c], b = at(index).Values[c], cv = at(index + 1).Values[c],
            d = at(index + 2).Values[c];
  int pa = at(index - 1).Position, pb = at(index).Position, pc = at(index + 1).Position, pd = at(index + 2).Position;
  // Positions are unwrapped into one increasing run pa <= pb <= pc <= pd, so distances across the
  // end of the gradient come out positive.
  if (pb < pa) pa -= kGradientPositions;
  if (pc < pb) pc += kGradientPositions;
  if (pd < pc) pd += kGradientPositions;
  TSegmentCubic cubic;
  cubic.A0 = b;
  // Linear segments need only the straight line from b to cv; the higher coefficients keep their
  // defaults.
  if (!smooth) {
    cubic.A1 = cv - b;
    return cubic;
  }
  // e and f are the inner control values of a cubic Bezier from b to cv. Left at b and cv, the
  // curve has zero slope at both nodes.
  int e = b, f = cv;
  // A zero-length segment keeps the flat controls.
  if (pb < pc) {
    // The start control is moved only when the previous node continues the same rise or fall. g is
    // the previous segment's change scaled to this segment's length, and the max with 1 guards
    // coincident positions. Because g and cv - b share a sign, e stays between b and cv.
    if (StrictlyBetween(a, b, cv)) {
      const int g = (pc - pb) * (b - a) / std::max(pb - pa, 1);
      e = b + g * (cv - b) / (cv + g - b);
    }
    // Same for the end control, using the change from cv to d.
    if (StrictlyBetween(b, cv, d)) {
      const int h = (pc - pb) * (d - cv) / std::max(pd - pc, 1);
      f = cv - (cv - b) * h / (cv + h - b);
    }
  }
  // Bezier b(1-t)^3 + 3e t(1-t)^2 + 3f t^2(1-t) + cv t^3 expanded into powers of t.
  cubic.A3 = 3 * e - b - 3 * f + cv;
  cubic.A2 = 3 * f + 3 * b - 6 * e;
  cubic.A1 = 3 * e - 3 * b;
  return cubic;
}

// Snapshots positions and channel values so curve code works on plain data; opacity lists fill one
// channel, colour lists three.
std::vector<TGradientPoint> GradientPoints(const TGradientItems& items) {
  const int channels = items.IsOpacity() ? 1 : 3;
  std::vector<TGradientPoint> points(static_cast<std::size_t>(items.Count()));
  for (int i = 0; i < items.Count(); ++i) {
    TGradientPoint& point = points[static_cast<std::size_t>(i)];
    point.Position = items.NodePosition(i);
    for (int c = 0; c < channels; ++c) point.Values[static_cast<std::size_t>(c)] = items.NodeValue(i, c);
  }
  return points;
}

// ---------------------------------------------------------------- nodes

TGradientNode::TGradientNode(TGradientItems& items, int position)
    : TAnimationOwner(&items), FItems(items), FId(items.FGradient.NewNodeId()) {
  // Positions are not bounded here; the gradient code keeps them wrapped with GradientPosition.
  // The id from NewNodeId lets NotifyChange and RecordState merge repeated edits of one node.
  FPosition = std::make_unique<TAnimatedOrdinal>(this, position, INT_MIN, INT_MAX);
}

TGradientNode::~TGradientNode() = default;

// The flag tells MarkNode whether the position value changed, which also affects a linked opacity
// node at the same index.
void TGradientNode::AnimatedValueChanged(TAnimatedObject& value) {
  FItems.FGradient.MarkNode(FItems, *this, &value == FPosition.get());
  TAnimationOwner::AnimatedValueChanged(value);
}

void TGradientNode::AnimatedKeysChanged(TAnimatedObject& value) {
  FItems.FGradient.MarkNode(FItems, *this, &value == FPosition.get());
  TAnimationOwner::AnimatedKeysChanged(value);
}

// The colour is stored opaque whatever alpha it arrives with.
TGradientColorNode::TGradientColorNode(TGradientItems& items, int position, std::uint32_t color)
    : TGradientNode(items, position), FColor(std::make_unique<TAnimatedColor>(this, Opaque(color))) {}

TGradientColorNode::~TGradientColorNode() = default;

// Opacity is clamped to 0..255 on creation as well as by the value's own bounds.
TGradientOpacityNode::TGradientOpacityNode(TGradientItems& items, int position, int opacity)
    : TGradientNode(items, position),
      FOpacity(std::make_unique<TAnimatedOrdinal>(this, std::clamp(opacity, 0, 255), 0, 255)) {}

TGradientOpacityNode::~TGradientOpacityNode() = default;

// ---------------------------------------------------------------- node lists

TGradientItems::TGradientItems(TGradient& gradient, bool smooth)
    : TAnimationOwner(&gradient),
      FGradient(gradient),
      FRotation(std::make_unique<TAnimatedOrdinal>(this, 0, INT_MIN, INT_MAX)),
      FSmooth(smooth) {}

TGradientItems::~TGradientItems() = default;

// Throws std::out_of_range for a bad index; several methods call it just for this check.
TGradientNode& TGradientItems::Node(int index) const {
  if (index < 0 || index >= Count())
    throw std::out_of_range(FormatText("Gradient node index out of bounds (%d)", index));
  return *FNodes[static_cast<std::size_t>(index)];
}

// Searches by identity; -1 means the node is not in this list, which MarkNode answers by refilling
// the whole list.
int TGradientItems::IndexOf(const TGradientNode& node) const {
  for (int i = 0; i < Count(); ++i)
    if (FNodes[static_cast<std::size_t>(i)].get() == &node) return i;
  return -1;
}

int TGradientItems::NodePosition(int index) const { return Node(index).OwnPosition(); }

int TGradientItems::SelectedCount() const {
  return static_cast<int>(std::count_if(FNodes.begin(), FNodes.end(), [](const auto& n) { return n->Selected(); }));
}

// Only rotation changes move nodes; every change is passed on to the base class.
void TGradientItems::AnimatedValueChanged(TAnimatedObject& value) {
  if (&value == FRotation.get()) RotationChanged();
  TAnimationOwner::AnimatedValueChanged(value);
}

void TGradientItems::AnimatedKeysChanged(TAnimatedObject& value) {
  if (&value == FRotation.get()) RotationChanged();
  TAnimationOwner::AnimatedKeysChanged(value);
}

// Rotation acts as a delta from the last seen value, computed in 64 bits so any two ints differ
// without overflow; going from 10 to 25 shifts every node by 15 positions. FLastRotation is
// updated even when the shift is skipped, so later changes start from the new value.
void TGradientItems::RotationChanged() {
  const int rotation = FRotation->Value();
  const std::int64_t delta = static_cast<std::int64_t>(rotation) - FLastRotation;
  FLastRotation = rotation;
  // No shift while the gradient suppresses rotation shifts (reading text, unlinking) or while the
  // rotation's controller reports Notifying.
  if (delta == 0 || FGradient.FSuppressRotationShift || FRotation->Controller().Notifying()) return;
  ShiftPositions(GradientPosition(delta));
}

// All nodes move inside one Change, so the table is rebuilt once at the end.
void TGradientItems::ShiftPositions(int delta) {
  FGradient.Change([&] {
    for (const auto& node : FNodes)
      node->Position().SetValue(GradientPosition(static_cast<std::int64_t>(node->Position().Value()) + delta));
  });
}

// Changes smoothness without recording a history step; callers that want one use SetSmooth.
void TGradientItems::SetRawSmooth(bool smooth) {
  if (FSmooth == smooth) return;
  FSmooth = smooth;
  FGradient.MarkAll(*this);
}

// The new node takes the colour currently shown at p, so inserting does not change the gradient's
// look.
int TGradientItems::Insert(int position) {
  const int p = GradientPosition(position);
  int index = 0;
  FGradient.Change([&] {
    // ColorAt flushes, which sorts the lists; the index search below depends on that order.
    const std::uint32_t shown = FGradient.ColorAt(p);  // also sorts the lists
    TGradientOpacityItems& opacity = FGradient.OpacityItems();
    TGradientItems& owner = PositionOwner();
    index = 0;
    while (index < owner.Count() && owner.NodePosition(index) <= p) ++index;
    const auto at = [index](auto& nodes) { return nodes.begin() + index; };
    // Linked lists get a node at the same index in both, keeping the pairs; the colour node is
    // made opaque by its constructor and the opacity node takes the shown alpha byte.
    if (!IsOpacity() || opacity.Linked()) {
      TGradientColorItems& colors = FGradient.ColorItems();
      colors.FNodes.insert(at(colors.FNodes), std::make_unique<TGradientColorNode>(colors, p, shown));
    }
    if (IsOpacity() || opacity.Linked())
      opacity.FNodes.insert(at(opacity.FNodes),
                            std::make_unique<TGradientOpacityNode>(opacity, p, Channel(shown, 24)));
    FGradient.MarkStructure(*this);
    FGradient.NotifyChange(0, kCaptionInsert);
  });
  // The index is in the position owner's list, i.e. the colour list when opacity is linked.
  return index;
}

void TGradientItems::Delete(int index) {
  // Checked before opening an update, so a bad index throws without any change.
  Node(index);  // range check
  FGradient.Change([&] {
    TGradientOpacityItems& opacity = FGradient.OpacityItems();
    // Linked lists lose the node at the same index in both; the count check skips a list that is
    // shorter.
    if (opacity.Linked()) {
      for (TGradientItems* list : {static_cast<TGradientItems*>(&FGradient.ColorItems()),
                                   static_cast<TGradientItems*>(&opacity)})
        if (index < list->Count()) list->FNodes.erase(list->FNodes.begin() + index);
    } else {
      FNodes.erase(FNodes.begin() + index);
    }
    FGradient.MarkStructure(*this);
    FGradient.NotifyChange(0, kCaptionDelete);
  });
}

// Linked lists are cleared together so they stay paired; otherwise only this list empties.
void TGradientItems::Clear() {
  FGradient.Change([&] {
    TGradientOpacityItems& opacity = FGradient.OpacityItems();
    if (opacity.Linked()) {
      FGradient.ColorItems().FNodes.clear();
      opacity.FNodes.clear();
    } else {
      FNodes.clear();
    }
    FGradient.MarkStructure(*this);
    FGradient.NotifyChange(0, kCaptionClear);
  });
}

void TGradientItems::Invert() {
  FGradient.Change([&] {
    TGradientOpacityItems& opacity = FGradient.OpacityItems();
    TGradientColorItems& colors = FGradient.ColorItems();
    if (!IsOpacity() || opacity.Linked())
      for (int i = 0; i < colors.Count(); ++i)
        colors.ColorNode(i).Color().SetValue(Opaque(~colors.ColorNode(i).ColorValue()));
    if (IsOpacity() || opacity.Linked())
      for (int i = 0; i < opacity.Count(); ++i)
        opacity.OpacityNode(i).Opacity().SetValue(255 - opacity.OpacityNode(i).Opacity().Value());
    FGradient.NotifyChange(0, kCaptionInvert);
  });
}

void TGradientItems::Reverse() {
  FGradient.Change([&] {
    TGradientOpacityItems& opacity = FGradient.OpacityItems();
    TGradientItems& owner = PositionOwner();
    // Mirrors every position p to kGradientPositions - 1 - p on the list that owns positions.
    for (const auto& node : owner.FNodes) node->Position().SetValue(kGradientPositions - 1 - node->OwnPosition());
    // Reversed order keeps nodes at one position in mirrored order (a hard edge
    // mirrors too); the sort at the end then only has to undo the wrap.
    std::reverse(owner.FNodes.begin(), owner.FNodes.end());
    // A linked opacity list is reversed too so its nodes stay paired with the colour nodes.
    if (&owner != &opacity && opacity.Linked()) std::reverse(opacity.FNodes.begin(), opacity.FNodes.end());
    FGradient.MarkStructure(owner);
    FGradient.NotifyChange(0, kCaptionReverse);
  });
}

// Returns the node's index after re-sorting, since a moved node may change places.
int TGradientItems::SetNodePosition(int index, int position) {
  TGradientNode& node = Node(index);
  // When opacity is linked the position lives on the colour node at the same index.
  TGradientNode& owned = PositionOwner().Node(index);
  FGradient.Change([&] {
    owned.Position().SetValue(GradientPosition(position));
    FGradient.NotifyChange(node.Id(), kCaptionAdjustNode);
    // Flush sorts the lists so IndexOf below sees the new order.
    FGradient.Flush();
  });
  return IndexOf(node);
}

void TGradientItems::SetSmooth(bool smooth) {
  FGradient.Change([&] {
    PositionOwner().SetRawSmooth(smooth);
    FGradient.NotifyChange(0, smooth ? kCaptionSmoothCurves : kCaptionLinearCurves);
  });
}

void TGradientItems::Rotate(int rotation) {
  FGradient.Change([&] {
    // Setting the rotation value makes RotationChanged shift every node by the difference.
    Rotation().SetValue(rotation);
    FGradient.NotifyChange(0, kCaptionRotate);
  });
}

void TGradientItems::Randomize(TRandomizeKind kind, std::mt19937& generator) {
  FGradient.Change([&] {
    TGradientOpacityItems& opacity = FGradient.OpacityItems();
    TGradientColorItems& colors = FGradient.ColorItems();
    const bool linked = opacity.Linked();
    // With linked lists the colours are regenerated and the opacity nodes are rebuilt alongside
    // them.
    TGradientItems& target = linked ? static_cast<TGradientItems&>(colors) : *this;
    target.FNodes.clear();
    if (linked) opacity.FNodes.clear();
    // Resetting the rotation moves nothing because the list is empty, and FLastRotation becomes 0.
    target.Rotation().SetValue(0);  // no nodes left to move

    const bool onColors = !target.IsOpacity();
    struct TDraw {
      int Position;
      std::array<int, 3> Values;
      int Opacity;
    };
    std::vector<TDraw> draws;
    // The first node lands at 0..39 and each next one 40..189 positions later, until the end of
    // the gradient.
    for (int p = Random(generator, 40); p < kGradientPositions; p += Random(generator, 150) + 40) {
      TDraw draw{p, {}, 255};
      for (int c = 0; c < (onColors ? 3 : 1); ++c) draw.Values[static_cast<std::size_t>(c)] = Random(generator, 256);
      // A new opacity is drawn only for linked colour lists; otherwise opacity nodes keep the full
      // value 255.
      if (onColors && linked) draw.Opacity = Random(generator, 256);
      draws.push_back(draw);
    }
    if (kind != TRandomizeKind::Plain) {
      for (std::size_t k = 0; k < draws.size(); ++k) {
        std::array<int, 3>& v = draws[k].Values;
        for (int c = 0; c < (onColors ? 3 : 1); ++c)
          v[static_cast<std::size_t>(c)] = k % 2 == 1 ? 192 + Random(generator, 64) : Random(generator, 128);
        if (kind == TRandomizeKind::Bright && onColors) {
          // Bright kind then pulls one channel, and half the time a second one, down to 0..63.
          v[static_cast<std::size_t>(Random(generator, 3))] = Random(generator, 64);
          if (Random(generator, 2) == 0) v[static_cast<std::size_t>(Random(generator, 3))] = Random(generator, 64);
        }
      }
    }
    for (const TDraw& draw : draws) {
      if (onColors) {
        colors.FNodes.push_back(std::make_unique<TGradientColorNode>(
            colors, draw.Position, MakeColor(draw.Values[0], draw.Values[1], draw.Values[2])));
        if (linked)
          opacity.FNodes.push_back(std::make_unique<TGradientOpacityNode>(opacity, draw.Position, draw.Opacity));
      } else {
        opacity.FNodes.push_back(std::make_unique<TGradientOpacityNode>(opacity, draw.Position, draw.Values[0]));
      }
    }
    for (TGradientItems* list : {static_cast<TGradientItems*>(&target), static_cast<TGradientItems*>(&opacity)})
      for (std::size_t k = 0; k < list->FNodes.size(); ++k) list->FNodes[k]->SetSelected(k == 0);
    FGradient.MarkStructure(target);
    FGradient.NotifyChange(0, kCaptionRandomize);
  });
}

// ---------------------------------------------------------------- colour list

TGradientColorItems::TGradientColorItems(TGradient& gradient) : TGradientItems(gradient, true) {}

TGradientColorNode& TGradientColorItems::ColorNode(int index) const {
  // The cast holds because this list only ever holds colour nodes.
  return static_cast<TGradientColorNode&>(Node(index));
}

int TGradientColorItems::NodeValue(int index, int channel) const {
  // at throws for a channel above 2.
  return Channel(ColorNode(index).ColorValue(), kColorShifts.at(static_cast<std::size_t>(channel)));
}

// Appends without sorting or wrapping the position; Flush sorts later. There is no NotifyChange,
// so no history step is recorded.
TGradientColorNode& TGradientColorItems::AddNode(int position, std::uint32_t color) {
  TGradientColorNode* node = nullptr;
  Gradient().Change([&] {
    Nodes().push_back(std::make_unique<TGradientColorNode>(*this, position, color));
    node = static_cast<TGradientColorNode*>(Nodes().back().get());
    Gradient().MarkAll(*this);
  });
  return *node;
}

void TGradientColorItems::SetNodeColor(int index, std::uint32_t color) {
  TGradientColorNode& node = ColorNode(index);
  Gradient().Change([&] {
    node.Color().SetValue(Opaque(color));
    Gradient().NotifyChange(node.Id(), kCaptionAdjustNode);
  });
}

void TGradientColorItems::SetSelectedColor(std::uint32_t color, std::string_view caption) {
  Gradient().Change([&] {
    for (int i = 0; i < Count(); ++i)
      if (Node(i).Selected()) ColorNode(i).Color().SetValue(Opaque(color));
    Gradient().NotifyChange(0, caption);
  });
}

// Each selected node gets the new channel value. Hue, saturation and lightness go through an HSL
// round trip, and all three RGB channels are then rebuilt from the result.
void TGradientColorItems::SetSelectedChannel(TGradientChannel channel, int value, std::string_view caption) {
  Gradient().Change([&] {
    for (int i = 0; i < Count(); ++i) {
      if (!Node(i).Selected()) continue;
      std::uint32_t color = ColorNode(i).ColorValue();
      int r = Channel(color, 16), g = Channel(color, 8), b = Channel(color, 0);
      const int byte = std::clamp(value, 0, 255);
      switch (channel) {
        case TGradientChannel::Red: r = byte; break;
        case TGradientChannel::Green: g = byte; break;
        case TGradientChannel::Blue: b = byte; break;
        case TGradientChannel::Hue:
        case TGradientChannel::Saturation:
        case TGradientChannel::Lightness: {
          THslColor hsl = NodeColorToHsl(color);
          // Hue clamps to 0..359; every other channel uses the byte clamp.
          if (channel == TGradientChannel::Hue) hsl.Hue = std::clamp(value, 0, 359);
          if (channel == TGradientChannel::Saturation) hsl.Saturation = byte;
          if (channel == TGradientChannel::Lightness) hsl.Lightness = byte;
          color = NodeHslToColor(hsl);
          r = Channel(color, 16), g = Channel(color, 8), b = Channel(color, 0);
          break;
        }
      }
      ColorNode(i).Color().SetValue(MakeColor(r, g, b));
    }
    Gradient().NotifyChange(0, caption);
  });
}

// ---------------------------------------------------------------- opacity list

TGradientOpacityItems::TGradientOpacityItems(TGradient& gradient) : TGradientItems(gradient, true) {}

TGradientOpacityNode& TGradientOpacityItems::OpacityNode(int index) const {
  return static_cast<TGradientOpacityNode&>(Node(index));
}

int TGradientOpacityItems::NodeValue(int index, int channel) const {
  // Opacity nodes only have channel 0.
  if (channel != 0) throw std::out_of_range("Opacity nodes have one channel");
  return OpacityNode(index).Opacity().Value();
}

// When linked, positions, rotation and smoothness belong to the colour list.
TGradientItems& TGradientOpacityItems::PositionOwner() {
  return FLinked ? static_cast<TGradientItems&>(Gradient().ColorItems()) : *this;
}

// A linked node reads the colour node's position at the same index. Indices past the colour count
// fall back to the node's own position.
int TGradientOpacityItems::NodePosition(int index) const {
  const TGradientColorItems& colors = Gradient().ColorItems();
  if (FLinked && index < colors.Count()) {
    // Keeps the same out_of_range behaviour as an unlinked lookup.
    Node(index);  // range check of this list
    return colors.NodePosition(index);
  }
  return TGradientItems::NodePosition(index);
}

bool TGradientOpacityItems::Smooth() const { return FLinked ? Gradient().ColorItems().Smooth() : FSmooth; }

TAnimatedOrdinal& TGradientOpacityItems::Rotation() const {
  return FLinked ? Gradient().ColorItems().Rotation() : TGradientItems::Rotation();
}

TGradientOpacityNode& TGradientOpacityItems::AddNode(int position, int opacity) {
  TGradientOpacityNode* node = nullptr;
  Gradient().Change([&] {
    Nodes().push_back(std::make_unique<TGradientOpacityNode>(*this, position, opacity));
    node = static_cast<TGradientOpacityNode*>(Nodes().back().get());
    Gradient().MarkAll(*this);
  });
  return *node;
}

// Linking replaces the opacity nodes with one per colour node. Unlinking copies the shared
// positions, rotation and smoothness into this list.
void TGradientOpacityItems::SetLinked(bool linked) {
  TGradient& gradient = Gradient();
  gradient.Change([&] {
    TGradientColorItems& colors = gradient.ColorItems();
    if (linked && !FLinked) {
      // Brings the table up to date, because each new node samples ColorAt.
      gradient.Flush();
      std::vector<std::unique_ptr<TGradientNode>> nodes;
      for (int i = 0; i < colors.Count(); ++i) {
        const int p = colors.NodePosition(i);
        // Each new node takes the opacity shown at its colour node's position and that node's
        // selection, so linking does not change the look.
        nodes.push_back(std::make_unique<TGradientOpacityNode>(*this, p, Channel(gradient.ColorAt(p), 24)));
        nodes.back()->SetSelected(colors.Node(i).Selected());
      }
      Nodes() = std::move(nodes);
      FLinked = true;
    } else if (!linked && FLinked) {
      // Writing the rotation text must not shift the nodes whose positions are copied just before.
      // The flag is cleared on both the normal and the exception path.
      gradient.FSuppressRotationShift = true;
      try {
        for (int i = 0; i < Count() && i < colors.Count(); ++i)
          Node(i).Position().SetText(colors.Node(i).Position().GetText());
        FRotation->SetText(colors.Rotation().GetText());
      } catch (...) {
        gradient.FSuppressRotationShift = false;
        throw;
      }
      gradient.FSuppressRotationShift = false;
      FLastRotation = FRotation->Value();
      FSmooth = colors.Smooth();
      FLinked = false;
    } else {
      // No change: nothing is marked or reported.
      return;
    }
    gradient.MarkAll(*this);
    gradient.NotifyChange(0, linked ? kCaptionLink : kCaptionUnlink);
  });
}

void TGradientOpacityItems::SetNodeOpacity(int index, int opacity) {
  TGradientOpacityNode& node = OpacityNode(index);
  Gradient().Change([&] {
    node.Opacity().SetValue(std::clamp(opacity, 0, 255));
    Gradient().NotifyChange(node.Id(), kCaptionAdjustNode);
  });
}

void TGradientOpacityItems::SetSelectedOpacity(int opacity, std::string_view caption) {
  Gradient().Change([&] {
    for (int i = 0; i < Count(); ++i)
      if (Node(i).Selected()) OpacityNode(i).Opacity().SetValue(std::clamp(opacity, 0, 255));
    Gradient().NotifyChange(0, caption);
  });
}

// ---------------------------------------------------------------- the gradient

TGradient::TGradient(IAnimationController* controller, TAnimationContainer* parent)
    : TAnimationContainer(controller, parent),
      FColorItems(std::make_unique<TGradientColorItems>(*this)),
      FOpacityItems(std::make_unique<TGradientOpacityItems>(*this)),
      FTable(kColorTableSize, 0xFF000000u) {
  // Installs the default nodes, then records the starting state in the history.
  Reset();
  RecordState({}, 0);
}

TGradient::~TGradient() {
  // The lists go first: their values unregister from this container.
  FOpacityItems.reset();
  FColorItems.reset();
}

// Updates nest; the matching EndUpdate also runs when f throws, so the update count never stays
// raised and the outermost level still flushes and reports.
template <class F>
void TGradient::Change(F&& f) {
  BeginUpdate();
  try {
    f();
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// The opacity list is active only when the colour list is not; any other combination gives the
// colour list.
TGradientItems& TGradient::ActiveItems() const {
  if (FOpacityItems->Active() && !FColorItems->Active()) return *FOpacityItems;
  return *FColorItems;
}

// Reset calls no NotifyChange, so it records no history step by itself.
void TGradient::Reset() {
  Change([&] {
    FTitle.clear();
    FComments.clear();
    FColorItems->FNodes.clear();
    for (int i = 0; i < 4; ++i)
      FColorItems->FNodes.push_back(
          std::make_unique<TGradientColorNode>(*FColorItems, kDefaultPositions[i], kDefaultColors[i]));
    FColorItems->FNodes.front()->SetSelected(true);
    // A fresh rotation value at 0 replaces the old one.
    FColorItems->FRotation = std::make_unique<TAnimatedOrdinal>(FColorItems.get(), 0, INT_MIN, INT_MAX);
    FColorItems->FLastRotation = 0;
    FColorItems->FSmooth = true;
    FColorItems->FActive = true;
    MarkAll(*FColorItems);
    ResetOpacity();
  });
}

// Unlinks and leaves one fully opaque, inactive opacity node at position 0.
void TGradient::ResetOpacity() {
  Change([&] {
    TGradientOpacityItems& opacity = *FOpacityItems;
    opacity.FLinked = false;
    opacity.FNodes.clear();
    opacity.FNodes.push_back(std::make_unique<TGradientOpacityNode>(opacity, 0, 255));
    opacity.FNodes.front()->SetSelected(true);
    opacity.FRotation = std::make_unique<TAnimatedOrdinal>(&opacity, 0, INT_MIN, INT_MAX);
    opacity.FLastRotation = 0;
    opacity.FSmooth = true;
    opacity.FActive = false;
    MarkAll(opacity);
  });
}

std::span<const std::uint32_t> TGradient::ColorTable() {
  // Flush first so the span shows every pending edit.
  Flush();
  return FTable;
}

std::uint32_t TGradient::ColorAt(int position) {
  Flush();
  // Reads the even entry at the start of the position, which is where a node's own value is
  // written.
  return FTable[static_cast<std::size_t>(GradientPosition(position) * kEntriesPerPosition)];
}

void TGradient::SetTransformSolid(int index, std::uint32_t color) {
  if (index < 0 || index >= kTransformSolidSlots)
    throw std::out_of_range(FormatText("Transformation solid color index out of bounds (%d)", index));
  // Writes straight into the table without marking or notifying.
  FTable[static_cast<std::size_t>(kTransformSolidEntry + index)] = color;
}

// Forces both lists to be refilled completely.
void TGradient::RebuildTable() {
  FColorDirty.All = true;
  FOpacityDirty.All = true;
  Flush();
}

void TGradient::EndUpdate() {
  // Unmatched calls are ignored; only the outermost level continues.
  if (FUpdateCount <= 0 || --FUpdateCount > 0) return;
  Flush();
  FHasTransparency = ComputeTransparency();
  TGradientChange change;
  change.Level = FPendingLevel;
  // Level 3 comes from NotifyChange and is undoable; level 1 comes only from MarkValueChange. The
  // change id is kept only for level 3.
  change.ChangeId = FPendingLevel == 3 ? FPendingId : 0;
  // The caption is moved into a local before the pending fields reset, so the callback still sees
  // it; FPendingCaption is cleared because a moved-from string has no set content.
  const std::string caption = std::move(FPendingCaption);
  change.Caption = caption;
  change.TransparencyChanged = FHasTransparency != FReportedTransparency;
  FReportedTransparency = FHasTransparency;
  FPendingLevel = 0;
  FPendingId = 0;
  FPendingCaption.clear();
  // FModified and the history entry are set before FOnChange, so a handler sees the recorded
  // state.
  if (change.Level == 3) {
    FModified = true;
    RecordState(caption, change.ChangeId);
  }
  // Transparency is reported on its own, even with no other change.
  if ((change.Level > 0 || change.TransparencyChanged) && FOnChange) FOnChange(change);
}

// The first notification of a batch keeps its id. A second one with another id turns the id to 0,
// so RecordState does not merge the batch with single-node edits: ids 7 and 7 stay 7, ids 7 and 9
// become 0.
void TGradient::NotifyChange(int changeId, std::string_view caption) {
  if (FPendingLevel < 3)
    FPendingId = changeId;
  else if (FPendingId != changeId)
    FPendingId = 0;
  FPendingLevel = 3;
  FPendingCaption = caption;
}

// Raises the pending level to at least 1 without lowering a pending 3.
void TGradient::MarkValueChange() { FPendingLevel = std::max(FPendingLevel, 1); }

// Any colour change also dirties a linked opacity list, whose positions come from the colours; the
// null check covers calls while FOpacityItems does not yet exist.
void TGradient::MarkAll(TGradientItems& items) {
  (items.IsOpacity() ? FOpacityDirty : FColorDirty).All = true;
  if (!items.IsOpacity() && FOpacityItems && FOpacityItems->Linked()) FOpacityDirty.All = true;
  MarkValueChange();
}

// Insertions, deletions and reorders of linked lists shift both lists' indices, so both are
// refilled in full.
void TGradient::MarkStructure(TGradientItems& items) {
  MarkAll(items);
  if (FOpacityItems->Linked()) {
    MarkAll(*FColorItems);
    MarkAll(*FOpacityItems);
  }
}

// Wrapped in Change so an animated value edited outside any update still flushes and reports.
void TGradient::MarkNode(TGradientItems& items, const TGradientNode& node, bool position) {
  Change([&] {
    TDirty& dirty = items.IsOpacity() ? FOpacityDirty : FColorDirty;
    const int index = items.IndexOf(node);
    // A node not found in its list dirties the whole list.
    if (index < 0)
      dirty.All = true;
    else
      dirty.Nodes.push_back(index);
    // Only a position change affects the linked opacity segment at the same index.
    if (position && !items.IsOpacity() && FOpacityItems->Linked()) {
      if (index < 0)
        FOpacityDirty.All = true;
      else
        FOpacityDirty.Nodes.push_back(index);
    }
    MarkValueChange();
  });
}

// Sorting resets a list's dirty state to whole-list, since node indices no longer match.
bool TGradient::SortLists() {
  bool sorted = false;
  const std::vector<int> colorOrder = SortingPermutation(*FColorItems);
  if (!colorOrder.empty()) {
    Permute(FColorItems->FNodes, colorOrder);
    FColorDirty.All = true;
    // A linked opacity list follows the colour permutation only when the counts match, which keeps
    // the pairs.
    if (FOpacityItems->Linked() && FOpacityItems->Count() == FColorItems->Count()) {
      Permute(FOpacityItems->FNodes, colorOrder);
      FOpacityDirty.All = true;
    }
    sorted = true;
  }
  // Sorts the opacity list by its own positions; a linked list that followed the colours is
  // already in order here.
  const std::vector<int> opacityOrder = SortingPermutation(*FOpacityItems);
  if (!opacityOrder.empty()) {
    Permute(FOpacityItems->FNodes, opacityOrder);
    FOpacityDirty.All = true;
    sorted = true;
  }
  return sorted;
}

void TGradient::Flush() {
  // Sorting must come first, because segment indices and FillSegment assume position order.
  SortLists();
  Refill(*FColorItems, FColorDirty);
  Refill(*FOpacityItems, FOpacityDirty);
}

void TGradient::Refill(TGradientItems& items, TDirty& dirty) {
  // Nothing dirty: the table already matches this list.
  if (!dirty.All && dirty.Nodes.empty()) return;
  const std::span<const int> shifts =
      items.IsOpacity() ? std::span<const int>(kOpacityShifts) : std::span<const int>(kColorShifts);
  const std::vector<TGradientPoint> points = GradientPoints(items);
  const int count = static_cast<int>(points.size());
  const bool smooth = items.Smooth();
  if (count == 0) {
    FillConstant(FTable, shifts, items.IsOpacity() ? 255u : 0u);
  } else {
    // Segment i depends on nodes i and i + 1 (linear) or i - 1 .. i + 2 (smooth).
    std::vector<bool> segments(static_cast<std::size_t>(count), dirty.All);
    // A partial refill needs enough nodes: a smooth segment reads nodes i - 1 .. i + 2, and with
    // fewer than four the wrap makes every segment depend on every node.
    const bool partial = !dirty.All && (smooth ? count >= 4 : true);
    if (!partial) std::fill(segments.begin(), segments.end(), true);
    for (const int node : dirty.Nodes) {
      if (!partial) break;
      // Dirty node n touches segments n - 2 .. n + 1 when smooth and n - 1 .. n when linear; node
      // 5 gives segments 3..6 or 4..5, wrapped modulo the count.
      const int first = smooth ? node - 2 : node - 1;
      const int last = smooth ? node + 1 : node;
      for (int s = first; s <= last; ++s) segments[static_cast<std::size_t>(((s % count) + count) % count)] = true;
    }
    for (int i = 0; i < count; ++i)
      if (segments[static_cast<std::size_t>(i)]) FillSegment(FTable, points, i, smooth, shifts);
  }
  // Dirty state is cleared only after the table was filled.
  dirty.All = false;
  dirty.Nodes.clear();
}

bool TGradient::ComputeTransparency() const {
  for (int i = 0; i < FOpacityItems->Count(); ++i)
    if (FOpacityItems->OpacityNode(i).Opacity().Value() <= 254) return true;
  return false;
}

// ---------------------------------------------------------------- interpolator

TGradientInterpolator::TGradientInterpolator(const TGradient& gradient)
    : FColor(Build(GradientPoints(gradient.ColorItems()), gradient.ColorItems().Smooth(), 3)),
      FOpacity(Build(GradientPoints(gradient.OpacityItems()), gradient.OpacityItems().Smooth(), 1)) {}

// Builds a float, 0..1 version of the segment curves for the interpolator from a snapshot,
// independent of the table. Slot i + 1 holds segment i.
std::vector<TGradientInterpolator::TSegment> TGradientInterpolator::Build(const std::vector<TGradientPoint>& points,
                                                                          bool smooth, int channels) {
  std::vector<TGradientPoint> sorted = points;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TGradientPoint& a, const TGradientPoint& b) { return a.Position < b.Position; });
  const int count = static_cast<int>(sorted.size());
  if (count == 0) return {};
  std::vector<TSegment> segments(static_cast<std::size_t>(count) + 1);
  for (int i = 0; i < count; ++i) {
    TSegment& segment = segments[static_cast<std::size_t>(i) + 1];
    const int position = sorted[static_cast<std::size_t>(i)].Position;
    // Same wrapping length as FillSegment: the last segment runs round to the first node.
    int length = sorted[static_cast<std::size_t>((i + 1) % count)].Position - position;
    if (length <= 0) length += kGradientPositions;
    const double l = static_cast<double>(length) / kGradientPositions;
    segment.Start = static_cast<float>(static_cast<double>(position) / kGradientPositions);
    for (int c = 0; c < channels; ++c) {
      const TSegmentCubic k = SegmentCurve(sorted, i, c, smooth);
      std::array<float, 4>& cubic = segment.Cubic[static_cast<std::size_t>(c)];
      // Each coefficient is rescaled so the cubic takes d, the distance from Start in gradient
      // units of 0..1, instead of t = d / l, and returns 0..1 instead of bytes: A1 t / 255 becomes
      // (A1 / (l * 255)) d.
      cubic[0] = static_cast<float>(k.A3 / (l * l * l * 255));
      cubic[1] = static_cast<float>(k.A2 / (l * l * 255));
      cubic[2] = static_cast<float>(k.A1 / (l * 255));
      cubic[3] = static_cast<float>(k.A0 / 255.0);
    }
  }
  // Slot 0 repeats the last segment one full gradient earlier, so points before the first node's
  // start find the wrapped tail of the last segment.
  segments[0] = segments.back();
  segments[0].Start -= 1.0f;
  return segments;
}

namespace {

// The segment whose range holds x: the first i whose successor starts after x.
const TGradientInterpolator::TSegment& FindSegment(const std::vector<TGradientInterpolator::TSegment>& segments,
                                                   float x) {
  // Searches from slot 1 on; anything below the first node's start falls back to slot 0.
  const auto after = std::upper_bound(segments.begin() + 1, segments.end(), x,
                                      [](float value, const auto& segment) { return value < segment.Start; });
  return *(after - 1);
}

// Horner form of the rescaled cubic, clamped to 0..1.
float Evaluate(const std::array<float, 4>& k, float d) {
  return std::clamp(((k[0] * d + k[1]) * d + k[2]) * d + k[3], 0.0f, 1.0f);
}

}  // namespace

std::array<float, 4> TGradientInterpolator::Interpolate(double x) const {
  // Keeps the fractional part; non-positive values, NaN (every comparison fails) and values of 1e9
  // or more become 0.
  x = x > 0 && x < 1e9 ? x - std::trunc(x) : 0.0;
  const float position = static_cast<float>(x);
  // Empty lists leave black or full opacity.
  std::array<float, 4> color = {0.0f, 0.0f, 0.0f, 1.0f};
  if (!FColor.empty()) {
    const TSegment& segment = FindSegment(FColor, position);
    const float d = position - segment.Start;
    for (std::size_t c = 0; c < 3; ++c) color[c] = Evaluate(segment.Cubic[c], d);
  }
  if (!FOpacity.empty()) {
    const TSegment& segment = FindSegment(FOpacity, position);
    color[3] = Evaluate(segment.Cubic[0], position - segment.Start);
  }
  return color;
}

// ---------------------------------------------------------------- coloring mapper

TColoringMapper::TColoringMapper(const TGradientInterpolator& interpolator, float density,
                                 TTransferFunction transfer, int offset, bool repeat)
    : FInterpolator(interpolator), FDensity(density), FTransfer(transfer), FRepeat(repeat) {
  // The offset becomes a fraction in [0, 1); an offset of minus a quarter of kGradientPositions
  // gives 0.75.
  const double shift = static_cast<double>(offset) / kGradientPositions;
  FOffset = shift - std::trunc(shift);
  if (FOffset < 0) FOffset += 1;
}

double TColoringMapper::MapIndex(double value) const {
  // The value goes through float precision before scaling by the density.
  double y = static_cast<double>(static_cast<float>(value)) * FDensity;
  if (!(y >= 0)) y = 0;  // negative or not a number
  // The cap keeps the later transfers and the final truncation in a finite range.
  if (y > 1e9) y = 1e9;
  switch (FTransfer) {
    case TTransferFunction::None:
    case TTransferFunction::Linear:
    case TTransferFunction::Count: break;
    case TTransferFunction::Sqr: y = 2 * y * y; break;
    case TTransferFunction::Sqrt: y = std::sqrt(y) / 2; break;
    case TTransferFunction::Cube: y = 3 * y * y * y; break;
    case TTransferFunction::CubeRoot: y = 0.33 * std::cbrt(y); break;
    case TTransferFunction::Log: y = std::log(y + 1); break;
    // The exponent is capped at 100 so the result stays finite.
    case TTransferFunction::Exp: y = std::exp(std::min(std::max(y, 0.0), 100.0)); break;
    case TTransferFunction::Sin: y = std::fabs(std::sin(y)); break;
    case TTransferFunction::ArcTan: y = std::fabs(std::atan(y)); break;
  }
  // Without repeat, large values stop just below 1 instead of wrapping back to the gradient's
  // start.
  if (!FRepeat && y >= 0.9975) y = 0.9975;
  const double shifted = y + FOffset;
  // Adds the offset and wraps into [0, 1).
  return shifted - std::trunc(shifted);
}

// color must hold four floats; they receive red, green, blue and opacity.
void TColoringMapper::LookupColor(double value, float color[4]) const {
  const std::array<float, 4> result = FInterpolator.Interpolate(MapIndex(value));
  std::copy(result.begin(), result.end(), color);
}

}  // namespace zb

// ---------------------------------------------------------------- parameter text

namespace zb {

namespace {

// Comments as one value: line breaks become "/n", "/" becomes "//".
std::string EncodeComments(std::string_view text) {
  // A CRLF pair becomes a single "/n", as does a lone CR or LF; "a/b\nc" becomes "a//b/nc".
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/') {
      result += "//";
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      result += "/n";
    } else {
      result += c;
    }
  }
  return result;
}

// Each "/n" becomes CRLF and "//" becomes "/"; any other slash, including a trailing one, is
// copied as is, so "a//b/nc" becomes "a/b\r\nc".
std::string DecodeComments(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '/' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '/')) {
      result += text[i + 1] == 'n' ? "\r\n" : "/";
      ++i;
    } else {
      result += text[i];
    }
  }
  return result;
}

// What one section of a gradient text says, as value texts that have been checked.
struct TParsedNode {
  // Texts already checked with ReadValue; ApplyValueText applies them after parsing.
  std::string Position;
  std::optional<std::string> Value;
  // Empty when the text gives no selection for this node.
  std::optional<bool> Selected;
};

struct TParsedList {
  // Tells an absent section apart from a section with no nodes.
  bool Present = false;
  std::optional<bool> Active;
  std::optional<bool> Smooth;
  std::optional<std::string> Rotation;
  std::vector<TParsedNode> Nodes;
};

struct TParsedGradient {
  TParsedList Colors;
  TParsedList Opacity;
  std::optional<std::string> Title;
  std::optional<std::string> Comments;
  bool Linked = false;
};

// Clears the flag that keeps rotation changes from moving nodes when it goes.
class TRotationShiftGuard {
 public:
  // Sets the flag for the guard's lifetime and puts back the earlier value on destruction,
  // including during exception unwinding.
  explicit TRotationShiftGuard(bool& flag) : FFlag(flag), FOld(flag) { FFlag = true; }
  ~TRotationShiftGuard() { FFlag = FOld; }
  TRotationShiftGuard(const TRotationShiftGuard&) = delete;
  TRotationShiftGuard& operator=(const TRotationShiftGuard&) = delete;

 private:
  bool& FFlag;
  bool FOld;
};

}  // namespace

void TGradient::Write(TParWriter& writer, unsigned flags) {
  // Flush first so the written state matches the table.
  Flush();
  bool first = true;
  // In comment-line mode the comments go out as comment lines before any section; otherwise they
  // become an encoded "comments" value.
  if ((flags & kGradientWriteCommentLines) && !FComments.empty()) writer.WriteComment(FComments);
  const auto section = [&](std::string_view name) {
    writer.WriteSection(name);
    // Title and comments go only into the first section written.
    if (!first) return;
    first = false;
    if (flags & kGradientWriteTitle) writer.WriteString("title", FTitle);
    if (!(flags & kGradientWriteCommentLines) && !FComments.empty())
      writer.WriteString("comments", EncodeComments(FComments));
  };
  const auto list = [&](TGradientItems& items, std::string_view valueKey) {
    if (flags & kGradientWriteActive) writer.WriteBoolean("active", items.Active());
    writer.WriteBoolean("smooth", items.Smooth());
    // Rotation is written only when it differs from "0".
    writer.WriteValueIfNotDefault("rotation", items.Rotation(), "0");
    TGradientItems& positions = items.PositionOwner();
    for (int i = 0; i < items.Count(); ++i) {
      const TGradientNode& node = items.Node(i);
      // Positions come from the position owner, so a linked opacity section repeats the colour
      // positions; nodes past the colour count write their own.
      writer.WriteValue("index", (i < positions.Count() ? positions.Node(i) : node).Position());
      if (items.IsOpacity())
        writer.WriteValue(valueKey, static_cast<const TGradientOpacityNode&>(node).Opacity());
      else
        writer.WriteValue(valueKey, static_cast<const TGradientColorNode&>(node).Color());
      if (flags & kGradientWriteSelected) writer.WriteBoolean("selected", node.Selected());
    }
  };
  if (flags & kGradientWriteColors) {
    section("gradient");
    // The linked flag is written only when the opacity section is written too.
    if ((flags & kGradientWriteOpacity) && FOpacityItems->Linked()) writer.WriteBoolean("linked", true);
    list(*FColorItems, "color");
  }
  if (flags & kGradientWriteOpacity) {
    section("opacity");
    list(*FOpacityItems, "opacity");
  }
  // Only a write of both lists clears the modified flag.
  if ((flags & kGradientWriteClearModified) && (flags & kGradientWriteColors) && (flags & kGradientWriteOpacity))
    FModified = false;
}

std::string TGradient::Text(unsigned flags) {
  TParWriter writer;
  Write(writer, flags);
  writer.Finish();
  return writer.Text();
}

void TGradient::Read(TParReader& reader, unsigned flags, std::string_view caption) {
  // Parse and check everything first: scratch values stand in for the nodes' values.
  TAnimatedOrdinal positionCheck(nullptr, 0, INT_MIN, INT_MAX);
  TAnimatedOrdinal opacityCheck(nullptr, 255, 0, 255);
  TAnimatedColor colorCheck(nullptr);
  TParsedGradient parsed;
  TParsedList* current = nullptr;
  bool inOpacity = false;
  // Accepts "gradient" and "opacity" or "alpha"; any other section name ends the reading.
  const auto enter = [&](const std::string& name) {
    if (name == "gradient") {
      current = &parsed.Colors;
      inOpacity = false;
    } else if (name == "opacity" || name == "alpha") {
      current = &parsed.Opacity;
      inOpacity = true;
    } else {
      return false;
    }
    // a repeated section replaces the first
    current->Present = true;
    current->Active.reset();
    current->Smooth.reset();
    current->Rotation.reset();
    current->Nodes.clear();
    return true;
  };
  // Counts the colour nodes that will exist after the read: the parsed ones if a gradient section
  // was read, else the current ones.
  const auto colorCount = [&] {
    return parsed.Colors.Present ? parsed.Colors.Nodes.size() : static_cast<std::size_t>(FColorItems->Count());
  };
  // A linked opacity section must pair its nodes with the colour nodes.
  const auto checkPairs = [&] {
    if (parsed.Linked && parsed.Opacity.Present && parsed.Opacity.Nodes.size() != colorCount()) reader.Fail();
  };

  // Moves to the first key when the reader has not started yet.
  if (reader.Key().empty() && reader.SectionName().empty() && !reader.AtEnd()) reader.NextKey();
  std::string key = reader.Key();
  for (;;) {
    if (key.empty()) {  // a section line or the end
      if (reader.AtEnd() || !enter(reader.SectionName())) break;
    } else {
      if (!current) {
        // Keys before any section count as the gradient section, but keys inside an unknown
        // section stop the reading.
        if (!reader.SectionName().empty()) break;  // inside some other section
        enter("gradient");
      }
      TParsedNode* node = current->Nodes.empty() ? nullptr : &current->Nodes.back();
      if (key == "title") {
        parsed.Title = reader.ReadString();
      } else if (key == "comments") {
        parsed.Comments = DecodeComments(reader.ReadString());
      } else if (key == "linked" && !inOpacity) {
        parsed.Linked = reader.ReadBoolean();
      } else if (key == "active") {
        current->Active = reader.ReadBoolean();
      } else if (key == "smooth") {
        current->Smooth = reader.ReadBoolean();
      } else if (key == "rotation" || key == "position") {
        reader.ReadValue(positionCheck);
        current->Rotation = reader.ReadString();
      } else if (key == "index") {
        reader.ReadValue(positionCheck);
        current->Nodes.push_back({reader.ReadString(), std::nullopt, std::nullopt});
        // A linked opacity section may not have more nodes than the colour section.
        if (inOpacity && parsed.Linked && parsed.Colors.Present && current->Nodes.size() > colorCount())
          reader.Fail();
      } else if (key == "color") {
        // A value key needs a preceding index key in the matching section.
        if (inOpacity || !node) reader.Fail();
        reader.ReadValue(colorCheck);
        node->Value = reader.ReadString();
      } else if (key == "opacity" || key == "alpha") {
        if (!inOpacity || !node) reader.Fail();
        reader.ReadValue(opacityCheck);
        node->Value = reader.ReadString();
      } else if (key == "selected") {
        if (!node) reader.Fail();
        // Keys not handled above are skipped.
        node->Selected = reader.ReadBoolean();
      }
    }
    key = reader.NextKey();
  }
  // The text must hold at least one list section.
  if (!parsed.Colors.Present && !parsed.Opacity.Present) reader.Fail();
  // A linked flag without an opacity section is accepted only when the opacity list is to be
  // reset.
  if (parsed.Linked && !parsed.Opacity.Present && !(flags & kGradientReadResetOpacity)) reader.Fail();
  checkPairs();

  // Then commit.
  Change([&] {
    // Positions are set directly from the text, so rotation changes must not move them too.
    TRotationShiftGuard guard(FSuppressRotationShift);
    if (parsed.Title) FTitle = *parsed.Title;
    if (parsed.Comments) FComments = *parsed.Comments;
    // Entry comments replace any comments value from the text.
    if (flags & kGradientReadEntryComments) FComments = reader.Comments();
    const auto apply = [&](TGradientItems& items, const TParsedList& list) {
      if (list.Active) items.FActive = *list.Active;
      // Missing smoothness means smooth, and missing rotation means "0".
      items.FSmooth = list.Smooth.value_or(true);
      reader.ApplyValueText(*items.FRotation, list.Rotation.value_or("0"));
      items.FLastRotation = items.FRotation->Value();
      auto& nodes = items.FNodes;
      // Existing nodes are reused in order; surplus ones go and missing ones are appended with
      // default values.
      if (nodes.size() > list.Nodes.size()) nodes.resize(list.Nodes.size());
      // Reused nodes keep their selection unless the text gives one.
      const std::size_t reused = nodes.size();
      const bool anySelected =
          std::any_of(list.Nodes.begin(), list.Nodes.end(), [](const TParsedNode& n) { return n.Selected.has_value(); });
      for (std::size_t i = 0; i < list.Nodes.size(); ++i) {
        const TParsedNode& read = list.Nodes[i];
        if (i == nodes.size()) {
          if (items.IsOpacity())
            nodes.push_back(std::make_unique<TGradientOpacityNode>(static_cast<TGradientOpacityItems&>(items), 0, 255));
          else
            nodes.push_back(
                std::make_unique<TGradientColorNode>(static_cast<TGradientColorItems&>(items), 0, 0xFF000000u));
        }
        TGradientNode& node = *nodes[i];
        reader.ApplyValueText(node.Position(), read.Position);
        if (items.IsOpacity())
          reader.ApplyValueText(static_cast<TGradientOpacityNode&>(node).Opacity(), read.Value.value_or("255"));
        else
          reader.ApplyValueText(static_cast<TGradientColorNode&>(node).Color(), read.Value.value_or("4278190080"));
        // A node given a selection takes it. Otherwise it is deselected if the text selects any
        // node or if the node is new; a reused node otherwise keeps its selection.
        if (read.Selected)
          node.SetSelected(*read.Selected);
        else if (anySelected || i >= reused)
          node.SetSelected(false);
      }
      // A non-empty list always ends with at least one selected node.
      if (!nodes.empty() && items.SelectedCount() == 0) nodes.front()->SetSelected(true);
      MarkAll(items);
    };
    if (parsed.Colors.Present) apply(*FColorItems, parsed.Colors);
    if (parsed.Opacity.Present) {
      // The link holds only when the colour section was read in the same text.
      FOpacityItems->FLinked = parsed.Colors.Present && parsed.Linked;
      apply(*FOpacityItems, parsed.Opacity);
    } else if (flags & kGradientReadResetOpacity) {
      ResetOpacity();
    } else if (FOpacityItems->FLinked && FOpacityItems->Count() != FColorItems->Count()) {
      // The colour nodes changed under opacity nodes that cannot follow them.
      FOpacityItems->FLinked = false;
    }
    // Always marked, since new colour positions also move linked opacity segments.
    MarkAll(*FOpacityItems);
    // Without this flag the read marks only a level-1 change and records no history step.
    if (flags & kGradientReadRecordStep) NotifyChange(0, caption);
  });
  // Runs after Change, so it also clears the flag that a recorded step just set.
  if (flags & kGradientReadClearModified) FModified = false;
}

void TGradient::ReadText(std::string text, unsigned flags, std::string_view caption) {
  TParReader reader(std::move(text));
  Read(reader, flags, caption);
}

void TGradient::ReadEntry(const std::string& fileName, const std::string& entry, unsigned flags) {
  TParReader reader{TEntryStream(fileName, entry)};
  // Reads with the default caption.
  Read(reader, flags);
}

void TGradient::WriteEntry(const std::string& fileName, const std::string& entry, unsigned flags) {
  const std::string text = Text(flags);
  TFileManager& manager = FileManager();
  TEntryCollection& collection = manager.Open(fileName, true);
  try {
    const int existing = collection.IndexOf(entry);
    // An entry with the same name is replaced, not duplicated.
    if (existing >= 0) collection.DeleteEntry(existing);
    collection.AddEntry(text, entry, TEntryStoreMode::Plain, {});
  } catch (...) {
    // The collection is released on both the error and the normal path.
    manager.Release(collection);
    throw;
  }
  manager.Release(collection);
}

bool TGradient::LoadDefault(const TGradientConfiguration& configuration) {
  // Without a configured file and entry name, the built-in gradient stays.
  if (configuration.DefaultFile.empty() || configuration.DefaultEntry.empty()) return false;
  try {
    ReadEntry(configuration.DefaultFile, configuration.DefaultEntry,
              kGradientReadEntryComments | kGradientReadRecordStep);
    return true;
  } catch (const std::exception&) {
    return false;  // a missing or damaged default leaves the built-in gradient
  }
}

// ---------------------------------------------------------------- history

void TGradient::RecordState(std::string_view caption, int changeId) {
  std::string text = Text(kGradientHistoryFlags);
  // A repeated edit of the same nonzero change id at the top of the history overwrites the last
  // entry, so dragging one node three times leaves one undo step. Index 0 is never overwritten,
  // which keeps the starting state.
  if (changeId != 0 && changeId == FHistoryChangeId && FHistoryIndex == HistoryCount() - 1 && FHistoryIndex > 0) {
    FHistory.back().Text = std::move(text);  // one more edit of the same node
    return;
  }
  FHistory.resize(static_cast<std::size_t>(FHistoryIndex + 1));  // drops the redo states
  // At capacity the oldest entry is dropped to make room.
  if (HistoryCount() == kHistoryCapacity) FHistory.erase(FHistory.begin());
  FHistory.push_back({std::string(caption), std::move(text)});
  FHistoryIndex = HistoryCount() - 1;
  FHistoryChangeId = changeId;
}

const std::string& TGradient::HistoryCaption(int index) const {
  // Throws std::out_of_range for a bad index.
  if (index < 0 || index >= HistoryCount())
    throw std::out_of_range(FormatText("History list index out of range (%d)", index));
  return FHistory[static_cast<std::size_t>(index)].Caption;
}

void TGradient::RestoreState(int index) {
  // The index is not checked here; Undo and Redo check it through CanUndo and CanRedo.
  FHistoryIndex = index;
  // Resets the change id so the next edit does not merge into the restored entry.
  FHistoryChangeId = 0;
  // Flags 0 add no history step, so the restore does not record itself.
  ReadText(FHistory[static_cast<std::size_t>(index)].Text, 0);
}

void TGradient::Undo() {
  if (CanUndo()) RestoreState(FHistoryIndex - 1);
}

void TGradient::Redo() {
  if (CanRedo()) RestoreState(FHistoryIndex + 1);
}

}  // namespace zb
