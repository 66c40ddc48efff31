#pragma once

// Iteration data for deep-zoom tools: OpenEXR files beside the picture.

#include <cstdint>
#include <string>

#include "render/FracExport.h"

namespace zb {

// A row source that also serves the floating colors and each layer's iteration plane.
// Same threading and row rules as IExportRowSource.
class IIterationRowSource : public IExportRowSource {
 public:
  // Row y of the merged image: width pixels of red, green, blue, alpha floats, 0..1,
  // the colors not multiplied by alpha.
  virtual void GetColorRow(int y, float* redGreenBlueAlpha) = 0;
  // Row y of layer k: per pixel the iteration count (inside pixels hold the maximum)
  // and the coloring's value before the gradient.
  virtual void GetIterationRow(int layer, int y, std::uint32_t* counts, float* values) = 0;
};

// OpenEXR scan-line file, zip compression (16 rows per block), written row by row:
//   R, G, B, A  half   the merged color, red, green and blue multiplied by alpha (the
//                      convention of OpenEXR)
//   N           uint   the first layer's iteration count
//   T           float  the first layer's value before the gradient
//   LayerK.N, LayerK.T for layer K = 2 ... of Description().LayerCount
// and the attributes owner (author), comments and capDate (creation date) when set.
// Frame sequences are named as for the image writers. OpenEXR's own errors become
// EExportError with their text.
class TExportIterationData : public TExportImageSequence {
 public:
  TExportIterationData(IIterationRowSource& source, std::string fileName)
      : TExportImageSequence(source, std::move(fileName)), FSource(source) {}

  std::string_view FormatName() const override { return "OpenEXR"; }
  bool HasTransparency() const override { return true; }

  // The channel names of layer k (0-based): "N" and "T" for the first layer.
  static std::string CountChannel(int layer);
  static std::string ValueChannel(int layer);

 protected:
  void Validate() override;
  void WriteImage(TStream& file) override;

 private:
  IIterationRowSource& FSource;
};

}  // namespace zb
