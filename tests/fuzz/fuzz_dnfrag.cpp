// Fuzzer of the reassembly of connection messages.
//
// Input: byte 0 chooses the kind (bit 0: explicit, else I/O), bytes 1-2 the
// consumed size (little-endian, modulo 257) and byte 3 the produced size of
// an I/O connection; the rest is a sequence of frames, each a length byte
// (modulo 9) and that many bytes.
//
// 1. The frames go to a fresh connection of that kind through consume_data,
//    as the link's receive task hands them over. A consumed message never
//    exceeds the consumed size; every frame the connection sends fits a CAN
//    frame, and an explicit connection's acknowledges are 3 bytes of type
//    acknowledge. The connection tasks are not started and the alarm jobs
//    never run: events only fill the mailbox.
// 2. The same bytes, cut into the fragments the connections send, are
//    reassembled into the same message.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CAN/can.h"
#include "DEVNET/connection.h"
#include "DEVNET/connxfer.h"
#include "OS/alarm.h"
#include "tests/fuzz/fuzz_harness.h"

namespace {

using fuzz::Require;

constexpr uint16_t kNet = 1;
constexpr uint16_t kObjClass = 0x64;
constexpr uint8_t kIoAttr = 3;

uint16_t consumedLimit = 0;   // of the connection fed now
uint16_t producedLength = 0;  // what the object gives to produce
int explicitId = -1;          // the produced id of an explicit connection fed now

// The frames the connection sends: an explicit connection's acknowledges.
void CheckWritten(CAN_MESSAGE const& m) {
  if (explicitId >= 0 && m.id == static_cast<uint32_t>(explicitId) && (m.data[0] & 0x80))
    Require(m.length == 3 && (m.data[1] & 0xC0) == 0xC0 && m.data[2] <= 1);
}

class IoObject : public ASC {
 public:
  using ASC::ASC;
  DeviceNetResult SetAttributeSingleEx(uint8_t, uint8_t const*, uint16_t length, DnConnection*) override {
    Require(length <= consumedLimit && length <= 256);
    return dn::kSuccess;
  }
  DeviceNetResult GetAttributeSingle(uint8_t, uint8_t* buffer, uint16_t* length) override {
    if (producedLength > *length) return dn::kReplyDataTooLarge;
    std::memset(buffer, 0x5A, producedLength);
    *length = producedLength;
    return dn::kSuccess;
  }
};

// Everything stays to the end of the process.
CONNECTION_C* Setup() {
  AlarmJob::ManualDispatch(true);
  fuzz::NewNetwork(kNet);
  auto* controller = new fuzz::NullController(CheckWritten);
  auto* flags = new LINK_FLAGS;
  auto* params = new DNParameter(5);
  auto* cls = new CONNECTION_C(kNet, *params, *controller, LED::NoLed(), LED::NoLed(), *flags, true, 1);
  cls->OnLine();
  (new IoObject(kNet, kObjClass, 1))->Publish();
  return cls;
}

void RoundTrip(uint8_t const* data, size_t size, bool expl) {
  uint16_t total = static_cast<uint16_t>(size > 256 ? 256 : size);
  if (total == 0 || (expl && total < 7)) return;
  uint8_t const chunk = expl ? connxfer::kExplicitChunk : connxfer::kIoChunk;
  connxfer::FragmentAssembler a;
  uint16_t sent = 0;
  uint8_t count = 0;
  bool last = false;
  connxfer::DefragStep step;
  while (!last) {
    uint8_t frame[8];
    uint8_t n = 0;
    if (expl) frame[n++] = 0x81;
    uint8_t const fb = connxfer::NextFragmentByte(total, sent, count, chunk, &last);
    frame[n++] = fb;
    uint16_t const part = total - sent < chunk ? total - sent : chunk;
    std::memcpy(frame + n, data + sent, part);
    sent = static_cast<uint16_t>(sent + part);
    count = fb & 0x3F;
    step = expl ? a.Explicit(frame, static_cast<uint8_t>(n + part), 256, false)
                : a.Io(frame, static_cast<uint8_t>(n + part), 256, false);
    Require(step.error == connxfer::DefragError::kNone);
  }
  Require(step.complete && a.Length() == total && std::memcmp(a.Data(), data, total) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static CONNECTION_C* const cls = Setup();
  if (size < 4 || size > 4096) return 0;
  bool const expl = (data[0] & 1) != 0;
  uint16_t const consumedSize = static_cast<uint16_t>((data[1] | (data[2] << 8)) % 257);
  producedLength = data[3];
  CONNECTION_O* c;
  if (expl) {
    consumedLimit = CONNECTION_O::kBufferSize;
    c = cls->CreateObject(0x41B, 0x41C, 2, 0, 1, 0, true, 0);
    explicitId = 0x41B;
  } else {
    consumedLimit = consumedSize;
    ASC::path p(kObjClass, 1, kIoAttr);
    c = cls->CreateObject(0x300, consumedSize, p, 0x301, producedLength, p, 0x82, 0);
    explicitId = -1;
  }
  Require(c != nullptr);
  size_t at = 4;
  while (at < size) {
    CAN_MESSAGE m;
    m.id = expl ? 0x41C : 0x300;
    m.length = static_cast<uint8_t>(data[at++] % 9);
    for (uint8_t i = 0; i < m.length; ++i) m.data[i] = at < size ? data[at++] : 0;
    c->consume_data(m);
  }
  cls->DeleteObject(c);
  RoundTrip(data + 4, size - 4, expl);
  return 0;
}
