// Registries of modules and object pools: newest first, versions copied,
// entries leave when they go.
#include "lib/core/sys/moduleinfo.h"

#include <gtest/gtest.h>

namespace {

// Next(nullptr) gives the newest entry and Next(m) the one registered before m, so entries made in
// the block come first and in reverse order of construction; once they go out of scope the walk
// starts at what was there before.
TEST(ModuleInfoTest, NewestFirstWithCopiedVersion) {
  ModuleInfo* before = ModuleInfo::Next(nullptr);
  uint16_t v[4] = {2, 9, 1, 7};
  {
    ModuleInfo fuse("fuse", 1, v);
    v[0] = 99;   // the entry keeps its own copy
    ModuleInfo kernel("linux", ModuleInfo::OperatingSystem, 4, 14);
    ModuleInfo fpga("fpga.rbf", ModuleInfo::Firmware, 3, 1);

    ModuleInfo* m = ModuleInfo::Next(nullptr);
    ASSERT_EQ(m, &fpga);
    m = ModuleInfo::Next(m);
    ASSERT_EQ(m, &kernel);
    EXPECT_EQ(m->Category(), 4);
    EXPECT_EQ(m->Major(), 4);
    EXPECT_EQ(m->Minor(), 14);
    m = ModuleInfo::Next(m);
    ASSERT_EQ(m, &fuse);
    EXPECT_STREQ(m->Name(), "fuse");
    EXPECT_EQ(m->Version(0), 2);
    EXPECT_EQ(m->Version(1), 9);
    EXPECT_EQ(m->Version(3), 7);
    // Only four version parts were given, and asking for a fifth (index 4) yields 0.
    EXPECT_EQ(m->Version(4), 0);
    EXPECT_EQ(ModuleInfo::Next(m), before);
  }
  EXPECT_EQ(ModuleInfo::Next(nullptr), before);
}

struct Pool {
  uint32_t allocated, inuse;
  // Reads the pool's counters at the time of the call rather than at registration, so a later
  // change to the pool, such as big.inuse below, shows in Usage().
  static usage Report(const void* ctx) {
    auto* p = static_cast<const Pool*>(ctx);
    return usage{p->allocated, p->inuse};
  }
};

TEST(FreeListDiagTest, WalksPoolsAndAsksTheirUsage) {
  FreeListDiag* before = FreeListDiag::Next(nullptr);
  Pool big{40, 3}, small{100, 0};
  {
    FreeListDiag a("QalData", 2000, Pool::Report, &big);
    FreeListDiag b("small", 16, Pool::Report, &small);
    // With no report function, Usage() gives zero counts.
    FreeListDiag none("none", 8, nullptr);
    FreeListDiag* d = FreeListDiag::Next(nullptr);
    ASSERT_EQ(d, &none);
    EXPECT_EQ(d->Usage().allocated, 0u);
    d = FreeListDiag::Next(d);
    ASSERT_EQ(d, &b);
    EXPECT_EQ(d->ElementSize(), 16);
    EXPECT_EQ(d->Usage().allocated, 100u);
    d = FreeListDiag::Next(d);
    ASSERT_EQ(d, &a);
    big.inuse = 5;
    EXPECT_EQ(d->Usage().inuse, 5u);   // asked each time
    EXPECT_STREQ(d->Name(), "QalData");
    EXPECT_EQ(FreeListDiag::Next(d), before);
  }
  EXPECT_EQ(FreeListDiag::Next(nullptr), before);
}

}  // namespace
