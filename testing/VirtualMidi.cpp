// SPDX-License-Identifier: GPL-2.0-or-later
#include "testing/VirtualMidi.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/MidiBytes.h"
#include "platform/backends/common/BackendHelpers.h"
#include "testing/VirtualDevices.h"
#include "testing/VirtualDriver.h"

namespace plat {

namespace {

using Clock = VirtualClock;
using Deliveries = std::vector<VirtualDelivery>;

constexpr WORD kVirtualMid = 0xFFFF;  // no registered manufacturer
constexpr DWORD kVirtualDriverVersion = 0x0100;

DWORD MillisecondsSince(Clock::time_point start, Clock::time_point now) {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// Fills a caps record from what fill writes into it; fill returns false for a device number
// that does not exist. The caller holds the lock.
template <typename Caps, typename Fill>
MMRESULT GetCaps(VirtualDevices& devices, VirtualOp op, UINT_PTR deviceId, Caps* caps,
                 UINT capsSize, Fill&& fill) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (devices.Inject(op, result)) return result;
  if (caps == nullptr || capsSize == 0) return MMSYSERR_INVALPARAM;
  Caps record{};
  record.wMid = kVirtualMid;
  record.vDriverVersion = kVirtualDriverVersion;
  if (!fill(deviceId, record)) return MMSYSERR_BADDEVICEID;
  std::memcpy(caps, &record, std::min<std::size_t>(capsSize, sizeof(Caps)));
  return MMSYSERR_NOERROR;
}

// ---- what the driver thread delivers (the lock is held while these collect) --------------

void Add(Deliveries& out, VirtualHandle handle, const VirtualPort& port, UINT msg, DWORD_PTR param1,
         DWORD_PTR param2) {
  if (port.callback == nullptr) return;
  out.push_back(VirtualDelivery{port.callback, reinterpret_cast<void*>(handle), msg, port.instance,
                                param1, param2});
}

DWORD StampFor(const VirtualPort& port, const std::optional<DWORD>& given, Clock::time_point now) {
  if (given) return *given;
  return port.everStarted ? MillisecondsSince(port.start, now) : 0;
}

// Hands the next lent buffer back as it stands.
void ReturnFront(VirtualHandle handle, VirtualPort& port, UINT msg, DWORD stamp, Deliveries& out) {
  MIDIHDR* header = port.lent.front();
  port.lent.pop_front();
  MarkReturned(header);
  Add(out, handle, port, msg, reinterpret_cast<DWORD_PTR>(header), stamp);
}

// Hands every lent buffer back with what it holds so far.
void ReturnLent(VirtualHandle handle, VirtualPort& port, Deliveries& out) {
  const DWORD stamp = StampFor(port, {}, Clock::now());
  while (!port.lent.empty()) ReturnFront(handle, port, MIM_LONGDATA, stamp, out);
}

void CollectShort(VirtualDevices& devices, const VirtualWork& work, Deliveries& out) {
  const Clock::time_point now = Clock::now();
  devices.ForEachReceiving(work.key, [&](VirtualHandle handle, VirtualPort& port) {
    Add(out, handle, port, MIM_DATA, work.packed, StampFor(port, work.stamp, now));
  });
}

// Copies the message into the handle's lent buffers in order; each full buffer, and the one
// that holds the end, goes back. Returns how many bytes found a buffer.
std::size_t FillLent(VirtualHandle handle, VirtualPort& port, const VirtualWork& work, UINT msg,
                     DWORD stamp, Deliveries& out) {
  const std::vector<BYTE>& bytes = work.bytes;
  std::size_t pos = 0;
  while (pos < bytes.size() && !port.lent.empty()) {
    MIDIHDR* header = port.lent.front();
    const std::size_t room = header->dwBufferLength - header->dwBytesRecorded;
    const std::size_t n = std::min(room, bytes.size() - pos);
    if (n > 0) std::memcpy(header->lpData + header->dwBytesRecorded, &bytes[pos], n);
    header->dwBytesRecorded += static_cast<DWORD>(n);
    pos += n;
    if (header->dwBytesRecorded == header->dwBufferLength || pos == bytes.size()) {
      ReturnFront(handle, port, msg, stamp, out);
    }
  }
  return pos;
}

void CollectSysex(VirtualDevices& devices, const VirtualWork& work, Deliveries& out) {
  const Clock::time_point now = Clock::now();
  const UINT msg = work.asError ? MIM_LONGERROR : MIM_LONGDATA;
  devices.ForEachReceiving(work.key, [&](VirtualHandle handle, VirtualPort& port) {
    const DWORD stamp = StampFor(port, work.stamp, now);
    if (work.bytes.empty() && !port.lent.empty()) {
      // An empty (aborted) message comes back as one buffer with nothing recorded, as a
      // driver returns a buffer it had to give up on.
      ReturnFront(handle, port, msg, stamp, out);
    }
    const std::size_t placed = FillLent(handle, port, work, msg, stamp, out);
    // Only a present device receives, so the lookup cannot fail here.
    devices.Find(work.key)->lostSysexBytes += work.bytes.size() - placed;
  });
}

void CollectOpen(VirtualDevices& devices, const VirtualWork& work, Deliveries& out) {
  VirtualPorts& ports = devices.Ports(work.input);
  auto it = ports.find(work.handle);
  if (it == ports.end()) return;
  Add(out, work.handle, it->second, work.input ? MIM_OPEN : MOM_OPEN, 0, 0);
}

void CollectReset(VirtualDevices& devices, const VirtualWork& work, Deliveries& out) {
  VirtualPorts& ports = devices.Ports(true);
  auto it = ports.find(work.handle);
  if (it != ports.end()) ReturnLent(work.handle, it->second, out);
}

void CollectClose(VirtualDevices& devices, const VirtualWork& work, Deliveries& out) {
  VirtualPorts& ports = devices.Ports(work.input);
  auto it = ports.find(work.handle);
  if (it == ports.end()) return;
  // Buffers can still be lent only when the device was removed: close then gives them
  // back, so that their owner can free them.
  ReturnLent(work.handle, it->second, out);
  Add(out, work.handle, it->second, work.input ? MIM_CLOSE : MOM_CLOSE, 0, 0);
  ports.erase(it);
}

void CollectLongDone(VirtualDevices& devices, const VirtualWork& work, Deliveries& out) {
  MarkReturned(work.header);
  VirtualPorts& ports = devices.Ports(false);
  auto it = ports.find(work.handle);
  if (it == ports.end()) return;
  Add(out, work.handle, it->second, MOM_DONE, reinterpret_cast<DWORD_PTR>(work.header), 0);
}

// Every handle still open on the removed device hears of it once; a handle closed meanwhile
// is gone from the table, so its callback is not called after its close.
void CollectLost(VirtualDevices& devices, const VirtualWork& work, Deliveries& out) {
  for (const bool input : {true, false}) {
    for (auto& [handle, port] : devices.Ports(input)) {
      if (port.key != work.key || port.closing) continue;
      Add(out, handle, port, input ? MIM_DEVICELOST : MOM_DEVICELOST,
          work.withServer ? MIDI_WITH_SERVER : 0, 0);
    }
  }
}

void Collect(VirtualDevices& devices, const VirtualWork& work, Deliveries& out) {
  switch (work.kind) {
    case VirtualWorkKind::Short:
      CollectShort(devices, work, out);
      break;
    case VirtualWorkKind::Sysex:
      CollectSysex(devices, work, out);
      break;
    case VirtualWorkKind::Open:
      CollectOpen(devices, work, out);
      break;
    case VirtualWorkKind::Close:
      CollectClose(devices, work, out);
      break;
    case VirtualWorkKind::Reset:
      CollectReset(devices, work, out);
      break;
    case VirtualWorkKind::LongDone:
      CollectLongDone(devices, work, out);
      break;
    case VirtualWorkKind::Lost:
      CollectLost(devices, work, out);
      break;
    case VirtualWorkKind::Run:  // the driver runs these itself
      break;
  }
}

}  // namespace

// The one lock is `mutex`. It guards the device table, the short-message hook, and inside the
// driver its queue, sequence numbers and input hook; sentGrew is waited on with it. There is
// no other lock, so there is no order to keep. Nothing outside the backend runs while it is
// held: the driver collects callbacks under it and makes them after it is released, and the
// hooks run after it too, so a callback may call back into the backend.
struct VirtualMidiBackend::State {
  State()
      : driver(mutex, [this](const VirtualWork& w, Deliveries& out) { Collect(devices, w, out); }) {
  }

  mutable std::mutex mutex;
  mutable std::condition_variable sentGrew;  // an output received a message
  VirtualDevices devices;
  std::function<void(DWORD)> shortMessageHook;
  // Last, so that it is destroyed first: it delivers what is still queued, which uses the rest.
  VirtualDriver driver;

  // Input is dropped at once when nothing receives it, so that a feed before midiInStart
  // is lost for certain rather than racing the start; delivery checks again, because the
  // device may stop or close while the feed waits in the queue.
  void EnqueueInput(VirtualWork work) {
    std::lock_guard lock(mutex);
    if (devices.AnyReceiving(work.key)) driver.EnqueueLocked(std::move(work));
  }

  // Opens a handle and queues its MIM_OPEN/MOM_OPEN. The caller holds the lock and has
  // checked the injected failure and the arguments.
  VirtualHandle Open(bool input, VirtualDeviceKey key, MidiCallbackProc callback,
                     DWORD_PTR instance, DWORD flags) {
    const VirtualHandle handle = devices.OpenPort(input, key, callback, instance, flags);
    VirtualWork work;
    work.kind = VirtualWorkKind::Open;
    work.handle = handle;
    work.input = input;
    driver.EnqueueLocked(std::move(work));
    return handle;
  }

  // Marks the handle closing and waits until the driver thread has delivered its close.
  void Close(std::unique_lock<std::mutex>& lock, bool input, const void* handle,
             VirtualPort& port) {
    port.closing = true;
    port.started = false;
    VirtualWork work;
    work.kind = VirtualWorkKind::Close;
    work.handle = VirtualDevices::Id(handle);
    work.input = input;
    driver.RunAndWait(lock, std::move(work));
  }
};

// ---- construction ----------------------------------------------------------------------------

VirtualMidiBackend::VirtualMidiBackend() : state_(std::make_unique<State>()) {}

// The driver, destroyed first, delivers what is still queued and ends its thread before the
// devices go.
VirtualMidiBackend::~VirtualMidiBackend() = default;

// ---- devices ---------------------------------------------------------------------------------

VirtualDeviceKey VirtualMidiBackend::AddInput(const std::string& name) {
  VirtualDeviceKey key{};
  {
    std::lock_guard lock(state_->mutex);
    key = state_->devices.Add(true, name);
  }
  DevicesChanged();
  return key;
}

VirtualDeviceKey VirtualMidiBackend::AddOutput(const std::string& name) {
  VirtualDeviceKey key{};
  {
    std::lock_guard lock(state_->mutex);
    key = state_->devices.Add(false, name);
  }
  DevicesChanged();
  return key;
}

void VirtualMidiBackend::RemoveDevice(VirtualDeviceKey key, bool withServer) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->devices.Remove(key)) return;
    VirtualWork work;
    work.kind = VirtualWorkKind::Lost;
    work.key = key;
    work.withServer = withServer;
    state_->driver.EnqueueLocked(std::move(work));
  }
  // With the server the watcher hears of the server instead (TellWatcher), as from JACK.
  if (!withServer) DevicesChanged();
}

void VirtualMidiBackend::TellWatcher(DWORD_PTR why) {
  DevicesChanged(why);
}

std::optional<UINT> VirtualMidiBackend::DeviceNumber(VirtualDeviceKey key) const {
  std::lock_guard lock(state_->mutex);
  return state_->devices.Number(key);
}

bool VirtualMidiBackend::IsOpen(VirtualDeviceKey key) const {
  std::lock_guard lock(state_->mutex);
  return state_->devices.IsOpen(key);
}

bool VirtualMidiBackend::IsStarted(VirtualDeviceKey key) const {
  std::lock_guard lock(state_->mutex);
  return state_->devices.IsStarted(key);
}

// ---- feeding -------------------------------------------------------------------------------

void VirtualMidiBackend::FeedShort(VirtualDeviceKey input, DWORD packed,
                                   std::optional<DWORD> stamp) {
  VirtualWork work;
  work.kind = VirtualWorkKind::Short;
  work.key = input;
  work.packed = packed;
  work.stamp = stamp;
  state_->EnqueueInput(std::move(work));
}

void VirtualMidiBackend::FeedSysex(VirtualDeviceKey input, std::vector<BYTE> bytes, bool asError,
                                   std::optional<DWORD> stamp) {
  VirtualWork work;
  work.kind = VirtualWorkKind::Sysex;
  work.key = input;
  work.bytes = std::move(bytes);
  work.asError = asError;
  work.stamp = stamp;
  state_->EnqueueInput(std::move(work));
}

void VirtualMidiBackend::FeedShortAt(VirtualDeviceKey input, DWORD packed,
                                     std::chrono::steady_clock::time_point when) {
  VirtualWork work;
  work.kind = VirtualWorkKind::Short;
  work.key = input;
  work.packed = packed;
  work.due = when;
  state_->EnqueueInput(std::move(work));
}

void VirtualMidiBackend::FeedSysexAt(VirtualDeviceKey input, std::vector<BYTE> bytes,
                                     std::chrono::steady_clock::time_point when) {
  VirtualWork work;
  work.kind = VirtualWorkKind::Sysex;
  work.key = input;
  work.bytes = std::move(bytes);
  work.due = when;
  state_->EnqueueInput(std::move(work));
}

void VirtualMidiBackend::RunOnDriverThread(std::function<void()> fn) {
  VirtualWork work;
  work.kind = VirtualWorkKind::Run;
  work.fn = std::move(fn);
  state_->driver.Enqueue(std::move(work));
}

void VirtualMidiBackend::Flush() {
  state_->driver.Flush();
}

std::size_t VirtualMidiBackend::LostSysexBytes(VirtualDeviceKey input) const {
  std::lock_guard lock(state_->mutex);
  const VirtualDevice* device = state_->devices.Find(input);
  return device != nullptr ? device->lostSysexBytes : 0;
}

std::size_t VirtualMidiBackend::QueuedBuffers(VirtualDeviceKey input) const {
  std::lock_guard lock(state_->mutex);
  return state_->devices.LentBuffers(input);
}

// ---- reading an output -----------------------------------------------------------------------

std::vector<VirtualSent> VirtualMidiBackend::Sent(VirtualDeviceKey output) const {
  std::lock_guard lock(state_->mutex);
  const VirtualDevice* device = state_->devices.Find(output);
  return device != nullptr ? device->sent : std::vector<VirtualSent>{};
}

std::size_t VirtualMidiBackend::SentCount(VirtualDeviceKey output) const {
  std::lock_guard lock(state_->mutex);
  const VirtualDevice* device = state_->devices.Find(output);
  return device != nullptr ? device->sent.size() : 0;
}

bool VirtualMidiBackend::WaitForSent(VirtualDeviceKey output, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->sentGrew.wait_for(lock, timeout, [&] {
    const VirtualDevice* device = state_->devices.Find(output);
    return device != nullptr && device->sent.size() >= count;
  });
}

void VirtualMidiBackend::ClearSent(VirtualDeviceKey output) {
  std::lock_guard lock(state_->mutex);
  if (VirtualDevice* device = state_->devices.Find(output)) device->sent.clear();
}

void VirtualMidiBackend::SetShortMessageHook(std::function<void(DWORD packed)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->shortMessageHook = std::move(hook);
}

void VirtualMidiBackend::SetInputHook(std::function<void(UINT msg, DWORD_PTR param1)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->driver.SetInputHookLocked(std::move(hook));
}

// ---- failures --------------------------------------------------------------------------------

void VirtualMidiBackend::FailOn(VirtualOp op, MMRESULT code, int times) {
  std::lock_guard lock(state_->mutex);
  state_->devices.FailOn(op, code, times);
}

void VirtualMidiBackend::ClearFailures() {
  std::lock_guard lock(state_->mutex);
  state_->devices.ClearFailures();
}

// ---- input -----------------------------------------------------------------------------------

UINT VirtualMidiBackend::InGetNumDevs() {
  std::lock_guard lock(state_->mutex);
  return state_->devices.CountPresent(true);
}

MMRESULT VirtualMidiBackend::InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) {
  std::lock_guard lock(state_->mutex);
  VirtualDevices& devices = state_->devices;
  return GetCaps(devices, VirtualOp::InGetDevCaps, deviceId, caps, capsSize,
                 [&devices](UINT_PTR id, MIDIINCAPSA& record) {
                   const VirtualDeviceKey key = devices.KeyByNumber(true, id);
                   if (key == 0) return false;
                   record.wPid = 1;
                   CopyName(devices.Find(key)->name, record.szPname);
                   return true;
                 });
}

MMRESULT VirtualMidiBackend::InOpen(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback,
                                    DWORD_PTR instance, DWORD flags) {
  std::lock_guard lock(state_->mutex);
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->devices.Inject(VirtualOp::InOpen, result)) return result;
  if (handle == nullptr) return MMSYSERR_INVALPARAM;
  if (!ValidOpenFlags(callback, flags, result)) return result;
  const VirtualDeviceKey key = state_->devices.KeyByNumber(true, deviceId);
  if (key == 0) return MMSYSERR_BADDEVICEID;
  *handle = reinterpret_cast<HMIDIIN>(state_->Open(true, key, callback, instance, flags));
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidiBackend::InStart(HMIDIIN handle) {
  std::lock_guard lock(state_->mutex);
  MMRESULT result = MMSYSERR_NOERROR;
  VirtualPort* port = state_->devices.CheckPort(true, handle, VirtualOp::InStart, result);
  if (port == nullptr) return result;
  // Starting a started input changes nothing, its time base included.
  if (!port->started) {
    port->started = true;
    port->everStarted = true;
    port->start = Clock::now();
  }
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidiBackend::InStop(HMIDIIN handle) {
  std::lock_guard lock(state_->mutex);
  VirtualPort* port = state_->devices.FindPort(true, handle);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  if (!state_->devices.Find(port->key)->present) return MIDIERR_NODEVICE;
  port->started = false;
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidiBackend::InReset(HMIDIIN handle) {
  std::unique_lock lock(state_->mutex);
  MMRESULT result = MMSYSERR_NOERROR;
  VirtualPort* port = state_->devices.CheckPort(true, handle, VirtualOp::InReset, result);
  if (port == nullptr) return result;
  port->started = false;
  VirtualWork work;
  work.kind = VirtualWorkKind::Reset;
  work.handle = VirtualDevices::Id(handle);
  work.input = true;
  state_->driver.RunAndWait(lock, std::move(work));
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidiBackend::InClose(HMIDIIN handle) {
  std::unique_lock lock(state_->mutex);
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->devices.Inject(VirtualOp::InClose, result)) return result;
  VirtualPort* port = state_->devices.FindPort(true, handle);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  // A present device keeps its buffers until they are reset back, as a real driver does; a
  // vanished one gives them back on close, because nothing else could.
  if (state_->devices.Find(port->key)->present && !port->lent.empty()) {
    return MIDIERR_STILLPLAYING;
  }
  state_->Close(lock, true, handle, *port);
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidiBackend::InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  std::lock_guard lock(state_->mutex);
  return state_->devices.Prepare(true, VirtualOp::InPrepare, handle, header, headerSize);
}

MMRESULT VirtualMidiBackend::InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  std::lock_guard lock(state_->mutex);
  return state_->devices.Unprepare(true, VirtualOp::InUnprepare, handle, header, headerSize);
}

MMRESULT VirtualMidiBackend::InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  std::lock_guard lock(state_->mutex);
  MMRESULT result = MMSYSERR_NOERROR;
  VirtualPort* port = state_->devices.CheckPort(true, handle, VirtualOp::InAddBuffer, result);
  if (port == nullptr) return result;
  if (header == nullptr || headerSize < kMidiHdrSize) return MMSYSERR_INVALPARAM;
  if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
  if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
  MarkQueued(header);
  header->dwBytesRecorded = 0;
  port->lent.push_back(header);
  return MMSYSERR_NOERROR;
}

// ---- output ----------------------------------------------------------------------------------

UINT VirtualMidiBackend::OutGetNumDevs() {
  std::lock_guard lock(state_->mutex);
  return state_->devices.CountPresent(false);
}

MMRESULT VirtualMidiBackend::OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) {
  std::lock_guard lock(state_->mutex);
  VirtualDevices& devices = state_->devices;
  return GetCaps(devices, VirtualOp::OutGetDevCaps, deviceId, caps, capsSize,
                 [&devices](UINT_PTR id, MIDIOUTCAPSA& record) {
                   record.wVoices = 0;
                   record.wNotes = 0;
                   record.wChannelMask = 0xFFFF;
                   // The mapper answers like the system's: the output port looks it up first
                   // whenever it selects a device by name.
                   if (id == MIDI_MAPPER) {
                     record.wPid = 3;
                     record.wTechnology = kModMapper;
                     CopyName(kVirtualMapperName, record.szPname);
                     return true;
                   }
                   const VirtualDeviceKey key = devices.KeyByNumber(false, id);
                   if (key == 0) return false;
                   record.wPid = 2;
                   record.wTechnology = MOD_MIDIPORT;
                   CopyName(devices.Find(key)->name, record.szPname);
                   return true;
                 });
}

MMRESULT VirtualMidiBackend::OutOpen(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback,
                                     DWORD_PTR instance, DWORD flags) {
  std::lock_guard lock(state_->mutex);
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->devices.Inject(VirtualOp::OutOpen, result)) return result;
  if (handle == nullptr) return MMSYSERR_INVALPARAM;
  if (!ValidOpenFlags(callback, flags, result)) return result;
  VirtualDeviceKey key = 0;
  if (deviceId == MIDI_MAPPER) {
    key = state_->devices.KeyByNumber(false, 0);
    if (key == 0) return MIDIERR_NODEVICE;
  } else {
    key = state_->devices.KeyByNumber(false, deviceId);
    if (key == 0) return MMSYSERR_BADDEVICEID;
  }
  *handle = reinterpret_cast<HMIDIOUT>(state_->Open(false, key, callback, instance, flags));
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidiBackend::OutClose(HMIDIOUT handle) {
  std::unique_lock lock(state_->mutex);
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->devices.Inject(VirtualOp::OutClose, result)) return result;
  VirtualPort* port = state_->devices.FindPort(false, handle);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  // Blocks still being played are finished first: their MOM_DONE is queued ahead of the
  // close, so every block comes back before MOM_CLOSE and before this returns.
  state_->Close(lock, false, handle, *port);
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidiBackend::OutShortMsg(HMIDIOUT handle, DWORD message) {
  const std::function<void(DWORD)>* hook = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    MMRESULT result = MMSYSERR_NOERROR;
    VirtualPort* port = state_->devices.CheckPort(false, handle, VirtualOp::OutShortMsg, result);
    if (port == nullptr) return result;
    VirtualSent sent;
    sent.shortMessage = message;
    sent.when = Clock::now();
    state_->devices.Find(port->key)->sent.push_back(std::move(sent));
    if (state_->shortMessageHook) hook = &state_->shortMessageHook;
  }
  state_->sentGrew.notify_all();
  // The hook is set only while no device is open, so it cannot change under this call.
  if (hook != nullptr) (*hook)(message);
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidiBackend::OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  {
    std::lock_guard lock(state_->mutex);
    MMRESULT result = MMSYSERR_NOERROR;
    VirtualPort* port = state_->devices.CheckPort(false, handle, VirtualOp::OutLongMsg, result);
    if (port == nullptr) return result;
    if (header == nullptr || headerSize < kMidiHdrSize) return MMSYSERR_INVALPARAM;
    if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
    if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
    VirtualSent sent;
    sent.isLong = true;
    const auto* data = reinterpret_cast<const BYTE*>(header->lpData);
    if (data != nullptr) sent.bytes.assign(data, data + header->dwBufferLength);
    sent.when = Clock::now();
    state_->devices.Find(port->key)->sent.push_back(std::move(sent));
    MarkQueued(header);
    VirtualWork work;
    work.kind = VirtualWorkKind::LongDone;
    work.handle = VirtualDevices::Id(handle);
    work.header = header;
    state_->driver.EnqueueLocked(std::move(work));
  }
  state_->sentGrew.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidiBackend::OutMessageAt(HMIDIOUT handle, const BYTE* data, std::size_t size,
                                          std::int64_t dueNs) {
  if (data == nullptr || size == 0 || data[0] != kStatusSysex) {
    return MidiBackend::OutMessageAt(handle, data, size, dueNs);
  }
  {
    std::lock_guard lock(state_->mutex);
    MMRESULT result = MMSYSERR_NOERROR;
    VirtualPort* port = state_->devices.CheckPort(false, handle, VirtualOp::OutLongMsg, result);
    if (port == nullptr) return result;
    VirtualSent sent;
    sent.isLong = true;
    sent.bytes.assign(data, data + size);
    sent.when = Clock::now();
    state_->devices.Find(port->key)->sent.push_back(std::move(sent));
  }
  state_->sentGrew.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidiBackend::OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  std::lock_guard lock(state_->mutex);
  return state_->devices.Prepare(false, VirtualOp::OutPrepare, handle, header, headerSize);
}

MMRESULT VirtualMidiBackend::OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  std::lock_guard lock(state_->mutex);
  return state_->devices.Unprepare(false, VirtualOp::OutUnprepare, handle, header, headerSize);
}

}  // namespace plat
