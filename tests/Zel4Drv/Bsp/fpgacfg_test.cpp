// FPGA configuration: the common sequence on a recording method, the three
// register methods against the simulated board's configuration model, the
// CPU-board FPGA's load and the I/O-board download with the archive
// fallback.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4Drv/Bsp/fpgacfg.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "lib/core/sys/moduleinfo.h"
#include "sim/sim_models.h"
#include "tests/support/scratch_dir.h"


namespace {

// Physical base of the CPU board's FPGA window. The register-log watches below add the offsets the
// methods were built with.
constexpr uint64_t kCpuFpga = 0xE0000000u;
constexpr uint64_t kGpioDataOut = 0xF0000B10u;

// ---------------------------------------------------------------- recording method

// A method that records in one text what the sequence prints and does:
// "<pre>", "<post>", "<cleanup>" and "[xx]" for each byte sent.
class RecordingMode : public FpgaCfgMode {
 public:
  // The cookie stream appends whatever the sequence prints to events. It is unbuffered, so printed
  // text and the "[xx]" tags from sendByte interleave in call order.
  RecordingMode() {
    cookie_io_functions_t io{};
    io.write = [](void* self, const char* buf, size_t n) -> ssize_t {
      static_cast<RecordingMode*>(self)->events.append(buf, n);
      return static_cast<ssize_t>(n);
    };
    stream = fopencookie(this, "w", io);
    setvbuf(stream, nullptr, _IONBF, 0);
    SetOutput(stream);
  }
  ~RecordingMode() override { fclose(stream); }

  // getSignal answers this value for every signal asked about, so false makes both status lines
  // read low.
  bool lines = true;   // CONF_DONE and nSTATUS
  std::string events;

 protected:
  void preProgramming() override { events += "<pre>"; }
  bool programmingSuccessful() override { return StatusLinesHigh(); }
  void postProgramming() override { events += "<post>"; }
  void cleanup() override { events += "<cleanup>"; }
  void setSignal(unsigned char, unsigned char) override {}
  unsigned char getSignal(unsigned char) override { return lines ? 1 : 0; }
  void writeData(unsigned char) override {}
  void sendByte(unsigned char b) override {
    char t[8];
    snprintf(t, sizeof t, "[%02x]", b);
    events += t;
  }

 private:
  FILE* stream;
};

// Writes the bytes to a temporary file and rewinds it, so Program reads from the start. The caller
// closes the file.
FILE* Image(std::string const& bytes) {
  FILE* f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

// text is head, a time "<digits>.<two digits>", " sec.\n" and tail.
bool MatchesTimed(std::string const& text, std::string const& head, std::string const& tail) {
  if (text.compare(0, head.size(), head) != 0) return false;
  size_t i = head.size();
  size_t const digits = i;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits || i + 3 > text.size() || text[i] != '.' || !isdigit(static_cast<unsigned char>(text[i + 1])) ||
      !isdigit(static_cast<unsigned char>(text[i + 2])))
    return false;
  return text.substr(i + 3) == " sec.\n" + tail;
}

// Bytes sent between the dots of one attempt's text.
std::vector<int> BytesPerDot(std::string const& text) {
  // "[41].[42][43]." gives {1, 2}. Tags after the last dot are not counted.
  std::vector<int> per;
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') ++n;
    if (text[i] == '.') {
      per.push_back(n);
      n = 0;
    }
  }
  return per;
}

// each is length/20 and last is length - 19*each. For example, 45 bytes gives 2 per chunk and 45 -
// 38 = 7 in the last, while 5 bytes gives 19 empty chunks and all 5 in the last.
TEST(FpgaCfgSequence, TwentyChunksTheLastTakesTheRest) {
  struct Case {
    int length;
    int each;
    int last;
  } const cases[] = {{5, 0, 5}, {45, 2, 7}, {40, 2, 2}, {0, 0, 0}};
  for (Case const& c : cases) {
    RecordingMode mode;
    FILE* f = Image(std::string(static_cast<size_t>(c.length), 'A'));
    EXPECT_EQ(mode.Program(f, c.length), 1);
    fclose(f);
    std::vector<int> expected(19, c.each);
    expected.push_back(c.last);
    // The text is cut at <post>, so the dot in the printed time is not counted as a chunk
    // boundary.
    size_t const end = mode.events.find("<post>");
    ASSERT_NE(end, std::string::npos) << mode.events;
    EXPECT_EQ(BytesPerDot(mode.events.substr(0, end)), expected) << c.length;
    EXPECT_EQ(mode.events.rfind(" - programming<pre>", 0), 0u) << mode.events;
    // end + 6 skips the six characters of "<post>".
    EXPECT_TRUE(MatchesTimed(mode.events.substr(end + 6), " " + std::to_string(c.length) + " bytes in ", ""))
        << mode.events;
  }
}

// The file starts at offset 2 with length 3. Every attempt sends A, B, C again, so each retry
// resumes from where the first attempt started.
TEST(FpgaCfgSequence, FailingConfDoneTriesThreeTimesFromTheSamePlace) {
  RecordingMode mode;
  mode.lines = false;
  FILE* f = Image("xyABC");
  fseek(f, 2, SEEK_SET);
  EXPECT_EQ(mode.Program(f, 3), 0);
  fclose(f);
  std::string const dots19(19, '.');
  // All three bytes fall in the last chunk. A failed attempt ends with the status line, and after
  // the third comes <cleanup> instead of <post>.
  std::string const attempt = "<pre>" + dots19 + "[41][42][43].CONF_DONE=0 NSTATUS=0\n";
  EXPECT_EQ(mode.events, " - programming" + attempt + " - attempt 2 of 3" + attempt + " - attempt 3 of 3" +
                             attempt + "<cleanup>");
}

TEST(FpgaCfgSequence, ImageShorterThanItsLengthFailsWithoutMadeUpBytes) {
  RecordingMode mode;   // lines high: only the short image fails
  FILE* f = Image("\x01\x02\x03");
  // With length 10 but only 3 bytes present, each attempt sends those three and reports the
  // shortfall instead of padding the rest.
  EXPECT_EQ(mode.Program(f, 10), 0);
  fclose(f);
  std::string const attempt = "<pre>" + std::string(19, '.') + "[01][02][03] : image ends after 3 of 10 bytes\n";
  EXPECT_EQ(mode.events, " - programming" + attempt + " - attempt 2 of 3" + attempt + " - attempt 3 of 3" +
                             attempt + "<cleanup>");
}

TEST(FpgaCfgSequence, MissingFileTriesNothing) {
  ScratchDir dir;
  ASSERT_TRUE(dir.WorkIn());
  RecordingMode mode;
  // The file-name overload prints nothing and calls no hook when the file cannot be opened.
  EXPECT_EQ(mode.Program("NO_SUCH_IMAGE.rbf"), 0);
  EXPECT_EQ(mode.events, "");
}

// ---------------------------------------------------------------- register methods

class FpgaCfgSim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.WorkIn());
    zelplat::SimResetRegisters();
    zelplat::SimBoardInstall(22);
    win = MirtFpgaInterface::Instance().GetMirtFpgaMemMap();
    ASSERT_NE(win, nullptr);
  }
  void TearDown() override {
    zelplat::SimSetFault("fpga", false);
    zelplat::SimSetFault("mirtfpga", false);
    zelplat::SimRegLogTake();
    dir.Leave();
  }
  // Writes in binary mode, so image bytes pass through unchanged.
  static void WriteFile(std::string const& name, std::string const& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  // Counts firmware entries with this name. A negative major accepts any version, otherwise major
  // and minor must both match.
  static int Modules(char const* name, int major = -1, int minor = -1) {
    int n = 0;
    for (ModuleInfo* m = ModuleInfo::Next(nullptr); m; m = ModuleInfo::Next(m))
      if (strcmp(m->Name(), name) == 0 && m->Category() == ModuleInfo::Firmware &&
          (major < 0 || (m->Major() == major && m->Minor() == minor)))
        ++n;
    return n;
  }
  ScratchDir dir;
  zelplat::RegWindow* win = nullptr;
};

TEST_F(FpgaCfgSim, EachMethodLoadsThroughItsLines) {
  struct Case {
    char const* what;
    char const* fault;
    bool ioBoard;
  } const cases[] = {{"gpio", "mirtfpga", false}, {"serial", "fpga", true}, {"parallel", "fpga", true}};
  for (Case const& c : cases) {
    for (bool fault : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (fault ? " with fault" : ""));
      // Registers and board are reinstalled for each run, so a previous load or fault does not
      // carry over.
      zelplat::SimResetRegisters();
      zelplat::SimBoardInstall(22);
      zelplat::SimSetFault(c.fault, fault);
      Fpga5200Prog gpio;
      FpgaSerial serial(win, 12);
      FpgaParallel parallel(win, 10);
      FpgaCfgMode& mode = c.what[0] == 'g' ? static_cast<FpgaCfgMode&>(gpio)
                          : c.what[0] == 's' ? static_cast<FpgaCfgMode&>(serial)
                                             : static_cast<FpgaCfgMode&>(parallel);
      char* text = nullptr;
      size_t len = 0;
      // open_memstream allocates text itself, and it is only valid after fclose, which is why it
      // is read and freed afterwards.
      FILE* out = open_memstream(&text, &len);
      mode.SetOutput(out);
      FILE* f = Image(std::string(64, '\x3C'));
      int const result = mode.Program(f, 64);
      fclose(f);
      fclose(out);
      std::string const printed(text, len);
      free(text);
      EXPECT_EQ(result, fault ? 0 : 1) << printed;
      if (c.ioBoard) {
        EXPECT_EQ(zelplat::SimIoFpgaLoaded(), !fault);
      }
      if (fault) {
        std::string const low = "CONF_DONE=0 NSTATUS=0\n";
        size_t n = 0;
        for (size_t at = printed.find(low); at != std::string::npos; at = printed.find(low, at + 1)) ++n;
        // A faulted load prints the low status line once per attempt, three in all.
        EXPECT_EQ(n, 3u) << printed;
      } else {
        EXPECT_NE(printed.find(std::string(20, '.') + " 64 bytes in "), std::string::npos) << printed;
      }
    }
  }
  zelplat::SimSetFault("fpga", false);
}

TEST_F(FpgaCfgSim, SerialSendsBitZeroFirstAndEndsWithTheFinalControlValue) {
  // Watches offsets 12..15. The writes to 14 are data and the rest are control.
  zelplat::SimRegLogWatch(kCpuFpga + 12, kCpuFpga + 15);
  FpgaSerial serial(win, 12);
  FILE* f = Image(std::string(1, '\xA5'));
  testing::internal::CaptureStdout();
  EXPECT_EQ(serial.Program(f, 1), 1);
  testing::internal::GetCapturedStdout();
  fclose(f);
  std::vector<uint32_t> data, control;
  for (zelplat::SimRegWrite const& w : zelplat::SimRegLogTake())
    (w.physical == kCpuFpga + 14 ? data : control).push_back(w.value);
  // 0xA5, bit 0 first, on data bit 0x08 over the idle value 0x76.
  EXPECT_EQ(data, (std::vector<uint32_t>{0x7E, 0x76, 0x7E, 0x76, 0x76, 0x7E, 0x76, 0x7E}));
  // nCONFIG low, high; high again after the image; then the final value.
  EXPECT_EQ(control, (std::vector<uint32_t>{0x3E, 0x7E, 0x7E, 0x7F}));
}

// After three failed attempts, the last watched write is 0 to offset 12.
TEST_F(FpgaCfgSim, ParallelCleansUpAfterThreeFailures) {
  zelplat::SimSetFault("fpga", true);
  zelplat::SimRegLogWatch(kCpuFpga + 10, kCpuFpga + 13);
  FpgaParallel parallel(win, 10);
  FILE* f = Image("\x11\x22");
  testing::internal::CaptureStdout();
  EXPECT_EQ(parallel.Program(f, 2), 0);
  testing::internal::GetCapturedStdout();
  fclose(f);
  std::vector<zelplat::SimRegWrite> const log = zelplat::SimRegLogTake();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().physical, kCpuFpga + 12);
  EXPECT_EQ(log.back().value, 0x00u);
  // Each attempt: data 0, nCONFIG low and high, then the two image bytes.
  std::vector<uint32_t> first;
  for (size_t i = 0; i < 5 && i < log.size(); ++i) first.push_back(log[i].value);
  EXPECT_EQ(first, (std::vector<uint32_t>{0x00, 0xA0, 0xE0, 0x11, 0x22}));
}

// A bit is sampled on each rising edge of 0x40: data bit 0x10 at that write gives the bit.
TEST_F(FpgaCfgSim, GpioMethodClocksBitZeroFirstOnDclk) {
  zelplat::SimRegLogWatch(kGpioDataOut, kGpioDataOut + 3);
  Fpga5200Prog gpio;
  FILE* f = Image(std::string(1, '\x96'));   // 1001 0110
  testing::internal::CaptureStdout();
  EXPECT_EQ(gpio.Program(f, 1), 1);
  testing::internal::GetCapturedStdout();
  fclose(f);
  std::string bits;
  uint32_t last = 0;
  for (zelplat::SimRegWrite const& w : zelplat::SimRegLogTake()) {
    // last starts at 0, so the first write that raises 0x40 counts as an edge too.
    if ((w.value & 0x40) && !(last & 0x40)) bits += (w.value & 0x10) ? '1' : '0';
    last = w.value;
  }
  // 0x96 is 1001 0110, which read from bit 0 upward gives 0,1,1,0,1,0,0,1.
  EXPECT_EQ(bits, "01101001");
}

TEST_F(FpgaCfgSim, CpuBoardLoadReportsTheVersion) {
  WriteFile("T_TOP.rbf", std::string(100, '\x77'));
  testing::internal::CaptureStdout();
  EXPECT_EQ(MirtFpgaInterface::Instance().LoadFpga("T_TOP.rbf"), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(MatchesTimed(out, "Loading fpga file T_TOP.rbf - programming" + std::string(20, '.') + " 100 bytes in ",
                           " (Version 2.3) OK\n"))
      << out;
  // A successful load registers the image as firmware with the version it printed.
  EXPECT_EQ(Modules("T_TOP.rbf", 2, 3), 1);

  zelplat::SimSetFault("mirtfpga", true);
  testing::internal::CaptureStdout();
  EXPECT_EQ(MirtFpgaInterface::Instance().LoadFpga("T_TOP.rbf"), 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.rfind("CONF_DONE=0 NSTATUS=0\n : FAIL!\n"), std::string::npos) << out;
  // The failed reload neither adds a second entry nor removes the first.
  EXPECT_EQ(Modules("T_TOP.rbf"), 1);

  testing::internal::CaptureStdout();
  EXPECT_EQ(MirtFpgaInterface::Instance().LoadFpga("NONE_TOP.rbf"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loading fpga file NONE_TOP.rbf : FAIL!\n");
}

// An old binary cpio archive, big-endian, of the given members.
std::string Cpio(std::vector<std::pair<std::string, std::string>> members) {
  members.push_back({"TRAILER!!!", ""});
  std::string a;
  auto put16 = [&a](unsigned v) {
    a += static_cast<char>((v >> 8) & 0xFF);
    a += static_cast<char>(v & 0xFF);
  };
  unsigned ino = 1;
  for (auto const& [name, data] : members) {
    put16(0x71C7);
    put16(0);
    put16(ino++);
    put16(0100644);
    put16(0);
    put16(0);
    put16(1);
    put16(0);
    put16(0);
    put16(0);
    put16(static_cast<unsigned>(name.size() + 1));
    put16(static_cast<unsigned>(data.size() >> 16));
    put16(static_cast<unsigned>(data.size() & 0xFFFF));
    a += name;
    a += '\0';
    if ((name.size() + 1) & 1) a += '\0';
    a += data;
    if (data.size() & 1) a += '\0';
  }
  return a;
}

// With no file on disk, Download takes IO_TOP.rbf from ZelApp.cpi and registers it as version 0.0.
// A name absent from the archive prints an error, writes no register and registers nothing.
TEST_F(FpgaCfgSim, DownloadFromTheArchiveWhenNoFile) {
  WriteFile("ZelApp.cpi", Cpio({{"OTHER.rbf", std::string(33, 'o')}, {"IO_TOP.rbf", std::string(51, '\x5A')}}));
  struct Case {
    char const* name;
    bool found;
    char const* tail;   // the end of what the method printed
  } const cases[] = {
      {"IO_TOP.rbf", true, " 51 bytes in "},
      {"MISSING_TOP.rbf", false, "FPGA Init: error, image 'MISSING_TOP.rbf' not found\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    zelplat::SimResetRegisters();
    zelplat::SimBoardInstall(22);
    zelplat::SimRegLogWatch(kCpuFpga + 10, kCpuFpga + 15);
    FpgaSerial serial(win, 12);
    char* text = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&text, &len);
    serial.SetOutput(out);
    testing::internal::CaptureStdout();
    FpgaConfiguration::Download(serial, c.name);
    testing::internal::GetCapturedStdout();
    fclose(out);
    std::string const printed(text, len);
    free(text);
    EXPECT_NE(printed.find(c.tail), std::string::npos) << printed;
    EXPECT_EQ(zelplat::SimIoFpgaLoaded(), c.found);
    EXPECT_EQ(!zelplat::SimRegLogTake().empty(), c.found);
    EXPECT_EQ(Modules(c.name, 0, 0), c.found ? 1 : 0);
  }
  // Without the archive too.
  remove("ZelApp.cpi");
  FpgaSerial serial(win, 12);
  testing::internal::CaptureStdout();
  FpgaConfiguration::Download(serial, "IO2_TOP.rbf");
  std::string const out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(": error, image 'IO2_TOP.rbf' not found\n"), std::string::npos) << out;
  EXPECT_EQ(Modules("IO2_TOP.rbf"), 0);
}

// On the console the search's lines and the step's line share standard
// output: each stays a line of its own.
TEST_F(FpgaCfgSim, DownloadKeepsItsLinesWholeOnTheConsole) {
  WriteFile("L_TOP.rbf", std::string(40, 'l'));
  WriteFile("ZelApp.cpi", Cpio({{"LA_TOP.rbf", std::string(41, 'a')}}));
  struct Case {
    char const* name;
    char const* step;   // the step's line, from its start
  } const cases[] = {
      {"L_TOP.rbf", "\nFPGA Init - programming"},
      {"LA_TOP.rbf", "\nFPGA Init - programming"},
      {"LM_TOP.rbf", "\nFPGA Init: error, image 'LM_TOP.rbf' not found\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    zelplat::SimResetRegisters();
    zelplat::SimBoardInstall(22);
    FpgaSerial serial(win, 12);
    testing::internal::CaptureStdout();
    FpgaConfiguration::Download(serial, c.name);
    // The leading "\n" lets the first line be checked with find at 0, and lets the step's line be
    // matched from its start.
    std::string const out = "\n" + testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("\nSearching for " + std::string(c.name) + " in:\n"), 0u) << out;
    EXPECT_NE(out.find(c.step), std::string::npos) << out;
    // The first "FPGA Init" must be the one starting the step's line, so no earlier output ran
    // into it.
    EXPECT_EQ(out.find("FPGA Init"), out.find(c.step) + 1) << out;
  }
}

TEST_F(FpgaCfgSim, DownloadPrefersTheFile) {
  WriteFile("ZelApp.cpi", Cpio({{"F_TOP.rbf", std::string(3, 'a')}}));
  // The 70-byte file on disk wins over the 3-byte member of the same name in the archive.
  WriteFile("F_TOP.rbf", std::string(70, 'b'));
  FpgaParallel parallel(win, 10);
  testing::internal::CaptureStdout();
  FpgaConfiguration::Download(parallel, "F_TOP.rbf");
  std::string const out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" 70 bytes in "), std::string::npos) << out;
  EXPECT_TRUE(zelplat::SimIoFpgaLoaded());
  EXPECT_EQ(Modules("F_TOP.rbf", 0, 0), 1);
}

}  // namespace
