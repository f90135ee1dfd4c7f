// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/LinkSession.h"

#include <cmath>
#include <cstdio>

// Holds back a changed count until it has stood for kSettleNs. Each change restarts the wait, so a
// count flapping faster than that leaves shown_ as it was.
std::size_t TPeerCountShown::Update(std::size_t count, std::int64_t nowNs) {
  if (!known_) {
    known_ = true;
    shown_ = seen_ = count;
    seenSinceNs_ = nowNs;
    return shown_;
  }
  if (count != seen_) {
    seen_ = count;
    seenSinceNs_ = nowNs;
  }
  if (seen_ != shown_ && nowNs - seenSinceNs_ >= kSettleNs) shown_ = seen_;
  return shown_;
}

std::string LinkLabelText(std::size_t peers, bool leading) {
  return std::string("Link: ") + (leading ? "leading, " : "") + std::to_string(peers) +
         (peers == 1 ? " peer" : " peers");
}

std::string SessionTempoText(double bpm) {
  // Rounding comes before the whole-number test, so 119.97 becomes 1200 tenths and reads
  // "BPM:120", not "BPM:120.0".
  const double tenths = std::round(bpm * 10.0);
  char text[32];
  if (std::fmod(tenths, 10.0) == 0.0) {
    std::snprintf(text, sizeof text, "BPM:%.0f", tenths / 10.0);
  } else {
    std::snprintf(text, sizeof text, "BPM:%.1f", tenths / 10.0);
  }
  return text;
}
