// SPDX-License-Identifier: GPL-2.0-or-later
// The window's form of what the real-time room tells it (midi/realtime/Notices.h): each notice
// is posted to the window's message window, from whatever thread the room runs on, and handled
// on the GUI thread. Posting never locks, allocates or waits.
#pragma once

#include <atomic>
#include <cstdint>

#include "midi/realtime/Notices.h"
#include "platform/MessageWindow.h"

class TPostedNotices final : public TRoomNotices {
 public:
  // Set on the wParam of a failed send's message for a system-exclusive message; the low byte
  // is the result code (kSendNotOpen: no output was open).
  static constexpr std::uint32_t kLongMessage = 0x100;

  // Set on the wParam of a trigger's tap whose note went out; the rest is its interval.
  static constexpr std::uint32_t kTapNoteSent = 1u << 31;

  // Where the notices go from now on: a failed send as `sendFailedMsg` (wParam as above), a
  // metronome note as `metronomeMsg` (wParam its interval in ms), a trigger's tap as `tapMsg`
  // (wParam its interval, with kTapNoteSent). Window 0 stops them.
  void SetWindow(plat::HWND window, std::uint32_t sendFailedMsg, std::uint32_t metronomeMsg,
                 std::uint32_t tapMsg);

  void SendFailed(std::uint32_t code, bool isLong) noexcept override;
  void MetronomeNoteSent(std::uint32_t intervalMs) noexcept override;
  void TriggerTapped(std::uint32_t intervalMs, bool noteSent) noexcept override;

 private:
  void Post(std::uint32_t msg, plat::WPARAM wParam) const noexcept;

  std::atomic<plat::HWND> window_{0};
  std::atomic<std::uint32_t> sendFailedMsg_{0};
  std::atomic<std::uint32_t> metronomeMsg_{0};
  std::atomic<std::uint32_t> tapMsg_{0};
};
