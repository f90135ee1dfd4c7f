// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/Application.h"

namespace plat {

namespace {

// The order ties each signal to its slot in Impl::previous, which the constructor fills and the
// destructor reads by the same index.
constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end, for the handler; -1 while no TTerminationSignals exists.
volatile sig_atomic_t gWriteFd = -1;

// Async-signal-safe: one write of one byte, errno kept for the code it interrupted. A full
// pipe already holds a wake-up, so a failed write loses nothing.
extern "C" void OnTerminationSignal(int signal) {
  const int saved = errno;
  const int fd = gWriteFd;
  if (fd >= 0) {
    // Signal numbers start at 1, so OnReadable can use 0 for "nothing read".
    const char number = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = write(fd, &number, 1);
  }
  errno = saved;
}

}  // namespace

struct TTerminationSignals::Impl {
  std::function<void(int)> onSignal;
  int fds[2] = {-1, -1};
  std::array<struct sigaction, kSignals.size()> previous{};
  std::unique_ptr<QSocketNotifier> notifier;
  bool handled = false;

  void RestoreDefaults() {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int signal : kSignals) sigaction(signal, &plain, nullptr);
  }

  void OnReadable() {
    char numbers[16];
    int first = 0;
    // Drains the pipe, or the notifier would fire again for the bytes left. The read end is
    // non-blocking, so an empty pipe ends the loop instead of stalling the GUI thread.
    for (;;) {
      const ssize_t got = read(fds[0], numbers, sizeof numbers);
      if (got <= 0) break;
      // The earliest signal wins: SIGINT (2) followed by SIGTERM (15) gives onSignal 2.
      if (first == 0) first = numbers[0];
    }
    if (first == 0 || handled) return;
    handled = true;
    // Comes before the callback, so a second signal takes its default effect even while onSignal
    // is still running.
    RestoreDefaults();
    Guard([&] { onSignal(first); });
  }
};

TTerminationSignals::TTerminationSignals(std::function<void(int signal)> onSignal)
    : impl_(std::make_unique<Impl>()) {
  impl_->onSignal = std::move(onSignal);
  // Non-blocking at both ends: the handler cannot hang on a full pipe, nor OnReadable on an empty
  // one. Close-on-exec keeps the pipe out of programs started later.
  if (pipe2(impl_->fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("the signal pipe could not be made: ") +
                             std::strerror(errno));
  }
  // Set before the handlers go in, so the first signal caught already finds the pipe.
  gWriteFd = impl_->fds[1];
  impl_->notifier = std::make_unique<QSocketNotifier>(impl_->fds[0], QSocketNotifier::Read);
  QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated,
                   [impl = impl_.get()] { impl->OnReadable(); });
  struct sigaction action {};
  action.sa_handler = &OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    sigaction(kSignals[i], &action, &impl_->previous[i]);
  }
}

TTerminationSignals::~TTerminationSignals() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    // The old handlers return before the descriptor is withdrawn and closed, so a later signal
    // cannot write to a closed or reused number. The notifier goes before the read end it watches.
    sigaction(kSignals[i], &impl_->previous[i], nullptr);
  }
  gWriteFd = -1;
  impl_->notifier.reset();
  close(impl_->fds[0]);
  close(impl_->fds[1]);
}

}  // namespace plat
