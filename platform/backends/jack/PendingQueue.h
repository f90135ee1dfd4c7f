// SPDX-License-Identifier: GPL-2.0-or-later
// The messages of one output port that wait for their cycle: each with its due frame (or none),
// its bytes in an arena of the queue's own, written in a cycle in frame order and, at the same
// frame, in the order they came. It knows nothing of JACK: the cycle hands it frames and a
// writer, so its rules can be tested without a server.
//
// Threads. Made and freed by the caller while no cycle runs; every other call is the process
// thread's alone. Nothing here allocates, locks, waits or makes a system call after the
// constructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/MidiService.h"

namespace plat::jack {

class PendingQueue {
 public:
  // Frames count up and wrap at 2^32, as the server's do.
  using Frame = std::uint32_t;
  // The due frame of a message sent with no time: the first frame of the next cycle written.
  static constexpr std::int64_t kNoDueFrame = -1;

  // Room for `maxMessages` messages of `arenaBytes` bytes in all; both fixed for the queue's
  // life.
  PendingQueue(std::size_t maxMessages, std::size_t arenaBytes);

  // Whether one more message of `size` bytes fits beside those waiting.
  bool Fits(std::size_t size) const noexcept {
    return count_ < pending_.size() && used_ + size <= arena_.size();
  }

  // A message joins the waiting ones, due at `dueFrame` (a frame, or kNoDueFrame): `fill(to)`
  // copies its `size` bytes to `to`. False, and `fill` not called, when it does not fit.
  template <typename Fill>
  bool Admit(std::int64_t dueFrame, std::size_t size, Fill&& fill) noexcept {
    if (!Fits(size)) return false;
    fill(&arena_[used_]);
    Append(dueFrame, size);
    return true;
  }
  // A message of the cycle itself joins, due at `frame`. False when it does not fit.
  bool Hold(Frame frame, const BYTE* data, std::size_t size) noexcept {
    return Admit(frame, size, [&](BYTE* to) {
      // Most are short messages: copied here rather than in a call to the library's memcpy.
      if (size <= 3) {
        for (std::size_t i = 0; i < size; ++i) to[i] = data[i];
      } else {
        std::memcpy(to, data, size);
      }
    });
  }

  // The cycle of `frames` frames from `first`: `write(offset, data, size)` is called for each
  // message due before its end, in frame order and then in the order they came, at the offset of
  // its due frame in the cycle (a frame already past, or none, at offset 0). A write that fails
  // (the port's buffer is full) ends the cycle's writing: that message and those after it wait
  // for the next cycle, where they are late and go first. The written ones leave the queue; the
  // bytes of those left move up, so the arena's room is whole again.
  template <typename Write>
  void TakeDue(Frame first, Frame frames, Write&& write) noexcept {
    const std::size_t due = OrderDue(first, frames);
    std::size_t written = 0;
    for (std::size_t n = 0; n < due; ++n) {
      Pending& message = pending_[order_[n]];
      if (!write(message.offset, &arena_[message.at], std::size_t{message.size})) break;
      message.written = true;
      ++written;
    }
    if (written == count_) {
      Clear();  // all of them written: nothing to move up
    } else if (due != 0) {
      Compact();
    }
  }

  // Forgets every message waiting.
  void Clear() noexcept;

  std::size_t Count() const noexcept { return count_; }
  std::size_t BytesHeld() const noexcept { return used_; }

 private:
  struct Pending {
    std::int64_t dueFrame;  // kNoDueFrame: none
    std::uint64_t seq;      // the order they came in
    std::uint32_t at;       // in the arena
    std::uint32_t size;
    Frame offset;  // in the cycle being written
    bool written;
  };

  void Append(std::int64_t dueFrame, std::size_t size) noexcept {
    pending_[count_++] = Pending{
        dueFrame, seq_++, static_cast<std::uint32_t>(used_), static_cast<std::uint32_t>(size),
        0,        false};
    used_ += size;
  }
  // Puts the messages due in the cycle into order_, each with its offset; their count.
  std::size_t OrderDue(Frame first, Frame frames) noexcept;
  // Drops the written messages; those left keep their order and move their bytes up.
  void Compact() noexcept;

  std::vector<Pending> pending_;
  std::vector<std::uint32_t> order_;  // indices into pending_, for one cycle's writing
  std::vector<BYTE> arena_;
  std::size_t count_ = 0;
  std::size_t used_ = 0;  // bytes of the arena, from its start
  std::uint64_t seq_ = 0;
};

}  // namespace plat::jack
