// SPDX-License-Identifier: GPL-2.0-or-later
// The byte-stream parsers and the device names of the RtMidi backend, as pure units.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "platform/backends/common/DeviceNames.h"
#include "platform/backends/common/InputParser.h"
#include "platform/backends/common/OutputParser.h"

namespace {

using plat::BYTE;
using plat::DWORD;
using plat::MIDIHDR;
using plat::backends::InputParser;
using plat::backends::OutputParser;

std::string Hex(const BYTE* data, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    char piece[4];
    std::snprintf(piece, sizeof piece, i == 0 ? "%02X" : " %02X", data[i]);
    text += piece;
  }
  return text;
}

std::vector<BYTE> Bytes(const std::string& hex) {
  std::vector<BYTE> bytes;
  for (std::size_t i = 0; i + 1 < hex.size() + 1; i += 3) {
    bytes.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Buffers lent to an input parser, and what came out of it, as text: "S 7F4090" for a short
// message, "L F0 01 F7" / "E F0 01" for a buffer back as data / as error.
class InputRecorder : public InputParser::Sink {
 public:
  explicit InputRecorder(std::size_t bufferSize, std::size_t buffers = 0) : size_(bufferSize) {
    for (std::size_t i = 0; i < buffers; ++i) Add();
  }

  MIDIHDR* Add() {
    auto& block = blocks_.emplace_back(size_);
    auto& header = headers_.emplace_back();
    header.lpData = reinterpret_cast<char*>(block.data());
    header.dwBufferLength = static_cast<DWORD>(size_);
    header.dwFlags = plat::MHDR_PREPARED | plat::MHDR_INQUEUE;
    pending_.push_back(&header);
    return &header;
  }
  void LendAll(InputParser& parser) {
    for (MIDIHDR* header : pending_) parser.Lend(header);
    pending_.clear();
  }

  void Short(DWORD packed) override {
    char text[16];
    std::snprintf(text, sizeof text, "S %X", packed);
    out.emplace_back(text);
  }
  void Long(MIDIHDR* header, bool error) override {
    EXPECT_NE(header->dwFlags & plat::MHDR_DONE, 0u);
    EXPECT_EQ(header->dwFlags & plat::MHDR_INQUEUE, 0u);
    out.push_back(std::string(error ? "E" : "L") + (header->dwBytesRecorded > 0 ? " " : "") +
                  Hex(reinterpret_cast<const BYTE*>(header->lpData), header->dwBytesRecorded));
  }

  std::vector<std::string> out;

 private:
  std::size_t size_;
  std::deque<std::vector<BYTE>> blocks_;
  std::deque<MIDIHDR> headers_;
  std::vector<MIDIHDR*> pending_;
};

struct InputCase {
  const char* what;
  std::vector<std::string> chunks;
  std::vector<std::string> expected;
};

TEST(InputParserTest, StreamsBecomeShortMessagesAndFilledBuffers) {
  const InputCase cases[] = {
      {"note on", {"90 40 7F"}, {"S 7F4090"}},
      {"program change", {"C5 10"}, {"S 10C5"}},
      {"channel pressure", {"D0 22"}, {"S 22D0"}},
      {"song position", {"F2 01 02"}, {"S 201F2"}},
      {"song select", {"F3 05"}, {"S 5F3"}},
      {"tune request", {"F6"}, {"S F6"}},
      {"clock", {"F8"}, {"S F8"}},
      {"running status", {"90 40 7F 41 00"}, {"S 7F4090", "S 4190"}},
      {"message over chunks", {"90", "40", "7F"}, {"S 7F4090"}},
      {"stray data bytes", {"40 7F 90 40 7F F7"}, {"S 7F4090"}},
      {"system common clears running status", {"90 40 7F F6 41 00"}, {"S 7F4090", "S F6"}},
      {"sysex", {"F0 7D 01 F7"}, {"L F0 7D 01 F7"}},
      {"sysex over chunks", {"F0 7D", "01", "02 F7"}, {"L F0 7D 01 02 F7"}},
      {"clock inside sysex", {"F0 7D F8 01 F7"}, {"S F8", "L F0 7D 01 F7"}},
      {"real-time appended to a chunk", {"F0 7D 01 FE", "02 F7"}, {"S FE", "L F0 7D 01 02 F7"}},
      {"sysex cut by a note", {"F0 7D 01 90 40 7F"}, {"E F0 7D 01", "S 7F4090"}},
      {"sysex cut by a new sysex", {"F0 01 F0 02 F7"}, {"E F0 01", "L F0 02 F7"}},
      {"sysex then note in one chunk", {"F0 01 F7 90 40 7F"}, {"L F0 01 F7", "S 7F4090"}},
      {"sysex longer than a buffer",
       {"F0 01 02 03 04 05 06 07 08 09 0A F7"},
       {"L F0 01 02 03 04 05 06 07", "L 08 09 0A F7"}},
      {"sysex filling a buffer exactly",
       {"F0 01 02 03 04 05 06 F7"},
       {"L F0 01 02 03 04 05 06 F7"}},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.what);
    InputParser parser(64);
    InputRecorder recorder(8, 4);
    recorder.LendAll(parser);
    for (const std::string& chunk : c.chunks) {
      const auto bytes = Bytes(chunk);
      parser.Feed(bytes.data(), bytes.size(), recorder);
    }
    EXPECT_EQ(recorder.out, c.expected);
    EXPECT_EQ(parser.HeldBytes(), 0u);
  }
}

TEST(InputParserTest, MessageWaitsForBuffersAndWhatFollowsStaysBehindIt) {
  InputParser parser;
  InputRecorder recorder(4);
  recorder.Add();
  recorder.LendAll(parser);
  const auto bytes = Bytes("F0 01 02 03 04 05 06 07 08 09 F7 90 40 7F");
  parser.Feed(bytes.data(), bytes.size(), recorder);
  // One buffer: the first four bytes come back; the rest and the note wait.
  EXPECT_EQ(recorder.out, (std::vector<std::string>{"L F0 01 02 03"}));
  const auto clock = Bytes("F8");
  parser.Feed(clock.data(), clock.size(), recorder);
  EXPECT_EQ(recorder.out.back(), "S F8") << "real-time does not wait";
  recorder.Add();
  recorder.LendAll(parser);
  parser.Drain(recorder);
  EXPECT_EQ(recorder.out.back(), "L 04 05 06 07");
  recorder.Add();
  recorder.Add();
  recorder.LendAll(parser);
  parser.Drain(recorder);
  EXPECT_EQ(recorder.out, (std::vector<std::string>{"L F0 01 02 03", "S F8", "L 04 05 06 07",
                                                    "L 08 09 F7", "S 7F4090"}));
  EXPECT_EQ(parser.DroppedBytes(), 0u);
  EXPECT_EQ(parser.LentBuffers(), 1u);
}

TEST(InputParserTest, PastTheBoundBytesAreDroppedCountedAndTheBufferComesBackAsError) {
  InputParser parser(16);
  InputRecorder recorder(64);
  std::string sysex = "F0";
  for (int i = 0; i < 30; ++i) sysex += " 11";
  sysex += " F7";
  const auto bytes = Bytes(sysex);
  parser.Feed(bytes.data(), bytes.size(), recorder);
  EXPECT_TRUE(recorder.out.empty());
  // 15 bytes fit ahead of the room kept for the end mark; the other 17 of the sysex are gone.
  EXPECT_EQ(parser.DroppedBytes(), 17u);
  const auto note = Bytes("90 40 7F");
  parser.Feed(note.data(), note.size(), recorder);
  EXPECT_EQ(parser.DroppedBytes(), 20u) << "the hold is full: the note behind is lost too";
  recorder.Add();
  recorder.LendAll(parser);
  parser.Drain(recorder);
  ASSERT_EQ(recorder.out.size(), 1u);
  std::string expected = "E F0";
  for (int i = 0; i < 14; ++i) expected += " 11";
  EXPECT_EQ(recorder.out[0], expected);
  // Once the held bytes have gone out, input flows again.
  parser.Feed(note.data(), note.size(), recorder);
  EXPECT_EQ(recorder.out.back(), "S 7F4090");
}

// Found by fuzz_input_parser: a second sysex arriving while a dropped one fills the hold used
// to write its end mark over the first held byte, and the held stream came out as garbage
// (data bytes sent as short messages). Each lost sysex is now reported once, in order.
TEST(InputParserTest, SysexesArrivingWhileTheHoldIsFullEachEndAsAnError) {
  InputParser parser(6);
  InputRecorder recorder(8);
  const auto bytes = Bytes("F0 01 02 03 04 05 06 F7 F0 07 08 F7 F0 09 F7 90 40 7F");
  parser.Feed(bytes.data(), bytes.size(), recorder);
  EXPECT_TRUE(recorder.out.empty());
  for (int i = 0; i < 4; ++i) recorder.Add();
  recorder.LendAll(parser);
  parser.Drain(recorder);
  const std::vector<std::string> expected = {"E F0 01 02 03 04", "E", "E"};
  EXPECT_EQ(recorder.out, expected) << "the note behind the full hold is dropped";
  EXPECT_EQ(parser.HeldBytes(), 0u);
  // Then input flows again.
  const auto note = Bytes("90 40 7F");
  parser.Feed(note.data(), note.size(), recorder);
  EXPECT_EQ(recorder.out.back(), "S 7F4090");
}

TEST(InputParserTest, StopAndResetHandBuffersBack) {
  InputParser parser;
  InputRecorder recorder(8, 3);
  recorder.LendAll(parser);
  const auto bytes = Bytes("F0 01 02");
  parser.Feed(bytes.data(), bytes.size(), recorder);
  EXPECT_TRUE(recorder.out.empty());
  parser.Stop(recorder);
  EXPECT_EQ(recorder.out, (std::vector<std::string>{"L F0 01 02"}));
  EXPECT_EQ(parser.LentBuffers(), 2u);
  // After a stop, what was half received is forgotten.
  const auto rest = Bytes("03 F7 90 40 7F");
  parser.Feed(rest.data(), rest.size(), recorder);
  EXPECT_EQ(recorder.out.back(), "S 7F4090");
  parser.ReturnAll(recorder);
  EXPECT_EQ(recorder.out, (std::vector<std::string>{"L F0 01 02", "S 7F4090", "L", "L"}));
  EXPECT_EQ(parser.LentBuffers(), 0u);
}

// ---- output -------------------------------------------------------------------------------

class OutputRecorder : public OutputParser::Sink {
 public:
  void Send(const BYTE* data, std::size_t size) override { out.push_back(Hex(data, size)); }
  std::vector<std::string> out;
};

struct OutputCase {
  const char* what;
  std::vector<std::string> blocks;
  std::vector<std::string> expected;
  std::vector<bool> tooLong;  // per block; empty: all Ok
};

TEST(OutputParserTest, BlocksBecomeWholeMessages) {
  const OutputCase cases[] = {
      {"note", {"90 40 7F"}, {"90 40 7F"}, {}},
      {"several messages", {"C0 05 90 40 7F F8"}, {"C0 05", "90 40 7F", "F8"}, {}},
      {"running status", {"90 40 7F 41 00"}, {"90 40 7F", "90 41 00"}, {}},
      {"sysex whole", {"F0 01 02 F7"}, {"F0 01 02 F7"}, {}},
      {"sysex in pieces", {"F0 01", "02", "03 F7"}, {"F0 01 02 03 F7"}, {}},
      {"clock inside sysex goes out at once", {"F0 01 F8", "02 F7"}, {"F8", "F0 01 02 F7"}, {}},
      {"stray data dropped", {"01 02 90 40 7F 03"}, {"90 40 7F"}, {}},
      {"stray F7 dropped", {"F7 90 40 7F"}, {"90 40 7F"}, {}},
      {"cut sysex not sent", {"F0 01 02", "90 40 7F"}, {"90 40 7F"}, {}},
      {"sysex at the limit", {"F0 01 02 03 04 05 06 F7"}, {"F0 01 02 03 04 05 06 F7"}, {}},
      {"sysex over the limit", {"F0 01 02 03 04 05 06 07 F7 90 40 7F"}, {"90 40 7F"}, {true}},
      {"over the limit in the second piece",
       {"F0 01 02 03", "04 05 06 07", "08 F7", "90 40 7F"},
       {"90 40 7F"},
       {false, false, true, false}},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.what);
    OutputParser parser(8);
    OutputRecorder recorder;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      const auto bytes = Bytes(c.blocks[i]);
      const bool tooLong = i < c.tooLong.size() && c.tooLong[i];
      EXPECT_EQ(parser.Feed(bytes.data(), bytes.size(), recorder),
                tooLong ? OutputParser::Result::TooLong : OutputParser::Result::Ok)
          << "block " << i;
    }
    EXPECT_EQ(recorder.out, c.expected);
    EXPECT_FALSE(parser.InSysex());
  }
}

// ---- names --------------------------------------------------------------------------------

TEST(DeviceNamesTest, NamesAreWholeUniqueAndLeaveOutAlsaNumbers) {
  struct Case {
    const char* what;
    std::vector<std::string> ports;
    bool alsa;
    std::vector<std::string> expected;
  };
  constexpr std::size_t kMax = plat::MAXPNAMELEN - 1;
  // Bridges and a2j give names well over the 31 characters of old: they stay whole.
  const std::string longName = "a2j:Very Long USB MIDI Interface Name [28] (capture): port";
  const std::string tooLong = "peer:" + std::string(kMax, 'x');
  const Case cases[] = {
      {"short names kept",
       {"system:midi_capture_1", "peer:out"},
       false,
       {"system:midi_capture_1", "peer:out"}},
      {"long names whole",
       {longName + " 1", longName + " 2", longName + " 3"},
       false,
       {longName + " 1", longName + " 2", longName + " 3"}},
      {"a name over the caps' room cut, a cut one made unique",
       {tooLong + "1", tooLong + "2"},
       false,
       {tooLong.substr(0, kMax), tooLong.substr(0, kMax - 3) + " #2"}},
      {"alsa numbers left out",
       {"Synth:Synth MIDI 1 20:0", "Midi Through:Port-0 14:0"},
       true,
       {"Synth:Synth MIDI 1", "Midi Through:Port-0"}},
      {"alsa duplicates keep their numbers, all of them",
       {"Pad:Pad MIDI 1 24:0", "Synth:Synth MIDI 1 20:0", "Pad:Pad MIDI 1 28:0"},
       true,
       {"Pad:Pad MIDI 1 24:0", "Synth:Synth MIDI 1", "Pad:Pad MIDI 1 28:0"}},
      {"no character split",
       {std::string(kMax - 1, 'x') + "\xC3\xA9"},
       false,
       {std::string(kMax - 1, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto names = plat::backends::MakeDeviceNames(c.ports, c.alsa);
    EXPECT_EQ(names, c.expected);
    for (const auto& name : names) EXPECT_LE(name.size(), kMax);
  }
}

TEST(DeviceNamesTest, APortThatGoesNeverGivesItsNameToAnother) {
  // Every port of a list, then the list with each port gone in turn: a name that is in both
  // lists names the same port in both.
  const std::string longName = "PipeWire bridge: Some Long Device Name With Many Words (capture)";
  const struct {
    const char* what;
    std::vector<std::string> ports;
    bool alsa;
  } lists[] = {
      {"long JACK names", {longName + " 1", longName + " 2", longName + " 3", "peer:out"}, false},
      {"ALSA devices of one kind",
       {"Pad:Pad MIDI 1 24:0", "Pad:Pad MIDI 1 28:0", "Pad:Pad MIDI 1 32:0", "Synth:S 1 20:0"},
       true},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.what);
    const auto all = plat::backends::MakeDeviceNames(list.ports, list.alsa);
    for (std::size_t gone = 0; gone < list.ports.size(); ++gone) {
      std::vector<std::string> left = list.ports;
      left.erase(left.begin() + static_cast<long>(gone));
      const auto names = plat::backends::MakeDeviceNames(left, list.alsa);
      for (std::size_t i = 0; i < left.size(); ++i) {
        const auto was = std::find(all.begin(), all.end(), names[i]);
        if (was == all.end()) continue;  // a new name: found by no saved name
        EXPECT_EQ(list.ports[static_cast<std::size_t>(was - all.begin())], left[i])
            << "\"" << names[i] << "\" now names another port (" << list.ports[gone] << " gone)";
      }
    }
  }
}

}  // namespace
