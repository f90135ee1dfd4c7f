// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/ClockThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/Kernel.h"
#include "platform/Scheduling.h"

namespace plat {

ClockThread::ClockThread(ScheduledClock& clock) : clock_(clock) {
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // With either descriptor missing, no thread starts and the clock gets no wake; the destructor
  // still closes the one that opened.
  if (timerFd_ < 0 || wakeFd_ < 0) return;
  clock_.SetWake(&ClockThread::WakeThunk, this);
  thread_ = std::thread([this] { Run(); });
}

ClockThread::~ClockThread() {
  clock_.SetWake(nullptr, nullptr);
  if (thread_.joinable()) {
    // Set before the wake, so the thread that poll releases finds it true and returns; otherwise
    // join could wait forever.
    quit_.store(true);
    WakeThunk(this);
    thread_.join();
  }
  if (timerFd_ >= 0) close(timerFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void ClockThread::WakeThunk(void* self) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written =
      write(static_cast<ClockThread*>(self)->wakeFd_, &one, sizeof one);
}

void ClockThread::Run() {
  RequestMidiThreadPriority();
  DirectOutput out;
  for (;;) {
    // The steady clock is CLOCK_MONOTONIC: its due times arm the timer as they are.
    const std::int64_t due = clock_.NextDueNs();
    // An all-zero setting disarms the timer, so with a due time of 0 only wakeFd_ can end the
    // poll.
    itimerspec when{};
    if (due != 0) {
      // A due time of 2'500'000'000 becomes 2 s and 500'000'000 ns; one already past expires at
      // once.
      when.it_value.tv_sec = due / 1'000'000'000;
      when.it_value.tv_nsec = due % 1'000'000'000;
      if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    }
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &when, nullptr);
    pollfd fds[2] = {{timerFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    std::uint64_t count = 0;
    if ((fds[0].revents & POLLIN) != 0) {
      [[maybe_unused]] const ssize_t got = read(timerFd_, &count, sizeof count);
    }
    if ((fds[1].revents & POLLIN) != 0) {
      // Reading resets the eventfd's count, so several wakes merge into one pass and the next poll
      // can sleep again.
      [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);
    }
    if (quit_.load()) return;
    clock_.Advance(SteadyNowNs() + 1, out);
  }
}

}  // namespace plat
