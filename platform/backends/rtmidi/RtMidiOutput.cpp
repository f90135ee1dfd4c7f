// SPDX-License-Identifier: GPL-2.0-or-later
// The RtMidi backend's output devices: the sender thread, open, short and long messages and
// close.
#include <algorithm>
#include <cstring>

#include "platform/MidiBytes.h"
#include "platform/backends/rtmidi/RtMidiState.h"

namespace plat::rtmidi {

// Takes one item at a time and handles it without the mutex, so callers can go on queueing during
// a long send or a callback. The loop ends only with the Close notice.
void OutDevice::Run() {
  std::unique_lock lock(mutex);
  for (;;) {
    // The condition also covers items queued before this thread began to wait, such as the open
    // notice.
    wake.wait(lock, [&] { return !queue.empty(); });
    OutItem item = std::move(queue.front());
    queue.pop_front();
    // Set under the same lock that emptied the queue. Otherwise OutShortMsg could see an empty
    // queue and an idle sender, and overtake the item just taken.
    busy = true;
    lock.unlock();
    bool last = false;
    if (!item.notice) {
      // Once the device is gone nothing more is sent (RtMidi's JACK output would wait for
      // ever on a server that has gone).
      if (!lost.load()) SendNow(item.bytes.data(), item.bytes.size());
    } else {
      // The callback runs without the mutex, so it may itself send to this device. busy is still
      // set, so a short message sent from it is queued and not sent at once.
      GiveOutputNotice(*item.notice, item.header, callback, id, instance);
      last = *item.notice == OutputNotice::Close;
    }
    lock.lock();
    // Nobody waits for busy to fall; OutShortMsg only reads it, so no wake is needed.
    busy = false;
    if (last) return;
  }
}
// ---- output -----------------------------------------------------------------------------------

UINT RtMidiBackend::OutGetNumDevs() {
  std::lock_guard lock(state_->mutex);
  state_->TakeSnapshot(false);
  return static_cast<UINT>(state_->outSnapshot.size());
}

MMRESULT RtMidiBackend::OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) {
  if (caps == nullptr || capsSize == 0) return MMSYSERR_INVALPARAM;
  // Answered without the list, so the mapper has caps even when there is no output; opening it
  // then gives MIDIERR_NODEVICE.
  if (deviceId == MIDI_MAPPER)
    return GiveCaps(OutputCaps({}, kDriverVersion, true), caps, capsSize);
  std::lock_guard lock(state_->mutex);
  const auto& snapshot = state_->Snapshot(false);
  if (deviceId >= snapshot.size()) return MMSYSERR_BADDEVICEID;
  return GiveCaps(OutputCaps(snapshot[deviceId].name, kDriverVersion), caps, capsSize);
}

MMRESULT RtMidiBackend::OutOpen(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback,
                                DWORD_PTR instance, DWORD flags) {
  return OutOpenAs(handle, deviceId, callback, instance, flags, nullptr);
}

MMRESULT RtMidiBackend::OutOpenAs(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback,
                                  DWORD_PTR instance, DWORD flags, const char* asked) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (handle == nullptr) return MMSYSERR_INVALPARAM;
  if (!ValidOpenFlags(callback, flags, result)) return result;
  // The ways out before the sender thread starts need no clean-up: the device owns its RtMidi
  // object, and there is no gate to give back as there is for input.
  auto device = std::make_shared<OutDevice>();
  std::string portName;
  {
    std::lock_guard lock(state_->mutex);
    const auto& snapshot = state_->Snapshot(false);
    if (deviceId == MIDI_MAPPER) {
      // The mapper is the first output, when there is one.
      if (snapshot.empty()) return MIDIERR_NODEVICE;
      device->entry = snapshot[0];
    } else {
      if (deviceId >= snapshot.size()) return MMSYSERR_BADDEVICEID;
      // Copied, since the next count replaces the snapshot.
      device->entry = snapshot[deviceId];
    }
    device->id = state_->nextHandle++;
    portName = state_->PortName(asked, "out ");
    state_->Connect();
    if (state_->serverGone.load()) return MIDIERR_NODEVICE;
  }
  device->callback = flags == CALLBACK_FUNCTION ? callback : nullptr;
  device->instance = instance;
  device->rt = MakeQuietOutput(state_->api, state_->clientName, device->record);
  if (device->rt == nullptr) {
    return device->record.failed ? device->record.Result() : MMSYSERR_NOTENABLED;
  }
  unsigned number = 0;
  // Looks the port up by name in this object's own numbering and renews entry.port for
  // CheckDevices.
  if (!state_->Refind(*device->rt, device->entry.name, number, device->entry.port)) {
    return MIDIERR_NODEVICE;
  }
  device->record.Clear();
  device->rt->openPort(number, portName);
  // openPort may fail with no more than a warning, which the record leaves out; the port's own
  // state then decides.
  if (device->record.failed || !device->rt->isPortOpen()) {
    return device->record.failed ? device->record.Result() : MIDIERR_NODEVICE;
  }
  // A message sent at once after the open (the start-up note) must go by a graph that has
  // the connection.
  state_->WaitConnected();
  OutItem open;
  open.notice = OutputNotice::Open;
  // Needs no lock, as the sender does not exist yet. Being first in the queue, the open notice
  // comes before any MOM_DONE.
  device->queue.push_back(std::move(open));
  OutDevice* raw = device.get();
  // The thread holds a plain pointer and does not keep the device alive, so it must be joined
  // before the device is destroyed. OutClose does that.
  device->sender = std::thread([raw] { raw->Run(); });
  {
    std::lock_guard lock(state_->mutex);
    state_->outDevices.emplace(device->id, device);
  }
  *handle = reinterpret_cast<HMIDIOUT>(device->id);
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::OutClose(HMIDIOUT handle) {
  // FindOut takes a lost device too, so that its sender is still ended and joined.
  auto device = state_->FindOut(handle);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard lock(state_->mutex);
    // Taken out of the map first, so that no new call finds the device and queues something behind
    // the close notice.
    state_->outDevices.erase(device->id);
  }
  // Blocks still waiting are sent (or, on a lost device, given up) and come back with
  // MOM_DONE before MOM_CLOSE; the sender ends with it.
  OutItem close;
  close.notice = OutputNotice::Close;
  device->Push(std::move(close));
  // Must not be reached from the device's own callback, which runs on the sender thread: a thread
  // cannot join itself. The RtMidi object is released only afterwards, as the sender may use it
  // until then.
  device->sender.join();
  state_->Release(device->rt);
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::OutShortMsg(HMIDIOUT handle, DWORD message) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->Usable<OutDevice>(handle, result);
  if (device == nullptr) return result;
  // The status is the lowest byte: 0x00403C90 gives 90 3C 40. The mask 0x7F keeps a data byte from
  // being read as a status.
  const BYTE bytes[3]{static_cast<BYTE>(message & 0xFF), static_cast<BYTE>((message >> 8) & 0x7F),
                      static_cast<BYTE>((message >> 16) & 0x7F)};
  const std::size_t length = ShortMessageLength(bytes[0]);
  if (length == 0) return MMSYSERR_INVALPARAM;  // no status byte, or a sysex status
  std::lock_guard lock(device->mutex);
  // The mutex is held during the send, so the sender cannot take up a new item meanwhile. The
  // caller gets the result of the send itself; for a queued message it gets success, whatever
  // happens later.
  if (device->queue.empty() && !device->busy) return device->SendNow(bytes, length);
  // Blocks sent before it are still on their way: it goes out behind them.
  device->Send(bytes, length);
  device->wake.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->Usable<OutDevice>(handle, result);
  if (device == nullptr) return result;
  // A refused block leaves the queue and the parser untouched.
  if (const MMRESULT bad = CheckOutputBlock(header, headerSize); bad != MMSYSERR_NOERROR) {
    return bad;
  }
  {
    // Held from the first byte to the Done item, so no other message gets in between and MOM_DONE
    // follows the whole block.
    std::lock_guard lock(device->mutex);
    const auto* data = reinterpret_cast<const BYTE*>(header->lpData);
    if (device->parser.Feed(data, header->dwBufferLength, *device) ==
        OutputParser::Result::TooLong) {
      device->wake.notify_all();  // what came before it in the block still goes out
      // The header's flags are unchanged and no Done item is queued, so the block remains the
      // caller's and gets no MOM_DONE.
      return kSysexTooLongResult;
    }
    // Done before the sender can see the header. One reused after an earlier send goes from
    // prepared and done to prepared and in queue.
    header->dwFlags = (header->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
    OutItem done;
    done.notice = OutputNotice::Done;
    done.header = header;
    device->queue.push_back(std::move(done));
  }
  device->wake.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::OutMessageAt(HMIDIOUT handle, const BYTE* data, std::size_t size,
                                     std::int64_t dueNs) {
  // Null and empty input is sorted out before the first byte is read. All that is not a sysex goes
  // to the base class.
  if (data == nullptr || size == 0 || data[0] != kStatusSysex) {
    return MidiBackend::OutMessageAt(handle, data, size, dueNs);
  }
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->Usable<OutDevice>(handle, result);
  if (device == nullptr) return result;
  {
    std::lock_guard lock(device->mutex);
    // dueNs plays no part here: a sysex goes out as soon as the queue lets it. It is queued even
    // when the sender is idle, so a long send does not hold up the caller.
    if (device->parser.Feed(data, size, *device) == OutputParser::Result::TooLong) {
      device->wake.notify_all();
      return kSysexTooLongResult;
    }
  }
  device->wake.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->Usable<OutDevice>(handle, result) == nullptr) return result;
  return PrepareHeader(header, headerSize);
}

MMRESULT RtMidiBackend::OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->Usable<OutDevice>(handle, result) == nullptr) return result;
  return UnprepareHeader(header, headerSize);
}

}  // namespace plat::rtmidi
