// SPDX-License-Identifier: GPL-2.0-or-later
// Where the MIDI service runs no cycle of its own (the ALSA sequencer, the virtual devices), a
// thread that advances a real-time clock (midiSetRealtimeClock's RealtimeClock) in time: it
// sleeps on an absolute timer until the clock's next due time, wakes early when the clock says
// something new waits, and asks for real-time priority as the MIDI threads do.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/MidiService.h"

namespace plat {

class ClockThread {
 public:
  explicit ClockThread(ScheduledClock& clock);
  ~ClockThread();
  ClockThread(const ClockThread&) = delete;
  ClockThread& operator=(const ClockThread&) = delete;
  // False when the system gave no timer: the clock's timed notes then never go.
  bool Running() const { return thread_.joinable(); }

 private:
  static void WakeThunk(void* self);
  void Run();

  ScheduledClock& clock_;
  int timerFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace plat
