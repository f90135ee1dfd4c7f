// SPDX-License-Identifier: GPL-2.0-or-later
// bench_link_frames: where bare JACK clients with Ableton Link put each beat of a Link session
// in JACK's frames, the floor for the program's Link beat source. Each peer is a process of its
// own (this program, started again with --peer=MODE), a JACK client whose process callback
// captures Link's audio session state and writes a note at each beat's frame:
//   frame = (timeAtBeat(b) - current_usecs) * nframes / (next_usecs - current_usecs)
// from jack_get_cycle_times (Link's clock is JACK's, CLOCK_MONOTONIC_RAW). A recorder of the
// bench stamps what arrives with its frame. Per period (64, 256, 1,024 frames at 48 kHz, a
// private dummy server):
//   follow  two bare followers: does each beat land on the same frame in both (+-1)?
//   ours    a bare follower beside one that decides by the beat source's arithmetic
//           (midi/realtime/LinkBeats.h): the same frames as the floor?
//   lead    a leader that, at each beat clock of a clock the bench plays (an exact 1,111 frames
//           between clocks), forces the session's beat at that clock's time with the clock's
//           tempo and writes its own note at the clock's frame, and a bare follower: does the
//           follower's beat land on the leader's?
// and the real program (its binary, on an X server of the bench's own) beside a bare follower,
// the floor:
//   program the program following the session ("Stand alone !" clicked, Link on in its settings
//           file): does each of its notes land on the floor's note's frame (+-1), every beat,
//           none lost, none doubled?
//   change  the same while the bench's own Link moves the session's tempo every 1.5 s (133 and
//           150 BPM in turn): from one Link broadcast (50 ms) and one cycle after each change on,
//           is each note on the floor's frame? (The floor hears the change as the program does.)
//   plead   the program leading the session from the bench's clock ("Clock leads Link"): does
//           the floor's note (the session's beat) land on the program's beat note (+-1), and is
//           the session's tempo within 0.1 BPM of the clock's?
// Link is on only in a network namespace with loopback alone up: run it through
// tests/support/link-netns.sh (as root), inside /work/tools/isolated on a shared machine:
//   tests/support/link-netns.sh build/bench/bench_link_frames [--seconds=20] [--pairs=lead,plead]
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <unistd.h>

#include <ableton/Link.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "midi/realtime/LinkBeats.h"
#include "support/JackServer.h"
#include "support/LinkNetwork.h"
#include "support/Spawn.h"
#include "support/Wait.h"
// Xlib last: its macros clash with other headers.
#include "PrivateDisplay.h"
#include "e2e/ProgramRig.h"

namespace {

using std::chrono::microseconds;

constexpr char kServerName[] = "brasquel-bench-link";
constexpr double kQuantum = 4.0;
constexpr double kFollowBpm = 133.0;          // 21,654.1 frames a beat: beats between frames
constexpr std::uint64_t kClockFrames = 1111;  // the lead's clock: 107.99 BPM
constexpr std::uint8_t kNote[3] = {0x90, 60, 100};

const char* OptionValue(int argc, char** argv, std::string_view prefix) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).substr(0, prefix.size()) == prefix)
      return argv[i] + prefix.size();
  }
  return nullptr;
}

// ---- the peers: one process each ---------------------------------------------------------

// What the cycle's times say about a moment of it: its offset in frames, to the nearest frame
// as the program's JACK backend places a due time, within the cycle (a beat a hair before the
// cycle's first frame, which the previous cycle did not reach, at its first).
jack_nframes_t FrameOf(double us, jack_time_t current, jack_time_t next, jack_nframes_t frames) {
  const double offset =
      (us - static_cast<double>(current)) * frames / static_cast<double>(next - current);
  return static_cast<jack_nframes_t>(std::clamp(std::round(offset), 0.0, frames - 1.0));
}

class Peer {
 public:
  enum class Mode { kFollowBare, kFollowOurs, kLead };

  Peer(Mode mode, const char* name) : mode_(mode), link_(120.0) {
    client_ = jack_client_open(name, JackNoStartServer, nullptr);
    if (client_ == nullptr) return;
    out_ = jack_port_register(client_, "beat", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (mode_ == Mode::kLead)
      in_ = jack_port_register(client_, "clock", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    TLinkGrid::ForDivider(3, static_cast<std::int32_t>(kQuantum), grid_);
    jack_set_process_callback(client_, &Peer::OnProcess, this);
  }
  ~Peer() {
    if (client_ != nullptr) jack_client_close(client_);
    link_.enable(false);
  }
  // Link on (where the namespace allows it) and the client active; the reason when not.
  std::string Start() {
    if (client_ == nullptr) return "no JACK client";
    const std::string refusal = testsupport::TurnLinkOn(link_);
    if (!refusal.empty()) return refusal;
    return jack_activate(client_) == 0 ? "" : "the client did not activate";
  }

 private:
  static int OnProcess(jack_nframes_t frames, void* arg) {
    static_cast<Peer*>(arg)->Process(frames);
    return 0;
  }

  void Process(jack_nframes_t frames) {
    void* out = jack_port_get_buffer(out_, frames);
    jack_midi_clear_buffer(out);
    jack_nframes_t currentFrames = 0;
    jack_time_t current = 0;
    jack_time_t next = 0;
    float periodUs = 0;
    if (jack_get_cycle_times(client_, &currentFrames, &current, &next, &periodUs) != 0 ||
        next <= current) {
      return;
    }
    auto session = link_.captureAudioSessionState();
    switch (mode_) {
      case Mode::kFollowBare:
        FollowBare(session, out, frames, current, next);
        break;
      case Mode::kFollowOurs:
        FollowOurs(session, out, frames, current, next);
        break;
      case Mode::kLead:
        Lead(session, out, frames, current, next);
        break;
    }
  }

  // Every whole beat from the cycle's first moment to its end; a beat within half a beat of the
  // last one written is the same beat seen again across the cycles' seam (their times are
  // estimates and need not meet) or renumbered by a joining peer.
  void FollowBare(const ableton::Link::SessionState& session, void* out, jack_nframes_t frames,
                  jack_time_t current, jack_time_t next) {
    const double end = session.beatAtTime(microseconds(next), kQuantum);
    const double halfBeatUs = 30e6 / session.tempo();
    for (double b = std::ceil(session.beatAtTime(microseconds(current), kQuantum)); b < end;
         b += 1.0) {
      const auto us = static_cast<double>(session.timeAtBeat(b, kQuantum).count());
      if (lastUs_ != 0.0 && us - lastUs_ < halfBeatUs) continue;
      jack_midi_event_write(out, FrameOf(us, current, next, frames), kNote, 3);
      lastUs_ = us;
    }
  }

  // The beat source's arithmetic on the same capture: the session's beat at the cycle's first
  // moment and its tempo, the window the cycle's times.
  void FollowOurs(const ableton::Link::SessionState& session, void* out, jack_nframes_t frames,
                  jack_time_t current, jack_time_t next) {
    const std::int64_t startNs = static_cast<std::int64_t>(current) * 1000;
    const TLinkTimeline timeline{session.tempo(), startNs,
                                 session.beatAtTime(microseconds(current), kQuantum)};
    beats_.Open(timeline, grid_, 0, {}, startNs, static_cast<std::int64_t>(next) * 1000);
    TLinkBeats::TNote note;
    while (beats_.Next(note)) {
      jack_midi_event_write(
          out, FrameOf(static_cast<double>(note.timeNs) / 1000.0, current, next, frames), kNote, 3);
    }
  }

  // At each beat clock (the first of every 24), the session's beat is forced at the clock's time
  // with the clock's tempo, and the lead's own note goes with the clock.
  void Lead(ableton::Link::SessionState& session, void* out, jack_nframes_t frames,
            jack_time_t current, jack_time_t next) {
    void* in = jack_port_get_buffer(in_, frames);
    bool forced = false;
    for (std::uint32_t i = 0, n = jack_midi_get_event_count(in); i < n; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, in, i) != 0 || event.size != 1 || event.buffer[0] != 0xF8)
        continue;
      if (clocks_++ % 24 != 0) continue;
      const double us =
          static_cast<double>(current) + event.time * static_cast<double>(next - current) / frames;
      const double intervalNs = lastBeatUs_ == 0.0 ? 0.0 : (us - lastBeatUs_) * 1000.0 / 24.0;
      const microseconds at(std::llround(us));
      const TLinkForce force = LinkLeadForce(session.beatAtTime(at, kQuantum), session.tempo(),
                                             grid_, intervalNs, lastBeatUs_ == 0.0);
      session.setTempo(force.bpm, at);
      session.forceBeatAtTime(force.beat, at, kQuantum);
      lastBeatUs_ = us;
      forced = true;
      jack_midi_event_write(out, event.time, kNote, 3);
    }
    if (forced) link_.commitAudioSessionState(session);
  }

  const Mode mode_;
  ableton::Link link_;
  jack_client_t* client_ = nullptr;
  jack_port_t* out_ = nullptr;
  jack_port_t* in_ = nullptr;
  TLinkGrid grid_;
  // The process thread's own.
  double lastUs_ = 0.0;
  TLinkBeats beats_;
  std::uint64_t clocks_ = 0;
  double lastBeatUs_ = 0.0;
};

int RunPeer(const std::string& mode, const char* name) {
  const Peer::Mode m = mode == "lead"          ? Peer::Mode::kLead
                       : mode == "follow-ours" ? Peer::Mode::kFollowOurs
                                               : Peer::Mode::kFollowBare;
  // SIGTERM ends the peer: blocked here, before JACK's and Link's threads, and waited for.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  Peer peer(m, name);
  const std::string problem = peer.Start();
  if (!problem.empty()) {
    std::fprintf(stderr, "peer %s: %s\n", name, problem.c_str());
    return 1;
  }
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

// ---- the bench's own clients ------------------------------------------------------------

// A client of the bench's own that stands on JACK's process cycle.
class BenchClient {
 public:
  explicit BenchClient(const char* name) {
    client_ = jack_client_open(name, JackNoStartServer, nullptr);
  }
  virtual ~BenchClient() = default;
  BenchClient(const BenchClient&) = delete;
  BenchClient& operator=(const BenchClient&) = delete;
  bool Ok() const { return active_; }
  jack_client_t* Client() const { return client_; }

 protected:
  // Each kind closes its client in its own destructor: a cycle may run until the close returns,
  // and it calls into the kind.
  void Close() {
    if (client_ != nullptr) jack_client_close(client_);
    client_ = nullptr;
  }
  void Activate() {
    jack_set_process_callback(client_, &BenchClient::OnProcess, this);
    active_ = jack_activate(client_) == 0;
  }
  virtual void Process(jack_nframes_t frames, std::uint64_t first) = 0;

 private:
  static int OnProcess(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<BenchClient*>(arg);
    self->Process(frames, jack_last_frame_time(self->client_));
    return 0;
  }
  jack_client_t* client_ = nullptr;
  bool active_ = false;
};

// Frames kept, each list: far more beats than a run has.
constexpr std::size_t kMostStamps = 1 << 16;

// A list of frames the process thread fills and the bench reads after it has stopped filling.
class FrameList {
 public:
  FrameList() : frames_(std::make_unique<std::array<std::uint64_t, kMostStamps>>()) {}
  void Add(std::uint64_t frame) {
    const std::size_t at = count_.load(std::memory_order_relaxed);
    if (at == kMostStamps) return;
    (*frames_)[at] = frame;
    count_.store(at + 1, std::memory_order_release);
  }
  void Clear() { count_.store(0); }
  std::vector<std::uint64_t> Frames() const {
    return {frames_->begin(), frames_->begin() + count_.load(std::memory_order_acquire)};
  }

 private:
  std::unique_ptr<std::array<std::uint64_t, kMostStamps>> frames_;
  std::atomic<std::size_t> count_{0};
};

// Stamps every event on its two inputs with its frame; counts the server's xruns. A client of
// its own, apart from the clock: one client both feeding the leader and recording it would
// close a loop in JACK's graph, which JACK breaks with a cycle's delay.
class Recorder final : public BenchClient {
 public:
  Recorder() : BenchClient("bench-recorder") {
    if (Client() == nullptr) return;
    for (int i = 0; i < 2; ++i) {
      const std::string name = "in-" + std::to_string(i);
      in_[i] =
          jack_port_register(Client(), name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    }
    jack_set_xrun_callback(Client(), &Recorder::OnXrun, this);
    Activate();
  }
  ~Recorder() override { Close(); }
  void Record(bool on) {
    if (on) {
      for (FrameList& list : stamps_) list.Clear();
      xruns_.store(0);
    }
    recording_.store(on);
  }
  std::vector<std::uint64_t> Stamps(int input) const { return stamps_[input].Frames(); }
  int Xruns() const { return xruns_.load(); }

 private:
  static int OnXrun(void* arg) {
    static_cast<Recorder*>(arg)->xruns_.fetch_add(1);
    return 0;
  }
  void Process(jack_nframes_t frames, std::uint64_t first) override {
    const bool recording = recording_.load();
    for (int i = 0; i < 2; ++i) {
      void* buffer = jack_port_get_buffer(in_[i], frames);
      for (std::uint32_t e = 0, n = jack_midi_get_event_count(buffer); e < n; ++e) {
        jack_midi_event_t event;
        if (recording && jack_midi_event_get(&event, buffer, e) == 0)
          stamps_[i].Add(first + event.time);
      }
    }
  }

  std::array<jack_port_t*, 2> in_{};
  std::array<FrameList, 2> stamps_;
  std::atomic<bool> recording_{false};
  std::atomic<int> xruns_{0};
};

// The leader's MIDI clock: a clock every kClockFrames frames exactly. Where the server skipped
// a cycle, the clocks it would have held are not sent (the leader counts what it gets).
class ClockSource final : public BenchClient {
 public:
  ClockSource() : BenchClient("bench-clock") {
    if (Client() == nullptr) return;
    out_ = jack_port_register(Client(), "clock", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    Activate();
  }
  ~ClockSource() override { Close(); }
  void Play() { playing_.store(true); }

 private:
  void Process(jack_nframes_t frames, std::uint64_t first) override {
    void* out = jack_port_get_buffer(out_, frames);
    jack_midi_clear_buffer(out);
    if (!playing_.load()) return;
    if (next_ == 0) next_ = first;
    static constexpr std::uint8_t kTick = 0xF8;
    for (; next_ < first + frames; next_ += kClockFrames) {
      if (next_ >= first)
        jack_midi_event_write(out, static_cast<jack_nframes_t>(next_ - first), &kTick, 1);
    }
  }

  jack_port_t* out_ = nullptr;
  std::atomic<bool> playing_{false};
  // The process thread's own.
  std::uint64_t next_ = 0;
};

// ---- comparing ----------------------------------------------------------------------------

struct Comparison {
  std::map<long, int> offsets;  // b's frame minus a's, per beat matched within half a beat
  int unmatchedA = 0;
  int unmatchedB = 0;
};

Comparison Compare(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b,
                   double halfBeatFrames) {
  Comparison c;
  std::size_t j = 0;
  std::vector<bool> used(b.size(), false);
  for (const std::uint64_t frame : a) {
    while (j < b.size() && static_cast<double>(b[j]) < static_cast<double>(frame) - halfBeatFrames)
      ++j;
    if (j < b.size() &&
        std::abs(static_cast<double>(b[j]) - static_cast<double>(frame)) < halfBeatFrames) {
      ++c.offsets[static_cast<long>(b[j]) - static_cast<long>(frame)];
      used[j] = true;
      ++j;
    } else {
      ++c.unmatchedA;
    }
  }
  for (const bool u : used) c.unmatchedB += u ? 0 : 1;
  return c;
}

struct Row {
  std::string pair;
  std::uint32_t period = 0;
  Comparison comparison;
  int notesA = 0;
  int notesB = 0;
  int xruns = 0;
  // Notes left out of the comparison (within a broadcast and a cycle of a tempo change).
  int apart = 0;
  // What else the row says (the session's tempo against the clock's), and whether that holds.
  std::string extra;
  bool extraOk = true;
};

void PrintRow(const Row& row) {
  int within = 0;
  int total = 0;
  long worst = 0;
  std::string spread;
  for (const auto& [offset, n] : row.comparison.offsets) {
    total += n;
    if (std::abs(offset) <= 1) within += n;
    worst = std::max(worst, std::abs(offset));
    spread += (spread.empty() ? "" : " ") + std::to_string(offset) + ":" + std::to_string(n);
  }
  std::printf("%-8s %6u %7d %7d %8d %8d %7ld %6d %6d %s  {%s}%s%s\n", row.pair.c_str(), row.period,
              row.notesA, row.notesB, total, within, worst, row.xruns, row.apart,
              total > 0 && within == total && row.comparison.unmatchedA == 0 &&
                      row.comparison.unmatchedB == 0 && row.extraOk
                  ? "PASS"
                  : "FAIL",
              spread.c_str(), row.extra.empty() ? "" : "  ", row.extra.c_str());
}

// Starts this program again as a peer; its pid, or 0.
pid_t StartPeer(const char* self, const char* mode, const char* name, const std::string& log) {
  testsupport::SpawnRequest request;
  request.path = self;
  request.argv = {self, std::string("--peer=") + mode, std::string("--name=") + name};
  request.env = testsupport::CurrentEnvironment();
  request.output = log;
  const pid_t pid = testsupport::Spawn(request);
  return pid > 0 ? pid : 0;
}

bool PortExists(jack_client_t* client, const std::string& name) {
  jack_port_t* port = jack_port_by_name(client, name.c_str());
  return port != nullptr;
}

// The private server of one row, at `period` frames; false, and why on stderr, when it does not
// start.
bool StartServer(testsupport::JackServer& server, std::uint32_t period) {
  testsupport::JackServer::Options options;
  options.name = kServerName;
  options.period = period;
  options.realtime = true;
  options.sync = false;
  options.clientTimeoutMs = 0;
  options.attempts = 3;
  if (const std::string problem = server.Start(options); !problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return false;
  }
  return true;
}

// The bench's own clients and its own Link (a third peer that plays nothing, to see the other
// two join and to set the session's tempo), on the row's server; false, and why on stderr.
bool StartBenchPeers(const Recorder& recorder, const ClockSource& clock, ableton::Link& link) {
  if (!recorder.Ok() || !clock.Ok()) {
    std::fprintf(stderr, "the bench's clients did not start\n");
    return false;
  }
  if (const std::string refusal = testsupport::TurnLinkOn(link); !refusal.empty()) {
    std::fprintf(stderr, "%s\n", refusal.c_str());
    return false;
  }
  return true;
}

// The session at `bpm` from now on, whichever peer founded it; the moment, on Link's clock.
std::chrono::microseconds SetSessionTempo(ableton::Link& link, double bpm) {
  auto session = link.captureAppSessionState();
  const auto at = link.clock().micros();
  session.setTempo(bpm, at);
  link.commitAppSessionState(session);
  return at;
}

void Pause(std::chrono::steady_clock::duration span, std::chrono::milliseconds step) {
  const auto until = std::chrono::steady_clock::now() + span;
  testsupport::WaitUntil([&] { return std::chrono::steady_clock::now() >= until; },
                         span + std::chrono::seconds(1), step);
}

// The row's figures from the notes of `a` and `b`. The last beat recorded may be in one list
// and not the other: both end where the shorter one does, but with `lostAtEnd`, never more than
// a beat before the longer, so that notes one side stopped sending count as lost.
void ScoreRow(Row& row, const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b,
              double beatFrames, bool lostAtEnd) {
  const std::uint64_t lastA = a.empty() ? 0 : a.back();
  const std::uint64_t lastB = b.empty() ? 0 : b.back();
  std::uint64_t stop = std::min(lastA, lastB);
  if (lostAtEnd && static_cast<double>(std::max(lastA, lastB) - stop) > 1.5 * beatFrames) {
    stop = std::max(lastA, lastB);
  }
  const auto upToStop = [&](const std::vector<std::uint64_t>& list) {
    std::vector<std::uint64_t> kept;
    for (const std::uint64_t f : list)
      if (f <= stop + static_cast<std::uint64_t>(beatFrames / 2)) kept.push_back(f);
    return kept;
  };
  const std::vector<std::uint64_t> x = upToStop(a);
  const std::vector<std::uint64_t> y = upToStop(b);
  row.notesA = static_cast<int>(x.size());
  row.notesB = static_cast<int>(y.size());
  row.comparison = Compare(x, y, beatFrames / 2);
}

// One scenario on one period: the two peers started, joined into one session with the bench's
// own Link, recorded for `seconds`, ended.
bool RunScenario(const char* self, const std::string& scenario, std::uint32_t period, int seconds,
                 Row& row) {
  row.pair = scenario;
  row.period = period;
  testsupport::JackServer server;
  if (!StartServer(server, period)) return false;
  Recorder recorder;
  ClockSource clock;
  ableton::Link link(kFollowBpm);
  if (!StartBenchPeers(recorder, clock, link)) return false;
  const bool lead = scenario == "lead";
  const char* modeA = lead ? "lead" : "follow-bare";
  const char* modeB = scenario == "ours" ? "follow-ours" : "follow-bare";
  const std::string logDir = "/tmp/";
  pid_t a = StartPeer(self, modeA, "peer-a", logDir + "bench-link-peer-a.log");
  pid_t b = StartPeer(self, modeB, "peer-b", logDir + "bench-link-peer-b.log");
  const bool up = a != 0 && b != 0 && testsupport::WaitUntil([&] {
                    return PortExists(recorder.Client(), "peer-a:beat") &&
                           PortExists(recorder.Client(), "peer-b:beat") && link.numPeers() == 2;
                  });
  bool ok = up;
  if (!up) {
    std::fprintf(stderr, "the peers did not join (see %sbench-link-peer-*.log): %zu peers\n",
                 logDir.c_str(), link.numPeers());
  } else {
    jack_connect(recorder.Client(), "peer-a:beat", "bench-recorder:in-0");
    jack_connect(recorder.Client(), "peer-b:beat", "bench-recorder:in-1");
    if (lead) {
      jack_connect(clock.Client(), "bench-clock:clock", "peer-a:clock");
      clock.Play();
    } else {
      SetSessionTempo(link, kFollowBpm);
    }
    // Two seconds to settle (the tempo travelling, the leader's first forces), then recorded.
    Pause(std::chrono::seconds(2), std::chrono::milliseconds(50));
    recorder.Record(true);
    Pause(std::chrono::seconds(seconds), std::chrono::milliseconds(50));
    recorder.Record(false);
    const double beatFrames = lead ? 24.0 * kClockFrames : 48000.0 * 60.0 / kFollowBpm;
    ScoreRow(row, recorder.Stamps(0), recorder.Stamps(1), beatFrames, false);
    row.xruns = recorder.Xruns();
  }
  testsupport::EndProcess(a, SIGTERM);
  testsupport::EndProcess(b, SIGTERM);
  link.enable(false);
  return ok;
}

// ---- the real program beside the floor ----------------------------------------------------

constexpr char kProgram[] = BRASQUEL_BINARY;
constexpr int kWindowHeight = 700;
// "Stand alone !": 20 pixels in, 38 above the window's bottom (app/MainForm.cpp's strip).
constexpr int kStandAloneFromBottom = 38;
// A tempo change reaches a peer within one of Link's broadcasts.
constexpr double kBroadcastUs = 50'000.0;
constexpr auto kTempoEvery = std::chrono::milliseconds(1500);

// Ends the program by its window's close, as a user does; SIGTERM where that does not.
void EndProgram(e2e::Program& program) {
  e2e::XSession screen;
  if (screen.Connected()) {
    if (const std::optional<Window> window = screen.MainWindow(program.Pid())) {
      screen.Close(*window);
      if (program.WaitExit(std::chrono::seconds(10))) return;
    }
  }
  program.Terminate();
}

// The program beside a bare follower: following ("program", "change") or leading ("plead").
bool RunProgramScenario(const char* self, const std::string& scenario, std::uint32_t period,
                        int seconds, Row& row) {
  row.pair = scenario;
  row.period = period;
  const bool lead = scenario == "plead";
  testsupport::JackServer server;
  if (!StartServer(server, period)) return false;
  Recorder recorder;
  ClockSource clock;
  ableton::Link link(kFollowBpm);
  if (!StartBenchPeers(recorder, clock, link)) return false;
  const std::string logDir = "/tmp/";
  pid_t a = StartPeer(self, "follow-bare", "peer-a", logDir + "bench-link-peer-a.log");
  std::string dir = logDir + "bench-link-program-XXXXXX";
  bool ok = a != 0 && mkdtemp(dir.data()) != nullptr &&
            testsupport::WaitUntil([&] { return PortExists(recorder.Client(), "peer-a:beat"); });
  e2e::Program program;
  if (ok) {
    const int input = jackbench::ListIndex(recorder.Client(), "bench-clock:clock", true);
    const int output = jackbench::ListIndex(recorder.Client(), "bench-recorder:in-1", false);
    std::ofstream ini(dir + "/tonvik.ini", std::ios::binary);
    ini << "[POSITION]\nPOS_LEFT=0\nPOS_TOP=0\n[SIZE]\nWIDTH=1024\nHEIGHT=" << kWindowHeight
        << "\nMINIMIZED=INACTIVE\n[MIDI]\nINPUT=" << input << "\nOUTPUT=" << output
        << "\n[LINK]\nENABLED=1\nLEAD=" << (lead ? 1 : 0) << "\nQUANTUM=4\nSTARTSTOP=0\n";
    ini.close();
    ok = input >= 0 && output >= 0 &&
         program.Start(kProgram, dir, dir + "/stderr.txt", {}).empty() &&
         testsupport::WaitUntil(
             [&] {
               jack_port_t* in = jack_port_by_name(recorder.Client(), "bench-recorder:in-1");
               return link.numPeers() == 2 && in != nullptr && jack_port_connected(in) > 0;
             },
             std::chrono::seconds(30));
  }
  if (!ok) {
    std::fprintf(stderr,
                 "the program or the floor did not join (see %s and %sbench-link-peer-a.log)\n",
                 dir.c_str(), logDir.c_str());
  } else {
    jack_connect(recorder.Client(), "peer-a:beat", "bench-recorder:in-0");
    if (lead) {
      clock.Play();
    } else {
      SetSessionTempo(link, kFollowBpm);
      // "Stand alone !", once the window has the settings' size (a second after it shows).
      e2e::XSession screen;
      std::optional<Window> window;
      ok = screen.Connected() && testsupport::WaitUntil([&] {
             window = screen.MainWindow(program.Pid());
             return window && screen.GeometryOf(*window).height == kWindowHeight;
           });
      ok = ok && e2e::Xdotool("mousemove --window " + std::to_string(*window) + " 20 " +
                              std::to_string(kWindowHeight - kStandAloneFromBottom) + " click 1");
      if (!ok) std::fprintf(stderr, "the program's window could not be clicked\n");
    }
  }
  if (ok) {
    Pause(std::chrono::seconds(2), std::chrono::milliseconds(50));
    recorder.Record(true);
    // The tempo changes, each at its moment on Link's clock, which is JACK's.
    std::vector<double> changesUs;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto nextChange = std::chrono::steady_clock::now() + kTempoEvery;
    double bpm = kFollowBpm;
    while (std::chrono::steady_clock::now() < end) {
      const auto until = scenario == "change" ? std::min(nextChange, end) : end;
      testsupport::WaitUntil([&] { return std::chrono::steady_clock::now() >= until; },
                             std::chrono::seconds(seconds + 1), std::chrono::milliseconds(5));
      if (scenario == "change" && std::chrono::steady_clock::now() < end) {
        bpm = bpm == kFollowBpm ? 150.0 : kFollowBpm;
        changesUs.push_back(static_cast<double>(SetSessionTempo(link, bpm).count()));
        nextChange += kTempoEvery;
      }
    }
    recorder.Record(false);
    if (lead) {
      const double clockBpm = 60.0 * 48000.0 / (24.0 * kClockFrames);
      const double sessionBpm = link.captureAppSessionState().tempo();
      char text[96];
      std::snprintf(text, sizeof text, "session %.3f BPM, clock %.3f BPM", sessionBpm, clockBpm);
      row.extra = text;
      row.extraOk = std::abs(sessionBpm - clockBpm) <= 0.1;
    }
    const double beatFrames = lead ? 24.0 * kClockFrames : 48000.0 * 60.0 / kFollowBpm;
    // a: the leader's notes (the program's, leading), else the floor's; b: the other.
    std::vector<std::uint64_t> first = recorder.Stamps(lead ? 1 : 0);
    std::vector<std::uint64_t> second = recorder.Stamps(lead ? 0 : 1);
    // Within a broadcast and a cycle of a change, the two may hear it in different cycles.
    const auto near = [&](std::uint64_t frame) {
      const double us = static_cast<double>(
          jack_frames_to_time(recorder.Client(), static_cast<jack_nframes_t>(frame)));
      for (const double change : changesUs) {
        if (us >= change && us < change + kBroadcastUs + period * 1e6 / 48000.0) return true;
      }
      return false;
    };
    const auto drop = [&](std::vector<std::uint64_t>& list) {
      const std::size_t before = list.size();
      std::erase_if(list, near);
      row.apart += static_cast<int>(before - list.size());
    };
    drop(first);
    drop(second);
    // Notes the program stopped sending count as lost.
    ScoreRow(row, first, second, beatFrames, true);
    row.xruns = recorder.Xruns();
  }
  EndProgram(program);
  testsupport::EndProcess(a, SIGTERM);
  link.enable(false);
  if (ok) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* mode = OptionValue(argc, argv, "--peer=")) {
    const char* name = OptionValue(argc, argv, "--name=");
    return RunPeer(mode, name != nullptr ? name : "peer");
  }
  const std::string refusal = testsupport::LinkNetworkRefusal();
  if (!refusal.empty()) {
    std::fprintf(stderr, "bench_link_frames: %s\n", refusal.c_str());
    return 1;
  }
  const char* secondsText = OptionValue(argc, argv, "--seconds=");
  const int seconds = secondsText != nullptr ? std::max(1, std::atoi(secondsText)) : 20;
  // --pairs=program,plead: those rows alone.
  const char* pairs = OptionValue(argc, argv, "--pairs=");
  std::printf(
      "bench_link_frames: %d s a row, 48 kHz dummy server; follow/ours at %.0f BPM, lead "
      "clock %llu frames a clock\n",
      seconds, kFollowBpm, static_cast<unsigned long long>(kClockFrames));
  std::printf(
      "(lead: a = the leader's notes, at its beat clocks' frames; b = the follower's; "
      "offset = b - a)\n");
  std::printf(
      "(program, change: a = the floor's notes, b = the program's; plead: a = the program's beat "
      "notes, b = the floor's)\n");
  std::printf("%-8s %6s %7s %7s %8s %8s %7s %6s %6s %s  {offset:count}\n", "pair", "frames", "a",
              "b", "matched", "+-1", "worst", "xruns", "apart", "target");
  // The program's window, for the click on "Stand alone !".
  jackbench::PrivateX x;
  const std::string xProblem = x.Start();
  int failures = 0;
  for (const std::uint32_t period : {64u, 256u, 1024u}) {
    for (const char* scenario : {"follow", "ours", "lead", "program", "change", "plead"}) {
      if (pairs != nullptr &&
          ("," + std::string(pairs) + ",").find("," + std::string(scenario) + ",") ==
              std::string::npos) {
        continue;
      }
      Row row;
      const bool program = std::string_view(scenario) == "program" ||
                           std::string_view(scenario) == "change" ||
                           std::string_view(scenario) == "plead";
      if (program && !xProblem.empty()) {
        std::printf("%-8s %6u  not run: %s\n", scenario, period, xProblem.c_str());
        ++failures;
        continue;
      }
      if (!(program ? RunProgramScenario(argv[0], scenario, period, seconds, row)
                    : RunScenario(argv[0], scenario, period, seconds, row))) {
        return 1;
      }
      PrintRow(row);
      std::fflush(stdout);
      const bool within = !row.comparison.offsets.empty() && row.comparison.unmatchedA == 0 &&
                          row.comparison.unmatchedB == 0 && row.extraOk &&
                          std::all_of(row.comparison.offsets.begin(), row.comparison.offsets.end(),
                                      [](const auto& o) { return std::abs(o.first) <= 1; });
      failures += within ? 0 : 1;
    }
  }
  return failures == 0 ? 0 : 2;
}
