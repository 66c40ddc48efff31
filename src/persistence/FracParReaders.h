#pragma once

// Readers of parameter sets stored in entry collections (parameter files, clipboard
// texts, streams), which find the formulas a parameter set names, and saving a
// parameter set into a collection, optionally together with those formulas.
//
// Formulas inside the parameter file. A parameter set saved with its formulas carries
// every formula, coloring and transformation that its layers use (except those of the
// "Standard" files, which every installation has) as further entries of the same
// collection, named "FILE:ENTRY": FILE is the formula file's name without folder (blanks
// turned into "_"), ENTRY the formula's entry name. Foreign parameter files carry them
// as "FRM:ENTRY". TCollectionParReader::LocateFormula looks for those entries first;
// one it finds is copied into a virtual file of the file manager (a virtual account
// that the reader makes on first need and that stays with the file manager for the
// life of the program, since the document's formulas load from it again whenever they
// recompile). The virtual file keeps the original file name (see
// TFileManager::OriginalFileName), so the document writes the same "filename" back.
// Otherwise the formula is found by the search order of LocateLibraryFile
// (library/CompFileManager.h) with the parameter file's folder.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library/CompEntryStream.h"
#include "persistence/FracParameters.h"

namespace zb {

class TCustomFractal;
class TEntryCollection;
class TVirtualAccount;

namespace detail {
// Holds the collection of a collection reader before its TParReader base is built.
struct TParCollectionHolder {
  TParCollectionHolder(TEntryCollection& collection, bool managed)
      : Collection(&collection), Managed(managed) {}
  explicit TParCollectionHolder(std::unique_ptr<TEntryCollection> owned);
  ~TParCollectionHolder();
  TParCollectionHolder(const TParCollectionHolder&) = delete;
  TParCollectionHolder& operator=(const TParCollectionHolder&) = delete;

  TEntryCollection* Collection = nullptr;
  std::unique_ptr<TEntryCollection> Owned;  // a memory text read as a collection
  bool Managed = false;                     // opened through the file manager (released)
};
}  // namespace detail

// Reads one entry of an entry collection. A collection given by reference must outlive
// the reader; one it opens itself is released (file manager) or freed when the reader
// is destroyed, also when its construction fails. Throws EEntryError for a missing
// file or entry, EInvalidParFile (position 1:1) for a text that holds no entry.
class TCollectionParReader : private detail::TParCollectionHolder, public TParReader {
 public:
  // Entry `index` of `collection`; `parameterFolder` is where formulas are looked for
  // first after the collection itself (the folder of its file, or empty).
  TCollectionParReader(TEntryCollection& collection, int index, std::string parameterFolder = {});
  // Through the file manager. "Could not open '%s' in '%s'" (entry, file).
  TCollectionParReader(const std::string& fileName, const std::string& entryName);
  // Through the file manager by 0-based index. "Could not open entry %d in '%s'" (index
  // from 1, file).
  TCollectionParReader(const std::string& fileName, int index);
  // `stream` (an entry's text, possibly edited) read as if it were an entry of
  // `collection`, which must outlive the reader: its formulas are found the same way.
  TCollectionParReader(TEntryCollection& collection, TEntryStream stream, std::string parameterFolder);
  // The first entry of a clipboard text or a stream's text.
  static std::unique_ptr<TCollectionParReader> FromText(std::string text);

  // The collection read (its file name is empty for texts).
  TEntryCollection& Collection() { return *detail::TParCollectionHolder::Collection; }
  const std::string& ParameterFolder() const { return FParameterFolder; }

  // The collection's own entries ("FILE:ENTRY", then "FRM:ENTRY"), then the search
  // order. Returns whether file or entry changed.
  bool LocateFormula(std::string& file, std::string& entry) override;

 protected:
  struct TFromText {};
  TCollectionParReader(TFromText, std::string text);

 private:
  bool LocateInCollection(std::string& file, const std::string& entry);

  std::string FParameterFolder;
  TVirtualAccount* FAccount = nullptr;  // owned by the file manager
};

// A collection reader that also collects the warnings of a read, each text once in the
// order first met: "Error compiling '%s' in '%s'." (entry, file name without folder)
// and "Could not locate parameter '%s' in '%s' in '%s'." (parameter, entry, file name
// without folder).
class TReportingParReader : public TCollectionParReader {
 public:
  using TCollectionParReader::TCollectionParReader;
  static std::unique_ptr<TReportingParReader> FromText(std::string text);

  const std::vector<std::string>& CompileProblems() const { return FCompileProblems; }
  const std::vector<std::string>& MissingParameters() const { return FMissingParameters; }
  // Both lists, compile problems first.
  std::vector<std::string> Warnings() const;

  void FormulaProblem(const std::string& entry, const std::string& file) override;
  void ParameterMissing(const std::string& name, const std::string& entry, const std::string& file) override;

 private:
  std::vector<std::string> FCompileProblems;
  std::vector<std::string> FMissingParameters;
};

// A parameter set that begins with a key (a foreign one) was handed to no importer:
// "'%s' is a foreign parameter set, which cannot be imported" (entry name).
class EForeignParSet : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a foreign parameter set into the document; the reader stands on its first key.
using TForeignParImporter = std::function<void(TParReader& reader, TCustomFractal& fractal)>;

// ReadDocument (FracDocumentParams.h), handing a foreign parameter set to `importer`;
// without one it raises EForeignParSet.
void ReadParameterSet(TParReader& reader, TCustomFractal& fractal, unsigned flags,
                      const TForeignParImporter& importer = {});

// How a parameter set is saved into a collection.
struct TParSaveOptions {
  // Also store the formulas, colorings and transformations the layers use.
  bool WithFormulas = false;
  // An existing entry with the same title is replaced; otherwise it makes the save
  // fail with EEntryError "The entry '%s' already exists in '%s'." (title, file).
  bool Replace = false;
  // Store compressed when the text exceeds 2048 bytes or formulas are stored with it
  // (the configuration's "CompressParameters").
  bool Compress = true;
};

// The document's parameter text as a parameter file stores it (writer flags
// kParWriteFileFlags without clearing the modified marks).
std::string ParameterSetText(TCustomFractal& fractal);

// Adds the document to the collection under the entry name made from its title (the
// title must not be empty: "Please enter a title first."; double quotes and braces are
// removed from it first), made unique among the collection's names. Returns the entry
// name. Throws EEntryError when the collection cannot be written.
std::string SaveParameterSet(TEntryCollection& collection, TCustomFractal& fractal,
                             const TParSaveOptions& options);

}  // namespace zb
