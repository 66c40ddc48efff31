#pragma once

// A small formula host for the parser and settings tests: the label table of a
// fractal formula (without order rules), a few host settings, and helpers that
// parse a body and describe the result.

#include <string>
#include <vector>

#include "compiler/CompSettings.h"
#include "library/CompEntries.h"

namespace zb::test {

class TTestFormula : public TSettingsParser {
 public:
  // Host settings seen, as "section name value" texts.
  std::vector<std::string> HostSettings;

  // Parses a body as the compile cycle does (without checking). Positions count
  // lines from 1 and columns from 0. Throws ECompileError.
  void Parse(const std::string& body) {
    FClearing = true;
    ClearCode();
    FClearing = false;
    ClearProducts();
    StartEntry();
    TEntryStream stream(body, 1, 0);
    Tokenizer().Tokenize(stream);
    EndEntry();
  }

  // The statements, one dumped tree each.
  std::vector<std::string> Dump() const {
    std::vector<std::string> result;
    for (TExpressionNode* node = Expressions().Head(); node; node = node->Next()) {
      result.push_back(node->Expression() ? DumpExpression(*node->Expression()) : "<none>");
    }
    return result;
  }

  // The statements after the leading labels.
  std::vector<std::string> Statements() const {
    auto all = Dump();
    while (!all.empty() && all.front().back() == ':') all.erase(all.begin());
    return all;
  }

  // "text @line:column" of the compile error the body raises, "" without one.
  std::string Error(const std::string& body) {
    try {
      Parse(body);
    } catch (const ECompileError& error) {
      return std::string(error.what()) + " @" + std::to_string(error.Line()) + ":" + std::to_string(error.Column());
    }
    return "";
  }

  using TSettingsParser::CopyDetachedValues;
  using TSettingsParser::DetachParameters;
  using TSettingsParser::FreeDetachedParameters;
  using TSettingsParser::AssignFrom;

 protected:
  // The formula is never compiled here (it stays Empty), so the post-compile step
  // of a recheck would clear the parameters; only Parse clears.
  void ClearCode() override {
    if (FClearing) TSettingsParser::ClearCode();
  }

  TSectionKind SectionAllowed(const std::string& name) override {
    if (name == "GLOBAL") return TSectionKind::Global;
    if (name == "INIT" || name == "LOOP") return TSectionKind::Code;
    if (name == "BAILOUT") return TSectionKind::Bailout;
    if (name == "DEFAULT") return TSectionKind::Settings;
    if (name == "BUILTIN" || name == "SWITCH") return TSectionKind::OtherSettings;
    return TSectionKind::Unknown;
  }
  std::string GetInitialLabel() override { return "init"; }
  // The layout of Fractint formula files: a lone colon stands for loop, and the
  // last statement after it is the bailout.
  std::string GetColonLabel() override { return "loop"; }
  std::string GetBailoutLabel() override { return "bailout"; }
  std::string GetLabelBefore(const std::string& label) override {
    return label == "GLOBAL" || label == "INIT" || label == "BUILTIN" ? "" : "init";
  }
  std::optional<TPredefinedSymbol> GetPredefinedName(const std::string& name) override {
    if (name == "Z") return TPredefinedSymbol::Z;
    return std::nullopt;
  }

  int SettingType(const std::string& section, const std::string& name, TValueType& type) override {
    if (section == "DEFAULT" && name == "PRECISION") {
      type = TValueType::Int;
      return 0;
    }
    return TSettingsParser::SettingType(section, name, type);
  }
  int LiteralSetting(const std::string& section, const std::string& name, const TLiteral& literal) override {
    if (section != "DEFAULT" || name != "MAXITER") return TSettingsParser::LiteralSetting(section, name, literal);
    if (literal.LiteralType() != TValueType::Int) return int(TCompileErrorCode::IncompatibleTypes);
    if (static_cast<const TIntLiteral&>(literal).Value() <= 0) return int(TCompileErrorCode::LiteralOutOfRange);
    HostSettings.push_back(section + " " + name + " " + literal.GetText());
    return 0;
  }
  int StringSetting(const std::string& section, const std::string& name, const std::string& text) override {
    if (section != "DEFAULT" || name != "TITLE") return TSettingsParser::StringSetting(section, name, text);
    HostSettings.push_back(section + " " + name + " " + text);
    return 0;
  }
  int TokenSetting(const std::string& section, TToken& first, TToken& value) override {
    if (section == "DEFAULT" && first.Kind() == TTokenKind::Variable &&
        NameUpper(static_cast<TVariableToken&>(first).Name) == "METHOD" && value.Kind() == TTokenKind::Variable) {
      std::string method = NameUpper(static_cast<TVariableToken&>(value).Name);
      if (method == "GUESSING" || method == "MULTIPASS" || method == "ONEPASS") {
        HostSettings.push_back(section + " METHOD " + method);
        return 0;
      }
    }
    return TSettingsParser::TokenSetting(section, first, value);
  }

 private:
  bool FClearing = false;
};

}  // namespace zb::test
