// SPDX-License-Identifier: GPL-2.0-or-later
// Kernel services: the millisecond tick count and a blocking pause.
#pragma once

#include <cstdint>

namespace plat {

// Milliseconds since an arbitrary fixed point (the monotonic clock), wrapping at 2^32.
std::uint32_t GetTickCount();
// Blocks the calling thread for at least `ms` milliseconds.
void Sleep(std::uint32_t ms);

}  // namespace plat
