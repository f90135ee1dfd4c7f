// SPDX-License-Identifier: GPL-2.0-or-later
// Random events through the monitor line: a line is never longer than 615 characters, and a
// system-exclusive dump reads exactly the event's bytes (SysexData holds SysexSize bytes and
// not one more, so ASan stops a read past them). The columns are checked against the log's
// heading.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor/Monprocs.h"

namespace {

constexpr std::size_t kLongestLine = 615;

void Fail(const char* what, const std::string& line) {
  std::fprintf(stderr, "monitor line: %s: \"%s\"\n", what, line.c_str());
  std::abort();
}

std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

}  // namespace

// Input: status, data 1, data 2, time stamp (4), clock counter (4), a flags byte, the sysex
// size (2), then the bytes that fill the sysex block, repeated as far as the size needs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 14) return 0;
  TMyMidiEvent event;
  event.Message = data[0];
  event.Data1 = data[1];
  event.Data2 = data[2];
  std::memcpy(&event.Timestamp, data + 3, 4);
  std::int32_t clockCounter = 0;
  std::memcpy(&clockCounter, data + 7, 4);
  const std::uint8_t flags = data[11];
  std::uint16_t sysexSize = 0;
  std::memcpy(&sysexSize, data + 12, 2);
  const std::uint8_t* fill = data + 14;
  const std::size_t fillSize = size - 14;

  // Mostly well-formed events (a size only with its bytes); flag bit 0 gives an event with a
  // size but no block, bit 1 a short message that still carries a block.
  const bool withBlock = (flags & 1) == 0 && sysexSize > 0;
  if (event.Message == 0xF0 || (flags & 2) != 0) {
    event.SysexSize = sysexSize;
    if (withBlock) {
      event.SysexData = std::make_unique<std::uint8_t[]>(sysexSize);
      for (std::size_t i = 0; i < sysexSize; ++i) {
        event.SysexData[i] = fillSize > 0 ? fill[i % fillSize] : static_cast<std::uint8_t>(i);
      }
    }
  }

  const std::string line = FormatMonitorLine(event, clockCounter);
  if (line.size() > kLongestLine) Fail("longer than 615 characters", line);

  const std::uint8_t status = event.Message;
  if (status < 0x80) {
    if (line != "Unrecognized MIDI Event") Fail("not the unrecognized line", line);
    return 0;
  }
  if (status == 0xF0) {
    std::string expected = "Sysex (" + std::to_string(event.SysexSize) + "): ";
    if (event.SysexData) {
      const std::size_t shown = event.SysexSize < 200 ? event.SysexSize : 200;
      for (std::size_t i = 0; i < shown; ++i) expected += Hex(event.SysexData[i], 2) + " ";
    }
    if (line != expected) Fail("wrong sysex dump", line);
    return 0;
  }
  // Time stamp at 0 (eight digits), status at 11, then Data1 at 20, Data2 at 26 or the name
  // at 33, depending on the message.
  const std::string stamp = Hex(event.Timestamp, 8) + "   " + Hex(status, 2);
  if (line.compare(0, stamp.size(), stamp) != 0) Fail("time stamp or status column", line);
  if (line.size() < 34) Fail("no name column", line);
  const std::string name = line.substr(33);
  const bool system = (status & 0xF0) == 0xF0;
  const std::string_view expectedName =
      system ? SystemMessageNames[status & 0x0F] : ChannelMessageNames[(status >> 4) - 8];
  const bool statusOnly = system && status >= 0xF4;
  if (statusOnly) {
    if (name != std::string(expectedName) + " " + std::to_string(clockCounter))
      Fail("status-only line", line);
    if (line.find_first_not_of(' ', 13) != 33) Fail("blanks before the name", line);
    return 0;
  }
  if (name != expectedName) Fail("wrong name", line);
  if (line.compare(20, 2, Hex(event.Data1, 2)) != 0) Fail("Data1 column", line);
  const std::uint8_t kind = status & 0xF0;
  const bool twoBytes = kind == 0xC0 || kind == 0xD0 || status == 0xF1 || status == 0xF3;
  const std::string data2 = twoBytes ? "  " : Hex(event.Data2, 2);
  if (line.compare(26, 2, data2) != 0) Fail("Data2 column", line);
  return 0;
}
