// SPDX-License-Identifier: GPL-2.0-or-later
// Starting the processes that the tests and benchmarks run beside them (jackd, the program,
// JACK's own test tools).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct SpawnRequest {
  // The program: a path, or a bare name looked up in PATH.
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // the whole environment, "NAME=value"
  std::string dir;               // empty: the test's own
  std::string output;            // stdout and stderr go here (appended); empty: /dev/null
  int outputFd = -1;             // when not -1, stdout and stderr go to this descriptor instead
  // When not -1, stdin reads from this descriptor (the read end of a pipe the test writes keys
  // into) instead of /dev/null. Open it close-on-exec, so that no other child holds it.
  int inputFd = -1;
};

// Starts the process; its pid, or -1 with errno set. The child is sent SIGTERM when the test
// process dies, so that a test stopped by a sanitizer leaves no server or program behind to
// disturb the next run.
pid_t Spawn(const SpawnRequest& request);

// Sends the signal to a process that Spawn started and waits until it has ended (SIGTERM to
// stop it, SIGKILL to kill it for real); `pid` is 0 after. Nothing when `pid` is 0 or less.
void EndProcess(pid_t& pid, int signal);

// This process's environment, "NAME=value" each.
std::vector<std::string> CurrentEnvironment();

}  // namespace testsupport
