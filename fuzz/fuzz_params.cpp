// libFuzzer target for the document reader: the input is the body of a parameter set,
// read into a document the way a parameter file is read (image size, resolution and
// gamma included). Formula lookups are answered from an in-memory collection (entries
// Frac, Col and Xf of every file name), so no formula is read from disk (a Fractint
// colour map named by the input is). EInvalidParFile and a foreign set (which goes to
// the Fractint importer: its keys are read, and as the library holds none of its
// entries it ends skipped) are the expected outcomes of malformed input; any other
// exception, a crash, a sanitizer report or a hang is a finding. A set that reads
// without warnings must also write, read and write again to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "library/CompEntries.h"
#include "model/FracMain.h"
#include "persistence/FracDocumentParams.h"
#include "persistence/FracImport.h"
#include "persistence/FracParReaders.h"
#include "persistence/FracParameters.h"

namespace {

const char* const kLibrary =
    "Frac {\ninit:\n  z = 0\nloop:\n  z = @fn(z) + #pixel * @scale\nbailout:\n  |z| < @limit\ndefault:\n"
    "  float param limit\n    default = 4\n  endparam\n  param scale\n    default = (1, 0)\n  endparam\n"
    "  int param mode\n    enum = \"one\" \"two\"\n  endparam\n  bool param flag\n  endparam\n"
    "  color param tint\n  endparam\n  func fn\n    default = sqr()\n  endfunc\n}\n"
    "Col {\nfinal:\n  #index = @shift\ndefault:\n  float param shift\n    default = 0.5\n  endparam\n}\n"
    "Xf {\ntransform:\n  #pixel = #pixel * @factor\ndefault:\n  param factor\n    default = (2, 0)\n"
    "  endparam\n}\n";

// The one virtual file every formula name leads to.
const std::string& LibraryName() {
  static const std::string name = [] {
    zb::TVirtualEntryFile& file = zb::FileManager().NewAccount().GetFile("lib.zfm");
    file.SetText(kLibrary);
    return file.FileName();
  }();
  return name;
}

class TFuzzReader final : public zb::TParReader {
 public:
  using zb::TParReader::TParReader;
  bool LocateFormula(std::string& file, std::string& /*entry*/) override {
    file = LibraryName();
    return true;
  }
  void FormulaProblem(const std::string&, const std::string&) override { Clean = false; }
  void ParameterMissing(const std::string&, const std::string&, const std::string&) override {
    Clean = false;
  }
  bool Clean = true;
};

constexpr unsigned kFlags = zb::kParReadImageSize | zb::kParReadResolution | zb::kParReadGamma;

std::string Written(zb::TCustomFractal& fractal) {
  zb::TParWriter writer;
  zb::WriteDocument(writer, fractal, 0);
  return writer.Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zb::TCustomFractal fractal;
  TFuzzReader reader(text);
  try {
    zb::ReadParameterSet(reader, fractal, kFlags, [](zb::TParReader& foreign, zb::TCustomFractal& document) {
      zb::TFractintImporter(document, true).Import(foreign);
    });
  } catch (const zb::EInvalidParFile&) {
    return 0;
  } catch (const zb::EImportSkipped&) {
    return 0;  // the in-memory library holds no Fractint entries: every import ends here
  }
  if (!reader.Clean) return 0;
  const std::string first = Written(fractal);
  zb::TCustomFractal copy;
  TFuzzReader again(first);
  zb::ReadParameterSet(again, copy, kFlags);  // must not throw: the writer's own text
  if (Written(copy) != first) std::abort();
  return 0;
}
