#pragma once

// Counting of operator new in the bignum test binary (the replacement lives in HugeFPUTest.cpp):
// the processor and its routines must not allocate after the processor has been created.
namespace zb::test {
void CountAllocations(bool on);
long AllocationCount();
}  // namespace zb::test
