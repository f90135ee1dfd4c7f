// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/MidiService.h"

#include "platform/Kernel.h"
#include "platform/MessageWindow.h"
#include "platform/MidiBytes.h"
#include "platform/backends/null/NullMidiBackend.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

namespace plat {

namespace {

// The installed backend. The shared_ptr owns it; the raw pointer is what every call reads.
// Readers never lock: the driver thread and the GUI thread both call through here, and
// midiOutShortMsg sits on the beat path. Installing happens only while no device is open,
// so no call can be inside the backend that is being replaced.
struct Registry {
  // Serialises installers only. CurrentMidiBackend reads the atomic pointer and never takes this
  // lock, so holding it does not stop calls into the backend.
  std::mutex mutex;
  // Must be declared before the atomic pointer: members are initialised in declaration order, and
  // the pointer's initialiser reads this one. It starts with the null backend, so calls made
  // before any SetMidiBackend still have a target.
  std::shared_ptr<MidiBackend> installed = MakeNullMidiBackend();
  std::atomic<MidiBackend*> current{installed.get()};
};

// A function-local static is built on first use, under the language's own thread-safe
// initialisation, so a call from another file's static initialiser also finds a complete registry.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Fills the caller's buffer with at most textSize - 1 characters and a NUL; a longer text is cut
// without an error. With error 0 and textSize 8 the buffer holds "The ope" and the result is
// MMSYSERR_NOERROR.
MMRESULT CopyErrorText(MMRESULT error, char* text, UINT textSize) {
  if (text == nullptr || textSize == 0) return MMSYSERR_INVALPARAM;
  const char* message = MidiResultText(error);
  if (message == nullptr) {
    // An unknown code still leaves a terminated, empty string, so a caller that ignores the result
    // can print the buffer.
    text[0] = '\0';
    return MMSYSERR_BADERRNUM;
  }
  // The subtraction cannot wrap, because a textSize of 0 was refused above.
  const std::size_t length = std::min<std::size_t>(std::strlen(message), textSize - 1);
  std::memcpy(text, message, length);
  text[length] = '\0';
  return MMSYSERR_NOERROR;
}

}  // namespace

// The previous backend is handed out still alive, and the lock is released before the caller can
// drop it, so a last-reference destructor runs outside the mutex.
std::shared_ptr<MidiBackend> SetMidiBackend(std::shared_ptr<MidiBackend> backend) {
  // Keeps the raw pointer non-null at all times; CurrentMidiBackend dereferences it without a
  // check.
  if (!backend) backend = MakeNullMidiBackend();
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  // The store has to come before the move below, which leaves `backend` empty. The release pairs
  // with the acquire in CurrentMidiBackend, so a reader that sees the new pointer also sees the
  // constructed object behind it.
  registry.current.store(backend.get(), std::memory_order_release);
  return std::exchange(registry.installed, std::move(backend));
}

// The reference does not keep the backend alive. Use it for the call at hand rather than holding
// it across a SetMidiBackend.
MidiBackend& CurrentMidiBackend() {
  return *TheRegistry().current.load(std::memory_order_acquire);
}

// The texts are string literals, so the pointer stays valid and must not be freed. The two
// LASTERROR constants have no case of their own: they equal 13 and 71, and a duplicate case value
// would not compile.
const char* MidiResultText(MMRESULT error) {
  switch (error) {
    case MMSYSERR_NOERROR:
      return "The operation completed successfully.";
    case MMSYSERR_ERROR:
      return "An unspecified error occurred in the MIDI service.";
    case MMSYSERR_BADDEVICEID:
      return "The device number is out of range for this system.";
    case MMSYSERR_NOTENABLED:
      return "The driver failed to enable.";
    case MMSYSERR_ALLOCATED:
      return "The device is already in use by another application.";
    case MMSYSERR_INVALHANDLE:
      return "The specified device handle is invalid.";
    case MMSYSERR_NODRIVER:
      return "No MIDI driver is installed on this system.";
    case MMSYSERR_NOMEM:
      return "Not enough memory is available for this operation.";
    case MMSYSERR_NOTSUPPORTED:
      return "The device does not support this function.";
    case MMSYSERR_BADERRNUM:
      return "The error number is out of range.";
    case MMSYSERR_INVALFLAG:
      return "An invalid flag was passed to a MIDI function.";
    case MMSYSERR_INVALPARAM:
      return "An invalid parameter was passed to a MIDI function.";
    case MMSYSERR_HANDLEBUSY:
      return "The handle is being used by another thread at the same time.";
    case MMSYSERR_INVALIDALIAS:
      return "The given alias could not be found.";
    case MIDIERR_UNPREPARED:
      return "The buffer header has not been prepared.";
    case MIDIERR_STILLPLAYING:
      return "Buffers are still queued on the device.";
    case MIDIERR_NOMAP:
      return "No MIDI map was found.";
    case MIDIERR_NOTREADY:
      return "The hardware is busy with other data.";
    case MIDIERR_NODEVICE:
      return "The MIDI device was not found or is no longer present.";
    case MIDIERR_INVALIDSETUP:
      return "The MIDI setup refers to a device that is not installed.";
    case MIDIERR_BADOPENMODE:
      return "A message without a status byte was sent to a stream handle.";
    case MIDIERR_DONT_CONTINUE:
      return "The callback asked the driver not to continue.";
    // CopyErrorText turns this nullptr into MMSYSERR_BADERRNUM.
    default:
      return nullptr;
  }
}

// ---- Dispatch -----------------------------------------------------------------------------

UINT midiInGetNumDevs() {
  return CurrentMidiBackend().InGetNumDevs();
}

MMRESULT midiInGetDevCapsA(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) {
  return CurrentMidiBackend().InGetDevCaps(deviceId, caps, capsSize);
}

MMRESULT midiInOpen(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback, DWORD_PTR instance,
                    DWORD flags) {
  return CurrentMidiBackend().InOpen(handle, deviceId, callback, instance, flags);
}

MMRESULT midiInStart(HMIDIIN handle) {
  return CurrentMidiBackend().InStart(handle);
}
MMRESULT midiInStop(HMIDIIN handle) {
  return CurrentMidiBackend().InStop(handle);
}
MMRESULT midiInReset(HMIDIIN handle) {
  return CurrentMidiBackend().InReset(handle);
}
MMRESULT midiInClose(HMIDIIN handle) {
  return CurrentMidiBackend().InClose(handle);
}

MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  return CurrentMidiBackend().InPrepareHeader(handle, header, headerSize);
}

MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  return CurrentMidiBackend().InUnprepareHeader(handle, header, headerSize);
}

MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) {
  return CurrentMidiBackend().InAddBuffer(handle, header, headerSize);
}

// Answered here and not by the backend, so a code reads the same for input and output, whichever
// backend is installed.
MMRESULT midiInGetErrorTextA(MMRESULT error, char* text, UINT textSize) {
  return CopyErrorText(error, text, textSize);
}

UINT midiOutGetNumDevs() {
  return CurrentMidiBackend().OutGetNumDevs();
}

MMRESULT midiOutGetDevCapsA(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) {
  return CurrentMidiBackend().OutGetDevCaps(deviceId, caps, capsSize);
}

MMRESULT midiOutOpen(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback, DWORD_PTR instance,
                     DWORD flags) {
  return CurrentMidiBackend().OutOpen(handle, deviceId, callback, instance, flags);
}

MMRESULT midiOutClose(HMIDIOUT handle) {
  return CurrentMidiBackend().OutClose(handle);
}

MMRESULT midiOutShortMsg(HMIDIOUT handle, DWORD message) {
  return CurrentMidiBackend().OutShortMsg(handle, message);
}

MMRESULT midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  return CurrentMidiBackend().OutLongMsg(handle, header, headerSize);
}

MMRESULT midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  return CurrentMidiBackend().OutPrepareHeader(handle, header, headerSize);
}

MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) {
  return CurrentMidiBackend().OutUnprepareHeader(handle, header, headerSize);
}

MMRESULT midiOutGetErrorTextA(MMRESULT error, char* text, UINT textSize) {
  return CopyErrorText(error, text, textSize);
}

MMRESULT midiInOpenAs(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback, DWORD_PTR instance,
                      DWORD flags, const char* portName) {
  return CurrentMidiBackend().InOpenAs(handle, deviceId, callback, instance, flags, portName);
}

MMRESULT midiOutOpenAs(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback,
                       DWORD_PTR instance, DWORD flags, const char* portName) {
  return CurrentMidiBackend().OutOpenAs(handle, deviceId, callback, instance, flags, portName);
}

// The watch is stored in the backend object, so it does not carry over when another is installed;
// call this again after SetMidiBackend.
void midiWatchDevices(std::uint32_t window, UINT msg) {
  CurrentMidiBackend().WatchDevices(window, msg);
}

// Window and message number share one 64-bit word, so a single load can never pair the window of
// one watch with the message of another. Window 3 with message 0x0401 is held as
// 0x0000000300000401.
void MidiBackend::DevicesChanged(DWORD_PTR why) const {
  const std::uint64_t watch = devicesWatch_.load(std::memory_order_acquire);
  const auto window = static_cast<HWND>(watch >> 32);
  // A window half of 0 is both the initial state and what stopping the watch stores.
  if (window != 0) PostMessage(window, static_cast<std::uint32_t>(watch & 0xFFFFFFFF), why, 0);
}

MMRESULT midiOutShortMsgAt(HMIDIOUT handle, DWORD message, std::int64_t dueNs) {
  return CurrentMidiBackend().OutShortMsgAt(handle, message, dueNs);
}

MMRESULT midiOutLongMsgAt(HMIDIOUT handle, MIDIHDR* header, UINT headerSize, std::int64_t dueNs) {
  return CurrentMidiBackend().OutLongMsgAt(handle, header, headerSize, dueNs);
}

MMRESULT midiOutMessageAt(HMIDIOUT handle, const BYTE* data, std::size_t size, std::int64_t dueNs) {
  return CurrentMidiBackend().OutMessageAt(handle, data, size, dueNs);
}

// FromSteady(s) is s less the steady clock's lead over the handler's, so the lead is
// -FromSteady(0).
std::int64_t RealtimeOutput::ToLinkNs(std::int64_t ns) const noexcept {
  // Goes to the steady clock first, then to Link's. If the steady clock leads the handler's by 5,
  // FromSteady(0) is -5; with a raw-minus-steady offset of 20, ns 100 becomes 105, then 125.
  return ns - FromSteady(0) + RawMinusSteadyNs();
}

// The same steps backwards: 125 less 20 is 105 on the steady clock, which FromSteady turns into
// 100. The offset is read afresh here, so a round trip is exact only as far as it has not moved
// between the calls.
std::int64_t RealtimeOutput::FromLinkNs(std::int64_t linkNs) const noexcept {
  return FromSteady(linkNs - RawMinusSteadyNs());
}

// Being noexcept, this ends the program if the backend's OutMessageAt throws.
MMRESULT DirectOutput::Send(HMIDIOUT handle, const BYTE* data, std::size_t size,
                            std::int64_t dueNs) noexcept {
  return midiOutMessageAt(handle, data, size, dueNs);
}

// The fallback for backends without their own version: it repacks the bytes into the DWORD form
// and keeps no pointer to `data` after returning.
MMRESULT MidiBackend::OutMessageAt(HMIDIOUT handle, const BYTE* data, std::size_t size,
                                   std::int64_t dueNs) {
  if (data == nullptr || size == 0) return MMSYSERR_INVALPARAM;
  // The size must match the status exactly. A sysex or a leading data byte gives length 0, which
  // no non-empty message equals, so running status is refused too, as is a note-on of 2 bytes.
  if (ShortMessageLength(data[0]) != size) return MMSYSERR_NOTSUPPORTED;
  DWORD packed = 0;
  // The first byte lands lowest: 90 3C 64 becomes 0x00643C90. The check above limits size to 3, so
  // the shift never exceeds 16.
  for (std::size_t i = 0; i < size; ++i) packed |= DWORD{data[i]} << (8 * i);
  return OutShortMsgAt(handle, packed, dueNs);
}

namespace {
// Per thread, so a scope opened on one backend thread does not affect a message being delivered on
// another. 0 means that no time is set.
thread_local std::int64_t tMessageTimeNs = 0;
thread_local std::uint32_t tMessageTag = 0;
}  // namespace

// The handler is passed as a plain pointer: keep it alive until a call that unbinds it has
// returned.
MMRESULT midiInSetRealtime(HMIDIIN handle, RealtimeInput* handler) {
  return CurrentMidiBackend().InSetRealtime(handle, handler);
}

MMRESULT midiInSetDelivery(HMIDIIN handle, bool deliver) {
  return CurrentMidiBackend().InSetDelivery(handle, deliver);
}

MMRESULT midiSetRealtimeClock(RealtimeClock* clock) {
  return CurrentMidiBackend().SetRealtimeClock(clock);
}

std::uint32_t midiInMessageTag() {
  return tMessageTag;
}

// Saves the outer tag before replacing it, so scopes can nest on one thread.
MidiMessageTagScope::MidiMessageTagScope(std::uint32_t tag) : previous_(tMessageTag) {
  tMessageTag = tag;
}

// Must run on the thread that built the scope, with nested scopes ending in reverse order;
// otherwise a stale tag is put back.
MidiMessageTagScope::~MidiMessageTagScope() {
  tMessageTag = previous_;
}

// Inside a scope with a time, repeated calls give the same value; without one, each call reads the
// clock again and the results move on.
std::int64_t midiInMessageTime() {
  if (tMessageTimeNs != 0) return tMessageTimeNs;
  return SteadyNowNs();
}

// An arrival time of 0 also hides an outer scope's time: until this scope ends, midiInMessageTime
// answers with the current time.
MidiMessageTimeScope::MidiMessageTimeScope(std::int64_t arrivalNs) : previous_(tMessageTimeNs) {
  tMessageTimeNs = arrivalNs;
}

MidiMessageTimeScope::~MidiMessageTimeScope() {
  tMessageTimeNs = previous_;
}

}  // namespace plat
