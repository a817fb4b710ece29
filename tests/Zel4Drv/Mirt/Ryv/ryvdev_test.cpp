// The RYV board device on the simulated board's plain register memory: the
// dual-port RAM is the CPU-board window from byte 0x4000; a hook on the
// RtTrig word stands for the DSP's flash commands.
//
// Expected numbers, worked out by hand:
//   magic "RYV1" stored swapped: word 0 = "V1" = 0x5631, word 1 = "RY" =
//   0x5259; a printed wrong magic shows word 0 then word 1.
//   fixed point -1.5: -1.5 x 65536 = -98304 = 0xFFFE8000 -> low 0x8000,
//   high 0xFFFE. 30 psi as bar: 30 x 0.0689475729 = 2.06842719 ->
//   x 65536 = 135556.4 -> 135556 = 0x00021184.
//   DSP pressure: 0x0050 = 80 / 16 = 5 bar = 72.518869 psi.
#include "Zel4Drv/Mirt/Ryv/ryvdev.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "OS/clock.h"
#include "OS/platform/platform.h"
#include "OS/requester.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "sim/sim_dsp.h"
#include "tests/Zel4/domain_events.h"
#include "tests/support/memstream.h"
#include "tests/support/scratch_dir.h"

namespace ryvdev_test {

using namespace ryvdpr;

// Tests the RYV board device against word-addressed dual-port RAM. Peek and Poke read or write the
// 16-bit word at index w, two bytes per word from kDprPhys, and FakeDsp answers the flash commands
// through register hooks. Before each test the RyvDevTest fixture resets the simulated registers,
// points the calibration directory into a scratch directory, shortens the DSP wait and installs
// the fake DSP. Afterwards it restores the static settings and removes the environment setting.
// The tests cover the block check, the backup file on disk, service parameters, fixed-point
// conversion and supervision; the last test uses the full simulated board instead of the fake DSP.
constexpr uint64_t kDprPhys = 0xE0000000u + kByteOffset;

uint16_t Peek(unsigned w) {
  uint32_t v = 0;
  // Only two bytes are read, so the upper half of v stays zero and the cast loses nothing.
  zelplat::SimPeek(kDprPhys + 2 * w, 2, &v);
  return static_cast<uint16_t>(v);
}
void Poke(unsigned w, uint16_t v) { zelplat::SimPoke(kDprPhys + 2 * w, 2, v); }

// A valid calibration block: magic, data words i * 3, checksum.
std::vector<uint16_t> ValidBlock() {
  // Words between the magic pair and the checksum get i * 3 + 0x9000, so word 2 is 0x9006 and word
  // 5 is 0x900F, the values the backup tests look for in the file and in the compare output.
  std::vector<uint16_t> b(kCalibWords, 0);
  b[0] = kMagicLow;
  b[1] = kMagicHigh;
  for (unsigned i = 2; i < kCalibWords - 2; ++i) b[i] = static_cast<uint16_t>(i * 3 + 0x9000);
  uint32_t sum = 0;
  // The checksum covers the magic and the data words but not its own two words; it is stored low
  // half first in the last two words.
  for (unsigned i = 0; i < kCalibWords - 2; ++i) sum += b[i];
  b[kCalibWords - 2] = static_cast<uint16_t>(sum & 0xFFFF);
  b[kCalibWords - 1] = static_cast<uint16_t>(sum >> 16);
  return b;
}

void WriteBackup(const std::vector<uint16_t>& b, size_t count) {
  // Writes one four-digit hex word per line; a count below kCalibWords makes a short file. fopen
  // fails while the calibration directory is missing, so callers create it first.
  FILE* f = fopen(RyvDev::CalibBackupPath().c_str(), "w");
  ASSERT_NE(f, nullptr);
  for (size_t i = 0; i < count; ++i) fprintf(f, "%04x\n", b[i]);
  fclose(f);
}

std::string ReadFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  std::string s;
  int c;
  while ((c = fgetc(f)) != EOF) s.push_back(static_cast<char>(c));
  fclose(f);
  return s;
}

// The DSP's side of the flash commands: a write of 1 to RtTrig with LogSet
// 21 copies `flash` into the RAM's block, with 22 copies the RAM's block
// into `flash`; both clear RtTrig. A write of 1 to the read-flash word is
// cleared at once. With `dead` the DSP leaves the words alone.
struct FakeDsp {
  std::vector<uint16_t> flash = ValidBlock();
  bool dead = false;
  // Counts accepted trigger writes, so a test can prove that no flash command was issued.
  int commands = 0;

  void Install() {
    zelplat::RegHook trig;
    trig.onWrite = [this](uint32_t, uint32_t written) -> uint32_t {
      // The value the hook returns is what the word keeps. A dead DSP, or a write other than 1,
      // leaves the written value in place; otherwise the returned 0 clears RtTrig, which is what
      // the device waits for.
      if (dead || written != 1) return written;
      ++commands;
      // LogSet is read when the trigger is written, so the device has to set it first; the backup
      // test checks it holds kCmdReadFlash afterwards.
      const uint16_t set = Peek(kLogSet);
      for (unsigned i = 0; i < kCalibWords; ++i) {
        if (set == kCmdReadFlash) Poke(kCalib + i, flash[i]);
        if (set == kCmdWriteFlash) flash[i] = Peek(kCalib + i);
      }
      return 0;
    };
    ASSERT_TRUE(zelplat::SimSetRegHook(kDprPhys + 2 * kRtTrig, 2, trig));
    zelplat::RegHook read;
    // The read-flash word gets no copy; it is only cleared, unless the DSP is dead.
    read.onWrite = [this](uint32_t, uint32_t written) -> uint32_t { return dead ? written : 0; };
    ASSERT_TRUE(zelplat::SimSetRegHook(kDprPhys + 2 * kReadFlash, 2, read));
  }
};

class RyvDevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting first drops words and hooks left by an earlier test; the hooks are installed after
    // it.
    zelplat::SimResetRegisters();
    dpr = MirtFpgaInterface::Instance().Area(kByteOffset);
    ASSERT_TRUE(dpr);
    // The cfg subdirectory is not created here, so each test starts with no calibration directory
    // and no backup.
    RyvDev::SetCalibDir(dir.path + "/cfg");
    // A 50 ms wait keeps the dead-DSP tests short; TearDown restores the default because the
    // setting is static.
    RyvDev::SetDspWaitMs(50);
    dsp.Install();
  }
  void TearDown() override {
    dev.reset();
    RyvDev::SetDspWaitMs(RyvDev::kDefaultDspWaitMs);
    // Removes the service code a test may have set with setenv, so later tests start without it.
    unsetenv(RyvDev::kServiceCodeSetting);
    zelplat::SimResetRegisters();
  }
  RyvDev& Dev() {
    // Built on first use, so a test can poke words before construction and then see what the
    // constructor changed.
    if (!dev) dev = ZelDevice::Owner<RyvDev>(ZelDevice::Make<RyvDev>(dpr));
    return *dev;
  }
  // The power word lies outside the dual-port RAM and is written as a 32-bit value.
  void SetPowerGood(bool good) { zelplat::SimPoke(0xE0000000u + ryvfpga::kPowerWord, 4, good ? ryvfpga::kPowerGood : 0); }

  ScratchDir dir{"ryv_test_"};
  FpgaArea dpr;
  FakeDsp dsp;
  ZelDevice::Owner<RyvDev> dev;
};

// ---------------------------------------------------------------- block check

TEST(RyvCalibBlock, ValidOnlyWithSwappedMagicAndSumOfTheDataWords) {
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint16_t>&);
    bool valid;
    const char* message;
  };
  const Case cases[] = {
      {"valid", [](std::vector<uint16_t>&) {}, true, ""},
      {"magic unswapped",
       [](std::vector<uint16_t>& b) {
         // Same words swapped: the sum stays right.
         std::swap(b[0], b[1]);
       },
       false, "magicnumber failed: is 52595631, should be 56315259\n"},
      {"sum over the checksum words too",
       [](std::vector<uint16_t>& b) {
         uint32_t sum = 0;
         // Summing all kCalibWords adds the old checksum words in, so the stored value no longer
         // matches the data words. Only the message prefix is compared because the printed number
         // depends on the data.
         for (unsigned i = 0; i < kCalibWords; ++i) sum += b[i];
         b[kCalibWords - 2] = static_cast<uint16_t>(sum);
         b[kCalibWords - 1] = static_cast<uint16_t>(sum >> 16);
       },
       false, "checksum failed: is "},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> b = ValidBlock();
    c.spoil(b);
    zeltest::MemOut out;
    EXPECT_EQ(RyvDev::CheckCalibBlock(b.data(), out.get()), c.valid) << c.what;
    // rfind at position 0 can only match at the start, so this checks that the output begins with
    // the expected message.
    EXPECT_EQ(out.Text().rfind(c.message, 0), 0u) << c.what << ": " << out.Text();
  }
}

// ---------------------------------------------------------------- backup

TEST_F(RyvDevTest, ShortBackupCountsAsAbsentAndMissingOneIsSilent) {
  std::vector<uint16_t> b(kCalibWords);
  zeltest::MemOut out;
  // With no directory and no file, ReadBackup fails and prints nothing.
  EXPECT_FALSE(RyvDev::ReadBackup(b.data(), out.get()));
  EXPECT_EQ(out.Text(), "");
  std::filesystem::create_directories(RyvDev::CalibDir());
  // With one word missing the read fails and reports error at 253, so a truncated backup counts as
  // absent.
  WriteBackup(ValidBlock(), kCalibWords - 1);
  EXPECT_FALSE(RyvDev::ReadBackup(b.data(), out.get()));
  EXPECT_EQ(out.Text(), "error at 253\n");
  WriteBackup(ValidBlock(), kCalibWords);
  EXPECT_TRUE(RyvDev::ReadBackup(b.data(), out.get()));
  EXPECT_EQ(b, ValidBlock());
}

TEST_F(RyvDevTest, CreateBackupWritesANewFileOnceAndThenFindsItEqual) {
  zeltest::MemOut out;
  // No backup exists yet, so the call reads the flash through the fake DSP, creates the cfg
  // directory and writes a new file.
  ASSERT_TRUE(RyvDev::CreateCalibBackUp(dpr, false, out.get())) << out.Text();
  // The directory was made; the command words were set before the start.
  EXPECT_EQ(Peek(kLogSet), kCmdReadFlash);
  EXPECT_EQ(Peek(kLogChannel), 1);
  EXPECT_NE(out.Text().find("ReadBackup returned false\nwriting new backup\nBackup file saved\n"), std::string::npos)
      << out.Text();
  const std::string file = ReadFile(RyvDev::CalibBackupPath());
  // The file holds space-separated four-digit hex words: the magic pair, then 9006 = 2 * 3 +
  // 0x9000. ReadBackup also accepts the one-word-per-line form that WriteBackup writes.
  EXPECT_EQ(file.substr(0, 15), "5631 5259 9006 ");
  std::vector<uint16_t> b(kCalibWords);
  ASSERT_TRUE(RyvDev::ReadBackup(b.data(), nullptr));
  EXPECT_EQ(b, dsp.flash);

  zeltest::MemOut again;
  EXPECT_TRUE(RyvDev::CreateCalibBackUp(dpr, true, again.get()));
  EXPECT_EQ(again.Text().rfind("read flash read flash ", 0), 0u) << again.Text();
  EXPECT_NE(again.Text().find("compare: equal yes\n"), std::string::npos);
  EXPECT_EQ(again.Text().find("writing new backup"), std::string::npos);

  // The flash changed: the first difference is shown and a new file made.
  dsp.flash = ValidBlock();
  dsp.flash[5] = 0x1111;
  // Word 5 goes from 0x900F to 0x1111, and the low checksum word is shifted by the same
  // difference. The block is still accepted, so the run reaches the compare and reports word 5
  // with its new and its backup value.
  dsp.flash[kCalibWords - 2] = static_cast<uint16_t>(dsp.flash[kCalibWords - 2] + 0x1111 - (5 * 3 + 0x9000));
  zeltest::MemOut changed;
  EXPECT_TRUE(RyvDev::CreateCalibBackUp(dpr, false, changed.get())) << changed.Text();
  EXPECT_NE(changed.Text().find("5: new: 1111, backup 900f\ncompare: equal no\nwriting new backup\n"),
            std::string::npos)
      << changed.Text();
}

TEST_F(RyvDevTest, BackupFileAndDirectoryGetTheirOwnModesAndNoLinkIsFollowed) {
  // The program runs with a file-creation mask of 0.
  const mode_t old = umask(0);
  // A two-level path shows that missing parent directories are created too.
  RyvDev::SetCalibDir(dir.path + "/a/b");
  zeltest::MemOut out;
  const bool ok = RyvDev::CreateCalibBackUp(dpr, false, out.get());
  umask(old);
  ASSERT_TRUE(ok) << out.Text();
  struct stat st {};
  ASSERT_EQ(stat((dir.path + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(RyvDev::CalibBackupPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A link in place of the backup is not written through.
  std::filesystem::remove(RyvDev::CalibBackupPath());
  const std::string target = dir.path + "/target";
  // The link points to a file that does not exist; since it still does not exist afterwards, the
  // save did not write through the link.
  std::filesystem::create_symlink(target, RyvDev::CalibBackupPath());
  zeltest::MemOut linked;
  EXPECT_FALSE(RyvDev::CreateCalibBackUp(dpr, false, linked.get()));
  EXPECT_NE(linked.Text().find("Backup file could not be saved\n"), std::string::npos) << linked.Text();
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(RyvDevTest, CreateBackupNeverSavesAnInvalidBlock) {
  struct Case {
    const char* what;
    bool spoilSum;
    uint16_t errBits;
    const char* message;
  };
  const Case cases[] = {
      {"checksum wrong", true, 0, "Calib data not valid, new backup file not saved\n"},
      {"DSP reports erased flash", false, kErrErased, " calibflash data not valid!\n"},
  };
  for (const Case& c : cases) {
    dsp.flash = ValidBlock();
    // Flipping the lowest bit of the high checksum word breaks the sum while magic and data stay
    // intact.
    if (c.spoilSum) dsp.flash[kCalibWords - 1] ^= 1;
    // The second case has a valid block, so only the DSP's kErrErased report stops the save.
    Poke(kErrBits, c.errBits);
    zeltest::MemOut out;
    EXPECT_FALSE(RyvDev::CreateCalibBackUp(dpr, false, out.get())) << c.what;
    EXPECT_NE(out.Text().find(c.message), std::string::npos) << c.what << ": " << out.Text();
    // Neither case saves a file, so no cleanup is needed between them.
    EXPECT_FALSE(std::filesystem::exists(RyvDev::CalibBackupPath())) << c.what;
  }
}

TEST_F(RyvDevTest, DeadDspEndsEveryFlashWaitWithAFailure) {
  // A dead DSP never clears the command words, so each wait runs out after the 50 ms set in SetUp.
  dsp.dead = true;
  zeltest::MemOut out;
  EXPECT_FALSE(RyvDev::CreateCalibBackUp(dpr, true, out.get()));
  // The word named in the message depends on the second argument: 4 with true, 15 with false.
  EXPECT_NE(out.Text().find("DSP did not answer (word 4)"), std::string::npos) << out.Text();
  EXPECT_FALSE(RyvDev::CreateCalibBackUp(dpr, false, out.get()));
  EXPECT_NE(out.Text().find("DSP did not answer (word 15)"), std::string::npos) << out.Text();
  std::filesystem::create_directories(RyvDev::CalibDir());
  // A valid backup on disk ensures the install fails because of the DSP, not because of the file.
  WriteBackup(ValidBlock(), kCalibWords);
  EXPECT_FALSE(RyvDev::InstallCalibBackUp(dpr, out.get()));
  EXPECT_NE(Peek(kInstall), kRequest);
}

TEST_F(RyvDevTest, InstallCopiesAValidBackupAndAsksForTheFlashWrite) {
  std::filesystem::create_directories(RyvDev::CalibDir());
  std::vector<uint16_t> bad = ValidBlock();
  // The magic pair in the opposite order, which the block check refuses; the sum is unchanged.
  bad[0] = 0x5259;
  bad[1] = 0x5631;
  WriteBackup(bad, kCalibWords);
  zeltest::MemOut out;
  EXPECT_FALSE(RyvDev::InstallCalibBackUp(dpr, out.get()));
  EXPECT_NE(out.Text().find("backup file not valid\n"), std::string::npos);
  // The file is refused before any flash command is sent.
  EXPECT_EQ(dsp.commands, 0);
  EXPECT_NE(Peek(kInstall), kRequest);

  // With the fake flash zeroed, equality afterwards can only come from the write-flash copy of the
  // installed block.
  dsp.flash.assign(kCalibWords, 0);
  WriteBackup(ValidBlock(), kCalibWords);
  zeltest::MemOut ok;
  EXPECT_TRUE(RyvDev::InstallCalibBackUp(dpr, ok.get()));
  EXPECT_EQ(ok.Text(), "backup file installed\n");
  EXPECT_EQ(dsp.flash, ValidBlock());
  EXPECT_EQ(Peek(kInstall), kRequest);
}

// ---------------------------------------------------------------- parameters

TEST_F(RyvDevTest, ServiceParametersChangeOnlyForTheSessionThatGaveTheCode) {
  RyvDev& d = Dev();
  Requester const session{Requester::NewSession(), true};
  Requester const other{Requester::NewSession(), true};
  Requester const stranger{Requester::NewSession(), false};
  RequesterScope as(session);
  Poke(kLogSet, 3);
  // These words are poked directly; the refused writes below must leave them as they are.
  Poke(kDisableWD, 0);   // as after the first supervision pass
  EXPECT_FALSE(ZelDevice::SetParam(&d, RyvDev::kParLogSet, 7));
  EXPECT_EQ(Peek(kLogSet), 3);
  double v = 0;
  // Without the code a read returns false, but v is still filled with the word's value.
  EXPECT_FALSE(d.GetParam(RyvDev::kParLogSet, &v));
  EXPECT_EQ(v, 3);
  // Without the setting the code of old opens nothing.
  ASSERT_TRUE(ZelDevice::SetParam(&d, RyvDev::kParTuneCode, 6402));
  EXPECT_FALSE(ZelDevice::SetParam(&d, RyvDev::kParDisableWD, 1));
  EXPECT_EQ(Peek(kDisableWD), 0);

  setenv(RyvDev::kServiceCodeSetting, "6402", 1);
  {
    // A requester built with false cannot even give the code.
    RequesterScope const as2(stranger);
    EXPECT_FALSE(ZelDevice::SetParam(&d, RyvDev::kParTuneCode, 6402));
    EXPECT_FALSE(ZelDevice::SetParam(&d, RyvDev::kParDisableWD, 1));
    EXPECT_EQ(Peek(kDisableWD), 0);
  }
  ASSERT_TRUE(ZelDevice::SetParam(&d, RyvDev::kParTuneCode, 6402));
  ASSERT_TRUE(d.GetParam(RyvDev::kParTuneCode, &v));
  EXPECT_EQ(v, 1) << "a read shows open, never the code";
  // Other sessions and a default requester see the parameters closed: the code reads 0 and writes
  // fail.
  for (Requester const& who : {other, stranger, Requester{}}) {
    RequesterScope const as2(who);
    EXPECT_FALSE(ZelDevice::SetParam(&d, RyvDev::kParRegInterval, 4)) << who.session;
    ASSERT_TRUE(d.GetParam(RyvDev::kParTuneCode, &v));
    EXPECT_EQ(v, 0) << who.session;
  }
  // RegInterval keeps the 1 that the constructor wrote.
  EXPECT_EQ(Peek(kRegInterval), 1);
  EXPECT_TRUE(d.GetParam(RyvDev::kParLogSet, &v));
  EXPECT_TRUE(ZelDevice::SetParam(&d, RyvDev::kParLogSet, 22));
  // 22 is accepted and 23 refused, both through ZelDevice::SetParam and through the device's own
  // SetParam.
  EXPECT_FALSE(ZelDevice::SetParam(&d, RyvDev::kParLogSet, 23));
  EXPECT_FALSE(d.SetParam(RyvDev::kParLogSet, 23));
  EXPECT_EQ(Peek(kLogSet), 22);

  // DisableWD also clears the watchdog counter.
  Poke(kWdCounter, 55);
  EXPECT_TRUE(ZelDevice::SetParam(&d, RyvDev::kParDisableWD, 1));
  EXPECT_EQ(Peek(kDisableWD), 1);
  EXPECT_EQ(Peek(kWdCounter), 0);

  // Another value closes the parameters for the session.
  ASSERT_TRUE(ZelDevice::SetParam(&d, RyvDev::kParTuneCode, 1234));
  EXPECT_FALSE(ZelDevice::SetParam(&d, RyvDev::kParRegInterval, 4));
  EXPECT_EQ(Peek(kRegInterval), 1);
}

TEST_F(RyvDevTest, NegativeFactorsKeepTheirSignInTheRamWords) {
  RyvDev& d = Dev();
  // Stored low word first; the sign is carried into the high word.
  ASSERT_TRUE(d.SetParam(RyvDev::kParGain, -1.5));
  EXPECT_EQ(Peek(kGain), 0x8000);
  EXPECT_EQ(Peek(kGain + 1), 0xFFFE);
  double v = 0;
  ASSERT_TRUE(d.GetParam(RyvDev::kParGain, &v));
  EXPECT_DOUBLE_EQ(v, -1.5);
  // ToWord16 keeps the sign as two's complement (-5 gives 0xFFFB) and clamps out-of-range values
  // to 0x8000 and 0x7FFF.
  EXPECT_EQ(RyvDev::ToWord16(-5.0), 0xFFFB);
  EXPECT_EQ(RyvDev::ToWord16(-1e9), 0x8000);
  EXPECT_EQ(RyvDev::ToWord16(1e100), 0x7FFF);

  // A psi board stores bar.
  ASSERT_TRUE(d.SetParam(RyvDev::kParUsUnits, 1));
  ASSERT_TRUE(d.SetParam(RyvDev::kParOffset, 30.0));
  EXPECT_EQ(Peek(kOffset), 0x1184);
  EXPECT_EQ(Peek(kOffset + 1), 0x0002);
  Poke(kSupplyPress, 80);
  ASSERT_TRUE(d.Read(RyvDev::kSigSupplyPress, &v));
  EXPECT_NEAR(v, 72.518869, 1e-6);
  EXPECT_EQ(d.SignalUnit(RyvDev::kSigSupplyPress), kUnitPsi);
  // kParMinVal also reads in psi and equals the 5 bar of the pressure word; kParMaxVal cannot be
  // read.
  ASSERT_TRUE(d.GetParam(kParMinVal, &v));
  EXPECT_NEAR(v, 72.518869, 1e-6);
  EXPECT_FALSE(d.GetParam(kParMaxVal, &v));
}

// ---------------------------------------------------------------- supervision

TEST_F(RyvDevTest, ConstructionPreparesTheChannelsAndTheFirstPassArmsTheWatchdog) {
  // PressSet is poked to 99 before construction so the test can show that the constructor zeroes
  // it.
  for (unsigned n = 1; n <= kChannels; ++n) Poke(ChannelWord(n, kChPressSet), 99);
  RyvDev& d = Dev();
  for (unsigned n = 1; n <= kChannels; ++n) {
    EXPECT_EQ(Peek(ChannelWord(n, kChMode)), 1);
    EXPECT_EQ(Peek(ChannelWord(n, kChPressSet)), 0);
  }
  EXPECT_EQ(Peek(kDisableWD), 1);
  EXPECT_EQ(Peek(kRegInterval), 1);
  // Halt reasons in flag bits 17 to 24, shown as signals 67 to 74.
  EXPECT_STREQ(d.SignalName(67), "PSFail1");
  EXPECT_STREQ(d.SignalName(68), "DPSFail1");
  EXPECT_STREQ(d.SignalName(72), "DPSFail3");
  EXPECT_STREQ(d.SignalName(73), "SupplyPressure");
  EXPECT_STREQ(d.SignalName(74), "CriticalError");
  Poke(kWdCounter, 3000);
  // The first pass clears DisableWD and the counter, and raises no error even with 3000 in it.
  d.CheckState(100);
  EXPECT_EQ(Peek(kDisableWD), 0);
  EXPECT_EQ(Peek(kWdCounter), 0);
  EXPECT_FALSE(d.WatchdogError());
}

TEST_F(RyvDevTest, WatchdogOverrunShutsTheValvesAndLatchesACriticalError) {
  domtest::EventCatcher events;
  // The manual clock lets the test step time for the delayed calibration enable.
  linuxHlpClockManual(true);
  SetPowerGood(true);
  RyvDev& d = Dev();
  // MinVal 0 keeps the zero supply-pressure word from falling below the minimum, so only the
  // watchdog acts.
  ASSERT_TRUE(d.SetParam(kParMinVal, 0));
  d.CheckState(100);
  // 2000 is still accepted and the counter cleared; 2001 is the first value that trips.
  Poke(kWdCounter, 2000);
  d.CheckState(100);
  EXPECT_EQ(Peek(kWdCounter), 0);
  EXPECT_EQ(d.Status() & 1u, 0u);

  Poke(kWdCounter, 2001);
  d.CheckState(100);
  EXPECT_TRUE(d.WatchdogError());
  // After the trip the counter is left as it was written.
  EXPECT_EQ(Peek(kWdCounter), 2001);
  for (unsigned n = 1; n <= kChannels; ++n) EXPECT_EQ(Peek(ChannelWord(n, kChMode)), kModeShut);
  EXPECT_EQ(d.Status() & 1u, 1u);
  std::vector<domtest::Event> ev = events.Drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, 3250);
  EXPECT_EQ(ev[0].text, "WatchdogError");

  // The delayed action enables the calibration a second later.
  linuxHlpClockAdvanceMs(999);
  d.CheckState(100);
  EXPECT_EQ(Peek(kCalibEnable), 0);
  linuxHlpClockAdvanceMs(1);
  d.CheckState(100);
  EXPECT_EQ(Peek(kCalibEnable), 1);
  linuxHlpClockManual(false);
  EXPECT_TRUE(events.Drain().empty());
}

TEST_F(RyvDevTest, SupplyPressurePowerAndCalibrationErrorsRaiseOncePerRise) {
  domtest::EventCatcher events;
  SetPowerGood(true);
  // The DSP run bit is set so that the test can see the power fault clear it.
  zelplat::SimPoke(0xE0000000u + ryvfpga::kDspResetWord, 4, ryvfpga::kDspRun);
  RyvDev& d = Dev();
  // Pressure words count 1/16 bar: 6 * 16 is 6 bar, above the 5 bar minimum, and 4 * 16 is 4 bar,
  // below it.
  Poke(kSupplyPress, 6 * 16);
  d.CheckState(100);
  // A second pass in each state shows that an event comes only on the rise, not on every pass.
  d.CheckState(100);
  EXPECT_TRUE(events.Drain().empty());

  Poke(kSupplyPress, 4 * 16);
  d.CheckState(100);
  d.CheckState(100);
  for (unsigned n = 1; n <= kChannels; ++n) EXPECT_EQ(Peek(ChannelWord(n, kChMode)), kModeShut);
  std::vector<domtest::Event> ev = events.Drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, 3208);
  EXPECT_EQ(d.Status() & 1u, 1u);
  Poke(kSupplyPress, 6 * 16);
  d.CheckState(100);
  EXPECT_EQ(d.Status() & 1u, 0u);

  // Two calibration error bits and the power loss arrive at once; two passes give three events,
  // one per condition.
  Poke(kErrBits, kErrChecksum | kErrMagic);
  SetPowerGood(false);
  d.CheckState(100);
  d.CheckState(100);
  ev = events.Drain();
  std::vector<std::string> texts;
  // Events coded 3250 are compared by their text, the others by their code.
  for (const auto& e : ev) texts.push_back(e.code == 3250 ? e.text : std::to_string(e.code));
  EXPECT_EQ(texts, (std::vector<std::string>{"Calib magic no", "3208", "Calib checksum"}));
  uint32_t reset = 0;
  zelplat::SimPeek(0xE0000000u + ryvfpga::kDspResetWord, 4, &reset);
  // The power fault also clears the DSP run bit.
  EXPECT_EQ(reset & ryvfpga::kDspRun, 0u);
  EXPECT_EQ(d.Status() & 1u, 1u);
}

TEST_F(RyvDevTest, BoardSignalsDriveTheirWords) {
  RyvDev& d = Dev();
  ASSERT_TRUE(d.Write(RyvDev::kSigFlashSave, 1, 0));
  EXPECT_EQ(Peek(kFlashSave), kRequest);
  double v = 0;
  ASSERT_TRUE(d.Read(RyvDev::kSigFlashSave, &v));
  EXPECT_EQ(v, 1);
  // Signal 8 writes CalibStart of channel 2, and signal 9 reads CalibState of channel 3.
  ASSERT_TRUE(d.Write(8, 1, 0));
  EXPECT_EQ(Peek(ChannelWord(2, kChCalibStart)), 1);
  Poke(ChannelWord(3, kChCalibState), 4);
  ASSERT_TRUE(d.Read(9, &v));
  EXPECT_EQ(v, 4);
  Poke(kRtIndex, 77);
  // With a dead DSP the trigger stays at 1 and can be read back; the write also zeroes RtIndex.
  dsp.dead = true;
  ASSERT_TRUE(d.Write(RyvDev::kSigRtTrig, 1, 0));
  EXPECT_EQ(Peek(kRtIndex), 0);
  EXPECT_EQ(Peek(kRtTrig), 1);
  Poke(kErrBits, 0x33);
  // Any write to the error-bit signal clears the whole word, whatever value is written.
  ASSERT_TRUE(d.Write(RyvDev::kSigErrBits, 5, 0));
  EXPECT_EQ(Peek(kErrBits), 0);

  // Shut-down on, then off: the valves go to mode 2 and CalibEnable to 0.
  Poke(kCalibEnable, 1);
  // Switching shut-down on leaves CalibEnable alone; only switching it off clears it.
  ASSERT_TRUE(d.Write(RyvDev::kSigShutDown, 1, 0));
  EXPECT_EQ(Peek(ChannelWord(1, kChMode)), kModeShut);
  EXPECT_EQ(Peek(kCalibEnable), 1);
  ASSERT_TRUE(d.Write(RyvDev::kSigShutDown, 0, 0));
  EXPECT_EQ(Peek(kCalibEnable), 0);
}

TEST(RyvChannelArea, OnlyTheThreeChannelsHaveAnArea) {
  unsigned w = 0;
  EXPECT_FALSE(RyvDev::ChannelDataWord(0, &w));
  EXPECT_FALSE(RyvDev::ChannelDataWord(4, &w));
  ASSERT_TRUE(RyvDev::ChannelDataWord(3, &w));
  // Channel 3's area starts at word 140, written as 24 + 2 * 58.
  EXPECT_EQ(w, 24u + 2 * 58u);
}

}  // namespace ryvdev_test

namespace ryvdev_test {

// The board device against the simulated board's DSP model.
TEST(RyvDevOnSimBoard, BackupFromTheSimulatedFlashAndItsChecksumFault) {
  // With no fixture, this test resets the registers itself at the start and at the end.
  zelplat::SimResetRegisters();
  ASSERT_TRUE(zelplat::SimBoardInstall(zelplat::kBoardRyv));
  ScratchDir dir{"ryv_sim_"};
  RyvDev::SetCalibDir(dir.path);
  const FpgaArea dpr = MirtFpgaInterface::Instance().Area(kByteOffset);
  RyvDev::SetDspWaitMs(50);
  zeltest::MemOut held;
  // The simulated DSP has not booted, so the wait runs out; the default wait is restored before
  // the real run.
  EXPECT_FALSE(RyvDev::CreateCalibBackUp(dpr, true, held.get()));   // DSP not running
  RyvDev::SetDspWaitMs(RyvDev::kDefaultDspWaitMs);

  zelplat::SimDspForceBoot();
  zeltest::MemOut out;
  EXPECT_TRUE(RyvDev::CreateCalibBackUp(dpr, true, out.get())) << out.Text();
  EXPECT_NE(out.Text().find("Backup file saved\n"), std::string::npos);
  EXPECT_TRUE(RyvDev::InstallCalibBackUp(dpr, nullptr));

  // The simulator control makes the DSP model report a checksum fault, and the save is refused
  // with the same message as for an erased flash.
  EXPECT_EQ(zelplat::SimControl("ryv badsum 1"), "ok");
  zeltest::MemOut bad;
  EXPECT_FALSE(RyvDev::CreateCalibBackUp(dpr, false, bad.get()));
  EXPECT_NE(bad.Text().find(" calibflash data not valid!\n"), std::string::npos) << bad.Text();
  zelplat::SimResetRegisters();
}

}  // namespace ryvdev_test
