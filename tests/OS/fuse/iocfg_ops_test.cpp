// Device file system callbacks called directly (no mount): what they ask of
// the driver, how driver failures come back, the per-descriptor lock, and the
// operations counter with its shutdown wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "OS/fuse/iocfg_ops.h"
#include "OS/linuxhlp.h"
#include "fuse_support.h"
#include "lib/core/sys/moduleinfo.h"
#include "memdriver.h"
#include "tests/support/wait_until.h"

namespace {

using fusetest::LogCapture;
using fusetest::Output;

// Shorthand for the callback table; each test calls its members directly instead of going through
// a mount.
const fuse_operations& Ops() { return iocfg_operations(); }

// A store with a few files, a device for it that is not mounted, and the
// calling thread's callbacks bound to that device.
class Direct : public ::testing::Test {
 protected:
  // Before each test the store holds "/", "/f" (5 bytes), "/d" and "/d/inner". SetUp then switches
  // off debug logging of the shared driver, binds the device to this thread and starts the
  // operations counter, so every callback in the test finds a device and a running counter.
  void SetUp() override {
    store.AddFile("/f", "hello");
    store.AddDir("/d");
    store.AddFile("/d/inner", "x");
    iocfg_drv_dbg(memfs::Driver(), 0);
    iocfg_bind_device(&dev);
    iocfg_init();
  }
  // Shutdown comes before unbinding, the reverse of SetUp. The descriptor count covers all stores,
  // so an open left behind by any callback shows up here, including one left on a failure path.
  void TearDown() override {
    iocfg_shutdown();
    iocfg_bind_device(nullptr);
    EXPECT_EQ(memfs::OpenCount(), 0u) << "a callback left a driver descriptor open";
  }

  // Clears the whole file info so no handle or flag from an earlier call reaches the open. The
  // caller must release fi when the call returned 0.
  int OpenFile(const char* path, int flags, fuse_file_info* fi) {
    memset(fi, 0, sizeof *fi);
    fi->flags = flags;
    return Ops().open(path, fi);
  }

  Output out;
  memfs::Store store;
  // The context is the store, which memfs hands to its open operation. The mount path gives the
  // device its name.
  iocfg_dev_t dev{memfs::Driver(), "/mnt/share", &store};
};

// The memory driver reports directories as 0755 with two links, but the callbacks answer 0777 and
// one link for them. A file keeps the driver's mode, link count and size.
TEST_F(Direct, GetattrAddsDirectoryBitsAndLeavesFilesAsTheDriverSaysThem) {
  struct Case {
    const char* path;
    int result;
    mode_t mode;
    nlink_t links;
    off_t size;
  } cases[] = {
      {"/", 0, S_IFDIR | 0777, 1, 0},
      {"/d", 0, S_IFDIR | 0777, 1, 0},
      {"/f", 0, S_IFREG | 0644, 1, 5},
      {"/missing", -ENOENT, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st;
    // Fills the buffer with a pattern, so a field the callback leaves unset cannot pass by
    // happening to be zero.
    memset(&st, 0x5a, sizeof st);
    ASSERT_EQ(Ops().getattr(c.path, &st), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(st.st_mode, c.mode);
    EXPECT_EQ(st.st_nlink, c.links);
    EXPECT_EQ(st.st_size, c.size);
  }
  // The device name is the last component of its mount path: "/mnt/share" gives "share".
  EXPECT_EQ(dev.name, std::string("share"));
}

// Writing "abc" at 7 into the 5-byte "hello" makes the driver grow the file to 10 bytes, with
// zeros at 5 and 6. Reading 32 bytes from 5 returns the 5 bytes that remain, and reading from 100
// returns 0 because that lies past the end.
TEST_F(Direct, ReadAndWriteHandTheDriver32BitPositions) {
  fuse_file_info fi;
  ASSERT_EQ(OpenFile("/f", O_RDWR, &fi), 0);
  EXPECT_EQ(Ops().write("/f", "abc", 3, 7, &fi), 3);
  EXPECT_EQ(store.Data("/f"), std::string("hello\0\0abc", 10));
  char buf[32];
  EXPECT_EQ(Ops().read("/f", buf, sizeof buf, 5, &fi), 5);
  EXPECT_EQ(std::string(buf, 5), std::string("\0\0abc", 5));
  EXPECT_EQ(Ops().read("/f", buf, sizeof buf, 100, &fi), 0);

  // Positions from 2 GiB up reach the driver unchanged as 32-bit values.
  EXPECT_EQ(Ops().read("/f", buf, 1, 0xFFFFFFF0, &fi), 0);
  // lastSeek is the position the driver's seek received, so the 32-bit value arrived unchanged.
  EXPECT_EQ(store.lastSeek.load(), 0xFFFFFFF0u);

  // Positions the driver cannot take are refused before it is asked.
  int seeks = store.seeks.load();
  // A position of 2^32 does not fit in 32 bits, so a read answers EOVERFLOW and a write EFBIG. The
  // last write starts below 2^32, but its 10 bytes would end at 0x100000002, so it is refused too.
  EXPECT_EQ(Ops().read("/f", buf, 1, off_t(1) << 32, &fi), -EOVERFLOW);
  EXPECT_EQ(Ops().write("/f", "x", 1, off_t(1) << 32, &fi), -EFBIG);
  EXPECT_EQ(Ops().write("/f", "0123456789", 10, 0xFFFFFFF8, &fi), -EFBIG);
  // An unchanged seek count proves that none of the three refused calls reached the driver.
  EXPECT_EQ(store.seeks.load(), seeks);
  EXPECT_EQ(Ops().release("/f", &fi), 0);
}

// Create on an existing path answers EEXIST. On a new path the driver makes the file, and it stays
// in the store after release.
TEST_F(Direct, CreateIsExclusiveAndDirectoriesOpenOnlyAsDirectories) {
  fuse_file_info fi;
  memset(&fi, 0, sizeof fi);
  fi.flags = O_WRONLY;
  EXPECT_EQ(Ops().create("/f", 0644, &fi), -EEXIST);
  ASSERT_EQ(Ops().create("/new", 0644, &fi), 0);
  EXPECT_TRUE(store.Has("/new"));
  EXPECT_EQ(Ops().release("/new", &fi), 0);

  memset(&fi, 0, sizeof fi);
  EXPECT_EQ(Ops().opendir("/f", &fi), -ENOTDIR);
  EXPECT_EQ(Ops().opendir("/missing", &fi), -ENOENT);
  // No descriptor is open after the two refused opendir calls, so a failed opendir leaves no
  // driver descriptor behind.
  EXPECT_EQ(memfs::OpenCount(), 0u);
  ASSERT_EQ(Ops().opendir("/d", &fi), 0);
  EXPECT_EQ(Ops().releasedir("/d", &fi), 0);
}

// Each path operation reaches the driver, and its errors come back as negated errno values.
// Examples are ENOENT for a missing parent, and ENOTEMPTY for "/d" while it still holds "inner"
// and "sub".
TEST_F(Direct, PathOperationsReachTheDriver) {
  EXPECT_EQ(Ops().mkdir("/d/sub", 0755), 0);
  EXPECT_TRUE(store.IsDir("/d/sub"));
  EXPECT_EQ(Ops().mkdir("/nope/sub", 0755), -ENOENT);
  EXPECT_EQ(Ops().rmdir("/d"), -ENOTEMPTY);
  EXPECT_EQ(Ops().rmdir("/d/sub"), 0);
  EXPECT_EQ(Ops().rename("/d/inner", "/moved"), 0);
  EXPECT_EQ(store.Data("/moved"), "x");
  EXPECT_EQ(Ops().unlink("/moved"), 0);
  EXPECT_FALSE(store.Has("/moved"));
  EXPECT_EQ(Ops().unlink("/moved"), -ENOENT);

  struct statvfs sv;
  memset(&sv, 0, sizeof sv);
  // The memory driver fills only block size, block count, free blocks, file count and name length.
  // The available-block and free-file values checked below come from the callback itself.
  ASSERT_EQ(Ops().statfs("/", &sv), 0);
  EXPECT_EQ(sv.f_bsize, 4096u);
  EXPECT_EQ(sv.f_blocks, 1000u);
  EXPECT_EQ(sv.f_bfree, 250u);
  EXPECT_EQ(sv.f_bavail, 250u);
  EXPECT_EQ(sv.f_files, 3u);   // "/", "/d", "/f"
  EXPECT_EQ(sv.f_ffree, static_cast<fsfilcnt_t>(-1));
  EXPECT_EQ(sv.f_namemax, 30u);
}

// What readdir hands to FUSE.
struct Listing {
  // Names, modes and link counts are kept in parallel, with one element per accepted entry.
  std::vector<std::string> names;
  std::vector<mode_t> modes;
  std::vector<nlink_t> links;
  size_t acceptAtMost = SIZE_MAX;   // then the buffer reports full

  // Has the FUSE filler signature: a nonzero return tells readdir the buffer is full, and the
  // entry that gets it is not recorded.
  static int Fill(void* buf, const char* name, const struct stat* st, off_t) {
    Listing* l = static_cast<Listing*>(buf);
    if (l->names.size() >= l->acceptAtMost) return 1;
    l->names.push_back(name);
    l->modes.push_back(st->st_mode);
    l->links.push_back(st->st_nlink);
    return 0;
  }
};

// With "inner" already in "/d", the directory holds 201 entries, and every tenth new name is a
// directory. Children come out in name order, so "e000" (a directory) is first and "e001" (a file)
// second.
TEST_F(Direct, ReaddirListsWholeDirectoryAndStopsAtFullBuffer) {
  for (int i = 0; i < 200; ++i) {
    char name[32];
    snprintf(name, sizeof name, "/d/e%03d", i);
    if (i % 10 == 0) store.AddDir(name);
    else store.AddFile(name, "");
  }
  struct Case {
    size_t accept;
    size_t listed;
    int driverCalls;
  } cases[] = {
      {SIZE_MAX, 201, 202},   // every entry, then the "no more" answer
      {10, 10, 11},           // the eleventh does not fit: no further requests
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    fuse_file_info fi;
    memset(&fi, 0, sizeof fi);
    // A fresh opendir for each case makes the driver start its listing from the first child again.
    ASSERT_EQ(Ops().opendir("/d", &fi), 0);
    Listing l;
    l.acceptAtMost = c.accept;
    // Reset so the count covers this listing only. A full listing costs one request per entry plus
    // the final request that reports no more.
    store.readdirCalls = 0;
    EXPECT_EQ(Ops().readdir("/d", &l, Listing::Fill, 0, &fi), 0);
    EXPECT_EQ(l.names.size(), c.listed);
    EXPECT_EQ(store.readdirCalls.load(), c.driverCalls);
    ASSERT_GE(l.names.size(), 2u);
    EXPECT_EQ(l.names[0], "e000");
    // Directory and file entries each get the fixed mode checked here, and every entry gets one
    // link.
    EXPECT_EQ(l.modes[0], 0x40FFu);
    EXPECT_EQ(l.links[0], 1u);
    EXPECT_EQ(l.names[1], "e001");
    EXPECT_EQ(l.modes[1], 0x8000u);
    EXPECT_EQ(Ops().releasedir("/d", &fi), 0);
  }
}

// Several threads reading and writing through one open descriptor: each
// positioning must be followed by its own transfer, never another's.
TEST_F(Direct, TransfersOnOneDescriptorNeverInterleave) {
  // The pattern 'a' + i % 23 has a period that does not divide 512. Every block therefore differs,
  // and a read served from another block's position fails the memcmp.
  const size_t kBlock = 512;
  const int kThreads = 4, kRounds = 40;
  std::string data(kBlock * kThreads * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  store.AddFile("/big", data);
  // A pause after each seek, taken with the store lock released, leaves room for another thread's
  // seek before this thread's transfer. The driver counts each such case in mixed.
  store.seekDelayUs = 200;
  fuse_file_info fi;
  ASSERT_EQ(OpenFile("/big", O_RDWR, &fi), 0);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Callbacks find their device through a binding of the calling thread. Each worker therefore
      // binds the same device and unbinds it before ending.
      iocfg_bind_device(&dev);
      // Readers of the first half, writers of the second.
      size_t readAt = kBlock * t, writeAt = kBlock * (kThreads + t);
      std::string mine(kBlock, static_cast<char>('A' + t));
      char buf[kBlock];
      for (int r = 0; r < kRounds; ++r) {
        if (Ops().read("/big", buf, kBlock, off_t(readAt), &fi) != int(kBlock) ||
            memcmp(buf, data.data() + readAt, kBlock) != 0)
          wrong++;
        if (Ops().write("/big", mine.data(), kBlock, off_t(writeAt), &fi) != int(kBlock)) wrong++;
      }
      iocfg_bind_device(nullptr);
    });
  }
  for (auto& th : threads) th.join();
  // mixed stays zero only if the callbacks keep each seek and its read or write together under the
  // descriptor's lock.
  EXPECT_EQ(store.mixed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  std::string now = store.Data("/big");
  // The first half is only read, so it must still equal the original pattern. Each block of the
  // second half must hold only the letter of the thread that wrote it.
  EXPECT_TRUE(now.substr(0, kBlock * kThreads) == data.substr(0, kBlock * kThreads));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_TRUE(now.substr(kBlock * (kThreads + t), kBlock) == std::string(kBlock, char('A' + t)))
        << "block written by thread " << t;
  EXPECT_EQ(Ops().release("/big", &fi), 0);
}

// Failed results are logged at error level with the errno text, successful ones at debug level.
// readdir logs its count, and "/d" holds only "inner", hence 1 item.
TEST_F(Direct, DebugFlagLogsEveryResult) {
  LogCapture log;
  struct stat st;
  iocfg_drv_dbg(memfs::Driver(), 1);
  EXPECT_TRUE(memfs::Driver()->debug);
  Ops().getattr("/missing", &st);
  Ops().getattr("/f", &st);
  fuse_file_info fi;
  memset(&fi, 0, sizeof fi);
  ASSERT_EQ(Ops().opendir("/d", &fi), 0);
  Listing l;
  Ops().readdir("/d", &l, Listing::Fill, 0, &fi);
  Ops().releasedir("/d", &fi);
  iocfg_drv_dbg(memfs::Driver(), 2);   // only level 1 means on
  EXPECT_FALSE(memfs::Driver()->debug);
  Ops().getattr("/d", &st);

  EXPECT_EQ(log.Find("iof_getattr(/missing) -> return -2 (No such file or directory)"), Log::Error);
  EXPECT_EQ(log.Find("iof_getattr(/f) -> return 0"), Log::Debug);
  EXPECT_EQ(log.Find("iof_readdir(/d) found 1 items"), Log::Debug);
  // Find answers -1 when no such line exists, so level 2 turned logging off.
  EXPECT_EQ(log.Find("iof_getattr(/d) -> return 0"), -1);
}

// ---------------------------------------------------------------- odd drivers

// A driver whose every answer the test sets.
struct Scripted {
  // All answers are static so the plain function pointers given to iocfg_drv_add can read them.
  // Reset restores the defaults.
  static inline int openResult = 3;
  static inline int openErrno = 0;
  static inline int controlResult = 0;
  static inline int controlErrno = 0;
  // Added to the count a read returns, so the driver can claim more bytes than were asked for.
  static inline int readExtra = 0;
  // Counts control calls of every code, directory reads included.
  static inline std::atomic<int> controls{0};

  // Sets errno only when one is scripted. A case with openErrno 0 therefore shows what the
  // callback reports when a driver fails without setting errno.
  static int Open(void*, const char*, int, int) {
    if (openErrno) errno = openErrno;
    return openResult;
  }
  // Closing disturbs errno, as real drivers may.
  static int Close(int) {
    errno = EBADF;
    return 0;
  }
  static int Read(int, void*, unsigned count) { return static_cast<int>(count) + readExtra; }
  // Directory requests are answered from the record itself. A record with count 1 has already had
  // its one entry, so that request gets 1 (end of listing), which gives exactly one entry per
  // listing.
  static int Control(int, int code, long arg) {
    controls++;
    if (code == IOCFG_READDIR) {
      // A name that fills the record without its terminating NUL.
      auto* e = reinterpret_cast<iocfg_dirent*>(arg);
      if (e->count == 1) return 1;
      e->count = 1;
      e->type = 8;
      // Fills the whole name array, so no NUL ends the name.
      memset(e->name, 'n', sizeof e->name);
      return 0;
    }
    if (controlErrno) errno = controlErrno;
    return controlResult;
  }
  static void Reset() {
    openResult = 3;
    openErrno = 0;
    controlResult = 0;
    controlErrno = 0;
    readExtra = 0;
    controls = 0;
  }
};

class OddDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static answers outlive a test, so each test starts from the defaults.
    Scripted::Reset();
    iocfg_bind_device(&dev);
    iocfg_init();
  }
  void TearDown() override {
    iocfg_shutdown();
    iocfg_bind_device(nullptr);
  }
  // A function-local static, so all tests of this fixture share one driver table made on first
  // use.
  static driver_t* Full() {
    static driver_t* d = iocfg_drv_add(Scripted::Open, Scripted::Close, Scripted::Read, nullptr,
                                       Scripted::Control);
    return d;
  }
  Output out;
  // No context, since the scripted driver ignores it.
  iocfg_dev_t dev{Full(), "/mnt/odd", nullptr};
};

// An errno set with -1 comes back negated, and -1 without errno becomes -EIO. Any other negative
// value is passed on as it is. The EPERM left in errno before each call must never be reported,
// nor the EBADF the scripted Close leaves behind.
TEST_F(OddDriver, FailuresComeBackAsNegatedErrno) {
  struct Case {
    const char* what;
    int openResult, openErrno, controlResult, controlErrno;
    int expected;
  } cases[] = {
      {"control fails with errno", 3, 0, -1, EACCES, -EACCES},
      {"control fails without errno", 3, 0, -1, 0, -EIO},
      {"control answers another negative value", 3, 0, -7, 0, -7},
      {"open fails with errno", -1, ENOENT, 0, 0, -ENOENT},
      {"open fails without errno", -1, 0, 0, 0, -EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted::Reset();
    Scripted::openResult = c.openResult;
    Scripted::openErrno = c.openErrno;
    Scripted::controlResult = c.controlResult;
    Scripted::controlErrno = c.controlErrno;
    struct stat st;
    errno = EPERM;   // left over from elsewhere: must not be reported
    EXPECT_EQ(Ops().getattr("/x", &st), c.expected);
  }
}

// A table made with no operations gets stubs that fail with -1, and its debug flag starts off.
TEST_F(OddDriver, MissingOperationsFail) {
  driver_t* bare = iocfg_drv_add(nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(bare, nullptr);
  EXPECT_FALSE(bare->debug);
  char b[4];
  EXPECT_EQ(bare->open(nullptr, "/", 0, 0), -1);
  EXPECT_EQ(bare->close(3), -1);
  EXPECT_EQ(bare->read(3, b, 4), -1);
  EXPECT_EQ(bare->write(3, b, 4), -1);
  EXPECT_EQ(bare->control(3, IOCFG_STAT, 0), -1);

  // Without a control operation no status can be had.
  driver_t* noControl = iocfg_drv_add(Scripted::Open, Scripted::Close, nullptr, nullptr, nullptr);
  // A device on the stack, bound only for the next call. The fixture's device is bound again
  // before the tables are deleted, so TearDown unbinds a live device.
  iocfg_dev_t d(noControl, "/mnt/nocontrol", nullptr);
  iocfg_bind_device(&d);
  struct stat st;
  errno = EPERM;
  // With no control operation there is no way to get a status, so getattr answers -EIO rather than
  // the stale EPERM.
  EXPECT_EQ(Ops().getattr("/x", &st), -EIO);
  iocfg_bind_device(&dev);
  // The tables returned by iocfg_drv_add belong to the caller, which deletes them.
  delete bare;
  delete noControl;
}

// The scripted read returns 26 for a 16-byte request. The callback treats any count above the
// request as a driver failure and answers -EIO.
TEST_F(OddDriver, ReadClaimingMoreThanAskedIsAnError) {
  Scripted::readExtra = 10;
  fuse_file_info fi;
  memset(&fi, 0, sizeof fi);
  ASSERT_EQ(Ops().open("/x", &fi), 0);
  char buf[16];
  EXPECT_EQ(Ops().read("/x", buf, sizeof buf, 0, &fi), -EIO);
  EXPECT_EQ(Ops().release("/x", &fi), 0);
}

// The scripted entry's name fills its array with no NUL, so the listed name stops at the array's
// end, 30 characters here.
TEST_F(OddDriver, UnterminatedEntryNameIsCutToTheRecord) {
  fuse_file_info fi;
  memset(&fi, 0, sizeof fi);
  ASSERT_EQ(Ops().open("/x", &fi), 0);
  Listing l;
  EXPECT_EQ(Ops().readdir("/x", &l, Listing::Fill, 0, &fi), 0);
  ASSERT_EQ(l.names.size(), 1u);
  EXPECT_EQ(l.names[0], std::string(30, 'n'));
  EXPECT_EQ(Ops().release("/x", &fi), 0);
}

// ---------------------------------------------------------------- counter and shutdown

TEST(Counter, InitRegistersTheModuleOnceAndCountsRunning) {
  Output out;
  // The check is relative, because earlier tests may leave the counter at any value.
  int32_t before = iocfg_ops_count();
  iocfg_init();
  // init raises the counter by one and shutdown lowers it again, so two rounds leave it where it
  // started.
  EXPECT_EQ(iocfg_ops_count(), before + 1);
  iocfg_shutdown();
  iocfg_init();
  iocfg_shutdown();
  EXPECT_EQ(iocfg_ops_count(), before);
  int found = 0;
  // Walks every registered module. The second init must not register "fuse" again, so exactly one
  // entry has that name, with the category and version checked here.
  for (ModuleInfo* m = ModuleInfo::Next(nullptr); m; m = ModuleInfo::Next(m)) {
    if (strcmp(m->Name(), "fuse") != 0) continue;
    found++;
    EXPECT_EQ(m->Category(), 1);
    EXPECT_EQ(m->Major(), 2);
    EXPECT_EQ(m->Minor(), 9);
  }
  EXPECT_EQ(found, 1);
}

// A nester traces entering and leaving only while the counter is negative, as after shutdown, or
// while the device's stop flag is set. The bracketed values in the expected lines follow the
// counter and that flag.
TEST(Counter, NesterTracesOnlyCallbacksDuringOrAfterShutdown) {
  Output out;
  memfs::Store store;
  iocfg_dev_t dev(memfs::Driver(), "/mnt/trace", &store);
  iocfg_init();
  { nester n("iof_quiet", &dev); }
  // No trace while the counter runs and the session has not ended.
  EXPECT_EQ(out.Lines("iocfg_nester"), "");
  iocfg_shutdown();
  // After shutdown: the entry is seen, the exit (counter back at 0) is not.
  { nester n("iof_late", &dev); }
  EXPECT_EQ(out.Lines("iocfg_nester"), "iocfg_nester : iof_late enter (trace / -1 / 0)\n");

  // A session that has ended shows both, also while initialised.
  Output out2;
  // init brings the counter back from -1 to 0 for the second round.
  iocfg_init();
  dev.stop = true;
  { nester n("iof_ended", &dev); }
  iocfg_shutdown();
  EXPECT_EQ(out2.Lines("iocfg_nester"),
            "iocfg_nester : iof_ended enter (trace / 0 / 1)\n"
            "iocfg_nester : iof_ended leave (trace / 1 / 1)\n");
}

// A callback that runs until the test lets it go.
class HeldCallback {
 public:
  // Starts a thread that enters a nester and then blocks on the condition variable. The
  // constructor returns only once the callback has entered, so a shutdown started afterwards
  // always finds one callback running.
  explicit HeldCallback(iocfg_dev_t* dev)
      : thread([this, dev] {
          nester n("iof_held", dev);
          // Set after the nester is built, so by the time the constructor sees it the callback is
          // already counted.
          entered = true;
          std::unique_lock<std::mutex> g(m);
          // The predicate covers spurious wake-ups and a Release that came before the wait.
          cv.wait(g, [this] { return released; });
        }) {
    zeltest::WaitUntil([this] { return entered.load(); });
  }
  // Releases before joining; otherwise the join would never return.
  ~HeldCallback() {
    Release();
    thread.join();
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(m);
      // Set under the mutex, so the waiter cannot check the flag, miss the change and then sleep.
      released = true;
    }
    cv.notify_all();
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> entered{false};
  // Declared last because members are built in declaration order. m, cv, released and entered
  // therefore exist before the thread starts using them.
  std::thread thread;
};

// While a callback is still counted, shutdown prints a pending line and does not return until the
// callback ends. The counter is then left at -1.
TEST(Shutdown, WaitsForRunningCallbacks) {
  Output out;
  memfs::Store store;
  iocfg_dev_t dev(memfs::Driver(), "/mnt/wait", &store);
  iocfg_init();
  {
    HeldCallback held(&dev);
    std::atomic<bool> done{false};
    std::thread shut([&] {
      iocfg_shutdown();
      done = true;
    });
    // The pending line proves shutdown is waiting, and done still being false shows it has not
    // returned.
    ASSERT_TRUE(zeltest::WaitUntil([&] { return out.Has("iocfg_shutdown pending (0)\n"); }));
    EXPECT_FALSE(done.load());
    held.Release();
    shut.join();
  }
  // The callback was released in time, so shutdown must not have given up.
  EXPECT_FALSE(out.Has("gave up"));
  EXPECT_EQ(iocfg_ops_count(), -1);
}

// With no callback running, shutdown neither waits nor prints a pending line.
TEST(Shutdown, WithoutCallbacksReturnsWithoutPendingLine) {
  Output out;
  iocfg_init();
  iocfg_shutdown();
  EXPECT_FALSE(out.Has("pending"));
  EXPECT_EQ(iocfg_ops_count(), -1);
}

// The callback is not released before shutdown, so shutdown waits out its bound, reports that it
// gave up and returns. The held callback ends only afterwards, so its nester leaves after
// shutdown.
TEST(Shutdown, GivesUpOnACallbackThatNeverEnds) {
  Output out;
  memfs::Store store;
  iocfg_dev_t dev(memfs::Driver(), "/mnt/stuck", &store);
  iocfg_init();
  HeldCallback held(&dev);
  iocfg_shutdown();   // returns after its bound (about 5 s)
  EXPECT_TRUE(out.Has("iocfg_shutdown pending (0)\n"));
  EXPECT_TRUE(out.Has("iocfg_shutdown : gave up waiting (0)\n"));
  // Ends the callback; the destructor then joins its thread.
  held.Release();
}

}  // namespace
