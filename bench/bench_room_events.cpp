// SPDX-License-Identifier: GPL-2.0-or-later
// The JACK cycle's work per input event, warm, without a server: what the cycle does with each
// event of a flooded data input beside what a bare pass-through client does with it.
//
// The events are bench/Flood.h's, ten times a cable, cut into cycles of 256 frames at 48 kHz,
// made before the run. Each is read as the cycle reads it:
//   room   the port's stream reader (the MIDI 1.0 rules), the RESYNC trigger's route, the relay,
//          the output's send (the due time to its frame, by the cycle's reckoning) into the
//          port's waiting queue, and at each cycle's end the queue's due messages in frame order,
//          each copied out as the server's event write copies it;
//   floor  each event copied out in the order it came, which is all a bare pass-through client
//          does with it beside the server's calls (the same in both, so left out of both).
// Run after run, the same events, so that both find everything in the cache: the figure is the
// instructions, not the misses of a cycle that comes a period after the last (bench_jack_cycle
// measures those, on a server).
//
// Usage: bench_room_events [--rounds=N]  (N runs of the events each, 9 by default)
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "bench/Flood.h"
#include "bench/Statistics.h"
#include "midi/realtime/BeatCore.h"
#include "midi/realtime/RelayRoute.h"
#include "midi/realtime/ResyncTrigger.h"
#include "platform/backends/jack/JackClock.h"
#include "platform/backends/jack/PendingQueue.h"
#include "platform/backends/jack/PortReader.h"
#include "support/RoomTestSupport.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 256;
constexpr std::uint32_t kSeconds = 10;
constexpr double kTargetNs = 50.0;

struct Event {
  std::uint32_t offset;
  std::uint8_t size;
  std::array<std::uint8_t, benchflood::TFlood::kLongest> bytes;
};
using Cycles = std::vector<std::vector<Event>>;

// Where the server's event write would copy each message: a buffer it goes round.
class Sink {
 public:
  void Write(const std::uint8_t* data, std::size_t size) noexcept {
    if (at_ + size > bytes_.size()) at_ = 0;
    std::memcpy(&bytes_[at_], data, size);
    at_ += size;
    ++count_;
  }
  std::uint64_t Count() const { return count_; }

 private:
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(1 << 16);
  std::size_t at_ = 0;
  std::uint64_t count_ = 0;
};

// The output as the cycle gives it to a handler: a send is held in the port's waiting queue at
// its due time's frame by the cycle's reckoning.
class CycleOutput final : public plat::RealtimeOutput {
 public:
  explicit CycleOutput(plat::jack::PendingQueue& queue) : queue_(queue) {}
  void Cycle(const plat::jack::CycleTimes& times) { times_ = &times; }
  std::int64_t FromSteady(std::int64_t ns) const noexcept override {
    return times_->FromSteady(ns);
  }
  std::int64_t ToLinkNs(std::int64_t ns) const noexcept override { return times_->ToLinkNs(ns); }
  std::int64_t FromLinkNs(std::int64_t ns) const noexcept override {
    return times_->FromLinkNs(ns);
  }
  plat::MMRESULT Send(plat::HMIDIOUT handle, const plat::BYTE* data, std::size_t size,
                      std::int64_t dueNs) noexcept override {
    if (handle == nullptr || size == 0) return plat::MMSYSERR_INVALHANDLE;
    return queue_.Hold(times_->FrameOf(dueNs), data, size) ? plat::MMSYSERR_NOERROR
                                                           : plat::MIDIERR_NOTREADY;
  }

 private:
  plat::jack::PendingQueue& queue_;
  const plat::jack::CycleTimes* times_ = nullptr;
};

struct NoOnward final : plat::jack::PortReader::Onward {
  // A relay nobody logs: nothing goes on to the delivery thread.
  bool Put(std::int64_t, std::uint32_t, const plat::BYTE*, std::size_t) noexcept override {
    return true;
  }
};

Cycles MakeFlood(std::size_t& events) {
  benchflood::TFlood flood(kRate, benchflood::kCableBytesPerSecond * benchflood::kTimesACable);
  flood.Start(1);
  Cycles cycles;
  events = 0;
  for (std::uint64_t first = 0; first < std::uint64_t{kRate} * kSeconds; first += kFrames) {
    std::vector<Event>& cycle = cycles.emplace_back();
    flood.Cycle(first, kFrames, [&](std::uint32_t offset, const std::uint8_t* data, std::size_t n) {
      Event& event = cycle.emplace_back();
      event.offset = offset;
      event.size = static_cast<std::uint8_t>(n);
      std::memcpy(event.bytes.data(), data, n);
      return true;
    });
    events += cycle.size();
  }
  return cycles;
}

// The room's road, as the window binds "data in 1" and the cycle reads it.
class Room {
 public:
  Room() : core_(&output_, notices_), relay_(&output_, notices_), route_(trigger_, core_, relay_) {}

  // One run of the events; the messages written.
  std::uint64_t Run(const Cycles& cycles, Sink& sink) {
    const std::uint64_t before = sink.Count();
    std::uint32_t first = 0;
    const std::int64_t nsPerFrame = 1'000'000'000 / kRate;
    for (const std::vector<Event>& cycle : cycles) {
      const std::int64_t firstNs = std::int64_t{first} * 1'000'000'000 / kRate + nsPerFrame;
      const plat::jack::CycleTimes times(first, firstNs, firstNs, kRate);
      out_.Cycle(times);
      for (const Event& event : cycle) {
        const std::int64_t timeNs = times.TimeOfOffset(event.offset);
        reader_.Read(event.bytes.data(), event.size, timeNs, times.ToSteady(timeNs), &route_, out_,
                     onward_);
      }
      queue_.TakeDue(first, kFrames, [&](std::uint32_t, const plat::BYTE* data, std::size_t size) {
        sink.Write(data, size);
        return true;
      });
      first += kFrames;
    }
    return sink.Count() - before;
  }

 private:
  std::atomic<plat::HMIDIOUT> output_{roomtest::FakeHandle()};
  roomtest::KeptNotices notices_;
  TBeatCore core_;
  TRelayRoute relay_;
  TResyncTrigger trigger_;
  TTriggerRoute route_;
  plat::jack::PendingQueue queue_{1024, std::size_t{1} << 17};
  CycleOutput out_{queue_};
  plat::jack::PortReader reader_;
  NoOnward onward_;
};

std::uint64_t Copy(const Cycles& cycles, Sink& sink) {
  const std::uint64_t before = sink.Count();
  for (const std::vector<Event>& cycle : cycles) {
    for (const Event& event : cycle) sink.Write(event.bytes.data(), event.size);
  }
  return sink.Count() - before;
}

template <typename Fn>
double NsPerEvent(std::size_t events, Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  const auto took = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(took).count() / static_cast<double>(events);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, 9) == "--rounds=") {
      rounds = std::max(1, std::atoi(arg.substr(9).data()));
    } else {
      std::fprintf(stderr, "usage: bench_room_events [--rounds=N]\n");
      return 2;
    }
  }
  std::size_t events = 0;
  const Cycles cycles = MakeFlood(events);
  Room room;
  Sink sink;
  std::vector<double> roomNs, floorNs;
  std::uint64_t relayed = 0;
  std::uint64_t copied = 0;
  for (int round = 0; round < rounds; ++round) {
    floorNs.push_back(NsPerEvent(events, [&] { copied = Copy(cycles, sink); }));
    roomNs.push_back(NsPerEvent(events, [&] { relayed = room.Run(cycles, sink); }));
  }
  std::printf(
      "bench_room_events: %zu flood events in %u s of %u-frame cycles (10 x a cable), %d rounds; "
      "the median round, ns an event\n",
      events, kSeconds, kFrames, rounds);
  std::printf("%-8s %10s %12s  %-28s %s\n", "road", "ns/event", "per round", "target", "result");
  std::printf("%-8s %10.1f %12llu  %-28s\n", "floor", beatbench::Median(floorNs),
              static_cast<unsigned long long>(copied), "");
  const double figure = beatbench::Median(roomNs);
  std::printf("%-8s %10.1f %12llu  %-28s %s\n", "room", figure,
              static_cast<unsigned long long>(relayed), "<= 50 ns",
              figure <= kTargetNs ? "PASS" : "FAIL");
  std::printf(
      "room / floor: %.1f x; relayed %llu of %zu (the timing clocks and active sensing "
      "stay)\n",
      figure / beatbench::Median(floorNs), static_cast<unsigned long long>(relayed), events);
  return figure <= kTargetNs ? 0 : 1;
}
