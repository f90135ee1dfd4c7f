// SPDX-License-Identifier: GPL-2.0-or-later
// One input port of ours as the process cycle reads it: its events are the port's MIDI 1.0 byte
// stream (common/InputParser.h's MidiStreamReader: real-time bytes taken out, running status,
// what is ill-formed dropped and counted), and each whole message read from it (a short
// message, a sysex's piece) goes to the port's real-time handler, when one decides, and then on
// to the delivery thread with the handler's tag. So nothing a peer sends reaches the beat core,
// the relay or the window but whole messages.
//
// JACK-free, so that tests and the fuzzer drive it as the cycle does. Real-time: it never
// allocates, locks, waits or makes a system call. Read and Reset are the process thread's; the
// counts may be read from any thread.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "platform/MidiService.h"
#include "platform/backends/common/InputParser.h"

namespace plat::jack {

class PortReader final : private backends::MidiStreamReader::Sink {
 public:
  // Where a message read goes on to after its handler (the delivery thread's ring): false when
  // it found no room, and the message is counted as dropped there.
  class Onward {
   public:
    virtual bool Put(std::int64_t steadyNs, std::uint32_t tag, const BYTE* data,
                     std::size_t size) noexcept = 0;

   protected:
    ~Onward() = default;
  };

  PortReader() = default;
  PortReader(const PortReader&) = delete;
  PortReader& operator=(const PortReader&) = delete;

  // One event of the port, at `timeNs` on the handler's clock (the cycle's) and `steadyNs` on
  // the steady clock; `handler` null while none decides. An event that is one whole short
  // message, most are, goes to the handler and on from here, with no call through the reader's
  // sink or through `onward`'s table when its type is known (the cycle's is final).
  template <class Next>
  requires std::derived_from<Next, Onward>
  void Read(const BYTE* data, std::size_t size, std::int64_t timeNs, std::int64_t steadyNs,
            RealtimeInput* handler, RealtimeOutput& out, Next& onward) noexcept {
    if (reader_.TakeWhole(data, size)) {
      Pass(data, size, timeNs, steadyNs, handler, out, onward);
      return;
    }
    ReadStream(data, size, timeNs, steadyNs, handler, out, onward);
  }
  // A device opens on the port: what the stream had under way is forgotten.
  void Reset() noexcept { reader_.Reset(); }

  // Any thread: what the stream dropped, by cause, since the port was made.
  backends::StreamDrops Drops() const { return reader_.Drops(); }

 private:
  // MidiStreamReader::Sink, during Read.
  void Message(const BYTE* data, std::size_t size) override;
  void SysexPiece(const BYTE* data, std::size_t size) override;
  void SysexCut() override {}

  // A whole message read: to the handler first, when one decides, then on with its tag.
  template <class Next>
  static void Pass(const BYTE* data, std::size_t size, std::int64_t timeNs, std::int64_t steadyNs,
                   RealtimeInput* handler, RealtimeOutput& out, Next& onward) noexcept {
    const std::uint32_t tag = handler != nullptr ? handler->OnMessage(data, size, timeNs, out) : 0;
    onward.Put(steadyNs, tag, data, size);
  }
  // Any other event, through the stream's reader.
  void ReadStream(const BYTE* data, std::size_t size, std::int64_t timeNs, std::int64_t steadyNs,
                  RealtimeInput* handler, RealtimeOutput& out, Onward& onward) noexcept;

  backends::MidiStreamReader reader_;
  // The event being read.
  std::int64_t timeNs_ = 0;
  std::int64_t steadyNs_ = 0;
  RealtimeInput* handler_ = nullptr;
  RealtimeOutput* out_ = nullptr;
  Onward* onward_ = nullptr;
};

}  // namespace plat::jack
