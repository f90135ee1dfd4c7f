// SPDX-License-Identifier: GPL-2.0-or-later
// Counts the heap allocations that the calling thread makes while a counter is alive. Linking
// this unit replaces the global allocation functions (every unaligned form together, so that
// whatever allocates a block frees it through the same pair, as the sanitizers check): the one
// way to see an allocation that a library call makes behind our back.
#pragma once

#include <cstddef>

namespace testsupport {

class ThreadAllocationCounter {
 public:
  ThreadAllocationCounter();
  ~ThreadAllocationCounter();
  ThreadAllocationCounter(const ThreadAllocationCounter&) = delete;
  ThreadAllocationCounter& operator=(const ThreadAllocationCounter&) = delete;

  // Allocations made by this thread since the counter was made.
  std::size_t Count() const;

 private:
  std::size_t start_;
};

}  // namespace testsupport
