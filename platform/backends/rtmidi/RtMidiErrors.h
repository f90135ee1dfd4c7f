// SPDX-License-Identifier: GPL-2.0-or-later
// RtMidi's errors as the service's result codes, and the means of keeping RtMidi quiet: it
// prints to std::cerr from its constructors (before an error callback can be set) and, with
// no callback, from every call that warns.
#pragma once

#include <rtmidi/RtMidi.h>

#include <memory>
#include <string>

#include "platform/MidiService.h"

namespace plat::rtmidi {

// The result code for an error that RtMidi reported; MMSYSERR_NOERROR for warnings.
MMRESULT ResultFromRtMidi(RtMidiError::Type type);

// The last error of one RtMidi object, filled by its error callback. RtMidi calls the
// callback on the thread of the failing call.
struct RtMidiErrorRecord {
  RtMidiError::Type type = RtMidiError::WARNING;
  bool failed = false;  // an error above a warning since the last Clear
  std::string text;

  void Clear() {
    failed = false;
    text.clear();
  }
  MMRESULT Result() const { return failed ? ResultFromRtMidi(type) : MMSYSERR_NOERROR; }
};

// Makes an RtMidi object on the given API with its printing silenced and an error callback
// that fills record (which must outlive the object). Returns null when RtMidi failed to
// make it or said anything while making it (on JACK a client that could not be opened only
// warns, and leaves an object that can do nothing).
std::unique_ptr<RtMidiIn> MakeQuietInput(RtMidi::Api api, const std::string& clientName,
                                         RtMidiErrorRecord& record);
std::unique_ptr<RtMidiOut> MakeQuietOutput(RtMidi::Api api, const std::string& clientName,
                                           RtMidiErrorRecord& record);

// Silences the printers of JACK and ALSA for the whole process. Idempotent.
void SilenceMidiSystems();

}  // namespace plat::rtmidi
