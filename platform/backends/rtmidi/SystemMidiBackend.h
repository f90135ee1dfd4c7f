// The backend of the system MIDI service on real devices: RtMidi on a running JACK server,
// else on the ALSA sequencer.
#pragma once

#include <memory>

#include "platform/MidiService.h"

namespace plat {

// A device that was open has gone (unplugged, its client ended, the MIDI server stopped). The
// device's callback receives it once, on a thread of the service, in order with the device's
// other notices; both parameters are 0. From then on every call on the handle but close fails
// with MIDIERR_NODEVICE, and close still works (and hands back what the device held).
inline constexpr UINT MIM_DEVICELOST = 0x3D0;
inline constexpr UINT MOM_DEVICELOST = 0x3D1;

// The result of midiOutLongMsg for a system-exclusive message longer than the device can
// carry (more than 16,379 bytes). Nothing of that message is sent.
inline constexpr MMRESULT kSysexTooLongResult = MMSYSERR_NOTSUPPORTED;

// JACK when a JACK server is running, else the ALSA sequencer when /dev/snd/seq opens, else
// nullptr (the caller installs the null backend). Chosen once, when called; nothing is
// printed to the terminal on any path.
std::shared_ptr<MidiBackend> MakeSystemMidiBackend();

}  // namespace plat
