// Beat latency: from the moment DriverCallback receives a beat's timing clock on the driver
// thread to the moment the beat note reaches midiOutShortMsg on the GUI thread, through the
// whole road of a clock: ring, posted MIM_DATA, the Qt event loop's wake-up, the port's
// notification, the clock handler and the output port.
//
// Two cases, each over 10,000 beats at "*4" (6 clocks per beat), clocks about 1 ms apart so that
// every beat finds the engine ready:
//   idle     the window shown, nothing else going on;
//   flooded  "Show Clock!" and "Show Data !" checked, so every clock and every data event is
//            logged, while data input 1 receives notes and 50-byte sysex at ten times a MIDI
//            cable's rate (31,250 bytes/s), relayed to the output.
//
// Usage: bench_beat_latency [--beats=N]   (N measured beats per case, 10,000 by default)
#include <QApplication>
#include <QEvent>
#include <QObject>
#include <atomic>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BeatRig.h"

namespace {

using namespace beatbench;

// Notes when the GUI thread starts to handle a descriptor that woke its event loop (the posted
// messages' eventfd among them), so the latency can be split into the wait for the GUI thread
// and the work it then does. GUI thread only; the record is sized up front.
class WakeRecorder : public QObject {
 public:
  explicit WakeRecorder(std::size_t capacity) : times_(capacity) {}
  void Reset() { count_ = 0; }
  // The first wake-up at or after `t`, if one was recorded.
  std::optional<Clock::time_point> FirstAfter(Clock::time_point t) {
    while (cursor_ < count_ && times_[cursor_] < t) ++cursor_;
    if (cursor_ >= count_) return std::nullopt;
    return times_[cursor_];
  }
  void Rewind() { cursor_ = 0; }

 protected:
  bool eventFilter(QObject* /*watched*/, QEvent* event) override {
    if (event->type() == QEvent::SockAct && count_ < times_.size()) times_[count_++] = Clock::now();
    return false;
  }

 private:
  std::vector<Clock::time_point> times_;
  std::size_t count_ = 0;
  std::size_t cursor_ = 0;
};

constexpr int kClocksPerBeat = 6;  // "*4"
constexpr int kWarmUpBeats = 100;
constexpr double kIdleTargetUs = 200;
constexpr double kFloodedTargetUs = 1000;

// Ten times a MIDI cable: 31,250 baud is 3,125 bytes/s.
constexpr long kFloodBytesPerSecond = 31250;

struct FloodStats {
  long bytes = 0;
  long notes = 0;
  long sysex = 0;
  Clock::duration elapsed{};
  std::atomic<bool> done{false};  // the counts above are final
};

// Feeds data input 1 once a millisecond on an absolute schedule: in every 4 ms, 25 notes
// (75 bytes) and one 50-byte sysex, 125 bytes, which is 31,250 bytes/s.
void Flood(BeatRig& rig, const std::atomic<bool>& stop, FloodStats& stats) {
  static_assert(125 * 1000 / 4 == kFloodBytesPerSecond);
  std::vector<plat::BYTE> sysex(50, 0x11);
  sysex.front() = 0xF0;
  sysex[1] = 0x7D;  // non-commercial manufacturer
  sysex.back() = 0xF7;
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start;
  int pitch = 36;
  for (long tick = 0; !stop.load(std::memory_order_relaxed); ++tick) {
    next += 1ms;
    SleepUntil(next);
    const int notes = tick % 4 == 0 ? 7 : 6;
    for (int i = 0; i < notes; ++i) {
      // Channel 3, so relayed notes are never taken for the beat note; on and off in turn.
      const bool on = (stats.notes % 2) == 0;
      const plat::DWORD status = on ? 0x92 : 0x82;
      const plat::DWORD velocity = on ? 100 : 0;
      rig.backend->FeedShort(rig.dataIn1,
                             status | (static_cast<plat::DWORD>(pitch) << 8) | (velocity << 16));
      if (!on) pitch = pitch == 83 ? 36 : pitch + 1;
      ++stats.notes;
      stats.bytes += 3;
    }
    if (tick % 4 == 2) {
      rig.backend->FeedSysex(rig.dataIn1, sysex);
      ++stats.sysex;
      stats.bytes += static_cast<long>(sysex.size());
    }
    // The virtual output keeps every message it received; keep its record short so that its
    // growth does not show up as latency of the beat note.
    if (tick % 100 == 0) rig.backend->ClearSent(rig.out);
  }
  stats.elapsed = Clock::now() - start;
  stats.done.store(true, std::memory_order_release);
}

// Feeds `beats` beats of clocks, 0.75 to 1.25 ms apart (at random, so the clocks do not lock
// to the flood's millisecond), after a Start that makes the first clock a beat; then waits for
// the last note and ends the phase.
void FeedClocks(BeatRig& rig, int beats, std::atomic<bool>& stopFlood, FloodStats* flood,
                bool& allNotes) {
  rig.backend->FeedShort(rig.clockIn, kStart);
  rig.backend->Flush();
  std::this_thread::sleep_for(50ms);  // the Start is handled long before the first clock
  rig.times.Reset(kClocksPerBeat);
  rig.times.Arm(true);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> gapUs(750, 1250);
  Clock::time_point next = Clock::now();
  for (int clock = 0; clock < beats * kClocksPerBeat; ++clock) {
    next += std::chrono::microseconds(gapUs(rng));
    SleepUntil(next);
    rig.backend->FeedShort(rig.clockIn, kTimingClock);
  }
  allNotes = rig.times.WaitForNotes(beats, 10s);
  rig.times.Arm(false);
  stopFlood.store(true);
  if (flood != nullptr) {
    // Let the relay finish what the flood fed, so the count of relayed notes is complete.
    while (!flood->done.load(std::memory_order_acquire)) std::this_thread::sleep_for(1ms);
    rig.backend->Flush();
    const Clock::time_point deadline = Clock::now() + 10s;
    while (rig.times.OtherShortMessages() < flood->notes && Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }
  BeatRig::QuitEventLoop();
}

struct CaseResult {
  Summary latency;
  // Idle only: the clock entry -> the GUI thread starts dispatching -> the note. (Flooded, the
  // wake-up that starts the clock's dispatch cannot be told from the flood's.)
  Summary toDispatch;
  Summary fromDispatch;
  bool complete = false;
};

CaseResult RunCase(BeatRig& rig, WakeRecorder& wakes, int beats, bool flooded) {
  // GUI thread, between phases: the log on or off.
  rig.form->CheckBox1->SetChecked(flooded);
  rig.form->CheckBox4->SetChecked(flooded);

  rig.times.ResetOtherShortMessages();
  wakes.Reset();
  std::atomic<bool> stopFlood{!flooded};
  FloodStats flood;
  bool allNotes = false;
  std::thread flooder;
  if (flooded) flooder = std::thread([&] { Flood(rig, stopFlood, flood); });
  std::thread feeder(
      [&] { FeedClocks(rig, beats, stopFlood, flooded ? &flood : nullptr, allNotes); });
  BeatRig::RunEventLoop();
  feeder.join();
  if (flooder.joinable()) flooder.join();
  rig.backend->Flush();

  CaseResult result;
  const int fed = rig.times.Beats();
  const int sent = rig.times.Notes();
  result.complete = allNotes && fed == beats && sent == beats;
  if (!result.complete) {
    std::printf("  beats fed %d, beat notes sent %d (expected %d each): run is void\n", fed, sent,
                beats);
  }
  std::vector<double> latencies, toDispatch, fromDispatch;
  wakes.Rewind();
  for (int i = kWarmUpBeats; i < std::min(fed, sent); ++i) {
    const Clock::time_point in = rig.times.In(static_cast<std::size_t>(i));
    const Clock::time_point out = rig.times.Out(static_cast<std::size_t>(i));
    latencies.push_back(Micros(out - in));
    if (const auto woken = wakes.FirstAfter(in); !flooded && woken && *woken <= out) {
      toDispatch.push_back(Micros(*woken - in));
      fromDispatch.push_back(Micros(out - *woken));
    }
  }
  result.latency = Summarise(std::move(latencies));
  result.toDispatch = Summarise(std::move(toDispatch));
  result.fromDispatch = Summarise(std::move(fromDispatch));
  if (flooded) {
    const double seconds = std::chrono::duration<double>(flood.elapsed).count();
    std::printf(
        "  flood: %ld notes and %ld sysex, %.0f bytes/s over %.1f s; %ld of the notes "
        "relayed\n",
        flood.notes, flood.sysex, static_cast<double>(flood.bytes) / seconds, seconds,
        rig.times.OtherShortMessages());
  }
  rig.form->Button3Click(nullptr);  // clear the log for the next case
  return result;
}

int ParseBeats(int argc, char** argv, int fallback) {
  const char* value = OptionValue(argc, argv, "--beats=");
  return value != nullptr ? std::max(1, std::atoi(value)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareQt();
  QApplication app(argc, argv);
  const int beats = ParseBeats(argc, argv, 10000) + kWarmUpBeats;
  BeatRig rig(static_cast<std::size_t>(beats));
  rig.form->RadioButton5->SetChecked(true);  // "*4": 6 clocks per beat
  // Idle, the clocks and the tempo display wake the event loop; a few per clock at most.
  WakeRecorder wakes(static_cast<std::size_t>(beats) * 8);
  app.installEventFilter(&wakes);

  std::printf(
      "bench_beat_latency: DriverCallback entry of the beat clock -> beat note at\n"
      "midiOutShortMsg; %d beats per case after %d warm-up beats, %u cores\n",
      beats - kWarmUpBeats, kWarmUpBeats, std::thread::hardware_concurrency());
  std::printf("\nidle ...\n");
  const CaseResult idle = RunCase(rig, wakes, beats, false);
  app.removeEventFilter(&wakes);
  std::printf("flooded ...\n");
  const CaseResult flooded = RunCase(rig, wakes, beats, true);

  PrintHeader("beat latency");
  PrintRow("idle", idle.latency, kIdleTargetUs);
  PrintPartRow("  entry -> GUI dispatch", idle.toDispatch);
  PrintPartRow("  dispatch -> note", idle.fromDispatch);
  PrintRow("flooded, log on", flooded.latency, kFloodedTargetUs);
  if (rig.Errors() > 0) {
    std::printf("%d error(s) reached the error display, first: %s\n", rig.Errors(),
                rig.FirstError().c_str());
  }
  return idle.complete && flooded.complete && rig.Errors() == 0 ? 0 : 2;
}
