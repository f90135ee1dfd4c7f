// SPDX-License-Identifier: GPL-2.0-or-later
// The real-time room: no lock, allocation, wait, system call or GUI include.
#include "midi/realtime/LinkSource.h"

#include <algorithm>

namespace {

constexpr std::int64_t kLongestDelayNs = 400'000'000;

// Takes what a sequence number guards when it is new and whole (even, and the same before and
// after the fields were read); false leaves it for the next advance. Every access is
// sequentially consistent, so the fields read between two equal even numbers are the ones
// written before the second.
template <class Read>
bool TakeNew(const std::atomic<std::uint32_t>& seq, std::uint32_t& taken, Read read) {
  const std::uint32_t before = seq.load();
  if (before == taken || (before & 1u) != 0) return false;
  read();
  if (seq.load() != before) return false;
  taken = before;
  return true;
}

}  // namespace

void TLinkSource::SetSession(TLinkSession* session) {
  // The generation first: the room that sees the new session sees that it is new.
  generation_.fetch_add(1);
  session_.store(session);
  Wake();
}

bool TLinkSource::SetQuantum(std::int32_t quantum) {
  if (quantum < 1 || quantum > TLinkGrid::kLongestQuantum) return false;
  quantum_.store(quantum);
  return true;
}

void TLinkSource::RequestTempo(double bpm) noexcept {
  if (!(bpm > 0.0)) return;
  tempoAsked_.store(std::clamp(bpm, kLinkSlowestBpm, kLinkFastestBpm));
  Wake();
}

void TLinkSource::BeatClock(std::int64_t timeNs, double clockIntervalNs, bool barStart,
                            bool standAlone) noexcept {
  if (!Leading(standAlone)) return;
  const std::uint32_t seq = clockSeq_.load();
  clockSeq_.store(seq + 1);
  clockNs_.store(timeNs);
  clockIntervalNs_.store(clockIntervalNs);
  clockBarStart_.store(barStart);
  clockSeq_.store(seq + 2);
  Wake();
}

void TLinkSource::Transport(bool playing, std::int64_t timeNs, bool standAlone) noexcept {
  if (!Leading(standAlone)) return;
  const std::uint32_t seq = transportSeq_.load();
  transportSeq_.store(seq + 1);
  transportNs_.store(timeNs);
  transportPlaying_.store(playing);
  transportSeq_.store(seq + 2);
  Wake();
}

void TLinkSource::SetWake(void (*wake)(void*), void* context) {
  wakeContext_.store(context);
  wake_.store(wake);
}

void TLinkSource::Wake() const {
  if (auto* wake = wake_.load()) wake(wakeContext_.load());
}

void TLinkSource::Advance(std::int64_t untilNs, bool standAlone, std::int32_t dividerCode,
                          std::int64_t delayNs, plat::RealtimeOutput& out, Sink& sink) noexcept {
  // One advance in here at a time, whatever calls it (Link's audio-thread calls allow one
  // thread): one that comes while another is under way leaves the session to that one.
  if (advancing_.exchange(true, std::memory_order_acquire)) return;
  std::int64_t startNs = lastUntilNs_;
  lastUntilNs_ = untilNs;
  // No session, none before and no new one: nothing to read or to start afresh, and only the
  // requests of a role to clear (each looked at first, so that the window's line stays its own).
  if (role_ == TRole::kNone && session_.load() == nullptr &&
      generation_.load() == seenGeneration_) {
    if (tempoAsked_.load() != 0.0) tempoAsked_.store(0.0);
    if (nextDueNs_.load() != 0) nextDueNs_.store(0);
    advancing_.store(false, std::memory_order_release);
    return;
  }
  // Marked before the session is read: a window that has replaced it and then sees this false
  // knows that no call to the old one is under way or to come (every access here is
  // sequentially consistent).
  inSession_.store(true);
  TLinkSession* session = session_.load();
  const std::uint64_t generation = generation_.load();
  const TRole role = session == nullptr ? TRole::kNone
                     : standAlone       ? TRole::kFollow
                     : lead_.load()     ? TRole::kLead
                                        : TRole::kNone;
  if (generation != seenGeneration_ || role != role_) {
    // A new session or a new role: nothing of the last one carries over. The follower starts
    // afresh at its own beat from here; a beat clock or a transport message handed over before
    // leading (began again) is not forced now.
    seenGeneration_ = generation;
    role_ = role;
    beats_.Reset();
    startNs = untilNs;
    takenClockSeq_ = clockSeq_.load() & ~1u;
    takenTransportSeq_ = transportSeq_.load() & ~1u;
  }
  switch (role) {
    case TRole::kFollow:
      Follow(*session, startNs, untilNs, dividerCode, delayNs, out, sink);
      break;
    case TRole::kLead:
      tempoAsked_.store(0.0);
      nextDueNs_.store(0);
      Lead(*session, dividerCode, out);
      break;
    case TRole::kNone:
      tempoAsked_.store(0.0);
      nextDueNs_.store(0);
      break;
  }
  inSession_.store(false);
  advancing_.store(false, std::memory_order_release);
}

void TLinkSource::Follow(TLinkSession& session, std::int64_t startNs, std::int64_t untilNs,
                         std::int32_t dividerCode, std::int64_t delayNs, plat::RealtimeOutput& out,
                         Sink& sink) noexcept {
  startNs = std::clamp(startNs, untilNs - kLongestSpanNs, untilNs - 1);
  const std::int32_t quantum = quantum_.load();
  // A damaged divider code keeps the grid there was.
  (void)TLinkGrid::ForDivider(dividerCode, quantum, grid_);
  // The span on Link's clock. On JACK these are the cycle's own times, so that each beat maps to
  // the frame a bare JACK client with Link puts it at.
  const std::int64_t fromNs = out.ToLinkNs(startNs);
  const std::int64_t toNs = std::max(out.ToLinkNs(untilNs), fromNs + 1);
  if (const double bpm = tempoAsked_.exchange(0.0); bpm > 0.0) session.SetTempo(bpm, fromNs);
  const TLinkCapture capture = session.Capture(fromNs, static_cast<double>(quantum));
  const TLinkTimeline timeline{capture.bpm, fromNs, capture.beat};
  const TLinkTransport transport{startStopSync_.load(), capture.playing, capture.playingSinceNs};
  const std::int64_t delay = std::clamp<std::int64_t>(delayNs, 0, kLongestDelayNs);
  beats_.Open(timeline, grid_, delay, transport, fromNs, toNs);
  TLinkBeats::TNote note;
  while (beats_.Next(note)) sink.LinkNote(out.FromLinkNs(note.timeNs), out);
  // When a clock thread must look again: the next note by this timeline, or sooner, for a change
  // a peer makes meanwhile.
  const double next = grid_.AtOrAfter(timeline.BeatAt(toNs - delay));
  const std::int64_t nextNs = out.FromLinkNs(timeline.TimeAt(next) + delay);
  nextDueNs_.store(std::clamp(nextNs, untilNs, untilNs + kFollowLookNs));
}

void TLinkSource::Lead(TLinkSession& session, std::int32_t dividerCode,
                       plat::RealtimeOutput& out) noexcept {
  const std::int32_t quantum = quantum_.load();
  (void)TLinkGrid::ForDivider(dividerCode, quantum, grid_);
  std::int64_t transportNs = 0;
  bool playing = false;
  const bool transport = TakeNew(transportSeq_, takenTransportSeq_, [&] {
    transportNs = transportNs_.load();
    playing = transportPlaying_.load();
  });
  std::int64_t clockNs = 0;
  double intervalNs = 0.0;
  bool barStart = false;
  const bool clock = TakeNew(clockSeq_, takenClockSeq_, [&] {
    clockNs = clockNs_.load();
    intervalNs = clockIntervalNs_.load();
    barStart = clockBarStart_.load();
  });
  const auto applyTransport = [&] {
    if (transport && startStopSync_.load()) session.SetPlaying(playing, out.ToLinkNs(transportNs));
  };
  // In the order they came: MIDI Start before the first beat clock after it, the clock's last
  // beat before its Stop.
  if (!clock || transportNs <= clockNs) applyTransport();
  if (clock) {
    const std::int64_t atNs = out.ToLinkNs(clockNs);
    const TLinkCapture capture = session.Capture(atNs, static_cast<double>(quantum));
    const TLinkForce force = LinkLeadForce(capture.beat, capture.bpm, grid_, intervalNs, barStart);
    session.Force(force.beat, force.bpm, atNs, static_cast<double>(quantum));
    if (transport && transportNs > clockNs) applyTransport();
  }
}
