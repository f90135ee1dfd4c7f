// SPDX-License-Identifier: GPL-2.0-or-later
// The JACK backend's control thread: it acts on JACK's notices. A port or client registered or
// gone, or the server shutting us down, wakes it; it then loses the devices whose ports have
// gone (MIM/MOM_DEVICELOST), opens again those whose ports are back under the same full name
// (MIM/MOM_DEVICEBACK), and tells the watcher when the other clients' ports are not those it
// saw last.
//
// Threads. JACK's notification thread calls the notice functions, which only mark the server
// gone and wake the control thread, under the control's own mutex. The control thread takes
// the backend's mutex for its looks; the caller starts and ends it with the backend's state.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <jack/jack.h>

#include "platform/backends/jack/JackMidiBackend.h"

namespace plat::jack {

class Control {
 public:
  // Starts the thread, which waits for a notice; `state` outlives it.
  explicit Control(JackMidiBackend::State& state);
  // Ends the thread.
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Called on the control thread when the lists may read differently. Set before the client
  // joins.
  void SetWatcher(std::function<void()> changed);
  // The backend's mutex held, before `client` is activated: its notices come here.
  void Listen(jack_client_t* client);
  // Any thread: look again.
  void Ask();

 private:
  static void OnPortRegistration(jack_port_id_t, int, void* self);
  static void OnClientRegistration(const char*, int, void* self);
  static void OnShutdown(jack_status_t, const char*, void* self);

  void Run();
  // Loses the devices whose ports have gone, and opens again those whose ports are back.
  void CheckDevices();
  // Tells the watcher when the other clients' ports are not those seen last.
  void NoticeListChanges();

  JackMidiBackend::State& state_;

  std::mutex mutex_;  // the wake: JACK's notification thread and the control thread
  std::condition_variable wake_;
  bool asked_ = false;
  bool quit_ = false;
  std::function<void()> changed_;  // set before the thread is first asked

  // The control thread's own: the other clients' ports seen last (inputs, "", outputs).
  std::vector<std::string> seenPorts_;
  std::thread thread_;
};

}  // namespace plat::jack
