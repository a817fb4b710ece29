// Cost of SetBit on one shared output port written by 4 threads at once,
// against a plain atomic OR/AND-NOT on one word, and a count of lost bits.
//
// Each of the 4 threads owns 4 bits of the register and switches them on
// and off with 10,000 calls per round; after each round the register and
// the port's shadow must hold exactly the bits the threads left on (a lost
// bit is one that differs). Ports measured: an HwDoPort over a word of a
// simulated register window, and one over a plain host word; the baseline
// is std::atomic<uint32_t>::fetch_or / fetch_and on one word by the same
// threads. Printed per kind: median and p90 over the rounds of the ns per
// call of each thread, the ratio to the baseline's median, and the bits
// lost over all rounds (must be 0). Usage: bench_ports [rounds, 50]
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OS/platform/regwin.h"
#include "bench_common.h"
#include "lib/util/sup/port.h"

namespace {

constexpr int kThreads = 4;
constexpr int kCalls = 10000;
constexpr WORD kLeftOn = 0xA5C3;   // the bits the threads leave on

// The value bit b of thread t gets at call k: the last call of each bit
// gives it its bit of kLeftOn.
bool BitAt(int t, int b, int k) {
  bool last = (kLeftOn >> (4 * t + b)) & 1;
  int fromEnd = (kCalls - 1 - k) / 4;
  return (fromEnd % 2 == 0) ? last : !last;
}

struct Kind {
  char const* name;
  std::function<void(WORD idx, bool on)> setBit;
  std::function<void()> reset;
  std::function<int()> lostBits;   // bits that differ from kLeftOn
};

struct Result {
  std::vector<double> nsPerCall;   // one per thread and round
  long lost = 0;
};

Result Measure(Kind const& kind, int rounds) {
  Result r;
  for (int round = 0; round < rounds; ++round) {
    kind.reset();
    std::atomic<int> ready{0};
    double ns[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < kCalls; ++k) {
          int b = k % 4;
          kind.setBit(static_cast<WORD>(4 * t + b), BitAt(t, b, k));
        }
        auto end = std::chrono::steady_clock::now();
        ns[t] = std::chrono::duration<double, std::nano>(end - start).count() / kCalls;
      });
    }
    for (auto& th : threads) th.join();
    for (double v : ns) r.nsPerCall.push_back(v);
    r.lost += kind.lostBits();
  }
  return r;
}

int Differ(uint32_t v) { return std::popcount(static_cast<uint32_t>((v & 0xFFFF) ^ kLeftOn)); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  if (rounds <= 0) rounds = 50;

  std::string err;
  auto win = zelplat::RegWindow::Open("bench", 0xE2000000, 0x100, &err);
  if (!win) {
    std::fprintf(stderr, "no register window: %s\n", err.c_str());
    return 1;
  }
  HwDoPort* winPort = HwDoPort::FindOrCreate(RegWord(win.get(), 0x10));
  static WORD hostWord = 0;
  HwDoPort* hostPort = HwDoPort::FindOrCreate(RegWord(&hostWord));
  std::atomic<uint32_t> plain{0};

  auto windowWord = [&win] {
    WORD v = 0;
    win->Read16(0x10, &v);
    return v;
  };
  // A plain array: g++ 12 at -O2 reports the freeing of a vector built
  // from an initializer list of std::function members as a non-heap free.
  Kind const kinds[] = {
      {"std::atomic fetch_or/and",
       [&plain](WORD idx, bool on) {
         uint32_t bit = 1u << idx;
         if (on)
           plain.fetch_or(bit, std::memory_order_acq_rel);
         else
           plain.fetch_and(~bit, std::memory_order_acq_rel);
       },
       [&plain] { plain.store(0); }, [&plain] { return Differ(plain.load()); }},
      {"HwDoPort, host word", [hostPort](WORD idx, bool on) { hostPort->SetBit(idx, on); },
       [hostPort] { hostPort->SetAt(0, 16, 0); },
       [hostPort] { return Differ(hostPort->Shadow()) + Differ(hostWord); }},
      {"HwDoPort, window word", [winPort](WORD idx, bool on) { winPort->SetBit(idx, on); },
       [winPort] { winPort->SetAt(0, 16, 0); },
       [winPort, windowWord] { return Differ(winPort->Shadow()) + Differ(windowWord()); }},
  };

  std::printf("SetBit, %d threads x %d calls on one register, %d rounds\n\n", kThreads, kCalls, rounds);
  std::printf("%-26s %12s %12s %10s %10s\n", "kind", "median ns", "p90 ns", "ratio", "bits lost");
  double base = 0;
  long lostTotal = 0;
  for (auto const& k : kinds) {
    Result r = Measure(k, rounds);
    double med = bench::Percentile(r.nsPerCall, 0.5);
    double p90 = bench::Percentile(r.nsPerCall, 0.9);
    if (base == 0) base = med;
    std::printf("%-26s %12.1f %12.1f %10.2f %10ld\n", k.name, med, p90, med / base, r.lost);
    lostTotal += r.lost;
  }
  return lostTotal == 0 ? 0 : 2;
}
