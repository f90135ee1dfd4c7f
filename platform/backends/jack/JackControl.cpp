// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/jack/JackControl.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/backends/jack/JackState.h"

namespace plat::jack {

namespace {

// While no server answers: a try to join costs a few milliseconds (a refused connection), and a
// musician restarting the server waits no more than this after it is up.
constexpr std::chrono::seconds kRejoinEvery{1};

}  // namespace

Control::Control(JackMidiBackend::State& state) : state_(state) {
  thread_ = std::thread([this] { Run(); });
}

Control::~Control() {
  Stop();
}

void Control::Stop() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Control::SetWatcher(std::function<void(DWORD_PTR)> changed) {
  std::lock_guard lock(mutex_);
  changed_ = std::move(changed);
}

void Control::Tell(DWORD_PTR why) const {
  if (changed_) changed_(why);
}

void Control::Listen(jack_client_t* client) {
  jack_set_port_registration_callback(client, &Control::OnPortRegistration, this);
  jack_set_client_registration_callback(client, &Control::OnClientRegistration, this);
  jack_on_info_shutdown(client, &Control::OnShutdown, this);
}

void Control::Ask() {
  {
    std::lock_guard lock(mutex_);
    asked_ = true;
  }
  wake_.notify_all();
}

// ---- JACK's notification thread: no mutex of ours but the wake's ----

void Control::OnPortRegistration(jack_port_id_t, int, void* self) {
  static_cast<Control*>(self)->Ask();
}

void Control::OnClientRegistration(const char*, int, void* self) {
  static_cast<Control*>(self)->Ask();
}

void Control::OnShutdown(jack_status_t, const char*, void* self) {
  auto* control = static_cast<Control*>(self);
  control->state_.serverGone.store(true);
  control->Ask();
}

// ---- the control thread ----

void Control::Run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      const auto called = [&] { return asked_ || quit_; };
      if (rejoining_) {
        wake_.wait_for(lock, kRejoinEvery, called);
      } else {
        wake_.wait(lock, called);
      }
      if (quit_) return;
      asked_ = false;
    }
    {
      std::lock_guard lock(state_.mutex);
      if (state_.client != nullptr && !state_.Joined()) {
        // The server shut us down: the devices go with it, and the dead client with them. The
        // first try waits its turn: a server that is on its way out may still take a client.
        state_.LoseServer();
        state_.CloseClient();
      } else if (state_.outage) {
        state_.Join();
      }
      rejoining_ = state_.outage;
    }
    CheckDevices();
    NoticeListChanges();
  }
}

void Control::NoticeListChanges() {
  std::vector<std::string> now;
  {
    std::lock_guard lock(state_.mutex);
    // Without a server the lists stay as they were: the outage is told once, and the lists are
    // read again when a server is back.
    if (!state_.Joined()) return;
    now = state_.List(true);
    now.emplace_back();
    for (std::string& name : state_.List(false)) now.push_back(std::move(name));
  }
  if (now == seenPorts_) return;
  seenPorts_ = std::move(now);
  Tell(MIDI_DEVICES_CHANGED);
}

void Control::CheckDevices() {
  std::lock_guard lock(state_.mutex);
  // Without a server every device was lost with it, once (LoseServer).
  if (!state_.Joined()) return;
  jack_client_t* client = state_.client;
  for (auto& [id, device] : state_.inDevices) {
    const bool present = jack_port_by_name(client, device->name.c_str()) != nullptr;
    if (!present) {
      device->Lose();
    } else if (device->Lost()) {
      Port& port = state_.ports[device->port];
      if (port.handle.load() == nullptr) continue;
      const int made =
          jack_connect(client, device->name.c_str(), jack_port_name(port.handle.load()));
      if (made == 0 || made == EEXIST) {
        device->connectedByUs = made == 0;
        device->ComeBack();
      }
    }
  }
  for (auto& [id, device] : state_.outDevices) {
    const bool present = jack_port_by_name(client, device->Name().c_str()) != nullptr;
    if (!present) {
      device->Lose();
    } else if (device->Lost()) {
      Port& port = state_.ports[device->PortIndex()];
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

}  // namespace plat::jack
