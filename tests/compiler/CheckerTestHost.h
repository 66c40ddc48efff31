#pragma once

// A formula object of one kind that parses and checks a body as the compile cycle
// does, and collects the compile error and the warnings as short texts
// ("error: TEXT @line:column", "warning: TEXT @line:column"; lines from 1,
// columns from 0), plus helpers that describe the checked tree.

#include <string>
#include <vector>

#include "compiler/CompHosts.h"
#include "library/CompEntries.h"
#include "shell/GenSetup.h"

namespace zb::test {

class TCheckerHost : public TFormulaHost<TChecker> {
 public:
  explicit TCheckerHost(TFormulaKind kind = TFormulaKind::Formula) : TFormulaHost<TChecker>(kind) {}
  ~TCheckerHost() override {
    if (ErrorManager().Current() == this) ErrorManager().SetCurrent(nullptr);
    WithdrawFromSharing();
  }

  // Parses and checks `body`; answers the messages in the error manager's order.
  std::vector<std::string> Run(const std::string& body) {
    const bool warnings = ConfigManager().General.GenerateWarnings;
    ConfigManager().General.GenerateWarnings = true;
    ErrorManager().SetCurrent(this);
    ErrorManager().BeginCompile(this);
    try {
      ClearCode();
      ClearProducts();
      StartEntry();
      TEntryStream stream(body, 1, 0);
      Tokenizer().Tokenize(stream);
      CheckAll();
      EndEntry();
    } catch (const ECompileError& error) {
      ErrorManager().AddError(this, int(error.Code()), std::string(error.what()) + ".", error.Position());
    }
    ConfigManager().General.GenerateWarnings = warnings;
    std::vector<std::string> result;
    for (const TCompilerMessage& message : ErrorManager().Messages()) {
      result.push_back(std::string(message.MessageKind == TMessageKind::Error ? "error: " : "warning: ") +
                       message.Text + " @" + std::to_string(message.Line) + ":" + std::to_string(message.Column));
    }
    ErrorManager().SetCurrent(nullptr);
    return result;
  }

  // Only the error ("" without one).
  std::string Error(const std::string& body) {
    for (const std::string& message : Run(body))
      if (message.rfind("error: ", 0) == 0) return message.substr(7);
    return "";
  }

  // The checked statements, one dumped tree each (labels included).
  std::vector<std::string> Dump() const {
    std::vector<std::string> result;
    for (TExpressionNode* node = Expressions().Head(); node; node = node->Next())
      result.push_back(node->Expression() ? DumpExpression(*node->Expression()) : "<none>");
    return result;
  }
};

}  // namespace zb::test
