// The gradient sub-command: reads a gradient entry of a gradient file (".zgr") as a
// layer reads its gradient, or a Fractint colour map (".map"), and prints
//
//   INDEX R G B A      for N evenly spaced colour-table entries (--samples N,
//                      default 16; INDEX = k * 51200 / N), channels 0..255
//   R G B A            with --position P (repeatable, 0..1): the interpolated
//                      colour at P as floats in 0..1, one line per position
//
// ENTRY may be left out when the file holds one entry. A text that does not read is
// reported as FILE:LINE:COLUMN: error: TEXT [ENTRY] (exit code 1).

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Commands.h"
#include "library/CompEntries.h"
#include "model/FracGradient.h"
#include "persistence/FracImport.h"
#include "persistence/FracParameters.h"
#include "shell/CommonClasses.h"

namespace zb::app {
namespace {

struct TGradientOptions {
  std::string File;
  std::string Entry;
  int Samples = 16;
  std::vector<double> Positions;
  bool SamplesGiven = false;
};

// A failure of the gradient's file, printed as it is; a usage error (exit code 2)
// after the program's name.
class EGradientFailed : public ECommandFailed {
 public:
  EGradientFailed(const std::string& message, int exitCode)
      : ECommandFailed(message, exitCode, exitCode == 2 ? TReport::Prefixed : TReport::Plain) {}
};

std::string FloatText(float value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// The message on one line (the parameter reader's text breaks after "error").
std::string OneLine(std::string text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (!result.empty() && result.back() != ' ') result += ' ';
      continue;
    }
    if (text[i] == ' ' && !result.empty() && result.back() == ' ') continue;
    result += text[i];
  }
  return result;
}

// The entry to read: the one given, or the only one of the file.
std::string ChooseEntry(const TGradientOptions& options) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(options.File, error))
    throw EGradientFailed(FormatText("Could not open '%s'", options.File.c_str()), 1);
  if (!options.Entry.empty()) return options.Entry;
  TEntryCollection& collection = FileManager().Open(options.File);
  struct TRelease {
    TEntryCollection& Collection;
    ~TRelease() { FileManager().Release(Collection); }
  } release{collection};
  TScopedLock lock(collection.CriticalSection());
  const int count = collection.Count();
  if (count == 1) return collection.Items(0).Name;
  if (count == 0) throw EGradientFailed("'" + options.File + "' holds no entries", 1);
  std::string names;
  for (int i = 0; i < count; ++i) names += (i ? ", " : "") + collection.Items(i).Name;
  throw EGradientFailed(
      "'" + options.File + "' holds " + std::to_string(count) + " entries; name one of " + names, 2);
}

// A colour map (".map"), told by its extension.
bool IsColorMap(const std::string& file) {
  std::string extension = std::filesystem::path(file).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".map";
}

void ReadGradient(const TGradientOptions& options, TGradient& gradient) {
  if (IsColorMap(options.File)) {
    try {
      ImportColorMap(options.File, gradient);
    } catch (const EImportError& error) {
      throw EGradientFailed(error.what(), 1);
    }
    return;
  }
  const std::string entry = ChooseEntry(options);
  try {
    gradient.ReadEntry(options.File, entry, kGradientReadEntryComments | kGradientReadResetOpacity);
  } catch (const EInvalidParFile& error) {
    throw EGradientFailed(options.File + ":" + std::to_string(error.Line()) + ":" +
                              std::to_string(error.Column()) + ": error: " + OneLine(error.what()) + " [" +
                              entry + "]",
                          1);
  }
}

void RunGradient(TCommandContext& context, const TGradientOptions& options) {
  RunCommand(context, [&] {
    TGradient gradient;
    ReadGradient(options, gradient);
    std::string text;
    if (options.Positions.empty() || options.SamplesGiven) {
      const auto table = gradient.ColorTable();
      for (int k = 0; k < options.Samples; ++k) {
        const int index = static_cast<int>(static_cast<std::int64_t>(k) * kGradientEntries / options.Samples);
        const std::uint32_t color = table[static_cast<std::size_t>(index)];
        text += std::to_string(index) + " " + std::to_string((color >> 16) & 255) + " " +
                std::to_string((color >> 8) & 255) + " " + std::to_string(color & 255) + " " +
                std::to_string(color >> 24) + "\n";
      }
    }
    if (!options.Positions.empty()) {
      const TGradientInterpolator interpolator(gradient);
      for (const double position : options.Positions) {
        const std::array<float, 4> color = interpolator.Interpolate(position);
        text += FloatText(color[0]) + " " + FloatText(color[1]) + " " + FloatText(color[2]) + " " +
                FloatText(color[3]) + "\n";
      }
    }
    WriteOut(text);
    return 0;
  });
}

}  // namespace

void RegisterGradientCommand(CLI::App& app, TCommandContext& context) {
  auto options = std::make_shared<TGradientOptions>();
  CLI::App* command = app.add_subcommand("gradient", "Print the colours of a gradient entry");
  command->add_option("FILE", options->File, "Gradient file (.zgr) or colour map (.map)")->required();
  command->add_option("ENTRY", options->Entry, "Gradient entry (may be left out when the file holds one)");
  CLI::Option* samples =
      command->add_option("--samples", options->Samples, "Number of colour-table entries to print")
          ->check(CLI::Range(1, kGradientEntries));
  command
      ->add_option("--position", options->Positions,
                   "Print the interpolated colour at P in 0..1 (repeatable)")
      ->check(CLI::Range(0.0, 1.0));
  command->callback([&context, options, samples] {
    options->SamplesGiven = samples->count() > 0;
    RunGradient(context, *options);
  });
}

}  // namespace zb::app
