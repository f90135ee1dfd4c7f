// SPDX-License-Identifier: GPL-2.0-or-later
#include "testing/VirtualDevices.h"

#include <algorithm>
#include <utility>

namespace plat {

// ---- devices ---------------------------------------------------------------------------------

VirtualDeviceKey VirtualDevices::Add(bool input, const std::string& name) {
  devices_.push_back(VirtualDevice{input, name, true, 0, {}});
  // The key is the size after the push, so the first device gets 1 and 0 stays free for "no
  // device".
  return static_cast<VirtualDeviceKey>(devices_.size());
}

bool VirtualDevices::Remove(VirtualDeviceKey key) {
  VirtualDevice* device = Find(key);
  // A second removal of the same key returns false, which lets RemoveDevice queue just one loss
  // notice per device.
  if (device == nullptr || !device->present) return false;
  device->present = false;
  return true;
}

VirtualDevice* VirtualDevices::Find(VirtualDeviceKey key) {
  // Keys below 1 are refused before key - 1 could give a bad index. The returned pointer holds
  // only until the next Add, which may reallocate the vector.
  if (key < 1 || static_cast<std::size_t>(key) > devices_.size()) return nullptr;
  return &devices_[static_cast<std::size_t>(key - 1)];
}

const VirtualDevice* VirtualDevices::Find(VirtualDeviceKey key) const {
  return const_cast<VirtualDevices*>(this)->Find(key);
}

UINT VirtualDevices::CountPresent(bool input) const {
  return static_cast<UINT>(
      std::count_if(devices_.begin(), devices_.end(),
                    [&](const VirtualDevice& d) { return d.input == input && d.present; }));
}

VirtualDeviceKey VirtualDevices::KeyByNumber(bool input, UINT_PTR number) const {
  UINT_PTR n = 0;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    // Removed devices are skipped, so numbers shift while keys do not: with inputs at keys 1 and 3
    // and an output at 2, input number 1 is key 3, and after key 1 is removed key 3 becomes number
    // 0.
    if (devices_[i].input != input || !devices_[i].present) continue;
    if (n == number) return static_cast<VirtualDeviceKey>(i + 1);
    ++n;
  }
  return 0;
}

std::optional<UINT> VirtualDevices::Number(VirtualDeviceKey key) const {
  const VirtualDevice* device = Find(key);
  if (device == nullptr || !device->present) return std::nullopt;
  UINT number = 0;
  // The inverse of KeyByNumber: the number is how many present devices of the same kind have a
  // lower key.
  for (VirtualDeviceKey k = 1; k < key; ++k) {
    const VirtualDevice& other = devices_[static_cast<std::size_t>(k - 1)];
    if (other.input == device->input && other.present) ++number;
  }
  return number;
}

// ---- handles ---------------------------------------------------------------------------------

VirtualHandle VirtualDevices::OpenPort(bool input, VirtualDeviceKey key, MidiCallbackProc callback,
                                       DWORD_PTR instance, DWORD flags) {
  const VirtualHandle handle = nextHandle_++;
  VirtualPort port;
  port.key = key;
  // Without CALLBACK_FUNCTION the callback is dropped, and a port with a null callback gets no
  // deliveries.
  port.callback = flags == CALLBACK_FUNCTION ? callback : nullptr;
  port.instance = instance;
  Ports(input).emplace(handle, std::move(port));
  return handle;
}

VirtualPort* VirtualDevices::FindPort(bool input, const void* handle) {
  VirtualPorts& ports = Ports(input);
  auto it = ports.find(Id(handle));
  // A closing port stays in the table until the driver thread has collected its close, but calls
  // on the handle already fail, so a second close cannot find it.
  if (it == ports.end() || it->second.closing) return nullptr;
  return &it->second;
}

VirtualPort* VirtualDevices::CheckPort(bool input, const void* handle, VirtualOp op,
                                       MMRESULT& result) {
  // Injection is tested first, so it wins over a bad handle, and a counted failure is used up even
  // when the handle is invalid.
  if (Inject(op, result)) return nullptr;
  VirtualPort* port = FindPort(input, handle);
  if (port == nullptr) {
    result = MMSYSERR_INVALHANDLE;
    return nullptr;
  }
  // Devices are marked absent but not erased, so the key of an open port still finds its slot.
  if (!Find(port->key)->present) {
    result = MIDIERR_NODEVICE;
    return nullptr;
  }
  return port;
}

bool VirtualDevices::IsOpen(VirtualDeviceKey key) const {
  for (const VirtualPorts* ports : {&inPorts_, &outPorts_}) {
    for (const auto& [handle, port] : *ports) {
      if (port.key == key && !port.closing) return true;
    }
  }
  return false;
}

bool VirtualDevices::IsStarted(VirtualDeviceKey key) const {
  for (const auto& [handle, port] : inPorts_) {
    if (port.key == key && port.started && !port.closing) return true;
  }
  return false;
}

std::size_t VirtualDevices::LentBuffers(VirtualDeviceKey input) const {
  std::size_t count = 0;
  for (const auto& [handle, port] : inPorts_) {
    // Closing ports count too, since their buffers stay lent until the close is collected.
    if (port.key == input) count += port.lent.size();
  }
  return count;
}

bool VirtualDevices::AnyReceiving(VirtualDeviceKey key) {
  bool receiving = false;
  ForEachReceiving(key, [&](VirtualHandle, VirtualPort&) { receiving = true; });
  return receiving;
}

MMRESULT VirtualDevices::Prepare(bool input, VirtualOp op, const void* handle, MIDIHDR* header,
                                 UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (CheckPort(input, handle, op, result) == nullptr) return result;
  if (header == nullptr || headerSize < kMidiHdrSize) return MMSYSERR_INVALPARAM;
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualDevices::Unprepare(bool input, VirtualOp op, const void* handle, MIDIHDR* header,
                                   UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (CheckPort(input, handle, op, result) == nullptr) return result;
  if (header == nullptr || headerSize < kMidiHdrSize) return MMSYSERR_INVALPARAM;
  // A buffer still in the queue must stay prepared, because the driver side still holds its
  // pointer.
  if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
  header->dwFlags &= ~MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

// ---- failures --------------------------------------------------------------------------------

void VirtualDevices::FailOn(VirtualOp op, MMRESULT code, int times) {
  // Replaces any earlier failure for this operation: times 2 fails the next two calls, 0 fails
  // none, and a negative value fails every call until cleared.
  failures_[static_cast<std::size_t>(op)] = Failure{code, times};
}

void VirtualDevices::ClearFailures() {
  failures_.fill(Failure{});
}

bool VirtualDevices::Inject(VirtualOp op, MMRESULT& result) {
  Failure& failure = failures_[static_cast<std::size_t>(op)];
  if (failure.remaining == 0) return false;
  // Only positive counts go down, so a negative one never reaches 0 and keeps failing.
  if (failure.remaining > 0) --failure.remaining;
  result = failure.code;
  return true;
}

}  // namespace plat
