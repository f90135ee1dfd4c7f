// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Application.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/QtTestApp.h"

namespace {

using plat::Application;
using testsupport::EnsureQtApp;
using testsupport::ErrorCollector;
using testsupport::WaitFor;

// Asks Qt for the visible boxes instead of relying on the count kept by TErrorBoxes. Hidden ones
// are skipped because a dismissed box exists until the event loop deletes it.
std::vector<QMessageBox*> OpenMessageBoxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box != nullptr && box->isVisible()) boxes.push_back(box);
  }
  return boxes;
}

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureQtApp(); }
  // The boxes belong to the shared application object, so any left open would spoil the counts in
  // a later test.
  void TearDown() override { Application().ErrorBoxes().CloseAll(); }
};

TEST_F(ApplicationTest, GuardEndsEveryKindOfExceptionAtTheDisplay) {
  ErrorCollector errors;
  bool after = false;
  plat::Guard([] { throw std::runtime_error("Invalid device ID"); });
  // An int carries no message text, so the display gets "Unknown exception".
  plat::Guard([] { throw 42; });
  plat::GuardedCall([] { throw std::logic_error("from a window procedure"); });
  plat::GuardedCall(nullptr);  // an empty procedure is no error
  plat::Guard([&] { after = true; });
  EXPECT_TRUE(after);
  EXPECT_EQ(errors.messages, (std::vector<std::string>{"Invalid device ID", "Unknown exception",
                                                       "from a window procedure"}));
}

TEST_F(ApplicationTest, ReplacedDisplayHandsBackThePreviousOne) {
  std::vector<std::string> first;
  std::vector<std::string> second;
  // SetErrorDisplay returns the display it replaces: original holds the default one, previous the
  // one filling first. So "x" lands in second, and after previous is put back "y" lands in first.
  plat::TErrorDisplay original =
      Application().SetErrorDisplay([&](const std::string& m) { first.push_back(m); });
  plat::TErrorDisplay previous =
      Application().SetErrorDisplay([&](const std::string& m) { second.push_back(m); });
  plat::Guard([] { throw std::runtime_error("x"); });
  Application().SetErrorDisplay(std::move(previous));
  plat::Guard([] { throw std::runtime_error("y"); });
  Application().SetErrorDisplay(std::move(original));
  EXPECT_EQ(second, std::vector<std::string>{"x"});
  EXPECT_EQ(first, std::vector<std::string>{"y"});

  // Back on the default display, the message becomes a box.
  plat::Guard([] { throw std::runtime_error("to the box"); });
  EXPECT_EQ(Application().ErrorBoxes().OpenCount(), 1u);
  EXPECT_EQ(Application().ErrorBoxes().BoxText("to the box"), "to the box");
}

TEST_F(ApplicationTest, FailingDisplayIsCountedNotThrown) {
  plat::TErrorDisplay previous = Application().SetErrorDisplay(
      [](const std::string&) { throw std::runtime_error("display broken"); });
  // The counter is shared and may already be above zero, so only its growth by one is checked.
  const std::size_t lost = Application().LostErrorCount();
  plat::Guard([] { throw std::runtime_error("x"); });
  Application().SetErrorDisplay(std::move(previous));
  EXPECT_EQ(Application().LostErrorCount(), lost + 1);
}

TEST_F(ApplicationTest, MessageFromAnotherThreadIsShownOnTheGuiThread) {
  ErrorCollector errors;
  std::thread::id shown_on;
  plat::TErrorDisplay collector = Application().SetErrorDisplay([&](const std::string& m) {
    shown_on = std::this_thread::get_id();
    errors.messages.push_back(m);
  });
  // The join blocks the GUI thread until the other thread ends, so Guard must hand the message
  // over without waiting for it to be shown. The display runs later, while WaitFor lets the loop
  // work.
  std::thread([] { plat::Guard([] { throw std::runtime_error("off thread"); }); }).join();
  ASSERT_TRUE(WaitFor([&] { return !errors.messages.empty(); }));
  EXPECT_EQ(errors.messages.front(), "off thread");
  EXPECT_EQ(shown_on, std::this_thread::get_id());
  Application().SetErrorDisplay(std::move(collector));
}

TEST_F(ApplicationTest, RepeatedErrorRaisesACounterInsteadOfAnotherBox) {
  Application().SetTitle("Brasquel");
  // A separate set of boxes starts from zero, whatever the application's own set holds.
  plat::TErrorBoxes boxes;
  boxes.Show("Output device not open");
  ASSERT_EQ(boxes.OpenCount(), 1u);
  ASSERT_EQ(OpenMessageBoxes().size(), 1u);
  QMessageBox* box = OpenMessageBoxes().front();
  EXPECT_EQ(box->windowModality(), Qt::NonModal);
  EXPECT_EQ(box->windowTitle(), "Brasquel");

  // With the first Show these make three, which the text of the one box must report.
  boxes.Show("Output device not open");
  boxes.Show("Output device not open");
  EXPECT_EQ(boxes.OpenCount(), 1u);
  EXPECT_EQ(OpenMessageBoxes().size(), 1u);
  EXPECT_EQ(box->text().toStdString(), "Output device not open\n\n(3 times)");
  EXPECT_EQ(boxes.BoxText("Output device not open"), "Output device not open\n\n(3 times)");

  boxes.Show("Invalid device ID");  // a different text gets its own box
  EXPECT_EQ(boxes.OpenCount(), 2u);
  EXPECT_EQ(boxes.BoxText("Invalid device ID"), "Invalid device ID");

  // Once the user has dismissed a box, the same error opens a fresh one and counts from 1.
  box->button(QMessageBox::Ok)->click();
  // The count drops with the click itself, and the text of a box no longer open reads as empty.
  EXPECT_EQ(boxes.OpenCount(), 1u);
  EXPECT_EQ(boxes.BoxText("Output device not open"), "");
  boxes.Show("Output device not open");
  EXPECT_EQ(boxes.OpenCount(), 2u);
  EXPECT_EQ(boxes.BoxText("Output device not open"), "Output device not open");

  boxes.CloseAll();
  EXPECT_EQ(boxes.OpenCount(), 0u);
  // Dismissed boxes delete themselves once the loop gets to them.
  EXPECT_TRUE(WaitFor([] { return OpenMessageBoxes().empty(); }));
}

TEST_F(ApplicationTest, BusyCursorIsOnOrOffNotCounted) {
  Application().SetBusyCursor(true);
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
  // Qt stacks override cursors, so pushing a second one here would leave a wait cursor behind
  // after the single switch-off below.
  Application().SetBusyCursor(true);
  EXPECT_TRUE(Application().BusyCursor());
  Application().SetBusyCursor(false);
  EXPECT_FALSE(Application().BusyCursor());
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// While nobody may be there (the program ends on a signal), the default display writes to
// stderr, each line after the title, and nothing waits; a replaced display still gets the
// messages, and the boxes come back once someone is there again.
TEST_F(ApplicationTest, UnattendedMessagesGoToStderrAndNothingWaits) {
  Application().SetTitle("Brasquel");
  Application().SetUnattended(true);
  testing::internal::CaptureStderr();
  Application().ShowException("Output device not open");
  Application().ShowErrorAndWait("The settings could not be saved.\n\nFile: /x/tonvik.ini");
  const std::string terminal = testing::internal::GetCapturedStderr();
  EXPECT_EQ(terminal,
            "Brasquel: Output device not open\n"
            "Brasquel: The settings could not be saved.\n"
            "Brasquel: File: /x/tonvik.ini\n");
  EXPECT_TRUE(OpenMessageBoxes().empty());
  {
    ErrorCollector errors;
    Application().ShowErrorAndWait("to the tests' display");
    EXPECT_EQ(errors.messages, std::vector<std::string>{"to the tests' display"});
  }
  Application().SetUnattended(false);
  Application().ShowException("to the box");
  EXPECT_EQ(Application().ErrorBoxes().OpenCount(), 1u);
}

TEST_F(ApplicationTest, TerminateBeforeRunEndsTheLoopWithoutClosingWindows) {
  QWidget window;
  window.show();
  Application().Terminate();
  EXPECT_TRUE(Application().Terminated());
  // A guard against a hang: if Terminate did not reach the loop, this ends it with 1. Stopped
  // when the test ends, so it cannot end another test's loop.
  QTimer hang_guard;
  hang_guard.setSingleShot(true);
  QObject::connect(&hang_guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  hang_guard.start(5000);
  EXPECT_EQ(Application().Run(), 0);
  EXPECT_TRUE(window.isVisible());  // the window was not closed on the way out

  // The status asked for is the loop's.
  Application().Terminate(3);
  EXPECT_EQ(Application().Run(), 3);
}

}  // namespace

#ifndef NDEBUG
namespace {
// Debug builds stop a GUI-thread-only call made from another thread where it is made.
TEST(GuiThreadDeathTest, GuiOnlyCallFromAnotherThreadStopsTheProgram) {
  // Starts the death check in a fresh run of the program, because forking a process that may
  // already have several threads is unreliable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::EnsureQtApp();
  EXPECT_TRUE(plat::IsGuiThread());
  plat::AssertGuiThread();  // on the GUI thread: nothing
  // The assertion has to fail inside the new thread; the join keeps the child process waiting
  // until it does.
  EXPECT_DEATH(std::thread([] { plat::AssertGuiThread(); }).join(), "GUI-thread-only");
}
}  // namespace
#endif
