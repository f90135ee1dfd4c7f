// SPDX-License-Identifier: GPL-2.0-or-later
// The guard that keeps Link off the machine's network: it refuses where an interface besides
// loopback is up (this machine's own namespace) or loopback is down, and allows inside
// link-netns.sh.
#include "support/LinkNetwork.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/Spawn.h"

namespace testsupport {
namespace {

// The interfaces up besides loopback, found another way than the guard's (the interface index
// and SIOCGIFFLAGS rather than getifaddrs), so that the test does not grade the guard by itself.
std::vector<std::string> OtherInterfacesUp() {
  std::vector<std::string> up;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return up;
  struct if_nameindex* names = if_nameindex();
  for (const struct if_nameindex* n = names; n != nullptr && n->if_index != 0; ++n) {
    ifreq request{};
    std::strncpy(request.ifr_name, n->if_name, IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0 &&
        (request.ifr_flags & IFF_LOOPBACK) == 0) {
      up.emplace_back(n->if_name);
    }
  }
  if (names != nullptr) if_freenameindex(names);
  close(s);
  return up;
}

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome RunCommand(const std::vector<std::string>& argv,
                   const std::vector<std::string>& env = CurrentEnvironment()) {
  Outcome outcome;
  int fds[2];
  if (pipe(fds) != 0) return outcome;
  SpawnRequest request;
  request.path = argv.front();
  request.argv = argv;
  request.env = env;
  request.outputFd = fds[1];
  const pid_t pid = Spawn(request);
  close(fds[1]);
  if (pid <= 0) {
    close(fds[0]);
    return outcome;
  }
  char chunk[256];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;)
    outcome.output.append(chunk, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid)
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

bool NamespacesCanBeMade() {
  return RunCommand({"unshare", "-n", "true"}).status == 0;
}

// This test process runs where ctest runs it, in the machine's own namespace: wherever an
// interface besides loopback is up there, the guard must refuse and name it.
TEST(LinkNetworkTest, RefusesWhereAnotherInterfaceIsUp) {
  const std::vector<std::string> others = OtherInterfacesUp();
  if (others.empty()) GTEST_SKIP() << "only loopback is up where this test runs";
  const std::string refusal = LinkNetworkRefusal();
  EXPECT_NE(refusal.find("besides loopback"), std::string::npos) << refusal;
  for (const std::string& name : others) EXPECT_NE(refusal.find(name), std::string::npos) << name;
}

// The probe run in namespaces made for the case: the wrapper's (allowed), a bare new one
// (loopback down) and one with a veth end up beside loopback (a link that leads nowhere but
// the namespace itself).
TEST(LinkNetworkTest, AllowsOnlyWhereLoopbackIsTheOneInterfaceUp) {
  if (!NamespacesCanBeMade()) GTEST_SKIP() << "no network namespace can be made here";
  const std::string probe = BRASQUEL_LINK_PROBE;
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    int status;
    const char* says;
  };
  const Row rows[] = {
      {"inside link-netns.sh", {BRASQUEL_LINK_NETNS, probe}, 0, "allowed"},
      {"a new namespace with loopback down", {"unshare", "-n", probe}, 1, "loopback is down"},
      {"a new namespace with a veth end up",
       {"unshare", "-n", "sh", "-c",
        "ip link set lo up && ip link add brq0 type veth peer name brq1 && ip link set brq0 up "
        "|| exit 99; exec \"$0\"",
        probe},
       1,
       "(brq0)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = RunCommand(row.argv);
    if (outcome.status == 99) {
      std::printf("(not run: %s, no veth pair can be made here)\n", row.name);
      continue;
    }
    EXPECT_EQ(outcome.status, row.status) << outcome.output;
    EXPECT_NE(outcome.output.find(row.says), std::string::npos) << outcome.output;
  }
}

// Where the wrapper can make no namespace, the command still runs, told why, so that the Link
// tests skip rather than fail or turn Link on; that path is taken here by running the wrapper
// where unshare is missing from PATH.
TEST(LinkNetworkTest, TheWrapperSaysWhyWhereItCanMakeNoNamespace) {
  const Outcome outcome =
      RunCommand({"/bin/sh", BRASQUEL_LINK_NETNS, BRASQUEL_LINK_PROBE}, {"PATH=/nonexistent"});
  if (OtherInterfacesUp().empty()) {
    EXPECT_EQ(outcome.status, 0) << outcome.output;
  } else {
    EXPECT_EQ(outcome.status, 2) << outcome.output;
    EXPECT_NE(outcome.output.find("no network namespace could be made"), std::string::npos)
        << outcome.output;
  }
}

}  // namespace
}  // namespace testsupport
