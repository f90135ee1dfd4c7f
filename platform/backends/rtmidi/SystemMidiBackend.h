// The backend of the system MIDI service on real devices: RtMidi on a running JACK server,
// else on the ALSA sequencer.
#pragma once

#include <memory>

#include "platform/MidiService.h"

namespace plat {

// The result of midiOutLongMsg for a system-exclusive message longer than the device can
// carry (more than 16,379 bytes). Nothing of that message is sent.
inline constexpr MMRESULT kSysexTooLongResult = MMSYSERR_NOTSUPPORTED;

// JACK when a JACK server is running, else the ALSA sequencer when /dev/snd/seq opens, else
// nullptr (the caller installs the null backend). Chosen once, when called; nothing is
// printed to the terminal on any path.
std::shared_ptr<MidiBackend> MakeSystemMidiBackend();

}  // namespace plat
