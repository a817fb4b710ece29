// The Stov board's safety micro-controller against the simulated board's
// model of it: HEX files programmed and verified, every unsound file
// refused before the controller is touched, the programming port's faults,
// the image information file and the start-up's firmware check.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Nalb/Stov/stovio.h"
#include "Zel4Drv/Nalb/Stov/stovparl.h"
#include "Zel4Drv/Nalb/Stov/stovupgrade.h"
#include "lib/core/sys/file.h"
#include "tests/support/scratch_dir.h"

namespace stovio_test {

// One Intel HEX record line with its checksum and CR LF.
std::string Record(uint16_t address, uint8_t type, std::vector<uint8_t> const& bytes) {
  std::vector<uint8_t> all = {static_cast<uint8_t>(bytes.size()), static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address), type};
  all.insert(all.end(), bytes.begin(), bytes.end());
  unsigned sum = 0;
  for (uint8_t b : all) sum += b;
  all.push_back(static_cast<uint8_t>(-sum));
  std::string line = ":";
  char hex[3];
  for (uint8_t b : all) {
    snprintf(hex, sizeof hex, "%02X", b);
    line += hex;
  }
  return line + "\r\n";
}

std::vector<uint8_t> Bytes(unsigned n, uint8_t first) {
  std::vector<uint8_t> v;
  for (unsigned i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(first + i));
  return v;
}

const std::string kEnd = ":00000001FF\r\n";

// The controller's memory as the model shows it.
std::vector<uint8_t> Memory(const char* which, unsigned address, unsigned count) {
  std::vector<uint8_t> out;
  for (unsigned done = 0; done < count; done += 64) {
    unsigned const n = count - done < 64 ? count - done : 64;
    std::istringstream reply(zelplat::SimControl(std::string("nalb flash ") + which + " " +
                                                 std::to_string(address + done) + " " + std::to_string(n)));
    std::string ok;
    reply >> ok;
    EXPECT_EQ(ok, "ok");
    std::string b;
    while (reply >> b) out.push_back(static_cast<uint8_t>(strtoul(b.c_str(), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> Fill(std::vector<uint8_t> v, unsigned to) {
  v.resize(to, 0xFF);
  return v;
}

uint16_t ParlVersion() {
  uint16_t v = 0;
  FpgaArea{StovFpgaInterface::Instance().GetStovFpgaMemMap(), 0}.Read16(16, &v);
  return v;
}

class StovParlTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    zelplat::SimResetRegisters();
    zelplat::SimBoardInstall(zelplat::kBoardStov);
  }
  void TearDown() override {
    for (const char* f : {"parlhalt", "parldone", "parlreadback"}) zelplat::SimSetFault(f, false);
    ScratchDirTest::TearDown();
  }
  // Upgrades from a file of this text; the result and what was printed.
  int Upgrade(std::string const& text, std::string* printed = nullptr) {
    zeltest::WriteFile("parl.hex", text);
    FILE* f = fopen("parl.hex", "r");
    EXPECT_NE(f, nullptr);
    StovParl parl(FpgaArea{StovFpgaInterface::Instance().GetStovFpgaMemMap(), 0});
    testing::internal::CaptureStdout();
    int const r = parl.Upgrade(f);
    std::string const out = testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    fclose(f);
    return r;
  }
};

TEST_F(StovParlTest, ValidFileProgrammedAndVerified) {
  std::string const file = Record(0x0000, 0, Bytes(16, 0x00)) + Record(0x0010, 0, Bytes(16, 0x10)) +
                           Record(0x0050, 0, Bytes(4, 0x50)) +   // a gap over the page end
                           Record(0x3000, 0, Bytes(8, 0xA0)) +   // the EEPROM from here on
                           Record(0x3010, 0, Bytes(4, 0xB0)) + kEnd;
  std::string out;
  ASSERT_EQ(Upgrade(file, &out), 1) << out;
  EXPECT_NE(out.find("   48 bytes loaded\n"), std::string::npos) << out;
  std::vector<uint8_t> code = Bytes(32, 0x00);
  code = Fill(code, 0x50);
  for (uint8_t b : Bytes(4, 0x50)) code.push_back(b);
  EXPECT_EQ(Memory("code", 0, 0x100), Fill(code, 0x100));   // the rest erased
  std::vector<uint8_t> eeprom = Fill(Bytes(8, 0xA0), 16);
  for (uint8_t b : Bytes(4, 0xB0)) eeprom.push_back(b);
  EXPECT_EQ(Memory("eeprom", 0, 64), Fill(eeprom, 64));
  // Two code pages and one EEPROM page, the flash erased once.
  EXPECT_NE(zelplat::SimControl("nalb sum").find(" erases 1 pages 3"), std::string::npos);
  // Released, the controller runs the new firmware.
  EXPECT_EQ(ParlVersion(), 0x0103);
}

TEST_F(StovParlTest, FirstRecordAtTheEepromProgramsAnEmptyCodePage) {
  std::string out;
  ASSERT_EQ(Upgrade(Record(0x3000, 0, Bytes(16, 0x40)) + kEnd, &out), 1) << out;
  EXPECT_EQ(Memory("code", 0, 64), std::vector<uint8_t>(64, 0xFF));
  EXPECT_EQ(Memory("eeprom", 0, 32), Fill(Bytes(16, 0x40), 32));
  EXPECT_NE(zelplat::SimControl("nalb sum").find(" pages 2"), std::string::npos);
  // Nothing in the code flash: the controller has no firmware.
  EXPECT_EQ(ParlVersion(), 0);
}

TEST_F(StovParlTest, UnsoundFilesLeaveTheControllerUntouched) {
  std::string const good = Record(0x0000, 0, Bytes(16, 0x00));
  std::string badSum = good;
  badSum[badSum.size() - 3] = badSum[badSum.size() - 3] == '0' ? '1' : '0';
  // Many sound pages before the fault: none of them may be written.
  std::string longFile;
  for (uint16_t a = 0; a < 0x1000; a += 16) longFile += Record(a, 0, Bytes(16, static_cast<uint8_t>(a)));
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  } const cases[] = {
      {"bad checksum", badSum + kEnd, "\nError in inputfile"},
      {"LF only", ":10000000000102030405060708090A0B0C0D0E0F78\n" + kEnd, "\nError in inputfile"},
      {"not hex", ":1000000000010203040506070809XX0B0C0D0E0F78\r\n" + kEnd, "\nError in inputfile"},
      {"unknown record", good + ":020000021000EC\r\n" + kEnd, "\nUnknown record detected: 2"},
      {"address backwards", Record(0x0010, 0, Bytes(16, 0)) + Record(0x0000, 0, Bytes(16, 0)) + kEnd,
       "below 0x0020"},
      {"past the code flash", Record(0x2FF8, 0, Bytes(16, 0)) + kEnd, "past the end"},
      {"past the EEPROM", Record(0x3000, 0, Bytes(4, 0)) + Record(0x37F8, 0, Bytes(16, 0)) + kEnd, "past the end"},
      {"no end record", good, "\nError in inputfile"},
      {"fault at the end", longFile + badSum + kEnd, "\nError in inputfile"},
      {"empty", "", "\nError in inputfile"},
  };
  std::string const before = zelplat::SimControl("nalb sum");
  ASSERT_NE(before.find(" erases 0 pages 0"), std::string::npos);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(Upgrade(c.text, &out), 0);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(zelplat::SimControl("nalb sum"), before);
    EXPECT_EQ(ParlVersion(), 0x0102);   // still running the old firmware
  }
}

TEST_F(StovParlTest, PortFaultsFailTheVerification) {
  std::string const file = Record(0x0000, 0, Bytes(16, 0x10)) + kEnd;
  struct Case {
    const char* fault;
    const char* message;
  } const cases[] = {
      {"parlreadback", "\nerror: while trying to program 0x10 in address 0x0000, 0x11 was read back!\n"},
      {"parlhalt", "Halt timeout\n"},
      {"parldone", "SendCommand timeout\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.fault);
    zelplat::SimSetFault(c.fault, true);
    std::string out;
    EXPECT_EQ(Upgrade(file, &out), 0);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    zelplat::SimSetFault(c.fault, false);
  }
}

// ---------------------------------------------------------------- the information file

std::string ProgramDir() {
  char dir[256];
  return File::Application::GetDirectory(dir, sizeof dir) ? dir : "";
}

TEST(StovUpgradeInfo, LineSavedAndComparedInTheProgramsDirectory) {
  std::string const name = "stovinfo-" + std::to_string(getpid()) + ".HEX";
  std::string const inf = ProgramDir() + name + ".inf";
  unlink(inf.c_str());
  char line[80];
  StovUpgrade_InfoLine(name.c_str(), 1234, 86400 + 3600 + 60 * 7 + 59, line, sizeof line);
  EXPECT_EQ(std::string(line), name + " 1234 1970-01-02 01:07\n");
  EXPECT_FALSE(StovUpgrade_IsSameImage(name.c_str(), 1234, 0));   // no file
  ASSERT_EQ(StovUpgrade_SaveFileInfo(name.c_str(), 1234, 1700000000), 0);
  EXPECT_EQ(zeltest::ReadFile(inf), name + " 1234 2023-11-14 22:13\n");
  struct stat st{};
  ASSERT_EQ(stat(inf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(StovUpgrade_IsSameImage(name.c_str(), 1234, 1700000000));
  EXPECT_TRUE(StovUpgrade_IsSameImage(name.c_str(), 1234, 1700000000 + 20));   // the same minute
  EXPECT_FALSE(StovUpgrade_IsSameImage(name.c_str(), 1235, 1700000000));
  EXPECT_FALSE(StovUpgrade_IsSameImage(name.c_str(), 1234, 1700000000 + 60));
  unlink(inf.c_str());
}

// The start-up's check with an image in the working directory; its
// information lands in the program's directory, under a name of this
// process's own (cases may run side by side).
class StovFirmwareCheck : public StovParlTest {
 protected:
  void SetUp() override {
    StovParlTest::SetUp();
    image = "StovParl-" + std::to_string(getpid()) + ".HEX";
    inf = ProgramDir() + image + ".inf";
    unlink(inf.c_str());
  }
  void TearDown() override {
    unlink(inf.c_str());
    StovParlTest::TearDown();
  }
  ParlCheck Check(std::string* printed = nullptr, std::string* reported = nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ParlCheck const r = StovCheckParlFirmware(0, image.c_str());
    std::string const err = testing::internal::GetCapturedStderr();
    std::string const out = testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    if (reported) *reported = err;
    return r;
  }
  std::string image;
  std::string inf;
};

TEST_F(StovFirmwareCheck, ProgrammedOnceThenKnown) {
  std::string out;
  std::string reported;
  // No image is the usual start: the info line, no check report.
  EXPECT_EQ(Check(&out, &reported), ParlCheck::NoFile);
  EXPECT_NE(out.find("info: current version is: 1.2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("info: no " + image + " file found\n"), std::string::npos) << out;
  EXPECT_EQ(reported, "");
  // An image that is there but cannot be opened (a link to itself) is
  // reported.
  ASSERT_EQ(symlink(image.c_str(), image.c_str()), 0);
  EXPECT_EQ(Check(&out, &reported), ParlCheck::NoFile);
  unlink(image.c_str());
  EXPECT_NE(out.find("info: no " + image + " file found\n"), std::string::npos) << out;
  EXPECT_NE(reported.find("LinuxStovUpgrade(93) : Check (File::FindAndOpen(name, \"r\", stdout)) failed\n"),
            std::string::npos)
      << reported;

  zeltest::WriteFile(image, Record(0x0000, 0, Bytes(16, 1)) + kEnd);
  EXPECT_EQ(Check(&out), ParlCheck::Updated);
  EXPECT_NE(out.find("info: PARL FW updated, new version is: 1.3\n"), std::string::npos) << out;
  EXPECT_EQ(zeltest::ReadFile(inf).rfind(image + " 58 ", 0), 0u) << zeltest::ReadFile(inf);
  std::string const programmed = zelplat::SimControl("nalb sum");
  // The next start: the same image is not programmed again.
  EXPECT_EQ(Check(&out), ParlCheck::Same);
  EXPECT_NE(out.find("info: images are equal, no update needed\n"), std::string::npos) << out;
  EXPECT_EQ(zelplat::SimControl("nalb sum"), programmed);
  // Another image is.
  zeltest::WriteFile(image, Record(0x0000, 0, Bytes(32 / 2, 7)) + Record(0x10, 0, {1}) + kEnd);
  EXPECT_EQ(Check(), ParlCheck::Updated);
}

TEST_F(StovFirmwareCheck, FailedUpgradeKeepsNoInformation) {
  // The controller reports version 0 after the upgrade: failed.
  ASSERT_EQ(zelplat::SimControl("nalb version upgrade 0 0"), "ok");
  zeltest::WriteFile(image, Record(0x0000, 0, Bytes(16, 1)) + kEnd);
  std::string out;
  EXPECT_EQ(Check(&out), ParlCheck::Failed);
  EXPECT_NE(out.find("error: failed to reprogram PARL FW\n"), std::string::npos) << out;
  EXPECT_NE(access(inf.c_str(), F_OK), 0);
  // A refused file likewise, and the next start tries again.
  ASSERT_EQ(zelplat::SimControl("nalb version upgrade 1 4"), "ok");
  zeltest::WriteFile(image, Record(0x0000, 0, Bytes(16, 1)) + ":0000000AF6\r\n");
  EXPECT_EQ(Check(), ParlCheck::Failed);
  EXPECT_NE(access(inf.c_str(), F_OK), 0);
  zeltest::WriteFile(image, Record(0x0000, 0, Bytes(16, 1)) + kEnd);
  EXPECT_EQ(Check(&out), ParlCheck::Updated);
  EXPECT_NE(out.find("new version is: 1.4\n"), std::string::npos) << out;
}

}  // namespace stovio_test
