// DeviceNet explicit messaging over the simulated bus: the transfer rate of
// fragmented requests and replies between two stacks, against the capacity
// of the bus.
//
// Two stacks (MAC ids 1 and 2) share a bus of their own. Stack 1 opens a
// group-3 explicit connection to stack 2 through the UCMM. A bench object of
// stack 2 (class 0x64, instance 1) keeps a value of kValueBytes bytes:
// Set_Attribute_Single carries it to the object in a fragmented request (6
// bytes per frame, each fragment acknowledged before the next goes),
// Get_Attribute_Single brings it back in a fragmented reply. Each round
// times kMessages of each, one at a time.
//
// Both stacks live in this process, so SimCanBusBitTimes counts every frame
// of the exchange (fragments and acknowledges). The time a bus of
// kSimCanBitRate needs for those frames, divided by the time the exchange
// took, is the share of a real bus that the stacks fill: above 1 they
// outrun a real bus, which would then set the pace (the simulated bus does
// not pace senders).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CAN/can.h"
#include "DEVNET/connection.h"
#include "DEVNET/dncodes.h"
#include "DEVNET/dnparam.h"
#include "DEVNET/devnet.h"
#include "DEVNET/ucmm.h"
#include "OS/platform/canport.h"
#include "bench_common.h"
#include "lib/util/sup/led.h"

namespace {

constexpr uint16_t kValueBytes = 240;
constexpr int kMessages = 40;
constexpr int kRounds = 5;
constexpr uint16_t kBenchClass = 0x64;
constexpr uint8_t kGetAttributeSingle = 0x0E;
constexpr uint8_t kSetAttributeSingle = 0x10;

// Attribute 1: the value, set and read whole.
class ValueObject final : public ASC {
 public:
  explicit ValueObject(uint16_t network) : ASC(network, kBenchClass, 1) {}

  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override {
    if (attribute != 1) return dn::kAttributeNotSupported;
    if (*length < size) return dn::kReplyDataTooLarge;
    memcpy(buffer, value, size);
    *length = size;
    return dn::kSuccess;
  }
  DeviceNetResult SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) override {
    if (attribute != 1) return dn::kAttributeNotSupported;
    if (length > sizeof value) return dn::kTooMuchData;
    memcpy(value, data, length);
    size = length;
    return dn::kSuccess;
  }

 private:
  uint8_t value[256] = {};
  uint16_t size = 0;
};

// Takes the response on a connection task; the bench thread waits for it.
class Client final : public EXP_MESSAGE_USER {
 public:
  void response_exp(uint8_t const* data, uint16_t length) override {
    memcpy(reply, data, length);
    replyLength = length;
    done.store(true, std::memory_order_release);
  }
  std::atomic<bool> done{false};
  uint8_t reply[256] = {};
  uint16_t replyLength = 0;
};

// Sends one request and waits for its response; false after 2 s without.
bool Exchange(CONNECTION_O& conn, Client& client, uint8_t service, uint8_t const* data, uint16_t length) {
  client.done.store(false, std::memory_order_relaxed);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (conn.transmit_exp(&client, service, kBenchClass, 1, data, length) != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();   // the acknowledge of the last request is still on its way
  }
  while (!client.done.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Round {
  double setBytesPerS, getBytesPerS, busShare;
};

bool RunRound(CONNECTION_O& conn, Client& client, char const* bus, Round* out) {
  uint8_t request[kValueBytes + 1];
  request[0] = 1;   // attribute
  for (int i = 0; i < kValueBytes; ++i) request[1 + i] = static_cast<uint8_t>(i * 7 + 3);
  uint64_t bits0 = zelplat::SimCanBusBitTimes(bus);
  auto t0 = std::chrono::steady_clock::now();
  for (int m = 0; m < kMessages; ++m)
    if (!Exchange(conn, client, kSetAttributeSingle, request, sizeof request) || client.reply[0] != 0x90)
      return false;
  auto t1 = std::chrono::steady_clock::now();
  for (int m = 0; m < kMessages; ++m) {
    if (!Exchange(conn, client, kGetAttributeSingle, request, 1)) return false;
    if (client.replyLength != kValueBytes + 1 || client.reply[0] != 0x8E ||
        memcmp(client.reply + 1, request + 1, kValueBytes) != 0)
      return false;
  }
  auto t2 = std::chrono::steady_clock::now();
  double set = std::chrono::duration<double>(t1 - t0).count();
  double get = std::chrono::duration<double>(t2 - t1).count();
  double busSeconds = double(zelplat::SimCanBusBitTimes(bus) - bits0) / zelplat::kSimCanBitRate;
  out->setBytesPerS = kMessages * kValueBytes / set;
  out->getBytesPerS = kMessages * kValueBytes / get;
  out->busShare = busSeconds / (set + get);
  return true;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/zel_bench_devnetXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string bus = std::string(tmpl) + "/bus";
  int status = 1;
  {
    CanSockContr can1(bus.c_str()), can2(bus.c_str());
    IONodeDeviceNetParam param1(DN_QAL_DEVICE, 1, 13, 0x043C, "ZEL");
    IONodeDeviceNetParam param2(DN_QAL_DEVICE, 2, 13, 0x043C, "ZEL");
    LED& off = LED::NoLed();
    auto stack1 = std::make_unique<Devnet>(param1, can1, -1, true, off, off, off, off, 2);
    auto stack2 = std::make_unique<Devnet>(param2, can2, -1, true, off, off, off, off, 2);
    auto object = std::make_unique<ValueObject>(stack2->Number());
    object->Publish();
    UCMM& ucmm = stack1->Connections().Ucmm();
    uint8_t general = 0, additional = 0;
    CONNECTION_O* conn = nullptr;
    if (ucmm.IsDevnetOnline(5000) && stack2->Connections().Ucmm().IsDevnetOnline(5000))
      conn = ucmm.open_request(2, 0, 3, &general, &additional);
    if (!conn) {
      fprintf(stderr, "no connection: general 0x%02x additional 0x%02x\n", general, additional);
    } else {
      Client client;
      std::vector<double> set, get, share;
      bool ok = true;
      for (int r = 0; r < kRounds && ok; ++r) {
        Round round;
        ok = RunRound(*conn, client, bus.c_str(), &round);
        set.push_back(round.setBytesPerS);
        get.push_back(round.getBytesPerS);
        share.push_back(round.busShare);
      }
      if (!ok) {
        fprintf(stderr, "an exchange failed\n");
      } else {
        zelplat::CanFrame fragment, ack;
        fragment.len = 8;
        ack.len = 3;
        // A real bus moves 6 bytes per fragment and its acknowledge.
        double busBytesPerS = 6.0 * zelplat::kSimCanBitRate /
                              (zelplat::CanFrameBits(fragment) + zelplat::CanFrameBits(ack));
        printf("DeviceNet explicit messages of %u bytes, %d per kind and round, %d rounds (medians)\n",
               kValueBytes, kMessages, kRounds);
        printf("  request in fragments (Set_Attribute_Single): %8.0f bytes/s\n", bench::Percentile(set, 0.5));
        printf("  reply in fragments (Get_Attribute_Single)  : %8.0f bytes/s\n", bench::Percentile(get, 0.5));
        printf("  a %u bit/s bus carries at most %.0f bytes/s this way (fragment and acknowledge)\n",
               zelplat::kSimCanBitRate, busBytesPerS);
        printf("  bus time of the frames / time taken        : %8.2f\n", bench::Percentile(share, 0.5));
        status = 0;
      }
    }
    object.reset();
    stack1.reset();
    stack2.reset();
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return status;
}
