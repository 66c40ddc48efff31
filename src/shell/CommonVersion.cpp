#include "shell/CommonVersion.h"

#include <cstdint>

#include "shell/CommonStreams.h"
#include "shell/CommonText.h"

namespace zb {

namespace {

constexpr std::int32_t kVersionMarker = -100;
constexpr std::int32_t kVersionFormat = 1;

}  // namespace

std::string TProgramVersion::Text() const {
  std::string text = FormatText("%d.%d%d", Major, Minor, Release);
  if (Beta != 0) text += FormatText(" beta %d", Beta);
  if (PressPreview) text += " (press preview)";
  return text;
}

TProgramVersion TProgramVersion::Parse(const std::string& text) {
  auto invalid = [&] {
    return EVersionError(FormatText("'%s' is not a valid version number", text.c_str()));
  };
  std::string_view view = TrimBlanks(text);
  std::size_t dot = view.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 9) throw invalid();
  TProgramVersion version;
  for (std::size_t i = 0; i < dot; ++i) {
    if (!IsAsciiDigit(view[i])) throw invalid();
    version.Major = version.Major * 10 + (view[i] - '0');
  }
  if (dot + 1 >= view.size() || !IsAsciiDigit(view[dot + 1])) throw invalid();
  version.Minor = view[dot + 1] - '0';
  if (dot + 2 < view.size() && IsAsciiDigit(view[dot + 2])) version.Release = view[dot + 2] - '0';
  const std::string upper = NameUpper(view);
  std::size_t beta = upper.find("BETA ");
  if (beta != std::string::npos) {
    for (std::size_t i = beta + 5; i < upper.size() && i < beta + 7 && IsAsciiDigit(upper[i]); ++i)
      version.Beta = version.Beta * 10 + (upper[i] - '0');
  }
  version.PressPreview = upper.find("PRESS") != std::string::npos;
  return version;
}

void TProgramVersion::SaveToStream(TStream& stream) const {
  stream.WriteInt32(kVersionMarker);
  stream.WriteInt32(kVersionFormat);
  stream.WriteInt32(Major);
  stream.WriteInt32(Minor);
  stream.WriteInt32(Release);
  stream.WriteInt32(Beta);
  stream.WriteUInt8(PressPreview ? 1 : 0);
}

TProgramVersion TProgramVersion::LoadFromStream(TStream& stream) {
  if (stream.ReadInt32() != kVersionMarker || stream.ReadInt32() != kVersionFormat)
    throw EVersionError("Invalid version number on stream");
  TProgramVersion version;
  version.Major = stream.ReadInt32();
  version.Minor = stream.ReadInt32();
  version.Release = stream.ReadInt32();
  version.Beta = stream.ReadInt32();
  version.PressPreview = stream.ReadUInt8() != 0;
  return version;
}

const TProgramVersion& ProgramVersion() {
  static const TProgramVersion version{kProgramMajorVersion, kProgramMinorVersion, kProgramRelease,
                                       kProgramBeta, false};
  return version;
}

}  // namespace zb
