// SPDX-License-Identifier: GPL-2.0-or-later
// How bench_jack_frames scores what its recorder stamped, in JACK's frames: the relay (each data
// note to its copy), the beat (each beat clock to its note) and the metronome (each note to the
// next). Pure functions of the stamps, so that the scoring itself is tested
// (tests/bench/FrameScoringTest.cpp) apart from any server.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace framescore {

// An event as a client stamped it: its frame and its first three bytes (status | data1 << 8 |
// data2 << 16).
struct Stamp {
  std::uint64_t frame;
  std::uint32_t message;
};

// Stretches of frames near a cycle the server missed or reported late: what lies there is
// counted apart, not scored.
class Troubles {
 public:
  explicit Troubles(std::uint64_t period) : period_(period) {}
  // A gap in a client's frame count: `first` is the first frame of the cycle after it. The two
  // cycles before it and the one it starts.
  void AddGap(std::uint64_t first) { Add(first, 2 * period_, period_); }
  // An xrun the server reported, at `frame` (the frame time when the notice came): the notice
  // follows the late cycle by up to a few cycles, so the three cycles before it and the one it
  // came in.
  void AddXrun(std::uint64_t frame) { Add(frame, 3 * period_, period_); }
  bool Near(std::uint64_t frame) const {
    for (const auto& [from, to] : spans_) {
      if (frame >= from && frame <= to) return true;
    }
    return false;
  }
  // Whether a trouble touches the frames from `first` to `last`.
  bool Within(std::uint64_t first, std::uint64_t last) const {
    for (const auto& [from, to] : spans_) {
      if (to >= first && from <= last) return true;
    }
    return false;
  }

 private:
  void Add(std::uint64_t at, std::uint64_t before, std::uint64_t after) {
    spans_.emplace_back(at > before ? at - before : 0, at + after);
  }
  std::uint64_t period_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans_;
};

// One path's figures: the values (latencies or intervals, frames) of what was scored in clean
// cycles, what lay near a trouble, and what went missing or came twice in clean cycles.
struct Figures {
  std::vector<long> values;
  std::size_t apart = 0;
  std::size_t lost = 0;
  std::size_t doubled = 0;
  std::size_t slips = 0;  // beat counts moved by a clock missed or read twice in an xrun

  void Add(const Figures& other) {
    values.insert(values.end(), other.values.begin(), other.values.end());
    slips += other.slips;
    apart += other.apart;
    lost += other.lost;
    doubled += other.doubled;
  }
  // True when there are values and every one lies within target ± tolerance.
  bool Within(long target, long tolerance) const {
    if (values.empty()) return false;
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return *low >= target - tolerance && *high <= target + tolerance;
  }
  long Spread() const {
    if (values.empty()) return 0;
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return *high - *low;
  }
};

// The relay: each data note sent matched to its copy by its bytes (each note sent is unique),
// the first copy at or after it; a second copy is a doubled note.
inline Figures ScoreRelay(const std::vector<Stamp>& sent, const std::vector<Stamp>& got,
                          const Troubles& troubles) {
  Figures f;
  std::vector<bool> used(got.size(), false);
  std::size_t from = 0;
  for (const Stamp& s : sent) {
    bool found = false;
    for (std::size_t i = from; i < got.size(); ++i) {
      if (used[i] || got[i].message != s.message || got[i].frame < s.frame) continue;
      used[i] = true;
      if (troubles.Near(s.frame) || troubles.Near(got[i].frame)) {
        ++f.apart;
      } else {
        f.values.push_back(static_cast<long>(got[i].frame - s.frame));
      }
      from = i + 1;
      found = true;
      break;
    }
    if (!found) {
      if (troubles.Near(s.frame)) {
        ++f.apart;
      } else {
        ++f.lost;
      }
    }
  }
  // Copies that matched no note sent, of a note that was sent: came twice.
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (used[i]) continue;
    const bool ours = std::any_of(sent.begin(), sent.end(),
                                  [&](const Stamp& s) { return s.message == got[i].message; });
    if (!ours) continue;
    if (troubles.Near(got[i].frame)) {
      ++f.apart;
    } else {
      ++f.doubled;
    }
  }
  return f;
}

// The beat: `clocks` are the frames of the clocks sent after a MIDI Start, so the 1st, the 25th,
// the 49th … (every `clocksPerBeat`th from the first) are beat clocks, each owing one note
// `expected` frames after it (0, or the delay's frames). `notes` are the beat notes received
// from the Start on, up to the next Start, in order. Each note is scored against the beat whose
// due frame is nearest: its latency is note − that beat's clock; a beat passed over got no note
// (lost), a note for a beat already scored came twice (doubled).
//
// A client that misses a cycle, or reads one twice, in an xrun misses or counts a clock twice,
// and from there on beats one clock off: its beat clock has moved. A note nearer another clock's
// due frame than its beat's, with a trouble since the note before, and the next note in the same
// count as it, is such a slip: counted in `slips` (and the note apart), and the beats after it
// are due from that clock on. Otherwise the note is scored as it lies, one clock or more off its
// beat: without a trouble the count cannot have moved, and a note whose next one keeps the old
// count was misplaced, not moved.
inline Figures ScoreBeats(const std::vector<std::uint64_t>& clocks,
                          const std::vector<std::uint64_t>& notes, long expected,
                          std::size_t clocksPerBeat, const Troubles& troubles) {
  Figures f;
  auto extra = [&](std::uint64_t note) {
    if (troubles.Near(note)) {
      ++f.apart;
    } else {
      ++f.doubled;
    }
  };
  if (clocks.empty()) {
    for (const std::uint64_t note : notes) extra(note);
    return f;
  }
  const std::size_t n = clocks.size();
  auto due = [&](std::size_t k) { return static_cast<long>(clocks[k]) + expected; };
  auto distance = [&](std::uint64_t note, std::size_t k) {
    return std::labs(static_cast<long>(note) - due(k));
  };
  // A beat that got no note: lost, or apart when it was due near a trouble.
  auto missed = [&](std::size_t k) {
    if (troubles.Near(clocks[k]) || troubles.Near(static_cast<std::uint64_t>(due(k)))) {
      ++f.apart;
    } else {
      ++f.lost;
    }
  };
  // The clock whose due frame lies nearest to each note.
  std::vector<std::size_t> nearestOf(notes.size(), 0);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    for (std::size_t j = 1; j < n; ++j) {
      if (distance(notes[i], j) < distance(notes[i], nearestOf[i])) nearestOf[i] = j;
    }
  }
  std::size_t next = 0;       // the next beat clock owed a note
  bool scoredBefore = false;  // whether a beat before `next` has its note
  std::uint64_t since = clocks.front();
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const std::uint64_t note = notes[i];
    const std::size_t nearest = nearestOf[i];
    // The nearest beat of the current count, from the one scored last on.
    const bool previous = scoredBefore && next >= clocksPerBeat;
    std::size_t beat = previous ? next - clocksPerBeat : next;
    while (beat + clocksPerBeat < n &&
           distance(note, beat + clocksPerBeat) < distance(note, beat)) {
      beat += clocksPerBeat;
    }
    const bool inPhase = (nearest % clocksPerBeat) == (next % clocksPerBeat);
    const bool kept =
        i + 1 < notes.size() && (nearestOf[i + 1] % clocksPerBeat) == (nearest % clocksPerBeat);
    if (!inPhase && kept && troubles.Within(since, note)) {
      // A slip: beats due before the new beat clock and not scored went with the trouble.
      for (std::size_t k = next; k + clocksPerBeat / 2 < nearest; k += clocksPerBeat) ++f.apart;
      ++f.slips;
      ++f.apart;
      next = nearest + clocksPerBeat;
      scoredBefore = true;
      since = note;
      continue;
    }
    since = note;
    if (beat >= next) {
      for (std::size_t k = next; k < beat; k += clocksPerBeat) missed(k);
      if (troubles.Near(clocks[beat]) || troubles.Near(static_cast<std::uint64_t>(due(beat))) ||
          troubles.Near(note)) {
        ++f.apart;
      } else {
        f.values.push_back(static_cast<long>(note) - static_cast<long>(clocks[beat]));
      }
      next = beat + clocksPerBeat;
      scoredBefore = true;
    } else {
      extra(note);  // for a beat already scored
    }
  }
  for (std::size_t k = next; k < n; k += clocksPerBeat) missed(k);
  return f;
}

// The metronome: the notes' frames in order, one owed every `interval` frames. Each distance
// between two notes is a value when it is about one interval; about n intervals is n − 1 notes
// lost (apart when one of them was due near a trouble), under half an interval a note doubled.
inline Figures ScoreIntervals(const std::vector<std::uint64_t>& notes, long interval,
                              const Troubles& troubles) {
  Figures f;
  for (std::size_t i = 1; i < notes.size(); ++i) {
    const long distance = static_cast<long>(notes[i] - notes[i - 1]);
    const long intervals = (distance + interval / 2) / interval;
    // Near a trouble: either note, or where a missing one was due.
    bool near = troubles.Near(notes[i - 1]) || troubles.Near(notes[i]);
    for (long k = 1; k < intervals && !near; ++k) {
      near = troubles.Near(notes[i - 1] + static_cast<std::uint64_t>(k * interval));
    }
    if (near) {
      ++f.apart;
      continue;
    }
    if (intervals == 0) {
      ++f.doubled;
    } else if (intervals > 1) {
      f.lost += static_cast<std::size_t>(intervals - 1);
    } else {
      f.values.push_back(distance);
    }
  }
  return f;
}

}  // namespace framescore
