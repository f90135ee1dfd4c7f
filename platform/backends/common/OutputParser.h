// SPDX-License-Identifier: GPL-2.0-or-later
// The output byte-stream parser of one MIDI output device. The ports send long blocks that
// are pieces of one stream: a relayed sysex comes in several blocks, real-time bytes may sit
// inside it, and a block may hold several messages. RtMidi and JACK's ports need whole
// messages, so the blocks are read here by the same rules as every input (MidiStreamReader):
// each sysex goes out whole once its F7 arrives (SysexAssembler), real-time bytes go out at
// once, other messages go out when complete (running status expanded), and what is ill-formed
// is dropped. Short words sent beside the blocks do not pass through here, so a note sent while
// a sysex is still arriving goes out before it, never inside it.
#pragma once

#include <cstddef>

#include "platform/MidiService.h"
#include "platform/SysexAssembler.h"
#include "platform/backends/common/InputParser.h"

namespace plat::backends {

// The longest sysex that RtMidi's JACK output carries (it silently drops longer ones).
inline constexpr std::size_t kMaxOutputSysex = 16379;

class OutputParser {
 public:
  class Sink {
   public:
    // One whole message; the bytes are valid during the call only.
    virtual void Send(const BYTE* data, std::size_t size) = 0;

   protected:
    ~Sink() = default;
  };

  enum class Result {
    Ok,
    // A sysex grew past the limit in this block: nothing of it is sent, and its rest is
    // dropped up to its end. Messages before and after it in the stream still go out.
    TooLong,
  };

  explicit OutputParser(std::size_t sysexLimit = kMaxOutputSysex);

  Result Feed(const BYTE* data, std::size_t size, Sink& sink);
  // Forgets a sysex in progress and the running status.
  void Reset();
  bool InSysex() const { return sysex_.Holding(); }

 private:
  class ReaderSink;

  MidiStreamReader reader_;
  SysexAssembler sysex_;
};

}  // namespace plat::backends
