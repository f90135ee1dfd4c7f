// SPDX-License-Identifier: GPL-2.0-or-later
// What the two benchmarks of the beat core's timer thread share (bench_delay, bench_metronome):
// each note's error against its due time beside the bare timer's floor, the rows that split the
// note's road, the count of late notes against the floor's late firings, and the lines that
// explain a late note.
//
// The road of a timed note: the timer thread sleeps in poll() on its absolute timerfd, the
// kernel wakes it at the due time, it begins to run (its switch-in, from bench/SwitchTrace.h),
// asks the core what is due and sends the note (the time stamp inside midiOutShortMsg). The floor
// thread (bench/Floors.h, PairedTimerFloor) sleeps the same way, armed for each note's due time
// on the CPU the timer thread sleeps on, and stamps its own wake-up: its firing k is note k's
// pair.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/BeatRig.h"
#include "bench/Floors.h"
#include "bench/MachineCounters.h"
#include "bench/Statistics.h"
#include "bench/SwitchTrace.h"

namespace beatbench {

// Allowance over the floor's p99 for a timed note's error.
inline constexpr double kTimerAllowanceUs = 200;
// A note later than this must have a floor firing about as late beside it.
inline constexpr double kLateUs = 1000;
// Late notes explained in full, per phase.
inline constexpr int kExplainedNotes = 6;

// One phase of timed notes: the program's note k due at due[k] (recorded as note k of `times`),
// sent by the thread `timerThread`, and the floor's firings paired with them.
struct TimerPhase {
  const BeatTimes* times = nullptr;
  std::vector<Clock::time_point> due;
  int timerThread = 0;
  const SwitchTrace* timerTrace = nullptr;  // null or unavailable: no wake-up rows
  const PairedTimerFloor* floor = nullptr;
  const SwitchTrace* floorTrace = nullptr;
};

// The figures of one phase.
struct TimerFigures {
  Summary floor, program;
  Summary noteLate, wakeLate, floorWakeLate, wakeToNote, sameCpu, otherCpu, runQueue;
  std::vector<double> programLate, floorLate;  // notes and floor firings: fired - due
  std::vector<Clock::time_point> floorAt;      // the floor's firings (FloorMoments)
  std::vector<double> programWakeLate, floorWakeLateAll;
  // How many wake-ups each thread had on CPU 0, 1 and any other.
  long timerWakeCpu[3] = {0, 0, 0};
  long floorWakeCpu[3] = {0, 0, 0};
  int notesElsewhere = 0;  // notes not sent by the timer thread
  // Notes later than 1 ms whose late wake-up (the timer thread's switch-in; the note itself when
  // untraced) the machine did not share with the paired floor firing: it woke the floor more
  // than the allowance before, or never.
  int unsharedLate = 0;
  // Notes later than 1 ms that went more than the allowance after their floor firing, shared
  // wake-up or not: what the road after the wake-up added.
  int heldAfterFloor = 0;
  int latePairs = 0;     // notes later than 1 ms, shared or not
  int sameCpuPairs = 0;  // notes whose timer was kept by the CPU the floor's was armed on
  int pairs = 0;
  bool traced = false;
};

inline std::optional<SwitchTrace::Wake> WakeOf(const SwitchTrace* trace, Clock::time_point at) {
  if (trace == nullptr || !trace->Available()) return std::nullopt;
  return trace->WakeBefore(at);
}

// The floor's firings as the machine gave them: the moment the floor's thread would have begun
// to run but for the program's timer thread. Woken with the program's thread, a step below it,
// it waits while the program's thread runs; every other wait on the way (a kernel thread that
// does not yield, the host keeping the CPU) the two share. So each firing is the moment the
// floor's thread ran less the time the program's timer thread ran meanwhile (from the record of
// its switches); without that record, the moment the kernel woke it (its whole wait for a CPU
// taken off: the floor at its best).
inline std::vector<Clock::time_point> FloorMoments(const PairedTimerFloor& floor,
                                                   const SwitchTrace* timerTrace) {
  const auto& ran = floor.Ran();
  const auto& woken = floor.Woken();
  const bool traced = timerTrace != nullptr && timerTrace->Available();
  std::vector<Clock::time_point> at;
  for (std::size_t i = 0; i < ran.size(); ++i) {
    if (!traced) {
      at.push_back(woken[i]);
      continue;
    }
    Clock::duration programRan{};
    if (const auto wake = timerTrace->WakeBefore(ran[i])) {
      const auto sleep = timerTrace->SleepAfter(wake->at);
      const Clock::time_point from = std::max(wake->at, woken[i]);
      const Clock::time_point to = sleep ? std::min(*sleep, ran[i]) : ran[i];
      if (to > from) programRan = to - from;
    }
    at.push_back(std::max(woken[i], ran[i] - programRan));
  }
  return at;
}

// Prints the road of note k, late against its target, and its paired floor firing (`floorAt`,
// from FloorMoments).
inline void ExplainLateNote(const TimerPhase& phase, std::size_t k,
                            const std::vector<Clock::time_point>& floorAt) {
  const BeatTimes& times = *phase.times;
  const Clock::time_point due = phase.due[k];
  const Clock::time_point out = times.Out(k);
  std::printf("    note %zu: %+.1f us late", k, Micros(out - due));
  if (const auto wake = WakeOf(phase.timerTrace, out)) {
    std::printf(
        "; the timer thread woke %+.1f us after its due time on CPU %d (slept on CPU %d), "
        "wake -> note %.1f us, preempted %ld time(s) on the way",
        Micros(wake->at - due), wake->cpu, wake->sleptCpu, Micros(out - wake->at),
        phase.timerTrace->PreemptionsBetween(wake->at, out));
  }
  std::printf("; note on CPU %d\n", times.OutCpu(k));
  if (k > 0) {
    const MachineTaken taken = times.OutTaken(k).Since(times.OutTaken(k - 1));
    std::printf(
        "      since the note before (%.1f ms): the sending thread waited %.1f us for a CPU; the "
        "process had %ld major page fault(s) and the hypervisor's steal clock, in steps of 10 "
        "ms, moved %.0f ms\n",
        Micros(out - times.Out(k - 1)) / 1000.0,
        static_cast<double>(times.OutRunDelay(k) - times.OutRunDelay(k - 1)) / 1000.0,
        taken.majorFaults, taken.stealMs);
  }
  if (k < floorAt.size()) {
    const Clock::time_point floorDue = phase.floor->Due()[k];
    std::printf(
        "      its paired floor firing was %+.1f us late (woken %+.1f us, ran %+.1f us after the "
        "due time; its timer armed on CPU %d, the thread ran on CPU %d)\n",
        Micros(floorAt[k] - floorDue), Micros(phase.floor->Woken()[k] - floorDue),
        Micros(phase.floor->Ran()[k] - floorDue), phase.floor->ArmedCpu()[k],
        phase.floor->Cpu()[k]);
  } else {
    std::printf("      it has no paired floor firing\n");
  }
}

// The figures of a phase of `count` notes; explains the late ones.
inline TimerFigures MeasureTimerPhase(const TimerPhase& phase, std::size_t count) {
  const BeatTimes& times = *phase.times;
  TimerFigures f;
  f.traced = phase.timerTrace != nullptr && phase.timerTrace->Available() &&
             phase.floorTrace != nullptr && phase.floorTrace->Available();
  f.floorAt = FloorMoments(*phase.floor, phase.timerTrace);
  const std::vector<Clock::time_point>& floorAt = f.floorAt;
  std::vector<double> floorErrors;
  for (std::size_t i = 0; i < floorAt.size(); ++i) {
    f.floorLate.push_back(Micros(floorAt[i] - phase.floor->Due()[i]));
    floorErrors.push_back(std::abs(f.floorLate.back()));
  }
  f.floor = Summarise(std::move(floorErrors));
  const double target = f.floor.p99 + kTimerAllowanceUs;
  std::vector<double> errors, wakeToNote, same, other, runQueue;
  int explained = 0;
  for (std::size_t k = 0; k < count && k < phase.due.size(); ++k) {
    const Clock::time_point out = times.Out(k);
    const double late = Micros(out - phase.due[k]);
    f.programLate.push_back(late);
    errors.push_back(std::abs(late));
    if (times.OutThread(k) != phase.timerThread) ++f.notesElsewhere;
    if (k > 0 && times.OutThread(k) == times.OutThread(k - 1))
      runQueue.push_back(static_cast<double>(times.OutRunDelay(k) - times.OutRunDelay(k - 1)) /
                         1000.0);
    const auto wake = WakeOf(phase.timerTrace, out);
    if (wake) {
      ++f.timerWakeCpu[std::clamp(wake->cpu, 0, 2)];
      f.programWakeLate.push_back(Micros(wake->at - phase.due[k]));
      wakeToNote.push_back(Micros(out - wake->at));
      (wake->cpu == wake->sleptCpu ? same : other).push_back(std::abs(late));
    }
    if (k < floorAt.size()) {
      ++f.pairs;
      if (wake && wake->sleptCpu == phase.floor->ArmedCpu()[k]) ++f.sameCpuPairs;
    }
    if (late > kLateUs) {
      ++f.latePairs;
      // Shared: the machine held the floor's wake-up, due with the note, until within the
      // allowance of the timer thread's own.
      const Clock::time_point woke = wake ? wake->at : out;
      const bool shared = k < floorAt.size() && Micros(woke - floorAt[k]) <= kTimerAllowanceUs;
      if (!shared) ++f.unsharedLate;
      if (k >= floorAt.size() || Micros(out - floorAt[k]) > kTimerAllowanceUs) ++f.heldAfterFloor;
    }
    if (std::abs(late) > target && explained++ < kExplainedNotes)
      ExplainLateNote(phase, k, floorAt);
  }
  if (explained > kExplainedNotes)
    std::printf("    ... and %d more late notes\n", explained - kExplainedNotes);
  if (phase.floorTrace != nullptr && phase.floorTrace->Available()) {
    const auto& ran = phase.floor->Ran();
    for (std::size_t i = 0; i < ran.size(); ++i) {
      if (const auto wake = phase.floorTrace->WakeBefore(ran[i])) {
        ++f.floorWakeCpu[std::clamp(wake->cpu, 0, 2)];
        f.floorWakeLateAll.push_back(Micros(wake->at - phase.floor->Due()[i]));
      }
    }
  }
  f.noteLate = Summarise(f.programLate);
  f.program = Summarise(std::move(errors));
  f.wakeLate = Summarise(f.programWakeLate);
  f.floorWakeLate = Summarise(f.floorWakeLateAll);
  f.wakeToNote = Summarise(std::move(wakeToNote));
  f.sameCpu = Summarise(std::move(same));
  f.otherCpu = Summarise(std::move(other));
  f.runQueue = Summarise(std::move(runQueue));
  return f;
}

// The floor's row, the program's row against its target, the rows of the road and the late
// counts. Returns whether both targets (p99, and the notes later than 1 ms) are met.
inline bool PrintTimerPhase(const std::string& floorName, const std::string& name,
                            const TimerFigures& f) {
  PrintFloorRow(floorName, f.floor);
  bool pass = PrintRow(name, f.program, f.floor, kTimerAllowanceUs);
  PrintPartRow("  note - due (signed)", f.noteLate);
  if (f.traced) {
    PrintPartRow("  timer thread woke - due", f.wakeLate);
    PrintPartRow("  floor thread woke - due", f.floorWakeLate);
    PrintPartRow("  timer wake -> note", f.wakeToNote);
    PrintPartRow("  |error|, woke on its CPU", f.sameCpu);
    PrintPartRow("  |error|, woke on other CPU", f.otherCpu);
  }
  PrintPartRow("  timer run-queue wait/note", f.runQueue);
  PrintLateCounts("notes / floor firings", f.programLate, f.floorLate);
  const bool shared = f.pairs > 0 && f.unsharedLate == 0;
  std::printf(
      "  notes later than 1 ms: %d, of which the timer thread woke more than %.0f us after the "
      "paired floor firing: %d; target 0: %s\n"
      "  (of them, notes sent more than %.0f us after the floor firing: %d; %d of %d notes' timers "
      "were kept by the CPU their floor firing's was armed on)\n",
      f.latePairs, kTimerAllowanceUs, f.unsharedLate, shared ? "PASS" : "FAIL", kTimerAllowanceUs,
      f.heldAfterFloor, f.sameCpuPairs, f.pairs);
  pass = shared && pass;
  if (f.traced) {
    const LateCounts p = CountLate(f.programWakeLate);
    const LateCounts q = CountLate(f.floorWakeLateAll);
    std::printf(
        "  thread wake-ups (switch-in) later than 0.5 / 1 / 2 ms: the timer thread's %ld / %ld / "
        "%ld of %zu, the floor thread's %ld / %ld / %ld of %zu\n",
        p.over500us, p.over1ms, p.over2ms, p.of, q.over500us, q.over1ms, q.over2ms, q.of);
    std::printf(
        "  woke on CPU 0 / 1 / other: the timer thread %ld / %ld / %ld, the floor thread %ld / "
        "%ld / %ld\n",
        f.timerWakeCpu[0], f.timerWakeCpu[1], f.timerWakeCpu[2], f.floorWakeCpu[0],
        f.floorWakeCpu[1], f.floorWakeCpu[2]);
  }
  if (f.notesElsewhere > 0)
    std::printf("  %d note(s) were not sent by the core's timer thread\n", f.notesElsewhere);
  std::fflush(stdout);
  return pass;
}

// The core's timer thread's id, found by a note through it (BeatRig::CoreTimerThread); 0, with
// the run declared void, when no note came.
inline int FindCoreTimerThread(BeatRig& rig) {
  const int tid = rig.CoreTimerThread();
  if (tid == 0) std::printf("the core's timer thread sent no note: run is void\n");
  return tid;
}

// Reads what the kernel recorded of both threads' switches, and says when it lost records.
inline void DrainTraces(SwitchTrace& timerTrace, SwitchTrace& floorTrace) {
  timerTrace.Drain();
  floorTrace.Drain();
  if (timerTrace.Lost() + floorTrace.Lost() > 0)
    std::printf("  the switch trace lost %ld record(s): some wake-ups may be wrong\n",
                timerTrace.Lost() + floorTrace.Lost());
}

// Says once why the wake-up rows are missing, if they are.
inline void SayIfUntraced(const SwitchTrace& trace) {
  if (!trace.Available())
    std::printf("(no wake-up rows: the threads' switches cannot be traced: %s)\n",
                trace.Error().c_str());
}

}  // namespace beatbench
