// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up, the settings file, shutdown and the hotkey of the main window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QRect>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "StartUpFixture.h"
#include "platform/Application.h"
#include "platform/Hotkey.h"
#include "platform/MessageWindow.h"

namespace {

using apptest::StartUpTest;

// The file a first start writes: every key in the order of the table, plain decimal, each
// device's name beside its position.
constexpr char kFirstStartFile[] =
    "[POSITION]\nPOS_LEFT=30\nPOS_TOP=30\n"
    "[SIZE]\nWIDTH=700\nHEIGHT=700\nMINIMIZED=INACTIVE\n"
    "[NOTE]\nPITCH=64\nBANK=0\nVELOCITY=127\nDELAY=0\nDIVIDER=3\n"
    "[MIDI]\nINPUT=0\nINPUT_NAME=Clock In\nINPUT1_NOTE=0\nINPUT1_NOTE_NAME=Clock In\n"
    "INPUT2_NOTE=0\nINPUT2_NOTE_NAME=Clock In\nOUTPUT=0\nOUTPUT_NAME=Beat Out\n";

bool Contains(const std::string& text, const std::string& line) {
  return text.find(line) != std::string::npos;
}

TEST_F(StartUpTest, FirstStartWithoutAFile) {
  AddFormDevices();
  Start(std::nullopt);
  // The design place and size until Timer2, a second after the show.
  form_->Window().show();
  QCoreApplication::processEvents();
  EXPECT_EQ(Pos(), QPoint(TForm1::kDesignLeft, TForm1::kDesignTop));
  EXPECT_EQ(form_->lstLog->Widget()->width(), TForm1::kDesignClientWidth);
  EXPECT_EQ(form_->lstLog->Height(), 410);
  EXPECT_EQ(form_->Timer2->Interval(), 1000u);
  EXPECT_TRUE(form_->Timer2->Enabled());
  plat::TriggerForTest(*form_->Timer2);
  EXPECT_EQ(Pos(), QPoint(30, 30));
  EXPECT_EQ(Size(), QSize(700, 700));
  EXPECT_FALSE(form_->Window().isMinimized());
  EXPECT_FALSE(form_->Timer2->Enabled()) << "Timer2 fires once";

  // Both data inputs are on, on the first input device, like the clock input.
  EXPECT_EQ(DataInput1Index, 0);
  EXPECT_EQ(DataInput2Index, 0);
  EXPECT_EQ(form_->cmbInput1->Text(), testsupport::kClockInName);
  EXPECT_EQ(form_->cmbInput2->Text(), testsupport::kClockInName);
  EXPECT_EQ(form_->MidiOutput1->ProductName(), testsupport::kBeatOutName);
  EXPECT_FALSE(plat::Application().BusyCursor());
  EXPECT_EQ(AppDir, dir_->Dir() + "/");

  ASSERT_TRUE(Close());
  EXPECT_EQ(dir_->Read(), kFirstStartFile);
  EXPECT_FALSE(AnyPortOpen()) << "FormClose closes the ports";
}

TEST_F(StartUpTest, AFileWithOnlyThePitchGivesTheReadDefaults) {
  AddFormDevices();
  Start("[NOTE]\nPITCH=70\n");
  ShowAndApplyGeometry();
  EXPECT_EQ(Pos(), QPoint(90, 30));
  EXPECT_EQ(Size(), QSize(820, 620));
  EXPECT_EQ(form_->Pitch->Value(), 70);
  EXPECT_EQ(DataInput1Index, -1);
  EXPECT_EQ(DataInput2Index, -1);
  EXPECT_EQ(form_->cmbInput1->ItemIndex(), -1);
  EXPECT_TRUE(form_->MIDIInput1->PortIsOpen());
  EXPECT_FALSE(form_->MidiInput2->PortIsOpen());
  EXPECT_FALSE(form_->MidiInput3->PortIsOpen());
  EXPECT_TRUE(form_->MidiOutput1->PortIsOpen());

  ASSERT_TRUE(Close());
  const std::string saved = dir_->Read();
  EXPECT_TRUE(Contains(saved, "[NOTE]\nPITCH=70\nBANK=0\n")) << saved;
  EXPECT_FALSE(Contains(saved, "INPUT1_NOTE")) << "an inactive data input is not written";
  EXPECT_FALSE(Contains(saved, "INPUT2_NOTE"));
}

// The start-up note comes about a second after start-up, or the saved delay after the settings
// set it when that is not 0 (the delay timer is the design's one-shot of 1000 ms whose interval
// the delay sets).
TEST_F(StartUpTest, TheStartUpNoteComesASecondAfterStartOrTheSavedDelayAfterTheSettings) {
  AddFormDevices();
  struct Case {
    const char* name;
    std::optional<std::string> settings;
    std::int64_t afterMs;
  };
  const Case cases[] = {
      {"no settings file", std::nullopt, 1000},
      {"a delay of 0", "[NOTE]\nDELAY=0\n", 1000},
      {"a delay of 300", "[NOTE]\nDELAY=300\n", 300},
      {"a delay of 11", "[NOTE]\nDELAY=11\n", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.settings);
    const std::int64_t startedNs = plat::SteadyNowNs();
    ASSERT_NE(startUpNoteNs_, 0);
    // Due that long after a moment within the start-up, and never before start-up ended.
    EXPECT_GE(startUpNoteNs_, madeNs_ + c.afterMs * 1'000'000);
    EXPECT_LE(startUpNoteNs_, std::max(startedNs + c.afterMs * 1'000'000, startedNs));
  }
}

// One key at a time on top of the port settings: what start-up makes of it, and what the close
// writes back.
TEST_F(StartUpTest, EachKeyIsReadByItsRules) {
  AddFormDevices();
  struct Case {
    const char* name;
    std::string settings;
    std::function<void(TForm1&)> check;
    std::vector<std::string> written;
  };
  const std::string midi = "[MIDI]\nINPUT=0\nINPUT1_NOTE=1\nOUTPUT=0\n";
  const Case cases[] = {
      {"POS_LEFT not a number",
       "[POSITION]\nPOS_LEFT=abc\n" + midi,
       [](TForm1&) { EXPECT_EQ(WindowLeft, 90); },
       {"POS_LEFT=90"}},
      {"POS_LEFT empty keeps the built-in value",
       "[POSITION]\nPOS_LEFT=\n" + midi,
       [](TForm1&) { EXPECT_EQ(WindowLeft, 30); },
       {"POS_LEFT=30"}},
      {"POS_LEFT with a leading zero",
       "[POSITION]\nPOS_LEFT=090\n" + midi,
       [](TForm1&) { EXPECT_EQ(WindowLeft, 90); },
       {"POS_LEFT=90\n"}},
      {"WIDTH in hex",
       "[SIZE]\nWIDTH=$320\n" + midi,
       [](TForm1&) { EXPECT_EQ(WindowWidth, 800); },
       {"WIDTH=800"}},
      {"PITCH above the range",
       "[NOTE]\nPITCH=300\n" + midi,
       [](TForm1& f) { EXPECT_EQ(f.Pitch->Value(), 127); },
       {"PITCH=127"}},
      {"PITCH below the range",
       "[NOTE]\nPITCH=-5\n" + midi,
       [](TForm1& f) { EXPECT_EQ(f.Pitch->Value(), 0); },
       {"PITCH=0"}},
      {"BANK has no range",
       "[NOTE]\nBANK=300\n" + midi,
       [](TForm1& f) { EXPECT_EQ(f.Bank->Value(), 300); },
       {"BANK=300"}},
      {"BANK negative",
       "[NOTE]\nBANK=-5\n" + midi,
       [](TForm1& f) { EXPECT_EQ(f.Bank->Value(), -5); },
       {"BANK=-5"}},
      {"DELAY beyond 400",
       "[NOTE]\nDELAY=1000\n" + midi,
       [](TForm1& f) {
         EXPECT_EQ(f.ScrollBar1->Position(), 400);
         EXPECT_EQ(f.Core().Delay(), 400);
       },
       {"DELAY=400"}},
      {"DIVIDER 5",
       "[NOTE]\nDIVIDER=5\n" + midi,
       [](TForm1& f) {
         EXPECT_TRUE(f.RadioButton5->Checked());
         EXPECT_EQ(DividerCode, 5);
       },
       {"DIVIDER=5"}},
      {"DIVIDER 7 selects no button",
       "[NOTE]\nDIVIDER=7\n" + midi,
       [](TForm1& f) {
         EXPECT_TRUE(f.RadioButton3->Checked()) << "the design's selection stays";
         EXPECT_EQ(DividerCode, 7);
       },
       {"DIVIDER=7"}},
      {"DIVIDER not a number",
       "[NOTE]\nDIVIDER=x\n" + midi,
       [](TForm1&) { EXPECT_EQ(DividerCode, 3); },
       {"DIVIDER=3"}},
      {"INPUT1_NOTE not a number",
       "[MIDI]\nINPUT=0\nINPUT1_NOTE=abc\nOUTPUT=0\n",
       [](TForm1& f) {
         EXPECT_EQ(DataInput1Index, -1);
         EXPECT_FALSE(f.MidiInput2->PortIsOpen());
       },
       {"INPUT1_NOTE=abc\n"}},
      {"INPUT1_NOTE empty",
       "[MIDI]\nINPUT=0\nINPUT1_NOTE=\nOUTPUT=0\n",
       [](TForm1& f) {
         EXPECT_EQ(DataInput1Index, -1);
         EXPECT_FALSE(f.MidiInput2->PortIsOpen());
       },
       {"INPUT1_NOTE=\n"}},
      {"INPUT2_NOTE on",
       "[MIDI]\nINPUT=0\nINPUT2_NOTE=2\nOUTPUT=0\n",
       [](TForm1& f) {
         EXPECT_EQ(DataInput2Index, 2);
         EXPECT_EQ(f.MidiInput3->ProductName(), testsupport::kDataIn2Name);
         EXPECT_TRUE(f.MidiInput3->PortIsOpen());
       },
       {"INPUT2_NOTE=2\n"}},
      {"MINIMIZED in small letters",
       "[SIZE]\nMINIMIZED=active\n" + midi,
       [](TForm1& f) {
         EXPECT_EQ(StartMinimized, 0);
         EXPECT_FALSE(f.CheckBox2->Checked());
       },
       {"MINIMIZED=INACTIVE"}},
      {"MINIMIZED empty",
       "[SIZE]\nMINIMIZED=\n" + midi,
       [](TForm1& f) {
         EXPECT_EQ(StartMinimized, 0);
         EXPECT_FALSE(f.CheckBox2->Checked());
       },
       {"MINIMIZED=INACTIVE"}},
      {"MINIMIZED",
       "[SIZE]\nMINIMIZED=ACTIVE\n" + midi,
       [](TForm1& f) {
         EXPECT_EQ(StartMinimized, 1);
         EXPECT_TRUE(f.CheckBox2->Checked());
       },
       {"MINIMIZED=ACTIVE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.settings);
    c.check(*form_);
    ShowAndApplyGeometry();
    EXPECT_TRUE(errors_->messages.empty()) << errors_->messages.front();
    ASSERT_TRUE(Close());
    const std::string saved = dir_->Read();
    for (const std::string& line : c.written) EXPECT_TRUE(Contains(saved, line)) << saved;
  }
}

// Resized from the design to 700 x 700 (and 820 wide), the controls follow their anchors: the
// top panel and the log span the width, the display switches and "Clear Log!" keep their
// distance to the right edge, the bottom strip keeps its size and its distance to the bottom,
// and what no longer fits is clipped, not squeezed.
TEST_F(StartUpTest, LayoutFollowsTheAnchorsDownTo700By700) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  form_->Window().show();
  form_->Timer2->SetEnabled(false);
  QCoreApplication::processEvents();
  QWidget& window = form_->Window();
  auto rightGap = [&](plat::TControl* c) {
    return window.width() - c->Widget()->mapTo(&window, QPoint(c->Widget()->width(), 0)).x();
  };
  auto bottomGap = [&](plat::TControl* c) {
    return window.height() - c->Widget()->mapTo(&window, QPoint(0, c->Widget()->height())).y();
  };
  const int clearGap = rightGap(form_->Button3);
  const int switchGap = rightGap(form_->CheckBox1);
  const int resyncGap = bottomGap(form_->Button1);
  const int logGrowth = window.height() - form_->lstLog->Height();
  const QPoint resyncLeft = form_->Button1->Widget()->pos();
  const QPoint clockList = form_->cmbInput->Widget()->pos();

  for (const QSize size : {QSize(700, 700), QSize(820, 620)}) {
    SCOPED_TRACE(size.width());
    window.resize(size);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.size(), size) << "a minimum size above it";
    EXPECT_EQ(form_->pnlColumnHeading->Widget()->width(), size.width());
    EXPECT_EQ(form_->lstLog->Widget()->width(), size.width());
    EXPECT_EQ(window.height() - form_->lstLog->Height(), logGrowth);
    EXPECT_EQ(rightGap(form_->Button3), clearGap);
    EXPECT_EQ(rightGap(form_->CheckBox1), switchGap);
    EXPECT_EQ(bottomGap(form_->Button1), resyncGap);
    EXPECT_EQ(form_->Button1->Widget()->size(), QSize(413, 79));
    EXPECT_EQ(form_->Button1->Widget()->x(), resyncLeft.x());
    EXPECT_EQ(form_->cmbInput->Widget()->pos(), clockList);
  }
}

// A saved place where none of the window would show (a monitor that is gone) and a size below
// the window's minimum would leave it out of reach, and the close would save them again: the
// window goes onto the nearest screen, whole where it fits, at no less than its minimum size. A
// place partly on a screen is the user's and stays.
TEST_F(StartUpTest, APlaceOffEveryScreenAndASizeBelowTheMinimumAreBroughtWithinReach) {
  AddFormDevices();
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const QSize minimum(TForm1::kMinimumWidth, TForm1::kMinimumHeight);
  struct Case {
    const char* name;
    int left, top, width, height;
    QSize size;
    // Where the window's frame must stand on the screen.
    std::function<bool(const QRect& frame)> placed;
  };
  const Case cases[] = {
      {"left of and above every screen",
       -5000,
       -3000,
       500,
       400,
       {500, 400},
       [&](const QRect& f) { return f.topLeft() == screen.topLeft(); }},
      {"right of and below every screen",
       90000,
       70000,
       500,
       400,
       {500, 400},
       [&](const QRect& f) { return f.bottomRight() == screen.bottomRight(); }},
      {"on a monitor to the right that is gone",
       screen.right() + 200,
       screen.top() + 40,
       500,
       400,
       {500, 400},
       [&](const QRect& f) { return f.right() == screen.right() && screen.contains(f); }},
      {"partly on the screen stays",
       screen.left() - 100,
       screen.top() + 20,
       500,
       400,
       {500, 400},
       [&](const QRect& f) { return f.left() < screen.left() && f.intersects(screen); }},
      {"width and height 0", 30, 30, 0, 0, minimum,
       [&](const QRect& f) { return screen.contains(f); }},
      {"negative width, tiny height", 30, 30, -700, 5, minimum,
       [&](const QRect& f) { return screen.contains(f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("[POSITION]\nPOS_LEFT=" + std::to_string(c.left) + "\nPOS_TOP=" + std::to_string(c.top) +
          "\n[SIZE]\nWIDTH=" + std::to_string(c.width) + "\nHEIGHT=" + std::to_string(c.height) +
          "\n" + testsupport::kFormPortSettings);
    ShowAndApplyGeometry();
    EXPECT_EQ(Size(), c.size);
    const QRect frame = form_->Window().frameGeometry();
    EXPECT_TRUE(c.placed(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                 << frame.height() << " on " << screen.width() << "x"
                                 << screen.height();
    // The close saves the place and size the window has now, not the ones out of reach.
    const QPoint pos = Pos();
    ASSERT_TRUE(Close());
    const std::string saved = dir_->Read();
    EXPECT_TRUE(Contains(saved, "POS_LEFT=" + std::to_string(pos.x()) + "\n")) << saved;
    EXPECT_TRUE(Contains(saved, "POS_TOP=" + std::to_string(pos.y()) + "\n")) << saved;
    EXPECT_TRUE(Contains(saved, "WIDTH=" + std::to_string(c.size.width()) + "\n")) << saved;
    EXPECT_TRUE(Contains(saved, "HEIGHT=" + std::to_string(c.size.height()) + "\n")) << saved;
  }
}

// The four device lists take the width a window has beyond its design width, half to each
// column, and the reconnect button moves along right of them; up to the design width every
// control keeps the design's place and size.
TEST_F(StartUpTest, TheDeviceListsGrowWithAWindowWiderThanTheDesign) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  form_->Window().show();
  form_->Timer2->SetEnabled(false);
  QCoreApplication::processEvents();
  QWidget& window = form_->Window();
  QWidget& panel = *form_->pnlColumnHeading->Widget();
  const int menu = window.height() - TForm1::kDesignClientHeight;
  auto rect = [](plat::TControl* c) { return c->Widget()->geometry(); };
  for (const QSize client : {QSize(700, 700 - menu), QSize(1024, 675), QSize(1600, 1000)}) {
    SCOPED_TRACE(client.width());
    window.resize(client.width(), client.height() + menu);
    QCoreApplication::processEvents();
    // The design's places count from inside the panel's frame.
    const QRect inside = panel.contentsRect();
    const int extra = std::max(0, inside.width() - TForm1::kDesignClientWidth);
    EXPECT_EQ(extra > 0, client.width() > TForm1::kDesignClientWidth);
    const int half = extra / 2;
    auto design = [&](int left, int top, int width, int height) {
      return QRect(left, top, width, height).translated(inside.topLeft());
    };
    EXPECT_EQ(rect(form_->cmbInput), design(8, 8, 160 + half, 24));
    EXPECT_EQ(rect(form_->cmbInput1), design(8, 38, 160 + half, 24));
    EXPECT_EQ(rect(form_->cmbOutput), design(176 + half, 8, 160 + extra - half, 24));
    EXPECT_EQ(rect(form_->cmbInput2), design(176 + half, 38, 160 + extra - half, 24));
    EXPECT_EQ(rect(form_->Button2), design(344 + extra, 8, 122, 24));
    EXPECT_EQ(rect(form_->Label8), design(8, 66, 480, 18));
    // Nothing runs into the display switches, whose frame keeps to the right edge.
    EXPECT_LT(rect(form_->Button2).right(), rect(form_->Bevel3).left());
  }
}

// What was added to the design takes only the room the design leaves: the clock's health right
// of RESYNC and the divider (from 785, so that a "Learn" button fits beside RESYNC), growing with
// the window and gone where the window is narrower than the design; the paused log's count
// under the display switches. Neither lies over a control of the design at any size.
TEST_F(StartUpTest, TheAdditionsTakeOnlyTheRoomTheDesignLeaves) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  form_->Window().show();
  form_->Timer2->SetEnabled(false);
  form_->SetLogPaused(true);  // the count shows
  QCoreApplication::processEvents();
  QWidget& window = form_->Window();
  const int menu = window.height() - TForm1::kDesignClientHeight;
  const QWidget* health = form_->HealthPanel->Widget();
  const QWidget* paused = form_->PausedLabel->Widget();
  // Every other control of the form on the same parent.
  const auto designControlsBeside = [&](const QWidget* added) {
    std::vector<const QWidget*> others;
    for (std::size_t i = 0; i < form_->ComponentCount(); ++i) {
      const auto* control = dynamic_cast<const plat::TControl*>(form_->Components(i));
      if (control == nullptr || control == form_->HealthPanel || control == form_->PausedLabel ||
          control == form_->btnLearn || control == form_->lblTrigger) {
        continue;
      }
      const QWidget* widget = control->Widget();
      if (widget != nullptr && widget->parentWidget() == added->parentWidget()) {
        others.push_back(widget);
      }
    }
    return others;
  };
  struct Case {
    QSize client;
    QRect health;  // in the window below the menu
  };
  const int strip = 523;
  const Case cases[] = {
      {{700, 700 - menu}, {785, strip + 6 + (700 - menu - 675), 0, 142}},
      {{1024, 675}, {785, strip + 6, 231, 142}},
      {{1600, 1000}, {785, strip + 6 + 325, 231 + 576, 142}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client.width());
    window.resize(c.client.width(), c.client.height() + menu);
    QCoreApplication::processEvents();
    EXPECT_EQ(health->geometry(), c.health.translated(0, menu));
    // The design's places in the panel count from inside its frame; the count keeps to the
    // right edge, as the display switches above it do.
    const QRect inside = form_->pnlColumnHeading->Widget()->contentsRect();
    const int dx = inside.width() - TForm1::kDesignClientWidth;
    EXPECT_EQ(paused->geometry(), QRect(820 + dx, 62, 196, 22).translated(inside.topLeft()));
    // "Learn" and what it learned, beside RESYNC, whole where the window has room for them.
    const QWidget* learn = form_->btnLearn->Widget();
    const QWidget* learned = form_->lblTrigger->Widget();
    const bool room = c.client.width() >= 785;
    EXPECT_EQ(learn->isVisible(), room);
    EXPECT_EQ(learned->isVisible(), room);
    if (room) {
      EXPECT_EQ(learn->geometry(),
                QRect(677, strip + 6 + c.client.height() - 675, 100, 36).translated(0, menu));
    }
    for (const QWidget* added : {health, paused, learn, learned}) {
      if (!added->isVisible()) continue;
      const std::vector<const QWidget*> others = designControlsBeside(added);
      EXPECT_GE(others.size(), 10u) << "the design's controls were not found";
      for (const QWidget* other : others) {
        EXPECT_FALSE(added->geometry().intersects(other->geometry()))
            << added->objectName().toStdString() << " lies over a control of the design at "
            << other->geometry().x() << "," << other->geometry().y();
      }
    }
  }
}

TEST_F(StartUpTest, StartMinimizedMinimizesOnceASecondAfterTheShow) {
  AddFormDevices();
  Start("[SIZE]\nMINIMIZED=ACTIVE\n" + std::string(testsupport::kFormPortSettings));
  form_->Window().show();
  QCoreApplication::processEvents();
  EXPECT_FALSE(form_->Window().isMinimized());
  ASSERT_TRUE(testsupport::WaitFor([&] { return form_->Window().isMinimized(); }));
  // A restore brings no show of its own: Timer2 stays off and the window stays restored.
  form_->Window().showNormal();
  QCoreApplication::processEvents();
  EXPECT_FALSE(form_->Timer2->Enabled());
  plat::TriggerForTest(*form_->Timer2);
  EXPECT_FALSE(form_->Window().isMinimized());
}

TEST_F(StartUpTest, ClosingUnmovedWritesBackWhatWasRead) {
  AddFormDevices();
  const std::string file =
      "; Brasquel\r\n[POSITION]\r\nPOS_LEFT=210\r\nPOS_TOP=40\r\n[SIZE]\r\nWIDTH=760\r\n"
      "HEIGHT=710\r\nMINIMIZED=INACTIVE\r\n[NOTE]\r\nPITCH=60\r\nBANK=2\r\nVELOCITY=100\r\n"
      "DELAY=25\r\nDIVIDER=4\r\n[MIDI]\r\nINPUT=0\r\nINPUT_NAME=Clock In\r\nINPUT1_NOTE=1\r\n"
      "INPUT1_NOTE_NAME=Data In 1\r\nOUTPUT=0\r\nOUTPUT_NAME=Beat Out\r\n; end\r\n";
  Start(file);
  ShowAndApplyGeometry();
  ASSERT_TRUE(Close());
  EXPECT_EQ(dir_->Read(), file);
}

TEST_F(StartUpTest, AMinimizedWindowWritesItsNormalGeometry) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  ShowAndApplyGeometry();
  const QPoint pos = Pos();
  const QSize size = Size();
  form_->Window().showMinimized();
  QCoreApplication::processEvents();
  ASSERT_TRUE(Close());
  const std::string saved = dir_->Read();
  EXPECT_TRUE(Contains(saved, "POS_LEFT=" + std::to_string(pos.x()) + "\n")) << saved;
  EXPECT_TRUE(Contains(saved, "POS_TOP=" + std::to_string(pos.y()) + "\n")) << saved;
  EXPECT_TRUE(Contains(saved, "WIDTH=" + std::to_string(size.width()) + "\n")) << saved;
  EXPECT_TRUE(Contains(saved, "HEIGHT=" + std::to_string(size.height()) + "\n")) << saved;
}

// The learned RESYNC trigger, saved as [RESYNC] TRIGGER: read at start-up into the trigger and
// RESYNC's hint; a file whose value says no trigger keeps it as it is; what this run learns or
// forgets is written.
TEST_F(StartUpTest, TheResyncTriggerIsReadAndWrittenBack) {
  AddFormDevices();
  const std::string ports(testsupport::kFormPortSettings);
  const struct {
    const char* name;
    std::string file;
    std::uint8_t status, data1;  // what start-up read; status 0: none
  } cases[] = {
      {"a pedal", ports + "[RESYNC]\nTRIGGER=B0 40\n", 0xB0, 0x40},
      {"a pad, in small letters", ports + "[RESYNC]\nTRIGGER=  99 2a \n", 0x99, 0x2A},
      {"empty", ports + "[RESYNC]\nTRIGGER=\n", 0, 0},
      {"not a note or controller", ports + "[RESYNC]\nTRIGGER=C0 05\n", 0, 0},
      {"a data byte above 127", ports + "[RESYNC]\nTRIGGER=90 80\n", 0, 0},
      {"no section", ports, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.file);
    const TResyncTrigger& trigger = form_->ResyncTrigger();
    EXPECT_EQ(trigger.Status(), c.status);
    if (c.status != 0) {
      EXPECT_EQ(trigger.Data1(), c.data1);
    }
    const std::string hint = form_->Button1->Widget()->toolTip().toStdString();
    EXPECT_EQ(hint.find("RESYNC by MIDI:") != std::string::npos, c.status != 0) << hint;
    ASSERT_TRUE(Close());
    const std::string saved = dir_->Read();
    // Unchanged in this run: the section is as it was, or still not there.
    const auto at = c.file.find("[RESYNC]");
    if (at == std::string::npos) {
      EXPECT_FALSE(Contains(saved, "RESYNC")) << saved;
    } else {
      EXPECT_TRUE(Contains(saved, c.file.substr(at))) << saved;
    }
  }
  // Learned in this run (a pedal on channel 3): written as its two bytes; forgotten: empty.
  Start(ports);
  form_->SetResyncTrigger({0xB2, 0x40}, true);
  EXPECT_NE(form_->Button1->Widget()->toolTip().toStdString().find("CC 64 on channel 3"),
            std::string::npos);
  ASSERT_TRUE(Close());
  EXPECT_TRUE(Contains(dir_->Read(), "[RESYNC]\nTRIGGER=B2 40\n")) << dir_->Read();
  Start(ports + "[RESYNC]\nTRIGGER=99 24\n");
  form_->SetResyncTrigger({}, true);
  ASSERT_TRUE(Close());
  EXPECT_TRUE(Contains(dir_->Read(), "[RESYNC]\nTRIGGER=\n")) << dir_->Read();
}

TEST_F(StartUpTest, AClearedSpinEditIsWrittenAsZero) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  form_->Pitch->SetText("");
  form_->Velocity->SetText("loud");
  ASSERT_TRUE(Close());
  const std::string saved = dir_->Read();
  EXPECT_TRUE(Contains(saved, "PITCH=0\n")) << saved;
  EXPECT_TRUE(Contains(saved, "VELOCITY=0\n")) << saved;
}

TEST_F(StartUpTest, FileExitWritesNothingAndLeavesThePortsToTheirComponents) {
  AddFormDevices();
  const std::string file = "[NOTE]\nPITCH=090\n" + std::string(testsupport::kFormPortSettings);
  Start(file);
  form_->Pitch->SetValue(12);
  ASSERT_TRUE(Exit());
  EXPECT_EQ(dir_->Read(), file);
  EXPECT_TRUE(form_->MIDIInput1->PortIsOpen()) << "CloseDevs ran on the Exit path";
  form_.reset();
  EXPECT_FALSE(backend_->IsOpen(devices_.clockIn));
  EXPECT_FALSE(backend_->IsOpen(devices_.out));
}

TEST_F(StartUpTest, ASettingsFileThatCannotBeWrittenIsLeftAlone) {
  AddFormDevices();
  struct Case {
    const char* name;
    unsigned mode;
    bool readsAsFile;  // whether start-up could read it
  };
  const Case cases[] = {{"read-only", 0444, true}, {"unreadable", 0200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "[NOTE]\nPITCH=70\n" + std::string(testsupport::kFormPortSettings);
    Start(file);
    form_.reset();
    // A new start of the window on the same file, now with the mode of the case.
    ASSERT_EQ(::chmod(dir_->SettingsFile().c_str(), c.mode), 0);
    apptest::ResetGlobals();
    form_ = std::make_unique<TForm1>();
    form_->Core().CancelPendingNote();
    EXPECT_EQ(form_->Pitch->Value(), c.readsAsFile ? 70 : 64);
    form_->Pitch->SetValue(5);
    ASSERT_TRUE(Close());
    ASSERT_EQ(::chmod(dir_->SettingsFile().c_str(), 0644), 0);
    EXPECT_EQ(dir_->Read(), file);
    EXPECT_EQ(errors_->messages,
              std::vector<std::string>{SettingsNotSavedText(dir_->SettingsFile(), EACCES)});
  }
}

// Settings that cannot be saved are not lost without a word: the close shows a box naming the
// file and the system's reason, and goes on (the program ends) only once the user has dismissed
// it, also when the window was never on the screen. The file stays as it was.
TEST_F(StartUpTest, SettingsThatCannotBeSavedAreReportedAndHoldTheClose) {
  AddFormDevices();
  const std::string file = "[NOTE]\nPITCH=70\n" + std::string(testsupport::kFormPortSettings);
  struct Case {
    const char* name;
    bool shown;
    bool directoryByTheName;  // else the directory is read-only
    int error;
  };
  const Case cases[] = {
      {"read-only directory, window shown", true, false, EACCES},
      {"read-only directory, window never shown", false, false, EACCES},
      {"a directory by the file's name", true, true, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.reset();  // collectors restore their predecessor: one at a time
    errors_ = std::make_unique<testsupport::ErrorCollector>();
    Start(file);
    errors_.reset();  // the real boxes
    if (c.directoryByTheName) {
      ASSERT_EQ(::unlink(dir_->SettingsFile().c_str()), 0);
      ASSERT_EQ(::mkdir(dir_->SettingsFile().c_str(), 0755), 0);
    } else {
      ASSERT_EQ(::chmod(dir_->Dir().c_str(), 0555), 0);
    }
    if (c.shown) form_->Window().show();
    form_->Pitch->SetValue(5);

    // Runs inside the close, once the box is up: reads it, then dismisses it.
    std::string boxText;
    bool portsOpenUnderTheBox = false;
    bool dismissed = false;
    QTimer reader;
    reader.setInterval(10);
    QObject::connect(&reader, &QTimer::timeout, [&] {
      QMessageBox* box = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* candidate = qobject_cast<QMessageBox*>(w);
        if (candidate != nullptr && candidate->isVisible()) box = candidate;
      }
      if (box == nullptr) return;
      reader.stop();
      boxText = box->text().toStdString();
      portsOpenUnderTheBox = AnyPortOpen();
      dismissed = true;
      box->button(QMessageBox::Ok)->click();
    });
    reader.start();
    form_->Window().close();
    EXPECT_TRUE(dismissed) << "the close went on without a box";
    EXPECT_TRUE(ProgramEnds());

    EXPECT_NE(boxText.find(dir_->SettingsFile()), std::string::npos) << boxText;
    EXPECT_NE(boxText.find(std::strerror(c.error)), std::string::npos) << boxText;
    EXPECT_EQ(boxText, SettingsNotSavedText(dir_->SettingsFile(), c.error));
    EXPECT_TRUE(portsOpenUnderTheBox) << "the ports closed before the user had read the box";
    EXPECT_FALSE(AnyPortOpen()) << "the ports stayed open after the box";
    ASSERT_EQ(::chmod(dir_->Dir().c_str(), 0755), 0);
    if (!c.directoryByTheName) {
      EXPECT_EQ(dir_->Read(), file);
    }
  }
}

// A signal's close (a logout, a service manager's stop) waits for nobody: a desktop that logs out
// ends a program that still runs by SIGKILL, and a box's message is lost with the session all
// the same. What the box would say goes to stderr, line by line after the program's name, the
// program ends at once with status 1 where something went wrong, and the ports are closed.
TEST_F(StartUpTest, ASignalsCloseNeverWaitsAndSaysOnStderrWhatWentWrong) {
  AddFormDevices();
  plat::Application().SetTitle("Brasquel");
  const std::string file = "[NOTE]\nPITCH=70\n" + std::string(testsupport::kFormPortSettings);
  enum class TFault { kNone, kDirectoryByTheName, kPortRefusesToClose };
  struct Case {
    const char* name;
    TFault fault;
    // The signal comes while the close box's save-failure box waits, else in its place.
    bool whileTheBoxWaits;
    int status;
  };
  const Case cases[] = {
      {"the settings saved", TFault::kNone, false, 0},
      {"a directory by the file's name", TFault::kDirectoryByTheName, false, 1},
      {"a directory by the file's name, the signal while the box waits",
       TFault::kDirectoryByTheName, true, 1},
      {"a port that refuses to close", TFault::kPortRefusesToClose, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.reset();  // collectors restore their predecessor: one at a time
    errors_ = std::make_unique<testsupport::ErrorCollector>();
    Start(file);
    errors_.reset();  // the real display: boxes, or the terminal
    if (c.fault == TFault::kDirectoryByTheName) {
      ASSERT_EQ(::unlink(dir_->SettingsFile().c_str()), 0);
      ASSERT_EQ(::mkdir(dir_->SettingsFile().c_str(), 0755), 0);
    }
    if (c.fault == TFault::kPortRefusesToClose) {
      backend_->FailOn(plat::VirtualOp::InClose, plat::MMSYSERR_ERROR, 1);
    }
    form_->Window().show();
    QCoreApplication::processEvents();
    form_->Pitch->SetValue(5);

    // The first box that shows gets the signal when the case waits for one; any other box, one
    // that holds the close, is noted and dismissed, so that a fault ends the case rather than
    // hanging it.
    bool boxShown = false;
    bool boxHeldOn = false;
    QTimer watcher;
    watcher.setInterval(10);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box == nullptr || !box->isVisible()) continue;
        if (!boxShown && c.whileTheBoxWaits) {
          boxShown = true;
          form_->CloseOnSignal();
          return;
        }
        boxHeldOn = true;
        box->button(QMessageBox::Ok)->click();
      }
    });
    watcher.start();
    testing::internal::CaptureStderr();
    if (c.whileTheBoxWaits) {
      form_->Window().close();
    } else {
      form_->CloseOnSignal();
    }
    const std::optional<int> status = ProgramEndsWith();
    watcher.stop();
    // The program's lines; Qt's platform plugin has notices of its own for the box.
    std::string terminal;
    {
      std::istringstream all(testing::internal::GetCapturedStderr());
      for (std::string line; std::getline(all, line);) {
        if (line.rfind("Brasquel: ", 0) == 0) terminal += line + "\n";
      }
    }

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(boxShown, c.whileTheBoxWaits);
    EXPECT_FALSE(boxHeldOn) << "a box held a signal's close";
    QCoreApplication::processEvents();
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      EXPECT_TRUE(box == nullptr || !box->isVisible()) << "a box is left up";
    }
    switch (c.fault) {
      case TFault::kNone:
        EXPECT_EQ(terminal, "");
        EXPECT_NE(dir_->Read().find("PITCH=5\n"), std::string::npos);
        EXPECT_FALSE(AnyPortOpen());
        break;
      case TFault::kDirectoryByTheName:
        EXPECT_EQ(terminal,
                  "Brasquel: The settings could not be saved.\n"
                  "Brasquel: File: " +
                      dir_->SettingsFile() +
                      "\n"
                      "Brasquel: Reason: " +
                      std::strerror(EISDIR) +
                      "\n"
                      "Brasquel: The file keeps what it held before; the changes made "
                      "since the start are lost.\n");
        EXPECT_FALSE(AnyPortOpen());
        break;
      case TFault::kPortRefusesToClose:
        // The port's own text, and the settings written all the same.
        EXPECT_EQ(std::count(terminal.begin(), terminal.end(), '\n'), 1) << terminal;
        EXPECT_NE(dir_->Read().find("PITCH=5\n"), std::string::npos);
        break;
    }
    ASSERT_EQ(::chmod(dir_->Dir().c_str(), 0755), 0);
    plat::Application().SetUnattended(false);
  }
}

// A signal that comes while the user is in the Save log dialog (its own loop, under the window's
// handler) ends the program as well: settings written, ports closed, the dialog gone.
TEST_F(StartUpTest, ASignalWhileTheSaveLogDialogIsOpenEndsTheProgram) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  form_->Window().show();
  form_->Pitch->SetValue(5);
  bool dialogShown = false;
  QTimer watcher;
  watcher.setInterval(10);
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() != "SaveLogDialog" || !w->isVisible() || dialogShown) continue;
      dialogShown = true;
      form_->CloseOnSignal();
    }
  });
  watcher.start();
  // From inside the loop, as the menu runs it.
  QTimer::singleShot(0, [&] { form_->mnuSaveLog->Click(); });
  EXPECT_EQ(ProgramEndsWith(), 0);
  EXPECT_TRUE(dialogShown);
  EXPECT_NE(dir_->Read().find("PITCH=5\n"), std::string::npos);
  EXPECT_FALSE(AnyPortOpen());
}

// The program ends when its window closes, also while an error box is open.
TEST_F(StartUpTest, ClosingEndsTheProgramWithAnErrorBoxOpen) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  errors_.reset();  // the real boxes
  plat::Application().ShowException("(Short Msg) Device not opened.");
  ASSERT_EQ(plat::Application().ErrorBoxes().OpenCount(), 1u);
  form_->Window().show();
  EXPECT_TRUE(Close());
  plat::Application().ErrorBoxes().CloseAll();
}

// A port that refuses to close: the close fails where the user can see it. The window stays with
// a box that says why (the settings are written all the same), the program does not run on
// hidden; a close once the port lets go ends the program.
TEST_F(StartUpTest, APortThatRefusesToCloseKeepsTheWindowAndSaysSo) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  form_->Window().show();
  QCoreApplication::processEvents();
  backend_->FailOn(plat::VirtualOp::InClose, plat::MMSYSERR_ERROR, 1);
  EXPECT_FALSE(form_->Window().close()) << "the close was taken";
  EXPECT_TRUE(form_->Window().isVisible()) << "the window went while the program runs on";
  ASSERT_EQ(errors_->messages.size(), 1u);
  EXPECT_TRUE(dir_->Read().find("INPUT_NAME=") != std::string::npos) << "settings not written";
  EXPECT_TRUE(Close()) << "a close after the refusal did not end the program";
  EXPECT_FALSE(AnyPortOpen());
}

TEST_F(StartUpTest, HotkeyMessageIsAClickOfResync) {
  AddFormDevices();
  Start(std::string(testsupport::kFormPortSettings));
  ASSERT_NE(HotkeyAtom, 0u);
  EXPECT_GE(HotkeyAtom, 0xC000u);
  // Without X11 nobody can hold the key: RESYNC's hint is the design's and nothing is retried.
  EXPECT_EQ(form_->Button1->Widget()->toolTip().toStdString(), TForm1::kResyncHint);
  EXPECT_FALSE(form_->HotkeyRetry->Enabled());
  const auto notes = [&] { return backend_->SentCount(devices_.out); };

  // Another identifier does nothing.
  ClockCounter = 7;
  plat::SendMessage(form_->Handle(), plat::WM_HOTKEY, HotkeyAtom + 1, plat::VK_SNAPSHOT << 16);
  EXPECT_EQ(notes(), 0u);
  EXPECT_EQ(ClockCounter, 7);

  // RESYNC: the beat note at once and the count restarted.
  plat::SendMessage(form_->Handle(), plat::WM_HOTKEY, HotkeyAtom, plat::VK_SNAPSHOT << 16);
  EXPECT_EQ(notes(), 1u);
  EXPECT_EQ(ClockCounter, 1);
  EXPECT_EQ(backend_->Sent(devices_.out).back().shortMessage, apptest::kDesignBeatNote);

  // Stand-alone: a tap, which sounds and sets the metronome's interval (700 ms for a first
  // tap) without touching the clock count.
  form_->CheckBox3->SetChecked(true);
  ClockCounter = 7;
  plat::SetTickCountSource([] { return 50000u; });
  plat::SendMessage(form_->Handle(), plat::WM_HOTKEY, HotkeyAtom, plat::VK_SNAPSHOT << 16);
  plat::SetTickCountSource({});
  EXPECT_EQ(PreviousTapTime, 50000u) << "the hotkey was no tap";
  EXPECT_EQ(form_->Core().MetronomeInterval(), 700u);
  EXPECT_EQ(notes(), 2u);
  EXPECT_EQ(ClockCounter, 7);
}

TEST_F(StartUpTest, TheAtomIsReleasedOnBothWaysOut) {
  AddFormDevices();
  for (const bool viaExit : {false, true}) {
    SCOPED_TRACE(viaExit ? "File > Exit" : "close box");
    Start(std::string(testsupport::kFormPortSettings));
    const auto atom = static_cast<std::uint16_t>(HotkeyAtom);
    ASSERT_TRUE(viaExit ? Exit() : Close());
    form_.reset();
    // The atom's last reference went with FormDestroy: deleting it again finds nothing.
    EXPECT_EQ(plat::GlobalDeleteAtom(atom), atom);
  }
}

TEST_F(StartUpTest, AnErrorEndsStartUpThereAndTheCursorComesBack) {
  // No devices at all: naming the clock input fails, before any port opens.
  Start(std::string(testsupport::kFormPortSettings));
  ASSERT_EQ(errors_->messages.size(), 1u);
  EXPECT_FALSE(AnyPortOpen());
  EXPECT_FALSE(plat::Application().BusyCursor());
  // The window is built and shown all the same, and Timer2 still applies the geometry.
  ShowAndApplyGeometry();
  EXPECT_EQ(Pos(), QPoint(90, 30));
}

// Without JACK and without the ALSA sequencer the program runs on the null backend. Every port
// would fail with a text of its own ("The device number is out of range for this system.",
// then "(Short Msg) Device not opened." at the first note) that says nothing of the cause.
TEST_F(StartUpTest, WithoutAMidiSystemTheUserIsToldOnceWhatToStart) {
  plat::SetMidiBackend(nullptr);  // the null backend
  testing::internal::CaptureStderr();
  Start(std::nullopt);
  const std::string terminal = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors_->messages, std::vector<std::string>{kNoMidiSystem});
  EXPECT_EQ(terminal, std::string("Brasquel: ") + kNoMidiSystem + "\n");
  const std::string said = kNoMidiSystem;
  EXPECT_NE(said.find("JACK server"), std::string::npos);
  EXPECT_NE(said.find("ALSA sequencer"), std::string::npos);
  EXPECT_FALSE(AnyPortOpen());
  EXPECT_EQ(form_->cmbInput->Items().Count(), 0);
  EXPECT_EQ(form_->cmbOutput->Items().Count(), 0);
  EXPECT_FALSE(plat::Application().BusyCursor());
}

}  // namespace
