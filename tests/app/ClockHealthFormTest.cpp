// SPDX-License-Identifier: GPL-2.0-or-later
// The clock's health in the window: the clock handler reckons it from each clock's own time
// (chosen here on the driver thread, as JACK gives the frame's), MIDI Start, Stop and the
// program's own breaks in the stream decide what a pause is, stand-alone mode reads no clock,
// and the panel is given new figures only by its timer.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "FormFixture.h"
#include "platform/Kernel.h"
#include "platform/MidiService.h"

namespace {

using apptest::kClock;
using apptest::kContinue;
using apptest::kStart;
using apptest::kStop;
using TState = TClockHealth::TState;

constexpr std::int64_t kRate = 48000;
constexpr std::int64_t kClockFrames = 1000;  // 120 BPM at 48 kHz

class ClockHealthFormTest : public apptest::FormTest {
 public:
  // For the cases' steps between two stretches of clock.
  void ToClockInput(std::uint32_t packed) { Feed(packed, clockIn_); }
  TForm1& Form() { return *form_; }

 protected:
  // A clock whose own time is that of `frame`, frames counted at 48 kHz from the test's start.
  void ClockAtFrame(std::int64_t frame) {
    const std::int64_t ns = base_ + frame * 1'000'000'000 / kRate;
    auto scope = std::make_shared<std::unique_ptr<plat::MidiMessageTimeScope>>();
    backend_->RunOnDriverThread(
        [scope, ns] { *scope = std::make_unique<plat::MidiMessageTimeScope>(ns); });
    backend_->FeedShort(clockIn_, kClock);
    backend_->RunOnDriverThread([scope] { scope->reset(); });
    Drain();
  }
  // `count` clocks a clock apart from `frame_` on; the one numbered `late` (from 0) comes
  // `by` frames late, the one numbered `lost` not at all.
  void Clocks(int count, int late = -1, std::int64_t by = 0, int lost = -1) {
    for (int i = 0; i < count; ++i) {
      frame_ += kClockFrames;
      if (i == lost) continue;
      ClockAtFrame(frame_ + (i == late ? by : 0));
    }
  }
  void Pause(std::int64_t frames) { frame_ += frames; }
  const TClockHealth& Health() const { return form_->Health(); }

  const std::int64_t base_ = plat::SteadyNowNs();
  std::int64_t frame_ = 0;
};

TEST_F(ClockHealthFormTest, TheClockHandlerReckonsFromEachClocksOwnTime) {
  Feed(kStart, clockIn_);
  // A clock 72 frames (1.5 ms) late, one lost, and the rest on their frames.
  Clocks(60, /*late=*/20, /*by=*/72, /*lost=*/40);
  EXPECT_EQ(Health().Clocks(), 59u);
  EXPECT_NEAR(Health().TempoBpm(), 120.0, 1e-4);
  EXPECT_EQ(Health().Dropouts(), 1u);
  EXPECT_EQ(Health().OffClocks(), 2u) << "the late clock and the next, early after it";
  EXPECT_NEAR(static_cast<double>(Health().PeakToPeakNs()), 2 * 72 * 1e9 / kRate, 1.0);
  // Clocks on a data input are none of the clock's.
  Feed(kClock, dataIn1_);
  EXPECT_EQ(Health().Clocks(), 59u);
}

TEST_F(ClockHealthFormTest, StartBeginsAgainAndStopOrAReconnectMakeAPauseNoDropout) {
  struct Case {
    const char* name;
    void (*between)(ClockHealthFormTest&);
    std::uint64_t dropouts;
  };
  const Case cases[] = {
      {"no word: the pause is a dropout", [](ClockHealthFormTest&) {}, 1},
      {"MIDI Stop", [](ClockHealthFormTest& t) { t.ToClockInput(kStop); }, 0},
      {"MIDI Continue", [](ClockHealthFormTest& t) { t.ToClockInput(kContinue); }, 0},
      {"MIDI reconnect!", [](ClockHealthFormTest& t) { t.Form().Button2->Click(); }, 0},
      {"stand-alone mode on and off",
       [](ClockHealthFormTest& t) {
         t.Form().CheckBox3->SetChecked(true);
         t.Form().CheckBox3->SetChecked(false);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // MIDI Start: the counts of the case before are gone.
    Feed(kStart, clockIn_);
    EXPECT_EQ(Health().Clocks(), 0u);
    EXPECT_EQ(Health().Dropouts(), 0u);
    Clocks(30);
    c.between(*this);
    Pause(2 * kRate);
    Clocks(30);
    EXPECT_EQ(Health().Dropouts(), c.dropouts);
    EXPECT_EQ(Health().Intervals(), 58u);
  }
}

TEST_F(ClockHealthFormTest, StandAloneModeReadsNoClockAndSaysSo) {
  Clocks(10);
  form_->CheckBox3->SetChecked(true);
  Clocks(10);
  EXPECT_EQ(Health().Clocks(), 10u) << "a clock in stand-alone mode was read";
  form_->RefreshTimerTimer(nullptr);
  EXPECT_EQ(form_->HealthPanel->Figures().state, TState::kStandAlone);
  EXPECT_EQ(TClockHealthPanel::Lines(form_->HealthPanel->Figures()).state,
            "Stand alone: clock not read");
  form_->CheckBox3->SetChecked(false);
  Clocks(10);
  EXPECT_EQ(Health().Clocks(), 20u);
  EXPECT_EQ(Health().Dropouts(), 0u);
}

// The panel is drawn only with what its timer hands over: ten times a second at most, however
// many clocks come between, and not at all while nothing changes.
TEST_F(ClockHealthFormTest, ThePanelTakesNewFiguresOnlyFromItsTimer) {
  EXPECT_TRUE(form_->RefreshTimer->Enabled());
  EXPECT_EQ(form_->RefreshTimer->Interval(), 100u);
  form_->RefreshTimer->SetEnabled(false);  // fired by hand below
  form_->RefreshTimerTimer(nullptr);
  const std::uint64_t before = form_->HealthPanel->Changes();
  Clocks(48);
  EXPECT_EQ(form_->HealthPanel->Changes(), before) << "clocks drew the panel themselves";
  EXPECT_EQ(form_->HealthPanel->Figures().intervals, 0u);
  form_->RefreshTimerTimer(nullptr);
  EXPECT_EQ(form_->HealthPanel->Changes(), before + 1);
  EXPECT_EQ(form_->HealthPanel->Figures().intervals, 47u);
  EXPECT_EQ(TClockHealthPanel::Lines(form_->HealthPanel->Figures()).tempo, "120.0 BPM");
}

TEST(ClockHealthPanelTest, TheWordsSayWhatTheFiguresAre) {
  TClockHealthFigures running;
  running.state = TState::kRunning;
  running.tempoBpm = 119.96;
  running.intervals = 96;
  running.jitterMs = 0.214;
  running.peakToPeakMs = 0.905;
  running.dropouts = 1;
  running.offClocks = 3;
  const TClockHealthPanel::TLines lines = TClockHealthPanel::Lines(running);
  EXPECT_EQ(lines.tempo, "120.0 BPM");
  EXPECT_EQ(lines.jitter, "jitter \xCF\x83 0.21 ms  p-p 0.91 ms");
  EXPECT_EQ(lines.counts, "dropouts 1  off >1 ms 3");
  EXPECT_EQ(lines.state, "Clock running");

  struct Case {
    const char* name;
    TState state;
    std::int64_t silentSeconds;
    const char* words;
  };
  const Case cases[] = {
      {"none yet", TState::kNoClock, 0, "No clock yet"},
      {"silent, under a second", TState::kSilent, 0, "No clock"},
      {"silent", TState::kSilent, 12, "No clock for 12 s"},
      {"stopped", TState::kStopped, 40, "Stopped (MIDI Stop)"},
      {"stand-alone", TState::kStandAlone, 0, "Stand alone: clock not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TClockHealthFigures f;
    f.state = c.state;
    f.silentSeconds = c.silentSeconds;
    EXPECT_EQ(TClockHealthPanel::Lines(f).state, c.words);
  }
  // Before a tempo or a spread can be told.
  const TClockHealthPanel::TLines empty = TClockHealthPanel::Lines(TClockHealthFigures{});
  EXPECT_EQ(empty.tempo, "--.- BPM");
  EXPECT_EQ(empty.jitter, "jitter \xCF\x83 --  p-p --");
  EXPECT_NE(std::string(TClockHealthPanel::kExplanation).find("standard deviation"),
            std::string::npos);
}

}  // namespace
