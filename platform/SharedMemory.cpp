// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/SharedMemory.h"

#include "platform/TestHooks.h"

#include <atomic>
#include <cstring>
#include <new>

namespace plat {

// Blocks are aligned for cache-line sized records (the event ring keeps its two positions on
// separate lines), which the platform's own allocator also guarantees in practice.
static constexpr std::align_val_t kBlockAlignment{64};

// The handle is the address of this header. The bytes are a separate allocation, so data stays
// null for a block of 0 bytes.
struct GlobalBlock {
  std::size_t size = 0;
  std::uint32_t flags = 0;
  int locks = 0;
  void* data = nullptr;
};

namespace {
std::atomic<std::size_t> gLiveBlocks{0};

bool TakeAllocationAllowance() {
  // Loaded once into a local, so the null test and the call use the same pointer even if another
  // thread changes the hook between them.
  bool (*allow)() = TestHooks::sharedAlloc.load(std::memory_order_acquire);
  return allow == nullptr || allow();
}
}  // namespace

HGLOBAL GlobalAlloc(std::uint32_t flags, std::size_t bytes) {
  if (!TakeAllocationAllowance()) return nullptr;
  auto* block = new (std::nothrow) GlobalBlock;
  if (block == nullptr) return nullptr;
  block->size = bytes;
  block->flags = flags;
  if (bytes > 0) {
    block->data = ::operator new(bytes, kBlockAlignment, std::nothrow);
    // The header goes too, so a failed call leaves nothing behind and the live count untouched.
    if (block->data == nullptr) {
      delete block;
      return nullptr;
    }
    if (flags & GMEM_ZEROINIT) std::memset(block->data, 0, bytes);
  }
  gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* GlobalLock(HGLOBAL block) {
  if (block == nullptr || block->data == nullptr) return nullptr;
  ++block->locks;
  return block->data;
}

bool GlobalUnlock(HGLOBAL block) {
  if (block == nullptr || block->locks == 0) return false;
  --block->locks;
  // True while locks remain: after two locks the first unlock leaves 1 and gives true, the second
  // leaves 0 and gives false.
  return block->locks > 0;
}

HGLOBAL GlobalFree(HGLOBAL block) {
  if (block == nullptr) return block;
  // Must name the alignment that the allocation used. The lock count is not consulted, so
  // addresses from GlobalLock end here.
  if (block->data != nullptr) ::operator delete(block->data, kBlockAlignment);
  delete block;
  gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
  return nullptr;
}

std::size_t LiveGlobalBlocks() {
  return gLiveBlocks.load(std::memory_order_relaxed);
}

}  // namespace plat
