// SPDX-License-Identifier: GPL-2.0-or-later
// The real-time room: no lock, allocation, wait, system call or GUI include.
//
// The Link beat source's arithmetic, with no Link or JACK in it: which beat notes fall in one
// window of time (one JACK cycle) when the beat follows a Link session, and what the leader
// forces on the session at a beat clock when the MIDI clock leads. Times are nanoseconds on the
// clock the session's times are on (Link's and JACK's: CLOCK_MONOTONIC_RAW); beats are the
// session's beats as Link gives them for the quantum in use (beatAtTime(t, quantum)), whose
// bar lines are the whole multiples of the quantum.
#pragma once

#include <cstdint>

// A session's timeline as one capture gives it: `beat` at `timeNs`, `bpm` beats a minute on
// from there, so beat(t) = beat + (t - timeNs) * bpm / 60 s. Link keeps a beat's length in
// whole microseconds, so the caller takes the beat at a time afresh in every cycle (the
// window's start) rather than keeping one from long ago.
struct TLinkTimeline {
  double bpm = 120.0;
  std::int64_t timeNs = 0;
  double beat = 0.0;

  double BeatAt(std::int64_t ns) const noexcept;
  // The time of `beat`, to the nearest nanosecond.
  std::int64_t TimeAt(double beat) const noexcept;
};

// Where beat notes fall in the session's bars for one divider and quantum: at every bar line
// and every `Step()` beats after it within the bar. The divider codes are the clock's: 1 "/4"
// every 4 beats, 2 "/2" every 2, 3 "1" every beat, 4 "*2" every half beat, 5 "*4" every quarter
// beat. Where the step divides the quantum (every step up to a beat; 2 and 4 in a bar of 4) the
// notes are simply every step; a longer step restarts at each bar line ("/2" in a bar of 3:
// beats 0 and 2 of every bar), so that every peer of the session, whose beat counts differ by
// whole bars, puts its notes on the same beats.
class TLinkGrid {
 public:
  // The longest bar the grid takes, in beats.
  static constexpr std::int32_t kLongestQuantum = 64;

  // False (and `grid` untouched) for a divider code outside 1 .. 5 or a quantum outside
  // 1 .. kLongestQuantum, so that a damaged setting keeps the grid there was.
  static bool ForDivider(std::int32_t dividerCode, std::int32_t quantum, TLinkGrid& grid) noexcept;

  double Step() const noexcept { return step_; }
  std::int32_t Quantum() const noexcept { return quantum_; }
  // The first note's beat at or after `beat`, and the first strictly after it.
  double AtOrAfter(double beat) const noexcept;
  double After(double beat) const noexcept;

 private:
  double step_ = 1.0;
  std::int32_t quantum_ = 4;
};

// Whether the session's transport lets notes through, where start/stop sync is on: a note
// whose beat falls at or after `sinceNs` goes while `playing`, one before it while not (a stop
// that Link schedules ahead still lets the notes before it go).
struct TLinkTransport {
  bool sync = false;  // off: notes whatever the transport
  bool playing = false;
  std::int64_t sinceNs = 0;

  bool Lets(std::int64_t beatNs) const noexcept {
    return !sync || (playing ? beatNs >= sinceNs : beatNs < sinceNs);
  }
};

// The notes due in consecutive windows when the beat follows a session: each note of the grid
// exactly once across windows, also where the windows do not quite meet (JACK's time estimate
// moves), where the tempo, the divider or the delay changes between them, or where the
// session renumbers its beats by whole bars (a peer starts it). What the session's phase does
// is followed: a jump forward skips the notes it passes over rather than sending them in a
// burst; a jump back sends again the notes it passes back over, unless it is shorter than half
// a step, which is a correction, not a new beat.
//
// One window at a time, on one thread: Open, then Next until it says there is no more.
class TLinkBeats {
 public:
  // A phase move forward up to this many beats still counts as the session going on (a tempo
  // change that reached us a few cycles late, a leader's correction): the note it passes over
  // goes at the window's start, late by at most this, rather than not at all.
  static constexpr double kLateNoteBeats = 1.0 / 16.0;

  struct TNote {
    std::int64_t timeNs = 0;  // when it goes: its beat's time and the delay, within the window
    double beat = 0.0;        // the grid's beat it stands for
  };

  // Opens the window [startNs, endNs) (endNs after startNs) on the timeline captured for it:
  // the notes whose beat, shifted by `delayNs` (0 .. 400 ms), falls in it.
  void Open(const TLinkTimeline& timeline, const TLinkGrid& grid, std::int64_t delayNs,
            const TLinkTransport& transport, std::int64_t startNs, std::int64_t endNs) noexcept;
  // The window's next note, in time order; false when none is left. A note that is not taken
  // before the next Open goes at that window's start, if the session has not jumped past it.
  bool Next(TNote& note) noexcept;
  // Forgets what went before: the next window starts afresh at its own beat (Link switched on,
  // the follower taking over from another beat source).
  void Reset() noexcept { started_ = false; }

 private:
  TLinkTimeline timeline_;
  TLinkGrid grid_;
  TLinkTransport transport_;
  std::int64_t delayNs_ = 0;
  std::int64_t startNs_ = 0;
  std::int64_t endNs_ = 0;
  // The next grid beat to look at, and the window's end in beats (exclusive).
  double cursor_ = 0.0;
  double endBeat_ = 0.0;
  // Kept across windows, meaningful once started_: every note before `decided_` has been
  // decided (sent, or held back by the transport); the last window reached `reach_` (its end
  // in beats, with its delay).
  double decided_ = 0.0;
  double reach_ = 0.0;
  std::int64_t lastDelayNs_ = 0;
  bool started_ = false;
};

// What the leader forces on the session at a beat clock: this beat at the clock's time, and
// this tempo.
struct TLinkForce {
  double beat = 0.0;
  double bpm = 120.0;
};

// Link's tempo range; a clock outside it is taken at the nearest end.
inline constexpr double kLinkSlowestBpm = 20.0;
inline constexpr double kLinkFastestBpm = 999.0;

// The tempo of a MIDI clock whose clocks (24 a beat) come `clockIntervalNs` apart, within Link's
// range; `otherwise` for an interval that is not a positive number.
double LinkBpmForClockInterval(double clockIntervalNs, double otherwise) noexcept;

// The leader's step at a beat clock at `clockNs`, where the session said `sessionBeat` (its
// beat at that time before the force): the session's beat there becomes the nearest whole
// multiple of the divider's beat length, so the session follows the clock without a jump, and
// its tempo the clock's. On the first beat clock after MIDI Start (`barStart`) it becomes the
// nearest bar line instead, so that the clock's Start is a bar line for the session.
TLinkForce LinkLeadForce(double sessionBeat, double sessionBpm, const TLinkGrid& grid,
                         double clockIntervalNs, bool barStart) noexcept;
