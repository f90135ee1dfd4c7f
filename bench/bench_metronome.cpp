// SPDX-License-Identifier: GPL-2.0-or-later
// Stand-alone metronome: 400 beats at 120 BPM from the beat core's timer thread, the tempo set
// by two taps 500 ms apart (the tick count is stepped by hand, so the taps take no real time).
// Each beat note is timed where it reaches midiOutShortMsg. Measured: each note's error against
// its due time on the core's 500 ms grid (which starts one interval after the second tap, as the
// core reports it), the error of every interval against 500 ms, and the drift of the last note
// against the 500 ms grid laid from the first.
//
// The floor: a bare absolute timerfd in poll() on a thread of its own, at the scheduling the
// core's timer thread asks for, paired with each note of the core's grid (bench/Floors.h,
// PairedTimerFloor): re-armed for the next note after each firing, as the timer thread is after
// each note, due when the note is, on the CPU the core's timer thread sleeps on. The targets are
// distances from it, and a note later than 1 ms must have its late wake-up shared by its paired
// firing.
//
// Rows without a target split each note's road (bench/TimerRoad.h); every note later than its
// target is printed with the timer thread's wake-up, its wait for a CPU and its paired floor
// firing.
//
// Usage: bench_metronome [--beats=N]
//        (N notes, 400 by default; about N / 2 seconds)
#include <QApplication>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/BeatRig.h"
#include "bench/Floors.h"
#include "bench/MachineCounters.h"
#include "bench/Statistics.h"
#include "bench/SwitchTrace.h"
#include "bench/TimerRoad.h"
#include "testing/Seams.h"

namespace {

using namespace beatbench;

constexpr auto kPeriod = 500ms;  // 120 BPM
// The drift has a fixed bound.
constexpr double kDriftTargetUs = 2000;

// The errors |interval - period| of successive times, and the drift of the last against the
// grid laid from the first.
std::vector<double> IntervalErrors(const std::vector<Clock::time_point>& times) {
  std::vector<double> errors;
  for (std::size_t i = 1; i < times.size(); ++i)
    errors.push_back(std::abs(Micros(times[i] - times[i - 1] - kPeriod)));
  return errors;
}
double Drift(const std::vector<Clock::time_point>& times) {
  if (times.size() < 2) return 0;
  return Micros(times.back() - times.front() - kPeriod * static_cast<long>(times.size() - 1));
}

int ParseBeats(int argc, char** argv, int fallback) {
  const char* value = OptionValue(argc, argv, "--beats=");
  return value != nullptr ? std::max(3, std::atoi(value)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareQt();
  QApplication app(argc, argv);
  const int beats = ParseBeats(argc, argv, 400);
  std::printf(
      "bench_metronome: %d beats at 120 BPM in stand-alone mode from the beat core's timer\n"
      "thread, timed at midiOutShortMsg; %u cores; about %d s\n",
      beats, std::thread::hardware_concurrency(), beats / 2);

  BeatRig rig(static_cast<std::size_t>(beats));
  rig.times.RecordMachineTaken(true);
  const int timerThread = FindCoreTimerThread(rig);
  if (timerThread == 0) return 2;
  SwitchTrace timerTrace(timerThread);
  SayIfUntraced(timerTrace);
  std::printf("metronome ...\n");
  std::fflush(stdout);

  // The taps' own notes go from the GUI thread and are not recorded: the notes recorded are the
  // core's, the first one interval after the second tap.
  std::uint32_t tick = 100000;
  plat::SetTickCountSource([&tick] { return tick; });
  rig.times.Reset(1);
  rig.form->CheckBox3->SetChecked(true);  // "Stand alone !": the metronome runs at 700 ms
  rig.form->Button1->Click();             // first tap: 700 ms, as if one came 700 ms before
  tick += 500;
  rig.form->Button1->Click();  // second tap: 500 ms, the countdown restarts here
  plat::SetTickCountSource({});
  // The grid is the core's own: its next note is due one interval after the second tap.
  const Clock::time_point firstDue{std::chrono::nanoseconds(rig.form->Core().MetronomeNextNs())};
  rig.times.Arm(true);
  if (rig.form->Core().MetronomeInterval() != 500 || firstDue <= Clock::now()) {
    std::printf("the taps did not set 500 ms ahead (interval %u): run is void\n",
                rig.form->Core().MetronomeInterval());
    return 2;
  }
  PairedTimerFloor floorTimer(timerThread, static_cast<std::size_t>(beats));
  for (int i = 0; i < beats; ++i) floorTimer.Expect(firstDue + kPeriod * i);
  SwitchTrace floorTrace(floorTimer.Tid());

  bool allNotes = false;
  const MachineTakings takings;
  std::thread watcher([&] {
    // Polls off the GUI thread, at a period that does not divide the metronome's.
    allNotes = rig.times.WaitForNotes(beats, kPeriod * (beats + 10), 37ms);
    rig.times.Arm(false);
    BeatRig::QuitEventLoop();
  });
  BeatRig::RunEventLoop();
  watcher.join();
  rig.form->CheckBox3->SetChecked(false);
  floorTimer.Join();
  takings.Print("run");
  DrainTraces(timerTrace, floorTrace);

  if (!allNotes) {
    std::printf("only %d of %d notes came: run is void\n", rig.times.Notes(), beats);
    return 2;
  }
  TimerPhase phase;
  phase.times = &rig.times;
  phase.timerThread = timerThread;
  phase.timerTrace = &timerTrace;
  phase.floor = &floorTimer;
  phase.floorTrace = &floorTrace;
  std::vector<Clock::time_point> notes;
  for (int i = 0; i < beats; ++i) {
    phase.due.push_back(firstDue + kPeriod * i);
    notes.push_back(rig.times.Out(static_cast<std::size_t>(i)));
  }
  const TimerFigures figures = MeasureTimerPhase(phase, static_cast<std::size_t>(beats));
  const Summary floorIntervals = Summarise(IntervalErrors(figures.floorAt));
  const double floorDrift = Drift(figures.floorAt);
  const double drift = Drift(notes);

  PrintHeader("metronome");
  PrintTimerPhase("timerfd 500 ms", "error against the grid", figures);
  PrintFloorRow("500 ms intervals", floorIntervals);
  PrintRow("interval error |t-500ms|", Summarise(IntervalErrors(notes)), floorIntervals,
           kTimerAllowanceUs);
  const bool driftOk = std::abs(drift) <= kDriftTargetUs;
  std::printf(
      "drift of the last note over %d intervals: %+.1f us against the grid from the first "
      "(floor %+.1f us); target +-%.0f us  %s\n",
      beats - 1, drift, floorDrift, kDriftTargetUs, driftOk ? "PASS" : "FAIL");
  std::printf("(the floor's thread %s the real-time priority the core's timer thread asks for)\n",
              floorTimer.Realtime() ? "was granted" : "was NOT granted");
  if (rig.Errors() > 0) {
    std::printf("%d error(s) reached the error display, first: %s\n", rig.Errors(),
                rig.FirstError().c_str());
    return 2;
  }
  return 0;
}
