// SPDX-License-Identifier: GPL-2.0-or-later
// Watches the MIDI system for ports that go away, because RtMidi reports no lost device:
// its port stays open, sends succeed into nothing and input just stops.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace plat::rtmidi {

class DeviceWatcher {
 public:
  struct Events {
    // Some port or client went away: the backend checks its open devices with PortExists.
    std::function<void()> portsChanged;
    // The MIDI server itself went away: every device is gone.
    std::function<void()> serverGone;
  };

  virtual ~DeviceWatcher() = default;
  // Whether a port of that RtMidi name is present now.
  virtual bool PortExists(const std::string& portName) = 0;
  // False once the server has gone; the watcher is then of no more use.
  virtual bool Alive() const = 0;
  // Waits until a connection made before the call carries what is sent from now on. On JACK
  // a connection takes effect at the start of the server's next cycle: a message written in
  // the cycle under way goes by the old graph and is lost, so the wait lasts until the
  // server has begun two more cycles, or until the timeout (a stalled server) has passed. The
  // ALSA sequencer delivers by a subscription at once. False on time-out.
  virtual bool WaitConnected(std::chrono::milliseconds timeout) = 0;
};

// A JACK client of its own that hears port and client unregistration and server shutdown.
// Null when no JACK server answers. The events come on JACK's notification thread.
std::unique_ptr<DeviceWatcher> MakeJackWatcher(const std::string& clientName,
                                               DeviceWatcher::Events events);
// The ALSA sequencer's announce port, read on a thread of the watcher. Null without a
// sequencer.
std::unique_ptr<DeviceWatcher> MakeAlsaWatcher(const std::string& clientName,
                                               DeviceWatcher::Events events);

}  // namespace plat::rtmidi
