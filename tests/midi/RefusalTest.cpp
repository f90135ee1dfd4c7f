// SPDX-License-Identifier: GPL-2.0-or-later
// Every refusal the virtual backend can make, one table per port kind: each driver call a port
// makes refused with each result code that has a text, shared memory refused at each
// allocation of an open or a send, and a device removed while events are queued. After each
// refusal: the text the user would see, the port in a state it can go on from (open or closed,
// as it says), an open that works again, and every shared block given back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "midi/MidiIn.h"
#include "midi/MidiOut.h"
#include "support/MidiTestSupport.h"
#include "testing/Seams.h"

namespace {

using plat::VirtualOp;

// Every result code the MIDI service has a text for.
constexpr plat::MMRESULT kCodes[] = {
    plat::MMSYSERR_ERROR,        plat::MMSYSERR_BADDEVICEID,  plat::MMSYSERR_NOTENABLED,
    plat::MMSYSERR_ALLOCATED,    plat::MMSYSERR_INVALHANDLE,  plat::MMSYSERR_NODRIVER,
    plat::MMSYSERR_NOMEM,        plat::MMSYSERR_NOTSUPPORTED, plat::MMSYSERR_BADERRNUM,
    plat::MMSYSERR_INVALFLAG,    plat::MMSYSERR_INVALPARAM,   plat::MMSYSERR_HANDLEBUSY,
    plat::MMSYSERR_INVALIDALIAS, plat::MIDIERR_UNPREPARED,    plat::MIDIERR_STILLPLAYING,
    plat::MIDIERR_NOMAP,         plat::MIDIERR_NOTREADY,      plat::MIDIERR_NODEVICE,
    plat::MIDIERR_INVALIDSETUP,  plat::MIDIERR_BADOPENMODE,   plat::MIDIERR_DONT_CONTINUE,
};

const char* OpName(VirtualOp op) {
  switch (op) {
    case VirtualOp::InOpen:
      return "midiInOpen";
    case VirtualOp::InStart:
      return "midiInStart";
    case VirtualOp::InReset:
      return "midiInReset";
    case VirtualOp::InClose:
      return "midiInClose";
    case VirtualOp::InPrepare:
      return "midiInPrepareHeader";
    case VirtualOp::InUnprepare:
      return "midiInUnprepareHeader";
    case VirtualOp::InAddBuffer:
      return "midiInAddBuffer";
    case VirtualOp::OutOpen:
      return "midiOutOpen";
    case VirtualOp::OutClose:
      return "midiOutClose";
    case VirtualOp::OutShortMsg:
      return "midiOutShortMsg";
    case VirtualOp::OutLongMsg:
      return "midiOutLongMsg";
    case VirtualOp::OutPrepare:
      return "midiOutPrepareHeader";
    case VirtualOp::OutUnprepare:
      return "midiOutUnprepareHeader";
    default:
      return "another call";
  }
}

// ---- the input port ------------------------------------------------------------------------

class InputRefusalTest : public miditest::PortFixture {
 protected:
  void SetUp() override {
    PortFixture::SetUp();
    device_ = Backend().AddInput("In A");
  }

  // The port as the window makes it: sysex buffers lent, every event drained into received_.
  std::unique_ptr<TMidiInput> MakePort() {
    auto port = std::make_unique<TMidiInput>(nullptr);
    port->SetSysexBufferSize(16);
    port->SetSysexBufferCount(4);
    TMidiInput* raw = port.get();
    port->OnMidiInput = [this, raw](plat::TObject*) {
      while (raw->PendingEvents() != 0) received_.push_back(raw->TakeEvent());
    };
    return port;
  }

  template <class Fn>
  static std::string ErrorOf(Fn&& fn) {
    return miditest::RaisedText<EMidiInputError>(std::forward<Fn>(fn));
  }

  // The port opens, receives a short message and a sysex, and closes.
  void ExpectWorks(TMidiInput& port) {
    received_.clear();
    port.OpenDevice();
    port.StartReceiving();
    Backend().FeedShort(device_, 0x403C90);
    Backend().FeedSysex(device_, {0xF0, 0x01, 0x02, 0xF7});
    Deliver();
    ASSERT_EQ(received_.size(), 2u);
    EXPECT_EQ(received_[0]->Data1, 0x3C);
    EXPECT_EQ(received_[1]->SysexSize, 4);
    port.CloseDevice();
    EXPECT_FALSE(Backend().IsOpen(device_));
    received_.clear();
  }

  plat::VirtualDeviceKey device_ = 0;
  std::vector<std::unique_ptr<TMyMidiEvent>> received_;
};

TEST_F(InputRefusalTest, EachCallRefusedWithEachCodeRaisesItsTextAndLeavesAPortThatWorks) {
  const VirtualOp ops[] = {VirtualOp::InOpen,  VirtualOp::InPrepare, VirtualOp::InAddBuffer,
                           VirtualOp::InStart, VirtualOp::InReset,   VirtualOp::InUnprepare,
                           VirtualOp::InClose};
  for (VirtualOp op : ops) {
    for (plat::MMRESULT code : kCodes) {
      SCOPED_TRACE(std::string(OpName(op)) + " refused with " + std::to_string(code));
      const std::size_t blocks = plat::LiveGlobalBlocks();
      auto port = MakePort();
      const bool inOpen =
          op == VirtualOp::InOpen || op == VirtualOp::InPrepare || op == VirtualOp::InAddBuffer;
      const bool inClose = !inOpen && op != VirtualOp::InStart;
      std::string expected = InputErrorText(code);
      // A reset that says the device is gone sends the port straight to the close, which a
      // device that is still there refuses while it holds the lent buffers: that refusal is
      // what the user hears, and the retry below finishes the close.
      if (op == VirtualOp::InReset && code == plat::MIDIERR_NODEVICE) {
        expected = InputErrorText(plat::MIDIERR_STILLPLAYING);
      }
      if (inOpen) {
        Backend().FailOn(op, code, 1);
        EXPECT_EQ(ErrorOf([&] { port->OpenDevice(); }), expected);
        EXPECT_FALSE(port->PortIsOpen());
        EXPECT_EQ(port->Link(), nullptr);
        EXPECT_FALSE(Backend().IsOpen(device_));
        EXPECT_EQ(plat::LiveGlobalBlocks(), blocks);
      } else if (op == VirtualOp::InStart) {
        port->OpenDevice();
        Backend().FailOn(op, code, 1);
        EXPECT_EQ(ErrorOf([&] { port->StartReceiving(); }), expected);
        EXPECT_EQ(port->Error(), code);
        EXPECT_TRUE(port->PortIsOpen());
        EXPECT_FALSE(Backend().IsStarted(device_));
        port->CloseDevice();
      } else if (inClose) {
        port->OpenDevice();
        port->StartReceiving();
        Backend().FailOn(op, code, 1);
        EXPECT_EQ(ErrorOf([&] { port->CloseDevice(); }), expected);
        // Closed for its user; the device keeps what it may still touch until the retry.
        EXPECT_FALSE(port->PortIsOpen());
        EXPECT_EQ(port->PendingEvents(), 0);
        EXPECT_TRUE(Backend().IsOpen(device_));
        EXPECT_EQ(ErrorOf([&] { port->CloseDevice(); }), "(nothing raised)");
        EXPECT_FALSE(Backend().IsOpen(device_));
        EXPECT_EQ(Backend().QueuedBuffers(device_), 0u);
      }
      ExpectWorks(*port);
      port.reset();
      Deliver();
      EXPECT_EQ(plat::LiveGlobalBlocks(), blocks);
    }
  }
}

TEST_F(InputRefusalTest, SharedMemoryRefusedAtEachAllocationOfAnOpenRefusesItCleanly) {
  const std::size_t blocks = plat::LiveGlobalBlocks();
  auto port = MakePort();
  long allowed = 0;
  for (;; ++allowed) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    ASSERT_LT(allowed, 100) << "the open never succeeded";
    plat::FailGlobalAllocAfter(allowed);
    const std::string error = ErrorOf([&] { port->OpenDevice(); });
    plat::FailGlobalAllocAfter(-1);
    if (error == "(nothing raised)") break;
    EXPECT_EQ(error, InputErrorText(plat::MMSYSERR_NOMEM));
    EXPECT_FALSE(port->PortIsOpen());
    EXPECT_EQ(port->Link(), nullptr);
    EXPECT_FALSE(Backend().IsOpen(device_));
    EXPECT_EQ(Backend().QueuedBuffers(device_), 0u);
    EXPECT_EQ(plat::LiveGlobalBlocks(), blocks);
  }
  // The ring and its slots, the link, and a header and a data block per sysex buffer.
  EXPECT_EQ(allowed, 3 + 2 * 4);
  port->CloseDevice();
  ExpectWorks(*port);
  port.reset();
  EXPECT_EQ(plat::LiveGlobalBlocks(), blocks);
}

// The device goes while what it sent still waits in the port's ring and in its lent buffers.
// What had arrived is still the user's; the loss is said once; the close gives everything
// back, and the port opens again once the device is back.
TEST_F(InputRefusalTest, DeviceRemovedWhileEventsAreQueued) {
  testsupport::ErrorCollector errors;
  const std::size_t blocks = plat::LiveGlobalBlocks();
  auto port = MakePort();
  port->OpenDevice();
  port->StartReceiving();
  Backend().FeedShort(device_, 0x403C90);
  Backend().FeedSysex(device_, {0xF0, 0x01, 0x02, 0xF7});
  Backend().FeedShort(device_, 0x403E90);
  Backend().Flush();  // stored and posted, none taken yet
  Backend().RemoveDevice(device_);
  Deliver();
  EXPECT_EQ(errors.messages, std::vector<std::string>{InputErrorText(plat::MIDIERR_NODEVICE)});
  ASSERT_EQ(received_.size(), 3u) << "what arrived before the loss";
  EXPECT_EQ(received_[0]->Data1, 0x3C);
  EXPECT_EQ(received_[1]->SysexSize, 4);
  EXPECT_EQ(received_[1]->SysexData[2], 0x02);
  EXPECT_EQ(received_[2]->Data1, 0x3E);
  EXPECT_TRUE(port->PortIsOpen()) << "open for its user until closed";

  EXPECT_NO_THROW(port->CloseDevice());
  EXPECT_EQ(Backend().QueuedBuffers(device_), 0u);
  device_ = Backend().AddInput("In A");
  port->SetProductName("In A");
  ExpectWorks(*port);
  EXPECT_EQ(errors.messages.size(), 1u);
  port.reset();
  Deliver();
  EXPECT_EQ(plat::LiveGlobalBlocks(), blocks);
}

// ---- the output port -----------------------------------------------------------------------

class OutputRefusalTest : public miditest::PortFixture {
 protected:
  void SetUp() override {
    PortFixture::SetUp();
    device_ = Backend().AddOutput("Out A");
  }

  template <class Fn>
  static std::string ErrorOf(Fn&& fn) {
    return miditest::RaisedText<EMidiOutputError>(std::forward<Fn>(fn));
  }

  // The port opens, sends a note and a sysex, and closes.
  void ExpectWorks(TMidiOutput& port) {
    Backend().ClearSent(device_);
    ASSERT_TRUE(port.OpenDevice());
    port.SendNoteOn(0, 60, 100);
    port.SendLongMessage(kSysex, sizeof kSysex);
    Deliver();
    EXPECT_EQ(port.OutstandingBuffers(), 0u);
    ASSERT_EQ(Backend().SentCount(device_), 2u);
    EXPECT_TRUE(port.CloseDevice());
  }

  static constexpr std::uint8_t kSysex[] = {0xF0, 0x01, 0x02, 0xF7};
  plat::VirtualDeviceKey device_ = 0;
};

TEST_F(OutputRefusalTest, EachCallRefusedWithEachCodeRaisesItsTextAndLeavesAPortThatWorks) {
  using Kind = OutputErrorKind;
  const VirtualOp ops[] = {VirtualOp::OutOpen,    VirtualOp::OutShortMsg,  VirtualOp::OutPrepare,
                           VirtualOp::OutLongMsg, VirtualOp::OutUnprepare, VirtualOp::OutClose};
  for (VirtualOp op : ops) {
    for (plat::MMRESULT code : kCodes) {
      SCOPED_TRACE(std::string(OpName(op)) + " refused with " + std::to_string(code));
      const std::size_t blocks = plat::LiveGlobalBlocks();
      auto port = std::make_unique<TMidiOutput>(nullptr);
      switch (op) {
        case VirtualOp::OutOpen:
          // Refused quietly: the first send then says the port is not open.
          Backend().FailOn(op, code, 1);
          EXPECT_FALSE(port->OpenDevice());
          EXPECT_EQ(port->LastResult(), code);
          EXPECT_FALSE(port->PortIsOpen());
          EXPECT_EQ(port->Link(), nullptr);
          EXPECT_EQ(ErrorOf([&] { port->SendNoteOn(0, 60, 100); }),
                    "(Short Msg) Device not opened.");
          break;
        case VirtualOp::OutShortMsg:
          ASSERT_TRUE(port->OpenDevice());
          Backend().FailOn(op, code, 1);
          EXPECT_EQ(ErrorOf([&] { port->SendNoteOn(0, 60, 100); }),
                    TMidiOutput::OutputErrorText(code, Kind::ShortMsg));
          EXPECT_TRUE(port->PortIsOpen());
          ASSERT_TRUE(port->CloseDevice());
          break;
        case VirtualOp::OutPrepare:
        case VirtualOp::OutLongMsg:
          ASSERT_TRUE(port->OpenDevice());
          Backend().FailOn(op, code, 1);
          EXPECT_EQ(ErrorOf([&] { port->SendLongMessage(kSysex, sizeof kSysex); }),
                    TMidiOutput::OutputErrorText(
                        code, op == VirtualOp::OutPrepare ? Kind::PrepHeader : Kind::LongMsg));
          EXPECT_EQ(port->OutstandingBuffers(), 0u);
          EXPECT_TRUE(port->PortIsOpen());
          ASSERT_TRUE(port->CloseDevice());
          break;
        case VirtualOp::OutUnprepare:
          // The block came back done; a refused unprepare leaves nothing for the port to do
          // but let it go.
          ASSERT_TRUE(port->OpenDevice());
          Backend().FailOn(op, code, 1);
          port->SendLongMessage(kSysex, sizeof kSysex);
          Deliver();
          EXPECT_EQ(port->OutstandingBuffers(), 0u);
          ASSERT_TRUE(port->CloseDevice());
          break;
        case VirtualOp::OutClose:
          ASSERT_TRUE(port->OpenDevice());
          Backend().FailOn(op, code, 1);
          EXPECT_EQ(ErrorOf([&] { port->CloseDevice(); }),
                    TMidiOutput::OutputErrorText(code, Kind::General));
          EXPECT_TRUE(port->PortIsOpen()) << "still open, and usable";
          port->SendNoteOn(0, 60, 100);
          EXPECT_TRUE(port->CloseDevice());
          break;
        default:
          FAIL();
      }
      Backend().ClearFailures();
      EXPECT_FALSE(Backend().IsOpen(device_));
      ExpectWorks(*port);
      port.reset();
      Deliver();
      EXPECT_EQ(plat::LiveGlobalBlocks(), blocks);
    }
  }
}

TEST_F(OutputRefusalTest, SharedMemoryRefusedAtEachAllocationOfAnOpenOrASendIsReported) {
  const std::size_t blocks = plat::LiveGlobalBlocks();
  TMidiOutput port(nullptr);
  // The open takes one block, the link.
  plat::FailGlobalAllocAfter(0);
  EXPECT_FALSE(port.OpenDevice());
  plat::FailGlobalAllocAfter(-1);
  EXPECT_EQ(port.LastResult(), plat::MMSYSERR_NOMEM);
  EXPECT_FALSE(Backend().IsOpen(device_));
  EXPECT_EQ(plat::LiveGlobalBlocks(), blocks);
  ASSERT_TRUE(port.OpenDevice());
  const std::size_t open = plat::LiveGlobalBlocks();
  long allowed = 0;
  for (;; ++allowed) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    ASSERT_LT(allowed, 100) << "the send never succeeded";
    plat::FailGlobalAllocAfter(allowed);
    const std::string error = ErrorOf([&] { port.SendLongMessage(kSysex, sizeof kSysex); });
    plat::FailGlobalAllocAfter(-1);
    if (error == "(nothing raised)") break;
    EXPECT_EQ(error,
              TMidiOutput::OutputErrorText(plat::MMSYSERR_NOMEM, OutputErrorKind::PrepHeader));
    EXPECT_EQ(port.OutstandingBuffers(), 0u);
    EXPECT_TRUE(port.PortIsOpen());
    EXPECT_EQ(plat::LiveGlobalBlocks(), open);
  }
  EXPECT_EQ(allowed, 2) << "a header and a data block";
  Deliver();
  EXPECT_EQ(Backend().SentCount(device_), 1u);
  EXPECT_TRUE(port.CloseDevice());
  ExpectWorks(port);
}

}  // namespace
