// SPDX-License-Identifier: GPL-2.0-or-later
// The Ableton Link session the program is in while the "Link" switch is on: the ableton::Link
// object (app/AbletonLink.cpp), made when Link is turned on (nothing goes on the network
// before) and gone when it is turned off, and the room's calls to it (TLinkSession) through
// Link's audio-thread state. And what the window shows of it: the peers, debounced, and the
// session's tempo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "midi/realtime/LinkSource.h"

class TAppLinkSession : public TLinkSession {
 public:
  // GUI thread, once the room has left it (TLinkSource::InSession): Link off, the object gone.
  virtual ~TAppLinkSession() = default;

  // ---- the window (GUI thread) ----------------------------------------------------------------
  // Link's own count of the other peers in the session.
  virtual std::size_t Peers() const = 0;
  // The session's tempo now.
  virtual double Tempo() const = 0;
  virtual void SetStartStopSync(bool on) = 0;

  // The room's calls (TLinkSession) run on its advancing thread alone, through Link's
  // audio-thread state, which never allocates, locks or waits.
};

// Turns Link on, GUI thread: a new ableton::Link at `bpm` for a session of its own (one it
// joins keeps its tempo), or nothing with `why` saying why not (a program built without Link;
// a test that may not turn it on here, platform/TestHooks.h).
std::unique_ptr<TAppLinkSession> JoinLinkSession(double bpm, bool startStopSync, std::string& why);

// Link's count of peers as the window shows it: a new count shows once it has stood for
// kSettleNs, so that a count that flaps (two Link programs on one machine and a peer beyond
// it: Link's own count goes back and forth several times a second) shows as what it settles
// on. The first count shows at once.
class TPeerCountShown {
 public:
  static constexpr std::int64_t kSettleNs = 1'000'000'000;
  // The count to show at `nowNs` for Link's count now.
  std::size_t Update(std::size_t count, std::int64_t nowNs);
  // Starts again: the next count shows at once.
  void Reset() { known_ = false; }

 private:
  bool known_ = false;
  std::size_t shown_ = 0;
  std::size_t seen_ = 0;
  std::int64_t seenSinceNs_ = 0;
};

// What the Link label says: "Link: 3 peers", "Link: leading, 1 peer".
std::string LinkLabelText(std::size_t peers, bool leading);
// A tempo as the tempo label shows a session's: "BPM:120", "BPM:97.5" (to a tenth).
std::string SessionTempoText(double bpm);
