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

// ---- what the service answers alike on every backend -----------------------------------

inline constexpr WORD kNoManufacturer = 0xFFFF;
inline constexpr WORD kModMapper = 5;
inline constexpr char kMapperName[] = "MIDI Mapper";

// A capability record handed to the caller, as far as the caller's size takes it.
template <class Caps>
MMRESULT GiveCaps(const Caps& record, Caps* caps, UINT capsSize) {
  if (caps == nullptr || capsSize == 0) return MMSYSERR_INVALPARAM;
  std::memcpy(caps, &record, std::min<std::size_t>(capsSize, sizeof record));
  return MMSYSERR_NOERROR;
}

// The record of an input device of that name.
inline MIDIINCAPSA InputCaps(std::string_view name, DWORD driverVersion) {
  MIDIINCAPSA record{};
  record.wMid = kNoManufacturer;
  record.wPid = 1;
  record.vDriverVersion = driverVersion;
  CopyName(name, record.szPname);
  return record;
}

// The record of an output device of that name, or of the mapper (which answers whether or not
// there are devices: the output port asks it first).
inline MIDIOUTCAPSA OutputCaps(std::string_view name, DWORD driverVersion, bool mapper = false) {
  MIDIOUTCAPSA record{};
  record.wMid = kNoManufacturer;
  record.vDriverVersion = driverVersion;
  record.wChannelMask = 0xFFFF;
  record.wPid = mapper ? 3 : 2;
  record.wTechnology = mapper ? kModMapper : MOD_MIDIPORT;
  CopyName(mapper ? std::string_view(kMapperName) : name, record.szPname);
  return record;
}

// midi*PrepareHeader and midi*UnprepareHeader, once the handle is known good.
inline MMRESULT PrepareHeader(MIDIHDR* header, UINT headerSize) {
  if (header == nullptr || headerSize < kMidiHdrSize) return MMSYSERR_INVALPARAM;
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}
inline MMRESULT UnprepareHeader(MIDIHDR* header, UINT headerSize) {
  if (header == nullptr || headerSize < kMidiHdrSize) return MMSYSERR_INVALPARAM;
  if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
  header->dwFlags &= ~MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

// A buffer lent to an input (midiInAddBuffer) or a block to send (midiOutLongMsg): whole,
// prepared and not in a queue already.
inline MMRESULT CheckInputBuffer(const MIDIHDR* header, UINT headerSize) {
  if (header == nullptr || headerSize < kMidiHdrSize || header->lpData == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
  if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
  return MMSYSERR_NOERROR;
}
inline MMRESULT CheckOutputBlock(const MIDIHDR* header, UINT headerSize) {
  if (header == nullptr || headerSize < kMidiHdrSize) return MMSYSERR_INVALPARAM;
  if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
  if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
  if (header->lpData == nullptr && header->dwBufferLength > 0) return MMSYSERR_INVALPARAM;
  return MMSYSERR_NOERROR;
}

}  // namespace plat
