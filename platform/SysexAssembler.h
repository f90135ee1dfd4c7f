// SPDX-License-Identifier: GPL-2.0-or-later
// A system-exclusive message put together from its pieces, as a MIDI 1.0 stream reader gives
// them (backends/common/InputParser.h): held until the piece that ends with F7, then given
// whole. The one assembly of the program: the relay's (midi/realtime/RelayRoute.h) and the
// outputs' (backends/common/OutputParser.h). Its buffer is made once, as long as it is told;
// nothing is allocated after, so the JACK cycle can use it.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/MidiBytes.h"

namespace plat {

class SysexAssembler {
 public:
  enum class TResult {
    kHeld,     // taken; the message goes on
    kWhole,    // the message is whole: Data() and Size() until the next call
    kTooLong,  // it has just grown past the capacity: nothing of it goes out, and its rest is
               // dropped up to its end (said once, here)
    kNothing,  // nothing for the caller: a rest whose start was not held (it was cut, or came
               // before the stream began), or the rest of one too long
  };

  explicit SysexAssembler(std::size_t capacity)
      : capacity_(capacity), bytes_(std::make_unique<std::uint8_t[]>(capacity)) {}
  SysexAssembler(const SysexAssembler&) = delete;
  SysexAssembler& operator=(const SysexAssembler&) = delete;

  // A piece (never empty). One that starts with F0 begins a new message: one still held was
  // cut short by it and is forgotten.
  TResult Add(const std::uint8_t* piece, std::size_t size) noexcept {
    if (piece[0] == kStatusSysex) {
      holding_ = true;
      tooLong_ = false;
      size_ = 0;
    } else if (!holding_) {
      return TResult::kNothing;
    }
    const bool ends = piece[size - 1] == kStatusSysexEnd;
    if (ends) holding_ = false;
    if (tooLong_) return TResult::kNothing;
    if (size_ + size > capacity_) {
      tooLong_ = true;
      return TResult::kTooLong;
    }
    std::memcpy(&bytes_[size_], piece, size);
    size_ += size;
    return ends ? TResult::kWhole : TResult::kHeld;
  }
  // A status byte other than a real-time one came: the message held was cut short.
  void Cut() noexcept { holding_ = false; }
  bool Holding() const { return holding_; }
  const std::uint8_t* Data() const { return bytes_.get(); }
  std::size_t Size() const { return size_; }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  bool holding_ = false;
  bool tooLong_ = false;  // outgrew the buffer: the rest is dropped up to its end
};

}  // namespace plat
