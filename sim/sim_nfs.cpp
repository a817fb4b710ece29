// NFS stand-in of the simulated board: the exports are the directories two
// levels below ZEL_SIM_NFS_ROOT, and mounting one makes the local path a
// symbolic link to it. Nothing is ever mounted on the host.
#include "sim_nfs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "sim_settings.h"

namespace zelplat {
namespace {

constexpr int kMountFailed = 32;

std::vector<std::string> Words(std::string const& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

bool IsDir(std::string const& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> SubDirs(std::string const& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && IsDir(dir + "/" + e->d_name)) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// The export dir of the root as a host path inside the root, or "".
std::string ExportPath(std::string const& root, std::string const& dir) {
  if (dir.empty() || dir[0] != '/' || dir.find("..") != std::string::npos) return "";
  char realRoot[PATH_MAX], realDir[PATH_MAX];
  if (!realpath(root.c_str(), realRoot) || !realpath((root + dir).c_str(), realDir)) return "";
  std::string const r(realRoot), d(realDir);
  if (d.compare(0, r.size() + 1, r + "/") != 0 || !IsDir(d)) return "";
  return d;
}

// True when path is a symbolic link to an export of the root, as a mount
// makes it.
bool IsMountLink(std::string const& root, std::string const& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  char realRoot[PATH_MAX], realTarget[PATH_MAX];
  if (!realpath(root.c_str(), realRoot) || !realpath(path.c_str(), realTarget)) return false;
  std::string const r(realRoot), t(realTarget);
  return t.compare(0, r.size() + 1, r + "/") == 0;
}

}  // namespace

bool SimNfsAnswer(std::string const& line, FILE* out, int* status, std::string* what) {
  what->clear();
  std::string const root = SimSetting("ZEL_SIM_NFS_ROOT");
  if (root.empty()) return false;
  std::vector<std::string> const w = Words(line);
  if (w.size() == 3 && w[0] == "showmount" && w[1] == "-e") {
    for (std::string const& top : SubDirs(root))
      for (std::string const& sub : SubDirs(root + "/" + top))
        if (out) fprintf(out, "/%s/%s *\n", top.c_str(), sub.c_str());
    *status = 0;
    return true;
  }
  if (w.size() >= 4 && w[0] == "mount" && w[w.size() - 3] == "nfs") {
    std::string const& source = w[w.size() - 2];
    std::string const& local = w.back();
    size_t const colon = source.find(':');
    std::string const target = colon == std::string::npos ? "" : ExportPath(root, source.substr(colon + 1));
    *status = kMountFailed;
    if (target.empty()) return true;
    // The mount point made for the mount goes; anything else stays.
    struct stat st {};
    if (lstat(local.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || rmdir(local.c_str()) != 0)) return true;
    if (symlink(target.c_str(), local.c_str()) != 0) return true;
    *what = "symlink " + local + " -> " + target;
    *status = 0;
    return true;
  }
  if (w.size() == 3 && w[0] == "umount" && w[1] == "-l") {
    *status = 1;
    // Only a link that a mount here made (one into an export) goes.
    if (IsMountLink(root, w[2]) && unlink(w[2].c_str()) == 0) {
      *what = "unlink " + w[2];
      *status = 0;
    }
    return true;
  }
  return false;
}

}  // namespace zelplat
