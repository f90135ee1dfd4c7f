// SPDX-License-Identifier: GPL-2.0-or-later
// What every MIDI backend does the same way behind the service API: check the open call's
// callback arguments, fill a capability record's name, mark a buffer header the driver has
// taken or handed back, and say what was dropped of the input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/MidiService.h"
#include "platform/backends/common/InputParser.h"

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

// What a backend dropped of its input on the way to the ports, by cause: what the stream's
// rules dropped (ill-formed input), and what found no room.
struct InputDrops {
  backends::StreamDrops stream;
  std::uint64_t holdBytes = 0;      // past a device's hold bound (a sysex waiting for buffers)
  std::uint64_t handOverBytes = 0;  // behind a device's full hand-over queue
  std::uint64_t ringEvents = 0;     // events that found the backend's own hand-over ring full

  InputDrops& operator+=(const InputDrops& other) {
    stream += other.stream;
    holdBytes += other.holdBytes;
    handOverBytes += other.handOverBytes;
    ringEvents += other.ringEvents;
    return *this;
  }
  bool Any() const { return stream.Any() || holdBytes + handOverBytes + ringEvents != 0; }
};

// The line of MidiBackend::DropReport: each cause that dropped something, with its count.
// Empty when nothing was dropped.
inline std::string DropReportText(const InputDrops& drops) {
  if (!drops.Any()) return {};
  std::string text = "input dropped before it reached the ports:";
  const char* separator = " ";
  const auto cause = [&](std::uint64_t count, const char* one, const char* many, const char* why) {
    if (count == 0) return;
    text += separator;
    text += std::to_string(count);
    text += count == 1 ? one : many;
    text += why;
    separator = ", ";
  };
  cause(drops.ringEvents, " event", " events", " (the hand-over ring was full)");
  cause(drops.holdBytes, " byte", " bytes", " (a device's hold was full)");
  cause(drops.handOverBytes, " byte", " bytes", " (a device's hand-over was full)");
  cause(drops.stream.strayBytes, " stray data byte", " stray data bytes", " (no status)");
  cause(drops.stream.cutMessages, " message", " messages", " cut short by a status byte");
  cause(drops.stream.loneSysexEnds, " F7", " F7s", " with no sysex open");
  cause(drops.stream.cutSysexes, " sysex", " sysexes", " cut by a status byte");
  return text;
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

// ---- what an output device tells its caller ---------------------------------------------

// In the order things happened, from a thread of the device's own (never the caller's).
enum class OutputNotice { Done, Open, Lost, Back, Close };

// Gives the notice to the device's callback, when it has one; MOM_DONE hands the block back
// first. A loss or a return carries `withServer` (MIDI_WITH_SERVER or 0) as its parameter.
inline void GiveOutputNotice(OutputNotice notice, MIDIHDR* header, MidiCallbackProc callback,
                             std::uintptr_t id, DWORD_PTR instance, DWORD_PTR withServer = 0) {
  UINT msg = MOM_CLOSE;
  DWORD_PTR param = 0;
  switch (notice) {
    case OutputNotice::Done:
      MarkReturned(header);
      msg = MOM_DONE;
      param = reinterpret_cast<DWORD_PTR>(header);
      break;
    case OutputNotice::Open:
      msg = MOM_OPEN;
      break;
    case OutputNotice::Lost:
      msg = MOM_DEVICELOST;
      param = withServer;
      break;
    case OutputNotice::Back:
      msg = MOM_DEVICEBACK;
      param = withServer;
      break;
    case OutputNotice::Close:
      break;
  }
  if (callback != nullptr) callback(reinterpret_cast<void*>(id), msg, instance, param, 0);
}

// ---- the devices a backend has open ------------------------------------------------------

// By handle number; each backend guards its maps with a mutex of its own.
template <class Device>
using DeviceMap = std::unordered_map<std::uintptr_t, std::shared_ptr<Device>>;

// The device of a handle, or null. Takes the mutex.
template <class Device, class Handle>
std::shared_ptr<Device> FindDevice(std::mutex& mutex, const DeviceMap<Device>& devices,
                                   Handle handle) {
  std::lock_guard lock(mutex);
  const auto it = devices.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == devices.end() ? nullptr : it->second;
}

// What a backend's destructor does with the devices the caller left open: each input reset
// (its lent buffers handed back) and closed, then each output closed. Takes the mutex only to
// read the handles: the closes take it themselves.
template <class In, class Out>
void CloseLeftOpen(MidiBackend& backend, std::mutex& mutex, const DeviceMap<In>& ins,
                   const DeviceMap<Out>& outs) {
  std::vector<std::uintptr_t> inIds, outIds;
  {
    std::lock_guard lock(mutex);
    for (const auto& [id, device] : ins) inIds.push_back(id);
    for (const auto& [id, device] : outs) outIds.push_back(id);
  }
  for (const std::uintptr_t id : inIds) {
    const auto handle = reinterpret_cast<HMIDIIN>(id);
    backend.InReset(handle);
    backend.InClose(handle);
  }
  for (const std::uintptr_t id : outIds) backend.OutClose(reinterpret_cast<HMIDIOUT>(id));
}

}  // namespace plat
