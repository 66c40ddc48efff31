#include "compiler/CompParameters.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "animation/AnimClasses.h"

namespace zb {

const std::vector<std::string> kFunctionChoiceNames{
    "sin",  "sinh", "asin", "asinh", "cos",  "cosh", "acos",  "acosh", "tan",   "tanh",
    "atan", "atanh", "cotan", "cotanh", "sqr", "sqrt", "log",  "exp",   "abs",   "cabs",
    "conj", "flip", "ident", "zero", "recip", "ceil", "floor", "trunc", "round"};

const std::vector<std::string> kMergeModeNames{
    "normal",     "multiply", "screen",   "overlay",     "softlight",  "hardlight", "darken",
    "lighten",    "difference", "hue",    "saturation",  "color",      "luminance", "addition",
    "subtraction", "hsladdition", "red",  "green",       "blue"};

namespace {

// "P1".."P6" / "FN1".."FN4" (any case): the digit, else 0.
int NumberedName(std::string_view name, std::string_view prefix, int last) {
  if (name.size() != prefix.size() + 1 || !NamesEqual(name.substr(0, prefix.size()), prefix)) return 0;
  int digit = name.back() - '0';
  return digit >= 1 && digit <= last ? digit : 0;
}

long double ClampPart(long double value, bool hasMin, long double minimum, bool hasMax, long double maximum) {
  if (hasMin && value < minimum) value = minimum;
  if (hasMax && value > maximum) value = maximum;
  return value;
}

// The decimal text of a float constant at its precision.
std::string FloatConstantText(const TConstant& value) {
  return static_cast<const TFloatConstant&>(value).GetText();
}

std::uint32_t PackChannel(float value, int shift) {
  float scaled = std::clamp(value, 0.0f, 1.0f) * 255.0f;
  if (std::isnan(value)) scaled = 0.0f;
  return static_cast<std::uint32_t>(std::lround(scaled)) << shift;
}

}  // namespace

// ---------------------------------------------------------------- TParam

TParam::TParam(TParamList& list, std::string name, TValueType type)
    : TAnimationOwner(&list), FList(list), FName(std::move(name)), FCaption(FName), FType(type) {}

TParam::~TParam() = default;

void TParam::SetCaption(std::string_view caption) {
  if (caption == FCaption) return;
  FCaption = caption;
  FList.ParamChanged(*this);
}

void TParam::SetEnabled(bool enabled) {
  if (enabled == FEnabled) return;
  FEnabled = enabled;
  FList.ParamChanged(*this);
}

void TParam::SetVisible(bool visible) {
  if (visible == FVisible) return;
  FVisible = visible;
  FList.ParamChanged(*this);
}

void TParam::Changed() {
  if (!FResetting) FAssigned = true;
  FList.ParamChanged(*this);
}

void TParam::AnimatedValueChanged(TAnimatedObject& value) {
  TAnimationOwner::AnimatedValueChanged(value);
  Changed();
}

void TParam::AnimatedKeysChanged(TAnimatedObject& value) {
  TAnimationOwner::AnimatedKeysChanged(value);
  Changed();
}

bool TParam::AssignValue(const TParam& other, bool withAnimation) {
  if (typeid(*this) != typeid(other) || !GetValue() || !other.GetValue()) return false;
  try {
    if (withAnimation) return GetValue()->SetText(other.GetValue()->GetText());
    return GetValue()->SetText(QuoteAnimatedText(EscapeAnimatedText(other.ValueText())));
  } catch (const EAnimatedOrdinalError&) {
    return false;  // a choice the other parameter has and this one has not
  }
}

bool TParam::ApplyDefault(const TConstant& value) {
  if (!SetDefaultFromConstant(value)) return false;
  if (!FAssigned) Reset();
  return true;
}

std::string TParam::ValueText() const { return GetValue() ? GetValue()->ValueText() : std::string(); }

void TParam::CopyBaseTo(TParam& target) const {
  target.FCaption = FCaption;
  target.FHint = FHint;
  target.FEnabled = FEnabled;
  target.FVisible = FVisible;
  target.FAssigned = FAssigned;
  if (GetValue() && target.GetValue()) {
    target.Resetting([&] { target.GetValue()->SetText(GetValue()->GetText()); });
  }
}

bool TParam::SetPlainValue(const std::string& valueText) {
  bool result = false;
  Resetting([&] { result = GetValue()->SetText(QuoteAnimatedText(EscapeAnimatedText(valueText))); });
  return result;
}

// ---------------------------------------------------------------- bool

TBoolParam::TBoolParam(TParamList& list, std::string name)
    : TParam(list, std::move(name), TValueType::Bool),
      FValue(std::make_unique<TAnimatedOrdinal>(this, 0, std::vector<std::string>{"no", "yes"})) {}

bool TBoolParam::AssignLiteral(const TLiteral& literal) {
  if (literal.LiteralType() != TValueType::Bool) return false;
  SetPlainValue(FValue->TextOf(static_cast<const TBoolLiteral&>(literal).Value() ? 1 : 0));
  return true;
}

std::unique_ptr<TParam> TBoolParam::Clone(TParamList& list) const {
  auto result = std::make_unique<TBoolParam>(list, Name());
  result->FDefault = FDefault;
  CopyBaseTo(*result);
  return result;
}

void TBoolParam::Reset() { SetPlainValue(FValue->TextOf(FDefault ? 1 : 0)); }

bool TBoolParam::SetDefaultFromConstant(const TConstant& value) {
  if (value.ConstantType() != TValueType::Bool) return false;
  FDefault = static_cast<const TBoolConstant&>(value).Value();
  return true;
}

// ---------------------------------------------------------------- int

TIntParam::TIntParam(TParamList& list, std::string name) : TParam(list, std::move(name), TValueType::Int) {
  Rebuild();
}

int TIntParam::Clamp(int value) const {
  if (!FEnumNames.empty()) return std::clamp(value, 0, static_cast<int>(FEnumNames.size()) - 1);
  return std::clamp(value, FMin, FMax);
}

void TIntParam::Rebuild() {
  int current = Clamp(FValue ? FValue->Value() : FDefault);
  std::unique_ptr<TAnimatedOrdinal> value;
  if (FEnumNames.empty()) {
    value = std::make_unique<TAnimatedOrdinal>(this, current, FMin, FMax);
  } else {
    value = std::make_unique<TAnimatedOrdinal>(this, current, FEnumNames);
  }
  FValue = std::move(value);
}

void TIntParam::SetDefaultValue(int value) { FDefault = Clamp(value); }

void TIntParam::SetRange(int minimum, int maximum) {
  FMin = minimum;
  FMax = std::max(minimum, maximum);
  FDefault = Clamp(FDefault);
  Rebuild();
}

void TIntParam::SetEnumNames(std::vector<std::string> names) {
  FEnumNames = std::move(names);
  FDefault = Clamp(FDefault);
  Rebuild();
}

int TIntParam::IndexOfChoice(std::string_view name) const {
  for (std::size_t i = 0; i < FEnumNames.size(); ++i) {
    if (NamesEqual(FEnumNames[i], name)) return static_cast<int>(i);
  }
  return -1;
}

bool TIntParam::AssignLiteral(const TLiteral& literal) {
  if (literal.LiteralType() != TValueType::Int) return false;
  SetPlainValue(std::to_string(Clamp(static_cast<const TIntLiteral&>(literal).Value())));
  return true;
}

std::unique_ptr<TParam> TIntParam::Clone(TParamList& list) const {
  auto result = std::make_unique<TIntParam>(list, Name());
  result->FDefault = FDefault;
  result->FMin = FMin;
  result->FMax = FMax;
  result->FEnumNames = FEnumNames;
  result->Rebuild();
  CopyBaseTo(*result);
  return result;
}

void TIntParam::Reset() { SetPlainValue(FValue->TextOf(FDefault)); }

bool TIntParam::SetDefaultFromConstant(const TConstant& value) {
  if (value.ConstantType() != TValueType::Int) return false;
  FDefault = Clamp(static_cast<const TIntConstant&>(value).Value());
  return true;
}

// ---------------------------------------------------------------- float

TFloatParam::TFloatParam(TParamList& list, std::string name)
    : TParam(list, std::move(name), TValueType::Float), FValue(std::make_unique<TAnimatedFloat>(this)) {}

TFloatBounds TFloatParam::Bounds() const {
  TFloatBounds bounds;
  if (FMin.Present) {
    bounds.Flags |= kBoundHasMin;
    bounds.Min = FMin.Value;
  }
  if (FMax.Present) {
    bounds.Flags |= kBoundHasMax;
    bounds.Max = FMax.Value;
  }
  return bounds;
}

bool TFloatParam::SetDefaultText(std::string_view text) {
  TFloatValue candidate;
  if (!candidate.SetText(text)) return false;
  long double value = candidate.AsExtended();
  long double clamped = ClampPart(value, FMin.Present, FMin.Value, FMax.Present, FMax.Value);
  if (clamped != value) {
    FDefault.SetExtended(clamped);
  } else {
    FDefault.SetText(text);
  }
  return true;
}

void TFloatParam::SetBounds(const TOptionalBound& minimum, const TOptionalBound& maximum) {
  FMin = minimum;
  FMax = maximum;
  SetDefaultText(FDefault.Text());
  FValue->SetBounds(Bounds());
  if (!Bounds().Contains(FValue->AsExtended())) Reset();
}

void TFloatParam::SetExponential(bool exponential) {
  FExponential = exponential;
  FValue->SetExponential(exponential);
}

bool TFloatParam::AssignLiteral(const TLiteral& literal) {
  if (literal.LiteralType() != TValueType::Float && literal.LiteralType() != TValueType::Int) return false;
  SetPlainValue(literal.GetText());
  return true;
}

std::unique_ptr<TParam> TFloatParam::Clone(TParamList& list) const {
  auto result = std::make_unique<TFloatParam>(list, Name());
  result->FDefault.SetText(FDefault.Text());
  result->FMin = FMin;
  result->FMax = FMax;
  result->FValue->SetBounds(Bounds());
  result->FExponential = FExponential;
  CopyBaseTo(*result);
  result->FValue->SetExponential(FValue->Exponential());
  return result;
}

void TFloatParam::Reset() { SetPlainValue(FDefault.Text()); }

bool TFloatParam::SetDefaultFromConstant(const TConstant& value) {
  if (value.ConstantType() != TValueType::Float) return false;
  return SetDefaultText(FloatConstantText(value));
}

// ---------------------------------------------------------------- complex

TComplexParam::TComplexParam(TParamList& list, std::string name)
    : TParam(list, std::move(name), TValueType::Complex), FValue(std::make_unique<TAnimatedComplex>(this)) {
  if (int digit = NumberedName(Name(), "P", 6)) InitCaption("Parameter " + std::to_string(digit));
}

TFloatBounds TComplexParam::PartBounds(bool real) const {
  TFloatBounds bounds;
  if (FMin.Present) {
    bounds.Flags |= kBoundHasMin;
    bounds.Min = real ? FMin.Real : FMin.Imag;
  }
  if (FMax.Present) {
    bounds.Flags |= kBoundHasMax;
    bounds.Max = real ? FMax.Real : FMax.Imag;
  }
  return bounds;
}

bool TComplexParam::SetDefaultValue(std::string_view real, std::string_view imaginary) {
  TFloatValue re, im;
  if (!re.SetText(real) || !im.SetText(imaginary)) return false;
  long double r = re.AsExtended(), i = im.AsExtended();
  long double cr = ClampPart(r, FMin.Present, FMin.Real, FMax.Present, FMax.Real);
  long double ci = ClampPart(i, FMin.Present, FMin.Imag, FMax.Present, FMax.Imag);
  if (cr != r) re.SetExtended(cr);
  if (ci != i) im.SetExtended(ci);
  FDefault.SetValue(re.Text(), im.Text());
  return true;
}

void TComplexParam::SetBounds(const TComplexBound& minimum, const TComplexBound& maximum) {
  FMin = minimum;
  FMax = maximum;
  SetDefaultValue(FDefault.Real(), FDefault.Imaginary());
  FValue->SetBounds(PartBounds(true), PartBounds(false));
  if (!PartBounds(true).Contains(FValue->RealAsExtended()) ||
      !PartBounds(false).Contains(FValue->ImaginaryAsExtended())) {
    Reset();
  }
}

bool TComplexParam::AssignLiteral(const TLiteral& literal) {
  switch (literal.LiteralType()) {
    case TValueType::Complex: {
      auto& complex = static_cast<const TComplexLiteral&>(literal);
      SetPlainValue(complex.Real().Text() + "/" + complex.Imag().Text());
      return true;
    }
    case TValueType::Float:
    case TValueType::Int: SetPlainValue(literal.GetText() + "/0"); return true;
    default: return false;
  }
}

std::unique_ptr<TParam> TComplexParam::Clone(TParamList& list) const {
  auto result = std::make_unique<TComplexParam>(list, Name());
  result->FDefault.SetValue(FDefault.Real(), FDefault.Imaginary());
  result->FMin = FMin;
  result->FMax = FMax;
  result->FValue->SetBounds(PartBounds(true), PartBounds(false));
  CopyBaseTo(*result);
  return result;
}

void TComplexParam::Reset() { SetPlainValue(FDefault.Real() + "/" + FDefault.Imaginary()); }

void TComplexParam::SetDefault() { SetDefaultValue(Real(), Imaginary()); }

bool TComplexParam::SetDefaultFromConstant(const TConstant& value) {
  if (value.ConstantType() != TValueType::Complex) return false;
  auto& complex = static_cast<const TComplexConstant&>(value);
  return SetDefaultValue(complex.RealText(), complex.ImagText());
}

// ---------------------------------------------------------------- color

TColorParam::TColorParam(TParamList& list, std::string name)
    : TParam(list, std::move(name), TValueType::Color), FValue(std::make_unique<TAnimatedColor>(this)) {}

bool TColorParam::AssignLiteral(const TLiteral&) { return false; }

std::unique_ptr<TParam> TColorParam::Clone(TParamList& list) const {
  auto result = std::make_unique<TColorParam>(list, Name());
  result->FDefault = FDefault;
  result->FValue->SetLegacy(FValue->Legacy());
  CopyBaseTo(*result);
  return result;
}

void TColorParam::Reset() { SetPlainValue(std::to_string(FDefault)); }

bool TColorParam::SetDefaultFromConstant(const TConstant& value) {
  if (value.ConstantType() != TValueType::Color) return false;
  const auto& rgba = static_cast<const TColorConstant&>(value).Value();
  FDefault = PackChannel(rgba[3], 24) | PackChannel(rgba[0], 16) | PackChannel(rgba[1], 8) | PackChannel(rgba[2], 0);
  return true;
}

// ---------------------------------------------------------------- functions

TAbstractFuncParam::TAbstractFuncParam(TParamList& list, std::string name, TValueType type,
                                       TFunctionCode defaultCode)
    : TParam(list, std::move(name), type), FDefault(defaultCode) {}

void TAbstractFuncParam::CreateValue(const std::vector<std::string>& names) {
  FValue = std::make_unique<TAnimatedOrdinal>(this, std::max(ChoiceOfCode(FDefault), 0), names);
}

bool TAbstractFuncParam::SetFunction(TFunctionCode code) {
  int choice = ChoiceOfCode(code);
  return choice >= 0 && FValue->SetValue(choice);
}

bool TAbstractFuncParam::SetDefaultFunction(TFunctionCode code) {
  if (ChoiceOfCode(code) < 0) return false;
  FDefault = code;
  return true;
}

bool TAbstractFuncParam::AssignLiteral(const TLiteral&) { return false; }

void TAbstractFuncParam::Reset() { SetPlainValue(FValue->TextOf(ChoiceOfCode(FDefault))); }

bool TAbstractFuncParam::SetDefaultFromConstant(const TConstant&) { return false; }

void TAbstractFuncParam::CopyFuncTo(TAbstractFuncParam& target) const {
  target.FDefault = FDefault;
  CopyBaseTo(target);
}

TFuncParam::TFuncParam(TParamList& list, std::string name)
    : TAbstractFuncParam(list, std::move(name), TValueType::Function, TFunctionCode::Sin) {
  CreateValue(kFunctionChoiceNames);
  if (int digit = NumberedName(Name(), "FN", 4)) InitCaption("Function " + std::to_string(digit));
}

std::unique_ptr<TParam> TFuncParam::Clone(TParamList& list) const {
  auto result = std::make_unique<TFuncParam>(list, Name());
  CopyFuncTo(*result);
  return result;
}

int TFuncParam::ChoiceOfCode(TFunctionCode code) const {
  int index = static_cast<int>(code);
  return index < static_cast<int>(kFunctionChoiceNames.size()) ? index : -1;
}

TFunctionCode TFuncParam::CodeOfChoice(int choice) const { return static_cast<TFunctionCode>(choice); }

TColorFuncParam::TColorFuncParam(TParamList& list, std::string name)
    : TAbstractFuncParam(list, std::move(name), TValueType::ColorFunction, TFunctionCode::MergeNormal) {
  CreateValue(kMergeModeNames);
}

std::unique_ptr<TParam> TColorFuncParam::Clone(TParamList& list) const {
  auto result = std::make_unique<TColorFuncParam>(list, Name());
  CopyFuncTo(*result);
  return result;
}

int TColorFuncParam::ChoiceOfCode(TFunctionCode code) const {
  int index = static_cast<int>(code) - kFirstMergeFunction;
  return index >= 0 && index < kMergeFunctionCount ? index : -1;
}

TFunctionCode TColorFuncParam::CodeOfChoice(int choice) const {
  return static_cast<TFunctionCode>(choice + kFirstMergeFunction);
}

// ---------------------------------------------------------------- heading

THeadingParam::THeadingParam(TParamList& list, std::string name)
    : TParam(list, std::move(name), TValueType::Heading) {}

std::unique_ptr<TParam> THeadingParam::Clone(TParamList& list) const {
  auto result = std::make_unique<THeadingParam>(list, Name());
  result->FExpanded = FExpanded;
  result->FText = FText;
  CopyBaseTo(*result);
  return result;
}

// ---------------------------------------------------------------- TParamList

TParamList::TParamList(IAnimationOwner* owner) : TAnimationOwner(owner) {}

TParamList::~TParamList() { Clear(); }

std::string TParamList::KeyOf(std::string_view name, bool function) {
  return (function ? "f" : "p") + NameUpper(name);
}

template <class T>
T& TParamList::Append(std::unique_ptr<T> param) {
  T& result = *param;
  FIndex.emplace(KeyOf(result.Name(), result.IsFunction()), static_cast<int>(FItems.size()));
  FItems.push_back(std::move(param));
  return result;
}

TBoolParam& TParamList::AddBool(std::string name) { return Append(std::make_unique<TBoolParam>(*this, std::move(name))); }
TIntParam& TParamList::AddInt(std::string name) { return Append(std::make_unique<TIntParam>(*this, std::move(name))); }
TFloatParam& TParamList::AddFloat(std::string name) {
  return Append(std::make_unique<TFloatParam>(*this, std::move(name)));
}
TComplexParam& TParamList::AddComplex(std::string name) {
  return Append(std::make_unique<TComplexParam>(*this, std::move(name)));
}
TColorParam& TParamList::AddColor(std::string name) {
  return Append(std::make_unique<TColorParam>(*this, std::move(name)));
}
TFuncParam& TParamList::AddFunc(std::string name) { return Append(std::make_unique<TFuncParam>(*this, std::move(name))); }
TColorFuncParam& TParamList::AddColorFunc(std::string name) {
  return Append(std::make_unique<TColorFuncParam>(*this, std::move(name)));
}
THeadingParam& TParamList::AddHeading(std::string name) {
  return Append(std::make_unique<THeadingParam>(*this, std::move(name)));
}

TParam* TParamList::Add(TValueType type, std::string name) {
  switch (type) {
    case TValueType::Complex: return &AddComplex(std::move(name));
    case TValueType::Float: return &AddFloat(std::move(name));
    case TValueType::Int: return &AddInt(std::move(name));
    case TValueType::Bool: return &AddBool(std::move(name));
    case TValueType::Color: return &AddColor(std::move(name));
    case TValueType::Function: return &AddFunc(std::move(name));
    case TValueType::ColorFunction: return &AddColorFunc(std::move(name));
    case TValueType::Heading: return &AddHeading(std::move(name));
    default: return nullptr;
  }
}

int TParamList::IndexOf(std::string_view name, unsigned mask) const {
  if (mask & kValueParams) {
    auto found = FIndex.find(KeyOf(name, false));
    if (found != FIndex.end()) return found->second;
  }
  if (mask & kFunctionParams) {
    auto found = FIndex.find(KeyOf(name, true));
    if (found != FIndex.end()) return found->second;
  }
  return -1;
}

TParam* TParamList::Find(std::string_view name, unsigned mask) const {
  int index = IndexOf(name, mask);
  return index < 0 ? nullptr : FItems[static_cast<std::size_t>(index)].get();
}

void TParamList::Reindex() {
  FIndex.clear();
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    FIndex.emplace(KeyOf(FItems[i]->Name(), FItems[i]->IsFunction()), static_cast<int>(i));
  }
}

void TParamList::Delete(int index) {
  if (index < 0 || index >= Count()) throw std::out_of_range("TParamList.Delete: Invalid index");
  FItems.erase(FItems.begin() + index);
  Reindex();
}

void TParamList::Clear() {
  FIndex.clear();
  // Parameters are freed before the vector forgets them: their values unregister
  // through this list while it is still whole.
  while (!FItems.empty()) FItems.pop_back();
}

void TParamList::AssignFrom(const TParamList& other) {
  if (&other == this) return;
  Clear();
  for (const auto& param : other.FItems) {
    auto copy = param->Clone(*this);
    FIndex.emplace(KeyOf(copy->Name(), copy->IsFunction()), static_cast<int>(FItems.size()));
    FItems.push_back(std::move(copy));
  }
}

void TParamList::SortByCaption() {
  std::stable_sort(FItems.begin(), FItems.end(), [](const auto& a, const auto& b) {
    return NameUpper(a->Caption()) < NameUpper(b->Caption());
  });
  Reindex();
}

void TParamList::ParamChanged(TParam& param) {
  if (OnChange && !FSilent) OnChange(param.Caption());
}

}  // namespace zb
