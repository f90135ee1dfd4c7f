// SPDX-License-Identifier: GPL-2.0-or-later
// The virtual backend's driver thread: the one thread every device callback runs on, as with
// a real driver, fed by a queue of work items in the order they were made. Its queue is
// guarded by the backend's mutex (the same lock as the device table), so that a call can
// check the table and queue its item in one step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/MidiService.h"
#include "testing/VirtualDevices.h"

namespace plat {

enum class VirtualWorkKind { Short, Sysex, Run, Open, Close, Reset, LongDone, Lost };

// One item for the driver thread. Which fields count depends on the kind.
struct VirtualWork {
  VirtualWorkKind kind = VirtualWorkKind::Run;
  std::uint64_t seq = 0;       // set by the queue
  VirtualDeviceKey key = 0;    // Short, Sysex: the input fed; Lost: the device removed
  VirtualHandle handle = 0;    // Open, Close, Reset, LongDone
  bool input = false;          // Open, Close: which kind of handle
  DWORD packed = 0;            // Short
  std::optional<DWORD> stamp;  // Short, Sysex: given time stamp
  // Short, Sysex: not delivered before this moment. The driver thread sleeps until then, as a
  // real driver's thread sleeps until its device has something, so the delivery starts from
  // the thread's own wake-up and not from the feeding thread's.
  std::optional<std::chrono::steady_clock::time_point> due;
  std::vector<BYTE> bytes;    // Sysex
  bool asError = false;       // Sysex
  bool withServer = false;    // Lost: with the whole (pretended) MIDI server
  std::function<void()> fn;   // Run
  MIDIHDR* header = nullptr;  // LongDone
};

// One call of a user callback, gathered under the lock and made after it is released: the
// callback may post, and tests may read the backend from another thread meanwhile.
struct VirtualDelivery {
  MidiCallbackProc callback;
  void* device;
  UINT msg;
  DWORD_PTR instance;
  DWORD_PTR param1;
  DWORD_PTR param2;
};

class VirtualDriver {
 public:
  // Gathers the callbacks that one item (any kind but Run) causes. Called with the mutex held.
  using Collector = std::function<void(const VirtualWork&, std::vector<VirtualDelivery>&)>;
  using InputHook = std::function<void(UINT msg, DWORD_PTR param1)>;

  // mutex is the backend's lock; it must outlive the driver, as must what collect uses.
  VirtualDriver(std::mutex& mutex, Collector collect);
  // Delivers everything still queued, then ends the thread.
  ~VirtualDriver();
  VirtualDriver(const VirtualDriver&) = delete;
  VirtualDriver& operator=(const VirtualDriver&) = delete;

  bool OnDriverThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // ---- with the mutex held --------------------------------------------------------------------
  // Queues the item and returns its sequence number.
  std::uint64_t EnqueueLocked(VirtualWork work);
  // Runs the item on the driver thread and waits until its callbacks have returned. Called
  // from the driver thread itself (a RunOnDriverThread task), it runs in place instead of
  // waiting for itself. The lock is released meanwhile.
  void RunAndWait(std::unique_lock<std::mutex>& lock, VirtualWork work);
  // The hook sees each input message just before the callback does; empty for none. Set only
  // while no input is open, so that it cannot change under a delivery.
  void SetInputHookLocked(InputHook hook) { inputHook_ = std::move(hook); }

  // ---- without it -----------------------------------------------------------------------------
  void Enqueue(VirtualWork work);
  // Waits until everything queued so far has been delivered. On the driver thread it returns
  // at once: the items behind the running one cannot be waited for.
  void Flush();

 private:
  void Loop();
  // Runs one item with the mutex not held: collects under the lock, delivers after it.
  void Process(VirtualWork& work, std::vector<VirtualDelivery>& out);

  std::mutex& mutex_;
  const Collector collect_;
  // All below but scratch_ and thread_ are guarded by mutex_.
  std::condition_variable workReady_;
  std::condition_variable workDelivered_;
  std::deque<VirtualWork> queue_;
  std::uint64_t queuedSeq_ = 0;
  std::uint64_t deliveredSeq_ = 0;
  bool stopping_ = false;
  InputHook inputHook_;
  std::vector<VirtualDelivery> scratch_;  // driver thread only
  std::thread thread_;                    // last: starts once everything else is made
};

}  // namespace plat
