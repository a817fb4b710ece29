// The curve store: curve files read at start, the saver writing, taking
// over and removing them, and names that do not fit.
#include "Zel4/Sup/curveman.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "OS/clock.h"
#include "Zel4/Dev/zelpath.h"
#include "sup_events.h"
#include "tests/Zel4/data_dirs.h"
#include "tests/support/scratch_dir.h"

namespace {

std::string& calibDir = domtest::DataDirs::calib;   // the calibration directory of the running test

class CurveManTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    dirs.emplace(dir);
    manual = AlarmJob::IsManualDispatch();
    AlarmJob::ManualDispatch(true);
  }
  void TearDown() override {
    AlarmJob::ManualDispatch(manual);
    dirs.reset();
    ScratchDirTest::TearDown();
  }
  std::optional<domtest::DataDirs> dirs;
  // One saver pass, as the low job thread runs it.
  static void RunSaver() {
    ASSERT_NE(CurveSaver::Instance(), nullptr);
    CurveSaver::Instance()->Set(linuxHlpClockMs());
    EXPECT_EQ(AlarmTask::RunDue(AlarmJobPriLo, linuxHlpClockMs()), 1);
  }
  std::string File(const char* name) { return calibDir + name; }

  suptest::EventCatcher events;
  ZelDevice dev{"Bell1", false, 3, 2};
  bool manual = false;
};

TEST_F(CurveManTest, ReadsCurveFilesAtStartAndRefusesShortOnes) {
  zeltest::WriteFile(File("Bell1.c00"), "0\n100\n1\n2\n3\n");
  zeltest::WriteFile(File("Bell1.c01"), "0 100 1\n2\n");   // two points
  CurveMan store(dev, 3, new ZelXyCurve(5, 0.0, 10.0, 0.0, 1.0, 1));
  XyCurve* c0 = store.FindExisting(0);
  ASSERT_NE(c0, nullptr);
  EXPECT_EQ(c0->GetSize(), 3u);
  EXPECT_DOUBLE_EQ(c0->LookUp(75.0), 2.5);
  EXPECT_EQ(store.FindExisting(1), nullptr);
  EXPECT_EQ(store.SlotState(1), CurveMan::Deleted);
  std::vector<suptest::Event> ev = events.Drain();
  ASSERT_EQ(suptest::EventCatcher::Codes(ev), std::vector<int>{ZelElog::FileLineWrong});
  EXPECT_EQ(ev[0].args.back(), "too few points");
  EXPECT_EQ(CurveMan::Find("BELL1"), &store);
  EXPECT_EQ(CurveMan::Find(static_cast<const char*>(nullptr)), nullptr);
  unsigned index = 9;
  EXPECT_EQ(CurveMan::FindOwner(c0, index), &store);
  EXPECT_EQ(index, 0u);
}

TEST_F(CurveManTest, SaverWritesTakesOverAndRemovesFiles) {
  CurveMan store(dev, 2, new ZelXyCurve(3, 0.0, 100.0, 10.0, 30.0, 1));
  XyCurve* c1 = store.FindOrCreate(1);
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(store.FindOrCreate(1), c1);
  RunSaver();
  EXPECT_EQ(zeltest::ReadFile(File("Bell1.c01")), "0\n100\n10\n20\n30\n");
  EXPECT_EQ(suptest::EventCatcher::Codes(events.Drain()), std::vector<int>{ZelElog::CurveCreated});

  // Unchanged in memory and on disk: not rewritten.
  struct stat before, after;
  ASSERT_EQ(stat(File("Bell1.c01").c_str(), &before), 0);
  RunSaver();
  ASSERT_EQ(stat(File("Bell1.c01").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Edited on disk: taken over at the next run.
  zeltest::WriteFile(File("Bell1.c01"), "0\n50\n5\n6\n7\n9\n");
  RunSaver();
  EXPECT_EQ(c1->GetSize(), 4u);
  EXPECT_DOUBLE_EQ(c1->LookUp(50.0), 9.0);

  // Learned in memory: written again (as a new file).
  c1->SetPoint(0, 4.0, true);
  RunSaver();
  EXPECT_EQ(zeltest::ReadFile(File("Bell1.c01")), "0\n50\n4\n6\n7\n9\n");

  EXPECT_TRUE(store.Delete(1));
  EXPECT_FALSE(store.Delete(1));
  unsigned index = 0;
  EXPECT_EQ(CurveMan::FindOwner(c1, index), nullptr);
  RunSaver();
  EXPECT_FALSE(std::filesystem::exists(File("Bell1.c01")));
  EXPECT_EQ(store.FindOrCreate(1), c1);   // the deleted curve comes back
}

// A file is replaced, never rewritten in place: a link made to the old file
// keeps the whole old text, and no temporary file stays behind.
TEST_F(CurveManTest, RewrittenFilesAreReplacedWhole) {
  zeltest::WriteFile(File("Bell1.c00"), "0\n100\n1\n2\n3\n");
  CurveMan store(dev, 1, new ZelXyCurve(3, 0.0, 100.0, 0.0, 1.0, 1));
  RunSaver();
  ASSERT_EQ(link(File("Bell1.c00").c_str(), (dir + "/old").c_str()), 0);
  store.FindExisting(0)->SetPoint(2, 8.0, false);
  RunSaver();
  EXPECT_EQ(zeltest::ReadFile(File("Bell1.c00")), "0\n100\n1\n2\n8\n");
  EXPECT_EQ(zeltest::ReadFile(dir + "/old"), "0\n100\n1\n2\n3\n");
  EXPECT_FALSE(suptest::TempLeftIn(dir));
}

TEST_F(CurveManTest, SizeAndWindowReachEveryCurve) {
  CurveMan store(dev, 3, new ZelXyCurve(3, 0.0, 100.0, 0.0, 1.0, 1));
  XyCurve* c2 = store.FindOrCreate(2);
  events.Drain();
  store.SetSize(6);
  store.SetFltBuf(4);
  EXPECT_EQ(c2->GetSize(), 6u);
  EXPECT_EQ(c2->GetFltBuf(), 5u);
  EXPECT_EQ(store.GetSize(), 6u);
  EXPECT_EQ(suptest::EventCatcher::Codes(events.Drain()),
            (std::vector<int>{ZelElog::CurvePoints, ZelElog::CurvePoints}));
}

// Links another user planted at the curve file's name and at the
// temporary names a writer of this process used to take: the file they point
// at is neither read as a curve nor written, the saver puts a regular file
// 0644 in place of the link (under the program's file-creation mask 0).
TEST_F(CurveManTest, PlantedLinksAreNeverFollowed) {
  const mode_t oldMask = umask(0);
  const std::string outside = dir + "/outside";
  const std::string path = File("Bell1.c00");
  zeltest::WriteFile(outside, "0\n100\n7\n7\n7\n");
  ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
  for (int n = 0; n < 1000; ++n) {
    std::string tmp = path + "." + std::to_string(getpid()) + "-" + std::to_string(n) + ".tmp";
    ASSERT_EQ(symlink(outside.c_str(), tmp.c_str()), 0);
  }
  CurveMan store(dev, 1, new ZelXyCurve(3, 0.0, 100.0, 10.0, 30.0, 1));
  ASSERT_NE(store.FindExisting(0), nullptr);
  EXPECT_DOUBLE_EQ(store.FindExisting(0)->LookUp(50.0), 20.0) << "read through the link";
  RunSaver();
  EXPECT_EQ(zeltest::ReadFile(outside), "0\n100\n7\n7\n7\n");
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(zeltest::ReadFile(path), "0\n100\n10\n20\n30\n");
  umask(oldMask);
}

// A device named to step out of the calibration directory has no curve
// files: nothing outside is read, written or removed, and the refusal is
// reported as a file that cannot be opened.
TEST_F(CurveManTest, DeviceNameLeavingTheDirectoryHasNoFiles) {
  const std::string outside = dir + "/escR.c00";
  zeltest::WriteFile(outside, "0\n100\n7\n7\n7\n");
  ZelDevice esc{"../escR", false, 3, 2};
  char path[CurveMan::kPathMax + 1];
  CurveMan store(esc, 1, new ZelXyCurve(3, 0.0, 100.0, 10.0, 30.0, 1));
  EXPECT_FALSE(store.CurvePath(0, path));
  ASSERT_NE(store.FindExisting(0), nullptr);
  EXPECT_DOUBLE_EQ(store.FindExisting(0)->LookUp(50.0), 20.0) << "read from outside";
  std::vector<suptest::Event> ev = events.Drain();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].code, ZelElog::FileOpenFailed);
  ASSERT_NE(store.FindOrCreate(0), nullptr);
  RunSaver();
  EXPECT_EQ(zeltest::ReadFile(outside), "0\n100\n7\n7\n7\n");
  EXPECT_TRUE(store.Delete(0));
  RunSaver();
  EXPECT_EQ(zeltest::ReadFile(outside), "0\n100\n7\n7\n7\n");
}

// A directory and device name too long for the path: nothing is read or
// written, not even under a cut name.
TEST_F(CurveManTest, PathsThatDoNotFitAreRefused) {
  calibDir = dir + "/" + std::string(CurveMan::kPathMax - dir.size() - 8, 'd') + "/";
  ASSERT_EQ(mkdir(calibDir.c_str(), 0755), 0);
  char path[CurveMan::kPathMax + 1];
  CurveMan store(dev, 1, new ZelXyCurve(3, 0.0, 100.0, 0.0, 1.0, 1));
  EXPECT_FALSE(store.CurvePath(0, path));
  RunSaver();
  EXPECT_TRUE(std::filesystem::is_empty(calibDir));
}

}  // namespace
