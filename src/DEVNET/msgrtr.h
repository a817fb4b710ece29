// The Message Router (class 2): takes the body of every explicit request
// that arrives on a connection, finds the addressed object of the network
// and runs the service on it, and builds the explicit response.
//
// Request body: the service code, then class and instance in the body
// format of the connection:
//   0 (8/8)   class 1 byte,  instance 1 byte  -> header 3 bytes
//   1 (8/16)  class 1 byte,  instance 2 bytes -> header 4 bytes
//   2 (16/16) class 2 bytes, instance 2 bytes -> header 5 bytes
//   3 (16/8)  class 2 bytes, instance 1 byte  -> header 4 bytes
// (16-bit values little-endian), then the service data. Response body: the
// service code with bit 7 set and the service's reply, or the 3 bytes 0x94,
// general status, additional status (0xFF when none).
//
// Threads: routing runs on the connection task that handles the request;
// the addressed object's own locks apply. The router itself keeps only the
// last body format used (an atomic byte).
#pragma once

#include <atomic>
#include <cstdint>

#include "DEVNET/asc.h"

// The header of an explicit request.
struct ExplicitRequest {
  uint8_t service = 0;
  uint16_t cls = 0;
  uint16_t instance = 0;
  uint8_t const* data = nullptr;   // the service data after the header
  uint16_t length = 0;
};

// Reads the header of an explicit request in a body format (0 to 3). False
// when the request is shorter than its header.
bool DecodeExplicitRequest(uint8_t bodyFormat, uint8_t const* request, uint16_t length, ExplicitRequest* out);

class MSGRTR;

// The router's instance 1; answers like a plain object.
class MSGRTR_O : public ASC {
 public:
  explicit MSGRTR_O(uint16_t network) : ASC(network, dn::kMessageRouterClass, 1) {}
};

// The class object of the Message Router of one network, with its
// instance 1. Made by the network's Connection class, which then calls
// Publish().
class MSGRTR : public ASC {
 public:
  static constexpr uint8_t kMaxBodyFormat = 3;
  // A reply buffer holds at least an error response.
  static constexpr uint16_t kMinReply = 3;

  explicit MSGRTR(uint16_t network);
  ~MSGRTR() override;
  // Joins the tree with its instance.
  void Publish();

  // Routes one request in a body format (0 to 3) that arrived on the
  // connection instance; reply holds *replyLength bytes (at least kMinReply)
  // and *replyLength becomes the response's length.
  void execute(uint8_t bodyFormat, uint8_t const* request, uint16_t length, uint8_t* reply,
               uint16_t* replyLength, uint16_t connectionInstance);

  // The body format of the last routed request.
  uint8_t get_msg_body_format() const { return lastFormat.load(std::memory_order_relaxed); }

  // Attribute 1: the revision 1; every other class service answers 0x08.
  bool execute(uint8_t service, uint8_t const* request, uint16_t length, uint8_t* reply,
               uint16_t* replyLength, uint8_t* general, uint8_t* additional) override;

 private:
  std::atomic<uint8_t> lastFormat{0};
  MSGRTR_O routerInstance;
};
