// SPDX-License-Identifier: GPL-2.0-or-later
// The driver callback that both ports hand to the MIDI service, the record it reads, and the
// ring's put operation. The callback runs on a thread of the MIDI service (possibly a
// real-time one) and does only this: read its TPortLink, RingPut, PostMessage. It takes no
// lock, allocates nothing and never touches a port object; its only MIDI call is what a
// real-time handler bound to the port sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "midi/CircBuf.h"
#include "platform/MessageWindow.h"
#include "platform/MidiService.h"

// Everything the callback knows about its port; its address is the instance value given to
// the open call. It lives in a shared block because the callback reads it off the GUI
// thread. Ring, Window and OpenNumber are written only while no callback can run (before the
// open call, after the close call has returned); the drop flags are rewritten by the GUI
// thread while the callback runs, so they are atomic and read once per message, a change
// applying from the next message on.
struct TPortLink {
  plat::HGLOBAL LinkMem = nullptr;  // this record's own block
  TEventRing* Ring = nullptr;       // the input port's ring; null for an output port
  plat::HWND Window = 0;            // target of every message the callback posts
  // Counts the port's opens. A device-lost notice carries it, so that one still queued when
  // the port closed and opened again is known as stale and does not condemn the new device.
  std::uint32_t OpenNumber = 0;
  std::atomic<bool> DropShort{false};          // the input port's SysexOnly
  std::atomic<bool> DropClock{false};          // msgMidiTimeCode is filtered
  std::atomic<bool> DropActiveSensing{false};  // msgActiveSensing is filtered
  // A real-time handler the callback calls for each message (a short message, or a sysex
  // buffer's piece) before storing it, where the MIDI service does not call it itself (see
  // midiInSetRealtime); set while no callback can run.
  plat::RealtimeInput* Hook = nullptr;
};
static_assert(std::atomic<bool>::is_always_lock_free, "the callback may not lock");
static_assert(std::is_trivially_destructible_v<TPortLink>);

// GUI thread. A new link in its own shared block, every flag false, Ring null; null when no
// block can be had.
TPortLink* LinkCreate(plat::HWND window);
// GUI thread, while no callback can reach the link. Null is ignored.
void LinkDestroy(TPortLink* link);

// Producer side only (the driver callback). Appends the slot and returns true; false when
// the ring is full (or null): the ring is unchanged and the slot is lost. Never allocates,
// never blocks.
bool RingPut(TEventRing* ring, const TEventSlot& slot);

// The callback given to midiInOpen/midiOutOpen with CALLBACK_FUNCTION; `instance` is the
// port's TPortLink. For input (MIM_DATA, MIM_LONGDATA, MIM_LONGERROR) it applies the drop
// flags, stores one slot and posts MIM_DATA, or WM_USER when the ring was full. For output
// it forwards MOM_DONE with the header address as lParam. MIM_DEVICELOST and MOM_DEVICELOST
// are forwarded as they are, with the link's OpenNumber as wParam. Anything else is ignored.
void DriverCallback(void* device, plat::UINT msg, plat::DWORD_PTR instance, plat::DWORD_PTR param1,
                    plat::DWORD_PTR param2);
static_assert(std::is_same_v<decltype(&DriverCallback), plat::MidiCallbackProc>);
