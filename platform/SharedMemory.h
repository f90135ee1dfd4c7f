// SPDX-License-Identifier: GPL-2.0-or-later
// Shared memory: movable, zero-filled global blocks known by a handle and, while locked,
// by an address. The ports take every block that the driver or the driver callback touches
// from here. A count of live blocks lets tests prove that nothing leaks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

struct GlobalBlock;
using HGLOBAL = GlobalBlock*;

inline constexpr std::uint32_t GMEM_MOVEABLE = 0x0002;
inline constexpr std::uint32_t GMEM_ZEROINIT = 0x0040;
inline constexpr std::uint32_t GMEM_DDESHARE = 0x2000;

// A new block of `bytes` bytes, zero-filled when GMEM_ZEROINIT is given; nullptr when memory
// cannot be had. A movable block of 0 bytes is a valid handle whose lock yields nullptr.
HGLOBAL GlobalAlloc(std::uint32_t flags, std::size_t bytes);
// The block's address (nullptr for an empty block or a null handle); counts a lock.
void* GlobalLock(HGLOBAL block);
// Undoes one lock; false when the block is no longer locked.
bool GlobalUnlock(HGLOBAL block);
// Frees the block; returns nullptr on success, the handle itself on failure (null handle).
HGLOBAL GlobalFree(HGLOBAL block);

// Blocks allocated and not yet freed, across all threads.
std::size_t LiveGlobalBlocks();

}  // namespace plat
