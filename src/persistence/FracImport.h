#pragma once

// Import of Fractint's files: colour maps (".map", 256 lines of red, green and blue)
// and colour strings become gradients; parameter entries (".par") become one-layer
// documents (TFractintImporter).
//
// Colours to nodes. Fractint colour k sits at gradient position k * 399 / 255 rounded
// down (FractintColorPosition). The 256 colours are reduced to linear colour nodes
// there: a run of colours stays between two nodes while every channel of every
// colour in it lies within kColorTolerance of the straight line from the run's
// first colour (a slope corridor over the positions, narrowed colour by colour);
// the colour that breaks the run starts the next one, the node before it sitting on
// the run's last colour. Read back at their positions, all 256 colours are within
// the tolerance.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zb {

class TCustomFractal;
class TGradient;
class TParReader;

// A Fractint file or value that does not read: the message names the cause.
class EImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One colour: red, green, blue.
using TFractintColor = std::array<std::uint8_t, 3>;
// A Fractint palette; colours that a source leaves out are black.
using TFractintColors = std::array<TFractintColor, 256>;

// The gradient position (0..399) of Fractint colour k (0..255).
constexpr int FractintColorPosition(int k) { return k * 399 / 255; }

// How far (per channel, 0..255) a colour may lie from the line between the nodes
// of its run.
inline constexpr int kColorTolerance = 4;

// Replaces the gradient's colour nodes by the reduction of the 256 colours (linear,
// the first node selected). One update of the gradient.
void ColorsToGradient(const TFractintColors& colors, TGradient& gradient);

// Reads a colour map: the first 256 lines that are not blank, each starting (after
// blanks) with three decimal numbers separated by anything but digits; the rest of
// a line is ignored and each number keeps its low 8 bits. EImportError "Could not
// open MAP palette file '%s'" or "Error reading MAP palette file".
TFractintColors ReadColorMap(const std::string& fileName);

// A colour map as a gradient: the file name without folder and extension as title,
// default opacity nodes, the colours as nodes (ColorsToGradient). The gradient is
// unchanged when the file does not read (EImportError).
void ImportColorMap(const std::string& fileName, TGradient& gradient);

// Fractint's palette when an entry names none: the standard VGA palette (16 EGA
// colours, 16 greys, nine hue circles of 24 colours, 8 blacks), 6-bit values
// scaled by 255 / 63.
TFractintColors FractintDefaultColors();

// Fractint's colour string: three characters per colour (each a 6-bit value "0"-"9",
// "A"-"Z", "_", "`", "a"-"z", scaled by 255 / 63), "<n>" inserting n colours
// interpolated between its neighbours. EImportError for more than 256 colours, a run
// before the first colour or without ">", a colour cut short and any other character.
TFractintColors ParseColorString(std::string_view text);

// ---------------------------------------------------------------- parameter entries

// A Fractint entry that is read but not imported: a type that does not compute
// pixel by pixel (orbits, attractors, IFS, L-systems, plasma, ...), a type or
// formula the library does not hold. The message names the type; the document is
// left as it was.
class EImportSkipped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Up to 32 texts of a value split at "/", each trimmed (more: EImportError).
struct TStringValues {
  explicit TStringValues(std::string_view value);
  std::vector<std::string> Items;
  int Count() const { return static_cast<int>(Items.size()); }
};

// Up to 32 numbers of a value split at "/": each kept as its text (for full
// precision) and as a double. A part that is not a number, or more than 32 parts,
// is EImportError.
struct TFloatValues {
  explicit TFloatValues(std::string_view value);
  std::vector<std::string> Texts;
  std::vector<double> Numbers;
  int Count() const { return static_cast<int>(Numbers.size()); }
};

// Where the importer finds its files and the size it falls back to.
struct TFractintImportSettings {
  // The folder of Fractint.zfm, Fractint.zcl and Fractint.zxf ("" : the program's
  // data folder).
  std::string LibraryFolder;
  // The folder of "@name.map" colour maps ("" : the configured gradient folder);
  // the parameter file's folder is tried after it.
  std::string GradientFolder;
  // The folder of the parameter file: formula files and colour maps named there
  // are looked for in it.
  std::string ParameterFolder;
  // The size a view window without width takes (the configured default size).
  int DefaultWidth = 640;
  int DefaultHeight = 480;
};

// The outcome of one imported entry, for reports.
struct TFractintImportResult {
  std::string Type;  // Fractint's type ("formula": FormulaName names the entry)
  std::string FormulaFile;
  std::string FormulaName;
  std::vector<std::string> Warnings;  // parameters and functions that found no place
};

// Builds a one-layer document from a Fractint parameter entry. The reader stands on
// the entry's first key (the parameter reader handed the entry on); every key up to
// the end is read. The layer ("Background") gets its formula from Fractint.zfm (or
// the entry's formula file for type "formula"), the colorings "inside" and one of
// "outside", "decomp", "potential" from Fractint.zcl, and the transformations
// "ViewWindow", "SkewStretch", "Inverse" from Fractint.zxf as the entry needs them.
// The whole entry is read and the layer built before the document changes: on any
// failure the document keeps its layers and size.
//
// Throws EInvalidParFile at the offending key for a value that does not read (a bad
// number, a malformed colour string, a missing colour map, corners that span no
// image) and EImportSkipped for a type that is not imported. Formula files are
// located through the reader's LocateFormula hook first.
class TFractintImporter {
 public:
  // takeImageSize: the document takes the view window's size (reader flag 1).
  TFractintImporter(TCustomFractal& fractal, bool takeImageSize, TFractintImportSettings settings = {});
  TFractintImporter(const TFractintImporter&) = delete;
  TFractintImporter& operator=(const TFractintImporter&) = delete;

  TFractintImportResult Import(TParReader& reader);

 private:
  TCustomFractal& FFractal;
  bool FTakeImageSize;
  TFractintImportSettings FSettings;
};

// Whether a Fractint type computes pixel by pixel; false for the types that draw
// orbits, attractors, IFS, L-systems, plasma, diffusion, cellular automata, ants,
// bifurcations and 3D views (lower-case names).
bool IsPixelType(std::string_view type);

}  // namespace zb
