// The main computer's connection watch and the operating-mode monitor.
#include "Zel4Drv/Nalb/Stov/mcconn.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "OS/linuxhlp.h"
#include "OS/log.h"
#include "Zel4/Qal/qalcmd.h"
#include "Zel4Drv/Nalb/Stov/stovparts.h"
#include "Zel4Drv/Nalb/Stov/swerror.h"

namespace stov {
namespace {

constexpr char const* kSource = "McQalConnection";
constexpr uint16_t kAutoInputs = 0x0060;   // AUTO1, AUTO2 of InPort1
constexpr uint16_t kAutoOutput = 0x4000;   // AUTO_MODE of OutPort1

std::atomic<uint32_t> mcAddress{0};
std::atomic<MonitorDevice*> monitor{nullptr};
std::once_flag monitorOnce;

uint32_t ReadAddressSetting() {
  const char* text = getenv("ZEL_MC_ADDRESS");
  in_addr a{};
  if (text != nullptr && inet_pton(AF_INET, text, &a) == 1) return ntohl(a.s_addr);
  if (text != nullptr)
    Log::Msg(Log::Error, kSource, "ZEL_MC_ADDRESS unusable, default taken: '%.20s'", text);
  return FireWall::MainComputerA;
}

// Signal 3 of dev as a 16-bit word (0 when it does not read).
uint16_t Word(const ZelDevice* dev) {
  double v = 0.0;
  if (dev == nullptr || !ZelDevice::ReadInput(dev, kSigValue, &v)) return 0;
  if (!(v >= 0.0 && v <= 65535.0)) return 0;
  return static_cast<uint16_t>(v);
}

// The registered device whose name equals name ignoring case.
ZelDevice* FindPort(const char* name) { return ZelDevice::FindExisting(name); }

// Whether an address text is the main computer's.
bool IsMc(const QalName& address) {
  in_addr a{};
  return inet_pton(AF_INET, address.c_str(), &a) == 1 && ntohl(a.s_addr) == McQalConnection::Address();
}

// The server through which a client of the main computer's address is
// online (the first one found); null when none is.
QalServer* McServer() {
  std::vector<QalServer::ClientView> views;
  for (QalServer* s = QalServer::NextServer(nullptr); s != nullptr; s = QalServer::NextServer(s)) {
    s->ClientViews(views);
    for (const QalServer::ClientView& v : views)
      if (v.online && IsMc(v.address)) return s;
  }
  return nullptr;
}

}  // namespace

// ------------------------------------------------------------ monitor

MonitorDevice::MonitorDevice() : ZelInputDevice("", true, 0, 0) {
  inPort1 = FindPort("Safety/Inport1");
  outPort1 = FindPort("Safety/Outport1");
  if (inPort1 == nullptr || outPort1 == nullptr) Log::Msg(Log::Error, kSource, "Init Automode detection failed");
  EnableMonitorWhenWhole();
}

MonitorDevice::~MonitorDevice() {}

void MonitorDevice::MonitorState() {
  if (QalServer* s = mcServer.load()) {
    uint32_t const now = linuxHlpClockMs();
    uint32_t const period = static_cast<uint32_t>(ZelInputDevice::MonitorRate());
    if (static_cast<int32_t>(now - period - s->McastLog().LastActivity()) > 0) {
      static uint8_t empty[1];
      QalData none(empty, 0, sizeof empty);
      s->SendMulticast(none);
    }
  }
  if (inPort1 == nullptr || outPort1 == nullptr) return;
  bool const automatic = (Word(inPort1) & kAutoInputs) == kAutoInputs && (Word(outPort1) & kAutoOutput) != 0;
  if (automatic == autoMode.load()) return;
  autoMode.store(automatic);
  Log::Msg(Log::Info, kSource, "ManualMode (firewall) %s", automatic ? "OFF" : "ON");
  QalCmd::EnableFirewall(!automatic);
}

// ------------------------------------------------------------ connection watch

uint32_t McQalConnection::Address() {
  static std::once_flag once;
  std::call_once(once, [] { mcAddress.store(ReadAddressSetting()); });
  return mcAddress.load();
}

void McQalConnection::ReloadAddress() {
  Address();
  mcAddress.store(ReadAddressSetting());
}

MonitorDevice* McQalConnection::Monitor() { return monitor.load(); }

void McQalConnection::Install() {
  static std::once_flag once;
  std::call_once(once, [] { QalEndpoint::EventSubscribe(&McQalConnection::EventCallback); });
}

void McQalConnection::EventCallback(QalEndpoint& endpoint, ep_event event) {
  std::call_once(monitorOnce, [] { monitor.store(ZelDevice::Make<MonitorDevice>()); });
  if (!IsMc(endpoint.NetAddress())) return;
  MonitorDevice* m = monitor.load();
  if (event == EP_ONLINE) {
    QalServer* server = nullptr;
    if (QalClientConnection* client = QalClientConnection::LookUp(endpoint))
      for (QalServer* s = QalServer::NextServer(nullptr); s != nullptr; s = QalServer::NextServer(s))
        if (s == client->Server()) server = s;
    m->SetServer(server);
    Log::Msg(Log::Debug, kSource, "MC online, SW enable close");
    SetSwEnableError(kSwMcOffline, false);
  } else if (event == EP_OFFLINE) {
    // The main computer may use several ports, and comes back from a new
    // one before its old one is forgotten; anyone on the network may send
    // with its address too. It is offline once the last client of its
    // address has gone, not whenever one of them goes.
    QalServer* const still = McServer();
    m->SetServer(still);
    if (still != nullptr) return;
    Log::Msg(Log::Debug, kSource, "MC offline, SW enable open");
    SetSwEnableError(kSwMcOffline, true);
  }
}

void MakeMcQalConnection() { McQalConnection::Install(); }

}  // namespace stov
