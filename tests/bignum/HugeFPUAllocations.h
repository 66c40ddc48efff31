#pragma once

// Counting of operator new in a test binary (the replacement lives in HugeFPUAllocations.cpp,
// compiled into the bignum and codegen suites):
// the processor and its routines must not allocate after the processor has been created.
namespace zb::test {
void CountAllocations(bool on);
long AllocationCount();
}  // namespace zb::test
