// SPDX-License-Identifier: GPL-2.0-or-later
// The byte-stream parsers, the drop report and the device names of the backends, as pure units.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "platform/backends/common/BackendHelpers.h"
#include "platform/backends/common/DeviceNames.h"
#include "platform/backends/common/InputParser.h"
#include "platform/backends/common/OutputParser.h"
#include "support/AllocationCounter.h"

namespace {

using plat::BYTE;
using plat::DWORD;
using plat::MIDIHDR;
using plat::backends::InputParser;
using plat::backends::MidiStreamReader;
using plat::backends::OutputParser;
using plat::backends::StreamDrops;

// Two upper-case digits a byte with one space between, so 90 40 7F gives "90 40 7F" and a size of
// 0 gives an empty string. Bytes reads the same form back.
std::string Hex(const BYTE* data, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    // Room for the longest piece, a space and two digits, with its closing zero.
    char piece[4];
    std::snprintf(piece, sizeof piece, i == 0 ? "%02X" : " %02X", data[i]);
    text += piece;
  }
  return text;
}

// Takes two digits at every third character, so the text must have exactly one character between
// bytes. Text that is not hex makes std::stoul throw, which fails the test.
std::vector<BYTE> Bytes(const std::string& hex) {
  std::vector<BYTE> bytes;
  // The bound amounts to i < hex.size(): "90 40 7F" has 8 characters, so i is 0, 3 and 6, and
  // empty text gives no bytes.
  for (std::size_t i = 0; i + 1 < hex.size() + 1; i += 3) {
    bytes.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// ---- the stream reader ----------------------------------------------------------------------

// What a reader gave, as text: "M 90 40 7F" a message, "P F0 7D" a sysex piece, "X" a cut.
class ReaderRecorder : public MidiStreamReader::Sink {
 public:
  // A message must come whole, a status with at most two data bytes, so running status has to be
  // expanded before it gets here. The size is checked in every case that uses this recorder.
  void Message(const BYTE* data, std::size_t size) override {
    EXPECT_TRUE(size >= 1 && size <= 3) << size;
    out.push_back("M " + Hex(data, size));
  }
  // A piece is written as it was given, so the expected texts also fix where the reader splits a
  // sysex, not just its bytes.
  void SysexPiece(const BYTE* data, std::size_t size) override {
    EXPECT_GT(size, 0u);
    out.push_back("P " + Hex(data, size));
  }
  void SysexCut() override { out.emplace_back("X"); }
  std::vector<std::string> out;
};

// n bytes of hex text, "01 02 ...", data bytes only.
std::string DataHex(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    char piece[4];
    // The mask keeps each byte under 0x80, so none is a status. The values run 01, 08, 0F and on,
    // and as 7 and 128 share no factor they repeat only after 128 bytes: a piece lost or moved
    // inside a long sysex shows in the text.
    std::snprintf(piece, sizeof piece, i == 0 ? "%02X" : " %02X",
                  static_cast<unsigned>((i * 7 + 1) & 0x7F));
    text += piece;
  }
  return text;
}

// One stream with all it must give, in order across its chunks. Drops left as {} means that every
// count must stay 0, so a case also fails on a drop it does not name.
struct ReaderCase {
  const char* what;
  std::vector<std::string> chunks;  // each one Feed; "reset" a Reset
  std::vector<std::string> expected;
  StreamDrops drops;  // stray bytes, messages cut, lone F7s, sysexes cut
};

TEST(MidiStreamReaderTest, ReadsTheStreamAsACableWouldCarryIt) {
  const std::string blob = DataHex(598);  // with F0 and F7: 600 bytes
  // The counts stand in the order stray, cut messages, lone F7s, cut sysexes. In "lone F7 cuts a
  // message and ends running status", 41 starts a second note by running status, F7 cuts it (one
  // cut message) and is itself alone (one lone F7), and 00 then has no status to belong to (one
  // stray byte): {1, 1, 1, 0}.
  const ReaderCase cases[] = {
      {"note on", {"90 40 7F"}, {"M 90 40 7F"}, {}},
      {"program change and running status", {"C0 05 06"}, {"M C0 05", "M C0 06"}, {}},
      {"running status expanded", {"90 40 7F 41 00"}, {"M 90 40 7F", "M 90 41 00"}, {}},
      {"message split across feeds", {"90", "40", "7F"}, {"M 90 40 7F"}, {}},
      {"running status across a real-time byte",
       {"90 40 7F 41 F8 00"},
       {"M 90 40 7F", "M F8", "M 90 41 00"},
       {}},
      {"real-time inside a message, across feeds",
       {"B0 07", "FE", "64"},
       {"M FE", "M B0 07 64"},
       {}},
      {"song position and song select", {"F2 01 02 F3 05"}, {"M F2 01 02", "M F3 05"}, {}},
      {"stray data bytes", {"40 7F 90 40 7F"}, {"M 90 40 7F"}, {2, 0, 0, 0}},
      {"data after a system common message is stray",
       {"90 40 7F F6 41 00"},
       {"M 90 40 7F", "M F6"},
       {2, 0, 0, 0}},
      {"message cut short by a status", {"93 0C 80 40 00"}, {"M 80 40 00"}, {0, 1, 0, 0}},
      {"statuses in a row", {"90 80 B0 07 64"}, {"M B0 07 64"}, {0, 2, 0, 0}},
      {"running-status message cut short",
       {"90 40 7F 41 C0 05"},
       {"M 90 40 7F", "M C0 05"},
       {0, 1, 0, 0}},
      {"lone F7", {"F7 90 40 7F"}, {"M 90 40 7F"}, {0, 0, 1, 0}},
      {"lone F7 cuts a message and ends running status",
       {"90 40 7F 41 F7 00"},
       {"M 90 40 7F"},
       {1, 1, 1, 0}},
      {"sysex", {"F0 7D 01 F7"}, {"P F0 7D 01 F7"}, {}},
      {"sysex across feeds", {"F0 7D", "01", "02 F7"}, {"P F0 7D", "P 01", "P 02 F7"}, {}},
      {"real-time inside a sysex splits its piece",
       {"F0 7D F8 01 F7"},
       {"P F0 7D", "M F8", "P 01 F7"},
       {}},
      {"real-time at a piece's edges",
       {"F0 F8", "FE 01 F7 FC"},
       {"P F0", "M F8", "M FE", "P 01 F7", "M FC"},
       {}},
      {"sysex then a note in one feed", {"F0 01 F7 90 40 7F"}, {"P F0 01 F7", "M 90 40 7F"}, {}},
      {"data after a sysex is stray", {"F0 01 F7 02"}, {"P F0 01 F7"}, {1, 0, 0, 0}},
      {"sysex cut by a note",
       {"F0 7D 01 90 40 7F"},
       {"P F0 7D 01", "X", "M 90 40 7F"},
       {0, 0, 0, 1}},
      {"F0 inside a sysex", {"F0 01 F0 02 F7"}, {"P F0 01", "X", "P F0 02 F7"}, {0, 0, 0, 1}},
      {"sysex cut at the start of a feed",
       {"F0 01 02", "F6 03"},
       {"P F0 01 02", "X", "M F6"},
       {1, 0, 0, 1}},
      {"sysex cut by an undefined system common status",
       {"F0 01 F4 F5"},
       {"P F0 01", "X", "M F4", "M F5"},
       {0, 0, 0, 1}},
      {"F4, F5, F9, FD are single bytes", {"F4 F5 F9 FD"}, {"M F4", "M F5", "M F9", "M FD"}, {}},
      {"F9 and FD are real-time, F5 ends running status",
       {"90 40 F9 7F 41 FD 00 F5 42 01"},
       {"M F9", "M 90 40 7F", "M FD", "M 90 41 00", "M F5"},
       {2, 0, 0, 0}},
      {"F9 and FD inside a sysex",
       {"F0 01 F9 02 FD F7"},
       {"P F0 01", "M F9", "P 02", "M FD", "P F7"},
       {}},
      {"600-byte sysex in one feed", {"F0 " + blob + " F7"}, {"P F0 " + blob + " F7"}, {}},
      {"600-byte sysex never ended, cut",
       {"F0 " + blob + " 01", "90 40 7F"},
       {"P F0 " + blob + " 01", "X", "M 90 40 7F"},
       {0, 0, 0, 1}},
      {"600 stray bytes", {DataHex(600), "F8"}, {"M F8"}, {600, 0, 0, 0}},
      {"reset forgets a message, with no count", {"90 40", "reset", "7F"}, {}, {1, 0, 0, 0}},
      {"reset forgets running status",
       {"90 40 7F", "reset", "41 00"},
       {"M 90 40 7F"},
       {2, 0, 0, 0}},
      {"reset forgets a sysex, with no cut",
       {"F0 01", "reset", "02 F7"},
       {"P F0 01"},
       {1, 0, 1, 0}},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A reader for each case, as running status, an open sysex and the counts all last from one
    // Feed to the next and would leak into the following case.
    MidiStreamReader reader;
    ReaderRecorder recorder;
    for (const std::string& chunk : c.chunks) {
      // Must be caught before Bytes, which would throw on a word that is not hex.
      if (chunk == "reset") {
        reader.Reset();
        continue;
      }
      const auto bytes = Bytes(chunk);
      reader.Feed(bytes.data(), bytes.size(), recorder);
    }
    EXPECT_EQ(recorder.out, c.expected);
    const StreamDrops drops = reader.Drops();
    // Compared one by one, so that a failure names the cause that was miscounted.
    EXPECT_EQ(drops.strayBytes, c.drops.strayBytes);
    EXPECT_EQ(drops.cutMessages, c.drops.cutMessages);
    EXPECT_EQ(drops.loneSysexEnds, c.drops.loneSysexEnds);
    EXPECT_EQ(drops.cutSysexes, c.drops.cutSysexes);
  }
}

// It runs in the JACK cycle: no allocation, whatever the stream; its counts are read from
// another thread meanwhile (ThreadSanitizer checks that read).
TEST(MidiStreamReaderTest, NeverAllocatesAndItsCountsAreReadWhileItReads) {
  // The sink only adds numbers. It runs on the thread whose allocations are counted, so one that
  // built strings, as ReaderRecorder does, would spoil the count.
  class Counting : public MidiStreamReader::Sink {
   public:
    void Message(const BYTE*, std::size_t) override { ++given; }
    void SysexPiece(const BYTE*, std::size_t size) override { given += size; }
    void SysexCut() override { ++given; }
    // Not atomic: the feeder thread alone writes it, and it is read only after the join.
    std::size_t given = 0;
  } sink;
  std::vector<BYTE> stream;
  for (int round = 0; round < 20; ++round) {
    // As 37 is odd, b * 37 takes each of the 256 byte values once a round, and adding round shifts
    // where the run starts, so statuses and data meet in a mixed order.
    for (int b = 0; b < 256; ++b) stream.push_back(static_cast<BYTE>(b * 37 + round));
    // This sysex gets no F7. The next round's first bytes add to it until a status cuts it: in
    // round 1 they are 01 26 4B 70, then 95 ends it. Only the last round's sysex is still open
    // when the stream stops.
    stream.push_back(0xF0);
    stream.insert(stream.end(), 600, 0x11);
  }
  MidiStreamReader reader;
  std::atomic<bool> done{false};
  // Written by the feeder and read after the join, which orders the two, so it needs no atomic.
  std::size_t allocations = 0;
  std::thread feeder([&] {
    // Made inside the thread, after the stream is built, and read there before the thread ends, so
    // that it covers the Feed calls and not the setup.
    const testsupport::ThreadAllocationCounter counter;
    // Steps of 7 bytes split messages and sysexes across feeds. The stream is 20 * 857 = 17140
    // bytes, so the last feed has only 4, which is what the min is for.
    for (std::size_t at = 0; at < stream.size(); at += 7) {
      reader.Feed(stream.data() + at, std::min<std::size_t>(7, stream.size() - at), sink);
    }
    allocations = counter.Count();
    done.store(true);
  });
  std::uint64_t seen = 0;
  // Reads the counts as often as it can while the feeder runs. If the feeder ends first the loop
  // may not run at all, and then only the checks after the join count.
  while (!done.load()) {
    const StreamDrops drops = reader.Drops();
    const std::uint64_t total =
        drops.strayBytes + drops.cutMessages + drops.loneSysexEnds + drops.cutSysexes;
    // Each count may only grow, so their sum must never be less than one seen earlier.
    EXPECT_GE(total, seen) << "a count went back";
    seen = total;
  }
  feeder.join();
  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(sink.given, 0u);
  // The stream has to have dropped something, or the reads above would have watched counts that
  // stay at 0.
  EXPECT_TRUE(reader.Drops().Any());
}

// ---- the buffer-lending parser ----------------------------------------------------------------

// Buffers lent to an input parser, and what came out of it, as text: "S 7F4090" for a short
// message, "L F0 01 F7" / "E F0 01" for a buffer back as data / as error.
class InputRecorder : public InputParser::Sink {
 public:
  // The buffers made here are not lent yet: the parser has none until LendAll is called.
  explicit InputRecorder(std::size_t bufferSize, std::size_t buffers = 0) : size_(bufferSize) {
    for (std::size_t i = 0; i < buffers; ++i) Add();
  }

  // Makes a buffer and its header and puts the header in the queue for the next LendAll. The
  // recorder owns both, so it must outlive the parser's use of them.
  MIDIHDR* Add() {
    auto& block = blocks_.emplace_back(size_);
    auto& header = headers_.emplace_back();
    header.lpData = reinterpret_cast<char*>(block.data());
    header.dwBufferLength = static_cast<DWORD>(size_);
    // Marked as queued before it is lent, so that Long can check that the parser took INQUEUE off
    // and put DONE on before giving the buffer back.
    header.dwFlags = plat::MHDR_PREPARED | plat::MHDR_INQUEUE;
    pending_.push_back(&header);
    return &header;
  }
  // Lends in the order of Add and empties the list, so a later call lends only what was added
  // since. Lend takes no sink and so gives nothing out itself: held input needs a Drain after it.
  void LendAll(InputParser& parser) {
    for (MIDIHDR* header : pending_) parser.Lend(header);
    pending_.clear();
  }

  // The first byte is the lowest, so 90 40 7F is 7F4090. %X leaves out leading zeros: 90 41 00
  // reads "4190" and F2 01 02 reads "201F2".
  void Short(DWORD packed, std::uint32_t /*tag*/) override {
    char text[16];
    std::snprintf(text, sizeof text, "S %X", packed);
    out.emplace_back(text);
  }
  // The letter stands alone when the buffer comes back with nothing recorded, so "L" is an empty
  // buffer and "E" an error with no bytes.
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
  // A deque, as adding at its end does not move the headers already there. The parser and pending_
  // hold pointers to them, which a growing vector would leave dangling.
  std::deque<MIDIHDR> headers_;
  std::vector<MIDIHDR*> pending_;
};

struct InputCase {
  const char* what;
  std::vector<std::string> chunks;
  std::vector<std::string> expected;
};

// Only a sysex takes a buffer. The 12-byte one fills the first buffer with 8 bytes and ends in a
// second with 4. The one of exactly 8 comes back in one buffer, with no empty one after it.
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
    // The number bounds the bytes held while no buffer is free. Four buffers are enough for every
    // case here, so nothing should be left in the hold at the end.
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
  // The sysex is 11 bytes and the buffers take 4, so it needs three: 4, 4 and 3. With one lent, 7
  // of its bytes are held and the note's 3 behind them.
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
  // Two buffers, though the sysex needs just one more for 08 09 F7. The note needs none, only its
  // turn, so one buffer is still lent at the end.
  recorder.Add();
  recorder.Add();
  recorder.LendAll(parser);
  parser.Drain(recorder);
  EXPECT_EQ(recorder.out, (std::vector<std::string>{"L F0 01 02 03", "S F8", "L 04 05 06 07",
                                                    "L 08 09 F7", "S 7F4090"}));
  EXPECT_EQ(parser.HoldDroppedBytes(), 0u);
  EXPECT_EQ(parser.LentBuffers(), 1u);
}

TEST(InputParserTest, PastTheBoundBytesAreDroppedCountedAndTheBufferComesBackAsError) {
  InputParser parser(16);
  InputRecorder recorder(64);
  // F0, thirty data bytes and F7: 32 bytes against a hold of 16, with no buffer lent.
  std::string sysex = "F0";
  for (int i = 0; i < 30; ++i) sysex += " 11";
  sysex += " F7";
  const auto bytes = Bytes(sysex);
  parser.Feed(bytes.data(), bytes.size(), recorder);
  EXPECT_TRUE(recorder.out.empty());
  // 15 bytes fit ahead of the room kept for the end mark; the other 17 of the sysex are gone.
  EXPECT_EQ(parser.HoldDroppedBytes(), 17u);
  const auto note = Bytes("90 40 7F");
  parser.Feed(note.data(), note.size(), recorder);
  EXPECT_EQ(parser.HoldDroppedBytes(), 20u) << "the hold is full: the note behind is lost too";
  // What the hold loses is counted apart from what the stream's own faults lose, so a full hold
  // must leave these counts at 0.
  EXPECT_EQ(parser.StreamDropped(), StreamDrops{}) << "the stream itself was well formed";
  // The buffer has room for all 64 bytes, so the error mark comes from the bytes lost in the hold
  // and not from the buffer's size.
  recorder.Add();
  recorder.LendAll(parser);
  parser.Drain(recorder);
  ASSERT_EQ(recorder.out.size(), 1u);
  std::string expected = "E F0";
  // The 15 bytes held are F0 and fourteen of the data bytes.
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
  // A hold of 6 keeps F0 01 02 03 04 and the room for the end mark. The two sysexes after it find
  // no room for any byte, so each comes back as an error with nothing recorded.
  InputParser parser(6);
  InputRecorder recorder(8);
  const auto bytes = Bytes("F0 01 02 03 04 05 06 F7 F0 07 08 F7 F0 09 F7 90 40 7F");
  parser.Feed(bytes.data(), bytes.size(), recorder);
  EXPECT_TRUE(recorder.out.empty());
  // One more than the three errors need, so a missing buffer cannot be why an end is not reported.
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
  // The buffer being filled comes back as data, not as an error, with the three bytes it has. The
  // two untouched ones stay lent until ReturnAll.
  parser.Stop(recorder);
  EXPECT_EQ(recorder.out, (std::vector<std::string>{"L F0 01 02"}));
  EXPECT_EQ(parser.LentBuffers(), 2u);
  // After a stop, what was half received is forgotten.
  const auto rest = Bytes("03 F7 90 40 7F");
  parser.Feed(rest.data(), rest.size(), recorder);
  EXPECT_EQ(recorder.out.back(), "S 7F4090");
  // Unlike Stop, this gives back every buffer still lent; nothing was recorded in these two.
  parser.ReturnAll(recorder);
  EXPECT_EQ(recorder.out, (std::vector<std::string>{"L F0 01 02", "S 7F4090", "L", "L"}));
  EXPECT_EQ(parser.LentBuffers(), 0u);
}

TEST(InputParserTest, CountsWhatTheStreamDropsByCause) {
  InputParser parser(64);
  InputRecorder recorder(8, 2);
  recorder.LendAll(parser);
  // A stray byte, a note cut short, a lone F7, a sysex cut by a note.
  const auto bytes = Bytes("40 93 0C 80 40 00 F7 F0 01 02 90 40 7F");
  parser.Feed(bytes.data(), bytes.size(), recorder);
  // "S 4080" is 80 40 00, whose zero last byte does not show. Neither the cut note nor the lone F7
  // gives any output, while the cut sysex gives its buffer back as an error.
  EXPECT_EQ(recorder.out, (std::vector<std::string>{"S 4080", "E F0 01 02", "S 7F4090"}));
  EXPECT_EQ(parser.StreamDropped(), (StreamDrops{1, 1, 1, 1}));
  EXPECT_EQ(parser.HoldDroppedBytes(), 0u);
  // A stop forgets what was under way without counting it, and keeps the counts.
  const auto cut = Bytes("90 40");
  parser.Feed(cut.data(), cut.size(), recorder);
  parser.Stop(recorder);
  EXPECT_EQ(parser.StreamDropped(), (StreamDrops{1, 1, 1, 1}));
}

// ---- the drop report ----------------------------------------------------------------------

TEST(DropReportTest, NamesEachCauseThatDroppedSomethingWithItsCount) {
  // The text names ring, hold and hand-over before the stream's causes, which is not the order of
  // the fields. The last two cases use different numbers, so a count put with the wrong cause
  // shows, as do plurals; with nothing dropped the text is empty.
  const struct {
    const char* what;
    plat::InputDrops drops;
    std::string expected;
  } cases[] = {
      {"nothing dropped", {}, ""},
      {"one of each",
       {{1, 1, 1, 1}, 1, 1, 1},
       "input dropped before it reached the ports: 1 event (the hand-over ring was full), "
       "1 byte (a device's hold was full), 1 byte (a device's hand-over was full), "
       "1 stray data byte (no status), 1 message cut short by a status byte, "
       "1 F7 with no sysex open, 1 sysex cut by a status byte"},
      {"only the causes that dropped",
       {.stream = {.strayBytes = 600, .cutSysexes = 2}, .holdBytes = 16000},
       "input dropped before it reached the ports: 16000 bytes (a device's hold was full), "
       "600 stray data bytes (no status), 2 sysexes cut by a status byte"},
      {"many of the rest",
       {.stream = {.cutMessages = 3, .loneSysexEnds = 4}, .handOverBytes = 5, .ringEvents = 6},
       "input dropped before it reached the ports: 6 events (the hand-over ring was full), "
       "5 bytes (a device's hand-over was full), 3 messages cut short by a status byte, "
       "4 F7s with no sysex open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plat::DropReportText(c.drops), c.expected);
  }
}

// ---- output -------------------------------------------------------------------------------

class OutputRecorder : public OutputParser::Sink {
 public:
  // One entry for each call, so a sysex sent in two parts would show as two entries and fail.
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
  // A sysex goes out only once its F7 has come, so a clock inside it is sent first. In the last
  // case the first two blocks make exactly 8 bytes, which still fit, and 08 is the ninth, so the
  // third block is the one that reports TooLong.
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
    // The limit counts the whole sysex with F0 and F7: six data bytes make 8 and pass, seven make
    // 9 and do not.
    OutputParser parser(8);
    OutputRecorder recorder;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      const auto bytes = Bytes(c.blocks[i]);
      // Blocks past the end of the list are expected to be Ok, which covers stray bytes and cut
      // sysexes too: those are dropped without a TooLong.
      const bool tooLong = i < c.tooLong.size() && c.tooLong[i];
      EXPECT_EQ(parser.Feed(bytes.data(), bytes.size(), recorder),
                tooLong ? OutputParser::Result::TooLong : OutputParser::Result::Ok)
          << "block " << i;
    }
    EXPECT_EQ(recorder.out, c.expected);
    // Every case ends outside a sysex, also where one was cut or ran over the limit.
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
  // The longest name in bytes, with one place of MAXPNAMELEN left for the closing zero.
  constexpr std::size_t kMax = plat::MAXPNAMELEN - 1;
  // Bridges and a2j give names well over the 31 characters of old: they stay whole.
  const std::string longName = "a2j:Very Long USB MIDI Interface Name [28] (capture): port";
  // Five bytes over the room before its last digit is added, so "1" and "2" are both cut away and
  // the two names become the same.
  const std::string tooLong = "peer:" + std::string(kMax, 'x');
  // The second cut name gives up three more bytes for " #2" and so still fits. In the last case
  // the two-byte character would end at kMax + 1: a cut at kMax would keep half of it, so the
  // whole character goes and kMax - 1 bytes are left.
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
    // Names stand in the order of their ports, so an index into this list is also the index of the
    // port that had the name.
    const auto all = plat::backends::MakeDeviceNames(list.ports, list.alsa);
    for (std::size_t gone = 0; gone < list.ports.size(); ++gone) {
      std::vector<std::string> left = list.ports;
      // The port is taken out and the others keep their order, so names[i] still belongs to
      // left[i].
      left.erase(left.begin() + static_cast<long>(gone));
      const auto names = plat::backends::MakeDeviceNames(left, list.alsa);
      for (std::size_t i = 0; i < left.size(); ++i) {
        const auto was = std::find(all.begin(), all.end(), names[i]);
        if (was == all.end()) continue;  // a new name: found by no saved name
        // Numbering equal names by their place in the list would fail here: with the first port
        // gone, the second would take over its name, and a saved name would then lead to the wrong
        // port.
        EXPECT_EQ(list.ports[static_cast<std::size_t>(was - all.begin())], left[i])
            << "\"" << names[i] << "\" now names another port (" << list.ports[gone] << " gone)";
      }
    }
  }
}

}  // namespace
