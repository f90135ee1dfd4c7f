// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/common/OutputParser.h"

#include "platform/MidiBytes.h"

namespace plat::backends {

namespace {

constexpr BYTE kSysexStart = kStatusSysex;
constexpr BYTE kSysexEnd = kStatusSysexEnd;

}  // namespace

OutputParser::OutputParser(std::size_t sysexLimit) : limit_(sysexLimit) {
  sysex_.reserve(limit_);
}

void OutputParser::Reset() {
  sysex_.clear();
  inSysex_ = false;
  dropping_ = false;
  running_ = 0;
  have_ = 0;
  need_ = 0;
}

OutputParser::Result OutputParser::Feed(const BYTE* data, std::size_t size, Sink& sink) {
  Result result = Result::Ok;
  // A sysex that ended without its F7 (cut by a status byte or a new F0) is not sent: the
  // device would take what follows as part of it.
  auto dropSysex = [&] {
    if (!dropping_) dropped_ += sysex_.size();
    sysex_.clear();
    inSysex_ = false;
    dropping_ = false;
  };
  auto sysexByte = [&](BYTE b) {
    if (dropping_) {
      ++dropped_;
      return;
    }
    if (sysex_.size() >= limit_) {
      dropped_ += sysex_.size() + 1;
      sysex_.clear();
      dropping_ = true;
      result = Result::TooLong;
      return;
    }
    sysex_.push_back(b);
  };
  for (std::size_t i = 0; i < size; ++i) {
    const BYTE b = data[i];
    if (b >= kFirstRealTime) {
      sink.Send(&b, 1);
      continue;
    }
    if (b == kSysexStart) {
      if (inSysex_) dropSysex();
      need_ = 0;
      running_ = 0;
      inSysex_ = true;
      sysexByte(b);
      continue;
    }
    if (b == kSysexEnd) {
      if (!inSysex_) {
        ++dropped_;
        continue;
      }
      sysexByte(b);
      if (!dropping_) sink.Send(sysex_.data(), sysex_.size());
      sysex_.clear();
      inSysex_ = false;
      dropping_ = false;
      continue;
    }
    if ((b & 0x80) != 0) {
      if (inSysex_) dropSysex();
      if (need_ != 0) dropped_ += have_;  // an unfinished message is given up
      message_[0] = b;
      have_ = 1;
      need_ = ShortMessageLength(b);
      running_ = b < 0xF0 ? b : 0;
    } else if (inSysex_) {
      sysexByte(b);
      continue;
    } else if (need_ != 0 && have_ < need_) {
      message_[have_++] = b;
    } else if (running_ != 0) {
      message_[0] = running_;
      message_[1] = b;
      have_ = 2;
      need_ = ShortMessageLength(running_);
    } else {
      ++dropped_;  // a stray data byte
      continue;
    }
    if (need_ != 0 && have_ == need_) {
      sink.Send(message_, need_);
      need_ = 0;
      have_ = 0;
    }
  }
  return result;
}

}  // namespace plat::backends
