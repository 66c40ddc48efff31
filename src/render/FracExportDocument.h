#pragma once

// Exporting a document calculated in memory ("Export image"): TFractalExporter fills
// the writers' description from the document and serves the rows of its layer
// images.
//
//   merged rows     the layers merged as the display merges them (32-bit merge, no
//                   background: alpha kept where the layers leave some);
//   layer rows      the non-mask layers from the top: the layer's colours, made
//                   opaque unless the layer is transparent, with the alpha of the
//                   transparent mask layers directly below it multiplied in (the
//                   masks the merge applies to that layer);
//   colour rows     the floating merge, for the iteration data;
//   iteration rows  a layer image's count and index planes (0 where the image keeps
//                   no iteration data).
//
// The document and the images must outlive the exporter, and no calculation may
// resize the images while an export runs (stop it, or wait until it is idle). Export
// runs on the calling thread; Abort may be called from any other. Throws
// EExportError (the writers' errors, and "The layer images do not match the
// document" when an image is missing or not of the document's size).

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "render/FracExport.h"
#include "render/FracExportEXR.h"

namespace zb {

class TCustomFractal;
class TLayer;
class TLayerImage;

// What the writers record of a layer: caption, merge mode, opacity, visibility,
// transparency.
TExportLayerInfo ExportLayerInfoOf(TLayer& layer);

class TFractalExporter : public IIterationRowSource {
 public:
  // The images of the document's own calculation (each layer's TLayerCalculation).
  explicit TFractalExporter(TCustomFractal& document);
  // The images given, one per layer of the document in the layer list's order.
  TFractalExporter(TCustomFractal& document, std::vector<const TLayerImage*> images);
  ~TFractalExporter() override;
  TFractalExporter(const TFractalExporter&) = delete;
  TFractalExporter& operator=(const TFractalExporter&) = delete;

  // Called on the exporting thread with "Exporting %s image" (the format's name) and
  // the writer's progress, 0 to 1.
  void SetOnProgress(std::function<void(const std::string& text, double progress)> onProgress) {
    FOnProgress = std::move(onProgress);
  }
  // Writes the document's current frame in `format` (an image format, or AVI as a
  // one-frame movie). Returns false when aborted (no file is left).
  bool Export(TExportFormat format, const std::string& fileName, const TExportSettings& settings = {});
  // Writes the iteration data (OpenEXR) of the non-mask layers.
  bool ExportIterationData(const std::string& fileName);
  // Stops the running export at its next row; any thread.
  void Abort();

  // The description an export writes with (size, non-mask layer count, frame rate,
  // gamma, resolution, title, author and date of the first credit, comments).
  void Describe(TExportDescription& description);

  // IIterationRowSource
  void BeginFile(int frame, const std::string& fileName) override;
  void GetMergedRow(int y, std::uint8_t* buffer, bool alpha) override;
  TExportLayerInfo GetLayerInfo(int layer) override;
  void GetLayerRow(int layer, int y, std::uint8_t* buffer) override;
  void GetColorRow(int y, float* redGreenBlueAlpha) override;
  void GetIterationRow(int layer, int y, std::uint32_t* counts, float* values) override;

 private:
  struct TMerges;
  bool Run(TExportImage& writer);
  void CheckImages() const;
  // The merges over the layer images (also for rows asked for outside an export).
  void PrepareMerges();

  TCustomFractal& FDocument;
  std::vector<const TLayerImage*> FImages;  // one per document layer
  std::vector<int> FLayers;                 // document index of each non-mask layer
  std::unique_ptr<TMerges> FMerges;         // built by the first row or export
  std::function<void(const std::string&, double)> FOnProgress;
  std::mutex FWriterLock;
  TExportImage* FWriter = nullptr;  // the running writer, under FWriterLock
  bool FAbortRequested = false;     // under FWriterLock
  std::vector<std::uint32_t> FRow;
};

}  // namespace zb
