// SPDX-License-Identifier: GPL-2.0-or-later
// TMidiOutput: the component through which the application sends MIDI to one output device:
// short messages at once, system-exclusive blocks in driver buffers that the port owns until
// the driver gives them back (MOM_DONE, forwarded by DriverCallback to the port's hidden
// window). Failures raise EMidiOutputError naming the operation and the cause, except
// OpenDevice, which reports failure by its result.
//
// Every member is for the GUI thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "midi/MidiCallback.h"
#include "midi/MidiType.h"
#include "platform/MessageWindow.h"
#include "platform/MidiService.h"

class EMidiOutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which driver operation failed, for OutputErrorText.
enum class OutputErrorKind { General, Caching, ShortMsg, LongMsg, PrepHeader };

// Display names of DeviceKind codes 0 to 5; higher codes have none.
inline constexpr std::array<std::string_view, 6> DeviceKindNames = {
    "None", "MIDI Port", "Generic Synth", "Square Wave Synth", "FM Synth", "MIDI Mapper"};

class TMidiOutput : public TMidiIO {
 public:
  // A closed port on device 0 with an empty ProductName: no device is asked yet. No hidden
  // window while the component is being designed.
  explicit TMidiOutput(plat::TComponent* owner);
  // Closes the device if open and frees every buffer; never throws.
  ~TMidiOutput() override;

  // ---- selection and capabilities ------------------------------------------------------------
  // Writing selects the first device of exactly that name, the mapper first, then ascending
  // numbers; ignored while the owner is loading; raises while open or for an unknown name.
  const std::string& ProductName() const { return FProductName; }
  void SetProductName(const std::string& name);
  // Writing (below the device count, or MIDI_MAPPER) copies the device's capabilities and
  // fires OnDeviceChanged, even for the same number; raises while open or when out of range.
  std::uint32_t DeviceID() const { return FDeviceID; }
  void SetDeviceID(std::uint32_t id);
  std::uint16_t VendorCode() const { return FVendorCode; }
  std::uint16_t ModelCode() const { return FModelCode; }
  std::uint32_t DriverRevision() const { return FDriverRevision; }
  std::uint8_t DeviceKind() const { return FDeviceKind; }
  std::uint16_t MaxVoices() const { return FMaxVoices; }
  std::uint16_t MaxNotes() const { return FMaxNotes; }
  std::uint16_t ChannelBits() const { return FChannelBits; }
  std::uint32_t SupportBits() const { return FSupportBits; }
  // Output devices the system reported at construction or at the last RefreshDeviceCount.
  std::uint16_t DeviceCount() const { return FDeviceCount; }
  std::uint32_t RefreshDeviceCount() override;
  // Result of the most recent open, close, capability, prepare or send call.
  plat::MMRESULT LastResult() const { return FLastResult; }

  bool PortIsOpen() const { return FPortIsOpen; }
  plat::HWND Window() const { return FWindow; }
  const TPortLink* Link() const { return FLink.get(); }
  // The open device's handle, for a sender on another thread (the beat core); null while
  // closed. Cleared before the device closes.
  const std::atomic<plat::HMIDIOUT>& OpenHandle() const { return FOpenHandle; }
  // Sysex blocks handed to the driver and not yet given back.
  std::size_t OutstandingBuffers() const { return FOutstanding.size() + FOrphans.size(); }

  // ---- operations ------------------------------------------------------------------------
  // True when the selected device is open (also when it already was). On failure returns
  // false, raises nothing, leaves the port closed without a link; the cause is in LastResult.
  virtual bool OpenDevice();
  // True when a device was closed; false on a closed port. A failed close raises and leaves
  // the port open. A device that went while open (MOM_DEVICELOST: the port raised the driver's
  // text for MIDIERR_NODEVICE once, from its window, or nothing when it went with the whole
  // server, which the window says) still closes here, and every block it held is freed.
  virtual bool CloseDevice();
  // Closes if open, selects device `id`, and opens again when `reopen` (its result), else
  // returns false.
  virtual bool SwitchDevice(std::uint32_t id, bool reopen);
  // A short message when the event has no SysexData, else one sysex block of SysexSize
  // bytes. The event stays the caller's.
  virtual void SendEvent(const TMyMidiEvent& event);
  // Sends status, data1, data2 packed unchanged (no checks, no masking). Allocates nothing.
  virtual void SendShortMessage(std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
  // Copies `length` bytes into a new driver buffer and sends it without waiting; the buffer
  // is freed when the driver gives it back. A length of 0 raises: there is nothing to send.
  virtual void SendLongMessage(const std::uint8_t* data, std::uint16_t length);
  // Note On: status 0x90 | (channel & 0x0F); only the channel is masked.
  void SendNoteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity);

  // The port's message for a failed driver call of the given kind.
  static std::string OutputErrorText(plat::MMRESULT result, OutputErrorKind kind);
  // The MIDI service's own text for a result code, or "Specified error number is out of
  // range".
  static std::string DriverErrorText(plat::MMRESULT result);

  // ---- events (sender: this port) ----------------------------------------------------------
  plat::TNotifyEvent OnMidiOutput;     // a sent block came back and was released
  plat::TNotifyEvent OnDeviceChanged;  // a DeviceID write succeeded

 private:
  struct LinkDeleter {
    void operator()(TPortLink* link) const { LinkDestroy(link); }
  };
  using Buffers = std::unordered_map<const plat::MIDIHDR*, std::unique_ptr<TMyMidiHdr>>;

  plat::LRESULT HandlePortMessage(std::uint32_t msg, plat::WPARAM wParam, plat::LPARAM lParam);
  void CheckClosed(const char* what) const;
  void QueryCaps(std::uint32_t id, plat::MIDIOUTCAPSA& caps);

  plat::HWND FWindow = 0;
  std::uint32_t FDeviceID = 0;
  plat::HMIDIOUT FDeviceHandle = nullptr;
  std::atomic<plat::HMIDIOUT> FOpenHandle{nullptr};
  bool FPortIsOpen = false;
  bool FDeviceLost = false;  // this open's device-lost notice has been raised
  // Opens so far, kept by the port rather than the link (which an output port may replace):
  // a device-lost notice names the open it belongs to.
  std::uint32_t FOpenCount = 0;
  std::unique_ptr<TPortLink, LinkDeleter> FLink;
  plat::MMRESULT FLastResult = 0;
  std::uint16_t FVendorCode = 0;
  std::uint16_t FModelCode = 0;
  std::uint32_t FDriverRevision = 0;
  std::string FProductName;
  std::uint8_t FDeviceKind = 0;
  std::uint16_t FMaxVoices = 0;
  std::uint16_t FMaxNotes = 0;
  std::uint16_t FChannelBits = 0;
  std::uint32_t FSupportBits = 0;
  std::uint16_t FDeviceCount = 0;
  // Blocks the open device holds, by header address: a MOM_DONE acts only on these.
  Buffers FOutstanding;
  // Blocks that were out when their device closed. The driver is done with them, but their
  // MOM_DONE may still be queued; keeping them until it comes (or the port goes) stops a new
  // block from reusing the address and being freed by that stale message.
  Buffers FOrphans;
};
