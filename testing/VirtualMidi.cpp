#include "testing/VirtualMidi.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace plat {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kOpCount = static_cast<std::size_t>(VirtualOp::OutUnprepare) + 1;
constexpr WORD kModMapper = 5;
constexpr WORD kVirtualMid = 0xFFFF;  // no registered manufacturer
constexpr DWORD kVirtualDriverVersion = 0x0100;
// Handles are numbers that are never reused, so a stale handle can never reach a device
// opened later; they start away from 0 so that "no device" stays distinct.
constexpr std::uintptr_t kFirstHandle = 0x4D00;

// One call of a user callback, gathered under the lock and made after it is released: the
// callback may post, and tests may read the backend from another thread meanwhile.
struct Delivery {
  MidiCallbackProc callback;
  void* device;
  UINT msg;
  DWORD_PTR instance;
  DWORD_PTR param1;
  DWORD_PTR param2;
};

using InputHook = std::function<void(UINT msg, DWORD_PTR param1)>;

// inputHook may be null; it sees each input message just before the callback does.
void DeliverAll(std::vector<Delivery>& deliveries, const InputHook* inputHook) {
  for (const Delivery& d : deliveries) {
    if (inputHook != nullptr &&
        (d.msg == MIM_DATA || d.msg == MIM_LONGDATA || d.msg == MIM_LONGERROR)) {
      (*inputHook)(d.msg, d.param1);
    }
    d.callback(d.device, d.msg, d.instance, d.param1, d.param2);
  }
  deliveries.clear();
}

DWORD MillisecondsSince(Clock::time_point start, Clock::time_point now) {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

void CopyName(const std::string& name, char (&out)[MAXPNAMELEN]) {
  const std::size_t length = std::min<std::size_t>(name.size(), MAXPNAMELEN - 1);
  std::memcpy(out, name.data(), length);
  out[length] = '\0';
}

template <typename Caps>
MMRESULT CopyCaps(const Caps& caps, Caps* out, UINT capsSize) {
  std::memcpy(out, &caps, std::min<std::size_t>(capsSize, sizeof(Caps)));
  return MMSYSERR_NOERROR;
}

bool ValidOpenFlags(MidiCallbackProc callback, DWORD flags, MMRESULT& result) {
  if (flags != CALLBACK_NULL && flags != CALLBACK_FUNCTION) {
    result = MMSYSERR_INVALFLAG;
    return false;
  }
  if (flags == CALLBACK_FUNCTION && callback == nullptr) {
    result = MMSYSERR_INVALPARAM;
    return false;
  }
  return true;
}

void MarkReturned(MIDIHDR* header) {
  header->dwFlags = (header->dwFlags | MHDR_DONE) & ~MHDR_INQUEUE;
}

}  // namespace

struct VirtualMidiBackend::State {
  struct Device {
    bool input = false;
    std::string name;
    bool present = true;
    std::size_t lostSysexBytes = 0;
    std::vector<VirtualSent> sent;
  };

  // One open handle. Several handles may be open on one device; each has its own callback,
  // start time and lent buffers, and each receives every input fed to the device.
  struct Port {
    VirtualDeviceKey key = 0;
    MidiCallbackProc callback = nullptr;
    DWORD_PTR instance = 0;
    bool started = false;
    bool everStarted = false;
    bool closing = false;  // close is waiting for the driver thread; the handle is gone
    Clock::time_point start{};
    std::deque<MIDIHDR*> lent;
  };

  struct Failure {
    MMRESULT code = MMSYSERR_NOERROR;
    int remaining = 0;  // < 0: until cleared
  };

  enum class WorkKind { Short, Sysex, Run, Open, Close, Reset, LongDone };

  struct Work {
    WorkKind kind = WorkKind::Run;
    std::uint64_t seq = 0;
    VirtualDeviceKey key = 0;
    std::uintptr_t handle = 0;
    bool input = false;
    DWORD packed = 0;
    std::optional<DWORD> stamp;
    std::vector<BYTE> bytes;
    bool asError = false;
    std::function<void()> fn;
    MIDIHDR* header = nullptr;
  };

  mutable std::mutex mutex;
  std::condition_variable workReady;
  mutable std::condition_variable workDelivered;
  mutable std::condition_variable sentGrew;

  std::vector<Device> devices;  // index = key - 1, in order of creation
  std::unordered_map<std::uintptr_t, Port> inPorts;
  std::unordered_map<std::uintptr_t, Port> outPorts;
  std::uintptr_t nextHandle = kFirstHandle;
  std::array<Failure, kOpCount> failures{};
  std::function<void(DWORD)> shortMessageHook;
  InputHook inputHook;

  std::deque<Work> queue;
  std::uint64_t queuedSeq = 0;
  std::uint64_t deliveredSeq = 0;
  bool stopping = false;
  std::vector<Delivery> scratch;  // driver thread only
  std::thread driver;

  // ---- lookups (mutex held) --------------------------------------------------------------
  Device* FindDevice(VirtualDeviceKey key) {
    if (key < 1 || static_cast<std::size_t>(key) > devices.size()) return nullptr;
    return &devices[static_cast<std::size_t>(key - 1)];
  }
  const Device* FindDevice(VirtualDeviceKey key) const {
    return const_cast<State*>(this)->FindDevice(key);
  }

  UINT CountPresent(bool input) const {
    return static_cast<UINT>(std::count_if(devices.begin(), devices.end(), [&](const Device& d) {
      return d.input == input && d.present;
    }));
  }

  // Key of the device with that number among the present devices of its kind, or 0.
  VirtualDeviceKey KeyByNumber(bool input, UINT_PTR number) const {
    UINT_PTR n = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].input != input || !devices[i].present) continue;
      if (n == number) return static_cast<VirtualDeviceKey>(i + 1);
      ++n;
    }
    return 0;
  }

  bool Inject(VirtualOp op, MMRESULT& result) {
    Failure& failure = failures[static_cast<std::size_t>(op)];
    if (failure.remaining == 0) return false;
    if (failure.remaining > 0) --failure.remaining;
    result = failure.code;
    return true;
  }

  static std::uintptr_t Id(const void* handle) { return reinterpret_cast<std::uintptr_t>(handle); }

  // The open handle, or null for a handle that is unknown, closed or being closed.
  Port* FindPort(std::unordered_map<std::uintptr_t, Port>& ports, const void* handle) {
    auto it = ports.find(Id(handle));
    if (it == ports.end() || it->second.closing) return nullptr;
    return &it->second;
  }

  // Common checks of every call on a handle: injected failure, handle, device still there.
  Port* CheckPort(std::unordered_map<std::uintptr_t, Port>& ports, const void* handle, VirtualOp op,
                  MMRESULT& result) {
    if (Inject(op, result)) return nullptr;
    Port* port = FindPort(ports, handle);
    if (port == nullptr) {
      result = MMSYSERR_INVALHANDLE;
      return nullptr;
    }
    if (!FindDevice(port->key)->present) {
      result = MIDIERR_NODEVICE;
      return nullptr;
    }
    return port;
  }

  // ---- the driver thread -------------------------------------------------------------------
  bool OnDriverThread() const { return std::this_thread::get_id() == driver.get_id(); }

  std::uint64_t EnqueueLocked(Work work) {
    work.seq = ++queuedSeq;
    queue.push_back(std::move(work));
    workReady.notify_one();
    return queuedSeq;
  }

  void Enqueue(Work work) {
    std::lock_guard lock(mutex);
    EnqueueLocked(std::move(work));
  }

  // Input is dropped at once when nothing receives it, so that a feed before midiInStart
  // is lost for certain rather than racing the start; delivery checks again, because the
  // device may stop or close while the feed waits in the queue.
  void EnqueueInput(Work work) {
    std::lock_guard lock(mutex);
    bool receiving = false;
    ForEachReceiving(work.key, [&](std::uintptr_t, Port&) { receiving = true; });
    if (receiving) EnqueueLocked(std::move(work));
  }

  // Runs the item on the driver thread and waits until its callbacks have returned. Called
  // from the driver thread itself (a RunOnDriverThread task), it runs in place instead of
  // waiting for itself.
  void RunAndWait(std::unique_lock<std::mutex>& lock, Work work) {
    if (OnDriverThread()) {
      lock.unlock();
      std::vector<Delivery> local;
      Process(work, local);
      lock.lock();
      return;
    }
    const std::uint64_t seq = EnqueueLocked(std::move(work));
    workDelivered.wait(lock, [&] { return deliveredSeq >= seq; });
  }

  void DriverLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
      workReady.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping, and everything queued has been delivered
      Work work = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      Process(work, scratch);
      lock.lock();
      deliveredSeq = work.seq;
      workDelivered.notify_all();
    }
  }

  void Process(Work& work, std::vector<Delivery>& out) {
    if (work.kind == WorkKind::Run) {
      if (work.fn) work.fn();
      return;
    }
    const InputHook* hook = nullptr;
    {
      std::lock_guard lock(mutex);
      // The hook is set only while no input is open, so it cannot change under the delivery.
      if (inputHook) hook = &inputHook;
      switch (work.kind) {
        case WorkKind::Short:
          CollectShort(work, out);
          break;
        case WorkKind::Sysex:
          CollectSysex(work, out);
          break;
        case WorkKind::Open:
          CollectOpen(work, out);
          break;
        case WorkKind::Close:
          CollectClose(work, out);
          break;
        case WorkKind::Reset:
          CollectReset(work, out);
          break;
        case WorkKind::LongDone:
          CollectLongDone(work, out);
          break;
        case WorkKind::Run:
          break;
      }
    }
    DeliverAll(out, hook);
  }

  static void Add(std::vector<Delivery>& out, std::uintptr_t handle, const Port& port, UINT msg,
                  DWORD_PTR param1, DWORD_PTR param2) {
    if (port.callback == nullptr) return;
    out.push_back(Delivery{port.callback, reinterpret_cast<void*>(handle), msg, port.instance,
                           param1, param2});
  }

  static DWORD StampFor(const Port& port, const std::optional<DWORD>& given,
                        Clock::time_point now) {
    if (given) return *given;
    return port.everStarted ? MillisecondsSince(port.start, now) : 0;
  }

  // Input arrives only on handles that are open and started, of a device that is present.
  template <typename Fn>
  void ForEachReceiving(VirtualDeviceKey key, Fn&& fn) {
    const Device* device = FindDevice(key);
    if (device == nullptr || !device->present) return;
    for (auto& [handle, port] : inPorts) {
      if (port.key == key && port.started && !port.closing) fn(handle, port);
    }
  }

  void CollectShort(const Work& work, std::vector<Delivery>& out) {
    const Clock::time_point now = Clock::now();
    ForEachReceiving(work.key, [&](std::uintptr_t handle, Port& port) {
      Add(out, handle, port, MIM_DATA, work.packed, StampFor(port, work.stamp, now));
    });
  }

  void CollectSysex(const Work& work, std::vector<Delivery>& out) {
    const Clock::time_point now = Clock::now();
    const UINT msg = work.asError ? MIM_LONGERROR : MIM_LONGDATA;
    Device& device = *FindDevice(work.key);
    ForEachReceiving(work.key, [&](std::uintptr_t handle, Port& port) {
      const DWORD stamp = StampFor(port, work.stamp, now);
      std::size_t pos = 0;
      if (work.bytes.empty() && !port.lent.empty()) {
        // An empty (aborted) message comes back as one buffer with nothing recorded, as a
        // driver returns a buffer it had to give up on.
        MIDIHDR* header = port.lent.front();
        port.lent.pop_front();
        MarkReturned(header);
        Add(out, handle, port, msg, reinterpret_cast<DWORD_PTR>(header), stamp);
      }
      while (pos < work.bytes.size() && !port.lent.empty()) {
        MIDIHDR* header = port.lent.front();
        const std::size_t room = header->dwBufferLength - header->dwBytesRecorded;
        const std::size_t n = std::min(room, work.bytes.size() - pos);
        if (n > 0) std::memcpy(header->lpData + header->dwBytesRecorded, &work.bytes[pos], n);
        header->dwBytesRecorded += static_cast<DWORD>(n);
        pos += n;
        if (header->dwBytesRecorded == header->dwBufferLength || pos == work.bytes.size()) {
          port.lent.pop_front();
          MarkReturned(header);
          Add(out, handle, port, msg, reinterpret_cast<DWORD_PTR>(header), stamp);
        }
      }
      device.lostSysexBytes += work.bytes.size() - pos;
    });
  }

  void CollectOpen(const Work& work, std::vector<Delivery>& out) {
    auto& ports = work.input ? inPorts : outPorts;
    auto it = ports.find(work.handle);
    if (it == ports.end()) return;
    Add(out, work.handle, it->second, work.input ? MIM_OPEN : MOM_OPEN, 0, 0);
  }

  // Hands every lent buffer back with what it holds so far.
  void ReturnLent(std::uintptr_t handle, Port& port, std::vector<Delivery>& out) {
    const DWORD stamp = StampFor(port, {}, Clock::now());
    while (!port.lent.empty()) {
      MIDIHDR* header = port.lent.front();
      port.lent.pop_front();
      MarkReturned(header);
      Add(out, handle, port, MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(header), stamp);
    }
  }

  void CollectReset(const Work& work, std::vector<Delivery>& out) {
    auto it = inPorts.find(work.handle);
    if (it != inPorts.end()) ReturnLent(work.handle, it->second, out);
  }

  void CollectClose(const Work& work, std::vector<Delivery>& out) {
    auto& ports = work.input ? inPorts : outPorts;
    auto it = ports.find(work.handle);
    if (it == ports.end()) return;
    // Buffers can still be lent only when the device was removed: close then gives them
    // back, so that their owner can free them.
    ReturnLent(work.handle, it->second, out);
    Add(out, work.handle, it->second, work.input ? MIM_CLOSE : MOM_CLOSE, 0, 0);
    ports.erase(it);
  }

  void CollectLongDone(const Work& work, std::vector<Delivery>& out) {
    MarkReturned(work.header);
    auto it = outPorts.find(work.handle);
    if (it == outPorts.end()) return;
    Add(out, work.handle, it->second, MOM_DONE, reinterpret_cast<DWORD_PTR>(work.header), 0);
  }

  // ---- calls shared by input and output ----------------------------------------------------
  template <typename Caps, typename Fill>
  MMRESULT GetCaps(bool input, VirtualOp op, UINT_PTR deviceId, Caps* caps, UINT capsSize,
                   Fill&& fill) {
    std::lock_guard lock(mutex);
    MMRESULT result = MMSYSERR_NOERROR;
    if (Inject(op, result)) return result;
    if (caps == nullptr || capsSize == 0) return MMSYSERR_INVALPARAM;
    Caps record{};
    record.wMid = kVirtualMid;
    record.vDriverVersion = kVirtualDriverVersion;
    if (!fill(input, deviceId, record)) return MMSYSERR_BADDEVICEID;
    return CopyCaps(record, caps, capsSize);
  }

  void Open(bool input, std::uintptr_t* handleOut, VirtualDeviceKey key, MidiCallbackProc callback,
            DWORD_PTR instance, DWORD flags) {
    // The caller holds the lock and has checked the injected failure and the arguments.
    const std::uintptr_t handle = nextHandle++;
    Port port;
    port.key = key;
    port.callback = flags == CALLBACK_FUNCTION ? callback : nullptr;
    port.instance = instance;
    (input ? inPorts : outPorts).emplace(handle, std::move(port));
    *handleOut = handle;
    Work work;
    work.kind = WorkKind::Open;
    work.handle = handle;
    work.input = input;
    EnqueueLocked(std::move(work));
  }

  MMRESULT Prepare(std::unordered_map<std::uintptr_t, Port>& ports, VirtualOp op,
                   const void* handle, MIDIHDR* header, UINT headerSize) {
    std::lock_guard lock(mutex);
    MMRESULT result = MMSYSERR_NOERROR;
    if (CheckPort(ports, handle, op, result) == nullptr) return result;
    if (header == nullptr || headerSize < kMidiHdrSize) return MMSYSERR_INVALPARAM;
    header->dwFlags |= MHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }

  MMRESULT Unprepare(std::unordered_map<std::uintptr_t, Port>& ports, VirtualOp op,
                     const void* handle, MIDIHDR* header, UINT headerSize) {
    std::lock_guard lock(mutex);
    MMRESULT result = MMSYSERR_NOERROR;
    if (CheckPort(ports, handle, op, result) == nullptr) return result;
    if (header == nullptr || headerSize < kMidiHdrSize) return MMSYSERR_INVALPARAM;
    if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
    header->dwFlags &= ~MHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }
};

// ---- construction ----------------------------------------------------------------------------

VirtualMidiBackend::VirtualMidiBackend() : state_(std::make_unique<State>()) {
  State* state = state_.get();
  std::lock_guard lock(state->mutex);
  state->driver = std::thread([state] { state->DriverLoop(); });
}

VirtualMidiBackend::~VirtualMidiBackend() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->workReady.notify_all();
  state_->driver.join();
}

// ---- devices ---------------------------------------------------------------------------------

VirtualDeviceKey VirtualMidiBackend::AddInput(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->devices.push_back(State::Device{true, name, true, 0, {}});
  return static_cast<VirtualDeviceKey>(state_->devices.size());
}

VirtualDeviceKey VirtualMidiBackend::AddOutput(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->devices.push_back(State::Device{false, name, true, 0, {}});
  return static_cast<VirtualDeviceKey>(state_->devices.size());
}

void VirtualMidiBackend::RemoveDevice(VirtualDeviceKey key) {
  std::lock_guard lock(state_->mutex);
  if (State::Device* device = state_->FindDevice(key)) device->present = false;
}

std::optional<UINT> VirtualMidiBackend::DeviceNumber(VirtualDeviceKey key) const {
  std::lock_guard lock(state_->mutex);
  const State::Device* device = state_->FindDevice(key);
  if (device == nullptr || !device->present) return std::nullopt;
  UINT number = 0;
  for (VirtualDeviceKey k = 1; k < key; ++k) {
    const State::Device& other = state_->devices[static_cast<std::size_t>(k - 1)];
    if (other.input == device->input && other.present) ++number;
  }
  return number;
}

bool VirtualMidiBackend::IsOpen(VirtualDeviceKey key) const {
  std::lock_guard lock(state_->mutex);
  for (const auto* ports : {&state_->inPorts, &state_->outPorts}) {
    for (const auto& [handle, port] : *ports) {
      if (port.key == key && !port.closing) return true;
    }
  }
  return false;
}

bool VirtualMidiBackend::IsStarted(VirtualDeviceKey key) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& [handle, port] : state_->inPorts) {
    if (port.key == key && port.started && !port.closing) return true;
  }
  return false;
}

// ---- feeding -------------------------------------------------------------------------------

void VirtualMidiBackend::FeedShort(VirtualDeviceKey input, DWORD packed,
                                   std::optional<DWORD> stamp) {
  State::Work work;
  work.kind = State::WorkKind::Short;
  work.key = input;
  work.packed = packed;
  work.stamp = stamp;
  state_->EnqueueInput(std::move(work));
}

void VirtualMidiBackend::FeedSysex(VirtualDeviceKey input, std::vector<BYTE> bytes, bool asError,
                                   std::optional<DWORD> stamp) {
  State::Work work;
  work.kind = State::WorkKind::Sysex;
  work.key = input;
  work.bytes = std::move(bytes);
  work.asError = asError;
  work.stamp = stamp;
  state_->EnqueueInput(std::move(work));
}

void VirtualMidiBackend::RunOnDriverThread(std::function<void()> fn) {
  State::Work work;
  work.kind = State::WorkKind::Run;
  work.fn = std::move(fn);
  state_->Enqueue(std::move(work));
}

void VirtualMidiBackend::Flush() {
  // On the driver thread the items behind the running one cannot be waited for.
  if (state_->OnDriverThread()) return;
  std::unique_lock lock(state_->mutex);
  const std::uint64_t seq = state_->queuedSeq;
  state_->workDelivered.wait(lock, [&] { return state_->deliveredSeq >= seq; });
}

std::size_t VirtualMidiBackend::LostSysexBytes(VirtualDeviceKey input) const {
  std::lock_guard lock(state_->mutex);
  const State::Device* device = state_->FindDevice(input);
  return device != nullptr ? device->lostSysexBytes : 0;
}

std::size_t VirtualMidiBackend::QueuedBuffers(VirtualDeviceKey input) const {
  std::lock_guard lock(state_->mutex);
  std::size_t count = 0;
  for (const auto& [handle, port] : state_->inPorts) {
    if (port.key == input) count += port.lent.size();
  }
  return count;
}

// ---- reading an output -----------------------------------------------------------------------

std::vector<VirtualSent> VirtualMidiBackend::Sent(VirtualDeviceKey output) const {
  std::lock_guard lock(state_->mutex);
  const State::Device* device = state_->FindDevice(output);
  return device != nullptr ? device->sent : std::vector<VirtualSent>{};
}

std::size_t VirtualMidiBackend::SentCount(VirtualDeviceKey output) const {
  std::lock_guard lock(state_->mutex);
  const State::Device* device = state_->FindDevice(output);
  return device != nullptr ? device->sent.size() : 0;
}

bool VirtualMidiBackend::WaitForSent(VirtualDeviceKey output, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->sentGrew.wait_for(lock, timeout, [&] {
    const State::Device* device = state_->FindDevice(output);
    return device != nullptr && device->sent.size() >= count;
  });
}

void VirtualMidiBackend::ClearSent(VirtualDeviceKey output) {
  std::lock_guard lock(state_->mutex);
  if (State::Device* device = state_->FindDevice(output)) device->sent.clear();
}

void VirtualMidiBackend::SetShortMessageHook(std::function<void(DWORD packed)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->shortMessageHook = std::move(hook);
}

void VirtualMidiBackend::SetInputHook(std::function<void(UINT msg, DWORD_PTR param1)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->inputHook = std::move(hook);
}

// ---- failures --------------------------------------------------------------------------------

void VirtualMidiBackend::FailOn(VirtualOp op, MMRESULT code, int times) {
  std::lock_guard lock(state_->mutex);
  state_->failures[static_cast<std::size_t>(op)] = State::Failure{code, times};
}

void VirtualMidiBackend::ClearFailures() {
  std::lock_guard lock(state_->mutex);
  state_->failures.fill(State::Failure{});
}

// ---- input -----------------------------------------------------------------------------------

UINT VirtualMidiBackend::InGetNumDevs() {
  std::lock_guard lock(state_->mutex);
  return state_->CountPresent(true);
}

MMRESULT VirtualMidiBackend::InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) {
  State& s = *state_;
  return s.GetCaps(true, VirtualOp::InGetDevCaps, deviceId, caps, capsSize,
                   [&s](bool input, UINT_PTR id, MIDIINCAPSA& record) {
                     const VirtualDeviceKey key = s.KeyByNumber(input, id);
                     if (key == 0) return false;
                     record.wPid = 1;
                     CopyName(s.FindDevice(key)->name, record.szPname);
                     return true;
                   });
}

MMRESULT VirtualMidiBackend::InOpen(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback,
                                    DWORD_PTR instance, DWORD flags) {
  std::lock_guard lock(state_->mutex);
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->Inject(VirtualOp::InOpen, result)) return result;
  if (handle == nullptr) return MMSYSERR_INVALPARAM;
  if (!ValidOpenFlags(callback, flags, result)) return result;
  const VirtualDeviceKey key = state_->KeyByNumber(true, deviceId);
  if (key == 0) return MMSYSERR_BADDEVICEID;
  std::uintptr_t id = 0;
  state_->Open(true, &id, key, callback, instance, flags);
  *handle = reinterpret_cast<HMIDIIN>(id);
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidiBackend::InStart(HMIDIIN handle) {
  std::lock_guard lock(state_->mutex);
  MMRESULT result = MMSYSERR_NOERROR;
  State::Port* port = state_->CheckPort(state_->inPorts, handle, VirtualOp::InStart, result);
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
  MMRESULT result = MMSYSERR_NOERROR;
  State::Port* port = state_->FindPort(state_->inPorts, handle);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  if (!state_->FindDevice(port->key)->present) return MIDIERR_NODEVICE;
  port->started = false;
  return result;
}

MMRESULT VirtualMidiBackend::InReset(HMIDIIN handle) {
  std::unique_lock lock(state_->mutex);
  MMRESULT result = MMSYSERR_NOERROR;
  State::Port* port = state_->CheckPort(state_->inPorts, handle, VirtualOp::InReset, result);
  if (port == nullptr) return result;
  port->started = false;
  State::Work work;
  work.kind = State::WorkKind::Reset;
  work.handle = State::Id(handle);
  work.input = true;
  state_->RunAndWait(lock, std::move(work));
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidiBackend::InClose(HMIDIIN handle) {
  std::unique_lock lock(state_->mutex);
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->Inject(VirtualOp::InClose, result)) return result;
  State::Port* port = state_->FindPort(state_->inPorts, handle);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  // A present device keeps its buffers until they are reset back, as a real driver does; a
  // vanished one gives them back on close, because nothing else could.
  if (state_->FindDevice(port->key)->present && !port->lent.empty()) return MIDIERR_STILLPLAYING;
  port->closing = true;
  port->started = false;
  State::Work work;
  work.kind = State::WorkKind::Close;
  work.handle = State::Id(handle);
  work.input = true;
  state_->RunAndWait(lock, std::move(work));
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidiBackend::InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  return state_->Prepare(state_->inPorts, VirtualOp::InPrepare, handle, header, headerSize);
}

MMRESULT VirtualMidiBackend::InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  return state_->Unprepare(state_->inPorts, VirtualOp::InUnprepare, handle, header, headerSize);
}

MMRESULT VirtualMidiBackend::InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  std::lock_guard lock(state_->mutex);
  MMRESULT result = MMSYSERR_NOERROR;
  State::Port* port = state_->CheckPort(state_->inPorts, handle, VirtualOp::InAddBuffer, result);
  if (port == nullptr) return result;
  if (header == nullptr || headerSize < kMidiHdrSize) return MMSYSERR_INVALPARAM;
  if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
  if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
  header->dwFlags = (header->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
  header->dwBytesRecorded = 0;
  port->lent.push_back(header);
  return MMSYSERR_NOERROR;
}

// ---- output ----------------------------------------------------------------------------------

UINT VirtualMidiBackend::OutGetNumDevs() {
  std::lock_guard lock(state_->mutex);
  return state_->CountPresent(false);
}

MMRESULT VirtualMidiBackend::OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) {
  State& s = *state_;
  return s.GetCaps(false, VirtualOp::OutGetDevCaps, deviceId, caps, capsSize,
                   [&s](bool input, UINT_PTR id, MIDIOUTCAPSA& record) {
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
                     const VirtualDeviceKey key = s.KeyByNumber(input, id);
                     if (key == 0) return false;
                     record.wPid = 2;
                     record.wTechnology = MOD_MIDIPORT;
                     CopyName(s.FindDevice(key)->name, record.szPname);
                     return true;
                   });
}

MMRESULT VirtualMidiBackend::OutOpen(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback,
                                     DWORD_PTR instance, DWORD flags) {
  std::lock_guard lock(state_->mutex);
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->Inject(VirtualOp::OutOpen, result)) return result;
  if (handle == nullptr) return MMSYSERR_INVALPARAM;
  if (!ValidOpenFlags(callback, flags, result)) return result;
  VirtualDeviceKey key = 0;
  if (deviceId == MIDI_MAPPER) {
    key = state_->KeyByNumber(false, 0);
    if (key == 0) return MIDIERR_NODEVICE;
  } else {
    key = state_->KeyByNumber(false, deviceId);
    if (key == 0) return MMSYSERR_BADDEVICEID;
  }
  std::uintptr_t id = 0;
  state_->Open(false, &id, key, callback, instance, flags);
  *handle = reinterpret_cast<HMIDIOUT>(id);
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidiBackend::OutClose(HMIDIOUT handle) {
  std::unique_lock lock(state_->mutex);
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->Inject(VirtualOp::OutClose, result)) return result;
  State::Port* port = state_->FindPort(state_->outPorts, handle);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  // Blocks still being played are finished first: their MOM_DONE is queued ahead of the
  // close, so every block comes back before MOM_CLOSE and before this returns.
  port->closing = true;
  State::Work work;
  work.kind = State::WorkKind::Close;
  work.handle = State::Id(handle);
  work.input = false;
  state_->RunAndWait(lock, std::move(work));
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidiBackend::OutShortMsg(HMIDIOUT handle, DWORD message) {
  const std::function<void(DWORD)>* hook = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    MMRESULT result = MMSYSERR_NOERROR;
    State::Port* port = state_->CheckPort(state_->outPorts, handle, VirtualOp::OutShortMsg, result);
    if (port == nullptr) return result;
    VirtualSent sent;
    sent.shortMessage = message;
    sent.when = Clock::now();
    state_->FindDevice(port->key)->sent.push_back(std::move(sent));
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
    State::Port* port = state_->CheckPort(state_->outPorts, handle, VirtualOp::OutLongMsg, result);
    if (port == nullptr) return result;
    if (header == nullptr || headerSize < kMidiHdrSize) return MMSYSERR_INVALPARAM;
    if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
    if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
    VirtualSent sent;
    sent.isLong = true;
    const auto* data = reinterpret_cast<const BYTE*>(header->lpData);
    if (data != nullptr) sent.bytes.assign(data, data + header->dwBufferLength);
    sent.when = Clock::now();
    state_->FindDevice(port->key)->sent.push_back(std::move(sent));
    header->dwFlags = (header->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
    State::Work work;
    work.kind = State::WorkKind::LongDone;
    work.handle = State::Id(handle);
    work.header = header;
    state_->EnqueueLocked(std::move(work));
  }
  state_->sentGrew.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidiBackend::OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  return state_->Prepare(state_->outPorts, VirtualOp::OutPrepare, handle, header, headerSize);
}

MMRESULT VirtualMidiBackend::OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  return state_->Unprepare(state_->outPorts, VirtualOp::OutUnprepare, handle, header, headerSize);
}

}  // namespace plat
