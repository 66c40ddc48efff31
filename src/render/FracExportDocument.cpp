/*
 * Connects a fractal document to the export writers: it gathers one image per layer, describes the
 * document to a writer and supplies rows on request. Run builds two merge engines one row high and
 * registers the writer for Abort under a lock. It clears both again when the writer returns or
 * throws. The row getters take merged rows from the engines, and per-layer colours and iteration
 * data straight from the layer images, preparing the merges on first use. Exporter layer numbers
 * count non-mask layers only and map to document layers through FLayers.
 */
#include "render/FracExportDocument.h"

#include <algorithm>
#include <cstring>

#include "engine/FracCalculation.h"
#include "engine/FracImage.h"
#include "engine/FracMergeEngine.h"
#include "model/FracMain.h"
#include "shell/CommonText.h"

namespace zb {

namespace {

constexpr const char* kImagesMismatch = "The layer images do not match the document";

// One entry per document layer in layer order. The entry is null where the calculation is not a
// TLayerCalculation, and CheckImages refuses that.
std::vector<const TLayerImage*> CalculationImages(TCustomFractal& document) {
  std::vector<const TLayerImage*> images;
  TLayerList& layers = document.Layers();
  for (int i = 0; i < layers.Count(); ++i) {
    auto* calculation = dynamic_cast<TLayerCalculation*>(layers.Items(i).Calculation());
    images.push_back(calculation ? &calculation->Image() : nullptr);
  }
  return images;
}

// round(a * b / 255) for bytes.
std::uint32_t MulByte(std::uint32_t a, std::uint32_t b) { return (a * b + 127) / 255; }

}  // namespace

// The two merges of an export: 32-bit for the picture, floating for the data.
struct TFractalExporter::TMerges {
  TFractalMergeEngine Bytes;
  TRenderMergeEngine Floats;
};

TFractalExporter::TFractalExporter(TCustomFractal& document)
    : TFractalExporter(document, CalculationImages(document)) {}

// FLayers collects the indices of non-mask layers; GetLayerRow applies the mask layers that follow
// each one.
TFractalExporter::TFractalExporter(TCustomFractal& document, std::vector<const TLayerImage*> images)
    : FDocument(document), FImages(std::move(images)) {
  TLayerList& layers = FDocument.Layers();
  for (int i = 0; i < layers.Count(); ++i)
    if (!layers.Items(i).Mask()) FLayers.push_back(i);
}

TFractalExporter::~TFractalExporter() = default;

// Requires at least one layer and exactly one image per layer, each non-null and of the document's
// size.
void TFractalExporter::CheckImages() const {
  const int count = FDocument.Layers().Count();
  if (count == 0 || static_cast<int>(FImages.size()) != count) throw EExportError(kImagesMismatch);
  for (const TLayerImage* image : FImages)
    if (image == nullptr || image->Width() != FDocument.Width() || image->Height() != FDocument.Height())
      throw EExportError(kImagesMismatch);
}

void TFractalExporter::Describe(TExportDescription& d) {
  d.Width = FDocument.Width();
  d.Height = FDocument.Height();
  // At least 1, even when every layer is a mask.
  d.LayerCount = std::max<int>(1, static_cast<int>(FLayers.size()));
  // The document is exported as a single frame numbered 1.
  d.FirstFrame = d.LastFrame = 1;
  d.FramesPerSecond = FDocument.Animation().FrameRate();
  d.Gamma = static_cast<double>(FDocument.Gamma().AsExtended());
  d.Resolution = static_cast<double>(FDocument.Resolution().AsExtended());
  d.Title = FDocument.Title();
  // Author and creation date come from the first credit only.
  if (!FDocument.Credits().empty()) {
    d.Author = FDocument.Credits().front().Author;
    d.CreationDate = TExportDate::FromSerial(FDocument.Credits().front().Date);
  }
  d.Comments = FDocument.Comments();
}

bool TFractalExporter::Export(TExportFormat format, const std::string& fileName,
                              const TExportSettings& settings) {
  std::unique_ptr<TExportImage> writer = CreateExportImage(format, *this, fileName);
  Describe(writer->Description());
  writer->Description().Settings = settings;
  // The settings are copied first, so ApplyFormat adjusts the writer's own copy.
  writer->Description().Settings.ApplyFormat(format);
  return Run(*writer);
}

bool TFractalExporter::ExportIterationData(const std::string& fileName) {
  TExportIterationData writer(*this, fileName);
  Describe(writer.Description());
  return Run(writer);
}

void TFractalExporter::PrepareMerges() {
  CheckImages();
  FMerges = std::make_unique<TMerges>();
  const std::vector<TMergeLayer> layers = MergeLayersOf(FDocument.Layers());
  std::vector<TMergeLayer> bytes = layers, floats = layers;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    bytes[i].FetchRow = FetchColors32(*FImages[i]);
    floats[i].FetchRow = FetchFloatColors(*FImages[i]);
  }
  FMerges->Bytes.SetLayers(std::move(bytes));
  FMerges->Floats.SetLayers(std::move(floats));
  // Both merges are one row high, and each MergeRow call produces a single row y.
  FMerges->Bytes.SetSize(FDocument.Width(), 1);
  FMerges->Floats.SetSize(FDocument.Width(), 1);
}

bool TFractalExporter::Run(TExportImage& writer) {
  PrepareMerges();

  const std::string text = FormatText("Exporting %s image", std::string(writer.FormatName()).c_str());
  // Every progress report from the writer is forwarded with the same text.
  if (FOnProgress) writer.SetOnProgress([this, text](double progress) { FOnProgress(text, progress); });
  {
    std::lock_guard<std::mutex> lock(FWriterLock);
    // FWriter lets Abort from another thread reach the running writer. An abort requested before
    // the run is passed on here and the flag cleared.
    FWriter = &writer;
    if (FAbortRequested) writer.Abort();
    FAbortRequested = false;
  }
  // Clears FWriter under the lock and frees the merges when Run leaves, whether by return or by
  // exception.
  struct TRelease {
    TFractalExporter& Exporter;
    ~TRelease() {
      std::lock_guard<std::mutex> lock(Exporter.FWriterLock);
      Exporter.FWriter = nullptr;
      Exporter.FMerges.reset();
    }
  } release{*this};
  if (FOnProgress) FOnProgress(text, 0);
  return writer.Run();
}

void TFractalExporter::Abort() {
  std::lock_guard<std::mutex> lock(FWriterLock);
  // With no writer running, the abort is remembered and applied at the start of the next Run.
  if (FWriter != nullptr)
    FWriter->Abort();
  else
    FAbortRequested = true;
}

void TFractalExporter::BeginFile(int, const std::string&) {}

void TFractalExporter::GetMergedRow(int y, std::uint8_t* buffer, bool alpha) {
  // Prepared here on first use when called outside Run.
  if (!FMerges) PrepareMerges();
  const std::span<const std::uint32_t> row =
      FMerges->Bytes.MergeRow(0, y, 0, TMergeBackground::None, FDocument.Width());
  // Writes each colour from its lowest byte up, 3 bytes per pixel or 4 with alpha, so buffer needs
  // width*3 or width*4 bytes.
  for (const std::uint32_t color : row) {
    *buffer++ = static_cast<std::uint8_t>(color);
    *buffer++ = static_cast<std::uint8_t>(color >> 8);
    *buffer++ = static_cast<std::uint8_t>(color >> 16);
    if (alpha) *buffer++ = static_cast<std::uint8_t>(color >> 24);
  }
}

TExportLayerInfo ExportLayerInfoOf(TLayer& layer) {
  TExportLayerInfo info;
  info.Caption = layer.Caption();
  info.MergeMode = layer.MergeMode().Value();
  info.Opacity = layer.Opacity().Value();
  info.Visible = layer.Visible();
  info.Transparent = layer.Transparent();
  return info;
}

TExportLayerInfo TFractalExporter::GetLayerInfo(int layer) {
  // An out-of-range layer gives default information rather than an error.
  if (layer < 0 || layer >= static_cast<int>(FLayers.size())) return {};
  return ExportLayerInfoOf(FDocument.Layers().Items(FLayers[static_cast<std::size_t>(layer)]));
}

void TFractalExporter::GetLayerRow(int layer, int y, std::uint8_t* buffer) {
  if (!FMerges) PrepareMerges();  // checks the images
  const int width = FDocument.Width();
  if (layer < 0 || layer >= static_cast<int>(FLayers.size())) {
    // An out-of-range layer gives a fully transparent black row of width*4 bytes.
    std::fill(buffer, buffer + static_cast<std::size_t>(width) * 4, std::uint8_t{0});
    return;
  }
  TLayerList& layers = FDocument.Layers();
  const int index = FLayers[static_cast<std::size_t>(layer)];
  FRow.resize(static_cast<std::size_t>(width));
  FImages[static_cast<std::size_t>(index)]->Colors32(0, y, width, FRow.data());
  // Opaque layers get alpha 255 whatever the image holds.
  if (!layers.Items(index).Transparent())
    for (std::uint32_t& color : FRow) color |= 0xFF000000u;
  std::vector<std::uint32_t> mask(static_cast<std::size_t>(width));
  // Walks the mask layers directly after this one and stops at the first non-mask. Each
  // transparent mask multiplies the alpha by its own: 255 and 128 give 128, and 128 and 128 give
  // 64.
  for (int j = index + 1; j < layers.Count() && layers.Items(j).Mask(); ++j) {
    if (!layers.Items(j).Transparent()) continue;
    FImages[static_cast<std::size_t>(j)]->Colors32(0, y, width, mask.data());
    for (std::size_t x = 0; x < FRow.size(); ++x) {
      const std::uint32_t alpha = MulByte(FRow[x] >> 24, mask[x] >> 24);
      FRow[x] = (FRow[x] & 0x00FFFFFFu) | alpha << 24;
    }
  }
  std::memcpy(buffer, FRow.data(), FRow.size() * 4);  // blue, green, red, alpha in memory
}

void TFractalExporter::GetColorRow(int y, float* redGreenBlueAlpha) {
  if (!FMerges) PrepareMerges();
  const std::span<const TFloatColor> row =
      FMerges->Floats.MergeRow(0, y, 0, TMergeBackground::None, FDocument.Width());
  // redGreenBlueAlpha must hold one TFloatColor per pixel of the width.
  std::memcpy(redGreenBlueAlpha, row.data(), row.size() * sizeof(TFloatColor));
}

void TFractalExporter::GetIterationRow(int layer, int y, std::uint32_t* counts, float* values) {
  if (!FMerges) PrepareMerges();  // checks the images
  const int width = FDocument.Width();
  const TLayerImage* image = layer >= 0 && layer < static_cast<int>(FLayers.size())
                                 ? FImages[static_cast<std::size_t>(FLayers[static_cast<std::size_t>(layer)])]
                                 : nullptr;
  // Layers out of range or without iteration data give zero counts and values.
  for (int x = 0; x < width; ++x) {
    const bool data = image != nullptr && image->HasIterationData();
    counts[x] = data ? image->CountAt(x, y) : 0u;
    values[x] = data ? image->ValueAt(x, y) : 0.0f;
  }
}

}  // namespace zb
