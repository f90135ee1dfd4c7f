// Delayed beat note: with the delay scroll bar at 11, 100 and 400 ms, the beat note goes out from
// the delay timer Timer3. Each note is timed where it reaches midiOutShortMsg and compared with
// the moment its beat clock entered DriverCallback plus the delay. The clock runs at 120 BPM
// (a clock every 20.8 ms); the divider is "*4" (a beat every 125 ms) for 11 and 100 ms and "1"
// (a beat every 500 ms) for 400 ms, so that each delayed note is out before the next beat.
//
// The floor: a bare one-shot timerfd behind a socket notifier, the window timer's own mechanism,
// on a thread of its own that runs beside the program in the same minutes, armed for the same
// delay once a beat, half a beat away from the program's notes. The target is a distance from
// its p99.
//
// Each note's road is split: the beat clock's entry to the moment the clock handler armed the
// timer (off the road: the timer counts the delay from the clock's arrival at the driver
// callback, so this only has to stay under the delay), the timer's own lateness (its wake-up on
// the GUI thread against the entry plus the delay), and the wake-up to the note. For every note
// later than its target the program prints what the GUI thread handled from 20 ms before the note
// was due until it went out, and how long the thread waited for a CPU meanwhile.
//
// Usage: bench_delay [--scale=F] [--plain-scheduling]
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
#include "bench/Tracing.h"
#include "testing/Seams.h"

namespace {

using namespace beatbench;

constexpr double kAllowanceUs = 200;
// 120 BPM at 24 clocks per quarter note.
constexpr auto kClockPeriod = std::chrono::nanoseconds(500'000'000 / 24);
// Late notes explained in full, per delay.
constexpr int kExplainedNotes = 6;

struct DelayCase {
  int delayMs;
  int beats;
  int clocksPerBeat;
};

double ParseScale(int argc, char** argv) {
  const char* value = OptionValue(argc, argv, "--scale=");
  return value != nullptr ? std::max(0.01, std::atof(value)) : 1.0;
}

// Where each delayed note's time went on the GUI thread: when the clock handler armed the delay
// timer (the end of the event that did), when the timer's wake-up began to be handled, and the
// thread's total wait for a CPU at the arming. Written by the GUI thread only, between a
// phase's Reset and its end.
class DelaySteps {
 public:
  DelaySteps(std::size_t capacity, const BeatTimes& times)
      : armed_(capacity),
        wake_(capacity),
        runDelayAtArm_(capacity),
        takenAtArm_(capacity),
        takenAfterWake_(capacity),
        armCpu_(capacity),
        times_(times) {}

  void Reset() {
    arms_ = 0;
    wakes_ = 0;
    recording_ = true;
  }
  void Stop() { recording_ = false; }

  // After each top-level event of the GUI thread.
  void After(const TraceEntry& e, const plat::TTimer& timer, const void* timerWake) {
    const bool active = timer.Active();
    if (recording_) {
      if (active && !wasActive_ && arms_ < armed_.size()) {
        armed_[arms_] = e.end;
        runDelayAtArm_[arms_] = times_.GuiRunDelayNs();
        takenAtArm_[arms_] = MachineTaken::SoFar();
        armCpu_[arms_] = sched_getcpu();
        ++arms_;
      }
      if (e.receiver == timerWake && wakes_ < wake_.size()) {
        // Read after the wake-up's event, which sent the note: off the note's road.
        takenAfterWake_[wakes_] = MachineTaken::SoFar();
        wake_[wakes_++] = e.start;
      }
    }
    wasActive_ = active;
  }

  std::size_t Arms() const { return arms_; }
  std::size_t Wakes() const { return wakes_; }
  Clock::time_point Armed(std::size_t i) const { return armed_[i]; }
  Clock::time_point Wake(std::size_t i) const { return wake_[i]; }
  std::int64_t RunDelayAtArm(std::size_t i) const { return runDelayAtArm_[i]; }
  // What the machine took from the arming to the end of the wake-up's event.
  MachineTaken Taken(std::size_t i) const { return takenAfterWake_[i].Since(takenAtArm_[i]); }
  // The CPU the clock handler armed the timer on: the CPU whose clock the timer then waits on.
  int ArmCpu(std::size_t i) const { return armCpu_[i]; }

 private:
  std::vector<Clock::time_point> armed_, wake_;
  std::vector<std::int64_t> runDelayAtArm_;
  std::vector<MachineTaken> takenAtArm_, takenAfterWake_;
  std::vector<int> armCpu_;
  std::size_t arms_ = 0, wakes_ = 0;
  bool recording_ = false, wasActive_ = false;
  const BeatTimes& times_;
};

// Feeds a Start at once, then the clocks of `beats` beats at 120 BPM, the first due at
// `firstClock`; waits for the last delayed note.
void FeedClocks(BeatRig& rig, const DelayCase& c, Clock::time_point firstClock, bool& allNotes) {
  rig.backend->FeedShort(rig.clockIn, kStart);
  rig.backend->Flush();
  Clock::time_point due = firstClock;
  for (int clock = 0; clock < c.beats * c.clocksPerBeat; ++clock, due += kClockPeriod) {
    if (clock % c.clocksPerBeat == 0)
      rig.times.OnFeed(static_cast<std::size_t>(clock / c.clocksPerBeat), due);
    FeedShortDue(rig, rig.clockIn, kTimingClock, due);
  }
  allNotes = rig.times.WaitForNotes(c.beats, std::chrono::milliseconds(c.delayMs) + 2s);
  // The last beat's later clocks are still queued: they belong to this phase, not the next.
  rig.backend->Flush();
  rig.times.Arm(false);
  BeatRig::QuitEventLoop();
}

// Prints the road of one late note and what the GUI thread handled meanwhile.
void ExplainLateNote(const TracingApplication& app, const BeatRig& rig, const DelaySteps& steps,
                     std::size_t i, Clock::time_point due, const ConcurrentTimerFloor& floor,
                     double targetUs) {
  const Clock::time_point in = rig.times.In(i);
  const Clock::time_point out = rig.times.Out(i);
  std::printf("    note %zu: %+.1f us; entry -> armed %.1f, timer late %+.1f, wake -> note %.1f", i,
              Micros(out - due), Micros(steps.Armed(i) - in), Micros(steps.Wake(i) - due),
              Micros(out - steps.Wake(i)));
  std::printf("; GUI waited for a CPU %.1f us, armed on CPU %d, note on CPU %d\n",
              static_cast<double>(rig.times.OutRunDelay(i) - steps.RunDelayAtArm(i)) / 1000.0,
              steps.ArmCpu(i), rig.times.OutCpu(i));
  const MachineTaken taken = steps.Taken(i);
  std::printf(
      "      the beat clock reached the callback %.1f us after it was due; from the arming to the "
      "note the process had %ld major page fault(s) and the hypervisor's steal clock, in steps "
      "of 10 ms, moved %.0f ms\n",
      Micros(in - rig.times.Fed(i)), taken.majorFaults, taken.stealMs);
  PrintTrace(app, due - 20ms, out, due);
  // The floor's firings of the same second that were as late.
  const auto& fired = floor.Fired();
  const auto& floorDue = floor.Due();
  for (std::size_t k = 0; k < fired.size(); ++k) {
    const double late = Micros(fired[k] - floorDue[k]);
    if (std::abs(Micros(floorDue[k] - due)) <= 1e6 && std::abs(late) > targetUs)
      std::printf("      floor firing %+.1f ms from this note was %+.1f us late too\n",
                  Micros(floorDue[k] - due) / 1000.0, late);
  }
}

}  // namespace

int main(int argc, char** argv) {
  PrepareQt();
  TracingApplication app(argc, argv, 1 << 16);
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
      "midiOutShortMsg; clock at 120 BPM; %u cores; about %.0f s\n",
      std::thread::hardware_concurrency(), seconds);

  BeatRig rig(capacity);
  rig.times.WatchGuiRunDelay();
  DelaySteps steps(capacity, rig.times);
  const void* timerWake = plat::TimerWakeReceiver(*rig.form->Timer3);
  app.afterEvent = [&](const TraceEntry& e) { steps.After(e, *rig.form->Timer3, timerWake); };
  PlainSchedulingIfAsked(argc, argv);

  struct Row {
    std::string name;
    Summary floor, program, armed, timerLate, wakeToNote, lateSameCpu, lateOtherCpu;
    std::vector<double> floorLate, programLate;  // both timers' lateness, for the tail counts
  };
  std::vector<Row> rows;
  bool complete = true;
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
    steps.Reset();
    ConcurrentTimerFloor floor(firstClock + beat / 2 + delay, beat, c.beats, false);
    bool allNotes = false;
    const MachineTakings takings;
    std::thread feeder([&] { FeedClocks(rig, c, firstClock, allNotes); });
    BeatRig::RunEventLoop();
    feeder.join();
    steps.Stop();
    floor.Join();
    takings.Print("phase");

    const int fed = rig.times.Beats();
    const int sent = rig.times.Notes();
    if (!allNotes || fed != c.beats || sent != c.beats || steps.Arms() != steps.Wakes()) {
      std::printf(
          "  beats fed %d, delayed notes sent %d, timer armed %zu and woken %zu times "
          "(expected %d each): run is void\n",
          fed, sent, steps.Arms(), steps.Wakes(), c.beats);
      complete = false;
    }
    Row row;
    row.name = "delay " + std::to_string(c.delayMs) + " ms, |error|";
    row.floor = Summarise(floor.Errors());
    const double target = row.floor.p99 + kAllowanceUs;
    std::vector<double> errors, armed, timerLate, wakeToNote, lateSameCpu, lateOtherCpu;
    const auto n = static_cast<std::size_t>(std::min({fed, sent}));
    int explained = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Clock::time_point due = rig.times.In(i) + delay;
      const double error = Micros(rig.times.Out(i) - due);
      errors.push_back(std::abs(error));
      if (i >= steps.Arms() || i >= steps.Wakes()) continue;
      armed.push_back(Micros(steps.Armed(i) - rig.times.In(i)));
      timerLate.push_back(Micros(steps.Wake(i) - due));
      wakeToNote.push_back(Micros(rig.times.Out(i) - steps.Wake(i)));
      (steps.ArmCpu(i) == rig.times.OutCpu(i) ? lateSameCpu : lateOtherCpu)
          .push_back(timerLate.back());
      if (std::abs(error) > target && explained++ < kExplainedNotes)
        ExplainLateNote(app, rig, steps, i, due, floor, target);
    }
    if (explained > kExplainedNotes)
      std::printf("    ... and %d more late notes\n", explained - kExplainedNotes);
    row.program = Summarise(std::move(errors));
    row.armed = Summarise(std::move(armed));
    row.programLate = timerLate;
    row.timerLate = Summarise(std::move(timerLate));
    row.floorLate = floor.Errors();
    row.wakeToNote = Summarise(std::move(wakeToNote));
    row.lateSameCpu = Summarise(std::move(lateSameCpu));
    row.lateOtherCpu = Summarise(std::move(lateOtherCpu));
    rows.push_back(std::move(row));
  }
  app.afterEvent = {};

  PrintHeader("delayed note");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PrintFloorRow("timerfd " + std::to_string(cases[i].delayMs) + " ms", rows[i].floor);
    PrintRow(rows[i].name, rows[i].program, rows[i].floor, kAllowanceUs);
    PrintPartRow("  entry -> timer armed", rows[i].armed);
    PrintPartRow("  timer late (signed)", rows[i].timerLate);
    PrintPartRow("  timer wake -> note", rows[i].wakeToNote);
    PrintPartRow("  late, woken on arming CPU", rows[i].lateSameCpu);
    PrintPartRow("  late, woken on other CPU", rows[i].lateOtherCpu);
    auto over = [](const std::vector<double>& v, double us) {
      return std::count_if(v.begin(), v.end(), [us](double x) { return x > us; });
    };
    std::printf(
        "  timer wake-ups later than 0.5 / 1 / 2 ms: the program's %ld / %ld / %ld of %zu, "
        "the floor's %ld / %ld / %ld of %zu\n",
        over(rows[i].programLate, 500), over(rows[i].programLate, 1000),
        over(rows[i].programLate, 2000), rows[i].programLate.size(), over(rows[i].floorLate, 500),
        over(rows[i].floorLate, 1000), over(rows[i].floorLate, 2000), rows[i].floorLate.size());
  }
  if (rig.Errors() > 0) {
    std::printf("%d error(s) reached the error display, first: %s\n", rig.Errors(),
                rig.FirstError().c_str());
  }
  return complete && rig.Errors() == 0 ? 0 : 2;
}
