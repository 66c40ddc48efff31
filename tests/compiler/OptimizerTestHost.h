#pragma once

// A formula object of one kind that parses and checks a body as the compile cycle
// does and then runs the optimizer on it; answers the optimized statements as
// dumped trees. It records the host integer settings it receives and the lists
// the code generator would be handed.

#include <string>
#include <utility>
#include <vector>

#include "compiler/CompHosts.h"
#include "compiler/CompOptimizer.h"
#include "library/CompEntries.h"
#include "shell/GenSetup.h"

namespace zb::test {

class TOptimizerHost : public TFormulaHost<TOptimizer> {
 public:
  explicit TOptimizerHost(TFormulaKind kind = TFormulaKind::Formula) : TFormulaHost<TOptimizer>(kind) {}
  ~TOptimizerHost() override {
    if (ErrorManager().Current() == this) ErrorManager().SetCurrent(nullptr);
    WithdrawFromSharing();
  }

  // Parses and checks `body`; answers the compile error ("" without one). The
  // object then stays outside the compile cycle: parameter changes request
  // nothing, the test runs the optimizer itself.
  std::string Check(const std::string& body) {
    if (!FOutsideCycle) BeginBusy();
    FOutsideCycle = true;
    const bool warnings = ConfigManager().General.GenerateWarnings;
    ConfigManager().General.GenerateWarnings = false;
    std::string error;
    try {
      ClearCode();
      ClearProducts();
      StartEntry();
      TEntryStream stream(body, 1, 0);
      Tokenizer().Tokenize(stream);
      CheckAll();
      EndEntry();
    } catch (const ECompileError& e) {
      error = e.what();
    }
    ConfigManager().General.GenerateWarnings = warnings;
    return error;
  }

  // The optimized statements, one dumped tree each.
  std::vector<std::string> Optimized() {
    auto list = OptimizeAll();
    return DumpList(*list);
  }

  static std::vector<std::string> DumpList(const TExpressionList& list) {
    std::vector<std::string> result;
    for (TExpressionNode* node = list.Head(); node; node = node->Next())
      result.push_back(node->Expression() ? DumpExpression(*node->Expression()) : "<none>");
    return result;
  }

  // The statements (labels dropped) of one section of the optimized list.
  std::vector<std::string> Section(const std::vector<std::string>& all, const std::string& label) const {
    std::vector<std::string> result;
    bool inside = false;
    for (const std::string& line : all) {
      if (!line.empty() && line.back() == ':' && line.find(' ') == std::string::npos) {
        inside = line == label + ":";
        continue;
      }
      if (inside) result.push_back(line);
    }
    return result;
  }

  // The constant cells of the storage list.
  std::vector<const TConstantNode*> ConstantCells() const {
    std::vector<const TConstantNode*> result;
    for (std::size_t i = 0; i < Storage().Count(); ++i)
      if (Storage().Items(i).NodeKind() == TStorageNodeKind::Constant)
        result.push_back(static_cast<const TConstantNode*>(&Storage().Items(i)));
    return result;
  }

  using TOptimizer::CompileCode;

  std::vector<std::pair<std::string, int>> IntegerSettings;
  std::vector<std::vector<std::string>> Generated;

 protected:
  void IntegerSetting(const std::string& name, int value) override {
    IntegerSettings.emplace_back(name, value);
    TFormulaHost<TOptimizer>::IntegerSetting(name, value);
  }
  void GenerateCode(TExpressionList& optimized) override { Generated.push_back(DumpList(optimized)); }

 private:
  bool FOutsideCycle = false;
};

}  // namespace zb::test
