// SPDX-License-Identifier: GPL-2.0-or-later
// A clock source for the window's JACK test, in a process of its own: two JACK clients in one
// process meet in JACK's shared port buffers behind the server's own synchronisation, which
// ThreadSanitizer cannot see, so the test's own process holds only the program's client.
//   clock_source NAME FRAME...
// One JACK client NAME (on the server JACK_DEFAULT_SERVER names) with "out" and "in" (what
// reaches "in", the beat notes, is dropped). Each SIGUSR1 plays MIDI Start at the first frame of
// the next cycle, then a timing clock at each FRAME after it, and writes "played XRUNS" to
// stdout once all are written: the xruns the server reported since the start, so that the test
// can tell a run it may judge. It writes "ready XRUNS" once its ports are up; SIGTERM ends it.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::atomic<bool> playAsked{false};
std::atomic<bool> terminated{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void AskPlay(int) {
  playAsked.store(true);
}
void Terminate(int) {
  terminated.store(true);
}

struct Source {
  jack_client_t* client = nullptr;
  jack_port_t* out = nullptr;
  jack_port_t* in = nullptr;
  std::vector<std::uint64_t> frames;  // written before the client is activated
  std::atomic<std::uint64_t> xruns{0};
  std::atomic<bool> played{false};
  // The process thread's own.
  bool playing = false;
  std::uint64_t origin = 0;
  std::size_t next = 0;
};

int Process(jack_nframes_t count, void* arg) {
  auto* source = static_cast<Source*>(arg);
  void* out = jack_port_get_buffer(source->out, count);
  jack_midi_clear_buffer(out);
  const std::uint64_t first = jack_last_frame_time(source->client);
  if (!source->playing && playAsked.exchange(false)) {
    const jack_midi_data_t start = 0xFA;
    jack_midi_event_write(out, 0, &start, 1);
    source->origin = first;
    source->next = 0;
    source->playing = true;
  }
  if (!source->playing) return 0;
  while (source->next < source->frames.size() &&
         source->origin + source->frames[source->next] < first + count) {
    const std::uint64_t at = source->origin + source->frames[source->next];
    const jack_midi_data_t clock = 0xF8;
    jack_midi_event_write(out, at > first ? static_cast<jack_nframes_t>(at - first) : 0, &clock, 1);
    ++source->next;
  }
  if (source->next == source->frames.size()) {
    source->playing = false;
    source->played.store(true);
  }
  return 0;
}

int Xrun(void* arg) {
  static_cast<Source*>(arg)->xruns.fetch_add(1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s NAME FRAME...\n", argv[0]);
    return 2;
  }
  struct sigaction play {};
  play.sa_handler = &AskPlay;
  sigaction(SIGUSR1, &play, nullptr);
  struct sigaction end {};
  end.sa_handler = &Terminate;
  sigaction(SIGTERM, &end, nullptr);
  static Source source;
  for (int i = 2; i < argc; ++i) source.frames.push_back(std::strtoull(argv[i], nullptr, 10));
  source.client = jack_client_open(argv[1], JackNoStartServer, nullptr);
  if (source.client == nullptr) return 1;
  source.out =
      jack_port_register(source.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  source.in = jack_port_register(source.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (source.out == nullptr || source.in == nullptr) return 1;
  jack_set_process_callback(source.client, &Process, &source);
  jack_set_xrun_callback(source.client, &Xrun, &source);
  if (jack_activate(source.client) != 0) return 1;
  std::printf("ready %llu\n", static_cast<unsigned long long>(source.xruns.load()));
  std::fflush(stdout);
  while (!terminated.load()) {
    if (source.played.exchange(false)) {
      std::printf("played %llu\n", static_cast<unsigned long long>(source.xruns.load()));
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(5ms);
  }
  jack_client_close(source.client);
  return 0;
}
