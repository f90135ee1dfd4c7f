// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/jack/JackRings.h"

#include <new>

namespace plat::jack {

InputRing::InputRing(std::size_t bytes) : ring_(jack_ringbuffer_create(bytes)) {
  if (ring_ == nullptr) throw std::bad_alloc();
}

InputRing::~InputRing() {
  jack_ringbuffer_free(ring_);
}

bool InputRing::Put(const Record& head, const BYTE* data) noexcept {
  if (jack_ringbuffer_write_space(ring_) < sizeof head + head.size) return false;
  jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(&head), sizeof head);
  jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(data), head.size);
  return true;
}

bool InputRing::Take(Record& head, BYTE* bytes) noexcept {
  if (jack_ringbuffer_read_space(ring_) < sizeof head) return false;
  jack_ringbuffer_read(ring_, reinterpret_cast<char*>(&head), sizeof head);
  jack_ringbuffer_read(ring_, reinterpret_cast<char*>(bytes), head.size);
  return true;
}

OutputRing::OutputRing(std::size_t bytes) : ring_(jack_ringbuffer_create(bytes)) {
  if (ring_ == nullptr) throw std::bad_alloc();
}

OutputRing::~OutputRing() {
  jack_ringbuffer_free(ring_);
}

bool OutputRing::Fits(std::size_t bytes, std::size_t messages) const noexcept {
  return jack_ringbuffer_write_space(ring_) >= bytes + messages * sizeof(Record);
}

void OutputRing::Put(std::int64_t dueFrame, const BYTE* data, std::size_t size) noexcept {
  const Record head{dueFrame, static_cast<std::uint32_t>(size), 0};
  jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(&head), sizeof head);
  jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(data), size);
}

void OutputRing::MoveInto(PendingQueue& queue) noexcept {
  for (;;) {
    Record head;
    if (jack_ringbuffer_read_space(ring_) < sizeof head) return;
    jack_ringbuffer_peek(ring_, reinterpret_cast<char*>(&head), sizeof head);
    if (!queue.Fits(head.size)) return;
    jack_ringbuffer_read_advance(ring_, sizeof head);
    queue.Admit(head.dueFrame, head.size, [&](BYTE* to) {
      jack_ringbuffer_read(ring_, reinterpret_cast<char*>(to), head.size);
    });
  }
}

void OutputRing::Drop() noexcept {
  jack_ringbuffer_read_advance(ring_, jack_ringbuffer_read_space(ring_));
}

void OutputRing::Reset() noexcept {
  jack_ringbuffer_reset(ring_);
}

}  // namespace plat::jack
