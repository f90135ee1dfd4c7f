// SPDX-License-Identifier: GPL-2.0-or-later
// The real-time room: no lock, allocation, wait, system call or GUI include.
//
// What the room tells the window. The room calls these on the thread it runs on (the JACK
// cycle, an input's driver thread, the clock thread), for what the window must show but cannot
// learn from a message's tag: a send that failed outside a message's own tag (a delayed,
// start-up or metronome note; a relayed message) and each metronome note, whose tempo the
// tempo display shows. An implementation must be as safe there as the room itself; the
// window's form (app/RoomNotices.h) posts to its message window, which never locks, allocates
// or waits (platform/MessageWindow.h).
#pragma once

#include <cstdint>

// The code of a send that found no output open (every result code of the MIDI service is
// below it).
inline constexpr std::uint32_t kSendNotOpen = 0xFF;

class TRoomNotices {
 public:
  // A send failed with this result code (kSendNotOpen: no output was open); `isLong` for a
  // system-exclusive message.
  virtual void SendFailed(std::uint32_t code, bool isLong) noexcept = 0;
  // A metronome note went out; `intervalMs` is the metronome's interval at that note.
  virtual void MetronomeNoteSent(std::uint32_t intervalMs) noexcept = 0;
  // The learned RESYNC trigger tapped the metronome (stand-alone mode): the tap's interval (0:
  // within the same millisecond as the tap before, the tempo unchanged), and whether its note
  // went out.
  virtual void TriggerTapped(std::uint32_t intervalMs, bool noteSent) noexcept = 0;

 protected:
  ~TRoomNotices() = default;
};
