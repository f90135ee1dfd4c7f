// SPDX-License-Identifier: GPL-2.0-or-later
// The beat core's decisions on their own: fed messages and time by hand, its sends caught.
#include "midi/BeatCore.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr plat::BYTE kClock = 0xF8;
constexpr plat::BYTE kStart = 0xFA;
constexpr std::uint32_t kDesignNote = 0x7F4090;

// Catches what the core sends: each message packed, with its due time. `result` is what the
// next sends answer; `ahead` is how far the steady clock runs before the output's own.
class CatchingOutput final : public plat::RealtimeOutput {
 public:
  struct Sent {
    plat::HMIDIOUT handle;
    std::vector<plat::BYTE> bytes;
    std::int64_t dueNs;
    std::uint32_t Packed() const {
      std::uint32_t packed = 0;
      for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) packed |= bytes[i] << (8 * i);
      return packed;
    }
  };
  plat::MMRESULT Send(plat::HMIDIOUT handle, const plat::BYTE* data, std::size_t size,
                      std::int64_t dueNs) noexcept override {
    if (result == plat::MMSYSERR_NOERROR) {
      sent.push_back({handle, std::vector<plat::BYTE>(data, data + size), dueNs});
    }
    return result;
  }
  std::int64_t FromSteady(std::int64_t steadyNs) const noexcept override {
    return steadyNs - ahead;
  }
  std::vector<Sent> sent;
  plat::MMRESULT result = plat::MMSYSERR_NOERROR;
  std::int64_t ahead = 0;
};

plat::HMIDIOUT FakeHandle() {
  return reinterpret_cast<plat::HMIDIOUT>(std::uintptr_t{0x4A01});
}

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
  TBeatCore core_{&output_};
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

  // A delayed note's failure goes to the failures, with the code.
  core_.SetDelay(50);
  Feed(kStart, 40);
  Feed(kClock, 40);
  core_.Advance(100 * kMs, out_);
  EXPECT_EQ(core_.Failures().Count(), 1u);
  EXPECT_EQ(core_.Failures().Last(), plat::MIDIERR_NOTREADY);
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

// ---- the relay ------------------------------------------------------------------------------

class RelayRouteTest : public ::testing::Test {
 protected:
  void Feed(std::vector<plat::BYTE> bytes, std::int64_t atNs = 0) {
    relay_.OnMessage(bytes.data(), bytes.size(), atNs, out_);
  }
  std::vector<std::vector<plat::BYTE>> Sent() const {
    std::vector<std::vector<plat::BYTE>> sent;
    for (const auto& s : out_.sent) sent.push_back(s.bytes);
    return sent;
  }

  std::atomic<plat::HMIDIOUT> output_{FakeHandle()};
  TSendFailures failures_;
  TRelayRoute relay_{&output_, failures_};
  CatchingOutput out_;
};

TEST_F(RelayRouteTest, PassesEverythingButClockAndActiveSensingAtItsOwnTime) {
  Feed({0x93, 0x3C, 0x64}, 7);
  Feed({0xF8}, 8);
  Feed({0xFE}, 9);
  Feed({0xFA}, 10);
  Feed({0xF0, 0x01, 0xF7}, 11);
  ASSERT_EQ(Sent(),
            (std::vector<std::vector<plat::BYTE>>{{0x93, 0x3C, 0x64}, {0xFA}, {0xF0, 0x01, 0xF7}}));
  EXPECT_EQ(out_.sent[0].dueNs, 7);
  EXPECT_EQ(out_.sent[2].dueNs, 11);
}

TEST_F(RelayRouteTest, ASysexInPiecesGoesWholeAtItsEndAndOneCutShortNotAtAll) {
  Feed({0xF0, 0x01, 0x02}, 1);
  Feed({0xF8}, 2);        // clock between the pieces: never relayed
  Feed({0xFB}, 3);        // real time between the pieces: goes at once
  Feed({0x03, 0xF7}, 4);  // the end
  EXPECT_EQ(Sent(), (std::vector<std::vector<plat::BYTE>>{{0xFB}, {0xF0, 0x01, 0x02, 0x03, 0xF7}}));
  EXPECT_EQ(out_.sent[1].dueNs, 4);

  out_.sent.clear();
  Feed({0xF0, 0x05});
  Feed({0x90, 0x40, 0x40});  // cuts it short
  Feed({0x06, 0xF7});        // the rest of a sysex whose start is gone
  Feed({0xF0, 0x07});
  Feed({0xF0, 0x08, 0xF7});  // a new one cuts the old one short
  EXPECT_EQ(Sent(), (std::vector<std::vector<plat::BYTE>>{{0x90, 0x40, 0x40}, {0xF0, 0x08, 0xF7}}));
}

TEST_F(RelayRouteTest, ASysexTooLongToHoldOrRefusedIsReportedAndNothingOfItGoes) {
  std::vector<plat::BYTE> piece(40000, 0x11);
  piece[0] = 0xF0;
  Feed(piece);
  piece[0] = 0x11;
  piece.back() = 0xF7;
  Feed(piece);
  EXPECT_TRUE(out_.sent.empty());
  EXPECT_EQ(failures_.Count(), 1u);
  EXPECT_EQ(failures_.Last(), plat::MMSYSERR_NOTSUPPORTED | TSendFailures::kLongMessage);

  out_.result = plat::MIDIERR_NOTREADY;
  Feed({0x90, 0x40, 0x40});
  EXPECT_EQ(failures_.Last(), plat::MIDIERR_NOTREADY);
  output_.store(nullptr);
  Feed({0xF0, 0x01, 0xF7});
  EXPECT_EQ(failures_.Last(), TBeatTag::kNotOpen | TSendFailures::kLongMessage);
  EXPECT_EQ(failures_.Count(), 3u);
}

}  // namespace
