// SPDX-License-Identifier: GPL-2.0-or-later
#include "midi/CircBuf.h"

#include <limits>
#include <memory>
#include <new>

namespace {

// Movable, zero-filled and shareable: the flags the driver-facing blocks have always used.
constexpr std::uint32_t kSharedFlags =
    plat::GMEM_DDESHARE | plat::GMEM_ZEROINIT | plat::GMEM_MOVEABLE;

}  // namespace

void* SharedAlloc(std::uint16_t bytes, plat::HGLOBAL& handle) {
  handle = plat::GlobalAlloc(kSharedFlags, bytes);
  if (handle == nullptr) return nullptr;
  void* address = plat::GlobalLock(handle);
  if (address == nullptr) {
    // A block that cannot be locked has no address to hand out, so it is freed here and the handle
    // cleared; a caller that sees null has nothing to release.
    plat::GlobalFree(handle);
    handle = nullptr;
  }
  return address;
}

void SharedFree(plat::HGLOBAL handle) {
  if (handle == nullptr) return;
  plat::GlobalUnlock(handle);
  plat::GlobalFree(handle);
}

void* SharedAllocAligned(std::size_t bytes, std::size_t alignment, plat::HGLOBAL& handle) {
  handle = nullptr;
  // Padding for the worst case: 100 bytes aligned to 64 ask for 163, since the first aligned
  // address may lie up to 63 bytes in.
  const std::size_t total = bytes + alignment - 1;
  // The 16-bit limit applies to the padded total. The largest ring still fits: 2047 slots of 32
  // bytes are 65504, plus 7 for 8-byte alignment.
  if (bytes == 0 || total > std::numeric_limits<std::uint16_t>::max()) return nullptr;
  void* block = SharedAlloc(static_cast<std::uint16_t>(total), handle);
  if (block == nullptr) return nullptr;
  std::size_t space = total;
  return std::align(alignment, bytes, block, space);
}

TEventRing* RingCreate(std::uint16_t slots) {
  if (slots == 0 || slots > kMaxRingSlots) return nullptr;

  plat::HGLOBAL ringMem = nullptr;
  void* record = SharedAllocAligned(sizeof(TEventRing), alignof(TEventRing), ringMem);
  if (record == nullptr) return nullptr;

  plat::HGLOBAL slotsMem = nullptr;
  void* slotBlock =
      SharedAllocAligned(std::size_t{slots} * sizeof(TEventSlot), alignof(TEventSlot), slotsMem);
  if (slotBlock == nullptr) {
    SharedFree(ringMem);
    return nullptr;
  }

  auto* first = static_cast<TEventSlot*>(slotBlock);
  std::uninitialized_value_construct_n(first, slots);
  auto* ring = ::new (record) TEventRing;
  ring->RingMem = ringMem;
  ring->SlotsMem = slotsMem;
  ring->FirstSlot = first;
  ring->SlotsEnd = first + slots;
  ring->SlotCount = slots;
  // Both positions start equal, and they meet again when the ring is full; only Filled tells the
  // two apart, so every slot can be used.
  ring->PutSlot = first;
  ring->TakeSlot = first;
  return ring;
}

void RingDestroy(TEventRing* ring) {
  if (ring == nullptr) return;
  // The record lives in its own block, so read the handles before that block goes.
  plat::HGLOBAL slotsMem = ring->SlotsMem;
  plat::HGLOBAL ringMem = ring->RingMem;
  SharedFree(slotsMem);
  SharedFree(ringMem);
}

bool RingPeek(const TEventRing* ring, TEventSlot& slot) {
  const TRingRole consumer(ring, false);
  if (ring == nullptr || ring->Filled.load(std::memory_order_acquire) == 0) return false;
  slot = *ring->TakeSlot;
  return true;
}

// TMidiInput::TakeEvent calls this only once the peeked event is complete, so a failure before
// that leaves the slot at the head for another try.
bool RingDrop(TEventRing* ring) {
  const TRingRole consumer(ring, false);
  if (ring == nullptr || ring->Filled.load(std::memory_order_acquire) == 0) return false;
  TEventSlot* next = ring->TakeSlot + 1;
  // With 4 slots, dropping index 3 makes next equal SlotsEnd, so TakeSlot returns to index 0.
  ring->TakeSlot = next == ring->SlotsEnd ? ring->FirstSlot : next;
  // Release: the slot was copied out before the producer may fill it again.
  ring->Filled.fetch_sub(1, std::memory_order_release);
  return true;
}
