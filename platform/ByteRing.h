// SPDX-License-Identifier: GPL-2.0-or-later
// A lock-free byte ring from one producer thread to one consumer thread, for records that a
// real-time thread hands to another: a head and its bytes go in whole or not at all, and the
// consumer sees a record whole or not at all. Header-only and std-only, so that the test rigs,
// which link none of the program's libraries, use the same ring.
//
// Positions are 64-bit byte counts that only grow (the producer's written_, the consumer's
// read_), so a full ring and an empty one never look alike and every byte of the capacity is
// used. The producer fills bytes and then publishes written_ with a release store; the consumer
// reads written_ with acquire before it touches those bytes, and publishes read_ with release
// only after it has copied them out, which the producer reads with acquire before it
// overwrites them (again only when the room it saw last is too little). Each position has a cache
// line of its own, so the two sides do not fight over one line.
//
// One producer and one consumer at a time: each side may move from thread to thread when
// something else orders the moves (a lock, a turn), never two threads on one side at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>

namespace plat {

class TByteRing {
 public:
  // One piece of a write: size bytes from data (data may be null when size is 0).
  struct Piece {
    const void* data;
    std::size_t size;
  };

  // Creator, before either side runs: allocates the capacity once; never again after.
  // Throws std::invalid_argument for a capacity of 0, std::bad_alloc without memory.
  explicit TByteRing(std::size_t capacity)
      : capacity_(capacity == 0 ? throw std::invalid_argument("a byte ring needs a capacity")
                                : capacity),
        bytes_(std::make_unique<std::uint8_t[]>(capacity)) {}
  TByteRing(const TByteRing&) = delete;
  TByteRing& operator=(const TByteRing&) = delete;

  // Any thread; fixed at creation.
  std::size_t Capacity() const noexcept { return capacity_; }

  // ---- producer -----------------------------------------------------------------------------

  // Producer side only; never allocates, never waits. The bytes that a write may take now; the
  // consumer may raise it at any moment.
  std::size_t FreeBytes() const noexcept {
    return capacity_ - static_cast<std::size_t>(written_.load(std::memory_order_relaxed) -
                                                read_.load(std::memory_order_acquire));
  }

  // Producer side only; never allocates, never waits. Writes all the pieces one after another
  // and publishes them together, so the consumer sees all of them or none; false, and nothing
  // written, when they do not fit whole.
  bool Write(std::initializer_list<Piece> pieces) noexcept {
    std::size_t total = 0;
    for (const Piece& piece : pieces) {
      if (piece.size > capacity_ - total) return false;  // never overflows: total <= capacity
      total += piece.size;
    }
    // The consumer's position is read again only when what it was last seen at leaves too
    // little room: reading it claims the consumer's cache line, which it writes at every read.
    if (total > RoomSeen()) {
      readSeen_ = read_.load(std::memory_order_acquire);
      if (total > RoomSeen()) return false;
    }
    // The producer's own index follows its position, so a write divides nothing.
    std::size_t index = writeIndex_;
    for (const Piece& piece : pieces) index = CopyIn(index, piece.data, piece.size);
    writeIndex_ = index;
    written_.store(written_.load(std::memory_order_relaxed) + total, std::memory_order_release);
    return true;
  }

  // Producer side only; never waits. Asks for what the next write touches to be brought into
  // the cache, without waiting for it: the producer's position and the bytes it writes next.
  void PrefetchForWrite() const noexcept {
    __builtin_prefetch(this);
    __builtin_prefetch(&written_);
    __builtin_prefetch(&bytes_[writeIndex_], 1);
  }

  // ---- consumer -----------------------------------------------------------------------------

  // Consumer side only; never allocates, never waits. The bytes waiting; the producer may raise
  // it at any moment, whole writes at a time.
  std::size_t WaitingBytes() const noexcept {
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) -
                                    read_.load(std::memory_order_relaxed));
  }

  // Consumer side only; never allocates, never waits. Copies the first size bytes waiting to
  // `to` and consumes them; false, with nothing copied or consumed, when fewer are waiting.
  bool Read(void* to, std::size_t size) noexcept {
    if (!Peek(to, size)) return false;
    read_.store(read_.load(std::memory_order_relaxed) + size, std::memory_order_release);
    return true;
  }

  // Consumer side only; never allocates, never waits. Copies the first size bytes waiting to
  // `to` and leaves them waiting; false, with nothing copied, when fewer are waiting.
  bool Peek(void* to, std::size_t size) const noexcept {
    if (WaitingBytes() < size) return false;
    CopyOut(read_.load(std::memory_order_relaxed), to, size);
    return true;
  }

  // Consumer side only; never allocates, never waits. Consumes the first size bytes waiting
  // unread; false, with nothing consumed, when fewer are waiting.
  bool Skip(std::size_t size) noexcept {
    if (WaitingBytes() < size) return false;
    read_.store(read_.load(std::memory_order_relaxed) + size, std::memory_order_release);
    return true;
  }

  // Consumer side only; never allocates, never waits. Consumes everything waiting now, while
  // the producer may go on writing: what it publishes after this call stays. Returns the bytes
  // consumed. As writes are published whole, the ring stands at the start of a write after it.
  std::size_t SkipAll() noexcept {
    const std::uint64_t written = written_.load(std::memory_order_acquire);
    const std::uint64_t read = read_.load(std::memory_order_relaxed);
    read_.store(written, std::memory_order_release);
    return static_cast<std::size_t>(written - read);
  }

  // Consumer side only; never allocates, never waits (unless fn does). Calls
  // fn(const std::uint8_t* data, std::size_t size) for the first size bytes waiting where they
  // lie in the ring, without copying: once, or twice when they wrap at the ring's end (the
  // first piece up to the end, the second from its start), never with an empty piece. Consumes
  // nothing. False, with no call, when fewer than size bytes are waiting. The pieces stay valid
  // until the consumer consumes them.
  template <typename Fn>
  bool Visit(std::size_t size, Fn&& fn) const {
    if (WaitingBytes() < size) return false;
    if (size == 0) return true;
    const std::size_t at = Index(read_.load(std::memory_order_relaxed));
    const std::size_t first = std::min(size, capacity_ - at);
    const std::uint8_t* const base = bytes_.get();
    fn(base + at, first);
    if (first < size) fn(base, size - first);
    return true;
  }

  // Consumer side only; never waits. Asks for both positions to be brought into the cache,
  // without waiting for them: what the next read looks at first.
  void PrefetchForRead() const noexcept {
    __builtin_prefetch(this);
    __builtin_prefetch(&written_);
    __builtin_prefetch(&read_);
  }

  // ---- neither side -------------------------------------------------------------------------

  // Only while neither side runs (the caller orders its hand-over to them by a lock or a
  // thread's start): empties the ring and starts it again from its first byte.
  void Reset() noexcept {
    writeIndex_ = 0;
    readSeen_ = 0;
    written_.store(0, std::memory_order_release);
    read_.store(0, std::memory_order_release);
  }

 private:
  // The producer's: the room by the consumer's position when it was last read.
  std::size_t RoomSeen() const noexcept {
    return capacity_ -
           static_cast<std::size_t>(written_.load(std::memory_order_relaxed) - readSeen_);
  }

  std::size_t Index(std::uint64_t position) const noexcept {
    return static_cast<std::size_t>(position % capacity_);
  }

  // Copies in at `at` (an index), wrapping at the end; the index after the bytes.
  std::size_t CopyIn(std::size_t at, const void* from, std::size_t size) noexcept {
    if (size == 0) return at;
    const std::size_t first = std::min(size, capacity_ - at);
    std::memcpy(&bytes_[at], from, first);
    if (first == size) return at + size == capacity_ ? 0 : at + size;
    std::memcpy(&bytes_[0], static_cast<const std::uint8_t*>(from) + first, size - first);
    return size - first;
  }

  void CopyOut(std::uint64_t position, void* to, std::size_t size) const noexcept {
    if (size == 0) return;
    const std::size_t at = Index(position);
    const std::size_t first = std::min(size, capacity_ - at);
    std::memcpy(to, &bytes_[at], first);
    std::memcpy(static_cast<std::uint8_t*>(to) + first, &bytes_[0], size - first);
  }

  // Read by both sides, written only at creation.
  const std::size_t capacity_;
  const std::unique_ptr<std::uint8_t[]> bytes_;
  alignas(64) std::atomic<std::uint64_t> written_{0};  // the producer's
  std::size_t writeIndex_ = 0;                      // the producer's own: written_ within the bytes
  std::uint64_t readSeen_ = 0;                      // the producer's own: read_ when last read
  alignas(64) std::atomic<std::uint64_t> read_{0};  // the consumer's
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the real-time side may not lock");

}  // namespace plat
