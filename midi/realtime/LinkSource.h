// SPDX-License-Identifier: GPL-2.0-or-later
// The real-time room: no lock, allocation, wait, system call or GUI include.
//
// The Link beat source: the beat core's third source of beats beside the MIDI clock and the tap
// metronome. While Link is on it stands in one of two roles:
//  - follow ("Stand alone !" on): the session replaces the metronome's timer. Each time the room
//    advances, the session is captured at the start of the span advanced over and the beat
//    notes whose beats fall in it (TLinkBeats: the divider on the quantum's bars, the delay
//    after them, start/stop sync) go to the sink at their beats' times; a tap's tempo becomes
//    the session's;
//  - lead ("Clock leads Link" on, "Stand alone !" off): the MIDI clock drives the beat note as
//    it always does, and at each beat clock the session's beat is forced at that clock's time
//    with the clock's tempo (LinkLeadForce); with start/stop sync, MIDI Start and Stop start
//    and stop the session.
// With Link on and neither role, the source does nothing: the program is in the session, and
// the window shows it, but changes nothing in it.
//
// Threads. The session (TLinkSession) is called only from Advance, on the one thread the room
// advances on (the JACK process thread, or the clock thread where the MIDI service has no
// cycle): Link's audio-thread calls allow one thread. The clock input's thread (the JACK cycle
// too, or an input's driver thread) hands the leader's beat clocks and transport over in
// atomics, which the next Advance applies (on JACK in the same cycle). The window sets the rest
// (atomics) from the GUI thread; before it ends a session it has replaced, it waits (on its own
// thread) until InSession() says the room has left it.
#pragma once

#include <atomic>
#include <cstdint>

#include "midi/realtime/LinkBeats.h"
#include "platform/MidiService.h"

// One capture of the session, at one time, for one quantum.
struct TLinkCapture {
  double bpm = 120.0;
  double beat = 0.0;  // the session's beat at the capture's time
  bool playing = false;
  std::int64_t playingSinceNs = 0;  // when the transport last started or stopped
};

// The session, as the room calls it. Times are nanoseconds on Link's clock (CLOCK_MONOTONIC_RAW;
// see RealtimeOutput::ToLinkNs). Every call runs on the room's advancing thread alone and must
// never allocate, lock or wait (Link's captureAudioSessionState and commitAudioSessionState).
class TLinkSession {
 public:
  virtual TLinkCapture Capture(std::int64_t atNs, double quantum) noexcept = 0;
  // The leader's step: `beat` at `atNs` and the tempo `bpm` from there, whatever any peer says
  // (Link's forceBeatAtTime, kept for bridging an external clock).
  virtual void Force(double beat, double bpm, std::int64_t atNs, double quantum) noexcept = 0;
  // The tempo from `atNs` on, the beat there kept.
  virtual void SetTempo(double bpm, std::int64_t atNs) noexcept = 0;
  // The transport starts or stops at `atNs`.
  virtual void SetPlaying(bool playing, std::int64_t atNs) noexcept = 0;

 protected:
  ~TLinkSession() = default;
};

class TLinkSource {
 public:
  // Where the notes of the follower go, on the advancing thread, each due at `dueNs` on `out`'s
  // clock.
  class Sink {
   public:
    virtual void LinkNote(std::int64_t dueNs, plat::RealtimeOutput& out) noexcept = 0;

   protected:
    ~Sink() = default;
  };

  // Where the advancing thread is not a cycle (the clock thread), it looks at the session at
  // least this often while following, so that a peer's tempo change is met within this (and
  // Link's broadcast) rather than at the beat it moved.
  static constexpr std::int64_t kFollowLookNs = 5'000'000;
  // A span longer than this (a clock thread held up) is cut to its end: the beats it slept
  // through are skipped, not sent in a burst.
  static constexpr std::int64_t kLongestSpanNs = 50'000'000;

  // ---- the window (GUI thread) ---------------------------------------------------------------
  // The session the program is in (nullptr: Link off). The one it replaces may still be in use
  // until InSession() is false.
  void SetSession(TLinkSession* session);
  bool HasSession() const { return session_.load() != nullptr; }
  // The room is in a call to a session. Once a session has been replaced, the first false
  // means it is not called again.
  bool InSession() const { return inSession_.load(); }
  // "Clock leads Link".
  void SetLead(bool on) { lead_.store(on); }
  bool Lead() const { return lead_.load(); }
  // Beats to a bar, 1 .. TLinkGrid::kLongestQuantum; false (and the quantum kept) otherwise.
  bool SetQuantum(std::int32_t quantum);
  std::int32_t Quantum() const { return quantum_.load(); }
  // Start/stop sync: the follower's notes only while the session plays; the leader's MIDI
  // Start and Stop start and stop it.
  void SetStartStopSync(bool on) { startStopSync_.store(on); }
  bool StartStopSync() const { return startStopSync_.load(); }

  // ---- any thread ------------------------------------------------------------------------------
  // A tap's tempo, while following: the session takes it at the next advance. 0 or less
  // changes nothing.
  void RequestTempo(double bpm) noexcept;
  // Whether the source follows (or leads) with the metronome in this mode.
  bool Following(bool standAlone) const noexcept { return standAlone && HasSession(); }
  bool Leading(bool standAlone) const noexcept {
    return !standAlone && lead_.load() && HasSession();
  }

  // ---- the clock input's thread (one at a time) ------------------------------------------------
  // A beat clock at `timeNs` on the input's clock, `clockIntervalNs` the clocks' interval over
  // the last beat (0: not known, the session's tempo stays), `barStart` the first beat clock
  // after MIDI Start. Taken only while leading.
  void BeatClock(std::int64_t timeNs, double clockIntervalNs, bool barStart,
                 bool standAlone) noexcept;
  // MIDI Start or Continue (playing), Stop (not), at `timeNs`. Taken only while leading.
  void Transport(bool playing, std::int64_t timeNs, bool standAlone) noexcept;

  // ---- the advancing thread (one at a time) ----------------------------------------------------
  // The span from the last advance to `untilNs` (on `out`'s clock): following, each beat note
  // in it to the sink; leading, what the clock input handed over forced on the session.
  // `dividerCode` and `delayNs` are the core's.
  void Advance(std::int64_t untilNs, bool standAlone, std::int32_t dividerCode,
               std::int64_t delayNs, plat::RealtimeOutput& out, Sink& sink) noexcept;
  // While following on a clock thread: the next beat note's time, or the next look at the
  // session, whichever is first, on the advancing clock; 0 otherwise.
  std::int64_t NextDueNs() const { return nextDueNs_.load(); }
  // Called when something new waits (a beat clock to force, a session to follow), so that a
  // clock thread advances (never needed on JACK). Set before the first.
  void SetWake(void (*wake)(void*), void* context);

 private:
  enum class TRole { kNone, kFollow, kLead };

  void Wake() const;
  void Follow(TLinkSession& session, std::int64_t startNs, std::int64_t untilNs,
              std::int32_t dividerCode, std::int64_t delayNs, plat::RealtimeOutput& out,
              Sink& sink) noexcept;
  void Lead(TLinkSession& session, std::int32_t dividerCode, plat::RealtimeOutput& out) noexcept;

  // Set by the window.
  std::atomic<TLinkSession*> session_{nullptr};
  std::atomic<std::uint64_t> generation_{0};  // one more for every session set
  std::atomic<bool> inSession_{false};        // the room is in a call to the session
  std::atomic<bool> lead_{false};
  std::atomic<std::int32_t> quantum_{4};
  std::atomic<bool> startStopSync_{false};
  std::atomic<double> tempoAsked_{0.0};
  std::atomic<void (*)(void*)> wake_{nullptr};
  std::atomic<void*> wakeContext_{nullptr};

  // Handed over by the clock input's thread, each behind a sequence number that is odd while it
  // is being written: the latest beat clock and the latest transport message.
  std::atomic<std::uint32_t> clockSeq_{0};
  std::atomic<std::int64_t> clockNs_{0};
  std::atomic<double> clockIntervalNs_{0.0};
  std::atomic<bool> clockBarStart_{false};
  std::atomic<std::uint32_t> transportSeq_{0};
  std::atomic<std::int64_t> transportNs_{0};
  std::atomic<bool> transportPlaying_{false};

  // The advancing thread's own, while it holds `advancing_`.
  std::atomic<bool> advancing_{false};
  std::atomic<std::int64_t> nextDueNs_{0};
  TRole role_ = TRole::kNone;
  std::uint64_t seenGeneration_ = 0;
  std::int64_t lastUntilNs_ = 0;
  std::uint32_t takenClockSeq_ = 0;
  std::uint32_t takenTransportSeq_ = 0;
  TLinkGrid grid_;
  TLinkBeats beats_;
};
