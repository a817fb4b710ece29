// The Message Router.
#include "DEVNET/msgrtr.h"

#include <mutex>

#include "DEVNET/dncodec.h"
#include "lib/core/sys/zel_assert.h"

namespace {

constexpr uint16_t kRouterClassRevision = 1;

// Writes 3 bytes, the size that execute asserts through kMinReply.
void ErrorResponse(uint8_t* reply, uint16_t* replyLength, uint8_t general, uint8_t additional) {
  reply[0] = dn::kErrorResponse;
  reply[1] = general;
  reply[2] = additional;
  *replyLength = 3;
}

}  // namespace

bool DecodeExplicitRequest(uint8_t bodyFormat, uint8_t const* request, uint16_t length, ExplicitRequest* out) {
  // Any format above 3 decodes like format 0, with one byte each for class and instance.
  bool const wideClass = bodyFormat == 2 || bodyFormat == 3;
  bool const wideInstance = bodyFormat == 1 || bodyFormat == 2;
  DataDecoder d(request, length);
  out->service = d.pop_byte();
  out->cls = wideClass ? d.pop_word() : d.pop_byte();
  out->instance = wideInstance ? d.pop_word() : d.pop_byte();
  // One check after all the pops covers a request that is short anywhere in its header.
  if (d.Failed()) return false;
  // The header size is what was consumed: format 2 with 7 bytes has a 5-byte header and 2 bytes of
  // data.
  uint16_t const header = static_cast<uint16_t>(length - d.bytes_left());
  out->data = request + header;
  out->length = d.bytes_left();
  return true;
}

MSGRTR::MSGRTR(uint16_t network) : ASC(network, dn::kMessageRouterClass, 0), routerInstance(network) {}

MSGRTR::~MSGRTR() {
  // The instance leaves with its class object.
  std::lock_guard<Mutex> g(TreeLock());
  // The instance leaves the tree before its class object.
  routerInstance.remove();
  remove();
}

void MSGRTR::Publish() {
  std::lock_guard<Mutex> g(TreeLock());
  ASC::Publish();
  routerInstance.Publish();
}

void MSGRTR::execute(uint8_t bodyFormat, uint8_t const* request, uint16_t length, uint8_t* reply,
                     uint16_t* replyLength, uint16_t connectionInstance) {
  Assert(bodyFormat <= kMaxBodyFormat && "msg_body_format <= 3");
  Assert(*replyLength >= kMinReply);
  lastFormat.store(bodyFormat, std::memory_order_relaxed);

  ExplicitRequest rq;
  if (!DecodeExplicitRequest(bodyFormat, request, length, &rq)) {
    ErrorResponse(reply, replyLength, dn::kNotEnoughData, dn::kNoAdditional);
    return;
  }

  ASC* target = instance(rq.cls, rq.instance);
  // The search applies only to Find Next Object Instance with a nonzero instance.
  if (target == nullptr && rq.service == dn::kFindNextObjectInstance && rq.instance != 0) {
    // The search goes on after a missing instance: it runs on the class's
    // last instance below the one asked for, or on the class object.
    std::lock_guard<Mutex> g(TreeLock());
    if (ASC* cls = instance(rq.cls, 0)) {
      target = cls;
      // Children are walked until one is numbered at or above the request, and the target is the
      // last ASC seen before that. With instances 1, 3 and 7, a request for 5 lands on 3; when no
      // child is below it, the class object answers.
      for (PTRLST* at = cls->FirstChild(); at != nullptr && at->Number() < rq.instance; at = at->NextSibling())
        if (ASC* a = dynamic_cast<ASC*>(at)) target = a;
    }
  }
  if (target == nullptr) {
    ErrorResponse(reply, replyLength, dn::kObjectDoesNotExist, dn::kNoAdditional);
    return;
  }

  // The object reads the requester from the general status it starts with.
  uint8_t general = static_cast<uint8_t>(connectionInstance);
  uint8_t additional = dn::kNoAdditional;
  // One byte is kept back for the response service code.
  uint16_t body = static_cast<uint16_t>(*replyLength - 1);
  bool const ok = target->execute(rq.service, rq.data, rq.length, reply + 1, &body, &general, &additional);
  if (ok && body <= *replyLength - 1) {
    reply[0] = static_cast<uint8_t>(rq.service | dn::kResponseBit);
    *replyLength = static_cast<uint16_t>(body + 1);
    return;
  }
  // A reply that claims more than its buffer is the object's overflow.
  if (ok) general = dn::kReplyDataTooLarge;
  ErrorResponse(reply, replyLength, general, additional);
}

bool MSGRTR::execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
                     uint16_t* replyLength, uint8_t* general, uint8_t* additional) {
  DeviceNetResult r = dn::kServiceNotSupported;
  if (service == dn::kGetAttributeSingle) {
    if (length < 1) {
      r = dn::kNotEnoughData;
    } else {
      // Bytes after the attribute id are ignored rather than rejected.
      r = GetClassRevision(kRouterClassRevision, request[0], reply, replyLength);
    }
  }
  if (r == dn::kSuccess) return true;
  *general = r;
  *additional = dn::kNoAdditional;
  return false;
}
