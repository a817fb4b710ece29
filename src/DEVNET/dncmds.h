// The DeviceNet shell commands: "can" (the CAN controllers), "state" (the
// DeviceNet state of this node), "who" (the other nodes of each network)
// and "devnet" (resets, and any attribute of any node by explicit
// messaging).
//
// DeviceNetCmdInit, called once by the start-up, creates them; they live
// until the process ends.
//
// Threads: the commands run on the shell session threads. "devnet" keeps
// one explicit connection (an IdleExpConn) that every session shares; it is
// used by one command at a time and closed by its timed job 9000 ms after
// the last use. The lists of networks and connections are read under the
// object tree's locks and printed after those are given back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "DEVNET/devicenet.h"
#include "DEVNET/expclient.h"
#include "OS/alarm.h"
#include "OS/locks.h"
#include "sysutil/USERCMD/usercmd.h"

// The answers of a node search: per MAC id the vendor id (kNoAnswer when
// the node gave none) and serial number from its duplicate-MAC frame.
class dm_cb final : public DupMacCallback {
 public:
  static constexpr uint16_t kNoAnswer = 0xFFFF;
  // The vendor of nodes that answer with 4 bytes (only the serial number).
  static constexpr uint16_t kShortAnswerVendor = 855;

  dm_cb();
  // Receive task of the stack, under the node search's lock. Takes a
  // 7-byte response (vendor, serial number) or a 4-byte answer (serial
  // number only); true when the frame was such an answer.
  bool Include(uint8_t mac, uint8_t const* data, uint8_t length) override;

  uint16_t Vendor(uint8_t mac) const { return vendor[mac & 63]; }
  uint32_t Serial(uint8_t mac) const { return serial[mac & 63]; }

 private:
  uint16_t vendor[64];
  uint32_t serial[64];
};

class CANCmd : public UserCmd {
 public:
  CANCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};

class StateCmd : public UserCmd {
 public:
  StateCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};

class WhoCmd : public UserCmd {
 public:
  WhoCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
};

class DevNetCmd : public UserCmd {
 public:
  DevNetCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;

  // The value of a request or reply: the attribute number followed by up
  // to 4 value bytes, little-endian.
  struct Attribute {
    uint8_t buffer[5] = {};
    uint8_t length = 0;
  };
  // A value word as written: "0x" and an even number of hex digits gives
  // one byte per two digits (1, 2 or 4 bytes); a number without it 1 byte
  // up to 255, 2 below 65536, else 4. False for any other form.
  static bool ParseValue(char const* word, uint8_t attribute, Attribute* value);

 private:
  int Reset(TokenList& words, FILE* out);

  // The connection of every request: opened on first use, switched to
  // another network or node as asked, closed 9000 ms after the last request
  // (or at once when a request failed).
  static constexpr uint16_t kRateMs = 2500;

  Mutex mx;   // creation of conn
  std::unique_ptr<IdleExpConn> conn;
};

// Creates "can", "devnet", "state" and "who" (once; later calls create
// nothing).
void DeviceNetCmdInit();
