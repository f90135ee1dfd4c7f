// SPDX-License-Identifier: GPL-2.0-or-later
// The application globals shared by the window's handlers and the monitor lines. All of them
// are touched on the GUI thread only; nothing here is locked.
#pragma once

#include <cstdint>
#include <string>

#include "midi/realtime/BeatCore.h"  // ClocksForDivider
#include "platform/MidiBytes.h"

// Position of the clock input within the current beat: between events 0 .. ClocksPerBeat - 1,
// where 0 means the next clock is a beat. Written by the clock handler and RESYNC only.
extern std::int32_t ClockCounter;
// Clocks from one beat note to the next: 96, 48, 24, 12 or 6. Changed only on a beat clock
// (and by the start-up code).
extern std::int32_t ClocksPerBeat;
// The selected divider, 1 .. 5 (see ClocksForDivider).
extern std::int32_t DividerCode;
// Timing clocks received on the clock input since the tempo display was last updated.
extern std::int32_t BpmClockTally;
// The status that restarts the count: MIDI Start.
inline constexpr std::uint8_t StartStatus = plat::kStatusStart;

// Saved list positions of the four ports; a negative data-input position switches it off.
extern std::int32_t ClockInputIndex;
extern std::int32_t OutputIndex;
extern std::int32_t DataInput1Index;
extern std::int32_t DataInput2Index;
// Saved names of the four ports' devices (empty: none saved). A saved name is chosen where its
// list holds it; only otherwise the saved position.
extern std::string ClockInputName;
extern std::string OutputName;
extern std::string DataInput1Name;
extern std::string DataInput2Name;

// Window geometry and the start-minimized choice, applied once after the window is shown.
extern std::int32_t WindowLeft;
extern std::int32_t WindowTop;
extern std::int32_t WindowWidth;
extern std::int32_t WindowHeight;
extern std::uint8_t StartMinimized;

// The global atom of the hotkey's name, used as the hotkey's identifier.
extern std::uint32_t HotkeyAtom;
// The working directory at start-up with a path separator appended.
extern std::string AppDir;
