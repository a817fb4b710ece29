// "nfs": mounts directories exported by an NFS server.
#include "sysutil/USERCMD/nfscmd.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "OS/linuxhlp.h"
#include "OS/log.h"
#include "OS/osnet.h"
#include "OS/platform/platform.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/sys/file.h"
#include "lib/core/sys/system.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/reset.h"
#include "OS/locks.h"

using stdcmd::Print;

namespace {

const char kNfs[] = "nfs";

const NFSmountCmd::Platform kDefaultPlatform = {osnet_inet_addr_by_name, osnet_inet_addr_by_index};
std::atomic<const NFSmountCmd::Platform*> platform{&kDefaultPlatform};

Mutex mountedMutex;
std::vector<std::string> mountedPaths;   // absolute paths, oldest first
bool resetInstalled = false;

// Host names and dotted addresses.
bool SafeServer(const char* s) {
  if (!s || !*s || *s == '-' || *s == '.' || strlen(s) > 63) return false;
  for (const char* p = s; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// An unnamed temporary file (created with a random name, unlinked at once).
FILE* TempStream() {
  const char* dir = getenv("TMPDIR");
  std::string name = std::string(dir && *dir ? dir : "/tmp") + "/zelnfsXXXXXX";
  int fd = mkstemp(name.data());
  if (fd < 0) return nullptr;
  unlink(name.c_str());
  FILE* f = fdopen(fd, "w+");
  if (!f) close(fd);
  return f;
}

// True when text contains word, ignoring case (as "grep -i").
bool ContainsNoCase(const char* text, const char* word) {
  size_t n = strlen(word);
  for (const char* p = text; *p; ++p)
    if (_strnicmp(p, word, n) == 0) return true;
  return n == 0;
}

// The export of the one line of the server's export list that names
// remoteDir; counts the matching lines.
bool PickExport(FILE* list, const char* remoteDir, std::string* exportDir, int* matches) {
  *matches = 0;
  rewind(list);
  char* line = nullptr;
  size_t cap = 0;
  std::string first;
  while (getline(&line, &cap, list) >= 0) {
    if (!ContainsNoCase(line, remoteDir)) continue;
    if (++*matches == 1) {
      char word[101];
      if (sscanf(line, "%100s", word) == 1) first = word;
    }
  }
  free(line);
  if (*matches != 1 || first.empty() || !NFSmountCmd::SafeWord(first.c_str())) return false;
  *exportDir = first;
  return true;
}

void Fail(FILE* out, const char* why) {
  Log::Msg(Log::Warning, kNfs, "%s", why);
  Print(out, "\nnfs-mount fail : %s\n", why);
}

// The shell's wait: up to kShellWaits pauses of kShellWaitMs per mount.
constexpr int kShellWaits = 50;
constexpr unsigned kShellWaitMs = 100;
thread_local int shellWaits = 0;
bool ShellWait(const char*) {
  if (++shellWaits > kShellWaits) return false;
  linuxHlpSleep(kShellWaitMs);
  return true;
}

// True when something is mounted on path (absolute, checked to be a plain
// word): a directory on another device than its parent's, or the link that
// stands for a mount on the simulated board.
bool StaleMount(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  std::string parent(path);
  size_t const slash = parent.find_last_of('/');
  if (slash == std::string::npos) return false;
  parent.resize(slash == 0 ? 1 : slash);
  struct stat up {};
  return stat(parent.c_str(), &up) == 0 && up.st_dev != st.st_dev;
}

}  // namespace

NFSmountCmd::NFSmountCmd() : UserCmd("nfs", "") {}

bool NFSmountCmd::SafeWord(const char* text) {
  if (!text || !*text || *text == '-' || strstr(text, "..")) return false;
  for (const char* p = text; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && c != '.' && c != '_' && c != '/' && c != ':' && c != '-') return false;
  }
  return true;
}

void NFSmountCmd::SetPlatform(const Platform* p) { platform.store(p ? p : &kDefaultPlatform); }

std::vector<std::string> NFSmountCmd::Mounted() {
  std::lock_guard<Mutex> lock(mountedMutex);
  return mountedPaths;
}

bool NFSmountCmd::mount(const char* server, const char* remoteDir, const char* localPath, FILE* out,
                        bool (*wait)(const char*)) {
  uint32_t lastMiss = linuxHlpClockMs();
  const Platform& sys = *platform.load();
  // Every word below reaches the board's shell: only plain words pass.
  if (!SafeServer(server) || !SafeWord(remoteDir) || !SafeWord(localPath)) {
    Fail(out, "illegal argument");
    return false;
  }
  char absolute[4096];
  if (!File::Path::GetAbsolute(localPath, absolute, sizeof absolute) || !SafeWord(absolute)) {
    Log::Msg(Log::Warning, kNfs, "pathexpand(%s) -> %s (%s)", localPath, "failed", strerror(errno));
    Print(out, "mount '%s' from '%s:%s' failed\n", localPath, server, remoteDir);
    return false;
  }

  // 1. an interface on the server's subnet, present for more than 600 ms
  uint32_t const serverAddr = ntohl(sys.addrByName(server));
  for (;;) {
    bool found = false;
    for (int i = 1; i < 256 && !found; ++i) {
      uint32_t a = sys.addrByIndex(i);
      if (a == 0) break;
      found = a != 0xFFFFFFFFu && serverAddr != 0xFFFFFFFFu && (ntohl(a) >> 8) == (serverAddr >> 8);
    }
    uint32_t now = linuxHlpClockMs();
    if (!found) lastMiss = now;
    else if (static_cast<int32_t>(now - lastMiss) > 600) break;
    if (!wait || !wait("network")) {
      Fail(out, "netinit timeout");
      return false;
    }
  }

  // 2. the server answers
  std::string const serverText(server);
  std::string cmd = "ping -c 1 -W 1 " + serverText;
  while (System::RunBoardProgram(cmd.c_str(), nullptr) != 0) {
    if (!wait || !wait(server)) {
      Fail(out, "ping timeout");
      return false;
    }
  }

  // 3. the server exports exactly one directory of that name
  std::string source;
  cmd = "showmount -e " + serverText;
  for (;;) {
    FILE* list = TempStream();
    if (list && System::RunBoardProgram(cmd.c_str(), list) == 0) {
      fflush(list);
      std::string exportDir;
      int matches = 0;
      bool const one = PickExport(list, remoteDir, &exportDir, &matches);
      fclose(list);
      if (one) source = serverText + ":" + exportDir;
      if (!one || source.size() > 128) {
        Log::Msg(Log::Warning, kNfs, "mount dir '%s' not found (%d)", remoteDir, matches);
        Print(out, "mount '%s' from '%s:%s' failed\n", localPath, server, remoteDir);
        return false;
      }
      break;
    }
    if (list) fclose(list);
    if (!wait || !wait(server)) {
      source = serverText + ":" + remoteDir;
      if (source.size() > 128) {
        Print(out, "mount '%s' from '%s:%s' failed\n", localPath, server, remoteDir);
        return false;
      }
      break;
    }
  }
  Log::Msg(Log::Info, kNfs, "mount dir '%s' found as '%s'", remoteDir, source.c_str());

  // 4. the mount point; a mount left there by an earlier run of the program
  // (ended without its reset) goes first
  if (StaleMount(absolute)) {
    cmd = std::string("umount -l ") + absolute;
    int const u = System::RunBoardProgram(cmd.c_str(), nullptr);
    Log::Msg(u == 0 ? Log::Info : Log::Warning, kNfs, "earlier mount on '%s' %s", localPath,
             u == 0 ? "removed" : "not removed");
  }
  int r = ::mkdir(localPath, kDataDirMode);
  int e = r == 0 ? 0 : errno;
  Log::Msg((r == 0 || e == EEXIST) ? Log::Debug : Log::Warning, kNfs, "mkdir(%s) -> %d (%s)", localPath, r,
           strerror(e));

  // 5. mount
  cmd = "mount -o nolock,lookupcache=none,proto=udp,nordirplus,soft,rsize=1024,wsize=1024 -t nfs " + source +
        " " + localPath;
  int status;
  while ((status = System::RunBoardProgram(cmd.c_str(), nullptr)) != 0) {
    if (!wait || !wait(source.c_str())) break;
  }
  e = status == 0 ? 0 : errno;
  Log::Msg(status == 0 ? Log::Debug : Log::Warning, kNfs, "mount(%s) -> %s (%s)", source.c_str(),
           status == 0 ? "OK" : "failed", strerror(e));
  if (status != 0) {
    Print(out, "mount '%s' from '%s:%s' failed\n", localPath, server, remoteDir);
    return false;
  }

  // 6. remembered for the reset handler
  Print(out, "mounted '%s' on '%s'\n", source.c_str(), localPath);
  {
    std::lock_guard<Mutex> lock(mountedMutex);
    mountedPaths.push_back(absolute);
    if (!resetInstalled) resetInstalled = ResetHandlerInstall(UnmountAll, 0) != nullptr;
  }
  Log::Msg(Log::Debug, kNfs, "pathexpand(%s) -> %s (%s)", localPath, absolute, "OK");
  return true;
}

void NFSmountCmd::UnmountAll(int) {
  std::vector<std::string> paths;
  {
    std::lock_guard<Mutex> lock(mountedMutex);
    paths.swap(mountedPaths);
  }
  for (const std::string& path : paths) {
    // Lazy unmount through the board's own tool (recorded on the simulated
    // board); the path was checked to be a plain word when it was mounted.
    std::string cmd = "umount -l " + path;
    int r = System::RunBoardProgram(cmd.c_str(), nullptr);
    int e = r == 0 ? 0 : errno;
    Log::Msg(Log::Debug, kNfs, "umount : %s -> %d : %s", path.c_str(), r, strerror(e));
    r = rmdir(path.c_str());
    e = r == 0 ? 0 : errno;
    Log::Msg(Log::Debug, kNfs, "rmdir : %s -> %d : %s", path.c_str(), r, strerror(e));
  }
}

int NFSmountCmd::Execute(TokenList& words, FILE*, FILE* out) {
  if (words.Count() < 2) return CMD_ILLEGAL_PARAM;
  char const kind = static_cast<char>(tolower(static_cast<unsigned char>(words[1][0])));
  if (kind == 'm' && words.Count() == 5) {
    shellWaits = 0;
    return mount(words[2], words[3], words[4], out, ShellWait) ? CMD_OK : CMD_FAILED;
  }
  if (kind == 's') return System::Execute("df -a -t nfs --human-readable", out) ? CMD_OK : CMD_FAILED;
  return CMD_ILLEGAL_PARAM;
}

NFSmountCmd* NFSmountCmdInit() {
  static NFSmountCmd* const cmd = new NFSmountCmd;
  return cmd;
}
