// SPDX-License-Identifier: GPL-2.0-or-later
// Hidden message windows: a handle with a procedure that runs on the GUI thread, and
// PostMessage, callable from any thread, that queues a message for it.
//
// The posting side is what the driver callback calls on a MIDI service thread (possibly a
// real-time JACK thread): it takes no lock, allocates nothing and never waits. All windows
// share one fixed queue of 10,000 messages, the platform's posted-message quota; a full
// queue makes PostMessage return false and drops that message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace plat {

// A window is known by a number, never by an address, so a post to a window destroyed in the
// meantime is harmless: the message is discarded when it comes up.
using HWND = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

inline constexpr std::uint32_t WM_QUERYENDSESSION = 0x0011;
inline constexpr std::uint32_t WM_HOTKEY = 0x0312;
inline constexpr std::uint32_t WM_USER = 0x0400;

inline constexpr std::size_t kPostedMessageQuota = 10000;

using WindowProc = std::function<LRESULT(std::uint32_t msg, WPARAM wParam, LPARAM lParam)>;

// GUI thread. The procedure runs on the GUI thread for each message delivered to the window.
HWND CreateMessageWindow(WindowProc proc);
// GUI thread. Messages still queued for the window are discarded; 0 is ignored.
void DestroyMessageWindow(HWND window);
// Any thread. Lock-free (a poster may retry its compare-and-swap while others post, so not
// wait-free) and allocation-free, apart from one non-blocking write that wakes the GUI thread.
// False when the queue is full (or window 0).
bool PostMessage(HWND window, std::uint32_t msg, WPARAM wParam, LPARAM lParam);
// GUI thread. Calls the window's procedure directly; 0 when the window does not exist.
LRESULT SendMessage(HWND window, std::uint32_t msg, WPARAM wParam, LPARAM lParam);

// GUI thread. Delivers the messages queued when the call started, in the order they were
// posted (per posting thread), and returns how many were taken from the queue. Each procedure
// runs through the application's guard: an exception goes to the error display and the
// messages behind it are still delivered.
std::size_t DispatchPostedMessages();
// GUI thread, for code that runs without an event loop: waits until a message is queued or
// the timeout passes; true when one is queued.
bool WaitForPostedMessage(std::chrono::milliseconds timeout);
// GUI thread. Messages queued now (approximate while posters are active).
std::size_t PostedMessageCount();

// Connects the queue to the running Qt event loop: from construction on, posted messages are
// dispatched by the GUI thread's event loop without polling (eventfd + socket notifier).
// Create one on the GUI thread after the QCoreApplication exists. It asks the scheduler to
// wake the GUI thread promptly (see RequestPromptWakeups in platform/Scheduling.h).
class MessagePump {
 public:
  MessagePump();
  ~MessagePump();
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat
