// Text pool: block sizing, compaction and pinned texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/lang/dstr.h"

namespace {

dbuf::Where Where(dstr const& s) {
  dbuf::Where w;
  EXPECT_TRUE(dbuf::Locate(s, &w));
  return w;
}

uint32_t LargestFree() {
  dbuf::Stats st;
  dbuf::GetStats(&st);
  return st.largestFree;
}

// A text of n - 1 characters (a request of n bytes), its letters cycling
// from first so that a moved or overwritten text shows.
std::string Filler(uint32_t n, char first) {
  std::string s(n - 1, ' ');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(first + i % 26);
  return s;
}

// Uses up free room until no block has n bytes free, so that the next
// request of n bytes makes a new block.
void UseUpRoom(std::deque<dstr>* keep, uint32_t n) {
  for (uint32_t f = LargestFree(); f >= n; f = LargestFree()) keep->emplace_back(Filler(f, 'k').c_str());
}

TEST(TextPool, NewBlockSize) {
  struct Case {
    uint32_t length;
    uint32_t capacity;
  } const cases[] = {
      {300, 512}, {255, 512}, {254, 256}, {0, 256}, {511, 768}, {4000, 4096},
  };
  std::deque<dstr> keep;
  for (auto const& c : cases) {
    UseUpRoom(&keep, c.length + 1);
    dstr s(Filler(c.length + 1, 'a').c_str());
    dbuf::Where w = Where(s);
    EXPECT_EQ(w.capacity, c.capacity) << "length " << c.length;
    EXPECT_EQ(w.texts, 1u);
    EXPECT_EQ(w.free, c.capacity - c.length - 1);
    EXPECT_EQ(Where(s).block, static_cast<void const*>(s.c_str()));  // first text at the start
  }
}

// One fresh block laid out as [A][P][Q][R] and exactly full; A is as large
// as needed to make sure no older block can take it.
class PoolBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    nA = (LargestFree() / 256 + 1) * 256;
    A = Filler(nA, 'A').c_str();
    P = Filler(64, 'p').c_str();
    Q = Filler(64, 'q').c_str();
    R = Filler(128, 'r').c_str();
    dbuf::Where w = Where(A);
    ASSERT_EQ(w.capacity, nA + 256);
    ASSERT_EQ(w.texts, 4u);
    ASSERT_EQ(w.free, 0u);
    ASSERT_EQ(Where(R).block, w.block);
    block = w.block;
  }

  // Requests n bytes from another thread, as any other task might.
  dstr AllocateElsewhere(uint32_t n, char first) {
    dstr made;
    std::thread t([&] { made = Filler(n, first).c_str(); });
    t.join();
    return made;
  }

  void ExpectTexts() {
    EXPECT_EQ(std::string(P.c_str()), Filler(64, 'p'));
    EXPECT_EQ(std::string(R.c_str()), Filler(128, 'r'));
  }

  uint32_t nA = 0;
  void const* block = nullptr;
  dstr A, P, Q, R;
};

TEST_F(PoolBlock, CompactionClosesHoles) {
  A = dstr();
  Q = dstr();
  EXPECT_EQ(Where(P).free, nA + 64);
  EXPECT_EQ(Where(P).tail, 0u);
  EXPECT_EQ(Where(P).reach, nA + 64);
  dstr X = AllocateElsewhere(nA, 'x');
  EXPECT_EQ(Where(X).block, block);  // the holes were reclaimed
  EXPECT_EQ(Where(X).free, 64u);
  EXPECT_EQ(std::string(X.c_str()), Filler(nA, 'x'));
  ExpectTexts();
}

TEST_F(PoolBlock, PinnedTextStaysWhileOthersMoveBehindIt) {
  A = dstr();
  Q = dstr();
  char const* p = P.c_str();
  EXPECT_EQ(Where(P).reach, 64u);  // R can move down behind P, not in front of it
  dstr X = AllocateElsewhere(64, 'x');
  EXPECT_EQ(Where(X).block, block);  // R moved into Q's hole, X behind it
  EXPECT_EQ(P.c_str(), p);
  EXPECT_EQ(std::string(p), Filler(64, 'p'));
  EXPECT_EQ(std::string(X.c_str()), Filler(64, 'x'));
  ExpectTexts();
}

TEST_F(PoolBlock, NoRoomBehindPinnedTextGoesToAnotherBlock) {
  A = dstr();
  char const* p = P.c_str();
  dstr X = AllocateElsewhere(nA, 'x');
  EXPECT_NE(Where(X).block, block);
  EXPECT_EQ(P.c_str(), p);
  EXPECT_EQ(std::string(p), Filler(64, 'p'));
  EXPECT_EQ(std::string(X.c_str()), Filler(nA, 'x'));
  ExpectTexts();
  EXPECT_EQ(std::string(Q.c_str()), Filler(64, 'q'));
}

TEST_F(PoolBlock, PinEndsWithNewText) {
  A = dstr();
  (void)P.c_str();
  P = Filler(64, 'n').c_str();  // a new text: no longer pinned
  Q = dstr();
  dstr X = AllocateElsewhere(nA, 'x');
  EXPECT_EQ(Where(X).block, block);
  EXPECT_EQ(std::string(P.c_str()), Filler(64, 'n'));
  EXPECT_EQ(std::string(X.c_str()), Filler(nA, 'x'));
}

TEST_F(PoolBlock, MovedStringKeepsItsPin) {
  A = dstr();
  char const* p = P.c_str();
  dstr moved(std::move(P));
  dstr X = AllocateElsewhere(nA, 'x');
  EXPECT_EQ(moved.c_str(), p);
  EXPECT_EQ(std::string(p), Filler(64, 'p'));
}

TEST_F(PoolBlock, ShorteningReplaceGivesRoomBack) {
  Q.Replace('q', 0);  // Q becomes ""
  EXPECT_EQ(Where(Q).free, 63u);
  EXPECT_EQ(Where(Q).tail, 0u);
  dstr X = AllocateElsewhere(63, 'x');
  EXPECT_EQ(Where(X).block, block);
  EXPECT_EQ(std::string(Q.c_str()), "");
  EXPECT_EQ(std::string(X.c_str()), Filler(63, 'x'));
  ExpectTexts();
}

// Pinned texts read by one thread stay intact while other threads keep
// making and dropping strings in the same blocks.
TEST(TextPool, PinnedTextsUnderConcurrentChurn) {
  // Held texts with holes between them, so that new strings land around them.
  std::vector<dstr> held;
  std::vector<char const*> raw;
  {
    std::vector<dstr> between;
    held.reserve(16);
    between.reserve(16);
    for (int i = 0; i < 16; ++i) {
      between.emplace_back(Filler(40, '0').c_str());
      held.emplace_back(Filler(20 + i * 7, static_cast<char>('a' + i)).c_str());
    }
  }
  for (auto& h : held) raw.push_back(h.c_str());

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  auto churn = [&](int seed) {
    std::deque<std::pair<dstr, uint32_t>> live;
    for (int i = 0; i < 3000 && bad == 0; ++i) {
      uint32_t n = 2 + static_cast<uint32_t>((i * 37 + seed * 11) % 90);
      live.emplace_back(dstr(Filler(n, 'A').c_str()), n);
      dstr num = dstr("x") + static_cast<int>(n);
      if (num != ("x" + std::to_string(n)).c_str()) ++bad;
      if (live.size() > 20) live.erase(live.begin() + static_cast<long>(i % live.size()));
    }
    for (auto const& l : live)
      if (std::string(l.first.c_str()) != Filler(l.second, 'A')) ++bad;
  };
  std::thread reader([&] {
    while (!stop)
      for (size_t i = 0; i < raw.size(); ++i)
        if (std::string(raw[i]) != Filler(20 + static_cast<uint32_t>(i) * 7, static_cast<char>('a' + i))) ++bad;
  });
  std::thread c1(churn, 1);
  std::thread c2(churn, 2);
  c1.join();
  c2.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].c_str(), raw[i]);
}

std::vector<dbuf::Where> Blocks() {
  std::vector<dbuf::Where> v(dbuf::List(nullptr, 0) + 8);
  v.resize(dbuf::List(v.data(), static_cast<unsigned>(v.size())));
  return v;
}

// Random making, pinning and dropping of strings over many blocks: every new
// text goes to the first block from the head of the list that has enough
// free bytes and, once compacted around its pinned texts, room behind its
// last text, or else to a new block; dropping a text credits its block.
// Halfway the exit clean-up renumbers the blocks; placement goes on alike.
TEST(TextPool, PlacementIsFirstFitFromTheHead) {
  struct Live {
    std::unique_ptr<dstr> s;
    std::string text;
    char const* pin;  // pointer handed out, or null
  };
  std::vector<Live> live;
  uint32_t rnd = 12345;
  auto next = [&rnd](uint32_t m) {
    rnd = rnd * 1103515245u + 12345u;
    return (rnd >> 8) % m;
  };
  for (int op = 0; op < 3000; ++op) {
    if (op == 1500) dbuf::kill_buf();
    uint32_t what = next(10);
    if (what < 5 || live.size() < 30) {
      uint32_t n = what == 0 ? 200 + next(1400) : 1 + next(120);  // request with the NUL
      std::vector<dbuf::Where> before = Blocks();
      void const* want = nullptr;
      for (auto const& b : before)
        if (b.free >= n && b.reach >= n) {
          want = b.block;
          break;
        }
      std::string text = Filler(n, static_cast<char>('a' + op % 26));
      live.push_back({std::make_unique<dstr>(text.c_str()), text, nullptr});
      dbuf::Where w = Where(*live.back().s);
      if (want != nullptr) {
        ASSERT_EQ(w.block, want) << "op " << op << " n " << n;
      } else {
        ASSERT_EQ(Blocks().size(), before.size() + 1) << "op " << op;
        ASSERT_EQ(Blocks()[0].block, w.block);
        ASSERT_EQ(w.capacity, (n & ~255u) + 256);
      }
    } else if (what < 7) {
      Live& l = live[next(static_cast<uint32_t>(live.size()))];
      if (l.pin == nullptr) l.pin = l.s->c_str();
    } else {
      size_t i = next(static_cast<uint32_t>(live.size()));
      dbuf::Where w = Where(*live[i].s);
      ASSERT_EQ(std::string(live[i].s->c_str()), live[i].text);
      if (live[i].pin != nullptr) {
        ASSERT_EQ(live[i].s->c_str(), live[i].pin);
      }
      uint32_t n = static_cast<uint32_t>(live[i].text.size()) + 1;
      live.erase(live.begin() + static_cast<long>(i));
      bool found = false;
      for (auto const& b : Blocks())
        if (b.block == w.block) {
          found = true;
          EXPECT_EQ(b.free, w.free + n) << "op " << op;
        }
      EXPECT_TRUE(found);
    }
  }
  EXPECT_GT(Blocks().size(), 64u);  // enough blocks for a deep index
  for (auto const& l : live) {
    EXPECT_EQ(std::string(l.s->c_str()), l.text);
    if (l.pin != nullptr) {
      EXPECT_EQ(l.s->c_str(), l.pin);
    }
  }
}

TEST(TextPool, ExitCleanupKeepsBlocksWithLiveTexts) {
  uint32_t big = (LargestFree() / 256 + 4) * 256;
  dstr live;
  {
    dstr gone(Filler(big, 'G').c_str());  // an older block that empties
    live = Filler(big + 256, 'L').c_str();
    EXPECT_NE(Where(gone).block, Where(live).block);
  }
  void const* liveBlock = Where(live).block;
  dstr other(Filler(200, 'o').c_str());
  ASSERT_EQ(Where(other).block, liveBlock);
  dbuf::Stats before;
  dbuf::GetStats(&before);
  dbuf::kill_buf();
  dbuf::Stats after;
  dbuf::GetStats(&after);
  EXPECT_LT(after.blocks, before.blocks);
  EXPECT_EQ(Where(live).block, liveBlock);
  EXPECT_EQ(std::string(live.c_str()), Filler(big + 256, 'L'));
  // Dropping a text of a kept block still credits that block.
  uint32_t freeBefore = Where(live).free;
  other = dstr();
  EXPECT_EQ(Where(live).free, freeBefore + 200);
  // The pool goes on working.
  dstr more("more");
  EXPECT_EQ(std::string((live + more).c_str()), Filler(big + 256, 'L') + "more");
}

}  // namespace
