// SPDX-License-Identifier: GPL-2.0-or-later
// The MIDI side of the end-to-end tests: a private JACK dummy server under one fixed name, and
// the tests' own JACK clients that stand for the devices around the program. A peer may send
// (timing clock one per cycle, or whole messages of any length, one per cycle) and may record
// everything that reaches it with its frame time.
#pragma once

#include <jack/jack.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ByteRing.h"
#include "support/JackServer.h"
#include "support/Wait.h"

namespace e2e {

using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

// Polls the condition every few milliseconds until it holds or the timeout passes.
using testsupport::WaitUntil;

// The end-to-end tests' JACK server (tests/support/JackServer.h).
using testsupport::JackServer;

// JACK keeps eight server slots and gives a dead server's slot back only to the same name, so
// every run of the tests uses this one name (and the soak run one of its own).
inline constexpr char kJackServerName[] = "brasquel-e2e";

// The suite's server name: kJackServerName, or BRASQUEL_E2E_JACK_SERVER where it is set (the
// tests of a second checkout run beside the first's under a name of their own).
inline std::string SuiteServerName() {
  const char* name = std::getenv("BRASQUEL_E2E_JACK_SERVER");
  return name != nullptr && *name != '\0' ? name : kJackServerName;
}

// The suite's server as the tests run it: under SuiteServerName(), synchronous, without
// real-time scheduling, 256 frames per cycle.
inline JackServer::Options SuiteServerOptions() {
  JackServer::Options options;
  options.name = SuiteServerName();
  return options;
}

// One order for everything the peers of this process send and receive: a clock takes its
// stamp as it is sent, a message as it is received. A message that a clock caused is received
// after the clock was sent, so its stamp is the larger, however the system times them.
inline std::uint64_t NextStamp() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1) + 1;
}

// One message as a peer received it: its stamp, its frame time on JACK (the cycle's start plus
// its offset; 0 on the ALSA sequencer), its bytes, and on JACK the time of its frame in
// microseconds (JACK's clock, which is Link's) by the reckoning of the cycle it came in: the
// cycle's start and the next one's from jack_get_cycle_times, as a client in that cycle maps a
// time to a frame (0 on the ALSA sequencer).
struct Received {
  std::uint64_t stamp;
  std::uint64_t frame;
  Bytes bytes;
  double timeUs = 0.0;
};

// A device around the program, on either MIDI system: a source ("out", an input device of the
// program) or a destination ("in", an output device), or both.
class MidiPeer {
 public:
  struct Ports {
    bool out = false;
    bool in = false;
  };
  virtual ~MidiPeer() = default;

  virtual bool Ok() const = 0;
  // The device names the program lists for the ports.
  virtual std::string OutPort() const = 0;
  virtual std::string InPort() const = 0;

  // ---- sending -------------------------------------------------------------------------
  // Each message goes out whole as one event, in order.
  virtual void Send(Bytes message) = 0;
  // Adds timing clocks to send, one after another.
  virtual void SendClocks(std::size_t count) = 0;
  // True once everything asked for has been sent.
  virtual bool SendDone() const = 0;
  // The stamps of the clocks sent, in order.
  virtual std::vector<std::uint64_t> ClockStamps() const = 0;
  // The frames the clocks were sent at, in order (on JACK; empty elsewhere).
  virtual std::vector<std::uint64_t> ClockFrames() const { return {}; }
  // Messages the system could not carry at all (dropped, counted here).
  virtual std::size_t Unsendable() const = 0;

  // ---- recording -----------------------------------------------------------------------
  // Everything received so far, oldest first.
  virtual std::vector<Received> Recorded() = 0;
  // Waits until at least count messages have been received.
  virtual bool WaitRecorded(std::size_t count, std::chrono::milliseconds timeout = 10s) = 0;
  // Bytes that were lost on the way into the record (the test fails on any).
  virtual std::size_t RecordOverflow() const = 0;
  // Waits until everything sent to this peer so far has been recorded.
  virtual bool WaitDelivered() = 0;
  // What the peer saw of the MIDI system, for a failure's message: its cycles, the xruns the
  // server reported and whether the server shut it out. Empty where there is nothing to say.
  virtual std::string Health() const { return {}; }
};

class JackPeer : public MidiPeer {
 public:
  // Opens the client and registers its ports; Ok() tells whether that worked.
  JackPeer(const std::string& name, Ports ports);
  ~JackPeer() override;
  JackPeer(const JackPeer&) = delete;
  JackPeer& operator=(const JackPeer&) = delete;

  bool Ok() const override { return ok_; }
  std::string OutPort() const override { return name_ + ":out"; }
  std::string InPort() const override { return name_ + ":in"; }
  jack_client_t* Client() const { return client_; }

  // One message per cycle, at the cycle's last frame.
  void Send(Bytes message) override;
  // One clock per cycle, at the cycle's first frame, or `ClockOffset` frames into it.
  void SendClocks(std::size_t count) override;
  // Where in a cycle the clocks go (the last frame when the cycle is shorter); set before they
  // are sent.
  void SetClockOffset(jack_nframes_t offset) { clockOffset_.store(offset); }
  bool SendDone() const override;
  std::vector<std::uint64_t> ClockStamps() const override;
  std::vector<std::uint64_t> ClockFrames() const override;
  // Messages the port had no room for are sent again next cycle until they fit; one larger
  // than the whole port buffer never fits and is counted here instead.
  std::size_t Unsendable() const override { return unsendable_.load(); }

  std::vector<Received> Recorded() override;
  bool WaitRecorded(std::size_t count, std::chrono::milliseconds timeout = 10s) override;
  // Bytes that did not fit the recording ring.
  std::size_t RecordOverflow() const override { return overflow_.load(); }
  // Waits until the server has run two more cycles: what any client wrote in the cycle under
  // way has reached its destination by then. A synchronous server that waits for a client
  // which died without closing runs no cycle for 10 s (docs/RELIABILITY.md), so the wait allows
  // 30 s; a wait of more than a second is said on stderr with what the server reported
  // meanwhile, so that a stall is seen where it happens and not only as a late failure.
  bool WaitDelivered() override;
  std::string Health() const override;
  std::uint64_t Cycles() const { return cycles_.load(); }
  std::uint64_t Xruns() const { return xruns_.load(); }

 private:
  static int Process(jack_nframes_t frames, void* self);
  static int Xrun(void* self);
  static void Shutdown(jack_status_t code, const char* reason, void* self);
  void ProcessOut(jack_nframes_t frames, jack_nframes_t cycleStart);
  void ProcessIn(jack_nframes_t frames, jack_nframes_t cycleStart);
  void Drain();

  std::string name_;
  jack_client_t* client_ = nullptr;
  jack_port_t* out_ = nullptr;
  jack_port_t* in_ = nullptr;
  bool ok_ = false;
  std::atomic<std::uint64_t> cycles_{0};
  std::atomic<std::uint64_t> xruns_{0};
  // The longest xrun the server reported, in microseconds (its late cycle's delay).
  std::atomic<std::uint64_t> longestXrunUs_{0};
  // Set once the server has shut this client out (zombified it, or gone away); then no more
  // cycles come to it.
  std::atomic<bool> shutOut_{false};
  mutable std::mutex shutdownMutex_;
  std::string shutdownReason_;

  // Sending: messages behind a lock the process callback only tries, clocks as a count.
  mutable std::mutex sendMutex_;
  std::deque<Bytes> outgoing_;
  std::atomic<std::size_t> outgoingCount_{0};
  std::atomic<std::size_t> clocksWanted_{0};
  std::atomic<std::size_t> clocksSent_{0};
  std::atomic<jack_nframes_t> clockOffset_{0};
  std::vector<std::uint64_t> clockStamps_;  // preallocated; written by the process callback
  std::vector<std::uint64_t> clockFrames_;  // the same
  std::atomic<std::size_t> unsendable_{0};

  // Recording: the process callback writes {frame, size, bytes} into the ring; the test's
  // thread drains it.
  std::unique_ptr<plat::TByteRing> ring_;
  std::atomic<std::size_t> overflow_{0};
  std::mutex recordMutex_;
  std::vector<Received> recorded_;
};

// A device in a process of its own (tests/e2e/PeerProcess.cpp), so that it can be killed for
// real: a clock source ("clock", port "NAME:out") or a sink that counts what reaches it
// ("sink", port "NAME:in"). Its output (the counts) goes to a file.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts the peer and waits until its port is up: empty, or why not.
  std::string Start(const std::string& binary, const std::string& name,
                    const std::vector<std::string>& args, const std::string& output);
  // SIGKILL and wait: the client leaves without a word to the server.
  void Kill();
  // SIGTERM and wait.
  void Stop();
  bool Running() const { return pid_ > 0; }
  // What a sink has received so far (its last count line).
  std::size_t Received() const;

 private:
  pid_t pid_ = 0;
  std::string output_;
};

// The position of a port among the program's input devices (our peers' "out" ports) or output
// devices ("in" ports), as RtMidi numbers them on JACK: the server's port list of that
// direction. -1 when the port is not there. Called before the program runs, whose own ports
// the program leaves out of its lists.
int InputDevicePosition(jack_client_t* client, const std::string& port);
int OutputDevicePosition(jack_client_t* client, const std::string& port);

}  // namespace e2e
