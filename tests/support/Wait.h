// SPDX-License-Identifier: GPL-2.0-or-later
// Waiting for a condition that another thread or process makes true, for the tests, their rigs
// and the benchmarks.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Checks the condition until it holds or the timeout passes, and returns its last value; between
// two checks it calls `between` (a sleep, or a turn of an event loop).
template <typename Pred, typename Between>
bool PollUntil(Pred&& pred, std::chrono::steady_clock::duration timeout, Between&& between) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    between();
  }
  return true;
}

// Checks the condition every `poll` until it holds or the timeout passes; returns its last value.
template <typename Pred>
bool WaitUntil(Pred&& pred, std::chrono::steady_clock::duration timeout = std::chrono::seconds(10),
               std::chrono::steady_clock::duration poll = std::chrono::milliseconds(2)) {
  return PollUntil(pred, timeout, [poll] { std::this_thread::sleep_for(poll); });
}

}  // namespace testsupport
