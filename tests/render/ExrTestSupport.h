/*
 * Reads an OpenEXR file back into flat per-channel arrays so tests can compare every pixel.
 * ReadExr maps the half-float R, G, B and A channels into one interleaved buffer, and one unsigned
 * count channel and one float value channel into their own arrays. It then reads all the data
 * window's scanlines at once and splits the colours into TExrPixels' separate vectors.
 * TExrPixels::At gives the row-major index that all these arrays share.
 */
#pragma once
// Reading the iteration data files back with the OpenEXR library: every pixel of the
// colour channels and of one layer's count and index channels.

#include <Imath/half.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zb::testing {

// Every vector holds Width*Height entries in row-major order, indexed through At.
struct TExrPixels {
  int Width = 0, Height = 0;
  std::vector<float> Red, Green, Blue, Alpha;  // as stored: colours times alpha
  std::vector<std::uint32_t> Counts;
  std::vector<float> Values;
  // The index is computed in size_t so large images do not overflow int.
  std::size_t At(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(Width) + static_cast<std::size_t>(x);
  }
};

// The defaults read the unprefixed N and T channels. Other layers are picked by their full names,
// for example "Layer2.N".
inline TExrPixels ReadExr(const std::string& fileName, const std::string& countChannel = "N",
                          const std::string& valueChannel = "T") {
  Imf::InputFile file(fileName.c_str());
  const Imath::Box2i window = file.header().dataWindow();
  TExrPixels p;
  // Data window bounds are inclusive, hence the +1: min 0 and max 6 give a width of 7.
  p.Width = window.max.x - window.min.x + 1;
  p.Height = window.max.y - window.min.y + 1;
  const std::size_t pixels = static_cast<std::size_t>(p.Width) * static_cast<std::size_t>(p.Height);
  std::vector<Imath::half> colors(pixels * 4);
  p.Counts.resize(pixels);
  p.Values.resize(pixels);
  const std::size_t width = static_cast<std::size_t>(p.Width);
  Imf::FrameBuffer buffer;
  const char* names[4] = {"R", "G", "B", "A"};
  // Each colour slice starts at its own channel offset within a pixel of four halves. It uses an x
  // stride of four halves and a y stride of a full row, so R, G, B and A interleave in colors.
  for (std::size_t c = 0; c < 4; ++c)
    buffer.insert(names[c], Imf::Slice(Imf::HALF, reinterpret_cast<char*>(&colors[c]),
                                       4 * sizeof(Imath::half), 4 * sizeof(Imath::half) * width));
  buffer.insert(countChannel, Imf::Slice(Imf::UINT, reinterpret_cast<char*>(p.Counts.data()),
                                         sizeof(std::uint32_t), sizeof(std::uint32_t) * width));
  buffer.insert(valueChannel, Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(p.Values.data()), sizeof(float),
                                         sizeof(float) * width));
  file.setFrameBuffer(buffer);
  // OpenEXR fills a frame-buffer channel that is absent from the file with the slice's fill value,
  // which is 0 by default.
  file.readPixels(window.min.y, window.max.y);
  for (std::size_t i = 0; i < pixels; ++i) {
    // Each half converts to float on push_back.
    p.Red.push_back(colors[4 * i]);
    p.Green.push_back(colors[4 * i + 1]);
    p.Blue.push_back(colors[4 * i + 2]);
    p.Alpha.push_back(colors[4 * i + 3]);
  }
  return p;
}

}  // namespace zb::testing
