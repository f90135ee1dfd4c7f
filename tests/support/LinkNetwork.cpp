// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/LinkNetwork.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace testsupport {

// Judges the network by the interfaces' flags and answers in text: an empty string is consent,
// anything else is the refusal to show. An interface list that cannot be read is refused too. The
// environment variable read below plays no part in that verdict; it only supplies the reason given
// when no namespace was made.
std::string LinkNetworkRefusal() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return std::string("Link stays off: the network interfaces cannot be read (getifaddrs: ") +
           std::strerror(errno) + ")";
  }
  // An interface appears once per address family (AF_PACKET for every one, with or without
  // an address), so names are gathered before they are judged.
  std::set<std::string> others;
  bool loopbackUp = false;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_UP) == 0) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) != 0) {
      loopbackUp = true;
    } else {
      others.insert(a->ifa_name);
    }
  }
  freeifaddrs(list);
  // Judged before loopback, so where both rules are broken the message names the interfaces. The
  // set sorts them: wlan0 and eth0 give "eth0, wlan0".
  if (!others.empty()) {
    std::string names;
    for (const std::string& name : others) names += (names.empty() ? "" : ", ") + name;
    return "Link stays off: network interfaces besides loopback are up (" + names +
           "), and Link would send multicast out of them; run inside a network namespace "
           "with only loopback up (tests/support/link-netns.sh COMMAND...)";
  }
  if (!loopbackUp) {
    return "Link stays off: loopback is down in this network namespace, where Link's peers "
           "find each other (ip link set lo up)";
  }
  return {};
}

std::string NoLinkNamespaceReason() {
  const char* reason = std::getenv(kNoLinkNamespaceVariable);
  // An unset variable reads as empty, since a std::string cannot be built from a null pointer.
  return reason != nullptr ? reason : "";
}

}  // namespace testsupport
