// libFuzzer target for the formula front end: the first byte picks the formula
// kind, the rest is an entry body that is tokenized, parsed, read for settings and
// checked exactly as the compile cycle does. Compile errors are the expected
// outcome for most inputs; any other exception, a crash, a sanitizer report or a
// hang is a finding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "compiler/CompHosts.h"
#include "library/CompEntries.h"
#include "shell/GenSetup.h"

namespace {

class TFuzzFormula final : public zb::TFormulaHost<zb::TChecker> {
 public:
  explicit TFuzzFormula(zb::TFormulaKind kind) : zb::TFormulaHost<zb::TChecker>(kind) {}
  ~TFuzzFormula() override { WithdrawFromSharing(); }

  void Run(const std::string& body) {
    try {
      ClearCode();
      ClearProducts();
      StartEntry();
      zb::TEntryStream stream(body, 0, 0);
      Tokenizer().Tokenize(stream);
      CheckAll();
      EndEntry();
    } catch (const zb::ECompileError&) {
      // The input was refused with a message: fine.
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Warnings go through the configuration and the error manager like in the program.
  zb::ConfigManager().General.GenerateWarnings = true;
  const auto kind = static_cast<zb::TFormulaKind>(data[0] % 3);
  TFuzzFormula formula(kind);
  zb::ErrorManager().SetCurrent(&formula);
  formula.Run(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  zb::ErrorManager().SetCurrent(nullptr);
  return 0;
}
