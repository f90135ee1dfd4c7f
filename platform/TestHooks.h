// SPDX-License-Identifier: GPL-2.0-or-later
// The one place where the program lets tests and benchmarks in. Product code consults these
// hooks and never sets them; only the testing library (testing/Seams.h, never linked into the
// program) does. Unset, each costs the program one test of an empty value.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace plat {

class TTimer;

struct TestHooks {
  // While set, GetTickCount returns what this returns instead of the monotonic clock.
  // GUI thread only.
  static std::function<std::uint32_t()> tickCount;
  // While set, every GlobalAlloc asks this first and fails when it answers false. Any thread.
  static std::atomic<bool (*)()> sharedAlloc;
  // While set, the program turns Ableton Link on only where this returns an empty text; else
  // Link stays off and the text says why. Every test, benchmark and fuzzer that links the
  // testing library has it set (testing/LinkGuard.cpp): Link there only in a network namespace
  // with loopback alone up, as nothing may leave the machine. GUI thread.
  static std::atomic<std::string (*)()> linkRefusal;
  // Runs one firing of the timer now, through the same path as a real one. GUI thread only.
  static void FireTimer(TTimer& timer);
};

}  // namespace plat
