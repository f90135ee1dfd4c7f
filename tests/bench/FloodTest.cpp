// SPDX-License-Identifier: GPL-2.0-or-later
// The flood the JACK benches feed (bench/Flood.h): well-formed MIDI a musician's gear could send,
// at the rate it claims, every message once and at its own frame. A fault here would measure the
// program on another load than the figures say (a stuck note, a cable's rate off by a factor).
#include "bench/Flood.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using benchflood::TFlood;

constexpr std::uint32_t kRate = 48000;
constexpr double kBytesPerSecond = 31250;

struct Written {
  std::uint64_t frame;
  std::vector<std::uint8_t> bytes;
};

// Plays the flood over consecutive cycles of `period` frames from `first`, `count` of them.
std::vector<Written> Play(TFlood& flood, std::uint64_t first, std::uint32_t period,
                          std::size_t count) {
  std::vector<Written> written;
  for (std::size_t c = 0; c < count; ++c) {
    const std::uint64_t cycle = first + c * period;
    flood.Cycle(cycle, period,
                [&](std::uint32_t offset, const std::uint8_t* bytes, std::size_t size) {
                  EXPECT_LT(offset, period);
                  written.push_back({cycle + offset, {bytes, bytes + size}});
                  return true;
                });
  }
  return written;
}

std::size_t ExpectedLength(std::uint8_t status) {
  if (status >= 0xF8) return 1;
  const std::uint8_t kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 2 : 3;
}

TEST(FloodTest, EachTurnIsWellFormedMidiWithEveryNoteReleased) {
  for (const std::uint32_t turn : {0u, 1u, 60u, 1008u, 1009u, 123456u}) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    std::size_t bytes = 0, sysex = 0, clocks = 0, sensing = 0;
    std::map<std::pair<int, int>, int> sounding;  // (channel, key) -> notes on
    for (std::size_t i = 0; i < TFlood::kPattern; ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      const TFlood::Message m = TFlood::At(i, turn);
      ASSERT_GT(m.size, 0u);
      bytes += m.size;
      const std::uint8_t status = m.bytes[0];
      ASSERT_GE(status, 0x80);
      if (status == 0xF0) {
        ++sysex;
        EXPECT_EQ(m.bytes[m.size - 1], 0xF7);
        for (std::size_t b = 1; b + 1 < m.size; ++b) EXPECT_LT(m.bytes[b], 0x80) << b;
        continue;
      }
      clocks += status == 0xF8 ? 1 : 0;
      sensing += status == 0xFE ? 1 : 0;
      ASSERT_EQ(m.size, ExpectedLength(status));
      for (std::size_t b = 1; b < m.size; ++b) EXPECT_LT(m.bytes[b], 0x80) << b;
      const int channel = status & 0x0F;
      const std::pair<int, int> key{channel, m.bytes[1]};
      if ((status & 0xF0) == 0x90 && m.bytes[2] > 0) ++sounding[key];
      const bool off = (status & 0xF0) == 0x80 || ((status & 0xF0) == 0x90 && m.bytes[2] == 0);
      if (off) {
        EXPECT_GT(sounding[key], 0) << "a note off with no note on";
        --sounding[key];
      }
    }
    for (const auto& [note, on] : sounding) {
      EXPECT_EQ(on, 0) << "channel " << note.first << " key " << note.second << " left sounding";
    }
    EXPECT_EQ(bytes, 337u);
    EXPECT_EQ(sysex, 2u);
    EXPECT_EQ(clocks, TFlood::kClocksInPattern);
    EXPECT_EQ(sensing, TFlood::kActiveSensingInPattern);
  }
}

TEST(FloodTest, EveryMessageGoesOnceInOrderAtTheFrameItsLastByteArrives) {
  for (const std::uint32_t period : {64u, 256u, 1024u}) {
    SCOPED_TRACE("period " + std::to_string(period));
    TFlood flood(kRate, kBytesPerSecond);
    constexpr std::uint64_t kStart = 100'000;
    flood.Start(kStart);
    // A second and a bit of cycles, the first of them before the start.
    const std::vector<Written> written =
        Play(flood, kStart - period, period, (kRate + period) / period + 1);
    std::uint64_t bytes = 0, inTheSecond = 0;
    for (std::size_t n = 0; n < written.size(); ++n) {
      const TFlood::Message m =
          TFlood::At(n % TFlood::kPattern, static_cast<std::uint32_t>(n / TFlood::kPattern));
      ASSERT_EQ(written[n].bytes,
                std::vector<std::uint8_t>(m.bytes.begin(), m.bytes.begin() + m.size))
          << "message " << n;
      bytes += m.size;
      ASSERT_EQ(written[n].frame, kStart + bytes * kRate / 31250) << "message " << n;
      if (written[n].frame < kStart + kRate) inTheSecond = bytes;
    }
    // Ten times a cable: 31,250 bytes in the second, to within the message under way.
    EXPECT_NEAR(static_cast<double>(inTheSecond), kBytesPerSecond, TFlood::kLongest);
    EXPECT_EQ(flood.Sent(), written.size());
    EXPECT_EQ(flood.SentBytes(), bytes);
  }
}

TEST(FloodTest, ASkippedCycleLosesItsMessagesARefusedOneIsCountedAndStartBeginsAgain) {
  TFlood flood(kRate, kBytesPerSecond);
  flood.Start(1000);
  std::vector<Written> written = Play(flood, 1000, 256, 2);
  const std::size_t before = written.size();
  // The cycle at 1,512 is skipped: its messages are lost, the next ones keep their frames.
  const std::vector<Written> after = Play(flood, 1768, 256, 1);
  ASSERT_FALSE(after.empty());
  EXPECT_GE(after.front().frame, 1768u);
  EXPECT_EQ(flood.Sent(), before + after.size());
  // A full port buffer refuses: counted, not sent again.
  std::size_t offered = 0;
  flood.Cycle(2024, 256, [&](std::uint32_t, const std::uint8_t*, std::size_t) {
    ++offered;
    return false;
  });
  EXPECT_GT(offered, 0u);
  EXPECT_EQ(flood.Refused(), offered);
  EXPECT_EQ(flood.Sent(), before + after.size());
  // Stopped, nothing; started again, the pattern from its first message at the new start.
  flood.Stop();
  EXPECT_TRUE(Play(flood, 2280, 256, 4).empty());
  flood.Start(5000);
  written = Play(flood, 5000, 256, 1);
  ASSERT_FALSE(written.empty());
  const TFlood::Message first = TFlood::At(0, 0);
  EXPECT_EQ(written.front().bytes,
            std::vector<std::uint8_t>(first.bytes.begin(), first.bytes.begin() + first.size));
  EXPECT_EQ(written.front().frame, 5000u + first.size * kRate / 31250);
}

}  // namespace
