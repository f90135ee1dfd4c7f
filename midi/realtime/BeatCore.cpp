// SPDX-License-Identifier: GPL-2.0-or-later
#include "midi/realtime/BeatCore.h"

#include "platform/MidiBytes.h"

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

}  // namespace

std::int32_t ClocksForDivider(std::int32_t code, std::int32_t current) {
  switch (code) {
    case 1:
      return 96;
    case 2:
      return 48;
    case 3:
      return 24;
    case 4:
      return 12;
    case 5:
      return 6;
    default:
      return current;
  }
}

// ---- TBeatTag -----------------------------------------------------------------------------

TBeatTag TBeatTag::Decode(std::uint32_t tag) {
  TBeatTag t;
  t.decided = (tag & kDecided) != 0;
  t.noteSent = (tag & kNoteSent) != 0;
  t.delayed = (tag & kDelayed) != 0;
  t.discarded = (tag & kDiscarded) != 0;
  t.counter = static_cast<std::int32_t>(tag & 0xFF);
  t.clocksPerBeat = static_cast<std::int32_t>((tag >> 8) & 0xFF);
  t.error = (tag >> 16) & 0xFF;
  return t;
}

std::uint32_t TBeatTag::Encode() const {
  std::uint32_t tag = static_cast<std::uint32_t>(counter) & 0xFF;
  tag |= (static_cast<std::uint32_t>(clocksPerBeat) & 0xFF) << 8;
  tag |= (error & 0xFF) << 16;
  if (decided) tag |= kDecided;
  if (noteSent) tag |= kNoteSent;
  if (delayed) tag |= kDelayed;
  if (discarded) tag |= kDiscarded;
  return tag;
}

// ---- TBeatCore ----------------------------------------------------------------------------

TBeatCore::TBeatCore(const std::atomic<plat::HMIDIOUT>* output, TRoomNotices& notices)
    : output_(output), notices_(notices) {}

void TBeatCore::SetNote(std::int32_t channel, std::int32_t pitch, std::int32_t velocity) {
  const std::uint32_t status = plat::kStatusNoteOn | (static_cast<std::uint32_t>(channel) & 0x0F);
  note_.store(status | ((static_cast<std::uint32_t>(pitch) & 0xFF) << 8) |
              ((static_cast<std::uint32_t>(velocity) & 0xFF) << 16));
}

void TBeatCore::ResetCount(std::int32_t counter, std::int32_t clocksPerBeat) {
  counter_ = counter;
  clocksPerBeat_ = clocksPerBeat;
}

std::uint32_t TBeatCore::SendNote(std::int64_t dueNs, plat::RealtimeOutput& out) noexcept {
  const plat::HMIDIOUT handle = output_ != nullptr ? output_->load() : nullptr;
  if (handle == nullptr) return TBeatTag::kNotOpen;
  const std::uint32_t note = note_.load();
  const plat::BYTE bytes[3] = {static_cast<plat::BYTE>(note & 0xFF),
                               static_cast<plat::BYTE>((note >> 8) & 0xFF),
                               static_cast<plat::BYTE>((note >> 16) & 0xFF)};
  const plat::MMRESULT result = out.Send(handle, bytes, sizeof bytes, dueNs);
  if (result == plat::MMSYSERR_NOERROR) {
    notesSent_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  // The tag has eight bits for it; the service's codes are all below.
  return result < TBeatTag::kNotOpen ? result : TBeatTag::kNotOpen - 1;
}

void TBeatCore::TimedNote(std::int64_t dueNs, TBeatTimer::TNote kind,
                          plat::RealtimeOutput& out) noexcept {
  if (const std::uint32_t error = SendNote(dueNs, out); error != 0) {
    notices_.SendFailed(error, false);
  } else if (kind == TBeatTimer::TNote::kMetronome) {
    notices_.MetronomeNoteSent(timer_.MetronomeInterval());
  }
}

std::uint32_t TBeatCore::OnMessage(const plat::BYTE* data, std::size_t size, std::int64_t timeNs,
                                   plat::RealtimeOutput& out) noexcept {
  TBeatTag tag;
  tag.decided = true;
  if (timer_.StandAlone()) {
    // Thrown away unseen, so leaving the mode sends no burst of stored beats.
    tag.discarded = true;
  } else if (size != 0) {
    if (resync_.exchange(false)) counter_ = 1;
    const std::uint8_t status = data[0];
    if (status == plat::kStatusStart) counter_ = 0;
    if (status == plat::kStatusTimingClock) {
      ++counter_;
      if (counter_ == 1) {
        // A divider change takes effect here, on a beat clock, so a beat in progress always
        // ends with the length it started with.
        clocksPerBeat_ = ClocksForDivider(dividerCode_.load(), clocksPerBeat_);
        const std::int32_t delay = delayMs_.load(std::memory_order_relaxed);
        if (delay <= kLongestImmediateDelay) {
          tag.error = SendNote(timeNs, out);
          tag.noteSent = tag.error == 0;
        } else {
          // The delay counts from this clock's arrival. At most one delayed note is pending:
          // a beat that falls in the pending time sends nothing.
          tag.delayed = timer_.Pend(timeNs + std::int64_t{delay} * kNsPerMs);
        }
      }
    }
  }
  tag.counter = counter_;
  tag.clocksPerBeat = clocksPerBeat_;
  if (plat::ClockCounterWraps(counter_, clocksPerBeat_)) counter_ = 0;
  return tag.Encode();
}

void TBeatCore::OnTrigger(std::int64_t timeNs, plat::RealtimeOutput& out) noexcept {
  if (timer_.StandAlone()) {
    const std::uint32_t interval = timer_.TapAt(timeNs, out);
    const std::uint32_t error = SendNote(timeNs, out);
    if (error != 0) notices_.SendFailed(error, false);
    notices_.TriggerTapped(interval, error == 0);
    return;
  }
  resync_.store(true);
  if (const std::uint32_t error = SendNote(timeNs, out); error != 0) {
    notices_.SendFailed(error, false);
  }
}

void TBeatCore::Advance(std::int64_t untilNs, plat::RealtimeOutput& out) noexcept {
  timer_.Advance(untilNs, out, *this);
}
