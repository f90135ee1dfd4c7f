// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's floors for the beat benchmarks' paths, measured in the same run as the program:
// a bare Qt event loop woken through an eventfd, and a bare timerfd on a thread of its own
// paired with the program's timed notes, asking for the scheduling the beat core's timer thread
// asks for.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "bench/MachineCounters.h"
#include "bench/Statistics.h"
#include "platform/Scheduling.h"

namespace beatbench {

// ---- the event loop's floor: what the machine allows, with nothing of the program in the way --
// It runs the GUI thread's Qt event loop with one socket notifier of its own, before the window
// exists and before the program asks anything of the scheduler, so it is what a plain Qt
// program gets from this machine at this moment.

// A thread on the schedule `gap` wakes the event loop through an eventfd `count` times; each
// sample is the time from its write to the notifier's handler, and whether the handler ran on
// the CPU the write was made on.
struct LoopFloor {
  std::vector<double> samples;
  std::vector<bool> sameCpu;
};

template <typename Gap>
LoopFloor MeasureEventLoopFloor(int count, Gap gap) {
  LoopFloor floor;
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return floor;
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(count));
  std::vector<int> sentCpu(static_cast<std::size_t>(count));
  floor.samples.reserve(sent.size());
  std::atomic<int> written{0};
  QSocketNotifier notifier(fd, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    const Clock::time_point now = Clock::now();
    const int cpu = sched_getcpu();
    std::uint64_t value = 0;
    if (read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return;
    // A late wake-up may find several writes; it is late for each of them.
    const int upTo = written.load(std::memory_order_acquire);
    while (static_cast<int>(floor.samples.size()) < upTo) {
      floor.sameCpu.push_back(sentCpu[floor.samples.size()] == cpu);
      floor.samples.push_back(Micros(now - sent[floor.samples.size()]));
    }
    if (static_cast<int>(floor.samples.size()) == count) QCoreApplication::quit();
  });
  std::thread sender([&] {
    Clock::time_point next = Clock::now();
    for (int i = 0; i < count; ++i) {
      next += gap();
      std::this_thread::sleep_until(next);
      sent[static_cast<std::size_t>(i)] = Clock::now();
      sentCpu[static_cast<std::size_t>(i)] = sched_getcpu();
      written.store(i + 1, std::memory_order_release);
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = write(fd, &one, sizeof one);
    }
  });
  QCoreApplication::exec();
  sender.join();
  close(fd);
  return floor;
}

// ---- the timer's floor beside the program: a bare timerfd thread paired with the core's -------
// The beat core's clock thread (plat::ClockThread) sleeps in poll() on an absolute timerfd and an
// eventfd, at what plat::RequestMidiThreadPriority gets it (a real-time priority where granted).
// This thread does the same with nothing of the program, while the program runs, paired with
// the program's notes one by one: for each due time the program has (Expect) it arms its timer
// for the same time, as soon as it learns of it (after the program's thread has armed its own:
// a millisecond after the clock's entry for a delayed note, after the note before for the
// metronome), on the CPU the core's timer thread last ran on. Both sleep as long, their timers
// are kept by one CPU and expire in one interrupt: a late wake-up of that CPU (its timer
// interrupt held back, the virtual CPU kept from the machine by the host) meets both, so the
// floor's firing k shows whether the machine woke the program's note k late, where a floor on a
// schedule of its own meets other minutes.
//
// Kept out of the program's way: the floor's thread asks for one real-time priority step below
// the core's timer thread and stays on that CPU (a thread that may not move is never pushed
// away, at the program's cost, to another CPU). Woken together, the program's thread runs first
// and the floor's waits; the program's timer, armed first, expires first. The thread records
// when the kernel woke it (the moment it began to run less its wait for a CPU, from its
// schedstat) and when it ran; bench/TimerRoad.h (FloorMoments) takes off the wait behind the
// program's thread only, so that what else held the CPU counts for both.
class PairedTimerFloor {
 public:
  // After a firing, the floor waits this long before it arms the next one, so that its work
  // (the pairing, the arming) is never in the way of the program's note.
  static constexpr Clock::duration kStepAside = std::chrono::milliseconds(2);

  PairedTimerFloor(int followTid, std::size_t capacity) : followTid_(followTid) {
    expected_.resize(capacity);
    woken_.reserve(capacity);
    ran_.reserve(capacity);
    cpu_.reserve(capacity);
    armedCpu_.reserve(capacity);
    stopFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
    while (tid_.load(std::memory_order_acquire) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PairedTimerFloor() {
    Join(true);
    if (stopFd_ >= 0) close(stopFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
  }
  PairedTimerFloor(const PairedTimerFloor&) = delete;
  PairedTimerFloor& operator=(const PairedTimerFloor&) = delete;

  // Any one thread at a time (it neither allocates nor locks): the program's next due time.
  // Beyond the capacity it is ignored.
  void Expect(Clock::time_point programDue) {
    const int k = expectedCount_.load(std::memory_order_relaxed);
    if (k >= static_cast<int>(expected_.size())) return;
    expected_[static_cast<std::size_t>(k)] = programDue;
    expectedCount_.store(k + 1, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = write(wakeFd_, &one, sizeof one);
  }

  // The thread's id (the kernel's), known once constructed; -1 when it got no timer.
  int Tid() const { return tid_.load(std::memory_order_acquire); }
  // Whether the system granted the real-time priority the core's timer thread asks for (the
  // floor then runs one step below it).
  bool Realtime() const { return realtime_.load(std::memory_order_acquire); }
  // Waits until every firing expected so far is done (or ends the thread at once, when `stop`).
  void Join(bool stop = false) {
    if (!thread_.joinable()) return;
    finishing_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    if (stop && stopFd_ >= 0) {
      [[maybe_unused]] const auto n = write(stopFd_, &one, sizeof one);
    }
    [[maybe_unused]] const auto n = write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  // After Join, for each firing k (as many as Ran() holds): its due time (the program's note
  // k's, as expected), the moment the kernel woke the thread for it (see above), the moment the
  // thread saw it (after poll() and the read), the CPU it ran on, and the CPU it armed its timer
  // on (where the core's timer thread had last run).
  const std::vector<Clock::time_point>& Due() const { return expected_; }
  const std::vector<Clock::time_point>& Woken() const { return woken_; }
  const std::vector<Clock::time_point>& Ran() const { return ran_; }
  const std::vector<int>& Cpu() const { return cpu_; }
  const std::vector<int>& ArmedCpu() const { return armedCpu_; }

 private:
  // The CPU the thread `tid` of this process last ran on (the 39th field of its stat), or -1.
  static int LastCpuOf(int tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buffer[1024];
    const ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (got <= 0) return -1;
    buffer[got] = '\0';
    // The name in parentheses may hold spaces; the fields after it are plain.
    const char* p = std::strrchr(buffer, ')');
    if (p == nullptr) return -1;
    // The space before field n: the state is field 3, the processor field 39.
    for (int field = 3; field <= 39 && p != nullptr; ++field) p = std::strchr(p + 1, ' ');
    return p != nullptr ? std::atoi(p + 1) : -1;
  }

  static void MoveTo(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
  }

  static void Arm(int timerFd, Clock::time_point when) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    itimerspec setting{};
    setting.it_value = timespec{static_cast<time_t>(ns / 1'000'000'000), ns % 1'000'000'000};
    timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &setting, nullptr);
  }

  // Waits for the armed timer; false when stopped.
  bool Wait(int timerFd) {
    for (;;) {
      pollfd fds[2] = {{timerFd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return false;
      if ((fds[0].revents & POLLIN) == 0) continue;
      std::uint64_t expirations = 0;
      [[maybe_unused]] const auto n = read(timerFd, &expirations, sizeof expirations);
      return true;
    }
  }

  // One real-time priority step below what the core's timer thread got, when it got one.
  static void StepBelow() {
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
    if (policy != SCHED_RR && policy != SCHED_FIFO) return;
    if (param.sched_priority > sched_get_priority_min(policy)) --param.sched_priority;
    pthread_setschedparam(pthread_self(), policy, &param);
  }

  // Waits until the program's due time k is known; false when stopped, or when Join waits and
  // every firing expected is done.
  bool WaitForExpected(int k) {
    for (;;) {
      if (expectedCount_.load(std::memory_order_acquire) > k) return true;
      if (finishing_.load(std::memory_order_acquire)) return false;
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return false;
      std::uint64_t value = 0;
      [[maybe_unused]] const auto n = read(wakeFd_, &value, sizeof value);
    }
  }

  void Run() {
    realtime_.store(plat::RequestMidiThreadPriority(), std::memory_order_release);
    StepBelow();
    (void)ThisThreadRunDelayNs();  // opens the thread's schedstat
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0 || stopFd_ < 0 || wakeFd_ < 0) {
      tid_.store(-1, std::memory_order_release);
      return;
    }
    tid_.store(static_cast<int>(gettid()), std::memory_order_release);
    for (int k = 0; k < static_cast<int>(expected_.size()); ++k) {
      if (!WaitForExpected(k)) break;
      const Clock::time_point due = expected_[static_cast<std::size_t>(k)];
      // The timer is kept by the CPU it is armed on.
      MoveTo(LastCpuOf(followTid_));
      const int armedOn = sched_getcpu();
      Arm(fd, due);
      const std::int64_t waitedBefore = ThisThreadRunDelayNs();
      if (!Wait(fd)) break;
      const Clock::time_point ran = Clock::now();
      const auto waited = std::chrono::nanoseconds(ThisThreadRunDelayNs() - waitedBefore);
      ran_.push_back(ran);
      woken_.push_back(ran - std::chrono::duration_cast<Clock::duration>(waited));
      cpu_.push_back(sched_getcpu());
      armedCpu_.push_back(armedOn);
      Arm(fd, ran + kStepAside);
      if (!Wait(fd)) break;
    }
    close(fd);
  }

  int followTid_;
  std::vector<Clock::time_point> expected_;
  std::atomic<int> expectedCount_{0};
  std::atomic<bool> finishing_{false};
  int stopFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<int> tid_{0};
  std::atomic<bool> realtime_{false};
  std::vector<Clock::time_point> woken_;
  std::vector<Clock::time_point> ran_;
  std::vector<int> cpu_;
  std::vector<int> armedCpu_;
  std::thread thread_;
};

}  // namespace beatbench
