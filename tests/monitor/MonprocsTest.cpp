// SPDX-License-Identifier: GPL-2.0-or-later
#include "monitor/Monprocs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kHeading = "Timestamp  Message  Data1 Data2  Description";

// Events are neither copyable nor movable: they travel by pointer, as from TakeEvent.
std::unique_ptr<TMyMidiEvent> Short(std::uint8_t status, std::uint8_t data1 = 0,
                                    std::uint8_t data2 = 0, std::uint32_t stamp = 0x12345) {
  auto e = std::make_unique<TMyMidiEvent>();
  e->Message = status;
  e->Data1 = data1;
  e->Data2 = data2;
  e->Timestamp = stamp;
  return e;
}

std::unique_ptr<TMyMidiEvent> Sysex(const std::vector<std::uint8_t>& bytes) {
  auto e = std::make_unique<TMyMidiEvent>();
  e->Message = 0xF0;
  e->Timestamp = 0x12345;
  e->SysexSize = static_cast<std::uint16_t>(bytes.size());
  if (!bytes.empty()) {
    e->SysexData = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), e->SysexData.get());
  }
  return e;
}

struct LineCase {
  std::uint8_t status, data1, data2;
  std::uint32_t stamp;
  std::int32_t clock;
  std::string expected;
};

TEST(FormatMonitorLine, GivesTheFixedColumnLines) {
  const LineCase cases[] = {
      {0x93, 0x3C, 0x64, 0x12345, 0, "00012345   93       3C    64     Note On"},
      {0xC0, 0x05, 0x77, 0x12345, 0, "00012345   C0       05           Program Change"},
      {0xF1, 0x23, 0x77, 0x12345, 0, "00012345   F1       23           MTC Quarter Frame"},
      {0xF8, 0x00, 0x00, 0x12345, 7, "00012345   F8                    Timing Clock 7"},
      // The name follows the high four bits; the status column shows the whole byte.
      {0x80, 0x01, 0x02, 0x12345, 0, "00012345   80       01    02     Note Off"},
      {0x8F, 0x01, 0x02, 0x12345, 0, "00012345   8F       01    02     Note Off"},
      {0xAB, 0x10, 0x7F, 0x12345, 0, "00012345   AB       10    7F     Key Aftertouch"},
      {0xB1, 0x07, 0x64, 0x12345, 0, "00012345   B1       07    64     Control Change"},
      {0xDF, 0x40, 0x77, 0x12345, 0, "00012345   DF       40           Channel Aftertouch"},
      {0xE2, 0x00, 0x40, 0x12345, 0, "00012345   E2       00    40     Pitch Bend"},
      // Time stamps: all eight digits, zero-filled.
      {0x90, 0x00, 0x00, 0xFFFFFFFF, 0, "FFFFFFFF   90       00    00     Note On"},
      {0x90, 0x00, 0x00, 5, 0, "00000005   90       00    00     Note On"},
      {0x90, 0x00, 0x00, 0xABCD0000, 0, "ABCD0000   90       00    00     Note On"},
      // System common: song select and quarter frame show Data1; song position both bytes.
      {0xF3, 0x11, 0x22, 0x12345, 0, "00012345   F3       11           Song Select"},
      {0xF2, 0x11, 0x22, 0x12345, 0, "00012345   F2       11    22     Song Position Pointer"},
      // Every status from 0xF4 on: status only, then a blank and the clock position.
      {0xF4, 0x11, 0x22, 0x12345, 3, "00012345   F4                    Undefined 3"},
      {0xF5, 0x11, 0x22, 0x12345, 0, "00012345   F5                    Undefined 0"},
      {0xF9, 0x11, 0x22, 0x12345, 95, "00012345   F9                    Undefined 95"},
      {0xFD, 0x11, 0x22, 0x12345, -1, "00012345   FD                    Undefined -1"},
      {0xF6, 0x00, 0x00, 0x12345, 1, "00012345   F6                    Tune Request 1"},
      {0xF7, 0x00, 0x00, 0x12345, 1, "00012345   F7                    System Exclusive End 1"},
      {0xFA, 0x00, 0x00, 0x12345, 0, "00012345   FA                    Start 0"},
      {0xFB, 0x00, 0x00, 0x12345, 0, "00012345   FB                    Continue 0"},
      {0xFC, 0x00, 0x00, 0x12345, 0, "00012345   FC                    Stop 0"},
      {0xFE, 0x00, 0x00, 0x12345, 0, "00012345   FE                    Active Sensing 0"},
      {0xFF, 0x00, 0x00, 0x12345, 0, "00012345   FF                    System Reset 0"},
      // Below 0x80 there is no status: the whole line is the one text.
      {0x00, 0x11, 0x22, 0x12345, 0, "Unrecognized MIDI Event"},
      {0x7F, 0x11, 0x22, 0x12345, 0, "Unrecognized MIDI Event"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(FormatMonitorLine(*Short(c.status, c.data1, c.data2, c.stamp), c.clock), c.expected)
        << "status " << int{c.status};
  }
}

TEST(FormatMonitorLine, ColumnsStandUnderTheHeadingWords) {
  const std::size_t message = kHeading.find("Message");
  const std::size_t data1 = kHeading.find("Data1");
  const std::size_t data2 = kHeading.find("Data2");
  const std::size_t description = kHeading.find("Description");
  ASSERT_EQ(message, 11u);
  ASSERT_EQ(data1, 20u);
  ASSERT_EQ(data2, 26u);
  ASSERT_EQ(description, 33u);

  const std::string three = FormatMonitorLine(*Short(0x9A, 0xB1, 0xC2), 0);
  EXPECT_EQ(three.substr(message, 2), "9A");
  EXPECT_EQ(three.substr(data1, 2), "B1");
  EXPECT_EQ(three.substr(data2, 2), "C2");
  EXPECT_EQ(three.substr(description), "Note On");

  const std::string two = FormatMonitorLine(*Short(0xC3, 0xB1, 0xC2), 0);
  EXPECT_EQ(two.substr(message, 2), "C3");
  EXPECT_EQ(two.substr(data1, 2), "B1");
  EXPECT_EQ(two.substr(data2, 2), "  ");
  EXPECT_EQ(two.substr(description), "Program Change");

  const std::string status_only = FormatMonitorLine(*Short(0xF8, 0xB1, 0xC2), 12);
  EXPECT_EQ(status_only.substr(message, 2), "F8");
  EXPECT_EQ(status_only.substr(message + 2, description - message - 2),
            std::string(description - message - 2, ' '));
  EXPECT_EQ(status_only.substr(description), "Timing Clock 12");
}

TEST(FormatMonitorLine, SysexShowsItsFullSizeAndAtMost200Bytes) {
  EXPECT_EQ(FormatMonitorLine(*Sysex({0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}), 5),
            "Sysex (6): F0 7E 7F 09 01 F7 ");
  EXPECT_EQ(FormatMonitorLine(*Sysex({}), 5), "Sysex (0): ");

  std::vector<std::uint8_t> long_block(300);
  for (std::size_t i = 0; i < long_block.size(); ++i) long_block[i] = static_cast<std::uint8_t>(i);
  const std::string line = FormatMonitorLine(*Sysex(long_block), 0);
  const std::string prefix = "Sysex (300): ";
  ASSERT_EQ(line.substr(0, prefix.size()), prefix);
  EXPECT_EQ(line.size(), prefix.size() + 200 * 3);
  EXPECT_EQ(line.substr(prefix.size(), 6), "00 01 ");
  EXPECT_EQ(line.substr(line.size() - 3), "C7 ");  // byte 199

  // The longest line there can be.
  std::vector<std::uint8_t> largest(65535, 0xAB);
  EXPECT_EQ(FormatMonitorLine(*Sysex(largest), 0).size(), 615u);
}

TEST(FormatMonitorLine, SysexSizeWithoutBytesDumpsNothing) {
  TMyMidiEvent e;
  e.Message = 0xF0;
  e.SysexSize = 4;  // inconsistent: no bytes behind it
  EXPECT_EQ(FormatMonitorLine(e, 0), "Sysex (4): ");
}

TEST(HexDumpBytes, CapitalPairsEachFollowedByABlank) {
  const std::uint8_t bytes[] = {0x00, 0x0A, 0xFF, 0x5c};
  EXPECT_EQ(HexDumpBytes(bytes, 4), "00 0A FF 5C ");
  EXPECT_EQ(HexDumpBytes(bytes, 1), "00 ");
  EXPECT_EQ(HexDumpBytes(nullptr, 0), "");  // a count of 0 does not read the data
}

// Every status from 0x80 on (but sysex, which has a layout of its own) is named in the
// description column by its table entry, and no name runs past the column's 24 characters.
TEST(FormatMonitorLine, EveryStatusIsNamedWithinTheDescriptionColumn) {
  for (int status = 0x80; status <= 0xFF; ++status) {
    if (status == 0xF0) continue;
    SCOPED_TRACE(status);
    const std::string line = FormatMonitorLine(*Short(static_cast<std::uint8_t>(status)), 7);
    const std::string_view name = status >= 0xF0 ? SystemMessageNames[status & 0x0F]
                                                 : ChannelMessageNames[(status - 0x80) / 16];
    ASSERT_GE(line.size(), 33u);
    EXPECT_EQ(line.substr(33, name.size()), name);
    EXPECT_LE(name.size(), 24u);
  }
}

// A new event, nothing filled in, is no MIDI message at all: all zero, it owns no bytes.
TEST(FormatMonitorLine, ANewEventIsUnrecognized) {
  const TMyMidiEvent fresh;
  EXPECT_EQ(fresh.SysexData, nullptr);
  EXPECT_EQ(FormatMonitorLine(fresh, 0), "Unrecognized MIDI Event");
}

}  // namespace
