// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/backends/rtmidi/RtMidiErrors.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <cstdarg>
#include <iostream>
#include <mutex>
#include <sstream>

namespace plat::rtmidi {

namespace {

// With this callback set, RtMidi reports an error here instead of throwing, so callers look at the
// record after the call. A later error replaces an earlier one.
void RecordError(RtMidiError::Type type, const std::string& text, void* user) {
  auto* record = static_cast<RtMidiErrorRecord*>(user);
  // A warning leaves the record as it is, so it can't hide an error recorded before it.
  if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) return;
  record->type = type;
  record->failed = true;
  record->text = text;
}

void SilentJack(const char*) {}

void SilentAlsa(const char*, int, const char*, int, const char*, ...) {}

// std::cerr goes into a string while RtMidi constructs; restored on every path out.
class CerrCapture {
 public:
  // captured_ must be declared before old_: its buffer is already in use while old_ is
  // initialised.
  CerrCapture() : old_(std::cerr.rdbuf(captured_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;
  bool Said() const { return !captured_.str().empty(); }

 private:
  std::ostringstream captured_;
  std::streambuf* old_;
};

// Construction redirects a process-wide stream: one at a time.
std::mutex constructionMutex;

// Runs the constructor with std::cerr captured and turns each way it can fail into a filled record
// and a null result.
template <typename T>
std::unique_ptr<T> MakeQuiet(RtMidi::Api api, const std::string& clientName,
                             RtMidiErrorRecord& record) {
  std::lock_guard lock(constructionMutex);
  std::unique_ptr<T> object;
  bool said = false;
  {
    CerrCapture capture;
    try {
      object = std::make_unique<T>(api, clientName);
    } catch (const RtMidiError& error) {
      record.type = error.getType();
      record.failed = true;
      record.text = error.getMessage();
      // The capture ends before the lock is released on this way out too, so the next construction
      // starts with the real stream buffer.
      return nullptr;
    } catch (const std::bad_alloc&) {
      record.type = RtMidiError::MEMORY_ERROR;
      record.failed = true;
      return nullptr;
    }
    said = capture.Said();
    // The object keeps the address of record, and only an object that is handed out gets it.
    if (!said) object->setErrorCallback(&RecordError, &record);
  }
  if (said) {
    // Through Result() this becomes MMSYSERR_NOTENABLED, which is what an open then returns.
    record.type = RtMidiError::DRIVER_ERROR;
    record.failed = true;
    record.text = "the MIDI system refused a client";
    // The destructor may speak too.
    CerrCapture capture;
    // Destroyed here rather than at the end of the function, where the capture would already be
    // over.
    object.reset();
    return nullptr;
  }
  return object;
}

}  // namespace

MMRESULT ResultFromRtMidi(RtMidiError::Type type) {
  switch (type) {
    case RtMidiError::WARNING:
    case RtMidiError::DEBUG_WARNING:
      return MMSYSERR_NOERROR;
    case RtMidiError::NO_DEVICES_FOUND:
    case RtMidiError::INVALID_DEVICE:
      return MIDIERR_NODEVICE;
    case RtMidiError::MEMORY_ERROR:
      return MMSYSERR_NOMEM;
    case RtMidiError::INVALID_PARAMETER:
      return MMSYSERR_INVALPARAM;
    case RtMidiError::DRIVER_ERROR:
      return MMSYSERR_NOTENABLED;
    case RtMidiError::INVALID_USE:
    case RtMidiError::UNSPECIFIED:
    case RtMidiError::SYSTEM_ERROR:
    case RtMidiError::THREAD_ERROR:
      return MMSYSERR_ERROR;
  }
  // Reached only by a value outside the enumerators above.
  return MMSYSERR_ERROR;
}

std::unique_ptr<RtMidiIn> MakeQuietInput(RtMidi::Api api, const std::string& clientName,
                                         RtMidiErrorRecord& record) {
  return MakeQuiet<RtMidiIn>(api, clientName, record);
}

std::unique_ptr<RtMidiOut> MakeQuietOutput(RtMidi::Api api, const std::string& clientName,
                                           RtMidiErrorRecord& record) {
  return MakeQuiet<RtMidiOut>(api, clientName, record);
}

void SilenceMidiSystems() {
  // Both the backend's constructor and AlsaSequencerPresent come here; a second caller waits until
  // the handlers are set.
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(&SilentJack);
    jack_set_info_function(&SilentJack);
    snd_lib_error_set_handler(&SilentAlsa);
  });
}

}  // namespace plat::rtmidi
