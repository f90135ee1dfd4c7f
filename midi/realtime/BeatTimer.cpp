// SPDX-License-Identifier: GPL-2.0-or-later
#include "midi/realtime/BeatTimer.h"

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
// The most metronome notes one Advance sends: a clock thread held up far longer than the
// interval skips the beats it missed rather than sending them in a burst.
constexpr int kMostTicksPerAdvance = 8;

}  // namespace

void TBeatTimer::SetStandAlone(bool on, std::int64_t nowNs) {
  if (on) {
    metronomeAsked_.store(nowNs + std::int64_t{intervalMs_.load()} * kNsPerMs);
  } else {
    metronomeAsked_.store(0);
    metronomeNs_.store(0);
  }
  standAlone_.store(on);
  Wake();
}

void TBeatTimer::Tap(std::uint32_t intervalMs, std::int64_t tapNs) {
  lastTapNs_.store(tapNs);
  if (intervalMs == 0 || intervalMs == intervalMs_.load()) return;
  intervalMs_.store(intervalMs);
  if (standAlone_.load()) metronomeAsked_.store(tapNs + std::int64_t{intervalMs} * kNsPerMs);
  Wake();
}

std::uint32_t TBeatTimer::TapAt(std::int64_t clockNs, const plat::RealtimeOutput& clock) noexcept {
  // FromSteady(s) is s less the steady clock's lead, so the lead is -FromSteady(0).
  const std::int64_t steadyNs = clockNs - clock.FromSteady(0);
  const std::int64_t before = lastTapNs_.exchange(steadyNs);
  const std::uint32_t interval =
      before == 0 ? plat::kFirstMetronomeIntervalMs
                  : static_cast<std::uint32_t>(steadyNs / kNsPerMs - before / kNsPerMs);
  if (interval == 0 || interval == intervalMs_.load()) return interval;
  intervalMs_.store(interval);
  // On the advancing clock already: no request for Advance to move, and one the window left
  // (the mode switched on) is older than this tap. Advance, should it run on another thread
  // meanwhile, finds its compare failing and looks at this time again.
  if (standAlone_.load()) {
    metronomeAsked_.store(0);
    metronomeNs_.store(clockNs + std::int64_t{interval} * kNsPerMs);
  }
  Wake();
  return interval;
}

bool TBeatTimer::ScheduleNote(std::int64_t steadyNs) {
  if (pendingNs_.load() != 0) return false;
  std::int64_t none = 0;
  if (!noteAsked_.compare_exchange_strong(none, steadyNs)) return false;
  Wake();
  return true;
}

void TBeatTimer::CancelPendingNote() {
  noteAsked_.store(0);
  pendingNs_.store(0);
}

bool TBeatTimer::Pend(std::int64_t dueNs) {
  std::int64_t none = 0;
  if (!pendingNs_.compare_exchange_strong(none, dueNs)) return false;
  Wake();
  return true;
}

std::int64_t TBeatTimer::PendingNoteNs() const {
  const std::int64_t asked = noteAsked_.load();
  return asked != 0 ? asked : pendingNs_.load();
}

std::int64_t TBeatTimer::MetronomeNextNs() const {
  if (!standAlone_.load()) return 0;
  const std::int64_t asked = metronomeAsked_.load();
  return asked != 0 ? asked : metronomeNs_.load();
}

void TBeatTimer::TakeRequests(const plat::RealtimeOutput& clock) noexcept {
  // Each request is taken back (compared and cleared) only after what it asks for stands, so
  // that a reader never sees neither; a request the window changed meanwhile stays for the
  // next call.
  if (std::int64_t asked = noteAsked_.load(); asked != 0) {
    std::int64_t none = 0;
    const std::int64_t due = clock.FromSteady(asked);
    const bool pended = pendingNs_.compare_exchange_strong(none, due);
    if (!noteAsked_.compare_exchange_strong(asked, 0) && pended) {
      // Cancelled while it was being taken: the note goes back with it.
      std::int64_t taken = due;
      pendingNs_.compare_exchange_strong(taken, 0);
    }
  }
  if (std::int64_t asked = metronomeAsked_.load(); asked != 0) {
    if (standAlone_.load()) metronomeNs_.store(clock.FromSteady(asked));
    metronomeAsked_.compare_exchange_strong(asked, 0);
  }
}

void TBeatTimer::SetWake(void (*wake)(void*), void* context) {
  wakeContext_.store(context);
  wake_.store(wake);
}

void TBeatTimer::Wake() const {
  if (auto* wake = wake_.load()) wake(wakeContext_.load());
}

void TBeatTimer::AdvanceDue(std::int64_t untilNs, plat::RealtimeOutput& out, Sink& sink,
                            bool metronome) noexcept {
  TakeRequests(out);
  if (!metronome) metronomeNs_.store(0);
  if (held_.load() > 0) return;
  std::int64_t pending = pendingNs_.load();
  if (pending != 0 && pending < untilNs && pendingNs_.compare_exchange_strong(pending, 0)) {
    sink.TimedNote(pending, TNote::kPending, out);
  }
  if (!metronome) return;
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
    sink.TimedNote(due, TNote::kMetronome, out);
  }
}

std::int64_t TBeatTimer::NextDueNs() const {
  const std::int64_t pending = pendingNs_.load();
  const std::int64_t metronome = metronomeNs_.load();
  if (pending == 0) return metronome;
  if (metronome == 0) return pending;
  return pending < metronome ? pending : metronome;
}
