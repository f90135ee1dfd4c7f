// SPDX-License-Identifier: GPL-2.0-or-later
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

#include "TempDir.h"
#include "platform/ProfileStrings.h"
#include "platform/SysUtils.h"

namespace {

// Checks number parsing, the file existence test and the working directory, then the path from a
// settings file through a small buffer into the parser. The parsing test needs no files; the
// others use a temporary directory made afresh for each test. In the table, leading blanks, one
// sign and a hex prefix are accepted in that order, while trailing characters, a second sign or
// prefix, and values outside 32 signed bits give the fallback.
TEST(SysUtilsTest, StrToIntDefParsesDecimalAndHexOrGivesTheFallback) {
  // No case has this as its parsed value, so getting it back can only mean that the text was
  // refused.
  constexpr std::int32_t kFallback = -777;
  struct Case {
    std::string text;
    std::int32_t expected;
  };
  // The range is checked with the sign applied: $80000000 is 2147483648 and too large, yet
  // -$80000000 is exactly INT32_MIN. The last text is given its length of 4 so that the zero byte
  // inside it is kept, and its literal is split so that the 3 is not read as part of the octal
  // escape.
  const Case cases[] = {
      {"090", 90},
      {" 42", 42},
      {"\t 7", 7},
      {"+5", 5},
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"$4D", 77},
      {"$4d", 77},
      {"0x28", 40},
      {"0X1f", 31},
      {"-$10", -16},
      {"-0x10", -16},
      {"$7FFFFFFF", INT32_MAX},
      {"-$80000000", INT32_MIN},
      {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"00000000000000000000000000000000000090", 90},
      {"abc", kFallback},
      {"12abc", kFallback},
      {"12 ", kFallback},
      {"1 2", kFallback},
      {"2147483648", kFallback},
      {"-2147483649", kFallback},
      {"99999999999999999999999999999", kFallback},
      {"$FFFFFFFF", kFallback},
      {"$80000000", kFallback},
      {"", kFallback},
      {"  ", kFallback},
      {"0x", kFallback},
      {"$", kFallback},
      {"-", kFallback},
      {"+-5", kFallback},
      {"- 5", kFallback},
      {"$-5", kFallback},
      {"0x$5", kFallback},
      {"$0x5", kFallback},
      {"$G", kFallback},
      {"1e3", kFallback},
      {"12.0", kFallback},
      {std::string("12\0"
                   "3",
                   4),
       kFallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(plat::StrToIntDef(c.text, kFallback), c.expected);
  }
}

class SysUtilsFileTest : public TempDirTest {};

TEST_F(SysUtilsFileTest, FileExistsOnlyForRegularFiles) {
  WriteFile(Path("file.ini"), "x");
  ASSERT_EQ(::mkdir(Path("tonvik.ini").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("file.ini", Path("to-file").c_str()), 0);
  ASSERT_EQ(::symlink("tonvik.ini", Path("to-dir").c_str()), 0);
  // The target is never created, so the link itself exists but leads to nothing.
  ASSERT_EQ(::symlink("gone.ini", Path("dangling").c_str()), 0);
  WriteFile(Path("empty.ini"), "");
  struct Case {
    const char* name;
    bool expected;
  };
  // Links are judged by what they lead to. The last name uses a regular file as if it were a
  // directory, so the lookup itself fails.
  const Case cases[] = {
      {"file.ini", true}, {"empty.ini", true}, {"to-file", true},  {"tonvik.ini", false},
      {"to-dir", false},  {"dangling", false}, {"missing", false}, {"file.ini/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plat::FileExists(Path(c.name)), c.expected);
  }
  EXPECT_FALSE(plat::FileExists(""));
}

TEST_F(SysUtilsFileTest, CurrentDirIsTheWorkingDirectoryWithoutSeparator) {
  const std::string before = plat::GetCurrentDir();
  ASSERT_FALSE(before.empty());
  // The temporary directory's path may itself pass through a symbolic link, so it is resolved
  // before being compared with the reported directory.
  char* real = ::realpath(dir_.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string expected(real);
  ::free(real);

  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  const std::string inside = plat::GetCurrentDir();
  ASSERT_EQ(::chdir("/"), 0);
  const std::string atRoot = plat::GetCurrentDir();
  // The working directory belongs to the whole process, so it is put back before the results are
  // compared.
  ASSERT_EQ(::chdir(before.c_str()), 0);

  EXPECT_EQ(inside, expected);
  EXPECT_NE(inside.back(), '/');
  EXPECT_EQ(atRoot, "/");
  EXPECT_EQ(plat::GetCurrentDir(), before);
}

// The settings file's values are read through a 20-character buffer and then parsed; a
// longer value is cut to its first 19 characters before parsing.
TEST_F(SysUtilsFileTest, ValueCutByTheReadBufferIsParsedAsCut) {
  const std::string file = Path("tonvik.ini");
  WriteFile(file, "[POSITION]\nPOS_LEFT=00000000000000000090\nPOS_TOP=$1F\n");
  char buffer[20];
  ASSERT_EQ(plat::GetPrivateProfileStringA("POSITION", "POS_LEFT", "090", buffer, sizeof buffer,
                                           file.c_str()),
            19u);
  EXPECT_STREQ(buffer, "0000000000000000009");
  // The cut loses the final 0, so the 90 in the file is read as 9; the fallback of 90 would show
  // if parsing had failed.
  EXPECT_EQ(plat::StrToIntDef(buffer, 90), 9);

  ASSERT_EQ(plat::GetPrivateProfileStringA("POSITION", "POS_TOP", "030", buffer, sizeof buffer,
                                           file.c_str()),
            3u);
  // Hex 1F is 16 + 15 = 31, one away from the fallback, so the two cannot be confused.
  EXPECT_EQ(plat::StrToIntDef(buffer, 30), 31);
}

}  // namespace
