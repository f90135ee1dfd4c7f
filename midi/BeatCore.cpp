// SPDX-License-Identifier: GPL-2.0-or-later
#include "midi/BeatCore.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "midi/MidiType.h"
#include "platform/MessageWindow.h"
#include "platform/Scheduling.h"

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
// The most metronome notes one Advance sends: a timer thread held up far longer than the
// interval skips the beats it missed rather than sending them in a burst.
constexpr int kMostTicksPerAdvance = 8;

}  // namespace

std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

TBeatCore::TBeatCore(const std::atomic<plat::HMIDIOUT>* output) : output_(output) {}

void TBeatCore::SetNote(std::int32_t channel, std::int32_t pitch, std::int32_t velocity) {
  const std::uint32_t status = 0x90u | (static_cast<std::uint32_t>(channel) & 0x0F);
  note_.store(status | ((static_cast<std::uint32_t>(pitch) & 0xFF) << 8) |
              ((static_cast<std::uint32_t>(velocity) & 0xFF) << 16));
}

void TBeatCore::SetStandAlone(bool on, std::int64_t nowNs) {
  if (on) {
    metronomeAsked_.store(nowNs + std::int64_t{intervalMs_.load()} * kNsPerMs);
  } else {
    metronomeAsked_.store(0);
    metronomeNs_.store(0);
  }
  standAlone_.store(on);
  Wake();
}

void TBeatCore::ResetCount(std::int32_t counter, std::int32_t clocksPerBeat) {
  counter_ = counter;
  clocksPerBeat_ = clocksPerBeat;
}

void TBeatCore::Tap(std::uint32_t intervalMs, std::int64_t tapNs) {
  if (intervalMs == 0 || intervalMs == intervalMs_.load()) return;
  intervalMs_.store(intervalMs);
  if (standAlone_.load()) metronomeAsked_.store(tapNs + std::int64_t{intervalMs} * kNsPerMs);
  Wake();
}

bool TBeatCore::ScheduleNote(std::int64_t steadyNs) {
  if (pendingNs_.load() != 0) return false;
  std::int64_t none = 0;
  if (!noteAsked_.compare_exchange_strong(none, steadyNs)) return false;
  Wake();
  return true;
}

void TBeatCore::CancelPendingNote() {
  noteAsked_.store(0);
  pendingNs_.store(0);
}

std::int64_t TBeatCore::PendingNoteNs() const {
  const std::int64_t asked = noteAsked_.load();
  return asked != 0 ? asked : pendingNs_.load();
}

std::int64_t TBeatCore::MetronomeNextNs() const {
  if (!standAlone_.load()) return 0;
  const std::int64_t asked = metronomeAsked_.load();
  return asked != 0 ? asked : metronomeNs_.load();
}

bool TBeatCore::Pend(std::int64_t dueNs) {
  std::int64_t none = 0;
  if (!pendingNs_.compare_exchange_strong(none, dueNs)) return false;
  Wake();
  return true;
}

void TBeatCore::TakeRequests(plat::RealtimeOutput& out) noexcept {
  // Each request is taken back (compared and cleared) only after what it asks for stands, so
  // that a reader never sees neither; a request the window changed meanwhile stays for the
  // next call.
  if (std::int64_t asked = noteAsked_.load(); asked != 0) {
    std::int64_t none = 0;
    const std::int64_t due = out.FromSteady(asked);
    const bool pended = pendingNs_.compare_exchange_strong(none, due);
    if (!noteAsked_.compare_exchange_strong(asked, 0) && pended) {
      // Cancelled while it was being taken: the note goes back with it.
      std::int64_t taken = due;
      pendingNs_.compare_exchange_strong(taken, 0);
    }
  }
  if (std::int64_t asked = metronomeAsked_.load(); asked != 0) {
    if (standAlone_.load()) metronomeNs_.store(out.FromSteady(asked));
    metronomeAsked_.compare_exchange_strong(asked, 0);
  }
}

void TBeatCore::SetWake(void (*wake)(void*), void* context) {
  wakeContext_.store(context);
  wake_.store(wake);
}

void TBeatCore::Wake() const {
  if (auto* wake = wake_.load()) wake(wakeContext_.load());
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

std::uint32_t TBeatCore::OnMessage(const plat::BYTE* data, std::size_t size, std::int64_t timeNs,
                                   plat::RealtimeOutput& out) noexcept {
  TBeatTag tag;
  tag.decided = true;
  if (standAlone_.load(std::memory_order_relaxed)) {
    // Thrown away unseen, so leaving the mode sends no burst of stored beats.
    tag.discarded = true;
  } else if (size != 0) {
    if (resync_.exchange(false)) counter_ = 1;
    const std::uint8_t status = data[0];
    if (status == plat::kStatusStart) counter_ = 0;
    if (status == kStatusTimingClock) {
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
          tag.delayed = Pend(timeNs + std::int64_t{delay} * kNsPerMs);
        }
      }
    }
  }
  tag.counter = counter_;
  tag.clocksPerBeat = clocksPerBeat_;
  if (plat::ClockCounterWraps(counter_, clocksPerBeat_)) counter_ = 0;
  return tag.Encode();
}

void TBeatCore::Advance(std::int64_t untilNs, plat::RealtimeOutput& out) noexcept {
  TakeRequests(out);
  if (held_.load() > 0) return;
  std::int64_t pending = pendingNs_.load();
  if (pending != 0 && pending < untilNs && pendingNs_.compare_exchange_strong(pending, 0)) {
    if (const std::uint32_t error = SendNote(pending, out); error != 0) {
      failures_.Report(error, false);
    }
  }
  for (int ticks = 0;;) {
    std::int64_t due = metronomeNs_.load();
    if (due == 0 || due >= untilNs) break;
    if (!standAlone_.load()) {
      metronomeNs_.compare_exchange_strong(due, 0);  // switched off meanwhile
      break;
    }
    const std::int64_t interval = std::int64_t{intervalMs_.load()} * kNsPerMs;
    std::int64_t next = due + interval;
    if (++ticks > kMostTicksPerAdvance) {
      // Far behind: on to the first beat still ahead, in the same phase.
      next = due + ((untilNs - due) / interval + 1) * interval;
      metronomeNs_.compare_exchange_strong(due, next);
      break;
    }
    // The window may have moved the phase meanwhile (a tap, the mode switched off): then its
    // time stands and this one is looked at again.
    if (!metronomeNs_.compare_exchange_strong(due, next)) continue;
    if (const std::uint32_t error = SendNote(due, out); error != 0) failures_.Report(error, false);
  }
}

std::int64_t TBeatCore::NextDueNs() const {
  const std::int64_t pending = pendingNs_.load();
  const std::int64_t metronome = metronomeNs_.load();
  if (pending == 0) return metronome;
  if (metronome == 0) return pending;
  return pending < metronome ? pending : metronome;
}

// ---- TSendFailures -------------------------------------------------------------------------

void TSendFailures::SetWindow(std::uint32_t window, std::uint32_t msg) {
  window_.store(std::uint64_t{window} << 32 | msg);
}

void TSendFailures::Report(std::uint32_t code, bool isLong) const noexcept {
  const std::uint32_t what = (code & 0xFF) | (isLong ? kLongMessage : 0);
  last_.store(what, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t window = window_.load();
  if (window == 0) return;
  plat::PostMessage(static_cast<plat::HWND>(window >> 32),
                    static_cast<std::uint32_t>(window & 0xFFFFFFFF), what, 0);
}

// ---- TRelayRoute --------------------------------------------------------------------------

TRelayRoute::TRelayRoute(const std::atomic<plat::HMIDIOUT>* output, const TSendFailures& failures)
    : output_(output), failures_(failures), held_(plat::kLongestSysex) {}

void TRelayRoute::Forward(const plat::BYTE* data, std::size_t size, std::int64_t timeNs,
                          plat::RealtimeOutput& out) noexcept {
  const bool isLong = data[0] == kStatusSysex;
  const plat::HMIDIOUT handle = output_->load();
  if (handle == nullptr) {
    failures_.Report(TBeatTag::kNotOpen, isLong);
    return;
  }
  const plat::MMRESULT result = out.Send(handle, data, size, timeNs);
  if (result != plat::MMSYSERR_NOERROR) failures_.Report(result, isLong);
}

std::uint32_t TRelayRoute::OnMessage(const plat::BYTE* data, std::size_t size, std::int64_t timeNs,
                                     plat::RealtimeOutput& out) noexcept {
  if (size == 0) return 0;
  const plat::BYTE status = data[0];
  // Timing clock on a data input would fight the beat engine's clock on the output; active
  // sensing the ports filter. Real-time messages may come between a sysex's pieces.
  if (status == kStatusTimingClock || status == kStatusActiveSensing) return 0;
  if (plat::IsRealTime(status)) {
    Forward(data, size, timeNs, out);
    return 0;
  }
  const bool ends = data[size - 1] == plat::kStatusSysexEnd;
  if (status == kStatusSysex || status < 0x80) {
    if (status == kStatusSysex) {
      // A new sysex: one still held was cut short by it and is not sent.
      holding_ = false;
      if (ends) {
        Forward(data, size, timeNs, out);
        return 0;
      }
      holding_ = true;
      tooLong_ = false;
      heldSize_ = 0;
    } else if (!holding_) {
      return 0;  // the rest of a sysex whose start was not held: nothing to add it to
    }
    if (heldSize_ + size > held_.size()) {
      tooLong_ = true;
    } else {
      std::memcpy(&held_[heldSize_], data, size);
      heldSize_ += size;
    }
    if (!ends) return 0;
    holding_ = false;
    if (tooLong_) {
      // What the output says of a sysex longer than it carries; nothing of it went out.
      failures_.Report(plat::MMSYSERR_NOTSUPPORTED, true);
      return 0;
    }
    Forward(held_.data(), heldSize_, timeNs, out);
    return 0;
  }
  // Any other status ends the input's sysex: one cut short is not sent.
  holding_ = false;
  Forward(data, size, timeNs, out);
  return 0;
}

// ---- TDirectOutput ------------------------------------------------------------------------

plat::MMRESULT TDirectOutput::Send(plat::HMIDIOUT handle, const plat::BYTE* data, std::size_t size,
                                   std::int64_t dueNs) noexcept {
  if (size == 0 || size > 3) return plat::MMSYSERR_NOTSUPPORTED;
  plat::DWORD packed = 0;
  for (std::size_t i = 0; i < size; ++i) packed |= plat::DWORD{data[i]} << (8 * i);
  return plat::midiOutShortMsgAt(handle, packed, dueNs);
}

// ---- TBeatTimer ---------------------------------------------------------------------------

TBeatTimer::TBeatTimer(TBeatCore& core) : core_(core) {
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (timerFd_ < 0 || wakeFd_ < 0) return;
  core_.SetWake(&TBeatTimer::WakeThunk, this);
  thread_ = std::thread([this] { Run(); });
}

TBeatTimer::~TBeatTimer() {
  core_.SetWake(nullptr, nullptr);
  if (thread_.joinable()) {
    quit_.store(true);
    WakeThunk(this);
    thread_.join();
  }
  if (timerFd_ >= 0) close(timerFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void TBeatTimer::WakeThunk(void* self) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written =
      write(static_cast<TBeatTimer*>(self)->wakeFd_, &one, sizeof one);
}

void TBeatTimer::Run() {
  plat::RequestMidiThreadPriority();
  TDirectOutput out;
  for (;;) {
    // The steady clock is CLOCK_MONOTONIC: its due times arm the timer as they are.
    const std::int64_t due = core_.NextDueNs();
    itimerspec when{};
    if (due != 0) {
      when.it_value.tv_sec = due / 1'000'000'000;
      when.it_value.tv_nsec = due % 1'000'000'000;
      if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    }
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &when, nullptr);
    pollfd fds[2] = {{timerFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    std::uint64_t count = 0;
    if ((fds[0].revents & POLLIN) != 0) {
      [[maybe_unused]] const ssize_t got = read(timerFd_, &count, sizeof count);
    }
    if ((fds[1].revents & POLLIN) != 0) {
      [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);
    }
    if (quit_.load()) return;
    core_.Advance(SteadyNowNs() + 1, out);
  }
}
