// SPDX-License-Identifier: GPL-2.0-or-later
// The real-time room: no lock, allocation, wait, system call or GUI include.
//
// The relay of a data input, where its messages arrive: on JACK in the process cycle, elsewhere
// on the input's driver thread. Everything but timing clock (and active sensing, which the
// ports filter) goes on to the beat note's output at its own time; a system-exclusive message
// that comes in pieces is held until its end and sent whole, so that nothing (a beat note, the
// other input) lands inside it. The window only logs.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "midi/realtime/Notices.h"
#include "platform/MidiService.h"

// One input's system-exclusive message put together from its pieces (see
// RealtimeInput::OnMessage): held until the piece that ends with F7, then given whole. Its buffer
// is made once, as long as the longest sysex sent whole (kLongestSysex).
class TSysexAssembler {
 public:
  enum class TResult {
    kHeld,     // taken; the message goes on
    kWhole,    // the message is whole: Data() and Size() until the next call
    kTooLong,  // it ended, longer than the buffer: nothing of it is kept
    kStray,    // the rest of a message whose start was not held (cut, or before the open)
  };

  TSysexAssembler();
  // A piece. One that starts with F0 begins a new message: one still held was cut short by it
  // and is forgotten.
  TResult Add(const plat::BYTE* piece, std::size_t size) noexcept;
  // A status byte other than a real-time one came: the message held was cut short.
  void Cut() noexcept { holding_ = false; }
  bool Holding() const { return holding_; }
  const plat::BYTE* Data() const { return bytes_.get(); }
  std::size_t Size() const { return size_; }

 private:
  std::unique_ptr<plat::BYTE[]> bytes_;
  std::size_t size_ = 0;
  bool holding_ = false;
  bool tooLong_ = false;  // it outgrew the buffer: refused at its end
};

class TRelayRoute final : public plat::RealtimeInput {
 public:
  // `output` is the beat note's output (null while it is closed); `notices` hears of a send
  // that failed, and outlives the route.
  TRelayRoute(const std::atomic<plat::HMIDIOUT>* output, TRoomNotices& notices);
  std::uint32_t OnMessage(const plat::BYTE* data, std::size_t size, std::int64_t timeNs,
                          plat::RealtimeOutput& out) noexcept override;
  void InputOpened() noexcept override { sysex_.Cut(); }

 private:
  void Forward(const plat::BYTE* data, std::size_t size, std::int64_t timeNs,
               plat::RealtimeOutput& out) noexcept;

  const std::atomic<plat::HMIDIOUT>* output_;
  TRoomNotices& notices_;
  TSysexAssembler sysex_;  // OnMessage's own
};
