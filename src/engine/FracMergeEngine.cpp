/*
 * Merges a stack of layer rows into one row of colour, either 32-bit or floating. MergeLayersOf
 * captures each layer's flags, opacity and mode, and the fetchers read a TLayerImage row, padding
 * outside pixels with transparent black. MergeTables builds shared 8-bit product and composition
 * tables once. TMergeEngine::MergeRowBuffer goes from the lowest layer that matters up to index 0,
 * the top, swapping two row buffers so that each layer combines with the result below it. Its row
 * operations exist twice: on 32-bit bytes through the tables in TFractalMergeEngine, and on floats
 * in TRenderMergeEngine.
 */
#include "engine/FracMergeEngine.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "codegen/CompRoutines.h"
#include "model/FracLayer.h"

namespace zb {

// ---------------------------------------------------------------- layers and fetching

std::vector<TMergeLayer> MergeLayersOf(const TLayerList& layers) {
  // Entries stay in the list's order, so index 0 remains the top layer, which MergeRowBuffer
  // merges last.
  std::vector<TMergeLayer> result(static_cast<std::size_t>(layers.Count()));
  for (int i = 0; i < layers.Count(); ++i) {
    TLayer& layer = layers.Items(i);
    TMergeLayer& merge = result[static_cast<std::size_t>(i)];
    merge.Visible = layer.Visible();
    merge.Transparent = layer.Transparent();
    merge.Mask = layer.Mask();
    merge.MaskOnly = layer.MaskOnly();
    // Opacity is clamped to 0..100, and a mode number outside the enumeration, such as -1 or
    // Count, falls back to Normal, so BlendMode only ever sees known modes.
    merge.Opacity = std::clamp(layer.Opacity().Value(), 0, 100);
    const int mode = layer.MergeMode().Value();
    merge.Mode = mode >= 0 && mode < static_cast<int>(TMergeMode::Count) ? static_cast<TMergeMode>(mode)
                                                                         : TMergeMode::Normal;
  }
  return result;
}

namespace {

// The columns [first, last) of [x, x + count) that lie inside the image's row y;
// first == last when the row is outside the image.
std::pair<int, int> InsideColumns(const TLayerImage& image, int x, int y, int count) {
  // For a 100-pixel-wide image and count 10: x = -3 gives [3, 10), x = 95 gives [0, 5), and x =
  // 120 gives [0, 0), all padding.
  if (y < 0 || y >= image.Height()) return {0, 0};
  const int first = std::clamp(-x, 0, count);
  const int last = std::clamp(image.Width() - x, first, count);
  return {first, last};
}

}  // namespace

TRowFetch FetchColors32(const TLayerImage& image) {
  // The lambda keeps a reference to the image, so the image must outlive the returned fetcher.
  return [&image](int x, int y, int count, void* row) {
    auto* out = static_cast<std::uint32_t*>(row);
    const auto [first, last] = InsideColumns(image, x, y, count);
    std::fill(out, out + first, 0u);
    // An empty middle run reaches Colors32 with count 0, which writes nothing.
    image.Colors32(x + first, y, last - first, out + first);
    std::fill(out + last, out + count, 0u);
  };
}

TRowFetch FetchFloatColors(const TLayerImage& image) {
  return [&image](int x, int y, int count, void* row) {
    auto* out = static_cast<TFloatColor*>(row);
    const auto [first, last] = InsideColumns(image, x, y, count);
    std::fill(out, out + first, TFloatColor{});
    if (image.Mode() == TStorageMode::Floating) {
      // Only a non-empty run takes the address of FloatAt, since an empty run may start past the
      // row's end. Floating pixels of a row are contiguous, so one memcpy copies them.
      if (last > first)
        std::memcpy(static_cast<void*>(out + first), &image.FloatAt(x + first, y),
                    sizeof(TFloatColor) * static_cast<std::size_t>(last - first));
    } else {
      for (int i = first; i < last; ++i) out[i] = ColorToFloats(image.Color32(x + i, y));
    }
    std::fill(out + last, out + count, TFloatColor{});
  };
}

// ---------------------------------------------------------------- tables

namespace {

TMergeTables BuildTables() {
  TMergeTables t{};
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // a*b/255 never lies halfway between two integers (255 is odd).
      t.Mul[a][b] = static_cast<std::uint8_t>((a * b * 2 + 255) / 510);
      // b = 0 is set directly, which also avoids the zero denominator when a = b = 0.
      if (b == 0) {
        t.Over[a][b] = 0;
      } else {
        // b / (a + b - a*b/255) * 255 = b * 255^2 / (255a + 255b - ab), rounded half up.
        const int numerator = b * 255 * 255;
        const int denominator = 255 * a + 255 * b - a * b;
        t.Over[a][b] = static_cast<std::uint8_t>((2 * numerator + denominator) / (2 * denominator));
      }
    }
  }
  // Mod60 and Div60 let Hsl8ToRgb compute (mx - mn) * (hue mod 60) / 60 by lookup.
  for (std::size_t i = 0; i < t.Mod60.size(); ++i) t.Mod60[i] = static_cast<std::uint16_t>(i % 60);
  for (std::size_t i = 0; i < t.Div60.size(); ++i) t.Div60[i] = static_cast<std::uint16_t>(i / 60);
  return t;
}

}  // namespace

const TMergeTables& MergeTables() {
  // A function-local static is built once, on first use, and the language makes that
  // initialisation thread-safe.
  static const TMergeTables tables = BuildTables();
  return tables;
}

// ---------------------------------------------------------------- row algorithm

void TMergeEngine::SetSize(int width, int height) {
  // Negative sizes become 0. Each row buffer is reallocated, zeroed, at width * FBytesPerPixel
  // bytes. The height is only recorded, since merging works one row at a time. An unchanged size
  // keeps the buffers.
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (width == FWidth && height == FHeight) return;
  for (auto& row : FRows) {
    row.assign(static_cast<std::size_t>(width) * FBytesPerPixel, std::byte{0});
    row.shrink_to_fit();
  }
  FWidth = width;
  FHeight = height;
}

void TMergeEngine::FetchLayerRow(int index, int x, int y, int count, void* row) {
  const TMergeLayer& layer = FLayers[static_cast<std::size_t>(index)];
  // A layer without a row fetcher contributes transparent black.
  if (layer.FetchRow)
    layer.FetchRow(x, y, count, row);
  else
    FillRow(row, 0, 0, 0, 0, count);
}

const void* TMergeEngine::MergeRowBuffer(int x, int y, unsigned flags, TMergeBackground background,
                                         int count) {
  // Each row buffer holds FWidth pixels, so a wider run would not fit.
  if (count < 0 || count > FWidth) throw std::out_of_range("merge row wider than the merge engine");
  const int n = static_cast<int>(FLayers.size());
  auto at = [this](int i) -> const TMergeLayer& { return FLayers[static_cast<std::size_t>(i)]; };
  // Masks are never merged as layers of their own; they act only through the layer they belong to.
  auto shown = [&](int i) { return at(i).Visible && !at(i).Mask; };
  // Masks belong to the nearest non-mask layer above them.
  auto transparentMaskBelow = [&](int i) {
    for (int j = i + 1; j < n && at(j).Mask; ++j)
      if (at(j).Transparent) return true;
    return false;
  };

  // 1. The start layer hides everything below it; without one, the row is merged
  // with alpha from the lowest shown layer.
  int start = -1;
  // The start layer is the topmost layer that is shown, opaque, Normal, at full opacity and
  // without a transparent mask. Nothing below it is ever fetched. For example, if layer 0 is at 50
  // % over an opaque layer 1, layer 1 is the start and layer 2 is skipped.
  for (int i = 0; i < n && start < 0; ++i) {
    const TMergeLayer& layer = at(i);
    if (shown(i) && !layer.Transparent && layer.Mode == TMergeMode::Normal && layer.Opacity >= 100 &&
        !transparentMaskBelow(i))
      start = i;
  }
  bool needsAlpha = false;
  // Without such a layer, the merge starts at the lowest shown layer and keeps alpha unless that
  // layer alone makes the row opaque. When nothing is shown, start stays 0 and shown(0) is false,
  // so needsAlpha becomes true.
  if (start < 0) {
    start = 0;
    for (int i = n - 1; i >= 0; --i) {
      if (shown(i)) {
        start = i;
        break;
      }
    }
    // Nothing shown: the row stays transparent (and shows the background).
    needsAlpha = n == 0 || !shown(start) || at(start).Transparent || transparentMaskBelow(start) ||
                 at(start).Opacity < 100;
    // With no layers at all, -1 keeps the merge loop from running.
    if (n == 0) start = -1;
  }
  // Hidden layers do not count: the start is the bottom when no shown layer lies
  // below it.
  bool startIsBottom = true;
  for (int j = start + 1; j < n; ++j)
    if (shown(j)) startIsBottom = false;

  // 2. Merge from the start layer up to the top.
  bool first = true;
  for (int i = start; i >= 0; --i) {
    if (!shown(i)) continue;
    const TMergeLayer& layer = at(i);
    // The swap makes the previous result the below row and reuses the older buffer for this
    // layer's output. Row(2) is scratch space for a saved copy or a mask row.
    std::swap(FResult, FWork);
    void* out = Row(FResult);
    const void* below = Row(FWork);
    void* saved = Row(2);
    const int opacity = std::clamp(layer.Opacity, 0, 100);
    // Opacity in percent becomes an alpha byte by truncation: 50 % gives 127.
    const int k = opacity * 255 / 100;
    const bool aboveStart = i < start;
    bool hasAlpha = false;

    int maskOnly = -1;
    // With the flag set, the first MaskOnly mask among this layer's masks replaces the layer in
    // the output.
    if ((flags & kMergeShowMaskOnly) != 0) {
      for (int j = i + 1; j < n && at(j).Mask && maskOnly < 0; ++j)
        if (at(j).MaskOnly) maskOnly = j;
    }
    if (maskOnly >= 0) {
      // a. The mask instead of the layer, as grey levels.
      FetchLayerRow(maskOnly, x, y, count, out);
      // The mask's alpha is shown as grey on an opaque pixel, then weakened by the layer's opacity
      // just as the layer itself would be.
      AlphaToGrey(out, count);
      if (opacity < 100) {
        if (needsAlpha) {
          SetAlpha(out, k, count);
          if (!first) Over(below, out, count);
        } else if (!first) {
          Lerp(below, out, k, count);
        }
      }
      first = false;
      continue;
    }

    // b. The layer itself.
    FetchLayerRow(i, x, y, count, out);
    if (needsAlpha) {
      // For a non-Normal mode over a possibly transparent backdrop, the unblended colours are
      // saved first. BlendByBackdrop then mixes them with the blended colours by the backdrop's
      // alpha, so the blend takes effect only where something lies below.
      if (!first && layer.Mode != TMergeMode::Normal) {
        std::memcpy(saved, out, static_cast<std::size_t>(count) * FBytesPerPixel);
        BlendMode(below, out, layer.Mode, count);
        BlendByBackdrop(saved, out, below, count);
      }
      // A transparent layer keeps its own alpha, scaled by opacity. An opaque layer gets alpha k
      // and needs composing only below 100 %.
      if (layer.Transparent) {
        if (opacity < 100 && (aboveStart || startIsBottom)) ScaleAlpha(out, k, count);
        hasAlpha = true;
      } else if (aboveStart || startIsBottom) {
        SetAlpha(out, k, count);
        hasAlpha = opacity < 100;
      } else {
        SetAlpha(out, 255, count);
      }
    } else if (!first) {
      // On an opaque stack, the mode blends with the result below, and opacity then lerps back
      // toward it. Only a transparent layer's own alpha is left for step d.
      BlendMode(below, out, layer.Mode, count);
      if (opacity < 100) Lerp(below, out, k, count);
      hasAlpha = layer.Transparent;
    } else if (background == TMergeBackground::None) {
      // The start layer is opaque here, and because no background step follows, alpha is set to
      // 255 explicitly.
      SetAlpha(out, 255, count);
    }

    // c. Transparent masks directly below multiply the layer's alpha.
    for (int j = i + 1; j < n && at(j).Mask; ++j) {
      if (!at(j).Transparent) continue;
      FetchLayerRow(j, x, y, count, saved);
      // Mask alpha multiplies the layer's alpha, so a layer without alpha of its own first gets
      // 255 and the mask alone decides.
      if (!hasAlpha && !needsAlpha) SetAlpha(out, 255, count);
      ApplyMaskAlpha(out, saved, count);
      hasAlpha = true;
    }

    // d. Over what lies below.
    if (!first && hasAlpha) {
      // Over combines two alphas when the stack may be transparent. OverOpaque treats the row
      // below as opaque and mixes by the layer's alpha only.
      if (needsAlpha)
        Over(below, out, count);
      else
        OverOpaque(below, out, count);
    }
    first = false;
  }

  // 3. Nothing shown: transparent black.
  void* result = Row(FResult);
  // If nothing was shown, the output row was never written, so it is filled here.
  if (first) FillRow(result, 0, 0, 0, 0, count);

  // 4. The background.
  if (needsAlpha && background != TMergeBackground::None) {
    void* back = Row(FWork);
    if (background == TMergeBackground::Checkerboard)
      Checkerboard(back, x, (flags & kMergeSmallChecker) != 0, y, count);
    else
      FillRow(back, 255, 255, 255, 255, count);
    OverOpaque(back, result, count);
    SetAlpha(result, 255, count);  // composed onto an opaque background
  } else if (!needsAlpha && background == TMergeBackground::None) {
    SetAlpha(result, 255, count);
  }
  // The returned pointer points into the engine's row buffers, which the next merge writes again.
  return result;
}

// ---------------------------------------------------------------- 32-bit pixels

namespace {

// Byte offsets of a 32-bit colour.
constexpr int kB = 0, kG = 1, kR = 2, kA = 3;

std::uint8_t* Bytes(void* row) { return static_cast<std::uint8_t*>(row); }
const std::uint8_t* Bytes(const void* row) { return static_cast<const std::uint8_t*>(row); }

}  // namespace

// Integer HSL with hue in 0..359 and saturation and luminance in 0..255. Pure red (255, 0, 0)
// gives luminance 127 and saturation 255 * 255 / 255 = 255; its hue, (255 - 0) * 60 / 255 + 300 =
// 360, wraps to 0. Pure blue gives 180 + 60 = 240.
THsl8 RgbToHsl8(int r, int g, int b) {
  const int mx = std::max({r, g, b});
  const int mn = std::min({r, g, b});
  THsl8 hsl;
  hsl.Luminance = (mx + mn) / 2;
  // Near-black and grey pixels keep THsl8's initial hue and saturation; only luminance is set.
  if (hsl.Luminance == 0 || mx == mn) return hsl;
  const int d = mx - mn;
  hsl.Saturation = hsl.Luminance >= 128 ? d * 255 / (510 - mx - mn) : d * 255 / (mx + mn);
  if (r == mx) {
    if (g == mn) {
      hsl.Hue = (r - b) * 60 / d + 300;
      if (hsl.Hue >= 360) hsl.Hue = 0;
    } else {
      hsl.Hue = 60 - (r - g) * 60 / d;
    }
  } else if (g == mx) {
    hsl.Hue = b == mn ? (g - r) * 60 / d + 60 : 180 - (g - b) * 60 / d;
  } else {
    hsl.Hue = r == mn ? (b - g) * 60 / d + 180 : 300 - (b - r) * 60 / d;
  }
  return hsl;
}

void Hsl8ToRgb(const THsl8& hsl, int& r, int& g, int& b) {
  const TMergeTables& t = MergeTables();
  const int l = hsl.Luminance, s = hsl.Saturation;
  // mx is l + l * s / 255 below luminance 128 and l + s - l * s / 255 from 128 on, and mn mirrors
  // mx around l. For L = 127, S = 255 and hue 0 this gives mx 254, mn 0 and f 0, so the result is
  // (254, 0, 0).
  const int mx = l < 128 ? l * (s + 255) / 255 : l + s - t.Mul[l][s];
  if (mx <= 0) {
    r = g = b = 0;
    return;
  }
  const int mn = 2 * l - mx;
  const int hue = hsl.Hue;
  // f is the rise within the hue's 60-degree sector: (mx - mn) * (hue mod 60) / 60.
  const int f = t.Div60[static_cast<std::size_t>((mx - mn) * t.Mod60[static_cast<std::size_t>(hue)])];
  switch (hue / 60) {
    case 0:
      r = mx, g = mn + f, b = mn;
      break;
    case 1:
      r = mx - f, g = mx, b = mn;
      break;
    case 2:
      r = mn, g = mx, b = mn + f;
      break;
    case 3:
      r = mn, g = mx - f, b = mx;
      break;
    case 4:
      r = mn + f, g = mn, b = mx;
      break;
    // Sector 5, hues 300..359, is handled by the default case.
    default:
      r = mx, g = mn, b = mx - f;
      break;
  }
}

void TFractalMergeEngine::ApplyMaskAlpha(void* layer, const void* mask, int count) {
  std::uint8_t* l = Bytes(layer);
  const std::uint8_t* m = Bytes(mask);
  // Alpha becomes the table product: a layer alpha of 200 under a mask alpha of 128 gives
  // round(200 * 128 / 255) = 100.
  for (int i = 0; i < count; ++i, l += 4, m += 4) l[kA] = FTables.Mul[l[kA]][m[kA]];
}

namespace {

using TMulRow = std::array<std::uint8_t, 256>;

std::uint32_t* Colors(void* row) { return static_cast<std::uint32_t*>(row); }
const std::uint32_t* Colors(const void* row) { return static_cast<const std::uint32_t*>(row); }

// Colour channels keep[below] + take[layer]; the layer's alpha kept. With keep and
// take the table rows of 255 - t and t no sum exceeds 255.
inline std::uint32_t MixColor(const TMulRow& keep, const TMulRow& take, std::uint32_t below,
                              std::uint32_t layer) {
  const auto channel = [&](int shift) {
    return static_cast<std::uint32_t>(keep[below >> shift & 0xFF] + take[layer >> shift & 0xFF]) << shift;
  };
  return (layer & 0xFF000000u) | channel(16) | channel(8) | channel(0);
}

}  // namespace

void TFractalMergeEngine::OverOpaque(const void* below, void* layer, int count) {
  const TMergeTables& t = FTables;
  const std::uint32_t* b = Colors(below);
  std::uint32_t* l = Colors(layer);
  for (int i = 0; i < count; ++i) {
    const std::uint32_t a = l[i] >> 24;
    // A fully opaque pixel stays as it is; a fully transparent one takes the below colours but
    // keeps alpha 0.
    if (a == 255) continue;  // the tables give the layer's colour
    if (a == 0)
      l[i] = (l[i] & 0xFF000000u) | (b[i] & 0x00FFFFFFu);
    else
      l[i] = MixColor(t.Mul[255 - a], t.Mul[a], b[i], l[i]);
  }
}

void TFractalMergeEngine::BlendByBackdrop(const void* saved, void* blended, const void* below, int count) {
  const TMergeTables& t = FTables;
  const std::uint32_t* s = Colors(saved);
  std::uint32_t* l = Colors(blended);
  const std::uint32_t* b = Colors(below);
  // Where the backdrop's alpha is 0, the layer returns to its saved unblended colour; where it is
  // 255, the blended colour stays.
  for (int i = 0; i < count; ++i) {
    const std::uint32_t a = b[i] >> 24;
    l[i] = MixColor(t.Mul[255 - a], t.Mul[a], s[i], l[i]);
  }
}

void TFractalMergeEngine::Over(const void* below, void* layer, int count) {
  const TMergeTables& t = FTables;
  const std::uint32_t* b = Colors(below);
  std::uint32_t* l = Colors(layer);
  for (int i = 0; i < count; ++i) {
    const std::uint32_t a = b[i] >> 24, la = l[i] >> 24;
    // With below alpha 128 and layer alpha 128, the result alpha is 128 + 128 - 64 = 192, and
    // Over[128][128] = 170 takes 170/255 of the layer's colour.
    const std::uint32_t d = t.Over[a][la];
    const std::uint32_t alpha = a + la - t.Mul[a][la];
    l[i] = (MixColor(t.Mul[255 - d], t.Mul[d], b[i], l[i]) & 0x00FFFFFFu) | alpha << 24;
  }
}

void TFractalMergeEngine::ScaleAlpha(void* layer, int k, int count) {
  std::uint8_t* l = Bytes(layer);
  const auto& scale = FTables.Mul[static_cast<std::size_t>(k)];
  // Alpha becomes alpha * k / 255, rounded through table row k.
  for (int i = 0; i < count; ++i, l += 4) l[kA] = scale[l[kA]];
}

void TFractalMergeEngine::Lerp(const void* below, void* layer, int k, int count) {
  // Unlike OverOpaque, the weight is the constant opacity k rather than each pixel's alpha; the
  // layer's alpha is kept.
  const TMulRow& keep = FTables.Mul[static_cast<std::size_t>(255 - k)];
  const TMulRow& take = FTables.Mul[static_cast<std::size_t>(k)];
  const std::uint32_t* b = Colors(below);
  std::uint32_t* l = Colors(layer);
  for (int i = 0; i < count; ++i) l[i] = MixColor(keep, take, b[i], l[i]);
}

void TFractalMergeEngine::AlphaToGrey(void* row, int count) {
  std::uint8_t* p = Bytes(row);
  for (int i = 0; i < count; ++i, p += 4) {
    p[kB] = p[kG] = p[kR] = p[kA];
    p[kA] = 255;
  }
}

void TFractalMergeEngine::Checkerboard(void* row, int x, bool small, int y, int count) {
  auto* out = static_cast<std::uint32_t*>(row);
  // The colour alternates every m columns, and the y term adds m on alternate bands of rows, so
  // those bands start with the other colour. Alpha is 0, which the background step ignores because
  // it mixes by the result's alpha and then sets 255.
  const unsigned m = small ? 4u : 8u;
  const unsigned p = static_cast<unsigned>(x) +
                     (small ? ((static_cast<unsigned>(y) / 2) & 4u) : (static_cast<unsigned>(y) & 8u));
  for (int i = 0; i < count; ++i)
    out[i] = ((p + static_cast<unsigned>(i)) & m) != 0 ? 0x00C0C0C0u : 0x00FFFFFFu;
}

void TFractalMergeEngine::BlendMode(const void* below, void* layer, TMergeMode mode, int count) {
  if (mode == TMergeMode::Normal) return;
  const auto& mul = FTables.Mul;
  const std::uint8_t* b = Bytes(below);
  std::uint8_t* l = Bytes(layer);
  // HSL modes take the chosen components from the layer and the rest from the backdrop. HslAdd
  // adds hues modulo 360 and adds saturation and luminance around 128, clamped. Red, Green and
  // Blue keep only that channel of the layer. Only colour bytes 0..2 change, so alpha is kept in
  // every mode.
  switch (mode) {
    case TMergeMode::Hue:
    case TMergeMode::Saturation:
    case TMergeMode::Color:
    case TMergeMode::Luminance:
    case TMergeMode::HslAdd:
      for (int i = 0; i < count; ++i, b += 4, l += 4) {
        const THsl8 hb = RgbToHsl8(b[kR], b[kG], b[kB]);
        const THsl8 hs = RgbToHsl8(l[kR], l[kG], l[kB]);
        THsl8 mixed = hb;
        switch (mode) {
          case TMergeMode::Hue:
            mixed.Hue = hs.Hue;
            break;
          case TMergeMode::Saturation:
            mixed.Saturation = hs.Saturation;
            break;
          case TMergeMode::Color:
            mixed.Hue = hs.Hue;
            mixed.Saturation = hs.Saturation;
            break;
          case TMergeMode::Luminance:
            mixed.Luminance = hs.Luminance;
            break;
          default:
            mixed.Hue = (hb.Hue + hs.Hue) % 360;
            mixed.Saturation = std::clamp(hb.Saturation + hs.Saturation - 128, 0, 255);
            mixed.Luminance = std::clamp(hb.Luminance + hs.Luminance - 128, 0, 255);
            break;
        }
        int r, g, bl;
        Hsl8ToRgb(mixed, r, g, bl);
        l[kR] = static_cast<std::uint8_t>(r);
        l[kG] = static_cast<std::uint8_t>(g);
        l[kB] = static_cast<std::uint8_t>(bl);
      }
      return;
    case TMergeMode::Red:
    case TMergeMode::Green:
    case TMergeMode::Blue: {
      const int keepS = mode == TMergeMode::Red ? kR : mode == TMergeMode::Green ? kG : kB;
      for (int i = 0; i < count; ++i, b += 4, l += 4)
        for (int c = 0; c < 3; ++c)
          if (c != keepS) l[c] = b[c];
      return;
    }
    default:
      break;
  }
  for (int i = 0; i < count; ++i, b += 4, l += 4) {
    for (int c = 0; c < 3; ++c) {
      const int B = b[c], S = l[c];
      int result;
      switch (mode) {
        case TMergeMode::Multiply:
          result = mul[B][S];
          break;
        case TMergeMode::Screen:
          result = 255 - mul[255 - B][255 - S];
          break;
        case TMergeMode::Overlay:
          // Overlay uses 2 * B * S / 255 for dark backdrops: B = 100 and S = 200 give
          // Mul[200][200] = 157.
          result = B < 128 ? mul[2 * B][S] : 255 - mul[2 * (255 - B)][255 - S];
          break;
        case TMergeMode::SoftLight:
          // SoftLight with S = 0 scales the backdrop by 127/255, about half; the table indices
          // here stay at most 254.
          result = S < 128 ? mul[B][S + 127] : 255 - mul[255 - B][382 - S];
          break;
        case TMergeMode::HardLight:
          result = S < 128 ? mul[2 * S][B] : 255 - mul[2 * (255 - S)][255 - B];
          break;
        case TMergeMode::Darken:
          result = std::min(B, S);
          break;
        case TMergeMode::Lighten:
          result = std::max(B, S);
          break;
        case TMergeMode::Difference:
          result = B > S ? B - S : S - B;
          break;
        case TMergeMode::Addition:
          result = std::min(B + S, 255);
          break;
        case TMergeMode::Subtraction:
          result = std::max(B - S, 0);
          break;
        default:
          result = S;
          break;
      }
      l[c] = static_cast<std::uint8_t>(result);
    }
  }
}

void TFractalMergeEngine::SetAlpha(void* layer, int k, int count) {
  std::uint8_t* l = Bytes(layer);
  for (int i = 0; i < count; ++i, l += 4) l[kA] = static_cast<std::uint8_t>(k);
}

void TFractalMergeEngine::FillRow(void* row, int a, int r, int g, int b, int count) {
  // Packs the channels into one word with alpha on top and blue at the bottom, which on a
  // little-endian machine matches the byte offsets kA and kB.
  const std::uint32_t color = static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(r) << 16 |
                              static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b);
  auto* out = static_cast<std::uint32_t*>(row);
  std::fill(out, out + count, color);
}

// ---------------------------------------------------------------- floating pixels

namespace {

TFloatColor* Floats(void* row) { return static_cast<TFloatColor*>(row); }
const TFloatColor* Floats(const void* row) { return static_cast<const TFloatColor*>(row); }

// Colour channels of l become b * (1 - t) + l * t.
inline void Mix(const TFloatColor& b, TFloatColor& l, float t) {
  const float u = 1 - t;
  l.Red = b.Red * u + l.Red * t;
  l.Green = b.Green * u + l.Green * t;
  l.Blue = b.Blue * u + l.Blue * t;
}

}  // namespace

void TRenderMergeEngine::ApplyMaskAlpha(void* layer, const void* mask, int count) {
  TFloatColor* l = Floats(layer);
  const TFloatColor* m = Floats(mask);
  // Alpha is multiplied directly, without the rounding of the byte table.
  for (int i = 0; i < count; ++i) l[i].Alpha *= m[i].Alpha;
}

void TRenderMergeEngine::OverOpaque(const void* below, void* layer, int count) {
  const TFloatColor* b = Floats(below);
  TFloatColor* l = Floats(layer);
  // Mixes toward the layer by the layer's own alpha, which is left unchanged.
  for (int i = 0; i < count; ++i) Mix(b[i], l[i], l[i].Alpha);
}

void TRenderMergeEngine::BlendByBackdrop(const void* saved, void* blended, const void* below, int count) {
  const TFloatColor* s = Floats(saved);
  TFloatColor* l = Floats(blended);
  const TFloatColor* b = Floats(below);
  // The same backdrop-alpha mix as the 32-bit form, without rounding.
  for (int i = 0; i < count; ++i) Mix(s[i], l[i], b[i].Alpha);
}

void TRenderMergeEngine::Over(const void* below, void* layer, int count) {
  const TFloatColor* b = Floats(below);
  TFloatColor* l = Floats(layer);
  // The composition of the compiled colour routines (compose with full weight).
  for (int i = 0; i < count; ++i) ComposeColors(&b[i].Red, &l[i].Red, 1.0L);
}

void TRenderMergeEngine::ScaleAlpha(void* layer, int k, int count) {
  TFloatColor* l = Floats(layer);
  // Dividing by 255 matches the byte scale, so k = 127 scales alpha by about 0.498.
  const float scale = static_cast<float>(k) / 255;
  for (int i = 0; i < count; ++i) l[i].Alpha *= scale;
}

void TRenderMergeEngine::Lerp(const void* below, void* layer, int k, int count) {
  const TFloatColor* b = Floats(below);
  TFloatColor* l = Floats(layer);
  const float t = static_cast<float>(k) / 255;
  for (int i = 0; i < count; ++i) Mix(b[i], l[i], t);
}

void TRenderMergeEngine::AlphaToGrey(void* row, int count) {
  TFloatColor* p = Floats(row);
  for (int i = 0; i < count; ++i) p[i] = {p[i].Alpha, p[i].Alpha, p[i].Alpha, 1.0f};
}

void TRenderMergeEngine::Checkerboard(void* row, int x, bool small, int y, int count) {
  TFloatColor* out = Floats(row);
  const unsigned m = small ? 4u : 8u;
  const unsigned p = static_cast<unsigned>(x) +
                     (small ? ((static_cast<unsigned>(y) / 2) & 4u) : (static_cast<unsigned>(y) & 8u));
  for (int i = 0; i < count; ++i)
    out[i] = ((p + static_cast<unsigned>(i)) & m) != 0 ? TFloatColor{0.75f, 0.75f, 0.75f, 0.0f}
                                                       : TFloatColor{1.0f, 1.0f, 1.0f, 0.0f};
}

void TRenderMergeEngine::BlendMode(const void* below, void* layer, TMergeMode mode, int count) {
  if (mode == TMergeMode::Normal) return;
  const TFloatColor* b = Floats(below);
  TFloatColor* l = Floats(layer);
  // The merge functions of the compiled code: the same formulas, the layer's alpha kept.
  for (int i = 0; i < count; ++i) MergeColors(static_cast<int>(mode), &b[i].Red, &l[i].Red);
}

void TRenderMergeEngine::SetAlpha(void* layer, int k, int count) {
  TFloatColor* l = Floats(layer);
  const float alpha = static_cast<float>(k) / 255;
  for (int i = 0; i < count; ++i) l[i].Alpha = alpha;
}

void TRenderMergeEngine::FillRow(void* row, int a, int r, int g, int b, int count) {
  // Byte arguments become fractions of 255, so FillRow(row, 255, 255, 255, 255, n) gives opaque
  // white.
  const TFloatColor color{static_cast<float>(r) / 255, static_cast<float>(g) / 255,
                          static_cast<float>(b) / 255, static_cast<float>(a) / 255};
  TFloatColor* out = Floats(row);
  std::fill(out, out + count, color);
}

}  // namespace zb
