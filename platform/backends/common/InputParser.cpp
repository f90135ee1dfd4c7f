// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/common/InputParser.h"

#include "platform/backends/common/BackendHelpers.h"

namespace plat::backends {

namespace {

DWORD Pack(const BYTE* message, std::size_t length) {
  DWORD packed = message[0];
  if (length > 1) packed |= static_cast<DWORD>(message[1]) << 8;
  if (length > 2) packed |= static_cast<DWORD>(message[2]) << 16;
  return packed;
}

}  // namespace

// ---- StreamDrops ------------------------------------------------------------------------------

StreamDrops& StreamDrops::operator+=(const StreamDrops& other) {
  strayBytes += other.strayBytes;
  cutMessages += other.cutMessages;
  loneSysexEnds += other.loneSysexEnds;
  cutSysexes += other.cutSysexes;
  return *this;
}

// ---- MidiStreamReader -------------------------------------------------------------------------

void MidiStreamReader::Feed(const BYTE* data, std::size_t size, Sink& sink) {
  // A whole short message is read at once, at a fraction of the loop's cost.
  if (TakeWhole(data, size)) {
    sink.Message(data, size);
    return;
  }
  // While a sysex is under way: where the run of its bytes not yet given begins.
  std::size_t run = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const BYTE b = data[i];
    if (IsRealTime(b)) {
      if (inSysex_ && run < i) sink.SysexPiece(data + run, i - run);
      run = i + 1;
      sink.Message(data + i, 1);
      continue;
    }
    if (inSysex_) {
      if (!IsStatus(b)) continue;
      if (b == kStatusSysexEnd) {
        inSysex_ = false;
        sink.SysexPiece(data + run, i + 1 - run);
        continue;
      }
      if (run < i) sink.SysexPiece(data + run, i - run);
      inSysex_ = false;
      Bump(cutSysexes_);
      sink.SysexCut();
      // The status that cut it is read as any other below.
    }
    if (IsStatus(b)) {
      if (have_ != 0) CutMessage();
      // F0 and F7 are system common statuses too: they clear running status.
      if (b == kStatusSysex) {
        running_ = 0;
        inSysex_ = true;
        run = i;
        continue;
      }
      if (b == kStatusSysexEnd) {
        running_ = 0;
        Bump(loneSysexEnds_);
        continue;
      }
      running_ = b < 0xF0 ? b : 0;
      message_[0] = b;
      have_ = 1;
      need_ = ShortMessageLength(b);
    } else if (have_ != 0) {
      message_[have_++] = b;
    } else if (running_ != 0) {
      message_[0] = running_;
      message_[1] = b;
      have_ = 2;
      need_ = ShortMessageLength(running_);
    } else {
      Bump(strayBytes_);
      continue;
    }
    if (have_ == need_) {
      have_ = 0;
      sink.Message(message_, need_);
    }
  }
  if (inSysex_ && run < size) sink.SysexPiece(data + run, size - run);
}

void MidiStreamReader::CutMessage() {
  have_ = 0;
  Bump(cutMessages_);
}

void MidiStreamReader::Reset() {
  running_ = 0;
  have_ = 0;
  need_ = 0;
  inSysex_ = false;
}

StreamDrops MidiStreamReader::Drops() const {
  StreamDrops drops;
  drops.strayBytes = strayBytes_.load(std::memory_order_relaxed);
  drops.cutMessages = cutMessages_.load(std::memory_order_relaxed);
  drops.loneSysexEnds = loneSysexEnds_.load(std::memory_order_relaxed);
  drops.cutSysexes = cutSysexes_.load(std::memory_order_relaxed);
  return drops;
}

// ---- InputParser ------------------------------------------------------------------------------

// What the reader gives, into the hold or out to the parser's sink.
class InputParser::ReaderSink final : public MidiStreamReader::Sink {
 public:
  ReaderSink(InputParser& parser, InputParser::Sink& sink) : parser_(parser), sink_(sink) {}

  void Message(const BYTE* data, std::size_t size) override {
    const std::uint32_t tag = sink_.Read(data, size);
    if (IsRealTime(data[0])) {
      sink_.Short(data[0], tag);  // real-time goes out at once, wherever it stands
      return;
    }
    parser_.Complete(data, size, tag, sink_);
  }
  void SysexPiece(const BYTE* data, std::size_t size) override {
    sink_.Read(data, size);
    parser_.SysexBytes(data, size);
  }
  void SysexCut() override { parser_.CutSysex(); }

 private:
  InputParser& parser_;
  InputParser::Sink& sink_;
};

InputParser::InputParser(std::size_t holdBound) : hold_(holdBound < 2 ? 2 : holdBound) {}

void InputParser::Feed(const BYTE* data, std::size_t size, Sink& sink) {
  ReaderSink readerSink(*this, sink);
  reader_.Feed(data, size, readerSink);
  Drain(sink);
}

void InputParser::DropHeld(std::size_t bytes) {
  holdDropped_.store(holdDropped_.load(std::memory_order_relaxed) + bytes,
                     std::memory_order_relaxed);
}

void InputParser::Complete(const BYTE* message, std::size_t length, std::uint32_t tag, Sink& sink) {
  if (holdSize_ == 0 && owedCuts_ == 0) {
    sink.Short(Pack(message, length), tag);
    return;
  }
  // Something waits ahead of it: it keeps its place behind, its tag with it.
  if (owedCuts_ > 0 || holdSize_ + length + sizeof tag + 1 > hold_.size()) {
    DropHeld(length);
    return;
  }
  for (std::size_t i = 0; i < length; ++i) Append(message[i]);
  for (std::size_t i = 0; i < sizeof tag; ++i) Append(static_cast<BYTE>(tag >> (8 * i)));
}

void InputParser::SysexBytes(const BYTE* data, std::size_t size) {
  std::size_t kept = 0;
  if (!dropping_) {
    while (kept < size && Append(data[kept])) ++kept;
    if (kept < size) {
      dropping_ = true;
      AppendCutMark();
    }
  }
  DropHeld(size - kept);
  if (data[size - 1] == kStatusSysexEnd) dropping_ = false;
}

void InputParser::CutSysex() {
  if (!dropping_) AppendCutMark();
  dropping_ = false;
}

bool InputParser::Append(BYTE b) {
  if (owedCuts_ > 0 || holdSize_ + 2 > hold_.size()) return false;
  hold_[(holdHead_ + holdSize_) % hold_.size()] = b;
  ++holdSize_;
  return true;
}

void InputParser::AppendCutMark() {
  // The slot that Append leaves free is taken by the first cut mark; a second sysex that
  // arrives while the hold is full must still be reported, after what is held.
  if (owedCuts_ > 0 || holdSize_ == hold_.size()) {
    ++owedCuts_;
    return;
  }
  hold_[(holdHead_ + holdSize_) % hold_.size()] = kCutMark;
  ++holdSize_;
}

void InputParser::Pop(std::size_t count) {
  holdHead_ = (holdHead_ + count) % hold_.size();
  holdSize_ -= count;
}

void InputParser::Lend(MIDIHDR* header) {
  header->lpNext = nullptr;
  if (lentTail_ != nullptr) {
    lentTail_->lpNext = header;
  } else {
    lentHead_ = header;
  }
  lentTail_ = header;
  ++lentCount_;
}

MIDIHDR* InputParser::TakeLent() {
  MIDIHDR* header = lentHead_;
  if (header == nullptr) return nullptr;
  lentHead_ = header->lpNext;
  if (lentHead_ == nullptr) lentTail_ = nullptr;
  header->lpNext = nullptr;
  --lentCount_;
  return header;
}

void InputParser::Return(MIDIHDR* header, bool error, Sink& sink) {
  MarkReturned(header);
  sink.Long(header, error);
}

void InputParser::Drain(Sink& sink) {
  while (holdSize_ > 0 || owedCuts_ > 0) {
    if (holdSize_ == 0) {
      // An owed cut mark: a sysex that lost every byte to the bound ends as an error.
      if (current_ == nullptr) current_ = TakeLent();
      if (current_ == nullptr) return;
      --owedCuts_;
      sendingSysex_ = false;
      MIDIHDR* header = current_;
      current_ = nullptr;
      Return(header, true, sink);
      continue;
    }
    const BYTE b = Peek(0);
    // A cut mark outside a sysex being sent is a sysex that lost even its F0 to the bound.
    if (!sendingSysex_ && b != kStatusSysex && b != kCutMark) {
      // A complete short message: the reader gives nothing else outside a sysex.
      const std::size_t length = ShortMessageLength(b);
      BYTE message[3]{b, 0, 0};
      for (std::size_t i = 1; i < length; ++i) message[i] = Peek(i);
      std::uint32_t tag = 0;
      for (std::size_t i = 0; i < sizeof tag; ++i)
        tag |= std::uint32_t{Peek(length + i)} << (8 * i);
      Pop(length + sizeof tag);
      sink.Short(Pack(message, length), tag);
      continue;
    }
    sendingSysex_ = true;
    if (current_ == nullptr) current_ = TakeLent();
    if (current_ == nullptr) return;  // waits for the next buffer lent
    if (b == kCutMark) {
      Pop(1);
      sendingSysex_ = false;
      MIDIHDR* header = current_;
      current_ = nullptr;
      Return(header, true, sink);
      continue;
    }
    // Copy up to the end of the sysex, the end of the held bytes or the end of the buffer.
    MIDIHDR* header = current_;
    bool ended = false;
    while (holdSize_ > 0 && header->dwBytesRecorded < header->dwBufferLength) {
      const BYTE c = Peek(0);
      if (c == kCutMark) break;
      header->lpData[header->dwBytesRecorded++] = static_cast<char>(c);
      Pop(1);
      if (c == kStatusSysexEnd) {
        ended = true;
        break;
      }
    }
    if (ended) sendingSysex_ = false;
    if (ended || header->dwBytesRecorded >= header->dwBufferLength) {
      current_ = nullptr;
      Return(header, false, sink);
    }
  }
}

void InputParser::Stop(Sink& sink) {
  reader_.Reset();
  holdHead_ = 0;
  holdSize_ = 0;
  owedCuts_ = 0;
  dropping_ = false;
  sendingSysex_ = false;
  if (current_ != nullptr) {
    MIDIHDR* header = current_;
    current_ = nullptr;
    Return(header, false, sink);
  }
}

void InputParser::ReturnAll(Sink& sink) {
  Stop(sink);
  while (MIDIHDR* header = TakeLent()) Return(header, false, sink);
}

}  // namespace plat::backends
