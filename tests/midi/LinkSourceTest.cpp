// SPDX-License-Identifier: GPL-2.0-or-later
// The Link beat source in the beat core, against a session of the test's own (a line through
// one beat at one time, as a Link session is between changes): the follower's notes on the
// session's beats for every divider, quantum and delay, a peer's tempo change and transport
// followed, taps as the session's tempo, the metronome silent meanwhile; the leader's force at
// each beat clock with the clock's tempo, and MIDI Start and Stop as the session's transport;
// nothing done to a session the program only listens to; and a session replaced while the room
// runs on another thread.
#include "midi/realtime/LinkSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "midi/realtime/BeatCore.h"
#include "support/RoomTestSupport.h"

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000 * kMs;
constexpr plat::BYTE kClock = 0xF8;
constexpr plat::BYTE kStart = 0xFA;
constexpr plat::BYTE kStop = 0xFC;
// A JACK cycle of 256 frames at 48 kHz.
constexpr std::int64_t kCycleNs = 5'333'333;
// Link's clock runs this far before the output's in these tests: every time the source hands
// on must have been taken across.
constexpr std::int64_t kLinkAhead = 7'000'000'123;

using roomtest::CatchingOutput;
using roomtest::FakeHandle;
using roomtest::KeptNotices;

// A session as a Link session is between two changes: `bpm` on from beat `beat` at `atNs` (Link's
// clock), and what the room did to it.
class FakeSession final : public TLinkSession {
 public:
  struct Forced {
    double beat, bpm;
    std::int64_t atNs;
  };
  struct Transport {
    bool playing;
    std::int64_t atNs;
    bool operator==(const Transport&) const = default;
  };

  double BeatAt(std::int64_t ns) const {
    return beat + static_cast<double>(ns - atNs) * bpm / 60e9;
  }
  std::int64_t TimeAt(double b) const { return atNs + std::llround((b - beat) * 60e9 / bpm); }
  // A peer's change: the tempo from `ns` on, the beat there kept.
  void PeerTempo(double newBpm, std::int64_t ns) {
    beat = BeatAt(ns);
    atNs = ns;
    bpm = newBpm;
  }

  TLinkCapture Capture(std::int64_t ns, double /*quantum*/) noexcept override {
    EXPECT_TRUE(alive.load()) << "a session called after it was replaced";
    captures.fetch_add(1);
    return {bpm, BeatAt(ns), playing, playingSinceNs};
  }
  void Force(double b, double newBpm, std::int64_t ns, double /*quantum*/) noexcept override {
    forces.push_back({b, newBpm, ns});
    beat = b;
    atNs = ns;
    bpm = newBpm;
  }
  void SetTempo(double newBpm, std::int64_t ns) noexcept override {
    tempos.push_back(newBpm);
    PeerTempo(newBpm, ns);
  }
  void SetPlaying(bool on, std::int64_t ns) noexcept override {
    transports.push_back({on, ns});
    playing = on;
    playingSinceNs = ns;
  }

  double bpm = 120.0;
  double beat = 0.0;
  std::int64_t atNs = 10 * kSecond + kLinkAhead;  // beat 0 at 10 s on the output's clock
  bool playing = false;
  std::int64_t playingSinceNs = 0;
  std::atomic<bool> alive{true};
  std::atomic<int> captures{0};
  std::vector<Forced> forces;
  std::vector<double> tempos;
  std::vector<Transport> transports;
};

class LinkSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { out_.linkAhead = kLinkAhead; }

  // Link on with "Stand alone !" on: the session beats in the metronome's place.
  void Follow() {
    core_.SetStandAlone(true, 0);
    core_.Link().SetSession(&session_);
  }
  // The core advanced cycle by cycle over [fromNs, toNs) on the output's clock.
  void Cycles(std::int64_t fromNs, std::int64_t toNs) {
    for (std::int64_t t = fromNs; t < toNs; t += kCycleNs) core_.Advance(t + kCycleNs, out_);
  }
  std::vector<std::int64_t> DueTimes() const {
    std::vector<std::int64_t> due;
    for (const auto& sent : out_.sent) due.push_back(sent.dueNs);
    return due;
  }
  // Where the session's beat `b` is on the output's clock.
  std::int64_t OutTimeOf(double b) const { return session_.TimeAt(b) - kLinkAhead; }
  void ExpectNotesOn(const std::vector<double>& beats, std::int64_t delayNs = 0) const {
    const std::vector<std::int64_t> due = DueTimes();
    ASSERT_EQ(due.size(), beats.size());
    for (std::size_t i = 0; i < beats.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(due[i]), static_cast<double>(OutTimeOf(beats[i]) + delayNs),
                  2.0)
          << "note " << i << " for beat " << beats[i];
    }
  }
  // One message of the clock input at `ns`, then the advance of its cycle.
  void Feed(plat::BYTE status, std::int64_t ns) {
    const plat::BYTE bytes[1] = {status};
    (void)core_.OnMessage(bytes, 1, ns, out_);
    core_.Advance(ns + 1, out_);
  }

  std::atomic<plat::HMIDIOUT> output_{FakeHandle()};
  KeptNotices notices_;
  TBeatCore core_{&output_, notices_};
  CatchingOutput out_;
  FakeSession session_;
};

TEST_F(LinkSourceTest, TheFollowersNotesFallOnTheSessionsBeatsForEachDividerQuantumAndDelay) {
  const struct Row {
    const char* name;
    std::int32_t divider, quantum, delayMs;
    double until;               // the last session beat run to
    std::vector<double> beats;  // the notes in the session's beats 0 .. until
  } rows[] = {
      {"1: every beat", 3, 4, 0, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"*2: the halves", 4, 4, 0, 4, {0, .5, 1, 1.5, 2, 2.5, 3, 3.5}},
      {"*4: the quarters", 5, 2, 0, 2, {0, .25, .5, .75, 1, 1.25, 1.5, 1.75}},
      {"/2: every 2 beats on the bar lines", 2, 4, 0, 8, {0, 2, 4, 6}},
      {"/4: every 4 beats on the bar lines", 1, 4, 0, 12, {0, 4, 8}},
      {"/2 in a bar of 3: again at each bar line", 2, 3, 0, 8, {0, 2, 3, 5, 6}},
      {"/4 in a bar of 3: each bar line", 1, 3, 0, 8, {0, 3, 6}},
      {"the delay shifts each note", 3, 4, 120, 4, {0, 1, 2, 3}},
      {"the longest delay", 2, 4, 400, 8, {0, 2, 4, 6}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    out_.sent.clear();
    core_.SetDividerCode(row.divider);
    core_.SetDelay(row.delayMs);
    ASSERT_TRUE(core_.Link().SetQuantum(row.quantum));
    Follow();
    // From a little before beat 0 to just before the row's last beat (and its delay).
    const std::int64_t delayNs = row.delayMs * kMs;
    Cycles(OutTimeOf(-0.1), OutTimeOf(row.until - 0.01) + delayNs);
    ExpectNotesOn(row.beats, delayNs);
    core_.Link().SetSession(nullptr);
    core_.Advance(OutTimeOf(row.until + 1.0), out_);
  }
  EXPECT_FALSE(core_.Link().SetQuantum(0));
  EXPECT_FALSE(core_.Link().SetQuantum(TLinkGrid::kLongestQuantum + 1));
  EXPECT_EQ(core_.Link().Quantum(), 4) << "a quantum out of range keeps the one there was";
}

// A peer changes the tempo between two beats: the notes after it fall on the new beats' times,
// none lost and none twice, whatever the cycle the change reached us in.
TEST_F(LinkSourceTest, APeersTempoChangeIsFollowedWithNoNoteLostOrTwice) {
  Follow();
  Cycles(OutTimeOf(-0.1), OutTimeOf(2.5));
  const std::vector<std::int64_t> before = {OutTimeOf(0), OutTimeOf(1), OutTimeOf(2)};
  session_.PeerTempo(150.0, session_.TimeAt(2.5));
  Cycles(OutTimeOf(2.5), OutTimeOf(5.99));
  std::vector<std::int64_t> expected = before;
  for (const double b : {3.0, 4.0, 5.0}) expected.push_back(OutTimeOf(b));
  const std::vector<std::int64_t> due = DueTimes();
  ASSERT_EQ(due.size(), expected.size());
  for (std::size_t i = 0; i < due.size(); ++i) EXPECT_NEAR(due[i], expected[i], 2) << i;
  EXPECT_EQ(session_.forces.size(), 0u) << "the follower forces nothing";
  EXPECT_EQ(session_.tempos.size(), 0u) << "nor sets the tempo without a tap";
}

// With start/stop sync the notes come only while the session plays (here from beat 2 to beat
// 5); without it, whatever the transport says.
TEST_F(LinkSourceTest, StartStopSyncLetsNotesThroughOnlyWhileTheSessionPlays) {
  for (const bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "start/stop sync" : "no start/stop sync");
    out_.sent.clear();
    session_.playing = false;
    session_.playingSinceNs = 0;
    core_.Link().SetStartStopSync(sync);
    Follow();
    Cycles(OutTimeOf(-0.1), OutTimeOf(1.5));
    session_.playing = true;
    session_.playingSinceNs = session_.TimeAt(2.0);  // a start Link schedules on a beat
    Cycles(OutTimeOf(1.5), OutTimeOf(4.5));
    session_.playing = false;
    session_.playingSinceNs = session_.TimeAt(5.0);  // a stop ahead: beat 4 still goes
    Cycles(OutTimeOf(4.5), OutTimeOf(7.5));
    ExpectNotesOn(sync ? std::vector<double>{2, 3, 4}
                       : std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7});
    core_.Link().SetSession(nullptr);
    core_.Advance(OutTimeOf(8.0), out_);
  }
}

// A tap, from the window or the learned trigger, is the session's tempo while following, as the
// metronome takes the tap's interval; it sends no note of its own (the session's beats are the
// notes), and the trigger's tap tells the window so.
TEST_F(LinkSourceTest, ATapSetsTheSessionsTempoAndSendsNoNoteOfItsOwn) {
  Follow();
  Cycles(OutTimeOf(-0.1), OutTimeOf(0.5));
  const std::size_t notes = out_.sent.size();
  core_.Tap(400, 1 * kSecond);  // the window's tap: 400 ms
  Cycles(OutTimeOf(0.5), OutTimeOf(0.6));
  ASSERT_EQ(session_.tempos.size(), 1u);
  EXPECT_DOUBLE_EQ(session_.tempos[0], 150.0);
  // The trigger's taps: the interval since the tap before it (the window's, at 1 s).
  const std::int64_t tapAt = 1 * kSecond + 500 * kMs - out_.ahead;
  core_.OnTrigger(tapAt, out_);
  Cycles(OutTimeOf(0.6), OutTimeOf(0.7));
  ASSERT_EQ(session_.tempos.size(), 2u);
  EXPECT_DOUBLE_EQ(session_.tempos[1], 120.0);
  ASSERT_EQ(notices_.taps.size(), 1u);
  EXPECT_EQ(notices_.taps[0], (KeptNotices::Tap{500, false}));
  EXPECT_EQ(out_.sent.size(), notes) << "a tap sent a note of its own";
  // Not following, a tap is the metronome's again and leaves the session alone.
  core_.Link().SetSession(nullptr);
  core_.Tap(300, 2 * kSecond);
  core_.Advance(OutTimeOf(3.0), out_);
  EXPECT_EQ(session_.tempos.size(), 2u);
}

// While a session beats, the metronome sends nothing; when Link goes off and the window
// switches the metronome on again, its first note comes one interval on, not a burst of the
// beats it missed.
TEST_F(LinkSourceTest, TheMetronomeIsSilentWhileFollowingAndStartsAfreshAfter) {
  core_.SetStandAlone(true, 0);
  core_.Advance(1, out_);
  core_.Link().SetSession(&session_);
  Cycles(OutTimeOf(-0.1), OutTimeOf(5.99));
  ExpectNotesOn({0, 1, 2, 3, 4, 5});
  EXPECT_TRUE(notices_.metronomeNotes.empty());
  out_.sent.clear();
  core_.Link().SetSession(nullptr);
  const std::int64_t offNs = OutTimeOf(5.99) + kCycleNs;
  core_.SetStandAlone(true, offNs + out_.ahead);
  Cycles(offNs, offNs + 1500 * kMs);
  ASSERT_EQ(out_.sent.size(), 2u);
  EXPECT_EQ(out_.sent[0].dueNs, offNs + 700 * kMs);
  EXPECT_EQ(out_.sent[1].dueNs, offNs + 1400 * kMs);
}

// The hold the window takes while it reopens the ports holds the session's notes too; released,
// the follower goes on from the next beat, with no burst of the held ones.
TEST_F(LinkSourceTest, HeldTimedNotesHoldTheFollowersToo) {
  Follow();
  Cycles(OutTimeOf(-0.1), OutTimeOf(0.5));
  {
    const TTimedNotesHeld held(core_);
    Cycles(OutTimeOf(0.5), OutTimeOf(2.5));
  }
  Cycles(OutTimeOf(2.5), OutTimeOf(3.5));
  ExpectNotesOn({0, 3});
}

// Where a clock thread advances the core, it wakes for the next note, and looks at the session
// at least every few milliseconds meanwhile for a peer's change.
TEST_F(LinkSourceTest, AClockThreadIsAskedBackForTheNextNoteOrAQuickLook) {
  EXPECT_EQ(core_.NextDueNs(), 0);
  Follow();
  core_.Advance(OutTimeOf(-0.002), out_);
  core_.Advance(OutTimeOf(-0.001), out_);
  EXPECT_NEAR(core_.NextDueNs(), OutTimeOf(0.0), 2) << "the next beat, 0.5 ms on";
  core_.Advance(OutTimeOf(0.2), out_);
  EXPECT_EQ(core_.NextDueNs(), OutTimeOf(0.2) + TLinkSource::kFollowLookNs);
  core_.Link().SetSession(nullptr);
  core_.SetStandAlone(false, 0);
  core_.Advance(OutTimeOf(0.3), out_);
  EXPECT_EQ(core_.NextDueNs(), 0) << "nothing waits once Link is off";
}

// Leading: the MIDI clock's beat notes as always, and at each beat clock the session's beat at
// that clock's time made the nearest whole step of the divider (the first after MIDI Start the
// nearest bar line), with the clock's tempo over the beat before.
TEST_F(LinkSourceTest, TheLeaderForcesEachBeatClocksBeatAndTempo) {
  const struct Row {
    const char* name;
    std::int32_t divider, clocksPerBeat;
    double step;
  } rows[] = {
      {"1", 3, 24, 1.0},
      {"/2", 2, 48, 2.0},
      {"*2", 4, 12, 0.5},
  };
  constexpr std::int64_t kClockNs = 25 * kMs;  // 100 BPM
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    session_.forces.clear();
    out_.sent.clear();
    session_.PeerTempo(120.0, session_.atNs);
    core_.SetDividerCode(row.divider);
    core_.Link().SetLead(true);
    core_.Link().SetSession(&session_);
    const std::int64_t startNs = 20 * kSecond + 3 * kMs;
    const double startBeat = session_.BeatAt(startNs + kClockNs + kLinkAhead);
    core_.Advance(startNs, out_);
    Feed(kStart, startNs);
    const int beats = 4;
    for (int c = 0; c < beats * row.clocksPerBeat; ++c) Feed(kClock, startNs + (c + 1) * kClockNs);
    ASSERT_EQ(out_.sent.size(), static_cast<std::size_t>(beats)) << "the clock's own notes";
    ASSERT_EQ(session_.forces.size(), static_cast<std::size_t>(beats));
    const double bar = 4.0 * std::round(startBeat / 4.0);
    for (int b = 0; b < beats; ++b) {
      SCOPED_TRACE(b);
      const FakeSession::Forced& force = session_.forces[static_cast<std::size_t>(b)];
      EXPECT_EQ(force.atNs, out_.sent[static_cast<std::size_t>(b)].dueNs + kLinkAhead)
          << "forced at the beat clock's own time, where its note goes";
      EXPECT_NEAR(force.beat, bar + b * row.step, 1e-9);
      // The first after Start has no beat before it: the session's tempo stays.
      EXPECT_NEAR(force.bpm, b == 0 ? 120.0 : 100.0, 1e-9);
    }
    Feed(kStop, startNs + (beats * row.clocksPerBeat + 1) * kClockNs);
    core_.Link().SetSession(nullptr);
    core_.Link().SetLead(false);
  }
}

// With start/stop sync the leader's MIDI Start and Stop start and stop the session at their own
// times; without it the session's transport is left alone.
TEST_F(LinkSourceTest, TheLeadersStartAndStopAreTheSessionsWithStartStopSync) {
  for (const bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "start/stop sync" : "no start/stop sync");
    session_.transports.clear();
    core_.Link().SetStartStopSync(sync);
    core_.Link().SetLead(true);
    core_.Link().SetSession(&session_);
    core_.Advance(30 * kSecond, out_);
    Feed(kStart, 30 * kSecond + 1 * kMs);
    Feed(kClock, 30 * kSecond + 2 * kMs);
    Feed(kStop, 30 * kSecond + 900 * kMs);
    if (sync) {
      EXPECT_EQ(session_.transports, (std::vector<FakeSession::Transport>{
                                         {true, 30 * kSecond + 1 * kMs + kLinkAhead},
                                         {false, 30 * kSecond + 900 * kMs + kLinkAhead}}));
    } else {
      EXPECT_TRUE(session_.transports.empty());
    }
    core_.Link().SetSession(nullptr);
  }
}

// Link on, but neither following nor leading: the clock drives the beat note as always and the
// session is not even looked at. "Clock leads Link" with "Stand alone !" on follows: the clock
// input is not read in that mode.
TEST_F(LinkSourceTest, ASessionOnlyListenedToIsLeftAloneAndStandAloneFollowsEvenWithLeadOn) {
  core_.Link().SetSession(&session_);
  core_.Advance(40 * kSecond, out_);
  for (int c = 0; c < 49; ++c) Feed(kClock, 40 * kSecond + (c + 1) * 20 * kMs);
  EXPECT_EQ(out_.sent.size(), 3u);
  EXPECT_EQ(session_.captures.load(), 0);
  EXPECT_TRUE(session_.forces.empty());
  core_.Link().SetLead(true);
  core_.SetStandAlone(true, 0);
  EXPECT_TRUE(core_.FollowingLink());
  EXPECT_FALSE(core_.Link().Leading(true));
}

// The window replaces and ends sessions while the room advances on its own thread: once
// InSession() is false after the replacement, the old session is never called again (the fake
// fails any call after it is marked gone).
TEST_F(LinkSourceTest, AReplacedSessionIsNeverCalledOnceTheRoomHasLeftIt) {
  core_.SetStandAlone(true, 0);
  std::atomic<bool> stop{false};
  CatchingOutput out;
  out.linkAhead = kLinkAhead;
  out.result = plat::MMSYSERR_NOERROR;
  std::thread room([&] {
    std::int64_t t = 10 * kSecond;
    while (!stop.load()) {
      core_.Advance(t += kCycleNs, out);
      if (out.sent.size() > 1000) out.sent.clear();
    }
  });
  // Kept to the end, so that a call after the replacement is caught by the flag and not left
  // to chance in freed memory.
  std::vector<std::unique_ptr<FakeSession>> sessions;
  for (int round = 0; round < 200; ++round) {
    sessions.push_back(std::make_unique<FakeSession>());
    core_.Link().SetSession(sessions.back().get());
    // Replaced once the room is at it, whenever the machine lets its thread run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sessions.back()->captures.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    core_.Link().SetSession(nullptr);
    while (core_.Link().InSession()) std::this_thread::yield();
    sessions.back()->alive.store(false);
  }
  stop.store(true);
  room.join();
  int called = 0;
  for (const auto& session : sessions) called += session->captures.load() > 0 ? 1 : 0;
  EXPECT_EQ(called, 200) << "the room did not follow every session: the race was not run";
}

}  // namespace
