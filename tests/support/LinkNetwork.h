// SPDX-License-Identifier: GPL-2.0-or-later
// The rule for Ableton Link in tests and benchmarks: Link is turned on only in a network
// namespace where loopback is the only interface up. Link sends multicast out of every IPv4
// interface that is up, and nothing may leave the machine; peers in one such namespace find
// each other on loopback. A test or benchmark runs in one through link-netns.sh beside this
// file (ctest does so for test_link), and turns Link on only through TurnLinkOn or
// BRASQUEL_TURN_LINK_ON, which refuse anywhere else.
#pragma once

#include <string>

namespace testsupport {

// Set by link-netns.sh when it could make no namespace (not root, namespaces not allowed): the
// reason, for the Link tests to skip with. The wrapper clears it where it made one.
inline constexpr char kNoLinkNamespaceVariable[] = "BRASQUEL_NO_LINK_NAMESPACE";

// Why Link may not be turned on in this process: the interfaces up besides loopback, or
// loopback down; empty when loopback is the only interface up. Read from the kernel for this
// process's own network namespace (getifaddrs), not from /sys/class/net, which shows the
// namespace that mounted /sys.
std::string LinkNetworkRefusal();

// The reason link-netns.sh gave for making no namespace; empty when it made one or was not
// used.
std::string NoLinkNamespaceReason();

// Turns `link` (an ableton::Link) on where LinkNetworkRefusal allows it; otherwise leaves it
// off and returns why.
template <typename LinkType>
std::string TurnLinkOn(LinkType& link) {
  std::string refusal = LinkNetworkRefusal();
  if (refusal.empty()) link.enable(true);
  return refusal;
}

}  // namespace testsupport

// In a test body: turns `link` on, or ends the test without it: skipped where link-netns.sh
// could make no namespace, failed anywhere else (run outside the wrapper).
#define BRASQUEL_TURN_LINK_ON(link)                                                   \
  do {                                                                                \
    const std::string brasquelRefusal = ::testsupport::TurnLinkOn(link);              \
    if (!brasquelRefusal.empty()) {                                                   \
      const std::string brasquelNoNamespace = ::testsupport::NoLinkNamespaceReason(); \
      if (!brasquelNoNamespace.empty()) GTEST_SKIP() << brasquelNoNamespace;          \
      FAIL() << brasquelRefusal;                                                      \
    }                                                                                 \
  } while (false)
