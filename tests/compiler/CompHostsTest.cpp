/*
 * Tests the per-kind checker rules. It covers how a file extension picks a formula kind, which
 * section labels each kind accepts and in what order, and which predefined symbols each section
 * may read or write. It also checks the oldz orbit-history rewrite, and how default, switch and
 * builtin settings are validated and stored. Table cases go through RunCheckCases, which compares
 * the joined messages and, for rows with a fourth string, the dumped tree. The other tests drive a
 * TCheckerHost directly: they call Run and then read Rules() after casting it to the rules type of
 * the host's kind.
 */
#include "compiler/CompHosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CheckerTestHost.h"

namespace zb {
namespace {

using test::Join;
using test::RunCheckCases;
using test::TCheckCase;
using test::TCheckerHost;

// One-letter aliases keep the case tables short; each table row starts with one of them to choose
// the kind of host that checks its source.
constexpr TFormulaKind F = TFormulaKind::Formula;
constexpr TFormulaKind C = TFormulaKind::Coloring;
constexpr TFormulaKind T = TFormulaKind::Transformation;

// The extension test ignores case ("B.FRM", "x.Zcl") and looks only at the last path component, so
// "dir.zfm/file" has no kind; an unknown extension such as ".zpr" or no extension gives nullopt.
TEST(HostsTest, KindOfFile) {
  EXPECT_EQ(FormulaKindOfFile("a/b.zfm"), F);
  EXPECT_EQ(FormulaKindOfFile("B.FRM"), F);
  EXPECT_EQ(FormulaKindOfFile("x.Zcl"), C);
  EXPECT_EQ(FormulaKindOfFile("x.zxf"), T);
  EXPECT_EQ(FormulaKindOfFile("x.zpr"), std::nullopt);
  EXPECT_EQ(FormulaKindOfFile("dir.zfm/file"), std::nullopt);
  EXPECT_EQ(FormulaKindOfFile("noextension"), std::nullopt);
}

// ---------------------------------------------------------------- labels

const TCheckCase kLabels[] = {
    // Fractal formulas: builtin, init, loop, bailout, then default and switch.
    {F, "global:\ninit:\nloop:\nbailout:\ntrue\ndefault:\nswitch:", ""},
    {F, "init:\nswitch:\ndefault:\nglobal:", ""},
    {F, "builtin:\ntype = 1\ndefault:\nswitch:", ""},
    {F, "loop:\ninit:", "error: Invalid label encountered. @2:0"},
    {F, "init:\ninit:", "error: Invalid label encountered. @2:0"},
    {F, "global:\nglobal:", "error: Invalid label encountered. @2:0"},
    {F, "init:\nbuiltin:", "error: Invalid label encountered. @2:0"},
    {F, "builtin:\ninit:", "error: Invalid label encountered. @2:0"},
    {F, "default:\nloop:", "error: Invalid label encountered. @2:0"},
    {F, "init:\nfinal:", "error: Invalid label encountered. @2:0"},
    // A first label other than global, init or builtin opens an empty init first.
    {F, "loop:\nz = 1", "", "init: | loop: | (#Z = TOCOMPLEX(1))"},
    {F, "z = 1", "", "init: | (#Z = TOCOMPLEX(1))"},
    // Colorings: init, loop, final, then default; statements before a label are final.
    {C, "global:\ninit:\nloop:\nfinal:\ndefault:", ""},
    {C, "#index = 1", "", "init: | final: | (#INDEX = TOFLOAT(1))"},
    {C, "final:\nloop:", "error: Invalid label encountered. @2:0"},
    {C, "init:\nbailout:", "error: Invalid label encountered. @2:0"},
    {C, "z = 1:\nz = 2", "error: Label only consisting of a colon is not allowed. @1:5"},
    // Transformations: transform, then default.
    {T, "global:\ntransform:\ndefault:", ""},
    {T, "#pixel = 1", "", "transform: | (#PIXEL = TOCOMPLEX(1))"},
    {T, "default:\ntransform:", "error: Invalid label encountered. @2:0"},
    {T, "init:", "error: Invalid label encountered. @1:0"},
};

// Messages carry "@line:column" with the line counted from 1 and the column from 0, so a bad
// second label reports "@2:0". Rows with a fourth string also compare the dump, which shows the
// implicit init: that an unlabelled first statement receives.
TEST(HostsTest, LabelsAndTheirOrder) { RunCheckCases(std::begin(kLabels), std::end(kLabels)); }

// ---------------------------------------------------------------- access rules

const TCheckCase kAccess[] = {
    // Fractal formulas read everything but LASTSQR, NUMITER, INDEX, SOLID and COLOR.
    {F, "z = #pixel + #rand + #pi + #e + #maxiter + #scrnmax + #scrnpix + #whitesq + #width + #height + #x + #y",
     "warning: Implicit conversion from boolean expression. @1:65"},
    {F, "z = #center + #magn + #angle + #stretch + #skew + #randomrange", ""},
    {F, "z = lastsqr", "error: Predefined symbol is not readable. @1:4"},
    {F, "z = #numiter", "error: Predefined symbol is not readable. @1:4"},
    {F, "z = #index", "error: Predefined symbol is not readable. @1:4"},
    {F, "z = #solid", "error: Predefined symbol is not readable. @1:4"},
    {F, "z = #color", "error: Predefined symbol is not readable. @1:4"},
    {F, "#pixel = 1", "error: Predefined symbol is not writeable. @1:0"},
    {F, "global:\nz = #pixel", "error: Predefined symbol is not readable. @2:4"},
    {F, "global:\nfloat w = #width + #pi\ninit:\nz = w", ""},
    // Colorings: NUMITER only in final; INDEX or COLOR (never both) and SOLID in final.
    {C, "final:\n#index = #numiter", "", "init: | final: | (#INDEX = TOFLOAT(#NUMITER))"},
    {C, "loop:\nfloat n = #numiter", "error: Predefined symbol is not readable. @2:10"},
    {C, "final:\n#z = 0", "error: Predefined symbol is not writeable. @2:0"},
    {C, "loop:\n#index = 0", "error: Predefined symbol is not writeable. @2:0"},
    {C, "final:\n#color = rgb(1, 0, 0)\n#index = 0.5", "error: Predefined symbol is not writeable. @3:0"},
    {C, "final:\n#index = 0.5\n#color = rgb(1, 0, 0)", "error: Predefined symbol is not writeable. @3:0"},
    {C, "final:\n#index = 0.5\n#index = 0.25\n#solid = true", ""},
    {C, "final:\nfloat i = #index", "error: Predefined symbol is not readable. @2:10"},
    // Transformations.
    {T, "#pixel = #pixel * 2 + #center\n#solid = #x > #width", ""},
    {T, "z = #z", "error: Predefined symbol is not readable. @1:4"},
    {T, "z = #maxiter", "error: Predefined symbol is not readable. @1:4"},
    {T, "global:\n#pixel = 1", ""},
    // Type keywords before predefined symbols must match.
    {F, "complex #z = 1", "", "init: | (#Z = TOCOMPLEX(1))"},
    {F, "float #z = 1", "error: Incompatible types. @1:6"},
    // Constant contexts allow only the constant symbols.
    {F, "complex a[#maxiter + #width]\nz = a[0]", ""},
    {F, "global:\ncomplex a[#x]", "error: Predefined symbol is not readable. @2:10"},
    {C, "final:\ncomplex a[#x]", "error: Constant expression expected. @2:10"},
};

// The first access row expects its boolean-conversion warning at column 65, which is where
// "#whitesq" starts in that source. The last three rows show that an array size may use #maxiter
// and #width in init, that #x is not readable in global, and that it is not constant in a
// coloring's final.
TEST(HostsTest, ReadAndWriteRules) { RunCheckCases(std::begin(kAccess), std::end(kAccess)); }

// SetsZ becomes true only when the formula assigns z; assigning only x leaves it false. For
// colorings, writing #color gives DirectColor without orbit use, while reading #z in loop and
// writing #index gives Gradient with UsesOrbit but no orbit history.
TEST(HostsTest, MarksOfWhatWasReadAndWritten) {
  {
    TCheckerHost host(F);
    ASSERT_EQ(Join(host.Run("c = pixel:\nz = z*z + c\n|z| < 4")), "");
    // Rules() returns the common base, so this cast is valid only because the host was built for
    // kind F.
    EXPECT_TRUE(static_cast<TFormulaRules&>(host.Rules()).SetsZ);
  }
  {
    TCheckerHost host(F);
    ASSERT_EQ(Join(host.Run("x = pixel:\nx = x*x\n|x| < 4")), "");
    EXPECT_FALSE(static_cast<TFormulaRules&>(host.Rules()).SetsZ);
  }
  {
    TCheckerHost host(C);
    ASSERT_EQ(Join(host.Run("final:\n#color = rgb(1, 1, 1)")), "");
    auto& rules = static_cast<TColoringRules&>(host.Rules());
    EXPECT_EQ(rules.ColoringKind, TColoringKind::DirectColor);
    EXPECT_FALSE(rules.UsesOrbit);
  }
  {
    TCheckerHost host(C);
    ASSERT_EQ(Join(host.Run("loop:\nfloat s = cabs(#z)\nfinal:\n#index = s")), "");
    auto& rules = static_cast<TColoringRules&>(host.Rules());
    EXPECT_EQ(rules.ColoringKind, TColoringKind::Gradient);
    EXPECT_TRUE(rules.UsesOrbit);
    EXPECT_FALSE(rules.UsesOrbitHistory);
  }
}

// ---------------------------------------------------------------- orbit history

TEST(HostsTest, OldzRecordsTheOrbitAndReadsItInFinal) {
  // A single oldz read in final is enough to make the checker insert history bookkeeping into init
  // and loop, which the source does not contain.
  TCheckerHost host(C);
  ASSERT_EQ(Join(host.Run("final:\n#index = cabs(oldz(2))")), "");
  // The hidden array has #MAXITER + 1 slots. init stores z at slot 0 and resets the counter, and
  // each loop step advances the counter and stores z there. When final sees the counter one short
  // of #NUMITER, it stores the last z at slot #NUMITER and advances the counter. A read evaluates
  // its index once into a temporary and gives (0,0) outside 0..#NUMITER or beyond the counter; for
  // example, oldz(2) with #NUMITER 1 yields (0,0).
  EXPECT_EQ(Join(host.Dump()),
            "init: | DECLARE /oldz.z[(#MAXITER + 1)] | (&/oldz.i = 0) | (&/oldz.z[0] = #Z) | "
            "loop: | (&/oldz.i = (&/oldz.i + 1)) | (&/oldz.z[&/oldz.i] = #Z) | "
            "final: | (&/oldz.z[#NUMITER] = SELECT((&/oldz.i == (#NUMITER - 1)), #Z, &/oldz.z[#NUMITER])) | "
            "(&/oldz.i = SELECT((&/oldz.i == (#NUMITER - 1)), #NUMITER, &/oldz.i)) | "
            "(#INDEX = CABS(((&./oldz.temp = 2) , SELECT((((&./oldz.temp >= 0) && "
            "(&./oldz.temp <= #NUMITER)) && (&./oldz.temp <= &/oldz.i)), &/oldz.z[&./oldz.temp], (0,0)))))");
  // Orbit history implies orbit use, so both flags are set.
  auto& rules = static_cast<TColoringRules&>(host.Rules());
  EXPECT_TRUE(rules.UsesOrbitHistory);
  EXPECT_TRUE(rules.UsesOrbit);
}

// The generated history statements come first in each section, and the user's own init, loop and
// final statements follow them unchanged.
TEST(HostsTest, OldzKeepsTheUsersSections) {
  TCheckerHost host(C);
  ASSERT_EQ(Join(host.Run("init:\nfloat s = 0\nloop:\ns = s + 1\nfinal:\n#index = s + real(oldz(1))")), "");
  EXPECT_EQ(Join(host.Dump()),
            "init: | DECLARE /oldz.z[(#MAXITER + 1)] | (&/oldz.i = 0) | (&/oldz.z[0] = #Z) | (&s = TOFLOAT(0)) | "
            "loop: | (&/oldz.i = (&/oldz.i + 1)) | (&/oldz.z[&/oldz.i] = #Z) | (&s = (&s + TOFLOAT(1))) | "
            "final: | (&/oldz.z[#NUMITER] = SELECT((&/oldz.i == (#NUMITER - 1)), #Z, &/oldz.z[#NUMITER])) | "
            "(&/oldz.i = SELECT((&/oldz.i == (#NUMITER - 1)), #NUMITER, &/oldz.i)) | "
            "(#INDEX = (&s + REAL(((&./oldz.temp = 1) , SELECT((((&./oldz.temp >= 0) && "
            "(&./oldz.temp <= #NUMITER)) && (&./oldz.temp <= &/oldz.i)), &/oldz.z[&./oldz.temp], (0,0))))))");
}

// oldz is readable only in a coloring's final section. It takes exactly one integer argument,
// cannot appear in a constant expression, and is an invalid function in formulas and
// transformations.
const TCheckCase kOldz[] = {
    {C, "loop:\nz = oldz(1)\nfinal:\n#index = 0", "error: Predefined symbol is not readable. @2:4"},
    {C, "final:\n#index = real(oldz(1, 2))", "error: Invalid number of function arguments. @2:14"},
    {C, "final:\n#index = real(oldz(1.5))", "error: Incompatible types. @2:19"},
    {C, "final:\ncomplex a[real(oldz(1))]", "error: Constant expression expected. @2:15"},
    {F, "z = oldz(1)", "error: Invalid function. @1:4"},
    {T, "#pixel = oldz(1)", "error: Invalid function. @1:9"},
};

// Each oldz error points at the offending part: the call itself, the surplus argument, or the
// non-integer argument at column 19.
TEST(HostsTest, OldzErrors) { RunCheckCases(std::begin(kOldz), std::end(kOldz)); }

// ---------------------------------------------------------------- settings

const TCheckCase kSettings[] = {
    {F, "default:\nmaxiter = 0", "error: Literal out of range. @2:10"},
    {F, "default:\nmaxiter = 1.5", "error: Incompatible types. @2:10"},
    {F, "default:\nperiodicity = 4", "error: Literal out of range. @2:14"},
    {F, "default:\nperiodicity = -1", "error: Literal out of range. @2:14"},
    {F, "default:\ncenter = 1", "error: Incompatible types. @2:9"},
    {F, "default:\nmagn = (1, 2)", "error: Incompatible types. @2:7"},
    {F, "default:\nmethod = fast", "error: Invalid setting. @2:0"},
    {F, "default:\nrender = 1", "error: Incompatible types. @2:9"},
    {F, "default:\nfoo = 1", "error: Invalid setting. @2:0"},
    {F, "builtin:\ntype = 3", "error: Literal out of range. @2:7"},
    {F, "builtin:\ntype = \"a\"", "error: Invalid setting. @2:0"},
    {F, "switch:\n#pixel = @a", "error: Invalid setting. @2:0"},
    {F, "switch:\na = 1", "error: Invalid setting. @2:0"},
    {C, "default:\nmaxiter = 10", "error: Invalid setting. @2:0"},
    {T, "default:\ncenter = (0, 0)", "error: Invalid setting. @2:0"},
    {F, "default:\nprecision = #pixel", "error: Predefined symbol is not readable. @2:12"},
};

// The settings rows show the rules: maxiter 0, periodicity 4 or -1 and builtin type 3 are out of
// range. Unknown names and unknown values such as method = fast give "Invalid setting" at column
// 0. Coloring and transformation hosts reject formula-only settings, and switch: accepts no
// assignment to #pixel and no plain variable.
TEST(HostsTest, SettingErrors) { RunCheckCases(std::begin(kSettings), std::end(kSettings)); }

// One entry sets every default: and switch: setting so that each stored field can be checked after
// a single Run.
TEST(HostsTest, FormulaSettingsAreKept) {
  TCheckerHost host(F);
  ASSERT_EQ(Join(host.Run("z = 0:\nz = z*z + pixel\n|z| < 4\n"
                          "default:\ntitle = \"Mandel\"\nhelpfile = \"h.html\"\nhelptopic = \"t\"\n"
                          "maxiter = 250\nperiodicity = 0\ncenter = (-0.5, 0.25)\nmagn = 2\nangle = 1.5\n"
                          "stretch = 3\nskew = -1\nmethod = onepass\nrender = false\nprecision = 4\n"
                          "switch:\ntype = \"Julia\"\nseed = #pixel\nbailout = @bailout")),
            "");
  const auto& rules = static_cast<const TFormulaRules&>(host.Rules());
  EXPECT_EQ(rules.Title, "Mandel");
  EXPECT_EQ(rules.HelpFile, "h.html");
  EXPECT_EQ(rules.HelpTopic, "t");
  EXPECT_EQ(rules.MaxIterations, 250);
  EXPECT_EQ(rules.Periodicity, 0);
  // The center is kept as the two literal texts, not as numbers, so "-0.5" and "0.25" keep their
  // spelling.
  EXPECT_EQ(rules.CenterReal, "-0.5");
  EXPECT_EQ(rules.CenterImag, "0.25");
  EXPECT_EQ(rules.Magnification, 2.0L);
  EXPECT_EQ(rules.Angle, 1.5L);
  EXPECT_EQ(rules.Stretch, 3.0L);
  EXPECT_EQ(rules.Skew, -1.0L);
  // The keyword onepass is stored as the number 2.
  EXPECT_EQ(rules.Method, 2);
  EXPECT_FALSE(rules.RenderEnabled);
  EXPECT_EQ(rules.SwitchType, "Julia");
  // switch: entries are kept in source order. "seed = #pixel" is marked FromLocation, while
  // "bailout = @bailout" records the parameter name as Source.
  ASSERT_EQ(rules.Switch.size(), 2u);
  EXPECT_EQ(rules.Switch[0].Target, "seed");
  EXPECT_TRUE(rules.Switch[0].FromLocation);
  EXPECT_EQ(rules.Switch[1].Target, "bailout");
  EXPECT_EQ(rules.Switch[1].Source, "bailout");
  EXPECT_FALSE(rules.Switch[1].FromLocation);
  // PRECISION is an expression the optimizer evaluates; it stays in the tree.
  EXPECT_NE(Join(host.Dump()).find("PRECISION = 4"), std::string::npos);

  // A new entry starts from the defaults again.
  ASSERT_EQ(Join(host.Run("z = 1")), "");
  // Run resets the rules before checking, so the title, the switch list and MaxIterations (100)
  // return to their defaults.
  EXPECT_EQ(host.Rules().Title, "");
  EXPECT_EQ(static_cast<const TFormulaRules&>(host.Rules()).MaxIterations, 100);
  EXPECT_TRUE(static_cast<const TFormulaRules&>(host.Rules()).Switch.empty());
}

// builtin: accepts a type setting; 2 is stored as BuiltInType, while 3 is out of range in the
// settings table.
TEST(HostsTest, BuiltinSelectsABuiltInFormula) {
  TCheckerHost host(F);
  ASSERT_EQ(Join(host.Run("builtin:\ntype = 2")), "");
  EXPECT_EQ(static_cast<const TFormulaRules&>(host.Rules()).BuiltInType, 2);
}

}  // namespace
}  // namespace zb
