// SPDX-License-Identifier: GPL-2.0-or-later
// The clock's health from clocks with known times: each clock placed at a frame of a 48 kHz
// cycle clock, as JACK stamps them, moved by a chosen number of frames, left out, or parted
// from the next by a pause and the transport messages.
#include "app/ClockHealth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr std::int64_t kRate = 48000;
// 120 BPM: 24 clocks a beat, two beats a second, 1,000 frames a clock.
constexpr std::int64_t kClockFrames = 1000;
constexpr double kMsPerFrame = 1000.0 / kRate;

// A frame's time as the cycle's clock gives it: frames at the nominal rate, whole nanoseconds.
std::int64_t FrameNs(std::int64_t frame) {
  return frame * 1'000'000'000 / kRate;
}

// Feeds clocks one after another, each `frames` after the one before plus its move.
class Source {
 public:
  explicit Source(TClockHealth& health) : health_(health) {}
  // `count` clocks `frames` apart; the clock numbered `moved` (counted from 0 over the whole
  // run) comes `by` frames late (early when negative), `lost` is left out.
  Source& Clocks(int count, std::int64_t frames = kClockFrames) {
    for (int i = 0; i < count; ++i) {
      frame_ += frames;
      const int number = next_++;
      if (number == lost) continue;
      const std::int64_t at = frame_ + (number == moved ? by : 0) + Alternate(number);
      health_.Clock(FrameNs(at), FrameNs(at));
    }
    return *this;
  }
  Source& Pause(std::int64_t frames) {
    frame_ += frames;
    return *this;
  }
  // Every clock moved by +alternating and -alternating frames in turn.
  std::int64_t alternating = 0;
  int moved = -1;
  std::int64_t by = 0;
  int lost = -1;

 private:
  std::int64_t Alternate(int number) const { return number % 2 == 0 ? alternating : -alternating; }

  TClockHealth& health_;
  std::int64_t frame_ = 0;
  int next_ = 0;
};

struct Expected {
  double tempoBpm;
  double jitterMs;
  double peakToPeakMs;
  std::uint64_t dropouts;
  std::uint64_t offClocks;
  std::size_t intervals;
};

// Whole nanoseconds from frames: a figure in ms is right to a few ns.
constexpr double kMsTolerance = 1e-5;

TEST(ClockHealthTest, FiguresFromClocksWithKnownMoves) {
  struct Case {
    const char* name;
    void (*feed)(TClockHealth&);
    Expected expected;
  };
  const Case cases[] = {
      {"a steady clock: 120.0 BPM, no spread",
       [](TClockHealth& h) { Source(h).Clocks(200); },
       {120.0, 0.0, 0.0, 0, 0, 96}},
      {"every clock 11 frames (0.23 ms) late and early in turn: intervals 0.46 ms either side",
       [](TClockHealth& h) {
         Source s(h);
         s.alternating = 11;
         s.Clocks(97);
       },
       {120.0, 22 * kMsPerFrame, 44 * kMsPerFrame, 0, 0, 96}},
      {"14 frames late and early in turn from the first clock: the first intervals give the pace",
       [](TClockHealth& h) {
         Source s(h);
         s.alternating = 14;
         s.Clocks(97);
       },
       // Against the first interval alone the second would be off by 56 frames (1.17 ms).
       {120.0, 28 * kMsPerFrame, 56 * kMsPerFrame, 0, 0, 96}},
      {"the second clock lost: a dropout from the second interval on",
       [](TClockHealth& h) {
         Source s(h);
         s.lost = 2;
         s.Clocks(30);
       },
       {120.0, 0.0, 0.0, 1, 0, 27}},
      {"one clock 72 frames (1.5 ms) late: it is off, and so is the next, early after it",
       [](TClockHealth& h) {
         Source s(h);
         s.moved = 50;
         s.by = 72;
         s.Clocks(97);
       },
       {120.0, 72 * kMsPerFrame * std::sqrt(2.0 / 96), 144 * kMsPerFrame, 0, 2, 96}},
      {"one clock 47 frames (0.98 ms) early: within the limit",
       [](TClockHealth& h) {
         Source s(h);
         s.moved = 50;
         s.by = -47;
         s.Clocks(97);
       },
       {120.0, 47 * kMsPerFrame * std::sqrt(2.0 / 96), 94 * kMsPerFrame, 0, 0, 96}},
      {"a lost clock is a dropout, kept out of the tempo and the jitter",
       [](TClockHealth& h) {
         Source s(h);
         s.lost = 50;
         s.Clocks(98);
       },
       {120.0, 0.0, 0.0, 1, 0, 95}},
      {"three seconds without a clock and without Stop: a dropout",
       [](TClockHealth& h) { Source(h).Clocks(30).Pause(3 * kRate).Clocks(30); },
       {120.0, 0.0, 0.0, 1, 0, 58}},
      {"the same pause after MIDI Stop is none",
       [](TClockHealth& h) {
         Source s(h);
         s.Clocks(30);
         h.Stop();
         s.Pause(3 * kRate).Clocks(30);
       },
       {120.0, 0.0, 0.0, 0, 0, 58}},
      {"nor after Continue",
       [](TClockHealth& h) {
         Source s(h);
         s.Clocks(30).Pause(3 * kRate);
         h.Continue();
         s.Clocks(30);
       },
       {120.0, 0.0, 0.0, 0, 0, 58}},
      {"nor where the program broke the stream (its ports reopened)",
       [](TClockHealth& h) {
         Source s(h);
         s.Clocks(30).Pause(3 * kRate);
         h.Break();
         s.Clocks(30);
       },
       {120.0, 0.0, 0.0, 0, 0, 58}},
      {"nor across stand-alone mode",
       [](TClockHealth& h) {
         Source s(h);
         s.Clocks(30);
         h.SetStandAlone(true);
         s.Pause(3 * kRate);
         h.SetStandAlone(false);
         s.Clocks(30);
       },
       {120.0, 0.0, 0.0, 0, 0, 58}},
      {"MIDI Start begins again: what came before counts no more",
       [](TClockHealth& h) {
         Source s(h);
         s.moved = 10;
         s.by = 100;
         s.lost = 20;
         s.Clocks(40);
         h.Start();
         s.Clocks(30);
       },
       {120.0, 0.0, 0.0, 0, 0, 29}},
      {"the tempo is the last beat's: 120 BPM, then 25 clocks at 100 BPM",
       [](TClockHealth& h) { Source(h).Clocks(48).Clocks(25, 1200); },
       // 1,200 frames after 1,000 is 1.2 intervals: no dropout. The first five of the new
       // tempo are off, until the pace has followed.
       {100.0, -1, -1, 0, 5, 72}},
      {"less than a beat gives the tempo of what there is: 125 BPM",
       [](TClockHealth& h) { Source(h).Clocks(5, 960); },
       {125.0, 0.0, 0.0, 0, 0, 4}},
      {"the window forgets a late clock 96 intervals on; the count keeps it",
       [](TClockHealth& h) {
         Source s(h);
         s.moved = 10;
         s.by = 96;
         s.Clocks(150);
       },
       {120.0, 0.0, 0.0, 0, 2, 96}},
      {"a clock whose time runs backwards gives no interval",
       [](TClockHealth& h) {
         Source(h).Clocks(10);
         h.Clock(FrameNs(5 * kClockFrames), 0);
         h.Clock(FrameNs(6 * kClockFrames), 0);
       },
       {120.0, 0.0, 0.0, 0, 0, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TClockHealth health;
    c.feed(health);
    const Expected& e = c.expected;
    EXPECT_NEAR(health.TempoBpm(), e.tempoBpm, 1e-4);
    if (e.jitterMs >= 0) {
      EXPECT_NEAR(health.JitterNs() / 1e6, e.jitterMs, kMsTolerance);
    }
    if (e.peakToPeakMs >= 0) {
      // Each interval is rounded to its own whole nanosecond: the spread is right to 1 ns.
      EXPECT_NEAR(static_cast<double>(health.PeakToPeakNs()) / 1e6, e.peakToPeakMs, 1.01e-6);
    }
    EXPECT_EQ(health.Dropouts(), e.dropouts);
    EXPECT_EQ(health.OffClocks(), e.offClocks);
    EXPECT_EQ(health.Intervals(), e.intervals);
  }
}

// What the panel is given: each interval against the window's mean, the dropout as its mark,
// oldest first.
TEST(ClockHealthTest, TheFiguresPlotEachIntervalAgainstTheMean) {
  TClockHealth health;
  Source s(health);
  s.moved = 3;
  s.by = 47;  // 0.98 ms
  s.lost = 6;
  s.Clocks(9);
  // Intervals: 1000, 1000, 1047, 953, 1000, 2000 (the lost clock's gap), 1000 frames.
  const TClockHealthFigures f = TClockHealthFigures::Of(health, FrameNs(9 * kClockFrames));
  ASSERT_EQ(f.plotted, 7u);
  EXPECT_EQ(f.intervals, 6u);
  EXPECT_NEAR(f.meanMs, kClockFrames * kMsPerFrame, 1e-5);
  const double frames[] = {0, 0, 47, -47, 0, 0, 0};
  for (std::size_t i = 0; i < f.plotted; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.dropout[i], i == 5);
    if (!f.dropout[i]) {
      EXPECT_NEAR(f.deviationMs[i], frames[i] * kMsPerFrame, 1e-4);
    }
  }
  EXPECT_EQ(f.dropouts, 1u);
  EXPECT_EQ(f.offClocks, 0u) << "0.98 ms is within the limit";
  EXPECT_EQ(f.state, TClockHealth::TState::kRunning);
}

TEST(ClockHealthTest, TheStateSaysWhetherAndHowTheClockRuns) {
  using S = TClockHealth::TState;
  constexpr std::int64_t ms = 1'000'000;
  TClockHealth health;
  EXPECT_EQ(health.State(0), S::kNoClock);
  // 120 BPM: four intervals are 83 ms, less than the shortest silence of 100 ms.
  for (int i = 1; i <= 10; ++i) health.Clock(FrameNs(i * kClockFrames), i * 20 * ms);
  EXPECT_EQ(health.State(200 * ms), S::kRunning);
  EXPECT_EQ(health.State(300 * ms), S::kRunning);
  EXPECT_EQ(health.State(301 * ms), S::kSilent) << "nothing heard for more than 100 ms";
  EXPECT_EQ(health.SilenceNs(1200 * ms), 1000 * ms);
  EXPECT_EQ(TClockHealthFigures::Of(health, 2250 * ms).silentSeconds, 2);
  health.Stop();
  EXPECT_EQ(health.State(9000 * ms), S::kStopped) << "a stopped clock is no silence";
  health.Clock(FrameNs(400 * kClockFrames), 9000 * ms);
  EXPECT_EQ(health.State(9000 * ms), S::kRunning);
  health.SetStandAlone(true);
  EXPECT_EQ(health.State(9000 * ms), S::kStandAlone);
  health.SetStandAlone(false);
  health.Start();
  EXPECT_EQ(health.State(9000 * ms), S::kNoClock) << "Start: no clock of the new run yet";

  // A slow clock (25 BPM, 100 ms a clock) is silent after four of its intervals.
  TClockHealth slow;
  for (int i = 1; i <= 10; ++i) slow.Clock(i * 100 * ms, i * 100 * ms);
  EXPECT_EQ(slow.State(1400 * ms), S::kRunning);
  EXPECT_EQ(slow.State(1401 * ms), S::kSilent);
}

}  // namespace
