// SPDX-License-Identifier: GPL-2.0-or-later
// Learning RESYNC's trigger from MIDI in the window: what the learn step takes and leaves, how it
// stops, and that the learned trigger does what RESYNC does where the input arrives.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <optional>
#include <string>
#include <vector>

#include "FormFixture.h"
#include "app/ResyncLearn.h"

namespace {

using apptest::FormTest;
using apptest::kClock;

class ResyncLearnTest : public FormTest {};

TEST_F(ResyncLearnTest, TheLearnStepTakesAPadOrASwitchAndNothingElse) {
  struct Step {
    bool clockInput;  // else data input 1
    std::uint32_t packed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<TTriggerSetting> learned;  // nothing: still listening, nothing learned
  };
  const Case cases[] = {
      {"a Note On", {{false, 0x647799}}, TTriggerSetting{0x99, 0x77}},
      {"a control change of 64 or more", {{false, 0x4040B0}}, TTriggerSetting{0xB0, 0x40}},
      {"a control change below 64 is passed over", {{false, 0x3F40B0}}, std::nullopt},
      {"a Note On at velocity 0 is passed over", {{false, 0x002490}}, std::nullopt},
      {"the first learnable one counts",
       {{false, 0x3F40B0}, {false, 0x002490}, {false, 0x7F41B2}, {false, 0x642490}},
       TTriggerSetting{0xB2, 0x41}},
      {"on the clock input too, among its clocks",
       {{true, kClock}, {true, 0x7F3C9F}, {true, kClock}},
       TTriggerSetting{0x9F, 0x3C}},
      {"a program change and pitch bend are passed over",
       {{false, 0x05C0}, {false, 0x4000E0}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form_->SetResyncTrigger({}, false);
    form_->btnLearn->Click();
    ASSERT_TRUE(form_->Learning());
    EXPECT_TRUE(form_->mnuLearn->Action()->isChecked());
    for (const Step& step : c.steps) Feed(step.packed, step.clockInput ? clockIn_ : dataIn1_);
    const TResyncTrigger& trigger = form_->ResyncTrigger();
    if (c.learned) {
      EXPECT_FALSE(form_->Learning());
      EXPECT_EQ(trigger.Status(), c.learned->status);
      EXPECT_EQ(trigger.Data1(), c.learned->data1);
      EXPECT_EQ(form_->lblTrigger->Caption(), TriggerDescription(*c.learned));
      EXPECT_NE(form_->Button1->Widget()->toolTip().toStdString().find(
                    "RESYNC by MIDI: " + TriggerDescription(*c.learned)),
                std::string::npos);
    } else {
      EXPECT_TRUE(form_->Learning()) << "still listening";
      EXPECT_FALSE(trigger.IsSet());
      form_->btnLearn->Click();  // a second click stops it
      EXPECT_FALSE(form_->Learning());
    }
  }
}

TEST_F(ResyncLearnTest, EscapeStopsListeningAndKeepsTheTriggerThereWas) {
  ShowWindow();
  form_->SetResyncTrigger({0xB0, 0x40}, false);
  form_->btnLearn->Click();
  ASSERT_TRUE(form_->Learning());
  QKeyEvent escape(QEvent::ShortcutOverride, Qt::Key_Escape, Qt::NoModifier);
  // The window's shortcut, as the key reaches it.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(&form_->Window(), &escape);
  QCoreApplication::sendEvent(&form_->Window(), &press);
  QCoreApplication::processEvents();
  EXPECT_FALSE(form_->Learning());
  Feed(0x7F2499, dataIn1_);  // too late to be learned
  EXPECT_EQ(form_->ResyncTrigger().Status(), 0xB0);
  EXPECT_EQ(form_->lblTrigger->Caption(), "CC 64 on channel 1");
  // Forgotten from the menu.
  form_->mnuForget->Click();
  EXPECT_FALSE(form_->ResyncTrigger().IsSet());
  EXPECT_EQ(form_->lblTrigger->Caption(), "");
}

TEST_F(ResyncLearnTest, ALearnedPedalIsResyncWhereItArrivesAndIsNotRelayed) {
  form_->btnLearn->Click();
  Feed(0x7F40B0, dataIn1_);  // learned: this press itself went on as an ordinary message
  ASSERT_EQ(form_->ResyncTrigger().Status(), 0xB0);
  backend_->ClearSent(out_);
  ClocksWithNotes(10);  // the beat on clock 1, then nine more
  backend_->ClearSent(out_);
  Feed(0x7F40B0, dataIn1_);  // pressed mid-beat
  Feed(0x0040B0, dataIn1_);  // released
  EXPECT_EQ(Notes(), (std::vector<std::uint32_t>{0x7F4090})) << "the beat note, the pedal not";
  // The next beat on the 24th clock after the press.
  EXPECT_EQ(ClocksWithNotes(48, 1), (std::vector<int>{24, 48}));
}

}  // namespace
