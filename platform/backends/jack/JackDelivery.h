// SPDX-License-Identifier: GPL-2.0-or-later
// The JACK backend's delivery thread: what the process thread read at our input ports reaches
// the ports' devices from here, each event through its port's gate (see common/InputDevice.h
// for what a device does with it), in the order it was read.
//
// Threads. The process thread puts events into the ring and, once its cycle is handed back,
// wakes the delivery thread; the delivery thread takes them out. The caller makes and ends it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/MidiService.h"
#include "platform/backends/jack/JackPort.h"
#include "platform/backends/jack/JackRings.h"

namespace plat::jack {

class Delivery {
 public:
  // Input events of every port between the process thread and the delivery thread.
  static constexpr std::size_t kRingBytes = std::size_t{1} << 20;

  // Starts the thread, which hands events to the gates of `ports`.
  explicit Delivery(Ports& ports);
  // Ends the thread; no cycle may run any more.
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // ---- the process thread ----
  // One event of our port `port`; false, and nothing kept, when the ring is full. Never waits.
  bool Put(std::size_t port, std::int64_t timeNs, std::uint32_t tag, const BYTE* data,
           std::size_t size) noexcept;
  // At the cycle's start: what the cycle's Puts touch, asked for without waiting.
  void PrefetchForPuts() const noexcept {
    __builtin_prefetch(&left_, 1);
    ring_.PrefetchForPut();
  }
  // After the cycle is the server's again: wakes the delivery thread when events were put
  // since the last wake. A system call.
  __attribute__((noinline)) void WakeIfLeft() noexcept;

 private:
  void Wake() noexcept;
  void Run();

  Ports& ports_;
  InputRing ring_{kRingBytes};
  bool left_ = false;  // the process thread's: events put since the last wake
  int wakeFd_ = -1;
  std::atomic<bool> quit_{false};
  std::vector<BYTE> bytes_;  // the delivery thread's: one event's bytes
  std::thread thread_;
};

}  // namespace plat::jack
