// SPDX-License-Identifier: GPL-2.0-or-later
// The byte ring alone at its boundaries, and under two threads: records of every size through a
// small ring of an odd capacity, so that heads and bytes straddle its end at every offset.
#include "platform/ByteRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/AllocationCounter.h"

namespace {

using plat::TByteRing;
using Bytes = std::vector<std::uint8_t>;

// Bytes that differ from their neighbours, so that a byte out of place shows.
Bytes Distinct(std::size_t size, std::uint8_t& next) {
  Bytes bytes(size);
  for (auto& b : bytes) b = next++;
  return bytes;
}

// What a visit hands out: the size of each piece, and their bytes end to end.
struct Visited {
  std::vector<std::size_t> pieces;
  Bytes bytes;
};

Visited VisitAll(const TByteRing& ring, std::size_t size) {
  Visited seen;
  const bool whole = ring.Visit(size, [&](const std::uint8_t* data, std::size_t n) {
    seen.pieces.push_back(n);
    seen.bytes.insert(seen.bytes.end(), data, data + n);
  });
  EXPECT_TRUE(whole);
  return seen;
}

// Moves both positions on by `bytes`, leaving the ring empty.
void Advance(TByteRing& ring, std::size_t bytes) {
  std::uint8_t filler = 0xA0;
  while (bytes > 0) {
    const std::size_t n = std::min(bytes, ring.Capacity());
    const Bytes run = Distinct(n, filler);
    ASSERT_TRUE(ring.Write({{run.data(), n}}));
    ASSERT_TRUE(ring.Skip(n));
    bytes -= n;
  }
}

TEST(ByteRingTest, WritesAtTheBoundaryAreWholeOrRefusedWithNothingWritten) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t advance;  // written and consumed before: where the ring stands
    std::size_t held;     // written before and left waiting
    std::vector<std::size_t> pieces;
    bool accepted;
    std::vector<std::size_t> visited;  // how a visit of everything waiting splits it
  };
  const std::vector<Case> cases = {
      {"fills exactly", 16, 0, 0, {10, 6}, true, {16}},
      {"fills exactly across the end", 16, 5, 0, {16}, true, {11, 5}},
      {"takes the last byte of room behind held bytes", 16, 9, 10, {6}, true, {7, 9}},
      {"refuses one byte over, the pieces whole", 16, 0, 10, {4, 3}, false, {10}},
      {"refuses one byte over across the end", 16, 9, 0, {17}, false, {}},
      {"refuses a piece larger than the ring", 8, 0, 0, {9}, false, {}},
      {"wraps a piece in its middle", 10, 7, 0, {5, 4}, true, {3, 6}},
      {"wraps between two pieces", 10, 6, 0, {4, 5}, true, {4, 5}},
      {"wraps held bytes and a record behind them", 10, 8, 3, {2, 2}, true, {2, 5}},
      {"gives empty pieces no room", 8, 3, 0, {0, 5, 0}, true, {5}},
      {"accepts nothing to write", 4, 2, 1, {}, true, {1}},
      {"takes an empty write when full", 4, 1, 4, {0}, true, {3, 1}},
      {"holds one byte at capacity one", 1, 0, 0, {1}, true, {1}},
      {"holds one byte at capacity one after wraps", 1, 5, 0, {1}, true, {1}},
      {"refuses a second byte at capacity one", 1, 0, 1, {1}, false, {1}},
      {"refuses two pieces of one byte at capacity one", 1, 3, 0, {1, 1}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TByteRing ring(c.capacity);
    Advance(ring, c.advance);
    std::uint8_t next = 1;
    Bytes expected = Distinct(c.held, next);
    ASSERT_TRUE(ring.Write({{expected.data(), expected.size()}}));

    std::vector<Bytes> runs;
    for (std::size_t size : c.pieces) runs.push_back(Distinct(size, next));
    bool accepted = false;
    switch (runs.size()) {
      case 0:
        accepted = ring.Write({});
        break;
      case 1:
        accepted = ring.Write({{runs[0].data(), runs[0].size()}});
        break;
      case 2:
        accepted = ring.Write({{runs[0].data(), runs[0].size()}, {runs[1].data(), runs[1].size()}});
        break;
      default:
        ASSERT_EQ(runs.size(), 3u);
        accepted = ring.Write({{runs[0].data(), runs[0].size()},
                               {runs[1].data(), runs[1].size()},
                               {runs[2].data(), runs[2].size()}});
    }
    EXPECT_EQ(accepted, c.accepted);
    if (accepted) {
      for (const Bytes& run : runs) expected.insert(expected.end(), run.begin(), run.end());
    }

    EXPECT_EQ(ring.WaitingBytes(), expected.size());
    EXPECT_EQ(ring.FreeBytes(), c.capacity - expected.size());
    const Visited seen = VisitAll(ring, expected.size());
    EXPECT_EQ(seen.pieces, c.visited);
    EXPECT_EQ(seen.bytes, expected);
    Bytes read(expected.size());
    ASSERT_TRUE(ring.Read(read.data(), read.size()));
    EXPECT_EQ(read, expected);
    EXPECT_EQ(ring.WaitingBytes(), 0u);
    EXPECT_EQ(ring.FreeBytes(), c.capacity);
  }
}

TEST(ByteRingTest, ConsumerCallsForMoreThanWaitsChangeNothing) {
  TByteRing ring(8);
  Advance(ring, 6);
  std::uint8_t next = 1;
  const Bytes waiting = Distinct(5, next);  // 2 bytes up to the end, 3 from the start
  ASSERT_TRUE(ring.Write({{waiting.data(), waiting.size()}}));

  std::array<std::uint8_t, 8> out;
  out.fill(0xEE);
  bool called = false;
  EXPECT_FALSE(ring.Peek(out.data(), 6));
  EXPECT_FALSE(ring.Read(out.data(), 6));
  EXPECT_FALSE(ring.Skip(6));
  EXPECT_FALSE(ring.Visit(6, [&](const std::uint8_t*, std::size_t) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(ring.WaitingBytes(), 5u);

  TByteRing empty(4);
  EXPECT_FALSE(empty.Peek(out.data(), 1));
  EXPECT_FALSE(empty.Skip(1));
  EXPECT_EQ(empty.SkipAll(), 0u);
  EXPECT_TRUE(empty.Visit(0, [&](const std::uint8_t*, std::size_t) { called = true; }));
  EXPECT_FALSE(called) << "a visit of nothing calls nothing";

  // All of it is still there, in order.
  Bytes read(5);
  ASSERT_TRUE(ring.Read(read.data(), read.size()));
  EXPECT_EQ(read, waiting);
}

TEST(ByteRingTest, PeekAndVisitLeaveTheBytesAndSkipMovesPastThem) {
  TByteRing ring(8);
  Advance(ring, 6);
  std::uint8_t next = 1;
  const Bytes waiting = Distinct(7, next);
  ASSERT_TRUE(ring.Write({{waiting.data(), waiting.size()}}));

  Bytes first(7), again(7);
  ASSERT_TRUE(ring.Peek(first.data(), first.size()));
  ASSERT_TRUE(ring.Peek(again.data(), again.size()));
  EXPECT_EQ(first, waiting);
  EXPECT_EQ(again, waiting);
  EXPECT_EQ(VisitAll(ring, 3).bytes, Bytes(waiting.begin(), waiting.begin() + 3))
      << "a visit of fewer bytes than wait hands out only those";
  EXPECT_EQ(ring.WaitingBytes(), 7u);

  ASSERT_TRUE(ring.Skip(3));  // across the end
  EXPECT_EQ(ring.WaitingBytes(), 4u);
  EXPECT_EQ(ring.FreeBytes(), 4u);
  const Visited rest = VisitAll(ring, 4);
  EXPECT_EQ(rest.pieces, std::vector<std::size_t>{4}) << "the skip moved past the end";
  EXPECT_EQ(rest.bytes, Bytes(waiting.begin() + 3, waiting.end()));
  Bytes two(2);
  ASSERT_TRUE(ring.Read(two.data(), two.size()));
  EXPECT_EQ(two, Bytes(waiting.begin() + 3, waiting.begin() + 5));
  EXPECT_EQ(ring.SkipAll(), 2u);
  EXPECT_EQ(ring.WaitingBytes(), 0u);
  EXPECT_EQ(ring.FreeBytes(), 8u);
}

TEST(ByteRingTest, ResetEmptiesTheRingAndStartsAtItsFirstByte) {
  TByteRing ring(8);
  Advance(ring, 5);
  std::uint8_t next = 1;
  const Bytes held = Distinct(3, next);
  ASSERT_TRUE(ring.Write({{held.data(), held.size()}}));
  ring.Reset();
  EXPECT_EQ(ring.WaitingBytes(), 0u);
  EXPECT_EQ(ring.FreeBytes(), 8u);
  const Bytes full = Distinct(8, next);
  ASSERT_TRUE(ring.Write({{full.data(), full.size()}}));
  const Visited seen = VisitAll(ring, 8);
  EXPECT_EQ(seen.pieces, std::vector<std::size_t>{8}) << "a full ring from its first byte";
  EXPECT_EQ(seen.bytes, full);
}

TEST(ByteRingTest, CapacityZeroIsRefused) {
  EXPECT_THROW(TByteRing ring(0), std::invalid_argument);
}

// ---- two threads ------------------------------------------------------------------------------

// One record: its head, then Size(seq) bytes of the pattern from Offset(seq).
struct Head {
  std::uint32_t seq;
  std::uint32_t size;
};
constexpr std::size_t kMaxRecordBytes = 300;
constexpr std::size_t kPatternPeriod = 1024;
// Small, so that records straddle the end at every offset, and no power of two, where an
// index taken with a mask would pass unseen.
constexpr std::size_t kTwoThreadCapacity = 1009;

std::uint32_t Size(std::uint32_t seq) {
  return static_cast<std::uint32_t>(((seq * 2654435761u) >> 16) % (kMaxRecordBytes + 1));
}
std::size_t Offset(std::uint32_t seq) {
  return (seq * 37u) % kPatternPeriod;
}
const std::array<std::uint8_t, kPatternPeriod + kMaxRecordBytes>& Pattern() {
  static const auto pattern = [] {
    std::array<std::uint8_t, kPatternPeriod + kMaxRecordBytes> bytes{};
    // No period: a byte taken from the wrong place shows at any distance.
    std::uint32_t x = 12345;
    for (auto& b : bytes) {
      x = x * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
  }();
  return pattern;
}

// The producer's side of the two-thread cases: writes records 0, 1, ... until `count` went in
// whole (each in three pieces, its bytes cut at a point of their own), or until told to give
// up. Counts the bytes written and its own allocations.
class Producer {
 public:
  Producer(TByteRing& ring, std::uint32_t count, const std::atomic<bool>& giveUp)
      : thread_([this, &ring, count, &giveUp] { Run(ring, count, giveUp); }) {}
  ~Producer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }
  std::uint64_t BytesWritten() const { return written_; }     // after Join
  std::size_t Allocations() const { return allocations_; }    // after Join
  std::size_t OverCapacity() const { return overCapacity_; }  // after Join

 private:
  void Run(TByteRing& ring, std::uint32_t count, const std::atomic<bool>& giveUp) {
    const testsupport::ThreadAllocationCounter counter;
    const std::uint8_t* const pattern = Pattern().data();
    for (std::uint32_t seq = 0; seq < count && !giveUp.load(std::memory_order_relaxed);) {
      const Head head{seq, Size(seq)};
      const std::uint8_t* bytes = pattern + Offset(seq);
      const std::size_t cut = seq % (head.size + 1);
      if (ring.FreeBytes() > ring.Capacity()) ++overCapacity_;
      if (ring.Write({{&head, sizeof head}, {bytes, cut}, {bytes + cut, head.size - cut}})) {
        written_ += sizeof head + head.size;
        ++seq;
      } else {
        std::this_thread::yield();
      }
    }
    allocations_ = counter.Count();
    done_.store(true, std::memory_order_release);
  }

  std::uint64_t written_ = 0;
  std::size_t allocations_ = 0;
  std::size_t overCapacity_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// What the consumer found wrong, counted over the records it took.
struct Faults {
  std::size_t heads = 0;     // a head that was not the next record's
  std::size_t cut = 0;       // a head seen without all its bytes behind it
  std::size_t content = 0;   // bytes that differ from what was written
  std::size_t overfull = 0;  // more bytes waiting than the ring holds
};

// A million records of 0 to 300 bytes through a ring of 1009 in strict order, each written in
// three pieces and taken three ways by turns: read, peeked and visited in place, peeked whole.
// Neither side allocates. Run under ThreadSanitizer too (the tsan preset).
TEST(ByteRingTest, AMillionRecordsThroughTwoThreadsComeOutWholeAndInOrder) {
  constexpr std::uint32_t kCount = 1'000'000;
  TByteRing ring(kTwoThreadCapacity);
  std::atomic<bool> giveUp{false};
  Producer producer(ring, kCount, giveUp);

  const std::uint8_t* const pattern = Pattern().data();
  std::array<std::uint8_t, sizeof(Head) + kMaxRecordBytes> buffer{};
  Faults faults;
  std::uint64_t taken = 0;
  std::uint32_t seq = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::size_t allocations = 0;
  {
    const testsupport::ThreadAllocationCounter counter;
    while (seq < kCount) {
      if (ring.WaitingBytes() > ring.Capacity()) ++faults.overfull;
      Head head{};
      if (!ring.Peek(&head, sizeof head)) {
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::yield();
        continue;
      }
      if (head.seq != seq || head.size != Size(seq)) {
        ++faults.heads;
        break;  // the stream is lost from here on
      }
      const std::uint8_t* want = pattern + Offset(seq);
      switch (seq % 3) {
        case 0:
          if (!ring.Read(&head, sizeof head) || !ring.Read(buffer.data(), head.size)) {
            ++faults.cut;
          } else if (std::memcmp(buffer.data(), want, head.size) != 0) {
            ++faults.content;
          }
          break;
        case 1: {
          std::size_t at = 0;
          const auto check = [&](const std::uint8_t* data, std::size_t n) {
            if (std::memcmp(data, want + at, n) != 0) ++faults.content;
            at += n;
          };
          const bool whole =
              ring.Skip(sizeof head) && ring.Visit(head.size, check) && ring.Skip(head.size);
          if (!whole || at != head.size) ++faults.cut;
          break;
        }
        default:
          if (!ring.Peek(buffer.data(), sizeof head + head.size) ||
              !ring.Skip(sizeof head + head.size)) {
            ++faults.cut;
          } else if (std::memcmp(buffer.data() + sizeof head, want, head.size) != 0) {
            ++faults.content;
          }
      }
      taken += sizeof head + head.size;
      ++seq;
    }
    allocations = counter.Count();
  }
  giveUp.store(true);
  producer.Join();

  EXPECT_EQ(seq, kCount) << "records taken before the stream stopped or the time ran out";
  EXPECT_EQ(faults.heads, 0u);
  EXPECT_EQ(faults.cut, 0u);
  EXPECT_EQ(faults.content, 0u);
  EXPECT_EQ(faults.overfull, 0u);
  EXPECT_EQ(producer.OverCapacity(), 0u);
  EXPECT_EQ(taken, producer.BytesWritten());
  EXPECT_EQ(ring.WaitingBytes(), 0u);
  EXPECT_EQ(allocations, 0u) << "the consumer's calls";
  EXPECT_EQ(producer.Allocations(), 0u) << "the producer's calls";
}

// The consumer forgets everything waiting again and again while the producer writes on (the
// output's "forget all"): every record it still reads is whole and later than the last, and
// every byte written was either read, skipped or is still there.
TEST(ByteRingTest, SkipAllWhileTheProducerWritesLeavesTheRingAtARecord) {
  constexpr std::uint32_t kCount = 200'000;
  TByteRing ring(kTwoThreadCapacity);
  std::atomic<bool> giveUp{false};
  Producer producer(ring, kCount, giveUp);

  const std::uint8_t* const pattern = Pattern().data();
  std::array<std::uint8_t, kMaxRecordBytes> buffer{};
  Faults faults;
  std::uint64_t read = 0;
  std::uint64_t skipped = 0;
  std::size_t recordsRead = 0;
  std::size_t skipsThatTookBytes = 0;
  std::int64_t last = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto inTime = [&] { return std::chrono::steady_clock::now() < deadline; };
  for (;;) {
    // Half a ring, or the producer's end, then all of it forgotten.
    while (ring.WaitingBytes() < kTwoThreadCapacity / 2 && !producer.Done() && inTime()) {
      std::this_thread::yield();
    }
    const std::size_t gone = ring.SkipAll();
    skipped += gone;
    if (gone > 0) ++skipsThatTookBytes;
    // Then the next record that comes, which starts where the skip left the ring.
    Head head{};
    bool got = false;
    while (!(got = ring.Read(&head, sizeof head))) {
      // Done before empty: once the producer is done, nothing more comes.
      if ((producer.Done() && ring.WaitingBytes() == 0) || !inTime()) break;
      std::this_thread::yield();
    }
    if (!got) break;
    if (static_cast<std::int64_t>(head.seq) <= last || head.size != Size(head.seq)) {
      ++faults.heads;
      break;
    }
    if (!ring.Read(buffer.data(), head.size)) {
      ++faults.cut;
      break;
    }
    if (std::memcmp(buffer.data(), pattern + Offset(head.seq), head.size) != 0) ++faults.content;
    read += sizeof head + head.size;
    ++recordsRead;
    last = head.seq;
  }
  giveUp.store(true);
  producer.Join();

  EXPECT_TRUE(producer.Done());
  EXPECT_EQ(faults.heads, 0u);
  EXPECT_EQ(faults.cut, 0u);
  EXPECT_EQ(faults.content, 0u);
  EXPECT_EQ(read + skipped, producer.BytesWritten());
  EXPECT_EQ(ring.WaitingBytes(), 0u);
  EXPECT_GT(recordsRead, 1u);
  EXPECT_GT(skipsThatTookBytes, 1u);
}

}  // namespace
