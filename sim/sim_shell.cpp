// Simulated board: shell lines run in a sandbox that cannot change the host.
//
// A line typed at a host's shell could set its clock, its host name or its
// network, or reboot it, and no check of the line's text can tell (quotes,
// escapes and variables spell any program). So the child that runs the line
// gets namespaces of its own and no privilege at all:
//   1. fork; the child blocks on a pipe until the parent has mapped its ids;
//   2. the child unshares user, mount, network, UTS and IPC namespaces;
//   3. the parent writes the child's uid_map/gid_map, one id each: the
//      caller's own, or, when the caller is root, nobody (65534) inside,
//      mapped to nobody outside (to some other unprivileged id, else the
//      caller's, when the caller's own user namespace has no nobody);
//   4. the child drops supplementary groups (when it may: the caller is
//      root and setgroups is allowed; otherwise setgroups is denied in the
//      namespace), takes that uid and gid, sets no_new_privs, empties its
//      capability bounding, ambient, inheritable, permitted and effective
//      sets and executes /bin/sh.
// A child that cannot have a user namespace (under an emulator, whose own
// threads live on in the child) runs only for root: the other namespaces,
// then the same steps with nobody of the caller's own user namespace (or
// another id other than 0, never root itself) and supplementary groups
// dropped. Without root, or without such an id, the line is refused.
// Any failed step ends the child before the shell runs and the caller gets
// -1: a line either runs sandboxed or not at all.
//
// The process is multithreaded: between fork and exec the child makes only
// system calls on data prepared before the fork.
#include "OS/platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelplat {
namespace {

constexpr uid_t kNobody = 65534;
// First reports of the child: its user namespace waits for the ids, or it
// has none and goes on by itself. Any other report is an errno.
constexpr int kMapIds = 0;
constexpr int kNoMap = -1;
constexpr int kNamespaces = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC;

// Everything the child needs, made before the fork.
struct ChildPlan {
  char* const* argv;
  char* const* envp;
  int outFd;          // kShellInherit, kShellNull or a descriptor
  bool errNull;
  bool refuse;        // fail as if the namespaces could not be made
  bool dropGroups;    // supplementary groups go (else setgroups is denied)
  uid_t uid;          // inside the namespace
  gid_t gid;
  uid_t outsideUid;   // what uid and gid are outside
  gid_t outsideGid;
  int report;         // write end: 0 after unshare, an errno on failure
  int go;             // read end: one byte once the ids are mapped
};

// Tells the parent why the shell did not run and ends the child.
[[noreturn]] void ChildFail(int report, int err) {
  ssize_t n = write(report, &err, sizeof err);
  (void)n;
  _exit(127);
}

// Puts fd at target (async-signal-safe).
bool Place(int fd, int target) { return fd == target || dup2(fd, target) == target; }

[[noreturn]] void Child(ChildPlan const& p) {
  // Handlers of the parent must not run here: back to defaults, while the
  // mask the parent set around fork still blocks everything.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
  }

  if (p.refuse) ChildFail(p.report, EPERM);
  uid_t uid = p.uid;
  gid_t gid = p.gid;
  if (unshare(kNamespaces) == 0) {
    int ready = kMapIds;
    if (write(p.report, &ready, sizeof ready) != sizeof ready) _exit(127);
    char go = 0;
    ssize_t n;
    do n = read(p.go, &go, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) _exit(127);   // the parent gave up
  } else {
    // No user namespace for this child (under an emulator the child has
    // threads of the emulator's own). Root still gets the other
    // namespaces and leaves root behind for an unprivileged id of its own
    // user namespace; anyone else is refused.
    int err = errno;
    if (!p.dropGroups || p.outsideUid == 0 || p.outsideGid == 0) ChildFail(p.report, err);
    if (unshare(kNamespaces & ~CLONE_NEWUSER) != 0) ChildFail(p.report, errno);
    int ready = kNoMap;
    if (write(p.report, &ready, sizeof ready) != sizeof ready) _exit(127);
    uid = p.outsideUid;
    gid = p.outsideGid;
  }

  // While the capabilities last: no way back to any (no_new_privs, empty
  // bounding and ambient sets), no supplementary groups, the one id.
  // Raw calls: the C library's id setters would try to reach the parent's
  // other threads, which do not exist here.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFail(p.report, errno);
  for (int cap = 0; cap <= 63; ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) ChildFail(p.report, errno);
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) ChildFail(p.report, errno);
  if (p.dropGroups && syscall(SYS_setgroups, 0, nullptr) != 0) ChildFail(p.report, errno);
  if (syscall(SYS_setresgid, gid, gid, gid) != 0) ChildFail(p.report, errno);
  if (syscall(SYS_setresuid, uid, uid, uid) != 0) ChildFail(p.report, errno);
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &hdr, none) != 0) ChildFail(p.report, errno);

  if (p.outFd == kShellNull) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || !Place(null, STDOUT_FILENO)) ChildFail(p.report, errno);
    if (null != STDOUT_FILENO) close(null);
  } else if (p.outFd >= 0 && !Place(p.outFd, STDOUT_FILENO)) {
    ChildFail(p.report, errno);
  }
  if (p.errNull) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || !Place(null, STDERR_FILENO)) ChildFail(p.report, errno);
    if (null != STDERR_FILENO) close(null);
  }
  // The program itself runs with a file-creation mask of 0 and gives every
  // mode; what a shell line makes is not writable by others.
  umask(022);
  sigset_t none_blocked;
  sigemptyset(&none_blocked);
  sigprocmask(SIG_SETMASK, &none_blocked, nullptr);
  execve("/bin/sh", p.argv, p.envp);
  ChildFail(p.report, errno);
}

// Reads one report of the child: 1 with the value, 0 at the end of the
// pipe (the shell has been executed or the child has gone), -1 on error.
int ReadReport(int fd, int* value) {
  size_t got = 0;
  char* buf = reinterpret_cast<char*>(value);
  while (got < sizeof *value) {
    ssize_t n = read(fd, buf + got, sizeof *value - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return got == 0 ? 0 : -1;
    got += static_cast<size_t>(n);
  }
  return 1;
}

// The id to map nobody to: nobody itself when this process's user namespace
// maps it, else another mapped id other than 0, else the caller's own.
// mapFile is /proc/self/uid_map or gid_map ("inside outside count" lines).
uint32_t OutsideNobody(char const* mapFile, uint32_t own) {
  FILE* f = fopen(mapFile, "re");
  if (!f) return kNobody;
  uint32_t other = own;
  unsigned long first, lower, count;
  while (fscanf(f, "%lu %lu %lu", &first, &lower, &count) == 3) {
    if (first <= kNobody && kNobody - first < count) {
      fclose(f);
      return kNobody;
    }
    if (other == own && first + count > 1) other = static_cast<uint32_t>(first == 0 ? 1 : first);
  }
  fclose(f);
  return other;
}

// True when this process's user namespace lets its processes drop
// supplementary groups.
bool SetgroupsAllowed() {
  FILE* f = fopen("/proc/self/setgroups", "re");
  if (!f) return true;   // a kernel without the switch
  char word[16] = {};
  bool allow = fscanf(f, "%15s", word) == 1 && strcmp(word, "allow") == 0;
  fclose(f);
  return allow;
}

bool WriteProcFile(pid_t pid, char const* name, std::string const& text) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = write(fd, text.data(), text.size());
  int e = errno;
  close(fd);
  errno = e;
  return n == static_cast<ssize_t>(text.size());
}

// The one uid and gid the child's namespace maps.
bool MapIds(pid_t pid, ChildPlan const& p) {
  // Without privilege over ids a process may map only its own, and only
  // once setgroups is denied in the namespace.
  if (!p.dropGroups && !WriteProcFile(pid, "setgroups", "deny")) return false;
  return WriteProcFile(pid, "uid_map", std::to_string(p.uid) + " " + std::to_string(p.outsideUid) + " 1\n") &&
         WriteProcFile(pid, "gid_map", std::to_string(p.gid) + " " + std::to_string(p.outsideGid) + " 1\n");
}

// Ends a child that did not reach the shell.
void Reap(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void CloseKeepErrno(int fd) {
  int e = errno;
  close(fd);
  errno = e;
}

}  // namespace

pid_t SpawnShell(char const* line, int outFd, bool errNull) {
  if (line == nullptr) {
    errno = EINVAL;
    return -1;
  }
  char const* refuse = getenv("ZEL_SIM_SHELL_REFUSE");
  bool const root = geteuid() == 0;
  std::string shell = "sh", dashC = "-c", text = line;
  char* argv[] = {shell.data(), dashC.data(), text.data(), nullptr};

  int report[2], go[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  if (pipe2(go, O_CLOEXEC) != 0) {
    CloseKeepErrno(report[0]);
    CloseKeepErrno(report[1]);
    return -1;
  }
  ChildPlan const plan{argv,
                       environ,
                       outFd,
                       errNull,
                       refuse != nullptr && strcmp(refuse, "1") == 0,
                       root && SetgroupsAllowed(),
                       root ? kNobody : geteuid(),
                       root ? static_cast<gid_t>(kNobody) : getegid(),
                       root ? OutsideNobody("/proc/self/uid_map", 0) : geteuid(),
                       root ? OutsideNobody("/proc/self/gid_map", getegid()) : getegid(),
                       report[1],
                       go[0]};

  // No signal handler of ours may run in the child before it has reset
  // them all.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) Child(plan);
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  close(go[0]);
  if (pid < 0) {
    close(report[0]);
    close(go[1]);
    errno = forkErr;
    return -1;
  }

  // The child has unshared (0) or failed (its errno); then, once its ids
  // are mapped, the shell runs (end of the pipe) or a later step failed.
  int value = 0;
  int r = ReadReport(report[0], &value);
  int err = r == 1 ? value : EPERM;
  bool started = false;
  if (r == 1 && value == kNoMap) {
    r = ReadReport(report[0], &value);
    started = r == 0;
    err = r == 1 ? value : EPERM;
  } else if (r == 1 && value == kMapIds) {
    if (!MapIds(pid, plan)) {
      err = errno ? errno : EPERM;
    } else {
      char const one = 1;
      if (write(go[1], &one, 1) == 1) {
        r = ReadReport(report[0], &value);
        started = r == 0;
        err = r == 1 ? value : EPERM;
      } else {
        err = errno;
      }
    }
  }
  close(go[1]);   // a child still waiting sees the end and leaves
  close(report[0]);
  if (!started) {
    Reap(pid);
    errno = err != 0 ? err : EPERM;
    return -1;
  }
  return pid;
}

}  // namespace zelplat
