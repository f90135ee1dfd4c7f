// SPDX-License-Identifier: GPL-2.0-or-later
// A Link session of ours against LinkHut, a real Link peer no one here wrote, on a private JACK
// server, all inside the namespace link-netns.sh makes: it joins, tempo changes go both ways,
// the phase is one, and a peer that quits leaves at once. And JACK's time is Link's clock,
// which is what maps a Link beat onto a JACK frame.
#include "support/LinkHutPeer.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <ableton/Link.hpp>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "support/JackServer.h"
#include "support/LinkNetwork.h"
#include "support/Wait.h"

namespace {

using std::chrono::microseconds;
using testsupport::LinkHutPeer;
using testsupport::WaitUntil;

constexpr char kServerName[] = "brasquel-link";

class LinkHutTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::JackServer::Options options;
    options.name = kServerName;
    options.attempts = 3;
    const std::string problem = server_.Start(options);
    if (problem == testsupport::JackServer::kNotInstalled) GTEST_SKIP() << problem;
    ASSERT_TRUE(problem.empty()) << problem;
  }

  // LinkHut started, with Link on, in a session with `link`.
  void JoinLinkHut(ableton::Link& link) {
    const std::string problem = hut_.Start(testing::TempDir() + "linkhut-screen.txt");
    ASSERT_TRUE(problem.empty()) << problem;
    ASSERT_TRUE(hut_.TurnLinkOn());
    ASSERT_TRUE(hut_.WaitForStatus([](const LinkHutPeer::Status& s) { return s.peers == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return link.numPeers() == 1; })) << link.numPeers();
  }

  testsupport::JackServer server_;
  LinkHutPeer hut_;
};

double Fold(double phase, double quantum) {
  return phase - quantum * std::floor(phase / quantum + 0.5);
}

TEST_F(LinkHutTest, JoinsOurSessionSharesTempoChangesBothWaysAndKeepsOurPhase) {
  ableton::Link link(LinkHutPeer::kFirstTempo);
  BRASQUEL_TURN_LINK_ON(link);
  JoinLinkHut(link);

  ASSERT_TRUE(hut_.MoveTempo(+3));
  EXPECT_TRUE(WaitUntil([&] {
    return std::abs(link.captureAppSessionState().tempo() - 123.0) < 1e-3;
  })) << link.captureAppSessionState().tempo();

  auto session = link.captureAppSessionState();
  session.setTempo(97.5, link.clock().micros());
  link.commitAppSessionState(session);
  LinkHutPeer::Status status;
  EXPECT_TRUE(hut_.WaitForStatus([&](const LinkHutPeer::Status& s) {
    status = s;
    return std::abs(s.tempo - 97.5) < 0.005;
  })) << status.tempo;

  // Its screen shows its beat when it drew the line, to two places, and is read a little after:
  // our phase now is at or a little past it (a few redraws at most), never a beat or half a
  // beat off.
  ASSERT_TRUE(hut_.WaitForStatus([&](const LinkHutPeer::Status& s) {
    status = s;
    return true;
  }));
  const double ours = link.captureAppSessionState().phaseAtTime(link.clock().micros(), 4.0);
  const double lead = Fold(ours - std::fmod(status.beats, 4.0), 4.0);
  EXPECT_GT(lead, -0.01) << "ours " << ours << ", LinkHut's " << status.beats;
  EXPECT_LT(lead, 0.15) << "ours " << ours << ", LinkHut's " << status.beats;
}

// A peer that quits cleanly says so: our count drops at once, not after Link's time-out of
// about 5.8 s for a peer that vanished.
TEST_F(LinkHutTest, QuitsCleanlyAndLeavesOurSessionAtOnce) {
  ableton::Link link(LinkHutPeer::kFirstTempo);
  BRASQUEL_TURN_LINK_ON(link);
  JoinLinkHut(link);
  EXPECT_TRUE(hut_.Quit());
  EXPECT_FALSE(hut_.Running());
  EXPECT_TRUE(WaitUntil([&] { return link.numPeers() == 0; }, std::chrono::seconds(2)))
      << link.numPeers();
}

// jack_get_time(), and so jack_get_cycle_times, reads the clock Link reads: a Link time is a
// JACK time, with no offset to track.
TEST_F(LinkHutTest, JacksTimeIsLinksClock) {
  const ableton::Link link(120.0);
  std::unique_ptr<jack_client_t, int (*)(jack_client_t*)> client(
      jack_client_open("link-clock", JackNoStartServer, nullptr), jack_client_close);
  ASSERT_NE(client, nullptr);
  for (int i = 0; i < 100; ++i) {
    const auto before = static_cast<std::int64_t>(jack_get_time());
    const std::int64_t linkNow = link.clock().micros().count();
    const auto after = static_cast<std::int64_t>(jack_get_time());
    ASSERT_LE(before, linkNow);
    ASSERT_LE(linkNow, after);
  }
}

}  // namespace
