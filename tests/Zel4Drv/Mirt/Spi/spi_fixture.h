// SPI loop tests: the LOSK-05 board model (loop block at byte 736 of the
// I/O-board window, nodes Kasp at address 1, Rulp at 2, Fenk at 3), the
// manual clock and manual job dispatch, and loops made on a thread while
// the test steps the clock through the loop's start-up check.
//
// Loops, node devices and their managers live for the process (a node
// device is a protocol node, which is never destroyed), so every test names
// its loop afresh; the tear-down stops the loops' jobs and the node
// devices' supervision.
#pragma once

#include "Zel4Drv/Bsp/fpgacfg.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4/Qal/qalvnode.h"
#include "Zel4Drv/Mirt/Spi/spi.h"

namespace spitest {

constexpr uint64_t kIoBase = 0xE0100000u;
constexpr uint32_t kLoopBlock = 736;

inline zelplat::RegWindow* IoWindow() {
  static zelplat::RegWindow* win = zelplat::RegWindow::Open("SpiTestIo", kIoBase, 64 * 1024, nullptr).release();
  return win;
}

class SpiFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ClearFaults();
    zelplat::SimResetRegisters();
    ASSERT_TRUE(zelplat::SimBoardInstall(22));
    LoadIoBoardImage();
    linuxHlpClockManual(true, int64_t{1000000} * 1000000);
    AlarmJob::ManualDispatch(true);
    // As the program's protocol start-up does: node devices show as
    // virtual protocol nodes.
    ZelVirtualNode::SetPresenceMaker(&QalDeviceNode::Make);
  }
  void TearDown() override {
    for (Spi* l : loops) l->Cancel(0);
    for (ZelSpi* n : nodes) n->SetPeriod(0);
    AlarmJob::ManualDispatch(false);
    linuxHlpClockManual(false);
    ClearFaults();
  }
  // The I/O board's loop runs only once its FPGA holds an image: one is
  // clocked in through the passive-serial interface of the CPU board.
  static void LoadIoBoardImage() {
    static unsigned char image[256];
    for (unsigned i = 0; i < sizeof image; ++i) image[i] = static_cast<unsigned char>(i * 7);
    FILE* f = fmemopen(image, sizeof image, "rb");
    ASSERT_NE(f, nullptr);
    FILE* quiet = fopen("/dev/null", "w");
    FpgaSerial mode(MirtFpgaInterface::Instance().GetMirtFpgaMemMap(), 12);
    mode.SetOutput(quiet);
    EXPECT_EQ(mode.Program(f, sizeof image), 1);
    fclose(f);
    if (quiet) fclose(quiet);
  }
  static void ClearFaults() {
    zelplat::SimSetFault("spinode", false);
    for (const char* f : {"spinode:1", "spinode:2", "spinode:3"}) zelplat::SimSetFault(f, false);
  }

  // A loop name not used before in this process.
  static std::string FreshName() {
    static int n = 0;
    return "Sp" + std::to_string(++n);
  }

  // Makes a loop on the I/O window. Its start-up check may sleep (manual
  // clock): it runs on a thread while this one steps the clock to each of
  // its sleeps' deadlines. The check's own printout comes back in *printed.
  // A loop block elsewhere than the model's has no FPGA behind it.
  Spi* MakeLoop(std::string* printed = nullptr, const std::string& name = FreshName(), bool retry = true,
                uint32_t block = kLoopBlock) {
    std::atomic<Spi*> made{nullptr};
    testing::internal::CaptureStdout();
    std::thread t([&] {
      made.store(new Spi(name.c_str(), IoWindow(), block, 16, LED::NoLed(), LED::NoLed(), retry));
    });
    while (made.load() == nullptr) {
      int64_t due = 0;
      // Only the check's own sleeps (other threads of the process may
      // sleep far longer in manual time).
      int64_t const now = clock_ns();
      if (linuxHlpClockNextDeadline(&due) && due > now && due <= now + int64_t{Spi::kCheckStepMs} * 1000000)
        linuxHlpClockAdvance(due - now);
      std::this_thread::yield();
    }
    t.join();
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    loops.push_back(made.load());
    AllLoops().push_back(made.load());
    return made.load();
  }

  // Moves the clock on and runs the low-level jobs that are due.
  static void Step(uint32_t ms) {
    linuxHlpClockAdvanceMs(ms);
    AlarmTask::RunDue(AlarmJobPriLo, linuxHlpClockMs());
  }
  // Steps in start-job periods until the loop reaches the state (at most
  // ten steps); the states passed on the way, the first one included.
  static std::vector<int> StepTo(Spi* loop, SpiState want) {
    std::vector<int> seen{loop->GetState()};
    for (int i = 0; i < 10 && loop->GetState() != want; ++i) {
      Step(Spi::kStepMs);
      seen.push_back(loop->GetState());
    }
    return seen;
  }

  static uint16_t Reg(unsigned n) {
    uint32_t v = 0;
    zelplat::SimPeek(kIoBase + kLoopBlock + 2 * n, 2, &v);
    return static_cast<uint16_t>(v);
  }
  static std::string Ctl(const std::string& line) { return zelplat::SimControl(line); }

  ZelSpi* Keep(ZelSpi* n) {
    if (n != nullptr) nodes.push_back(n);
    return n;
  }

  // Every loop made (they live for the process).
  static std::vector<Spi*>& AllLoops() {
    static auto* all = new std::vector<Spi*>;   // never freed: keeps them reachable
    return *all;
  }
  std::vector<Spi*> loops;
  std::vector<ZelSpi*> nodes;
};

}  // namespace spitest
