// SPDX-License-Identifier: GPL-2.0-or-later
// The JACK backend's control thread: it acts on JACK's notices. A port or client registered or
// gone, or the server shutting us down, wakes it; it then loses the devices whose ports have
// gone (MIM/MOM_DEVICELOST), opens again those whose ports are back under the same full name
// (MIM/MOM_DEVICEBACK), and tells the watcher when the other clients' ports are not those it
// saw last. When the server has gone, it leaves the dead client, loses every device with the
// server (told once), and tries to join a server again about once a second until one answers:
// a timed wait between tries, never a server started by us.
//
// Threads. JACK's notification thread calls the notice functions, which only mark the server
// gone and wake the control thread, under the control's own mutex. The control thread takes
// the backend's mutex for its looks and its tries; the caller starts and ends it with the
// backend's state.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <jack/jack.h>

#include "platform/MidiService.h"
#include "platform/backends/jack/JackMidiBackend.h"

namespace plat::jack {

class Control {
 public:
  // Starts the thread, which waits for a notice; `state` outlives it.
  explicit Control(JackMidiBackend::State& state);
  // Ends the thread (Stop).
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Told when the lists may read differently, or the server stopped or is back (the wParam of
  // midiWatchDevices): from the control thread, or from a join under the backend's mutex. Set
  // before the client joins; it must not wait.
  void SetWatcher(std::function<void(DWORD_PTR why)> changed);
  void Tell(DWORD_PTR why) const;
  // The backend's mutex held, before `client` is activated: its notices come here.
  void Listen(jack_client_t* client);
  // Any thread: look again.
  void Ask();
  // Ends the thread, once: it neither looks nor tries to join after it returns. Not with the
  // backend's mutex held (a try may hold it).
  void Stop();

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
  std::function<void(DWORD_PTR)> changed_;  // set before the thread is first asked

  // The control thread's own: the other clients' ports seen last (inputs, "", outputs), and
  // whether it is trying to join a server again.
  std::vector<std::string> seenPorts_;
  bool rejoining_ = false;
  std::thread thread_;
};

}  // namespace plat::jack
