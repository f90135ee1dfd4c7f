// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/jack/JackRings.h"

namespace plat::jack {

// `head.size` must already be the byte count at `data`, since Take trusts it to find where the
// next record starts.
bool InputRing::Put(const Record& head, const BYTE* data) noexcept {
  return ring_.Write({{&head, sizeof head}, {data, head.size}});
}

bool InputRing::Take(Record& head, BYTE* bytes) noexcept {
  if (!ring_.Read(&head, sizeof head)) return false;
  ring_.Read(bytes, head.size);  // a record is written whole
  return true;
}

bool OutputRing::Fits(std::size_t bytes, std::size_t messages) const noexcept {
  // Each message costs a Record besides its bytes: two messages of 3 bytes need 6 + 2 * 16 = 38.
  return ring_.FreeBytes() >= bytes + messages * sizeof(Record);
}

void OutputRing::Put(std::int64_t dueFrame, const BYTE* data, std::size_t size) noexcept {
  const Record head{dueFrame, static_cast<std::uint32_t>(size), 0};
  ring_.Write({{&head, sizeof head}, {data, size}});
}

void OutputRing::MoveInto(PendingQueue& queue) noexcept {
  for (Record head; ring_.Peek(&head, sizeof head);) {
    // The header is only peeked at, so a message that has to wait stays whole in the ring;
    // checking first also means Admit cannot refuse once the header is skipped.
    if (!queue.Fits(head.size)) return;
    ring_.Skip(sizeof head);
    queue.Admit(head.dueFrame, head.size, [&](BYTE* to) { ring_.Read(to, head.size); });
  }
}

void OutputRing::Drop() noexcept {
  ring_.SkipAll();
}

void OutputRing::Reset() noexcept {
  ring_.Reset();
}

}  // namespace plat::jack
