// Delayed beat note: with the delay scroll bar at 11, 100 and 400 ms, the beat note goes out from
// the delay timer Timer3. Each note is timed where it reaches midiOutShortMsg and compared with
// the moment its beat clock entered DriverCallback plus the delay. The clock runs at 120 BPM
// (a clock every 20.8 ms); the divider is "*4" (a beat every 125 ms) for 11 and 100 ms and "1"
// (a beat every 500 ms) for 400 ms, so that each delayed note is out before the next beat.
//
// First the floors: for each delay, a bare one-shot timerfd in the event loop, the window
// timer's own mechanism, armed for the delay once a beat, before the window exists; the target
// is a distance from its p99.
//
// Usage: bench_delay [--scale=F] [--plain-scheduling]
//        (beats per delay times F, default 1: 200, 100 and 50)
#include <QApplication>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/BeatRig.h"

namespace {

using namespace beatbench;

constexpr double kAllowanceUs = 200;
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

// Feeds a Start, then the clocks of `beats` beats at 120 BPM; waits for the last delayed note.
void FeedClocks(BeatRig& rig, const DelayCase& c, bool& allNotes) {
  rig.backend->FeedShort(rig.clockIn, kStart);
  rig.backend->Flush();
  std::this_thread::sleep_for(50ms);
  rig.times.Reset(c.clocksPerBeat);
  rig.times.Arm(true);
  Clock::time_point next = Clock::now();
  for (int clock = 0; clock < c.beats * c.clocksPerBeat; ++clock) {
    next += kClockPeriod;
    FeedShortDue(rig, rig.clockIn, kTimingClock, next);
  }
  allNotes = rig.times.WaitForNotes(c.beats, std::chrono::milliseconds(c.delayMs) + 2s);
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
      {11, scaled(200), 6}, {100, scaled(100), 6}, {400, scaled(50), 24}};
  std::size_t capacity = 0;
  for (const DelayCase& c : cases) capacity = std::max(capacity, static_cast<std::size_t>(c.beats));
  std::printf(
      "bench_delay: DriverCallback entry of the beat clock + delay -> beat note at\n"
      "midiOutShortMsg; clock at 120 BPM; %u cores\n",
      std::thread::hardware_concurrency());
  std::vector<Summary> floors;
  for (const DelayCase& c : cases) {
    std::printf("floor: one-shot timerfd of %d ms once a beat, %d beats ...\n", c.delayMs, c.beats);
    std::fflush(stdout);
    floors.push_back(Summarise(MeasureOneShotTimerFloor(std::chrono::milliseconds(c.delayMs),
                                                        kClockPeriod * c.clocksPerBeat, c.beats)));
  }

  BeatRig rig(capacity);
  PlainSchedulingIfAsked(argc, argv);

  std::vector<std::pair<std::string, Summary>> rows;
  bool complete = true;
  for (const DelayCase& c : cases) {
    // GUI thread, between phases: the divider and the delay.
    (c.clocksPerBeat == 6 ? rig.form->RadioButton5 : rig.form->RadioButton3)->SetChecked(true);
    rig.form->ScrollBar1->SetPosition(c.delayMs);
    std::printf("%d ms: %d beats ...\n", c.delayMs, c.beats);
    std::fflush(stdout);
    bool allNotes = false;
    std::thread feeder([&] { FeedClocks(rig, c, allNotes); });
    BeatRig::RunEventLoop();
    feeder.join();

    const int fed = rig.times.Beats();
    const int sent = rig.times.Notes();
    if (!allNotes || fed != c.beats || sent != c.beats) {
      std::printf("  beats fed %d, delayed notes sent %d (expected %d each): run is void\n", fed,
                  sent, c.beats);
      complete = false;
    }
    std::vector<double> errors;
    for (int i = 0; i < std::min(fed, sent); ++i) {
      const auto due =
          rig.times.In(static_cast<std::size_t>(i)) + std::chrono::milliseconds(c.delayMs);
      errors.push_back(std::abs(Micros(rig.times.Out(static_cast<std::size_t>(i)) - due)));
    }
    rows.emplace_back("delay " + std::to_string(c.delayMs) + " ms, |error|",
                      Summarise(std::move(errors)));
  }

  PrintHeader("delayed note");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PrintFloorRow("timerfd " + std::to_string(cases[i].delayMs) + " ms", floors[i]);
    PrintRow(rows[i].first, rows[i].second, floors[i], kAllowanceUs);
  }
  if (rig.Errors() > 0) {
    std::printf("%d error(s) reached the error display, first: %s\n", rig.Errors(),
                rig.FirstError().c_str());
  }
  return complete && rig.Errors() == 0 ? 0 : 2;
}
