// SPDX-License-Identifier: GPL-2.0-or-later
// The backend of the system MIDI service on real devices: our own JACK backend on a running
// JACK server, else RtMidi on the ALSA sequencer, else none (the caller installs the null
// backend).
#pragma once

#include <memory>

#include "platform/MidiService.h"

namespace plat {

// The result of midiOutLongMsg for a system-exclusive message longer than the device can
// carry (on JACK, more than a port's buffer holds: 32,720 bytes on JACK 2's default). Nothing
// of that message is sent.
inline constexpr MMRESULT kSysexTooLongResult = MMSYSERR_NOTSUPPORTED;

// Chosen once, when called; nothing is printed to the terminal on any path.
std::shared_ptr<MidiBackend> MakeSystemMidiBackend();

}  // namespace plat
