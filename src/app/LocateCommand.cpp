// The locate sub-command: the exact complex coordinates of pixels of an image at a
// location, the location's three corners, or the location that three corners
// describe. Prints, one item per line,
//
//   pixel X Y RE IM          for each --pixel X,Y (the mapping of the engine, in the
//                            working precision, with all its digits)
//   lefttop RE IM            with --corners (arbitrary precision, the digits the
//   righttop RE IM           magnification needs)
//   rightbottom RE IM
//   center RE IM             with --from-corners LT RT RB
//   magn M / angle A / stretch S / skew K
//   digits N                 the decimal digits the location needs
//
// The working precision follows the digits (up to 16 double, above 20 arbitrary,
// else extended) unless --precision names one. Wrong usage, including a size,
// magnification or stretch that is not positive and corners that span no image,
// exits with code 2.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "animation/AnimClasses.h"
#include "app/Commands.h"
#include "bignum/HugeFPU.h"
#include "bignum/HugeMath.h"
#include "codegen/FracAbstractFormula.h"
#include "model/FracMapping.h"
#include "shell/CommonClasses.h"

namespace zb::app {
namespace {

struct TLocateOptions {
  std::string Size;
  std::string Center = "0/0";
  std::string Magnification = "1";
  std::string Angle = "0";
  std::string Stretch = "1";
  std::string Skew = "0";
  std::string Precision;
  std::vector<std::string> Pixels;
  bool Corners = false;
  std::vector<std::string> FromCorners;
};

// Wrong usage: the message goes to standard error, the exit code is 2.
class EUsage : public ECommandFailed {
 public:
  explicit EUsage(const std::string& message) : ECommandFailed(message, 2) {}
};

int ParseInt(const std::string& text) {
  int value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size())
    throw EUsage("'" + text + "' is no integer");
  return value;
}

long double ParseReal(const std::string& text, const char* what) {
  const std::optional<long double> value = FloatTextToExtended(text);
  if (!value) throw EUsage(std::string(what) + " expects a number, not '" + text + "'");
  return *value;
}

// "A<sep>B" split at the first separator.
std::pair<std::string, std::string> SplitPair(const std::string& text, char separator, const char* option,
                                              const char* form) {
  const std::size_t at = text.find(separator);
  if (at == std::string::npos)
    throw EUsage(std::string(option) + " expects " + form + ", not '" + text + "'");
  return {text.substr(0, at), text.substr(at + 1)};
}

TComplexText ParseComplex(const std::string& text, const char* option) {
  const auto [re, im] = SplitPair(text, '/', option, "RE/IM");
  if (!IsValidFloatText(re) || !IsValidFloatText(im))
    throw EUsage(std::string(option) + " expects RE/IM, not '" + text + "'");
  return {re, im};
}

TLocation ReadLocation(const TLocateOptions& o) {
  TLocation location;
  const TComplexText center = ParseComplex(o.Center, "--center");
  location.CenterReal = center.Real;
  location.CenterImaginary = center.Imaginary;
  const long double magnification = ParseReal(o.Magnification, "--magn");
  if (!(magnification > 0)) throw EUsage("The magnification must be positive, not '" + o.Magnification + "'");
  if (!(magnification <= kMaxMagnification)) throw EUsage("The magnification must not exceed 1e4000");
  const long double stretch = ParseReal(o.Stretch, "--stretch");
  if (!(stretch > 0)) throw EUsage("The stretch must be positive, not '" + o.Stretch + "'");
  if (!(stretch <= kMaxStretch)) throw EUsage("The stretch must not exceed 1e100");
  const long double skew = ParseReal(o.Skew, "--skew");
  if (!(skew > -90 && skew < 90)) throw EUsage("The skew angle must lie between -90 and 90 degrees");
  ParseReal(o.Angle, "--angle");
  location.Magnification = o.Magnification;
  location.Stretch = o.Stretch;
  location.SkewAngle = o.Skew;
  location.RotationAngle = o.Angle;
  return location;
}

// A pixel record of one precision with, at arbitrary precision, its number objects
// and the number processor.
class TLocateRecord {
 public:
  TLocateRecord(TPrecision precision, int digits) : FRecord(precision) {
    if (precision != TPrecision::Arbitrary) return;
    FProcessor = std::make_unique<THugeProcessor>(digits);
    void** cells = &FRecord.HugeVars().Z[0];
    for (int i = 0; i < 11; ++i) {
      FNumbers.push_back(std::make_unique<THugeFloatMath>(digits));
      cells[i] = FNumbers.back().get();
    }
  }
  void* Data() { return FRecord.Data(); }
  THugeProcessor* Processor() { return FProcessor.get(); }
  // Pixel part 0 or 1 with every digit of the working precision.
  std::string PixelText(int part, int digits) {
    switch (FRecord.Precision()) {
      case TPrecision::Double:
        return PrecisionText(FRecord.DoubleVars().Pixel[part], TPrecision::Double);
      case TPrecision::Extended:
        return PrecisionText(FRecord.ExtendedVars().Pixel[part], TPrecision::Extended);
      case TPrecision::Arbitrary:
        break;
    }
    return static_cast<const THugeFloatMath*>(FRecord.HugeVars().Pixel[part])->ToText(digits);
  }

 private:
  TPixelRecord FRecord;
  std::unique_ptr<THugeProcessor> FProcessor;
  std::vector<std::unique_ptr<THugeFloatMath>> FNumbers;
};

std::string Locate(const TLocateOptions& o) {
  const auto [widthText, heightText] = SplitPair(o.Size, 'x', "--size", "WxH");
  const int width = ParseInt(widthText);
  const int height = ParseInt(heightText);
  if (width <= 0 || height <= 0) throw EUsage(FormatText(kInvalidImageSizeText, width, height));
  const int modes = (o.Pixels.empty() ? 0 : 1) + (o.Corners ? 1 : 0) + (o.FromCorners.empty() ? 0 : 1);
  if (modes != 1) throw EUsage("Give exactly one of --pixel, --corners and --from-corners");

  TMapping mapping;
  mapping.SetFullSize(width, height);
  std::string out;
  if (!o.FromCorners.empty()) {
    TCorners corners;
    corners.LeftTop = ParseComplex(o.FromCorners[0], "--from-corners");
    corners.RightTop = ParseComplex(o.FromCorners[1], "--from-corners");
    corners.RightBottom = ParseComplex(o.FromCorners[2], "--from-corners");
    TLocation location;
    try {
      location = CornersToLocation(corners, width, height);
    } catch (const EMappingError& e) {
      throw EUsage(e.what());
    }
    mapping.SetLocation(location);
    out += "center " + location.CenterReal + " " + location.CenterImaginary + "\n";
    out += "magn " + location.Magnification + "\n";
    out += "angle " + location.RotationAngle + "\n";
    out += "stretch " + location.Stretch + "\n";
    out += "skew " + location.SkewAngle + "\n";
    out += "digits " + std::to_string(mapping.Digits()) + "\n";
    return out;
  }

  try {
    mapping.SetLocation(ReadLocation(o));
  } catch (const EMappingError& e) {
    throw EUsage(e.what());
  }
  if (o.Corners) {
    const TCorners& k = mapping.Corners();
    out += "lefttop " + k.LeftTop.Real + " " + k.LeftTop.Imaginary + "\n";
    out += "righttop " + k.RightTop.Real + " " + k.RightTop.Imaginary + "\n";
    out += "rightbottom " + k.RightBottom.Real + " " + k.RightBottom.Imaginary + "\n";
    out += "digits " + std::to_string(mapping.Digits()) + "\n";
    return out;
  }

  TPrecision precision = PrecisionForDigits(mapping.Digits());
  if (o.Precision == "double") precision = TPrecision::Double;
  if (o.Precision == "extended") precision = TPrecision::Extended;
  if (o.Precision == "arbitrary") precision = TPrecision::Arbitrary;
  const int digits = std::max(mapping.Digits(), mapping.WorkDigits());
  mapping.SetPrecision(precision);
  mapping.SetDigitCount(digits);
  TLocateRecord record(precision, digits);
  for (const std::string& pixel : o.Pixels) {
    const auto [xText, yText] = SplitPair(pixel, ',', "--pixel", "X,Y");
    const long double x = ParseReal(xText, "--pixel");
    const long double y = ParseReal(yText, "--pixel");
    if (!std::isfinite(x) || !std::isfinite(y))
      throw EUsage("--pixel expects a finite position, not '" + pixel + "'");
    mapping.Mapper().SetScreenPixel(record.Data(), x, y);
    mapping.MapPixel(record.Data(), record.Processor());
    out += "pixel " + xText + " " + yText + " " + record.PixelText(0, digits) + " " +
           record.PixelText(1, digits) + "\n";
  }
  out += "digits " + std::to_string(mapping.Digits()) + "\n";
  return out;
}

}  // namespace

void RegisterLocateCommand(CLI::App& app, TCommandContext& context) {
  auto options = std::make_shared<TLocateOptions>();
  CLI::App* locate =
      app.add_subcommand("locate", "Map pixels of an image to the complex plane, or corners to a location");
  locate->add_option("--size", options->Size, "Image size WxH")->required();
  locate->add_option("--center", options->Center, "Center RE/IM (default 0/0)");
  locate->add_option("--magn", options->Magnification, "Magnification (default 1)");
  locate->add_option("--angle", options->Angle, "Rotation angle in degrees");
  locate->add_option("--stretch", options->Stretch, "Horizontal stretch");
  locate->add_option("--skew", options->Skew, "Skew angle in degrees");
  locate->add_option("--precision", options->Precision, "Working precision (default: what the digits need)")
      ->check(CLI::IsMember({"double", "extended", "arbitrary"}));
  locate->add_option("--pixel", options->Pixels, "Pixel position X,Y (column, row; repeatable)");
  locate->add_flag("--corners", options->Corners, "Print the three corners");
  locate
      ->add_option("--from-corners", options->FromCorners,
                   "Left top, right top and right bottom corners RE/IM")
      ->expected(3);
  locate->callback([&context, options] {
    RunCommand(context, [&] {
      WriteOut(Locate(*options));
      return 0;
    });
  });
}

}  // namespace zb::app
