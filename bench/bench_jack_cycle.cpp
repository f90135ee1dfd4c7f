// SPDX-License-Identifier: GPL-2.0-or-later
// The real-time part of the JACK process cycle, timed around it, beside a bare pass-through
// client doing the same job in a process of its own.
//
// On a private JACK dummy server (48 kHz; periods 64 and 256; real-time where granted,
// asynchronous as musicians run it):
//
//   Brasquel      in this process, the program's real-time side as the window wires it
//                 (TForm1::CreatePorts): the JACK backend with the beat core on "clock in" and
//                 the relay on "data in 1", each behind the RESYNC trigger's route, the core as
//                 the cycle's clock, "beat out" open, 10 sysex buffers of 200 bytes lent to each
//                 input as the ports lend them. Each cycle's real-time part is timed by a
//                 CycleObserver: CLOCK_MONOTONIC at its Begin and at its End, into an array
//                 made before the run. As the window starts, the log off: the data input's messages
//                 go to the relay alone, none to the window (midiInSetDelivery);
//   bench-source  in this process: a MIDI Start, then a timing clock every 1,000 frames (120
//                 BPM); in the flooded case also the flood of bench/Flood.h (ten times a
//                 cable: notes, controllers, some sysex, a few real-time bytes) on a port of
//                 its own, into "data in 1";
//   bench-sink    in this process: hears "beat out" and the bare client, counts what arrives;
//   bench-bare    the floor, in a process of its own (this program with --bare-client), so that
//                 it is scheduled as a program's process thread is: everything of the same clock
//                 and the same flood, from two inputs, copied to its output at the same frames
//                 in frame order, timed around its process callback's work the same way.
//
// Per period: idle (the clock only), then flooded; p50 / p99 / max in µs of both, the xruns in
// the case's seconds, and PASS or FAIL against the targets: the program's p99 at most three
// times the bare client's, its max under 100 µs. Targets and figures: bench/README.md.
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Flood.h"
#include "JackBench.h"
#include "MachineCounters.h"
#include "Statistics.h"
#include "midi/realtime/BeatCore.h"
#include "midi/realtime/RelayRoute.h"
#include "midi/realtime/ResyncTrigger.h"
#include "platform/MidiService.h"
#include "platform/backends/jack/JackMidiBackend.h"
#include "support/JackServer.h"
#include "support/RoomTestSupport.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using plat::DWORD;
using plat::DWORD_PTR;
using plat::HMIDIIN;
using plat::HMIDIOUT;
using plat::MIDIHDR;
using plat::UINT;

constexpr char kServerName[] = "brasquel-bench-cycle";
constexpr std::uint32_t kRate = testsupport::JackServer::kSampleRate;
constexpr std::uint64_t kFramesPerClock = 1000;  // 120 BPM: 48 clocks a second
// The targets: the program's p99 at most this many times the bare client's, its max under this.
constexpr double kP99Times = 3.0;
constexpr double kMaxUs = 100.0;
// A cycle more than this over its client's median was held up from outside: the holds seen here are
// 10 to 30 µs, a cycle's own slow tail a few µs.
constexpr double kHeldUpUs = 8.0;
// The beat note as the core sends it by default (channel 1, pitch 64, velocity 127).
constexpr std::uint32_t kBeatNote = 0x7F4090;
// As the window's ports lend them (TForm1::CreatePorts).
constexpr std::size_t kSysexBuffers = 10;
constexpr std::size_t kSysexBufferSize = 200;

std::int64_t MonotonicNs() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);  // the vDSO's: no system call
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Times each cycle's real-time part. Begin and End run on the process thread: they store into
// an array made (and its pages touched) before the run, and never allocate, lock or wait. The
// main thread starts and stops recording between cycles' ends.
class CycleTimes final : public plat::jack::CycleObserver {
 public:
  static constexpr std::size_t kMost = 1u << 20;  // 23 minutes at 64 frames

  CycleTimes() : ns_(std::make_unique<std::uint32_t[]>(kMost)) {}  // zeroed: every page touched

  void Begin() noexcept override {
    if (thread_.load(std::memory_order_relaxed) == pthread_t{}) {
      thread_.store(pthread_self(), std::memory_order_relaxed);
    }
    begin_ = MonotonicNs();
  }
  void End() noexcept override {
    const std::int64_t took = MonotonicNs() - begin_;
    if (recording_.load(std::memory_order_acquire)) {
      const std::size_t at = count_.load(std::memory_order_relaxed);
      if (at < kMost) {
        ns_[at] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(took, 0, UINT32_MAX));
        count_.store(at + 1, std::memory_order_release);
      }
    }
    cycles_.fetch_add(1, std::memory_order_release);
  }

  void Record() {
    count_.store(0);
    recording_.store(true, std::memory_order_release);
  }
  // Stops recording and, once the cycle under way has ended, gives the times in ns.
  std::vector<std::uint32_t> Stop() {
    recording_.store(false, std::memory_order_release);
    const std::uint64_t seen = cycles_.load();
    testsupport::WaitUntil([&] { return cycles_.load() >= seen + 2; }, 2s, 1ms);
    const std::size_t n = count_.load(std::memory_order_acquire);
    return {ns_.get(), ns_.get() + n};
  }
  std::uint64_t Cycles() const { return cycles_.load(); }
  // The thread the cycles ran on (known from the first cycle on).
  pthread_t Thread() const { return thread_.load(); }

 private:
  std::unique_ptr<std::uint32_t[]> ns_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> recording_{false};
  std::atomic<std::uint64_t> cycles_{0};
  std::atomic<pthread_t> thread_{};
  std::int64_t begin_ = 0;  // the process thread's own
};

// "SCHED_FIFO 10": how a thread is scheduled.
std::string SchedulingOf(pthread_t thread) {
  if (thread == pthread_t{}) return "unknown (no cycle yet)";
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(thread, &policy, &param) != 0) return "unknown";
  const char* name = policy == SCHED_FIFO    ? "SCHED_FIFO"
                     : policy == SCHED_RR    ? "SCHED_RR"
                     : policy == SCHED_BATCH ? "SCHED_BATCH"
                     : policy == SCHED_IDLE  ? "SCHED_IDLE"
                                             : "SCHED_OTHER";
  return std::string(name) + " " + std::to_string(param.sched_priority);
}

// ---- the floor: the bare pass-through client, in its own process --------------------------------

// Copies both inputs' events to the output at their frames, in frame order (the clock's first
// where two share a frame), timed around that work.
class BareClient {
 public:
  BareClient() {
    jack_status_t status{};
    client_ = jack_client_open("bench-bare", JackNoStartServer, &status);
    if (client_ == nullptr) return;
    clock_ = jack_port_register(client_, "clock", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    data_ = jack_port_register(client_, "data", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, &BareClient::OnProcess, this);
    active_ = jack_activate(client_) == 0;
  }
  ~BareClient() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  bool Ok() const { return active_; }
  CycleTimes& Times() { return times_; }
  std::uint64_t Copied() const { return copied_.load(); }

 private:
  static int OnProcess(jack_nframes_t frames, void* arg) {
    static_cast<BareClient*>(arg)->Process(frames);
    return 0;
  }
  void Process(jack_nframes_t frames) {
    times_.Begin();
    void* clock = jack_port_get_buffer(clock_, frames);
    void* data = jack_port_get_buffer(data_, frames);
    void* out = jack_port_get_buffer(out_, frames);
    jack_midi_clear_buffer(out);
    const std::uint32_t clocks = jack_midi_get_event_count(clock);
    const std::uint32_t datas = jack_midi_get_event_count(data);
    std::uint32_t c = 0, d = 0, copied = 0;
    jack_midi_event_t a{}, b{};
    bool haveA = c < clocks && jack_midi_event_get(&a, clock, c) == 0;
    bool haveB = d < datas && jack_midi_event_get(&b, data, d) == 0;
    while (haveA || haveB) {
      const bool fromClock = haveA && (!haveB || a.time <= b.time);
      const jack_midi_event_t& e = fromClock ? a : b;
      copied += jack_midi_event_write(out, e.time, e.buffer, e.size) == 0 ? 1 : 0;
      if (fromClock) {
        haveA = ++c < clocks && jack_midi_event_get(&a, clock, c) == 0;
      } else {
        haveB = ++d < datas && jack_midi_event_get(&b, data, d) == 0;
      }
    }
    copied_.fetch_add(copied, std::memory_order_relaxed);
    times_.End();
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* clock_ = nullptr;
  jack_port_t* data_ = nullptr;
  jack_port_t* out_ = nullptr;
  bool active_ = false;
  CycleTimes times_;
  std::atomic<std::uint64_t> copied_{0};
};

// The child's side: "ready" once active, then a command a line on stdin: "record" starts the
// times ("ok"), "stop" ends them ("times N copied C scheduling S", then N lines of ns). Ends at
// the end of stdin.
int BareClientMain() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  BareClient bare;
  if (!bare.Ok()) {
    std::printf("error: the bare client did not open on the server\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::strncmp(line, "record", 6) == 0) {
      bare.Times().Record();
      std::printf("ok\n");
    } else if (std::strncmp(line, "stop", 4) == 0) {
      const std::vector<std::uint32_t> ns = bare.Times().Stop();
      std::printf("times %zu copied %llu scheduling %s\n", ns.size(),
                  static_cast<unsigned long long>(bare.Copied()),
                  SchedulingOf(bare.Times().Thread()).c_str());
      for (const std::uint32_t v : ns) std::printf("%u\n", v);
    }
    std::fflush(stdout);
  }
  return 0;
}

// The parent's side of the bare client's process.
class BareProcess {
 public:
  struct Report {
    std::vector<std::uint32_t> ns;
    std::uint64_t copied = 0;
    std::string scheduling;
  };

  ~BareProcess() {
    if (to_ != nullptr) std::fclose(to_);  // the child ends at the end of its stdin
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) {
      const bool ended =
          testsupport::WaitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s, 10ms);
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }

  // Starts it and waits for its client to be active: empty, or why not.
  std::string Start() {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return "no pipe";
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return "no /proc/self/exe";
    char flag[] = "--bare-client";
    char* argv[] = {self, flag, nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      dup2(down[0], STDIN_FILENO);
      dup2(up[1], STDOUT_FILENO);
      execv(self, argv);
      _exit(127);
    }
    close(down[0]);
    close(up[1]);
    if (pid_ < 0) return "fork failed";
    to_ = fdopen(down[1], "w");
    from_ = fdopen(up[0], "r");
    const std::string first = Line();
    return first == "ready" ? std::string{} : "the bare client said: " + first;
  }
  pid_t Pid() const { return pid_; }

  bool Record() {
    Say("record");
    return Line() == "ok";
  }
  Report Stop() {
    Report report;
    Say("stop");
    const std::string head = Line();
    std::size_t n = 0;
    unsigned long long copied = 0;
    char scheduling[64] = {};
    if (std::sscanf(head.c_str(), "times %zu copied %llu scheduling %63[^\n]", &n, &copied,
                    scheduling) < 2) {
      return report;
    }
    report.copied = copied;
    report.scheduling = scheduling;
    report.ns.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      report.ns.push_back(static_cast<std::uint32_t>(std::strtoul(Line().c_str(), nullptr, 10)));
    }
    return report;
  }

 private:
  void Say(const char* command) {
    std::fprintf(to_, "%s\n", command);
    std::fflush(to_);
  }
  std::string Line() {
    char line[256];
    if (from_ == nullptr || std::fgets(line, sizeof line, from_) == nullptr) return "(nothing)";
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// ---- the bench's own clients in this process ----------------------------------------------------

// The clock (a Start, then a clock every 1,000 frames from the first cycle on) and the flood.
class Source {
 public:
  Source() : flood_(kRate, benchflood::kTimesACable * benchflood::kCableBytesPerSecond) {
    jack_status_t status{};
    client_ = jack_client_open("bench-source", JackNoStartServer, &status);
    if (client_ == nullptr) return;
    clock_ = jack_port_register(client_, "clock", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    floodPort_ = jack_port_register(client_, "flood", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, &Source::OnProcess, this);
    active_ = jack_activate(client_) == 0;
  }
  ~Source() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool Ok() const { return active_; }
  jack_client_t* Client() const { return client_; }
  void StartClock() { clockOn_.store(true); }
  void Flood(bool on) {
    if (on) {
      flood_.Start(jack_frame_time(client_) + 4 * jack_get_buffer_size(client_));
    } else {
      flood_.Stop();
    }
  }
  std::uint64_t Clocks() const { return clocks_.load(); }
  const benchflood::TFlood& Flooding() const { return flood_; }

 private:
  static int OnProcess(jack_nframes_t frames, void* arg) {
    static_cast<Source*>(arg)->Process(frames);
    return 0;
  }
  void Process(jack_nframes_t frames) {
    const std::uint64_t first = jack_last_frame_time(client_);
    void* clock = jack_port_get_buffer(clock_, frames);
    void* flood = jack_port_get_buffer(floodPort_, frames);
    jack_midi_clear_buffer(clock);
    jack_midi_clear_buffer(flood);
    if (clockOn_.load(std::memory_order_relaxed)) {
      if (nextClock_ == 0) {
        const unsigned char start = 0xFA;
        jack_midi_event_write(clock, 0, &start, 1);
        nextClock_ = first + 200;
      }
      for (; nextClock_ < first + frames; nextClock_ += kFramesPerClock) {
        const unsigned char tick = 0xF8;
        if (nextClock_ >= first &&
            jack_midi_event_write(clock, static_cast<jack_nframes_t>(nextClock_ - first), &tick,
                                  1) == 0) {
          clocks_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
    flood_.Cycle(first, frames,
                 [flood](std::uint32_t offset, const std::uint8_t* bytes, std::size_t size) {
                   return jack_midi_event_write(flood, offset, bytes, size) == 0;
                 });
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* clock_ = nullptr;
  jack_port_t* floodPort_ = nullptr;
  bool active_ = false;
  std::atomic<bool> clockOn_{false};
  std::atomic<std::uint64_t> clocks_{0};
  std::uint64_t nextClock_ = 0;  // the process thread's own
  benchflood::TFlood flood_;
};

// Hears "beat out" and the bare client's output; counts the events and the xruns.
class Sink {
 public:
  Sink() {
    jack_status_t status{};
    client_ = jack_client_open("bench-sink", JackNoStartServer, &status);
    if (client_ == nullptr) return;
    program_ = jack_port_register(client_, "program", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    bare_ = jack_port_register(client_, "bare", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &Sink::OnProcess, this);
    jack_set_xrun_callback(
        client_,
        [](void* arg) {
          static_cast<Sink*>(arg)->xruns_.fetch_add(1);
          return 0;
        },
        this);
    active_ = jack_activate(client_) == 0;
  }
  ~Sink() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  bool Ok() const { return active_; }
  jack_client_t* Client() const { return client_; }
  std::uint64_t BeatNotes() const { return beatNotes_.load(); }
  std::uint64_t Relayed() const { return relayed_.load(); }
  std::uint64_t FromBare() const { return fromBare_.load(); }
  std::uint64_t Xruns() const { return xruns_.load(); }

 private:
  static int OnProcess(jack_nframes_t frames, void* arg) {
    static_cast<Sink*>(arg)->Process(frames);
    return 0;
  }
  void Process(jack_nframes_t frames) {
    void* program = jack_port_get_buffer(program_, frames);
    for (std::uint32_t i = 0, n = jack_midi_get_event_count(program); i < n; ++i) {
      jack_midi_event_t e;
      if (jack_midi_event_get(&e, program, i) != 0) continue;
      const bool beat = e.size == 3 && (e.buffer[0] | e.buffer[1] << 8 | e.buffer[2] << 16) ==
                                           static_cast<int>(kBeatNote);
      (beat ? beatNotes_ : relayed_).fetch_add(1, std::memory_order_relaxed);
    }
    fromBare_.fetch_add(jack_midi_get_event_count(jack_port_get_buffer(bare_, frames)),
                        std::memory_order_relaxed);
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* program_ = nullptr;
  jack_port_t* bare_ = nullptr;
  bool active_ = false;
  std::atomic<std::uint64_t> beatNotes_{0}, relayed_{0}, fromBare_{0}, xruns_{0};
};

// ---- the program's real-time side ---------------------------------------------------------------

// What the input devices hand on after the cycle (the delivery thread's callback): counted, and
// each sysex buffer lent again at once, as the ports lend theirs after the event is taken.
struct Delivered {
  plat::jack::JackMidiBackend* backend = nullptr;
  std::atomic<std::uint64_t> shorts{0}, longs{0};
  std::atomic<bool> lending{true};

  static void Callback(void* device, UINT msg, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    auto* self = reinterpret_cast<Delivered*>(instance);
    if (msg == plat::MIM_DATA) self->shorts.fetch_add(1, std::memory_order_relaxed);
    if (msg != plat::MIM_LONGDATA) return;
    self->longs.fetch_add(1, std::memory_order_relaxed);
    if (self->lending.load()) {
      self->backend->InAddBuffer(static_cast<HMIDIIN>(device), reinterpret_cast<MIDIHDR*>(param1),
                                 plat::kMidiHdrSize);
    }
  }
};

struct SysexBuffers {
  std::vector<std::vector<char>> blocks;
  std::vector<MIDIHDR> headers;
  SysexBuffers() : blocks(kSysexBuffers, std::vector<char>(kSysexBufferSize)) {
    headers.resize(kSysexBuffers);
    for (std::size_t i = 0; i < kSysexBuffers; ++i) {
      headers[i] = MIDIHDR{};
      headers[i].lpData = blocks[i].data();
      headers[i].dwBufferLength = static_cast<DWORD>(kSysexBufferSize);
    }
  }
};

// The backend, the core and the relay, bound as TForm1::CreatePorts binds them.
class ProgramSide {
 public:
  ProgramSide()
      : core_(&output_, notices_),
        relay_(&output_, notices_),
        clockRoute_(trigger_, core_, core_),
        dataRoute_(trigger_, core_, relay_) {
    delivered_.backend = &backend_;
  }
  ~ProgramSide() {
    backend_.SetCycleObserver(nullptr);
    delivered_.lending.store(false);
    backend_.SetRealtimeClock(nullptr);
    for (HMIDIIN in : {clockIn_, dataIn_}) {
      if (in == nullptr) continue;
      backend_.InSetRealtime(in, nullptr);
      backend_.InReset(in);
      backend_.InClose(in);
    }
    if (out_ != nullptr) backend_.OutClose(out_);
  }
  ProgramSide(const ProgramSide&) = delete;
  ProgramSide& operator=(const ProgramSide&) = delete;

  // Opens the ports on the devices and binds the room: empty, or why not.
  std::string Open(CycleTimes& times) {
    const int clockDevice = InNumber("bench-source:clock");
    const int floodDevice = InNumber("bench-source:flood");
    const int sinkDevice = OutNumber("bench-sink:program");
    if (clockDevice < 0 || floodDevice < 0 || sinkDevice < 0) {
      return "the program's backend does not list the bench's ports";
    }
    if (backend_.OutOpenAs(&out_, static_cast<UINT>(sinkDevice), nullptr, 0, plat::CALLBACK_NULL,
                           "beat out") != 0) {
      return "\"beat out\" did not open";
    }
    output_.store(out_);
    backend_.SetCycleObserver(&times);
    if (std::string why = OpenIn(clockIn_, clockDevice, "clock in", clockBuffers_, clockRoute_);
        !why.empty()) {
      return why;
    }
    // As the window has it with the log off ("Show Data !" unchecked, as it starts): the relay
    // sends the data on, and nothing of it goes to the window.
    if (std::string why =
            OpenIn(dataIn_, floodDevice, "data in 1", dataBuffers_, dataRoute_, false);
        !why.empty()) {
      return why;
    }
    if (backend_.SetRealtimeClock(&core_) != 0) return "the core is not the cycle's clock";
    return {};
  }
  const Delivered& Delivery() const { return delivered_; }
  std::uint64_t DroppedEvents() const { return backend_.DroppedInputEvents(); }
  std::uint64_t FailedSends() const { return notices_.Failures(); }
  std::uint64_t CoreNotes() const { return core_.NotesSent(); }

 private:
  std::string OpenIn(HMIDIIN& in, int device, const char* port, SysexBuffers& buffers,
                     plat::RealtimeInput& route, bool delivering = true) {
    if (backend_.InOpenAs(&in, static_cast<UINT>(device), &Delivered::Callback,
                          reinterpret_cast<DWORD_PTR>(&delivered_), plat::CALLBACK_FUNCTION,
                          port) != 0) {
      return std::string("\"") + port + "\" did not open";
    }
    for (MIDIHDR& header : buffers.headers) {
      if (backend_.InPrepareHeader(in, &header, plat::kMidiHdrSize) != 0 ||
          backend_.InAddBuffer(in, &header, plat::kMidiHdrSize) != 0) {
        return std::string("\"") + port + "\" took no sysex buffer";
      }
    }
    if (backend_.InSetRealtime(in, &route) != 0 || backend_.InStart(in) != 0) {
      return std::string("\"") + port + "\" did not start in the cycle";
    }
    if (!delivering && backend_.InSetDelivery(in, false) != 0) {
      return std::string("\"") + port + "\" would not keep its messages from the window";
    }
    return {};
  }
  int InNumber(const std::string& name) {
    for (UINT i = 0, n = backend_.InGetNumDevs(); i < n; ++i) {
      plat::MIDIINCAPSA caps{};
      if (backend_.InGetDevCaps(i, &caps, sizeof caps) == 0 && name == caps.szPname) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  int OutNumber(const std::string& name) {
    for (UINT i = 0, n = backend_.OutGetNumDevs(); i < n; ++i) {
      plat::MIDIOUTCAPSA caps{};
      if (backend_.OutGetDevCaps(i, &caps, sizeof caps) == 0 && name == caps.szPname) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  plat::jack::JackMidiBackend backend_{"Brasquel"};
  std::atomic<HMIDIOUT> output_{nullptr};
  roomtest::CountingNotices notices_;
  TResyncTrigger trigger_;
  TBeatCore core_;
  TRelayRoute relay_;
  TTriggerRoute clockRoute_;
  TTriggerRoute dataRoute_;
  Delivered delivered_;
  SysexBuffers clockBuffers_, dataBuffers_;
  HMIDIIN clockIn_ = nullptr;
  HMIDIIN dataIn_ = nullptr;
  HMIDIOUT out_ = nullptr;
};

// ---- the run ------------------------------------------------------------------------------------

std::vector<double> Micros(const std::vector<std::uint32_t>& ns) {
  std::vector<double> us;
  us.reserve(ns.size());
  for (const std::uint32_t v : ns) us.push_back(static_cast<double>(v) / 1000.0);
  return us;
}

struct Case {
  const char* name;
  bool flooded;
};
constexpr Case kCases[] = {{"idle (clock only)", false}, {"flooded", true}};

// One period: the server, the clients, both cases. Returns how many rows missed their target,
// or -1 when there were no figures.
int MeasurePeriod(std::uint32_t period, int seconds, const std::string& dir) {
  std::printf("\n-- period %u frames (%.2f ms); load average before: %s\n", period,
              period * 1000.0 / kRate, jackbench::LoadAverage().c_str());
  testsupport::JackServer server;
  testsupport::JackServer::Options options;
  options.name = kServerName;
  options.log = dir + "/jackd-" + std::to_string(period) + ".log";
  options.realtime = true;
  options.period = period;
  options.sync = false;
  if (std::string why = server.Start(options); !why.empty()) {
    std::printf("   no figures: %s\n", why.c_str());
    return -1;
  }
  Source source;
  Sink sink;
  if (!source.Ok() || !sink.Ok()) {
    std::printf("   no figures: the bench's clients did not start\n");
    return -1;
  }
  BareProcess bare;
  if (std::string why = bare.Start(); !why.empty()) {
    std::printf("   no figures: %s\n", why.c_str());
    return -1;
  }
  jack_client_t* jc = sink.Client();
  const bool connected = jack_connect(jc, "bench-source:clock", "bench-bare:clock") == 0 &&
                         jack_connect(jc, "bench-source:flood", "bench-bare:data") == 0 &&
                         jack_connect(jc, "bench-bare:out", "bench-sink:bare") == 0;
  CycleTimes times;
  auto program = std::make_unique<ProgramSide>();
  if (std::string why = program->Open(times); !connected || !why.empty()) {
    std::printf("   no figures: %s\n", connected ? why.c_str() : "the bare client's ports");
    return -1;
  }
  source.StartClock();
  testsupport::WaitUntil([&] { return times.Cycles() > 10; }, 5s, 10ms);
  std::printf("server real-time: %s; the process threads: the program's %s\n",
              jack_is_realtime(jc) ? "yes" : "no", SchedulingOf(times.Thread()).c_str());
  std::printf("%-18s %-18s %8s %9s %9s %9s %6s  %-34s %s\n", "case", "client", "cycles", "p50 us",
              "p99 us", "max us", "xruns", "target", "result");
  int failed = 0;
  for (const Case& c : kCases) {
    source.Flood(c.flooded);
    std::this_thread::sleep_for(1s);  // the flood under way, the first cycles' faults behind
    const std::string loadBefore = jackbench::LoadAverage();
    const beatbench::MachineTaken takenBefore = beatbench::MachineTaken::SoFar();
    const std::uint64_t xrunsBefore = sink.Xruns();
    const std::uint64_t clocksBefore = source.Clocks();
    const std::uint64_t floodBefore = source.Flooding().Sent();
    const std::uint64_t floodBytesBefore = source.Flooding().SentBytes();
    const std::uint64_t beatsBefore = sink.BeatNotes();
    const std::uint64_t relayedBefore = sink.Relayed();
    const std::uint64_t bareBefore = sink.FromBare();
    const std::uint64_t shortsBefore = program->Delivery().shorts.load();
    const std::uint64_t longsBefore = program->Delivery().longs.load();
    times.Record();
    if (!bare.Record()) {
      std::printf("   no figures: the bare client did not answer\n");
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::vector<double> ours = Micros(times.Stop());
    const BareProcess::Report floor = bare.Stop();
    const std::uint64_t xruns = sink.Xruns() - xrunsBefore;
    const beatbench::MachineTaken taken = beatbench::MachineTaken::SoFar().Since(takenBefore);
    const std::vector<double> bareUs = Micros(floor.ns);
    const beatbench::Summary f = beatbench::Summarise(bareUs);
    const beatbench::Summary p = beatbench::Summarise(ours);
    const bool met = p.count > 0 && f.count > 0 && p.p99 <= kP99Times * f.p99 && p.max < kMaxUs;
    failed += met ? 0 : 1;
    std::printf("%-18s %-18s %8zu %9.1f %9.1f %9.1f %6llu\n", c.name, "bare pass-through", f.count,
                f.p50, f.p99, f.max, static_cast<unsigned long long>(xruns));
    char target[64];
    std::snprintf(target, sizeof target, "p99 <= %.1f (3 x bare), max < %.0f", kP99Times * f.p99,
                  kMaxUs);
    std::printf("%-18s %-18s %8zu %9.1f %9.1f %9.1f %6llu  %-34s %s\n", c.name, "program", p.count,
                p.p50, p.p99, p.max, static_cast<unsigned long long>(xruns), target,
                met ? "PASS" : "FAIL");
    std::printf(
        "   in the case's %d s: %llu clocks; flood %llu messages, %llu bytes (%.0f bytes/s); "
        "program: %llu beat notes, %llu relayed, delivered %llu short and %llu sysex; bare "
        "copied %llu; the bare's process thread %s\n",
        seconds, static_cast<unsigned long long>(source.Clocks() - clocksBefore),
        static_cast<unsigned long long>(source.Flooding().Sent() - floodBefore),
        static_cast<unsigned long long>(source.Flooding().SentBytes() - floodBytesBefore),
        static_cast<double>(source.Flooding().SentBytes() - floodBytesBefore) / seconds,
        static_cast<unsigned long long>(sink.BeatNotes() - beatsBefore),
        static_cast<unsigned long long>(sink.Relayed() - relayedBefore),
        static_cast<unsigned long long>(program->Delivery().shorts.load() - shortsBefore),
        static_cast<unsigned long long>(program->Delivery().longs.load() - longsBefore),
        static_cast<unsigned long long>(sink.FromBare() - bareBefore), floor.scheduling.c_str());
    // Held up from outside, each client against its own median: at the bare client's rate per
    // µs of running, how often the program's longer cycles would be held up.
    const beatbench::HeldUp heldOurs = beatbench::CountHeldUp(ours, kHeldUpUs);
    const beatbench::HeldUp heldBare = beatbench::CountHeldUp(bareUs, kHeldUpUs);
    const double oursMeanUs = heldOurs.of != 0 ? heldOurs.runningUs / heldOurs.of : 0.0;
    std::printf(
        "   held up (more than %.0f us over the client's own median): program %zu (%.2f %%, %.2f "
        "per ms of running), bare %zu (%.2f %%, %.2f per ms); at the bare's rate the program's "
        "%.1f us cycles would be held up in %.2f %%\n",
        kHeldUpUs, heldOurs.count, 100.0 * heldOurs.Share(), heldOurs.PerMs(), heldBare.count,
        100.0 * heldBare.Share(), heldBare.PerMs(), oursMeanUs,
        100.0 * heldBare.PerMs() * oursMeanUs / 1000.0);
    std::printf(
        "   cycles over 100 us: program %zu, bare %zu; steal %.0f ms; load average before %s, "
        "after %s\n",
        static_cast<std::size_t>(
            std::count_if(ours.begin(), ours.end(), [](double us) { return us >= kMaxUs; })),
        static_cast<std::size_t>(std::count_if(floor.ns.begin(), floor.ns.end(),
                                               [](std::uint32_t ns) { return ns >= 100'000; })),
        taken.stealMs, loadBefore.c_str(), jackbench::LoadAverage().c_str());
    std::fflush(stdout);
  }
  source.Flood(false);
  std::printf(
      "   the backend's ring dropped %llu events; failed sends %llu; xruns in the period: %llu "
      "(late per the server's log: %s)\n",
      static_cast<unsigned long long>(program->DroppedEvents()),
      static_cast<unsigned long long>(program->FailedSends()),
      static_cast<unsigned long long>(sink.Xruns()), jackbench::LateClients(options.log).c_str());
  program.reset();
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  std::vector<std::uint32_t> periods = {64, 256};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bare-client") == 0) return BareClientMain();
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::max(2, std::atoi(argv[i] + 10));
    } else if (std::strncmp(argv[i], "--period=", 9) == 0) {
      periods = {static_cast<std::uint32_t>(std::atoi(argv[i] + 9))};
    } else {
      std::fprintf(stderr, "usage: bench_jack_cycle [--seconds=N] [--period=FRAMES]\n");
      return 2;
    }
  }
  std::error_code ignored;
  const std::string dir = (std::filesystem::temp_directory_path(ignored) /
                           ("bench-jack-cycle-" + std::to_string(getpid())))
                              .string();
  std::filesystem::create_directories(dir, ignored);
  std::printf(
      "bench_jack_cycle: JACK dummy 48 kHz, asynchronous, real-time where granted; the cycle's "
      "real-time part (CycleObserver Begin -> End) against a bare pass-through client's process "
      "callback, %d s per case; flood: %.0f bytes/s (%.0f x a cable)\n",
      seconds, benchflood::kTimesACable * benchflood::kCableBytesPerSecond,
      benchflood::kTimesACable);
  int failed = 0;
  bool figures = true;
  for (const std::uint32_t period : periods) {
    const int missed = MeasurePeriod(period, seconds, dir);
    if (missed < 0) {
      figures = false;
    } else {
      failed += missed;
    }
  }
  std::printf("\nload average at the end: %s\n%d rows missed their target\n",
              jackbench::LoadAverage().c_str(), failed);
  std::filesystem::remove_all(dir, ignored);
  return figures ? 0 : 2;
}
