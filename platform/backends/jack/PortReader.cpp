// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/jack/PortReader.h"

namespace plat::jack {

void PortReader::ReadStream(const BYTE* data, std::size_t size, std::int64_t timeNs,
                            std::int64_t steadyNs, RealtimeInput* handler, RealtimeOutput& out,
                            Onward& onward) noexcept {
  timeNs_ = timeNs;
  steadyNs_ = steadyNs;
  handler_ = handler;
  out_ = &out;
  onward_ = &onward;
  reader_.Feed(data, size, *this);
}

void PortReader::Message(const BYTE* data, std::size_t size) {
  Pass(data, size, timeNs_, steadyNs_, handler_, *out_, *onward_);
}

// A sysex's pieces go on as they come; one that a status byte cut never gets its F7, and the
// status that cut it, read next, cuts it again for the handler (the relay drops it whole) and
// for the delivery thread's reader (which returns its buffer as an error).
void PortReader::SysexPiece(const BYTE* data, std::size_t size) {
  Pass(data, size, timeNs_, steadyNs_, handler_, *out_, *onward_);
}

}  // namespace plat::jack
