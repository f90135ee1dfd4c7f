// SPDX-License-Identifier: GPL-2.0-or-later
// The one sysex assembly, alone: a table of piece sequences, what each piece gives, and the
// message when one is whole; and its capacity to the byte.
#include "platform/SysexAssembler.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using plat::SysexAssembler;
using Bytes = std::vector<std::uint8_t>;
using R = SysexAssembler::TResult;

// Feeds pieces to an assembler and checks the result of each step, then the assembled bytes. A
// piece starting with 0xF0 begins a message, replacing one still held, and 0xF7 completes it; a
// continuation with no start gives nothing. An overlong message is reported once and its remaining
// pieces are passed over until its end, after which a new start works again.
TEST(SysexAssemblerTest, PiecesMakeOneWholeMessageOrNone) {
  struct Step {
    Bytes piece;  // empty: a cut
    R result;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Bytes whole;  // after the last step, when it gave kWhole
  };
  const Case cases[] = {
      {"whole in one piece", {{{0xF0, 0x01, 0xF7}, R::kWhole}}, {0xF0, 0x01, 0xF7}},
      {"three pieces",
       {{{0xF0, 0x01}, R::kHeld}, {{0x02}, R::kHeld}, {{0x03, 0xF7}, R::kWhole}},
       {0xF0, 0x01, 0x02, 0x03, 0xF7}},
      {"the end alone", {{{0xF0, 0x01}, R::kHeld}, {{0xF7}, R::kWhole}}, {0xF0, 0x01, 0xF7}},
      {"a rest with no start", {{{0x02, 0xF7}, R::kNothing}}, {}},
      {"cut, then its rest",
       {{{0xF0, 0x01}, R::kHeld}, {{}, R::kHeld}, {{0x02, 0xF7}, R::kNothing}},
       {}},
      {"a new start drops the one held",
       {{{0xF0, 0x01}, R::kHeld}, {{0xF0, 0x09, 0xF7}, R::kWhole}},
       {0xF0, 0x09, 0xF7}},
      {"too long: said once, then nothing to its end, and the next one whole",
       {{{0xF0, 1, 2, 3, 4, 5}, R::kHeld},
        {{6, 7, 8}, R::kTooLong},
        {{9}, R::kNothing},
        {{0xF7}, R::kNothing},
        {{0xF0, 0x0A, 0xF7}, R::kWhole}},
       {0xF0, 0x0A, 0xF7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh assembler of 8 bytes. In the overlong case the first piece
    // takes 6, and 3 more would make 9, so the second piece is refused.
    SysexAssembler assembler(8);
    R last = R::kHeld;
    for (const Step& step : c.steps) {
      // A cut returns no result, so the one written in its step is not compared, and the last
      // result from Add stands.
      if (step.piece.empty()) {
        assembler.Cut();
        continue;
      }
      last = assembler.Add(step.piece.data(), step.piece.size());
      EXPECT_EQ(last, step.result);
    }
    if (last == R::kWhole) {
      EXPECT_EQ(Bytes(assembler.Data(), assembler.Data() + assembler.Size()), c.whole);
    }
    // Holds for every case, since each ends with a whole message or with nothing; a finished
    // message no longer counts as held, though its bytes could still be read above.
    EXPECT_FALSE(assembler.Holding());
  }
}

TEST(SysexAssemblerTest, TheLongestMessageFitsAndOneByteMoreIsRefusedWhole) {
  constexpr std::size_t kCapacity = plat::kLongestSysex;
  for (const std::size_t size : {kCapacity, kCapacity + 1}) {
    SCOPED_TRACE(size);
    // The filler is neither a start nor an end byte, so only the first and last bytes mark the
    // message's bounds.
    Bytes message(size, 0x22);
    message.front() = 0xF0;
    message.back() = 0xF7;
    SysexAssembler assembler(kCapacity);
    // In two pieces, so that the second finds the first held.
    const std::size_t half = size / 2;
    EXPECT_EQ(assembler.Add(message.data(), half), R::kHeld);
    const auto result = assembler.Add(message.data() + half, size - half);
    if (size == kCapacity) {
      ASSERT_EQ(result, R::kWhole);
      EXPECT_EQ(Bytes(assembler.Data(), assembler.Data() + assembler.Size()), message);
    } else {
      EXPECT_EQ(result, R::kTooLong);
      // The refused piece carried the end byte too, and the first half must not stay behind.
      EXPECT_FALSE(assembler.Holding());
    }
  }
}

}  // namespace
