// SPDX-License-Identifier: GPL-2.0-or-later
// Runtime helpers that the settings file needs: the integer parser with a fallback, the
// file-exists test and the working directory.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// Leading blanks, an optional sign, then decimal digits, or hexadecimal digits introduced by
// "$", "0x" or "0X" after the sign. Anything else (empty text, only blanks, trailing
// characters of any kind) or a value outside the signed 32-bit range gives `fallback`; so
// does "$FFFFFFFF", which is 4294967295 and not -1.
std::int32_t StrToIntDef(const std::string& text, std::int32_t fallback);

// True only for a regular file, reached through symbolic links; a directory or a device of
// that name is not one.
bool FileExists(const std::string& path);

// The working directory without a separator at the end ("/" for the root); empty when it
// cannot be had (removed or too long).
std::string GetCurrentDir();

}  // namespace plat
