// SPDX-License-Identifier: GPL-2.0-or-later
// Compiled into every executable that links the testing library (tests, benchmarks, fuzzers,
// the window's screenshots): from before main on, the program's Ableton Link turns on only in a
// network namespace where loopback is the only interface up (tests/support/LinkNetwork.h), so
// that no window a test builds, and no settings file a fuzzer feeds it, sends Link's multicast
// off the machine. The hook is a constant-initialised atomic, set here during static
// initialisation whatever the order of the translation units.
#include "platform/TestHooks.h"
#include "support/LinkNetwork.h"

namespace {

std::string Refusal() {
  return testsupport::LinkNetworkRefusal();
}

const bool kGuarded = [] {
  plat::TestHooks::linkRefusal.store(&Refusal);
  return true;
}();

}  // namespace
