#include "Dnext/idrive.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "DEVNET/connection.h"
#include "DEVNET/dnparam.h"
#include "DEVNET/ucmm.h"
#include "OS/linuxhlp.h"
#include "OS/log.h"
#include "Zel4/Dev/zelelog.h"

using namespace idrv;

namespace {
constexpr uint16_t kVendorId = 855;
constexpr uint32_t kCreateRoundMs = 200;
// Every drive made, by network (1, 2) and MAC id, for the shell command.
constexpr int kNetworks = 2;
std::atomic<iDrive*> drives[kNetworks][kMaxMac + 1];
// Guards the update of every drive's control word.
Mutex& ControlMx() {
  static Mutex mx;
  return mx;
}
}  // namespace

// ---------------------------------------------------------------- VNET

VNET::VNET(LINK_BASE& link, uint16_t net, uint8_t m) : LINK_CONSUMER(link), network(net), mac(m) {
  snprintf(portName, sizeof portName, "can%u", static_cast<unsigned>(network));
  snprintf(typeText, sizeof typeText, "%s - TA%d", "iDrive", 0);
  char const* name = DevnetVendor(kVendorId, vendor, sizeof vendor);
  if (name != vendor) snprintf(vendor, sizeof vendor, "%s", name);
}

VNET::~VNET() { release_connection_ids(); }

bool VNET::ClaimIds() {
  uint32_t const base = Base(mac);
  for (uint32_t id = base; id <= base + 5; ++id)
    if (Link().get_user(id) != nullptr) return false;
  for (uint32_t id = base + 2; id <= base + 5; ++id) {
    if (!claim_connection_id(id)) {
      release_connection_ids();
      return false;
    }
  }
  return true;
}

bool VNET::ClaimTelegrams() { return claim_connection_id(TelegramId(mac)); }

bool VNET::Send(CAN_MESSAGE const& m) {
  if (CanMsgBuf* b = msgBuf.load(std::memory_order_acquire)) return b->Write(m);
  return Link().Controller().Write(m);
}

uint8_t VNET::GetDataValue(uint8_t param, uint32_t* value) {
  std::lock_guard<Mutex> g(requestMx);
  while (replySem.Wait(0L)) {
  }
  awaited.store(param, std::memory_order_release);
  uint8_t size = 0;
  if (Send(ReadRequest(mac, param)) && replySem.Wait(static_cast<long>(kReplyWaitMs))) {
    size = replySize.load(std::memory_order_acquire);
    if (value != nullptr) *value = replyValue.load(std::memory_order_acquire);
  }
  awaited.store(-1, std::memory_order_release);
  return size;
}

bool VNET::SetDataValue(bool wait, uint8_t param, uint32_t value, uint8_t size) {
  std::lock_guard<Mutex> g(requestMx);
  while (replySem.Wait(0L)) {
  }
  awaited.store(wait ? param : -1, std::memory_order_release);
  bool ok = Send(WriteRequest(mac, param, value, size));
  if (ok && wait) ok = replySem.Wait(static_cast<long>(kReplyWaitMs));
  awaited.store(-1, std::memory_order_release);
  return ok;
}

bool VNET::Request(uint8_t param) { return Send(ReadRequest(mac, param)); }

void VNET::consume_data(CAN_MESSAGE const& m) {
  uint32_t const id = m.id & 0x7FFu;
  if (id == TelegramId(mac) && m.id < CAN_PSEUDO_ECHO) {
    telegrams.fetch_add(1, std::memory_order_acq_rel);
    Telegram const t = DecodeTelegram(m);
    uint32_t const fw = firmware.load(std::memory_order_acquire);
    bool const oldFirmware = fw != 0 && fw <= kOldFirmware;
    switch (t.kind) {
      case Telegram::Position: {
        std::lock_guard<Mutex> g(posMx);
        book.Add(t.count, linuxHlpClockMs());
        if (oldFirmware) speed.store(book.DerivedSpeed(speed.load(), kMonitorPeriodMs));
        positions.fetch_add(1, std::memory_order_acq_rel);
        break;
      }
      case Telegram::Speed:
        if (!oldFirmware) speed.store(t.value, std::memory_order_release);
        break;
      case Telegram::RawSpeed:
        if (!oldFirmware) speed.store(RawSpeedRpm(t.value, direction.load()), std::memory_order_release);
        break;
      case Telegram::Torque: torque.store(t.value, std::memory_order_release); break;
      case Telegram::Ignored: break;
    }
    return;
  }
  others.fetch_add(1, std::memory_order_acq_rel);
  if (id == ReplyId(mac) && m.id < CAN_PSEUDO_ECHO) {
    Reply const r = DecodeReply(m);
    if (r.valid) {
      if (r.read && r.param == kParStatus) {
        status.store(r.value, std::memory_order_release);
      } else if (static_cast<int32_t>(r.param) == awaited.load(std::memory_order_acquire)) {
        replyValue.store(r.value, std::memory_order_release);
        replySize.store(r.size, std::memory_order_release);
        awaited.store(-1, std::memory_order_release);
        replySem.Signal();
      }
    }
  }
  if (CanMsgBuf* b = msgBuf.load(std::memory_order_acquire)) b->SendNext();
}

double VNET::FinePosition() const {
  std::lock_guard<Mutex> g(posMx);
  return book.FinePosition(linuxHlpClockMs(), speed.load(std::memory_order_acquire));
}

bool VNET::HasPosition() const {
  std::lock_guard<Mutex> g(posMx);
  return book.Valid();
}

void VNET::SetTypeNumber(uint32_t type) {
  snprintf(typeText, sizeof typeText, "%s - TA%d", "iDrive", static_cast<int>(type));
}

ZelVirtualNode::Version VNET::DeviceVersion() const {
  uint32_t const fw = Firmware();
  return Version{{static_cast<uint16_t>(fw / 100), static_cast<uint16_t>(fw % 100), 0, 0}};
}

// ---------------------------------------------------------------- iDrive

const ZelDeviceTables& iDrive::ClassTables() {
  using D = iDrive;
  static constexpr ZelSignalSpec signals[] = {
      {10, "ForceBrake", kUnitBoolean, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d, double* v) { return d.ReadCached(kParForceBrake, d.forceBrake, 0.0, v); }>,
        ZelWriteBy<D, [](D& d, double v) {
          return d.vnet->SetDataValue(true, kParForceBrake, v != 0.0 ? 1u : 0u, 1);
        }>}},
      {11, "DriveTemp", 10, ZelAccess::Read,
       {ZelGetBy<D, [](const D& d, double* v) { return d.ReadCached(kParTemperature, d.driveTemp, 10.0, v); }>}},
      {12, "DriveVolt", 81, ZelAccess::Read,
       {ZelGetBy<D, [](const D& d, double* v) { return d.ReadCached(kParVoltage, d.driveVolt, 10.0, v); }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {13, "PowerOffDly", 203, 0.0, 0.0, 10000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d) { return d.powerOffDly.load(); }>,
        ZelSetBy<D, [](D& d, double v) {
          d.powerOffDly.store(v);
          return !d.Ready() || d.WriteParam(kParPowerOffDelay, static_cast<uint32_t>(v), 2);
        }>},
       nullptr, true},
      {14, "BrakeOffDly", 203, 0.0, 0.0, 10000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d) { return d.brakeOffDly.load(); }>,
        ZelSetBy<D, [](D& d, double v) {
          d.brakeOffDly.store(v);
          return !d.Ready() || d.WriteParam(kParBrakeOffDelay, static_cast<uint32_t>(v), 2);
        }>},
       nullptr, true},
      {15, "OverheatLim", 10, 80.0, 1.0, 120.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       ZelField<&D::overheatLim>::Param, nullptr, true},
      {16, "DspVersion", 201, 0.0, 0.0, 65535.0, ZelRange::Fixed, ZelAccess::Read,
       ZelField<&D::dspVersion>::ReadOnlyParam},
  };
  static const ZelDeviceTables tables{signals, params, &ZelServo::ClassTables()};
  return tables;
}

iDrive::iDrive(const char* name, std::unique_ptr<VNET> link)
    : ZelServo(dstr(name), true, 12, 16), vnet(std::move(link)) {}

iDrive* iDrive::CreateSafe(const char* name, uint16_t network, uint8_t mac,
                           ZelFxDevManager::TimeoutHandlerFn handler) {
  if (network < 1 || network > kNetworks || mac > kMaxMac) return nullptr;
  Devnet* net = Devnet::Find(network);
  if (net == nullptr) return nullptr;
  UCMM& ucmm = net->Connections().Ucmm();
  UcmmCallback ask;
  if (handler != nullptr) ask = [handler](int m, char const* what) { return handler(m, what); };
  if (!ucmm.IsDevnetOnline(ask)) return nullptr;
  auto vnet = std::make_unique<VNET>(net->Connections().Link(), network, mac);
  if (!vnet->ClaimIds()) return nullptr;
  for (;;) {
    linuxHlpSleep(kCreateRoundMs);
    if (vnet->OtherFrames() != 0) return nullptr;   // something else uses these ids
    vnet->Request(kParStatus);
    linuxHlpSleep(VNET::kReplyWaitMs);
    if (vnet->StatusWord() != VNET::kNoStatus) break;
    if (handler == nullptr || !handler(mac, "iDrive connect")) return nullptr;
  }
  // The replies so far were the drive's: the counter now watches for
  // strangers no more.
  uint32_t value = 0;
  if (vnet->GetDataValue(kParFirmware, &value) != 0) vnet->SetFirmware(value);
  if (vnet->GetDataValue(kParType, &value) != 0) vnet->SetTypeNumber(value);
  if (!vnet->ClaimTelegrams()) return nullptr;
  return ZelDevice::Make<iDrive>(name, std::move(vnet));
}

// Before the drive is registered: its flags, the state the cycle sees first
// and the send buffer of its telegrams.
void iDrive::OnWhole() {
  ZelServo::OnWhole();
  faultBit = Negotiate(17, "DriveFault");
  overTorqueBit = Negotiate(17, "OverTorque");
  overheatBit = Negotiate(17, "OverheatLim");
  Notify(true, 0);   // not ready until initialised
  buffer = std::make_unique<CanMsgBuf>(vnet->Link().Controller(), 10, 4, AlarmJobPriHi);
  vnet->SetBuffer(buffer.get());
  dspVersion.store(vnet->Firmware());
}

// Once registered: supervised, shown as a node, found by the link, and its
// job started.
void iDrive::OnRegistered() {
  ZelServo::OnRegistered();
  EnableMonitor(true);
  vnet->ShowNode();
  drives[vnet->Network() - 1][vnet->Mac()].store(this, std::memory_order_release);
  SetPeriod(kCheckPeriodMs);
  ArmJob(0, false);
}

void iDrive::OnRetire() {
  StopServo();
  job.Cancel(0);
  drives[vnet->Network() - 1][vnet->Mac()].store(nullptr, std::memory_order_release);
  ZelServo::OnRetire();
}

iDrive::~iDrive() {
  StopServo();
  job.Cancel(0);
  vnet->release_connection_ids();
  vnet->SetBuffer(nullptr);
}

void iDrive::ArmJob(uint32_t delayMs, bool keep) { job.Set(linuxHlpClockMs() + delayMs, keep ? 1 : 0); }

bool iDrive::ReadParam(uint8_t param, uint32_t* value) { return vnet->GetDataValue(param, value) != 0; }

bool iDrive::ReadCached(uint8_t param, std::atomic<double>& cache, double div, double* value) const {
  // The regulator thread takes the last value read; every other reader asks
  // the drive.
  if (!ZelDevice::IsMonitorThread()) {
    uint32_t raw = 0;
    uint8_t const size = vnet->GetDataValue(param, &raw);
    if (size == 0) return false;
    if (div <= 0.0)
      cache.store(raw != 0 ? 1.0 : 0.0);
    else
      cache.store((size == 2 ? static_cast<double>(static_cast<int16_t>(raw)) : static_cast<double>(raw)) / div);
  }
  if (value != nullptr) *value = cache.load();
  return true;
}

void iDrive::SetDirection(bool cw) {
  clockwise.store(cw, std::memory_order_release);
  vnet->SetDirectionFlag(cw);
  if (Ready()) vnet->SetDataValue(false, kParDirection, cw ? 1u : 0u, 1);
}

void iDrive::SetVelocity(double rpm) {
  int32_t const v = ZelTrunc32(rpm);
  int16_t const s = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
  vnet->SetDataValue(false, kParVelocity, static_cast<uint16_t>(s), 2);
}

void iDrive::SetPosition(double rev) { vnet->Send(PositionCommand(vnet->Mac(), rev)); }

void iDrive::SetTorque(trq_set which, double nm) {
  if (which == TrqSetLimit) {
    torqueLimit.store(nm, std::memory_order_release);
    return;
  }
  int32_t const v = ZelTrunc32(nm * torqueScale.load());
  int16_t const s = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
  vnet->SetDataValue(false, kParTorqueSet, static_cast<uint16_t>(s), 2);
}

double iDrive::GetTorque(trq_get which) const {
  switch (static_cast<int>(which)) {
    case 1: return torqueMax1.load();
    case TrqGetMax: return torqueMax2.load();
    default: return vnet->TorqueRaw() / torqueScale.load();
  }
}

bool iDrive::SetServoType(ZelServoType type) {
  static constexpr uint8_t kTypeByte[] = {2, 1, 3};
  if (type < ServoVelocity || type > ServoTorque) return false;
  servoByte.store(kTypeByte[type], std::memory_order_release);
  if (!Ready()) return true;
  return vnet->SetDataValue(true, kParServoType, kTypeByte[type], 1);
}

bool iDrive::SetCtrlBit(int bit, bool on, bool pulse) {
  std::lock_guard<Mutex> g(ControlMx());
  uint16_t const old = ctrlWord.load(std::memory_order_acquire);
  uint16_t const mask = static_cast<uint16_t>(1u << (bit & 15));
  uint16_t const word = on ? static_cast<uint16_t>(old | mask) : static_cast<uint16_t>(old & ~mask);
  ctrlWord.store(word, std::memory_order_release);
  bool const ok = vnet->SetDataValue(false, kParControl, word, 2);
  if (pulse) ctrlWord.store(old, std::memory_order_release);
  return ok;
}

bool iDrive::GetCtrlBit(int bit) const {
  uint32_t const s = vnet->StatusWord();
  return s != VNET::kNoStatus && (s & (1u << (bit & 15))) != 0;
}

bool iDrive::Initialize() {
  uint32_t v = 0;
  // Motor off: the control word written and answered.
  {
    std::lock_guard<Mutex> g(ControlMx());
    uint16_t const word = static_cast<uint16_t>(ctrlWord.load() & ~1u);
    ctrlWord.store(word);
    if (!WriteParam(kParControl, word, 2)) return false;
  }
  if (!ReadParam(kParTorqueScale, &v) || v == 0) return false;
  double const scale = 100000.0 / v;
  torqueScale.store(scale);
  if (!ReadParam(kParTorqueMax1, &v) || v == 0) return false;
  torqueMax1.store(v / scale);
  if (!ReadParam(kParTorqueMax2, &v) || v == 0) return false;
  torqueMax2.store(v / scale);
  if (!WriteParam(kParPeriod153, VNET::kMonitorPeriodMs, 2)) return false;
  if (!WriteParam(kParServoType, servoByte.load(), 1)) return false;
  if (!WriteParam(kParDirection, clockwise.load() ? 1u : 0u, 1)) return false;
  if (!WriteParam(kParPowerOffDelay, static_cast<uint32_t>(powerOffDly.load()), 2)) return false;
  if (!WriteParam(kParBrakeOffDelay, static_cast<uint32_t>(brakeOffDly.load()), 2)) return false;
  uint32_t firmware = 0, type = 0;
  if (!ReadParam(kParFirmware, &firmware) || !ReadParam(kParType, &type)) return false;
  vnet->SetFirmware(firmware);
  dspVersion.store(firmware);
  if (overheatLim.load() == 0.0 && ReadParam(kParOverheat, &v)) {
    double const lim = v / 10.0 - 5.0;
    if (lim > 0.0) overheatLim.store(lim);
  }
  if (firmware != 0 && overheatLim.load() != 0.0) {
    if (!WriteParam(kParTelegramPeriod, VNET::kMonitorPeriodMs, 2)) return false;
    if (!WriteParam(kParTelegram1, 40, 1)) return false;
    if (!WriteParam(kParTelegram2, 42, 1)) return false;
    if (firmware > kOldFirmware && !WriteParam(kParTelegram3, 47, 1)) return false;
  }
  if (!WriteParam(kPar148, 200, 2)) return false;
  SetCtrlBit(14, true, true);
  vnet->NodeOnline(true);
  return true;
}

void iDrive::CheckState(int32_t) {
  uint32_t const count = vnet->Telegrams();
  bool const came = count != lastTelegrams;
  lastTelegrams = count;
  if (came) {
    vnet->Request(kParStatus);
    if (!Ready()) ArmJob(kRetryMs, true);
  } else {
    if (Ready()) {
      Notify(true, 0);
      vnet->NodeOnline(false);
    }
    ArmJob(kRetryMs, true);
  }
  uint32_t const flags = Flags();
  auto isSet = [flags](int bit) { return bit > 0 && (flags & (1u << bit)) != 0; };
  bool const fault = Ready() && GetCtrlBit(3);
  if (faultBit > 0 && fault != isSet(faultBit)) {
    Notify(fault, faultBit);
    if (fault) {
      SetMotorOn(false);
      alarmMarked.store(true);
      if (overheatBit > 0) Notify(true, overheatBit);
    }
  }
  // Over-torque: from the second check in a row above the limit.
  bool over = GetMotorOn() && std::fabs(GetTorque(TrqGetActual)) > torqueLimit.load();
  overTorqueChecks = over ? overTorqueChecks + 1 : 0;
  bool const overTorque = overTorqueChecks >= 2;
  if (overTorqueBit > 0 && overTorque != isSet(overTorqueBit)) {
    Notify(overTorque, overTorqueBit);
    if (overTorque) {
      if (overheatBit > 0) Notify(true, overheatBit);
      ZelElog::Send(ZelElog::Error, ZelElog::StatusFault1, this, overTorqueBit + 50);
    }
  }
  uint32_t const now = Flags();
  if (fault || (overheatBit > 0 && (now & (1u << overheatBit)) != 0)) ArmJob(kFaultPollMs, true);
}

void iDrive::StartAlarmJob() {
  if (!Ready()) {
    bool const up = Initialize();
    if (!up && !lastUp.load()) return;
    char text[96];
    snprintf(text, sizeof text, "%s%s", up ? "conn up: " : "conn lost: ", Name());
    ZelElog::Send(up ? ZelElog::Info : ZelElog::Error, ZelElog::NodeState, "s", text);
    lastUp.store(up);
    if (up) Notify(false, 0);
    else vnet->NodeOnline(false);
  }
  if (Ready() && GetCtrlBit(3)) {
    if (alarmMarked.exchange(false)) {
      uint32_t code = 0;
      ReadParam(kParAlarm, &code);
      char text[96];
      snprintf(text, sizeof text, "%s : %s", Name(), AlarmText(code));
      ZelElog::Send(ZelElog::Error, ZelElog::DriveFault, "si", text, static_cast<int>(code));
    }
    SetCtrlBit(3, true, true);
  }
  if (overheatBit > 0 && (Flags() & (1u << overheatBit)) != 0) {
    uint32_t t = 0;
    if (vnet->GetDataValue(kParTemperature, &t) == 2 && overheatLim.load() > t / 10.0) Notify(false, overheatBit);
  }
}

// ---------------------------------------------------------------- manager

iDriveManager::iDriveManager(uint16_t net) : ZelFxDevManager("iDriveMgr"), network(net) {}

ZelDevice* iDriveManager::Create(const dstr& name) {
  uint8_t mac = 0;
  if (!ParseName(name.c_str(), network, &mac)) return nullptr;
  if (iDrive* d = FindIDrive(network, mac)) return d;
  char canonical[32];
  FormatName(canonical, sizeof canonical, network, mac);
  if (ZelDevice* d = ZelDevice::FindExisting(canonical)) return d;
  return iDrive::CreateSafe(canonical, network, mac, TimeoutHandler());
}

iDrive* FindIDrive(uint16_t network, uint8_t mac) {
  if (network < 1 || network > kNetworks || mac > kMaxMac) return nullptr;
  return drives[network - 1][mac].load(std::memory_order_acquire);
}
