#include "compiler/CompChecker.h"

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

constexpr TFormulaKind F = TFormulaKind::Formula;
constexpr TFormulaKind C = TFormulaKind::Coloring;
constexpr TFormulaKind T = TFormulaKind::Transformation;

// ---------------------------------------------------------------- initialisation

const TCheckCase kInitialisation[] = {
    // Written in init, read in loop: no warning.
    {F, "init:\nx = 1\nloop:\ny = x + 1\nz = y", "",
     "init: | (&x = TOCOMPLEX(1)) | loop: | (&y = (&x + TOFLOAT(1))) | (#Z = &y)"},
    // Never assigned: declared on the spot and zero-initialised at the top of init.
    {F, "init:\nz = y", "warning: Variable has not been declared. @2:4", "init: | (&y = (0,0)) | (#Z = &y)"},
    // An if without else never makes a variable certainly written...
    {F, "init:\nif z\nx = 1\nendif\nz = x",
     "warning: Implicit conversion to boolean expression. @2:3 | warning: Variable might not have been initialized. @5:4",
     "init: | (&x = (0,0)) | IF (REAL(#Z) != 0) | (&x = TOCOMPLEX(1)) | ENDIF | (#Z = &x)"},
    // ...an else branch that also assigns does.
    {F, "init:\nif z\nx = 1\nelse\nx = 2\nendif\nz = x", "warning: Implicit conversion to boolean expression. @2:3"},
    {F, "init:\nif z\nx = 1\nelseif z\nx = 2\nelse\nx = 3\nendif\nz = x",
     "warning: Implicit conversion to boolean expression. @2:3 | "
     "warning: Implicit conversion to boolean expression. @4:7"},
    // A branch in the middle that does not assign.
    {F, "init:\nif z\nx = 1\nelseif z\nelse\nx = 3\nendif\nz = x",
     "warning: Implicit conversion to boolean expression. @2:3 | "
     "warning: Implicit conversion to boolean expression. @4:7 | "
     "warning: Variable might not have been initialized. @8:4"},
    // Nested constructs: every path writes.
    {F, "init:\nbool b = true\nif b\nif b\nx = 1\nelse\nx = 2\nendif\nelse\nx = 3\nendif\nz = x", ""},
    // A while body may not run; a repeat body always runs.
    {F, "init:\nbool b = true\nwhile b\nx = 1\nendwhile\nz = x",
     "warning: Variable might not have been initialized. @6:4"},
    {F, "init:\nbool b = true\nrepeat\nx = 1\nuntil b\nz = x", ""},
    // Once zero-initialised a variable is written everywhere: one warning.
    {F, "init:\nfloat x\nz = x\nz = x", "warning: Variable might not have been initialized. @3:4",
     "init: | (&x = 0) | (#Z = TOCOMPLEX(&x)) | (#Z = TOCOMPLEX(&x))"},
    // Unused variables, at their declaration position.
    {F, "init:\nfloat x", "warning: Variable is declared but never used. @2:6", "init:"},
    {F, "init:\nz = 1\nint i = 3", "warning: Variable is written to but never read back. @3:4"},
    // Global variables are created in the global section and zero-initialised
    // after its label; others after the first label that is not global.
    {F, "global:\ng = h\ninit:\nz = g + y",
     "warning: Variable has not been declared. @2:4 | warning: Variable has not been declared. @4:8",
     "global: | (&h = (0,0)) | (&g = &h) | init: | (&y = (0,0)) | (#Z = (&g + &y))"},
};

TEST(CheckerTest, InitialisationTracking) { RunCheckCases(std::begin(kInitialisation), std::end(kInitialisation)); }

// ---------------------------------------------------------------- types

const TCheckCase kTypes[] = {
    // Float is never converted to int implicitly; int to float is.
    {F, "int i = 2.5", "error: Incompatible types. @1:8", "init: | <none>"},
    {F, "float f = 2\nz = f", "", "init: | (&f = TOFLOAT(2)) | (#Z = TOCOMPLEX(&f))"},
    // Division of ints is done in float.
    {F, "c = 1 / 2\nz = c", "", "init: | (&c = TOCOMPLEX((TOFLOAT(1) / TOFLOAT(2)))) | (#Z = &c)"},
    {F, "int i = 3\nfloat f = i / 2\nz = f", "", "init: | (&i = 3) | (&f = (TOFLOAT(&i) / TOFLOAT(2))) | (#Z = TOCOMPLEX(&f))"},
    // Power: real when the target is real, complex otherwise; left grouping.
    {F, "float f = 2^3\nz = 2^3^2 + f", "",
     "init: | (&f = (TOFLOAT(2) ^ TOFLOAT(3))) | (#Z = (((TOCOMPLEX(2) ^ TOCOMPLEX(3)) ^ TOCOMPLEX(2)) + &f))"},
    // Modulo: int for ints, float otherwise, never complex.
    {F, "int i = 7 % 2\nfloat g = 7.5 % 2\nz = g + i", "",
     "init: | (&i = (7 % 2)) | (&g = (7.5 % TOFLOAT(2))) | (#Z = TOCOMPLEX((&g + TOFLOAT(&i))))"},
    {F, "x = 5 % 2.5i", "error: Incompatible types. @1:8"},
    // Complex plus a real: the real is made float only.
    {F, "z = z + 1", "", "init: | (#Z = (#Z + TOFLOAT(1)))"},
    // A complex condition tests its real part against 0.
    {F, "if z\nendif", "warning: Implicit conversion to boolean expression. @1:3", "init: | IF (REAL(#Z) != 0) | ENDIF"},
    {F, "int i = 1\nbool b = i\nz = b",
     "warning: Implicit conversion to boolean expression. @2:9 | warning: Implicit conversion from boolean expression. @3:4",
     "init: | (&i = 1) | (&b = (&i != 0)) | (#Z = TOCOMPLEX(&b))"},
    // Ordering compares real parts of complex operands.
    {F, "bool b = 1 < z\nz = b",
     "warning: Imaginary part of complex numbers is ignored. @1:9 | "
     "warning: Implicit conversion from boolean expression. @2:4",
     "init: | (&b = (TOFLOAT(1) < REAL(#Z))) | (#Z = TOCOMPLEX(&b))"},
    {F, "z = -true", "error: Incompatible types. @1:4"},
    {F, "color c = rgb(1, 2, 3)\nz = c", "error: Incompatible types. @2:4"},
    {F, "float f = z", "error: Incompatible types. @1:10"},
    // Declarations: the same type again is accepted, another is not.
    {F, "float x = 1\nfloat x = 2\nz = x", ""},
    {F, "float x = 1\nint x = 2", "error: Duplicate variable declaration. @2:4"},
    // Assignments that are no assignments.
    {F, "real(z) = 1", "error: Left side cannot be assigned to. @1:0"},
    {F, "1 = z", "error: Left side cannot be assigned to. @1:0"},
    // Statements whose value is dropped.
    {F, "z = 1\n1 + 2", "warning: Result of expression is ignored. @2:0"},
    {F, "print(\"a\", 1, true, z)", "", "init: | PRINT(\"a\", 1, True, #Z)"},
};

TEST(CheckerTest, TypesAndConversions) { RunCheckCases(std::begin(kTypes), std::end(kTypes)); }

// ---------------------------------------------------------------- functions

const TCheckCase kFunctions[] = {
    {F, "z = sin(1, 2)", "error: Invalid number of function arguments. @1:4"},
    {F, "z = rgb(1, 2)", "error: Invalid number of function arguments. @1:4"},
    // Fractint's "exp(1., 0.)" is two arguments here.
    {F, "s = exp(1., 0.)", "error: Invalid number of function arguments. @1:4"},
    // SQR and ABS keep ints; CEIL and friends give int for reals.
    {F, "int i = sqr(2) + abs(-3) + ceil(2.5) + trunc(1.5)\nz = i", "",
     "init: | (&i = (((SQR(2) + ABS((-3))) + CEIL(2.5)) + TRUNC(1.5))) | (#Z = TOCOMPLEX(&i))"},
    // SQRT and LOG widen to complex when complex is wanted, SIN does not.
    {F, "z = sqrt(2) + sin(2) + round(z)", "",
     "init: | (#Z = ((SQRT(TOCOMPLEX(2)) + SIN(TOFLOAT(2))) + ROUND(#Z)))"},
    {F, "float f = cabs(1) + real(z) + imag(z) + |z|\nz = conj(f) + flip(f) + zero(f)", "",
     "init: | (&f = (((CABS(TOCOMPLEX(1)) + REAL(#Z)) + IMAG(#Z)) + |#Z|)) | "
     "(#Z = ((CONJ(TOCOMPLEX(&f)) + FLIP(TOCOMPLEX(&f))) + ZERO(TOCOMPLEX(&f))))"},
    {F, "int r = random(true)\nz = r", "warning: Implicit conversion from boolean expression. @1:15"},
    {F, "z = red(1)", "error: Incompatible types. @1:8"},
    // Colors.
    {C, "final:\n#color = mergemultiply(blend(rgb(1,0,0), rgba(0,1,0,0.5), 0.5), hsl(0,1,1))", "",
     "init: | final: | (#COLOR = MERGEMULTIPLY(BLEND(RGB(TOFLOAT(1), TOFLOAT(0), TOFLOAT(0)), "
     "RGBA(TOFLOAT(0), TOFLOAT(1), TOFLOAT(0), 0.5), 0.5), HSL(TOFLOAT(0), TOFLOAT(1), TOFLOAT(1))))"},
    // GRADIENT only in colorings, and never in constant expressions.
    {F, "z = gradient(1)", "error: Invalid function. @1:4"},
    {C, "final:\n#color = gradient(0.5)", "", "init: | final: | (#COLOR = GRADIENT(0.5))"},
    {C, "final:\ncomplex a[red(gradient(1))]", "error: Constant expression expected. @2:14"},
    // Function parameters: one argument (to complex), or two colors.
    {F, "z = @f(2) + fn1(z)", "", "init: | (#Z = (@f(TOCOMPLEX(2)) + @fn1(#Z)))"},
    {F, "z = fn1(1, 2)", "error: Invalid number of function arguments. @1:4"},
    {C, "final:\ncolor c = rgb(0,0,0)\n#color = @m(c, c)\ndefault:\ncolor func m\nendfunc", "",
     "init: | final: | (&c = RGB(TOFLOAT(0), TOFLOAT(0), TOFLOAT(0))) | (#COLOR = @m(&c, &c)) | default:"},
    {C, "final:\n#color = @m(1)\ndefault:\ncolor func m\nendfunc", "error: Invalid number of function arguments. @2:9"},
};

TEST(CheckerTest, Functions) { RunCheckCases(std::begin(kFunctions), std::end(kFunctions)); }

// ---------------------------------------------------------------- constructs

const TCheckCase kConstructs[] = {
    {F, "elseif z", "error: ELSEIF before IF is not allowed. @1:0"},
    {F, "else", "error: ELSE before IF is not allowed. @1:0"},
    {F, "endif", "error: ENDIF before IF is not allowed. @1:0"},
    {F, "endwhile", "error: ENDWHILE before WHILE is not allowed. @1:0"},
    {F, "until true", "error: UNTIL before REPEAT is not allowed. @1:0"},
    {F, "if true\nelse\nelseif true", "error: ELSE or ELSEIF after ELSE is not allowed. @3:0"},
    {F, "if true\nelse\nelse", "error: ELSE or ELSEIF after ELSE is not allowed. @3:0"},
    {F, "while true\nelse", "error: ENDWHILE expected after WHILE. @2:0"},
    {F, "repeat\nelseif true", "error: UNTIL expected after REPEAT. @2:0"},
    {F, "repeat\nendif", "error: UNTIL expected after REPEAT. @2:0"},
    {F, "while true\nendif", "error: ENDWHILE expected after WHILE. @2:0"},
    {F, "if true\nendwhile", "error: ENDIF expected after IF. @2:0"},
    {F, "repeat\nendwhile", "error: UNTIL expected after REPEAT. @2:0"},
    {F, "if true\nuntil true", "error: ENDIF expected after IF. @2:0"},
    {F, "while true\nuntil true", "error: ENDWHILE expected after WHILE. @2:0"},
    // Open at a label, and at the end of the entry.
    {F, "init:\nif true\nloop:", "error: ENDIF expected after IF. @3:0"},
    {F, "init:\nwhile true\nloop:", "error: ENDWHILE expected after WHILE. @3:0"},
    {F, "init:\nrepeat\nloop:", "error: UNTIL expected after REPEAT. @3:0"},
    {F, "init:\nwhile true\nz = 1", "error: ENDWHILE expected after WHILE. @3:5"},
    // A bailout section holds exactly one expression.
    {F, "init:\nz = 0\nbailout:\n|z| < 4\nz = 1", "error: Label or '}' expected. @5:0"},
    {F, "init:\nz = 0\nbailout:\nz", "warning: Implicit conversion to boolean expression. @4:0",
     "init: | (#Z = TOCOMPLEX(0)) | bailout: | (REAL(#Z) != 0)"},
    // The lone colon of Fractint formula files.
    {F, "z = pixel:\nz = z*z + pixel\n|z| <= 4", "",
     "init: | (#Z = #PIXEL) | loop: | (#Z = ((#Z * #Z) + #PIXEL)) | bailout: | (|#Z| <= TOFLOAT(4))"},
};

TEST(CheckerTest, ConstructNesting) { RunCheckCases(std::begin(kConstructs), std::end(kConstructs)); }

// ---------------------------------------------------------------- names

const TCheckCase kNames[] = {
    // Arrays.
    {F, "complex a[3, 4]\na[1, 2] = 1\nz = a[1, 2]", "",
     "init: | DECLARE a[3, 4] | (&a[1, 2] = TOCOMPLEX(1)) | (#Z = &a[1, 2])"},
    {F, "complex a[3, 4]\na[1] = 0", "error: Invalid array reference. @2:0"},
    {F, "complex a[3]\nz = a[1, 2]", "error: Invalid array reference. @2:4"},
    {F, "complex a[3]\nz = a[1.5]", "error: Incompatible types. @2:6"},
    {F, "complex a[x] = 0", "error: Constant expression expected. @1:10"},
    // An array declaration with assignment is declared at the top of the first section.
    {F, "init:\nz = 1\ncomplex a[2] = b\nloop:\nz = a[0]",
     "warning: Variable has not been declared. @3:15 | error: Incompatible types. @3:15"},
    // Globals are written only in the global section.
    {F, "global:\ng = 1\ninit:\ng = 2", "error: Global variables are read-only here. @4:0"},
    // Parameters.
    {F, "global:\n@p = 1", "error: Parameters are read-only in global sections. @2:0"},
    {F, "global:\nz = 1\nloop:\n@p = 1\nz = @p", "warning: Parameters should not be written to. @4:0",
     "global: | (#Z = TOCOMPLEX(1)) | loop: | (&@p = @p) | (&@p = TOCOMPLEX(1)) | (#Z = &@p)"},
    {F, "z = p1 + @q", "", "init: | (#Z = (@p1 + @q))"},
    {F, "default:\nfloat param f\ndefault = @g\nendparam", "error: Parameters are not allowed here. @3:10"},
    {F, "default:\nint param n\ndefault = x\nendparam", "error: Constant expression expected. @3:10"},
    {F, "default:\nint param n\ndefault = #maxiter / 2\nendparam", "error: Incompatible types. @3:10"},
    {F, "default:\nint param n\ndefault = #maxiter * 2\nenabled = @n > 1\nendparam", ""},
    // Enumerated parameters compared with their choices, without regard to case.
    {F, "if @mode == \"TWO\"\nendif\ndefault:\nint param mode\nenum = \"One\" \"Two\"\nendparam", "",
     "init: | IF (@mode == 1) | ENDIF | default:"},
    {F, "if @mode == \"three\"\nendif\ndefault:\nint param mode\nenum = \"One\" \"Two\"\nendparam",
     "error: Invalid value for this enumerated parameter. @1:12"},
    {F, "if @x == \"a\"\nendif", "error: Enumerated parameter expected. @1:3"},
    {F, "if @n == \"a\"\nendif\ndefault:\nint param n\nendparam", "error: Enumerated parameter expected. @1:3"},
};

TEST(CheckerTest, NamesArraysAndParameters) { RunCheckCases(std::begin(kNames), std::end(kNames)); }

TEST(CheckerTest, ImplicitParametersAreCreatedAndSortedByCaption) {
  TCheckerHost host;
  ASSERT_EQ(Join(host.Run("z = @zeta + @alpha + fn2(z)")), "");
  ASSERT_EQ(host.Params().Count(), 3);
  EXPECT_EQ(host.Params().Items(0).Name(), "alpha");
  EXPECT_EQ(host.Params().Items(1).Name(), "zeta");
  EXPECT_EQ(host.Params().Items(2).ParamType(), TValueType::Function);
  EXPECT_EQ(host.Params().Items(0).ParamType(), TValueType::Complex);
}

TEST(CheckerTest, StringsShareOneTableEntry) {
  TCheckerHost host;
  ASSERT_EQ(Join(host.Run("print(\"a\", \"b\")\nprint(\"b\")")), "");
  EXPECT_EQ(host.Strings(), (std::vector<std::string>{"a", "b"}));
}

TEST(CheckerTest, AFailedStatementIsEmptiedAndTheRestStaysUnchecked) {
  TCheckerHost host;
  EXPECT_EQ(host.Error("init:\nz = 1\nx = real(z) + rgb(1, 1, 1)\nz = y"), "Incompatible types. @3:14");
  EXPECT_EQ(Join(host.Dump()), "init: | (#Z = TOCOMPLEX(1)) | <none> | (#Z = y)");
}

// Bodies that must fail cleanly: every one raises a compile error or checks, and
// never anything else (no crash, no internal error).
TEST(CheckerTest, HostileBodiesEndInCompileErrors) {
  const std::string deep = std::string(200, '(') + "z" + std::string(200, ')');
  std::string longChain = "z = 1";
  for (int i = 0; i < 900; ++i) longChain += " + z";
  std::string manyIfs;
  for (int i = 0; i < 300; ++i) manyIfs += "if z\n";
  std::string manyVariables;
  for (int i = 0; i < 500; ++i) manyVariables += "v" + std::to_string(i) + " = v" + std::to_string(i + 1) + "\n";
  const std::string bodies[] = {deep, longChain, manyIfs, manyVariables, "z = oldz(1)", "init:\n@p = @p = @p",
                                "#z = #z = 1", "float #z = 1", "int #z = 1", "z = (z = 1)", "z = @f(@g(1))"};
  for (TFormulaKind kind : {F, C, T}) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(body.substr(0, 40));
      TCheckerHost host(kind);
      EXPECT_NO_THROW(host.Run(body));
    }
  }
}

}  // namespace
}  // namespace zb
