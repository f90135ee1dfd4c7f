// Device names as the ports see them: at most 31 characters, unique within their list, and
// the same every time the same ports are present, so that a port chosen by name finds its
// device again after the device or the MIDI server comes back.
#pragma once

#include <string>
#include <vector>

namespace plat::backends {

inline constexpr std::size_t kMaxDeviceName = 31;

// The device name of each port name, in the same order. ALSA port names end in the
// sequencer's client and port numbers ("Synth:Synth MIDI 1 20:0"), which change when a
// device is plugged in again: with alsaNumbers they are left out. A name too long is cut (at
// a character boundary); a name already given gets " #2", " #3" ... made to fit.
std::vector<std::string> MakeDeviceNames(const std::vector<std::string>& portNames,
                                         bool alsaNumbers);

}  // namespace plat::backends
