// The simulated board's NFS stand-in: with ZEL_SIM_NFS_ROOT the board
// programs "showmount", "mount -t nfs" and "umount -l" are played over a host
// directory (a mount becomes a symbolic link, recorded); without it they
// are only recorded, as every board program, and the mount is not made.
#include "OS/platform/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace {

class SimNfs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    root = dir.path + "/root";
    for (char const* d : {"/root", "/root/home", "/root/home/zeldata", "/root/internal",
                          "/root/internal/firmware", "/outside"})
      ASSERT_EQ(mkdir((dir.path + d).c_str(), 0755), 0) << d;
    setenv("ZEL_SIM_NFS_ROOT", root.c_str(), 1);
  }
  void TearDown() override { unsetenv("ZEL_SIM_NFS_ROOT"); }

  // The board program's status and its output.
  std::pair<int, std::string> Run(std::string const& line) {
    FILE* out = tmpfile();
    int status = zelplat::RunBoardProgram(line.c_str(), out);
    std::string text;
    rewind(out);
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
    fclose(out);
    return {status, text};
  }
  std::string Link(std::string const& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }
  static bool WasRecorded(std::string const& what) {
    auto r = zelplat::Recorded();
    return std::find(r.begin(), r.end(), what) != r.end();
  }

  ScratchDir dir{"zel_simnfs_"};
  std::string root;
};

TEST_F(SimNfs, ExportsAreListedAndMountedAsLinks) {
  auto list = Run("showmount -e 172.16.0.1");
  EXPECT_EQ(list.first, 0);
  EXPECT_NE(list.second.find("/home/zeldata *\n"), std::string::npos) << list.second;
  EXPECT_NE(list.second.find("/internal/firmware *\n"), std::string::npos) << list.second;

  // The mount point the mount made is replaced by the link.
  std::string const local = dir.path + "/zeldata";
  ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
  std::string const line = "mount -o nolock -t nfs 172.16.0.1:/home/zeldata " + local;
  EXPECT_EQ(Run(line).first, 0);
  char real[4096];
  ASSERT_NE(realpath(root.c_str(), real), nullptr);
  EXPECT_EQ(Link(local), std::string(real) + "/home/zeldata");
  EXPECT_TRUE(WasRecorded("system " + line));
  EXPECT_TRUE(WasRecorded("symlink " + local + " -> " + real + "/home/zeldata"));

  EXPECT_EQ(Run("umount -l " + local).first, 0);
  EXPECT_EQ(Link(local), "");
  struct stat st {};
  EXPECT_NE(lstat(local.c_str(), &st), 0);
}

TEST_F(SimNfs, NothingOutsideTheRootIsMounted) {
  std::string const local = dir.path + "/m";
  for (char const* source : {"172.16.0.1:/home/missing", "172.16.0.1:/../outside", "172.16.0.1:/home/../../outside",
                             "172.16.0.1:home/zeldata", "no-colon"}) {
    EXPECT_NE(Run(std::string("mount -t nfs ") + source + " " + local).first, 0) << source;
    EXPECT_EQ(Link(local), "") << source;
  }
  // A mount point that holds something stays as it is.
  ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((local + "/keep").c_str(), 0755), 0);
  EXPECT_NE(Run("mount -t nfs 172.16.0.1:/home/zeldata " + local).first, 0);
  struct stat st {};
  EXPECT_EQ(stat((local + "/keep").c_str(), &st), 0);
}

TEST_F(SimNfs, UnmountRemovesOnlyTheLinksOfMounts) {
  // A link to something outside the exports is not a mount: it stays.
  std::string const other = dir.path + "/other";
  ASSERT_EQ(symlink((dir.path + "/outside").c_str(), other.c_str()), 0);
  EXPECT_NE(Run("umount -l " + other).first, 0);
  EXPECT_EQ(Link(other), dir.path + "/outside");
  // A link left by an earlier mount goes, and the path mounts again.
  std::string const local = dir.path + "/zeldata";
  ASSERT_EQ(symlink((root + "/home/zeldata").c_str(), local.c_str()), 0);
  EXPECT_NE(Run("mount -t nfs 172.16.0.1:/home/zeldata " + local).first, 0);
  EXPECT_EQ(Run("umount -l " + local).first, 0);
  EXPECT_EQ(Run("mount -t nfs 172.16.0.1:/home/zeldata " + local).first, 0);
}

TEST_F(SimNfs, WithoutTheSettingTheToolsAreOnlyRecorded) {
  unsetenv("ZEL_SIM_NFS_ROOT");
  auto list = Run("showmount -e 172.16.0.1");
  EXPECT_EQ(list, std::make_pair(0, std::string()));
  std::string const local = dir.path + "/m";
  EXPECT_EQ(Run("mount -t nfs 172.16.0.1:/home/zeldata " + local).first, 0);
  struct stat st {};
  EXPECT_NE(lstat(local.c_str(), &st), 0);
}

}  // namespace
