// SPDX-License-Identifier: GPL-2.0-or-later
// The JACK backend's queue of messages waiting for their cycle, without a server: the offset
// each lands at (across the frames' wrap), the order at one frame, what a full port buffer
// carries over, and a full queue.
#include "platform/backends/jack/PendingQueue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using plat::BYTE;
using plat::jack::PendingQueue;
using Frame = PendingQueue::Frame;

constexpr Frame kPeriod = 256;
// 128 frames before the frames' count wraps to 0.
constexpr Frame kBeforeWrap = 0xFFFFFF80u;

// One message written in a cycle: its offset and its bytes, as "offset:bytes".
std::string Written(Frame offset, const BYTE* data, std::size_t size) {
  return std::to_string(offset) + ":" + std::string(reinterpret_cast<const char*>(data), size);
}

// Writes one cycle as a port's buffer takes it: each message that fits in the `room` bytes left,
// so a small one would still fit after a large one was refused.
std::vector<std::string> RunCycle(PendingQueue& queue, Frame first, std::size_t room = SIZE_MAX) {
  std::vector<std::string> out;
  queue.TakeDue(first, kPeriod, [&](Frame offset, const BYTE* data, std::size_t size) {
    if (size > room) return false;
    room -= size;
    out.push_back(Written(offset, data, size));
    return true;
  });
  return out;
}

bool Hold(PendingQueue& queue, Frame frame, const std::string& bytes) {
  return queue.Hold(frame, reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
}

bool Admit(PendingQueue& queue, std::int64_t dueFrame, const std::string& bytes) {
  return queue.Admit(dueFrame, bytes.size(),
                     [&](BYTE* to) { bytes.copy(reinterpret_cast<char*>(to), bytes.size()); });
}

struct OffsetCase {
  const char* what;
  std::int64_t dueFrame;
  Frame first;
  std::int64_t offset;  // -1: not in this cycle, but at offset `later` of the next
  Frame later = 0;
};

TEST(PendingQueueTest, EachMessageLandsAtTheOffsetOfItsDueFrame) {
  const OffsetCase cases[] = {
      {"no due time: the cycle's first frame", PendingQueue::kNoDueFrame, 1000, 0},
      {"due inside the cycle", 1100, 1000, 100},
      {"due at the cycle's first frame", 1000, 1000, 0},
      {"due at its last frame", 1000 + kPeriod - 1, 1000, kPeriod - 1},
      {"due at the next cycle's first frame", 1000 + kPeriod, 1000, -1, 0},
      {"due inside the next cycle", 1000 + kPeriod + 7, 1000, -1, 7},
      {"already past: the cycle's first frame", 900, 1000, 0},
      {"due after the wrap, in a cycle across it", 10, kBeforeWrap, 138},
      {"due before the wrap, in a cycle after it: late", 0xFFFFFFF0u, 16, 0},
      {"due after the wrap, in the cycle after one across it", 200, kBeforeWrap, -1, 72},
      {"due at the wrap itself", 0, kBeforeWrap, 128},
  };
  for (const OffsetCase& c : cases) {
    SCOPED_TRACE(c.what);
    PendingQueue queue(8, 64);
    ASSERT_TRUE(Admit(queue, c.dueFrame, "m"));
    const std::vector<std::string> first = RunCycle(queue, c.first);
    if (c.offset >= 0) {
      EXPECT_EQ(first, std::vector<std::string>{std::to_string(c.offset) + ":m"});
      EXPECT_EQ(queue.Count(), 0u);
      continue;
    }
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(queue.Count(), 1u);
    EXPECT_EQ(RunCycle(queue, c.first + kPeriod),
              std::vector<std::string>{std::to_string(c.later) + ":m"});
  }
}

TEST(PendingQueueTest, MessagesAtOneFrameGoInTheOrderTheyCame) {
  PendingQueue queue(16, 256);
  const Frame first = 5000;
  // Held by the cycle and admitted from the senders, interleaved; a late one, one without a due
  // time and one due at the first frame all land at offset 0, in the order they came.
  ASSERT_TRUE(Hold(queue, first + 50, "a"));
  ASSERT_TRUE(Admit(queue, first + 50, "b"));
  ASSERT_TRUE(Hold(queue, first + 20, "c"));
  ASSERT_TRUE(Admit(queue, first - 3, "late"));
  ASSERT_TRUE(Admit(queue, PendingQueue::kNoDueFrame, "now"));
  ASSERT_TRUE(Hold(queue, first, "first"));
  ASSERT_TRUE(Hold(queue, first + 50, "e"));
  EXPECT_EQ(RunCycle(queue, first), (std::vector<std::string>{"0:late", "0:now", "0:first", "20:c",
                                                              "50:a", "50:b", "50:e"}));
}

TEST(PendingQueueTest, WhatAFullPortBufferRefusesGoesFirstInTheNextCycleInOrder) {
  PendingQueue queue(16, 256);
  const Frame first = 1000;
  // One due two cycles on, held first, so the bytes of everything after it move under it.
  ASSERT_TRUE(Hold(queue, first + 2 * kPeriod + 9, "later"));
  const char* const messages[] = {"1", "22", "333", "4444", "5"};
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(Hold(queue, first + 10 * (k + 1), messages[k]));
  // Room for 4 bytes: "333" does not fit, and "5", which would, must not pass it.
  EXPECT_EQ(RunCycle(queue, first, 4), (std::vector<std::string>{"10:1", "20:22"}));
  EXPECT_EQ(queue.Count(), 4u);
  EXPECT_EQ(queue.BytesHeld(), std::string("later33344445").size());

  // The next cycle: the three refused ones are late now and go first, ahead of one due in it.
  ASSERT_TRUE(Hold(queue, first + kPeriod + 5, "new"));
  EXPECT_EQ(RunCycle(queue, first + kPeriod),
            (std::vector<std::string>{"0:333", "0:4444", "0:5", "5:new"}));
  EXPECT_EQ(RunCycle(queue, first + 2 * kPeriod), (std::vector<std::string>{"9:later"}));
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_EQ(queue.BytesHeld(), 0u);
}

TEST(PendingQueueTest, AFullQueueRefusesWholeUntilTheCycleHasWritten) {
  {
    SCOPED_TRACE("the arena's bytes");
    PendingQueue queue(8, 16);
    ASSERT_TRUE(Hold(queue, 100, std::string(10, 'x')));
    ASSERT_TRUE(Admit(queue, 100, std::string(6, 'y')));
    bool filled = false;
    EXPECT_FALSE(queue.Admit(100, 1, [&](BYTE*) { filled = true; }));
    EXPECT_FALSE(filled);
    EXPECT_FALSE(Hold(queue, 100, "z"));
    EXPECT_EQ(queue.Count(), 2u);
    EXPECT_EQ(queue.BytesHeld(), 16u);
    EXPECT_EQ(RunCycle(queue, 0), (std::vector<std::string>{"100:" + std::string(10, 'x'),
                                                            "100:" + std::string(6, 'y')}));
    EXPECT_TRUE(Hold(queue, 100, std::string(16, 'w')));
  }
  {
    SCOPED_TRACE("the messages' count");
    PendingQueue queue(3, 256);
    for (char c : std::string("abc")) ASSERT_TRUE(Hold(queue, 10, std::string(1, c)));
    EXPECT_FALSE(queue.Fits(1));
    EXPECT_FALSE(Admit(queue, 10, "d"));
    // One written of three frees one place, no more.
    EXPECT_EQ(RunCycle(queue, 0, 1), std::vector<std::string>{"10:a"});
    EXPECT_TRUE(Admit(queue, 10, "d"));
    EXPECT_FALSE(Admit(queue, 10, "e"));
    EXPECT_EQ(RunCycle(queue, kPeriod), (std::vector<std::string>{"0:b", "0:c", "0:d"}));
  }
}

TEST(PendingQueueTest, ClearForgetsEveryMessageAndItsBytes) {
  PendingQueue queue(4, 8);
  ASSERT_TRUE(Hold(queue, 10, "abcd"));
  ASSERT_TRUE(Admit(queue, PendingQueue::kNoDueFrame, "efgh"));
  queue.Clear();
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_TRUE(RunCycle(queue, 0).empty());
  EXPECT_TRUE(Hold(queue, 10, "12345678"));
}

}  // namespace
