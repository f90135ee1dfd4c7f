// SPDX-License-Identifier: GPL-2.0-or-later
// The RtMidi backend of the system MIDI service, on the ALSA sequencer (and on JACK, where only
// the tests and the benchmarks use it). See common/SystemMidiBackend.h for how it is chosen.
//
// Threads. Input arrives on RtMidi's thread (the JACK process thread or the ALSA handler);
// an adapter around RtMidi's callback counts the callbacks in flight, so that close can wait
// for them whatever RtMidi does, and no lock on that path is shared with the caller's
// thread. Each input device has one parser that only the holder of the device's turn touches:
// RtMidi's thread takes the turn when it is free and delivers at once; otherwise it leaves its
// bytes in a queue for the holder. A service thread per device takes the turn for what the
// caller asks (open notice, buffers lent again, stop, reset, close, device lost), so the
// device's callback never runs on the caller's thread and never runs twice at once. Each
// output device has a sender thread that sends long blocks, in order with the short messages,
// and gives MOM_DONE after each.
#pragma once

#include <memory>
#include <string>

#include "platform/MidiService.h"

namespace plat::rtmidi {

enum class MidiSystem { Jack, Alsa };

class RtMidiBackend : public MidiBackend {
 public:
  // Throws nothing; a backend whose system cannot be reached lists no devices.
  explicit RtMidiBackend(MidiSystem system);
  ~RtMidiBackend() override;
  RtMidiBackend(const RtMidiBackend&) = delete;
  RtMidiBackend& operator=(const RtMidiBackend&) = delete;

  MidiSystem System() const;
  // The client name under which this process's own ports appear (they are never listed).
  const std::string& ClientName() const;
  // Bytes that input devices dropped since they were opened (over the bound, or behind a
  // full hand-over queue). For tests and the log.
  std::size_t DroppedInputBytes(HMIDIIN handle) const;
  std::string DropReport() const override;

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
  // The handler decides on RtMidi's input thread, on each whole message as the device's stream
  // is read, before the buffers; its sends go out at once (midiOutMessageAt).
  MMRESULT InSetRealtime(HMIDIIN handle, RealtimeInput* handler) override;
  MMRESULT InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
  MMRESULT InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;
  MMRESULT InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) override;

  UINT OutGetNumDevs() override;
  MMRESULT OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) override;
  MMRESULT OutOpen(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback, DWORD_PTR instance,
                   DWORD flags) override;
  MMRESULT OutOpenAs(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback, DWORD_PTR instance,
                     DWORD flags, const char* portName) override;
  MMRESULT OutClose(HMIDIOUT handle) override;
  MMRESULT OutShortMsg(HMIDIOUT handle, DWORD message) override;
  MMRESULT OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;
  // A whole sysex goes through the output's parser as a block does, without a MOM_DONE.
  MMRESULT OutMessageAt(HMIDIOUT handle, const BYTE* data, std::size_t size,
                        std::int64_t dueNs) override;
  MMRESULT OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;
  MMRESULT OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// True when the ALSA sequencer can be opened.
bool AlsaSequencerPresent();

}  // namespace plat::rtmidi
