// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Hotkey.h"

#include <QtGui/qguiapplication_platform.h>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/Application.h"

// Xlib last: its macros (None, Bool, Status, KeyPress, ...) would break the Qt headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace plat {

// ---- Global atoms

namespace {

constexpr std::uint32_t kFirstAtom = 0xC000;
constexpr std::size_t kAtomSlots = 0x10000 - kFirstAtom;
constexpr std::size_t kLongestAtomName = 255;

class AtomTable {
 public:
  std::uint16_t Add(const char* name) {
    if (name == nullptr || *name == '\0') return 0;
    const std::string_view text(name);
    if (text.size() > kLongestAtomName) return 0;
    std::string key(text);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    const std::lock_guard lock(mutex_);
    if (const auto it = by_name_.find(key); it != by_name_.end()) {
      ++slots_[it->second - kFirstAtom].references;
      return it->second;
    }
    // Freed atoms are handed out again only after the others: a holder that deleted its atom
    // one time too many should not find it naming something else at once.
    for (std::size_t tried = 0; tried < kAtomSlots; ++tried) {
      const std::size_t index = (next_ + tried) % kAtomSlots;
      Slot& slot = slots_[index];
      if (slot.references != 0) continue;
      const auto atom = static_cast<std::uint16_t>(kFirstAtom + index);
      by_name_.emplace(key, atom);
      slot.key = std::move(key);
      slot.references = 1;
      next_ = (index + 1) % kAtomSlots;
      return atom;
    }
    return 0;  // every atom is in use
  }

  std::uint16_t Delete(std::uint16_t atom) {
    if (atom < kFirstAtom) return atom;
    const std::lock_guard lock(mutex_);
    Slot& slot = slots_[atom - kFirstAtom];
    if (slot.references == 0) return atom;
    if (--slot.references == 0) {
      by_name_.erase(slot.key);
      slot.key.clear();
    }
    return 0;
  }

 private:
  struct Slot {
    std::string key;  // the name folded to lower case
    std::uint32_t references = 0;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, std::uint16_t> by_name_;
  std::array<Slot, kAtomSlots> slots_;
  std::size_t next_ = 0;
};

AtomTable& Atoms() {
  static AtomTable table;
  return table;
}

}  // namespace

std::uint16_t GlobalAddAtomA(const char* name) {
  return Atoms().Add(name);
}

std::uint16_t GlobalDeleteAtom(std::uint16_t atom) {
  return Atoms().Delete(atom);
}

// ---- The hotkey on X11

namespace {

// Xlib reports a refused request to the process's error handler, and its default handler ends
// the program; a grab that another client holds is refused with BadAccess. While our requests
// run, errors on our connection are counted here instead; others go to the handler that was
// installed before (Qt's, for its own connection).
Display* gCatchingOn = nullptr;
int gCaughtErrors = 0;
XErrorHandler gPreviousHandler = nullptr;

int CatchErrors(Display* display, XErrorEvent* error) {
  if (display == gCatchingOn) {
    ++gCaughtErrors;
    return 0;
  }
  return gPreviousHandler != nullptr ? gPreviousHandler(display, error) : 0;
}

// Sends the requests and waits for the server's answer to them; true when it refused any.
template <class F>
bool Refused(Display* display, F&& send) {
  gCatchingOn = display;
  gCaughtErrors = 0;
  gPreviousHandler = XSetErrorHandler(CatchErrors);
  send();
  XSync(display, False);
  XSetErrorHandler(gPreviousHandler);
  gCatchingOn = nullptr;
  return gCaughtErrors != 0;
}

// The modifier bit that NumLock sets in this keyboard mapping; Mod2 on nearly every system.
unsigned NumLockMask(Display* display) {
  const KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
  unsigned mask = 0;
  if (XModifierKeymap* map = numlock != 0 ? XGetModifierMapping(display) : nullptr) {
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[modifier * map->max_keypermod + k] == numlock) mask = 1u << modifier;
      }
    }
    XFreeModifiermap(map);
  }
  return mask != 0 ? mask : Mod2Mask;
}

// The connection of the Qt application's own X server, or of $DISPLAY when Qt does not say.
Display* OpenDisplay() {
  const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 != nullptr && x11->display() != nullptr) {
    return XOpenDisplay(DisplayString(x11->display()));
  }
  return XOpenDisplay(nullptr);
}

// One registered key: its passive grabs on the root window, held by a connection of our own.
// Qt reads every event of its own connection itself, and grabs belong to the connection that
// made them, so on a connection of ours the key presses come to us and to nobody else.
// Parented to the application object, so it goes (and lets go of the key) with the application.
class KeyGrab : public QObject {
 public:
  KeyGrab(HWND window, int id, std::uint32_t modifiers, std::uint32_t virtual_key)
      : window_(window), id_(id), lparam_(static_cast<LPARAM>(virtual_key << 16 | modifiers)) {}

  ~KeyGrab() override {
    notifier_.reset();  // before the connection's socket closes
    if (display_ == nullptr) return;
    for (int i = 0; i < grabbed_; ++i) XUngrabKey(display_, keycode_, masks_[i], root_);
    XCloseDisplay(display_);  // sends the ungrabs
  }

  // Grabs Print with each lock state that may be on, since a grab matches the modifier state
  // exactly. False, holding nothing, when there is no display or the server refuses any grab.
  bool Grab() {
    display_ = OpenDisplay();
    if (display_ == nullptr) return false;
    keycode_ = XKeysymToKeycode(display_, XK_Print);
    if (keycode_ == 0) return false;
    root_ = DefaultRootWindow(display_);
    const unsigned numlock = NumLockMask(display_);
    masks_ = {0u, numlock, static_cast<unsigned>(LockMask), numlock | LockMask};
    for (const unsigned mask : masks_) {
      const bool refused = Refused(display_, [&] {
        XGrabKey(display_, keycode_, mask, root_, False, GrabModeAsync, GrabModeAsync);
      });
      if (refused) return false;  // the destructor lets go of the ones taken
      ++grabbed_;
    }
    notifier_ =
        std::make_unique<QSocketNotifier>(ConnectionNumber(display_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this,
                     [this] { Guard([this] { ReadEvents(); }); });
    ReadEvents();
    return true;
  }

  bool Matches(HWND window, int id) const { return window == window_ && id == id_; }

 private:
  void ReadEvents() {
    // Drain Xlib's queue, not only the socket: XSync and earlier reads may have queued events
    // that the socket notifier will never announce.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == KeyPress && event.xkey.keycode == keycode_) {
        PostMessage(window_, WM_HOTKEY, static_cast<WPARAM>(id_), lparam_);
      }
    }
  }

  HWND window_;
  int id_;
  LPARAM lparam_;
  Display* display_ = nullptr;
  ::Window root_ = 0;
  KeyCode keycode_ = 0;
  std::array<unsigned, 4> masks_{};
  int grabbed_ = 0;
  std::unique_ptr<QSocketNotifier> notifier_;
};

// The one registration; null when none (also after the application object went).
QPointer<KeyGrab>& Registered() {
  static QPointer<KeyGrab> grab;
  return grab;
}

bool OnGuiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && app->thread() == QThread::currentThread();
}

}  // namespace

bool HotKeysOffered() {
  return OnGuiThread() && qGuiApp != nullptr && QGuiApplication::platformName() == "xcb";
}

bool HotKeysDenied() {
  if (!OnGuiThread() || qGuiApp == nullptr) return false;
  const QString platform = QGuiApplication::platformName();
  return platform != "xcb" && platform != "offscreen" && platform != "minimal";
}

bool RegisterHotKey(HWND window, int id, std::uint32_t modifiers, std::uint32_t virtualKey) {
  if (window == 0 || modifiers != 0 || virtualKey != VK_SNAPSHOT) return false;
  if (!HotKeysOffered()) return false;
  if (!Registered().isNull()) return false;  // one registration per key, as with the system's
  auto grab = std::make_unique<KeyGrab>(window, id, modifiers, virtualKey);
  if (!grab->Grab()) return false;
  grab->setParent(QCoreApplication::instance());
  Registered() = grab.release();
  return true;
}

bool UnregisterHotKey(HWND window, int id) {
  if (!OnGuiThread()) return false;
  QPointer<KeyGrab>& registered = Registered();
  if (registered.isNull() || !registered->Matches(window, id)) return false;
  const std::unique_ptr<KeyGrab> released(registered.data());
  registered.clear();
  return true;
}

}  // namespace plat
