// The machine's floors for the beat benchmarks' paths, measured in the same run as the program:
// a bare Qt event loop woken through an eventfd, and a bare timerfd on a thread of its own
// beside the program.
#pragma once

#include <sched.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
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

// ---- the floor beside the program: the same timer on a thread of its own, in the same run ----
// The floors above run before the program, so a moment of the machine's (another process, the
// host) lands in one or the other. This one runs its timer on a thread of its own while the
// program runs, on a schedule that keeps clear of the program's own firings, so both meet the
// machine of the same minutes. The thread asks the scheduler for what the GUI thread asks for
// (plat::RequestPromptWakeups), so the two differ only by the program's own work.
class ConcurrentTimerFloor {
 public:
  // One-shot firings due at `first + k * every` (k = 0 .. count-1), each armed as an absolute
  // time once the one before has fired; or, with `periodic`, one periodic timer of `every` from
  // `first`. Starts at once; the times come from Join.
  ConcurrentTimerFloor(Clock::time_point first, Clock::duration every, int count, bool periodic)
      : first_(first), every_(every), count_(count), periodic_(periodic) {
    due_.reserve(static_cast<std::size_t>(count));
    fired_.reserve(static_cast<std::size_t>(count));
    thread_.reset(QThread::create([this] { Run(); }));
    thread_->start();
  }
  ~ConcurrentTimerFloor() { Join(); }
  ConcurrentTimerFloor(const ConcurrentTimerFloor&) = delete;
  ConcurrentTimerFloor& operator=(const ConcurrentTimerFloor&) = delete;

  // Waits for the last firing (or ends the thread early, when `stop`).
  void Join(bool stop = false) {
    if (!thread_) return;
    if (stop) stop_.store(true, std::memory_order_release);
    thread_->wait();
    thread_.reset();
  }
  // Lateness |fired - due| of each firing (one-shot).
  std::vector<double> Errors() const {
    std::vector<double> errors;
    for (std::size_t i = 0; i < fired_.size(); ++i)
      errors.push_back(std::abs(Micros(fired_[i] - due_[i])));
    return errors;
  }
  const std::vector<Clock::time_point>& Fired() const { return fired_; }
  const std::vector<Clock::time_point>& Due() const { return due_; }

 private:
  void Run() {
    plat::RequestPromptWakeups();
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return;
    QEventLoop loop;
    auto arm = [&](Clock::time_point due, Clock::duration interval) {
      due_.push_back(due);
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
      const auto in = std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
      itimerspec setting{};
      setting.it_value = timespec{static_cast<time_t>(ns / 1'000'000'000), ns % 1'000'000'000};
      setting.it_interval = timespec{static_cast<time_t>(in / 1'000'000'000), in % 1'000'000'000};
      timerfd_settime(fd, TFD_TIMER_ABSTIME, &setting, nullptr);
    };
    QSocketNotifier notifier(fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
      const Clock::time_point now = Clock::now();
      std::uint64_t expirations = 0;
      if (read(fd, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations))
        return;
      fired_.push_back(now);
      const auto k = static_cast<long>(fired_.size());
      if (k == count_ || stop_.load(std::memory_order_acquire)) {
        loop.quit();
        return;
      }
      if (periodic_)
        due_.push_back(first_ + every_ * k);
      else
        arm(first_ + every_ * k, Clock::duration::zero());
    });
    arm(first_, periodic_ ? every_ : Clock::duration::zero());
    loop.exec();
    close(fd);
    due_.resize(fired_.size());
  }

  Clock::time_point first_;
  Clock::duration every_;
  int count_;
  bool periodic_;
  std::atomic<bool> stop_{false};
  std::vector<Clock::time_point> due_;
  std::vector<Clock::time_point> fired_;
  std::unique_ptr<QThread> thread_;
};

}  // namespace beatbench
