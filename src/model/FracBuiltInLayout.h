// Offsets shared by the built-in formulas' machine code (FracBuiltIn.S, assembled
// with the C preprocessor) and the C++ code that fills the data it reads. Only
// plain #defines, so that the assembler can read this file; FracBuiltIn.cpp ties
// every value to the pixel record (FracPixelRecord.h) and to the instance block
// with static_asserts.
#pragma once

// Pixel-record fields (the record is in RSI).
#define ZB_BI_PERIODICITY_START 160
#define ZB_BI_PERIODICITY_MASK 164
#define ZB_BI_PERIODICITY_COUNTDOWN 168
#define ZB_BI_PERIODICITY_RELOAD 176
#define ZB_BI_PERIODICITY_LIMIT 180
#define ZB_BI_SCRATCH 184
#define ZB_BI_MAX_ITER 208
#define ZB_BI_NUM_ITER 212
#define ZB_BI_INSIDE_INIT 216
#define ZB_BI_INSIDE_LOOP 224
#define ZB_BI_INSIDE_FINAL 232
#define ZB_BI_OUTSIDE_INIT 240
#define ZB_BI_OUTSIDE_LOOP 248
#define ZB_BI_OUTSIDE_FINAL 256
#define ZB_BI_FORMULA_BLOCK 280
#define ZB_BI_STOP 348
// Precision parts: Z, SavedZ and Pixel (real part; the imaginary part follows
// one element later: 8 bytes at double, 16 at extended precision).
#define ZB_BI_DOUBLE_Z 368
#define ZB_BI_DOUBLE_SAVED_Z 384
#define ZB_BI_DOUBLE_PIXEL 400
#define ZB_BI_EXTENDED_Z 368
#define ZB_BI_EXTENDED_SAVED_Z 400
#define ZB_BI_EXTENDED_PIXEL 432

// The 128-byte instance block of a built-in formula (RDI while the routine runs).
// Double precision: start or seed at 0 (re, im: two doubles), start squared at 16.
// Extended precision: 80-bit values in 16-byte slots: start or seed at 0 and 16,
// start squared at 32 and 48. Both: the bailout at 64 (a double, or an 80-bit
// value), the upper 32 bits of the bailout as a double at 80, and the address of
// the precision's template constant table (the colorings' routines need it in
// R13) at 96. Extended precision: at 112 the escape threshold M as an 80-bit
// value, the least |z|^2 that rounds to a double whose upper 32 bits exceed the
// bailout's (when the bailout is below infinity).
#define ZB_BI_BLOCK_START 0
#define ZB_BI_BLOCK_DOUBLE_START_SQUARED 16
#define ZB_BI_BLOCK_DOUBLE_NEAR 32
#define ZB_BI_BLOCK_EXTENDED_START_SQUARED 32
#define ZB_BI_BLOCK_BAILOUT 64
#define ZB_BI_BLOCK_BAILOUT_HIGH 80
#define ZB_BI_BLOCK_CONSTANTS 96
#define ZB_BI_BLOCK_EXTENDED_THRESHOLD 112
#define ZB_BI_BLOCK_SIZE 128
