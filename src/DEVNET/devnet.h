// One DeviceNet stack on one CAN controller: the network number, the
// Connection class (with link, UCMM, Message Router and connection tasks),
// the Identity object and the DeviceNet object; and the node's banner and
// the application-information object (class 0x6E).
//
// The stack is what the Identity object works through (IdentityStack).
//
// Threads: a stack is built and destroyed by the start-up (or a manager of
// a second network); its objects then run on their own tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "CAN/can.h"
#include "CAN/canlink.h"
#include "DEVNET/asc.h"
#include "DEVNET/dnparam.h"
#include "DEVNET/identity.h"
#include "lib/util/sup/led.h"

class CONNECTION_C;
class DEVICE_NET_O;

class Devnet : public PTRLST, public IdentityStack {
 public:
  // Takes the next network number (1 first); the link reads with readTimeout
  // ms (-1 no limit); builds the Connection class with the network LEDs,
  // the Identity object with the module-status LEDs and the DeviceNet
  // object, which starts the duplicate MAC id check.
  Devnet(DNParameter& parameters, CAN_CONTROLLER& controller, int32_t readTimeout,
         bool predefinedSet, LED& identityRed, LED& identityGreen, LED& networkRed,
         LED& networkGreen, unsigned connectionTasks);
  // Sets the link's shutdown flag, deletes the DeviceNet and Identity
  // objects, then the Connection class, and leaves the tree.
  ~Devnet() override;

  // The stack of a network number; null when none.
  static Devnet* Find(uint16_t network);
  // The number the next stack made will take.
  static uint16_t NextNumber();

  CONNECTION_C& Connections() const { return *connections; }
  IDENTITY_O& Identity() const { return *identity; }
  DEVICE_NET_O& DeviceNet() const { return *deviceNet; }
  LINK_FLAGS& Flags() { return flags; }

  // IdentityStack
  uint16_t NetworkNumber() override { return Number(); }
  DNParameter& Parameters() override { return parameters; }
  bool Owned() override;
  void DropReceiveIds() override;
  uint16_t ProducedIdOf(uint16_t connectionInstance) override;
  void SendMode(uint16_t producedId) override;
  void CloseDown() override;
  void RestartDuplicateMacCheck() override;
  void NetworkLedCheck() override;

 private:
  DNParameter& parameters;
  LINK_FLAGS flags;
  std::unique_ptr<CONNECTION_C> connections;
  std::unique_ptr<IDENTITY_O> identity;
  std::unique_ptr<DEVICE_NET_O> deviceNet;
};

// The application-information class object (0x6E): attribute 1 the
// application's module name "ZelApp".
class AppInfoClass : public ASC {
 public:
  explicit AppInfoClass(uint16_t network);
  static std::span<DnAttr<AppInfoClass> const> Attributes();
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override;
};

// Makes the time keeper of a network (class 0x68); filled by the time
// keeper's own module. Null: no time keeper.
using TimeKeeperCreator = bool (*)(uint16_t network);
void SetTimeKeeperCreator(TimeKeeperCreator creator);

// Prints the node's banner to out and makes the application-information
// object (and, with withTimeKeeper, the time keeper) once per process.
void IONodeDeviceNet(uint16_t network, bool withTimeKeeper, FILE* out);

// The name of one of the system's product codes; an unknown code is written
// as "Unknown (<code>)" into buf, which is returned.
char const* Zereza_ProductCode(uint16_t code, char* buf, size_t n);
