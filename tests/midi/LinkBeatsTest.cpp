// SPDX-License-Identifier: GPL-2.0-or-later
// The Link beat source's arithmetic: the notes due in consecutive windows (JACK cycles) for
// every divider and quantum, each exactly once whatever happens between two windows, and the
// leader's force at a beat clock.
#include "midi/realtime/LinkBeats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000 * kMs;
// Where the windows start: the raw monotonic clock after a few days up, so that the
// arithmetic meets the magnitudes it meets on stage.
constexpr std::int64_t kT0 = 345'678 * kSecond + 123'456'789;

using TNote = TLinkBeats::TNote;

TLinkGrid Grid(std::int32_t code, std::int32_t quantum) {
  TLinkGrid grid;
  EXPECT_TRUE(TLinkGrid::ForDivider(code, quantum, grid)) << code << " " << quantum;
  return grid;
}

// A JACK cycle of `frames` at 48 kHz, in ns (not whole for 64 frames: the windows' edges are
// rounded, as the cycle's times are).
double CycleNs(int frames) {
  return frames * 1e9 / 48000.0;
}

struct TWindowNote {
  TNote note;
  int window = 0;  // which window sent it
  std::int64_t windowStart = 0;
  TLinkTimeline timeline;  // the session the window saw
  std::int64_t delayNs = 0;
};

// Runs consecutive windows from `start` to `end` of `frames` each. `session(windowStart)` is the
// timeline the window's capture gives; `change(window)` may alter what the next windows see.
struct TRun {
  std::function<TLinkTimeline(std::int64_t)> session;
  TLinkGrid grid;
  std::int64_t delayNs = 0;
  TLinkTransport transport;
  // Between two windows: a gap (positive) or an overlap (negative) in ns, by window index.
  std::function<std::int64_t(int)> seam = [](int) { return 0; };
  // Called before each window with its index; may change the grid, delay or transport.
  std::function<void(int, TRun&)> before = [](int, TRun&) {};
};

std::vector<TWindowNote> Play(TLinkBeats& beats, TRun& run, std::int64_t start, std::int64_t end,
                              int frames) {
  std::vector<TWindowNote> notes;
  std::int64_t s = start;
  for (int i = 0; s < end; ++i) {
    run.before(i, run);
    const std::int64_t e =
        std::min<std::int64_t>(end, start + std::llround((i + 1) * CycleNs(frames)));
    const TLinkTimeline timeline = run.session(s);
    beats.Open(timeline, run.grid, run.delayNs, run.transport, s, e);
    TNote note;
    while (beats.Next(note)) {
      EXPECT_GE(note.timeNs, s);
      EXPECT_LT(note.timeNs, e);
      notes.push_back({note, i, s, timeline, run.delayNs});
    }
    if (e == end) break;
    s = e + run.seam(i);
  }
  return notes;
}

// The grid's beats from `from` (inclusive) to `to` (exclusive), by the rule the header states:
// the bar line and every step after it inside the bar.
std::vector<double> GridBeats(double from, double to, double step, int quantum) {
  std::vector<double> beats;
  for (double bar = std::floor(from / quantum) * quantum; bar < to; bar += quantum) {
    for (double at = bar; at < bar + quantum; at += step) {
      if (at >= from && at < to) beats.push_back(at);
    }
  }
  return beats;
}

std::vector<double> BeatsOf(const std::vector<TWindowNote>& notes) {
  std::vector<double> beats;
  for (const TWindowNote& n : notes) beats.push_back(n.note.beat);
  return beats;
}

// Every note at its beat's time on the session its window saw, plus the delay, but for the one
// of `lateBeat` (-1: none), which the change passed over and which goes at its window's start.
void ExpectOnTime(const std::vector<TWindowNote>& notes, double lateBeat) {
  bool lateSeen = lateBeat < 0.0;
  for (const TWindowNote& n : notes) {
    const std::int64_t due = n.timeline.TimeAt(n.note.beat) + n.delayNs;
    if (n.note.beat == lateBeat) {
      lateSeen = true;
      EXPECT_LT(due, n.windowStart) << "beat " << n.note.beat << " was not passed over";
      EXPECT_EQ(n.note.timeNs, n.windowStart) << "beat " << n.note.beat;
    } else {
      EXPECT_EQ(n.note.timeNs, due) << "beat " << n.note.beat;
    }
  }
  EXPECT_TRUE(lateSeen) << "beat " << lateBeat;
}

// ---- one tempo: every divider, quantum, delay and cycle --------------------------------------

// Every note of the grid in the run's time, once, in order, at its beat's time plus the delay
// to the nanosecond.
TEST(LinkBeatsTest, EachDividerQuantumDelayAndCycleSendsEveryNoteOnceAtItsTime) {
  struct Row {
    const char* name;
    std::int32_t code;
    std::int32_t quantum;
    double bpm;
    std::int64_t delayMs;
    int frames;
    std::vector<double>
        barPhases;  // the notes' places in a bar, where the rule is not a plain step
  };
  const Row rows[] = {
      {"/4 in 4", 1, 4, 120.0, 0, 256, {}},
      {"/2 in 4", 2, 4, 120.0, 0, 256, {}},
      {"1 in 4", 3, 4, 120.0, 0, 256, {}},
      {"*2 in 4", 4, 4, 120.0, 0, 256, {}},
      {"*4 in 4", 5, 4, 120.0, 0, 256, {}},
      {"/2 in 3 restarts at the bar line", 2, 3, 120.0, 0, 256, {0.0, 2.0}},
      {"/4 in 3 is the bar line", 1, 3, 120.0, 0, 256, {0.0}},
      {"1 in 3", 3, 3, 97.0, 0, 256, {0.0, 1.0, 2.0}},
      {"*2 in 3", 4, 3, 97.0, 0, 1024, {}},
      {"1 with 100 ms delay", 3, 4, 120.0, 100, 256, {}},
      {"*2 with 400 ms delay", 4, 4, 133.0, 400, 1024, {}},
      {"*4 at 300 BPM in 64 frames", 5, 4, 300.0, 0, 64, {}},
      {"*4 at 300 BPM in 64 frames, 10 ms delay", 5, 4, 300.0, 10, 64, {}},
      {"/4 at 20 BPM in 1024 frames", 1, 4, 20.0, 0, 1024, {}},
      {"*4 at 999 BPM in 1024 frames", 5, 4, 999.0, 0, 1024, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TRun run;
    // An unaligned beat at the first window's start, so that the first note is not at it.
    const TLinkTimeline timeline{row.bpm, kT0, 37.3};
    run.session = [&](std::int64_t) { return timeline; };
    run.grid = Grid(row.code, row.quantum);
    run.delayNs = row.delayMs * kMs;
    TLinkBeats beats;
    const std::int64_t end = kT0 + 30 * kSecond;
    const std::vector<TWindowNote> notes = Play(beats, run, kT0, end, row.frames);

    const double from = timeline.BeatAt(kT0 - run.delayNs);
    const double to = timeline.BeatAt(end - run.delayNs);
    std::vector<double> expected;
    if (row.barPhases.empty()) {
      expected = GridBeats(from, to, run.grid.Step(), row.quantum);
    } else {
      for (double bar = std::floor(from / row.quantum) * row.quantum; bar < to; bar += row.quantum)
        for (const double p : row.barPhases)
          if (bar + p >= from && bar + p < to) expected.push_back(bar + p);
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(BeatsOf(notes), expected);
    for (const TWindowNote& n : notes) {
      const double exact =
          static_cast<double>(kT0) + (n.note.beat - 37.3) * 60e9 / row.bpm + run.delayNs;
      EXPECT_LE(std::abs(static_cast<double>(n.note.timeNs) - exact), 1.0) << n.note.beat;
    }
  }
}

// A note whose time is a window's first instant belongs to that window, not the one before;
// one just before it to the one before, at its last nanosecond if it rounds onto the edge.
TEST(LinkBeatsTest, ANoteOnAWindowsEdgeGoesOnceInTheWindowItStarts) {
  TRun run;
  const TLinkTimeline timeline{120.0, kT0, 0.0};  // beats every 500 ms from kT0
  run.session = [&](std::int64_t) { return timeline; };
  run.grid = Grid(3, 4);
  TLinkBeats beats;
  std::vector<TWindowNote> notes;
  // Windows of exactly 125 ms: every fourth starts on a beat.
  for (int i = 0; i < 40; ++i) {
    const std::int64_t s = kT0 + i * 125 * kMs;
    beats.Open(timeline, run.grid, 0, run.transport, s, s + 125 * kMs);
    TNote note;
    while (beats.Next(note)) notes.push_back({note, i, s, timeline, 0});
  }
  ASSERT_EQ(notes.size(), 10u);
  for (std::size_t k = 0; k < notes.size(); ++k) {
    EXPECT_EQ(notes[k].window, static_cast<int>(4 * k));
    EXPECT_EQ(notes[k].note.timeNs, notes[k].windowStart);
    EXPECT_EQ(notes[k].note.beat, static_cast<double>(k));
  }
}

// ---- between two windows: what may change, and nothing lost or sent twice --------------------

// Tempo changes as Link delivers them: a local one continuous at its time, a peer's reaching us
// a few cycles after the time it is anchored at (the session then stands a little ahead of or
// behind where the last window left it).
TEST(LinkBeatsTest, TempoChangesBetweenWindowsLoseAndDoubleNoNote) {
  const TLinkTimeline before{120.0, kT0, 0.0};
  // Link's setTempo: the new tempo from `anchor` on, where the beat is the old timeline's.
  const auto changed = [&](double bpm, std::int64_t anchorMs) {
    const std::int64_t anchor = kT0 + anchorMs * kMs;
    return TLinkTimeline{bpm, anchor, before.BeatAt(anchor)};
  };
  struct Row {
    const char* name;
    std::int64_t seenMs;  // the first window (of 5 ms) that sees the change
    TLinkTimeline after;
    std::vector<double> beats;
    double lateBeat;  // passed over by the change, sent at a window's start; -1: none
  };
  const Row rows[] = {
      {"faster, at the window's start",
       2005,
       changed(180.0, 2005),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       -1.0},
      {"slower, from the middle of the last window",
       2005,
       changed(60.0, 2003),
       {0, 1, 2, 3, 4, 5, 6},
       -1.0},
      // At 120 BPM the last window left the session at 3.99; the peer's 240 BPM from 28 ms
      // back puts it at 4.046 now: beat 4 was passed over between the windows.
      {"a peer's faster tempo seen 28 ms late passes a beat over: it goes at once",
       1995,
       changed(240.0, 1967),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       4.0},
      // Beat 4 went at 2.000 s and the last window left the session at 4.01; the peer's 60 BPM
      // from 28 ms back puts it at 3.982: beat 4 is not sent again.
      {"a peer's slower tempo seen 28 ms late goes back over a beat: it is not sent again",
       2005,
       changed(60.0, 1977),
       {0, 1, 2, 3, 4, 5},
       -1.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TRun run;
    const std::int64_t seen = kT0 + row.seenMs * kMs;
    run.session = [&](std::int64_t s) { return s < seen ? before : row.after; };
    run.grid = Grid(3, 4);
    TLinkBeats beats;
    // Windows of 240 frames, 5 ms.
    const std::vector<TWindowNote> notes = Play(beats, run, kT0, kT0 + 3999 * kMs, 240);
    EXPECT_EQ(BeatsOf(notes), row.beats);
    ExpectOnTime(notes, row.lateBeat);
  }
}

// JACK's estimate of a cycle's time moves, so one window's start is not quite the last one's
// end: a few microseconds of gap or overlap, now and then far more.
TEST(LinkBeatsTest, WindowsThatDoNotMeetLoseAndDoubleNoNote) {
  struct Row {
    const char* name;
    std::int64_t seamNs;  // every window; alternating in sign when `alternate`
    bool alternate;
  };
  const Row rows[] = {
      {"3 us gaps", 3'000, false},
      {"3 us overlaps", -3'000, false},
      {"alternating 40 us", 40'000, true},
      {"half a cycle's overlap", -2'666'667, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TRun run;
    const TLinkTimeline timeline{300.0, kT0, 0.1};
    run.session = [&](std::int64_t) { return timeline; };
    run.grid = Grid(5, 4);  // *4 at 300 BPM: a note every 50 ms
    run.seam = [&](int i) { return row.alternate && i % 2 == 1 ? -row.seamNs : row.seamNs; };
    TLinkBeats beats;
    const std::vector<TWindowNote> notes = Play(beats, run, kT0, kT0 + 5 * kSecond, 256);
    const std::vector<double> got = BeatsOf(notes);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got, GridBeats(0.25, got.back() + 0.125, 0.25, 4));
  }
}

// The session renumbers its beats by whole bars when a peer starts it on a bar line, or a peer
// joins with another count: the phase goes on, and so do the notes.
TEST(LinkBeatsTest, BeatsRenumberedByWholeBarsKeepEveryNote) {
  for (const double bars : {-3.0, -1.0, 1.0, 250.0}) {
    SCOPED_TRACE(bars);
    TRun run;
    const TLinkTimeline before{120.0, kT0, 0.0};
    const std::int64_t at = kT0 + 1999 * kMs;  // just before beat 4
    run.session = [&](std::int64_t s) {
      return s < at ? before : TLinkTimeline{120.0, at, before.BeatAt(at) + 4.0 * bars};
    };
    run.grid = Grid(4, 4);
    TLinkBeats beats;
    const std::vector<TWindowNote> notes = Play(beats, run, kT0, kT0 + 3999 * kMs, 256);
    std::vector<double> expected = GridBeats(0.0, 4.0, 0.5, 4);
    for (const double b : GridBeats(4.0, 8.0, 0.5, 4)) expected.push_back(b + 4.0 * bars);
    EXPECT_EQ(BeatsOf(notes), expected);
  }
}

// A phase jump is followed: forward it skips what it passes over (no burst of notes), back it
// sends again what it passes back over, unless it is less than half a step (a correction).
TEST(LinkBeatsTest, APhaseJumpIsFollowedWithoutABurstOrAQuickRepeat) {
  struct Row {
    const char* name;
    double jump;  // beats, at 2.1 s (just after beat 4 at 120 BPM: the first window after it starts
                  // at 2.1013 s)
    std::vector<double> beats;
  };
  const Row rows[] = {
      {"forward 1.5 beats: 5 is passed over", 1.5, {0, 1, 2, 3, 4, 6, 7}},
      {"forward 0.3 beats: nothing passed over", 0.3, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"back 0.4 beats: 4 is not sent again", -0.4, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"back 0.75 beats: the session restated beat 4", -0.75, {0, 1, 2, 3, 4, 4, 5, 6, 7}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TRun run;
    const TLinkTimeline before{120.0, kT0, 0.0};
    const std::int64_t at = kT0 + 2100 * kMs;
    run.session = [&](std::int64_t s) {
      return s < at ? before : TLinkTimeline{120.0, at, before.BeatAt(at) + row.jump};
    };
    run.grid = Grid(3, 4);
    TLinkBeats beats;
    // The run ends at beat 7.998 whatever the jump.
    const std::int64_t end = kT0 + 3999 * kMs - std::llround(row.jump * 500.0) * kMs;
    const std::vector<TWindowNote> notes = Play(beats, run, kT0, end, 256);
    EXPECT_EQ(BeatsOf(notes), row.beats);
    ExpectOnTime(notes, -1.0);
  }
}

// The divider and the delay change between two windows as the user moves them: the notes
// already sent are not sent again, and none in between is lost.
TEST(LinkBeatsTest, DividerAndDelayChangesLoseAndDoubleNoNote) {
  struct Row {
    const char* name;
    std::int32_t codeBefore, codeAfter;
    std::int64_t delayBeforeMs, delayAfterMs;
    std::vector<double> beats;
    double lateBeat;  // sent at once by the change, or -1
  };
  // The change comes with the window at 2.15 s, just after beat 4 at 120 BPM; the run ends at
  // 3.4 s (beat 6.8).
  std::vector<double> ones = {0, 1, 2, 3, 4};
  std::vector<double> toQuarters = ones;
  for (const double b : GridBeats(4.3, 6.8, 0.25, 4)) toQuarters.push_back(b);
  std::vector<double> toHalves = GridBeats(0.0, 4.3, 0.25, 4);
  toHalves.push_back(6.0);
  const Row rows[] = {
      {"1 to *4", 3, 5, 0, 0, toQuarters, -1.0},
      {"*4 to /2", 5, 2, 0, 0, toHalves, -1.0},
      {"no delay to 300 ms", 3, 3, 0, 300, {0, 1, 2, 3, 4, 5, 6}, -1.0},
      // Beat 4 (2.0 s) waits for 2.3 s; at 2.15 s the delay is gone: it goes at once.
      {"300 ms delay to none", 3, 3, 300, 0, {0, 1, 2, 3, 4, 5, 6}, 4.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TRun run;
    const TLinkTimeline timeline{120.0, kT0, 0.0};
    run.session = [&](std::int64_t) { return timeline; };
    run.before = [&](int window, TRun& r) {
      const bool after = window >= 430;  // windows of 5 ms: the 430th starts at 2.15 s
      r.grid = Grid(after ? row.codeAfter : row.codeBefore, 4);
      r.delayNs = (after ? row.delayAfterMs : row.delayBeforeMs) * kMs;
    };
    TLinkBeats beats;
    const std::vector<TWindowNote> notes = Play(beats, run, kT0, kT0 + 3400 * kMs, 240);
    EXPECT_EQ(BeatsOf(notes), row.beats);
    ExpectOnTime(notes, row.lateBeat);
  }
}

// With start/stop sync, notes come only while the session plays: from its start on, up to its
// stop (a stop scheduled ahead lets the notes before it go); without it, always.
TEST(LinkBeatsTest, StartStopSyncLetsNotesThroughOnlyWhileTheSessionPlays) {
  struct Row {
    const char* name;
    TLinkTransport transport;
    std::vector<double> beats;
  };
  const std::int64_t at = kT0 + 1500 * kMs;  // beat 3 at 120 BPM
  const Row rows[] = {
      {"sync off", {false, false, at}, {0, 1, 2, 3, 4, 5}},
      {"playing since beat 3", {true, true, at}, {3, 4, 5}},
      {"stopping at beat 3", {true, false, at}, {0, 1, 2}},
      {"stopped long ago", {true, false, kT0 - kSecond}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TRun run;
    const TLinkTimeline timeline{120.0, kT0, 0.0};
    run.session = [&](std::int64_t) { return timeline; };
    run.grid = Grid(3, 4);
    run.transport = row.transport;
    TLinkBeats beats;
    EXPECT_EQ(BeatsOf(Play(beats, run, kT0, kT0 + 3 * kSecond - kMs, 256)), row.beats);
  }
}

// Reset forgets where the last window left off: the next window starts at its own beat, with no
// catching up on what went by meanwhile.
TEST(LinkBeatsTest, AfterResetTheNextWindowStartsAfresh) {
  const TLinkTimeline timeline{120.0, kT0, 0.0};
  const TLinkGrid grid = Grid(3, 4);
  TLinkBeats beats;
  TNote note;
  beats.Open(timeline, grid, 0, {}, kT0, kT0 + 5 * kMs);
  ASSERT_TRUE(beats.Next(note));
  EXPECT_EQ(note.beat, 0.0);
  EXPECT_FALSE(beats.Next(note));
  beats.Reset();
  // 2.02 s: beat 4 was 20 ms ago, which a session that goes on would still send late.
  beats.Open(timeline, grid, 0, {}, kT0 + 2020 * kMs, kT0 + 2025 * kMs);
  EXPECT_FALSE(beats.Next(note));
}

// The room's rule: deciding a window never allocates (it runs in the JACK cycle), whatever it
// meets: a tempo change, a renumbering, a jump, a divider change.
TEST(LinkBeatsTest, DecidingWindowsNeverAllocates) {
  TLinkBeats beats;
  TLinkTimeline timeline{120.0, kT0, 0.3};
  TLinkGrid grid = Grid(5, 4);
  std::size_t sent = 0;
  const testsupport::ThreadAllocationCounter counter;
  for (int i = 0; i < 20'000; ++i) {
    const std::int64_t s = kT0 + i * 5 * kMs;
    if (i % 997 == 0) timeline = {timeline.bpm + 7.0, s, timeline.BeatAt(s) + (i % 3) * 4.0};
    if (i % 1499 == 0) TLinkGrid::ForDivider(1 + i % 5, 3 + i % 2, grid);
    beats.Open(timeline, grid, (i % 400) * kMs, {}, s, s + 5 * kMs);
    TNote note;
    while (beats.Next(note)) ++sent;
    LinkLeadForce(timeline.BeatAt(s), timeline.bpm, grid, 20e6, i % 2 == 0);
  }
  EXPECT_EQ(counter.Count(), 0u);
  EXPECT_GT(sent, 100u);
}

// A divider code or quantum that is not one leaves the grid as it was.
TEST(LinkBeatsTest, ADividerOrQuantumOutsideItsRangeLeavesTheGrid) {
  struct Row {
    std::int32_t code, quantum;
  };
  const Row rows[] = {{0, 4}, {6, 4},  {-1, 4},
                      {3, 0}, {3, -4}, {3, TLinkGrid::kLongestQuantum + 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.code) + " " + std::to_string(row.quantum));
    TLinkGrid grid = Grid(5, 3);
    EXPECT_FALSE(TLinkGrid::ForDivider(row.code, row.quantum, grid));
    EXPECT_EQ(grid.Step(), 0.25);
    EXPECT_EQ(grid.Quantum(), 3);
  }
}

// ---- the leader -----------------------------------------------------------------------------

TEST(LinkLeadTest, TheForceIsTheNearestNoteOfTheDividerOrBarLineAtTheClocksTempo) {
  const double at120 = 60e9 / 120.0 / 24.0;  // ns between clocks at 120 BPM
  struct Row {
    const char* name;
    double sessionBeat;
    std::int32_t code, quantum;
    double clockIntervalNs;
    bool barStart;
    double beat, bpm;
  };
  const Row rows[] = {
      {"1, a little late", 10.03, 3, 4, at120, false, 10.0, 120.0},
      {"1, a little early", 9.98, 3, 4, at120, false, 10.0, 120.0},
      {"*2", 10.6, 4, 4, at120, false, 10.5, 120.0},
      {"*4", 10.6, 5, 4, at120, false, 10.5, 120.0},
      {"/4 in 4 is the nearest bar line", 7.2, 1, 4, at120, false, 8.0, 120.0},
      {"/2 in 3 counts in twos", 7.2, 2, 3, at120, false, 8.0, 120.0},
      {"negative beats", -2.9, 3, 4, at120, false, -3.0, 120.0},
      {"Start: the nearest bar line", 5.9, 3, 4, at120, true, 4.0, 120.0},
      {"Start in 3", 4.6, 3, 3, at120, true, 6.0, 120.0},
      {"the clock's tempo", 10.0, 3, 4, 60e9 / 93.5 / 24.0, false, 10.0, 93.5},
      {"no interval yet keeps the session's tempo", 10.0, 3, 4, 0.0, false, 10.0, 111.0},
      {"a clock too slow for Link", 10.0, 3, 4, 60e9 / 5.0 / 24.0, false, 10.0, 20.0},
      {"a clock too fast for Link", 10.0, 3, 4, 60e9 / 4000.0 / 24.0, false, 10.0, 999.0},
      {"not a number", 10.0, 3, 4, std::nan(""), false, 10.0, 111.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TLinkForce force = LinkLeadForce(row.sessionBeat, 111.0, Grid(row.code, row.quantum),
                                           row.clockIntervalNs, row.barStart);
    EXPECT_EQ(force.beat, row.beat);
    EXPECT_NEAR(force.bpm, row.bpm, 1e-9);
  }
}

// The two halves together: a leader forcing the session at each beat clock of a clock that
// jitters, and a follower of that session in 256-frame cycles. The follower sends one note per
// beat clock, each near its clock, however the forces correct the session back and forth.
TEST(LinkLeadTest, AFollowerOfTheLeaderSendsOneNotePerBeatClockNearIt) {
  const TLinkGrid grid = Grid(3, 4);
  const double bpm = 123.4;
  const double beatNs = 60e9 / bpm;
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int64_t> jitter(-300'000, 300'000);  // +-0.3 ms
  std::vector<std::int64_t> clocks;                                       // the beat clocks' times
  for (int k = 0; k < 60; ++k)
    clocks.push_back(kT0 + std::llround(k * beatNs) + (k == 0 ? 0 : jitter(random)));

  TLinkTimeline session{100.0, kT0 - kSecond, 3.7};  // the session before the leader's first force
  TLinkBeats follower;
  std::vector<TWindowNote> notes;
  std::size_t next = 0;  // the next beat clock to come
  const double cycle = CycleNs(256);
  for (int i = 0;; ++i) {
    const std::int64_t s = kT0 - 3 * kMs + std::llround(i * cycle);
    const std::int64_t e = kT0 - 3 * kMs + std::llround((i + 1) * cycle);
    if (s > clocks.back() + 100 * kMs) break;
    // The leader forces in the cycle its beat clock arrives in, before the follower looks.
    for (; next < clocks.size() && clocks[next] < e; ++next) {
      const double interval =
          next == 0 ? 0.0 : static_cast<double>(clocks[next] - clocks[next - 1]) / 24.0;
      const TLinkForce force =
          LinkLeadForce(session.BeatAt(clocks[next]), session.bpm, grid, interval, next == 0);
      session = {force.bpm, clocks[next], force.beat};
    }
    follower.Open(session, grid, 0, {}, s, e);
    TNote note;
    while (follower.Next(note)) notes.push_back({note, i, s, session, 0});
  }
  ASSERT_EQ(notes.size(), clocks.size());
  for (std::size_t k = 0; k < notes.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(notes[k].note.beat, notes[0].note.beat + static_cast<double>(k));
    // The follower goes by the session's forecast from the last force: the clock's jitter twice
    // (this clock's and the interval's) and the cycle the force comes in.
    EXPECT_LE(std::abs(notes[k].note.timeNs - clocks[k]), 1 * kMs + std::llround(cycle));
  }
}

}  // namespace
