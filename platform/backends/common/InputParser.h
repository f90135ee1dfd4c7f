// SPDX-License-Identifier: GPL-2.0-or-later
// How every input of every backend is read: as the MIDI 1.0 byte stream a cable would carry,
// one stream per port, whatever pieces the system hands it in (a sysex split over JACK events,
// a real-time byte appended to an ALSA chunk, a peer that sends junk). Nothing ill-formed gets
// past the reader, so nothing ill-formed reaches the beat core, the relay or the window.
//
// MidiStreamReader is the reading itself, fit for the JACK process cycle. InputParser is the
// reader with the buffers a port lends (MIDIHDR) behind it, for the devices' delivery threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/MidiBytes.h"
#include "platform/MidiService.h"

namespace plat::backends {

// What a reader dropped since it was made, by cause. The units differ on purpose: a stray data
// byte is a byte (there is no message to count), the others are whole things lost.
struct StreamDrops {
  std::uint64_t strayBytes = 0;     // data bytes with no status to belong to
  std::uint64_t cutMessages = 0;    // short messages cut short by a status byte
  std::uint64_t loneSysexEnds = 0;  // F7s with no sysex open
  std::uint64_t cutSysexes = 0;     // sysexes cut by a status byte, dropped whole

  StreamDrops& operator+=(const StreamDrops& other);
  bool Any() const { return strayBytes + cutMessages + loneSysexEnds + cutSysexes != 0; }
  friend bool operator==(const StreamDrops&, const StreamDrops&) = default;
};

// One port's byte stream in, whole messages out. The rules:
//  - real-time bytes (F8..FF, the undefined F9 and FD too) come out at once, wherever they
//    stand, also inside a message or a sysex, and touch nothing else;
//  - running status is honoured; system common statuses (F1..F7) clear it, as MIDI 1.0 says;
//  - data bytes with no status are dropped;
//  - a short message cut short by a status byte is dropped;
//  - an F7 with no sysex open is dropped (it still ends a message under way, being a status);
//  - a sysex is ended by F7, or cut by any status byte but a real-time one (F0 included), and
//    a cut sysex is dropped whole: the sink is told to forget what it was given of it;
//  - undefined statuses are single bytes (F4, F5 as system common, F9, FD as real-time).
// State is kept across Feed calls, so a message or a sysex may span any number of them.
//
// Never allocates, locks, waits or makes a system call: it runs in the JACK process cycle.
// Feed and Reset belong to one thread at a time; the drop counts may be read from any thread.
class MidiStreamReader {
 public:
  // Where the reader's output goes, in stream order.
  class Sink {
   public:
    // One whole short message, 1..3 bytes, its status explicit (running status expanded);
    // real-time messages included, where they stood. The bytes last only for the call.
    virtual void Message(const BYTE* data, std::size_t size) = 0;
    // Bytes of the sysex being received, in order: each piece a maximal run of the bytes fed
    // (a real-time byte inside splits a run, the end of a Feed ends one). The first piece
    // starts with F0; the last ends with F7, which ends the sysex. Never empty. The bytes are
    // the ones given to Feed, and last only for the call.
    virtual void SysexPiece(const BYTE* data, std::size_t size) = 0;
    // The sysex being received was cut by a status byte: every piece of it given so far is to
    // be dropped. Comes before what the cutting status starts.
    virtual void SysexCut() = 0;

   protected:
    ~Sink() = default;
  };

  MidiStreamReader() = default;
  MidiStreamReader(const MidiStreamReader&) = delete;
  MidiStreamReader& operator=(const MidiStreamReader&) = delete;

  void Feed(const BYTE* data, std::size_t size, Sink& sink);
  // What a system's event most often is: one whole short message, nothing under way before it.
  // True when the event is one, and the reader has read it as Feed would: the caller hands it
  // on itself, as Feed would give it to a sink's Message. False, with nothing read, otherwise.
  bool TakeWhole(const BYTE* data, std::size_t size) noexcept {
    if (size == 0 || inSysex_ || have_ != 0) return false;
    const BYTE status = data[0];
    if (!IsStatus(status) || ShortMessageLength(status) != size) return false;
    for (std::size_t i = 1; i < size; ++i) {
      if (IsStatus(data[i])) return false;
    }
    if (!IsRealTime(status)) running_ = status < 0xF0 ? status : 0;
    return true;
  }
  // Input stops: the message or sysex under way and the running status are forgotten, with no
  // word to the sink and no count (nothing was wrong with the stream). The counts stay.
  void Reset();

  // Any thread.
  StreamDrops Drops() const;

 private:
  static void Bump(std::atomic<std::uint64_t>& count) {
    // One writer: a plain add, no locked read-modify-write.
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void CutMessage();

  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
  std::atomic<std::uint64_t> strayBytes_{0};
  std::atomic<std::uint64_t> cutMessages_{0};
  std::atomic<std::uint64_t> loneSysexEnds_{0};
  std::atomic<std::uint64_t> cutSysexes_{0};

  BYTE running_ = 0;  // running status, 0 when none
  BYTE message_[3]{};
  std::size_t have_ = 0;  // bytes of the short message under way, its status included; 0: none
  std::size_t need_ = 0;
  bool inSysex_ = false;
};

// Bytes held per device while they wait for a buffer.
inline constexpr std::size_t kInputHoldBound = std::size_t{1} << 20;

// The reader of one input device with the buffers its port lends behind it:
//  - short messages come out at once as packed words, real-time ones also from inside a sysex;
//  - a sysex fills the buffers that the port lends, in the order lent, one buffer returned
//    when it is full or holds the F7; a cut sysex returns its buffer as an error
//    (MIM_LONGERROR), with what it holds;
//  - what cannot go out yet (a sysex waiting for a buffer, and every short message behind
//    it) is held, in order, and goes on when the next buffer is lent. Only past the bound
//    are bytes dropped and counted; the sysex they belonged to ends as an error.
// Single-threaded but for the drop counts (any thread); allocates only when it is made.
class InputParser {
 public:
  // Where the parser's output goes. Buffers come back marked done and out of the queue.
  class Sink {
   public:
    // Every whole message as the stream is read, in the stream's order, before anything is held
    // for a buffer (a short message, a sysex's piece as MidiStreamReader gives it): what decides
    // where the input arrives (a real-time handler) sees it here, whatever the buffers do. For a
    // short message the result is its tag, which comes back with it in Short.
    virtual std::uint32_t Read(const BYTE* /*data*/, std::size_t /*size*/) { return 0; }
    // A short message and the tag Read gave it; real-time ones at once, the rest in order.
    virtual void Short(DWORD packed, std::uint32_t tag) = 0;
    virtual void Long(MIDIHDR* header, bool error) = 0;

   protected:
    ~Sink() = default;
  };

  explicit InputParser(std::size_t holdBound = kInputHoldBound);
  InputParser(const InputParser&) = delete;
  InputParser& operator=(const InputParser&) = delete;

  // Reads the bytes and sends out everything that can go.
  void Feed(const BYTE* data, std::size_t size, Sink& sink);
  // Adds a buffer to the end of the lent queue (its lpNext is the parser's from now on until
  // it comes back). Call Drain to let held bytes fill it.
  void Lend(MIDIHDR* header);
  // Sends out held messages as far as the lent buffers allow.
  void Drain(Sink& sink);
  // Forgets every byte held and the message being read; the buffer being filled goes back
  // with what it holds (input stops).
  void Stop(Sink& sink);
  // Stop, then every lent buffer goes back too (input reset).
  void ReturnAll(Sink& sink);

  // Held stream bytes, owed cut marks included.
  std::size_t HeldBytes() const { return holdSize_ + owedCuts_; }
  std::size_t LentBuffers() const { return lentCount_ + (current_ != nullptr ? 1 : 0); }
  // Any thread: what the stream's rules dropped, and the bytes dropped past the hold's bound
  // (a sysex's bytes, and the short messages that found the hold full behind it).
  StreamDrops StreamDropped() const { return reader_.Drops(); }
  std::uint64_t HoldDroppedBytes() const { return holdDropped_.load(std::memory_order_relaxed); }

 private:
  class ReaderSink;
  friend class ReaderSink;

  // Held-stream marker: the sysex held before it ends as an error. Real-time bytes never
  // enter the held stream, so an undefined real-time status can mark it unambiguously.
  static constexpr BYTE kCutMark = 0xFD;

  void DropHeld(std::size_t bytes);
  bool Append(BYTE b);   // leaves room for one cut mark
  void AppendCutMark();  // always taken: in the hold, or owed behind it when it is full
  void CutSysex();       // a status byte ended the sysex being received
  void SysexBytes(const BYTE* data, std::size_t size);
  void Complete(const BYTE* message, std::size_t length, std::uint32_t tag, Sink& sink);
  BYTE Peek(std::size_t offset) const { return hold_[(holdHead_ + offset) % hold_.size()]; }
  void Pop(std::size_t count);
  MIDIHDR* TakeLent();
  void Return(MIDIHDR* header, bool error, Sink& sink);

  MidiStreamReader reader_;
  std::atomic<std::uint64_t> holdDropped_{0};

  // The held stream: complete short messages (status explicit, then their tag's four bytes),
  // sysex bytes, cut marks.
  std::vector<BYTE> hold_;
  std::size_t holdHead_ = 0;
  std::size_t holdSize_ = 0;
  // Cut marks that found the hold full (a sysex after one that already took the last slot):
  // they stand behind everything held, so nothing else is held until they are sent.
  std::size_t owedCuts_ = 0;
  bool dropping_ = false;  // the sysex being received overflowed the hold: its rest is dropped

  // Sending side.
  bool sendingSysex_ = false;
  MIDIHDR* current_ = nullptr;
  MIDIHDR* lentHead_ = nullptr;
  MIDIHDR* lentTail_ = nullptr;
  std::size_t lentCount_ = 0;
};

}  // namespace plat::backends
