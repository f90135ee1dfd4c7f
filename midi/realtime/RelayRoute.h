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

#include "midi/realtime/Notices.h"
#include "platform/MidiService.h"
#include "platform/SysexAssembler.h"

class TRelayRoute final : public plat::RealtimeInput {
 public:
  // `output` is the beat note's output (null while it is closed); `notices` hears of a send
  // that failed, and outlives the route.
  TRelayRoute(const std::atomic<plat::HMIDIOUT>* output, TRoomNotices& notices);
  std::uint32_t OnMessage(const plat::BYTE* data, std::size_t size, std::int64_t timeNs,
                          plat::RealtimeOutput& out) noexcept override;
  void InputOpened() noexcept override { sysex_.Cut(); }

 private:
  __attribute__((always_inline)) void Forward(const plat::BYTE* data, std::size_t size,
                                              std::int64_t timeNs,
                                              plat::RealtimeOutput& out) noexcept;

  const std::atomic<plat::HMIDIOUT>* output_;
  TRoomNotices& notices_;
  plat::SysexAssembler sysex_{plat::kLongestSysex};  // OnMessage's own
};
