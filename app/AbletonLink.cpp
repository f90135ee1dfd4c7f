// SPDX-License-Identifier: GPL-2.0-or-later
// The program's Link session on Ableton Link itself. Link's times are whole microseconds, the
// room's nanoseconds: each call takes the microsecond at or before its time and moves the beat
// by the rest, so that the session's line stays exact to the nanosecond.
#include "app/LinkSession.h"

#include <ableton/Link.hpp>
#include <chrono>

#include "platform/TestHooks.h"

namespace {

using std::chrono::microseconds;

microseconds MicrosAtOrBefore(std::int64_t ns) {
  return microseconds(ns >= 0 ? ns / 1000 : (ns - 999) / 1000);
}

// The beats a session at `bpm` goes on in `ns`.
double BeatsIn(std::int64_t ns, double bpm) {
  return static_cast<double>(ns) * bpm / 60e9;
}

class TAbletonLink final : public TAppLinkSession {
 public:
  TAbletonLink(double bpm, bool startStopSync) : link_(bpm) {
    link_.enableStartStopSync(startStopSync);
    link_.enable(true);
  }
  ~TAbletonLink() override { link_.enable(false); }

  std::size_t Peers() const override { return link_.numPeers(); }
  double Tempo() const override { return link_.captureAppSessionState().tempo(); }
  void SetStartStopSync(bool on) override { link_.enableStartStopSync(on); }

  TLinkCapture Capture(std::int64_t atNs, double quantum) noexcept override {
    const auto state = link_.captureAudioSessionState();
    const microseconds at = MicrosAtOrBefore(atNs);
    TLinkCapture capture;
    capture.bpm = state.tempo();
    capture.beat = state.beatAtTime(at, quantum) + BeatsIn(atNs - at.count() * 1000, capture.bpm);
    capture.playing = state.isPlaying();
    capture.playingSinceNs = static_cast<std::int64_t>(state.timeForIsPlaying().count()) * 1000;
    return capture;
  }
  void Force(double beat, double bpm, std::int64_t atNs, double quantum) noexcept override {
    auto state = link_.captureAudioSessionState();
    const microseconds at = MicrosAtOrBefore(atNs);
    state.setTempo(bpm, at);
    state.forceBeatAtTime(beat - BeatsIn(atNs - at.count() * 1000, bpm), at, quantum);
    link_.commitAudioSessionState(state);
  }
  void SetTempo(double bpm, std::int64_t atNs) noexcept override {
    auto state = link_.captureAudioSessionState();
    state.setTempo(bpm, MicrosAtOrBefore(atNs));
    link_.commitAudioSessionState(state);
  }
  void SetPlaying(bool playing, std::int64_t atNs) noexcept override {
    auto state = link_.captureAudioSessionState();
    state.setIsPlaying(playing, MicrosAtOrBefore(atNs));
    link_.commitAudioSessionState(state);
  }

 private:
  ableton::Link link_;
};

}  // namespace

std::unique_ptr<TAppLinkSession> JoinLinkSession(double bpm, bool startStopSync, std::string& why) {
  if (auto* refusal = plat::TestHooks::linkRefusal.load()) {
    why = refusal();
    if (!why.empty()) return nullptr;
  }
  why.clear();
  return std::make_unique<TAbletonLink>(bpm, startStopSync);
}
