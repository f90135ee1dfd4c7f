// Stand-alone metronome: 400 beats at 120 BPM from the window timer Timer4, the tempo set by two
// taps 500 ms apart (the tick count is stepped by hand, so the taps take no real time). Each
// beat note is timed where it reaches midiOutShortMsg. Measured: the error of every interval
// against 500 ms, and the drift of the last note against the 500 ms grid laid from the first
// (the second tap's note, where the timer's countdown restarts).
//
// The floor: a bare periodic timerfd of 500 ms behind a socket notifier, the window timer's own
// mechanism, on a thread of its own that runs beside the metronome in the same minutes, a
// quarter of a second off its beats; the targets are distances from it.
//
// Usage: bench_metronome [--beats=N] [--plain-scheduling]
//        (N notes, 400 by default; about N / 2 seconds)
#include <QApplication>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/BeatRig.h"
#include "platform/Kernel.h"
#include "testing/Seams.h"

namespace {

using namespace beatbench;

constexpr auto kPeriod = 500ms;  // 120 BPM
// Allowance over the floor's p99 interval error; the drift has a fixed bound.
constexpr double kIntervalAllowanceUs = 200;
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
      "bench_metronome: %d beats at 120 BPM in stand-alone mode, timed at\n"
      "midiOutShortMsg; %u cores; about %d s\n",
      beats, std::thread::hardware_concurrency(), beats / 2);

  // Note 0 is the first tap's; notes 1 .. beats are the measured ones.
  BeatRig rig(static_cast<std::size_t>(beats) + 1);
  PlainSchedulingIfAsked(argc, argv);
  std::printf("metronome ...\n");
  std::fflush(stdout);

  std::uint32_t tick = 100000;
  plat::SetTickCountSource([&tick] { return tick; });
  rig.times.Reset(1);
  rig.times.Arm(true);
  rig.form->CheckBox3->SetChecked(true);  // "Stand alone !": Timer4 runs at 700 ms
  rig.form->Button1->Click();             // first tap: 700 ms, as if one came 700 ms before
  tick += 500;
  rig.form->Button1->Click();  // second tap: 500 ms, the countdown restarts here
  plat::SetTickCountSource({});
  ConcurrentTimerFloor floorTimer(Clock::now() + kPeriod / 2, kPeriod, beats, true);

  bool allNotes = false;
  std::thread watcher([&] {
    // Polls off the GUI thread, at a period that does not divide the metronome's.
    allNotes = rig.times.WaitForNotes(beats + 1, kPeriod * (beats + 10), 37ms);
    rig.times.Arm(false);
    BeatRig::QuitEventLoop();
  });
  BeatRig::RunEventLoop();
  watcher.join();
  floorTimer.Join();
  rig.form->CheckBox3->SetChecked(false);
  const Summary floor = Summarise(IntervalErrors(floorTimer.Fired()));
  const double floorDrift = Drift(floorTimer.Fired());

  if (!allNotes) {
    std::printf("only %d of %d notes came: run is void\n", rig.times.Notes() - 1, beats);
    return 2;
  }
  std::vector<Clock::time_point> notes;
  for (int i = 1; i <= beats; ++i) notes.push_back(rig.times.Out(static_cast<std::size_t>(i)));
  const double drift = Drift(notes);

  PrintHeader("metronome");
  PrintFloorRow("timerfd 500 ms", floor);
  PrintRow("interval error |t-500ms|", Summarise(IntervalErrors(notes)), floor,
           kIntervalAllowanceUs);
  const bool driftOk = std::abs(drift) <= kDriftTargetUs;
  std::printf(
      "drift of the last note over %d beats: %+.1f us against the grid from the first "
      "(floor %+.1f us); target +-%.0f us  %s\n",
      beats - 1, drift, floorDrift, kDriftTargetUs, driftOk ? "PASS" : "FAIL");
  if (rig.Errors() > 0) {
    std::printf("%d error(s) reached the error display, first: %s\n", rig.Errors(),
                rig.FirstError().c_str());
    return 2;
  }
  return 0;
}
