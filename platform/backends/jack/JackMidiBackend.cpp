// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/jack/JackMidiBackend.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/backends/common/BackendHelpers.h"
#include "platform/backends/common/InputDevice.h"
#include "platform/backends/common/InputParser.h"
#include "platform/backends/common/SystemMidiBackend.h"
#include "platform/backends/jack/JackClock.h"
#include "platform/backends/jack/JackOutputs.h"
#include "platform/backends/jack/JackPort.h"
#include "platform/backends/jack/PendingQueue.h"

namespace plat::jack {

namespace {

using Clock = std::chrono::steady_clock;
using backends::InputParser;

constexpr DWORD kDriverVersion = 0x0200;
constexpr std::uintptr_t kFirstHandle = 0x4A00;  // handles are never reused
// Input events of every port between the process thread and the delivery thread.
constexpr std::size_t kInputRingBytes = std::size_t{1} << 20;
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

struct InputRecord {
  std::uint32_t port;
  std::uint32_t size;
  std::int64_t timeNs;
  std::uint32_t tag;  // what the port's real-time handler gave it
  std::uint32_t pad;
};

struct InDevice final : backends::InputDevice {
  using InputDevice::InputDevice;
  std::string name;  // the device's full port name
  std::size_t port = 0;
  bool connectedByUs = false;  // the state's mutex
};

}  // namespace

// ---- State ------------------------------------------------------------------------------------

struct JackMidiBackend::State {
  const std::string wantedName;

  // The caller's calls and the control thread: the client, the ports' slots, the devices and
  // the snapshots. Never taken by JACK's threads.
  mutable std::mutex mutex;
  jack_client_t* client = nullptr;
  std::string clientName;
  std::array<Port, kMaxPorts> ports;
  std::vector<std::string> inSnapshot, outSnapshot;
  // The other clients' ports the control thread saw last (inputs, "", outputs), and what it
  // calls when they change (set under controlMutex before the client joins).
  std::vector<std::string> seenPorts;
  std::function<void()> devicesChanged;
  bool inTaken = false, outTaken = false;
  DeviceMap<InDevice> inDevices;
  DeviceMap<OutDevice> outDevices;
  std::uintptr_t nextHandle = kFirstHandle;

  // Shared with the process thread.
  std::atomic<bool> serverGone{false};
  std::atomic<std::uint64_t> cycles{0};
  std::atomic<std::size_t> maxMessage{0};
  std::atomic<std::uint64_t> droppedEvents{0};
  // Bytes the input devices closed so far had dropped (over the parser's bound, or behind a
  // full hand-over).
  std::atomic<std::uint64_t> closedDroppedBytes{0};
  std::atomic<CycleObserver*> observer{nullptr};
  std::atomic<RealtimeClock*> realtimeClock{nullptr};
  jack_ringbuffer_t* inRing = nullptr;
  bool inputLeft = false;  // the process thread's own: input for the delivery thread
  CycleClock cycleClock;   // the process thread's (see JackClock.h)

  // The delivery thread.
  int wakeFd = -1;
  std::atomic<bool> quit{false};
  std::thread delivery;
  std::vector<BYTE> deliveryBytes;

  // The control thread: JACK's notices ask it to look again.
  std::mutex controlMutex;
  std::condition_variable controlWake;
  bool controlAsked = false;
  bool controlQuit = false;
  std::thread control;

  explicit State(std::string name) : wantedName(std::move(name)) {
    inRing = jack_ringbuffer_create(kInputRingBytes);
    wakeFd = eventfd(0, EFD_CLOEXEC);
    delivery = std::thread([this] { Deliver(); });
    control = std::thread([this] { Control(); });
  }

  ~State() {
    {
      std::lock_guard lock(mutex);
      CloseClient();
    }
    {
      std::lock_guard lock(controlMutex);
      controlQuit = true;
    }
    controlWake.notify_all();
    control.join();
    quit.store(true);
    Wake();
    delivery.join();
    if (wakeFd >= 0) close(wakeFd);
    jack_ringbuffer_free(inRing);
  }

  // ---- the server (mutex held) -------------------------------------------------------------

  // Joins the server when not joined, also after it went and came back.
  void Join() {
    if (client != nullptr && !serverGone.load()) return;
    CloseClient();
    SilenceJack();
    jack_status_t status{};
    jack_client_t* made = jack_client_open(wantedName.c_str(), JackNoStartServer, &status);
    if (made == nullptr) return;
    client = made;
    clientName = jack_get_client_name(client);
    cycleClock.Restart(jack_get_sample_rate(client));  // its process thread is not running yet
    serverGone.store(false);
    jack_set_process_thread(client, &State::ProcessThread, this);
    jack_set_port_registration_callback(client, &State::OnPortRegistration, this);
    jack_set_client_registration_callback(client, &State::OnClientRegistration, this);
    jack_on_info_shutdown(client, &State::OnShutdown, this);
    if (jack_activate(client) != 0) {
      jack_client_close(client);
      client = nullptr;
      clientName.clear();
    }
  }

  // Leaves the server; the ports keep their names for the next client.
  void CloseClient() {
    if (client == nullptr) return;
    jack_client_close(client);  // after a shutdown the client is a shell; this frees it
    client = nullptr;
    clientName.clear();
    for (Port& port : ports) {
      port.handle.store(nullptr);
      port.passing.store(false);
    }
  }

  bool Joined() const { return client != nullptr && !serverGone.load(); }

  // Waits (without the mutex) until the server has run two more cycles: a connection just made
  // carries what is sent next, and a cycle under way when called has ended.
  void WaitCycles() const {
    const std::uint64_t start = cycles.load();
    const auto end = Clock::now() + kCycleWait;
    while (cycles.load() < start + 2 && !serverGone.load() && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  // ---- the process thread (real time) ------------------------------------------------------

  // JACK ends this thread by cancelling it inside jack_cycle_wait when the client closes. The
  // cancellation unwinds this frame without running its epilogue, so under AddressSanitizer
  // any redzone of a local here would stay poisoned and the thread's exit would trip over it:
  // this frame holds no addressable local (the cycle's work is in functions of their own, never
  // inlined here) and is not instrumented.
  __attribute__((no_sanitize_address)) static void* ProcessThread(void* self) {
    auto* state = static_cast<State*>(self);
    jack_client_t* client = state->client;
    for (;;) {
      const jack_nframes_t frames = jack_cycle_wait(client);
      state->Process(client, frames);
      jack_cycle_signal(client, 0);
      // The cycle is the server's again: a system call may wait now.
      if (state->inputLeft) {
        state->inputLeft = false;
        state->Wake();
      }
    }
    return nullptr;
  }

  __attribute__((noinline)) void Process(jack_client_t* jc, jack_nframes_t frames) {
    CycleObserver* watching = observer.load(std::memory_order_acquire);
    if (watching != nullptr) watching->Begin();
    // What real-time handlers send in this cycle is placed by the cycle's own reckoning, so that
    // a message due at an input's time lands on that input's frame and one due a delay later
    // exactly the delay's frames on.
    const CycleTimes times = cycleClock.Begin(jc);
    const jack_nframes_t first = times.First();
    CycleOutput out(*this, times);
    // Inputs first: what their handlers send goes out with the outputs below.
    for (std::size_t i = 0; i < kMaxPorts; ++i) {
      Port& port = ports[i];
      jack_port_t* handle = port.handle.load(std::memory_order_acquire);
      if (handle == nullptr || !port.input) continue;
      ReadInput(port, i, jack_port_get_buffer(handle, frames), out);
    }
    if (RealtimeClock* clock = realtimeClock.load(std::memory_order_acquire)) {
      clock->Advance(times.TimeOfFrame(first + frames), out);
    }
    for (std::size_t i = 0; i < kMaxPorts; ++i) {
      Port& port = ports[i];
      jack_port_t* handle = port.handle.load(std::memory_order_acquire);
      if (handle == nullptr || port.input) continue;
      WriteOutput(port, jack_port_get_buffer(handle, frames), frames, first);
    }
    cycles.fetch_add(1, std::memory_order_release);
    if (watching != nullptr) watching->End();
  }

  // What a real-time handler sends in a cycle: into the output port's waiting messages at the
  // frame of its due time by the cycle's reckoning (a time already past, or 0, at the cycle's
  // first frame), written with the rest of the port's messages in frame order.
  class CycleOutput final : public RealtimeOutput {
   public:
    CycleOutput(State& state, const CycleTimes& times) : state_(state), times_(times) {}

    const CycleTimes& Times() const { return times_; }
    std::int64_t FromSteady(std::int64_t steadyNs) const noexcept override {
      return times_.FromSteady(steadyNs);
    }

    MMRESULT Send(HMIDIOUT handle, const BYTE* data, std::size_t size,
                  std::int64_t dueNs) noexcept override {
      const auto id = reinterpret_cast<std::uintptr_t>(handle);
      if (id == 0 || size == 0) return MMSYSERR_INVALHANDLE;
      // Past what a port's buffer carries: refused whole, as a plain send refuses it.
      const std::size_t most = state_.maxMessage.load(std::memory_order_relaxed);
      if (most != 0 && size > most) return kSysexTooLongResult;
      for (Port& port : state_.ports) {
        if (port.input || port.openHandle.load(std::memory_order_acquire) != id) continue;
        const jack_nframes_t frame = times_.FrameOf(dueNs);
        return port.pending->Hold(frame, data, size) ? MMSYSERR_NOERROR : MIDIERR_NOTREADY;
      }
      return MMSYSERR_INVALHANDLE;
    }

   private:
    State& state_;
    const CycleTimes& times_;
  };

  void ReadInput(Port& port, std::size_t index, void* buffer, CycleOutput& out) {
    if (!port.passing.load(std::memory_order_acquire)) return;
    RealtimeInput* handler = port.deciding.load(std::memory_order_acquire)
                                 ? port.realtime.load(std::memory_order_acquire)
                                 : nullptr;
    const jack_nframes_t count = jack_midi_get_event_count(buffer);
    for (jack_nframes_t e = 0; e < count; ++e) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, e) != 0 || event.size == 0) continue;
      // The handler counts on the cycle's clock; the callback is told the steady clock's time.
      const std::uint32_t tag = handler != nullptr
                                    ? handler->OnMessage(event.buffer, event.size,
                                                         out.Times().TimeOfOffset(event.time), out)
                                    : 0;
      const InputRecord head{static_cast<std::uint32_t>(index),
                             static_cast<std::uint32_t>(event.size),
                             out.Times().SteadyTimeOfOffset(event.time), tag, 0};
      if (jack_ringbuffer_write_space(inRing) < sizeof head + event.size) {
        droppedEvents.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      jack_ringbuffer_write(inRing, reinterpret_cast<const char*>(&head), sizeof head);
      jack_ringbuffer_write(inRing, reinterpret_cast<const char*>(event.buffer), event.size);
      inputLeft = true;
    }
  }

  void WriteOutput(Port& port, void* buffer, jack_nframes_t frames, jack_nframes_t first) {
    jack_midi_clear_buffer(buffer);
    if (maxMessage.load(std::memory_order_relaxed) == 0) {
      maxMessage.store(jack_midi_max_event_size(buffer), std::memory_order_relaxed);
    }
    PendingQueue& pending = *port.pending;
    if (port.discard.load(std::memory_order_acquire)) {
      port.ring->Drop();
      pending.Clear();
      return;
    }
    // Everything that has arrived waits beside what waits already, as far as there is room.
    port.ring->MoveInto(pending);
    // What is due in this cycle, at its frame; a buffer that is full takes the rest in the next.
    pending.TakeDue(first, frames,
                    [buffer](jack_nframes_t offset, const BYTE* data, std::size_t size) {
                      return jack_midi_event_write(buffer, offset, data, size) == 0;
                    });
  }

  // ---- the delivery thread -----------------------------------------------------------------

  __attribute__((noinline)) void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
  }

  void Deliver() {
    deliveryBytes.resize(kInputRingBytes);
    for (;;) {
      std::uint64_t count = 0;
      const ssize_t got = read(wakeFd, &count, sizeof count);
      if (got < 0 && errno == EINTR) continue;
      if (quit.load()) return;
      InputRecord head;
      while (jack_ringbuffer_read_space(inRing) >= sizeof head) {
        jack_ringbuffer_read(inRing, reinterpret_cast<char*>(&head), sizeof head);
        jack_ringbuffer_read(inRing, reinterpret_cast<char*>(deliveryBytes.data()), head.size);
        if (head.port < kMaxPorts) {
          ports[head.port].gate.HandIn(deliveryBytes.data(), head.size, head.timeNs, head.tag);
        }
      }
    }
  }

  // ---- JACK's notices (JACK's notification thread: no mutex of ours but the control's) ----

  void AskControl() {
    {
      std::lock_guard lock(controlMutex);
      controlAsked = true;
    }
    controlWake.notify_all();
  }
  static void OnPortRegistration(jack_port_id_t, int, void* self) {
    static_cast<State*>(self)->AskControl();
  }
  static void OnClientRegistration(const char*, int, void* self) {
    static_cast<State*>(self)->AskControl();
  }
  static void OnShutdown(jack_status_t, const char*, void* self) {
    auto* state = static_cast<State*>(self);
    state->serverGone.store(true);
    state->AskControl();
  }

  // ---- the control thread ------------------------------------------------------------------

  void Control() {
    for (;;) {
      {
        std::unique_lock lock(controlMutex);
        controlWake.wait(lock, [&] { return controlAsked || controlQuit; });
        if (controlQuit) return;
        controlAsked = false;
      }
      CheckDevices();
      NoticeListChanges();
    }
  }

  // Tells the watcher when the other clients' ports are not those seen last.
  void NoticeListChanges() {
    std::vector<std::string> now;
    {
      std::lock_guard lock(mutex);
      now = List(true);
      now.emplace_back();
      for (std::string& name : List(false)) now.push_back(std::move(name));
    }
    if (now == seenPorts) return;
    seenPorts = std::move(now);
    if (devicesChanged) devicesChanged();
  }

  // Loses the devices whose ports have gone, and opens again those whose ports are back.
  void CheckDevices() {
    std::lock_guard lock(mutex);
    const bool joined = Joined();
    for (auto& [id, device] : inDevices) {
      const bool present = joined && jack_port_by_name(client, device->name.c_str()) != nullptr;
      if (!present) {
        device->Lose();
      } else if (device->Lost()) {
        Port& port = ports[device->port];
        if (port.handle.load() == nullptr) continue;
        const int made =
            jack_connect(client, device->name.c_str(), jack_port_name(port.handle.load()));
        if (made == 0 || made == EEXIST) {
          device->connectedByUs = made == 0;
          device->ComeBack();
        }
      }
    }
    for (auto& [id, device] : outDevices) {
      const bool present = joined && jack_port_by_name(client, device->Name().c_str()) != nullptr;
      if (!present) {
        device->Lose();
      } else if (device->Lost()) {
        Port& port = ports[device->PortIndex()];
        if (port.handle.load() == nullptr) continue;
        const int made =
            jack_connect(client, jack_port_name(port.handle.load()), device->Name().c_str());
        if (made == 0 || made == EEXIST) {
          device->connectedByUs = made == 0;
          device->ComeBack();
        }
      }
    }
  }

  // ---- lists (mutex held) ------------------------------------------------------------------

  // The other clients' MIDI ports that send (input devices) or receive (output devices), in
  // the server's order, by their full names.
  std::vector<std::string> List(bool inputs) const {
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

  const std::vector<std::string>& Snapshot(bool inputs) {
    Join();
    bool& taken = inputs ? inTaken : outTaken;
    std::vector<std::string>& snapshot = inputs ? inSnapshot : outSnapshot;
    if (!taken) {
      snapshot = List(inputs);
      taken = true;
    }
    return snapshot;
  }

  // Takes a fresh look at the next *GetDevCaps as the service's device numbers do.
  UINT Count(bool inputs) {
    (inputs ? inTaken : outTaken) = false;
    return static_cast<UINT>(Snapshot(inputs).size());
  }

  // ---- our ports (mutex held) --------------------------------------------------------------

  // The slot of the port of that name, or of the first free unnamed port; registered on the
  // server when it is not yet. nullptr, with the result, when none can be had.
  Port* TakePort(const char* asked, bool input, MMRESULT& result) {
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

  Port* NewSlot(const std::string& name, bool input) {
    for (Port& port : ports) {
      if (port.taken) continue;
      port.taken = true;
      port.name = name;
      port.input = input;
      if (!input) {
        port.ring = std::make_unique<OutputRing>(kOutputRingBytes);
        port.pending = std::make_unique<PendingQueue>(kPendingMax, kArenaBytes);
      }
      return &port;
    }
    return nullptr;
  }

  std::size_t IndexOf(const Port* port) const {
    return static_cast<std::size_t>(port - ports.data());
  }

  // ---- handles -----------------------------------------------------------------------------

  std::shared_ptr<InDevice> FindIn(HMIDIIN handle) const {
    return FindDevice(mutex, inDevices, handle);
  }
  std::shared_ptr<OutDevice> FindOut(HMIDIOUT handle) const {
    return FindDevice(mutex, outDevices, handle);
  }
  std::shared_ptr<InDevice> UsableIn(HMIDIIN handle, MMRESULT& result) const {
    auto device = FindIn(handle);
    if (device == nullptr) {
      result = MMSYSERR_INVALHANDLE;
    } else if (device->Lost()) {
      result = MIDIERR_NODEVICE;
      device = nullptr;
    }
    return device;
  }
  std::shared_ptr<OutDevice> UsableOut(HMIDIOUT handle, MMRESULT& result) const {
    auto device = FindOut(handle);
    if (device == nullptr) {
      result = MMSYSERR_INVALHANDLE;
    } else if (device->Lost()) {
      result = MIDIERR_NODEVICE;
      device = nullptr;
    }
    return device;
  }

  // The frame of a due time (see jack::DueFrame); -1 for none (0) or without a server.
  std::int64_t DueFrame(std::int64_t dueNs) {
    if (dueNs <= 0) return -1;
    std::lock_guard lock(mutex);
    if (!Joined()) return -1;
    return jack::DueFrame(client, dueNs);
  }
};

// ---- construction -----------------------------------------------------------------------------

JackMidiBackend::JackMidiBackend(std::string clientName)
    : state_(std::make_unique<State>(std::move(clientName))) {
  {
    std::lock_guard lock(state_->controlMutex);
    state_->devicesChanged = [this] { DevicesChanged(); };
  }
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

std::size_t JackMidiBackend::DroppedInputBytes(HMIDIIN handle) const {
  auto device = state_->FindIn(handle);
  return device == nullptr ? 0 : device->DroppedBytes();
}

std::uint64_t JackMidiBackend::DroppedInputEvents() const {
  return state_->droppedEvents.load();
}

std::string JackMidiBackend::DropReport() const {
  std::uint64_t bytes = state_->closedDroppedBytes.load();
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, device] : state_->inDevices) bytes += device->DroppedBytes();
  }
  return DropReportText(state_->droppedEvents.load(), bytes);
}

std::size_t JackMidiBackend::MaxMessageSize() const {
  return state_->maxMessage.load();
}

void JackMidiBackend::SetCycleObserver(CycleObserver* observer) {
  state_->observer.store(observer, std::memory_order_release);
  // A cycle that began before the change has ended when this returns.
  state_->WaitCycles();
}

// ---- input ------------------------------------------------------------------------------------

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
  device->Close();  // from here on the delivery thread does not reach the device
  state_->closedDroppedBytes.fetch_add(device->DroppedBytes());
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

MMRESULT JackMidiBackend::SetRealtimeClock(RealtimeClock* clock) {
  bool running = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->realtimeClock.store(clock, std::memory_order_release);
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

// ---- output -----------------------------------------------------------------------------------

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
    const std::size_t measured = state_->maxMessage.load();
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
