/*
 * Decides, for each formula kind, which section labels, predefined symbols, functions and settings
 * a source file may use, and stores the settings it accepts. FormulaKindOfFile maps a file
 * extension to a kind, and THostRules::Create returns the rules object for that kind. The object
 * keeps state across calls: FSeen lists the labels accepted so far, so SectionAllowed results
 * depend on call order, and flags such as SetsZ, UsesOrbit and UsesOrbitHistory record what the
 * code used. For colorings, IsCustomFunction must accept OLDZ before PrepareCheck will insert the
 * statements that record the orbit. ExpandCustomFunction rewrites each OLDZ call into a bounded
 * read of that record. Setting methods return 0 on success or an error code, and Reset returns an
 * object to its initial state.
 */
#include "compiler/CompHosts.h"

#include <algorithm>

namespace zb {
namespace {

using TError = TCompileErrorCode;
using P = TPredefinedSymbol;

// Maps a predefined symbol to its bit in a 32-bit mask; the symbol sets below are unions of these
// bits, so each symbol's enum value must be below 32.
constexpr std::uint32_t Bit(P symbol) { return std::uint32_t{1} << static_cast<unsigned>(symbol); }

// Readable in global and setting sections of every kind, and in constant contexts.
constexpr std::uint32_t kAnywhere = Bit(P::Pi) | Bit(P::E) | Bit(P::MaxIter) | Bit(P::ScreenMax) | Bit(P::Width) |
                                    Bit(P::Height) | Bit(P::Center) | Bit(P::Magn) | Bit(P::Angle) |
                                    Bit(P::Stretch) | Bit(P::Skew) | Bit(P::RandomRange);
// Every predefined symbol's bit: with kPredefinedCount 5, for instance, (1 << 5) - 1 is 0b11111.
constexpr std::uint32_t kAll = (std::uint32_t{1} << kPredefinedCount) - 1;
// Code sections of fractal formulas and colorings.
constexpr std::uint32_t kIteration = kAll & ~(Bit(P::LastSqr) | Bit(P::NumIter) | Bit(P::Index) | Bit(P::Solid) |
                                              Bit(P::Color));
// Readable in a transformation's transform section; every symbol here is also in kIteration, but
// Z, for one, is not here.
constexpr std::uint32_t kTransform = Bit(P::Pixel) | Bit(P::Rand) | Bit(P::Pi) | Bit(P::E) | Bit(P::ScreenMax) |
                                     Bit(P::ScreenPixel) | Bit(P::WhiteSq) | Bit(P::Width) | Bit(P::Height) |
                                     Bit(P::X) | Bit(P::Y) | Bit(P::Center) | Bit(P::Magn) | Bit(P::Angle) |
                                     Bit(P::Stretch) | Bit(P::Skew) | Bit(P::RandomRange);

// True when the symbol's bit is in the set.
bool Has(std::uint32_t set, P symbol) { return (set & Bit(symbol)) != 0; }

// Setting methods return 0 for success and this integer form of an error code otherwise.
int ErrorCode(TError error) { return static_cast<int>(error); }

// The rank of a label in a kind's order; -1 for unknown labels.
int Rank(const std::vector<std::string>& order, const std::string& upperName) {
  // Linear search; in {INIT, LOOP, BAILOUT}, LOOP gives 1.
  auto it = std::find(order.begin(), order.end(), upperName);
  return it == order.end() ? -1 : static_cast<int>(it - order.begin());
}

// Numeric value of an int or float literal, widened to long double; bool and complex literals give
// nullopt, which callers turn into IncompatibleTypes.
std::optional<long double> RealValue(const TLiteral& literal) {
  if (literal.LiteralType() == TValueType::Int) return static_cast<const TIntLiteral&>(literal).Value();
  if (literal.LiteralType() == TValueType::Float) return static_cast<const TFloatLiteral&>(literal).Value();
  return std::nullopt;
}

// A parameter name written as a variable or a parameter token.
std::optional<std::string> ParameterName(const TToken& token) {
  if (token.Kind() == TTokenKind::Variable) return static_cast<const TVariableToken&>(token).Name;
  if (token.Kind() == TTokenKind::Parameter) return static_cast<const TParameterToken&>(token).Name;
  return std::nullopt;
}

// ---------------------------------------------------------------- orbit history trees

// Names of the orbit history's helper variables: they begin with characters that
// user names cannot have.
constexpr const char* kOldzTemp = "./oldz.temp";
constexpr const char* kOldzZ = "/oldz.z";
constexpr const char* kOldzI = "/oldz.i";

// Node builders for the orbit history code; each generated node carries the position of the
// section label it is inserted under.
std::unique_ptr<TVariableExpression> Var(const char* name, int line, int column) {
  return std::make_unique<TVariableExpression>(line, column, name);
}
TExpressionPtr IntLit(int value, int line, int column) {
  return std::make_unique<TLiteralExpression>(line, column, std::make_unique<TIntLiteral>(value));
}
TExpressionPtr Sym(P symbol, int line, int column) {
  return std::make_unique<TPredefinedExpression>(line, column, symbol);
}
// Takes its position from the left operand, so left must not be null.
TExpressionPtr Binary(TExpressionPtr left, TBinaryOperator op, TExpressionPtr right) {
  const int line = left->Line();
  const int column = left->Column();
  return std::make_unique<TBinaryOperatorExpression>(line, column, std::move(left), op, std::move(right));
}
// Wraps item in a type keyword, which declares it: Typed(Int, Var(kOldzI)) is the declaration int
// /oldz.i.
TExpressionPtr Typed(TKeywordCode type, TExpressionPtr item) {
  const int line = item->Line();
  const int column = item->Column();
  return std::make_unique<TKeywordExpression>(line, column, type, std::move(item));
}
// A variable with a single index, such as /oldz.z[0].
std::unique_ptr<TVariableExpression> Indexed(const char* name, TExpressionPtr index, int line, int column) {
  auto variable = Var(name, line, column);
  variable->Indexes().push_back(std::move(index));
  return variable;
}

// Inserts statements at the start of a section (after its label), in order.
void InsertAtStart(TExpressionList& list, TLabelExpression* label, std::vector<TExpressionPtr> statements) {
  TExpressionNode* after = nullptr;
  for (TExpressionNode* node = list.Head(); node; node = node->Next())
    if (node->Expression().get() == label) {
      after = node;
      break;
    }
  // Each InsertAfter returns the new node, which becomes the anchor for the next, so the
  // statements keep their given order instead of being reversed.
  for (TExpressionPtr& statement : statements) after = list.InsertAfter(after, std::move(statement));
}

}  // namespace

// Lower-case kind name; a value outside the three enumerators leaves the switch and gets
// "formula".
std::string_view FormulaKindName(TFormulaKind kind) {
  switch (kind) {
    case TFormulaKind::Formula:
      return "formula";
    case TFormulaKind::Coloring:
      return "coloring";
    case TFormulaKind::Transformation:
      return "transformation";
  }
  return "formula";
}

std::optional<TFormulaKind> FormulaKindOfFile(std::string_view fileName) {
  // Only a dot after the last '/' starts an extension: "dir.x/file" has its dot before the slash
  // and gives nullopt, as does a name with no dot.
  const std::size_t dot = fileName.rfind('.');
  const std::size_t slash = fileName.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
  // The extension keeps its dot and is compared upper-cased, so "a.zcl" and "a.ZCL" both give
  // Coloring.
  const std::string extension = NameUpper(fileName.substr(dot));
  if (extension == ".ZFM" || extension == ".FRM") return TFormulaKind::Formula;
  if (extension == ".ZCL") return TFormulaKind::Coloring;
  if (extension == ".ZXF") return TFormulaKind::Transformation;
  return std::nullopt;
}

// ---------------------------------------------------------------- THostRules

std::unique_ptr<THostRules> THostRules::Create(TFormulaKind kind) {
  // Formula, and any value not listed, gets TFormulaRules.
  switch (kind) {
    case TFormulaKind::Coloring:
      return std::make_unique<TColoringRules>();
    case TFormulaKind::Transformation:
      return std::make_unique<TTransformRules>();
    case TFormulaKind::Formula:
      break;
  }
  return std::make_unique<TFormulaRules>();
}

THostRules::~THostRules() = default;

// Clears only the base-class state; the formula and coloring rules override Reset to clear their
// own fields too.
void THostRules::Reset() {
  FSeen.clear();
  Title.clear();
  HelpFile.clear();
  HelpTopic.clear();
  ExtraDigits = 0;
  RenderEnabled = true;
}

// Whether SectionAllowed has already accepted this label; labels are stored upper-cased and
// compared exactly.
bool THostRules::Seen(const std::string& upperName) const {
  return std::find(FSeen.begin(), FSeen.end(), upperName) != FSeen.end();
}

// "global" may stand anywhere, once.
bool THostRules::GlobalLabel(const std::string& upperName) { return upperName == "GLOBAL"; }

// No custom functions by default; the base ExpandCustomFunction below throws for every call.
bool THostRules::IsCustomFunction(const std::string&) { return false; }

std::optional<TPredefinedSymbol> THostRules::PredefinedName(const std::string&) const { return std::nullopt; }

// Code sections, as chosen by the subclass's IsCodeSection, read kIteration; other sections such
// as global and default read only kAnywhere.
bool THostRules::CanRead(const std::string& section, TPredefinedSymbol symbol) {
  return Has(IsCodeSection(section) ? kIteration : kAnywhere, symbol);
}

// Predefined symbols are read-only unless a subclass says otherwise.
bool THostRules::CanWrite(const std::string&, TPredefinedSymbol) { return false; }

// Every function except Gradient; colorings override this to allow all.
bool THostRules::CanCall(const std::string&, TFunctionCode function) const {
  return function != TFunctionCode::Gradient;
}

TExpressionPtr THostRules::ExpandCustomFunction(TExpressionPtr expression, unsigned) {
  throw ECompileError(TError::InvalidFunction, expression->Line(), expression->Column());
}

// Reports through type the type of a setting given as an expression; only default's precision is
// known here, as Int, and 0 means it was found.
int THostRules::SettingType(const std::string& section, const std::string& name, TValueType& type) {
  if (section == "DEFAULT" && name == "PRECISION") {
    type = TValueType::Int;
    return 0;
  }
  return ErrorCode(TError::InvalidSetting);
}

int THostRules::LiteralSetting(const std::string& section, const std::string& name, const TLiteral& literal) {
  // render must be a bool literal: render = 1 gives IncompatibleTypes, not a conversion.
  if (section == "DEFAULT" && name == "RENDER") {
    if (literal.LiteralType() != TValueType::Bool) return ErrorCode(TError::IncompatibleTypes);
    RenderEnabled = static_cast<const TBoolLiteral&>(literal).Value();
    return 0;
  }
  return ErrorCode(TError::InvalidSetting);
}

// Section and name are matched in upper case only, unlike IntegerSetting, which upper-cases name
// itself.
int THostRules::StringSetting(const std::string& section, const std::string& name, const std::string& text) {
  if (section == "DEFAULT") {
    if (name == "TITLE") {
      Title = text;
      return 0;
    }
    if (name == "HELPFILE") {
      HelpFile = text;
      return 0;
    }
    if (name == "HELPTOPIC") {
      HelpTopic = text;
      return 0;
    }
  }
  return ErrorCode(TError::InvalidSetting);
}

// No token settings exist at the base level.
int THostRules::TokenSetting(const std::string&, TToken&, TToken&) { return ErrorCode(TError::InvalidSetting); }

void THostRules::IntegerSetting(const std::string& name, int value) {
  // A negative precision is stored as 0; any other name is ignored without an error.
  if (NameUpper(name) == "PRECISION") ExtraDigits = std::max(value, 0);
}

// ---------------------------------------------------------------- fractal formula

void TFormulaRules::Reset() { *this = TFormulaRules(); }

// Sections whose statements run per iteration and so read kIteration in CanRead.
bool TFormulaRules::IsCodeSection(const std::string& section) const {
  return section == "INIT" || section == "LOOP" || section == "BAILOUT";
}

// Order: builtin (only before init, loop and bailout; after it only default and
// switch), init, loop, bailout, then default and switch in either order.
TSectionKind TFormulaRules::SectionAllowed(const std::string& upperName) {
  // A repeated label is refused; refused labels are never pushed to FSeen, so they don't constrain
  // later labels.
  if (Seen(upperName)) return TSectionKind::Unknown;
  TSectionKind kind = TSectionKind::Unknown;
  if (GlobalLabel(upperName)) {
    kind = TSectionKind::Global;
  } else if (upperName == "BUILTIN") {
    // builtin must come before every other section except global.
    if (Seen("INIT") || Seen("LOOP") || Seen("BAILOUT") || Seen("DEFAULT") || Seen("SWITCH"))
      return TSectionKind::Unknown;
    kind = TSectionKind::OtherSettings;
  } else if (upperName == "DEFAULT" || upperName == "SWITCH") {
    // default holds the main settings; switch, like builtin, is another settings kind.
    kind = upperName == "DEFAULT" ? TSectionKind::Settings : TSectionKind::OtherSettings;
  } else {
    static const std::vector<std::string> kOrder{"INIT", "LOOP", "BAILOUT"};
    const int rank = Rank(kOrder, upperName);
    // init, loop and bailout may be skipped but not reordered, and none may follow builtin,
    // default or switch.
    if (rank < 0 || Seen("BUILTIN") || Seen("DEFAULT") || Seen("SWITCH")) return TSectionKind::Unknown;
    // After init and bailout, a loop is refused because bailout ranks later.
    for (int later = rank + 1; later < static_cast<int>(kOrder.size()); ++later)
      if (Seen(kOrder[later])) return TSectionKind::Unknown;
    kind = upperName == "BAILOUT" ? TSectionKind::Bailout : TSectionKind::Code;
  }
  FSeen.push_back(upperName);
  return kind;
}

// Returns "init" for every label except global, init and builtin, which get an empty string.
std::string TFormulaRules::LabelBefore(const std::string& upperLabel) const {
  if (upperLabel == "GLOBAL" || upperLabel == "INIT" || upperLabel == "BUILTIN") return {};
  return "init";
}

std::optional<TPredefinedSymbol> TFormulaRules::PredefinedName(const std::string& upperName) const {
  // Only Z maps to a predefined symbol in formulas; the base maps no name.
  if (upperName == "Z") return P::Z;
  return std::nullopt;
}

bool TFormulaRules::CanWrite(const std::string&, TPredefinedSymbol symbol) {
  // Only #z is writable, in any section; a successful write records in SetsZ that the formula
  // assigns z.
  if (symbol != P::Z) return false;
  SetsZ = true;
  return true;
}

int TFormulaRules::LiteralSetting(const std::string& section, const std::string& name, const TLiteral& literal) {
  const bool isInt = literal.LiteralType() == TValueType::Int;
  // intValue is 0 for non-int literals and is read only after isInt is checked.
  const int intValue = isInt ? static_cast<const TIntLiteral&>(literal).Value() : 0;
  if (section == "DEFAULT") {
    if (name == "MAXITER") {
      if (!isInt) return ErrorCode(TError::IncompatibleTypes);
      // maxiter must be positive: 0 or -5 give LiteralOutOfRange.
      if (intValue <= 0) return ErrorCode(TError::LiteralOutOfRange);
      MaxIterations = intValue;
      return 0;
    }
    if (name == "PERIODICITY") {
      if (!isInt) return ErrorCode(TError::IncompatibleTypes);
      // periodicity accepts 0 through 3 only.
      if (intValue < 0 || intValue > 3) return ErrorCode(TError::LiteralOutOfRange);
      Periodicity = intValue;
      return 0;
    }
    if (name == "CENTER") {
      if (literal.LiteralType() != TValueType::Complex) return ErrorCode(TError::IncompatibleTypes);
      const auto& center = static_cast<const TComplexLiteral&>(literal);
      // center keeps the text of each part, not a converted number.
      CenterReal = center.Real().Text();
      CenterImag = center.Imag().Text();
      return 0;
    }
    // The real-valued settings share one path through a pointer to their field; null means the
    // name is none of them.
    long double* location = name == "MAGN"      ? &Magnification
                            : name == "ANGLE"   ? &Angle
                            : name == "STRETCH" ? &Stretch
                            : name == "SKEW"    ? &Skew
                                                : nullptr;
    if (location) {
      // Int and float both pass: magn = 2 stores 2.0L.
      const auto value = RealValue(literal);
      if (!value) return ErrorCode(TError::IncompatibleTypes);
      *location = *value;
      return 0;
    }
  } else if (section == "BUILTIN" && name == "TYPE") {
    if (!isInt) return ErrorCode(TError::IncompatibleTypes);
    // builtin's type is 1 or 2.
    if (intValue < 1 || intValue > 2) return ErrorCode(TError::LiteralOutOfRange);
    BuiltInType = intValue;
    return 0;
  }
  // Anything unmatched, including default's render, falls to the base.
  return THostRules::LiteralSetting(section, name, literal);
}

int TFormulaRules::StringSetting(const std::string& section, const std::string& name, const std::string& text) {
  // switch's type and default's symmetry are stored as given; other strings, such as title, go to
  // the base.
  if (section == "SWITCH" && name == "TYPE") {
    SwitchType = text;
    return 0;
  }
  if (section == "DEFAULT" && name == "SYMMETRY") {
    Symmetry = text;
    return 0;
  }
  return THostRules::StringSetting(section, name, text);
}

int TFormulaRules::TokenSetting(const std::string& section, TToken& first, TToken& value) {
  // method = name, with both names upper-cased, so method = multipass sets Method to 1.
  if (section == "DEFAULT" && first.Kind() == TTokenKind::Variable &&
      NameUpper(static_cast<TVariableToken&>(first).Name) == "METHOD") {
    // The value must be a bare name; anything else is an invalid setting.
    if (value.Kind() != TTokenKind::Variable) return ErrorCode(TError::InvalidSetting);
    const std::string method = NameUpper(static_cast<TVariableToken&>(value).Name);
    if (method == "GUESSING")
      Method = 0;
    else if (method == "MULTIPASS")
      Method = 1;
    else if (method == "ONEPASS")
      Method = 2;
    else
      return ErrorCode(TError::InvalidSetting);
    return 0;
  }
  if (section == "SWITCH") {
    // The left side names the entry's target and must be a variable or parameter token.
    const auto target = ParameterName(first);
    if (!target) return ErrorCode(TError::InvalidSetting);
    // #pixel as the value is a special case: the entry gets an empty source name and its flag set.
    if (value.Kind() == TTokenKind::Predefined && static_cast<TPredefinedToken&>(value).Symbol == P::Pixel) {
      Switch.push_back(TSwitchEntry{*target, {}, true});
      return 0;
    }
    const auto source = ParameterName(value);
    if (!source) return ErrorCode(TError::InvalidSetting);
    // Entries are appended in the order given; a repeated target adds a second entry.
    Switch.push_back(TSwitchEntry{*target, *source, false});
    return 0;
  }
  return THostRules::TokenSetting(section, first, value);
}

// ---------------------------------------------------------------- coloring

void TColoringRules::Reset() { *this = TColoringRules(); }

bool TColoringRules::IsCodeSection(const std::string& section) const {
  return section == "INIT" || section == "LOOP" || section == "FINAL";
}

// Unlike formulas, default is part of the fixed order init, loop, final, default, each optional; a
// label is refused once any later one has been seen, e.g. final then loop.
TSectionKind TColoringRules::SectionAllowed(const std::string& upperName) {
  if (Seen(upperName)) return TSectionKind::Unknown;
  if (GlobalLabel(upperName)) {
    // global is recorded so a second one is refused; it has no place in the order of the others.
    FSeen.push_back(upperName);
    return TSectionKind::Global;
  }
  static const std::vector<std::string> kOrder{"INIT", "LOOP", "FINAL", "DEFAULT"};
  const int rank = Rank(kOrder, upperName);
  if (rank < 0) return TSectionKind::Unknown;
  for (int later = rank + 1; later < static_cast<int>(kOrder.size()); ++later)
    if (Seen(kOrder[later])) return TSectionKind::Unknown;
  FSeen.push_back(upperName);
  return upperName == "DEFAULT" ? TSectionKind::Settings : TSectionKind::Code;
}

// Returns "init" for every label except global and init.
std::string TColoringRules::LabelBefore(const std::string& upperLabel) const {
  if (upperLabel == "GLOBAL" || upperLabel == "INIT") return {};
  return "init";
}

bool TColoringRules::IsCustomFunction(const std::string& upperName) {
  // OLDZ is the only custom function; accepting it sets UsesOrbitHistory, and PrepareCheck does
  // nothing unless that flag is set.
  if (upperName != "OLDZ") return false;
  UsesOrbitHistory = true;
  return true;
}

bool TColoringRules::CanRead(const std::string& section, TPredefinedSymbol symbol) {
  // final may also read #numiter, which kIteration excludes; any accepted read of #z sets
  // UsesOrbit.
  bool allowed = THostRules::CanRead(section, symbol);
  if (section == "FINAL" && symbol == P::NumIter) allowed = true;
  if (allowed && symbol == P::Z) UsesOrbit = true;
  return allowed;
}

bool TColoringRules::CanWrite(const std::string& section, TPredefinedSymbol symbol) {
  // Only final writes, and only #solid, #index or #color.
  if (section != "FINAL") return false;
  if (symbol == P::Solid) return true;
  if (symbol != P::Index && symbol != P::Color) return false;
  // The first of #index or #color fixes the coloring kind: after an #index write, a #color write
  // is refused, while more writes to the same one pass.
  const TColoringKind kind = symbol == P::Index ? TColoringKind::Gradient : TColoringKind::DirectColor;
  if (KindDecided && ColoringKind != kind) return false;
  KindDecided = true;
  ColoringKind = kind;
  return true;
}

// Colorings may call every function, Gradient included.
bool TColoringRules::CanCall(const std::string&, TFunctionCode) const { return true; }

// Before the check: the orbit history is recorded in init and loop.
//   init:  int ./oldz.temp, complex /oldz.z[#maxiter + 1], int /oldz.i = 0,
//          /oldz.z[0] = #z
//   loop:  /oldz.i = /oldz.i + 1, /oldz.z[/oldz.i] = #z
// The iteration that bails out leaves the loop before the colorings' loop code, so
// the z of an outside point's last iteration is recorded at the start of final:
//   final: /oldz.z[#numiter] = select(/oldz.i == #numiter - 1, #z, /oldz.z[#numiter]),
//          /oldz.i = select(/oldz.i == #numiter - 1, #numiter, /oldz.i)
// /oldz.i then counts the entries this pixel recorded; OLDZ reads no further, so an
// entry of an earlier pixel (the block lives as long as the thread) never shows.
void TColoringRules::PrepareCheck(TExpressionList& statements) {
  // Nothing is inserted unless OLDZ was used.
  if (!UsesOrbitHistory) return;
  // EnsureLabel returns each label that the recording statements are inserted after; loop is
  // obtained first, and init is named relative to it.
  TLabelExpression* loop = statements.EnsureLabel("loop", "final");
  TLabelExpression* init = statements.EnsureLabel("init", "loop");
  // The generated nodes take the label's position.
  int line = init->Line();
  int column = init->Column();
  std::vector<TExpressionPtr> start;
  start.push_back(Typed(TKeywordCode::Int, Var(kOldzTemp, line, column)));
  // The array has #maxiter + 1 entries, indexes 0 through #maxiter: the starting z plus one for
  // each possible iteration.
  start.push_back(Typed(TKeywordCode::Complex,
                        Indexed(kOldzZ, Binary(Sym(P::MaxIter, line, column), TBinaryOperator::Add, IntLit(1, line, column)),
                                line, column)));
  start.push_back(Binary(Typed(TKeywordCode::Int, Var(kOldzI, line, column)), TBinaryOperator::Assign,
                         IntLit(0, line, column)));
  // Entry 0 holds z as it is at the start of init.
  start.push_back(Binary(Indexed(kOldzZ, IntLit(0, line, column), line, column), TBinaryOperator::Assign,
                         Sym(P::Z, line, column)));
  InsertAtStart(statements, init, std::move(start));

  line = loop->Line();
  column = loop->Column();
  std::vector<TExpressionPtr> step;
  // The increment runs before the store, so the n-th loop pass writes entry n.
  step.push_back(Binary(Var(kOldzI, line, column), TBinaryOperator::Assign,
                        Binary(Var(kOldzI, line, column), TBinaryOperator::Add, IntLit(1, line, column))));
  step.push_back(Binary(Indexed(kOldzZ, Var(kOldzI, line, column), line, column), TBinaryOperator::Assign,
                        Sym(P::Z, line, column)));
  InsertAtStart(statements, loop, std::move(step));

  // OLDZ reads #numiter and so is accepted only in final; without a final section
  // nothing reads the history.
  TLabelExpression* finalLabel = nullptr;
  // The last label matching final wins; nodes without an expression are skipped.
  for (TExpressionNode* node = statements.Head(); node; node = node->Next())
    if (node->Expression() && node->Expression()->Kind() == TExpressionKind::Label &&
        NamesEqual(static_cast<TLabelExpression&>(*node->Expression()).Name(), "final"))
      finalLabel = static_cast<TLabelExpression*>(node->Expression().get());
  if (!finalLabel) return;
  line = finalLabel->Line();
  column = finalLabel->Column();
  // Each call builds a fresh condition, because a node has one owner and both picks need one.
  const auto lastMissing = [&] {
    return Binary(Var(kOldzI, line, column), TBinaryOperator::Equal,
                  Binary(Sym(P::NumIter, line, column), TBinaryOperator::Subtract, IntLit(1, line, column)));
  };
  const auto pick = [&](TExpressionPtr recorded, TExpressionPtr kept) {
    auto call = std::make_unique<TFunctionExpression>(line, column, TFunctionCode::Select);
    call->Arguments().push_back(lastMissing());
    call->Arguments().push_back(std::move(recorded));
    call->Arguments().push_back(std::move(kept));
    return call;
  };
  std::vector<TExpressionPtr> last;
  // The z entry must be written before /oldz.i changes, since the update makes the condition
  // false: with #numiter 5 and /oldz.i 4, z[5] gets #z, then /oldz.i becomes 5; if /oldz.i is
  // already 5, both statements keep their values.
  last.push_back(Binary(Indexed(kOldzZ, Sym(P::NumIter, line, column), line, column), TBinaryOperator::Assign,
                        pick(Sym(P::Z, line, column), Indexed(kOldzZ, Sym(P::NumIter, line, column), line, column))));
  last.push_back(Binary(Var(kOldzI, line, column), TBinaryOperator::Assign,
                        pick(Sym(P::NumIter, line, column), Var(kOldzI, line, column))));
  InsertAtStart(statements, finalLabel, std::move(last));
}

// OLDZ(n): (./oldz.temp = n, select(./oldz.temp >= 0 && ./oldz.temp <= #numiter &&
// ./oldz.temp <= /oldz.i, /oldz.z[./oldz.temp], 0)). Entries past /oldz.i were not
// recorded for this pixel (periodicity or a stop ended the loop early).
TExpressionPtr TColoringRules::ExpandCustomFunction(TExpressionPtr expression, unsigned context) {
  auto& call = static_cast<TCustomFunctionExpression&>(*expression);
  const int line = call.Line();
  const int column = call.Column();
  // Only OLDZ with exactly one argument, outside a constant context, is expanded; the other cases
  // throw at the call's position.
  if (call.Name() != "OLDZ") throw ECompileError(TError::InvalidFunction, line, column);
  if (call.Arguments().size() != 1) throw ECompileError(TError::InvalidArgumentCount, line, column);
  if (context & kConstantContext) throw ECompileError(TError::ConstantExpressionExpected, line, column);
  // The argument is evaluated once into ./oldz.temp and then read by the three checks and the
  // index.
  TExpressionPtr argument = std::move(call.Arguments()[0]);
  auto store = Binary(Var(kOldzTemp, line, column), TBinaryOperator::Assign, std::move(argument));
  // The bounds keep the read inside the array and inside this pixel's recorded entries: OLDZ(3)
  // with /oldz.i at 2 gives 0, as does OLDZ(-1).
  auto inRange = Binary(
      Binary(Binary(Var(kOldzTemp, line, column), TBinaryOperator::GreaterEqual, IntLit(0, line, column)),
             TBinaryOperator::And,
             Binary(Var(kOldzTemp, line, column), TBinaryOperator::LessEqual, Sym(P::NumIter, line, column))),
      TBinaryOperator::And,
      Binary(Var(kOldzTemp, line, column), TBinaryOperator::LessEqual, Var(kOldzI, line, column)));
  auto select = std::make_unique<TFunctionExpression>(line, column, TFunctionCode::Select);
  select->Arguments().push_back(std::move(inRange));
  select->Arguments().push_back(Indexed(kOldzZ, Var(kOldzTemp, line, column), line, column));
  // The fallback is a default-constructed complex literal.
  select->Arguments().push_back(std::make_unique<TLiteralExpression>(line, column, std::make_unique<TComplexLiteral>()));
  // Sequence yields the select's value, so OLDZ(n) evaluates to the chosen entry or to the
  // fallback.
  return std::make_unique<TBinaryOperatorExpression>(line, column, std::move(store), TBinaryOperator::Sequence,
                                                     std::move(select));
}

// ---------------------------------------------------------------- transformation

bool TTransformRules::IsCodeSection(const std::string& section) const { return section == "TRANSFORM"; }

// transform may not follow default; global and default may appear anywhere, each once, and refused
// labels are not recorded.
TSectionKind TTransformRules::SectionAllowed(const std::string& upperName) {
  if (Seen(upperName)) return TSectionKind::Unknown;
  TSectionKind kind = TSectionKind::Unknown;
  if (GlobalLabel(upperName))
    kind = TSectionKind::Global;
  else if (upperName == "TRANSFORM" && !Seen("DEFAULT"))
    kind = TSectionKind::Code;
  else if (upperName == "DEFAULT")
    kind = TSectionKind::Settings;
  if (kind != TSectionKind::Unknown) FSeen.push_back(upperName);
  return kind;
}

bool TTransformRules::CanRead(const std::string& section, TPredefinedSymbol symbol) {
  // The transform section reads kTransform; other sections fall back to kAnywhere.
  return Has(IsCodeSection(section) ? kTransform : kAnywhere, symbol);
}

bool TTransformRules::CanWrite(const std::string&, TPredefinedSymbol symbol) {
  // Only #pixel and #solid can be written, in any section.
  return symbol == P::Pixel || symbol == P::Solid;
}

}  // namespace zb
