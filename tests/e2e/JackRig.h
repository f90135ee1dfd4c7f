// The MIDI side of the end-to-end tests: a private JACK dummy server under one fixed name, and
// the tests' own JACK clients that stand for the devices around the program. A peer may send
// (timing clock one per cycle, or whole messages of any length, one per cycle) and may record
// everything that reaches it with its frame time.
#pragma once

#include <jack/jack.h>
#include <jack/ringbuffer.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

// Polls the condition every few milliseconds until it holds or the timeout passes.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// JACK keeps eight server slots and gives a dead server's slot back only to the same name, so
// every run uses this one name.
inline constexpr char kJackServerName[] = "brasquel-e2e";

// jackd on the dummy driver, 48 kHz and 256 frames per cycle, started with the suite and
// stopped by its pid (SIGTERM, then wait). Sets JACK_DEFAULT_SERVER for this process and for
// everything it starts.
class JackServer {
 public:
  static constexpr std::uint32_t kSampleRate = 48000;
  static constexpr std::uint32_t kPeriod = 256;

  // The reason the server cannot run here, or empty when it runs.
  std::string Start();
  void Stop();
  bool Running() const { return pid_ > 0; }
  ~JackServer() { Stop(); }

 private:
  pid_t pid_ = 0;
};

// One message as a peer received it: the frame of the cycle's start plus its offset.
struct Received {
  std::uint64_t frame;
  Bytes bytes;
};

class Peer {
 public:
  struct Ports {
    bool out = false;  // "out": a MIDI source, an input device of the program
    bool in = false;   // "in": a MIDI destination, an output device of the program
  };
  // Opens the client and registers its ports; Ok() tells whether that worked.
  Peer(const std::string& name, Ports ports);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Ok() const { return ok_; }
  std::string OutPort() const { return name_ + ":out"; }
  std::string InPort() const { return name_ + ":in"; }
  jack_client_t* Client() const { return client_; }

  // ---- sending -------------------------------------------------------------------------
  // Each message goes out as one JACK event, one message per cycle, in order.
  void Send(Bytes message);
  // Adds clocks to send, one per cycle at the cycle's first frame.
  void SendClocks(std::size_t count);
  // True once everything asked for has been written to the port.
  bool SendDone() const;
  // The frames at which the clocks were sent, in order.
  std::vector<std::uint64_t> ClockFrames() const;
  // Messages the port had no room for (sent again next cycle until they fit) stay pending;
  // a message larger than the whole port buffer never fits and is counted here instead.
  std::size_t Unsendable() const { return unsendable_.load(); }

  // ---- recording -----------------------------------------------------------------------
  // Everything received so far, oldest first.
  std::vector<Received> Recorded();
  // Waits until at least count messages have been received.
  bool WaitRecorded(std::size_t count, std::chrono::milliseconds timeout = 10s);
  // Bytes that did not fit the recording ring (the test fails on any).
  std::size_t RecordOverflow() const { return overflow_.load(); }
  // Waits until the server has run two more cycles: what any client wrote in the cycle under
  // way has reached its destination by then.
  bool WaitCycles();

 private:
  static int Process(jack_nframes_t frames, void* self);
  void ProcessOut(jack_nframes_t frames, jack_nframes_t cycleStart);
  void ProcessIn(jack_nframes_t frames, jack_nframes_t cycleStart);
  void Drain();

  std::string name_;
  jack_client_t* client_ = nullptr;
  jack_port_t* out_ = nullptr;
  jack_port_t* in_ = nullptr;
  bool ok_ = false;
  std::atomic<std::uint64_t> cycles_{0};

  // Sending: messages behind a lock the process callback only tries, clocks as a count.
  mutable std::mutex sendMutex_;
  std::deque<Bytes> outgoing_;
  std::atomic<std::size_t> outgoingCount_{0};
  std::atomic<std::size_t> clocksWanted_{0};
  std::atomic<std::size_t> clocksSent_{0};
  std::vector<std::uint64_t> clockFrames_;  // preallocated; written by the process callback
  std::atomic<std::size_t> unsendable_{0};

  // Recording: the process callback writes {frame, size, bytes} into the ring; the test's
  // thread drains it.
  jack_ringbuffer_t* ring_ = nullptr;
  std::atomic<std::size_t> overflow_{0};
  std::mutex recordMutex_;
  std::vector<Received> recorded_;
};

// The position of a port among the program's input devices (our peers' "out" ports) or output
// devices ("in" ports), as RtMidi numbers them on JACK: the server's port list of that
// direction. -1 when the port is not there. Called before the program runs, whose own ports
// the program leaves out of its lists.
int InputDevicePosition(jack_client_t* client, const std::string& port);
int OutputDevicePosition(jack_client_t* client, const std::string& port);

}  // namespace e2e
