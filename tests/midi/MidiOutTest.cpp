// SPDX-License-Identifier: GPL-2.0-or-later
// The output port on the virtual backend: selection, sending, error texts, and the life of
// the system-exclusive buffers it lends the driver.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "midi/MidiOut.h"
#include "support/MidiTestSupport.h"
#include "testing/Seams.h"

namespace {

using plat::VirtualOp;
using Kind = OutputErrorKind;

// Drives a real output port against a virtual backend on which two outputs are registered before
// each test. A send is recorded by the backend under the device's key, while a system-exclusive
// block comes back later as a notice posted to the port's window. Tests therefore separate two
// steps: Flush lets the driver finish and post, and DrainPosted or Deliver brings the notices to
// the port. What a test may conclude about outstanding buffers, live global blocks and callbacks
// depends on which of these has run. The last test needs no backend and checks the error text
// lookup alone.
class MidiOutTest : public miditest::PortFixture {
 protected:
  // The base fixture must be set up before devices are added. The order of the two additions
  // matters as well: tests select Out A as number 0 and Out B as number 1.
  void SetUp() override {
    PortFixture::SetUp();
    a_ = Backend().AddOutput("Out A");
    b_ = Backend().AddOutput("Out B");
  }

  // The port lives on the heap so that a test can destroy it midway with reset(). EXPECT is used
  // because ASSERT returns without a value and would not compile here; after a refused open the
  // test still gets its port and goes on.
  std::unique_ptr<TMidiOutput> OpenPort(std::uint32_t id = 0) {
    auto port = std::make_unique<TMidiOutput>(nullptr);
    port->SetDeviceID(id);
    EXPECT_TRUE(port->OpenDevice());
    return port;
  }

  // Turns a raised EMidiOutputError into its text, so a test can compare the exact wording in one
  // expression.
  template <class Fn>
  static std::string ErrorOf(Fn&& fn) {
    return miditest::RaisedText<EMidiOutputError>(std::forward<Fn>(fn));
  }

  // Backend keys, not the numbers given to SetDeviceID. Numbers move when a device is removed, but
  // a key keeps naming the same device: once Out A is gone, Out B is number 0 and is still reached
  // through b_.
  plat::VirtualDeviceKey a_ = 0, b_ = 0;
};

// The expected text for a failure that carries no operation prefix such as "(Short Msg)".
std::string Driver(plat::MMRESULT code) {
  return TMidiOutput::DriverErrorText(code);
}

// ---- a new port and selection --------------------------------------------------------------

TEST_F(MidiOutTest, NewPortIsClosedAndHasAskedNoDevice) {
  TMidiOutput port(nullptr);
  EXPECT_FALSE(port.PortIsOpen());
  // Number 0 is only the starting value. The empty product name on the next check shows that
  // device 0 has not been queried yet.
  EXPECT_EQ(port.DeviceID(), 0u);
  EXPECT_EQ(port.ProductName(), "");
  EXPECT_EQ(port.DeviceCount(), 2);
  EXPECT_EQ(port.LastResult(), 0u);
  EXPECT_EQ(port.Link(), nullptr);
  EXPECT_NE(port.Window(), 0u);
  // Answering 1 to this message lets the session end; a window that answered 0 would hold up a
  // Windows shutdown.
  EXPECT_EQ(plat::SendMessage(port.Window(), plat::WM_QUERYENDSESSION, 0, 0), 1);
  Backend().AddOutput("Out C");
  // The count is taken when the port is constructed and then kept, so a device added later shows
  // up only after RefreshDeviceCount.
  EXPECT_EQ(port.DeviceCount(), 2);
  EXPECT_EQ(port.RefreshDeviceCount(), 3u);
  EXPECT_EQ(port.DeviceCount(), 3);
}

TEST_F(MidiOutTest, PortBeingDesignedHasNoWindow) {
  plat::TComponent form(nullptr);
  // The flag goes on the owner before the port is constructed with it, because the window is
  // already decided by the time the constructor returns.
  form.SetDesigning(true);
  TMidiOutput port(&form);
  EXPECT_EQ(port.Window(), 0u);
}

TEST_F(MidiOutTest, DeviceIdCopiesTheCapabilitiesAndFiresEvenForTheSameNumber) {
  TMidiOutput port(nullptr);
  int changes = 0;
  port.OnDeviceChanged = [&](plat::TObject* sender) {
    EXPECT_EQ(sender, &port);
    ++changes;
  };
  port.SetDeviceID(1);
  port.SetDeviceID(1);
  // Selecting the current number again is not skipped: it fires the event a second time, so a
  // handler must cope with a change to the same device.
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(port.ProductName(), "Out B");
  EXPECT_EQ(port.DeviceKind(), plat::MOD_MIDIPORT);
  EXPECT_EQ(DeviceKindNames[port.DeviceKind()], "MIDI Port");
  EXPECT_EQ(port.VendorCode(), 0xFFFF);
  EXPECT_EQ(port.ChannelBits(), 0xFFFF);

  port.SetDeviceID(plat::MIDI_MAPPER);  // the mapper is not below the count but is valid
  EXPECT_EQ(port.ProductName(), plat::kVirtualMapperName);
  EXPECT_EQ(DeviceKindNames[port.DeviceKind()], "MIDI Mapper");

  // With two outputs the valid numbers are 0, 1 and the mapper. The refusal of 2 comes before any
  // state changes: the mapper stays selected and the counter stays at 3, two for number 1 and one
  // for the mapper.
  EXPECT_EQ(ErrorOf([&] { port.SetDeviceID(2); }), "Invalid device ID");
  EXPECT_EQ(port.DeviceID(), plat::MIDI_MAPPER);
  EXPECT_EQ(changes, 3);
}

TEST_F(MidiOutTest, FailedCapabilityQueryKeepsTheNewNumberAndTheOldCapabilities) {
  TMidiOutput port(nullptr);
  port.SetDeviceID(0);
  // The last argument limits the refusal to one call. Without it the refusal stays in force until
  // ClearFailures.
  Backend().FailOn(VirtualOp::OutGetDevCaps, plat::MMSYSERR_NODRIVER, 1);
  EXPECT_EQ(ErrorOf([&] { port.SetDeviceID(1); }), Driver(plat::MMSYSERR_NODRIVER));
  // The number is stored before the capabilities are read, so a failed query leaves the two out of
  // step: number 1 beside the name of number 0. Code that relies on the name must not assume it
  // belongs to DeviceID after such an error.
  EXPECT_EQ(port.DeviceID(), 1u);
  EXPECT_EQ(port.ProductName(), "Out A");
  EXPECT_EQ(port.LastResult(), plat::MMSYSERR_NODRIVER);
}

TEST_F(MidiOutTest, NamingSearchesTheMapperFirstThenAscendingNumbers) {
  Backend().AddOutput("Out A");  // a duplicate, number 2
  TMidiOutput port(nullptr);
  int changes = 0;
  port.OnDeviceChanged = [&](plat::TObject*) { ++changes; };
  port.SetProductName("Out B");
  EXPECT_EQ(port.DeviceID(), 1u);
  EXPECT_EQ(changes, 1);
  port.SetProductName("Out A");
  // Numbers 0 and 2 both carry this name, and the lowest match wins.
  EXPECT_EQ(port.DeviceID(), 0u);
  port.SetProductName(plat::kVirtualMapperName);
  EXPECT_EQ(port.DeviceID(), plat::MIDI_MAPPER);
  // Matching is case-sensitive, and an empty name is searched for and refused like any unknown
  // one.
  for (const std::string name : {"out a", "Nope", ""}) {
    EXPECT_EQ(ErrorOf([&] { port.SetProductName(name); }),
              "MIDI output Device " + name + " not installed");
  }
  // A failed search leaves the earlier selection in place, here the mapper.
  EXPECT_EQ(port.DeviceID(), plat::MIDI_MAPPER);
  EXPECT_EQ(port.ProductName(), plat::kVirtualMapperName);
}

TEST_F(MidiOutTest, NamingAVanishedDeviceThatIsStillSelectedRaisesInvalidDeviceId) {
  TMidiOutput port(nullptr);
  port.SetProductName("Out B");
  Backend().RemoveDevice(b_);
  // The port still holds the name Out B from its earlier selection, so the error is the one
  // SetDeviceID gives for a bad number, not the "not installed" text of a failed search.
  EXPECT_EQ(ErrorOf([&] { port.SetProductName("Out B"); }), "Invalid device ID");
}

TEST_F(MidiOutTest, NameGivenWhileLoadingIsIgnored) {
  TMidiOutput port(nullptr);
  port.SetLoading(true);
  port.SetProductName("Out B");
  // An unknown name would normally raise. While loading it passes silently, and neither name is
  // applied once loading ends.
  port.SetProductName("Nope");
  port.SetLoading(false);
  EXPECT_EQ(port.ProductName(), "");
  EXPECT_EQ(port.DeviceID(), 0u);
}

TEST_F(MidiOutTest, SelectionIsGuardedWhileOpen) {
  auto port = OpenPort(1);
  // Both values name an existing device, so the open port is the only possible ground for refusal.
  // Each setter names its own property in the text.
  EXPECT_EQ(ErrorOf([&] { port->SetDeviceID(0); }), "Change to DeviceID while device was open");
  EXPECT_EQ(ErrorOf([&] { port->SetProductName("Out A"); }),
            "Change to ProductName while device was open");
  EXPECT_EQ(port->DeviceID(), 1u);
  EXPECT_EQ(port->ProductName(), "Out B");
}

// ---- open, close, switch -------------------------------------------------------------------

TEST_F(MidiOutTest, RefusedOpenReturnsFalseAndLeavesNoLink) {
  TMidiOutput port(nullptr);
  Backend().FailOn(VirtualOp::OutOpen, plat::MMSYSERR_ALLOCATED, 1);
  // A refused open is reported by the return value and LastResult, not by an exception, so a
  // caller that ignores the result first hears of it when a send fails.
  EXPECT_FALSE(port.OpenDevice());
  EXPECT_FALSE(port.PortIsOpen());
  EXPECT_EQ(port.Link(), nullptr);
  EXPECT_EQ(port.LastResult(), plat::MMSYSERR_ALLOCATED);

  // A link kept from an earlier open goes too.
  ASSERT_TRUE(port.OpenDevice());
  ASSERT_TRUE(port.CloseDevice());
  // A successful close keeps the link. This check makes sure there is one to drop, otherwise the
  // refused open below would prove nothing.
  EXPECT_NE(port.Link(), nullptr);
  Backend().FailOn(VirtualOp::OutOpen, plat::MMSYSERR_ALLOCATED, 1);
  EXPECT_FALSE(port.OpenDevice());
  EXPECT_EQ(port.Link(), nullptr);

  plat::FailGlobalAllocAfter(0);  // no block for the link
  EXPECT_FALSE(port.OpenDevice());
  EXPECT_EQ(port.LastResult(), plat::MMSYSERR_NOMEM);
  // Minus one lifts the limit. It applies to global allocation as a whole, so leaving it set would
  // make later allocations fail too.
  plat::FailGlobalAllocAfter(-1);
  EXPECT_FALSE(Backend().IsOpen(a_));
}

TEST_F(MidiOutTest, OpeningAnOpenPortSaysTrueAndKeepsTheDevice) {
  auto port = OpenPort();
  Backend().FailOn(VirtualOp::OutOpen, plat::MMSYSERR_ALLOCATED);  // a second open would fail
  EXPECT_TRUE(port->OpenDevice());
  Backend().ClearFailures();
  port->SendNoteOn(0, 60, 1);
  // The note arriving at Out A shows that the handle from the first open is still the one in use.
  EXPECT_EQ(Backend().SentCount(a_), 1u);
}

TEST_F(MidiOutTest, CloseReportsWhetherItClosedAndAFailedCloseKeepsThePortOpen) {
  TMidiOutput port(nullptr);
  // Closing a port that is not open is no error; it returns false and raises nothing.
  EXPECT_FALSE(port.CloseDevice());
  ASSERT_TRUE(port.OpenDevice());
  Backend().FailOn(VirtualOp::OutClose, plat::MMSYSERR_ERROR, 1);
  // Unlike a refused open, a refused close raises. The refusal is good for one call, so the second
  // close below goes through.
  EXPECT_EQ(ErrorOf([&] { port.CloseDevice(); }), Driver(plat::MMSYSERR_ERROR));
  EXPECT_TRUE(port.PortIsOpen());
  EXPECT_EQ(port.LastResult(), plat::MMSYSERR_ERROR);
  port.SendNoteOn(0, 60, 100);  // still usable
  EXPECT_TRUE(port.CloseDevice());
  EXPECT_FALSE(port.PortIsOpen());
  EXPECT_FALSE(Backend().IsOpen(a_));
}

TEST_F(MidiOutTest, SwitchDeviceClosesSelectsAndOptionallyReopens) {
  auto port = OpenPort(0);
  // The result tells whether the port ends up open: true here after reopening on number 1, false
  // below, where number 0 is selected but left closed.
  EXPECT_TRUE(port->SwitchDevice(1, true));
  EXPECT_FALSE(Backend().IsOpen(a_));
  EXPECT_TRUE(Backend().IsOpen(b_));
  EXPECT_FALSE(port->SwitchDevice(0, false));
  EXPECT_FALSE(port->PortIsOpen());
  EXPECT_EQ(port->ProductName(), "Out A");
}

// ---- sending -------------------------------------------------------------------------------

TEST_F(MidiOutTest, ClosedPortNamesTheOperationThatCouldNotSend) {
  TMidiOutput port(nullptr);
  TMyMidiEvent shortEvent;
  // An event counts as system-exclusive by having SysexData, so this one needs a buffer, even of a
  // single byte, to take the long path.
  TMyMidiEvent sysexEvent;
  sysexEvent.SysexSize = 1;
  sysexEvent.SysexData = std::make_unique<std::uint8_t[]>(1);
  const std::uint8_t byte = 0xF0;
  EXPECT_EQ(ErrorOf([&] { port.SendShortMessage(0x90, 1, 2); }), "(Short Msg) Device not opened.");
  EXPECT_EQ(ErrorOf([&] { port.SendNoteOn(0, 1, 2); }), "(Short Msg) Device not opened.");
  EXPECT_EQ(ErrorOf([&] { port.SendLongMessage(&byte, 1); }), "(Long Msg) Device not opened.");
  // SendEvent checks for an open port itself before choosing the short or long path, so both kinds
  // of event give the same text, without a prefix.
  EXPECT_EQ(ErrorOf([&] { port.SendEvent(shortEvent); }), "MIDI Output device not open");
  EXPECT_EQ(ErrorOf([&] { port.SendEvent(sysexEvent); }), "MIDI Output device not open");
}

TEST_F(MidiOutTest, ShortMessagesArePackedUnchangedAndOnlyTheNoteOnChannelIsMasked) {
  auto port = OpenPort();
  port->SendNoteOn(0x1F, 60, 100);
  port->SendShortMessage(0x3C, 0x80, 0xFF);  // no status check, no 7-bit masking
  TMyMidiEvent event;                        // no SysexData: short, whatever the status
  event.Message = 0xF0;
  event.Data1 = 1;
  event.Data2 = 2;
  port->SendEvent(event);
  const auto sent = Backend().Sent(a_);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[0].isLong);
  // Status goes in the low byte, then the first and second data bytes. Channel 0x1F is masked to
  // 0x0F, giving status 0x9F; 60 is 0x3C and 100 is 0x64, which packs to 0x00643C9F.
  EXPECT_EQ(sent[0].shortMessage, 0x00643C9Fu);
  // Raw bytes pass through as given: 0x3C, then 0x80 shifted by 8 and 0xFF shifted by 16, make
  // 0x00FF803C.
  EXPECT_EQ(sent[1].shortMessage, 0x00FF803Cu);
  EXPECT_FALSE(sent[2].isLong);
  EXPECT_EQ(sent[2].shortMessage, 0x000201F0u);
  EXPECT_EQ(port->LastResult(), 0u);
}

TEST_F(MidiOutTest, FailedShortSendRaisesItsTextAndKeepsThePortOpen) {
  auto port = OpenPort();
  Backend().FailOn(VirtualOp::OutShortMsg, plat::MIDIERR_NOTREADY, 1);
  EXPECT_EQ(ErrorOf([&] { port->SendNoteOn(0, 60, 100); }),
            "(Short Msg) The hardware is busy with other data.");
  EXPECT_EQ(port->LastResult(), plat::MIDIERR_NOTREADY);
  EXPECT_TRUE(port->PortIsOpen());
}

TEST_F(MidiOutTest, EachBlockIsFreedWhenTheDriverGivesItBackThenReported) {
  auto port = OpenPort();
  // Counted after the open so that the link is part of the baseline and only the blocks of the
  // sends show up as a difference.
  const std::size_t blocksOpen = plat::LiveGlobalBlocks();
  std::vector<std::size_t> outstandingSeen;
  port->OnMidiOutput = [&](plat::TObject* sender) {
    EXPECT_EQ(sender, port.get());
    // Records the count as the handler sees it. The returned block has already left the list when
    // the event fires, so three returns read 2, 1, 0 and not 3, 2, 1.
    outstandingSeen.push_back(port->OutstandingBuffers());
  };
  TMyMidiEvent event;
  event.SysexSize = 4;
  event.SysexData = std::make_unique<std::uint8_t[]>(4);
  const std::uint8_t bytes[] = {0xF0, 0x43, 0x10, 0xF7};
  std::copy(bytes, bytes + 4, event.SysexData.get());
  port->SendEvent(event);
  port->SendLongMessage(bytes, 3);
  port->SendLongMessage(bytes, 2);
  EXPECT_EQ(port->OutstandingBuffers(), 3u);
  // Each send takes two global blocks, a header and a data block, so three sends add six.
  EXPECT_EQ(plat::LiveGlobalBlocks(), blocksOpen + 6);
  Deliver();
  EXPECT_EQ(outstandingSeen, (std::vector<std::size_t>{2, 1, 0}));
  EXPECT_EQ(plat::LiveGlobalBlocks(), blocksOpen);
  const auto sent = Backend().Sent(a_);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].isLong);
  EXPECT_EQ(sent[0].bytes, (std::vector<std::uint8_t>{0xF0, 0x43, 0x10, 0xF7}));
  EXPECT_EQ(sent[2].bytes, (std::vector<std::uint8_t>{0xF0, 0x43}));
  // The port sends from its own copy, so the caller may reuse or free the event even while the
  // driver still holds the block.
  ASSERT_NE(event.SysexData, nullptr);  // the event stays the caller's
}

TEST_F(MidiOutTest, FailedPrepareOrSendReleasesTheBlockAndRaisesItsText) {
  auto port = OpenPort();
  const std::size_t blocksOpen = plat::LiveGlobalBlocks();
  const std::uint8_t bytes[] = {0xF0, 0x01, 0xF7};
  struct Case {
    std::function<void()> arrange;
    std::string text;
  };
  // The three cases fail at different depths: the driver refuses the prepare, the driver refuses
  // the send after a good prepare, and memory runs out after the header was allocated. Each must
  // undo whatever was done before it.
  const Case cases[] = {
      {[&] { Backend().FailOn(VirtualOp::OutPrepare, plat::MMSYSERR_INVALPARAM, 1); },
       "(Prep Header) The specified address is invalid or the given stream buffer is greater "
       "than 64K."},
      {[&] { Backend().FailOn(VirtualOp::OutLongMsg, plat::MIDIERR_NOTREADY, 1); },
       "(Long Msg) The hardware is busy with other data."},
      {[&] { plat::FailGlobalAllocAfter(1); },  // a header but no data block
       "(Prep Header) The system is unable to allocate or lock memory."},
  };
  for (const Case& c : cases) {
    // The refusal is armed just before its own send, since an injected failure set up earlier
    // would be used up by another case.
    c.arrange();
    EXPECT_EQ(ErrorOf([&] { port->SendLongMessage(bytes, 3); }), c.text);
    plat::FailGlobalAllocAfter(-1);
    EXPECT_EQ(port->OutstandingBuffers(), 0u);
    EXPECT_EQ(plat::LiveGlobalBlocks(), blocksOpen);
    EXPECT_TRUE(port->PortIsOpen());
  }
  // An empty block is refused with a text of the port's own, which is not one of the driver's
  // messages.
  EXPECT_EQ(ErrorOf([&] { port->SendLongMessage(bytes, 0); }),
            "(Long Msg) Nothing to send: the block is empty.");
  EXPECT_EQ(Backend().SentCount(a_), 0u);
}

TEST_F(MidiOutTest, BlocksOutAtCloseAreFreedOnceAndTheirLateNoticesTouchNoNewBlock) {
  auto port = OpenPort();
  int reports = 0;
  port->OnMidiOutput = [&](plat::TObject*) { ++reports; };
  const std::uint8_t bytes[] = {0xF0, 0x01, 0xF7};
  port->SendLongMessage(bytes, 3);
  port->SendLongMessage(bytes, 3);
  Backend().Flush();  // the driver is done; its notices wait in the queue
  ASSERT_TRUE(port->CloseDevice());
  EXPECT_EQ(port->OutstandingBuffers(), 2u);  // kept until their notices come

  // Reopen and send while the driver thread is held, so the new block is certainly still
  // out when the stale notices are handled; its header may well sit at a freed address.
  ASSERT_TRUE(port->OpenDevice());
  // Blocks the driver thread until the value is set. share() makes the captured gate copyable, so
  // the lambda can be copied as well; a plain future would allow only moves.
  std::promise<void> release;
  Backend().RunOnDriverThread([gate = release.get_future().share()] { gate.wait(); });
  port->SendLongMessage(bytes, 3);
  // Two blocks from the closed open and one from the new open are counted together.
  EXPECT_EQ(port->OutstandingBuffers(), 3u);
  // Only messages already posted are handled here. The driver thread is still held, so the new
  // block cannot have come back, and the drop from 3 to 1 is due to the two stale notices alone.
  DrainPosted();
  EXPECT_EQ(port->OutstandingBuffers(), 1u);
  EXPECT_EQ(reports, 0);

  // The gate has to open before Deliver, because the new block comes back only once the driver
  // thread runs again.
  release.set_value();
  Deliver();
  EXPECT_EQ(port->OutstandingBuffers(), 0u);
  EXPECT_EQ(reports, 1);  // only the block the open device gave back
  EXPECT_EQ(Backend().SentCount(a_), 3u);
}

// An output lost with the whole MIDI server: the window tells the user once for every port, so
// the port says nothing of its own; it is lost all the same (a send fails with the driver's
// text, which the user asked for) and still closes.
TEST_F(MidiOutTest, LostWithTheServerSaysNothingOfItsOwnButIsLost) {
  testsupport::ErrorCollector errors;
  auto port = OpenPort();
  Backend().RemoveDevice(a_, /*withServer=*/true);
  Deliver();
  // The streamed front() is evaluated only when the check fails, that is when there is a message,
  // so it does not touch an empty vector.
  EXPECT_TRUE(errors.messages.empty()) << errors.messages.front();
  EXPECT_EQ(port->LastResult(), plat::MIDIERR_NODEVICE);
  EXPECT_TRUE(port->PortIsOpen()) << "open for its user until closed";
  // This code has no wording of its own for short messages, so the driver's text appears without
  // the "(Short Msg)" prefix.
  EXPECT_EQ(ErrorOf([&] { port->SendNoteOn(0, 60, 100); }),
            "The MIDI device was not found or is no longer present.");
  EXPECT_TRUE(port->CloseDevice());
  EXPECT_FALSE(Backend().IsOpen(a_));
}

// An output that vanishes while open, with a block still in the driver's hands: the user sees
// the driver's text once, even while nothing is sent; the block is freed when it comes back; a
// send still fails with the same text (so it adds to the same message box); the close succeeds
// and the port opens again once the device is back under its name.
TEST_F(MidiOutTest, LostDeviceIsReportedOnceThenClosesFreesItsBlocksAndReopens) {
  testsupport::ErrorCollector errors;
  // Counted before the open, unlike in the sending tests, because the port is destroyed before the
  // final comparison and its link must be gone too.
  const std::size_t blocksBefore = plat::LiveGlobalBlocks();
  auto port = OpenPort();
  const std::uint8_t bytes[] = {0xF0, 0x01, 0xF7};
  std::promise<void> release;
  // Holding the driver thread keeps the block in the driver's hands while the device is removed.
  Backend().RunOnDriverThread([gate = release.get_future().share()] { gate.wait(); });
  port->SendLongMessage(bytes, 3);
  Backend().RemoveDevice(a_);
  Backend().RemoveDevice(a_);  // once is enough
  release.set_value();
  Deliver();
  const std::string text = "The MIDI device was not found or is no longer present.";
  ASSERT_EQ(errors.messages, std::vector<std::string>{text});
  EXPECT_EQ(port->LastResult(), plat::MIDIERR_NODEVICE);
  EXPECT_TRUE(port->PortIsOpen()) << "open for its user until closed";
  // This failure goes to the caller as an exception and not to the collector, which is why the
  // collector still holds one message at the end.
  EXPECT_EQ(ErrorOf([&] { port->SendNoteOn(0, 60, 100); }), text);

  EXPECT_EQ(port->OutstandingBuffers(), 0u) << "given back by the lost device all the same";
  EXPECT_TRUE(port->CloseDevice());
  EXPECT_FALSE(Backend().IsOpen(a_));

  const plat::VirtualDeviceKey back = Backend().AddOutput("Out A");
  // The returned device is added behind Out B and so has a new number. Selecting by name finds it
  // wherever it now stands.
  port->SetProductName("Out A");
  ASSERT_TRUE(port->OpenDevice());
  port->SendNoteOn(1, 60, 100);
  ASSERT_EQ(Backend().SentCount(back), 1u);
  // Channel 1 gives status 0x91, followed by 0x3C for note 60 and 0x64 for velocity 100.
  EXPECT_EQ(Backend().Sent(back)[0].shortMessage, 0x643C91u);
  EXPECT_EQ(errors.messages.size(), 1u);
  port.reset();
  Deliver();
  EXPECT_EQ(plat::LiveGlobalBlocks(), blocksBefore);
}

// A notice posted before the close but handled after it, or after the next open, names an open
// that is over: it fires nothing. A block whose return is still queued at the close is freed
// when that comes up.
TEST_F(MidiOutTest, LostNoticeStillQueuedAtCloseOrReopenFiresNothing) {
  testsupport::ErrorCollector errors;
  auto port = OpenPort();
  const std::uint8_t bytes[] = {0xF0, 0x01, 0xF7};
  port->SendLongMessage(bytes, 3);
  Backend().RemoveDevice(a_);
  Backend().Flush();  // MOM_DONE and the notice are posted, not yet dispatched
  ASSERT_TRUE(port->CloseDevice());
  EXPECT_EQ(port->OutstandingBuffers(), 1u);
  // Handles both queued messages after the close: the returned block is freed, and the loss notice
  // is dropped without a message to the user.
  DrainPosted();
  EXPECT_TRUE(errors.messages.empty());
  EXPECT_EQ(port->OutstandingBuffers(), 0u);

  port->SetDeviceID(0);  // "Out B" now
  ASSERT_TRUE(port->OpenDevice());
  Backend().RemoveDevice(b_);
  Backend().Flush();
  ASSERT_TRUE(port->CloseDevice());
  Backend().AddOutput("Out B");
  port->SetProductName("Out B");
  // Reopening before the queue is drained is the harder case: the old notice now reaches a port
  // that is open again, and must not mark the new open as lost.
  ASSERT_TRUE(port->OpenDevice());
  DrainPosted();
  EXPECT_TRUE(errors.messages.empty());
  EXPECT_EQ(port->LastResult(), plat::MMSYSERR_NOERROR);
}

TEST_F(MidiOutTest, BlocksOutWhenThePortIsDestroyedAreFreed) {
  auto port = OpenPort();
  const std::uint8_t bytes[] = {0xF0, 0x01, 0xF7};
  port->SendLongMessage(bytes, 3);
  port->SendLongMessage(bytes, 3);
  // Makes the driver finish and post both notices before the port goes, so that they are waiting
  // for a window that no longer exists.
  Backend().Flush();
  port.reset();
  Deliver();  // the notices for the destroyed port's window are discarded
  // The fixture checks that every block went exactly once.
}

TEST_F(MidiOutTest, NoticeForAHeaderThePortDoesNotHoldIsIgnored) {
  auto port = OpenPort();
  int reports = 0;
  port->OnMidiOutput = [&](plat::TObject*) { ++reports; };
  // This header is on the stack and was not lent by the port. Freeing it on the strength of the
  // notice would corrupt memory, so the port has to look a header up among its own first.
  plat::MIDIHDR stranger{};
  plat::SendMessage(port->Window(), plat::MOM_DONE, 0, reinterpret_cast<plat::LPARAM>(&stranger));
  // A notice with a null header must be ignored in the same way. SendMessage returns after the
  // window has handled the message, so the count can be checked at once.
  plat::SendMessage(port->Window(), plat::MOM_DONE, 0, 0);
  EXPECT_EQ(reports, 0);
}

TEST_F(MidiOutTest, DestructorLeaksRatherThanFreeWhatAStuckDriverHolds) {
  [[maybe_unused]] miditest::IntendedLeakScope intended;
  const std::size_t blocks = plat::LiveGlobalBlocks();
  {
    auto port = OpenPort();
    // No call limit here: the close has to go on failing through the destructor.
    Backend().FailOn(VirtualOp::OutClose, plat::MMSYSERR_ERROR);
    const std::uint8_t bytes[] = {0xF0, 0x01, 0xF7};
    port->SendLongMessage(bytes, 3);
    Backend().Flush();
  }  // must not throw
  // The failed close leaves the device open after the port object is gone, which is why its memory
  // cannot be given back.
  EXPECT_TRUE(Backend().IsOpen(a_));
  // The link and the block still out stay: the driver may still call back or write.
  EXPECT_EQ(plat::LiveGlobalBlocks(), blocks + 3);
  Backend().ClearFailures();
  // Three blocks stay: the link, the header and the data block. The fixture has to be told, since
  // it checks that shared blocks are given back.
  AcceptLeakedBlocks(3);
}

// ---- error texts ---------------------------------------------------------------------------

TEST(MidiOutErrorTextTest, NamedPairsHaveTheirOwnTextAndEverythingElseTheDriverText) {
  struct Row {
    Kind kind;
    plat::MMRESULT result;
    const char* text;  // null: the driver's text
  };
  // The lookup goes by the pair of kind and code, not by the code alone. For example, 67 has its
  // own text for short and long messages but falls back to the driver's text under General, and 70
  // has one for short messages only.
  const Row rows[] = {
      {Kind::Caching, 5, "(Caching) The specified device handle is invalid."},
      {Kind::Caching, 7,
       "(Caching) The device does not have enough memory to cache all of the requested "
       "patches."},
      {Kind::Caching, 8, "(Caching) The specified device does not support patch caching."},
      {Kind::Caching, 10, "(Caching) The flag specified by wFlags is invalid."},
      {Kind::Caching, 11, "(Caching) The array pointed to by lpPatchArray is invalid."},
      {Kind::ShortMsg, 5, "(Short Msg) The specified device handle is invalid."},
      {Kind::ShortMsg, 67, "(Short Msg) The hardware is busy with other data."},
      {Kind::ShortMsg, 70,
       "(Short Msg) The application sent a message without a status byte to a stream handle."},
      {Kind::LongMsg, 5, "(Long Msg) The specified device handle is invalid."},
      {Kind::LongMsg, 11, "(Long Msg) The specified pointer or structure is invalid."},
      {Kind::LongMsg, 64,
       "(Long Msg) The buffer pointed to by lpMidiOutHdr has not been prepared."},
      {Kind::LongMsg, 67, "(Long Msg) The hardware is busy with other data."},
      {Kind::PrepHeader, 5, "(Prep Header) The specified device handle is invalid."},
      {Kind::PrepHeader, 7, "(Prep Header) The system is unable to allocate or lock memory."},
      {Kind::PrepHeader, 11,
       "(Prep Header) The specified address is invalid or the given stream buffer is greater "
       "than 64K."},
      {Kind::General, 5, nullptr},
      {Kind::General, 67, nullptr},
      {Kind::ShortMsg, 7, nullptr},
      {Kind::LongMsg, 70, nullptr},
      {Kind::PrepHeader, 64, nullptr},
      {Kind::Caching, 2, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.result);
    const std::string expected = row.text != nullptr ? row.text : Driver(row.result);
    EXPECT_EQ(TMidiOutput::OutputErrorText(row.result, row.kind), expected);
  }
  EXPECT_EQ(Driver(plat::MMSYSERR_NOMEM), plat::MidiResultText(plat::MMSYSERR_NOMEM));
  EXPECT_EQ(Driver(999), "Specified error number is out of range");
  // An unknown code gets the driver's fallback text without a "(Long Msg)" prefix.
  EXPECT_EQ(TMidiOutput::OutputErrorText(999, Kind::LongMsg),
            "Specified error number is out of range");
}

}  // namespace
