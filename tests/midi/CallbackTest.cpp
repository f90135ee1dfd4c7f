// SPDX-License-Identifier: GPL-2.0-or-later
// The driver callback alone: which driver messages it stores and announces, under which drop
// flags, and that it allocates nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "midi/CircBuf.h"
#include "midi/MidiCallback.h"
#include "support/AllocationCounter.h"
#include "support/MidiTestSupport.h"

namespace {

// A message as the window received it, with both words, so that a test can check what the callback
// put in each.
struct Posted {
  std::uint32_t msg;
  plat::WPARAM w;
  plat::LPARAM l;
};

class CallbackTest : public miditest::PortFixture {
 protected:
  void SetUp() override {
    PortFixture::SetUp();
    // The handler only records and leaves the ring alone, so a stored slot is still there for the
    // test to look at after its announcement was delivered.
    window_ = plat::CreateMessageWindow(
        [this](std::uint32_t m, plat::WPARAM w, plat::LPARAM l) -> plat::LRESULT {
          posted_.push_back({m, w, l});
          return 0;
        });
    link_ = LinkCreate(window_);
    ASSERT_NE(link_, nullptr);
  }
  void TearDown() override {
    // The ring is reached through the link, so it has to go before the link does. The window goes
    // last of the three, since the link was created with it.
    RingDestroy(link_->Ring);
    LinkDestroy(link_);
    plat::DestroyMessageWindow(window_);
    PortFixture::TearDown();
  }

  // Swaps in an empty ring of exactly `slots` places, so nothing stored earlier is left to be
  // peeked at. A test that never calls this runs on the link as LinkCreate made it.
  void UseRing(std::uint16_t slots) {
    RingDestroy(link_->Ring);
    link_->Ring = RingCreate(slots);
    ASSERT_NE(link_->Ring, nullptr);
  }
  void SetFlags(bool dropShort, bool dropClock, bool dropActiveSensing) {
    link_->DropShort = dropShort;
    link_->DropClock = dropClock;
    link_->DropActiveSensing = dropActiveSensing;
  }
  // Stands in for the driver: the link travels as the instance word, p1 is the packed short
  // message or the header's address, and p2 the driver's time stamp.
  void Call(plat::UINT msg, plat::DWORD_PTR p1, plat::DWORD_PTR p2 = 0) {
    DriverCallback(nullptr, msg, reinterpret_cast<plat::DWORD_PTR>(link_), p1, p2);
  }
  std::vector<Posted> TakePosted() {
    // Draining first lets the window receive what is still queued; the exchange then empties the
    // record, so each call returns only what came since the last one.
    DrainPosted();
    return std::exchange(posted_, {});
  }

  plat::HWND window_ = 0;
  TPortLink* link_ = nullptr;
  std::vector<Posted> posted_;
};

// One header stands for every sysex block here. The tests compare its address alone, so it needs
// no data.
plat::MIDIHDR gHeader{};
const auto kHeaderAddress = reinterpret_cast<plat::DWORD_PTR>(&gHeader);

// Each driver message under each flag set: stored and announced with MIM_DATA, forwarded to
// the port's window as it is (the device-lost notices, which no flag drops), or ignored.
TEST_F(CallbackTest, StoresForwardsOrDropsByTheFlags) {
  // Dropped means neither a slot nor a post, whether a flag filtered the message or the callback
  // ignores its kind. Stored means a slot and a MIM_DATA post with both words zero. Forwarded
  // means a post of the message itself and no slot.
  enum Outcome { Dropped, Stored, Forwarded };
  struct Case {
    const char* what;
    bool dropShort, dropClock, dropActiveSensing;
    plat::UINT msg;
    plat::DWORD_PTR param1;
    Outcome outcome;
  };
  // Short messages are packed with the status in the lowest byte: 0x643C90 is status 90 with data
  // 3C and 64. So 0x01F8 has a clock's status byte but a data byte as well, and must pass the
  // clock filter. Rows that keep a message often set the other filter, which shows that the two
  // work apart.
  const Case cases[] = {
      {"clock dropped", false, true, false, plat::MIM_DATA, 0xF8, Dropped},
      {"clock kept", false, false, true, plat::MIM_DATA, 0xF8, Stored},
      {"active sensing dropped", false, false, true, plat::MIM_DATA, 0xFE, Dropped},
      {"active sensing kept while clock dropped", false, true, false, plat::MIM_DATA, 0xFE, Stored},
      {"note kept under both filters", false, true, true, plat::MIM_DATA, 0x643C90, Stored},
      {"time code quarter frame never filtered", false, true, true, plat::MIM_DATA, 0x35F1, Stored},
      {"clock with data bytes is not a clock", false, true, false, plat::MIM_DATA, 0x01F8, Stored},
      {"sysex only drops a note", true, false, false, plat::MIM_DATA, 0x643C90, Dropped},
      {"sysex only drops a clock", true, false, false, plat::MIM_DATA, 0xF8, Dropped},
      {"sysex only keeps sysex", true, true, true, plat::MIM_LONGDATA, kHeaderAddress, Stored},
      {"long error is kept like long data", true, false, false, plat::MIM_LONGERROR, kHeaderAddress,
       Stored},
      {"input device lost forwarded under every flag", true, true, true, plat::MIM_DEVICELOST, 0,
       Forwarded},
      {"output device lost forwarded", false, false, false, plat::MOM_DEVICELOST, 0, Forwarded},
      {"input device lost with the server forwarded with that word", false, false, false,
       plat::MIM_DEVICELOST, plat::MIDI_WITH_SERVER, Forwarded},
      {"output device back with the server forwarded with that word", false, false, false,
       plat::MOM_DEVICEBACK, plat::MIDI_WITH_SERVER, Forwarded},
      {"input open ignored", false, false, false, plat::MIM_OPEN, 0, Dropped},
      {"input close ignored", false, false, false, plat::MIM_CLOSE, 0, Dropped},
      {"invalid short message ignored", false, false, false, plat::MIM_ERROR, 0x90, Dropped},
      {"output open ignored", false, false, false, plat::MOM_OPEN, 0, Dropped},
      {"output close ignored", false, false, false, plat::MOM_CLOSE, 0, Dropped},
  };
  // A number other than 0 tells a forwarded notice, which carries it, from the announcement of a
  // stored message, whose first word is 0.
  link_->OpenNumber = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh ring for each case, so that the peek below can find only this case's slot.
    UseRing(4);
    SetFlags(c.dropShort, c.dropClock, c.dropActiveSensing);
    Call(c.msg, c.param1, 1234);
    const std::vector<Posted> posted = TakePosted();
    TEventSlot slot;
    // Checked for all three outcomes: a forwarded notice must leave the ring empty just as a
    // dropped message does.
    ASSERT_EQ(RingPeek(link_->Ring, slot), c.outcome == Stored);
    if (c.outcome == Dropped) {
      EXPECT_TRUE(posted.empty());
      continue;
    }
    ASSERT_EQ(posted.size(), 1u);
    if (c.outcome == Forwarded) {
      EXPECT_EQ(posted[0].msg, c.msg);
      EXPECT_EQ(posted[0].w, 7u) << "the notice names the open it belongs to";
      EXPECT_EQ(posted[0].l, static_cast<plat::LPARAM>(c.param1)) << "whether it is the server's";
      continue;
    }
    EXPECT_EQ(posted[0].msg, plat::MIM_DATA);
    EXPECT_EQ(posted[0].w, 0u);
    EXPECT_EQ(posted[0].l, 0);
    EXPECT_EQ(slot.Stamp, 1234u);
    // Both directions are checked at once: a clock's arrival must not be 0, and that of a note, a
    // time code message or a sysex block must be.
    EXPECT_EQ(slot.ClockArrivalNs != 0, c.msg == plat::MIM_DATA && c.param1 == 0xF8)
        << "only a timing clock carries its arrival";
    // A slot holds either a short message or a long header, with the other field zero or null, so
    // a reader can tell the kinds apart.
    if (c.msg == plat::MIM_DATA) {
      EXPECT_EQ(slot.ShortMessage, c.param1);
      EXPECT_EQ(slot.LongHeader, nullptr);
    } else {
      EXPECT_EQ(slot.ShortMessage, 0u);
      EXPECT_EQ(slot.LongHeader, &gHeader);
    }
  }
}

TEST_F(CallbackTest, FullRingKeepsTheOldestAndPostsOverflowForEachLoss) {
  UseRing(3);
  // The note number goes into the second byte, so the five messages differ: 0x190, 0x290, up to
  // 0x590. Three fill the ring and the last two are lost.
  for (plat::DWORD_PTR note = 1; note <= 5; ++note) Call(plat::MIM_DATA, 0x90 | (note << 8));
  const std::vector<Posted> posted = TakePosted();
  ASSERT_EQ(posted.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(posted[i].msg, plat::MIM_DATA);
  // A lost message is announced with WM_USER in place of MIM_DATA, once for each loss.
  for (int i = 3; i < 5; ++i) EXPECT_EQ(posted[i].msg, plat::WM_USER);
  // The slots come out in the order they went in, notes 1 to 3: a full ring turns the new message
  // away and overwrites nothing.
  for (plat::DWORD_PTR note = 1; note <= 3; ++note) {
    TEventSlot slot;
    ASSERT_TRUE(RingPeek(link_->Ring, slot));
    EXPECT_EQ(slot.ShortMessage, 0x90 | (note << 8));
    RingDrop(link_->Ring);
  }
  EXPECT_EQ(RingFilled(link_->Ring), 0);
}

// Each timing clock's slot carries the moment the callback took it, between the moments
// before and after the call; other messages carry none.
TEST_F(CallbackTest, StampsEachClockSlotWithItsOwnArrival) {
  // Four places hold all that follows, a note, two clocks and a sysex block, so no slot is lost
  // and the indexes below are fixed.
  UseRing(4);
  // The bounds can be compared with a slot's arrival only if both are read from the same clock,
  // here the steady clock in nanoseconds.
  auto nowNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  std::int64_t bounds[2][2];
  Call(plat::MIM_DATA, 0x403C90);  // a note
  for (auto& b : bounds) {
    b[0] = nowNs();
    Call(plat::MIM_DATA, 0xF8);  // a timing clock
    b[1] = nowNs();
    // The pause keeps the two clocks' bounds apart, so a stamp that was taken once and used again
    // would fall outside the second pair.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Call(plat::MIM_LONGDATA, kHeaderAddress);
  TakePosted();

  std::vector<std::int64_t> arrivals;
  TEventSlot slot;
  while (RingPeek(link_->Ring, slot)) {
    arrivals.push_back(slot.ClockArrivalNs);
    RingDrop(link_->Ring);
  }
  ASSERT_EQ(arrivals.size(), 4u);
  EXPECT_EQ(arrivals[0], 0) << "a note";
  EXPECT_EQ(arrivals[3], 0) << "a sysex block";
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE(arrivals[1 + i], bounds[i][0]) << "clock " << i;
    EXPECT_LE(arrivals[1 + i], bounds[i][1]) << "clock " << i;
  }
}

// No ring is made here, and with nowhere to store a message there must be no announcement either,
// not even the overflow notice.
TEST_F(CallbackTest, WithoutARingNothingIsStoredOrPosted) {
  Call(plat::MIM_DATA, 0x643C90);
  Call(plat::MIM_LONGDATA, kHeaderAddress);
  EXPECT_TRUE(TakePosted().empty());
}

TEST_F(CallbackTest, OutputDoneIsForwardedWithTheHeaderAddress) {
  // This test makes no ring, so the forwarding must not depend on one. The address in the last
  // word tells the receiver which header is finished.
  Call(plat::MOM_DONE, kHeaderAddress);
  const std::vector<Posted> posted = TakePosted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].msg, plat::MOM_DONE);
  EXPECT_EQ(posted[0].w, 0u);
  EXPECT_EQ(posted[0].l, static_cast<plat::LPARAM>(kHeaderAddress));
}

TEST_F(CallbackTest, AllocatesNothingOnAnyPath) {
  // Two places, so that the note and the sysex block fill the ring and the fourth call below takes
  // the overflow path. The ring is made before counting starts, since only the callback's own
  // allocations matter.
  UseRing(2);
  SetFlags(false, true, false);
  std::size_t allocations = 0;
  {
    const testsupport::ThreadAllocationCounter counter;
    Call(plat::MIM_DATA, 0x643C90);            // stored
    Call(plat::MIM_DATA, 0xF8);                // dropped
    Call(plat::MIM_LONGDATA, kHeaderAddress);  // stored
    Call(plat::MIM_DATA, 0x643C80);            // lost: ring full
    Call(plat::MOM_DONE, kHeaderAddress);
    Call(plat::MIM_DEVICELOST, 0);
    // The count is taken inside the scope, before the checks and TakePosted, which may allocate
    // themselves.
    allocations = counter.Count();
  }
  EXPECT_EQ(allocations, 0u);
  // Six calls give five posts: two stored, one overflow, the finished header and the lost device.
  // The dropped clock posts nothing, so each path was really taken.
  EXPECT_EQ(TakePosted().size(), 5u);
}

}  // namespace
