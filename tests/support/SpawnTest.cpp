// SPDX-License-Identifier: GPL-2.0-or-later
// The spawner the rigs start jackd, the program and JACK's tools with.
#include "support/Spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {
namespace {

int ExitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadAll(int fd) {
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

// A bare name is looked up in PATH, and both streams can go to a descriptor of the caller's
// (a pipe the benchmark reads a tool's report from).
TEST(SpawnTest, ABareNameIsFoundInPathAndWritesToTheDescriptorGiven) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SpawnRequest request;
  request.path = "sh";
  request.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"};
  request.env = CurrentEnvironment();
  request.outputFd = fds[1];
  const pid_t pid = Spawn(request);
  close(fds[1]);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ReadAll(fds[0]), "out\nerr\n");
  close(fds[0]);
  EXPECT_EQ(ExitStatus(pid), 3);
}

// Standard input can come from a descriptor of the caller's (the keys a test types into a
// peer); by default it is /dev/null, which reads as ended at once.
TEST(SpawnTest, StandardInputComesFromTheDescriptorGiven) {
  int keys[2];
  int out[2];
  ASSERT_EQ(pipe2(keys, O_CLOEXEC), 0);
  ASSERT_EQ(pipe(out), 0);
  SpawnRequest request;
  request.path = "sh";
  request.argv = {"sh", "-c", "read first; echo \"got $first\"; cat"};
  request.env = CurrentEnvironment();
  request.inputFd = keys[0];
  request.outputFd = out[1];
  const pid_t pid = Spawn(request);
  close(keys[0]);
  close(out[1]);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(write(keys[1], "a\nbc", 4), 4);
  close(keys[1]);
  EXPECT_EQ(ReadAll(out[0]), "got a\nbc");
  close(out[0]);
  EXPECT_EQ(ExitStatus(pid), 0);
}

// Without a descriptor, both streams are appended to the file named, in the directory asked for,
// with exactly the environment given.
TEST(SpawnTest, OutputIsAppendedToTheFileInTheDirectoryAndEnvironmentGiven) {
  const std::string dir = testing::TempDir();
  const std::string output = dir + "spawn-test-output.txt";
  std::ofstream(output, std::ios::trunc) << "before\n";
  SpawnRequest request;
  request.path = "/bin/sh";
  request.argv = {"sh", "-c", "pwd; echo \"$SPAWN_TEST\"; echo \"${HOME-unset}\" >&2"};
  request.env = {"SPAWN_TEST=given", "PATH=/usr/bin:/bin"};
  request.dir = "/";
  request.output = output;
  const pid_t pid = Spawn(request);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ExitStatus(pid), 0);
  std::ifstream in(output);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, "before\n/\ngiven\nunset\n");
  std::remove(output.c_str());
}

// Ending a process waits for it: it is gone and reaped when EndProcess returns.
TEST(SpawnTest, EndProcessEndsTheProcessAndReapsIt) {
  SpawnRequest request;
  request.path = "sleep";
  request.argv = {"sleep", "60"};
  request.env = CurrentEnvironment();
  pid_t pid = Spawn(request);
  ASSERT_GT(pid, 0);
  const pid_t spawned = pid;
  EndProcess(pid, SIGKILL);
  EXPECT_EQ(pid, 0);
  errno = 0;
  EXPECT_EQ(waitpid(spawned, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EndProcess(pid, SIGKILL);  // nothing left to end
  EXPECT_EQ(pid, 0);
}

TEST(SpawnTest, AProgramNotInPathIsRefusedBeforeAnyFork) {
  SpawnRequest request;
  request.path = "brasquel-no-such-program";
  request.argv = {"brasquel-no-such-program"};
  errno = 0;
  EXPECT_EQ(Spawn(request), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace testsupport
