// A controller's frames reach the other nodes of the simulated bus no faster
// than the 500 kbit/s wire carries them, whatever the order of their
// identifiers: the controller's transmit queue holds at most 64 frames, and
// a frame that wins arbitration against the queued ones still needs one of
// those places. A node that keeps reading loses none of them, and the
// frames of one identifier arrive in the order they were written.
//
// Each order of identifiers writes 2000 frames of 8 bytes (135 bit-times
// each, worst-case stuffing) through one controller, from one thread or
// nine at once, while a second controller on the bus reads them as a
// link's receive task does. Once with the reader at that task's real-time
// priority (so that a busy host does not keep it from reading) and the
// writers as the test's own threads, on any CPUs; once with every thread at
// one real-time priority on one CPU, where the reader reads only while the
// writers wait. The checks hold on a loaded machine: a frame can only come
// later than the wire allows, never earlier.
#include "CAN/can.h"

#include <pthread.h>
#include <time.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fifo_thread.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr int kFrames = 2000;
constexpr int64_t kQueue = 64;   // places of the controller's transmit queue
constexpr int64_t kFrameBits = 135;
constexpr int64_t kFrameNs = kFrameBits * 1000000000 / zelplat::kSimCanBitRate;

int64_t Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// An order of identifiers: the identifier of a thread's i-th frame.
struct Order {
  char const* name;
  int threads;
  uint32_t (*id)(int thread, int i);
};

// Identifiers the controller delivers: 0 .. CAN_MAX_ID.
uint32_t Rising(int n) { return static_cast<uint32_t>(n) % CAN_ID_COUNT; }
uint32_t Falling(int n) { return CAN_MAX_ID - Rising(n); }

// Nine threads at once: three each with an identifier of its own, three
// with rising and three with falling ones, interleaved.
uint32_t Mixed(int t, int i) {
  switch (t % 3) {
    case 0: return 0x100 + static_cast<uint32_t>(t);
    case 1: return Rising(9 * i + t);
    default: return Falling(9 * i + t);
  }
}

Order const kOrders[] = {
    {"one identifier", 1, [](int, int) -> uint32_t { return 0x100; }},
    {"rising", 1, [](int, int i) { return Rising(i); }},
    {"falling", 1, [](int, int i) { return Falling(i); }},
    {"random", 1, [](int, int i) { return Rising(static_cast<int>(static_cast<uint32_t>(i) * 2654435761u >> 16)); }},
    {"nine threads at once", 9, Mixed},
};

// How the threads of a run are scheduled: the reader's and the writers'
// SCHED_FIFO priorities (0: as the test's own threads are), and the one CPU
// of all (-1: any).
struct Sched {
  int reader;
  int writers;
  int cpu;
};

struct Result {
  int sent = 0, failed = 0, received = 0;
  uint32_t overruns = 0;
  double kbps = 0;          // at the receiver, from the first write to the last frame
  int64_t mostQueued = 0;   // frames written beyond what the wire had carried
  int64_t mostAhead = 0;    // frames received beyond what the wire had carried
  int outOfOrder = 0;       // frames of one identifier and thread that came before an earlier one
};

// Frames beyond those that the wire can have carried since `start`, when
// `count` of them had been written or received by the time `at`. Taken
// after the fact, so it may come out lower, never higher, than it was.
int64_t Ahead(int64_t count, int64_t at, int64_t start) { return count - (at - start) / kFrameNs; }

// Writes the order's frames through one controller while a second one
// reads them; false when the threads could not start (real-time refused).
bool SendOrder(std::string const& bus, Order const& order, Sched const& sched, Result* r) {
  CanSockContr tx(bus.c_str()), rx(bus.c_str());
  if (!tx.Port() || !rx.Port()) return false;
  rx.open_receive_ids();
  const int each = kFrames / order.threads;
  const int total = each * order.threads;
  struct Got {
    int64_t at;
    uint32_t id;
    uint8_t data[8];
  };
  std::vector<Got> got;
  got.reserve(static_cast<size_t>(total));
  // Per writer: how many frames had been written in all when its write
  // returned, and when.
  std::vector<std::vector<std::pair<int, int64_t>>> wrote(static_cast<size_t>(order.threads));
  std::atomic<int> ready{0}, sent{0}, failed{0};
  std::atomic<bool> go{false}, done{false};   // done: the writers are done, or not to write
  std::atomic<int64_t> start{INT64_MAX};   // the first write

  std::vector<TestThread> threads(static_cast<size_t>(order.threads) + 1);
  threads[0].body = [&] {
    // Until all are in, or the writers are done and nothing more is there
    // (a write has reached the reader's socket when it returns).
    while (static_cast<int>(got.size()) < total) {
      CAN_MESSAGE m;
      if (!rx.Read(m, 100)) {
        if (done) break;
        continue;
      }
      if (m.id > CAN_MAX_ID || m.length != 8) continue;
      got.push_back(Got{Now(), m.id, {}});
      memcpy(got.back().data, m.data, 8);
    }
  };
  for (int t = 0; t < order.threads; ++t)
    threads[static_cast<size_t>(t) + 1].body = [&, t] {
      // Waits asleep: on one CPU a spinning real-time thread would keep
      // the test's own thread from ever giving the start.
      ++ready;
      while (!go) usleep(100);
      if (done) return;
      for (int64_t now = Now(), first = start; now < first && !start.compare_exchange_weak(first, now);) {
      }
      for (int i = 0; i < each; ++i) {
        CAN_MESSAGE m;
        m.id = order.id(t, i);
        m.length = 8;
        m.data[0] = static_cast<uint8_t>(t);
        m.data[1] = static_cast<uint8_t>(i);
        m.data[2] = static_cast<uint8_t>(i >> 8);
        if (!tx.Write(m)) {
          ++failed;
          continue;
        }
        const int count = ++sent;
        wrote[static_cast<size_t>(t)].emplace_back(count, Now());
      }
    };
  size_t started = 0;
  while (started < threads.size() && threads[started].Start(started ? sched.writers : sched.reader, sched.cpu))
    ++started;
  if (started == threads.size()) {
    while (ready < order.threads) usleep(100);
    go = true;
  } else {
    done = true;
    go = true;
  }
  for (size_t i = 1; i < started; ++i) threads[i].Join();
  done = true;
  if (started > 0) threads[0].Join();
  if (started < threads.size()) return false;

  r->sent = sent;
  r->failed = failed;
  r->received = static_cast<int>(got.size());
  CAN_STAT stat{};
  rx.GetStatistics(stat);
  r->overruns = stat.rx_overflow;
  if (!got.empty()) r->kbps = double(kFrameBits) * double(got.size()) * 1e6 / double(got.back().at - start);
  for (auto const& w : wrote)
    for (auto [count, at] : w) r->mostQueued = std::max(r->mostQueued, Ahead(count, at, start));
  std::map<std::pair<int, uint32_t>, int> last;
  for (size_t k = 0; k < got.size(); ++k) {
    r->mostAhead = std::max(r->mostAhead, Ahead(int64_t(k + 1), got[k].at, start));
    const int seq = got[k].data[1] | got[k].data[2] << 8;
    auto [it, fresh] = last.try_emplace({got[k].data[0], got[k].id}, seq);
    if (!fresh && seq <= it->second) ++r->outOfOrder;
    it->second = seq;
  }
  return true;
}

void Check(char const* how, Order const& order, Result const& r) {
  SCOPED_TRACE(std::string(how) + ", " + order.name);
  printf("%-8s %-20s %4.0f kbit/s, most queued %4lld, most ahead at the receiver %4lld, lost %4d\n", how,
         order.name, r.kbps, static_cast<long long>(r.mostQueued), static_cast<long long>(r.mostAhead),
         r.sent - r.received);
  const int total = kFrames / order.threads * order.threads;
  EXPECT_EQ(r.sent, total);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.received, r.sent) << "frames lost at a receiver that kept reading";
  EXPECT_EQ(r.overruns, 0u);
  EXPECT_LE(r.mostQueued, kQueue) << "more frames written than the wire carried and the queue held";
  EXPECT_LE(r.mostAhead, kQueue) << "more frames arrived than the wire carried and the queue held";
  // So the rate since the first write stays within the wire's, but for the
  // frames the queue took at once.
  EXPECT_LE(r.kbps, zelplat::kSimCanBitRate / 1000.0 * total / (total - kQueue));
  EXPECT_EQ(r.outOfOrder, 0);
}

// The link's receive task's priority.
constexpr int kReaderPriority = 35;

TEST(CanSendPacing, EveryOrderOfIdentifiersKeepsToTheWireAndTheQueue) {
  for (Order const& order : kOrders) {
    ScratchDir dir("zel_canpace_");
    Result r;
    // Where real-time priorities are refused, the reader runs as the rest.
    if (!SendOrder(dir.path + "/bus", order, Sched{kReaderPriority, 0, -1}, &r)) {
      ASSERT_TRUE(SendOrder(dir.path + "/bus", order, Sched{0, 0, -1}, &r));
    }
    Check("any cpus", order, r);
  }
}

TEST(CanSendPacing, EveryOrderOfIdentifiersKeepsToTheWireUnderRealTimeOnOneCpu) {
  // The emulator runs a writer near the wire's own pace: one that never has
  // to wait leaves a reader of the same priority on its CPU no turn.
  if (getenv("ZEL_UNDER_QEMU")) GTEST_SKIP() << "timing of the emulator";
  LastCpuTurn turn;
  const int cpu = LastCpu();
  ASSERT_GE(cpu, 0);
  for (Order const& order : kOrders) {
    ScratchDir dir("zel_canpace_");
    Result r;
    if (!SendOrder(dir.path + "/bus", order, Sched{20, 20, cpu}, &r)) GTEST_SKIP() << "SCHED_FIFO refused";
    Check("rt 1 cpu", order, r);
  }
}

}  // namespace
