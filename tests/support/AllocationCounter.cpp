// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {
// Counters alive on this thread. It is a number and not a flag so that nested counters work: the
// inner one's end leaves the outer one counting.
thread_local int tCounters = 0;
thread_local std::size_t tAllocations = 0;

void* CountedAlloc(std::size_t size) noexcept {
  // Counted before malloc runs, so a request that fails counts too.
  if (tCounters > 0) ++tAllocations;
  // malloc(0) may return null, which the throwing forms below would take for exhausted memory.
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

namespace testsupport {

// The running total is never reset; each counter subtracts its own start. With starts 5 and 8 and
// a total of 10, they report 5 and 2.
ThreadAllocationCounter::ThreadAllocationCounter() : start_(tAllocations) {
  ++tCounters;
}
ThreadAllocationCounter::~ThreadAllocationCounter() {
  --tCounters;
}
std::size_t ThreadAllocationCounter::Count() const {
  return tAllocations - start_;
}

}  // namespace testsupport

void* operator new(std::size_t size) {
  if (void* p = CountedAlloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = CountedAlloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAlloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAlloc(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
