// Fuzzer of the multicast receiver's decoding: any bytes as a received
// data, event or misc telegram of a server connection. Decoding must stay
// inside the telegram; every value handed to a subscriber must come from
// whole entries (a name is a text inside the telegram, a misc payload
// position lies within it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Zel4/Qal/zelmcast.h"

namespace {

void Require(bool ok) {
  if (!ok) abort();
}

const uint8_t* gBegin = nullptr;
size_t gSize = 0;

bool Inside(const void* p) {
  auto const* b = static_cast<const uint8_t*>(p);
  return b >= gBegin && b < gBegin + gSize;
}

class CheckingSink : public ZelMcastSink {
 public:
  void OnDeviceCreated(const QalPath&, const char* name, bool, unsigned) override {
    Require(Inside(name) && memchr(name, 0, gSize - static_cast<size_t>(reinterpret_cast<const uint8_t*>(name) - gBegin)) != nullptr);
  }
  void OnParamChanged(const QalPath&, const char* name, unsigned number, double, unsigned short) override {
    Require(Inside(name) && number < 256);
  }
  void OnMiscMcastReceive(const QalPath&, unsigned code, const QalData& t, unsigned position) override {
    Require(position <= t.Length() && (code < 256 || (code & 0xFF) == 0));
  }
};

class CheckingValues : public SigEvent {
 public:
  void OnSignalChanged(const Info& info) override { Require(info.server == 3); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static CheckingSink* sink = [] {
    auto* s = new CheckingSink;
    s->JoinSinks();
    return s;
  }();
  static CheckingValues* values = [] {
    auto* v = new CheckingValues;
    v->JoinSigEvents();
    return v;
  }();
  (void)sink;
  (void)values;
  if (size == 0 || size > 2000) return 0;
  // An exact-size copy, so reading one byte too far is caught.
  std::vector<uint8_t> bytes(data, data + size);
  gBegin = bytes.data();
  gSize = size;
  QalDataStatic msg(bytes.data(), static_cast<uint32_t>(size));
  ZelMcast::Decode(msg, 3, "can1");
  return 0;
}
