// The "quon" shell command of both high-voltage board variants, run as the
// shell runs it: the telegram variant against the simulated high-voltage
// DSP of board type 32 (sim/sim_hvdsp.h), the dual-port-RAM variant against
// plain simulated RAM at byte 0x4000 of the CPU-board window that the test
// fills, the cascade sub-commands against a small fake device.
//
// How the expected numbers were worked out: an analog input shows
// raw x 3 / 4095 x gain. A raw 2730 is 2/3 of 4095, so 2730 x 3 / 4095 = 2
// and with gain 12 gives 24.00 V; 1365 gives 1 x gain; 3867 x 18 / 4095 =
// 16.998 -> "17.00" (gain 6) and -16.998 -> "-17.00" (gain -6); 2252 x 6 /
// 4095 = 3.2996 -> "3.30"; 352 x 18 / 4095 = 1.547 -> "1.55". The RAM holds
// its readings left-aligned: word 0x5550 is raw 0x555 = 1365. An ADC gain
// is gain + fraction / 65535: 1 + 13107 / 65535 = 1.2 exactly.
#include "Zel4Drv/Mirt/Quon/quoncmd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "OS/platform/simboard.h"
#include "Zel4Drv/Bsp/dspspi.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/Quon/quon02dev.h"
#include "Zel4Drv/Mirt/Quon/quon02dspif.h"
#include "Zel4Drv/Mirt/Quon/quondpr.h"
#include "Zel4Drv/Mirt/Quon/quonhv.h"
#include "sim/sim_dsp.h"
#include "sim/sim_hvdsp.h"
#include "tests/support/memstream.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/stepped_clock.h"
#include "tests/support/hvboard.h"

namespace quoncmd_test {

using zelplat::SimControl;

// What Execute returned. In these tests 0 means success, 2 a missing sub-command, 3 an unknown
// one, and 4 a refused or failed action.
struct Result {
  int code;
  // Everything the command printed to the stream Execute was given, as collected by MemOut.
  std::string text;
};

// Runs one shell line the way the shell does. The line is copied into a writable buffer because
// TokenList takes a non-const char pointer, and the command's output goes to a MemOut stream whose
// text is returned together with the code.
Result Exec(UserCmd& cmd, const char* line) {
  // The length plus one keeps the terminating NUL in the copy, so TokenList sees the end of the
  // line.
  std::vector<char> buf(line, line + strlen(line) + 1);
  TokenList words(buf.data());
  zeltest::MemOut out;
  const int code = cmd.Execute(words, nullptr, out.get());
  return {code, out.Text()};
}

// A line whose command sleeps: the manual clock is carried through it.
Result RunStepped(UserCmd& cmd, const char* line) {
  Result r;
  // r is captured by reference and assigned inside the lambda, so the result of the stepped run is
  // still here after RunStepped returns.
  zeltest::RunStepped([&] { r = Exec(cmd, line); });
  return r;
}

// A plain substring test, used where only a fragment of a long printout is checked.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Commands stay in the shell's list for the life of the process: one each
// for all tests, over the one link of the CPU-board FPGA.
Quon02DspIf& DspIf() {
  // Created once with new and never deleted, so it outlives every command built over it. Its link
  // comes from f2812DspSpiMIRT::Create, and SetUp checks that this is the same link StartHvBoard
  // returns.
  static Quon02DspIf* it = new Quon02DspIf(f2812DspSpiMIRT::Create());
  return *it;
}
QuonCmd& Cmd() {
  // Built over DspIf(), so the command and the tests share the same telegram buffers, scales and
  // error counters that the tests set and read.
  static QuonCmd* cmd = new QuonCmd(&DspIf());
  return *cmd;
}
QuonACmd& ACmd() {
  // The RAM variant reads the window area at quondpr::kByteOffset, the same bytes that kDprPhys
  // addresses, so words written with Poke are exactly what this command reads.
  static QuonACmd* cmd = new QuonACmd(MirtFpgaInterface::Instance().Area(quondpr::kByteOffset));
  return *cmd;
}

// A high-voltage device that records what the shell asks of it.
class FakeHv : public QuonHvDevice {
 public:
  // Becomes the current device on construction and clears it on destruction. A test therefore has
  // a device only while a local FakeHv is in scope; outside that scope the cascade sub-commands
  // report that no device exists.
  FakeHv() { SetCurrent(this); }
  ~FakeHv() override { SetCurrent(nullptr); }
  // Counts the calls and reports cascade type 3, which the testcas output echoes as "cascadeType
  // connected 3".
  int TestCascade() override {
    ++tests;
    return 3;
  }
  // Prints a marker line, so a test can see that cas reached the device and whether the debug
  // option was passed through.
  void DumpCascadeInfo(FILE* out, bool debug) override { fprintf(out, "cascade info%s\n", debug ? " debug" : ""); }
  // Records each start (true) or stop (false) request in the order the commands made them.
  void cascade_test_on(bool on) override { outputs.push_back(on); }
  // Records each requested switch value and returns skipWorks, which lets a test make the write of
  // the switch fail.
  bool cascade_test_skip(bool write) override {
    skips.push_back(write);
    return skipWorks;
  }
  // The spi sub-command prints this right after "Comm status is:".
  void DspCommStatus(FILE* out) override { fprintf(out, "Ok\n"); }

  // Read by the cascade test after the commands have run: the number of TestCascade calls, and the
  // start/stop and skip arguments in call order.
  int tests = 0;
  std::vector<bool> outputs;
  std::vector<bool> skips;
  bool skipWorks = true;
};

// ================================================================== telegram variant

class QuonCmdTest : public ::testing::Test {
 protected:
  // Each test starts the simulated board and checks that the shared interface talks over that
  // board's link.
  void SetUp() override {
    f2812DspSpiMIRT* const link = zeltest::StartHvBoard();
    // DspIf is built only once, so a different link here would mean the commands talk to something
    // other than the simulated DSP.
    ASSERT_EQ(link, DspIf().Link());
    // The counters live in the shared interface. Without this, failures from earlier tests would
    // change counts such as SyncErr that later tests check exactly.
    DspIf().ClearStatus();
    // The interface outlives the tests: each starts with an empty command.
    ASSERT_TRUE(DspIf().EditCommand([](QuonSpiTelegram& t) {
      // Word 0 is kept, since it carries the telegram type in its high byte, as Commands reads it.
      // Only the payload words 1 and up are cleared.
      for (unsigned i = 1; i < DSP_MESSAGE::kWords; ++i) t.words[i] = 0;
    }));
    // Empties the model's telegram log, so each test sees only the traffic it caused.
    zelplat::SimDspTelegramsTake();
  }
  void TearDown() override {
    // Undoes a test's faults and modes: the DSP model goes back to answering normally, and the
    // simulated registers are reset.
    zelplat::SimDspSetMode(zelplat::SimDspMode::Answer);
    zelplat::SimResetRegisters();
  }
  // The command telegrams the DSP received since the last call.
  static std::vector<std::array<uint16_t, 16>> Commands() {
    // Taking the telegrams empties the log, so a second call returns only telegrams sent after the
    // first. Polls and other request types are dropped.
    std::vector<std::array<uint16_t, 16>> out;
    for (auto const& t : zelplat::SimDspTelegramsTake())
      if ((t[0] >> 8) == Quon02DspIf::kTypeCommand) out.push_back(t);
    return out;
  }
};

TEST_F(QuonCmdTest, AninShowsEveryInputScaledInItsUnit) {
  // Only one input of the model is changed here; every other row shows the value the model already
  // holds.
  ASSERT_EQ(SimControl("hvdsp anin 3 1365"), "ok");
  Result r = Exec(Cmd(), "quon anin");
  ASSERT_EQ(r.code, 0);
  // By the rule in the header, raw 1365 gives 1 x gain. The CurrentDC row at 5.00 A therefore has
  // gain 5, and the 1V row has gain 1. Each row shows the raw value in hex and then in decimal.
  EXPECT_EQ(r.text,
            "  CurrentOut           1.55 V    (0160) (352)\n"
            "  VoltageOut           0.00 V    (0000) (0)\n"
            "  CurrentDC            5.00 A    (0555) (1365)\n"
            "  CurrentTR1           0.00 A    (0000) (0)\n"
            "  CurrentTR2           0.00 A    (0000) (0)\n"
            "  CurrentTR3           0.00 A    (0000) (0)\n"
            "  CurrLevInt           0.00 V    (0000) (0)\n"
            "  24VPower            24.00 V    (0aaa) (2730)\n"
            "  24VElectronic       24.00 V    (0aaa) (2730)\n"
            "  17V                 17.00 V    (0f1b) (3867)\n"
            "  3_3V                 3.30 V    (08cc) (2252)\n"
            "  Neg17V             -17.00 V    (0f1b) (3867)\n"
            "  2V                   2.00 V    (0aaa) (2730)\n"
            "  1V                   1.00 V    (0555) (1365)\n"
            "  0V                   0.00 V    (0000) (0)\n");

  // A DSP that answers with another type: no table of stale words.
  ASSERT_EQ(SimControl("hvdsp fault 13 wrongtype"), "ok");
  r = Exec(Cmd(), "quon anin");
  // A failed read returns 4 and prints only the error line, with no table built from the stale
  // answer.
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.text, "failed to read analog inputs, spi error?\n");
}

TEST_F(QuonCmdTest, ActReadsTheActualTelegramAndShowsStatusAndCommand) {
  // Sets the status and status2 words the model reports. The expected Status lines show which bits
  // of 4041 and 8400 the command decodes as set.
  ASSERT_EQ(SimControl("hvdsp status 4041 8400"), "ok");
  ASSERT_TRUE(DspIf().EditCommand([](QuonSpiTelegram& t) {
    t.words[Quon02DspIf::kCmdSlpLimSetP] = 0x0123;
    t.words[Quon02DspIf::kCmdBits] = Quon02DspIf::kCmdBoost | Quon02DspIf::kCmdFlashLeds;
  }));
  Exec(Cmd(), "quon act");   // the answer to the telegram before the change
  // This second call gets the reply to the changed command. The Command section therefore shows
  // SlpLimSetP 0123 with Boost and FlashLeds set, and word 8800 holds these bits.
  Result r = Exec(Cmd(), "quon act");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.text,
            "res = success\n"
            "header: 4\n"
            "  Status     4041:\n"
            "    HVEnabled  0 CurrLimInt  1 SlpLimInt  0 WDError   0\n"
            "    Low24Vel   0 Low24Vpow   0 LowNeg15V  0 LowPos15V 0\n"
            "    AninTooHi  0 OverVolt    1 UnderVolt  0 UVoltWarn 0\n"
            "    CurrBuff   0 TrafoLimInt 0 T1T2dev    0 notused   1\n"
            "  Status2    8400:\n"
            "    HVConnBrok 1 Ramping     0 SparkOver  0, AckAck  0\n"
            "    CalFailed  0 ErrorAcked  1 ErrorShutdown 0\n"
            "  SetPoint   0000  Output    0000   ActualVolt 0000\n"
            "  slopeAct   0000  slopePeak 0000   slopePeakB 0000\n"
            "  ActualCurr 0000  CurrPeak  0000\n"
            "\n\n"
            "  Command     8800:\n"
            "  SetPoint   0000  SlpLimSetP 0123\n"
            "  Boost      1  ResetPeak  0\n"
            "  AckErr     0  InitParams 0  FlashLeds 1\n");

  ASSERT_EQ(SimControl("hvdsp fault 3 wrongtype"), "ok");
  // As above, the first call only sends. The second call is the one whose printout reflects the
  // faulted answer.
  Exec(Cmd(), "quon act");
  r = Exec(Cmd(), "quon act");
  EXPECT_EQ(r.code, 4);
  // rfind from position 0 only tests how the text starts: even a failed read prints the result
  // line and the header.
  EXPECT_EQ(r.text.rfind("res = failed\nheader: 4\n", 0), 0u) << r.text;
  // SetUp cleared the counters, so this count comes only from the one wrong-type answer.
  EXPECT_EQ(DspIf().SyncErr(), 1u) << "a wrong type counts";
}

TEST_F(QuonCmdTest, AllShowsEveryBufferByFieldWithRawWordsOnRequest) {
  Quon02DspIf& d = DspIf();
  // The Parameter1 request holds 0x101 to 0x10f in words 1 to 15 and is sent, then read back. The
  // Rec section below shows the same values, placed in the fields they belong to.
  QuonSpiTelegram& p1 = d.Telegram(Quon02DspIf::kParam1Req);
  for (unsigned i = 1; i < 16; ++i) p1.words[i] = static_cast<uint16_t>(0x100 + i);
  ASSERT_EQ(d.SetParam1(), 1);
  ASSERT_EQ(d.GetParam1(), 1);
  // Only the Set2 request buffer is filled here; nothing is sent for it.
  QuonSpiTelegram& s2 = d.Telegram(Quon02DspIf::kIpolPar2Req);
  for (unsigned i = 1; i < 16; ++i) s2.words[i] = static_cast<uint16_t>(0x200 + i);
  QuonSpiTelegram& ctl = d.Telegram(Quon02DspIf::kCtrlReq);
  // Each float takes two words, starting at word 2, and the listing prints them with three
  // decimals.
  Quon02PutFloat(&ctl, 2, 1.5f);
  Quon02PutFloat(&ctl, 4, 0.025f);
  Quon02PutFloat(&ctl, 6, 2.0f);
  Quon02PutFloat(&ctl, 8, -0.2f);
  // As the expected line below shows, words 10, 11 and 14 are OpenLoop, maxDutyCycle and
  // IgnoreSlope.
  ctl.words[10] = 1;
  ctl.words[11] = 0x7000;
  ctl.words[14] = 1;

  Result r = Exec(Cmd(), "quon all");
  ASSERT_EQ(r.code, 0);
  const std::string& t = r.text;
  // Every header, in order, with its buffer's type.
  const char* headers[] = {
      "\n**CommandTelegram type 3\n",
      "\n**ActualTelegram type ",
      "\n**Parameter1ReqTelegram type 12\n",
      "\n**Parameter1RecTelegram type 12\n",
      "\n**IpolParameterActReqTelegram type ",
      "\n**IpolParameterActRecTelegram type ",
      "\n**IpolParameterSet1ReqTelegram type ",
      "\n**IpolParameterSet1RecTelegram type ",
      "\n**IpolParameterSet2ReqTelegram type ",
      "\n**IpolParameterSet2RecTelegram type ",
      "\n**CurrentMeasReqTelegram type ",
      "\n**CurrentMeasRecTelegram type ",
      "\n**ControllerParamReqTelegram type ",
      "\n**ControllerParamRecTelegram type ",
      "\n**VoltageBufferRecTelegram type ",
  };
  // Each search starts just after the previous match, so the loop checks the order of the headers
  // as well as their presence.
  size_t at = 0;
  for (const char* h : headers) {
    const size_t found = t.find(h, at);
    ASSERT_NE(found, std::string::npos) << h << "\n" << t;
    at = found + 1;
  }
  // Fields from the words they belong to (rampStep is word 5, tauFact 4).
  EXPECT_TRUE(Has(t,
                  "\n**Parameter1RecTelegram type 12\n"
                  "  MinVal     0101  MaxVal     0102  val30      0103\n"
                  "  rampStep   0105  tauFact    0104  regPhIn    0106\n"
                  "  underCurr  0107\n"))
      << t;
  EXPECT_TRUE(Has(t,
                  "  currLim30   0201  currLim90  0202  currLimFac 0203  currLimOff 0204\n"
                  "  trfCurr30  0207  trfCurr90  0208\n"
                  "  slpLim30   0205  slpLim90   0206  trfCurr30  0207  trfCurr90  0208\n"
                  "  trfLimFac  0209  trfLimOff  020a\n"))
      << t;
  EXPECT_TRUE(Has(t,
                  "  Kp  1.500  Ti  0.025  KpCurr  2.000  TiCurr  -0.200\n"
                  "  OpenLoop  0001  maxDutyCycle  7000   DisableLim  0000\n"
                  "  CanDebug  0000  IgnoreSlope  0001\n"))
      << t;
  // Without the raw option, no run of raw words appears anywhere in the listing.
  EXPECT_FALSE(Has(t, "0101 0102")) << "raw words only with raw";

  // With raw, each buffer first gets a hex dump: the type byte (0c is 12) followed by words 1 to 7
  // on the first line, then words 8 to 15 on the second line, and only then the field listing.
  r = Exec(Cmd(), "quon all raw");
  EXPECT_TRUE(Has(r.text,
                  "\n**Parameter1RecTelegram type 12\n"
                  "0c" ))
      << "the type byte leads the raw words";
  EXPECT_TRUE(Has(r.text, " 0101 0102 0103 0104 0105 0106 0107 \n0108 0109 010a 010b 010c 010d 010e 010f \n"
                          "  MinVal     0101"))
      << r.text;
}

TEST_F(QuonCmdTest, RawAndLinkTestsDumpTheBuffers) {
  ASSERT_TRUE(DspIf().EditCommand([](QuonSpiTelegram& t) { t.words[Quon02DspIf::kCmdSetPoint] = 0x1234; }));
  Result r = Exec(Cmd(), "quon raw");
  ASSERT_EQ(r.code, 0);
  // The tx dump begins with the command type 03 from word 0. The 1234 written into the set point
  // is the first word after it.
  EXPECT_EQ(r.text.rfind("tx telegram\n03", 0), 0u) << r.text;
  EXPECT_TRUE(Has(r.text, " 1234 0000 0000 0000 0000 0000 0000 \n0000 0000 0000 0000 0000 0000 0000 0000 \n"
                          "rx telegram\n"))
      << r.text;

  // The send-and-receive test: the DSP answers words 1..15 reversed; the
  // link's transmit buffer is left with the poll (type 1) that fetched it.
  // Checksums: the low byte of the sum of words 2..15, 0x1111 x (2 + ..
  // + 15) = 0x7EEE7 for the answer, 0x1111 x (14 + .. + 1) = 0x6FFF9 for
  // the request.
  r = Exec(Cmd(), "quon rx");
  // Word 0 of each buffer is the type byte followed by the checksum byte. The answer's 0x12e7 is
  // type 0x12 with e7, the low byte of 0x7EEE7. The request's 0x01f9 is type 1 with f9, taken from
  // 0x6FFF9.
  ASSERT_EQ(r.code, 0);
  EXPECT_TRUE(Has(r.text,
                  "spi rx buffer:\n"
                  "0x12e7 0x1111 0x2222 0x3333 0x4444 0x5555 0x6666 0x7777 \n"
                  "0x8888 0x9999 0xaaaa 0xbbbb 0xcccc 0xdddd 0xeeee 0xffff \n"
                  "spi tx buffer:\n"
                  "0x01f9 0xffff 0xeeee 0xdddd 0xcccc 0xbbbb 0xaaaa 0x9999 \n"
                  "0x8888 0x7777 0x6666 0x5555 0x4444 0x3333 0x2222 0x1111 \n"))
      << r.text;

  // The printout starts with the header line, and the tx buffer that follows has 0x11 as its
  // leading byte.
  r = Exec(Cmd(), "quon send");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.text.rfind("send single telegram header (- crc) 0 (11)\n", 0), 0u) << r.text;
  EXPECT_TRUE(Has(r.text, "spi tx buffer:\n0x11"));
  // The last two words of the tx buffer, words 14 and 15, hold 0x000e and 0x000f.
  EXPECT_TRUE(Has(r.text, " 0x000e 0x000f \n")) << r.text;
}

TEST_F(QuonCmdTest, SpiShowsTheCountersTheCommStatusAndTheBuffers) {
  // Two anin reads that fail, one with a wrong type and one with a bad checksum, before the model
  // goes back to answering normally.
  ASSERT_EQ(SimControl("hvdsp fault 13 wrongtype"), "ok");
  Exec(Cmd(), "quon anin");
  ASSERT_EQ(SimControl("hvdsp mode badcrc"), "ok");
  Exec(Cmd(), "quon anin");
  ASSERT_EQ(SimControl("hvdsp mode answer"), "ok");

  Result r = Exec(Cmd(), "quon spi");
  ASSERT_EQ(r.code, 0);
  // SetUp cleared every counter, so these values come only from the two failed reads above.
  EXPECT_EQ(r.text.rfind("SyncErr counter 2\n"
                         "SPI error counter 2\n"
                         "CRC error counter 2\n"
                         "Alive error counter 0\n"
                         "Alive wrong telegram received counter 0\n"
                         "Alive sendreceive error counter 0\n"
                         "no device configured\n"
                         "spi rx buffer:\n0x",
                         0),
            0u)
      << r.text;
  EXPECT_TRUE(Has(r.text, "spi tx buffer:\n0x")) << r.text;

  // With a device present, the device's comm status line takes the place of "no device
  // configured".
  FakeHv dev;
  r = Exec(Cmd(), "quon spi");
  EXPECT_TRUE(Has(r.text, "Alive sendreceive error counter 0\nComm status is:Ok\nspi rx buffer:\n")) << r.text;
}

TEST_F(QuonCmdTest, CalShowsTheCalibrationInUseAndCalculated) {
  QuonSpiTelegram& req = DspIf().Telegram(Quon02DspIf::kIpolActReq);
  // Words 8 to 15 are laid out as the expected text shows. Words 8 and 9 are the gain and fraction
  // in use (1 + 13107 / 65535 = 1.2), and word 10 is its offset (0xFFF6 as a signed word is -10).
  // Word 11 holds the 3 subsequent failures and word 12 the 7 in all. Words 14 and 15 hold the
  // calculated fraction and offset 20.
  const uint16_t w[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 13107, 0xFFF6, 3, 7, 0, 32767, 20};
  for (unsigned i = 1; i < 16; ++i) req.words[i] = w[i];
  // SetIpolAct sends the request and must report 1. The request is then zeroed, so the printed
  // values cannot come from the request buffer.
  ASSERT_EQ(DspIf().SetIpolAct(), 1);
  for (unsigned i = 1; i < 16; ++i) req.words[i] = 0;

  Result r = Exec(Cmd(), "quon cal");
  ASSERT_EQ(r.code, 0);
  // 32767 / 65535 = 0.4999924.
  EXPECT_EQ(r.text,
            "Calibration values in use: gain = 1.200000, offset = -10\n"
            "\n\nCalibration has failed 7 times since startup (3 subsequent)\n\n"
            "Limits: 0.940000 < gain < 1.060000, |offset| < 82.000000\n\n"
            "Calculated calibration values: gain = 0.499992, offset = 20\n");

  ASSERT_EQ(SimControl("hvdsp fault 6 silent"), "ok");
  r = Exec(Cmd(), "quon cal");
  // With the calibration read failing, the command returns 4 and prints one error line.
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.text, "failed to get adc calibration data, spi error?\n");
}

TEST_F(QuonCmdTest, LedFlashesForOneCommandAndKeepsTheOtherBits) {
  // InitParams is set before the test. Afterwards the command word must hold InitParams alone
  // again.
  ASSERT_TRUE(DspIf().EditCommand([](QuonSpiTelegram& t) { t.words[Quon02DspIf::kCmdBits] = Quon02DspIf::kCmdInitParams; }));
  // Empties the command log, so only telegrams sent during the LED test are checked.
  Commands();
  Result r = RunStepped(Cmd(), "quon led");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.text, "Start LED test..\nLED test done\n");
  bool flashed = false;
  // t[3] is tested as the bits word. At least one of the logged commands has to carry FlashLeds.
  for (auto const& t : Commands()) flashed = flashed || (t[3] & Quon02DspIf::kCmdFlashLeds);
  EXPECT_TRUE(flashed) << "the DSP saw the flash bit";
  // The flash bit has been taken away again while InitParams is kept, so the test changed only its
  // own bit.
  EXPECT_EQ(DspIf().CommandCopy().words[Quon02DspIf::kCmdBits], Quon02DspIf::kCmdInitParams);
}

TEST_F(QuonCmdTest, PiAsksForTheControllerParametersWithFixedFactors) {
  ASSERT_EQ(Exec(Cmd(), "quon pi").code, 0);
  std::vector<std::array<uint16_t, 16>> gets;
  // Only the get-controller-parameter requests are kept, and the command sends exactly one of
  // them.
  for (auto const& t : zelplat::SimDspTelegramsTake())
    if ((t[0] >> 8) == Quon02DspIf::kTypeGetControllerParam) gets.push_back(t);
  ASSERT_EQ(gets.size(), 1u);
  // Kp 1.0 = 0x3F800000, Ti 0.1 = 0x3DCCCCCD, high word first.
  EXPECT_EQ(gets[0][2], 0x3F80);
  EXPECT_EQ(gets[0][3], 0x0000);
  EXPECT_EQ(gets[0][4], 0x3DCC);
  EXPECT_EQ(gets[0][5], 0xCCCD);

  ASSERT_EQ(SimControl("hvdsp fault 15 wrongtype"), "ok");
  // When the controller-parameter reply has the wrong type, pi returns 4.
  EXPECT_EQ(Exec(Cmd(), "quon pi").code, 4);
}

TEST_F(QuonCmdTest, TraceReadsTheDspBufferIntoAFileUnlessTheVoltageIsOn) {
  ScratchDir dir("quoncmd_trace_");
  // An empty path means the scratch directory could not be made.
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/trace.txt";
  const std::string line = "quon trace " + path;
  // Full scales of 32767 make a raw sample its own value; the model's
  // sample n carries current n and voltage 2n.
  DspIf().SetScales(32767, 32767);
  // With a path argument, the log is written to that file and its path is echoed at the end.
  Result r = Exec(Cmd(), line.c_str());
  ASSERT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(r.text.rfind("collecting data, please wait\n", 0), 0u) << r.text;
  EXPECT_TRUE(Has(r.text, "log written to " + path + "\n")) << r.text;
  const std::string file = zeltest::ReadFile(path);
  // The file has a header row, then one row per sample: index, current and voltage with two
  // decimals. Sample 1 reads 1.00 and 2.00.
  EXPECT_EQ(file.rfind("no    currAct voltAct \n   0    0.00    0.00\n   1    1.00    2.00\n", 0), 0u)
      << file.substr(0, 100);

  // With HV on, trace refuses before reading anything. HV is switched off again at once, since the
  // interface is shared by all tests.
  DspIf().SetHvOn(true);
  r = Exec(Cmd(), "quon trace");
  DspIf().SetHvOn(false);
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.text, "Disable HV before reading tracebuffer\n");
  // Puts the scales back, because DspIf keeps them for the later tests.
  DspIf().SetScales(1, 1);
}

TEST_F(QuonCmdTest, ResetsHoldTheDspForAWhileAndClearTheFpgaLine) {
  // The physical address of the DSP reset word inside the CPU-board window.
  constexpr uint64_t kResetReg = kMirtFpgaPhys + quon02::kDspResetWord;
  // Logs writes to the four bytes of the reset word.
  zelplat::SimRegLogWatch(kResetReg, kResetReg + 3);
  // The reset holds the DSP, waits, and then releases it. The wait needs the stepped clock.
  Result r = RunStepped(Cmd(), "quon reset");
  ASSERT_EQ(r.code, 0);
  // The board model watches more of the CPU-board words; only the reset word counts here.
  std::vector<zelplat::SimRegWrite> writes;
  for (auto const& w : zelplat::SimRegLogTake())
    if (w.physical == kResetReg) writes.push_back(w);
  // There are exactly two writes: the first leaves kDspRelease clear, which holds the DSP, and the
  // second sets it.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].value & quon02::kDspRelease, 0u) << "held";
  EXPECT_NE(writes[1].value & quon02::kDspRelease, 0u) << "released";
  // The DSP model must end up running again after the release.
  EXPECT_FALSE(zelplat::SimDspHeld());

  // The FPGA's reset line: only bit 31 of the GPIO word goes.
  constexpr uint64_t kGpioOut = kMbarPhys + kGpioOffset + gpioreg::kWakeDataOut;
  ASSERT_TRUE(zelplat::SimPoke(kGpioOut, 4, 0x80000011u));
  EXPECT_EQ(Exec(Cmd(), "quon fpgareset").code, 0);
  uint32_t v = 0;
  ASSERT_TRUE(zelplat::SimPeek(kGpioOut, 4, &v));
  // Starting from 0x80000011 and clearing only bit 31 leaves 0x11.
  EXPECT_EQ(v, 0x11u);
}

TEST_F(QuonCmdTest, WithoutInterfaceOrWordsTheCommandRefuses) {
  // An interface-less command is built once and never deleted, like the others.
  static QuonCmd* noIf = new QuonCmd(nullptr);
  struct Case {
    UserCmd* cmd;
    const char* line;
    int code;
    const char* text;
  } const cases[] = {
      {noIf, "quon anin", 4, "please load an zel config\n"},
      {noIf, "quon reset", 4, "please load an zel config\n"},
      {&Cmd(), "quon", 2, ""},
      {&Cmd(), "quon nosuch", 3, ""},
      {&ACmd(), "quon", 2, ""},
      {&ACmd(), "quon trace", 3, ""},
  };
  // Code 2 means the sub-command is missing and 3 means it is unknown; neither prints anything.
  // The RAM variant has no trace, so it answers 3 there. Without an interface, anin and reset
  // print the config hint and return 4.
  for (auto const& c : cases) {
    const Result r = Exec(*c.cmd, c.line);
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.text, c.text) << c.line;
  }
  EXPECT_EQ(zelplat::SimDspTelegramsTake().size(), 0u) << "nothing sent";
}

// ================================================================== cascade

TEST_F(QuonCmdTest, CascadeSubCommandsGoToTheDevice) {
  struct NoDevice {
    UserCmd* cmd;
    const char* text;
  } const none[] = {{&Cmd(), "no device configured\n"}, {&ACmd(), "no HV device created\n"}};
  // With no current device, each variant prints its own message and returns 4, even for the on
  // switch, which only writes an option.
  for (auto const& n : none)
    for (const char* line : {"quon cas", "quon testcas", "quon testcas on"}) {
      const Result r = Exec(*n.cmd, line);
      EXPECT_EQ(r.code, 4) << line;
      EXPECT_EQ(r.text, n.text) << line;
    }

  // From here on, the fake is the current device for both variants.
  FakeHv dev;
  struct Case {
    const char* line;
    int code;
    const char* text;
  } const cases[] = {
      {"quon cas", 0, "cascade info\n"},
      {"quon cas debug", 0, "cascade info debug\n"},
      {"quon testcas", 0, "Test cascade\ncascadeType connected 3\n"},
      {"quon testcas start", 0, "Test cascade output ON\n"},
      {"quon testcas stop", 0, "Test cascade output OFF\n"},
      {"quon testcas on", 0, "Do testcascade test from next restart\n"},
      {"quon testcas off", 0, "Skip testcascade test from next restart\n"},
      {"quon testcas maybe", 3, ""},
  };
  // Both variants run the same table, so each recorded list ends up with two entries per
  // sub-command that reaches the device.
  for (UserCmd* cmd : {static_cast<UserCmd*>(&Cmd()), static_cast<UserCmd*>(&ACmd())})
    for (auto const& c : cases) {
      const Result r = Exec(*cmd, c.line);
      EXPECT_EQ(r.code, c.code) << c.line;
      EXPECT_EQ(r.text, c.text) << c.line;
    }
  // testcas without an argument calls TestCascade once per variant.
  EXPECT_EQ(dev.tests, 2);
  // start passes true and stop passes false, once for each variant.
  EXPECT_EQ(dev.outputs, (std::vector<bool>{true, false, true, false}));
  // "on" writes false, meaning the test is not skipped, and "off" writes true.
  EXPECT_EQ(dev.skips, (std::vector<bool>{false, true, false, true}));

  // A switch that could not be written is no success.
  dev.skipWorks = false;
  // The switch message is still printed, followed by the failure line, and the code becomes 4.
  const Result r = Exec(Cmd(), "quon testcas off");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.text, "Skip testcascade test from next restart\noption.key could not be written\n");
}

// ================================================================== dual-port-RAM variant

constexpr uint64_t kDprPhys = kMirtFpgaPhys + quondpr::kByteOffset;

// Word w sits at byte 2w of the RAM and is written as a 2-byte value.
void Poke(unsigned w, uint16_t v) { zelplat::SimPoke(kDprPhys + 2 * w, 2, v); }
// Reads 2 bytes at byte 2w and keeps the low 16 bits.
uint16_t Peek(unsigned w) {
  uint32_t v = 0;
  zelplat::SimPeek(kDprPhys + 2 * w, 2, &v);
  return static_cast<uint16_t>(v);
}
// A float as the RAM keeps it: low word first.
void PokeFloat(unsigned w, float f) {
  uint32_t bits = 0;
  // memcpy takes the float's bit pattern. For example, 1.5f is 0x3FC00000, so 0x0000 goes into
  // word w and 0x3FC0 into word w + 1.
  memcpy(&bits, &f, sizeof bits);
  Poke(w, static_cast<uint16_t>(bits & 0xFFFF));
  Poke(w + 1, static_cast<uint16_t>(bits >> 16));
}

class QuonACmdTest : public ::testing::Test {
 protected:
  // The registers are reset both before and after each test, so RAM words poked by one test never
  // reach another.
  void SetUp() override { zelplat::SimResetRegisters(); }
  void TearDown() override { zelplat::SimResetRegisters(); }
};

TEST_F(QuonACmdTest, AninScalesTheLeftAlignedReadings) {
  Poke(256, 0x5550);   // CurrentDC 1365 -> 5.00 A
  Poke(259, 0x1600);   // CurrentOut 352 -> 1.55 V
  Poke(264, 0xF1B0);   // Neg17V 3867, negative gain -> -17.00 V
  Poke(268, 0xAAAF);   // 24VPower 2730, the low nibble is no reading
  // Each reading is its word shifted right by 4. 0xAAAF gives 0xAAA = 2730, and 0x1600 gives 0x160
  // = 352. Words that were not poked read as zero.
  const Result r = Exec(ACmd(), "quon anin");
  ASSERT_EQ(r.code, 0);
  // The RAM variant prints a heading first, and its rows come in a different order from the
  // telegram variant's.
  EXPECT_EQ(r.text,
            "\n  name             scaledVolt   adc \n"
            "  CurrentDC            5.00 A    (0555) (1365)\n"
            "  CurrentTR1           0.00 A    (0000) (0)\n"
            "  CurrentTR2           0.00 A    (0000) (0)\n"
            "  CurrentOut           1.55 V    (0160) (352)\n"
            "  VoltageOut           0.00 V    (0000) (0)\n"
            "  CurrLevInt           0.00 V    (0000) (0)\n"
            "  CurrentTR3           0.00 A    (0000) (0)\n"
            "  noname1              0.00 V    (0000) (0)\n"
            "  17V                  0.00 V    (0000) (0)\n"
            "  3_3V                 0.00 V    (0000) (0)\n"
            "  Neg17V             -17.00 V    (0f1b) (3867)\n"
            "  24VElectronic        0.00 V    (0000) (0)\n"
            "  24VPower            24.00 V    (0aaa) (2730)\n"
            "  supply_1_8V          0.00 V    (0000) (0)\n"
            "  supply_17V_gate      0.00 V    (0000) (0)\n"
            "  noname2              0.00 V    (0000) (0)\n");
}

TEST_F(QuonACmdTest, SimplePrintsReadTheirWords) {
  using namespace quondpr;
  // The boot sub-command reads this GPIO input word. Setting only 0x04000000 gives 1, while every
  // other bit set gives 0, so bit 26 alone decides.
  constexpr uint64_t kGpioIn = kMbarPhys + kGpioOffset + gpioreg::kWakeDataIn;
  struct Case {
    const char* line;
    std::vector<std::pair<unsigned, uint16_t>> words;
    uint32_t gpioIn;
    const char* expected;
  } const cases[] = {
      {"quon state", {{kState, 5}, {kControl, kCtlInitParDone | kCtlBoost}}, 0,
       "Current state = ClosedLoop (5)\ncontrol word = 9000, init = 1\n"},
      {"quon state", {{kState, 0}}, 0, "Current state = undef (0)\ncontrol word = 0, init = 0\n"},
      {"quon state", {{kState, 11}, {kControl, kCtlBoost}}, 0,
       "Current state = unknown (11)\ncontrol word = 8000, init = 0\n"},
      {"quon cnt", {{kDprTest, 40000}}, 0, "dpr_test 40000\n"},
      {"quon boot", {}, 0x04000000u, "dsp_boot_done 1\n"},
      {"quon boot", {}, 0xFBFFFFFFu, "dsp_boot_done 0\n"},
      {"quon pit", {{kPit0, 1000}, {kPit2, 65535}}, 0,
       "pit0 1000\npit2 65535\nquondpr start 0xe0004000\nquonadc start 0xe0004200\nquonrtb start 0xe0007000\n"},
      {"quon error",
       {{kError, kErrAninTooHi | kErrOverVoltage | kErrT1T2Dev}, {kErrorAck, kErrAninTooHi},
        {kError2, kErr2HiCurrSparkOver | kErr2UnderCurr}, {kError2Ack, kErr2HiCurrSparkOver | kErr2Watchdog}},
       0,
       "error       310 ack 200\n"
       "  AninTooHi        1   ack 1\n"
       "  CurrentLimInt    0   ack 0\n"
       "  SlpLimitInt      0   ack 0\n"
       "  Low24Vel         0   ack 0\n"
       "  Low24Vpow        0   ack 0\n"
       "  LowNeg15V        0   ack 0\n"
       "  LowPos15V        0   ack 0\n"
       "  OverVoltage      1   ack 0\n"
       "  UnderVoltage     0   ack 0\n"
       "  UnderVoltageWarn 0   ack 0\n"
       "  TrafoLimInt      0   ack 0\n"
       "  T1T2Dev          1   ack 0\n"
       "error2      5000 ack 6000\n"
       "  HiCurrSparkOver  1   ack 1\n"
       "  HVConnBroken     0   ack 0\n"
       "  Watchdog         0   ack 1\n"
       "  UnderCurr        1   ack 0\n"},
  };
  // Each case pokes its words and its GPIO input, then compares the whole printout. state names
  // known values and prints "unknown" for 11, and error lists each bit with its ack bit.
  for (auto const& c : cases) {
    // Reset per case, so words from the previous case do not carry over.
    zelplat::SimResetRegisters();
    for (auto const& [w, v] : c.words) Poke(w, v);
    // The GPIO input is written in every case, as zero where the case does not use it.
    ASSERT_TRUE(zelplat::SimPoke(kGpioIn, 4, c.gpioIn));
    const Result r = Exec(ACmd(), c.line);
    EXPECT_EQ(r.code, 0) << c.line;
    EXPECT_EQ(r.text, c.expected) << c.line;
  }
}

TEST_F(QuonACmdTest, StatusShowsEachWordAndTheState) {
  using namespace quondpr;
  // HVEnabled and Ramping together give the printed status a000.
  Poke(kStatus, kStHVEnabled | kStRamping);
  const unsigned words[] = {kOutPwm,      kActVoltQ15,   kActCurrent, kSlpAct,         kSlopePeak,
                            kSlopePeakB,  kOverVoltAct,  kUnderVoltAct, kCurBufferAct, kTrCurrAct,
                            kUVoltWarnAct, kOverVoltCounter, kTotalOverVoltCnt};
  // Each word gets 0x100 plus its own index, so every printed value names the word it came from:
  // 107 for OutPwm is word 7.
  for (unsigned w : words) Poke(w, static_cast<uint16_t>(0x100 + w));
  // Control 6000 decodes as AckError and ResetPeakValues, and state 6 prints as ErrorState.
  Poke(kControl, kCtlAckError | kCtlResetPeakValues);
  Poke(kState, 6);
  const Result r = Exec(ACmd(), "quon status");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.text,
            "status       a000\n"
            "  HVEnabled        1\n"
            "  CurrentBuffering 0\n"
            "  Ramping          1\n"
            "  ErrorShutdown    0\n"
            "OutPwm       107\n"
            "actVoltQ15   108\n"
            "actCurrent   109\n"
            "slpAct       10a\n"
            "slopePeak    10b\n"
            "slopePeakB   10c\n"
            "overVoltAct  10d\n"
            "underVoltAct 10e\n"
            "curBufferAct 10f\n"
            "trCurrAct    112\n"
            "uVoltWarnAct 113\n"
            "overVoltCounter 114\n"
            "totalOverVoltCnt 115\n"
            "control      6000\n"
            "  AckError        1\n"
            "  Boost           0\n"
            "  FlashLeds       0\n"
            "  InitParDone     0\n"
            "  ResetPeakValues 1\n"
            "\nCurrent state = ErrorState (6)\n");
}

TEST_F(QuonACmdTest, ParShowsLimitsAndFloatsLowWordFirst) {
  using namespace quondpr;
  // The limit words hold 0x1000 plus their index. For example, curLim30 1055 is word 0x55, and
  // word 0x54 is uVoltWarn, which is printed further down.
  for (unsigned w = kOVolt30; w <= kUnderCurr; ++w) Poke(w, static_cast<uint16_t>(0x1000 + w));
  // The floats are stored low word first, and a command that read them high word first would print
  // other values.
  PokeFloat(kKp, 1.5f);
  PokeFloat(kTi, 0.025f);
  PokeFloat(kTd, 0.0f);
  PokeFloat(kKpCurr, -2.0f);
  PokeFloat(kTiCurr, 0.2f);
  PokeFloat(kTdCurr, 100.0f);
  Poke(kOpenLoop, 1);
  // MaxDutyCycle is printed in hex and in decimal, as 7fff (32767).
  Poke(kMaxDutyCycle, 0x7FFF);
  Poke(kIgnoreSlope, 1);
  Poke(kTauFac, 0x33);
  Poke(kRampStep, 0x44);
  Poke(kSetPoint, 0x3FFF);
  Poke(kSlpLimSetP, 0x0AB0);
  // Control 1800 decodes as FlashLeds and InitParDone.
  Poke(kControl, kCtlInitParDone | kCtlFlashLeds);
  const Result r = Exec(ACmd(), "quon par");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.text,
            "oVolt30   1048\noVolt90   1049\noVoltFac  104a\noVoltOff  104b\n"
            "uVolt30   104c\nuVolt90   104d\nuVoltFac  104e\nuVoltOff  104f\n"
            "curBuf30  1050\ncurBuf90  1051\ncurBufFac 1052\ncurBufOff 1053\n"
            "curLim30  1055\ncurLim90  1056\ncurLimFac 1057\ncurLimOff 1058\n"
            "trfLim30  105b\ntrfLim90  105c\ntrfLimFac 105d\ntrfLimOff 105e\n"
            "rampStep 44\ntaufac   33\nuVoltWarn 1054\nunderCurr 105f\n"
            "Kp       1.500000\nTi       0.025000\nTd       0.000000\n"
            "KpCurr   -2.000000\nTiCurr   0.200000\nTdCurr   100.000000\n"
            "OpenLoop     1\nMaxDutyCycle 7fff (32767)\nDisableLim   0\nCanDebug     0\nIgnoreSlope  1\n"
            "setPoint     3fff\n"
            "control      1800\n"
            "  AckError        0\n  Boost           0\n  FlashLeds       1\n"
            "  InitParDone     1\n  ResetPeakValues 0\n"
            "slpLimSetP   ab0\n");
}

TEST_F(QuonACmdTest, RtdumpShowsIndexTriggerAndTheWholeBuffer) {
  using namespace quondpr;
  Poke(kRtIndex, 7);
  Poke(kRtTrig, 1);
  // The first and last words of the buffer are marked, plus one word just past the end.
  Poke(kRtBuffer, 0xBEEF);
  Poke(kRtBuffer + kRtWords - 1, 0x0042);
  Poke(kRtBuffer + kRtWords, 0x9999);   // beyond the buffer
  const Result r = Exec(ACmd(), "quon rtdump");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.text.rfind("index 7, trig 1\nbeef 0000 ", 0), 0u) << r.text.substr(0, 40);
  // Each word prints as four hex digits and a space, with one newline at the end. The exact length
  // therefore shows that 0x9999, past the buffer, is not printed.
  EXPECT_EQ(r.text.size(), strlen("index 7, trig 1\n") + kRtWords * 5 + 1);
  // The final 11 characters are the second-last word, the last word 0042, and the newline.
  EXPECT_EQ(r.text.substr(r.text.size() - 11), "0000 0042 \n");
}

TEST_F(QuonACmdTest, LedFlashesAndKeepsTheDevicesBits) {
  using namespace quondpr;
  // InitParDone is a bit the device has already set before the test.
  Poke(kControl, kCtlInitParDone);
  // Logs writes to the two bytes of the control word.
  zelplat::SimRegLogWatch(kDprPhys + 2 * kControl, kDprPhys + 2 * kControl + 1);
  // The device sets ResetPeakValues while the LEDs flash.
  zelplat::RegHook device;
  device.onWrite = [](uint32_t, uint32_t written) {
    // The hook's return value is what gets stored: writing FlashLeds also sets ResetPeakValues, so
    // the device changes the word during the test.
    return (written & kCtlFlashLeds) ? written | kCtlResetPeakValues : written;
  };
  ASSERT_TRUE(zelplat::SimSetRegHook(kDprPhys + 2 * kControl, 2, device));
  const Result r = RunStepped(ACmd(), "quon led");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.text, "Start LED test..\nLED test done\n");
  auto writes = zelplat::SimRegLogTake();
  // There are two writes, one setting the flash bit and one clearing it. The logged values are
  // what was stored after the hook.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].value, kCtlInitParDone | kCtlFlashLeds | kCtlResetPeakValues);
  // Clearing the flash bit keeps InitParDone and the ResetPeakValues set by the device. The second
  // write is therefore built from the word as it now reads, not from a copy taken before the first
  // write.
  EXPECT_EQ(Peek(kControl), kCtlInitParDone | kCtlResetPeakValues);
}

}  // namespace quoncmd_test
