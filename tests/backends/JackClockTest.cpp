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

}  // namespace
