// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's scheduling attributes of a thread (sched_setattr, sched_getattr), which the C
// library of our platform does not wrap. Used by Scheduling.cpp, and by the tests and the
// benchmarks that read or take back what it asked for.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace plat {

// The kernel's struct sched_attr.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
};

// Sets the calling thread's attributes; true when the kernel took them.
inline bool SetThreadSchedAttr(SchedAttr attr) {
  attr.size = sizeof attr;
  return syscall(SYS_sched_setattr, 0, &attr, 0u) == 0;
}

// The calling thread's attributes; zeros where the kernel does not give them.
inline SchedAttr ThreadSchedAttr() {
  SchedAttr attr{};
  attr.size = sizeof attr;
  syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned>(sizeof attr), 0u);
  return attr;
}

}  // namespace plat
