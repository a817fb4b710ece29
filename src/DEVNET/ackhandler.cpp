// The Acknowledge Handler.
#include "DEVNET/ackhandler.h"

#include <mutex>

#include "DEVNET/dncodec.h"
#include "OS/clock.h"
#include "lib/core/lang/byteorder.h"
#include "lib/core/sys/whole.h"

namespace {

constexpr uint16_t kAckClassRevision = 1;
constexpr uint16_t kHandlerInstance = 1;

}  // namespace

ASC::DeviceNetResult ACKHANDLER_C::GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) {
  return GetClassRevision(kAckClassRevision, attribute, buffer, length);
}

ACKHANDLER_O* ACKHANDLER_O::FindOrCreate(uint16_t network, uint16_t connectionInstance) {
  // TreeLock is held across the lookup and both creations so that two callers cannot each make a
  // handler for one network. An existing handler is returned even when its connection instance
  // differs from connectionInstance.
  std::lock_guard<Mutex> g(TreeLock());
  if (ACKHANDLER_O* h = dynamic_cast<ACKHANDLER_O*>(instance(network, dn::kAckHandlerClass, kHandlerInstance)))
    return h;
  // The class object is made before the instance. The class node is then an ACKHANDLER_C, which
  // answers the revision, and not the plain class object that Publish would otherwise make.
  if (instance(network, dn::kAckHandlerClass, 0) == nullptr) whole::Make<ACKHANDLER_C>(network);
  return whole::Make<ACKHANDLER_O>(network, connectionInstance);
}

ACKHANDLER_O::ACKHANDLER_O(uint16_t network, uint16_t connectionInstance)
    : ASC(network, dn::kAckHandlerClass, kHandlerInstance), cosInstance(connectionInstance) {}

ACKHANDLER_O::~ACKHANDLER_O() {
  // The timer's body must not run once the handler starts going.
  timer.Cancel(0);
  std::lock_guard<Mutex> g(TreeLock());
  // Parent is read before remove() clears it.
  PTRLST* cls = Parent();
  remove();
  // The class node is deleted only when this handler was its last child and it is an ACKHANDLER_C,
  // as FindOrCreate makes. Any other class node is left in place.
  if (cls != nullptr && cls->FirstChild() == nullptr && dynamic_cast<ACKHANDLER_C*>(cls) != nullptr) delete cls;
}

void ACKHANDLER_O::SetProducerAppObject(path p) {
  std::lock_guard<Mutex> lock(mx);
  producer = p;
}

uint16_t ACKHANDLER_O::AckTimer() const {
  std::lock_guard<Mutex> lock(mx);
  return ackTimer;
}
uint8_t ACKHANDLER_O::RetryLimit() const {
  std::lock_guard<Mutex> lock(mx);
  return retryLimit;
}
uint8_t ACKHANDLER_O::RetryCount() const {
  std::lock_guard<Mutex> lock(mx);
  return retryCount;
}
uint16_t ACKHANDLER_O::CosInstance() const {
  std::lock_guard<Mutex> lock(mx);
  return cosInstance;
}
bool ACKHANDLER_O::Connected() const {
  std::lock_guard<Mutex> lock(mx);
  return connected;
}

bool ACKHANDLER_O::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                           uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  if (service != dn::kSetAttributeSingle)
    return ASC::execute(service, request, length, reply, replyLength, general, additional);
  // A set of the acknowledge time answers the value now stored.
  uint16_t const capacity = *replyLength;
  // The base runs SetAttributeSingle and zeroes *replyLength. On a refusal it has already stored
  // *general.
  if (!ASC::execute(service, request, length, reply, replyLength, general, additional)) return false;
  // request[0] exists here because the base refuses an empty request with kNotEnoughData.
  if (request[0] == kAckTimer) {
    *replyLength = capacity;
    DataEncoder enc(reply, replyLength);
    enc += AckTimer();
    // A reply buffer under 2 bytes answers kReplyDataTooLarge even though the set has already been
    // applied.
    if (enc.Overflow()) {
      *general = dn::kReplyDataTooLarge;
      return false;
    }
  }
  return true;
}

std::span<DnAttr<ACKHANDLER_O> const> ACKHANDLER_O::Attributes() {
  using H = ACKHANDLER_O;
  // The writes run under the handler's mutex (SetAttributeSingle).
  static constexpr DnAttr<H> kRows[] = {
      {.id = kAckTimer, .access = dnattr::kGetSet, .width = 2,
       .read = [](H& h) -> uint32_t { return h.AckTimer(); },
       .write = [](H& h, uint32_t v) -> DeviceNetResult {
         // 0 is refused. Width 2 limits v to 65535, so the cast keeps the whole value.
         if (v == 0) return dn::kInvalidAttributeValue;
         h.ackTimer = static_cast<uint16_t>(v);
         return dn::kSuccess;
       }},
      {.id = kRetryLimit, .access = dnattr::kGetSet, .width = 1,
       .read = [](H& h) -> uint32_t { return h.RetryLimit(); },
       .write = [](H& h, uint32_t v) -> DeviceNetResult {
         // Any byte is accepted. A limit of 0 turns retries off, because Retry then returns at
         // once.
         h.retryLimit = static_cast<uint8_t>(v);
         return dn::kSuccess;
       }},
      // Settable only while no connection uses the handler.
      {.id = kCosInstance, .access = dnattr::kGetSet, .width = 2,
       .read = [](H& h) -> uint32_t { return h.CosInstance(); },
       .write = [](H& h, uint32_t v) -> DeviceNetResult {
         // Instance 0 is refused. This check comes before the connection check, so 0 answers
         // kInvalidAttributeValue even while connected.
         if (v == 0) return dn::kInvalidAttributeValue;
         if (h.connected) return dn::kDeviceStateConflict;
         h.cosInstance = static_cast<uint16_t>(v);
         return dn::kSuccess;
       }},
  };
  return kRows;
}

ASC::DeviceNetResult ACKHANDLER_O::GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) {
  return GetByRows(Attributes(), *this, attribute, buffer, length);
}

ASC::DeviceNetResult ACKHANDLER_O::SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) {
  // The row writers assign the fields directly and rely on this lock being held.
  std::lock_guard<Mutex> lock(mx);
  // Every set, even a refused one, is an acknowledge: the retries stop.
  timer.Cancel(1);
  retryCount = 0;
  return SetByRows(Attributes(), *this, attribute, data, length);
}

void ACKHANDLER_O::AttributeSingleProduced() {
  std::lock_guard<Mutex> lock(mx);
  // The deadline is the clock's milliseconds plus ackTimer. With the default 16 and a clock of
  // 1000, the timer is due at 1016.
  timer.Set(linuxHlpClockMs() + ackTimer);
}

void ACKHANDLER_O::Connect(DnConnection* connection) {
  std::lock_guard<Mutex> lock(mx);
  // Only the connection whose instance equals cosInstance marks the handler connected, and that
  // blocks later sets of attribute 3.
  if (connection != nullptr && connection->ConnectionInstance() == cosInstance) connected = true;
}

void ACKHANDLER_O::Disconnect(DnConnection* connection, DisconnectReason) {
  std::lock_guard<Mutex> lock(mx);
  // A disconnect of any other connection leaves the count and the timer alone.
  if (connection == nullptr || connection->ConnectionInstance() != cosInstance) return;
  connected = false;
  retryCount = 0;
  timer.Cancel(1);
}

void ACKHANDLER_O::Retry() {
  path p;
  {
    std::lock_guard<Mutex> lock(mx);
    // With no producer set, or a limit of 0, nothing is retried and the count is left unchanged.
    if (producer.Undefined() || retryLimit == 0) return;
    // Trace with limit 1: the first expiry moves the count from 0 to 1 and the producer sends
    // again. If that is not acknowledged either, the next expiry finds 1 ≥ 1, clears the count and
    // stops.
    if (retryCount >= retryLimit) {
      retryCount = 0;
      return;
    }
    ++retryCount;
    // The path is copied so it can be used after mx is released.
    p = producer;
  }
  // Called without any lock: producing again takes the connection's locks,
  // and a connection task holding those may look objects up in the tree.
  if (ASC* o = instance(p.cls, p.instance)) o->AckTimerExpired();
}
