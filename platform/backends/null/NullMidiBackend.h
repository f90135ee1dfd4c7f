// SPDX-License-Identifier: GPL-2.0-or-later
// The backend for a machine without a MIDI system: no devices, and every call names what is
// wrong with its argument, so the ports report a plain error instead of special-casing.
#pragma once

#include <memory>

#include "platform/MidiService.h"

namespace plat {

// Counts are 0 and every device call fails with MMSYSERR_BADDEVICEID (by number) or
// MMSYSERR_INVALHANDLE (by handle).
std::shared_ptr<MidiBackend> MakeNullMidiBackend();

}  // namespace plat
