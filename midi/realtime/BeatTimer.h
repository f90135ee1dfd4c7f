// SPDX-License-Identifier: GPL-2.0-or-later
// The real-time room: no lock, allocation, wait, system call or GUI include.
//
// The beat notes that time alone sends: the one pending delayed note (a beat whose delay is
// more than immediate, and the start-up note) and the tap metronome's notes. The window asks
// (a start-up note, a tap, the mode switched on) on the steady clock; the clock's side takes
// its requests onto its own clock and, each time it advances, hands every note that fell due to
// its sink at its due time.
//
// Threads. The window's calls come from one thread (the GUI's); Pend from the clock input's
// thread; Advance from one thread at a time (the JACK cycle, or the clock thread elsewhere).
// Everything they share is atomic; a request is taken back only after what it asks for stands,
// so that a reader never sees neither.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/MidiBytes.h"
#include "platform/MidiService.h"

class TBeatTimer {
 public:
  enum class TNote { kPending, kMetronome };
  // Where the notes that fell due go, on the advancing thread.
  class Sink {
   public:
    virtual void TimedNote(std::int64_t dueNs, TNote kind, plat::RealtimeOutput& out) noexcept = 0;

   protected:
    ~Sink() = default;
  };

  // ---- the window -----------------------------------------------------------------------
  // Stand-alone mode: the metronome beats; switched on, its first note comes one interval
  // after `nowNs`.
  void SetStandAlone(bool on, std::int64_t nowNs);
  bool StandAlone() const { return standAlone_.load(); }
  // A tap at `tapNs` giving `intervalMs` (0: leave the tempo). A new interval restarts the
  // countdown at the tap; the same one keeps the phase.
  void Tap(std::uint32_t intervalMs, std::int64_t tapNs);

  // ---- an input's thread -------------------------------------------------------------------
  // A tap where an input arrives (the learned trigger), at `clockNs` on `clock`'s clock: its
  // interval is the time since the tap before (the window's or a trigger's), in whole
  // milliseconds as the tick count gives them; the first tap behaves as if the one before had
  // come the first interval earlier. Returns the interval; 0 (two taps within a millisecond)
  // changes nothing, as a new interval of 0 would stop the metronome.
  std::uint32_t TapAt(std::int64_t clockNs, const plat::RealtimeOutput& clock) noexcept;
  // A note at `steadyNs` unless one is pending already (the start-up note); false when one is.
  bool ScheduleNote(std::int64_t steadyNs);
  // Forgets a pending delayed note.
  void CancelPendingNote();
  // While held, no timed note goes; what fell due meanwhile goes when released (the
  // metronome's missed beats skipped). Holds nest.
  void Hold(bool held) {
    held_.fetch_add(held ? 1 : -1);
    if (!held) Wake();
  }

  // ---- the clock input's thread --------------------------------------------------------------
  // The delayed note of a beat, due at `dueNs` on the advancing clock; false (nothing pends)
  // while one is pending already.
  bool Pend(std::int64_t dueNs);

  // ---- the advancing thread ------------------------------------------------------------------
  // Every note due before `untilNs` (on `out`'s clock) goes to the sink, to be sent on `out`.
  // Without `metronome` (a Link session beats in its place) the metronome sends nothing and
  // keeps no phase: switched on again, it starts afresh (SetStandAlone).
  // Inline for the advance with nothing to do, which is most cycles': nothing asked or held,
  // nothing due before `untilNs`.
  void Advance(std::int64_t untilNs, plat::RealtimeOutput& out, Sink& sink,
               bool metronome = true) noexcept {
    if (noteAsked_.load() == 0 && metronomeAsked_.load() == 0 && held_.load() == 0) {
      const std::int64_t pending = pendingNs_.load();
      const std::int64_t due = metronomeNs_.load();
      const bool noteDue = pending != 0 && pending < untilNs;
      // Without the metronome, a phase left to clear is work too.
      const bool metronomeDue = metronome ? due != 0 && due < untilNs : due != 0;
      if (!noteDue && !metronomeDue) return;
    }
    AdvanceDue(untilNs, out, sink, metronome);
  }
  // Whether the timed notes are held (see Hold).
  bool Held() const { return held_.load() > 0; }
  // The earliest moment Advance has something to send; 0 when nothing waits.
  std::int64_t NextDueNs() const;
  // Called when something new waits, so that a clock thread looks again (never on JACK). Set
  // before the first request.
  void SetWake(void (*wake)(void*), void* context);

  // ---- what the window shows (any thread) -----------------------------------------------------
  // When the pending note goes (0: none), on the advancing clock.
  std::int64_t PendingNoteNs() const;
  // When the metronome's next note goes; 0 while it is off.
  std::int64_t MetronomeNextNs() const;
  std::uint32_t MetronomeInterval() const { return intervalMs_.load(); }

 private:
  // Advance's work when there is some.
  void AdvanceDue(std::int64_t untilNs, plat::RealtimeOutput& out, Sink& sink,
                  bool metronome) noexcept;
  // What the window asked on the steady clock, moved onto the advancing clock.
  void TakeRequests(const plat::RealtimeOutput& clock) noexcept;
  void Wake() const;

  std::atomic<bool> standAlone_{false};
  std::atomic<int> held_{0};
  std::atomic<std::uint32_t> intervalMs_{plat::kFirstMetronomeIntervalMs};
  // Due times on the advancing clock, 0 for none.
  std::atomic<std::int64_t> pendingNs_{0};
  std::atomic<std::int64_t> metronomeNs_{0};
  // The window's requests on the steady clock (0: none): a note (the start-up note), the
  // metronome's next note (a tap, the mode switched on).
  std::atomic<std::int64_t> noteAsked_{0};
  std::atomic<std::int64_t> metronomeAsked_{0};
  // The last tap, on the steady clock (0: none yet).
  std::atomic<std::int64_t> lastTapNs_{0};
  std::atomic<void (*)(void*)> wake_{nullptr};
  std::atomic<void*> wakeContext_{nullptr};
};
