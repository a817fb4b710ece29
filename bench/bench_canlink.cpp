// Frames per second that a CAN link's receive task hands to a consumer,
// against a plain loop reading the same simulated bus, side by side.
//
// One sender port writes frames of 8 bytes on a bus of its own (a fresh
// directory) to one receiver; it keeps at most kWindow frames ahead of what
// the receiver counted, so that no frame is lost at the receiver's socket
// queue and both receivers see every frame. Rounds alternate between the
// plain loop (CanPort::Receive) and the link (CanSockContr, LINK_BASE, one
// LINK_CONSUMER for the id); each round times kFrames frames.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CAN/can.h"
#include "CAN/canlink.h"
#include "OS/platform/canport.h"
#include "bench_common.h"

namespace {

constexpr int kFrames = 20000;
constexpr int kWindow = 8;
constexpr int kRounds = 5;
constexpr uint32_t kId = 0x123;

class Counter final : public LINK_CONSUMER {
 public:
  explicit Counter(LINK_BASE& link) : LINK_CONSUMER(link) {}
  ~Counter() override { release_connection_ids(); }
  void consume_data(const CAN_MESSAGE&) override { count.fetch_add(1, std::memory_order_release); }
  std::atomic<int> count{0};
};

// Sends kFrames frames, never more than kWindow ahead of *received; returns
// the seconds until the last one was counted.
double Pump(zelplat::CanPort& tx, const std::atomic<int>& received) {
  zelplat::CanFrame f;
  f.id = kId;
  f.len = 8;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    while (i - received.load(std::memory_order_acquire) >= kWindow) std::this_thread::yield();
    f.data[0] = static_cast<uint8_t>(i);
    if (!tx.Send(f)) {
      fprintf(stderr, "send failed\n");
      exit(1);
    }
  }
  while (received.load(std::memory_order_acquire) < kFrames) std::this_thread::yield();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double PlainRound(const std::string& bus, zelplat::CanPort& tx) {
  auto rx = zelplat::CanPort::Open(bus.c_str(), nullptr);
  std::atomic<int> received{0};
  std::thread reader([&] {
    zelplat::CanFrame f;
    while (received.load() < kFrames)
      if (rx->Receive(&f, 100) == zelplat::CanRecv::kFrame && f.id == kId) received.fetch_add(1);
  });
  double s = Pump(tx, received);
  reader.join();
  return kFrames / s;
}

double LinkRound(const std::string& bus, zelplat::CanPort& tx) {
  CanSockContr controller(bus.c_str());
  LINK_FLAGS flags;
  flags.read_timeout = -1;
  double fps;
  {
    LINK_BASE link(controller, LED::NoLed(), LED::NoLed(), flags);
    Counter consumer(link);
    consumer.set_connection_id(kId);
    fps = kFrames / Pump(tx, consumer.count);
    consumer.release_connection_ids();
    flags.shutdown = 1;
  }
  return fps;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/zel_bench_canXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string bus = std::string(tmpl) + "/bus";
  auto tx = zelplat::CanPort::Open(bus.c_str(), nullptr);
  if (!tx) return 1;
  std::vector<double> plain, link;
  for (int r = 0; r < kRounds; ++r) {
    plain.push_back(PlainRound(bus, *tx));
    link.push_back(LinkRound(bus, *tx));
  }
  double p = bench::Percentile(plain, 0.5), l = bench::Percentile(link, 0.5);
  printf("CAN link delivery, %d frames per round, window %d, %d rounds (medians)\n", kFrames,
         kWindow, kRounds);
  printf("  plain read loop : %9.0f frames/s\n", p);
  printf("  link to consumer: %9.0f frames/s\n", l);
  printf("  link / plain    : %9.2f\n", l / p);
  zelplat::CanFrame full;
  full.len = 8;
  double busFps = double(zelplat::kSimCanBitRate) / zelplat::CanFrameBits(full);
  printf("  (a %u bit/s bus carries at most %.0f such frames/s: link / bus %.1f)\n",
         zelplat::kSimCanBitRate, busFps, l / busFps);
  tx.reset();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
