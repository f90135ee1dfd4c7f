// SPDX-License-Identifier: GPL-2.0-or-later
#include "e2e/JackRig.h"

#include <jack/midiport.h>
#include <jack/statistics.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/Spawn.h"

namespace e2e {

namespace {

// Enough clocks for any case; the process callback never allocates.
constexpr std::size_t kMaxClocks = 8192;
// Room for everything a case records between two drains, sysex included.
constexpr std::size_t kRecordRingBytes = 4 << 20;

// Fixed-size prefix that ProcessIn puts in the ring ahead of an event's bytes. Drain reads it
// first, because size is what tells it how many bytes belong to the same event.
struct RecordHeader {
  std::uint64_t stamp;
  std::uint64_t frame;
  double timeUs;
  std::uint32_t size;
};

// Finds the port's index in the order jack_get_ports lists the MIDI ports that match flags, or -1
// when it is not listed. With ports a, b, c, asking for c gives 2.
int DevicePosition(jack_client_t* client, const std::string& port, unsigned long flags) {
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
  if (ports == nullptr) return -1;
  int position = -1;
  for (int i = 0; ports[i] != nullptr; ++i) {
    if (port == ports[i]) {
      position = i;
      break;
    }
  }
  // The list belongs to the caller and has to go back through jack_free, so the loop breaks out on
  // a match instead of returning.
  jack_free(ports);
  return position;
}

}  // namespace

// ---- a peer -------------------------------------------------------------------------------

JackPeer::JackPeer(const std::string& name, Ports ports)
    : name_(name), clockStamps_(kMaxClocks), clockFrames_(kMaxClocks) {
  // The server names the client otherwise when the name is taken, and the ports' names count.
  // A client of that name that was killed a moment ago may still hold it (the server lets its
  // ports go first and the client a little later), so the name is asked for again until free.
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    // JackNoStartServer makes the open fail when no server is running, rather than launching one,
    // and that failure ends the constructor at once.
    client_ = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
    if (client_ == nullptr) return;
    if (name_ == jack_get_client_name(client_)) break;
    jack_client_close(client_);
    client_ = nullptr;
    if (std::chrono::steady_clock::now() > giveUp) return;
    std::this_thread::sleep_for(50ms);
  }
  if (ports.out) {
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (out_ == nullptr) return;
  }
  if (ports.in) {
    in_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    ring_ = std::make_unique<plat::TByteRing>(kRecordRingBytes);
    if (in_ == nullptr || ring_ == nullptr) return;
  }
  // JACK wants callbacks set before activation, and Process may run as soon as jack_activate is
  // called, so the ports and the ring have to exist by now.
  jack_set_process_callback(client_, &JackPeer::Process, this);
  jack_set_xrun_callback(client_, &JackPeer::Xrun, this);
  jack_on_info_shutdown(client_, &JackPeer::Shutdown, this);
  ok_ = jack_activate(client_) == 0;
}

int JackPeer::Xrun(void* self) {
  auto* peer = static_cast<JackPeer*>(self);
  peer->xruns_.fetch_add(1);
  const auto delayed = static_cast<std::uint64_t>(jack_get_xrun_delayed_usecs(peer->client_));
  std::uint64_t longest = peer->longestXrunUs_.load();
  // Keeps the maximum without a lock. A failed exchange reloads longest, so the comparison is made
  // afresh: with 300 stored and 500 to record, a concurrent 700 ends the loop and 700 stays.
  while (delayed > longest && !peer->longestXrunUs_.compare_exchange_weak(longest, delayed)) {
  }
  return 0;
}

void JackPeer::Shutdown(jack_status_t code, const char* reason, void* self) {
  auto* peer = static_cast<JackPeer*>(self);
  {
    std::lock_guard lock(peer->shutdownMutex_);
    peer->shutdownReason_ = std::string(reason != nullptr ? reason : "") + " (status " +
                            std::to_string(static_cast<int>(code)) + ")";
  }
  // Raised after the reason is written, so whoever sees the flag finds the text complete.
  peer->shutOut_.store(true);
}

// The division by 1000 drops the remainder: a longest xrun of 1999 us is shown as 1 ms.
std::string JackPeer::Health() const {
  std::string health = name_ + ": " + std::to_string(cycles_.load()) + " cycles, " +
                       std::to_string(xruns_.load()) + " xruns (longest " +
                       std::to_string(longestXrunUs_.load() / 1000) + " ms)";
  if (shutOut_.load()) {
    std::lock_guard lock(shutdownMutex_);
    health += ", shut out by the server: " + shutdownReason_;
  }
  return health;
}

JackPeer::~JackPeer() {
  // Closing the client ends the callbacks while the members they use still exist; those are
  // destroyed only after this body.
  if (client_ != nullptr) jack_client_close(client_);
}

int JackPeer::Process(jack_nframes_t frames, void* self) {
  auto* peer = static_cast<JackPeer*>(self);
  const jack_nframes_t cycleStart = jack_last_frame_time(peer->client_);
  if (peer->out_ != nullptr) peer->ProcessOut(frames, cycleStart);
  if (peer->in_ != nullptr) peer->ProcessIn(frames, cycleStart);
  // Counted last, so a cycle that shows in cycles_ has already put its incoming events in the
  // ring. WaitDelivered relies on this order.
  peer->cycles_.fetch_add(1);
  return 0;
}

void JackPeer::ProcessOut(jack_nframes_t frames, jack_nframes_t cycleStart) {
  void* buffer = jack_port_get_buffer(out_, frames);
  // JACK requires an output MIDI buffer to be cleared in each cycle before anything is written to
  // it.
  jack_midi_clear_buffer(buffer);
  const std::size_t sent = clocksSent_.load(std::memory_order_relaxed);
  // At most one clock goes out per cycle, and the second test keeps the index inside the arrays
  // sized in the constructor.
  if (sent < clocksWanted_.load() && sent < clockStamps_.size()) {
    const std::uint8_t clock = 0xF8;
    // Kept inside the cycle: an offset of 500 with 256 frames becomes 255. JACK takes events in
    // time order, so the clock may not lie behind the message written below at the last frame.
    const jack_nframes_t at = std::min(clockOffset_.load(), frames - 1);
    if (jack_midi_event_write(buffer, at, &clock, 1) == 0) {
      clockStamps_[sent] = NextStamp();
      clockFrames_[sent] = std::uint64_t{cycleStart} + at;
      // The release store publishes both array entries along with the new count; ClockStamps and
      // ClockFrames acquire it before copying.
      clocksSent_.store(sent + 1, std::memory_order_release);
    }
  }
  // Never waits for the test's thread: a cycle that finds the lock taken sends next cycle.
  if (outgoingCount_.load() == 0 || !sendMutex_.try_lock()) return;
  // One message per cycle, oldest first. If the write fails while the clock is in the buffer, the
  // message stays at the front and is tried again next cycle.
  if (!outgoing_.empty()) {
    const Bytes& message = outgoing_.front();
    // Behind the clock, if one went out this cycle.
    if (jack_midi_event_write(buffer, frames - 1, message.data(), message.size()) == 0) {
      outgoing_.pop_front();
      outgoingCount_.fetch_sub(1);
    } else if (jack_midi_get_event_count(buffer) == 0) {
      // Too large even for an empty buffer: it would wait for ever.
      unsendable_.fetch_add(1);
      outgoing_.pop_front();
      outgoingCount_.fetch_sub(1);
    }
  }
  sendMutex_.unlock();
}

void JackPeer::ProcessIn(jack_nframes_t frames, jack_nframes_t cycleStart) {
  void* buffer = jack_port_get_buffer(in_, frames);
  const jack_nframes_t count = jack_midi_get_event_count(buffer);
  if (count == 0) return;
  jack_nframes_t currentFrames = 0;
  jack_time_t currentUs = 0;
  jack_time_t nextUs = 0;
  float periodUs = 0;
  if (jack_get_cycle_times(client_, &currentFrames, &currentUs, &nextUs, &periodUs) != 0) {
    // Without cycle times the frame length becomes 0, so all events of this cycle get the same
    // time.
    nextUs = currentUs;
  }
  // Spreads the cycle's duration over its frames: 256 frames in 5120 us give 20 us each, so an
  // event at frame 100 is timed 2000 us after the cycle's start.
  const double usPerFrame =
      static_cast<double>(nextUs - currentUs) / static_cast<double>(frames != 0 ? frames : 1);
  for (jack_nframes_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, buffer, i) != 0) continue;
    const RecordHeader header{NextStamp(), static_cast<std::uint64_t>(cycleStart) + event.time,
                              static_cast<double>(currentUs) + event.time * usPerFrame,
                              static_cast<std::uint32_t>(event.size)};
    // Header and payload go in as one write, so Drain never meets a header without its bytes. An
    // event that does not fit is dropped, and overflow_ grows by its payload size alone.
    if (!ring_->Write({{&header, sizeof header}, {event.buffer, event.size}})) {
      overflow_.fetch_add(event.size);
    }
  }
}

void JackPeer::Send(Bytes message) {
  std::lock_guard lock(sendMutex_);
  outgoing_.push_back(std::move(message));
  // ProcessOut reads this count before it tries the lock, so cycles with nothing queued leave the
  // mutex alone.
  outgoingCount_.fetch_add(1);
}

// Adds to the running total. That total must stay within kMaxClocks for SendDone to become true.
void JackPeer::SendClocks(std::size_t count) {
  clocksWanted_.fetch_add(count);
}

// True once everything has left the queue, which includes messages dropped as unsendable. It says
// nothing about arrival at the other end.
bool JackPeer::SendDone() const {
  return outgoingCount_.load() == 0 && clocksSent_.load() >= clocksWanted_.load();
}

std::vector<std::uint64_t> JackPeer::ClockStamps() const {
  const std::size_t sent = clocksSent_.load(std::memory_order_acquire);
  return {clockStamps_.begin(), clockStamps_.begin() + static_cast<std::ptrdiff_t>(sent)};
}

// Entry i belongs to the same clock as entry i of ClockStamps.
std::vector<std::uint64_t> JackPeer::ClockFrames() const {
  const std::size_t sent = clocksSent_.load(std::memory_order_acquire);
  return {clockFrames_.begin(), clockFrames_.begin() + static_cast<std::ptrdiff_t>(sent)};
}

// Moves everything waiting in the ring to recorded_. Call it with recordMutex_ held, as that
// guards recorded_ and keeps the ring to one reader at a time.
void JackPeer::Drain() {
  if (ring_ == nullptr) return;
  for (;;) {
    RecordHeader header{};
    // Header and bytes are published together.
    if (!ring_->Read(&header, sizeof header)) return;
    Bytes bytes(header.size);
    ring_->Read(bytes.data(), header.size);
    recorded_.push_back({header.stamp, header.frame, std::move(bytes), header.timeUs});
  }
}

// Returns a copy of everything recorded since the peer was made; nothing is cleared between calls.
std::vector<Received> JackPeer::Recorded() {
  std::lock_guard lock(recordMutex_);
  Drain();
  return recorded_;
}

// The count is a total since the peer was made, not the number of new events. The lock is taken
// afresh for each check.
bool JackPeer::WaitRecorded(std::size_t count, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        std::lock_guard lock(recordMutex_);
        Drain();
        return recorded_.size() >= count;
      },
      timeout);
}

// Waits for two more cycles because the first to finish may have been under way already. With 10
// counted at the call, cycle 11 may have read its input before it, but cycle 12 began afterwards.
bool JackPeer::WaitDelivered() {
  const std::uint64_t start = cycles_.load();
  const std::uint64_t xrunsBefore = xruns_.load();
  const auto began = std::chrono::steady_clock::now();
  const bool delivered =
      WaitUntil([&] { return cycles_.load() >= start + 2 || shutOut_.load(); }, 30s) &&
      !shutOut_.load();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  if (waited > 1s || !delivered) {
    std::fprintf(stderr, "[ stalled  ] %s: two cycles took %lld ms (%llu xruns meanwhile); %s\n",
                 name_.c_str(), static_cast<long long>(waited.count()),
                 static_cast<unsigned long long>(xruns_.load() - xrunsBefore), Health().c_str());
  }
  return delivered;
}

// ---- a peer in a process of its own ------------------------------------------------------

std::string PeerProcess::Start(const std::string& binary, const std::string& name,
                               const std::vector<std::string>& args, const std::string& output) {
  Stop();
  output_ = output;
  // Emptied before the spawn, so a "ready" left by an earlier run cannot be taken for this one's.
  std::ofstream{output_, std::ios::trunc};
  testsupport::SpawnRequest request;
  request.path = binary;
  request.argv = {binary, name};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env = testsupport::CurrentEnvironment();
  request.output = output_;
  const pid_t pid = testsupport::Spawn(request);
  if (pid < 0) return binary + " did not start: " + std::strerror(errno);
  pid_ = pid;
  // The peer waits up to 20 s for its name to be free (see PeerProcess.cpp); one that ends
  // before it is ready is not waited for.
  bool ended = false;
  const bool ready = WaitUntil(
      [&] {
        int status = 0;
        // This call also reaps the child, after which its pid may be reused, so pid_ is cleared.
        // Returning true ends the wait early, and ended marks it as a failure.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          ended = true;
          pid_ = 0;
          return true;
        }
        std::ifstream in(output_);
        std::string line;
        // Only the first line counts. A line caught half written does not match and is read again
        // at the next check.
        return std::getline(in, line) && line == "ready";
      },
      30s);
  if (!ready || ended) {
    Stop();
    std::ifstream in(output_);
    const std::string said{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return "the peer " + name + " did not come up" + (said.empty() ? "" : ": " + said);
  }
  return {};
}

// SIGKILL cannot be caught, so the peer gets no chance to close its JACK client and the server has
// to notice the loss itself.
void PeerProcess::Kill() {
  testsupport::EndProcess(pid_, SIGKILL);
}

void PeerProcess::Stop() {
  testsupport::EndProcess(pid_, SIGTERM);
}

// The last number in the output wins: "ready", "3", "7" gives 7, and no number yet gives 0. Other
// lines have to start with a number, since std::stoul throws otherwise.
std::size_t PeerProcess::Received() const {
  std::ifstream in(output_);
  std::string line;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line != "ready") count = std::stoul(line);
  }
  return count;
}

// JACK's flags are seen from the port's side: a port that outputs data is one a program can take
// input from, hence the reversed flag here and in OutputDevicePosition.
int InputDevicePosition(jack_client_t* client, const std::string& port) {
  return DevicePosition(client, port, JackPortIsOutput);
}

int OutputDevicePosition(jack_client_t* client, const std::string& port) {
  return DevicePosition(client, port, JackPortIsInput);
}

}  // namespace e2e
