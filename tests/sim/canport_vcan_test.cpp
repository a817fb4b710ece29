// The SocketCAN port of the real board, run against a virtual CAN interface
// in a network namespace of its own. Runs only where the kernel already has
// the virtual CAN and raw CAN support loaded and the test may make a
// namespace; skipped elsewhere. Nothing here touches the host's network.
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

// The board's port under another namespace name, so that it sits beside the
// simulated one of this test program.
#define zelplat zelboard
#include "src/OS/board/board_canport.cpp"
#undef zelplat

namespace {

bool Loaded(char const* module) {
  struct stat st;
  return stat((std::string("/sys/module/") + module).c_str(), &st) == 0;
}

// Runs in a child inside its own network namespace; exit code 0 on
// success, 77 when the namespace or interface cannot be made.
int ExchangeOverVcan() {
  if (unshare(CLONE_NEWNET) != 0) return 77;
  if (system("ip link add dev zvcan0 type vcan 2>/dev/null && ip link set zvcan0 up") != 0) return 77;
  std::string err;
  auto a = zelboard::CanPort::Open("zvcan0", &err);
  auto b = zelboard::CanPort::Open("zvcan0", &err);
  if (!a || !b) return 2;
  zelboard::CanFrame out;
  out.id = zelboard::kCanEffFlag | 0x1234567;
  out.len = 3;
  out.data[0] = 0xA1;
  out.data[2] = 0xC3;
  if (!a->Send(out)) return 3;
  zelboard::CanFrame in;
  if (b->Receive(&in, 5000) != zelboard::CanRecv::kFrame) return 4;
  if (in.id != out.id || in.len != 3 || memcmp(in.data, out.data, 3) != 0) return 5;
  if (a->Receive(&in, 0) != zelboard::CanRecv::kTimeout) return 6;   // no own frames
  a->Close();
  if (a->Receive(&in, -1) != zelboard::CanRecv::kClosed) return 7;
  return 0;
}

TEST(BoardCanPort, FramesPassOverAVirtualInterface) {
  if (!Loaded("vcan") || !Loaded("can_raw")) GTEST_SKIP() << "no virtual CAN support loaded";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(ExchangeOverVcan());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace or virtual CAN interface";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
