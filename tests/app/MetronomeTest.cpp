// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <vector>

#include "FormFixture.h"
#include "support/ErrorCollector.h"

namespace {

using namespace std::chrono_literals;
using apptest::FormTest;

// Drives the tap button and the stand-alone switch of a real form and reads back the interval, the
// tempo label and the notes sent. Two clocks are at work: taps are timed by a tick count the test
// sets, so their intervals are exact, while the core's countdown runs in real time. Tests about
// the phase therefore first wait until part of a countdown has passed, then tap, and tell a
// restart from none by the time remaining.
class MetronomeTest : public FormTest {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    // The source reads now_ through this fixture, so it must not outlive it; the base class's
    // TearDown puts the default source back.
    plat::SetTickCountSource([this] { return now_; });
  }
  void TapAt(std::uint32_t tick) {
    // The tick has to be set before the click, since the click's handler is what reads it.
    now_ = tick;
    form_->Button1->Click();
  }
  std::int64_t RemainingMs() const {
    return (form_->Core().MetronomeNextNs() - plat::SteadyNowNs()) / 1'000'000;
  }

  std::uint32_t now_ = 1000000;
};

TEST_F(MetronomeTest, FirstTapSoundsAtOnceAndKeepsThePhase) {
  form_->CheckBox3->SetChecked(true);
  ASSERT_TRUE(form_->Core().MetronomeOn());
  // Some of the first countdown must have passed to tell a restart from none.
  ASSERT_TRUE(testsupport::WaitFor([&] { return RemainingMs() < 600; }, 2s));
  // PreviousTapTime is still 0 here, yet the 1000000 ticks since then must not count as an
  // interval: the 700 ms stay.
  TapAt(1000000);
  EXPECT_EQ(Notes().size(), 1u);
  EXPECT_EQ(form_->Label2->Caption(), "BPM:85");  // 60000 div 700
  EXPECT_EQ(form_->Core().MetronomeInterval(), 700u);
  EXPECT_LT(RemainingMs(), 600) << "an unchanged interval must not restart the countdown";
  EXPECT_EQ(PreviousTapTime, 1000000u);
}

TEST_F(MetronomeTest, TwoTapsHalfASecondApartSetTheTempoAndRestartTheTimer) {
  form_->CheckBox3->SetChecked(true);
  TapAt(1000000);
  // Below 450 ms is needed first: after the second tap only a fresh 500 ms countdown can show more
  // than 450, with about 50 ms to spare for the click itself.
  ASSERT_TRUE(testsupport::WaitFor([&] { return RemainingMs() < 450; }, 2s));
  TapAt(1000500);
  EXPECT_EQ(Notes().size(), 2u);
  EXPECT_EQ(form_->Label2->Caption(), "BPM:120");
  EXPECT_EQ(form_->Core().MetronomeInterval(), 500u);
  EXPECT_GT(RemainingMs(), 450) << "a new interval restarts the countdown at the tap";
  // The timer then beats every 500 ms from the tap.
  EXPECT_TRUE(testsupport::WaitFor([&] { return Notes().size() == 3; }, 2s));
}

TEST_F(MetronomeTest, TapWithTheSameIntervalKeepsTheOldPhase) {
  form_->CheckBox3->SetChecked(true);
  TapAt(1000000);
  TapAt(1000500);  // restarts with 500 ms
  // A restart would put the countdown back near 500 ms, so once it is under 400 the two outcomes
  // can't be confused.
  ASSERT_TRUE(testsupport::WaitFor([&] { return RemainingMs() < 400; }, 2s));
  TapAt(1001000);  // the same 500 ms to the millisecond
  EXPECT_EQ(Notes().size(), 3u) << "the equal tap still sounds";
  EXPECT_LT(RemainingMs(), 400) << "the countdown goes on from the earlier tap";
}

TEST_F(MetronomeTest, TapIntervalsTable) {
  form_->CheckBox3->SetChecked(true);
  struct {
    std::uint32_t previous, tap, interval;
    const char* label;
  } cases[] = {
      {1000000, 1000000 + 600000, 600000, "BPM:0"},  // ten minutes apart
      {0xFFFFFF00u, 0x100u, 0x200u, "BPM:117"},      // the tick count wrapped in between
      {5000, 5001, 1, "BPM:60000"},
  };
  for (const auto& c : cases) {
    // Setting the previous tap directly keeps the rows independent of each other. In the wrapped
    // row 0x100 - 0xFFFFFF00 is 0x200 in unsigned 32-bit arithmetic, that is 512 ms, and 60000 div
    // 512 gives 117.
    PreviousTapTime = c.previous;
    TapAt(c.tap);
    EXPECT_EQ(form_->Core().MetronomeInterval(), c.interval);
    EXPECT_EQ(form_->Label2->Caption(), c.label);
  }
}

TEST_F(MetronomeTest, ZeroMillisecondTapSoundsButChangesNothingElse) {
  form_->CheckBox3->SetChecked(true);
  TapAt(1000000);
  TapAt(1000500);
  const std::size_t notes = Notes().size();
  // The interval would be 0 ms, which has no tempo, so the 500 ms from the tap before must remain.
  TapAt(1000500);  // within the same tick
  EXPECT_EQ(Notes().size(), notes + 1);
  EXPECT_EQ(form_->Core().MetronomeInterval(), 500u);
  EXPECT_EQ(form_->Label2->Caption(), "BPM:120");
  EXPECT_TRUE(form_->Core().MetronomeOn());
}

TEST_F(MetronomeTest, SwitchingOnWithoutATapBeatsEvery700Ms) {
  form_->CheckBox3->SetChecked(true);
  EXPECT_TRUE(Notes().empty()) << "switching on sends nothing at once";
  EXPECT_EQ(form_->Label2->Caption(), "BPM ...") << "nor does it write the tempo";
  EXPECT_TRUE(testsupport::WaitFor([&] { return Notes().size() == 1; }, 2s));
  // The metronome's note writes it, on the GUI thread.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        // The note going out does not change the label by itself; the posted message has to be
        // dispatched on this thread first.
        Drain();
        return form_->Label2->Caption() == "BPM:85";
      },
      2s));
  form_->CheckBox3->SetChecked(false);
  EXPECT_FALSE(form_->Core().MetronomeOn()) << "switching off stops the notes at once";
  // The core's time moved on a second, through the real path, sends nothing.
  AdvanceCoreBySecond();
  // One second is longer than the 700 ms interval, so a note still scheduled would have gone out
  // and made this 2.
  EXPECT_EQ(Notes().size(), 1u);
}

TEST_F(MetronomeTest, AMetronomeNoteThatFailsIsShownAndLeavesTheLabel) {
  testsupport::ErrorCollector errors;
  // Just one send fails, so the first metronome note is lost and the one after it succeeds.
  backend_->FailOn(plat::VirtualOp::OutShortMsg, plat::MIDIERR_NOTREADY, 1);
  form_->CheckBox3->SetChecked(true);
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        Drain();
        return !errors.messages.empty();
      },
      2s));
  EXPECT_EQ(errors.messages[0], "(Short Msg) The hardware is busy with other data.");
  EXPECT_EQ(form_->Label2->Caption(), "BPM ...") << "only a note that went out writes the tempo";
  // The next note goes out and writes it.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        Drain();
        return form_->Label2->Caption() == "BPM:85";
      },
      2s));
  // The failed note is not among those the output received, so the one that wrote the label is the
  // first.
  EXPECT_EQ(Notes().size(), 1u);
}

TEST_F(MetronomeTest, OffAndOnKeepsTheTappedTempoAndTapsLeaveTheBeatEngineAlone) {
  // Five clocks give both counters a value other than their reset one, so a tap that touched
  // either would show below.
  ClocksWithNotes(5);
  form_->ScrollBar1->SetPosition(300);
  form_->CheckBox3->SetChecked(true);
  TapAt(1000000);
  TapAt(1000400);
  EXPECT_EQ(ClockCounter, 5);
  EXPECT_EQ(BpmClockTally, 5);
  EXPECT_FALSE(DelayedNotePending()) << "no delay in stand-alone mode";
  form_->CheckBox3->SetChecked(false);
  form_->CheckBox3->SetChecked(true);
  EXPECT_EQ(form_->Core().MetronomeInterval(), 400u);
  // Off again: RESYNC is RESYNC once more.
  form_->CheckBox3->SetChecked(false);
  form_->Button1->Click();
  // The same button now acts on the beat engine: the counter goes from 5 to 1, where the taps had
  // left it alone.
  EXPECT_EQ(ClockCounter, 1);
  EXPECT_EQ(PreviousTapTime, 1000400u) << "never reset after the first tap";
}

}  // namespace
