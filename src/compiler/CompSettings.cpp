/*
 * Parses the statements of setting sections and turns them into formula parameters, setting nodes
 * or host settings. TParser calls StartSettings, then SettingStatement for each statement, then
 * EndSettings. Keywords go to KeywordStatement, which opens and closes param, func and heading
 * blocks. Any other statement goes to Setting, which sorts the right-hand side and hands it either
 * to BlockSetting, which fills the per-block fields, or to HostSetting, whose virtual hooks return
 * 0 to accept and otherwise an error code. Closing a block calls a Finish method, which replaces
 * any earlier parameter of the same name, turns the queued expression settings into statement
 * nodes and adds the parameter to FParams; ResetBlock then clears the per-block fields.
 */
#include "compiler/CompSettings.h"

#include <cmath>

namespace zb {

namespace {

// Returns true only for a non-null symbol token carrying that symbol, so callers can pass an
// unchecked Next() without testing it first.
bool IsSymbol(const TToken* token, TSymbol symbol) {
  return token && token->Kind() == TTokenKind::Symbol &&
         static_cast<const TSymbolToken*>(token)->Symbol == symbol;
}

// Same test as IsSymbol, for keyword tokens.
bool IsKeyword(const TToken* token, TKeywordCode keyword) {
  return token && token->Kind() == TTokenKind::Keyword &&
         static_cast<const TKeywordToken*>(token)->Keyword == keyword;
}

// Every error in this file is raised here; because it is noreturn, switch cases that call it need
// no break.
[[noreturn]] void Fail(TCompileErrorCode code, TSourcePosition position) { throw ECompileError(code, position); }

// A setting must end right after its value; the first extra token gets "comma or end of line
// expected" at its own position.
void ExpectEnd(const TToken& token) {
  if (!token.IsEnd()) Fail(TCompileErrorCode::CommaOrEndOfLineExpected, token.Position());
}

// Only float and complex literals are checked; a complex literal fails if either of its parts is
// out of range, and every other literal passes.
void CheckRange(const TLiteral& literal, TSourcePosition position) {
  bool inRange = true;
  if (literal.LiteralType() == TValueType::Float) {
    inRange = static_cast<const TFloatLiteral&>(literal).InRange();
  } else if (literal.LiteralType() == TValueType::Complex) {
    auto& complex = static_cast<const TComplexLiteral&>(literal);
    inRange = complex.Real().InRange() && complex.Imag().InRange();
  }
  if (!inRange) Fail(TCompileErrorCode::LiteralOutOfRange, position);
}

// A real bound from an int or float literal; nullopt for other literals.
std::optional<long double> RealBound(const TLiteral& literal) {
  // An int becomes a long double (int 5 gives 5.0L); bool, complex and string literals give
  // nullopt, which the bound code in FinishParam turns into InvalidSetting.
  switch (literal.LiteralType()) {
    case TValueType::Int: return static_cast<long double>(static_cast<const TIntLiteral&>(literal).Value());
    case TValueType::Float: return static_cast<const TFloatLiteral&>(literal).Value();
    default: return std::nullopt;
  }
}

}  // namespace

// ---------------------------------------------------------------- setting nodes

TParameterSettingExpression::TParameterSettingExpression(int line, int column, std::string section,
                                                         TParameterSettingKind setting, std::string parameter,
                                                         bool functionParameter, TValueType valueType,
                                                         TExpressionPtr value)
    : TSettingExpression(line, column, std::move(section),
                         setting == TParameterSettingKind::Enabled   ? "ENABLED"
                         : setting == TParameterSettingKind::Visible ? "VISIBLE"
                                                                     : "DEFAULT",
                         valueType, std::move(value)),
      FSetting(setting),
      FParameter(std::move(parameter)),
      FFunctionParameter(functionParameter) {}

// Looks the parameter up among function parameters or value parameters. It returns false when the
// parameter is missing, or when an ENABLED or VISIBLE value is not a bool; a DEFAULT returns
// whatever ApplyDefault reports.
bool TParameterSettingExpression::Apply(TParamList& params, const TConstant& value) const {
  TParam* param = params.Find(FParameter, FFunctionParameter ? kFunctionParams : kValueParams);
  if (!param) return false;
  switch (FSetting) {
    case TParameterSettingKind::Enabled:
    case TParameterSettingKind::Visible: {
      if (value.ConstantType() != TValueType::Bool) return false;
      bool on = static_cast<const TBoolConstant&>(value).Value();
      if (FSetting == TParameterSettingKind::Enabled) {
        param->SetEnabled(on);
      } else {
        param->SetVisible(on);
      }
      return true;
    }
    case TParameterSettingKind::Default: return param->ApplyDefault(value);
  }
  // Reached only if FSetting holds none of the three enumerators.
  return false;
}

// Builds the concrete subclass that matches FSetting, so the copy keeps its dynamic type. Enabled
// and Visible pass the function flag; Default passes the value type instead.
TExpressionPtr TParameterSettingExpression::Clone() const {
  TExpressionPtr value = Value().Clone();
  TExpressionPtr result;
  switch (FSetting) {
    case TParameterSettingKind::Enabled:
      result = std::make_unique<TEnabledSettingExpression>(Line(), Column(), Section(), FParameter,
                                                           FFunctionParameter, std::move(value));
      break;
    case TParameterSettingKind::Visible:
      result = std::make_unique<TVisibleSettingExpression>(Line(), Column(), Section(), FParameter,
                                                           FFunctionParameter, std::move(value));
      break;
    case TParameterSettingKind::Default:
      result = std::make_unique<TDefaultSettingExpression>(Line(), Column(), Section(), FParameter, ValueType(),
                                                           std::move(value));
      break;
  }
  CopyBaseTo(*result);
  return result;
}

// ---------------------------------------------------------------- owner adapter

// Reports of the parameters' animated values reach the formula object through the
// list's OnChange; this adapter only answers the formula's animation controller.
class TSettingsParser::TOwnerAdapter final : public IAnimationOwner {
 public:
  // Holds a reference to the formula; the formula owns the adapter through FOwner, so the
  // reference stays valid as long as the adapter exists.
  explicit TOwnerAdapter(TSettingsParser& formula) : FFormula(formula) {}
  // The only member with an effect; the four notification calls below are ignored.
  IAnimationController& GetController() override { return FFormula.GetController(); }
  void RegisterAnimated(TAnimatedObject&) override {}
  void UnregisterAnimated(TAnimatedObject&) override {}
  void AnimatedKeysChanged(TAnimatedObject&) override {}
  void AnimatedValueChanged(TAnimatedObject&) override {}

 private:
  TSettingsParser& FFormula;
};

// Holds the sorted right-hand side of a setting. Kind tells which of Literal, Text or Function is
// filled; Other means the value is none of the simple forms and is left to the host's
// TokenSetting. Position points at the value token for error reports.
struct TSettingsParser::TSettingValue {
  enum class TKind { Literal, String, Function, Other } Kind = TKind::Other;
  std::unique_ptr<TLiteral> Literal;
  std::string Text;
  // Meaningful only when Kind is Function.
  TFunctionCode Function = TFunctionCode::Sin;
  TSourcePosition Position;
};

// NewParamList reads FOwner, and members are initialized in declaration order, so FOwner must be
// declared before FParams.
TSettingsParser::TSettingsParser() : FOwner(std::make_unique<TOwnerAdapter>(*this)), FParams(NewParamList()) {}

// Each new list takes the adapter as its owner and forwards its change reports, with the caption,
// to ParameterChanged.
std::unique_ptr<TParamList> TSettingsParser::NewParamList() {
  auto list = std::make_unique<TParamList>(FOwner.get());
  list->OnChange = [this](const std::string& caption) { ParameterChanged(caption); };
  return list;
}

TSettingsParser::~TSettingsParser() { WithdrawFromSharing(); }

// ---------------------------------------------------------------- compile products

void TSettingsParser::ClearCode() {
  // Clears the base compile products first, then empties the parameters and lifts silence, so the
  // list is not left silent by an entry that failed before EndEntry.
  TParser::ClearCode();
  FParams->Clear();
  FParams->SetSilent(false);
}

// Parameters are copied only from another TSettingsParser; from a plain TLexical, the current list
// is kept.
void TSettingsParser::AssignFrom(const TLexical& other) {
  TParser::AssignFrom(other);
  if (auto* settings = dynamic_cast<const TSettingsParser*>(&other)) FParams->AssignFrom(*settings->FParams);
}

// Sets the current list aside with OnChange cleared, so changes to it no longer reach
// ParameterChanged, and starts an empty list. CopyDetachedValues and FreeDetachedParameters use
// the list set aside here.
void TSettingsParser::DetachParameters() {
  FDetached = std::move(FParams);
  FDetached->OnChange = nullptr;
  FParams = NewParamList();
}

// Does nothing when no list is detached. Otherwise each new parameter takes the value of the old
// parameter with the same name in the same namespace, function or value; parameters with no old
// match keep their own values.
void TSettingsParser::CopyDetachedValues() {
  if (!FDetached) return;
  for (int i = 0; i < FParams->Count(); ++i) {
    TParam& param = FParams->Items(i);
    TParam* old = FDetached->Find(param.Name(), param.IsFunction() ? kFunctionParams : kValueParams);
    if (old) param.AssignValue(*old, true);
  }
}

void TSettingsParser::FreeDetachedParameters() { FDetached.reset(); }

// Resets every parameter in the current list.
void TSettingsParser::ResetParameterValues() {
  for (int i = 0; i < FParams->Count(); ++i) FParams->Items(i).Reset();
}

// ---------------------------------------------------------------- host settings

int TSettingsParser::SettingType(const std::string&, const std::string&, TValueType&) {
  // The base host hooks here and below reject every setting with InvalidSetting. A derived host
  // returns 0 to accept a setting; callers report InvalidSetting at the name token and any other
  // code at the value.
  return static_cast<int>(TCompileErrorCode::InvalidSetting);
}
int TSettingsParser::LiteralSetting(const std::string&, const std::string&, const TLiteral&) {
  return static_cast<int>(TCompileErrorCode::InvalidSetting);
}
int TSettingsParser::StringSetting(const std::string&, const std::string&, const std::string&) {
  return static_cast<int>(TCompileErrorCode::InvalidSetting);
}
int TSettingsParser::TokenSetting(const std::string&, TToken&, TToken&) {
  return static_cast<int>(TCompileErrorCode::InvalidSetting);
}

// ---------------------------------------------------------------- sections

void TSettingsParser::ResetBlock() {
  // Clears everything gathered for one block, the queued expression settings included.
  // FDefaultPosition, FMinPosition and FMaxPosition are not cleared; they are read only when their
  // literal is present.
  FBlock = TBlock::None;
  FName.clear();
  FNamePosition = {};
  FDeclaredType.reset();
  FColorFunction = false;
  FCaption = {};
  FHint = {};
  FText = {};
  FExpanded = {};
  FDefault.reset();
  FMin.reset();
  FMax.reset();
  FExponential = {};
  FEnum = {};
  FDefaultFunction = {};
  FPending.clear();
}

// Heading numbering restarts with each entry, and again in each section (see StartSettings).
void TSettingsParser::StartEntry() {
  TParser::StartEntry();
  ResetBlock();
  FSection.clear();
  FIsDefault = false;
  FHeadingCounter = 0;
  // Building the parameters is no change the document should hear of.
  FParams->SetSilent(true);
}

void TSettingsParser::EndEntry() {
  // Lifts the silence set in StartEntry once all statements are in.
  TParser::EndEntry();
  FParams->SetSilent(false);
}

// Only the section named DEFAULT accepts blocks; OpenBlock checks FIsDefault.
void TSettingsParser::StartSettings(const std::string& upperName, TSectionKind) {
  FSection = upperName;
  FIsDefault = upperName == "DEFAULT";
  FHeadingCounter = 0;
  ResetBlock();
}

void TSettingsParser::EndSettings(TSourcePosition position) {
  // A block still open when the section ends fails with its end-expected error at the given
  // position. Fail never returns, so the cases need no break.
  switch (FBlock) {
    case TBlock::Param: Fail(TCompileErrorCode::EndParamExpected, position);
    case TBlock::Func: Fail(TCompileErrorCode::EndFuncExpected, position);
    case TBlock::Heading: Fail(TCompileErrorCode::EndHeadingExpected, position);
    case TBlock::None: break;
  }
  ResetBlock();
}

// Keyword statements are block keywords; anything else is read as name = value.
void TSettingsParser::SettingStatement(TToken& first) {
  if (first.Kind() == TTokenKind::Keyword) {
    KeywordStatement(first);
  } else {
    Setting(first);
  }
}

// ---------------------------------------------------------------- blocks

void TSettingsParser::KeywordStatement(TToken& first) {
  auto keyword = static_cast<TKeywordToken&>(first).Keyword;
  // A type keyword must be followed by param, or by func for complex and color; anything else
  // fails at the following token.
  if (IsTypeKeyword(keyword)) {
    // The error for a type keyword inside an open block comes from the block
    // keyword that must follow, so the open block is kept for it.
    TToken* next = first.Next();
    bool funcAllowed = keyword == TKeywordCode::Complex || keyword == TKeywordCode::Color;
    if (IsKeyword(next, TKeywordCode::Param)) {
      OpenBlock(*next, TBlock::Param);
    } else if (funcAllowed && IsKeyword(next, TKeywordCode::Func)) {
      OpenBlock(*next, TBlock::Func);
      // Set after OpenBlock, because OpenBlock's ResetBlock would clear it; a color func limits
      // DEFAULT to the merge functions.
      FColorFunction = keyword == TKeywordCode::Color;
    } else {
      Fail(TCompileErrorCode::ParamExpectedAfterType, next->Position());
    }
    // Set after OpenBlock for the same reason: ResetBlock would otherwise erase the declared type.
    FDeclaredType = KeywordValueType(keyword);
    return;
  }
  switch (keyword) {
    case TKeywordCode::Param: OpenBlock(first, TBlock::Param); return;
    case TKeywordCode::Func: OpenBlock(first, TBlock::Func); return;
    case TKeywordCode::Heading: OpenBlock(first, TBlock::Heading); return;
    case TKeywordCode::EndParam: CloseBlock(first, TBlock::Param); return;
    case TKeywordCode::EndFunc: CloseBlock(first, TBlock::Func); return;
    case TKeywordCode::EndHeading: CloseBlock(first, TBlock::Heading); return;
    // Other keywords only warn, and the statement is dropped.
    default: Warn(TWarningCode::KeywordNotAllowed, first.Position()); return;
  }
}

void TSettingsParser::OpenBlock(TToken& keyword, TBlock block) {
  // Blocks are allowed only in the DEFAULT section.
  if (!FIsDefault) Fail(TCompileErrorCode::KeywordNotAllowed, keyword.Position());
  // With a block already open, a keyword of the same kind is a nesting error, and a different kind
  // reports the open block's missing end; for example, heading inside an open param gives
  // EndParamExpected.
  switch (FBlock) {
    case TBlock::None: break;
    case TBlock::Param:
      Fail(block == TBlock::Param ? TCompileErrorCode::NestedParam : TCompileErrorCode::EndParamExpected,
           keyword.Position());
    case TBlock::Func:
      Fail(block == TBlock::Func ? TCompileErrorCode::NestedFunc : TCompileErrorCode::EndFuncExpected,
           keyword.Position());
    case TBlock::Heading:
      Fail(block == TBlock::Heading ? TCompileErrorCode::NestedHeading : TCompileErrorCode::EndHeadingExpected,
           keyword.Position());
  }
  ResetBlock();
  TToken* next = keyword.Next();
  if (block != TBlock::Heading) {
    // The tokenizer may hand the name over as a variable or a parameter token; func blocks also
    // accept a user-function token.
    bool named = next->Kind() == TTokenKind::Variable || next->Kind() == TTokenKind::Parameter ||
                 (block == TBlock::Func && next->Kind() == TTokenKind::UserFunction);
    if (!named) Fail(TCompileErrorCode::IdentifierExpected, next->Position());
    switch (next->Kind()) {
      case TTokenKind::Variable: FName = static_cast<TVariableToken*>(next)->Name; break;
      case TTokenKind::Parameter: FName = static_cast<TParameterToken*>(next)->Name; break;
      default: FName = static_cast<TUserFunctionToken*>(next)->Name; break;
    }
    FNamePosition = next->Position();
    next = next->Next();
  } else {
    FNamePosition = keyword.Position();
  }
  // The name, or the heading keyword, must be the last token of the statement.
  ExpectEnd(*next);
  // FBlock is set last, so a failure above leaves no block open.
  FBlock = block;
}

void TSettingsParser::CloseBlock(TToken& keyword, TBlock block) {
  // An end keyword that does not match the open block, or comes with no block open, fails with its
  // "before" error; endparam with a heading open gives EndParamBeforeParam.
  if (FBlock != block) {
    Fail(block == TBlock::Param  ? TCompileErrorCode::EndParamBeforeParam
         : block == TBlock::Func ? TCompileErrorCode::EndFuncBeforeFunc
                                 : TCompileErrorCode::EndHeadingBeforeHeading,
         keyword.Position());
  }
  // The end keyword must stand alone; the block is finished before its fields are cleared.
  ExpectEnd(*keyword.Next());
  switch (block) {
    case TBlock::Param: FinishParam(); break;
    case TBlock::Func: FinishFunc(); break;
    case TBlock::Heading: FinishHeading(); break;
    case TBlock::None: break;
  }
  ResetBlock();
}

// ---------------------------------------------------------------- settings

void TSettingsParser::Setting(TToken& first) {
  // A statement that starts with = has no setting name.
  if (IsSymbol(&first, TSymbol::Assign)) Fail(TCompileErrorCode::SettingIdentifierExpected, first.Position());
  TToken* equals = first.Next();
  // The token after the name may be the end token; it then fails here at its own position.
  if (!IsSymbol(equals, TSymbol::Assign)) Fail(TCompileErrorCode::AssignExpected, equals->Position());
  TToken* valueToken = equals->Next();

  // Names that are not plain variables go only to the host's TokenSetting, and only outside
  // blocks. A setting like x = 3 4 fails at the 4 through the end check below.
  if (first.Kind() != TTokenKind::Variable) {
    if (FBlock != TBlock::None) Fail(TCompileErrorCode::InvalidSetting, first.Position());
    int code = TokenSetting(FSection, first, *valueToken);
    if (code != 0) {
      Fail(static_cast<TCompileErrorCode>(code),
           code == int(TCompileErrorCode::InvalidSetting) ? first.Position() : valueToken->Position());
    }
    if (!valueToken->IsEnd()) ExpectEnd(*valueToken->Next());
    return;
  }

  // Setting names are compared in upper case.
  std::string name = NameUpper(static_cast<TVariableToken&>(first).Name);

  // Settings whose values are expressions.
  if (FBlock != TBlock::None) {
    std::optional<TParameterSettingKind> kind;
    if (name == "ENABLED") kind = TParameterSettingKind::Enabled;
    if (name == "VISIBLE") kind = TParameterSettingKind::Visible;
    // In an untyped param, DEFAULT falls through to the literal path, and its literal's type
    // becomes the parameter's type.
    if (name == "DEFAULT" && FBlock == TBlock::Param && FDeclaredType) kind = TParameterSettingKind::Default;
    if (kind) {
      FPending.push_back({*kind, ParseExpression(*valueToken), first.Position()});
      return;
    }
    // ENUM takes consecutive string tokens, so "a" "b" "c" gives three names. An empty value fails
    // at once, because the end token is not a string.
    if (name == "ENUM" && FBlock == TBlock::Param) {
      std::vector<std::string> names;
      TToken* token = valueToken;
      do {
        if (token->Kind() != TTokenKind::String) Fail(TCompileErrorCode::StringValueExpected, token->Position());
        names.push_back(static_cast<TStringToken*>(token)->Text);
        token = token->Next();
      } while (!token->IsEnd());
      FEnum = {std::move(names), valueToken->Position()};
      return;
    }
  } else {
    TValueType type = TValueType::None;
    // Outside blocks, the host's SettingType decides whether the name takes an expression; if it
    // does, the node goes straight into the statement list with the type the host set.
    if (SettingType(FSection, name, type) == 0) {
      Expressions().Append(std::make_unique<TSettingExpression>(first.Line(), first.Column(), FSection, name,
                                                                type, ParseExpression(*valueToken)));
      return;
    }
  }

  // A value: a literal (optionally signed), true/false, a function with empty
  // parentheses, or a string.
  TSettingValue value;
  value.Position = valueToken->Position();
  TToken* after = nullptr;
  switch (valueToken->Kind()) {
    case TTokenKind::Literal:
      value.Kind = TSettingValue::TKind::Literal;
      value.Literal = static_cast<TLiteralToken*>(valueToken)->Literal->Clone();
      after = valueToken->Next();
      break;
    case TTokenKind::Symbol:
      // A sign must be followed by a literal; a sign before true or false is a number syntax
      // error. Other symbols leave the kind as Other.
      if (IsSymbol(valueToken, TSymbol::Plus) || IsSymbol(valueToken, TSymbol::Minus)) {
        TToken* number = valueToken->Next();
        if (IsKeyword(number, TKeywordCode::True) || IsKeyword(number, TKeywordCode::False)) {
          Fail(TCompileErrorCode::SyntaxErrorInNumber, number->Position());
        }
        if (number->Kind() != TTokenKind::Literal) Fail(TCompileErrorCode::LiteralExpected, number->Position());
        value.Kind = TSettingValue::TKind::Literal;
        value.Literal = static_cast<TLiteralToken*>(number)->Literal->Clone();
        // Only the clone is inverted, so -2.5 becomes a 2.5 literal negated, while the token's own
        // literal stays unchanged.
        if (IsSymbol(valueToken, TSymbol::Minus)) value.Literal->Invert();
        after = number->Next();
      }
      break;
    case TTokenKind::Keyword:
      if (IsKeyword(valueToken, TKeywordCode::True) || IsKeyword(valueToken, TKeywordCode::False)) {
        value.Kind = TSettingValue::TKind::Literal;
        value.Literal = std::make_unique<TBoolLiteral>(IsKeyword(valueToken, TKeywordCode::True));
        after = valueToken->Next();
      }
      break;
    // Only empty parentheses are accepted: sin() passes, while sin(x) fails with
    // CloseParenExpected at x.
    case TTokenKind::Function: {
      TToken* open = valueToken->Next();
      TToken* close = open->Next();
      if (!IsSymbol(open, TSymbol::OpenParen) || !IsSymbol(close, TSymbol::CloseParen)) {
        Fail(TCompileErrorCode::CloseParenExpected,
             IsSymbol(open, TSymbol::OpenParen) ? close->Position() : open->Position());
      }
      value.Kind = TSettingValue::TKind::Function;
      value.Function = static_cast<TFunctionToken*>(valueToken)->Function;
      after = close->Next();
      break;
    }
    case TTokenKind::String:
      value.Kind = TSettingValue::TKind::String;
      value.Text = static_cast<TStringToken*>(valueToken)->Text;
      after = valueToken->Next();
      break;
    default: break;
  }

  // An unrecognized value is an error inside blocks; outside them, the raw tokens are offered to
  // the host.
  if (value.Kind == TSettingValue::TKind::Other) {
    if (FBlock == TBlock::Func && name == "DEFAULT") Fail(TCompileErrorCode::FunctionExpected, value.Position);
    if (FBlock != TBlock::None) Fail(TCompileErrorCode::LiteralExpected, value.Position);
    HostSetting(name, first, *valueToken, value);
    return;
  }
  // The end check comes before the range check, so trailing tokens are reported first.
  ExpectEnd(*after);
  if (value.Literal) CheckRange(*value.Literal, value.Position);
  if (FBlock != TBlock::None) {
    BlockSetting(name, first, value);
  } else {
    HostSetting(name, first, *valueToken, value);
  }
}

// Stores each value in the block's fields; a repeated setting overwrites the earlier one. Type
// checks that depend on the parameter wait until FinishParam.
void TSettingsParser::BlockSetting(const std::string& name, TToken& nameToken, TSettingValue& value) {
  using TKind = TSettingValue::TKind;
  auto invalid = [&] { Fail(TCompileErrorCode::InvalidSetting, nameToken.Position()); };
  auto needString = [&] {
    if (value.Kind != TKind::String) Fail(TCompileErrorCode::StringValueExpected, value.Position);
  };
  auto needBool = [&]() -> bool {
    if (value.Kind != TKind::Literal || value.Literal->LiteralType() != TValueType::Bool) {
      Fail(TCompileErrorCode::IncompatibleTypes, value.Position);
    }
    return static_cast<TBoolLiteral&>(*value.Literal).Value();
  };

  if (name == "CAPTION") {
    needString();
    FCaption = {value.Text, value.Position};
  } else if (name == "HINT") {
    needString();
    FHint = {value.Text, value.Position};
  } else if (name == "TEXT") {
    if (FBlock != TBlock::Heading) invalid();
    needString();
    FText = {value.Text, value.Position};
  } else if (name == "EXPANDED") {
    if (FBlock != TBlock::Heading) invalid();
    FExpanded = {needBool(), value.Position};
  } else if (name == "DEFAULT") {
    // In a param, DEFAULT must be a literal; in a func, it must be a function.
    if (FBlock == TBlock::Param) {
      if (value.Kind != TKind::Literal) Fail(TCompileErrorCode::LiteralExpected, value.Position);
      FDefault = std::move(value.Literal);
      FDefaultPosition = value.Position;
    } else if (FBlock == TBlock::Func) {
      if (value.Kind != TKind::Function) Fail(TCompileErrorCode::FunctionExpected, value.Position);
      int code = static_cast<int>(value.Function);
      // A color func accepts only codes in the merge-function range; a plain func accepts only
      // codes below the number of choice names.
      bool valid = FColorFunction ? code >= kFirstMergeFunction && code < kFirstMergeFunction + kMergeFunctionCount
                                  : code < static_cast<int>(kFunctionChoiceNames.size());
      if (!valid) Fail(TCompileErrorCode::InvalidFunction, value.Position);
      FDefaultFunction = {value.Function, value.Position};
    } else {
      // A heading has no default.
      invalid();
    }
  } else if (name == "MIN" || name == "MAX") {
    if (FBlock != TBlock::Param) invalid();
    if (value.Kind != TKind::Literal) Fail(TCompileErrorCode::LiteralExpected, value.Position);
    if (name == "MIN") {
      FMin = std::move(value.Literal);
      FMinPosition = value.Position;
    } else {
      FMax = std::move(value.Literal);
      FMaxPosition = value.Position;
    }
  } else if (name == "EXPONENTIAL") {
    if (FBlock != TBlock::Param) invalid();
    FExponential = {needBool(), value.Position};
  } else {
    invalid();
  }
}

// Literals go to LiteralSetting and strings to StringSetting; functions and Other values go to
// TokenSetting with the raw tokens.
void TSettingsParser::HostSetting(const std::string& name, TToken& nameToken, TToken& valueToken,
                                  TSettingValue& value) {
  int code = 0;
  switch (value.Kind) {
    case TSettingValue::TKind::Literal: code = LiteralSetting(FSection, name, *value.Literal); break;
    case TSettingValue::TKind::String: code = StringSetting(FSection, name, value.Text); break;
    default:
      code = TokenSetting(FSection, nameToken, valueToken);
      // For Other values, the trailing-token check runs only once the host has accepted the value;
      // Setting has already checked the end for functions.
      if (code == 0 && value.Kind == TSettingValue::TKind::Other && !valueToken.IsEnd()) {
        ExpectEnd(*valueToken.Next());
      }
      break;
  }
  if (code != 0) {
    Fail(static_cast<TCompileErrorCode>(code),
         code == int(TCompileErrorCode::InvalidSetting) ? nameToken.Position() : value.Position);
  }
}

// ---------------------------------------------------------------- closing blocks

void TSettingsParser::RemoveDuplicate(const std::string& name, bool function) {
  // Each kind of block looks among its own kind, so that a value parameter and a
  // function parameter of the same name coexist in either order.
  int index = FParams->IndexOf(name, function ? kFunctionParams : kValueParams);
  // A later declaration replaces an earlier one of the same name in the same namespace: a warning
  // is given at the new name, and the old parameter is deleted together with its setting nodes.
  if (index < 0) return;
  Warn(TWarningCode::DuplicateParameter, FNamePosition);
  FParams->Delete(index);
  // Matching nodes are collected first, so removing them does not break the walk along Next().
  std::vector<TExpressionNode*> stale;
  for (TExpressionNode* node = Expressions().Head(); node; node = node->Next()) {
    auto* setting = dynamic_cast<const TParameterSettingExpression*>(node->Expression().get());
    if (setting && setting->FunctionParameter() == function && NamesEqual(setting->Parameter(), name)) {
      stale.push_back(node);
    }
  }
  for (TExpressionNode* node : stale) Expressions().Remove(node);
}

// Binds each queued setting to the parameter name and appends it in the order written, then
// empties the queue.
void TSettingsParser::MoveSettings(const std::string& parameter, bool function) {
  for (TPendingSetting& pending : FPending) {
    int line = pending.Position.Line, column = pending.Position.Column;
    TExpressionPtr node;
    switch (pending.Kind) {
      case TParameterSettingKind::Enabled:
        node = std::make_unique<TEnabledSettingExpression>(line, column, FSection, parameter, function,
                                                           std::move(pending.Value));
        break;
      case TParameterSettingKind::Visible:
        node = std::make_unique<TVisibleSettingExpression>(line, column, FSection, parameter, function,
                                                           std::move(pending.Value));
        break;
      case TParameterSettingKind::Default:
        node = std::make_unique<TDefaultSettingExpression>(line, column, FSection, parameter,
                                                           FDeclaredType.value_or(TValueType::Complex),
                                                           std::move(pending.Value));
        break;
    }
    Expressions().Append(std::move(node));
  }
  FPending.clear();
}

void TSettingsParser::FinishParam() {
  // The type is the declared type if given, else the default literal's type, else int when an enum
  // is given, else complex; param x with default = 3 becomes int.
  TValueType type = FDeclaredType   ? *FDeclaredType
                    : FDefault      ? FDefault->LiteralType()
                    : FEnum.Value   ? TValueType::Int
                                    : TValueType::Complex;
  // Order matters: the old duplicate and its nodes go first, then this block's settings are
  // appended, then the parameter is added.
  RemoveDuplicate(FName, false);
  MoveSettings(FName, false);
  TParam* param = FParams->Add(type, FName);
  // If Add returns null, the block's remaining settings are not applied.
  if (!param) return;

  if (FDefault) {
    // The default literal must be assignable to the parameter's type, and it is recorded as the
    // default only after that.
    if (!param->AssignLiteral(*FDefault)) Fail(TCompileErrorCode::IncompatibleTypes, FDefaultPosition);
    param->SetDefault();
  }
  if (FCaption.Value) param->SetCaption(*FCaption.Value);
  if (FHint.Value) param->SetHint(*FHint.Value);

  if (FEnum.Value) {
    // An enum requires an int parameter, and it takes precedence: MIN and MAX are ignored when an
    // enum is given.
    if (type != TValueType::Int) Fail(TCompileErrorCode::IncompatibleTypes, FEnum.Position);
    static_cast<TIntParam*>(param)->SetEnumNames(*FEnum.Value);
  } else if (FMin || FMax) {
    auto boundFailure = [&](bool minimum) {
      Fail(TCompileErrorCode::InvalidSetting, minimum ? FMinPosition : FMaxPosition);
    };
    switch (type) {
      case TValueType::Int: {
        auto* intParam = static_cast<TIntParam*>(param);
        // Int bounds are rounded, then clamped to TIntParam's default range: min = 2.6 gives 3,
        // and a missing bound takes the default limit. A non-numeric bound fails at that bound.
        auto bound = [&](const std::unique_ptr<TLiteral>& literal, bool minimum, int fallback) {
          if (!literal) return fallback;
          auto value = RealBound(*literal);
          if (!value) boundFailure(minimum);
          long double rounded = std::round(*value);
          if (rounded < TIntParam::kDefaultMin) return TIntParam::kDefaultMin;
          if (rounded > TIntParam::kDefaultMax) return TIntParam::kDefaultMax;
          return static_cast<int>(rounded);
        };
        int minimum = bound(FMin, true, TIntParam::kDefaultMin);
        int maximum = bound(FMax, false, TIntParam::kDefaultMax);
        // The two bounds are compared after rounding and clamping, and an error is reported at
        // MIN.
        if (FMin && FMax && minimum > maximum) Fail(TCompileErrorCode::MinLargerThanMax, FMinPosition);
        intParam->SetRange(minimum, maximum);
        break;
      }
      case TValueType::Float: {
        // Float bounds are kept as given; a missing bound stays absent.
        auto bound = [&](const std::unique_ptr<TLiteral>& literal, bool minimum) {
          TOptionalBound result;
          if (!literal) return result;
          auto value = RealBound(*literal);
          if (!value) boundFailure(minimum);
          result.Present = true;
          result.Value = *value;
          return result;
        };
        TOptionalBound minimum = bound(FMin, true), maximum = bound(FMax, false);
        if (minimum.Present && maximum.Present && minimum.Value > maximum.Value) {
          Fail(TCompileErrorCode::MinLargerThanMax, FMinPosition);
        }
        static_cast<TFloatParam*>(param)->SetBounds(minimum, maximum);
        break;
      }
      case TValueType::Complex: {
        // A complex literal sets both parts; a real literal sets only Real. With min = (1,5) and
        // max = (2,3), the check below fails because 5 > 3.
        auto bound = [&](const std::unique_ptr<TLiteral>& literal, bool minimum) {
          TComplexBound result;
          if (!literal) return result;
          result.Present = true;
          if (literal->LiteralType() == TValueType::Complex) {
            auto& complex = static_cast<const TComplexLiteral&>(*literal);
            result.Real = complex.Real().Value();
            result.Imag = complex.Imag().Value();
          } else if (auto value = RealBound(*literal)) {
            result.Real = *value;
          } else {
            boundFailure(minimum);
          }
          return result;
        };
        TComplexBound minimum = bound(FMin, true), maximum = bound(FMax, false);
        if (minimum.Present && maximum.Present && (minimum.Real > maximum.Real || minimum.Imag > maximum.Imag)) {
          Fail(TCompileErrorCode::MinLargerThanMax, FMinPosition);
        }
        static_cast<TComplexParam*>(param)->SetBounds(minimum, maximum);
        break;
      }
      // MIN or MAX on any other type fails at MIN if it is given, otherwise at MAX.
      default: boundFailure(FMin != nullptr);
    }
  }
  if (FExponential.Value) {
    // EXPONENTIAL is valid only for float parameters.
    if (type != TValueType::Float) Fail(TCompileErrorCode::InvalidSetting, FExponential.Position);
    static_cast<TFloatParam*>(param)->SetExponential(*FExponential.Value);
  }
  // Reset runs last, after the default and bounds are in place.
  param->Reset();
}

// Func blocks have no type checks here; the default function was already checked in BlockSetting.
void TSettingsParser::FinishFunc() {
  RemoveDuplicate(FName, true);
  MoveSettings(FName, true);
  TAbstractFuncParam* param;
  if (FColorFunction) {
    param = &FParams->AddColorFunc(FName);
  } else {
    param = &FParams->AddFunc(FName);
  }
  if (FCaption.Value) param->SetCaption(*FCaption.Value);
  if (FHint.Value) param->SetHint(*FHint.Value);
  if (FDefaultFunction.Value) param->SetDefaultFunction(*FDefaultFunction.Value);
  param->Reset();
}

void TSettingsParser::FinishHeading() {
  // Headings have no name, so each one in a section gets a numbered name; the second heading is
  // "~~1". No duplicate removal is done for them.
  std::string name = "~~" + std::to_string(FHeadingCounter++);
  MoveSettings(name, false);
  THeadingParam& heading = FParams->AddHeading(name);
  if (FCaption.Value) heading.SetCaption(*FCaption.Value);
  if (FHint.Value) heading.SetHint(*FHint.Value);
  if (FText.Value) heading.SetText(*FText.Value);
  if (FExpanded.Value) heading.SetExpanded(*FExpanded.Value);
}

}  // namespace zb
