// In-memory file store behind the device file system's driver interface:
// a map of paths to files and directories, with hooks that tests use to slow
// down positioning, hold reads and watch for mixed transfers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "OS/fuse/iocfg.h"

namespace memfs {

// One file or directory; data is not used for directories.
struct Node {
  bool dir = false;
  std::string data;
};

// Keys are full paths, and a directory's children are found by path prefix rather than stored in
// it. The root exists from construction.
struct Store {
  Store() { nodes["/"].dir = true; }

  // Marks the path as a directory and keeps any data. Parents are neither checked nor created.
  void AddDir(const std::string& path) {
    std::lock_guard<std::mutex> g(Lock());
    nodes[path].dir = true;
  }
  // Replaces whatever node is at the path, directory or file.
  void AddFile(const std::string& path, const std::string& data) {
    std::lock_guard<std::mutex> g(Lock());
    nodes[path] = Node{false, data};
  }
  bool Has(const std::string& path) {
    std::lock_guard<std::mutex> g(Lock());
    return nodes.count(path) != 0;
  }
  bool IsDir(const std::string& path) {
    std::lock_guard<std::mutex> g(Lock());
    auto it = nodes.find(path);
    return it != nodes.end() && it->second.dir;
  }
  std::string Data(const std::string& path) {
    std::lock_guard<std::mutex> g(Lock());
    auto it = nodes.find(path);
    return it == nodes.end() ? std::string("<none>") : it->second.data;
  }

  // Holds every read until ReleaseReads().
  void HoldReads() {
    std::lock_guard<std::mutex> g(Lock());
    holdReads = true;
  }
  // The flag is cleared under the lock before the notify, so a waiting read cannot miss the
  // change.
  void ReleaseReads() {
    {
      std::lock_guard<std::mutex> g(Lock());
      holdReads = false;
    }
    Cv().notify_all();
  }

  std::map<std::string, Node> nodes;   // under Lock()
  bool holdReads = false;              // under Lock()
  std::atomic<int> readsHeld{0};       // reads waiting in HoldReads
  std::atomic<int> seekDelayUs{0};     // pause after each positioning
  std::atomic<int> mixed{0};           // positionings that met another transfer
  // One per seek request. Tests compare it to prove that a refused call never reached the driver.
  std::atomic<int> seeks{0};
  // The last position a seek received, as the 32-bit value the driver got.
  std::atomic<uint32_t> lastSeek{0};
  // One per read-directory request, including the request that reports the end.
  std::atomic<int> readdirCalls{0};

  // One mutex serves all stores and the descriptor table, so a descriptor and its store are always
  // seen in the same state.
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  // Shared by all stores; only ReleaseReads notifies it.
  static std::condition_variable& Cv() {
    static std::condition_variable cv;
    return cv;
  }
};

// pos is the 32-bit position set by seek and advanced by each transfer. dirIndex and dirCount
// track the listing.
struct Open {
  Store* store;
  std::string path;
  int flags;
  uint32_t pos = 0;
  size_t dirIndex = 0;
  uint32_t dirCount = 0;
  bool inTransfer = false;   // positioned, transfer not yet done
};

// Descriptors of every store share this table, guarded by Store::Lock.
inline std::map<int, Open>& Fds() {
  static std::map<int, Open> fds;
  return fds;
}
// Starts at 3 and only grows, so a closed descriptor number is never handed out again.
inline int& NextFd() {
  static int next = 3;
  return next;
}
// Descriptors open over all stores.
inline size_t OpenCount() {
  std::lock_guard<std::mutex> g(Store::Lock());
  return Fds().size();
}

// Cuts at the last slash: "/d/inner" gives "/d", "/f" gives "/", and a path without a slash also
// gives "/".
inline std::string Parent(const std::string& p) {
  size_t s = p.rfind('/');
  return s == 0 || s == std::string::npos ? "/" : p.substr(0, s);
}

// The driver convention is -1 with errno set.
inline int Fail(int e) {
  errno = e;
  return -1;
}

// Children of dir in name order.
inline std::vector<std::pair<std::string, bool>> Children(Store* s, const std::string& dir) {
  std::vector<std::pair<std::string, bool>> out;
  std::string prefix = dir == "/" ? "/" : dir + "/";
  for (auto& [path, node] : s->nodes) {
    // Skips the root and every path outside the prefix. The caller must hold Store::Lock.
    if (path == "/" || path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = path.substr(prefix.size());
    // Keeps only direct children: under "/d", "/d/inner" yields "inner" while "/d/x/y" is skipped.
    if (rest.empty() || rest.find('/') != std::string::npos) continue;
    out.emplace_back(rest, node.dir);
  }
  return out;
}

// A null or empty path opens the root. An existing path fails only for O_CREAT with O_EXCL, and
// O_TRUNC empties a file opened for writing. A new path needs O_CREAT and an existing parent
// directory. Directories open like files.
inline int Open_(void* context, const char* path, int flags, int) {
  std::lock_guard<std::mutex> g(Store::Lock());
  Store* s = static_cast<Store*>(context);
  std::string p = path && *path ? path : "/";
  auto it = s->nodes.find(p);
  if (it != s->nodes.end()) {
    if ((flags & O_CREAT) && (flags & O_EXCL)) return Fail(EEXIST);
    if ((flags & O_TRUNC) && !it->second.dir && (flags & O_ACCMODE) != O_RDONLY)
      it->second.data.clear();
  } else {
    if (!(flags & O_CREAT)) return Fail(ENOENT);
    auto parent = s->nodes.find(Parent(p));
    if (parent == s->nodes.end() || !parent->second.dir) return Fail(ENOENT);
    s->nodes[p] = Node{};
  }
  int fd = NextFd()++;
  Fds().emplace(fd, Open{s, p, flags});
  return fd;
}

inline int Close_(int fd) {
  std::lock_guard<std::mutex> g(Store::Lock());
  return Fds().erase(fd) ? 0 : Fail(EBADF);
}

inline int Read_(int fd, void* buf, unsigned count) {
  std::unique_lock<std::mutex> g(Store::Lock());
  auto f = Fds().find(fd);
  if (f == Fds().end()) return Fail(EBADF);
  Store* s = f->second.store;
  // The wait releases the lock while reads are held, and the descriptor may be closed meanwhile,
  // so it is looked up again after waking.
  if (s->holdReads) {
    s->readsHeld++;
    Store::Cv().wait(g, [s] { return !s->holdReads; });
    s->readsHeld--;
    f = Fds().find(fd);
    if (f == Fds().end()) return Fail(EBADF);
  }
  Open& o = f->second;
  // Any transfer ends the seek-then-transfer pair, even one that then fails.
  o.inTransfer = false;
  if ((o.flags & O_ACCMODE) == O_WRONLY) return Fail(EBADF);
  auto n = s->nodes.find(o.path);
  if (n == s->nodes.end()) return Fail(ENOENT);
  if (n->second.dir) return Fail(EISDIR);
  const std::string& d = n->second.data;
  // Copies at most what remains. With pos 5 in a 10-byte file and count 32 it copies 5; a pos at
  // or past the end copies 0.
  size_t got = o.pos >= d.size() ? 0 : std::min<size_t>(count, d.size() - o.pos);
  memcpy(buf, d.data() + (got ? o.pos : 0), got);
  o.pos += static_cast<uint32_t>(got);
  return static_cast<int>(got);
}

inline int Write_(int fd, const void* buf, unsigned count) {
  std::lock_guard<std::mutex> g(Store::Lock());
  auto f = Fds().find(fd);
  if (f == Fds().end()) return Fail(EBADF);
  Open& o = f->second;
  o.inTransfer = false;
  if ((o.flags & O_ACCMODE) == O_RDONLY) return Fail(EBADF);
  auto n = o.store->nodes.find(o.path);
  if (n == o.store->nodes.end()) return Fail(ENOENT);
  if (n->second.dir) return Fail(EISDIR);
  std::string& d = n->second.data;
  // Writing past the end grows the file and zero-fills the gap. With pos 7, 3 bytes written into
  // "hello" give 10 bytes, those at 5 and 6 zero.
  if (d.size() < o.pos + count) d.resize(o.pos + count);
  memcpy(&d[o.pos], buf, count);
  o.pos += count;
  return static_cast<int>(count);
}

// Every request acts on the open's own path, so a vanished path fails before the code is looked
// at. arg points to the request's data, or for a seek is the position itself.
inline int Control_(int fd, int code, long arg) {
  std::unique_lock<std::mutex> g(Store::Lock());
  auto f = Fds().find(fd);
  if (f == Fds().end()) return Fail(EBADF);
  Open& o = f->second;
  Store* s = o.store;
  auto self = s->nodes.find(o.path);
  if (self == s->nodes.end()) return Fail(ENOENT);
  switch (code) {
    // arg holds the new path; the opened node itself only has to exist.
    case IOCFG_MKDIR: {
      std::string p = reinterpret_cast<const char*>(arg);
      if (s->nodes.count(p)) return Fail(EEXIST);
      auto parent = s->nodes.find(Parent(p));
      if (parent == s->nodes.end() || !parent->second.dir) return Fail(ENOENT);
      s->nodes[p].dir = true;
      return 0;
    }
    // Removes the opened directory itself; the root is refused with EBUSY.
    case IOCFG_RMDIR:
      if (!self->second.dir) return Fail(ENOTDIR);
      if (o.path == "/") return Fail(EBUSY);
      if (!Children(s, o.path).empty()) return Fail(ENOTEMPTY);
      s->nodes.erase(self);
      return 0;
    // Each call returns the next child in name order with 0. Past the last child it sets count one
    // above the last entry's and returns 1. Children are reread on every call, so a change between
    // calls shifts what the index points at.
    case IOCFG_READDIR: {
      s->readdirCalls++;
      auto* e = reinterpret_cast<iocfg_dirent*>(arg);
      auto kids = Children(s, o.path);
      if (o.dirIndex >= kids.size()) {
        e->count = o.dirCount + 1;
        return 1;
      }
      auto& [name, dir] = kids[o.dirIndex++];
      e->count = ++o.dirCount;
      e->type = dir ? IOCFG_DT_DIR : 8;
      snprintf(e->name, sizeof e->name, "%s", name.c_str());
      return 0;
    }
    // Directories report 0755 with two links; files report 0644 with one link and their data
    // length.
    case IOCFG_STAT: {
      auto* st = reinterpret_cast<struct stat*>(arg);
      st->st_mode = self->second.dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
      st->st_nlink = self->second.dir ? 2 : 1;
      st->st_size = static_cast<off_t>(self->second.data.size());
      return 0;
    }
    // Moves the node and every path below it by rewriting the prefix, so "/d" to "/e" turns
    // "/d/inner" into "/e/inner". Entries are collected first and inserted after the loop, so the
    // erasing loop never meets a new key. An existing destination is overwritten, and the open
    // follows its node to the new path.
    case IOCFG_RENAME: {
      std::string to = reinterpret_cast<const char*>(arg);
      auto parent = s->nodes.find(Parent(to));
      if (parent == s->nodes.end() || !parent->second.dir) return Fail(ENOENT);
      std::map<std::string, Node> moved;
      std::string prefix = o.path + "/";
      for (auto it = s->nodes.begin(); it != s->nodes.end();) {
        if (it->first == o.path || it->first.compare(0, prefix.size(), prefix) == 0) {
          moved[to + it->first.substr(o.path.size())] = it->second;
          it = s->nodes.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& [p, n] : moved) s->nodes[p] = n;
      o.path = to;
      return 0;
    }
    // Records the position and marks a transfer as pending; a second seek while one is pending
    // counts as mixed. The lock is released before the pause so other threads can act during it.
    case IOCFG_SEEK: {
      s->seeks++;
      s->lastSeek = static_cast<uint32_t>(arg);
      if (o.inTransfer) s->mixed++;
      o.inTransfer = true;
      o.pos = static_cast<uint32_t>(arg);
      int delay = s->seekDelayUs.load();
      g.unlock();
      if (delay > 0) usleep(static_cast<useconds_t>(delay));
      return 0;
    }
    // Only files can be unlinked.
    case IOCFG_UNLINK:
      if (self->second.dir) return Fail(EISDIR);
      s->nodes.erase(self);
      return 0;
    // f_files counts every node, the root included.
    case IOCFG_STATFS: {
      auto* sf = reinterpret_cast<struct statfs*>(arg);
      sf->f_bsize = 4096;
      sf->f_blocks = 1000;
      sf->f_bfree = 250;
      sf->f_files = s->nodes.size();
      sf->f_namelen = 30;
      return 0;
    }
    default:
      return Fail(EINVAL);
  }
}

// One driver table for all stores (the store is the open's context).
inline driver_t* Driver() {
  static driver_t* d = iocfg_drv_add(Open_, Close_, Read_, Write_, Control_);
  return d;
}

}  // namespace memfs
