// Output ports at process exit: they are deleted only after the exit
// handlers that may still drive them have finished. Each case runs in a
// death-test child that ends the process.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "OS/exchandler.h"
#include "lib/util/sup/port.h"
#include "tests/lib/core/sys/sys_test_util.h"
#include "tests/support/scratch_dir.h"

namespace {

using ::testing::ExitedWithCode;

WORD outputWord;
HwDoPort* port = nullptr;
linuxExitHandler prevHandler = nullptr;
std::atomic<bool> handlerStarted{false};

void Say(char const* text) {
  if (write(2, text, strlen(text)) < 0) _exit(98);
}

// True while `port` is still the listed port of its register with the bits
// it was given (a deleted port would be replaced by a new one with a zero
// shadow).
bool PortKept(WORD bits) {
  HwDoPort* p = HwDoPort::FindOrCreate(RegWord(&outputWord));
  return p == port && p->GetAt(0, 16) == bits;
}

// Drives an output a while after it started, then calls on.
int DriveAfterPause(char const* reason) {
  handlerStarted = true;
  usleep(300 * 1000);
  if (!PortKept(0x0001)) {
    Say("ports gone under the handler\n");
  } else {
    port->SetBit(1, true);
    if (outputWord == 0x0003) Say("handler drove the port\n");
  }
  return prevHandler(reason);
}

struct ExitCase {
  char const* what;
  char const* reason;
  int code;
};

ExitCase const kReasons[] = {
    {"chain without a reason (quit)", nullptr, 0},
    {"fatal chain", "boom", 255},
};

// One thread runs the exit chain, the main thread meanwhile calls exit().
TEST(PortExitDeathTest, HandlerOnAnotherThreadDrivesPortsWhileMainExits) {
  zeltest::ChooseDeathTestStyle();
  ScratchDir dir;
  for (auto const& c : kReasons) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          dir.Enter();
          alarm(60);
          port = HwDoPort::FindOrCreate(RegWord(&outputWord));
          port->SetBit(0, true);
          prevHandler = linuxHandlerInstall(DriveAfterPause);
          char const* reason = c.reason;
          std::thread([reason] {
            linuxExceptionHandler(reason);
            for (;;) pause();
          }).detach();
          while (!handlerStarted) usleep(1000);
          exit(0);
        },
        ExitedWithCode(c.code), "handler drove the port");
  }
}

// Registered before the first port is made, so it runs after the ports'
// clean-up at exit.
void ReportPortsAtEnd() { Say(PortKept(0x000C) ? "ports kept\n" : "ports gone\n"); }

int DriveThenExit(char const*) {
  port->SetBit(3, true);
  exit(3);
}

// An exit handler that itself calls exit: the clean-up at exit must leave
// its ports alone (it is still inside the handler).
TEST(PortExitDeathTest, HandlerThatCallsExitKeepsItsPorts) {
  zeltest::ChooseDeathTestStyle();
  ScratchDir dir;
  for (auto const& c : kReasons) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          dir.Enter();
          alarm(60);
          atexit(ReportPortsAtEnd);
          port = HwDoPort::FindOrCreate(RegWord(&outputWord));
          port->SetBit(2, true);
          prevHandler = linuxHandlerInstall(DriveThenExit);
          linuxExceptionHandler(c.reason);
        },
        ExitedWithCode(3), "ports kept");
  }
}

// Without any handler running, a normal exit deletes the ports.
TEST(PortExitDeathTest, NormalExitDeletesThePorts) {
  // The user-mode emulator keeps threads of its own in the process, so
  // there the ports are (rightly) kept.
  if (getenv("ZEL_UNDER_QEMU")) GTEST_SKIP() << "emulator threads share the process";
  zeltest::ChooseDeathTestStyle();
  ScratchDir dir;
  EXPECT_EXIT(
      {
        dir.Enter();
        atexit(ReportPortsAtEnd);
        port = HwDoPort::FindOrCreate(RegWord(&outputWord));
        port->SetAt(2, 2, 3);
        exit(0);
      },
      ExitedWithCode(0), "ports gone");
}

}  // namespace

namespace {

// A thread still writing outputs while the main thread exits: the ports
// stay, so its writes never reach a freed port.
TEST(PortExitDeathTest, NormalExitKeepsPortsWhileAnotherThreadWrites) {
  zeltest::ChooseDeathTestStyle();
  ScratchDir dir;
  EXPECT_EXIT(
      {
        dir.Enter();
        alarm(60);
        atexit(ReportPortsAtEnd);
        port = HwDoPort::FindOrCreate(RegWord(&outputWord));
        port->SetAt(2, 2, 3);
        std::thread([] {
          for (;;) port->SetBit(2, true);
        }).detach();
        exit(0);
      },
      ExitedWithCode(0), "ports kept");
}

}  // namespace
