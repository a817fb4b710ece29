// The batch device, the instruction engine, the event catcher and the part
// logger: their signals, the jobs on the "BatchEngine" task, file handling
// and their keywords.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/elog.h"
#include "Zel4/Dev/Engines/batchdevice.h"
#include "Zel4/Dev/Engines/elogcatch.h"
#include "Zel4/Dev/Engines/mcengine.h"
#include "Zel4/Dev/Engines/partlogger.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Sup/strelparser.h"
#include "sysutil/USERCMD/usercmd.h"
#include "tests/Zel4/data_dirs.h"
#include "tests/Zel4/domain_events.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/file_limit.h"
#include "tests/support/log_records.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"
#include "OS/locks.h"

namespace {

using zeltest::ReadFile;
using zeltest::WaitUntil;
using zeltest::WriteFile;

// What the test's shell command and instructions saw, in order.
Mutex gSeenMx;
// Filled from both the engine's worker task and the test thread, so every access goes through
// gSeenMx; tests compare its order against the expected run order of commands and modules.
std::vector<std::string> gSeen;
// Appends under the lock, so records from different threads land in one sequence.
void See(const std::string& s) {
  std::lock_guard<Mutex> g(gSeenMx);
  gSeen.push_back(s);
}
// Swaps the whole record out under the lock and leaves gSeen empty, so each call returns only what
// was seen since the previous call. SetUp calls it to drop leftovers from earlier tests.
std::vector<std::string> TakeSeen() {
  std::lock_guard<Mutex> g(gSeenMx);
  std::vector<std::string> s;
  s.swap(gSeen);
  return s;
}

// "engmark <word>": a harmless shell command that records its word.
class EngMarkCmd : public UserCmd {
 public:
  EngMarkCmd() : UserCmd("engmark", "engmark <word>") {}
  // words[0] is the command name, so the recorded word is words[1]; with no argument an empty
  // string is recorded, which still shows the command ran. Example: "engmark first" records
  // "first".
  int Execute(TokenList& words, FILE*, FILE*) override {
    See(words.Count() > 1 ? words[1] : "");
    return CMD_OK;
  }
};

// Instructions of the test modules: "EngMark <text>;" records the text,
// "EngFail;" fails, "EngWait;" waits up to 20 s for a cancel.
class EngMark : public Instruction {
 public:
  EngMark() : Instruction("EngMark") {}
  // Removes every space from the argument text before recording, so "EngMark in1;" and "EngMark
  // in1 ;" both record "in1". Returning nullptr is the success answer; EngFail shows the failing
  // one.
  const char* Run(char* args, uint32_t&, Semaphore&) override {
    std::string a(args);
    a.erase(std::remove(a.begin(), a.end(), ' '), a.end());
    See(a);
    return nullptr;
  }
};
class EngFail : public Instruction {
 public:
  EngFail() : Instruction("EngFail") {}
  // Always answers with a text. The "failing leave" step relies on this to stop an engine before
  // it enters the next module.
  const char* Run(char*, uint32_t&, Semaphore&) override { return "failed"; }
};
class EngWait : public Instruction {
 public:
  EngWait() : Instruction("EngWait") {}
  // Sets waiting so the test can see the module has reached this instruction, then blocks on the
  // cancel semaphore for up to 20000 ms. A signalled semaphore gives "cancelled", a timeout gives
  // nullptr. Either way, waiting is cleared before returning.
  const char* Run(char*, uint32_t&, Semaphore& cancel) override {
    waiting.store(true);
    const bool cancelled = cancel.Wait(20000);
    waiting.store(false);
    return cancelled ? "cancelled" : nullptr;
  }
  // Atomic because it is written on the thread running the module and polled by the test thread.
  std::atomic<bool> waiting{false};
};

// The static flag makes the registration happen once per process, although every fixture's SetUp
// calls this. The EngMarkCmd object is neither stored nor deleted here.
void InstallTestCommands() {
  static bool done = false;
  if (done) return;
  done = true;
  new EngMarkCmd;
  Instruction::Register(new EngMark);
  Instruction::Register(new EngFail);
}

// Registers EngWait only on first use, so only tests that need a blocking module get it. The
// function-local static is initialised once, and every call returns the same instance, whose
// waiting flag the test polls.
EngWait& WaitInstruction() {
  static EngWait* w = [] {
    auto* i = new EngWait;
    Instruction::Register(i);
    return i;
  }();
  return *w;
}

// Starts from -999 so a failed read gives a value no test expects. The EXPECT reports the signal
// number but does not stop the test, and the value is still returned.
double ReadSig(const ZelDevice& d, int sig) {
  double v = -999.0;
  EXPECT_TRUE(d.Read(sig, &v)) << sig;
  return v;
}

template <class T>
struct Deleter {
  void operator()(T* d) const { delete d; }
};

}  // namespace

// ------------------------------------------------------------------ batch

namespace {

class BatchTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    InstallTestCommands();
    TakeSeen();
  }
  std::string Path(const std::string& f) const { return dir + "/" + f; }
  // Result reads -1 while a command is queued or running (see the queue-order test), so the batch
  // is done once Result leaves -1 and the device's queue is empty.
  static bool WaitDone(const BatchDevice& b) {
    return WaitUntil([&] { return ReadSig(b, BatchDevice::kSigResult) != -1.0 && b.Queued() == 0; });
  }
  // Collects the events posted during the test; Drain hands them over, and tests also call it just
  // to discard what came before.
  domtest::EventCatcher events;
};

}  // namespace

// The name is put together from the pattern's pieces: '%' and other format
// characters in the pattern stay literal text.
TEST_F(BatchTest, FileNamesComeFromThePatternsDollarRun) {
  // Each case traces one pattern. "$$$$" with 5 gives "0005", because a run of '$' sets the
  // zero-padded width. "one$$two$$" with 1 gives "one01two$$", because only the first run is
  // replaced. In the '%' case those characters come through unchanged.
  struct Case {
    const char* pattern;
    int command;
    const char* name;
  } const cases[] = {
      {"job$$.bat", 7, "job07.bat"},  {"job$$.bat", 99, "job99.bat"}, {"x$y", 42, "x42y"},
      {"$$$$", 5, "0005"},            {"a%s%n%d$$$.b%x", 5, "a%s%n%d005.b%x"},
      {"plain.bat", 3, "plain.bat"},  {"one$$two$$", 1, "one01two$$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    BatchDevice b(dstr(""), c.pattern);
    EXPECT_STREQ(b.FileName(c.command).c_str(), c.name);
  }
  // Only the pattern without '$' is reported.
  std::vector<domtest::Event> ev = events.Drain();
  // Of all the patterns, only "plain.bat" raises an event: code 3261, type 2, with the pattern,
  // "0" and "format error" as its arguments.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, 3261);
  EXPECT_EQ(ev[0].type, 2);
  EXPECT_EQ(ev[0].args, (std::vector<std::string>{"plain.bat", "0", "format error"}));
}

TEST_F(BatchTest, ACommandRunsItsFileOnceAtATime) {
  WriteFile(Path("b42.bat"), "engmark first\n\n   engmark second\n");
  BatchDevice b(dstr("engBatch"), Path("b$$.bat").c_str());
  // Before any command, Command reads -1 and Result reads 0.
  EXPECT_EQ(ReadSig(b, BatchDevice::kSigCommand), -1.0);
  EXPECT_EQ(ReadSig(b, BatchDevice::kSigResult), 0.0);
  // Each of these values is refused as a command number. The cases above show 99 is still
  // accepted.
  for (double bad : {100.0, -1.0, 1e9})
    EXPECT_FALSE(b.Write(BatchDevice::kSigCommand, bad, 0)) << bad;
  // Signal 3 is not writable; Command is the only signal a write is accepted on.
  EXPECT_FALSE(b.Write(3, 42.0, 0)) << "only Command is written";

  const uint32_t start = linuxHlpClockMs();
  ASSERT_TRUE(b.Write(BatchDevice::kSigCommand, 42.0, 0));
  EXPECT_EQ(ReadSig(b, BatchDevice::kSigCommand), 42.0);
  // A second command is refused while the first is still queued or running.
  EXPECT_FALSE(b.Write(BatchDevice::kSigCommand, 1.0, 0)) << "busy";
  ASSERT_TRUE(WaitDone(b));
  // The difference is cast to int32_t, so a wrap of the millisecond clock between the two reads
  // still gives a small difference.
  EXPECT_GE(static_cast<int32_t>(linuxHlpClockMs() - start), 500) << "a batch lasts at least 500 ms";
  EXPECT_EQ(ReadSig(b, BatchDevice::kSigResult), 0.0);
  EXPECT_EQ(ReadSig(b, BatchDevice::kSigCommand), 42.0);
  // The file's empty line and the leading spaces of its third line leave no extra record: exactly
  // two words arrive, in file order.
  EXPECT_EQ(TakeSeen(), (std::vector<std::string>{"first", "second"}));

  // A missing file: event 3259 and result -3; the device is free again.
  ASSERT_TRUE(b.Write(BatchDevice::kSigCommand, 3.0, 0));
  ASSERT_TRUE(WaitDone(b));
  EXPECT_EQ(ReadSig(b, BatchDevice::kSigResult), -3.0);
  std::vector<domtest::Event> ev = events.Drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, 3259);
  // The event text is the full path built from the pattern, here with command 3 padded to "03".
  EXPECT_EQ(ev[0].text, Path("b03.bat"));
}

TEST_F(BatchTest, AutoGenMakesMissingFilesFromFileZero) {
  BatchDevice b(dstr("engAuto"), Path("g$$.bat").c_str());
  // The value 2 is refused. The next line accepts 1 through the static ZelDevice::SetParam.
  EXPECT_FALSE(b.SetParam(BatchDevice::kParAutoGen, 2.0));
  ASSERT_TRUE(ZelDevice::SetParam(&b, BatchDevice::kParAutoGen, 1.0));
  // Neither file 0 nor 5: both are made empty and 5 runs.
  ASSERT_TRUE(b.Write(BatchDevice::kSigCommand, 5.0, 0));
  ASSERT_TRUE(WaitDone(b));
  EXPECT_EQ(ReadSig(b, BatchDevice::kSigResult), 0.0);
  EXPECT_TRUE(std::filesystem::exists(Path("g00.bat")));
  EXPECT_EQ(ReadFile(Path("g05.bat")), "");
  std::vector<domtest::Event> ev = events.Drain();
  // One 3260 event comes for each file made, file 0 first, and each names "BatchFile" and the
  // path.
  ASSERT_EQ(ev.size(), 2u);
  for (unsigned i = 0; i < 2; ++i) {
    EXPECT_EQ(ev[i].code, 3260);
    EXPECT_EQ(ev[i].args[0], "BatchFile");
    EXPECT_EQ(ev[i].args[1], Path(i == 0 ? "g00.bat" : "g05.bat"));
  }
  // File 0 is the template of the next missing file, which then runs.
  WriteFile(Path("g00.bat"), "engmark fromTemplate\n");
  ASSERT_TRUE(b.Write(BatchDevice::kSigCommand, 6.0, 0));
  ASSERT_TRUE(WaitDone(b));
  // The missing file 6 is made as a copy of the template's contents, and then it runs.
  EXPECT_EQ(ReadFile(Path("g06.bat")), "engmark fromTemplate\n");
  EXPECT_EQ(TakeSeen(), (std::vector<std::string>{"fromTemplate"}));
}

// A copy of the template that does not land whole (the disk full, here the
// process's file-size limit) is taken away again: the command finds no
// file (event 3259, result -3) and no piece of the template runs, then or
// later.
TEST_F(BatchTest, AutoGenLeavesNoPieceOfTheTemplate) {
  BatchDevice b(dstr("engCut"), Path("c$$.bat").c_str());
  ASSERT_TRUE(ZelDevice::SetParam(&b, BatchDevice::kParAutoGen, 1.0));
  std::string templ;
  // There are 200 lines of 14 bytes each, 2800 bytes in all, well past the 1000-byte limit set
  // below.
  for (int i = 0; i < 200; ++i) templ += "engmark piece\n";
  WriteFile(Path("c00.bat"), templ);
  events.Drain();
  {
    // The limit holds only inside this block, which covers both issuing command 7 and waiting for
    // it to finish.
    zeltest::FileSizeLimit small(1000);
    ASSERT_TRUE(small.Set());
    ASSERT_TRUE(b.Write(BatchDevice::kSigCommand, 7.0, 0));
    ASSERT_TRUE(WaitDone(b));
  }
  EXPECT_EQ(ReadSig(b, BatchDevice::kSigResult), -3.0);
  EXPECT_TRUE(TakeSeen().empty());
  EXPECT_FALSE(std::filesystem::exists(Path("c07.bat")));
  std::vector<domtest::Event> ev = events.Drain();
  // Other events may come first, so only the last one is checked.
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().code, 3259);
  EXPECT_EQ(ev.back().text, Path("c07.bat"));
}

// A file made for a missing batch is new: a link another user planted at its
// name, even one to a file that does not exist yet, is not followed; what is
// made is 0644 under the program's file-creation mask 0.
TEST_F(BatchTest, AutoGenNeverFollowsAPlantedLinkAndMakesFiles0644) {
  // With the mask at 0, the created file's mode shows exactly the permission bits the device asks
  // for.
  const mode_t oldMask = umask(0);
  BatchDevice b(dstr("engLink"), Path("k$$.bat").c_str());
  ASSERT_TRUE(ZelDevice::SetParam(&b, BatchDevice::kParAutoGen, 1.0));
  // k05.bat becomes a link to a path that does not exist yet, so following it would create "made".
  ASSERT_EQ(symlink(Path("made").c_str(), Path("k05.bat").c_str()), 0);
  ASSERT_TRUE(b.Write(BatchDevice::kSigCommand, 5.0, 0));
  ASSERT_TRUE(WaitDone(b));
  EXPECT_FALSE(std::filesystem::exists(Path("made")));
  std::vector<domtest::Event> ev = events.Drain();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().code, 3259);
  EXPECT_EQ(ev.back().text, Path("k05.bat"));
  EXPECT_EQ(ReadSig(b, BatchDevice::kSigResult), -3.0);
  struct stat st;
  // lstat reports on the entry itself rather than a link target. k00.bat, the template, is still
  // made here.
  ASSERT_EQ(lstat(Path("k00.bat").c_str(), &st), 0);
  // 07777 keeps the permission bits together with the setuid, setgid and sticky bits, so any extra
  // bit would fail the check.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  umask(oldMask);
}

// Batches of all devices run one after another in queue order.
TEST_F(BatchTest, BatchesOfSeveralDevicesRunInQueueOrder) {
  WriteFile(Path("p01.bat"), "engmark p\n");
  WriteFile(Path("q01.bat"), "engmark q\n");
  BatchDevice p(dstr("engP"), Path("p$$.bat").c_str());
  BatchDevice q(dstr("engQ"), Path("q$$.bat").c_str());
  ASSERT_TRUE(p.Write(BatchDevice::kSigCommand, 1.0, 0));
  ASSERT_TRUE(q.Write(BatchDevice::kSigCommand, 1.0, 0));
  // Right after its write, q still reads -1: it is queued behind p's batch.
  EXPECT_EQ(ReadSig(q, BatchDevice::kSigResult), -1.0);
  ASSERT_TRUE(WaitDone(p));
  ASSERT_TRUE(WaitDone(q));
  EXPECT_EQ(TakeSeen(), (std::vector<std::string>{"p", "q"}));
}

// ------------------------------------------------------------------ engine

namespace {

class McTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Points the data directories at this test's scratch directory; the table is written under
    // DataDirs::index.
    dirs.emplace(dir);
    InstallTestCommands();
    TakeSeen();
    // Each module file holds a single EngMark with the module's own name, so TakeSeen lists which
    // modules ran and in what order.
    for (const char* m : {"in0", "out0", "in1", "out1", "in2", "out2", "in4"})
      WriteFile(Path(std::string(m) + ".mod"), std::string("EngMark ") + m + ";\n");
    WriteFile(Path("out4.mod"), "EngFail ;\n");
    // in5 records a mark, blocks in EngWait until cancelled or timed out, then records "in5done"
    // only if the wait succeeds.
    WriteFile(Path("in5.mod"), "EngMark in5;\nEngWait ;\nEngMark in5done;\n");
    // Each row is number, enter module, leave module, with stray spaces around some names. Number
    // 3 has no row, and row 5 leaves through out0.
    WriteFile(domtest::DataDirs::index + "mc.tab", "0,in0, out0\n1, in1 , out1\n2,in2,out2\n4,in4,out4\n5,in5,out0\n");
  }
  void TearDown() override {
    // dirs is released before the base class tears down the scratch directory it points at.
    dirs.reset();
    ScratchDirTest::TearDown();
  }
  std::string Path(const std::string& f) const { return dir + "/" + f; }
  static bool WaitIdle(const McEngine& e) {
    return WaitUntil([&] { return e.EngineState() == McEngine::Idle && e.Queued() == 0; });
  }
  // Optional, so it can be built in SetUp once dir is known and released first in TearDown.
  std::optional<domtest::DataDirs> dirs;
  domtest::EventCatcher events;
};

}  // namespace

TEST(McItems, NamesAreLettersAndDigitsOfAtMost31Characters) {
  const std::string n31(31, 'a'), n32(32, 'b');
  struct Case {
    std::string text;
    bool ok;
    const char* enter;
    const char* leave;
  } const cases[] = {
      {"in1, out1", true, "in1", "out1"},
      {"  in1 ,out1 trailing", true, "in1", "out1"},
      {n31 + "," + n31, true, n31.c_str(), n31.c_str()},
      {n32 + ",x", false, "", ""},
      {"x," + n32, false, "", ""},
      {"in1 out1", false, "", ""},
      {"in-1,out1", false, "", ""},
      {",out1", false, "", ""},
      {"in1,", false, "", ""},
  };
  // Names of up to 31 characters are taken and longer ones refused. Spaces around a name are
  // trimmed, text after the leave name is ignored, and the two names must be separated by a comma.
  // A '-' in a name or an empty name refuses the whole line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    McEngine::Item item{};
    ASSERT_EQ(McEngine::ParseItem(c.text.c_str(), &item), c.ok);
    if (!c.ok) continue;
    EXPECT_STREQ(item.enter, c.enter);
    EXPECT_STREQ(item.leave, c.leave);
  }
}

// One engine through a row of requests: which modules run and where it
// ends.
TEST_F(McTest, RequestsRunTheLeaveAndEnterModules) {
  McEngine e(dstr("engMc"), "mc.tab");
  // Each step writes Force, then Request, waits for idle, and checks the modules run, Current and
  // Pending (which end equal), and the event codes. For example, from 4, out4 fails, so in2 is
  // skipped, Current falls to 0 and 3261 is posted. A request for a missing number still leaves
  // through out0, then posts 3256 and stays at 0.
  struct Step {
    const char* what;
    int force;
    double request;
    bool ok;
    std::vector<std::string> ran;
    double current;
    std::vector<int> events;
  } const steps[] = {
      {"first request", 0, 1, true, {"out0", "in1"}, 1, {}},
      {"same number, force 0: nothing", 0, 1, true, {}, 1, {}},
      {"same number, force 1: leave and enter", 1, 1, true, {"out1", "in1"}, 1, {}},
      {"same number, force 2: enter only", 2, 1, true, {"in1"}, 1, {}},
      {"request 0: leave only", 0, 0, true, {"out1"}, 0, {}},
      {"out of range", 0, 256, false, {}, 0, {}},
      {"negative", 0, -1, false, {}, 0, {}},
      {"missing number", 0, 9, true, {"out0"}, 0, {3256}},
      {"enter 4", 0, 4, true, {"out0", "in4"}, 4, {}},
      {"failing leave: not entered", 0, 2, true, {}, 0, {3261}},
      {"from 0 again", 0, 2, true, {"out0", "in2"}, 2, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Force is written again before every request, so each step chooses its own mode: 0 skips a
    // repeat, 1 repeats leave and enter, 2 repeats only the enter.
    ASSERT_TRUE(e.Write(McEngine::kSigForce, s.force, 0));
    EXPECT_EQ(e.Write(McEngine::kSigRequest, s.request, 0), s.ok);
    ASSERT_TRUE(WaitIdle(e));
    EXPECT_EQ(TakeSeen(), s.ran);
    EXPECT_EQ(ReadSig(e, McEngine::kSigCurrent), s.current);
    EXPECT_EQ(ReadSig(e, McEngine::kSigPending), s.current);
    EXPECT_EQ(domtest::EventCatcher::Codes(events.Drain()), s.events);
  }
  // 3 is refused as a Force value; the steps above use 0, 1 and 2.
  EXPECT_FALSE(e.Write(McEngine::kSigForce, 3.0, 0));
  // A direct and a timed owner write are requests, with their answers.
  EXPECT_TRUE(e.DirectSet(1.0));
  ASSERT_TRUE(WaitIdle(e));
  EXPECT_EQ(TakeSeen(), (std::vector<std::string>{"out2", "in1"}));
  EXPECT_TRUE(e.TrigWrite(2.0, 0));
  ASSERT_TRUE(WaitIdle(e));
  EXPECT_EQ(TakeSeen(), (std::vector<std::string>{"out1", "in2"}));
  // Both owner-write paths refuse the same out-of-range number as Request does.
  EXPECT_FALSE(e.DirectSet(256.0));
  EXPECT_FALSE(e.TrigWrite(256.0, 0));
}

TEST_F(McTest, BusyRefusesRequestsAndDisablingCancelsTheModule) {
  EngWait& wait = WaitInstruction();
  McEngine e(dstr("engMcBusy"), "mc.tab");
  // Entering 5 runs out0 and then in5, which blocks in EngWait and keeps the engine busy.
  ASSERT_TRUE(e.Write(McEngine::kSigRequest, 5.0, 0));
  ASSERT_TRUE(WaitUntil([&] { return wait.waiting.load(); }));
  EXPECT_EQ(e.EngineState(), McEngine::Busy);
  // Pending already shows 5 while the module is still running.
  EXPECT_EQ(ReadSig(e, McEngine::kSigPending), 5.0);
  EXPECT_FALSE(e.Write(McEngine::kSigRequest, 1.0, 0)) << "busy";
  EXPECT_FALSE(e.DirectSet(1.0)) << "busy";
  EXPECT_FALSE(e.TrigWrite(1.0, 0)) << "busy";
  // Prepare is still accepted while the engine is busy.
  EXPECT_TRUE(e.Write(McEngine::kSigPrepare, 1.0, 0));
  // Enabling while busy changes nothing; disabling cancels the module.
  EXPECT_TRUE(e.Write(McEngine::kSigEnable, 1.0, 0));
  EXPECT_EQ(e.EngineState(), McEngine::Busy);
  // Disabling signals the cancel semaphore, so EngWait answers "cancelled" and in5 fails before
  // its "in5done" mark.
  ASSERT_TRUE(e.Write(McEngine::kSigEnable, 0.0, 0));
  ASSERT_TRUE(WaitIdle(e));
  EXPECT_EQ(TakeSeen(), (std::vector<std::string>{"out0", "in5"}));
  // The enter failed, so Current reads 0, not 5.
  EXPECT_EQ(ReadSig(e, McEngine::kSigCurrent), 0.0);
  EXPECT_EQ(ReadSig(e, McEngine::kSigEnable), 0.0);
  // Disabled: a request of another number is not run.
  EXPECT_FALSE(e.Write(McEngine::kSigRequest, 1.0, 0));
  EXPECT_EQ(e.EngineState(), McEngine::Idle);
  // Drains the events of the cancelled module so they do not carry into later checks.
  events.Drain();
}

TEST_F(McTest, LongModuleNamesAreRefusedAndTheTableReloads) {
  const std::string n31(31, 'm'), n32(32, 'n');
  WriteFile(Path(n31 + ".mod"), "EngMark long;\n");
  // A module file exists under the first 31 characters of the 32-character name, so running a
  // truncated name would record "cut".
  WriteFile(Path(n32.substr(0, 31) + ".mod"), "EngMark cut;\n");
  // Row 2 names a 32-character enter module, so the row is refused and number 2 has no entry.
  WriteFile(domtest::DataDirs::index + "mc.tab", "0,in0,out0\n1," + n31 + ",out1\n2," + n32 + ",out2\n");
  McEngine e(dstr("engMcLong"), "mc.tab");
  ASSERT_TRUE(e.Write(McEngine::kSigRequest, 1.0, 0));
  ASSERT_TRUE(WaitIdle(e));
  EXPECT_EQ(TakeSeen(), (std::vector<std::string>{"out0", "long"}));
  ASSERT_TRUE(e.Write(McEngine::kSigRequest, 2.0, 0));
  ASSERT_TRUE(WaitIdle(e));
  // Request 2 leaves through out1, finds no entry for 2, and the engine ends at 0.
  EXPECT_EQ(TakeSeen(), (std::vector<std::string>{"out1"})) << "a cut name must never run";
  EXPECT_EQ(ReadSig(e, McEngine::kSigCurrent), 0.0);
  std::vector<int> codes = domtest::EventCatcher::Codes(events.Drain());
  EXPECT_NE(std::find(codes.begin(), codes.end(), 3261), codes.end()) << "the long line is refused";
  EXPECT_NE(std::find(codes.begin(), codes.end(), 3256), codes.end()) << "number 2 is missing";
}

TEST_F(McTest, PrepareAndTheModeParameterAnswerOnlyOnceSet) {
  McEngine e(dstr("engMcMode"), "mc.tab");
  double v = 7.0;
  // Both reads fail until 2KMode has been set once; v is preset to 7 so any write to it shows.
  EXPECT_FALSE(e.Read(McEngine::kSigPrepare, &v));
  EXPECT_FALSE(e.GetParam(McEngine::kPar2KMode, &v));
  EXPECT_STREQ(e.ParamName(McEngine::kPar2KMode), "2KMode");
  // 2 is refused as a 2KMode value; 1 and 0 are accepted.
  EXPECT_FALSE(ZelDevice::SetParam(&e, McEngine::kPar2KMode, 2.0));
  ASSERT_TRUE(ZelDevice::SetParam(&e, McEngine::kPar2KMode, 1.0));
  v = 7.0;
  // Once 2KMode is set, reading Prepare succeeds but leaves the value untouched.
  EXPECT_TRUE(e.Read(McEngine::kSigPrepare, &v));
  EXPECT_EQ(v, 7.0) << "the value is left untouched";
  ASSERT_TRUE(e.GetParam(McEngine::kPar2KMode, &v));
  EXPECT_EQ(v, 1.0);
  ASSERT_TRUE(ZelDevice::SetParam(&e, McEngine::kPar2KMode, 0.0));
  ASSERT_TRUE(e.GetParam(McEngine::kPar2KMode, &v));
  EXPECT_EQ(v, 0.0);
  // Signals 3 through 7 all carry the same unit as signal 3.
  for (int sig : {3, 4, 5, 6, 7}) EXPECT_EQ(e.SignalUnit(sig), e.SignalUnit(3)) << sig;
  events.Drain();
}

// ------------------------------------------------------------------ catcher

TEST(CatchDefs, LinesAreNumberAndOptionalPattern) {
  // Numbers must exceed 10000: 10000 is refused and 10001 accepted. A missing or empty pattern
  // becomes "*", and a final newline is optional. The 34-character pattern in the last case is cut
  // to its first 31 characters.
  struct Case {
    const char* line;
    bool ok;
    int number;
    const char* pattern;
  } const cases[] = {
      {"133003 \"abc*\"\n", true, 133003, "abc*"},
      {"50001\n", true, 50001, "*"},
      {"50001 \"\"\n", true, 50001, "*"},
      {"10001 \"x\"", true, 10001, "x"},
      {"10000 \"x\"\n", false, 0, ""},
      {"-5 \"x\"\n", false, 0, ""},
      {"\"x\"\n", false, 0, ""},
      {"# comment\n", false, 0, ""},
      {"20001 \"0123456789012345678901234567890123\"", true, 20001, "0123456789012345678901234567890"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CatchDef d;
    ASSERT_EQ(ElogCatcher::ParseLine(c.line, &d), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d.number, c.number);
    EXPECT_STREQ(d.pattern, c.pattern);
  }
}

namespace {

class CatchTest : public ScratchDirTest {
 protected:
  void TearDown() override {
    // Switches the clock back to real time after every test, so a manual clock set in one test
    // does not leak into the next.
    linuxHlpClockManual(false);
    ScratchDirTest::TearDown();
  }
  std::string Path(const std::string& f) const { return dir + "/" + f; }
};

}  // namespace

TEST_F(CatchTest, ErrorsMatchingADefinitionHoldActiveFor15Seconds) {
  // Of these four lines, "9999" is below the number limit and "rubbish" does not parse, which
  // leaves a list of 2.
  WriteFile(Path("catch.def"), "50001\n60002 \"valve*\"\n9999 \"x\"\nrubbish\n");
  linuxHlpClockManual(true, int64_t{1000000} * 1000000);
  ElogCatchDevice d(dstr("engCatch"), Path("catch.def").c_str());
  double n = 0.0;
  ASSERT_TRUE(d.GetParam(ElogCatchDevice::kParListSize, &n));
  EXPECT_EQ(n, 2.0);
  EXPECT_EQ(ReadSig(d, ElogCatchDevice::kSigActive), 0.0);

  struct Case {
    const char* what;
    Elog::etype type;
    int module, code;
    const char* text;
    bool matches;
  } const cases[] = {
      {"pattern * takes any text", Elog::error, 5, 1, "whatever", true},
      {"warnings never match", Elog::warning, 5, 1, "whatever", false},
      {"other code", Elog::error, 5, 2, "whatever", false},
      {"pattern, case ignored", Elog::error, 6, 2, "VALVE 3 stuck", true},
      {"pattern not matched", Elog::error, 6, 2, "pump", false},
      {"below the number limit", Elog::error, 0, 9999, "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // LastMatch holds the clock value in ms of the last matching error, so a match shows up as a
    // change to the current time.
    const uint32_t before = d.Catcher().LastMatch();
    // Advancing 100 ms per case gives each match a timestamp different from the one before it.
    linuxHlpClockAdvanceMs(100);
    TagVaList arg;
    arg.tag = 's';
    arg.value.s = c.text;
    Elog::Send(c.type, c.module, c.code, 1, &arg);
    EXPECT_EQ(d.Catcher().LastMatch() != before, c.matches);
    EXPECT_EQ(d.Catcher().LastMatch(), c.matches ? linuxHlpClockMs() : before);
  }
  // The last match was the valve: 15 s later exactly "Active" falls.
  linuxHlpClockAdvanceMs(15000 - 200 - 1);   // two cases of 100 ms since
  EXPECT_EQ(ReadSig(d, ElogCatchDevice::kSigActive), 1.0);
  linuxHlpClockAdvanceMs(1);
  EXPECT_EQ(ReadSig(d, ElogCatchDevice::kSigActive), 0.0);
  // Signal 3 is not writable on the catcher.
  EXPECT_FALSE(d.Write(3, 1.0, 0));
}

TEST_F(CatchTest, AChangedFileTakesEffectWhileRunning) {
  WriteFile(Path("live.def"), "50001\n");
  ElogCatchDevice d(dstr("engCatchLive"), Path("live.def").c_str());
  // A non-null handle shows the definition file is being watched for changes.
  ASSERT_NE(d.Catcher().Handle(), nullptr) << "watched";
  auto post = [](int code) {
    Elog::Error(5, code, "s", "t");
  };
  uint32_t last = d.Catcher().LastMatch();
  post(1);
  EXPECT_NE(d.Catcher().LastMatch(), last);
  // Line 50001 goes, 50003 comes.
  WriteFile(Path("live.def"), "50003\n70001\n");
  // ListSize reaching 2 is the sign that the rewritten file has been loaded.
  ASSERT_TRUE(WaitUntil([&] { return d.Catcher().ListSize() == 2; }));
  // Notify is called directly with the time 12345, so a match is seen as LastMatch becoming
  // exactly 12345.
  d.Catcher().Notify(12345, 5, Elog::error, 1, 0, nullptr);
  EXPECT_NE(d.Catcher().LastMatch(), 12345u) << "removed lines stop matching";
  d.Catcher().Notify(12345, 5, Elog::error, 3, 0, nullptr);
  EXPECT_EQ(d.Catcher().LastMatch(), 12345u);
}

// Reloads swap whole lists: events posted on other threads meanwhile only
// ever see a complete list (run under the sanitizers this catches a reader
// on freed or half-written entries).
TEST_F(CatchTest, ReloadsRaceNoReader) {
  WriteFile(Path("a.def"), "50001 \"a*\"\n50002\n50003\n");
  WriteFile(Path("b.def"), "50004\n");
  ElogCatcher c;
  // Load returns the number of definitions taken from the file.
  ASSERT_EQ(c.Load(Path("a.def").c_str()), 3u);
  std::atomic<bool> stop{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t)
    posters.emplace_back([&, t] {
      TagVaList arg;
      arg.tag = 's';
      arg.value.s = "abc";
      while (!stop.load()) c.Notify(1, 5, Elog::error, 1 + (t % 4), 1, &arg);
    });
  // Even passes load b.def (1 definition) and odd passes load a.def (3 definitions). The last
  // pass, 1999, is odd, so the list ends at 3.
  for (int i = 0; i < 2000; ++i) {
    const unsigned n = c.Load(Path(i % 2 ? "a.def" : "b.def").c_str());
    EXPECT_EQ(n, i % 2 ? 3u : 1u);
  }
  stop.store(true);
  for (std::thread& p : posters) p.join();
  EXPECT_EQ(c.ListSize(), 3u);
}

TEST_F(CatchTest, AFileThatGivesNothingIsLoggedAndTheDeviceWorks) {
  zeltest::LogRecords log;
  ElogCatchDevice d(dstr("engCatchNone"), Path("missing.def").c_str());
  // The device still comes up. The failure to watch the file shows only as a log record naming the
  // device and the path.
  EXPECT_TRUE(log.WaitFor("engCatchNone", "failed to watch '" + Path("missing.def") + "'")) << log.All();
  double n = -1.0;
  ASSERT_TRUE(d.GetParam(ElogCatchDevice::kParListSize, &n));
  EXPECT_EQ(n, 0.0);
  EXPECT_EQ(ReadSig(d, ElogCatchDevice::kSigActive), 0.0);
}

// A definition file past its size, or with more definitions than all
// catchers together may hold, is not taken: the list in use stays, and
// the refusal says why. What a catcher frees, another may take.
TEST_F(CatchTest, FilesPastTheBoundsLeaveTheListInUse) {
  // Definitions already held by other catchers in the process; the budget is shared by all of
  // them.
  const uint32_t taken = ElogCatcher::DefsTaken();
  std::string fill;
  // Sized so the filler leaves exactly 2 of the budget free.
  for (uint32_t i = 0; i < ElogCatcher::kDefBudget - taken - 2; ++i) fill += "50001\n";
  WriteFile(Path("fill.def"), fill);
  WriteFile(Path("two.def"), "50001\n50002\n");
  WriteFile(Path("three.def"), "50001\n50002\n50003\n");
  // "50001\n" is 6 bytes, then kFileMax spaces, then "\n" is 1 byte: 65543 bytes against a maximum
  // of 65536, as the message below reports.
  WriteFile(Path("big.def"), "50001\n" + std::string(ElogCatcher::kFileMax, ' ') + "\n");
  char why[96];
  EXPECT_STREQ(ElogCatcher::CheckFile(Path("big.def").c_str(), 0, why, sizeof why),
               "file too big: 65543 of 65536 bytes");

  auto filler = std::make_unique<ElogCatcher>();
  ASSERT_EQ(filler->Load(Path("fill.def").c_str()), ElogCatcher::kDefBudget - taken - 2);
  ElogCatcher c;
  // These two definitions use up the rest of the budget. The empty Refusal shows the load was
  // taken.
  ASSERT_EQ(c.Load(Path("two.def").c_str()), 2u);
  EXPECT_STREQ(c.Refusal(), "");
  struct Case {
    const char* file;
    const char* refusal;
  } const cases[] = {
      {"big.def", "file too big: 65543 of 65536 bytes"},
      {"three.def", "catch definitions full: 3, 2 of 4096 free"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    // Each refused load still answers 2, the size of the list in use.
    EXPECT_EQ(c.Load(Path(k.file).c_str()), 2u);
    // For three.def, the "2 of 4096 free" equals the two definitions c already holds.
    EXPECT_STREQ(c.Refusal(), k.refusal);
    EXPECT_EQ(c.ListSize(), 2u);
    c.Notify(777, 5, Elog::error, 2, 0, nullptr);
    EXPECT_EQ(c.LastMatch(), 777u) << "the list in use still matches";
  }
  EXPECT_EQ(ElogCatcher::DefsTaken(), ElogCatcher::kDefBudget);
  // Freeing the filler returns its definitions to the budget, and c can then take three.
  filler.reset();
  EXPECT_EQ(c.Load(Path("three.def").c_str()), 3u);
  EXPECT_EQ(ElogCatcher::DefsTaken(), taken + 3);
}

// ------------------------------------------------------------------ part logger

namespace {

// An input whose signal 5 (Accu) the test sets; unreadable while NaN.
class AccuIn : public ZelInputDevice {
 public:
  // Publish in the constructor pairs with Retire in the destructor.
  explicit AccuIn(const char* name) : ZelInputDevice(name, false, 6, 2) { Publish(); }
  ~AccuIn() override {
    Retire();
  }
  int SignalUnit(int sig) const override { return sig == 5 ? kUnitMlPerMin : ZelInputDevice::SignalUnit(sig); }
  // Only signal 5 is answered here; every other signal goes to the base class. A NaN value makes
  // the read fail, which is how the tests make the input unreadable.
  bool Read(int sig, double* v) const override {
    if (sig != 5) return ZelInputDevice::Read(sig, v);
    if (std::isnan(accu.load())) return false;
    *v = accu.load();
    return true;
  }
  // Atomic because the test thread stores it while the logger may read it from another task.
  std::atomic<double> accu{0.0};
};

class PartTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // The manual clock and manual alarm dispatch make timed writes run only when RunDue is called,
    // at times the test sets.
    linuxHlpClockManual(true, int64_t{5000000} * 1000000);
    AlarmJob::ManualDispatch(true);
  }
  void TearDown() override {
    AlarmJob::ManualDispatch(false);
    linuxHlpClockManual(false);
    ScratchDirTest::TearDown();
  }
  // Selects a slot through the timed write, due now.
  static void Select(PartLogger& p, double slot) {
    // Writes the slot with a due time of now, advances the clock by 1 ms, and runs the
    // high-priority jobs that are due, so the slot change has taken effect before Select returns.
    ASSERT_TRUE(p.Write(PartLogger::kSigSlotNo, slot, linuxHlpClockMs()));
    linuxHlpClockAdvanceMs(1);
    AlarmTask::RunDue(AlarmJobPriHi, linuxHlpClockMs());
  }
  AccuIn in{"engAccu"};
};

}  // namespace

TEST_F(PartTest, SlotCountIsSetOnceAndNamesTheSlotSignals) {
  PartLogger p(dstr("engParts"), in);
  double n = -1.0;
  ASSERT_TRUE(p.GetParam(PartLogger::kParSlots, &n));
  EXPECT_EQ(n, 0.0);
  // 21 slots are refused.
  EXPECT_FALSE(ZelDevice::SetParam(&p, PartLogger::kParSlots, 21.0));
  ASSERT_TRUE(ZelDevice::SetParam(&p, PartLogger::kParSlots, 3.0));
  // Once 3 slots are set, a different count is refused, but setting 3 again is accepted.
  EXPECT_FALSE(ZelDevice::SetParam(&p, PartLogger::kParSlots, 5.0));
  EXPECT_TRUE(ZelDevice::SetParam(&p, PartLogger::kParSlots, 3.0));
  // Signal 3 is SlotNo, and signals 4 to 6 are SlotAccu1 to SlotAccu3, each in the input's unit.
  EXPECT_STREQ(p.SignalName(3), "SlotNo");
  for (int sig = 4; sig <= 6; ++sig) {
    EXPECT_EQ(p.SignalName(sig), "SlotAccu" + std::to_string(sig - 3));
    EXPECT_EQ(p.SignalUnit(sig), kUnitMlPerMin);
  }
  EXPECT_STRNE(p.SignalName(7), "SlotAccu4");
  EXPECT_EQ(p.SignalNumber("SlotAccu3"), 6);
  // Connect reads 1 while the input's signal 5 is readable and 0 once it is NaN.
  EXPECT_EQ(ReadSig(p, PartLogger::kSigConnect), 1.0);
  in.accu.store(std::nan(""));
  EXPECT_EQ(ReadSig(p, PartLogger::kSigConnect), 0.0);
  const char* cname = nullptr;
  int peer = 0;
  // Connection 2 names the input device as "Input", joined to its signal 5.
  EXPECT_EQ(p.GetConnection(2, &cname, &peer), &in);
  EXPECT_STREQ(cname, "Input");
  EXPECT_EQ(peer, 5);
}

TEST_F(PartTest, SlotsAreCreditedWhatAccumulatedWhileTheyWereCurrent) {
  PartLogger p(dstr("engPartsCredit"), in);
  ASSERT_TRUE(ZelDevice::SetParam(&p, PartLogger::kParSlots, 3.0));
  auto slots = [&] {
    return std::vector<double>{ReadSig(p, 4), ReadSig(p, 5), ReadSig(p, 6)};
  };
  in.accu.store(10.0);
  // Selecting slot 1 at an accumulator of 10 sets the base the slot is measured from.
  Select(p, 1.0);
  EXPECT_EQ(ReadSig(p, PartLogger::kSigSlotNo), 1.0);
  in.accu.store(15.0);
  EXPECT_EQ(slots(), (std::vector<double>{5.0, 0.0, 0.0})) << "the current slot shows what came since";
  Select(p, 0.0);
  in.accu.store(40.0);
  Select(p, 2.0);
  in.accu.store(43.0);
  Select(p, 3.0);
  // Trace: slot 1 got 15-10=5 when slot 0 was selected. The rise from 15 to 40 went to slot 0,
  // which is not shown. Slot 2 got 43-40=3.
  EXPECT_EQ(slots(), (std::vector<double>{5.0, 3.0, 0.0})) << "nothing for the time in slot 0";
  in.accu.store(std::nan(""));
  Select(p, 0.0);
  // The unreadable input counts as 0, so slot 3 is credited 0-43=-43.
  EXPECT_EQ(slots(), (std::vector<double>{5.0, 3.0, -43.0})) << "an unreadable input reads 0";

  // The part log follows every change, written whole.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir + "/engPartsCredit.plg") == "SlotAccu1 5\nSlotAccu2 3\nSlotAccu3 -43\n"; }))
      << ReadFile(dir + "/engPartsCredit.plg");
  // Any write to a slot clears them all.
  in.accu.store(50.0);
  Select(p, 1.0);
  in.accu.store(52.0);
  // At an accumulator of 52, a write to signal 5 clears every slot and resets the base to 52.
  ASSERT_TRUE(p.Write(5, 123.0, 0));
  EXPECT_EQ(slots(), (std::vector<double>{0.0, 0.0, 0.0}));
  in.accu.store(53.0);
  // Slot 1 is still current, so it shows 53-52=1.
  EXPECT_EQ(slots(), (std::vector<double>{1.0, 0.0, 0.0}));
  EXPECT_FALSE(p.Write(7, 0.0, 0)) << "no fourth slot";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir + "/engPartsCredit.plg") == "SlotAccu1 0\nSlotAccu2 0\nSlotAccu3 0\n"; }));
  // No file with ".tmp" in its path is left behind in the directory.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(PartLogNames, NamesThatWouldLeaveTheWorkingDirectoryGetNoLog) {
  struct Case {
    const char* name;
    const char* file;
  } const cases[] = {
      {"Parts1", "Parts1.plg"}, {"a.b", "a.b.plg"}, {"../up", nullptr}, {"/abs", nullptr},
      {"x/y", nullptr},         {"x\\y", nullptr},  {".hidden", nullptr}, {"..", nullptr},
      {"", nullptr},            {"a\nb", nullptr}, {"x\x1b[2J", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[80];
    const bool ok = PartLogger::LogFileName(c.name, buf, sizeof buf);
    EXPECT_EQ(ok, c.file != nullptr);
    if (ok) {
      EXPECT_STREQ(buf, c.file);
    }
  }
}

// ------------------------------------------------------------------ keywords

namespace {

// Registers the four device types in domain "ENG". Its destructor destroys every instance each
// type created, and each loop stops at the first index with no instance.
struct EngineTypes {
  CfgDomain domain{"ENG", 2, 0};
  CfgType<PartLogger> parts;
  CfgType<BatchDevice> batch;
  CfgType<McEngine> mc;
  CfgType<ElogCatchDevice> catcher;
  EngineTypes() {
    domain.AddType(&parts);
    domain.AddType(&batch);
    domain.AddType(&mc);
    domain.AddType(&catcher);
  }
  ~EngineTypes() {
    for (unsigned i = 0; PartLogger* r = parts.Instance(i); ++i) ZelDevice::Destroy(r);
    for (unsigned i = 0; BatchDevice* r = batch.Instance(i); ++i) ZelDevice::Destroy(r);
    for (unsigned i = 0; McEngine* r = mc.Instance(i); ++i) ZelDevice::Destroy(r);
    for (unsigned i = 0; ElogCatchDevice* r = catcher.Instance(i); ++i) ZelDevice::Destroy(r);
  }
};

class EngineCfg : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    dirs.emplace(dir);
    // types is built after dirs and released before it in TearDown, so devices are destroyed while
    // the data directories are still set.
    types.emplace();
  }
  void TearDown() override {
    types.reset();
    dirs.reset();
    ScratchDirTest::TearDown();
  }
  // Answers the number of entries loaded, or -1 when the entry is refused, as the tests below use
  // it.
  int Load(const std::string& body) { return cfgtest::LoadDomain("ENG", body); }
  std::string Dump() { return cfgtest::DumpDomain("ENG"); }
  std::vector<std::string> Messages() { return cfgtest::TakeMessages(rec); }
  std::optional<domtest::DataDirs> dirs;
  std::optional<EngineTypes> types;
  // The input device named "engCfgAccu" that the PARTLOGGER entry refers to.
  AccuIn in{"engCfgAccu"};
  cfgtest::EventRecorder rec;
};

}  // namespace

TEST_F(EngineCfg, EntriesMakeTheDevicesAndTheDumpLoadsBack) {
  const std::string text =
      "PARTLOGGER:\n-name \"cfgParts\" -use_input \"engCfgAccu\"\n"
      "BATCHENGINE:\n-name \"cfgBatch\" -use_file \"job%d$$.bat\"\n"
      "MCENGINE:\n-name \"cfgMc\" -use_file \"mc.tab\"\n"
      "ELOGCATCHER:\n-name \"cfgCatch\" -use_file \"catch.def\"\n";
  WriteFile(dir + "/catch.def", "50001\n");
  ASSERT_EQ(Load(text), 4);
  EXPECT_TRUE(Messages().empty());
  auto* b = dynamic_cast<BatchDevice*>(ZelDevice::FindExisting("cfgBatch"));
  ASSERT_NE(b, nullptr);
  // '%d' stays literal in the name and "$$" becomes "03".
  EXPECT_STREQ(b->FileName(3).c_str(), "job%d03.bat");
  ASSERT_NE(dynamic_cast<McEngine*>(ZelDevice::FindExisting("cfgMc")), nullptr);
  ASSERT_NE(dynamic_cast<ElogCatchDevice*>(ZelDevice::FindExisting("cfgCatch")), nullptr);
  auto* p = dynamic_cast<PartLogger*>(ZelDevice::FindExisting("cfgParts"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->InputDevice(), &in);

  const std::string dump = Dump();
  for (const char* s : {"-name \"cfgParts\" -use_input \"engCfgAccu\"", "-name \"cfgBatch\" -use_file \"job%d$$.bat\"",
                        "-name \"cfgMc\" -use_file \"mc.tab\"", "-name \"cfgCatch\" -use_file \"catch.def\""})
    EXPECT_NE(dump.find(s), std::string::npos) << s << "\n" << dump;
  // Destroying the types removes their devices, which the next check confirms.
  types.reset();
  ASSERT_EQ(ZelDevice::FindExisting("cfgBatch"), nullptr);
  types.emplace();
  // Scanning the dump rebuilds all four devices, and dumping them again gives the same text, so
  // the dump round-trips.
  EXPECT_EQ(cfgtest::ScanText(dump), 4) << dump;
  EXPECT_EQ(Dump(), dump);
}

TEST_F(EngineCfg, BadEntriesAreRefused) {
  const std::string long64(64, 'f');
  struct Case {
    std::string entry;
    const char* message;   // null: no message of the entry's own
  } const cases[] = {
      {"PARTLOGGER:\n-name \"engCfgAccu\" -use_input \"engCfgAccu\"", "dupl name"},
      {"PARTLOGGER:\n-name \"cfgBad\" -use_input \"engNowhere\"", "dev not found"},
      {"BATCHENGINE:\n-name \"cfgBad\" -use_file \"\"", nullptr},
      {"BATCHENGINE:\n-name \"cfgBad\" -use_file \"" + long64 + "\"", "file name too long"},
      {"MCENGINE:\n-name \"cfgBad\" -use_file \"\"", nullptr},
      {"MCENGINE:\n-name \"cfgBad\" -use_file \"../mc.tab\"", "\"..\" not allowed in an index table name"},
      {"ELOGCATCHER:\n-name \"cfgBad\" -use_file \"" + long64 + "\"", "file name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(Load(c.entry + "\n"), -1);
    const std::vector<std::string> m = Messages();
    if (c.message != nullptr)
      EXPECT_NE(std::find(m.begin(), m.end(), c.message), m.end());
    else
      EXPECT_TRUE(m.empty()) << m.front();
    // A refused entry leaves no device under its name.
    EXPECT_EQ(ZelDevice::FindExisting("cfgBad"), nullptr);
  }
}
