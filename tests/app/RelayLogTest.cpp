#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FormFixture.h"

namespace {

using apptest::FormTest;
using apptest::kClock;
using apptest::kStart;
using apptest::kStop;

class RelayLogTest : public FormTest {
 protected:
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
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Sysex (6): F0 7E 7F 09 01 F7 "}));
  Drain();  // MOM_DONE hands the block back to the port, which frees it
  EXPECT_EQ(form_->MidiOutput1->OutstandingBuffers(), 0u);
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
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[1], kStart);
  EXPECT_EQ(notes[2], kStop);
}

TEST_F(RelayLogTest, ClockAndDataLinesFromTheClockInput) {
  ShowWindow();
  form_->CheckBox1->SetChecked(true);
  backend_->FeedShort(clockIn_, kClock, 5);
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
  for (std::uint32_t i = 0; i < 30; ++i) backend_->FeedShort(dataIn1_, 0x403C90, i);
  Drain();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines.front().substr(0, 8), "00000006") << "the oldest lines went first";
  EXPECT_EQ(lines.back().substr(0, 8), "0000001D");

  // Shrink so that the list holds 11 rows: the limit becomes 10 and a full log is trimmed to 9.
  const int listHeight = 11 * 16 + 5;
  form_->Window().resize(1024, form_->Window().height() - (410 - listHeight));
  QCoreApplication::processEvents();
  ASSERT_EQ(form_->lstLog->Height(), listHeight);
  EXPECT_EQ(form_->LogLineLimit(), 10);
  EXPECT_EQ(Lines().size(), 9u);
  Feed(0x403C90, dataIn1_);
  EXPECT_EQ(Lines().size(), 10u);
  Feed(0x403C90, dataIn1_);
  EXPECT_EQ(Lines().size(), 10u);

  // A list less than two items high turns logging off and empties the log.
  form_->Window().resize(1024, form_->Window().height() - (listHeight - 20));
  QCoreApplication::processEvents();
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
  EXPECT_EQ(form_->LogLineLimit(), 24);
  Feed(0x403C90, dataIn1_);
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(RelayLogTest, FailedRelayKeepsTheLineAndTheRestOfTheQueue) {
  ShowWindow();
  form_->CheckBox4->SetChecked(true);
  backend_->FailOn(plat::VirtualOp::OutShortMsg, plat::MIDIERR_NOTREADY, 1);
  for (int i = 0; i < 3; ++i) backend_->FeedShort(dataIn1_, 0x403C90);
  backend_->Flush();
  EXPECT_THROW(form_->MidiInput2MidiInput(form_->MidiInput2), EMidiOutputError);
  EXPECT_EQ(Lines().size(), 1u) << "logged before the send failed";
  EXPECT_EQ(form_->MidiInput2->PendingEvents(), 2u);
  Drain();
  EXPECT_EQ(Notes().size(), 2u);
}

TEST_F(RelayLogTest, TheSpareHandlerRelaysLikeTheFirst) {
  backend_->FeedShort(dataIn1_, 0x403C90);
  backend_->FeedShort(dataIn1_, kClock);
  backend_->Flush();
  form_->MidiInput4MidiInput(form_->MidiInput2);
  EXPECT_EQ(Notes(), (std::vector<std::uint32_t>{0x403C90}));
}

}  // namespace
