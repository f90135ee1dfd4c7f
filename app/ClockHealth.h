// SPDX-License-Identifier: GPL-2.0-or-later
// The clock's health, reckoned from the clocks' own times (on JACK the time of each clock's
// frame, elsewhere the moment the driver callback took it): the tempo over the last beat to a
// tenth of a BPM, the jitter of the last 96 clock intervals, the dropouts and the clocks that
// came more than 1 ms early or late. Pure arithmetic with no clock of its own: the clock handler
// feeds it every clock it takes from the port, the transport messages and the program's own
// breaks in the stream; the panel shows what it reckons.
//
// The rules, as the panel states them to the user:
//  - an interval is the time from one clock to the next within one stretch of the clock; a
//    stretch ends at MIDI Stop, Continue, Start and where the program broke the stream (ports
//    reopened, stand-alone mode), so the pause there is no interval;
//  - the clock's pace is the median of the 8 intervals before a clock (of an even number of them
//    early in a stretch, the mean of the middle two): one odd interval does not move it, and it
//    follows a change of tempo within 5 clocks;
//  - a dropout is an interval of 1.5 paces or more: at least one clock is missing (one lost
//    clock makes an interval of two). It is counted and kept in the window as a mark, but left
//    out of the mean, the jitter and the tempo;
//  - a clock is off when its interval differs from the pace by more than 1 ms: it came that
//    much late or early after the clock before it (so one late clock makes two: itself, and the
//    next one, early after it; and a sudden change of tempo a few). The first intervals of a
//    stretch give the pace: clocks are judged off once it rests on 4 of them (one interval
//    alone would make a clock late and early in turn look off by twice its move);
//  - the jitter is the standard deviation (sigma) of the window's intervals, beside their
//    peak-to-peak spread;
//  - the counts start at MIDI Start (or at the first clock heard) and go on across stops.
//
// One thread at a time (the GUI thread); nothing is allocated after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class TClockHealth {
 public:
  // The intervals that the jitter and the plot look at.
  static constexpr std::size_t kWindow = 96;
  // The intervals the pace is the median of, and the fewest it must rest on before a clock is
  // judged off by it (a dropout, far off any pace, is judged from the second interval on).
  static constexpr std::size_t kPaceIntervals = 8;
  static constexpr std::size_t kPaceFirst = 4;
  // The clocks of a quarter note: the tempo is reckoned over this many intervals.
  static constexpr std::size_t kBeat = 24;
  // Late or early by more than this: off.
  static constexpr std::int64_t kOffByNs = 1'000'000;
  // An interval this many times the pace, or more, is a dropout.
  static constexpr double kDropoutRatio = 1.5;
  // Nothing heard for this many paces, and at least kShortestSilenceNs: silent.
  static constexpr int kSilentAfterIntervals = 4;
  static constexpr std::int64_t kShortestSilenceNs = 100'000'000;

  enum class TState {
    kNoClock,     // no clock since the program started or since MIDI Start
    kRunning,     // clocks coming
    kSilent,      // no clock for a while, with no Stop: a dropout in the making
    kStopped,     // MIDI Stop, and no clock since
    kStandAlone,  // the metronome beats; the clock input is not read
  };

  // One entry of the window: an interval, or the gap of a dropout.
  struct TEntry {
    std::int64_t intervalNs = 0;
    bool dropout = false;
    bool operator==(const TEntry&) const = default;
  };

  // A timing clock: `timeNs` its own time, which the figures are reckoned from; `heardNs` the
  // moment it was taken, on the clock that State's `nowNs` reads (silence is told by it, as a
  // sound card's clock may draw the clocks' own times away from it).
  void Clock(std::int64_t timeNs, std::int64_t heardNs);
  // MIDI Start: a new run; the figures and the counts start again.
  void Start();
  // MIDI Stop: the clock may pause here; the pause is no dropout.
  void Stop();
  // MIDI Continue: the clock goes on; the pause before it is no dropout.
  void Continue();
  // The program broke the stream (the ports closed and opened again): the gap is no dropout.
  void Break();
  // Stand-alone mode: the clock input is not read while it is on; the gap is no dropout.
  void SetStandAlone(bool on);

  TState State(std::int64_t nowNs) const;
  // How long no clock has been heard by nowNs; 0 before the first.
  std::int64_t SilenceNs(std::int64_t nowNs) const;

  // The tempo over the last beat's intervals (up to kBeat of them) in BPM; 0 without one.
  double TempoBpm() const;
  // The window's intervals, dropouts left out: how many, their mean, their standard deviation
  // and their peak-to-peak spread (0 without an interval).
  std::size_t Intervals() const { return intervals_; }
  double MeanIntervalNs() const { return meanNs_; }
  double JitterNs() const { return sigmaNs_; }
  std::int64_t PeakToPeakNs() const { return peakToPeakNs_; }
  // Counted since the run began.
  std::uint64_t Clocks() const { return clocks_; }
  std::uint64_t Dropouts() const { return dropouts_; }
  std::uint64_t OffClocks() const { return offClocks_; }

  // The window, oldest first (dropouts included, as their gap).
  std::size_t WindowSize() const { return size_; }
  TEntry WindowEntry(std::size_t index) const;
  // The median of the last kPaceIntervals intervals (fewer early in a run: one, or an even
  // number); 0 without one.
  // `taken` says how many it rests on.
  double PaceNs(std::size_t* taken = nullptr) const;

 private:
  void Add(TEntry entry);
  void Reckon();

  std::array<TEntry, kWindow> window_{};
  std::size_t first_ = 0;  // the oldest entry's slot
  std::size_t size_ = 0;
  std::size_t intervals_ = 0;
  double meanNs_ = 0;
  double sigmaNs_ = 0;
  std::int64_t peakToPeakNs_ = 0;
  std::uint64_t clocks_ = 0;
  std::uint64_t dropouts_ = 0;
  std::uint64_t offClocks_ = 0;
  std::int64_t lastTimeNs_ = 0;
  std::int64_t lastHeardNs_ = 0;
  bool heardAny_ = false;  // a clock since the program started (silence needs one)
  bool stretch_ = false;   // the last clock is one an interval may be taken from
  bool stopped_ = false;
  bool standAlone_ = false;
};

// What the panel shows, taken from the health at one moment: the panel draws only what it was
// last given, so the figures change only as often as the window hands them over.
struct TClockHealthFigures {
  TClockHealth::TState state = TClockHealth::TState::kNoClock;
  std::int64_t silentSeconds = 0;  // whole seconds with no clock heard
  double tempoBpm = 0;             // 0: no tempo yet
  std::size_t intervals = 0;
  double meanMs = 0;
  double jitterMs = 0;
  double peakToPeakMs = 0;
  std::uint64_t dropouts = 0;
  std::uint64_t offClocks = 0;
  // The window, oldest first: each interval less the mean, in ms; a dropout as its mark.
  std::size_t plotted = 0;
  std::array<float, TClockHealth::kWindow> deviationMs{};
  std::array<bool, TClockHealth::kWindow> dropout{};

  static TClockHealthFigures Of(const TClockHealth& health, std::int64_t nowNs);
  bool operator==(const TClockHealthFigures&) const = default;
};
