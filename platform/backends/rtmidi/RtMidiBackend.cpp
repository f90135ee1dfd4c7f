#include "platform/backends/rtmidi/RtMidiBackend.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/backends/common/BackendHelpers.h"
#include "platform/backends/common/DeviceNames.h"
#include "platform/backends/common/InputDevice.h"
#include "platform/backends/common/InputParser.h"
#include "platform/backends/common/OutputParser.h"
#include "platform/backends/common/SystemMidiBackend.h"
#include "platform/backends/rtmidi/DeviceWatcher.h"
#include "platform/backends/rtmidi/RtMidiErrors.h"

namespace plat::rtmidi {

namespace {

using backends::MakeDeviceNames;
using backends::OutputParser;
using backends::ShortMessageLength;

using Clock = std::chrono::steady_clock;

constexpr WORD kMid = 0xFFFF;  // no registered manufacturer
constexpr DWORD kDriverVersion = 0x0100;
constexpr WORD kModMapper = 5;
constexpr char kMapperName[] = "MIDI Mapper";
// Handles are numbers never reused, away from 0.
constexpr std::uintptr_t kFirstHandle = 0x5200;
// How long an open waits for the server to put a new connection into its graph: two cycles,
// about 11 ms at 256 frames and 48 kHz, 190 ms at 4,096 frames and 44.1 kHz. A server that
// has not run two cycles by then is stalled; the open goes on without it.
constexpr std::chrono::milliseconds kConnectWait{1000};

RtMidi::Api ApiOf(MidiSystem system) {
  return system == MidiSystem::Jack ? RtMidi::UNIX_JACK : RtMidi::LINUX_ALSA;
}

struct Entry {
  std::string name;  // the device name the ports see
  std::string port;  // RtMidi's port name
};

// What RtMidi's callback holds: a gate that lives as long as the backend (RtMidi on JACK may
// still be inside a callback after its port is closed), given to the next open once the
// RtMidi object of the last one is gone.
struct Gate {
  backends::InputGate gate;
  bool inUse = false;  // the state's mutex
};

struct InDevice final : backends::InputDevice {
  using InputDevice::InputDevice;
  Entry entry;
  Gate* gate = nullptr;
  RtMidiErrorRecord record;
  std::unique_ptr<RtMidiIn> rt;
};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void OnRtMidiInput(double, std::vector<unsigned char>* message, void* user) {
  if (message == nullptr || message->empty()) return;
  static_cast<backends::InputGate*>(user)->HandIn(message->data(), message->size(), NowNs());
}

struct OutItem {
  enum class Kind { Bytes, Done, Open, Lost, Close } kind = Kind::Bytes;
  std::vector<BYTE> bytes;
  MIDIHDR* header = nullptr;
};

struct OutDevice final : OutputParser::Sink {
  std::uintptr_t id = 0;
  Entry entry;
  MidiCallbackProc callback = nullptr;
  DWORD_PTR instance = 0;
  RtMidiErrorRecord record;
  std::unique_ptr<RtMidiOut> rt;

  std::mutex mutex;  // the caller and the sender thread; never RtMidi's thread
  std::condition_variable wake;
  std::deque<OutItem> queue;
  bool busy = false;  // the sender is sending one item, outside the mutex
  std::atomic<bool> lost{false};
  OutputParser parser;
  std::thread sender;

  void Notify(UINT msg, DWORD_PTR p1) const {
    if (callback != nullptr) callback(reinterpret_cast<void*>(id), msg, instance, p1, 0);
  }

  // OutputParser::Sink, mutex held: whole messages wait in the queue for the sender.
  void Send(const BYTE* data, std::size_t size) override {
    OutItem item;
    item.bytes.assign(data, data + size);
    queue.push_back(std::move(item));
  }

  // Sends now; mutex held or on the sender thread while busy.
  MMRESULT SendNow(const BYTE* data, std::size_t size) {
    if (lost.load()) return MIDIERR_NODEVICE;
    record.Clear();
    rt->sendMessage(data, size);
    return record.Result();
  }

  void Push(OutItem item) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(item));
    }
    wake.notify_all();
  }

  void Run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return !queue.empty(); });
      OutItem item = std::move(queue.front());
      queue.pop_front();
      busy = true;
      lock.unlock();
      bool last = false;
      switch (item.kind) {
        case OutItem::Kind::Bytes:
          // Once the device is gone nothing more is sent (RtMidi's JACK output would wait
          // for ever on a server that has gone).
          if (!lost.load()) SendNow(item.bytes.data(), item.bytes.size());
          break;
        case OutItem::Kind::Done:
          MarkReturned(item.header);
          Notify(MOM_DONE, reinterpret_cast<DWORD_PTR>(item.header));
          break;
        case OutItem::Kind::Open:
          Notify(MOM_OPEN, 0);
          break;
        case OutItem::Kind::Lost:
          Notify(MOM_DEVICELOST, 0);
          break;
        case OutItem::Kind::Close:
          Notify(MOM_CLOSE, 0);
          last = true;
          break;
      }
      lock.lock();
      busy = false;
      if (last) return;
    }
  }
};

}  // namespace

// ---- State ------------------------------------------------------------------------------------

struct RtMidiBackend::State {
  MidiSystem system;
  RtMidi::Api api;
  std::string clientName;

  // Calls come from the caller's thread; the watcher's events from its own. This mutex
  // guards the lists, the snapshots and the handles, never a delivery.
  mutable std::mutex mutex;
  RtMidiErrorRecord inListerRecord, outListerRecord;
  std::unique_ptr<RtMidiIn> inLister;
  std::unique_ptr<RtMidiOut> outLister;
  std::vector<Entry> inSnapshot, outSnapshot;
  bool inSnapshotTaken = false, outSnapshotTaken = false;
  std::shared_ptr<DeviceWatcher> watcher;
  std::atomic<bool> serverGone{false};

  std::unordered_map<std::uintptr_t, std::shared_ptr<InDevice>> inDevices;
  std::unordered_map<std::uintptr_t, std::shared_ptr<OutDevice>> outDevices;
  std::list<Gate> gates;  // kept for the backend's life (see Gate)
  std::uintptr_t nextHandle = kFirstHandle;
  int nextPort = 1;

  // Our port's name: the one asked for, else "in N" / "out N" counted over the run.
  std::string PortName(const char* asked, const char* prefix) {
    if (asked != nullptr && *asked != '\0') return asked;
    return prefix + std::to_string(nextPort++);
  }

  explicit State(MidiSystem s)
      : system(s), api(ApiOf(s)), clientName("Brasquel " + std::to_string(getpid())) {}

  // ---- the system (mutex held) ----
  // Makes the listing clients and the watcher when missing, also after the server came back.
  void Connect() {
    if (serverGone.load() || (watcher != nullptr && !watcher->Alive())) {
      // Everything made on the old server is dead: start again.
      inLister.reset();
      outLister.reset();
      watcher.reset();
      serverGone.store(false);
    }
    if (watcher == nullptr) {
      DeviceWatcher::Events events;
      events.portsChanged = [this] { CheckDevices(); };
      events.serverGone = [this] { ServerGone(); };
      watcher = system == MidiSystem::Jack ? MakeJackWatcher(clientName, std::move(events))
                                           : MakeAlsaWatcher(clientName, std::move(events));
    }
    if (inLister == nullptr) {
      inListerRecord.Clear();
      inLister = MakeQuietInput(api, clientName, inListerRecord);
    }
    if (outLister == nullptr) {
      outListerRecord.Clear();
      outLister = MakeQuietOutput(api, clientName, outListerRecord);
    }
  }

  // Returns once a port just opened and connected carries what is sent next (see
  // DeviceWatcher::WaitConnected); without a watcher there is nothing to wait for. Called
  // without the mutex: the wait lasts a few of the server's cycles.
  void WaitConnected() {
    std::shared_ptr<DeviceWatcher> current;
    {
      std::lock_guard lock(mutex);
      current = watcher;
    }
    if (current != nullptr) current->WaitConnected(kConnectWait);
  }

  // Destroys an RtMidi object whose port may be open. RtMidi's JACK output frees the ring
  // buffers that its process callback reads before it closes its client, so a callback under
  // way while the object is destroyed reads freed memory: a crash at close (SIGSEGV in the
  // output's process callback, in jack_ringbuffer_peek, while the caller was in
  // ~MidiOutJack). So the port is closed first, after which a new callback returns at once,
  // and the server runs two more cycles before the object goes: a callback that began before
  // the port closed has ended by then (a synchronous server ends every client's cycle before
  // it starts the next). On the ALSA sequencer nothing runs behind a port and nothing waits.
  // Called without the mutex.
  template <typename Rt>
  void Release(std::unique_ptr<Rt>& rt) {
    if (rt == nullptr) return;
    if (system == MidiSystem::Jack && rt->isPortOpen()) {
      rt->closePort();
      WaitConnected();
    }
    rt.reset();
  }

  // A port of this process: its name begins with our client name (JACK may have added
  // "-NN" to it to keep client names apart).
  bool IsOwnPort(const std::string& port) const {
    if (port.compare(0, clientName.size(), clientName) != 0) return false;
    if (port.size() == clientName.size()) return true;
    const char next = port[clientName.size()];
    return next == ':' || next == '-';
  }

  // The ports of one RtMidi object, by its numbering, our own left out.
  template <typename Rt>
  std::vector<std::pair<unsigned, std::string>> Ports(Rt& rt) const {
    std::vector<std::pair<unsigned, std::string>> ports;
    const unsigned count = rt.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
      std::string name = rt.getPortName(i);
      if (!name.empty() && !IsOwnPort(name)) ports.emplace_back(i, std::move(name));
    }
    return ports;
  }

  template <typename Rt>
  std::vector<Entry> Entries(Rt* rt) const {
    std::vector<Entry> entries;
    if (rt == nullptr || serverGone.load()) return entries;
    const auto ports = Ports(*rt);
    std::vector<std::string> portNames;
    for (const auto& [index, name] : ports) portNames.push_back(name);
    const std::vector<std::string> names = MakeDeviceNames(portNames, system == MidiSystem::Alsa);
    for (std::size_t i = 0; i < ports.size(); ++i) entries.push_back({names[i], portNames[i]});
    return entries;
  }

  void TakeSnapshot(bool input) {
    Connect();
    if (input) {
      inSnapshot = Entries(inLister.get());
      inSnapshotTaken = true;
    } else {
      outSnapshot = Entries(outLister.get());
      outSnapshotTaken = true;
    }
  }

  const std::vector<Entry>& Snapshot(bool input) {
    if (!(input ? inSnapshotTaken : outSnapshotTaken)) TakeSnapshot(input);
    return input ? inSnapshot : outSnapshot;
  }

  // The RtMidi number of the port that carries the device name now, as rt numbers them.
  template <typename Rt>
  bool Refind(Rt& rt, const std::string& deviceName, unsigned& number, std::string& port) const {
    const auto ports = Ports(rt);
    std::vector<std::string> portNames;
    for (const auto& [index, name] : ports) portNames.push_back(name);
    const std::vector<std::string> names = MakeDeviceNames(portNames, system == MidiSystem::Alsa);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == deviceName) {
        number = ports[i].first;
        port = ports[i].second;
        return true;
      }
    }
    return false;
  }

  // ---- loss (watcher's thread) ----
  void CheckDevices() {
    std::vector<std::shared_ptr<InDevice>> ins;
    std::vector<std::shared_ptr<OutDevice>> outs;
    {
      std::lock_guard lock(mutex);
      for (auto& [id, device] : inDevices) ins.push_back(device);
      for (auto& [id, device] : outDevices) outs.push_back(device);
    }
    for (auto& device : ins) {
      if (!device->Lost() && !watcher->PortExists(device->entry.port)) Lose(*device);
    }
    for (auto& device : outs) {
      if (!device->lost.load() && !watcher->PortExists(device->entry.port)) Lose(*device);
    }
  }

  void ServerGone() {
    serverGone.store(true);
    std::lock_guard lock(mutex);
    for (auto& [id, device] : inDevices) Lose(*device);
    for (auto& [id, device] : outDevices) Lose(*device);
  }

  static void Lose(InDevice& device) { device.Lose(); }
  static void Lose(OutDevice& device) {
    if (device.lost.exchange(true)) return;
    OutItem item;
    item.kind = OutItem::Kind::Lost;
    device.Push(std::move(item));
  }

  static bool IsLost(const InDevice& device) { return device.Lost(); }
  static bool IsLost(const OutDevice& device) { return device.lost.load(); }

  // A gate no RtMidi object can reach any more, or a new one (mutex held).
  Gate& FreeGate() {
    for (Gate& gate : gates) {
      if (!gate.inUse) {
        gate.inUse = true;
        return gate;
      }
    }
    Gate& gate = gates.emplace_back();
    gate.inUse = true;
    return gate;
  }
  void GiveBack(Gate* gate) {
    if (gate == nullptr) return;
    std::lock_guard lock(mutex);
    gate->inUse = false;
  }

  // ---- handles ----
  std::shared_ptr<InDevice> FindIn(HMIDIIN handle) const {
    std::lock_guard lock(mutex);
    auto it = inDevices.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == inDevices.end() ? nullptr : it->second;
  }
  std::shared_ptr<OutDevice> FindOut(HMIDIOUT handle) const {
    std::lock_guard lock(mutex);
    auto it = outDevices.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == outDevices.end() ? nullptr : it->second;
  }

  // The device of a handle that may be used: present and open.
  template <typename Device, typename Handle>
  std::shared_ptr<Device> Usable(Handle handle, MMRESULT& result) const {
    std::shared_ptr<Device> device;
    if constexpr (std::is_same_v<Device, InDevice>) {
      device = FindIn(handle);
    } else {
      device = FindOut(handle);
    }
    if (device == nullptr) {
      result = MMSYSERR_INVALHANDLE;
    } else if (IsLost(*device)) {
      result = MIDIERR_NODEVICE;
      device = nullptr;
    }
    return device;
  }
};

// ---- construction -----------------------------------------------------------------------------

RtMidiBackend::RtMidiBackend(MidiSystem system) : state_(std::make_unique<State>(system)) {
  SilenceMidiSystems();
  std::lock_guard lock(state_->mutex);
  state_->Connect();
}

RtMidiBackend::~RtMidiBackend() {
  std::vector<std::uintptr_t> ins;
  std::vector<std::uintptr_t> outs;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, device] : state_->inDevices) ins.push_back(id);
    for (auto& [id, device] : state_->outDevices) outs.push_back(id);
  }
  // Devices left open are closed; buffers still lent are handed back first.
  for (std::uintptr_t id : ins) {
    HMIDIIN handle = reinterpret_cast<HMIDIIN>(id);
    InReset(handle);
    InClose(handle);
  }
  for (std::uintptr_t id : outs) OutClose(reinterpret_cast<HMIDIOUT>(id));
  // The watcher goes first: its events reach into the state.
  std::shared_ptr<DeviceWatcher> watcher;
  {
    std::lock_guard lock(state_->mutex);
    watcher = std::move(state_->watcher);
  }
  watcher.reset();
}

MidiSystem RtMidiBackend::System() const {
  return state_->system;
}

const std::string& RtMidiBackend::ClientName() const {
  return state_->clientName;
}

std::size_t RtMidiBackend::DroppedInputBytes(HMIDIIN handle) const {
  auto device = state_->FindIn(handle);
  return device == nullptr ? 0 : device->DroppedBytes();
}

// ---- input ------------------------------------------------------------------------------------

UINT RtMidiBackend::InGetNumDevs() {
  std::lock_guard lock(state_->mutex);
  state_->TakeSnapshot(true);
  return static_cast<UINT>(state_->inSnapshot.size());
}

MMRESULT RtMidiBackend::InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) {
  if (caps == nullptr || capsSize == 0) return MMSYSERR_INVALPARAM;
  std::lock_guard lock(state_->mutex);
  const auto& snapshot = state_->Snapshot(true);
  if (deviceId >= snapshot.size()) return MMSYSERR_BADDEVICEID;
  MIDIINCAPSA record{};
  record.wMid = kMid;
  record.wPid = 1;
  record.vDriverVersion = kDriverVersion;
  CopyName(snapshot[deviceId].name, record.szPname);
  std::memcpy(caps, &record, std::min<std::size_t>(capsSize, sizeof record));
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::InOpen(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback,
                               DWORD_PTR instance, DWORD flags) {
  return InOpenAs(handle, deviceId, callback, instance, flags, nullptr);
}

MMRESULT RtMidiBackend::InOpenAs(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback,
                                 DWORD_PTR instance, DWORD flags, const char* portName) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (handle == nullptr) return MMSYSERR_INVALPARAM;
  if (!ValidOpenFlags(callback, flags, result)) return result;
  std::shared_ptr<InDevice> device;
  std::string port;
  {
    std::lock_guard lock(state_->mutex);
    const auto& snapshot = state_->Snapshot(true);
    if (deviceId >= snapshot.size()) return MMSYSERR_BADDEVICEID;
    device = std::make_shared<InDevice>(state_->nextHandle++,
                                        flags == CALLBACK_FUNCTION ? callback : nullptr, instance);
    device->entry = snapshot[deviceId];
    port = state_->PortName(portName, "in ");
    state_->Connect();
    if (state_->serverGone.load()) return MIDIERR_NODEVICE;
    device->gate = &state_->FreeGate();
  }
  // Every way out below gives the gate back; none has let RtMidi reach it.
  auto fail = [&](MMRESULT code) {
    device->rt.reset();
    state_->GiveBack(device->gate);
    return code;
  };
  device->rt = MakeQuietInput(state_->api, state_->clientName, device->record);
  if (device->rt == nullptr) {
    return fail(device->record.failed ? device->record.Result() : MMSYSERR_NOTENABLED);
  }
  unsigned number = 0;
  if (!state_->Refind(*device->rt, device->entry.name, number, device->entry.port)) {
    return fail(MIDIERR_NODEVICE);
  }
  // By default RtMidi drops sysex, clock and active sensing; the ports filter themselves.
  device->rt->ignoreTypes(false, false, false);
  device->rt->setCallback(&OnRtMidiInput, &device->gate->gate);
  device->record.Clear();
  device->rt->openPort(number, port);
  if (device->record.failed || !device->rt->isPortOpen()) {
    return fail(device->record.failed ? device->record.Result() : MIDIERR_NODEVICE);
  }
  // Input that the device sends once the open has returned must not be lost to a graph that
  // does not have the connection yet.
  state_->WaitConnected();
  device->Begin(device->gate->gate);
  {
    std::lock_guard lock(state_->mutex);
    state_->inDevices.emplace(device->Id(), device);
  }
  *handle = reinterpret_cast<HMIDIIN>(device->Id());
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::InStart(HMIDIIN handle) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->Usable<InDevice>(handle, result);
  return device == nullptr ? result : device->Start();
}

MMRESULT RtMidiBackend::InStop(HMIDIIN handle) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->Usable<InDevice>(handle, result);
  return device == nullptr ? result : device->Stop();
}

MMRESULT RtMidiBackend::InReset(HMIDIIN handle) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->Usable<InDevice>(handle, result);
  return device == nullptr ? result : device->Reset();
}

MMRESULT RtMidiBackend::InClose(HMIDIIN handle) {
  auto device = state_->FindIn(handle);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  // A present device keeps its buffers until they are reset back; a lost one gives them back
  // on close, because nothing else could.
  if (!device->Lost() && device->Lent() > 0) return MIDIERR_STILLPLAYING;
  {
    std::lock_guard lock(state_->mutex);
    state_->inDevices.erase(device->Id());
  }
  device->Close();  // from here on no RtMidi callback reaches the device
  device->record.Clear();
  state_->Release(device->rt);
  // The RtMidi object is gone, and with it every callback that could hold the gate.
  state_->GiveBack(device->gate);
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->Usable<InDevice>(handle, result) == nullptr) return result;
  if (header == nullptr || headerSize < kMidiHdrSize) return MMSYSERR_INVALPARAM;
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->Usable<InDevice>(handle, result) == nullptr) return result;
  if (header == nullptr || headerSize < kMidiHdrSize) return MMSYSERR_INVALPARAM;
  if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
  header->dwFlags &= ~MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->Usable<InDevice>(handle, result);
  if (device == nullptr) return result;
  if (header == nullptr || headerSize < kMidiHdrSize || header->lpData == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
  if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
  return device->AddBuffer(header);
}

// ---- output -----------------------------------------------------------------------------------

UINT RtMidiBackend::OutGetNumDevs() {
  std::lock_guard lock(state_->mutex);
  state_->TakeSnapshot(false);
  return static_cast<UINT>(state_->outSnapshot.size());
}

MMRESULT RtMidiBackend::OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) {
  if (caps == nullptr || capsSize == 0) return MMSYSERR_INVALPARAM;
  MIDIOUTCAPSA record{};
  record.wMid = kMid;
  record.vDriverVersion = kDriverVersion;
  record.wChannelMask = 0xFFFF;
  if (deviceId == MIDI_MAPPER) {
    // The mapper answers whether or not there are devices: the output port asks it first.
    record.wPid = 3;
    record.wTechnology = kModMapper;
    CopyName(kMapperName, record.szPname);
  } else {
    std::lock_guard lock(state_->mutex);
    const auto& snapshot = state_->Snapshot(false);
    if (deviceId >= snapshot.size()) return MMSYSERR_BADDEVICEID;
    record.wPid = 2;
    record.wTechnology = MOD_MIDIPORT;
    CopyName(snapshot[deviceId].name, record.szPname);
  }
  std::memcpy(caps, &record, std::min<std::size_t>(capsSize, sizeof record));
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::OutOpen(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback,
                                DWORD_PTR instance, DWORD flags) {
  return OutOpenAs(handle, deviceId, callback, instance, flags, nullptr);
}

MMRESULT RtMidiBackend::OutOpenAs(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback,
                                  DWORD_PTR instance, DWORD flags, const char* asked) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (handle == nullptr) return MMSYSERR_INVALPARAM;
  if (!ValidOpenFlags(callback, flags, result)) return result;
  auto device = std::make_shared<OutDevice>();
  std::string portName;
  {
    std::lock_guard lock(state_->mutex);
    const auto& snapshot = state_->Snapshot(false);
    if (deviceId == MIDI_MAPPER) {
      // The mapper is the first output, when there is one.
      if (snapshot.empty()) return MIDIERR_NODEVICE;
      device->entry = snapshot[0];
    } else {
      if (deviceId >= snapshot.size()) return MMSYSERR_BADDEVICEID;
      device->entry = snapshot[deviceId];
    }
    device->id = state_->nextHandle++;
    portName = state_->PortName(asked, "out ");
    state_->Connect();
    if (state_->serverGone.load()) return MIDIERR_NODEVICE;
  }
  device->callback = flags == CALLBACK_FUNCTION ? callback : nullptr;
  device->instance = instance;
  device->rt = MakeQuietOutput(state_->api, state_->clientName, device->record);
  if (device->rt == nullptr) {
    return device->record.failed ? device->record.Result() : MMSYSERR_NOTENABLED;
  }
  unsigned number = 0;
  if (!state_->Refind(*device->rt, device->entry.name, number, device->entry.port)) {
    return MIDIERR_NODEVICE;
  }
  device->record.Clear();
  device->rt->openPort(number, portName);
  if (device->record.failed || !device->rt->isPortOpen()) {
    return device->record.failed ? device->record.Result() : MIDIERR_NODEVICE;
  }
  // A message sent at once after the open (the start-up note) must go by a graph that has
  // the connection.
  state_->WaitConnected();
  OutItem open;
  open.kind = OutItem::Kind::Open;
  device->queue.push_back(std::move(open));
  OutDevice* raw = device.get();
  device->sender = std::thread([raw] { raw->Run(); });
  {
    std::lock_guard lock(state_->mutex);
    state_->outDevices.emplace(device->id, device);
  }
  *handle = reinterpret_cast<HMIDIOUT>(device->id);
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::OutClose(HMIDIOUT handle) {
  auto device = state_->FindOut(handle);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard lock(state_->mutex);
    state_->outDevices.erase(device->id);
  }
  // Blocks still waiting are sent (or, on a lost device, given up) and come back with
  // MOM_DONE before MOM_CLOSE; the sender ends with it.
  OutItem close;
  close.kind = OutItem::Kind::Close;
  device->Push(std::move(close));
  device->sender.join();
  state_->Release(device->rt);
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::OutShortMsg(HMIDIOUT handle, DWORD message) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->Usable<OutDevice>(handle, result);
  if (device == nullptr) return result;
  const BYTE bytes[3]{static_cast<BYTE>(message & 0xFF), static_cast<BYTE>((message >> 8) & 0x7F),
                      static_cast<BYTE>((message >> 16) & 0x7F)};
  const std::size_t length = ShortMessageLength(bytes[0]);
  if (length == 0) return MMSYSERR_INVALPARAM;  // no status byte, or a sysex status
  std::lock_guard lock(device->mutex);
  if (device->queue.empty() && !device->busy) return device->SendNow(bytes, length);
  // Blocks sent before it are still on their way: it goes out behind them.
  device->Send(bytes, length);
  device->wake.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->Usable<OutDevice>(handle, result);
  if (device == nullptr) return result;
  if (header == nullptr || headerSize < kMidiHdrSize) return MMSYSERR_INVALPARAM;
  if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
  if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
  if (header->lpData == nullptr && header->dwBufferLength > 0) return MMSYSERR_INVALPARAM;
  {
    std::lock_guard lock(device->mutex);
    const auto* data = reinterpret_cast<const BYTE*>(header->lpData);
    if (device->parser.Feed(data, header->dwBufferLength, *device) ==
        OutputParser::Result::TooLong) {
      device->wake.notify_all();  // what came before it in the block still goes out
      return kSysexTooLongResult;
    }
    header->dwFlags = (header->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
    OutItem done;
    done.kind = OutItem::Kind::Done;
    done.header = header;
    device->queue.push_back(std::move(done));
  }
  device->wake.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->Usable<OutDevice>(handle, result) == nullptr) return result;
  if (header == nullptr || headerSize < kMidiHdrSize) return MMSYSERR_INVALPARAM;
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->Usable<OutDevice>(handle, result) == nullptr) return result;
  if (header == nullptr || headerSize < kMidiHdrSize) return MMSYSERR_INVALPARAM;
  if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
  header->dwFlags &= ~MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

// ---- choice of system -------------------------------------------------------------------------

bool AlsaSequencerPresent() {
  // RtMidi's ALSA constructor throws without a sequencer instead of falling back.
  if (access("/dev/snd/seq", R_OK | W_OK) != 0) return false;
  SilenceMidiSystems();
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return false;
  snd_seq_close(seq);
  return true;
}

}  // namespace plat::rtmidi
