// Simulated board: identity from settings, the recorder of board programs
// and the OS clock kept as an offset.
#include "OS/platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace {

using ::testing::ExitedWithCode;

// Death-test children start the test binary again ("threadsafe"), except
// under the user-mode emulator, where a child cannot exec the target binary
// and is forked instead.
void ChooseDeathTestStyle() {
  // Only the pointer is tested, so ZEL_UNDER_QEMU set to any value, even an empty one, selects
  // "fast".
  GTEST_FLAG_SET(death_test_style, getenv("ZEL_UNDER_QEMU") ? "fast" : "threadsafe");
}

// The children unset all of these before each case, so settings from the environment the tests
// were started in cannot change the identity under test.
char const* const kSettingNames[] = {"ZEL_SIM_BOARD_TYPE", "ZEL_SIM_BOARD_NAME", "ZEL_SIM_BOARD_REV",
                                     "ZEL_SIM_MACID",      "ZEL_SIM_RAM_MB",     "ZEL_SIM_CPU_MHZ",
                                     "ETHADDRESS",         "ZEL_SIM_SETTINGS",   "ZEL_SIM_RECORD"};

using zeltest::ReadFile;

// A file of its own for a child process; removed by the child.
std::string ChildTempFile(std::string const& content) {
  // An empty TMPDIR counts as unset and falls back to /tmp.
  char const* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/zelsim.XXXXXX";
  // mkstemp replaces the trailing XXXXXX in place, so it needs a writable buffer ending in a
  // terminator rather than the string's own storage.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  // Any failure ends the child with 97, which makes its EXPECT_EXIT fail; _exit skips the
  // destructors and atexit handlers the child inherited from the test process.
  if (fd < 0) _exit(97);
  // A short write counts as a failure, so the file always holds the whole content.
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) _exit(97);
  close(fd);
  // The buffer now holds the name mkstemp chose, which the caller puts in a setting and later
  // unlinks.
  return buf.data();
}

// The defaults are the identity expected with no setting at all. RAM and clock are given in MB and
// MHz and scaled to bytes and Hz when compared.
struct Expected {
  int type = 1;
  int revision = 1;
  char const* name = "MIRT-SIM";
  int macid = 63;
  uint32_t ramMb = 256;
  uint32_t cpuMhz = 400;
  uint32_t serial = 0;
};

struct IdentityCase {
  char const* title;
  std::vector<std::pair<char const*, char const*>> env;
  // env is applied after the file's path is set, so a case's own ZEL_SIM_SETTINGS replaces the
  // temporary file.
  char const* file;   // settings file content, null for none
  Expected want;
};

// Runs in the child: the identity is read once per process.
void CheckIdentity(IdentityCase const& c) {
  for (char const* name : kSettingNames) unsetenv(name);
  std::string file;
  if (c.file) {
    file = ChildTempFile(c.file);
    setenv("ZEL_SIM_SETTINGS", file.c_str(), 1);
  }
  for (auto const& [name, value] : c.env) setenv(name, value, 1);
  // Identity() is read once per process, so each case must run in a fresh child and all settings
  // must be in place before this call.
  zelplat::BoardIdentity const& id = zelplat::Identity();
  // Removing the file here is possible because Identity() has already read it.
  if (!file.empty()) unlink(file.c_str());
  Expected const& w = c.want;
  // Example: ZEL_SIM_RAM_MB 512 gives ramsize 512 * 1024 * 1024 = 536870912, and ZEL_SIM_CPU_MHZ
  // 800 gives cpuspeed 800000000.
  bool ok = id.type == w.type && id.revision == w.revision && id.name == w.name &&
            id.macid == w.macid && id.ramsize == w.ramMb * 1024u * 1024u &&
            id.cpuspeed == w.cpuMhz * 1000000u && id.serial == w.serial;
  if (!ok) {
    // The values found go to stderr, so a failing case shows them in the death-test output; the
    // empty pattern in EXPECT_EXIT accepts any stderr.
    fprintf(stderr, "got type %d rev %d name '%s' macid %d ram %lu cpu %lu serial 0x%lx\n", id.type,
            id.revision, id.name.c_str(), id.macid, static_cast<unsigned long>(id.ramsize),
            static_cast<unsigned long>(id.cpuspeed), static_cast<unsigned long>(id.serial));
  }
  // _exit does not flush stdio buffers, so the message would be lost without this flush.
  fflush(stderr);
  _exit(ok ? 0 : 1);
}

// Takes a copy of the defaults and lets a capture-free lambda change only the fields a case cares
// about.
Expected With(Expected e, void (*change)(Expected&)) {
  change(e);
  return e;
}

TEST(SimBoardIdentity, SettingsFromEnvironmentAndFile) {
  ChooseDeathTestStyle();
  IdentityCase const cases[] = {
      {"defaults", {}, nullptr, Expected{}},
      {"environment",
       {{"ZEL_SIM_BOARD_TYPE", "23"},
        {"ZEL_SIM_BOARD_NAME", "NALB-1"},
        {"ZEL_SIM_BOARD_REV", "3"},
        {"ZEL_SIM_MACID", "1"},
        {"ZEL_SIM_RAM_MB", "512"},
        {"ZEL_SIM_CPU_MHZ", "800"},
        {"ETHADDRESS", "00:11:22:33:44:55"}},
       nullptr,
       Expected{23, 3, "NALB-1", 1, 512, 800, 0x22334455}},
      {"file with comments, blanks and CRLF",
       {},
       "# board of test rig\r\nZEL_SIM_BOARD_TYPE=19\r\n\n  ZEL_SIM_MACID = 7 \nno equals sign\n"
       "ZEL_SIM_BOARD_NAME=TIRV\nETHADDRESS=0a:0b:0c:0d:0e:0f\r\n",
       With(Expected{}, [](Expected& e) {
         // The CR line ends, the blank line, the spaces around '=' and the line without '=' must
         // not keep any of the following values from being read.
         e.type = 19;
         e.macid = 6;   // this board's address is 5 or 6
         e.name = "TIRV";
         // The serial is the last four bytes of the address: 0a:0b:0c:0d:0e:0f gives 0x0c0d0e0f.
         e.serial = 0x0c0d0e0f;
       })},
      {"environment wins over file",
       {{"ZEL_SIM_BOARD_TYPE", "22"}},
       "ZEL_SIM_BOARD_TYPE=19\nZEL_SIM_RAM_MB=128\n",
       With(Expected{}, [](Expected& e) {
         // The settings merge by key: the environment's type 22 replaces the file's 19, while the
         // file's RAM of 128 MB still applies.
         e.type = 22;
         e.name = "LOSK-05";   // the board type's own name
         e.ramMb = 128;
       })},
      {"select-bit boards keep 5",
       {{"ZEL_SIM_BOARD_TYPE", "25"}, {"ZEL_SIM_MACID", "5"}},
       nullptr,
       With(Expected{}, [](Expected& e) {
         e.type = 25;
         e.name = "TIRV-01";
         // Unlike type 19 in the file case, where 7 became 6, type 25 keeps the 5 it is given.
         e.macid = 5;
       })},
      {"hexadecimal and leading zero",
       {{"ZEL_SIM_BOARD_TYPE", "0x17"}, {"ZEL_SIM_MACID", "08"}, {"ETHADDRESS", "1:2:3:a:B:c"}},
       nullptr,
       With(Expected{}, [](Expected& e) {
         // "0x17" is read as hexadecimal 23 and "08" as decimal 8, not as an invalid octal number.
         e.type = 23;
         e.name = "STOV";   // the board type's own name
         e.macid = 8;
         // Parts of one digit and upper-case letters are accepted: 1:2:3:a:B:c ends in 03 0a 0b
         // 0c.
         e.serial = 0x030a0b0c;
       })},
      {"malformed and out of range take the defaults",
       {{"ZEL_SIM_BOARD_TYPE", "abc"},
        {"ZEL_SIM_BOARD_REV", "1x"},
        {"ZEL_SIM_MACID", "64"},
        {"ZEL_SIM_RAM_MB", "4096"},
        {"ZEL_SIM_CPU_MHZ", "-5"},
        {"ETHADDRESS", "00:11:22:33:44"}},
       nullptr,
       Expected{}},
      {"mac address with a trailing colon", {{"ETHADDRESS", "00:11:22:33:44:55:"}}, nullptr, Expected{}},
      {"mac address of seven bytes", {{"ETHADDRESS", "00:11:22:33:44:55:66"}}, nullptr, Expected{}},
      {"mac address with a long part", {{"ETHADDRESS", "00:11:22:33:44:0x55"}}, nullptr, Expected{}},
      {"missing settings file", {{"ZEL_SIM_SETTINGS", "/nonexistent/zel/settings"}}, nullptr, Expected{}},
  };
  for (auto const& c : cases) {
    // Names the case in any failure, since all cases share one test.
    SCOPED_TRACE(c.title);
    EXPECT_EXIT(CheckIdentity(c), ExitedWithCode(0), "");
  }
}

bool Contains(std::vector<std::string> const& v, std::string const& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A program for one board sets the default board type; a setting still
// wins. Runs in the child: the identity is read once per process.
void CheckDefaultType(char const* setting, int type, char const* name) {
  for (char const* n : kSettingNames) unsetenv(n);
  if (setting) setenv("ZEL_SIM_BOARD_TYPE", setting, 1);
  // The program default is set before Identity() is read; with no ZEL_SIM_BOARD_TYPE it gives type
  // 23 and name STOV, while a setting of 255 still wins.
  zelplat::SetDefaultBoardType(zelplat::kBoardStov);
  zelplat::BoardIdentity const& id = zelplat::Identity();
  _exit(id.type == type && id.name == name ? 0 : 1);
}

TEST(SimBoardIdentity, DefaultBoardTypeOfTheProgram) {
  ChooseDeathTestStyle();
  EXPECT_EXIT(CheckDefaultType(nullptr, 23, "STOV"), ExitedWithCode(0), "");
  EXPECT_EXIT(CheckDefaultType("255", 255, "TESTADAPTER"), ExitedWithCode(0), "");
}

// "zerezaappid" prints the Nalb board's application id: the setting's, or
// the one of the board type. Runs in the child.
void CheckAppId(char const* setting, char const* printed) {
  for (char const* n : kSettingNames) unsetenv(n);
  // ZEL_SIM_APPID is not in kSettingNames, so it is cleared separately.
  unsetenv("ZEL_SIM_APPID");
  setenv("ZEL_SIM_BOARD_TYPE", "23", 1);
  if (setting) setenv("ZEL_SIM_APPID", setting, 1);
  char buf[32] = "";
  FILE* f = tmpfile();
  // A missing temporary file leaves ran false, so the child reports failure instead of reading
  // from null.
  bool const ran = f && zelplat::RunBoardProgram("zerezaappid", f) == 0;
  if (f) {
    rewind(f);
    // fgets keeps the newline, which is why the expected output ends in "\n".
    if (!fgets(buf, sizeof buf, f)) buf[0] = '\0';
  }
  // The program both prints its answer and is recorded like every other board program.
  bool const recorded = Contains(zelplat::Recorded(), "system zerezaappid");
  _exit(ran && recorded && std::string(buf) == printed ? 0 : 1);
}

TEST(SimBoardRecorder, ApplicationIdFromTheSettings) {
  ChooseDeathTestStyle();
  EXPECT_EXIT(CheckAppId(nullptr, "10\n"), ExitedWithCode(0), "");
  EXPECT_EXIT(CheckAppId("266", "266\n"), ExitedWithCode(0), "");
}

TEST(SimBoardRecorder, BoardProgramsAreRecordedNotRun) {
  zelplat::ClearRecorded();
  EXPECT_EQ(zelplat::RunBoardProgram("hostname node5", nullptr), 0);
  EXPECT_EQ(zelplat::RunBoardProgram("reboot -f", stdout), 0);
  // A null command line is recorded as "system " with an empty tail and still returns 0.
  EXPECT_EQ(zelplat::RunBoardProgram(nullptr, nullptr), 0);
  EXPECT_EQ(zelplat::Recorded(),
            (std::vector<std::string>{"system hostname node5", "system reboot -f", "system "}));
  zelplat::ClearRecorded();
  EXPECT_TRUE(zelplat::Recorded().empty());
}

// Four threads of 50 distinct commands give 200 entries; only their presence is checked, since the
// interleaving between threads is not fixed.
TEST(SimBoardRecorder, RecordsFromManyThreadsAreAllKept) {
  zelplat::ClearRecorded();
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        std::string cmd = "mount " + std::to_string(t) + "." + std::to_string(i);
        zelplat::RunBoardProgram(cmd.c_str(), nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto rec = zelplat::Recorded();
  ASSERT_EQ(rec.size(), size_t(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(Contains(rec, "system mount " + std::to_string(t) + "." + std::to_string(i)));
  zelplat::ClearRecorded();
}

void WriteRecordFile() {
  // The file already holds a line, so the recorder must append to it rather than truncate it.
  std::string file = ChildTempFile("earlier\n");
  setenv("ZEL_SIM_RECORD", file.c_str(), 1);
  zelplat::RunBoardProgram("setnetwork eth0", nullptr);
  timespec t{1700000000, 5};
  zelplat::OsClockSet(t);
  std::string text = ReadFile(file);
  unlink(file.c_str());
  // The clock setting is recorded with nine digits of nanoseconds: tv_nsec 5 becomes .000000005.
  bool ok = text == "earlier\nsystem setnetwork eth0\nclock_settime 1700000000.000000005\n";
  if (!ok) fprintf(stderr, "record file: '%s'\n", text.c_str());
  _exit(ok ? 0 : 1);
}

TEST(SimBoardRecorder, RecordFileGetsEveryActionInOrder) {
  ChooseDeathTestStyle();
  EXPECT_EXIT(WriteRecordFile(), ExitedWithCode(0), "");
}

int64_t HostNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t SimNs() {
  timespec ts{};
  // Checks that the simulated clock always returns a normalised timespec, with tv_nsec in [0,
  // 1e9).
  EXPECT_EQ(zelplat::OsClockGet(&ts), 0);
  EXPECT_GE(ts.tv_nsec, 0);
  EXPECT_LT(ts.tv_nsec, 1000000000);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Generous bounds: only an offset of the size set must show, never a
// measure of how fast the machine is.
constexpr int64_t kSlackNs = int64_t(60) * 1000000000;

TEST(SimBoardClock, SettingMovesOnlyTheSimulatedClock) {
  zelplat::ClearRecorded();
  int64_t before = HostNs();
  EXPECT_LT(std::llabs(SimNs() - HostNs()), kSlackNs);

  // One day ahead.
  int64_t ahead = before + int64_t(86400) * 1000000000;
  // The nanosecond sum is split back into whole seconds and the remainder in [0, 1e9).
  timespec t{static_cast<time_t>(ahead / 1000000000), static_cast<long>(ahead % 1000000000)};
  ASSERT_EQ(zelplat::OsClockSet(t), 0);
  int64_t host = HostNs();
  EXPECT_LT(std::llabs(host - before), kSlackNs) << "the host clock moved";
  // The simulated clock must now lead the host clock by one day, within the slack.
  EXPECT_LT(std::llabs(SimNs() - host - int64_t(86400) * 1000000000), kSlackNs);

  char want[64];
  snprintf(want, sizeof want, "clock_settime %lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
  // Only the setting is recorded; reading the clock adds no entry.
  EXPECT_EQ(zelplat::Recorded(), std::vector<std::string>{want});

  // Back to the host's time.
  timespec now{static_cast<time_t>(HostNs() / 1000000000), 0};
  // Setting a time near the host's brings the offset back to about zero, leaving no lasting state.
  ASSERT_EQ(zelplat::OsClockSet(now), 0);
  EXPECT_LT(std::llabs(SimNs() - HostNs()), kSlackNs);
  zelplat::ClearRecorded();
}

TEST(SimBoardClock, InvalidTimesAreRefusedAndChangeNothing) {
  zelplat::ClearRecorded();
  time_t sec = static_cast<time_t>(HostNs() / 1000000000);
  // tv_nsec of 1e9 and of -1 are outside [0, 1e9), and a negative tv_sec is refused too.
  timespec const bad[] = {{sec, 1000000000}, {sec, -1}, {-1, 0}};
  for (auto const& t : bad) {
    SCOPED_TRACE(std::to_string(static_cast<long long>(t.tv_sec)) + "." + std::to_string(t.tv_nsec));
    errno = 0;
    EXPECT_EQ(zelplat::OsClockSet(t), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_LT(std::llabs(SimNs() - HostNs()), kSlackNs);
  // A refused setting is not recorded, and the offset keeps its earlier value.
  EXPECT_TRUE(zelplat::Recorded().empty());
}

}  // namespace

// The front LEDs: the state in the process, and the file a reader watches,
// which always holds one whole line of the current state.
TEST(SimFrontLeds, KeepsStatesAndShowsThemInTheFile) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string file = dir.path + "/leds";
  setenv("ZEL_SIM_LED_FILE", file.c_str(), 1);
  for (int led = 0; led < 8; ++led) zelplat::FrontLedSet(led, 0);
  EXPECT_EQ(zelplat::FrontLedSet(2, 1), 0);
  EXPECT_EQ(zelplat::FrontLedSet(7, 1), 0);
  // 0x84 has bits 2 and 7 set: bit n of the state is LED n.
  EXPECT_EQ(zelplat::SimFrontLeds(), 0x84);
  // Character n of the line is LED n, so LEDs 2 and 7 put a 1 at positions 2 and 7.
  EXPECT_EQ(ReadFile(file), "00100001\n");
  EXPECT_EQ(zelplat::FrontLedSet(2, 0), 0);
  EXPECT_EQ(ReadFile(file), "00000001\n");
  // Numbers the board does not have change nothing.
  EXPECT_EQ(zelplat::FrontLedSet(8, 1), -1);
  EXPECT_EQ(zelplat::FrontLedSet(-1, 1), -1);
  EXPECT_EQ(zelplat::SimFrontLeds(), 0x80);
  // No temporary file stays behind.
  EXPECT_FALSE(std::ifstream(file + ".tmp").good());

  // A reader never sees a partial line while another thread switches.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Switches LED i % 8 to (i / 8) % 2, so each group of eight calls turns all LEDs off, then the
    // next group turns them all on.
    for (int i = 0; i < 400; ++i) zelplat::FrontLedSet(i % 8, (i / 8) % 2);
    stop = true;
  });
  int reads = 0;
  // Keeps reading until the writer is done, and at least once, even if it finishes first.
  while (!stop || reads == 0) {
    std::string line = ReadFile(file);
    // Eight digits and the newline: any shorter or longer read would be a partial or mixed line.
    ASSERT_EQ(line.size(), 9u) << line;
    EXPECT_EQ(line.find_first_not_of("01"), 8u) << line;
    ++reads;
  }
  writer.join();
  unsetenv("ZEL_SIM_LED_FILE");
  // Clears the setting first so this reset does not write the file again, and leaves all LEDs off
  // for other tests.
  for (int led = 0; led < 8; ++led) zelplat::FrontLedSet(led, 0);
}
