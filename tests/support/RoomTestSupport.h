// SPDX-License-Identifier: GPL-2.0-or-later
// What the real-time room's tests stand it on: an output that catches what the room sends,
// with the due times, and notices that keep what the room told the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "midi/realtime/Notices.h"
#include "platform/MidiService.h"

namespace roomtest {

// Catches what the room sends: each message with its due time. `result` is what the next sends
// answer; `ahead` is how far the steady clock runs before the output's own.
class CatchingOutput final : public plat::RealtimeOutput {
 public:
  struct Sent {
    plat::HMIDIOUT handle;
    std::vector<plat::BYTE> bytes;
    std::int64_t dueNs;
    std::uint32_t Packed() const {
      std::uint32_t packed = 0;
      for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) packed |= bytes[i] << (8 * i);
      return packed;
    }
  };
  plat::MMRESULT Send(plat::HMIDIOUT handle, const plat::BYTE* data, std::size_t size,
                      std::int64_t dueNs) noexcept override {
    if (result == plat::MMSYSERR_NOERROR) {
      sent.push_back({handle, std::vector<plat::BYTE>(data, data + size), dueNs});
    }
    return result;
  }
  std::int64_t FromSteady(std::int64_t steadyNs) const noexcept override {
    return steadyNs - ahead;
  }
  std::int64_t ToLinkNs(std::int64_t ns) const noexcept override { return ns + linkAhead; }
  std::int64_t FromLinkNs(std::int64_t linkNs) const noexcept override {
    return linkNs - linkAhead;
  }
  std::vector<Sent> sent;
  plat::MMRESULT result = plat::MMSYSERR_NOERROR;
  std::int64_t ahead = 0;
  // How far Link's clock runs before the output's own.
  std::int64_t linkAhead = 0;
};

// Keeps every notice, in order (the tests call the room from their own thread only).
class KeptNotices final : public TRoomNotices {
 public:
  struct Failure {
    std::uint32_t code;
    bool isLong;
    bool operator==(const Failure&) const = default;
  };
  void SendFailed(std::uint32_t code, bool isLong) noexcept override {
    failures.push_back({code, isLong});
  }
  void MetronomeNoteSent(std::uint32_t intervalMs) noexcept override {
    metronomeNotes.push_back(intervalMs);
  }
  void TriggerTapped(std::uint32_t intervalMs, bool noteSent) noexcept override {
    taps.push_back({intervalMs, noteSent});
  }
  struct Tap {
    std::uint32_t intervalMs;
    bool noteSent;
    bool operator==(const Tap&) const = default;
  };
  std::vector<Failure> failures;
  std::vector<std::uint32_t> metronomeNotes;
  std::vector<Tap> taps;
};

// Counts the notices, from whatever thread the room runs on, without allocating (for the room
// in a JACK cycle, whose allocations the tests count).
class CountingNotices final : public TRoomNotices {
 public:
  void SendFailed(std::uint32_t code, bool isLong) noexcept override {
    lastFailure_.store(code | (isLong ? 0x100u : 0u));
    failures_.fetch_add(1);
  }
  void MetronomeNoteSent(std::uint32_t) noexcept override { metronomeNotes_.fetch_add(1); }
  void TriggerTapped(std::uint32_t, bool) noexcept override { taps_.fetch_add(1); }
  std::uint64_t Taps() const { return taps_.load(); }
  std::uint64_t Failures() const { return failures_.load(); }
  // The last failure's code, with 0x100 set for a sysex.
  std::uint32_t LastFailure() const { return lastFailure_.load(); }
  std::uint64_t MetronomeNotes() const { return metronomeNotes_.load(); }

 private:
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<std::uint32_t> lastFailure_{0};
  std::atomic<std::uint64_t> metronomeNotes_{0};
  std::atomic<std::uint64_t> taps_{0};
};

inline plat::HMIDIOUT FakeHandle() {
  return reinterpret_cast<plat::HMIDIOUT>(std::uintptr_t{0x4A01});
}

}  // namespace roomtest
