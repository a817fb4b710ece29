// "zel elog": the latest events kept for the shell, the oldest dropped and
// counted when the store is full, and the configuration engine's errors as
// they come out of a real load.
#include "Zel4/Dev/elogbuffer.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OS/elog.h"
#include "OS/platform/platform.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelelog.h"
#include "lib/core/cfg/cfgcodes.h"
#include "lib/core/cfg/cfgdomain.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/shell_line.h"
#include "tests/support/wait_until.h"

namespace {

using zeltest::ExpectShellCases;
using zeltest::RunLine;
using zeltest::ShellCase;

std::string Head() { return "node " + std::to_string(zelplat::Identity().macid) + " messages:\n"; }

class ElogBufferTest : public ::testing::Test {
 protected:
  ElogBuffer buffer{10};
};

TEST_F(ElogBufferTest, KeepsTheTenLatestAndCountsTheLost) {
  for (int i = 1; i <= 12; ++i) Elog::Error(kCfgElogModule, 3200 + i, "sd", "dev", i);
  std::string text = Head();
  for (int i = 3; i <= 12; ++i)
    text += "unit=13, error, code=" + std::to_string(3200 + i) + ", arg1=dev, arg2=" + std::to_string(i) + "\n";
  text += "\nthese are the latest messages (2 has been lost)\n";
  const ShellCase cases[] = {
      {"zel elog", 0, text},
      {"zel elog", 0, Head() + "buf empty\n"},
  };
  ExpectShellCases(cases);
  EXPECT_EQ(ElogBuffer::Lost(), 0u);

  // The count starts again after a dump.
  Elog::Warning(7, 1, "");
  const ShellCase again[] = {{"ZEL ELOG", 0, Head() + "unit=7, warn, code=1\n"}};
  ExpectShellCases(again);
}

TEST_F(ElogBufferTest, ShowsTypesAndArgumentsAndStopsEarlyOnCheck) {
  TagVaList args[6];
  const char* texts[6] = {"a", "b", "c", "d", "e", "f"};
  for (int i = 0; i < 6; ++i) {
    args[i].tag = 's';
    args[i].value.s = texts[i];
  }
  const std::string longText(80, 'x');
  Elog::StateChange(13, 3250, "s", "node up");
  Elog::Send(Elog::debug, 13, 3251, 0, nullptr);  // no arguments at all
  Elog::Send(Elog::error, 13, 3252, 6, args);       // five kept
  Elog::Error(13, 3253, "si", longText.c_str(), -4);
  Elog::Send(static_cast<Elog::etype>(9), 2, 5, 0, nullptr);
  const ShellCase cases[] = {
      {"zel elog check", 4, Head() + "unit=13, info, code=3250, arg1=node up\n"},
      {"zel elog", 0,
       Head() + "unit=13, unknown type=4, code=3251\n" +
           "unit=13, error, code=3252, arg1=a, arg2=b, arg3=c, arg4=d, arg5=e\n" +
           "unit=13, error, code=3253, arg1=" + std::string(63, 'x') + ", arg2=-4\n" +
           "unit=2, unknown type=9, code=5\n"},
      {"zel elog check", 0, Head() + "buf empty\n"},
  };
  ExpectShellCases(cases);
}

// An argument's text from outside (a configuration file's token) shows each
// control byte, DEL and every byte above it as "\xHH": the listing is one
// line per event and cannot steer the terminal; a text kept cut to 63 bytes
// shows all of them.
TEST_F(ElogBufferTest, ShowsArgumentTextsEscaped) {
  const std::string escapes(70, '\x1b');
  Elog::Warning(13, 3006, "ssss", "Trailing characters ignored", "unit", "8\x1b]0;X\x07\x1b[2J", "f.cfg");
  Elog::Error(13, 3006, "si", "8\xc2\x9b" "31m\x01\x7f\x80\xff\xc0\r\n\t\\x", 3);
  Elog::Error(13, 3200, "s", escapes.c_str());
  std::string cut;
  for (int i = 0; i < 63; ++i) cut += "\\x1B";
  const ShellCase cases[] = {
      {"zel elog", 0,
       Head() + "unit=13, warn, code=3006, arg1=Trailing characters ignored, arg2=unit, " +
           "arg3=8\\x1B]0;X\\x07\\x1B[2J, arg4=f.cfg\n" +
           "unit=13, error, code=3006, arg1=8\\xC2\\x9B31m\\x01\\x7F\\x80\\xFF\\xC0\\r\\n\\t\\x, arg2=3\n" +
           "unit=13, error, code=3200, arg1=" + cut + "\n"},
  };
  ExpectShellCases(cases);
}

// Posters never wait for the shell: every event is either shown or counted
// as lost, never both, while four threads post and the shell dumps.
TEST_F(ElogBufferTest, EveryEventIsShownOrCountedWhilePostersRace) {
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) Elog::Error(99, i, "");
      ++done;
    });
  int shown = 0, lost = 0;
  auto dump = [&] {
    zeltest::MemOut out;
    RunLine("zel elog", nullptr, out.get());
    std::string text = out.Text();
    for (size_t at = text.find("unit=99"); at != std::string::npos; at = text.find("unit=99", at + 1)) ++shown;
    size_t l = text.find("messages (");
    if (l != std::string::npos) lost += atoi(text.c_str() + l + 10);
  };
  while (done.load() < kThreads) dump();
  for (std::thread& t : posters) t.join();
  dump();
  EXPECT_EQ(shown + lost, kThreads * kEach);
  EXPECT_LE(shown, kThreads * kEach);
}

// Device events come through the domain's event log task, on its thread.
TEST_F(ElogBufferTest, TakesDeviceEventsFromTheDomainLog) {
  ZelElog elog(0);
  ZelDevice dev("tv-elog-dev", false, 3, 2);
  ZelElog::ClearRecent();
  ZelElog::Send(ZelElog::Error, ZelElog::SelfBlocked, &dev, 3);
  std::string text;
  ASSERT_TRUE(zeltest::WaitUntil([&] {
    zeltest::MemOut out;
    RunLine("zel elog", nullptr, out.get());
    text += out.Text();
    return text.find("code=") != std::string::npos;
  }));
  EXPECT_NE(text.find("unit=13, error, code=" + std::to_string(ZelElog::SelfBlocked) + ", arg1=tv-elog-dev\n"),
            std::string::npos)
      << text;
  ZelElog::ClearRecent();
}

// A configuration error of a load comes out with its text, token, file and
// line.
TEST_F(ElogBufferTest, ShowsConfigurationErrorsWithFileAndLine) {
  CfgDomain domain("TVEL", 1, 0);
  EXPECT_EQ(cfgtest::ScanText("TVEL:CFG_1.0::\n# nothing here\nNOSUCH:\n", "site/tv.cfg"), -1);
  zeltest::MemOut out;
  EXPECT_EQ(RunLine("zel elog", nullptr, out.get()), 0);
  EXPECT_EQ(out.Text(), Head() +
                           "unit=13, error, code=3004, arg1=unknown type, arg2=NOSUCH:, arg3=site/tv.cfg, "
                           "arg4=3, arg5=1\n");
}

}  // namespace
