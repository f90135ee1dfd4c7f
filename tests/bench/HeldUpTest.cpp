// SPDX-License-Identifier: GPL-2.0-or-later
// bench_jack_cycle's count of cycles held up from outside: it decides whether a p99 is read as
// the program's work or as the machine's, so a fault here would excuse a slow cycle.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "bench/Statistics.h"

namespace {

using beatbench::CountHeldUp;

// A sample of `n` cycles of `base` µs, with `held` of them `extra` µs longer.
std::vector<double> Cycles(std::size_t n, double base, std::size_t held, double extra) {
  std::vector<double> us(n, base);
  for (std::size_t i = 0; i < held; ++i) us[i * (n / held)] += extra;
  return us;
}

TEST(HeldUpTest, CountsOnlyCyclesFarAboveTheClientsOwnMedian) {
  struct Case {
    const char* what;
    std::vector<double> us;
    std::size_t count;
  };
  const Case cases[] = {
      {"none held", Cycles(1000, 2.0, 0, 0.0), 0},
      {"ten held 18 us", Cycles(1000, 2.0, 10, 18.0), 10},
      {"a slow tail of 6 us is the work's", Cycles(1000, 5.0, 50, 6.0), 0},
      // Just past the bound counts, at it does not.
      {"8.5 us over", Cycles(1000, 1.0, 4, 8.5), 4},
      {"8 us over", Cycles(1000, 1.0, 4, 8.0), 0},
      // The median is the client's own: a slow client's normal cycles are not held up.
      {"a slow client", Cycles(1000, 40.0, 5, 20.0), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CountHeldUp(c.us, 8.0).count, c.count);
  }
}

TEST(HeldUpTest, TheRateIsPerMsOfRunningSoALongerCycleIsHeldUpMoreOften) {
  // The same holds per ms of running: four times the cycle, four times the share held up.
  const auto shortCycles = CountHeldUp(Cycles(4000, 1.0, 4, 20.0), 8.0);
  const auto longCycles = CountHeldUp(Cycles(4000, 4.0, 16, 20.0), 8.0);
  EXPECT_DOUBLE_EQ(shortCycles.Share(), 0.001);
  EXPECT_DOUBLE_EQ(longCycles.Share(), 0.004);
  EXPECT_NEAR(shortCycles.PerMs(), 4.0 / 4.080, 1e-9);   // 4 held in 4,080 µs
  EXPECT_NEAR(longCycles.PerMs(), 16.0 / 16.320, 1e-9);  // 16 held in 16,320 µs
  EXPECT_EQ(CountHeldUp({}, 8.0).count, 0u);
  EXPECT_EQ(CountHeldUp({}, 8.0).PerMs(), 0.0);
}

}  // namespace
