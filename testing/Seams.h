// SPDX-License-Identifier: GPL-2.0-or-later
// What tests and benchmarks change in the program's behaviour, through the hooks that the
// platform layer keeps for them (platform/TestHooks.h). Never linked into the program.
#pragma once

#include <cstdint>
#include <functional>

namespace plat {

class TTimer;

// GetTickCount returns what `source` returns until this is called with an empty function.
// GUI thread only.
void SetTickCountSource(std::function<std::uint32_t()> source);

// After `blocks` more successful allocations every GlobalAlloc fails, until called again; a
// negative value means never fail (the default).
void FailGlobalAllocAfter(long blocks);

// Runs one firing of the timer now through the same path as a real one: nothing unless the
// timer is enabled with a non-zero interval, and the handler runs through the guard. The
// countdown is not touched. For tests that drive the window without waiting for time to pass.
void TriggerForTest(TTimer& timer);

}  // namespace plat
