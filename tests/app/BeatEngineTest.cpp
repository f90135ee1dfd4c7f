// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FormFixture.h"

namespace {

using namespace std::chrono_literals;
using apptest::FormTest;
using apptest::kClock;
using apptest::kContinue;
using apptest::kDesignBeatNote;
using apptest::kStart;
using apptest::kStop;

struct DividerCase {
  int code;
  plat::TRadioButton* TForm1::*button;
  int clocksPerBeat;
};

class DividerTest : public FormTest, public ::testing::WithParamInterface<DividerCase> {};

// For every divider: notes on clocks 1, n+1, 2n+1 after a Start; the indicator shows from the
// beat clock until the half-beat clock and the count wraps on the beat's last clock.
TEST_P(DividerTest, BeatClocksIndicatorAndWrap) {
  const DividerCase c = GetParam();
  (form_.get()->*c.button)->SetChecked(true);
  EXPECT_EQ(DividerCode, c.code);
  const int n = c.clocksPerBeat;

  Feed(kStart, clockIn_);
  std::vector<bool> visibleAfter;
  std::vector<int> beats;
  for (int clock = 1; clock <= 2 * n + 1; ++clock) {
    const std::size_t before = Notes().size();
    Clock();
    if (Notes().size() > before) beats.push_back(clock);
    visibleAfter.push_back(form_->BitBtn1->Visible());
  }
  EXPECT_EQ(beats, (std::vector<int>{1, n + 1, 2 * n + 1}));
  EXPECT_EQ(ClocksPerBeat, n);
  EXPECT_EQ(ClockCounter, 1);
  for (int count = 1; count <= n; ++count) {
    const bool shown = count < n / 2;  // hidden from the half-beat clock on
    EXPECT_EQ(visibleAfter[static_cast<std::size_t>(count - 1)], shown) << "count " << count;
  }
  for (std::uint32_t note : Notes()) EXPECT_EQ(note, kDesignBeatNote);
}

INSTANTIATE_TEST_SUITE_P(AllDividers, DividerTest,
                         ::testing::Values(DividerCase{1, &TForm1::RadioButton1, 96},
                                           DividerCase{2, &TForm1::RadioButton2, 48},
                                           DividerCase{3, &TForm1::RadioButton3, 24},
                                           DividerCase{4, &TForm1::RadioButton4, 12},
                                           DividerCase{5, &TForm1::RadioButton5, 6}),
                         [](const auto& info) { return "Code" + std::to_string(info.param.code); });

TEST_F(FormTest, FirstClockAfterStartUpIsABeatWithoutStart) {
  EXPECT_EQ(ClocksWithNotes(49), (std::vector<int>{1, 25, 49}));
  EXPECT_EQ(ClockCounter, 1);
}

TEST_F(FormTest, StartInMidBeatMakesTheNextClockABeat) {
  ClocksWithNotes(10);
  Feed(kStart, clockIn_);
  EXPECT_EQ(ClockCounter, 0);
  EXPECT_EQ(ClocksWithNotes(25, 11), (std::vector<int>{11, 35}));
}

TEST_F(FormTest, StopAndContinueLeaveTheCount) {
  ClocksWithNotes(10);
  Feed(kStop, clockIn_);
  Feed(kContinue, clockIn_);
  Feed(0x0000F2u | (0x10u << 8), clockIn_);  // a song position pointer changes nothing either
  EXPECT_EQ(ClockCounter, 10);
  EXPECT_EQ(ClocksWithNotes(15, 11), (std::vector<int>{25}));
}

TEST_F(FormTest, ClockInputEventsAreNeverRelayed) {
  Feed(0x403C90, clockIn_);  // a Note On on the clock input
  Feed(kStop, clockIn_);
  EXPECT_TRUE(Notes().empty());
}

TEST_F(FormTest, ResyncSendsAtOnceAndTheNextBeatComesAfterAFullBeat) {
  ClocksWithNotes(12);
  ASSERT_EQ(Notes().size(), 1u);
  form_->Button1->Click();
  EXPECT_EQ(Notes().size(), 2u) << "RESYNC sends at once";
  EXPECT_EQ(ClockCounter, 1);
  EXPECT_FALSE(form_->BitBtn1->Visible()) << "hidden since the half-beat clock; RESYNC leaves it";
  // The click took the place of a beat clock: the next note on the 24th clock after it.
  EXPECT_EQ(ClocksWithNotes(30, 1), (std::vector<int>{24}));
}

TEST_F(FormTest, ResyncWhileADelayedNoteIsPendingSendsBoth) {
  form_->ScrollBar1->SetPosition(200);
  Clock();  // beat: the delayed note is pending
  ASSERT_TRUE(DelayedNotePending());
  EXPECT_TRUE(Notes().empty());
  form_->Button1->Click();
  EXPECT_EQ(Notes().size(), 1u) << "RESYNC sends its own note at once, whatever the delay";
  EXPECT_TRUE(testsupport::WaitFor([&] { return Notes().size() == 2; }, 3s))
      << "the pending delayed note still follows";
  EXPECT_FALSE(DelayedNotePending());
}

TEST_F(FormTest, DividerChangeInMidBeatAppliesFromTheNextBeat) {
  EXPECT_EQ(ClocksWithNotes(10), (std::vector<int>{1}));
  form_->RadioButton5->SetChecked(true);  // "*4" on clock 10
  EXPECT_EQ(DividerCode, 5);
  EXPECT_EQ(ClocksPerBeat, 24) << "changes only on a beat clock";
  EXPECT_EQ(ClocksWithNotes(28, 11), (std::vector<int>{25, 31, 37}));
  EXPECT_EQ(ClocksPerBeat, 6);
}

TEST_F(FormTest, DividerCodeOutsideTheTableKeepsTheBeatLength) {
  DividerCode = 7;  // as a damaged settings file could leave it
  form_->Core().SetDividerCode(DividerCode);
  EXPECT_EQ(ClocksWithNotes(25), (std::vector<int>{1, 25}));
  EXPECT_EQ(ClocksPerBeat, 24);
}

TEST_F(FormTest, DelayOfTenStillSendsWithTheClock) {
  form_->ScrollBar1->SetPosition(10);
  EXPECT_EQ(form_->Core().Delay(), 10);
  Clock();
  EXPECT_EQ(Notes().size(), 1u);
  EXPECT_TRUE(form_->BitBtn1->Visible());
  EXPECT_FALSE(DelayedNotePending());
}

TEST_F(FormTest, DelayOfElevenGoesThroughTheDelayTimer) {
  form_->ScrollBar1->SetPosition(11);
  EXPECT_EQ(form_->Core().Delay(), 11);
  Clock();
  EXPECT_TRUE(Notes().empty());
  EXPECT_TRUE(DelayedNotePending());
  EXPECT_FALSE(form_->BitBtn1->Visible()) << "the indicator shows only for notes sent at once";
  EXPECT_TRUE(testsupport::WaitFor([&] { return !Notes().empty(); }, 2s));
  EXPECT_EQ(Notes(), (std::vector<std::uint32_t>{kDesignBeatNote}));
  EXPECT_FALSE(DelayedNotePending()) << "one note per beat";
  EXPECT_FALSE(form_->BitBtn1->Visible());
}

// The delay counts from the clock's arrival at the driver callback, not from the moment the
// GUI thread came to the clock: a GUI thread held up for 150 ms leaves 250 ms of a 400 ms delay.
TEST_F(FormTest, TheDelayCountsFromTheClocksArrival) {
  form_->ScrollBar1->SetPosition(400);
  backend_->FeedShort(clockIn_, kClock);
  backend_->Flush();  // the callback has taken it; the GUI thread has not
  const auto arrived = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(150ms);
  Drain();  // now the clock handler runs
  ASSERT_TRUE(DelayedNotePending());
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - arrived)
                        .count();
  EXPECT_LE(DelayedNoteRemainingMs(), 400 - held + 1);
  EXPECT_GE(DelayedNoteRemainingMs(), 200);
  EXPECT_TRUE(testsupport::WaitFor([&] { return !Notes().empty(); }, 2s));
}

// Clocks that arrived behind the beat clock while the GUI thread was held up do not move the
// note: the delay counts from the beat clock's own arrival. Counted from the last clock of the
// queue, the note would go out a clock period late per queued clock, and at a delay close to a
// beat it would still be pending when the next beat clock came, which then sends nothing.
TEST_F(FormTest, TheDelayCountsFromTheBeatClockNotFromClocksQueuedBehindIt) {
  form_->ScrollBar1->SetPosition(400);
  backend_->FeedShort(clockIn_, kClock);  // the beat clock
  backend_->Flush();
  const auto arrived = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(100ms);
  backend_->FeedShort(clockIn_, kClock);
  backend_->FeedShort(clockIn_, kClock);
  backend_->Flush();  // three clocks wait; the GUI thread has taken none
  Drain();
  ASSERT_EQ(ClockCounter, 3);
  ASSERT_TRUE(DelayedNotePending());
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - arrived)
                        .count();
  EXPECT_LE(DelayedNoteRemainingMs(), 400 - held + 1);
  EXPECT_TRUE(testsupport::WaitFor([&] { return !Notes().empty(); }, 2s));
}

TEST_F(FormTest, AtMostOneDelayedNoteIsPending) {
  form_->RadioButton5->SetChecked(true);  // 6 clocks per beat
  form_->ScrollBar1->SetPosition(400);
  // Three beats within the pending time: only the first one's note follows.
  EXPECT_TRUE(ClocksWithNotes(13).empty());
  EXPECT_TRUE(testsupport::WaitFor([&] { return !Notes().empty(); }, 3s));
  // No second note is pending: the core's time moved on a second, through the real path,
  // sends nothing.
  EXPECT_FALSE(DelayedNotePending());
  AdvanceCoreBySecond();
  EXPECT_EQ(Notes().size(), 1u);
}

TEST_F(FormTest, BeatNoteReadsTheEditsWhenSent) {
  form_->Bank->SetValue(0x1F);  // no bounds: 31 is kept, the port masks the channel to 15
  form_->Pitch->SetValue(60);
  form_->Velocity->SetValue(0);
  form_->Button1->Click();
  form_->Pitch->SetText("not a number");  // reads as its minimum, 0
  form_->Button1->Click();
  EXPECT_EQ(Notes(), (std::vector<std::uint32_t>{0x003C9F, 0x00009F}));
}

// The core sends what the edits show, whether typed, stepped, set from code or read from a file.
TEST_F(FormTest, TheCoresBeatNoteFollowsTheEdits) {
  form_->Pitch->SetValue(300);  // clamped to 127
  form_->Bank->SetValue(-5);    // no bounds: the channel is its low four bits
  form_->Velocity->SetText("33");
  EXPECT_EQ(form_->Core().NoteMessage(), 0x217F9Bu);
  startUpDir_->Write("[NOTE]\nPITCH=60\nBANK=2\nVELOCITY=90\n");
  form_->ReadSettings(startUpDir_->SettingsFile());
  EXPECT_EQ(form_->Core().NoteMessage(), 0x5A3C92u);
  Clock();
  EXPECT_EQ(Notes(), (std::vector<std::uint32_t>{0x5A3C92u}));
}

TEST_F(FormTest, TempoLabelFromTheClockTally) {
  struct {
    int clocks;
    const char* label;
  } cases[] = {{48, "BPM:100"}, {0, "BPM:0"}, {57, "BPM:118"}, {58, "BPM:120"}};
  for (const auto& c : cases) {
    for (int i = 0; i < c.clocks; ++i) backend_->FeedShort(clockIn_, kClock);
    Drain();
    EXPECT_EQ(BpmClockTally, c.clocks);
    form_->Timer1Timer(form_->Timer1);
    EXPECT_EQ(form_->Label2->Caption(), c.label);
    EXPECT_EQ(BpmClockTally, 0);
  }
}

TEST_F(FormTest, StandAloneDiscardsClocksAndSendsNoBurstWhenLeft) {
  ClocksWithNotes(5);
  form_->Label2->SetCaption("BPM:85");
  form_->CheckBox3->SetChecked(true);
  for (int i = 0; i < 100; ++i) backend_->FeedShort(clockIn_, kClock);
  backend_->FeedShort(clockIn_, kStart);
  Drain();
  EXPECT_EQ(Notes().size(), 1u);
  EXPECT_EQ(ClockCounter, 5);
  EXPECT_EQ(BpmClockTally, 5);
  EXPECT_EQ(form_->MIDIInput1->PendingEvents(), 0u) << "discarded, not kept for later";
  form_->Timer1Timer(form_->Timer1);
  EXPECT_EQ(form_->Label2->Caption(), "BPM:85") << "the clock display is suspended";

  form_->CheckBox3->SetChecked(false);
  Drain();
  EXPECT_EQ(Notes().size(), 1u) << "no burst of stored beats";
  // The count resumes where it stood: clock 6 .. 24 of the beat, the next beat on clock 25.
  EXPECT_EQ(ClocksWithNotes(20, 6), (std::vector<int>{25}));
}

TEST_F(FormTest, FailedBeatNoteShowsTheOutputErrorOnceWithACounter) {
  plat::TErrorBoxes& boxes = plat::Application().ErrorBoxes();
  boxes.CloseAll();
  ASSERT_TRUE(form_->MidiOutput1->CloseDevice());
  for (int beat = 0; beat < 3; ++beat) {
    Feed(kStart, clockIn_);
    Clock();
  }
  EXPECT_EQ(boxes.OpenCount(), 1u) << "repeats must not stack boxes";
  const std::string text = boxes.BoxText("(Short Msg) Device not opened.");
  EXPECT_NE(text.find("(Short Msg) Device not opened."), std::string::npos);
  EXPECT_NE(text.find('3'), std::string::npos) << text;
  boxes.CloseAll();
}

TEST_F(FormTest, FailedSendLeavesTheRestQueuedForTheNextNotification) {
  testsupport::ErrorCollector errors;
  backend_->FailOn(plat::VirtualOp::OutShortMsg, plat::MIDIERR_NOTREADY, 1);
  for (int i = 0; i < 3; ++i) backend_->FeedShort(clockIn_, kClock);
  backend_->Flush();
  // The handler as the port's notification runs it: the beat clock's send fails and ends it.
  EXPECT_THROW(form_->MIDIInput1MidiInput(form_->MIDIInput1), EMidiOutputError);
  EXPECT_EQ(ClockCounter, 1);
  EXPECT_FALSE(form_->BitBtn1->Visible()) << "the indicator shows only a note that went out";
  EXPECT_EQ(form_->MIDIInput1->PendingEvents(), 2u) << "the clocks not yet taken stay queued";
  // ... and are handled at the port's next notification.
  Drain();
  EXPECT_EQ(ClockCounter, 3);
  EXPECT_TRUE(errors.messages.empty());
}

TEST_F(FormTest, ErrorFromANotificationReachesTheDisplayAndInputGoesOn) {
  testsupport::ErrorCollector errors;
  backend_->FailOn(plat::VirtualOp::OutShortMsg, plat::MIDIERR_NOTREADY, 1);
  Clock();
  ASSERT_EQ(errors.messages.size(), 1u);
  EXPECT_EQ(errors.messages[0], "(Short Msg) The hardware is busy with other data.");
  EXPECT_EQ(ClocksWithNotes(24, 2), (std::vector<int>{25}));
}

TEST_F(FormTest, OneNoteAboutASecondAfterStartUp) {
  // One beat note about a second after start-up, clock or not.
  const std::int64_t fromNow = startUpNoteNs_ - plat::SteadyNowNs();
  EXPECT_GT(fromNow, 0);
  EXPECT_LE(fromNow, 1'000'000'000);
  ASSERT_TRUE(form_->Core().ScheduleNote(startUpNoteNs_));  // the fixture had taken it back
  EXPECT_TRUE(testsupport::WaitFor([&] { return !Notes().empty(); }, 3s));
  EXPECT_FALSE(DelayedNotePending()) << "one note";
  AdvanceCoreBySecond();
  EXPECT_EQ(Notes().size(), 1u);
}

}  // namespace
