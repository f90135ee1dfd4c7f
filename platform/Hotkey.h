// SPDX-License-Identifier: GPL-2.0-or-later
// Global atoms and the global hotkey.
//
// Atoms: one table per process (there is no system-wide table to share). Each distinct name,
// compared without regard to case, has one atom in 0xC000 .. 0xFFFF with a reference count.
// Thread-safe.
//
// Hotkey: on X11 the key is grabbed on the root window through a connection of our own, so it
// reaches us whichever window has the focus; a press is posted to the registered window as
// WM_HOTKEY with the registration's id in wParam and (virtual key << 16 | modifiers) in lParam.
// Only Print Screen without modifier keys is offered, the one key the window uses. Without X11
// (offscreen, Wayland, no display) registration fails quietly. Nothing is ever printed.
// GUI thread only; needs the QGuiApplication.
#pragma once

#include <cstdint>

#include "platform/MessageWindow.h"

namespace plat {

inline constexpr std::uint32_t VK_SNAPSHOT = 0x2C;  // Print Screen

inline constexpr std::uint32_t MOD_ALT = 0x0001;
inline constexpr std::uint32_t MOD_CONTROL = 0x0002;
inline constexpr std::uint32_t MOD_SHIFT = 0x0004;
inline constexpr std::uint32_t MOD_WIN = 0x0008;

// Adds a reference to the name's atom, making the atom on first use. 0 for a null or empty
// name, a name longer than 255 characters, or a full table.
std::uint16_t GlobalAddAtomA(const char* name);
// Drops one reference; the atom is freed with its last one. 0 on success, the atom itself
// when it is not in use.
std::uint16_t GlobalDeleteAtom(std::uint16_t atom);

// Registers the key for the window under the id. False, with nothing registered, when the key
// is not offered (anything but VK_SNAPSHOT without modifiers), the window is 0, the key is
// registered already (by this process under any id, or grabbed by another X client in any of
// its NumLock/CapsLock combinations), or there is no X11 display.
bool RegisterHotKey(HWND window, int id, std::uint32_t modifiers, std::uint32_t virtualKey);
// True where global keys can be had at all (Qt's X11 platform, on the GUI thread): a
// RegisterHotKey of Print Screen that fails there means another X client holds the key.
bool HotKeysOffered();
// True where the program has a desktop with a keyboard that offers no global keys to grab:
// Wayland, or any platform but X11 and the ones without a user (offscreen, minimal). There a
// key works only while the program's own window has the focus. GUI thread only.
bool HotKeysDenied();
// Releases the key registered for the window under the id; false when there is none.
bool UnregisterHotKey(HWND window, int id);

}  // namespace plat
