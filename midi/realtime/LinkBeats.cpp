// SPDX-License-Identifier: GPL-2.0-or-later
// The real-time room: no lock, allocation, wait, system call or GUI include.
#include "midi/realtime/LinkBeats.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kNsPerMinute = 60e9;

}  // namespace

// ---- TLinkTimeline ------------------------------------------------------------------------

double TLinkTimeline::BeatAt(std::int64_t ns) const noexcept {
  return beat + static_cast<double>(ns - timeNs) * bpm / kNsPerMinute;
}

std::int64_t TLinkTimeline::TimeAt(double at) const noexcept {
  return timeNs + std::llround((at - beat) * kNsPerMinute / bpm);
}

// ---- TLinkGrid ----------------------------------------------------------------------------

bool TLinkGrid::ForDivider(std::int32_t dividerCode, std::int32_t quantum,
                           TLinkGrid& grid) noexcept {
  static constexpr double kSteps[] = {4.0, 2.0, 1.0, 0.5, 0.25};
  if (dividerCode < 1 || dividerCode > 5 || quantum < 1 || quantum > kLongestQuantum) {
    return false;
  }
  grid.step_ = kSteps[dividerCode - 1];
  grid.quantum_ = quantum;
  return true;
}

// A bar's notes stand at its line and every step after it that is still inside the bar; the
// steps are powers of two and the bar lines whole beats, so every note's beat is exact in a
// double and the comparisons below are exact too.
double TLinkGrid::AtOrAfter(double beat) const noexcept {
  const double q = quantum_;
  const double bar = std::floor(beat / q) * q;
  const double at = bar + std::ceil((beat - bar) / step_) * step_;
  return at < bar + q ? at : bar + q;
}

double TLinkGrid::After(double beat) const noexcept {
  const double q = quantum_;
  const double bar = std::floor(beat / q) * q;
  const double at = bar + (std::floor((beat - bar) / step_) + 1.0) * step_;
  return at < bar + q ? at : bar + q;
}

// ---- TLinkBeats ---------------------------------------------------------------------------

void TLinkBeats::Open(const TLinkTimeline& timeline, const TLinkGrid& grid, std::int64_t delayNs,
                      const TLinkTransport& transport, std::int64_t startNs,
                      std::int64_t endNs) noexcept {
  timeline_ = timeline;
  grid_ = grid;
  transport_ = transport;
  delayNs_ = delayNs;
  startNs_ = startNs;
  endNs_ = endNs;
  endBeat_ = timeline.BeatAt(endNs - delayNs);
  double first = timeline.BeatAt(startNs - delayNs);
  if (started_) {
    // Where the session stands now against where the last window left it, both with the last
    // window's delay: a new delay moves the window over the beats, not the session, and must
    // neither send a note again (longer) nor lose the ones it passes over (shorter; they go
    // at once). Whole bars are a renumbering (a peer started the session), not a move.
    const double q = grid.Quantum();
    const double gap = timeline.BeatAt(startNs - lastDelayNs_) - reach_;
    const double bars = std::floor(gap / q + 0.5);
    const double move = gap - bars * q;
    const double halfStep = std::min(grid.Step(), q) / 2.0;
    if (move <= kLateNoteBeats && move > -halfStep) first = decided_ + bars * q;
  }
  decided_ = first;
  cursor_ = grid.AtOrAfter(first);
  reach_ = endBeat_;
  lastDelayNs_ = delayNs;
  started_ = true;
}

bool TLinkBeats::Next(TNote& note) noexcept {
  while (cursor_ < endBeat_) {
    const double beat = cursor_;
    cursor_ = grid_.After(beat);
    decided_ = std::min(cursor_, endBeat_);
    const std::int64_t beatNs = timeline_.TimeAt(beat);
    if (!transport_.Lets(beatNs)) continue;
    // A note the window's start has passed (the session moved on a little, the delay got
    // shorter) goes at once; one that rounds onto the window's end is still this window's.
    note.timeNs = std::clamp(beatNs + delayNs_, startNs_, endNs_ - 1);
    note.beat = beat;
    return true;
  }
  decided_ = std::max(decided_, endBeat_);
  return false;
}

// ---- the leader ---------------------------------------------------------------------------

double LinkBpmForClockInterval(double clockIntervalNs, double otherwise) noexcept {
  if (!(clockIntervalNs > 0.0) || !std::isfinite(clockIntervalNs)) return otherwise;
  return std::clamp(kNsPerMinute / (24.0 * clockIntervalNs), kLinkSlowestBpm, kLinkFastestBpm);
}

TLinkForce LinkLeadForce(double sessionBeat, double sessionBpm, const TLinkGrid& grid,
                         double clockIntervalNs, bool barStart) noexcept {
  const double unit = barStart ? static_cast<double>(grid.Quantum()) : grid.Step();
  TLinkForce force;
  force.beat = unit * std::round(sessionBeat / unit);
  force.bpm = LinkBpmForClockInterval(clockIntervalNs, sessionBpm);
  return force;
}
