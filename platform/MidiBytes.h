// SPDX-License-Identifier: GPL-2.0-or-later
// The numbers of MIDI 1.0 itself that the program singles out, and the few fixed numbers of
// its own that several parts must agree on, each defined here once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// ---- status bytes ----------------------------------------------------------------------------
inline constexpr std::uint8_t kStatusNoteOff = 0x80;
inline constexpr std::uint8_t kStatusNoteOn = 0x90;
inline constexpr std::uint8_t kStatusControlChange = 0xB0;
inline constexpr std::uint8_t kStatusSysex = 0xF0;
inline constexpr std::uint8_t kStatusSysexEnd = 0xF7;
// F8 and above: real-time messages, one byte each, which may stand anywhere in the stream,
// inside another message or a sysex included.
inline constexpr std::uint8_t kFirstRealTime = 0xF8;
inline constexpr std::uint8_t kStatusTimingClock = 0xF8;
inline constexpr std::uint8_t kStatusStart = 0xFA;
inline constexpr std::uint8_t kStatusContinue = 0xFB;
inline constexpr std::uint8_t kStatusStop = 0xFC;
inline constexpr std::uint8_t kStatusActiveSensing = 0xFE;

constexpr bool IsStatus(std::uint8_t b) {
  return (b & 0x80) != 0;
}
constexpr bool IsRealTime(std::uint8_t b) {
  return b >= kFirstRealTime;
}

// Bytes of a short message with this status byte, the status included; 0 for a byte that does
// not start a short message (a data byte, F0, F7). Undefined system statuses (F4, F5, F9, FD)
// are single bytes, as tune request and the real-time messages are.
constexpr std::size_t ShortMessageLength(std::uint8_t status) {
  if (!IsStatus(status)) return 0;
  if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3;  // Cn and Dn carry one data byte
  switch (status) {
    case kStatusSysex:
    case kStatusSysexEnd:
      return 0;
    case 0xF1:  // time code quarter frame
    case 0xF3:  // song select
      return 2;
    case 0xF2:  // song position
      return 3;
    default:  // tune request, undefined system common, real-time
      return 1;
  }
}

// ---- the program's own -----------------------------------------------------------------------

// The longest system-exclusive message the program holds and sends whole: the largest block an
// output port sends (its length is 16 bits).
inline constexpr std::size_t kLongestSysex = 0xFFFF;

// The metronome's interval before the first tap, in ms; the first tap after start-up behaves as
// if the previous one had come this long before.
inline constexpr std::uint32_t kFirstMetronomeIntervalMs = 700;

// The clock counter's wrap: on the clock that brings the count to the beat's length (the last
// of the beat) the count goes back to 0, so that the next clock is a beat.
constexpr bool ClockCounterWraps(std::int32_t counter, std::int32_t clocksPerBeat) {
  return clocksPerBeat > 0 && counter / clocksPerBeat == 1;
}

}  // namespace plat
