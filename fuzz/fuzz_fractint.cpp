// libFuzzer target for the Fractint import: the input is the body of a parameter
// entry, read as the parameter reader reads it; a body that starts with a key goes
// through the Fractint importer (with the shipped Fractint library), and its
// "colors" value is also parsed alone. A value that does not read
// (EInvalidParFile), a skipped type (EImportSkipped) and an unloadable formula are
// the expected outcomes; any other exception, a crash, a sanitizer report or a hang
// is a finding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/FracMain.h"
#include "persistence/FracDocumentParams.h"
#include "persistence/FracImport.h"
#include "persistence/FracParameters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    zb::ParseColorString(std::string_view(body).substr(0, 1024));
  } catch (const zb::EImportError&) {
  }
  try {
    zb::TParReader reader(body);
    zb::TCustomFractal fractal;
    if (!zb::ReadDocument(reader, fractal, zb::kParReadImageSize)) {
      zb::TFractintImportSettings settings;
      settings.LibraryFolder = ZB_SOURCE_DATA_DIR;
      zb::TFractintImporter(fractal, true, settings).Import(reader);
    }
  } catch (const zb::EInvalidParFile&) {
  } catch (const zb::EImportSkipped&) {
  }
  return 0;
}
