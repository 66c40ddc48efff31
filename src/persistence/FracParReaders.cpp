/*
 * Readers that take a parameter entry from an entry collection, as a whole file opened through the
 * file manager, a given collection or a text, and that find the formulas an entry names. Formulas
 * carried inside the parameter file are copied into a virtual file of a file-manager account, so
 * the formula code can open them like library files. A reporting reader gathers compile and
 * missing-parameter warnings once each. It also reads and writes documents as parameter text and
 * saves a document, with its formulas if asked, as entries of a collection.
 */
#include "persistence/FracParReaders.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "library/CompEntries.h"
#include "model/FracFormula.h"
#include "model/FracLayer.h"
#include "model/FracMain.h"
#include "model/FracMapping.h"
#include "model/FracTransform.h"
#include "persistence/FracDocumentParams.h"
#include "shell/CommonText.h"
#include "shell/GenSetup.h"

namespace zb {
namespace {

// Text longer than this many bytes is stored compressed when compression is enabled.
constexpr std::size_t kCompressAbove = 2048;

// Splits at either slash kind: "a\\b/c.frm" gives "c.frm".
std::string FileNameOnly(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only '/' counts here: "maps/x.par" gives "maps", "/x.par" gives "/", "x.par" gives ".".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The name under which a formula travels inside a parameter file.
std::string EmbeddedName(const std::string& fileName, const std::string& entryName) {
  // Spaces become underscores: "My Forms.frm" and "Julia" give "My_Forms.frm:Julia".
  std::string name = FileNameOnly(fileName);
  std::replace(name.begin(), name.end(), ' ', '_');
  return name + ":" + entryName;
}

TEntryStream StreamAt(TEntryCollection& collection, int index) {
  // Each lookup holds the collection's lock only while finding the entry and opening its stream.
  TScopedLock lock(collection.CriticalSection());
  return collection.GetStream(index);
}

TEntryStream StreamNamed(TEntryCollection& collection, const std::string& fileName,
                         const std::string& entryName) {
  TScopedLock lock(collection.CriticalSection());
  const int index = collection.IndexOf(entryName);
  if (index < 0)
    throw EEntryError(FormatText("Could not open '%s' in '%s'", entryName.c_str(), fileName.c_str()));
  return collection.GetStream(index);
}

TEntryStream StreamNumbered(TEntryCollection& collection, const std::string& fileName, int index) {
  TScopedLock lock(collection.CriticalSection());
  // index is 0-based, while the message counts from 1.
  if (index < 0 || index >= collection.Count())
    throw EEntryError(FormatText("Could not open entry %d in '%s'", index + 1, fileName.c_str()));
  return collection.GetStream(index);
}

TEntryStream FirstEntry(TEntryCollection& collection) {
  TScopedLock lock(collection.CriticalSection());
  if (collection.Count() == 0) throw EInvalidParFile(1, 1);
  return collection.GetStream(0);
}

}  // namespace

namespace detail {
TParCollectionHolder::TParCollectionHolder(std::unique_ptr<TEntryCollection> owned)
    : Collection(owned.get()), Owned(std::move(owned)) {}

TParCollectionHolder::~TParCollectionHolder() {
  if (Managed && Collection) FileManager().Release(*Collection);
}
}  // namespace detail

// ---------------------------------------------------------------- TCollectionParReader

TCollectionParReader::TCollectionParReader(TEntryCollection& collection, int index,
                                           std::string parameterFolder)
    : TParCollectionHolder(collection, false),
      TParReader(StreamAt(collection, index)),
      FParameterFolder(std::move(parameterFolder)) {}

// The holder's Collection, opened by the first base initializer, is what the reader's stream is
// taken from.
TCollectionParReader::TCollectionParReader(const std::string& fileName, const std::string& entryName)
    : TParCollectionHolder(FileManager().Open(fileName), true),
      TParReader(StreamNamed(*TParCollectionHolder::Collection, fileName, entryName)),
      FParameterFolder(FolderOf(fileName)) {}

TCollectionParReader::TCollectionParReader(const std::string& fileName, int index)
    : TParCollectionHolder(FileManager().Open(fileName), true),
      TParReader(StreamNumbered(*TParCollectionHolder::Collection, fileName, index)),
      FParameterFolder(FolderOf(fileName)) {}

TCollectionParReader::TCollectionParReader(TFromText, std::string text)
    : TParCollectionHolder(std::make_unique<TEntryReader>(std::move(text))),
      TParReader(FirstEntry(*TParCollectionHolder::Collection)) {}

TCollectionParReader::TCollectionParReader(TEntryCollection& collection, TEntryStream stream,
                                           std::string parameterFolder)
    : TParCollectionHolder(collection, false),
      TParReader(std::move(stream)),
      FParameterFolder(std::move(parameterFolder)) {}

std::unique_ptr<TCollectionParReader> TCollectionParReader::FromText(std::string text) {
  return std::unique_ptr<TCollectionParReader>(new TCollectionParReader(TFromText{}, std::move(text)));
}

bool TCollectionParReader::LocateInCollection(std::string& file, const std::string& entry) {
  TEntryCollection& collection = Collection();
  std::string body, info;
  {
    TScopedLock lock(collection.CriticalSection());
    // A carried formula is stored as "file:entry" (EmbeddedName), or else as "FRM:entry".
    int index = collection.IndexOf(EmbeddedName(file, entry));
    if (index < 0) index = collection.IndexOf("FRM:" + entry);
    if (index < 0) return false;
    TEntryData& data = collection.Items(index);
    // Text and info are copied out so the collection's lock is released before the virtual file is
    // changed.
    body = data.Text();
    info = data.Info;
  }
  // The account is created on the first carried formula and then reused, so every formula found by
  // this reader goes to the same account.
  if (!FAccount) FAccount = &FileManager().NewAccount();
  TVirtualEntryFile& carried = FAccount->GetFile(file);
  try {
    bool present = false;
    {
      TScopedLock lock(carried.CriticalSection());
      present = carried.IndexOf(entry) >= 0;
    }
    // An entry already in the virtual file is kept, so locating the same formula twice adds it
    // once.
    if (!present) carried.AddEntry(body, entry, TEntryStoreMode::Plain, info);
  } catch (const EEntryError&) {
    return false;  // a name or text the container cannot hold: look elsewhere
  }
  // The caller then opens the virtual file instead of the named one.
  file = carried.FileName();
  return true;
}

bool TCollectionParReader::LocateFormula(std::string& file, std::string& entry) {
  if (LocateInCollection(file, entry)) return true;
  const std::string found = LocateLibraryFile(file, entry, FParameterFolder);
  // LocateLibraryFile handing back the same name counts as not found.
  if (found == file) return false;
  file = found;
  return true;
}

// ---------------------------------------------------------------- TReportingParReader

std::unique_ptr<TReportingParReader> TReportingParReader::FromText(std::string text) {
  return std::unique_ptr<TReportingParReader>(new TReportingParReader(TFromText{}, std::move(text)));
}

std::vector<std::string> TReportingParReader::Warnings() const {
  // Compile problems come first, then missing parameters, each in the order first reported.
  std::vector<std::string> all = FCompileProblems;
  all.insert(all.end(), FMissingParameters.begin(), FMissingParameters.end());
  return all;
}

namespace {
void AddOnce(std::vector<std::string>& list, std::string text) {
  // Exact-text duplicates are dropped, so a formula failing in several places is reported once.
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}
}  // namespace

void TReportingParReader::FormulaProblem(const std::string& entry, const std::string& file) {
  const std::string name = FileNameOnly(FileManager().OriginalFileName(file));
  AddOnce(FCompileProblems, FormatText("Error compiling '%s' in '%s'.", entry.c_str(), name.c_str()));
}

void TReportingParReader::ParameterMissing(const std::string& name, const std::string& entry,
                                           const std::string& file) {
  const std::string fileName = FileNameOnly(FileManager().OriginalFileName(file));
  AddOnce(FMissingParameters, FormatText("Could not locate parameter '%s' in '%s' in '%s'.", name.c_str(),
                                         entry.c_str(), fileName.c_str()));
}

// ---------------------------------------------------------------- reading and saving documents

void ReadParameterSet(TParReader& reader, TCustomFractal& fractal, unsigned flags,
                      const TForeignParImporter& importer) {
  // ReadDocument returning false means the set is not in this program's format; only then is the
  // foreign importer used, if one is given.
  if (ReadDocument(reader, fractal, flags)) return;
  if (!importer)
    throw EForeignParSet(
        FormatText("'%s' is a foreign parameter set, which cannot be imported", reader.EntryName().c_str()));
  importer(reader, fractal);
}

std::string ParameterSetText(TCustomFractal& fractal) {
  TParWriter writer;
  // Same flags as for saving a file, minus kParWriteSaved.
  WriteDocument(writer, fractal, kParWriteFileFlags & ~kParWriteSaved);
  return writer.Text();
}

namespace {

// Every formula object of the document that names an entry.
std::vector<TAbstractFormula*> UsedFormulas(TCustomFractal& fractal) {
  std::vector<TAbstractFormula*> result;
  TLayerList& layers = fractal.Layers();
  for (int i = 0; i < layers.Count(); ++i) {
    TLayer& layer = layers.Items(i);
    TTransformList& transforms = layer.Mapping().Transforms();
    for (int t = 0; t < transforms.Count(); ++t) result.push_back(&transforms.Items(t));
    result.push_back(&layer.Formula());
    result.push_back(&layer.InsideColoring());
    result.push_back(&layer.OutsideColoring());
  }
  // Formulas with no entry name or no source have nothing to embed and are dropped.
  std::erase_if(result, [](TAbstractFormula* f) { return f->EntryName().empty() || f->Source().empty(); });
  return result;
}

// Deletes the entries named `name` (case-insensitive).
void DeleteNamed(TEntryCollection& collection, const std::string& name) {
  // The index is looked up again after each deletion, since deleting shifts later entries; the
  // loop stops once no entry has the name.
  for (;;) {
    int index = -1;
    {
      TScopedLock lock(collection.CriticalSection());
      index = collection.IndexOf(name);
    }
    if (index < 0) return;
    collection.DeleteEntry(index);
  }
}

}  // namespace

std::string SaveParameterSet(TEntryCollection& collection, TCustomFractal& fractal,
                             const TParSaveOptions& options) {
  std::string title = fractal.Title();
  // Double quotes and braces are stripped from the title, and the document's title is updated to
  // the stripped form.
  std::erase_if(title, [](char c) { return c == '"' || c == '{' || c == '}'; });
  if (title.empty()) throw EEntryError("Please enter a title first.");
  if (title != fractal.Title()) fractal.SetTitle(title);

  for (;;) {
    int index = -1;
    {
      TScopedLock lock(collection.CriticalSection());
      index = collection.IndexOfTitle(title);
    }
    // With Replace set, every entry already bearing the title is deleted; without it, the first
    // match throws and the collection is unchanged.
    if (index < 0) break;
    if (!options.Replace)
      throw EEntryError(
          FormatText("The entry '%s' already exists in '%s'.", title.c_str(), collection.FileName().c_str()));
    collection.DeleteEntry(index);
  }

  TParWriter writer;
  WriteDocument(writer, fractal, kParWriteFileFlags);
  const std::string& text = writer.Text();
  // Saving with formulas always compresses when compression is enabled; otherwise only text above
  // 2048 bytes is compressed.
  const bool compress = options.Compress && (text.size() > kCompressAbove || options.WithFormulas);
  const TEntryStoreMode mode = compress ? TEntryStoreMode::Compressed : TEntryStoreMode::Plain;
  std::string name;
  {
    TScopedLock lock(collection.CriticalSection());
    // The entry name is made from the title and made unique within the collection.
    name = collection.UniqueName(MakeEntryName(title));
  }
  collection.AddEntry(text, name, mode, {});
  if (options.WithFormulas) {
    std::set<std::string> stored;
    for (TAbstractFormula* formula : UsedFormulas(fractal)) {
      const std::string fileName = FileManager().OriginalFileName(formula->FileName());
      // Formulas from a file whose stem is "Standard" are not embedded.
      if (NamesEqual(std::filesystem::path(fileName).stem().string(), "Standard")) continue;
      const std::string embedded = EmbeddedName(fileName, formula->EntryName());
      // Two formulas with the same embedded name, ignoring case, are stored once; an entry the
      // collection already holds under that name is replaced.
      if (!stored.insert(NameLower(embedded)).second) continue;
      DeleteNamed(collection, embedded);
      collection.AddEntry(formula->Source(), embedded, mode, formula->EntryInfo());
    }
  }
  // The name returned can differ from the title, as UniqueName may have changed it.
  return name;
}

}  // namespace zb
