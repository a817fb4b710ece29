// The second DeviceNet network of a board, on its second CAN controller
// ("can1"), started on demand: by the shell command "dn2", by writing the
// "MacId" parameter of the device "can2", or by the first look-up of a
// device name "can2/mac<id>/...".
//
// Devnet2Manager is the fixed-device manager "can2": its own device "can2"
// (parameters 3 "MacId" and 4 "QalServer") and the start-up of the network:
// the node (device type 0, product code 13, revision 4.60), its stack on the
// controller that the factory hands out, its time keeper with this node as
// clock master, the managers of remote I/O nodes and drives on network 2,
// and the command pipe with its shell session "DN2UserCmd". The factory is
// shared with the pressure unit's manager and hands the controller out
// once: whoever asks first owns it.
//
//   dn2 start [<mac id>]   start network 2 (default: the board's MAC id)
//   dn2 iciserver          a QAL server on network 2
//
// Threads: start-up and server creation run under the manager's mutex, from
// the shell, protocol workers (parameter writes) and device look-ups; the
// start-up waits for the network (up to 4 s) under it, so no real-time
// thread may take it. The manager, its device and its command live for the
// process once installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "CAN/secondcan.h"
#include "OS/locks.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "sysutil/USERCMD/usercmd.h"

class Devnet2Manager;

namespace dn2 {

constexpr uint16_t kNetwork = 2;
constexpr uint8_t kMaxMac = 63;
constexpr int kParMacId = 3;
constexpr int kParQalServer = 4;

// What a device name means to the manager of network 2.
enum class NameKind : uint8_t {
  Other,     // not its name: nothing is made, nothing started
  Manager,   // "can2": the manager's own device
  Node,      // "can2/mac<0..63>/<more>": a device of a node on network 2
};

// Takes a name apart (the words "can" and "mac" in any case, the numbers in
// decimal digits). A network number other than 2, a MAC id above 63, a
// missing part or nothing after "mac<id>/" gives Other.
NameKind ParseName(char const* name);

}  // namespace dn2

// The manager's device "can2".
class Devnet2Device : public ZelDevice {
 public:
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  bool DefParam(int par, double* def, double* min, double* max) const override;

  Devnet2Manager& Manager() const { return manager; }

 private:
  template <class T, class... A>
  friend T* whole::Make(A&&... args);
  explicit Devnet2Device(Devnet2Manager& manager);

  Devnet2Manager& manager;
};

class Devnet2Manager : public ZelFxDevManager {
 public:
  // Shell results of "dn2".
  enum Result : int { kDone = 0, kMissing = 2, kIllegal = 3, kFailed = 4 };
  // How long a start-up waits for the network to come on line.
  static constexpr int32_t kOnlineWaitMs = 4000;
  static constexpr uint32_t kSettleMs = 100;
  static constexpr int kSessionPriority = 10;
  static constexpr unsigned kSessionStack = 4000;

  // Makes the manager with its device and the command "dn2" and joins the
  // manager list; once per process (a later call returns the first manager).
  static Devnet2Manager* Install(CanControllerFactory factory);

  // A manager on its own (not in the manager list, no device, no command):
  // Install's first step, and what tests use.
  explicit Devnet2Manager(CanControllerFactory factory);
  ~Devnet2Manager() override;

  // "can2" gives the manager's device; "can2/mac<id>/..." starts network 2
  // with the default MAC id and gives null, so that the look-up goes on to
  // the node and drive managers of network 2, which join the manager list
  // behind this one as the network starts. Any other name gives null and
  // starts nothing.
  ZelDevice* Create(const dstr& name) override;

  // 1 when network 2 runs with MAC id mac on the controller the factory
  // handed out (started now or before with the same id); 0 when it could
  // not be started or runs with another MAC id.
  int StartDevnet2(uint8_t mac);
  // The QAL server of network 2, made by the first call and kept by every
  // later one; false when network 2 has no connection class.
  bool StartServer();

  // The shell command "dn2": words after the command word in words[1..].
  int Command(TokenList& words, FILE* out);

  // The MAC id of network 2 once started, else the board's (what "MacId"
  // reads).
  uint8_t MacId() const { return mac.load(std::memory_order_acquire); }
  bool HasServer() const { return server.load(std::memory_order_acquire); }
  Devnet2Device* Device() const { return device; }

 private:
  int StartLocked(uint8_t mac);

  CanControllerFactory factory;   // under mx; null once asked
  Mutex mx;
  bool started = false;           // under mx
  std::atomic<uint8_t> mac;
  std::atomic<bool> server{false};
  Devnet2Device* device = nullptr;   // set by Install before publication
};

// The board's default MAC id for network 2 (the node's own).
uint8_t Devnet2DefaultMac();
