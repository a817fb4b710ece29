// Drive-link telegrams of an iDrive servo drive: how many the link side of
// a drive (VNET) decodes per second from the simulated bus, and how many
// position updates that gives, against what a 500 kbit/s bus carries of the
// same frames. Also the bare decode (frame to position count) in a loop.
//
// The sender writes the drive's cycle of three telegrams (position counter
// 6 bytes, torque 4 bytes, speed 4 bytes) on base + 1 of MAC id 5, keeping
// at most kWindow frames ahead of what the VNET counted, so that no frame is
// lost at the receiving socket.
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
#include "Dnext/idrive.h"
#include "Dnext/idrvcodec.h"
#include "OS/platform/canport.h"
#include "bench_common.h"

namespace {

constexpr int kFrames = 30000;   // a multiple of 3
constexpr int kWindow = 8;
constexpr int kRounds = 5;
constexpr uint8_t kMac = 5;

zelplat::CanFrame Telegram(int i) {
  zelplat::CanFrame f;
  f.id = idrv::TelegramId(kMac);
  f.data[0] = 0;
  switch (i % 3) {
    case 0:
      f.len = 6;
      f.data[1] = idrv::kTelPosition;
      f.data[2] = static_cast<uint8_t>(i);
      f.data[3] = static_cast<uint8_t>(i >> 8);
      f.data[4] = static_cast<uint8_t>(i >> 16);
      f.data[5] = 0;
      break;
    case 1:
      f.len = 4;
      f.data[1] = idrv::kTelTorque;
      f.data[2] = 100;
      f.data[3] = 0;
      break;
    default:
      f.len = 4;
      f.data[1] = idrv::kTelSpeed2;
      f.data[2] = 120;
      f.data[3] = 0;
      break;
  }
  return f;
}

struct Result {
  double telegrams;   // per s
  double positions;   // per s
};

Result LinkRound(const std::string& bus, zelplat::CanPort& tx) {
  CanSockContr controller(bus.c_str());
  LINK_FLAGS flags;
  flags.read_timeout = -1;
  Result r{};
  {
    LINK_BASE link(controller, LED::NoLed(), LED::NoLed(), flags);
    VNET vnet(link, 1, kMac);
    if (!vnet.ClaimIds() || !vnet.ClaimTelegrams()) {
      fprintf(stderr, "ids taken\n");
      exit(1);
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      while (i - static_cast<int>(vnet.Telegrams()) >= kWindow) std::this_thread::yield();
      if (!tx.Send(Telegram(i))) {
        fprintf(stderr, "send failed\n");
        exit(1);
      }
    }
    while (static_cast<int>(vnet.Telegrams()) < kFrames) std::this_thread::yield();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.telegrams = vnet.Telegrams() / s;
    r.positions = vnet.PositionUpdates() / s;
    vnet.release_connection_ids();
    flags.shutdown = 1;
  }
  return r;
}

// Decode and bookkeeping alone: telegrams per second.
double DecodeRound() {
  CAN_MESSAGE m[3];
  for (int k = 0; k < 3; ++k) {
    zelplat::CanFrame f = Telegram(k);
    m[k].id = f.id;
    m[k].length = f.len;
    for (int j = 0; j < 8; ++j) m[k].data[j] = f.data[j];
  }
  idrv::PositionBook book;
  volatile int64_t sink = 0;
  constexpr int kLoops = 3000000;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kLoops; ++i) {
    CAN_MESSAGE& f = m[i % 3];
    f.data[2] = static_cast<uint8_t>(i);
    idrv::Telegram t = idrv::DecodeTelegram(f);
    if (t.kind == idrv::Telegram::Position) book.Add(t.count, static_cast<uint32_t>(i));
    sink = sink + t.value;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (void)sink;
  return kLoops / s;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/zel_bench_idrvXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string bus = std::string(tmpl) + "/bus";
  auto tx = zelplat::CanPort::Open(bus.c_str(), nullptr);
  if (!tx) return 1;
  std::vector<double> tel, pos, dec;
  for (int r = 0; r < kRounds; ++r) {
    Result x = LinkRound(bus, *tx);
    tel.push_back(x.telegrams);
    pos.push_back(x.positions);
    dec.push_back(DecodeRound());
  }
  double t = bench::Percentile(tel, 0.5), p = bench::Percentile(pos, 0.5), d = bench::Percentile(dec, 0.5);
  uint32_t bits = 0;
  for (int i = 0; i < 3; ++i) bits += zelplat::CanFrameBits(Telegram(i));
  double busTel = 3.0 * zelplat::kSimCanBitRate / bits;
  double busPos = busTel / 3.0;
  printf("iDrive drive link, cycle of position/torque/speed telegrams (%u bits a cycle), "
         "%d frames per round, window %d, %d rounds (medians)\n", bits, kFrames, kWindow, kRounds);
  printf("  link to VNET      : %9.0f telegrams/s, %9.0f position updates/s\n", t, p);
  printf("  decode only       : %9.0f telegrams/s\n", d);
  printf("  bus at %u bit/s: %9.0f telegrams/s, %9.0f position updates/s\n", zelplat::kSimCanBitRate, busTel,
         busPos);
  printf("  link / bus        : %9.1f\n", t / busTel);
  printf("  one drive at 16 ms: %9.0f telegrams/s (%.1f%% of the bus)\n", 3 * 1000.0 / 16,
         100.0 * 3 * 1000.0 / 16 / busTel);
  tx.reset();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
