/*
 * Forks and executes a program with a given environment, directory and output file, tied to its
 * parent's life. A failure in the child before or at execve shows only as exit status 127, since
 * Spawn has already returned its pid.
 */
#include "e2e/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace e2e {

namespace {

// The pointers borrow from the strings, which must outlive them unchanged; the closing null is
// what execve stops at.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

pid_t Spawn(const SpawnRequest& request) {
  // Everything the child needs is made before the fork: between fork and exec a threaded
  // process may only make async-signal-safe calls.
  const std::vector<char*> argv = Pointers(request.argv);
  const std::vector<char*> envp = Pointers(request.env);
  const char* output = request.output.empty() ? "/dev/null" : request.output.c_str();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;  // the parent, or -1
  // A parent that died before prctl sends no signal any more, so the parent's pid is compared
  // afterwards.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
  // Comes before the opens and execve, so relative paths there are resolved in this directory.
  if (!request.dir.empty() && chdir(request.dir.c_str()) != 0) _exit(127);
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(output, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
  execve(request.path.c_str(), argv.data(), envp.data());
  _exit(127);
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace e2e
