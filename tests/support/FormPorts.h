// SPDX-License-Identifier: GPL-2.0-or-later
// The main window's ports on the virtual backend, as the window tests and the beat benchmarks
// use them: four devices under fixed names, and a working directory whose settings file makes
// the window's start-up open the clock input, data input 1 and the output on them.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/MainForm.h"
#include "testing/VirtualMidi.h"

namespace testsupport {

inline constexpr char kClockInName[] = "Clock In";
inline constexpr char kDataIn1Name[] = "Data In 1";
inline constexpr char kDataIn2Name[] = "Data In 2";
inline constexpr char kBeatOutName[] = "Beat Out";

struct FormDevices {
  plat::VirtualDeviceKey clockIn{};
  plat::VirtualDeviceKey dataIn1{};
  plat::VirtualDeviceKey dataIn2{};
  plat::VirtualDeviceKey out{};
};

// Adds the window's four devices, inputs first, so that their numbers are 0, 1, 2 and 0.
inline FormDevices AddFormDevices(plat::VirtualMidiBackend& backend) {
  FormDevices devices;
  devices.clockIn = backend.AddInput(kClockInName);
  devices.dataIn1 = backend.AddInput(kDataIn1Name);
  devices.dataIn2 = backend.AddInput(kDataIn2Name);
  devices.out = backend.AddOutput(kBeatOutName);
  return devices;
}

// Settings that open the clock input on "Clock In" (list position 0), data input 1 on
// "Data In 1" (1) and the output on "Beat Out" (0), and leave data input 2 off.
inline constexpr char kFormPortSettings[] = "[MIDI]\nINPUT=0\nINPUT1_NOTE=1\nOUTPUT=0\n";

// A new temporary directory that is the working directory for the object's lifetime, with a
// settings file "tonvik.ini" holding `settings` (none without). The previous working directory
// comes back and the directory goes at the end.
class StartUpDir {
 public:
  explicit StartUpDir(std::optional<std::string> settings = std::nullopt) {
    previous_ = std::filesystem::current_path();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "brasquel-form-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    if (settings) Write(*settings);
    std::filesystem::current_path(dir_);
  }
  ~StartUpDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }
  StartUpDir(const StartUpDir&) = delete;
  StartUpDir& operator=(const StartUpDir&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string SettingsFile() const { return dir_ + "/tonvik.ini"; }
  // Replaces the settings file's bytes.
  void Write(const std::string& bytes) const {
    std::ofstream out(SettingsFile(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.good()) throw std::runtime_error("cannot write " + SettingsFile());
  }
  // The settings file's bytes; empty when there is none.
  std::string Read() const {
    std::ifstream in(SettingsFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool HasSettings() const { return std::filesystem::exists(SettingsFile()); }

 private:
  std::filesystem::path previous_;
  std::string dir_;
};

// Whether start-up opened the ports that kFormPortSettings names (and left data input 2 shut).
inline bool FormPortsOpen(const TForm1& form) {
  return form.MIDIInput1->PortIsOpen() && form.MidiInput2->PortIsOpen() &&
         !form.MidiInput3->PortIsOpen() && form.MidiOutput1->PortIsOpen() &&
         form.MIDIInput1->ProductName() == kClockInName &&
         form.MidiInput2->ProductName() == kDataIn1Name &&
         form.MidiOutput1->ProductName() == kBeatOutName;
}

}  // namespace testsupport
