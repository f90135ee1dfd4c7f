// SPDX-License-Identifier: GPL-2.0-or-later
// One port of ours, the slot that carries it across clients, and which thread may touch what.
// The slots are the backend's (JackMidiBackend.cpp makes and registers them); the process
// thread reads every slot in each cycle, the delivery thread hands input in through an input's
// gate, an output device sends into an output's ring.
#pragma once

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/MidiService.h"
#include "platform/backends/common/InputDevice.h"
#include "platform/backends/jack/JackRings.h"
#include "platform/backends/jack/PendingQueue.h"
#include "platform/backends/jack/PortReader.h"

namespace plat::jack {

// Our own ports: four jobs, and room for ports opened without a name.
inline constexpr std::size_t kMaxPorts = 16;
// An output's messages between its senders and the process thread, and those waiting for
// their cycle.
inline constexpr std::size_t kOutputRingBytes = std::size_t{1} << 20;
inline constexpr std::size_t kPendingMax = 1024;
inline constexpr std::size_t kArenaBytes = std::size_t{1} << 17;

struct Port {
  // The caller's, under the backend's mutex. Set before the port is first registered, so the
  // process thread, which reads a slot only once its handle is there, sees them settled.
  std::string name;
  bool input = false;
  bool taken = false;  // the slot has a name
  bool inUse = false;  // a device is open on it

  // Set by the caller while cycles run, read by the process thread in each: atomics.
  std::atomic<jack_port_t*> handle{nullptr};  // null while no client has the port
  // Input: events are passed on while a device is open, each to the real-time handler first
  // when one is bound and the device is started.
  std::atomic<bool> passing{false};
  std::atomic<RealtimeInput*> realtime{nullptr};
  std::atomic<bool> deciding{false};
  // Input: the messages go on to the delivery thread (midiInSetDelivery); set true at each open.
  std::atomic<bool> delivering{true};
  // Output: the open device's handle, for what real-time handlers send; 0 while none. Discard
  // asks the process thread to forget everything the port holds.
  std::atomic<std::uintptr_t> openHandle{0};
  std::atomic<bool> discard{false};

  // Input: the port's byte stream as the process thread reads it (its own), and a caller's ask
  // that it forget what was under way (a device opens on the port: set before passing is).
  PortReader reader;
  std::atomic<bool> readerReset{false};

  // Output, made with the slot. The ring: the open device's senders to the process thread. The
  // waiting messages: the process thread's own.
  std::unique_ptr<OutputRing> ring;
  std::unique_ptr<PendingQueue> pending;

  // Input: the delivery thread hands the device's bytes in; the device opens and closes it.
  // Last, on lines of its own: the process thread never reads it, and the delivery thread's
  // writes to it do not take the lines the cycle reads away from the cycle.
  alignas(64) backends::InputGate gate;
};

using Ports = std::array<Port, kMaxPorts>;

}  // namespace plat::jack
