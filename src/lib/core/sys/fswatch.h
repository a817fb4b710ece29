// File-change notification: watches of file paths (wildcards allowed in
// inotify mode) told of every change by the thread "fsnotify", which reads
// inotify events or, in poll mode, stats every watched path every 2000 ms.
//
// Callbacks run in the "fsnotify" thread with the notifier's mutex held, so
// removing a watch waits for a callback in progress and no callback follows
// the removal. A callback may remove or replace its own or another watch;
// such a removal takes effect after the callbacks of that event.
#pragma once

#include <atomic>
#include <cstdint>

// What a watcher is told of one change.
struct FSEVENT {
  uint32_t flag;      // 1: a directory or the watched path itself, 0: a file
  const char* path;   // the changed item
  const char* text;   // always empty
};

typedef void (*fsnotify_callback)(const FSEVENT* event, void* context);
struct fsnotify_watch;   // handle of one client watch

// Longest path (pattern, watched directory, changed item) fsnotify handles;
// longer ones are refused, never cut.
constexpr unsigned kFsNotifyPathMax = 63;
// Poll period of the poll mode (ms).
constexpr unsigned kFsNotifyPollMs = 2000;

class FsNotifyEngine;

// One notifier: its watches, its thread and its mode. The process has one
// (used by the fsnotify_ functions and FsWatch); tests make their own.
class FsNotify {
 public:
  explicit FsNotify(bool pollMode = false, unsigned pollMs = kFsNotifyPollMs);
  ~FsNotify();   // stops the thread and frees every watch
  FsNotify(const FsNotify&) = delete;
  FsNotify& operator=(const FsNotify&) = delete;

  // Selects poll mode; -1 when notification has already started.
  int PollModeInit();
  // Adds a watch (starting the thread on the first call); null on failure.
  fsnotify_watch* AddWatch(const char* path, fsnotify_callback cb, void* context);
  // 0, or -1 for a null handle.
  int RmWatch(fsnotify_watch* handle);
  // One pass of the poll loop (for the poll thread and tests).
  void PollOnce();
  // True once the thread is running (false before the first watch and after
  // a failed start).
  bool Started() const;

  // The process's notifier.
  static FsNotify& Process();

 private:
  FsNotifyEngine* engine;
};

// The process's notifier.
int fsnotify_pollmode_init();
fsnotify_watch* fsnotify_add_watch(const char* path, fsnotify_callback cb, void* context);
int fsnotify_rm_watch(fsnotify_watch* handle);

// Watcher of one path; FileEvent is called for every change of it, on the
// "fsnotify" thread.
// FileEvent can only reach the derived class once it is built and until it
// is taken down: a derived class passes no path to the base constructor and
// calls SetWatchPath at the end of its own constructor, and calls
// RemoveWatch() first thing in its destructor (the base destructor runs too
// late to stop a call into the derived part). A path given to the base
// constructor is watched at once, which suits only a watcher whose events
// cannot come before its construction ends.
class FsWatch {
 public:
  explicit FsWatch(const char* path = nullptr);
  // Watches through a given notifier instead of the process's one.
  FsWatch(FsNotify& notifier, const char* path);
  virtual ~FsWatch();
  FsWatch(const FsWatch&) = delete;
  FsWatch& operator=(const FsWatch&) = delete;

  virtual void FileEvent(const FSEVENT* event) = 0;

  // Removes the old watch and watches path; true when the new watch is set.
  bool SetWatchPath(const char* path);
  // Removes the watch; when it returns no FileEvent runs or follows.
  void RemoveWatch();
  // The current watch, null when none is set.
  fsnotify_watch* Handle() const { return handle.load(); }

 private:
  static void Callback(const FSEVENT* event, void* context);
  FsNotify* notifier;
  std::atomic<fsnotify_watch*> handle{nullptr};
};
