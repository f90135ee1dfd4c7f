// SPDX-License-Identifier: GPL-2.0-or-later
// The program side of the end-to-end tests: the real binary started in a working directory of
// its own, on Qt's xcb platform, and what a user does to it through the X server: find its
// windows, click, press keys (xdotool, through the XTEST extension like a real keyboard) and
// close the window the way a window manager does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>

namespace e2e {

using namespace std::chrono_literals;

// The program, running until Terminate or its own end.
class Program {
 public:
  Program() = default;
  ~Program() { Terminate(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the binary in dir, its stderr going to stderrPath, with our environment and the
  // "NAME=value" entries of extraEnv in place of ours. Empty on success, else why not.
  std::string Start(const std::string& binary, const std::string& dir,
                    const std::string& stderrPath, const std::vector<std::string>& extraEnv = {});
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }
  // Ends it: SIGTERM (which closes its window, as a window manager's close does), and SIGKILL
  // when it has not ended within 10 s; waits for it.
  void Terminate();
  // Waits for it to end by itself: its exit status, or nothing on timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 10s);

 private:
  pid_t pid_ = 0;
};

// A connection of the test's own to the X server.
class XSession {
 public:
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool Connected() const { return display_ != nullptr; }

  // The program's mapped top-level windows: the main window (a normal window) and the error
  // boxes (dialogs).
  std::optional<Window> MainWindow(pid_t pid);
  std::size_t ErrorBoxes(pid_t pid);
  std::vector<Window> ErrorBoxWindows(pid_t pid);

  struct Geometry {
    int x, y, width, height;
  };
  Geometry GeometryOf(Window window);

  // Asks the window to close with WM_DELETE_WINDOW, as a window manager's close button does.
  void Close(Window window);

  // The words of an error box, as a user copies them: a click on its text, Ctrl+A, Ctrl+C
  // (xdotool), then the clipboard read back. Empty when nothing came.
  std::string BoxText(Window box);

 private:
  struct TopLevel {
    Window window;
    bool dialog;
  };
  std::vector<TopLevel> TopLevels(pid_t pid);

  Display* display_ = nullptr;
};

// Runs xdotool with the arguments; true when it succeeded.
bool Xdotool(const std::string& arguments);

}  // namespace e2e
