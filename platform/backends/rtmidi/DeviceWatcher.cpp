// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/rtmidi/DeviceWatcher.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

namespace plat::rtmidi {

namespace {

// Owns a JACK client and learns of changes through its callbacks, which run on JACK's threads. The
// atomics and the semaphore are all that those threads share with the callers.
class JackWatcher : public DeviceWatcher {
 public:
  JackWatcher(jack_client_t* client, Events events) : client_(client), events_(std::move(events)) {
    sem_init(&cycle_, 0, 0);
    // JACK takes callbacks only while the client is inactive, so all four are set here and
    // Activate comes afterwards.
    jack_set_process_callback(client_, &JackWatcher::OnProcess, this);
    jack_set_port_registration_callback(client_, &JackWatcher::OnPort, this);
    jack_set_client_registration_callback(client_, &JackWatcher::OnClient, this);
    jack_on_info_shutdown(client_, &JackWatcher::OnShutdown, this);
  }
  ~JackWatcher() override {
    // After the server has gone the client is a shell; closing it still frees it.
    jack_client_close(client_);
    // Only after the close, which ends the callbacks: OnProcess or OnShutdown could otherwise post
    // to a destroyed semaphore.
    sem_destroy(&cycle_);
  }
  JackWatcher(const JackWatcher&) = delete;
  JackWatcher& operator=(const JackWatcher&) = delete;

  bool Activate() { return jack_activate(client_) == 0; }

  bool PortExists(const std::string& portName) override {
    if (!alive_.load()) return false;
    return jack_port_by_name(client_, portName.c_str()) != nullptr;
  }
  bool Alive() const override { return alive_.load(); }

  bool WaitConnected(std::chrono::milliseconds timeout) override {
    // sem_timedwait takes an absolute CLOCK_REALTIME time, with tv_nsec below one second. The sum
    // is therefore carried over: 900,000,000 ns plus a timeout of 250 ms gives 1,150,000,000,
    // which is one more second and 150,000,000 ns.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    const auto ns = static_cast<std::int64_t>(deadline.tv_nsec) +
                    std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // Opens come one at a time from the caller's thread; a second waiter would only share
    // the wake-ups and look at the count itself.
    waiters_.fetch_add(1);
    // Read after `waiters_` is raised, so that every cycle counted beyond `start` sees a waiter
    // and posts.
    const std::uint64_t start = cycles_.load();
    bool done = true;
    // Two cycles, because the first one counted may have been under way when the call came; the
    // second began after it. From a start of 10 the wait ends at 12. The count decides, not the
    // number of wake-ups, so a post left over from an earlier wait costs just one more turn.
    while (cycles_.load() < start + 2) {
      if (!alive_.load()) {
        done = false;
        break;
      }
      // An interrupted wait goes round again with the same deadline. On a timeout the count is
      // read once more, as the last cycle may have come at that very moment.
      if (sem_timedwait(&cycle_, &deadline) != 0 && errno == ETIMEDOUT) {
        done = cycles_.load() >= start + 2;
        break;
      }
    }
    waiters_.fetch_sub(1);
    return done;
  }

 private:
  // JACK's process thread: counts the cycles, and wakes a waiter without a lock (sem_post is
  // safe to call from a real-time thread).
  static int OnProcess(jack_nframes_t, void* self) {
    auto* watcher = static_cast<JackWatcher*>(self);
    // Counted before the post, so a waiter that wakes finds the new count.
    watcher->cycles_.fetch_add(1);
    if (watcher->waiters_.load() != 0) sem_post(&watcher->cycle_);
    return 0;
  }
  static void OnPort(jack_port_id_t, int registered, void* self) {
    // Ports that appear are not reported, only those that go.
    if (registered == 0) static_cast<JackWatcher*>(self)->events_.portsChanged();
  }
  static void OnClient(const char*, int registered, void* self) {
    if (registered == 0) static_cast<JackWatcher*>(self)->events_.portsChanged();
  }
  static void OnShutdown(jack_status_t, const char*, void* self) {
    auto* watcher = static_cast<JackWatcher*>(self);
    // Cleared before the post and the event: the woken waiter must see it, or it would go back to
    // sleep until its deadline.
    watcher->alive_.store(false);
    sem_post(&watcher->cycle_);  // a waiter for the next cycles waits no more
    watcher->events_.serverGone();
  }

  jack_client_t* client_;
  Events events_;
  std::atomic<bool> alive_{true};
  std::atomic<std::uint64_t> cycles_{0};
  std::atomic<int> waiters_{0};
  sem_t cycle_;
};

// Owns the sequencer handle and the eventfd `wake`. One thread sleeps in poll on both:
// announcements arrive through the sequencer, and the eventfd tells the thread to end.
class AlsaWatcher : public DeviceWatcher {
 public:
  AlsaWatcher(snd_seq_t* seq, int wake, Events events)
      : seq_(seq), wake_(wake), events_(std::move(events)) {
    // Started in the body, when every member the thread uses has been initialised.
    thread_ = std::thread([this] { Run(); });
  }
  ~AlsaWatcher() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
    // The thread polls both descriptors, so it must have ended before either is closed.
    thread_.join();
    close(wake_);
    snd_seq_close(seq_);
  }
  AlsaWatcher(const AlsaWatcher&) = delete;
  AlsaWatcher& operator=(const AlsaWatcher&) = delete;

  // RtMidi's ALSA port names end in "client:port".
  bool PortExists(const std::string& portName) override {
    // The numbers follow the last space, since names may hold spaces themselves: "Synth MIDI 1
    // 20:0" gives client 20, port 0. A name without such an ending counts as not there.
    const std::size_t space = portName.rfind(' ');
    int client = 0;
    int port = 0;
    if (space == std::string::npos ||
        std::sscanf(portName.c_str() + space + 1, "%d:%d", &client, &port) != 2) {
      return false;
    }
    snd_seq_port_info_t* info = nullptr;
    snd_seq_port_info_alloca(&info);
    return snd_seq_get_any_port_info(seq_, client, port, info) == 0;
  }
  bool Alive() const override { return true; }
  // There are no process cycles to wait for here, so the timeout is not used.
  bool WaitConnected(std::chrono::milliseconds) override { return true; }

 private:
  void Run() {
    const int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
    std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
    // Slot 0 is the wake descriptor and the sequencer's follow it, hence the one extra element.
    fds[0] = pollfd{wake_, POLLIN, 0};
    snd_seq_poll_descriptors(seq_, fds.data() + 1, static_cast<unsigned>(count), POLLIN);
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      // Looked at before the sequencer, so that ending does not wait for queued announcements to
      // be read.
      if ((fds[0].revents & POLLIN) != 0) return;
      snd_seq_event_t* event = nullptr;
      bool changed = false;
      // The handle is non-blocking: with nothing to read the call returns an error, which ends the
      // loop instead of holding the thread here.
      while (snd_seq_event_input(seq_, &event) >= 0 && event != nullptr) {
        if (event->type == SND_SEQ_EVENT_PORT_EXIT || event->type == SND_SEQ_EVENT_CLIENT_EXIT) {
          changed = true;
        }
        // With 0 this looks only at events already in the library's buffer; anything still in the
        // kernel makes the next poll return at once.
        if (snd_seq_event_input_pending(seq_, 0) == 0) break;
      }
      // Once per batch: a client leaving with several ports gives several exit events, and those
      // read together make one call.
      if (changed) events_.portsChanged();
    }
  }

  snd_seq_t* seq_;
  int wake_;
  Events events_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DeviceWatcher> MakeJackWatcher(const std::string& clientName,
                                               DeviceWatcher::Events events) {
  jack_status_t status{};
  // JackNoStartServer makes the open fail when no server runs, rather than launch one.
  jack_client_t* client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
  if (client == nullptr) return nullptr;
  auto watcher = std::make_unique<JackWatcher>(client, std::move(events));
  // The watcher already owns the client, so returning here closes it through the destructor.
  if (!watcher->Activate()) return nullptr;
  return watcher;
}

std::unique_ptr<DeviceWatcher> MakeAlsaWatcher(const std::string& clientName,
                                               DeviceWatcher::Events events) {
  snd_seq_t* seq = nullptr;
  // Run's reading loop relies on SND_SEQ_NONBLOCK.
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return nullptr;
  snd_seq_set_client_name(seq, clientName.c_str());
  // The write capability lets the system client deliver to this port; NO_EXPORT keeps other
  // clients from routing to it.
  const int port = snd_seq_create_simple_port(seq, "announce",
                                              SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                              SND_SEQ_PORT_TYPE_APPLICATION);
  const int wake = eventfd(0, EFD_CLOEXEC);
  // Until the watcher is made nothing owns the handle and the eventfd, so each failure releases
  // them by hand. The connection is tried only when both the port and the eventfd were had.
  if (port < 0 || wake < 0 ||
      snd_seq_connect_from(seq, port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0) {
    if (wake >= 0) close(wake);
    snd_seq_close(seq);
    return nullptr;
  }
  return std::make_unique<AlsaWatcher>(seq, wake, std::move(events));
}

}  // namespace plat::rtmidi
