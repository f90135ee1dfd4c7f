// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/JackServer.h"

#include <jack/jack.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/Spawn.h"
#include "support/Wait.h"

namespace testsupport {

namespace {

constexpr char kJackd[] = "/usr/bin/jackd";

bool ServerAnswers() {
  jack_client_t* probe = jack_client_open("server-probe", JackNoStartServer, nullptr);
  if (probe == nullptr) return false;
  jack_client_close(probe);
  return true;
}

}  // namespace

std::string JackServer::Start(const Options& options) {
  // The JACK library prints every failed connection; whether the server answers is seen from
  // the results.
  jack_set_error_function([](const char*) {});
  jack_set_info_function([](const char*) {});
  const std::string& name = options.name;
  if (name.empty()) return "no name for the JACK server";
  setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
  if (access(kJackd, X_OK) != 0) return kNotInstalled;
  // A server of that name left by an earlier run that was killed would take our clients.
  if (ServerAnswers()) {
    return "a JACK server named " + name +
           " runs already (another run of these tests, or one left by a run that was killed)";
  }
  // Its log (xruns, clients that were late) is kept beside the tests' other files.
  std::error_code ignored;
  const std::string log =
      !options.log.empty()
          ? options.log
          : (std::filesystem::temp_directory_path(ignored) / (name + "-jackd.log")).string();
  std::ofstream{log, std::ios::trunc};
  // The defaults are the end-to-end tests'. Without real-time scheduling: plain users often lack
  // the grant, and nothing there needs it. Synchronous: a cycle ends only when every client is
  // done, so a client that is late on a busy machine delays the cycle rather than losing what it
  // sent (measured: on a loaded machine the asynchronous server dropped clocks). A client that
  // stops answering is given up after one second rather than five.
  SpawnRequest request;
  request.path = kJackd;
  request.argv = {"jackd", options.realtime ? "--realtime" : "--no-realtime"};
  if (options.sync) request.argv.emplace_back("--sync");
  if (options.clientTimeoutMs != 0) {
    request.argv.insert(request.argv.end(), {"-t", std::to_string(options.clientTimeoutMs)});
  }
  request.argv.insert(request.argv.end(),
                      {"-n", name, "-d", "dummy", "-r", std::to_string(options.rate), "-p",
                       std::to_string(options.period)});
  request.env = CurrentEnvironment();
  request.output = log;
  for (int attempt = 0; attempt < std::max(options.attempts, 1); ++attempt) {
    const pid_t pid = Spawn(request);
    if (pid < 0) return std::string("jackd did not start: ") + std::strerror(errno);
    pid_ = pid;
    bool ended = false;
    const bool answered = WaitUntil([&] {
      ended = Ended();
      return ended || ServerAnswers();
    });
    if (answered && !ended) return {};
    Stop();
    if (!ended) break;
  }
  std::string holders;
  for (const std::string& holder : JackSlotHolders()) holders += " " + holder;
  return "jackd started but did not answer (see " + log +
         "); JACK's server slots are held by:" + (holders.empty() ? std::string(" none") : holders);
}

bool JackServer::Ended() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = 0;
  return true;
}

void JackServer::Stop() {
  EndProcess(pid_, SIGTERM);
}

void JackServer::Kill() {
  EndProcess(pid_, SIGKILL);
}

std::vector<std::string> JackSlotHolders() {
  // JACK's registry file begins with its header: a magic number, the file's size, the header's
  // length (a 32-bit number at byte 16), then one entry per server slot up to the header's end:
  // the server's pid (0 for a free slot) and the C string "jack-UID:NAME:". A slot whose pid
  // is gone is one a dead server holds.
  std::ifstream in("/dev/shm/jack-shm-registry", std::ios::binary);
  const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> names;
  constexpr std::size_t kFirstSlot = 24;
  constexpr std::size_t kSlots = 8;
  if (file.size() < 20 || file.compare(0, 4, "KCAJ") != 0) return names;
  std::uint32_t headerLength = 0;
  std::memcpy(&headerLength, file.data() + 16, sizeof headerLength);
  if (headerLength > file.size() || headerLength < kFirstSlot + kSlots * 8) return names;
  const std::size_t slotLength = (headerLength - kFirstSlot) / kSlots;
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    const std::size_t at = kFirstSlot + slot * slotLength;
    std::int32_t pid = 0;
    std::memcpy(&pid, file.data() + at, sizeof pid);
    if (pid == 0) continue;
    std::string name(file.data() + at + 4, strnlen(file.data() + at + 4, slotLength - 4));
    // "jack-UID:NAME:" -> NAME
    const std::size_t colon = name.find(':');
    if (colon != std::string::npos && !name.empty() && name.back() == ':') {
      name = name.substr(colon + 1, name.size() - colon - 2);
    }
    names.push_back(name + (kill(pid, 0) != 0 && errno == ESRCH ? " (dead)" : ""));
  }
  return names;
}

}  // namespace testsupport
