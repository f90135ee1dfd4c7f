// SPDX-License-Identifier: GPL-2.0-or-later
// The beat benchmarks' figures: percentiles by nearest rank over a sample, and the table the
// programs print them in (a floor's row, the program's row against its target, rows without a
// target for the parts of a path).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace beatbench {

// The clock of every time stamp the benchmarks take.
using Clock = std::chrono::steady_clock;

inline double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Percentiles by nearest rank over a sample, in whatever unit the values have.
struct Summary {
  std::size_t count = 0;
  double p50 = 0;
  double p95 = 0;
  double p99 = 0;
  double max = 0;
};

// The middle value of a sample of a few runs (the upper of the two middle ones when even).
inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline Summary Summarise(std::vector<double> values) {
  Summary s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  auto rank = [&](double p) {
    const auto r = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(r, 1, values.size()) - 1];
  };
  s.p50 = rank(0.50);
  s.p95 = rank(0.95);
  s.p99 = rank(0.99);
  s.max = values.back();
  return s;
}

inline void PrintHeader(const char* title) {
  std::printf("\n%s\n", title);
  std::printf("%-28s %7s %9s %9s %9s %9s %10s  %s\n", "case", "samples", "p50 us", "p95 us",
              "p99 us", "max us", "target us", "result");
}

inline void PrintFigures(const std::string& name, const Summary& s) {
  std::printf("%-28s %7zu %9.1f %9.1f %9.1f %9.1f", name.c_str(), s.count, s.p50, s.p95, s.p99,
              s.max);
}

// The machine's floor for a path, measured in the same run: printed above the program's row,
// whose target is the floor's p99 plus an allowance.
inline void PrintFloorRow(const std::string& name, const Summary& s) {
  PrintFigures("  floor: " + name, s);
  std::printf(" %10s\n", "-");
  std::fflush(stdout);
}

// The program's row; its p99 must stay within `allowanceUs` of the floor's p99. Returns whether
// it did.
inline bool PrintRow(const std::string& name, const Summary& s, const Summary& floor,
                     double allowanceUs) {
  const double target = floor.p99 + allowanceUs;
  const bool pass = s.count > 0 && floor.count > 0 && s.p99 <= target;
  PrintFigures(name, s);
  std::printf(" %10.0f  %s (floor p99 + %.0f)\n", target, pass ? "PASS" : "FAIL", allowanceUs);
  std::fflush(stdout);
  return pass;
}

// A row without a target: a part of a measured path, shown to say where the time goes.
inline void PrintPartRow(const std::string& name, const Summary& s) {
  PrintFigures(name, s);
  std::printf(" %10s\n", "-");
  std::fflush(stdout);
}

// How many of `us` are above 0.5, 1 and 2 ms.
struct LateCounts {
  long over500us = 0, over1ms = 0, over2ms = 0;
  std::size_t of = 0;
};
inline LateCounts CountLate(const std::vector<double>& us) {
  LateCounts c;
  c.of = us.size();
  for (const double x : us) {
    c.over500us += x > 500 ? 1 : 0;
    c.over1ms += x > 1000 ? 1 : 0;
    c.over2ms += x > 2000 ? 1 : 0;
  }
  return c;
}

// The late wake-ups of the program's timer beside the floor's.
inline void PrintLateCounts(const char* what, const std::vector<double>& program,
                            const std::vector<double>& floor) {
  const LateCounts p = CountLate(program);
  const LateCounts f = CountLate(floor);
  std::printf(
      "  %s later than 0.5 / 1 / 2 ms: the program's %ld / %ld / %ld of %zu, the floor's "
      "%ld / %ld / %ld of %zu\n",
      what, p.over500us, p.over1ms, p.over2ms, p.of, f.over500us, f.over1ms, f.over2ms, f.of);
  std::fflush(stdout);
}

// The cycles of one client held up from outside: those more than `overUs` above the client's
// own median. On this machine that is the hypervisor taking the virtual CPU away for 10 to 30
// µs, with nothing in the guest (no interrupt, fault or switch) during the cycle. It comes at
// about the same rate per µs of running to any thread, so a longer cycle is held up more often:
// the rate per µs, with the floor's beside it, says whether a p99 is the work's or the holds'.
struct HeldUp {
  std::size_t count = 0;  // cycles held up
  std::size_t of = 0;     // cycles in all
  double runningUs = 0;   // the cycles' time in all
  double Share() const { return of != 0 ? static_cast<double>(count) / of : 0.0; }
  // Cycles held up per ms of running.
  double PerMs() const { return runningUs > 0 ? 1000.0 * count / runningUs : 0.0; }
};
inline HeldUp CountHeldUp(const std::vector<double>& us, double overUs) {
  HeldUp h;
  h.of = us.size();
  if (us.empty()) return h;
  const double median = Median(us);
  for (const double x : us) {
    h.runningUs += x;
    h.count += x > median + overUs ? 1 : 0;
  }
  return h;
}

}  // namespace beatbench
