// SPDX-License-Identifier: GPL-2.0-or-later
// Link turned on for real, inside the namespace link-netns.sh makes (loopback alone up): two
// peers in this process find each other on loopback, share a tempo change and keep one phase.
#include <gtest/gtest.h>
#include <ableton/Link.hpp>

#include <chrono>
#include <cmath>

#include "support/LinkNetwork.h"
#include "support/Wait.h"

namespace {

using std::chrono::microseconds;
using testsupport::WaitUntil;

// The phases of two peers at one moment, in beats (0 when they agree), folded into
// [-quantum/2, quantum/2).
double PhaseGap(const ableton::Link& a, const ableton::Link& b, double quantum) {
  const microseconds now = a.clock().micros();
  const double gap = a.captureAppSessionState().phaseAtTime(now, quantum) -
                     b.captureAppSessionState().phaseAtTime(now, quantum);
  return gap - quantum * std::floor(gap / quantum + 0.5);
}

TEST(LinkLoopbackTest, TwoPeersFindEachOtherShareATempoAndKeepOnePhase) {
  ableton::Link first(120.0);
  ableton::Link second(97.0);
  BRASQUEL_TURN_LINK_ON(first);
  BRASQUEL_TURN_LINK_ON(second);
  ASSERT_TRUE(WaitUntil([&] { return first.numPeers() == 1 && second.numPeers() == 1; }))
      << "peers: " << first.numPeers() << ", " << second.numPeers();

  auto session = first.captureAppSessionState();
  session.setTempo(133.0, first.clock().micros());
  first.commitAppSessionState(session);
  // A tempo travels as a beat's length in whole microseconds: 451,128 us is 132.99995 BPM.
  ASSERT_TRUE(WaitUntil([&] {
    return std::abs(second.captureAppSessionState().tempo() - 133.0) < 1e-3;
  })) << second.captureAppSessionState().tempo();

  // The joining peer took the session's phase; after the tempo change they agree again. Half a
  // millisecond is far above what was measured (0-1 us) and far below a real fault (a peer a
  // cycle or a beat off).
  const double halfMsInBeats = 133.0 / 60.0 * 0.5e-3;
  EXPECT_TRUE(WaitUntil([&] { return std::abs(PhaseGap(first, second, 4.0)) < halfMsInBeats; }))
      << PhaseGap(first, second, 4.0);

  // A peer that leaves cleanly leaves the other's count at once (not after Link's time-out).
  second.enable(false);
  EXPECT_TRUE(WaitUntil([&] { return first.numPeers() == 0; }, std::chrono::seconds(2)));
}

}  // namespace
