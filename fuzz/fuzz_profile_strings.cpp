// SPDX-License-Identifier: GPL-2.0-or-later
// The profile strings on a file of random contents: reads and writes of random section, key
// and value names in any order. Checked after each write: it either returned false and the
// file is byte-for-byte as before, or it changed only the line it targeted (or added the key,
// with its section when new, completing an unterminated last line first) and a read returns
// the value, without surrounding blanks and cut to the buffer. A batch write gives the same
// file as its entries written one by one. Read buffers are allocated at exactly their size, so
// ASan stops a write past one.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ProfileStrings.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "profile strings: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// A directory of our own, on tmpfs when there is one: each write syncs the file to disk.
const std::string& WorkDir() {
  static const std::string dir = [] {
    std::string pattern =
        (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/fuzz-ini-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
    return pattern;
  }();
  static const bool removedAtExit = std::atexit([] {
                                      std::error_code ignored;
                                      std::filesystem::remove_all(WorkDir(), ignored);
                                    }) == 0;
  (void)removedAtExit;
  return dir;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    const std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

std::string Trimmed(const std::string& s) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The file changed only where a write of key=value may change it.
void CheckOnlyTargetChanged(const std::string& before, const std::string& after,
                            const std::string& key, const std::string& value) {
  const std::vector<std::string> b = Lines(before);
  const std::vector<std::string> a = Lines(after);
  std::size_t p = 0;
  while (p < b.size() && p < a.size() && b[p] == a[p]) ++p;
  std::size_t s = 0;
  while (s < b.size() - p && s < a.size() - p && b[b.size() - 1 - s] == a[a.size() - 1 - s]) ++s;
  const std::vector<std::string> mb(b.begin() + p, b.end() - s);
  const std::vector<std::string> ma(a.begin() + p, a.end() - s);
  if (mb.empty() && ma.empty()) return;
  if (mb.size() == 1 && ma.size() == 1 && mb[0].find('=') != std::string::npos) {
    // The key's line: everything up to its "=" stays.
    const std::size_t equals = mb[0].find('=');
    Check(a[p].compare(0, equals + 1, mb[0], 0, equals + 1) == 0, "the key's name changed");
    const std::size_t lineEnd = mb[0].size() - (mb[0].back() == '\n' ? 1 : 0);
    Check(ma[0].size() >= mb[0].size() - lineEnd &&
              ma[0].compare(ma[0].size() - (mb[0].size() - lineEnd), std::string::npos, mb[0],
                            lineEnd, std::string::npos) == 0,
          "the key line's end changed");
    return;
  }
  std::size_t inserted = 0;
  if (mb.size() == 1) {
    // An unterminated last line gets its line end, and the new lines follow it.
    Check(p + 1 == b.size() && b.back().back() != '\n', "a line other than the target changed");
    Check(StartsWith(ma[0], mb[0]) &&
              (ma[0].substr(mb[0].size()) == "\n" || ma[0].substr(mb[0].size()) == "\r\n"),
          "the last line changed beyond its line end");
    inserted = 1;
  } else {
    Check(mb.empty(), "lines other than the target changed");
  }
  const std::size_t added = ma.size() - inserted;
  Check(added == 1 || added == 2, "not one key line or a section with its key added");
  Check(StartsWith(ma.back(), key + "=" + value), "the added key line");
  if (added == 2) Check(StartsWith(ma[inserted], "["), "the added section line");
}

void CheckRead(const std::string& section, const std::string& key, const std::string& expected,
               std::uint32_t size, const std::string& file) {
  std::unique_ptr<char[]> buffer(size > 0 ? new char[size] : nullptr);
  const std::uint32_t got = plat::GetPrivateProfileStringA(section.c_str(), key.c_str(), "\x01",
                                                           buffer.get(), size, file.c_str());
  if (size == 0) {
    Check(got == 0, "a read into no buffer copied");
    return;
  }
  const std::size_t want = expected.size() < size - 1 ? expected.size() : size - 1;
  Check(got == want, "a read after a write gave another length");
  Check(std::memcmp(buffer.get(), expected.data(), got) == 0 && buffer[got] == '\0',
        "a read after a write gave other text");
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(std::size_t n) {
    n = std::min(n, size_ - at_);
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }
  // A name or value: mostly from a small set that collides on purpose (case, blanks,
  // brackets, comment starts, line breaks), else raw bytes.
  std::string Name() {
    static const char* const kNames[] = {
        "S",  "s",   " S ", "NOTE", "[x",    "a]", "k",   "K", " k\t", "",   ";c",
        "#c", "x=y", "v\r", "v\nw", "PITCH", "64", " 1 ", "=", "[S]",  "\t", "a b"};
    const std::uint8_t pick = Byte();
    std::string name =
        pick < 0xC0 ? kNames[pick % (sizeof kNames / sizeof kNames[0])] : Bytes(pick & 0x1F);
    name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
    return name;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

// Input: the file's length (two bytes, up to 4095) and contents, then operations.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::size_t length = (in.Byte() | (std::size_t{in.Byte()} << 8)) & 0xFFF;
  const std::string file = WorkDir() + "/tonvik.ini";
  const std::string copy = WorkDir() + "/copy.ini";
  WriteFile(file, in.Bytes(length));
  for (int ops = 0; in.More() && ops < 32; ++ops) {
    const std::uint8_t op = in.Byte();
    switch (op % 3) {
      case 0: {  // a read of anything: the count fits the buffer, the text ends with NUL
        const std::string section = in.Name();
        const std::string key = in.Name();
        const std::uint32_t bufferSize = in.Byte() % 24;
        std::unique_ptr<char[]> buffer(bufferSize > 0 ? new char[bufferSize] : nullptr);
        const std::uint32_t got = plat::GetPrivateProfileStringA(
            section.c_str(), key.c_str(), "default", buffer.get(), bufferSize, file.c_str());
        Check(bufferSize == 0 ? got == 0 : got < bufferSize && buffer[got] == '\0',
              "a read's count or end");
        break;
      }
      case 1: {
        const std::string section = in.Name();
        const std::string key = in.Name();
        const std::string value = in.Name();
        const std::string before = ReadFile(file);
        const bool ok = plat::WritePrivateProfileStringA(section.c_str(), key.c_str(),
                                                         value.c_str(), file.c_str());
        const std::string after = ReadFile(file);
        if (!ok) {
          Check(after == before, "a refused write changed the file");
          break;
        }
        CheckOnlyTargetChanged(before, after, key, value);
        CheckRead(section, key, Trimmed(value), 64, file);
        CheckRead(section, key, Trimmed(value), in.Byte() % 8, file);
        break;
      }
      default: {  // a batch: the same file as the entries one by one, or nothing changed
        std::vector<plat::TProfileEntry> entries(in.Byte() % 4);
        for (plat::TProfileEntry& entry : entries) {
          entry.section = in.Name();
          entry.key = in.Name();
          entry.value = in.Name();
        }
        const std::string before = ReadFile(file);
        const bool ok = plat::WritePrivateProfileStrings(entries, file.c_str());
        if (!ok) {
          Check(ReadFile(file) == before, "a refused batch changed the file");
          break;
        }
        WriteFile(copy, before);
        for (const plat::TProfileEntry& entry : entries) {
          Check(plat::WritePrivateProfileStringA(entry.section.c_str(), entry.key.c_str(),
                                                 entry.value.c_str(), copy.c_str()),
                "a batch wrote an entry that alone is refused");
        }
        Check(ReadFile(copy) == ReadFile(file), "a batch differs from its entries one by one");
        break;
      }
    }
  }
  return 0;
}
