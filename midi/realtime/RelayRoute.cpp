// SPDX-License-Identifier: GPL-2.0-or-later
#include "midi/realtime/RelayRoute.h"

#include "platform/MidiBytes.h"

// ---- TRelayRoute ----------------------------------------------------------------------------

TRelayRoute::TRelayRoute(const std::atomic<plat::HMIDIOUT>* output, TRoomNotices& notices)
    : output_(output), notices_(notices) {}

inline void TRelayRoute::Forward(const plat::BYTE* data, std::size_t size, std::int64_t timeNs,
                                 plat::RealtimeOutput& out) noexcept {
  const bool isLong = data[0] == plat::kStatusSysex;
  const plat::HMIDIOUT handle = output_->load();
  if (handle == nullptr) {
    notices_.SendFailed(kSendNotOpen, isLong);
    return;
  }
  const plat::MMRESULT result = out.Send(handle, data, size, timeNs);
  if (result != plat::MMSYSERR_NOERROR) notices_.SendFailed(result, isLong);
}

std::uint32_t TRelayRoute::OnMessage(const plat::BYTE* data, std::size_t size, std::int64_t timeNs,
                                     plat::RealtimeOutput& out) noexcept {
  if (size == 0) return 0;
  const plat::BYTE status = data[0];
  // Timing clock on a data input would fight the beat engine's clock on the output; active
  // sensing the ports filter. Real-time messages may come between a sysex's pieces and leave
  // it whole.
  if (status == plat::kStatusTimingClock || status == plat::kStatusActiveSensing) return 0;
  if (plat::IsRealTime(status)) {
    Forward(data, size, timeNs, out);
    return 0;
  }
  // A sysex's piece: its start, its data, or its end alone (F7 after a real-time byte that
  // split the message); a lone F7 never comes, the stream's reader drops it.
  if (status == plat::kStatusSysex || status == plat::kStatusSysexEnd || !plat::IsStatus(status)) {
    switch (sysex_.Add(data, size)) {
      case plat::SysexAssembler::TResult::kWhole:
        Forward(sysex_.Data(), sysex_.Size(), timeNs, out);
        break;
      case plat::SysexAssembler::TResult::kTooLong:
        // What the output says of a sysex longer than it carries; nothing of it goes out.
        notices_.SendFailed(plat::MMSYSERR_NOTSUPPORTED, true);
        break;
      case plat::SysexAssembler::TResult::kHeld:
      case plat::SysexAssembler::TResult::kNothing:
        break;
    }
    return 0;
  }
  // Any other status ends the input's sysex: one cut short is not sent.
  sysex_.Cut();
  Forward(data, size, timeNs, out);
  return 0;
}
