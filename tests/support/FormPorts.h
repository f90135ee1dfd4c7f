// The main window's ports on the virtual backend, as the window tests and the beat benchmarks
// use them: four devices under fixed names, and the clock input, data input 1 and the output
// opened on them the way the program names and opens its ports.
#pragma once

#include <stdexcept>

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

// Names and opens the clock input and data input 1 (started) and the output. Throws the port's
// error, or std::runtime_error when the output refuses to open.
inline void OpenFormPorts(TForm1& form) {
  form.MIDIInput1->SetProductName(kClockInName);
  form.MIDIInput1->OpenDevice();
  form.MIDIInput1->StartReceiving();
  form.MidiInput2->SetProductName(kDataIn1Name);
  form.MidiInput2->OpenDevice();
  form.MidiInput2->StartReceiving();
  form.MidiOutput1->SetProductName(kBeatOutName);
  if (!form.MidiOutput1->OpenDevice()) throw std::runtime_error("cannot open the virtual output");
}

}  // namespace testsupport
