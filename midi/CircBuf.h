// SPDX-License-Identifier: GPL-2.0-or-later
// Shared memory for everything the MIDI driver or the driver callback touches, and the event
// ring that carries received driver messages from the driver callback (the one producer, on
// the MIDI service's thread) to the input port (the one consumer, on the GUI thread).
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/MidiService.h"
#include "platform/SharedMemory.h"

// A new zero-filled block of `bytes` bytes, locked until SharedFree: its address, with its
// handle in `handle`; null (and nothing kept) when no block can be had. 0 bytes gives null.
void* SharedAlloc(std::uint16_t bytes, plat::HGLOBAL& handle);
// Unlocks and frees a block from SharedAlloc. A null handle is ignored.
void SharedFree(plat::HGLOBAL handle);
// As SharedAlloc, but the address is aligned to `alignment` (a power of two) inside a block
// large enough for `bytes` bytes from there; the handle frees the whole block.
void* SharedAllocAligned(std::size_t bytes, std::size_t alignment, plat::HGLOBAL& handle);

// One received driver message. A slot stands for a system-exclusive buffer exactly when
// LongHeader is not null.
struct TEventSlot {
  std::uint32_t Stamp = 0;              // driver time stamp: ms since the port started receiving
  std::uint32_t ShortMessage = 0;       // packed short message (status in bits 0-7); 0 for sysex
  plat::MIDIHDR* LongHeader = nullptr;  // the filled buffer the driver returned; null if short
  // For a timing clock: when the driver callback took it, in nanoseconds of the monotonic
  // clock, which the driver's millisecond stamp is too coarse to give; 0 for anything else.
  // The delayed beat note counts from it.
  std::int64_t ClockArrivalNs = 0;
  // What the clock input's real-time handler decided for the message (see midiInMessageTag);
  // 0 where none decided.
  std::uint32_t Tag = 0;
};
// The slot holds a header address, the clock's arrival and the tag, so on a 64-bit system it
// is 32 bytes, not 12.
static_assert(sizeof(TEventSlot) == 32, "a slot is four words: an address, an arrival, a tag");
static_assert(std::is_trivially_copyable_v<TEventSlot>);

// The slot block is one shared block, whose size is a 16-bit number of bytes.
inline constexpr std::uint16_t kMaxRingSlots = 65535 / sizeof(TEventSlot);

// A fixed-size single-producer single-consumer ring in one shared block, slots in another.
// The filled slots are the Filled slots from TakeSlot onwards, wrapping at SlotsEnd.
// The producer stores a slot before it raises Filled (release) and the consumer reads a slot
// only after it has seen Filled above 0 (acquire), so a slot is never read half-written; the
// consumer lowers Filled (release) only after it has copied the slot out, so the producer
// never overwrites a slot being read. PutSlot and TakeSlot live on cache lines of their own
// so the two threads do not fight over one line.
struct TEventRing {
  plat::HGLOBAL RingMem = nullptr;   // this record's own block
  plat::HGLOBAL SlotsMem = nullptr;  // the slot block
  TEventSlot* FirstSlot = nullptr;
  TEventSlot* SlotsEnd = nullptr;  // FirstSlot + SlotCount
  std::uint16_t SlotCount = 0;
  alignas(64) std::atomic<std::uint16_t> Filled{0};  // changed by both sides, by RMW only
  alignas(64) TEventSlot* PutSlot = nullptr;         // producer only
  alignas(64) TEventSlot* TakeSlot = nullptr;        // consumer only
#ifndef NDEBUG
  // Debug builds count the threads inside each side: more than one at a time breaks the ring's
  // single-producer single-consumer promise (see TRingRole).
  mutable std::atomic<int> ProducersInside{0};
  mutable std::atomic<int> ConsumersInside{0};
#endif
};
static_assert(std::atomic<std::uint16_t>::is_always_lock_free, "the callback may not lock");
// The record is built in place in a shared block and simply freed with it.
static_assert(std::is_trivially_destructible_v<TEventRing>);

// A debug-only check that one side of the ring is used by one thread at a time: made at the
// start of each producer-side or consumer-side call on `inside` (the ring's ProducersInside or
// ConsumersInside), it stops the program when another thread is inside the same side. Never
// locks, never allocates; in release builds it is nothing.
class TRingRole {
 public:
#ifdef NDEBUG
  explicit TRingRole(const TEventRing*, bool /*producer*/) {}
#else
  TRingRole(const TEventRing* ring, bool producer)
      : inside_(ring == nullptr ? nullptr
                                : (producer ? &ring->ProducersInside : &ring->ConsumersInside)) {
    if (inside_ != nullptr) {
      [[maybe_unused]] const int before = inside_->fetch_add(1, std::memory_order_acq_rel);
      assert(before == 0 && "two threads on one side of a single-producer single-consumer ring");
    }
  }
  ~TRingRole() {
    if (inside_ != nullptr) inside_->fetch_sub(1, std::memory_order_acq_rel);
  }
  TRingRole(const TRingRole&) = delete;
  TRingRole& operator=(const TRingRole&) = delete;

 private:
  std::atomic<int>* inside_;
#endif
};

// GUI thread, while no callback can reach the ring. A new empty ring of `slots` slots, or
// null for 0 slots, more than kMaxRingSlots, or no memory (then nothing is kept).
TEventRing* RingCreate(std::uint16_t slots);
// GUI thread, after the device is closed. Frees the ring; slots still filled are discarded
// and the headers they name are not touched. Null is ignored.
void RingDestroy(TEventRing* ring);

// Consumer side only. Copies the oldest slot to `slot` and returns true; false (and `slot`
// untouched) when the ring is empty or null. The ring is not changed.
bool RingPeek(const TEventRing* ring, TEventSlot& slot);
// Consumer side only. Removes the oldest slot; false when the ring is empty or null.
bool RingDrop(TEventRing* ring);
// Either side. Slots filled now; the producer may raise it at any moment.
inline std::uint16_t RingFilled(const TEventRing* ring) {
  return ring == nullptr ? 0 : ring->Filled.load(std::memory_order_acquire);
}
// The producer's RingPut lives with the driver callback, in MidiCallback.h.
