// SPDX-License-Identifier: GPL-2.0-or-later
// The signals by which a desktop asks a program to end: SIGTERM (a logout, a service manager's
// stop), SIGINT (Ctrl+C in its terminal) and SIGHUP (its terminal closed). Each becomes a call
// on the GUI thread, through a self-pipe watched by the event loop: the handler only writes the
// signal's number, so that the program can end the way its window's close ends it (settings
// written, ports closed, every JACK client closed) instead of dying with its clients left to
// the MIDI server's time-out.
#pragma once

#include <functional>
#include <memory>

namespace plat {

class TTerminationSignals {
 public:
  // GUI thread, once a QCoreApplication exists; one at a time. onSignal runs on the GUI thread
  // through the application's guard, once: from then on the three signals have their default
  // effect again, so that a second one still ends a program whose close does not finish.
  explicit TTerminationSignals(std::function<void(int signal)> onSignal);
  // Puts the handlers that were there before back.
  ~TTerminationSignals();
  TTerminationSignals(const TTerminationSignals&) = delete;
  TTerminationSignals& operator=(const TTerminationSignals&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat
