// SPDX-License-Identifier: GPL-2.0-or-later
// The event log paused and saved, on a real X server: File > Pause (Ctrl+P, pressed through
// xdotool) stops the list while the relay and the beat go on and counts what came; the resume
// shows what the log would show had it never stopped. File > Save log... (Ctrl+S) writes the
// lines shown to the file picked in the real file dialog, asks before it replaces a file, and
// says so when a file cannot be written, changing neither the file nor the log. Qt's xcb
// platform; skips without a display.
//   Xvfb :99 -nolisten tcp &  DISPLAY=:99 ctest --test-dir build -R x11
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "FormFixture.h"
#include "support/ErrorCollector.h"
#include "support/FileBytes.h"

namespace {

using apptest::kClock;

std::string Hex(int value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

class LogPauseSaveX11Test : public apptest::FormTest {
 protected:
  void SetUp() override {
    if (qgetenv("QT_QPA_PLATFORM") != "xcb" || qEnvironmentVariableIsEmpty("DISPLAY")) {
      GTEST_SKIP() << "needs QT_QPA_PLATFORM=xcb and an X display (DISPLAY)";
    }
    if (std::system("xdotool version >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs xdotool";
    FormTest::SetUp();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    errors_ = std::make_unique<testsupport::ErrorCollector>();
    dir_ = startUpDir_->Dir();
    ShowWindow();
    form_->CheckBox4->SetChecked(true);  // "Show Data !"
    ASSERT_EQ(form_->LogLineLimit(), 24) << "not the design's log";
    designSize_ = form_->Window().size();
  }
  void TearDown() override {
    errors_.reset();
    FormTest::TearDown();
  }

  // Note On number `n` on data input 1, whose line shows n as its Data1.
  void Note(int n) { Feed(0x400090u | (static_cast<std::uint32_t>(n) << 8), dataIn1_); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const auto& items = form_->lstLog->Items();
    for (int i = 0; i < items.Count(); ++i) lines.push_back(items.Strings(i));
    return lines;
  }
  // The Data1 column of the lines: which notes the log shows, oldest first.
  std::vector<std::string> Shown() const {
    std::vector<std::string> shown;
    for (const std::string& line : Lines()) shown.push_back(line.substr(20, 2));
    return shown;
  }
  static std::vector<std::string> Numbers(int first, int last) {
    std::vector<std::string> numbers;
    for (int n = first; n <= last; ++n) numbers.push_back(Hex(n));
    return numbers;
  }
  // Presses keys in the window, as the user does with the window in front.
  void PressInWindow(const std::string& keys) {
    form_->Window().activateWindow();
    const std::string command =
        "xdotool windowfocus --sync " + std::to_string(form_->Window().winId()) + " key " + keys;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // Runs `act` on the next modal window of type W to come up (the file dialog, the question),
  // and counts it in `answered_`. A poll that never acted goes with the test.
  template <class W>
  void WhenShown(std::function<void(W&)> act) {
    auto* poll = new QTimer(&polls_);
    QObject::connect(poll, &QTimer::timeout, [this, poll, act] {
      if (auto* modal = qobject_cast<W*>(QApplication::activeModalWidget())) {
        poll->stop();
        poll->deleteLater();
        ++answered_;
        act(*modal);
      }
    });
    poll->start(10);
  }
  // Types `path` as the file's name in the save dialog and saves, as the user does.
  void PickInDialog(const std::string& path) {
    WhenShown<QFileDialog>([path](QFileDialog& dialog) {
      auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(name, nullptr) << "not Qt's own file dialog";
      name->setText(QString::fromStdString(path));
      // As the Save button does: QFileDialog checks the name in its accept.
      static_cast<QDialog&>(dialog).accept();
    });
  }
  void AnswerReplace(QMessageBox::StandardButton answer) {
    WhenShown<QMessageBox>([answer](QMessageBox& box) { box.button(answer)->click(); });
  }

  std::unique_ptr<testsupport::ErrorCollector> errors_;
  QSize designSize_;
  std::string dir_;
  QObject polls_;  // the polls of WhenShown
  int answered_ = 0;

 public:
  // For the cases' steps while the log is paused.
  void ClearLog() { form_->Button3->Click(); }
  // The window at its design size again, and so small that the log keeps ten lines.
  void DesignSize() {
    form_->Window().resize(designSize_);
    QCoreApplication::processEvents();
  }
  void Shrink() {
    form_->Window().resize(designSize_.width(), designSize_.height() - 234);
    QCoreApplication::processEvents();
    ASSERT_EQ(form_->LogLineLimit(), 10);
  }
};

TEST_F(LogPauseSaveX11Test, PauseStopsTheListWhileTheRelayAndTheBeatGoOn) {
  for (int n = 1; n <= 3; ++n) Note(n);
  PressInWindow("ctrl+p");
  ASSERT_TRUE(testsupport::WaitFor([&] { return form_->LogPaused(); })) << "Ctrl+P did not pause";
  EXPECT_TRUE(form_->mnuPause->Action()->isChecked());
  EXPECT_TRUE(form_->PausedLabel->Visible());

  const std::size_t sentBefore = Notes().size();
  for (int n = 4; n <= 33; ++n) Note(n);
  for (int i = 0; i < 24; ++i) Clock();
  // Relayed and beaten all the same: 30 notes and the beat note of the first clock.
  EXPECT_EQ(Notes().size(), sentBefore + 31);
  EXPECT_EQ(Shown(), Numbers(1, 3)) << "the paused list moved";
  EXPECT_EQ(form_->LinesWhilePaused(), 30u);
  // Said at the window's next refresh, a tenth of a second at most.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return form_->PausedLabel->Caption() == "Paused: 30 new lines";
  })) << form_->PausedLabel->Caption();

  PressInWindow("ctrl+p");
  ASSERT_TRUE(testsupport::WaitFor([&] { return !form_->LogPaused(); })) << "no resume";
  EXPECT_FALSE(form_->mnuPause->Action()->isChecked());
  EXPECT_FALSE(form_->PausedLabel->Visible());
  // What the log would show had it never stopped: the last 24 of the 33.
  EXPECT_EQ(Shown(), Numbers(10, 33));
  Note(34);
  EXPECT_EQ(Shown(), Numbers(11, 34)) << "logging did not go on by its rule";
  EXPECT_TRUE(errors_->messages.empty());
}

// While paused, the log's own rules still hold for the lines that come: a resize trims them as
// it trims the list, "Clear Log!" clears them, and the count of new lines starts again.
TEST_F(LogPauseSaveX11Test, TheResumeShowsTheLinesByTheLogsRules) {
  struct Case {
    const char* name;
    void (*during)(LogPauseSaveX11Test&);
    std::vector<std::string> shownWhilePaused;
    std::uint64_t count;
    std::vector<std::string> shownAfter;
  };
  const Case cases[] = {
      {"lines that fit", [](LogPauseSaveX11Test&) {}, Numbers(1, 5), 10, Numbers(1, 15)},
      {"the window made smaller: trimmed to nine, then ten",
       [](LogPauseSaveX11Test& t) { t.Shrink(); }, Numbers(1, 5), 10, Numbers(6, 15)},
      {"Clear Log!", [](LogPauseSaveX11Test& t) { t.ClearLog(); }, {}, 5, Numbers(11, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form_->Button3->Click();
    DesignSize();
    for (int n = 1; n <= 5; ++n) Note(n);
    form_->mnuPause->Click();
    ASSERT_TRUE(form_->LogPaused());
    for (int n = 6; n <= 10; ++n) Note(n);
    c.during(*this);
    for (int n = 11; n <= 15; ++n) Note(n);
    EXPECT_EQ(Shown(), c.shownWhilePaused);
    EXPECT_EQ(form_->LinesWhilePaused(), c.count);
    form_->mnuPause->Click();
    EXPECT_EQ(Shown(), c.shownAfter);
  }
}

TEST_F(LogPauseSaveX11Test, SaveWritesTheLinesShownToTheFilePicked) {
  for (int n = 1; n <= 4; ++n) Note(n);
  form_->mnuPause->Click();
  Note(5);  // came while paused: not shown, so not saved
  const std::vector<std::string> shown = Lines();
  ASSERT_EQ(shown.size(), 4u);
  const std::string file = dir_ + "/log.txt";
  PickInDialog(file);
  PressInWindow("ctrl+s");
  ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(file); }))
      << "Ctrl+S saved nothing";
  EXPECT_EQ(answered_, 1) << "a new file needs no question";
  std::string expected;
  for (const std::string& line : shown) expected += line + "\n";
  EXPECT_EQ(testsupport::ReadFileBytes(file), expected);
  EXPECT_TRUE(form_->LogPaused()) << "saving resumed the log";
  EXPECT_TRUE(errors_->messages.empty());
}

TEST_F(LogPauseSaveX11Test, SaveAsksBeforeItReplacesAFile) {
  Note(1);
  const std::string file = dir_ + "/kept.txt";
  { std::ofstream(file) << "what was there\n"; }
  PickInDialog(file);
  AnswerReplace(QMessageBox::No);
  form_->mnuSaveLog->Click();
  EXPECT_EQ(answered_, 2) << "the dialog and the question";
  EXPECT_EQ(testsupport::ReadFileBytes(file), "what was there\n");

  PickInDialog(file);
  AnswerReplace(QMessageBox::Yes);
  form_->mnuSaveLog->Click();
  EXPECT_EQ(answered_, 4);
  EXPECT_EQ(testsupport::ReadFileBytes(file), Lines()[0] + "\n");
  EXPECT_TRUE(errors_->messages.empty());
}

// Root may write where permission bits say no, so the files that cannot be written here are
// ones nobody can write: in a folder that does not exist, and in the kernel's /proc.
TEST_F(LogPauseSaveX11Test, AFileThatCannotBeWrittenIsToldAndNothingIsLost) {
  for (int n = 1; n <= 3; ++n) Note(n);
  const std::vector<std::string> before = Lines();
  const std::string missing = dir_ + "/no such folder/log.txt";
  PickInDialog(missing);
  form_->mnuSaveLog->Click();
  ASSERT_EQ(errors_->messages.size(), 1u);
  EXPECT_NE(errors_->messages[0].find("The log could not be saved to " + missing + ": "),
            std::string::npos)
      << errors_->messages[0];
  EXPECT_FALSE(std::filesystem::exists(missing));

  // A file that is there and cannot be replaced stays as it was.
  const std::string kept = "/proc/version";
  const std::string was = testsupport::ReadFileBytes(kept);
  PickInDialog(kept);
  AnswerReplace(QMessageBox::Yes);
  form_->mnuSaveLog->Click();
  EXPECT_EQ(answered_, 3) << "the file was replaced without a question";
  ASSERT_EQ(errors_->messages.size(), 2u);
  EXPECT_NE(errors_->messages[1].find("saved to " + kept + ": "), std::string::npos)
      << errors_->messages[1];
  EXPECT_EQ(testsupport::ReadFileBytes(kept), was);

  EXPECT_EQ(Lines(), before) << "the log changed";
  Note(4);
  EXPECT_EQ(Lines().size(), 4u) << "logging stopped";
}

}  // namespace
