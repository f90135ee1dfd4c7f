// SPDX-License-Identifier: GPL-2.0-or-later
// The JACK dummy server of the tests whose own process is a JACK client of it (the window on
// our JACK backend, beside a peer of the test's own). One such server runs at a time per user
// on the machine, by a lock held from before it starts until it has stopped: a second test
// process under the same name would otherwise find the first one's server and its peers. The
// lock also keeps the servers from deleting the metadata database that all servers of a user
// share under each other when they stop. The name stays fixed: JACK has eight server slots and
// gives a dead server's slot back only to a server of the same name. The backends' own test
// (tests/backends/JackBackendsTest.cpp) uses it too, and kills it and starts it again.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "support/JackServer.h"

namespace testsupport {

class InProcessJackServer {
 public:
  static constexpr char kName[] = "brasquel-jack-test";

  InProcessJackServer() {
    const std::string lockPath = "/tmp/brasquel-jack-tests-" + std::to_string(getuid()) + ".lock";
    // Not close-on-exec: jackd holds the lock too, until it has cleaned up after itself.
    lock_ = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    if (lock_ >= 0) {
      while (flock(lock_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    // Holding the lock, no server of these tests runs: one that answers is someone else's.
    // jackd as it runs by default (real-time where granted, asynchronous, its own client
    // timeout), started again when it exits at once, twice at most.
    options_.name = kName;
    options_.realtime = true;
    options_.sync = false;
    options_.clientTimeoutMs = 0;
    options_.attempts = 3;
    problem_ = server_.Start(options_);
  }
  ~InProcessJackServer() {
    server_.Stop();
    if (lock_ >= 0) close(lock_);
  }
  InProcessJackServer(const InProcessJackServer&) = delete;
  InProcessJackServer& operator=(const InProcessJackServer&) = delete;

  bool Running() const { return server_.Running(); }
  bool Installed() const { return problem_ != JackServer::kNotInstalled; }
  const std::string& Problem() const { return problem_; }
  // The server goes without a word to its clients (SIGKILL), as a crash does.
  void Kill() { server_.Kill(); }
  // Started again under its name, at the rate and period given: empty, or why not.
  std::string StartAgain(std::uint32_t rate, std::uint32_t period) {
    options_.rate = rate;
    options_.period = period;
    return server_.Start(options_);
  }

 private:
  JackServer::Options options_;
  std::string problem_;
  int lock_ = -1;
  // A jackd left running after its test process died would keep the name and the lock for
  // good: the kernel ends it with SIGTERM when the thread that started it is gone (Spawn).
  JackServer server_;
};

}  // namespace testsupport
