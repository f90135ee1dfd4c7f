// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Scheduling.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/SchedAttr.h"

namespace plat {

namespace {

// The shortest slice the kernel takes for a normal thread. A slice this short gives the thread an
// early deadline whenever it wakes, so it runs before a thread that has used up its own.
constexpr std::uint64_t kShortSliceNs = 100'000;

// The audio server's own threads run around 70 to 90; the MIDI thread stays below them.
constexpr int kMidiThreadPriority = 20;

bool RequestShortSlice() {
  SchedAttr attr{};
  attr.policy = SCHED_OTHER;
  attr.nice = static_cast<std::int32_t>(getpriority(PRIO_PROCESS, 0));
  attr.runtime = kShortSliceNs;
  // Kernels before the custom slice reject or ignore the runtime; either way nothing changes.
  return SetThreadSchedAttr(attr);
}

}  // namespace

bool RequestPromptWakeups() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  return RequestShortSlice();
}

bool RequestMidiThreadPriority() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  sched_param param{};
  param.sched_priority = kMidiThreadPriority;
  if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0) return true;
  // Without the privilege, the resource limit says how high an unprivileged thread may go
  // (the audio group's limit on desktop systems).
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    param.sched_priority = std::min<int>(param.sched_priority, static_cast<int>(limit.rlim_cur));
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0) return true;
  }
  RequestShortSlice();
  return false;
}

}  // namespace plat
