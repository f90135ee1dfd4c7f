// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/null/NullMidiBackend.h"

namespace plat {

namespace {

// The answer when no MIDI system is there: no devices, and every call names what is wrong
// with its argument, so the ports report a plain error instead of special-casing.
class NullMidiBackend final : public MidiBackend {
 public:
  // Tells a real system with no devices plugged in from no system at all, as the device counts are
  // 0 either way.
  bool HasMidiSystem() const override { return false; }
  UINT InGetNumDevs() override { return 0; }
  // With a count of 0 every device number is out of range, so the number is not looked at and the
  // caps structure is left unwritten.
  MMRESULT InGetDevCaps(UINT_PTR, MIDIINCAPSA*, UINT) override { return MMSYSERR_BADDEVICEID; }
  // Fails before anything is stored: the caller's handle keeps its old value and the callback is
  // never called.
  MMRESULT InOpen(HMIDIIN*, UINT, MidiCallbackProc, DWORD_PTR, DWORD) override {
    return MMSYSERR_BADDEVICEID;
  }
  // No open here succeeds, so no handle can be one of ours, and each call by handle gives the same
  // answer whatever it is passed.
  MMRESULT InStart(HMIDIIN) override { return MMSYSERR_INVALHANDLE; }
  MMRESULT InStop(HMIDIIN) override { return MMSYSERR_INVALHANDLE; }
  MMRESULT InReset(HMIDIIN) override { return MMSYSERR_INVALHANDLE; }
  MMRESULT InClose(HMIDIIN) override { return MMSYSERR_INVALHANDLE; }
  // The header's flags stay as they were, so a caller must go by the result and not wait for a
  // buffer to come back.
  MMRESULT InPrepareHeader(HMIDIIN, MIDIHDR*, UINT) override { return MMSYSERR_INVALHANDLE; }
  MMRESULT InUnprepareHeader(HMIDIIN, MIDIHDR*, UINT) override { return MMSYSERR_INVALHANDLE; }
  MMRESULT InAddBuffer(HMIDIIN, MIDIHDR*, UINT) override { return MMSYSERR_INVALHANDLE; }

  UINT OutGetNumDevs() override { return 0; }
  MMRESULT OutGetDevCaps(UINT_PTR, MIDIOUTCAPSA*, UINT) override { return MMSYSERR_BADDEVICEID; }
  MMRESULT OutOpen(HMIDIOUT*, UINT, MidiCallbackProc, DWORD_PTR, DWORD) override {
    return MMSYSERR_BADDEVICEID;
  }
  MMRESULT OutClose(HMIDIOUT) override { return MMSYSERR_INVALHANDLE; }
  MMRESULT OutShortMsg(HMIDIOUT, DWORD) override { return MMSYSERR_INVALHANDLE; }
  MMRESULT OutLongMsg(HMIDIOUT, MIDIHDR*, UINT) override { return MMSYSERR_INVALHANDLE; }
  // The handle is refused before the bytes or the due time matter; nothing is queued for later.
  MMRESULT OutMessageAt(HMIDIOUT, const BYTE*, std::size_t, std::int64_t) override {
    return MMSYSERR_INVALHANDLE;
  }
  MMRESULT OutPrepareHeader(HMIDIOUT, MIDIHDR*, UINT) override { return MMSYSERR_INVALHANDLE; }
  MMRESULT OutUnprepareHeader(HMIDIOUT, MIDIHDR*, UINT) override { return MMSYSERR_INVALHANDLE; }
};

}  // namespace

std::shared_ptr<MidiBackend> MakeNullMidiBackend() {
  return std::make_shared<NullMidiBackend>();
}

}  // namespace plat
