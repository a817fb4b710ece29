// Explicit-message transfer of a 4 KiB attribute over the simulated
// 500 kbit/s bus, against what the bus could carry for the same frames.
//
// Two DeviceNet stacks in one process share a bus of their own (a fresh
// directory): the server node (MAC 1) holds an object of class 0x64 whose
// attribute n (1 .. 17) is the n-th slice of 4096 bytes (255 bytes, the
// last one 16); the client node (MAC 2) opens an explicit connection to it
// through the UCMM and reads the slices one Get_Attribute_Single after the
// other. Every reply is longer than one frame, so it travels in fragments of
// 6 bytes, each acknowledged before the next one leaves.
//
// The bus limit: the bit-times of every frame the two nodes put on the bus
// during the transfer (requests, fragments, acknowledges; worst-case bit
// stuffing, the sim bus's counter) divided by the bit rate is the least time
// a real 500 kbit/s bus needs for them. The sim bus itself does not pace.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CAN/can.h"
#include "DEVNET/asc.h"
#include "DEVNET/connection.h"
#include "DEVNET/devnet.h"
#include "DEVNET/dnparam.h"
#include "DEVNET/ucmm.h"
#include "OS/platform/canport.h"
#include "OS/semaphore.h"
#include "bench_common.h"

namespace {

constexpr size_t kBlob = 4096;
constexpr size_t kSlice = 255;   // a 256-byte reply less the service byte
constexpr uint16_t kBlobClass = 0x64;
constexpr int kRounds = 5;

uint8_t blob[kBlob];

class BlobObject final : public ASC {
 public:
  explicit BlobObject(uint16_t network) : ASC(network, kBlobClass, 1) {}
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override {
    size_t off = (attribute - 1u) * kSlice;
    if (attribute == 0 || off >= kBlob) return dn::kAttributeNotSupported;
    size_t n = std::min(kSlice, kBlob - off);
    if (*length < n) return dn::kReplyDataTooLarge;
    memcpy(buffer, blob + off, n);
    *length = static_cast<uint16_t>(n);
    return dn::kSuccess;
  }
};

class Waiter final : public EXP_MESSAGE_USER {
 public:
  void response_exp(uint8_t const* data, uint16_t length) override {
    got.assign(data, data + length);
    done.Signal();
  }
  std::vector<uint8_t> got;
  Semaphore done{0, 1};
};

}  // namespace

int main() {
  for (size_t i = 0; i < kBlob; ++i) blob[i] = static_cast<uint8_t>(i * 7 + 3);
  char tmpl[] = "/tmp/zel_bench_devnetXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string bus = std::string(tmpl) + "/bus";

  IONodeDeviceNetParam serverParams(DN_QAL_DEVICE, 1, 13, 0x043C, "server");
  IONodeDeviceNetParam clientParams(DN_QAL_DEVICE, 2, 13, 0x043C, "client");
  CanSockContr serverCan(bus.c_str());
  CanSockContr clientCan(bus.c_str());
  LED& no = LED::NoLed();
  auto* server = new Devnet(serverParams, serverCan, -1, true, no, no, no, no, 2);
  auto* client = new Devnet(clientParams, clientCan, -1, true, no, no, no, no, 2);
  auto* object = new BlobObject(server->Number());
  object->Publish();

  UCMM& ucmm = client->Connections().Ucmm();
  if (!ucmm.IsDevnetOnline(5000) || !server->Connections().Ucmm().IsDevnetOnline(5000)) {
    fprintf(stderr, "the nodes did not come on line\n");
    return 1;
  }
  uint8_t general = 0, additional = 0;
  CONNECTION_O* conn = ucmm.open_request(1, 0, 3, &general, &additional);
  if (!conn) {
    fprintf(stderr, "open failed: %02x %02x\n", general, additional);
    return 1;
  }

  Waiter waiter;
  std::vector<double> rate, limit;
  for (int r = 0; r < kRounds; ++r) {
    std::vector<uint8_t> read;
    uint64_t bits0 = zelplat::SimCanBusBitTimes(bus.c_str());
    auto t0 = std::chrono::steady_clock::now();
    for (uint8_t attr = 1; read.size() < kBlob; ++attr) {
      int tries = 0;
      while (conn->transmit_exp(&waiter, dn::kGetAttributeSingle, kBlobClass, 1, &attr, 1) != 0) {
        if (++tries > 1000) {
          fprintf(stderr, "connection stays busy\n");
          return 1;
        }
        usleep(100);
      }
      if (!waiter.done.Wait(2000L) || waiter.got.empty() || waiter.got[0] != (dn::kGetAttributeSingle | 0x80)) {
        fprintf(stderr, "no reply for attribute %u\n", attr);
        return 1;
      }
      read.insert(read.end(), waiter.got.begin() + 1, waiter.got.end());
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t bits = zelplat::SimCanBusBitTimes(bus.c_str()) - bits0;
    if (read.size() != kBlob || memcmp(read.data(), blob, kBlob) != 0) {
      fprintf(stderr, "the attribute arrived changed\n");
      return 1;
    }
    rate.push_back(kBlob / s);
    limit.push_back(kBlob / (double(bits) / zelplat::kSimCanBitRate));
    if (r == 0)
      printf("4 KiB attribute: %zu requests, %llu bit-times on the bus per transfer\n",
             (kBlob + kSlice - 1) / kSlice, static_cast<unsigned long long>(bits));
  }
  double a = bench::Percentile(rate, 0.5), l = bench::Percentile(limit, 0.5);
  printf("Explicit transfer of %zu bytes, fragmented and acknowledged, %d rounds (medians)\n", kBlob,
         kRounds);
  printf("  achieved on the sim bus      : %9.0f bytes/s\n", a);
  printf("  500 kbit/s bus limit, frames : %9.0f bytes/s\n", l);
  printf("  achieved / limit             : %9.2f\n", a / l);

  delete object;
  delete client;
  delete server;
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
