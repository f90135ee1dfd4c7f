// SPDX-License-Identifier: GPL-2.0-or-later
// The relay of a data input on its own: fed messages and sysex pieces by hand, its sends and
// notices caught.
#include "midi/realtime/RelayRoute.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/MidiBytes.h"
#include "support/RoomTestSupport.h"

namespace {

using roomtest::CatchingOutput;
using roomtest::FakeHandle;
using roomtest::KeptNotices;
using Bytes = std::vector<plat::BYTE>;

class RelayRouteTest : public ::testing::Test {
 protected:
  void Feed(Bytes bytes, std::int64_t atNs = 0) {
    relay_.OnMessage(bytes.data(), bytes.size(), atNs, out_);
  }
  std::vector<Bytes> Sent() const {
    std::vector<Bytes> sent;
    for (const auto& s : out_.sent) sent.push_back(s.bytes);
    return sent;
  }

  std::atomic<plat::HMIDIOUT> output_{FakeHandle()};
  KeptNotices notices_;
  TRelayRoute relay_{&output_, notices_};
  CatchingOutput out_;
};

TEST_F(RelayRouteTest, PassesEverythingButClockAndActiveSensingAtItsOwnTime) {
  Feed({0x93, 0x3C, 0x64}, 7);
  Feed({0xF8}, 8);
  Feed({0xFE}, 9);
  Feed({0xFA}, 10);
  Feed({0xF0, 0x01, 0xF7}, 11);
  ASSERT_EQ(Sent(), (std::vector<Bytes>{{0x93, 0x3C, 0x64}, {0xFA}, {0xF0, 0x01, 0xF7}}));
  EXPECT_EQ(out_.sent[0].dueNs, 7);
  EXPECT_EQ(out_.sent[2].dueNs, 11);
}

TEST_F(RelayRouteTest, ASysexInPiecesGoesWholeAtItsEndAndOneCutShortNotAtAll) {
  Feed({0xF0, 0x01, 0x02}, 1);
  Feed({0xF8}, 2);        // clock between the pieces: never relayed
  Feed({0xFB}, 3);        // real time between the pieces: goes at once
  Feed({0x03, 0xF7}, 4);  // the end
  EXPECT_EQ(Sent(), (std::vector<Bytes>{{0xFB}, {0xF0, 0x01, 0x02, 0x03, 0xF7}}));
  EXPECT_EQ(out_.sent[1].dueNs, 4);

  // The end alone, after a real-time byte that split it off.
  out_.sent.clear();
  Feed({0xF0, 0x09});
  Feed({0xFE});
  Feed({0xF7});
  EXPECT_EQ(Sent(), (std::vector<Bytes>{{0xF0, 0x09, 0xF7}}));

  out_.sent.clear();
  Feed({0xF0, 0x05});
  Feed({0x90, 0x40, 0x40});  // cuts it short
  Feed({0x06, 0xF7});        // the rest of a sysex whose start is gone
  Feed({0xF0, 0x07});
  Feed({0xF0, 0x08, 0xF7});  // a new one cuts the old one short
  EXPECT_EQ(Sent(), (std::vector<Bytes>{{0x90, 0x40, 0x40}, {0xF0, 0x08, 0xF7}}));
}

TEST_F(RelayRouteTest, AnOpenForgetsWhatTheLastOpenLeftHeld) {
  Feed({0xF0, 0x01, 0x02});
  relay_.InputOpened();
  Feed({0x03, 0xF7});
  Feed({0xF0, 0x04, 0xF7});
  EXPECT_EQ(Sent(), (std::vector<Bytes>{{0xF0, 0x04, 0xF7}}));
}

TEST_F(RelayRouteTest, ASysexTooLongToHoldOrRefusedIsReportedAndNothingOfItGoes) {
  Bytes piece(40000, 0x11);
  piece[0] = 0xF0;
  Feed(piece);
  piece[0] = 0x11;
  piece.back() = 0xF7;
  Feed(piece);
  EXPECT_TRUE(out_.sent.empty());
  ASSERT_EQ(notices_.failures.size(), 1u) << "reported once, at its end";
  EXPECT_EQ(notices_.failures[0], (KeptNotices::Failure{plat::MMSYSERR_NOTSUPPORTED, true}));

  out_.result = plat::MIDIERR_NOTREADY;
  Feed({0x90, 0x40, 0x40});
  output_.store(nullptr);
  Feed({0xF0, 0x01, 0xF7});
  EXPECT_EQ(notices_.failures, (std::vector<KeptNotices::Failure>{
                                   {plat::MMSYSERR_NOTSUPPORTED, true},
                                   {plat::MIDIERR_NOTREADY, false},
                                   {kSendNotOpen, true},
                               }));
}

}  // namespace
