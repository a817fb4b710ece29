// The "zel" list, table and tuning sub-commands run as shell lines with
// their output captured: device lists and tables, the I/O map, task
// statistics, the numeric "tic" interface, coefficient tuning and curves,
// and the text-log record of every change they make.
//
// Expected numbers: factors are single precision and printed with "%g", so
// 2 * (1 + 10/100) shows as 2.2; curve points are the values set by hand at
// x = 0, 50 and 100 (3 points over 0..100).
#include "Zel4/Sup/zellistcmds.h"

#include <pthread.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/elog.h"
#include "OS/platform/platform.h"
#include "OS/threads.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4/Dev/zeltasks.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "Zel4/Sup/connect.h"
#include "Zel4/Sup/curveman.h"
#include "Zel4/Sup/linkcfg.h"
#include "filters/filter.h"
#include "tests/Zel4/data_dirs.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/fake_device.h"
#include "tests/support/log_records.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_line.h"

namespace {

using zeltest::ShellCase;

// ------------------------------------------------------------------ devices

// Devices described by tables: named signals and parameters with units and
// values, connections, and a record of the writes they take.
using TestDev = zeltest::FakeDevice;

// ------------------------------------------------------------------ running

std::string Session() { return linuxHlpTaskName(pthread_self()); }
// The board's MAC id, printed as the board number in the "ld" header and as the node number in the
// "cff" list.
int Mac() { return zelplat::Identity().macid; }

// Runs a line the way "zel" dispatches it, but hands back the sub-command's
// own result (the shell turns every failure into 4), so 1 and 2 can be told
// apart.
int RunSub(const char* line, FILE* out) {
  // TokenList gets the buffer of a private copy, never the caller's const line.
  std::string copy(line);
  TokenList words(copy.data());
  // Word 1 names the sub-command in forms such as "zel ld". When a name comes first, as in "zel
  // PidSet cff", word 1 matches nothing and word 2 is tried instead.
  ZelCmd* cmd = ZelCmd::Find(words.Word(1));
  if (cmd == nullptr) cmd = ZelCmd::Find(words.Word(2));
  // -1 marks a line that no sub-command matched, apart from the 0, 1 and 2 that the sub-commands
  // return in these tests.
  if (cmd == nullptr) return -1;
  return cmd->Execute(words, nullptr, out);
}

// Same checks as zeltest::ExpectShellCases alone, but the expected code is the sub-command's own
// result rather than the shell's.
void ExpectSubCases(std::span<ShellCase const> cases) { zeltest::ExpectShellCases(cases, RunSub); }

std::string Output(const char* line, int* code = nullptr) {
  // An anonymous temporary file catches the output. It is read back whole and then closed, which
  // removes it.
  FILE* out = tmpfile();
  // This code is the shell's result, in which every failure shows as 4.
  int c = zeltest::RunLine(line, nullptr, out);
  if (code) *code = c;
  // Flushed and rewound first; otherwise the read would start at the end of what was written and
  // find nothing.
  fflush(out);
  rewind(out);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  fclose(out);
  return text;
}

class ZelListCmds : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every command group's Init runs before each test, so a test run alone still finds all the
    // sub-commands.
    ListCmdInit();
    MapCmdInit();
    StatCmdInit();
    ZelTicCmdInit();
    CoeffCmdInit();
    CurveCmdInit();
    // Log lines written before the test are forgotten, so each log check sees only what the test's
    // own commands wrote.
    log.Forget();
  }
  // Captures the text log; the tests wait on the "zel" lines that each change writes and count
  // them.
  zeltest::LogRecords log;
};

// ------------------------------------------------------------------ ld

TEST_F(ZelListCmds, LdListsCellsAndFilteredTables) {
  // The number of digits follows the unit: the bar value prints as 2.50, the rpm value as 1200.0.
  TestDev pump("Pump1", {{"Enable"}, {"Connect"}, {"Value", kUnitBar, true, 2.5}});
  TestDev valve("Valve1", {{"Enable"}, {"Connect"}, {"Value", kUnitRpm, true, 1200.0}});
  // A Value with flag false and no number prints as an empty cell in the table.
  TestDev valve22("Valve22", {{"Enable"}, {"Connect"}, {"Value", kNoUnit, false}});
  TestDev longName("VeryLongDeviceNameNo1");
  // The bare listing opens with this header and ends with the device count.
  const std::string board = "board " + std::to_string(Mac()) + " devices:\n";
  // Cells of 19 characters for names below 16 characters, 38 up to 31; the
  // fourth cell would pass column 80 and starts a new line.
  const std::string cells = board +
                            " -Pump1            " " -Valve1           " " -Valve22          "
                            "\n -VeryLongDeviceNameNo1               "
                            "\ntotally: 4\n";
  // "ALL" gives the same cells as no word. Any other word keeps the names containing it and
  // switches to a table; a word matching nothing leaves only the heading.
  const ShellCase cases[] = {
      {"zel ld", 0, cells},
      {"zel ld ALL", 0, cells},
      {"zel ld Valve", 0,
       "    Name   |  Value\n"
       "-----------------------\n"
       "  Valve1   |  1200.0 rpm        \n"
       "  Valve22  |          \n"},
      {"zel ld ump", 0,
       "    Name  |  Value\n"
       "----------------------\n"
       "  Pump1   |  2.50 bar        \n"},
      {"zel ld nothing", 0, "    Name  |  Value\n----------------------\n"},
  };
  // Each line goes through the shell, and the returned code and the captured text are both
  // compared.
  zeltest::ExpectShellCases(cases);
}

// ------------------------------------------------------------------ map

TEST_F(ZelListCmds, MapListsChannelsUsersOwnersConnectionsAndMulticasts) {
  // One device named "DiPort(5-8)" stands for channels 5 to 8 and is printed on one line as
  // "5-8)". Digin2 has no user and shows "no usage found".
  TestDev in1("Digin1"), in2("Digin2"), field("DiPort(5-8)"), out1("Digout1");
  TestDev mixer("Mixer", {{"Enable"}, {"Connect"}, {"Value", kNoUnit, true, 4.0}});
  TestDev robot("Robot", {{"Enable"}, {"Connect"}, {"Value"}, {"Speed"}});
  // Each entry pairs a signal number with the I/O device it is wired to and its role there,
  // printed as "used by: 'Mixer' as 'Input'".
  mixer.conns = {{2, {&in1, "Input"}}, {3, {&field, "Gate"}}, {4, {&out1, "Out"}}};
  robot.conns = {{2, {&in1, "Trigger"}}};
  // Naming Mixer as the owner of Digout1 adds "(owned by 'Mixer')" to the output line.
  out1.conns = {{1, {&mixer, "Owner"}}};
  // Mixer signal 3 (Value) to Robot signal 4 (Speed) gives the only cross connection listed.
  // Subscribing multicast 0x12 on the same signal gives the "[0x0012]" line.
  ASSERT_TRUE(Connection::Create(&mixer, 3, &robot, 4, false, nullptr));
  ASSERT_TRUE(Connection::McastSubscribe(&mixer, 3, 0x12));
  // A connection whose target is gone is passed over.
  {
    // Gone is destroyed at the end of this block while its connection stays made, so the map has
    // to pass over that entry.
    TestDev gone("Gone", {{"Enable"}, {"Connect"}, {"Value"}, {"Speed"}});
    ASSERT_TRUE(Connection::Create(&mixer, 3, &gone, 4, false, nullptr));
  }

  const zelplat::BoardIdentity& id = zelplat::Identity();
  const std::string stars = "***********************************************\n";
  // The heading carries the board's name and MacId, so the expected text is built from the same
  // identity.
  const std::string text =
      stars + "*     I/O allocation on '" + id.name + "', MacId " + std::to_string(id.macid) + ".\n" +
      stars +
      "\n-------    Physical onboard I/O     ------\n"
      "\nDigital inputs:\n"
      "    1) used by: 'Mixer' as 'Input'\n"
      "       used by: 'Robot' as 'Trigger'\n"
      "    2) no usage found\n"
      "    5-8) used by: 'Mixer' as 'Gate'\n"
      "\nInterrupt Digins:\n"
      "\nDigital outputs:\n"
      "    1) used by: 'Mixer' as 'Out' (owned by 'Mixer')\n"
      "\nAnalogue inputs:\n"
      "\nAnalogue outputs:\n"
      "\nSinglePhase Encoder inputs:\n"
      "\nTwoPhase Encoder inputs:\n"
      "\n-------\n"
      "\n-------    Cross Connections    ------\n"
      "- from 'Mixer:Value' --> to 'Robot:Speed' [SlowPoll/Write]\n"
      "\n-------    Signal Multicasts     ------\n"
      "- [0x0012] : from 'Mixer:Value'\tSlowPoll-Mode\n"
      "- [notice] : pass-through multicasts are not listed\n";
  const ShellCase cases[] = {{"zel map", 0, text}};
  zeltest::ExpectShellCases(cases);
}

// ------------------------------------------------------------------ task

// A thread that never starts: it only gives the listing a name.
class IdleTask : public Task {
 public:
  // Main is empty. The object is never started and exists only for the name shown in the task
  // listing.
  explicit IdleTask(const char* name) : Task(name, 0, 0) {}
  void Main() override {}
};

// Statistics chosen to show each time format: below 10, 100, 1000 ms and
// above.
class FakeZelTask : public ZelTask {
 public:
  Task* GetTask() override { return &task; }
  long Interval() const override { return 5; }
  // Loop times are in microseconds: 12500 shows as 12.50 ms and 250000 as 250.0 ms. After a clear
  // the best is 0x7FFFFFFF, which prints as " 2147483 ms" (2147483647 / 1000).
  uint32_t BestLoop() const override { return cleared ? 0x7FFFFFFF : 12500; }
  uint32_t WorstLoop() const override { return cleared ? 0 : 250000; }
  int32_t LoopsLost() const override { return cleared ? 0 : 3; }
  // Only sets the flag; the three counters above read it to return their cleared values.
  void ClearInfo() override { cleared = true; }
  IdleTask task{"Fake Task"};
  bool cleared = false;
};

// Hooked into the link task's pass, it advances the manual clock by 3 ms, so each measured loop is
// exactly 3.000 ms.
void ThreeMsPass() { linuxHlpClockAdvance(3000000); }

TEST_F(ZelListCmds, TaskShowsTimingAndClearResetsEveryTask) {
  linuxHlpClockManual(true, 7000LL * 1000000);
  // Its second argument shows up as "scheduled every : 16.00 ms" under "Zel Connections".
  ZelLinkTask link(25, 16, false);
  ZelLinkTask::SetPolledHook(ThreeMsPass);
  // One pass of 3 ms makes the best and the worst loop both 3.000 ms. Loops missed stays "(N/A)"
  // for the link task.
  link.Pass();
  FakeZelTask fake;
  // After CLEAR, both the fake task and the link task show the cleared values, so one CLEAR resets
  // each task listed.
  const ShellCase cases[] = {
      {"zel task", 0,
       "Zel main task(s) statistics\n"
       "\nFake Task:\n"
       "- scheduled every : 5.000 ms\n"
       "- best loop time  : 12.50 ms\n"
       "- worst loop time : 250.0 ms\n"
       "- loops missed    : 3\n"
       "\nZel Connections:\n"
       "- scheduled every : 16.00 ms\n"
       "- best loop time  : 3.000 ms\n"
       "- worst loop time : 3.000 ms\n"
       "- loops missed    : (N/A)\n"},
      {"zel task CLEAR", 0, "statistics cleared\n"},
      {"zel task", 0,
       "Zel main task(s) statistics\n"
       "\nFake Task:\n"
       "- scheduled every : 5.000 ms\n"
       "- best loop time  :  2147483 ms\n"
       "- worst loop time : 0.000 ms\n"
       "- loops missed    : 0\n"
       "\nZel Connections:\n"
       "- scheduled every : 16.00 ms\n"
       "- best loop time  :  2147483 ms\n"
       "- worst loop time : 0.000 ms\n"
       "- loops missed    : (N/A)\n"},
  };
  zeltest::ExpectShellCases(cases);
  // The hook and the manual clock are shared by the whole process, so both are put back before the
  // next test.
  ZelLinkTask::SetPolledHook(nullptr);
  linuxHlpClockManual(false);
}

// ------------------------------------------------------------------ tic

class EventRecorder : public ElogSubscriber {
 public:
  // Each event becomes one string: type, module, code, the tag characters run together, then each
  // argument's text followed by ";".
  EventRecorder() : ElogSubscriber(Deferred{}) { Subscribe(); }
  ~EventRecorder() override { Unsubscribe(); }
  void Notify(uint32_t, int module, int type, int code, int count, TagVaList* args) override {
    std::string tags, texts;
    for (int i = 0; i < count; ++i) {
      char buf[64];
      // Each argument is printed into 64 bytes, enough for the short words the tests send.
      TagVaListSPrintF(buf, sizeof buf, args[i]);
      tags += args[i].tag;
      texts += std::string(buf) + ";";
    }
    seen.push_back(std::to_string(type) + " " + std::to_string(module) + " " + std::to_string(code) +
                   " " + tags + " " + texts);
  }
  std::vector<std::string> seen;
};

// Gives "zel tic 102 managers" one manager name to list. Create is never expected to build a
// device.
class TicMgr : public ZelFxDevManager {
 public:
  TicMgr() : ZelFxDevManager("TicMgr") {}
  ZelDevice* Create(const dstr&) override { return nullptr; }
};

class TicTest : public ZelListCmds {
 protected:
  void SetUp() override {
    ZelListCmds::SetUp();
    // The clock stands at 7000 ms, so "tic 5" prints 7000, and timed writes are judged against
    // that time.
    linuxHlpClockManual(true, 7000LL * 1000000);
  }
  // Only puts back the real clock; the base fixture has no TearDown to call.
  void TearDown() override { linuxHlpClockManual(false); }

  // Three signals and three parameters. MinVal has a range of -1..10, Gain has more digits than
  // code 4 prints, and Connect and Hidden carry flag false.
  TestDev dev{"TicDev",
              {{"Enable", kUnitBoolean, true, 1.0}, {"Connect", kNoUnit, false}, {"Value", kUnitBar, true, 2.5}},
              {{"MinVal", kUnitBar, true, 0.5, true, 0.0, -1.0, 10.0},
               {"Gain", kNoUnit, true, 1.23456789012},
               {"Hidden", kNoUnit, false}}};
  // With no parameters it lists as "3 0" under code 0. Code 99 lists TicDev alone.
  TestDev fixed{"TicFixed", {{"Enable"}, {"Connect"}, {"Value"}}, {}, true};
};

TEST_F(TicTest, DeviceCodesListReadAndWrite) {
  // Code 1 with no device or an unknown code returns 1, and an unknown device returns 2. Names
  // match ignoring case ("ticdev", "VALUE"). Entries with flag false print as "x" or as "-" lines,
  // and Gain is cut to 1.23456789.
  const ShellCase cases[] = {
      {"zel tic", 1, ""},
      {"zel tic 77", 1, ""},
      {"zel tic 0", 0, "TicDev 3 3 \nTicFixed 3 0 \n"},
      {"zel tic 99", 0, "TicDev 3 3 \n"},
      {"zel tic 1", 1, ""},
      {"zel tic 1 Nobody", 2, ""},
      {"zel tic 1 ticdev", 0, "Enable 200\n- 0\nValue 1\nMinVal 1 0 -1 10\nGain 0 0 0 0\n- 0 0 0 0\n"},
      {"zel tic 2 TicDev VALUE", 0, "2.5 \n"},
      {"zel tic 2 TicDev Connect", 0, "x \n"},
      {"zel tic 2 TicDev Speed", 1, ""},
      {"zel tic 2 TicDev", 1, ""},
      {"zel tic 2 Nobody Value", 2, ""},
      {"zel tic 4 TicDev gain", 0, "1.23456789 \n"},
      {"zel tic 4 TicDev Hidden", 0, "x \n"},
      {"zel tic 4 TicDev Value", 1, ""},
      {"zel tic 5", 0, "7000\n"},
      {"zel tic 5 now", 1, ""},
  };
  ExpectSubCases(cases);
  // Every code in the list above only reads: no device write comes of them.
  EXPECT_TRUE(dev.Writes().empty());
}

TEST_F(TicTest, TimedWriteNeedsAFutureTimeAndIsLogged) {
  // 6999 lies before the clock's 7000 and is refused, while 7000 itself is accepted. A missing
  // time or an unknown signal gives 1, and an unknown device gives 2.
  const ShellCase cases[] = {
      {"zel tic 6 TicDev Value 4.5 6999", 1, ""},  // past: nothing written
      {"zel tic 6 TicDev Value 4.5", 1, ""},
      {"zel tic 6 TicDev Speed 4.5 7100", 1, ""},
      {"zel tic 6 Nobody Value 4.5 7100", 2, ""},
      {"zel tic 6 TicDev value 4.5 7000", 0, ""},   // now is not past
      {"zel tic 6 TicDev Value 5.25 7100", 0, ""},
  };
  ExpectSubCases(cases);
  // Only the two accepted lines reach the device: "value" in lower case still maps to signal 3.
  const std::vector<TestDev::Written> writes = dev.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].sig, 3);
  EXPECT_EQ(writes[0].time, 7000u);
  EXPECT_EQ(writes[1].value, 5.25);
  EXPECT_EQ(writes[1].time, 7100u);

  // The device now refuses writes, so the same valid line returns 1.
  dev.refuseWrites = true;
  const ShellCase refused[] = {{"zel tic 6 TicDev Value 1 7100", 1, ""}};
  ExpectSubCases(refused);
  EXPECT_TRUE(log.WaitFor("zel", "tic write TicDev:Value = 5.25 at 7100 ms (session " + Session() + ")"));
  // After the flush exactly two "zel" lines exist, one for each accepted write. Past times, bad
  // lines and the refused write log nothing.
  Log::Flush(10000);
  EXPECT_EQ(log.From("zel").size(), 2u) << log.All();  // refusals and past times change nothing
}

TEST_F(TicTest, DebugSwitchEventsAndKeywordLists) {
  EventRecorder events;
  // The debug mode is a shared static, set to a known state first and put back at the end.
  ZelTrigDevice::TrigMirrorDebugMode = false;
  CfgDomain domain("ZEL", 2, 0);
  NamedCfgType<LinearCurve> lin;
  DynCfgType<Connection> conn;
  // The keyword list for code 102 prints the two types in the order they were added: LINEARCURVE,
  // then CONNECTION.
  domain.AddType(&lin);
  domain.AddType(&conn);
  TicMgr mgr;
  // Code 100 alone toggles the mode; 1 enables it and -1 disables it. For code 101 the words give
  // type, unit, code and then the arguments.
  const ShellCase cases[] = {
      {"zel tic 100", 0, "trig-debug is enabled\n"},
      {"zel tic 100", 0, "trig-debug is disabled\n"},
      {"zel tic 100 1", 0, "trig-debug is enabled\n"},
      {"zel tic 100 1", 0, "trig-debug is enabled\n"},
      {"zel tic 100 -1", 0, "trig-debug is disabled\n"},
      {"zel tic 101 2 13 3001 abc 7 -2.5 +.5 1-2", 0,
       "sending : type = warning : unit = 13 : code = 3001 : argc = 5\n"},
      {"zel tic 101 3 5 9 . -- 1.2.3", 0, "sending : type = error : unit = 5 : code = 9 : argc = 3\n"},
      {"zel tic 101 7", 0, "sending : type = (invalid) : unit = -1 : code = -1 : argc = 0\n"},
      {"zel tic 102", 0, "LINEARCURVE\nCONNECTION\n"},
      {"zel tic 102 managers", 0, "TicMgr\n"},
  };
  // Argument types follow the words: "abc" is a string (s), "7" is d, "-2.5" and "+.5" are f
  // (printed as 0.5), and "1-2" or "1.2.3" stay strings. Type 7 alone still sends an event, with
  // unit and code -1 and no arguments.
  ExpectSubCases(cases);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"2 13 3001 sdffs abc;7;-2.5;0.5;1-2;",
                                                    "3 5 9 sss .;--;1.2.3;", "7 -1 -1  "}));
  EXPECT_TRUE(log.WaitFor("zel", "tic event type 2 module 13 code 3001 argc 5 (session " + Session() + ")"));
  ZelTrigDevice::TrigMirrorDebugMode = false;
}

// ------------------------------------------------------------------ cff

// Coefficient sets and the filters using them:
//   PidSet  PID, used by PidFlt on the slot "CffDev/Flow" every 16 ms
//   LpSet   IIR, used by LpFlt on "CffDev/Temp" every 10 ms
//   IdleSet PID, held by IdleFlt, which nothing uses
//   SlowSet PID, used by SlowFlt on a slot without a sample rate
//   LoneSet PID, held by no filter
class CffTest : public ZelListCmds {
 protected:
  void SetUp() override {
    ZelListCmds::SetUp();
    // Each filter is bound to its set before being put on a slot, so the users listed under a set
    // show the slot and its rate.
    pidFlt.SetCoeff(&pidSet);
    lpFlt.SetCoeff(&lpSet);
    idleFlt.SetCoeff(&idleSet);
    slowFlt.SetCoeff(&slowSet);
    ASSERT_TRUE(flow.SetFilter(&pidFlt));
    ASSERT_TRUE(temp.SetFilter(&lpFlt));
    ASSERT_TRUE(slow.SetFilter(&slowFlt));
  }
  // The slots are declared before the filters and so outlive them; detaching here leaves no slot
  // pointing at a filter that is already gone.
  void TearDown() override {
    flow.SetFilter(nullptr);
    temp.SetFilter(nullptr);
    slow.SetFilter(nullptr);
  }
  std::string Show(const char* set, const std::string& factors, const std::string& users) {
    return std::string("current parameters for ") + set + ":\n" + factors + "used by following filters:\n" + users;
  }
  // Matches the constructor order used below: PidSet's 2, 1, 0.5, 1, 0 print as Kp 2, Ti 1, Td
  // 0.5, PW 1, DW 0.
  static std::string PidFactors(const char* kp, const char* ti, const char* td) {
    return std::string("Kp       -> ") + kp + "\nTi       -> " + ti + "\nTd       -> " + td +
           "\nPW       -> 1\nDW       -> 0\n";
  }

  TestDev dev{"CffDev", {{"Enable"}, {"Connect"}, {"Flow"}, {"Temp"}, {"Slow"}}};
  // Device, signal number and sample period in ms. Slow's period of 0 is what makes its PID tuning
  // fail.
  ZelFilter flow{&dev, 3, 16}, temp{&dev, 4, 10}, slow{&dev, 5, 0};
  // The sets are declared in the reverse of the order "zel cff" prints them, so the list shows the
  // newest set first.
  PIDCoeff loneSet{"LoneSet", 1, 1, 0, 1, 0};
  PIDCoeff slowSet{"SlowSet", 1, 1, 0, 1, 0};
  PIDCoeff idleSet{"IdleSet", 1, 1, 0, 1, 0};
  IIRCoeff lpSet{"LpSet", 0, 0, 1, 0, 0};
  PIDCoeff pidSet{"PidSet", 2, 1, 0.5f, 1, 0};
  PIDFilter pidFlt{"PidFlt"}, idleFlt{"IdleFlt"}, slowFlt{"SlowFlt"};
  IIRFilter lpFlt{"LpFlt"};
};

TEST_F(CffTest, ListsShowsAndSetsFactors) {
  const std::string pidUser = "PidFlt [range -1e+100 - 1e+100] (used by CffDev/Flow @16 ms)\n";
  // "pids" finds PidSet by prefix, ignoring case. A named factor takes "+10" as plain 10, not as a
  // percent. Bare numbers set Kp, Ti and Td in order. An unknown factor returns 1 but still shows
  // the set.
  const ShellCase cases[] = {
      {"zel cff", 0,
       "node " + std::to_string(Mac()) + " filter coefficients:\nPidSet\nLpSet\nIdleSet\nSlowSet\nLoneSet\n"},
      {"zel NoSuchSet cff", 2, ""},
      {"zel pids cff", 0, Show("PidSet", PidFactors("2", "1", "0.5"), pidUser)},
      // A factor named by a prefix takes the word as it stands, signs too.
      {"zel PidSet cff td +10", 0, Show("PidSet", PidFactors("2", "1", "10"), pidUser)},
      {"zel PidSet cff xx 1", 1, "could not find factor 'xx'\n" + Show("PidSet", PidFactors("2", "1", "10"), pidUser)},
      // Numbers set the factors in order.
      {"zel PidSet cff 5 2 0.25", 0, Show("PidSet", PidFactors("5", "2", "0.25"), pidUser)},
      {"zel IdleSet cff", 0, Show("IdleSet", PidFactors("1", "1", "0"), "IdleFlt [range -1e+100 - 1e+100] : unused !!\n")},
      {"zel LoneSet cff", 0, Show("LoneSet", PidFactors("1", "1", "0"), "")},
  };
  ExpectSubCases(cases);
  const std::string s = " (session " + Session() + ")";
  // Each factor that changed is logged on its own line, including each of the three set by bare
  // numbers.
  EXPECT_TRUE(log.WaitFor("zel", "cff PidSet factor Td = 10" + s));
  EXPECT_TRUE(log.WaitFor("zel", "cff PidSet factor Kp = 5" + s));
  EXPECT_TRUE(log.WaitFor("zel", "cff PidSet factor Ti = 2" + s));
  EXPECT_TRUE(log.WaitFor("zel", "cff PidSet factor Td = 0.25" + s));
}

TEST_F(CffTest, PidTuningByPercentAndItsRefusals) {
  const std::string pidUser = "PidFlt [range -1e+100 - 1e+100] (used by CffDev/Flow @16 ms)\n";
  // In pid mode signed words are percents of the current value. "+10" on Kp gives 2 * 1.1 = 2.2.
  // "3 -50 +100" gives Kp 3, Ti 1 * 0.5 = 0.5 and Td 0.5 * 2 = 1.
  const ShellCase cases[] = {
      {"zel PidSet cff pid", 0,
       "PidSet pid factors:\nkp = 2\nti = 1 [sec]\ntd = 0.5 [sec]\n" +
           Show("PidSet", PidFactors("2", "1", "0.5"), pidUser)},
      {"zel PidSet cff pid +10", 0,
       "PidSet pid factors:\nkp = 2.2\nti = 1 [sec]\ntd = 0.5 [sec]\n" +
           Show("PidSet", PidFactors("2.2", "1", "0.5"), pidUser)},
      {"zel PidSet cff pid 3 -50 +100", 0,
       "PidSet pid factors:\nkp = 3\nti = 0.5 [sec]\ntd = 1 [sec]\n" +
           Show("PidSet", PidFactors("3", "0.5", "1"), pidUser)},
      {"zel IdleSet cff pid", 1,
       "** filter (IdleFlt) not in use **\n" +
           Show("IdleSet", PidFactors("1", "1", "0"), "IdleFlt [range -1e+100 - 1e+100] : unused !!\n")},
      {"zel SlowSet cff pid +10", 1,
       "** samplerate (CffDev/Slow) undefined **\n" +
           Show("SlowSet", PidFactors("1", "1", "0"),
                "SlowFlt [range -1e+100 - 1e+100] (used by CffDev/Slow @0 ms)\n")},
      {"zel LoneSet cff pid +10", 1,
       "** coeff not used by any filter **\n" + Show("LoneSet", PidFactors("1", "1", "0"), "")},
  };
  ExpectSubCases(cases);
  EXPECT_TRUE(log.WaitFor("zel", "cff PidSet pid kp 2.2 ti 1 td 0.5 (session " + Session() + ")"));
  // The refused tuning of SlowSet left its Kp at 1.
  EXPECT_FLOAT_EQ(slowSet.GetFactor(0), 1.0f);

  // Swapping to the PI form of the same ultimate gain drops the derivative.
  std::string swapped = Output("zel PidSet cff pid swap");
  // After the swap Td shows as 0, and the set's third factor is 0 too.
  EXPECT_NE(swapped.find("td = 0 [sec]\n"), std::string::npos) << swapped;
  EXPECT_FLOAT_EQ(pidSet.GetFactor(2), 0.0f);
  EXPECT_TRUE(log.WaitFor("zel", "cff PidSet pid swap (session " + Session() + ")"));
}

// A percentage of a zero base: the word is the new value, nothing divides
// or multiplies by the zero.
TEST(CoeffValueRule, PercentOfNonZeroBaseElseTheWordsValue) {
  struct Case {
    const char* word;
    float base;
    float want;
  };
  // A null word keeps the base. An unsigned word replaces it. A signed word is a percent of a
  // non-zero base: "-50" of 4 gives 2. On a zero base the signed word is taken as the value
  // itself.
  const Case cases[] = {
      {nullptr, 3.0f, 3.0f}, {"7", 4.0f, 7.0f},    {"+10", 2.0f, 2.2f}, {"-50", 4.0f, 2.0f},
      {"+10", 0.0f, 10.0f},  {"-10", 0.0f, -10.0f}, {"-0", 0.0f, 0.0f}, {"0", 5.0f, 0.0f},
  };
  for (const Case& c : cases) {
    float v = -1.0f;
    // Every case here is accepted; the fourth argument is passed as null.
    EXPECT_TRUE(CoeffCmd::ValueRule(c.word, c.base, &v, nullptr)) << c.word;
    EXPECT_FLOAT_EQ(v, c.want) << (c.word ? c.word : "(none)") << " of " << c.base;
  }
}

// Words that are no real number are refused and leave the value alone.
TEST(CoeffValueRule, RefusesWordsThatAreNoNumber) {
  // Refused: a comma decimal, trailing letters, a value beyond float range, and nan. v keeps its
  // 42.
  for (const char* word : {"abc", "3,5", "+x", "1e999", "nan", "2k"}) {
    float v = 42.0f;
    EXPECT_FALSE(CoeffCmd::ValueRule(word, 2.0f, &v, nullptr)) << word;
    EXPECT_FLOAT_EQ(v, 42.0f) << word;
  }
}

TEST_F(CffTest, LowPassDesignFromAZeroCutOffBase) {
  // The cut-off frequency has base 0: "+10" asks for 10 Hz.
  std::string text = Output("zel LpSet cff lp +10");
  // rfind at position 0 checks that the output starts with the success line.
  EXPECT_EQ(text.rfind("** lowpass generation succeeded **\ncurrent parameters for LpSet:\n", 0), 0u) << text;
  EXPECT_NE(lpSet.GetFactor(0), 1.0f);
  // With only the frequency given, the log shows the defaults used: zeta 0.707107 and order 2.
  EXPECT_TRUE(log.WaitFor("zel", "cff LpSet lowpass fc 10 zeta 0.707107 order 2 (session " + Session() + ")"));
  // Above half the sample rate (10 ms: 50 Hz) no design exists.
  float b0 = lpSet.GetFactor(0);
  text = Output("zel LpSet cff lp 60 0.5 1");
  EXPECT_EQ(text.rfind("** lowpass generation failed **\n", 0), 0u) << text;
  // The failed design leaves the first factor exactly as it was.
  EXPECT_EQ(lpSet.GetFactor(0), b0);
}

// ------------------------------------------------------------------ cv

CurveCmd::RegulatorKind TestRegulators(const ZelDevice& dev) {
  // Bell1 gets "zero/load" columns and Flow1 gets "calib./dynam." columns; every other device has
  // no regulator kind.
  std::string n = dev.Name();
  if (n == "Bell1") return CurveCmd::BellSpeed;
  if (n == "Flow1") return CurveCmd::FeedForward;
  return CurveCmd::NoRegulator;
}

class CvTest : public ZelListCmds {
 protected:
  void SetUp() override {
    ZelListCmds::SetUp();
    // Data directories point at this test's scratch directory until dirs is reset, which TearDown
    // does last.
    dirs.emplace(scratch.path);
    // The dispatch mode is shared, so the earlier mode is saved here and restored in TearDown.
    manual = AlarmJob::IsManualDispatch();
    AlarmJob::ManualDispatch(true);
    CurveCmd::SetRegulatorTest(TestRegulators);
    domain.AddType(&lin);
    // Loads one linear curve, Lin1, with factor 2 and offset 1; ScanText reports one item read.
    ASSERT_EQ(cfgtest::ScanText("ZEL:CFG_2.0::\nLINEARCURVE:\n-name \"Lin1\" -factor 2 -offset 1\nCFG_END\n"), 1);
  }
  void TearDown() override {
    // Curves made by a load stay with whoever may still use them: kept
    // reachable to the end of the test program.
    static auto* kept = new std::vector<LinearCurve*>;
    // Every curve the type holds is copied into the kept vector before the test's objects go away.
    for (unsigned i = 0; i < lin.InstanceCount(); ++i) kept->push_back(lin.Instance(i));
    CurveCmd::SetRegulatorTest(nullptr);
    // The stores are reset while the data directories still point at the scratch directory.
    bellStore.reset();
    flowStore.reset();
    plainStore.reset();
    AlarmJob::ManualDispatch(manual);
    dirs.reset();
  }
  // A store of curve pairs over x 0..100 with 3 points.
  static std::unique_ptr<CurveMan> PairStore(const ZelDevice& d) {
    // A new curve of 3 points over x 0..100 with y 10..30 starts at 10, 20, 30: this is Flow1's
    // untouched curve 0 shown below.
    return std::make_unique<CurveMan>(d, CurveMan::kPairedCount, new ZelXyCurve(3, 0.0, 100.0, 10.0, 30.0, 1));
  }
  static void Points(XyCurve* c, double a, double b, double d) {
    ASSERT_NE(c, nullptr);
    c->SetPoint(0, a, false);
    c->SetPoint(1, b, false);
    c->SetPoint(2, d, false);
  }

  ScratchDir scratch{"zel_cv_"};
  std::optional<domtest::DataDirs> dirs;
  bool manual = false;
  CfgDomain domain{"ZEL", 2, 0};
  NamedCfgType<LinearCurve> lin;
  TestDev out{"Out1", {{"Enable"}, {"Connect"}, {"Value", kUnitVolt}}};
  // Nine signals, the ninth being CurveNo at 0: "cv" without a number shows the curve it selects.
  std::vector<TestDev::Sig> regSigs{{"Enable"}, {"Connect"}, {"Value"}, {"S4"}, {"S5"}, {"S6"}, {"S7"}, {"S8"},
                           {"CurveNo", kNoUnit, true, 0.0}};
  TestDev bell{"Bell1", regSigs, {{"MinVal", kUnitRpm}}};
  TestDev flow{"Flow1", regSigs, {{"MinVal", kUnitRpm}}};
  TestDev plain{"Plain"};
  TestDev bare{"NoCurves"};
  std::unique_ptr<CurveMan> bellStore, flowStore, plainStore;
};

TEST_F(CvTest, LinearCurveFactorAndOffset) {
  // A name matches ignoring case, and the output echoes it as typed. A factor of 0 is refused.
  // "list", or an unknown name, goes on to device curves and fails with 2.
  const ShellCase cases[] = {
      {"zel cv", 1, "missing argument\n"},
      {"zel Lin1 cv", 0, "Lin1 factor: 2  offset: 1\n"},
      {"zel lin1 cv 3 -4", 0, "lin1 factor: 3  offset: -4\n"},
      {"zel Lin1 cv 0 5", 1, "factor value cannot be null\n"},
      {"zel Lin1 cv", 0, "Lin1 factor: 3  offset: -4\n"},
      {"zel Lin1 cv list", 2, ""},  // other forms look for device curves
      {"zel Ghost cv", 2, ""},
  };
  ExpectSubCases(cases);
  // Exactly one log line: only the accepted change logs, not the reads or the refused factor of 0.
  EXPECT_TRUE(log.WaitFor("zel", "cv lin1 factor 3 offset -4 (session " + Session() + ")"));
  Log::Flush(10000);
  EXPECT_EQ(log.From("zel").size(), 1u) << log.All();
}

TEST_F(CvTest, DeviceCurvePairsListShowDeleteAndSave) {
  bellStore = PairStore(bell);
  flowStore = PairStore(flow);
  plainStore = PairStore(plain);
  // Output on signal 2 is Out1, whose Value is in volts: this gives the "volt" columns, while
  // MinVal gives "rpm".
  bell.conns = {{2, {&out, "Output"}}};
  flow.conns = {{2, {&out, "Output"}}};
  // Curve n is paired with n + 32. Bell's curve 0 is zero 0/0/30 and its partner 32 is load
  // 0/4/27. The difference is 0, 4, -3, and the percent is diff / zero: 4/0 prints inf, and -3/30
  // prints -10.0.
  Points(bellStore->FindExisting(0), 0.0, 0.0, 30.0);
  Points(bellStore->FindOrCreate(32), 0.0, 4.0, 27.0);
  // Curve 3 is listed but cannot be shown: without its partner 35, "cv 3" reports not found.
  ASSERT_NE(bellStore->FindOrCreate(3), nullptr);    // no partner 35
  ASSERT_NE(bellStore->FindOrCreate(31), nullptr);
  // Partners such as 63 and 32 are not listed and cannot be shown by their own numbers.
  ASSERT_NE(bellStore->FindOrCreate(63), nullptr);   // the partner of 31: not listed itself
  // Flow1's curve 0 keeps its starting 10/20/30 against 12/20/33. This gives differences 2, 0, 3
  // and percents 20, 0, 10.
  Points(flowStore->FindOrCreate(32), 12.0, 20.0, 33.0);

  const std::string points =
      "pnt     rpm   volt   volt   volt    %  \n"
      "  1)    0.0   0.00   0.00   0.00   0.0\n"
      "  2)   50.0   0.00   4.00   4.00   inf\n"
      "  3)  100.0  30.00  27.00  -3.00 -10.0\n";
  const std::string bell0 = "curve 0     zero   load    diff. diff.\n" + points;
  // Deleting 3 a second time returns 1. Plain has a store but no regulator kind: "list" fails with
  // "error" while "update" still saves. NoCurves has no store at all.
  const ShellCase cases[] = {
      {"zel Bell1 cv list", 0,
       "Bell1 curves:\n"
       "no. 0 : range    0.0 ->  100.0 (rpm)\n"
       "no. 3 : range    0.0 ->  100.0 (rpm)\n"
       "no. 31 : range    0.0 ->  100.0 (rpm)\n"},
      {"zel Bell1 cv 0", 0, bell0},
      {"zel Bell1 cv", 0, bell0},   // the number selected on signal 9
      {"zel Bell1 cv 3", 1, "curve 3 not found\n"},
      {"zel Bell1 cv 32", 1, "curve 32 not found\n"},
      {"zel Flow1 cv 0", 0,
       "curve 0     calib. dynam.  diff. diff.\n"
       "pnt     rpm   volt   volt   volt    %  \n"
       "  1)    0.0  10.00  12.00   2.00  20.0\n"
       "  2)   50.0  20.00  20.00   0.00   0.0\n"
       "  3)  100.0  30.00  33.00   3.00  10.0\n"},
      {"zel Bell1 cv 3 del", 0, ""},
      {"zel Bell1 cv 3 del", 1, ""},
      {"zel Bell1 cv list", 0,
       "Bell1 curves:\n"
       "no. 0 : range    0.0 ->  100.0 (rpm)\n"
       "no. 31 : range    0.0 ->  100.0 (rpm)\n"},
      {"zel Bell1 cv update", 0, ""},
      {"zel Plain cv list", 1, "error\n"},
      {"zel Plain cv update", 0, ""},
      {"zel NoCurves cv", 1, "device NoCurves does not have curves\n"},
  };
  ExpectSubCases(cases);
  const std::string s = " (session " + Session() + ")";
  // The delete and each save write their own log line, tagged with the session.
  EXPECT_TRUE(log.WaitFor("zel", "cv Bell1 curve 3 deleted" + s));
  EXPECT_TRUE(log.WaitFor("zel", "cv Bell1 curves saved" + s));
  EXPECT_TRUE(log.WaitFor("zel", "cv Plain curves saved" + s));
}

// ------------------------------------------------------------------ shell

TEST_F(ZelListCmds, ReachedThroughZelWithFailuresAsFour) {
  int code = -1;
  // Bare "zel" prints one usage line for each sub-command except tic, which has none.
  std::string help = Output("zel", &code);
  EXPECT_EQ(code, 0);
  for (const char* usage : {"   zel ld - list all devices\n", "   zel map - generate i/o lists\n",
                            "   zel task [clear] - show key task statistics\n",
                            "   zel <name> cff [<factor> ..] | [pid ..] | [lp ..]\n",
                            "   zel <name> cv [list] | <no> [del] | [update] | [<factor> <offset>]\n"})
    EXPECT_NE(help.find(usage), std::string::npos) << usage;
  EXPECT_EQ(help.find("zel tic"), std::string::npos);   // no usage text
  // A sub-command result of 1 (bad tic word) and one of 2 (unknown curve) both come back from the
  // shell as 4, with no output.
  EXPECT_EQ(Output("zel tic 5 x", &code), "");
  EXPECT_EQ(code, 4);
  EXPECT_EQ(Output("zel Ghost cv", &code), "");
  EXPECT_EQ(code, 4);
}

}  // namespace
