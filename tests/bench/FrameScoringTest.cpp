// SPDX-License-Identifier: GPL-2.0-or-later
// bench_jack_frames' scoring: what it calls a lost, a doubled or a misplaced note, and what it
// counts apart near an xrun. A fault here would print a passing figure for a failing program.
#include "bench/FrameScoring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using framescore::Figures;
using framescore::ScoreBeats;
using framescore::ScoreIntervals;
using framescore::ScoreRelay;
using framescore::Stamp;
using framescore::Troubles;

// The cycle length every Troubles here is built with. It sets how far a trouble reaches, so the
// frames written into the cases below hold for 256 only: change it and their spans must be worked
// out again.
constexpr std::uint64_t kPeriod = 256;
constexpr std::size_t kClocksPerBeat = 24;

// Clocks every `every` frames from `first`, `count` of them.
std::vector<std::uint64_t> Clocks(std::uint64_t first, std::uint64_t every, std::size_t count) {
  std::vector<std::uint64_t> clocks;
  for (std::size_t i = 0; i < count; ++i) clocks.push_back(first + i * every);
  return clocks;
}

// The cases fill this by position, so the order of the fields matters: {{0, 0}, 1, 0, 0, 1} is two
// values, one apart, none lost, none doubled and one slip. What a case leaves out is zero, and so
// must the scored figure be.
struct Expect {
  std::vector<long> values;
  std::size_t apart = 0;
  std::size_t lost = 0;
  std::size_t doubled = 0;
  std::size_t slips = 0;
};

// Compares every figure, the zero ones too, so a note counted under two headings fails. EXPECT
// rather than ASSERT lets one mismatch show the others beside it.
void Check(const Figures& got, const Expect& want) {
  EXPECT_EQ(got.values, want.values);
  EXPECT_EQ(got.apart, want.apart);
  EXPECT_EQ(got.lost, want.lost);
  EXPECT_EQ(got.doubled, want.doubled);
  EXPECT_EQ(got.slips, want.slips);
}

// Three beats: clocks at 100000 + 1000 i, 72 of them, beat clocks 0, 24 and 48.
const std::vector<std::uint64_t> kClocks = Clocks(100000, 1000, 72);

// One run of notes against kClocks. `expected` is the delay asked for between clock and note, but
// the values wanted are the whole distance from the clock, not what is left over: with 4800
// expected, a punctual note scores 4800 and one sent at the clock scores 0.
struct BeatCase {
  std::string name;
  std::vector<std::uint64_t> notes;
  long expected;
  std::vector<std::uint64_t> xruns;
  Expect want;
};

// A slip shows in the notes that follow. With the xrun at 110000, notes at 125000 and 149000 both
// lie 1000 frames late, so the count has moved by a clock: one beat goes apart and the next scores
// 0. The note at 129400 is 600 past its 128800, but 152800 is punctual again, so 5400 stays a
// value. Near the xrun at 124000, whose reach ends at 124256, the note at 124300 lies outside; its
// clock inside is enough to set the beat apart.
TEST(FrameScoring, BeatNotesAgainstTheirClocks) {
  const std::vector<BeatCase> cases = {
      {"every note on its clock's frame", {100000, 124000, 148000}, 0, {}, {{0, 0, 0}}},
      {"one a frame late, one a frame early", {100001, 123999, 148000}, 0, {}, {{1, -1, 0}}},
      {"a note one clock late: a latency of a clock, not a lost note",
       {100000, 125000, 148000},
       0,
       {},
       {{0, 1000, 0}}},
      {"the middle beat without its note", {100000, 148000}, 0, {}, {{0, 0}, 0, 1, 0}},
      {"a beat's note twice", {100000, 124000, 124000, 148000}, 0, {}, {{0, 0, 0}, 0, 0, 1}},
      {"a note on a clock that is no beat clock",
       {100000, 112000, 124000, 148000},
       0,
       {},
       {{0, 0, 0}, 0, 0, 1}},
      {"delayed by 4,800 frames", {104800, 128800, 152800}, 4800, {}, {{4800, 4800, 4800}}},
      {"delayed, one a frame short", {104800, 128799, 152800}, 4800, {}, {{4800, 4799, 4800}}},
      {"delayed but sent at the clock: 4,800 frames early",
       {100000, 124000, 148000},
       4800,
       {},
       {{0, 0, 0}}},
      {"an xrun at the middle beat's clock sets it apart",
       {100000, 124300, 148000},
       0,
       {124000},
       {{0, 0}, 1, 0, 0}},
      {"a note lost next to an xrun is apart, not lost",
       {100000, 148000},
       0,
       {124100},
       {{0, 0}, 1, 0, 0}},
      {"a clock missed in an xrun: the count moves on a clock, and the beats after it with it",
       {100000, 125000, 149000},
       0,
       {110000},
       {{0, 0}, 1, 0, 0, 1}},
      {"the same move without a trouble: each note a clock late",
       {100000, 125000, 149000},
       0,
       {},
       {{0, 1000, 1000}}},
      {"a clock counted twice in an xrun: the beats a clock early from there, one more in reach",
       {100000, 123000, 147000, 171000},
       0,
       {110000},
       {{0, 0, 0}, 1, 0, 0, 1}},
      {"delayed, late by more than half a clock beside an xrun: misplaced, not a slip",
       {104800, 129400, 152800},
       4800,
       {128000},
       {{4800, 5400, 4800}}},
      {"a slip on the last note cannot be told from a misplaced note: scored as it lies",
       {100000, 124000, 149000},
       0,
       {140000},
       {{0, 0, 1000}}},
      {"delayed, a clock missed in an xrun",
       {104800, 129800, 153800},
       4800,
       {110000},
       {{4800, 4800}, 1, 0, 0, 1}},
  };
  for (const BeatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's xruns cannot set another's beats apart.
    Troubles troubles(kPeriod);
    for (const std::uint64_t x : c.xruns) troubles.AddXrun(x);
    Check(ScoreBeats(kClocks, c.notes, c.expected, kClocksPerBeat, troubles), c.want);
  }
}

TEST(FrameScoring, NotesWithoutABeatAreExtra) {
  Troubles none(kPeriod);
  // With no clocks there is no beat to owe a note: both notes count as doubled and nothing as
  // lost.
  Check(ScoreBeats({}, {5000, 9000}, 0, kClocksPerBeat, none), {{}, 0, 0, 2});
  // Fewer clocks than a beat still owe the first beat's note.
  Check(ScoreBeats(Clocks(1000, 1000, 10), {}, 0, kClocksPerBeat, none), {{}, 0, 1, 0});
}

// Notes of a steady metronome, scored by the distance from each to the next, so n good notes give
// n - 1 values. `gaps` are frames handed to AddGap.
struct IntervalCase {
  std::string name;
  std::vector<std::uint64_t> notes;
  std::vector<std::uint64_t> gaps;
  Expect want;
};

// An interval is held against multiples of 33600: 67200 is two, so one note is lost, and 100800 is
// three, so two are. 49000 lies below one and a half (50400) and stays a value. The gap at 67300
// covers the missing note's place at 67200, though neither neighbour. The gap at 33800 covers the
// note at 33700, which ends one interval and begins the next, so both go apart.
TEST(FrameScoring, MetronomeIntervals) {
  const std::vector<IntervalCase> cases = {
      {"steady", {0, 33600, 67200, 100800}, {}, {{33600, 33600, 33600}}},
      {"a frame late, then back", {0, 33601, 67200}, {}, {{33601, 33599}}},
      {"one note missing", {0, 33600, 100800}, {}, {{33600}, 0, 1, 0}},
      {"two notes missing", {0, 100800}, {}, {{}, 0, 2, 0}},
      {"a note twice", {0, 33600, 33600, 67200}, {}, {{33600, 33600}, 0, 0, 1}},
      {"far off but nearer one interval than two: a value, not a loss", {0, 49000}, {}, {{49000}}},
      {"a note missing where the server skipped a cycle is apart, not lost",
       {0, 33600, 100800},
       {67300},
       {{33600}, 1, 0, 0}},
      {"a gap in the frames beside the second note", {0, 33700, 67200}, {33800}, {{}, 2, 0, 0}},
  };
  for (const IntervalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Troubles troubles(kPeriod);
    for (const std::uint64_t g : c.gaps) troubles.AddGap(g);
    Check(ScoreIntervals(c.notes, 33600, troubles), c.want);
  }
}

// `got` is what came back, in frame order, to be held against the one list of sent stamps that all
// the cases share.
struct RelayCase {
  std::string name;
  std::vector<Stamp> got;
  Expect want;
};

TEST(FrameScoring, RelayedCopies) {
  // Each stamp carries a different second value, so a copy is matched by its bytes and a late one
  // cannot pass for its neighbour's. In the early case, the copy at 1990 precedes its note at
  // 2000: it counts as extra, and the notes at 2000 and 3000 are both lost.
  const std::vector<Stamp> sent = {{1000, 0x000191}, {2000, 0x000291}, {3000, 0x000391}};
  const std::vector<RelayCase> cases = {
      {"each copy on its frame",
       {{1000, 0x000191}, {2000, 0x000291}, {3000, 0x000391}},
       {{0, 0, 0}}},
      {"one late", {{1000, 0x000191}, {2040, 0x000291}, {3000, 0x000391}}, {{0, 40, 0}}},
      {"one missing", {{1000, 0x000191}, {3000, 0x000391}}, {{0, 0}, 0, 1, 0}},
      {"one twice",
       {{1000, 0x000191}, {2000, 0x000291}, {2000, 0x000291}, {3000, 0x000391}},
       {{0, 0, 0}, 0, 0, 1}},
      {"a copy before its note is no copy of it",
       {{1000, 0x000191}, {1990, 0x000291}},
       {{0}, 0, 2, 1}},
      {"bytes the bench never sent are not ours",
       {{1000, 0x000191}, {1500, 0x7F4090}, {2000, 0x000291}, {3000, 0x000391}},
       {{0, 0, 0}}},
  };
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Troubles without a single span: nothing here can be set apart, so each missing copy must
    // show as lost.
    Check(ScoreRelay(sent, c.got, Troubles(kPeriod)), c.want);
  }
}

// A gap reaches two periods back and one forward (10000 - 512 to 10000 + 256), an xrun three back
// and one forward (50000 - 768 to 50000 + 256). Both ends belong to the span, so each edge is
// tried together with the frame just outside it.
TEST(FrameScoring, TroubleSpans) {
  Troubles troubles(kPeriod);
  troubles.AddGap(10000);   // 9488 … 10256
  troubles.AddXrun(50000);  // 49232 … 50256
  const std::vector<std::pair<std::uint64_t, bool>> frames = {
      {9487, false},  {9488, true},  {10256, true}, {10257, false},
      {49231, false}, {49232, true}, {50256, true}, {50257, false}};
  for (const auto& [frame, near] : frames) {
    EXPECT_EQ(troubles.Near(frame), near) << frame;
  }
  // 100 - 768 in unsigned frames would be a huge start, and the span would then miss frame 0. It
  // has to begin at 0 instead.
  Troubles early(kPeriod);
  early.AddXrun(100);  // does not wrap below frame 0
  EXPECT_TRUE(early.Near(0));
  EXPECT_FALSE(early.Near(1000));
}

TEST(FrameScoring, TargetWithinATolerance) {
  Figures f;
  EXPECT_FALSE(f.Within(0, 0)) << "no values is no pass";
  f.values = {4800, 4801, 4799};
  EXPECT_TRUE(f.Within(4800, 1));
  EXPECT_FALSE(f.Within(4800, 0));
  // The spread is the largest value less the smallest, 4801 - 4799, whatever the target.
  EXPECT_EQ(f.Spread(), 2);
  // 4802 is two frames off with one allowed: a single value outside the tolerance fails the whole
  // set.
  f.values.push_back(4802);
  EXPECT_FALSE(f.Within(4800, 1));
}

}  // namespace
