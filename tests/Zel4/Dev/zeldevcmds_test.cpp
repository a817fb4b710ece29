// The device sub-commands of "zel" (ws, wp, stat, sr, why) run through the
// shell against small devices made here, and the change records they leave
// in the text log.
#include "Zel4/Dev/zeldevcmds.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/platform/platform.h"
#include "OS/threads.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "Zel4/Dev/zeloutput.h"
#include "Zel4/Sup/linearcurve.h"
#include "Zel4/Sup/linkcfg.h"
#include "lib/core/cfg/cfgdomain.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/log_records.h"
#include "tests/support/memstream.h"
#include "tests/support/shell_line.h"
#include "tests/Zel4/DevTables/listed.h"

namespace {

using zeltest::ExpectShellCases;
using zeltest::RunLine;
using zeltest::ShellCase;

// "sr" ends each device line by clearing the rest of the terminal line,
// which is written to terminals only.
const std::string kEol = "\n";

void MakeCommands() {
  SignalCmdInit();
  ParamCmdInit();
  StatusCmdInit();
  ShowTreeCmdInit();
  WhyCmdInit();
}

// An output with the real write path: set point in [0, 100] bar, readable
// signals 1 (Enable), 3 (SetPoint) and 7 (Actual, not writable); parameters
// 1 MinVal and 2 MaxVal (readable, not settable), 6 readable without
// limits, 7 "Gain" in [0, 10] bar and 8 "GainLimit" in [0, 5].
class Pump : public ZelInOutDevice {
 public:
  explicit Pump(const char* name) : ZelInOutDevice(dstr(name), false, 7, 8) { SetRange(0.0, 100.0); }
  int SignalUnit(int sig) const override { return sig == 3 || sig == 7 ? kUnitBar : ZelInOutDevice::SignalUnit(sig); }
  bool Read(int sig, double* v) const override {
    if (sig == 3 || sig == 7) {
      *v = value;
      return true;
    }
    return ZelInOutDevice::Read(sig, v);
  }
  void DirectWrite(double v) override { value = v; }
  void TrigSet(double v, uint32_t time) override {
    times.push_back(time);
    ZelInOutDevice::TrigSet(v, time);
  }
  const char* ParamName(int par) const override {
    return par == 7 ? "Gain" : par == 8 ? "GainLimit" : ZelInOutDevice::ParamName(par);
  }
  int ParamUnit(int par) const override { return par == 7 ? kUnitBar : ZelInOutDevice::ParamUnit(par); }
  bool GetParam(int par, double* v) const override {
    if (par >= 6 && par <= 8) {
      *v = params[par];
      return true;
    }
    return ZelInOutDevice::GetParam(par, v);
  }
  bool DefParam(int par, double* def, double* min, double* max) const override {
    if (par != 7 && par != 8) return ZelInOutDevice::DefParam(par, def, min, max);
    *def = 1.0;
    *min = 0.0;
    *max = par == 7 ? 10.0 : 5.0;
    return true;
  }
  bool SetParam(int par, double v) override {
    if (refuse) return false;
    params[par] = v;
    return true;
  }

  double value = 2.5;
  std::vector<uint32_t> times;
  double params[9] = {0, 0, 0, 0, 0, 0, 0, 1.0, 2.0};
  bool refuse = false;
};

// A device whose status, enable, signal names and connections a test sets.
class Node : public ZelDevice {
 public:
  struct Conn {
    const char* name;
    ZelDevice* dev;
    int sig;
  };
  explicit Node(const char* name) : ZelDevice(dstr(name), false, 8, 2) {}

  uint32_t Status() const override { return status; }
  int SignalUnit(int sig) const override { return sig == 3 || sig == 4 ? kUnitBar : ZelDevice::SignalUnit(sig); }
  const char* SignalName(int sig) const override {
    auto it = names.find(sig);
    return it != names.end() ? it->second.c_str() : ZelDevice::SignalName(sig);
  }
  bool Read(int sig, double* v) const override {
    switch (sig) {
      case 1: *v = enable; return true;
      case 2: *v = 1.0; return readsConnect;
      case 3: *v = value; return true;
      case 4: *v = level; return true;
      default: return false;
    }
  }
  ZelDevice* GetConnection(int conn, const char** name, int* sig) override {
    if (conn == 1 && output) {
      if (name != nullptr) *name = "Owner";
      if (sig != nullptr) *sig = 0;
      return owner;
    }
    if (conn >= 2 && conn - 2 < static_cast<int>(conns.size())) {
      const Conn& c = conns[conn - 2];
      if (name != nullptr) *name = c.name;
      if (sig != nullptr) *sig = c.sig;
      return c.dev;
    }
    return ZelDevice::GetConnection(conn, name, sig);
  }

  uint32_t status = 0;
  double enable = 1.0;
  double value = 2.5;
  double level = 3.0;
  bool readsConnect = true;
  bool output = false;
  ZelDevice* owner = nullptr;
  std::vector<Conn> conns;
  std::map<int, std::string> names;
};

// Runs a line through "zel" itself (not through the shell, which sends the
// output of a "!" line to /dev/null), so that what the sub-command writes
// in its quiet form is seen.
int RunZel(const std::string& line, FILE* out) {
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  TokenList words(buf.data());
  return UserCmd::Find("zel")->Execute(words, nullptr, out);
}

class ZelDevCmds : public ::testing::Test {
 protected:
  void SetUp() override { MakeCommands(); }
  devtables::Listed<Pump> pump{"tv-pump"};

  static std::string PumpSignals(const char* setPoint) {
    return std::string("tv-pump signals:\n") + "      Status : 0x00000000\n" +
           "   1) Enable          : true \n" + "   3) SetPoint        : " + setPoint + " \n" +
           "   7) Actual          : " + setPoint + " \n";
  }
  std::string PumpParams() const {
    char buf[256];
    snprintf(buf, sizeof buf,
             "tv-pump params:\n   1) MinVal      : 0.00 bar\n   2) MaxVal      : 100.00 bar\n"
             "   6) ZeroOutput  : %d\n   7) Gain        : %.2f bar\n   8) GainLimit   : %d\n",
             static_cast<int>(pump.params[6]), pump.params[7], static_cast<int>(pump.params[8]));
    return buf;
  }
};

// ---------------------------------------------------------------- dispatch

TEST_F(ZelDevCmds, DispatchFindsSubCommandByEitherWordIgnoringCase) {
  const ShellCase cases[] = {
      {"zel nosuch", 1, "command not found\n"},
      {"zel tv-pump nosuch", 1, "command not found\n"},
      {"zel tv-none ws", 4, ""},            // no such device: nothing written
      {"zel tv-none ws 3 7", 4, ""},
      {"zel tv-pump WS", 0, PumpSignals("2.50 bar")},
      {"zel ws tv-pump", 4, ""},            // "ws" taken as the device name
  };
  ExpectShellCases(cases);
  EXPECT_TRUE(pump.times.empty());

  zeltest::MemOut out;
  EXPECT_EQ(RunLine("zel", nullptr, out.get()), 0);
  std::string help = out.Text();
  EXPECT_EQ(help.rfind("zel usage:\n", 0), 0u) << help;
  for (const char* usage : {"   zel <name> ws [<signal> <value>] - write signal\n",
                            "   zel <name> wp [<param> <value>] - write parameter\n",
                            "   zel <name> stat - explain status fields\n", "   zel <name> sr - show resource tree\n",
                            "   zel <name> why - generate problem description\n"})
    EXPECT_NE(help.find(usage), std::string::npos) << usage;
}

// ---------------------------------------------------------------- ws

TEST_F(ZelDevCmds, WsWritesByNumberOrNameAndReportsRefusals) {
  const ShellCase cases[] = {
      {"zel tv-pump ws", 0, PumpSignals("2.50 bar")},
      // A signal without a value: a parameter is missing (2), and said so.
      {"zel tv-pump ws setpoint", 2, "missing value\n" + PumpSignals("2.50 bar")},
      {"zel tv-pump ws setpoint 4", 0, PumpSignals("4.00 bar")},
      {"zel tv-pump ws 3 5.5", 0, PumpSignals("5.50 bar")},
      // Clamped by the write path, and said so.
      {"zel tv-pump ws 3 150", 0, "signal 'SetPoint' clamped to 100.00 bar\n" + PumpSignals("100.00 bar")},
      // A value the range would turn into 0 is refused and changes nothing.
      {"zel tv-pump ws 3 -3", 4, "signal 'SetPoint' could not be set\n" + PumpSignals("100.00 bar")},
      {"zel tv-pump ws nope 1", 4, "signal 'nope' not found\n" + PumpSignals("100.00 bar")},
      {"zel tv-pump ws 5 1", 4, "signal no. 5 does not exist\n" + PumpSignals("100.00 bar")},
      {"zel tv-pump ws actual 1", 4, "signal 'Actual' could not be set\n" + PumpSignals("100.00 bar")},
  };
  ExpectShellCases(cases);
  EXPECT_EQ(pump.times.size(), 3u);
}

// A device that refuses a write and says why: the shell shows its reason.
TEST_F(ZelDevCmds, WsNamesTheReasonADeviceGivesForARefusal) {
  struct Locked : Node {
    using Node::Node;
    bool Write(int, double, uint32_t) override {
      ZelClampNote::RecordRefusal(this, "held by its owner");
      return false;
    }
  };
  devtables::Listed<Locked> locked{"tv-locked"};
  locked.names[3] = "Level";
  zeltest::MemOut out;
  EXPECT_EQ(RunLine("zel tv-locked ws Level 1", nullptr, out.get()), 4);
  EXPECT_EQ(out.Text().rfind("signal 'Level' could not be set: held by its owner\n", 0), 0u) << out.Text();
  // A refusal without a reason: the plain message.
  zeltest::MemOut plain;
  EXPECT_EQ(RunLine("zel tv-pump ws 3 -3", nullptr, plain.get()), 4);
  EXPECT_EQ(plain.Text().rfind("signal 'SetPoint' could not be set\n", 0), 0u) << plain.Text();
}

// A value or a delay that is not a number of the signal's kind as typed is
// refused with a message naming the word, and nothing is written. SetPoint
// (bar) takes a real number, Enable (true/false) and the delay a whole one.
TEST_F(ZelDevCmds, WsRefusesValuesAndDelaysNotTakenAsTyped) {
  const std::string list = PumpSignals("2.50 bar");
  const ShellCase cases[] = {
      {"zel tv-pump ws SetPoint abc 0", 4, "'abc' is not a number\n" + list},
      {"zel tv-pump ws SetPoint 3,5 0", 4, "'3,5' is not a number\n" + list},
      {"zel tv-pump ws 3 4bar", 4, "'4bar' is not a number\n" + list},
      {"zel tv-pump ws 3 inf", 4, "'inf' is not a number\n" + list},
      {"zel tv-pump ws 3 nan", 4, "'nan' is not a number\n" + list},
      {"zel tv-pump ws 3 1e999", 4, "'1e999' is out of range\n" + list},
      {"zel tv-pump ws 3 4 soon", 4, "'soon' is not a whole number\n" + list},
      {"zel tv-pump ws 3 4 2.5", 4, "'2.5' is not a whole number\n" + list},
      {"zel tv-pump ws 3 4 -2147483648", 4, "'-2147483648' is out of range (-2147483647 to 2147483647)\n" + list},
      {"zel tv-pump ws 3 4 2147483648", 4, "'2147483648' is out of range (-2147483647 to 2147483647)\n" + list},
      {"zel tv-pump ws enable 0.5", 4, "'0.5' is not a whole number\n" + list},
      {"zel tv-pump ws 3x 4", 4, "signal '3x' not found\n" + list},
  };
  ExpectShellCases(cases);
  EXPECT_TRUE(pump.times.empty());
  EXPECT_EQ(pump.value, 2.5);

  // Numbers in the other notations are taken: hexadecimal, exponent, sign.
  const ShellCase taken[] = {
      {"zel tv-pump ws 0x3 1.5e1 0x10", 0, PumpSignals("15.00 bar")},
      {"zel tv-pump ws 3 +.5 010", 0, PumpSignals("0.50 bar")},
      {"zel tv-pump ws 3 0.75 -5", 0, PumpSignals("0.75 bar")},   // timed in the past
  };
  ExpectShellCases(taken);
  ASSERT_EQ(pump.times.size(), 3u);
}

// A time word in the past times the write now, however far back: a time
// taken as it was would read as ahead once 2^31 ms behind the clock.
TEST_F(ZelDevCmds, WsTimesTheWriteAtNowPlusTheTimeWord) {
  linuxHlpClockManual(true, 5'000'000'000);
  struct Case {
    const char* line;
    uint32_t delay;   // the write's time from now
  };
  const Case cases[] = {{"zel tv-pump ws 3 4", 1000},
                        {"zel tv-pump ws 3 4 0", 0},
                        {"zel tv-pump ws 3 4 250", 250},
                        {"zel tv-pump ws 3 4 -1", 0},
                        {"zel tv-pump ws 3 4 -1073741824", 0},
                        {"zel tv-pump ws 3 4 -2147483646", 0},
                        {"zel tv-pump ws 3 4 -2147483647", 0},
                        {"zel tv-pump ws 3 4 1073741824", 1073741824},
                        {"zel tv-pump ws 3 4 2147483647", 2147483647}};
  for (const Case& c : cases) {
    pump.times.clear();
    zeltest::MemOut out;
    EXPECT_EQ(RunLine(c.line, nullptr, out.get()), 0) << c.line;
    ASSERT_EQ(pump.times.size(), 1u) << c.line;
    EXPECT_EQ(pump.times[0], linuxHlpClockMs() + c.delay) << c.line;
  }
  linuxHlpClockManual(false);
}

// A write due now is on when "ws" lists the device, also when the job
// thread comes to it only after the shell has armed its own wait (a job
// that holds the thread of the trigger jobs meanwhile makes both due at
// once) and the output takes its time.
TEST(ZelDevCmdsDue, WsListsAWriteDueNowThatTheJobThreadRunsLate) {
  MakeCommands();
  struct Hold : AlarmJob {
    Hold() : AlarmJob(AlarmJobPriHi, "tv-hold") {}
    ~Hold() override { Cancel(0); }
    void StartJob() override {
      started.Signal();
      go.Wait(5000);
    }
    Semaphore started{0, 1};
    Semaphore go{0, 1};
  };
  // A timed output: the value is on once its trigger job has run.
  struct Timed : ZelTrigDevice {
    Timed() : ZelTrigDevice(dstr("tv-timed"), false, 3, 2) { SetRange(0.0, 100.0); }
    int SignalUnit(int sig) const override { return sig == 3 ? kUnitBar : ZelTrigDevice::SignalUnit(sig); }
    bool Read(int sig, double* v) const override {
      if (sig != 3) return ZelTrigDevice::Read(sig, v);
      *v = on.load();
      return true;
    }
    // Slow hardware: a listing that does not wait for the job shows the
    // old value.
    void TrigNow(double v) override {
      usleep(20'000);
      on.store(v);
    }
    std::atomic<double> on{0.0};
  };
  devtables::Listed<Timed> timed;
  for (int i = 1; i <= 10; ++i) {
    Hold hold;
    hold.Set(linuxHlpClockMs());
    ASSERT_TRUE(hold.started.Wait(5000));
    std::thread release([&hold] {
      usleep(30'000);
      hold.go.Signal();
    });
    char line[64], shown[64];
    snprintf(line, sizeof line, "zel tv-timed ws 3 %d 0", i);
    snprintf(shown, sizeof shown, "   3) SetPoint        : %d.00 bar \n", i);
    zeltest::MemOut out;
    EXPECT_EQ(RunLine(line, nullptr, out.get()), 0) << line;
    release.join();
    EXPECT_NE(out.Text().find(shown), std::string::npos) << out.Text();
  }
}

// ---------------------------------------------------------------- wp

TEST_F(ZelDevCmds, WpSetsWithinLimitsByNumberOrNamePrefix) {
  struct Case {
    const char* line;
    int code;
    const char* message;  // before the list
    int par;
    double value;         // of par afterwards
  };
  const Case cases[] = {
      {"zel tv-pump wp", 0, "", 7, 1.0},
      {"zel tv-pump wp gain 10", 0, "", 7, 10.0},          // first name beginning with it; the maximum
      {"zel tv-pump wp GAINL 5", 0, "", 8, 5.0},
      {"zel tv-pump wp 8 0", 0, "", 8, 0.0},               // the minimum
      {"zel pump wp 7 3", 0, "", 7, 3.0},                  // found by the end of the name
      {"zel tv-pump wp gain 10.5", 4,
       "param 'Gain'- value out of range\nminimum: 0.00 bar\nmaximum: 10.00 bar\n\n", 7, 3.0},
      {"zel tv-pump wp 8 -1", 4, "param 'GainLimit'- value out of range\nminimum: 0\nmaximum: 5\n\n", 8, 0.0},
      {"zel tv-pump wp nope 1", 4, "param 'nope' not found\n", 7, 3.0},
      {"zel tv-pump wp 4 1", 4, "param no. 4 does not exist\n\n", 7, 3.0},
      {"zel tv-pump wp maxv 3", 4, "param 'MaxVal' is not settable\n\n", 7, 3.0},
      {"zel tv-pump wp zero 0", 4, "param 'ZeroOutput' is not settable\n\n", 7, 3.0},
  };
  for (const Case& c : cases) {
    zeltest::MemOut out;
    EXPECT_EQ(RunLine(c.line, nullptr, out.get()), c.code) << c.line;
    EXPECT_EQ(pump.params[c.par], c.value) << c.line;
    EXPECT_EQ(out.Text(), c.message + PumpParams()) << c.line;
  }
  pump.refuse = true;
  const ShellCase refused[] = {{"zel tv-pump wp gain 2", 4, "error setting param 'Gain'\n" + PumpParams()}};
  ExpectShellCases(refused);
}

// "wp" with a value that is not a number of the parameter's kind: refused
// naming the word, the parameter keeps its value. Gain (bar) is real,
// GainLimit (a count) whole.
TEST_F(ZelDevCmds, WpRefusesValuesNotTakenAsTyped) {
  struct Case {
    const char* line;
    const char* message;
  };
  const Case cases[] = {
      {"zel tv-pump wp Gain abc", "'abc' is not a number\n"},
      {"zel tv-pump wp Gain 3,5", "'3,5' is not a number\n"},
      {"zel tv-pump wp Gain 0x", "'0x' is not a number\n"},
      {"zel tv-pump wp GainLimit 2.5", "'2.5' is not a whole number\n"},
      {"zel tv-pump wp 8 08", "'08' is not a whole number\n"},
      {"zel tv-pump wp 7x 1", "param '7x' not found\n"},
  };
  for (const Case& c : cases) {
    zeltest::MemOut out;
    EXPECT_EQ(RunLine(c.line, nullptr, out.get()), 4) << c.line;
    EXPECT_EQ(out.Text(), c.message + PumpParams()) << c.line;
    EXPECT_EQ(pump.params[7], 1.0) << c.line;
    EXPECT_EQ(pump.params[8], 2.0) << c.line;
  }
  zeltest::MemOut out;
  EXPECT_EQ(RunLine("zel tv-pump wp GainLimit 0x3", nullptr, out.get()), 0);
  EXPECT_EQ(pump.params[8], 3.0);
}

TEST_F(ZelDevCmds, QuietFormsWriteNothingButAct) {
  const ShellCase cases[] = {
      {"!zel tv-pump ws 3 9", 0, ""},
      {"!zel tv-pump ws nope 9", 4, ""},
      {"!zel tv-pump ws", 0, ""},
      {"!zel tv-pump wp gain 4", 0, ""},
      {"!zel tv-pump wp gain 40", 4, ""},
      {"!zel tv-pump wp", 0, ""},
  };
  ExpectShellCases(cases, RunZel);
  EXPECT_EQ(pump.value, 9.0);
  EXPECT_EQ(pump.params[7], 4.0);
}

// A shell session thread running one line, so that the change record names
// it.
struct SessionRun {
  std::string line;
  int code = -1;
  static void* Main(void* arg) {
    auto* run = static_cast<SessionRun*>(arg);
    zeltest::MemOut out;
    run->code = RunLine(run->line, nullptr, out.get());
    return nullptr;
  }
  void Go() {
    pthread_t t = linuxHlpTaskCreate("tv-session", Main, this, 0, 0);
    ASSERT_NE(t, pthread_t{});
    linuxHlpTaskWait(t);
    linuxHlpTaskDestroy(t);
  }
};

TEST_F(ZelDevCmds, EveryChangeIsLoggedWithItsSession) {
  zeltest::LogRecords log;
  log.Forget();
  struct Case {
    const char* line;
    int code;
    const char* record;  // null: no change, no record
  };
  const Case cases[] = {
      {"zel tv-pump ws setpoint 7.5", 0, "ws tv-pump signal 3 (SetPoint) = 7.5 from tv-session"},
      {"!zel tv-pump wp gainl 3", 0, "wp tv-pump param 8 (GainLimit) = 3 from tv-session"},
      {"!zel tv-pump wp gainl 2.5", 4, nullptr},   // a count is a whole number
      {"zel tv-pump ws actual 1", 4, nullptr},
      {"zel tv-pump wp gain 11", 4, nullptr},
      {"zel tv-pump ws", 0, nullptr},
  };
  for (const Case& c : cases) {
    SessionRun run{c.line};
    run.Go();
    EXPECT_EQ(run.code, c.code) << c.line;
  }
  ASSERT_TRUE(Log::Flush(10000));
  std::vector<std::string> want, got;
  for (const Case& c : cases)
    if (c.record) want.push_back(c.record);
  for (const auto& r : log.From("zel")) {
    EXPECT_EQ(r.sev, Log::Info);
    got.push_back(r.text);
  }
  EXPECT_EQ(got, want);
}

// A configuration load state a test switches; the hook runs at every
// question, in the questioning thread.
class LoadState : public CfgDomain {
 public:
  LoadState() : CfgDomain("TVLOAD", 1, 0) {}
  bool Loading() override { return hook ? hook(++asked) : false; }
  std::function<bool(int)> hook;
  int asked = 0;
};

// A pipe whose read end is the command's input.
struct Input {
  int fds[2] = {-1, -1};
  FILE* in = nullptr;
  Input() {
    EXPECT_EQ(pipe(fds), 0);
    in = fdopen(fds[0], "r");
  }
  ~Input() {
    fclose(in);
    close(fds[1]);
  }
};

std::string Progress(int tries) {
  std::string s;
  char c = ' ';
  for (int i = 0; i < tries; ++i) {
    if (i % 15 == 0) {
      s += "\rnode " + std::to_string(zelplat::Identity().macid);
      c = c == ' ' ? '.' : ' ';
    }
    s += c;
    s += '\x1a';
  }
  return s;
}

TEST_F(ZelDevCmds, WpWaitsForItsDeviceWhileALoadRuns) {
  LoadState load;
  Input input;
  ZelDevice::Owner<Pump> late;
  // The device appears at the 16th question (after 15 pauses).
  load.hook = [&](int n) {
    if (n == 16) late = ZelDevice::Owner<Pump>(ZelDevice::Make<Pump>("tv-late"));
    return true;
  };
  zeltest::MemOut out;
  EXPECT_EQ(RunLine("zel tv-late wp", input.in, out.get()), 0);
  EXPECT_EQ(out.Text(), Progress(16) + " - device found\n" +
                            "tv-late params:\n   1) MinVal      : 0.00 bar\n   2) MaxVal      : 100.00 bar\n"
                            "   6) ZeroOutput  : 0\n   7) Gain        : 1.00 bar\n   8) GainLimit   : 2\n");

  // The load ends first: not found, then no curve of that name either.
  load.asked = 0;
  load.hook = [](int n) { return n <= 3; };
  const ShellCase ended[] = {{"zel tv-never wp", 4, Progress(3) + " - device not found\n"}};
  ExpectShellCases(ended, [&](const char* line, FILE* o) { return RunLine(line, input.in, o); });

  // No waiting with input waiting, on standard input, or without a load (a
  // wait would show as progress; the load ends after 5 questions at most).
  load.hook = [&](int n) { return n <= 5; };
  ASSERT_EQ(write(input.fds[1], "x\n", 2), 2);
  const ShellCase noWait[] = {{"zel tv-never wp", 4, ""}};
  load.asked = 0;
  ExpectShellCases(noWait, [&](const char* line, FILE* o) { return RunLine(line, input.in, o); });
  // A line already read into the stream's buffer is waiting input too.
  char first[8];
  ASSERT_NE(fgets(first, sizeof first, input.in), nullptr);
  ASSERT_EQ(write(input.fds[1], "y\nz\n", 4), 4);
  ASSERT_NE(fgets(first, sizeof first, input.in), nullptr);
  load.asked = 0;
  ExpectShellCases(noWait, [&](const char* line, FILE* o) { return RunLine(line, input.in, o); });
  load.asked = 0;
  ExpectShellCases(noWait, [&](const char* line, FILE* o) { return RunLine(line, stdin, o); });
  load.hook = nullptr;
  Input idle;
  ExpectShellCases(noWait, [&](const char* line, FILE* o) { return RunLine(line, idle.in, o); });
}

// ---------------------------------------------------------------- wp on a linear curve

class ZelCurveCmd : public ZelDevCmds {
 protected:
  struct Types {
    CfgDomain domain{"ZEL", 2, 0};
    NamedCfgType<LinearCurve> lin;
    Types() { domain.AddType(&lin); }
    ~Types() {
      for (unsigned i = 0; i < lin.InstanceCount(); ++i) delete lin.Instance(i);
    }
  } types;
};

TEST_F(ZelCurveCmd, WpShowsAndSetsFactorAndOffset) {
  ASSERT_EQ(cfgtest::ScanText("ZEL:CFG_2.0::\nLINEARCURVE:\n-name \"tv-lc\" -factor 2 -offset 1\nCFG_END\n"), 1);
  LinearCurve* lc = NamedCfgType<LinearCurve>::Find(&types.domain, dstr("tv-lc"));
  ASSERT_NE(lc, nullptr);
  auto list = [](const char* off, const char* fac) {
    return std::string("tv-lc params:\n   1) offset  : ") + off + "\n   2) factor  : " + fac + "\n";
  };
  const ShellCase cases[] = {
      {"zel tv-lc wp", 0, list("1", "2")},
      {"zel tv-lc wp factor", 2, "missing value\n"},
      {"zel tv-lc wp FACTOR 3", 0, list("1", "3")},
      {"zel tv-lc wp 1 -0.5", 0, list("-0.5", "3")},
      {"zel tv-lc wp factor 0", 4, "factor value cannot be null\n"},
      {"zel tv-lc wp gain 1", 4, "param not found!\n"},
      {"zel tv-lc wp factor abc", 4, "'abc' is not a number\n"},
      {"zel tv-lc wp 2 3,5", 4, "'3,5' is not a number\n"},
      {"zel tv-lc wp 3 1", 4, "param does not exist\n"},
      {"zel tv-nolc wp", 4, ""},
      {"!zel tv-lc wp 2 4", 0, ""},
      {"zel TV-LC wp", 0, "TV-LC params:\n   1) offset  : -0.5\n   2) factor  : 4\n"},
  };
  ExpectShellCases(cases, RunZel);
  EXPECT_DOUBLE_EQ(lc->LookUp(1.0), 4.0 - 0.5);
  EXPECT_EQ(ZelLcExecute("tv-lc", "offset", "2", nullptr), 0);
  EXPECT_EQ(ZelLcExecute("tv-nolc", nullptr, nullptr, nullptr), 2);
  EXPECT_DOUBLE_EQ(lc->LookUp(0.0), 2.0);
}

// ---------------------------------------------------------------- stat, sr, why

// tv-top -> Supply: tv-src (signal 3) -> Feed: tv-feed (signal 3)
//        -> Level: tv-tank (signal 4), Spare: tv-tank (signal 5, unreadable)
class ZelTree : public ZelDevCmds {
 protected:
  ZelTree() {
    top.conns = {{"Supply", &src, 3}, {"Level", &tank, 4}, {"Spare", &tank, 5}, {"Air", nullptr, 0}};
    src.conns = {{"Feed", &feed, static_cast<int>(ZelDevice::ConnSide | 3u)}};
    for (Node* n : {&top, &src, &feed, &tank}) {
      n->names[67] = "OverTemp";
      n->names[76] = "HighLimit";
      n->names[80] = "LowLimit";
    }
    tank.names[4] = "Level";
  }
  devtables::Listed<Node> top{"tv-top"}, src{"tv-src"}, feed{"tv-feed"}, tank{"tv-tank"}, boss{"tv-boss"};
};

TEST_F(ZelTree, StatExplainsEachAllocatedBit) {
  const std::string head = "'tv-top' status bit allocation:\n";
  const std::string idle = head +
                           " 0) false -> connected to resources\n"
                           " 2) false -> resource 'Supply' ('tv-src') has no problem\n"
                           " 3) false -> resource 'Level' ('tv-tank') has no problem\n"
                           " 4) false -> resource 'Spare' ('tv-tank') has no problem\n"
                           "17) false -> alarm 'OverTemp' is not active\n"
                           "26) false -> alarm 'HighLimit' is not active\n"
                           "30) false -> alarm 'LowLimit' is not active\n";
  const ShellCase quiet[] = {{"zel tv-top stat", 0, idle}, {"zel tv-nobody stat", 4, ""}};
  ExpectShellCases(quiet);

  top.status = (1u << 2) | (1u << 5) | (1u << 17) | (1u << 20) | (1u << 31);
  top.output = true;
  top.owner = &boss;
  top.readsConnect = false;
  const ShellCase busy[] = {{"zel tv-top stat", 0,
                             head + " 1) false -> not owned (locked) by someone else : ('tv-boss')\n"
                                    " 2) true  -> resource 'Supply' ('tv-src') has a problem\n"
                                    " 3) false -> resource 'Level' ('tv-tank') has no problem\n"
                                    " 4) false -> resource 'Spare' ('tv-tank') has no problem\n"
                                    " 5) true  -> resource 'Air' has a problem\n"
                                    "17) true  -> alarm 'OverTemp' is active\n"
                                    " ** bit 20 ** unknown usage!\n"
                                    "26) false -> alarm 'HighLimit' is not active\n"
                                    "30) false -> alarm 'LowLimit' is not active\n"
                                    " ** bit 31 ** unknown usage!\n"}};
  ExpectShellCases(busy);

  top.status = 1u | 2u | (1u << 2);
  top.readsConnect = true;
  const ShellCase cut[] = {{"zel tv-top stat", 0,
                            head + " 0) true  -> not connected to resources\n"
                                   " 1) true  -> owned (locked) by someone else : ('tv-boss')\n"
                                   " 2) true  -> resource 'Supply' ('tv-src') is disconnected\n"
                                   " 3) false -> resource 'Level' ('tv-tank') has no problem\n"
                                   " 4) false -> resource 'Spare' ('tv-tank') has no problem\n"
                                   "17) false -> alarm 'OverTemp' is not active\n"
                                   "26) false -> alarm 'HighLimit' is not active\n"
                                   "30) false -> alarm 'LowLimit' is not active\n"}};
  ExpectShellCases(cut);
}

TEST_F(ZelTree, SrDrawsTheResourceTree) {
  src.status = 1u | (1u << 2);
  feed.enable = 0.0;
  const ShellCase cases[] = {
      {"zel tv-top sr", 0,
       "tv-top (2.50 bar)" + kEol +                       //
           "  +----Supply: tv-src (unable)" + kEol +     //
           "  |    +-><-Feed: tv-feed (disabled)" + kEol +  //
           "  +----Level: tv-tank - Level (3.00 bar)\n"     //
           "  +----Spare: tv-tank?\n"},
      {"zel tv-src sr", 0, "tv-src (unable)" + kEol + "  +-><-Feed: tv-feed (disabled)" + kEol},
      {"zel tv-nobody sr", 4, ""},
  };
  ExpectShellCases(cases);

  // The last connection with a device draws no line below it.
  top.conns.resize(1);
  src.status = 0;
  feed.enable = 1.0;
  const ShellCase last[] = {
      {"zel tv-top sr", 0,
       "tv-top (2.50 bar)" + kEol + "  +----Supply: tv-src (2.50 bar)" + kEol + "       +----Feed: tv-feed (2.50 bar)" + kEol}};
  ExpectShellCases(last);
}

TEST_F(ZelTree, WhyFollowsTheCauseThroughTheResources) {
  struct Case {
    uint32_t topStatus, srcStatus;
    double topEnable;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 1, "'tv-top' has no problem\n"},
      {0, 0, 0, "'tv-top' is disabled\n"},
      {1u | (1u << 2), 0, 1, "'tv-top' is not connected\n"},
      {(1u << 2) | (1u << 17), 1u << 17, 1,
       "'tv-top' is unable because\n  Supply: 'tv-src' is stopped by alarm: 'OverTemp'\n"},
      {1u << 3, 0, 0, "'tv-top' (disabled) is unable because\n  Level: 'tv-tank' has no problem\n"},
      {(1u << 2), (1u << 2), 1,
       "'tv-top' is unable because\n  Supply: 'tv-src' is unable because\n  Feed: 'tv-feed' has no problem\n"},
      {1u << 16, 0, 1, "'tv-top' is unable because\n  : (unknown)\n"},
      {1u << 17, 0, 1, "'tv-top' is stopped by alarm: 'OverTemp'\n"},
      {(1u << 26) | 2u, 0, 1, "'tv-top' has no problem, but is not allowed positive setpoints by alarm: 'HighLimit'\n"},
      {1u << 30, 0, 1, "'tv-top' has no problem, but is not allowed negative setpoints by alarm: 'LowLimit'\n"},
      {2u, 0, 1, "'tv-top' has no problem, but is locked by 'tv-boss'\n"},
  };
  top.output = true;
  top.owner = &boss;
  for (const Case& c : cases) {
    top.status = c.topStatus;
    src.status = c.srcStatus;
    top.enable = c.topEnable;
    const ShellCase row[] = {{"zel tv-top why", 0, c.text}};
    ExpectShellCases(row);
  }
  top.owner = nullptr;
  top.status = 2u;
  const ShellCase rest[] = {{"zel tv-top why", 0, "'tv-top' has no problem, but is locked\n"},
                            {"zel tv-nobody why", 4, ""}};
  ExpectShellCases(rest);
}

TEST_F(ZelTree, ChainsInACircleEnd) {
  feed.conns = {{"Back", &top, 3}};
  feed.status = 1u << 2;
  src.status = 1u << 2;
  top.status = 1u << 2;
  // "sr" shows the device that closes the circle once more, marked.
  const ShellCase sr[] = {{"zel tv-top sr", 0,
                           "tv-top (unable)" + kEol + "  +----Supply: tv-src (unable)" + kEol +
                               "  |    +----Feed: tv-feed (unable)" + kEol +
                               "  |         +----Back: tv-top (unable) (see above)" + kEol +
                               "  +----Level: tv-tank - Level (3.00 bar)\n"
                               "  +----Spare: tv-tank?\n"}};
  ExpectShellCases(sr);
  zeltest::MemOut out;
  EXPECT_EQ(RunLine("zel tv-top why", nullptr, out.get()), 0);
  EXPECT_NE(out.Text().find("...\n"), std::string::npos);
}

// A node whose connections 2 and 3 both give the node below it (signal 3),
// counting the walks of its connections.
class Twice : public Node {
 public:
  Twice(const std::string& name, ZelDevice* below) : Node(name.c_str()) {
    if (below != nullptr) conns = {{"A", below, 3}, {"B", below, 3}};
  }
  ZelDevice* GetConnection(int conn, const char** name, int* sig) override {
    ++walks;
    return Node::GetConnection(conn, name, sig);
  }
  std::atomic<int> walks{0};
};

// A chain of nodes each using the one below it twice: every node's subtree
// is shown once (the second use is marked), so the tree grows with the
// chain, not with 2 to the power of its length.
TEST(ZelTreeShared, EachSubtreeIsShownOnce) {
  MakeCommands();
  constexpr int kLevels = 20;
  std::vector<ZelDevice::Owner<Twice>> chain;
  for (int i = 0; i < kLevels; ++i)
    chain.push_back(ZelDevice::Owner<Twice>(ZelDevice::Make<Twice>("tw-" + std::to_string(i), i > 0 ? chain.back().get() : nullptr)));
  zeltest::MemOut out;
  EXPECT_EQ(RunLine("zel tw-19 sr", nullptr, out.get()), 0);
  const std::string text = out.Text();
  size_t lines = 0, marked = 0;
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++lines;
  for (size_t at = 0; (at = text.find("(see above)", at)) != std::string::npos; ++at) ++marked;
  EXPECT_EQ(lines, 1u + 2u * (kLevels - 1));
  EXPECT_EQ(marked, static_cast<size_t>(kLevels - 1));
  EXPECT_NE(text.find("tw-18 (2.50 bar) (see above)"), std::string::npos) << text;
}

// An output that fails (the client has gone) ends the walk at once.
TEST(ZelTreeShared, AFailedOutputEndsTheWalk) {
  MakeCommands();
  std::vector<ZelDevice::Owner<Twice>> chain;
  for (int i = 0; i < 6; ++i)
    chain.push_back(ZelDevice::Owner<Twice>(ZelDevice::Make<Twice>("tf-" + std::to_string(i), i > 0 ? chain.back().get() : nullptr)));
  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  setvbuf(full, nullptr, _IONBF, 0);  // every write reaches the device and fails
  EXPECT_NE(RunLine("zel tf-5 sr", nullptr, full), 0);
  fclose(full);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(chain[i]->walks.load(), 0) << i;
}

}  // namespace
