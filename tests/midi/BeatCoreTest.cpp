// SPDX-License-Identifier: GPL-2.0-or-later
// The beat core's decisions on their own: fed messages and time by hand, its sends caught.
#include "midi/realtime/BeatCore.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/RoomTestSupport.h"

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr plat::BYTE kClock = 0xF8;
constexpr plat::BYTE kStart = 0xFA;
constexpr std::uint32_t kDesignNote = 0x7F4090;

using roomtest::CatchingOutput;
using roomtest::FakeHandle;
using roomtest::KeptNotices;

class BeatCoreTest : public ::testing::Test {
 protected:
  // One message at `at` ms; its tag.
  TBeatTag Feed(plat::BYTE status, std::int64_t atMs) {
    const plat::BYTE bytes[1] = {status};
    return TBeatTag::Decode(core_.OnMessage(bytes, 1, atMs * kMs, out_));
  }
  // `count` clocks 10 ms apart from `fromMs`; the 1-based numbers of those that sent a note.
  std::vector<int> ClocksWithNotes(int count, std::int64_t fromMs = 0) {
    std::vector<int> beats;
    for (int i = 0; i < count; ++i) {
      const std::size_t before = out_.sent.size();
      Feed(kClock, fromMs + 10 * i);
      if (out_.sent.size() > before) beats.push_back(i + 1);
    }
    return beats;
  }

  std::atomic<plat::HMIDIOUT> output_{FakeHandle()};
  KeptNotices notices_;
  TBeatCore core_{&output_, notices_};
  CatchingOutput out_;
};

TEST_F(BeatCoreTest, EachDividerBeatsOnItsClocksAndTheTagsCarryTheCount) {
  const struct {
    std::int32_t code, clocks;
  } cases[] = {{1, 96}, {2, 48}, {3, 24}, {4, 12}, {5, 6}, {7, 24}};  // 7: kept as it was
  for (const auto& c : cases) {
    SCOPED_TRACE("divider " + std::to_string(c.code));
    out_.sent.clear();
    core_.ResetCount(0, 24);
    core_.SetDividerCode(c.code);
    Feed(kStart, 0);
    std::vector<std::int32_t> counts;
    for (int i = 0; i < 2 * c.clocks + 1; ++i) counts.push_back(Feed(kClock, i).counter);
    ASSERT_EQ(out_.sent.size(), 3u);
    // The count the log shows: 1 .. n, the beat's last clock n before it wraps.
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(counts[static_cast<std::size_t>(c.clocks - 1)], c.clocks);
    EXPECT_EQ(counts[static_cast<std::size_t>(c.clocks)], 1);
    for (const auto& sent : out_.sent) EXPECT_EQ(sent.Packed(), kDesignNote);
  }
}

TEST_F(BeatCoreTest, TheNoteGoesWithItsClocksOwnTimeAndTheTagSaysSo) {
  const TBeatTag tag = Feed(kClock, 1234);
  EXPECT_TRUE(tag.decided);
  EXPECT_TRUE(tag.noteSent);
  EXPECT_FALSE(tag.delayed);
  EXPECT_EQ(tag.clocksPerBeat, 24);
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].dueNs, 1234 * kMs);
  EXPECT_EQ(out_.sent[0].handle, FakeHandle());
  EXPECT_EQ(core_.NotesSent(), 1u);
}

TEST_F(BeatCoreTest, StartMidBeatAndStopContinueAndOtherMessages) {
  EXPECT_EQ(ClocksWithNotes(10), (std::vector<int>{1}));
  for (plat::BYTE other : {plat::BYTE{0xFC}, plat::BYTE{0xFB}, plat::BYTE{0x90}}) {
    EXPECT_EQ(Feed(other, 200).counter, 10) << "changes nothing";
  }
  Feed(kStart, 300);
  EXPECT_EQ(ClocksWithNotes(25, 400), (std::vector<int>{1, 25}));
}

TEST_F(BeatCoreTest, ADividerChangeWaitsForTheNextBeat) {
  EXPECT_EQ(ClocksWithNotes(10), (std::vector<int>{1}));
  core_.SetDividerCode(5);
  // Clocks 11 .. 38: the beat in progress keeps 24; from clock 25 on, 6.
  EXPECT_EQ(ClocksWithNotes(28, 100), (std::vector<int>{15, 21, 27}));
}

TEST_F(BeatCoreTest, ResyncMakesTheNextClockTheSecondOfABeat) {
  ClocksWithNotes(12);
  core_.Resync();
  EXPECT_EQ(Feed(kClock, 500).counter, 2);
  // 22 more to the beat's end, and the 23rd after is a beat.
  EXPECT_EQ(ClocksWithNotes(23, 600), (std::vector<int>{23}));
}

TEST_F(BeatCoreTest, ADelayedNoteWaitsForItsTimeAndOnlyOneWaits) {
  core_.SetDividerCode(5);  // a beat every 6 clocks, 60 ms at 10 ms a clock
  core_.SetDelay(11);
  TBeatTag tag = Feed(kClock, 0);
  EXPECT_TRUE(tag.delayed);
  EXPECT_FALSE(tag.noteSent);
  EXPECT_TRUE(out_.sent.empty());
  EXPECT_EQ(core_.PendingNoteNs(), 11 * kMs);
  EXPECT_EQ(core_.NextDueNs(), 11 * kMs);
  core_.Advance(11 * kMs, out_);  // due before the end of the time given, not at it
  EXPECT_TRUE(out_.sent.empty());
  core_.Advance(11 * kMs + 1, out_);
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].dueNs, 11 * kMs);
  EXPECT_EQ(core_.PendingNoteNs(), 0);

  // 400 ms: the beats at 60, 120, ... ms fall in the pending time and send nothing.
  core_.SetDelay(400);
  out_.sent.clear();
  Feed(kStart, 100);
  EXPECT_TRUE(Feed(kClock, 100).delayed);
  for (int beat = 1; beat < 6; ++beat) {
    for (int i = 0; i < 6; ++i) {
      tag = Feed(kClock, 100 + 60 * beat + 10 * i);
      EXPECT_FALSE(tag.delayed);
    }
  }
  core_.Advance(1000 * kMs, out_);
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].dueNs, 500 * kMs);
  core_.Advance(2000 * kMs, out_);
  EXPECT_EQ(out_.sent.size(), 1u);
}

TEST_F(BeatCoreTest, ADelayOfTenStillGoesWithTheClock) {
  core_.SetDelay(10);
  EXPECT_TRUE(Feed(kClock, 5).noteSent);
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(out_.sent[0].dueNs, 5 * kMs);
}

TEST_F(BeatCoreTest, AFailedSendIsInTheTagAndTheCountGoesOn) {
  output_.store(nullptr);
  TBeatTag tag = Feed(kClock, 0);
  EXPECT_EQ(tag.error, TBeatTag::kNotOpen);
  EXPECT_FALSE(tag.noteSent);
  output_.store(FakeHandle());
  out_.result = plat::MIDIERR_NOTREADY;
  Feed(kStart, 10);
  tag = Feed(kClock, 20);
  EXPECT_EQ(tag.error, plat::MIDIERR_NOTREADY);
  EXPECT_EQ(tag.counter, 1);
  EXPECT_EQ(Feed(kClock, 30).counter, 2);
  EXPECT_EQ(core_.NotesSent(), 0u);

  // A delayed note's failure goes to the notices, with the code.
  core_.SetDelay(50);
  Feed(kStart, 40);
  Feed(kClock, 40);
  core_.Advance(100 * kMs, out_);
  EXPECT_EQ(notices_.failures,
            (std::vector<KeptNotices::Failure>{{plat::MIDIERR_NOTREADY, false}}));
}

TEST_F(BeatCoreTest, StandAloneThrowsTheClockAwayAndTheMetronomeBeats) {
  ClocksWithNotes(5);
  core_.SetStandAlone(true, 1000 * kMs);
  EXPECT_TRUE(core_.MetronomeOn());
  const TBeatTag tag = Feed(kClock, 1001);
  EXPECT_TRUE(tag.discarded);
  EXPECT_EQ(tag.counter, 5) << "the count stands";
  out_.sent.clear();
  // The first note one interval (700 ms) after switching on, then every 700 ms.
  core_.Advance(1700 * kMs, out_);
  EXPECT_TRUE(out_.sent.empty());
  core_.Advance(3200 * kMs, out_);
  ASSERT_EQ(out_.sent.size(), 3u);
  EXPECT_EQ(out_.sent[0].dueNs, 1700 * kMs);
  EXPECT_EQ(out_.sent[2].dueNs, 3100 * kMs);
  EXPECT_EQ(core_.MetronomeNextNs(), 3800 * kMs);
  // Each metronome note tells the window its interval, for the tempo display.
  EXPECT_EQ(notices_.metronomeNotes, (std::vector<std::uint32_t>{700, 700, 700}));

  // A tap of a new interval restarts the countdown at the tap; the same interval keeps it.
  core_.Tap(500, 3300 * kMs);
  core_.Advance(3900 * kMs, out_);
  ASSERT_EQ(out_.sent.size(), 4u);
  EXPECT_EQ(out_.sent[3].dueNs, 3800 * kMs);
  core_.Tap(500, 3850 * kMs);
  EXPECT_EQ(core_.MetronomeNextNs(), 4300 * kMs);
  EXPECT_EQ(core_.MetronomeInterval(), 500u);

  // Switched off: nothing more, and the clock counts again from where it stood.
  core_.SetStandAlone(false, 0);
  core_.Advance(9000 * kMs, out_);
  EXPECT_EQ(out_.sent.size(), 4u);
  EXPECT_EQ(Feed(kClock, 9000).counter, 6);
}

TEST_F(BeatCoreTest, AMetronomeFarBehindSkipsTheBeatsItMissedInItsPhase) {
  core_.SetStandAlone(true, 0);
  core_.Advance(100'000 * kMs, out_);  // 142 beats due
  EXPECT_LE(out_.sent.size(), 8u) << "no burst";
  EXPECT_EQ(core_.MetronomeNextNs(), 100'100 * kMs) << "the next in the same phase";
}

TEST_F(BeatCoreTest, TheWindowsTimesAreMovedOntoTheOutputsClock) {
  out_.ahead = 250 * kMs;  // the steady clock 250 ms ahead of the cycle's
  core_.SetStandAlone(true, 1000 * kMs);
  core_.Advance(0, out_);
  EXPECT_EQ(core_.MetronomeNextNs(), 1450 * kMs);
  ASSERT_TRUE(core_.ScheduleNote(2000 * kMs));
  EXPECT_FALSE(core_.ScheduleNote(2500 * kMs)) << "one waits already";
  core_.Advance(0, out_);
  EXPECT_EQ(core_.PendingNoteNs(), 1750 * kMs);
  core_.CancelPendingNote();
  EXPECT_EQ(core_.PendingNoteNs(), 0);
}

}  // namespace
