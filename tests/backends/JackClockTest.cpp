// SPDX-License-Identifier: GPL-2.0-or-later
// The cycle's times against Link's clock (JACK's, which jack_get_cycle_times gives each cycle):
// a Link time lands on the frame a bare JACK client with Link puts it at, the nearest by
//   frame = (time - usecs) * frames / (nextUsecs - usecs),
// for every period, and a time taken to Link's clock and back is itself.
#include "platform/backends/jack/JackClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace {

using plat::jack::CycleTimes;

TEST(JackClockTest, ALinkTimeLandsOnTheFrameABareLinkClientPutsItAt) {
  const struct Row {
    jack_nframes_t frames;
    jack_time_t usecs, nextUsecs;  // JACK's reckoning: not quite the nominal period
  } rows[] = {
      {64, 5'000'000'000, 5'000'001'334},
      {256, 7'123'456'789, 7'123'462'120},
      {1024, 9'000'000'000, 9'000'021'335},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.frames) + " frames");
    const jack_nframes_t first = 4'800'000;
    // The cycle's clock: the first frame at some time of its own, far from Link's.
    CycleTimes times(first, 123'456'789'000, 123'456'789'000 + 77, 48000);
    times.SetLinkTimes(first, row.usecs, row.nextUsecs, row.frames);
    const double usPerFrame = static_cast<double>(row.nextUsecs - row.usecs) / row.frames;
    for (const double offset : {0.0, 0.3, 0.7, 17.49, 17.51, row.frames - 0.6}) {
      SCOPED_TRACE(offset);
      const double us = static_cast<double>(row.usecs) + offset * usPerFrame;
      const auto linkNs = static_cast<std::int64_t>(std::llround(us * 1000.0));
      const std::int64_t ns = times.FromLinkNs(linkNs);
      EXPECT_EQ(times.FrameOf(ns), first + static_cast<jack_nframes_t>(std::lround(offset)));
      EXPECT_NEAR(static_cast<double>(times.ToLinkNs(ns)), static_cast<double>(linkNs), 1.0);
    }
    // The cycle's first frame is JACK's time of it on Link's clock.
    EXPECT_EQ(times.ToLinkNs(times.TimeOfFrame(first)),
              static_cast<std::int64_t>(row.usecs) * 1000);
  }
}

// The cycle's clock counts frames at the nominal rate from its first cycle: the time of a count
// is the exact ratio, rounded half up, however long the client has run (a 44.1 kHz count is
// never a whole number of ns but every 441th second; days of frames times 1e9 do not fit in
// 64 bits).
TEST(JackClockTest, ACountOfFramesIsItsNearestNsAtTheNominalRateForDays) {
  // Wide enough for any count times 1e9, to reckon the exact ratio here.
  __extension__ typedef unsigned __int128 Wide;
  const struct Row {
    std::uint64_t frames;
    jack_nframes_t rate;
  } rows[] = {
      {0, 48000},
      {1, 48000},
      {3, 48000},
      {47'999, 48000},
      {48'000, 48000},
      {1, 44100},
      {2, 44100},
      {44'099, 44100},
      {1, 96000},
      {3, 192000},
      {12'345, 22050},
      {7, 1},
      {86'400ull * 48000 * 30 + 17, 48000},       // thirty days
      {86'400ull * 44100 * 400 + 44'099, 44100},  // past 2^64 ns / 1e9 frames
      {std::uint64_t{1} << 40, 192000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.frames) + " frames at " + std::to_string(row.rate));
    const Wide scaled = static_cast<Wide>(row.frames) * 1'000'000'000u;
    const auto nearest = static_cast<std::int64_t>((scaled + row.rate / 2) / row.rate);
    EXPECT_EQ(plat::jack::NominalNs(row.frames, row.rate), nearest);
  }
}

// A frame's time on the cycle's clock, before the cycle's first frame and after it: the nearest
// ns, halves away from zero, as on either side of the first frame the same distance is the same
// time.
TEST(JackClockTest, AFrameBeforeOrAfterTheFirstIsAtItsNearestNs) {
  const jack_nframes_t first = 4'800'000;
  const std::int64_t firstNs = 100'000'000'000;
  for (const jack_nframes_t rate : {48000u, 44100u, 96000u}) {
    const CycleTimes times(first, firstNs, firstNs, rate);
    for (const std::int32_t frames : {0, 1, -1, 2, -2, 255, -255, 48'000, -48'000, 1'000'003}) {
      SCOPED_TRACE(std::to_string(frames) + " frames at " + std::to_string(rate));
      const auto away = std::llround(static_cast<double>(frames) * 1e9 / rate);
      EXPECT_EQ(times.TimeOfFrame(first + static_cast<jack_nframes_t>(frames)), firstNs + away);
      EXPECT_EQ(times.FrameOf(times.TimeOfFrame(first + static_cast<jack_nframes_t>(frames))),
                frames >= 0 ? first + static_cast<jack_nframes_t>(frames) : first);
    }
  }
}

}  // namespace
