// SPDX-License-Identifier: GPL-2.0-or-later
// The learned RESYNC trigger where the inputs arrive: what it takes, what it matches, and what
// it does to the beat and the metronome, fed by hand.
#include "midi/realtime/ResyncTrigger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "midi/realtime/BeatCore.h"
#include "midi/realtime/RelayRoute.h"
#include "support/RoomTestSupport.h"

namespace {

using roomtest::CatchingOutput;
using roomtest::FakeHandle;
using roomtest::KeptNotices;
using Bytes = std::vector<plat::BYTE>;
using M = TResyncTrigger::TMatch;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::uint32_t kDesignNote = 0x7F4090;

TEST(ResyncTriggerTest, LearningTakesAStruckPadOrAPressedSwitchAndNothingElse) {
  const struct {
    const char* name;
    Bytes message;
    bool learnable;
  } cases[] = {
      {"a Note On", {0x99, 0x24, 0x64}, true},
      {"a Note On at velocity 0 is a release", {0x90, 0x24, 0x00}, false},
      {"a control change of 64", {0xB0, 0x40, 0x40}, true},
      {"a control change of 127", {0xB3, 0x40, 0x7F}, true},
      {"a control change below 64", {0xB0, 0x40, 0x3F}, false},
      {"a Note Off", {0x89, 0x24, 0x40}, false},
      {"a program change", {0xC0, 0x05}, false},
      {"pitch bend", {0xE0, 0x00, 0x40}, false},
      {"a sysex", {0xF0, 0x01, 0xF7}, false},
      {"a clock", {0xF8}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TResyncTrigger::Learnable(c.message.data(), c.message.size()), c.learnable);
  }
}

TEST(ResyncTriggerTest, ATriggerMatchesItsPressAndSwallowsItsRelease) {
  const struct {
    const char* name;
    std::uint8_t status, data1;
    Bytes message;
    M match;
  } cases[] = {
      {"pedal pressed", 0xB0, 0x40, {0xB0, 0x40, 0x7F}, M::kPress},
      {"pedal at 64", 0xB0, 0x40, {0xB0, 0x40, 0x40}, M::kPress},
      {"pedal released", 0xB0, 0x40, {0xB0, 0x40, 0x00}, M::kRelease},
      {"another controller", 0xB0, 0x40, {0xB0, 0x41, 0x7F}, M::kNone},
      {"another channel", 0xB0, 0x40, {0xB1, 0x40, 0x7F}, M::kNone},
      {"pad struck", 0x99, 0x24, {0x99, 0x24, 0x01}, M::kPress},
      {"pad's Note On at 0", 0x99, 0x24, {0x99, 0x24, 0x00}, M::kRelease},
      {"pad's Note Off", 0x99, 0x24, {0x89, 0x24, 0x40}, M::kRelease},
      {"another pad's Note Off", 0x99, 0x24, {0x89, 0x25, 0x40}, M::kNone},
      {"the note on another channel", 0x99, 0x24, {0x98, 0x24, 0x7F}, M::kNone},
      {"a clock", 0x99, 0x24, {0xF8}, M::kNone},
      {"a sysex piece that looks like it", 0x99, 0x24, {0x24, 0x24, 0x7F}, M::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TResyncTrigger trigger;
    EXPECT_EQ(trigger.Match(c.message.data(), c.message.size()), M::kNone) << "none learned";
    trigger.Set(c.status, c.data1);
    EXPECT_EQ(trigger.Match(c.message.data(), c.message.size()), c.match);
  }
}

class TriggerRouteTest : public ::testing::Test {
 protected:
  // A clock on the clock input at `atMs`; whether a note went with it.
  bool Clock(std::int64_t atMs) {
    const std::size_t before = out_.sent.size();
    const plat::BYTE clock = 0xF8;
    clockIn_.OnMessage(&clock, 1, atMs * kMs, out_);
    return out_.sent.size() > before;
  }
  void Data(Bytes message, std::int64_t atMs) {
    dataIn_.OnMessage(message.data(), message.size(), atMs * kMs, out_);
  }

  std::atomic<plat::HMIDIOUT> output_{FakeHandle()};
  KeptNotices notices_;
  TBeatCore core_{&output_, notices_};
  TRelayRoute relay_{&output_, notices_};
  TResyncTrigger trigger_;
  TTriggerRoute clockIn_{trigger_, core_, core_};
  TTriggerRoute dataIn_{trigger_, core_, relay_};
  CatchingOutput out_;
};

TEST_F(TriggerRouteTest, APressIsResyncAtItsOwnTimeAndTheNextBeatIsTheTwentyFourthClockAfter) {
  trigger_.Set(0xB0, 0x40);
  for (int i = 0; i < 10; ++i) Clock(10 * i);  // the beat on clock 1, then 9 more
  out_.sent.clear();
  Data({0xB0, 0x40, 0x7F}, 105);  // pressed mid-beat
  ASSERT_EQ(out_.sent.size(), 1u) << "the beat note at once, and the press not relayed";
  EXPECT_EQ(out_.sent[0].Packed(), kDesignNote);
  EXPECT_EQ(out_.sent[0].dueNs, 105 * kMs) << "at the press's own time";
  Data({0xB0, 0x40, 0x00}, 106);  // released: not relayed either
  Data({0x90, 0x3C, 0x40}, 107);  // anything else is
  ASSERT_EQ(out_.sent.size(), 2u);
  EXPECT_EQ(out_.sent[1].bytes, (Bytes{0x90, 0x3C, 0x40}));
  // The next clock is the beat's second: the next beat on the 24th clock after the press.
  std::vector<int> beats;
  for (int n = 1; n <= 48; ++n) {
    if (Clock(110 + 10 * n)) beats.push_back(n);
  }
  EXPECT_EQ(beats, (std::vector<int>{24, 48}));
}

TEST_F(TriggerRouteTest, OnTheClockInputToo) {
  trigger_.Set(0x99, 0x24);
  const Bytes pad{0x99, 0x24, 0x64};
  clockIn_.OnMessage(pad.data(), pad.size(), 5 * kMs, out_);
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].dueNs, 5 * kMs);
  EXPECT_FALSE(Clock(10)) << "the count went on from the trigger: this clock is the second";
}

TEST_F(TriggerRouteTest, InStandAloneModeAPressIsATapWithItsNoteAtOnce) {
  trigger_.Set(0xB0, 0x40);
  out_.ahead = 40 * kMs;  // the steady clock runs 40 ms before the output's
  core_.SetStandAlone(true, 0);
  Data({0xB0, 0x40, 0x7F}, 1000);  // the first tap: as if the one before came 700 ms earlier
  Data({0xB0, 0x40, 0x7F}, 1500);  // 500 ms: a new interval restarts the countdown
  Data({0xB0, 0x40, 0x7F}, 1500);  // within the same millisecond: sounds, changes nothing
  ASSERT_EQ(out_.sent.size(), 3u);
  EXPECT_EQ(out_.sent[1].dueNs, 1500 * kMs);
  EXPECT_EQ(notices_.taps, (std::vector<KeptNotices::Tap>{{700, true}, {500, true}, {0, true}}));
  EXPECT_EQ(core_.MetronomeInterval(), 500u);
  EXPECT_EQ(core_.MetronomeNextNs(), 2000 * kMs) << "one interval after the tap, on its clock";
  // A click's tap after it counts from the trigger's: 300 ms later on the steady clock.
  core_.Tap(300, (1500 + 40 + 300) * kMs);
  EXPECT_EQ(core_.MetronomeInterval(), 300u);
  EXPECT_TRUE(core_.StandAlone());
}

TEST_F(TriggerRouteTest, NoTriggerLearnedPassesEverythingOn) {
  Data({0xB0, 0x40, 0x7F}, 1);
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].bytes, (Bytes{0xB0, 0x40, 0x7F}));
}

TEST_F(TriggerRouteTest, ATriggerWithNoOutputIsReported) {
  trigger_.Set(0xB0, 0x40);
  output_.store(nullptr);
  Data({0xB0, 0x40, 0x7F}, 1);
  EXPECT_EQ(notices_.failures, (std::vector<KeptNotices::Failure>{{kSendNotOpen, false}}));
}

}  // namespace
