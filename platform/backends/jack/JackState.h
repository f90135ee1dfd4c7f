// SPDX-License-Identifier: GPL-2.0-or-later
// The JACK backend's state: the client, our ports' slots, the devices open on them, and the
// pieces that run on threads of their own. Included by the backend's own files only.
//
// Threads. The caller's calls (the service calls, on the GUI thread or a test's) and the control
// thread share everything under `mutex`; JACK's threads never take it. The process thread reads
// the slots' atomics and owns what JackCycle.h says; the delivery thread reaches the slots'
// gates; JACK's notification thread only wakes the control thread and marks the server gone.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/MidiService.h"
#include "platform/backends/common/BackendHelpers.h"
#include "platform/backends/common/InputDevice.h"
#include "platform/backends/jack/JackControl.h"
#include "platform/backends/jack/JackCycle.h"
#include "platform/backends/jack/JackDelivery.h"
#include "platform/backends/jack/JackMidiBackend.h"
#include "platform/backends/jack/JackOutputs.h"
#include "platform/backends/jack/JackPort.h"

namespace plat::jack {

// Handles are numbers never reused, away from 0.
inline constexpr std::uintptr_t kFirstHandle = 0x4A00;

// An open input device: its gate and parser are the common device's (see common/InputDevice.h).
struct InDevice final : backends::InputDevice {
  using InputDevice::InputDevice;
  std::string name;  // the device's full port name
  std::size_t port = 0;
  bool connectedByUs = false;  // the state's mutex
};

}  // namespace plat::jack

struct plat::jack::JackMidiBackend::State {
  explicit State(std::string name) : wantedName(std::move(name)) {}
  // Ends the control thread (no join after it), leaves the server, then ends the delivery.
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const std::string wantedName;

  // ---- under `mutex`: the caller's calls and the control thread ----
  mutable std::mutex mutex;
  jack_client_t* client = nullptr;
  std::string clientName;
  Ports ports;
  // The device lists as the last count saw them: the device numbers of the calls after it.
  std::vector<std::string> inSnapshot, outSnapshot;
  bool inTaken = false, outTaken = false;
  DeviceMap<InDevice> inDevices;
  DeviceMap<OutDevice> outDevices;
  std::uintptr_t nextHandle = kFirstHandle;
  // A server we had joined has gone: every open device was lost with it, the user was told
  // once, and the control thread tries to join a server again, about once a second, until one
  // answers (which tells the user once more).
  bool outage = false;

  // ---- shared ----
  // Set by JACK's notification thread when the server shuts us down, cleared by a join: read
  // by every thread of ours, which must not use the client's connections from then on.
  std::atomic<bool> serverGone{false};
  // Tries to join a server (JackMidiBackend::JoinTries), counted under `mutex`, read anywhere.
  std::atomic<std::uint64_t> joinTries{0};

  // ---- the threads of our own, ended in the reverse order; the slots above outlive them ----
  Delivery delivery{ports};
  Cycle cycle{ports, delivery};
  Control control{*this};

  // ---- the server (mutex held) ----
  // Joins the server when not joined, also after it went and came back: a new client, our
  // ports registered again under their names, and the devices open on them to be connected
  // again by the control thread. Never starts a server.
  void Join();
  // The server shut us down or went: once per outage, every open device is lost with it and
  // the watcher told (MIDI_SERVER_STOPPED).
  void LoseServer();
  // Leaves the server; the ports keep their names for the next client.
  void CloseClient();
  bool Joined() const { return client != nullptr && !serverGone.load(); }
  // Waits (without the mutex) until the server has run two more cycles: a connection just made
  // carries what is sent next, and a cycle under way when called has ended.
  void WaitCycles() const;

  // ---- lists (mutex held) ----
  // The other clients' MIDI ports that send (input devices) or receive (output devices), in
  // the server's order, by their full names.
  std::vector<std::string> List(bool inputs) const;
  const std::vector<std::string>& Snapshot(bool inputs);
  // Takes a fresh look at the next *GetDevCaps as the service's device numbers do.
  UINT Count(bool inputs);

  // ---- our ports (mutex held) ----
  // The slot of the port of that name, or of the first free unnamed port; registered on the
  // server when it is not yet. nullptr, with the result, when none can be had.
  Port* TakePort(const char* asked, bool input, MMRESULT& result);
  Port* NewSlot(const std::string& name, bool input);
  std::size_t IndexOf(const Port* port) const {
    return static_cast<std::size_t>(port - ports.data());
  }

  // ---- handles (each takes the mutex) ----
  std::shared_ptr<InDevice> FindIn(HMIDIIN handle) const {
    return FindDevice(mutex, inDevices, handle);
  }
  std::shared_ptr<OutDevice> FindOut(HMIDIOUT handle) const {
    return FindDevice(mutex, outDevices, handle);
  }
  // The device, unless it is gone (MIDIERR_NODEVICE) or the handle is not ours.
  std::shared_ptr<InDevice> UsableIn(HMIDIIN handle, MMRESULT& result) const;
  std::shared_ptr<OutDevice> UsableOut(HMIDIOUT handle, MMRESULT& result) const;
  // The frame of a due time (see jack::DueFrame); kNoDueFrame for none (0) or without a
  // server.
  std::int64_t DueFrame(std::int64_t dueNs);
};
