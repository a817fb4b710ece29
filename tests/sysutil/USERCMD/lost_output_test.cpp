// Commands that run long stop when their output fails: repeats, batch
// files and transfers write to a stream that refuses every byte.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sysutil/USERCMD/callcmd.h"
#include "sysutil/USERCMD/ftcmd.h"
#include "sysutil/USERCMD/stdcmds.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_line.h"

namespace {

// "zlcount": counts its runs and prints a line.
std::atomic<int> runs{0};
class LostCountCmd : public UserCmd {
 public:
  LostCountCmd() : UserCmd("zlcount", "") {}
  int Execute(TokenList&, FILE*, FILE* out) override {
    ++runs;
    fputs("counted\n", out);
    return CMD_OK;
  }
};

class LostOutputTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    static LostCountCmd* count = new LostCountCmd;
    (void)count;
    RepeatCmdInit();
    CallCmdInit();
    FtpCmdInit();
    runs = 0;
    ScratchDirTest::SetUp();
  }
};

TEST_F(LostOutputTest, AFailedWriteStopsTheCommand) {
  zeltest::WriteFile("three.bat", "zlcount\nzlcount\nzlcount\n");
  zeltest::WriteFile("big.txt", std::string(1 << 20, 'x'));
  struct Case {
    char const* line;
    int runs;   // of zlcount before the command gave up
    int code;
  } const cases[] = {
      {"repeat 100000 zlcount", 1, CMD_OK},
      {"call three.bat", 1, CMD_OK},   // the echo of the first line fails
      {"ft get big.txt", 0, 4},        // read to its end before
  };
  for (Case const& c : cases) {
    runs = 0;
    // Every write to it fails (ENOSPC).
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);
    auto task = std::make_shared<std::packaged_task<int()>>(
        [line = std::string(c.line), full] { return zeltest::RunLine(line, nullptr, full); });
    std::future<int> done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.line << " went on";   // the thread and stream are left behind
      continue;
    }
    EXPECT_EQ(done.get(), c.code) << c.line;
    EXPECT_EQ(runs.load(), c.runs) << c.line;
    fclose(full);
  }
}

}  // namespace
