// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/RoomNotices.h"

void TPostedNotices::SetWindow(plat::HWND window, std::uint32_t sendFailedMsg,
                               std::uint32_t metronomeMsg, std::uint32_t tapMsg) {
  // With the window at 0 while the message numbers are replaced, a Post that reads it meanwhile
  // sends nothing; the new window is stored last.
  window_.store(0);
  sendFailedMsg_.store(sendFailedMsg);
  metronomeMsg_.store(metronomeMsg);
  tapMsg_.store(tapMsg);
  window_.store(window);
}

void TPostedNotices::Post(std::uint32_t msg, plat::WPARAM wParam) const noexcept {
  const plat::HWND window = window_.load();
  if (window == 0 || msg == 0) return;
  plat::PostMessage(window, msg, wParam, 0);
}

void TPostedNotices::SendFailed(std::uint32_t code, bool isLong) noexcept {
  // The mask keeps the code out of the flag's bit: code 3 for a long message gives 0x103.
  Post(sendFailedMsg_.load(), (code & 0xFF) | (isLong ? kLongMessage : 0));
}

void TPostedNotices::MetronomeNoteSent(std::uint32_t intervalMs) noexcept {
  Post(metronomeMsg_.load(), intervalMs);
}

void TPostedNotices::TriggerTapped(std::uint32_t intervalMs, bool noteSent) noexcept {
  // Bit 31 is cleared from the interval so that noteSent alone decides it: 500 ms with a note
  // gives 0x800001F4.
  Post(tapMsg_.load(), (intervalMs & ~kTapNoteSent) | (noteSent ? kTapNoteSent : 0));
}
