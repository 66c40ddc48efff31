#include "render/FracExportEXR.h"

#include <Imath/half.h>
#include <OpenEXR/IexBaseExc.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStandardAttributes.h>

#include <exception>
#include <memory>
#include <vector>

namespace zb {

namespace {

// OpenEXR's output stream over ours. OpenEXR swallows errors in some places (the
// line offset table written by OutputFile's destructor), so the first failure is
// also kept and raised again once the file object is gone.
class TEXROutputStream : public Imf::OStream {
 public:
  TEXROutputStream(TStream& stream, const std::string& fileName)
      : Imf::OStream(fileName.c_str()), FStream(stream) {}

  void write(const char c[], int n) override {
    try {
      FStream.Write(c, static_cast<std::size_t>(n));
    } catch (...) {
      if (!FFailure) FFailure = std::current_exception();
      throw;
    }
  }
  std::uint64_t tellp() override { return static_cast<std::uint64_t>(FStream.Position()); }
  void seekp(std::uint64_t position) override {
    try {
      FStream.Seek(static_cast<std::int64_t>(position), TSeekOrigin::Begin);
    } catch (...) {
      if (!FFailure) FFailure = std::current_exception();
      throw;
    }
  }
  void RaiseFailure() {
    if (FFailure) std::rethrow_exception(FFailure);
  }

 private:
  TStream& FStream;
  std::exception_ptr FFailure;
};

}  // namespace

std::string TExportIterationData::CountChannel(int layer) {
  return layer == 0 ? std::string("N") : FormatText("Layer%d.N", layer + 1);
}

std::string TExportIterationData::ValueChannel(int layer) {
  return layer == 0 ? std::string("T") : FormatText("Layer%d.T", layer + 1);
}

void TExportIterationData::Validate() {
  TExportImageSequence::Validate();
  if (Description().LayerCount <= 0) {
    throw EExportError(FormatText("Invalid layer count (%d)", Description().LayerCount));
  }
}

void TExportIterationData::WriteImage(TStream& file) {
  const TExportDescription& d = Description();
  const std::size_t width = static_cast<std::size_t>(d.Width);
  const int layers = d.LayerCount;

  Imf::Header header(d.Width, d.Height);
  header.compression() = Imf::ZIP_COMPRESSION;
  for (const char* name : {"R", "G", "B", "A"}) header.channels().insert(name, Imf::Channel(Imf::HALF));
  for (int layer = 0; layer < layers; ++layer) {
    header.channels().insert(CountChannel(layer), Imf::Channel(Imf::UINT));
    header.channels().insert(ValueChannel(layer), Imf::Channel(Imf::FLOAT));
  }
  if (!d.Author.empty()) Imf::addOwner(header, d.Author);
  if (!d.Comments.empty()) Imf::addComments(header, d.Comments);
  const TExportDate& date = d.CreationDate;
  Imf::addCapDate(header, FormatText("%.4d:%.2d:%.2d %.2d:%.2d:%.2d", date.Year, date.Month, date.Day,
                                     date.Hour, date.Minute, date.Second));

  // One row of every channel; each slice has a y stride of 0, so every scan line
  // reads the same buffers and writePixels(1) takes the row filled just before.
  std::vector<float> colors(width * 4);
  std::vector<Imath::half> planes(width * 4);
  std::vector<std::uint32_t> counts(width * static_cast<std::size_t>(layers));
  std::vector<float> values(width * static_cast<std::size_t>(layers));
  Imf::FrameBuffer buffer;
  static const char* const kColorNames[4] = {"R", "G", "B", "A"};
  for (std::size_t c = 0; c < 4; ++c) {
    buffer.insert(kColorNames[c],
                  Imf::Slice(Imf::HALF, reinterpret_cast<char*>(&planes[c]), 4 * sizeof(Imath::half), 0));
  }
  for (int layer = 0; layer < layers; ++layer) {
    std::size_t offset = width * static_cast<std::size_t>(layer);
    buffer.insert(CountChannel(layer),
                  Imf::Slice(Imf::UINT, reinterpret_cast<char*>(&counts[offset]), sizeof(std::uint32_t), 0));
    buffer.insert(ValueChannel(layer),
                  Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(&values[offset]), sizeof(float), 0));
  }

  TEXROutputStream stream(file, FrameFileName(CurrentFrame()));
  try {
    {
      Imf::OutputFile output(stream, header, 0);  // compresses on this thread
      output.setFrameBuffer(buffer);
      for (int y = 0; y < d.Height; ++y) {
        FSource.GetColorRow(y, colors.data());
        for (std::size_t x = 0; x < width; ++x) {
          float alpha = colors[4 * x + 3];
          for (std::size_t c = 0; c < 3; ++c) planes[4 * x + c] = Imath::half(colors[4 * x + c] * alpha);
          planes[4 * x + 3] = Imath::half(alpha);
        }
        for (int layer = 0; layer < layers; ++layer) {
          std::size_t offset = width * static_cast<std::size_t>(layer);
          FSource.GetIterationRow(layer, y, &counts[offset], &values[offset]);
        }
        output.writePixels(1);
        RowDone(y + 1, d.Height);
      }
    }
    stream.RaiseFailure();
  } catch (const Iex::BaseExc& error) {
    stream.RaiseFailure();  // our stream's error, when that was the cause
    throw EExportError(FormatText("OpenEXR: %s", error.what()));
  }
}

}  // namespace zb
