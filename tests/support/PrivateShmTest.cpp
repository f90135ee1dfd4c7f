// SPDX-License-Identifier: GPL-2.0-or-later
// private-shm.sh, which every test executable runs inside: a /dev/shm of its own, so that one
// test's JACK servers (which delete the metadata database all servers of a user share when they
// stop) never meet another test's clients.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/FileBytes.h"
#include "support/Spawn.h"

namespace testsupport {
namespace {

constexpr char kScript[] = BRASQUEL_PRIVATE_SHM;

struct Ran {
  int status = -1;
  std::string out;
};

// Runs `private-shm.sh sh -c SCRIPT private-shm-test ARGS...` and gathers what it printed.
Ran RunInside(const std::string& script, std::vector<std::string> args = {}) {
  const std::filesystem::path outPath =
      std::filesystem::temp_directory_path() / ("private-shm-" + std::to_string(getpid()));
  SpawnRequest request;
  request.path = kScript;
  request.argv = {kScript, "sh", "-c", script, "private-shm-test"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env = CurrentEnvironment();
  request.output = outPath.string();
  Ran ran;
  const pid_t pid = Spawn(request);
  if (pid < 0) return ran;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  ran.out = ReadFileBytes(outPath.string());
  std::filesystem::remove(outPath);
  return ran;
}

// As the wrapper finds it: a mount namespace whose mounts can all be made private, or (in a
// chroot, whose root is no mount point) one where /dev/shm is a mount point of its own.
bool NamespacesCanBeMade() {
  if (getuid() != 0) return false;
  if (std::system("unshare -m true 2>/dev/null") == 0) return true;
  return std::system("unshare -m --propagation unchanged mountpoint -q /dev/shm 2>/dev/null") == 0;
}

// The command is run with its arguments as given, and its status is the script's, whether a
// namespace could be made or not.
TEST(PrivateShmTest, RunsTheCommandWithItsArgumentsAndGivesBackItsStatus) {
  const Ran ran = RunInside("printf '%s|' \"$@\"; exit 7", {"two words", "", "$HOME"});
  EXPECT_EQ(ran.status, 7);
  EXPECT_EQ(ran.out, "two words||$HOME|");
}

// As root (CI), the command's /dev/shm is an empty tmpfs of its own: what it makes there is
// not seen outside, and what is outside is not seen there.
TEST(PrivateShmTest, AsRootTheCommandsDevShmIsItsOwn) {
  if (!NamespacesCanBeMade()) GTEST_SKIP() << "no mount namespace can be made here (not root)";
  const std::filesystem::path outside =
      "/dev/shm/brasquel-private-shm-test-" + std::to_string(getpid());
  std::ofstream{outside} << "outside";
  const std::string inside = "/dev/shm/brasquel-private-shm-inside-" + std::to_string(getpid());
  const Ran ran = RunInside("ls -A /dev/shm | grep -c brasquel-private-shm-test; : > " + inside +
                            " && stat -f -c %T /dev/shm");
  std::filesystem::remove(outside);
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ran.out, "0\ntmpfs\n");
  EXPECT_FALSE(std::filesystem::exists(inside));
  std::filesystem::remove(inside);
}

}  // namespace
}  // namespace testsupport
