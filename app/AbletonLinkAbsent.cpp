// SPDX-License-Identifier: GPL-2.0-or-later
// A program built without Ableton Link (BRASQUEL_LINK off): Link never turns on, and says why.
#include "app/LinkSession.h"

std::unique_ptr<TAppLinkSession> JoinLinkSession(double /*bpm*/, bool /*startStopSync*/,
                                                 std::string& why) {
  why = "Link stays off: this Brasquel was built without Ableton Link.";
  return nullptr;
}
