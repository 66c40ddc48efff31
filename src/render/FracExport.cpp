#include "render/FracExport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "render/FracExportAVI.h"
#include "render/FracExportBitmap.h"
#include "render/FracExportJPEG.h"
#include "render/FracExportPNG.h"
#include "render/FracExportPhotoshop.h"
#include "render/FracExportTIFF.h"
#include "shell/GenSetup.h"

namespace zb {

namespace {

constexpr std::int32_t kExportSettingsVersion = 1;

// Thrown by CheckAbort and caught by Run only; not an error.
struct TExportAbortSignal {};

bool EndsWithExtension(std::string_view fileName, std::string_view extension) {
  return !extension.empty() && fileName.size() >= extension.size() &&
         NamesEqual(fileName.substr(fileName.size() - extension.size()), extension);
}

}  // namespace

// ---------------------------------------------------------------- formats

const TExportFormatInfo& ExportFormatInfo(TExportFormat format) {
  return kExportFormats.at(static_cast<std::size_t>(format));
}

std::optional<TExportFormat> ExportFormatOfIndex(int index) {
  if (index < 0 || index >= static_cast<int>(TExportFormat::Count)) return std::nullopt;
  return static_cast<TExportFormat>(index);
}

std::optional<TExportFormat> ExportFormatOfFile(std::string_view fileName) {
  for (std::size_t i = 0; i < kExportFormats.size(); ++i) {
    if (EndsWithExtension(fileName, kExportFormats[i].Extension) ||
        EndsWithExtension(fileName, kExportFormats[i].OtherExtension)) {
      return static_cast<TExportFormat>(i);
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- settings

void TExportSettings::SetCompressor(std::uint32_t code) {
  if (code != Compressor) Configuration.Data.clear();
  Compressor = code;
}

void TExportSettings::ApplyFormat(TExportFormat format) {
  const TExportFormatInfo& info = ExportFormatInfo(format);
  if (!info.HasLayers) SaveLayers = false;
  if (!info.HasTransparency) SaveTransparency = false;
}

void TExportSettings::SaveToStream(TStream& stream) const {
  stream.WriteInt32(kExportSettingsVersion);
  stream.WriteUInt32(Compressor);
  stream.WriteInt32(FileNumberOffset);
  stream.WriteInt32(KeyFrames);
  stream.WriteInt32(Quality);
  stream.WriteUInt8(SaveLayers ? 1 : 0);
  stream.WriteUInt8(SaveTransparency ? 1 : 0);
  Configuration.SaveToStream(stream);
}

void TExportSettings::LoadFromStream(TStream& stream) {
  if (stream.ReadInt32() != kExportSettingsVersion) throw EExportError("Invalid export settings version");
  TExportSettings loaded;
  loaded.Compressor = stream.ReadUInt32();
  loaded.FileNumberOffset = stream.ReadInt32();
  loaded.KeyFrames = stream.ReadInt32();
  loaded.Quality = stream.ReadInt32();
  loaded.SaveLayers = stream.ReadUInt8() != 0;
  loaded.SaveTransparency = stream.ReadUInt8() != 0;
  loaded.Configuration.LoadFromStream(stream);
  *this = std::move(loaded);
}

void TExportSettings::Serialize(TSettingSerializer& s) {
  int compressor = static_cast<int>(Compressor);
  s.Value("Compressor", compressor, 0);
  std::string configuration = Configuration.Text();
  s.Value("Configuration", configuration, "");
  s.Value("FileNumberOffset", FileNumberOffset, 0);
  s.Value("KeyFrames", KeyFrames, 15);
  s.Value("Quality", Quality, 100);
  s.Value("SaveLayers", SaveLayers, false);
  s.Value("SaveTransparency", SaveTransparency, false);
  Compressor = static_cast<std::uint32_t>(compressor);
  Configuration.SetText(configuration);
  Quality = std::clamp(Quality, 0, 100);
  KeyFrames = std::max(KeyFrames, 1);
}

// ---------------------------------------------------------------- description

TExportDate TExportDate::FromSerial(double days) {
  using namespace std::chrono;
  if (!std::isfinite(days)) days = 0;
  days = std::clamp(days, -600000.0, 3000000.0);  // keeps the year within four digits
  double whole = std::floor(days);
  long seconds = std::lround((days - whole) * 86400.0);
  long dayNumber = static_cast<long>(whole);
  if (seconds >= 86400) {
    seconds -= 86400;
    ++dayNumber;
  }
  sys_days date = sys_days{year{1899} / December / 30} + std::chrono::days{dayNumber};
  year_month_day ymd{date};
  TExportDate result;
  result.Year = static_cast<int>(ymd.year());
  result.Month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  result.Day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  result.Hour = static_cast<int>(seconds / 3600);
  result.Minute = static_cast<int>(seconds / 60 % 60);
  result.Second = static_cast<int>(seconds % 60);
  return result;
}

TExportDate TExportDate::Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

std::string ExportSoftwareText() { return "Zenorbiscape " + ProgramVersion().Text(); }

std::uint32_t PixelsPerMetre(double dotsPerInch) {
  double value = std::round(dotsPerInch * 39.3701);
  if (!(value >= 0)) return 0;
  return value >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

bool IsExportSequence(const TExportDescription& description) {
  return description.FirstFrame > 1 || description.LastFrame > 1 ||
         description.Settings.FileNumberOffset != 0;
}

std::string ExportSequenceFileName(const std::string& fileName, int number) {
  std::size_t slash = fileName.rfind('/');
  std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || dot < nameStart) dot = fileName.size();
  std::string base = fileName.substr(0, dot);
  std::string extension = fileName.substr(dot);
  const char* separator = base.find(' ', nameStart) != std::string::npos ? " " : "-";
  return base + separator + FormatText("%.5d", number) + extension;
}

// ---------------------------------------------------------------- TExportImage

TExportImage::TExportImage(IExportRowSource& source, std::string fileName)
    : FSource(source),
      FFileName(std::move(fileName)),
      FThreadCount(static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))) {}

TExportImage::~TExportImage() = default;

void TExportImage::RaiseTooLarge(const char* limit) const {
  std::string name(FormatName());
  throw EExportError(FormatText("The image is too large for the %s format (%s)", name.c_str(), limit));
}

void TExportImage::Validate() {
  const TExportDescription& d = FDescription;
  if (d.Width <= 0 || d.Height <= 0) {
    throw EExportError(FormatText("Invalid image size (%d by %d pixels)", d.Width, d.Height));
  }
  if (d.FirstFrame > d.LastFrame) {
    throw EExportError(FormatText("Invalid frame range (%d to %d)", d.FirstFrame, d.LastFrame));
  }
  if (WritesLayers() && d.LayerCount <= 0) {
    throw EExportError(FormatText("Invalid layer count (%d)", d.LayerCount));
  }
}

bool TExportImage::Run() {
  FFramesDone = 0;
  FProgress.store(0);
  Validate();
  try {
    Execute();
  } catch (const TExportAbortSignal&) {
    return false;
  } catch (const EFileError& error) {
    // The safe file stream's texts are the writers' texts; only the class differs.
    throw EExportError(error.what());
  }
  FProgress.store(1);
  return true;
}

void TExportImage::CheckAbort() {
  if (FAbort.load()) throw TExportAbortSignal{};
}

void TExportImage::FrameProgress(double fraction) {
  CheckAbort();
  double progress = (FFramesDone + std::clamp(fraction, 0.0, 1.0)) / FrameCount();
  FProgress.store(progress);
  if (FOnProgress) FOnProgress(progress);
}

void TExportImage::FrameDone() {
  ++FFramesDone;
  double progress = static_cast<double>(FFramesDone) / FrameCount();
  FProgress.store(progress);
  if (FOnProgress) FOnProgress(progress);
}

// ---------------------------------------------------------------- TExportImageSequence

std::string TExportImageSequence::FrameFileName(int frame) const {
  const TExportDescription& d = Description();
  if (!IsExportSequence(d)) return FileName();
  return ExportSequenceFileName(FileName(), frame + d.Settings.FileNumberOffset);
}

void TExportImageSequence::Execute() {
  const TExportDescription& d = Description();
  for (int frame = d.FirstFrame; frame <= d.LastFrame; ++frame) {
    FCurrentFrame = frame;
    CheckAbort();
    std::string name = FrameFileName(frame);
    TSafeFileStream file(name, TSafeFileStream::TMode::Create);
    Source().BeginFile(frame, name);
    WriteImage(file);
    CheckAbort();
    file.Close();
    FrameDone();
  }
}

// ---------------------------------------------------------------- factory

std::unique_ptr<TExportImage> CreateExportImage(TExportFormat format, IExportRowSource& source,
                                                std::string fileName) {
  switch (format) {
    case TExportFormat::Bitmap:
      return std::make_unique<TExportBitmapImage>(source, std::move(fileName));
    case TExportFormat::Photoshop:
      return std::make_unique<TExportPhotoshopImage>(source, std::move(fileName));
    case TExportFormat::PNG:
      return std::make_unique<TExportPNGImage>(source, std::move(fileName));
    case TExportFormat::JPEG:
      return std::make_unique<TExportJPEGImage>(source, std::move(fileName));
    case TExportFormat::Targa:
      return std::make_unique<TExportTargaImage>(source, std::move(fileName));
    case TExportFormat::TIFF:
      return std::make_unique<TExportTIFFImage>(source, std::move(fileName));
    case TExportFormat::AVI:
      return std::make_unique<TExportAVIMovie>(source, std::move(fileName));
    case TExportFormat::Count:
      break;
  }
  throw EExportError("Unknown export format");
}

}  // namespace zb
