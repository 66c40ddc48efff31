#pragma once

// The arbitrary-precision routines that compiled code calls: the cell moves of the back end and
// one routine per operation template that involves real numbers, each with the meaning and the
// operand order of its x87 template, working on the stack of the thread's THugeProcessor.
//
// Calling convention (System V): the processor is the first argument (RDI, from RBP). Every
// routine is noexcept, never raises and never allocates; arithmetic problems give infinities and
// NaNs as at the other precisions.
//
// Operand layout on the processor stack, as on the x87 stack: a complex value is two registers
// with the real part in st(0); for a binary template T (the operand evaluated last) is on top and
// U below it; a function's first argument is T.
//
// Template routines: std::int32_t routine(THugeProcessor*, std::int32_t operand).
// The operand is the calling code's EAX (ESI in the call): the integer of templates 190 and 191,
// the boolean in its low bit for 192 and 193, ignored by every other routine. The result goes to
// EAX: the int32 of the conversions 111 to 114 and 0 or 1 for the comparisons 65 to 70 and 115
// to 120; every other routine returns its operand, so EAX survives the call.
//
// How the back end uses template n (HugeTemplateKind):
//   Shared   no routine (integer, boolean and color templates, and 0, 2 to 6, 9 to 14): the x87
//            back ends' template n is emitted unchanged.
//   Call     call the routine; that is the whole operation.
//   ToFpu    templates whose x87 code needs real operands in x87 registers (print 7 and 8, the
//            color templates 153 to 158 and 166 to 169): call the routine, which pops
//            HugeTemplateTransfers(n) registers into the processor's transfer area (st(0) to
//            slot 0, st(1) to slot 1, ...: extended values, 16 bytes apart, at
//            [rbp + kHugeTransferOffset]); then load them with fld tbyte, the last slot first,
//            so that slot 0 ends in st(0); then emit x87 template n.
//   FromFpu  templates with a float result computed by x87 code (159 to 165): emit x87
//            template n, store its result with fstp tbyte [rbp + kHugeTransferOffset], then
//            call the routine, which pushes that value onto the processor stack.
//
// atan2 (64) follows the x87 template's rules on the axes (atan2 of 0 + 0i is -pi/2, of -1 + 0i
// is -pi) and is the number classes' two-argument arc tangent elsewhere.
//
// Deviations from the x87 templates, all at arbitrary precision only:
//  - the zero tests of the powers (25, 26, 83, 84) are exact: the base, or both its parts, zero;
//  - conversions to int (60 to 63, 111 to 114) saturate to 0x7FFFFFFF / 0x80000000 by sign and
//    give 0 for NaN, where the x87 unit gives 0x80000000;
//  - float % (81, 82) reduces completely for quotients below 2^2048 (the x87 fprem leaves a
//    partial remainder beyond 2^63) and NaN for a zero divisor;
//  - divisions are correctly rounded operations (complex ones keep the single reciprocal);
//    the hyperbolic functions, asinh, acosh, atanh, the complex tangents, logarithm and inverse
//    functions use exact identities where the x87 formulas cancel (near zero, near |z| = 1, far
//    from the origin); the values, branches included, are those of the x87 formulas.
//
// No routine uses stack registers beyond its operands and result: temporaries are the
// processor's work numbers, so every routine fits the "extra registers" budget of the code
// generator's stack analysis (which may still reserve the budget of the x87 templates).

#include <cstdint>

#include "codegen/bignum/HugeFPU.h"

namespace zb {

inline constexpr int kHugeTemplateCount = 195;

using THugeRoutine = std::int32_t (*)(THugeProcessor* processor, std::int32_t operand) noexcept;

enum class THugeTemplateKind : std::uint8_t { Shared, Call, ToFpu, FromFpu };

// Routine of template n, nullptr for the Shared templates.
extern const THugeRoutine kHugeTemplateRoutines[kHugeTemplateCount];

THugeTemplateKind HugeTemplateKind(int n) noexcept;     // Shared outside 0..194
int HugeTemplateTransfers(int n) noexcept;              // registers moved by a ToFpu routine

// ---- cell moves of the back end. Cells hold the addresses of number objects derived from
// THugeFloatBase (THugeFloatMath in variable blocks); a void* cell must hold the address of the
// number's THugeFloatBase part, which is the object's own address for these classes.
void HugeLoad(THugeProcessor* processor, const THugeFloatBase* number) noexcept;  // push a copy
void HugeStorePop(THugeProcessor* processor, THugeFloatBase* number) noexcept;    // fstp
void HugeStore(THugeProcessor* processor, THugeFloatBase* number) noexcept;       // fst
void HugeExchange(THugeProcessor* processor, std::int32_t n) noexcept;            // fxch st(n)
// Copies the values of `count` numbers between cells of a variable block: the number whose
// address is at block + source + 8i is assigned to the one at block + target + 8i, for i from 0
// up (the order of the x87 back ends' byte copy).
void HugeCopyElements(THugeProcessor* processor, void* block, std::int32_t target, std::int32_t source,
                      std::int32_t count) noexcept;

}  // namespace zb
