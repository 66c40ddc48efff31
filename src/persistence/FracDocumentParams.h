#pragma once

// The sections of a document in parameter text (FracParameters.h for the line
// syntax): the mapping with its "transform" sections, the formula sections
// "formula", "inside", "outside" and "transform", the "layer" section and the
// "fractal" section of a whole document.
//
// Readers start with the reader on their section line (NextKey has just returned
// "" and SectionName is theirs) and stop on the next section line they do not own
// (or at the end), so that section readers can be chained. They throw
// EInvalidParFile for malformed values and wrong counts; unknown keys and unknown
// sections are skipped; formulas that do not compile and parameter keys that name
// no parameter go to the reader's hooks (FormulaProblem, ParameterMissing) and
// never fail a read.
//
// The section readers and writers are free functions rather than members of the
// model classes so that the model does not depend on the text format beyond the
// gradient, which already owns its text.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zb {

class TAbstractFormula;
class TCustomFractal;
class TLayer;
class TMapping;
class TParReader;
class TParWriter;

// Writer flags of the document, the layer and the formula sections.
inline constexpr unsigned kParWriteSaved = 1;           // the document counts as saved afterwards
inline constexpr unsigned kParWriteEditable = 2;        // each layer's "editable"
inline constexpr unsigned kParWriteMaskOnly = 4;        // "maskonly"
inline constexpr unsigned kParWriteActive = 8;          // the document's "active"
inline constexpr unsigned kParWriteNoFolders = 16;      // formula file names without folders
inline constexpr unsigned kParWriteNoCredits = 32;      // leave out "credits"
inline constexpr unsigned kParWritePreset = 64;         // a layer preset: "caption" always
inline constexpr unsigned kParWriteNoTransforms = 128;  // a preview: "location" without transformations
inline constexpr unsigned kParWriteFileFlags = 17;      // a parameter file
inline constexpr unsigned kParWriteCopyFlags = 16;      // fractal files and the clipboard
inline constexpr unsigned kParWriteHistoryFlags = 14;   // undo states
inline constexpr unsigned kParWriteDuplicateFlags = 6;  // duplicating a document

// Reader flags of the document.
inline constexpr unsigned kParReadImageSize = 1;   // the file's width and height become the image size
inline constexpr unsigned kParReadResolution = 2;  // read "resolution"
inline constexpr unsigned kParReadGamma = 4;       // read "gamma"
inline constexpr unsigned kParReadFitAspect = 8;   // without 1: fit the file's aspect into the current size
inline constexpr unsigned kParReadHistoryFlags = 7;

// The value texts of kind-specific keys of one formula section, kept in the order
// read and applied when the section ends.
using TKindKeyTexts = std::vector<std::pair<std::string, std::string>>;

// What a formula section takes from its layer.
struct TFormulaSectionContext {
  // The solid colour a coloring or transformation gets when its section has no
  // "solid" key (the layer's old "insolid", "outsolid" or "mapsolid").
  std::uint32_t DefaultSolid = 0xFF000000u;
  // The mapping's magnification, the reference of "adjust".
  long double Magnification = 1;
};

// ---- kind-specific keys of the formula objects
// "maxiter", "percheck", "adjust" of a fractal formula; "density", "transfer",
// "offset", "repeat", "solid" of a coloring; "enabled", "solid" of a
// transformation. Values at their defaults are left out except "maxiter" and
// "transfer".
void WriteKindKeys(TParWriter& writer, TAbstractFormula& formula);
// Keeps the current item when it is a kind-specific key of the formula's class
// and answers whether it was. Boolean keys are checked here (EInvalidParFile).
bool ReadKindKey(TParReader& reader, const TAbstractFormula& formula, TKindKeyTexts& texts);
// Applies the kept texts; a text the value refuses is EInvalidParFile at the
// reader's position.
void ReadKindSettings(TParReader& reader, TAbstractFormula& formula, const TKindKeyTexts& texts,
                      const TFormulaSectionContext& context);
// The kind-specific settings back to their defaults (no animation keys).
void ResetKindSettings(TAbstractFormula& formula, const TFormulaSectionContext& context);

// Gives a parameter the value text of a "p_" (value) or "f_" (function) key, `key`
// with its prefix, as a formula section reads it: complex "re/im", numbers, "yes" and
// "no", choice and function names or indexes, colours. False when the key names no
// parameter of that kind or the parameter refuses the text (nothing changes then).
bool ReadParameterValue(TParReader& reader, TAbstractFormula& formula, const std::string& key,
                        const std::string& text);

// ---- formula sections
// Writes `section` ("formula", "inside", "outside", "transform"): "caption" when it
// differs from the title (always with kParWritePreset), the kind keys, "filename",
// "entry", and "p_" + name for every value parameter, "f_" + name for every
// function parameter, as their animated value texts.
void WriteFormulaSection(TParWriter& writer, std::string_view section, TAbstractFormula& formula,
                         unsigned flags);
// Reads the section the reader is on into `formula`: resets its kind settings,
// selects the entry named by "filename" and "entry" (after LocateFormula), reads
// the parameters and applies the kind keys. Without both names the formula is
// cleared.
void ReadFormulaSection(TParReader& reader, TAbstractFormula& formula, const TFormulaSectionContext& context);

// ---- mapping
// Section "mapping" (or "location" with kParWriteNoTransforms, then without
// transformations) and one "transform" section per transformation.
void WriteMapping(TParWriter& writer, TMapping& mapping, unsigned flags);
// Reads "mapping" or "location" and, after "mapping", exactly as many "transform"
// sections as "transforms" declares (at most kMaxTransforms). Transformation
// objects are reused by index; surplus ones are removed. `transformSolid`: the
// default solid colour of transformations.
void ReadMapping(TParReader& reader, TMapping& mapping, std::uint32_t transformSolid);

// ---- layers and documents
// Limits a parameter set may declare; larger values fail the read before anything
// is allocated.
inline constexpr int kMaxParImageSide = 65536;
inline constexpr int kMaxParLayers = 1000;

// Section "layer" and then the layer's mapping, formula, inside, outside,
// gradient and opacity sections.
void WriteLayer(TParWriter& writer, TLayer& layer, unsigned flags);
// Reads the "layer" section the reader is on and the sections that belong to the
// layer (mapping, location, transform, formula, inside, outside, gradient,
// opacity, alpha, in any order); stops at the next other section line. The
// layer's own keys are applied after its sections. Old keys: "alpha" for
// "transparent", "insolid", "outsolid", "mapsolid" (Windows RGB) with "inalpha",
// "outalpha", "mapalpha" for the default solid colours.
void ReadLayer(TParReader& reader, TLayer& layer);

// The comment text with every "$CALCTIME" (any case) replaced by the calculation
// time "h:mm:ss.hh", followed by " (estimated)" unless the calculation is complete.
std::string ReplaceCalcTime(std::string_view comments, long long hundredths, bool complete);

// The calculation time a document writer puts into its comments.
struct TCalcTime {
  long long Hundredths = 0;
  bool Complete = true;
};

// The whole document: its comment lines, section "fractal" and every layer, then
// Finish. With kParWriteSaved the document's gradients count as saved.
void WriteDocument(TParWriter& writer, TCustomFractal& fractal, unsigned flags, const TCalcTime& time = {});
// Reads a whole parameter set into the document (reader flags kParRead*). Answers
// false, having read nothing, when the text begins with a key instead of a section
// line: a foreign parameter set, which the caller hands to its importer with the
// reader as it stands. EInvalidParFile for malformed text, a layer count that the
// "layer" sections do not match, or sizes beyond the limits above; the document
// then keeps the layers read completely so far, and the layer at the failing index
// stays as it was (each layer is read into a fresh layer object that replaces the
// old one only once read).
bool ReadDocument(TParReader& reader, TCustomFractal& fractal, unsigned flags);

}  // namespace zb
