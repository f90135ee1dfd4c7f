// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/jack/PendingQueue.h"

#include <cstring>

namespace plat::jack {

PendingQueue::PendingQueue(std::size_t maxMessages, std::size_t arenaBytes)
    : pending_(maxMessages), order_(maxMessages), arena_(arenaBytes) {}

std::size_t PendingQueue::OrderDue(Frame first, Frame frames) noexcept {
  std::size_t due = 0;
  for (std::size_t k = 0; k < count_; ++k) {
    Pending& message = pending_[k];
    // The distance from the cycle's first frame, across the frames' wrap: one already past, or
    // without a due frame, goes at the first.
    std::int64_t offset = 0;
    if (message.dueFrame != kNoDueFrame) {
      offset = static_cast<std::int32_t>(static_cast<Frame>(message.dueFrame) - first);
      if (offset < 0) offset = 0;
    }
    if (offset >= static_cast<std::int64_t>(frames)) continue;
    message.offset = static_cast<Frame>(offset);
    // Insertion by offset, then by arrival: the server takes a cycle's events in time order.
    std::size_t at = due++;
    while (at > 0) {
      const Pending& before = pending_[order_[at - 1]];
      if (before.offset < message.offset ||
          (before.offset == message.offset && before.seq < message.seq)) {
        break;
      }
      order_[at] = order_[at - 1];
      --at;
    }
    order_[at] = static_cast<std::uint32_t>(k);
  }
  return due;
}

void PendingQueue::Compact() noexcept {
  std::size_t kept = 0;
  std::size_t used = 0;
  for (std::size_t k = 0; k < count_; ++k) {
    Pending message = pending_[k];
    if (message.written) continue;
    if (message.at != used) std::memmove(&arena_[used], &arena_[message.at], message.size);
    message.at = static_cast<std::uint32_t>(used);
    used += message.size;
    pending_[kept++] = message;
  }
  count_ = kept;
  used_ = used;
}

void PendingQueue::Clear() noexcept {
  count_ = 0;
  used_ = 0;
}

}  // namespace plat::jack
