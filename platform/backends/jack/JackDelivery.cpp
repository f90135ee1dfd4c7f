// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/jack/JackDelivery.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace plat::jack {

Delivery::Delivery(Ports& ports)
    : ports_(ports), wakeFd_(eventfd(0, EFD_CLOEXEC)), bytes_(kRingBytes) {
  // Started in the body, once the descriptor and the buffer exist, for Run uses both. The buffer
  // is as large as the ring, so one event fits.
  thread_ = std::thread([this] { Run(); });
}

Delivery::~Delivery() {
  // Set before the wake, so the read it ends finds it true. Run looks only after a read: a drain
  // under way finishes first.
  quit_.store(true);
  Wake();
  thread_.join();
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool Delivery::Put(std::size_t port, std::int64_t timeNs, std::uint32_t tag, const BYTE* data,
                   std::size_t size) noexcept {
  const InputRing::Record head{static_cast<std::uint32_t>(port), static_cast<std::uint32_t>(size),
                               timeNs, tag, 0};
  if (!ring_.Put(head, data)) return false;
  left_ = true;
  return true;
}

void Delivery::WakeIfLeft() noexcept {
  if (!left_) return;
  left_ = false;
  Wake();
}

void Delivery::Wake() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

void Delivery::Run() {
  for (;;) {
    std::uint64_t count = 0;
    const ssize_t got = read(wakeFd_, &count, sizeof count);
    if (got < 0 && errno == EINTR) continue;
    if (quit_.load()) return;
    InputRing::Record head;
    // The eventfd adds up wakes: three before a read give one count of 3. So the ring is emptied
    // whole, not one event per wake.
    while (ring_.Take(head, bytes_.data())) {
      if (head.port < kMaxPorts) {
        ports_[head.port].gate.HandIn(bytes_.data(), head.size, head.timeNs, head.tag);
      }
    }
  }
}

}  // namespace plat::jack
