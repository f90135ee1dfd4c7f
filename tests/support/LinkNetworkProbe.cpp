// SPDX-License-Identifier: GPL-2.0-or-later
// Says whether Link may be turned on where it runs (LinkNetwork.h), for the tests that start
// it inside and outside network namespaces: exit 0 and "allowed" when it may; exit 1 and the
// refusal when not; exit 2 and the reason when link-netns.sh could make no namespace.
#include <cstdio>

#include "support/LinkNetwork.h"

int main() {
  const std::string refusal = testsupport::LinkNetworkRefusal();
  if (refusal.empty()) {
    std::puts("allowed");
    return 0;
  }
  const std::string noNamespace = testsupport::NoLinkNamespaceReason();
  std::puts(noNamespace.empty() ? refusal.c_str() : noNamespace.c_str());
  return noNamespace.empty() ? 1 : 2;
}
