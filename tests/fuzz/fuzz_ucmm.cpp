// Fuzzer of the frames that reach the unconnected message manager: open and
// close requests, other services and stray responses from any MAC id. The
// input is a run of frames, each an id byte (low 6 bits the sender's MAC id,
// bit 6 set: the unconnected response id, else the request id), a length
// byte (taken modulo 9) and that many data bytes. The node (MAC id 10) is on
// line on a simulated bus of its own. After each input every connection is
// deleted: then no message id may be left allocated (reserved ones stay).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "CAN/can.h"
#include "CAN/canlink.h"
#include "DEVNET/asc.h"
#include "DEVNET/connection.h"
#include "DEVNET/dnparam.h"
#include "DEVNET/ucmm.h"
#include "OS/alarm.h"
#include "tests/fuzz/fuzz_harness.h"

namespace {

using fuzz::Require;

constexpr uint16_t kNet = 1;
constexpr uint8_t kOwn = 10;

// Everything stays to the end of the process (the stack's tasks run on).
CONNECTION_C* Setup() {
  AlarmJob::ManualDispatch(true);
  char dir[] = "/tmp/zel_fuzz_ucmm_XXXXXX";
  Require(mkdtemp(dir) != nullptr);
  std::string const bus = std::string(dir) + "/bus";
  fuzz::NewNetwork(kNet);
  auto* controller = new CanSockContr(bus.c_str());
  auto* cls = new CONNECTION_C(kNet, *new DNParameter(kOwn), *controller, LED::NoLed(), LED::NoLed(),
                               *new LINK_FLAGS, true, 1);
  cls->Publish();
  cls->OnLine();
  return cls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static CONNECTION_C* cls = Setup();
  UCMM& ucmm = cls->Ucmm();
  size_t at = 0;
  while (at + 2 <= size) {
    CAN_MESSAGE m;
    uint8_t const sel = data[at++];
    m.id = ((sel & 0x40) ? dnid::kUnconnectedResponse : dnid::kUnconnectedRequest) + (sel & 0x3F);
    m.length = static_cast<uint8_t>(data[at++] % 9);
    for (uint8_t i = 0; i < m.length; ++i) m.data[i] = at < size ? data[at++] : 0;
    ucmm.consume_data(m);
  }
  {
    CONNECTION_C::Guard g(*cls);
    for (uint16_t n = 1; n <= 255; ++n) {
      CONNECTION_O* c = cls->Connection(n);
      if (c != nullptr) cls->DeleteObject(c);
    }
  }
  uint8_t const counts[] = {0, 16, 6, 5};
  for (uint8_t group = 1; group <= 3; ++group)
    for (uint8_t message = 0; message < counts[group]; ++message)
      Require(ucmm.MessageIdState(group, message) != UCMM::kAllocated);
  return 0;
}
