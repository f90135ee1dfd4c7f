// SPDX-License-Identifier: GPL-2.0-or-later
// The JACK backend of the system MIDI service: one JACK client of the program's name, with a
// port of our own per job ("clock in", "data in 1", "data in 2", "beat out"), each registered
// when first opened and kept for the backend's life, so that a patchbay sees the same names
// across reconnects. Opening a device connects our port to it; closing takes back only the
// connection we made. Devices are the other clients' MIDI ports, under their full names, in
// the server's order.
//
// Threads, each with a piece of its own (the headers say what each owns):
//  - The process thread (JackCycle.h) is the only real-time code: it reads what arrived at our
//    input ports, with each event's time, and writes what is due at our output ports at the
//    frame of its due time, in time order (the waiting messages: PendingQueue.h; the clocks:
//    JackClock.h). It does not allocate, lock, wait or make a system call; after the cycle is
//    handed back to the server it wakes the delivery thread when it left input for it.
//  - The delivery thread (JackDelivery.h) hands each input event to its device (see
//    common/InputDevice.h for the devices' own threads and their callbacks).
//  - The control thread (JackControl.h) acts on JACK's notices: a device's port gone (the
//    device is lost), a port of the same name back (the device opens again by itself), the
//    server gone.
//  - Each output device (JackOutputs.h) has a notice thread for its callback (MOM_OPEN,
//    MOM_DONE, ...).
//  - The caller's calls, here, keep the client, our ports and the devices (JackState.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/MidiService.h"

namespace plat::jack {

// Watches the real-time part of each cycle, for tests: Begin and End run on the process
// thread around it and must themselves be real-time safe.
class CycleObserver {
 public:
  virtual void Begin() noexcept = 0;
  virtual void End() noexcept = 0;

 protected:
  ~CycleObserver() = default;
};

class JackMidiBackend : public MidiBackend {
 public:
  // Opens the client (JACK adds its own suffix when the name is taken). Throws nothing: a
  // backend whose server cannot be reached lists no devices and tries again at the next
  // listing. A server that goes later is joined again by itself (see midiWatchDevices).
  explicit JackMidiBackend(std::string clientName = "Brasquel");
  ~JackMidiBackend() override;
  JackMidiBackend(const JackMidiBackend&) = delete;
  JackMidiBackend& operator=(const JackMidiBackend&) = delete;

  // The client's name as the server gave it; empty while no server is joined.
  std::string ClientName() const;
  // Tries to join a server since the backend was made, the first at its making; any thread.
  std::uint64_t JoinTries() const;
  // Bytes that an input device dropped since it was opened; any thread.
  std::size_t DroppedInputBytes(HMIDIIN handle) const;
  // Events our input ports could not hand over (the ring was full), since the start.
  std::uint64_t DroppedInputEvents() const;
  std::string DropReport() const override;
  // The largest message an output carries in one cycle (JACK's port buffer); 0 before the
  // first cycle.
  std::size_t MaxMessageSize() const;
  // nullptr stops watching. Set while no cycle is being watched, or before the first.
  void SetCycleObserver(CycleObserver* observer);

  UINT InGetNumDevs() override;
  MMRESULT InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) override;
  MMRESULT InOpen(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback, DWORD_PTR instance,
                  DWORD flags) override;
  MMRESULT InOpenAs(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback, DWORD_PTR instance,
                    DWORD flags, const char* portName) override;
  MMRESULT InStart(HMIDIIN handle) override;
  MMRESULT InStop(HMIDIIN handle) override;
  MMRESULT InReset(HMIDIIN handle) override;
  MMRESULT InClose(HMIDIIN handle) override;
  MMRESULT InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
  MMRESULT InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
  MMRESULT InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
  // Handlers run in the process cycle; what they send is written in the same cycle.
  MMRESULT InSetRealtime(HMIDIIN handle, RealtimeInput* handler) override;
  MMRESULT SetRealtimeClock(RealtimeClock* clock) override;
  // The cycle leaves the port's messages out of the ring to the delivery thread.
  MMRESULT InSetDelivery(HMIDIIN handle, bool deliver) override;

  UINT OutGetNumDevs() override;
  MMRESULT OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) override;
  MMRESULT OutOpen(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback, DWORD_PTR instance,
                   DWORD flags) override;
  MMRESULT OutOpenAs(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback, DWORD_PTR instance,
                     DWORD flags, const char* portName) override;
  MMRESULT OutClose(HMIDIOUT handle) override;
  MMRESULT OutShortMsg(HMIDIOUT handle, DWORD message) override;
  MMRESULT OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;
  MMRESULT OutShortMsgAt(HMIDIOUT handle, DWORD message, std::int64_t dueNs) override;
  MMRESULT OutMessageAt(HMIDIOUT handle, const BYTE* data, std::size_t size,
                        std::int64_t dueNs) override;
  MMRESULT OutLongMsgAt(HMIDIOUT handle, MIDIHDR* header, UINT headerSize,
                        std::int64_t dueNs) override;
  MMRESULT OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;
  MMRESULT OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// True when a JACK server answers (a client opened without starting a server).
bool ServerRunning();

}  // namespace plat::jack
