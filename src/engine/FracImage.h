#pragma once
// The stored result of one layer: one value per pixel in one of three storage
// modes, and the three ways a pixel's result is written.
//
//   Indexed   2 bytes: an index into the layer's colour table (0..51199 gradient
//             positions, 51200 inside solid, 51201 outside solid, 51202
//             background, 51203 + i solid colour of transformation i).
//   Direct    4 bytes: a 32-bit colour, blue in the lowest byte, then green, red,
//             alpha.
//   Floating  16 bytes: red, green, blue, alpha as floats in 0..1.
//
// Writing a result:
//   StoreSlot(s)      indexed s; direct table[s]; floating table[s] / 255.
//   StoreGradient(p)  indexed round(p * 51200) mod 51200 (nearest, ties to even);
//                     direct table[that index]; floating the interpolated colour at
//                     p, so floating images keep the gradient's full precision.
//   StoreColor(c)     direct round(channel * 255) per byte (clamped to 0..255);
//                     floating the floats. An indexed image never receives direct
//                     colours (a precondition).
// Reading back as 32 bits: indexed table[index], direct the colour, floating the
// floats converted to bytes as StoreColor does.
//
// Iteration data (SetIterationData, off by default so that a normal calculation
// pays nothing for it): two more planes beside the colours, per pixel the iteration
// count N (inside pixels hold the maximum, 0 where no formula ran) and the
// coloring's index T before the transfer function and the gradient. The calculation
// stores them with each result (StoreIterations); Fill, CopyPixels and the
// anti-aliasing collapse carry both planes along, and SameValue compares them too, so that guessing
// never guesses a pixel whose data would differ. Background pixels hold 0 and 0.
//
// Sizing and mode changes (SetSize, SetMode) reallocate the buffer and fill every
// pixel with the background slot 51202; they take the image's lock and must not
// run while a calculation writes. Pixel access is lock-free: calculation threads
// each write their own strip. The colour table and the interpolator are borrowed
// and must outlive the image (or be replaced before they go).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "shell/CommonClasses.h"

namespace zb {

class TGradientInterpolator;

enum class TStorageMode : std::uint8_t { Indexed = 0, Direct = 1, Floating = 2 };

struct TFloatColor {
  float Red = 0, Green = 0, Blue = 0, Alpha = 0;
  bool operator==(const TFloatColor&) const = default;
};

// Bytes of one pixel in a mode: 2, 4 or 16.
std::size_t BytesPerPixel(TStorageMode mode);
// A 32-bit colour as floats (each byte / 255) and back (round(f * 255) clamped,
// not-a-number read as 0).
TFloatColor ColorToFloats(std::uint32_t color);
std::uint32_t FloatsToColor(const TFloatColor& color);
// The colour-table index of a gradient position: round(p * 51200) mod 51200,
// ties to even; a position that is not a number gives 0.
std::uint16_t GradientIndex(float position);

class TLayerImage {
 public:
  TLayerImage();
  TLayerImage(const TLayerImage&) = delete;
  TLayerImage& operator=(const TLayerImage&) = delete;

  // The layer's colour table (kColorTableSize entries) and gradient interpolator.
  // Without a table every slot reads as 0; without an interpolator floating
  // gradient results are opaque black.
  void SetColorTable(std::span<const std::uint32_t> table) { FTable = table; }
  void SetInterpolator(const TGradientInterpolator* interpolator) { FInterpolator = interpolator; }

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  int HalfWidth() const { return FWidth / 2; }
  int HalfHeight() const { return FHeight / 2; }
  TStorageMode Mode() const { return FMode; }
  std::size_t BytesPerPixel() const { return zb::BytesPerPixel(FMode); }

  // Reallocate and fill with the background (see the file comment); nothing happens
  // when neither changes. A size that is not positive becomes 0 x 0.
  void SetSize(int width, int height);
  void SetMode(TStorageMode mode);
  // Fills every pixel with the background slot.
  void Clear();

  // (x, y) must lie inside the image.
  void StoreSlot(int x, int y, int slot);
  void StoreGradient(int x, int y, float position);
  void StoreColor(int x, int y, const TFloatColor& color);
  // The iteration data of (x, y); only with iteration data.
  void StoreIterations(int x, int y, std::uint32_t count, float value) {
    FCounts[Offset(x, y)] = count;
    FValues[Offset(x, y)] = value;
  }
  std::uint32_t CountAt(int x, int y) const { return FCounts[Offset(x, y)]; }
  float ValueAt(int x, int y) const { return FValues[Offset(x, y)]; }
  std::uint32_t Color32(int x, int y) const;
  // Color32 of `count` pixels of row y from column x (all inside the image).
  void Colors32(int x, int y, int count, std::uint32_t* out) const;
  // A result as floating colour, as a floating image stores it: a slot's table
  // colour / 255, a gradient position's interpolated colour.
  TFloatColor SlotColor(int slot) const;
  TFloatColor GradientColor(float position) const;
  // The stored value of (x, y) as floats in any mode (FloatAt when floating).
  TFloatColor FloatColorAt(int x, int y) const;

  // Raw stored values, for the drawing methods and the resume stream.
  std::uint16_t IndexAt(int x, int y) const { return FIndexed[Offset(x, y)]; }
  std::uint32_t DirectAt(int x, int y) const { return FDirect[Offset(x, y)]; }
  const TFloatColor& FloatAt(int x, int y) const { return FFloating[Offset(x, y)]; }
  // Equal raw stored values (all four floats in floating mode).
  bool SameValue(int x1, int y1, int x2, int y2) const;
  // Copies the stored value of (x, y) into every pixel of [x, x2) x [y, y2).
  void Fill(int x, int y, int x2, int y2);
  // Copies the stored values of `count` pixels from (fromX, fromY) on to (toX, toY)
  // on (both runs inside the image; in one row they must not overlap).
  void CopyPixels(int toX, int toY, int fromX, int fromY, int count);
  // The stored bytes of one row (width * BytesPerPixel bytes).
  std::span<std::uint8_t> RowBytes(int y);
  std::span<const std::uint8_t> RowBytes(int y) const;

  // Adds (true) or drops the iteration planes, filled with 0; they follow every size
  // change from then on. Takes the image's lock.
  void SetIterationData(bool present);
  bool HasIterationData() const { return FIterationData; }

  // The anti-aliasing buffer of (width - 1) x (height - 1) floating pixels, in
  // floating mode only; dropped by every size or mode change.
  void SetAntiAliasBuffer(bool present);
  bool HasAntiAliasBuffer() const { return !FAntiAlias.empty(); }
  TFloatColor& AntiAliasAt(int x, int y) {
    return FAntiAlias[static_cast<std::size_t>(y) * static_cast<std::size_t>(FWidth - 1) +
                      static_cast<std::size_t>(x)];
  }
  const TFloatColor& AntiAliasAt(int x, int y) const {
    return FAntiAlias[static_cast<std::size_t>(y) * static_cast<std::size_t>(FWidth - 1) +
                      static_cast<std::size_t>(x)];
  }
  // Replaces the grid by the anti-aliased image: the image becomes (width - 1) x
  // (height - 1) floating pixels holding the buffer, which is gone; the iteration
  // planes keep their first width - 1 columns and height - 1 rows (the anti-aliasing
  // pass stores each square's data at its top-left grid pixel). Without a buffer
  // nothing changes and the result is false. Takes the image's lock.
  bool CollapseAntiAliasBuffer();

  TCriticalSection& Lock() { return FLock; }

 private:
  std::size_t Offset(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(FWidth) + static_cast<std::size_t>(x);
  }
  std::uint32_t Slot(int slot) const;
  void Allocate();

  mutable TCriticalSection FLock;
  int FWidth = 0;
  int FHeight = 0;
  TStorageMode FMode = TStorageMode::Indexed;
  std::vector<std::uint16_t> FIndexed;
  std::vector<std::uint32_t> FDirect;
  std::vector<TFloatColor> FFloating;
  std::vector<TFloatColor> FAntiAlias;
  bool FIterationData = false;
  std::vector<std::uint32_t> FCounts;
  std::vector<float> FValues;
  std::span<const std::uint32_t> FTable;
  const TGradientInterpolator* FInterpolator = nullptr;
};

}  // namespace zb
