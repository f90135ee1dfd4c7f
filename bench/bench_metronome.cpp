// Stand-alone metronome: 200 beats at 120 BPM from the window timer Timer4, the tempo set by two
// taps 500 ms apart (the tick count is stepped by hand, so the taps take no real time). Each
// beat note is timed where it reaches midiOutShortMsg. Measured: the error of every interval
// against 500 ms, and the drift of the last note against the 500 ms grid laid from the first
// (the second tap's note, where the timer's countdown restarts).
//
// Usage: bench_metronome [--beats=N]   (N notes, 200 by default; about N/2 seconds)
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
constexpr double kIntervalTargetUs = 1000;
constexpr double kDriftTargetUs = 2000;

int ParseBeats(int argc, char** argv, int fallback) {
  const char* value = OptionValue(argc, argv, "--beats=");
  return value != nullptr ? std::max(3, std::atoi(value)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareQt();
  QApplication app(argc, argv);
  const int beats = ParseBeats(argc, argv, 200);
  // Note 0 is the first tap's; notes 1 .. beats are the measured ones.
  BeatRig rig(static_cast<std::size_t>(beats) + 1);

  std::printf(
      "bench_metronome: %d beats at 120 BPM in stand-alone mode, timed at\n"
      "midiOutShortMsg; %u cores; about %d s\n",
      beats, std::thread::hardware_concurrency(), beats / 2);

  std::uint32_t tick = 100000;
  plat::SetTickCountSource([&tick] { return tick; });
  rig.times.Reset(1);
  rig.times.Arm(true);
  rig.form->CheckBox3->SetChecked(true);  // "Stand alone !": Timer4 runs at 700 ms
  rig.form->Button1->Click();             // first tap: 700 ms, as if one came 700 ms before
  tick += 500;
  rig.form->Button1->Click();  // second tap: 500 ms, the countdown restarts here
  plat::SetTickCountSource({});

  bool allNotes = false;
  std::thread watcher([&] {
    // Polls off the GUI thread, at a period that does not divide the metronome's.
    allNotes = rig.times.WaitForNotes(beats + 1, kPeriod * (beats + 10), 37ms);
    rig.times.Arm(false);
    BeatRig::QuitEventLoop();
  });
  BeatRig::RunEventLoop();
  watcher.join();
  rig.form->CheckBox3->SetChecked(false);

  if (!allNotes) {
    std::printf("only %d of %d notes came: run is void\n", rig.times.Notes() - 1, beats);
    return 2;
  }
  std::vector<double> intervalErrors;
  for (int i = 1; i < beats; ++i) {
    const auto interval =
        rig.times.Out(static_cast<std::size_t>(i) + 1) - rig.times.Out(static_cast<std::size_t>(i));
    intervalErrors.push_back(std::abs(Micros(interval - kPeriod)));
  }
  const auto span = rig.times.Out(static_cast<std::size_t>(beats)) - rig.times.Out(1);
  const double drift = Micros(span - kPeriod * (beats - 1));

  PrintHeader("metronome");
  PrintRow("interval error |t-500ms|", Summarise(intervalErrors), kIntervalTargetUs);
  const bool driftOk = std::abs(drift) <= kDriftTargetUs;
  std::printf("%-24s %8d %+10.1f us against the grid from the first note; target +-%.0f us  %s\n",
              "drift of the last note", 1, drift, kDriftTargetUs, driftOk ? "PASS" : "FAIL");
  if (rig.Errors() > 0) {
    std::printf("%d error(s) reached the error display, first: %s\n", rig.Errors(),
                rig.FirstError().c_str());
    return 2;
  }
  return 0;
}
