#pragma once

// The arbitrary-precision routines that compiled code calls: the cell moves of the back end and
// one routine per operation template that involves real numbers, named after its template, each
// with the meaning and the operand order of the template's x87 code, working on the stack of the
// thread's THugeProcessor. The code generator's template list (codegen/CompTemplateList.h) says
// which templates call these routines and names each routine of ZB_HUGE_TEMPLATE_ROUTINES once.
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
// The operand is the calling code's EAX (ESI in the call): the integer of IntToComplex and
// IntToFloat, the boolean in its low bit for BoolToComplex and BoolToFloat, ignored by every
// other routine. The result goes to EAX: the int32 of the conversions FloatFloor, FloatCeil,
// FloatRound and FloatTrunc and 0 or 1 for the complex and float comparisons; every other routine
// returns its operand, so EAX survives the call.
//
// Templates whose x87 code works on real operands in x87 registers (print, the color templates)
// use the transfer routines instead: PopToTransferN pops N registers into the processor's
// transfer area (st(0) to slot 0, st(1) to slot 1, ...: extended values, 16 bytes apart, at
// [rbp + kHugeTransferOffset]), which the back end then loads with fld tbyte, the last slot
// first, before the x87 code; PushFromTransfer pushes the float result that x87 code stored into
// slot 0.
//
// atan2 (ComplexAtan2) follows the x87 template's rules on the axes (atan2 of 0 + 0i is -pi/2,
// of -1 + 0i is -pi) and is the number classes' two-argument arc tangent elsewhere.
//
// Deviations from the x87 templates, all at arbitrary precision only:
//  - the zero tests of the powers (ComplexPower..., FloatPower...) are exact: the base, or both
//    its parts, zero;
//  - conversions to int (ComplexFloor to ComplexRound, FloatFloor to FloatTrunc) saturate to
//    0x7FFFFFFF / 0x80000000 by sign and give 0 for NaN, where the x87 unit gives 0x80000000;
//  - float % (FloatModulo...) reduces completely for quotients below 2^2048 (the x87 fprem
//    leaves a partial remainder beyond 2^63) and NaN for a zero divisor;
//  - divisions are correctly rounded operations (complex ones keep the single reciprocal);
//    the hyperbolic functions, asinh, acosh, atanh, the complex tangents, logarithm and inverse
//    functions use exact identities where the x87 formulas cancel (near zero, near |z| = 1, far
//    from the origin); the values, branches included, are those of the x87 formulas.
//
// No routine uses stack registers beyond its operands and result: temporaries are the
// processor's work numbers, so every routine fits the "extra registers" budget of the code
// generator's stack analysis (which may still reserve the budget of the x87 templates).

#include <cstdint>

#include "bignum/HugeFPU.h"

namespace zb {

using THugeRoutine = std::int32_t (*)(THugeProcessor* processor, std::int32_t operand) noexcept;

// The template routines by template name.
// clang-format off
#define ZB_HUGE_TEMPLATE_ROUTINES(X) \
  X(Reset) X(ComplexZero) X(ComplexOne) X(ComplexDuplicate) X(ComplexDrop) X(ComplexAdd) \
  X(ComplexSubtractLeftTop) X(ComplexSubtractRightTop) X(ComplexMultiply) X(ComplexDivideLeftTop) \
  X(ComplexDivideRightTop) X(ComplexPowerLeftTop) X(ComplexPowerRightTop) X(ComplexNegate) X(ComplexSin) \
  X(ComplexAsin) X(ComplexSinh) X(ComplexAsinh) X(ComplexCos) X(ComplexAcos) X(ComplexCosh) \
  X(ComplexAcosh) X(ComplexTan) X(ComplexAtan) X(ComplexTanh) X(ComplexAtanh) X(ComplexCotan) \
  X(ComplexCotanh) X(ComplexSqr) X(ComplexDouble) X(ComplexMulI) X(ComplexMulMinusI) X(ComplexCube) \
  X(ComplexFourth) X(ComplexSqrt) X(ComplexLog) X(ComplexExp) X(ComplexAbs) X(ComplexCabsFloat) \
  X(ComplexCabs) X(ComplexModulus) X(ComplexRecip) X(ComplexConj) X(ComplexReal) X(ComplexImag) \
  X(ComplexFlip) X(ComplexFloor) X(ComplexCeil) X(ComplexTrunc) X(ComplexRound) X(ComplexAtan2) \
  X(ComplexEqual) X(ComplexNotEqual) X(ComplexLess) X(ComplexLessEqual) X(ComplexGreater) \
  X(ComplexGreaterEqual) X(FloatZero) X(FloatOne) X(FloatDuplicate) X(FloatDrop) X(FloatAdd) \
  X(FloatSubtractLeftTop) X(FloatSubtractRightTop) X(FloatMultiply) X(FloatDivideLeftTop) \
  X(FloatDivideRightTop) X(FloatModuloLeftTop) X(FloatModuloRightTop) X(FloatPowerLeftTop) \
  X(FloatPowerRightTop) X(FloatNegate) X(FloatSin) X(FloatAsin) X(FloatSinh) X(FloatAsinh) X(FloatCos) \
  X(FloatAcos) X(FloatCosh) X(FloatAcosh) X(FloatTan) X(FloatAtan) X(FloatTanh) X(FloatAtanh) \
  X(FloatCotan) X(FloatCotanh) X(FloatSqr) X(FloatDouble) X(FloatMulI) X(FloatMulMinusI) X(FloatCube) \
  X(FloatFourth) X(FloatSqrt) X(FloatLog) X(FloatExp) X(FloatAbs) X(FloatRecip) X(FloatFloor) \
  X(FloatCeil) X(FloatRound) X(FloatTrunc) X(FloatEqual) X(FloatNotEqual) X(FloatTopLess) \
  X(FloatTopLessEqual) X(FloatTopGreater) X(FloatTopGreaterEqual) X(ComplexTimesFloatComplexTop) \
  X(ComplexTimesFloatFloatTop) X(ComplexPlusFloatComplexTop) X(ComplexPlusFloatFloatTop) \
  X(ComplexMinusFloatComplexTop) X(FloatMinusComplexFloatTop) X(FloatMinusComplexComplexTop) \
  X(ComplexMinusFloatFloatTop) X(ComplexByFloatComplexTop) X(ComplexByFloatFloatTop) X(FloatToComplex) \
  X(IntToComplex) X(IntToFloat) X(BoolToComplex) X(BoolToFloat)
// clang-format on

namespace hugetemplate {

#define ZB_DECLARE_HUGE_TEMPLATE_ROUTINE(name) \
  std::int32_t name(THugeProcessor* processor, std::int32_t operand) noexcept;
ZB_HUGE_TEMPLATE_ROUTINES(ZB_DECLARE_HUGE_TEMPLATE_ROUTINE)
#undef ZB_DECLARE_HUGE_TEMPLATE_ROUTINE

std::int32_t PopToTransfer1(THugeProcessor* processor, std::int32_t operand) noexcept;
std::int32_t PopToTransfer2(THugeProcessor* processor, std::int32_t operand) noexcept;
std::int32_t PopToTransfer3(THugeProcessor* processor, std::int32_t operand) noexcept;
std::int32_t PopToTransfer4(THugeProcessor* processor, std::int32_t operand) noexcept;
std::int32_t PushFromTransfer(THugeProcessor* processor, std::int32_t operand) noexcept;

}  // namespace hugetemplate

#define ZB_COUNT_HUGE_TEMPLATE_ROUTINE(name) +1
inline constexpr int kHugeTemplateRoutineCount = 0 ZB_HUGE_TEMPLATE_ROUTINES(ZB_COUNT_HUGE_TEMPLATE_ROUTINE);
#undef ZB_COUNT_HUGE_TEMPLATE_ROUTINE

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
