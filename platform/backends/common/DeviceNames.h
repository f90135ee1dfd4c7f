// SPDX-License-Identifier: GPL-2.0-or-later
// Device names as the ports see them: the system's whole port names (as far as the service's
// capabilities carry them), unique within their list, and the same every time the same ports
// are present, so that a port chosen by name finds its device again after the device or the
// MIDI server comes back, and never another one's when a port goes.
#pragma once

#include <string>
#include <vector>

#include "platform/MidiService.h"

namespace plat::backends {

inline constexpr std::size_t kMaxDeviceName = MAXPNAMELEN - 1;

// The device name of each port name, in the same order. ALSA port names end in the
// sequencer's client and port numbers ("Synth:Synth MIDI 1 20:0"), which change when a
// device is plugged in again: with alsaNumbers they are left out, except where two ports
// would then share a name (two devices of one kind): those keep their numbers, all of them, so
// that none of them takes the plain name and no name moves to another port when one goes. A
// name too long is cut (at a character boundary); a cut name already given gets " #2", " #3"
// ... made to fit.
std::vector<std::string> MakeDeviceNames(const std::vector<std::string>& portNames,
                                         bool alsaNumbers);

}  // namespace plat::backends
