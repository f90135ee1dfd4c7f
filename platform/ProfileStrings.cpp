// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/ProfileStrings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

namespace {

constexpr std::size_t kNpos = std::string_view::npos;

// A failed write leaves its reason in errno for the caller to show the user.
bool Fail(int error) {
  errno = error;
  return false;
}

// Keeps errno across the clean-up after a failure (close, unlink), which may set it again.
class TKeepErrno {
 public:
  TKeepErrno() : saved_(errno) {}
  ~TKeepErrno() { errno = saved_; }
  TKeepErrno(const TKeepErrno&) = delete;
  TKeepErrno& operator=(const TKeepErrno&) = delete;

 private:
  int saved_;
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimLeft(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  std::size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return s.substr(0, n);
}

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Both sides are already trimmed.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// One line of the file: its text runs from `begin` to `end` (without the CR LF, LF or a lone
// CR at the very end of the file); the next line starts at `next`.
struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;
  bool terminated = false;  // ends with LF
};

Line LineAt(std::string_view text, std::size_t pos) {
  Line line;
  line.begin = pos;
  const std::size_t lf = text.find('\n', pos);
  line.terminated = lf != kNpos;
  line.end = line.terminated ? lf : text.size();
  line.next = line.terminated ? lf + 1 : text.size();
  if (line.end > pos && text[line.end - 1] == '\r') --line.end;
  return line;
}

enum class LineKind { kOther, kSection, kKey };

struct LineInfo {
  LineKind kind = LineKind::kOther;
  std::string_view name;   // section or key name, trimmed
  std::size_t equals = 0;  // offset of the first "=" in a key line
};

LineInfo Classify(std::string_view content) {
  LineInfo info;
  const std::string_view lead = TrimLeft(content);
  if (lead.empty() || lead[0] == ';' || lead[0] == '#') return info;
  if (lead[0] == '[') {
    const std::size_t close = lead.find(']');
    if (close != kNpos) {
      info.kind = LineKind::kSection;
      info.name = Trim(lead.substr(1, close - 1));
    }
    return info;
  }
  const std::size_t equals = content.find('=');
  if (equals == kNpos) return info;
  info.kind = LineKind::kKey;
  info.name = Trim(content.substr(0, equals));
  info.equals = equals;
  return info;
}

// Where a key is, or where it would go.
struct Location {
  bool sectionFound = false;
  bool keyFound = false;
  Line keyLine;
  std::size_t equals = 0;  // offset of "=" within the key line
  Line lastNonBlank;       // the section's last non-blank line (its header at least)
};

// One pass over the file: each line is looked at once, so the cost is linear in its size.
Location Locate(std::string_view text, std::string_view section, std::string_view key) {
  Location where;
  bool inSection = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const Line line = LineAt(text, pos);
    const std::string_view content = text.substr(line.begin, line.end - line.begin);
    const LineInfo info = Classify(content);
    if (info.kind == LineKind::kSection) {
      if (inSection) break;  // only the first matching section counts
      if (SameName(info.name, section)) {
        inSection = true;
        where.sectionFound = true;
        where.lastNonBlank = line;
      }
    } else if (inSection) {
      if (!Trim(content).empty()) where.lastNonBlank = line;
      if (info.kind == LineKind::kKey && SameName(info.name, key)) {
        where.keyFound = true;
        where.keyLine = line;
        where.equals = info.equals;
        break;
      }
    }
    pos = line.next;
  }
  return where;
}

// Reads the whole file; false when it cannot be opened or read (a directory, no permission).
// A file whose permission bits let nobody read it counts as unreadable even for root, so that
// the program behaves the same for every user.
bool ReadWholeFile(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  int refused = 0;
  if (::fstat(fd, &info) != 0) {
    refused = errno;
  } else if (!S_ISREG(info.st_mode)) {
    refused = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  } else if ((info.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) == 0) {
    refused = EACCES;
  }
  if (refused != 0) {
    ::close(fd);
    return Fail(refused);
  }
  text.clear();
  text.reserve(static_cast<std::size_t>(info.st_size));
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const TKeepErrno keep;
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

std::uint32_t CopyOut(std::string_view text, char* buffer, std::uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  const std::size_t count = text.size() < size - 1u ? text.size() : size - 1u;
  if (count > 0) std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
  return static_cast<std::uint32_t>(count);
}

// The line end that new lines get: the file's first one, LF for a file without any.
std::string_view FileLineEnd(std::string_view text) {
  const std::size_t lf = text.find('\n');
  if (lf != kNpos && lf > 0 && text[lf - 1] == '\r') return "\r\n";
  return "\n";
}

// Completes a last line that has no line end, so that a line can follow it.
void EndLastLine(std::string& out, std::string_view lineEnd) {
  if (out.empty() || out.back() == '\n') return;
  if (out.back() == '\r' && lineEnd == "\r\n") {
    out += '\n';
  } else {
    out += lineEnd;
  }
}

// The file's new contents with `key` set to `value`.
std::string WithValue(std::string_view text, std::string_view section, std::string_view key,
                      std::string_view value) {
  const Location where = Locate(text, Trim(section), Trim(key));
  std::string out;
  out.reserve(text.size() + section.size() + key.size() + value.size() + 8);
  if (where.keyFound) {
    // Everything up to the "=" stays, and so do the blanks that led up to the old value; the
    // old value with its trailing blanks is replaced; the line end stays.
    const Line& line = where.keyLine;
    std::size_t valueStart = line.begin + where.equals + 1;
    const std::string_view old = text.substr(valueStart, line.end - valueStart);
    const std::string_view oldLead = TrimLeft(old);
    if (!Trim(oldLead).empty()) valueStart += old.size() - oldLead.size();
    out.append(text.substr(0, valueStart));
    out.append(value);
    out.append(text.substr(line.end));
    return out;
  }
  if (where.sectionFound) {
    const Line& anchor = where.lastNonBlank;
    const std::string_view lineEnd =
        anchor.terminated ? text.substr(anchor.end, anchor.next - anchor.end) : FileLineEnd(text);
    out.append(text.substr(0, anchor.next));
    if (!anchor.terminated) EndLastLine(out, lineEnd);
    out.append(key).append("=").append(value).append(lineEnd);
    out.append(text.substr(anchor.next));
    return out;
  }
  const std::string_view lineEnd = FileLineEnd(text);
  out.append(text);
  EndLastLine(out, lineEnd);
  out.append("[").append(section).append("]").append(lineEnd);
  out.append(key).append("=").append(value).append(lineEnd);
  return out;
}

// Names and values that would read back differently or change the file's structure.
bool Writable(std::string_view section, std::string_view key, std::string_view value) {
  constexpr std::string_view kBreaks = "\r\n";
  if (section.find_first_of(kBreaks) != kNpos || section.find(']') != kNpos) return false;
  if (key.find_first_of(kBreaks) != kNpos || key.find('=') != kNpos) return false;
  const std::string_view keyLead = TrimLeft(key);
  if (!keyLead.empty() && (keyLead[0] == ';' || keyLead[0] == '#' || keyLead[0] == '[')) {
    return false;
  }
  return value.find_first_of(kBreaks) == kNpos;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links to the file that is to be replaced (which need not exist yet), so
// that a link stays a link. False for a loop of links.
bool ResolveLinks(const std::string& path, std::string& target) {
  target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
    std::vector<char> link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) >= link.size()) return Fail(ENAMETOOLONG);
    const std::string to(link.data(), static_cast<std::size_t>(length));
    target = (!to.empty() && to[0] == '/') ? to : DirectoryOf(target) + "/" + to;
  }
  return Fail(ELOOP);
}

// Permission bits that let nobody write mean "read-only" even for a user (root) whom the
// system would let through: the file or directory stays as the user made it.
bool MayWrite(const std::string& path, const struct stat& info) {
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return Fail(EACCES);
  return ::access(path.c_str(), W_OK) == 0;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    if (put == 0) return Fail(ENOSPC);  // nothing more fits
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

mode_t NewFileMode() {
  // The process mask can only be read by setting it; settings are written on the GUI thread,
  // and no other thread creates files.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Our temporary files beside `target`: "." + its name (at most 200 bytes of it) + "." and six
// characters. The prefix up to and including the last dot.
std::string TempPrefix(const std::string& target) {
  // Built up piece by piece: GCC 12 warns falsely (-Wrestrict) about "." + a temporary string.
  std::string prefix = ".";
  prefix += BaseNameOf(target).substr(0, 200);
  prefix += ".";
  return prefix;
}

// How old a temporary file of ours must be before a write takes it for one left by a write
// that was killed, rather than one that another writer of the same file has under way.
constexpr time_t kStaleTempSeconds = 30;

// Removes the temporary files that writes of this file left when they were killed before their
// rename (a write through an unnamed file leaves one only when killed between its two last
// steps; a file system without unnamed files, for the whole write).
void RemoveStaleTemps(const std::string& directory, const std::string& prefix) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool suffixOk = true;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
      const char c = name[i];
      suffixOk =
          suffixOk && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    }
    if (!suffixOk) continue;
    const std::string path = directory + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (info.st_uid != ::geteuid() || now - info.st_mtime < kStaleTempSeconds) continue;
    (void)::unlink(path.c_str());
  }
  ::closedir(dir);
}

// Gives the written file its owner and mode: the replaced file's (`old`), or a new file's.
bool SetOwnerAndMode(int fd, const struct stat* old) {
  if (old != nullptr) {
    // Root rewriting a user's file gives it back to the user; ownership before mode, since a
    // change of owner clears the set-id bits.
    if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) {
      (void)::fchown(fd, old->st_uid, old->st_gid);
    }
    return ::fchmod(fd, old->st_mode & 07777) == 0;
  }
  return ::fchmod(fd, NewFileMode()) == 0;
}

// Gives an unnamed file (O_TMPFILE) a name of the temporary form beside `target`; false when
// none could be given.
bool NameUnnamed(int fd, const std::string& directory, const std::string& prefix,
                 std::string& temp) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::uint64_t seed = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                       static_cast<std::uint64_t>(::time(nullptr));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      name += kChars[(seed >> 33) % (sizeof kChars - 1)];
    }
    temp = directory + "/" + name;
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return Fail(EEXIST);
}

// Writes `data` to a temporary file beside `target`, flushes it to disk and renames it over
// `target`, so that a crash leaves either the old file or the new one. `old` is the replaced
// file's status, null for a new file. Where the file system has unnamed files, the data go to
// one, which gets its temporary name only once written and flushed: a write killed before then
// leaves nothing behind. Temporary files that killed writes left are removed.
bool ReplaceFile(const std::string& target, std::string_view data, const struct stat* old) {
  const std::string directory = DirectoryOf(target);
  const std::string prefix = TempPrefix(target);
  RemoveStaleTemps(directory, prefix);
  std::string temp;
  bool named = false;
  if (const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); fd >= 0) {
    const bool written = SetOwnerAndMode(fd, old) && WriteAll(fd, data) && ::fsync(fd) == 0;
    named = written && NameUnnamed(fd, directory, prefix, temp);
    if (!written) {
      const TKeepErrno keep;
      ::close(fd);
      return false;
    }
    if (named && ::close(fd) != 0) {
      const TKeepErrno keep;
      ::unlink(temp.c_str());
      return false;
    }
    if (!named) ::close(fd);
    // Not named (no /proc to name it through): written again the plain way below.
  }
  if (!named) {
    // No unnamed files here (an older kernel, a file system without them).
    temp = directory + "/" + prefix + "XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = SetOwnerAndMode(fd, old) && WriteAll(fd, data) && ::fsync(fd) == 0;
    const int writeError = errno;
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed) {
      // The write's reason when it failed, else the close's.
      const int reason = ok ? errno : writeError;
      ::unlink(temp.c_str());
      return Fail(reason);
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const TKeepErrno keep;
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace

namespace {

std::uint32_t ReadValue(const char* section, const char* key, const char* deflt, char* buffer,
                        std::uint32_t size, const char* fileName) {
  if (buffer == nullptr || size == 0) return 0;
  const std::string_view fallback = deflt != nullptr ? deflt : "";
  if (section == nullptr || key == nullptr || fileName == nullptr) {
    return CopyOut(fallback, buffer, size);
  }
  std::string text;
  if (!ReadWholeFile(fileName, text)) return CopyOut(fallback, buffer, size);
  const Location where = Locate(text, Trim(section), Trim(key));
  if (!where.keyFound) return CopyOut(fallback, buffer, size);
  const Line& line = where.keyLine;
  const std::size_t valueStart = line.begin + where.equals + 1;
  return CopyOut(Trim(std::string_view(text).substr(valueStart, line.end - valueStart)), buffer,
                 size);
}

// Applies the entries to the file in one replace; see WritePrivateProfileStrings.
bool WriteValues(const std::vector<TProfileEntry>& entries, const char* fileName) {
  if (fileName == nullptr || *fileName == '\0') return Fail(ENOENT);
  for (const TProfileEntry& entry : entries) {
    if (!Writable(entry.section, entry.key, entry.value)) return Fail(EINVAL);
  }

  std::string target;
  if (!ResolveLinks(fileName, target)) return false;

  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return false;
  std::string text;
  if (exists) {
    if (!S_ISREG(old.st_mode)) return Fail(S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
    if (!MayWrite(target, old) || !ReadWholeFile(target, text)) return false;
  }

  const std::string directory = DirectoryOf(target);
  struct stat dirInfo {};
  if (::stat(directory.c_str(), &dirInfo) != 0) return false;
  if (!S_ISDIR(dirInfo.st_mode)) return Fail(ENOTDIR);
  if (!MayWrite(directory, dirInfo) || ::access(directory.c_str(), X_OK) != 0) return false;

  std::string updated = text;
  for (const TProfileEntry& entry : entries) {
    updated = WithValue(updated, entry.section, entry.key, entry.value);
  }
  if (exists && updated == text) return true;  // nothing to change, nothing to risk
  return ReplaceFile(target, updated, exists ? &old : nullptr);
}

}  // namespace

// Memory for a huge file is the one thing that can throw below; the settings then read as
// missing, and a write fails and leaves the file as it was.
std::uint32_t GetPrivateProfileStringA(const char* section, const char* key, const char* deflt,
                                       char* buffer, std::uint32_t size, const char* fileName) {
  try {
    return ReadValue(section, key, deflt, buffer, size, fileName);
  } catch (...) {
    return CopyOut(deflt != nullptr ? deflt : "", buffer, size);
  }
}

bool WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* fileName) {
  if (section == nullptr || key == nullptr || value == nullptr) return Fail(EINVAL);
  try {
    return WriteValues({{section, key, value}}, fileName);
  } catch (...) {
    return Fail(ENOMEM);
  }
}

bool WritePrivateProfileStrings(const std::vector<TProfileEntry>& entries, const char* fileName) {
  try {
    return WriteValues(entries, fileName);
  } catch (...) {
    return Fail(ENOMEM);
  }
}

}  // namespace plat
