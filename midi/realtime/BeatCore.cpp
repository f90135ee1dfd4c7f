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

void TBeatCore::LinkNote(std::int64_t dueNs, plat::RealtimeOutput& out) noexcept {
  // Held, the note is decided all the same: the follower goes on from the beats after it.
  if (timer_.Held()) return;
  if (const std::uint32_t error = SendNote(dueNs, out); error != 0) {
    notices_.SendFailed(error, false);
  }
}

void TBeatCore::Tap(std::uint32_t intervalMs, std::int64_t tapNs) {
  timer_.Tap(intervalMs, tapNs);
  TapTempo(intervalMs);
}

void TBeatCore::TapTempo(std::uint32_t intervalMs) noexcept {
  if (intervalMs != 0 && FollowingLink()) link_.RequestTempo(60000.0 / intervalMs);
}

std::int64_t TBeatCore::NextDueNs() const {
  const std::int64_t timed = timer_.NextDueNs();
  const std::int64_t link = link_.NextDueNs();
  if (timed == 0) return link;
  if (link == 0) return timed;
  return timed < link ? timed : link;
}

std::uint32_t TBeatCore::OnMessage(const plat::BYTE* data, std::size_t size, std::int64_t timeNs,
                                   plat::RealtimeOutput& out) noexcept {
  TBeatTag tag;
  tag.decided = true;
  if (timer_.StandAlone()) {
    // Thrown away unseen, so leaving the mode sends no burst of stored beats.
    tag.discarded = true;
  } else if (size != 0) {
    // Looked at before it is taken: the exchange would claim the window's cache line each time.
    if (resync_.load() && resync_.exchange(false)) counter_ = 1;
    const std::uint8_t status = data[0];
    if (status == plat::kStatusStart) {
      counter_ = 0;
      barStartNext_ = true;
    }
    if (status == plat::kStatusStart || status == plat::kStatusStop) {
      lastBeatClockNs_ = 0;
      rateFromNs_ = 0;
    }
    if (status == plat::kStatusStart || status == plat::kStatusContinue ||
        status == plat::kStatusStop) {
      link_.Transport(status != plat::kStatusStop, timeNs, false);
    }
    if (status == plat::kStatusTimingClock) {
      ++counter_;
      ++clocksSinceBeat_;
      if (counter_ == 1) {
        // The leader's tempo is the clock's over the beat that ends here.
        if (link_.Leading(false)) {
          // The clock's beat on the input's clock, taken onto Link's at the rate between the two
          // clocks since the first beat clock led: on JACK the input's clock counts frames at
          // the nominal rate, which a sound card's frames keep only to some parts a million of
          // Link's clock, and the rate over a long span is far steadier than JACK's reckoning
          // of any one cycle's time.
          const std::int64_t linkNs = out.ToLinkNs(timeNs);
          if (rateFromNs_ == 0) {
            rateFromNs_ = timeNs;
            rateFromLinkNs_ = linkNs;
          }
          double intervalNs = 0.0;
          if (lastBeatClockNs_ != 0 && timeNs > rateFromNs_) {
            const double rate = static_cast<double>(linkNs - rateFromLinkNs_) /
                                static_cast<double>(timeNs - rateFromNs_);
            intervalNs = static_cast<double>(timeNs - lastBeatClockNs_) * rate / clocksSinceBeat_;
          }
          link_.BeatClock(timeNs, intervalNs, barStartNext_, false);
          lastBeatClockNs_ = timeNs;
        } else {
          lastBeatClockNs_ = 0;
          rateFromNs_ = 0;
        }
        clocksSinceBeat_ = 0;
        barStartNext_ = false;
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
  if (FollowingLink()) {
    // The session's beats are the notes: the tap sets its tempo and sends none of its own.
    const std::uint32_t interval = timer_.TapAt(timeNs, out);
    TapTempo(interval);
    notices_.TriggerTapped(interval, false);
    return;
  }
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
  const bool standAlone = timer_.StandAlone();
  timer_.Advance(untilNs, out, *this, !link_.Following(standAlone));
  link_.Advance(untilNs, standAlone, dividerCode_.load(),
                std::int64_t{delayMs_.load(std::memory_order_relaxed)} * kNsPerMs, out, *this);
}
