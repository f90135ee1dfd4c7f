// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace testsupport {

namespace {

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The path of the program: as given when it names a directory, else the first executable of
// that name in PATH; empty when there is none.
std::string ProgramPath(const std::string& path) {
  if (path.find('/') != std::string::npos) return path;
  const char* search = std::getenv("PATH");
  std::string dirs = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t from = 0; from <= dirs.size();) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const std::string dir = to > from ? dirs.substr(from, to - from) : ".";
    const std::string candidate = dir + "/" + path;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return {};
}

}  // namespace

pid_t Spawn(const SpawnRequest& request) {
  // Everything the child needs is made before the fork: between fork and exec a threaded
  // process may only make async-signal-safe calls.
  const std::string path = ProgramPath(request.path);
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  const std::vector<char*> argv = Pointers(request.argv);
  const std::vector<char*> envp = Pointers(request.env);
  const char* output = request.output.empty() ? "/dev/null" : request.output.c_str();
  const int outputFd = request.outputFd;
  const int inputFd = request.inputFd;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;  // the parent, or -1
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
  if (!request.dir.empty() && chdir(request.dir.c_str()) != 0) _exit(127);
  const int in = inputFd >= 0 ? inputFd : open("/dev/null", O_RDONLY);
  const int out = outputFd >= 0 ? outputFd : open(output, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
  execve(path.c_str(), argv.data(), envp.data());
  _exit(127);
}

void EndProcess(pid_t& pid, int signal) {
  if (pid <= 0) return;
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = 0;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace testsupport
