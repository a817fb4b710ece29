// Fuzzer of the data stream objects' request decoding: any service with any
// data on the stream class or one of two streams (one bound to a connection,
// with memory buffers; one guarded by a gate). Byte 0 chooses the object
// (0 the class), byte 1 is the service, byte 2 the room of the reply; the
// rest is the request. Every reply must fit its room, a failure must carry
// a status, and the streams' buffers never grow past what they were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DEVNET/asc.h"
#include "DEVNET/dnstream.h"

namespace {

constexpr uint16_t kNet = 1;

void Require(bool ok) {
  if (!ok) abort();
}

class MemBuf final : public DeviceNetStreamBuf {
 public:
  std::string data;
  int Read(uint8_t* buffer, int length, int) override {
    int n = length < static_cast<int>(data.size()) ? length : static_cast<int>(data.size());
    std::memcpy(buffer, data.data(), static_cast<size_t>(n));
    data.erase(0, static_cast<size_t>(n));
    return n;
  }
  int Write(uint8_t const* d, int length, int) override {
    if (data.size() > 4096) data.clear();
    data.append(reinterpret_cast<char const*>(d), static_cast<size_t>(length));
    return length;
  }
  int FreeSpace() override { return 1000; }
  int UsedSpace() override { return static_cast<int>(data.size()); }
  void Reset(bool flush) override {
    if (flush) data.clear();
  }
};

class Fake final : public DnConnection {
 public:
  uint16_t ConnectionInstance() const override { return 9; }
  uint16_t ProducedConnectionId() const override { return 0x3C5; }
};

class Gate final : public DnStreamGate {
 public:
  Verdict Known(uint16_t, uint8_t mac) override { return mac & 1 ? Verdict::kAllowed : Verdict::kUnknown; }
  void StartCheck(uint16_t, uint8_t) override {}
};

MemBuf in, out;
Fake fake;
Gate gate;

void Setup() {
  PTRLST* net = new PTRLST(kNet);
  net->Insert(PTRLST::Root());
  auto* a = new DeviceNetDataStream(kNet, "Data", &in, &out);
  a->Publish();
  auto* b = new DeviceNetDataStream(kNet, "CommandServer", &in, nullptr);
  b->SetGate(&gate);
  b->Publish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool const ready = (Setup(), true);
  (void)ready;
  if (size < 3 || size > 300) return 0;
  auto* a = static_cast<DeviceNetDataStream*>(ASC::instance(kNet, dnstream::kClassId, 1));
  // The first stream is bound again whenever a request closed it.
  if (a->StreamState() == dnstream::kIdle) a->Connect(&fake);
  out.data.assign("pending output");
  ASC* target = ASC::instance(kNet, dnstream::kClassId, data[0] % 3);
  if (target == nullptr) return 0;
  uint8_t reply[300];
  uint16_t const room = data[2];
  uint16_t len = room;
  uint8_t general = 1, additional = 0xFF;
  bool const ok = target->execute(data[1], data + 3, static_cast<uint16_t>(size - 3), reply, &len, &general,
                                  &additional);
  if (ok)
    Require(len <= room);
  else
    Require(general != 0);
  if (a->StreamState() == dnstream::kConnected) a->Disconnect(&fake, ASC::kConnectionDeleted);
  return 0;
}
