// SPDX-License-Identifier: GPL-2.0-or-later
// The virtual backend's device table: the devices tests create, the handles open on them, the
// numbering a driver shows, and the failures a test has asked for. It takes no lock of its own:
// the backend's one mutex guards the whole table, and every call here is made with it held.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/MidiService.h"
#include "platform/backends/common/BackendHelpers.h"
#include "testing/VirtualMidi.h"

namespace plat {

using VirtualClock = std::chrono::steady_clock;

// The number behind an open handle.
using VirtualHandle = std::uintptr_t;

struct VirtualDevice {
  bool input = false;
  std::string name;
  bool present = true;
  std::size_t lostSysexBytes = 0;
  std::vector<VirtualSent> sent;  // outputs only
};

// One open handle. Several handles may be open on one device; each has its own callback,
// start time and lent buffers, and each receives every input fed to the device.
struct VirtualPort {
  VirtualDeviceKey key = 0;
  MidiCallbackProc callback = nullptr;
  DWORD_PTR instance = 0;
  bool started = false;
  bool everStarted = false;
  bool closing = false;  // close is waiting for the driver thread; the handle is gone
  VirtualClock::time_point start{};
  std::deque<MIDIHDR*> lent;
};

using VirtualPorts = std::unordered_map<VirtualHandle, VirtualPort>;

class VirtualDevices {
 public:
  static VirtualHandle Id(const void* handle) { return reinterpret_cast<VirtualHandle>(handle); }

  // ---- devices ------------------------------------------------------------------------------
  VirtualDeviceKey Add(bool input, const std::string& name);
  // The device keeps its slot, so that keys stay stable, but leaves the numbering. True when
  // it was present until now.
  bool Remove(VirtualDeviceKey key);
  VirtualDevice* Find(VirtualDeviceKey key);
  const VirtualDevice* Find(VirtualDeviceKey key) const;
  UINT CountPresent(bool input) const;
  // Key of the device with that number among the present devices of its kind, or 0.
  VirtualDeviceKey KeyByNumber(bool input, UINT_PTR number) const;
  // Number of a present device among the present devices of its kind, or nullopt.
  std::optional<UINT> Number(VirtualDeviceKey key) const;

  // ---- handles ------------------------------------------------------------------------------
  VirtualPorts& Ports(bool input) { return input ? inPorts_ : outPorts_; }
  // Opens a new handle on the device. The caller has checked the injected failure and the
  // arguments; with CALLBACK_NULL the handle has no callback.
  VirtualHandle OpenPort(bool input, VirtualDeviceKey key, MidiCallbackProc callback,
                         DWORD_PTR instance, DWORD flags);
  // The open handle, or null for a handle that is unknown, closed or being closed.
  VirtualPort* FindPort(bool input, const void* handle);
  // Common checks of every call on a handle: injected failure, handle, device still there.
  // Null with result set when one of them fails.
  VirtualPort* CheckPort(bool input, const void* handle, VirtualOp op, MMRESULT& result);
  bool IsOpen(VirtualDeviceKey key) const;
  bool IsStarted(VirtualDeviceKey key) const;
  // Buffers lent to all handles open on the input.
  std::size_t LentBuffers(VirtualDeviceKey input) const;

  // Input arrives only on handles that are open and started, of a device that is present.
  template <typename Fn>
  void ForEachReceiving(VirtualDeviceKey key, Fn&& fn) {
    const VirtualDevice* device = Find(key);
    if (device == nullptr || !device->present) return;
    for (auto& [handle, port] : inPorts_) {
      if (port.key == key && port.started && !port.closing) fn(handle, port);
    }
  }
  bool AnyReceiving(VirtualDeviceKey key);

  // midiInPrepareHeader/midiOutPrepareHeader and their unprepare counterparts.
  MMRESULT Prepare(bool input, VirtualOp op, const void* handle, MIDIHDR* header, UINT headerSize);
  MMRESULT Unprepare(bool input, VirtualOp op, const void* handle, MIDIHDR* header,
                     UINT headerSize);

  // ---- failures -----------------------------------------------------------------------------
  void FailOn(VirtualOp op, MMRESULT code, int times);
  void ClearFailures();
  // True, with result set to the chosen code, when the test asked for this call to fail; a
  // failure chosen for a number of calls counts one down.
  bool Inject(VirtualOp op, MMRESULT& result);

 private:
  static constexpr std::size_t kOpCount = static_cast<std::size_t>(VirtualOp::OutUnprepare) + 1;
  // Handles are numbers that are never reused, so a stale handle can never reach a device
  // opened later; they start away from 0 so that "no device" stays distinct.
  static constexpr VirtualHandle kFirstHandle = 0x4D00;

  struct Failure {
    MMRESULT code = MMSYSERR_NOERROR;
    int remaining = 0;  // < 0: until cleared
  };

  std::vector<VirtualDevice> devices_;  // index = key - 1, in order of creation
  VirtualPorts inPorts_;
  VirtualPorts outPorts_;
  VirtualHandle nextHandle_ = kFirstHandle;
  std::array<Failure, kOpCount> failures_{};
};

}  // namespace plat
