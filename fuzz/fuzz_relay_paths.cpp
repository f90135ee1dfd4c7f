// SPDX-License-Identifier: GPL-2.0-or-later
// The relay and the beat core on both of their roads, fed the same bytes: the JACK cycle's (the
// port's stream reader, each JACK event as it came) and the driver thread's (a device's input
// parser with the buffers its port lends, each message as the driver callback hands it on).
// Checked: both relays send the same messages in the same order, each one whole and well formed;
// both cores send the same beat notes and leave the same tags on the short messages.
//
// Input: a byte for the lent buffers' size, a byte for their count (its top bit: the buffers are
// not lent again, so that the window's side holds what it cannot hand over), then events, each a
// length byte and that many bytes (the last one cut by the input's end).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "midi/realtime/BeatCore.h"
#include "midi/realtime/RelayRoute.h"
#include "platform/MidiBytes.h"
#include "platform/backends/common/InputParser.h"
#include "platform/backends/jack/PortReader.h"
#include "support/RoomTestSupport.h"

const char* const kFuzzTarget = "relay paths";

namespace {

using plat::BYTE;
using Bytes = std::vector<BYTE>;

bool WellFormed(const Bytes& m) {
  if (m.empty() || !plat::IsStatus(m[0])) return false;
  if (m[0] == plat::kStatusSysex) {
    if (m.size() < 2 || m.size() > plat::kLongestSysex || m.back() != plat::kStatusSysexEnd) {
      return false;
    }
    for (std::size_t i = 1; i + 1 < m.size(); ++i) {
      if (plat::IsStatus(m[i])) return false;
    }
    return true;
  }
  if (plat::ShortMessageLength(m[0]) != m.size()) return false;
  for (std::size_t i = 1; i < m.size(); ++i) {
    if (plat::IsStatus(m[i])) return false;
  }
  return true;
}

// One road's room: a relay for a data input and a core for a clock input, each on its own
// input with the same bytes, and what they sent.
struct Room {
  std::atomic<plat::HMIDIOUT> output{roomtest::FakeHandle()};
  roomtest::KeptNotices notices;
  TRelayRoute relay{&output, notices};
  TBeatCore core{&output, notices};
  roomtest::CatchingOutput relayed, beats;
  std::vector<std::uint32_t> shortTags;  // the core's tags on its short messages, in order

  Room() { core.SetDividerCode(5); }
  void Data(const BYTE* data, std::size_t size) { relay.OnMessage(data, size, 0, relayed); }
  std::uint32_t Clock(const BYTE* data, std::size_t size) {
    const std::uint32_t tag = core.OnMessage(data, size, 0, beats);
    if (plat::IsStatus(data[0]) && data[0] != plat::kStatusSysex &&
        data[0] != plat::kStatusSysexEnd) {
      shortTags.push_back(tag);
    }
    return tag;
  }
};

// The JACK cycle's road: each event through the port's reader, as the cycle reads it.
struct CycleRoad final : plat::jack::PortReader::Onward {
  Room room;
  plat::jack::PortReader dataPort, clockPort;
  bool Put(std::int64_t, std::uint32_t, const BYTE*, std::size_t) noexcept override { return true; }
  void Feed(const Bytes& event) {
    dataPort.Read(event.data(), event.size(), 0, 0, &room.relay, room.relayed, *this);
    // The core's tags are its OnMessage results: read them as the room keeps them.
    struct Tags final : plat::RealtimeInput {
      Room& room;
      explicit Tags(Room& r) : room(r) {}
      std::uint32_t OnMessage(const BYTE* data, std::size_t size, std::int64_t,
                              plat::RealtimeOutput&) noexcept override {
        room.Clock(data, size);
        return 0;
      }
    } tags(room);
    clockPort.Read(event.data(), event.size(), 0, 0, &tags, room.beats, *this);
  }
};

// The driver thread's road: a device's parser with the buffers its port lends, few and small
// as the input's first bytes say, lent again when the window has taken them (here at once, or
// not before the end). The room decides as the parser reads the stream (Read), before any
// buffer, as the devices have it decide; the window's short messages must come back with the
// tags the room gave them, the held ones too.
struct DriverRoad final : plat::backends::InputParser::Sink {
  Room room;
  bool clock = false;  // which input the parser being fed stands for
  bool lendAgain = true;
  plat::backends::InputParser dataParser, clockParser;
  std::vector<std::vector<char>> blocks;
  std::vector<plat::MIDIHDR> headers;
  // The clock input's short messages as read, with their tags, by kind: real-time ones go out
  // ahead of held ones.
  std::deque<std::pair<plat::DWORD, std::uint32_t>> readRealTime, readOther;

  DriverRoad(std::size_t bufferSize, std::size_t buffers, bool lend)
      : lendAgain(lend), blocks(2 * buffers, std::vector<char>(bufferSize)), headers(2 * buffers) {
    for (std::size_t i = 0; i < headers.size(); ++i) {
      headers[i].lpData = blocks[i].data();
      headers[i].dwBufferLength = static_cast<plat::DWORD>(bufferSize);
      (i < buffers ? dataParser : clockParser).Lend(&headers[i]);
    }
  }
  std::uint32_t Read(const BYTE* data, std::size_t size) override {
    if (!clock) {
      room.Data(data, size);
      return 0;
    }
    const std::uint32_t tag = room.Clock(data, size);
    if (plat::IsStatus(data[0]) && data[0] != plat::kStatusSysex &&
        data[0] != plat::kStatusSysexEnd) {
      plat::DWORD packed = 0;
      for (std::size_t i = 0; i < size; ++i) packed |= plat::DWORD{data[i]} << (8 * i);
      (plat::IsRealTime(data[0]) ? readRealTime : readOther).emplace_back(packed, tag);
    }
    return tag;
  }
  void Short(plat::DWORD packed, std::uint32_t tag) override {
    if (!clock) return;
    auto& read = plat::IsRealTime(static_cast<BYTE>(packed & 0xFF)) ? readRealTime : readOther;
    // A message that found the hold full never comes out: its tag goes with it.
    while (!read.empty() && read.front().first != packed) read.pop_front();
    Check(!read.empty() && read.front().second == tag, "a short message came with another tag");
    read.pop_front();
  }
  void Long(plat::MIDIHDR* header, bool /*error*/) override {
    header->dwBytesRecorded = 0;
    if (lendAgain) (clock ? clockParser : dataParser).Lend(header);
  }
  void Feed(const Bytes& event) {
    clock = false;
    dataParser.Feed(event.data(), event.size(), *this);
    clock = true;
    clockParser.Feed(event.data(), event.size(), *this);
  }
};

std::vector<Bytes> Messages(const roomtest::CatchingOutput& out) {
  std::vector<Bytes> messages;
  for (const auto& sent : out.sent) messages.push_back(sent.bytes);
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t bufferSize = 2 + data[0];
  const std::size_t buffers = 1 + data[1] % 10;
  const bool lendAgain = (data[1] & 0x80) == 0;
  std::vector<Bytes> events;
  for (std::size_t at = 2; at < size;) {
    const std::size_t length = data[at++];
    const std::size_t end = at + length < size ? at + length : size;
    if (end > at) events.emplace_back(data + at, data + end);
    at = end;
  }
  CycleRoad cycle;
  DriverRoad driver(bufferSize, buffers, lendAgain);
  for (const Bytes& event : events) {
    cycle.Feed(event);
    driver.Feed(event);
  }
  const auto cycleRelayed = Messages(cycle.room.relayed);
  for (const Bytes& m : cycleRelayed) Check(WellFormed(m), "the relay sent an ill-formed message");
  Check(cycleRelayed == Messages(driver.room.relayed),
        "the two roads' relays sent different messages");
  Check(Messages(cycle.room.beats) == Messages(driver.room.beats),
        "the two roads' cores sent different beat notes");
  Check(cycle.room.shortTags == driver.room.shortTags, "the two roads' cores left different tags");
  Check(cycle.room.notices.failures == driver.room.notices.failures,
        "the two roads reported different failures");
  return 0;
}
