// SPDX-License-Identifier: GPL-2.0-or-later
// Shared blocks, the driver buffer owner and the event ring, alone and under two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <random>
#include <thread>

#include "midi/CircBuf.h"
#include "midi/MidiCallback.h"
#include "midi/MidiType.h"
#include "support/MidiTestSupport.h"
#include "testing/Seams.h"

namespace {

using RingTest = miditest::PortFixture;

// Each field is derived from `n`, so a slot put together from two different writes can't pass for
// a good one. For n = 5 the stamp is 5, the short message 16 and the header address 384. The added
// 64 keeps the address non-null even for n = 0. These addresses point at nothing real and must
// never be dereferenced.
TEventSlot Slot(std::uint32_t n) {
  TEventSlot s;
  s.Stamp = n;
  s.ShortMessage = n * 3 + 1;
  s.LongHeader =
      (n % 5 == 0) ? reinterpret_cast<plat::MIDIHDR*>(std::uintptr_t{n} * 64 + 64) : nullptr;
  return s;
}

// Builds the wanted slot again from `n` instead of keeping a copy. The checks don't abort, so one
// bad slot reports every field that differs.
void ExpectSlot(const TEventSlot& got, std::uint32_t n) {
  const TEventSlot want = Slot(n);
  EXPECT_EQ(got.Stamp, want.Stamp);
  EXPECT_EQ(got.ShortMessage, want.ShortMessage);
  EXPECT_EQ(got.LongHeader, want.LongHeader);
}

TEST_F(RingTest, SharedBlocksAreZeroFilledAndGiveNothingForZeroBytesOrNoMemory) {
  plat::HGLOBAL handle = nullptr;
  auto* bytes = static_cast<std::uint8_t*>(SharedAlloc(300, handle));
  ASSERT_NE(bytes, nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(std::all_of(bytes, bytes + 300, [](std::uint8_t b) { return b == 0; }));
  SharedFree(handle);

  const std::size_t live = plat::LiveGlobalBlocks();
  EXPECT_EQ(SharedAlloc(0, handle), nullptr);
  // `handle` still held the value of the block freed above, so null here shows that the refused
  // call itself cleared it.
  EXPECT_EQ(handle, nullptr);
  plat::FailGlobalAllocAfter(0);
  EXPECT_EQ(SharedAlloc(16, handle), nullptr);
  plat::FailGlobalAllocAfter(-1);
  EXPECT_EQ(plat::LiveGlobalBlocks(), live);
  SharedFree(nullptr);
  RingDestroy(nullptr);
  EXPECT_EQ(plat::LiveGlobalBlocks(), live);
}

TEST_F(RingTest, OneSlotRingHoldsOneAndRefusesTheSecond) {
  TEventRing* ring = RingCreate(1);
  ASSERT_NE(ring, nullptr);
  EXPECT_TRUE(RingPut(ring, Slot(1)));
  EXPECT_FALSE(RingPut(ring, Slot(2)));
  TEventSlot got;
  ASSERT_TRUE(RingPeek(ring, got));
  ExpectSlot(got, 1);
  EXPECT_TRUE(RingDrop(ring));
  EXPECT_EQ(RingFilled(ring), 0);
  EXPECT_TRUE(RingPut(ring, Slot(3)));
  // With one slot each put wraps straight back to the start, so the put position is the same
  // whether the ring is full or empty. Only the filled count tells the two apart.
  EXPECT_EQ(ring->PutSlot, ring->FirstSlot);
  ASSERT_TRUE(RingPeek(ring, got));
  ExpectSlot(got, 3);
  RingDestroy(ring);
}

TEST_F(RingTest, FullRingStandsAtTheFirstSlotAndEmptiesInOrder) {
  constexpr std::uint16_t n = 7;
  TEventRing* ring = RingCreate(n);
  ASSERT_NE(ring, nullptr);
  for (std::uint32_t i = 0; i < n; ++i) ASSERT_TRUE(RingPut(ring, Slot(i)));
  EXPECT_EQ(RingFilled(ring), n);
  // Seven puts into seven slots bring the put position round to the start, where the take position
  // still stands. The same two equalities hold again once the ring is empty.
  EXPECT_EQ(ring->PutSlot, ring->FirstSlot);
  EXPECT_EQ(ring->TakeSlot, ring->FirstSlot);
  EXPECT_FALSE(RingPut(ring, Slot(99)));  // the oldest stay, the newest is lost
  for (std::uint32_t i = 0; i < n; ++i) {
    TEventSlot got;
    ASSERT_TRUE(RingPeek(ring, got));
    ExpectSlot(got, i);
    ASSERT_TRUE(RingDrop(ring));
  }
  EXPECT_EQ(ring->PutSlot, ring->FirstSlot);
  EXPECT_EQ(ring->TakeSlot, ring->FirstSlot);
  RingDestroy(ring);
}

TEST_F(RingTest, InterleavedPutsAndDropsKeepOrderAcrossEveryWrap) {
  TEventRing* ring = RingCreate(5);
  ASSERT_NE(ring, nullptr);
  std::deque<std::uint32_t> model;
  // The fixed seed gives the same run of puts and drops each time, so a failure can be repeated.
  std::mt19937 random(42);
  std::uint32_t next = 0;
  for (int step = 0; step < 5000; ++step) {
    if (random() % 2 == 0) {
      const bool stored = RingPut(ring, Slot(next));
      ASSERT_EQ(stored, model.size() < 5);
      if (stored) model.push_back(next);
      // Counts on even after a refused put, so each number is offered once. A refused slot that
      // got into the ring anyway would show up as a number the model doesn't hold.
      ++next;
    } else {
      TEventSlot got;
      const bool had = RingPeek(ring, got);
      ASSERT_EQ(had, !model.empty());
      if (had) {
        ExpectSlot(got, model.front());
        model.pop_front();
      }
      // The peek only copied the slot, and the drop is what removes it. On an empty ring both must
      // answer false.
      ASSERT_EQ(RingDrop(ring), had);
    }
    ASSERT_EQ(RingFilled(ring), model.size());
  }
  RingDestroy(ring);
}

TEST_F(RingTest, PeekAndDropOnAnEmptyRingChangeNothing) {
  TEventRing* ring = RingCreate(3);
  ASSERT_NE(ring, nullptr);
  // Filled beforehand with known values (stamp 8, short message 25, null header), so that a failed
  // peek writing to its output would be noticed.
  TEventSlot untouched = Slot(8);
  EXPECT_FALSE(RingPeek(ring, untouched));
  ExpectSlot(untouched, 8);
  EXPECT_FALSE(RingDrop(ring));
  EXPECT_EQ(RingFilled(ring), 0);
  EXPECT_EQ(ring->TakeSlot, ring->FirstSlot);
  RingDestroy(ring);
}

TEST_F(RingTest, CreateRefusesZeroTooManyAndNoMemoryKeepingNothing) {
  EXPECT_EQ(RingCreate(0), nullptr);
  EXPECT_EQ(RingCreate(kMaxRingSlots + 1), nullptr);
  TEventRing* largest = RingCreate(kMaxRingSlots);
  ASSERT_NE(largest, nullptr);
  // `SlotsEnd` stands one past the last slot, so the difference is the capacity itself.
  EXPECT_EQ(largest->SlotsEnd - largest->FirstSlot, kMaxRingSlots);
  RingDestroy(largest);

  const std::size_t live = plat::LiveGlobalBlocks();
  for (long allowed : {0L, 1L}) {  // no record; record but no slot block
    plat::FailGlobalAllocAfter(allowed);
    EXPECT_EQ(RingCreate(10), nullptr);
    plat::FailGlobalAllocAfter(-1);
    // When the second allocation fails, the record from the first must be given back. A leaked one
    // would raise this count.
    EXPECT_EQ(plat::LiveGlobalBlocks(), live);
  }
}

TEST_F(RingTest, CreateAndDestroyManyTimesLeavesNothing) {
  // The fixture checks the block count at the end.
  for (int i = 0; i < 1000; ++i) {
    // Capacities run from 1 to 600 and start over: i = 599 gives 600, i = 600 gives 1.
    TEventRing* ring = RingCreate(static_cast<std::uint16_t>(1 + i % 600));
    ASSERT_NE(ring, nullptr);
    // The ring is destroyed with this slot still inside. Where `i` is a multiple of 5 the slot
    // carries a made-up header address, so the test relies on `RingDestroy` neither following nor
    // freeing it.
    RingPut(ring, Slot(static_cast<std::uint32_t>(i)));
    RingDestroy(ring);
  }
}

TEST_F(RingTest, BufferOfZeroBytesOwnsNothing) {
  const std::size_t live = plat::LiveGlobalBlocks();
  {
    // The inner scope runs the destructor before the last count is taken.
    TMyMidiHdr buffer(0);
    EXPECT_EQ(buffer.HeaderMem, nullptr);
    EXPECT_EQ(buffer.Header, nullptr);
    EXPECT_EQ(buffer.DataMem, nullptr);
    EXPECT_EQ(buffer.DataBlock, nullptr);
    EXPECT_EQ(plat::LiveGlobalBlocks(), live);
  }
  EXPECT_EQ(plat::LiveGlobalBlocks(), live);
}

TEST_F(RingTest, BufferOf200BytesHasAReadyHeader) {
  TMyMidiHdr buffer(200);
  ASSERT_NE(buffer.Header, nullptr);
  ASSERT_NE(buffer.DataBlock, nullptr);
  EXPECT_EQ(buffer.Header->dwBufferLength, 200u);
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(buffer.Header->lpData), buffer.DataBlock);
  EXPECT_EQ(buffer.Header->dwBytesRecorded, 0u);
  EXPECT_EQ(buffer.Header->dwFlags, 0u);
  EXPECT_EQ(buffer.Header->dwUser, 0u);
  EXPECT_TRUE(
      std::all_of(buffer.DataBlock, buffer.DataBlock + 200, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(RingTest, BufferWithoutMemoryRaisesAndKeepsNothing) {
  const std::size_t live = plat::LiveGlobalBlocks();
  for (long allowed : {0L, 1L}) {  // no header; header but no data block
    plat::FailGlobalAllocAfter(allowed);
    // An object whose constructor throws never has its own destructor run, so a header block
    // already obtained must be released on the way out.
    EXPECT_THROW(TMyMidiHdr buffer(100), std::bad_alloc);
    plat::FailGlobalAllocAfter(-1);
    EXPECT_EQ(plat::LiveGlobalBlocks(), live);
  }
}

// One producer thread and one consumer push millions of slots through a small ring; every
// slot must come out once, whole and in order, across every wrap. Run it under TSan too.
TEST_F(RingTest, ProducerAndConsumerThreadsKeepOrderAndContent) {
#if defined(__SANITIZE_THREAD__)
  constexpr std::uint32_t kCount = 1'000'000;
#else
  constexpr std::uint32_t kCount = 3'000'000;
#endif
  // A small ring forces many wraps: 3,000,000 slots go round 64 places 46,875 times.
  TEventRing* ring = RingCreate(64);
  ASSERT_NE(ring, nullptr);

  std::thread producer([ring] {
    // `i` moves on only after a successful put, so a slot refused by a full ring is offered again
    // and none is skipped.
    for (std::uint32_t i = 0; i < kCount;) {
      if (RingPut(ring, Slot(i))) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });

  std::uint32_t expected = 0;
  // Mismatches are counted and checked once at the end, so a broken ring doesn't flood the output
  // with millions of failures.
  std::uint32_t mismatches = 0;
  while (expected < kCount) {
    TEventSlot got;
    if (!RingPeek(ring, got)) {
      std::this_thread::yield();
      continue;
    }
    const TEventSlot want = Slot(expected);
    if (got.Stamp != want.Stamp || got.ShortMessage != want.ShortMessage ||
        got.LongHeader != want.LongHeader) {
      ++mismatches;
    }
    ASSERT_TRUE(RingDrop(ring));
    ++expected;
  }
  // The producer must have left its last `RingPut` before the ring is counted and destroyed.
  producer.join();
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(RingFilled(ring), 0);
  RingDestroy(ring);
}

TEST(MidiTypeTest, FilterSetIsOneByteWithABitPerMember) {
  EXPECT_EQ(TMidiMsgFilter{}.Bits(), 0);
  EXPECT_EQ((TMidiMsgFilter{msgActiveSensing}).Bits(), 1);
  EXPECT_EQ((TMidiMsgFilter{msgMidiTimeCode}).Bits(), 2);
  EXPECT_EQ((TMidiMsgFilter{msgActiveSensing, msgMidiTimeCode}).Bits(), 3);
  TMidiMsgFilter f = TMidiMsgFilter::FromBits(3);
  // Taking bit 1 out of 3 leaves 2, the time code member alone.
  f.Exclude(msgActiveSensing);
  EXPECT_FALSE(f.Contains(msgActiveSensing));
  EXPECT_TRUE(f.Contains(msgMidiTimeCode));
  EXPECT_EQ(f, TMidiMsgFilter{msgMidiTimeCode});
}

}  // namespace

#ifndef NDEBUG
// Debug builds check the ring's promise of one thread per side: a second thread inside the
// producer or the consumer side (stood for here by a side already marked as entered) stops the
// program at once instead of corrupting the ring unseen.
TEST(RingRoleDeathTest, SecondThreadOnOneSideStopsTheProgram) {
  // In this style the child process runs the test again from its start instead of going on from a
  // fork in the middle.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TEventRing* ring = RingCreate(4);
  ASSERT_NE(ring, nullptr);
  TEventSlot slot;
  ring->ProducersInside = 1;
  EXPECT_DEATH(RingPut(ring, slot), "two threads on one side");
  // The stop happens in the child process, so the mark is still set here. Left in place, it would
  // stop this process at the closing `RingPut`.
  ring->ProducersInside = 0;
  ring->ConsumersInside = 1;
  EXPECT_DEATH(RingDrop(ring), "two threads on one side");
  ring->ConsumersInside = 0;
  EXPECT_TRUE(RingPut(ring, slot));
  EXPECT_TRUE(RingDrop(ring));
  RingDestroy(ring);
}
#endif
