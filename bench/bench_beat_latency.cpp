// SPDX-License-Identifier: GPL-2.0-or-later
// Beat latency: from the moment DriverCallback receives a beat's timing clock on the driver
// thread to the moment the beat note reaches midiOutShortMsg. The beat core decides inside the
// callback and sends the note at once, on the driver thread: the road is the callback's hook, the
// core's count and the output's send, with no other thread on it.
//
// First the floor: a bare Qt event loop woken through an eventfd by a thread on the same
// schedule as the clocks, before the window exists. Then three cases, all at "*4" (6 clocks per
// beat):
//   idle       the window shown, clocks about 1 ms apart, nothing else going on (stress);
//   flooded    the same clocks with "Show Clock!" and "Show Data !" checked, so every clock and
//              every data event is logged, while data input 1 receives notes and 50-byte sysex at
//              ten times a MIDI cable's rate (31,250 bytes/s), relayed to the output (stress);
//   300 BPM    a clock every 8.33 ms, the log on, data input 1 at a cable's full rate (3,125
//              bytes/s) of notes and short sysex (realistic), with a floor of its own at 8.33 ms.
// Each case also prints the steps around the road: the virtual driver thread's wake at the
// clock's due time (the test double's, outside the measured figure), whether the note left on
// the thread that took the clock and on its CPU, and how long the driver thread waited for a
// CPU between two beats.
//
// Usage: bench_beat_latency [--beats=N] [--realistic-beats=M]
//        (N measured beats per stress case, 10,000 by default; M at 300 BPM, 2,000 by default)
#include <QApplication>
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/BeatRig.h"
#include "bench/Floors.h"
#include "bench/MachineCounters.h"
#include "bench/Statistics.h"
#include "support/Wait.h"

namespace {

using namespace beatbench;

constexpr int kClocksPerBeat = 6;  // "*4"
constexpr int kWarmUpBeats = 100;
// Allowance over the floor's p99, every case.
constexpr double kAllowanceUs = 150;

// One data feed: every `tick`, `notes(tick)` notes and, when `sysexEvery` divides the tick
// (shifted by `sysexPhase`), one sysex of `sysexSize` bytes.
struct DataFeed {
  Clock::duration tick;
  int (*notes)(long tick);
  std::size_t sysexSize;
  long sysexEvery;
  long sysexPhase;
  long bytesPerSecond;
};

// Ten times a MIDI cable: in every 4 ms, 25 notes (75 bytes) and one 50-byte sysex, 125 bytes.
const DataFeed kTenCables{1ms, [](long tick) { return tick % 4 == 0 ? 7 : 6; }, 50, 4, 2, 31250};
// A cable's full rate (31,250 baud is 3,125 bytes/s), as a cable carries it: one message after
// the other. In every 32 ms, 30 notes a millisecond apart (90 bytes) and a 10-byte sysex.
const DataFeed kOneCable{1ms, [](long tick) { return tick % 32 < 30 ? 1 : 0; }, 10, 32, 30, 3125};
static_assert(125 * 1000 / 4 == 31250 && 100 * 1000 / 32 == 3125);

// The clocks' schedule: 0.75 to 1.25 ms apart at random (1 ms on average, so every beat finds
// the engine ready, and the clocks do not lock to a feed's millisecond), or a fixed tempo.
class ClockGaps {
 public:
  static ClockGaps Stress() { return ClockGaps(Clock::duration::zero()); }
  static ClockGaps Fixed(Clock::duration period) { return ClockGaps(period); }
  Clock::duration operator()() {
    if (period_ != Clock::duration::zero()) return period_;
    return std::chrono::microseconds(gapUs_(rng_));
  }

 private:
  explicit ClockGaps(Clock::duration period) : period_(period) {}
  Clock::duration period_;
  std::mt19937 rng_{12345};
  std::uniform_int_distribution<int> gapUs_{750, 1250};
};

// 300 BPM at 24 clocks per quarter note.
constexpr auto kRealisticClock = std::chrono::nanoseconds(60'000'000'000LL / 300 / 24);

struct CaseSetup {
  const char* name;
  int beats;                    // warm-up included
  Clock::duration clockPeriod;  // zero: the stress schedule
  bool log;
  const DataFeed* feed;  // null: none
};

struct FeedStats {
  long bytes = 0;
  long notes = 0;
  long sysex = 0;
  Clock::duration elapsed{};
};

// One thread feeds the clocks and the data in the order they fall due, queuing every 5 ms what
// falls due in the 5 ms that start kFeedLead later: the virtual driver thread then wakes by
// itself at each message's due time, and the feeder's own wake-ups stay off the beat's path.
class Feeder {
 public:
  Feeder(BeatRig& rig, const CaseSetup& setup)
      : rig_(rig),
        setup_(setup),
        gaps_(setup.clockPeriod == Clock::duration::zero() ? ClockGaps::Stress()
                                                           : ClockGaps::Fixed(setup.clockPeriod)),
        sysex_(setup.feed != nullptr ? setup.feed->sysexSize : 0, 0x11) {
    if (!sysex_.empty()) {
      sysex_.front() = 0xF0;
      sysex_[1] = 0x7D;  // non-commercial manufacturer
      sysex_.back() = 0xF7;
    }
  }

  // Feeds a Start that makes the first clock a beat, then `beats` beats of clocks with the data
  // between them; waits for the last note and for the relay to finish the data, and ends the
  // phase.
  void Run(bool& allNotes) {
    rig_.backend->FeedShort(rig_.clockIn, kStart);
    rig_.backend->Flush();
    std::this_thread::sleep_for(50ms);  // the Start is handled long before the first clock
    rig_.times.Reset(kClocksPerBeat);
    rig_.times.Arm(true);
    const int clocks = setup_.beats * kClocksPerBeat;
    const Clock::time_point start = Clock::now() + kFeedLead;
    Clock::time_point nextClock = start + gaps_();
    Clock::time_point nextTick = start + (setup_.feed != nullptr ? setup_.feed->tick : 0ms);
    int clock = 0;
    long tick = 0;
    for (Clock::time_point batchEnd = start; clock < clocks;) {
      SleepUntil(batchEnd - kFeedLead);
      batchEnd += kBatch;
      while (clock < clocks && (nextClock < batchEnd || (setup_.feed && nextTick < batchEnd))) {
        if (setup_.feed != nullptr && nextTick <= nextClock) {
          FeedTick(tick++, nextTick);
          nextTick += setup_.feed->tick;
        } else {
          if (clock % kClocksPerBeat == 0)
            rig_.times.OnFeed(static_cast<std::size_t>(clock / kClocksPerBeat), nextClock);
          rig_.backend->FeedShortAt(rig_.clockIn, kTimingClock, nextClock);
          ++clock;
          nextClock += gaps_();
        }
      }
      // The virtual output keeps every message it received; keep its record short so that
      // its growth does not show up as latency of the beat note.
      if (setup_.feed != nullptr) rig_.backend->ClearSent(rig_.out);
    }
    stats.elapsed = nextTick - start;
    allNotes = rig_.times.WaitForNotes(setup_.beats, 10s);
    rig_.times.Arm(false);
    if (setup_.feed != nullptr) {
      // Let the relay finish what was fed, so the count of relayed notes is complete.
      rig_.backend->Flush();
      testsupport::WaitUntil([&] { return rig_.times.OtherShortMessages() >= stats.notes; }, 10s,
                             1ms);
    }
    BeatRig::QuitEventLoop();
  }

  FeedStats stats;

 private:
  static constexpr auto kBatch = 5ms;

  void FeedTick(long tick, Clock::time_point due) {
    const DataFeed& feed = *setup_.feed;
    for (int i = feed.notes(tick); i > 0; --i) {
      // Channel 3, so relayed notes are never taken for the beat note; on and off in turn.
      const bool on = (stats.notes % 2) == 0;
      const plat::DWORD status = on ? 0x92 : 0x82;
      const plat::DWORD velocity = on ? 100 : 0;
      rig_.backend->FeedShortAt(
          rig_.dataIn1, status | (static_cast<plat::DWORD>(pitch_) << 8) | (velocity << 16), due);
      if (!on) pitch_ = pitch_ == 83 ? 36 : pitch_ + 1;
      ++stats.notes;
      stats.bytes += 3;
    }
    if (tick % feed.sysexEvery == feed.sysexPhase) {
      rig_.backend->FeedSysexAt(rig_.dataIn1, sysex_, due);
      ++stats.sysex;
      stats.bytes += static_cast<long>(sysex_.size());
    }
  }

  BeatRig& rig_;
  const CaseSetup& setup_;
  ClockGaps gaps_;
  std::vector<plat::BYTE> sysex_;
  int pitch_ = 36;
};

struct CaseResult {
  Summary latency;
  // Around the road: the clock's due time -> DriverCallback entry (the test double's driver
  // thread waking); the latency of the notes that left on the thread that took the clock, and
  // of those that left on another; of those that left on another CPU than the clock's entry
  // (the thread moved on the way); and the driver thread's wait in the run queue between two
  // beat notes it sent (its wake-up at each clock included).
  Summary feedToEntry;
  Summary sameThread;
  Summary otherThread;
  Summary cpuChanged;
  Summary runQueueWait;
  bool complete = false;
};

CaseResult RunCase(BeatRig& rig, const CaseSetup& setup) {
  // GUI thread, between phases: the log on or off.
  rig.form->CheckBox1->SetChecked(setup.log);
  rig.form->CheckBox4->SetChecked(setup.log);

  rig.times.ResetOtherShortMessages();
  Feeder feeder(rig, setup);
  bool allNotes = false;
  const MachineTakings takings;
  std::thread feeding([&] { feeder.Run(allNotes); });
  BeatRig::RunEventLoop();
  feeding.join();
  rig.backend->Flush();
  const FeedStats& feed = feeder.stats;
  takings.Print("case");

  CaseResult result;
  const int fed = rig.times.Beats();
  const int sent = rig.times.Notes();
  result.complete = allNotes && fed == setup.beats && sent == setup.beats;
  if (!result.complete) {
    std::printf("  beats fed %d, beat notes sent %d (expected %d each): run is void\n", fed, sent,
                setup.beats);
  }
  std::vector<double> latencies, feedToEntry, sameThread, otherThread, cpuChanged, waits;
  for (int i = kWarmUpBeats; i < std::min(fed, sent); ++i) {
    const auto b = static_cast<std::size_t>(i);
    const Clock::time_point in = rig.times.In(b);
    const Clock::time_point out = rig.times.Out(b);
    const double latency = Micros(out - in);
    latencies.push_back(latency);
    feedToEntry.push_back(Micros(in - rig.times.Fed(b)));
    (rig.times.InThread(b) == rig.times.OutThread(b) ? sameThread : otherThread).push_back(latency);
    if (rig.times.InCpu(b) != rig.times.OutCpu(b)) cpuChanged.push_back(latency);
    if (rig.times.OutThread(b) == rig.times.InThread(b) &&
        rig.times.OutThread(b) == rig.times.OutThread(b - 1))
      waits.push_back(static_cast<double>(rig.times.OutRunDelay(b) - rig.times.OutRunDelay(b - 1)) /
                      1000.0);
  }
  result.latency = Summarise(std::move(latencies));
  result.feedToEntry = Summarise(std::move(feedToEntry));
  result.sameThread = Summarise(std::move(sameThread));
  result.otherThread = Summarise(std::move(otherThread));
  result.cpuChanged = Summarise(std::move(cpuChanged));
  result.runQueueWait = Summarise(std::move(waits));
  if (setup.feed != nullptr) {
    const double seconds = std::chrono::duration<double>(feed.elapsed).count();
    std::printf(
        "  data: %ld notes and %ld sysex, %.0f bytes/s over %.1f s; %ld of the notes relayed\n",
        feed.notes, feed.sysex, static_cast<double>(feed.bytes) / seconds, seconds,
        rig.times.OtherShortMessages());
  }
  rig.form->Button3Click(nullptr);  // clear the log for the next case
  return result;
}

int ParseCount(int argc, char** argv, std::string_view option, int fallback) {
  const char* value = OptionValue(argc, argv, option);
  return value != nullptr ? std::max(1, std::atoi(value)) : fallback;
}

struct FloorResult {
  Summary all;
  Summary sameCpu;
  Summary otherCpu;
};

FloorResult EventLoopFloor(int count, Clock::duration clockPeriod) {
  ClockGaps gaps =
      clockPeriod == Clock::duration::zero() ? ClockGaps::Stress() : ClockGaps::Fixed(clockPeriod);
  const LoopFloor floor = MeasureEventLoopFloor(count, [&] { return gaps(); });
  std::vector<double> same, other;
  for (std::size_t i = 0; i < floor.samples.size(); ++i)
    (floor.sameCpu[i] ? same : other).push_back(floor.samples[i]);
  return {Summarise(floor.samples), Summarise(std::move(same)), Summarise(std::move(other))};
}

void PrintFloor(const std::string& name, const FloorResult& floor) {
  PrintFloorRow(name, floor.all);
  PrintPartRow("    on the writer's CPU", floor.sameCpu);
  PrintPartRow("    on the other CPU", floor.otherCpu);
}

void PrintSteps(const CaseResult& r) {
  PrintPartRow("  due -> entry (driver wake)", r.feedToEntry);
  PrintPartRow("  note on the entry's thread", r.sameThread);
  PrintPartRow("  note on another thread", r.otherThread);
  PrintPartRow("  note on another CPU", r.cpuChanged);
  PrintPartRow("  driver run-queue wait/beat", r.runQueueWait);
}

}  // namespace

int main(int argc, char** argv) {
  PrepareQt();
  QApplication app(argc, argv);
  const int beats = ParseCount(argc, argv, "--beats=", 10000) + kWarmUpBeats;
  const int realisticBeats = ParseCount(argc, argv, "--realistic-beats=", 2000) + kWarmUpBeats;

  std::printf(
      "bench_beat_latency: DriverCallback entry of the beat clock -> beat note at\n"
      "midiOutShortMsg, sent by the beat core on the driver thread; %d beats per stress case and "
      "%d at 300 BPM, after %d warm-up beats;\n"
      "%u cores\n",
      beats - kWarmUpBeats, realisticBeats - kWarmUpBeats, kWarmUpBeats,
      std::thread::hardware_concurrency());
  // The floors first: the window and the program's requests to the scheduler come after.
  std::printf("\nfloor: bare event loop, clocks ~1 ms apart ...\n");
  std::fflush(stdout);
  const FloorResult stressFloor = EventLoopFloor(beats - kWarmUpBeats, Clock::duration::zero());
  std::printf("floor: bare event loop, a clock every 8.33 ms ...\n");
  std::fflush(stdout);
  const FloorResult realisticFloor = EventLoopFloor(realisticBeats - kWarmUpBeats, kRealisticClock);

  BeatRig rig(static_cast<std::size_t>(std::max(beats, realisticBeats)));
  rig.form->RadioButton5->SetChecked(true);  // "*4": 6 clocks per beat

  const CaseSetup idleSetup{"idle", beats, Clock::duration::zero(), false, nullptr};
  const CaseSetup floodedSetup{"flooded, log on", beats, Clock::duration::zero(), true,
                               &kTenCables};
  const CaseSetup realisticSetup{"300 BPM, cable, log on", realisticBeats, kRealisticClock, true,
                                 &kOneCable};
  std::printf("idle ...\n");
  std::fflush(stdout);
  const CaseResult idle = RunCase(rig, idleSetup);
  std::printf("flooded ...\n");
  std::fflush(stdout);
  const CaseResult flooded = RunCase(rig, floodedSetup);
  std::printf("300 BPM ...\n");
  std::fflush(stdout);
  const CaseResult realistic = RunCase(rig, realisticSetup);

  PrintHeader("beat latency");
  PrintFloor("loop, ~1 ms", stressFloor);
  PrintRow(idleSetup.name, idle.latency, stressFloor.all, kAllowanceUs);
  PrintSteps(idle);
  PrintRow(floodedSetup.name, flooded.latency, stressFloor.all, kAllowanceUs);
  PrintSteps(flooded);
  PrintFloor("loop, 8.33 ms", realisticFloor);
  PrintRow(realisticSetup.name, realistic.latency, realisticFloor.all, kAllowanceUs);
  PrintSteps(realistic);
  std::printf(
      "(steps: the virtual driver thread's own wake at the clock's due time is outside the\n"
      " measured figure)\n");
  if (rig.Errors() > 0) {
    std::printf("%d error(s) reached the error display, first: %s\n", rig.Errors(),
                rig.FirstError().c_str());
  }
  return idle.complete && flooded.complete && realistic.complete && rig.Errors() == 0 ? 0 : 2;
}
