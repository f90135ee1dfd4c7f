// SPDX-License-Identifier: GPL-2.0-or-later
// What a real-time handler sends through where the MIDI service does not run it in a cycle of
// its own (an input's driver thread): the service's plain call for a whole message, at once.
#pragma once

#include "platform/MidiService.h"

class TDirectOutput final : public plat::RealtimeOutput {
 public:
  plat::MMRESULT Send(plat::HMIDIOUT handle, const plat::BYTE* data, std::size_t size,
                      std::int64_t dueNs) noexcept override {
    return plat::midiOutMessageAt(handle, data, size, dueNs);
  }
};
