// SPDX-License-Identifier: GPL-2.0-or-later
// The global hotkey against a real X server: keys come from xdotool through the XTEST extension,
// the way a keyboard's would, and the hotkey must arrive as WM_HOTKEY whatever window has the
// focus and whichever lock keys are on. Runs on Qt's xcb platform; skips without a display.
//   Xvfb :99 &  DISPLAY=:99 ctest --test-dir build -R hotkey
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Hotkey.h"
#include "platform/MessageWindow.h"
#include "support/QtTestApp.h"

// Xlib last: its macros clash with the Qt headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace plat;

void Press(const std::string& keys) {
  const std::string command = "xdotool key " + keys;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Another X client: a connection of the test's own, which can grab Print as some other program
// might and read the keyboard's lock state.
class OtherClient {
 public:
  OtherClient() : display_(XOpenDisplay(nullptr)) {}
  ~OtherClient() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  bool Connected() const { return display_ != nullptr; }

  // A passive grab of Print with exactly these modifiers; false when the server refuses it.
  bool GrabPrint(unsigned modifiers) {
    refused_ = false;
    const XErrorHandler previous = XSetErrorHandler(&OtherClient::Refuse);
    XGrabKey(display_, XKeysymToKeycode(display_, XK_Print), modifiers, DefaultRootWindow(display_),
             False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    return !refused_;
  }
  void UngrabPrint(unsigned modifiers) {
    XUngrabKey(display_, XKeysymToKeycode(display_, XK_Print), modifiers,
               DefaultRootWindow(display_));
    XSync(display_, False);
  }

  unsigned LockedModifiers() {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    return state.locked_mods;
  }

 private:
  static int Refuse(Display*, XErrorEvent*) {
    refused_ = true;
    return 0;
  }
  static inline bool refused_ = false;
  Display* display_;
};

// Switches a lock key on for its lifetime.
class LockOn {
 public:
  LockOn(OtherClient& client, std::string key, unsigned mask)
      : client_(client), key_(std::move(key)), mask_(mask) {
    if (key_.empty()) return;
    Press(key_);
    on_ = (client_.LockedModifiers() & mask_) != 0;
  }
  ~LockOn() {
    if (on_) Press(key_);
  }
  bool On() const { return key_.empty() || on_; }

 private:
  OtherClient& client_;
  std::string key_;
  unsigned mask_;
  bool on_ = false;
};

class HotkeyX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qgetenv("QT_QPA_PLATFORM") != "xcb" || qEnvironmentVariableIsEmpty("DISPLAY")) {
      GTEST_SKIP() << "needs QT_QPA_PLATFORM=xcb and an X display (DISPLAY)";
    }
    if (std::system("xdotool version >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs xdotool";
    testsupport::EnsureQtApp();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ASSERT_TRUE(other_.Connected());
    pump_ = std::make_unique<MessagePump>();
    window_ = CreateMessageWindow([this](std::uint32_t msg, WPARAM wParam, LPARAM lParam) {
      received_.push_back({msg, wParam, lParam});
      return 0;
    });
    atom_ = GlobalAddAtomA("Hotkey4");
  }
  void TearDown() override {
    UnregisterHotKey(window_, atom_);
    DestroyMessageWindow(window_);
    GlobalDeleteAtom(atom_);
    pump_.reset();
  }

  // Waits until `count` messages have come.
  bool Received(std::size_t count) {
    return testsupport::WaitFor([&] { return received_.size() >= count; });
  }

  struct Message {
    std::uint32_t msg;
    WPARAM wParam;
    LPARAM lParam;
  };
  OtherClient other_;
  std::unique_ptr<MessagePump> pump_;
  HWND window_ = 0;
  std::uint16_t atom_ = 0;
  std::vector<Message> received_;
};

TEST_F(HotkeyX11Test, PrintReachesTheWindowWhicheverLockKeysAreOn) {
  ASSERT_TRUE(RegisterHotKey(window_, atom_, 0, VK_SNAPSHOT));
  struct Case {
    const char* name;
    const char* lock_key;
    unsigned lock_mask;
  };
  const Case cases[] = {
      {"no lock", "", 0},
      {"NumLock", "Num_Lock", Mod2Mask},
      {"CapsLock", "Caps_Lock", LockMask},
  };
  const std::size_t n = std::size(cases);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = received_.size();
    {
      LockOn lock(other_, c.lock_key, c.lock_mask);
      ASSERT_TRUE(lock.On()) << "the lock key did not lock";
      Press("Print");
      ASSERT_TRUE(Received(before + 1));
    }
    EXPECT_EQ(received_.back().msg, WM_HOTKEY);
    EXPECT_EQ(received_.back().wParam, atom_);
    EXPECT_EQ(received_.back().lParam, LPARAM{VK_SNAPSHOT << 16});
  }
  {
    LockOn num(other_, "Num_Lock", Mod2Mask);
    LockOn caps(other_, "Caps_Lock", LockMask);
    ASSERT_TRUE(num.On() && caps.On());
    Press("Print");
    ASSERT_TRUE(Received(n + 1));
  }
  // A key other than Print, and Print with a modifier key, are not the hotkey. The plain Print
  // behind them comes after them from the server, so when it has arrived they would have too.
  Press("a ctrl+Print Print");
  ASSERT_TRUE(Received(n + 2));
  EXPECT_EQ(received_.size(), n + 2);
}

TEST_F(HotkeyX11Test, AKeyAnotherClientHoldsIsNotRegisteredAndNothingIsKept) {
  // Another client holds Print in one of the four lock combinations only: the grabs taken before
  // the refused one must be let go again.
  ASSERT_TRUE(other_.GrabPrint(LockMask));
  EXPECT_FALSE(RegisterHotKey(window_, atom_, 0, VK_SNAPSHOT));
  EXPECT_FALSE(UnregisterHotKey(window_, atom_));
  OtherClient probe;
  EXPECT_TRUE(probe.GrabPrint(0)) << "the plain grab was not let go after the refusal";
  EXPECT_TRUE(probe.GrabPrint(Mod2Mask)) << "the NumLock grab was not let go after the refusal";
  probe.UngrabPrint(0);
  probe.UngrabPrint(Mod2Mask);
  other_.UngrabPrint(LockMask);

  ASSERT_TRUE(other_.GrabPrint(0));
  EXPECT_FALSE(RegisterHotKey(window_, atom_, 0, VK_SNAPSHOT));
  other_.UngrabPrint(0);

  // Once the other client has let go, the key can be had, and a press comes exactly once.
  Press("Print");
  ASSERT_TRUE(RegisterHotKey(window_, atom_, 0, VK_SNAPSHOT));
  Press("Print");
  ASSERT_TRUE(Received(1));
  ASSERT_TRUE(UnregisterHotKey(window_, atom_));
  ASSERT_TRUE(RegisterHotKey(window_, atom_, 0, VK_SNAPSHOT));
  Press("Print");
  ASSERT_TRUE(Received(2));
  EXPECT_EQ(received_.size(), 2u) << "a press while unregistered came through";
}

TEST_F(HotkeyX11Test, UnregisterLetsGoOfTheKey) {
  ASSERT_TRUE(RegisterHotKey(window_, atom_, 0, VK_SNAPSHOT));
  EXPECT_FALSE(RegisterHotKey(window_, atom_ + 1, 0, VK_SNAPSHOT)) << "the key is taken";
  EXPECT_FALSE(UnregisterHotKey(window_, atom_ + 1));
  EXPECT_FALSE(UnregisterHotKey(window_ + 1, atom_));
  {
    OtherClient probe;
    EXPECT_FALSE(probe.GrabPrint(0)) << "registered, yet another client can take the key";
  }
  ASSERT_TRUE(UnregisterHotKey(window_, atom_));
  EXPECT_FALSE(UnregisterHotKey(window_, atom_)) << "already released";

  OtherClient probe;
  for (const unsigned mask :
       {0u, unsigned{Mod2Mask}, unsigned{LockMask}, unsigned{Mod2Mask | LockMask}}) {
    SCOPED_TRACE(mask);
    EXPECT_TRUE(probe.GrabPrint(mask)) << "still held after UnregisterHotKey";
    probe.UngrabPrint(mask);
  }
  Press("Print");
  // The press above went nowhere: a new registration's first press is the first message.
  ASSERT_TRUE(RegisterHotKey(window_, atom_, 0, VK_SNAPSHOT));
  Press("Print");
  ASSERT_TRUE(Received(1));
  EXPECT_EQ(received_.size(), 1u);
}

}  // namespace
