// SPDX-License-Identifier: GPL-2.0-or-later
// The RtMidi backend's inner parts: the devices, their queues and the state every call
// shares. Included by the backend's own files only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/backends/common/BackendHelpers.h"
#include "platform/backends/common/DeviceNames.h"
#include "platform/backends/common/InputDevice.h"
#include "platform/backends/common/InputParser.h"
#include "platform/backends/common/OutputParser.h"
#include "platform/backends/common/SystemMidiBackend.h"
#include "platform/backends/rtmidi/DeviceWatcher.h"
#include "platform/backends/rtmidi/RtMidiBackend.h"
#include "platform/backends/rtmidi/RtMidiErrors.h"

namespace plat::rtmidi {

using backends::MakeDeviceNames;
using backends::OutputParser;

using Clock = std::chrono::steady_clock;

inline constexpr DWORD kDriverVersion = 0x0100;
// Handles are numbers never reused, away from 0.
inline constexpr std::uintptr_t kFirstHandle = 0x5200;
// How long an open waits for the server to put a new connection into its graph: two cycles,
// about 11 ms at 256 frames and 48 kHz, 190 ms at 4,096 frames and 44.1 kHz. A server that
// has not run two cycles by then is stalled; the open goes on without it.
inline constexpr std::chrono::milliseconds kConnectWait{1000};

inline RtMidi::Api ApiOf(MidiSystem system) {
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

inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

inline void OnRtMidiInput(double, std::vector<unsigned char>* message, void* user) {
  if (message == nullptr || message->empty()) return;
  static_cast<backends::InputGate*>(user)->HandIn(message->data(), message->size(), NowNs());
}

struct OutItem {
  std::optional<OutputNotice> notice;  // none: bytes to send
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

  // The sender thread: sends what waits in the queue, in order, and gives the notices.
  void Run();
};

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
  // What the watcher's thread calls after a port came or went (set before the watcher exists).
  std::function<void()> devicesChanged;

  DeviceMap<InDevice> inDevices;
  DeviceMap<OutDevice> outDevices;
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
  void Connect();

  // Returns once a port just opened and connected carries what is sent next (see
  // DeviceWatcher::WaitConnected); without a watcher there is nothing to wait for. Called
  // without the mutex: the wait lasts a few of the server's cycles.
  void WaitConnected();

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
  bool IsOwnPort(const std::string& port) const;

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

  void TakeSnapshot(bool input);

  const std::vector<Entry>& Snapshot(bool input);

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
  void CheckDevices();

  void ServerGone();

  static void Lose(InDevice& device) { device.Lose(); }
  static void Lose(OutDevice& device) {
    if (device.lost.exchange(true)) return;
    OutItem item;
    item.notice = OutputNotice::Lost;
    device.Push(std::move(item));
  }

  static bool IsLost(const InDevice& device) { return device.Lost(); }
  static bool IsLost(const OutDevice& device) { return device.lost.load(); }

  // A gate no RtMidi object can reach any more, or a new one (mutex held).
  Gate& FreeGate();
  void GiveBack(Gate* gate);

  // ---- handles ----
  std::shared_ptr<InDevice> FindIn(HMIDIIN handle) const {
    return FindDevice(mutex, inDevices, handle);
  }
  std::shared_ptr<OutDevice> FindOut(HMIDIOUT handle) const {
    return FindDevice(mutex, outDevices, handle);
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

}  // namespace plat::rtmidi
