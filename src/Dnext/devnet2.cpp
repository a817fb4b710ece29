#include "Dnext/devnet2.h"

#include <cstring>
#include <mutex>

#include "DEVNET/connection.h"
#include "DEVNET/devnet.h"
#include "DEVNET/dnparam.h"
#include "DEVNET/dnpipe.h"
#include "DEVNET/timekeeper.h"
#include "DEVNET/ucmm.h"
#include "Dnext/Zov/zovio.h"
#include "Dnext/idrive.h"
#include "OS/linuxhlp.h"
#include "OS/platform/platform.h"
#include "Zel4/Qal/qaldn.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/lang/numword.h"
#include "sysutil/USERCMD/appinfo.h"
#include "sysutil/USERCMD/session.h"

namespace dn2 {

namespace {

// "<word><decimal digits>" at *p (the word in any case): moves *p past it
// and stores the number, saturated above limit.
bool TakeNumbered(char const** p, char const* word, unsigned limit, unsigned* value) {
  size_t const n = strlen(word);
  if (strncasecmp(*p, word, n) != 0) return false;
  char const* q = *p + n;
  if (*q < '0' || *q > '9') return false;
  unsigned v = 0;
  for (; *q >= '0' && *q <= '9'; ++q) {
    v = v * 10 + static_cast<unsigned>(*q - '0');
    if (v > limit) v = limit + 1;   // stays "too large" however long
  }
  *value = v;
  *p = q;
  return true;
}

}  // namespace

NameKind ParseName(char const* name) {
  if (name == nullptr) return NameKind::Other;
  char const* p = name;
  unsigned net = 0;
  if (!TakeNumbered(&p, "can", 0xFFFF, &net) || net != kNetwork) return NameKind::Other;
  if (*p == '\0') return NameKind::Manager;
  if (*p != '/') return NameKind::Other;
  ++p;
  unsigned mac = 0;
  if (!TakeNumbered(&p, "mac", kMaxMac, &mac) || mac > kMaxMac || *p != '/' || p[1] == '\0')
    return NameKind::Other;
  return NameKind::Node;
}

}  // namespace dn2

namespace {

// The command "dn2" of the installed manager.
class Dn2Cmd final : public UserCmd {
 public:
  explicit Dn2Cmd(Devnet2Manager& m) : UserCmd("dn2", "start [<mac id>] | iciserver"), manager(m) {}
  int Execute(TokenList& words, FILE*, FILE* out) override { return manager.Command(words, out); }

 private:
  Devnet2Manager& manager;
};

}  // namespace

uint8_t Devnet2DefaultMac() {
  int const m = zelplat::Identity().macid;
  return static_cast<uint8_t>(m >= 0 && m <= dn2::kMaxMac ? m : dn2::kMaxMac);
}

// ------------------------------------------------------------------ device

Devnet2Device::Devnet2Device(Devnet2Manager& m) : ZelDevice(dstr("can2"), true, 3, dn2::kParQalServer), manager(m) {}

const ZelDeviceTables& Devnet2Device::ClassTables() {
  using D = Devnet2Device;
  static constexpr ZelParamSpec params[] = {
      {dn2::kParMacId, "MacId", kUnitInteger, 0.0, 0.0, 63.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d) { return d.Manager().MacId(); }>,
        ZelSetBy<D, [](D& d, double v) {
          return d.Manager().StartDevnet2(static_cast<uint8_t>(static_cast<uint32_t>(v) & 0xFFu)) == 1;
        }>},
       nullptr, true},
      {dn2::kParQalServer, "QalServer", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d) { return d.Manager().HasServer(); }>,
        ZelSetBy<D, [](D& d, double) { return d.Manager().StartServer(); }>},
       nullptr, true},
  };
  static const ZelDeviceTables tables{{}, params, &ZelDevice::ClassTables()};
  return tables;
}

bool Devnet2Device::DefParam(int par, double* def, double* min, double* max) const {
  if (par == dn2::kParMacId) return PutParamDef(def, min, max, Devnet2DefaultMac(), 0.0, dn2::kMaxMac);
  return ZelDevice::DefParam(par, def, min, max);
}

// ----------------------------------------------------------------- manager

Devnet2Manager::Devnet2Manager(CanControllerFactory f)
    : ZelFxDevManager(nullptr), factory(f), mac(Devnet2DefaultMac()) {}

Devnet2Manager::~Devnet2Manager() {
  if (device != nullptr) ZelDevice::Destroy(device);
}

Devnet2Manager* Devnet2Manager::Install(CanControllerFactory factory) {
  static Devnet2Manager* const manager = [factory] {
    auto* m = new Devnet2Manager(factory);
    m->device = ZelDevice::Make<Devnet2Device>(*m);
    new Dn2Cmd(*m);
    m->CtorFinalize("can2", false);
    return m;
  }();
  return manager;
}

ZelDevice* Devnet2Manager::Create(const dstr& name) {
  switch (dn2::ParseName(name.c_str())) {
    case dn2::NameKind::Manager:
      return device;
    case dn2::NameKind::Node:
      // The managers of network 2 come next in the same look-up.
      if (Devnet::Find(dn2::kNetwork) == nullptr) StartDevnet2(Devnet2DefaultMac());
      return nullptr;
    case dn2::NameKind::Other:
      break;
  }
  return nullptr;
}

int Devnet2Manager::StartDevnet2(uint8_t m) {
  std::lock_guard<Mutex> g(mx);
  return StartLocked(m);
}

int Devnet2Manager::StartLocked(uint8_t m) {
  // A running network keeps its MAC id: the same id again is no change,
  // another one is refused.
  if (started) return m == mac.load(std::memory_order_relaxed) ? 1 : 0;
  if (m > dn2::kMaxMac) return 0;
  // Stacks are numbered as they are made: unless the next one is network 2
  // (network 1 stands alone), the controller stays with the factory for
  // the pressure unit.
  if (Devnet::NextNumber() != dn2::kNetwork) return 0;
  CanControllerFactory const f = factory;
  factory = nullptr;   // the factory is asked once
  if (f == nullptr) return 0;
  LED* red = nullptr;
  LED* green = nullptr;
  CAN_CONTROLLER* controller = f(&red, &green);
  if (controller == nullptr) return 0;
  appinfo::Info const app = appinfo::Get();
  // The node lives for the process.
  auto* parameters = new IONodeDeviceNetParam(DN_GENERIC_DEVICE, m, 13, 0x043C, app.name);
  auto* stack = new Devnet(*parameters, *controller, -1, false, LED::NoLed(), LED::NoLed(),
                           red != nullptr ? *red : LED::NoLed(), green != nullptr ? *green : LED::NoLed(), 2);
  // This node keeps the clock of network 2.
  TIME_KEEPER_O::Create(dn2::kNetwork);
  if (TIME_KEEPER_O* keeper = TIME_KEEPER_O::Find(dn2::kNetwork)) keeper->SetMacId(m);
  // While a configuration loads, the look-ups wait for the nodes themselves.
  if (ZelFxDevManager::TimeoutHandler() == nullptr) stack->Connections().Ucmm().IsDevnetOnline(kOnlineWaitMs);
  linuxHlpSleep(kSettleMs);
  new ZovIoNodeManager(dn2::kNetwork);
  new iDriveManager(dn2::kNetwork);
  static UserCmdTask* session = nullptr;
  if (DnPipe* pipe = DnPipe::Create(dn2::kNetwork, nullptr); pipe != nullptr && session == nullptr)
    session = new UserCmdTask("DN2UserCmd", kSessionPriority, pipe->In(), pipe->Out(), kSessionStack);
  mac.store(m, std::memory_order_release);
  started = true;
  return 1;
}

bool Devnet2Manager::StartServer() {
  std::lock_guard<Mutex> g(mx);
  if (CONNECTION_C::Of(dn2::kNetwork) == nullptr) return false;
  // The network has one server object (its class object in the object
  // tree): a repeated request, from the shell or a protocol peer, is
  // answered by the one that is there. A new one lives for the process;
  // the handle only shows whether it was made.
  if (DnQalServerO::Of(dn2::kNetwork) == nullptr) {
    DnQalServer const s(dn2::kNetwork);
    if (s.Object() == nullptr) return false;
  }
  server.store(true, std::memory_order_release);
  return true;
}

int Devnet2Manager::Command(TokenList& words, FILE* out) {
  char const* what = words.Word(1);
  int result = kDone;
  if (what == nullptr) {
    fprintf(out, "Missing argument\n");
    result = kMissing;
  } else if (strcasecmp(what, "start") == 0) {
    int64_t m = Devnet2DefaultMac();
    if (char const* word = words.Word(2)) {
      if (ParseWhole(word, 0, dn2::kMaxMac, &m) != NumWord::Ok) {
        fprintf(out, "Illegal argument '%s'\n", escaped_str(word).c_str());
        fflush(out);
        return kIllegal;
      }
    }
    if (Devnet::Find(dn2::kNetwork) != nullptr) {
      fprintf(out, "DeviceNet already setup on CAN2\n");
    } else if (StartDevnet2(static_cast<uint8_t>(m)) == 1) {
      fprintf(out, "DeviceNet setup on CAN2 with Mac Id %d\n", static_cast<int>(m));
    } else {
      fprintf(out, "Failed to setup DeviceNet on CAN2 or CAN2 already in use\n");
      result = kFailed;
    }
  } else if (strcasecmp(what, "iciserver") == 0) {
    if (StartServer()) {
      fprintf(out, "Qal server setup on CAN2\n");
    } else {
      fprintf(out, "Failed to setup Qal server on CAN2\n");
      result = kFailed;
    }
  } else {
    fprintf(out, "Illegal argument '%s'\n", what);
    result = kIllegal;
  }
  fflush(out);
  return result;
}
