// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Kernel.h"

#include "platform/TestHooks.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace plat {

std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint32_t GetTickCount() {
  if (const auto& source = TestHooks::tickCount) return source();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

void Sleep(std::uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace plat
