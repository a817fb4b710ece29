// Shared words mapped from files: a file shrinking under the mapping never
// ends the process, and bus errors that are not on a shared word still go
// where they went before.
#include "sim/sim_sharedword.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace {

using zelplat::MapSharedWord;
using zelplat::SharedWordDetached;
using zelplat::UnmapSharedWord;

// A file of size bytes (zeros) at path, opened for reading and writing.
int MakeFile(std::string const& path, off_t size) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0 && ftruncate(fd, size) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

off_t SizeOf(std::string const& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}


// The file truncated to nothing under the word: the next access goes on
// (on a page of the process's own, so the word is detached and the file
// left as it is); a word of another file beside it keeps reaching its file.
TEST(SharedWord, AFileTruncatedUnderTheWordDetachesItAndTheProcessGoesOn) {
  ScratchDir dir;
  std::string const shrunk = dir.path + "/shrunk", kept = dir.path + "/kept";
  int fd = MakeFile(shrunk, 4), keptFd = MakeFile(kept, 4);
  ASSERT_GE(fd, 0);
  ASSERT_GE(keptFd, 0);
  uint32_t* word = MapSharedWord(fd);
  uint32_t* other = MapSharedWord(keptFd);
  ASSERT_NE(word, nullptr);
  ASSERT_NE(other, nullptr);
  zelplat::SharedWordAdd(word, 1);
  EXPECT_EQ(zelplat::SharedWordLoad(word), 1u);
  EXPECT_FALSE(SharedWordDetached(word));

  ASSERT_EQ(ftruncate(fd, 0), 0);
  zelplat::SharedWordAdd(word, 1);
  zelplat::SharedWordAdd(word, 1);
  EXPECT_TRUE(SharedWordDetached(word));
  EXPECT_EQ(zelplat::SharedWordLoad(word), 2u) << "counting goes on from the zero page";
  EXPECT_EQ(SizeOf(shrunk), 0) << "the file was written";

  EXPECT_FALSE(SharedWordDetached(other));
  zelplat::SharedWordAdd(other, 1);
  uint32_t inFile = 0;
  ASSERT_EQ(pread(keptFd, &inFile, sizeof inFile, 0), static_cast<ssize_t>(sizeof inFile));
  EXPECT_EQ(inFile, 1u);

  UnmapSharedWord(word);
  UnmapSharedWord(other);
  EXPECT_EQ(word, nullptr);
  close(fd);
  close(keptFd);
}

int const kTheirs = 42;
void TheirHandler(int) { _exit(kTheirs); }

// A mapped page of a file that is not a shared word, its file truncated:
// touching it raises SIGBUS.
void TouchTruncatedPage(std::string const& path) {
  int fd = MakeFile(path, 4);
  void* page = mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (fd < 0 || page == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(3);
  *static_cast<volatile uint32_t*>(page) = 1;
}

// Bus errors that are not on a shared word are not the guard's: with the
// guard installed (a word mapped), a fault on another page goes to the
// handler that was there before, or ends the process where there was none;
// a SIGBUS sent to the process ends it too.
TEST(SharedWordDeathTest, OtherBusErrorsGoWhereTheyWentBefore) {
  ScratchDir dir;
  std::string const word = dir.path + "/word", page = dir.path + "/page";
  auto guard = [&] {
    int fd = MakeFile(word, 4);
    if (fd < 0 || MapSharedWord(fd) == nullptr) _exit(2);
  };
  EXPECT_EXIT(
      {
        signal(SIGBUS, TheirHandler);
        guard();
        TouchTruncatedPage(page);
        _exit(0);
      },
      ::testing::ExitedWithCode(kTheirs), "");
  EXPECT_DEATH(
      {
        signal(SIGBUS, SIG_DFL);
        guard();
        TouchTruncatedPage(page);
        _exit(0);
      },
      "");
  EXPECT_DEATH(
      {
        signal(SIGBUS, SIG_DFL);
        guard();
        kill(getpid(), SIGBUS);
        _exit(0);
      },
      "");
}

}  // namespace
