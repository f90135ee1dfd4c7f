// SPDX-License-Identifier: GPL-2.0-or-later
#include "midi/MidiOut.h"

#include <cstring>
#include <new>

#include "platform/Application.h"

namespace {

struct ErrorTextRow {
  OutputErrorKind kind;
  plat::MMRESULT result;
  const char* text;
};

constexpr ErrorTextRow kErrorTexts[] = {
    {OutputErrorKind::Caching, plat::MMSYSERR_INVALHANDLE,
     "(Caching) The specified device handle is invalid."},
    {OutputErrorKind::Caching, plat::MMSYSERR_NOMEM,
     "(Caching) The device does not have enough memory to cache all of the requested "
     "patches."},
    {OutputErrorKind::Caching, plat::MMSYSERR_NOTSUPPORTED,
     "(Caching) The specified device does not support patch caching."},
    {OutputErrorKind::Caching, plat::MMSYSERR_INVALFLAG,
     "(Caching) The flag specified by wFlags is invalid."},
    {OutputErrorKind::Caching, plat::MMSYSERR_INVALPARAM,
     "(Caching) The array pointed to by lpPatchArray is invalid."},
    {OutputErrorKind::ShortMsg, plat::MMSYSERR_INVALHANDLE,
     "(Short Msg) The specified device handle is invalid."},
    {OutputErrorKind::ShortMsg, plat::MIDIERR_NOTREADY,
     "(Short Msg) The hardware is busy with other data."},
    {OutputErrorKind::ShortMsg, plat::MIDIERR_BADOPENMODE,
     "(Short Msg) The application sent a message without a status byte to a stream handle."},
    {OutputErrorKind::LongMsg, plat::MMSYSERR_INVALHANDLE,
     "(Long Msg) The specified device handle is invalid."},
    {OutputErrorKind::LongMsg, plat::MMSYSERR_INVALPARAM,
     "(Long Msg) The specified pointer or structure is invalid."},
    {OutputErrorKind::LongMsg, plat::MIDIERR_UNPREPARED,
     "(Long Msg) The buffer pointed to by lpMidiOutHdr has not been prepared."},
    {OutputErrorKind::LongMsg, plat::MIDIERR_NOTREADY,
     "(Long Msg) The hardware is busy with other data."},
    {OutputErrorKind::PrepHeader, plat::MMSYSERR_INVALHANDLE,
     "(Prep Header) The specified device handle is invalid."},
    {OutputErrorKind::PrepHeader, plat::MMSYSERR_NOMEM,
     "(Prep Header) The system is unable to allocate or lock memory."},
    {OutputErrorKind::PrepHeader, plat::MMSYSERR_INVALPARAM,
     "(Prep Header) The specified address is invalid or the given stream buffer is greater "
     "than 64K."},
};

}  // namespace

std::string TMidiOutput::DriverErrorText(plat::MMRESULT result) {
  return ServiceErrorText(&plat::midiOutGetErrorTextA, result);
}

std::string TMidiOutput::OutputErrorText(plat::MMRESULT result, OutputErrorKind kind) {
  for (const ErrorTextRow& row : kErrorTexts) {
    if (row.kind == kind && row.result == result) return row.text;
  }
  return DriverErrorText(result);
}

TMidiOutput::TMidiOutput(plat::TComponent* owner) : TMidiIO(owner) {
  FDeviceCount = static_cast<std::uint16_t>(plat::midiOutGetNumDevs());
  // A port placed in a form designer gets the designer's state from its owner.
  const bool designing = ((ComponentState() & plat::csDesigning) != 0) ||
                         (owner != nullptr && (owner->ComponentState() & plat::csDesigning) != 0);
  if (!designing) {
    FWindow = plat::CreateMessageWindow(
        [this](std::uint32_t msg, plat::WPARAM wParam, plat::LPARAM lParam) {
          return HandlePortMessage(msg, wParam, lParam);
        });
  }
}

TMidiOutput::~TMidiOutput() {
  bool closed = true;
  try {
    CloseDevice();
  } catch (const EMidiOutputError&) {
    closed = false;
  }
  if (!closed) {
    // The device is still open: the driver may write into the blocks it holds and call back
    // with the link, so freeing them could corrupt memory. Leaking them is the safe end.
    static_cast<void>(FLink.release());
    for (auto& [header, buffer] : FOutstanding) static_cast<void>(buffer.release());
  }
  // Destroying the window discards any MOM_DONE still queued for it, so the orphans (whose
  // device is closed) can go with the port.
  plat::DestroyMessageWindow(FWindow);
}

// ---- selection -----------------------------------------------------------------------------

void TMidiOutput::CheckClosed(const char* what) const {
  TMidiIO::CheckClosed<EMidiOutputError>(FPortIsOpen, what);
}

void TMidiOutput::QueryCaps(std::uint32_t id, plat::MIDIOUTCAPSA& caps) {
  caps = plat::MIDIOUTCAPSA{};
  FLastResult = plat::midiOutGetDevCapsA(id, &caps, sizeof caps);
  if (FLastResult != plat::MMSYSERR_NOERROR) {
    throw EMidiOutputError(OutputErrorText(FLastResult, OutputErrorKind::General));
  }
}

void TMidiOutput::SetDeviceID(std::uint32_t id) {
  CheckClosed("DeviceID");
  if (id >= plat::midiOutGetNumDevs() && id != plat::MIDI_MAPPER) {
    throw EMidiOutputError("Invalid device ID");
  }
  FDeviceID = id;
  plat::MIDIOUTCAPSA caps;
  QueryCaps(id, caps);
  FVendorCode = caps.wMid;
  FModelCode = caps.wPid;
  FDriverRevision = caps.vDriverVersion;
  FProductName = DeviceName(caps.szPname);
  FDeviceKind = static_cast<std::uint8_t>(caps.wTechnology & 0xFF);
  FMaxVoices = caps.wVoices;
  FMaxNotes = caps.wNotes;
  FChannelBits = caps.wChannelMask;
  FSupportBits = caps.dwSupport;
  if (OnDeviceChanged) OnDeviceChanged(this);
}

void TMidiOutput::SetProductName(const std::string& name) {
  CheckClosed("ProductName");
  // Stored design settings name no device: a stored DeviceID, set after, decides.
  if ((ComponentState() & plat::csLoading) != 0) return;

  const std::uint32_t count = plat::midiOutGetNumDevs();
  // The mapper first, then 0 .. count-1; wrapping the unsigned number makes that one loop,
  // which ends at `count` when nothing matched.
  std::uint32_t id = plat::MIDI_MAPPER;
  for (std::uint32_t tried = 0; tried <= count; ++tried, ++id) {
    plat::MIDIOUTCAPSA caps;
    QueryCaps(id, caps);
    if (DeviceName(caps.szPname) == name) {
      FProductName = name;
      break;
    }
  }
  if (FProductName != name) {
    throw EMidiOutputError("MIDI output Device " + name + " not installed");
  }
  SetDeviceID(id);
}

std::uint32_t TMidiOutput::RefreshDeviceCount() {
  FDeviceCount = static_cast<std::uint16_t>(plat::midiOutGetNumDevs());
  return FDeviceCount;
}

// ---- open and close ------------------------------------------------------------------------

bool TMidiOutput::OpenDevice() {
  plat::AssertGuiThread();
  // Opening again would overwrite the handle of the open device and leak it. The selected
  // device is open, which is what the caller asks for, so say so without touching it.
  if (FPortIsOpen) return true;
  if (!FLink) {
    FLink.reset(LinkCreate(FWindow));
    if (!FLink) {
      // No driver call was made; the cause is still readable in LastResult.
      FLastResult = plat::MMSYSERR_NOMEM;
      return false;
    }
  }
  FLink->Window = FWindow;
  FLink->OpenNumber = ++FOpenCount;
  FDeviceLost = false;
  FLastResult = plat::midiOutOpenAs(&FDeviceHandle, FDeviceID, &DriverCallback,
                                    reinterpret_cast<plat::DWORD_PTR>(FLink.get()),
                                    plat::CALLBACK_FUNCTION, FPortName.c_str());
  if (FLastResult != plat::MMSYSERR_NOERROR) {
    FDeviceHandle = nullptr;
    FLink.reset();
    return false;
  }
  FPortIsOpen = true;
  FOpenHandle.store(FDeviceHandle);
  return true;
}

bool TMidiOutput::CloseDevice() {
  plat::AssertGuiThread();
  if (!FPortIsOpen) return false;
  FOpenHandle.store(nullptr);
  FLastResult = plat::midiOutClose(FDeviceHandle);
  if (FLastResult != plat::MMSYSERR_NOERROR) {
    FOpenHandle.store(FDeviceHandle);
    throw EMidiOutputError(OutputErrorText(FLastResult, OutputErrorKind::General));
  }
  FDeviceHandle = nullptr;
  FPortIsOpen = false;
  // Once the close has returned the driver holds none of the blocks and calls back no more;
  // with the device gone there is nothing left to unprepare them with.
  FOrphans.merge(FOutstanding);
  FOutstanding.clear();
  return true;
}

bool TMidiOutput::SwitchDevice(std::uint32_t id, bool reopen) {
  if (FPortIsOpen) CloseDevice();
  SetDeviceID(id);
  return reopen ? OpenDevice() : false;
}

// ---- sending -------------------------------------------------------------------------------

void TMidiOutput::SendShortMessage(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  plat::AssertGuiThread();
  if (!FPortIsOpen) throw EMidiOutputError("(Short Msg) Device not opened.");
  const plat::DWORD packed =
      plat::DWORD{status} | (plat::DWORD{data1} << 8) | (plat::DWORD{data2} << 16);
  FLastResult = plat::midiOutShortMsg(FDeviceHandle, packed);
  if (FLastResult != plat::MMSYSERR_NOERROR) {
    throw EMidiOutputError(OutputErrorText(FLastResult, OutputErrorKind::ShortMsg));
  }
}

void TMidiOutput::SendNoteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity) {
  SendShortMessage(static_cast<std::uint8_t>(0x90 | (channel & 0x0F)), note, velocity);
}

void TMidiOutput::SendLongMessage(const std::uint8_t* data, std::uint16_t length) {
  plat::AssertGuiThread();
  if (!FPortIsOpen) throw EMidiOutputError("(Long Msg) Device not opened.");
  // A buffer of 0 bytes has no header to send; saying so beats pretending it went out.
  if (length == 0 || data == nullptr) {
    throw EMidiOutputError("(Long Msg) Nothing to send: the block is empty.");
  }

  std::unique_ptr<TMyMidiHdr> buffer;
  try {
    buffer = std::make_unique<TMyMidiHdr>(length);
  } catch (const std::bad_alloc&) {
    throw EMidiOutputError(OutputErrorText(plat::MMSYSERR_NOMEM, OutputErrorKind::PrepHeader));
  }
  std::memcpy(buffer->DataBlock, data, length);
  plat::MIDIHDR* header = buffer->Header;
  header->dwUser = reinterpret_cast<plat::DWORD_PTR>(buffer.get());

  // Listed before the driver sees it, because making the list entry is the one step that
  // could still fail, and once sent the block must have an owner.
  const auto entry = FOutstanding.emplace(header, std::move(buffer)).first;
  FLastResult = plat::midiOutPrepareHeader(FDeviceHandle, header, plat::kMidiHdrSize);
  if (FLastResult != plat::MMSYSERR_NOERROR) {
    FOutstanding.erase(entry);
    throw EMidiOutputError(OutputErrorText(FLastResult, OutputErrorKind::PrepHeader));
  }
  FLastResult = plat::midiOutLongMsg(FDeviceHandle, header, plat::kMidiHdrSize);
  if (FLastResult != plat::MMSYSERR_NOERROR) {
    // The driver did not take it, so no MOM_DONE will come: release it here.
    const plat::MMRESULT sendResult = FLastResult;
    plat::midiOutUnprepareHeader(FDeviceHandle, header, plat::kMidiHdrSize);
    FOutstanding.erase(entry);
    throw EMidiOutputError(OutputErrorText(sendResult, OutputErrorKind::LongMsg));
  }
}

void TMidiOutput::SendEvent(const TMyMidiEvent& event) {
  plat::AssertGuiThread();
  if (!FPortIsOpen) throw EMidiOutputError("MIDI Output device not open");
  if (event.SysexData == nullptr) {
    SendShortMessage(event.Message, event.Data1, event.Data2);
  } else {
    SendLongMessage(event.SysexData.get(), event.SysexSize);
  }
}

plat::LRESULT TMidiOutput::HandlePortMessage(std::uint32_t msg, plat::WPARAM wParam,
                                             plat::LPARAM lParam) {
  if (msg == plat::WM_QUERYENDSESSION) return 1;  // never object to log-off or shutdown
  // A loss or return with the whole server is the window's to say, once for every port.
  const bool withServer = static_cast<plat::DWORD_PTR>(lParam) == plat::MIDI_WITH_SERVER;
  if (msg == plat::MOM_DEVICELOST) {
    // Said once per open, even while nothing is being sent; the port stays open for its user,
    // whose close (or reconnect) then releases it. A notice from an earlier open is stale.
    if (!FPortIsOpen || FDeviceLost || wParam != FOpenCount) return 0;
    FDeviceLost = true;
    FLastResult = plat::MIDIERR_NODEVICE;
    if (withServer) return 0;
    throw EMidiOutputError(OutputErrorText(FLastResult, OutputErrorKind::General));
  }
  if (msg == plat::MOM_DEVICEBACK) {
    // Opened again by the backend under the same name: said once, as its loss was.
    if (!FPortIsOpen || !FDeviceLost || wParam != FOpenCount) return 0;
    FDeviceLost = false;
    FLastResult = plat::MMSYSERR_NOERROR;
    if (withServer) return 0;
    plat::Application().ShowException("MIDI Output Device " + FProductName +
                                      " is back and open again");
    return 0;
  }
  if (msg != plat::MOM_DONE) return 0;

  // The address is only a key: a header this port does not hold is never dereferenced.
  const auto* header = reinterpret_cast<const plat::MIDIHDR*>(lParam);
  if (auto it = FOutstanding.find(header); it != FOutstanding.end()) {
    plat::midiOutUnprepareHeader(FDeviceHandle, it->second->Header, plat::kMidiHdrSize);
    FOutstanding.erase(it);
    if (OnMidiOutput) OnMidiOutput(this);
  } else {
    // A block released at close: its device, and the unprepare with it, went at the close.
    FOrphans.erase(header);
  }
  return 0;
}
