// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/ClockHealth.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kNsPerMs = 1e6;
constexpr double kNsPerMinute = 60e9;

}  // namespace

void TClockHealth::Clock(std::int64_t timeNs, std::int64_t heardNs) {
  // Times that run backwards (a clock of the system set back, a stamp misread) give no interval
  // to judge: the stretch starts again from this clock.
  if (stretch_ && timeNs >= lastTimeNs_) {
    const std::int64_t gapNs = timeNs - lastTimeNs_;
    // Judged against the intervals before it, so an interval never moves its own yardstick.
    std::size_t paced = 0;
    const double paceNs = PaceNs(&paced);
    const auto gap = static_cast<double>(gapNs);
    if (paced > 0 && gap >= kDropoutRatio * paceNs) {
      ++dropouts_;
      Add({gapNs, true});
    } else {
      if (paced >= kPaceFirst && std::abs(gap - paceNs) > kOffByNs) ++offClocks_;
      Add({gapNs, false});
    }
  }
  ++clocks_;
  lastTimeNs_ = timeNs;
  lastHeardNs_ = heardNs;
  heardAny_ = true;
  stretch_ = true;
  stopped_ = false;
}

void TClockHealth::Start() {
  first_ = 0;
  size_ = 0;
  clocks_ = 0;
  dropouts_ = 0;
  offClocks_ = 0;
  stretch_ = false;
  stopped_ = false;
  Reckon();
}

void TClockHealth::Stop() {
  stretch_ = false;
  stopped_ = true;
}

void TClockHealth::Continue() {
  stretch_ = false;
  stopped_ = false;
}

void TClockHealth::Break() {
  stretch_ = false;
}

void TClockHealth::SetStandAlone(bool on) {
  standAlone_ = on;
  stretch_ = false;
}

TClockHealth::TState TClockHealth::State(std::int64_t nowNs) const {
  if (standAlone_) return TState::kStandAlone;
  if (clocks_ == 0) return TState::kNoClock;
  if (stopped_) return TState::kStopped;
  const double silentAfter =
      std::max(static_cast<double>(kShortestSilenceNs), kSilentAfterIntervals * PaceNs());
  if (static_cast<double>(SilenceNs(nowNs)) > silentAfter) return TState::kSilent;
  return TState::kRunning;
}

std::int64_t TClockHealth::SilenceNs(std::int64_t nowNs) const {
  return heardAny_ ? std::max<std::int64_t>(0, nowNs - lastHeardNs_) : 0;
}

double TClockHealth::TempoBpm() const {
  std::int64_t sumNs = 0;
  std::size_t taken = 0;
  for (std::size_t i = size_; i > 0 && taken < kBeat; --i) {
    const TEntry entry = WindowEntry(i - 1);
    if (entry.dropout) continue;
    sumNs += entry.intervalNs;
    ++taken;
  }
  if (taken == 0 || sumNs <= 0) return 0;
  // A quarter note is kBeat clocks, whatever the divider.
  const double meanNs = static_cast<double>(sumNs) / static_cast<double>(taken);
  return kNsPerMinute / (static_cast<double>(kBeat) * meanNs);
}

double TClockHealth::PaceNs(std::size_t* paced) const {
  std::array<std::int64_t, kPaceIntervals> recent{};
  std::size_t taken = 0;
  for (std::size_t i = size_; i > 0 && taken < kPaceIntervals; --i) {
    const TEntry entry = WindowEntry(i - 1);
    if (!entry.dropout) recent[taken++] = entry.intervalNs;
  }
  // An even number: a clock late and early in turn has its pace between the middle two, where
  // an odd number would put it on one side (and the other side off by twice the move).
  if (taken > 1) taken -= taken % 2;
  if (paced != nullptr) *paced = taken;
  if (taken == 0) return 0;
  const auto end = recent.begin() + static_cast<std::ptrdiff_t>(taken);
  std::sort(recent.begin(), end);
  const std::size_t half = taken / 2;
  return taken % 2 == 1
             ? static_cast<double>(recent[half])
             : (static_cast<double>(recent[half - 1]) + static_cast<double>(recent[half])) / 2;
}

TClockHealth::TEntry TClockHealth::WindowEntry(std::size_t index) const {
  return index < size_ ? window_[(first_ + index) % kWindow] : TEntry{};
}

void TClockHealth::Add(TEntry entry) {
  if (size_ < kWindow) {
    window_[(first_ + size_) % kWindow] = entry;
    ++size_;
  } else {
    window_[first_] = entry;
    first_ = (first_ + 1) % kWindow;
  }
  Reckon();
}

void TClockHealth::Reckon() {
  // Two passes over at most 96 entries: exact enough for intervals of any length, where sums
  // of squares in whole nanoseconds would overflow for slow clocks.
  std::size_t count = 0;
  double sum = 0;
  std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
  std::int64_t longest = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    const TEntry entry = WindowEntry(i);
    if (entry.dropout) continue;
    ++count;
    sum += static_cast<double>(entry.intervalNs);
    shortest = std::min(shortest, entry.intervalNs);
    longest = std::max(longest, entry.intervalNs);
  }
  intervals_ = count;
  if (count == 0) {
    meanNs_ = 0;
    sigmaNs_ = 0;
    peakToPeakNs_ = 0;
    return;
  }
  meanNs_ = sum / static_cast<double>(count);
  double squares = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    const TEntry entry = WindowEntry(i);
    if (entry.dropout) continue;
    const double deviation = static_cast<double>(entry.intervalNs) - meanNs_;
    squares += deviation * deviation;
  }
  sigmaNs_ = std::sqrt(squares / static_cast<double>(count));
  peakToPeakNs_ = longest - shortest;
}

TClockHealthFigures TClockHealthFigures::Of(const TClockHealth& health, std::int64_t nowNs) {
  TClockHealthFigures figures;
  figures.state = health.State(nowNs);
  figures.silentSeconds = health.SilenceNs(nowNs) / 1'000'000'000;
  figures.tempoBpm = health.TempoBpm();
  figures.intervals = health.Intervals();
  figures.meanMs = health.MeanIntervalNs() / kNsPerMs;
  figures.jitterMs = health.JitterNs() / kNsPerMs;
  figures.peakToPeakMs = static_cast<double>(health.PeakToPeakNs()) / kNsPerMs;
  figures.dropouts = health.Dropouts();
  figures.offClocks = health.OffClocks();
  figures.plotted = health.WindowSize();
  for (std::size_t i = 0; i < figures.plotted; ++i) {
    const TClockHealth::TEntry entry = health.WindowEntry(i);
    figures.dropout[i] = entry.dropout;
    figures.deviationMs[i] =
        entry.dropout
            ? 0.0f
            : static_cast<float>((static_cast<double>(entry.intervalNs) - health.MeanIntervalNs()) /
                                 kNsPerMs);
  }
  return figures;
}
