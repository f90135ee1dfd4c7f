// SPDX-License-Identifier: GPL-2.0-or-later
#include "midi/realtime/ResyncTrigger.h"

#include "midi/realtime/BeatCore.h"
#include "platform/MidiBytes.h"

// Decides which messages may be learned as the trigger, and takes the trigger's messages out of an
// input's stream before the input's own handler gets them.
bool TResyncTrigger::Learnable(const plat::BYTE* data, std::size_t size) {
  if (size != 3) return false;
  const std::uint8_t kind = data[0] & kKind;
  // Velocity 0 means Note Off in MIDI, so it is no press.
  if (kind == plat::kStatusNoteOn) return data[2] > 0;
  if (kind == plat::kStatusControlChange) return data[2] >= kPressedValue;
  return false;
}

std::uint32_t TTriggerRoute::OnMessage(const plat::BYTE* data, std::size_t size,
                                       std::int64_t timeNs, plat::RealtimeOutput& out) noexcept {
  switch (trigger_.Match(data, size)) {
    case TResyncTrigger::TMatch::kPress:
      core_.OnTrigger(timeNs, out);
      return 0;
    // Swallowed too, since the press did not reach the inner handler either.
    case TResyncTrigger::TMatch::kRelease:
      return 0;
    case TResyncTrigger::TMatch::kNone:
      break;
  }
  return inner_.OnMessage(data, size, timeNs, out);
}
