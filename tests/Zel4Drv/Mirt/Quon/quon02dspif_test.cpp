// The high-voltage board's typed DSP telegrams: wire conversions, typed
// exchanges with the simulated board's high-voltage DSP (sim/sim_hvdsp.h),
// error counting, the cyclic command/actual pair and the trace ring.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "OS/platform/simboard.h"
#include "Zel4Drv/Bsp/dspspi.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/Quon/quon02dspif.h"
#include "sim/sim_dsp.h"
#include "sim/sim_hvdsp.h"
#include "tests/support/memstream.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/hvboard.h"

namespace quon02dspif_test {

using zelplat::SimControl;

// ------------------------------------------------------------------ wire

TEST(Quon02WireTest, Q15AndSignedWords) {
  // Method: value / full scale x 32767, truncated toward zero as a signed
  // 32-bit number, low 16 bits.
  struct Case {
    double value;
    double fs;
    uint16_t want;
  } const cases[] = {
      {60, 120, 16383},        // 0.5 x 32767 = 16383.5 -> 16383
      {120, 120, 32767},
      {30, 120, 8191},         // 8191.75 -> 8191
      {-30, 120, 0xE001},      // -8191 as two's complement
      {0.5, 360, 45},          // 45.5 -> 45
      {-0.5, 360, 0xFFD3},     // -45
      {1, 0, 0},               // no full scale
  };
  // Each row is checked on its own; the streamed value and full scale name a failing row. The zero
  // full-scale row expects 0 rather than a quotient.
  for (auto const& c : cases) EXPECT_EQ(Quon02Q15(c.value, c.fs), c.want) << c.value << "/" << c.fs;

  // Per the rows below, Quon02Word truncates toward zero, limits to the signed 32-bit range, maps
  // NaN to 0 and keeps the low 16 bits. For example, 70000 is 0x11170, whose low half is 0x1170.
  struct WordCase {
    double value;
    uint16_t want;
  } const words[] = {
      {-1.9, 0xFFFF},            // -1
      {-32768, 0x8000},
      {70000, 0x1170},           // 70000 - 65536
      {std::nan(""), 0},
      {-1e12, 0x0000},           // limited to INT32_MIN, low half 0
  };
  for (auto const& c : words) EXPECT_EQ(Quon02Word(c.value), c.want) << c.value;
}

// Quon02PutFloat stores the IEEE-754 single-precision bit pattern in two words at the given index,
// high half first. For example, 1.5f is 0x3FC00000, so words[2] = 0x3FC0 and words[3] = 0x0000.
TEST(Quon02WireTest, FloatTravelsHighWordFirst) {
  struct Case {
    float v;
    uint16_t hi, lo;
  } const cases[] = {
      {1.5f, 0x3FC0, 0x0000},
      {0.025f, 0x3CCC, 0xCCCD},
      {-4.0f, 0xC080, 0x0000},
  };
  for (auto const& c : cases) {
    QuonSpiTelegram t;
    Quon02PutFloat(&t, 2, c.v);
    EXPECT_EQ(t.words[2], c.hi) << c.v;
    EXPECT_EQ(t.words[3], c.lo) << c.v;
    // Exact float equality is intended: the round trip restores the same bit pattern.
    EXPECT_EQ(Quon02GetFloat(t, 2), c.v);
  }
}

// ------------------------------------------------------------------ scripted link

// A link whose exchanges a test scripts; the block's hooks do nothing.
class ScriptLink : public f2812DspSpi {
 public:
  // The base gets default-constructed FpgaArea values; every transfer path these tests reach is
  // overridden below.
  ScriptLink() : f2812DspSpi(FpgaArea{}, FpgaArea{}) {}
  // Scripted reply to each request/response exchange; returning false stands for a failed
  // transfer. It must be set before any exchange, since calling an empty std::function throws
  // std::bad_function_call.
  std::function<bool(DSP_MESSAGE* req, DSP_MESSAGE* rsp)> answer;
  // Scripted result of reading the receive buffer, which ReadDefault uses for the cyclic telegram.
  std::function<bool(DSP_MESSAGE* m)> cyclic;
  // Counts SendReceive calls, so a test can see how many tries were made.
  int exchanges = 0;

  bool SendReceive(DSP_MESSAGE* req, DSP_MESSAGE* rsp, int32_t) override {
    ++exchanges;
    return answer(req, rsp);
  }
  bool ReadReceiveBuffer(DSP_MESSAGE* m, bool) override { return cyclic(m); }
  bool TrigCont() override { return true; }
  bool TrigSingle() override { return true; }
  bool Stop() override { return true; }
  bool SpiBusy() override { return false; }
  bool InitSpi() override { return true; }
};

// GetIpolPar1 sends a type-8 request and expects a type-8 answer. A wrong type counts a sync
// error, a failed transfer counts an SPI error, and it stops after the second try. Trace of "fails
// then wrong": try 1 fails (spi 1), try 2 answers type 7 (sync 1), so the result is 0.
TEST(Quon02ScriptedTest, ReadAndCheckTriesTwiceAndCounts) {
  struct Case {
    const char* what;
    std::vector<int> answers;   // per try: -1 transfer fails, else the answer's type
    bool ok;
    int exchanges;
    uint32_t sync, spi;
  } const cases[] = {
      {"right type", {8}, true, 1, 0, 0},
      {"wrong then right", {4, 8}, true, 2, 1, 0},
      {"wrong type twice", {4, 4}, false, 2, 2, 0},
      {"transfer fails twice", {-1, -1}, false, 2, 0, 2},
      {"fails then wrong", {-1, 7}, false, 2, 1, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptLink link;
    Quon02DspIf dspIf(&link);
    size_t n = 0;
    // at() throws if the interface tries more often than the script has entries, so a third try
    // fails the test.
    link.answer = [&](DSP_MESSAGE* req, DSP_MESSAGE* rsp) {
      EXPECT_EQ(req->Type(), 8);
      int const a = c.answers.at(n++);
      if (a < 0) return false;
      rsp->SetType(static_cast<uint8_t>(a));
      return true;
    };
    // The getter returns nonzero on success.
    EXPECT_EQ(dspIf.GetIpolPar1() != 0, c.ok);
    EXPECT_EQ(link.exchanges, c.exchanges);
    EXPECT_EQ(dspIf.SyncErr(), c.sync);
    EXPECT_EQ(dspIf.SpiErr(), c.spi);
  }
}

// ReadDefault accepts only a type-4 telegram into the kActual buffer. Another type fails and is
// counted as a sync error only when the flag is set. A failed read counts an SPI error even with
// the flag clear.
TEST(Quon02ScriptedTest, ReadDefaultTakesOnlyActualTelegrams) {
  struct Case {
    const char* what;
    int type;   // -1: the read fails
    bool count;
    bool ok;
    uint32_t sync, spi;
  } const cases[] = {
      {"actual", 4, true, true, 0, 0},
      {"other type, not counted", 3, false, false, 0, 0},
      {"other type, counted", 3, true, false, 1, 0},
      {"read fails", -1, false, false, 0, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptLink link;
    Quon02DspIf dspIf(&link);
    // This marker shows whether the buffer was replaced.
    dspIf.Telegram(Quon02DspIf::kActual).words[5] = 0x1111;
    link.cyclic = [&](DSP_MESSAGE* m) {
      if (c.type < 0) return false;
      m->SetType(static_cast<uint8_t>(c.type));
      m->words[5] = 0x2222;
      return true;
    };
    EXPECT_EQ(dspIf.ReadDefault(c.count), c.ok);
    EXPECT_EQ(dspIf.Telegram(Quon02DspIf::kActual).words[5], c.ok ? 0x2222 : 0x1111)
        << "only an actual telegram replaces the buffer";
    EXPECT_EQ(dspIf.SyncErr(), c.sync);
    EXPECT_EQ(dspIf.SpiErr(), c.spi);
  }
}

// The trace ring over a scripted trace buffer: each telegram carries seven
// pairs (current n, voltage 2n) of a running n, unless a pair is set.
class TraceTest : public ::testing::Test {
 protected:
  // The counter n runs on across telegrams, so sample k holds current k and voltage 2k. With
  // failAt = 3, telegrams 1 and 2 succeed and the third reports a failure.
  void SetUp() override {
    link.answer = [this](DSP_MESSAGE* req, DSP_MESSAGE* rsp) {
      ++telegrams;
      rsp->SetType(req->Type());
      for (unsigned p = 0; p < 7; ++p, ++n) {
        rsp->words[1 + 2 * p] = static_cast<uint16_t>(n);
        rsp->words[2 + 2 * p] = static_cast<uint16_t>(2 * n);
        // 0xFFFF in the voltage word marks the sample invalid for WriteBuffer.
        if (n == invalidAt) rsp->words[2 + 2 * p] = 0xFFFF;
      }
      return failAt < 0 || telegrams < failAt;
    };
  }
  ScriptLink link;
  // Declared after link, so link is constructed first, as members are initialized in declaration
  // order.
  Quon02DspIf dspIf{&link};
  uint32_t n = 0;
  int telegrams = 0;
  int failAt = -1;
  uint32_t invalidAt = 0xFFFFFFFF;
};

TEST_F(TraceTest, ReadsExactly512SamplesAndDropsTheSurplus) {
  zeltest::MemOut out;
  ASSERT_TRUE(dspIf.GetTraceBuffer(out.get()));
  // 512 = 73 x 7 + 1: the 74th telegram gives one sample, six are dropped.
  EXPECT_EQ(telegrams, 74);
  ASSERT_EQ(dspIf.TraceCount(), 512u);
  EXPECT_EQ(dspIf.TraceAt(0).no, 0u);
  EXPECT_EQ(dspIf.TraceAt(511).no, 511u);
  EXPECT_EQ(dspIf.TraceAt(511).curr, 511);
  EXPECT_EQ(dspIf.TraceAt(511).volt, 1022);
  std::string const text = out.Text();
  // rfind at position 0 checks that the text starts with the message.
  EXPECT_EQ(text.rfind("collecting data, please wait\n", 0), 0u) << text;
  EXPECT_NE(text.find("Telegram AllTimeHi "), std::string::npos) << text;

  // A second read starts the ring afresh.
  ASSERT_TRUE(dspIf.GetTraceBuffer(out.get()));
  EXPECT_EQ(dspIf.TraceCount(), 512u);
  // The first read used 74 telegrams, that is 74 x 7 = 518 values of n, so the second read's first
  // sample is 518.
  EXPECT_EQ(dspIf.TraceAt(0).curr, 518) << "the samples of the second read";
}

TEST_F(TraceTest, NothingIsReadWhileTheHighVoltageIsOn) {
  // With the high voltage flagged on, GetTraceBuffer refuses before any exchange.
  dspIf.SetHvOn(true);
  zeltest::MemOut out;
  EXPECT_FALSE(dspIf.GetTraceBuffer(out.get()));
  EXPECT_EQ(out.Text(), "Disable HV before reading tracebuffer\n");
  EXPECT_EQ(telegrams, 0);
}

TEST_F(TraceTest, AFailedTelegramStopsTheRead) {
  failAt = 3;
  zeltest::MemOut out;
  EXPECT_FALSE(dspIf.GetTraceBuffer(out.get()));
  EXPECT_NE(out.Text().find("failed to read tracebuffer\n"), std::string::npos);
  // Two good telegrams x 7 pairs = 14 samples are kept; the third telegram's pairs are not.
  EXPECT_EQ(dspIf.TraceCount(), 14u) << "two good telegrams";
}

TEST_F(TraceTest, WritingPrintsScaledRowsSkipsInvalidAndEmptiesTheRing) {
  // Method: current = raw x 360 / 32767 uA, voltage = raw x 120 / 32767 kV;
  // sample 100: 100 x 360 / 32767 = 1.0987 -> "1.10", 200 x 120 / 32767 =
  // 0.7324 -> "0.73"; sample 3 carries 0xFFFF and is not printed.
  invalidAt = 3;
  // The full scales are given as current first, then voltage.
  dspIf.SetScales(360, 120);
  // A null stream is accepted; the read still succeeds.
  ASSERT_TRUE(dspIf.GetTraceBuffer(nullptr));
  zeltest::MemOut out;
  // With a null file name the rows go to the given stream.
  ASSERT_TRUE(dspIf.WriteBuffer(out.get(), nullptr));
  std::string const text = out.Text();
  EXPECT_EQ(text.rfind("no    currAct voltAct \n", 0), 0u);
  EXPECT_NE(text.find("\n 100    1.10    0.73\n"), std::string::npos) << text.substr(0, 300);
  // Sample 2: 2 x 360 / 32767 = 0.022 gives "0.02", and 4 x 120 / 32767 = 0.015 gives "0.01".
  // Sample 4 gives 0.044 -> "0.04" and 0.029 -> "0.03".
  EXPECT_NE(text.find("\n   2    0.02    0.01\n   4    0.04    0.03\n"), std::string::npos)
      << "sample 3 skipped";
  EXPECT_NE(text.find("\n 511   "), std::string::npos);
  // A successful write empties the ring.
  EXPECT_EQ(dspIf.TraceCount(), 0u);

  zeltest::MemOut again;
  ASSERT_TRUE(dspIf.WriteBuffer(again.get(), nullptr));
  EXPECT_EQ(again.Text(), "") << "an empty ring prints not even the header";
}

// The base fixture supplies the scratch directory in dir.
class TraceFileTest : public ScratchDirTest {};

TEST_F(TraceFileTest, WritesIntoAFileOrReportsTheFailure) {
  ScriptLink link;
  Quon02DspIf dspIf(&link);
  link.answer = [](DSP_MESSAGE* req, DSP_MESSAGE* rsp) {
    rsp->SetType(req->Type());
    // At half scale, 16384 x 1800 / 32767 = 900.027 prints as "900.03", and 16384 x 120 / 32767 =
    // 60.002 prints as "60.00".
    for (unsigned i = 1; i < 15; ++i) rsp->words[i] = 16384;   // half scale
    return true;
  };
  dspIf.SetScales(1800, 120);
  ASSERT_TRUE(dspIf.GetTraceBuffer(nullptr));
  std::string const path = dir + "/trace.txt";
  zeltest::MemOut out;
  ASSERT_TRUE(dspIf.WriteBuffer(out.get(), path.c_str()));
  EXPECT_EQ(out.Text(), "log written to " + path + "\n");
  std::string const text = zeltest::ReadFile(path);
  EXPECT_EQ(text.rfind("no    currAct voltAct \n   0  900.03   60.00\n", 0), 0u) << text.substr(0, 100);

  // The name is shown escaped, and a failure says why.
  struct Case {
    std::string name;
    bool ok;
    std::string text;
  } const cases[] = {
      {"/t\x1b[2J.txt", true, "log written to " + dir + "/t\\x1B[2J.txt\n"},
      {"/missing/trace.txt", false, "failed to open " + dir + "/missing/trace.txt: " + strerror(ENOENT) + "\n"},
      {"/missing\x1b]0;X\x07/t.txt", false,
       "failed to open " + dir + "/missing\\x1B]0;X\\x07/t.txt: " + strerror(ENOENT) + "\n"},
  };
  for (Case const& c : cases) {
    // Each case reads again because a successful write leaves the ring empty.
    ASSERT_TRUE(dspIf.GetTraceBuffer(nullptr));
    zeltest::MemOut out2;
    EXPECT_EQ(dspIf.WriteBuffer(out2.get(), (dir + c.name).c_str()), c.ok) << c.name;
    EXPECT_EQ(out2.Text(), c.text);
  }
}

// ------------------------------------------------------------------ simulated DSP

class HvDspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link to the simulated high-voltage board; the assertion stops the test before a null
    // link reaches the interface.
    link = zeltest::StartHvBoard();
    ASSERT_NE(link, nullptr);
    dspIf = std::make_unique<Quon02DspIf>(link);
  }
  void TearDown() override {
    // Puts the simulated DSP back into answering mode and resets its registers, so a mode one test
    // sets does not carry into the next.
    zelplat::SimDspSetMode(zelplat::SimDspMode::Answer);
    zelplat::SimResetRegisters();
  }
  // The telegrams of a type that the DSP received since the last call.
  static std::vector<std::array<uint16_t, 16>> Received(int type) {
    std::vector<std::array<uint16_t, 16>> out;
    // The take drains every received telegram. Telegrams of other types in the same take are
    // dropped, and word 0 carries the type in its high byte.
    for (auto const& t : zelplat::SimDspTelegramsTake())
      if ((t[0] >> 8) == type) out.push_back(t);
    return out;
  }
  f2812DspSpiMIRT* link = nullptr;
  std::unique_ptr<Quon02DspIf> dspIf;
};

TEST_F(HvDspTest, ParameterTelegramsReachTheDspAndComeBack) {
  using Q = Quon02DspIf;
  struct Case {
    // Member-function pointers; each set/get pair returns 1 on success.
    int (Q::*set)();
    int (Q::*get)();
    Q::Buf req;
    int setType;
  } const cases[] = {
      {&Q::SetIpolAct, &Q::GetIpolAct, Q::kIpolActReq, 5},
      {&Q::SetIpolPar1, &Q::GetIpolPar1, Q::kIpolPar1Req, 7},
      {&Q::SetIpolPar2, &Q::GetIpolPar2, Q::kIpolPar2Req, 9},
      {&Q::SetParam1, &Q::GetParam1, Q::kParam1Req, 11},
      {&Q::SetControllerParam, &Q::GetControllerParam, Q::kCtrlReq, 14},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.setType);
    QuonSpiTelegram& req = dspIf->Telegram(c.req);
    // Distinct words per type, e.g. 501 to 515 for type 5, show which telegram arrived.
    for (unsigned i = 1; i < 16; ++i) req.words[i] = static_cast<uint16_t>(c.setType * 100 + i);
    ASSERT_EQ((dspIf.get()->*c.set)(), 1);
    auto const sent = Received(c.setType);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][15], c.setType * 100 + 15);

    // With the request buffer cleared, the checked answer words can only have come back from the
    // DSP.
    for (unsigned i = 1; i < 16; ++i) req.words[i] = 0;
    ASSERT_EQ((dspIf.get()->*c.get)(), 1);
    // Each answer buffer directly follows its request buffer in Buf, and its type is one above the
    // request's.
    QuonSpiTelegram const& ans = dspIf->Telegram(static_cast<Q::Buf>(c.req + 1));
    EXPECT_EQ(ans.Type(), c.setType + 1);
    EXPECT_EQ(ans.words[1], c.setType * 100 + 1);
    EXPECT_EQ(ans.words[15], c.setType * 100 + 15);
  }
  EXPECT_EQ(dspIf->SyncErr(), 0u);
  EXPECT_EQ(dspIf->SpiErr(), 0u);
}

TEST_F(HvDspTest, AnswerFaultsAreCountedAndCleared) {
  // Every type-13 answer now has the wrong type, so both tries of GetAnins count a sync error.
  ASSERT_EQ(SimControl("hvdsp fault 13 wrongtype"), "ok");
  EXPECT_EQ(dspIf->GetAnins(), 0);
  EXPECT_EQ(dspIf->SyncErr(), 2u);
  ASSERT_EQ(SimControl("hvdsp fault 13 none"), "ok");
  EXPECT_EQ(dspIf->GetAnins(), 1);
  EXPECT_EQ(dspIf->Telegram(Quon02DspIf::kAninAns).words[1], 352) << "the model's cascade reading";

  // Bad CRCs make both tries count SPI errors; the CRC counter may count more than once per try,
  // hence the lower bound.
  ASSERT_EQ(SimControl("hvdsp mode badcrc"), "ok");
  EXPECT_EQ(dspIf->GetAnins(), 0);
  EXPECT_EQ(dspIf->SpiErr(), 2u);
  EXPECT_GE(dspIf->CrcErrCnt(), 2u);
  ASSERT_EQ(SimControl("hvdsp mode answer"), "ok");

  // ClearStatus zeroes all three counters.
  dspIf->ClearStatus();
  EXPECT_EQ(dspIf->SyncErr(), 0u);
  EXPECT_EQ(dspIf->SpiErr(), 0u);
  EXPECT_EQ(dspIf->CrcErrCnt(), 0u);
}

TEST_F(HvDspTest, CommandGoesOutCyclicallyAndTheActualValueFollows) {
  // 60 kV of 120: Q15 16383; the model moves the actual value 1/8 of the
  // way per command telegram and echoes the set point in word 4.
  ASSERT_TRUE(dspIf->EditCommand([](QuonSpiTelegram& t) {
    // Quon02Q15(60, 120) = 16383.
    t.words[Quon02DspIf::kCmdSetPoint] = Quon02Q15(60, 120);
  }));
  uint16_t last = 0;
  for (int i = 0; i < 200; ++i) {
    // Counting is on, so any non-actual answer would show up as a sync error.
    ASSERT_TRUE(dspIf->ReadDefault(true));
    QuonSpiTelegram const& a = dspIf->Telegram(Quon02DspIf::kActual);
    EXPECT_EQ(a.words[4], 16383);
    EXPECT_GE(a.words[5], last) << "rises monotonically";
    last = a.words[5];
  }
  QuonSpiTelegram const& a = dspIf->Telegram(Quon02DspIf::kActual);
  // 16383 x 4095 / 32767 = 2047.4, and integer division gives 2047.
  EXPECT_EQ(a.words[5], 16383 * 4095 / 32767);   // 60 kV on the 4095 scale
  EXPECT_TRUE(a.words[2] & 0x8000) << "high voltage enabled";
  EXPECT_FALSE(a.words[3] & 0x4000) << "no longer ramping";
  auto const cmds = Received(3);
  ASSERT_FALSE(cmds.empty());
  // Type 3 is the command telegram; its word 1 carries the set point.
  EXPECT_EQ(cmds.back()[1], 16383);

  ASSERT_EQ(SimControl("hvdsp fault 3 wrongtype"), "ok");
  // The cyclic answer lags one telegram, so this read still gets an answer from before the fault.
  dspIf->ReadDefault(false);   // the answer taken before the fault
  // Without counting, the wrong type only fails the read.
  EXPECT_FALSE(dspIf->ReadDefault(false));
  EXPECT_EQ(dspIf->SyncErr(), 0u);
  EXPECT_FALSE(dspIf->ReadDefault(true));
  EXPECT_EQ(dspIf->SyncErr(), 1u);
}

TEST_F(HvDspTest, ModelVerbsForceStatusReadingsAndSilence) {
  // Forces the two status words and analog input 4; the reply starting with "error" shows that
  // input 16 is rejected.
  ASSERT_EQ(SimControl("hvdsp status 4040 8000"), "ok");
  ASSERT_EQ(SimControl("hvdsp anin 4 1234"), "ok");
  EXPECT_NE(SimControl("hvdsp anin 16 1").rfind("error", 0), std::string::npos);
  ASSERT_TRUE(dspIf->UpdateDefaultMessage());
  // Again the first read returns the answer from before the change.
  dspIf->ReadDefault(true);   // the answer taken before the change
  ASSERT_TRUE(dspIf->ReadDefault(true));
  QuonSpiTelegram const& a = dspIf->Telegram(Quon02DspIf::kActual);
  EXPECT_EQ(a.words[2], 0x4040) << "no set point: HVEnabled off, forced bits on";
  EXPECT_EQ(a.words[3], 0x8000);
  ASSERT_EQ(dspIf->GetAnins(), 1);
  EXPECT_EQ(dspIf->Telegram(Quon02DspIf::kAninAns).words[4], 1234);
  // The model's state line confirms the forced status and a zero set point.
  EXPECT_EQ(SimControl("hvdsp state"), "ok set 0 actual 0 status 4040 8000 cmd 0");

  ASSERT_EQ(SimControl("hvdsp fault 12 silent"), "ok");
  // A silent DSP fails both tries, each counted as a sync error; the answer buffer then reads
  // 0xFFFF, as checked at word 7.
  EXPECT_EQ(dspIf->GetParam1(), 0);
  EXPECT_EQ(dspIf->Telegram(Quon02DspIf::kParam1Ans).words[7], 0xFFFF);
  EXPECT_EQ(dspIf->SyncErr(), 2u);
}

TEST_F(HvDspTest, ConcurrentCommandEditsNeverSendATornTelegram) {
  // Two threads each write one value into set point and slope limit; every
  // command telegram the DSP receives must carry a matching pair.
  auto editor = [this](uint16_t base) {
    for (uint16_t i = 0; i < 150; ++i) {
      uint16_t const v = static_cast<uint16_t>(base + i);
      // The yield between the two writes gives the cyclic sender a chance to catch a half-written
      // pair if edits were not kept whole.
      dspIf->EditCommand([v](QuonSpiTelegram& t) {
        t.words[Quon02DspIf::kCmdSetPoint] = v;
        std::this_thread::yield();
        t.words[Quon02DspIf::kCmdSlpLimSetP] = v;
      });
    }
  };
  std::thread a(editor, 1000);
  std::thread b(editor, 5000);
  a.join();
  b.join();
  auto const cmds = Received(3);
  ASSERT_FALSE(cmds.empty());
  // Word 1 is the set point and word 2 the slope limit; a mismatch would be a torn telegram.
  for (auto const& t : cmds) EXPECT_EQ(t[1], t[2]);
  // A snapshot of the command telegram, which must be whole too and keep type 3.
  QuonSpiTelegram const c = dspIf->CommandCopy();
  EXPECT_EQ(c.words[1], c.words[2]);
  EXPECT_EQ(c.Type(), 3);
}

TEST_F(HvDspTest, LinkTestsPrintAndSendTheirTelegrams) {
  zeltest::MemOut out;
  // SendSingle sends type 17, printed in hex as "(11)", with words 1 to f.
  EXPECT_TRUE(dspIf->SendSingle(out.get()));
  EXPECT_EQ(out.Text(), "send single telegram header (- crc) 0 (11)\n1 2 3 4 5 6 7 8 9 a b c d e f \n");
  auto const single = Received(17);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0][15], 15);

  zeltest::MemOut out2;
  // This sends type 18 ("header 12" in hex) with a descending pattern and prints the reversed
  // pattern it expects back.
  EXPECT_TRUE(dspIf->SendAndReceiveSingle(out2.get()));
  EXPECT_EQ(out2.Text(),
            "send telegram: header 12, then 1 w/crc=0\n"
            "ffff eeee dddd cccc bbbb aaaa 9999 8888 7777 6666 5555 4444 3333 2222 1111 \n"
            "\nexpected response: header 12\n"
            "1111 2222 3333 4444 5555 6666 7777 8888 9999 aaaa bbbb cccc dddd eeee ffff \n");
  auto const rx = Received(18);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0][1], 0xFFFF);
  EXPECT_EQ(rx[0][15], 0x1111);

  // The alive check must pass without raising its error counter.
  EXPECT_TRUE(dspIf->SendAndCheckAliveTelegram());
  EXPECT_EQ(dspIf->AliveErrCnt(), 0u);
}

}  // namespace quon02dspif_test
