// The model of a board whose DSP shares a dual-port RAM with the CPU in the
// CPU-board FPGA's window (from byte 0x4000), driven through that window
// as the programs drive it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"

namespace simtest {

constexpr uint64_t kMirtFpga = 0xE0000000u;
constexpr uint32_t kDprOffset = 0x4000;

template <int kBoardType>
class SimDprTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelplat::SimResetRegisters();
    ASSERT_TRUE(zelplat::SimBoardInstall(kBoardType));
    fpga = zelplat::RegWindow::Open("fpga", kMirtFpga, 0x10000, nullptr);
    ASSERT_TRUE(fpga);
  }
  void TearDown() override { zelplat::SimResetRegisters(); }

  // RAM word w, read and written through the window.
  uint16_t Rd(unsigned w) {
    uint16_t v = 0;
    fpga->Read16(kDprOffset + 2 * w, &v);
    return v;
  }
  void Wr(unsigned w, uint16_t v) { fpga->Write16(kDprOffset + 2 * w, v); }

  std::unique_ptr<zelplat::RegWindow> fpga;
};

}  // namespace simtest
