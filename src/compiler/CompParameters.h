#pragma once

// A formula's user-visible parameters: TParam and its classes (bool, int with
// bounds or enumerated choices, float and complex with optional bounds, color,
// function, merge mode, heading) and the owning TParamList with its index by name.
//
// Values are animated values: each parameter owns one (except headings) and is its
// animation owner; the list is the parameters' animation owner and reports to its
// own owner (the formula object's adapter), so keys belong to the document's
// animation. A value change sets the parameter's Assigned flag (not while it is
// being reset) and calls the list's OnChange with the parameter's caption; so do
// changes of caption, Enabled and Visible.
//
// Ownership: the list owns its parameters; a parameter's list must outlive it.
// Not thread-safe: used on the thread that owns the document.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "animation/AnimColors.h"
#include "animation/AnimComplex.h"
#include "animation/AnimFloats.h"
#include "animation/AnimOrdinals.h"
#include "compiler/CompExpressions.h"

namespace zb {

class TParamList;

// Lookup masks of TParamList::IndexOf.
inline constexpr unsigned kValueParams = 1;
inline constexpr unsigned kFunctionParams = 2;
inline constexpr unsigned kAllParams = 3;

// Choice names of function parameters (index = function code) and merge-mode
// parameters (index + 29 = merge function code).
extern const std::vector<std::string> kFunctionChoiceNames;
extern const std::vector<std::string> kMergeModeNames;

class TParam : public TAnimationOwner {
 public:
  TParam(TParamList& list, std::string name, TValueType type);
  ~TParam() override;

  const std::string& Name() const { return FName; }
  const std::string& Caption() const { return FCaption; }
  void SetCaption(std::string_view caption);
  const std::string& Hint() const { return FHint; }
  void SetHint(std::string_view hint) { FHint = hint; }
  TValueType ParamType() const { return FType; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool enabled);
  bool Visible() const { return FVisible; }
  void SetVisible(bool visible);
  bool Assigned() const { return FAssigned; }
  void SetAssigned(bool assigned) { FAssigned = assigned; }
  TParamList& List() const { return FList; }
  // Function and merge-mode parameters.
  bool IsFunction() const { return FType == TValueType::Function || FType == TValueType::ColorFunction; }

  // Sets Assigned (unless resetting) and notifies the list.
  virtual void Changed();
  // Copies the value of a parameter of the same class: with animation all keys
  // (through the text form), without only its current value. False for another class.
  virtual bool AssignValue(const TParam& other, bool withAnimation);
  // The animated value; null for headings.
  virtual TAnimatedObject* GetValue() const = 0;
  // Sets the value from a literal of a suitable type (without marking Assigned);
  // false for an unsuitable one.
  virtual bool AssignLiteral(const TLiteral& literal) = 0;
  // A copy (name, caption, hint, flags, defaults, bounds and the animated value)
  // belonging to `list`.
  virtual std::unique_ptr<TParam> Clone(TParamList& list) const = 0;
  // Value := default (keys dropped); leaves Assigned as it is.
  virtual void Reset() = 0;
  // The current value becomes the default.
  virtual void SetDefault() = 0;
  // The default from an evaluated default expression (a constant of the
  // parameter's type); then, unless Assigned, Reset. False for a wrong type.
  bool ApplyDefault(const TConstant& value);

  // The current value's text form of the animated value ("" for headings).
  std::string ValueText() const;

  void AnimatedValueChanged(TAnimatedObject& value) override;
  // New keys (read from a parameter set, edited) make the value the user's own, as a
  // new value does: a recheck of the formula keeps it instead of the default.
  void AnimatedKeysChanged(TAnimatedObject& value) override;

 protected:
  virtual bool SetDefaultFromConstant(const TConstant& value) = 0;
  void CopyBaseTo(TParam& target) const;
  // Sets the caption without notifying (constructors).
  void InitCaption(std::string caption) { FCaption = std::move(caption); }
  // Sets the value from a plain value text (no keys), without marking Assigned.
  bool SetPlainValue(const std::string& valueText);
  // Runs `reset` with change notifications marking nothing as assigned.
  template <class F>
  void Resetting(F reset) {
    bool old = FResetting;
    FResetting = true;
    try {
      reset();
    } catch (...) {
      FResetting = old;
      throw;
    }
    FResetting = old;
  }

 private:
  TParamList& FList;
  std::string FName;
  std::string FCaption;
  std::string FHint;
  TValueType FType;
  bool FEnabled = true;
  bool FVisible = true;
  bool FAssigned = false;
  bool FResetting = false;
};

class TBoolParam final : public TParam {
 public:
  TBoolParam(TParamList& list, std::string name);
  bool Value() const { return FValue->Value() != 0; }
  void SetValue(bool value) { FValue->SetValue(value ? 1 : 0); }
  bool Default() const { return FDefault; }
  void SetDefaultValue(bool value) { FDefault = value; }

  TAnimatedObject* GetValue() const override { return FValue.get(); }
  bool AssignLiteral(const TLiteral& literal) override;
  std::unique_ptr<TParam> Clone(TParamList& list) const override;
  void Reset() override;
  void SetDefault() override { FDefault = Value(); }

 protected:
  bool SetDefaultFromConstant(const TConstant& value) override;

 private:
  bool FDefault = false;
  std::unique_ptr<TAnimatedOrdinal> FValue;
};

class TIntParam final : public TParam {
 public:
  static constexpr int kDefaultMin = -2147483647;
  static constexpr int kDefaultMax = 2147483647;

  TIntParam(TParamList& list, std::string name);
  int Value() const { return FValue->Value(); }
  // False when out of range (the old value stays).
  bool SetValue(int value) { return FValue->SetValue(value); }
  int Default() const { return FDefault; }
  // Clamped into the range.
  void SetDefaultValue(int value);
  int Min() const { return FMin; }
  int Max() const { return FMax; }
  // Changing the range or the names rebuilds the value (keeping it when it fits).
  void SetRange(int minimum, int maximum);
  const std::vector<std::string>& EnumNames() const { return FEnumNames; }
  void SetEnumNames(std::vector<std::string> names);
  // Index of a choice name (without regard to case), or -1.
  int IndexOfChoice(std::string_view name) const;

  TAnimatedObject* GetValue() const override { return FValue.get(); }
  bool AssignLiteral(const TLiteral& literal) override;
  std::unique_ptr<TParam> Clone(TParamList& list) const override;
  void Reset() override;
  void SetDefault() override { FDefault = Value(); }

 protected:
  bool SetDefaultFromConstant(const TConstant& value) override;

 private:
  int Clamp(int value) const;
  void Rebuild();
  int FDefault = 0;
  int FMin = kDefaultMin;
  int FMax = kDefaultMax;
  std::vector<std::string> FEnumNames;
  std::unique_ptr<TAnimatedOrdinal> FValue;
};

// An optional bound.
struct TOptionalBound {
  bool Present = false;
  long double Value = 0;
};

class TFloatParam final : public TParam {
 public:
  TFloatParam(TParamList& list, std::string name);
  const std::string& Value() const { return FValue->Value(); }
  bool SetValue(std::string_view text) { return FValue->SetValue(text); }
  TFloatValue& Default() { return FDefault; }
  const TFloatValue& Default() const { return FDefault; }
  // Sets the default text (clamped into the bounds); false for no float text.
  bool SetDefaultText(std::string_view text);
  const TOptionalBound& Min() const { return FMin; }
  const TOptionalBound& Max() const { return FMax; }
  // Sets the bounds, clamps the default and gives the value the bounds.
  void SetBounds(const TOptionalBound& minimum, const TOptionalBound& maximum);
  bool Exponential() const { return FExponential; }
  void SetExponential(bool exponential);

  TAnimatedObject* GetValue() const override { return FValue.get(); }
  bool AssignLiteral(const TLiteral& literal) override;
  std::unique_ptr<TParam> Clone(TParamList& list) const override;
  void Reset() override;
  void SetDefault() override { SetDefaultText(Value()); }

 protected:
  bool SetDefaultFromConstant(const TConstant& value) override;

 private:
  TFloatBounds Bounds() const;
  TFloatValue FDefault;
  TOptionalBound FMin;
  TOptionalBound FMax;
  bool FExponential = false;
  std::unique_ptr<TAnimatedFloat> FValue;
};

// Bounds of a complex parameter: per part.
struct TComplexBound {
  bool Present = false;
  long double Real = 0;
  long double Imag = 0;
};

class TComplexParam final : public TParam {
 public:
  TComplexParam(TParamList& list, std::string name);
  const std::string& Real() const { return FValue->Real(); }
  const std::string& Imaginary() const { return FValue->Imaginary(); }
  bool SetValue(std::string_view real, std::string_view imaginary) { return FValue->SetValue(real, imaginary); }
  TComplexValue& Default() { return FDefault; }
  // Sets the default (each part clamped separately); false for no float texts.
  bool SetDefaultValue(std::string_view real, std::string_view imaginary);
  const TComplexBound& Min() const { return FMin; }
  const TComplexBound& Max() const { return FMax; }
  void SetBounds(const TComplexBound& minimum, const TComplexBound& maximum);

  TAnimatedObject* GetValue() const override { return FValue.get(); }
  bool AssignLiteral(const TLiteral& literal) override;
  std::unique_ptr<TParam> Clone(TParamList& list) const override;
  void Reset() override;
  void SetDefault() override;

 protected:
  bool SetDefaultFromConstant(const TConstant& value) override;

 private:
  TFloatBounds PartBounds(bool real) const;
  mutable TComplexValue FDefault;  // reads may fire its OnRequest
  TComplexBound FMin;
  TComplexBound FMax;
  std::unique_ptr<TAnimatedComplex> FValue;
};

// Colors are packed 32-bit values: alpha, red, green, blue from the top byte down.
class TColorParam final : public TParam {
 public:
  TColorParam(TParamList& list, std::string name);
  std::uint32_t Value() const { return FValue->Value(); }
  void SetValue(std::uint32_t color) { FValue->SetValue(color); }
  std::uint32_t Default() const { return FDefault; }
  void SetDefaultValue(std::uint32_t color) { FDefault = color; }

  TAnimatedObject* GetValue() const override { return FValue.get(); }
  // Colors have no literals: always false.
  bool AssignLiteral(const TLiteral& literal) override;
  std::unique_ptr<TParam> Clone(TParamList& list) const override;
  void Reset() override;
  void SetDefault() override { FDefault = Value(); }

 protected:
  bool SetDefaultFromConstant(const TConstant& value) override;

 private:
  std::uint32_t FDefault = 0xFF000000u;
  std::unique_ptr<TAnimatedColor> FValue;
};

// Function and merge-mode parameters: an animated choice among function names.
class TAbstractFuncParam : public TParam {
 public:
  // The function code the current choice stands for.
  TFunctionCode Function() const { return CodeOfChoice(FValue->Value()); }
  // False when the code is not one of the choices.
  bool SetFunction(TFunctionCode code);
  TFunctionCode DefaultFunction() const { return FDefault; }
  bool SetDefaultFunction(TFunctionCode code);
  // Whether a function code is one of the choices.
  bool IsChoice(TFunctionCode code) const { return ChoiceOfCode(code) >= 0; }

  TAnimatedObject* GetValue() const override { return FValue.get(); }
  // Functions have no literals: always false.
  bool AssignLiteral(const TLiteral& literal) override;
  void Reset() override;
  void SetDefault() override { FDefault = Function(); }

 protected:
  TAbstractFuncParam(TParamList& list, std::string name, TValueType type, TFunctionCode defaultCode);
  bool SetDefaultFromConstant(const TConstant& value) override;
  virtual int ChoiceOfCode(TFunctionCode code) const = 0;
  virtual TFunctionCode CodeOfChoice(int choice) const = 0;
  void CopyFuncTo(TAbstractFuncParam& target) const;
  void CreateValue(const std::vector<std::string>& names);

 private:
  TFunctionCode FDefault;
  std::unique_ptr<TAnimatedOrdinal> FValue;
};

// Complex-to-complex function parameter (sin ... round; default sin).
class TFuncParam final : public TAbstractFuncParam {
 public:
  TFuncParam(TParamList& list, std::string name);
  std::unique_ptr<TParam> Clone(TParamList& list) const override;

 protected:
  int ChoiceOfCode(TFunctionCode code) const override;
  TFunctionCode CodeOfChoice(int choice) const override;
};

// Merge-mode parameter (two colors to one; default MERGENORMAL).
class TColorFuncParam final : public TAbstractFuncParam {
 public:
  TColorFuncParam(TParamList& list, std::string name);
  std::unique_ptr<TParam> Clone(TParamList& list) const override;

 protected:
  int ChoiceOfCode(TFunctionCode code) const override;
  TFunctionCode CodeOfChoice(int choice) const override;
};

// A heading in the parameter panel; no value.
class THeadingParam final : public TParam {
 public:
  THeadingParam(TParamList& list, std::string name);
  bool Expanded() const { return FExpanded; }
  void SetExpanded(bool expanded) { FExpanded = expanded; }
  const std::string& Text() const { return FText; }
  void SetText(std::string_view text) { FText = text; }

  TAnimatedObject* GetValue() const override { return nullptr; }
  bool AssignLiteral(const TLiteral&) override { return false; }
  std::unique_ptr<TParam> Clone(TParamList& list) const override;
  void Reset() override {}
  void SetDefault() override {}

 protected:
  bool SetDefaultFromConstant(const TConstant&) override { return false; }

 private:
  bool FExpanded = true;
  std::string FText;
};

// The parameters of one formula object, in order, with an index by key: "p" and
// the upper-case name for value parameters, "f" and the upper-case name for
// function and merge-mode parameters (so the two kinds may share a name).
class TParamList : public TAnimationOwner {
 public:
  explicit TParamList(IAnimationOwner* owner = nullptr);
  ~TParamList() override;

  TBoolParam& AddBool(std::string name);
  TIntParam& AddInt(std::string name);
  TFloatParam& AddFloat(std::string name);
  TComplexParam& AddComplex(std::string name);
  TColorParam& AddColor(std::string name);
  TFuncParam& AddFunc(std::string name);
  TColorFuncParam& AddColorFunc(std::string name);
  THeadingParam& AddHeading(std::string name);
  // A parameter of a value type (complex, float, int, bool, color, function,
  // color function or heading); null for other types.
  TParam* Add(TValueType type, std::string name);

  // Index of the parameter named `name` (without regard to case) among the kinds
  // of `mask` (value parameters first), or -1.
  int IndexOf(std::string_view name, unsigned mask = kAllParams) const;
  TParam* Find(std::string_view name, unsigned mask = kAllParams) const;
  int Count() const { return static_cast<int>(FItems.size()); }
  TParam& Items(int index) const { return *FItems.at(static_cast<std::size_t>(index)); }
  void Delete(int index);
  void Clear();
  // Replaces the contents by clones of another list's parameters.
  void AssignFrom(const TParamList& other);
  // Sorts by caption without regard to case (stable) and rebuilds the index.
  void SortByCaption();

  // Called with the caption of a parameter whose value, caption or flags changed
  // (not while the list is silent).
  std::function<void(const std::string& caption)> OnChange;
  void ParamChanged(TParam& param);
  // A silent list calls no OnChange (while a formula builds its parameters).
  bool Silent() const { return FSilent; }
  void SetSilent(bool silent) { FSilent = silent; }

 private:
  template <class T>
  T& Append(std::unique_ptr<T> param);
  static std::string KeyOf(std::string_view name, bool function);
  void Reindex();

  std::vector<std::unique_ptr<TParam>> FItems;
  std::unordered_map<std::string, int> FIndex;
  bool FSilent = false;
};

}  // namespace zb
