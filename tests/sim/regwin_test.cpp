// Simulated register windows: bounds, the bus byte order, shared memory of
// windows over one physical range, hooks and atomic read-modify-write.
#include "OS/platform/regwin.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zelplat::RegHook;
using zelplat::RegWindow;

std::unique_ptr<RegWindow> OpenWindow(uint64_t base, uint32_t size) {
  std::string err;
  auto w = RegWindow::Open("test", base, size, &err);
  EXPECT_NE(w, nullptr) << err;
  return w;
}

// Every test leaves a clean address space behind (hooks above all).
class SimRegWindow : public ::testing::Test {
 protected:
  void TearDown() override { zelplat::SimResetRegisters(); }
};

TEST_F(SimRegWindow, OpenRefusesEmptyAndOutOfRangeWindows) {
  struct Case {
    uint64_t base;
    uint32_t size;
  } const cases[] = {{0xE0000000, 0}, {uint64_t(1) << 36, 4}, {(uint64_t(1) << 36) - 4, 8}};
  for (auto const& c : cases) {
    std::string err;
    EXPECT_EQ(RegWindow::Open("bad", c.base, c.size, &err), nullptr) << c.base << "+" << c.size;
    EXPECT_FALSE(err.empty());
  }
  auto w = OpenWindow((uint64_t(1) << 36) - 8, 8);   // the last bytes are fine
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Name(), "test");
  EXPECT_EQ(w->Size(), 8u);
}

TEST_F(SimRegWindow, AccessesOutsideOrMisalignedFailAndTouchNothing) {
  constexpr uint64_t kBase = 0x10000010;
  auto w = OpenWindow(kBase, 16);
  // A larger window around it shows every byte the failed writes could hit.
  auto around = OpenWindow(kBase - 16, 48);
  ASSERT_TRUE(w && around);
  struct Case {
    unsigned width;
    uint32_t offset;
    bool ok;
  } const cases[] = {
      {1, 0, true},   {1, 15, true},  {1, 16, false},         {2, 14, true},
      {2, 15, false}, {2, 16, false}, {2, 1, false},          {4, 12, true},
      {4, 13, false}, {4, 14, false}, {4, 16, false},         {4, 0xFFFFFFFC, false},
      {2, 0xFFFFFFFE, false},         {1, 0xFFFFFFFF, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + " offset " + std::to_string(c.offset));
    uint32_t v32 = 7;
    uint16_t v16 = 7;
    uint8_t v8 = 7;
    bool r = false, wr = false, m = false;
    switch (c.width) {
      case 1:
        r = w->Read8(c.offset, &v8);
        wr = w->Write8(c.offset, 0xFF);
        m = w->Modify8(c.offset, 0, 0xFF);
        break;
      case 2:
        r = w->Read16(c.offset, &v16);
        wr = w->Write16(c.offset, 0xFFFF);
        m = w->SetBits16(c.offset, 0xFFFF);
        break;
      default:
        r = w->Read32(c.offset, &v32);
        wr = w->Write32(c.offset, 0xFFFFFFFF);
        m = w->SetBits32(c.offset, 0xFFFFFFFF);
        break;
    }
    EXPECT_EQ(r, c.ok);
    EXPECT_EQ(wr, c.ok);
    EXPECT_EQ(m, c.ok);
    if (!c.ok) {
      EXPECT_TRUE(v32 == 7 && v16 == 7 && v8 == 7) << "value changed by a failed read";
    }
  }
  // Nothing outside the window was written.
  for (uint32_t off = 0; off < 48; off += 4) {
    if (off >= 16 && off < 32) continue;
    uint32_t v = 1;
    ASSERT_TRUE(around->Read32(off, &v));
    EXPECT_EQ(v, 0u) << "byte " << off << " outside the window";
  }
}

TEST_F(SimRegWindow, WordsAreBigEndianOnTheBus) {
  auto w = OpenWindow(0x20000000, 16);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->Write32(0, 0x11223344));
  ASSERT_TRUE(w->Write16(4, 0xA1B2));
  ASSERT_TRUE(w->Write8(7, 0x5C));
  ASSERT_TRUE(w->Write32(8, 0x8000FF01));
  uint8_t const bytes[] = {0x11, 0x22, 0x33, 0x44, 0xA1, 0xB2, 0x00, 0x5C,
                           0x80, 0x00, 0xFF, 0x01};
  for (uint32_t i = 0; i < sizeof bytes; ++i) {
    uint8_t b = 0;
    ASSERT_TRUE(w->Read8(i, &b));
    EXPECT_EQ(b, bytes[i]) << "byte " << i;
  }
  uint16_t h = 0;
  uint32_t v = 0;
  EXPECT_TRUE(w->Read16(2, &h));
  EXPECT_EQ(h, 0x3344);
  EXPECT_TRUE(w->Read32(4, &v));
  EXPECT_EQ(v, 0xA1B2005Cu);
}

TEST_F(SimRegWindow, WindowsOverOnePhysicalRangeShareTheBytes) {
  auto a = OpenWindow(0xE0000000, 0x10000);
  auto b = OpenWindow(0xE0000000, 0x6000);    // same base, other length
  auto dpr = OpenWindow(0xE0004000, 0x200);   // inside both
  ASSERT_TRUE(a && b && dpr);
  ASSERT_TRUE(a->Write32(0x4010, 0xCAFEF00D));
  uint32_t v = 0;
  EXPECT_TRUE(b->Read32(0x4010, &v));
  EXPECT_EQ(v, 0xCAFEF00Du);
  EXPECT_TRUE(dpr->Read32(0x10, &v));
  EXPECT_EQ(v, 0xCAFEF00Du);
  ASSERT_TRUE(dpr->Write16(0x1FE, 0x1234));
  a.reset();   // closing one window keeps the memory
  auto again = OpenWindow(0xE0000000, 0x10000);
  uint16_t h = 0;
  EXPECT_TRUE(again->Read16(0x41FE, &h));
  EXPECT_EQ(h, 0x1234);
}

TEST_F(SimRegWindow, HooksModelWriteOneToClearAndLiveValues) {
  constexpr uint64_t kBase = 0x30000000;
  auto w = OpenWindow(kBase, 32);
  ASSERT_NE(w, nullptr);
  // Status at 0: write 1 to clear. Counter at 4: reads see a live count, the
  // memory keeps what was written. Command at 8: a write sets status bits.
  ASSERT_TRUE(w->Write32(0, 0xF0));
  ASSERT_TRUE(zelplat::SimSetRegHook(
      kBase, 4, RegHook{nullptr, [](uint32_t stored, uint32_t written) { return stored & ~written; }}));
  uint32_t count = 100;
  ASSERT_TRUE(zelplat::SimSetRegHook(kBase + 4, 4, RegHook{[&count](uint32_t) { return count++; }, nullptr}));
  RegWindow* win = w.get();
  ASSERT_TRUE(zelplat::SimSetRegHook(kBase + 8, 4, RegHook{nullptr, [win](uint32_t, uint32_t written) {
                                                            win->SetBits32(0, written << 8);
                                                            return written;
                                                          }}));
  uint32_t v = 0;
  ASSERT_TRUE(w->Write32(0, 0x30));
  EXPECT_TRUE(w->Read32(0, &v));
  EXPECT_EQ(v, 0xC0u);
  EXPECT_TRUE(w->Read32(4, &v));
  EXPECT_EQ(v, 100u);
  EXPECT_TRUE(w->Read32(4, &v));
  EXPECT_EQ(v, 101u);
  ASSERT_TRUE(w->Write32(4, 7));
  uint8_t low = 0;
  EXPECT_TRUE(w->Read8(7, &low));   // another width reaches the memory directly
  EXPECT_EQ(low, 7);
  // A nested access from inside a hook neither deadlocks nor runs hooks:
  // the command hook's SetBits on the status register is not cleared.
  ASSERT_TRUE(w->Write32(8, 0x5));
  EXPECT_TRUE(w->Read32(0, &v));
  EXPECT_EQ(v, 0x5C0u);
  // Read-modify-write passes through the hooks: setting bit 6 writes 0x5C0|0x40
  // which clears all of them.
  uint32_t old = 0;
  EXPECT_TRUE(w->SetBits32(0, 0x40));
  EXPECT_TRUE(w->Modify32(0, 0, 0, &old));
  EXPECT_EQ(old, 0u);
  // Removing the hooks makes plain memory again.
  ASSERT_TRUE(zelplat::SimSetRegHook(kBase, 4, RegHook{}));
  ASSERT_TRUE(w->Write32(0, 0x30));
  EXPECT_TRUE(w->Read32(0, &v));
  EXPECT_EQ(v, 0x30u);
  // Hooks only on whole aligned registers.
  EXPECT_FALSE(zelplat::SimSetRegHook(kBase + 2, 4, RegHook{}));
  EXPECT_FALSE(zelplat::SimSetRegHook(kBase, 3, RegHook{}));
}

TEST_F(SimRegWindow, ConcurrentBitChangesAndWritesLoseNothing) {
  auto w = OpenWindow(0x40000000, 64);
  ASSERT_NE(w, nullptr);
  constexpr int kThreads = 8;
  constexpr int kRounds = 10000;
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint32_t mine = 0xFu << (4 * t);
      for (int i = 0; i < kRounds; ++i) {
        // Word 0: every thread owns four bits of one shared register.
        w->SetBits32(0, mine);
        uint32_t v = 0;
        w->Read32(0, &v);
        if ((v & mine) != mine) ++lost;
        w->ClearBits32(0, mine);
        w->Read32(0, &v);
        if ((v & mine) != 0) ++lost;
        // Words 4..: one plain register per thread.
        w->Write32(4 + 4 * t, static_cast<uint32_t>(i));
      }
      w->SetBits32(0, mine);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lost.load(), 0);
  uint32_t v = 0;
  EXPECT_TRUE(w->Read32(0, &v));
  EXPECT_EQ(v, 0xFFFFFFFFu);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(w->Read32(4 + 4 * t, &v));
    EXPECT_EQ(v, uint32_t(kRounds - 1));
  }
}

}  // namespace
