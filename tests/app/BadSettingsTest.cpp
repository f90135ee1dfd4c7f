// SPDX-License-Identifier: GPL-2.0-or-later
// Settings files that are broken, huge, odd or changed under the running program. Each case
// starts the window on the virtual backend, applies the saved geometry, and closes it: no
// crash, no hang, the values the settings rules give, and the file left as it was wherever
// the program only reads it or may not write it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "StartUpFixture.h"
#include "support/FileBytes.h"

namespace {

namespace fs = std::filesystem;

// Drives one table of cases through a fixed sequence, where each case supplies callbacks for the
// parts that differ. StartWith discards the last window and directory, lets the case fill the new
// settings path, then builds the window, whose construction reads that path. The values are
// checked before the window is shown, since applying the geometry and closing may change them.
// Only after Close is the file on disk compared. Part of the state lives in globals such as
// WindowLeft and DividerCode, so it must be reset between cases.
class BadSettingsTest : public apptest::StartUpTest {
 protected:
  // Like Start, but `prepare` makes whatever stands at tonvik.ini before the window starts.
  void StartWith(const std::function<void(const std::string& path)>& prepare) {
    // The old window goes first, while its directory and the globals it uses still stand. Clearing
    // the messages here makes the later check for errors speak of this case alone.
    form_.reset();
    dir_.reset();
    apptest::ResetGlobals();
    errors_->messages.clear();
    dir_ = std::make_unique<testsupport::StartUpDir>();
    // Must come before the window is built. A failed ASSERT inside `prepare` leaves only that
    // callback, so the start-up below still runs.
    prepare(dir_->SettingsFile());
    form_ = std::make_unique<TForm1>();
    Form1 = form_.get();
    // Stops the tempo timer and takes back the note due about a second after start-up, so that
    // neither acts during a slow case.
    form_->Timer1->SetEnabled(false);
    form_->Core().CancelPendingNote();
  }
};

// Replaces the whole file, byte for byte. The function returns void because ASSERT_TRUE needs
// that; on failure it leaves only this helper, not the test.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A text shorter than the prefix compares unequal and gives false, without an exception.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Bytes of every value but "[" and line ends, so that no section can start: every key reads
// as missing.
std::string Garbage(std::size_t size) {
  // The fixed seed gives the same bytes on every run.
  std::string bytes(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : bytes) {
    // Unsigned arithmetic wraps at 32 bits. The first round gives 3554416254, whose top byte is
    // 0xD3; the top byte is used because the low bits of such a generator repeat after short
    // periods.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
    if (c == '[' || c == '\n' || c == '\r') c = '\0';
  }
  return bytes;
}

// What a file without any of the keys gives: the read defaults, both data inputs off.
void ExpectReadDefaults(TForm1& form) {
  // These differ from the built-in values used when there is no file at all (left 30, width 700,
  // first data input 0), so the two situations can be told apart.
  EXPECT_EQ(WindowLeft, 90);
  EXPECT_EQ(WindowTop, 30);
  EXPECT_EQ(WindowWidth, 820);
  EXPECT_EQ(WindowHeight, 620);
  EXPECT_EQ(form.Pitch->Value(), 64);
  EXPECT_EQ(DataInput1Index, -1);
  EXPECT_EQ(DataInput2Index, -1);
  EXPECT_EQ(DividerCode, 3);
}

TEST_F(BadSettingsTest, EachFileGivesTheRulesValuesAndIsLeftAsItMayBe) {
  AddFormDevices();
  const std::string ports = testsupport::kFormPortSettings;
  const std::string garbage = Garbage(64 * 1024);
  std::string big;
  while (big.size() < 10u * 1024 * 1024) big += "; a comment line that the reader skips\n";
  // The key stands at the very end, so 70 appears only if the reader gets through all the comment
  // lines.
  big += "[NOTE]\nPITCH=70\n";
  const std::string longLine = std::string(100000, 'x') +
                               "\n[NOTE]\nPITCH=" + std::string(100000, '1') + "\nVELOCITY=100" +
                               std::string(100000, ' ') + "\n";
  // Pairs values that just fit 32 bits with values one past. The first kind is accepted, then
  // perhaps clamped by its control; the second falls back to the key's default.
  const std::string limits =
      "[POSITION]\nPOS_LEFT=2147483647\nPOS_TOP=-2147483648\n"
      "[SIZE]\nWIDTH=2147483648\nHEIGHT=-2147483649\n"
      "[NOTE]\nBANK=-2147483648\nPITCH=2147483647\nVELOCITY=-2147483649\nDELAY=-2147483648\n"
      "DIVIDER=2147483648\n"
      "[MIDI]\nINPUT=2147483647\nINPUT1_NOTE=-2147483648\nINPUT2_NOTE=2147483648\n"
      "OUTPUT=-2147483649\n";

  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    std::function<void(TForm1&)> check;
    // Between start-up and close (a file changed while the program runs).
    std::function<void(const std::string& path)> meanwhile;
    // `meanwhile` alone may be null; the loop calls the other callbacks without a test.
    std::function<void(const std::string& path)> afterClose;
  };
  const Case cases[] = {
      {"binary garbage", [&](const std::string& p) { WriteBytes(p, garbage); }, ExpectReadDefaults,
       nullptr,
       [&](const std::string& p) {
         const std::string saved = testsupport::ReadFileBytes(p);
         EXPECT_TRUE(StartsWith(saved, garbage)) << "the garbage is kept, the keys added";
         // The garbage holds no line end, so the added section needs one in front to start on its
         // own line.
         EXPECT_NE(saved.find("\n[NOTE]\nPITCH=64\n"), std::string::npos);
       }},
      {"a 10 MB file", [&](const std::string& p) { WriteBytes(p, big); },
       [](TForm1& f) { EXPECT_EQ(f.Pitch->Value(), 70); }, nullptr,
       [&](const std::string& p) {
         const std::string saved = testsupport::ReadFileBytes(p);
         // The last 16 bytes, the NOTE section with its PITCH line, are left out because the save
         // adds keys there.
         EXPECT_TRUE(StartsWith(saved, big.substr(0, big.size() - 16)));
         EXPECT_NE(saved.find("[NOTE]\nPITCH=70\nBANK=0\n"), std::string::npos);
       }},
      {"lines of 100,000 characters", [&](const std::string& p) { WriteBytes(p, longLine); },
       [](TForm1& f) {
         // Nineteen ones would fit 64 bits but not 32, so PITCH falls back to 64.
         EXPECT_EQ(f.Pitch->Value(), 64) << "cut to 19 digits: no 32-bit number";
         EXPECT_EQ(f.Velocity->Value(), 100) << "the blanks after a value are not part of it";
       },
       nullptr,
       [&](const std::string& p) {
         EXPECT_TRUE(StartsWith(testsupport::ReadFileBytes(p),
                                std::string(100000, 'x') + "\n[NOTE]\nPITCH=64\n"));
       }},
      {"a directory named tonvik.ini",
       [](const std::string& p) {
         ASSERT_TRUE(fs::create_directory(p));
         WriteBytes(p + "/inside", "[NOTE]\nPITCH=70\n");
       },
       [](TForm1& f) {
         EXPECT_EQ(WindowLeft, 30) << "no file: the built-in values";
         EXPECT_EQ(WindowWidth, 700);
         EXPECT_EQ(f.Pitch->Value(), 64);
         EXPECT_EQ(DataInput1Index, 0);
       },
       nullptr,
       [](const std::string& p) {
         EXPECT_TRUE(fs::is_directory(p));
         EXPECT_EQ(testsupport::ReadFileBytes(p + "/inside"), "[NOTE]\nPITCH=70\n");
       }},
      {"a read-only file",
       [&](const std::string& p) {
         WriteBytes(p, "[NOTE]\nPITCH=70\n" + ports);
         // The mode is changed only after writing, as the helper has to open the file for output.
         ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
       },
       [](TForm1& f) { EXPECT_EQ(f.Pitch->Value(), 70); }, nullptr,
       [&](const std::string& p) {
         EXPECT_EQ(testsupport::ReadFileBytes(p), "[NOTE]\nPITCH=70\n" + ports) << "not written";
         EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
                   fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       }},
      {"a symlink to another file",
       [&](const std::string& p) {
         WriteBytes(p + ".real", "; kept\n[NOTE]\nPITCH=70\n" + ports);
         // The target is relative to the link's own directory. A save that renamed a new file over
         // the path would replace the link and leave the target unchanged.
         fs::create_symlink("tonvik.ini.real", p);
       },
       [](TForm1& f) { EXPECT_EQ(f.Pitch->Value(), 70); }, nullptr,
       [](const std::string& p) {
         EXPECT_TRUE(fs::is_symlink(p)) << "the link stays a link";
         EXPECT_EQ(fs::read_symlink(p), "tonvik.ini.real");
         EXPECT_TRUE(StartsWith(testsupport::ReadFileBytes(p + ".real"),
                                "; kept\n[NOTE]\nPITCH=70\nBANK=0\n"));
       }},
      {"values at the 32-bit limits and one past",
       [&](const std::string& p) { WriteBytes(p, limits); },
       [](TForm1& f) {
         EXPECT_EQ(WindowLeft, 2147483647);
         EXPECT_EQ(WindowTop, -2147483647 - 1);
         EXPECT_EQ(WindowWidth, 820);
         EXPECT_EQ(WindowHeight, 620);
         EXPECT_EQ(f.Bank->Value(), -2147483647 - 1);
         // Accepted as a number, then clamped by the edit; VELOCITY reaches the same 127 by its
         // fallback.
         EXPECT_EQ(f.Pitch->Value(), 127);
         EXPECT_EQ(f.Velocity->Value(), 127) << "one past: the fallback";
         EXPECT_EQ(f.ScrollBar1->Position(), 0);
         EXPECT_EQ(DividerCode, 3);
         EXPECT_EQ(ClockInputIndex, 2147483647);
         EXPECT_EQ(DataInput1Index, -2147483647 - 1);
         EXPECT_EQ(DataInput2Index, -1);
         EXPECT_EQ(OutputIndex, 0);
       },
       nullptr,
       [](const std::string& p) {
         const std::string saved = testsupport::ReadFileBytes(p);
         // A place far off every screen is brought onto the nearest one (without the clamp to
         // what Qt can hold, Qt's frame offset wrapped the left edge around to -2147483643), and
         // the close saves the place the window has there.
         const auto saved_number = [&](const std::string& key) {
           // The leading line end ties the match to a whole key. For POS_LEFT, 8 characters, the
           // number starts 10 past the match: line end, key, equals sign. A missing key gives 0.
           const std::size_t at = saved.find("\n" + key + "=");
           return at == std::string::npos ? 0LL : std::stoll(saved.substr(at + key.size() + 2));
         };
         const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
         EXPECT_GE(saved_number("POS_LEFT"), screen.left()) << saved;
         EXPECT_LE(saved_number("POS_LEFT"), screen.right()) << saved;
         EXPECT_EQ(saved_number("POS_TOP"), screen.top()) << saved;
         EXPECT_NE(saved.find("BANK=-2147483648\n"), std::string::npos) << saved;
         EXPECT_NE(saved.find("INPUT=0\n"), std::string::npos) << "the first device";
       }},
      {"a file changed while the program runs",
       [&](const std::string& p) { WriteBytes(p, "[NOTE]\nPITCH=70\n" + ports); },
       [](TForm1& f) { EXPECT_EQ(f.Pitch->Value(), 70); },
       [](const std::string& p) {
         WriteBytes(p, "[USER]\nNOTE=mine\n[NOTE]\nPITCH=5\nBANK=9\n; end\n");
       },
       [](const std::string& p) {
         const std::string saved = testsupport::ReadFileBytes(p);
         // PITCH=5 and BANK=9 give way to the window's 70 and 0, while the foreign section and the
         // closing comment survive: the save merges into the current file, not into a copy from
         // start-up.
         EXPECT_TRUE(StartsWith(saved, "[USER]\nNOTE=mine\n[NOTE]\nPITCH=70\nBANK=0\n"))
             << "the file as it is at close, with the window's values: " << saved;
         EXPECT_NE(saved.find("; end\n"), std::string::npos);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartWith(c.prepare);
    c.check(*form_);
    ShowAndApplyGeometry();
    // front() is evaluated only when the check fails, so never on an empty list.
    EXPECT_TRUE(errors_->messages.empty()) << errors_->messages.front();
    if (c.meanwhile) c.meanwhile(dir_->SettingsFile());
    // Ends the whole test, as the file can't be judged until the window has closed.
    ASSERT_TRUE(Close()) << "the program did not end";
    c.afterClose(dir_->SettingsFile());
  }
}

}  // namespace
