#include "render/FracExportJPEG.h"

#include <jpeglib.h>

#include <algorithm>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <vector>

namespace zb {

struct TJPEGCompressor::TState {
  jpeg_compress_struct Info{};
  jpeg_error_mgr Error{};
  jpeg_destination_mgr Destination{};
  std::uint8_t Buffer[kBufferSize];
  TSink Sink;
  bool Created = false;
};

namespace {

TJPEGCompressor::TState& StateOf(j_common_ptr info) {
  return *static_cast<TJPEGCompressor::TState*>(info->client_data);
}

[[noreturn]] void RaiseError(j_common_ptr info) {
  char text[JMSG_LENGTH_MAX] = {};
  (*info->err->format_message)(info, text);
  throw EExportError(FormatText("JPEG compression failed: %s", text));
}

void IgnoreMessage(j_common_ptr) {}

void InitDestination(j_compress_ptr info) {
  auto& state = StateOf(reinterpret_cast<j_common_ptr>(info));
  info->dest->next_output_byte = state.Buffer;
  info->dest->free_in_buffer = TJPEGCompressor::kBufferSize;
}

boolean EmptyBuffer(j_compress_ptr info) {
  auto& state = StateOf(reinterpret_cast<j_common_ptr>(info));
  // libjpeg ignores the buffer pointers here: the whole buffer is full.
  state.Sink(state.Buffer, TJPEGCompressor::kBufferSize);
  info->dest->next_output_byte = state.Buffer;
  info->dest->free_in_buffer = TJPEGCompressor::kBufferSize;
  return TRUE;
}

void TerminateDestination(j_compress_ptr info) {
  auto& state = StateOf(reinterpret_cast<j_common_ptr>(info));
  std::size_t used = TJPEGCompressor::kBufferSize - info->dest->free_in_buffer;
  if (used > 0) state.Sink(state.Buffer, used);
}

}  // namespace

TJPEGCompressor::TJPEGCompressor(TSink sink) : FState(std::make_unique<TState>()) {
  TState& s = *FState;
  s.Sink = std::move(sink);
  s.Info.err = jpeg_std_error(&s.Error);
  s.Error.error_exit = RaiseError;
  s.Error.output_message = IgnoreMessage;
  s.Info.client_data = &s;
  jpeg_create_compress(&s.Info);
  s.Created = true;
  s.Destination.init_destination = InitDestination;
  s.Destination.empty_output_buffer = EmptyBuffer;
  s.Destination.term_destination = TerminateDestination;
  s.Info.dest = &s.Destination;
}

TJPEGCompressor::~TJPEGCompressor() {
  if (FState->Created) jpeg_destroy_compress(&FState->Info);
}

void TJPEGCompressor::Start(int width, int height, int quality) {
  jpeg_compress_struct& info = FState->Info;
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, std::clamp(quality, 0, 100), TRUE);
  jpeg_start_compress(&info, TRUE);
}

void TJPEGCompressor::WriteRow(const std::uint8_t* blueGreenRed) {
  JSAMPROW row = const_cast<JSAMPROW>(blueGreenRed);  // libjpeg only reads it
  jpeg_write_scanlines(&FState->Info, &row, 1);
}

void TJPEGCompressor::Finish() { jpeg_finish_compress(&FState->Info); }

// ---------------------------------------------------------------- TExportJPEGImage

void TExportJPEGImage::Validate() {
  TExportImageSequence::Validate();
  const TExportDescription& d = Description();
  if (d.Width > TJPEGCompressor::kMaxDimension || d.Height > TJPEGCompressor::kMaxDimension) {
    RaiseTooLarge("at most 65,500 by 65,500 pixels");
  }
}

void TExportJPEGImage::WriteImage(TStream& file) {
  const TExportDescription& d = Description();
  TJPEGCompressor compressor(
      [&file](const std::uint8_t* data, std::size_t length) { file.Write(data, length); });
  compressor.Start(d.Width, d.Height, d.Settings.Quality);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(d.Width) * 3);
  for (int y = 0; y < d.Height; ++y) {
    Source().GetMergedRow(y, row.data(), false);
    compressor.WriteRow(row.data());
    RowDone(y + 1, d.Height);
  }
  compressor.Finish();
}

}  // namespace zb
