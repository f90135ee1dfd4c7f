// SPDX-License-Identifier: GPL-2.0-or-later
// Delayed beat note: with the delay scroll bar at 11, 100 and 400 ms, the beat core holds the
// note when its beat clock arrives (on the driver thread, inside the callback) and its timer
// thread sends it when the delay is up. Each note is timed where it reaches midiOutShortMsg and
// compared with its due time: the moment its beat clock entered DriverCallback plus the delay.
// The clock runs at 120 BPM (a clock every 20.8 ms); the divider is "*4" (a beat every 125 ms)
// for 11 and 100 ms and "1" (a beat every 500 ms) for 400 ms, so that each delayed note is out
// before the next beat.
//
// The floor: a bare absolute timerfd in poll() on a thread of its own, at the scheduling the
// core's timer thread asks for, paired with each delayed note (bench/Floors.h,
// PairedTimerFloor): told of the note's due time a millisecond after its clock entered, it arms
// its timer for that time on the CPU the core's timer thread sleeps on. The target is a distance
// from its p99, and a note later than 1 ms must have its late wake-up shared by its paired
// firing.
//
// Rows without a target split each note's road (bench/TimerRoad.h): when the timer thread began
// to run after its wake-up and its work from there to the note, from the kernel's record of its
// switches; the error by whether it woke on the CPU it had slept on; its waits for a CPU. For
// every note later than its target the program prints its road and its paired floor firing.
//
// Usage: bench_delay [--scale=F]
//        (beats per delay times F, default 1: 800, 400 and 400; about six minutes)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/BeatRig.h"
#include "bench/Floors.h"
#include "bench/MachineCounters.h"
#include "bench/Statistics.h"
#include "bench/SwitchTrace.h"
#include "bench/TimerRoad.h"

namespace {

using namespace beatbench;

// 120 BPM at 24 clocks per quarter note.
constexpr auto kClockPeriod = std::chrono::nanoseconds(500'000'000 / 24);

struct DelayCase {
  int delayMs;
  int beats;
  int clocksPerBeat;
};

double ParseScale(int argc, char** argv) {
  const char* value = OptionValue(argc, argv, "--scale=");
  return value != nullptr ? std::max(0.01, std::atof(value)) : 1.0;
}

// Feeds a Start at once, then the clocks of `beats` beats at 120 BPM, the first due at
// `firstClock`; a millisecond after each beat clock tells the floor the delayed note's due time
// (its clock's entry + the delay). Waits for the last delayed note.
void FeedClocks(BeatRig& rig, const DelayCase& c, Clock::time_point firstClock,
                PairedTimerFloor& floor, bool& allNotes) {
  rig.backend->FeedShort(rig.clockIn, kStart);
  rig.backend->Flush();
  const auto delay = std::chrono::milliseconds(c.delayMs);
  Clock::time_point due = firstClock;
  for (int clock = 0; clock < c.beats * c.clocksPerBeat; ++clock, due += kClockPeriod) {
    const bool beat = clock % c.clocksPerBeat == 0;
    const auto k = static_cast<std::size_t>(clock / c.clocksPerBeat);
    if (beat) rig.times.OnFeed(k, due);
    FeedShortDue(rig, rig.clockIn, kTimingClock, due);
    if (!beat) continue;
    // Not from the input hook: the floor's wake-up there could hold the driver thread up
    // before the core reads the clock's time.
    SleepUntil(due + 1ms);
    if (testsupport::WaitUntil([&] { return rig.times.Beats() > static_cast<int>(k); }, 1s, 1ms))
      floor.Expect(rig.times.In(k) + delay);
  }
  allNotes = rig.times.WaitForNotes(c.beats, std::chrono::milliseconds(c.delayMs) + 2s);
  // The last beat's later clocks are still queued: they belong to this phase, not the next.
  rig.backend->Flush();
  rig.times.Arm(false);
  BeatRig::QuitEventLoop();
}

}  // namespace

int main(int argc, char** argv) {
  PrepareQt();
  QApplication app(argc, argv);
  const double scale = ParseScale(argc, argv);
  auto scaled = [scale](int n) { return std::max(2, static_cast<int>(std::lround(n * scale))); };
  const std::vector<DelayCase> cases{
      {11, scaled(800), 6}, {100, scaled(400), 6}, {400, scaled(400), 24}};
  std::size_t capacity = 0;
  double seconds = 0;
  for (const DelayCase& c : cases) {
    capacity = std::max(capacity, static_cast<std::size_t>(c.beats));
    seconds += c.beats * c.clocksPerBeat * std::chrono::duration<double>(kClockPeriod).count();
  }
  std::printf(
      "bench_delay: DriverCallback entry of the beat clock + delay -> beat note at\n"
      "midiOutShortMsg from the beat core's timer thread; clock at 120 BPM; %u cores; about "
      "%.0f s\n",
      std::thread::hardware_concurrency(), seconds);

  BeatRig rig(capacity);
  rig.times.RecordMachineTaken(true);
  const int timerThread = FindCoreTimerThread(rig);
  if (timerThread == 0) return 2;
  SwitchTrace timerTrace(timerThread);
  SayIfUntraced(timerTrace);

  struct Row {
    std::string floorName, name;
    TimerFigures figures;
  };
  std::vector<Row> rows;
  bool complete = true;
  bool realtime = true;
  for (const DelayCase& c : cases) {
    // GUI thread, between phases: the divider and the delay.
    (c.clocksPerBeat == 6 ? rig.form->RadioButton5 : rig.form->RadioButton3)->SetChecked(true);
    rig.form->ScrollBar1->SetPosition(c.delayMs);
    std::printf("%d ms: %d beats ...\n", c.delayMs, c.beats);
    std::fflush(stdout);
    const auto delay = std::chrono::milliseconds(c.delayMs);
    const Clock::duration beat = kClockPeriod * c.clocksPerBeat;
    const Clock::time_point firstClock = Clock::now() + 100ms;
    rig.times.Reset(c.clocksPerBeat);
    rig.times.Arm(true);
    timerTrace.Drain();
    timerTrace.Clear();
    PairedTimerFloor floor(timerThread, static_cast<std::size_t>(c.beats));
    realtime = realtime && floor.Realtime();
    SwitchTrace floorTrace(floor.Tid());
    bool allNotes = false;
    const MachineTakings takings;
    std::thread feeder([&] { FeedClocks(rig, c, firstClock, floor, allNotes); });
    BeatRig::RunEventLoop();
    feeder.join();
    floor.Join();
    takings.Print("phase");
    DrainTraces(timerTrace, floorTrace);

    const int fed = rig.times.Beats();
    const int sent = rig.times.Notes();
    if (!allNotes || fed != c.beats || sent != c.beats) {
      std::printf("  beats fed %d, delayed notes sent %d (expected %d each): run is void\n", fed,
                  sent, c.beats);
      complete = false;
    }
    TimerPhase phase;
    phase.times = &rig.times;
    phase.timerThread = timerThread;
    phase.timerTrace = &timerTrace;
    phase.floor = &floor;
    phase.floorTrace = &floorTrace;
    const auto n = static_cast<std::size_t>(std::min(fed, sent));
    for (std::size_t i = 0; i < n; ++i) phase.due.push_back(rig.times.In(i) + delay);
    Row row;
    row.floorName = "timerfd " + std::to_string(c.delayMs) + " ms";
    row.name = "delay " + std::to_string(c.delayMs) + " ms, |error|";
    row.figures = MeasureTimerPhase(phase, n);
    rows.push_back(std::move(row));
  }

  PrintHeader("delayed note");
  for (const Row& row : rows) PrintTimerPhase(row.floorName, row.name, row.figures);
  std::printf("(the floor's thread %s the real-time priority the core's timer thread asks for)\n",
              realtime ? "was granted" : "was NOT granted");
  if (rig.Errors() > 0) {
    std::printf("%d error(s) reached the error display, first: %s\n", rig.Errors(),
                rig.FirstError().c_str());
  }
  return complete && rig.Errors() == 0 ? 0 : 2;
}
