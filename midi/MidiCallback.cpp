// SPDX-License-Identifier: GPL-2.0-or-later
#include "midi/MidiCallback.h"

#include <new>

#include "midi/MidiType.h"

TPortLink* LinkCreate(plat::HWND window) {
  plat::HGLOBAL mem = nullptr;
  void* block = SharedAllocAligned(sizeof(TPortLink), alignof(TPortLink), mem);
  if (block == nullptr) return nullptr;
  auto* link = ::new (block) TPortLink;
  link->LinkMem = mem;
  link->Window = window;
  return link;
}

void LinkDestroy(TPortLink* link) {
  if (link == nullptr) return;
  SharedFree(link->LinkMem);
}

bool RingPut(TEventRing* ring, const TEventSlot& slot) {
  const TRingRole producer(ring, true);
  if (ring == nullptr) return false;
  // Acquire pairs with the consumer's release in RingDrop: the slot about to be overwritten
  // has been copied out.
  if (ring->Filled.load(std::memory_order_acquire) >= ring->SlotCount) return false;
  *ring->PutSlot = slot;
  TEventSlot* next = ring->PutSlot + 1;
  ring->PutSlot = next == ring->SlotsEnd ? ring->FirstSlot : next;
  // Release: the slot's words are stored before the consumer can see it counted.
  ring->Filled.fetch_add(1, std::memory_order_release);
  return true;
}

void DriverCallback(void* /*device*/, plat::UINT msg, plat::DWORD_PTR instance,
                    plat::DWORD_PTR param1, plat::DWORD_PTR param2) {
  const auto* link = reinterpret_cast<const TPortLink*>(instance);
  if (link == nullptr) return;

  switch (msg) {
    case plat::MIM_DATA:
    case plat::MIM_LONGDATA:
    case plat::MIM_LONGERROR:
      break;
    case plat::MOM_DONE:
      plat::PostMessage(link->Window, plat::MOM_DONE, 0, static_cast<plat::LPARAM>(param1));
      return;
    case plat::MIM_DEVICELOST:
    case plat::MOM_DEVICELOST:
    case plat::MIM_DEVICEBACK:
    case plat::MOM_DEVICEBACK:
      // The port raises its error on the GUI thread; nothing else may happen here. The first
      // parameter says whether the loss or return is the whole server's (MIDI_WITH_SERVER).
      plat::PostMessage(link->Window, msg, link->OpenNumber, static_cast<plat::LPARAM>(param1));
      return;
    default:
      return;  // open, close and invalid-message notices carry nothing for the port
  }

  // The whole parameter is compared: on the long path it is a header address and never
  // equals a single status byte.
  if (param1 == kStatusTimingClock && link->DropClock.load(std::memory_order_relaxed)) return;
  if (param1 == kStatusActiveSensing && link->DropActiveSensing.load(std::memory_order_relaxed)) {
    return;
  }
  const bool isShort = msg == plat::MIM_DATA;
  if (isShort && link->DropShort.load(std::memory_order_relaxed)) return;
  if (link->Ring == nullptr) return;

  TEventSlot slot;
  slot.Stamp = static_cast<std::uint32_t>(param2);
  slot.Tag = plat::midiInMessageTag();
  if (link->Hook != nullptr) {
    // The port's handler decides here, on the driver's thread, and sends at once: a short
    // message, or the piece of a sysex that a buffer brought back.
    plat::DirectOutput out;
    if (isShort) {
      const auto packed = static_cast<std::uint32_t>(param1);
      const plat::BYTE bytes[3] = {static_cast<plat::BYTE>(packed & 0xFF),
                                   static_cast<plat::BYTE>((packed >> 8) & 0xFF),
                                   static_cast<plat::BYTE>((packed >> 16) & 0xFF)};
      slot.Tag = link->Hook->OnMessage(bytes, ShortMessageLength(bytes[0]),
                                       plat::midiInMessageTime(), out);
    } else {
      const auto* header = reinterpret_cast<const plat::MIDIHDR*>(param1);
      slot.Tag = link->Hook->OnMessage(reinterpret_cast<const plat::BYTE*>(header->lpData),
                                       header->dwBytesRecorded, plat::midiInMessageTime(), out);
    }
  }
  if (isShort) {
    slot.ShortMessage = static_cast<std::uint32_t>(param1);
    if (param1 == kStatusTimingClock) {
      slot.ClockArrivalNs = plat::midiInMessageTime();
    }
  } else {
    slot.LongHeader = reinterpret_cast<plat::MIDIHDR*>(param1);
  }
  const bool stored = RingPut(link->Ring, slot);
  plat::PostMessage(link->Window, stored ? plat::MIM_DATA : plat::WM_USER, 0, 0);
}
