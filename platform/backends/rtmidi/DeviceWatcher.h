// Watches the MIDI system for ports that go away, because RtMidi reports no lost device:
// its port stays open, sends succeed into nothing and input just stops.
#pragma once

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
