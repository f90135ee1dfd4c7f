// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <cstring>

#include "platform/Kernel.h"
#include "platform/SharedMemory.h"
#include "testing/Seams.h"

namespace {

// Checks global memory blocks and the tick count through their public calls. The block tests read
// the live block count first and compare it again at the end, so a block left unfreed shows up as
// a difference. The allocation failure countdown and the tick source are each put back inside the
// test that sets them, because a setting left behind would reach whatever runs next.
constexpr std::uint32_t kShared = plat::GMEM_DDESHARE | plat::GMEM_ZEROINIT | plat::GMEM_MOVEABLE;

TEST(SharedMemoryTest, BlocksAreZeroFilledLockedAndCounted) {
  const std::size_t before = plat::LiveGlobalBlocks();
  plat::HGLOBAL h = plat::GlobalAlloc(kShared, 300);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(plat::LiveGlobalBlocks(), before + 1);
  auto* p = static_cast<unsigned char*>(plat::GlobalLock(h));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(p[i], 0) << i;
  std::memset(p, 0xAB, 300);
  EXPECT_EQ(plat::GlobalLock(h), p) << "a second lock gives the same address";
  // Two locks are outstanding, so this unlock leaves one and gives true; the next leaves none and
  // gives false, which here means fully unlocked, not failed.
  EXPECT_TRUE(plat::GlobalUnlock(h)) << "still locked once";
  EXPECT_FALSE(plat::GlobalUnlock(h));
  EXPECT_EQ(plat::GlobalFree(h), nullptr);
  EXPECT_EQ(plat::LiveGlobalBlocks(), before);
}

TEST(SharedMemoryTest, EmptyMovableBlockLocksToNull) {
  const std::size_t before = plat::LiveGlobalBlocks();
  plat::HGLOBAL h = plat::GlobalAlloc(kShared, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(plat::GlobalLock(h), nullptr);
  plat::GlobalFree(h);
  EXPECT_EQ(plat::LiveGlobalBlocks(), before);
  EXPECT_EQ(plat::GlobalFree(nullptr), nullptr);
}

TEST(SharedMemoryTest, FailAfterNBlocks) {
  const std::size_t before = plat::LiveGlobalBlocks();
  plat::FailGlobalAllocAfter(2);
  plat::HGLOBAL a = plat::GlobalAlloc(kShared, 8);
  plat::HGLOBAL b = plat::GlobalAlloc(kShared, 8);
  plat::HGLOBAL c = plat::GlobalAlloc(kShared, 8);
  // The count of 2 let a and b through and refused c. Switching it off must come before d is
  // allocated, or d could be refused too.
  plat::FailGlobalAllocAfter(-1);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  plat::HGLOBAL d = plat::GlobalAlloc(kShared, 8);
  EXPECT_NE(d, nullptr);
  for (auto h : {a, b, d}) plat::GlobalFree(h);
  EXPECT_EQ(plat::LiveGlobalBlocks(), before);
}

TEST(KernelTest, TickCountFollowsTheClockAndCanBeReplaced) {
  const std::uint32_t t0 = plat::GetTickCount();
  plat::Sleep(20);
  // Unsigned subtraction stays right across a wrap of the counter: from 0xFFFFFFF0 to 0x10 it
  // gives 32.
  const std::uint32_t elapsed = plat::GetTickCount() - t0;
  EXPECT_GE(elapsed, 20u);
  plat::SetTickCountSource([] { return 0xFFFFFFF0u; });
  EXPECT_EQ(plat::GetTickCount(), 0xFFFFFFF0u);
  plat::SetTickCountSource({});
  EXPECT_NE(plat::GetTickCount(), 0xFFFFFFF0u);
}

}  // namespace
