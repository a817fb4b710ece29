// Sorted directory listings and the wildcard search with its slots.
#include "lib/core/sys/directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lib/core/sys/sys_test_util.h"
#include "tests/support/scratch_dir.h"

namespace {

// Works in a fresh directory under /tmp with relative paths, so that the
// length limits of the tests do not depend on where the machine keeps its
// temporary files.
class DirTest : public ScratchDirTest {
 protected:
  DirTest() : ScratchDirTest("zeldir.") {}
  void SetUp() override {
    ScratchDirTest::SetUp();
    // The base SetUp's assertions return only from that function, so without this check the
    // fixture would go on making entries after a failed scratch-directory setup.
    if (HasFatalFailure()) return;
    ASSERT_EQ(mkdir("logs", 0755), 0);
    // The hidden file and the directory named sub.txt let the cases below show that listings skip
    // dot-names but keep directories that match a pattern.
    for (const char* f : {"logs/a.txt", "logs/B.txt", "logs/c.log", "logs/.hidden.txt"}) Touch(f);
    ASSERT_EQ(mkdir("logs/sub.txt", 0755), 0);
  }
  // An ASSERT here returns only from Touch, not from the calling test, which then goes on with the
  // file missing.
  static void Touch(const std::string& path, const std::string& text = "") {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
  }
  // Copies the first Count() entries in order, then checks that an index one past the end yields
  // the "{invalid}" marker.
  static std::vector<std::string> List(const char* search) {
    DirectoryHelper h(search);
    std::vector<std::string> v;
    for (unsigned i = 0; i < h.Count(); ++i) v.push_back(h[i]);
    EXPECT_STREQ(h[h.Count()], "{invalid}");
    return v;
  }
};

using Paths = std::vector<std::string>;

// Traced cases: "*.TXT" matches regardless of case and puts "a, B, sub" in case-blind order; a
// backslash separator is accepted but results use '/'; a pattern with no directory gets a "./"
// prefix; an empty or missing directory gives no entries.
TEST_F(DirTest, ListsMatchingEntriesSortedIgnoringCase) {
  ASSERT_EQ(mkdir("empty", 0755), 0);
  Touch("top.cfg");
  struct Case {
    const char* search;
    Paths want;
  } const cases[] = {
      {"logs/*.TXT", {"logs/a.txt", "logs/B.txt", "logs/sub.txt"}},
      {"logs\\?.txt", {"logs/a.txt", "logs/B.txt"}},
      {"logs", {"logs/a.txt", "logs/B.txt", "logs/c.log", "logs/sub.txt"}},
      {"*.cfg", {"./top.cfg"}},
      {"empty", {}},
      {"empty/*", {}},
      {"missing/*.txt", {}},
      {"missing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(List(c.search), c.want) << c.search;

  // A null search lists nothing, and index 0 then already gives the "{invalid}" marker.
  DirectoryHelper none(nullptr);
  EXPECT_EQ(none.Count(), 0u);
  EXPECT_STREQ(none[0], "{invalid}");
}

TEST_F(DirTest, GrowsPastItsStepAndKeepsOrder) {
  ASSERT_EQ(mkdir("many", 0755), 0);
  std::vector<std::string> want;
  // Files are made in reverse order, from 44 down to 0, with odd numbers upper-case (F43, f44).
  // Byte order would put every F before every f, so only a case-blind sort yields f00, F01, f02
  // and so on.
  for (int i = 44; i >= 0; --i) {
    char name[16];
    snprintf(name, sizeof name, i % 2 ? "F%02d" : "f%02d", i);
    Touch(std::string("many/") + name);
  }
  DirectoryHelper h("many");
  ASSERT_EQ(h.Count(), 45u);
  // A strictly increasing case-blind comparison also shows that no entry appears twice.
  for (unsigned i = 1; i < h.Count(); ++i)
    EXPECT_LT(strcasecmp(h[i - 1], h[i]), 0) << h[i - 1] << " " << h[i];
}

TEST_F(DirTest, LongDirectoryOfAPatternIsRefusedNotCut) {
  // 31 characters is the most a pattern's directory may have.
  std::string fits(31, 'd');
  // Both directories hold x.txt. If the 32-character name were cut to 31, it would wrongly list
  // the other directory's file instead of nothing.
  std::string tooLong(32, 'd');
  ASSERT_EQ(mkdir(fits.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(tooLong.c_str(), 0755), 0);
  Touch(fits + "/x.txt");
  Touch(tooLong + "/x.txt");
  EXPECT_EQ(List((fits + "/*.txt").c_str()), Paths{fits + "/x.txt"});
  EXPECT_EQ(List((tooLong + "/*.txt").c_str()), Paths{});
  // Without a pattern there is no such limit.
  EXPECT_EQ(List(tooLong.c_str()), Paths{tooLong + "/x.txt"});
}

TEST_F(DirTest, DirectoryAndMultiFileTests) {
  struct Case {
    const char* path;
    bool dir;
    bool multi;
  } const cases[] = {
      {"logs", true, true},      {"logs/a.txt", false, false}, {"logs/*.txt", false, true},
      {"x?", false, true},       {"missing", false, false},    {nullptr, false, false},
  };
  // IsMultiFile holds for an existing directory or for any wildcard, even one that matches nothing
  // ("x?"). It is false for a plain file, a missing name and null.
  for (const auto& c : cases) {
    const char* p = c.path ? c.path : "(null)";
    EXPECT_EQ(DirectoryHelper::IsDirectory(c.path), c.dir) << p;
    EXPECT_EQ(DirectoryHelper::IsMultiFile(c.path), c.multi) << p;
  }
}

// ---------------------------------------------------------------- _findfirst

std::set<std::string> FindAll(const char* search) {
  // Collects bare names until _findnext fails. The end of the walk must set errno to ENOENT and
  // the close must free the slot.
  std::set<std::string> names;
  searchData d;
  int h = _findfirst(search, &d);
  if (h < 0) return names;
  do names.insert(d.name);
  while (_findnext(h, &d) == 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(_findclose(h), 0);
  return names;
}

TEST_F(DirTest, FindWalksMatchesOfFilesAndDirectories) {
  // Unlike DirectoryHelper, the search also returns the hidden ".hidden.txt" and gives names
  // without their directory.
  EXPECT_EQ(FindAll("logs/*.TXT"), (std::set<std::string>{"a.txt", "B.txt", "sub.txt", ".hidden.txt"}));
  EXPECT_EQ(FindAll("./logs/?.txt"), (std::set<std::string>{"a.txt", "B.txt"}));
  EXPECT_EQ(FindAll("logs\\c*"), (std::set<std::string>{"c.log"}));

  Touch("logs/data.bin", "12345");
  searchData d;
  int h = _findfirst("logs/data.*", &d);
  ASSERT_GE(h, 0);
  struct stat st;
  ASSERT_EQ(stat("logs/data.bin", &st), 0);
  // "12345" makes the size 5. Both times are compared after being narrowed to 32 bits, as the
  // search data keeps them.
  EXPECT_EQ(d.attrib, kFindFile);
  EXPECT_EQ(d.size, 5u);
  EXPECT_EQ(d.time_write, static_cast<uint32_t>(st.st_mtime));
  EXPECT_EQ(d.time_create, static_cast<uint32_t>(st.st_ctime));
  EXPECT_STREQ(d.name, "data.bin");
  EXPECT_EQ(_findclose(h), 0);

  // A directory found by a pattern, and a search without wildcards.
  h = _findfirst("logs/sub*", &d);
  ASSERT_GE(h, 0);
  EXPECT_EQ(d.attrib, kFindDirectory);
  EXPECT_EQ(d.size, 0u);
  EXPECT_EQ(_findclose(h), 0);
  // A search with no wildcard names the directory itself and yields a single "." entry.
  h = _findfirst("logs", &d);
  ASSERT_GE(h, 0);
  EXPECT_EQ(d.attrib, kFindDirectory);
  EXPECT_STREQ(d.name, ".");
  EXPECT_EQ(_findclose(h), 0);
}

TEST_F(DirTest, FindFailures) {
  searchData d;
  struct Case {
    const char* search;
    int err;
  } const cases[] = {
      {"*.txt", ENOENT},          // no directory part
      {"logs/*.none", ENOENT},    // nothing matches
      {"missing/*", ENOENT},
      {"logs/a.txt", ENOTDIR},    // a file is no directory
  };
  // Each failure returns -1. "*.txt" fails with ENOENT because it has no directory part to open.
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(_findfirst(c.search, &d), -1) << c.search;
    EXPECT_EQ(errno, c.err) << c.search;
  }
  // None of the failures kept a slot.
  std::vector<int> handles;
  // If any failure above had kept a slot, one of these kFindSlots searches would fail with EMFILE.
  for (int i = 0; i < kFindSlots; ++i) {
    int h = _findfirst("logs/*", &d);
    EXPECT_GE(h, 0);
    handles.push_back(h);
  }
  for (int h : handles) EXPECT_EQ(_findclose(h), 0);

  // -1 is below the range, kFindSlots is one past the last slot, and 3 was closed by the loop
  // above.
  for (int bad : {-1, kFindSlots, 3}) {   // 3 is free now
    errno = 0;
    EXPECT_EQ(_findnext(bad, &d), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(_findclose(bad), -1);
    EXPECT_EQ(errno, EBADF);
  }
}

TEST_F(DirTest, FindHasEightSlots) {
  searchData d;
  std::vector<int> handles;
  for (int i = 0; i < kFindSlots; ++i) {
    int h = _findfirst("logs/*", &d);
    ASSERT_GE(h, 0);
    handles.push_back(h);
  }
  // All eight handles differ. A ninth search, with every slot taken, fails with EMFILE.
  EXPECT_EQ(std::set<int>(handles.begin(), handles.end()).size(), 8u);
  errno = 0;
  EXPECT_EQ(_findfirst("logs/*", &d), -1);
  EXPECT_EQ(errno, EMFILE);
  // A closed slot is free for the next search.
  ASSERT_EQ(_findclose(handles[5]), 0);
  handles[5] = _findfirst("logs/*", &d);
  EXPECT_GE(handles[5], 0);
  for (int h : handles) EXPECT_EQ(_findclose(h), 0);
}

TEST_F(DirTest, FindRefusesWhatDoesNotFitItsSlot) {
  // The directory part has 64 bytes with its NUL, the pattern 32.
  std::string dir63 = std::string(62, 'a') + "/";
  std::string dir64 = std::string(63, 'a') + "/";
  ASSERT_EQ(mkdir(dir63.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir64.c_str(), 0755), 0);
  std::string file(30, 'f');
  Touch(dir63 + file);
  struct Case {
    std::string search;
    bool ok;
  } const cases[] = {
      {dir63 + "f*", true},
      {dir64 + "f*", false},
      {dir63 + file + "*", true},     // pattern of 31
      {dir63 + file + "**", false},   // pattern of 32
  };
  for (const auto& c : cases) {
    searchData d;
    errno = 0;
    int h = _findfirst(c.search.c_str(), &d);
    if (c.ok) {
      EXPECT_GE(h, 0) << c.search;
      EXPECT_EQ(d.name, file);
      _findclose(h);
    } else {
      EXPECT_EQ(h, -1) << c.search;
      EXPECT_EQ(errno, ENAMETOOLONG) << c.search;
    }
  }
}

TEST_F(DirTest, FindNextKeepsErrnoOnSuccess) {
  searchData d;
  int h = _findfirst("logs/*.txt", &d);
  ASSERT_GE(h, 0);
  // A sentinel value shows that a successful _findnext leaves errno untouched.
  errno = 4242;
  ASSERT_EQ(_findnext(h, &d), 0);
  EXPECT_EQ(errno, 4242);
  _findclose(h);
}

}  // namespace
