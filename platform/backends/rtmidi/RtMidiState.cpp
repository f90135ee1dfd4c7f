// SPDX-License-Identifier: GPL-2.0-or-later
#include <utility>

#include "platform/backends/rtmidi/RtMidiState.h"

namespace plat::rtmidi {

// ---- the state ------------------------------------------------------------------------------

void RtMidiBackend::State::Connect() {
  // Devices that were open on the old server are not touched; they stay in their maps until they
  // are closed.
  if (serverGone.load() || (watcher != nullptr && !watcher->Alive())) {
    // Everything made on the old server is dead: start again.
    inLister.reset();
    outLister.reset();
    watcher.reset();
    // Cleared before the new watcher is made, so that a loss it reports at once is not wiped out.
    serverGone.store(false);
  }
  if (watcher == nullptr) {
    DeviceWatcher::Events events;
    events.portsChanged = [this] { CheckDevices(); };
    events.serverGone = [this] { ServerGone(); };
    watcher = system == MidiSystem::Jack ? MakeJackWatcher(clientName, std::move(events))
                                         : MakeAlsaWatcher(clientName, std::move(events));
  }
  // A lister that could not be made stays null, which gives an empty list, and the next Connect
  // tries again.
  if (inLister == nullptr) {
    inListerRecord.Clear();
    inLister = MakeQuietInput(api, clientName, inListerRecord);
  }
  if (outLister == nullptr) {
    outListerRecord.Clear();
    outLister = MakeQuietOutput(api, clientName, outListerRecord);
  }
}

void RtMidiBackend::State::WaitConnected() {
  std::shared_ptr<DeviceWatcher> current;
  {
    // The copy keeps the watcher alive during the wait even if Connect replaces it, and the wait
    // of up to a second runs without the mutex.
    std::lock_guard lock(mutex);
    current = watcher;
  }
  if (current != nullptr) current->WaitConnected(kConnectWait);
}

void RtMidiBackend::State::CheckDevices() {
  std::vector<std::shared_ptr<InDevice>> ins;
  std::vector<std::shared_ptr<OutDevice>> outs;
  std::shared_ptr<DeviceWatcher> current;
  {
    // Only the copying is done under the mutex. The port queries and losses follow without it, and
    // the shared pointers keep a device that is closed meanwhile alive.
    std::lock_guard lock(mutex);
    current = watcher;
    for (auto& [id, device] : inDevices) ins.push_back(device);
    for (auto& [id, device] : outDevices) outs.push_back(device);
  }
  if (current == nullptr) return;
  for (auto& device : ins) {
    if (!device->Lost() && !current->PortExists(device->entry.port)) Lose(*device);
  }
  for (auto& device : outs) {
    if (!device->lost.load() && !current->PortExists(device->entry.port)) Lose(*device);
  }
  // A port came or went (ours among them): the lists may be read again.
  if (devicesChanged) devicesChanged();
}

void RtMidiBackend::State::ServerGone() {
  // Set before the mutex is asked for, so that a thread holding it for a listing or an open can
  // see the loss at once.
  serverGone.store(true);
  std::lock_guard lock(mutex);
  for (auto& [id, device] : inDevices) Lose(*device);
  // This takes the device's mutex while the state's is held. The two must never be taken in the
  // opposite order.
  for (auto& [id, device] : outDevices) Lose(*device);
}

Gate& RtMidiBackend::State::FreeGate() {
  for (Gate& gate : gates) {
    if (!gate.inUse) {
      gate.inUse = true;
      return gate;
    }
  }
  // A list never moves its elements, so the gates that RtMidi callbacks point to stay where they
  // are. Its length is the largest number in use at one time: with two in use, a third open adds
  // one, and after a close the next open reuses the free one.
  Gate& gate = gates.emplace_back();
  gate.inUse = true;
  return gate;
}

void RtMidiBackend::State::GiveBack(Gate* gate) {
  if (gate == nullptr) return;
  std::lock_guard lock(mutex);
  gate->inUse = false;
}

// ---- construction -----------------------------------------------------------------------------

RtMidiBackend::RtMidiBackend(MidiSystem system) : state_(std::make_unique<State>(system)) {
  // Comes before Connect, which makes the first clients and could set off the systems' printers.
  SilenceMidiSystems();
  std::lock_guard lock(state_->mutex);
  // Before the watcher exists: its thread sees it.
  state_->devicesChanged = [this] { DevicesChanged(); };
  state_->Connect();
}

RtMidiBackend::~RtMidiBackend() {
  // Devices left open are closed; buffers still lent are handed back first.
  CloseLeftOpen(*this, state_->mutex, state_->inDevices, state_->outDevices);
  // The watcher goes first: its events reach into the state.
  std::shared_ptr<DeviceWatcher> watcher;
  {
    std::lock_guard lock(state_->mutex);
    // Moved out under the mutex but let go without it, so that an event waiting for the mutex can
    // finish.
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

std::string RtMidiBackend::DropReport() const {
  InputDrops drops;
  {
    std::lock_guard lock(state_->mutex);
    // Free gates count too, as they hold the drops of devices closed earlier; open devices are
    // added from the map.
    for (const Gate& gate : state_->gates) drops += gate.gate.closedDrops.Read();
    for (const auto& [id, device] : state_->inDevices) drops += device->Drops();
  }
  return DropReportText(drops);
}

std::size_t RtMidiBackend::DroppedInputBytes(HMIDIIN handle) const {
  // A lost device still reports its count; an unknown or closed handle gives 0.
  auto device = state_->FindIn(handle);
  return device == nullptr ? 0 : device->DroppedBytes();
}

}  // namespace plat::rtmidi
