// SPDX-License-Identifier: GPL-2.0-or-later
// The real-time room: no lock, allocation, wait, system call or GUI include.
//
// The beat engine's decisions, made where the clock arrives: counting the clock input, MIDI
// Start, the divider applied at the beat, RESYNC, the delay with its one pending note, the
// timed notes (the start-up note and the tap metronome, TBeatTimer) and the Link beat source
// (TLinkSource: a session followed in the metronome's place, or led by the clock). The window
// sets and commands; the core decides and sends:
//  - on JACK inside the process cycle (the MIDI service calls it: see midiInSetRealtime and
//    midiSetRealtimeClock), the beat note written at its clock's own frame;
//  - elsewhere on the input's driver thread, the timed notes from a clock thread
//    (plat::ClockThread).
//
// Threads. OnMessage runs on one thread at a time (the clock input's), Advance on one thread at
// a time (the cycle's or the clock thread's); the two may be different threads. Their shared
// state is atomic: the timed notes, the settings the window writes. The counting is
// OnMessage's own.
//
// What the window shows comes back in each clock-input message's tag (see TBeatTag), which the
// port's ring carries to the clock handler with the message, and through TRoomNotices.
#pragma once

#include <atomic>
#include <cstdint>

#include "midi/realtime/BeatTimer.h"
#include "midi/realtime/LinkSource.h"
#include "midi/realtime/Notices.h"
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
  static constexpr std::uint32_t kNotOpen = kSendNotOpen;

  std::int32_t counter = 0;  // the count after the message, before a beat's last clock wraps it
  std::int32_t clocksPerBeat = 24;
  bool decided = false;
  bool noteSent = false;
  bool delayed = false;
  bool discarded = false;
  std::uint32_t error = 0;  // 0: none

  static TBeatTag Decode(std::uint32_t tag);
  // Inline: the core tags every message of its input.
  std::uint32_t Encode() const {
    std::uint32_t tag = static_cast<std::uint32_t>(counter) & 0xFF;
    tag |= (static_cast<std::uint32_t>(clocksPerBeat) & 0xFF) << 8;
    tag |= (error & 0xFF) << 16;
    if (decided) tag |= kDecided;
    if (noteSent) tag |= kNoteSent;
    if (delayed) tag |= kDelayed;
    if (discarded) tag |= kDiscarded;
    return tag;
  }
};

class TBeatCore final : public plat::RealtimeInput,
                        public plat::ScheduledClock,
                        private TBeatTimer::Sink,
                        private TLinkSource::Sink {
 public:
  // A delay up to this many milliseconds still counts as none: the note goes with the clock.
  static constexpr std::int32_t kLongestImmediateDelay = 10;

  // `output` is where beat notes go: the output port's open handle, null while it is closed.
  // `notices` hears what the window must show; it outlives the core.
  TBeatCore(const std::atomic<plat::HMIDIOUT>* output, TRoomNotices& notices);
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
  void SetStandAlone(bool on, std::int64_t nowNs) { timer_.SetStandAlone(on, nowNs); }
  bool StandAlone() const { return timer_.StandAlone(); }
  // Sets the count while no clock can arrive (start-up).
  void ResetCount(std::int32_t counter, std::int32_t clocksPerBeat);

  // ---- the window: commands -----------------------------------------------------------------
  // RESYNC: the next clock counts as the second of a beat, as if a beat clock came now. The
  // caller sends RESYNC's note itself, at once.
  void Resync() { resync_.store(true); }
  // The metronome's tap, the start-up note, the pending note and the hold: see TBeatTimer.
  // While a Link session is followed, a tap's interval is the session's tempo.
  void Tap(std::uint32_t intervalMs, std::int64_t tapNs);
  bool ScheduleNote(std::int64_t steadyNs) { return timer_.ScheduleNote(steadyNs); }
  void CancelPendingNote() { timer_.CancelPendingNote(); }
  // While held, no timed note goes (nor a followed session's): the window holds them while it
  // closes and opens the ports, where they would find no output. See TTimedNotesHeld.
  void HoldTimedNotes(bool held) { timer_.Hold(held); }
  // The Link beat source: the window sets its session, its role and its settings there.
  TLinkSource& Link() { return link_; }
  const TLinkSource& Link() const { return link_; }
  // A Link session beats in the metronome's place.
  bool FollowingLink() const { return link_.Following(timer_.StandAlone()); }

  // ---- the real-time side ------------------------------------------------------------------
  // The learned RESYNC trigger came at `timeNs` on `out`'s clock, on any input's thread (see
  // TTriggerRoute): RESYNC (the beat note at once, and the next clock counts as the beat's
  // second), or in stand-alone mode a tap, its note at once.
  void OnTrigger(std::int64_t timeNs, plat::RealtimeOutput& out) noexcept;
  std::uint32_t OnMessage(const plat::BYTE* data, std::size_t size, std::int64_t timeNs,
                          plat::RealtimeOutput& out) noexcept override;
  void Advance(std::int64_t untilNs, plat::RealtimeOutput& out) noexcept override;
  std::int64_t NextDueNs() const override;
  void SetWake(void (*wake)(void*), void* context) override {
    timer_.SetWake(wake, context);
    link_.SetWake(wake, context);
  }

  // ---- what the window shows (any thread) --------------------------------------------------
  // When the pending note goes (0: none), on the handler's clock (see
  // RealtimeOutput::FromSteady: the steady clock but on JACK).
  std::int64_t PendingNoteNs() const { return timer_.PendingNoteNs(); }
  bool MetronomeOn() const { return timer_.StandAlone(); }
  // When the metronome's next note goes, on the same clock; 0 while it is off.
  std::int64_t MetronomeNextNs() const { return timer_.MetronomeNextNs(); }
  std::uint32_t MetronomeInterval() const { return timer_.MetronomeInterval(); }
  std::uint64_t NotesSent() const { return notesSent_.load(std::memory_order_relaxed); }

 private:
  // 0, or the failed send's code for the tag (kNotOpen without an output).
  std::uint32_t SendNote(std::int64_t dueNs, plat::RealtimeOutput& out) noexcept;
  // TBeatTimer::Sink and TLinkSource::Sink, during Advance.
  void TimedNote(std::int64_t dueNs, TBeatTimer::TNote kind,
                 plat::RealtimeOutput& out) noexcept override;
  void LinkNote(std::int64_t dueNs, plat::RealtimeOutput& out) noexcept override;
  // A tap's interval as the session's tempo.
  void TapTempo(std::uint32_t intervalMs) noexcept;

  const std::atomic<plat::HMIDIOUT>* output_;
  TRoomNotices& notices_;
  TBeatTimer timer_;
  TLinkSource link_;
  // OnMessage's own.
  std::int32_t counter_ = 0;
  std::int32_t clocksPerBeat_ = 24;
  // For the leader: the last beat clock's time (0: none since MIDI Start or Stop), the clocks
  // since, and whether the next beat clock is the first after MIDI Start. The clock's tempo is
  // measured on Link's clock, the one the session's tempo is on: a sound card's frames (and the
  // cycle's clock that counts them at the nominal rate) may run a little away from it.
  std::int64_t lastBeatClockNs_ = 0;
  // The first beat clock since leading began (or MIDI Start or Stop), on the input's clock and
  // on Link's: the span the two clocks' rate is measured over (0: none yet).
  std::int64_t rateFromNs_ = 0;
  std::int64_t rateFromLinkNs_ = 0;
  std::int32_t clocksSinceBeat_ = 0;
  bool barStartNext_ = false;
  // Written by the window.
  std::atomic<std::int32_t> dividerCode_{3};
  std::atomic<std::int32_t> delayMs_{0};
  std::atomic<std::uint32_t> note_{0x7F4090};
  std::atomic<bool> resync_{false};
  std::atomic<std::uint64_t> notesSent_{0};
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
