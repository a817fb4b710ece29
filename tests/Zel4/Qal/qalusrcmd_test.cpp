// The "qal" shell command: on this node (path 0, run in place) with module
// records, a start-up log, the reset and the clock test; on a node behind a
// fake connection whose replies are given byte by byte (lists of modules,
// pools, ports, connections and their load, clients, the start-up log);
// unreadable replies, a node that does not answer, bad paths and options.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OS/platform/platform.h"
#include "OS/rtc.h"
#include "OS/threads.h"
#include "Zel4/Qal/qalbasemgr.h"
#include "Zel4/Qal/qalclntmgr.h"
#include "Zel4/Qal/qalsrvmgr.h"
#include "Zel4/Qal/qalusrcmd.h"
#include "lib/core/sys/moduleinfo.h"
#include "sysutil/USERCMD/reset.h"
#include "tests/Zel4/Qal/qal_fakes.h"
#include "tests/support/memstream.h"
#include "tests/support/shell_line.h"
#include "OS/locks.h"

namespace {

using qaltest::Bytes;
using qaltest::FakeConnection;
using zeltest::ExpectShellCases;
using zeltest::ShellCase;

// Reply values as the encoder writes them (without the header byte).
Bytes Vals(const char* format, ...) {
  // The encoder's buffer starts with a header byte, so copying from Buffer()+1 keeps only the
  // values; Rq and PeerNode::Answer then put their own header bytes in front of them.
  QalDataBuf<QalData::SmallSize> m(0);
  va_list ap;
  va_start(ap, format);
  m.vappend(format, ap);
  va_end(ap);
  // If the encoder marks the buffer invalid, the test fails here, but the bytes it holds are still
  // returned.
  EXPECT_TRUE(m.IsValid());
  return Bytes(m.Buffer() + 1, m.Buffer() + m.Length());
}

// a is taken by value so the caller's vector stays unchanged and the joined copy can be returned
// directly.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Request bytes behind the header: command 255..257 and its arguments.
Bytes Rq(unsigned cmd, Bytes args) { return Cat({0xFF, static_cast<uint8_t>(cmd - 255)}, args); }

// A node behind a fake connection: answers each request (the bytes behind
// its header) with the values given for it, or an error reply; a request
// it does not know gets "cmd not found".
class PeerNode {
 public:
  // Each request that reaches the fake connection is routed to Answer. The lock and both maps are
  // declared before conn, so they are built before it and destroyed after it.
  PeerNode() : conn("10.9.8.7", [this](const Bytes& rq) { return Answer(rq); }) {}

  // Setting an answer removes any error stored for the same request, so the last call wins.
  // LoadOfBothEndsOfAConnection relies on this to switch one request between answering and
  // failing.
  void On(const Bytes& request, const Bytes& values) {
    std::lock_guard<Mutex> g(lock);
    answers[request] = values;
    errors.erase(request);
  }
  // This mirrors On: an error replaces a stored answer for the same bytes.
  void Fails(const Bytes& request, uint8_t code) {
    std::lock_guard<Mutex> g(lock);
    errors[request] = code;
    answers.erase(request);
  }
  // The path text of this node for the shell.
  std::string Path() const { return std::string(1, static_cast<char>('0' + conn.Index())); }
  // "qal <path> rest".
  std::string Line(const char* rest) const { return "qal " + Path() + " " + rest; }

 private:
  // rq[0] is the header. The map key is everything after it, which is the form Rq builds: Rq(255,
  // {0}) gives the key {0xFF, 0x00, 0x00}. A reply echoes the header; an error reply sets bit 0x80
  // in it and adds one code byte.
  Bytes Answer(const Bytes& rq) {
    // A request that asks for no reply gets nothing back. This is how the reset requests to a peer
    // are sent.
    if ((rq[0] & QAL_HDR_NOREPLY) != 0) return {};
    Bytes const key(rq.begin() + 1, rq.end());
    std::lock_guard<Mutex> g(lock);
    // Errors are looked up before answers. On and Fails keep the two maps disjoint, so at most one
    // of them can match.
    if (auto e = errors.find(key); e != errors.end())
      return {static_cast<uint8_t>(rq[0] | 0x80), e->second};
    auto a = answers.find(key);
    // An unknown request gets error code 2. The shell shows this code as cmd not found, as the
    // client failure in the load test expects.
    if (a == answers.end()) return {static_cast<uint8_t>(rq[0] | 0x80), 2};
    return Cat({rq[0]}, a->second);
  }

  // On and Fails run on the test thread while Answer runs from the connection's callback, so both
  // maps are touched only under this lock.
  Mutex lock;
  std::map<Bytes, Bytes> answers;
  std::map<Bytes, uint8_t> errors;

 public:
  FakeConnection conn;
};

// Runs rows whose lines are built at run time.
struct Row {
  std::string line;
  int code;
  std::string text;
};
void ExpectRows(const std::vector<Row>& rows) {
  std::vector<ShellCase> cases;
  // c_str() points into rows, which outlives cases because cases is used only inside this call.
  for (const Row& r : rows) cases.push_back({r.line.c_str(), r.code, r.text});
  ExpectShellCases(cases);
}

class QalShell : public ::testing::Test {
 protected:
  // This runs once for the whole suite. TZ is set before anything formats a time, so log stamps
  // come out in UTC.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);   // this process's local time only
    tzset();
    QalUsrCmdInit();
    QalSrvrManager::Install();
    QalSrvrManager::RegisterModules("QdBoard", 0x0203, "QdBsp", 0x0105);
    QalSrvrManager::InitStartupLog();
    QalSrvrManager::SetStartupComplete(true);
  }
  // These hooks capture per-test state, so they are cleared after every test to keep one test's
  // list or reset callback out of the next.
  void TearDown() override {
    QalSrvrManager::SetServerList(nullptr);
    QalSrvrManager::SetResetNodeChildren(nullptr);
  }
};

// ---------------------------------------------------------------- this node

TEST_F(QalShell, ThisNodeAnswersInPlace) {
  ModuleInfo const maker("QdMaker", 5, 65535, 65535, 65535, 65535);
  ModuleInfo const odd("QdOdd", 9, 1, 2, 3, 4);
  // Each triple is a state byte, a port and an address. As the expected lines show, 3 prints as an
  // online server, 1 as an online client and 2 as an offline server.
  QalSrvrManager::SetServerList([](QalData& r) {
    r.append("bssbssbss", 3u, "lan1", "10.0.0.2", 1u, "lan1", "10.0.0.1", 2u, "lan2", "0.0.0.0");
  });
  static ShellCase const cases[] = {
      {"qal 0 ver", 0,
       "???      : QdOdd - v1.2.3.4\n"
       "Vendor   : QdMaker\n"
       "Library  : QdBsp - v1.5.0.0\n"
       "HardWare : QdBoard - v2.3.0.0\n"
       "AppName  : ZEL - v4.60.0.5\n"},
      {"qal 0 boot", 0, "server startup complete : true\nserver startup success  : true\n"},
      {"qal 0 BoOt", 0, "server startup complete : true\nserver startup success  : true\n"},
      {"qal 0 clients", 0,
       "server {lan1/10.0.0.2} -> online\n"
       "client {lan1/10.0.0.1} -> online\n"
       "server {lan2/0.0.0.0} -> offline\n"},
      // Command 256 is not on this node.
      {"qal 0 port", 4, " ** cmd not found\n"},
      {"qal 0 who", 4, " ** cmd not found\n"},
      {"qal 0 conn", 4, " ** cmd not found\n"},
      {"qal 0 load", 4, " ** cmd not found\n"},
      {"qal 0 conn lan1 10.0.0.5", 4, "id returned : 255\n ** FAILED\n"},
      {"qal 0 drop 3", 4, " ** cmd not found\n"},
      // An id is taken as typed: no wrapping of 259 to 3.
      {"qal 0 drop 259", 4, "'259' is out of range (0 to 254)\n ** invalid server id\n"},
      {"qal 0 drop 255", 4, "'255' is out of range (0 to 254)\n ** invalid server id\n"},
      {"qal 0 drop -1", 4, "'-1' is out of range (0 to 254)\n ** invalid server id\n"},
      {"qal 0 drop 3x", 4, "'3x' is not a whole number\n ** invalid server id\n"},
      {"qal 0 drop", 4, " ** invalid server id\n"},
  };
  // The exit code is 0 on success, 2 for a usage line and 4 for a failure marked with " ** ".
  ExpectShellCases(cases);
}

TEST_F(QalShell, BadPathsAndOptions) {
  static ShellCase const cases[] = {
      {"qal", 2, "Usage: qal <node_path> <ver | port | who | conn | boot | load | free | reset | log>\n"},
      {"qal 0", 2, "Usage: qal <node_path> <ver | port | who | conn | boot | load | free | reset | log>\n"},
      {"qal 0 bogus", 4, " ** option not recognized\n"},
      {"qal 0 verx", 4, " ** option not recognized\n"},
      {"qal ver", 4, " ** invalid node path\n"},
      {"qal x boot", 4, " ** invalid node path\n"},
      {"qal 01 boot", 4, " ** invalid node path\n"},
      {"qal 10 boot", 4, " ** invalid node path\n"},
      {"qal 12345678 boot", 4, " ** invalid node path\n"},
      {"qal P boot", 4, " ** invalid node path\n"},   // index 32
      // No connection 9: nothing to ask.
      {"qal 9 ver", 4, " ** server not found\n"},
      {"qal 9 boot", 4, "server startup complete : false\nserver startup success  : false\n ** FAILED\n"},
  };
  // For boot, both status lines are still printed, as false, before FAILED when the call cannot be
  // made.
  ExpectShellCases(cases);
}

TEST_F(QalShell, FreeListsThisNodesPools) {
  // The usage callback gives size 7 and used 3, and the item size 24 is passed to the constructor.
  // Together they make the expected line below.
  FreeListDiag const pool("qd/pool", 24, [](const void*) { return usage{7, 3}; });
  zeltest::MemOut out;
  EXPECT_EQ(zeltest::RunLine("qal 0 free", nullptr, out.get()), 0);
  // Among the pools of the process (some are made by the first call).
  std::string const text = "\n" + out.Text();
  EXPECT_NE(text.find("\nqd/pool - size:7 / used:3 - items are 24 bytes\n"), std::string::npos) << text;
}

// The start-up log is shared by the whole process and may already hold entries, so only the first
// line and the last three lines are checked.
TEST_F(QalShell, StartupLogOfThisNode) {
  StartupLogBuffer* log = QalSrvrManager::StartupLog();
  ASSERT_NE(log, nullptr);
  // Entries added after the log stops accepting would not appear, so the test is skipped instead
  // of failing.
  if (!log->Accepting()) GTEST_SKIP() << "start-up log already full";
  // Nanoseconds are cut down to milliseconds, not rounded: 123456789 prints as .123 and 5000000 as
  // .005.
  log->Show(timespec{1700000000, 123456789}, Log::Error, "qdsrc", "qd error");
  log->Show(timespec{1700000001, 5000000}, Log::Warning, "qdsrc", "qd warning");
  uint32_t const now = linuxHlpClockMs();
  TagVaList args[2];
  // Tag 'd' prints the integer -3 and tag 's' prints the text, giving {arg0:-3}{arg1:qdarg}.
  args[0].tag = 'd', args[0].value.d = -3;
  args[1].tag = 's', args[1].value.s = "qdarg";
  // Unit 1001 and code 7 appear in the line as {unit:1001} and {code:7}, and the 2 is the number
  // of arguments read from args.
  log->Notify(now, 1001, Elog::error, 7, 2, args);
  // The expected stamp is built the way the log shows it. The millisecond clock value is turned
  // into real time and then formatted with gmtime_r, which matches local time because TZ is UTC.
  timespec const at = RealTimeClock::TsFromLocal(now);
  time_t const sec = at.tv_sec;
  tm local{};
  gmtime_r(&sec, &local);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%y-%m-%d %H:%M:%S", &local);
  char ms[8];
  snprintf(ms, sizeof ms, ".%03d", static_cast<int>(at.tv_nsec / 1000000));

  zeltest::MemOut out;
  EXPECT_EQ(zeltest::RunLine("qal 0 log", nullptr, out.get()), 0);
  std::string const text = out.Text();
  // The count is read after the run, so it includes every entry the log holds, not just the three
  // added here.
  std::string const head = "Total number of messages: " + std::to_string(log->Count()) + "\n";
  std::string const tail = "23-11-14 22:13:20.123: log -> (e) qdsrc : qd error\n"
                           "23-11-14 22:13:21.005: log -> (w) qdsrc : qd warning\n" +
                           std::string(stamp) + ms +
                           ": elog -> {unit:1001}{error}{code:7}{arg0:-3}{arg1:qdarg}\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

TEST_F(QalShell, ResetOfThisNodeAndOfAPeer) {
  BspResetEnable();
  // The reset hook is a lambda without captures, so it can reach the vector only as a static. The
  // vector is cleared so that a repeated run starts empty.
  static std::vector<int> children;
  children.clear();
  QalSrvrManager::SetResetNodeChildren([](const QalPath& p, int flag) -> qal_err {
    // The path and flag are packed into one number: path {0} with flag 1 gives 0*10+1 = 1.
    children.push_back(p[0] * 10 + flag);
    return nullptr;
  });
  // A reboot is counted by searching the recorded platform calls for the word reboot.
  auto reboots = [] {
    std::vector<std::string> r = zelplat::Recorded();
    return std::count_if(r.begin(), r.end(),
                         [](const std::string& s) { return s.find("reboot") != std::string::npos; });
  };
  zelplat::ClearRecorded();
  // A plain reset reboots this node once and never calls the children hook.
  ExpectShellCases(std::vector<ShellCase>{{"qal 0 reset", 0, ""}});
  EXPECT_EQ(reboots(), 1);
  EXPECT_TRUE(children.empty());
  ExpectShellCases(std::vector<ShellCase>{{"qal 0 reset all", 0, ""}});
  EXPECT_EQ(reboots(), 2);
  EXPECT_EQ(children, std::vector<int>{1});   // path {0}, flag 1

  // A peer is sent the request without waiting for a reply.
  PeerNode peer;
  // After their header byte, the two requests are Rq(257, {2, 8}) and Rq(257, {2, 9}). The reboot
  // count stays at 2, so resetting a peer never reboots this node.
  ExpectRows({{peer.Line("reset"), 0, ""}, {peer.Line("reset children"), 0, ""}});
  EXPECT_EQ(peer.conn.Requests(),
            (std::vector<Bytes>{{0x80, 0xFF, 0x02, 0x02, 0x08}, {0x80, 0xFF, 0x02, 0x02, 0x09}}));
  EXPECT_EQ(reboots(), 2);
}

// The clock test writes only the simulated board's clock offset.
TEST_F(QalShell, RtcSetsTheOsClockAndTheState) {
  timespec host0{};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &host0), 0);
  // Restore saves the clock state on entry. When the test ends, even through a failed ASSERT, it
  // sets the OS clock back from the host and restores the saved state.
  struct Restore {
    int state = RealTimeClock::State();
    ~Restore() {
      timespec host{};
      clock_gettime(CLOCK_REALTIME, &host);
      RealTimeClock::OsSet(host);
      RealTimeClock::SetState(state);
    }
  } restore;

  // The command exits with 4 and names the resulting state. The checks below read the clock and
  // the state back.
  ExpectShellCases(std::vector<ShellCase>{{"qal 0 rtc", 4, " ** Undefined\n"}});
  timespec os{};
  ASSERT_EQ(RealTimeClock::OsGet(os), 0);
  // Without set, the board clock is left near zero and the state becomes 255.
  EXPECT_LT(os.tv_sec, 60);
  EXPECT_EQ(RealTimeClock::State(), 255);

  // With set, the board clock starts at the fixed time below and the state becomes Master.
  ExpectShellCases(std::vector<ShellCase>{{"qal 0 rtc set", 4, " ** Master\n"}});
  ASSERT_EQ(RealTimeClock::OsGet(os), 0);
  EXPECT_GE(os.tv_sec, 946598400);   // 1999-12-31 00:00:00 UTC
  EXPECT_LT(os.tv_sec, 946598400 + 60);
  EXPECT_EQ(RealTimeClock::State(), RealTimeClock::Master);

  timespec host1{};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &host1), 0);
  EXPECT_GE(host1.tv_sec, host0.tv_sec);   // the host's clock went on
}

TEST_F(QalShell, ExtendedHelp) {
  zeltest::MemOut out;
  // Extended help starts with a usage header. It also lists clients, although the short usage line
  // checked in BadPathsAndOptions does not.
  EXPECT_EQ(UserCmd::PrintHelp(out.get(), "qal"), 0);
  std::string const text = out.Text();
  std::string const first =
      "usage:\nqal <path> ver          - show version info from node specified in <path>\n";
  EXPECT_EQ(text.substr(0, first.size()), first);
  EXPECT_NE(text.find("\nqal <path> clients      - "), std::string::npos);
}

// The family calls on this node: the reply is held (and let go) by the
// result; an error leaves an empty message.
TEST_F(QalShell, FamilyCallsHoldTheirReply) {
  // QalData::Usage reports a count of buffers in use. Comparing it before and after the block
  // shows that every reply held by a QalRes or QalNum in the block, including temporaries and
  // moved-from results, was released.
  uint32_t total = 0, before = 0, after = 0;
  QalData::Usage(total, before);
  {
    QalArg const sub[] = {{.u = 1}};
    // Command 257 with argument 1 is the boot query. Its reply holds the value 3 at offset 1, just
    // after the header byte. On the peer, the value 1 prints as complete false and success true,
    // so 3 means both are true.
    QalRes r = QalCmdBaseT<257>::Execute(QalPath::Myself, "b", sub);
    ASSERT_TRUE(r.valid());
    uint32_t p = 1;
    EXPECT_EQ(r.data().get_int(p), 3);
    // Moving a result hands over its reply and leaves the source invalid, so the reply is released
    // only once.
    QalRes moved = std::move(r);
    EXPECT_FALSE(r.valid());
    EXPECT_TRUE(moved.valid());
    EXPECT_EQ(QalCmdBaseT<257>::ExecuteNum(QalPath::Myself, "b", 1u).as_int(), 3);
    QalNum n;
    // The call with an out-parameter returns an error object whose text() is null on success. The
    // number itself is written into n.
    EXPECT_EQ(QalCmdBaseT<257>::Execute(QalPath::Myself, &n, "b", 1u).text(), nullptr);
    EXPECT_EQ(n.as_int(), 3);
    // Argument 9 names no subcommand. The error carries the text and the data is empty, so a
    // caller reading it finds no stale bytes.
    QalRes const bad = QalCmdBaseT<257>::Execute(QalPath::Myself, "b", 9u);
    EXPECT_STREQ(bad.error().text(), "cmd not found");
    EXPECT_FALSE(bad.valid());
    EXPECT_EQ(bad.data().Length(), 0u);
    EXPECT_EQ(QalCmdBaseT<257>::ExecuteNum(QalPath::Myself, "b", 9u).kind(), QalNum::Invalid);
  }
  QalData::Usage(total, after);
  EXPECT_EQ(after, before);
}

// ---------------------------------------------------------------- a peer

TEST_F(QalShell, PeerListsByteByByte) {
  uint32_t total = 0, before = 0, after = 0;
  // Usage is sampled around the block so that the peer and every decoded reply have been destroyed
  // before the second sample.
  QalData::Usage(total, before);
  {
    PeerNode peer;
    peer.On(Rq(255, {0}), Vals("wwwwbswwwwbswwwwbs", 1u, 2u, 3u, 4u, 0u, "peerapp", 65535u, 65535u,
                               65535u, 65535u, 5u, "peervendor", 7u, 0u, 0u, 1u, 9u, "odd"));
    // Each pool is written as item size, size, used and name, so 24, 10, 3 prints as size:10 /
    // used:3 - items are 24 bytes.
    peer.On(Rq(255, {1}), Vals("wwwswwws", 24u, 10u, 3u, "qal/data", 12u, 0u, 0u, "x"));
    // In these lists the leading byte of each item tells its kind. As the output shows, 0 opens a
    // network and 1 adds a port under it. In the who list, 2 adds a server found on that port and
    // 255 ends the list, while the port list simply runs to the end of the reply.
    Bytes const ports = Vals("bsbssbssbsbss", 0u, "ip", 1u, "eth0", "10.0.0.2", 1u, "eth1", "10.1.0.2",
                             0u, "can", 1u, "can0", "mac5");
    peer.On(Rq(256, {0}), ports);
    peer.On(Rq(256, {1}), Vals("bsbssbsbsbssbsbssb", 0u, "ip", 1u, "eth0", "10.0.0.2", 2u, "10.0.0.1",
                               2u, "10.0.0.9", 1u, "eth1", "10.1.0.2", 0u, "can", 1u, "can0", "mac5",
                               255u));
    // The low bits give the connection id and 0x80 marks it online: 0x81 prints as 1 ... online
    // and 0x02 as 2 ... offline.
    peer.On(Rq(256, {2}), Vals("bssbss", 0x81u, "eth0", "10.0.0.1", 0x02u, "eth1", "10.1.0.1"));
    peer.On(Rq(256, Vals("bss", 3u, "eth0", "10.0.0.5")), Vals("i", 4));
    // Error code 3 turns conn into id returned : 255 with FAILED, and turns drop into server not
    // found.
    peer.Fails(Rq(256, Vals("bss", 3u, "eth0", "10.0.0.6")), 3);
    // An empty reply to drop counts as success and prints nothing.
    peer.On(Rq(256, {4, 2}), {});
    peer.Fails(Rq(256, {4, 7}), 3);
    // The boot value 1 prints as complete false with success true.
    peer.On(Rq(257, {1}), Vals("i", 1));
    peer.On(Rq(257, {5}), Vals("bssbssbssbss", 3u, "eth0", "10.0.0.2", 1u, "eth0", "10.0.0.1", 0u, "eth0",
                               "10.0.0.7", 2u, "can0", "mac5"));
    ExpectRows({
        {peer.Line("ver"), 0,
         "AppName  : peerapp - v1.2.3.4\n"
         "Vendor   : peervendor\n"
         "???      : odd - v7.0.0.1\n"},
        {peer.Line("free"), 0,
         "qal/data - size:10 / used:3 - items are 24 bytes\n"
         "x - size:0 / used:0 - items are 12 bytes\n"},
        {peer.Line("port"), 0,
         "NetworkType : ip\n{\n"
         "   ipPort : eth0 (10.0.0.2)\n   {\n   }\n"
         "   ipPort : eth1 (10.1.0.2)\n   {\n   }\n"
         "}\n"
         "NetworkType : can\n{\n"
         "   canPort : can0 (mac5)\n   {\n   }\n"
         "}\n"},
        {peer.Line("who"), 0,
         "NetworkType : ip\n{\n"
         "   ipPort : eth0 (10.0.0.2)\n   {\n"
         "      QAL-Server found : 10.0.0.1\n"
         "      QAL-Server found : 10.0.0.9\n"
         "   }\n"
         "   ipPort : eth1 (10.1.0.2)\n   {\n   }\n"
         "}\n"
         "NetworkType : can\n{\n"
         "   canPort : can0 (mac5)\n   {\n   }\n"
         "}\n"},
        {peer.Line("conn"), 0,
         "1 : server {eth0/10.0.0.1} -> online\n"
         "2 : server {eth1/10.1.0.1} -> offline\n"},
        {peer.Line("conn eth0 10.0.0.5"), 0, "id returned : 4\n"},
        {peer.Line("conn eth0 10.0.0.6"), 4, "id returned : 255\n ** FAILED\n"},
        {peer.Line("drop 2"), 0, ""},
        {peer.Line("drop 7"), 4, " ** server not found\n"},
        {peer.Line("boot"), 0, "server startup complete : false\nserver startup success  : true\n"},
        {peer.Line("clients"), 0,
         "server {eth0/10.0.0.2} -> online\n"
         "client {eth0/10.0.0.1} -> online\n"
         "client {eth0/10.0.0.7} -> offline\n"
         "server {can0/mac5} -> offline\n"},
    });
  }
  QalData::Usage(total, after);
  EXPECT_EQ(after, before);   // every reply's lock was let go
}

TEST_F(QalShell, LoadOfBothEndsOfAConnection) {
  PeerNode peer;
  peer.On(Rq(256, {2}), Vals("bssbss", 0x81u, "eth0", "10.0.0.1", 0x02u, "eth1", "10.1.0.1"));
  // The client side is Rq(256, {5, 1}), which asks the peer itself about its connection 1.
  Bytes const client = Rq(256, {5, 1});
  // The server side is asked through the peer's connection 1.
  Bytes const server = Cat({1, 0}, Rq(257, {0, 0}));
  // Each row pairs the two ends of the connection. For example, client tx shows the client's own
  // 1200 and the server's 1190, and server tx shows the server's 310 and the client's 300.
  std::string const head = "1 : server {eth0/10.0.0.1} -> online\n\ttx logged by client/server [bytes/sec]\n";
  std::string const other = "\n2 : server {eth1/10.1.0.1} -> offline\n";
  // An end that fails prints 0 in its columns. A note is added at the end: tx log unavailable for
  // code 2 from the server, false returned for code 1, and cmd not found for code 2 from the
  // client.
  struct Case {
    bool clientAnswers;
    int serverError;   // 0: answers, 2: no such command, 1: false
    std::string load;
  } const cases[] = {
      {true, 0, "\tclient tx :    1200/1190\n\tserver tx :     310/300\n\tmulticast :      40/50"},
      {true, 2, "\tclient tx :    1200/0\n\tserver tx :       0/300\n\tmulticast :      40/0 (tx log unavailable)"},
      {true, 1,
       "\tclient tx :    1200/0\n\tserver tx :       0/300\n\tmulticast :      40/0 -> server error : "
       "false returned"},
      {false, 0,
       "\tclient tx :       0/1190\n\tserver tx :     310/0\n\tmulticast :       0/50 -> client error : cmd "
       "not found"},
  };
  // On and Fails replace whatever the previous case stored for the same request, so each case sees
  // only its own replies.
  for (const Case& c : cases) {
    if (c.clientAnswers)
      peer.On(client, Vals("iii", 1200, 300, 40));
    else
      peer.Fails(client, 2);
    if (c.serverError == 0)
      peer.On(server, Vals("iii", 310, 1190, 50));
    else
      peer.Fails(server, static_cast<uint8_t>(c.serverError));
    ExpectRows({{peer.Line("load"), 0, head + c.load + other}});
  }
}

TEST_F(QalShell, PeerStartupLog) {
  PeerNode peer;
  // The reply begins with a count, and the shell prints this count as sent: it shows 7 here
  // although five entries are printed. Control characters in text are escaped, so \r\n prints as
  // \\r\\n and ESC prints as \\x1B.
  Bytes const log = Cat(
      Vals("ubuussbuussbuuiibrbibs", 7u,
           // a text-log error and warning
           0x81u, 1700000000u, 123456789u, "src", "te\r\nxt\x1b[2J", 0x82u, 1700000001u, 5000000u, "", "w",
           // a warning event with a real, an integer and a text
           2u, 1700000002u, 999999999u, 1001, 7, unsigned{'f'}, 1.5, unsigned{'d'}, -3, unsigned{'s'}, "a\nbc"),
      Cat(
          // an event of another kind with six arguments: five are shown
          Vals("buuiibibibibibibi", 4u, 1700000003u, 0u, 1, 2, unsigned{'i'}, 1, unsigned{'i'}, 2,
               unsigned{'i'}, 3, unsigned{'i'}, 4, unsigned{'i'}, 5, unsigned{'i'}, 6),
          // an argument of an unknown tag: nothing behind it can be read
          Vals("buuiibibuuss", 1u, 1700000004u, 0u, 3, 4, unsigned{'q'}, 9u, 0x81u, 1u, 2u, "s", "t")));
  // Event kind 2 prints as warning, 1 as state_change and 4 as ** ? **. Nanoseconds 999999999
  // print as .999, and an unknown argument tag prints ** ? ** and stops the reading.
  peer.On(Rq(257, {4}), log);
  ExpectRows({{peer.Line("log"), 0,
               "Total number of messages: 7\n"
               "23-11-14 22:13:20.123: log -> (e) src : te\\r\\nxt\\x1B[2J\n"
               "23-11-14 22:13:21.005: log -> (w)  : w\n"
               "23-11-14 22:13:22.999: elog -> {unit:1001}{warning}{code:7}{arg0:1.5}{arg1:-3}{arg2:a\\nbc}\n"
               "23-11-14 22:13:23.000: elog -> {unit:1}{** ? **}{code:2}"
               "{arg0:1}{arg1:2}{arg2:3}{arg3:4}{arg4:5}\n"
               "23-11-14 22:13:24.000: elog -> {unit:3}{state_change}{code:4}{arg0:** ? **}\n"}});
}

TEST_F(QalShell, UnreadableRepliesGiveDecodeError) {
  PeerNode peer;
  // The second record is raw bytes rather than an encoded string, so the first record is printed
  // before the decode error.
  peer.On(Rq(255, {0}), Cat(Vals("wwwwbs", 1u, 2u, 3u, 4u, 0u, "ok"), {0, 1, 0, 2, 0, 3, 0, 4, 0, 'n', 'o'}));
  // Item kind 7 is not known, so the ip block is closed and the decode error follows.
  peer.On(Rq(256, {0}), Vals("bsbsbs", 0u, "ip", 7u, "what", 0u, "can"));
  // Here conn prints no entry at all before the error, while clients below prints its first,
  // complete entry.
  peer.On(Rq(256, {2}), Vals("bs", 0x81u, "eth0"));
  peer.On(Rq(257, {5}), Vals("bssbs", 3u, "eth0", "10.0.0.2", 1u, "eth0"));
  // The count is printed, but the first entry lacks its text, so nothing more is shown.
  peer.On(Rq(257, {4}), Vals("ubuus", 2u, 0x81u, 1u, 0u, "src"));
  ExpectRows({
      {peer.Line("ver"), 4, "AppName  : ok - v1.2.3.4\n ** decode error\n"},
      {peer.Line("port"), 4, "NetworkType : ip\n{\n}\n ** decode error\n"},
      {peer.Line("conn"), 4, " ** decode error\n"},
      {peer.Line("clients"), 4, "server {eth0/10.0.0.2} -> online\n ** decode error\n"},
      {peer.Line("log"), 4, "Total number of messages: 2\n ** decode error\n"},
  });
}

// A node that does not answer fails after the reply time-out of the
// calling thread's priority (200 ms above 30).
struct BootCall {
  // code starts at -1 and is set by the shell task, so reading -1 would mean the line never
  // finished.
  std::string line;
  zeltest::MemOut out;
  std::atomic<int> code{-1};
};

// This is the task entry point. It runs the line with the task's own priority, which selects the
// reply time-out.
void* RunBoot(void* p) {
  auto* c = static_cast<BootCall*>(p);
  c->code = zeltest::RunLine(c->line, nullptr, c->out.get());
  return nullptr;
}

TEST_F(QalShell, SilentNodeFailsBootAfterTheTimeOut) {
  FakeConnection silent("10.9.9.9");
  BootCall call;
  call.line = "qal " + std::string(1, static_cast<char>('0' + silent.Index())) + " boot";
  // The line runs on its own task, created with 35, which the note above places above 30. The test
  // thread only waits for the task to finish.
  pthread_t t = linuxHlpTaskCreate("qal-shell", &RunBoot, &call, 0, 35);
  linuxHlpTaskWait(t);
  EXPECT_EQ(call.code.load(), 4);
  EXPECT_EQ(call.out.Text(), "server startup complete : false\nserver startup success  : false\n ** FAILED\n");
  // Exactly one request was sent, so the time-out is not followed by a retry.
  EXPECT_EQ(silent.Requests().size(), 1u);
}

}  // namespace
