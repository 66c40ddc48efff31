#pragma once

// TSettingsParser: the third stage of the compiler chain. It reads the statements of
// setting sections: param, func and heading blocks in the default section become
// parameters of the formula's TParamList, block settings fill them in, and settings
// outside blocks go to the host (SettingType, LiteralSetting, StringSetting,
// TokenSetting). Settings whose values are expressions (enabled, visible, the
// default of a typed parameter, host expression settings) are kept in the
// statement list as setting nodes and evaluated when the code is compiled.
//
// Owns the parameter list (a compile product: set aside at the start of a compile,
// copied by AssignFrom). Errors are ECompileError at the offending token, or at the
// remembered setting for errors found when a block closes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiler/CompParameters.h"
#include "compiler/CompParser.h"

namespace zb {

enum class TParameterSettingKind : std::uint8_t { Enabled = 0, Visible = 1, Default = 2 };

// A setting node (kind 13) of one parameter: enabled, visible or default, with the
// value expression. FunctionParameter tells which kind of parameter the name means.
class TParameterSettingExpression : public TSettingExpression {
 public:
  TParameterSettingExpression(int line, int column, std::string section, TParameterSettingKind setting,
                              std::string parameter, bool functionParameter, TValueType valueType,
                              TExpressionPtr value);
  TParameterSettingKind SettingKind() const { return FSetting; }
  const std::string& Parameter() const { return FParameter; }
  bool FunctionParameter() const { return FFunctionParameter; }
  // Applies the evaluated value: enabled and visible set the parameter's flags
  // (bool constant); default sets its default and resets it unless Assigned. False
  // when the parameter is missing or the constant's type does not fit.
  bool Apply(TParamList& params, const TConstant& value) const;
  TExpressionPtr Clone() const override;

 private:
  TParameterSettingKind FSetting;
  std::string FParameter;
  bool FFunctionParameter;
};

class TEnabledSettingExpression final : public TParameterSettingExpression {
 public:
  TEnabledSettingExpression(int line, int column, std::string section, std::string parameter,
                            bool functionParameter, TExpressionPtr value)
      : TParameterSettingExpression(line, column, std::move(section), TParameterSettingKind::Enabled,
                                    std::move(parameter), functionParameter, TValueType::Bool, std::move(value)) {}
};

class TVisibleSettingExpression final : public TParameterSettingExpression {
 public:
  TVisibleSettingExpression(int line, int column, std::string section, std::string parameter,
                            bool functionParameter, TExpressionPtr value)
      : TParameterSettingExpression(line, column, std::move(section), TParameterSettingKind::Visible,
                                    std::move(parameter), functionParameter, TValueType::Bool, std::move(value)) {}
};

class TDefaultSettingExpression final : public TParameterSettingExpression {
 public:
  TDefaultSettingExpression(int line, int column, std::string section, std::string parameter,
                            TValueType valueType, TExpressionPtr value)
      : TParameterSettingExpression(line, column, std::move(section), TParameterSettingKind::Default,
                                    std::move(parameter), false, valueType, std::move(value)) {}
};

class TSettingsParser : public TParser {
 public:
  TSettingsParser();
  ~TSettingsParser() override;

  TParamList& Params() { return *FParams; }
  const TParamList& Params() const { return *FParams; }

 protected:
  // ------------------------------------------------------------ TLexical / TParser steps
  void StartEntry() override;
  void EndEntry() override;
  void StartSettings(const std::string& upperName, TSectionKind kind) override;
  void EndSettings(TSourcePosition position) override;
  void SettingStatement(TToken& first) override;
  void ClearCode() override;
  void AssignFrom(const TLexical& other) override;
  void DetachParameters() override;
  void CopyDetachedValues() override;
  void FreeDetachedParameters() override;
  void ResetParameterValues() override;

  // ------------------------------------------------------------ host settings
  // Each answers 0 when it takes the setting, else a compile error code (29
  // "Invalid setting" from these base versions; hosts also answer 19 for a literal
  // of the wrong type and 5 for a value out of range). Names are upper case.
  // An expression setting: answers its type in `type`.
  virtual int SettingType(const std::string& section, const std::string& name, TValueType& type);
  virtual int LiteralSetting(const std::string& section, const std::string& name, const TLiteral& literal);
  virtual int StringSetting(const std::string& section, const std::string& name, const std::string& text);
  virtual int TokenSetting(const std::string& section, TToken& first, TToken& value);

 private:
  enum class TBlock : std::uint8_t { None, Param, Func, Heading };
  struct TPendingSetting {
    TParameterSettingKind Kind;
    TExpressionPtr Value;
    TSourcePosition Position;
  };
  template <class T>
  struct TRemembered {
    std::optional<T> Value;
    TSourcePosition Position;
  };
  // A setting's value as read from its value token(s).
  struct TSettingValue;

  class TOwnerAdapter;

  std::unique_ptr<TParamList> NewParamList();
  void ResetBlock();
  void KeywordStatement(TToken& first);
  void OpenBlock(TToken& keyword, TBlock block);
  void CloseBlock(TToken& keyword, TBlock block);
  void Setting(TToken& first);
  void BlockSetting(const std::string& name, TToken& nameToken, TSettingValue& value);
  void HostSetting(const std::string& name, TToken& nameToken, TToken& valueToken, TSettingValue& value);
  void FinishParam();
  void FinishFunc();
  void FinishHeading();
  void RemoveDuplicate(const std::string& name, bool function);
  void MoveSettings(const std::string& parameter, bool function);

  std::unique_ptr<TOwnerAdapter> FOwner;
  std::unique_ptr<TParamList> FParams;
  std::unique_ptr<TParamList> FDetached;

  // Setting-block state.
  std::string FSection;
  bool FIsDefault = false;
  int FHeadingCounter = 0;
  TBlock FBlock = TBlock::None;
  std::string FName;
  TSourcePosition FNamePosition;
  std::optional<TValueType> FDeclaredType;
  bool FColorFunction = false;
  TRemembered<std::string> FCaption;
  TRemembered<std::string> FHint;
  TRemembered<std::string> FText;
  TRemembered<bool> FExpanded;
  std::unique_ptr<TLiteral> FDefault;
  TSourcePosition FDefaultPosition;
  std::unique_ptr<TLiteral> FMin;
  TSourcePosition FMinPosition;
  std::unique_ptr<TLiteral> FMax;
  TSourcePosition FMaxPosition;
  TRemembered<bool> FExponential;
  TRemembered<std::vector<std::string>> FEnum;
  TRemembered<TFunctionCode> FDefaultFunction;
  std::vector<TPendingSetting> FPending;
};

}  // namespace zb
