// SPDX-License-Identifier: GPL-2.0-or-later
// The program's binary from its command line, with no display at all: --help and --version
// answer, a wrong option is refused with status 2, and with no option the program says that it
// needs a display instead of aborting in the window system.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/Spawn.h"

namespace {

constexpr char kProgram[] = BRASQUEL_BINARY;

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal
  std::string out, err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the program in a directory of its own with the environment given, stdout and stderr
// each to a file.
Outcome RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::string dir = testing::TempDir() + "brasquel-cli-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return {};
  const std::string outPath = dir + "/out.txt";
  const std::string errPath = dir + "/err.txt";
  // The spawner sends both streams to one file; a shell splits them.
  std::string command = "exec '" + std::string(kProgram) + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " >'" + outPath + "' 2>'" + errPath + "'";
  testsupport::SpawnRequest request;
  request.path = "/bin/sh";
  request.argv = {"sh", "-c", command};
  request.env = env;
  request.dir = dir;
  Outcome outcome;
  const pid_t pid = testsupport::Spawn(request);
  if (pid < 0) return outcome;
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = ReadAll(outPath);
  outcome.err = ReadAll(errPath);
  std::filesystem::remove_all(dir);
  return outcome;
}

// The test's environment without anything that names a display or a window platform.
std::vector<std::string> NoDisplay() {
  std::vector<std::string> env;
  for (const std::string& entry : testsupport::CurrentEnvironment()) {
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        entry.rfind("QT_QPA_PLATFORM=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  return env;
}

TEST(ProgramCommandLineTest, HelpAndVersionAnswerWithoutADisplay) {
  const Outcome help = RunProgram({"--help"}, NoDisplay());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: brasquel", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("/tonvik.ini\n"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  const Outcome version = RunProgram({"--version"}, NoDisplay());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("brasquel ") + BRASQUEL_TEST_VERSION + "\n");
  EXPECT_EQ(version.err, "");
}

TEST(ProgramCommandLineTest, AnUnknownOptionIsOneLineAndStatusTwo) {
  const Outcome bogus = RunProgram({"--bogus"}, NoDisplay());
  EXPECT_EQ(bogus.status, 2);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err, "brasquel: unknown option '--bogus' (brasquel --help lists the options)\n");
}

TEST(ProgramCommandLineTest, WithoutADisplayItSaysSoInsteadOfAborting) {
  const Outcome plain = RunProgram({}, NoDisplay());
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_NE(plain.err.find("no display"), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find('\n'), plain.err.size() - 1) << "one line: " << plain.err;
}

}  // namespace
