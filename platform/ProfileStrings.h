// SPDX-License-Identifier: GPL-2.0-or-later
// Profile strings: values kept in a line-based INI file, read and written one key at a time.
//
// A section starts at a line "[name]"; a key line is "key=value". Section and key names match
// without regard to letter case or surrounding blanks; the first matching section and the
// first matching key in it are the ones used. Lines starting with ";" or "#" are comments.
// The value is everything after the first "=", without surrounding blanks or the CR of a CRLF
// line end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Copies the value of `key` in `section` of `fileName`, or `deflt` when the file cannot be
// read or the section or key is missing, into `buffer`: at most size - 1 characters, then a
// NUL. Returns the number of characters copied (0 for an empty value); copies nothing and
// returns 0 when `buffer` is null or `size` is 0.
std::uint32_t GetPrivateProfileStringA(const char* section, const char* key, const char* deflt,
                                       char* buffer, std::uint32_t size, const char* fileName);

// Sets `key` in `section` of `fileName` to `value`: replaces the value of the first matching
// key line, or adds the key after the section's last non-blank line, or adds the section with
// the key at the end, or creates the file. Every other byte of the file stays as it was. The
// file is replaced atomically; its permission bits are kept and a symbolic link stays a link
// to the replaced file. Returns false, leaving everything as it was, when the file cannot be
// read, when its permission bits or those of its directory allow nobody to write, when we may
// not write there, or when a name or the value holds a line break (or the key an "=", or the
// section a "]") that would change the file's structure. After false, errno says why (EACCES
// for permission bits that let nobody write, EISDIR for a directory, EINVAL for a text that
// would change the structure, the system's own code for the rest: EROFS, ENOSPC, ...).
bool WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* fileName);

// One key of a batch write.
struct TProfileEntry {
  std::string section;
  std::string key;
  std::string value;
};

// Sets every entry in order, each as WritePrivateProfileStringA would, and replaces the file
// once: a reader (or a crash) sees the file as it was or with every entry set, never half. The
// whole batch is refused, leaving the file as it was, when the file could not be written
// alone or when any entry could not be; errno then says why, as above.
bool WritePrivateProfileStrings(const std::vector<TProfileEntry>& entries, const char* fileName);

}  // namespace plat
