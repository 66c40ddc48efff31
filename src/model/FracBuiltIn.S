// The per-pixel routines of the built-in Mandelbrot and Julia formulas at double
// (SSE2) and extended (x87) precision, and the trampoline through which C++ code
// runs a coloring's near routine. The algorithm and its contract are described in
// FracBuiltIn.h; the record and instance-block offsets are in FracBuiltInLayout.h.
//
// Entry (System V): RDI the pixel record, RSI the arbitrary-precision processor
// (unused here, handed on in RBP). While a routine runs it keeps the roles of
// compiled code, so that the colorings' near routines can be called from it: RSI
// record, RDI instance block, RBP processor, R13 the template constant table, RBX
// the remaining-iteration counter, the precision's x87 control word. Besides:
// R14D the upper 32 bits of the bailout as a double, R15D non-zero when a coloring
// has loop code, R12 the least counter value at which a group of eight may start
// (no coloring code runs while R12 holds it). The x87 control word is loaded only
// when the caller's differs, so a thread that runs a strip in the compiled code's
// mode (TCompiledFpuGuard) pays for neither load.
//
// The colorings' routines may change RAX, RCX, RDX, R12, every XMM register and
// the red zone, and expect an empty x87 register stack: the state that survives
// them is kept in the record (z) and in the frame below.
//
// Double precision: x, y in XMM0, XMM1, c in XMM2, XMM3, x*x and y*y in XMM4,
// XMM5 (each computed once and used for |z|^2 and for the next iteration). The
// SSE2 arithmetic runs under the thread's MXCSR, which the program leaves at the
// ABI's default (round to nearest, no flush to zero), as compiled C++ does.
// Extended precision: the x87 stack holds x*x, y*y, y, x, re c, im c (st(0) to
// st(5)); an iteration needs one more register, the groups one more below them.

#include "codegen/CompTemplateLayout.h"
#include "model/FracBuiltInLayout.h"

        .intel_syntax noprefix
        .text

// Frame, from RSP after the prologue (16-byte aligned).
#define F_CW 0          /* the caller's x87 control word */
#define F_CX 16         /* c: double, or 80 bits in a 16-byte slot */
#define F_CY 32
#define F_XX 48         /* x*x and y*y while the colorings' loop code runs */
#define F_YY 64
#define F_D 80          /* |z|^2 as a double (extended precision) */
#define F_SIZE 88       /* 6 pushes + return address + F_SIZE = 0 mod 16 */

// ---------------------------------------------------------------- frame

        .macro PROLOGUE
        push rbx
        push rbp
        push r12
        push r13
        push r14
        push r15
        sub rsp, F_SIZE
        mov rbp, rsi
        mov rsi, rdi
        mov rdi, [rsi + ZB_BI_FORMULA_BLOCK]
        mov r13, [rdi + ZB_BI_BLOCK_CONSTANTS]
        fnstcw word ptr [rsp + F_CW]
        mov ax, [r13 + ZB_CONST_CW_NEAREST]
        cmp ax, [rsp + F_CW]
        je 1f
        fldcw word ptr [r13 + ZB_CONST_CW_NEAREST]
1:      mov r14d, [rdi + ZB_BI_BLOCK_BAILOUT_HIGH]
        .endm

        .macro COLORING_INITS
        call qword ptr [rsi + ZB_BI_INSIDE_INIT]
        call qword ptr [rsi + ZB_BI_OUTSIDE_INIT]
        .endm

// Mandelbrot: MaxIter - 1, or 1 when the maximum is 1.
        .macro MANDELBROT_COUNTER
        mov ebx, [rsi + ZB_BI_MAX_ITER]
        dec ebx
        jnz 1f
        mov ebx, 1
1:
        .endm

// R15D := a coloring has loop code (for the one-at-a-time path).
        .macro LOOP_FLAG
        xor r15d, r15d
        cmp qword ptr [rsi + ZB_BI_INSIDE_LOOP], 0
        setne r15b
        cmp qword ptr [rsi + ZB_BI_OUTSIDE_LOOP], 0
        setne al
        or r15b, al
        .endm

// Goes to \slow unless no coloring has loop code and the first pass's iterations
// all run outside the periodicity test's range (counter >= PeriodicityStart).
// Otherwise enters the group of eight so that its first pass runs the remainder,
// k = n mod 8 iterations (8 when that is 0): at the group's iteration 8 - k =
// -n mod 8, with the counter raised by 8 - k as if the iterations before had run.
// Leaves the group limit max(8, PeriodicityStart + 7) in R12: a pass starting at
// counter value c runs c ... c - 7. \enter runs just before the jump into the group.
        .macro FAST_ENTRY slow, entries, enter
        mov rax, [rsi + ZB_BI_INSIDE_LOOP]
        or rax, [rsi + ZB_BI_OUTSIDE_LOOP]
        jnz \slow
        mov ecx, ebx
        neg ecx
        and ecx, 7              // 8 - k
        lea eax, [rbx + rcx - 7]  // the counter value of the first pass's last iteration
        mov r12d, [rsi + ZB_BI_PERIODICITY_START]
        cmp rax, r12
        jb \slow
        add r12, 7
        mov eax, 8
        cmp r12, rax
        cmovb r12, rax
        add ebx, ecx
        lea rax, [rip + \entries]
        movsxd rdx, dword ptr [rax + 4 * rcx]
        add rax, rdx
        \enter
        jmp rax
        .endm

// The periodicity test of compiled loops (run while the counter is below
// PeriodicityStart): on a counter with a bit of the mask, z is compared with the
// saved z (each part's distance as a single, its bits compared as an unsigned
// integer with the limit's); both within the limit: \found. Otherwise the saved z
// becomes z and the countdown may grow the mask. \diff_re and \diff_im leave the
// distance of a part as a single in XMM12 (double) or in the record's Scratch
// cell (extended) and its bits in EAX. Continues at \next.
        .macro PERIODICITY diff_re, diff_im, z, saved, element, found, next
        cmp ebx, [rsi + ZB_BI_PERIODICITY_START]
        jae \next
        test [rsi + ZB_BI_PERIODICITY_MASK], ebx
        jz 3f
        \diff_re
        cmp eax, [rsi + ZB_BI_PERIODICITY_LIMIT]
        ja \next
        \diff_im
        cmp eax, [rsi + ZB_BI_PERIODICITY_LIMIT]
        ja \next
        xor ebx, ebx
        jmp \found
3:      mov rax, [rsi + \z]
        mov [rsi + \saved], rax
        mov rax, [rsi + \z + \element]
        mov [rsi + \saved + \element], rax
        .if \element == 16
        mov rax, [rsi + \z + 8]
        mov [rsi + \saved + 8], rax
        mov rax, [rsi + \z + 24]
        mov [rsi + \saved + 24], rax
        .endif
        dec dword ptr [rsi + ZB_BI_PERIODICITY_COUNTDOWN]
        jnz \next
        mov eax, [rsi + ZB_BI_PERIODICITY_RELOAD]
        mov [rsi + ZB_BI_PERIODICITY_COUNTDOWN], eax
        mov eax, [rsi + ZB_BI_PERIODICITY_MASK]
        lea eax, [rax + rax + 1]
        mov [rsi + ZB_BI_PERIODICITY_MASK], eax
        .endm

// Calls the colorings' loop routines that exist.
        .macro COLORING_LOOPS
        mov rax, [rsi + ZB_BI_INSIDE_LOOP]
        test rax, rax
        jz 1f
        call rax
1:      mov rax, [rsi + ZB_BI_OUTSIDE_LOOP]
        test rax, rax
        jz 2f
        call rax
2:
        .endm

// NumIter := MaxIter - counter; the inside final when the counter is 0, else the
// outside one; then the closing. The x87 stack must be empty.
        .macro FINISH
        mov eax, [rsi + ZB_BI_MAX_ITER]
        sub eax, ebx
        mov [rsi + ZB_BI_NUM_ITER], eax
        test ebx, ebx
        jz 1f
        call qword ptr [rsi + ZB_BI_OUTSIDE_FINAL]
        jmp 2f
1:      call qword ptr [rsi + ZB_BI_INSIDE_FINAL]
2:      mov ax, [rsp + F_CW]
        cmp ax, [r13 + ZB_CONST_CW_NEAREST]
        je 3f
        fldcw word ptr [rsp + F_CW]
3:      add rsp, F_SIZE
        pop r15
        pop r14
        pop r13
        pop r12
        pop rbp
        pop rbx
        ret
        .endm

        .macro ENTRY name
        .globl \name
        .hidden \name
        .type \name, @function
        .p2align 4
\name:
        .endm

// ---------------------------------------------------------------- double precision

// One iteration: XMM0, XMM1 := z' = (x*x - y*y + re c, (x*y + x*y) + im c),
// XMM4, XMM5 := x'*x', y'*y'. Changes XMM12.
        .macro DCORE
        movapd xmm12, xmm0
        mulsd xmm12, xmm1
        subsd xmm4, xmm5
        addsd xmm12, xmm12
        addsd xmm4, xmm2
        addsd xmm12, xmm3
        movapd xmm0, xmm4
        movapd xmm1, xmm12
        mulsd xmm4, xmm4
        movapd xmm5, xmm12
        mulsd xmm5, xmm5
        .endm

// The bailout test of an iteration: |z'|^2 = x'*x' + y'*y' rounded to a double,
// its upper 32 bits above R14D: \escaped.
        .macro DBAILOUT escaped
        movapd xmm13, xmm4
        addsd xmm13, xmm5
        movq rax, xmm13
        shr rax, 32
        cmp eax, r14d
        ja \escaped
        .endm

// XMM14 := the near-bailout value N (below).
        .macro DLOAD_NEAR
        movsd xmm14, qword ptr [rdi + ZB_BI_BLOCK_DOUBLE_NEAR]
        .endm

// One iteration and its bailout test.
        .macro DSTEP escaped
        DCORE
        DBAILOUT \escaped
        .endm

// |re z - re saved z| and |im z - im saved z| as singles, bits in EAX.
        .macro DDIFF part
        pcmpeqd xmm15, xmm15
        psrlq xmm15, 1
        movapd xmm12, xmm\part
        subsd xmm12, qword ptr [rsi + ZB_BI_DOUBLE_SAVED_Z + 8 * \part]
        andpd xmm12, xmm15
        cvtsd2ss xmm12, xmm12
        movd eax, xmm12
        .endm

ENTRY zb_builtin_mandelbrot_double
        PROLOGUE
        mov rax, [rdi + ZB_BI_BLOCK_START]
        mov [rsi + ZB_BI_DOUBLE_Z], rax
        mov rax, [rdi + ZB_BI_BLOCK_START + 8]
        mov [rsi + ZB_BI_DOUBLE_Z + 8], rax
        COLORING_INITS
        movsd xmm2, qword ptr [rsi + ZB_BI_DOUBLE_PIXEL]
        movsd xmm3, qword ptr [rsi + ZB_BI_DOUBLE_PIXEL + 8]
        movsd xmm0, qword ptr [rdi + ZB_BI_BLOCK_DOUBLE_START_SQUARED]
        addsd xmm0, xmm2
        movsd xmm1, qword ptr [rdi + ZB_BI_BLOCK_DOUBLE_START_SQUARED + 8]
        addsd xmm1, xmm3
        MANDELBROT_COUNTER
        jmp .Ld_body
        .size zb_builtin_mandelbrot_double, . - zb_builtin_mandelbrot_double

ENTRY zb_builtin_julia_double
        PROLOGUE
        mov rax, [rsi + ZB_BI_DOUBLE_PIXEL]
        mov [rsi + ZB_BI_DOUBLE_Z], rax
        mov rax, [rsi + ZB_BI_DOUBLE_PIXEL + 8]
        mov [rsi + ZB_BI_DOUBLE_Z + 8], rax
        COLORING_INITS
        movsd xmm0, qword ptr [rsi + ZB_BI_DOUBLE_PIXEL]
        movsd xmm1, qword ptr [rsi + ZB_BI_DOUBLE_PIXEL + 8]
        movsd xmm2, qword ptr [rdi + ZB_BI_BLOCK_START]
        movsd xmm3, qword ptr [rdi + ZB_BI_BLOCK_START + 8]
        mov ebx, [rsi + ZB_BI_MAX_ITER]

// Both: z in XMM0, XMM1, c in XMM2, XMM3, the counter in EBX.
.Ld_body:
        movsd qword ptr [rsp + F_CX], xmm2
        movsd qword ptr [rsp + F_CY], xmm3
        movapd xmm4, xmm0
        mulsd xmm4, xmm4
        movapd xmm5, xmm1
        mulsd xmm5, xmm5
        FAST_ENTRY .Ld_slow, .Ld_entries, DLOAD_NEAR
// Eight iterations. |z'|^2 is only formed (off the loop's dependency chain) for
// an iteration whose x'*x' or y'*y' reaches the block's near-bailout value N in
// XMM14: below it for both, |z'|^2 rounds to at most the largest double whose
// upper 32 bits are the bailout's (FracBuiltIn.cpp), so the test cannot fire; a
// NaN always goes to the test.
        .p2align 6
.Ld_group:
        .irp j, 0, 1, 2, 3, 4, 5, 6, 7
.Ld_entry\j:
        DCORE
        ucomisd xmm14, xmm4
        jbe .Ld_near\j
        ucomisd xmm14, xmm5
        jbe .Ld_near\j
.Ld_back\j:
        .endr
        sub ebx, 8
        jz .Ld_done
        cmp dword ptr [rsi + ZB_BI_STOP], 0
        jne .Ld_done
        cmp rbx, r12
        jae .Ld_group
        jmp .Ld_slow
// Iteration j + 1 of the group is near the bailout: the exact test.
        .irp j, 0, 1, 2, 3, 4, 5, 6, 7
.Ld_near\j:
        DBAILOUT .Ld_out\j
        jmp .Ld_back\j
        .endr
// Iteration j + 1 of the group bailed out: it counts.
        .irp j, 0, 1, 2, 3, 4, 5, 6, 7
.Ld_out\j:
        sub ebx, \j + 1
        jmp .Ld_done
        .endr
        .p2align 2
.Ld_entries:
        .irp j, 0, 1, 2, 3, 4, 5, 6, 7
        .long .Ld_entry\j - .Ld_entries
        .endr

// One iteration at a time, with the colorings' loop code and the periodicity test.
.Ld_slow:
        test ebx, ebx
        jz .Ld_done
        LOOP_FLAG
.Ld_loop:
        DSTEP .Ld_escaped
        movsd qword ptr [rsi + ZB_BI_DOUBLE_Z], xmm0
        movsd qword ptr [rsi + ZB_BI_DOUBLE_Z + 8], xmm1
        test r15d, r15d
        jz .Ld_periodicity
        movsd qword ptr [rsp + F_XX], xmm4
        movsd qword ptr [rsp + F_YY], xmm5
        COLORING_LOOPS
        movsd xmm0, qword ptr [rsi + ZB_BI_DOUBLE_Z]
        movsd xmm1, qword ptr [rsi + ZB_BI_DOUBLE_Z + 8]
        movsd xmm2, qword ptr [rsp + F_CX]
        movsd xmm3, qword ptr [rsp + F_CY]
        movsd xmm4, qword ptr [rsp + F_XX]
        movsd xmm5, qword ptr [rsp + F_YY]
.Ld_periodicity:
        PERIODICITY "DDIFF 0", "DDIFF 1", ZB_BI_DOUBLE_Z, ZB_BI_DOUBLE_SAVED_Z, 8, .Ld_done, .Ld_stop
.Ld_stop:
        cmp dword ptr [rsi + ZB_BI_STOP], 0
        jne .Ld_done
        dec ebx
        jnz .Ld_loop
        jmp .Ld_done
.Ld_escaped:
        dec ebx
.Ld_done:
        movsd qword ptr [rsi + ZB_BI_DOUBLE_Z], xmm0
        movsd qword ptr [rsi + ZB_BI_DOUBLE_Z + 8], xmm1
        FINISH
        .size zb_builtin_julia_double, . - zb_builtin_julia_double

// ---------------------------------------------------------------- extended precision

// One iteration on the stack xx, yy, y, x, re c, im c (and below them the
// near-bailout value in the groups): leaves x'*x', y'*y', y', x', re c, im c. One
// register more at the peak. No register copy lies on the chain from x*x to x'*x'.
        .macro XCORE
        fxch st(2)              // y, yy, xx, x, re c, im c
        fmulp st(3), st         // yy, xx, x*y, re c, im c
        fsubp st(1), st         // xx - yy, x*y, re c, im c
        fadd st, st(2)          // x', x*y, re c, im c
        fxch st(1)
        fadd st, st(0)
        fadd st, st(3)          // y', x', re c, im c
        fld st(1)
        fmul st, st(0)
        fld st(1)
        fmul st, st(0)          // y'*y', x'*x', y', x', re c, im c
        fxch st(1)
        .endm

// |z'|^2 above the six.
        .macro XSUM
        fld st(1)
        fadd st, st(1)          // |z'|^2, x'*x', y'*y', y', x', re c, im c
        .endm

// One iteration with the bailout test on |z'|^2 rounded to a double (stored in the
// frame, its upper 32 bits compared).
        .macro XSTEP escaped
        XCORE
        XSUM
        fstp qword ptr [rsp + F_D]
        cmp dword ptr [rsp + F_D + 4], r14d
        ja \escaped
        .endm

// The groups keep N = M / 2 below the six, M the escape threshold (FracBuiltIn.h:
// |z'|^2 rounds to a double above the bailout's upper 32 bits exactly when it is
// not below M, or is not a number). An iteration whose x'*x' and y'*y' are both
// below N cannot bail out: each is at most the 80-bit value below N, so their sum
// is at most the value below M, exactly, and rounds to no more. Only when one of
// them reaches N (or is a NaN) is |z'|^2 formed and compared with M, out of line:
// the adder the loop's chain needs stays free.
        .macro XGROUP_STEP near
        XCORE                   // xx, yy, y, x, re c, im c, N
        fxch st(6)
        fcomi st, st(6)         // N against x'*x': not above, or unordered
        jbe \near
        fcomi st, st(1)         // N against y'*y'
        jbe \near
        fxch st(6)
        .endm

// The exact test of a group's iteration, entered with N, yy, y, x, re c, im c, xx:
// \escaped with xx, yy, y, x, re c, im c and |z'|^2 below, else \back with N again.
        .macro XGROUP_NEAR escaped, back
        fxch st(6)
        XSUM
        fxch st(7)
        fstp st(0)              // xx, yy, y, x, re c, im c, |z'|^2
        fld tbyte ptr [rdi + ZB_BI_BLOCK_EXTENDED_THRESHOLD]
        fcomi st, st(7)         // M against |z'|^2: not above, or unordered, bails out
        jbe 1f
        fmul dword ptr [r13 + ZB_CONST_HALF]
        fxch st(7)
        fstp st(0)
        jmp \back
1:      fstp st(0)
        jmp \escaped
        .endm

// N under the six registers of the loop, for the groups.
        .macro XPUSH_NEAR
        fld tbyte ptr [rdi + ZB_BI_BLOCK_EXTENDED_THRESHOLD]
        fmul dword ptr [r13 + ZB_CONST_HALF]
        fxch st(6)
        fxch st(5)
        fxch st(4)
        fxch st(3)
        fxch st(2)
        fxch st(1)              // xx, yy, y, x, re c, im c, N
        .endm

// x, y, re c, im c -> x*x, y*y, y, x, re c, im c
        .macro XSQUARES
        fxch st(1)
        fld st(1)
        fmul st, st(0)
        fld st(1)
        fmul st, st(0)
        fxch st(1)
        .endm

// |re z - re saved z| and |im z - im saved z| as singles through the record's
// Scratch cell, bits in EAX (two registers above the six).
        .macro XDIFF offset
        fld tbyte ptr [rsi + ZB_BI_EXTENDED_Z + \offset]
        fld tbyte ptr [rsi + ZB_BI_EXTENDED_SAVED_Z + \offset]
        fsubp st(1), st
        fabs
        fstp dword ptr [rsi + ZB_BI_SCRATCH]
        mov eax, [rsi + ZB_BI_SCRATCH]
        .endm

ENTRY zb_builtin_mandelbrot_extended
        PROLOGUE
        .irp at, 0, 8, 16, 24
        mov rax, [rdi + ZB_BI_BLOCK_START + \at]
        mov [rsi + ZB_BI_EXTENDED_Z + \at], rax
        .endr
        COLORING_INITS
        fld tbyte ptr [rsi + ZB_BI_EXTENDED_PIXEL + 16]
        fld tbyte ptr [rsi + ZB_BI_EXTENDED_PIXEL]
        fld tbyte ptr [rdi + ZB_BI_BLOCK_EXTENDED_START_SQUARED + 16]
        fadd st, st(2)
        fld tbyte ptr [rdi + ZB_BI_BLOCK_EXTENDED_START_SQUARED]
        fadd st, st(2)          // x, y, re c, im c
        MANDELBROT_COUNTER
        jmp .Lx_body
        .size zb_builtin_mandelbrot_extended, . - zb_builtin_mandelbrot_extended

ENTRY zb_builtin_julia_extended
        PROLOGUE
        .irp at, 0, 8, 16, 24
        mov rax, [rsi + ZB_BI_EXTENDED_PIXEL + \at]
        mov [rsi + ZB_BI_EXTENDED_Z + \at], rax
        .endr
        COLORING_INITS
        fld tbyte ptr [rdi + ZB_BI_BLOCK_START + 16]
        fld tbyte ptr [rdi + ZB_BI_BLOCK_START]
        fld tbyte ptr [rsi + ZB_BI_EXTENDED_PIXEL + 16]
        fld tbyte ptr [rsi + ZB_BI_EXTENDED_PIXEL]
        mov ebx, [rsi + ZB_BI_MAX_ITER]

// Both: x, y, re c, im c on the x87 stack, the counter in EBX.
.Lx_body:
        XSQUARES
        cmp r14d, 0x7FF00000    // no threshold for a bailout of infinity or beyond
        jae .Lx_slow
        FAST_ENTRY .Lx_slow, .Lx_entries, XPUSH_NEAR
// Eight iterations, one counter update and one stop test; N is dropped (ffree) on
// the way out.
.Lx_group:
        .irp j, 0, 1, 2, 3, 4, 5, 6, 7
.Lx_entry\j:
        XGROUP_STEP .Lx_near\j
.Lx_back\j:
        .endr
        sub ebx, 8
        jz .Lx_group_done
        cmp dword ptr [rsi + ZB_BI_STOP], 0
        jne .Lx_group_done
        cmp rbx, r12
        jae .Lx_group
        ffree st(6)
        jmp .Lx_slow
        .irp j, 0, 1, 2, 3, 4, 5, 6, 7
.Lx_near\j:
        XGROUP_NEAR .Lx_out\j, .Lx_back\j
        .endr
        .irp j, 0, 1, 2, 3, 4, 5, 6, 7
.Lx_out\j:
        sub ebx, \j + 1
        jmp .Lx_group_done
        .endr
.Lx_group_done:
        ffree st(6)
        jmp .Lx_done
        .p2align 2
.Lx_entries:
        .irp j, 0, 1, 2, 3, 4, 5, 6, 7
        .long .Lx_entry\j - .Lx_entries
        .endr

// One iteration at a time, with the colorings' loop code and the periodicity test.
// c goes to the frame for the colorings' loop code here, not on every pixel: an
// 80-bit store is slow.
.Lx_slow:
        test ebx, ebx
        jz .Lx_done
        LOOP_FLAG
        fld st(4)
        fstp tbyte ptr [rsp + F_CX]
        fld st(5)
        fstp tbyte ptr [rsp + F_CY]
.Lx_loop:
        XSTEP .Lx_escaped
        fld st(3)
        fstp tbyte ptr [rsi + ZB_BI_EXTENDED_Z]
        fld st(2)
        fstp tbyte ptr [rsi + ZB_BI_EXTENDED_Z + 16]
        test r15d, r15d
        jz .Lx_periodicity
        fstp tbyte ptr [rsp + F_XX]
        fstp tbyte ptr [rsp + F_YY]
        fstp st(0)
        fstp st(0)
        fstp st(0)
        fstp st(0)
        COLORING_LOOPS
        fld tbyte ptr [rsp + F_CY]
        fld tbyte ptr [rsp + F_CX]
        fld tbyte ptr [rsi + ZB_BI_EXTENDED_Z]
        fld tbyte ptr [rsi + ZB_BI_EXTENDED_Z + 16]
        fld tbyte ptr [rsp + F_YY]
        fld tbyte ptr [rsp + F_XX]
.Lx_periodicity:
        PERIODICITY "XDIFF 0", "XDIFF 16", ZB_BI_EXTENDED_Z, ZB_BI_EXTENDED_SAVED_Z, 16, .Lx_done, .Lx_stop
.Lx_stop:
        cmp dword ptr [rsi + ZB_BI_STOP], 0
        jne .Lx_done
        dec ebx
        jnz .Lx_loop
        jmp .Lx_done
.Lx_escaped:
        dec ebx
.Lx_done:
        fstp st(0)
        fstp st(0)
        fstp tbyte ptr [rsi + ZB_BI_EXTENDED_Z + 16]
        fstp tbyte ptr [rsi + ZB_BI_EXTENDED_Z]
        fstp st(0)
        fstp st(0)
        FINISH
        .size zb_builtin_julia_extended, . - zb_builtin_julia_extended

// ---------------------------------------------------------------- trampoline

// void zb_builtin_call_near(record, processor, routine, constants): runs a near
// routine of compiled code (a coloring's init, loop or final) from C++ with the
// registers and control word it expects.
ENTRY zb_builtin_call_near
        push rbx
        push rbp
        push r12
        push r13
        sub rsp, 8
        mov rbp, rsi
        mov rsi, rdi
        mov r13, rcx
        fnstcw word ptr [rsp]
        fldcw word ptr [r13 + ZB_CONST_CW_NEAREST]
        call rdx
        fldcw word ptr [rsp]
        add rsp, 8
        pop r13
        pop r12
        pop rbp
        pop rbx
        ret
        .size zb_builtin_call_near, . - zb_builtin_call_near

        .section .note.GNU-stack, "", @progbits
