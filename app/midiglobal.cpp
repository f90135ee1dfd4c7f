// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/midiglobal.h"

// Holds the shared globals' storage and first values; FormCreate assigns the window geometry and
// divider again before it reads a settings file.
std::int32_t ClockCounter = 0;
std::int32_t ClocksPerBeat = 24;
std::int32_t DividerCode = 3;
std::int32_t BpmClockTally = 0;

std::int32_t ClockInputIndex = 0;
std::int32_t OutputIndex = 0;
// Without a settings file this 0 stays, which is not "off"; ReadSettings sets -1 before looking
// for the key.
std::int32_t DataInput1Index = 0;
std::int32_t DataInput2Index = 0;
std::string ClockInputName;
std::string OutputName;
std::string DataInput1Name;
std::string DataInput2Name;

std::int32_t WindowLeft = 30;
std::int32_t WindowTop = 30;
std::int32_t WindowWidth = 700;
std::int32_t WindowHeight = 700;
std::uint8_t StartMinimized = 0;

std::uint32_t HotkeyAtom = 0;
std::string AppDir;
