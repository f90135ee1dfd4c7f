// SPDX-License-Identifier: GPL-2.0-or-later
// LinkHut (ableton-link-utils) as a Link peer for the tests: a real peer that no one here wrote,
// driven through its keys on a pipe and read from the status line it redraws every 10 ms. It
// plays its clicks on JACK, so it needs the JACK server the environment names, and it runs only
// where Link may be turned on (LinkNetwork.h). It never outlives the test: it is quit, ended or
// (when the test process dies) sent SIGTERM by the spawner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

class LinkHutPeer {
 public:
  // One status line: "enabled | num peers | quantum | start stop sync | tempo | beats | metro".
  struct Status {
    bool enabled = false;
    int peers = 0;
    int quantum = 0;
    bool startStopSync = false;
    bool playing = false;
    double tempo = 0.0;
    double beats = 0.0;  // its session's beat, with its quantum, when it drew the line
  };

  // What LinkHut shows at start: Link off, 120 BPM.
  static constexpr double kFirstTempo = 120.0;

  LinkHutPeer() = default;
  ~LinkHutPeer();
  LinkHutPeer(const LinkHutPeer&) = delete;
  LinkHutPeer& operator=(const LinkHutPeer&) = delete;

  // Starts LinkHut (Link still off), its screen going to `screenPath`, and waits for its first
  // status line. Empty when it runs; else why not: Link may not be turned on here, LinkHut is
  // not installed, or it did not start (its last output quoted).
  std::string Start(const std::string& screenPath);
  bool Running() const { return pid_ > 0; }

  // The last whole status line on its screen; false when there is none yet.
  bool LastStatus(Status& status) const;
  // Waits until a status line drawn from now on satisfies `pred`.
  bool WaitForStatus(const std::function<bool(const Status&)>& pred,
                     std::chrono::steady_clock::duration timeout = std::chrono::seconds(10)) const;

  // Each key waits until the screen shows what it did, so that the next one is not lost.
  bool TurnLinkOn();
  // Moves the tempo by whole BPM, one key at a time (`e` up, `w` down).
  bool MoveTempo(int bpm);

  // Quits with `q` and waits for it to exit; true when it exited of itself with status 0.
  bool Quit(std::chrono::steady_clock::duration timeout = std::chrono::seconds(5));

 private:
  bool Key(char key);
  std::string Screen(std::size_t lastBytes) const;

  pid_t pid_ = 0;
  int keys_ = -1;  // the write end of its standard input
  std::string screenPath_;
};

// Parses one status line of LinkHut's screen; false when it is not one.
bool ParseLinkHutStatus(const std::string& line, LinkHutPeer::Status& status);

}  // namespace testsupport
