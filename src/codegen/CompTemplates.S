// Operation templates of the x87 back ends (double and extended precision).
//
// Each template sits between T name and E name (the names of CompTemplateList.h) and
// is copied byte for byte into compiled code by TProcessorAccess::EmitTemplate; the
// bytes here are never executed in place. The code must therefore be
// position-independent: constants and run-time
// routines are reached through R13, which every full frame points at the constant
// table (CompTemplateLayout.h). Register conventions of compiled code: RSI pixel
// record, RDI variable block, RBX iteration counter, RBP number processor, R12 and
// R13 owned by the full frame; templates may change RAX, RCX, RDX, R12, the flags
// and the 128-byte red zone below RSP. Complex values are two x87 registers (real
// part in st(0)), floats one, ints EAX (second operand EDX), bools AL, colors 16
// bytes at [rsp] (red, green, blue, alpha singles).
//
// The stream is a sequence of records: word template number, word length, bytes
// (CompTemplates.cpp reads it).

#include "codegen/CompTemplateLayout.h"

        .intel_syntax noprefix
        .section .rodata.zb_templates, "a"

// The template numbers by name (ZBT_ComplexAdd = 19, ...) from the one list.
#define ZB_TEMPLATE(name, number, fpuExtra, hugeExtra, hugeForm) .equ ZBT_##name, number
#include "codegen/CompTemplateList.h"
#undef ZB_TEMPLATE

        .macro T name
        .word ZBT_\name
        .word zbt_len_\name
zbt_start_\name:
        .endm
        .macro E name
        .set zbt_len_\name, . - zbt_start_\name
        .endm

#define CONST(x) [r13 + ZB_CONST_##x]
#define S_ONE dword ptr CONST(ONE)
#define S_HALF dword ptr CONST(HALF)
#define S_TWO dword ptr CONST(TWO)

// ---------------------------------------------------------------- building blocks

// Calls into C++ (System V): keep RSI and RDI, align RSP to 16 bytes (R12 keeps the
// stack pointer after the two pushes, so [r12+16] is what [rsp] was before), and
// park the whole x87 state with fnsave so that the callee finds an empty register
// stack whatever the expression had loaded. RT_LEAVE restores both.
        .macro RT_ENTER
        push rsi
        push rdi
        mov r12, rsp
        and rsp, -16
        sub rsp, 112
        fnsave [rsp]
        fninit                  // fnsave already did; valgrind's emulation needs it spelled out
        .endm
        .macro RT_LEAVE
        frstor [rsp]
        mov rsp, r12
        pop rdi
        pop rsi
        .endm

// The trigonometric instructions leave an argument of 2^63 or more unchanged and only
// set C2 (fsincos and fptan then push nothing): such an argument is first reduced
// modulo 2 pi with fprem1, so the register stack stays balanced for every argument
// (a value that large has no meaningful angle in any case). One register beyond the
// argument; changes AX and ECX.
        .macro TRIG op
        \op
        fnstsw ax
        test ah, 4
        jz .Ltrig_done\@
        fldpi
        fadd st, st(0)
        fxch st(1)
        mov ecx, 1024
.Ltrig_reduce\@:
        fprem1
        fnstsw ax
        test ah, 4
        loopnz .Ltrig_reduce\@
        fstp st(1)
        \op
.Ltrig_done\@:
        .endm

// st(0) = t  ->  2^t. One register beyond t at the peak. t is first clamped into
// [-65536, 65536] (NaN stays NaN): 2^t is already infinite or zero there, and an
// infinite t would otherwise give inf - inf = NaN in the fraction.
        .macro POW2
        fld S_TWO
        fmul st, st
        fmul st, st
        fmul st, st
        fmul st, st                 // L = 65536, t
        fxch st(1)
        fucomi st, st(1)
        fcmovnbe st, st(1)          // t > L: L (unordered keeps t)
        fxch st(1)
        fchs                        // -L, min(t, L)
        fucomi st, st(1)
        fcmovbe st, st(1)           // unless -L > t: t
        fstp st(1)
        fldcw CONST(CW_CHOP)
        fld st(0)
        frndint
        fldcw CONST(CW_NEAREST)
        fsub st(1), st
        fxch st(1)
        f2xm1
        fadd S_ONE
        fscale
        fstp st(1)
        .endm

// The exponential core: st(0) = t  ->  e^t. One register beyond t at the peak.
        .macro EXP
        fld tbyte ptr CONST(LOG2E)
        fmulp st(1), st
        POW2
        .endm

// st(0) = t  ->  st(0) = sinh t, st(1) = cosh t (E/2 -+ (1/2)/E). Two beyond t.
        .macro HYPER
        EXP
        fld S_HALF
        fdiv st, st(1)
        fxch st(1)
        fmul S_HALF
        fld st(0)
        fadd st, st(2)
        fxch st(2)
        fsubp st(1), st
        .endm

// Complex square of the top pair. One register beyond the pair.
        .macro CSQR
        fld st(0)
        fmul st, st(2)
        fadd st, st(0)
        fxch st(1)
        fmul st, st(0)
        fxch st(2)
        fmul st, st(0)
        fsubp st(2), st
        fxch st(1)
        .endm

// Product of the top two complex pairs (a + bi)(c + di). Two registers beyond.
        .macro CMUL
        fld st(0)
        fmul st, st(3)
        fld st(2)
        fmul st, st(5)
        fsubp st(1), st
        fxch st(1)
        fmulp st(4), st
        fxch st(1)
        fmulp st(2), st
        fxch st(1)
        faddp st(2), st
        .endm

// Swap the top two complex pairs.
        .macro CSWAP
        fxch st(2)
        fxch st(1)
        fxch st(3)
        fxch st(1)
        .endm

// (c + di) / (a + bi) with the divisor a + bi on top: (c + di)(a - bi) / (a^2 + b^2),
// one reciprocal and no scaling. Two registers beyond the operands.
        .macro CDIV
        fld st(0)
        fmul st, st(1)
        fld st(2)
        fmul st, st(3)
        faddp st(1), st
        fdivr S_ONE
        fmul st(1), st
        fmulp st(2), st
        fld st(0)
        fmul st, st(3)
        fld st(2)
        fmul st, st(5)
        faddp st(1), st
        fxch st(1)
        fmulp st(4), st
        fxch st(1)
        fmulp st(2), st
        fxch st(1)
        fsubp st(2), st
        .endm

// Principal square root of the top pair. Two registers beyond the pair.
        .macro CSQRT
        fld st(0)
        fmul st, st(0)
        fld st(2)
        fmul st, st(0)
        faddp st(1), st
        fsqrt
        fsqrt
        fxch st(2)
        fxch st(1)
        fpatan
        fmul S_HALF
        TRIG fsincos
        fmul st, st(2)
        fxch st(2)
        fmulp st(1), st
        fxch st(1)
        .endm

// Principal logarithm of the top pair: (ln(x^2 + y^2) / 2, atan2(y, x)). Two beyond.
        .macro CLOG
        fld st(0)
        fmul st, st(0)
        fld st(2)
        fmul st, st(0)
        faddp st(1), st
        fld tbyte ptr CONST(LN2_HALF)
        fxch st(1)
        fyl2x
        fxch st(2)
        fxch st(1)
        fpatan
        fxch st(1)
        .endm

// Jumps to \target when st(0), stored as a single, is zero apart from its sign.
        .macro JZERO target
        fst dword ptr [rsp - 8]
        mov eax, [rsp - 8]
        add eax, eax
        jz \target
        .endm

// Leaves 1 in AL when the sign bit of the single at [rsp - 8] is clear, negates
// st(0) when it is set.
        .macro APPLY_SIGN
        test byte ptr [rsp - 5], 0x80
        jz 9f
        fchs
9:
        .endm

// ---------------------------------------------------------------- the stream

        .globl zb_templates_begin
        .hidden zb_templates_begin
zb_templates_begin:

// Moves and constants
T Reset
        fwait
        fninit
        fldcw CONST(CW_NEAREST)
E Reset
// Copy ECX units from [rdi + rdx] to [rdi + rax].
T CopyBytes1
        push rsi
        push rdi
        lea rsi, [rdi + rdx]
        lea rdi, [rdi + rax]
        rep movsb
        pop rdi
        pop rsi
E CopyBytes1
T CopyBytes4
        push rsi
        push rdi
        lea rsi, [rdi + rdx]
        lea rdi, [rdi + rax]
        rep movsd
        pop rdi
        pop rsi
E CopyBytes4
T CopyBytes8
        push rsi
        push rdi
        lea rsi, [rdi + rdx]
        lea rdi, [rdi + rax]
        rep movsq
        pop rdi
        pop rsi
E CopyBytes8
T CopyBytes16
        push rsi
        push rdi
        lea rsi, [rdi + rdx]
        lea rdi, [rdi + rax]
        add ecx, ecx
        rep movsq
        pop rdi
        pop rsi
E CopyBytes16

// print: append a value to the record's message
T PrintComplex
        sub rsp, 32
        fstp tbyte ptr [rsp]
        fstp tbyte ptr [rsp + 16]
        RT_ENTER
        mov rdi, [r12 + 8]
        lea rsi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_PRINT_COMPLEX]
        RT_LEAVE
        add rsp, 32
E PrintComplex
T PrintFloat
        sub rsp, 16
        fstp tbyte ptr [rsp]
        RT_ENTER
        mov rdi, [r12 + 8]
        lea rsi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_PRINT_FLOAT]
        RT_LEAVE
        add rsp, 16
E PrintFloat
T PrintInt
        RT_ENTER
        mov rdi, [r12 + 8]
        mov esi, eax
        call qword ptr [r13 + ZB_RT_PRINT_INT]
        RT_LEAVE
E PrintInt
T PrintBool
        RT_ENTER
        mov rdi, [r12 + 8]
        movzx esi, al
        and esi, 1
        call qword ptr [r13 + ZB_RT_PRINT_BOOL]
        RT_LEAVE
E PrintBool
T PrintColor
        RT_ENTER
        mov rdi, [r12 + 8]
        lea rsi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_PRINT_COLOR]
        RT_LEAVE
        add rsp, 16
E PrintColor
// RAX = formula object, EDX = string index
T PrintString
        RT_ENTER
        mov rdi, [r12 + 8]
        mov rsi, rax
        call qword ptr [r13 + ZB_RT_PRINT_STRING]
        RT_LEAVE
E PrintString
// RAX = formula object, EDX = line * 65536 + column
T ReportMessage
        RT_ENTER
        mov rdi, [r12 + 8]
        mov rsi, rax
        call qword ptr [r13 + ZB_RT_REPORT_MESSAGE]
        RT_LEAVE
E ReportMessage
// RAX = formula object, EDX = error code, ECX = position
T RunTimeError
        RT_ENTER
        mov rdi, [r12 + 8]
        mov rsi, rax
        call qword ptr [r13 + ZB_RT_RUNTIME_ERROR]
        RT_LEAVE
E RunTimeError

T ComplexZero
        fldz
        fldz
E ComplexZero
T ComplexOne
        fldz
        fld1
E ComplexOne
T ComplexDuplicate
        fld st(1)
        fld st(1)
E ComplexDuplicate
T ComplexDrop
        fstp st(0)
        fstp st(0)
E ComplexDrop

// Complex arithmetic: st(0..1) = T, st(2..3) = U
T ComplexAdd
        faddp st(2), st
        faddp st(2), st
E ComplexAdd
T ComplexSubtractLeftTop
        fsubrp st(2), st
        fsubrp st(2), st
E ComplexSubtractLeftTop
T ComplexSubtractRightTop
        fsubp st(2), st
        fsubp st(2), st
E ComplexSubtractRightTop
T ComplexMultiply
        CMUL
E ComplexMultiply
T ComplexDivideLeftTop
        CSWAP
        CDIV
E ComplexDivideLeftTop
T ComplexDivideRightTop
        CDIV
E ComplexDivideRightTop
// Complex power of the top pair (the base) to the pair below it (the exponent):
// exp(exponent * log(base)), 0 for a zero base. Two registers beyond the operands.
        .macro CPOW
        fld st(0)
        fmul st, st(0)
        fld st(2)
        fmul st, st(0)
        faddp st(1), st
        JZERO 1f
        fld tbyte ptr CONST(LN2_HALF)
        fxch st(1)
        fyl2x
        fxch st(2)
        fxch st(1)
        fpatan
        fxch st(1)
        CMUL
        EXP
        fxch st(1)
        TRIG fsincos
        fmul st, st(2)
        fxch st(2)
        fmulp st(1), st
        fxch st(1)
        jmp 2f
1:
        fstp st(0)
        fstp st(0)
        fstp st(0)
        fstp st(0)
        fstp st(0)
        fldz
        fldz
2:
        .endm

// left ^ right with the base on top (LeftTop) or the exponent on top (RightTop)
T ComplexPowerLeftTop
        CPOW
E ComplexPowerLeftTop
T ComplexPowerRightTop
        CSWAP
        CPOW
E ComplexPowerRightTop
T ComplexNegate
        fchs
        fxch st(1)
        fchs
        fxch st(1)
E ComplexNegate

// Complex functions, argument x + yi on top
T ComplexSin    // sin = (sin x cosh y, cos x sinh y)
        fxch st(1)
        HYPER
        fxch st(2)
        TRIG fsincos
        fmulp st(3), st
        fmulp st(1), st
E ComplexSin
T ComplexAsin    // asin = -i log(iz + sqrt(1 - z^2))
        fld st(1)
        fld st(1)
        CSQR
        fsubr S_ONE
        fxch st(1)
        fchs
        fxch st(1)
        CSQRT
        fxch st(2)
        faddp st(1), st
        fxch st(2)
        fsubp st(1), st
        CLOG
        fchs
        fxch st(1)
E ComplexAsin
T ComplexSinh    // sinh = (sinh x cos y, cosh x sin y)
        HYPER
        fxch st(2)
        TRIG fsincos
        fmulp st(3), st
        fmulp st(1), st
        fxch st(1)
E ComplexSinh
T ComplexAsinh    // asinh = log(z + sqrt(z^2 + 1))
        fld st(1)
        fld st(1)
        CSQR
        fadd S_ONE
        CSQRT
        faddp st(2), st
        faddp st(2), st
        CLOG
E ComplexAsinh
T ComplexCos    // cos = (cos x cosh y, -sin x sinh y)
        fxch st(1)
        HYPER
        fxch st(2)
        TRIG fsincos
        fmulp st(2), st
        fmulp st(2), st
        fxch st(1)
        fchs
        fxch st(1)
E ComplexCos
T ComplexAcos    // acos = -i log(z + sqrt(z^2 - 1))
        fld st(1)
        fld st(1)
        CSQR
        fsub S_ONE
        CSQRT
        faddp st(2), st
        faddp st(2), st
        CLOG
        fchs
        fxch st(1)
E ComplexAcos
T ComplexCosh    // cosh = (cosh x cos y, sinh x sin y)
        HYPER
        fxch st(2)
        TRIG fsincos
        fmulp st(2), st
        fmulp st(2), st
E ComplexCosh
T ComplexAcosh    // acosh = log(z + sqrt(z^2 - 1))
        fld st(1)
        fld st(1)
        CSQR
        fsub S_ONE
        CSQRT
        faddp st(2), st
        faddp st(2), st
        CLOG
E ComplexAcosh
T ComplexTan    // tan = (sin 2x, sinh 2y) / (cos 2x + cosh 2y)
        fadd st, st(0)
        fxch st(1)
        fadd st, st(0)
        HYPER
        fxch st(2)
        TRIG fsincos
        faddp st(2), st
        fdiv st, st(1)
        fxch st(2)
        fdivrp st(1), st
        fxch st(1)
E ComplexTan
T ComplexAtan    // atan = (i/2) log((i + z) / (i - z))
        fld st(1)
        fsubr S_ONE
        fld st(1)
        fchs
        fxch st(3)
        fadd S_ONE
        fxch st(3)
        CDIV
        CLOG
        fmul S_HALF
        fxch st(1)
        fmul S_HALF
        fchs
E ComplexAtan
T ComplexTanh    // tanh = (sinh 2x, sin 2y) / (cosh 2x + cos 2y)
        fadd st, st(0)
        fxch st(1)
        fadd st, st(0)
        fxch st(1)
        HYPER
        fxch st(2)
        TRIG fsincos
        faddp st(2), st
        fdiv st, st(1)
        fxch st(2)
        fdivrp st(1), st
E ComplexTanh
T ComplexAtanh    // atanh = (1/2) log((1 + z) / (1 - z))
        fld st(1)
        fchs
        fld st(1)
        fsubr S_ONE
        fxch st(2)
        fadd S_ONE
        fxch st(2)
        CDIV
        CLOG
        fmul S_HALF
        fxch st(1)
        fmul S_HALF
        fxch st(1)
E ComplexAtanh
T ComplexCotan    // cotan = (sin 2x, -sinh 2y) / (cosh 2y - cos 2x)
        fadd st, st(0)
        fxch st(1)
        fadd st, st(0)
        HYPER
        fxch st(2)
        TRIG fsincos
        fsubp st(2), st
        fdiv st, st(1)
        fxch st(2)
        fdivrp st(1), st
        fchs
        fxch st(1)
E ComplexCotan
T ComplexCotanh    // cotanh = (sinh 2x, -sin 2y) / (cosh 2x - cos 2y)
        fadd st, st(0)
        fxch st(1)
        fadd st, st(0)
        fxch st(1)
        HYPER
        fxch st(2)
        TRIG fsincos
        fsubp st(2), st
        fdiv st, st(1)
        fxch st(2)
        fdivrp st(1), st
        fxch st(1)
        fchs
        fxch st(1)
E ComplexCotanh
T ComplexSqr
        CSQR
E ComplexSqr
T ComplexDouble
        fadd st, st(0)
        fxch st(1)
        fadd st, st(0)
        fxch st(1)
E ComplexDouble
T ComplexMulI    // times i: (-y, x)
        fxch st(1)
        fchs
E ComplexMulI
T ComplexMulMinusI    // times -i: (y, -x)
        fchs
        fxch st(1)
E ComplexMulMinusI
T ComplexCube
        fld st(1)
        fld st(1)
        CSQR
        CMUL
E ComplexCube
T ComplexFourth
        CSQR
        CSQR
E ComplexFourth
T ComplexSqrt
        CSQRT
E ComplexSqrt
T ComplexLog
        CLOG
E ComplexLog
T ComplexExp    // exp = (e^x cos y, e^x sin y)
        EXP
        fxch st(1)
        TRIG fsincos
        fmul st, st(2)
        fxch st(2)
        fmulp st(1), st
        fxch st(1)
E ComplexExp
T ComplexAbs
        fabs
        fxch st(1)
        fabs
        fxch st(1)
E ComplexAbs
T ComplexCabsFloat
        fmul st, st(0)
        fxch st(1)
        fmul st, st(0)
        faddp st(1), st
        fsqrt
E ComplexCabsFloat
T ComplexCabs
        fmul st, st(0)
        fxch st(1)
        fmul st, st(0)
        faddp st(1), st
        fsqrt
        fldz
        fxch st(1)
E ComplexCabs
T ComplexModulus    // |z|: the squared modulus
        fmul st, st(0)
        fxch st(1)
        fmul st, st(0)
        faddp st(1), st
E ComplexModulus
T ComplexRecip    // recip = (x, -y) / (x^2 + y^2)
        fld st(0)
        fmul st, st(0)
        fld st(2)
        fmul st, st(0)
        faddp st(1), st
        fdivr S_ONE
        fmul st(1), st
        fmulp st(2), st
        fxch st(1)
        fchs
        fxch st(1)
E ComplexRecip
T ComplexConj
        fxch st(1)
        fchs
        fxch st(1)
E ComplexConj
T ComplexReal
        fstp st(1)
E ComplexReal
T ComplexImag
        fstp st(0)
E ComplexImag
T ComplexFlip
        fxch st(1)
E ComplexFlip
T ComplexFloor
        fldcw CONST(CW_DOWN)
        fistp dword ptr [rsp - 8]
        fistp dword ptr [rsp - 4]
        fldcw CONST(CW_NEAREST)
        fild dword ptr [rsp - 4]
        fild dword ptr [rsp - 8]
E ComplexFloor
T ComplexCeil
        fldcw CONST(CW_UP)
        fistp dword ptr [rsp - 8]
        fistp dword ptr [rsp - 4]
        fldcw CONST(CW_NEAREST)
        fild dword ptr [rsp - 4]
        fild dword ptr [rsp - 8]
E ComplexCeil
T ComplexTrunc
        fldcw CONST(CW_CHOP)
        fistp dword ptr [rsp - 8]
        fistp dword ptr [rsp - 4]
        fldcw CONST(CW_NEAREST)
        fild dword ptr [rsp - 4]
        fild dword ptr [rsp - 8]
E ComplexTrunc
T ComplexRound
        fadd S_HALF
        fxch st(1)
        fadd S_HALF
        fxch st(1)
        fldcw CONST(CW_DOWN)
        fistp dword ptr [rsp - 8]
        fistp dword ptr [rsp - 4]
        fldcw CONST(CW_NEAREST)
        fild dword ptr [rsp - 4]
        fild dword ptr [rsp - 8]
E ComplexRound
// atan2 of x + yi (float result), with the program's conventions on the axes:
// x = 0 gives pi/2 for y > 0 and -pi/2 otherwise; x < 0 gives atan(y/x) + pi for
// y > 0 and atan(y/x) - pi otherwise.
T ComplexAtan2
        fcom dword ptr CONST(ZERO)
        fnstsw ax
        test ah, 0x45
        jz 1f
        and ah, 0x45
        cmp ah, 0x40
        je 2f
        fxch st(1)
        fcom dword ptr CONST(ZERO)
        fnstsw ax
        mov ecx, eax
        fdivrp st(1), st
        fld1
        fpatan
        fld tbyte ptr CONST(PI)
        test ch, 0x45
        jz 3f
        fsubp st(1), st
        jmp 4f
3:
        faddp st(1), st
        jmp 4f
2:
        fstp st(0)
        fcom dword ptr CONST(ZERO)
        fnstsw ax
        fstp st(0)
        test ah, 0x45
        jz 5f
        fld tbyte ptr CONST(MINUS_HALF_PI)
        jmp 4f
5:
        fld tbyte ptr CONST(HALF_PI)
        jmp 4f
1:
        fpatan
4:
E ComplexAtan2

// Complex comparisons: both values dropped, result in AL. A NaN part compares
// unequal.
T ComplexEqual
        fcomip st, st(2)
        sete al
        setnp cl
        and al, cl
        fcomip st, st(2)
        sete dl
        setnp cl
        and dl, cl
        and al, dl
        fstp st(0)
        fstp st(0)
E ComplexEqual
T ComplexNotEqual
        fcomip st, st(2)
        setne al
        setp cl
        or al, cl
        fcomip st, st(2)
        setne dl
        setp cl
        or dl, cl
        or al, dl
        fstp st(0)
        fstp st(0)
E ComplexNotEqual
// Real parts compared, T < U, T <= U, T > U, T >= U (unordered gives false).
T ComplexLess
        fstp st(1)
        fxch st(2)
        fstp st(0)
        fcomip st, st(1)
        seta al
        fstp st(0)
E ComplexLess
T ComplexLessEqual
        fstp st(1)
        fxch st(2)
        fstp st(0)
        fcomip st, st(1)
        setae al
        fstp st(0)
E ComplexLessEqual
T ComplexGreater
        fstp st(1)
        fxch st(2)
        fstp st(0)
        fxch st(1)
        fcomip st, st(1)
        seta al
        fstp st(0)
E ComplexGreater
T ComplexGreaterEqual
        fstp st(1)
        fxch st(2)
        fstp st(0)
        fxch st(1)
        fcomip st, st(1)
        setae al
        fstp st(0)
E ComplexGreaterEqual

T FloatZero
        fldz
E FloatZero
T FloatOne
        fld1
E FloatOne
T FloatDuplicate
        fld st(0)
E FloatDuplicate
T FloatDrop
        fstp st(0)
E FloatDrop

// Float arithmetic: st(0) = T, st(1) = U
T FloatAdd
        faddp st(1), st
E FloatAdd
T FloatSubtractLeftTop
        fsubrp st(1), st
E FloatSubtractLeftTop
T FloatSubtractRightTop
        fsubp st(1), st
E FloatSubtractRightTop
T FloatMultiply
        fmulp st(1), st
E FloatMultiply
T FloatDivideLeftTop
        fdivrp st(1), st
E FloatDivideLeftTop
T FloatDivideRightTop
        fdivp st(1), st
E FloatDivideRightTop
// left % right: truncating remainder with the sign of the left operand, reduced
// until fprem reports completion (at most 1024 partial steps).
T FloatModuloLeftTop
        mov ecx, 1024
1:
        fprem
        fnstsw ax
        test ah, 4
        loopnz 1b
        fstp st(1)
E FloatModuloLeftTop
T FloatModuloRightTop
        fxch st(1)
        mov ecx, 1024
1:
        fprem
        fnstsw ax
        test ah, 4
        loopnz 1b
        fstp st(1)
E FloatModuloRightTop
// left ^ right = 2^(right log2 |left|), 0 when |left| is zero as a single
T FloatPowerLeftTop
        fabs
        JZERO 1f
        fyl2x
        POW2
        jmp 2f
1:
        fstp st(0)
        fstp st(0)
        fldz
2:
E FloatPowerLeftTop
T FloatPowerRightTop
        fxch st(1)
        fabs
        JZERO 1f
        fyl2x
        POW2
        jmp 2f
1:
        fstp st(0)
        fstp st(0)
        fldz
2:
E FloatPowerRightTop
T FloatNegate
        fchs
E FloatNegate
T FloatSin
        TRIG fsin
E FloatSin
T FloatAsin    // asin = atan2(r, sqrt(1 - r^2))
        fld st(0)
        fmul st, st(0)
        fsubr S_ONE
        fsqrt
        fpatan
E FloatAsin
T FloatSinh    // sinh
        EXP
        fld S_HALF
        fdiv st, st(1)
        fxch st(1)
        fmul S_HALF
        fsubrp st(1), st
E FloatSinh
T FloatAsinh    // asinh = sign(r) ln(|r| + sqrt(r^2 + 1)), the same as ln|r + sqrt(r^2 + 1)|
        fst dword ptr [rsp - 8]
        fabs
        fld st(0)
        fmul st, st(0)
        fadd S_ONE
        fsqrt
        faddp st(1), st
        fldln2
        fxch st(1)
        fyl2x
        APPLY_SIGN
E FloatAsinh
T FloatCos
        TRIG fcos
E FloatCos
T FloatAcos    // acos = atan2(sqrt(1 - r^2), r)
        fld st(0)
        fmul st, st(0)
        fsubr S_ONE
        fsqrt
        fxch st(1)
        fpatan
E FloatAcos
T FloatCosh    // cosh
        EXP
        fld S_HALF
        fdiv st, st(1)
        fxch st(1)
        fmul S_HALF
        faddp st(1), st
E FloatCosh
T FloatAcosh    // acosh = sign(r) ln(|r| + sqrt(r^2 - 1)), the same as ln|r + sqrt(r^2 - 1)|
        fst dword ptr [rsp - 8]
        fabs
        fld st(0)
        fmul st, st(0)
        fsub S_ONE
        fsqrt
        faddp st(1), st
        fldln2
        fxch st(1)
        fyl2x
        APPLY_SIGN
E FloatAcosh
T FloatTan
        TRIG fptan
        fstp st(0)
E FloatTan
T FloatAtan
        fld1
        fpatan
E FloatAtan
T FloatTanh    // tanh = sign(r) (1 - t) / (1 + t), t = e^(-2|r|)
        fld st(0)
        fabs
        fadd st, st(0)
        fchs
        EXP
        fld1
        fsub st, st(1)
        fxch st(1)
        fadd S_ONE
        fdivp st(1), st
        fxch st(1)
        fstp dword ptr [rsp - 8]
        APPLY_SIGN
E FloatTanh
T FloatAtanh    // atanh = ln |(1 + r) / (1 - r)| / 2
        fld1
        fadd st, st(1)
        fxch st(1)
        fsubr S_ONE
        fdivp st(1), st
        fabs
        fld tbyte ptr CONST(LN2_HALF)
        fxch st(1)
        fyl2x
E FloatAtanh
T FloatCotan    // cotan = cos / sin
        TRIG fsincos
        fdivrp st(1), st
E FloatCotan
T FloatCotanh    // cotanh = sign(r) (1 + t) / (1 - t), t = e^(-2|r|)
        fld st(0)
        fabs
        fadd st, st(0)
        fchs
        EXP
        fld1
        fsub st, st(1)
        fxch st(1)
        fadd S_ONE
        fdivrp st(1), st
        fxch st(1)
        fstp dword ptr [rsp - 8]
        APPLY_SIGN
E FloatCotanh
T FloatSqr
        fmul st, st(0)
E FloatSqr
T FloatDouble
        fadd st, st(0)
E FloatDouble
T FloatMulI   // (0, r)
        fldz
E FloatMulI
T FloatMulMinusI   // (0, -r)
        fchs
        fldz
E FloatMulMinusI
T FloatCube
        fld st(0)
        fmul st, st(0)
        fmulp st(1), st
E FloatCube
T FloatFourth
        fmul st, st(0)
        fmul st, st(0)
E FloatFourth
T FloatSqrt
        fsqrt
E FloatSqrt
T FloatLog   // ln |r|, 0 for r = 0
        fabs
        fldz
        fucomip st, st(1)
        jp 1f
        je 2f
1:
        fldln2
        fxch st(1)
        fyl2x
2:
E FloatLog
T FloatExp
        EXP
E FloatExp
T FloatAbs
        fabs
E FloatAbs
T FloatRecip
        fdivr S_ONE
E FloatRecip
T FloatFloor
        fldcw CONST(CW_DOWN)
        fistp dword ptr [rsp - 8]
        fldcw CONST(CW_NEAREST)
        mov eax, [rsp - 8]
E FloatFloor
T FloatCeil
        fldcw CONST(CW_UP)
        fistp dword ptr [rsp - 8]
        fldcw CONST(CW_NEAREST)
        mov eax, [rsp - 8]
E FloatCeil
T FloatRound
        fadd S_HALF
        fldcw CONST(CW_DOWN)
        fistp dword ptr [rsp - 8]
        fldcw CONST(CW_NEAREST)
        mov eax, [rsp - 8]
E FloatRound
T FloatTrunc
        fldcw CONST(CW_CHOP)
        fistp dword ptr [rsp - 8]
        fldcw CONST(CW_NEAREST)
        mov eax, [rsp - 8]
E FloatTrunc
// Float comparisons, result in AL; every comparison with a NaN is false except !=.
T FloatEqual
        fcomip st, st(1)
        fstp st(0)
        sete al
        setnp cl
        and al, cl
E FloatEqual
T FloatNotEqual
        fcomip st, st(1)
        fstp st(0)
        setne al
        setp cl
        or al, cl
E FloatNotEqual
T FloatTopLess   // T < U
        fxch st(1)
        fcomip st, st(1)
        fstp st(0)
        seta al
E FloatTopLess
T FloatTopLessEqual   // T <= U
        fxch st(1)
        fcomip st, st(1)
        fstp st(0)
        setae al
E FloatTopLessEqual
T FloatTopGreater   // T > U
        fcomip st, st(1)
        fstp st(0)
        seta al
E FloatTopGreater
T FloatTopGreaterEqual   // T >= U
        fcomip st, st(1)
        fstp st(0)
        setae al
E FloatTopGreaterEqual

// Int and bool: EAX = left, EDX = right
T IntAdd
        add eax, edx
E IntAdd
T IntSubtract
        sub eax, edx
E IntSubtract
T IntMultiply
        imul eax, edx
E IntMultiply
T IntModulo   // remainder; EAX unchanged for 0, 0 for -1 (idiv would trap on INT_MIN / -1)
        test edx, edx
        jz 2f
        cmp edx, -1
        je 1f
        mov ecx, edx
        cdq
        idiv ecx
        mov eax, edx
        jmp 2f
1:
        xor eax, eax
2:
E IntModulo
T IntNegate
        neg eax
E IntNegate
T IntSqr
        imul eax, eax
E IntSqr
T IntDouble
        add eax, eax
E IntDouble
T IntAbs
        cdq
        xor eax, edx
        sub eax, edx
E IntAbs
T IntRandom
        imul eax, eax, 134775813
        add eax, 1
E IntRandom
T IntEqual
        cmp eax, edx
        sete al
E IntEqual
T IntNotEqual
        cmp eax, edx
        setne al
E IntNotEqual
T IntLess
        cmp eax, edx
        setl al
E IntLess
T IntLessEqual
        cmp eax, edx
        setle al
E IntLessEqual
T IntGreater
        cmp eax, edx
        setg al
E IntGreater
T IntGreaterEqual
        cmp eax, edx
        setge al
E IntGreaterEqual
T BoolEqual
        cmp al, dl
        sete al
E BoolEqual
T BoolNotEqual
        cmp al, dl
        setne al
E BoolNotEqual
T BoolAnd
        and al, dl
E BoolAnd
T BoolOr
        or al, dl
E BoolOr
T BoolNot
        add al, 1
        and al, 1
E BoolNot

// Mixed complex and float: c = x + yi, r a float
T ComplexTimesFloatComplexTop   // c * r, c on top
        fmul st, st(2)
        fxch st(1)
        fmulp st(2), st
E ComplexTimesFloatComplexTop
T ComplexTimesFloatFloatTop   // c * r, r on top
        fmul st(1), st
        fmulp st(2), st
E ComplexTimesFloatFloatTop
T ComplexPlusFloatComplexTop   // c + r, c on top
        faddp st(2), st
        fxch st(1)
E ComplexPlusFloatComplexTop
T ComplexPlusFloatFloatTop   // c + r, r on top
        faddp st(1), st
E ComplexPlusFloatFloatTop
T ComplexMinusFloatComplexTop   // c - r, c on top
        fsubrp st(2), st
        fxch st(1)
E ComplexMinusFloatComplexTop
T FloatMinusComplexFloatTop   // r - c, r on top
        fsubrp st(1), st
        fxch st(1)
        fchs
        fxch st(1)
E FloatMinusComplexFloatTop
T FloatMinusComplexComplexTop   // r - c, c on top
        fsubp st(2), st
        fchs
        fxch st(1)
E FloatMinusComplexComplexTop
T ComplexMinusFloatFloatTop   // c - r, r on top
        fsubp st(1), st
E ComplexMinusFloatFloatTop
T ComplexByFloatComplexTop   // c / r, c on top
        fxch st(2)
        fdivr S_ONE
        fmul st(1), st
        fmulp st(2), st
        fxch st(1)
E ComplexByFloatComplexTop
T ComplexByFloatFloatTop   // c / r, r on top
        fdivr S_ONE
        fmul st(1), st
        fmulp st(2), st
E ComplexByFloatFloatTop

// Colors: T = [rsp], U = [rsp + 16]; the result replaces U and T is dropped.
T ColorAdd
        movups xmm0, [rsp]
        movups xmm1, [rsp + 16]
        addps xmm0, xmm1
        movups [rsp + 16], xmm0
        add rsp, 16
E ColorAdd
T ColorSubtract
        movups xmm0, [rsp]
        movups xmm1, [rsp + 16]
        subps xmm0, xmm1
        movups [rsp + 16], xmm0
        add rsp, 16
E ColorSubtract
T ColorMultiply   // k * r
        fld dword ptr [rsp]
        fmul st, st(1)
        fstp dword ptr [rsp]
        fld dword ptr [rsp + 4]
        fmul st, st(1)
        fstp dword ptr [rsp + 4]
        fld dword ptr [rsp + 8]
        fmul st, st(1)
        fstp dword ptr [rsp + 8]
        fld dword ptr [rsp + 12]
        fmul st, st(1)
        fstp dword ptr [rsp + 12]
        fstp st(0)
E ColorMultiply
T ColorDivide   // k / r as k * (1 / r)
        fdivr S_ONE
        fld dword ptr [rsp]
        fmul st, st(1)
        fstp dword ptr [rsp]
        fld dword ptr [rsp + 4]
        fmul st, st(1)
        fstp dword ptr [rsp + 4]
        fld dword ptr [rsp + 8]
        fmul st, st(1)
        fstp dword ptr [rsp + 8]
        fld dword ptr [rsp + 12]
        fmul st, st(1)
        fstp dword ptr [rsp + 12]
        fstp st(0)
E ColorDivide
T Rgb   // rgb(r, g, b)
        sub rsp, 16
        fstp dword ptr [rsp]
        fstp dword ptr [rsp + 4]
        fstp dword ptr [rsp + 8]
        mov eax, S_ONE
        mov [rsp + 12], eax
E Rgb
T Rgba   // rgba(r, g, b, a)
        sub rsp, 16
        fstp dword ptr [rsp]
        fstp dword ptr [rsp + 4]
        fstp dword ptr [rsp + 8]
        fstp dword ptr [rsp + 12]
E Rgba
T Hsl   // hsl(h, s, l)
        sub rsp, 16
        fstp dword ptr [rsp]
        fstp dword ptr [rsp + 4]
        fstp dword ptr [rsp + 8]
        mov eax, S_ONE
        mov [rsp + 12], eax
        RT_ENTER
        lea rdi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_HSL_TO_RGB]
        RT_LEAVE
E Hsl
T Hsla   // hsla(h, s, l, a)
        sub rsp, 16
        fstp dword ptr [rsp]
        fstp dword ptr [rsp + 4]
        fstp dword ptr [rsp + 8]
        fstp dword ptr [rsp + 12]
        RT_ENTER
        lea rdi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_HSL_TO_RGB]
        RT_LEAVE
E Hsla
T ColorRed
        fld dword ptr [rsp]
        add rsp, 16
E ColorRed
T ColorGreen
        fld dword ptr [rsp + 4]
        add rsp, 16
E ColorGreen
T ColorBlue
        fld dword ptr [rsp + 8]
        add rsp, 16
E ColorBlue
T ColorHue
        RT_ENTER
        lea rdi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_RGB_TO_HSL]
        RT_LEAVE
        fld dword ptr [rsp]
        add rsp, 16
E ColorHue
T ColorSat
        RT_ENTER
        lea rdi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_RGB_TO_HSL]
        RT_LEAVE
        fld dword ptr [rsp + 4]
        add rsp, 16
E ColorSat
T ColorLum
        RT_ENTER
        lea rdi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_RGB_TO_HSL]
        RT_LEAVE
        fld dword ptr [rsp + 8]
        add rsp, 16
E ColorLum
T ColorAlpha
        fld dword ptr [rsp + 12]
        add rsp, 16
E ColorAlpha
// gradient(r): the coloring mapper's color for r
T GradientInside
        sub rsp, 16
        fstp qword ptr [rsp]
        RT_ENTER
        mov rdi, [rsi + ZB_RECORD_INSIDE_MAPPER]
        movsd xmm0, [r12 + 16]
        lea rsi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_GRADIENT]
        RT_LEAVE
E GradientInside
T GradientOutside
        sub rsp, 16
        fstp qword ptr [rsp]
        RT_ENTER
        mov rdi, [rsi + ZB_RECORD_OUTSIDE_MAPPER]
        movsd xmm0, [r12 + 16]
        lea rsi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_GRADIENT]
        RT_LEAVE
E GradientOutside
// blend(k1, k2, r) = k1 (1 - r) + k2 r; k1 = [rsp], k2 = [rsp + 16], r = st(0)
        .macro BLEND_CHANNEL offset
        fld dword ptr [rsp + \offset]
        fmul st, st(1)
        fld dword ptr [rsp + 16 + \offset]
        fmul st, st(3)
        faddp st(1), st
        fstp dword ptr [rsp + 16 + \offset]
        .endm
T Blend
        fld1
        fsub st, st(1)
        BLEND_CHANNEL 0
        BLEND_CHANNEL 4
        BLEND_CHANNEL 8
        BLEND_CHANNEL 12
        fstp st(0)
        fstp st(0)
        add rsp, 16
E Blend
T Compose   // compose(k1, k2, r)
        sub rsp, 16
        fstp tbyte ptr [rsp]
        RT_ENTER
        lea rdi, [r12 + 32]
        lea rsi, [r12 + 48]
        lea rdx, [r12 + 16]
        call qword ptr [r13 + ZB_RT_COMPOSE]
        RT_LEAVE
        add rsp, 32
E Compose
// Merge functions: k1 (below) = [rsp], k2 (above) = [rsp + 16]; the merge mode
// routine writes the result over k2.
        .macro MERGE name, mode
T \name
        RT_ENTER
        mov edi, \mode
        lea rsi, [r12 + 16]
        lea rdx, [r12 + 32]
        call qword ptr [r13 + ZB_RT_MERGE]
        RT_LEAVE
        add rsp, 16
E \name
        .endm
        MERGE MergeNormal, 0
        MERGE MergeMultiply, 1
        MERGE MergeScreen, 2
        MERGE MergeOverlay, 3
        MERGE MergeSoftLight, 4
        MERGE MergeHardLight, 5
        MERGE MergeDarken, 6
        MERGE MergeLighten, 7
        MERGE MergeDifference, 8
        MERGE MergeHue, 9
        MERGE MergeSaturation, 10
        MERGE MergeColor, 11
        MERGE MergeLuminance, 12
        MERGE MergeAddition, 13
        MERGE MergeSubtraction, 14
        MERGE MergeHslAddition, 15
        MERGE MergeRed, 16
        MERGE MergeGreen, 17
        MERGE MergeBlue, 18

// Conversions
T FloatToComplex   // float to complex (r, 0)
        fldz
        fxch st(1)
E FloatToComplex
T IntToComplex   // int to complex
        mov [rsp - 8], eax
        fldz
        fild dword ptr [rsp - 8]
E IntToComplex
T IntToFloat   // int to float
        mov [rsp - 8], eax
        fild dword ptr [rsp - 8]
E IntToFloat
T BoolToComplex   // bool to complex
        movzx eax, al
        and eax, 1
        mov [rsp - 8], eax
        fldz
        fild dword ptr [rsp - 8]
E BoolToComplex
T BoolToFloat   // bool to float
        movzx eax, al
        and eax, 1
        mov [rsp - 8], eax
        fild dword ptr [rsp - 8]
E BoolToFloat
T BoolToInt   // bool to int
        movzx eax, al
        and eax, 1
E BoolToInt

        .globl zb_templates_end
        .hidden zb_templates_end
zb_templates_end:

        .section .note.GNU-stack, "", @progbits
