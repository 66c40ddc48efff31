#pragma once

// The formula compiler's shared vocabulary: value types and precisions, the codes
// of operators, keywords, built-in functions and predefined symbols, literals (what
// the tokenizer reads), constants (what the optimizer folds to, at double, extended
// or arbitrary precision), the expression tree the parser builds and later stages
// rewrite, the flat statement list, and the storage list with its memory layout.
//
// Ownership: every node owns its children through std::unique_ptr; a storage
// reference (TStorageExpression, TDeclarationExpression) points into a TStorageList
// without owning, and RemapStorage moves such references to another list with the
// same layout (trees are cloned whole when compile products are shared, so no node
// holds a back pointer). Lists own their items and delete them iteratively, so long
// lists never recurse.
//
// Errors: misuse of these classes raises EExpressionError or ELiteralError
// (internal errors, never shown as compile errors); an array too large for the
// variable block raises ECompileError from LayoutStorage.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compiler/CompCodes.h"
#include "shell/CommonClasses.h"  // NameUpper, NamesEqual

namespace zb {

class THugeFloatMath;
class TFloatValue;
class TComplexValue;

// ---------------------------------------------------------------- codes
// (the enums themselves are in CompCodes.h)

// Name of a value type for messages and tests ("complex", "float", ...).
std::string_view ValueTypeName(TValueType type);

// Section kinds answered by the host's label table.
enum class TSectionKind : std::uint8_t {
  Unknown = 0,
  Global = 1,
  Code = 2,
  Bailout = 3,
  Settings = 4,
  OtherSettings = 5,
};

enum class TExpressionKind : std::uint8_t {
  Literal = 0,
  Variable = 1,
  Parameter = 2,
  CustomFunction = 3,
  UserFunction = 4,
  Predefined = 5,
  UnaryOperator = 6,
  BinaryOperator = 7,
  Function = 8,
  Keyword = 9,
  Label = 10,
  Directive = 11,
  Declaration = 12,
  Setting = 13,
  String = 14,
  Storage = 15,
  Constant = 16,
};

// Binding strength of a binary operator (higher binds tighter); 0 for Sequence.
int OperatorPrecedence(TBinaryOperator op);
// The operator's source text ("+", "==", "=", ...; "," for Sequence).
std::string_view OperatorText(TBinaryOperator op);

// Upper-case keyword text ("IF", ...).
std::string_view KeywordName(TKeywordCode code);
// The type keywords complex, float, int, bool and color.
bool IsTypeKeyword(TKeywordCode code);
// The type a type keyword declares; raises EExpressionError for other keywords.
TValueType KeywordValueType(TKeywordCode code);

// Upper-case function name ("SIN", ...); internal codes have descriptive names
// ("TOINT", "SELECT", ...).
std::string_view FunctionName(TFunctionCode code);
// Code of an upper-case built-in name the tokenizer knows (0-66, "SRAND" reads as
// IDENT); -1 when unknown.
int FindFunction(std::string_view upperName);

// Canonical upper-case name ("PIXEL", "MAXITER", ...).
std::string_view PredefinedName(TPredefinedSymbol code);
TValueType PredefinedType(TPredefinedSymbol code);
// Whether a predefined symbol's optimized form is independent of parameters and
// image settings (used by the optimizer's cache).
bool PredefinedCacheable(TPredefinedSymbol code);

// ---------------------------------------------------------------- errors

// Internal consistency errors of the compiler; not compile errors.
class EInternalCompilerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ELiteralError : public EInternalCompilerError {
 public:
  using EInternalCompilerError::EInternalCompilerError;
};

class EExpressionError : public EInternalCompilerError {
 public:
  using EInternalCompilerError::EInternalCompilerError;
};

// ---------------------------------------------------------------- literals

class TConstant;

// A literal as read from source. Owned by a token, a literal node or a parameter
// block; SetText raises ELiteralError on text it cannot read.
class TLiteral {
 public:
  TLiteral() = default;
  TLiteral(const TLiteral&) = delete;
  TLiteral& operator=(const TLiteral&) = delete;
  virtual ~TLiteral();

  virtual TValueType LiteralType() const = 0;
  virtual std::string GetText() const = 0;
  virtual void SetText(std::string_view text) = 0;
  // Negation in place.
  virtual void Invert() = 0;
  virtual std::unique_ptr<TLiteral> Clone() const = 0;
  // A constant of the literal's type at the given precision (digits are used at
  // arbitrary precision only).
  virtual std::unique_ptr<TConstant> ToConstant(TPrecision precision, int digits) const = 0;
};

class TBoolLiteral final : public TLiteral {
 public:
  explicit TBoolLiteral(bool value = false) : FValue(value) {}
  bool Value() const { return FValue; }
  void SetValue(bool value) { FValue = value; }

  TValueType LiteralType() const override { return TValueType::Bool; }
  std::string GetText() const override;
  void SetText(std::string_view text) override;
  void Invert() override;
  std::unique_ptr<TLiteral> Clone() const override;
  std::unique_ptr<TConstant> ToConstant(TPrecision precision, int digits) const override;

 private:
  bool FValue;
};

class TIntLiteral final : public TLiteral {
 public:
  explicit TIntLiteral(std::int32_t value = 0) : FValue(value) {}
  std::int32_t Value() const { return FValue; }
  void SetValue(std::int32_t value) { FValue = value; }

  TValueType LiteralType() const override { return TValueType::Int; }
  std::string GetText() const override;
  void SetText(std::string_view text) override;
  // Negates; the most negative int stays as it is (two's complement).
  void Invert() override;
  std::unique_ptr<TLiteral> Clone() const override;
  std::unique_ptr<TConstant> ToConstant(TPrecision precision, int digits) const override;

 private:
  std::int32_t FValue;
};

// Keeps its source text (so arbitrary precision loses no digits) and the value
// read from it at extended precision.
class TFloatLiteral final : public TLiteral {
 public:
  TFloatLiteral() = default;
  // Raises ELiteralError when the text is not a float text.
  explicit TFloatLiteral(std::string_view text);

  const std::string& Text() const { return FText; }
  long double Value() const { return FValue; }
  // Whether the value lies within the extended range: an overflowing text, or a
  // non-zero text that underflows to zero, is out of range.
  bool InRange() const { return FInRange; }
  bool IsZero() const { return FValue == 0.0L && FInRange; }

  TValueType LiteralType() const override { return TValueType::Float; }
  std::string GetText() const override { return FText; }
  // Accepts an optional sign, digits with at most one point (at least one digit),
  // and an optional exponent E/e with optional sign and at least one digit.
  void SetText(std::string_view text) override;
  // Toggles a leading "-" on the text.
  void Invert() override;
  std::unique_ptr<TLiteral> Clone() const override;
  std::unique_ptr<TConstant> ToConstant(TPrecision precision, int digits) const override;

  static bool IsValidText(std::string_view text);

 private:
  std::string FText = "0";
  long double FValue = 0.0L;
  bool FInRange = true;
};

class TComplexLiteral final : public TLiteral {
 public:
  TComplexLiteral() = default;
  TComplexLiteral(std::string_view realText, std::string_view imagText);

  const TFloatLiteral& Real() const { return FReal; }
  const TFloatLiteral& Imag() const { return FImag; }
  TFloatLiteral& Real() { return FReal; }
  TFloatLiteral& Imag() { return FImag; }

  TValueType LiteralType() const override { return TValueType::Complex; }
  // "(" real "," imaginary ")".
  std::string GetText() const override;
  // "(re, im)" with blanks around each part, a number ending in i/I (imaginary),
  // or a plain number (real).
  void SetText(std::string_view text) override;
  void Invert() override;
  std::unique_ptr<TLiteral> Clone() const override;
  std::unique_ptr<TConstant> ToConstant(TPrecision precision, int digits) const override;

 private:
  TFloatLiteral FReal;
  TFloatLiteral FImag;
};

// ---------------------------------------------------------------- constants

// A value at a formula's precision: what literals, parameters and folded
// expressions become. Arbitrary-precision constants own their numbers.
class TConstant {
 public:
  TConstant() = default;
  TConstant(const TConstant&) = delete;
  TConstant& operator=(const TConstant&) = delete;
  virtual ~TConstant();

  virtual TValueType ConstantType() const = 0;
  // Meaningful for float and complex constants; Double for the others.
  virtual TPrecision Precision() const { return TPrecision::Double; }
  virtual std::unique_ptr<TConstant> Clone() const = 0;
  // Same type, same precision and bitwise equal value (arbitrary ones exactly).
  virtual bool Equals(const TConstant& other) const = 0;
  // Readable text of the value (floats in shortest round-trip or full form).
  virtual std::string GetText() const = 0;
  // Writes the value at `at` in variable-block format: double 8 bytes per part,
  // extended the 10-byte value at the start of each 16-byte slot, int 4 bytes,
  // bool 1 byte, color 16 bytes. At arbitrary precision `at` holds references to
  // number objects that InitializeBlock created, and the value is copied into them.
  virtual void WriteToBlock(std::uint8_t* at) const = 0;
};

class TBoolConstant final : public TConstant {
 public:
  explicit TBoolConstant(bool value = false) : FValue(value) {}
  bool Value() const { return FValue; }
  void SetValue(bool value) { FValue = value; }
  TValueType ConstantType() const override { return TValueType::Bool; }
  std::unique_ptr<TConstant> Clone() const override;
  bool Equals(const TConstant& other) const override;
  std::string GetText() const override;
  void WriteToBlock(std::uint8_t* at) const override;

 private:
  bool FValue;
};

class TIntConstant final : public TConstant {
 public:
  explicit TIntConstant(std::int32_t value = 0) : FValue(value) {}
  std::int32_t Value() const { return FValue; }
  void SetValue(std::int32_t value) { FValue = value; }
  TValueType ConstantType() const override { return TValueType::Int; }
  std::unique_ptr<TConstant> Clone() const override;
  bool Equals(const TConstant& other) const override;
  std::string GetText() const override;
  void WriteToBlock(std::uint8_t* at) const override;

 private:
  std::int32_t FValue;
};

// Four single floats: red, green, blue, alpha (0..1).
class TColorConstant final : public TConstant {
 public:
  TColorConstant() = default;
  explicit TColorConstant(const std::array<float, 4>& value) : FValue(value) {}
  const std::array<float, 4>& Value() const { return FValue; }
  void SetValue(const std::array<float, 4>& value) { FValue = value; }
  // From a packed 32-bit color (alpha, red, green, blue bytes from most to least
  // significant): each channel divided by 255.
  void SetPacked(std::uint32_t color);
  TValueType ConstantType() const override { return TValueType::Color; }
  std::unique_ptr<TConstant> Clone() const override;
  bool Equals(const TConstant& other) const override;
  std::string GetText() const override;
  void WriteToBlock(std::uint8_t* at) const override;

 private:
  std::array<float, 4> FValue{0.0f, 0.0f, 0.0f, 1.0f};
};

class TFloatConstant : public TConstant {
 public:
  TValueType ConstantType() const override { return TValueType::Float; }
  // Reads a decimal text (the text of a literal or of a parameter value); raises
  // ELiteralError when it is not a float text.
  virtual void SetFromText(std::string_view text) = 0;
  virtual void SetFromExtended(long double value) = 0;
  virtual long double AsExtended() const = 0;
  // Exchange with a parameter's value through its decimal text (no digits lost at
  // arbitrary precision). WriteToValue answers false when the value refuses the
  // text (an infinity or a NaN has no float text).
  void SetFromValue(const TFloatValue& value);
  bool WriteToValue(TFloatValue& value) const;
};

class TDoubleFloatConstant final : public TFloatConstant {
 public:
  explicit TDoubleFloatConstant(double value = 0.0) : FValue(value) {}
  double Value() const { return FValue; }
  TPrecision Precision() const override { return TPrecision::Double; }
  std::unique_ptr<TConstant> Clone() const override;
  bool Equals(const TConstant& other) const override;
  std::string GetText() const override;
  void WriteToBlock(std::uint8_t* at) const override;
  void SetFromText(std::string_view text) override;
  void SetFromExtended(long double value) override { FValue = static_cast<double>(value); }
  long double AsExtended() const override { return FValue; }

 private:
  double FValue;
};

class TExtendedFloatConstant final : public TFloatConstant {
 public:
  explicit TExtendedFloatConstant(long double value = 0.0L) : FValue(value) {}
  long double Value() const { return FValue; }
  TPrecision Precision() const override { return TPrecision::Extended; }
  std::unique_ptr<TConstant> Clone() const override;
  bool Equals(const TConstant& other) const override;
  std::string GetText() const override;
  void WriteToBlock(std::uint8_t* at) const override;
  void SetFromText(std::string_view text) override;
  void SetFromExtended(long double value) override { FValue = value; }
  long double AsExtended() const override { return FValue; }

 private:
  long double FValue;
};

class THugeFloatConstant final : public TFloatConstant {
 public:
  explicit THugeFloatConstant(int digits);
  ~THugeFloatConstant() override;
  int Digits() const { return FDigits; }
  const THugeFloatMath& Value() const { return *FValue; }
  THugeFloatMath& Value() { return *FValue; }
  TPrecision Precision() const override { return TPrecision::Arbitrary; }
  std::unique_ptr<TConstant> Clone() const override;
  bool Equals(const TConstant& other) const override;
  std::string GetText() const override;
  void WriteToBlock(std::uint8_t* at) const override;
  void SetFromText(std::string_view text) override;
  void SetFromExtended(long double value) override;
  long double AsExtended() const override;

 private:
  int FDigits;
  std::unique_ptr<THugeFloatMath> FValue;
};

class TComplexConstant : public TConstant {
 public:
  TValueType ConstantType() const override { return TValueType::Complex; }
  virtual void SetFromText(std::string_view realText, std::string_view imagText) = 0;
  virtual void SetFromExtended(long double real, long double imag) = 0;
  virtual long double RealAsExtended() const = 0;
  virtual long double ImagAsExtended() const = 0;
  // The parts as decimal texts (for a parameter value).
  virtual std::string RealText() const = 0;
  virtual std::string ImagText() const = 0;
  // "(" real "," imaginary ")".
  std::string GetText() const override;
  // Exchange with a parameter's value, as for floats.
  void SetFromValue(TComplexValue& value);
  bool WriteToValue(TComplexValue& value) const;
};

class TDoubleComplexConstant final : public TComplexConstant {
 public:
  TDoubleComplexConstant(double real = 0.0, double imag = 0.0) : FReal(real), FImag(imag) {}
  double Real() const { return FReal; }
  double Imag() const { return FImag; }
  TPrecision Precision() const override { return TPrecision::Double; }
  std::unique_ptr<TConstant> Clone() const override;
  bool Equals(const TConstant& other) const override;
  void WriteToBlock(std::uint8_t* at) const override;
  void SetFromText(std::string_view realText, std::string_view imagText) override;
  void SetFromExtended(long double real, long double imag) override;
  long double RealAsExtended() const override { return FReal; }
  long double ImagAsExtended() const override { return FImag; }
  std::string RealText() const override;
  std::string ImagText() const override;

 private:
  double FReal;
  double FImag;
};

class TExtendedComplexConstant final : public TComplexConstant {
 public:
  TExtendedComplexConstant(long double real = 0.0L, long double imag = 0.0L)
      : FReal(real), FImag(imag) {}
  long double Real() const { return FReal; }
  long double Imag() const { return FImag; }
  TPrecision Precision() const override { return TPrecision::Extended; }
  std::unique_ptr<TConstant> Clone() const override;
  bool Equals(const TConstant& other) const override;
  void WriteToBlock(std::uint8_t* at) const override;
  void SetFromText(std::string_view realText, std::string_view imagText) override;
  void SetFromExtended(long double real, long double imag) override;
  long double RealAsExtended() const override { return FReal; }
  long double ImagAsExtended() const override { return FImag; }
  std::string RealText() const override;
  std::string ImagText() const override;

 private:
  long double FReal;
  long double FImag;
};

class THugeComplexConstant final : public TComplexConstant {
 public:
  explicit THugeComplexConstant(int digits);
  ~THugeComplexConstant() override;
  int Digits() const { return FDigits; }
  const THugeFloatMath& Real() const { return *FReal; }
  const THugeFloatMath& Imag() const { return *FImag; }
  THugeFloatMath& Real() { return *FReal; }
  THugeFloatMath& Imag() { return *FImag; }
  TPrecision Precision() const override { return TPrecision::Arbitrary; }
  std::unique_ptr<TConstant> Clone() const override;
  bool Equals(const TConstant& other) const override;
  void WriteToBlock(std::uint8_t* at) const override;
  void SetFromText(std::string_view realText, std::string_view imagText) override;
  void SetFromExtended(long double real, long double imag) override;
  long double RealAsExtended() const override;
  long double ImagAsExtended() const override;
  std::string RealText() const override;
  std::string ImagText() const override;

 private:
  int FDigits;
  std::unique_ptr<THugeFloatMath> FReal;
  std::unique_ptr<THugeFloatMath> FImag;
};

// A zero constant of the given type (bool, int, float, complex or color) and
// precision; raises EExpressionError for other types.
std::unique_ptr<TConstant> CreateConstant(TValueType type, TPrecision precision, int digits);

// ---------------------------------------------------------------- expressions

class TStorageList;
class TStorageNode;
class TVariableNode;

// Maps storage nodes of one list to the nodes at the same places of another list
// with the same layout (compile products copied between formula objects).
class TStorageRemap {
 public:
  TStorageRemap(const TStorageList& oldList, const TStorageList& newList);
  // The node at the same place in the new list; raises EExpressionError for a node
  // that is not in the old list.
  TStorageNode* Map(const TStorageNode* oldNode) const;

 private:
  std::unordered_map<const TStorageNode*, TStorageNode*> FMap;
};

enum class TCacheState : std::uint8_t { Unknown = 0, Cacheable = 1, NotCacheable = 2 };

class TExpression;
using TExpressionPtr = std::unique_ptr<TExpression>;
using TExpressionVector = std::vector<TExpressionPtr>;

// Base of all tree nodes: source position of the node's first token, its kind,
// the cacheability mark and the optimizer's per-node cache.
class TExpression {
 public:
  TExpression(int line, int column) : FLine(line), FColumn(column) {}
  TExpression(const TExpression&) = delete;
  TExpression& operator=(const TExpression&) = delete;
  virtual ~TExpression();

  int Line() const { return FLine; }
  int Column() const { return FColumn; }
  void SetPosition(int line, int column) {
    FLine = line;
    FColumn = column;
  }
  virtual TExpressionKind Kind() const = 0;

  TCacheState CacheState() const { return FCacheState; }
  // Computes the mark once and keeps it.
  bool IsCacheable();
  // Forgets the mark of this node (after its children were replaced).
  void ResetCacheState() { FCacheState = TCacheState::Unknown; }

  // Optimizer cache: a copy of this node's optimized form for one precision and
  // digit count.
  const TExpression* CachedForm(TPrecision precision, int digits) const;
  void SetCachedForm(TExpressionPtr form, TPrecision precision, int digits);
  void ClearCachedForm() { FCachedForm.reset(); }

  virtual TValueType GetReturnType() const = 0;
  // Answers Cacheable or NotCacheable; children are asked through IsCacheable.
  virtual TCacheState ComputeCacheable() = 0;
  virtual void SetReturnType(TValueType type) = 0;
  // Deep copy, including the return type when it was set (not the cache).
  virtual TExpressionPtr Clone() const = 0;
  // Replaces every storage reference in this subtree by the mapped node.
  virtual void RemapStorage(const TStorageRemap& remap);
  void RemapStorage(const TStorageList& oldList, const TStorageList& newList);

  // Owned children in evaluation order (for generic walks; may hold empty slots).
  virtual void CollectChildren(std::vector<TExpressionPtr*>& children);

 protected:
  // Copies position and cache state into a clone.
  void CopyBaseTo(TExpression& target) const;

 private:
  int FLine;
  int FColumn;
  TCacheState FCacheState = TCacheState::Unknown;
  TExpressionPtr FCachedForm;
  TPrecision FCachedPrecision = TPrecision::Double;
  int FCachedDigits = 0;
};

// Nodes without a value (labels, directives, declarations, settings).
class TAbstractExpression : public TExpression {
 public:
  using TExpression::TExpression;
  TValueType GetReturnType() const override;
  void SetReturnType(TValueType type) override;
};

// Nodes whose return type is fixed by their payload.
class TSimpleExpression : public TExpression {
 public:
  using TExpression::TExpression;
  void SetReturnType(TValueType type) override;
};

// Nodes whose return type the checker sets.
class TCommonExpression : public TExpression {
 public:
  using TExpression::TExpression;
  bool HasReturnType() const { return FHasReturnType; }
  TValueType GetReturnType() const override;
  void SetReturnType(TValueType type) override;

 protected:
  void CopyTypeTo(TCommonExpression& target) const;

 private:
  TValueType FReturnType = TValueType::None;
  bool FHasReturnType = false;
};

class TIdentifierExpression : public TCommonExpression {
 public:
  TIdentifierExpression(int line, int column, std::string name)
      : TCommonExpression(line, column), FName(std::move(name)) {}
  const std::string& Name() const { return FName; }

 private:
  std::string FName;
};

// Kind 0.
class TLiteralExpression final : public TSimpleExpression {
 public:
  TLiteralExpression(int line, int column, std::unique_ptr<TLiteral> literal);
  const TLiteral& Literal() const { return *FLiteral; }
  TLiteral& Literal() { return *FLiteral; }
  TExpressionKind Kind() const override { return TExpressionKind::Literal; }
  TValueType GetReturnType() const override { return FLiteral->LiteralType(); }
  TCacheState ComputeCacheable() override { return TCacheState::Cacheable; }
  TExpressionPtr Clone() const override;

 private:
  std::unique_ptr<TLiteral> FLiteral;
};

// Kind 1: a variable by name, with optional indexes.
class TVariableExpression final : public TIdentifierExpression {
 public:
  TVariableExpression(int line, int column, std::string name)
      : TIdentifierExpression(line, column, std::move(name)) {}
  TExpressionVector& Indexes() { return FIndexes; }
  const TExpressionVector& Indexes() const { return FIndexes; }
  TExpressionKind Kind() const override { return TExpressionKind::Variable; }
  TCacheState ComputeCacheable() override { return TCacheState::NotCacheable; }
  TExpressionPtr Clone() const override;
  void CollectChildren(std::vector<TExpressionPtr*>& children) override;

 private:
  TExpressionVector FIndexes;
};

// Kind 2: a parameter by name (without "@").
class TParameterExpression final : public TIdentifierExpression {
 public:
  using TIdentifierExpression::TIdentifierExpression;
  TExpressionKind Kind() const override { return TExpressionKind::Parameter; }
  TCacheState ComputeCacheable() override { return TCacheState::NotCacheable; }
  TExpressionPtr Clone() const override;
};

// Base of calls: an argument list.
class TAbstractFunctionExpression : public TCommonExpression {
 public:
  using TCommonExpression::TCommonExpression;
  TExpressionVector& Arguments() { return FArguments; }
  const TExpressionVector& Arguments() const { return FArguments; }
  void CollectChildren(std::vector<TExpressionPtr*>& children) override;

 protected:
  void CopyArgumentsTo(TAbstractFunctionExpression& target) const;

 private:
  TExpressionVector FArguments;
};

// Kind 3: a host-defined function (upper-case name).
class TCustomFunctionExpression final : public TAbstractFunctionExpression {
 public:
  TCustomFunctionExpression(int line, int column, std::string upperName)
      : TAbstractFunctionExpression(line, column), FName(std::move(upperName)) {}
  const std::string& Name() const { return FName; }
  TExpressionKind Kind() const override { return TExpressionKind::CustomFunction; }
  TCacheState ComputeCacheable() override { return TCacheState::NotCacheable; }
  TExpressionPtr Clone() const override;

 private:
  std::string FName;
};

// Kind 4: a call of a function parameter (name without "@").
class TUserFunctionExpression final : public TAbstractFunctionExpression {
 public:
  TUserFunctionExpression(int line, int column, std::string name)
      : TAbstractFunctionExpression(line, column), FName(std::move(name)) {}
  const std::string& Name() const { return FName; }
  TExpressionKind Kind() const override { return TExpressionKind::UserFunction; }
  TCacheState ComputeCacheable() override { return TCacheState::NotCacheable; }
  TExpressionPtr Clone() const override;

 private:
  std::string FName;
};

// Kind 5.
class TPredefinedExpression final : public TSimpleExpression {
 public:
  TPredefinedExpression(int line, int column, TPredefinedSymbol symbol)
      : TSimpleExpression(line, column), FSymbol(symbol) {}
  TPredefinedSymbol Symbol() const { return FSymbol; }
  TExpressionKind Kind() const override { return TExpressionKind::Predefined; }
  TValueType GetReturnType() const override { return PredefinedType(FSymbol); }
  TCacheState ComputeCacheable() override;
  TExpressionPtr Clone() const override;

 private:
  TPredefinedSymbol FSymbol;
};

// Kind 6.
class TUnaryOperatorExpression final : public TCommonExpression {
 public:
  TUnaryOperatorExpression(int line, int column, TUnaryOperator op, TExpressionPtr operand);
  TUnaryOperator Operator() const { return FOperator; }
  TExpressionPtr& Operand() { return FOperand; }
  const TExpression& Operand() const { return *FOperand; }
  TExpressionKind Kind() const override { return TExpressionKind::UnaryOperator; }
  TCacheState ComputeCacheable() override;
  TExpressionPtr Clone() const override;
  void CollectChildren(std::vector<TExpressionPtr*>& children) override;

 private:
  TUnaryOperator FOperator;
  TExpressionPtr FOperand;
};

// Kind 7. For Assign the left side is the target.
class TBinaryOperatorExpression final : public TCommonExpression {
 public:
  TBinaryOperatorExpression(int line, int column, TExpressionPtr left, TBinaryOperator op,
                            TExpressionPtr right);
  TBinaryOperator Operator() const { return FOperator; }
  TExpressionPtr& Left() { return FLeft; }
  TExpressionPtr& Right() { return FRight; }
  const TExpression& Left() const { return *FLeft; }
  const TExpression& Right() const { return *FRight; }
  TExpressionKind Kind() const override { return TExpressionKind::BinaryOperator; }
  TCacheState ComputeCacheable() override;
  TExpressionPtr Clone() const override;
  void CollectChildren(std::vector<TExpressionPtr*>& children) override;

 private:
  TExpressionPtr FLeft;
  TBinaryOperator FOperator;
  TExpressionPtr FRight;
};

// Kind 8: a built-in function call.
class TFunctionExpression final : public TAbstractFunctionExpression {
 public:
  TFunctionExpression(int line, int column, TFunctionCode function)
      : TAbstractFunctionExpression(line, column), FFunction(function) {}
  TFunctionCode Function() const { return FFunction; }
  TExpressionKind Kind() const override { return TExpressionKind::Function; }
  TCacheState ComputeCacheable() override;
  TExpressionPtr Clone() const override;

 private:
  TFunctionCode FFunction;
};

// Kind 9: a keyword statement (if/elseif/while/until with their condition; else,
// endif, endwhile, repeat alone) or a type keyword with the declared variable or
// the predefined symbol it types.
class TKeywordExpression final : public TSimpleExpression {
 public:
  TKeywordExpression(int line, int column, TKeywordCode keyword, TExpressionPtr expression = {})
      : TSimpleExpression(line, column), FKeyword(keyword), FExpression(std::move(expression)) {}
  TKeywordCode Keyword() const { return FKeyword; }
  // The condition or declared item; may be empty.
  TExpressionPtr& Expression() { return FExpression; }
  const TExpression* Expression() const { return FExpression.get(); }
  TExpressionKind Kind() const override { return TExpressionKind::Keyword; }
  // Bool for IF, ELSEIF, WHILE and UNTIL; raises EExpressionError otherwise.
  TValueType GetReturnType() const override;
  TCacheState ComputeCacheable() override { return TCacheState::NotCacheable; }
  TExpressionPtr Clone() const override;
  void CollectChildren(std::vector<TExpressionPtr*>& children) override;

 private:
  TKeywordCode FKeyword;
  TExpressionPtr FExpression;
};

// Kind 10: a section label (name as written).
class TLabelExpression final : public TAbstractExpression {
 public:
  TLabelExpression(int line, int column, std::string name, TSectionKind section)
      : TAbstractExpression(line, column), FName(std::move(name)), FSection(section) {}
  const std::string& Name() const { return FName; }
  TSectionKind Section() const { return FSection; }
  TExpressionKind Kind() const override { return TExpressionKind::Label; }
  TCacheState ComputeCacheable() override { return TCacheState::Cacheable; }
  TExpressionPtr Clone() const override;

 private:
  std::string FName;
  TSectionKind FSection;
};

enum class TDirectiveKind : std::uint8_t { Define = 0, Undefine = 1 };

// Kind 11: a $DEFINE or $UNDEF left in the statement list.
class TDirectiveExpression final : public TAbstractExpression {
 public:
  TDirectiveExpression(int line, int column, std::string symbol, TDirectiveKind directive)
      : TAbstractExpression(line, column), FSymbol(std::move(symbol)), FDirective(directive) {}
  const std::string& Symbol() const { return FSymbol; }
  TDirectiveKind Directive() const { return FDirective; }
  TExpressionKind Kind() const override { return TExpressionKind::Directive; }
  TCacheState ComputeCacheable() override { return TCacheState::Cacheable; }
  TExpressionPtr Clone() const override;

 private:
  std::string FSymbol;
  TDirectiveKind FDirective;
};

// Kind 12: an array declaration (inserted by the checker): the declared variable
// expression with its dimension expressions, and the variable's storage node.
class TDeclarationExpression final : public TAbstractExpression {
 public:
  TDeclarationExpression(int line, int column, std::unique_ptr<TVariableExpression> variable,
                         TVariableNode* node)
      : TAbstractExpression(line, column), FVariable(std::move(variable)), FNode(node) {}
  TVariableExpression& Variable() { return *FVariable; }
  const TVariableExpression& Variable() const { return *FVariable; }
  TVariableNode* Node() const { return FNode; }
  TExpressionKind Kind() const override { return TExpressionKind::Declaration; }
  TCacheState ComputeCacheable() override { return TCacheState::Cacheable; }
  TExpressionPtr Clone() const override;
  void RemapStorage(const TStorageRemap& remap) override;
  void CollectChildren(std::vector<TExpressionPtr*>& children) override;

 private:
  std::unique_ptr<TVariableExpression> FVariable;
  TVariableNode* FNode;
};

// Kind 13: a setting whose value is an expression evaluated when the code is
// compiled. This class is a host setting; parameter settings derive from it.
class TSettingExpression : public TAbstractExpression {
 public:
  TSettingExpression(int line, int column, std::string section, std::string name,
                     TValueType valueType, TExpressionPtr value)
      : TAbstractExpression(line, column),
        FSection(std::move(section)),
        FName(std::move(name)),
        FValueType(valueType),
        FValue(std::move(value)) {}
  // Upper-case section and setting names.
  const std::string& Section() const { return FSection; }
  const std::string& Name() const { return FName; }
  TValueType ValueType() const { return FValueType; }
  TExpressionPtr& Value() { return FValue; }
  const TExpression& Value() const { return *FValue; }
  TExpressionKind Kind() const override { return TExpressionKind::Setting; }
  TCacheState ComputeCacheable() override { return TCacheState::NotCacheable; }
  TExpressionPtr Clone() const override;
  void CollectChildren(std::vector<TExpressionPtr*>& children) override;

 private:
  std::string FSection;
  std::string FName;
  TValueType FValueType;
  TExpressionPtr FValue;
};

// Kind 14: a string; its index in the formula's string table is -1 until the
// checker enters it.
class TStringExpression final : public TSimpleExpression {
 public:
  TStringExpression(int line, int column, std::string text)
      : TSimpleExpression(line, column), FText(std::move(text)) {}
  const std::string& Text() const { return FText; }
  int Index() const { return FIndex; }
  void SetIndex(int index) { FIndex = index; }
  TExpressionKind Kind() const override { return TExpressionKind::String; }
  TValueType GetReturnType() const override { return TValueType::String; }
  TCacheState ComputeCacheable() override { return TCacheState::Cacheable; }
  TExpressionPtr Clone() const override;

 private:
  std::string FText;
  int FIndex = -1;
};

// Kind 15: a reference to a storage node, with indexes for array elements.
class TStorageExpression final : public TSimpleExpression {
 public:
  TStorageExpression(int line, int column, TStorageNode* node)
      : TSimpleExpression(line, column), FNode(node) {}
  TStorageNode* Node() const { return FNode; }
  TExpressionVector& Indexes() { return FIndexes; }
  const TExpressionVector& Indexes() const { return FIndexes; }
  TExpressionKind Kind() const override { return TExpressionKind::Storage; }
  // The node's type, or Array for an array variable used without indexes.
  TValueType GetReturnType() const override;
  TCacheState ComputeCacheable() override;
  TExpressionPtr Clone() const override;
  void RemapStorage(const TStorageRemap& remap) override;
  void CollectChildren(std::vector<TExpressionPtr*>& children) override;

 private:
  TStorageNode* FNode;
  TExpressionVector FIndexes;
};

// Kind 16: a constant made by the optimizer.
class TConstantExpression final : public TSimpleExpression {
 public:
  TConstantExpression(int line, int column, std::unique_ptr<TConstant> constant);
  const TConstant& Constant() const { return *FConstant; }
  TConstant& Constant() { return *FConstant; }
  std::unique_ptr<TConstant> TakeConstant() { return std::move(FConstant); }
  TExpressionKind Kind() const override { return TExpressionKind::Constant; }
  TValueType GetReturnType() const override { return FConstant->ConstantType(); }
  TCacheState ComputeCacheable() override { return TCacheState::NotCacheable; }
  TExpressionPtr Clone() const override;

 private:
  std::unique_ptr<TConstant> FConstant;
};

// A readable one-line form of a tree for diagnostics and tests: binary operators
// fully parenthesised "(a + b)", calls "SIN(x)", unary "-x", "|x|", "!x",
// predefined "#PIXEL", parameters "@name", keywords "IF cond", labels "init:".
std::string DumpExpression(const TExpression& expression);

// ---------------------------------------------------------------- statement list

// One statement of a TExpressionList; owns its expression (which the checker may
// replace or empty).
class TExpressionNode {
 public:
  explicit TExpressionNode(TExpressionPtr expression) : FExpression(std::move(expression)) {}
  TExpressionPtr& Expression() { return FExpression; }
  const TExpression* Expression() const { return FExpression.get(); }
  TExpressionNode* Next() const { return FNext; }

 private:
  friend class TExpressionList;
  TExpressionPtr FExpression;
  TExpressionNode* FNext = nullptr;
};

// The formula's flat statement sequence (labels, statements, directives, settings)
// in source order. Owns its nodes; not copyable (use AssignFrom).
class TExpressionList {
 public:
  TExpressionList() = default;
  TExpressionList(const TExpressionList&) = delete;
  TExpressionList& operator=(const TExpressionList&) = delete;
  ~TExpressionList();

  TExpressionNode* Head() const { return FHead; }
  TExpressionNode* Tail() const { return FTail; }
  bool Empty() const { return FHead == nullptr; }
  std::size_t Count() const { return FCount; }

  TExpressionNode* Append(TExpressionPtr expression);
  // Inserts after `node`, or at the head when `node` is null.
  TExpressionNode* InsertAfter(TExpressionNode* node, TExpressionPtr expression);
  // Unlinks and frees `node`; raises EExpressionError when it is not in the list.
  void Remove(TExpressionNode* node);
  void Clear();
  // Replaces the contents by clones of another list's expressions.
  void AssignFrom(const TExpressionList& other);
  void RemapStorage(const TStorageList& oldList, const TStorageList& newList);
  // The first label named `name` (without regard to case), or null.
  TLabelExpression* FindLabel(std::string_view name) const;
  // Walks the labels in order: the label `name` found first is returned; when
  // the label `before` comes first, a new code-section label `name` is inserted
  // in front of it; when neither exists, the new label is appended. Used to
  // create missing sections in their place.
  TLabelExpression* EnsureLabel(std::string_view name, std::string_view before);

 private:
  TExpressionNode* FHead = nullptr;
  TExpressionNode* FTail = nullptr;
  std::size_t FCount = 0;
};

// ---------------------------------------------------------------- storage

enum class TStorageNodeKind : std::uint8_t {
  Variable = 0,
  TempVariable = 1,
  Constant = 2,
  Parameter = 3,
};

// One memory cell (or array) of the formula's variable block.
class TStorageNode {
 public:
  explicit TStorageNode(TValueType valueType) : FValueType(valueType) {}
  TStorageNode(const TStorageNode&) = delete;
  TStorageNode& operator=(const TStorageNode&) = delete;
  virtual ~TStorageNode();

  virtual TStorageNodeKind NodeKind() const = 0;
  virtual std::unique_ptr<TStorageNode> Clone() const = 0;
  // Number of elements: the product of the dimensions, 1 for a scalar.
  virtual std::int64_t ElementCount() const { return 1; }

  TValueType ValueType() const { return FValueType; }
  void SetValueType(TValueType type) { FValueType = type; }
  // Offset in the variable block; -1 until LayoutStorage.
  std::int64_t Offset() const { return FOffset; }
  void SetOffset(std::int64_t offset) { FOffset = offset; }

 protected:
  void CopyBaseTo(TStorageNode& target) const;

 private:
  TValueType FValueType;
  std::int64_t FOffset = -1;
};

// A user variable (or the checker's own helper variables).
class TVariableNode final : public TStorageNode {
 public:
  // One record of the initialisation tracking: branches counted at this level,
  // and whether the current branch wrote the variable.
  struct TInitRecord {
    int BranchCount = 0;
    bool Written = false;
  };

  TVariableNode(std::string name, TValueType valueType, int line, int column)
      : TStorageNode(valueType), FName(std::move(name)), FLine(line), FColumn(column) {}

  const std::string& Name() const { return FName; }
  // Sizes of the dimensions (empty for a scalar); each at least 1.
  const std::vector<std::int32_t>& Dimensions() const { return FDimensions; }
  void SetDimensionCount(std::size_t count) { FDimensions.assign(count, 1); }
  // Stores max(size, 1).
  void SetDimension(std::size_t index, std::int32_t size);
  bool IsArray() const { return !FDimensions.empty(); }
  std::int64_t ElementCount() const override;

  int Line() const { return FLine; }
  int Column() const { return FColumn; }
  bool Used() const { return FUsed; }
  void SetUsed(bool used) { FUsed = used; }
  bool Global() const { return FGlobal; }
  void SetGlobal(bool global) { FGlobal = global; }

  // Initialisation tracking (the checker's): the record stack and the nesting
  // level at which the top record was pushed.
  std::vector<TInitRecord>& InitStack() { return FInitStack; }
  int InitLevel() const { return FInitLevel; }
  void SetInitLevel(int level) { FInitLevel = level; }
  bool CertainlyWritten() const { return !FInitStack.empty() && FInitStack.back().Written; }

  TStorageNodeKind NodeKind() const override { return TStorageNodeKind::Variable; }
  std::unique_ptr<TStorageNode> Clone() const override;

 private:
  std::string FName;
  std::vector<std::int32_t> FDimensions;
  int FLine;
  int FColumn;
  bool FUsed = false;
  bool FGlobal = false;
  std::vector<TInitRecord> FInitStack;
  int FInitLevel = 0;
};

// A temporary made by the optimizer.
class TTempVariableNode final : public TStorageNode {
 public:
  TTempVariableNode(int number, TValueType valueType) : TStorageNode(valueType), FNumber(number) {}
  int Number() const { return FNumber; }
  TStorageNodeKind NodeKind() const override { return TStorageNodeKind::TempVariable; }
  std::unique_ptr<TStorageNode> Clone() const override;

 private:
  int FNumber;
};

// A shared constant cell (owns its constant).
class TConstantNode final : public TStorageNode {
 public:
  explicit TConstantNode(std::unique_ptr<TConstant> constant);
  const TConstant& Constant() const { return *FConstant; }
  TStorageNodeKind NodeKind() const override { return TStorageNodeKind::Constant; }
  std::unique_ptr<TStorageNode> Clone() const override;

 private:
  std::unique_ptr<TConstant> FConstant;
};

// A per-pixel writable copy of a parameter.
class TParameterNode final : public TStorageNode {
 public:
  TParameterNode(std::string name, TValueType valueType)
      : TStorageNode(valueType), FName(std::move(name)) {}
  const std::string& Name() const { return FName; }
  TStorageNodeKind NodeKind() const override { return TStorageNodeKind::Parameter; }
  std::unique_ptr<TStorageNode> Clone() const override;

 private:
  std::string FName;
};

// The formula's memory cells in order, with their layout in the variable block.
// Owns its nodes; not copyable (use AssignFrom).
class TStorageList {
 public:
  // Largest variable block LayoutStorage accepts (bytes).
  static constexpr std::int64_t kMaxBlockSize = std::int64_t{1} << 28;
  // Alignment the variable block itself needs.
  static constexpr std::size_t kBlockAlignment = 16;

  TStorageList() = default;
  TStorageList(const TStorageList&) = delete;
  TStorageList& operator=(const TStorageList&) = delete;
  ~TStorageList();

  TPrecision Precision() const { return FPrecision; }
  int Digits() const { return FDigits; }
  // Changing the precision invalidates the layout.
  void SetPrecision(TPrecision precision, int digits);
  std::int64_t BlockSize() const { return FBlockSize; }

  std::size_t Count() const { return FNodes.size(); }
  TStorageNode& Items(std::size_t index) const { return *FNodes[index]; }
  // Position of a node in the list, or -1.
  std::ptrdiff_t IndexOf(const TStorageNode* node) const;

  template <class TNode>
  TNode& Add(std::unique_ptr<TNode> node) {
    TNode& result = *node;
    FNodes.push_back(std::move(node));
    return result;
  }
  void Clear();
  // Replaces the contents by clones of another list's nodes (precision, digits
  // and block size included).
  void AssignFrom(const TStorageList& other);
  // Drops temporary and constant nodes.
  void RemoveTemporaries();

  // Finders; names compare without regard to case.
  TVariableNode* FindVariable(std::string_view name) const;
  TParameterNode* FindParameter(std::string_view name) const;
  TTempVariableNode* FindTemporary(int number) const;
  TConstantNode* FindConstant(const TConstant& constant) const;

  // Initialisation tracking (the checker's): nesting level and one branch
  // counter per open if/while.
  int NestingLevel() const { return static_cast<int>(FBranchCounters.size()); }
  std::vector<int>& BranchCounters() { return FBranchCounters; }

  // Bytes one element of a type takes at this list's precision, and its
  // alignment (1 for no alignment; 0 bytes for types that take no space).
  std::size_t ElementSize(TValueType type) const;
  std::size_t ElementAlignment(TValueType type) const;

  // Assigns offsets in list order and sets BlockSize. A block that would exceed
  // kMaxBlockSize raises ECompileError "Invalid array reference: array too large"
  // at the declaration of the variable that made it so.
  void LayoutStorage();
  // Creates the number objects of arbitrary-precision elements and writes every
  // constant into `block` (BlockSize bytes, laid out). On failure everything
  // created is freed again.
  void InitializeBlock(std::uint8_t* block) const;
  // Frees the number objects InitializeBlock created.
  void FinalizeBlock(std::uint8_t* block) const;

 private:
  std::vector<std::unique_ptr<TStorageNode>> FNodes;
  TPrecision FPrecision = TPrecision::Double;
  int FDigits = 0;
  std::int64_t FBlockSize = 0;
  bool FLaidOut = false;
  std::vector<int> FBranchCounters;
};

}  // namespace zb
