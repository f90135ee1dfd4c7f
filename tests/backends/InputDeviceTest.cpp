// SPDX-License-Identifier: GPL-2.0-or-later
// The input device's hand-over, without a MIDI system: while the device's callback runs on the
// input thread, more input arrives from a second one; it must wait in the hand-over and come
// after, in order, whole, each message with its own arrival time and tag, or be dropped whole
// and counted when the hand-over is full.
#include "platform/backends/common/InputDevice.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/Wait.h"

namespace {

using plat::BYTE;
using plat::DWORD;
using plat::DWORD_PTR;
using plat::UINT;
using plat::backends::InputDevice;
using plat::backends::InputGate;

struct Message {
  DWORD packed;
  std::int64_t arrivalNs;
  std::uint32_t tag;
};

// What the device's callback received. It can hold the callback on one message until
// released, so that what the input thread hands in meanwhile goes into the hand-over.
struct Recorder {
  std::mutex mutex;
  std::vector<Message> messages;
  std::atomic<DWORD> holdOn{0};  // the message to hold on; 0: none
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};

  static void Callback(void*, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
    auto& self = *reinterpret_cast<Recorder*>(instance);
    if (msg != plat::MIM_DATA) return;
    const auto packed = static_cast<DWORD>(p1);
    {
      std::lock_guard lock(self.mutex);
      self.messages.push_back({packed, plat::midiInMessageTime(), plat::midiInMessageTag()});
    }
    if (packed == self.holdOn.load()) {
      self.held.store(true);
      for (bool go = self.release.load(); !go; go = self.release.load()) self.release.wait(go);
    }
  }
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
};

// A note on of its own for each n below 16384, three bytes that the parser gives back whole.
DWORD Note(std::uint32_t n) {
  return 0x90 | ((n & 0x7F) << 8) | (((n >> 7) & 0x7F) << 16);
}
void HandInNote(InputGate& gate, std::uint32_t n) {
  const DWORD packed = Note(n);
  const BYTE bytes[3] = {static_cast<BYTE>(packed), static_cast<BYTE>(packed >> 8),
                         static_cast<BYTE>(packed >> 16)};
  gate.HandIn(bytes, sizeof bytes, 1'000'000 + n, 7000 + n);
}

class InputDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_.Begin(gate_);
    ASSERT_EQ(device_.Start(), 0u);
  }
  void TearDown() override {
    recorder_.release.store(true);
    recorder_.release.notify_all();
    if (holder_.joinable()) holder_.join();
    device_.Close();
  }

  // The input thread hands in note `n` and stays in the callback until released; returns once
  // it is held there.
  void HoldTheCallbackOn(std::uint32_t n) {
    recorder_.held.store(false);
    recorder_.release.store(false);
    recorder_.holdOn.store(Note(n));
    if (holder_.joinable()) holder_.join();
    holder_ = std::thread([this, n] { HandInNote(gate_, n); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return recorder_.held.load(); }));
  }
  void Release() {
    recorder_.holdOn.store(0);
    recorder_.release.store(true);
    recorder_.release.notify_all();
    holder_.join();
  }

  Recorder recorder_;
  InputGate gate_;
  InputDevice device_{1, &Recorder::Callback, reinterpret_cast<DWORD_PTR>(&recorder_)};
  std::thread holder_;
};

// Rounds of a held callback and a run of notes behind it: together they go round the hand-over
// several times, so records lie across its end.
TEST_F(InputDeviceTest, WhatArrivesWhileTheCallbackRunsFollowsInOrderWithItsTimeAndTag) {
  constexpr std::uint32_t kRounds = 5;
  constexpr std::uint32_t kBehind = 3000;  // well within the hand-over
  std::uint32_t next = 0;
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    HoldTheCallbackOn(next++);
    for (std::uint32_t i = 0; i < kBehind; ++i) HandInNote(gate_, next++);
    Release();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return recorder_.Count() == next; }))
        << recorder_.Count() << " of " << next;
  }
  EXPECT_EQ(device_.DroppedBytes(), 0u);
  std::lock_guard lock(recorder_.mutex);
  std::size_t wrong = 0;
  for (std::uint32_t n = 0; n < next; ++n) {
    const Message& got = recorder_.messages[n];
    if (got.packed != Note(n) || got.arrivalNs != 1'000'000 + n || got.tag != 7000 + n) {
      if (++wrong <= 3) {
        ADD_FAILURE() << "message " << n << ": " << std::hex << got.packed << std::dec << " at "
                      << got.arrivalNs << " tag " << got.tag;
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// Behind a held callback the hand-over fills: what no longer fits is dropped whole and its
// bytes counted; what fitted comes after, whole and in order. The rounds start the notes behind
// a different number of clocks, so that the room left at the end takes every size below a
// record's, a head's size among them: a head kept without its bytes would show.
TEST_F(InputDeviceTest, AFullHandOverDropsWholeMessagesAndCountsTheirBytes) {
  constexpr std::uint32_t kRounds = 24;
  // More notes than the hand-over holds, whatever its records' heads take.
  constexpr std::uint32_t kNotes = InputDevice::kHandOverBytes / 3;
  constexpr BYTE kClock = 0xF8;
  std::size_t droppedBefore = 0;
  std::size_t seen = 0;
  for (std::uint32_t clocks = 0; clocks < kRounds; ++clocks) {
    SCOPED_TRACE(clocks);
    HoldTheCallbackOn(0);
    for (std::uint32_t c = 0; c < clocks; ++c) gate_.HandIn(&kClock, 1, 500 + c, 600 + c);
    for (std::uint32_t n = 1; n <= kNotes; ++n) HandInNote(gate_, n);
    const std::size_t dropped = device_.DroppedBytes() - droppedBefore;
    Release();
    ASSERT_GT(dropped, 0u);
    ASSERT_EQ(dropped % 3, 0u) << "only whole notes are dropped";
    const std::size_t fitted = kNotes - dropped / 3;
    const std::size_t expected = seen + 1 + clocks + fitted;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return recorder_.Count() == expected; }))
        << recorder_.Count() << " of " << expected;
    const std::size_t droppedNow = device_.DroppedBytes();
    EXPECT_EQ(droppedNow, droppedBefore + dropped) << "nothing dropped once the callback went on";
    droppedBefore = droppedNow;

    std::lock_guard lock(recorder_.mutex);
    const Message* got = &recorder_.messages[seen];
    ASSERT_EQ(got->packed, Note(0));
    for (std::uint32_t c = 0; c < clocks; ++c) {
      ++got;
      ASSERT_EQ(got->packed, DWORD{kClock}) << c;
      ASSERT_EQ(got->tag, 600 + c) << c;
    }
    for (std::uint32_t n = 1; n <= fitted; ++n) {
      ++got;
      ASSERT_EQ(got->packed, Note(n)) << n;
      ASSERT_EQ(got->arrivalNs, 1'000'000 + n) << n;
      ASSERT_EQ(got->tag, 7000 + n) << n;
    }
    seen = expected;
  }
}

// What comes back of the buffers a device is lent, and on which thread.
struct LongRecorder {
  std::mutex mutex;
  std::vector<std::vector<BYTE>> sysexes;
  std::vector<std::thread::id> threads;
  std::atomic<std::size_t> count{0};

  static void Callback(void*, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR) {
    if (msg != plat::MIM_LONGDATA) return;
    auto& self = *reinterpret_cast<LongRecorder*>(instance);
    const auto* header = reinterpret_cast<const plat::MIDIHDR*>(p1);
    {
      std::lock_guard lock(self.mutex);
      self.sysexes.emplace_back(header->lpData, header->lpData + header->dwBytesRecorded);
      self.threads.push_back(std::this_thread::get_id());
    }
    self.count.fetch_add(1);
  }
};

class InputDeviceBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_.Begin(gate_);
    ASSERT_EQ(device_.Start(), 0u);
    for (auto& header : headers_) {
      header.lpData = reinterpret_cast<char*>(blocks_[&header - headers_].data());
      header.dwBufferLength = kBufferBytes;
    }
  }
  void TearDown() override {
    device_.Reset();
    device_.Close();
  }
  // A sysex of its own for each n: F0 7D n0 n1 F7.
  static std::vector<BYTE> Sysex(std::uint32_t n) {
    return {0xF0, 0x7D, static_cast<BYTE>(n & 0x7F), static_cast<BYTE>((n >> 7) & 0x7F), 0xF7};
  }
  void HandIn(const std::vector<BYTE>& bytes) { gate_.HandIn(bytes.data(), bytes.size(), 1, 0); }

  static constexpr DWORD kBufferBytes = 64;
  LongRecorder recorder_;
  InputGate gate_;
  InputDevice device_{2, &LongRecorder::Callback, reinterpret_cast<DWORD_PTR>(&recorder_)};
  std::array<std::array<BYTE, kBufferBytes>, 2> blocks_{};
  plat::MIDIHDR headers_[2]{};
};

// A sysex that came while no buffer was lent waits for one, and goes into the first one lent
// with no more input behind it, from the device's own thread (never the lender's); a buffer
// lent while nothing waits is filled by the next input, on the input's thread.
TEST_F(InputDeviceBufferTest, HeldBytesGoIntoTheNextBufferLentAndANewBufferWaitsForInput) {
  HandIn(Sysex(1));
  EXPECT_EQ(recorder_.count.load(), 0u) << "no buffer was lent";
  ASSERT_EQ(device_.AddBuffer(&headers_[0]), 0u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return recorder_.count.load() == 1; }))
      << "the held sysex never went into the buffer lent after it";
  {
    std::lock_guard lock(recorder_.mutex);
    EXPECT_EQ(recorder_.sysexes[0], Sysex(1));
    EXPECT_NE(recorder_.threads[0], std::this_thread::get_id()) << "ran on the lender's thread";
  }
  ASSERT_EQ(device_.AddBuffer(&headers_[1]), 0u);
  std::thread input([&] { HandIn(Sysex(2)); });
  const std::thread::id inputId = input.get_id();
  input.join();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return recorder_.count.load() == 2; }));
  std::lock_guard lock(recorder_.mutex);
  EXPECT_EQ(recorder_.sysexes[1], Sysex(2));
  EXPECT_EQ(recorder_.threads[1], inputId) << "the input's own run took the buffer lent";
}

// One buffer, lent again by the caller each time it comes back while the input thread hands in
// the next sysex without waiting for that: the lend and the input's run meet at every moment
// of each other. Each sysex must come back, whichever went first; one that waited for a buffer
// lent just as its run ended would wait for good (the rounds wait for each sysex in turn).
TEST_F(InputDeviceBufferTest, ALendThatMeetsARunLeavingBytesWaitingIsNeverMissed) {
  constexpr std::uint32_t kRounds = 3000;
  ASSERT_EQ(device_.AddBuffer(&headers_[0]), 0u);
  std::atomic<bool> done{false};
  std::thread lender([&] {
    std::size_t lent = 1;  // buffers lent so far; each comes back once before it is lent again
    while (!done.load()) {
      if (recorder_.count.load() >= lent) {
        device_.AddBuffer(&headers_[0]);
        ++lent;
      }
    }
  });
  for (std::uint32_t n = 0; n < kRounds; ++n) {
    HandIn(Sysex(n));
    if (!testsupport::WaitUntil([&] { return recorder_.count.load() == n + 1; })) {
      done.store(true);
      lender.join();
      FAIL() << "sysex " << n << " never came back";
    }
  }
  done.store(true);
  lender.join();
  std::lock_guard lock(recorder_.mutex);
  for (std::uint32_t n = 0; n < kRounds; ++n) ASSERT_EQ(recorder_.sysexes[n], Sysex(n)) << n;
}

}  // namespace
