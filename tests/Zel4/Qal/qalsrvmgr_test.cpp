// Server manager command 257: start-up state, shell lines with their output
// in the reply and its bound, the node reset (recorded by the simulated
// board) and who may ask for these, the start-up log's records and its
// limit, module records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/platform/platform.h"
#include "OS/rtc.h"
#include "Zel4/Qal/qalbasemgr.h"
#include "Zel4/Qal/qalsrvmgr.h"
#include "lib/core/sys/moduleinfo.h"
#include "sysutil/USERCMD/reset.h"
#include "sysutil/USERCMD/usercmd.h"
#include "tests/Zel4/Qal/fake_sender.h"
#include "OS/locks.h"

namespace {

using zeltest::Bytes;
using zeltest::FakeSender;
using zeltest::Req;

// "qdfill N": writes N characters of "0123456789..." in pieces of 7 and
// returns 7.
class FillCmd : public UserCmd {
 public:
  FillCmd() : UserCmd("qdfill", "qdfill <count>") {}
  int Execute(TokenList& words, FILE*, FILE* out) override {
    int const n = words[1] != nullptr ? atoi(words[1]) : 0;
    char piece[8];
    for (int i = 0; i < n; i += 7) {
      int const k = std::min(7, n - i);
      for (int j = 0; j < k; ++j) piece[j] = static_cast<char>('0' + (i + j) % 10);
      fwrite(piece, 1, static_cast<size_t>(k), out);
    }
    return 7;
  }
};

std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

// "qdgate": tells the test it has started, waits until the test opens the
// gate and returns 0: a shell line that runs as long as the test wants.
class GateCmd : public UserCmd {
 public:
  GateCmd() : UserCmd("qdgate", "qdgate") {}
  int Execute(TokenList&, FILE*, FILE*) override {
    std::unique_lock<Mutex> g(lock);
    entered = true;
    changed.notify_all();
    changed.wait(g, [this] { return open; });
    return 0;
  }
  void Close() {
    std::lock_guard<Mutex> g(lock);
    open = entered = false;
  }
  void Open() {
    std::lock_guard<Mutex> g(lock);
    open = true;
    changed.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock<Mutex> g(lock);
    return changed.wait_for(g, std::chrono::seconds(10), [this] { return entered; });
  }

 private:
  Mutex lock;
  std::condition_variable_any changed;
  bool entered = false;
  bool open = true;
};

GateCmd* gGate = nullptr;

// Holds and releases of the client behind a shell line; a line's release
// comes after its reply, from the line's thread.
std::atomic<int> gHolds{0}, gReleases{0};
Mutex gReleaseLock;
std::condition_variable_any gReleased;

void CountRelease(QalDataSender&) {
  std::lock_guard<Mutex> g(gReleaseLock);
  ++gReleases;
  gReleased.notify_all();
}

// Waits (bounded) until every hold is released: no line is left running.
bool LinesDone() {
  std::unique_lock<Mutex> g(gReleaseLock);
  return gReleased.wait_for(g, std::chrono::seconds(10), [] { return gReleases.load() >= gHolds.load(); });
}

struct Outcome {
  std::string err;
  std::vector<Bytes> sent;
};

Outcome Ask(FakeSender& ep, const Req& r) {
  ep.Clear();
  Bytes bytes = r.bytes;
  QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
  m.pop_qalcmd();
  qal_err const err = QalSrvrManager::ExecuteRequest(ep, m);
  return {err.text() != nullptr ? err.text() : "", ep.Sent()};
}

Req Cmd257(uint8_t sub) { return Req().b(0x05).b(0xFF).b(2).b(sub); }

class SrvMgr : public ::testing::Test {
 protected:
  void SetUp() override {
    AlarmJob::ManualDispatch(true);
    QalSrvrManager::SetClientHold([](QalDataSender&) { return ++gHolds, true; }, &CountRelease);
    gHolds = gReleases = 0;
  }
  void TearDown() override {
    gGate->Open();
    EXPECT_TRUE(LinesDone());
    AlarmJob::ManualDispatch(false);
    QalSrvrManager::SetClientHold(nullptr, nullptr);
    QalSrvrManager::SetResetNodeChildren(nullptr);
    QalSrvrManager::SetTxLog(nullptr);
  }
  static void SetUpTestSuite() {
    static FillCmd fill;   // commands stay registered for the process
    static GateCmd gate;
    gGate = &gate;
  }

  FakeSender local;                 // this node: trusted
  FakeSender stranger{"10.1.2.3"};  // untrusted
};

TEST_F(SrvMgr, StartupStateFollowsSetStartupComplete) {
  if (QalSrvrManager::StartupState() == QalSrvrManager::StartupUnset) {   // first run in the process
    EXPECT_EQ(Ask(local, Cmd257(1)).sent, (std::vector<Bytes>{{0x05, 0x08}}));
  }
  QalSrvrManager::SetStartupComplete(false);
  EXPECT_EQ(Ask(local, Cmd257(1)).sent, (std::vector<Bytes>{{0x05, 0x09}}));
  QalSrvrManager::SetStartupComplete(true);
  EXPECT_EQ(Ask(local, Cmd257(1)).sent, (std::vector<Bytes>{{0x05, 0x0B}}));
}

TEST_F(SrvMgr, SmallQueriesAndTheirErrors) {
  EXPECT_EQ(Ask(local, Cmd257(0).b(0)).err, "client not found");
  EXPECT_EQ(Ask(local, Cmd257(0).b(1)).err, "list-mode not implemented");
  QalSrvrManager::SetTxLog([](QalDataSender&, int32_t c[3]) -> qal_err {
    c[0] = 100, c[1] = 5, c[2] = -1;
    return nullptr;
  });
  EXPECT_EQ(Ask(local, Cmd257(0).b(0)).sent, (std::vector<Bytes>{{0x05, 0x18, 0x64, 0x0D, 0x07}}));
  EXPECT_EQ(Ask(local, Cmd257(5)).sent, (std::vector<Bytes>{{0x05}}));
  EXPECT_EQ(Ask(local, Cmd257(6)).err, "cmd not found");
}

TEST_F(SrvMgr, ShellLineOutputGoesIntoTheLaterReply) {
  gGate->Close();
  Outcome o = Ask(local, Cmd257(3).s("qdgate"));
  EXPECT_EQ(o.err, "");
  ASSERT_TRUE(gGate->WaitEntered());
  EXPECT_TRUE(local.Sent().empty());   // sent once the line has run
  // One line at a time: a second one is refused and its hold let go.
  EXPECT_EQ(Ask(local, Cmd257(3).s("qdfill 1")).err, "false returned");
  EXPECT_EQ(gHolds.load(), 2);
  EXPECT_EQ(gReleases.load(), 1);
  gGate->Open();
  ASSERT_TRUE(LinesDone());
  EXPECT_EQ(local.Sent(), (std::vector<Bytes>{{0x05, 0, 0x08}}));   // no output, result 0

  EXPECT_EQ(Ask(local, Cmd257(3).s("qdfill 12")).err, "");
  ASSERT_TRUE(LinesDone());
  Bytes want{0x05};
  for (char c : Pattern(12)) want.push_back(static_cast<uint8_t>(c));
  want.push_back(0);
  want.push_back(0x0F);   // result 7
  EXPECT_EQ(local.Sent(), (std::vector<Bytes>{want}));
  EXPECT_EQ(local.Logs(), (std::vector<std::string>{"calling usercmd : 'qdfill 12'",
                                                     "usercmd finished (success)"}));
  EXPECT_EQ(gReleases.load(), 3);
  // Free again.
  EXPECT_EQ(Ask(local, Cmd257(3).s("qdfill 1")).err, "");
}

TEST_F(SrvMgr, ShellOutputIsCutAtTheReplysRoom) {
  struct Case {
    int count;
    size_t kept;
  } const cases[] = {{1338, 1338}, {1339, 1338}, {5000, 1338}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::string line = "qdfill " + std::to_string(c.count);
    ASSERT_EQ(Ask(local, Cmd257(3).s(line.c_str())).err, "");
    ASSERT_TRUE(LinesDone());
    std::vector<Bytes> sent = local.Sent();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& r = sent[0];
    ASSERT_EQ(r.size(), 1 + c.kept + 1 + 1);
    EXPECT_LE(r.size(), QalData::SmallSize);
    // The first bytes are kept, whole.
    EXPECT_EQ(std::string(r.begin() + 1, r.begin() + 1 + static_cast<long>(c.kept)), Pattern(c.kept));
    EXPECT_EQ(r[1 + c.kept], 0);
    EXPECT_EQ(r.back(), 0x0F);
  }
}

TEST_F(SrvMgr, ShellLinesAreRefusedWhenBadOrUntrusted) {
  std::string const line64(64, 'x');
  EXPECT_EQ(Ask(local, Cmd257(3).s(line64.c_str())).err, "invalid usrcmd input");
  EXPECT_EQ(Ask(local, Cmd257(3)).err, "invalid usrcmd input");
  EXPECT_EQ(gHolds.load(), 0);
  // Not a client connection (nothing holds it).
  QalSrvrManager::SetClientHold(nullptr, nullptr);
  EXPECT_EQ(Ask(local, Cmd257(3).s("qdfill 1")).err, "invalid usrcmd input");
  QalSrvrManager::SetClientHold([](QalDataSender&) { return ++gHolds, true; }, nullptr);
  // An untrusted sender, firewall off: refused and logged, nothing armed.
  ASSERT_FALSE(FireWall::Enabled());
  EXPECT_EQ(Ask(stranger, Cmd257(3).s("qdfill 1")).err, "false returned");
  EXPECT_EQ(stranger.Logs(), (std::vector<std::string>{"refused usercmd 'qdfill 1' from 10.1.2.3"}));
  EXPECT_EQ(gHolds.load(), 0);
  EXPECT_TRUE(stranger.Sent().empty());
  // The output of a line is its answer: a request that wants no reply
  // (header bit 7) runs nothing, from any sender, and the refusal is logged.
  FakeSender mainComputer("127.0.0.1");
  for (uint8_t header : {0x80, 0x85}) {
    Outcome o = Ask(mainComputer, Req().b(header).b(0xFF).b(2).b(3).s("qdfill 1"));
    EXPECT_EQ(o.err, "invalid usrcmd input");
    EXPECT_TRUE(o.sent.empty());
    EXPECT_EQ(mainComputer.Logs(),
              (std::vector<std::string>{"refused usercmd 'qdfill 1' from 127.0.0.1 : no reply wanted"}));
  }
  EXPECT_EQ(gHolds.load(), 0);
}

// A shell line is a peer's text: logged with CR, LF and escape sequences
// escaped, whether it is refused or run, so it cannot forge log lines or
// steer the terminal that shows the log.
TEST_F(SrvMgr, ShellLinesAreLoggedEscaped) {
  EXPECT_EQ(Ask(stranger, Cmd257(3).s("qd\r\nforged\x1b[2J")).err, "false returned");
  EXPECT_EQ(stranger.Logs(),
            (std::vector<std::string>{"refused usercmd 'qd\\r\\nforged\\x1B[2J' from 10.1.2.3"}));
  ASSERT_EQ(Ask(local, Cmd257(3).s("qdfill 1\x1b")).err, "");
  ASSERT_TRUE(LinesDone());
  std::vector<std::string> const logs = local.Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], "calling usercmd : 'qdfill 1\\x1B'");
}

// A timed job of the job thread's level a shell line used to run on.
class LowJob : public AlarmJob {
 public:
  LowJob() : AlarmJob(AlarmJobPriLo, "QdLowJob") {}
  ~LowJob() override { Cancel(0); }
  void StartJob() override {
    std::lock_guard<Mutex> g(lock);
    fired = true;
    changed.notify_all();
  }
  bool WaitFired() {
    std::unique_lock<Mutex> g(lock);
    return changed.wait_for(g, std::chrono::seconds(5), [this] { return fired; });
  }

 private:
  Mutex lock;
  std::condition_variable_any changed;
  bool fired = false;
};

// A long shell line runs on its own thread: the low job level's jobs
// (calibrations, the curve saver, port polling) run meanwhile.
TEST_F(SrvMgr, LongShellLineHoldsUpNoTimedJob) {
  AlarmJob::ManualDispatch(false);   // the job threads dispatch
  gGate->Close();
  ASSERT_EQ(Ask(local, Cmd257(3).s("qdgate")).err, "");
  ASSERT_TRUE(gGate->WaitEntered());
  LowJob job;
  job.Set(linuxHlpClockMs());
  EXPECT_TRUE(job.WaitFired()) << "a low-level job waited for the shell line";
  gGate->Open();
  ASSERT_TRUE(LinesDone());
  EXPECT_EQ(local.Sent(), (std::vector<Bytes>{{0x05, 0, 0x08}}));
}

TEST_F(SrvMgr, ResetGoesThroughTheResetChainForTrustedSendersOnly) {
  BspResetEnable();
  static std::vector<std::string> order;
  order.clear();
  QalSrvrManager::SetResetNodeChildren([](const QalPath& p, int flag) -> qal_err {
    order.push_back("children " + std::to_string(p[0]) + " " + std::to_string(flag));
    return nullptr;
  });
  auto reboots = [] {
    std::vector<std::string> r = zelplat::Recorded();
    return std::count_if(r.begin(), r.end(),
                         [](const std::string& s) { return s.find("reboot") != std::string::npos; });
  };

  zelplat::ClearRecorded();
  EXPECT_EQ(Ask(stranger, Cmd257(2).x({0x09})).err, "false returned");
  EXPECT_EQ(stranger.Logs(), (std::vector<std::string>{"refused reset from 10.1.2.3"}));
  EXPECT_EQ(reboots(), 0);
  EXPECT_TRUE(order.empty());

  Outcome o = Ask(local, Cmd257(2).x({0x08}));
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.sent.empty());   // no reply
  EXPECT_EQ(reboots(), 1);
  EXPECT_TRUE(order.empty());

  FakeSender mainComputer("127.0.0.1");
  o = Ask(mainComputer, Cmd257(2).x({0x09}));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(order, (std::vector<std::string>{"children 0 1"}));
  EXPECT_EQ(reboots(), 2);
}

TEST_F(SrvMgr, FirewallBlocksResetAndShellLineBeforeTheHandler) {
  QalSrvrManager::Install();
  QalCmd::EnableFirewall(true);
  for (uint8_t sub : {2, 3}) {
    stranger.Clear();
    Bytes bytes = Cmd257(sub).s("qdfill 1").bytes;
    QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
    qal_cmd const cmd = m.pop_qalcmd();
    QalCmd::HandleIncoming(2, static_cast<int>(cmd), stranger, m);
    EXPECT_EQ(stranger.Sent(), (std::vector<Bytes>{{0x85, 0x01}}));
    EXPECT_EQ(stranger.Logs(), (std::vector<std::string>{"cmd 257/" + std::to_string(sub) +
                                                          " currently blocked"}));
  }
  QalCmd::EnableFirewall(false);
  EXPECT_EQ(gHolds.load(), 0);
}

// ---------------------------------------------------------------- start-up log

uint32_t Counter(const Bytes& m) { return (uint32_t{m[1]} << 24) | (m[2] << 16) | (m[3] << 8) | m[4]; }

// The buffer's message as bytes (sent with header 0x05).
Bytes Contents(StartupLogBuffer& log) {
  FakeSender ep;
  EXPECT_TRUE(log.SendTo(ep, 0x05));
  return ep.Sent().at(0);
}

TEST(StartupLog, RecordsAreStoredByteByByte) {
  StartupLogBuffer log(false);
  log.Show(timespec{1, 2}, Log::Error, "src", "txt");
  log.Show(timespec{1, 2}, Log::Info, "src", "not kept");
  log.Show(timespec{0x01020304, 5}, Log::Warning, "", "w");
  TagVaList args[4];
  args[0].tag = 'f', args[0].value.f = 1.5;
  args[1].tag = 'd', args[1].value.d = 5;
  args[2].tag = 's', args[2].value.s = "ab";
  args[3].tag = 0;   // untyped: left out
  uint32_t const ms = 5000;
  timespec const t = RealTimeClock::TsFromLocal(ms);
  log.Notify(ms, 13, 2, 3201, 4, args);
  Bytes want{0x05, 0, 0, 0, 3,
             0x81, 0, 0, 0, 1, 0, 0, 0, 2, 's', 'r', 'c', 0, 't', 'x', 't', 0,
             0x82, 1, 2, 3, 4, 0, 0, 0, 5, 0, 'w', 0,
             0x02};
  for (uint32_t v : {static_cast<uint32_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec)})
    for (int s = 24; s >= 0; s -= 8) want.push_back(static_cast<uint8_t>(v >> s));
  Bytes const tail{0x18, 0x0D, 0x28, 0x0C, 0x81, 'f', 0x50, 0x3F, 0xC0, 0, 0, 'd', 0x0D, 's', 'a', 'b', 0};
  want.insert(want.end(), tail.begin(), tail.end());
  // The event time is converted when the event is taken: within 100 ms of
  // the conversion made here.
  Bytes got = Contents(log);
  ASSERT_EQ(got.size(), want.size());
  auto ns = [](const Bytes& b) {
    auto u = [&b](size_t at) {
      return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
    };
    return int64_t{u(35)} * 1000000000 + u(39);
  };
  EXPECT_LT(std::llabs(ns(got) - ns(want)), 100000000LL);
  std::copy(want.begin() + 35, want.begin() + 43, got.begin() + 35);
  EXPECT_EQ(got, want);
  EXPECT_EQ(log.Count(), 3u);
}

TEST(StartupLog, StopsTakingAtTheFirstRecordThatDoesNotFitButCountsOn) {
  StartupLogBuffer log(false);
  std::string const text(100, 't');
  uint32_t offered = 0;
  size_t lastLen = 0;
  while (log.Accepting()) {
    lastLen = Contents(log).size();
    log.Show(timespec{0, 0}, Log::Error, "s", text.c_str());
    ++offered;
  }
  Bytes const full = Contents(log);
  EXPECT_EQ(full.size(), lastLen);   // the cut record is gone again
  EXPECT_LE(full.size(), QalData::SmallSize);
  log.Show(timespec{0, 0}, Log::Error, "s", "x");
  log.Notify(0, 13, 2, 1, 0, nullptr);
  Bytes const after = Contents(log);
  EXPECT_EQ(Counter(after), offered + 2);
  EXPECT_TRUE(std::equal(after.begin() + 5, after.end(), full.begin() + 5, full.end()));
}

TEST(StartupLog, CommandReadsTheAttachedLog) {
  FakeSender ep;
  Bytes bytes = Cmd257(4).bytes;
  auto ask = [&] {
    ep.Clear();
    Bytes b = bytes;
    QalDataStatic m(b.data(), static_cast<uint32_t>(b.size()));
    m.pop_qalcmd();
    return qal_err(QalSrvrManager::ExecuteRequest(ep, m));
  };
  if (QalSrvrManager::StartupLog() == nullptr) {
    EXPECT_STREQ(ask().text(), "unspecified error");
    QalSrvrManager::InitStartupLog();
  }
  ASSERT_NE(QalSrvrManager::StartupLog(), nullptr);
  Log::Msg(Log::Warning, "qdsource", "seen in the start-up log");
  ASSERT_TRUE(Log::Flush(5000));
  EXPECT_EQ(ask().text(), nullptr);
  std::vector<Bytes> sent = ep.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 0x05);
  std::string const all(sent[0].begin(), sent[0].end());
  EXPECT_NE(all.find(std::string("qdsource\0seen in the start-up log\0", 34)), std::string::npos);
}

TEST(SrvModules, RecordsOfApplicationBoardAndSupport) {
  QalSrvrManager::RegisterModules("QdBoard", 0x0203, "QdBsp", 0x0105);
  QalSrvrManager::RegisterModules("Other", 1, "Other", 1);   // once only
  int boards = 0;
  for (ModuleInfo* m = ModuleInfo::Next(nullptr); m != nullptr; m = ModuleInfo::Next(m)) {
    std::string const name = m->Name();
    if (name == "Other") ADD_FAILURE() << "registered twice";
    if (name == "QdBoard") {
      ++boards;
      EXPECT_EQ(m->Category(), 3);
      EXPECT_EQ(m->Version(0), 2);
      EXPECT_EQ(m->Version(1), 3);
    }
    if (name == "QdBsp") {
      EXPECT_EQ(m->Category(), 1);
      EXPECT_EQ(m->Version(0), 1);
      EXPECT_EQ(m->Version(1), 5);
    }
  }
  EXPECT_EQ(boards, 1);
}

}  // namespace

namespace {

// Command 255 of this node: the module and pool lists as the "qal" reply
// lists read them; other sub-commands are no command of this node.
TEST(BaseManager, ModuleAndPoolListsOfThisNode) {
  QalSrvrManager::RegisterModules("TEST-BOARD", 2, "sim", 0x0100);
  QalData* first = QalData::Create(0);   // the pool exists
  QalData::Free(first);
  FakeSender ep;
  struct Case {
    uint8_t sub;
    bool modules;
  };
  for (const Case& c : {Case{0, true}, Case{1, false}}) {
    Bytes bytes{0x07, 0xFF, 0, c.sub};
    QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
    m.pop_qalcmd();
    ASSERT_EQ(QalBaseManager::ExecuteRequest(ep, m).text(), nullptr);
    std::vector<Bytes> sent = ep.Sent();
    ASSERT_EQ(sent.size(), 1u);
    QalData* expected = QalData::Create(0x07);
    if (c.modules)
      QalBaseManager::AppendModules(*expected);
    else
      QalBaseManager::AppendPools(*expected);
    EXPECT_EQ(sent[0], Bytes(expected->Buffer(), expected->Buffer() + expected->Length()));
    EXPECT_GT(sent[0].size(), 1u);
    QalData::Free(expected);
    ep.Clear();
  }
  Bytes bytes{0x07, 0xFF, 0, 2};
  QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
  m.pop_qalcmd();
  EXPECT_STREQ(QalBaseManager::ExecuteRequest(ep, m).text(), "cmd not found");
}

}  // namespace
