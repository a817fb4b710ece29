// "ip": interface list, port names, reading and setting a port's
// configuration through the board's scripts (argument vectors, validated
// words, no fixed temporary file), and the recorder of the simulated board.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
// g++ 12 reports uninitialised members inside <regex> at -O2 (a false alarm
// in the standard library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS/osnet.h"
#include "OS/platform/platform.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/lines.h"
#include "tests/sysutil/USERCMD/cmd_test_util.h"

using namespace cmdtest;

namespace {

// Stand-in for the board's scripts behind the simulated board's recorder:
// records each argument vector (the words of the line, unquoted), writes a
// given text to the output and answers a given status.
struct FakeScripts {
  // One entry per run in call order, each holding the words of the command line with single quotes
  // removed; tests compare these against expected argument vectors.
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> outPaths;   // file the output went to
  std::string output;
  // Returned as the script's result: nonzero makes ip fail with code 6 and "System command not
  // accepted".
  int status = 0;
};
// A global because FakeRunner is handed to the platform as a plain function and has no other place
// to keep state; SetUp resets it for each test.
FakeScripts fake;

// Splits the line at spaces and drops every single-quote character, so "getnetwork '0'" is
// recorded as {"getnetwork", "0"}.
int FakeRunner(char const* cmdline, FILE* out) {
  std::vector<std::string> v;
  std::string word;
  for (char const* c = cmdline; ; ++c) {
    if (*c == ' ' || *c == '\0') {
      if (!word.empty()) v.push_back(word);
      word.clear();
      if (*c == '\0') break;
    } else if (*c != '\'') {
      word += *c;
    }
  }
  fake.calls.push_back(v);
  if (out) {
    char link[64], path[512] = {};
    // The stream's descriptor is resolved through /proc/self/fd to learn which file the command
    // made the script write to. readlink does not add a terminator, so only n bytes are used, and
    // "?" is recorded when it fails.
    snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(out));
    ssize_t n = readlink(link, path, sizeof path - 1);
    fake.outPaths.push_back(n > 0 ? std::string(path, static_cast<size_t>(n)) : "?");
    fputs(fake.output.c_str(), out);
  }
  return fake.status;
}

// Leaves out names starting with a dot, which drops "." and ".."; a directory that cannot be
// opened yields an empty list.
std::vector<std::string> Files(std::string const& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Fake scripts and a temporary directory of the test's own.
class IpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCommands();
    // The fake is reset and installed before any command runs, so no calls or output carry over
    // from a previous test.
    fake = FakeScripts();
    zelplat::SetBoardProgramAnswer(FakeRunner);
    ASSERT_FALSE(scratch.path.empty());
    dir = scratch.path;
    char const* old = getenv("TMPDIR");
    // Whether TMPDIR existed is kept apart from its value, so TearDown can unset it rather than
    // leave it set to an empty string.
    if (old) oldTmp = old, hadTmp = true;
    // TMPDIR points at the scratch directory so the temporary file made by "ip 0 <port>" lands
    // where the test can find it and check that it is removed.
    setenv("TMPDIR", dir.c_str(), 1);
  }
  void TearDown() override {
    // Removing the runner returns the platform to its own recorder for later tests.
    zelplat::SetBoardProgramAnswer(nullptr);
    if (hadTmp)
      setenv("TMPDIR", oldTmp.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  ScratchDir scratch{"zcip"};
  std::string dir;
  std::string oldTmp;
  bool hadTmp = false;
};

TEST_F(IpTest, ListsTheUsableInterfaces) {
  Result r = RunText("ip");
  EXPECT_EQ(r.code, CMD_OK);
  uint32_t first = osnet_inet_addr_by_index(0);
  // An address of 0 at index 0 is taken as no usable interface, and the listing is then expected
  // to be empty.
  if (first == 0) {
    EXPECT_EQ(r.text, "");
    return;
  }
  char text[20];
  osnet_inet_ntoa(&first, text, sizeof text);
  EXPECT_EQ(r.text.rfind(std::string(" - nic[0]: ip address: ") + text, 0), 0u) << r.text;
  // Each line needs a nic index, a dotted address and optionally a MAC address of six lowercase
  // hex pairs.
  std::regex line(" - nic\\[[0-9]+\\]: ip address: [0-9.]+(, mac\\{([0-9a-f]{2}:){5}[0-9a-f]{2}\\})?");
  unsigned n = 0;
  for (std::string const& l : zeltest::Lines(r.text)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    // Indices must run from 0 upward in listing order, with none skipped.
    EXPECT_TRUE(Contains(l, "nic[" + std::to_string(n++) + "]")) << l;
  }
  EXPECT_TRUE(r.text.empty() || r.text.back() == '\n') << r.text;   // every line ended
}

TEST_F(IpTest, PortNamesAndArgumentErrors) {
  // Address words carrying shell characters such as ";" or "$(" are refused as invalid arguments,
  // and each bad address gets a line of its own.
  zeltest::ShellCase const cases[] = {
      {"ip 0", CMD_OK, "ETH\n"},
      {"ip 0 all", CMD_OK, "ETH\n"},
      {"ip port", CMD_ILLEGAL_PARAM, "Illegal parameter 'port'\n"},   // not a number: refused
      {"ip 0 WAN", CMD_ILLEGAL_PARAM, "Invalid network interface name WAN\n"},
      {"ip 1 eth", CMD_MISSING_PARAM, "Missing parameter\n"},
      {"ip 1 xyz DHCP", CMD_ILLEGAL_PARAM, "Invalid network interface name xyz\n"},
      {"ip 1 eth FIXIP 10.0.0.2", CMD_MISSING_PARAM, "Missing parameter\n"},
      {"ip 1 eth STATIC 1 2", CMD_ILLEGAL_PARAM, "Unknown configuration type: STATIC\n"},
      {"ip 1 eth FIXIP 10.0.0.300 255.255.0.255 10.0.0.1", CMD_ILLEGAL_PARAM,
       "Invalid argument: 10.0.0.300\nInvalid argument: 255.255.0.255\n"},
      {"ip 1 eth FIXIP 10.0.0.2 255.255.255.0 1.2.3.4;reboot", CMD_ILLEGAL_PARAM,
       "Invalid argument: 1.2.3.4;reboot\n"},
      {"ip 1 eth FIXIP $(reboot) 255.255.255.0", CMD_ILLEGAL_PARAM, "Invalid argument: $(reboot)\n"},
      {"ip 1 eth FIXIP 10.0.0.2 255.255.255.255", CMD_ILLEGAL_PARAM, "Invalid argument: 255.255.255.255\n"},
      {"ip 3", CMD_ILLEGAL_PARAM, "Illegal parameter '3'\n"},
      {"ip -1 eth", CMD_ILLEGAL_PARAM, "Illegal parameter '-1'\n"},
  };
  zeltest::ExpectShellCases(cases);
  // Every line above is refused before any script runs.
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(IpTest, GetReadsTheScriptOutputFromAPrivateTemporaryFile) {
  struct Case {
    char const* line;
    char const* output;
    int status;
    int code;
    char const* text;
  } const cases[] = {
      {"ip 0 eth", "fixed 10.0.0.2 255.255.255.0 10.0.0.1\n", 0, CMD_OK, "FIXIP 10.0.0.2 0xffffff00 10.0.0.1\n"},
      {"ip 0 ETH0", "DHCP\n", 0, CMD_OK, "DHCP\n"},
      {"ip 0 Eth", "FixedIP 1.2.3.4 255.255.0.0", 0, CMD_OK, "FIXIP 1.2.3.4 0xffff0000 \n"},
      {"ip 0 eth", "static 1.2.3.4", 0, 6, "Unknown cfg type static\n"},
      {"ip 0 eth", "", 0, 6, "Unknown cfg type \n"},
      {"ip 0 eth", "dhcp", -1, 6, "System command not accepted\n"},
  };
  for (Case const& c : cases) {
    fake.calls.clear();
    fake.outPaths.clear();
    fake.output = c.output;
    fake.status = c.status;
    Result r = RunText(c.line);
    EXPECT_EQ(r.code, c.code) << c.line << " / " << c.output;
    EXPECT_EQ(r.text, c.text) << c.line << " / " << c.output;
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0], (std::vector<std::string>{"getnetwork", "0"}));
    ASSERT_EQ(fake.outPaths.size(), 1u);
    // A file of a name nobody can foresee, in the temporary directory, and
    // gone afterwards.
    EXPECT_EQ(fake.outPaths[0].rfind(dir + "/user_net_setup", 0), 0u) << fake.outPaths[0];
    // The path must run at least two characters past dir plus "/user_net_setup" (15 characters),
    // so a generated suffix follows the fixed prefix.
    EXPECT_GT(fake.outPaths[0].size(), dir.size() + 16);
    // The scratch directory must be empty after each run, so the file was removed whether the
    // command succeeded or not.
    EXPECT_TRUE(Files(dir).empty());
  }
}

TEST_F(IpTest, SetRunsTheScriptWithNormalisedAddresses) {
  struct Case {
    char const* line;
    int status;
    int code;
    std::vector<std::string> argv;
  } const cases[] = {
      {"ip 1 eth FIXIP 10.0.0.2 255.255.255.0 10.0.0.1", 0, CMD_OK,
       {"setnetwork", "0", "fixed", "10.0.0.2", "255.255.255.0", "10.0.0.1"}},
      {"ip 1 ETH0 fixip 10.0.0.2 0xffffff00", 0, CMD_OK,   // the mask as the help shows it
       {"setnetwork", "0", "fixed", "10.0.0.2", "255.255.255.0"}},
      {"ip 1 eth DHCP", 0, CMD_OK, {"setnetwork", "0", "dhcp"}},
      {"ip 1 eth dhcp", 1, 6, {"setnetwork", "0", "dhcp"}},
  };
  for (Case const& c : cases) {
    fake.calls.clear();
    fake.status = c.status;
    Result r = RunText(c.line);
    EXPECT_EQ(r.code, c.code) << c.line;
    // A successful set prints nothing, and a failed one prints only the refusal line.
    EXPECT_EQ(r.text, c.code ? "System command not accepted\n" : "") << c.line;
    ASSERT_EQ(fake.calls.size(), 1u) << c.line;
    EXPECT_EQ(fake.calls[0], c.argv) << c.line;
  }
}

TEST_F(IpTest, BoardScriptsAreRecordedWithQuotedValidatedWords) {
  // With no runner installed, the simulated board records each script as "system" followed by
  // every word in single quotes, and gives no output.
  zelplat::SetBoardProgramAnswer(nullptr);
  zelplat::ClearRecorded();
  EXPECT_EQ(RunText("ip 1 eth FIXIP 10.0.0.2 255.255.255.0").code, CMD_OK);
  EXPECT_EQ(RunText("ip 1 eth DHCP").code, CMD_OK);
  Result get = RunText("ip 0 eth");   // the simulated board answers nothing
  EXPECT_EQ(get.code, 6);
  EXPECT_EQ(get.text, "Unknown cfg type \n");
  EXPECT_EQ(zelplat::Recorded(),
            (std::vector<std::string>{"system setnetwork '0' 'fixed' '10.0.0.2' '255.255.255.0'",
                                      "system setnetwork '0' 'dhcp'", "system getnetwork '0'"}));

  zelplat::ClearRecorded();
  // Refused vectors hold a space, a semicolon in the script name, a quote, an empty word, "$(" or
  // no words at all; each returns -1 and nothing is recorded.
  std::vector<std::vector<char const*>> const refused = {
      {"setnetwork", "0", "a b", nullptr}, {"set;network", nullptr},       {"setnetwork", "'", nullptr},
      {"setnetwork", "", nullptr},         {"setnetwork", "$(x)", nullptr}, {nullptr},
  };
  for (auto const& argv : refused) EXPECT_EQ(RunBoardScript(argv.data(), nullptr), -1);
  EXPECT_EQ(RunBoardScript(nullptr, nullptr), -1);
  EXPECT_TRUE(zelplat::Recorded().empty());
  // Letters, digits, underscore, dot, colon and hyphen are accepted inside a word.
  char const* ok[] = {"getnetwork", "lan", "x_1.2:3-4", nullptr};
  EXPECT_EQ(RunBoardScript(ok, nullptr), 0);
  EXPECT_EQ(zelplat::Recorded(), (std::vector<std::string>{"system getnetwork 'lan' 'x_1.2:3-4'"}));
}

TEST_F(IpTest, HelpNamesTheFirstPort) {
  Result r = RunText("help ip");
  EXPECT_EQ(r.text,
            "usage:\n"
            "ip - get interface list\n\n"
            "ip 0 - Get available ports\n"
            "ip 0 ETH - Get IP cfg for ETH port\n"
            "ip 1 ETH FIXIP 192.168.1.10 0xffffff00 192.168.1.1 - Set ETH port to fixed IP\n"
            "ip 1 ETH DHCP - Set network interface ETH to DHCP\n");
}

// The Stov board has the ports "WAN" and "LAN". The board type is read once
// per process, so this runs in a child started afresh with that setting.
TEST_F(IpTest, TwoPortBoard) {
  if (getenv("ZEL_UNDER_QEMU")) GTEST_SKIP() << "children are forked under the emulator";
  ChooseDeathTestStyle();
  // The board type is put in the environment before the child starts, because the child reads it
  // on its first lookup.
  setenv("ZEL_SIM_BOARD_TYPE", std::to_string(zelplat::kBoardStov).c_str(), 1);
  // The child names its own scratch directory here, so that the test can
  // see it gone.
  std::string const childNote = dir + "/child-scratch";
  setenv("ZCIP_CHILD_NOTE", childNote.c_str(), 0);   // the child keeps the parent's
  // The child counts each mismatch and prints it to stderr, then exits with that count;
  // EXPECT_EXIT requires 0.
  auto child = [this] {
    int bad = 0;
    auto expect = [&bad](char const* line, int code, std::string const& text) {
      Result r = RunText(line);
      if (r.code != code || r.text != text) {
        fprintf(stderr, "%s -> %d [%s]\n", line, r.code, r.text.c_str());
        ++bad;
      }
    };
    expect("ip 0", CMD_OK, "WAN\n");
    expect("ip 0 all", CMD_OK, "WAN LAN\n");
    expect("ip 0 eth", CMD_ILLEGAL_PARAM, "Invalid network interface name eth\n");
    // The fake's output serves the "ip 0 lan" query; the script receives port names in lowercase
    // ("lan", "wan").
    fake.output = "dhcp";
    expect("ip 0 lan", CMD_OK, "DHCP\n");
    expect("ip 1 Wan DHCP", CMD_OK, "");
    if (fake.calls != std::vector<std::vector<std::string>>{{"getnetwork", "lan"}, {"setnetwork", "wan", "dhcp"}}) {
      fprintf(stderr, "script calls differ\n");
      ++bad;
    }
    if (!Contains(RunText("help ip").text, "ip 0 WAN - Get IP cfg for WAN port\n")) ++bad;
    // _exit skips the fixture's tear-down: the child removes its own
    // scratch directory.
    if (char const* note = getenv("ZCIP_CHILD_NOTE")) zeltest::WriteFile(note, scratch.path);
    std::error_code ec;
    std::filesystem::remove_all(scratch.path, ec);
    _exit(bad);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  // Both variables are cleared so later tests see the default board and no note path.
  unsetenv("ZEL_SIM_BOARD_TYPE");
  unsetenv("ZCIP_CHILD_NOTE");
  std::string const childDir = zeltest::ReadFile(childNote);
  ASSERT_FALSE(childDir.empty());
  // A path different from the parent's shows the child set up its own fixture, and the check below
  // shows it removed that directory.
  EXPECT_NE(childDir, dir);
  EXPECT_FALSE(std::filesystem::exists(childDir)) << childDir << " left behind";
}

}  // namespace
