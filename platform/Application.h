// SPDX-License-Identifier: GPL-2.0-or-later
// The application object: title, terminate request, hourglass cursor, and the one place where
// exceptions end.
//
// Qt must never see an exception. Every handler that the event loop starts (a control's signal,
// a timer firing, a posted message's window procedure, the hotkey) runs through Guard, which
// catches whatever the handler throws and hands its message to the error display. The controls
// and TTimer of this layer call their handlers through Guard themselves, so a form cannot forget
// it; code that connects its own Qt signals or window procedures wraps them in Guard or
// GuardedCall.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QMessageBox;

namespace plat {

using TErrorDisplay = std::function<void(const std::string& message)>;

// The default error display: one non-modal message box per distinct text. While a box with the
// same text is still open, a repeat raises a counter on that box ("text\n\n(3 times)") instead of
// opening another one, so an error that recurs with every beat does not bury the screen.
// GUI thread only.
class TErrorBoxes {
 public:
  TErrorBoxes();
  ~TErrorBoxes();
  TErrorBoxes(const TErrorBoxes&) = delete;
  TErrorBoxes& operator=(const TErrorBoxes&) = delete;

  void Show(const std::string& message);
  // Boxes still on the screen (a box the user closed no longer counts).
  std::size_t OpenCount() const;
  // What the open box for this message shows now; empty when none is open.
  std::string BoxText(const std::string& message) const;
  // Closes every open box, as if the user pressed OK on each.
  void CloseAll();

 private:
  struct Box;
  const Box* FindOpen(const std::string& message) const;
  void Prune();

  std::vector<std::unique_ptr<Box>> boxes_;
};

class TApplication {
 public:
  TApplication();
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // The program's name as the desktop shows it; also the caption of the error boxes.
  const std::string& Title() const { return title_; }
  void SetTitle(std::string title);

  // Asks the message loop to end, like a posted quit message: the handler that calls it runs to
  // its end, and a call made before Run starts ends Run as soon as it begins. Windows are not
  // closed on this path (their close handlers do not run). Run returns exitStatus.
  void Terminate(int exitStatus = 0);
  bool Terminated() const { return terminated_; }
  // Runs the GUI thread's message loop until Terminate (or a plain exit of the event loop).
  int Run();

  // The hourglass: on for the whole application until switched off. Not counted: switching it
  // on twice and off once leaves the normal cursor.
  void SetBusyCursor(bool busy);
  bool BusyCursor() const { return busy_; }

  // Replaces the error display and returns the previous one. An empty function stands for the
  // default display (the message boxes), so handing back what was returned restores it.
  TErrorDisplay SetErrorDisplay(TErrorDisplay display);
  // Hands a message to the error display. Never throws. From a thread other than the GUI
  // thread the message is delivered on the GUI thread by its event loop.
  void ShowException(const std::string& message) noexcept;
  // Shows the message in a box that holds the caller until the user dismisses it: for what must
  // be read before the program goes on, even when its window is gone (the settings lost at a
  // close). A replaced display gets the message like any other and returns at once. GUI thread
  // only. Never throws.
  void ShowErrorAndWait(const std::string& message) noexcept;
  // Nobody may be there to read a box any more: the program is ending on a signal (a logout, a
  // service manager's stop), and a desktop that logs out ends by SIGKILL a program that waits.
  // While set, the default display writes each message to stderr instead, every line of it after
  // the title ("Brasquel: ..."), and ShowErrorAndWait returns once it is written; a box that
  // holds a caller when this is set is written there too and dismissed, so that the caller goes
  // on. A replaced display gets the messages as before. GUI thread only.
  void SetUnattended(bool unattended);
  bool Unattended() const { return unattended_; }
  // The end of every guarded handler: the exception's message goes to the error display.
  void HandleException(std::exception_ptr error) noexcept;
  // Messages that could not be shown because the display itself failed.
  std::size_t LostErrorCount() const { return lost_errors_; }

  TErrorBoxes& ErrorBoxes() { return boxes_; }

 private:
  void Display(const std::string& message) noexcept;
  void WriteToTerminal(const std::string& message) const noexcept;

  std::string title_;
  bool terminated_ = false;
  bool unattended_ = false;
  // The boxes ShowErrorAndWait holds its callers with, and their messages, innermost last.
  struct TWaitingBox {
    QMessageBox* box;
    std::string message;
  };
  std::vector<TWaitingBox> waiting_;
  bool busy_ = false;
  TErrorDisplay display_;
  TErrorBoxes boxes_;
  std::size_t lost_errors_ = 0;
};

// The one application object, made on first use.
TApplication& Application();

// Whether the caller runs on the GUI thread: the thread of the QCoreApplication, or any thread
// while there is none (code that runs without an event loop, as some tests do).
bool IsGuiThread();

// "GUI thread only" entry points call this first. In debug builds (the sanitizer builds among
// them) a call from another thread stops the program at once, where a race would otherwise
// show up later and elsewhere; in release builds it is nothing.
#ifdef NDEBUG
inline void AssertGuiThread() {}
#else
void AssertGuiThread();
#endif

// The hourglass for the length of a scope: on at construction, off at the end of the scope,
// also when an exception leaves it, so a handler that fails half-way does not leave the user
// with the hourglass.
class TBusyCursorScope {
 public:
  TBusyCursorScope() { Application().SetBusyCursor(true); }
  ~TBusyCursorScope() { Application().SetBusyCursor(false); }
  TBusyCursorScope(const TBusyCursorScope&) = delete;
  TBusyCursorScope& operator=(const TBusyCursorScope&) = delete;
};

// Runs f; an exception leaving it ends here and goes to the application's error display.
template <class F>
void Guard(F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (...) {
    Application().HandleException(std::current_exception());
  }
}

// Guard for callers that hold a std::function (the message windows' dispatch).
void GuardedCall(const std::function<void()>& fn) noexcept;

}  // namespace plat
