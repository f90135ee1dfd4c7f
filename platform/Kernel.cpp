// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Kernel.h"

#include "platform/TestHooks.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace plat {

std::int64_t SteadyNowNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t RawMinusSteadyNs() noexcept {
  const auto read = [](clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  };
  // The raw clock between two steady readings, against their middle; the closest of a few
  // tries, so that a preemption between two readings does not count.
  std::int64_t best = 0;
  std::int64_t bestSpan = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::int64_t before = read(CLOCK_MONOTONIC);
    const std::int64_t raw = read(CLOCK_MONOTONIC_RAW);
    const std::int64_t after = read(CLOCK_MONOTONIC);
    const std::int64_t span = after - before;
    if (bestSpan < 0 || span < bestSpan) {
      bestSpan = span;
      best = raw - (before + span / 2);
    }
    if (span <= 2000) break;
  }
  return best;
}

std::uint32_t GetTickCount() {
  if (const auto& source = TestHooks::tickCount) return source();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  // Unsigned 32-bit subtraction still spans the wrap: 5 - 0xFFFFFFFB gives 10.
  return static_cast<std::uint32_t>(ms);
}

void Sleep(std::uint32_t ms) {
  // Waits in real time even while tickCount is hooked.
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace plat
