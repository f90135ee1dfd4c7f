// SPDX-License-Identifier: GPL-2.0-or-later
// The beat engine's decisions, made where the clock arrives: counting the clock input, MIDI
// Start, the divider applied at the beat, RESYNC, the delay with its one pending note, the
// start-up note and the tap metronome. The window sets and commands; the core decides and
// sends. It never allocates, locks or waits, so it runs on a real-time thread:
//  - on JACK inside the process cycle (the MIDI service calls it: see midiInSetRealtime and
//    midiSetRealtimeClock), the beat note written at its clock's own frame;
//  - elsewhere on the input's driver thread, the delayed note and the metronome from a timer
//    thread of its own (TBeatTimer).
//
// Threads. OnMessage runs on one thread at a time (the clock input's), Advance on one thread at
// a time (the cycle's or the timer's); the two may be different threads. Their shared state is
// atomic: the pending delayed note, the metronome's next note, the settings the window writes.
// The counting is OnMessage's own.
//
// What the window shows comes back in each clock-input message's tag (see TBeatTag), which the
// port's ring carries to the clock handler with the message, and in the counters below.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/MidiBytes.h"
#include "platform/MidiService.h"

// Clocks per beat for a divider code: 1 -> 96, 2 -> 48, 3 -> 24, 4 -> 12, 5 -> 6; any other
// code gives `current`, so a damaged setting keeps the beat length it had.
std::int32_t ClocksForDivider(std::int32_t code, std::int32_t current);

// What the core decided for one message of the clock input.
struct TBeatTag {
  static constexpr std::uint32_t kDecided = 1u << 31;    // the core saw the message
  static constexpr std::uint32_t kNoteSent = 1u << 30;   // a beat note went out with it
  static constexpr std::uint32_t kDelayed = 1u << 29;    // a delayed note waits for its time
  static constexpr std::uint32_t kDiscarded = 1u << 28;  // stand-alone: thrown away unseen
  // A send that failed leaves its result code here; kNotOpen when no output was open.
  static constexpr std::uint32_t kNotOpen = 0xFF;

  std::int32_t counter = 0;  // the count after the message, before a beat's last clock wraps it
  std::int32_t clocksPerBeat = 24;
  bool decided = false;
  bool noteSent = false;
  bool delayed = false;
  bool discarded = false;
  std::uint32_t error = 0;  // 0: none

  static TBeatTag Decode(std::uint32_t tag);
  std::uint32_t Encode() const;
};

// Where a real-time sender tells the window of a send that failed: posted to `window` as `msg`,
// wParam the result code (TBeatTag::kNotOpen when no output was open) with kLongMessage set
// for a system-exclusive message. Any thread; a post is a system call, made on failures only.
class TSendFailures {
 public:
  static constexpr std::uint32_t kLongMessage = 0x100;
  void SetWindow(std::uint32_t window, std::uint32_t msg);
  void Report(std::uint32_t code, bool isLong) const noexcept;
  // Failures reported so far, and the last one's wParam (0: none yet).
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  std::uint32_t Last() const { return last_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> window_{0};
  mutable std::atomic<std::uint64_t> count_{0};
  mutable std::atomic<std::uint32_t> last_{0};
};

class TBeatCore final : public plat::RealtimeInput, public plat::RealtimeClock {
 public:
  // A delay up to this many milliseconds still counts as none: the note goes with the clock.
  static constexpr std::int32_t kLongestImmediateDelay = 10;

  // `output` is where beat notes go: the output port's open handle, null while it is closed.
  explicit TBeatCore(const std::atomic<plat::HMIDIOUT>* output);
  TBeatCore(const TBeatCore&) = delete;
  TBeatCore& operator=(const TBeatCore&) = delete;

  // ---- the window (any thread): settings, read when they apply ----------------------------
  // The divider code (see ClocksForDivider), taken at the next beat clock.
  void SetDividerCode(std::int32_t code) { dividerCode_.store(code); }
  std::int32_t DividerCode() const { return dividerCode_.load(); }
  void SetDelay(std::int32_t ms) { delayMs_.store(ms); }
  std::int32_t Delay() const { return delayMs_.load(); }
  // The beat note: channel (masked to its low four bits when sent), pitch, velocity.
  void SetNote(std::int32_t channel, std::int32_t pitch, std::int32_t velocity);
  std::uint32_t NoteMessage() const { return note_.load(); }
  // Stand-alone mode: the clock input is thrown away and the metronome beats; switched on, its
  // first note comes one interval after `nowNs`.
  void SetStandAlone(bool on, std::int64_t nowNs);
  bool StandAlone() const { return standAlone_.load(); }
  // Sets the count while no clock can arrive (start-up).
  void ResetCount(std::int32_t counter, std::int32_t clocksPerBeat);

  // ---- the window: commands -----------------------------------------------------------------
  // RESYNC: the next clock counts as the second of a beat, as if a beat clock came now. The
  // caller sends RESYNC's note itself, at once.
  void Resync() { resync_.store(true); }
  // A tap of the metronome at `tapNs` giving `intervalMs` (0: leave the tempo). A new interval
  // restarts the countdown at the tap; the same one keeps the phase. The tap's own note is the
  // caller's.
  void Tap(std::uint32_t intervalMs, std::int64_t tapNs);
  // A beat note at `steadyNs` (the steady clock's time) unless one is pending already (the
  // start-up note); false when one is.
  bool ScheduleNote(std::int64_t steadyNs);
  // Forgets a pending delayed note.
  void CancelPendingNote();
  // While held, no timed note goes (the pending note, the start-up note, the metronome): the
  // window holds them while it closes and opens the ports, where they would find no output.
  // What fell due meanwhile goes when released (the metronome's missed beats skipped). Holds
  // nest; see TTimedNotesHeld.
  void HoldTimedNotes(bool held) {
    held_.fetch_add(held ? 1 : -1);
    if (!held) Wake();
  }

  // ---- the real-time side ------------------------------------------------------------------
  std::uint32_t OnMessage(const plat::BYTE* data, std::size_t size, std::int64_t timeNs,
                          plat::RealtimeOutput& out) noexcept override;
  void Advance(std::int64_t untilNs, plat::RealtimeOutput& out) noexcept override;
  // The earliest moment Advance has something to send; 0 when nothing waits.
  std::int64_t NextDueNs() const;
  // Called when something new waits (a delayed note, the metronome's phase), so that a timer
  // thread looks again; never on JACK. Set before the first message.
  void SetWake(void (*wake)(void*), void* context);

  // ---- what the window shows (any thread) --------------------------------------------------
  // When the pending note goes (0: none), on the handler's clock (see
  // RealtimeOutput::FromSteady: the steady clock but on JACK).
  std::int64_t PendingNoteNs() const;
  bool MetronomeOn() const { return standAlone_.load(); }
  // When the metronome's next note goes, on the same clock; 0 while it is off.
  std::int64_t MetronomeNextNs() const;
  std::uint32_t MetronomeInterval() const { return intervalMs_.load(); }
  std::uint64_t NotesSent() const { return notesSent_.load(std::memory_order_relaxed); }
  // Where Advance reports a failed send of a delayed, start-up or metronome note.
  TSendFailures& Failures() { return failures_; }

 private:
  std::uint32_t SendNote(std::int64_t dueNs, plat::RealtimeOutput& out) noexcept;
  bool Pend(std::int64_t dueNs);
  // What the window asked on the steady clock, moved onto the handler's clock.
  void TakeRequests(plat::RealtimeOutput& out) noexcept;
  void Wake() const;

  const std::atomic<plat::HMIDIOUT>* output_;
  // OnMessage's own.
  std::int32_t counter_ = 0;
  std::int32_t clocksPerBeat_ = 24;
  // Written by the window.
  std::atomic<std::int32_t> dividerCode_{3};
  std::atomic<std::int32_t> delayMs_{0};
  std::atomic<std::uint32_t> note_{0x7F4090};
  std::atomic<bool> standAlone_{false};
  std::atomic<bool> resync_{false};
  std::atomic<int> held_{0};
  std::atomic<std::uint32_t> intervalMs_{plat::kFirstMetronomeIntervalMs};
  // Shared by the two sides: due times on the steady clock, 0 for none.
  std::atomic<std::int64_t> pendingNs_{0};
  std::atomic<std::int64_t> metronomeNs_{0};
  // The window's requests on the steady clock, for Advance to take (0: none): a note (the
  // start-up note), the metronome's next note (a tap, the mode switched on).
  std::atomic<std::int64_t> noteAsked_{0};
  std::atomic<std::int64_t> metronomeAsked_{0};
  std::atomic<std::uint64_t> notesSent_{0};
  TSendFailures failures_;
  std::atomic<void (*)(void*)> wake_{nullptr};
  std::atomic<void*> wakeContext_{nullptr};
};

// Holds the core's timed notes for the scope's life (see TBeatCore::HoldTimedNotes).
class TTimedNotesHeld {
 public:
  explicit TTimedNotesHeld(TBeatCore& core) : core_(core) { core_.HoldTimedNotes(true); }
  ~TTimedNotesHeld() { core_.HoldTimedNotes(false); }
  TTimedNotesHeld(const TTimedNotesHeld&) = delete;
  TTimedNotesHeld& operator=(const TTimedNotesHeld&) = delete;

 private:
  TBeatCore& core_;
};

// The relay of a data input where it arrives (JACK): everything but timing clock and active
// sensing goes on to the beat note's output at its own time. A system-exclusive message that
// comes in pieces is held until its end and sent whole, so that nothing (a beat note, the other
// input) lands inside it; one cut short by another status is dropped, as the output drops it.
class TRelayRoute final : public plat::RealtimeInput {
 public:
  TRelayRoute(const std::atomic<plat::HMIDIOUT>* output, const TSendFailures& failures);
  std::uint32_t OnMessage(const plat::BYTE* data, std::size_t size, std::int64_t timeNs,
                          plat::RealtimeOutput& out) noexcept override;

 private:
  void Forward(const plat::BYTE* data, std::size_t size, std::int64_t timeNs,
               plat::RealtimeOutput& out) noexcept;

  const std::atomic<plat::HMIDIOUT>* output_;
  const TSendFailures& failures_;
  // The sysex being held (OnMessage's own): its bytes so far, whether one is, and whether it
  // outgrew the buffer (then it is refused at its end, nothing of it sent).
  std::vector<plat::BYTE> held_;
  std::size_t heldSize_ = 0;
  bool holding_ = false;
  bool tooLong_ = false;
};

// Sends through the MIDI service's plain calls, at once: what a handler sends where the
// service does not run it in a cycle of its own. Short messages only.
class TDirectOutput final : public plat::RealtimeOutput {
 public:
  plat::MMRESULT Send(plat::HMIDIOUT handle, const plat::BYTE* data, std::size_t size,
                      std::int64_t dueNs) noexcept override;
};

// The core's timer where the MIDI service has no cycle: a thread of its own (real-time
// priority where granted) that sleeps on an absolute timer until the core's next due time,
// and wakes early when the core says something new waits.
class TBeatTimer {
 public:
  explicit TBeatTimer(TBeatCore& core);
  ~TBeatTimer();
  TBeatTimer(const TBeatTimer&) = delete;
  TBeatTimer& operator=(const TBeatTimer&) = delete;
  // False when the system gave no timer: the core's timed notes then never go.
  bool Running() const { return thread_.joinable(); }

 private:
  static void WakeThunk(void* self);
  void Run();

  TBeatCore& core_;
  int timerFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// The steady clock's now, in ns since its epoch.
std::int64_t SteadyNowNs();
