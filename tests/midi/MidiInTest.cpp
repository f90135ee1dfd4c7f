// SPDX-License-Identifier: GPL-2.0-or-later
// The input port on the virtual backend: selection, guarded properties, receiving short and
// system-exclusive messages, overflow, closing, and failures at every driver call.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "midi/MidiIn.h"
#include "support/MidiTestSupport.h"
#include "testing/Seams.h"

namespace {

using plat::VirtualOp;

class MidiInTest : public miditest::PortFixture {
 protected:
  void SetUp() override {
    PortFixture::SetUp();
    a_ = Backend().AddInput("In A");
    b_ = Backend().AddInput("In B");
    c_ = Backend().AddInput("In C");
  }

  // An open, started port on device `key` that drains every event into received_ when told.
  std::unique_ptr<TMidiInput> OpenPort(plat::VirtualDeviceKey key, bool drain = true) {
    auto port = std::make_unique<TMidiInput>(nullptr);
    port->SetDeviceID(*Backend().DeviceNumber(key));
    port->SetFilteredMessages({msgActiveSensing});
    if (drain) {
      TMidiInput* raw = port.get();
      port->OnMidiInput = [this, raw](plat::TObject* sender) {
        EXPECT_EQ(sender, raw);
        ++inputCalls_;
        while (raw->PendingEvents() != 0) received_.push_back(raw->TakeEvent());
      };
    }
    port->OpenDevice();
    port->StartReceiving();
    return port;
  }

  plat::VirtualDeviceKey a_ = 0, b_ = 0, c_ = 0;
  int inputCalls_ = 0;
  std::vector<std::unique_ptr<TMyMidiEvent>> received_;
};

std::string TextOf(plat::MMRESULT code) {
  return InputErrorText(code);
}

// ---- a new port and selection --------------------------------------------------------------

TEST_F(MidiInTest, NewPortStartsClosedOnDeviceZeroWithTheDesignDefaults) {
  TMidiInput port(nullptr);
  EXPECT_EQ(port.DeviceID(), 0u);
  EXPECT_EQ(port.ProductName(), "In A");
  EXPECT_EQ(port.DeviceCount(), 3u);
  EXPECT_EQ(port.Capacity(), 1024);
  EXPECT_EQ(port.SysexBufferSize(), 4096);
  EXPECT_EQ(port.SysexBufferCount(), 16);
  EXPECT_FALSE(port.SysexOnly());
  EXPECT_EQ(port.FilteredMessages().Bits(), 3);
  EXPECT_FALSE(port.PortIsOpen());
  EXPECT_EQ(port.Error(), 0);
  EXPECT_EQ(port.Link(), nullptr);
  EXPECT_EQ(plat::SendMessage(port.Window(), plat::WM_QUERYENDSESSION, 0, 0), 1);
}

TEST(MidiInNoDevicesTest, NewPortWithoutDevicesHasNoNameAndNamingFailsWithTheQueryError) {
  auto previous = plat::SetMidiBackend(std::make_shared<plat::VirtualMidiBackend>());
  {
    TMidiInput port(nullptr);
    EXPECT_EQ(port.DeviceID(), 0u);
    EXPECT_EQ(port.ProductName(), "");
    EXPECT_EQ(port.DeviceCount(), 0u);
    try {
      port.SetProductName("");
      ADD_FAILURE() << "naming a port without devices must fail";
    } catch (const EMidiInputError& e) {
      EXPECT_EQ(e.what(), TextOf(plat::MMSYSERR_BADDEVICEID));
      EXPECT_EQ(port.Error(), plat::MMSYSERR_BADDEVICEID);
    }
  }
  plat::SetMidiBackend(previous);
}

TEST_F(MidiInTest, NamingSelectsTheFirstDeviceOfExactlyThatName) {
  Backend().AddInput("In B");  // a second device of the same name, number 3
  TMidiInput port(nullptr);
  int changes = 0;
  port.OnDeviceChanged = [&](plat::TObject*) { ++changes; };
  port.SetProductName("In C");
  EXPECT_EQ(port.DeviceID(), 2u);
  EXPECT_EQ(port.ProductName(), "In C");
  EXPECT_EQ(changes, 1);
  port.SetProductName("In B");
  EXPECT_EQ(port.DeviceID(), 1u);
}

TEST_F(MidiInTest, UnknownNameRaisesWithTheNameAndTrailingBlankAndChangesNothing) {
  TMidiInput port(nullptr);
  port.SetDeviceID(1);
  for (const std::string name : {"Nope", "in b", ""}) {
    try {
      port.SetProductName(name);
      ADD_FAILURE() << name;
    } catch (const EMidiInputError& e) {
      EXPECT_EQ(std::string(e.what()), "MIDI Input Device " + name + " not installed ");
    }
    EXPECT_EQ(port.DeviceID(), 1u);
    EXPECT_EQ(port.ProductName(), "In B");
  }
}

TEST_F(MidiInTest, DeviceIdOutOfRangeRaisesAndTheMapperNumberIsLeftToTheQuery) {
  TMidiInput port(nullptr);
  try {
    port.SetDeviceID(3);
    ADD_FAILURE();
  } catch (const EMidiInputError& e) {
    EXPECT_STREQ(e.what(), "Invalid device ID");
  }
  EXPECT_EQ(port.DeviceID(), 0u);
  // Inputs have no mapper here, so the query refuses; the number stays as the design says.
  EXPECT_THROW(port.SetDeviceID(plat::MIDI_MAPPER), EMidiInputError);
  EXPECT_EQ(port.DeviceID(), plat::MIDI_MAPPER);
  EXPECT_EQ(port.Error(), plat::MMSYSERR_BADDEVICEID);
}

TEST_F(MidiInTest, NameGivenWhileLoadingIsIgnored) {
  TMidiInput port(nullptr);
  port.SetLoading(true);
  port.SetProductName("In C");
  port.SetProductName("Nope");
  port.SetLoading(false);
  EXPECT_EQ(port.DeviceID(), 0u);
  EXPECT_EQ(port.ProductName(), "In A");
}

// ---- properties while open -------------------------------------------------------------------

TEST_F(MidiInTest, GuardedPropertiesRaiseTheirOwnMessageWhileOpenAndKeepTheirValue) {
  auto port = OpenPort(b_);
  struct Case {
    std::function<void()> write;
    const char* message;
  };
  const Case cases[] = {
      {[&] { port->SetProductName("In C"); }, "Change to ProductName while device was open"},
      {[&] { port->SetDeviceID(2); }, "Change to DeviceID while device was open"},
      {[&] { port->SetSysexBufferSize(10); }, "Change to SysexBufferSize while device was open"},
      {[&] { port->SetSysexBufferCount(1); }, "Change to SysexBufferCount while device was open"},
  };
  for (const Case& c : cases) {
    try {
      c.write();
      ADD_FAILURE() << c.message;
    } catch (const EMidiInputError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(port->DeviceID(), 1u);
  EXPECT_EQ(port->ProductName(), "In B");
  EXPECT_EQ(port->SysexBufferSize(), 4096);
  EXPECT_EQ(port->SysexBufferCount(), 16);
  EXPECT_TRUE(port->PortIsOpen());
}

TEST_F(MidiInTest, CapacityWrittenWhileOpenAppliesAtTheNextOpen) {
  auto port = std::make_unique<TMidiInput>(nullptr);
  port->SetCapacity(4);
  port->OpenDevice();
  port->StartReceiving();
  port->SetCapacity(8);
  for (int i = 0; i < 6; ++i) Backend().FeedShort(a_, 0x90);
  Deliver();
  EXPECT_EQ(port->PendingEvents(), 4);
  port->CloseDevice();
  port->OpenDevice();
  port->StartReceiving();
  for (int i = 0; i < 10; ++i) Backend().FeedShort(a_, 0x90);
  Deliver();
  EXPECT_EQ(port->PendingEvents(), 8);
}

TEST_F(MidiInTest, FiltersChangedWhileOpenApplyFromTheNextMessage) {
  auto port = OpenPort(a_);
  Backend().FeedShort(a_, 0xF8);
  Backend().FeedShort(a_, 0xFE);  // active sensing filtered from the start
  Deliver();
  port->SetFilteredMessages({msgActiveSensing, msgMidiTimeCode});
  Backend().FeedShort(a_, 0xF8);
  Backend().FeedShort(a_, 0x643C90);
  Deliver();
  port->SetFilteredMessages({});
  Backend().FeedShort(a_, 0xFE);
  Backend().Flush();
  port->SetSysexOnly(true);
  Backend().FeedShort(a_, 0x90);
  Backend().FeedSysex(a_, {0xF0, 0x01, 0xF7});
  Deliver();
  std::vector<int> statuses;
  for (const auto& e : received_) statuses.push_back(e->Message);
  EXPECT_EQ(statuses, (std::vector<int>{0xF8, 0x90, 0xFE, 0xF0}));
}

// ---- closed port -------------------------------------------------------------------------

TEST_F(MidiInTest, ClosedPortDoesNothing) {
  TMidiInput port(nullptr);
  port.StartReceiving();
  port.CloseDevice();
  EXPECT_EQ(port.PendingEvents(), 0);
  EXPECT_EQ(port.TakeEvent(), nullptr);
  EXPECT_EQ(port.Error(), 0);
  EXPECT_FALSE(Backend().IsOpen(a_));
}

// ---- receiving ---------------------------------------------------------------------------

TEST_F(MidiInTest, ShortMessagesArriveAsEventsInOrderWithTheirTimeStamps) {
  auto port = OpenPort(b_);
  Backend().FeedShort(b_, 0x00643C91, 17);
  Backend().FeedShort(b_, 0x000040B2, 0xFFFFFFFF);
  Backend().FeedShort(b_, 0xF8, 30);
  Deliver();
  ASSERT_EQ(received_.size(), 3u);
  EXPECT_EQ(received_[0]->Message, 0x91);
  EXPECT_EQ(received_[0]->Data1, 0x3C);
  EXPECT_EQ(received_[0]->Data2, 0x64);
  EXPECT_EQ(received_[0]->Timestamp, 17u);
  EXPECT_EQ(received_[1]->Message, 0xB2);
  EXPECT_EQ(received_[1]->Data1, 0x40);
  EXPECT_EQ(received_[1]->Timestamp, 0xFFFFFFFFu);
  EXPECT_EQ(received_[2]->Message, 0xF8);
  for (const auto& e : received_) {
    EXPECT_EQ(e->SysexSize, 0);
    EXPECT_EQ(e->SysexData, nullptr);
  }
  EXPECT_EQ(inputCalls_, 1);  // the first message drained all three
}

// The clock handler counts the delayed note from the arrival of the clock it has just taken,
// whatever arrived behind it: taking a clock gives its own arrival, taking anything else
// leaves the last clock's.
TEST_F(MidiInTest, LastClockArrivalIsThatOfTheClockTakenLast) {
  auto port = OpenPort(b_, false);
  EXPECT_EQ(port->LastClockArrival(), std::chrono::steady_clock::time_point{});
  const auto beforeFirst = std::chrono::steady_clock::now();
  Backend().FeedShort(b_, 0xF8);
  Backend().Flush();
  const auto afterFirst = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Backend().FeedShort(b_, 0xF8);
  Backend().FeedShort(b_, 0x00643C91);
  Backend().Flush();
  const auto afterSecond = std::chrono::steady_clock::now();

  ASSERT_EQ(port->PendingEvents(), 3);
  ASSERT_NE(port->TakeEvent(), nullptr);
  const auto first = port->LastClockArrival();
  EXPECT_GE(first, beforeFirst);
  EXPECT_LE(first, afterFirst) << "not the arrival of the clock queued behind it";
  ASSERT_NE(port->TakeEvent(), nullptr);
  const auto second = port->LastClockArrival();
  EXPECT_GT(second, afterFirst);
  EXPECT_LE(second, afterSecond);
  ASSERT_NE(port->TakeEvent(), nullptr);  // the note
  EXPECT_EQ(port->LastClockArrival(), second);
}

TEST_F(MidiInTest, SysexIsCopiedOutAndItsBufferHandedBackEmpty) {
  auto port = std::make_unique<TMidiInput>(nullptr);
  port->SetSysexBufferSize(200);
  port->SetSysexBufferCount(3);
  port->OpenDevice();
  port->StartReceiving();
  EXPECT_EQ(Backend().QueuedBuffers(a_), 3u);
  Backend().FeedSysex(a_, {0xF0, 0x7E, 0x01, 0x02, 0xF7}, false, 5);
  Backend().Flush();
  EXPECT_EQ(Backend().QueuedBuffers(a_), 2u);
  auto event = port->TakeEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->Message, 0xF0);
  EXPECT_EQ(event->Data1, 0);
  EXPECT_EQ(event->Data2, 0);
  EXPECT_EQ(event->Timestamp, 5u);
  ASSERT_EQ(event->SysexSize, 5);
  EXPECT_EQ(std::vector<std::uint8_t>(event->SysexData.get(), event->SysexData.get() + 5),
            (std::vector<std::uint8_t>{0xF0, 0x7E, 0x01, 0x02, 0xF7}));
  EXPECT_EQ(Backend().QueuedBuffers(a_), 3u);

  // A message longer than one buffer comes as several events, the buffers recycled each time.
  std::vector<std::uint8_t> longMessage(450, 0x11);
  longMessage.front() = 0xF0;
  longMessage.back() = 0xF7;
  Backend().FeedSysex(a_, longMessage);
  std::vector<std::uint8_t> joined;
  std::vector<int> sizes;
  Backend().Flush();
  for (int i = 0; i < 3; ++i) {
    auto part = port->TakeEvent();
    ASSERT_NE(part, nullptr);
    sizes.push_back(part->SysexSize);
    joined.insert(joined.end(), part->SysexData.get(), part->SysexData.get() + part->SysexSize);
  }
  EXPECT_EQ(sizes, (std::vector<int>{200, 200, 50}));
  EXPECT_EQ(joined, longMessage);
  EXPECT_EQ(Backend().LostSysexBytes(a_), 0u);
}

TEST_F(MidiInTest, LongErrorBufferArrivesLikeACompleteOne) {
  auto port = OpenPort(a_);
  Backend().FeedSysex(a_, {0xF0, 0x01, 0x02}, true);
  Deliver();
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0]->Message, 0xF0);
  EXPECT_EQ(received_[0]->SysexSize, 3);
}

TEST_F(MidiInTest, WithoutSysexBuffersShortMessagesStillArrive) {
  auto port = std::make_unique<TMidiInput>(nullptr);
  port->SetSysexBufferCount(0);
  port->OpenDevice();
  port->StartReceiving();
  Backend().FeedSysex(a_, {0xF0, 0x01, 0xF7});
  Backend().FeedShort(a_, 0x90);
  Backend().Flush();
  EXPECT_EQ(Backend().QueuedBuffers(a_), 0u);
  EXPECT_EQ(Backend().LostSysexBytes(a_), 3u);
  auto event = port->TakeEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->Message, 0x90);
  EXPECT_EQ(port->TakeEvent(), nullptr);
}

TEST_F(MidiInTest, FullRingFiresOverflowForEachLostMessageAndKeepsTheOldest) {
  auto port = std::make_unique<TMidiInput>(nullptr);
  port->SetCapacity(500);
  int inputs = 0;
  int overflows = 0;
  port->OnMidiInput = [&](plat::TObject*) { ++inputs; };  // does not drain
  port->OnOverflow = [&](plat::TObject* sender) {
    EXPECT_EQ(sender, port.get());
    ++overflows;
  };
  port->OpenDevice();
  port->StartReceiving();
  for (plat::DWORD i = 0; i < 510; ++i) Backend().FeedShort(a_, 0x90 | ((i % 128) << 8), i);
  Deliver();
  EXPECT_EQ(inputs, 500);
  EXPECT_EQ(overflows, 10);
  // Only overflow messages came after the ring filled: nothing more fires until taken.
  Backend().FeedShort(a_, 0x80);
  Deliver();
  EXPECT_EQ(inputs, 500);
  EXPECT_EQ(overflows, 11);
  ASSERT_EQ(port->PendingEvents(), 500);
  for (plat::DWORD i = 0; i < 500; ++i) {
    auto e = port->TakeEvent();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->Timestamp, i);
  }
  EXPECT_EQ(port->TakeEvent(), nullptr);
}

// ---- closing -----------------------------------------------------------------------------

TEST_F(MidiInTest, CloseTakesEveryBufferBackAndWhatWasPostedFiresNothing) {
  auto port = OpenPort(a_);
  int overflows = 0;
  port->OnOverflow = [&](plat::TObject*) { ++overflows; };
  Backend().FeedShort(a_, 0x90);
  Backend().FeedSysex(a_, {0xF0, 0x01, 0xF7});
  Backend().Flush();  // stored and posted, not yet delivered
  const std::size_t blocksOpen = plat::LiveGlobalBlocks();
  port->CloseDevice();
  EXPECT_FALSE(port->PortIsOpen());
  EXPECT_FALSE(Backend().IsOpen(a_));
  EXPECT_EQ(Backend().QueuedBuffers(a_), 0u);
  // 16 buffers (32 blocks) and the ring (2 blocks) are gone; the link stays for reopening.
  EXPECT_EQ(plat::LiveGlobalBlocks(), blocksOpen - 34);
  EXPECT_NE(port->Link(), nullptr);
  DrainPosted();
  EXPECT_EQ(inputCalls_, 0);
  EXPECT_EQ(overflows, 0);
  EXPECT_EQ(port->PendingEvents(), 0);

  // Reopening starts from an empty ring with the same link.
  const TPortLink* link = port->Link();
  port->OpenDevice();
  port->StartReceiving();
  EXPECT_EQ(port->Link(), link);
  EXPECT_EQ(port->PendingEvents(), 0);
  Backend().FeedShort(a_, 0x643C90);
  Deliver();
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0]->Data2, 0x64);
}

TEST_F(MidiInTest, OpeningAnOpenPortRaisesAndLeavesItWorking) {
  auto port = OpenPort(a_);
  try {
    port->OpenDevice();
    ADD_FAILURE();
  } catch (const EMidiInputError& e) {
    EXPECT_STREQ(e.what(), "Device already open");
  }
  EXPECT_TRUE(port->PortIsOpen());
  Backend().FeedShort(a_, 0x90);
  Deliver();
  EXPECT_EQ(received_.size(), 1u);
}

TEST_F(MidiInTest, CapacityBeyondOneBlockOrZeroRefusesTheOpen) {
  for (std::uint16_t capacity : {std::uint16_t{0}, std::uint16_t(kMaxRingSlots + 1)}) {
    TMidiInput port(nullptr);
    port.SetCapacity(capacity);
    try {
      port.OpenDevice();
      ADD_FAILURE() << capacity;
    } catch (const EMidiInputError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Capacity must be 1 to " + std::to_string(kMaxRingSlots) + " events");
    }
    EXPECT_FALSE(port.PortIsOpen());
    EXPECT_FALSE(Backend().IsOpen(a_));
  }
  TMidiInput largest(nullptr);
  largest.SetCapacity(kMaxRingSlots);
  largest.OpenDevice();
  EXPECT_TRUE(largest.PortIsOpen());
}

// ---- driver failures -----------------------------------------------------------------------

// After any failed open: raised with the driver's text, closed, no link, device closed,
// nothing lent and (checked by the fixture) no shared block left.
void ExpectFailedOpenLeftNothing(TMidiInput& port, plat::VirtualMidiBackend& backend,
                                 plat::VirtualDeviceKey key, const std::string& text) {
  try {
    port.OpenDevice();
    ADD_FAILURE() << "open should fail with " << text;
  } catch (const EMidiInputError& e) {
    EXPECT_EQ(e.what(), text);
  }
  EXPECT_FALSE(port.PortIsOpen());
  EXPECT_EQ(port.Link(), nullptr);
  EXPECT_EQ(port.PendingEvents(), 0);
  EXPECT_FALSE(backend.IsOpen(key));
  EXPECT_EQ(backend.QueuedBuffers(key), 0u);
}

TEST_F(MidiInTest, RefusedOpenLeavesThePortClosedWithNothingKept) {
  TMidiInput port(nullptr);
  Backend().FailOn(VirtualOp::InOpen, plat::MMSYSERR_ALLOCATED, 1);
  ExpectFailedOpenLeftNothing(port, Backend(), a_, TextOf(plat::MMSYSERR_ALLOCATED));
  EXPECT_EQ(port.Error(), plat::MMSYSERR_ALLOCATED);
  // The port is usable afterwards.
  port.OpenDevice();
  EXPECT_TRUE(port.PortIsOpen());
}

TEST_F(MidiInTest, FailureHalfWayThroughTheBuffersUndoesEverything) {
  struct Case {
    const char* what;
    VirtualOp op;
    int nth;
  };
  // Prepare fails at the 5th buffer (4 prepared, none lent); add fails at the 5th (all
  // prepared, 4 lent to the driver, which must be reset before they can be unprepared).
  const Case cases[] = {{"prepare", VirtualOp::InPrepare, 5},
                        {"add buffer", VirtualOp::InAddBuffer, 5},
                        {"first prepare", VirtualOp::InPrepare, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t blocks = plat::LiveGlobalBlocks();
    {
      miditest::ScopedFailNth failing(Backend());
      failing->FailNth(c.op, c.nth, plat::MMSYSERR_NOMEM);
      TMidiInput port(nullptr);
      port.SetSysexBufferCount(8);
      port.SetSysexBufferSize(64);
      ExpectFailedOpenLeftNothing(port, Backend(), a_, TextOf(plat::MMSYSERR_NOMEM));
      EXPECT_EQ(plat::LiveGlobalBlocks(), blocks);
    }
  }
}

TEST_F(MidiInTest, NoSharedMemoryForABufferOrTheRingRefusesTheOpen) {
  for (long allowed : {0L, 1L, 2L, 3L, 9L}) {  // ring, slots, link, first buffer, 4th buffer
    SCOPED_TRACE(allowed);
    TMidiInput port(nullptr);
    port.SetSysexBufferCount(8);
    plat::FailGlobalAllocAfter(allowed);
    ExpectFailedOpenLeftNothing(port, Backend(), a_, TextOf(plat::MMSYSERR_NOMEM));
    plat::FailGlobalAllocAfter(-1);
  }
}

TEST_F(MidiInTest, FailedStartRaisesAndKeepsThePortOpen) {
  TMidiInput port(nullptr);
  port.OpenDevice();
  Backend().FailOn(VirtualOp::InStart, plat::MMSYSERR_NOTENABLED, 1);
  EXPECT_THROW(port.StartReceiving(), EMidiInputError);
  EXPECT_EQ(port.Error(), plat::MMSYSERR_NOTENABLED);
  EXPECT_TRUE(port.PortIsOpen());
  port.StartReceiving();
  EXPECT_EQ(port.Error(), 0);
  EXPECT_TRUE(Backend().IsStarted(a_));
}

TEST_F(MidiInTest, RefusedResetOrCloseKeepsWhatTheDriverMayTouchUntilTheRetry) {
  for (VirtualOp op : {VirtualOp::InReset, VirtualOp::InClose}) {
    SCOPED_TRACE(op == VirtualOp::InReset ? "reset" : "close");
    auto port = OpenPort(a_);
    Backend().FailOn(op, plat::MMSYSERR_ERROR, 1);
    try {
      port->CloseDevice();
      ADD_FAILURE();
    } catch (const EMidiInputError& e) {
      EXPECT_EQ(e.what(), TextOf(plat::MMSYSERR_ERROR));
    }
    EXPECT_FALSE(port->PortIsOpen());
    EXPECT_TRUE(Backend().IsOpen(a_));
    ASSERT_NE(port->Link(), nullptr);
    // The driver may still deliver: the callback must find its link and ring alive, and
    // what it posts fires nothing on the closed port.
    Backend().FeedShort(a_, 0x90);
    Backend().FeedSysex(a_, {0xF0, 0x01, 0xF7});
    Deliver();
    EXPECT_EQ(inputCalls_, 0);
    EXPECT_EQ(port->TakeEvent(), nullptr);

    port->CloseDevice();  // the retry
    EXPECT_FALSE(Backend().IsOpen(a_));
    EXPECT_EQ(Backend().QueuedBuffers(a_), 0u);
  }
}

// A device unplugged while open refuses the reset for good. The port must still close, hand
// back and free its buffers, and open again: on another device, or on the same name once the
// device is back ("MIDI reconnect!" relies on it).
TEST_F(MidiInTest, PortWhoseDeviceVanishedClosesCleanAndOpensAgain) {
  const std::size_t blocksBefore = plat::LiveGlobalBlocks();
  auto port = OpenPort(a_);
  Backend().FeedShort(a_, 0x643C90);
  Backend().FeedSysex(a_, {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7});
  Backend().Flush();  // stored and posted, not yet taken
  ASSERT_GT(Backend().QueuedBuffers(a_), 0u);
  Backend().RemoveDevice(a_);

  EXPECT_NO_THROW(port->CloseDevice());
  EXPECT_FALSE(port->PortIsOpen());
  EXPECT_FALSE(Backend().IsOpen(a_));
  EXPECT_EQ(Backend().QueuedBuffers(a_), 0u);
  DrainPosted();
  EXPECT_EQ(inputCalls_, 0) << "what was queued before the close fires nothing";
  EXPECT_NO_THROW(port->CloseDevice());  // a second close has nothing left to do

  // Another device opens and delivers.
  port->SetDeviceID(*Backend().DeviceNumber(b_));
  port->OpenDevice();
  port->StartReceiving();
  Backend().FeedShort(b_, 0x90);
  Deliver();
  ASSERT_EQ(received_.size(), 1u);
  port->CloseDevice();

  // The same name, plugged back in, opens again.
  const plat::VirtualDeviceKey again = Backend().AddInput("In A");
  port->SetProductName("In A");
  port->OpenDevice();
  port->StartReceiving();
  Backend().FeedSysex(again, {0xF0, 0x7E, 0xF7});
  Deliver();
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_EQ(received_[1]->SysexSize, 3);

  // Removed once more while open, the destructor closes it without a leak.
  Backend().RemoveDevice(again);
  port.reset();
  received_.clear();
  EXPECT_EQ(plat::LiveGlobalBlocks(), blocksBefore);
}

// A clock input is never called, so the device-lost notice is the only way its user hears that
// the device went: one message box per lost device, the port still open for its user, and a
// clean close and reopen once the device is back.
TEST_F(MidiInTest, LostDeviceIsReportedOnceAndThePortReopensWhenItIsBack) {
  testsupport::ErrorCollector errors;
  auto lost = OpenPort(a_);
  auto other = OpenPort(b_);
  Backend().RemoveDevice(a_);
  Deliver();
  ASSERT_EQ(errors.messages.size(), 1u);
  EXPECT_EQ(errors.messages[0], "The MIDI device was not found or is no longer present.");
  EXPECT_EQ(lost->Error(), plat::MIDIERR_NODEVICE);
  EXPECT_TRUE(lost->PortIsOpen()) << "open for its user until closed";
  EXPECT_EQ(other->Error(), 0) << "the other device is not touched";

  // Removed again, or asked again: still the one message.
  Backend().RemoveDevice(a_);
  Backend().FeedShort(b_, 0x90);
  Deliver();
  EXPECT_EQ(errors.messages.size(), 1u);
  EXPECT_EQ(received_.size(), 1u) << "the other input goes on receiving";

  EXPECT_NO_THROW(lost->CloseDevice());
  const plat::VirtualDeviceKey back = Backend().AddInput("In A");
  lost->SetProductName("In A");
  lost->OpenDevice();
  lost->StartReceiving();
  Backend().FeedShort(back, 0x403C90);
  Deliver();
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_EQ(received_[1]->Data1, 0x3C);

  // Lost a second time after the reopen: reported again, once.
  Backend().RemoveDevice(back);
  Deliver();
  EXPECT_EQ(errors.messages.size(), 2u);
}

// An input lost with the whole MIDI server: the window tells the user once for every port, so
// the port says nothing of its own; it is lost all the same and still closes.
TEST_F(MidiInTest, LostWithTheServerSaysNothingOfItsOwnButIsLost) {
  testsupport::ErrorCollector errors;
  auto lost = OpenPort(a_);
  Backend().RemoveDevice(a_, /*withServer=*/true);
  Deliver();
  EXPECT_TRUE(errors.messages.empty()) << errors.messages.front();
  EXPECT_EQ(lost->Error(), plat::MIDIERR_NODEVICE);
  EXPECT_TRUE(lost->PortIsOpen()) << "open for its user until closed";
  EXPECT_NO_THROW(lost->CloseDevice());
}

// A notice posted before the close but dispatched after it belongs to a port that is gone for
// its user, and, after a reopen, to a device that is not the one now open: neither fires.
TEST_F(MidiInTest, LostNoticeStillQueuedAtCloseOrReopenFiresNothing) {
  testsupport::ErrorCollector errors;
  auto port = OpenPort(a_);
  Backend().RemoveDevice(a_);
  Backend().Flush();  // the notice is posted, not yet dispatched
  port->CloseDevice();
  DrainPosted();
  EXPECT_TRUE(errors.messages.empty());

  port->SetDeviceID(*Backend().DeviceNumber(b_));
  port->OpenDevice();
  Backend().RemoveDevice(b_);
  Backend().Flush();
  port->CloseDevice();
  const plat::VirtualDeviceKey back = Backend().AddInput("In B");
  port->SetProductName("In B");
  port->OpenDevice();
  port->StartReceiving();
  DrainPosted();  // the stale notice of the previous open comes up now
  EXPECT_TRUE(errors.messages.empty());
  EXPECT_EQ(port->Error(), 0);
  Backend().FeedShort(back, 0x90);
  Deliver();
  EXPECT_EQ(received_.size(), 1u);
}

TEST_F(MidiInTest, OpenFinishesAnEarlierRefusedCloseFirst) {
  auto port = OpenPort(a_);
  Backend().FailOn(VirtualOp::InClose, plat::MMSYSERR_ERROR, 1);
  EXPECT_THROW(port->CloseDevice(), EMidiInputError);
  port->OpenDevice();
  port->StartReceiving();
  Backend().FeedShort(a_, 0x90);
  Deliver();
  EXPECT_EQ(received_.size(), 1u);
}

TEST_F(MidiInTest, DestructorRetriesARefusedClose) {
  auto port = OpenPort(a_);
  Backend().FailOn(VirtualOp::InReset, plat::MMSYSERR_ERROR, 1);
  EXPECT_THROW(port->CloseDevice(), EMidiInputError);
  port.reset();
  EXPECT_FALSE(Backend().IsOpen(a_));
}

TEST_F(MidiInTest, DestructorLeaksRatherThanFreeWhatAStuckDriverHolds) {
  [[maybe_unused]] miditest::IntendedLeakScope intended;
  const std::size_t blocks = plat::LiveGlobalBlocks();
  auto port = OpenPort(a_);
  Backend().FailOn(VirtualOp::InClose, plat::MMSYSERR_ERROR);
  port.reset();  // must not throw
  EXPECT_TRUE(Backend().IsOpen(a_));
  // Buffers were reset and unprepared before the close failed; the link and the ring
  // (2 blocks) stay, because the driver may still call back with them.
  Backend().FeedShort(a_, 0x90);
  Backend().Flush();
  EXPECT_EQ(plat::LiveGlobalBlocks(), blocks + 3);
  Backend().ClearFailures();
  AcceptLeakedBlocks(3);
}

TEST_F(MidiInTest, FailedHandBackKeepsTheEventWholeForTheNextTake) {
  auto port = std::make_unique<TMidiInput>(nullptr);
  port->SetSysexBufferSize(200);
  port->SetSysexBufferCount(1);
  port->OpenDevice();
  port->StartReceiving();
  Backend().FeedSysex(a_, {0xF0, 0x01, 0x02, 0x03, 0xF7});
  Backend().Flush();
  Backend().FailOn(VirtualOp::InAddBuffer, plat::MMSYSERR_NOMEM, 1);
  EXPECT_THROW(port->TakeEvent(), EMidiInputError);
  EXPECT_EQ(port->Error(), plat::MMSYSERR_NOMEM);
  EXPECT_EQ(port->PendingEvents(), 1);
  auto event = port->TakeEvent();
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(event->SysexSize, 5);
  EXPECT_EQ(event->SysexData[3], 0x03);
  EXPECT_EQ(Backend().QueuedBuffers(a_), 1u);
}

}  // namespace
