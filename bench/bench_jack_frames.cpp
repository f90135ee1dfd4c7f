// Where the program puts its messages in JACK's frames, against a bare JACK client beside it.
//
// On a private JACK dummy server (48 kHz; periods 64, 256 and 1,024; real-time where granted,
// asynchronous as musicians run it), three clients of this bench's own stand around the real
// program (its binary, started with a settings file of the bench's):
//
//   bench-source    writes a clock every 1,000 frames (120 BPM) and a data note 500 frames
//                   after each, at known frames: 1,000 is prime to no period, so the events
//                   sweep every offset of the cycle;
//   bench-direct    a bare pass-through (every event of its input written to its output at the
//                   same frame): the floor, what any JACK client can do for the relay;
//   bench-recorder  stamps the frame at which each event reaches it: from bench-direct, and
//                   from the program's "beat out" (relayed data notes and beat notes).
//
// The program's "clock in" takes bench-source's clock, its "data in 1" bench-source's data.
// Latency is (frame received) - (frame sent), for the relay (data note to its relayed copy) and
// for the beat note (the clock that made it, one every 24 clocks, to the note). Events sent or
// received within a period of a cycle the server missed (an xrun) are counted apart.
//
// Then, at 256 frames, CPU over 20 s at 120 BPM, the clock alone, the log off: the program
// against jack_midi_dump on the same clock in the same seconds.
//
// Targets (bench/README.md): the relay's and the beat note's spread (max - min) 0 frames in
// cycles without xruns, as the bare client's; CPU at most twice jack_midi_dump's.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/JackRig.h"
#include "e2e/ProgramRig.h"
#include "support/Spawn.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kServerName[] = "brasquel-bench-frames";
constexpr std::uint64_t kClockEvery = 1000;  // frames: 48 clocks a second, 120 BPM
constexpr std::uint64_t kDataAfter = 500;
constexpr std::size_t kMaxEvents = 1 << 16;

// How often a wait looks again: it polls other processes and clients.
constexpr auto kPoll = 10ms;

struct Stamp {
  std::uint64_t frame;
  std::uint32_t message;  // status | data1 << 8 | data2 << 16
};

// A fixed store the process callback appends to and the main thread reads.
struct Stamps {
  std::array<Stamp, kMaxEvents> items{};
  std::atomic<std::size_t> count{0};
  void Add(std::uint64_t frame, std::uint32_t message) {
    const std::size_t at = count.load(std::memory_order_relaxed);
    if (at >= items.size()) return;
    items[at] = {frame, message};
    count.store(at + 1, std::memory_order_release);
  }
  std::vector<Stamp> Take() const {
    const std::size_t n = count.load(std::memory_order_acquire);
    return {items.begin(), items.begin() + static_cast<long>(n)};
  }
};

std::uint32_t Pack(const jack_midi_event_t& event) {
  std::uint32_t packed = 0;
  for (std::size_t b = 0; b < std::min<std::size_t>(event.size, 3); ++b) {
    packed |= std::uint32_t{event.buffer[b]} << (8 * b);
  }
  return packed;
}

// One JACK client of the bench, with the cycles it saw run late.
class BenchClient {
 public:
  explicit BenchClient(const char* name) {
    jack_status_t status{};
    client_ = jack_client_open(name, JackNoStartServer, &status);
  }
  virtual ~BenchClient() { Close(); }
  // Each kind closes its client in its own destructor: a cycle may run until the close returns,
  // and it calls into the kind.
  void Close() {
    if (client_ != nullptr) jack_client_close(client_);
    client_ = nullptr;
  }
  BenchClient(const BenchClient&) = delete;
  BenchClient& operator=(const BenchClient&) = delete;

  bool Ok() const { return client_ != nullptr && active_; }
  jack_client_t* Client() const { return client_; }
  // The first frames of cycles that followed a gap in the server's frame count (the server
  // missed a cycle), and the xruns it reported.
  std::vector<std::uint64_t> Gaps() const {
    std::lock_guard lock(gapMutex_);
    return gaps_;
  }
  int Xruns() const { return xruns_.load(); }

 protected:
  jack_port_t* Port(const char* name, unsigned long flags) {
    return jack_port_register(client_, name, JACK_DEFAULT_MIDI_TYPE, flags, 0);
  }
  void Activate() {
    jack_set_process_callback(client_, &BenchClient::OnProcess, this);
    jack_set_xrun_callback(
        client_,
        [](void* self) {
          static_cast<BenchClient*>(self)->xruns_.fetch_add(1);
          return 0;
        },
        this);
    active_ = jack_activate(client_) == 0;
  }
  virtual void Process(jack_nframes_t frames, std::uint64_t first) = 0;

 private:
  static int OnProcess(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<BenchClient*>(arg);
    const std::uint64_t first = jack_last_frame_time(self->client_);
    if (self->expected_ != 0 && first != self->expected_ && self->gapMutex_.try_lock()) {
      self->gaps_.push_back(first);  // reserved: no allocation in the callback
      self->gapMutex_.unlock();
    }
    self->expected_ = first + frames;
    self->Process(frames, first);
    return 0;
  }

  jack_client_t* client_ = nullptr;
  bool active_ = false;
  std::uint64_t expected_ = 0;
  mutable std::mutex gapMutex_;
  std::atomic<int> xruns_{0};

 protected:
  std::vector<std::uint64_t> gaps_;
};

class Source final : public BenchClient {
 public:
  ~Source() override { Close(); }
  Source() : BenchClient("bench-source") {
    if (Client() == nullptr) return;
    gaps_.reserve(4096);
    clock_ = Port("clock", JackPortIsOutput);
    data_ = Port("data", JackPortIsOutput);
    Activate();
  }
  // Starts the schedule a few periods ahead; with data or the clock alone.
  void Begin(bool data) {
    data_on_.store(data);
    next_.store(jack_frame_time(Client()) + 4 * jack_get_buffer_size(Client()));
    running_.store(true);
  }
  void End() { running_.store(false); }  // one run per source
  const Stamps& Clocks() const { return clocks_; }
  const Stamps& Data() const { return dataSent_; }

 private:
  void Process(jack_nframes_t frames, std::uint64_t first) override {
    void* clock = jack_port_get_buffer(clock_, frames);
    void* data = jack_port_get_buffer(data_, frames);
    jack_midi_clear_buffer(clock);
    jack_midi_clear_buffer(data);
    if (!running_.load()) return;
    if (nextClock_ == 0) {
      nextClock_ = next_.load();
      nextNote_ = nextClock_ + kDataAfter;
    }
    // Everything due in this cycle, at its frame (a cycle the server skipped is gone: its
    // events are skipped too, not crammed into the next).
    for (; nextClock_ < first + frames; nextClock_ += kClockEvery) {
      if (nextClock_ < first) continue;
      const unsigned char tick = 0xF8;
      if (jack_midi_event_write(clock, static_cast<jack_nframes_t>(nextClock_ - first), &tick, 1) ==
          0) {
        clocks_.Add(nextClock_, 0xF8);
      }
    }
    for (; nextNote_ < first + frames; nextNote_ += kClockEvery) {
      if (nextNote_ < first || !data_on_.load()) continue;
      WriteNote(data, static_cast<jack_nframes_t>(nextNote_ - first), nextNote_);
    }
  }
  void WriteNote(void* buffer, jack_nframes_t offset, std::uint64_t frame) {
    // Channel 2, the sequence number in the two data bytes.
    const unsigned char note[3]{0x91, static_cast<unsigned char>(seq_ & 0x7F),
                                static_cast<unsigned char>(1 + ((seq_ >> 7) & 0x3F))};
    if (jack_midi_event_write(buffer, offset, note, 3) == 0) {
      dataSent_.Add(frame, 0x91u | (std::uint32_t{note[1]} << 8) | (std::uint32_t{note[2]} << 16));
      ++seq_;
    }
  }

  jack_port_t* clock_ = nullptr;
  jack_port_t* data_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<bool> data_on_{false};
  std::atomic<std::uint64_t> next_{0};
  std::uint64_t nextClock_ = 0;  // the process thread's own from here
  std::uint64_t nextNote_ = 0;
  std::uint32_t seq_ = 0;
  Stamps clocks_;
  Stamps dataSent_;
};

class PassThrough final : public BenchClient {
 public:
  ~PassThrough() override { Close(); }
  PassThrough() : BenchClient("bench-direct") {
    if (Client() == nullptr) return;
    gaps_.reserve(4096);
    in_ = Port("in", JackPortIsInput);
    out_ = Port("out", JackPortIsOutput);
    Activate();
  }

 private:
  void Process(jack_nframes_t frames, std::uint64_t) override {
    void* in = jack_port_get_buffer(in_, frames);
    void* out = jack_port_get_buffer(out_, frames);
    jack_midi_clear_buffer(out);
    for (std::uint32_t i = 0, n = jack_midi_get_event_count(in); i < n; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, in, i) == 0) {
        jack_midi_event_write(out, event.time, event.buffer, event.size);
      }
    }
  }
  jack_port_t* in_ = nullptr;
  jack_port_t* out_ = nullptr;
};

class Recorder final : public BenchClient {
 public:
  ~Recorder() override { Close(); }
  Recorder() : BenchClient("bench-recorder") {
    if (Client() == nullptr) return;
    gaps_.reserve(4096);
    direct_ = Port("direct", JackPortIsInput);
    program_ = Port("program", JackPortIsInput);
    Activate();
  }
  const Stamps& Direct() const { return fromDirect_; }
  const Stamps& Program() const { return fromProgram_; }
  void Forget() {
    fromDirect_.count.store(0);
    fromProgram_.count.store(0);
  }

 private:
  void Process(jack_nframes_t frames, std::uint64_t first) override {
    Record(jack_port_get_buffer(direct_, frames), first, fromDirect_);
    Record(jack_port_get_buffer(program_, frames), first, fromProgram_);
  }
  static void Record(void* buffer, std::uint64_t first, Stamps& into) {
    for (std::uint32_t i = 0, n = jack_midi_get_event_count(buffer); i < n; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) == 0) into.Add(first + event.time, Pack(event));
    }
  }
  jack_port_t* direct_ = nullptr;
  jack_port_t* program_ = nullptr;
  Stamps fromDirect_;
  Stamps fromProgram_;
};

// ---- figures ----------------------------------------------------------------------------------

struct Figures {
  std::vector<long> latencies;  // frames, events in clean cycles
  std::size_t apart = 0;        // events in or next to a cycle with an xrun
  std::size_t lost = 0;         // sent in clean cycles, never received
};

// True when the frame lies within a period of a cycle the server missed.
bool NearGap(std::uint64_t frame, const std::vector<std::uint64_t>& gaps, std::uint64_t period) {
  for (const std::uint64_t gap : gaps) {
    if (frame + 2 * period >= gap && frame <= gap + period) return true;
  }
  return false;
}

std::string Row(const char* name, const Figures& f) {
  char line[200];
  if (f.latencies.empty()) {
    std::snprintf(line, sizeof line, "%-14s  no events in clean cycles (%zu apart, %zu lost)", name,
                  f.apart, f.lost);
    return line;
  }
  std::vector<long> v = f.latencies;
  std::sort(v.begin(), v.end());
  auto rank = [&](double p) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
  };
  std::snprintf(line, sizeof line, "%-14s  %6ld  %6ld  %6ld  %6ld  %6ld  %6zu  %5zu  %4zu", name,
                v.front(), rank(0.5), rank(0.99), v.back(), v.back() - v.front(), v.size(), f.apart,
                f.lost);
  return line;
}

// Data notes: each sent note matched to its copy by its sequence bytes.
Figures MatchData(const std::vector<Stamp>& sent, const std::vector<Stamp>& got,
                  const std::vector<std::uint64_t>& gaps, std::uint64_t period) {
  Figures f;
  std::size_t from = 0;
  for (const Stamp& s : sent) {
    bool found = false;
    for (std::size_t i = from; i < got.size(); ++i) {
      if (got[i].message == s.message && got[i].frame >= s.frame) {
        if (NearGap(s.frame, gaps, period) || NearGap(got[i].frame, gaps, period)) {
          ++f.apart;
        } else {
          f.latencies.push_back(static_cast<long>(got[i].frame - s.frame));
        }
        from = i + 1;
        found = true;
        break;
      }
    }
    if (!found) {
      if (NearGap(s.frame, gaps, period)) {
        ++f.apart;
      } else {
        ++f.lost;
      }
    }
  }
  return f;
}

// Beat notes: the program beats on the first clock it counts and every 24th after it.
Figures MatchBeats(const std::vector<Stamp>& clocks, const std::vector<Stamp>& got,
                   const std::vector<std::uint64_t>& gaps, std::uint64_t period) {
  Figures f;
  std::vector<Stamp> beats;
  for (const Stamp& s : got) {
    if ((s.message & 0xF0) == 0x90 && (s.message & 0xFF) != 0x91 && !clocks.empty() &&
        s.frame >= clocks.front().frame) {
      beats.push_back(s);
    }
  }
  for (std::size_t k = 0; k < beats.size() && 24 * k < clocks.size(); ++k) {
    const Stamp& clock = clocks[24 * k];
    if (NearGap(clock.frame, gaps, period) || NearGap(beats[k].frame, gaps, period)) {
      ++f.apart;
    } else {
      f.latencies.push_back(static_cast<long>(beats[k].frame) - static_cast<long>(clock.frame));
    }
  }
  return f;
}

// CPU time a process has used, in ms.
double CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The index of a port in the program's list: other clients' MIDI ports of that direction, in
// the server's order (our own are not listed; none exist before it starts).
int ListIndex(jack_client_t* client, const std::string& port, bool input) {
  const char** found = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                      input ? JackPortIsOutput : JackPortIsInput);
  int index = -1;
  for (int i = 0; found != nullptr && found[i] != nullptr; ++i) {
    if (port == found[i]) index = i;
  }
  if (found != nullptr) jack_free(found);
  return index;
}

struct Run {
  std::string problem;
  Figures direct, relay, beat;
  int xruns = 0;
  double programCpuMs = 0, dumpCpuMs = 0, seconds = 0;
};

Run Measure(std::uint32_t period, int seconds, bool cpu, const std::string& binary,
            const std::string& dir) {
  Run run;
  e2e::JackServer server;
  e2e::JackServer::Options options;
  options.name = kServerName;
  options.realtime = true;
  options.period = period;
  options.sync = false;
  if (std::string why = server.Start(options); !why.empty()) {
    run.problem = why;
    return run;
  }
  Source source;
  PassThrough direct;
  Recorder recorder;
  if (!source.Ok() || !direct.Ok() || !recorder.Ok()) {
    run.problem = "the bench's clients did not start";
    return run;
  }
  jack_client_t* jc = recorder.Client();
  jack_connect(jc, "bench-source:data", "bench-direct:in");
  jack_connect(jc, "bench-direct:out", "bench-recorder:direct");
  const int clockIndex = ListIndex(jc, "bench-source:clock", true);
  const int dataIndex = ListIndex(jc, "bench-source:data", true);
  const int outIndex = ListIndex(jc, "bench-recorder:program", false);
  {
    std::ofstream ini(dir + "/tonvik.ini", std::ios::trunc);
    ini << "[MIDI]\nINPUT=" << clockIndex << "\nINPUT1_NOTE=" << (cpu ? -1 : dataIndex)
        << "\nOUTPUT=" << outIndex << "\n";
  }
  e2e::Program program;
  if (std::string why =
          program.Start(binary, dir, dir + "/program-stderr.txt", {"QT_QPA_PLATFORM=offscreen"});
      !why.empty()) {
    run.problem = why;
    return run;
  }
  // Up when its output reaches the recorder (the start-up note) and its inputs are connected.
  jack_port_t* clockIn = nullptr;
  const bool up = testsupport::WaitUntil(
      [&] {
        clockIn = jack_port_by_name(jc, "Brasquel:clock in");
        return clockIn != nullptr && jack_port_connected(clockIn) > 0 &&
               recorder.Program().count.load() > 0;
      },
      20s, kPoll);
  if (!up) {
    run.problem =
        "the program did not come up on the bench's ports (see " + dir + "/program-stderr.txt)";
    return run;
  }
  std::this_thread::sleep_for(500ms);
  recorder.Forget();
  pid_t dump = -1;
  if (cpu) {
    testsupport::SpawnRequest request;
    request.path = "/usr/bin/jack_midi_dump";
    request.argv = {"jack_midi_dump"};
    request.env = testsupport::CurrentEnvironment();
    dump = testsupport::Spawn(request);
    testsupport::WaitUntil([&] { return jack_port_by_name(jc, "midi_dump:input") != nullptr; }, 10s,
                           kPoll);
    jack_connect(jc, "bench-source:clock", "midi_dump:input");
  }
  const int xrunsBefore = recorder.Xruns();
  const double programBefore = CpuMs(program.Pid());
  const double dumpBefore = dump > 0 ? CpuMs(dump) : 0;
  const auto start = Clock::now();
  source.Begin(!cpu);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  source.End();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.programCpuMs = CpuMs(program.Pid()) - programBefore;
  if (dump > 0) {
    run.dumpCpuMs = CpuMs(dump) - dumpBefore;
    testsupport::EndProcess(dump, SIGTERM);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200 + 4 * period * 1000 / 48000));
  run.xruns = recorder.Xruns() - xrunsBefore;
  std::vector<std::uint64_t> gaps = recorder.Gaps();
  for (const auto& other : {source.Gaps(), direct.Gaps()})
    gaps.insert(gaps.end(), other.begin(), other.end());
  const auto sent = source.Data().Take();
  run.direct = MatchData(sent, recorder.Direct().Take(), gaps, period);
  run.relay = MatchData(sent, recorder.Program().Take(), gaps, period);
  run.beat = MatchBeats(source.Clocks().Take(), recorder.Program().Take(), gaps, period);
  program.Terminate();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 15;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0)
      seconds = std::max(3, std::atoi(argv[i] + 10));
  }
  std::error_code ignored;
  const std::string dir = (std::filesystem::temp_directory_path(ignored) /
                           ("bench-jack-frames-" + std::to_string(getpid())))
                              .string();
  std::filesystem::create_directories(dir, ignored);
  std::printf(
      "bench_jack_frames: JACK dummy 48 kHz, asynchronous, real-time where granted; a clock "
      "every 1,000 frames and a data note 500 after, %d s per period\n",
      seconds);
  std::printf("latency in frames (received - sent); 'apart': in or next to a cycle with an xrun\n");
  std::printf("%-14s  %6s  %6s  %6s  %6s  %6s  %6s  %5s  %4s\n", "path", "min", "p50", "p99", "max",
              "spread", "events", "apart", "lost");
  bool ok = true;
  for (const std::uint32_t period : {64u, 256u, 1024u}) {
    const Run run = Measure(period, seconds, false, BRASQUEL_BINARY, dir);
    std::printf("-- period %u frames (%.2f ms), xruns reported %d\n", period,
                period * 1000.0 / 48000, run.xruns);
    if (!run.problem.empty()) {
      std::printf("   no figures: %s\n", run.problem.c_str());
      ok = false;
      continue;
    }
    std::printf("%s   (floor)\n", Row("bare client", run.direct).c_str());
    const auto spreadZero = [](const Figures& f) {
      if (f.latencies.empty()) return false;
      const auto [low, high] = std::minmax_element(f.latencies.begin(), f.latencies.end());
      return *low == *high;
    };
    std::printf("%s   target spread 0: %s\n", Row("program relay", run.relay).c_str(),
                spreadZero(run.relay) ? "PASS" : "FAIL");
    std::printf("%s   target spread 0: %s\n", Row("program beat", run.beat).c_str(),
                spreadZero(run.beat) ? "PASS" : "FAIL");
  }
  const Run cpu = Measure(256, 20, true, BRASQUEL_BINARY, dir);
  if (!cpu.problem.empty()) {
    std::printf("CPU: no figures: %s\n", cpu.problem.c_str());
    ok = false;
  } else {
    const double program = 100.0 * cpu.programCpuMs / (cpu.seconds * 1000.0);
    const double dump = 100.0 * cpu.dumpCpuMs / (cpu.seconds * 1000.0);
    std::printf(
        "CPU at 120 BPM, clock only, log off, 256 frames, %.0f s: program %.2f %%, "
        "jack_midi_dump %.2f %% (floor); target at most twice: %s\n",
        cpu.seconds, program, dump, program <= 2 * dump ? "PASS" : "FAIL");
  }
  std::filesystem::remove_all(dir, ignored);
  return ok ? 0 : 2;
}
