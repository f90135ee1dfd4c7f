// SPDX-License-Identifier: GPL-2.0-or-later
// The soak run: the real program for minutes on a private JACK dummy server under load.
//
// One JACK client of our own stands around the program: "clock" sends timing clock at 300 BPM
// (a clock every 400 frames at 48 kHz, 8.33 ms) to the clock input, "data1" and "data2" flood
// the two data inputs with notes and sysex of up to 4,000 bytes at 31,250 bytes a second each
// (ten times a MIDI cable), from a seeded generator, and "rec" records everything the output
// sends, with its frame. Both "Show" boxes are on; the window is resized every few seconds and
// the divider changed every few seconds.
//
// The beat count is checked exactly. The divider takes effect on a beat clock, so a change is
// made at a known clock: the clock stops right after a beat clock, the driver waits for that
// beat's note (the program has handled every clock up to it), clicks the radio button, lets the
// click settle and lets the clock run on. The change then takes effect on the next beat clock,
// and the notes expected follow from the clocks sent, with no margin anywhere.
//
// Checks: the program never died; the beat notes exact; per data input, what reached the output
// is in order and byte for byte a subsequence of what was fed, anything missing told to the
// user (an error box); resident memory within 5 MB after the first minute; nothing on stderr
// (where the program names shared-memory blocks still live at exit); exit status 0.
//
//   bench/soak.sh [minutes]      (builds, starts Xvfb, runs this)
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MachineCounters.h"
#include "e2e/JackRig.h"
#include "e2e/ProgramRig.h"
#include "platform/ByteRing.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr char kServerName[] = "brasquel-soak";
constexpr std::uint32_t kFramesPerClock = 400;  // 300 BPM: 120 clocks a second at 48 kHz
constexpr double kBytesPerSecond = 31250.0;     // per data input: ten times 3,125 bytes/s
constexpr std::size_t kMaxSysex = 4000;
constexpr double kSysexShare = 0.15;        // of the messages fed; the rest are short messages
constexpr std::uint8_t kBeatStatus = 0x9F;  // bank 15: channel 16, which no data input uses
constexpr std::uint8_t kBeatPitch = 100;
constexpr std::uint8_t kBeatVelocity = 127;
constexpr std::uint8_t kSysexId = 0x7D;  // non-commercial
constexpr std::size_t kRecordRing = 16u << 20;
// Window edges of the controls: the design's coordinates (app/MainForm.cpp), the client area
// 1024 x 675 below a menu bar of about 21 pixels.
constexpr int kMenuBar = 21;
constexpr int kShowBoxFromRight = 222 - 40;  // "Show Clock!" / "Show Data !" at 802 of 1024
constexpr int kShowClockY = kMenuBar + 9 + 10;
constexpr int kShowDataY = kMenuBar + 31 + 10;
constexpr int kRadioFromBottom = 675 - (523 + 118 + 5 + 10);  // the divider's row
constexpr int kRadioX0 = 256 + 12 + 20;                       // "/4"; each next 80 to the right

// ---- what is fed ----------------------------------------------------------------------------

struct Feed {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> start;  // message i is bytes[start[i], start[i + 1])
  std::size_t Count() const { return start.size() - 1; }
  const std::uint8_t* Data(std::size_t i) const { return bytes.data() + start[i]; }
  std::size_t Size(std::size_t i) const { return start[i + 1] - start[i]; }
};

// Notes, controllers, program changes on the source's own channels and sysex tagged with the
// source and a running number, enough for the run at the feed rate.
Feed MakeFeed(int source, double seconds, std::uint32_t seed) {
  std::mt19937 random(seed + static_cast<std::uint32_t>(source));
  auto uniform = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  Feed feed;
  const std::size_t wanted = static_cast<std::size_t>(kBytesPerSecond * (seconds + 30));
  feed.bytes.reserve(wanted + kMaxSysex);
  const int firstChannel = source == 1 ? 0 : 7;
  std::uint32_t sysexNumber = 0;
  while (feed.bytes.size() < wanted) {
    feed.start.push_back(feed.bytes.size());
    auto put = [&](int b) { feed.bytes.push_back(static_cast<std::uint8_t>(b)); };
    const int channel = firstChannel + uniform(0, 6);
    if (std::uniform_real_distribution<double>(0, 1)(random) < kSysexShare) {
      const int size = uniform(8, static_cast<int>(kMaxSysex));
      put(0xF0);
      put(kSysexId);
      put(source);
      ++sysexNumber;
      put((sysexNumber >> 14) & 0x7F);
      put((sysexNumber >> 7) & 0x7F);
      put(sysexNumber & 0x7F);
      for (int i = 6; i < size - 1; ++i) put(uniform(0, 127));
      put(0xF7);
      continue;
    }
    switch (uniform(0, 3)) {
      case 0:
        put(0x90 | channel), put(uniform(0, 127)), put(uniform(1, 127));
        break;
      case 1:
        put(0x80 | channel), put(uniform(0, 127)), put(uniform(0, 127));
        break;
      case 2:
        put(0xB0 | channel), put(uniform(0, 119)), put(uniform(0, 127));
        break;
      default:
        put(0xC0 | channel), put(uniform(0, 127));
        break;
    }
  }
  feed.start.push_back(feed.bytes.size());
  return feed;
}

// ---- the JACK client around the program ------------------------------------------------------

struct RecordHeader {
  std::uint64_t frame;
  std::uint32_t size;
};

class Rig {
 public:
  Rig(const Feed& feed1, const Feed& feed2, std::size_t maxClocks)
      : feeds_{&feed1, &feed2}, clockFrames_(maxClocks), ring_(kRecordRing) {}
  ~Rig() {
    if (client_ != nullptr) jack_client_close(client_);
  }

  std::string Open() {
    client_ = jack_client_open("soak", JackNoStartServer, nullptr);
    if (client_ == nullptr) return "no JACK client";
    clock_ = jack_port_register(client_, "clock", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    data_[0] = jack_port_register(client_, "data1", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    data_[1] = jack_port_register(client_, "data2", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    rec_ = jack_port_register(client_, "rec", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (clock_ == nullptr || data_[0] == nullptr || data_[1] == nullptr || rec_ == nullptr) {
      return "the ports did not register";
    }
    jack_set_process_callback(client_, &Rig::Process, this);
    if (jack_activate(client_) != 0) return "the client did not activate";
    return {};
  }
  jack_client_t* Client() const { return client_; }

  // The clock runs until clock number `last` (1-based) has gone out.
  void ClockUntil(std::size_t last) { clockLimit_.store(std::min(last, clockFrames_.size())); }
  std::size_t ClocksSent() const { return clocksSent_.load(std::memory_order_acquire); }
  std::uint64_t ClockFrame(std::size_t i) const { return clockFrames_[i]; }
  void Feeding(bool on) { feeding_.store(on); }
  std::size_t Fed(int source) const { return fed_[source - 1].load(); }
  std::uint64_t Cycles() const { return cycles_.load(); }
  std::size_t RecordOverflow() const { return recordOverflow_.load(); }

  // Takes what was recorded since the last call.
  template <typename Fn>
  void Drain(Fn&& each) {
    for (;;) {
      RecordHeader header{};
      if (!ring_.Read(&header, sizeof header)) return;
      Bytes bytes(header.size);
      ring_.Read(bytes.data(), header.size);
      each(header.frame, bytes);
    }
  }

 private:
  static int Process(jack_nframes_t frames, void* self) {
    static_cast<Rig*>(self)->Cycle(frames);
    return 0;
  }

  void Cycle(jack_nframes_t frames) {
    const std::uint64_t start = jack_last_frame_time(client_);
    const std::uint64_t end = start + frames;

    void* clockBuffer = jack_port_get_buffer(clock_, frames);
    jack_midi_clear_buffer(clockBuffer);
    std::size_t sent = clocksSent_.load(std::memory_order_relaxed);
    const std::size_t limit = clockLimit_.load();
    if (sent >= limit) {
      nextClock_ = 0;  // paused: the next clock goes at the start of the cycle that resumes
    } else {
      if (nextClock_ < start) nextClock_ = start;
      while (sent < limit && nextClock_ < end) {
        const std::uint8_t clock = 0xF8;
        if (jack_midi_event_write(clockBuffer, static_cast<jack_nframes_t>(nextClock_ - start),
                                  &clock, 1) != 0) {
          break;
        }
        clockFrames_[sent] = nextClock_;
        ++sent;
        nextClock_ += kFramesPerClock;
      }
      clocksSent_.store(sent, std::memory_order_release);
    }

    for (int s = 0; s < 2; ++s) {
      void* buffer = jack_port_get_buffer(data_[s], frames);
      jack_midi_clear_buffer(buffer);
      if (!feeding_.load()) {
        credit_[s] = 0;
        continue;
      }
      credit_[s] = std::min(credit_[s] + kBytesPerSecond * frames / JackServer::kSampleRate,
                            static_cast<double>(kMaxSysex));
      std::size_t i = fed_[s].load(std::memory_order_relaxed);
      jack_nframes_t offset = 0;
      while (credit_[s] > 0 && i < feeds_[s]->Count()) {
        if (jack_midi_event_write(buffer, offset, feeds_[s]->Data(i), feeds_[s]->Size(i)) != 0) {
          break;  // the port's buffer is full: next cycle
        }
        credit_[s] -= static_cast<double>(feeds_[s]->Size(i));
        ++i;
        if (offset + 1 < frames) ++offset;
      }
      fed_[s].store(i);
    }

    void* rec = jack_port_get_buffer(rec_, frames);
    const jack_nframes_t count = jack_midi_get_event_count(rec);
    for (jack_nframes_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, rec, i) != 0) continue;
      const RecordHeader header{start + event.time, static_cast<std::uint32_t>(event.size)};
      if (!ring_.Write({{&header, sizeof header}, {event.buffer, event.size}})) {
        recordOverflow_.fetch_add(1);
      }
    }
    cycles_.fetch_add(1);
  }

  const Feed* feeds_[2];
  jack_client_t* client_ = nullptr;
  jack_port_t* clock_ = nullptr;
  jack_port_t* data_[2] = {nullptr, nullptr};
  jack_port_t* rec_ = nullptr;

  std::vector<std::uint64_t> clockFrames_;  // preallocated; written by the process callback
  std::atomic<std::size_t> clockLimit_{0};
  std::atomic<std::size_t> clocksSent_{0};
  std::uint64_t nextClock_ = 0;  // process callback only

  std::atomic<bool> feeding_{false};
  double credit_[2] = {0, 0};  // process callback only
  std::atomic<std::size_t> fed_[2] = {0, 0};

  plat::TByteRing ring_;
  std::atomic<std::size_t> recordOverflow_{0};
  std::atomic<std::uint64_t> cycles_{0};
};

// ---- the program's side ---------------------------------------------------------------------

long StatusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Click(Window window, int x, int y) {
  return Xdotool("mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " +
                 std::to_string(y) + " click 1");
}

// Clocks per beat for a divider button, "/4" (1) to "*4" (5).
int ClocksFor(int code) {
  static constexpr int kClocks[] = {0, 96, 48, 24, 12, 6};
  return kClocks[code];
}

// What became of a message that matches nothing fed: for a tagged sysex, the fed one with its
// number and the first byte where they part.
std::string DescribeAltered(const Feed& feed, std::size_t fed, const Bytes& got) {
  std::ostringstream f;
  f << got.size() << " bytes";
  for (std::size_t k = 0; k < std::min<std::size_t>(got.size(), 6); ++k) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", got[k]);
    f << hex;
  }
  if (got.size() >= 6 && got[0] == 0xF0) {
    for (std::size_t k = 0; k < fed; ++k) {
      const std::uint8_t* d = feed.Data(k);
      if (d[0] != 0xF0 || !std::equal(d, d + 6, got.begin())) continue;
      const std::size_t size = feed.Size(k);
      std::size_t at = 0;
      while (at < size && at < got.size() && d[at] == got[at]) ++at;
      f << "; fed as message " << k << " of " << size << " bytes, parts at byte " << at;
      break;
    }
  }
  return f.str();
}

struct Change {
  std::size_t afterClock;  // the clock number the new divider was clicked after
  int code;
};

// The beat engine's count (app/BeatEngine.cpp) run over the clocks sent: a beat on the first
// clock and then every ClocksPerBeat clocks, the divider read on each beat clock.
struct BeatModel {
  int counter = 0;
  int clocksPerBeat = 24;
  std::size_t clocks = 0;      // clocks run through the model
  std::size_t beats = 0;       // beat notes they give
  std::size_t nextChange = 0;  // the first change not yet read

  void Run(std::size_t upTo, const std::vector<Change>& changes) {
    for (; clocks < upTo; ++clocks) {
      ++counter;
      if (counter == 1) {
        while (nextChange < changes.size() && changes[nextChange].afterClock <= clocks) {
          clocksPerBeat = ClocksFor(changes[nextChange].code);
          ++nextChange;
        }
        ++beats;
      }
      if (counter / clocksPerBeat == 1) counter = 0;
    }
  }
  // The number of the first beat clock after clock `after`.
  std::size_t NextBeatAfter(std::size_t after, const std::vector<Change>& changes) const {
    BeatModel ahead = *this;
    ahead.Run(after, changes);
    const std::size_t before = ahead.beats;
    while (ahead.beats == before) ahead.Run(ahead.clocks + 1, changes);
    return ahead.clocks;
  }
};

struct Row {
  std::string name;
  std::string figure;
  bool pass;
};

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10;
  std::string program = BRASQUEL_BINARY;
  std::uint32_t seed = 20261216;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      minutes = std::strtod(arg.c_str(), nullptr);
    }
  }
  if (!(minutes > 0)) {
    std::fprintf(stderr, "usage: bench_soak [minutes] [--program PATH] [--seed N]\n");
    return 2;
  }
  const double seconds = minutes * 60;
  std::printf("soak: %.1f min, seed %u, program %s\n", minutes, seed, program.c_str());
  std::fflush(stdout);

  XSession screen;
  if (!screen.Connected()) {
    std::fprintf(stderr, "soak: no X server at DISPLAY\n");
    return 2;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "brasquel-soak-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 2;

  JackServer server;
  JackServer::Options options;
  options.name = kServerName;
  options.log = dir + "/jackd.log";
  options.realtime = true;
  if (const std::string why = server.Start(options); !why.empty()) {
    std::fprintf(stderr, "soak: %s\n", why.c_str());
    return 2;
  }

  const Feed feed1 = MakeFeed(1, seconds, seed);
  const Feed feed2 = MakeFeed(2, seconds, seed);
  const auto maxClocks = static_cast<std::size_t>(seconds * 120) + 1000;
  Rig rig(feed1, feed2, maxClocks);
  if (const std::string why = rig.Open(); !why.empty()) {
    std::fprintf(stderr, "soak: %s\n", why.c_str());
    return 2;
  }
  const int clockPos = InputDevicePosition(rig.Client(), "soak:clock");
  const int data1Pos = InputDevicePosition(rig.Client(), "soak:data1");
  const int data2Pos = InputDevicePosition(rig.Client(), "soak:data2");
  const int outPos = OutputDevicePosition(rig.Client(), "soak:rec");
  {
    std::ofstream ini(dir + "/tonvik.ini", std::ios::binary);
    ini << "[POSITION]\nPOS_LEFT=0\nPOS_TOP=0\n[SIZE]\nWIDTH=1024\nHEIGHT=700\n"
        << "MINIMIZED=INACTIVE\n[NOTE]\nPITCH=" << int{kBeatPitch}
        << "\nBANK=" << (kBeatStatus & 0x0F) << "\nVELOCITY=" << int{kBeatVelocity}
        << "\nDELAY=0\nDIVIDER=3\n[MIDI]\nINPUT=" << clockPos << "\nINPUT1_NOTE=" << data1Pos
        << "\nINPUT2_NOTE=" << data2Pos << "\nOUTPUT=" << outPos << "\n";
  }

  // What the output sent, sorted by where it came from.
  std::vector<std::uint64_t> beatFrames;
  std::vector<Bytes> relayed[2];
  std::vector<Bytes> strays;
  std::size_t relayedBytes = 0;
  auto drain = [&] {
    rig.Drain([&](std::uint64_t frame, Bytes& bytes) {
      if (bytes.size() == 3 && bytes[0] == kBeatStatus && bytes[1] == kBeatPitch &&
          bytes[2] == kBeatVelocity) {
        beatFrames.push_back(frame);
        return;
      }
      int source = 0;
      if (bytes.size() >= 3 && bytes[0] == 0xF0 && bytes[1] == kSysexId) {
        source = bytes[2];
      } else if (!bytes.empty() && bytes[0] >= 0x80 && bytes[0] < 0xF0) {
        const int channel = bytes[0] & 0x0F;
        source = channel < 7 ? 1 : channel < 14 ? 2 : 0;
      }
      relayedBytes += bytes.size();
      if (source == 1 || source == 2) {
        relayed[source - 1].push_back(std::move(bytes));
      } else {
        strays.push_back(std::move(bytes));
      }
    });
  };

  Program brasquel;
  const std::string stderrPath = dir + "/stderr.txt";
  if (const std::string why = brasquel.Start(program, dir, stderrPath); !why.empty()) {
    std::fprintf(stderr, "soak: %s\n", why.c_str());
    return 2;
  }
  const pid_t pid = brasquel.Pid();
  std::vector<Row> rows;
  bool died = false;
  std::optional<int> exitStatus;
  auto alive = [&] {
    if (died) return false;
    if (const std::optional<int> status = brasquel.WaitExit(0ms)) {
      died = true;
      exitStatus = status;
      return false;
    }
    return true;
  };

  // Up: the delay timer's one note after start-up, and the window at its saved size.
  const bool up = WaitUntil(
      [&] {
        drain();
        return !beatFrames.empty() || !alive();
      },
      30s);
  std::optional<Window> window = screen.MainWindow(pid);
  if (!up || beatFrames.empty() || !window) {
    std::fprintf(stderr, "soak: the program did not come up; its stderr:\n%s\n",
                 ReadFile(stderrPath).c_str());
    return 1;
  }
  const std::size_t startNotes = beatFrames.size();
  WaitUntil([&] { return screen.GeometryOf(*window).height == 700; });
  {
    const XSession::Geometry g = screen.GeometryOf(*window);
    Click(*window, g.width - kShowBoxFromRight, kShowClockY);
    Click(*window, g.width - kShowBoxFromRight, kShowDataY);
  }

  // The run.
  const long rssStart = StatusKb(pid, "VmRSS");
  const double cpuStart = beatbench::ProcessCpuSeconds(pid);
  const auto runStart = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - runStart).count(); };
  std::vector<Change> changes;
  struct Sample {
    double at;
    long kb;
  };
  std::vector<Sample> rss;
  std::mt19937 random(seed);
  int divider = 3;
  BeatModel model;
  std::size_t lateChanges = 0;

  rig.Feeding(true);
  rig.ClockUntil(maxClocks);
  double nextResize = 4, nextDivider = 5, nextSample = 0;
  while (elapsed() < seconds && alive()) {
    std::this_thread::sleep_for(20ms);
    drain();
    const double now = elapsed();
    if (now >= nextSample) {
      rss.push_back({now, StatusKb(pid, "VmRSS")});
      nextSample += 3;
    }
    if (now >= nextResize) {
      nextResize += 4;
      window = screen.MainWindow(pid);
      if (window) {
        const int w = std::uniform_int_distribution<int>(700, 1200)(random);
        const int h = std::uniform_int_distribution<int>(560, 900)(random);
        Xdotool("windowsize " + std::to_string(*window) + " " + std::to_string(w) + " " +
                std::to_string(h));
      }
    }
    if (now >= nextDivider && now + 2 < seconds) {
      nextDivider += 5;
      // Stop the clock on the next beat clock, wait for its note, click, let it settle, run on.
      // A fifth of a second ahead, so the clock cannot pass the beat before it is told to stop.
      const std::size_t beat = model.NextBeatAfter(rig.ClocksSent() + 24, changes);
      rig.ClockUntil(beat);
      if (rig.ClocksSent() > beat) {
        rig.ClockUntil(maxClocks);
        continue;
      }
      model.Run(beat, changes);
      const std::size_t beatsThen = model.beats;
      const bool noted = WaitUntil(
          [&] {
            drain();
            return rig.ClocksSent() >= beat && beatFrames.size() - startNotes >= beatsThen;
          },
          10s);
      if (!noted) ++lateChanges;
      window = screen.MainWindow(pid);
      int code = divider;
      while (code == divider) code = std::uniform_int_distribution<int>(1, 5)(random);
      if (window) {
        const XSession::Geometry g = screen.GeometryOf(*window);
        Click(*window, kRadioX0 + (code - 1) * 80, g.height - kRadioFromBottom);
        divider = code;
        changes.push_back({beat, code});
      }
      std::this_thread::sleep_for(300ms);  // the click's way through the X server
      rig.ClockUntil(maxClocks);
    }
  }
  const double runSeconds = elapsed();
  rig.Feeding(false);
  rig.ClockUntil(rig.ClocksSent());
  const double cpu = beatbench::ProcessCpuSeconds(pid) - cpuStart;
  const long rssEnd = StatusKb(pid, "VmRSS");
  // Everything in flight reaches the output: quiet for two seconds.
  std::size_t seen = 0;
  for (int quiet = 0; quiet < 100 && alive();) {
    std::this_thread::sleep_for(20ms);
    drain();
    const std::size_t now = beatFrames.size() + relayed[0].size() + relayed[1].size();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  const std::size_t errorBoxes = alive() ? screen.ErrorBoxes(pid) : 0;

  // Close the window as a window manager does.
  if (alive()) {
    if (const std::optional<Window> w = screen.MainWindow(pid)) screen.Close(*w);
    exitStatus = brasquel.WaitExit(30s);
    if (!exitStatus) {
      brasquel.Terminate();
      exitStatus = -1;
    }
  } else {
    died = true;
  }
  drain();
  const std::string programStderr = ReadFile(stderrPath);

  // ---- the checks ----
  const std::size_t clocks = rig.ClocksSent();
  model.Run(clocks, changes);
  const std::size_t beats = beatFrames.size() - startNotes;
  // How long the clock stood for the divider's changes: the gaps behind the beat clocks it
  // stopped on, past the 400 frames a clock takes.
  double pausedSeconds = 0;
  for (const Change& change : changes) {
    if (change.afterClock >= clocks) continue;
    const std::uint64_t gap =
        rig.ClockFrame(change.afterClock) - rig.ClockFrame(change.afterClock - 1);
    pausedSeconds += static_cast<double>(gap - kFramesPerClock) / JackServer::kSampleRate;
  }
  std::size_t sysexOut = 0;
  for (const auto& input : relayed) {
    for (const Bytes& m : input) sysexOut += m[0] == 0xF0 ? 1 : 0;
  }
  rows.push_back({"program alive to the end", died ? "died" : "yes", !died});
  rows.push_back({"exit status", exitStatus ? std::to_string(*exitStatus) : "none",
                  exitStatus && *exitStatus == 0});
  {
    std::ostringstream f;
    f << beats << " notes for " << clocks << " clocks, " << model.beats << " expected ("
      << changes.size() << " divider changes";
    if (lateChanges > 0) f << ", " << lateChanges << " beat notes late at a change";
    f << ")";
    rows.push_back({"beat notes exact", f.str(), beats == model.beats && lateChanges == 0});
  }
  std::size_t missingTotal = 0;
  for (int s = 0; s < 2; ++s) {
    const Feed& feed = s == 0 ? feed1 : feed2;
    const std::size_t fed = rig.Fed(s + 1);
    // Each message out must be the next fed one or one further on (those between are missing);
    // one that matches nothing ahead is altered or out of order, and the search goes on after
    // it from where it stood.
    std::size_t j = 0;
    std::size_t bad = 0, missingShort = 0, missingSysex = 0;
    std::string firstBad;
    auto matches = [&](std::size_t k, const Bytes& got) {
      return feed.Size(k) == got.size() && std::equal(got.begin(), got.end(), feed.Data(k));
    };
    for (const Bytes& got : relayed[s]) {
      std::size_t k = j;
      while (k < fed && !matches(k, got)) ++k;
      if (k == fed) {
        if (bad++ == 0) firstBad = DescribeAltered(feed, fed, got);
        continue;
      }
      for (; j < k; ++j) (feed.Data(j)[0] == 0xF0 ? missingSysex : missingShort) += 1;
      j = k + 1;
    }
    for (; j < fed; ++j) (feed.Data(j)[0] == 0xF0 ? missingSysex : missingShort) += 1;
    const std::size_t missing = missingShort + missingSysex;
    missingTotal += missing;
    std::ostringstream f;
    f << fed << " fed, " << relayed[s].size() << " out, " << missing << " missing (" << missingSysex
      << " sysex), " << bad << " altered or out of order";
    if (bad > 0) f << "; first: " << firstBad;
    rows.push_back(
        {"data input " + std::to_string(s + 1) + " whole and in order", f.str(), bad == 0});
  }
  rows.push_back(
      {"nothing else at the output", std::to_string(strays.size()) + " strays", strays.empty()});
  // Where a message can be lost, each is counted: the server's xruns (its log), the ports' boxes
  // (a full ring, a refused send), and what the program's backend dropped before its ports
  // (its line on stderr at exit, in the stderr row). A loss with none of them is ours.
  std::size_t xruns = 0;
  {
    std::istringstream log(ReadFile(dir + "/jackd.log"));
    for (std::string line; std::getline(log, line);) {
      if (line.find("XRun") != std::string::npos) ++xruns;
    }
  }
  const bool backendDropped = programStderr.find("dropped before it reached") != std::string::npos;
  rows.push_back({"missing messages accounted for",
                  std::to_string(missingTotal) + " missing; " + std::to_string(xruns) +
                      " xruns in the server's log, " + std::to_string(errorBoxes) +
                      " error boxes, backend drops " + (backendDropped ? "reported" : "none"),
                  missingTotal == 0 || xruns > 0 || errorBoxes > 0 || backendDropped});
  {
    // After the first minute; a run of two minutes or less uses its last two thirds.
    const double from = seconds > 120 ? 60 : seconds / 3;
    long low = LONG_MAX, high = 0;
    for (const Sample& s : rss) {
      if (s.at < from || s.kb < 0) continue;
      low = std::min(low, s.kb);
      high = std::max(high, s.kb);
    }
    long maxAll = 0;
    for (const Sample& s : rss) maxAll = std::max(maxAll, s.kb);
    std::ostringstream f;
    f << "start " << rssStart << " kB, end " << rssEnd << " kB, max " << maxAll << " kB; after "
      << from << " s: " << low << ".." << high << " kB (" << rss.size() << " samples)";
    rows.push_back({"resident memory steady (5 MB)", f.str(), high >= low && high - low <= 5120});
  }
  rows.push_back({"stderr empty (no live blocks at exit)",
                  programStderr.empty() ? "empty" : programStderr.substr(0, 200),
                  programStderr.empty()});
  rows.push_back({"recorder kept up", std::to_string(rig.RecordOverflow()) + " lost",
                  rig.RecordOverflow() == 0});

  std::printf(
      "\nrun %.0f s, %zu clocks (%.1f/s, the clock stood %.1f s for the divider's changes: "
      "%.2f/s while it ran), %zu sysex relayed, %.0f relayed bytes/s, program CPU %.1f s "
      "(%.0f%% of one core)\n\n",
      runSeconds, clocks, static_cast<double>(clocks) / runSeconds, pausedSeconds,
      static_cast<double>(clocks) / (runSeconds - pausedSeconds), sysexOut,
      static_cast<double>(relayedBytes) / runSeconds, cpu, 100 * cpu / runSeconds);
  bool pass = true;
  for (const Row& r : rows) {
    std::printf("%-4s  %-40s %s\n", r.pass ? "ok" : "FAIL", r.name.c_str(), r.figure.c_str());
    pass = pass && r.pass;
  }
  std::printf("\n%s\n", pass ? "PASS" : "FAIL");
  if (pass) {
    std::filesystem::remove_all(dir);
  } else {
    std::printf("kept: %s (tonvik.ini, stderr.txt, jackd.log)\n", dir.c_str());
  }
  server.Stop();
  return pass ? 0 : 1;
}
