// The real board: shell lines run as they stand, through "sh -c".
#include "OS/platform/platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <unistd.h>

extern char** environ;

namespace zelplat {

// Starts `/bin/sh -c line` without waiting for it and returns the child's pid, or -1 with errno
// set. outFd equal to kShellNull sends the child's stdout to /dev/null, a non-negative descriptor
// other than stdout is duplicated onto stdout, and any other value leaves stdout inherited;
// errNull sends stderr to /dev/null.
pid_t SpawnShell(char const* line, int outFd, bool errNull) {
  if (line == nullptr) {
    errno = EINVAL;
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  if (outFd == kShellNull)
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  else if (outFd >= 0 && outFd != STDOUT_FILENO)
    posix_spawn_file_actions_adddup2(&fa, outFd, STDOUT_FILENO);
  if (errNull) posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child starts with no blocked signals and every signal at its default action, so the
  // caller's mask and handlers do not carry into the shell; SIGKILL and SIGSTOP are taken out
  // because their actions cannot be changed.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char shell[] = "sh";
  char dashC[] = "-c";
  // argv needs non-const char pointers, so the line is copied into a writable string that lives
  // until posix_spawn returns.
  std::string text = line;
  char* argv[] = {shell, dashC, text.data(), nullptr};
  pid_t pid = 0;
  int r = posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, so it is copied there for the
  // caller.
  if (r != 0) {
    errno = r;
    return -1;
  }
  return pid;
}

}  // namespace zelplat
