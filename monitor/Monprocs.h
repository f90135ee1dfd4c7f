// SPDX-License-Identifier: GPL-2.0-or-later
// One received MIDI event -> one line of the event log. The lines have fixed columns that stand
// under the log's heading "Timestamp  Message  Data1 Data2  Description" in a fixed-pitch font:
// time stamp at 0, status at 11, Data1 at 20, Data2 at 26, name at 33.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "midi/MidiType.h"

// Names of the channel messages by the high four bits of the status minus 8. The last entry is
// never used for a line: statuses 0xF0..0xFF are named by SystemMessageNames.
inline constexpr std::array<std::string_view, 8> ChannelMessageNames = {
    "Note Off",           "Note On",    "Key Aftertouch", "Control Change", "Program Change",
    "Channel Aftertouch", "Pitch Bend", "System Message",
};

// Names of the system messages 0xF0..0xFF by the low four bits of the status.
inline constexpr std::array<std::string_view, 16> SystemMessageNames = {
    "System Exclusive",
    "MTC Quarter Frame",
    "Song Position Pointer",
    "Song Select",
    "Undefined",
    "Undefined",
    "Tune Request",
    "System Exclusive End",
    "Timing Clock",
    "Undefined",
    "Start",
    "Continue",
    "Stop",
    "Undefined",
    "Active Sensing",
    "System Reset",
};

// The monitor line of an event. Status-only lines (0xF4..0xFF) end with a blank and the clock
// position `clockCounter` (the application passes its ClockCounter). A system-exclusive event
// gives "Sysex (size): " and the dump of its first 200 bytes, without time stamp. Reads the
// event only; never throws except std::bad_alloc.
std::string FormatMonitorLine(const TMyMidiEvent& event, std::int32_t clockCounter);

// "XX " for each of the first min(count, 200) bytes, capital hex digits. Data is not read when
// count is 0; a null `data` dumps nothing whatever the count.
std::string HexDumpBytes(const std::uint8_t* data, std::uint16_t count);
