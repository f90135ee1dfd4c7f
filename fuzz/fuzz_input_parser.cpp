// SPDX-License-Identifier: GPL-2.0-or-later
// The input stream reader and the buffer-lending parser built on it, both fed the same random
// byte streams (long sysex blocks among them), against a reference model written here, with
// buffers lent in random sizes, drains, stops and resets.
// The reader: every message it gives is well formed (its length that of its status, its data
// bytes below 0x80); the pieces of each sysex form F0 data* F7, or end in a cut; what it gives
// is exactly the model's, real-time bytes where they stood; its drop counts are the model's.
// The parser: the same form for what comes out; no real-time byte is lost or delayed; short
// messages and sysex blocks come out in the order they went in, each sysex whole (F0 ... F7)
// or returned as an error; buffers come back in the order lent, once each, marked done and
// never written past their length (each data block is allocated at exactly its length, so ASan
// stops an overrun); its stream drops are the reader's. Where the parser drops bytes at its
// hold bound, only the form of what comes out is checked until the next stop.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "platform/backends/common/InputParser.h"

const char* const kFuzzTarget = "input parser";

namespace {

using plat::BYTE;
using plat::DWORD;
using plat::MIDIHDR;
using plat::backends::InputParser;
using plat::backends::MidiStreamReader;
using plat::backends::StreamDrops;

enum class SysexEnd { kOpen, kEnded, kCut };

// One item of the stream apart from real-time bytes: a short message (packed) or a sysex.
struct Item {
  bool isSysex = false;
  DWORD packed = 0;
  std::vector<BYTE> bytes;
  SysexEnd end = SysexEnd::kOpen;
};

// What a cable would carry, parsed the simple way: one pass with the running status, the
// message being assembled and the sysex being received.
class Reference {
 public:
  std::vector<Item> items;     // complete items since the last stop
  std::vector<BYTE> realTime;  // every real-time byte ever fed
  bool inSysex = false;
  std::vector<BYTE> sysex;  // the sysex being received
  StreamDrops drops;        // since the start; a stop keeps them

  void Byte(BYTE b) {
    if (b >= 0xF8) {
      realTime.push_back(b);
      return;
    }
    if (inSysex && b < 0x80) {
      sysex.push_back(b);
      return;
    }
    if (inSysex && b == 0xF7) {
      sysex.push_back(b);
      EndSysex(SysexEnd::kEnded);
      return;
    }
    if (b < 0x80) {
      if (!message_.empty()) {
        message_.push_back(b);
        MaybeComplete();
      } else if (running_ != 0) {
        message_ = {running_, b};
        MaybeComplete();
      } else {
        ++drops.strayBytes;
      }
      return;
    }
    // Any other status: it ends the sysex or the message under way, and running status
    // unless it is a channel status.
    EndSysex(SysexEnd::kCut);
    if (!message_.empty()) ++drops.cutMessages;
    message_.clear();
    running_ = b < 0xF0 ? b : 0;
    if (b == 0xF0) {
      inSysex = true;
      sysex = {b};
    } else if (b == 0xF7) {
      ++drops.loneSysexEnds;
    } else {
      message_ = {b};
      MaybeComplete();
    }
  }

  void Stop() {
    items.clear();
    inSysex = false;
    sysex.clear();
    running_ = 0;
    message_.clear();
  }

 private:
  void EndSysex(SysexEnd end) {
    if (!inSysex) return;
    if (end == SysexEnd::kCut) ++drops.cutSysexes;
    Item item;
    item.isSysex = true;
    item.bytes = sysex;
    item.end = end;
    items.push_back(std::move(item));
    inSysex = false;
    sysex.clear();
  }
  void MaybeComplete() {
    if (message_.size() != 1 + DataBytesAfter(message_[0])) return;
    Item item;
    for (std::size_t i = 0; i < message_.size(); ++i) item.packed |= DWORD{message_[i]} << (8 * i);
    items.push_back(std::move(item));
    message_.clear();
  }

  BYTE running_ = 0;
  std::vector<BYTE> message_;  // the short message being assembled; empty when none
};

// What the reader gives, checked for form as it comes, and kept for the comparison with the
// model.
class ReaderOut : public MidiStreamReader::Sink {
 public:
  std::vector<Item> items;     // since the last reset
  std::vector<BYTE> realTime;  // every real-time byte given
  bool inSysex = false;
  std::vector<BYTE> sysex;  // the pieces of the sysex under way

  void Message(const BYTE* data, std::size_t size) override {
    Check(size >= 1 && size <= 3, "reader: a message of no or more than 3 bytes");
    const BYTE status = data[0];
    Check(status >= 0x80 && status != 0xF0 && status != 0xF7, "reader: a message without status");
    Check(size == 1 + DataBytesAfter(status), "reader: a message's length is not its status's");
    for (std::size_t i = 1; i < size; ++i) Check(data[i] < 0x80, "reader: a status as data");
    if (status >= 0xF8) {
      realTime.push_back(status);
      return;
    }
    Check(!inSysex, "reader: a short message inside a sysex");
    Item item;
    for (std::size_t i = 0; i < size; ++i) item.packed |= DWORD{data[i]} << (8 * i);
    items.push_back(std::move(item));
  }
  void SysexPiece(const BYTE* data, std::size_t size) override {
    Check(size > 0, "reader: an empty sysex piece");
    Check(inSysex == (data[0] != 0xF0), "reader: a sysex piece starts wrongly");
    const bool first = !inSysex;
    inSysex = true;
    for (std::size_t i = first ? 1 : 0; i < size; ++i) {
      const BYTE b = data[i];
      Check(b < 0x80 || (b == 0xF7 && i + 1 == size), "reader: a status inside a sysex");
    }
    sysex.insert(sysex.end(), data, data + size);
    if (data[size - 1] == 0xF7) End(SysexEnd::kEnded);
  }
  void SysexCut() override {
    Check(inSysex, "reader: a cut with no sysex under way");
    End(SysexEnd::kCut);
  }
  void Reset() {
    items.clear();
    inSysex = false;
    sysex.clear();
  }

 private:
  void End(SysexEnd end) {
    Item item;
    item.isSysex = true;
    item.bytes = std::move(sysex);
    item.end = end;
    items.push_back(std::move(item));
    sysex.clear();
    inSysex = false;
  }
};

bool SameItem(const Item& a, const Item& b) {
  return a.isSysex == b.isSysex && a.packed == b.packed && a.bytes == b.bytes && a.end == b.end;
}

struct Buffer {
  MIDIHDR header{};
  std::unique_ptr<char[]> data;
};

class Harness : public InputParser::Sink {
 public:
  explicit Harness(std::size_t holdBound) : parser(holdBound) {}

  InputParser parser;
  Reference ref;
  MidiStreamReader reader;
  ReaderOut readerOut;
  std::vector<BYTE> realTimeOut;
  std::deque<Buffer*> lent;  // in the order lent
  std::vector<std::unique_ptr<Buffer>> buffers;
  std::vector<Item> out;       // what came out since the last stop, real-time apart
  std::vector<BYTE> building;  // sysex bytes from buffers that came back full
  bool stopping = false;
  bool exact = true;  // no byte dropped since the last stop
  std::size_t checked = 0;
  std::size_t readerChecked = 0;
  // The tag each short message was given as it was read, by kind, in the order read: each one
  // comes back with its message, held or not (real-time ones go ahead of held ones).
  std::uint32_t nextTag = 1;
  std::deque<std::pair<DWORD, std::uint32_t>> tagsRealTime, tagsOther;

  std::uint32_t Read(const BYTE* data, std::size_t size) override {
    if (data[0] == 0xF0 || data[0] < 0x80) return 0;  // a sysex's piece
    DWORD packed = 0;
    for (std::size_t i = 0; i < size; ++i) packed |= DWORD{data[i]} << (8 * i);
    (data[0] >= 0xF8 ? tagsRealTime : tagsOther).emplace_back(packed, nextTag);
    return nextTag++;
  }

  void Short(DWORD packed, std::uint32_t tag) override {
    const BYTE status = static_cast<BYTE>(packed & 0xFF);
    Check((packed >> 24) == 0, "short message with a fourth byte");
    auto& tags = status >= 0xF8 ? tagsRealTime : tagsOther;
    // A message dropped at the hold's bound never comes back: its tag goes with it.
    while (!tags.empty() && tags.front().second != tag) tags.pop_front();
    Check(!tags.empty() && tags.front().first == packed, "a short message with another's tag");
    tags.pop_front();
    if (status >= 0xF8) {
      Check(packed == status, "real-time message with data");
      realTimeOut.push_back(status);
      return;
    }
    Check(status >= 0x80 && status != 0xF0 && status != 0xF7, "short message without a status");
    Check(building.empty(), "short message inside a sysex");
    const std::size_t data = DataBytesAfter(status);
    for (std::size_t i = 1; i <= 2; ++i) {
      const BYTE b = static_cast<BYTE>((packed >> (8 * i)) & 0xFF);
      Check(i <= data ? b < 0x80 : b == 0, "short message with a wrong data byte");
    }
    Item item;
    item.packed = packed;
    out.push_back(std::move(item));
  }

  void Long(MIDIHDR* header, bool error) override {
    Check(!lent.empty() && &lent.front()->header == header, "buffer back out of order");
    lent.pop_front();
    Check((header->dwFlags & plat::MHDR_DONE) != 0, "buffer back without MHDR_DONE");
    Check((header->dwFlags & plat::MHDR_INQUEUE) == 0, "buffer back still in the queue");
    Check(header->dwBytesRecorded <= header->dwBufferLength, "more recorded than the buffer");
    const auto* bytes = reinterpret_cast<const BYTE*>(header->lpData);
    const std::size_t count = header->dwBytesRecorded;
    for (std::size_t i = 0; i < count; ++i) {
      const BYTE b = bytes[i];
      const bool first = building.empty();
      if (first) {
        Check(b == 0xF0, "sysex does not start with F0");
      } else {
        Check(b < 0x80 || (b == 0xF7 && i + 1 == count), "status byte inside a sysex");
      }
      building.push_back(b);
    }
    const bool ended = !building.empty() && building.back() == 0xF7;
    Item item;
    item.isSysex = true;
    if (error) {
      Check(!ended, "a whole sysex returned as an error");
      item.end = SysexEnd::kCut;
    } else if (ended) {
      item.end = SysexEnd::kEnded;
    } else if (count == header->dwBufferLength && count > 0) {
      return;  // a full buffer: the sysex goes on in the next
    } else {
      Check(stopping, "a buffer back neither full, ended nor in error");
      if (building.empty()) return;  // an unused buffer handed back by a reset
      item.end = SysexEnd::kOpen;
    }
    item.bytes = std::move(building);
    building.clear();
    out.push_back(std::move(item));
  }

  void Lend(std::size_t size) {
    auto buffer = std::make_unique<Buffer>();
    buffer->data = std::make_unique<char[]>(size);
    buffer->header.lpData = buffer->data.get();
    buffer->header.dwBufferLength = static_cast<DWORD>(size);
    buffer->header.dwFlags = plat::MHDR_PREPARED | plat::MHDR_INQUEUE;
    lent.push_back(buffer.get());
    parser.Lend(&buffer->header);
    buffers.push_back(std::move(buffer));
  }

  void Feed(const BYTE* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) ref.Byte(data[i]);
    reader.Feed(data, size, readerOut);
    CompareReader();
    const std::uint64_t droppedBefore = parser.HoldDroppedBytes();
    parser.Feed(data, size, *this);
    if (parser.HoldDroppedBytes() != droppedBefore) exact = false;
    // The hold's drops are its own: the stream's are counted alike however full it is.
    Check(parser.StreamDropped() == reader.Drops(),
          "parser: stream drops differ from the reader's");
    Compare();
  }

  // The reader has given exactly what the model read, and dropped what it dropped.
  void CompareReader() {
    Check(readerOut.realTime == ref.realTime, "reader: real-time bytes lost, added or reordered");
    Check(readerOut.items.size() == ref.items.size(), "reader: items lost or added");
    for (; readerChecked < ref.items.size(); ++readerChecked) {
      Check(SameItem(readerOut.items[readerChecked], ref.items[readerChecked]),
            "reader: an item differs from the model's");
    }
    Check(readerOut.inSysex == ref.inSysex && readerOut.sysex == ref.sysex,
          "reader: the sysex under way differs from the model's");
    Check(reader.Drops() == ref.drops, "reader: drop counts differ from the model's");
  }

  // What came out so far is the start of what went in, in order.
  void Compare() {
    Check(realTimeOut == ref.realTime, "real-time bytes lost, added or reordered");
    Check(parser.LentBuffers() == lent.size(), "the parser's count of lent buffers");
    if (!exact) return;
    for (; checked < out.size(); ++checked) {
      const Item& o = out[checked];
      const bool open = checked == ref.items.size();
      Check(checked < ref.items.size() || (open && o.isSysex && ref.inSysex),
            "more came out than went in");
      const Item& r = open ? Item{true, 0, ref.sysex, SysexEnd::kOpen} : ref.items[checked];
      Check(o.isSysex == r.isSysex, "a short message and a sysex swapped");
      if (!o.isSysex) {
        Check(o.packed == r.packed, "wrong short message");
        continue;
      }
      if (o.end == SysexEnd::kOpen) {
        Check(o.bytes.size() <= r.bytes.size() &&
                  std::equal(o.bytes.begin(), o.bytes.end(), r.bytes.begin()),
              "a stopped sysex is not the start of the one received");
      } else {
        Check(o.end == r.end, "sysex ended wrongly (whole versus cut)");
        Check(o.bytes == r.bytes, "sysex bytes differ");
      }
    }
    // The sysex under way in the buffers is the start of the next one.
    if (!building.empty()) {
      const bool open = checked == ref.items.size();
      const std::vector<BYTE>& r = open ? ref.sysex : ref.items[checked].bytes;
      Check(open ? ref.inSysex : ref.items[checked].isSysex, "sysex bytes where none was sent");
      Check(building.size() <= r.size() && std::equal(building.begin(), building.end(), r.begin()),
            "sysex bytes so far differ");
    }
  }

  void Stop(bool all) {
    stopping = true;
    if (all) {
      parser.ReturnAll(*this);
      Check(lent.empty(), "a reset kept a buffer");
    } else {
      parser.Stop(*this);
    }
    stopping = false;
    Check(parser.HeldBytes() == 0, "a stop kept held bytes");
    Compare();
    ref.Stop();
    reader.Reset();
    readerOut.Reset();
    readerChecked = 0;
    out.clear();
    building.clear();
    checked = 0;
    exact = true;
  }

  void Drain() {
    parser.Drain(*this);
    Compare();
  }
};

}  // namespace

// Input: one byte for the hold bound, then operations, each an opcode and its argument.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t holdBound = (data[0] & 0x80) ? 4096 : 2 + (data[0] & 0x3F);
  Harness h(holdBound);
  std::size_t i = 1;
  auto next = [&]() -> BYTE { return i < size ? data[i++] : 0; };
  std::vector<BYTE> block;
  while (i < size) {
    const BYTE op = next();
    switch (op % 8) {
      case 0:
      case 1: {  // a short chunk of the stream as it stands in the input
        const std::size_t n = std::min<std::size_t>(next() % 16 + 1, size - i);
        h.Feed(data + i, n);
        i += n;
        break;
      }
      case 2: {  // one byte at a time
        const BYTE b = next();
        h.Feed(&b, 1);
        break;
      }
      case 3:
        h.Lend(next() % 24 + 1);
        break;
      case 4:
        h.Drain();
        break;
      case 5:
        h.Stop(next() & 1);
        break;
      case 6: {  // a long sysex, with or without its end, fed in pieces
        const std::size_t length = std::size_t{next()} * 8;
        const BYTE seed = next();
        const bool whole = (seed & 1) != 0;
        block.assign(1, 0xF0);
        for (std::size_t k = 0; k < length; ++k) block.push_back((seed + k * 7) & 0x7F);
        if (whole) block.push_back(0xF7);
        const std::size_t piece = next() % 64 + 1;
        for (std::size_t at = 0; at < block.size(); at += piece) {
          h.Feed(block.data() + at, std::min(piece, block.size() - at));
        }
        break;
      }
      default: {  // a real-time byte
        const BYTE b = 0xF8 | (next() & 7);
        h.Feed(&b, 1);
        break;
      }
    }
  }
  // Enough room for everything held: all of it comes out, then a reset hands every buffer back.
  // (A buffer takes at most 32 bytes or one error, so this many buffers always suffice.)
  for (std::size_t n = h.parser.HeldBytes() + 1; n > 0 && h.parser.HeldBytes() > 0; --n) {
    h.Lend(32);
    h.Drain();
  }
  Check(h.parser.HeldBytes() == 0, "bytes held with room to spare");
  if (h.exact) {
    Check(h.checked == h.ref.items.size(), "items never came out");
  }
  h.Stop(true);
  return 0;
}
