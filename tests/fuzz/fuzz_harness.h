// Shared set-up of the fuzz targets of the CAN and DeviceNet layers: the
// check that makes a finding of a broken rule, the object tree of a
// network, and a CAN controller that has no bus. Everything they make
// stays to the end of the process.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>

#include "CAN/can.h"
#include "DEVNET/asc.h"
#include "OS/semaphore.h"

namespace fuzz {

// Ends the run (a finding) unless ok.
inline void Require(bool ok) {
  if (!ok) abort();
}

// The object tree of network number, under the root.
inline PTRLST* NewNetwork(uint16_t number) {
  auto* net = new PTRLST(number);
  net->Insert(PTRLST::Root());
  return net;
}

// A controller with no bus: reads wait for ever; every frame written must
// fit a CAN frame and then goes to the check given (if any).
class NullController final : public CAN_CONTROLLER {
 public:
  using Check = std::function<void(CAN_MESSAGE const&)>;
  explicit NullController(Check check = {}) : CAN_CONTROLLER("fuzz"), check(std::move(check)) { Publish(); }
  void set_baudrate(CAN_BAUD_RATE) override {}
  bool Read(CAN_MESSAGE&, int32_t) override {
    never.Wait();
    return false;
  }
  bool Write(CAN_MESSAGE const& m) override {
    Require(m.length <= 8);
    if (check) check(m);
    return true;
  }

 private:
  Check const check;
  Semaphore never{0, 1};
};

}  // namespace fuzz
