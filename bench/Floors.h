// The machine's floors for the beat benchmarks' paths, measured in the same run as the program:
// a bare Qt event loop woken through an eventfd, and a bare timerfd on a thread of its own
// beside the program, asking for the scheduling the beat core's timer thread asks for.
#pragma once

#include <poll.h>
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
#include <ctime>
#include <thread>
#include <vector>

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

// ---- the timer's floor beside the program: a bare timerfd thread, in the same run -------------
// The beat core's timer thread (TBeatTimer) sleeps in poll() on an absolute timerfd and an
// eventfd, at what plat::RequestMidiThreadPriority gets it (a real-time priority where granted).
// This thread does the same with nothing of the program, while the program runs, on a schedule
// that keeps clear of the program's own notes, so both meet the machine of the same minutes.
// Firings are due at `first + k * every` (k = 0 .. count-1). With `armedAhead` zero each is
// armed as soon as the one before has fired, as the timer thread re-arms after a metronome note;
// otherwise the thread sleeps until `armedAhead` before each due time and arms it then, as the
// timer thread arms a delayed note when its clock arrives, so both sleep as long.
class TimerFloor {
 public:
  TimerFloor(Clock::time_point first, Clock::duration every, int count, Clock::duration armedAhead)
      : first_(first), every_(every), count_(count), armedAhead_(armedAhead) {
    due_.reserve(static_cast<std::size_t>(count));
    fired_.reserve(static_cast<std::size_t>(count));
    cpu_.reserve(static_cast<std::size_t>(count));
    stopFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
    while (tid_.load(std::memory_order_acquire) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TimerFloor() {
    Join();
    if (stopFd_ >= 0) close(stopFd_);
  }
  TimerFloor(const TimerFloor&) = delete;
  TimerFloor& operator=(const TimerFloor&) = delete;

  // The thread's id (the kernel's), known once constructed; -1 when it got no timer.
  int Tid() const { return tid_.load(std::memory_order_acquire); }
  // Whether the system granted the real-time priority the core's timer thread asks for.
  bool Realtime() const { return realtime_.load(std::memory_order_acquire); }
  // Waits for the last firing (or ends the thread early, when `stop`).
  void Join(bool stop = false) {
    if (!thread_.joinable()) return;
    if (stop && stopFd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = write(stopFd_, &one, sizeof one);
    }
    thread_.join();
  }
  // After Join: each firing's due time, the moment the thread saw it (after poll() and the read),
  // and the CPU it saw it on.
  const std::vector<Clock::time_point>& Due() const { return due_; }
  const std::vector<Clock::time_point>& Fired() const { return fired_; }
  const std::vector<int>& Cpu() const { return cpu_; }
  // Lateness (fired - due) of each firing, and its absolute value.
  std::vector<double> Lateness() const {
    std::vector<double> late;
    for (std::size_t i = 0; i < fired_.size(); ++i) late.push_back(Micros(fired_[i] - due_[i]));
    return late;
  }
  std::vector<double> Errors() const {
    std::vector<double> errors = Lateness();
    for (double& e : errors) e = std::abs(e);
    return errors;
  }

 private:
  // Sleeps until `when`; false when stopped.
  bool SleepUntil(int timerFd, Clock::time_point when) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    itimerspec setting{};
    setting.it_value = timespec{static_cast<time_t>(ns / 1'000'000'000), ns % 1'000'000'000};
    timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &setting, nullptr);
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

  void Run() {
    realtime_.store(plat::RequestMidiThreadPriority(), std::memory_order_release);
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0 || stopFd_ < 0) {
      tid_.store(-1, std::memory_order_release);
      return;
    }
    tid_.store(static_cast<int>(gettid()), std::memory_order_release);
    for (int k = 0; k < count_; ++k) {
      const Clock::time_point due = first_ + every_ * k;
      if (armedAhead_ > Clock::duration::zero() && !SleepUntil(fd, due - armedAhead_)) break;
      if (!SleepUntil(fd, due)) break;
      fired_.push_back(Clock::now());
      due_.push_back(due);
      cpu_.push_back(sched_getcpu());
    }
    close(fd);
  }

  Clock::time_point first_;
  Clock::duration every_;
  int count_;
  Clock::duration armedAhead_;
  int stopFd_ = -1;
  std::atomic<int> tid_{0};
  std::atomic<bool> realtime_{false};
  std::vector<Clock::time_point> due_;
  std::vector<Clock::time_point> fired_;
  std::vector<int> cpu_;
  std::thread thread_;
};

}  // namespace beatbench
