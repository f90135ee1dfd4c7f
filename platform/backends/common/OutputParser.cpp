// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/common/OutputParser.h"

namespace plat::backends {

// What the reader gives, on to the sink whole.
class OutputParser::ReaderSink final : public MidiStreamReader::Sink {
 public:
  ReaderSink(SysexAssembler& sysex, OutputParser::Sink& sink) : sysex_(sysex), sink_(sink) {}

  bool tooLong = false;

  void Message(const BYTE* data, std::size_t size) override { sink_.Send(data, size); }
  void SysexPiece(const BYTE* data, std::size_t size) override {
    switch (sysex_.Add(data, size)) {
      case SysexAssembler::TResult::kWhole:
        sink_.Send(sysex_.Data(), sysex_.Size());
        break;
      case SysexAssembler::TResult::kTooLong:
        tooLong = true;
        break;
      case SysexAssembler::TResult::kHeld:
      case SysexAssembler::TResult::kNothing:
        break;
    }
  }
  // A sysex that ended without its F7 (cut by a status byte or a new F0) is not sent: the
  // device would take what follows as part of it.
  void SysexCut() override { sysex_.Cut(); }

 private:
  SysexAssembler& sysex_;
  OutputParser::Sink& sink_;
};

OutputParser::OutputParser(std::size_t sysexLimit) : sysex_(sysexLimit) {}

void OutputParser::Reset() {
  reader_.Reset();
  sysex_.Cut();
}

OutputParser::Result OutputParser::Feed(const BYTE* data, std::size_t size, Sink& sink) {
  ReaderSink readerSink(sysex_, sink);
  reader_.Feed(data, size, readerSink);
  return readerSink.tooLong ? Result::TooLong : Result::Ok;
}

}  // namespace plat::backends
