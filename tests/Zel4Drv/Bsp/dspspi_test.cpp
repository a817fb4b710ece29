// DSP boot over the PSC6 and the DSP telegram link, against the simulated
// board's DSP (sim/sim_dsp.h): the boot stream it receives, the telegrams
// it sees and its answers, its faults.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "OS/clock.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4Drv/Bsp/dspspi.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "sim/sim_dsp.h"
#include "tests/support/memstream.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/stepped_clock.h"

namespace dspspi_test {

using zelplat::SimDspMode;
using Telegram = std::array<uint16_t, 16>;

// Physical base of the FPGA window: Peek and SimPoke address registers as kFpga plus an offset,
// while the RegWindow calls take the offset alone, as the reset word at 0x58 shows both ways.
constexpr uint64_t kFpga = 0xE0000000u;
constexpr uint32_t kResetWord = 0x58;   // bit 0x400 clear holds the DSP

// Tests clear this before the calls they check, so each comparison sees only its own sequence.
std::vector<bool> resetCalls;   // the flags the loader passed, in order

// Serves as the loader's reset callback and is also called directly by tests. Each call is
// recorded first: hold=true clears bit 0x400 of the reset word, and false sets it.
void ResetLine(bool hold) {
  resetCalls.push_back(hold);
  zelplat::RegWindow* w = MirtFpgaInterface::Instance().GetMirtFpgaMemMap();
  if (hold)
    w->ClearBits32(kResetWord, 0x400);
  else
    w->SetBits32(kResetWord, 0x400);
}

// A boot image as the simulated DSP reads it: "ZDSP", the payload length in
// eight hexadecimal digits, the payload (every byte value, zeros too).
std::string Image(size_t payload) {
  // Four letters, eight digits and the terminator need 13 bytes. A payload of 1200 gives the
  // header ZDSP000004b0, so the image is 12 + 1200 = 1212 bytes, the count Load prints.
  char head[16];
  snprintf(head, sizeof head, "ZDSP%08zx", payload);
  std::string img = head;
  // Byte i is (i*37+11) mod 256, so i=0 gives 11 and i=7 gives 270 & 0xFF = 14. The bytes vary, so
  // a dropped or reordered byte changes the compared stream.
  for (size_t i = 0; i < payload; ++i) img.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  return img;
}

// Reads the simulated register directly rather than through the RegWindow. v starts at 0, so a
// read that leaves it untouched returns 0.
uint32_t Peek(uint64_t phys, unsigned width) {
  uint32_t v = 0;
  zelplat::SimPeek(phys, width, &v);
  return v;
}

// Each test starts with reset registers on board 32, no DSP responder and an empty resetCalls. The
// scratch directory holds the boot images.
class DspTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    zelplat::SimResetRegisters();
    ASSERT_TRUE(zelplat::SimBoardInstall(32));
    // The link is tested against the plain DSP, not the high-voltage one.
    zelplat::SimDspSetResponder(nullptr);
    // ResetLine uses this window without a null check, so the fixture stops here if it is missing.
    ASSERT_NE(MirtFpgaInterface::Instance().GetMirtFpgaMemMap(), nullptr);
    resetCalls.clear();
  }
  void TearDown() override {
    // The fault is cleared here so that a test stopping mid-case does not leave the DSP faulted
    // for the next test.
    zelplat::SimSetFault("dsp", false);
    zelplat::SimResetRegisters();
    ScratchDirTest::TearDown();
  }

};

// ------------------------------------------------------------------ checksum

TEST(DspMessageTest, ChecksumIsLowByteOfWords2To15) {
  struct Case {
    uint16_t word1;
    uint16_t word2;
    uint16_t rest;   // words 3..15
    uint8_t want;
  } const cases[] = {
      {0x0000, 0x0534, 0x0100, 0x34},   // words 2..15 sum to 0x1234
      {0xFFFF, 0x1234, 0x0000, 0x34},   // word 1 is not covered
      {0xABCD, 0xFFFF, 0xFFFF, 0xF2},   // 14 * 0xFFFF: the sum wraps
  };
  // Worked case 3: words 2..15 add up to 14 * 0xFFFF = 0xDFFF2, whose low byte is 0xF2. Word 0 is
  // excluded, so the type set on the next line never enters the sum.
  for (auto const& c : cases) {
    DSP_MESSAGE m;
    m.SetType(7);
    m.words[1] = c.word1;
    m.words[2] = c.word2;
    for (unsigned i = 3; i < 16; ++i) m.words[i] = c.rest;
    // CalcChecksum is checked before Seal, which shows that it does not depend on what Seal writes
    // into word 0.
    EXPECT_EQ(m.CalcChecksum(), c.want) << std::hex << c.word2;
    m.Seal();
    EXPECT_EQ(m.Type(), 7) << "sealing keeps the type";
    EXPECT_EQ(m.Checksum(), c.want);
    EXPECT_TRUE(m.ChecksumOk());
  }
}

// ------------------------------------------------------------------ boot

TEST_F(DspTest, BootStreamReachesTheDsp) {
  // With the DSP faulted, Load still reports 1 and streams the whole image, but the DSP does not
  // come up booted.
  struct Case {
    bool fault;
    bool booted;
  } const cases[] = {{false, true}, {true, false}};
  std::string const img = Image(1200);
  zeltest::WriteFile(dir + "/boot.bin", img);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.fault ? "fault dsp" : "no fault");
    zelplat::SimSetFault("dsp", c.fault);
    resetCalls.clear();
    // This call is the first true in the sequence expected below, not one made by the loader.
    ResetLine(true);
    TI28xxSpiBoot_MIRT boot(ResetLine);
    ASSERT_TRUE(boot.SpiSetup());
    // Drains anything SpiSetup sent, so the later take holds only the load's bytes.
    zelplat::SimDspStreamTake();
    zeltest::MemOut out;
    EXPECT_EQ(boot.Load("boot.bin", out.get()), 1);
    std::string const text = out.Text();
    // rfind at position 0 is a prefix test. The elapsed time varies, so only the start and the
    // trailing " sec.\n" are compared.
    EXPECT_EQ(text.rfind(" - loading dsp image... 1212 bytes in ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 6), " sec.\n") << text;

    std::vector<uint8_t> const stream = zelplat::SimDspStreamTake();
    // The DSP receives 12 zero bytes ahead of the image: 12 + 1212 = 1224 bytes in this case.
    std::string const want = std::string(12, '\0') + img;
    EXPECT_EQ(std::string(stream.begin(), stream.end()), want);
    // Held first, a wake-up pulse, held again, released once the FIFO is full.
    EXPECT_EQ(resetCalls, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(zelplat::SimDspBooted(), c.booted);
    // The FPGA's status bit 0x2 of the reset word shows a DSP that does not run.
    EXPECT_EQ((Peek(kFpga + kResetWord, 4) & 0x2) != 0, false) << "the bit is read-only";
    uint32_t seen = 0;
    MirtFpgaInterface::Instance().GetMirtFpgaMemMap()->Read32(kResetWord, &seen);
    // Read through the window, bit 0x2 is clear exactly when the DSP booted, even though the raw
    // register never shows it.
    EXPECT_EQ((seen & 0x2) == 0, c.booted);
  }
  // Holding the DSP again forgets the boot.
  zelplat::SimSetFault("dsp", false);
  ResetLine(true);
  EXPECT_FALSE(zelplat::SimDspBooted());
  // The state string reports the boot flag, the hold and the FIFO level after the hold.
  EXPECT_EQ(zelplat::SimControl("dsp state"), "ok booted 0 held 1 fifo 0");
}

// Load returns 0 and touches neither the reset line nor the DSP stream when SPI was not set up,
// even with an image present, or when the image file is missing.
TEST_F(DspTest, LoadRefusesWithoutSetUpOrImage) {
  zeltest::WriteFile(dir + "/boot.bin", Image(600));
  struct Case {
    bool setUp;
    const char* image;
    const char* text;
  } const cases[] = {
      {false, "boot.bin", "SPI not set up. Unable to boot DSP\n"},
      {true, "missing.bin", "File not found\n"},
  };
  for (auto const& c : cases) {
    TI28xxSpiBoot_MIRT boot(ResetLine);
    if (c.setUp) {
      ASSERT_TRUE(boot.SpiSetup());
    }
    // Drains earlier traffic so that the emptiness check below sees only this Load.
    zelplat::SimDspStreamTake();
    resetCalls.clear();
    zeltest::MemOut out;
    EXPECT_EQ(boot.Load(c.image, out.get()), 0);
    EXPECT_EQ(out.Text(), c.text);
    EXPECT_TRUE(zelplat::SimDspStreamTake().empty());
    EXPECT_TRUE(resetCalls.empty());
  }
}

// A DSP that stops clocking (or is never released because the image does not
// fill the FIFO) ends the load with a failure instead of hanging it.
TEST_F(DspTest, StalledBootEndsWithinBounds) {
  // Rate 0 stops the FIFO, so the load times out before the whole image goes in. A 100-byte
  // payload leaves the DSP never released and the FIFO not empty.
  struct Case {
    size_t payload;
    uint32_t rate;
    bool whole;   // the whole image went into the FIFO
    const char* text;
  } const cases[] = {
      {4000, 0, false, " - loading dsp image... Failed to boot dsp. Timeout\n"},
      {100, 1000000, true,
       " - loading dsp image... Failed to boot dsp. Transmit FIFO not empty (114 bytes left)\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.payload);
    zeltest::WriteFile(dir + "/boot.bin", Image(c.payload));
    ResetLine(true);
    TI28xxSpiBoot_MIRT boot(ResetLine);
    ASSERT_TRUE(boot.SpiSetup());
    zelplat::SimDspSetFifoRate(c.rate);
    zelplat::SimDspStreamTake();
    zeltest::MemOut out;
    // Starts at -1 so that a Load that never ran cannot pass as 0.
    int result = -1;
    zeltest::RunStepped([&] { result = boot.Load("boot.bin", out.get()); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out.Text(), c.text);
    EXPECT_FALSE(zelplat::SimDspBooted());
    // A complete stream is the 12 leading zeros, the 12-byte header and the payload: 12 + 100 + 12
    // = 124 bytes for the second case.
    EXPECT_EQ(zelplat::SimDspStreamTake().size() == 12 + c.payload + 12, c.whole);
  }
}

// ------------------------------------------------------------------ telegram link

// The link on the FPGA block, made afresh per test, with its alive counter
// reachable.
class TestLink : public f2812DspSpiMIRT {
 public:
  // Lets a test choose the value the next alive telegram carries in word 1.
  void SetAliveCounter(uint16_t c) { mAliveCounter = c; }
};

// Words 1..15 become first+1 .. first+15, so Msg(3, 0x300) carries 0x301..0x30F. Word 0 holds only
// the type set here, with no checksum until something seals it.
DSP_MESSAGE Msg(uint8_t type, uint16_t first) {
  DSP_MESSAGE m;
  m.SetType(type);
  for (unsigned i = 1; i < 16; ++i) m.words[i] = static_cast<uint16_t>(first + i);
  return m;
}

// Copying into an array lets whole telegrams compare with == and print on failure.
Telegram Words(DSP_MESSAGE const& m) {
  Telegram t;
  for (unsigned i = 0; i < 16; ++i) t[i] = m.words[i];
  return t;
}

// The DSP is force-booted and the link initialised, with the type-3 telegram cyclic as its
// transmit buffer. The telegram log is then drained, so each test sees only its own traffic.
class LinkTest : public DspTest {
 protected:
  void SetUp() override {
    DspTest::SetUp();
    zelplat::SimDspForceBoot();
    ASSERT_TRUE(zelplat::SimDspBooted());
    ASSERT_TRUE(link.InitSpi());
    cyclic = Msg(3, 0x300);
    ASSERT_TRUE(link.SetTransmitBuffer(&cyclic));
    zelplat::SimDspTelegramsTake();
  }
  // Register 0x200 with bits 0x30000 equal to 0x10000 is what these tests treat as continuous
  // mode.
  static bool Running() { return (Peek(kFpga + 0x200, 4) & 0x30000) == 0x10000; }

  TestLink link;
  DSP_MESSAGE cyclic;
};

TEST_F(LinkTest, InitSpiProgramsTheBlock) {
  TestLink fresh;
  // Every register is first filled with ones or 0xA5A5, so the checks show which bits InitSpi
  // clears and which it leaves alone.
  zelplat::SimPoke(kFpga + 0x200, 4, 0xFFFFFFFF);
  zelplat::SimPoke(kFpga + 0x204, 2, 0xFFFF);
  for (unsigned i = 0; i < 32; ++i) zelplat::SimPoke(kFpga + 0x100 + 2 * i, 2, 0xA5A5);
  zelplat::SimPoke(kFpga + 0x48, 2, 0);
  ASSERT_TRUE(fresh.InitSpi());
  EXPECT_EQ(Peek(kFpga + 0x48, 2), 3u);
  EXPECT_EQ(Peek(kFpga + 0x200, 4), 0x0F2CF0F0u) << "bits not named stay";
  EXPECT_EQ(Peek(kFpga + 0x204, 2), 0xFC00u | 600u);
  for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(Peek(kFpga + 0x100 + 2 * i, 2), 0u) << i;
}

// SendReceive seals the request in place. It then sends a type-1 poll carrying the request's
// checksum, and the three cyclic telegrams after it show the cyclic buffer is restored.
TEST_F(LinkTest, SendReceiveFetchesAnswerAndRestoresCyclicTelegram) {
  DSP_MESSAGE req = Msg(5, 0x500);
  DSP_MESSAGE rsp;
  ASSERT_TRUE(link.SendReceive(&req, &rsp, 0));
  EXPECT_TRUE(req.ChecksumOk()) << "the request is sealed";
  EXPECT_EQ(Words(rsp), Words(req)) << "the simulated DSP echoes";

  Telegram poll = Words(req);
  // Word 0 is type << 8 | checksum, so the poll's word 0 holds type 1 above the request's
  // checksum.
  poll[0] = static_cast<uint16_t>(0x0100 | req.Checksum());
  Telegram const cyc = Words(cyclic);
  EXPECT_EQ(zelplat::SimDspTelegramsTake(), (std::vector<Telegram>{Words(req), poll, cyc, cyc, cyc}));
  DSP_MESSAGE tx;
  ASSERT_TRUE(link.ReadTransmittBuffer(&tx));
  EXPECT_EQ(Words(tx), cyc);
  EXPECT_TRUE(Running()) << "continuous mode again";
  // Board byte order: the type is the first byte of the buffer.
  EXPECT_EQ(Peek(kFpga + 0x100, 1), 3u);
  EXPECT_EQ(Peek(kFpga + 0x101, 1), cyclic.Checksum());
}

// Unlike SendReceive, the single exchanges do not put the block back into continuous mode
// afterwards.
TEST_F(LinkTest, SingleExchangesLeaveTheBlockStopped) {
  DSP_MESSAGE req = Msg(18, 0x1800);
  DSP_MESSAGE rsp;
  ASSERT_TRUE(link.SendAndReceiveSingle(&req, &rsp));
  EXPECT_EQ(Words(rsp), Words(req));
  Telegram poll = Words(req);
  poll[0] = static_cast<uint16_t>(0x0100 | req.Checksum());
  EXPECT_EQ(zelplat::SimDspTelegramsTake(), (std::vector<Telegram>{Words(req), poll}));
  EXPECT_FALSE(Running());

  DSP_MESSAGE one = Msg(17, 0);
  ASSERT_TRUE(link.SendSingle(&one));
  EXPECT_TRUE(one.ChecksumOk());
  EXPECT_EQ(zelplat::SimDspTelegramsTake(), (std::vector<Telegram>{Words(one)}));
  EXPECT_FALSE(Running());
}

// Six type-255 telegrams with all-zero data go out first, then the cyclic telegram resumes and the
// block runs again.
TEST_F(LinkTest, CrcErrorTelegramsThenCyclicAgain) {
  ASSERT_TRUE(link.SendCRCErrTelegrams(6));
  Telegram bad{};
  bad[0] = 0xFF01;   // type 255, checksum of zeros plus one
  Telegram const cyc = Words(cyclic);
  std::vector<Telegram> want(6, bad);
  want.insert(want.end(), {cyc, cyc, cyc});
  EXPECT_EQ(zelplat::SimDspTelegramsTake(), want);
  EXPECT_TRUE(Running());
}

// The echoed cyclic telegram passes with checking on. After BadChecksum, an unchecked read still
// succeeds and counts nothing, while a checked read fails and counts once.
TEST_F(LinkTest, ReadReceiveBufferChecksOnlyWhenAsked) {
  DSP_MESSAGE m;
  ASSERT_TRUE(link.ReadReceiveBuffer(&m, true));
  EXPECT_EQ(Words(m), Words(cyclic));
  EXPECT_TRUE(Running());

  zelplat::SimDspSetMode(SimDspMode::BadChecksum);
  DSP_MESSAGE fresh = Msg(3, 0x310);
  ASSERT_TRUE(link.SetTransmitBuffer(&fresh));   // the DSP answers it wrongly
  EXPECT_TRUE(link.ReadReceiveBuffer(&m, false));
  EXPECT_EQ(link.CheckSumErrCnt(), 0u);
  EXPECT_FALSE(link.ReadReceiveBuffer(&m, true));
  EXPECT_EQ(link.CheckSumErrCnt(), 1u);
  EXPECT_TRUE(Running());
  link.ClearCounters();
  EXPECT_EQ(link.CheckSumErrCnt(), 0u);
}

// Word 1 of the alive telegram carries the counter and word 0's high byte the type 2. Starting at
// 0xFFFF shows the counter wrapping, since the following check sends 0.
TEST_F(LinkTest, AliveCounterRunsOnAndWraps) {
  for (uint16_t start : {uint16_t(0), uint16_t(0x1234), uint16_t(0xFFFF)}) {
    link.SetAliveCounter(start);
    zelplat::SimDspTelegramsTake();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(link.SendAndCheckAliveMsg()) << start;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    auto const seen = zelplat::SimDspTelegramsTake();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0][0] >> 8, 2);
    EXPECT_EQ(seen[0][1], start);
  }
  // The next check carries on from the wrapped counter.
  EXPECT_TRUE(link.SendAndCheckAliveMsg());
  EXPECT_EQ(zelplat::SimDspTelegramsTake().at(0)[1], 0u);
  EXPECT_EQ(link.AliveErrCnt() + link.AliveTelegramTypeErr() + link.AliveSendReceiveErr() +
                link.CheckSumErrCnt(),
            0u);
}

// Each case first proves the link works in Answer mode with cleared counters. The counter is then
// reset to 0, because that working check advanced it, before the faulty mode is switched on.
TEST_F(LinkTest, AliveFailuresAreCountedAndPrinted) {
  struct Case {
    SimDspMode mode;
    uint32_t crc, alive, type, sendReceive;
    const char* printed;
  } const cases[] = {
      {SimDspMode::BadChecksum, 1, 0, 0, 1,
       "telegram 2: crc received 1, calc 0\nSendReceive(&mAliveMsg,&rsp) returned false\n"},
      {SimDspMode::WrongType, 0, 0, 1, 0, "wrong header for alivecheck response\n"},
      {SimDspMode::Silent, 1, 1, 1, 1,
       "telegram ff: crc received ff, calc f2\nSendReceive(&mAliveMsg,&rsp) returned false\n"
       "wrong header for alivecheck response\ngot ffff, expected 1\n"},
      {SimDspMode::Stuck, 0, 1, 1, 1,
       "DSP link: SPI block still busy, transfer not stopped\nSendReceive(&mAliveMsg,&rsp) returned false\n"
       "wrong header for alivecheck response\ngot 0, expected 1\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    zelplat::SimDspSetMode(SimDspMode::Answer);
    link.ClearCounters();
    link.SetAliveCounter(0);
    ASSERT_TRUE(link.SendAndCheckAliveMsg());   // the link works before
    link.SetAliveCounter(0);
    zelplat::SimDspSetMode(c.mode);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(link.SendAndCheckAliveMsg());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(link.CheckSumErrCnt(), c.crc);
    EXPECT_EQ(link.AliveErrCnt(), c.alive);
    EXPECT_EQ(link.AliveTelegramTypeErr(), c.type);
    EXPECT_EQ(link.AliveSendReceiveErr(), c.sendReceive);
  }
}

// A dead block fails every exchange within its bounds and is reported once
// until a transfer goes through again.
TEST_F(LinkTest, DeadBlockFailsEveryExchangeAndIsReportedOnce) {
  zelplat::SimDspSetMode(SimDspMode::Stuck);
  DSP_MESSAGE m = Msg(5, 0);
  DSP_MESSAGE rsp;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(link.SendSingle(&m));
  EXPECT_FALSE(link.SendReceive(&m, &rsp, 0));
  EXPECT_FALSE(link.SendAndReceiveSingle(&m, &rsp));
  EXPECT_FALSE(link.SetTransmitBuffer(&m));
  EXPECT_FALSE(link.ReadReceiveBuffer(&m, true));
  EXPECT_FALSE(link.SendCRCErrTelegrams(2));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "DSP link: SPI block still busy, transfer not stopped\n");

  zelplat::SimDspSetMode(SimDspMode::Answer);
  EXPECT_TRUE(link.SendSingle(&m));
  zelplat::SimDspSetMode(SimDspMode::Stuck);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(link.SendSingle(&m));
  EXPECT_FALSE(link.SendSingle(&m));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "DSP link: SPI block did not finish a transfer\n");
}

// Exchanges of several threads do not interleave: every alive answer
// belongs to its own request.
TEST_F(LinkTest, ConcurrentExchangesStayPaired) {
  constexpr int kRounds = 150;
  // Atomic, because both threads increment it.
  std::atomic<int> failures{0};
  auto worker = [&](bool alive) {
    for (int i = 0; i < kRounds; ++i) {
      if (alive) {
        if (!link.SendAndCheckAliveMsg()) ++failures;
      } else {
        DSP_MESSAGE req = Msg(9, static_cast<uint16_t>(i));
        DSP_MESSAGE rsp;
        if (!link.SendReceive(&req, &rsp, 0) || Words(rsp) != Words(req)) ++failures;
      }
    }
  };
  std::thread a(worker, true), b(worker, false);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  DSP_MESSAGE tx;
  // After both threads finish, the transmit buffer must hold the cyclic telegram again.
  ASSERT_TRUE(link.ReadTransmittBuffer(&tx));
  EXPECT_EQ(Words(tx), Words(cyclic));
}

}  // namespace dspspi_test
