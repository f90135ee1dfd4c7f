// SPDX-License-Identifier: GPL-2.0-or-later
// What the MIDI fuzz targets share: a failed check ends the run with the target's name and what
// failed (scripts/fuzz.sh looks for "<target>: "), and the lengths of MIDI's short messages as
// the standard gives them, the targets' own reference rather than the program's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Each target defines it: its name in the failure's line.
extern const char* const kFuzzTarget;

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", kFuzzTarget, what);
  std::abort();
}

inline void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// Data bytes a short message carries after its status, by the MIDI standard.
inline std::size_t DataBytesAfter(std::uint8_t status) {
  switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
      return 1;
    case 0xF0:
      return status == 0xF1 || status == 0xF3 ? 1 : status == 0xF2 ? 2 : 0;
    default:
      return 2;
  }
}
