// SPDX-License-Identifier: GPL-2.0-or-later
// The input byte-stream parser of one MIDI input device. RtMidi's messages are not always
// whole (a sysex split over JACK events, a real-time byte appended to an ALSA chunk), so the
// bytes are parsed here as the stream a cable would carry:
//  - real-time bytes (F8..FF) come out as short messages at once, also from inside a sysex;
//  - other short messages come out whole, running status expanded;
//  - a sysex fills the buffers that the port lends, in the order lent, one buffer returned
//    when it is full or holds the F7; a sysex cut off by a status byte returns its buffer as
//    an error;
//  - what cannot go out yet (a sysex waiting for a buffer, and every short message behind
//    it) is held, in order, and goes on when the next buffer is lent. Only past the bound
//    are bytes dropped and counted; the sysex they belonged to ends as an error.
// The parser is single-threaded and allocates only when it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/MidiBytes.h"
#include "platform/MidiService.h"

namespace plat::backends {

// Bytes held per device while they wait for a buffer.
inline constexpr std::size_t kInputHoldBound = std::size_t{1} << 20;

class InputParser {
 public:
  // Where the parser's output goes. Buffers come back marked done and out of the queue.
  class Sink {
   public:
    virtual void Short(DWORD packed) = 0;
    virtual void Long(MIDIHDR* header, bool error) = 0;

   protected:
    ~Sink() = default;
  };

  explicit InputParser(std::size_t holdBound = kInputHoldBound);
  InputParser(const InputParser&) = delete;
  InputParser& operator=(const InputParser&) = delete;

  // Parses the bytes and sends out everything that can go.
  void Feed(const BYTE* data, std::size_t size, Sink& sink);
  // Adds a buffer to the end of the lent queue (its lpNext is the parser's from now on until
  // it comes back). Call Drain to let held bytes fill it.
  void Lend(MIDIHDR* header);
  // Sends out held messages as far as the lent buffers allow.
  void Drain(Sink& sink);
  // Forgets every byte held and the message being parsed; the buffer being filled goes back
  // with what it holds (input stops).
  void Stop(Sink& sink);
  // Stop, then every lent buffer goes back too (input reset).
  void ReturnAll(Sink& sink);

  // Held stream bytes, owed cut marks included.
  std::size_t HeldBytes() const { return holdSize_ + owedCuts_; }
  std::size_t DroppedBytes() const { return dropped_; }
  std::size_t LentBuffers() const { return lentCount_ + (current_ != nullptr ? 1 : 0); }

 private:
  // Held-stream marker: the sysex held before it ends as an error. Real-time bytes never
  // enter the held stream, so an undefined real-time status can mark it unambiguously.
  static constexpr BYTE kCutMark = 0xFD;

  bool Append(BYTE b);     // leaves room for one cut mark
  void AppendCutMark();    // always taken: in the hold, or owed behind it when it is full
  void CutSysex();         // a status byte ended the sysex being received
  void SysexByte(BYTE b);  // F0, data or F7 of the sysex being received
  void CompleteShort(Sink& sink);
  BYTE Peek(std::size_t offset) const { return hold_[(holdHead_ + offset) % hold_.size()]; }
  void Pop(std::size_t count);
  MIDIHDR* TakeLent();
  void Return(MIDIHDR* header, bool error, Sink& sink);

  // The held stream: complete short messages (status explicit), sysex bytes, cut marks.
  std::vector<BYTE> hold_;
  std::size_t holdHead_ = 0;
  std::size_t holdSize_ = 0;
  std::size_t dropped_ = 0;
  // Cut marks that found the hold full (a sysex after one that already took the last slot):
  // they stand behind everything held, so nothing else is held until they are sent.
  std::size_t owedCuts_ = 0;

  // Receiving side.
  BYTE running_ = 0;   // running status, 0 when none
  BYTE message_[3]{};  // short message being received
  std::size_t have_ = 0;
  std::size_t need_ = 0;  // bytes of the short message being received; 0 when none
  bool inSysex_ = false;
  bool dropping_ = false;  // the sysex overflowed the hold: its rest is dropped

  // Sending side.
  bool sendingSysex_ = false;
  MIDIHDR* current_ = nullptr;
  MIDIHDR* lentHead_ = nullptr;
  MIDIHDR* lentTail_ = nullptr;
  std::size_t lentCount_ = 0;
};

}  // namespace plat::backends
