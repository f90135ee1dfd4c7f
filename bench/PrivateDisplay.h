// SPDX-License-Identifier: GPL-2.0-or-later
// What the benches that run the real program beside JACK clients of their own share: an X
// server of the bench's own (for the cases that click the window; from inside a network
// namespace X is reached only through its socket file, so the bench starts one where it runs),
// and a port's place in the program's device lists.
#pragma once

#include <jack/jack.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/Spawn.h"
#include "support/Wait.h"

namespace jackbench {

class PrivateX {
 public:
  PrivateX() = default;
  PrivateX(const PrivateX&) = delete;
  PrivateX& operator=(const PrivateX&) = delete;
  ~PrivateX() { testsupport::EndProcess(pid_, SIGTERM); }

  // Empty when it runs (DISPLAY then names it), else why not.
  std::string Start() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return "Xvfb is not installed";
    if (access("/usr/bin/xdotool", X_OK) != 0) return "xdotool is not installed";
    for (int n = 90; n <= 120; ++n) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (access(socket.c_str(), F_OK) == 0 || access(lock.c_str(), F_OK) == 0) continue;
      testsupport::SpawnRequest request;
      request.path = "/usr/bin/Xvfb";
      request.argv = {"Xvfb", ":" + std::to_string(n), "-nolisten", "tcp", "-screen",
                      "0",    "1280x1024x24"};
      request.env = testsupport::CurrentEnvironment();
      pid_ = testsupport::Spawn(request);
      if (pid_ <= 0) return "Xvfb did not start";
      if (testsupport::WaitUntil([&] { return access(socket.c_str(), F_OK) == 0; },
                                 std::chrono::seconds(5), std::chrono::milliseconds(10))) {
        setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
        return {};
      }
      testsupport::EndProcess(pid_, SIGKILL);
    }
    return "no free display for Xvfb";
  }

 private:
  pid_t pid_ = 0;
};

// The index of a port in the program's list: other clients' MIDI ports of that direction, in
// the server's order (our own are not listed; none exist before it starts).
inline int ListIndex(jack_client_t* client, const std::string& port, bool input) {
  const char** found = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                      input ? JackPortIsOutput : JackPortIsInput);
  int index = -1;
  for (int i = 0; found != nullptr && found[i] != nullptr; ++i) {
    if (port == found[i]) index = i;
  }
  if (found != nullptr) jack_free(found);
  return index;
}

}  // namespace jackbench
