// SPDX-License-Identifier: GPL-2.0-or-later
// The main window's hotkey against a real X server: Print, pressed through xdotool whatever
// lock keys are on, is a click of RESYNC, which sends the beat note; when another client holds
// Print first, the window starts without the hotkey and runs on. Qt's xcb platform; skips
// without a display.
//   Xvfb :99 -nolisten tcp &  DISPLAY=:99 ctest --test-dir build -R x11
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>
#include <string>

#include "StartUpFixture.h"
#include "platform/MessageWindow.h"

// Xlib last: its macros clash with the Qt headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// X.h names the mouse buttons Button1 .. Button5, one of them the window's RESYNC button.
#undef Button1

namespace {

void Press(const std::string& keys) {
  const std::string command = "xdotool key " + keys;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Another program's connection: it can hold Print and read the lock keys.
class OtherClient {
 public:
  OtherClient() : display_(XOpenDisplay(nullptr)) {}
  ~OtherClient() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  bool Connected() const { return display_ != nullptr; }
  void GrabPrint() { Grab(true); }
  void UngrabPrint() { Grab(false); }
  bool Locked(unsigned mask) {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    return (state.locked_mods & mask) != 0;
  }

 private:
  void Grab(bool on) {
    const KeyCode print = XKeysymToKeycode(display_, XK_Print);
    if (on) {
      XGrabKey(display_, print, 0, DefaultRootWindow(display_), False, GrabModeAsync,
               GrabModeAsync);
    } else {
      XUngrabKey(display_, print, 0, DefaultRootWindow(display_));
    }
    XSync(display_, False);
  }
  Display* display_;
};

class FormHotkeyX11Test : public apptest::StartUpTest {
 protected:
  void SetUp() override {
    if (qgetenv("QT_QPA_PLATFORM") != "xcb" || qEnvironmentVariableIsEmpty("DISPLAY")) {
      GTEST_SKIP() << "needs QT_QPA_PLATFORM=xcb and an X display (DISPLAY)";
    }
    if (std::system("xdotool version >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs xdotool";
    StartUpTest::SetUp();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ASSERT_TRUE(other_.Connected());
    pump_ = std::make_unique<plat::MessagePump>();
    AddFormDevices();
  }
  void TearDown() override {
    form_.reset();
    pump_.reset();
    StartUpTest::TearDown();
  }

  std::size_t Notes() const { return backend_->SentCount(devices_.out); }
  bool NotesReach(std::size_t count) {
    return testsupport::WaitFor([&] { return Notes() >= count; });
  }

  OtherClient other_;
  std::unique_ptr<plat::MessagePump> pump_;
};

TEST_F(FormHotkeyX11Test, PrintIsAResyncWhicheverLockKeysAreOn) {
  Start(std::string(testsupport::kFormPortSettings));
  form_->Window().show();
  struct Case {
    const char* name;
    const char* lockKey;
    unsigned mask;
  };
  const Case cases[] = {
      {"plain", "", 0}, {"NumLock", "Num_Lock", Mod2Mask}, {"CapsLock", "Caps_Lock", LockMask}};
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool lock = c.lockKey[0] != '\0';
    if (lock) {
      Press(c.lockKey);
      ASSERT_TRUE(other_.Locked(c.mask)) << "the lock key did not lock";
    }
    ClockCounter = 9;
    Press("Print");
    ASSERT_TRUE(NotesReach(++expected));
    if (lock) Press(c.lockKey);
    EXPECT_EQ(backend_->Sent(devices_.out).back().shortMessage, apptest::kDesignBeatNote);
    EXPECT_EQ(ClockCounter, 1) << "not a RESYNC";
  }
  EXPECT_TRUE(errors_->messages.empty());
}

TEST_F(FormHotkeyX11Test, PrintHeldByAnotherProgramIsToldAndTakenOnceLetGo) {
  other_.GrabPrint();
  Start(std::string(testsupport::kFormPortSettings));
  form_->Window().show();
  EXPECT_TRUE(errors_->messages.empty()) << "a refused hotkey is told by the hint, not a box";
  EXPECT_TRUE(testsupport::FormPortsOpen(*form_)) << "start-up did not run on";
  const auto hint = [&] { return form_->Button1->Widget()->toolTip().toStdString(); };
  const std::string held = std::string(TForm1::kResyncHint) + "\n" + TForm1::kHotkeyHeldHint;
  EXPECT_EQ(hint(), held);
  EXPECT_TRUE(form_->HotkeyRetry->Enabled());
  EXPECT_LE(form_->HotkeyRetry->Interval(), 5000u) << "not every few seconds";

  Press("Print");
  // The mouse still works; its note comes after any the key would have sent.
  form_->Button1->Click();
  ASSERT_TRUE(NotesReach(1));
  QCoreApplication::processEvents();
  EXPECT_EQ(Notes(), 1u) << "the key held by another program reached the window";

  // A retry while the key is still held changes nothing (the timer's handler, run at once).
  form_->HotkeyRetryTimer(nullptr);
  EXPECT_EQ(hint(), held);
  EXPECT_TRUE(form_->HotkeyRetry->Enabled());

  // Let go: the next retry takes the key, the hint is the design's again, the retries stop, and
  // Print is a RESYNC.
  other_.UngrabPrint();
  form_->HotkeyRetryTimer(nullptr);
  EXPECT_EQ(hint(), TForm1::kResyncHint);
  EXPECT_FALSE(form_->HotkeyRetry->Enabled());
  ClockCounter = 9;
  Press("Print");
  ASSERT_TRUE(NotesReach(2)) << "the key taken by the retry does not reach the window";
  EXPECT_EQ(ClockCounter, 1) << "not a RESYNC";
  EXPECT_TRUE(errors_->messages.empty());
}

}  // namespace
