// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/common/InputParser.h"

#include "platform/backends/common/BackendHelpers.h"

namespace plat::backends {

namespace {

constexpr BYTE kSysexStart = kStatusSysex;
constexpr BYTE kSysexEnd = kStatusSysexEnd;

DWORD Pack(const BYTE* message, std::size_t length) {
  DWORD packed = message[0];
  if (length > 1) packed |= static_cast<DWORD>(message[1]) << 8;
  if (length > 2) packed |= static_cast<DWORD>(message[2]) << 16;
  return packed;
}

}  // namespace

InputParser::InputParser(std::size_t holdBound) : hold_(holdBound < 2 ? 2 : holdBound) {}

void InputParser::Feed(const BYTE* data, std::size_t size, Sink& sink) {
  for (std::size_t i = 0; i < size; ++i) {
    const BYTE b = data[i];
    if (b >= kFirstRealTime) {
      sink.Short(b);  // real-time goes out at once, wherever it stands
      continue;
    }
    if (b == kSysexStart) {
      if (inSysex_) CutSysex();
      need_ = 0;
      running_ = 0;
      inSysex_ = true;
      dropping_ = false;
      SysexByte(b);
      continue;
    }
    if (b == kSysexEnd) {
      if (inSysex_) {
        SysexByte(b);
        inSysex_ = false;
        dropping_ = false;
      }
      continue;  // an F7 outside a sysex ends nothing: dropped
    }
    if (IsStatus(b)) {
      if (inSysex_) CutSysex();
      message_[0] = b;
      have_ = 1;
      need_ = ShortMessageLength(b);
      // Channel messages set running status; system common messages clear it.
      running_ = b < 0xF0 ? b : 0;
      if (have_ == need_) CompleteShort(sink);
      continue;
    }
    // A data byte.
    if (inSysex_) {
      SysexByte(b);
    } else if (need_ != 0 && have_ < need_) {
      message_[have_++] = b;
      if (have_ == need_) CompleteShort(sink);
    } else if (running_ != 0) {
      message_[0] = running_;
      message_[1] = b;
      have_ = 2;
      need_ = ShortMessageLength(running_);
      if (have_ == need_) CompleteShort(sink);
    }
    // Otherwise a stray data byte: dropped.
  }
  Drain(sink);
}

void InputParser::CompleteShort(Sink& sink) {
  const std::size_t length = need_;
  need_ = 0;
  have_ = 0;
  if (holdSize_ == 0 && owedCuts_ == 0) {
    sink.Short(Pack(message_, length));
    return;
  }
  // Something waits ahead of it: it keeps its place behind.
  if (owedCuts_ > 0 || holdSize_ + length + 1 > hold_.size()) {
    dropped_ += length;
    return;
  }
  for (std::size_t i = 0; i < length; ++i) Append(message_[i]);
}

void InputParser::SysexByte(BYTE b) {
  if (dropping_) {
    ++dropped_;
    return;
  }
  if (!Append(b)) {
    ++dropped_;
    dropping_ = true;
    AppendCutMark();
  }
}

void InputParser::CutSysex() {
  if (!dropping_) AppendCutMark();
  inSysex_ = false;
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
    if (!sendingSysex_ && b != kSysexStart && b != kCutMark) {
      // A complete short message: the receiving side holds nothing else outside a sysex.
      const std::size_t length = ShortMessageLength(b);
      BYTE message[3]{b, 0, 0};
      for (std::size_t i = 1; i < length; ++i) message[i] = Peek(i);
      Pop(length);
      sink.Short(Pack(message, length));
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
      if (c == kSysexEnd) {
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
  holdHead_ = 0;
  holdSize_ = 0;
  owedCuts_ = 0;
  running_ = 0;
  have_ = 0;
  need_ = 0;
  inSysex_ = false;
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
