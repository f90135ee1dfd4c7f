// SPDX-License-Identifier: GPL-2.0-or-later
#include "testing/Seams.h"

#include <atomic>
#include <utility>

#include "platform/TestHooks.h"

namespace plat {

namespace {
// Successful allocations still allowed before failures begin; -1 means no limit.
std::atomic<long> gAllocationsLeft{-1};

bool TakeAllocationAllowance() {
  long left = gAllocationsLeft.load(std::memory_order_relaxed);
  // With 2 left, two calls take it to 1 and 0, and the third fails. A lost exchange reloads left,
  // so the loop decides again on the current count.
  while (left >= 0) {
    if (left == 0) return false;
    if (gAllocationsLeft.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) break;
  }
  return true;
}
}  // namespace

void SetTickCountSource(std::function<std::uint32_t()> source) {
  TestHooks::tickCount = std::move(source);
}

void FailGlobalAllocAfter(long blocks) {
  // Stored before the hook's release store, so a thread that acquires the hook sees this count.
  gAllocationsLeft.store(blocks < 0 ? -1 : blocks, std::memory_order_relaxed);
  TestHooks::sharedAlloc.store(blocks < 0 ? nullptr : &TakeAllocationAllowance,
                               std::memory_order_release);
}

void TriggerForTest(TTimer& timer) {
  TestHooks::FireTimer(timer);
}

}  // namespace plat
