// SPDX-License-Identifier: GPL-2.0-or-later
// Where the program puts its messages in JACK's frames, against bare JACK clients doing the same
// job in their own process callbacks beside it.
//
// On a private JACK dummy server (48 kHz; periods 64, 256 and 1,024; real-time where granted,
// asynchronous as musicians run it), clients of this bench's own stand around the real program
// (its binary, started with a settings file of the bench's):
//
//   bench-source    plays segments: a MIDI Start, then timing clocks at 120 or 300 BPM (1,000 or
//                   400 frames apart, each moved by up to ±50 frames, the same moves every run,
//                   so that the beat clocks land at every offset of the cycle), and a data note
//                   halfway between each two clocks, all at known frames;
//   bench-direct    a bare pass-through (every event of its input written to its output at the
//                   same frame): the relay's floor;
//   bench-beat      a bare client that counts the same clock (Start, 24 clocks a beat) and writes
//                   the beat note at its beat clock's frame, or that frame plus the delay's
//                   frames: the beat's floor;
//   bench-metro     a bare client that writes a note every 33,600 frames (700 ms): the
//                   metronome's floor;
//   bench-recorder  stamps the frame at which each event reaches it: from the bare clients and
//                   from the program's "beat out" (relayed data notes and beat notes).
//
// bench-beat and bench-metro also place their timed notes (the delayed note, the metronome's) a
// second way, on ports "by-time": by a due time mapped to a frame through JACK's time of each
// cycle's first frame (jack_frames_to_time, JACK's estimate), as the program placed them before
// its cycle kept a clock of its own (frames at the nominal rate from one anchor). Beside
// the frame-counting floor, that row shows what JACK's reckoning of time itself moves against the
// frames, apart from anything the program does.
//
// The program's "clock in" takes bench-source's clock, its "data in 1" bench-source's data. Per
// period, three starts of the program:
//   - DELAY=0 and then DELAY=100 (ms) in its settings file; in each, four segments: 120 BPM idle,
//     120 BPM with two busy processes of the bench's own (one spinning on each core), 300 BPM
//     idle, 300 BPM busy. Each beat clock's note: note − clock, target 0 (4,800 ± 1 with the
//     delay); each data note's copy: copy − note, target spread 0.
//   - On an X server of the bench's own (Xvfb), "Stand alone !" clicked (the settings file has
//     no key for it): the metronome before any tap, idle and then busy; each note to the next,
//     target 33,600 ± 1 frames.
//   - With a sustain pedal learned as RESYNC's trigger ([RESYNC] TRIGGER=B0 40 in the settings
//     file): bench-source presses it on "data in 1" 333 frames after the tenth clock of every
//     other beat at 120 BPM, and bench-beat takes the same pedal on a port of its own: the
//     pedal's beat note against the press, target 0; the beat after it against its clock (the
//     24th after the press), target 0.
// Lost and doubled notes are counted; events within a few cycles of an xrun the server reported,
// or of a cycle it skipped, are counted apart ("apart"), not scored.
//
// Then, at 256 frames, the program's CPU against jack_midi_dump's on the same input in the same
// seconds: over 20 s at 120 BPM, the clock alone, the log off; and under load, a 300 BPM clock
// with data input 1 flooded at ten times a cable's rate (bench/Flood.h), the window on the
// bench's X server, the log off and then on ("Show Clock!" and "Show Data !" clicked), while
// jack_midi_dump prints every event of the same clock and flood to a file (--cpu: these alone).
//
// Targets and figures: bench/README.md.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Flood.h"
#include "FrameScoring.h"
#include "JackBench.h"
#include "MachineCounters.h"
#include "PrivateDisplay.h"
#include "e2e/JackRig.h"
#include "e2e/ProgramRig.h"
#include "support/Spawn.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using framescore::Figures;
using framescore::Stamp;
using framescore::Troubles;

constexpr char kServerName[] = "brasquel-bench-frames";
constexpr std::uint64_t kRate = 48000;
constexpr std::size_t kClocksPerBeat = 24;
constexpr int kDelayMs = 100;
constexpr long kDelayFrames = kDelayMs * static_cast<long>(kRate) / 1000;  // 4,800
constexpr long kMetronomeFrames = 700 * static_cast<long>(kRate) / 1000;   // 33,600
constexpr std::uint64_t kJitter = 50;  // frames a clock is moved by, either way
constexpr std::uint64_t kFirstClockAfterStart = 200;
constexpr std::size_t kMaxEvents = 1 << 16;
// The beat note as the program sends it by default (channel 1, pitch 64, velocity 127); the
// relayed data notes go on channel 2.
constexpr unsigned char kBeatNote[3] = {0x90, 64, 127};
constexpr std::uint32_t kDataStatus = 0x91;
// The learned RESYNC trigger: a sustain pedal on channel 1, pressed 333 frames after the tenth
// clock of every other beat (between it and the eleventh, whatever their moves), let go 100
// frames later.
constexpr unsigned char kPedalDown[3] = {0xB0, 0x40, 0x7F};
constexpr unsigned char kPedalUp[3] = {0xB0, 0x40, 0x00};
constexpr std::uint64_t kPedalAfterClock = 333;
constexpr std::uint64_t kPedalEveryClocks = 2 * kClocksPerBeat;
constexpr std::uint64_t kPedalClock = 9;  // the tenth, counting from 0
// "Stand alone !" in the window: at 8, 523 + 104 of the 1024 x 675 client area (app/MainForm.cpp),
// anchored to its bottom; its caption is clicked.
constexpr int kStandAloneX = 8 + 40;
constexpr int kStandAloneFromBottom = 675 - (523 + 104 + 10);

// "Show Clock!" and "Show Data !" at 802, 9 and 802, 31 of the client area, anchored to its top
// right, below a menu bar of about 21 pixels; their boxes are clicked.
constexpr int kShowBoxFromRight = 1024 - (802 + 40);
constexpr int kShowClockY = 21 + 9 + 10;
constexpr int kShowDataY = 21 + 31 + 10;

// How often a wait looks again: it polls other processes and clients.
constexpr auto kPoll = 10ms;

struct Tempo {
  const char* name;
  std::uint64_t framesPerClock;
};
constexpr Tempo kTempi[] = {{"120 BPM", 1000}, {"300 BPM", 400}};
constexpr const char* kLoads[] = {"idle", "busy"};

// A fixed store a process callback appends to and the main thread reads.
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

// Frames to microseconds at the nominal rate, and back (nearest).
std::int64_t UsOf(long frames) {
  return static_cast<std::int64_t>(frames) * 1'000'000 / static_cast<std::int64_t>(kRate);
}
long FramesOf(std::int64_t us) {
  return std::lround(static_cast<double>(us) * static_cast<double>(kRate) / 1e6);
}

// One JACK client of the bench, with the cycles it saw skipped and the xruns it was told of.
class BenchClient {
 public:
  explicit BenchClient(const char* name) {
    jack_status_t status{};
    client_ = jack_client_open(name, JackNoStartServer, &status);
    gaps_.reserve(4096);
    xrunFrames_.reserve(4096);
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
  // skipped a cycle).
  std::vector<std::uint64_t> Gaps() const {
    std::lock_guard lock(mutex_);
    return gaps_;
  }
  // The frame time at each xrun notice.
  std::vector<std::uint64_t> XrunFrames() const {
    std::lock_guard lock(mutex_);
    return xrunFrames_;
  }

 protected:
  jack_port_t* Port(const char* name, unsigned long flags) {
    return jack_port_register(client_, name, JACK_DEFAULT_MIDI_TYPE, flags, 0);
  }
  void Activate() {
    jack_set_process_callback(client_, &BenchClient::OnProcess, this);
    jack_set_xrun_callback(client_, &BenchClient::OnXrun, this);
    active_ = jack_activate(client_) == 0;
  }
  virtual void Process(jack_nframes_t frames, std::uint64_t first) = 0;

 private:
  static int OnProcess(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<BenchClient*>(arg);
    const std::uint64_t first = jack_last_frame_time(self->client_);
    if (self->expected_ != 0 && first != self->expected_ && self->mutex_.try_lock()) {
      if (self->gaps_.size() < self->gaps_.capacity()) self->gaps_.push_back(first);
      self->mutex_.unlock();
    }
    self->expected_ = first + frames;
    self->Process(frames, first);
    return 0;
  }
  // JACK's notification thread, not the process thread.
  static int OnXrun(void* arg) {
    auto* self = static_cast<BenchClient*>(arg);
    const std::uint64_t now = jack_frame_time(self->client_);
    std::lock_guard lock(self->mutex_);
    self->xrunFrames_.push_back(now);
    return 0;
  }

  jack_client_t* client_ = nullptr;
  bool active_ = false;
  std::uint64_t expected_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> gaps_;
  std::vector<std::uint64_t> xrunFrames_;
};

// Plays one segment at a time: a MIDI Start, clocks from 200 frames later, data notes between.
class Source final : public BenchClient {
 public:
  ~Source() override { Close(); }
  Source() : BenchClient("bench-source") {
    if (Client() == nullptr) return;
    clock_ = Port("clock", JackPortIsOutput);
    data_ = Port("data", JackPortIsOutput);
    Activate();
  }
  // Starts a segment a few periods ahead; its clocks' moves drawn from `seed`. `pedal`: the
  // pedal on the data port in place of the data notes.
  void Play(std::uint64_t framesPerClock, bool data, std::uint32_t seed, bool pedal = false) {
    framesPerClock_.store(framesPerClock);
    dataOn_.store(data);
    pedalOn_.store(pedal);
    seed_.store(seed);
    start_.store(jack_frame_time(Client()) + 4 * jack_get_buffer_size(Client()));
    playing_.store(true);
  }
  void Stop() { playing_.store(false); }
  const Stamps& Clocks() const { return clocks_; }
  const Stamps& Starts() const { return starts_; }
  const Stamps& Data() const { return dataSent_; }
  const Stamps& Pedals() const { return pedals_; }

 private:
  // The next clock's move, -kJitter … +kJitter.
  std::int64_t Move() {
    random_ = random_ * 1664525u + 1013904223u;
    return static_cast<std::int64_t>((random_ >> 8) % (2 * kJitter + 1)) -
           static_cast<std::int64_t>(kJitter);
  }
  void Process(jack_nframes_t frames, std::uint64_t first) override {
    void* clock = jack_port_get_buffer(clock_, frames);
    void* data = jack_port_get_buffer(data_, frames);
    jack_midi_clear_buffer(clock);
    jack_midi_clear_buffer(data);
    if (!playing_.load()) {
      running_ = false;
      return;
    }
    if (!running_) {
      running_ = true;
      every_ = framesPerClock_.load();
      random_ = seed_.load();
      startFrame_ = start_.load();
      startSent_ = false;
      base_ = startFrame_ + kFirstClockAfterStart;
      nextClock_ = base_ + static_cast<std::uint64_t>(Move());
      nextNote_ = base_ + every_ / 2;
      nextPedal_ = base_ + kPedalClock * every_ + kPedalAfterClock;
      pedalUp_ = 0;
    }
    const std::uint64_t end = first + frames;
    // Everything due in this cycle, at its frame, in frame order on the clock port (a cycle the
    // server skipped is gone: its events are skipped too, not crammed into the next).
    if (!startSent_ && startFrame_ < end) {
      // In a cycle the server skipped it goes at the next one's first frame, still before the
      // first clock: every segment has its Start.
      startFrame_ = std::max(startFrame_, first);
      const unsigned char start = 0xFA;
      if (jack_midi_event_write(clock, static_cast<jack_nframes_t>(startFrame_ - first), &start,
                                1) == 0) {
        startSent_ = true;
        starts_.Add(startFrame_, 0xFA);
      }
    }
    while (startSent_ && nextClock_ < end) {
      const unsigned char tick = 0xF8;
      if (nextClock_ >= first &&
          jack_midi_event_write(clock, static_cast<jack_nframes_t>(nextClock_ - first), &tick, 1) ==
              0) {
        clocks_.Add(nextClock_, 0xF8);
      }
      base_ += every_;
      nextClock_ = base_ + static_cast<std::uint64_t>(Move());
    }
    if (pedalOn_.load()) {
      // Up before down: a release 100 frames after a press never meets the next press.
      if (pedalUp_ != 0 && pedalUp_ < end) {
        if (pedalUp_ >= first) {
          jack_midi_event_write(data, static_cast<jack_nframes_t>(pedalUp_ - first), kPedalUp, 3);
        }
        pedalUp_ = 0;
      }
      for (; startSent_ && nextPedal_ < end; nextPedal_ += kPedalEveryClocks * every_) {
        if (nextPedal_ < first) continue;
        if (jack_midi_event_write(data, static_cast<jack_nframes_t>(nextPedal_ - first), kPedalDown,
                                  3) == 0) {
          pedals_.Add(nextPedal_, 0xB0);
          pedalUp_ = nextPedal_ + 100;
        }
      }
    }
    for (; startSent_ && nextNote_ < end; nextNote_ += every_) {
      if (nextNote_ < first || !dataOn_.load() || pedalOn_.load()) continue;
      // Channel 2, the sequence number in the two data bytes.
      const unsigned char note[3]{0x91, static_cast<unsigned char>(seq_ & 0x7F),
                                  static_cast<unsigned char>(1 + ((seq_ >> 7) & 0x3F))};
      if (jack_midi_event_write(data, static_cast<jack_nframes_t>(nextNote_ - first), note, 3) ==
          0) {
        dataSent_.Add(nextNote_,
                      kDataStatus | (std::uint32_t{note[1]} << 8) | (std::uint32_t{note[2]} << 16));
        ++seq_;
      }
    }
  }

  jack_port_t* clock_ = nullptr;
  jack_port_t* data_ = nullptr;
  std::atomic<bool> playing_{false};
  std::atomic<bool> dataOn_{false};
  std::atomic<bool> pedalOn_{false};
  std::atomic<std::uint64_t> framesPerClock_{1000};
  std::atomic<std::uint32_t> seed_{1};
  std::atomic<std::uint64_t> start_{0};
  // The process thread's own.
  bool running_ = false;
  bool startSent_ = false;
  std::uint64_t every_ = 1000;
  std::uint32_t random_ = 1;
  std::uint64_t startFrame_ = 0;
  std::uint64_t base_ = 0;
  std::uint64_t nextClock_ = 0;
  std::uint64_t nextNote_ = 0;
  std::uint64_t nextPedal_ = 0;
  std::uint64_t pedalUp_ = 0;  // the release's frame, 0 for none
  std::uint32_t seq_ = 0;
  Stamps clocks_;
  Stamps starts_;
  Stamps dataSent_;
  Stamps pedals_;
};

class PassThrough final : public BenchClient {
 public:
  ~PassThrough() override { Close(); }
  PassThrough() : BenchClient("bench-direct") {
    if (Client() == nullptr) return;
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

// The beat's floor: the beat engine's job in a bare process callback. Start sets the count to 0,
// each clock counts, the first of every 24 is the beat clock: its note goes at the clock's frame,
// or the delay's frames later (at most one delayed note waiting, as the program keeps it).
//
// Beside it on a port of its own, "by-time", the delayed note placed by time (as the program did
// before its cycle kept its own clock): due at the clock's time plus the delay, by JACK's time of
// the cycle's first frame (its
// estimate, jack_frames_to_time) and the nominal rate from there. What this port shows that the
// frame-counting one does not is JACK's reckoning of time moving against its frames.
class BareBeat final : public BenchClient {
 public:
  ~BareBeat() override { Close(); }
  BareBeat() : BenchClient("bench-beat") {
    if (Client() == nullptr) return;
    in_ = Port("in", JackPortIsInput);
    pedal_ = Port("pedal", JackPortIsInput);
    out_ = Port("out", JackPortIsOutput);
    byTime_ = Port("by-time", JackPortIsOutput);
    Activate();
  }
  void SetDelay(long frames) { delay_.store(frames); }

 private:
  void Process(jack_nframes_t frames, std::uint64_t first) override {
    void* in = jack_port_get_buffer(in_, frames);
    void* out = jack_port_get_buffer(out_, frames);
    void* byTime = jack_port_get_buffer(byTime_, frames);
    jack_midi_clear_buffer(out);
    jack_midi_clear_buffer(byTime);
    const long delay = delay_.load();
    const std::uint64_t end = first + frames;
    const auto firstUs = static_cast<std::int64_t>(
        jack_frames_to_time(Client(), static_cast<jack_nframes_t>(first)));
    // This cycle's notes, written in frame order once all are known.
    std::array<std::uint64_t, 64> notes{};
    std::size_t count = 0;
    if (pending_ != 0 && pending_ < end) {
      notes[count++] = std::max(pending_, first);
      pending_ = 0;
    }
    // The clock and the pedal in frame order: a press before a clock in the same cycle is
    // RESYNC before that clock counts.
    void* pedal = jack_port_get_buffer(pedal_, frames);
    const std::uint32_t pedals = jack_midi_get_event_count(pedal);
    std::uint32_t nextPedal = 0;
    jack_midi_event_t press{};
    const auto pressBefore = [&](std::uint32_t time) {
      while (nextPedal < pedals) {
        if (jack_midi_event_get(&press, pedal, nextPedal) != 0) {
          ++nextPedal;
          continue;
        }
        if (press.time > time) return false;
        ++nextPedal;
        if (press.size == 3 && press.buffer[0] == 0xB0 && press.buffer[1] == 0x40 &&
            press.buffer[2] >= 64) {
          return true;
        }
      }
      return false;
    };
    const auto resync = [&](std::uint32_t time) {
      while (pressBefore(time)) {
        counter_ = 1;
        if (count < notes.size()) notes[count++] = first + press.time;
      }
    };
    for (std::uint32_t i = 0, n = jack_midi_get_event_count(in); i < n; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, in, i) != 0 || event.size == 0) continue;
      resync(event.time);
      if (event.buffer[0] == 0xFA) counter_ = 0;
      if (event.buffer[0] != 0xF8) continue;
      if (++counter_ == 1) {
        const std::uint64_t frame = first + event.time;
        if (delay == 0) {
          if (count < notes.size()) notes[count++] = frame;
        } else if (pending_ == 0) {
          pending_ = frame + static_cast<std::uint64_t>(delay);
          if (pending_ < end && count < notes.size()) {
            notes[count++] = pending_;
            pending_ = 0;
          }
          if (pendingUs_ == 0) pendingUs_ = firstUs + UsOf(event.time) + UsOf(delay);
        }
      }
      if (counter_ == static_cast<int>(kClocksPerBeat)) counter_ = 0;
    }
    resync(frames);
    std::sort(notes.begin(), notes.begin() + static_cast<long>(count));
    for (std::size_t k = 0; k < count; ++k) {
      jack_midi_event_write(out, static_cast<jack_nframes_t>(notes[k] - first), kBeatNote, 3);
    }
    if (pendingUs_ != 0) {
      const long offset = std::max(0L, FramesOf(pendingUs_ - firstUs));
      if (offset < static_cast<long>(frames)) {
        jack_midi_event_write(byTime, static_cast<jack_nframes_t>(offset), kBeatNote, 3);
        pendingUs_ = 0;
      }
    }
  }
  jack_port_t* in_ = nullptr;
  jack_port_t* pedal_ = nullptr;
  jack_port_t* out_ = nullptr;
  jack_port_t* byTime_ = nullptr;
  std::atomic<long> delay_{0};
  // The process thread's own.
  int counter_ = 0;
  std::uint64_t pending_ = 0;   // the delayed note's frame, 0 for none
  std::int64_t pendingUs_ = 0;  // the delayed note's time by JACK's clock, 0 for none
};

// The metronome's floor: a note every 33,600 frames, written in a bare process callback; and on
// "by-time", a note every 700 ms by JACK's time of each cycle's first frame (see BareBeat).
class BareMetronome final : public BenchClient {
 public:
  ~BareMetronome() override { Close(); }
  BareMetronome() : BenchClient("bench-metro") {
    if (Client() == nullptr) return;
    out_ = Port("out", JackPortIsOutput);
    byTime_ = Port("by-time", JackPortIsOutput);
    Activate();
  }
  void Start() { next_.store(jack_frame_time(Client()) + 4 * jack_get_buffer_size(Client())); }
  void Stop() { next_.store(0); }

 private:
  void Process(jack_nframes_t frames, std::uint64_t first) override {
    void* out = jack_port_get_buffer(out_, frames);
    void* byTime = jack_port_get_buffer(byTime_, frames);
    jack_midi_clear_buffer(out);
    jack_midi_clear_buffer(byTime);
    std::uint64_t was = next_.load();
    if (was == 0) {
      nextUs_ = 0;
      return;
    }
    const auto firstUs = static_cast<std::int64_t>(
        jack_frames_to_time(Client(), static_cast<jack_nframes_t>(first)));
    if (nextUs_ == 0) {
      nextUs_ = static_cast<std::int64_t>(
          jack_frames_to_time(Client(), static_cast<jack_nframes_t>(was)));
    }
    std::uint64_t next = was;
    for (; next < first + frames; next += static_cast<std::uint64_t>(kMetronomeFrames)) {
      if (next >= first) {
        jack_midi_event_write(out, static_cast<jack_nframes_t>(next - first), kBeatNote, 3);
      }
    }
    next_.compare_exchange_strong(was, next);  // a Stop meanwhile stands
    for (long offset = FramesOf(nextUs_ - firstUs); offset < static_cast<long>(frames);
         offset = FramesOf(nextUs_ - firstUs)) {
      jack_midi_event_write(byTime, static_cast<jack_nframes_t>(std::max(0L, offset)), kBeatNote,
                            3);
      nextUs_ += UsOf(kMetronomeFrames);
    }
  }
  jack_port_t* out_ = nullptr;
  jack_port_t* byTime_ = nullptr;
  std::atomic<std::uint64_t> next_{0};
  std::int64_t nextUs_ = 0;  // the process thread's own
};

class Recorder final : public BenchClient {
 public:
  ~Recorder() override { Close(); }
  Recorder() : BenchClient("bench-recorder") {
    if (Client() == nullptr) return;
    direct_ = Port("direct", JackPortIsInput);
    beat_ = Port("beat", JackPortIsInput);
    beatByTime_ = Port("beat-by-time", JackPortIsInput);
    metro_ = Port("metro", JackPortIsInput);
    metroByTime_ = Port("metro-by-time", JackPortIsInput);
    program_ = Port("program", JackPortIsInput);
    Activate();
  }
  const Stamps& Direct() const { return fromDirect_; }
  const Stamps& Beat() const { return fromBeat_; }
  const Stamps& Metro() const { return fromMetro_; }
  const Stamps& BeatByTime() const { return fromBeatByTime_; }
  const Stamps& MetroByTime() const { return fromMetroByTime_; }
  const Stamps& Program() const { return fromProgram_; }
  // Called while nothing arrives but the program's start-up note.
  void Forget() {
    for (Stamps* s : {&fromDirect_, &fromBeat_, &fromBeatByTime_, &fromMetro_, &fromMetroByTime_,
                      &fromProgram_}) {
      s->count.store(0);
    }
  }

 private:
  void Process(jack_nframes_t frames, std::uint64_t first) override {
    Record(jack_port_get_buffer(direct_, frames), first, fromDirect_);
    Record(jack_port_get_buffer(beat_, frames), first, fromBeat_);
    Record(jack_port_get_buffer(metro_, frames), first, fromMetro_);
    Record(jack_port_get_buffer(beatByTime_, frames), first, fromBeatByTime_);
    Record(jack_port_get_buffer(metroByTime_, frames), first, fromMetroByTime_);
    Record(jack_port_get_buffer(program_, frames), first, fromProgram_);
  }
  static void Record(void* buffer, std::uint64_t first, Stamps& into) {
    for (std::uint32_t i = 0, n = jack_midi_get_event_count(buffer); i < n; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) == 0) into.Add(first + event.time, Pack(event));
    }
  }
  jack_port_t* direct_ = nullptr;
  jack_port_t* beat_ = nullptr;
  jack_port_t* metro_ = nullptr;
  jack_port_t* beatByTime_ = nullptr;
  jack_port_t* metroByTime_ = nullptr;
  jack_port_t* program_ = nullptr;
  Stamps fromDirect_;
  Stamps fromBeatByTime_;
  Stamps fromMetroByTime_;
  Stamps fromBeat_;
  Stamps fromMetro_;
  Stamps fromProgram_;
};

// The flood of bench/Flood.h (ten times a cable's rate: notes, controllers, some sysex, a few
// real-time bytes) on "bench-flood:out", from Start to Stop.
class FloodSource final : public BenchClient {
 public:
  ~FloodSource() override { Close(); }
  FloodSource()
      : BenchClient("bench-flood"),
        flood_(kRate, benchflood::kTimesACable * benchflood::kCableBytesPerSecond) {
    if (Client() == nullptr) return;
    out_ = Port("out", JackPortIsOutput);
    Activate();
  }
  void Start() { flood_.Start(jack_frame_time(Client()) + 4 * jack_get_buffer_size(Client())); }
  void Stop() { flood_.Stop(); }
  const benchflood::TFlood& Flood() const { return flood_; }

 private:
  void Process(jack_nframes_t frames, std::uint64_t first) override {
    void* out = jack_port_get_buffer(out_, frames);
    jack_midi_clear_buffer(out);
    flood_.Cycle(first, frames,
                 [out](std::uint32_t offset, const std::uint8_t* bytes, std::size_t size) {
                   return jack_midi_event_write(out, offset, bytes, size) == 0;
                 });
  }
  jack_port_t* out_ = nullptr;
  benchflood::TFlood flood_;
};

// Two processes of the bench's own, each spinning on a core of its own, at the normal priority
// a user's other programs have.
class Spinners {
 public:
  ~Spinners() { Stop(); }
  void Start() {
    const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    for (long core = 0; core < std::min(cores, 2L); ++core) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(static_cast<int>(core), &set);
        sched_setaffinity(0, sizeof set, &set);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  void Stop() {
    for (pid_t& pid : pids_) testsupport::EndProcess(pid, SIGKILL);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

// CPU time a process has used, in ms.
double CpuMs(pid_t pid) {
  return beatbench::ProcessCpuSeconds(pid) * 1000.0;
}

// ---- the run -----------------------------------------------------------------------------------

// One cell of the table: a tempo and a load (or the metronome and a load).
struct Cell {
  Figures relayBare, relayProgram;
  Figures beatBare[2], beatProgram[2];  // [0] no delay, [1] 100 ms
  Figures beatByTime;                   // 100 ms, placed by JACK's time
  Figures metroBare, metroByTime, metroProgram;
  std::size_t xruns = 0;
};

// RESYNC from the learned pedal: the pedal's beat note against the pedal's frame, and the beat
// after it against its clock, the 24th after the pedal.
struct TriggerCell {
  Figures noteBare, noteProgram;
  Figures nextBare, nextProgram;
  std::size_t xruns = 0;
};

struct PeriodRun {
  std::string problem;  // no figures at all
  std::string triggerProblem;
  TriggerCell trigger;
  std::string metroProblem;  // no metronome figures
  std::string lateClients;   // the clients the server's log names late, with their counts
  Cell beat[2][2];           // [tempo][load]
  Cell metro[2];             // [load]
  std::size_t xruns = 0;
  double programCpuMs = 0, dumpCpuMs = 0, seconds = 0;
};

// The server and the bench's clients for one period.
class Stage {
 public:
  // `dump`: a folder for the stamps and the server's log, or empty.
  std::string Start(std::uint32_t period, const std::string& dir, const std::string& dump,
                    const std::string& tag) {
    period_ = period;
    dir_ = dir;
    dump_ = dump;
    log_ = (dump.empty() ? dir : dump) + "/jackd-" + tag + ".log";
    testsupport::JackServer::Options options;
    options.name = kServerName;
    options.log = log_;
    options.realtime = true;
    options.period = period;
    options.sync = false;
    if (std::string why = server_.Start(options); !why.empty()) return why;
    source_ = std::make_unique<Source>();
    direct_ = std::make_unique<PassThrough>();
    beat_ = std::make_unique<BareBeat>();
    metro_ = std::make_unique<BareMetronome>();
    recorder_ = std::make_unique<Recorder>();
    if (!source_->Ok() || !direct_->Ok() || !beat_->Ok() || !metro_->Ok() || !recorder_->Ok()) {
      return "the bench's clients did not start";
    }
    jack_client_t* jc = recorder_->Client();
    jack_connect(jc, "bench-source:data", "bench-direct:in");
    jack_connect(jc, "bench-direct:out", "bench-recorder:direct");
    jack_connect(jc, "bench-source:clock", "bench-beat:in");
    jack_connect(jc, "bench-source:data", "bench-beat:pedal");
    jack_connect(jc, "bench-beat:out", "bench-recorder:beat");
    jack_connect(jc, "bench-metro:out", "bench-recorder:metro");
    jack_connect(jc, "bench-beat:by-time", "bench-recorder:beat-by-time");
    jack_connect(jc, "bench-metro:by-time", "bench-recorder:metro-by-time");
    return {};
  }
  ~Stage() {
    // The clients before the server.
    recorder_.reset();
    metro_.reset();
    beat_.reset();
    direct_.reset();
    source_.reset();
  }

  // Starts the program with its settings file and waits until it is up: its output reaches
  // the recorder (the start-up note) and its clock input is connected.
  // `dataPort`: the device data input 1 opens (empty: none).
  std::string StartProgram(e2e::Program& program, int delayMs, const std::string& dataPort,
                           const std::vector<std::string>& env, const std::string& more = {}) {
    jack_client_t* jc = recorder_->Client();
    const int clockIndex = jackbench::ListIndex(jc, "bench-source:clock", true);
    const int dataIndex = dataPort.empty() ? -1 : jackbench::ListIndex(jc, dataPort, true);
    const int outIndex = jackbench::ListIndex(jc, "bench-recorder:program", false);
    {
      std::ofstream ini(dir_ + "/tonvik.ini", std::ios::trunc);
      ini << "[POSITION]\nPOS_LEFT=0\nPOS_TOP=0\n[SIZE]\nMINIMIZED=INACTIVE\n[NOTE]\nDELAY="
          << delayMs << "\n[MIDI]\nINPUT=" << clockIndex << "\nINPUT1_NOTE=" << dataIndex
          << "\nOUTPUT=" << outIndex << "\n"
          << more;
    }
    recorder_->Forget();
    const std::string stderrPath = (dump_.empty() ? dir_ : dump_) + "/program-stderr.txt";
    std::filesystem::remove(stderrPath);
    if (std::string why = program.Start(BRASQUEL_BINARY, dir_, stderrPath, env); !why.empty()) {
      return why;
    }
    jack_port_t* clockIn = nullptr;
    const bool up = testsupport::WaitUntil(
        [&] {
          clockIn = jack_port_by_name(jc, "Brasquel:clock in");
          return clockIn != nullptr && jack_port_connected(clockIn) > 0 &&
                 recorder_->Program().count.load() > 0;
        },
        20s, kPoll);
    if (!up) {
      // What it was waiting for, and the end of what the program said.
      std::ifstream in(stderrPath);
      std::string said{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (said.size() > 400) said = "…" + said.substr(said.size() - 400);
      return std::string("the program did not come up in 20 s: ") +
             (clockIn == nullptr                  ? "no \"Brasquel:clock in\""
              : jack_port_connected(clockIn) == 0 ? "\"clock in\" not connected"
                                                  : "no start-up note at the recorder") +
             "; its stderr: " + (said.empty() ? "(empty)" : said);
    }
    std::this_thread::sleep_for(500ms);
    recorder_->Forget();
    return {};
  }

  // Everything near which the bench's clients saw a skipped cycle or were told of an xrun.
  Troubles TroublesNow() const {
    Troubles troubles(period_);
    for (const BenchClient* c : Clients()) {
      for (const std::uint64_t g : c->Gaps()) troubles.AddGap(g);
      for (const std::uint64_t x : c->XrunFrames()) troubles.AddXrun(x);
    }
    return troubles;
  }
  // The xruns the recorder was told of within [from, to).
  std::size_t XrunsWithin(std::uint64_t from, std::uint64_t to) const {
    std::size_t n = 0;
    for (const std::uint64_t x : recorder_->XrunFrames()) n += x >= from && x < to ? 1 : 0;
    return n;
  }
  std::uint64_t Now() const { return jack_frame_time(recorder_->Client()); }
  // The clients the server's log names as not finished in time (an xrun), with their counts.
  std::string LateClients() const { return jackbench::LateClients(log_); }
  // With --dump: every stamp of the run so far, one file per kind, "frame message" a line.
  void Dump(const std::string& tag) const {
    if (dump_.empty()) return;
    auto write = [&](const char* name, const std::vector<Stamp>& stamps) {
      std::ofstream out(dump_ + "/" + tag + "-" + name + ".txt", std::ios::trunc);
      for (const Stamp& s : stamps)
        out << s.frame << ' ' << std::hex << s.message << std::dec << '\n';
    };
    write("starts", source_->Starts().Take());
    write("clocks", source_->Clocks().Take());
    write("data", source_->Data().Take());
    write("program", recorder_->Program().Take());
    write("beat", recorder_->Beat().Take());
    write("direct", recorder_->Direct().Take());
    write("beat-by-time", recorder_->BeatByTime().Take());
    write("metro-by-time", recorder_->MetroByTime().Take());
    write("metro", recorder_->Metro().Take());
    std::ofstream out(dump_ + "/" + tag + "-troubles.txt", std::ios::trunc);
    const char* names[] = {"source", "direct", "beat", "metro", "recorder"};
    const std::vector<const BenchClient*> clients = Clients();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      for (const std::uint64_t g : clients[i]->Gaps())
        out << "gap " << names[i] << ' ' << g << '\n';
      for (const std::uint64_t x : clients[i]->XrunFrames()) {
        out << "xrun " << names[i] << ' ' << x << '\n';
      }
    }
  }
  // Waits long enough for everything written to have been stamped.
  void Settle() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + 4 * period_ * 1000 / kRate));
  }

  Source& source() { return *source_; }
  BareBeat& beat() { return *beat_; }
  BareMetronome& metro() { return *metro_; }
  Recorder& recorder() { return *recorder_; }
  std::uint32_t period() const { return period_; }
  const std::string& dir() const { return dir_; }

 private:
  std::vector<const BenchClient*> Clients() const {
    return {source_.get(), direct_.get(), beat_.get(), metro_.get(), recorder_.get()};
  }
  testsupport::JackServer server_;
  std::uint32_t period_ = 256;
  std::string dir_;
  std::string dump_;
  std::string log_;
  std::unique_ptr<Source> source_;
  std::unique_ptr<PassThrough> direct_;
  std::unique_ptr<BareBeat> beat_;
  std::unique_ptr<BareMetronome> metro_;
  std::unique_ptr<Recorder> recorder_;
};

// Frames of the stamps in [from, to) whose message passes the filter.
template <typename Keep>
std::vector<std::uint64_t> FramesWithin(const std::vector<Stamp>& stamps, std::uint64_t from,
                                        std::uint64_t to, Keep keep) {
  std::vector<std::uint64_t> frames;
  for (const Stamp& s : stamps) {
    if (s.frame >= from && s.frame < to && keep(s.message)) frames.push_back(s.frame);
  }
  return frames;
}
std::vector<Stamp> StampsWithin(const std::vector<Stamp>& stamps, std::uint64_t from,
                                std::uint64_t to, std::uint32_t status) {
  std::vector<Stamp> kept;
  for (const Stamp& s : stamps) {
    if (s.frame >= from && s.frame < to && (s.message & 0xFF) == status) kept.push_back(s);
  }
  return kept;
}
bool IsBeatNote(std::uint32_t message) {
  return (message & 0xFF) == kBeatNote[0];
}

// One start of the program with DELAY=delayMs: the four segments, scored into the cells.
std::string RunBeats(Stage& stage, int delayMs, int seconds, PeriodRun& run) {
  const int d = delayMs == 0 ? 0 : 1;
  const long expected = delayMs == 0 ? 0 : kDelayFrames;
  stage.beat().SetDelay(expected);
  e2e::Program program;
  if (std::string why =
          stage.StartProgram(program, delayMs, "bench-source:data", {"QT_QPA_PLATFORM=offscreen"});
      !why.empty()) {
    return why;
  }
  Source& source = stage.source();
  struct Segment {
    int tempo, load;
    std::size_t clocksFrom, clocksTo;
    std::size_t startIndex;
  };
  std::vector<Segment> segments;
  Spinners spinners;
  std::uint32_t seed = 1;
  for (int t = 0; t < 2; ++t) {
    for (int l = 0; l < 2; ++l) {
      if (l == 1) {
        spinners.Start();
        std::this_thread::sleep_for(300ms);
      }
      Segment s{t, l, source.Clocks().count.load(), 0, source.Starts().count.load()};
      source.Play(kTempi[t].framesPerClock, true, seed++);
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      source.Stop();
      // The delayed note of the last beat clock, and a beat's length more to hear a stray one.
      std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs + 600));
      spinners.Stop();
      s.clocksTo = source.Clocks().count.load();
      segments.push_back(s);
    }
  }
  stage.Settle();
  program.Terminate();
  stage.Dump("p" + std::to_string(stage.period()) + "-delay" + std::to_string(delayMs));
  const Troubles troubles = stage.TroublesNow();
  const std::vector<Stamp> clocks = source.Clocks().Take();
  const std::vector<Stamp> starts = source.Starts().Take();
  const std::vector<Stamp> sent = source.Data().Take();
  const std::vector<Stamp> fromProgram = stage.recorder().Program().Take();
  const std::vector<Stamp> fromBeat = stage.recorder().Beat().Take();
  const std::vector<Stamp> fromBeatByTime = stage.recorder().BeatByTime().Take();
  const std::vector<Stamp> fromDirect = stage.recorder().Direct().Take();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    if (s.startIndex >= starts.size()) return "a segment's Start was not sent";
    const std::uint64_t from = starts[s.startIndex].frame;
    const std::uint64_t to = i + 1 < segments.size() && segments[i + 1].startIndex < starts.size()
                                 ? starts[segments[i + 1].startIndex].frame
                                 : std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> beatClocks;
    for (std::size_t k = s.clocksFrom; k < s.clocksTo && k < clocks.size(); ++k) {
      beatClocks.push_back(clocks[k].frame);
    }
    Cell& cell = run.beat[s.tempo][s.load];
    cell.beatProgram[d].Add(framescore::ScoreBeats(beatClocks,
                                                   FramesWithin(fromProgram, from, to, IsBeatNote),
                                                   expected, kClocksPerBeat, troubles));
    cell.beatBare[d].Add(framescore::ScoreBeats(beatClocks,
                                                FramesWithin(fromBeat, from, to, IsBeatNote),
                                                expected, kClocksPerBeat, troubles));
    if (d == 1) {
      cell.beatByTime.Add(framescore::ScoreBeats(beatClocks,
                                                 FramesWithin(fromBeatByTime, from, to, IsBeatNote),
                                                 expected, kClocksPerBeat, troubles));
    }
    const std::vector<Stamp> sentHere = StampsWithin(sent, from, to, kDataStatus);
    cell.relayProgram.Add(framescore::ScoreRelay(
        sentHere, StampsWithin(fromProgram, from, to, kDataStatus), troubles));
    cell.relayBare.Add(framescore::ScoreRelay(
        sentHere, StampsWithin(fromDirect, from, to, kDataStatus), troubles));
    const std::size_t xruns =
        stage.XrunsWithin(from, to == std::numeric_limits<std::uint64_t>::max() ? stage.Now() : to);
    cell.xruns += xruns;
  }
  return {};
}

// The program in stand-alone mode, switched on by a click on "Stand alone !", and the bare
// metronome beside it: idle, then busy.
std::string RunMetronome(Stage& stage, int seconds, PeriodRun& run) {
  e2e::XSession screen;
  if (!screen.Connected()) return "no X server";
  e2e::Program program;
  if (std::string why = stage.StartProgram(program, 0, "", {}); !why.empty()) return why;
  std::optional<Window> window;
  testsupport::WaitUntil([&] { return (window = screen.MainWindow(program.Pid())).has_value(); },
                         10s, kPoll);
  if (!window) return "the program's window did not show";
  std::this_thread::sleep_for(300ms);
  stage.recorder().Forget();
  const e2e::XSession::Geometry g = screen.GeometryOf(*window);
  if (!e2e::Xdotool("mousemove --window " + std::to_string(*window) + " " +
                    std::to_string(kStandAloneX) + " " +
                    std::to_string(g.height - kStandAloneFromBottom) + " click 1")) {
    return "xdotool could not click";
  }
  stage.metro().Start();
  if (!testsupport::WaitUntil([&] { return stage.recorder().Program().count.load() > 0; }, 3s,
                              kPoll)) {
    return "no metronome note within 3 s of the click on \"Stand alone !\"";
  }
  std::uint64_t bounds[2][2];
  Spinners spinners;
  for (int l = 0; l < 2; ++l) {
    if (l == 1) {
      spinners.Start();
      std::this_thread::sleep_for(300ms);
    }
    bounds[l][0] = stage.Now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    bounds[l][1] = stage.Now();
  }
  spinners.Stop();
  stage.metro().Stop();
  stage.Settle();
  program.Terminate();
  stage.Dump("p" + std::to_string(stage.period()) + "-metronome");
  const Troubles troubles = stage.TroublesNow();
  const std::vector<Stamp> fromProgram = stage.recorder().Program().Take();
  const std::vector<Stamp> fromMetro = stage.recorder().Metro().Take();
  const std::vector<Stamp> fromMetroByTime = stage.recorder().MetroByTime().Take();
  for (int l = 0; l < 2; ++l) {
    Cell& cell = run.metro[l];
    const auto all = [](std::uint32_t) { return true; };
    cell.metroProgram = framescore::ScoreIntervals(
        FramesWithin(fromProgram, bounds[l][0], bounds[l][1], IsBeatNote), kMetronomeFrames,
        troubles);
    cell.metroBare = framescore::ScoreIntervals(
        FramesWithin(fromMetro, bounds[l][0], bounds[l][1], all), kMetronomeFrames, troubles);
    cell.metroByTime = framescore::ScoreIntervals(
        FramesWithin(fromMetroByTime, bounds[l][0], bounds[l][1], all), kMetronomeFrames, troubles);
    cell.xruns = stage.XrunsWithin(bounds[l][0], bounds[l][1]);
  }
  return {};
}

// Each pedal press's beat note against the press, and the beat after it against its clock (the
// 24th after the press); a press near a trouble is apart, a note missing lost, a second one in
// the same place doubled. A note is looked for within a cycle of where it belongs, but no
// further than half the press's distance from its clock: from the second press on, the beat
// the first one moved falls on the clock just before each press, 333 frames before it, which
// is inside a 1,024-frame cycle and is not the press's note.
void ScoreTrigger(const std::vector<Stamp>& pedals, const std::vector<Stamp>& clocks,
                  const std::vector<std::uint64_t>& notes, const Troubles& troubles,
                  std::uint64_t period, Figures& note, Figures& next) {
  const long reach = static_cast<long>(std::min<std::uint64_t>(period, kPedalAfterClock / 2));
  const auto nearest = [&](std::uint64_t frame, std::size_t& count) {
    long best = std::numeric_limits<long>::max();
    count = 0;
    for (const std::uint64_t n : notes) {
      const long d = static_cast<long>(n) - static_cast<long>(frame);
      if (std::labs(d) > reach) continue;
      ++count;
      if (std::labs(d) < std::labs(best)) best = d;
    }
    return best;
  };
  for (const Stamp& press : pedals) {
    // The 24th clock after the press.
    std::size_t after = 0;
    while (after < clocks.size() && clocks[after].frame <= press.frame) ++after;
    if (after + kClocksPerBeat - 1 >= clocks.size()) continue;  // the segment's end
    const std::uint64_t beatClock = clocks[after + kClocksPerBeat - 1].frame;
    if (troubles.Within(press.frame - period, beatClock + period)) {
      ++note.apart;
      ++next.apart;
      continue;
    }
    std::size_t count = 0;
    const long atPress = nearest(press.frame, count);
    if (count == 0) ++note.lost;
    if (count > 1) ++note.doubled;
    if (count != 0) note.values.push_back(atPress);
    const long atClock = nearest(beatClock, count);
    if (count == 0) ++next.lost;
    if (count > 1) ++next.doubled;
    if (count != 0) next.values.push_back(atClock);
  }
}

// The program with a pedal learned as RESYNC's trigger (from its settings file) on data input 1,
// and the bare beat client beside it, which takes the same pedal: 120 BPM, idle.
std::string RunTrigger(Stage& stage, int seconds, PeriodRun& run) {
  stage.beat().SetDelay(0);
  e2e::Program program;
  if (std::string why =
          stage.StartProgram(program, 0, "bench-source:data", {"QT_QPA_PLATFORM=offscreen"},
                             "[RESYNC]\nTRIGGER=B0 40\n");
      !why.empty()) {
    return why;
  }
  Source& source = stage.source();
  const std::size_t startIndex = source.Starts().count.load();
  source.Play(kTempi[0].framesPerClock, false, 7, true);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  source.Stop();
  std::this_thread::sleep_for(600ms);
  stage.Settle();
  program.Terminate();
  stage.Dump("p" + std::to_string(stage.period()) + "-trigger");
  const std::vector<Stamp> starts = source.Starts().Take();
  if (startIndex >= starts.size()) return "the segment's Start was not sent";
  const std::uint64_t from = starts[startIndex].frame;
  const auto within = [&](const std::vector<Stamp>& stamps) {
    std::vector<Stamp> kept;
    for (const Stamp& s : stamps) {
      if (s.frame >= from) kept.push_back(s);
    }
    return kept;
  };
  const std::vector<Stamp> clocks = within(source.Clocks().Take());
  const std::vector<Stamp> pedals = within(source.Pedals().Take());
  const Troubles troubles = stage.TroublesNow();
  const auto max = std::numeric_limits<std::uint64_t>::max();
  TriggerCell& cell = run.trigger;
  ScoreTrigger(pedals, clocks,
               FramesWithin(stage.recorder().Program().Take(), from, max, IsBeatNote), troubles,
               stage.period(), cell.noteProgram, cell.nextProgram);
  ScoreTrigger(pedals, clocks, FramesWithin(stage.recorder().Beat().Take(), from, max, IsBeatNote),
               troubles, stage.period(), cell.noteBare, cell.nextBare);
  cell.xruns = stage.XrunsWithin(from, stage.Now());
  return {};
}

PeriodRun MeasurePeriod(std::uint32_t period, int seconds, bool haveX, const std::string& xWhy,
                        const std::string& dir, const std::string& dump) {
  PeriodRun run;
  Stage stage;
  if (std::string why = stage.Start(period, dir, dump, std::to_string(period)); !why.empty()) {
    run.problem = why;
    return run;
  }
  for (const int delay : {0, kDelayMs}) {
    if (std::string why = RunBeats(stage, delay, seconds, run); !why.empty()) {
      run.problem = why;
      return run;
    }
  }
  run.metroProblem = haveX ? RunMetronome(stage, seconds + 2, run) : xWhy;
  run.triggerProblem = RunTrigger(stage, 2 * seconds, run);
  run.lateClients = stage.LateClients();
  run.xruns = stage.recorder().XrunFrames().size();
  return run;
}

// Starts jack_midi_dump (stdout to `output`, or nowhere when empty) and connects the ports to
// it: empty, or why not; `monitor` is its pid.
std::string StartMonitor(Stage& stage, const std::vector<std::string>& ports,
                         const std::string& output, pid_t& monitor) {
  jack_client_t* jc = stage.recorder().Client();
  testsupport::SpawnRequest request;
  request.path = "/usr/bin/jack_midi_dump";
  request.argv = {"jack_midi_dump"};
  request.env = testsupport::CurrentEnvironment();
  request.output = output;
  // jack_midi_dump joins as "midi-monitor". Its port is there a moment before the client is
  // active, and the server refuses a connection to a client not yet active: the connection is
  // tried until it holds.
  monitor = testsupport::Spawn(request);
  for (const std::string& port : ports) {
    const bool listening = testsupport::WaitUntil(
        [&] {
          jack_port_t* input = jack_port_by_name(jc, "midi-monitor:input");
          return input != nullptr && (jack_port_connected_to(input, port.c_str()) != 0 ||
                                      jack_connect(jc, port.c_str(), "midi-monitor:input") == 0);
        },
        10s, kPoll);
    if (!listening) {
      testsupport::EndProcess(monitor, SIGTERM);
      return "jack_midi_dump's port \"midi-monitor:input\" could not be connected to " + port;
    }
  }
  return {};
}

// CPU at 256 frames, 120 BPM, the clock alone, the log off: the program against jack_midi_dump.
PeriodRun MeasureCpu(const std::string& dir, const std::string& dump) {
  PeriodRun run;
  Stage stage;
  if (std::string why = stage.Start(256, dir, dump, "cpu"); !why.empty()) {
    run.problem = why;
    return run;
  }
  e2e::Program program;
  if (std::string why = stage.StartProgram(program, 0, "", {"QT_QPA_PLATFORM=offscreen"});
      !why.empty()) {
    run.problem = why;
    return run;
  }
  pid_t monitor = 0;
  if (std::string why = StartMonitor(stage, {"bench-source:clock"}, "", monitor); !why.empty()) {
    run.problem = why;
    return run;
  }
  const double programBefore = CpuMs(program.Pid());
  const double dumpBefore = monitor > 0 ? CpuMs(monitor) : 0;
  const auto start = Clock::now();
  stage.source().Play(1000, false, 1);
  std::this_thread::sleep_for(20s);
  stage.source().Stop();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.programCpuMs = CpuMs(program.Pid()) - programBefore;
  if (monitor > 0) {
    run.dumpCpuMs = CpuMs(monitor) - dumpBefore;
    testsupport::EndProcess(monitor, SIGTERM);
  }
  program.Terminate();
  return run;
}

// The whole program's CPU under load, at 256 frames: a 300 BPM clock and data input 1 flooded at
// ten times a cable's rate, its window on the bench's X server, for `seconds` with the log off
// and then as long with it on ("Show Clock!" and "Show Data !" clicked: every clock and every
// data event logged); jack_midi_dump on the same clock and flood in the same seconds, printing
// every event to a file.
struct LoadedCpu {
  struct Phase {
    double seconds = 0, programCpuMs = 0, dumpCpuMs = 0;
    std::uint64_t clocks = 0, flooded = 0, floodBytes = 0;
    std::string loadBefore, loadAfter;
  };
  std::string problem;
  Phase phases[2];  // [0] the log off, [1] on
  std::size_t dumpLines = 0;
  std::uint64_t sentToDump = 0;  // events sent while jack_midi_dump listened
  std::size_t xruns = 0;
};

LoadedCpu MeasureCpuLoaded(const std::string& dir, const std::string& dump, const std::string& xWhy,
                           int seconds) {
  LoadedCpu run;
  if (!xWhy.empty()) {
    run.problem = xWhy;
    return run;
  }
  e2e::XSession screen;
  if (!screen.Connected()) {
    run.problem = "no X server";
    return run;
  }
  Stage stage;
  if (std::string why = stage.Start(256, dir, dump, "cpu-load"); !why.empty()) {
    run.problem = why;
    return run;
  }
  FloodSource flood;
  if (!flood.Ok()) {
    run.problem = "the flood's client did not start";
    return run;
  }
  e2e::Program program;
  if (std::string why = stage.StartProgram(program, 0, "bench-flood:out", {}); !why.empty()) {
    run.problem = why;
    return run;
  }
  std::optional<Window> window;
  testsupport::WaitUntil([&] { return (window = screen.MainWindow(program.Pid())).has_value(); },
                         10s, kPoll);
  if (!window) {
    run.problem = "the program's window did not show";
    return run;
  }
  const std::string dumpPath = dir + "/jack_midi_dump.txt";
  pid_t monitor = 0;
  if (std::string why =
          StartMonitor(stage, {"bench-source:clock", "bench-flood:out"}, dumpPath, monitor);
      !why.empty()) {
    run.problem = why;
    return run;
  }
  stage.source().Play(400, false, 1);
  flood.Start();
  std::this_thread::sleep_for(2s);  // both under way, and jack_midi_dump's file growing
  for (int phase = 0; phase < 2; ++phase) {
    if (phase == 1) {
      const e2e::XSession::Geometry g = screen.GeometryOf(*window);
      for (const int y : {kShowClockY, kShowDataY}) {
        if (!e2e::Xdotool("mousemove --window " + std::to_string(*window) + " " +
                          std::to_string(g.width - kShowBoxFromRight) + " " + std::to_string(y) +
                          " click 1")) {
          run.problem = "xdotool could not click";
          testsupport::EndProcess(monitor, SIGTERM);
          return run;
        }
      }
      std::this_thread::sleep_for(2s);  // the clicks' way through the X server, the log filling
    }
    LoadedCpu::Phase& p = run.phases[phase];
    p.loadBefore = jackbench::LoadAverage();
    const std::uint64_t clocks = stage.source().Clocks().count.load();
    const std::uint64_t flooded = flood.Flood().Sent();
    const std::uint64_t floodBytes = flood.Flood().SentBytes();
    const double programBefore = CpuMs(program.Pid());
    const double dumpBefore = CpuMs(monitor);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    p.programCpuMs = CpuMs(program.Pid()) - programBefore;
    p.dumpCpuMs = CpuMs(monitor) - dumpBefore;
    p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    p.clocks = stage.source().Clocks().count.load() - clocks;
    p.flooded = flood.Flood().Sent() - flooded;
    p.floodBytes = flood.Flood().SentBytes() - floodBytes;
    p.loadAfter = jackbench::LoadAverage();
  }
  flood.Stop();
  stage.source().Stop();
  stage.Settle();
  run.sentToDump = stage.source().Starts().count.load() + stage.source().Clocks().count.load() +
                   flood.Flood().Sent();
  run.xruns = stage.recorder().XrunFrames().size();
  testsupport::EndProcess(monitor, SIGTERM);
  program.Terminate();
  std::ifstream lines(dumpPath);
  for (std::string line; std::getline(lines, line);) ++run.dumpLines;
  return run;
}

// ---- the table ---------------------------------------------------------------------------------

std::string Figure(long value) {
  // Thousands with a comma, as the README writes them.
  std::string digits = std::to_string(std::labs(value));
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return (value < 0 ? "-" : "") + digits;
}

// Prints a row; returns whether it met its target (true for a floor's row, which has none).
bool Row(const std::string& label, const char* path, const Figures& f, std::size_t xruns,
         const char* target, bool met) {
  char line[300];
  if (f.values.empty()) {
    std::snprintf(line, sizeof line,
                  "%-16s %-22s %8s %8s %8s %6s %5s %5zu %4zu %4zu %4zu %5zu  %-14s %s",
                  label.c_str(), path, "-", "-", "-", "-", "0", f.apart, f.lost, f.doubled, f.slips,
                  xruns, target, *target != '\0' ? "FAIL (no values)" : "");
    std::printf("%s\n", line);
    return *target == '\0';
  }
  std::vector<long> v = f.values;
  std::sort(v.begin(), v.end());
  std::snprintf(
      line, sizeof line, "%-16s %-22s %8s %8s %8s %6s %5zu %5zu %4zu %4zu %4zu %5zu  %-14s %s",
      label.c_str(), path, Figure(v.front()).c_str(), Figure(v[v.size() / 2]).c_str(),
      Figure(v.back()).c_str(), Figure(v.back() - v.front()).c_str(), v.size(), f.apart, f.lost,
      f.doubled, f.slips, xruns, target, *target == '\0' ? "" : (met ? "PASS" : "FAIL"));
  std::printf("%s\n", line);
  return *target == '\0' || met;
}

bool Clean(const Figures& f) {
  return f.lost == 0 && f.doubled == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  int cpuSeconds = 20;
  bool cpuOnly = false;
  std::string dump;
  std::vector<std::uint32_t> periods = {64, 256, 1024};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::max(2, std::atoi(argv[i] + 10));
    } else if (std::strncmp(argv[i], "--period=", 9) == 0) {
      periods = {static_cast<std::uint32_t>(std::atoi(argv[i] + 9))};
    } else if (std::strncmp(argv[i], "--dump=", 7) == 0) {
      dump = argv[i] + 7;
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      seconds = 3;
    } else if (std::strcmp(argv[i], "--cpu") == 0) {
      cpuOnly = true;
    } else if (std::strncmp(argv[i], "--cpu-seconds=", 14) == 0) {
      cpuSeconds = std::max(2, std::atoi(argv[i] + 14));
    } else {
      std::fprintf(
          stderr,
          "usage: bench_jack_frames [--seconds=N | --quick] [--period=FRAMES] [--dump=DIR] "
          "[--cpu] [--cpu-seconds=N]\n");
      return 2;
    }
  }
  std::error_code ignored;
  const std::string dir = (std::filesystem::temp_directory_path(ignored) /
                           ("bench-jack-frames-" + std::to_string(getpid())))
                              .string();
  std::filesystem::create_directories(dir, ignored);
  if (!dump.empty()) std::filesystem::create_directories(dump, ignored);
  jackbench::PrivateX x;
  const std::string xWhy = x.Start();
  std::printf(
      "bench_jack_frames: JACK dummy 48 kHz, asynchronous, real-time where granted; per period "
      "and delay (0, %d ms) %d s per tempo and load; the metronome %d s per load\n",
      kDelayMs, seconds, seconds + 2);
  std::printf(
      "frames: beat = note - its clock; relay = copy - data note; metronome = note - note "
      "before.\n'apart': within a few cycles of an xrun or a skipped cycle, not scored; 'slip': "
      "the beat count moved by a clock in an xrun\n(the beats after it scored from the new beat "
      "clock); 'xr': xruns reported in the case's seconds\n");
  std::printf("load average at the start: %s\n", jackbench::LoadAverage().c_str());
  const std::string header = [] {
    char line[300];
    std::snprintf(line, sizeof line,
                  "%-16s %-22s %8s %8s %8s %6s %5s %5s %4s %4s %4s %5s  %-14s %s", "case", "path",
                  "min", "p50", "max", "spread", "n", "apart", "lost", "dbl", "slip", "xr",
                  "target", "result");
    return std::string(line);
  }();
  bool ok = true;
  int failed = 0;
  if (cpuOnly) periods.clear();
  for (const std::uint32_t period : periods) {
    const PeriodRun run = MeasurePeriod(period, seconds, xWhy.empty(), xWhy, dir, dump);
    std::printf(
        "\n-- period %u frames (%.2f ms), xruns reported %zu (late per the server's log: %s), "
        "load average after: %s\n",
        period, period * 1000.0 / kRate, run.xruns, run.lateClients.c_str(),
        jackbench::LoadAverage().c_str());
    if (!run.problem.empty()) {
      std::printf("   no figures: %s\n", run.problem.c_str());
      ok = false;
      continue;
    }
    std::printf("%s\n", header.c_str());
    const std::string delayTarget = Figure(kDelayFrames) + " ± 1";
    for (int t = 0; t < 2; ++t) {
      for (int l = 0; l < 2; ++l) {
        const Cell& c = run.beat[t][l];
        const std::string label = std::string(kTempi[t].name) + " " + kLoads[l];
        auto row = [&](const char* path, const Figures& f, const char* target, bool met) {
          if (!Row(label, path, f, c.xruns, target, met)) ++failed;
        };
        row("relay, bare", c.relayBare, "", true);
        row("relay, program", c.relayProgram, "spread 0",
            c.relayProgram.Spread() == 0 && !c.relayProgram.values.empty() &&
                Clean(c.relayProgram));
        row("beat, bare", c.beatBare[0], "", true);
        row("beat, program", c.beatProgram[0], "0",
            c.beatProgram[0].Within(0, 0) && Clean(c.beatProgram[0]));
        row("beat+100ms, bare frames", c.beatBare[1], "", true);
        row("beat+100ms, bare time", c.beatByTime, "", true);
        row("beat+100ms, program", c.beatProgram[1], delayTarget.c_str(),
            c.beatProgram[1].Within(kDelayFrames, 1) && Clean(c.beatProgram[1]));
      }
    }
    if (!run.triggerProblem.empty()) {
      std::printf("resync trigger: no figures: %s\n", run.triggerProblem.c_str());
      ok = false;
    } else {
      const TriggerCell& c = run.trigger;
      Row("trigger 120 idle", "pedal note, bare", c.noteBare, c.xruns, "", true);
      if (!Row("trigger 120 idle", "pedal note, program", c.noteProgram, c.xruns, "0",
               c.noteProgram.Within(0, 0) && Clean(c.noteProgram))) {
        ++failed;
      }
      Row("trigger 120 idle", "next beat, bare", c.nextBare, c.xruns, "", true);
      if (!Row("trigger 120 idle", "next beat, program", c.nextProgram, c.xruns, "0",
               c.nextProgram.Within(0, 0) && Clean(c.nextProgram))) {
        ++failed;
      }
    }
    if (!run.metroProblem.empty()) {
      std::printf("metronome: no figures: %s\n", run.metroProblem.c_str());
      ok = false;
      continue;
    }
    const std::string metroTarget = Figure(kMetronomeFrames) + " ± 1";
    for (int l = 0; l < 2; ++l) {
      const Cell& c = run.metro[l];
      const std::string label = std::string("metronome ") + kLoads[l];
      Row(label, "bare frames", c.metroBare, c.xruns, "", true);
      Row(label, "bare time", c.metroByTime, c.xruns, "", true);
      if (!Row(label, "program", c.metroProgram, c.xruns, metroTarget.c_str(),
               c.metroProgram.Within(kMetronomeFrames, 1) && Clean(c.metroProgram))) {
        ++failed;
      }
    }
  }
  const PeriodRun cpu = MeasureCpu(dir, dump);
  if (!cpu.problem.empty()) {
    std::printf("\nCPU: no figures: %s\n", cpu.problem.c_str());
    ok = false;
  } else {
    const double program = 100.0 * cpu.programCpuMs / (cpu.seconds * 1000.0);
    const double dump = 100.0 * cpu.dumpCpuMs / (cpu.seconds * 1000.0);
    const bool met = program <= 2 * dump;
    if (!met) ++failed;
    std::printf(
        "\nCPU at 120 BPM, clock only, log off, 256 frames, %.0f s: program %.2f %%, "
        "jack_midi_dump %.2f %% (floor); target at most twice: %s\n",
        cpu.seconds, program, dump, met ? "PASS" : "FAIL");
  }
  const LoadedCpu loaded = MeasureCpuLoaded(dir, dump, xWhy, cpuSeconds);
  if (!loaded.problem.empty()) {
    std::printf("\nCPU under load: no figures: %s\n", loaded.problem.c_str());
    ok = false;
  } else {
    const LoadedCpu::Phase& off = loaded.phases[0];
    std::printf(
        "\nCPU under load, 256 frames, on the bench's X server: a 300 BPM clock and data input 1 "
        "flooded (%.0f messages/s, %.0f bytes/s), %.0f s per phase; jack_midi_dump on the same "
        "clock and flood, printing every event (%zu lines for %llu events); %zu xruns\n",
        static_cast<double>(off.flooded) / off.seconds,
        static_cast<double>(off.floodBytes) / off.seconds, off.seconds, loaded.dumpLines,
        static_cast<unsigned long long>(loaded.sentToDump), loaded.xruns);
    const char* names[] = {"log off", "log on (\"Show Clock!\", \"Show Data !\")"};
    const double most[] = {2.0, 3.0};
    for (int phase = 0; phase < 2; ++phase) {
      const LoadedCpu::Phase& p = loaded.phases[phase];
      const double program = 100.0 * p.programCpuMs / (p.seconds * 1000.0);
      const double monitor = 100.0 * p.dumpCpuMs / (p.seconds * 1000.0);
      const double ratio = monitor > 0 ? program / monitor : 0;
      const bool met = monitor > 0 && ratio <= most[phase];
      if (!met) ++failed;
      std::printf(
          "  %-36s program %.2f %%, jack_midi_dump %.2f %% (floor): %.1f x; target at most %.0f "
          "x: %s; %llu clocks; load average before %s, after %s\n",
          names[phase], program, monitor, ratio, most[phase], met ? "PASS" : "FAIL",
          static_cast<unsigned long long>(p.clocks), p.loadBefore.c_str(), p.loadAfter.c_str());
    }
  }
  std::printf("load average at the end: %s\n%d rows missed their target\n",
              jackbench::LoadAverage().c_str(), failed);
  std::filesystem::remove_all(dir, ignored);
  return ok ? 0 : 2;
}
