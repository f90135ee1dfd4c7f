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
// For every interval later than its target the program prints the timer's wake-up against the
// grid, how long the GUI thread waited for a CPU, and every event the GUI thread handled from
// 20 ms before the note was due until it went out; and it counts the timer wake-ups later than
// 0.5, 1 and 2 ms, the program's beside the floor's.
//
// Usage: bench_metronome [--beats=N] [--plain-scheduling]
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
#include "bench/Tracing.h"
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

// Where each note's time went: the start of the GUI thread's handling of each wake-up of the
// metronome's timer, and the thread's total wait for a CPU then.
class TimerWakes {
 public:
  TimerWakes(std::size_t capacity, const BeatTimes& times)
      : at_(capacity), runDelay_(capacity), times_(times) {}
  void After(const TraceEntry& e, const void* timerWake) {
    if (!recording_ || e.receiver != timerWake || count_ >= at_.size()) return;
    at_[count_] = e.start;
    runDelay_[count_] = times_.GuiRunDelayNs();
    ++count_;
  }
  void Record(bool on) { recording_ = on; }
  std::size_t Count() const { return count_; }
  Clock::time_point At(std::size_t i) const { return at_[i]; }
  std::int64_t RunDelay(std::size_t i) const { return runDelay_[i]; }

 private:
  std::vector<Clock::time_point> at_;
  std::vector<std::int64_t> runDelay_;
  std::size_t count_ = 0;
  bool recording_ = false;
  const BeatTimes& times_;
};

long Over(const std::vector<double>& v, double us) {
  return static_cast<long>(std::count_if(v.begin(), v.end(), [us](double x) { return x > us; }));
}

int ParseBeats(int argc, char** argv, int fallback) {
  const char* value = OptionValue(argc, argv, "--beats=");
  return value != nullptr ? std::max(3, std::atoi(value)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareQt();
  TracingApplication app(argc, argv, 1 << 16);
  const int beats = ParseBeats(argc, argv, 400);
  std::printf(
      "bench_metronome: %d beats at 120 BPM in stand-alone mode, timed at\n"
      "midiOutShortMsg; %u cores; about %d s\n",
      beats, std::thread::hardware_concurrency(), beats / 2);

  // Note 0 is the first tap's; notes 1 .. beats are the measured ones.
  BeatRig rig(static_cast<std::size_t>(beats) + 1);
  rig.times.WatchGuiRunDelay();
  TimerWakes wakes(static_cast<std::size_t>(beats) + 1, rig.times);
  const void* timerWake = plat::TimerWakeReceiver(*rig.form->Timer4);
  app.afterEvent = [&](const TraceEntry& e) { wakes.After(e, timerWake); };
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
  wakes.Record(true);
  ConcurrentTimerFloor floorTimer(Clock::now() + kPeriod / 2, kPeriod, beats, true);

  bool allNotes = false;
  const MachineTakings takings;
  std::thread watcher([&] {
    // Polls off the GUI thread, at a period that does not divide the metronome's.
    allNotes = rig.times.WaitForNotes(beats + 1, kPeriod * (beats + 10), 37ms);
    rig.times.Arm(false);
    BeatRig::QuitEventLoop();
  });
  BeatRig::RunEventLoop();
  watcher.join();
  wakes.Record(false);
  app.afterEvent = {};
  floorTimer.Join();
  takings.Print("run");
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
  const Summary program = Summarise(IntervalErrors(notes));

  // The timer's k-th wake-up is due k periods after the countdown restarted, at the second
  // tap's note (notes[0]); the note after it is notes[k].
  std::vector<double> wakeLate, floorLate;
  for (std::size_t k = 0; k < wakes.Count() && k + 1 < notes.size(); ++k)
    wakeLate.push_back(Micros(wakes.At(k) - (notes[0] + kPeriod * static_cast<long>(k + 1))));
  for (std::size_t k = 0; k < floorTimer.Fired().size(); ++k)
    floorLate.push_back(Micros(floorTimer.Fired()[k] - floorTimer.Due()[k]));
  const double target = floor.p99 + kIntervalAllowanceUs;
  int explained = 0;
  for (std::size_t k = 1; k < notes.size() && k - 1 < wakeLate.size(); ++k) {
    const double error = Micros(notes[k] - notes[k - 1] - kPeriod);
    if (std::abs(error) <= target || explained++ >= 6) continue;
    const Clock::time_point due = notes[0] + kPeriod * static_cast<long>(k);
    std::printf(
        "    note %zu: interval %+.1f us; timer wake %+.1f us against the grid, wake -> note "
        "%.1f us; GUI waited for a CPU %.1f us since the wake before; note on CPU %d\n",
        k, error, wakeLate[k - 1], Micros(notes[k] - wakes.At(k - 1)),
        static_cast<double>(wakes.RunDelay(k - 1) - (k >= 2 ? wakes.RunDelay(k - 2) : 0)) / 1000.0,
        rig.times.OutCpu(k + 1));
    PrintTrace(app, due - 20ms, notes[k], due);
  }

  PrintHeader("metronome");
  PrintFloorRow("timerfd 500 ms", floor);
  PrintRow("interval error |t-500ms|", program, floor, kIntervalAllowanceUs);
  PrintPartRow("  timer wake vs grid (signed)", Summarise(wakeLate));
  std::printf(
      "  timer wake-ups later than 0.5 / 1 / 2 ms: the program's %ld / %ld / %ld of %zu, "
      "the floor's %ld / %ld / %ld of %zu\n",
      Over(wakeLate, 500), Over(wakeLate, 1000), Over(wakeLate, 2000), wakeLate.size(),
      Over(floorLate, 500), Over(floorLate, 1000), Over(floorLate, 2000), floorLate.size());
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
