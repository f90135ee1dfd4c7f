// SPDX-License-Identifier: GPL-2.0-or-later
// The JACK backend's clocks: the steady clock against JACK's (one bracketed reading), the
// cycle's own clock (frames counted at the nominal rate from the client's first cycle), and the
// frame of a due time.
//
// Threads. A CycleClock is the process thread's own, but for Restart, which the caller makes
// while no cycle runs (before a new client is activated, whose process thread starts after it).
// CycleTimes lives inside one cycle. DueFrame runs on the caller's thread and asks the server.
// ReadClockOffset runs on any thread; none of these allocates, locks or waits.
#pragma once

#include <jack/jack.h>

#include <cstdint>

#include "platform/Kernel.h"

namespace plat::jack {

// The steady clock minus JACK's, from JACK's clock read between two steady readings.
struct ClockOffset {
  std::int64_t steadyMinusJackNs = 0;
  // The two steady readings were close enough (4 us) to place JACK's reading to within a
  // fraction of a frame; a reading the thread was preempted in the middle of is off by as much.
  bool tight = false;
};
// Up to `attempts` readings, the first tight one; else the last.
ClockOffset ReadClockOffset(int attempts) noexcept;

// One cycle's times on the cycle's clock, and the steady clock's beside it.
class CycleTimes {
 public:
  CycleTimes(jack_nframes_t first, std::int64_t firstNs, std::int64_t steadyFirstNs,
             jack_nframes_t rate) noexcept;

  jack_nframes_t First() const noexcept { return first_; }
  // The time of a frame (before or after the cycle's first) and of an offset in the cycle.
  // Inline, as the cycle reckons them for every event, without a call into the maths library.
  std::int64_t TimeOfFrame(jack_nframes_t frame) const noexcept {
    return firstNs_ +
           Nearest(static_cast<double>(static_cast<std::int32_t>(frame - first_)) * nsPerFrame_);
  }
  // Offsets are not negative: rounding half up is rounding to the nearest.
  std::int64_t TimeOfOffset(jack_nframes_t offset) const noexcept {
    return firstNs_ + static_cast<std::int64_t>(static_cast<double>(offset) * nsPerFrame_ + 0.5);
  }
  // The steady clock's time of the frame at `offset`: JACK's time of the first frame, and the
  // nominal rate from there.
  std::int64_t SteadyTimeOfOffset(jack_nframes_t offset) const noexcept {
    return TimeOfOffset(offset) + steadyAhead_;
  }
  // The steady clock's time of a time on the cycle's clock.
  std::int64_t ToSteady(std::int64_t cycleNs) const noexcept { return cycleNs + steadyAhead_; }
  // A steady-clock time (a tap) on the cycle's clock.
  std::int64_t FromSteady(std::int64_t steadyNs) const noexcept { return steadyNs - steadyAhead_; }
  // The frame of a due time on the cycle's clock, the nearest; a time already past, or 0, is the
  // cycle's first frame.
  jack_nframes_t FrameOf(std::int64_t dueNs) const noexcept {
    std::int64_t offset = 0;
    if (dueNs > firstNs_) {
      offset =
          static_cast<std::int64_t>(static_cast<double>(dueNs - firstNs_) * framesPerNs_ + 0.5);
    }
    return static_cast<jack_nframes_t>(first_ + static_cast<std::uint32_t>(offset));
  }

  // The cycle as jack_get_cycle_times gives it on JACK's own clock, which is Ableton Link's
  // (CLOCK_MONOTONIC_RAW): frame `frame` at `usecs`, the next cycle's first at `nextUsecs`,
  // `frames` frames later. Until set, Link's clock is taken as the steady clock's moved by
  // the two clocks' distance read now.
  void SetLinkTimes(jack_nframes_t frame, jack_time_t usecs, jack_time_t nextUsecs,
                    jack_nframes_t frames) noexcept;
  // A time on the cycle's clock on Link's, and back, through the frame it falls on: a Link
  // time (a beat's) lands on the frame a JACK client with Link puts it at,
  //   frame = (time - usecs) * frames / (nextUsecs - usecs),
  // and that frame's time on the cycle's clock is what the cycle writes there.
  std::int64_t ToLinkNs(std::int64_t ns) const noexcept;
  std::int64_t FromLinkNs(std::int64_t linkNs) const noexcept;

 private:
  // The nearest integer, half away from zero, as llround gives it for the times of a cycle.
  static std::int64_t Nearest(double value) noexcept {
    return value >= 0.0 ? static_cast<std::int64_t>(value + 0.5)
                        : -static_cast<std::int64_t>(-value + 0.5);
  }

  jack_nframes_t first_;
  std::int64_t firstNs_;
  std::int64_t steadyAhead_;  // the steady clock's time minus the cycle clock's
  double nsPerFrame_;
  double framesPerNs_;
  // Link's time of the first frame, and of a frame, by JACK's reckoning of this cycle.
  bool linkKnown_ = false;
  double linkFirstNs_ = 0.0;
  double linkNsPerFrame_ = 0.0;
};

// `frames` frames at the nominal `rate` (> 0), in ns, the nearest (half up): exact for any count
// a client reaches, in integers, so that a cycle's time costs no call into the C library.
std::int64_t NominalNs(std::uint64_t frames, jack_nframes_t rate) noexcept;

// The cycle's own clock. Times made from frames map back to the same frames in any later cycle,
// so a delayed note lands exactly its delay's frames after its clock and the metronome's notes
// exactly their interval's frames apart, whatever a sound card's clock does against the steady
// clock.
class CycleClock {
 public:
  // A new client at `rate`: the next cycle is the clock's first.
  void Restart(jack_nframes_t rate) noexcept;
  jack_nframes_t Rate() const noexcept { return rate_; }

  // The process thread, once at the start of each cycle of `frames` frames: the cycle's times,
  // from one reading of JACK's cycle times (Link's among them). The first frame's steady time
  // is JACK's time of it, moved by the clocks' distance; the distance read last with a tight
  // bracket stands (see ClockOffset), read again about once a second. The cycle clock counts
  // the frames at the nominal rate from the first cycle's first frame, whose time is its steady
  // time.
  CycleTimes Begin(jack_client_t* client, jack_nframes_t frames) noexcept;

 private:
  jack_nframes_t rate_ = 48000;
  std::int64_t offsetNs_ = 0;  // the steady clock minus JACK's
  bool offsetKnown_ = false;
  bool offsetDue_ = true;           // the distance is to be read in the next cycle
  jack_nframes_t offsetFrame_ = 0;  // the first frame of the cycle it was read in last
  bool anchored_ = false;
  std::uint64_t framesCounted_ = 0;
  jack_nframes_t lastFirst_ = 0;
  std::int64_t anchorNs_ = 0;
};

// The frame nearest a due time (steady-clock ns, > 0), by JACK's reckoning of its frames' times
// now (which follows the server's real rate, not the nominal one). Mapped when the message is
// sent, not in the cycle that writes it: JACK's reckoning moves a little from cycle to cycle, and
// a time the caller made from a frame's time now is that frame. Never a whole frame (21 us at
// 48 kHz) before its time.
jack_nframes_t DueFrame(jack_client_t* client, std::int64_t dueNs) noexcept;

}  // namespace plat::jack
