#pragma once

// Program version numbers: this program's own, and their text and stream forms.

#include <stdexcept>
#include <string>

namespace zb {

class TStream;

// The program's own version: 1.0 release 0, no beta ("1.00").
inline constexpr int kProgramMajorVersion = 1;
inline constexpr int kProgramMinorVersion = 0;
inline constexpr int kProgramRelease = 0;
inline constexpr int kProgramBeta = 0;

// A malformed version text or stream.
class EVersionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A program version: text form "%d.%d%d" of major, minor and release ("4.03"), then
// " beta %d" for a beta build and " (press preview)" when flagged. Stream form, all
// 32-bit little-endian: marker -100, format 1, major, minor, release, beta, one
// byte for the press flag.
struct TProgramVersion {
  int Major = 0;
  int Minor = 0;
  int Release = 0;
  int Beta = 0;  // 0 for a release
  bool PressPreview = false;

  std::string Text() const;
  // Throws EVersionError "'%s' is not a valid version number".
  static TProgramVersion Parse(const std::string& text);
  void SaveToStream(TStream& stream) const;
  // Throws EVersionError "Invalid version number on stream".
  static TProgramVersion LoadFromStream(TStream& stream);

  bool operator==(const TProgramVersion&) const = default;
};

// This program's version (1.0 release 0, "1.00").
const TProgramVersion& ProgramVersion();

}  // namespace zb
