// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/ProfileStrings.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "TempDir.h"

namespace {

using namespace std::string_literals;

// Checks reading and writing single values in INI files, and writing several values in one go. The
// helpers wrap the C-style calls: Read also checks that nothing is written past the buffer, and
// Entries lists a directory so that a leftover temporary file is noticed. Most tests are tables of
// file content, request and exact bytes expected afterwards. Writes replace the file by a new one,
// so many tests look at what must survive that: permission bits, owner, symbolic links and, after
// a failure, the old content. Each test works in its own fixture's directory.
struct ReadResult {
  std::uint32_t count;
  std::string text;
};

// Calls with a buffer one byte larger than the size it passes on. The extra '#' at the end must
// still be there afterwards, or the call wrote past its room. The size must be at least 1, since
// the check for the NUL needs one to be written.
ReadResult Read(const std::string& file, const char* section, const char* key,
                const char* deflt = "dflt", std::uint32_t size = 20) {
  std::vector<char> buffer(size + 1, '#');
  const std::uint32_t count =
      plat::GetPrivateProfileStringA(section, key, deflt, buffer.data(), size, file.c_str());
  // The text is exactly `count` characters followed by the terminating NUL.
  EXPECT_EQ(buffer[count], '\0');
  EXPECT_EQ(buffer[size], '#') << "written past the buffer";
  // Built from the count, not up to the first NUL, so that NUL bytes inside a value are kept and
  // can be compared.
  return {count, std::string(buffer.data(), count)};
}

bool Write(const std::string& file, const char* section, const char* key, const char* value) {
  return plat::WritePrivateProfileStringA(section, key, value, file.c_str());
}

// Sorted because a directory is listed in no fixed order, and the tests compare the whole list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ProfileStringsTest : public TempDirTest {
 protected:
  // Only names the path; the file exists once a test writes it.
  std::string File() const { return Path("tonvik.ini"); }
};

// Each row gives a file, a request and the exact count and text. Names match without regard to
// case or surrounding blanks, and the search stops at the first section of that name: a key that
// stands only in a repeated section gives the default.
TEST_F(ProfileStringsTest, ReadFindsTheFirstMatchOrGivesTheDefault) {
  struct Case {
    const char* name;
    bool fileThere;
    std::string content;
    const char* section;
    const char* key;
    std::uint32_t size;
    std::uint32_t count;
    std::string text;
  };
  // The count leaves out the NUL, so a size of 20 gives at most 19 characters: the 25-digit value
  // is cut to 19, and the 19-digit one fits whole. The default is cut in the same way, "dflt" with
  // size 3 giving "df".
  const Case cases[] = {
      {"missing file", false, "", "NOTE", "PITCH", 20, 4, "dflt"},
      {"missing section", true, "[SIZE]\nPITCH=70\n", "NOTE", "PITCH", 20, 4, "dflt"},
      {"missing key", true, "[NOTE]\nBANK=3\n", "NOTE", "PITCH", 20, 4, "dflt"},
      {"empty file", true, "", "NOTE", "PITCH", 20, 4, "dflt"},
      {"case and blanks", true, "[note]\n pitch = 70 \n", "NOTE", "PITCH", 20, 2, "70"},
      {"blanks in header and asked names", true, "[ Note ]\n\tPitch\t=\t70\n", " note ", "PITCH ",
       20, 2, "70"},
      {"CRLF lines", true, "[NOTE]\r\nPITCH=70\r\nBANK=2\r\n", "NOTE", "PITCH", 20, 2, "70"},
      {"CRLF value with trailing blanks", true, "[NOTE]\r\nPITCH=70  \r\n", "NOTE", "PITCH", 20, 2,
       "70"},
      {"last line without line end", true, "[NOTE]\nPITCH=70", "NOTE", "PITCH", 20, 2, "70"},
      {"repeated key: first wins", true, "[NOTE]\nPITCH=1\nPITCH=2\n", "NOTE", "PITCH", 20, 1, "1"},
      {"repeated section: first wins", true, "[NOTE]\nPITCH=1\n[MIDI]\n[NOTE]\nPITCH=2\n", "NOTE",
       "PITCH", 20, 1, "1"},
      {"key only in a repeated section is not seen", true, "[NOTE]\nPITCH=1\n[NOTE]\nBANK=2\n",
       "NOTE", "BANK", 20, 4, "dflt"},
      {"key of another section", true, "[MIDI]\nPITCH=9\n[NOTE]\nBANK=1\n", "NOTE", "PITCH", 20, 4,
       "dflt"},
      {"key before any section", true, "PITCH=9\n[NOTE]\n", "NOTE", "PITCH", 20, 4, "dflt"},
      {"comment lines are not keys", true, "[NOTE]\n;PITCH=1\n  # PITCH=2\nPITCH=3\n", "NOTE",
       "PITCH", 20, 1, "3"},
      {"only blanks as value", true, "[NOTE]\nPITCH=   \n", "NOTE", "PITCH", 20, 0, ""},
      {"empty value", true, "[NOTE]\nPITCH=\n", "NOTE", "PITCH", 20, 0, ""},
      {"value up to the first equals sign", true, "[NOTE]\nPITCH = a=b \n", "NOTE", "PITCH", 20, 3,
       "a=b"},
      {"value cut to the buffer", true, "[NOTE]\nPITCH=1234567890123456789012345\n", "NOTE",
       "PITCH", 20, 19, "1234567890123456789"},
      {"value that just fits", true, "[NOTE]\nPITCH=1234567890123456789\n", "NOTE", "PITCH", 20, 19,
       "1234567890123456789"},
      {"buffer of one", true, "[NOTE]\nPITCH=70\n", "NOTE", "PITCH", 1, 0, ""},
      {"default cut to the buffer", true, "", "NOTE", "PITCH", 3, 2, "df"},
      {"line without equals sign", true, "[NOTE]\nPITCH\nPITCH 70\n", "NOTE", "PITCH", 20, 4,
       "dflt"},
      {"header without closing bracket", true, "[NOTE\nPITCH=70\n", "NOTE", "PITCH", 20, 4, "dflt"},
      {"NUL bytes in the value", true, "[NOTE]\nPITCH=7\0 8\n"s, "NOTE", "PITCH", 20, 4, "7\0 8"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the row before must go, or the "missing file" row would read it.
    std::filesystem::remove(File());
    if (c.fileThere) WriteFile(File(), c.content);
    const ReadResult got = Read(File(), c.section, c.key, "dflt", c.size);
    EXPECT_EQ(got.count, c.count);
    EXPECT_EQ(got.text, c.text);
  }
}

TEST_F(ProfileStringsTest, ReadWithoutRoomOrFromAnUnreadableFile) {
  WriteFile(File(), "[NOTE]\nPITCH=70\n");
  char buffer[4] = {'x', 'y', 'z', 'w'};
  EXPECT_EQ(plat::GetPrivateProfileStringA("NOTE", "PITCH", "d", buffer, 0, File().c_str()), 0u);
  EXPECT_EQ(buffer[0], 'x') << "size 0 copies nothing";
  // A null buffer is answered with 0 even though a size of 20 is claimed.
  EXPECT_EQ(plat::GetPrivateProfileStringA("NOTE", "PITCH", "d", nullptr, 20, File().c_str()), 0u);

  ASSERT_EQ(::mkdir(Path("dir.ini").c_str(), 0755), 0);
  EXPECT_EQ(Read(Path("dir.ini"), "NOTE", "PITCH").text, "dflt") << "a directory is no file";
  // The default matters only when nothing is found, so a null one does not disturb a key that is
  // there.
  EXPECT_EQ(Read(File(), "NOTE", "PITCH", nullptr).text, "70");
  EXPECT_EQ(Read(File(), "NOTE", "BANK", nullptr).count, 0u) << "null default reads as empty";
}

// One value changes, or one line is added; every other byte stays as it was.
TEST_F(ProfileStringsTest, WriteChangesOnlyTheOneKey) {
  // Built to catch edits in the wrong place: two sections match NOTE, the first of them holds the
  // key twice, one line has no equals sign, and the last line has no line end.
  const std::string original =
      "; settings\r\n"
      "[MIDI]\r\n"
      "INPUT=2\r\n"
      "\r\n"
      "[note]\r\n"
      "  Pitch = 64 \r\n"
      "Pitch=12\r\n"
      "no equals here\r\n"
      "\r\n"
      "[Foreign]\r\n"
      "x=y\r\n"
      "[NOTE]\r\n"
      "PITCH=99\r\n"
      "BANK=5\r\n"
      "; end";
  struct Case {
    const char* name;
    const char* section;
    const char* key;
    const char* value;
    std::string expected;
  };
  // A replaced value keeps the file's own indent and spelling of the key but loses trailing
  // blanks: "  Pitch = 64 " becomes "  Pitch = 70". BANK is added to the first NOTE section
  // although the second has one, because a read looks only in the first. The new line goes before
  // the blank line that separates the sections. For SIZE, the end comment first gets the line end
  // it lacks.
  const Case cases[] = {
      {"value replaced in the first section's first key", "NOTE", "PITCH", "70",
       "; settings\r\n[MIDI]\r\nINPUT=2\r\n\r\n[note]\r\n  Pitch = 70\r\nPitch=12\r\n"
       "no equals here\r\n\r\n[Foreign]\r\nx=y\r\n[NOTE]\r\nPITCH=99\r\nBANK=5\r\n; end"},
      {"new key after the section's last non-blank line", "NOTE", "BANK", "3",
       "; settings\r\n[MIDI]\r\nINPUT=2\r\n\r\n[note]\r\n  Pitch = 64 \r\nPitch=12\r\n"
       "no equals here\r\nBANK=3\r\n\r\n[Foreign]\r\nx=y\r\n[NOTE]\r\nPITCH=99\r\nBANK=5\r\n"
       "; end"},
      {"new key in the first section of the file", "midi", "OUTPUT", "-1",
       "; settings\r\n[MIDI]\r\nINPUT=2\r\nOUTPUT=-1\r\n\r\n[note]\r\n  Pitch = 64 \r\n"
       "Pitch=12\r\nno equals here\r\n\r\n[Foreign]\r\nx=y\r\n[NOTE]\r\nPITCH=99\r\nBANK=5\r\n"
       "; end"},
      {"new section after the end comment", "SIZE", "WIDTH", "820",
       original + "\r\n[SIZE]\r\nWIDTH=820\r\n"},
      {"empty value", "Foreign", "X", "",
       "; settings\r\n[MIDI]\r\nINPUT=2\r\n\r\n[note]\r\n  Pitch = 64 \r\nPitch=12\r\n"
       "no equals here\r\n\r\n[Foreign]\r\nx=\r\n[NOTE]\r\nPITCH=99\r\nBANK=5\r\n; end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the same content, so the rows do not depend on each other.
    WriteFile(File(), original);
    ASSERT_TRUE(Write(File(), c.section, c.key, c.value));
    EXPECT_EQ(ReadFile(File()), c.expected);
    // Reading back with the names as asked, in another case than the file's, must find the value
    // just written.
    EXPECT_EQ(Read(File(), c.section, c.key).text, c.value);
  }
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"tonvik.ini"}) << "no temporary file left";
}

// Covers files that are missing, empty, without a final line end or with odd line ends. An added
// line takes the line end the file already uses, CRLF in a CRLF file and LF otherwise, and an
// unfinished last line is completed before anything follows it.
TEST_F(ProfileStringsTest, WriteIntoFilesOfEveryShape) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    const char* section;
    const char* key;
    const char* value;
    std::string expected;
  };
  // In the row with a lone CR, "k=v\r" is completed to "k=v\r\n" and not given a second line end.
  // A replaced last line stays without a line end, since only its value changes. Text after a
  // header's closing bracket does not stop the section from being found, and it is kept.
  const Case cases[] = {
      {"new file", nullptr, "NOTE", "PITCH", "70", "[NOTE]\nPITCH=70\n"},
      {"empty file", "", "NOTE", "PITCH", "70", "[NOTE]\nPITCH=70\n"},
      {"new section after a last line without line end", "[A]\nk=v", "NOTE", "PITCH", "70",
       "[A]\nk=v\n[NOTE]\nPITCH=70\n"},
      {"new section in a CRLF file", "[A]\r\nk=v\r\n", "NOTE", "PITCH", "70",
       "[A]\r\nk=v\r\n[NOTE]\r\nPITCH=70\r\n"},
      {"new key at the end of a file without final line end", "[NOTE]\nPITCH=1", "NOTE", "BANK",
       "2", "[NOTE]\nPITCH=1\nBANK=2\n"},
      {"new key after a lone header at the end", "[NOTE]", "NOTE", "BANK", "2", "[NOTE]\nBANK=2\n"},
      {"new key before the blank lines of an empty section", "[A]\n\n\n[B]\n", "A", "k", "v",
       "[A]\nk=v\n\n\n[B]\n"},
      {"new key after a lone CR at the end", "[A]\r\nk=v\r", "A", "j", "w",
       "[A]\r\nk=v\r\nj=w\r\n"},
      {"replaced value of a last line without line end", "[A]\nk = 1", "A", "K", "22",
       "[A]\nk = 22"},
      {"replaced value that was only blanks", "[A]\nk=   \n", "A", "k", "5", "[A]\nk=5\n"},
      {"same value: its trailing blanks go", "[A]\nk = 5 \n", "A", "k", "5", "[A]\nk = 5\n"},
      {"header with blanks and trailing text", " [ a ] ; first\nk=1\n", "A", "k", "2",
       " [ a ] ; first\nk=2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null content means no file at all, which differs from an empty one, so the file of the row
    // before is removed first.
    std::filesystem::remove(File());
    if (c.content != nullptr) WriteFile(File(), c.content);
    ASSERT_TRUE(Write(File(), c.section, c.key, c.value));
    EXPECT_EQ(ReadFile(File()), c.expected);
  }
}

TEST_F(ProfileStringsTest, WriteRefusesTextsThatWouldChangeTheStructure) {
  const std::string original = "[NOTE]\nPITCH=1\n";
  WriteFile(File(), original);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // Written out, these would be read back as something else: a line break starts a new line, "]"
  // ends the header early, "=" ends the key early, a leading ";" makes a comment and "[" a header.
  // A null key or value does not delete anything here, as it does in the Windows function of that
  // name; it is refused.
  const Case cases[] = {
      {"NOTE", "PITCH", "1\n[EVIL]"}, {"NOTE", "PITCH", "1\r"}, {"NO\nTE", "PITCH", "1"},
      {"NOTE]", "PITCH", "1"},        {"NOTE", "PI=TCH", "1"},  {"NOTE", "; PITCH", "1"},
      {"NOTE", "[PITCH]", "1"},       {nullptr, "PITCH", "1"},  {"NOTE", nullptr, "1"},
      {"NOTE", "PITCH", nullptr},
  };
  for (const Case& c : cases) {
    // Null texts are replaced for the trace, because building a std::string from a null pointer is
    // undefined.
    SCOPED_TRACE(std::string(c.section ? c.section : "(null)") + "/" + (c.key ? c.key : "(null)") +
                 "=" + (c.value ? c.value : "(null)"));
    EXPECT_FALSE(Write(File(), c.section, c.key, c.value));
    EXPECT_EQ(ReadFile(File()), original);
  }
  EXPECT_FALSE(plat::WritePrivateProfileStringA("NOTE", "PITCH", "1", nullptr));
  EXPECT_FALSE(plat::WritePrivateProfileStringA("NOTE", "PITCH", "1", ""));
}

// Read-only is decided from the permission bits, so the result is the same for root, whom the
// system would let write anyway.
TEST_F(ProfileStringsTest, ReadOnlyFileIsLeftAlone) {
  const std::string original = "[NOTE]\nPITCH=1\n";
  WriteFile(File(), original);
  ASSERT_EQ(::chmod(File().c_str(), 0444), 0);
  EXPECT_FALSE(Write(File(), "NOTE", "PITCH", "2"));
  // Adding a key is refused just as changing one is.
  EXPECT_FALSE(Write(File(), "NOTE", "BANK", "2"));
  EXPECT_EQ(ReadFile(File()), original);
  EXPECT_EQ(Mode(File()), 0444u);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"tonvik.ini"});
}

// Unreadable is likewise decided from the permission bits.
TEST_F(ProfileStringsTest, UnreadableFileIsLeftAloneAndReadsAsMissing) {
  const std::string original = "[NOTE]\nPITCH=1\n";
  WriteFile(File(), original);
  // Mode 0200 allows writing but not reading. A write has to carry over all other lines, so it
  // needs to read the old content as well.
  ASSERT_EQ(::chmod(File().c_str(), 0200), 0);
  EXPECT_EQ(Read(File(), "NOTE", "PITCH").text, "dflt");
  EXPECT_FALSE(Write(File(), "NOTE", "PITCH", "2"));
  EXPECT_EQ(Mode(File()), 0200u);
  // The test itself needs read permission to compare the content.
  ASSERT_EQ(::chmod(File().c_str(), 0600), 0);
  EXPECT_EQ(ReadFile(File()), original);
}

TEST_F(ProfileStringsTest, UnwritableDirectoryLeavesFileAlone) {
  const std::string sub = Path("locked");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  const std::string file = sub + "/tonvik.ini";
  const std::string original = "[NOTE]\nPITCH=1\n";
  WriteFile(file, original);
  // Mode 0555 forbids creating or renaming entries in the directory, while the file inside keeps
  // its own write permission. So the refusal comes from the directory alone.
  ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);

  EXPECT_FALSE(Write(file, "NOTE", "PITCH", "2")) << "the file could only be replaced in place";
  EXPECT_EQ(ReadFile(file), original);
  // A new file needs a new entry in the same directory, so it is refused as well and nothing is
  // left behind.
  EXPECT_FALSE(Write(sub + "/new.ini", "NOTE", "PITCH", "2"));
  EXPECT_FALSE(std::filesystem::exists(sub + "/new.ini"));
  EXPECT_EQ(Entries(sub), std::vector<std::string>{"tonvik.ini"});
}

TEST_F(ProfileStringsTest, WhatIsNoWritableFileGivesFalse) {
  ASSERT_EQ(::mkdir(Path("dir.ini").c_str(), 0755), 0);
  EXPECT_FALSE(Write(Path("dir.ini"), "NOTE", "PITCH", "2"));
  EXPECT_TRUE(std::filesystem::is_directory(Path("dir.ini")));
  EXPECT_FALSE(Write(Path("no/such/dir.ini"), "NOTE", "PITCH", "2"));
  // The two links point at each other, so following them never reaches a file.
  ASSERT_EQ(::symlink("loop2", Path("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", Path("loop2").c_str()), 0);
  EXPECT_FALSE(Write(Path("loop1"), "NOTE", "PITCH", "2"));
}

TEST_F(ProfileStringsTest, SymlinkStaysAndItsTargetIsReplaced) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
  const std::string target = Path("real/settings.ini");
  WriteFile(target, "[NOTE]\nPITCH=1\n");
  // The link's text is relative and is resolved from the directory the link stands in. The second
  // link points at the first, so a write through it has to follow two steps.
  ASSERT_EQ(::symlink("real/settings.ini", File().c_str()), 0);
  ASSERT_EQ(::symlink("tonvik.ini", Path("chain.ini").c_str()), 0);

  ASSERT_TRUE(Write(File(), "NOTE", "PITCH", "2"));
  ASSERT_TRUE(Write(Path("chain.ini"), "NOTE", "BANK", "3"));

  EXPECT_TRUE(std::filesystem::is_symlink(File()));
  EXPECT_EQ(std::filesystem::read_symlink(File()), "real/settings.ini");
  EXPECT_TRUE(std::filesystem::is_symlink(Path("chain.ini")));
  // Both writes, one through a single link and one through the chain, end up in the same file.
  EXPECT_EQ(ReadFile(target), "[NOTE]\nPITCH=2\nBANK=3\n");
  // The temporary file of a replace must not stay beside the target either, which is in another
  // directory than the links.
  EXPECT_EQ(Entries(Path("real")), std::vector<std::string>{"settings.ini"});

  // A link to a file not there yet creates the file it names.
  ASSERT_EQ(::symlink("real/later.ini", Path("later.ini").c_str()), 0);
  ASSERT_TRUE(Write(Path("later.ini"), "A", "k", "v"));
  EXPECT_TRUE(std::filesystem::is_symlink(Path("later.ini")));
  EXPECT_EQ(ReadFile(Path("real/later.ini")), "[A]\nk=v\n");
}

TEST_F(ProfileStringsTest, PermissionBitsSurviveAWrite) {
  WriteFile(File(), "[NOTE]\nPITCH=1\n");
  for (unsigned mode : {0640u, 0600u, 0664u, 0604u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(File().c_str(), mode), 0);
    // The mode serves as the value to write, in decimal, so each round really changes the file:
    // 0640 is written as "416".
    ASSERT_TRUE(Write(File(), "NOTE", "PITCH", std::to_string(mode).c_str()));
    EXPECT_EQ(Mode(File()), mode);
  }
  // The last round used 0604, which is "388" in decimal.
  EXPECT_EQ(Read(File(), "NOTE", "PITCH").text, std::to_string(0604u));

  // A new file gets the usual mode less the process's mask.
  const mode_t oldMask = ::umask(027);
  // The result is kept and the mask put back before anything is asserted, since a failing ASSERT
  // returns at once and would leave the changed mask to later tests.
  const bool created = Write(Path("new.ini"), "A", "k", "v");
  ::umask(oldMask);
  ASSERT_TRUE(created);
  // 0666 without the bits of 027 is 0640.
  EXPECT_EQ(Mode(Path("new.ini")), 0640u);
}

// Root editing a user's settings file (sudo in the user's directory) gives it back to them.
TEST_F(ProfileStringsTest, OwnerSurvivesAWriteByRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  WriteFile(File(), "[NOTE]\nPITCH=1\n");
  // Any owner other than root will do. A replace makes a new file that belongs to root at first,
  // so the old owner and group have to be set on it.
  ASSERT_EQ(::chown(File().c_str(), 65534, 65534), 0);
  ASSERT_TRUE(Write(File(), "NOTE", "PITCH", "2"));
  struct stat info {};
  ASSERT_EQ(::stat(File().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(Read(File(), "NOTE", "PITCH").text, "2");
}

// Long lines, a large file and binary bytes: no crash, and the edit is still exact. A cost
// per line that grew with the file would make these run for hours.
TEST_F(ProfileStringsTest, LongLinesLargeFilesAndBinaryBytes) {
  const std::string longValue(100000, 'v');
  // A line of about 100000 characters without an equals sign stands before the key, so the search
  // has to pass over it and the write has to keep it.
  const std::string longLine = "junk" + std::string(100000, 'j') + "\n";
  WriteFile(File(), "[NOTE]\n" + longLine + "PITCH=1\n");
  ASSERT_TRUE(Write(File(), "NOTE", "PITCH", longValue.c_str()));
  EXPECT_EQ(ReadFile(File()), "[NOTE]\n" + longLine + "PITCH=" + longValue + "\n");
  EXPECT_EQ(Read(File(), "NOTE", "PITCH", "", 200000).text, longValue);
  // The value has 100000 characters, but 20 bytes of room still give 19 and the NUL.
  EXPECT_EQ(Read(File(), "NOTE", "PITCH", "", 20).count, 19u);

  // 10 MB of random bytes (NUL, CR, LF and brackets among them), then the settings.
  std::mt19937 random(12345);
  std::string binary(10u << 20, '\0');
  // The generator has a fixed seed, so the bytes are the same in every run and a failure can be
  // repeated.
  for (char& c : binary) c = static_cast<char>(random() & 0xFF);
  // The line break in front makes the header start a line of its own, whatever the random bytes
  // end with.
  const std::string big = binary + "\n[NOTE]\nPITCH=1\n";
  WriteFile(File(), big);
  ASSERT_TRUE(Write(File(), "NOTE", "PITCH", "2"));
  std::string expected = big;
  // The content ends in "1\n", so the second byte from the end is the value's only digit. All the
  // bytes before it must stay the same.
  expected[expected.size() - 2] = '2';
  EXPECT_EQ(ReadFile(File()), expected);
  ASSERT_TRUE(Write(File(), "SIZE", "WIDTH", "820"));
  EXPECT_EQ(ReadFile(File()), expected + "[SIZE]\nWIDTH=820\n");
  EXPECT_EQ(Read(File(), "NOTE", "PITCH").text, "2");

  // Millions of short lines in one section; the new key goes after the last of them.
  std::string many = "[BIG]\n";
  // Two million lines of four bytes make about 8 MB. They all hold the same key, so a search for
  // another one has to go through them all.
  for (int i = 0; i < 2000000; ++i) many += "a=b\n";
  WriteFile(File(), many);
  ASSERT_TRUE(Write(File(), "big", "c", "d"));
  EXPECT_EQ(ReadFile(File()), many + "c=d\n");
  EXPECT_EQ(Read(File(), "BIG", "C").text, "d");
  // A key that is not there makes the read go to the end of the file before it gives the default.
  EXPECT_EQ(Read(File(), "BIG", "ZZ").text, "dflt");
}

}  // namespace

namespace {

// A batch is the single writes one after the other, in one replace of the file: the same bytes,
// one inode change, nothing of it when one entry cannot be written.
TEST_F(ProfileStringsTest, BatchWriteIsTheSingleWritesInOneReplace) {
  const std::string original =
      "; settings\r\n[NOTE]\r\nPITCH=090\r\nno equals\r\n[Foreign]\r\nx=y\r\n[NOTE]\r\nBANK=5\r\n"
      "; end";
  // The entries for POSITION are not next to each other: the first creates the section and the
  // later one must land in it, not in a second section of that name. PITCH changes from "090" to
  // "90", although the numbers are equal. BANK is added to the first NOTE section and the BANK=5
  // of the second stays.
  const std::vector<plat::TProfileEntry> entries = {
      {"POSITION", "POS_LEFT", "90"}, {"NOTE", "PITCH", "90"}, {"NOTE", "BANK", "0"},
      {"POSITION", "POS_TOP", "30"},  {"MIDI", "INPUT", "-1"},
  };
  WriteFile(File(), original);
  // The result of the single writes is the expected content, so the batch is compared with the
  // other function and not with a text typed in here.
  for (const auto& e : entries) {
    ASSERT_TRUE(Write(File(), e.section.c_str(), e.key.c_str(), e.value.c_str()));
  }
  const std::string oneByOne = ReadFile(File());

  WriteFile(File(), original);
  ASSERT_EQ(::chmod(File().c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(File().c_str(), &before), 0);
  ASSERT_TRUE(plat::WritePrivateProfileStrings(entries, File().c_str()));
  EXPECT_EQ(ReadFile(File()), oneByOne);
  struct stat after {};
  ASSERT_EQ(::stat(File().c_str(), &after), 0);
  // Another inode number shows that a new file took the place of the old one; writing into the old
  // file would have kept its number.
  EXPECT_NE(after.st_ino, before.st_ino) << "not replaced";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"tonvik.ini"}) << "no temporary file left";

  // One entry that would break the file's structure refuses the whole batch.
  WriteFile(File(), original);
  std::vector<plat::TProfileEntry> broken = entries;
  // The bad entry stands last, so all entries before it could be written. The file must still stay
  // as it was.
  broken.push_back({"NOTE", "BAD\nKEY", "1"});
  EXPECT_FALSE(plat::WritePrivateProfileStrings(broken, File().c_str()));
  EXPECT_EQ(ReadFile(File()), original);

  // A read-only file is left alone; through a symbolic link the target is replaced.
  ASSERT_EQ(::chmod(File().c_str(), 0444), 0);
  EXPECT_FALSE(plat::WritePrivateProfileStrings(entries, File().c_str()));
  EXPECT_EQ(ReadFile(File()), original);
  // The write permission has to come back first, or the write through the link would be refused
  // like the one before.
  ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
  ASSERT_EQ(::symlink("tonvik.ini", Path("link.ini").c_str()), 0);
  ASSERT_TRUE(plat::WritePrivateProfileStrings(entries, Path("link.ini").c_str()));
  EXPECT_EQ(ReadFile(File()), oneByOne);
  struct stat link {};
  // lstat looks at the link itself, where stat would follow it to the file.
  ASSERT_EQ(::lstat(Path("link.ini").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
}

// A write that was killed (SIGKILL during a close) could leave its temporary file beside the
// settings file, a full copy, never removed. The next write removes those of ours that are old
// enough not to be another writer's under way, and nothing else.
TEST_F(ProfileStringsTest, TemporaryFilesLeftByKilledWritesGoAtTheNextWrite) {
  WriteFile(File(), "[NOTE]\nPITCH=64\n");
  // Makes a leftover file with cut content. When asked for an old one, it sets the time of last
  // change back five minutes, so the test does not have to wait for the file to age.
  const auto make = [&](const std::string& name, bool old) {
    WriteFile(Path(name), "[NOTE]\nPITCH=6");  // a cut copy, as a killed write leaves it
    if (old) {
      const auto then = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
      std::filesystem::last_write_time(Path(name), then);
    }
  };
  // The form that counts is a dot, the file's name, another dot and six letters or digits. "bak"
  // is too short, and "abc-ef" has the right length but a hyphen in it.
  make(".tonvik.ini.a1B2c3", true);   // left by a killed write
  make(".tonvik.ini.Zz9Yy8", true);   // another
  make(".tonvik.ini.q7R8s9", false);  // another writer's, under way: too young to be stale
  make(".tonvik.ini.bak", true);      // not of our form: a user's
  make(".tonvik.ini.abc-ef", true);   // not of our form either
  make(".other.ini.a1B2c3", true);    // another file's
  make("tonvik.ini.a1B2c3", true);    // no leading dot
  ASSERT_TRUE(Write(File(), "NOTE", "PITCH", "70"));
  // Of the seven files made above only the first two are gone; the other five stay beside the
  // settings file.
  EXPECT_EQ(Entries(dir_),
            (std::vector<std::string>{".other.ini.a1B2c3", ".tonvik.ini.abc-ef", ".tonvik.ini.bak",
                                      ".tonvik.ini.q7R8s9", "tonvik.ini", "tonvik.ini.a1B2c3"}));
  EXPECT_EQ(Read(File(), "NOTE", "PITCH").text, "70");
}

// The caller tells the user why the settings were not saved: after a refused write errno holds
// the reason, also where the clean-up after a failure (closing, removing the temporary file)
// made system calls of its own.
TEST_F(ProfileStringsTest, ARefusedWriteLeavesItsReasonInErrno) {
  const std::string original = "[NOTE]\nPITCH=1\n";
  WriteFile(Path("readonly.ini"), original);
  ASSERT_EQ(::chmod(Path("readonly.ini").c_str(), 0444), 0);
  ASSERT_EQ(::mkdir(Path("locked").c_str(), 0755), 0);
  WriteFile(Path("locked/tonvik.ini"), original);
  ASSERT_EQ(::chmod(Path("locked").c_str(), 0555), 0);
  ASSERT_EQ(::mkdir(Path("dir.ini").c_str(), 0755), 0);
  WriteFile(Path("plain"), original);
  ASSERT_EQ(::symlink("loop2", Path("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", Path("loop2").c_str()), 0);
  struct Case {
    const char* name;
    std::string file;
    const char* key;
    int error;
  };
  // Each row fails for one reason, and errno must name that one. In the last row the settings file
  // does not even exist, since the key is refused for its own sake.
  const Case cases[] = {
      {"read-only file", Path("readonly.ini"), "PITCH", EACCES},
      {"read-only directory, file there", Path("locked/tonvik.ini"), "PITCH", EACCES},
      {"read-only directory, new file", Path("locked/new.ini"), "PITCH", EACCES},
      {"a directory by the name", Path("dir.ini"), "PITCH", EISDIR},
      {"no such directory", Path("no/such.ini"), "PITCH", ENOENT},
      {"a file where the directory would be", Path("plain/tonvik.ini"), "PITCH", ENOTDIR},
      {"a loop of links", Path("loop1"), "PITCH", ELOOP},
      {"a key that breaks the structure", File(), "BAD=KEY", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared in each round, so that the reason left by the row before cannot pass for this one's.
    errno = 0;
    EXPECT_FALSE(plat::WritePrivateProfileStrings({{"NOTE", c.key, "2"}}, c.file.c_str()));
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
  }
  EXPECT_EQ(ReadFile(Path("readonly.ini")), original);
  EXPECT_EQ(ReadFile(Path("locked/tonvik.ini")), original);
}

// A disk that fills up in the middle of the write: the size limit of the process stands in for
// it (the write stops with EFBIG where a full disk gives ENOSPC). The old file stays whole, no
// temporary file is left, and the reason is the write's.
TEST_F(ProfileStringsTest, AWriteThatDoesNotFitLeavesTheOldFileAndSaysWhy) {
  const std::string original = "[NOTE]\nPITCH=1\n";
  WriteFile(File(), original);
  // 65536 bytes of value against a limit of 4096, so the write has to stop partway.
  const std::string huge(1 << 16, 'x');
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Past the limit the kernel sends SIGXFSZ, which would end the test binary.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without special rights.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  errno = 0;
  const bool written = plat::WritePrivateProfileStrings({{"NOTE", "PITCH", huge}}, File().c_str());
  // Copied at once, because the calls that restore the limit and the handler may change errno.
  const int error = errno;
  // The limit holds for the whole process, so it is lifted before anything else is checked; other
  // files the test program writes would hit it too.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, previousHandler);
  EXPECT_FALSE(written);
  EXPECT_EQ(error, EFBIG) << std::strerror(error);
  EXPECT_EQ(ReadFile(File()), original);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"tonvik.ini"}) << "a temporary file was left";
}

}  // namespace
