// SPDX-License-Identifier: GPL-2.0-or-later
// The system MIDI service: the device calls, records, codes and callback form that the
// port components are written against. The calls keep the names and the behaviour of the
// multimedia MIDI service the ports were designed on, with fixed-width types, so the ports
// read like their design and a Windows build could map them to the real calls.
//
// Every call goes to the installed backend (SetMidiBackend). Without one, a backend with no
// devices answers: callers never special-case "no MIDI system".
//
// What the Windows-shaped names of the platform layer stand for on Linux:
//   midiIn*/midiOut*, MIDIHDR, MIM_*/MOM_*  this service; a backend (platform/backends/) carries
//                          them to JACK or the ALSA sequencer through RtMidi, or to nothing.
//   device number          the position in the backend's snapshot of devices at *GetNumDevs.
//   MIDI_MAPPER            output 0 under the name "MIDI Mapper"; kept because the output port
//                          looks it up first when it chooses a device by name.
//   CALLBACK_FUNCTION      the only way a port is told: a plain function on a backend thread.
//   HWND, PostMessage, SendMessage   a hidden message window: a number with a procedure run on
//                          the GUI thread, fed by a lock-free queue that wakes the Qt event loop
//                          (platform/MessageWindow.h). There is no window on the screen.
//   WM_USER                posted by the driver callback when a port's ring was full.
//   WM_HOTKEY              posted by the X11 grab of Print Screen (platform/Hotkey.h).
//   WM_QUERYENDSESSION     never posted here; the ports still answer it, kept for fidelity.
//   GlobalAlloc and GMEM_* heap blocks with a handle and a count of live blocks
//                          (platform/SharedMemory.h); GMEM_ZEROINIT zero-fills, GMEM_MOVEABLE
//                          and GMEM_DDESHARE change nothing and are kept for fidelity.
//   GlobalAddAtomA         a per-process table of counted names (platform/Hotkey.h).
//   Get/WritePrivateProfileStringA   our own line-based INI service (platform/ProfileStrings.h).
//   GetTickCount, Sleep    the monotonic clock in ms, a blocking pause (platform/Kernel.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using MMRESULT = std::uint32_t;

// Device handles are opaque to callers; 0 (nullptr) means "no device".
struct MidiInDeviceHandle;
struct MidiOutDeviceHandle;
using HMIDIIN = MidiInDeviceHandle*;
using HMIDIOUT = MidiOutDeviceHandle*;

// ---- Result codes -----------------------------------------------------------------------
inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
inline constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
inline constexpr MMRESULT MMSYSERR_BADERRNUM = 9;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT MMSYSERR_HANDLEBUSY = 12;
inline constexpr MMRESULT MMSYSERR_INVALIDALIAS = 13;
inline constexpr MMRESULT MMSYSERR_LASTERROR = 13;
inline constexpr MMRESULT MIDIERR_UNPREPARED = 64;
inline constexpr MMRESULT MIDIERR_STILLPLAYING = 65;
inline constexpr MMRESULT MIDIERR_NOMAP = 66;
inline constexpr MMRESULT MIDIERR_NOTREADY = 67;
inline constexpr MMRESULT MIDIERR_NODEVICE = 68;
inline constexpr MMRESULT MIDIERR_INVALIDSETUP = 69;
inline constexpr MMRESULT MIDIERR_BADOPENMODE = 70;
inline constexpr MMRESULT MIDIERR_DONT_CONTINUE = 71;
inline constexpr MMRESULT MIDIERR_LASTERROR = 71;

// Size of the buffers that midiIn/OutGetErrorTextA fill.
inline constexpr UINT MAXERRORLENGTH = 128;
// Longest device name, with its NUL. The multimedia service this API follows allowed 31
// characters; JACK's full port names ("client:port") reach 320 bytes, and two ports of one
// device often differ only at the end, so the name field holds a full JACK name.
inline constexpr UINT MAXPNAMELEN = 320;

// ---- Notifications delivered to the callback -------------------------------------------
inline constexpr UINT MIM_OPEN = 961;
inline constexpr UINT MIM_CLOSE = 962;
inline constexpr UINT MIM_DATA = 963;
inline constexpr UINT MIM_LONGDATA = 964;
inline constexpr UINT MIM_ERROR = 965;
inline constexpr UINT MIM_LONGERROR = 966;
inline constexpr UINT MOM_OPEN = 967;
inline constexpr UINT MOM_CLOSE = 968;
inline constexpr UINT MOM_DONE = 969;
// A device that was open has gone (unplugged, its client ended, the MIDI server stopped).
// The backend delivers it once per lost device and open handle, through the device's
// callback, on a backend thread, in order with the device's other notices; the first
// parameter is 0, or MIDI_WITH_SERVER, the second 0. Nothing else tells a port whose device
// only sends to it (a clock input is never called) that it went. From then on every call on
// the handle but close fails with MIDIERR_NODEVICE, and close still works (and hands back what
// the device held).
inline constexpr UINT MIM_DEVICELOST = 0x3D0;
inline constexpr UINT MOM_DEVICELOST = 0x3D1;
// A lost device has come back under the same name and the backend has opened it again by
// itself (JACK: a port of the same full name registered again, or the server back): the handle
// works again, as before the loss. Delivered once per return, in order with the device's other
// notices; the first parameter is that of its loss, the second 0. Backends that cannot tell a
// device's return never send it.
inline constexpr UINT MIM_DEVICEBACK = 0x3D2;
inline constexpr UINT MOM_DEVICEBACK = 0x3D3;
// The first parameter of a device's loss and return when they are the whole MIDI server's (the
// JACK server stopped, or came back and was joined again): the user is told once for the
// server (see midiWatchDevices), not once per device.
inline constexpr DWORD_PTR MIDI_WITH_SERVER = 1;

inline constexpr DWORD CALLBACK_NULL = 0x00000;
inline constexpr DWORD CALLBACK_FUNCTION = 0x30000;
inline constexpr UINT MIDI_MAPPER = 0xFFFFFFFFu;

// ---- Buffer header ----------------------------------------------------------------------
inline constexpr DWORD MHDR_DONE = 0x1;
inline constexpr DWORD MHDR_PREPARED = 0x2;
inline constexpr DWORD MHDR_INQUEUE = 0x4;

// The driver buffer header. Its size is 64 bytes, the size argument of every prepare,
// unprepare, add-buffer and long-message call.
struct MIDIHDR {
  char* lpData;           // the data block
  DWORD dwBufferLength;   // its length in bytes
  DWORD dwBytesRecorded;  // input: bytes the driver wrote
  DWORD_PTR dwUser;       // the owner's value; the service never touches it
  DWORD dwFlags;          // MHDR_*
  DWORD dwOffset;         // unused here
  MIDIHDR* lpNext;        // service-private
  DWORD_PTR reserved;     // service-private
  DWORD dwReserved[4];    // service-private
};
inline constexpr UINT kMidiHdrSize = 64;
static_assert(sizeof(MIDIHDR) == kMidiHdrSize, "MIDIHDR must be 64 bytes");

// ---- Capabilities -----------------------------------------------------------------------
struct MIDIINCAPSA {
  WORD wMid;
  WORD wPid;
  DWORD vDriverVersion;
  char szPname[MAXPNAMELEN];
  DWORD dwSupport;
};

struct MIDIOUTCAPSA {
  WORD wMid;
  WORD wPid;
  DWORD vDriverVersion;
  char szPname[MAXPNAMELEN];
  WORD wTechnology;
  WORD wVoices;
  WORD wNotes;
  WORD wChannelMask;
  DWORD dwSupport;
};
static_assert(sizeof(MIDIOUTCAPSA) == 20 + MAXPNAMELEN, "MIDIOUTCAPSA: 20 bytes and the name");

inline constexpr WORD MOD_MIDIPORT = 1;

// The callback form, the same for input and output devices. It runs on a thread of the
// service, never on the caller's, from the start of the open call until the close call has
// returned; after close returns no call for that device runs or starts.
using MidiCallbackProc = void (*)(void* device, UINT msg, DWORD_PTR instance, DWORD_PTR param1,
                                  DWORD_PTR param2);

// ---- The calls --------------------------------------------------------------------------
// Input. Time stamps of MIM_DATA/MIM_LONGDATA count milliseconds from midiInStart.
UINT midiInGetNumDevs();
MMRESULT midiInGetDevCapsA(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize);
MMRESULT midiInOpen(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback, DWORD_PTR instance,
                    DWORD flags);
MMRESULT midiInStart(HMIDIIN handle);
MMRESULT midiInStop(HMIDIIN handle);
// Stops input and hands every queued buffer back (MIM_LONGDATA, recorded count as filled so
// far) before it returns.
MMRESULT midiInReset(HMIDIIN handle);
MMRESULT midiInClose(HMIDIIN handle);
// Preparing a prepared header succeeds and changes nothing.
MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize);
MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize);
MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize);
MMRESULT midiInGetErrorTextA(MMRESULT error, char* text, UINT textSize);

// Output. MOM_DONE follows each long message, on the service's thread.
UINT midiOutGetNumDevs();
MMRESULT midiOutGetDevCapsA(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize);
MMRESULT midiOutOpen(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback, DWORD_PTR instance,
                     DWORD flags);
MMRESULT midiOutClose(HMIDIOUT handle);
MMRESULT midiOutShortMsg(HMIDIOUT handle, DWORD message);
MMRESULT midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize);
MMRESULT midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize);
MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize);
MMRESULT midiOutGetErrorTextA(MMRESULT error, char* text, UINT textSize);

// Our own port's name, on a MIDI system that shows its clients' ports to the user (JACK):
// "clock in", "beat out". The open calls without it let the backend choose ("in 1").
// A backend that shows no ports of its own (the ALSA sequencer through RtMidi names them
// itself, the virtual one has none) takes the name and ignores it.
MMRESULT midiInOpenAs(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback, DWORD_PTR instance,
                      DWORD flags, const char* portName);
MMRESULT midiOutOpenAs(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback,
                       DWORD_PTR instance, DWORD flags, const char* portName);

// A message due at a time: `dueNs` on the steady clock (ns since its epoch, the clock of
// std::chrono::steady_clock). A backend that places events in time (JACK) sends it at the
// frame of that time (the nearest: never a whole frame early); a due time already past, or 0, means
// now, as the plain calls. Backends that cannot place events send at once.
MMRESULT midiOutShortMsgAt(HMIDIOUT handle, DWORD message, std::int64_t dueNs);
MMRESULT midiOutLongMsgAt(HMIDIOUT handle, MIDIHDR* header, UINT headerSize, std::int64_t dueNs);
// One whole message of any length (a short message of 1 to 3 bytes, or a whole sysex), due at
// `dueNs` as above: what a real-time handler sends where the service runs no cycle of its own
// (an input's driver thread, a clock thread). The bytes are taken before it returns; there is
// no header and no MOM_DONE. Never waits for the device (a full queue refuses with
// MIDIERR_NOTREADY).
MMRESULT midiOutMessageAt(HMIDIOUT handle, const BYTE* data, std::size_t size, std::int64_t dueNs);

// The steady-clock time (ns since its epoch) at which the input message being delivered
// arrived, for a callback of MIM_DATA, MIM_LONGDATA or MIM_LONGERROR: on JACK the time of its
// frame. Anywhere else, and from a backend that does not know it, the time of the call.
std::int64_t midiInMessageTime();
// For backends: what midiInMessageTime answers on this thread while the scope lives (0: the
// time of the call).
class MidiMessageTimeScope {
 public:
  explicit MidiMessageTimeScope(std::int64_t arrivalNs);
  ~MidiMessageTimeScope();
  MidiMessageTimeScope(const MidiMessageTimeScope&) = delete;
  MidiMessageTimeScope& operator=(const MidiMessageTimeScope&) = delete;

 private:
  std::int64_t previous_;
};

// ---- Decisions where the input arrives -----------------------------------------------------
// What a real-time handler sends through: one whole message (a short message of 1 to 3 bytes,
// or a whole system-exclusive message) to an open output, due at `dueNs` on the steady clock
// (0, or a time already past: now). Never waits; the result code says whether it was taken.
class RealtimeOutput {
 public:
  virtual MMRESULT Send(HMIDIOUT handle, const BYTE* data, std::size_t size,
                        std::int64_t dueNs) noexcept = 0;
  // The handler's clock is the one its messages' times are on: the steady clock, or on JACK the
  // cycle's own clock (frames counted at the nominal rate), which a sound card's clock may
  // draw away from the steady one. A steady-clock time from elsewhere (a tap) on that clock.
  virtual std::int64_t FromSteady(std::int64_t steadyNs) const noexcept { return steadyNs; }
  // Ableton Link's clock (CLOCK_MONOTONIC_RAW in ns, which is JACK's clock too) against the
  // handler's: a time on the handler's clock as Link's, and a Link time on the handler's clock.
  // On JACK they follow the cycle's own times (jack_get_cycle_times), so that a Link time maps
  // to its frame as any JACK client with Link maps it; here, where the handler's clock is the
  // steady one, they read the two clocks side by side (plat::RawMinusSteadyNs: clock reads in
  // the vDSO, as JACK reads its own clock in the cycle).
  virtual std::int64_t ToLinkNs(std::int64_t ns) const noexcept;
  virtual std::int64_t FromLinkNs(std::int64_t linkNs) const noexcept;

 protected:
  ~RealtimeOutput() = default;
};

// Decides on an input's messages on the thread where they arrive. It must never allocate,
// lock or wait: on JACK it runs inside the process cycle.
class RealtimeInput {
 public:
  // One message of the input, as read from its byte stream, and the steady-clock time it
  // arrived (on JACK its frame's): a whole short message (status explicit, real-time messages
  // wherever they stood), or a piece of a system-exclusive message in order (the first starts
  // with F0, the last ends with F7; a sysex that another status byte cut never gets its F7).
  // What it sends goes through `out`. The result is the message's tag, which the port's
  // callback reads with midiInMessageTag().
  virtual std::uint32_t OnMessage(const BYTE* data, std::size_t size, std::int64_t timeNs,
                                  RealtimeOutput& out) noexcept = 0;
  // The input's device opens: what the handler held of the last open (a sysex in pieces) is
  // forgotten. Called while no message of the input can arrive, before the new open's first.
  virtual void InputOpened() noexcept {}

 protected:
  ~RealtimeInput() = default;
};

// Sends what falls due with time alone (a delayed note, a metronome); the same rules as
// RealtimeInput.
class RealtimeClock {
 public:
  // Everything due before `untilNs` goes out through `out`, each at its due time.
  virtual void Advance(std::int64_t untilNs, RealtimeOutput& out) noexcept = 0;

 protected:
  ~RealtimeClock() = default;
};

// What a real-time handler sends through where the service runs it on a driver thread or a
// clock thread of the caller's, not in a cycle of its own: midiOutMessageAt, at once.
class DirectOutput final : public RealtimeOutput {
 public:
  MMRESULT Send(HMIDIOUT handle, const BYTE* data, std::size_t size,
                std::int64_t dueNs) noexcept override;
};

// A real-time clock that can say when it next has something to send, and whom to wake when
// that changes: what a thread of the caller's advances where the service has no cycle
// (platform/ClockThread.h).
class ScheduledClock : public RealtimeClock {
 public:
  // The earliest due time on the steady clock; 0 when nothing waits.
  virtual std::int64_t NextDueNs() const = 0;
  // `wake(context)` is called, from any thread, when something new waits; nullptr stops it.
  virtual void SetWake(void (*wake)(void*), void* context) = 0;

 protected:
  ~ScheduledClock() = default;
};

// Binds a handler to an open input (nullptr unbinds; after that returns, the old one is not
// running and is not called again). The backend calls it for each message before the
// callback, on its real-time thread: on JACK inside the process cycle, where what it sends is
// written in the same cycle at the frame of its due time. MMSYSERR_NOTSUPPORTED from a backend
// without such a thread: the caller then calls the handler from its callback.
MMRESULT midiInSetRealtime(HMIDIIN handle, RealtimeInput* handler);
// Advance is called once per cycle, after the inputs, with the end of the cycle (nullptr
// stops it, with the same promise). MMSYSERR_NOTSUPPORTED: the caller keeps a timer of its own.
MMRESULT midiSetRealtimeClock(RealtimeClock* clock);
// Whether an open input's messages go on to its callback once its real-time handler has decided
// on them (true when opened). An input whose messages only the handler needs (a data input whose
// relay is the handler, while nobody logs) is spared the hand-over: the backend may skip it.
// MMSYSERR_NOTSUPPORTED from a backend that always hands them over.
MMRESULT midiInSetDelivery(HMIDIIN handle, bool deliver);

// The tag the bound handler gave the input message being delivered, for a callback of
// MIM_DATA, MIM_LONGDATA or MIM_LONGERROR; 0 where there is none.
std::uint32_t midiInMessageTag();
// For backends: what midiInMessageTag answers on this thread while the scope lives.
class MidiMessageTagScope {
 public:
  explicit MidiMessageTagScope(std::uint32_t tag);
  ~MidiMessageTagScope();
  MidiMessageTagScope(const MidiMessageTagScope&) = delete;
  MidiMessageTagScope& operator=(const MidiMessageTagScope&) = delete;

 private:
  std::uint32_t previous_;
};

// Posts `msg` (wParam MIDI_DEVICES_CHANGED, lParam 0) to the message window `window` (see
// MessageWindow.h) whenever the system's devices may have changed: a device plugged in or out,
// a MIDI client come or gone. A backend on a MIDI server that can stop and come back (JACK)
// also posts it with wParam MIDI_SERVER_STOPPED, once, when the server stopped or shut the
// program out (every open device is lost with it: MIDI_WITH_SERVER; the backend tries to join
// a server of the same name again by itself, about once a second, never starting one), and
// with MIDI_SERVER_BACK, once, when it has joined one again (its ports registered again under
// their names; each open device opens again by its name as its port is there). The message
// arrives on the GUI thread; the lists are the caller's to read again. Window 0 stops it.
// Applies to the backend installed now.
inline constexpr DWORD_PTR MIDI_DEVICES_CHANGED = 0;
inline constexpr DWORD_PTR MIDI_SERVER_STOPPED = 1;
inline constexpr DWORD_PTR MIDI_SERVER_BACK = 2;
void midiWatchDevices(std::uint32_t window, UINT msg);

// The service's own English text for a result code, or nullptr for a code it does not know.
const char* MidiResultText(MMRESULT error);

// ---- Backends ---------------------------------------------------------------------------
// One implementation of the calls above. Handles given out by a backend are only ever passed
// back to that backend.
class MidiBackend {
 public:
  virtual ~MidiBackend() = default;

  // See midiWatchDevices. A backend that wraps another hands it on.
  virtual void WatchDevices(std::uint32_t window, UINT msg) {
    devicesWatch_.store(std::uint64_t{window} << 32 | msg, std::memory_order_release);
  }

  virtual UINT InGetNumDevs() = 0;
  virtual MMRESULT InGetDevCaps(UINT_PTR deviceId, MIDIINCAPSA* caps, UINT capsSize) = 0;
  virtual MMRESULT InOpen(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback,
                          DWORD_PTR instance, DWORD flags) = 0;
  virtual MMRESULT InStart(HMIDIIN handle) = 0;
  virtual MMRESULT InStop(HMIDIIN handle) = 0;
  virtual MMRESULT InReset(HMIDIIN handle) = 0;
  virtual MMRESULT InClose(HMIDIIN handle) = 0;
  virtual MMRESULT InPrepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) = 0;
  virtual MMRESULT InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, UINT headerSize) = 0;
  virtual MMRESULT InAddBuffer(HMIDIIN handle, MIDIHDR* header, UINT headerSize) = 0;

  virtual UINT OutGetNumDevs() = 0;
  virtual MMRESULT OutGetDevCaps(UINT_PTR deviceId, MIDIOUTCAPSA* caps, UINT capsSize) = 0;
  virtual MMRESULT OutOpen(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback,
                           DWORD_PTR instance, DWORD flags) = 0;
  virtual MMRESULT OutClose(HMIDIOUT handle) = 0;
  virtual MMRESULT OutShortMsg(HMIDIOUT handle, DWORD message) = 0;
  virtual MMRESULT OutLongMsg(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) = 0;
  virtual MMRESULT OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) = 0;
  virtual MMRESULT OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, UINT headerSize) = 0;

  // Opens under our own port's name; a backend without ports of its own opens as the plain
  // calls do.
  virtual MMRESULT InOpenAs(HMIDIIN* handle, UINT deviceId, MidiCallbackProc callback,
                            DWORD_PTR instance, DWORD flags, const char* /*portName*/) {
    return InOpen(handle, deviceId, callback, instance, flags);
  }
  virtual MMRESULT OutOpenAs(HMIDIOUT* handle, UINT deviceId, MidiCallbackProc callback,
                             DWORD_PTR instance, DWORD flags, const char* /*portName*/) {
    return OutOpen(handle, deviceId, callback, instance, flags);
  }
  // Sends at a due time; a backend that cannot place events in time sends at once.
  virtual MMRESULT OutShortMsgAt(HMIDIOUT handle, DWORD message, std::int64_t /*dueNs*/) {
    return OutShortMsg(handle, message);
  }
  virtual MMRESULT OutLongMsgAt(HMIDIOUT handle, MIDIHDR* header, UINT headerSize,
                                std::int64_t /*dueNs*/) {
    return OutLongMsg(handle, header, headerSize);
  }
  // See midiOutMessageAt. The short messages go as OutShortMsgAt sends them; a backend that
  // sends a whole sysex without a header overrides it (the rest refuse one as unsupported).
  virtual MMRESULT OutMessageAt(HMIDIOUT handle, const BYTE* data, std::size_t size,
                                std::int64_t dueNs);

  // See midiInSetRealtime and midiSetRealtimeClock.
  virtual MMRESULT InSetRealtime(HMIDIIN /*handle*/, RealtimeInput* /*handler*/) {
    return MMSYSERR_NOTSUPPORTED;
  }
  virtual MMRESULT SetRealtimeClock(RealtimeClock* /*clock*/) { return MMSYSERR_NOTSUPPORTED; }
  // See midiInSetDelivery.
  virtual MMRESULT InSetDelivery(HMIDIIN /*handle*/, bool /*deliver*/) {
    return MMSYSERR_NOTSUPPORTED;
  }

  // False only for the backend of a machine without a MIDI system (no JACK server answered and
  // the ALSA sequencer could not be opened): the program then says once what to start instead
  // of letting every port fail with a text of its own.
  virtual bool HasMidiSystem() const { return true; }

  // What the backend dropped of its input since it was made, and where, in one line for the
  // terminal; empty when it dropped nothing. Losses the ports see (a full ring, a refused send)
  // are the ports' to tell; this is what never reached them.
  virtual std::string DropReport() const { return {}; }

 protected:
  // For backends, from any thread: the system's devices may have changed, or its server stopped
  // or came back (see midiWatchDevices). Lock-free; nothing when nobody watches.
  void DevicesChanged(DWORD_PTR why = MIDI_DEVICES_CHANGED) const;

 private:
  std::atomic<std::uint64_t> devicesWatch_{0};
};

// Installs the backend that the calls above use and returns the previous one. Install it on
// the GUI thread while no device is open. nullptr installs the null backend.
std::shared_ptr<MidiBackend> SetMidiBackend(std::shared_ptr<MidiBackend> backend);
MidiBackend& CurrentMidiBackend();

}  // namespace plat
