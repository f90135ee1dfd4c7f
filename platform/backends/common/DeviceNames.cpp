// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/common/DeviceNames.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

namespace plat::backends {

namespace {

// Cuts to at most max bytes without splitting a UTF-8 sequence.
std::string Fit(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte left out: while it continues a character, the cut moves back to
  // that character's lead byte, which is dropped too.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// "name 20:0" -> "name": a trailing space, digits, a colon and digits.
std::string WithoutAlsaNumbers(const std::string& name) {
  std::size_t i = name.size();
  auto digitsBefore = [&](std::size_t& at) {
    const std::size_t start = at;
    while (at > 0 && std::isdigit(static_cast<unsigned char>(name[at - 1])) != 0) --at;
    return at < start;
  };
  // In "MIDI 1 20:0" i steps back over "0", the colon and "20"; "Synth 1" has no colon before its
  // digits and comes back whole.
  if (!digitsBefore(i) || i == 0 || name[i - 1] != ':') return name;
  --i;
  if (!digitsBefore(i) || i == 0 || name[i - 1] != ' ') return name;
  return name.substr(0, i - 1);
}

}  // namespace

std::vector<std::string> MakeDeviceNames(const std::vector<std::string>& portNames,
                                         bool alsaNumbers) {
  // The names without ALSA's numbers, and how many ports share each.
  std::vector<std::string> plain;
  plain.reserve(portNames.size());
  std::unordered_map<std::string, int> sharing;
  for (const std::string& port : portNames) {
    plain.push_back(alsaNumbers ? WithoutAlsaNumbers(port) : port);
    ++sharing[plain.back()];
  }
  std::vector<std::string> names;
  names.reserve(portNames.size());
  std::unordered_set<std::string> given;
  for (std::size_t i = 0; i < portNames.size(); ++i) {
    // "A 20:0" and "A 24:0" both count under "A", so each keeps its whole port name.
    const std::string& whole = sharing[plain[i]] > 1 ? portNames[i] : plain[i];
    const std::string base = Fit(whole, kMaxDeviceName);
    std::string name = base;
    for (int n = 2; given.count(name) != 0; ++n) {
      const std::string suffix = " #" + std::to_string(n);
      // Each try cuts base afresh, so " #3" replaces " #2" instead of following it, and the result
      // stays within the limit.
      name = Fit(base, kMaxDeviceName - suffix.size()) + suffix;
    }
    // Suffixed names go in too, so a later port really named "A #2" cannot repeat one.
    given.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace plat::backends
