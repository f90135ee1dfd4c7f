// SPDX-License-Identifier: GPL-2.0-or-later
// TMidiInput: the component through which the application receives MIDI from one input
// device. It opens the device with DriverCallback, lends the driver system-exclusive
// buffers, and turns what the callback stores in its ring into TMyMidiEvent objects on the
// GUI thread, announced through OnMidiInput from the port's hidden window.
//
// Every member is for the GUI thread. Errors are raised as EMidiInputError. When the device
// goes while open (MIM_DEVICELOST), the port raises EMidiInputError with the driver's text for
// MIDIERR_NODEVICE once, from its window on the GUI thread, and sets Error; it stays open for
// its user until CloseDevice. A device lost with the whole MIDI server (MIDI_WITH_SERVER) sets
// Error and raises nothing: the window says it once for the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "midi/CircBuf.h"
#include "midi/MidiCallback.h"
#include "midi/MidiType.h"
#include "platform/MessageWindow.h"
#include "platform/MidiService.h"

class EMidiInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TMidiInput : public TMidiIO {
 public:
  // A closed port on device 0 (when there is one), Capacity 1024, 16 sysex buffers of 4096
  // bytes, both real-time filters set, with its hidden window.
  explicit TMidiInput(plat::TComponent* owner);
  // Closes the device if needed; never throws (see CloseDevice for a close that fails).
  ~TMidiInput() override;

  // ---- properties ------------------------------------------------------------------------
  // Name of the selected device. Writing selects the first device of exactly that name and
  // fires OnDeviceChanged; ignored while the owner is loading; raises while open or when no
  // device has the name.
  const std::string& ProductName() const { return FProductName; }
  void SetProductName(const std::string& name);
  // Number of the selected device. Writing (below the device count, or MIDI_MAPPER) reads the
  // device's name and fires OnDeviceChanged; raises while open or when out of range.
  std::uint32_t DeviceID() const { return FDeviceID; }
  void SetDeviceID(std::uint32_t id);
  // Ring slots for the next open, 1 to kMaxRingSlots (checked when opening).
  std::uint16_t Capacity() const { return FCapacity; }
  void SetCapacity(std::uint16_t slots) { FCapacity = slots; }
  // Low 16 bits of the result of the most recent device call.
  std::uint16_t Error() const { return FError; }
  // Size and number of the sysex buffers of the next open; raise while open.
  std::uint16_t SysexBufferSize() const { return FSysexBufferSize; }
  void SetSysexBufferSize(std::uint16_t bytes);
  std::uint16_t SysexBufferCount() const { return FSysexBufferCount; }
  void SetSysexBufferCount(std::uint16_t count);
  // Drop every short message; applies at once, also while open.
  bool SysexOnly() const { return FSysexOnly; }
  void SetSysexOnly(bool on);
  // Real-time messages to drop; applies at once, also while open.
  TMidiMsgFilter FilteredMessages() const { return FFilteredMessages; }
  void SetFilteredMessages(TMidiMsgFilter filter);
  // Input devices the system reported at construction or at the last RefreshDeviceCount.
  std::uint32_t DeviceCount() const { return FDeviceCount; }
  std::uint32_t RefreshDeviceCount() override;

  bool PortIsOpen() const { return FPortIsOpen; }
  plat::HWND Window() const { return FWindow; }
  const TPortLink* Link() const { return FLink.get(); }

  // ---- operations ------------------------------------------------------------------------
  // Opens the selected device with a new ring and new sysex buffers, ready to receive. On
  // failure raises and leaves the port closed with nothing lent to the driver.
  void OpenDevice();
  // Starts delivery; time stamps count ms from here. Nothing on a closed port.
  void StartReceiving();
  // Stops input, takes the sysex buffers back, closes the device and discards waiting
  // events. Nothing on a closed port. When the driver refuses to reset or close, the port is
  // closed for its user, keeps everything the driver may still touch and raises; the close
  // is finished by the next CloseDevice, OpenDevice or the destructor. A device that vanished
  // while open (unplugged) refuses the reset but still closes: the port then frees everything
  // and can open again.
  void CloseDevice();
  // Events waiting; 0 on a closed port.
  std::uint16_t PendingEvents() const;
  // The oldest waiting event, now the caller's; null when none waits or the port is closed.
  // A sysex buffer is copied out and handed back to the driver; if that fails, raises and
  // the event stays waiting, bytes included.
  std::unique_ptr<TMyMidiEvent> TakeEvent();
  // When the driver callback took the timing clock that TakeEvent handed out last, on the
  // steady clock: right after taking a clock, that clock's own arrival, whatever came behind
  // it. The epoch when no clock has been taken since the port was created.
  std::chrono::steady_clock::time_point LastClockArrival() const;

  // A real-time handler that decides on this input's messages where they arrive, bound at each
  // open from the next open on (nullptr binds none): the MIDI service calls it in its cycle
  // where it has one (see midiInSetRealtime), the driver callback elsewhere.
  void SetRealtime(plat::RealtimeInput* handler);
  // Whether the messages, once the handler has decided on them, go on to OnMidiInput (true by
  // default): a port whose user has no use for them now (a relayed data input nobody logs) may
  // spare the MIDI service the hand-over. Applies to the open device at once and to each open.
  void SetDelivering(bool deliver);
  bool Delivering() const { return FDelivering; }

  // The driver's text for a result code (taken as 16 bits).
  static std::string ErrorText(plat::MMRESULT code);

  // ---- events (sender: this port) ----------------------------------------------------------
  plat::TNotifyEvent OnMidiInput;      // events are waiting; the handler drains the port
  plat::TNotifyEvent OnOverflow;       // the ring was full and a message was lost
  plat::TNotifyEvent OnDeviceChanged;  // a DeviceID write succeeded

 private:
  struct RingDeleter {
    void operator()(TEventRing* ring) const { RingDestroy(ring); }
  };
  struct LinkDeleter {
    void operator()(TPortLink* link) const { LinkDestroy(link); }
  };

  plat::LRESULT HandlePortMessage(std::uint32_t msg, plat::WPARAM wParam, plat::LPARAM lParam);
  void CheckDriver(plat::MMRESULT result);
  void CheckClosed(const char* what) const;
  void PrepareSysexBuffers();
  void QueueSysexBuffers();
  void ReleaseSysexBuffers();
  void FinishClose();
  bool TryFinishClose() noexcept;
  void LeakWhatTheDriverMayTouch() noexcept;
  void WriteLinkFlags();

  plat::HWND FWindow = 0;
  std::uint32_t FDeviceID = 0;
  plat::HMIDIIN FDeviceHandle = nullptr;
  bool FPortIsOpen = false;
  bool FDeviceLost = false;  // this open's device-lost notice has been raised
  // Opens so far, kept by the port rather than the link (which an output port may replace):
  // a device-lost notice names the open it belongs to.
  std::uint32_t FOpenCount = 0;
  std::uint16_t FError = 0;
  bool FSysexOnly = false;
  bool FDelivering = true;
  TMidiMsgFilter FFilteredMessages;
  std::string FProductName;
  std::uint16_t FCapacity = 1024;
  std::unique_ptr<TEventRing, RingDeleter> FRing;
  std::uint32_t FDeviceCount = 0;
  std::uint16_t FSysexBufferSize = 4096;
  std::uint16_t FSysexBufferCount = 16;
  std::vector<std::unique_ptr<TMyMidiHdr>> FSysexHeaders;
  std::unique_ptr<TPortLink, LinkDeleter> FLink;
  std::chrono::steady_clock::time_point FLastClockArrival{};  // see LastClockArrival
  plat::RealtimeInput* FRealtime = nullptr;
  bool FRealtimeInService = false;  // the MIDI service calls FRealtime for the open device
};

// The driver's text for a result code (taken as 16 bits), or "Specified error number is out
// of range" when the service has none.
std::string InputErrorText(plat::MMRESULT code);
