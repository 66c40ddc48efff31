// Operation templates of the x87 back ends (double and extended precision).
//
// Each template sits between T n and E n and is copied byte for byte into compiled
// code by TProcessorAccess::EmitTemplate; the bytes here are never executed in
// place. The code must therefore be position-independent: constants and run-time
// routines are reached through R13, which every full frame points at the constant
// table (CompTemplateLayout.h). Register conventions of compiled code: RSI pixel
// record, RDI variable block, RBX iteration counter, RBP number processor, R12 and
// R13 owned by the full frame; templates may change RAX, RCX, RDX, R12, the flags
// and the 128-byte red zone below RSP. Complex values are two x87 registers (real
// part in st(0)), floats one, ints EAX (second operand EDX), bools AL, colors 16
// bytes at [rsp] (red, green, blue, alpha singles).
//
// The stream is a sequence of records: word template number, word length, bytes.

#include "codegen/CompTemplateLayout.h"

        .intel_syntax noprefix
        .section .rodata.zb_templates, "a"

        .macro T n
        .word \n
        .word zbt_len_\n
zbt_start_\n:
        .endm
        .macro E n
        .set zbt_len_\n, . - zbt_start_\n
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

// st(0) = t  ->  2^t. One register beyond t at the peak.
        .macro POW2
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
T 1
        fwait
        fninit
        fldcw CONST(CW_NEAREST)
E 1
// Copy ECX units from [rdi + rdx] to [rdi + rax].
T 2
        push rsi
        push rdi
        lea rsi, [rdi + rdx]
        lea rdi, [rdi + rax]
        rep movsb
        pop rdi
        pop rsi
E 2
T 3
        push rsi
        push rdi
        lea rsi, [rdi + rdx]
        lea rdi, [rdi + rax]
        rep movsd
        pop rdi
        pop rsi
E 3
T 4
        push rsi
        push rdi
        lea rsi, [rdi + rdx]
        lea rdi, [rdi + rax]
        rep movsq
        pop rdi
        pop rsi
E 4
T 5
        push rsi
        push rdi
        lea rsi, [rdi + rdx]
        lea rdi, [rdi + rax]
        add ecx, ecx
        rep movsq
        pop rdi
        pop rsi
E 5

// print: append a value to the record's message
T 7
        sub rsp, 32
        fstp tbyte ptr [rsp]
        fstp tbyte ptr [rsp + 16]
        RT_ENTER
        mov rdi, [r12 + 8]
        lea rsi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_PRINT_COMPLEX]
        RT_LEAVE
        add rsp, 32
E 7
T 8
        sub rsp, 16
        fstp tbyte ptr [rsp]
        RT_ENTER
        mov rdi, [r12 + 8]
        lea rsi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_PRINT_FLOAT]
        RT_LEAVE
        add rsp, 16
E 8
T 9
        RT_ENTER
        mov rdi, [r12 + 8]
        mov esi, eax
        call qword ptr [r13 + ZB_RT_PRINT_INT]
        RT_LEAVE
E 9
T 10
        RT_ENTER
        mov rdi, [r12 + 8]
        movzx esi, al
        and esi, 1
        call qword ptr [r13 + ZB_RT_PRINT_BOOL]
        RT_LEAVE
E 10
T 11
        RT_ENTER
        mov rdi, [r12 + 8]
        lea rsi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_PRINT_COLOR]
        RT_LEAVE
        add rsp, 16
E 11
// RAX = formula object, EDX = string index
T 12
        RT_ENTER
        mov rdi, [r12 + 8]
        mov rsi, rax
        call qword ptr [r13 + ZB_RT_PRINT_STRING]
        RT_LEAVE
E 12
// RAX = formula object, EDX = line * 65536 + column
T 13
        RT_ENTER
        mov rdi, [r12 + 8]
        mov rsi, rax
        call qword ptr [r13 + ZB_RT_REPORT_MESSAGE]
        RT_LEAVE
E 13
// RAX = formula object, EDX = error code, ECX = position
T 14
        RT_ENTER
        mov rdi, [r12 + 8]
        mov rsi, rax
        call qword ptr [r13 + ZB_RT_RUNTIME_ERROR]
        RT_LEAVE
E 14

T 15
        fldz
        fldz
E 15
T 16
        fldz
        fld1
E 16
T 17
        fld st(1)
        fld st(1)
E 17
T 18
        fstp st(0)
        fstp st(0)
E 18

// Complex arithmetic: st(0..1) = T, st(2..3) = U
T 19
        faddp st(2), st
        faddp st(2), st
E 19
T 20
        fsubrp st(2), st
        fsubrp st(2), st
E 20
T 21
        fsubp st(2), st
        fsubp st(2), st
E 21
T 22
        CMUL
E 22
T 23
        CSWAP
        CDIV
E 23
T 24
        CDIV
E 24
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

// left ^ right with the base on top (25) or the exponent on top (26)
T 25
        CPOW
E 25
T 26
        CSWAP
        CPOW
E 26
T 27
        fchs
        fxch st(1)
        fchs
        fxch st(1)
E 27

// Complex functions, argument x + yi on top
T 28    // sin = (sin x cosh y, cos x sinh y)
        fxch st(1)
        HYPER
        fxch st(2)
        TRIG fsincos
        fmulp st(3), st
        fmulp st(1), st
E 28
T 29    // asin = -i log(iz + sqrt(1 - z^2))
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
E 29
T 30    // sinh = (sinh x cos y, cosh x sin y)
        HYPER
        fxch st(2)
        TRIG fsincos
        fmulp st(3), st
        fmulp st(1), st
        fxch st(1)
E 30
T 31    // asinh = log(z + sqrt(z^2 + 1))
        fld st(1)
        fld st(1)
        CSQR
        fadd S_ONE
        CSQRT
        faddp st(2), st
        faddp st(2), st
        CLOG
E 31
T 32    // cos = (cos x cosh y, -sin x sinh y)
        fxch st(1)
        HYPER
        fxch st(2)
        TRIG fsincos
        fmulp st(2), st
        fmulp st(2), st
        fxch st(1)
        fchs
        fxch st(1)
E 32
T 33    // acos = -i log(z + sqrt(z^2 - 1))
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
E 33
T 34    // cosh = (cosh x cos y, sinh x sin y)
        HYPER
        fxch st(2)
        TRIG fsincos
        fmulp st(2), st
        fmulp st(2), st
E 34
T 35    // acosh = log(z + sqrt(z^2 - 1))
        fld st(1)
        fld st(1)
        CSQR
        fsub S_ONE
        CSQRT
        faddp st(2), st
        faddp st(2), st
        CLOG
E 35
T 36    // tan = (sin 2x, sinh 2y) / (cos 2x + cosh 2y)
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
E 36
T 37    // atan = (i/2) log((i + z) / (i - z))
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
E 37
T 38    // tanh = (sinh 2x, sin 2y) / (cosh 2x + cos 2y)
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
E 38
T 39    // atanh = (1/2) log((1 + z) / (1 - z))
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
E 39
T 40    // cotan = (sin 2x, -sinh 2y) / (cosh 2y - cos 2x)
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
E 40
T 41    // cotanh = (sinh 2x, -sin 2y) / (cosh 2x - cos 2y)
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
E 41
T 42
        CSQR
E 42
T 43
        fadd st, st(0)
        fxch st(1)
        fadd st, st(0)
        fxch st(1)
E 43
T 44    // times i: (-y, x)
        fxch st(1)
        fchs
E 44
T 45    // times -i: (y, -x)
        fchs
        fxch st(1)
E 45
T 46
        fld st(1)
        fld st(1)
        CSQR
        CMUL
E 46
T 47
        CSQR
        CSQR
E 47
T 48
        CSQRT
E 48
T 49
        CLOG
E 49
T 50    // exp = (e^x cos y, e^x sin y)
        EXP
        fxch st(1)
        TRIG fsincos
        fmul st, st(2)
        fxch st(2)
        fmulp st(1), st
        fxch st(1)
E 50
T 51
        fabs
        fxch st(1)
        fabs
        fxch st(1)
E 51
T 52
        fmul st, st(0)
        fxch st(1)
        fmul st, st(0)
        faddp st(1), st
        fsqrt
E 52
T 53
        fmul st, st(0)
        fxch st(1)
        fmul st, st(0)
        faddp st(1), st
        fsqrt
        fldz
        fxch st(1)
E 53
T 54    // |z|: the squared modulus
        fmul st, st(0)
        fxch st(1)
        fmul st, st(0)
        faddp st(1), st
E 54
T 55    // recip = (x, -y) / (x^2 + y^2)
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
E 55
T 56
        fxch st(1)
        fchs
        fxch st(1)
E 56
T 57
        fstp st(1)
E 57
T 58
        fstp st(0)
E 58
T 59
        fxch st(1)
E 59
T 60
        fldcw CONST(CW_DOWN)
        fistp dword ptr [rsp - 8]
        fistp dword ptr [rsp - 4]
        fldcw CONST(CW_NEAREST)
        fild dword ptr [rsp - 4]
        fild dword ptr [rsp - 8]
E 60
T 61
        fldcw CONST(CW_UP)
        fistp dword ptr [rsp - 8]
        fistp dword ptr [rsp - 4]
        fldcw CONST(CW_NEAREST)
        fild dword ptr [rsp - 4]
        fild dword ptr [rsp - 8]
E 61
T 62
        fldcw CONST(CW_CHOP)
        fistp dword ptr [rsp - 8]
        fistp dword ptr [rsp - 4]
        fldcw CONST(CW_NEAREST)
        fild dword ptr [rsp - 4]
        fild dword ptr [rsp - 8]
E 62
T 63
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
E 63
// atan2 of x + yi (float result), with the program's conventions on the axes:
// x = 0 gives pi/2 for y > 0 and -pi/2 otherwise; x < 0 gives atan(y/x) + pi for
// y > 0 and atan(y/x) - pi otherwise.
T 64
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
E 64

// Complex comparisons: both values dropped, result in AL. A NaN part compares
// unequal.
T 65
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
E 65
T 66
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
E 66
// Real parts compared, T < U, T <= U, T > U, T >= U (unordered gives false).
T 67
        fstp st(1)
        fxch st(2)
        fstp st(0)
        fcomip st, st(1)
        seta al
        fstp st(0)
E 67
T 68
        fstp st(1)
        fxch st(2)
        fstp st(0)
        fcomip st, st(1)
        setae al
        fstp st(0)
E 68
T 69
        fstp st(1)
        fxch st(2)
        fstp st(0)
        fxch st(1)
        fcomip st, st(1)
        seta al
        fstp st(0)
E 69
T 70
        fstp st(1)
        fxch st(2)
        fstp st(0)
        fxch st(1)
        fcomip st, st(1)
        setae al
        fstp st(0)
E 70

T 71
        fldz
E 71
T 72
        fld1
E 72
T 73
        fld st(0)
E 73
T 74
        fstp st(0)
E 74

// Float arithmetic: st(0) = T, st(1) = U
T 75
        faddp st(1), st
E 75
T 76
        fsubrp st(1), st
E 76
T 77
        fsubp st(1), st
E 77
T 78
        fmulp st(1), st
E 78
T 79
        fdivrp st(1), st
E 79
T 80
        fdivp st(1), st
E 80
// left % right: truncating remainder with the sign of the left operand, reduced
// until fprem reports completion (at most 1024 partial steps).
T 81
        mov ecx, 1024
1:
        fprem
        fnstsw ax
        test ah, 4
        loopnz 1b
        fstp st(1)
E 81
T 82
        fxch st(1)
        mov ecx, 1024
1:
        fprem
        fnstsw ax
        test ah, 4
        loopnz 1b
        fstp st(1)
E 82
// left ^ right = 2^(right log2 |left|), 0 when |left| is zero as a single
T 83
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
E 83
T 84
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
E 84
T 85
        fchs
E 85
T 86
        TRIG fsin
E 86
T 87    // asin = atan2(r, sqrt(1 - r^2))
        fld st(0)
        fmul st, st(0)
        fsubr S_ONE
        fsqrt
        fpatan
E 87
T 88    // sinh
        EXP
        fld S_HALF
        fdiv st, st(1)
        fxch st(1)
        fmul S_HALF
        fsubrp st(1), st
E 88
T 89    // asinh = sign(r) ln(|r| + sqrt(r^2 + 1)), the same as ln|r + sqrt(r^2 + 1)|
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
E 89
T 90
        TRIG fcos
E 90
T 91    // acos = atan2(sqrt(1 - r^2), r)
        fld st(0)
        fmul st, st(0)
        fsubr S_ONE
        fsqrt
        fxch st(1)
        fpatan
E 91
T 92    // cosh
        EXP
        fld S_HALF
        fdiv st, st(1)
        fxch st(1)
        fmul S_HALF
        faddp st(1), st
E 92
T 93    // acosh = sign(r) ln(|r| + sqrt(r^2 - 1)), the same as ln|r + sqrt(r^2 - 1)|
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
E 93
T 94
        TRIG fptan
        fstp st(0)
E 94
T 95
        fld1
        fpatan
E 95
T 96    // tanh = sign(r) (1 - t) / (1 + t), t = e^(-2|r|)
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
E 96
T 97    // atanh = ln |(1 + r) / (1 - r)| / 2
        fld1
        fadd st, st(1)
        fxch st(1)
        fsubr S_ONE
        fdivp st(1), st
        fabs
        fld tbyte ptr CONST(LN2_HALF)
        fxch st(1)
        fyl2x
E 97
T 98    // cotan = cos / sin
        TRIG fsincos
        fdivrp st(1), st
E 98
T 99    // cotanh = sign(r) (1 + t) / (1 - t), t = e^(-2|r|)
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
E 99
T 100
        fmul st, st(0)
E 100
T 101
        fadd st, st(0)
E 101
T 102   // (0, r)
        fldz
E 102
T 103   // (0, -r)
        fchs
        fldz
E 103
T 104
        fld st(0)
        fmul st, st(0)
        fmulp st(1), st
E 104
T 105
        fmul st, st(0)
        fmul st, st(0)
E 105
T 106
        fsqrt
E 106
T 107   // ln |r|, 0 for r = 0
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
E 107
T 108
        EXP
E 108
T 109
        fabs
E 109
T 110
        fdivr S_ONE
E 110
T 111
        fldcw CONST(CW_DOWN)
        fistp dword ptr [rsp - 8]
        fldcw CONST(CW_NEAREST)
        mov eax, [rsp - 8]
E 111
T 112
        fldcw CONST(CW_UP)
        fistp dword ptr [rsp - 8]
        fldcw CONST(CW_NEAREST)
        mov eax, [rsp - 8]
E 112
T 113
        fadd S_HALF
        fldcw CONST(CW_DOWN)
        fistp dword ptr [rsp - 8]
        fldcw CONST(CW_NEAREST)
        mov eax, [rsp - 8]
E 113
T 114
        fldcw CONST(CW_CHOP)
        fistp dword ptr [rsp - 8]
        fldcw CONST(CW_NEAREST)
        mov eax, [rsp - 8]
E 114
// Float comparisons, result in AL; every comparison with a NaN is false except !=.
T 115
        fcomip st, st(1)
        fstp st(0)
        sete al
        setnp cl
        and al, cl
E 115
T 116
        fcomip st, st(1)
        fstp st(0)
        setne al
        setp cl
        or al, cl
E 116
T 117   // T < U
        fxch st(1)
        fcomip st, st(1)
        fstp st(0)
        seta al
E 117
T 118   // T <= U
        fxch st(1)
        fcomip st, st(1)
        fstp st(0)
        setae al
E 118
T 119   // T > U
        fcomip st, st(1)
        fstp st(0)
        seta al
E 119
T 120   // T >= U
        fcomip st, st(1)
        fstp st(0)
        setae al
E 120

// Int and bool: EAX = left, EDX = right
T 121
        add eax, edx
E 121
T 122
        sub eax, edx
E 122
T 123
        imul eax, edx
E 123
T 124   // remainder; EAX unchanged for 0, 0 for -1 (idiv would trap on INT_MIN / -1)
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
E 124
T 125
        neg eax
E 125
T 126
        imul eax, eax
E 126
T 127
        add eax, eax
E 127
T 128
        cdq
        xor eax, edx
        sub eax, edx
E 128
T 129
        imul eax, eax, 134775813
        add eax, 1
E 129
T 130
        cmp eax, edx
        sete al
E 130
T 131
        cmp eax, edx
        setne al
E 131
T 132
        cmp eax, edx
        setl al
E 132
T 133
        cmp eax, edx
        setle al
E 133
T 134
        cmp eax, edx
        setg al
E 134
T 135
        cmp eax, edx
        setge al
E 135
T 136
        cmp al, dl
        sete al
E 136
T 137
        cmp al, dl
        setne al
E 137
T 138
        and al, dl
E 138
T 139
        or al, dl
E 139
T 140
        add al, 1
        and al, 1
E 140

// Mixed complex and float: c = x + yi, r a float
T 141   // c * r, c on top
        fmul st, st(2)
        fxch st(1)
        fmulp st(2), st
E 141
T 142   // c * r, r on top
        fmul st(1), st
        fmulp st(2), st
E 142
T 143   // c + r, c on top
        faddp st(2), st
        fxch st(1)
E 143
T 144   // c + r, r on top
        faddp st(1), st
E 144
T 145   // c - r, c on top
        fsubrp st(2), st
        fxch st(1)
E 145
T 146   // r - c, r on top
        fsubrp st(1), st
        fxch st(1)
        fchs
        fxch st(1)
E 146
T 147   // r - c, c on top
        fsubp st(2), st
        fchs
        fxch st(1)
E 147
T 148   // c - r, r on top
        fsubp st(1), st
E 148
T 149   // c / r, c on top
        fxch st(2)
        fdivr S_ONE
        fmul st(1), st
        fmulp st(2), st
        fxch st(1)
E 149
T 150   // c / r, r on top
        fdivr S_ONE
        fmul st(1), st
        fmulp st(2), st
E 150

// Colors: T = [rsp], U = [rsp + 16]; the result replaces U and T is dropped.
T 151
        movups xmm0, [rsp]
        movups xmm1, [rsp + 16]
        addps xmm0, xmm1
        movups [rsp + 16], xmm0
        add rsp, 16
E 151
T 152
        movups xmm0, [rsp]
        movups xmm1, [rsp + 16]
        subps xmm0, xmm1
        movups [rsp + 16], xmm0
        add rsp, 16
E 152
T 153   // k * r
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
E 153
T 154   // k / r as k * (1 / r)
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
E 154
T 155   // rgb(r, g, b)
        sub rsp, 16
        fstp dword ptr [rsp]
        fstp dword ptr [rsp + 4]
        fstp dword ptr [rsp + 8]
        mov eax, S_ONE
        mov [rsp + 12], eax
E 155
T 156   // rgba(r, g, b, a)
        sub rsp, 16
        fstp dword ptr [rsp]
        fstp dword ptr [rsp + 4]
        fstp dword ptr [rsp + 8]
        fstp dword ptr [rsp + 12]
E 156
T 157   // hsl(h, s, l)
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
E 157
T 158   // hsla(h, s, l, a)
        sub rsp, 16
        fstp dword ptr [rsp]
        fstp dword ptr [rsp + 4]
        fstp dword ptr [rsp + 8]
        fstp dword ptr [rsp + 12]
        RT_ENTER
        lea rdi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_HSL_TO_RGB]
        RT_LEAVE
E 158
T 159
        fld dword ptr [rsp]
        add rsp, 16
E 159
T 160
        fld dword ptr [rsp + 4]
        add rsp, 16
E 160
T 161
        fld dword ptr [rsp + 8]
        add rsp, 16
E 161
T 162
        RT_ENTER
        lea rdi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_RGB_TO_HSL]
        RT_LEAVE
        fld dword ptr [rsp]
        add rsp, 16
E 162
T 163
        RT_ENTER
        lea rdi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_RGB_TO_HSL]
        RT_LEAVE
        fld dword ptr [rsp + 4]
        add rsp, 16
E 163
T 164
        RT_ENTER
        lea rdi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_RGB_TO_HSL]
        RT_LEAVE
        fld dword ptr [rsp + 8]
        add rsp, 16
E 164
T 165
        fld dword ptr [rsp + 12]
        add rsp, 16
E 165
// gradient(r): the coloring mapper's color for r
T 166
        sub rsp, 16
        fstp qword ptr [rsp]
        RT_ENTER
        mov rdi, [rsi + ZB_RECORD_INSIDE_MAPPER]
        movsd xmm0, [r12 + 16]
        lea rsi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_GRADIENT]
        RT_LEAVE
E 166
T 167
        sub rsp, 16
        fstp qword ptr [rsp]
        RT_ENTER
        mov rdi, [rsi + ZB_RECORD_OUTSIDE_MAPPER]
        movsd xmm0, [r12 + 16]
        lea rsi, [r12 + 16]
        call qword ptr [r13 + ZB_RT_GRADIENT]
        RT_LEAVE
E 167
// blend(k1, k2, r) = k1 (1 - r) + k2 r; k1 = [rsp], k2 = [rsp + 16], r = st(0)
        .macro BLEND_CHANNEL offset
        fld dword ptr [rsp + \offset]
        fmul st, st(1)
        fld dword ptr [rsp + 16 + \offset]
        fmul st, st(3)
        faddp st(1), st
        fstp dword ptr [rsp + 16 + \offset]
        .endm
T 168
        fld1
        fsub st, st(1)
        BLEND_CHANNEL 0
        BLEND_CHANNEL 4
        BLEND_CHANNEL 8
        BLEND_CHANNEL 12
        fstp st(0)
        fstp st(0)
        add rsp, 16
E 168
T 169   // compose(k1, k2, r)
        sub rsp, 16
        fstp tbyte ptr [rsp]
        RT_ENTER
        lea rdi, [r12 + 32]
        lea rsi, [r12 + 48]
        lea rdx, [r12 + 16]
        call qword ptr [r13 + ZB_RT_COMPOSE]
        RT_LEAVE
        add rsp, 32
E 169
// Merge functions: k1 (below) = [rsp], k2 (above) = [rsp + 16]; the merge mode
// routine writes the result over k2.
        .macro MERGE n, mode
T \n
        RT_ENTER
        mov edi, \mode
        lea rsi, [r12 + 16]
        lea rdx, [r12 + 32]
        call qword ptr [r13 + ZB_RT_MERGE]
        RT_LEAVE
        add rsp, 16
E \n
        .endm
        MERGE 170, 0
        MERGE 171, 1
        MERGE 172, 2
        MERGE 173, 3
        MERGE 174, 4
        MERGE 175, 5
        MERGE 176, 6
        MERGE 177, 7
        MERGE 178, 8
        MERGE 179, 9
        MERGE 180, 10
        MERGE 181, 11
        MERGE 182, 12
        MERGE 183, 13
        MERGE 184, 14
        MERGE 185, 15
        MERGE 186, 16
        MERGE 187, 17
        MERGE 188, 18

// Conversions
T 189   // float to complex (r, 0)
        fldz
        fxch st(1)
E 189
T 190   // int to complex
        mov [rsp - 8], eax
        fldz
        fild dword ptr [rsp - 8]
E 190
T 191   // int to float
        mov [rsp - 8], eax
        fild dword ptr [rsp - 8]
E 191
T 192   // bool to complex
        movzx eax, al
        and eax, 1
        mov [rsp - 8], eax
        fldz
        fild dword ptr [rsp - 8]
E 192
T 193   // bool to float
        movzx eax, al
        and eax, 1
        mov [rsp - 8], eax
        fild dword ptr [rsp - 8]
E 193
T 194   // bool to int
        movzx eax, al
        and eax, 1
E 194

        .globl zb_templates_end
        .hidden zb_templates_end
zb_templates_end:

        .section .note.GNU-stack, "", @progbits
