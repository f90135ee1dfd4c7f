// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/TestHooks.h"

#include "platform/Components.h"

namespace plat {

std::function<std::uint32_t()> TestHooks::tickCount;
// Constant-initialised, so an allocation during another file's static initialisation already reads
// a valid null, not an unset pointer.
std::atomic<bool (*)()> TestHooks::sharedAlloc{nullptr};
std::atomic<std::string (*)()> TestHooks::linkRefusal{nullptr};

void TestHooks::FireTimer(TTimer& timer) {
  timer.Fire();
}

}  // namespace plat
