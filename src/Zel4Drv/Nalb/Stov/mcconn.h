// The main computer's presence and the cabinet's operating mode.
//
// McQalConnection follows the protocol endpoints of the main computer's
// address: a client of that address coming on line grants the software
// enable's reason 8 (main computer offline); the last of them going off
// line withdraws it.
// MonitorDevice, made on the first endpoint event, keeps the multicast
// stream of the server the main computer is connected through alive, and
// switches the command firewall on while the cabinet is not in automatic
// mode (AUTO1 and AUTO2 of "Safety/InPort1", AUTO_MODE of
// "Safety/OutPort1").
//
// The main computer's address is the setting ZEL_MC_ADDRESS (a dotted IPv4
// address), by default 172.16.0.1, the cabinet network's fixed address of
// the main computer.
//
// Threads: the endpoint events run on the high delegate worker; the mode
// check on the regulator's monitor pass. The server handed between them is
// an atomic; servers live to the end of the process.
#pragma once

#include <atomic>
#include <cstdint>

#include "Zel4/Dev/zelinput.h"
#include "Zel4/Qal/qalendpoint.h"

namespace stov {

class MonitorDevice : public ZelInputDevice {
 public:
  // Looks up the two safety ports (ignoring case); without them automatic
  // mode is never detected (logged).
  MonitorDevice();
  ~MonitorDevice() override;

  void MonitorState() override;
  void SetServer(QalServer* server) { mcServer.store(server); }
  QalServer* Server() const { return mcServer.load(); }
  bool AutoMode() const { return autoMode.load(); }

 private:
  std::atomic<QalServer*> mcServer{nullptr};
  std::atomic<bool> autoMode{true};
  ZelDevice* inPort1 = nullptr;
  ZelDevice* outPort1 = nullptr;
};

class McQalConnection {
 public:
  // Subscribes to the endpoint events (once per process).
  static void Install();
  // The endpoint event subscriber.
  static void EventCallback(QalEndpoint& endpoint, ep_event event);
  // The main computer's address (host order), from the setting.
  static uint32_t Address();
  // Reads the setting again (tests).
  static void ReloadAddress();
  // The monitor, once the first event made it (null before).
  static MonitorDevice* Monitor();
};

}  // namespace stov
