// SPDX-License-Identifier: GPL-2.0-or-later
#include "midi/MidiIn.h"

#include <cstring>
#include <new>
#include <string_view>

#include "platform/Application.h"

namespace {

constexpr std::uint16_t Low16(plat::MMRESULT result) {
  return static_cast<std::uint16_t>(result & 0xFFFFu);
}

}  // namespace

std::string TMidiInput::ErrorText(plat::MMRESULT code) {
  return ServiceErrorText(&plat::midiInGetErrorTextA, Low16(code));
}

std::string InputErrorText(plat::MMRESULT code) {
  return TMidiInput::ErrorText(code);
}

TMidiInput::TMidiInput(plat::TComponent* owner) : TMidiIO(owner) {
  FDeviceCount = plat::midiInGetNumDevs();
  if (FDeviceCount > 0) SetDeviceID(0);
  FWindow = plat::CreateMessageWindow(
      [this](std::uint32_t msg, plat::WPARAM wParam, plat::LPARAM lParam) {
        return HandlePortMessage(msg, wParam, lParam);
      });
  FFilteredMessages = {msgActiveSensing, msgMidiTimeCode};
}

TMidiInput::~TMidiInput() {
  FPortIsOpen = false;
  // A driver that still refuses to let go may call back into the link and ring or write into
  // the lent buffers at any time, so freeing them could corrupt memory: leaking them is the
  // only safe end.
  if (!TryFinishClose()) LeakWhatTheDriverMayTouch();
  plat::DestroyMessageWindow(FWindow);
}

void TMidiInput::LeakWhatTheDriverMayTouch() noexcept {
  if (FDeviceHandle == nullptr) return;
  static_cast<void>(FRing.release());
  static_cast<void>(FLink.release());
  for (auto& header : FSysexHeaders) static_cast<void>(header.release());
  FSysexHeaders.clear();
}

// ---- properties ----------------------------------------------------------------------------

void TMidiInput::CheckDriver(plat::MMRESULT result) {
  FError = Low16(result);
  if (FError != 0) throw EMidiInputError(InputErrorText(result));
}

void TMidiInput::CheckClosed(const char* what) const {
  TMidiIO::CheckClosed<EMidiInputError>(FPortIsOpen, what);
}

void TMidiInput::SetDeviceID(std::uint32_t id) {
  CheckClosed("DeviceID");
  if (id >= plat::midiInGetNumDevs() && id != plat::MIDI_MAPPER) {
    throw EMidiInputError("Invalid device ID");
  }
  FDeviceID = id;
  plat::MIDIINCAPSA caps{};
  CheckDriver(plat::midiInGetDevCapsA(id, &caps, sizeof caps));
  FProductName = DeviceName(caps.szPname);
  if (OnDeviceChanged) OnDeviceChanged(this);
}

void TMidiInput::SetProductName(const std::string& name) {
  CheckClosed("ProductName");
  // While the owner applies its stored design settings a name has no effect: the port stays
  // on device 0 until the application names a device.
  if ((ComponentState() & plat::csLoading) != 0) return;

  const std::uint32_t count = plat::midiInGetNumDevs();
  std::uint32_t id = 0;
  // At least device 0 is asked, so that a system without input devices reports the failed
  // query rather than a missing name.
  do {
    plat::MIDIINCAPSA caps{};
    CheckDriver(plat::midiInGetDevCapsA(id, &caps, sizeof caps));
    if (DeviceName(caps.szPname) == name) {
      FProductName = name;
      break;
    }
    ++id;
  } while (id < count);
  if (FProductName != name) {
    throw EMidiInputError("MIDI Input Device " + name + " not installed ");
  }
  SetDeviceID(id);
}

void TMidiInput::SetSysexBufferSize(std::uint16_t bytes) {
  CheckClosed("SysexBufferSize");
  FSysexBufferSize = bytes;
}

void TMidiInput::SetSysexBufferCount(std::uint16_t count) {
  CheckClosed("SysexBufferCount");
  FSysexBufferCount = count;
}

void TMidiInput::WriteLinkFlags() {
  if (!FLink) return;
  FLink->DropShort.store(FSysexOnly, std::memory_order_relaxed);
  FLink->DropClock.store(FFilteredMessages.Contains(msgMidiTimeCode), std::memory_order_relaxed);
  FLink->DropActiveSensing.store(FFilteredMessages.Contains(msgActiveSensing),
                                 std::memory_order_relaxed);
}

void TMidiInput::SetSysexOnly(bool on) {
  FSysexOnly = on;
  WriteLinkFlags();
}

void TMidiInput::SetFilteredMessages(TMidiMsgFilter filter) {
  FFilteredMessages = filter;
  WriteLinkFlags();
}

std::uint32_t TMidiInput::RefreshDeviceCount() {
  FDeviceCount = plat::midiInGetNumDevs();
  return FDeviceCount;
}

// ---- open and close ------------------------------------------------------------------------

void TMidiInput::OpenDevice() {
  plat::AssertGuiThread();
  // A second open would overwrite the handle of the open device and leak it with everything
  // lent to it; the application never does it, so it is a programming error worth a message.
  if (FPortIsOpen) throw EMidiInputError("Device already open");
  // A close the driver refused earlier must be finished before the link and ring are reused.
  FinishClose();

  // A port that opened without a ring would drop every message while looking healthy, so a
  // ring that cannot be made refuses the open instead.
  if (FCapacity == 0 || FCapacity > kMaxRingSlots) {
    throw EMidiInputError("Capacity must be 1 to " + std::to_string(kMaxRingSlots) + " events");
  }
  try {
    FRing.reset(RingCreate(FCapacity));
    if (!FRing) throw EMidiInputError(InputErrorText(plat::MMSYSERR_NOMEM));
    if (!FLink) {
      FLink.reset(LinkCreate(FWindow));
      if (!FLink) throw EMidiInputError(InputErrorText(plat::MMSYSERR_NOMEM));
    }
    FLink->Ring = FRing.get();
    FLink->Window = FWindow;
    FLink->OpenNumber = ++FOpenCount;
    FDeviceLost = false;
    WriteLinkFlags();

    CheckDriver(plat::midiInOpenAs(&FDeviceHandle, FDeviceID, &DriverCallback,
                                   reinterpret_cast<plat::DWORD_PTR>(FLink.get()),
                                   plat::CALLBACK_FUNCTION, FPortName.c_str()));
    // Bound before input starts, so that no message passes undecided, and told of the open
    // before its first message.
    if (FRealtime != nullptr) {
      FRealtime->InputOpened();
      FRealtimeInService =
          plat::midiInSetRealtime(FDeviceHandle, FRealtime) == plat::MMSYSERR_NOERROR;
      if (!FRealtimeInService) FLink->Hook = FRealtime;
      if (FRealtimeInService && !FDelivering) {
        (void)plat::midiInSetDelivery(FDeviceHandle, false);
      }
    }
    PrepareSysexBuffers();
    QueueSysexBuffers();
    FPortIsOpen = true;
  } catch (...) {
    // Undo in the close order (reset takes queued buffers back, unprepare, close); Error
    // keeps the results of those calls, but the first failure is what the caller sees.
    // Should the driver keep the device, what it may touch stays until the close is retried.
    if (TryFinishClose()) FLink.reset();
    throw;
  }
}

void TMidiInput::PrepareSysexBuffers() {
  if (FSysexBufferCount == 0 || FSysexBufferSize == 0 || FDeviceHandle == nullptr) return;
  FSysexHeaders.reserve(FSysexBufferCount);
  for (std::uint16_t i = 0; i < FSysexBufferCount; ++i) {
    std::unique_ptr<TMyMidiHdr> buffer;
    try {
      buffer = std::make_unique<TMyMidiHdr>(FSysexBufferSize);
    } catch (const std::bad_alloc&) {
      throw EMidiInputError(InputErrorText(plat::MMSYSERR_NOMEM));
    }
    buffer->Header->dwUser = reinterpret_cast<plat::DWORD_PTR>(buffer.get());
    CheckDriver(plat::midiInPrepareHeader(FDeviceHandle, buffer->Header, plat::kMidiHdrSize));
    FSysexHeaders.push_back(std::move(buffer));
  }
}

void TMidiInput::QueueSysexBuffers() {
  for (const auto& buffer : FSysexHeaders) {
    CheckDriver(plat::midiInAddBuffer(FDeviceHandle, buffer->Header, plat::kMidiHdrSize));
  }
}

void TMidiInput::ReleaseSysexBuffers() {
  // A buffer the driver will not unprepare may still be queued with it: that one and those
  // after it stay owned here until the close is retried.
  std::size_t released = 0;
  try {
    for (; released < FSysexHeaders.size(); ++released) {
      CheckDriver(plat::midiInUnprepareHeader(FDeviceHandle, FSysexHeaders[released]->Header,
                                              plat::kMidiHdrSize));
    }
  } catch (const EMidiInputError&) {
    FSysexHeaders.erase(FSysexHeaders.begin(),
                        FSysexHeaders.begin() + static_cast<std::ptrdiff_t>(released));
    throw;
  }
  FSysexHeaders.clear();
}

void TMidiInput::CloseDevice() {
  plat::AssertGuiThread();
  // First, so that what the callback posts from now on fires nothing.
  FPortIsOpen = false;
  FinishClose();
}

void TMidiInput::SetDelivering(bool deliver) {
  plat::AssertGuiThread();
  if (deliver == FDelivering) return;
  FDelivering = deliver;
  // Without a handler in the service every message needs the hand-over: nothing to spare.
  if (FPortIsOpen && FRealtimeInService) (void)plat::midiInSetDelivery(FDeviceHandle, deliver);
}

void TMidiInput::SetRealtime(plat::RealtimeInput* handler) {
  plat::AssertGuiThread();
  FRealtime = handler;
}

void TMidiInput::FinishClose() {
  if (FDeviceHandle != nullptr && FRealtimeInService) {
    // Unbound first: the handler may go once the port is closed.
    (void)plat::midiInSetRealtime(FDeviceHandle, nullptr);
    FRealtimeInService = false;
  }
  if (FDeviceHandle != nullptr) {
    // Until midiInClose has succeeded the driver may call back into the link and ring and
    // may write into buffers it holds, so each failure below raises with all of them kept.
    // Reset comes first: it hands every queued buffer back, without which neither unprepare
    // nor close can succeed.
    const plat::MMRESULT reset = plat::midiInReset(FDeviceHandle);
    if (Low16(reset) == plat::MIDIERR_NODEVICE) {
      // The device is gone (unplugged while open): it refuses reset and unprepare for good,
      // but its handle still closes, and that close hands back the buffers still lent. Were
      // the close to stop here, the port could never open again and its buffers would leak.
      CheckDriver(plat::midiInClose(FDeviceHandle));
      FDeviceHandle = nullptr;
      // The handle is gone, so there is nothing to unprepare with: the buffers are ours alone.
      FSysexHeaders.clear();
    } else {
      CheckDriver(reset);
      ReleaseSysexBuffers();
      CheckDriver(plat::midiInClose(FDeviceHandle));
      FDeviceHandle = nullptr;
    }
  }
  // No callback can come any more: the ring and the slots it still holds can go.
  if (FLink) {
    FLink->Ring = nullptr;
    FLink->Hook = nullptr;
  }
  FRing.reset();
}

bool TMidiInput::TryFinishClose() noexcept {
  try {
    FinishClose();
    return true;
  } catch (const EMidiInputError&) {
    return false;
  }
}

void TMidiInput::StartReceiving() {
  plat::AssertGuiThread();
  if (!FPortIsOpen) return;
  CheckDriver(plat::midiInStart(FDeviceHandle));
}

// ---- receiving -----------------------------------------------------------------------------

std::uint16_t TMidiInput::PendingEvents() const {
  plat::AssertGuiThread();
  if (!FPortIsOpen) return 0;
  return RingFilled(FRing.get());
}

std::chrono::steady_clock::time_point TMidiInput::LastClockArrival() const {
  plat::AssertGuiThread();
  return FLastClockArrival;
}

std::unique_ptr<TMyMidiEvent> TMidiInput::TakeEvent() {
  plat::AssertGuiThread();
  if (!FPortIsOpen) return nullptr;
  TEventSlot slot;
  if (!RingPeek(FRing.get(), slot)) return nullptr;

  auto event = std::make_unique<TMyMidiEvent>();
  event->Timestamp = slot.Stamp;
  event->Tag = slot.Tag;
  if (slot.LongHeader == nullptr) {
    event->Message = static_cast<std::uint8_t>(slot.ShortMessage & 0xFF);
    event->Data1 = static_cast<std::uint8_t>((slot.ShortMessage >> 8) & 0xFF);
    event->Data2 = static_cast<std::uint8_t>((slot.ShortMessage >> 16) & 0xFF);
    if (slot.ClockArrivalNs != 0) {
      FLastClockArrival =
          std::chrono::steady_clock::time_point(std::chrono::nanoseconds(slot.ClockArrivalNs));
    }
  } else {
    // The header is one of this open's buffers: slots naming it exist only in this open's
    // ring, and both are discarded together at close.
    plat::MIDIHDR* header = slot.LongHeader;
    const plat::DWORD recorded = header->dwBytesRecorded;
    event->Message = kStatusSysex;
    event->SysexSize = Low16(recorded);
    if (event->SysexSize != 0) {
      event->SysexData = std::make_unique<std::uint8_t[]>(event->SysexSize);
      std::memcpy(event->SysexData.get(), header->lpData, event->SysexSize);
      header->dwBytesRecorded = 0;
    }
    plat::MMRESULT result = plat::midiInPrepareHeader(FDeviceHandle, header, plat::kMidiHdrSize);
    if (result == plat::MMSYSERR_NOERROR) {
      result = plat::midiInAddBuffer(FDeviceHandle, header, plat::kMidiHdrSize);
    }
    if (Low16(result) == plat::MIDIERR_NODEVICE) {
      // The device is gone and will never fill the buffer again: its bytes are the caller's,
      // and the buffer stays with the port until the close frees it. Refusing the event would
      // keep it at the head of the ring for good, with everything that arrived behind it, and
      // raise the loss again at every message (the lost notice has said it once).
      result = plat::MMSYSERR_NOERROR;
    }
    if (Low16(result) != 0) {
      // The driver did not take the buffer back, so its bytes are still ours: restore the
      // count so that the slot, which stays at the head, gives the same event next time.
      header->dwBytesRecorded = recorded;
    }
    CheckDriver(result);
  }
  RingDrop(FRing.get());
  return event;
}

plat::LRESULT TMidiInput::HandlePortMessage(std::uint32_t msg, plat::WPARAM wParam,
                                            plat::LPARAM lParam) {
  switch (msg) {
    case plat::WM_QUERYENDSESSION:
      return 1;  // the port never objects to log-off or shutdown
    case plat::MIM_DATA:
      // One message is posted per stored slot but the handler drains them all, so most
      // messages find nothing left and fire nothing.
      if (OnMidiInput && FPortIsOpen && PendingEvents() > 0) OnMidiInput(this);
      return 0;
    case plat::WM_USER:
      if (OnOverflow && FPortIsOpen) OnOverflow(this);
      return 0;
    case plat::MIM_DEVICELOST:
      // A clock input is never called by the program, so without this nobody would learn
      // that its device went. Said once per open; the port stays open for its user, whose
      // close (or reconnect) then releases it. A notice from an earlier open is stale. A loss
      // with the whole server is the window's to say, once for every port: the port keeps
      // quiet.
      if (!FPortIsOpen || FDeviceLost || wParam != FOpenCount) return 0;
      FDeviceLost = true;
      if (static_cast<plat::DWORD_PTR>(lParam) == plat::MIDI_WITH_SERVER) {
        FError = plat::MIDIERR_NODEVICE;
        return 0;
      }
      CheckDriver(plat::MIDIERR_NODEVICE);
      return 0;
    case plat::MIM_DEVICEBACK:
      // The backend found the device again under its name and opened it by itself: said once,
      // in the box where its loss was said (with the server, by the window, for all ports).
      if (!FPortIsOpen || !FDeviceLost || wParam != FOpenCount) return 0;
      FDeviceLost = false;
      FError = 0;
      if (static_cast<plat::DWORD_PTR>(lParam) == plat::MIDI_WITH_SERVER) return 0;
      plat::Application().ShowException("MIDI Input Device " + FProductName +
                                        " is back and open again");
      return 0;
    default:
      return 0;
  }
}
