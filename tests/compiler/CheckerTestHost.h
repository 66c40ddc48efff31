#pragma once

// A formula object of one kind that parses and checks a body as the compile cycle
// does, and collects the compile error and the warnings as short texts
// ("error: TEXT @line:column", "warning: TEXT @line:column"; lines from 1,
// columns from 0), plus helpers that describe the checked tree.

#include <gtest/gtest.h>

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

// Joins message or tree texts with " | " for one-line comparisons.
inline std::string Join(const std::vector<std::string>& items) {
  std::string result;
  for (const std::string& item : items) result += (result.empty() ? "" : " | ") + item;
  return result;
}

// One body, the messages it produces (in the error manager's order, lines from 1,
// columns from 0) and, when given, the checked statements after the labels.
struct TCheckCase {
  TFormulaKind Kind;
  const char* Body;
  const char* Messages;
  const char* Tree = nullptr;
};

// Checks every row on a fresh host of the row's kind.
inline void RunCheckCases(const TCheckCase* begin, const TCheckCase* end) {
  for (const TCheckCase* row = begin; row != end; ++row) {
    SCOPED_TRACE(row->Body);
    TCheckerHost host(row->Kind);
    EXPECT_EQ(Join(host.Run(row->Body)), row->Messages);
    if (row->Tree) {
      EXPECT_EQ(Join(host.Dump()), row->Tree);
    }
  }
}

}  // namespace zb::test
