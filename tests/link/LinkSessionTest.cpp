// SPDX-License-Identifier: GPL-2.0-or-later
// What the beat source takes from Link, on a Link of our own that stays off (no network): its
// clock is the raw monotonic clock, which JACK's time is too, and a session's beats are a line
// through a beat at a time, with bar lines where the beat is a whole number of quanta.
#include <gtest/gtest.h>
#include <time.h>
#include <ableton/Link.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>

namespace {

using std::chrono::microseconds;

std::int64_t RawMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1'000;
}

// A Link beat's time is mapped to a JACK frame as it stands: that holds only while Link reads
// CLOCK_MONOTONIC_RAW, as jack_get_time() does (the JACK cases check that one), and not the
// steady clock, which drifts from it with NTP.
TEST(LinkClockTest, LinkReadsTheRawMonotonicClock) {
  const ableton::Link link(120.0);
  const std::int64_t before = RawMicros();
  const std::int64_t linkNow = link.clock().micros().count();
  const std::int64_t after = RawMicros();
  EXPECT_LE(before, linkNow);
  EXPECT_LE(linkNow, after);
  EXPECT_FALSE(link.isEnabled()) << "Link is on only when asked";
}

// The beat source works from a tempo and one beat at one time, with the quantum's bar lines at
// whole multiples of the quantum in the beats Link gives: so Link's own answers must agree
// with that line (to a microsecond, Link's unit) for every quantum. Link keeps a beat's length
// in whole microseconds (436,364 at 137.5 BPM), so the line drifts from the exact tempo by
// 0.1 ms a minute there: the beat source takes its beat at a time afresh every cycle.
TEST(LinkSessionTest, BeatsAreALineThroughOneBeatWithBarLinesAtMultiplesOfTheQuantum) {
  ableton::Link link(120.0);
  auto session = link.captureAppSessionState();
  const microseconds t0{link.clock().micros()};
  session.setTempo(137.5, t0);
  for (const double quantum : {1.0, 3.0, 4.0, 7.0}) {
    SCOPED_TRACE(quantum);
    const double b0 = session.beatAtTime(t0, quantum);
    const double microsPerBeat = std::round(60e6 / 137.5);
    for (const std::int64_t dt : {0LL, 1LL, 999'999LL, 61'234'567LL}) {
      const microseconds t = t0 + microseconds(dt);
      const double expected = b0 + static_cast<double>(dt) / microsPerBeat;
      EXPECT_NEAR(session.beatAtTime(t, quantum), expected, 137.5 / 60e6);
      EXPECT_NEAR(session.phaseAtTime(t, quantum), std::fmod(expected, quantum), 137.5 / 60e6);
      EXPECT_LE(std::abs((session.timeAtBeat(expected, quantum) - t).count()), 1);
    }
  }
}

// The leader's step: forcing a beat at a time makes it that beat there, whatever the session
// said before, and the tempo is what was set.
TEST(LinkSessionTest, ForcingABeatAtATimeMakesItThatBeat) {
  ableton::Link link(120.0);
  auto session = link.captureAppSessionState();
  const microseconds t{link.clock().micros() + microseconds(12'345)};
  session.setTempo(90.0, t);
  session.forceBeatAtTime(17.0, t, 4.0);
  link.commitAppSessionState(session);
  const auto after = link.captureAppSessionState();
  EXPECT_DOUBLE_EQ(after.tempo(), 90.0);
  EXPECT_NEAR(after.beatAtTime(t, 4.0), 17.0, 1e-6);
  EXPECT_NEAR(after.phaseAtTime(t + microseconds(500'000), 4.0), 1.75, 1e-6);
}

}  // namespace
