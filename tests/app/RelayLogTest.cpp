// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FormFixture.h"

namespace {

using apptest::FormTest;
using apptest::kClock;
using apptest::kStart;
using apptest::kStop;

// Feeds short messages and sysex blocks to virtual MIDI inputs and compares what reaches the
// output with the lines the form logs. A test queues input on the backend, lets the form work it
// off with Drain, then reads the output through Notes or Sent and the log through Lines. Logging
// needs two things the relay does not: a line limit above zero, which comes with the window's
// first resize, and a ticked check box. Tests that expect log lines therefore call ShowWindow and
// tick the box before feeding anything.
class RelayLogTest : public FormTest {
 protected:
  // Copies the rows from top to bottom, oldest first, so a result kept in a variable does not
  // change when later messages arrive or the log is trimmed.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const auto& items = form_->lstLog->Items();
    for (int i = 0; i < items.Count(); ++i) lines.push_back(items.Strings(i));
    return lines;
  }
};

TEST_F(RelayLogTest, ShortMessagesAreRelayedUnchangedAndClockNever) {
  ShowWindow();
  form_->CheckBox4->SetChecked(true);
  // The status is the low byte: 0x643C93 is status 93, data 3C, then 64, the order of the logged
  // columns. The time stamp 0x12345 is logged as eight hex digits, 00012345.
  backend_->FeedShort(dataIn1_, 0x643C93, 0x12345);
  backend_->FeedShort(dataIn1_, kClock);
  backend_->FeedShort(dataIn1_, 0x05C0);
  Drain();
  EXPECT_EQ(Notes(), (std::vector<std::uint32_t>{0x643C93, 0x05C0}));
  ASSERT_EQ(Lines().size(), 2u) << "a clock on a data input is not logged either";
  EXPECT_EQ(Lines()[0], "00012345   93       3C    64     Note On");
}

TEST_F(RelayLogTest, RelayWorksWithoutLoggingAndFromTheSecondDataInput) {
  ShowWindow();
  // The name decides which device is opened, so it is set before OpenDevice, and receiving starts
  // last.
  form_->MidiInput3->SetProductName("Data In 2");
  form_->MidiInput3->OpenDevice();
  form_->MidiInput3->StartReceiving();
  Feed(0x403C90, dataIn1_);
  Feed(0x7F00B1, dataIn2_);
  EXPECT_EQ(Notes(), (std::vector<std::uint32_t>{0x403C90, 0x7F00B1}));
  EXPECT_TRUE(Lines().empty()) << "\"Show Data !\" is unchecked";
}

TEST_F(RelayLogTest, SysexIsRelayedAsOneBlockAndLoggedAsOneLine) {
  ShowWindow();
  form_->CheckBox4->SetChecked(true);
  const std::vector<std::uint8_t> sysex{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
  backend_->FeedSysex(dataIn1_, sysex);
  Drain();
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].isLong);
  EXPECT_EQ(sent[0].bytes, sysex);
  // Every byte is written as two hex digits and a space, so the line ends in a space. The 6 counts
  // F0 and F7 too.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Sysex (6): F0 7E 7F 09 01 F7 "}));
  Drain();  // MOM_DONE hands the block back to the port, which frees it
  EXPECT_EQ(form_->MidiOutput1->OutstandingBuffers(), 0u);
}

// A sysex of `size` bytes (F0, data counting up, F7) cut in two at `cut`.
std::vector<std::uint8_t> Sysex(std::size_t size, std::uint8_t first = 0) {
  std::vector<std::uint8_t> bytes(size);
  // The mask keeps data below 0x80, since a higher byte would be a status and end the sysex.
  // Different values of first make blocks that can be told apart: Sysex(350, 1) begins F0 02 03,
  // Sysex(300, 2) begins F0 03 04.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((first + i) & 0x7F);
  // The frame bytes overwrite the filled ones, so size must be at least 2: an empty vector has no
  // front, and with one byte F7 would replace F0.
  bytes.front() = 0xF0;
  bytes.back() = 0xF7;
  return bytes;
}
// Head and Tail with the same cut split a block without loss or overlap. The cut must not exceed
// the size, or the iterators run past the end.
std::vector<std::uint8_t> Head(const std::vector<std::uint8_t>& sysex, std::size_t cut) {
  return {sysex.begin(), sysex.begin() + static_cast<std::ptrdiff_t>(cut)};
}
std::vector<std::uint8_t> Tail(const std::vector<std::uint8_t>& sysex, std::size_t cut) {
  return {sysex.begin() + static_cast<std::ptrdiff_t>(cut), sysex.end()};
}

TEST_F(RelayLogTest, SysexesOfTheTwoDataInputsReachTheOutputWholeWhenTheirPiecesInterleave) {
  ShowWindow();
  form_->CheckBox4->SetChecked(true);
  form_->MidiInput3->SetProductName("Data In 2");
  form_->MidiInput3->OpenDevice();
  form_->MidiInput3->StartReceiving();
  // The ports lend 200-byte buffers: input 1's first buffer comes back full, then input 2
  // delivers a whole sysex before the rest of input 1's arrives.
  const std::vector<std::uint8_t> first = Sysex(350, 1);
  const std::vector<std::uint8_t> second = Sysex(300, 2);
  backend_->FeedSysex(dataIn1_, Head(first, 200));
  Drain();
  backend_->FeedSysex(dataIn2_, second);
  Drain();
  backend_->FeedShort(dataIn2_, 0x403C92);
  backend_->FeedSysex(dataIn1_, Tail(first, 200));
  Drain();
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].bytes, second);
  EXPECT_EQ(sent[1].shortMessage, 0x403C92u) << "input 2 did not wait for input 1";
  EXPECT_EQ(sent[2].bytes, first);
  // Input 1 gives two pieces (200 and 150 bytes), input 2 gives two (200 and 100) and the note
  // adds one: five lines for three messages sent.
  EXPECT_EQ(Lines().size(), 5u) << "each piece keeps its own line";
}

// All cases run on one form, and a held piece would carry over into the next case, so a new case
// must end with nothing held.
TEST_F(RelayLogTest, HeldSysexIsDroppedWhenCutAndKeptAcrossRealTime) {
  const std::vector<std::uint8_t> sysex = Sysex(300);
  const std::vector<std::uint8_t> other = Sysex(20, 5);
  // A Piece uses bytes, a Short uses packed, and a Reconnect uses neither.
  struct Step {
    enum { Piece, Short, Reconnect } kind;
    std::vector<std::uint8_t> bytes;
    std::uint32_t packed = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<plat::VirtualSent> expected;
  };
  // The comparison below checks both the bytes and the short message whatever the kind, so the one
  // that does not apply must be empty or 0.
  auto block = [](std::vector<std::uint8_t> b) { return plat::VirtualSent{true, 0, b, {}}; };
  auto word = [](std::uint32_t packed) { return plat::VirtualSent{false, packed, {}, {}}; };
  // The 300-byte sysex is cut into 200 bytes without F7 and 100 bytes without F0, so neither piece
  // may go out alone. MIDI allows real-time messages such as Start (FA) inside a sysex, while a
  // note's status byte ends it.
  const Case cases[] = {
      {"a new sysex cuts the held one",
       {{Step::Piece, Head(sysex, 200)}, {Step::Piece, other}},
       {block(other)}},
      {"a note cuts it, and the rest finds nothing to end",
       {{Step::Piece, Head(sysex, 200)},
        {Step::Short, {}, 0x403C90},
        {Step::Piece, Tail(sysex, 200)}},
       {word(0x403C90)}},
      {"a real-time message goes out at once and the sysex stays whole",
       {{Step::Piece, Head(sysex, 200)},
        {Step::Short, {}, kStart},
        {Step::Piece, Tail(sysex, 200)}},
       {word(kStart), block(sysex)}},
      {"a rest without its start is not sent", {{Step::Piece, Tail(sysex, 200)}}, {}},
      {"a reconnect forgets what was held",
       {{Step::Piece, Head(sysex, 200)}, {Step::Reconnect, {}}, {Step::Piece, Tail(sysex, 200)}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->ClearSent(out_);
    for (const Step& step : c.steps) {
      if (step.kind == Step::Piece) backend_->FeedSysex(dataIn1_, step.bytes);
      if (step.kind == Step::Short) backend_->FeedShort(dataIn1_, step.packed);
      if (step.kind == Step::Reconnect) form_->Button2->Click();
      // Draining after every step matters for Reconnect: the click acts on the form directly, so
      // the piece before it must already have been taken in.
      Drain();
    }
    const auto sent = Sent();
    // Must stop the test on a mismatch, because the loop indexes expected by the size of sent.
    ASSERT_EQ(sent.size(), c.expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].isLong, c.expected[i].isLong) << i;
      EXPECT_EQ(sent[i].bytes, c.expected[i].bytes) << i;
      EXPECT_EQ(sent[i].shortMessage, c.expected[i].shortMessage) << i;
    }
  }
}

TEST_F(RelayLogTest, AFullInputRingTellsTheUserOfEachLostMessage) {
  struct Case {
    const char* name;
    plat::VirtualDeviceKey device;
    TMidiInput* port;
    std::uint32_t message;
    // What goes out: the beats and the relay are decided where the messages arrive, before the
    // ring, so a message the ring lost still counts its clock (beats on clocks 1, 25, ... 481 of
    // the 503) or is still relayed.
    std::size_t notes;
  };
  const Case cases[] = {{"clock input", clockIn_, form_->MIDIInput1, kClock, 21},
                        {"data input", dataIn1_, form_->MidiInput2, 0x403C90, 503}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->ClearSent(out_);
    testsupport::ErrorCollector errors;
    // The ring holds 500; the GUI thread takes nothing until all 503 have been delivered.
    for (int i = 0; i < 503; ++i) backend_->FeedShort(c.device, c.message);
    // Everything must be delivered before Drain begins to empty the ring; room made earlier would
    // let more messages in, and fewer than 503 - 500 = 3 would be lost.
    backend_->Flush();
    Drain();
    ASSERT_EQ(errors.messages.size(), 3u);
    for (const std::string& message : errors.messages) {
      EXPECT_EQ(message, "MIDI input overflow: a message from " + c.port->ProductName() +
                             " was lost (the input's buffer was full)");
    }
    EXPECT_EQ(Notes().size(), c.notes);
  }
}

TEST_F(RelayLogTest, EmptySysexBufferIsLoggedButNotSentAsAShortMessage) {
  ShowWindow();
  form_->CheckBox4->SetChecked(true);
  backend_->FeedSysex(dataIn1_, {}, /*asError=*/true);  // the driver gave a buffer up empty
  backend_->FeedShort(dataIn1_, 0x403C90);
  Drain();
  EXPECT_EQ(Notes(), (std::vector<std::uint32_t>{0x403C90})) << "no stray F0 00 00 on the output";
  ASSERT_EQ(Lines().size(), 2u);
  EXPECT_EQ(Lines()[0], "Sysex (0): ");
}

TEST_F(RelayLogTest, StartFromADataInputIsRelayedButLeavesTheCount) {
  ClocksWithNotes(7);
  Feed(kStart, dataIn1_);
  Feed(kStop, dataIn1_);
  EXPECT_EQ(ClockCounter, 7);
  const auto notes = Notes();
  // The seven clocks give one beat note, on clock 1, which is notes[0]; the Start and Stop follow
  // it.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[1], kStart);
  EXPECT_EQ(notes[2], kStop);
}

TEST_F(RelayLogTest, ClockAndDataLinesFromTheClockInput) {
  ShowWindow();
  form_->CheckBox1->SetChecked(true);
  backend_->FeedShort(clockIn_, kClock, 5);
  // Drained before CheckBox4 is ticked, so the clock's line shows that CheckBox1 alone is enough
  // to log it.
  Drain();
  form_->CheckBox4->SetChecked(true);
  backend_->FeedShort(clockIn_, kStart, 6);
  Drain();
  // The clock's line shows the count after the clock; the Start's line shows the reset count.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "00000005   F8                    Timing Clock 1",
                         "00000006   FA                    Start 0",
                     }));
}

TEST_F(RelayLogTest, NothingIsLoggedBeforeTheFirstResize) {
  form_->CheckBox4->SetChecked(true);
  // Without ShowWindow the limit is still 0, which keeps lines out even with the box ticked.
  EXPECT_EQ(form_->LogLineLimit(), 0);
  Feed(0x403C90, dataIn1_);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(Notes().size(), 1u) << "the relay itself does not wait for the window";
}

TEST_F(RelayLogTest, LogKeepsTheLinesThatFitAndTrimsOnResize) {
  ShowWindow();
  EXPECT_EQ(form_->lstLog->Height(), 410);
  ASSERT_EQ(form_->LogLineLimit(), 24);  // 410 div 16 - 1
  form_->CheckBox4->SetChecked(true);
  // The loop index serves as time stamp, so the lines can be told apart. With 30 fed and room for
  // 24, stamps 0 to 5 go and 6 to 29 (0x1D) stay.
  for (std::uint32_t i = 0; i < 30; ++i) backend_->FeedShort(dataIn1_, 0x403C90, i);
  Drain();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines.front().substr(0, 8), "00000006") << "the oldest lines went first";
  EXPECT_EQ(lines.back().substr(0, 8), "0000001D");

  // Shrink so that the list holds 11 rows: the limit becomes 10 and a full log is trimmed to 9.
  const int listHeight = 11 * 16 + 5;
  form_->Window().resize(1024, form_->Window().height() - (410 - listHeight));
  // The resize has to be processed before the list's height and the limit can be read. The height
  // is 181, and 181 div 16 - 1 = 10; the 5 spare pixels do not make a row.
  QCoreApplication::processEvents();
  ASSERT_EQ(form_->lstLog->Height(), listHeight);
  EXPECT_EQ(form_->LogLineLimit(), 10);
  EXPECT_EQ(Lines().size(), 9u);
  Feed(0x403C90, dataIn1_);
  // The trim left one row free, so this line fits; the next one pushes out the oldest and the
  // count stays at 10.
  EXPECT_EQ(Lines().size(), 10u);
  Feed(0x403C90, dataIn1_);
  EXPECT_EQ(Lines().size(), 10u);

  // A list less than two items high turns logging off and empties the log.
  form_->Window().resize(1024, form_->Window().height() - (listHeight - 20));
  QCoreApplication::processEvents();
  // The list is now meant to be 20 pixels high, and 20 div 16 - 1 = 0.
  EXPECT_LE(form_->LogLineLimit(), 0);
  EXPECT_TRUE(Lines().empty());
  Feed(0x403C90, dataIn1_);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(RelayLogTest, ClearEmptiesTheLogAndLoggingGoesOn) {
  ShowWindow();
  form_->CheckBox4->SetChecked(true);
  Feed(0x403C90, dataIn1_);
  Feed(0x403C90, dataIn1_);
  form_->Button3->Click();
  EXPECT_TRUE(Lines().empty());
  // Clearing removes the lines but leaves the limit, which depends on the list's height.
  EXPECT_EQ(form_->LogLineLimit(), 24);
  Feed(0x403C90, dataIn1_);
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(RelayLogTest, FailedRelayIsShownAndTheRestGoesOnAndIsLogged) {
  ShowWindow();
  form_->CheckBox4->SetChecked(true);
  testsupport::ErrorCollector errors;
  // The count of 1 makes just the first send fail, so of three notes two go out, while all three
  // are logged and one error is shown.
  backend_->FailOn(plat::VirtualOp::OutShortMsg, plat::MIDIERR_NOTREADY, 1);
  for (int i = 0; i < 3; ++i) backend_->FeedShort(dataIn1_, 0x403C90);
  Drain();
  EXPECT_EQ(Lines().size(), 3u) << "every message logged, the failed one too";
  EXPECT_EQ(Notes().size(), 2u);
  ASSERT_EQ(errors.messages.size(), 1u);
  EXPECT_EQ(errors.messages[0],
            TMidiOutput::OutputErrorText(plat::MIDIERR_NOTREADY, OutputErrorKind::ShortMsg));
}

TEST_F(RelayLogTest, TheSpareHandlerRelaysLikeTheFirst) {
  backend_->FeedShort(dataIn1_, 0x403C90);
  backend_->FeedShort(dataIn1_, kClock);
  backend_->Flush();
  // Called directly with MidiInput2 as the sender, after Flush but without Drain, so that port's
  // own handler has not emptied its ring first. The single note expected also means the call must
  // not send it twice.
  form_->MidiInput4MidiInput(form_->MidiInput2);
  EXPECT_EQ(Notes(), (std::vector<std::uint32_t>{0x403C90}));
}

}  // namespace
