// "tpuboot" with a pseudo-terminal as the TPU's port: bytes pass both ways,
// ending the input gives the terminals their attributes back and starts the
// PPP daemon again; an argument does nothing; a daemon that does not stop,
// a port that is not found or does not open end with 4. The port may get
// descriptor 0 like any other.
#include "Zel4Drv/Nalb/Tpu/tpuboot.h"

#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "OS/platform/platform.h"
#include "tests/support/log_records.h"
#include "tests/support/pty.h"

namespace {

// What the simulated PPP daemon answers.
struct Daemon {
  int stopStatus = 0;
  int startStatus = 0;
  std::string port;   // printed by "getport"
  bool freeFd0 = false;   // "getport" moves descriptor 0 to saved0
  int saved0 = -1;
  std::vector<std::string> calls;
};
Daemon daemon;

int DaemonAnswer(const char* line, FILE* out) {
  std::string const l = line;
  daemon.calls.push_back(l);
  if (l == "zerezapppd stop") return daemon.stopStatus;
  if (l == "zerezapppd start") return daemon.startStatus;
  if (l == "zerezapppd getport") {
    if (out != nullptr && !daemon.port.empty()) fprintf(out, "%s\n", daemon.port.c_str());
    if (daemon.freeFd0) {
      daemon.saved0 = dup(0);
      close(0);
    }
    return 0;
  }
  return 127;
}

std::string PtsName(int master) {
  char name[64] = "";
  ptsname_r(master, name, sizeof name);
  return name;
}

class TpuBoot : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(port.Ok() && input.Ok() && output.Ok());
    daemon = Daemon();
    daemon.port = PtsName(port.master);
    zelplat::SetBoardProgramAnswer(&DaemonAnswer);
    tpu::TpuBootInit();
    logs.Forget();
  }
  void TearDown() override { zelplat::SetBoardProgramAnswer(nullptr); }

  // Runs the line on the input and output terminals in a thread of its own.
  std::future<int> Start(const char* line) {
    in = fdopen(dup(input.slave), "r");
    out = fdopen(dup(output.slave), "w");
    std::string text = line;
    return std::async(std::launch::async, [this, text] {
      std::vector<char> buf(text.begin(), text.end());
      buf.push_back(0);
      int const r = UserCmd::Do(buf.data(), in, out);
      fclose(in);
      fclose(out);
      return r;
    });
  }
  int Run(const char* line) { return Start(line).get(); }

  zeltest::LogRecords logs;
  zeltest::Pty port, input, output;
  FILE* in = nullptr;
  FILE* out = nullptr;
};

// Relays both ways; with freeFd0 the port's descriptor is 0.
void RelaySession(TpuBoot& t, zeltest::Pty& port, zeltest::Pty& input, zeltest::Pty& output, bool freeFd0) {
  termios const outputBefore = output.Attr();
  termios const portBefore = port.Attr();
  daemon.freeFd0 = freeFd0;
  std::future<int> session = t.Start("tpuboot");
  // The session has opened the port once the port and the input are raw.
  for (int i = 0; i < 500 && ((input.Attr().c_lflag | port.Attr().c_lflag) & ICANON) != 0; ++i) usleep(10000);
  if (freeFd0) {
    EXPECT_EQ(fcntl(0, F_GETFD), FD_CLOEXEC) << "descriptor 0 is the port";
  }
  ASSERT_TRUE(input.Send("to the tpu\x03\n"));
  EXPECT_TRUE(port.ReadUntil("to the tpu\x03\n", 5000)) << "'" << port.got << "'";
  ASSERT_TRUE(port.Send("from the tpu\r\n"));
  EXPECT_TRUE(output.ReadUntil("from the tpu\r\n", 5000)) << "'" << output.got << "'";
  EXPECT_EQ(output.Attr().c_lflag & (ICANON | ECHO), 0u) << "output raw during the session";
  termios const portDuring = port.Attr();
  EXPECT_EQ(cfgetospeed(&portDuring), B115200);
  input.CloseMaster();   // ends the session's input
  ASSERT_EQ(session.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(session.get(), CMD_OK) << t.logs.All();
  if (freeFd0) {
    EXPECT_EQ(fcntl(0, F_GETFD), -1) << "the port was closed";
    dup2(daemon.saved0, 0);
    close(daemon.saved0);
  }
  termios const outputAfter = output.Attr();
  termios const portAfter = port.Attr();
  EXPECT_EQ(outputAfter.c_lflag, outputBefore.c_lflag);
  EXPECT_EQ(outputAfter.c_oflag, outputBefore.c_oflag);
  EXPECT_EQ(portAfter.c_lflag, portBefore.c_lflag);
  EXPECT_EQ(cfgetospeed(&portAfter), cfgetospeed(&portBefore));
  EXPECT_EQ(daemon.calls, (std::vector<std::string>{"zerezapppd stop", "zerezapppd getport", "zerezapppd start"}));
  Log::Flush(10000);
  EXPECT_EQ(t.logs.Count("open tpuport failed"), 0);
}

TEST_F(TpuBoot, RelaysBothWaysAndRestoresTheTerminalsWhenTheInputEnds) {
  RelaySession(*this, port, input, output, false);
}

TEST_F(TpuBoot, ThePortMayBeDescriptorZero) { RelaySession(*this, port, input, output, true); }

TEST_F(TpuBoot, AnArgumentLeavesThePppDaemonAlone) {
  EXPECT_EQ(Run("tpuboot now"), CMD_ILLEGAL_PARAM);
  EXPECT_TRUE(daemon.calls.empty());
}

TEST_F(TpuBoot, FailuresEndWithFourAndTheDaemonRunsAgain) {
  struct Case {
    int stop, start;
    std::string port;
    std::vector<std::string> calls;
    const char* logged;
  } const cases[] = {
      {1, 0, "x", {"zerezapppd stop"}, "stop PPP daemon failed"},
      {0, 0, "", {"zerezapppd stop", "zerezapppd getport", "zerezapppd start"}, "lookup tpuport failed"},
      {0, 0, "/nonexistent/tpuport", {"zerezapppd stop", "zerezapppd getport", "zerezapppd start"},
       "open tpuport failed"},
      {0, 1, "", {"zerezapppd stop", "zerezapppd getport", "zerezapppd start"}, "start PPP daemon failed"},
  };
  for (const Case& c : cases) {
    daemon = Daemon();
    daemon.stopStatus = c.stop;
    daemon.startStatus = c.start;
    daemon.port = c.port;
    logs.Forget();
    EXPECT_EQ(Run("tpuboot"), CMD_FAILED) << c.logged;
    EXPECT_EQ(daemon.calls, c.calls) << c.logged;
    EXPECT_TRUE(logs.WaitFor("TpuBoot", c.logged)) << logs.All();
  }
}

}  // namespace
