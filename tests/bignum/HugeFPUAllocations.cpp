#include "bignum/HugeFPUAllocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Allocation counting for the whole test binary: while a test sets the flag, every operator new
// is counted (the processor promises not to allocate after construction).
namespace {
std::atomic<bool> gCountAllocations{false};
std::atomic<long> gAllocations{0};

void* CountedAllocate(std::size_t size) {
  if (gCountAllocations.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
}  // namespace

void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace zb::test {
void CountAllocations(bool on) { gCountAllocations.store(on, std::memory_order_relaxed); }
long AllocationCount() { return gAllocations.load(std::memory_order_relaxed); }
}  // namespace zb::test
