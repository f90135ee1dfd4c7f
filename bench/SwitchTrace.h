// SPDX-License-Identifier: GPL-2.0-or-later
// When one thread of the process got a CPU and when it gave it up, from the kernel's own record of
// its context switches: a perf event (software, context_switch set) on that thread, time-stamped
// on CLOCK_MONOTONIC, the steady clock's. From it, the moment a sleeping thread began to run
// again after a wake-up, with nothing added to the thread's own code: the beat core's timer
// thread wakes, sends its note and sleeps without a hook of ours between.
//
// The kernel writes a record at each switch of the traced thread (a few hundred ns, on that
// thread's switch). It needs perf events open to the process (root, or perf_event_paranoid at most
// 1); where they are not, Available() is false and Error() says why.
#pragma once

#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "bench/Statistics.h"

namespace beatbench {

class SwitchTrace {
 public:
  // A moment the thread began to run after it had slept (not after a preemption).
  struct Wake {
    Clock::time_point at;
    int cpu = -1;       // where it woke
    int sleptCpu = -1;  // where it had gone to sleep: the CPU its timer was armed on
  };

  explicit SwitchTrace(int tid) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_DUMMY;
    attr.context_switch = 1;
    attr.sample_id_all = 1;
    attr.sample_type = PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_CPU;
    attr.use_clockid = 1;
    attr.clockid = CLOCK_MONOTONIC;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd_ < 0) {
      error_ = std::string("perf_event_open: ") + std::strerror(errno);
      return;
    }
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, page_ * (kDataPages + 1), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) {
      error_ = std::string("mmap of the perf buffer: ") + std::strerror(errno);
      close(fd_);
      fd_ = -1;
      return;
    }
    header_ = static_cast<perf_event_mmap_page*>(map);
  }
  ~SwitchTrace() {
    if (header_ != nullptr) munmap(header_, page_ * (kDataPages + 1));
    if (fd_ >= 0) close(fd_);
  }
  SwitchTrace(const SwitchTrace&) = delete;
  SwitchTrace& operator=(const SwitchTrace&) = delete;

  bool Available() const { return header_ != nullptr; }
  const std::string& Error() const { return error_; }

  // Takes what the kernel recorded since the last call (any thread but the traced one; the
  // buffer holds tens of thousands of switches, so once a phase is enough).
  void Drain() {
    if (header_ == nullptr) return;
    const std::uint64_t head = __atomic_load_n(&header_->data_head, __ATOMIC_ACQUIRE);
    std::uint64_t tail = header_->data_tail;
    const auto* data = reinterpret_cast<const unsigned char*>(header_) + page_;
    const std::size_t size = page_ * kDataPages;
    unsigned char record[64];
    while (tail < head) {
      perf_event_header h{};
      Copy(data, size, tail, &h, sizeof h);
      if (h.size < sizeof h) break;  // never: the kernel writes whole records
      const std::size_t body = std::min<std::size_t>(h.size - sizeof h, sizeof record);
      Copy(data, size, tail + sizeof h, record, body);
      tail += h.size;
      if (h.type == PERF_RECORD_LOST && body >= 16) {
        std::uint64_t lost = 0;
        std::memcpy(&lost, record + 8, sizeof lost);
        lost_ += static_cast<long>(lost);
      } else if (h.type == PERF_RECORD_SWITCH && body >= 24) {
        // sample_id: pid, tid (u32 each), time (u64), cpu, reserved (u32 each).
        std::uint64_t ns = 0;
        std::uint32_t cpu = 0;
        std::memcpy(&ns, record + 8, sizeof ns);
        std::memcpy(&cpu, record + 16, sizeof cpu);
        Add(Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                std::chrono::nanoseconds(static_cast<std::int64_t>(ns)))),
            (h.misc & PERF_RECORD_MISC_SWITCH_OUT) == 0,
            (h.misc & PERF_RECORD_MISC_SWITCH_OUT_PREEMPT) != 0, static_cast<int>(cpu));
      }
    }
    __atomic_store_n(&header_->data_tail, tail, __ATOMIC_RELEASE);
  }

  // Forgets what was taken so far (between phases).
  void Clear() {
    wakes_.clear();
    sleeps_.clear();
    preemptions_.clear();
    lost_ = 0;
  }

  // The last wake-up at or before `t`.
  std::optional<Wake> WakeBefore(Clock::time_point t) const {
    auto it = std::upper_bound(wakes_.begin(), wakes_.end(), t,
                               [](Clock::time_point x, const Wake& w) { return x < w.at; });
    if (it == wakes_.begin()) return std::nullopt;
    return *std::prev(it);
  }
  // The first time at or after `t` the thread went to sleep (switched out, not preempted).
  std::optional<Clock::time_point> SleepAfter(Clock::time_point t) const {
    auto it = std::lower_bound(sleeps_.begin(), sleeps_.end(), t);
    if (it == sleeps_.end()) return std::nullopt;
    return *it;
  }
  // How often the thread was preempted (switched out while still runnable) in (from, to].
  long PreemptionsBetween(Clock::time_point from, Clock::time_point to) const {
    const auto first = std::upper_bound(preemptions_.begin(), preemptions_.end(), from);
    const auto last = std::upper_bound(preemptions_.begin(), preemptions_.end(), to);
    return static_cast<long>(last - first);
  }
  // Records the kernel could not write (its buffer full): wake-ups may be missing.
  long Lost() const { return lost_; }

 private:
  // 1 MiB of records, 32 bytes each.
  static constexpr std::size_t kDataPages = 256;

  static void Copy(const unsigned char* data, std::size_t size, std::uint64_t at, void* to,
                   std::size_t n) {
    auto* out = static_cast<unsigned char*>(to);
    for (std::size_t i = 0; i < n; ++i) out[i] = data[(at + i) % size];
  }

  void Add(Clock::time_point at, bool in, bool preempted, int cpu) {
    if (in) {
      // A switch in after a sleep is a wake-up; after a preemption it is not.
      if (!lastOutPreempted_) wakes_.push_back(Wake{at, cpu, lastOutCpu_});
    } else {
      lastOutPreempted_ = preempted;
      lastOutCpu_ = cpu;
      (preempted ? preemptions_ : sleeps_).push_back(at);
    }
  }

  int fd_ = -1;
  std::size_t page_ = 0;
  perf_event_mmap_page* header_ = nullptr;
  std::string error_;
  std::vector<Wake> wakes_;
  std::vector<Clock::time_point> sleeps_;
  std::vector<Clock::time_point> preemptions_;
  bool lastOutPreempted_ = false;
  int lastOutCpu_ = -1;
  long lost_ = 0;
};

}  // namespace beatbench
