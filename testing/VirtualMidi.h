// SPDX-License-Identifier: GPL-2.0-or-later
// The virtual MIDI backend: in-process devices that tests and benchmarks create by name,
// feed from a driver thread of the backend's own, and read back. It behaves like a driver
// in every way the ports rely on: numbering, open/start/reset/close, lent input buffers,
// MOM_DONE after each long message, time stamps from midiInStart, and chosen failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/MidiService.h"

namespace plat {

// Operations that a test can make fail with a chosen result code.
enum class VirtualOp {
  InGetDevCaps,
  InOpen,
  InStart,
  InReset,
  InClose,
  InPrepare,
  InUnprepare,
  InAddBuffer,
  OutGetDevCaps,
  OutOpen,
  OutClose,
  OutShortMsg,
  OutLongMsg,
  OutPrepare,
  OutUnprepare,
};

// The name that the output mapper (MIDI_MAPPER) reports. Opening the mapper opens the first
// present output device, or fails with MIDIERR_NODEVICE when there is none.
inline constexpr char kVirtualMapperName[] = "MIDI Mapper";

// A stable key for a virtual device. Device numbers shift when a device is removed; keys
// do not.
using VirtualDeviceKey = int;

// One message as an output device received it.
struct VirtualSent {
  bool isLong = false;
  DWORD shortMessage = 0;   // packed short message (isLong false)
  std::vector<BYTE> bytes;  // the block's bytes (isLong true)
  std::chrono::steady_clock::time_point when;
};

class VirtualMidiBackend : public MidiBackend {
 public:
  VirtualMidiBackend();
  ~VirtualMidiBackend() override;
  VirtualMidiBackend(const VirtualMidiBackend&) = delete;
  VirtualMidiBackend& operator=(const VirtualMidiBackend&) = delete;

  // ---- devices: numbered in order of creation among the present devices of their kind --
  VirtualDeviceKey AddInput(const std::string& name);
  VirtualDeviceKey AddOutput(const std::string& name);
  // The device vanishes from the list, also while open: its handle stays valid for close,
  // but every other call on it fails with MIDIERR_NODEVICE and no more input arrives. Each
  // handle open on it receives MIM_DEVICELOST or MOM_DEVICELOST once, on the driver thread,
  // behind what was queued for it before; removing it again changes nothing. Close
  // then hands back the buffers still lent (MIM_LONGDATA) before MIM_CLOSE, since reset
  // can no longer do it. (A present device refuses midiInClose with MIDIERR_STILLPLAYING
  // while buffers are lent; midiOutClose finishes the blocks in play, MOM_DONE each, first.)
  // `withServer`: the device goes with a MIDI server that stopped, and the notices say so
  // (MIDI_WITH_SERVER), as JACK's do; the watcher is not told of a change of devices then, but
  // of the server's stop (TellWatcher).
  void RemoveDevice(VirtualDeviceKey key, bool withServer = false);
  // Tells the window that watches the devices what a MIDI server would (midiWatchDevices's
  // wParam: MIDI_SERVER_STOPPED, MIDI_SERVER_BACK), from the caller's thread.
  void TellWatcher(DWORD_PTR why);
  // Current device number of a present device, or nullopt.
  std::optional<UINT> DeviceNumber(VirtualDeviceKey key) const;
  bool IsOpen(VirtualDeviceKey key) const;
  bool IsStarted(VirtualDeviceKey key) const;

  // ---- feeding an input (queued to the driver thread; returns at once) ------------------
  // Delivered only while the device is open and started, both when fed and when the driver
  // thread delivers; otherwise dropped. With several handles open on one device, each
  // started handle receives the input (and fills its own lent buffers). The time stamp
  // defaults to the milliseconds since midiInStart when the driver thread delivers it.
  void FeedShort(VirtualDeviceKey input, DWORD packed, std::optional<DWORD> stamp = {});
  // A whole system-exclusive message (F0 ... F7). It fills the lent buffers in the order
  // they were added, splitting over several when longer than one; each full buffer, and the
  // one that holds the end, comes back with MIM_LONGDATA (MIM_LONGERROR when asError).
  // Bytes that find no lent buffer are lost and counted. An empty message returns the next
  // lent buffer with nothing recorded (as a driver gives up a buffer for a broken message).
  void FeedSysex(VirtualDeviceKey input, std::vector<BYTE> bytes, bool asError = false,
                 std::optional<DWORD> stamp = {});
  // As FeedShort and FeedSysex, but the driver thread delivers the message no earlier than
  // `when`, sleeping until then: the delivery starts from the driver thread's own wake-up, as
  // a real driver's does, and not from the feeding thread's. Items are delivered in the order
  // they were fed; one due later holds back those behind it.
  void FeedShortAt(VirtualDeviceKey input, DWORD packed,
                   std::chrono::steady_clock::time_point when);
  void FeedSysexAt(VirtualDeviceKey input, std::vector<BYTE> bytes,
                   std::chrono::steady_clock::time_point when);
  // Runs fn on the driver thread, in order with the feeds (for tests and benchmarks that
  // need to act on the thread the callback runs on).
  void RunOnDriverThread(std::function<void()> fn);
  // Waits until everything queued to the driver thread so far has been delivered.
  void Flush();

  std::size_t LostSysexBytes(VirtualDeviceKey input) const;
  // Buffers currently lent to an open input device.
  std::size_t QueuedBuffers(VirtualDeviceKey input) const;

  // ---- reading an output -----------------------------------------------------------------
  std::vector<VirtualSent> Sent(VirtualDeviceKey output) const;
  std::size_t SentCount(VirtualDeviceKey output) const;
  // Waits until the output has received at least count messages; false on timeout.
  bool WaitForSent(VirtualDeviceKey output, std::size_t count,
                   std::chrono::milliseconds timeout) const;
  void ClearSent(VirtualDeviceKey output);
  // Optional hook called on the sender's thread inside midiOutShortMsg after the message was
  // recorded (benchmarks take their time stamp here). Must be set while no device is open.
  void SetShortMessageHook(std::function<void(DWORD packed)> hook);

  // Optional hook called on the driver thread immediately before a device callback receives
  // MIM_DATA, MIM_LONGDATA or MIM_LONGERROR, with the message and its first parameter (the
  // packed short message or the header's address). Benchmarks take the moment the callback is
  // entered here. Must be set while no input device is open.
  void SetInputHook(std::function<void(UINT msg, DWORD_PTR param1)> hook);

  // ---- failures --------------------------------------------------------------------------
  // The next `times` calls of op (on any device; times < 0: every call until cleared) fail
  // with code and change nothing.
  void FailOn(VirtualOp op, MMRESULT code, int times = -1);
  void ClearFailures();

  // ---- MidiBackend -------------------------------------------------------------------------
  UINT InGetNumDevs() override;
  MMRESULT InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) override;
  MMRESULT InOpen(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback, DWORD_PTR instance,
                  DWORD flags) override;
  MMRESULT InStart(HMIDIIN handle) override;
  MMRESULT InStop(HMIDIIN handle) override;
  MMRESULT InReset(HMIDIIN handle) override;
  MMRESULT InClose(HMIDIIN handle) override;
  MMRESULT InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
  MMRESULT InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
  MMRESULT InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
  UINT OutGetNumDevs() override;
  MMRESULT OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) override;
  MMRESULT OutOpen(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback, DWORD_PTR instance,
                   DWORD flags) override;
  MMRESULT OutClose(HMIDIOUT handle) override;
  MMRESULT OutShortMsg(HMIDIOUT handle, DWORD message) override;
  MMRESULT OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;
  // A whole sysex without a header is kept as sent at once, as OutLongMsg keeps a block (and
  // fails as OutLongMsg is told to); short messages go as OutShortMsg.
  MMRESULT OutMessageAt(HMIDIOUT handle, const BYTE* data, std::size_t size,
                        std::int64_t dueNs) override;
  MMRESULT OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;
  MMRESULT OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace plat
