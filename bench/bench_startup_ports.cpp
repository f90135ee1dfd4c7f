// SPDX-License-Identifier: GPL-2.0-or-later
// How long the program takes to start with many MIDI ports on the JACK server.
//
// On a private JACK dummy server, a client of the bench's own ("bench-ports") registers the
// other ports a big set-up has (a2j and bridge names, well over 31 characters: half of them
// sending, half receiving) and, after them, the two the program is to use: "clock" and "beat".
// The settings file names those two by name, so the program must list every port and find
// them at the end of the lists. The real program (its binary, offscreen) is started, and the
// time from its start to its "clock in" and "beat out" both connected is taken: its window,
// its lists, its opens. Each count of ports is run several times, in turns.
//
// Floor: the same start with no other port on the server (only the two it uses).
// Target (bench/README.md): the median start with 450 other ports at most 0.2 s above the
// median start with none.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Statistics.h"
#include "e2e/JackRig.h"
#include "e2e/ProgramRig.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kServerName[] = "brasquel-bench-startup";

// The bench's client and its ports; the other ports first, the two the program uses last.
class PortsClient {
 public:
  explicit PortsClient(int others) {
    client_ = jack_client_open("bench-ports", JackNoStartServer, nullptr);
    if (client_ == nullptr) return;
    for (int i = 0; i < others; ++i) {
      const bool sends = i % 2 == 0;
      char name[160];
      std::snprintf(name, sizeof name, "a2j Bridge Device With A Long Name [%d] (%s) port %d",
                    20 + i / 16, sends ? "capture" : "playback", i);
      if (jack_port_register(client_, name, JACK_DEFAULT_MIDI_TYPE,
                             sends ? JackPortIsOutput : JackPortIsInput, 0) == nullptr) {
        return;
      }
    }
    if (jack_port_register(client_, "clock", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0) ==
            nullptr ||
        jack_port_register(client_, "beat", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0) ==
            nullptr) {
      return;
    }
    // A client on a server's graph answers every cycle (JACK waits for those that do not,
    // and for everything connected behind them): this one has nothing to do in it.
    jack_set_process_callback(
        client_, [](jack_nframes_t, void*) { return 0; }, nullptr);
    ok_ = jack_activate(client_) == 0;
  }
  ~PortsClient() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  PortsClient(const PortsClient&) = delete;
  PortsClient& operator=(const PortsClient&) = delete;

  bool Ok() const { return ok_; }
  jack_client_t* Client() const { return client_; }

 private:
  jack_client_t* client_ = nullptr;
  bool ok_ = false;
};

bool Connected(jack_client_t* jc, const char* port) {
  jack_port_t* handle = jack_port_by_name(jc, port);
  return handle != nullptr && jack_port_connected(handle) > 0;
}

// Seconds from the program's start to its two ports connected; negative when it did not come up.
double StartOnce(jack_client_t* jc, const std::string& binary, const std::string& dir) {
  {
    std::ofstream ini(dir + "/tonvik.ini", std::ios::trunc);
    ini << "[MIDI]\nINPUT=0\nINPUT_NAME=bench-ports:clock\nOUTPUT=0\nOUTPUT_NAME=bench-ports:"
           "beat\n";
  }
  e2e::Program program;
  const auto start = Clock::now();
  if (!program.Start(binary, dir, dir + "/program-stderr.txt", {"QT_QPA_PLATFORM=offscreen"})
           .empty()) {
    return -1;
  }
  const auto giveUp = start + 30s;
  while (!(Connected(jc, "Brasquel:clock in") && Connected(jc, "Brasquel:beat out"))) {
    if (Clock::now() > giveUp) return -1;
    std::this_thread::sleep_for(1ms);  // polling another process
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  program.Terminate();
  // Its client gone from the server before the next start takes the name.
  while (jack_port_by_name(jc, "Brasquel:clock in") != nullptr && Clock::now() < giveUp) {
    std::this_thread::sleep_for(5ms);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int many = 450;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0) {
      runs = std::max(1, std::atoi(arg.c_str() + 7));
    } else if (arg.rfind("--ports=", 0) == 0) {
      many = std::max(2, std::atoi(arg.c_str() + 8));
    } else {
      std::fprintf(stderr, "usage: %s [--runs=N] [--ports=N]\n", argv[0]);
      return 2;
    }
  }
  const std::string binary = BRASQUEL_BINARY;
  const std::string dir =
      (std::filesystem::temp_directory_path() / "brasquel-bench-startup").string();
  std::filesystem::create_directories(dir);

  e2e::JackServer server;
  e2e::JackServer::Options options;
  options.name = kServerName;
  options.sync = false;
  if (std::string why = server.Start(options); !why.empty()) {
    std::fprintf(stderr, "bench_startup_ports: %s\n", why.c_str());
    return 1;
  }
  std::printf(
      "bench_startup_ports: the program's start to its ports connected, JACK dummy 48 kHz, "
      "256 frames, %d runs each\n",
      runs);
  std::vector<double> none, full;
  for (int run = 0; run < runs; ++run) {
    for (const int others : {0, many}) {
      PortsClient ports(others);
      if (!ports.Ok()) {
        std::fprintf(stderr, "bench_startup_ports: the bench's %d ports could not be made\n",
                     others);
        return 1;
      }
      const double seconds = StartOnce(ports.Client(), binary, dir);
      if (seconds < 0) {
        std::fprintf(stderr, "bench_startup_ports: the program did not come up (see %s)\n",
                     (dir + "/program-stderr.txt").c_str());
        return 1;
      }
      (others == 0 ? none : full).push_back(seconds);
    }
  }
  const double floor = beatbench::Median(none);
  const double ours = beatbench::Median(full);
  std::printf("%-22s median %6.3f s  max %6.3f s   (floor)\n", "no other port", floor,
              *std::max_element(none.begin(), none.end()));
  const bool pass = ours - floor <= 0.2;
  std::printf("%-22s median %6.3f s  max %6.3f s   +%.3f s; target at most +0.200 s: %s\n",
              (std::to_string(many) + " other ports").c_str(), ours,
              *std::max_element(full.begin(), full.end()), ours - floor, pass ? "PASS" : "FAIL");
  return 0;
}
