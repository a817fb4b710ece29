// The node tree and the parameter update over stand-in server connections
// whose peers answer the start-up query (257/1) and the connection listing
// (256/2) as a test sets them; endpoint events go through the multicast's
// local delivery as the transport hands them over. The job runs by manual
// dispatch on a manual clock.
#include <gtest/gtest.h>

#include <cstdarg>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/linuxhlp.h"
#include "Zel4/Qal/paramupdate.h"
#include "Zel4/Qal/qalclntmgr.h"
#include "Zel4/Qal/qalnode.h"
#include "Zel4/Qal/qalsrvmgr.h"
#include "sysutil/USERCMD/usercmd.h"
#include "tests/Zel4/Qal/qal_fakes.h"
#include "tests/Zel4/domain_events.h"
#include "tests/support/log_records.h"
#include "lib/core/sys/whole.h"

namespace {

using qaltest::Bytes;
using qaltest::FakeConnection;

Bytes NwVals(const char* format, ...) {
  QalDataBuf<QalData::SmallSize> m(0);
  va_list ap;
  va_start(ap, format);
  m.vappend(format, ap);
  va_end(ap);
  return Bytes(m.Buffer() + 1, m.Buffer() + m.Length());
}

// A node behind a stand-in connection: its start-up state and its own
// connections (none answered: "cmd not found").
class NwPeer {
 public:
  explicit NwPeer(const char* address)
      : conn(address, [this](const Bytes& rq) { return Answer(rq); }) {}

  void Startup(int32_t state) {
    std::lock_guard<Mutex> g(lock);
    startup = state;
  }
  void Children(Bytes list) {
    std::lock_guard<Mutex> g(lock);
    children = std::move(list);
    listed = true;
  }
  int StartupAsked() {
    std::lock_guard<Mutex> g(lock);
    return asked;
  }
  QalPath Path() const { return QalPath(conn.Index(), nullptr); }
  // The connection's online event has reached the tree.
  bool Seen() const {
    return zeltest::WaitUntil([this] {
      QalNode* n = QalNode::Find(Path(), false);
      return n != nullptr && (n->State() & QalNode::kOnline) != 0;
    });
  }

 private:
  Bytes Answer(const Bytes& rq) {
    if ((rq[0] & QAL_HDR_NOREPLY) != 0) return {};
    Bytes const key(rq.begin() + 1, rq.end());
    std::lock_guard<Mutex> g(lock);
    if (key == Bytes{0xFF, 2, 1} && startup >= 0) {
      ++asked;
      Bytes r{rq[0]};
      Bytes const v = NwVals("i", startup);
      r.insert(r.end(), v.begin(), v.end());
      return r;
    }
    if (key == Bytes{0xFF, 1, 2} && listed) {
      Bytes r{rq[0]};
      r.insert(r.end(), children.begin(), children.end());
      return r;
    }
    return {static_cast<uint8_t>(rq[0] | 0x80), 2};
  }

  Mutex lock;
  int32_t startup = -1;   // no answer
  int asked = 0;
  bool listed = false;
  Bytes children;

 public:
  FakeConnection conn;
};

// The shell's "call" as the reload sees it: keeps the lines, answers result.
// Registered once for the process, as commands are.
class NwFakeCall : public UserCmd {
 public:
  NwFakeCall() : UserCmd("call", "") {}
  int Execute(TokenList& words, FILE*, FILE*) override {
    std::string line;
    for (uint32_t i = 0; i < words.Count(); ++i) line += std::string(i ? " " : "") + words[i];
    lines.push_back(line);
    return result;
  }
  std::vector<std::string> lines;
  int result = 0;
};

NwFakeCall& NwCall() {
  static NwFakeCall c;
  return c;
}

void NwEvent(const QalPath& path, int event) { McastForwarder::EventReceive(path, event, nullptr); }

class NodeWatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QalSrvrManager::Install();
    QalClntManager::Install();
    AlarmJob::ManualDispatch(true);
    QalNode::Self();
  }
  static void TearDownTestSuite() { AlarmJob::ManualDispatch(false); }

  // Lets every node known so far go (no test sees another's nodes).
  void TearDown() override {
    for (QalNode* n = QalNode::Next(nullptr, false); n != nullptr; n = QalNode::Next(n, false))
      if (n != QalNode::Self()) NwEvent(n->Path(), 3);
  }

  static std::vector<QalPath> Paths() {
    std::vector<QalPath> v;
    for (QalNode* n = QalNode::Next(nullptr, false); n != nullptr; n = QalNode::Next(n, false))
      v.push_back(n->Path());
    return v;
  }
};

TEST_F(NodeWatch, ListsChildrenNamesThemAndFreesTheNodesBehindAnOfflineNode) {
  NwPeer a("10.9.8.7");
  NwPeer b("10.9.8.8");
  a.Children(NwVals("bssbss", 0x82u, "can0", "6", 0x03u, "can0", "7"));
  ASSERT_TRUE(a.Seen() && b.Seen());
  QalPath const a2(2, a.Path().Bytes());
  QalPath const a3(3, a.Path().Bytes());
  // The connections coming online made both nodes; the walk that lists
  // children finds the two behind a (one online, one not).
  EXPECT_NE(QalNode::Find(a.Path(), false), nullptr);
  QalNode* child = QalNode::Find(a2, true);
  ASSERT_NE(child, nullptr);
  QalNode* other = QalNode::Find(a3, false);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(child->State() & QalNode::kOnline, QalNode::kOnline);
  EXPECT_EQ(other->State() & QalNode::kOnline, 0u);

  char full[64];
  EXPECT_STREQ(child->BuildAddressPath(full, sizeof full), "fake/10.9.8.7/can0/6");
  EXPECT_STREQ(QalNode::Self()->BuildAddressPath(full, sizeof full), "");
  EXPECT_EQ(QalNode::Find("FAKE/10.9.8.7/CAN0/6", false), child);
  EXPECT_EQ(QalNode::Find("fake/10.9.8.8", false), QalNode::Find(b.Path(), false));
  // A small buffer is cut, never overrun.
  char small[8];
  EXPECT_STREQ(child->BuildAddressPath(small, sizeof small), "fake/10");

  // a goes offline: it stays (offline), the nodes behind it are freed.
  NwEvent(a.Path(), 2);
  QalNode* an = QalNode::Find(a.Path(), false);
  ASSERT_NE(an, nullptr);
  EXPECT_EQ(an->State(), 0u);
  EXPECT_EQ(QalNode::Find(a2, false), nullptr);
  EXPECT_EQ(QalNode::Find(a3, false), nullptr);
  // A new node takes a freed record before a new one is made.
  QalPath const far(5, b.Path().Bytes());
  NwEvent(far, 1);
  QalNode* reused = QalNode::Find(far, false);
  EXPECT_TRUE(reused == child || reused == other);
  // A node whose parent is unknown is named so.
  QalPath const orphan(4, QalPath(6, b.Path().Bytes()).Bytes());
  NwEvent(orphan, 1);
  QalNode* o = QalNode::Find(orphan, false);
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(o->BuildAddressPath(full, sizeof full), "?/?//");
  // Back online: a's children are asked for again.
  NwEvent(a.Path(), 1);
  EXPECT_NE(QalNode::Find(a3, true), nullptr);
}

TEST_F(NodeWatch, StartupIsAskedUntilTheNodeReportsItDone) {
  NwPeer a("10.9.8.7");
  ASSERT_TRUE(a.Seen());
  QalNode* n = QalNode::Find(a.Path(), false);
  ASSERT_NE(n, nullptr);
  EXPECT_FALSE(n->StartUpComplete());   // no answer
  a.Startup(0);
  EXPECT_FALSE(n->StartUpComplete());
  a.Startup(1);
  EXPECT_TRUE(n->StartUpComplete());
  EXPECT_FALSE(n->StartUpSuccess());
  int const asked = a.StartupAsked();
  EXPECT_TRUE(n->StartUpComplete());
  EXPECT_EQ(a.StartupAsked(), asked);   // done: not asked again
  // Offline and back: asked afresh.
  NwEvent(a.Path(), 2);
  EXPECT_FALSE(n->StartUpComplete());   // offline: not asked
  EXPECT_EQ(a.StartupAsked(), asked);
  a.Startup(3);
  NwEvent(a.Path(), 1);
  EXPECT_TRUE(n->StartUpComplete());
  EXPECT_TRUE(n->StartUpSuccess());
}

class ParamUpdate : public NodeWatch {
 protected:
  void SetUp() override {
    call.lines.clear();
    call.result = 0;
    clock = std::make_unique<qaltest::ManualClock>();
    job = whole::MakeOwned<ParameterUpdate>();
    events = std::make_unique<domtest::EventCatcher>();
    logs.Forget();
  }
  void TearDown() override {
    job.reset();
    NodeWatch::TearDown();
    events.reset();
    clock.reset();
  }
  // Carries the clock on and runs the jobs then due.
  void RunAt(uint32_t delay) {
    linuxHlpClockAdvanceMs(delay);
    AlarmTask::RunDue(AlarmJobPriLo, linuxHlpClockMs());
  }
  bool DueIn(uint32_t ms) { return job->Armed() && job->TrigTime() == linuxHlpClockMs() + ms; }
  std::vector<int> Codes() {
    std::vector<int> c;
    for (int code : domtest::EventCatcher::Codes(events->Drain()))
      if (code == 3270 || code == 3271) c.push_back(code);
    return c;
  }

  std::unique_ptr<qaltest::ManualClock> clock;
  whole::Owner<ParameterUpdate> job;
  std::unique_ptr<domtest::EventCatcher> events;
  zeltest::LogRecords logs;
  NwFakeCall& call = NwCall();
};

TEST_F(ParamUpdate, ReloadsOnceEveryNodeIsBackAndStartedUp) {
  struct Case {
    const char* what;
    int32_t state;        // start-up state the peers report
    int callResult;
    bool reloads;
    std::vector<int> codes;
    bool pending;         // flag after the run
    bool retries;         // job set again for 15 s
    const char* line;
  };
  const Case cases[] = {
      {"ready", 3, 0, true, {3271}, false, false, "Done re-loading parameters"},
      {"incomplete", 0, 0, false, {}, true, true, "Node(s) startup incomplete ; will retry .."},
      {"unsuccessful", 1, 0, false, {3270}, false, false,
       "Node(s) startup unsuccessful ; skipping param re-load!"},
      {"reload failed", 3, 4, true, {3270}, true, false, "Done re-loading parameters failed!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
    NwPeer a("10.9.8.7");
    NwPeer b("10.9.8.8");
    a.Startup(3);
    b.Startup(c.state);
    ASSERT_TRUE(a.Seen() && b.Seen());
    qaltest::DrainWorkers();
    call.lines.clear();
    call.result = c.callResult;
    NwEvent(b.Path(), 2);
    EXPECT_TRUE(job->Pending());
    EXPECT_FALSE(job->Armed());
    NwEvent(b.Path(), 1);
    EXPECT_TRUE(DueIn(ParameterUpdate::kDelayMs));
    RunAt(ParameterUpdate::kDelayMs - 1);
    EXPECT_TRUE(DueIn(1));
    RunAt(1);
    EXPECT_EQ(call.lines, c.reloads ? std::vector<std::string>{"!call param check"}
                                    : std::vector<std::string>{});
    EXPECT_EQ(Codes(), c.codes);
    EXPECT_EQ(job->Pending(), c.pending);
    EXPECT_EQ(DueIn(ParameterUpdate::kDelayMs), c.retries);
    EXPECT_TRUE(logs.WaitFor("ParameterUpdate", c.line));
    if (c.retries) {
      // The node completes: the next try reloads.
      b.Startup(3);
      RunAt(ParameterUpdate::kDelayMs);
      EXPECT_EQ(call.lines.size(), 1u);
      EXPECT_EQ(Codes(), std::vector<int>{3271});
    }
    job->Cancel();
    TearDown();
    }
    SetUp();
  }
}

TEST_F(ParamUpdate, AnotherEventKeepsAPendingReload) {
  NwPeer a("10.9.8.7");
  NwPeer b("10.9.8.8");
  a.Startup(3);
  b.Startup(3);
  ASSERT_TRUE(a.Seen() && b.Seen());
  qaltest::DrainWorkers();
  NwEvent(a.Path(), 2);
  NwEvent(a.Path(), 1);
  ASSERT_TRUE(DueIn(ParameterUpdate::kDelayMs));
  linuxHlpClockAdvanceMs(5000);
  // Some other node's event 5 s later: the reload stays pending, 15 s on.
  NwEvent(QalPath(7, b.Path().Bytes()), 0);
  EXPECT_TRUE(DueIn(ParameterUpdate::kDelayMs));
  NwEvent(QalPath(7, b.Path().Bytes()), 3);
  EXPECT_TRUE(DueIn(ParameterUpdate::kDelayMs));
  RunAt(ParameterUpdate::kDelayMs);
  EXPECT_EQ(call.lines, std::vector<std::string>{"!call param check"});
  EXPECT_FALSE(job->Pending());
  // Nothing pending: events arm nothing.
  NwEvent(b.Path(), 1);
  EXPECT_FALSE(job->Armed());
}

}  // namespace
