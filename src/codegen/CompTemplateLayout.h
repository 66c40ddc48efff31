// Offsets shared by the operation templates (CompTemplates.S, assembled with the C
// preprocessor) and the C++ code that builds the data they address. Only plain
// #defines, so that the assembler can read this file; the C++ side ties every value
// to its struct member with static_asserts (CompRoutines.cpp, FracPixelRecord.h).
#pragma once

// The constant table. Every full frame loads its address into R13; templates reach
// constants and run-time routines only through [r13 + offset], so their bytes can be
// copied anywhere.
#define ZB_CONST_ZERO 0          /* single 0 */
#define ZB_CONST_HALF 4          /* single 0.5 */
#define ZB_CONST_ONE 8           /* single 1 */
#define ZB_CONST_TWO 12          /* single 2 */
#define ZB_CONST_LOG2E 16        /* extended log2 e (fldl2e) */
#define ZB_CONST_LN2 32          /* extended ln 2 (fldln2) */
#define ZB_CONST_LN2_HALF 48     /* extended ln 2 / 2 */
#define ZB_CONST_PI 64           /* extended pi (fldpi) */
#define ZB_CONST_MINUS_PI 80     /* extended -pi */
#define ZB_CONST_HALF_PI 96      /* extended pi / 2 */
#define ZB_CONST_MINUS_HALF_PI 112
#define ZB_CONST_CW_NEAREST 128  /* word 0x137F */
#define ZB_CONST_CW_DOWN 130     /* word 0x177F */
#define ZB_CONST_CW_UP 132       /* word 0x1B7F */
#define ZB_CONST_CW_CHOP 134     /* word 0x1F7F */
// Run-time routines (8-byte code addresses, System V calling convention).
#define ZB_RT_PRINT_COMPLEX 136
#define ZB_RT_PRINT_FLOAT 144
#define ZB_RT_PRINT_INT 152
#define ZB_RT_PRINT_BOOL 160
#define ZB_RT_PRINT_COLOR 168
#define ZB_RT_PRINT_STRING 176
#define ZB_RT_REPORT_MESSAGE 184
#define ZB_RT_RUNTIME_ERROR 192
#define ZB_RT_GRADIENT 200
#define ZB_RT_HSL_TO_RGB 208
#define ZB_RT_RGB_TO_HSL 216
#define ZB_RT_COMPOSE 224
#define ZB_RT_MERGE 232
#define ZB_CONST_TABLE_SIZE 240

// Pixel-record fields that templates read directly (the record is in RSI).
#define ZB_RECORD_INSIDE_MAPPER 320
#define ZB_RECORD_OUTSIDE_MAPPER 328
