#pragma once
// Merging the layers of a document into one picture, one row at a time.
//
//   TMergeEngine         the row algorithm shared by both pixel formats: which
//                        layers take part, in which order, and which pixel
//                        operation runs on which row buffer.
//   TFractalMergeEngine  32-bit colours for the display: blue, green, red, alpha
//                        bytes (a uint32_t with blue in the lowest byte); the pixel
//                        operations use the lookup tables below and round like them.
//   TRenderMergeEngine   floating colours for rendering: red, green, blue, alpha
//                        floats in 0..1 (TFloatColor); plain arithmetic, with the
//                        merge modes and the alpha composition of the compiled
//                        colour routines (MergeColors, ComposeColors).
//
// Layers (index 0 is the top one) are a snapshot of their merge settings and a
// row-fetch callback per layer; MergeLayersOf takes the settings from a document's
// layer list. A mask layer is used only by the nearest non-mask layer above it:
// a transparent mask multiplies that layer's alpha by its own, and with flag bit 0
// a mask-only mask is shown instead of the layer, as grey levels of its alpha.
//
// MergeRow(x, y, flags, background, count) returns `count` merged pixels of row y
// from column x. The start layer is the topmost visible, opaque, 100% "normal"
// non-mask layer without a transparent mask under it (everything below it is
// hidden); without one the row is merged with alpha from the lowest visible
// non-mask layer. Backgrounds: none (alpha kept; opaque when no layer needs
// alpha), opaque white, or the checkerboard (8 x 8 squares, or 4-pixel columns
// with flag bit 1) laid under a row that has alpha; a row laid over a background
// is opaque.
//
// An engine is used by one thread at a time (each thread that merges owns one);
// the fetch callbacks run on that thread and must read images that no
// calculation is resizing. The returned row lives until the next MergeRow or
// SetSize. MergeRow throws std::out_of_range when count is negative or exceeds
// the width given to SetSize.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/FracImage.h"

namespace zb {

class TLayerList;

enum class TMergeMode : std::uint8_t {
  Normal,
  Multiply,
  Screen,
  Overlay,
  SoftLight,
  HardLight,
  Darken,
  Lighten,
  Difference,
  Hue,
  Saturation,
  Color,
  Luminance,
  Addition,
  Subtraction,
  HslAdd,
  Red,
  Green,
  Blue,
  Count
};

enum class TMergeBackground : std::uint8_t { None = 0, White = 1, Checkerboard = 2 };

// MergeRow flags.
inline constexpr unsigned kMergeShowMaskOnly = 1;  // a mask-only mask as grey levels
inline constexpr unsigned kMergeSmallChecker = 2;  // checkerboard of 4-pixel columns

// Writes `count` pixels of row y, from column x, into `row` in the engine's pixel
// format (uint32_t colours for TFractalMergeEngine, TFloatColor for
// TRenderMergeEngine).
using TRowFetch = std::function<void(int x, int y, int count, void* row)>;

// One layer as the merge sees it.
struct TMergeLayer {
  bool Visible = true;
  bool Transparent = false;
  bool Mask = false;
  bool MaskOnly = false;
  int Opacity = 100;  // 0..100
  TMergeMode Mode = TMergeMode::Normal;
  TRowFetch FetchRow;
};

// The merge settings of every layer of the list (current values of the animated
// opacity and merge mode); the fetch callbacks are left for the caller.
std::vector<TMergeLayer> MergeLayersOf(const TLayerList& layers);
// Fetch callbacks reading a layer image: as 32-bit colours (Color32, any storage
// mode) or as floating colours (copied in floating mode, else the 32-bit colour
// converted). The image must outlive the callback.
TRowFetch FetchColors32(const TLayerImage& image);
TRowFetch FetchFloatColors(const TLayerImage& image);

// The lookup tables of the 32-bit merge, built once.
struct TMergeTables {
  // round(a * b / 255)
  std::array<std::array<std::uint8_t, 256>, 256> Mul;
  // The share of a colour of alpha b laid over alpha a: round(b / (a + b - a*b/255)
  // * 255), 0 for b = 0.
  std::array<std::array<std::uint8_t, 256>, 256> Over;
  std::array<std::uint16_t, 512> Mod60;
  std::array<std::uint16_t, 16384> Div60;
};
const TMergeTables& MergeTables();

class TMergeEngine {
 public:
  virtual ~TMergeEngine() = default;
  TMergeEngine(const TMergeEngine&) = delete;
  TMergeEngine& operator=(const TMergeEngine&) = delete;

  void SetLayers(std::vector<TMergeLayer> layers) { FLayers = std::move(layers); }
  std::vector<TMergeLayer>& Layers() { return FLayers; }

  // Reallocates the row buffers when the width or height changes.
  void SetSize(int width, int height);
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  std::size_t BytesPerPixel() const { return FBytesPerPixel; }

 protected:
  explicit TMergeEngine(std::size_t bytesPerPixel) : FBytesPerPixel(bytesPerPixel) {}

  // The row algorithm; returns the result buffer.
  const void* MergeRowBuffer(int x, int y, unsigned flags, TMergeBackground background, int count);

  // Pixel operations on `count` pixels. "below" is the accumulated result, "layer"
  // the row being merged (results go there); opacities k are 0..255.
  virtual void ApplyMaskAlpha(void* layer, const void* mask, int count) = 0;
  virtual void OverOpaque(const void* below, void* layer, int count) = 0;
  virtual void BlendByBackdrop(const void* saved, void* blended, const void* below, int count) = 0;
  virtual void Over(const void* below, void* layer, int count) = 0;
  virtual void ScaleAlpha(void* layer, int k, int count) = 0;
  virtual void Lerp(const void* below, void* layer, int k, int count) = 0;
  virtual void AlphaToGrey(void* row, int count) = 0;
  virtual void Checkerboard(void* row, int x, bool small, int y, int count) = 0;
  virtual void BlendMode(const void* below, void* layer, TMergeMode mode, int count) = 0;
  virtual void SetAlpha(void* layer, int k, int count) = 0;
  virtual void FillRow(void* row, int a, int r, int g, int b, int count) = 0;

 private:
  void FetchLayerRow(int index, int x, int y, int count, void* row);
  void* Row(int which) { return FRows[static_cast<std::size_t>(which)].data(); }

  std::vector<TMergeLayer> FLayers;
  std::size_t FBytesPerPixel;
  int FWidth = 0;
  int FHeight = 0;
  // Accumulated result, work row and saved row; the first two swap per layer.
  std::array<std::vector<std::byte>, 3> FRows;
  int FResult = 0;
  int FWork = 1;
};

class TFractalMergeEngine : public TMergeEngine {
 public:
  TFractalMergeEngine() : TMergeEngine(4), FTables(MergeTables()) {}

  std::span<const std::uint32_t> MergeRow(int x, int y, unsigned flags, TMergeBackground background,
                                          int count) {
    return {static_cast<const std::uint32_t*>(MergeRowBuffer(x, y, flags, background, count)),
            static_cast<std::size_t>(count)};
  }

 protected:
  void ApplyMaskAlpha(void* layer, const void* mask, int count) override;
  void OverOpaque(const void* below, void* layer, int count) override;
  void BlendByBackdrop(const void* saved, void* blended, const void* below, int count) override;
  void Over(const void* below, void* layer, int count) override;
  void ScaleAlpha(void* layer, int k, int count) override;
  void Lerp(const void* below, void* layer, int k, int count) override;
  void AlphaToGrey(void* row, int count) override;
  void Checkerboard(void* row, int x, bool small, int y, int count) override;
  void BlendMode(const void* below, void* layer, TMergeMode mode, int count) override;
  void SetAlpha(void* layer, int k, int count) override;
  void FillRow(void* row, int a, int r, int g, int b, int count) override;

 private:
  const TMergeTables& FTables;
};

class TRenderMergeEngine : public TMergeEngine {
 public:
  TRenderMergeEngine() : TMergeEngine(sizeof(TFloatColor)) {}

  std::span<const TFloatColor> MergeRow(int x, int y, unsigned flags, TMergeBackground background,
                                        int count) {
    return {static_cast<const TFloatColor*>(MergeRowBuffer(x, y, flags, background, count)),
            static_cast<std::size_t>(count)};
  }

 protected:
  void ApplyMaskAlpha(void* layer, const void* mask, int count) override;
  void OverOpaque(const void* below, void* layer, int count) override;
  void BlendByBackdrop(const void* saved, void* blended, const void* below, int count) override;
  void Over(const void* below, void* layer, int count) override;
  void ScaleAlpha(void* layer, int k, int count) override;
  void Lerp(const void* below, void* layer, int k, int count) override;
  void AlphaToGrey(void* row, int count) override;
  void Checkerboard(void* row, int x, bool small, int y, int count) override;
  void BlendMode(const void* below, void* layer, TMergeMode mode, int count) override;
  void SetAlpha(void* layer, int k, int count) override;
  void FillRow(void* row, int a, int r, int g, int b, int count) override;
};

// The 32-bit HSL conversion of the merge (hue in degrees 0..359, saturation and
// luminance 0..255), exposed for tests.
struct THsl8 {
  int Hue = 0, Saturation = 0, Luminance = 0;
};
THsl8 RgbToHsl8(int r, int g, int b);
void Hsl8ToRgb(const THsl8& hsl, int& r, int& g, int& b);

}  // namespace zb
