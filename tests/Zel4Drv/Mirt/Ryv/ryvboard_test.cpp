// The RYV board's bring-up steps and its device manager, against the
// simulated board (sim/sim_ryv.cpp for the motor-position drivers,
// sim/sim_dsp.h for the DSP's reset line and boot).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/Ryv/bringup_ryv.h"
#include "Zel4Drv/Mirt/Ryv/ryvchan.h"
#include "Zel4Drv/Mirt/Ryv/ryvdev.h"
#include "Zel4Drv/Mirt/Ryv/ryvmanager.h"
#include "sim/sim_dsp.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/stepped_clock.h"

namespace ryvboard_test {

using namespace ryvdpr;

// kFpga is the byte address of the simulated FPGA window. Every helper below derives its address
// from it, and the dual-port RAM starts kByteOffset bytes further on.
constexpr uint64_t kFpga = 0xE0000000u;
constexpr uint64_t kDprPhys = kFpga + kByteOffset;

// Reads RAM word w as a 16-bit access at byte 2*w, so word 284 sits at kDprPhys + 568. The value
// arrives in a 32-bit slot and is cut back to 16 bits.
uint16_t Peek(unsigned w) {
  uint32_t v = 0;
  zelplat::SimPeek(kDprPhys + 2 * w, 2, &v);
  return static_cast<uint16_t>(v);
}
// Writes a RAM word the way the device side would, past the driver's own window, so the code under
// test finds it already there.
void Poke(unsigned w, uint16_t v) { zelplat::SimPoke(kDprPhys + 2 * w, 2, v); }
// Reads width bytes at a byte offset of the FPGA window itself rather than of the RAM, for
// registers that lie outside the dual-port area.
uint32_t PeekFpga(uint32_t byte, unsigned width) {
  uint32_t v = 0;
  zelplat::SimPeek(kFpga + byte, width, &v);
  return v;
}

// The area handed to the code under test starts at the same kByteOffset the Peek and Poke helpers
// use, so the test and the driver see the same words.
FpgaArea Dpr() { return MirtFpgaInterface::Instance().Area(kByteOffset); }

// ------------------------------------------------------------------ settings

TEST(RyvSettingsTest, SimulatedConfigDirectoryStaysInTheWorkingDirectory) {
  // A host run must never reach the host's own /etc.
  EXPECT_STREQ(zelplat::ConfigDir(), "etc/opt/zel");
}

// ------------------------------------------------------------------ bring-up steps

class RyvBoardTest : public ScratchDirTest {
 protected:
  // Each test starts from zeroed simulated registers with the RYV model installed. If the install
  // fails, nothing below has a motor or DSP model to talk to.
  void SetUp() override {
    ScratchDirTest::SetUp();
    zelplat::SimResetRegisters();
    ASSERT_TRUE(zelplat::SimBoardInstall(zelplat::kBoardRyv));
  }
  // Faults are global to the simulator, so any fault a test may have switched on is cleared before
  // the registers are reset. Otherwise it would carry into the next test.
  void TearDown() override {
    for (const char* f : {"ryvretry", "ryvdrivers", "dsp"}) zelplat::SimSetFault(f, false);
    zelplat::SimResetRegisters();
    ScratchDirTest::TearDown();
  }
};

TEST_F(RyvBoardTest, MotorDriverHandshakeIsBoundedInTimeAndRetries) {
  struct Case {
    const char* name;
    const char* fault;           // sim fault, or null
    int simRetries;              // "ryv retries <n>"
    uint16_t status3;            // RAM word 284, set on the device side
    ryvboard::DriverInit::Result result;
    int retries;
    std::vector<std::string> lines;   // in the output, in this order
  } const cases[] = {
      {"at once", nullptr, 0, 0, ryvboard::DriverInit::kDone, 0,
       {" - init motorposition drivers, number of retries: 0\n"}},
      // Every handshake (177 and 49 alike) uses one of the model's retries;
      // only those after 177 are looked at: 3 give two rounds.
      {"two retries", nullptr, 3, 0, ryvboard::DriverInit::kDone, 2,
       {"retry on 1\n", "retry on 1\n", " - init motorposition drivers, number of retries: 2\n"}},
      {"channel 3 keeps asking", nullptr, 0, 0x80, ryvboard::DriverInit::kTooManyRetries,
       ryvboard::kDriverMaxRetries,
       {"retry on 3\n", "still asking for retries, number of retries: 10\n"}},
      {"every driver keeps asking", "ryvretry", 0, 0, ryvboard::DriverInit::kTooManyRetries,
       ryvboard::kDriverMaxRetries, {"retry on 1\n", "number of retries: 10\n"}},
      {"no answer", "ryvdrivers", 0, 0, ryvboard::DriverInit::kNoAnswer, 0,
       {" - init motorposition drivers: no answer within 1000 ms, number of retries: 0\n"}},
  };
  // Each case resets the registers and reinstalls the board, so retry counts and status words from
  // the previous case do not carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zelplat::SimResetRegisters();
    ASSERT_TRUE(zelplat::SimBoardInstall(zelplat::kBoardRyv));
    if (c.fault) zelplat::SimSetFault(c.fault, true);
    // Tells the motor-driver model how many handshakes answer with a retry request. The simulator
    // must accept the command with "ok".
    ASSERT_EQ(zelplat::SimControl("ryv retries " + std::to_string(c.simRetries)), "ok");
    // This is channel 3's status word, as the "retry on 3" output shows. Only the case with 0x80
    // here makes that channel ask for retries until kDriverMaxRetries is reached.
    Poke(ryvboard::kDriverStatus[2], c.status3);
    testing::internal::CaptureStdout();
    ryvboard::DriverInit got;
    // The result is copied out of the lambda through the captured reference, because
    // InitMotorDrivers runs inside RunStepped.
    zeltest::RunStepped([&] { got = ryvboard::InitMotorDrivers(Dpr()); });
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.retries, c.retries);
    // Each expected line is searched from where the previous match ended. The lines must therefore
    // appear in the listed order, though other output may sit between them.
    size_t at = 0;
    for (const std::string& line : c.lines) {
      at = text.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << " in:\n" << text;
      at += line.size();
    }
    // Clears this case's fault so the next case's install starts without it; TearDown would only
    // clear whatever is left after the last case.
    if (c.fault) zelplat::SimSetFault(c.fault, false);
  }
}

// A boot image as the simulated DSP reads it.
void WriteImage(const std::string& path) {
  // A 12-character header followed by 0x4b0 (1200) payload bytes. Each payload byte is i*7+3 cut
  // to a char, so byte 0 is 3 and byte 1 is 10.
  std::string img = "ZDSP000004b0";
  for (int i = 0; i < 0x4b0; ++i) img.push_back(static_cast<char>(i * 7 + 3));
  zeltest::WriteFile(path, img);
}

TEST_F(RyvBoardTest, DspBootMarksTheRunningDspOrGivesUpAfterFiveAttempts) {
  WriteImage(dir + "/" + ryvboard::kDspImage);
  // The raw FPGA register window is needed to preset FPGA word 36 (byte 72). The test then checks
  // whether BootDsp cleared it.
  zelplat::RegWindow* win = MirtFpgaInterface::Instance().GetMirtFpgaMemMap();
  ASSERT_NE(win, nullptr);
  for (bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "DSP never runs" : "DSP runs");
    zelplat::SimSetFault("dsp", fault);
    // FPGA word 36 is set to 2 before each attempt, so finding 0 afterwards can only come from
    // this boot.
    win->Write16(2 * 36, 2);
    // The start mark is cleared for the same reason: a kStartMarkValue read afterwards proves this
    // boot wrote it.
    Poke(kStartMark, 0);
    // BootDsp must be entered with the DSP held in reset; the assertion that follows confirms the
    // model is held.
    ryvboard::DspReset(true);
    ASSERT_TRUE(zelplat::SimDspHeld());
    testing::internal::CaptureStdout();
    const bool booted = ryvboard::BootDsp(Dpr());
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(booted, !fault) << text;
    EXPECT_EQ(zelplat::SimDspBooted(), !fault);
    // The start mark and the FPGA word only for a DSP that runs.
    EXPECT_EQ(Peek(kStartMark), fault ? 0 : kStartMarkValue);
    EXPECT_EQ(PeekFpga(2 * 36, 2), fault ? 2u : 0u);
    // Counts the load messages. There is one for a DSP that runs, and five when the "dsp" fault
    // keeps it from running, with retries numbered up to 4 and never 5.
    size_t loads = 0;
    for (size_t at = text.find(" - loading dsp image..."); at != std::string::npos;
         at = text.find(" - loading dsp image...", at + 1))
      ++loads;
    EXPECT_EQ(loads, fault ? 5u : 1u) << text;
    EXPECT_EQ(text.find("\n retry no 4:\n") != std::string::npos, fault) << text;
    EXPECT_EQ(text.find("\n retry no 5:\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("******** Unable to boot DSP *********\n") != std::string::npos, fault) << text;
  }
}

TEST_F(RyvBoardTest, ResetLineHoldsThroughBothSignals) {
  // Hold: GPIO data-out bit 0x800 set and FPGA bit 0x400 clear; release:
  // the opposite; the simulated DSP follows either signal.
  ryvboard::DspReset(true);
  EXPECT_TRUE(zelplat::SimDspHeld());
  uint32_t gpio = 0;
  // This 4-byte register lies outside the FPGA window, so it is read with SimPeek directly rather
  // than through PeekFpga.
  zelplat::SimPeek(0xF0000B10u, 4, &gpio);
  EXPECT_EQ(gpio & 0x800, 0x800u);
  EXPECT_EQ(PeekFpga(0x58, 4) & 0x400, 0u);
  ryvboard::DspReset(false);
  EXPECT_FALSE(zelplat::SimDspHeld());
  zelplat::SimPeek(0xF0000B10u, 4, &gpio);
  EXPECT_EQ(gpio & 0x800, 0u);
  EXPECT_EQ(PeekFpga(0x58, 4) & 0x400, 0x400u);
}

TEST_F(RyvBoardTest, OutputsOffShutsEveryValveAndTheOutputWord) {
  // Every channel's mode word is first set to 5, so finding kModeShut afterwards proves that
  // OutputsOff wrote it.
  for (unsigned n = 1; n <= kChannels; ++n) Poke(ChannelWord(n, kChMode), 5);
  zelplat::SimPoke(kFpga + 2 * 49, 2, 0x1F);
  ryvboard::OutputsOff();
  // Checked at the fixed words 25, 83 and 141, which are 58 apart. A change in ChannelWord's
  // layout therefore fails here.
  for (unsigned w : {25u, 83u, 141u}) EXPECT_EQ(Peek(w), kModeShut) << w;
  EXPECT_EQ(PeekFpga(2 * 49, 2), 0u);
  // The area at kByteOffset fits, but one starting only 0x2000 bytes before the end of the FPGA
  // window is refused.
  EXPECT_TRUE(ryvboard::DprFits(Dpr()));
  EXPECT_FALSE(ryvboard::DprFits(MirtFpgaInterface::Instance().Area(kMirtFpgaSize - 0x2000)));
}

// ------------------------------------------------------------------ manager

class RyvManagerTest : public ::testing::Test {
 protected:
  // A fresh manager is created for each test over the same RAM area. The devices it makes live in
  // the device layer and outlive it until TearDown destroys them.
  void SetUp() override {
    zelplat::SimResetRegisters();
    mgr = new RyvManager("RYV", Dpr());
  }
  void TearDown() override {
    // The manager is taken off ZelFxDevManager's list before it is deleted, so the list is never
    // left pointing at freed memory.
    ZelFxDevManager::ListRemove(mgr);
    delete mgr;
    // Users before the devices they use, the board last.
    for (const char* name : kAll) ZelDevice::Destroy(ZelDevice::FindExisting(name));
    zelplat::SimResetRegisters();
  }
  // Collects the names of existing devices in kAll order, so each expectation compares as an
  // ordered vector.
  static std::vector<std::string> Made() {
    std::vector<std::string> made;
    for (const char* name : kAll)
      if (ZelDevice* d = ZelDevice::FindExisting(name)) made.push_back(d->Name());
    return made;
  }
  // REG, FS and DPS stop at 2, while IP, PS and V go up to 3. This matches the names the table
  // below expects to be refused.
  static constexpr const char* kAll[] = {
      "RYV/REG1", "RYV/REG2", "RYV/IP1", "RYV/IP2", "RYV/IP3", "RYV/FS1", "RYV/FS2", "RYV/PS1",
      "RYV/PS2",  "RYV/PS3",  "RYV/DPS1", "RYV/DPS2", "RYV/V1", "RYV/V2", "RYV/V3", "RYV"};
  RyvManager* mgr = nullptr;
};

TEST_F(RyvManagerTest, NamesMakeTheirDeviceAndWhatItNeeds) {
  enum What { kNone, kBoard, kValve, kPress, kDiff, kFlow, kPressReg, kFlowReg };
  struct Case {
    const char* line;
    What what;
    std::vector<std::string> made;   // every device afterwards, in kAll order
  } const cases[] = {
      {"RYV", kBoard, {"RYV"}},
      {"ryv", kBoard, {"RYV"}},
      {"ryv/v3", kValve, {"RYV/V3", "RYV"}},
      {"RYV/V0", kNone, {"RYV"}},
      {"RYV/ps3", kPress, {"RYV/PS3", "RYV"}},
      {"RYV/PS4", kNone, {}},
      {"RYV/DPS2", kDiff, {"RYV/DPS2", "RYV"}},
      {"RYV/DPS3", kNone, {}},
      {"Ryv/Fs2", kFlow, {"RYV/FS2", "RYV/PS2", "RYV/DPS2", "RYV"}},
      {"RYV/FS3", kNone, {}},
      {"RYV/IP3", kPressReg, {"RYV/IP3", "RYV/PS3", "RYV/V3", "RYV"}},
      {"RYV/IP4", kNone, {}},
      {"RYV/reg1", kFlowReg, {"RYV/REG1", "RYV/FS1", "RYV/PS1", "RYV/DPS1", "RYV/V1", "RYV"}},
      {"RYV/REG3", kNone, {}},
      {"RYV/", kNone, {}},
      {"RYV/V", kNone, {}},
      {"RYV/V1x", kNone, {}},
      {"RYV/X1", kNone, {}},
      {"RYVX", kNone, {}},
      {"RYV1", kNone, {}},
      {"RYV/REG-1", kNone, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Case does not matter: "ryv", "Ryv/Fs2" and "RYV/reg1" all succeed and come out upper case. A
    // refused name makes nothing, except "RYV/V0", which still leaves the board behind.
    ZelDevice* dev = mgr->Create(c.line);
    switch (c.what) {
      case kNone: EXPECT_EQ(dev, nullptr); break;
      case kBoard: EXPECT_NE(dynamic_cast<RyvDev*>(dev), nullptr); break;
      case kValve: EXPECT_NE(dynamic_cast<RyvValve*>(dev), nullptr); break;
      case kPress:
      case kDiff: {
        auto* ps = dynamic_cast<RyvPS*>(dev);
        ASSERT_NE(ps, nullptr);
        EXPECT_EQ(ps->IsDifferential(), c.what == kDiff);
        break;
      }
      case kFlow: EXPECT_NE(dynamic_cast<RyvFS*>(dev), nullptr); break;
      case kPressReg:
      case kFlowReg: {
        auto* reg = dynamic_cast<RyvReg*>(dev);
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(reg->IsFlow(), c.what == kFlowReg);
        break;
      }
    }
    // A device brings everything it uses. FS2 brings PS2, DPS2 and the board, and REG1 brings FS1
    // with its sensors plus V1.
    EXPECT_EQ(Made(), c.made);
    // Everything is destroyed after each case, board included, so the next case starts with no
    // devices.
    for (const char* name : kAll) ZelDevice::Destroy(ZelDevice::FindExisting(name));
  }
}

TEST_F(RyvManagerTest, AnotherLookUpGetsTheSameDevices) {
  // Made through the device layer once, found again: no second device of a
  // name, and the regulators share the channel's valve.
  ZelDevice* ip = ZelDevice::FindOrCreate("RYV/IP1");
  ASSERT_NE(ip, nullptr);
  ZelDevice* valve = ZelDevice::FindExisting("RYV/V1");
  ASSERT_NE(valve, nullptr);
  // Create returns the device already made under that name rather than a second one.
  EXPECT_EQ(mgr->Create("RYV/IP1"), ip);
  EXPECT_EQ(mgr->Create("RYV/V1"), valve);
  // REG1 also needs V1, and it must reuse the valve that IP1 already made.
  ZelDevice* reg = ZelDevice::FindOrCreate("RYV/REG1");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(ZelDevice::FindExisting("RYV/V1"), valve);
  // For the plain board name, the manager answers with the single board instance that
  // RyvDev::Existing reports.
  EXPECT_EQ(mgr->Create("RYV"), RyvDev::Existing());
}

}  // namespace ryvboard_test
