// SPDX-License-Identifier: GPL-2.0-or-later
// What the machine takes from a benchmark that no figure of the program shows: a thread's wait
// for a CPU, the process's major page faults and the hypervisor's steal time; and the CPU time
// a process has used.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace beatbench {

// The calling thread's total time spent runnable but waiting for a CPU (the scheduler's run
// delay), in ns, from its /proc/thread-self/schedstat opened as `schedFd`; 0 when unknown.
inline std::int64_t RunDelayNs(int schedFd) {
  char text[96] = {};
  if (schedFd < 0 || pread(schedFd, text, sizeof text - 1, 0) <= 0) return 0;
  long long onCpu = 0, waiting = 0;
  if (std::sscanf(text, "%lld %lld", &onCpu, &waiting) != 2) return 0;
  return waiting;
}

// The calling thread's run delay so far (see RunDelayNs). Its first call on a thread opens the
// thread's schedstat, which stays open for the thread's life: call it once before measuring.
inline std::int64_t ThisThreadRunDelayNs() {
  thread_local const int schedFd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  return RunDelayNs(schedFd);
}

// The calling thread's id (the kernel's), asked once per thread.
inline int ThisThreadId() {
  thread_local const int tid = static_cast<int>(gettid());
  return tid;
}

// The process's major page faults so far: faults that had to read a page back from disk (the
// machine's memory monitor pages out memory it finds cold, program text included), each one a
// stall of the faulting thread that no scheduler figure shows.
inline long ProcessMajorFaults() {
  rusage usage{};
  return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_majflt : 0;
}

// The time the hypervisor has kept this virtual machine's CPUs from it so far (steal time, all
// CPUs together), in ms; 0 where the kernel does not count it. A guest thread stopped this way is
// neither running nor waiting in the guest's run queue, so no scheduler figure shows it either.
inline double MachineStealMs() {
  std::FILE* stat = std::fopen("/proc/stat", "re");
  if (stat == nullptr) return 0;
  unsigned long long f[8] = {};
  const int read = std::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &f[0], &f[1],
                               &f[2], &f[3], &f[4], &f[5], &f[6], &f[7]);
  std::fclose(stat);
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (read != 8 || ticksPerSecond <= 0) return 0;
  return static_cast<double>(f[7]) * 1000.0 / static_cast<double>(ticksPerSecond);
}

// What the machine has taken so far that no scheduler figure shows: the process's major page
// faults and the hypervisor's steal time. Two readings give what it took between them.
struct MachineTaken {
  long majorFaults = 0;
  double stealMs = 0;

  static MachineTaken SoFar() { return {ProcessMajorFaults(), MachineStealMs()}; }
  MachineTaken Since(const MachineTaken& before) const {
    return {majorFaults - before.majorFaults, stealMs - before.stealMs};
  }
};

// What the machine took from a phase, counted from construction to Print.
class MachineTakings {
 public:
  MachineTakings() : start_(MachineTaken::SoFar()) {}
  void Print(const char* phase) const {
    const MachineTaken taken = MachineTaken::SoFar().Since(start_);
    std::printf(
        "  during the %s: %ld major page fault(s) in the process; the hypervisor kept the "
        "machine's CPUs for %.0f ms (steal)\n",
        phase, taken.majorFaults, taken.stealMs);
  }

 private:
  MachineTaken start_;
};

// User plus system CPU time the process `pid` has used so far, in seconds (0 when unknown).
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces; the fields after it are plain.
  const std::size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace beatbench
