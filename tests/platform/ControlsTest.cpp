// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Controls.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QColor>
#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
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

// The window's log's font.
QFont LogFont() {
  QFont font("Courier");
  font.setPixelSize(13);
  font.setBold(true);
  font.setStyleHint(QFont::TypeWriter);
  return font;
}

// The rows of an image of the list that hold anything but the background.
std::vector<int> InkedRows(const QImage& image, QRgb background) {
  std::vector<int> rows;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != background) {
        rows.push_back(y);
        break;
      }
    }
  }
  return rows;
}

// Whether row `row` of ItemHeight `height` holds drawn text, and nothing of it strays.
bool RowInked(const QImage& image, QRgb background, int row, int height) {
  bool inked = false;
  for (const int y : InkedRows(image, background)) inked = inked || y / height == row;
  return inked;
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
  // Each line in a row of its own, 16 pixels high: "three" in the second row, nothing below.
  log->Widget()->resize(300, 410);
  const QImage shown = log->Widget()->grab().toImage();
  const QRgb background = shown.pixel(shown.width() - 1, shown.height() - 1);
  EXPECT_TRUE(RowInked(shown, background, 1, 16));
  const std::vector<int> inked = InkedRows(shown, background);
  ASSERT_FALSE(inked.empty());
  EXPECT_LT(inked.back(), 32) << "drawn below the second row";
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

// The lines are kept in a ring that grows: every change, at the top, inside, at the bottom,
// across the ring's end and across its growth, leaves the lines a plain list would have.
TEST_F(ControlsTest, ListBoxKeepsItsLinesThroughEveryChange) {
  struct Step {
    const char* name;
    int adds;        // lines added at the bottom, then
    int deleteAt;    // one deleted at this index (-1: none), then
    int deleteTops;  // this many deleted at the top
    bool clear;
  };
  const Step steps[] = {
      {"fill past the first ring", 40, -1, 0, false},
      {"a sliding log: the head wraps", 30, -1, 30, false},
      {"one from inside a wrapped ring", 0, 17, 0, false},
      {"the last one", 0, 38, 0, false},
      {"grow while wrapped", 50, -1, 5, false},
      {"sliding at the bound", 200, -1, 200, false},
      {"cleared", 0, -1, 0, true},
      {"filled again after the clear", 70, 3, 10, false},
  };
  TListBox* log = form_.Create<TListBox>(window_.get());
  TListBoxItems& items = log->Items();
  std::vector<std::string> expected;
  int next = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (int i = 0; i < step.adds; ++i) {
      const std::string line = "line " + std::to_string(next++);
      EXPECT_EQ(items.Add(line), static_cast<int>(expected.size()));
      expected.push_back(line);
    }
    if (step.deleteAt >= 0) {
      items.Delete(step.deleteAt);
      expected.erase(expected.begin() + step.deleteAt);
    }
    for (int i = 0; i < step.deleteTops; ++i) {
      items.Delete(0);
      expected.erase(expected.begin());
    }
    if (step.clear) {
      items.Clear();
      expected.clear();
    }
    ASSERT_EQ(items.Count(), static_cast<int>(expected.size()));
    for (int i = 0; i < items.Count(); ++i) ASSERT_EQ(items.Strings(i), expected[i]) << i;
    EXPECT_THROW(items.Strings(items.Count()), std::out_of_range);
  }
}

// The log's look: the lines as Qt's own list draws them, for a list styled as the window's log
// (black, grey text, no border, rows of 16 pixels, disabled) — the same pixels, a line too long
// for the width cut with an ellipsis as Qt cuts it, at every width about where a line stops
// fitting (trailing blanks need no room), a line that is not plain ASCII as well. Drawn again
// after the lines moved up and after a resize, the lines kept laid out give the same pixels.
TEST_F(ControlsTest, ListBoxDrawsItsLinesAsQtsOwnListDoes) {
  const std::vector<std::string> lines = {
      "Clock   00001234  F8 -- --  SYNC !",
      "Data 1  00001235  90 3C 64  Note On    ch 1",
      "<b>not rich text</b> & 100 %",
      "a line much too long for the list's width: " + std::string(200, 'x'),
      "",
      " leading blank, trailing blank ",
      std::string(70, '7'),
      std::string(68, '8') + "    ",
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x80\x94 not ASCII",
  };
  const QFont font = LogFont();

  QListWidget qt(window_.get());
  qt.setUniformItemSizes(true);
  qt.setFont(font);
  qt.setStyleSheet(
      "QListWidget { background: black; color: #c0c0c0; border: none; }"
      "QListWidget:disabled { color: #c0c0c0; }");
  qt.setEnabled(false);

  TListBox* log = form_.Create<TListBox>(window_.get());
  log->SetRepaintInterval(0);
  QWidget* ours = log->Widget();
  ours->setFont(font);
  QPalette colours = ours->palette();
  colours.setColor(QPalette::Base, Qt::black);
  colours.setColor(QPalette::Text, QColor(0xc0, 0xc0, 0xc0));
  ours->setPalette(colours);
  log->SetEnabled(false);

  auto compare = [&](const char* when) {
    SCOPED_TRACE(when);
    qt.doItemsLayout();  // at once, not on the view's timer
    const QImage want = qt.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage got = ours->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(got.size(), want.size());
    int differing = 0, firstX = -1, firstY = -1;
    for (int y = 0; y < want.height(); ++y) {
      for (int x = 0; x < want.width(); ++x) {
        if (got.pixel(x, y) != want.pixel(x, y) && differing++ == 0) {
          firstX = x;
          firstY = y;
        }
      }
    }
    EXPECT_EQ(differing, 0) << "first at " << firstX << "," << firstY;
  };
  auto add = [&](const std::string& line) {
    auto item = std::make_unique<QListWidgetItem>(QString::fromStdString(line));
    item->setSizeHint(QSize(0, 16));
    qt.addItem(item.release());
    log->Items().Add(line);
  };
  qt.resize(600, 200);
  ours->resize(600, 200);
  for (const std::string& line : lines) add(line);
  compare("first drawing");
  delete qt.takeItem(0);
  log->Items().Delete(0);
  add("Data 2  00001300  B0 07 5A  Control");
  compare("moved up a row");
  qt.resize(900, 200);
  ours->resize(900, 200);
  compare("wider: the long line cut further on");
  for (int width = 560; width <= 580; ++width) {
    qt.resize(width, 200);
    ours->resize(width, 200);
    compare(("where a line stops fitting: " + std::to_string(width)).c_str());
  }
}

// Counts the paint events of a widget.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// The log changes up to ten thousand times a second: a burst of changes is drawn once, when the
// hold is up, with every line as it then stands; the lines themselves change at once.
TEST_F(ControlsTest, ListBoxDrawsABurstOfChangesOnceWhenTheHoldIsUp) {
  TListBox* log = form_.Create<TListBox>(window_.get());
  log->SetHeight(200);
  QWidget* list = log->Widget();
  list->resize(300, 200);
  EXPECT_EQ(log->RepaintInterval(), 40);
  window_->show();
  PaintCounter counter(list);
  ASSERT_TRUE(testsupport::WaitFor([&] { return counter.paints > 0; }))
      << "the list was never drawn";

  // A hold that cannot end during the burst, whatever the machine's pace.
  log->SetRepaintInterval(60'000);
  TListBoxItems& items = log->Items();
  const int before = counter.paints;
  for (int i = 0; i < 200; ++i) {
    if (items.Count() >= 10) items.Delete(0);
    items.Add("line " + std::to_string(i));
    QCoreApplication::processEvents();  // as the event loop runs between two messages
  }
  EXPECT_EQ(counter.paints, before) << "drawn during the hold";
  EXPECT_EQ(items.Count(), 10);
  EXPECT_EQ(items.Strings(9), "line 199");

  // The hold ends: one drawing shows the list as it stands, its tenth line in the tenth row.
  log->SetRepaintInterval(0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return counter.paints > before; }));
  const QImage shown = list->grab().toImage();
  EXPECT_FALSE(shown.isNull());
  const QRgb background = shown.pixel(shown.width() - 1, shown.height() - 1);
  EXPECT_TRUE(RowInked(shown, background, 9, 16));
  EXPECT_FALSE(RowInked(shown, background, 10, 16));

  // The next change is held again.
  log->SetRepaintInterval(60'000);
  const int after = counter.paints;
  items.Clear();
  QCoreApplication::processEvents();
  EXPECT_EQ(counter.paints, after);
  EXPECT_EQ(items.Count(), 0);
}

// Each drawing after a change draws only the rows the lines take and took, as far as their
// text reaches: what the window then shows is what a drawing of the whole list shows, when
// the lines grow, shrink, go and come back.
TEST_F(ControlsTest, ListBoxDrawsOnlyWhatChangedAndTheWindowShowsTheLinesAsTheyAre) {
  window_->resize(700, 300);
  window_->show();
  struct Step {
    const char* name;
    int keep;    // lines kept from the top, then
    int add;     // lines added of
    int length;  // this many characters
  };
  const Step steps[] = {
      {"long lines", 0, 12, 80},
      {"short lines in their place", 0, 5, 6},
      {"one long line below them", 5, 1, 70},
      {"the log slides by one", 5, 1, 20},
      {"lines cut at the width", 0, 3, 120},
      {"short ones after them", 0, 3, 5},
      {"cleared", 0, 0, 0},
      {"a line again", 0, 1, 30},
      {"more lines than the list shows", 0, 40, 50},
  };
  QWidget* list = nullptr;
  // The window as it shows the list, against a drawing of the whole list.
  auto ExpectShownAsWhole = [&] {
    QCoreApplication::processEvents();
    const QImage shown = list->screen()
                             ->grabWindow(window_->winId(), 0, 0, 700, 300)
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
    const QImage whole = list->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shown.size(), whole.size());
    int differing = 0;
    for (int y = 0; y < whole.height(); ++y) {
      for (int x = 0; x < whole.width(); ++x) differing += shown.pixel(x, y) != whole.pixel(x, y);
    }
    EXPECT_EQ(differing, 0);
  };
  // The log's font, whose glyphs stand on a grid, and one whose glyphs do not.
  const QFont fonts[] = {LogFont(), QFont()};
  for (const QFont& font : fonts) {
    SCOPED_TRACE(font.family().toStdString());
    TListBox* log = form_.Create<TListBox>(window_.get());
    list = log->Widget();
    list->setFont(font);
    list->setGeometry(0, 0, 700, 300);
    list->raise();
    PaintCounter counter(list);
    ASSERT_TRUE(testsupport::WaitFor([&] { return counter.paints > 0; }));
    log->SetRepaintInterval(0);
    TListBoxItems& items = log->Items();
    int next = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      while (items.Count() > step.keep) items.Delete(0);
      for (int i = 0; i < step.add; ++i) {
        std::string line = std::to_string(next++) + " ";
        line.resize(static_cast<std::size_t>(step.length), static_cast<char>('a' + next % 26));
        items.Add(line);
      }
      const int before = counter.paints;
      ASSERT_TRUE(testsupport::WaitFor([&] { return counter.paints > before; })) << "not drawn";
      ExpectShownAsWhole();
    }
    {
      SCOPED_TRACE("cleared while the drawing is held, a corner drawn meanwhile");
      log->SetRepaintInterval(60'000);
      items.Clear();
      list->repaint(0, 0, 4, 4);
      log->SetRepaintInterval(0);
      const int before = counter.paints;
      ASSERT_TRUE(testsupport::WaitFor([&] { return counter.paints > before; })) << "not drawn";
      ExpectShownAsWhole();
    }
    {
      SCOPED_TRACE("long lines drawn whole while held, short ones in their place before the end");
      log->SetRepaintInterval(60'000);
      for (int i = 0; i < 6; ++i) items.Add(std::string(85, 'w'));
      list->repaint();
      items.Clear();
      items.Add("short");
      log->SetRepaintInterval(0);
      const int before = counter.paints;
      ASSERT_TRUE(testsupport::WaitFor([&] { return counter.paints > before; })) << "not drawn";
      ExpectShownAsWhole();
    }
    list->hide();  // the next font's list in its place
  }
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

// ---- Drop-down lists

TEST_F(ControlsTest, ComboBoxFilledAndSelectedFromCodeRunsNothing) {
  TComboBox* list = form_.Create<TComboBox>(window_.get());
  int changes = 0;
  list->SetOnChange([&](TObject*) { ++changes; });
  TComboBoxItems& items = list->Items();

  EXPECT_EQ(items.Add("Port A"), 0);
  EXPECT_EQ(items.Add("Port B"), 1);
  items.Add("Port C");
  EXPECT_EQ(items.Count(), 3);
  EXPECT_EQ(items.Strings(1), "Port B");
  EXPECT_EQ(list->ItemIndex(), -1) << "adding to an empty list selected an entry";
  EXPECT_EQ(list->Text(), "");

  list->SetItemIndex(2);
  EXPECT_EQ(list->ItemIndex(), 2);
  EXPECT_EQ(list->Text(), "Port C");
  items.Add("Port D");
  EXPECT_EQ(list->ItemIndex(), 2) << "adding moved the selection";
  list->SetItemIndex(-1);
  EXPECT_EQ(list->Text(), "");
  list->SetItemIndex(0);

  for (const int bad : {-2, 4, 100}) {
    SCOPED_TRACE(bad);
    try {
      list->SetItemIndex(bad);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), "List index out of bounds (" + std::to_string(bad) + ")");
    }
    EXPECT_EQ(list->ItemIndex(), 0) << "a refused index changed the selection";
  }
  EXPECT_THROW(items.Strings(4), std::out_of_range);

  items.Clear();
  EXPECT_EQ(list->ItemIndex(), -1);
  EXPECT_EQ(items.Count(), 0);
  EXPECT_EQ(list->Text(), "");
  items.Add("again");
  EXPECT_EQ(list->ItemIndex(), -1) << "adding after Clear selected an entry";
  EXPECT_EQ(changes, 0);
}

TEST_F(ControlsTest, ComboBoxUserPickRunsOnChangeOnceThroughTheGuard) {
  ErrorCollector errors;
  TComboBox* list = form_.Create<TComboBox>(window_.get());
  for (const char* name : {"Port A", "Port B", "Port C"}) list->Items().Add(name);
  std::vector<int> seen;
  list->SetOnChange([&](TObject* sender) {
    EXPECT_EQ(sender, list);
    seen.push_back(list->ItemIndex());
  });
  auto* combo = static_cast<QComboBox*>(list->Widget());

  // The user steps through the closed list with the arrow keys.
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  QCoreApplication::sendEvent(combo, &down);
  EXPECT_EQ(seen, std::vector<int>{0});
  QCoreApplication::sendEvent(combo, &down);
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  EXPECT_EQ(list->Text(), "Port B");

  // A handler that throws ends at the error display; the pick stands.
  list->SetOnChange([](TObject*) { throw std::runtime_error("Device not found"); });
  EXPECT_NO_THROW(QCoreApplication::sendEvent(combo, &down));
  EXPECT_EQ(errors.messages, std::vector<std::string>{"Device not found"});
  EXPECT_EQ(list->ItemIndex(), 2);
}

TEST_F(ControlsTest, ComboBoxEntriesTakeTheItemHeight) {
  TComboBox* list = form_.Create<TComboBox>(window_.get());
  list->Items().Add("Port A");
  QAbstractItemView* view = static_cast<QComboBox*>(list->Widget())->view();
  EXPECT_EQ(view->sizeHintForRow(0), 16);
  list->SetItemHeight(23);
  EXPECT_EQ(list->ItemHeight(), 23);
  EXPECT_EQ(view->sizeHintForRow(0), 23);
}

TEST_F(ControlsTest, ComboBoxKeepsAnEntrysBytesAndShowsThemDecoded) {
  // A device whose name is not valid UTF-8 (Latin-1 "Caf\xE9"), beside a UTF-8 one: each comes
  // back byte for byte, so the name finds its device again; the list shows them decoded.
  TComboBox* list = form_.Create<TComboBox>(window_.get());
  const std::string latin1 = "Caf\xE9 In";
  const std::string utf8 = "Caf\xC3\xA9 In";
  list->Items().Add(latin1);
  list->Items().Add(utf8);
  EXPECT_EQ(list->Items().Strings(0), latin1);
  EXPECT_EQ(list->Items().Strings(1), utf8);
  list->SetItemIndex(0);
  EXPECT_EQ(list->Text(), latin1);
  list->SetItemIndex(1);
  EXPECT_EQ(list->Text(), utf8);
  auto* combo = static_cast<QComboBox*>(list->Widget());
  EXPECT_EQ(combo->itemText(0), QString::fromUtf8("Caf\uFFFD In"));
  EXPECT_EQ(combo->itemText(1), QString::fromUtf8("Caf\u00E9 In"));
}

// ---- Panels and bevels

TEST_F(ControlsTest, RadioButtonsOnEachPanelFormTheirOwnGroup) {
  TPanel* left = form_.Create<TPanel>(window_.get());
  TPanel* right = form_.Create<TPanel>(window_.get());
  TRadioButton* a1 = form_.Create<TRadioButton>(left->Widget());
  TRadioButton* a2 = form_.Create<TRadioButton>(left->Widget());
  TRadioButton* b1 = form_.Create<TRadioButton>(right->Widget());
  a1->SetChecked(true);
  b1->SetChecked(true);
  a2->SetChecked(true);
  EXPECT_FALSE(a1->Checked());
  EXPECT_TRUE(b1->Checked());
  EXPECT_EQ(a1->Widget()->parentWidget(), left->Widget());
}

TEST_F(ControlsTest, BevelLinesRunAlongTheirEdgeAndFramesStayBeneathTheirControls) {
  window_->resize(200, 100);
  TBevel* line = form_.Create<TBevel>(window_.get());
  line->SetShape(bsBottomLine);
  line->Widget()->setGeometry(0, 0, 60, 20);
  const QImage image = line->Widget()->grab().toImage();
  const QPalette& palette = line->Widget()->palette();
  const QRgb dark = palette.color(QPalette::Dark).rgb();
  const QRgb light = palette.color(QPalette::Light).rgb();
  EXPECT_EQ(image.pixel(30, 18), dark);
  EXPECT_EQ(image.pixel(30, 19), light);
  EXPECT_NE(image.pixel(30, 10), dark) << "a line in the middle";
  EXPECT_NE(image.pixel(30, 9), dark) << "a line in the middle";

  // A frame made after the controls it surrounds still leaves them on top, to be clicked.
  TCheckBox* box = form_.Create<TCheckBox>(window_.get());
  box->Widget()->setGeometry(110, 10, 80, 20);
  TBevel* frame = form_.Create<TBevel>(window_.get());
  frame->SetShape(bsFrame);
  frame->Widget()->setGeometry(100, 0, 100, 40);
  window_->show();
  EXPECT_EQ(window_->childAt(120, 20), box->Widget());
  EXPECT_EQ(window_->childAt(105, 35), frame->Widget());
}

// ---- The main menu

class MenuTest : public ControlsTest {
 protected:
  // The window's menu: File > Exit.
  TMainMenu* menu_ = form_.Create<TMainMenu>(window_.get());
  TMenuItem* file_ = form_.Create<TMenuItem>();
  TMenuItem* exit_ = form_.Create<TMenuItem>();

  void Build() {
    file_->SetCaption("&File");
    exit_->SetCaption("E&xit");
    menu_->Items().Add(file_);
    file_->Add(exit_);
  }
};

TEST_F(MenuTest, ItemsSitInTheBarAndTheirMenus) {
  Build();
  auto* bar = static_cast<QMenuBar*>(menu_->Widget());
  ASSERT_EQ(bar->actions().size(), 1);
  EXPECT_EQ(bar->actions()[0], file_->Action());
  QMenu* file_menu = file_->Action()->menu();
  ASSERT_NE(file_menu, nullptr);
  EXPECT_EQ(file_menu->actions(), QList<QAction*>{exit_->Action()});
  EXPECT_EQ(file_menu->menuAction(), file_->Action());
  EXPECT_EQ(file_->Count(), 1);
  EXPECT_EQ(file_->Items(0), exit_);
  EXPECT_EQ(exit_->Parent(), file_);
  EXPECT_EQ(file_->Parent(), &menu_->Items());
  EXPECT_THROW(file_->Items(1), std::out_of_range);

  // An item has one place.
  TMenuItem* other = form_.Create<TMenuItem>();
  menu_->Items().Add(other);
  for (auto [parent, item] : {std::pair{other, exit_}, std::pair{exit_, file_},
                              std::pair{file_, file_}, std::pair{other, &menu_->Items()}}) {
    EXPECT_THROW(parent->Add(item), std::logic_error);
  }
  EXPECT_EQ(file_menu->actions().size(), 1);
}

// A caption of "-" alone makes a separator line, as the old class library's menus did; any
// other caption makes it an item again.
TEST_F(MenuTest, AnItemCaptionedWithADashIsASeparator) {
  Build();
  TMenuItem* line = form_.Create<TMenuItem>();
  line->SetCaption("-");
  file_->Add(line);
  EXPECT_TRUE(line->Action()->isSeparator());
  EXPECT_FALSE(exit_->Action()->isSeparator());
  line->SetCaption("-x");
  EXPECT_FALSE(line->Action()->isSeparator());
}

TEST_F(MenuTest, AClickRunsTheHandlerThroughTheGuard) {
  Build();
  ErrorCollector errors;
  std::vector<TObject*> clicks;
  exit_->SetOnClick([&](TObject* sender) { clicks.push_back(sender); });
  exit_->Action()->trigger();  // the user's click
  exit_->Click();              // code's
  EXPECT_EQ(clicks, (std::vector<TObject*>{exit_, exit_}));

  exit_->SetOnClick([](TObject*) { throw std::runtime_error("cannot exit"); });
  EXPECT_NO_THROW(exit_->Action()->trigger());
  EXPECT_NO_THROW(exit_->Click());
  EXPECT_EQ(errors.messages, (std::vector<std::string>{"cannot exit", "cannot exit"}));
}

TEST_F(MenuTest, ItemsAndTheMenuMayGoInAnyOrder) {
  Build();
  auto* bar = static_cast<QMenuBar*>(menu_->Widget());
  // The holding item goes first: its sub-item lives on, in no menu.
  form_.DestroyComponent(file_);
  EXPECT_TRUE(bar->actions().isEmpty());
  EXPECT_EQ(exit_->Parent(), nullptr);
  int clicks = 0;
  exit_->SetOnClick([&](TObject*) { ++clicks; });
  exit_->Click();
  EXPECT_EQ(clicks, 1);
  TMenuItem* again = form_.Create<TMenuItem>();
  menu_->Items().Add(again);
  again->Add(exit_);  // free to be placed again

  // The sub-item goes first: its holder forgets it.
  form_.DestroyComponent(exit_);
  EXPECT_EQ(again->Count(), 0);
  EXPECT_TRUE(again->Action()->menu()->actions().isEmpty());

  // The form's widget goes first, taking the bar: the items stay usable, the bar refuses more.
  window_.reset();
  EXPECT_THROW(menu_->Items().Add(form_.Create<TMenuItem>()), std::logic_error);
  form_.DestroyComponents();
}

}  // namespace
