// Device file system mounted for real: an in-memory store appears as a
// directory in the test's own temporary directory, ordinary tools read and
// write through it, and shutdown ends the session and unmounts it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "OS/fuse/iocfg.h"
#include "fuse_support.h"
#include "memdriver.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace {

using fusetest::IsMounted;
using fusetest::LogCapture;
using fusetest::MountOptions;
using fusetest::Output;

// Runs a shell command line; its exit status, -1 when it did not exit.
int Shell(const std::string& cmd, std::string* output = nullptr) {
  std::string full = cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using zeltest::ReadFile;

// Mount points at or below dir.
std::vector<std::string> MountsUnder(const std::string& dir) {
  std::vector<std::string> found;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, devno, root, point;
    f >> id >> parent >> devno >> root >> point;
    if (point == dir || point.compare(0, dir.size() + 1, dir + "/") == 0) found.push_back(point);
  }
  return found;
}

// A temporary directory of the test's own with a store to mount in it.
class Mount : public ::testing::Test {
 protected:
  void SetUp() override {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "/dev/fuse cannot be opened (" << strerror(errno) << ")";
    close(fd);
    char tmpl[] = "/tmp/zelfuse.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    mnt = tmp + "/share";
    store.AddFile("/hello.txt", "hello world\n");
    store.AddDir("/docs");
    store.AddFile("/docs/a.txt", "A");
    iocfg_drv_dbg(memfs::Driver(), 0);
    iocfg_init();
    running = true;
  }

  void TearDown() override {
    store.ReleaseReads();
    Shutdown();
    if (tmp.empty()) return;
    // Never remove anything through a mount that is still there.
    std::vector<std::string> left = MountsUnder(tmp);
    EXPECT_TRUE(left.empty()) << "still mounted: " << left.front();
    if (left.empty()) std::filesystem::remove_all(tmp);
  }

  void Shutdown() {
    if (!running) return;
    running = false;
    iocfg_shutdown();
  }

  iocfg_dev_t* Add(const std::string& path) {
    return iocfg_dev_add(memfs::Driver(), path.c_str(), &store);
  }

  Output out;
  LogCapture log;
  memfs::Store store;
  std::string tmp, mnt;
  bool running = false;
};

TEST_F(Mount, OrdinaryToolsReadAndWriteThroughTheMount) {
  const int sigs[] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};
  struct sigaction before[4];
  for (int i = 0; i < 4; ++i) sigaction(sigs[i], nullptr, &before[i]);

  iocfg_dev_t* dev = Add(mnt);
  ASSERT_NE(dev, nullptr);
  ASSERT_TRUE(IsMounted(mnt));
  EXPECT_EQ(iocfg_dev_get(nullptr), dev);
  EXPECT_STREQ(iocfg_dev_name(dev), "share");
  EXPECT_EQ(iocfg_mount_name(dev), mnt);
  EXPECT_EQ(iocfg_dev_name(nullptr), nullptr);

  std::string text;
  ASSERT_EQ(Shell("ls " + mnt, &text), 0) << text;
  EXPECT_EQ(text, "docs\nhello.txt\n");
  ASSERT_EQ(Shell("cat " + mnt + "/hello.txt", &text), 0) << text;
  EXPECT_EQ(text, "hello world\n");
  EXPECT_NE(Shell("cat " + mnt + "/missing", &text), 0);

  // Larger than one FUSE transfer, so positions other than 0 are used.
  std::string local = tmp + "/local.bin";
  std::string data(300000, '\0');
  std::mt19937 rng(7);
  for (char& c : data) c = static_cast<char>(rng());
  std::ofstream(local, std::ios::binary).write(data.data(), static_cast<long>(data.size()));
  ASSERT_EQ(Shell("cp " + local + " " + mnt + "/docs/copy.bin", &text), 0) << text;
  EXPECT_TRUE(store.Data("/docs/copy.bin") == data);
  ASSERT_EQ(Shell("cp " + mnt + "/docs/copy.bin " + tmp + "/back.bin", &text), 0) << text;
  EXPECT_TRUE(ReadFile(tmp + "/back.bin") == data);

  // Overwriting truncates.
  ASSERT_EQ(Shell("printf abc > " + mnt + "/hello.txt", &text), 0) << text;
  EXPECT_EQ(store.Data("/hello.txt"), "abc");

  ASSERT_EQ(Shell("mkdir " + mnt + "/new && mv " + mnt + "/docs/a.txt " + mnt + "/new/b.txt", &text),
            0)
      << text;
  EXPECT_TRUE(store.IsDir("/new"));
  EXPECT_EQ(store.Data("/new/b.txt"), "A");
  EXPECT_NE(Shell("rmdir " + mnt + "/new", &text), 0);   // not empty
  ASSERT_EQ(Shell("rm " + mnt + "/new/b.txt && rmdir " + mnt + "/new", &text), 0) << text;
  EXPECT_FALSE(store.Has("/new"));
  ASSERT_EQ(Shell("stat -f -c '%S %b %f' " + mnt, &text), 0) << text;
  EXPECT_EQ(text, "4096 1000 250\n");

  // On a host the mount stays the user's own; the program keeps its own
  // signal handling; programs it starts do not inherit the FUSE device.
  EXPECT_EQ(MountOptions(mnt).find("allow_other"), std::string::npos) << MountOptions(mnt);
  for (int i = 0; i < 4; ++i) {
    struct sigaction now;
    sigaction(sigs[i], nullptr, &now);
    EXPECT_EQ(now.sa_handler, before[i].sa_handler) << "signal " << sigs[i];
  }
  ASSERT_EQ(Shell("ls -l /proc/self/fd/", &text), 0);
  EXPECT_EQ(text.find("/dev/fuse"), std::string::npos) << text;

  Shutdown();
  EXPECT_FALSE(IsMounted(mnt));
  std::string printed = out.Text();
  EXPECT_NE(printed.find("iocfg_shutdown : shutdown mount 'share'\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("fuse -> teardown(share)\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("pending"), std::string::npos) << printed;
  EXPECT_EQ(log.Find("task fuse/share terminated with result = 0"), Log::Error);
}

// Readers and writers of one open file at once: every transfer lands at its
// own position.
TEST_F(Mount, ConcurrentTransfersOnOneOpenFileStayApart) {
  ASSERT_NE(Add(mnt), nullptr);
  const int kThreads = 4, kBlocks = 16;
  const size_t kBlock = 4096;
  auto pattern = [&](int t, int k, int round) {
    return std::string(kBlock, static_cast<char>('A' + (t * kBlocks + k + round) % 50));
  };
  int fd = open((mnt + "/big").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kBlocks; ++k)
      ASSERT_EQ(pwrite(fd, pattern(t, k, 0).data(), kBlock, off_t((t * kBlocks + k) * kBlock)),
                ssize_t(kBlock));

  store.seekDelayUs = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Even threads read back their blocks, odd ones rewrite theirs.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<char> buf(kBlock);
      for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < kBlocks; ++k) {
          off_t at = off_t((t * kBlocks + k) * kBlock);
          if (t % 2 == 0) {
            if (pread(fd, buf.data(), kBlock, at) != ssize_t(kBlock) ||
                std::string(buf.data(), kBlock) != pattern(t, k, 0))
              wrong++;
          } else if (pwrite(fd, pattern(t, k, round + 1).data(), kBlock, at) != ssize_t(kBlock)) {
            wrong++;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  close(fd);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(store.mixed.load(), 0);
  std::string now = store.Data("/big");
  ASSERT_EQ(now.size(), kThreads * kBlocks * kBlock);
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kBlocks; ++k)
      EXPECT_TRUE(now.substr((t * kBlocks + k) * kBlock, kBlock) == pattern(t, k, t % 2 ? 3 : 0))
          << "block " << t << "/" << k;
}

TEST_F(Mount, RelativePathMountsUnderTheWorkingDirectory) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp.c_str()), 0);
  char here[PATH_MAX];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  iocfg_dev_t* dev = Add("rel");
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(std::string(iocfg_mount_name(dev)), std::string(here) + "/rel");
  EXPECT_STREQ(iocfg_dev_name(dev), "rel");
  EXPECT_TRUE(IsMounted(std::string(here) + "/rel"));
  std::string text;
  EXPECT_EQ(Shell("cat " + std::string(here) + "/rel/docs/a.txt", &text), 0);
  EXPECT_EQ(text, "A");
}

TEST_F(Mount, MountThatCannotComeUpGivesNull) {
  iocfg_dev_t* first = iocfg_dev_get(nullptr);
  std::string bad = tmp + "/missing/share";
  EXPECT_EQ(Add(bad), nullptr);
  EXPECT_EQ(iocfg_dev_get(nullptr), first);
  EXPECT_FALSE(IsMounted(bad));
  EXPECT_EQ(log.Find("mkdir '" + bad + "' failed"), Log::Error);
  EXPECT_EQ(log.Find("task fuse/share terminated with result = 0"), Log::Error);
}

TEST_F(Mount, SessionEndedFromOutsideKeepsItsEntry) {
  iocfg_dev_t* dev = Add(mnt);
  ASSERT_NE(dev, nullptr);
  std::string text;
  ASSERT_EQ(Shell("fusermount -u " + mnt, &text), 0) << text;
  ASSERT_TRUE(zeltest::WaitUntil([&] {
    std::lock_guard<std::mutex> g(dev->runLock);
    return dev->state == iocfg_dev_t::Ended;
  }));
  EXPECT_FALSE(IsMounted(mnt));
  EXPECT_EQ(iocfg_dev_get(nullptr), dev);
  EXPECT_EQ(log.Find("task fuse/share terminated with result = 0"), Log::Error);
  // Shutdown still names it, and leaves the ended session alone.
  Shutdown();
  EXPECT_TRUE(out.Has("iocfg_shutdown : shutdown mount 'share'\n"));
  EXPECT_FALSE(out.Has("pending"));
}

// A process ended (SIGTERM or SIGKILL) while one of its own threads waits in
// a request on its own mount, which the session's thread is serving, ends
// within moments and leaves no mount: the connection goes with the
// session's threads. The mount point it made is not writable by others,
// although the program runs with a file-creation mask of 0.
TEST_F(Mount, ProcessEndedInARequestOnItsOwnMountEndsAndUnmounts) {
  // A process that hangs all the same is freed by a forced unmount.
  if (geteuid() != 0) GTEST_SKIP() << "a hanging process could only be freed by root";
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      signal(SIGTERM, SIG_DFL);
      umask(0);
      store.HoldReads();
      if (Add(mnt) == nullptr) _exit(2);
      std::thread tell([&] {
        while (store.readsHeld.load() == 0) usleep(1000);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(4);
      });
      tell.detach();
      std::ifstream(mnt + "/hello.txt").get();   // waits in the held read
      _exit(3);
    }
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    bool const waiting = poll(&p, 1, 20000) == 1 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    EXPECT_TRUE(waiting) << "the child's read did not reach the driver";
    kill(child, sig);
    int status = 0;
    bool const ended = zeltest::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 5);
    if (!ended) {
      umount2(mnt.c_str(), MNT_FORCE);
      waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the process hung in a request on its own mount";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    EXPECT_TRUE(zeltest::WaitUntil([&] { return !IsMounted(mnt); }, 5)) << "mount left behind";
    struct stat st {};
    ASSERT_EQ(stat(mnt.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    rmdir(mnt.c_str());
  }
}

// A process killed together with the helper that would have unmounted its
// mount leaves the mount dead at its mount point ("not connected"); the
// next mount of the device there takes it away and serves.
TEST_F(Mount, DeadMountOfAnEndedProcessIsReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "a dead mount could only be cleared by root";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    if (Add(mnt) == nullptr) _exit(2);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(4);
    for (;;) pause();
  }
  close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char c = 0;
  bool const mounted = poll(&p, 1, 20000) == 1 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  // The helpers are the child's children.
  std::vector<pid_t> helpers;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/task")) {
    std::ifstream f(task.path() / "children");
    for (pid_t h; f >> h;) helpers.push_back(h);
  }
  for (pid_t h : helpers) kill(h, SIGKILL);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(mounted) << "the child did not mount";
  struct stat st {};
  ASSERT_NE(stat(mnt.c_str(), &st), 0);
  ASSERT_EQ(errno, ENOTCONN) << "no dead mount left (" << helpers.size() << " helpers)";

  ASSERT_NE(Add(mnt), nullptr);
  std::string text;
  EXPECT_EQ(Shell("cat " + mnt + "/hello.txt", &text), 0);
  EXPECT_EQ(text, "hello world\n");
  EXPECT_EQ(log.Find("'share': mount of an ended run removed"), Log::Info);
  Shutdown();
  EXPECT_FALSE(IsMounted(mnt));
}

TEST_F(Mount, ShutdownWaitsForAReadInProgress) {
  ASSERT_NE(Add(mnt), nullptr);
  store.HoldReads();
  std::thread reader([&] { Shell("cat " + mnt + "/hello.txt"); });
  ASSERT_TRUE(zeltest::WaitUntil([&] { return store.readsHeld.load() == 1; }));

  std::atomic<bool> done{false};
  std::thread shut([&] {
    Shutdown();
    done = true;
  });
  ASSERT_TRUE(zeltest::WaitUntil([&] { return out.Has("iocfg_shutdown pending (0)\n"); }))
      << out.Text();
  EXPECT_FALSE(done.load());
  store.ReleaseReads();
  shut.join();
  reader.join();

  std::string printed = out.Text();
  EXPECT_NE(printed.find("iocfg_nester : iof_read leave (share / 0 / 1)\n"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("fuse -> teardown(share)\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("gave up"), std::string::npos) << printed;
  EXPECT_FALSE(IsMounted(mnt));
  EXPECT_EQ(iocfg_ops_count(), -1);
}

}  // namespace
