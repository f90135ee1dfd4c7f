// SPDX-License-Identifier: GPL-2.0-or-later
#include "midi/realtime/ResyncTrigger.h"

#include "midi/realtime/BeatCore.h"
#include "platform/MidiBytes.h"

namespace {

constexpr std::uint8_t kKind = 0xF0;
constexpr std::uint8_t kPressedValue = 64;

}  // namespace

bool TResyncTrigger::Learnable(const plat::BYTE* data, std::size_t size) {
  if (size != 3) return false;
  const std::uint8_t kind = data[0] & kKind;
  if (kind == plat::kStatusNoteOn) return data[2] > 0;
  if (kind == plat::kStatusControlChange) return data[2] >= kPressedValue;
  return false;
}

TResyncTrigger::TMatch TResyncTrigger::Match(const plat::BYTE* data,
                                             std::size_t size) const noexcept {
  const std::uint16_t packed = packed_.load(std::memory_order_relaxed);
  const auto status = static_cast<std::uint8_t>(packed >> 8);
  if (status == 0 || size != 3 || data[1] != (packed & 0xFF)) return TMatch::kNone;
  if ((status & kKind) == plat::kStatusNoteOn) {
    // The pad's Note Off, on its channel, in either form.
    const std::uint8_t noteOff = plat::kStatusNoteOff | (status & 0x0F);
    if (data[0] == noteOff) return TMatch::kRelease;
    if (data[0] != status) return TMatch::kNone;
    return data[2] > 0 ? TMatch::kPress : TMatch::kRelease;
  }
  if (data[0] != status) return TMatch::kNone;
  return data[2] >= kPressedValue ? TMatch::kPress : TMatch::kRelease;
}

std::uint32_t TTriggerRoute::OnMessage(const plat::BYTE* data, std::size_t size,
                                       std::int64_t timeNs, plat::RealtimeOutput& out) noexcept {
  switch (trigger_.Match(data, size)) {
    case TResyncTrigger::TMatch::kPress:
      core_.OnTrigger(timeNs, out);
      return 0;
    case TResyncTrigger::TMatch::kRelease:
      return 0;
    case TResyncTrigger::TMatch::kNone:
      break;
  }
  return inner_.OnMessage(data, size, timeNs, out);
}
