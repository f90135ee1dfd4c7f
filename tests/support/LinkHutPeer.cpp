// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/LinkHutPeer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "support/LinkNetwork.h"
#include "support/Spawn.h"
#include "support/Wait.h"

namespace testsupport {

namespace {

std::string Trim(const std::string& s) {
  const std::size_t from = s.find_first_not_of(" \t");
  if (from == std::string::npos) return {};
  return s.substr(from, s.find_last_not_of(" \t") - from + 1);
}

// The whole text must be a finite number: "4" passes, while "4x" and an empty field fail. `value`
// is overwritten even on failure.
bool ParseNumber(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' && std::isfinite(value);
}

}  // namespace

bool ParseLinkHutStatus(const std::string& line, LinkHutPeer::Status& status) {
  std::vector<std::string> fields;
  for (std::size_t from = 0;;) {
    const std::size_t bar = line.find('|', from);
    // Without a further bar the length is npos, which takes the rest of the line, so six bars give
    // seven fields.
    fields.push_back(Trim(line.substr(from, bar == std::string::npos ? bar : bar - from)));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  if (fields.size() != 7) return false;
  LinkHutPeer::Status s;
  double peers = 0.0;
  double quantum = 0.0;
  if (fields[0] != "yes" && fields[0] != "no") return false;
  s.enabled = fields[0] == "yes";
  if (!ParseNumber(fields[1], peers) || !ParseNumber(fields[2], quantum)) return false;
  s.peers = static_cast<int>(peers);
  s.quantum = static_cast<int>(quantum);
  // "no  [stopped]", "yes [playing]"
  const std::string& sync = fields[3];
  // Only the start is compared, because the same field also carries the playing state.
  if (sync.rfind("yes", 0) != 0 && sync.rfind("no", 0) != 0) return false;
  s.startStopSync = sync.rfind("yes", 0) == 0;
  s.playing = sync.find("[playing]") != std::string::npos;
  if (!s.playing && sync.find("[stopped]") == std::string::npos) return false;
  if (!ParseNumber(fields[4], s.tempo) || !ParseNumber(fields[5], s.beats)) return false;
  // Copied only once every check has passed, so a rejected line leaves the caller's status as it
  // was.
  status = s;
  return true;
}

LinkHutPeer::~LinkHutPeer() {
  if (pid_ > 0 && !Quit(std::chrono::seconds(2))) EndProcess(pid_, SIGKILL);
  if (keys_ >= 0) close(keys_);
}

std::string LinkHutPeer::Start(const std::string& screenPath) {
  // LinkHut turns Link on with its first key; it must not even start where that is refused.
  const std::string refusal = LinkNetworkRefusal();
  if (!refusal.empty()) return refusal;
  if (pid_ > 0) return "LinkHut runs already";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe for LinkHut's keys";
  // A status line left by an earlier run could otherwise pass for this one's first.
  std::remove(screenPath.c_str());
  screenPath_ = screenPath;
  SpawnRequest request;
  request.path = "LinkHut";
  request.argv = {"LinkHut"};
  request.env = CurrentEnvironment();
  request.output = screenPath;
  request.inputFd = fds[0];
  pid_ = Spawn(request);
  close(fds[0]);
  keys_ = fds[1];
  if (pid_ < 0) {
    // Zero stands for no process, so Running() is false and a later Start is not refused.
    pid_ = 0;
    return "LinkHut is not installed (ableton-link-utils)";
  }
  Status status;
  const bool drawn = WaitUntil([&] {
    int exitStatus = 0;
    // An early exit ends the wait as well, so `drawn` can be true with no line drawn; pid_ is
    // therefore tested with it below.
    if (waitpid(pid_, &exitStatus, WNOHANG) == pid_) {
      pid_ = 0;
      return true;
    }
    return LastStatus(status);
  });
  if (pid_ == 0 || !drawn) {
    std::string why = pid_ == 0 ? "LinkHut exited at once" : "LinkHut drew no status line";
    EndProcess(pid_, SIGKILL);
    return why + " (a JACK server running?): " + Screen(600);
  }
  return {};
}

std::string LinkHutPeer::Screen(std::size_t lastBytes) const {
  std::ifstream in(screenPath_, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  const std::streamoff from = size > static_cast<std::streamoff>(lastBytes)
                                  ? size - static_cast<std::streamoff>(lastBytes)
                                  : 0;
  in.seekg(from);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  in.read(text.data(), size - from);
  // Drops the zero bytes left at the end if fewer bytes were read than asked for.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

bool LinkHutPeer::LastStatus(Status& status) const {
  // Each redraw is the line and a carriage return; the text after the last one may be half
  // written, so the last line ended by one is read.
  const std::string screen = Screen(1024);
  const std::size_t end = screen.find_last_of('\r');
  if (end == std::string::npos) return false;
  // Searches from before the closing carriage return so as not to find that one again. In
  // "a\rb\rc", end is 3, begin is 1 and the line is "b".
  const std::size_t begin = screen.find_last_of("\r\n", end == 0 ? 0 : end - 1);
  const std::size_t from = begin == std::string::npos || begin >= end ? 0 : begin + 1;
  return ParseLinkHutStatus(screen.substr(from, end - from), status);
}

bool LinkHutPeer::WaitForStatus(const std::function<bool(const Status&)>& pred,
                                std::chrono::steady_clock::duration timeout) const {
  // A line already on the screen may predate what the caller just did: only lines from the
  // next redraw on count, and a redraw moves the beat.
  Status first;
  const bool hadOne = LastStatus(first);
  return WaitUntil(
      [&] {
        Status now;
        if (!LastStatus(now)) return false;
        // The same beat and the same Link state mean the old line is still showing. If there was
        // no line at first, the first one to appear counts.
        if (hadOne && now.beats == first.beats && now.enabled == first.enabled) return false;
        return pred(now);
      },
      timeout);
}

bool LinkHutPeer::Key(char key) {
  return keys_ >= 0 && write(keys_, &key, 1) == 1;
}

bool LinkHutPeer::TurnLinkOn() {
  Status status;
  // The key is sent only when no line shows Link on already.
  if (LastStatus(status) && status.enabled) return true;
  return Key('a') && WaitForStatus([](const Status& s) { return s.enabled; });
}

bool LinkHutPeer::MoveTempo(int bpm) {
  // Counts towards zero from either side: 3 sends `e` three times, -2 sends `w` twice.
  for (; bpm != 0; bpm += bpm > 0 ? -1 : 1) {
    Status before;
    if (!LastStatus(before)) return false;
    const double step = bpm > 0 ? 1.0 : -1.0;
    if (!Key(bpm > 0 ? 'e' : 'w')) return false;
    // Each step is measured from the tempo just read, with room for the rounding on the screen:
    // from 120, a step up is accepted between 120.995 and 121.005.
    if (!WaitForStatus(
            [&](const Status& s) { return std::abs(s.tempo - (before.tempo + step)) < 0.005; }))
      return false;
  }
  return true;
}

bool LinkHutPeer::Quit(std::chrono::steady_clock::duration timeout) {
  if (pid_ <= 0) return false;
  int status = 0;
  // The waitpid that sees the exit also reaps the process and fills `status`, which is read only
  // after that. If the key cannot be written, there is no wait.
  const bool exited =
      Key('q') && WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!exited) {
    EndProcess(pid_, SIGTERM);
    return false;
  }
  // The process is reaped and its number may be reused, so it must not be signalled or waited for
  // again.
  pid_ = 0;
  // A nonzero status or death by a signal gives false, although the process is gone.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testsupport
