// Fuzzer of the reassembly of QAL messages carried in CAN frames.
//
// Input: a sequence of frames, each a selector byte (bit 0: the link starts
// receiving the identifier afresh first), two bytes of identifier
// (big-endian, modulo 2032), a length byte (modulo 9) and that many bytes.
//
// 1. The frames go to a link through consume_data, as the CAN link's receive
//    task hands them over; every message it hands on has at most 2000
//    bytes.
// 2. The input itself (cut to 2000 bytes), sent through the link to an
//    identifier that is then received afresh, comes back whole and once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "CAN/can.h"
#include "CAN/canlink.h"
#include "Zel4/Qal/qaldn.h"
#include "lib/util/sup/led.h"
#include "tests/fuzz/fuzz_harness.h"

namespace {

using fuzz::Require;

constexpr uint16_t kRoundTripId = 2031;

// The frames the link sent, none empty.
std::vector<CAN_MESSAGE> written;

class FuzzLink final : public DnQalLink {
 public:
  using DnQalLink::DnQalLink;
  void DataReceived(uint16_t canid, QalData& message) override {
    Require(message.Length() <= 2000 && message.IsValid());
    Require(canid <= CAN_MAX_ID);
    if (canid == kRoundTripId) {
      ++roundTrips;
      last.assign(message.Buffer(), message.Buffer() + message.Length());
    }
  }
  int roundTrips = 0;
  std::vector<uint8_t> last;
};

// Everything stays to the end of the process.
FuzzLink* Setup() {
  auto* controller = new fuzz::NullController([](CAN_MESSAGE const& m) {
    Require(m.length >= 1);
    written.push_back(m);
  });
  auto* flags = new LINK_FLAGS;
  auto* base = new LINK_BASE(*controller, LED::NoLed(), LED::NoLed(), *flags);
  auto* link = new FuzzLink(1, *base, nullptr);
  DnQalLink::SetProductionInhibit(0);
  return link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzLink& link = *Setup();
  link.CleanupAll();
  size_t at = 0;
  while (at + 4 <= size) {
    uint8_t const selector = data[at];
    uint16_t const id = static_cast<uint16_t>(((data[at + 1] << 8) | data[at + 2]) % CAN_ID_COUNT);
    uint8_t const length = static_cast<uint8_t>(data[at + 3] % 9);
    at += 4;
    if (selector & 1) link.ReceiveFrom(id);
    CAN_MESSAGE f;
    f.id = id;
    f.length = length;
    for (uint8_t i = 0; i < length && at < size; ++i) f.data[i] = data[at++];
    link.consume_data(f);
  }

  // Round trip of the input on an identifier received afresh.
  link.FreeClientLink(kRoundTripId, 0xFFFF);
  Require(link.ReceiveFrom(kRoundTripId));
  uint32_t const n = static_cast<uint32_t>(size > 2000 ? 2000 : size);
  std::vector<uint8_t> message(data, data + n);
  QalData m(message.data(), n, 2000);
  uint16_t counter = static_cast<uint16_t>(size);
  written.clear();
  link.roundTrips = 0;
  Require(link.SendTo(kRoundTripId, counter, m));
  for (CAN_MESSAGE const& f : written) link.consume_data(f);
  Require(link.roundTrips == 1 && link.last == message);
  return 0;
}
