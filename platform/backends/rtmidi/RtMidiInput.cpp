// SPDX-License-Identifier: GPL-2.0-or-later
// The RtMidi backend's input devices: open, buffers, start, stop, reset and close.
#include <algorithm>
#include <cstring>

#include "platform/backends/rtmidi/RtMidiState.h"

namespace plat::rtmidi {

// ---- input ------------------------------------------------------------------------------------

UINT RtMidiBackend::InGetNumDevs() {
  std::lock_guard lock(state_->mutex);
  // Counting reads the ports afresh. The caps and the opens then use this same list, so a device
  // number keeps its meaning until the next count.
  state_->TakeSnapshot(true);
  return static_cast<UINT>(state_->inSnapshot.size());
}

MMRESULT RtMidiBackend::InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) {
  if (caps == nullptr || capsSize == 0) return MMSYSERR_INVALPARAM;
  std::lock_guard lock(state_->mutex);
  const auto& snapshot = state_->Snapshot(true);
  // With two inputs listed, 0 and 1 are taken and 2 is refused.
  if (deviceId >= snapshot.size()) return MMSYSERR_BADDEVICEID;
  return GiveCaps(InputCaps(snapshot[deviceId].name, kDriverVersion), caps, capsSize);
}

MMRESULT RtMidiBackend::InOpen(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback,
                               DWORD_PTR instance, DWORD flags) {
  return InOpenAs(handle, deviceId, callback, instance, flags, nullptr);
}

MMRESULT RtMidiBackend::InOpenAs(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback,
                                 DWORD_PTR instance, DWORD flags, const char* portName) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (handle == nullptr) return MMSYSERR_INVALPARAM;
  // ValidOpenFlags leaves the code to return in result.
  if (!ValidOpenFlags(callback, flags, result)) return result;
  std::shared_ptr<InDevice> device;
  std::string port;
  {
    std::lock_guard lock(state_->mutex);
    const auto& snapshot = state_->Snapshot(true);
    if (deviceId >= snapshot.size()) return MMSYSERR_BADDEVICEID;
    // The number is used up even if the open fails further down, so a failed open leaves a gap in
    // the handles.
    device = std::make_shared<InDevice>(state_->nextHandle++,
                                        flags == CALLBACK_FUNCTION ? callback : nullptr, instance);
    // A copy, since a later count replaces the snapshot.
    device->entry = snapshot[deviceId];
    port = state_->PortName(portName, "in ");
    state_->Connect();
    // ServerGone sets this flag before it asks for the mutex, so it can turn true while this
    // thread holds the mutex and after Connect has cleared it.
    if (state_->serverGone.load()) return MIDIERR_NODEVICE;
    device->gate = &state_->FreeGate();
  }
  // Every way out below gives the gate back; none has let RtMidi reach it.
  auto fail = [&](MMRESULT code) {
    // The RtMidi object goes before its gate: once given back, the gate may be taken by another
    // open at any moment, and the old object's callback still points to it.
    device->rt.reset();
    state_->GiveBack(device->gate);
    return code;
  };
  // Made without the state's mutex, so other calls go on meanwhile; MakeQuiet has a lock of its
  // own. Each device is a separate RtMidi client.
  device->rt = MakeQuietInput(state_->api, state_->clientName, device->record);
  if (device->rt == nullptr) {
    return fail(device->record.failed ? device->record.Result() : MMSYSERR_NOTENABLED);
  }
  unsigned number = 0;
  // The snapshot may be old and RtMidi numbers ports by position, so the port is looked up again
  // by device name. This also renews entry.port, which CheckDevices later uses to tell whether the
  // device is still there.
  if (!state_->Refind(*device->rt, device->entry.name, number, device->entry.port)) {
    return fail(MIDIERR_NODEVICE);
  }
  // By default RtMidi drops sysex, clock and active sensing; the ports filter themselves.
  device->rt->ignoreTypes(false, false, false);
  // Set before the port opens, so no message can arrive without a callback. RtMidi holds the gate,
  // not the device.
  device->rt->setCallback(&OnRtMidiInput, &device->gate->gate);
  // Forgets what the port lookup may have recorded, so that the test below judges openPort alone.
  device->record.Clear();
  device->rt->openPort(number, port);
  // A failure that RtMidi only warns about leaves the record clear, hence the second test.
  if (device->record.failed || !device->rt->isPortOpen()) {
    return fail(device->record.failed ? device->record.Result() : MIDIERR_NODEVICE);
  }
  // Input that the device sends once the open has returned must not be lost to a graph that
  // does not have the connection yet.
  state_->WaitConnected();
  device->Begin(device->gate->gate);
  {
    std::lock_guard lock(state_->mutex);
    // From here on the handle can be found. *handle is written only on success.
    state_->inDevices.emplace(device->Id(), device);
  }
  *handle = reinterpret_cast<HMIDIIN>(device->Id());
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::InStart(HMIDIIN handle) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->Usable<InDevice>(handle, result);
  return device == nullptr ? result : device->Start();
}

MMRESULT RtMidiBackend::InStop(HMIDIIN handle) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->Usable<InDevice>(handle, result);
  return device == nullptr ? result : device->Stop();
}

MMRESULT RtMidiBackend::InReset(HMIDIIN handle) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->Usable<InDevice>(handle, result);
  return device == nullptr ? result : device->Reset();
}

MMRESULT RtMidiBackend::InSetRealtime(HMIDIIN handle, RealtimeInput* handler) {
  // FindIn and not Usable: the handler can still be changed or taken away on a device that is
  // lost.
  auto device = state_->FindIn(handle);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  device->SetRealtime(handler);
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::InClose(HMIDIIN handle) {
  // A lost device can still be closed, so loss is not checked here.
  auto device = state_->FindIn(handle);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  // Asked before anything changes: after a refusal the handle stays valid and the close can be
  // tried again.
  if (!device->MayClose()) return MIDIERR_STILLPLAYING;
  {
    std::lock_guard lock(state_->mutex);
    // New calls with the handle now get MMSYSERR_INVALHANDLE, while a call already under way keeps
    // the device alive through its shared pointer.
    state_->inDevices.erase(device->Id());
  }
  device->Close();  // from here on no RtMidi callback reaches the device; its drops are its gate's
  device->record.Clear();
  state_->Release(device->rt);
  // The RtMidi object is gone, and with it every callback that could hold the gate.
  state_->GiveBack(device->gate);
  return MMSYSERR_NOERROR;
}

MMRESULT RtMidiBackend::InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->Usable<InDevice>(handle, result) == nullptr) return result;
  return PrepareHeader(header, headerSize);
}

MMRESULT RtMidiBackend::InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (state_->Usable<InDevice>(handle, result) == nullptr) return result;
  return UnprepareHeader(header, headerSize);
}

MMRESULT RtMidiBackend::InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  MMRESULT result = MMSYSERR_NOERROR;
  auto device = state_->Usable<InDevice>(handle, result);
  if (device == nullptr) return result;
  // A buffer that fails the check never reaches the device and stays the caller's.
  if (const MMRESULT bad = CheckInputBuffer(header, headerSize); bad != MMSYSERR_NOERROR) {
    return bad;
  }
  return device->AddBuffer(header);
}

}  // namespace plat::rtmidi
