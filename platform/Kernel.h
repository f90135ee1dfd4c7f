// SPDX-License-Identifier: GPL-2.0-or-later
// Kernel services: the millisecond tick count, the steady clock in ns and a blocking pause.
#pragma once

#include <cstdint>

namespace plat {

// Milliseconds since an arbitrary fixed point (the monotonic clock), wrapping at 2^32.
std::uint32_t GetTickCount();
// The steady clock's now (std::chrono::steady_clock, CLOCK_MONOTONIC), in ns since its epoch:
// the clock of every due time the MIDI service takes.
std::int64_t SteadyNowNs() noexcept;
// CLOCK_MONOTONIC_RAW less the steady clock, from the two read side by side (the raw clock
// between two steady readings): what takes a steady time onto the clock Ableton Link and JACK
// keep, which the steady clock drifts from as NTP slews it. Never allocates, locks or waits.
std::int64_t RawMinusSteadyNs() noexcept;
// Blocks the calling thread for at least `ms` milliseconds.
void Sleep(std::uint32_t ms);

}  // namespace plat
