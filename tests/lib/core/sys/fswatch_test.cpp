// File-change notification in inotify and poll mode, and the watcher class.
#include "lib/core/sys/fswatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS/threads.h"
#include "tests/lib/core/sys/sys_test_util.h"
#include "tests/support/scratch_dir.h"
#include "OS/locks.h"

namespace {

constexpr auto kWait = std::chrono::seconds(20);   // generous: loaded machines, emulators

struct Seen {
  uint32_t flag;
  std::string path;
  std::string thread;
  int priority;
};

// Collects events and lets the test wait for them.
class Events {
 public:
  void Add(const FSEVENT* e) {
    std::lock_guard<Mutex> lk(m);
    pthread_t self = linuxHlpTaskCurrent();
    const char* name = linuxHlpTaskName(self);
    seen.push_back({e->flag, e->path, name ? name : "", linuxHlpTaskPri(self)});
    EXPECT_STREQ(e->text, "");
    cv.notify_all();
  }
  static void Callback(const FSEVENT* e, void* ctx) { static_cast<Events*>(ctx)->Add(e); }

  // Waits until n events of path have come; false on time-out.
  bool WaitFor(const std::string& path, size_t n = 1) {
    std::unique_lock<Mutex> lk(m);
    return cv.wait_for(lk, kWait, [&] { return CountLocked(path) >= n; });
  }
  size_t Count(const std::string& path) {
    std::lock_guard<Mutex> lk(m);
    return CountLocked(path);
  }
  std::vector<Seen> All() {
    std::lock_guard<Mutex> lk(m);
    return seen;
  }

 private:
  size_t CountLocked(const std::string& path) {
    size_t n = 0;
    for (const Seen& s : seen) n += s.path == path;
    return n;
  }
  Mutex m;
  std::condition_variable_any cv;
  std::vector<Seen> seen;
};

class FsWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short paths under /tmp: fsnotify takes paths of up to 63 characters.
    ASSERT_FALSE(scratch.path.empty());
    dir = scratch.path;
  }

  // Writes and closes a file (one IN_CLOSE_WRITE).
  static void Write(const std::string& path, const char* text = "x") {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    close(fd);
  }
  // Gives a path a modification time of its own, whatever the clock's grain.
  static void SetMtime(const std::string& path, time_t sec) {
    timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }

  ScratchDir scratch{"zelfsw."};
  std::string dir;
};

TEST_F(FsWatchTest, InotifyReportsMatchingFilesOnTheNotifierThread) {
  FsNotify n;
  Events ev;
  ASSERT_NE(n.AddWatch((dir + "/*.TXT").c_str(), Events::Callback, &ev), nullptr);
  EXPECT_TRUE(n.Started());
  EXPECT_EQ(n.PollModeInit(), -1);   // too late once started

  // Written and closed twice (with another event between, which keeps the
  // kernel from merging the two): two notifications, also when both come
  // in one read.
  Write(dir + "/b.txt");
  Write(dir + "/skip.log");
  Write(dir + "/a.txt");
  Write(dir + "/b.txt");
  ASSERT_TRUE(ev.WaitFor(dir + "/a.txt"));
  ASSERT_TRUE(ev.WaitFor(dir + "/b.txt", 2));
  EXPECT_EQ(ev.Count(dir + "/skip.log"), 0u);
  for (const Seen& s : ev.All()) {
    EXPECT_EQ(s.flag, 0u);
    EXPECT_EQ(s.thread, "fsnotify");
    EXPECT_EQ(s.priority, 15);
  }
}

TEST_F(FsWatchTest, InotifyDropsEventPathsThatDoNotFit) {
  FsNotify n;
  Events ev;
  ASSERT_NE(n.AddWatch((dir + "/*").c_str(), Events::Callback, &ev), nullptr);
  // The item's path would have 64 characters or more: never cut to another
  // name that a pattern could match.
  std::string longName(64 - dir.size(), 'l');
  Write(dir + "/" + longName);
  Write(dir + "/short");
  ASSERT_TRUE(ev.WaitFor(dir + "/short"));
  for (const Seen& s : ev.All()) EXPECT_EQ(s.path, dir + "/short");
}

TEST_F(FsWatchTest, WatchesAreRefusedRatherThanCut) {
  FsNotify n(true, 60000);
  Events ev;
  std::string fits = dir + "/" + std::string(kFsNotifyPathMax - dir.size() - 1, 'f');
  ASSERT_EQ(fits.size(), kFsNotifyPathMax);
  EXPECT_NE(n.AddWatch(fits.c_str(), Events::Callback, &ev), nullptr);
  EXPECT_EQ(n.AddWatch((fits + "g").c_str(), Events::Callback, &ev), nullptr);
  // Poll mode takes no wildcards; a watch needs a callback.
  EXPECT_EQ(n.AddWatch((dir + "/*.txt").c_str(), Events::Callback, &ev), nullptr);
  EXPECT_EQ(n.AddWatch((dir + "/x").c_str(), nullptr, &ev), nullptr);
  EXPECT_EQ(n.AddWatch(nullptr, Events::Callback, &ev), nullptr);
  EXPECT_EQ(n.RmWatch(nullptr), -1);

  FsNotify in;
  EXPECT_EQ(in.AddWatch((dir + "/no_dir/x").c_str(), Events::Callback, &ev), nullptr);
  std::string longDir = dir + "/" + std::string(kFsNotifyPathMax, 'd');
  EXPECT_EQ(in.AddWatch((longDir + "/x").c_str(), Events::Callback, &ev), nullptr);
}

TEST_F(FsWatchTest, PollModeReportsExistingPathsThenChanges) {
  FsNotify n;
  ASSERT_EQ(n.PollModeInit(), 0);
  std::string file = dir + "/data.cfg";
  std::string sub = dir + "/sub";
  Write(file);
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  Events ev;
  ASSERT_NE(n.AddWatch(file.c_str(), Events::Callback, &ev), nullptr);
  ASSERT_NE(n.AddWatch(sub.c_str(), Events::Callback, &ev), nullptr);
  ASSERT_NE(n.AddWatch((dir + "/later").c_str(), Events::Callback, &ev), nullptr);
  // The first poll reports what exists (the last time seen starts at 0).
  n.PollOnce();
  ASSERT_TRUE(ev.WaitFor(file));
  ASSERT_TRUE(ev.WaitFor(sub));
  n.PollOnce();
  EXPECT_EQ(ev.Count(file), 1u);   // nothing changed
  SetMtime(file, 1000000);
  // The new file appears whole, with its final time: the notifier's own
  // poll thread may look at any moment.
  Write(dir + "/later.tmp");
  SetMtime(dir + "/later.tmp", 1000000);
  ASSERT_EQ(rename((dir + "/later.tmp").c_str(), (dir + "/later").c_str()), 0);
  n.PollOnce();
  EXPECT_EQ(ev.Count(file), 2u);
  EXPECT_EQ(ev.Count(dir + "/later"), 1u);
  for (const Seen& s : ev.All()) EXPECT_EQ(s.flag, s.path == sub ? 1u : 0u) << s.path;
}

// A watcher that counts its events.
class CountingWatch : public FsWatch {
 public:
  explicit CountingWatch(const char* path) : FsWatch(nullptr) { SetWatchPath(path); }
  CountingWatch(FsNotify& n, const char* path) : FsWatch(n, nullptr) { SetWatchPath(path); }
  ~CountingWatch() override { RemoveWatch(); }
  void FileEvent(const FSEVENT* e) override { events.Add(e); }
  Events events;
};

TEST_F(FsWatchTest, FileEventInPollModeOnTheThread) {
  // A short poll period so that the thread polls often; the test still only
  // waits on the event.
  FsNotify n(true, 20);
  std::string file = dir + "/watched.txt";
  CountingWatch w(n, file.c_str());
  ASSERT_NE(w.Handle(), nullptr);
  Write(file);
  ASSERT_TRUE(w.events.WaitFor(file));
  SetMtime(file, 2000000);
  ASSERT_TRUE(w.events.WaitFor(file, 2));
  EXPECT_EQ(w.events.All()[0].thread, "fsnotify");
  EXPECT_EQ(w.events.All()[0].flag, 0u);
}

TEST_F(FsWatchTest, FileEventThroughTheProcessNotifier) {
  std::string file = dir + "/proc.txt";
  std::string other = dir + "/other.txt";
  CountingWatch w(file.c_str());
  ASSERT_NE(w.Handle(), nullptr);
  Write(file);
  ASSERT_TRUE(w.events.WaitFor(file));
  // A new path replaces the old watch.
  ASSERT_TRUE(w.SetWatchPath(other.c_str()));
  Write(other);
  ASSERT_TRUE(w.events.WaitFor(other));
  Write(file);
  Write(other);
  ASSERT_TRUE(w.events.WaitFor(other, 2));
  EXPECT_EQ(w.events.Count(file), 1u);
  w.RemoveWatch();
  EXPECT_EQ(w.Handle(), nullptr);
  EXPECT_FALSE(w.SetWatchPath(nullptr));
}

// Removes its own watch from inside its callback.
struct SelfRemover {
  FsNotify* n;
  fsnotify_watch* h = nullptr;
  int calls = 0;
  static void Callback(const FSEVENT*, void* ctx) {
    auto* self = static_cast<SelfRemover*>(ctx);
    ++self->calls;
    EXPECT_EQ(self->n->RmWatch(self->h), 0);
  }
};

TEST_F(FsWatchTest, RemovedWatchesAreToldNothingMore) {
  FsNotify n(true, 60000);
  std::string file = dir + "/f";
  Write(file);
  Events ev;
  fsnotify_watch* h = n.AddWatch(file.c_str(), Events::Callback, &ev);
  SelfRemover self{&n};
  self.h = n.AddWatch(file.c_str(), SelfRemover::Callback, &self);
  // A watch added after it in the same pass is reached as well.
  Events later;
  ASSERT_NE(n.AddWatch(file.c_str(), Events::Callback, &later), nullptr);
  n.PollOnce();
  EXPECT_EQ(self.calls, 1);
  EXPECT_EQ(ev.Count(file), 1u);
  EXPECT_EQ(later.Count(file), 1u);

  EXPECT_EQ(n.RmWatch(h), 0);
  EXPECT_EQ(n.RmWatch(h), -1);   // gone already
  SetMtime(file, 3000000);
  n.PollOnce();
  EXPECT_EQ(self.calls, 1);
  EXPECT_EQ(ev.Count(file), 1u);
  EXPECT_EQ(later.Count(file), 2u);
}

}  // namespace
