#include "platform/Controls.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QRadioButton>
#include <QScrollBar>
#include <QWidget>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/QtTestApp.h"

namespace {

using namespace plat;
using testsupport::EnsureQtApp;
using testsupport::ErrorCollector;

// A form: a component that owns the controls and a QWidget they sit on.
class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureQtApp(); }

  std::unique_ptr<QWidget> window_ = (EnsureQtApp(), std::make_unique<QWidget>());
  TComponent form_{nullptr};
};

constexpr std::int32_t kMinInt = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMaxInt = std::numeric_limits<std::int32_t>::max();

struct SpinCase {
  std::int32_t min, max;
  std::string text;
  std::int32_t expected;
};

TEST_F(ControlsTest, SpinEditReadsItsTextAsAWholeNumberWithinItsBounds) {
  const SpinCase cases[] = {
      {0, 127, "64", 64},
      {0, 127, " +12 ", 12},
      {0, 127, "", 0},           // not a number: the minimum
      {0, 127, "abc", 0},        // not a number
      {5, 127, "1.5", 5},        // not a whole number
      {5, 127, "+-3", 5},        // not a number
      {0, 127, "200", 127},      // typed beyond the bound, not yet corrected
      {10, 127, "3", 10},        // below the bound
      {0, 0, "-70000", -70000},  // equal bounds: no bounds
      {0, 0, "2147483647", kMaxInt},
      {0, 0, "-2147483648", kMinInt},
      {3, 3, "2147483648", 3},  // beyond int32: not a number
      {0, 0, "x", 0},
  };
  for (const SpinCase& c : cases) {
    TSpinEdit* edit = form_.Create<TSpinEdit>(window_.get());
    edit->SetMinValue(c.min);
    edit->SetMaxValue(c.max);
    edit->SetText(c.text);
    EXPECT_EQ(edit->Value(), c.expected)
        << "bounds " << c.min << ".." << c.max << ", text '" << c.text << "'";
  }
}

TEST_F(ControlsTest, SpinEditSetValueClampsOnlyWithBounds) {
  TSpinEdit* pitch = form_.Create<TSpinEdit>(window_.get());
  pitch->SetMinValue(0);
  pitch->SetMaxValue(127);
  pitch->SetValue(300);
  EXPECT_EQ(pitch->Value(), 127);
  EXPECT_EQ(pitch->Text(), "127");
  pitch->SetValue(-5);
  EXPECT_EQ(pitch->Value(), 0);

  // A bad text is replaced by the value set, even when the number does not change.
  pitch->SetText("junk");
  pitch->SetValue(0);
  EXPECT_EQ(pitch->Text(), "0");

  TSpinEdit* bank = form_.Create<TSpinEdit>(window_.get());
  bank->SetMinValue(0);
  bank->SetMaxValue(0);
  for (std::int32_t v : {kMinInt, -1, 300, kMaxInt}) {
    bank->SetValue(v);
    EXPECT_EQ(bank->Value(), v);
  }
}

TEST_F(ControlsTest, ScrollBarClampsAndReportsOnlyRealChanges) {
  TScrollBar* bar = form_.Create<TScrollBar>(window_.get());
  bar->SetMax(400);
  std::vector<std::int32_t> seen;
  bar->SetOnChange([&](TObject* sender) {
    EXPECT_EQ(sender, bar);
    seen.push_back(static_cast<TScrollBar*>(sender)->Position());
  });

  bar->SetPosition(0);  // no change
  bar->SetPosition(120);
  bar->SetPosition(120);  // no change
  bar->SetPosition(1000);
  bar->SetPosition(400);  // already clamped there
  bar->SetPosition(-3);
  EXPECT_EQ(seen, (std::vector<std::int32_t>{120, 400, 0}));

  // The user's move goes the same way.
  auto* qbar = static_cast<QScrollBar*>(bar->Widget());
  qbar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  EXPECT_EQ(seen.back(), 1);

  // New bounds that push the position out move it and report that.
  bar->SetPosition(300);
  seen.clear();
  bar->SetMax(200);
  EXPECT_EQ(seen, std::vector<std::int32_t>{200});
  EXPECT_THROW(bar->SetMin(201), std::out_of_range);
  EXPECT_EQ(bar->Min(), 0);
  EXPECT_EQ(bar->Position(), 200);
}

TEST_F(ControlsTest, ScrollBarWithAPageEndsItsPositionsAPageBeforeMax) {
  TScrollBar* bar = form_.Create<TScrollBar>(window_.get());
  bar->SetMax(100);
  bar->SetPageSize(10);
  bar->SetPosition(100);
  EXPECT_EQ(bar->Position(), 91);
  EXPECT_THROW(bar->SetPageSize(102), std::out_of_range);
}

TEST_F(ControlsTest, RadioButtonCheckedFromCodeRunsItsClickAndUnchecksItsGroup) {
  std::vector<TObject*> clicks;
  auto record = [&](TObject* sender) { clicks.push_back(sender); };
  TRadioButton* r[3];
  for (auto& b : r) {
    b = form_.Create<TRadioButton>(window_.get());
    b->SetOnClick(record);
  }
  QWidget other_group;
  TRadioButton* elsewhere = form_.Create<TRadioButton>(&other_group);
  elsewhere->SetChecked(true);
  clicks.clear();

  r[1]->SetChecked(true);
  EXPECT_EQ(clicks, std::vector<TObject*>{r[1]});
  r[1]->SetChecked(true);  // already checked: nothing
  EXPECT_EQ(clicks.size(), 1u);

  r[2]->SetChecked(true);
  EXPECT_EQ(clicks, (std::vector<TObject*>{r[1], r[2]}));
  EXPECT_FALSE(r[1]->Checked());
  EXPECT_TRUE(elsewhere->Checked());  // another parent is another group

  // A click on the checked button runs nothing; on another one, its handler.
  static_cast<QRadioButton*>(r[2]->Widget())->click();
  EXPECT_EQ(clicks.size(), 2u);
  static_cast<QRadioButton*>(r[0]->Widget())->click();
  EXPECT_EQ(clicks.back(), r[0]);
  EXPECT_FALSE(r[2]->Checked());

  // Unchecking from code works even for the group's checked button, and runs nothing.
  r[0]->SetChecked(false);
  EXPECT_FALSE(r[0]->Checked());
  EXPECT_EQ(clicks.size(), 3u);
  r[1]->SetChecked(true);  // the group still works afterwards
  EXPECT_FALSE(r[0]->Checked());
  EXPECT_EQ(clicks.back(), r[1]);
}

TEST_F(ControlsTest, CheckBoxRunsOnClickWheneverCheckedChanges) {
  TCheckBox* box = form_.Create<TCheckBox>(window_.get());
  std::vector<bool> seen;
  box->SetOnClick([&](TObject* s) { seen.push_back(static_cast<TCheckBox*>(s)->Checked()); });
  box->SetChecked(true);
  box->SetChecked(true);  // no change
  static_cast<QAbstractButton*>(box->Widget())->click();
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST_F(ControlsTest, ButtonClickFromCodeRunsOnClickLikeTheMouse) {
  TButton* button = form_.Create<TButton>(window_.get());
  int clicks = 0;
  button->SetOnClick([&](TObject* s) {
    EXPECT_EQ(s, button);
    ++clicks;
  });
  static_cast<QAbstractButton*>(button->Widget())->click();
  button->Click();
  button->SetEnabled(false);
  button->Click();  // code may click a disabled button; the mouse cannot
  static_cast<QAbstractButton*>(button->Widget())->click();
  EXPECT_EQ(clicks, 3);
}

TEST_F(ControlsTest, HandlerExceptionsEndAtTheDisplayWhoeverCausedThem) {
  ErrorCollector errors;
  const auto fail = [](TObject*) { throw std::runtime_error("handler failed"); };
  TButton* button = form_.Create<TButton>(window_.get());
  TCheckBox* box = form_.Create<TCheckBox>(window_.get());
  TRadioButton* radio = form_.Create<TRadioButton>(window_.get());
  TScrollBar* bar = form_.Create<TScrollBar>(window_.get());
  button->SetOnClick(fail);
  box->SetOnClick(fail);
  radio->SetOnClick(fail);
  bar->SetOnChange(fail);

  EXPECT_NO_THROW(button->Click());
  EXPECT_NO_THROW(static_cast<QAbstractButton*>(button->Widget())->click());
  EXPECT_NO_THROW(box->SetChecked(true));
  EXPECT_NO_THROW(radio->SetChecked(true));
  EXPECT_NO_THROW(bar->SetPosition(5));
  EXPECT_EQ(errors.messages.size(), 5u);
  // The change itself stands.
  EXPECT_TRUE(box->Checked());
  EXPECT_TRUE(radio->Checked());
  EXPECT_EQ(bar->Position(), 5);
}

TEST_F(ControlsTest, ListBoxLinesAndHeights) {
  TListBox* log = form_.Create<TListBox>(window_.get());
  EXPECT_EQ(log->ItemHeight(), 16);
  log->SetItemHeight(16);
  log->SetHeight(410);
  EXPECT_EQ(log->Height(), 410);
  EXPECT_EQ(log->Height() / log->ItemHeight() - 1, 24);

  TListBoxItems& items = log->Items();
  EXPECT_EQ(items.Add("one"), 0);
  items.Add("two");
  items.Add("three");
  items.Delete(0);
  EXPECT_EQ(items.Count(), 2);
  EXPECT_EQ(items.Strings(0), "two");
  EXPECT_EQ(items.Strings(1), "three");
  auto* list = static_cast<QListWidget*>(log->Widget());
  EXPECT_EQ(list->visualItemRect(list->item(1)).height(), 16);
  EXPECT_THROW(items.Delete(2), std::out_of_range);
  try {
    items.Strings(-1);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (-1)");
  }
  items.Clear();
  EXPECT_EQ(items.Count(), 0);

  log->SetEnabled(false);
  EXPECT_FALSE(log->Enabled());
}

TEST_F(ControlsTest, VisibleAndEnabledAreTheControlsOwnFlags) {
  TBitBtn* indicator = form_.Create<TBitBtn>(window_.get());
  TLabel* label = form_.Create<TLabel>(window_.get());
  indicator->SetCaption("SYNC !");
  label->SetCaption("BPM:120");
  EXPECT_EQ(label->Caption(), "BPM:120");
  EXPECT_EQ(indicator->Caption(), "SYNC !");
  // Before the form is shown, a control counts as visible unless hidden on purpose.
  EXPECT_TRUE(indicator->Visible());
  indicator->SetVisible(false);
  window_->show();
  EXPECT_FALSE(indicator->Visible());
  EXPECT_FALSE(indicator->Widget()->isVisible());
  indicator->SetVisible(true);
  EXPECT_TRUE(indicator->Widget()->isVisible());
  // A control created on a form already on the screen shows up.
  TLabel* late = form_.Create<TLabel>(window_.get());
  EXPECT_TRUE(late->Widget()->isVisible());

  window_->setEnabled(false);
  EXPECT_TRUE(label->Enabled());  // its own flag, not the parent's
}

TEST_F(ControlsTest, EitherTheFormWidgetOrTheControlMayGoFirst) {
  TLabel* first = form_.Create<TLabel>(window_.get());
  TLabel* second = form_.Create<TLabel>(window_.get());
  QPointer<QWidget> first_widget = first->Widget();
  // The control goes first: it takes its widget with it.
  form_.DestroyComponent(first);
  EXPECT_TRUE(first_widget.isNull());
  EXPECT_EQ(window_->findChildren<QLabel*>().size(), 1);
  // The form's widget goes first: the control is left without one and says so.
  window_.reset();
  EXPECT_EQ(second->Widget(), nullptr);
  EXPECT_THROW(second->Caption(), std::logic_error);
  form_.DestroyComponents();  // no double delete
}

}  // namespace
