// SPDX-License-Identifier: GPL-2.0-or-later
// A device around the program in a process of its own, so that a test can kill it for real
// (SIGKILL: no close, no word to the server). One JACK client on the server that
// JACK_DEFAULT_SERVER names, with one port:
//   e2e_peer NAME clock FRAMES   "NAME:out" sends a timing clock every FRAMES frames, for ever
//   e2e_peer NAME sink           "NAME:in" counts what arrives; each new count is written to
//                                stdout as a line of its own
// SIGTERM closes the client as a program that ends does; SIGKILL leaves it to the server to
// find out. It also ends when the server goes (exit status 3).
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Peer {
  jack_client_t* client = nullptr;
  jack_port_t* port = nullptr;
  bool clock = false;
  std::uint64_t framesPerClock = 256;
  std::uint64_t framesToNext = 0;  // frames until the next clock, from the cycle's start
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> serverGone{false};
};

int Process(jack_nframes_t frames, void* arg) {
  auto* peer = static_cast<Peer*>(arg);
  void* buffer = jack_port_get_buffer(peer->port, frames);
  if (peer->clock) {
    jack_midi_clear_buffer(buffer);
    while (peer->framesToNext < frames) {
      const std::uint8_t clock = 0xF8;
      jack_midi_event_write(buffer, static_cast<jack_nframes_t>(peer->framesToNext), &clock, 1);
      peer->framesToNext += peer->framesPerClock;
    }
    peer->framesToNext -= frames;
  } else {
    peer->received.fetch_add(jack_midi_get_event_count(buffer));
  }
  return 0;
}

std::atomic<bool> terminated{false};

void Terminate(int) {
  terminated.store(true);
}

void Shutdown(void* arg) {
  static_cast<Peer*>(arg)->serverGone.store(true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s NAME clock FRAMES | NAME sink\n", argv[0]);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = &Terminate;
  sigaction(SIGTERM, &action, nullptr);
  static Peer peer;
  const std::string name = argv[1];
  peer.clock = std::strcmp(argv[2], "clock") == 0;
  if (peer.clock && argc > 3) peer.framesPerClock = std::strtoull(argv[3], nullptr, 10);
  if (peer.framesPerClock == 0) return 2;
  // The test finds the port by this name. A client of that name that was killed a moment ago
  // may still hold it: the server lets its ports go first and the client itself a little later,
  // so the name is asked for again until it is free (the server gives a dead client up within
  // its 10 s stall).
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    peer.client = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
    if (peer.client == nullptr) return 1;
    if (name == jack_get_client_name(peer.client)) break;
    jack_client_close(peer.client);
    if (std::chrono::steady_clock::now() > giveUp) {
      std::fprintf(stderr, "the client name %s stayed taken\n", name.c_str());
      return 1;
    }
    std::this_thread::sleep_for(50ms);
  }
  peer.port = jack_port_register(peer.client, peer.clock ? "out" : "in", JACK_DEFAULT_MIDI_TYPE,
                                 peer.clock ? JackPortIsOutput : JackPortIsInput, 0);
  if (peer.port == nullptr) return 1;
  jack_set_process_callback(peer.client, &Process, &peer);
  jack_on_shutdown(peer.client, &Shutdown, &peer);
  if (jack_activate(peer.client) != 0) return 1;
  std::uint64_t written = 0;
  std::printf("ready\n");
  std::fflush(stdout);
  while (!peer.serverGone.load() && !terminated.load()) {
    const std::uint64_t count = peer.received.load();
    if (count != written) {
      written = count;
      std::printf("%llu\n", static_cast<unsigned long long>(count));
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(5ms);
  }
  if (peer.serverGone.load()) return 3;
  jack_client_close(peer.client);
  return 0;
}
