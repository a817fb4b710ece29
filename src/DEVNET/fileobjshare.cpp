// The shared folders, the names clients send, and the node's share set-up.
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "DEVNET/fileobj.h"
#include "OS/log.h"
#include "lib/core/sys/datafile.h"

namespace {

constexpr size_t kMaxFolderPath = 4096;

// The real path of a folder ("" when it cannot be resolved).
std::string FoRealPath(std::string const& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return std::string();
  return buf;
}

// Where a path really lies with its last component not followed: the real
// path of its folder and its last name ("" when the folder cannot be
// resolved).
std::string FoRealLocation(std::string const& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return FoRealPath(path);
  size_t const slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  std::string const parent = FoRealPath(slash == 0 ? std::string("/") : path.substr(0, slash));
  if (parent.empty()) return std::string();
  std::string const last = path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::string();
  return parent == "/" ? "/" + last : parent + "/" + last;
}

// Whether a real path is base or lies below it.
bool FoWithin(std::string const& real, std::string const& base) {
  if (real.empty() || base.empty()) return false;
  if (real == base) return true;
  if (base == "/") return real[0] == '/';
  return real.size() > base.size() && real.compare(0, base.size(), base) == 0 && real[base.size()] == '/';
}

// Serialises adding shares (the readers need no lock).
Mutex& FoShareAddLock() {
  static Mutex* const m = new Mutex;
  return *m;
}

}  // namespace

std::atomic<folder_share const*> folder_share::head{nullptr};

folder_share const* folder_share::Find(std::string_view name) {
  for (folder_share const* s = First(); s != nullptr; s = s->Next())
    if (s->name == name) return s;
  return nullptr;
}

void folder_share::Add(folder_share* share) {
  share->next = head.load(std::memory_order_relaxed);
  head.store(share, std::memory_order_release);
}

bool folder_share::GroupShare() const {
  struct stat st {};
  return stat(folder.c_str(), &st) == 0 && (st.st_mode & S_IWGRP) != 0;
}

std::string folder_share::qualify(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::string();
  size_t const colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::string();
  folder_share const* share = Find(name.substr(0, colon));
  if (share == nullptr) return std::string();
  // Colons and slashes both separate components; empty ones drop out, so
  // "share:" names the folder itself.
  std::string path = share->folder;
  std::string_view rest = name.substr(colon + 1);
  while (!rest.empty()) {
    size_t const end = rest.find_first_of(":/");
    std::string const part(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (part.empty()) continue;
    if (!SafeFileName(part.c_str())) return std::string();
    if (path.back() != '/') path += '/';
    path += part;
  }
  std::string const base = FoRealPath(share->folder);
  if (!FoWithin(FoRealLocation(path), base)) return std::string();
  // A link at the last component must lead inside as well; one that leads
  // nowhere is refused (a file made through it would land elsewhere).
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !FoWithin(FoRealPath(path), base))
    return std::string();
  return path;
}

bool folder_share::Holds(std::string const& path) const {
  return FoWithin(FoRealLocation(path), FoRealPath(folder));
}

folder_share const* folder_share::ShareOf(std::string const& path) {
  if (path.empty()) return nullptr;
  std::string const real = FoRealLocation(path);
  for (folder_share const* s = First(); s != nullptr; s = s->Next())
    if (FoWithin(real, FoRealPath(s->folder))) return s;
  return nullptr;
}

// ---------------------------------------------------------------- FILE_OBJECT

namespace {
std::atomic<bool> foDebug{false};
}

bool FILE_OBJECT::Debug() { return foDebug.load(std::memory_order_relaxed); }

void FILE_OBJECT::ToggleDebug(FILE* out) {
  bool const on = !foDebug.load(std::memory_order_relaxed);
  foDebug.store(on, std::memory_order_relaxed);
  fprintf(out, "%s (server) debug-mode %sABLED\n", "FILE-OBJECT", on ? "EN" : "DIS");
}

int FILE_OBJECT::AddSharedFolder(char const* shareName, char const* localPath) {
  {
    std::lock_guard<Mutex> g(PTRLST::TreeLock());
    for (PTRLST* net = PTRLST::Root()->FirstChild(); net != nullptr; net = net->NextSibling())
      FILE_OBJECT_C::FindOrCreate(net->Number());
  }
  if (shareName == nullptr && localPath == nullptr) return 1;
  // A share without a name could never be named by a client.
  if (shareName == nullptr || localPath == nullptr || *shareName == '\0' || *localPath == '\0') return 0;
  std::string folder = localPath;
  if (folder[0] != '/') {
    char cwd[kMaxFolderPath];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 0;
    folder = std::string(cwd) + "/" + folder;
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.size() > kMaxFolderPath) return 0;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  closedir(dir);
  std::lock_guard<Mutex> g(FoShareAddLock());
  if (folder_share::Find(shareName) != nullptr) return 0;
  folder_share::Add(new folder_share(shareName, folder));
  return 1;
}

int FILE_OBJECT::AddSharedFile(uint16_t network, char const* localPath) {
  if (localPath == nullptr) return 0;
  FILE_OBJECT_C* cls = nullptr;
  {
    std::lock_guard<Mutex> g(PTRLST::TreeLock());
    if (PTRLST::find(1, network) == nullptr) return 0;
    cls = FILE_OBJECT_C::FindOrCreate(network);
  }
  if (cls == nullptr) return 0;
  if (cls->AddBuiltin(localPath) == nullptr) {
    Log::Msg(static_cast<Log::Severity>(1), "FILE-OBJECT", "no more free 'file handles' !");
    return 0;
  }
  return 1;
}

void FILE_OBJECT::ShowShares(FILE* out) {
  std::string text = "shared folders :\n";
  char line[4096 + 64];
  for (folder_share const* s = folder_share::First(); s != nullptr; s = s->Next()) {
    snprintf(line, sizeof line, "sharename [%s] -> localpath [%s]\n", s->name.c_str(), s->folder.c_str());
    text += line;
  }
  text += "\ncurrently allocated file-objects :\n";
  // The instance lines are copied under the locks and printed without them.
  {
    std::lock_guard<Mutex> g(PTRLST::TreeLock());
    for (PTRLST* net = PTRLST::Root()->FirstChild(); net != nullptr; net = net->NextSibling())
      if (auto* c = dynamic_cast<FILE_OBJECT_C*>(ASC::instance(net->Number(), FILE_OBJECT_DEF::kClassId, 0)))
        text += c->Describe();
  }
  fputs(text.c_str(), out);
}
