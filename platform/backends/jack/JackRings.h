// SPDX-License-Identifier: GPL-2.0-or-later
// The rings between the JACK backend's threads: each has one producer and one consumer, no
// lock, and a capacity fixed when it is made (the project's byte ring, platform/ByteRing.h,
// whose ordering ThreadSanitizer sees). The record formats are here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ByteRing.h"
#include "platform/MidiService.h"
#include "platform/backends/jack/PendingQueue.h"

namespace plat::jack {

// What the process thread read at our input ports, to the delivery thread: each event with its
// port, its time and its real-time handler's tag. Producer: the process thread; consumer: the
// delivery thread.
class InputRing {
 public:
  struct Record {
    std::uint32_t port;
    std::uint32_t size;
    std::int64_t timeNs;
    std::uint32_t tag;
    std::uint32_t pad;
  };

  explicit InputRing(std::size_t bytes) : ring_(bytes) {}
  InputRing(const InputRing&) = delete;
  InputRing& operator=(const InputRing&) = delete;

  // ---- the producer ----
  // One event, whole; false, and nothing written, when it does not fit.
  bool Put(const Record& head, const BYTE* data) noexcept;
  // What the next Put touches, asked for without waiting (TByteRing::PrefetchForWrite).
  void PrefetchForPut() const noexcept { ring_.PrefetchForWrite(); }

  // ---- the consumer ----
  // The next event: its record, and its bytes into `bytes` (room for the ring's capacity);
  // false when none is there.
  bool Take(Record& head, BYTE* bytes) noexcept;

 private:
  TByteRing ring_;
};

// What an output device sends, whole messages with their due frames, to the process thread,
// which moves them into the port's waiting queue. Producer: the device's senders, one at a
// time; consumer: the process thread, or the caller while no cycle runs (Reset).
class OutputRing {
 public:
  explicit OutputRing(std::size_t bytes) : ring_(bytes) {}
  OutputRing(const OutputRing&) = delete;
  OutputRing& operator=(const OutputRing&) = delete;

  // ---- the producer ----
  // Whether `messages` messages of `bytes` bytes in all fit.
  bool Fits(std::size_t bytes, std::size_t messages) const noexcept;
  // One whole message, Fits checked; kNoDueFrame for none.
  void Put(std::int64_t dueFrame, const BYTE* data, std::size_t size) noexcept;

  // ---- the consumer ----
  // Moves messages in the order sent into `queue`, as many as it has room for; the rest wait.
  void MoveInto(PendingQueue& queue) noexcept;
  // What the next MoveInto looks at first, asked for without waiting.
  void PrefetchForMove() const noexcept { ring_.PrefetchForRead(); }
  // Forgets everything sent so far.
  void Drop() noexcept;
  // Empties the ring while no process thread reads it (no server).
  void Reset() noexcept;

 private:
  struct Record {
    std::int64_t dueFrame;
    std::uint32_t size;
    std::uint32_t pad;
  };

  TByteRing ring_;
};

}  // namespace plat::jack
