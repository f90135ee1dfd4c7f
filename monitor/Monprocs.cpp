// SPDX-License-Identifier: GPL-2.0-or-later
#include "monitor/Monprocs.h"

#include <algorithm>

namespace {

// No line is longer than 615 characters ("Sysex (65535): " and 200 groups of three).
constexpr std::uint16_t kMaxDumpBytes = 200;

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Writes the highest digit first and keeps leading zeros, so the width is always `digits`; bits
// above it are dropped. 0x3C with two digits shifts by 4, then by 0, and gives "3C".
void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xF];
}

void AppendBlanks(std::string& out, std::size_t count) {
  out.append(count, ' ');
}

// Columns 0..12: the time stamp as two 4-digit halves (eight digits in all), three blanks, the
// status.
void AppendStampAndStatus(std::string& out, const TMyMidiEvent& event) {
  AppendHex(out, event.Timestamp >> 16, 4);
  AppendHex(out, event.Timestamp & 0xFFFF, 4);
  AppendBlanks(out, 3);
  AppendHex(out, event.Message, 2);
}

// The stamp and status end at column 12, so 7 blanks put Data1 at 20, 4 more put Data2 at 26 and 5
// more put the name at 33.
std::string ThreeByteLine(const TMyMidiEvent& event, std::string_view name) {
  std::string line;
  AppendStampAndStatus(line, event);
  AppendBlanks(line, 7);
  AppendHex(line, event.Data1, 2);
  AppendBlanks(line, 4);
  AppendHex(line, event.Data2, 2);
  AppendBlanks(line, 5);
  line += name;
  return line;
}

std::string TwoByteLine(const TMyMidiEvent& event, std::string_view name) {
  std::string line;
  AppendStampAndStatus(line, event);
  AppendBlanks(line, 7);
  AppendHex(line, event.Data1, 2);
  // The 11 blanks stand for the absent Data2 and the gaps around it (4 + 2 + 5), which keeps the
  // name at column 33.
  AppendBlanks(line, 11);
  line += name;
  return line;
}

std::string StatusOnlyLine(const TMyMidiEvent& event, std::string_view name,
                           std::int32_t clockCounter) {
  std::string line;
  AppendStampAndStatus(line, event);
  // 13 columns used and 20 blanks bring the name to 33 here too.
  AppendBlanks(line, 20);
  line += name;
  line += ' ';
  line += std::to_string(clockCounter);
  return line;
}

}  // namespace

std::string HexDumpBytes(const std::uint8_t* data, std::uint16_t count) {
  std::string dump;
  if (data == nullptr) return dump;
  const std::uint16_t n = std::min(count, kMaxDumpBytes);
  dump.reserve(std::size_t{n} * 3);
  for (std::uint16_t i = 0; i < n; ++i) {
    AppendHex(dump, data[i], 2);
    dump += ' ';
  }
  return dump;
}

std::string FormatMonitorLine(const TMyMidiEvent& event, std::int32_t clockCounter) {
  const std::uint8_t status = event.Message;
  // A data byte ends here, which also keeps the name index below from going negative.
  if (status < 0x80) return "Unrecognized MIDI Event";

  const std::uint8_t kind = status & 0xF0;
  if (kind != 0xF0) {
    // Status 0x93 gives 19 / 16 = 1, "Note On", whatever the channel.
    const std::string_view name = ChannelMessageNames[(status - 0x80) / 16];
    // Program Change and Channel Aftertouch carry a single data byte.
    if (kind == 0xC0 || kind == 0xD0) return TwoByteLine(event, name);
    return ThreeByteLine(event, name);
  }

  const std::string_view name = SystemMessageNames[status & 0x0F];
  switch (status) {
    // The size printed is the event's own, while the dump stops at 200 bytes.
    case 0xF0:
      // A size without bytes (an inconsistent event) dumps nothing rather than reading null.
      return "Sysex (" + std::to_string(event.SysexSize) +
             "): " + HexDumpBytes(event.SysexData.get(), event.SysexSize);
    case 0xF1:
    case 0xF3:
      return TwoByteLine(event, name);
    case 0xF2:
      return ThreeByteLine(event, name);
    default:
      return StatusOnlyLine(event, name, clockCounter);
  }
}
