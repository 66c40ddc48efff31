#pragma once

// The document-building options that the commands which work on a whole document share
// (params, render):
//
//   FILE [ENTRY]                 a parameter set of a parameter file (ENTRY may be left
//                                out when the file holds one entry)
//   --formula/--inside/--outside FILE:ENTRY, --gradient FILE:ENTRY
//                                a one-layer document instead of FILE
//   --set SECTION.KEY=VALUE      (repeatable) one item of parameter text applied after
//                                reading, as the parameter reader reads it: the item
//                                replaces the first item of that key in the section or
//                                is added to it (the section is added to the layer when
//                                missing). "fractal.width=800", "mapping.magn=1e12",
//                                "formula.p_bailout=4"; "layer2.mapping.center=1/0"
//                                addresses the second layer (1-based, layer 1 without
//                                the prefix), "transform2.p_x=1" the second
//                                transformation, "layer.opacity=80" (or
//                                "layer2.opacity=80") the layer's own keys.
//
// Formula files are found by the search order of library/CompFileManager.h.

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace zb {
class TCustomFractal;
}

namespace zb::app {

struct TDocumentOptions {
  std::string File;
  std::string Entry;
  std::string Formula;
  std::string Inside;
  std::string Outside;
  std::string Gradient;
  std::vector<std::string> Sets;
};

// Receives one warning text of the read ("Error compiling ...", "Could not locate
// parameter ...").
using TWarningSink = std::function<void(const std::string& warning)>;

// Adds the positionals FILE and ENTRY and the options above to a sub-command; the values
// land in `options`, which must outlive the parse.
void AddDocumentOptions(CLI::App& command, TDocumentOptions& options);

// Reads FILE [ENTRY], or builds the one-layer document from --formula (and the others),
// into `fractal`, then applies every --set; the image size of the parameter set becomes
// the document's. Warnings go to `warnings` (each once). Throws ECommandFailed:
// "FILE:LINE:COLUMN: error: MESSAGE [ENTRY]" (exit code 1) for a parameter set that does
// not read, "zenorbiscape: ..." for missing files or entries, foreign parameter sets,
// malformed options (exit code 2) and --set values that do not read (exit code 1).
void BuildDocument(const TDocumentOptions& options, TCustomFractal& fractal, const TWarningSink& warnings);

}  // namespace zb::app
