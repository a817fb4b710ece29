// File-change notification: inotify or stat polling, run by the thread
// "fsnotify", and the watcher class on top of it.
#include "lib/core/sys/fswatch.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OS/locks.h"
#include "OS/semaphore.h"
#include "OS/threads.h"
#include "OS/log.h"
#include "OS/task.h"
#include "lib/core/lang/lang_str.h"

// One client watch; its address is the handle.
struct fsnotify_watch {
  // In inotify mode this pattern is matched against each event's full path with wildcmpnc. In poll
  // mode it is passed to stat as it stands.
  char path[kFsNotifyPathMax + 1];   // pattern, "\" turned into "/"
  fsnotify_callback callback;
  void* context;
  // Starts at {0, 0}, so the first poll pass notifies once for every path that exists.
  timespec last;                     // modification time seen last (poll mode)
  // Set by RmWatch during a pass. Every loop skips such a watch, and EndPass frees it.
  bool removed;                      // removed while its notifier notified
  fsnotify_watch* next;
};

namespace {

const char kSource[] = "fsnotify2";
constexpr int kPriority = 15;
constexpr unsigned kStack = 16384;
// Room for one event with the longest name.
constexpr size_t kReadSize = sizeof(inotify_event) + 256;

// A directory with an inotify watch.
struct WatchedDir {
  int wd;
  char path[kFsNotifyPathMax + 1];
  WatchedDir* next;
};

void LogFailure(const char* text) {
  Log::Msg(Log::Error, kSource, "%s : %d", text, errno);
}

}  // namespace

class FsNotifyEngine {
 public:
  FsNotifyEngine(bool pollMode_, unsigned pollMs_) : pollMode(pollMode_), pollMs(pollMs_) {}
  ~FsNotifyEngine();

  int PollModeInit();
  fsnotify_watch* AddWatch(const char* path, fsnotify_callback cb, void* context);
  int RmWatch(fsnotify_watch* handle);
  void PollOnce();
  bool Started() const { return state.load() == Running; }

  void Main();   // the thread

 private:
  enum State { NotStarted, Running, Failed };
  class Thread;

  bool StartOnce();
  void ReadLoop();
  void PollLoop();
  void HandleEvent(int wd, uint32_t mask, const char* name);
  void Notify(fsnotify_watch* w, uint32_t flag, const char* path);
  void EndPass();

  // Each public entry point and both notification passes lock it. A callback therefore runs while
  // no watch or directory can be added or freed by another thread.
  Mutex mutex;                        // the lists; held while callbacks run
  fsnotify_watch* clients = nullptr;  // newest first
  WatchedDir* dirs = nullptr;
  std::atomic<State> state{NotStarted};
  bool pollMode;
  unsigned pollMs;
  int fd = -1;                        // inotify descriptor
  // The destructor writes one byte to wake[1], so the poll in ReadLoop returns even when no
  // inotify event comes.
  int wake[2] = {-1, -1};             // ends the read loop
  Semaphore pollWake{0, 1};           // ends the poll loop's sleep
  std::atomic<bool> stopping{false};
  // Above 0 while HandleEvent or PollOnce walks clients. RmWatch then only marks the watch,
  // because unlinking it would break the walk's next pointers.
  int passDepth = 0;                  // notification passes in progress
  bool sweep = false;                 // removed watches wait for the pass end
  Thread* thread = nullptr;
};

class FsNotifyEngine::Thread : public Task {
 public:
  explicit Thread(FsNotifyEngine& e) : Task("fsnotify", kPriority, kStack), engine(e) {
    ReleaseStart();
  }
  // Waits until Main has returned, so deleting the Thread joins it.
  ~Thread() override { WaitFinished(); }
  void Main() override { engine.Main(); }

 private:
  FsNotifyEngine& engine;
};

// Stops, wakes and joins the thread before closing fd and freeing the lists. The loops use all
// three, so this order must be kept.
FsNotifyEngine::~FsNotifyEngine() {
  stopping.store(true);
  if (wake[1] >= 0) {
    char c = 1;
    while (write(wake[1], &c, 1) < 0 && errno == EINTR) {
    }
  }
  pollWake.Signal();
  delete thread;   // joins
  if (fd >= 0) close(fd);
  for (int& w : wake)
    if (w >= 0) close(w);
  while (clients) {
    fsnotify_watch* w = clients;
    clients = w->next;
    delete w;
  }
  while (dirs) {
    WatchedDir* d = dirs;
    dirs = d->next;
    delete d;
  }
}

int FsNotifyEngine::PollModeInit() {
  MutexLock lk(mutex);
  // The mode is fixed once StartOnce has run, and that includes a failed start.
  if (state.load() != NotStarted) return -1;
  pollMode = true;
  return 0;
}

// Under the mutex.
bool FsNotifyEngine::StartOnce() {
  // Failed is kept for good, so after one failed start every later AddWatch fails without
  // retrying.
  if (state.load() != NotStarted) return state.load() == Running;
  if (!pollMode) {
    fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || pipe2(wake, O_CLOEXEC) != 0) {
      LogFailure("init_once() failed");
      state.store(Failed);
      return false;
    }
  }
  state.store(Running);
  // Created under the mutex after state is Running, so the thread's first pass waits for this
  // AddWatch to finish.
  thread = new Thread(*this);
  return true;
}

fsnotify_watch* FsNotifyEngine::AddWatch(const char* path, fsnotify_callback cb, void* context) {
  MutexLock lk(mutex);
  if (!StartOnce()) {
    LogFailure("add_watch failed");
    return nullptr;
  }
  if (!path) {
    errno = EINVAL;
    LogFailure("add_watch failed");
    return nullptr;
  }
  // Checked before copying, so the snprintf calls below never cut. A 64-character path is refused.
  if (strlen(path) > kFsNotifyPathMax) {
    errno = ENAMETOOLONG;
    LogFailure("path too long");
    return nullptr;
  }
  char clean[kFsNotifyPathMax + 1];
  snprintf(clean, sizeof clean, "%s", path);
  replace(clean, '\\', '/');

  if (!pollMode) {
    // The directory up to and including its last "/", or the path itself.
    char dir[kFsNotifyPathMax + 1];
    snprintf(dir, sizeof dir, "%s", clean);
    if (char* slash = strrchr(dir, '/')) slash[1] = '\0';
    bool known = false;
    // Directories are matched by exact string, so two spellings of one directory get two entries.
    // The kernel may return the same wd for both.
    for (WatchedDir* d = dirs; d; d = d->next) {
      if (strcmp(d->path, dir) == 0) {
        known = true;
        break;
      }
    }
    if (!known) {
      // With IN_CLOSE_WRITE, only files closed after being opened for writing raise events.
      int wd = inotify_add_watch(fd, dir, IN_CLOSE_WRITE);
      if (wd < 0) {
        LogFailure("inotify_add_watch() failed");
        return nullptr;
      }
      WatchedDir* d = new WatchedDir;
      d->wd = wd;
      memcpy(d->path, dir, sizeof d->path);
      d->next = dirs;
      dirs = d;
    }
  } else if (has_wildcards(clean)) {
    errno = EINVAL;
    LogFailure("no wildcards in poll mode");
    return nullptr;
  }
  if (!cb) {
    errno = EINVAL;
    LogFailure("no callback");
    return nullptr;
  }
  // Pushed at the head, so newer watches are notified first.
  fsnotify_watch* w = new fsnotify_watch;
  memcpy(w->path, clean, sizeof w->path);
  w->callback = cb;
  w->context = context;
  w->last = timespec{0, 0};
  w->removed = false;
  w->next = clients;
  clients = w;
  return w;
}

int FsNotifyEngine::RmWatch(fsnotify_watch* handle) {
  if (!handle) return -1;
  MutexLock lk(mutex);
  for (fsnotify_watch** p = &clients; *p; p = &(*p)->next) {
    if (*p != handle) continue;
    // Only the mutex holder gets here, so a positive depth means this thread's callback is inside
    // a pass.
    if (passDepth > 0) {
      // A callback of this thread removes a watch while the list is walked:
      // it is unlinked when the walk ends.
      handle->removed = true;
      sweep = true;
    } else {
      *p = handle->next;
      delete handle;
    }
    return 0;
  }
  return -1;   // not one of this notifier's watches
}

// Under the mutex, at the end of a notification pass.
void FsNotifyEngine::EndPass() {
  // Only the outermost pass sweeps, and only when some watch was marked.
  if (--passDepth > 0 || !sweep) return;
  sweep = false;
  for (fsnotify_watch** p = &clients; *p;) {
    fsnotify_watch* w = *p;
    if (w->removed) {
      *p = w->next;
      delete w;
    } else {
      p = &w->next;
    }
  }
}

void FsNotifyEngine::Notify(fsnotify_watch* w, uint32_t flag, const char* path) {
  Log::Msg(Log::Debug, kSource, "%s-changed ; %s", flag ? "dir" : "file", path);
  // path points into the caller's buffer and is valid only during the callback.
  FSEVENT ev{flag, path, ""};
  w->callback(&ev, w->context);
}

void FsNotifyEngine::Main() {
  if (pollMode)
    PollLoop();
  else
    ReadLoop();
}

void FsNotifyEngine::ReadLoop() {
  Log::Msg(Log::Debug, kSource, "(read) task starting");
  alignas(inotify_event) char buf[kReadSize];
  while (!stopping.load()) {
    // Watches the inotify descriptor and the wake pipe, so the destructor can end an endless wait.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int r;
    {
      block_state bs("read");
      r = poll(fds, 2, -1);
    }
    // Checked right after poll, so the wake byte ends the loop without reading.
    if (stopping.load()) break;
    // Other poll errors fall through to read, and the read result decides what happens.
    if (r < 0) {
      if (errno == EINTR) continue;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A short read, end of file or a non-EINTR error closes inotify and sets Failed, so Started()
    // turns false and the thread ends.
    if (n < static_cast<ssize_t>(sizeof(inotify_event))) {
      MutexLock lk(mutex);
      close(fd);
      fd = -1;
      LogFailure("read error ; task terminating");
      state.store(Failed);
      return;
    }
    size_t off = 0;
    // Each header is followed by ev.len name bytes. With len 16, for example, the next event
    // starts sizeof(inotify_event) + 16 bytes further on.
    while (off + sizeof(inotify_event) <= static_cast<size_t>(n)) {
      inotify_event ev;
      memcpy(&ev, buf + off, sizeof ev);
      size_t total = sizeof(inotify_event) + ev.len;
      // An event that runs past the bytes read is dropped.
      if (off + total > static_cast<size_t>(n)) break;
      // The name is padded with NULs; never read beyond this event.
      char name[257] = {};
      // At most 256 bytes are copied into 257, so name always keeps a terminating NUL.
      if (ev.len > 0) memcpy(name, buf + off + sizeof(inotify_event), ev.len < 256 ? ev.len : 256);
      HandleEvent(ev.wd, ev.mask, name);
      off += total;
    }
  }
}

void FsNotifyEngine::HandleEvent(int wd, uint32_t mask, const char* name) {
  MutexLock lk(mutex);
  // Raised before any callback, so a watch removed from a callback stays linked until EndPass.
  ++passDepth;
  // The same directory may be watched under several spellings of its path.
  for (WatchedDir* d = dirs; d; d = d->next) {
    if (d->wd != wd) continue;
    char full[kFsNotifyPathMax + 1];
    // d->path keeps its trailing "/", so full is the directory joined with the name. An event on
    // the directory itself has an empty name and gives the directory path.
    int len = snprintf(full, sizeof full, "%s%s", d->path, name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof full) {
      // A cut path could match another watch's pattern.
      errno = ENAMETOOLONG;
      LogFailure("event path too long");
      continue;
    }
    // An empty name means the event concerns the watched directory itself.
    uint32_t flag = name[0] ? 0 : 1;
    for (fsnotify_watch* w = clients; w; w = w->next) {
      if (!w->removed && wildcmpnc(w->path, full)) Notify(w, flag, full);
    }
  }
  // Every entry with this wd is dropped, including other spellings of the same directory.
  if (mask & IN_IGNORED) {
    // The kernel dropped the watch (the directory went): a later watch of
    // the same directory must set a new one.
    for (WatchedDir** p = &dirs; *p;) {
      if ((*p)->wd == wd) {
        WatchedDir* d = *p;
        *p = d->next;
        delete d;
      } else {
        p = &(*p)->next;
      }
    }
  }
  EndPass();
}

void FsNotifyEngine::PollLoop() {
  Log::Msg(Log::Debug, kSource, "(poll) task starting");
  while (!stopping.load()) {
    PollOnce();
    // Sleeps pollMs, or returns early when the destructor signals pollWake.
    pollWake.Wait(static_cast<long>(pollMs));
  }
}

void FsNotifyEngine::PollOnce() {
  MutexLock lk(mutex);
  // In inotify mode a pass does nothing, so a test calling it there sees no stat.
  if (!pollMode) return;
  ++passDepth;
  for (fsnotify_watch* w = clients; w; w = w->next) {
    if (w->removed) continue;
    struct stat st;
    if (stat(w->path, &st) != 0) {
      if (errno != ENOENT) Log::Msg(Log::Debug, kSource, "stat(%s) failed, code=%d", w->path, errno);
      continue;
    }
    if (st.st_mtim.tv_sec == w->last.tv_sec && st.st_mtim.tv_nsec == w->last.tv_nsec) continue;
    // Stored before the callback, so one change is reported once even if the callback is slow.
    w->last = st.st_mtim;
    // A directory is reported with flag 1, as inotify reports events on a directory itself.
    Notify(w, S_ISDIR(st.st_mode) ? 1 : 0, w->path);
  }
  EndPass();
}

// ---------------------------------------------------------------- FsNotify

FsNotify::FsNotify(bool pollMode, unsigned pollMs) : engine(new FsNotifyEngine(pollMode, pollMs)) {}
// Deleting the engine joins its thread and frees every watch still registered.
FsNotify::~FsNotify() { delete engine; }
int FsNotify::PollModeInit() { return engine->PollModeInit(); }
fsnotify_watch* FsNotify::AddWatch(const char* path, fsnotify_callback cb, void* context) {
  return engine->AddWatch(path, cb, context);
}
int FsNotify::RmWatch(fsnotify_watch* handle) { return engine->RmWatch(handle); }
void FsNotify::PollOnce() { engine->PollOnce(); }
bool FsNotify::Started() const { return engine->Started(); }

FsNotify& FsNotify::Process() {
  // Lives until the process ends: its thread may still be reading then.
  static FsNotify* theNotifier = new FsNotify;
  return *theNotifier;
}

int fsnotify_pollmode_init() { return FsNotify::Process().PollModeInit(); }

fsnotify_watch* fsnotify_add_watch(const char* path, fsnotify_callback cb, void* context) {
  return FsNotify::Process().AddWatch(path, cb, context);
}

int fsnotify_rm_watch(fsnotify_watch* handle) { return FsNotify::Process().RmWatch(handle); }

// ---------------------------------------------------------------- FsWatch

FsWatch::FsWatch(const char* path) : notifier(&FsNotify::Process()) {
  // An event may reach FileEvent before a derived constructor ends.
  if (path) SetWatchPath(path);
}

FsWatch::FsWatch(FsNotify& n, const char* path) : notifier(&n) {
  if (path) SetWatchPath(path);
}

FsWatch::~FsWatch() { RemoveWatch(); }

// context is the FsWatch that SetWatchPath registered as this.
void FsWatch::Callback(const FSEVENT* event, void* context) {
  static_cast<FsWatch*>(context)->FileEvent(event);
}

bool FsWatch::SetWatchPath(const char* path) {
  // The old watch is removed first, so at most one watch calls this object.
  RemoveWatch();
  if (!path) return false;
  fsnotify_watch* h = notifier->AddWatch(path, Callback, this);
  handle.store(h);
  return h != nullptr;
}

void FsWatch::RemoveWatch() {
  // exchange hands the handle to only one caller, so a RemoveWatch followed by the destructor
  // removes the watch once.
  fsnotify_watch* h = handle.exchange(nullptr);
  if (h) notifier->RmWatch(h);
}
