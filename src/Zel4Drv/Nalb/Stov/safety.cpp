// The safety hub of the Stov board and the "saf" command.
#include "Zel4Drv/Nalb/Stov/safety.h"

#include <strings.h>

#include <cmath>
#include <ctime>
#include <mutex>
#include <string>

#include "OS/clock.h"
#include "OS/log.h"
#include "OS/platform/platform.h"
#include "OS/requester.h"
#include "Zel4/Dev/SysPort/sysport.h"
#include "Zel4/Dev/zelcodes.h"
#include "Zel4/Dev/zeloutput.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Nalb/Stov/saferr.h"
#include "Zel4Drv/Nalb/Stov/stovparts.h"
#include "Zel4Drv/Nalb/Stov/stovword.h"
#include "Zel4Drv/Nalb/Stov/swenable.h"
#include "Zel4Drv/Nalb/Stov/swerror.h"

namespace stov {

// ================================================================== bit names

namespace {

// Bit names of input ports 1..9 in bit order. MakePort shows a port only when bit 0 has a name,
// and each of these tables has one.
constexpr const char* kIn1[16] = {"ES1", "ES2", "SOFTESI", "EN1", "EN2", "AUTO1", "AUTO2", "MAN1",
                                  "MANFS1", "MAN2", "MANFS2", "USERDOOVLD", "MONPB", "AS1", "AS2", "SOFTASI"};
constexpr const char* kIn2[16] = {"GS1", "GS2", "SOFTGSI", "SS1", "SS2", "SOFTSSI", "CH1", "CH2",
                                  "ENABLE1", "ENABLE2_1", "ENABLE2_2", "ENABLE2_3", "ENABLE2_4", "PANFAN",
                                  "PANEL24VOVLD", "DRVOVLD"};
constexpr const char* kIn3[16] = {"DRV1LIM1", "DRV1LIM2", "DRV1K1", "DRV1K2", "DRV1EXTCONT", "DRV1PANCH1",
                                  "DRV1PANCH2", "DRV1PTCINT", "DRV1PTCEXT", "DRV1FAN1", "DRV1FAN2",
                                  "DRV1BRAKEFB", "DRV1SPEED", "DRV1TEST1", "DRV1TEST2", "DRV124V"};
constexpr const char* kIn4[16] = {"DRV1CHAIN1", "DRV1CHAIN2", "DRV1BRAKE", nullptr, nullptr, nullptr,
                                  nullptr, nullptr, "RESET_ES", "DELAYED_STOP", "PNL_MOF", nullptr,
                                  nullptr, nullptr, "W_BATT_RUN", "W_BATT_DONE"};
constexpr const char* kIn5[16] = {"EMY_24V_OK", "FAILSAFE_24V_OK", "IO_24V_OK", "24V_SYS_ENA", "24V_IO_ENA",
                                  "12V_ENA", "12V_TPU", "OMBR_BATT_OK", nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, "BrakeBoost", "BrakePwrSaving"};
constexpr const char* kIn6[16] = {"ENABLE1", "SW_STOV_ENA", "ENABLE2_1", "ENABLE2_2", "WD_STOV_HORV",
                                  "MODE_SEL_OK", "EMY_RESET_OK", "AUTO_MON_OK", "MAN1_ENA", "MAN2_ENA",
                                  "HORV_OK", "GOSK_OK", "PWR_OK", "STOV_ENA_OK", "ENABLE_CH_OK", "RUNNING"};
// Only bits 0..3 are named; the other twelve entries are null by aggregate initialisation.
constexpr const char* kIn7[16] = {"SW_FW_WD", "GOSK_ENA_OUT", "GLITCH_TEST", "TPU_HOT_PLUG_OK"};
constexpr const char* kIn8[16] = {"ReadyForMotorOn", "MotorIsOn", "ReadyForPaintOn", "PaintChainIsOn",
                                  "ReadyForHVOn", "HVChainIsOn", "ReadyForPumpOn", "PumpIsOn",
                                  "ReadyForGLONOn", "GLONIsOn", "ReadyForSafEna", "SafEna1IsOn",
                                  "SafEna2IsOn", "CabinIntOk", "TurbineEnable", nullptr};
constexpr const char* kIn9[16] = {"1P3FLOW", "2P3FLOW", "1P1MAX", "1P2MIN", "2P1MAX", "2P2MIN",
                                  "Purge_sensor1_ok", "Purge_sensor2_ok", "NON_EX", "DUAL_SENSOR",
                                  "PURGING_10", "PURGING_180", "PURGING_300", "PURGING_60", "PURGING_480",
                                  "PURGED_OK"};
constexpr const char* kOut1[16] = {"SW_ES_RESET_ON", "SW_MAIN_EMY_ON", "SW_MON_ENA_CH_ON", "SW_MON_ENA_2_1",
                                   "SW_MON_ENA_2_2", "SW_BRCTRL2", "SW_STOV_ENA", "SW_HV_PNL", "SW_MOTOR_ON",
                                   "SW_FUNC_ON", "SW_HV_ON", "SW_SAFETY1_ON", "SW_SAFETY2_ON",
                                   "SW_BR_CTRL_EXT", "AUTO_MODE", nullptr};
constexpr const char* kOut2[16] = {"SoftES", "SoftAS", "SoftGS", "SoftSupES", "MotOnLamp", "SW_ENABLE1O",
                                   "SW_TESTEN1", "EMSTOP", "BATT_TST_START", "SYS_FAIL", "MainInlet_OK",
                                   "CloseDown", "PDB_FAN", "BoostInactive", "HV_OK", "TurbineOverride"};
// All sixteen entries are null, so MakePort makes no Safety/OutPort3 device.
constexpr const char* kOut3[16] = {};
constexpr const char* kOut4[16] = {"UserLED1Green", "UserLED2Green", "UserLED3Green", "UserLED4Green",
                                   "UserLED5Green", "UserLED6Green", "UserLED7Green", nullptr,
                                   "UserLED1Red", "UserLED2Red", "UserLED3Red", "UserLED4Red",
                                   "UserLED5Red", "UserLED6Red", "UserLED7Red", nullptr};
// Indexed by port number minus one, as SafetyInPortBits and SafetyOutPortBits use them.
constexpr const char* const* kInBits[9] = {kIn1, kIn2, kIn3, kIn4, kIn5, kIn6, kIn7, kIn8, kIn9};
constexpr const char* const* kOutBits[4] = {kOut1, kOut2, kOut3, kOut4};

// The edge inputs.
constexpr WORD kPnlMonBit = 0;        // PNL_MON of "Spi1/Horv1/InPort1"
// Bits 12 and 13 are read together as a two-bit field, so either enable makes the field non-zero.
constexpr WORD kTpuEnaFirst = 12;     // TPU_ENA1, TPU_ENA2 of the same
constexpr WORD kMotorOnBit = 8;       // SW_MOTOR_ON of "Safety/OutPort1"
constexpr WORD kNonExBit = 8;         // NON_EX of "Safety/InPort9"

}  // namespace

// Port numbers outside 1..9 for inputs or 1..4 for outputs yield null.
const char* const* SafetyInPortBits(int n) { return n >= 1 && n <= 9 ? kInBits[n - 1] : nullptr; }
const char* const* SafetyOutPortBits(int n) { return n >= 1 && n <= 4 ? kOutBits[n - 1] : nullptr; }

// ================================================================== output ports

namespace {

constexpr char kUntrusted[] = "the sender is not trusted";
constexpr char kSwEnableOwned[] = "SW_STOV_ENA is driven by the software enable (Safety/StovSw) only";
// Signal 4 + b writes bit b alone, so signal 4 + kSwEnableBit addresses the software enable bit.
constexpr int kBit0Signal = 4;   // the signal of bit 0

// The whole word as the base port writes it: the integer part as 16 bits.
WORD ToWord(double v) {
  // NaN and values outside the int32 range give 0. Otherwise the value is truncated toward zero
  // and its low 16 bits are kept, so 70000.7 gives 4464 and -1.5 gives 0xFFFF.
  if (std::isnan(v) || v <= -2147483648.0 || v >= 2147483647.0) return 0;
  return static_cast<WORD>(static_cast<int32_t>(v));
}

}  // namespace

SafetyOutPort::SafetyOutPort(const dstr& name, Port& p, const RegWord& r, const char* const* bits, WORD o)
    : SystemPort(name, p, bits), reg(r), owned(o) {}

SafetyOutPort::~SafetyOutPort() = default;

// Records the reason on the device and returns false, so Write can refuse in a single statement.
bool SafetyOutPort::Refuse(const char* why) {
  ZelClampNote::RecordRefusal(this, why);
  return false;
}

bool SafetyOutPort::Write(int sig, double value, uint32_t time) {
  Requester const who = Requester::Current();
  // A request with session 0 passes this check; a request from any other session must be admitted.
  if (who.session != 0 && !who.admitted) return Refuse(kUntrusted);
  if (sig == kSigValue) {
    WORD const word = ToWord(value);
    // A new word that differs from the current one in any owned bit is refused; a word that
    // repeats the owned bits as they stand is accepted. For example, on OutPort1 with the enable
    // bit set, writing a word with that bit clear is refused.
    if (((word ^ GetAt(0, SysPortSize)) & owned) != 0) return Refuse(kSwEnableOwned);
    // One step that leaves the owned bits to their owner, also when it
    // changes them meanwhile.
    reg.Modify(static_cast<WORD>(~owned), static_cast<WORD>(word & ~owned));
    return true;
  }
  int const bit = sig - kBit0Signal;
  // A single-bit signal for an owned bit is refused. Every other signal, including those below 4
  // and bits that are not owned, goes to the base port.
  if (bit >= 0 && bit < SysPortSize && ((owned >> bit) & 1u) != 0) return Refuse(kSwEnableOwned);
  return SystemPort::Write(sig, value, time);
}

// ================================================================== hub

Safety::Safety(zelplat::RegWindow* w) : ZelDevice("Safety", true, 7, 2), win(w) {
  // Input port n reads FPGA word kSafInPortWord + n - 1, and output ports follow the same scheme
  // from kSafOutPortWord. All ports are made before the look-ups below, which find OutPort1 and
  // OutPort2 by name.
  for (int n = 1; n <= 9; ++n) MakePort("InPort", n, kSafInPortWord + static_cast<unsigned>(n - 1), false);
  for (int n = 1; n <= 4; ++n) MakePort("OutPort", n, kSafOutPortWord + static_cast<unsigned>(n - 1), true);
  // The SPI loop's safety nodes come with their loop; a missing one is
  // looked for again by the step.
  ZelDevice::FindOrCreate(dstr("Spi1/Horv1"));
  ZelDevice::FindOrCreate(dstr("Spi1/Gosk1"));
  // The watchdog and the battery test are only built here; OnWhole starts them.
  watchdog = std::make_unique<FwWatchdog>(win);
  errSup = std::make_unique<SafErrorSup>(win);
  swEnable = ZelDevice::Make<StovSwEnable>();
  // owned lists every device the hub made, in creation order, so that OnRetire can destroy them in
  // reverse.
  owned.push_back(swEnable);
  out1 = dynamic_cast<SystemPort*>(ZelDevice::FindExisting("Safety/OutPort1"));
  horvIn1 = ZelDevice::FindExisting("Spi1/Horv1/InPort1");
  owned.push_back(ZelDevice::Make<ChivStatus>(win));
  auto* out2 = dynamic_cast<SystemPort*>(ZelDevice::FindExisting("Safety/OutPort2"));
  battery = std::make_unique<BatteryTest>(out2, zelplat::ConfigDir());
}

SystemPort* Safety::MakePort(const char* prefix, int n, unsigned word, bool output) {
  const char* const* bits = output ? SafetyOutPortBits(n) : SafetyInPortBits(n);
  // A port whose bit 0 has no name is not shown.
  if (bits == nullptr || bits[0] == nullptr) return nullptr;
  std::string const name = std::string("Safety/") + prefix + std::to_string(n);
  SystemPort* dev = nullptr;
  if (output && n <= 2) {
    // The safety logic's outputs: written by the console and trusted
    // senders only; the software enable's bit is its own.
    RegWord const reg = FpgaWord(win, word);
    // OutPort2 gets no owned bits but still goes through the sender check of SafetyOutPort.
    WORD const ownedBits = n == 1 ? static_cast<WORD>(1u << kSwEnableBit) : 0;
    dev = ZelDevice::Make<SafetyOutPort>(dstr(name.c_str()), *HwDoRwPort::FindOrCreate(reg), reg, bits, ownedBits);
  } else if (output) {
    // Output ports use the shared port from FindOrCreate, which the hub does not delete. Input
    // ports are created with new and listed in inPorts so that OnRetire can delete them.
    dev = ZelDevice::Make<SystemPort>(dstr(name.c_str()), *HwDoRwPort::FindOrCreate(FpgaWord(win, word)), bits);
  } else {
    Port* port = new HwDiPort(FpgaWord(win, word), 0);
    // Every input port has a named bit 0, so none is skipped and inPorts[i] is port i + 1.
    inPorts.push_back(port);
    dev = ZelDevice::Make<SystemPort>(dstr(name.c_str()), *port, bits);
  }
  owned.push_back(dev);
  return dev;
}

Safety::~Safety() {
  // The periodic step is stopped before anything else goes away.
  SetPeriod(0);
  Unlist();
}

void Safety::OnWhole() {
  ZelDevice::OnWhole();
  // inPorts[i] is input port i + 1.
  SafCmd::Instance().SetPorts(inPorts[1], inPorts[2], inPorts[7], win);
  // The step is started last, after the watchdog and the battery test are running.
  watchdog->Start();
  battery->Start();
  SetPeriod(kPeriodMs);
}

void Safety::OnRetire() {
  // The step is stopped first so that CheckState cannot run on parts being torn down.
  SetPeriod(0);
  Unlist();
  watchdog->Cancel(0);
  battery->Cancel(0);
  // The command's ports are cleared before inPorts are deleted below.
  SafCmd::Instance().SetPorts(nullptr, nullptr, nullptr, nullptr);
  errSup.reset();
  // Devices go in reverse creation order, and before the input ports they read are deleted.
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) ZelDevice::Destroy(*it);
  owned.clear();
  for (Port* p : inPorts) delete p;
  inPorts.clear();
  ZelDevice::OnRetire();
}

const ZelDeviceTables& Safety::ClassTables() {
  using S = Safety;
  // Each of these four signals reads as 0.
  static constexpr ZelSignalSpec signals[] = {
      {4, "FPGA_OK", kUnitInteger, ZelAccess::Read, {ZelGetBy<S, [](const S&) { return 0.0; }>}},
      {5, "PARL_OK", kUnitInteger, ZelAccess::Read, {ZelGetBy<S, [](const S&) { return 0.0; }>}},
      {6, "HorvStatus", kUnitInteger, ZelAccess::Read, {ZelGetBy<S, [](const S&) { return 0.0; }>}},
      {7, "Gosk1Status", kUnitInteger, ZelAccess::Read, {ZelGetBy<S, [](const S&) { return 0.0; }>}},
  };
  // Only these numbers: nothing of the base's.
  static const ZelDeviceTables tables{signals, {}, nullptr};
  return tables;
}

// Runs every kPeriodMs once OnWhole has set the period.
void Safety::CheckState(int32_t) {
  bool pnl = false;
  bool motor = false;
  WORD tpu = 0;
  bool edge = false;
  if (horvIn1 == nullptr) {
    // The Horv node may come later than the hub: its edges count from the
    // step after it is found. Until then there are no edges, but the
    // reasons and the latched errors are still reported and acknowledged:
    // a board whose Horv node never answers must not hide its faults.
    horvIn1 = ZelDevice::FindExisting("Spi1/Horv1/InPort1");
  } else {
    double v = 0.0;
    WORD horv = 0;
    // A failed read, or a value outside 0..65535, leaves all Horv bits at 0.
    if (ZelDevice::ReadInput(horvIn1, kSigValue, &v) && v >= 0.0 && v < 65536.0) horv = static_cast<WORD>(v);
    pnl = ((horv >> kPnlMonBit) & 1u) != 0;
    tpu = static_cast<WORD>((horv >> kTpuEnaFirst) & 3u);
    motor = out1 != nullptr && out1->GetBit(kMotorOnBit) != 0;
    // An edge is a rise of PNL_MON or SW_MOTOR_ON, or the TPU enable field leaving 0: going from 0
    // to 2 is an edge, going from 1 to 3 is not.
    edge = (pnl && !prevPnlMon) || (motor && !prevMotorOn) || (tpu != 0 && prevTpuEna == 0);
  }
  // Software errors are reported before the firmware latches of the same pass, and ControlSwEnable
  // runs after both.
  swEnable->ReportSwDetectedError(edge);
  errSup->ReportFwDetectedError(edge);
  swEnable->ControlSwEnable();
  // While Horv is missing, the previous values are stored as cleared, so bits already set when it
  // is found count as edges on that step.
  prevPnlMon = pnl;
  prevMotorOn = motor;
  prevTpuEna = tpu;
}

// The parts that look the hub up by name come once it is registered.
namespace {
void AfterHub() {
  // The purge status is made only when InPort9 exists and reads NON_EX as 0; the connection below
  // is made in every case.
  auto* in9 = dynamic_cast<SystemPort*>(ZelDevice::FindExisting("Safety/InPort9"));
  if (in9 != nullptr && in9->GetBit(kNonExBit) == 0) MakePurgeStatus();
  MakeMcQalConnection();
}
}  // namespace

// ================================================================== manager

SafetyManager::SafetyManager(zelplat::RegWindow* w) : ZelFxDevManager(nullptr), win(w) {
  CtorFinalize("Safety", false);
}

SafetyManager::~SafetyManager() {
  ListRemove(this);
  // The pointer is swapped out in the same step as it is taken, so the hub is destroyed once and
  // Hub no longer returns it.
  if (Safety* h = hub.exchange(nullptr)) ZelDevice::Destroy(h);
}

Safety* SafetyManager::Hub() {
  // Fast path without the lock once the hub exists.
  if (Safety* h = hub.load(std::memory_order_acquire)) return h;
  std::lock_guard<Mutex> g(mx);
  if (Safety* h = hub.load(std::memory_order_acquire)) return h;
  // A look-up made while the hub is being built (same thread) finds only
  // what exists.
  if (building) return nullptr;
  building = true;
  Safety* h = ZelDevice::Make<Safety>(win);
  // The hub is published before AfterHub runs, so AfterHub's look-ups of the hub take the fast
  // path.
  hub.store(h, std::memory_order_release);
  AfterHub();
  building = false;
  return h;
}

bool SafetyManager::Allocate(unsigned, unsigned sub) {
  // Only sub-unit 0 exists.
  if (sub != 0) return false;
  return Hub() != nullptr;
}

ZelDevice* SafetyManager::Create(const dstr& name) {
  const char* n = name.c_str();
  // Case-insensitive prefix match. "Safety" alone gives the hub. "Safety/" plus a name builds the
  // hub, which makes its ports, and then looks that name up. Anything else, such as "SafetyX" or a
  // bare "Safety/", gives null.
  if (n == nullptr || strncasecmp(n, "Safety", 6) != 0) return nullptr;
  if (n[6] == '\0') return Hub();
  if (n[6] != '/' || n[7] == '\0') return nullptr;
  Hub();
  return ZelDevice::FindExisting(n);
}

void MakeSafetyManager() {
  // Made on the first call; later calls do nothing.
  static SafetyManager* const manager = new SafetyManager(StovFpgaInterface::Instance().GetStovFpgaMemMap());
  (void)manager;
}

// ================================================================== "saf"

namespace {

// Ring of the last kRing changes of the monitored bits. ringIndex is the next slot to write, which
// is also the oldest entry, and previous holds the last value recorded.
std::atomic<uint32_t> ringTs[SafCmd::kRing];
std::atomic<uint16_t> ringVal[SafCmd::kRing];
std::atomic<unsigned> ringIndex{0};
std::atomic<uint16_t> previous{0};

// Bit b of a monitored value is named kMonitored[b]. Monitored builds the value from InPort2 bits
// 6..9 as bits 0..3, InPort3 bits 13..14 as bits 4..5, and InPort8 bit 1 as bit 6.
constexpr const char* kMonitored[7] = {"CH1", "CH2", "ENABLE1", "ENABLE2_1", "DRV1TEST1", "DRV1TEST2", "MotorIsOn"};

// Joins the names of the set bits among 0..6 with '+': 0x05 gives "CH1+ENABLE1". Higher bits are
// ignored, and 0 gives an empty text.
std::string JoinBits(unsigned bits) {
  std::string s;
  for (unsigned b = 0; b < 7; ++b) {
    if (((bits >> b) & 1u) == 0) continue;
    if (!s.empty()) s += '+';
    s += kMonitored[b];
  }
  return s;
}

// Names of the 14 counter words read from kUcCounterWord onward, in word order.
constexpr const char* kCounters[14] = {"enc1_count",    "enc1_count_hi", "enc1_count_lo", "enc2_count",
                                       "enc2_count_hi", "enc2_count_lo", "enc1_timer",    "enc1_min_time",
                                       "enc1_max_time", "enc2_timer",    "enc2_min_time", "enc2_max_time",
                                       "enc2_ok_count", "enc2_nok_count"};

}  // namespace

SafCmd::SafCmd() : UserCmd("saf", "gd"), ZelInputDevice(dstr(""), true, 0, 0) {}

SafCmd& SafCmd::Instance() {
  // Built once, with monitoring switched on before any caller sees the command.
  static SafCmd* const cmd = [] {
    auto* c = ZelDevice::Make<SafCmd>();
    c->EnableMonitor(true);
    return c;
  }();
  return *cmd;
}

// Null ports stop the sampling; Monitored then keeps returning the last recorded value.
void SafCmd::SetPorts(Port* p2, Port* p3, Port* p8, zelplat::RegWindow* w) {
  in2.store(p2, std::memory_order_release);
  in3.store(p3, std::memory_order_release);
  in8.store(p8, std::memory_order_release);
  win.store(w, std::memory_order_release);
}

WORD SafCmd::Monitored() const {
  Port* p2 = in2.load(std::memory_order_acquire);
  Port* p3 = in3.load(std::memory_order_acquire);
  Port* p8 = in8.load(std::memory_order_acquire);
  // Without all three ports the last recorded value is returned, so MonitorState records nothing.
  if (p2 == nullptr || p3 == nullptr || p8 == nullptr) return previous.load(std::memory_order_relaxed);
  return static_cast<WORD>(p2->GetAt(6, 4) | (p3->GetAt(13, 2) << 4) | (p8->GetBit(1) << 6));
}

void SafCmd::MonitorState() {
  WORD const value = Monitored();
  uint16_t const prev = previous.load(std::memory_order_relaxed);
  if (value == prev) return;
  if (Logging()) {
    // Only the seven monitored bits are compared: prev 0x01 and value 0x03 give rose 0x02, logged
    // as [CH2] -> ON.
    unsigned const rose = value & ~prev & 0x7Fu;
    unsigned const fell = prev & ~value & 0x7Fu;
    if (rose != 0) Log::Msg(Log::Debug, "glitch monitor", "[%s] -> ON", JoinBits(rose).c_str());
    if (fell != 0) Log::Msg(Log::Debug, "glitch monitor", "[%s] -> OFF", JoinBits(fell).c_str());
  }
  // Time and value go into the oldest slot, and the index then moves on modulo kRing, so the
  // oldest change is overwritten.
  unsigned const i = ringIndex.load(std::memory_order_relaxed);
  ringTs[i].store(linuxHlpClockMs(), std::memory_order_relaxed);
  ringVal[i].store(value, std::memory_order_relaxed);
  ringIndex.store((i + 1) % kRing, std::memory_order_release);
  previous.store(value, std::memory_order_relaxed);
}

SafCmd::Entry SafCmd::RingEntry(unsigned i) {
  // The index is reduced modulo kRing, so callers may pass start + k past the end of the ring.
  return Entry{ringTs[i % kRing].load(std::memory_order_relaxed), ringVal[i % kRing].load(std::memory_order_relaxed)};
}
unsigned SafCmd::RingIndex() { return ringIndex.load(std::memory_order_acquire); }
void SafCmd::ResetRing() {
  for (unsigned i = 0; i < kRing; ++i) {
    ringTs[i].store(0, std::memory_order_relaxed);
    ringVal[i].store(0, std::memory_order_relaxed);
  }
  ringIndex.store(0, std::memory_order_release);
  // previous returns to 0 as well, so the next non-zero value is recorded as a change.
  previous.store(0, std::memory_order_release);
}

void SafCmd::PrintHistory(FILE* out) const {
  // Starts at the write index, which is the oldest slot, and walks the ring to the newest entry.
  // Slots never written print with time 0.
  unsigned const start = RingIndex();
  uint32_t prevTs = 0;
  unsigned prevVal = 0;
  uint32_t lastTs = 0;
  for (unsigned k = 0; k < kRing; ++k) {
    Entry const e = RingEntry(start + k);
    // The first entry is measured from 0. A gap over 40000 ms starts a new block and shows as +0
    // ms.
    int32_t diff = static_cast<int32_t>(e.ts - prevTs);
    if (diff > 40000) {
      fputc('\n', out);
      diff = 0;
    }
    fprintf(out, "\nts %ld : val %d : ", static_cast<long>(e.ts), static_cast<int>(e.value));
    // Gaps over 100 ms print as seconds, so 2500 ms shows as (+2.5 s); smaller gaps print in ms.
    if (diff > 100)
      fprintf(out, "(+%.1f s)", diff / 1000.0);
    else
      fprintf(out, "(+%ld ms)", static_cast<long>(diff));
    unsigned const rose = e.value & ~prevVal & 0x7Fu;
    unsigned const fell = prevVal & ~e.value & 0x7Fu;
    if (rose != 0) fprintf(out, " : [%s]=>ON", JoinBits(rose).c_str());
    if (fell != 0) fprintf(out, " : [%s]=>OFF", JoinBits(fell).c_str());
    prevTs = e.ts;
    prevVal = e.value;
    lastTs = e.ts;
  }
  // The last entry's time as wall-clock time: now less its age.
  timespec ts{};
  zelplat::OsClockGet(&ts);
  // The age is taken in whole seconds with unsigned 32-bit arithmetic, so a wrapped millisecond
  // clock still gives the right age. For clock 100000 and lastTs 95500, it subtracts 4 s.
  time_t const when = ts.tv_sec - static_cast<time_t>(static_cast<uint32_t>(linuxHlpClockMs() - lastTs) / 1000u);
  tm local{};
  localtime_r(&when, &local);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  fprintf(out, "\n\nts %ld = %s\n", static_cast<long>(lastTs), text);
  fprintf(out, "signals monitored : [%s]\n", JoinBits(0x7F).c_str());
}

void SafCmd::PrintDump(FILE* out) const {
  zelplat::RegWindow* w = win.load(std::memory_order_acquire);
  fprintf(out, "*** diagnostics from \xB5" "c ***\n");
  // The count spans two words, high word first: 1 and 2 give 65538 seconds.
  unsigned long const secs = (static_cast<unsigned long>(ReadFpgaWord(w, kMotorOnSecsWord)) << 16) |
                             ReadFpgaWord(w, kMotorOnSecsWord + 1);
  fprintf(out, "%-16s : %lu\n", "motor_on_secs", secs);
  for (unsigned i = 0; i < 14; ++i) {
    fprintf(out, "%-16s : %-6d", kCounters[i], static_cast<int>(ReadFpgaWord(w, kUcCounterWord + i)));
    // Three counters per line; the last line holds two and ends with the newline below.
    if (i % 3 == 2) fputc('\n', out);
  }
  fputc('\n', out);
}

int SafCmd::Execute(TokenList& words, FILE*, FILE* out) {
  const char* sub = words.Word(1);
  // Only "saf gd" is accepted; a missing or different second word fails without printing usage.
  if (sub == nullptr || strcasecmp(sub, "gd") != 0) return CMD_ILLEGAL_PARAM;
  const char* what = words.Word(2);
  if (what == nullptr) {
    PrintHistory(out);
  } else if (strcasecmp(what, "dump") == 0) {
    PrintDump(out);
  } else if (strcasecmp(what, "log") == 0) {
    // Each "log" flips the flag and prints its new state.
    bool const on = !logging.load(std::memory_order_acquire);
    logging.store(on, std::memory_order_release);
    fprintf(out, "logging is now : %s\n", on ? "ON" : "OFF");
  } else {
    // Any other third word prints usage and fails.
    PrintUsage(out);
    return CMD_ILLEGAL_PARAM;
  }
  return CMD_OK;
}

}  // namespace stov
