// Exporting a document in memory: the merged picture as Pillow reads it, the
// description from the document, the layer rows with their opacity and masks, the
// iteration data of the layer images, and the refusals.

#include "render/FracExportDocument.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ExportTestSupport.h"
#include "ExrTestSupport.h"
#include "engine/FracImage.h"
#include "model/FracMain.h"

namespace zb {
namespace {

using namespace zb::testing;

// A small 7×5 image keeps every pixel check cheap.
constexpr int kWidth = 7, kHeight = 5;

// Blue, green, red, alpha of a pixel of layer `k`.
std::uint32_t PixelColor(int k, int x, int y) {
  // Packs alpha in the top byte, then red, green, and blue in the low byte, which is B, G, R, A in
  // little-endian memory. For example, k=0, x=1, y=0 gives alpha 40, red 30, green 0 and blue 3.
  const std::uint32_t alpha = static_cast<std::uint32_t>((x * 40 + y * 7 + k * 50) % 256);
  return alpha << 24 | static_cast<std::uint32_t>(x * 30 + k) << 16 |
         static_cast<std::uint32_t>(y * 50) << 8 | static_cast<std::uint32_t>(k * 80 + 3);
}

class ExportDocumentTest : public ::testing::Test {
 protected:
  // Layers from the top; each image direct, with PixelColor of its index.
  void Build(const std::vector<std::string>& captions) {
    // A new document has one layer: the bottom one.
    FDocument.Layers().Items(0).SetCaption(captions.back());
    // The remaining captions are added in reverse, from the bottom up, so captions[0] ends up as
    // Items(0), the top layer.
    for (auto caption = captions.rbegin() + 1; caption != captions.rend(); ++caption)
      FDocument.AddLayer(*caption);
    FDocument.SetImageSize(kWidth, kHeight);
    // FImages[k] pairs with the k-th caption from the top and holds PixelColor(k).
    for (std::size_t k = 0; k < captions.size(); ++k) {
      auto image = std::make_unique<TLayerImage>();
      image->SetMode(TStorageMode::Direct);
      image->SetSize(kWidth, kHeight);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
          image->StoreColor(x, y, ColorToFloats(PixelColor(static_cast<int>(k), x, y)));
      FImages.push_back(std::move(image));
    }
  }
  // The pointers are owned by FImages, so the fixture must outlive any exporter given them.
  std::vector<const TLayerImage*> Images() const {
    std::vector<const TLayerImage*> images;
    for (const auto& image : FImages) images.push_back(image.get());
    return images;
  }

  TTempFolder FFolder;
  TCustomFractal FDocument;
  std::vector<std::unique_ptr<TLayerImage>> FImages;
};

TEST_F(ExportDocumentTest, MergedPictureAndDescription) {
  Build({"Only"});
  // The only layer is made transparent so the PNG keeps the per-pixel alpha.
  FDocument.Layers().Items(0).SetTransparent(true);
  FDocument.SetTitle("Exported");
  FDocument.SetComments("Two words");
  TFractalExporter exporter(FDocument, Images());
  std::vector<std::string> texts;
  double last = -1;
  // Collects every progress text; the last progress value must be exactly 1.0.
  exporter.SetOnProgress([&](const std::string& text, double progress) {
    texts.push_back(text);
    last = progress;
  });
  TExportSettings settings;
  settings.SaveTransparency = true;
  const std::string png = FFolder / "doc.png";
  ASSERT_TRUE(exporter.Export(TExportFormat::PNG, png, settings));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Exporting PNG image");
  EXPECT_EQ(last, 1.0);

  TDecodedImage decoded;
  ASSERT_TRUE(DecodeWithPillow(png, decoded));
  EXPECT_EQ(decoded.Value("size"), "7x5");
  EXPECT_EQ(decoded.Value("mode"), "RGBA");
  int mismatches = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // Pillow returns RGBA, so red is c's bits 16–23 and blue its low byte, the reverse of the
      // packed order.
      const std::uint32_t c = PixelColor(0, x, y);
      const std::uint8_t* p = &decoded.Pixels[(static_cast<std::size_t>(y) * kWidth + x) * 4];
      mismatches +=
          p[0] != (c >> 16 & 0xFF) || p[1] != (c >> 8 & 0xFF) || p[2] != (c & 0xFF) || p[3] != c >> 24;
    }
  EXPECT_EQ(mismatches, 0);

  TExportDescription d;
  exporter.Describe(d);
  EXPECT_EQ(d.Width, kWidth);
  EXPECT_EQ(d.Height, kHeight);
  EXPECT_EQ(d.LayerCount, 1);
  EXPECT_EQ(d.Title, "Exported");
  EXPECT_EQ(d.Comments, "Two words");
  // The test never sets Gamma or Resolution; these values are what the exporter reports for this
  // document.
  EXPECT_EQ(d.Gamma, 2.5);
  EXPECT_EQ(d.Resolution, 300);
}

TEST_F(ExportDocumentTest, LayerRowsAreOpaqueUnlessTransparentAndTakeTheirMasks) {
  Build({"Top", "Mask", "Bottom"});
  TLayerList& layers = FDocument.Layers();
  ASSERT_EQ(layers.Count(), 3);
  ASSERT_EQ(layers.Items(0).Caption(), "Top");
  ASSERT_EQ(layers.Items(2).Caption(), "Bottom");
  layers.Items(1).SetMask(true);  // transparent; it masks the layer above it
  layers.Items(0).SetTransparent(false);
  layers.Items(2).SetTransparent(true);
  TFractalExporter exporter(FDocument, Images());
  TExportDescription d;
  exporter.Describe(d);
  // The mask layer is not exported, which leaves two layers: export index 0 is Top and index 1 is
  // Bottom.
  EXPECT_EQ(d.LayerCount, 2);
  EXPECT_EQ(exporter.GetLayerInfo(0).Caption, "Top");
  EXPECT_EQ(exporter.GetLayerInfo(1).Caption, "Bottom");
  EXPECT_TRUE(exporter.GetLayerInfo(1).Transparent);

  std::vector<std::uint8_t> row(kWidth * 4);
  for (int y = 0; y < kHeight; ++y) {
    exporter.GetLayerRow(0, y, row.data());
    for (int x = 0; x < kWidth; ++x) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      const std::uint32_t c = PixelColor(0, x, y), mask = PixelColor(1, x, y) >> 24;
      const std::uint8_t* p = &row[static_cast<std::size_t>(x) * 4];
      EXPECT_EQ(p[0], c & 0xFF);
      EXPECT_EQ(p[2], c >> 16 & 0xFF);
      // Top is not transparent, so its alpha would be 255 and is scaled by the mask's alpha with
      // rounding. (255*m + 127) / 255 equals m for every m in 0..255.
      EXPECT_EQ(p[3], (255 * mask + 127) / 255);  // opaque, times the mask's alpha
    }
    exporter.GetLayerRow(1, y, row.data());
    for (int x = 0; x < kWidth; ++x) {
      const std::uint32_t c = PixelColor(2, x, y);
      // Bottom is transparent and unmasked, so its row bytes equal PixelColor(2) in memory order.
      EXPECT_EQ(std::memcmp(&row[static_cast<std::size_t>(x) * 4], &c, 4), 0) << x << "," << y;
    }
  }
}

TEST_F(ExportDocumentTest, IterationDataOfTheLayerImages) {
  Build({"Top", "Bottom"});
  // Only the top layer keeps iteration data, so the second layer's counts read back as 0.
  FImages[0]->SetIterationData(true);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      FImages[0]->StoreIterations(x, y, static_cast<std::uint32_t>(1000 * y + x), static_cast<float>(x) / 8);
  TFractalExporter exporter(FDocument, Images());
  const std::string exr = FFolder / "doc.exr";
  ASSERT_TRUE(exporter.ExportIterationData(exr));
  // The second layer's channels carry the "Layer2." prefix; the top layer uses the unprefixed
  // defaults.
  const TExrPixels top = ReadExr(exr), bottom = ReadExr(exr, "Layer2.N", "Layer2.T");
  ASSERT_EQ(top.Width, kWidth);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      EXPECT_EQ(top.Counts[top.At(x, y)], static_cast<std::uint32_t>(1000 * y + x));
      EXPECT_EQ(top.Values[top.At(x, y)], static_cast<float>(x) / 8);
      EXPECT_EQ(bottom.Counts[bottom.At(x, y)], 0u);  // no data kept
    }
}

TEST_F(ExportDocumentTest, RefusesImagesThatDoNotMatchAndAbortsLeavingNoFile) {
  Build({"Top", "Bottom"});
  std::vector<const TLayerImage*> images = Images();
  // With one image short of the layer count, Export must throw.
  images.pop_back();
  TFractalExporter missing(FDocument, images);
  EXPECT_THROW(missing.Export(TExportFormat::Bitmap, FFolder / "a.bmp"), EExportError);
  // An image one row taller than the document must also be refused.
  FImages[1]->SetSize(kWidth, kHeight + 1);
  TFractalExporter wrongSize(FDocument, Images());
  EXPECT_THROW(wrongSize.Export(TExportFormat::Bitmap, FFolder / "a.bmp"), EExportError);
  // Without a calculation the document has no images.
  TFractalExporter uncalculated(FDocument);
  EXPECT_THROW(uncalculated.ExportIterationData(FFolder / "a.exr"), EExportError);
  // The size is restored so the abort check below runs with matching images.
  FImages[1]->SetSize(kWidth, kHeight);

  TFractalExporter aborted(FDocument, Images());
  // Aborting before Export makes the next Export return false without leaving any file in the
  // folder.
  aborted.Abort();
  EXPECT_FALSE(aborted.Export(TExportFormat::TIFF, FFolder / "a.tif"));
  EXPECT_TRUE(FolderFiles(FFolder.Path()).empty());
  EXPECT_TRUE(aborted.Export(TExportFormat::TIFF, FFolder / "a.tif"));  // the abort was used up
}

}  // namespace
}  // namespace zb
