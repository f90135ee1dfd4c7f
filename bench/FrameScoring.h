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

  void Add(const Figures& other) {
    values.insert(values.end(), other.values.begin(), other.values.end());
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
// from the Start on, up to the next Start. Each note is given to the beat whose due frame is
// nearest; a beat with none lost its note, one with more got its note doubled, and the note
// nearest its due frame gives the latency (note − clock).
inline Figures ScoreBeats(const std::vector<std::uint64_t>& clocks,
                          const std::vector<std::uint64_t>& notes, long expected,
                          std::size_t clocksPerBeat, const Troubles& troubles) {
  Figures f;
  std::vector<long> due;  // the due frame of each beat
  std::vector<std::uint64_t> beatClock;
  for (std::size_t k = 0; k < clocks.size(); k += clocksPerBeat) {
    beatClock.push_back(clocks[k]);
    due.push_back(static_cast<long>(clocks[k]) + expected);
  }
  if (due.empty()) {
    for (const std::uint64_t note : notes) {
      if (troubles.Near(note)) {
        ++f.apart;
      } else {
        ++f.doubled;  // a note where no beat was due
      }
    }
    return f;
  }
  std::vector<std::vector<std::uint64_t>> given(due.size());
  for (const std::uint64_t note : notes) {
    const auto frame = static_cast<long>(note);
    // The beats' due frames rise: the nearest is beside the first at or after the note.
    const auto after = std::lower_bound(due.begin(), due.end(), frame);
    std::size_t k = static_cast<std::size_t>(after - due.begin());
    if (k == due.size() || (k > 0 && frame - due[k - 1] <= *after - frame)) --k;
    given[k].push_back(note);
  }
  for (std::size_t k = 0; k < due.size(); ++k) {
    bool near = troubles.Near(beatClock[k]) || troubles.Near(static_cast<std::uint64_t>(due[k]));
    for (const std::uint64_t note : given[k]) near = near || troubles.Near(note);
    if (near) {
      ++f.apart;
      continue;
    }
    if (given[k].empty()) {
      ++f.lost;
      continue;
    }
    f.doubled += given[k].size() - 1;
    long best = static_cast<long>(given[k].front()) - due[k];
    for (const std::uint64_t note : given[k]) {
      const long off = static_cast<long>(note) - due[k];
      if (std::labs(off) < std::labs(best)) best = off;
    }
    f.values.push_back(best + expected);
  }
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
