// SPDX-License-Identifier: GPL-2.0-or-later
#include "e2e/ProgramRig.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "e2e/JackRig.h"
#include "support/Spawn.h"

// Xlib last: its macros clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace e2e {

// ---- the program ----------------------------------------------------------------------------

std::string Program::Start(const std::string& binary, const std::string& dir,
                           const std::string& stderrPath,
                           const std::vector<std::string>& extraEnv) {
  // The environment is ours (DISPLAY, JACK_DEFAULT_SERVER, the sanitizers' options) with Qt
  // on X11 rather than offscreen, where there is neither a window nor a hotkey.
  std::vector<std::string> env = extraEnv;
  env.emplace_back("QT_QPA_PLATFORM=xcb");
  // Only these first entries, the ones set here, can displace an inherited one; what the loop
  // below appends is not compared again.
  const std::size_t given = env.size();
  auto replaced = [&](const char* entry) {
    for (std::size_t i = 0; i < given; ++i) {
      // The length takes in the '=', so the whole name has to match: "DISPLAY=:5" compares the 8
      // characters "DISPLAY=", and an inherited "DISPLAY_MODE=x" stays.
      const std::size_t nameLength = env[i].find('=') + 1;
      if (std::strncmp(entry, env[i].c_str(), nameLength) == 0) return true;
    }
    return false;
  };
  for (const std::string& entry : testsupport::CurrentEnvironment()) {
    if (!replaced(entry.c_str())) env.push_back(entry);
  }
  testsupport::SpawnRequest request;
  request.path = binary;
  request.argv = {binary};
  request.env = std::move(env);
  request.dir = dir;
  request.output = stderrPath;
  const pid_t pid = testsupport::Spawn(request);
  // A failed start leaves pid_ as it was, 0 for a fresh Program, so Running stays false and the
  // destructor has nothing to end.
  if (pid < 0) return binary + " did not start: " + std::strerror(errno);
  pid_ = pid;
  return {};
}

void Program::Terminate() {
  // A call after WaitExit has cleared pid_ ends here. The guard matters, since kill with 0 would
  // signal the test's own process group.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // WaitExit reaps the child and clears pid_ when it ends in time; SIGKILL is left for one that
  // outlasted the wait.
  if (WaitExit().has_value()) return;
  testsupport::EndProcess(pid_, SIGKILL);
}

// Nothing comes back both on timeout and when no program is held. Running tells the two apart,
// since a timeout keeps pid_ for a later wait or Terminate.
std::optional<int> Program::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child runs, so the wait can be polled against the
  // timeout instead of blocking.
  const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!ended) return std::nullopt;
  // Once the child is reaped the system may give its number to another process, so it must not be
  // signalled again.
  pid_ = 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal is reported as a shell does it: SIGTERM (15) gives 143, SIGSEGV (11) gives
  // 139.
  return 128 + WTERMSIG(status);
}

// ---- the X server -----------------------------------------------------------------------------

XSession::XSession() {
  const char* name = std::getenv("DISPLAY");
  if (name != nullptr && *name != '\0') display_ = XOpenDisplay(name);
}

XSession::~XSession() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

std::vector<XSession::TopLevel> XSession::TopLevels(pid_t pid) {
  std::vector<TopLevel> found;
  if (display_ == nullptr) return found;
  const Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
  const Atom typeAtom = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
  const Atom dialogAtom = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  // No window manager runs on the test's X server, so top-level windows are the root's
  // children. One may go while we look: its errors are ignored.
  const XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // The children come in stacking order, bottom first, and the result keeps that order: MainWindow
  // returns the lowest window that is no dialog.
  if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      const Window window = children[i];
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display_, window, &attributes) == 0) continue;
      // Override-redirect windows, such as menus and tooltips, are neither a main window nor an
      // error box.
      if (attributes.map_state != IsViewable || attributes.override_redirect) continue;
      // Reads the first item of a property of this window; a missing property or one of another
      // type gives an empty value.
      auto cardinal = [&](Atom property, Atom type) -> std::optional<unsigned long> {
        Atom actualType = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::optional<unsigned long> value;
        if (XGetWindowProperty(display_, window, property, 0, 1, False, type, &actualType, &format,
                               &items, &after, &data) == Success &&
            data != nullptr && items == 1 && format == 32) {
          // Xlib hands over format 32 items as C longs, 8 bytes each on 64-bit Linux, hence the
          // unsigned long.
          value = *reinterpret_cast<unsigned long*>(data);
        }
        if (data != nullptr) XFree(data);
        return value;
      };
      // An empty value is unequal to every number, so a window that names no process is skipped
      // too.
      if (cardinal(pidAtom, XA_CARDINAL) != static_cast<unsigned long>(pid)) continue;
      found.push_back({window, cardinal(typeAtom, XA_ATOM) == dialogAtom});
    }
    if (children != nullptr) XFree(children);
  }
  // Errors of requests still under way must arrive while the ignoring handler stands. The handler
  // holds for the whole process, so the former one is put back afterwards.
  XSync(display_, False);
  XSetErrorHandler(previous);
  return found;
}

std::optional<Window> XSession::MainWindow(pid_t pid) {
  for (const TopLevel& t : TopLevels(pid)) {
    if (!t.dialog) return t.window;
  }
  return std::nullopt;
}

std::size_t XSession::ErrorBoxes(pid_t pid) {
  std::size_t boxes = 0;
  for (const TopLevel& t : TopLevels(pid)) boxes += t.dialog ? 1 : 0;
  return boxes;
}

std::vector<Window> XSession::ErrorBoxWindows(pid_t pid) {
  std::vector<Window> boxes;
  for (const TopLevel& t : TopLevels(pid)) {
    if (t.dialog) boxes.push_back(t.window);
  }
  return boxes;
}

XSession::Geometry XSession::GeometryOf(Window window) {
  Geometry g{};
  XWindowAttributes attributes{};
  // A window that has gone gives a geometry of all zeros.
  if (XGetWindowAttributes(display_, window, &attributes) == 0) return g;
  Window child = 0;
  // The attributes hold a position relative to the parent; translating the window's own origin
  // gives its place on the root.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &g.x, &g.y, &child);
  g.width = attributes.width;
  g.height = attributes.height;
  return g;
}

void XSession::Close(Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With no propagation and an empty event mask the event goes to the client that created the
  // window, which closes it itself.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

std::string XSession::BoxText(Window box) {
  if (display_ == nullptr) return {};
  const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  const Atom into = XInternAtom(display_, "BRASQUEL_E2E_CLIPBOARD", False);
  // Nobody owns the clipboard now, so words left from an earlier copy cannot pass for these.
  XSetSelectionOwner(display_, clipboard, None, CurrentTime);
  XSync(display_, False);
  // Boxes open where the one before opened: this one goes on top, so that the click is its.
  XRaiseWindow(display_, box);
  // xdotool has a connection of its own, so the raise must have been carried out before its click
  // is sent.
  XSync(display_, False);
  // The text stands right of the box's icon, its first line near the top.
  const Geometry g = GeometryOf(box);
  if (!Xdotool("mousemove --window " + std::to_string(box) + " " + std::to_string(g.width / 2) +
               " 22 click 1 key ctrl+a ctrl+c")) {
    return {};
  }
  // This window is never mapped; it is only the address for the clipboard's answer and the
  // property that holds the words.
  const Window requestor =
      XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  std::string text;
  // The program answers the request from its event loop.
  const bool answered = WaitUntil(
      [&] {
        // Each round asks anew, because the program may not have handled Ctrl+C yet. While nobody
        // owns the clipboard, the server itself answers with property None.
        XConvertSelection(display_, clipboard, utf8, into, requestor, CurrentTime);
        XFlush(display_);
        // A round waits 200 ms for its answer, so an unanswered request costs one round and not
        // the whole 5 s.
        const auto end = std::chrono::steady_clock::now() + 200ms;
        while (std::chrono::steady_clock::now() < end) {
          XEvent event{};
          if (XCheckTypedWindowEvent(display_, requestor, SelectionNotify, &event) == 0) {
            std::this_thread::sleep_for(5ms);
            continue;
          }
          if (event.xselection.property == None) return false;
          Atom type = 0;
          int format = 0;
          unsigned long items = 0;
          unsigned long after = 0;
          unsigned char* data = nullptr;
          // The length counts 32-bit units, so 1 << 16 allows 262,144 bytes. True deletes the
          // property once it is read to its end, leaving nothing for a later read to find.
          if (XGetWindowProperty(display_, requestor, into, 0, 1 << 16, True, AnyPropertyType,
                                 &type, &format, &items, &after, &data) == Success &&
              data != nullptr) {
            // UTF-8 text comes in format 8, so the item count is its length in bytes.
            text.assign(reinterpret_cast<const char*>(data), items);
          }
          if (data != nullptr) XFree(data);
          return true;
        }
        return false;
      },
      5s);
  XDestroyWindow(display_, requestor);
  XFlush(display_);
  return answered ? text : std::string();
}

bool Xdotool(const std::string& arguments) {
  const std::string command = "xdotool " + arguments;
  // The command runs through the shell, so its quoting rules apply to the arguments; a missing
  // xdotool gives status 127 and so false.
  return std::system(command.c_str()) == 0;
}

}  // namespace e2e
