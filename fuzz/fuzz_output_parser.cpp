// SPDX-License-Identifier: GPL-2.0-or-later
// The RtMidi backend's output parser against a reference model written here: random short
// words, long blocks and byte streams cut into blocks anywhere. Checked: every message sent is
// whole and well formed (a sysex F0 ... F7 within the limit, a short message with its data
// bytes), real-time bytes go out at once and none is lost, the messages come out in the
// reference's order, and TooLong is reported in exactly the block where a sysex outgrew the
// limit. Blocks are copied to allocations of exactly their size, so ASan stops a read past one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzCheck.h"
#include "platform/backends/common/OutputParser.h"

const char* const kFuzzTarget = "output parser";

namespace {

using plat::BYTE;
using plat::backends::OutputParser;
using Message = std::vector<BYTE>;

// What a device would make of the stream: the messages to send, in order.
class Reference {
 public:
  explicit Reference(std::size_t limit) : limit_(limit) {}

  std::vector<Message> sent;
  bool tooLong = false;  // in the block being fed

  void Byte(BYTE b) {
    if (b >= 0xF8) {
      sent.push_back({b});
      return;
    }
    if (b == 0xF0) {
      inSysex_ = true;
      overflowed_ = false;
      sysex_ = {b};
      message_.clear();
      running_ = 0;
      return;
    }
    if (b == 0xF7) {
      if (!inSysex_) {
        // A lone F7 is a status all the same: it ends a message under way and running status.
        message_.clear();
        running_ = 0;
        return;
      }
      AddToSysex(b);
      if (!overflowed_) sent.push_back(sysex_);
      inSysex_ = false;
      sysex_.clear();
      return;
    }
    if (b & 0x80) {
      inSysex_ = false;  // a sysex cut off is not sent
      sysex_.clear();
      message_ = {b};
      running_ = b < 0xF0 ? b : 0;
    } else if (inSysex_) {
      AddToSysex(b);
      return;
    } else if (!message_.empty()) {
      message_.push_back(b);
    } else if (running_ != 0) {
      message_ = {running_, b};
    } else {
      return;  // stray
    }
    if (message_.size() == 1 + DataBytesAfter(message_[0])) {
      sent.push_back(message_);
      message_.clear();
    }
  }

  void Reset() {
    inSysex_ = false;
    sysex_.clear();
    message_.clear();
    running_ = 0;
  }

 private:
  void AddToSysex(BYTE b) {
    if (overflowed_) return;
    if (sysex_.size() == limit_) {
      overflowed_ = true;
      tooLong = true;
      sysex_.clear();
      return;
    }
    sysex_.push_back(b);
  }

  std::size_t limit_;
  bool inSysex_ = false;
  bool overflowed_ = false;
  Message sysex_;
  Message message_;
  BYTE running_ = 0;
};

class Harness : public OutputParser::Sink {
 public:
  explicit Harness(std::size_t limit) : parser(limit), ref(limit), limit_(limit) {}

  void Send(const BYTE* data, std::size_t size) override {
    Check(size > 0, "an empty message");
    const BYTE status = data[0];
    if (status == 0xF0) {
      Check(size >= 2 && data[size - 1] == 0xF7, "a sysex without its end");
      Check(size <= limit_, "a sysex over the limit");
      for (std::size_t i = 1; i + 1 < size; ++i) Check(data[i] < 0x80, "status inside a sysex");
    } else {
      Check(status >= 0x80 && status != 0xF7, "a message without a status");
      Check(size == 1 + DataBytesAfter(status), "a short message of the wrong length");
      for (std::size_t i = 1; i < size; ++i) Check(data[i] < 0x80, "a status as data");
    }
    sent.emplace_back(data, data + size);
  }

  void Feed(const BYTE* data, std::size_t size) {
    // The block on a heap of its own size, so that ASan sees a read past its end.
    auto block = std::make_unique<BYTE[]>(size);
    if (size > 0) std::memcpy(block.get(), data, size);
    ref.tooLong = false;
    for (std::size_t i = 0; i < size; ++i) ref.Byte(data[i]);
    const OutputParser::Result result = parser.Feed(block.get(), size, *this);
    Check((result == OutputParser::Result::TooLong) == ref.tooLong, "TooLong in the wrong block");
    Check(sent.size() == ref.sent.size(), "more or fewer messages than the reference");
    for (; compared_ < sent.size(); ++compared_) {
      Check(sent[compared_] == ref.sent[compared_], "a message differs from the reference");
    }
  }

  void Reset() {
    parser.Reset();
    ref.Reset();
    Check(!parser.InSysex(), "a sysex after a reset");
  }

  OutputParser parser;
  Reference ref;
  std::vector<Message> sent;

 private:
  std::size_t limit_;
  std::size_t compared_ = 0;
};

}  // namespace

// Input: one byte for the sysex limit, then operations, each an opcode and its argument.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t limit =
      (data[0] & 0x80) ? plat::backends::kMaxOutputSysex : 2 + (data[0] & 0x3F);
  Harness h(limit);
  std::size_t i = 1;
  auto next = [&]() -> BYTE { return i < size ? data[i++] : 0; };
  std::vector<BYTE> block;
  while (i < size) {
    const BYTE op = next();
    switch (op % 6) {
      case 0:
      case 1: {  // a block of the stream as it stands in the input
        const std::size_t n = std::min<std::size_t>(next() % 32, size - i);
        h.Feed(data + i, n);
        i += n;
        break;
      }
      case 2: {  // a short word, as the port packs it: status and up to two data bytes
        const BYTE status = next() | 0x80;
        block = {status, static_cast<BYTE>(next() & 0x7F), static_cast<BYTE>(next() & 0x7F)};
        h.Feed(block.data(), 1 + DataBytesAfter(status));
        break;
      }
      case 3: {  // a long sysex around the limit, in blocks, perhaps with real-time inside
        const std::size_t length = std::size_t{next()} * 72 + next();
        const BYTE seed = next();
        block.assign(1, 0xF0);
        for (std::size_t k = 0; k < length; ++k) {
          block.push_back((seed & 1) && k % 97 == 13 ? 0xF8 : (seed + k * 5) & 0x7F);
        }
        if ((seed & 2) == 0) block.push_back(0xF7);
        // At most about 64 blocks a sysex: a byte at a time only for the short ones.
        const std::size_t piece = std::max(std::size_t{next()} * 16 + 1, block.size() / 64);
        for (std::size_t at = 0; at < block.size(); at += piece) {
          h.Feed(block.data() + at, std::min(piece, block.size() - at));
        }
        break;
      }
      case 4:
        h.Reset();
        break;
      default: {  // an empty block
        h.Feed(nullptr, 0);
        break;
      }
    }
  }
  return 0;
}
