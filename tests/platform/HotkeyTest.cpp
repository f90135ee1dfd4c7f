// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Hotkey.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/QtTestApp.h"

namespace {

using namespace plat;

// Checks the counted table of named atoms and the registering of a hot key for a message window.
// The atom tests share one table for the whole test process, so they delete what they add; an atom
// left held would take room from the test that fills the range. The hot key tests start the Qt
// application first, create a real window, try registrations that must be refused, and destroy the
// window again.
TEST(GlobalAtomTest, OneCountedAtomPerNameWhateverItsCase) {
  const std::uint16_t atom = GlobalAddAtomA("Hotkey4-atoms");
  EXPECT_GE(atom, 0xC000);
  EXPECT_EQ(GlobalAddAtomA("HOTKEY4-Atoms"), atom);
  EXPECT_EQ(GlobalAddAtomA("hotkey4-atoms"), atom);
  const std::uint16_t other = GlobalAddAtomA("Hotkey5-atoms");
  EXPECT_GE(other, 0xC000);
  EXPECT_NE(other, atom);

  // Three references: the atom outlives two deletes and goes with the third.
  EXPECT_EQ(GlobalDeleteAtom(atom), 0);
  EXPECT_EQ(GlobalDeleteAtom(atom), 0);
  EXPECT_EQ(GlobalAddAtomA("Hotkey4-ATOMS"), atom) << "still held once, so still the same atom";
  EXPECT_EQ(GlobalDeleteAtom(atom), 0);
  EXPECT_EQ(GlobalDeleteAtom(atom), 0);
  EXPECT_EQ(GlobalDeleteAtom(atom), atom) << "freed: a further delete fails";
  EXPECT_EQ(GlobalDeleteAtom(other), 0);
}

TEST(GlobalAtomTest, BadNamesAndUnknownAtomsFail) {
  EXPECT_EQ(GlobalAddAtomA(nullptr), 0);
  EXPECT_EQ(GlobalAddAtomA(""), 0);
  // The longest name accepted has 255 characters: 256 gives 0, and 255 below gives a real atom.
  EXPECT_EQ(GlobalAddAtomA(std::string(256, 'a').c_str()), 0);
  const std::uint16_t longest = GlobalAddAtomA(std::string(255, 'a').c_str());
  EXPECT_GE(longest, 0xC000);
  EXPECT_EQ(GlobalDeleteAtom(longest), 0);

  // 0xBFFF lies just below the range and 0xFFFF is its last value. A failed delete returns the
  // atom itself, while 0 means success.
  for (const std::uint16_t never : {std::uint16_t{0xC000 - 1}, std::uint16_t{0xFFFF}}) {
    SCOPED_TRACE(never);
    EXPECT_EQ(GlobalDeleteAtom(never), never);
  }
}

TEST(GlobalAtomTest, EveryAtomOfTheRangeCanBeHandedOutAndNoMore) {
  std::vector<std::uint16_t> atoms;
  // Whatever other tests still hold counts against the range too.
  for (int i = 0; i < 0x4000; ++i) {
    // The number makes each name different; a repeated name would only raise a count and use up no
    // atom.
    const std::uint16_t atom = GlobalAddAtomA(("fill-" + std::to_string(i)).c_str());
    if (atom == 0) break;
    EXPECT_GE(atom, 0xC000);
    atoms.push_back(atom);
  }
  // The range 0xC000 to 0xFFFF has 16384 atoms. At least 16129 must be had here, which leaves room
  // for up to 255 held elsewhere.
  EXPECT_GT(atoms.size(), 0x3F00u);
  EXPECT_EQ(GlobalAddAtomA("one-too-many"), 0);
  EXPECT_EQ(GlobalDeleteAtom(atoms.back()), 0);
  EXPECT_EQ(GlobalAddAtomA("one-too-many"), atoms.back()) << "the freed atom is the one left";
  // The last element now belongs to "one-too-many", so this loop releases that name too and leaves
  // nothing behind.
  for (const std::uint16_t atom : atoms) EXPECT_EQ(GlobalDeleteAtom(atom), 0);
}

TEST(HotkeyTest, WithoutX11NothingIsRegistered) {
  testsupport::EnsureQtApp();
  // The platform name is known only once the application exists, hence the order.
  if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "test_hotkey_x11 covers X11";
  const HWND window = CreateMessageWindow([](std::uint32_t, WPARAM, LPARAM) { return 0; });
  EXPECT_FALSE(RegisterHotKey(window, 0xC123, 0, VK_SNAPSHOT));
  EXPECT_FALSE(UnregisterHotKey(window, 0xC123));
  DestroyMessageWindow(window);
}

TEST(HotkeyTest, OnlyPrintScreenWithoutModifiersIsOffered) {
  testsupport::EnsureQtApp();
  const HWND window = CreateMessageWindow([](std::uint32_t, WPARAM, LPARAM) { return 0; });
  // Each call departs from the accepted form in one argument: a modifier, another key, then no
  // window.
  EXPECT_FALSE(RegisterHotKey(window, 1, MOD_CONTROL, VK_SNAPSHOT));
  EXPECT_FALSE(RegisterHotKey(window, 1, 0, 0x41));
  EXPECT_FALSE(RegisterHotKey(0, 1, 0, VK_SNAPSHOT));
  DestroyMessageWindow(window);
}

}  // namespace
