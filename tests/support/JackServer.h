// SPDX-License-Identifier: GPL-2.0-or-later
// A private JACK dummy server for the tests and benchmarks that need a real MIDI server: jackd
// on the dummy driver, 48 kHz, started under a name of the caller's and stopped by its pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// jackd on the dummy driver, 48 kHz and 256 frames per cycle unless asked otherwise, stopped by
// its pid (SIGTERM, then wait) when asked or when this object goes. Start sets
// JACK_DEFAULT_SERVER for this process and for everything it starts.
//
// JACK keeps eight server slots per machine and gives a dead server's slot back only to a
// server of the same name, so each user of a server keeps one fixed name (the end-to-end tests,
// the backends' tests and each benchmark one of their own): runs side by side depend on them.
class JackServer {
 public:
  static constexpr std::uint32_t kSampleRate = 48000;
  static constexpr std::uint32_t kPeriod = 256;

  struct Options {
    std::string name;
    // Its log (xruns, clients that were late); empty: <temp dir>/<name>-jackd.log.
    std::string log;
    // Real-time scheduling where the system grants it (jackd runs on without it otherwise).
    bool realtime = false;
    std::uint32_t period = kPeriod;
    std::uint32_t rate = kSampleRate;
    // Synchronous (the end-to-end tests): a late client delays the cycle instead of losing its
    // events. The benchmarks run the server as musicians do, asynchronous.
    bool sync = true;
    // How long the server waits for a client that stops answering before it gives the client
    // up, in ms; 0 leaves jackd's own default.
    std::uint32_t clientTimeoutMs = 1000;
    // How many times jackd is started when it exits at once. It now and then does, when
    // another server of the user (another name) starts or stops at the same moment and they
    // meet in the registry that all of a user's servers share. A jackd that runs and does not
    // answer is not started again.
    int attempts = 1;
  };

  // What Start says when jackd is not installed: the one reason a JACK case may skip for.
  static constexpr char kNotInstalled[] = "jackd is not installed";

  JackServer() = default;
  ~JackServer() { Stop(); }
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  // The reason the server cannot run here, or empty when it runs. A jackd that is installed
  // and does not start says why, with the names that hold JACK's server slots (a server that
  // died keeps its slot until a server of its name starts again).
  std::string Start(const Options& options);
  void Stop();
  // SIGKILL and wait: the server goes without a word to its clients, as a crash does. Its slot
  // in JACK's registry stays until a server of its name starts again.
  void Kill();
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

 private:
  // True once our jackd has exited (and been reaped).
  bool Ended();

  pid_t pid_ = 0;
};

// The server names that hold slots in JACK's shared registry (eight at most per machine), as
// the registry's own file shows them; empty when there is none or it cannot be read.
std::vector<std::string> JackSlotHolders();

}  // namespace testsupport
