// SPDX-License-Identifier: GPL-2.0-or-later
// The program's binary from its command line, with no display at all: --help and --version
// answer, a wrong option is refused with status 2, and with no option the program says that it
// needs a display instead of aborting in the window system. On the offscreen platform, a logout's
// SIGTERM while the settings cannot be saved.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/FileBytes.h"
#include "support/Spawn.h"
#include "support/Wait.h"

namespace {

constexpr char kProgram[] = BRASQUEL_BINARY;

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal
  std::string out, err;
};

// The program started in a directory of its own with the environment given, stdout and stderr
// each to a file there; the directory goes with the object.
class StartedProgram {
 public:
  StartedProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::function<void(const std::string& dir)>& prepare = {}) {
    dir_ = testing::TempDir() + "brasquel-cli-XXXXXX";
    if (mkdtemp(dir_.data()) == nullptr) {
      dir_.clear();
      return;
    }
    if (prepare) prepare(dir_);
    // The spawner sends both streams to one file; a shell splits them, and its exec leaves the
    // program with the shell's pid.
    std::string command = "exec '" + std::string(kProgram) + "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " >'" + OutPath() + "' 2>'" + ErrPath() + "'";
    testsupport::SpawnRequest request;
    request.path = "/bin/sh";
    request.argv = {"sh", "-c", command};
    request.env = env;
    request.dir = dir_;
    pid_ = testsupport::Spawn(request);
  }
  ~StartedProgram() {
    testsupport::EndProcess(pid_, SIGKILL);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& Dir() const { return dir_; }

  // Whether it has ended; its outcome is then kept.
  bool Ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = 0;
    outcome_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  // Waits for its end: the exit status and the two streams.
  Outcome Wait() {
    while (!Ended()) {
      int status = 0;
      if (waitpid(pid_, &status, 0) == pid_) {
        pid_ = 0;
        outcome_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    outcome_.out = testsupport::ReadFileBytes(OutPath());
    outcome_.err = testsupport::ReadFileBytes(ErrPath());
    return outcome_;
  }

 private:
  std::string OutPath() const { return dir_ + "/out.txt"; }
  std::string ErrPath() const { return dir_ + "/err.txt"; }

  std::string dir_;
  pid_t pid_ = -1;
  Outcome outcome_;
};

Outcome RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  StartedProgram program(args, env);
  return program.Wait();
}

// Whether the process has its own handler for the signal (its mask of caught signals in
// /proc says so).
bool Catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
    return ((caught >> (signal - 1)) & 1u) != 0;
  }
  return false;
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

// A logout (SIGTERM) while the settings file cannot be written: the program does not wait for a
// click that will never come (the desktop would end it by SIGKILL, the message lost with the
// session). It says on stderr which file and why, and ends with status 1 at once.
TEST(ProgramCommandLineTest, SigtermWithTheSettingsFileUnwritableEndsAtOnceAndSaysWhy) {
  std::vector<std::string> env = NoDisplay();
  env.push_back("QT_QPA_PLATFORM=offscreen");
  // No MIDI server of the other tests' to meet.
  env.push_back("JACK_DEFAULT_SERVER=brasquel-cli-none");
  env.push_back("JACK_NO_START_SERVER=1");
  StartedProgram program({}, env, [](const std::string& dir) {
    std::filesystem::create_directory(dir + "/tonvik.ini");
  });
  ASSERT_GT(program.Pid(), 0);
  const pid_t pid = program.Pid();
  // Before its handler is in place, SIGTERM would end it by the default action, not by its close.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Catches(pid, SIGTERM) || program.Ended(); }));
  ASSERT_FALSE(program.Ended()) << program.Wait().err;

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const auto sent = std::chrono::steady_clock::now();
  const bool ended = testsupport::WaitUntil([&] { return program.Ended(); });
  const auto took = std::chrono::steady_clock::now() - sent;
  if (!ended) kill(pid, SIGKILL);  // for what it said meanwhile
  const Outcome outcome = program.Wait();
  ASSERT_TRUE(ended) << "still running 10 s after SIGTERM: " << outcome.err;
  EXPECT_LT(took, std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  const std::string file = program.Dir() + "/tonvik.ini";
  EXPECT_NE(outcome.err.find("Brasquel: File: " + file + "\n"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find(std::string("Brasquel: Reason: ") + std::strerror(EISDIR) + "\n"),
            std::string::npos)
      << outcome.err;
  EXPECT_EQ(outcome.out, "");
}

TEST(ProgramCommandLineTest, WithoutADisplayItSaysSoInsteadOfAborting) {
  const Outcome plain = RunProgram({}, NoDisplay());
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_NE(plain.err.find("no display"), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find('\n'), plain.err.size() - 1) << "one line: " << plain.err;
}

}  // namespace
