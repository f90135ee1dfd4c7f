// SPDX-License-Identifier: GPL-2.0-or-later
// The JACK backend's process cycle, the only real-time code: it reads what arrived at our input
// ports, in frame order across the ports, each port as its MIDI 1.0 byte stream (PortReader: each
// whole message to the port's real-time handler first, when one is bound, then to the delivery
// thread with its time), advances the bound real-time clock to the cycle's end, and
// writes what is due at our output ports at the frames of its due times, in time order. Nothing
// in it allocates, locks, waits or makes a system call (but the post of a failed real-time send,
// which is the handler's); after the cycle is handed back to the server it wakes the delivery
// thread when it left input for it.
//
// Threads. The process thread runs every cycle and owns the cycle's clock and the ports'
// waiting queues. The caller attaches a client while no cycle runs (before it is activated:
// its process thread starts after), and sets and reads the atomics below while cycles run.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/MidiService.h"
#include "platform/backends/jack/JackClock.h"
#include "platform/backends/jack/JackDelivery.h"
#include "platform/backends/jack/JackMidiBackend.h"
#include "platform/backends/jack/JackPort.h"

namespace plat::jack {

class Cycle {
 public:
  Cycle(Ports& ports, Delivery& delivery) : ports_(ports), delivery_(delivery) {}
  Cycle(const Cycle&) = delete;
  Cycle& operator=(const Cycle&) = delete;

  // The caller, before `client` is activated: the cycles from now on are that client's, the
  // cycle's clock starts again at its rate, and the ports' buffers are measured again.
  void Attach(jack_client_t* client);
  // The thread JACK runs for the client (jack_set_process_thread), with the cycle as `self`.
  static void* Thread(void* self);

  // Shared with the caller's threads, which set or read them while cycles run.
  // Watches each cycle's real-time part, for tests; set while no cycle is being watched.
  std::atomic<CycleObserver*> observer{nullptr};
  // Advanced to each cycle's end after the inputs (midiSetRealtimeClock).
  std::atomic<RealtimeClock*> realtimeClock{nullptr};
  // Cycles run since the start: a caller waits on it for the graph to take a change. Written by
  // the process thread alone.
  std::atomic<std::uint64_t> cycles{0};
  // The largest message an output carries in one cycle, measured in the first; 0 before.
  std::atomic<std::size_t> maxMessage{0};
  // Input messages that found the ring to the delivery thread full.
  std::atomic<std::uint64_t> droppedEvents{0};
  // How many slots, from the first, have been taken: the caller takes the lowest free one and
  // never gives one back, and raises this once the slot is set up. The cycle looks at these
  // alone.
  std::atomic<std::size_t> slotsTaken{0};

 private:
  class Output;

  void Process(jack_nframes_t frames);
  // At the start of a cycle: asks for the state the cycle is about to read to be brought into
  // the cache, all at once. A cycle a period after the last finds little of it there, and read
  // one line after another, each miss would wait for the one before.
  void WarmUp() const noexcept;
  // Every event of the input ports in this cycle, in frame order (one frame's in port order).
  void ReadInputs(jack_nframes_t frames, Output& out);
  void WriteOutput(Port& port, void* buffer, jack_nframes_t frames, jack_nframes_t first);

  // How much of the bound clock's object WarmUp brings in.
  static constexpr std::size_t kClockWarmBytes = 512;

  Ports& ports_;
  Delivery& delivery_;
  jack_client_t* client_ = nullptr;  // set by Attach before the process thread starts
  CycleClock clock_;                 // the process thread's, but for Attach
  int cancelState_ = 0;              // the process thread's: its cancel state's old value
};

}  // namespace plat::jack
