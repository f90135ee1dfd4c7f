// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/jack/JackMidiBackend.h"

#include <jack/jack.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/backends/common/BackendHelpers.h"
#include "platform/backends/common/SystemMidiBackend.h"
#include "platform/backends/jack/JackClock.h"
#include "platform/backends/jack/JackState.h"
#include "platform/backends/jack/PendingQueue.h"

namespace plat::jack {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kDriverVersion = 0x0200;
// How long a caller waits for the server to run two cycles (a connection made, a port
// emptied): a server that has not by then is stalled, and the caller goes on.
constexpr std::chrono::milliseconds kCycleWait{1000};

void Silent(const char*) {}

void SilenceJack() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(&Silent);
    jack_set_info_function(&Silent);
  });
}

}  // namespace

// ---- the state ----------------------------------------------------------------------------------

JackMidiBackend::State::~State() {
  // First, so that no join makes a client after the one closed below.
  control.Stop();
  std::lock_guard lock(mutex);
  CloseClient();
}

void JackMidiBackend::State::Join() {
  if (Joined()) return;
  // A client the server shut down is a shell: the outage begins, if the control thread has
  // not seen it yet, and the control thread goes on trying should this try fail.
  if (client != nullptr) {
    LoseServer();
    control.Ask();
  }
  CloseClient();
  SilenceJack();
  jack_status_t status{};
  joinTries.fetch_add(1);
  jack_client_t* made = jack_client_open(wantedName.c_str(), JackNoStartServer, &status);
  if (made == nullptr) return;
  client = made;
  clientName = jack_get_client_name(client);
  // No process thread runs until the activation below: the cycle's parts are the caller's.
  // The new server counts its own frames and may run at another rate and period: the cycle's
  // clock starts again, and what waited for the old server's frames is dropped.
  cycle.Attach(client);
  for (Port& port : ports) {
    if (port.taken && !port.input) {
      port.ring->Drop();
      port.pending->Clear();
    }
  }
  serverGone.store(false);
  jack_set_process_thread(client, &Cycle::Thread, &cycle);
  control.Listen(client);
  // Our ports come back under the names they had, so a patchbay finds them again; an input
  // with a device open passes its events again once the control thread has connected it, its
  // stream afresh (a message the old server cut off is not finished with the new one's bytes).
  for (Port& port : ports) {
    if (!port.taken) continue;
    if (port.input) port.readerReset.store(true, std::memory_order_release);
    jack_port_t* registered =
        jack_port_register(client, port.name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                           port.input ? JackPortIsInput : JackPortIsOutput, 0);
    port.handle.store(registered, std::memory_order_release);
    port.passing.store(registered != nullptr && port.input && port.inUse,
                       std::memory_order_release);
  }
  if (jack_activate(client) != 0) {
    CloseClient();
    return;
  }
  if (outage) {
    outage = false;
    control.Tell(MIDI_SERVER_BACK);
    control.Ask();  // the devices connect again as their ports are there
  }
}

void JackMidiBackend::State::LoseServer() {
  if (outage) return;
  outage = true;
  for (auto& [id, device] : inDevices) device->Lose(true);
  for (auto& [id, device] : outDevices) device->Lose(true);
  control.Tell(MIDI_SERVER_STOPPED);
}

void JackMidiBackend::State::CloseClient() {
  if (client == nullptr) return;
  jack_client_close(client);  // after a shutdown the client is a shell; this frees it
  client = nullptr;
  clientName.clear();
  for (Port& port : ports) {
    port.handle.store(nullptr);
    port.passing.store(false);
  }
}

void JackMidiBackend::State::WaitCycles() const {
  const std::uint64_t start = cycle.cycles.load();
  const auto end = Clock::now() + kCycleWait;
  while (cycle.cycles.load() < start + 2 && !serverGone.load() && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// ---- lists --------------------------------------------------------------------------------------

std::vector<std::string> JackMidiBackend::State::List(bool inputs) const {
  std::vector<std::string> names;
  if (!Joined()) return names;
  const char** found = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                      inputs ? JackPortIsOutput : JackPortIsInput);
  if (found == nullptr) return names;
  const std::string own = clientName + ":";
  for (const char** name = found; *name != nullptr; ++name) {
    if (std::strncmp(*name, own.c_str(), own.size()) == 0) continue;
    names.emplace_back(*name);
  }
  jack_free(found);
  return names;
}

const std::vector<std::string>& JackMidiBackend::State::Snapshot(bool inputs) {
  Join();
  bool& taken = inputs ? inTaken : outTaken;
  std::vector<std::string>& snapshot = inputs ? inSnapshot : outSnapshot;
  if (!taken) {
    snapshot = List(inputs);
    taken = true;
  }
  return snapshot;
}

UINT JackMidiBackend::State::Count(bool inputs) {
  (inputs ? inTaken : outTaken) = false;
  return static_cast<UINT>(Snapshot(inputs).size());
}

// ---- our ports ----------------------------------------------------------------------------------

Port* JackMidiBackend::State::TakePort(const char* asked, bool input, MMRESULT& result) {
  const bool named = asked != nullptr && *asked != '\0';
  Port* chosen = nullptr;
  if (named) {
    for (Port& port : ports) {
      if (port.taken && port.name == asked) {
        if (port.input != input) {
          result = MMSYSERR_INVALPARAM;
          return nullptr;
        }
        if (port.inUse) {
          result = MMSYSERR_ALLOCATED;
          return nullptr;
        }
        chosen = &port;
        break;
      }
    }
  } else {
    // Unnamed ports are "in N" / "out N", the lowest N free.
    for (std::size_t n = 1; chosen == nullptr && n <= kMaxPorts; ++n) {
      const std::string name = (input ? "in " : "out ") + std::to_string(n);
      Port* same = nullptr;
      for (Port& port : ports) {
        if (port.taken && port.name == name) same = &port;
      }
      if (same == nullptr) {
        chosen = NewSlot(name, input);
        break;
      }
      if (!same->inUse && same->input == input) chosen = same;
    }
  }
  if (chosen == nullptr && named) chosen = NewSlot(asked, input);
  if (chosen == nullptr) {
    result = MMSYSERR_NOMEM;
    return nullptr;
  }
  if (chosen->handle.load() == nullptr) {
    jack_port_t* made = jack_port_register(client, chosen->name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                           input ? JackPortIsInput : JackPortIsOutput, 0);
    if (made == nullptr) {
      result = MMSYSERR_ERROR;
      return nullptr;
    }
    chosen->handle.store(made, std::memory_order_release);
  }
  chosen->inUse = true;
  return chosen;
}

Port* JackMidiBackend::State::NewSlot(const std::string& name, bool input) {
  for (Port& port : ports) {
    if (port.taken) continue;
    port.taken = true;
    port.name = name;
    port.input = input;
    if (!input) {
      port.ring = std::make_unique<OutputRing>(kOutputRingBytes);
      port.pending = std::make_unique<PendingQueue>(kPendingMax, kArenaBytes);
    }
    const auto taken = static_cast<std::size_t>(&port - ports.data()) + 1;
    if (cycle.slotsTaken.load() < taken) cycle.slotsTaken.store(taken, std::memory_order_release);
    return &port;
  }
  return nullptr;
}

// ---- handles ------------------------------------------------------------------------------------

namespace {

// A device found by its handle, unless it is not there or has gone: then null, and why.
template <typename Device>
std::shared_ptr<Device> Usable(std::shared_ptr<Device> device, MMRESULT& result) {
  if (device == nullptr) {
    result = MMSYSERR_INVALHANDLE;
  } else if (device->Lost()) {
    result = MIDIERR_NODEVICE;
    device = nullptr;
  }
  return device;
}

}  // namespace

std::shared_ptr<InDevice> JackMidiBackend::State::UsableIn(HMIDIIN handle, MMRESULT& result) const {
  return Usable(FindIn(handle), result);
}

std::shared_ptr<OutDevice> JackMidiBackend::State::UsableOut(HMIDIOUT handle,
                                                             MMRESULT& result) const {
  return Usable(FindOut(handle), result);
}

std::int64_t JackMidiBackend::State::DueFrame(std::int64_t dueNs) {
  if (dueNs <= 0) return PendingQueue::kNoDueFrame;
  std::lock_guard lock(mutex);
  if (!Joined()) return PendingQueue::kNoDueFrame;
  return jack::DueFrame(client, dueNs);
}

// ---- construction -------------------------------------------------------------------------------

JackMidiBackend::JackMidiBackend(std::string clientName)
    : state_(std::make_unique<State>(std::move(clientName))) {
  state_->control.SetWatcher([this](DWORD_PTR why) { DevicesChanged(why); });
  std::lock_guard lock(state_->mutex);
  state_->Join();
}

JackMidiBackend::~JackMidiBackend() {
  // Devices left open are closed; buffers still lent are handed back first.
  CloseLeftOpen(*this, state_->mutex, state_->inDevices, state_->outDevices);
}

std::string JackMidiBackend::ClientName() const {
  std::lock_guard lock(state_->mutex);
  return state_->Joined() ? state_->clientName : std::string();
}

std::uint64_t JackMidiBackend::JoinTries() const {
  return state_->joinTries.load();
}

std::size_t JackMidiBackend::DroppedInputBytes(HMIDIIN handle) const {
  auto device = state_->FindIn(handle);
  return device == nullptr ? 0 : device->DroppedBytes();
}

std::uint64_t JackMidiBackend::DroppedInputEvents() const {
  return state_->cycle.droppedEvents.load();
}

std::string JackMidiBackend::DropReport() const {
  InputDrops drops;
  drops.ringEvents = state_->cycle.droppedEvents.load();
  InputDrops devices;
  {
    std::lock_guard lock(state_->mutex);
    for (const Port& port : state_->ports) drops.stream += port.reader.Drops();
    // What the devices closed so far dropped is kept by their ports' gates.
    for (const Port& port : state_->ports) devices += port.gate.closedDrops.Read();
    for (const auto& [id, device] : state_->inDevices) devices += device->Drops();
  }
  // The stream was read, and its drops counted, in the cycle; the devices read again only the
  // whole messages the cycle left them, and a sysex cut there is the one the cycle counted.
  // What only the devices drop is their room.
  drops.holdBytes = devices.holdBytes;
  drops.handOverBytes = devices.handOverBytes;
  return DropReportText(drops);
}

std::size_t JackMidiBackend::MaxMessageSize() const {
  return state_->cycle.maxMessage.load();
}

void JackMidiBackend::SetCycleObserver(CycleObserver* observer) {
  state_->cycle.observer.store(observer, std::memory_order_release);
  // A cycle that began before the change has ended when this returns.
  state_->WaitCycles();
}

// ---- input --------------------------------------------------------------------------------------

UINT JackMidiBackend::InGetNumDevs() {
  std::lock_guard lock(state_->mutex);
  return state_->Count(true);
}

MMRESULT JackMidiBackend::InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) {
  if (caps == nullptr || capsSize == 0) return MMSYSERR_INVALPARAM;
  std::lock_guard lock(state_->mutex);
  const auto& snapshot = state_->Snapshot(true);
  if (deviceId >= snapshot.size()) return MMSYSERR_BADDEVICEID;
  return GiveCaps(InputCaps(snapshot[deviceId], kDriverVersion), caps, capsSize);
}

MMRESULT JackMidiBackend::InOpen(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback,
                                 DWORD_PTR instance, DWORD flags) {
  return InOpenAs(handle, deviceId, callback, instance, flags, nullptr);
}

MMRESULT JackMidiBackend::InOpenAs(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback,
                                   DWORD_PTR instance, DWORD flags, const char* portName) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (handle == nullptr) return MMSYSERR_INVALPARAM;
  if (!ValidOpenFlags(callback, flags, result)) return result;
  std::shared_ptr<InDevice> device;
  {
    std::lock_guard lock(state_->mutex);
    const auto& snapshot = state_->Snapshot(true);
    if (deviceId >= snapshot.size()) return MMSYSERR_BADDEVICEID;
    if (!state_->Joined()) return MIDIERR_NODEVICE;
    const std::string name = snapshot[deviceId];
    if (jack_port_by_name(state_->client, name.c_str()) == nullptr) return MIDIERR_NODEVICE;
    Port* port = state_->TakePort(portName, true, result);
    if (port == nullptr) return result;
    const int made =
        jack_connect(state_->client, name.c_str(), jack_port_name(port->handle.load()));
    if (made != 0 && made != EEXIST) {
      port->inUse = false;
      return MIDIERR_NODEVICE;
    }
    device = std::make_shared<InDevice>(state_->nextHandle++,
                                        flags == CALLBACK_FUNCTION ? callback : nullptr, instance);
    device->name = name;
    device->port = state_->IndexOf(port);
    device->connectedByUs = made == 0;
    device->Begin(port->gate);
    // The new device's stream starts afresh: nothing under way from the last one is finished
    // with its bytes.
    port->readerReset.store(true, std::memory_order_release);
    port->delivering.store(true, std::memory_order_release);
    port->passing.store(true, std::memory_order_release);
    state_->inDevices.emplace(device->Id(), device);
  }
  // Input that the device sends once the open has returned must not be lost to a graph that
  // does not have the connection yet.
  state_->WaitCycles();
  *handle = reinterpret_cast<HMIDIIN>(device->Id());
  return MMSYSERR_NOERROR;
}

MMRESULT JackMidiBackend::InStart(HMIDIIN handle) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->UsableIn(handle, result);
  if (device == nullptr) return result;
  result = device->Start();
  // The real-time handler decides from here on, as the callback receives.
  if (result == MMSYSERR_NOERROR) state_->ports[device->port].deciding.store(true);
  return result;
}

MMRESULT JackMidiBackend::InStop(HMIDIIN handle) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->UsableIn(handle, result);
  if (device == nullptr) return result;
  state_->ports[device->port].deciding.store(false);
  return device->Stop();
}

MMRESULT JackMidiBackend::InReset(HMIDIIN handle) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->UsableIn(handle, result);
  if (device == nullptr) return result;
  state_->ports[device->port].deciding.store(false);  // a reset stops input, as a stop does
  return device->Reset();
}

MMRESULT JackMidiBackend::InClose(HMIDIIN handle) {
  auto device = state_->FindIn(handle);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  if (!device->MayClose()) return MIDIERR_STILLPLAYING;
  {
    std::lock_guard lock(state_->mutex);
    state_->inDevices.erase(device->Id());
    Port& port = state_->ports[device->port];
    port.passing.store(false, std::memory_order_release);
    port.deciding.store(false, std::memory_order_release);
    port.realtime.store(nullptr, std::memory_order_release);
    if (device->connectedByUs && state_->Joined() && port.handle.load() != nullptr) {
      jack_disconnect(state_->client, device->name.c_str(), jack_port_name(port.handle.load()));
    }
  }
  // From here on the delivery thread does not reach the device; its port's gate keeps what it
  // dropped, for the exit report.
  device->Close();
  std::lock_guard lock(state_->mutex);
  state_->ports[device->port].inUse = false;
  return MMSYSERR_NOERROR;
}

MMRESULT JackMidiBackend::InSetRealtime(HMIDIIN handle, RealtimeInput* handler) {
  auto device = state_->FindIn(handle);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  bool running = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->ports[device->port].realtime.store(handler, std::memory_order_release);
    running = state_->Joined();
  }
  // A cycle under way may still hold the old handler: it has ended after two more.
  if (handler == nullptr && running) state_->WaitCycles();
  return MMSYSERR_NOERROR;
}

MMRESULT JackMidiBackend::InSetDelivery(HMIDIIN handle, bool deliver) {
  auto device = state_->FindIn(handle);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  state_->ports[device->port].delivering.store(deliver, std::memory_order_release);
  return MMSYSERR_NOERROR;
}

MMRESULT JackMidiBackend::SetRealtimeClock(RealtimeClock* clock) {
  bool running = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->cycle.realtimeClock.store(clock, std::memory_order_release);
    running = state_->Joined();
  }
  if (clock == nullptr && running) state_->WaitCycles();
  return MMSYSERR_NOERROR;
}

MMRESULT JackMidiBackend::InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->UsableIn(handle, result) == nullptr) return result;
  return PrepareHeader(header, headerSize);
}

MMRESULT JackMidiBackend::InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->UsableIn(handle, result) == nullptr) return result;
  return UnprepareHeader(header, headerSize);
}

MMRESULT JackMidiBackend::InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->UsableIn(handle, result);
  if (device == nullptr) return result;
  if (const MMRESULT bad = CheckInputBuffer(header, headerSize); bad != MMSYSERR_NOERROR) {
    return bad;
  }
  return device->AddBuffer(header);
}

// ---- output -------------------------------------------------------------------------------------

UINT JackMidiBackend::OutGetNumDevs() {
  std::lock_guard lock(state_->mutex);
  return state_->Count(false);
}

MMRESULT JackMidiBackend::OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) {
  if (caps == nullptr || capsSize == 0) return MMSYSERR_INVALPARAM;
  if (deviceId == MIDI_MAPPER)
    return GiveCaps(OutputCaps({}, kDriverVersion, true), caps, capsSize);
  std::lock_guard lock(state_->mutex);
  const auto& snapshot = state_->Snapshot(false);
  if (deviceId >= snapshot.size()) return MMSYSERR_BADDEVICEID;
  return GiveCaps(OutputCaps(snapshot[deviceId], kDriverVersion), caps, capsSize);
}

MMRESULT JackMidiBackend::OutOpen(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback,
                                  DWORD_PTR instance, DWORD flags) {
  return OutOpenAs(handle, deviceId, callback, instance, flags, nullptr);
}

MMRESULT JackMidiBackend::OutOpenAs(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback,
                                    DWORD_PTR instance, DWORD flags, const char* portName) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (handle == nullptr) return MMSYSERR_INVALPARAM;
  if (!ValidOpenFlags(callback, flags, result)) return result;
  std::shared_ptr<OutDevice> device;
  {
    std::lock_guard lock(state_->mutex);
    const auto& snapshot = state_->Snapshot(false);
    std::string name;
    if (deviceId == MIDI_MAPPER) {
      // The mapper is the first output, when there is one.
      if (snapshot.empty()) return MIDIERR_NODEVICE;
      name = snapshot[0];
    } else {
      if (deviceId >= snapshot.size()) return MMSYSERR_BADDEVICEID;
      name = snapshot[deviceId];
    }
    if (!state_->Joined()) return MIDIERR_NODEVICE;
    if (jack_port_by_name(state_->client, name.c_str()) == nullptr) return MIDIERR_NODEVICE;
    Port* port = state_->TakePort(portName, false, result);
    if (port == nullptr) return result;
    const int made =
        jack_connect(state_->client, jack_port_name(port->handle.load()), name.c_str());
    if (made != 0 && made != EEXIST) {
      port->inUse = false;
      return MIDIERR_NODEVICE;
    }
    // Until the first cycle has measured the port's buffer, the size every JACK 2 server
    // gives a MIDI port (32,768 bytes, less the buffer's and the event's headers).
    const std::size_t measured = state_->cycle.maxMessage.load();
    device =
        std::make_shared<OutDevice>(state_->nextHandle++, name, state_->IndexOf(port), *port->ring,
                                    flags == CALLBACK_FUNCTION ? callback : nullptr, instance,
                                    measured != 0 ? measured : 32720);
    device->connectedByUs = made == 0;
    device->Begin();
    state_->outDevices.emplace(device->Id(), device);
    port->openHandle.store(device->Id(), std::memory_order_release);
  }
  // A message sent at once after the open (the start-up note) must go by a graph that has the
  // connection.
  state_->WaitCycles();
  *handle = reinterpret_cast<HMIDIOUT>(device->Id());
  return MMSYSERR_NOERROR;
}

MMRESULT JackMidiBackend::OutClose(HMIDIOUT handle) {
  auto device = state_->FindOut(handle);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  Port& port = state_->ports[device->PortIndex()];
  {
    std::lock_guard lock(state_->mutex);
    state_->outDevices.erase(device->Id());
    port.openHandle.store(0, std::memory_order_release);
  }
  // What is due by now goes out; what is due later is dropped with the device.
  state_->WaitCycles();
  port.discard.store(true, std::memory_order_release);
  state_->WaitCycles();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->Joined() || port.handle.load() == nullptr) {
      // No cycle runs to empty the port: it is emptied here.
      port.ring->Reset();
    } else if (device->connectedByUs) {
      jack_disconnect(state_->client, jack_port_name(port.handle.load()), device->Name().c_str());
    }
    port.discard.store(false, std::memory_order_release);
    port.inUse = false;
  }
  // Blocks handed in come back with MOM_DONE before MOM_CLOSE; the notice thread ends with it.
  device->End();
  return MMSYSERR_NOERROR;
}

MMRESULT JackMidiBackend::OutShortMsg(HMIDIOUT handle, DWORD message) {
  return OutShortMsgAt(handle, message, 0);
}

MMRESULT JackMidiBackend::OutShortMsgAt(HMIDIOUT handle, DWORD message, std::int64_t dueNs) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->UsableOut(handle, result);
  return device == nullptr ? result : device->SendShort(message, state_->DueFrame(dueNs));
}

MMRESULT JackMidiBackend::OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  return OutLongMsgAt(handle, header, headerSize, 0);
}

MMRESULT JackMidiBackend::OutLongMsgAt(HMIDIOUT handle, MIDIHDR* header, UINT headerSize,
                                       std::int64_t dueNs) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->UsableOut(handle, result);
  if (device == nullptr) return result;
  if (const MMRESULT bad = CheckOutputBlock(header, headerSize); bad != MMSYSERR_NOERROR) {
    return bad;
  }
  return device->SendLong(header, state_->DueFrame(dueNs));
}

MMRESULT JackMidiBackend::OutMessageAt(HMIDIOUT handle, const BYTE* data, std::size_t size,
                                       std::int64_t dueNs) {
  if (data == nullptr || size == 0 || data[0] != kStatusSysex) {
    return MidiBackend::OutMessageAt(handle, data, size, dueNs);
  }
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->UsableOut(handle, result);
  return device == nullptr ? result : device->SendBytes(data, size, state_->DueFrame(dueNs));
}

MMRESULT JackMidiBackend::OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->UsableOut(handle, result) == nullptr) return result;
  return PrepareHeader(header, headerSize);
}

MMRESULT JackMidiBackend::OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->UsableOut(handle, result) == nullptr) return result;
  return UnprepareHeader(header, headerSize);
}

bool ServerRunning() {
  SilenceJack();
  jack_status_t status{};
  jack_client_t* client = jack_client_open("Brasquel probe", JackNoStartServer, &status);
  if (client == nullptr) return false;
  jack_client_close(client);
  return true;
}

}  // namespace plat::jack
