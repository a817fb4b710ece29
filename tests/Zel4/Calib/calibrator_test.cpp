// The calibration machinery with stand-in methods on stand-in devices: a
// run from its start through the 100 ms steps to its end, the start that
// is still initialising, stopping, the report paths, the argument sources,
// the console menu, the progress subscribers and the device handlers.
#include "Zel4/Calib/calibrator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Zel4/Calib/calcmd.h"
#include "tests/Zel4/Calib/cal_fixture.h"
#include "tests/support/shell_line.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "OS/locks.h"

namespace {

using caltest::CalFixture;

std::string Text(FILE* f) {
  fflush(f);
  rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// A method for devices whose name begins with its prefix; it completes after
// `steps` steps and counts what the framework calls.
class FakeCal : public Calibrator {
 public:
  struct Rec : Calibration {};
  FakeCal(char const* name, char const* prefix, char const* desc) : Calibrator(name), prefix(prefix), desc(desc) {}
  char const* CalDescription() const override { return desc; }
  Calibration* CalAble(ZelDevice const* d, Calibration* cal) const override {
    if (strncmp(d->Name(), prefix, strlen(prefix)) != 0) return nullptr;
    return cal ? cal : new Rec;
  }
  bool CalInit(CalStartArg& args, Calibration*) override {
    ++inits;
    arg = args.Get("level", 0, 10, 3, kUnitPercent);
    if (args.report) fprintf(args.report, "init\n");
    if (during) during();
    return initOk;
  }
  void CalEnd(Calibration* cal, bool ok) override {
    ++ends;
    lastOk = ok;
    fprintf(cal->report, "end %d\n", ok ? 1 : 0);
  }
  bool CalMore(Calibration* cal) override {
    ++mores;
    level = AlarmJob::CurrentJobPri();
    fprintf(cal->report, "step %d\n", mores);
    cal->progress = 10.0 * mores;
    if (mores >= steps) cal->state = Calibration::kComplete;
    return true;
  }
  void Reset() {
    inits = ends = mores = 0;
    initOk = true;
    during = nullptr;
    steps = 3;
  }
  char const* prefix;
  char const* desc;
  int inits = 0, ends = 0, mores = 0, steps = 3;
  bool initOk = true, lastOk = false;
  double arg = 0.0;
  int level = -1;
  std::function<void()> during;
};

// Made once: methods and their records live as long as the process.
FakeCal& Plain() {
  static FakeCal* c = new FakeCal(nullptr, "fake", "Fake method");
  return *c;
}
FakeCal& Second() {
  static FakeCal* c = new FakeCal(nullptr, "fakeTwo", "Second method");
  return *c;
}
FakeCal& Named() {
  static FakeCal* c = new FakeCal("xq", "fake", "Named method");
  return *c;
}

std::string seen;
void Collect(Calibration const* cal) {
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, cal->report)) > 0) seen.append(buf, n);
}

class CalibratorTest : public CalFixture {
 protected:
  void SetUp() override {
    CalFixture::SetUp();
    // Registry, newest first: Second, Named, Plain.
    Plain();
    Named();
    Second();
    Plain().Reset();
    seen.clear();
  }
  Calibration* RecordOf(ZelDevice const* d) {
    std::lock_guard<::Mutex> g(Calibrator::Mutex());
    for (Calibration* r = Calibrator::FirstRecord(); r; r = r->next)
      if (r->device == d && r->calibrator == &Plain()) return r;
    return nullptr;
  }
  regtest::PlantOut dev{"fakeA", 0.0, 100.0};
};

TEST_F(CalibratorTest, RunStepsOnTheJobUntilCompleteAndReportsProgress) {
  auto* sub = Calibrator::ProgressSubscribe(Collect);
  CalStartArgArray args(dev);
  args.push(7);
  FILE* out = tmpfile();
  ASSERT_EQ(Plain().StartCalibrate(args, out), 1);
  EXPECT_EQ(Text(out), "calibration in progress.\n");
  fclose(out);
  EXPECT_EQ(Plain().arg, 7.0);
  Calibration* cal = RecordOf(&dev);
  ASSERT_NE(cal, nullptr);
  EXPECT_EQ(cal->state, Calibration::kRunning);
  // The header and the argument line reached the subscriber at the start.
  EXPECT_NE(seen.find("** Calibration : Fake method\n** Device      : fakeA\n**\nlevel     : 7.0 %\ninit\n"),
            std::string::npos)
      << seen;
  seen.clear();
  Run(99);
  EXPECT_EQ(Plain().mores, 0) << "stepped before 100 ms";
  Run(1);
  EXPECT_EQ(Plain().mores, 1);
  EXPECT_EQ(Plain().level, AlarmJobPriLo);
  EXPECT_EQ(seen, "step 1\n");
  EXPECT_DOUBLE_EQ(cal->progress, 10.0);
  Run(100);
  Run(100);
  EXPECT_EQ(Plain().ends, 1);
  EXPECT_TRUE(Plain().lastOk);
  EXPECT_EQ(cal->state, Calibration::kNew);   // 1 | finished
  EXPECT_DOUBLE_EQ(cal->progress, 100.0);
  EXPECT_EQ(cal->report, nullptr);
  Run(100);
  EXPECT_EQ(Plain().mores, 3);
  EXPECT_EQ(Plain().ends, 1);
  EXPECT_NE(Report("fakeA.log").find("step 3\nend 1\n"), std::string::npos);
  // The shell's report view shows the same file.
  FILE* view = tmpfile();
  EXPECT_EQ(Calibrator::Report(&dev, view), 1);
  EXPECT_EQ(Text(view), Report("fakeA.log"));
  fclose(view);
  Calibrator::ProgressUnsubscribe(sub);
}

// A record whose CalInit runs (unlocked, on the front end's thread) is not
// stepped, stopped or handed out again; a failed init closes its report
// once and never reaches CalEnd.
TEST_F(CalibratorTest, RecordBeingInitialisedIsNeverSteppedOrStopped) {
  std::string stopText, againText;
  Plain().during = [&] {
    Run(100);
    Run(100);
    FILE* o = tmpfile();
    Calibrator::Stop(&dev, o);
    stopText = Text(o);
    fclose(o);
    o = tmpfile();
    CalStartArgArray again(dev);
    EXPECT_EQ(Plain().StartCalibrate(again, o), 0);
    againText = Text(o);
    fclose(o);
  };
  Plain().initOk = false;
  CalStartArgArray args(dev);
  FILE* out = tmpfile();
  EXPECT_EQ(Plain().StartCalibrate(args, out), 0);
  EXPECT_EQ(Text(out), "error initializing calibration\n");
  fclose(out);
  EXPECT_EQ(Plain().mores, 0);
  EXPECT_EQ(Plain().ends, 0);
  EXPECT_EQ(stopText, "calibration not found\n");
  EXPECT_EQ(againText, "fakeA is already calibrating\n");
  EXPECT_EQ(Plain().inits, 1);
  Calibration* cal = RecordOf(&dev);
  ASSERT_NE(cal, nullptr);
  EXPECT_EQ(cal->state, Calibration::kFailed | Calibration::kFinished);
  EXPECT_EQ(cal->report, nullptr);
  Run(100);
  EXPECT_EQ(Plain().ends, 0);

  // A successful start after the same wait steps from then on.
  Plain().Reset();
  Plain().during = [&] { Run(300); };
  CalStartArgArray ok(dev);
  EXPECT_EQ(Plain().StartCalibrate(ok, nullptr), 1);
  EXPECT_EQ(Plain().mores, 0);
  for (int i = 0; i < 3; ++i) Run(100);
  EXPECT_EQ(Plain().mores, 3);
  EXPECT_EQ(Plain().ends, 1);
}

TEST_F(CalibratorTest, StopEndsWithCalEndFailedAndStatusFollows) {
  Plain().steps = 1000;
  CalStartArgArray args(dev);
  ASSERT_EQ(Calibrator::Start(args, nullptr, nullptr), 1);
  Run(100);
  FILE* o = tmpfile();
  EXPECT_EQ(Calibrator::CheckCal(&dev, o), 1);
  EXPECT_EQ(Calibrator::Stop(&dev, o), 1);
  EXPECT_EQ(Calibrator::CheckCal(&dev, o), 1);
  Run(100);
  EXPECT_EQ(Calibrator::CheckCal(&dev, o), 1);
  EXPECT_EQ(Calibrator::Stop(&dev, o), 0);
  EXPECT_EQ(Text(o), "calibrating\ncalibration aborted\nerror\nerror\ncalibration not found\n");
  fclose(o);
  EXPECT_EQ(Plain().mores, 1);
  EXPECT_EQ(Plain().ends, 1);
  EXPECT_FALSE(Plain().lastOk);
  EXPECT_NE(Report("fakeA.log").find("step 1\naborted\nend 0\n"), std::string::npos);
}

TEST_F(CalibratorTest, ReportPathsStayInCalibAndNeverMerge) {
  const std::string home = domtest::DataDirs::calib;
  struct Case {
    char const* device;
    Calibrator const* method;
    char const* path;   // null: refused
  } cases[] = {
      {"fakeA", &Plain(), "fakeA.log"},
      {"fakeA", &Named(), "fakeA-xq.log"},
      {"fakeA-xq", &Plain(), nullptr},   // would be fakeA's named report
      {"fakeA-XQ", &Plain(), nullptr},
      {"fakeA-xq", &Named(), "fakeA-xq-xq.log"},
      {"../fakeA", &Plain(), nullptr},
      {"a/b", &Plain(), nullptr},
      {"..", &Plain(), nullptr},
      {"", &Plain(), nullptr},
      {"fake\nA", &Plain(), nullptr},   // control characters forge lines and names
      {"fake\x1b[2J", &Plain(), nullptr},
  };
  for (auto const& c : cases) {
    char buf[Calibrator::kPathMax + 1] = "";
    const bool ok = Calibrator::ReportPath(c.device, c.method, buf, sizeof buf);
    ASSERT_EQ(ok, c.path != nullptr) << c.device;
    if (ok) {
      EXPECT_EQ(std::string(buf), home + c.path);
    }
  }
  // A name that does not fit is refused, not cut (a cut name would be
  // another device's report).
  std::string room(Calibrator::kPathMax - home.size() - 4, 'n');
  char buf[Calibrator::kPathMax + 1];
  EXPECT_TRUE(Calibrator::ReportPath(room.c_str(), &Plain(), buf, sizeof buf));
  std::string longer = room + "x";
  EXPECT_FALSE(Calibrator::ReportPath(longer.c_str(), &Plain(), buf, sizeof buf));
}

TEST_F(CalibratorTest, StartFailsWhenTheReportCannotBeMade) {
  regtest::PlantOut longName(("fake" + std::string(ZelDevice::NameMax - 4, 'f')).c_str(), 0.0, 1.0);
  CalStartArgArray args(longName);
  FILE* o = tmpfile();
  EXPECT_EQ(Plain().StartCalibrate(args, o), 0);
  EXPECT_EQ(Text(o).rfind("cannot open log-file: ", 0), 0u);
  fclose(o);
  EXPECT_EQ(Plain().inits, 0);
}

// Another user's link at the report's name: the start fails as for any
// report that cannot be made, and the file the link points at stays as it
// was. A report made under the program's file-creation mask 0 is 0644.
TEST_F(CalibratorTest, ReportIsNeverWrittenThroughALinkAndIsMade0644) {
  const mode_t oldMask = umask(0);
  const std::string outside = dir + "/outside";
  const std::string report = domtest::DataDirs::calib + "fakeA.log";
  zeltest::WriteFile(outside, "keep\n");
  ASSERT_EQ(symlink(outside.c_str(), report.c_str()), 0);
  CalStartArgArray args(dev);
  FILE* o = tmpfile();
  EXPECT_EQ(Plain().StartCalibrate(args, o), 0);
  EXPECT_EQ(Text(o), "cannot open log-file: " + report + "\n");
  fclose(o);
  EXPECT_EQ(zeltest::ReadFile(outside), "keep\n");
  EXPECT_EQ(Plain().inits, 0);

  ASSERT_EQ(unlink(report.c_str()), 0);
  Plain().steps = 1;
  CalStartArgArray again(dev);
  ASSERT_EQ(Plain().StartCalibrate(again, nullptr), 1);
  Run(100);
  EXPECT_EQ(Plain().ends, 1);
  struct stat st;
  ASSERT_EQ(lstat(report.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  umask(oldMask);
}

TEST_F(CalibratorTest, ArgumentSources) {
  CalStartArgArray arr(dev);
  for (int i = 1; i <= 11; ++i) arr.push(i);
  EXPECT_EQ(arr.Count(), 10u);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(arr.Get("a", 0, 100, 0, kNoUnit), i);
  EXPECT_EQ(arr.Get("a", 0, 100, 42, kNoUnit), 42);   // all used: default

  struct Case {
    char const* input;
    double min, max, def;
    double want[2];
    char const* prompts;
  } cases[] = {
      // taken as typed, sign and all (then clamped into the range)
      {"-5\n2.5\n", 0, 10, 1, {0, 2.5}, "** first      [0 .. 10] {1} = \x1a** second     [0 .. 10] {1} = \x1a"},
      // no number: refused naming the word and asked again
      {"abc\n7\n", 0, 10, 3, {7, 3},
       "** first      [0 .. 10] {3} = \x1a'abc' is not a number\n** first      [0 .. 10] {3} = \x1a"
       "** second     [0 .. 10] {3} = \x1a"},
      {"3,5\n4\n5\n", 0, 10, 3, {4, 5},
       "** first      [0 .. 10] {3} = \x1a'3,5' is not a number\n** first      [0 .. 10] {3} = \x1a"
       "** second     [0 .. 10] {3} = \x1a"},
      // longer than the field: refused whole, not cut
      {"12345678901\n6\n", 0, 100, 3, {6, 3},
       "** first      [0 .. 100] {3} = \x1aline too long\n** first      [0 .. 100] {3} = \x1a"
       "** second     [0 .. 100] {3} = \x1a"},
      // an empty line: defaults from then on, without asking
      {"\n7\n", 0, 10, 3, {3, 3}, "** first      [0 .. 10] {3} = \x1a"},
      // clamped into the range
      {"99\n0\n", 0, 10, 3, {10, 0}, "** first      [0 .. 10] {3} = \x1a** second     [0 .. 10] {3} = \x1a"},
      // end of input
      {"", 0, 10, 4, {4, 4}, "** first      [0 .. 10] {4} = \x1a"},
  };
  for (auto const& c : cases) {
    FILE* in = tmpfile();
    fputs(c.input, in);
    rewind(in);
    FILE* out = tmpfile();
    scanf_arg a(&dev, in, out);
    EXPECT_EQ(a.Get("first", c.min, c.max, c.def, kNoUnit), c.want[0]) << c.input;
    EXPECT_EQ(a.Get("second", c.min, c.max, c.def, kNoUnit), c.want[1]) << c.input;
    EXPECT_EQ(Text(out), c.prompts) << c.input;
    fclose(in);
    fclose(out);
  }
  FILE* out = tmpfile();
  scanf_arg noIn(&dev, nullptr, out);
  FILE* rep = tmpfile();
  noIn.report = rep;
  EXPECT_EQ(noIn.Get("level", 0, 10, 2.5, kUnitPercent), 2.5);
  EXPECT_EQ(Text(out), "** level      [0 .. 10] {2.5} = \x1a" "2.5\n");
  EXPECT_EQ(Text(rep), "level     : 2.5 %\n");
  fclose(out);
  fclose(rep);
}

TEST_F(CalibratorTest, ConsoleMenuOfTheAbleMethods) {
  regtest::PlantOut two("fakeTwo", 0.0, 1.0);
  // fakeTwo: Second, Named and Plain can calibrate it (registry order).
  EXPECT_EQ(Calibrator::FindHandlers(two), 3);
  EXPECT_EQ(Calibrator::DefaultCalibrator(&two), &Second());
  EXPECT_EQ(Calibrator::DefaultCalibrator(&dev), &Plain());
  EXPECT_EQ(Calibrator::SelectHandler("XQfoo", dev, nullptr, nullptr), &Named());
  EXPECT_EQ(Calibrator::SelectHandler("x", dev, nullptr, nullptr), nullptr);

  FILE* in = tmpfile();
  fputs("9\n", in);
  rewind(in);
  FILE* out = tmpfile();
  EXPECT_EQ(Calibrator::Start(&two, in, out), 0);
  EXPECT_EQ(Text(out),
            "** there are 3 calibrations available for 'fakeTwo':\n**\n** 1) Second method\n"
            "** 2) Named method\n** 3) Fake method\n**\n** select>\x1a**\n** no method selected\n**\n");
  fclose(in);
  fclose(out);
}

// Handlers: a device driven by its owner gets its value through the first
// handler that claims it.
class Claim : public DeviceHandler {
 public:
  explicit Claim(ZelDevice* d) : mine(d) {}
  int ApplyValue(ZelDevice* d, double v, long) override {
    if (d != mine) return -1;
    got = v;
    return 1;
  }
  ZelDevice* mine;
  double got = -1.0;
};

TEST_F(CalibratorTest, SetValueWritesAFreeDeviceOrAsksTheHandlers) {
  EXPECT_TRUE(DeviceHandler::SetValue(&dev, 12.0, Now()));
  EXPECT_EQ(dev.Value(), 12.0);
  // Without any handler, paint has nowhere to go.
  EXPECT_FALSE(DeviceHandler::SetPaint(&dev, 1.0, Now()));
  regtest::PlantOut owned("fakeOwned", 0.0, 100.0);
  ASSERT_TRUE(owned.SetConnection(1, &dev, 2));
  ASSERT_EQ(owned.Status(), 2u);
  // No handler claims it: the owner gets the value.
  EXPECT_TRUE(DeviceHandler::SetValue(&owned, 7.0, Now()));
  EXPECT_EQ(dev.Value(), 7.0);
  {
    Claim h(&owned);
    EXPECT_TRUE(DeviceHandler::SetValue(&owned, 5.0, Now()));
    EXPECT_EQ(h.got, 5.0);
    EXPECT_EQ(owned.Value(), 0.0);
  }
  owned.SetConnection(1, nullptr, 0);
}

// The shell's front end: "zel <device> cal ...".
TEST_F(CalibratorTest, CalSubCommand) {
  static CalibCmd* cmd = CalibCmdInit();
  ASSERT_EQ(ZelCmd::Find("cal"), cmd);
  Plain().steps = 1000;
  auto run = [](char const* line, FILE* in = nullptr) {
    FILE* out = tmpfile();
    int rc = zeltest::RunLine(line, in, out);
    std::string text = Text(out);
    fclose(out);
    return std::make_pair(rc, text);
  };
  EXPECT_EQ(run("zel noSuch cal status"), std::make_pair(4, std::string()));
  EXPECT_EQ(run("zel fakeA cal 9 1"), std::make_pair(0, std::string()));
  EXPECT_EQ(Plain().arg, 9.0);
  EXPECT_EQ(run("zel fakeA cal status"), std::make_pair(0, std::string("calibrating\n")));
  EXPECT_EQ(run("zel fakeA cal 4").first, 4);   // already calibrating
  Run(100);
  EXPECT_NE(run("zel fakeA cal REPORT").second.find("** Device      : fakeA\n**\nlevel     : 9.0 %\ninit\nstep 1\n"),
            std::string::npos);
  EXPECT_EQ(run("zel fakeA cal abort"), std::make_pair(0, std::string("calibration aborted\n")));
  Run(100);
  EXPECT_EQ(Plain().ends, 1);
  // The named method by its name, its numbers after it.
  Plain().Reset();
  Plain().steps = 1000;
  EXPECT_EQ(run("zel fakeA cal xq 6").first, 0);
  EXPECT_EQ(Named().arg, 6.0);
  EXPECT_EQ(Plain().inits, 0);
  EXPECT_NE(Report("fakeA-xq.log").find("** Calibration : Named method\n"), std::string::npos)
      << Report("fakeA-xq.log");
  EXPECT_EQ(run("zel fakeA cal abort").first, 0);
  Run(100);
  // Interactive: the menu of the two able methods, then the argument.
  regtest::PlantOut other("fakeOther", 0.0, 1.0);
  FILE* in = tmpfile();
  fputs("2\n8\n", in);
  rewind(in);
  auto r = run("zel fakeOther cal", in);
  fclose(in);
  EXPECT_EQ(r.first, 0);
  EXPECT_EQ(r.second,
            "** there are 2 calibrations available for 'fakeOther':\n**\n** 1) Named method\n** 2) Fake method\n"
            "**\n** select>\x1a**\n** Fake method method selected\n**\n** level      [0 .. 10] {3} = \x1a");
  EXPECT_EQ(Plain().arg, 8.0);
  EXPECT_EQ(run("zel fakeOther cal abort").first, 0);
  Run(100);
}

}  // namespace
