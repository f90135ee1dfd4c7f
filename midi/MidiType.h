// SPDX-License-Identifier: GPL-2.0-or-later
// The types that both MIDI ports and the application share: the event record, the real-time
// message kinds an input port can drop, the common port base, and the owner of one driver
// buffer (header plus data block) that a port lends to the MIDI service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "platform/Components.h"
#include "platform/MidiBytes.h"
#include "platform/MidiService.h"
#include "platform/SharedMemory.h"

// One MIDI event, received or to be sent. A short message fills Message, Data1, Data2 and
// Timestamp; a system-exclusive block has Message 0xF0 and owns a private copy of its bytes.
// Not copyable: the event owns its bytes, and an event handed over by TakeEvent belongs to
// the caller.
class TMyMidiEvent {
 public:
  TMyMidiEvent() = default;
  TMyMidiEvent(const TMyMidiEvent&) = delete;
  TMyMidiEvent& operator=(const TMyMidiEvent&) = delete;

  std::uint8_t Message = 0;     // status byte; 0xF0 for a system-exclusive block
  std::uint8_t Data1 = 0;       // first data byte; 0 for a system-exclusive block
  std::uint8_t Data2 = 0;       // second data byte; 0 for a system-exclusive block
  std::uint32_t Timestamp = 0;  // ms since the input port started receiving
  std::uint16_t SysexSize = 0;  // bytes in SysexData; 0 for a short message
  // Exactly SysexSize bytes as the driver recorded them; null for a short message and for a
  // block of 0 bytes.
  std::unique_ptr<std::uint8_t[]> SysexData;
  // What the input's real-time handler decided for it (see TBeatTag); 0 where none decided.
  std::uint32_t Tag = 0;
};

// The status bytes and the message lengths, as everything else sees them (platform/MidiBytes.h).
using plat::kStatusActiveSensing;
using plat::kStatusSysex;
using plat::kStatusTimingClock;
using plat::ShortMessageLength;

// Real-time messages an input port can drop in its driver callback.
enum TMidiMsg : std::uint8_t {
  msgActiveSensing = 0,  // active sensing, 0xFE
  msgMidiTimeCode = 1,   // timing clock, 0xF8 (time code quarter frames 0xF1 always pass)
};

// A set of TMidiMsg kept in one byte: bit n stands for the member of ordinal n.
class TMidiMsgFilter {
 public:
  constexpr TMidiMsgFilter() = default;
  constexpr TMidiMsgFilter(std::initializer_list<TMidiMsg> members) {
    for (TMidiMsg m : members) Include(m);
  }
  static constexpr TMidiMsgFilter FromBits(std::uint8_t bits) {
    TMidiMsgFilter f;
    f.bits_ = bits;
    return f;
  }

  constexpr std::uint8_t Bits() const { return bits_; }
  constexpr bool Contains(TMidiMsg m) const { return (bits_ & Bit(m)) != 0; }
  constexpr TMidiMsgFilter& Include(TMidiMsg m) {
    bits_ = static_cast<std::uint8_t>(bits_ | Bit(m));
    return *this;
  }
  constexpr TMidiMsgFilter& Exclude(TMidiMsg m) {
    bits_ = static_cast<std::uint8_t>(bits_ & ~Bit(m));
    return *this;
  }
  friend constexpr bool operator==(TMidiMsgFilter, TMidiMsgFilter) = default;

 private:
  static constexpr std::uint8_t Bit(TMidiMsg m) { return static_cast<std::uint8_t>(1u << m); }
  std::uint8_t bits_ = 0;
};
static_assert(sizeof(TMidiMsgFilter) == 1, "the filter set is stored as one byte");

// The common base of TMidiInput and TMidiOutput: components owned by the window.
class TMidiIO : public plat::TComponent {
 public:
  using plat::TComponent::TComponent;

  // Asks the MIDI service how many devices of the port's kind are installed now, stores the
  // number in the port's DeviceCount and returns it.
  virtual std::uint32_t RefreshDeviceCount() = 0;

  // Our own port's name where the MIDI system shows it to the user (JACK: "clock in"), for the
  // next open; empty lets the system choose.
  const std::string& PortName() const { return FPortName; }
  void SetPortName(std::string name) { FPortName = std::move(name); }

  // The name in a device's capability record, up to its NUL (a full field has none).
  static std::string DeviceName(const char (&name)[plat::MAXPNAMELEN]);

 protected:
  // The service's text for a result code, through the input or output text call, or "Specified
  // error number is out of range" when the service has none.
  static std::string ServiceErrorText(plat::MMRESULT (*getText)(plat::MMRESULT, char*, plat::UINT),
                                      plat::MMRESULT code);
  // Raises E("Change to <what> while device was open") while the port is open: the device of an
  // open port and the buffers lent to it cannot change under the driver.
  template <class E>
  static void CheckClosed(bool portIsOpen, const char* what) {
    if (portIsOpen) throw E(std::string("Change to ") + what + " while device was open");
  }

  std::string FPortName;
};

// Owns one driver buffer header (MIDIHDR, 64 bytes) and its data block, both in locked
// shared memory for the object's whole life, because the driver reads and writes them
// outside the program's control. The header's lpData points at DataBlock and its
// dwBufferLength is the size; every other header field starts at 0. The creator stores the
// object's own address in the header's dwUser, so that the owner can be found again from a
// header the driver hands back. The destructor frees both blocks without unpreparing: the
// owner unprepares the header with the driver first.
class TMyMidiHdr {
 public:
  // Size 0 allocates nothing and leaves every field empty. Throws std::bad_alloc, with
  // nothing kept, when either block cannot be had.
  explicit TMyMidiHdr(std::uint16_t size);
  ~TMyMidiHdr();
  TMyMidiHdr(const TMyMidiHdr&) = delete;
  TMyMidiHdr& operator=(const TMyMidiHdr&) = delete;

  plat::HGLOBAL HeaderMem = nullptr;
  plat::MIDIHDR* Header = nullptr;
  plat::HGLOBAL DataMem = nullptr;
  std::uint8_t* DataBlock = nullptr;
};
