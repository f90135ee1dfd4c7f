// What every MIDI backend does the same way behind the service API: check the open call's
// callback arguments, fill a capability record's name, and mark a buffer header the driver has
// taken or handed back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/MidiService.h"

namespace plat {

// The open call's callback arguments: CALLBACK_NULL, or CALLBACK_FUNCTION with a function.
// False, with the code in `result`, for anything else.
inline bool ValidOpenFlags(MidiCallbackProc callback, DWORD flags, MMRESULT& result) {
  if (flags != CALLBACK_NULL && flags != CALLBACK_FUNCTION) {
    result = MMSYSERR_INVALFLAG;
    return false;
  }
  if (flags == CALLBACK_FUNCTION && callback == nullptr) {
    result = MMSYSERR_INVALPARAM;
    return false;
  }
  return true;
}

// A device name into a capability record's field, cut to fit with its NUL.
inline void CopyName(std::string_view name, char (&out)[MAXPNAMELEN]) {
  const std::size_t length = std::min<std::size_t>(name.size(), MAXPNAMELEN - 1);
  std::memcpy(out, name.data(), length);
  out[length] = '\0';
}

// A header the driver has taken into its queue.
inline void MarkQueued(MIDIHDR* header) {
  header->dwFlags = (header->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
}

// A header the driver has finished with: done, and no longer in its queue.
inline void MarkReturned(MIDIHDR* header) {
  header->dwFlags = (header->dwFlags | MHDR_DONE) & ~MHDR_INQUEUE;
}

// The line of MidiBackend::DropReport: input events the system handed us that found no room on
// their way to the devices, and bytes the devices dropped (over their bound, or behind a full
// hand-over). Empty when both are 0.
inline std::string DropReportText(std::uint64_t events, std::uint64_t bytes) {
  if (events == 0 && bytes == 0) return {};
  return "input dropped before it reached the ports: " + std::to_string(events) +
         " events (the hand-over ring was full), " + std::to_string(bytes) +
         " bytes (a device's hold or hand-over was full)";
}

}  // namespace plat
