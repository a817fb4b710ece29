// Device file system over FUSE: device list, session threads, shutdown and
// the FUSE callbacks that turn file-system requests into driver calls.
#include "OS/fuse/iocfg.h"
#include "OS/fuse/iocfg_ops.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <vector>

#include "OS/log.h"
#include "OS/platform/platform.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/sys/file.h"
#include "lib/core/sys/moduleinfo.h"

// The driver threads of one device. The session's FUSE threads hand every
// driver call to them and wait for its result: the driver then runs with
// the process's descriptors (a CAN socket, a log file), which the session's
// own descriptor table does not hold. Guarded by lock.
struct iocfg_dev_t::DriverPool {
  struct Job {
    int (*run)(void*);
    void* arg;
    int result = 0;
    int err = 0;   // errno after run
    bool done = false;
  };
  char name[64] = {};
  std::mutex lock;
  std::condition_variable work;       // a job was queued, or stop
  std::condition_variable finished;   // a job is done
  std::deque<Job*> queue;
  std::vector<pthread_t> threads;
  unsigned idle = 0;
  bool stop = false;
};

namespace {

const char* const kSource = "iocfg2/fuse";

// Shutdown polls every kStepMs, prints its pending line once a second and
// gives up after kShutdownSteps.
constexpr unsigned kStepMs = 50;
constexpr int kStepsPerSecond = 1000 / kStepMs;
constexpr int kShutdownSteps = 5 * kStepsPerSecond;

// -1 at start, +1 while initialised, +1 for every callback running.
std::atomic<int32_t> opsCounter{-1};

std::atomic<FILE*> output{nullptr};

// Device list, newest first; only added to.
std::atomic<iocfg_dev_t*> firstDevice{nullptr};
std::mutex listLock;

// Mount set-up changes process-wide signal dispositions for a moment:
// one set-up at a time.
std::mutex setupLock;

thread_local iocfg_dev_t* boundDevice = nullptr;

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
  FILE* out = output.load();
  if (!out) out = stdout;
  va_list ap;
  va_start(ap, format);
  vfprintf(out, format, ap);
  va_end(ap);
  fflush(out);
}

// ---------------------------------------------------------------- waking a session

void WakeHandler(int) {}

// A session thread waits inside the FUSE loop until its session ends; a
// signal without SA_RESTART lets it see that the session was told to end.
bool WakeHandlerInstalled() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    int sig = iocfg_wake_signal();
    struct sigaction cur;
    memset(&cur, 0, sizeof cur);
    if (sigaction(sig, nullptr, &cur) != 0) return;
    if (cur.sa_handler != SIG_DFL || (cur.sa_flags & SA_SIGINFO)) {
      Log::Msg(Log::Warning, kSource, "signal %d in use: sessions end at their next request", sig);
      return;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = WakeHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ok = sigaction(sig, &sa, nullptr) == 0;
  });
  return ok;
}

void WakeSessions() {
  if (!WakeHandlerInstalled()) return;
  for (iocfg_dev_t* d = firstDevice.load(std::memory_order_acquire); d; d = d->next) {
    std::lock_guard<std::mutex> g(d->runLock);
    if (d->state == iocfg_dev_t::Looping) pthread_kill(d->thread, iocfg_wake_signal());
  }
}

bool AllSessionsEnded() {
  for (iocfg_dev_t* d = firstDevice.load(std::memory_order_acquire); d; d = d->next) {
    std::lock_guard<std::mutex> g(d->runLock);
    if (d->state != iocfg_dev_t::Ended) return false;
  }
  return true;
}

// ---------------------------------------------------------------- session thread

// The FUSE set-up installs handlers of its own for these signals (ending the
// session on INT, HUP and TERM); the program keeps its own handling.
class SavedSignals {
 public:
  SavedSignals() {
    for (unsigned i = 0; i < kCount; ++i) {
      memset(&old[i], 0, sizeof old[i]);
      saved[i] = sigaction(kSignals[i], nullptr, &old[i]) == 0;
    }
  }
  ~SavedSignals() {
    for (unsigned i = 0; i < kCount; ++i)
      if (saved[i]) sigaction(kSignals[i], &old[i], nullptr);
  }
  SavedSignals(const SavedSignals&) = delete;
  SavedSignals& operator=(const SavedSignals&) = delete;

 private:
  static constexpr unsigned kCount = 4;
  static constexpr int kSignals[kCount] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};
  struct sigaction old[kCount];
  bool saved[kCount];
};

// Programs started by the shell must not hold the device connection open.
void CloseOnExec(struct fuse* f) {
  struct fuse_session* se = fuse_get_session(f);
  struct fuse_chan* ch = se ? fuse_session_next_chan(se, nullptr) : nullptr;
  int fd = ch ? fuse_chan_fd(ch) : -1;
  if (fd < 0) return;
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The device connection must close when the process is ended, even while a
// thread of the process waits in a request on this very mount: the kernel
// ends such a request (and the wait) only when the last descriptor of the
// connection closes, and a descriptor in the process's shared table closes
// only after the last thread has gone, the waiting one included. So the
// session and its FUSE worker threads get a descriptor table of their own,
// which goes (and with it the connection) when they are killed; the rest of
// the process never holds the connection. The copies of the process's
// descriptors in the new table are closed, except the standard streams and
// the console stream, so that the table keeps nothing else open; the
// driver runs on driver threads of the process's own table (DriverPool).
bool OwnDescriptorTable() {
  if (unshare(CLONE_FILES) != 0) return false;
  FILE* out = output.load();
  int const keep = out ? fileno(out) : -1;
  if (keep > 2) {
    if (keep > 3) close_range(3, static_cast<unsigned>(keep) - 1, 0);
    close_range(static_cast<unsigned>(keep) + 1, ~0u, 0);
  } else {
    close_range(3, ~0u, 0);
  }
  return true;
}

// A field of /proc/self/mountinfo with its octal escapes ("\040") undone.
std::string MountInfoField(const char* field, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    auto octal = [&](size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    if (field[i] == '\\' && i + 3 < length && field[i + 1] <= '3' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// True when this device's file system ("fuse.<name>") is mounted right at
// path in the process's mount namespace.
bool DeviceMountedAt(const char* path, const char* name) {
  FILE* f = fopen("/proc/self/mountinfo", "re");
  if (!f) return false;
  std::string const type = std::string("fuse.") + name;
  bool found = false;
  char* line = nullptr;
  size_t cap = 0;
  while (!found && getline(&line, &cap, f) > 0) {
    // id parent dev root mountpoint options [optional...] - type source ...
    const char* field[5] = {};
    size_t len[5] = {};
    const char* p = line;
    for (int i = 0; i < 5 && *p; ++i) {
      field[i] = p;
      while (*p && *p != ' ' && *p != '\n') ++p;
      len[i] = static_cast<size_t>(p - field[i]);
      if (*p == ' ') ++p;
    }
    const char* dash = strstr(p, " - ");
    if (!field[4] || !dash) continue;
    const char* t = dash + 3;
    size_t const tlen = strcspn(t, " \n");
    found = MountInfoField(field[4], len[4]) == path && std::string(t, tlen) == type;
  }
  free(line);
  fclose(f);
  return found;
}

// A mount of this device left at its mount point by an ended run of the
// program (its session gone, so the kernel answers "not connected") is
// taken away, lazily, before the new mount. Nothing else is unmounted: not
// a mount that still answers, not another file system.
void ClearStaleMount(iocfg_dev_t* dev) {
  struct stat st {};
  if (stat(dev->mountPath, &st) == 0 || errno != ENOTCONN) return;
  if (!DeviceMountedAt(dev->mountPath, dev->name)) return;
  fuse_unmount(dev->mountPath, nullptr);
  bool const gone = stat(dev->mountPath, &st) == 0 || errno != ENOTCONN;
  Log::Msg(gone ? Log::Info : Log::Error, kSource, "'%s': mount of an ended run %s", dev->name,
           gone ? "removed" : "not removed");
}

// ---------------------------------------------------------------- driver threads

using DriverPool = iocfg_dev_t::DriverPool;

// A device starts with this many driver threads; the last idle one to take
// a job starts one more, up to the most, so that a call held up in the
// driver does not hold up the others.
constexpr unsigned kFirstDriverThreads = 2;
constexpr unsigned kMostDriverThreads = 16;

void* DriverThread(void* arg);

// Starts one more driver thread; with the pool's lock held.
bool AddDriverThread(DriverPool* p) {
  char task[64];
  snprintf(task, sizeof task, "fuse%u/%.50s", static_cast<unsigned>(p->threads.size()) + 1, p->name);
  pthread_t t = linuxHlpTaskCreate(task, DriverThread, p, 0, 0);
  if (t == 0) return false;
  p->threads.push_back(t);
  return true;
}

void* DriverThread(void* arg) {
  DriverPool* p = static_cast<DriverPool*>(arg);
  std::unique_lock<std::mutex> g(p->lock);
  for (;;) {
    ++p->idle;
    p->work.wait(g, [p] { return p->stop || !p->queue.empty(); });
    --p->idle;
    if (p->queue.empty()) break;   // stopped
    DriverPool::Job* j = p->queue.front();
    p->queue.pop_front();
    if (p->idle == 0 && !p->stop && p->threads.size() < kMostDriverThreads) AddDriverThread(p);
    g.unlock();
    errno = 0;
    int r = j->run(j->arg);
    int e = errno;
    g.lock();
    j->result = r;
    j->err = e;
    j->done = true;
    p->finished.notify_all();
  }
  g.unlock();
  linuxHlpTaskDestroy(0);
  return nullptr;
}

// A pool with its first threads; null when not one thread could be started.
DriverPool* NewDriverPool(const char* name) {
  DriverPool* p = new (std::nothrow) DriverPool;
  if (!p) return nullptr;
  snprintf(p->name, sizeof p->name, "%s", name);
  {
    std::lock_guard<std::mutex> g(p->lock);
    for (unsigned i = 0; i < kFirstDriverThreads; ++i) AddDriverThread(p);
    if (!p->threads.empty()) return p;
  }
  delete p;
  return nullptr;
}

// Ends the threads of a pool that has no job left, and frees it.
void DeleteDriverPool(DriverPool* p) {
  if (!p) return;
  std::vector<pthread_t> threads;
  {
    std::lock_guard<std::mutex> g(p->lock);
    p->stop = true;
    threads = p->threads;
  }
  p->work.notify_all();
  for (pthread_t t : threads) linuxHlpTaskWait(t);
  delete p;
}

// Runs call() (a driver call that reports failures in errno) on one of d's
// driver threads and returns its result with errno as it left it; without
// a pool on the calling thread.
template <class Call>
int OnDriverThread(iocfg_dev_t* d, Call& call) {
  DriverPool* p = d->pool;
  if (!p) {
    errno = 0;
    return call();
  }
  DriverPool::Job job;
  job.run = [](void* a) { return (*static_cast<Call*>(a))(); };
  job.arg = &call;
  std::unique_lock<std::mutex> g(p->lock);
  p->queue.push_back(&job);
  p->work.notify_one();
  p->finished.wait(g, [&job] { return job.done; });
  errno = job.err;
  return job.result;
}

void* SessionMain(void* arg) {
  iocfg_dev_t* dev = static_cast<iocfg_dev_t*>(arg);
  const char* taskName = linuxHlpTaskName(0);
  // A stale mount is looked for in the process's table: what the thread
  // opens in a table of its own has the numbers of the process's open
  // descriptors, so the race checker of the test builds, which keeps one
  // table per process, would take it for theirs.
  ClearStaleMount(dev);
  if (!OwnDescriptorTable())
    Log::Msg(Log::Warning, kSource, "'%s': no descriptor table of its own (%d): a process ended while "
             "it uses the mount may hang", dev->name, errno);
  if (mkdir(dev->mountPath, kDataDirMode) != 0 && errno != EEXIST)
    Log::Msg(Log::Error, kSource, "mkdir '%s' failed", dev->mountPath);

  std::vector<std::string> args = {taskName, dev->mountPath, "-o", "auto_unmount",
                                   "-o", "readdir_ino", "-o", "atomic_o_trunc",
                                   "-o", "direct_io"};
  // Other users reach the mount only on the board; on a host it stays the
  // test's or the developer's own.
  if (zelplat::ServesOtherHosts()) {
    args.push_back("-o");
    args.push_back("allow_other");
  }
  args.push_back("-f");
  if (dev->driver->debug) args.push_back("-d");
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  char* mountPoint = nullptr;
  int multiThreaded = 0;
  struct fuse* f;
  {
    std::lock_guard<std::mutex> g(setupLock);
    SavedSignals keep;
    f = fuse_setup(static_cast<int>(args.size()), argv.data(), &iocfg_operations(),
                   sizeof(struct fuse_operations), &mountPoint, &multiThreaded, dev);
  }

  int result = 0;
  if (f) {
    CloseOnExec(f);
    dev->session.store(f);
    bool run;
    {
      std::lock_guard<std::mutex> g(dev->runLock);
      run = !dev->stop.load();
      if (run) dev->state = iocfg_dev_t::Looping;
    }
    int rc = 0;
    if (run) rc = multiThreaded ? fuse_loop_mt(f) : fuse_loop(f);
    {
      std::lock_guard<std::mutex> g(dev->runLock);
      dev->state = iocfg_dev_t::Ending;
    }
    Print("fuse -> teardown(%s)\n", dev->name);
    fuse_teardown(f, mountPoint);
    dev->session.store(nullptr);
    dev->CloseLeftOpen();
    result = rc == -1 ? 1 : 0;
  }
  Log::Msg(Log::Error, kSource, "task %s terminated with result = %d", taskName, result);

  {
    std::lock_guard<std::mutex> g(dev->runLock);
    dev->state = iocfg_dev_t::Ended;
  }
  int undecided = 0;
  bool kept = !dev->owner.compare_exchange_strong(undecided, 2);
  // A kept entry lives on and nobody joins its thread; otherwise the adder
  // joins this thread before it frees the entry.
  if (kept) pthread_detach(pthread_self());
  dev->ended.Signal();
  linuxHlpTaskDestroy(0);
  return nullptr;
}

// ---------------------------------------------------------------- callbacks

iocfg_dev_t* CurrentDevice() {
  if (boundDevice) return boundDevice;
  struct fuse_context* c = fuse_get_context();
  return c ? static_cast<iocfg_dev_t*>(c->private_data) : nullptr;
}

int DOpen(iocfg_dev_t* d, const char* path, int flags, int mode) {
  return d->driver->open ? d->driver->open(d->context, path, flags, mode) : -1;
}
int DClose(iocfg_dev_t* d, int fd) { return d->driver->close ? d->driver->close(fd) : -1; }
int DRead(iocfg_dev_t* d, int fd, void* buf, unsigned n) {
  return d->driver->read ? d->driver->read(fd, buf, n) : -1;
}
int DWrite(iocfg_dev_t* d, int fd, const void* buf, unsigned n) {
  return d->driver->write ? d->driver->write(fd, buf, n) : -1;
}
int DControl(iocfg_dev_t* d, int fd, int code, long arg) {
  return d->driver->control ? d->driver->control(fd, code, arg) : -1;
}
template <class T>
long PtrArg(T* p) {
  return reinterpret_cast<long>(p);
}
// Closes fd keeping errno of the failure being reported.
void CloseKeep(iocfg_dev_t* d, int fd) {
  int e = errno;
  DClose(d, fd);
  errno = e;
}

}  // namespace

// An open file or directory: the driver's descriptor and the lock that keeps
// a positioning and the transfer after it together.
struct iocfg_dev_t::OpenHandle {
  explicit OpenHandle(int f) : fd(f) {}
  int fd;
  std::mutex lock;
  OpenHandle* prev = nullptr;
  OpenHandle* next = nullptr;
};

namespace {

using OpenHandle = iocfg_dev_t::OpenHandle;

OpenHandle* Handle(struct fuse_file_info* fi) {
  return reinterpret_cast<OpenHandle*>(static_cast<uintptr_t>(fi->fh));
}

// Makes fd the file handle of fi and counts it as open on d.
int Keep(struct fuse_file_info* fi, iocfg_dev_t* d, int fd) {
  OpenHandle* h = new (std::nothrow) OpenHandle(fd);
  if (!h) {
    DClose(d, fd);
    return -ENOMEM;
  }
  {
    std::lock_guard<std::mutex> g(d->openLock);
    h->next = d->open;
    if (d->open) d->open->prev = h;
    d->open = h;
  }
  fi->fh = reinterpret_cast<uintptr_t>(h);
  return 0;
}

void Forget(iocfg_dev_t* d, OpenHandle* h) {
  std::lock_guard<std::mutex> g(d->openLock);
  if (h->prev) h->prev->next = h->next;
  else d->open = h->next;
  if (h->next) h->next->prev = h->prev;
  h->prev = h->next = nullptr;
}

void AdjustDir(struct stat* st) {
  if (S_ISDIR(st->st_mode)) {
    st->st_mode |= 0777;
    st->st_nlink = 1;
  }
}

// Runs one callback for the calling session's device: counted and traced,
// a -1 of the driver becomes -errno (-EIO without one), other results pass.
template <class Body>
int Serve(const char* callback, const char* path, Body body) {
  iocfg_dev_t* dev = CurrentDevice();
  nester trace(callback, dev);
  if (!dev || !dev->driver) return -EIO;
  auto call = [&] { return body(dev); };
  int r = OnDriverThread(dev, call);
  if (r == -1) r = errno > 0 ? -errno : -EIO;
  if (dev->driver->debug) {
    if (r < 0) {
      char buf[64];
      Log::Msg(Log::Error, kSource, "%s(%s) -> return %d (%s)", callback, path ? path : "", r,
               strerror_r(-r, buf, sizeof buf));
    } else {
      Log::Msg(Log::Debug, kSource, "%s(%s) -> return %d", callback, path ? path : "", r);
    }
  }
  return r;
}

int iof_getattr(const char* path, struct stat* st) {
  return Serve("iof_getattr", path, [&](iocfg_dev_t* d) {
    int fd = DOpen(d, path, 0, 0);
    if (fd < 0) return fd;
    memset(st, 0, sizeof *st);
    int r = DControl(d, fd, IOCFG_STAT, PtrArg(st));
    CloseKeep(d, fd);
    if (r == 0) AdjustDir(st);
    return r;
  });
}

int iof_fgetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  return Serve("iof_fgetattr", path, [&](iocfg_dev_t* d) {
    OpenHandle* h = Handle(fi);
    std::lock_guard<std::mutex> g(h->lock);
    memset(st, 0, sizeof *st);
    int r = DControl(d, h->fd, IOCFG_STAT, PtrArg(st));
    if (r == 0) AdjustDir(st);
    return r;
  });
}

// Opens path, runs one control request on it and closes it again.
int ControlOnPath(iocfg_dev_t* d, const char* path, int code, long arg) {
  int fd = DOpen(d, path, 0, 0);
  if (fd < 0) return fd;
  int r = DControl(d, fd, code, arg);
  CloseKeep(d, fd);
  return r;
}

int iof_mkdir(const char* path, mode_t) {
  return Serve("iof_mkdir", path, [&](iocfg_dev_t* d) {
    int fd = DOpen(d, "/", 0, 0);
    if (fd < 0) return fd;
    int r = DControl(d, fd, IOCFG_MKDIR, PtrArg(path));
    CloseKeep(d, fd);
    return r;
  });
}

int iof_rmdir(const char* path) {
  return Serve("iof_rmdir", path,
               [&](iocfg_dev_t* d) { return ControlOnPath(d, path, IOCFG_RMDIR, 0); });
}

int iof_unlink(const char* path) {
  return Serve("iof_unlink", path,
               [&](iocfg_dev_t* d) { return ControlOnPath(d, path, IOCFG_UNLINK, 0); });
}

int iof_rename(const char* from, const char* to) {
  return Serve("iof_rename", from,
               [&](iocfg_dev_t* d) { return ControlOnPath(d, from, IOCFG_RENAME, PtrArg(to)); });
}

int iof_statfs(const char* path, struct statvfs* sv) {
  return Serve("iof_statfs", path, [&](iocfg_dev_t* d) {
    struct statfs sf;
    memset(&sf, 0, sizeof sf);
    int r = ControlOnPath(d, path, IOCFG_STATFS, PtrArg(&sf));
    if (r != 0) return r;
    memset(sv, 0, sizeof *sv);
    sv->f_bsize = static_cast<unsigned long>(sf.f_bsize);
    sv->f_frsize = static_cast<unsigned long>(sf.f_bsize);
    sv->f_blocks = sf.f_blocks;
    sv->f_bfree = sf.f_bfree;
    sv->f_bavail = sf.f_bfree;
    sv->f_files = sf.f_files;
    sv->f_ffree = static_cast<fsfilcnt_t>(-1);
    sv->f_namemax = static_cast<unsigned long>(sf.f_namelen);
    return 0;
  });
}

int OpenFile(const char* callback, const char* path, int flags, struct fuse_file_info* fi) {
  return Serve(callback, path, [&](iocfg_dev_t* d) {
    int fd = DOpen(d, path, flags, 0);
    if (fd < 0) return fd;
    return Keep(fi, d, fd);
  });
}

int iof_open(const char* path, struct fuse_file_info* fi) {
  return OpenFile("iof_open", path, fi->flags, fi);
}

int iof_create(const char* path, mode_t, struct fuse_file_info* fi) {
  return OpenFile("iof_create", path, fi->flags | O_CREAT | O_EXCL, fi);
}

// The driver's positions are 32-bit: the argument of IOCFG_SEEK.
long SeekArg(off_t offset) { return static_cast<long>(static_cast<uint32_t>(offset)); }
constexpr uint64_t kPositions = uint64_t(1) << 32;

int iof_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  return Serve("iof_read", path, [&](iocfg_dev_t* d) {
    // A position the driver cannot be given would read other data.
    if (offset < 0 || static_cast<uint64_t>(offset) >= kPositions) return -EOVERFLOW;
    if (size > INT_MAX) size = INT_MAX;
    OpenHandle* h = Handle(fi);
    std::lock_guard<std::mutex> g(h->lock);
    int r = DControl(d, h->fd, IOCFG_SEEK, SeekArg(offset));
    if (r != 0) return r;
    r = DRead(d, h->fd, buf, static_cast<unsigned>(size));
    // More than the buffer holds cannot be true.
    if (r > static_cast<int>(size)) return -EIO;
    return r;
  });
}

int iof_write(const char* path, const char* buf, size_t size, off_t offset,
              struct fuse_file_info* fi) {
  return Serve("iof_write", path, [&](iocfg_dev_t* d) {
    // Data past the last position would wrap round onto the start.
    if (offset < 0 || static_cast<uint64_t>(offset) + size > kPositions) return -EFBIG;
    if (size > INT_MAX) size = INT_MAX;
    OpenHandle* h = Handle(fi);
    std::lock_guard<std::mutex> g(h->lock);
    int r = DControl(d, h->fd, IOCFG_SEEK, SeekArg(offset));
    if (r != 0) return r;
    r = DWrite(d, h->fd, buf, static_cast<unsigned>(size));
    if (r > static_cast<int>(size)) return -EIO;
    return r;
  });
}

int Release(const char* callback, const char* path, struct fuse_file_info* fi) {
  return Serve(callback, path, [&](iocfg_dev_t* d) {
    OpenHandle* h = Handle(fi);
    int r;
    {
      std::lock_guard<std::mutex> g(h->lock);
      r = DClose(d, h->fd);
    }
    Forget(d, h);
    delete h;
    fi->fh = 0;
    return r;
  });
}

int iof_release(const char* path, struct fuse_file_info* fi) {
  return Release("iof_release", path, fi);
}

int iof_releasedir(const char* path, struct fuse_file_info* fi) {
  return Release("iof_releasedir", path, fi);
}

int iof_opendir(const char* path, struct fuse_file_info* fi) {
  return Serve("iof_opendir", path, [&](iocfg_dev_t* d) {
    int fd = DOpen(d, path, 0, 0);
    if (fd < 0) return fd;
    struct stat st;
    memset(&st, 0, sizeof st);
    int r = DControl(d, fd, IOCFG_STAT, PtrArg(&st));
    if (r != 0) {
      CloseKeep(d, fd);
      return r;
    }
    if (!S_ISDIR(st.st_mode)) {
      DClose(d, fd);
      return -ENOTDIR;
    }
    return Keep(fi, d, fd);
  });
}

int iof_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t,
                struct fuse_file_info* fi) {
  return Serve("iof_readdir", path, [&](iocfg_dev_t* d) {
    OpenHandle* h = Handle(fi);
    std::lock_guard<std::mutex> g(h->lock);
    // The whole directory in one call; FUSE keeps it for the offsets.
    iocfg_dirent e;
    memset(&e, 0, sizeof e);
    while (DControl(d, h->fd, IOCFG_READDIR, PtrArg(&e)) == 0) {
      e.name[sizeof e.name - 1] = '\0';
      struct stat st;
      memset(&st, 0, sizeof st);
      if (e.type == IOCFG_DT_DIR) {
        st.st_mode = 0x40FF;
        st.st_nlink = 1;
      } else {
        st.st_mode = 0x8000;
      }
      if (filler(buf, e.name, &st, 0) != 0) break;
    }
    if (d->driver->debug)
      Log::Msg(Log::Debug, kSource, "iof_readdir(%s) found %d items", path ? path : "",
               static_cast<int>(e.count) - 1);
    return 0;
  });
}

struct fuse_operations MakeOperations() {
  struct fuse_operations ops;
  memset(&ops, 0, sizeof ops);
  ops.getattr = iof_getattr;
  ops.fgetattr = iof_fgetattr;
  ops.mkdir = iof_mkdir;
  ops.rmdir = iof_rmdir;
  ops.unlink = iof_unlink;
  ops.rename = iof_rename;
  ops.statfs = iof_statfs;
  ops.open = iof_open;
  ops.create = iof_create;
  ops.read = iof_read;
  ops.write = iof_write;
  ops.release = iof_release;
  ops.opendir = iof_opendir;
  ops.readdir = iof_readdir;
  ops.releasedir = iof_releasedir;
  return ops;
}

}  // namespace

// ================================================================== public

const struct fuse_operations& iocfg_operations() {
  static const struct fuse_operations ops = MakeOperations();
  return ops;
}

void iocfg_bind_device(iocfg_dev_t* device) { boundDevice = device; }

int iocfg_wake_signal() { return SIGRTMIN + 6; }

FILE* iocfg_set_output(FILE* out) { return output.exchange(out); }

int32_t iocfg_ops_count() { return opsCounter.load(); }

iocfg_dev_t::iocfg_dev_t(driver_t* driver_, const char* absPath, void* context_)
    : driver(driver_), context(context_) {
  snprintf(mountPath, sizeof mountPath, "%s", absPath ? absPath : "");
  const char* slash = strrchr(mountPath, '/');
  name = slash ? slash + 1 : mountPath;
}

void iocfg_dev_t::CloseLeftOpen() {
  for (;;) {
    OpenHandle* h;
    {
      std::lock_guard<std::mutex> g(openLock);
      h = open;
      if (!h) return;
      open = h->next;
      if (open) open->prev = nullptr;
    }
    auto call = [&] { return DClose(this, h->fd); };
    OnDriverThread(this, call);
    delete h;
  }
}

bool iocfg_dev_t::SessionEnded() {
  if (stop.load()) return true;
  struct fuse* s = session.load();
  return s && fuse_exited(s);
}

void iocfg_init() {
  static std::once_flag once;
  std::call_once(once, [] { new ModuleInfo("fuse", 1, 2, 9); });
  opsCounter.fetch_add(1);
}

void iocfg_shutdown() {
  opsCounter.fetch_sub(1);
  for (iocfg_dev_t* d = firstDevice.load(std::memory_order_acquire); d; d = d->next) {
    {
      std::lock_guard<std::mutex> g(d->runLock);
      d->stop.store(true);
      struct fuse* s = d->session.load();
      if (d->state == iocfg_dev_t::Looping && s) fuse_exit(s);
    }
    Print("iocfg_shutdown : shutdown mount '%s'\n", d->name);
  }
  WakeSessions();
  int lastPending = -kStepsPerSecond;
  for (int step = 0;; ++step) {
    int32_t running = opsCounter.load();
    if (running < 0 && AllSessionsEnded()) break;
    if (step >= kShutdownSteps) {
      Print("iocfg_shutdown : gave up waiting (%ld)\n", static_cast<long>(running));
      Log::Msg(Log::Warning, kSource, "shutdown gave up waiting (%ld)", static_cast<long>(running));
      break;
    }
    if (running >= 0 && step - lastPending >= kStepsPerSecond) {
      Print("iocfg_shutdown pending (%ld)\n", static_cast<long>(running));
      lastPending = step;
    }
    linuxHlpSleep(kStepMs);
    WakeSessions();
  }
}

driver_t* iocfg_drv_add(driver_t::open_fn open, driver_t::close_fn close, driver_t::read_fn read,
                        driver_t::write_fn write, driver_t::control_fn control) {
  driver_t* d = new (std::nothrow) driver_t;
  if (!d) return nullptr;
  d->debug = false;
  d->open = open ? open : driver_t::dummy_func<void*, const char*, int, int>;
  d->close = close ? close : driver_t::dummy_func<int>;
  d->read = read ? read : driver_t::dummy_func<int, void*, unsigned>;
  d->write = write ? write : driver_t::dummy_func<int, const void*, unsigned>;
  d->control = control ? control : driver_t::dummy_func<int, int, long>;
  return d;
}

void iocfg_drv_dbg(driver_t* driver, int level) {
  if (driver) driver->debug = level == 1;
}

iocfg_dev_t* iocfg_dev_add(driver_t* driver, const char* mountPath, void* context) {
  if (!driver || !mountPath) return nullptr;
  char abs[4096];
  if (!File::Path::GetAbsolute(mountPath, abs, sizeof abs)) return nullptr;
  const char* slash = strrchr(abs, '/');
  // Never over the root of the file system.
  if (!slash || slash[1] == '\0') return nullptr;
  WakeHandlerInstalled();

  iocfg_dev_t* dev = new (std::nothrow) iocfg_dev_t(driver, abs, context);
  if (!dev) return nullptr;
  dev->pool = NewDriverPool(dev->name);
  if (!dev->pool) {
    delete dev;
    return nullptr;
  }
  char taskName[64];
  snprintf(taskName, sizeof taskName, "fuse/%.58s", dev->name);
  pthread_t t;
  {
    // The thread id is in place before the thread can reach its loop.
    std::lock_guard<std::mutex> g(dev->runLock);
    t = linuxHlpTaskCreate(taskName, SessionMain, dev, 0, 0);
    dev->thread = t;
  }
  if (t == 0) {
    DeleteDriverPool(dev->pool);
    delete dev;
    return nullptr;
  }
  // A mount that does not come up ends its thread within this time.
  dev->ended.Wait(1000);
  int undecided = 0;
  if (!dev->owner.compare_exchange_strong(undecided, 1)) {
    linuxHlpTaskWait(t);
    DeleteDriverPool(dev->pool);
    delete dev;
    return nullptr;
  }
  std::lock_guard<std::mutex> g(listLock);
  dev->next = firstDevice.load();
  firstDevice.store(dev, std::memory_order_release);
  return dev;
}

iocfg_dev_t* iocfg_dev_get(iocfg_dev_t* device) {
  return device ? device->next : firstDevice.load(std::memory_order_acquire);
}

const char* iocfg_dev_name(iocfg_dev_t* device) { return device ? device->name : nullptr; }

const char* iocfg_mount_name(iocfg_dev_t* device) { return device ? device->mountPath : nullptr; }

// ---------------------------------------------------------------- nester

nester::nester(const char* callback_, iocfg_dev_t* device_) : callback(callback_), device(device_) {
  kept = opsCounter.fetch_add(1);
  show("enter");
}

nester::~nester() {
  kept = opsCounter.fetch_sub(1);
  show("leave");
}

void nester::show(const char* what) {
  bool ended = device && device->SessionEnded();
  if (kept < 0 || ended)
    Print("iocfg_nester : %s %s (%s / %ld / %d)\n", callback, what, device ? device->name : "?",
          static_cast<long>(kept), ended ? 1 : 0);
}
