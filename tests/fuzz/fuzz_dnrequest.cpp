// Fuzzer of explicit DeviceNet requests through the Message Router: the
// first byte chooses the body format (low 2 bits), the rest is the request
// body as it arrives on a connection. The network holds the router, an
// Identity object, the Acknowledge Handler and a class with instances 1, 2
// and 5 whose Set_Attribute_Single reads its data with the string readers.
// Every response must fit its buffer and be either the service with bit 7
// or a 3-byte error response. A reset request is only armed: no alarm job
// is ever run, and a reset handler aborts should the chain ever be reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "DEVNET/ackhandler.h"
#include "DEVNET/asc.h"
#include "DEVNET/dncodec.h"
#include "DEVNET/identity.h"
#include "DEVNET/msgrtr.h"
#include "OS/alarm.h"
#include "sysutil/USERCMD/reset.h"

namespace {

constexpr uint16_t kNet = 1;

void Require(bool ok) {
  if (!ok) abort();
}

void NeverReset(int) { abort(); }

// Reads the data of a set with the readers the attribute names.
class Reader : public ASC {
 public:
  using ASC::ASC;
  DeviceNetResult SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) override {
    DataDecoder d(data, length);
    switch (attribute % 6) {
      case 0:
        d.pop_string(true);
        break;
      case 1:
        d.pop_string(false);
        break;
      case 2:
        d.pop_string_i();
        break;
      case 3:
        d.eat_stringn(d.pop_byte());
        break;
      case 4:
        d.pop_dword();
        d.pop_word();
        break;
      default:
        while (d.bytes_left() > 0) d.pop_byte();
        break;
    }
    Require(d.bytes_left() <= length);
    return d.get_error();
  }
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override {
    DataEncoder enc(buffer, length);
    enc += string_i{std::string(attribute, 'f')};
    enc += std::string(attribute * 2u, 'g').c_str();
    return enc;
  }
};

class QuietStack : public IdentityStack {
 public:
  uint16_t NetworkNumber() override { return kNet; }
  DNParameter& Parameters() override { return params; }
  bool Owned() override { return false; }
  void DropReceiveIds() override {}
  uint16_t ProducedIdOf(uint16_t) override { return 0; }
  void SendMode(uint16_t) override {}
  void CloseDown() override {}
  void RestartDuplicateMacCheck() override {}
  void NetworkLedCheck() override {}

 private:
  IONodeDeviceNetParam params{DN_QAL_DEVICE, 1, 13, 0x043C, "ZelApp"};
};

// Everything stays to the end of the process, reachable from the tree.
MSGRTR* Setup() {
  AlarmJob::ManualDispatch(true);
  ResetHandlerInstall(NeverReset, 0);
  PTRLST* net = new PTRLST(kNet);
  net->Insert(PTRLST::Root());
  MSGRTR* router = new MSGRTR(kNet);
  router->Publish();
  QuietStack* stack = new QuietStack;
  IDENTITY_O* identity = new IDENTITY_O(*stack, *new LED, *new LED);
  identity->Publish();
  ACKHANDLER_O::FindOrCreate(kNet, 4);
  DNClass::FindOrCreate(kNet, 0x64, 1);
  for (uint16_t i : {1, 2, 5}) {
    Reader* r = new Reader(kNet, 0x64, i);
    r->Publish();
  }
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static MSGRTR* router = Setup();
  if (size < 1 || size > 300) return 0;
  uint8_t const format = data[0] & 3;
  uint8_t reply[256];
  uint16_t len = sizeof reply;
  router->execute(format, data + 1, static_cast<uint16_t>(size - 1), reply, &len, 1);
  Require(len >= 1 && len <= sizeof reply);
  if (reply[0] == 0x94) {
    Require(len == 3);
  } else {
    Require(size >= 2 && reply[0] == (data[1] | 0x80));
  }
  return 0;
}
