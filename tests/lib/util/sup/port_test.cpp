// Port classes: sharing of output ports per register, fields over words and
// byte arrays, the bus byte order of a register window, concurrent writers
// and the limits.
#include "lib/util/sup/port.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OS/platform/regwin.h"
#include "tests/lib/core/sys/sys_test_util.h"
#include "tests/support/scratch_dir.h"

namespace {

using zelplat::RegWindow;

// Output ports are process-wide and never go away: every test takes
// registers of its own from here.
constexpr uint64_t kWinBase = 0xE1000000;
constexpr uint32_t kWinSize = 0x1000;

RegWindow& Window() {
  static std::unique_ptr<RegWindow> win = [] {
    std::string err;
    auto w = RegWindow::Open("ports", kWinBase, kWinSize, &err);
    EXPECT_NE(w, nullptr) << err;
    return w;
  }();
  return *win;
}

uint32_t FreshOffset() {
  static uint32_t next = 0;
  uint32_t o = next;
  next += 2;
  return o;
}

WORD* FreshHostWord() {
  static WORD words[256];
  static unsigned next = 0;
  return &words[next++];
}

// One register the test reads and writes behind the port's back.
struct Reg {
  std::string kind;
  RegWord word;
  std::function<WORD()> read;
  std::function<void(WORD)> write;
};

Reg HostReg() {
  WORD* w = FreshHostWord();
  return {"host word", RegWord(w), [w] { return *w; }, [w](WORD v) { *w = v; }};
}

Reg WindowReg() {
  uint32_t off = FreshOffset();
  return {"window word", RegWord(&Window(), off),
          [off] {
            WORD v = 0;
            Window().Read16(off, &v);
            return v;
          },
          [off](WORD v) { Window().Write16(off, v); }};
}

std::vector<Reg> BothKinds() { return {HostReg(), WindowReg()}; }

// ------------------------------------------------------------ sharing

TEST(HwDoPort, OnePortPerRegisterAndABitSurvivesAnotherUsersField) {
  for (Reg r : BothKinds()) {
    SCOPED_TRACE(r.kind);
    r.write(0x5555);
    HwDoPort* a = HwDoPort::FindOrCreate(r.word);
    HwDoPort* b = HwDoPort::FindOrCreate(r.word);
    ASSERT_EQ(a, b);
    // A new port starts from a zero shadow and writes nothing yet.
    EXPECT_EQ(a->Shadow(), 0);
    EXPECT_EQ(r.read(), 0x5555);

    a->SetBit(3, true);
    b->SetAt(8, 4, 0xA);
    b->SetAt(8, 4, 0x5);
    EXPECT_EQ(a->GetBit(3), 1);
    EXPECT_EQ(a->GetAt(8, 4), 0x5);
    EXPECT_EQ(r.read(), 0x0508);
    // Reads come from the shadow, not from the register.
    r.write(0xFFFF);
    EXPECT_EQ(a->GetAt(0, 16), 0x0508);

    Reg other = HostReg();
    EXPECT_NE(HwDoPort::FindOrCreate(other.word), a);
  }
}

TEST(HwDoRwPort, ReadModifyWriteKeepsBitsSetBehindThePort) {
  for (Reg r : BothKinds()) {
    SCOPED_TRACE(r.kind);
    HwDoRwPort* p = HwDoRwPort::FindOrCreate(r.word);
    EXPECT_EQ(HwDoRwPort::FindOrCreate(r.word), p);
    r.write(0x8001);
    p->SetBit(4, true);
    EXPECT_EQ(r.read(), 0x8011);
    p->SetAt(8, 4, 0x1F5);   // wider than the field: only 4 bits land
    EXPECT_EQ(r.read(), 0x8511);
    p->SetBit(15, false);
    EXPECT_EQ(r.read(), 0x0511);
    r.write(0x00F0);
    EXPECT_EQ(p->GetAt(4, 4), 0xF);
    EXPECT_EQ(p->GetBit(8), 0);
  }
}

TEST(HwDiPort, InvertedBitsAndAnotherRegister) {
  struct Case {
    WORD reg;
    WORD all;    // GetAt(0, 16) with inversion 0x0003
    WORD bit0;
    WORD bit2;
  } const cases[] = {
      {0x0000, 0x0003, 1, 0},
      {0xFFFF, 0xFFFC, 0, 1},
      {0xF0F1, 0xF0F2, 0, 0},
  };
  Reg r = HostReg();
  Reg other = HostReg();
  HwDiPort p(r.word, 0x0003);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.reg);
    r.write(c.reg);
    EXPECT_EQ(p.GetAt(0, 16), c.all);
    EXPECT_EQ(p.GetBit(0), c.bit0);
    EXPECT_EQ(p.GetBit(2), c.bit2);
    EXPECT_EQ(p.GetAt(1, 2), (c.all >> 1) & 3);
    p.SetBit(5, !((c.reg >> 5) & 1));   // an input port writes nothing
    p.SetAt(0, 16, 0x1234);
    EXPECT_EQ(r.read(), c.reg);
  }
  other.write(0x0100);
  p.ChangeHwPtr(other.word);
  EXPECT_EQ(p.GetAt(0, 16), 0x0103);
}

// ------------------------------------------------------------ byte port

TEST(BytePort, FieldsSpanBytesLowestByteLowest) {
  struct Case {
    WORD idx, len, value;
  } const cases[] = {
      {6, 12, 0xABC},     // bits 6..17: three bytes
      {7, 16, 0xFFFF},    // the widest field, three bytes
      {0, 16, 0x1234},
      {8, 3, 0xFFFF},     // wider value: only 3 bits land
      {23, 1, 1},         // the last bit
  };
  for (auto const& c : cases) {
    for (uint32_t background : {0x000000u, 0xFFFFFFu, 0x5A5AA5u}) {
      SCOPED_TRACE(testing::Message() << c.idx << "/" << c.len << " over " << std::hex << background);
      uint8_t bytes[4] = {uint8_t(background), uint8_t(background >> 8), uint8_t(background >> 16), 0x77};
      BytePort p(bytes, 3);
      p.SetAt(c.idx, c.len, c.value);
      uint32_t mask = ((c.len >= 16 ? 0xFFFFu : (1u << c.len) - 1)) << c.idx;
      uint32_t want = (background & ~mask) | ((uint32_t(c.value) << c.idx) & mask);
      EXPECT_EQ(bytes[0] | bytes[1] << 8 | bytes[2] << 16, static_cast<int>(want));
      EXPECT_EQ(bytes[3], 0x77) << "byte past the port";
      EXPECT_EQ(p.GetAt(c.idx, c.len), static_cast<WORD>((want & mask) >> c.idx));
      for (WORD i = 0; i < 24; ++i) ASSERT_EQ(p.GetBit(i), (want >> i) & 1u) << "bit " << i;
    }
  }
  uint8_t bytes[3] = {};
  BytePort p(bytes, 3);
  p.SetBit(9, true);
  p.SetBit(17, true);
  p.SetBit(9, false);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 0x02);
}

// Over byte registers of a window: byte i of the port is the register at
// offset + i (board addresses), read and written through the window.
TEST(BytePort, OverWindowBytesUsesTheRegistersInAddressOrder) {
  auto win = zelplat::RegWindow::Open("bp", 0xE0120000u, 0x100, nullptr);
  ASSERT_NE(win, nullptr);
  for (uint32_t o = 0x40; o < 0x44; ++o) win->Write8(o, 0);
  win->Write8(0x43, 0x77);
  BytePort p(win.get(), 0x40, 3);
  p.SetAt(6, 12, 0xABC);
  uint8_t b[4] = {};
  for (uint32_t i = 0; i < 4; ++i) win->Read8(0x40 + i, &b[i]);
  EXPECT_EQ(b[0] | b[1] << 8 | b[2] << 16, 0xABC << 6);
  EXPECT_EQ(b[3], 0x77) << "byte past the port";
  EXPECT_EQ(p.GetAt(6, 12), 0xABC);
  win->Write8(0x42, 0x80);   // the field's top register changes on its own
  EXPECT_EQ(p.GetBit(23), 1);
  p.SetBit(23, false);
  win->Read8(0x42, &b[2]);
  EXPECT_EQ(b[2], 0x00);
}

// ------------------------------------------------------------ bus byte order

// A word of a register window is two bus bytes, the high byte first: the
// same bytes on every host.
TEST(PortBusLayout, WordsLieHighByteFirstInTheWindow) {
  struct Step {
    char const* what;
    std::function<void(Port&)> op;
    uint8_t high, low;   // bytes o and o + 1 afterwards
  } const steps[] = {
      {"bit 0", [](Port& p) { p.SetBit(0, true); }, 0x00, 0x01},
      {"bit 15", [](Port& p) { p.SetBit(15, true); }, 0x80, 0x01},
      {"field across the bytes", [](Port& p) { p.SetAt(4, 8, 0xAB); }, 0x8A, 0xB1},
      {"bit 0 off", [](Port& p) { p.SetBit(0, false); }, 0x8A, 0xB0},
      {"high byte", [](Port& p) { p.SetAt(8, 8, 0x12); }, 0x12, 0xB0},
  };
  uint32_t doOff = FreshOffset(), rwOff = FreshOffset();
  HwDoPort* dop = HwDoPort::FindOrCreate(RegWord(&Window(), doOff));
  HwDoRwPort* rwp = HwDoRwPort::FindOrCreate(RegWord(&Window(), rwOff));
  for (auto [port, off] : {std::pair<Port*, uint32_t>{dop, doOff}, {rwp, rwOff}}) {
    for (auto const& s : steps) {
      SCOPED_TRACE(testing::Message() << (port == dop ? "HwDoPort " : "HwDoRwPort ") << s.what);
      s.op(*port);
      uint8_t high = 0, low = 0;
      ASSERT_TRUE(Window().Read8(off, &high));
      ASSERT_TRUE(Window().Read8(off + 1, &low));
      EXPECT_EQ(high, s.high);
      EXPECT_EQ(low, s.low);
      EXPECT_EQ(port->GetAt(0, 16), s.high << 8 | s.low);
    }
  }

  uint32_t diOff = FreshOffset();
  Window().Write8(diOff, 0x12);
  Window().Write8(diOff + 1, 0x34);
  HwDiPort in(RegWord(&Window(), diOff), 0x0003);
  EXPECT_EQ(in.GetAt(0, 16), 0x1237);
  EXPECT_EQ(in.GetAt(8, 8), 0x12);
  EXPECT_EQ(in.GetAt(4, 8), 0x23);
}

// ------------------------------------------------------------ writers

// Four threads each own four bits of one register and change them many
// times, bit by bit and as a field: no change of one is lost to another.
TEST(PortConcurrency, WritersOfDistinctBitsNeverLoseOneAnother) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  uint8_t bytes[2] = {};
  Reg doHost = HostReg(), doWin = WindowReg(), rwWin = WindowReg();
  BytePort bp(bytes, 2);
  struct Case {
    char const* kind;
    Port* port;
    std::function<WORD()> reg;
  } const cases[] = {
      {"HwDoPort host word", HwDoPort::FindOrCreate(doHost.word), doHost.read},
      {"HwDoPort window word", HwDoPort::FindOrCreate(doWin.word), doWin.read},
      {"HwDoRwPort window word", HwDoRwPort::FindOrCreate(rwWin.word), rwWin.read},
      {"BytePort", &bp, [&bytes] { return WORD(bytes[0] | bytes[1] << 8); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.kind);
    std::atomic<int> ready{0};
    std::atomic<int> lost{0};
    WORD finals[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        WORD mine = 0;
        for (int k = 0; k < kRounds; ++k) {
          WORD bit = static_cast<WORD>(k % 4);
          bool on = ((k * 7 + t) & 2) != 0;
          c.port->SetBit(static_cast<WORD>(4 * t + bit), on);
          mine = static_cast<WORD>(on ? mine | (1u << bit) : mine & ~(1u << bit));
          if (k % 5 == 0) {
            mine = static_cast<WORD>((k + t) & 0xF);
            c.port->SetAt(static_cast<WORD>(4 * t), 4, mine);
          }
          // Nobody else writes these bits: they read back as written.
          if (c.port->GetAt(static_cast<WORD>(4 * t), 4) != mine) lost.fetch_add(1);
        }
        finals[t] = mine;
      });
    }
    for (auto& th : threads) th.join();
    WORD want = 0;
    for (int t = 0; t < kThreads; ++t) want = static_cast<WORD>(want | finals[t] << (4 * t));
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(c.port->GetAt(0, 16), want);
    EXPECT_EQ(c.reg(), want);
  }
}

// ------------------------------------------------------------ limits

TEST(PortDeathTest, BreakingALimitStopsWithTheCondition) {
  zeltest::ChooseDeathTestStyle();
  ScratchDir dir;   // the report lands there
  struct Case {
    char const* pattern;
    std::function<void()> call;
  } const cases[] = {
      {"Assert \\(idx<16\\) failed",
       [] { HwDoPort::FindOrCreate(RegWord(FreshHostWord()))->SetBit(16, true); }},
      {"Assert \\(idx\\+len<=16\\) failed",
       [] { HwDoPort::FindOrCreate(RegWord(FreshHostWord()))->SetAt(8, 9, 0); }},
      {"Assert \\(idx \\+ len <= 16\\) failed",
       [] { HwDoRwPort::FindOrCreate(RegWord(FreshHostWord()))->GetAt(15, 2); }},
      {"Assert \\(idx\\+len<=16\\) failed",
       [] { HwDiPort(RegWord(FreshHostWord()), 0).GetAt(0, 17); }},
      {"Assert \\(idx<mBytes\\*8\\) failed",
       [] {
         uint8_t b[3];
         BytePort(b, 3).SetBit(24, true);
       }},
      {"Assert \\(len<=16\\) failed",
       [] {
         uint8_t b[3];
         BytePort(b, 3).GetAt(0, 17);
       }},
      {"Assert \\(idx\\+len<=mBytes\\*8\\) failed",
       [] {
         uint8_t b[3];
         BytePort(b, 3).SetAt(20, 5, 0);
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_DEATH(
        {
          dir.Enter();
          c.call();
        },
        c.pattern);
  }
}

}  // namespace
