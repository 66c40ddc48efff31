/*
 * Stores one layer's per-pixel results in one of three planes chosen by the current mode: a 2-byte
 * table index, a 32-bit colour or four floats. Each kind of write is turned into that plane's form
 * through the colour table and the gradient interpolator, and pixels can be read back as 32-bit or
 * float colours. Optional iteration-count and value planes run beside the colours, and Fill,
 * CopyPixels and the anti-aliasing collapse keep them in step. SetSize, SetMode and
 * SetIterationData rebuild planes under the lock. The per-pixel methods take no lock and index
 * through Offset, so they rely on in-range coordinates and a stable size.
 */
#include "engine/FracImage.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <utility>

#include "model/FracGradient.h"

namespace zb {

namespace {

// Clamps to 0..255 and rounds to the nearest value, ties to even under the default rounding mode:
// 0.5 gives 127.5, stored as 128. A NaN fails the first comparison and becomes 0.
std::uint8_t ChannelByte(float value) {
  if (!(value > 0)) return 0;  // also not a number
  if (value >= 1) return 255;
  return static_cast<std::uint8_t>(std::nearbyint(value * 255.0f));
}

}  // namespace

// 2, 4 and 16 bytes match the element sizes of FIndexed, FDirect and FFloating; RowBytes and
// CopyPixels multiply offsets by this.
std::size_t BytesPerPixel(TStorageMode mode) {
  switch (mode) {
    case TStorageMode::Indexed:
      return 2;
    case TStorageMode::Direct:
      return 4;
    case TStorageMode::Floating:
      return 16;
  }
  // A value outside the three enumerators falls back to the indexed size.
  return 2;
}

// Red comes from bits 16..23, green from 8..15, blue from 0..7 and alpha from the top byte. For
// example 0x00FF8000 gives red 1, green 128/255, blue 0 and alpha 0.
TFloatColor ColorToFloats(std::uint32_t color) {
  return {static_cast<float>((color >> 16) & 0xFF) / 255.0f, static_cast<float>((color >> 8) & 0xFF) / 255.0f,
          static_cast<float>(color & 0xFF) / 255.0f, static_cast<float>(color >> 24) / 255.0f};
}

std::uint32_t FloatsToColor(const TFloatColor& color) {
  return static_cast<std::uint32_t>(ChannelByte(color.Blue)) |
         static_cast<std::uint32_t>(ChannelByte(color.Green)) << 8 |
         static_cast<std::uint32_t>(ChannelByte(color.Red)) << 16 |
         static_cast<std::uint32_t>(ChannelByte(color.Alpha)) << 24;
}

// Scales the position to kGradientEntries and wraps the rounded index into range. With 51200
// entries, 1.0 gives 51200, which fmod maps to 0. A position of -0.25 gives -12800; fmod keeps
// -12800, and adding the entry count yields 38400. NaN and infinities skip the fast path, stay
// non-finite after nearbyint, and so return 0.
std::uint16_t GradientIndex(float position) {
  const double scaled = static_cast<double>(position) * kGradientEntries;
  // Below 2^51 adding and removing 1.5 * 2^52 rounds to the nearest integer, ties
  // to even, as nearbyint does, without its call (this runs for every pixel).
  double index = std::fabs(scaled) < 0x1p51 ? (scaled + 0x1.8p52) - 0x1.8p52 : std::nearbyint(scaled);
  // In-range indices, the common case, return without calling fmod.
  if (index >= 0 && index < kGradientEntries) return static_cast<std::uint16_t>(index);
  if (std::isnan(index) || std::isinf(index)) return 0;
  index = std::fmod(index, static_cast<double>(kGradientEntries));
  if (index < 0) index += kGradientEntries;
  return static_cast<std::uint16_t>(index);
}

// On the default 0 x 0 indexed image, Allocate leaves every plane empty.
TLayerImage::TLayerImage() { Allocate(); }

void TLayerImage::SetSize(int width, int height) {
  TScopedLock lock(FLock);
  // Any non-positive dimension empties the image, so -5 x 100 becomes 0 x 0.
  if (width <= 0 || height <= 0) width = height = 0;
  // An unchanged size keeps the pixels; only a real change reallocates and clears.
  if (width == FWidth && height == FHeight) return;
  FWidth = width;
  FHeight = height;
  Allocate();
}

void TLayerImage::SetMode(TStorageMode mode) {
  TScopedLock lock(FLock);
  if (mode == FMode) return;
  FMode = mode;
  Allocate();
}

// Frees every plane, the anti-aliasing buffer included. It then creates zeroed iteration planes
// when they are enabled, and only the plane of the current mode, so a mode switch releases the old
// plane's memory. SetSize and SetMode call it while holding FLock.
void TLayerImage::Allocate() {
  const std::size_t count = static_cast<std::size_t>(FWidth) * static_cast<std::size_t>(FHeight);
  FIndexed.clear();
  FDirect.clear();
  FFloating.clear();
  FAntiAlias.clear();
  FIndexed.shrink_to_fit();
  FDirect.shrink_to_fit();
  FFloating.shrink_to_fit();
  FAntiAlias.shrink_to_fit();
  FCounts.clear();
  FValues.clear();
  FCounts.shrink_to_fit();
  FValues.shrink_to_fit();
  if (FIterationData) {
    FCounts.assign(count, 0);
    FValues.assign(count, 0.0f);
  }
  switch (FMode) {
    case TStorageMode::Indexed:
      FIndexed.assign(count, 0);
      break;
    case TStorageMode::Direct:
      FDirect.assign(count, 0);
      break;
    case TStorageMode::Floating:
      FFloating.assign(count, TFloatColor{});
      break;
  }
  // Fills the new plane with the background slot. In direct and floating modes this reads the
  // colour table, and without a table Slot gives 0.
  Clear();
}

void TLayerImage::Clear() {
  // Iteration data returns to 0 and 0, the values that background pixels carry.
  std::fill(FCounts.begin(), FCounts.end(), 0u);
  std::fill(FValues.begin(), FValues.end(), 0.0f);
  switch (FMode) {
    case TStorageMode::Indexed:
      std::fill(FIndexed.begin(), FIndexed.end(), static_cast<std::uint16_t>(kBackgroundEntry));
      break;
    case TStorageMode::Direct:
      std::fill(FDirect.begin(), FDirect.end(), Slot(kBackgroundEntry));
      break;
    case TStorageMode::Floating:
      std::fill(FFloating.begin(), FFloating.end(), ColorToFloats(Slot(kBackgroundEntry)));
      break;
  }
}

// The cast turns a negative slot into a huge index, so a negative slot, like any slot past the
// table's end, reads as 0 instead of indexing outside FTable.
std::uint32_t TLayerImage::Slot(int slot) const {
  const auto index = static_cast<std::size_t>(slot);
  return index < FTable.size() ? FTable[index] : 0;
}

void TLayerImage::StoreSlot(int x, int y, int slot) {
  const std::size_t at = Offset(x, y);
  switch (FMode) {
    case TStorageMode::Indexed:
      // Indexed mode stores the slot number itself and looks the colour up only when the pixel is
      // read. A later change to the table's contents therefore recolours these pixels, while
      // direct and floating pixels keep the colour they were written with.
      FIndexed[at] = static_cast<std::uint16_t>(slot);
      break;
    case TStorageMode::Direct:
      FDirect[at] = Slot(slot);
      break;
    case TStorageMode::Floating:
      FFloating[at] = SlotColor(slot);
      break;
  }
}

TFloatColor TLayerImage::SlotColor(int slot) const { return ColorToFloats(Slot(slot)); }

TFloatColor TLayerImage::GradientColor(float position) const {
  // Opaque black is the result when no interpolator is set.
  std::array<float, 4> c{0, 0, 0, 1};
  if (FInterpolator != nullptr) c = FInterpolator->Interpolate(position);
  return {c[0], c[1], c[2], c[3]};
}

TFloatColor TLayerImage::FloatColorAt(int x, int y) const {
  if (FMode == TStorageMode::Floating) return FFloating[Offset(x, y)];
  return ColorToFloats(Color32(x, y));
}

void TLayerImage::StoreGradient(int x, int y, float position) {
  const std::size_t at = Offset(x, y);
  switch (FMode) {
    case TStorageMode::Indexed:
      // Indexed and direct images quantise the position to a table index; only a floating image
      // keeps the interpolated colour.
      FIndexed[at] = GradientIndex(position);
      break;
    case TStorageMode::Direct:
      FDirect[at] = Slot(GradientIndex(position));
      break;
    case TStorageMode::Floating:
      FFloating[at] = GradientColor(position);
      break;
  }
}

void TLayerImage::StoreColor(int x, int y, const TFloatColor& color) {
  const std::size_t at = Offset(x, y);
  switch (FMode) {
    case TStorageMode::Indexed:
      // This is only an assert, so when assertions are compiled out the indexed pixel is left
      // unchanged.
      assert(false && "an indexed image receives no direct colours");
      break;
    case TStorageMode::Direct:
      FDirect[at] = FloatsToColor(color);
      break;
    case TStorageMode::Floating:
      FFloating[at] = color;
      break;
  }
}

std::uint32_t TLayerImage::Color32(int x, int y) const {
  const std::size_t at = Offset(x, y);
  switch (FMode) {
    case TStorageMode::Indexed:
      return Slot(FIndexed[at]);
    case TStorageMode::Direct:
      return FDirect[at];
    case TStorageMode::Floating:
      return FloatsToColor(FFloating[at]);
  }
  return 0;
}

// Indexed and floating pixels are converted one by one, while direct pixels are copied as stored.
// The run must stay within the pixel buffer, and a count of 0 or less writes nothing.
void TLayerImage::Colors32(int x, int y, int count, std::uint32_t* out) const {
  if (count <= 0) return;
  const std::size_t at = Offset(x, y);
  const auto n = static_cast<std::size_t>(count);
  switch (FMode) {
    case TStorageMode::Indexed:
      for (std::size_t i = 0; i < n; ++i) out[i] = Slot(FIndexed[at + i]);
      break;
    case TStorageMode::Direct:
      std::copy_n(FDirect.begin() + static_cast<std::ptrdiff_t>(at), n, out);
      break;
    case TStorageMode::Floating:
      for (std::size_t i = 0; i < n; ++i) out[i] = FloatsToColor(FFloating[at + i]);
      break;
  }
}

bool TLayerImage::SameValue(int x1, int y1, int x2, int y2) const {
  const std::size_t a = Offset(x1, y1), b = Offset(x2, y2);
  // With iteration data, two pixels of equal colour still differ when their count or value
  // differs. Floating mode compares with float ==, so a NaN channel never matches and 0.0 matches
  // -0.0.
  if (FIterationData && (FCounts[a] != FCounts[b] || FValues[a] != FValues[b])) return false;
  switch (FMode) {
    case TStorageMode::Indexed:
      return FIndexed[a] == FIndexed[b];
    case TStorageMode::Direct:
      return FDirect[a] == FDirect[b];
    case TStorageMode::Floating:
      return FFloating[a] == FFloating[b];
  }
  return false;
}

void TLayerImage::Fill(int x, int y, int x2, int y2) {
  const std::size_t from = Offset(x, y);
  // The source pixel is read again for each row. When it lies inside the filled area it is
  // overwritten with its own value, so later rows still copy the right one.
  for (int row = y; row < y2; ++row) {
    const std::size_t first = Offset(x, row), last = Offset(x2, row);
    if (FIterationData) {
      std::fill(FCounts.begin() + static_cast<std::ptrdiff_t>(first),
                FCounts.begin() + static_cast<std::ptrdiff_t>(last), FCounts[from]);
      std::fill(FValues.begin() + static_cast<std::ptrdiff_t>(first),
                FValues.begin() + static_cast<std::ptrdiff_t>(last), FValues[from]);
    }
    switch (FMode) {
      case TStorageMode::Indexed:
        std::fill(FIndexed.begin() + static_cast<std::ptrdiff_t>(first),
                  FIndexed.begin() + static_cast<std::ptrdiff_t>(last), FIndexed[from]);
        break;
      case TStorageMode::Direct:
        std::fill(FDirect.begin() + static_cast<std::ptrdiff_t>(first),
                  FDirect.begin() + static_cast<std::ptrdiff_t>(last), FDirect[from]);
        break;
      case TStorageMode::Floating: {
        // The value is copied first so that fill does not read through a reference into the range
        // it is writing.
        const TFloatColor value = FFloating[from];
        std::fill(FFloating.begin() + static_cast<std::ptrdiff_t>(first),
                  FFloating.begin() + static_cast<std::ptrdiff_t>(last), value);
        break;
      }
    }
  }
}

void TLayerImage::CopyPixels(int toX, int toY, int fromX, int fromY, int count) {
  if (count <= 0) return;
  const std::size_t to = Offset(toX, toY), from = Offset(fromX, fromY), n = static_cast<std::size_t>(count);
  // Moves the colour plane as raw bytes, so one path serves every mode; memmove allows overlapping
  // runs.
  const std::size_t bytes = BytesPerPixel();
  std::memmove(RowBytes(toY).data() + static_cast<std::size_t>(toX) * bytes,
               RowBytes(fromY).data() + static_cast<std::size_t>(fromX) * bytes, n * bytes);
  if (FIterationData) {
    std::copy_n(FCounts.begin() + static_cast<std::ptrdiff_t>(from), n,
                FCounts.begin() + static_cast<std::ptrdiff_t>(to));
    std::copy_n(FValues.begin() + static_cast<std::ptrdiff_t>(from), n,
                FValues.begin() + static_cast<std::ptrdiff_t>(to));
  }
}

// The row's span starts width * bytes-per-pixel * y bytes into the current mode's plane. For a
// 100-pixel floating image, row 2 starts at byte 3200 and is 1600 bytes long.
std::span<std::uint8_t> TLayerImage::RowBytes(int y) {
  const std::size_t row = static_cast<std::size_t>(FWidth) * BytesPerPixel();
  std::uint8_t* data = nullptr;
  switch (FMode) {
    case TStorageMode::Indexed:
      data = reinterpret_cast<std::uint8_t*>(FIndexed.data());
      break;
    case TStorageMode::Direct:
      data = reinterpret_cast<std::uint8_t*>(FDirect.data());
      break;
    case TStorageMode::Floating:
      data = reinterpret_cast<std::uint8_t*>(FFloating.data());
      break;
  }
  return {data + row * static_cast<std::size_t>(y), row};
}

std::span<const std::uint8_t> TLayerImage::RowBytes(int y) const {
  // Casting away const only reuses the address arithmetic; the non-const overload writes nothing.
  const auto bytes = const_cast<TLayerImage*>(this)->RowBytes(y);
  return {bytes.data(), bytes.size()};
}

// Reassigns only the iteration planes, zero-filled at the current size; dropping them also
// releases their memory.
void TLayerImage::SetIterationData(bool present) {
  TScopedLock lock(FLock);
  if (present == FIterationData) return;
  FIterationData = present;
  const std::size_t count =
      present ? static_cast<std::size_t>(FWidth) * static_cast<std::size_t>(FHeight) : 0;
  FCounts.assign(count, 0);
  FValues.assign(count, 0.0f);
  if (!present) {
    FCounts.shrink_to_fit();
    FValues.shrink_to_fit();
  }
}

// The buffer covers the squares between grid pixels, so a 640 x 480 floating image gets 639 x 479
// entries. Other modes, and images narrower or shorter than 2 pixels, get none, and
// HasAntiAliasBuffer then reports false.
void TLayerImage::SetAntiAliasBuffer(bool present) {
  TScopedLock lock(FLock);
  FAntiAlias.clear();
  if (present && FMode == TStorageMode::Floating && FWidth > 1 && FHeight > 1)
    FAntiAlias.assign(static_cast<std::size_t>(FWidth - 1) * static_cast<std::size_t>(FHeight - 1),
                      TFloatColor{});
  else
    FAntiAlias.shrink_to_fit();
}

bool TLayerImage::CollapseAntiAliasBuffer() {
  TScopedLock lock(FLock);
  if (FAntiAlias.empty()) return false;
  FFloating = std::move(FAntiAlias);
  // A moved-from vector is left in an unspecified state; assigning {} makes it empty, so
  // HasAntiAliasBuffer turns false. Only floating images get a buffer, so the mode is already
  // floating.
  FAntiAlias = {};
  if (FIterationData) {
    // Row by row towards the front: a row never lands on one not yet moved.
    const std::size_t oldWidth = static_cast<std::size_t>(FWidth), newWidth = oldWidth - 1;
    // Row r moves from offset r * W to r * (W - 1). With W = 4, row 1's first three values go from
    // 4..6 to 3..5. The last row is never copied, and the resize drops it.
    for (std::size_t row = 0; row + 1 < static_cast<std::size_t>(FHeight); ++row) {
      std::copy_n(FCounts.begin() + static_cast<std::ptrdiff_t>(row * oldWidth), newWidth,
                  FCounts.begin() + static_cast<std::ptrdiff_t>(row * newWidth));
      std::copy_n(FValues.begin() + static_cast<std::ptrdiff_t>(row * oldWidth), newWidth,
                  FValues.begin() + static_cast<std::ptrdiff_t>(row * newWidth));
    }
    FCounts.resize(newWidth * static_cast<std::size_t>(FHeight - 1));
    FValues.resize(newWidth * static_cast<std::size_t>(FHeight - 1));
  }
  // Width and height shrink only after the planes are rebuilt, because the offsets above use the
  // old width.
  --FWidth;
  --FHeight;
  return true;
}

}  // namespace zb
