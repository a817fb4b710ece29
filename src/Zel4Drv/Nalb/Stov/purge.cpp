// Purge supervision: the device "PurgeStatus", its error step and the
// distribution of the configuration-load deadline.
#include "Zel4Drv/Nalb/Stov/purge.h"

#include <mutex>

#include "DEVNET/asc.h"
#include "DEVNET/connection.h"
#include "DEVNET/devicenet.h"
#include "DEVNET/dncodes.h"
#include "DEVNET/expclient.h"
#include "DEVNET/nodecmd.h"
#include "DEVNET/ucmm.h"
#include "OS/elog.h"
#include "OS/linuxhlp.h"
#include "OS/log.h"
#include "Zel4/Dev/zelcodes.h"
#include "Zel4Drv/Bsp/bsp.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Nalb/Stov/stovparts.h"
#include "lib/core/cfg/cfgdomain.h"

namespace stov {
namespace {

constexpr char const* kSource = "PurgeStatus";
constexpr int kElogModule = 3;
// MAC ids run 0..63, one per bit of the 64-bit present mask, so the loops below stop at this bound
// inclusive.
constexpr int kMaxMac = 63;
// The product codes of this system's boards.
constexpr uint16_t kBoardCodes[] = {12, 13};
// The wait for the explicit connection's open request; each silent node can cost the distribution
// thread this long.
constexpr uint16_t kIdentityTimeoutMs = 2500;

// The purge error bits of word 630, handled in this order: the error code,
// the event and its arguments ("ii" system, 1 or "i" 1).
struct PurgeError {
  // Stored as the ErrorCode signal; when several bits are set in one step, the highest bit's code
  // is what stays.
  int32_t code;
  int event;
  int system;   // 1 or 2: "ii" system, 1; 0: "i" 1
};
// Indexed by bit number of word 630, so only bits 0-12 are ever looked at; bits 13-15 are never
// posted or acknowledged.
constexpr PurgeError kErrors[] = {
    {37075, 7075, 1}, {37074, 7074, 1}, {37077, 7077, 1}, {37076, 7076, 1},   // bits 0-3 Sys1
    {37075, 7075, 2}, {37074, 7074, 2}, {37077, 7077, 2}, {37076, 7076, 2},   // bits 4-7 Sys2
    {37078, 7078, 0},                                                         // 8 PurgeNotOK
    {37080, 7080, 0},                                                         // 9 PurgeCfgError
    {37081, 7081, 0},                                                         // 10 PurgeDiv
    {37082, 7082, 0},                                                         // 11 PurgeOutError
    {37083, 7083, 0},                                                         // 12 PurgeShutDown
};
// Bits of the second system, looked at only with two sensors.
constexpr uint16_t kSecondSystem = 0x00F0;

// The configured purge time: exactly one of bits 10-14 of word 80.
struct PurgeTime {
  uint16_t bit;
  int seconds;
};
// Looked up by an exact one-hot match, not by order: masked bits 0x0800 match only bit 11 and give
// 180 s.
constexpr PurgeTime kPurgeTimes[] = {{10, 10}, {11, 180}, {12, 300}, {13, 60}, {14, 480}};
// Bits 10 to 14 of word 80, the five purge-time choices of kPurgeTimes.
constexpr uint16_t kPurgeTimeBits = 0x7C00;

// Set once start-up has asked for the supervision: a device made later (the
// hub made on the first look-up of its name) starts supervised.
std::atomic<bool> supervised{false};

// True when a is later than b (32-bit ms, wrap-safe).
bool Later(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// The program's PurgeNet: node search, identity query and shell commands over the board's
// DeviceNet ports.
class DeviceNetNet final : public PurgeNet {
 public:
  // The port's DeviceNet object is looked up only while the tree lock is held; Who(0, nullptr) is
  // called after it is released and its result becomes the mask.
  bool Present(int port, uint64_t* mask) override {
    DEVICE_NET_O* dn = nullptr;
    {
      std::lock_guard<Mutex> tree(PTRLST::TreeLock());
      if (PTRLST::find(1, static_cast<uint16_t>(port)) != nullptr)
        dn = dynamic_cast<DEVICE_NET_O*>(ASC::instance(static_cast<uint16_t>(port), dn::kDeviceNetClass, 1));
    }
    if (dn == nullptr) return false;
    *mask = dn->Who(0, nullptr);
    return true;
  }

  // Opens an explicit connection to the node and reads attribute 3 of identity instance 1; every
  // failure gives 0, which matches no board code.
  uint16_t ProductCode(int port, int mac) override {
    if (CONNECTION_C::Of(static_cast<uint16_t>(port)) == nullptr) return 0;
    EXP_CONNECTION_CLIENT client(static_cast<uint16_t>(port));
    static MsgGroup const groups(3, 2, 1, 0);
    if (client.open_request(static_cast<uint8_t>(mac), groups, {}, kIdentityTimeoutMs) != 0) return 0;
    uint8_t const attribute = 3;
    uint8_t reply[2] = {0, 0};
    uint16_t length = sizeof reply;
    uint8_t general = 0, additional = 0;
    uint16_t code = 0;
    // The code is taken only from a reply of exactly two bytes, low byte first: reply {12, 0}
    // gives 12.
    if (client.transmit_exp(dn::kGetAttributeSingle, dn::kIdentityClass, 1, &attribute, 1, reply, &length, &general,
                            &additional) == 0 &&
        length == 2)
      code = static_cast<uint16_t>(reply[0] | (reply[1] << 8));
    Log::Msg(Log::Debug, kSource, "GetBoardId reply = %u", static_cast<unsigned>(code));
    // Reached whenever the open succeeded, so the connection is closed after a failed transmit
    // too.
    client.Close(&general, &additional);
    return code;
  }

  // -1 when the BSP has no MAC-id hook, so no present node is skipped as this board's own.
  int OwnMac() override { return bsp.devnet_macid != nullptr ? bsp.devnet_macid() : -1; }

  int RemoteCommand(int port, int mac, const char* line, FILE* out) override {
    return NodeCmd::Do(port, mac, line, out, nullptr);
  }
};

}  // namespace

PurgeNet& DeviceNetPurgeNet() {
  static DeviceNetNet net;
  return net;
}

// ------------------------------------------------------------ distribution thread

class PurgeStatus::Distributor final : public Task {
 public:
  // ReleaseStart lets Main run at once; it then sleeps on work until the first pass is handed to
  // it.
  explicit Distributor(PurgeStatus& owner) : Task("PurgeDist", 10, 64 * 1024), owner(owner) { ReleaseStart(); }
  // stop is set before the signal so Main returns instead of starting a pass; WaitFinished waits
  // for any pass in progress before the members go away.
  ~Distributor() override {
    stop.store(true);
    work.Signal();
    WaitFinished();
  }
  // work counts to at most 1, so several signals before one Wait still give a single pass.
  void Start() { work.Signal(); }
  void Main() override {
    for (;;) {
      work.Wait();
      if (stop.load()) return;
      // pending is read only after busy was set and the semaphore signalled, so the job does not
      // write it during the pass.
      owner.Distribute(owner.pending);
      // Cleared only after the pass, which lets the next SetCfgTimeout hand over a new one.
      owner.busy.store(false);
    }
  }

 private:
  PurgeStatus& owner;
  Semaphore work{0, 1};
  std::atomic<bool> stop{false};
};

// ------------------------------------------------------------ device

PurgeStatus::PurgeStatus(FpgaArea area, PurgeNet& n)
    : ZelDevice("PurgeStatus", true, 16, 0), AlarmJob(AlarmJobPriLo, "PurgeStatus"), fpga(area), net(n) {}

// The alarm is cancelled first so no step can reach the distributor while it is being deleted.
PurgeStatus::~PurgeStatus() {
  Cancel(0);
  delete distributor;
}

void PurgeStatus::OnWhole() {
  ZelDevice::OnWhole();
  // Made before the first Set, so the first step that runs a pass already has a thread to hand it
  // to.
  distributor = new Distributor(*this);
  // A device made after SuperviseCfgTimeout starts with a pass at its first step; otherwise the
  // countdown stays off.
  if (supervised.load()) countdown.store(0);
  Set(linuxHlpClockMs() + kStepMs);
}

void PurgeStatus::OnRetire() {
  // After cancelling, the pointer is nulled so SetCfgTimeout hands no pass and the destructor's
  // delete does nothing.
  Cancel(0);
  delete distributor;
  distributor = nullptr;
  ZelDevice::OnRetire();
}

// A failed read leaves the word 0.
uint16_t PurgeStatus::Word(unsigned n) const {
  uint16_t v = 0;
  fpga.Read16(n, &v);
  return v;
}

// Non-Ex gives 5; otherwise the lowest set bit of word 82, e.g. 0x0004 gives 2; no bit set also
// gives 5.
int PurgeStatus::PurgeState() const {
  if (InBit(kNonEx)) return 5;
  uint16_t const state = Word(kStateWord);
  for (int b = 0; b < 5; ++b)
    if ((state >> b) & 1u) return b;
  return 5;
}

// 0 when no purge-time bit or more than one is set.
int PurgeStatus::CfgTime() const {
  uint16_t const bits = Word(kInPort9) & kPurgeTimeBits;
  for (const PurgeTime& t : kPurgeTimes)
    if (bits == (1u << t.bit)) return t.seconds;
  return 0;
}

const ZelDeviceTables& PurgeStatus::ClassTables() {
  using P = PurgeStatus;
  static constexpr ZelSignalSpec signals[] = {
      {3, "PURGED_OK", kUnitBoolean, ZelAccess::Read, {ZelGetBy<P, [](const P& p) { return p.InBit(kPurgedOk); }>}},
      {4, "PurgeState", kUnitInteger, ZelAccess::Read, {ZelGetBy<P, [](const P& p) { return p.PurgeState(); }>}},
      {5, "ErrorCode", kUnitInteger, ZelAccess::Read, {ZelGetBy<P, [](const P& p) { return p.ErrorCode(); }>}},
      {6, "CfgTime", kUnitInteger, ZelAccess::Read, {ZelGetBy<P, [](const P& p) { return p.CfgTime(); }>}},
      {7, "PurgeTimer", kUnitInteger, ZelAccess::Read, {ZelGetBy<P, [](const P& p) { return p.Word(kTimerWord); }>}},
      {8, "DUAL_SENSOR", kUnitBoolean, ZelAccess::Read, {ZelGetBy<P, [](const P& p) { return p.InBit(kDualSensor); }>}},
      {9, "Purge_sensor1_ok", kUnitBoolean, ZelAccess::Read, {ZelGetBy<P, [](const P& p) { return p.InBit(6); }>}},
      {10, "Purge_sensor2_ok", kUnitBoolean, ZelAccess::Read, {ZelGetBy<P, [](const P& p) { return p.InBit(7); }>}},
      {11, "1P1MAX", kUnitOnOff, ZelAccess::Read, {ZelGetBy<P, [](const P& p) { return p.InBit(2); }>}},
      {12, "1P2MIN", kUnitOnOff, ZelAccess::Read, {ZelGetBy<P, [](const P& p) { return p.InBit(3); }>}},
      {13, "1P3FLOW", kUnitOnOff, ZelAccess::Read, {ZelGetBy<P, [](const P& p) { return p.InBit(0); }>}},
      {14, "2P1MAX", kUnitOnOff, ZelAccess::Read, {ZelGetBy<P, [](const P& p) { return p.InBit(4); }>}},
      {15, "2P2MIN", kUnitOnOff, ZelAccess::Read, {ZelGetBy<P, [](const P& p) { return p.InBit(5); }>}},
      {16, "2P3FLOW", kUnitOnOff, ZelAccess::Read, {ZelGetBy<P, [](const P& p) { return p.InBit(1); }>}},
  };
  // Signals this table does not name are looked up in ZelDevice's tables.
  static const ZelDeviceTables tables{signals, {}, &ZelDevice::ClassTables()};
  return tables;
}

bool PurgeStatus::Read(int sig, double* value) const {
  if (sig < 3 || sig > 16) return false;
  return ZelDevice::Read(sig, value);
}

int PurgeStatus::SignalUnit(int sig) const {
  // Signals 0-2 and 11 upward all report on/off here; only 3-10 take the table's unit.
  if (sig < 3 || sig > 10) return kUnitOnOff;
  return ZelDevice::SignalUnit(sig);
}

void PurgeStatus::ErrorStep() {
  uint16_t errors = Word(kErrorWord);
  // Without the second sensor its bits stay as they are, unacknowledged.
  if (!InBit(kDualSensor)) errors &= static_cast<uint16_t>(~kSecondSystem);
  // Each set bit posts its own event and is acknowledged on its own: errors 0x0101 posts 7075 for
  // system 1, then 7078, writes 0x0001 and 0x0100 to 631 and leaves ErrorCode 37078.
  for (unsigned bit = 0; bit < sizeof kErrors / sizeof kErrors[0]; ++bit) {
    if (((errors >> bit) & 1u) == 0) continue;
    const PurgeError& e = kErrors[bit];
    errorCode.store(e.code);
    if (e.system != 0)
      Elog::Error(kElogModule, e.event, "ii", e.system, 1);
    else
      Elog::Error(kElogModule, e.event, "i", 1);
    fpga.Write16(kAckWord, static_cast<uint16_t>(1u << bit));
  }
}

// A countdown of -1 (off) does nothing, 0 runs a pass, above 0 counts down one step.
void PurgeStatus::StartJob() {
  ErrorStep();
  int32_t c = countdown.load();
  if (c == 0)
    SetCfgTimeout();
  else if (c > 0)
    // Start-up may have set the countdown to 0 meanwhile: only a count
    // that is still c is decremented.
    countdown.compare_exchange_strong(c, c - 1);
  // Re-armed from now, so the time the step itself took is added to each period.
  Set(linuxHlpClockMs() + kStepMs);
}

void PurgeStatus::SuperviseCfgTimeout() {
  // The flag is set before the existing device is looked up, so a device made in between still
  // starts supervised in OnWhole.
  supervised.store(true);
  if (auto* p = dynamic_cast<PurgeStatus*>(ZelDevice::FindExisting("PurgeStatus"))) p->countdown.store(0);
}

void PurgeStatus::ForgetSupervision() { supervised.store(false); }

void PurgeStatus::SetCfgTimeout() {
  // The boards are still being told of the last pass.
  if (busy.load()) return;
  // Once the booth is purged the countdown goes off and never returns to 0 unless supervision is
  // started again.
  if (InBit(kPurgedOk)) {
    countdown.store(kCountdownOff);
    return;
  }
  Pass pass;
  // Purge seconds still to go plus 120: a timer of 60 gives a 180 s deadline.
  pass.seconds = Word(kTimerWord) + kExtraSeconds;
  uint32_t const now = linuxHlpClockMs();
  uint32_t const until = now + pass.seconds * 1000u;
  // Moved only when the new deadline less 30 s is later than the current one: with 180 s, a
  // current deadline 100 s away is moved (150 > 100), one 170 s away is not.
  if (Later(until - kSlackMs, CfgDomain::GetTimeout())) {
    CfgDomain::SetTimeout(until);
    Log::Msg(Log::Debug, kSource, "Set cfg timeout %i on STOV", static_cast<int>(pass.seconds));
    pass.deadlineMoved = true;
  }
  // Without a thread (not yet whole or retired) no pass is handed, but the countdown is still
  // reset.
  if (distributor != nullptr) {
    pending = pass;
    busy.store(true);
    distributor->Start();
  }
  // 40 steps of 500 ms: the next pass comes 20 s later.
  countdown.store(kPassSteps);
}

uint64_t PurgeStatus::ZelBoards(int port) {
  uint64_t present = 0;
  if (!net.Present(port, &present)) return 0;
  int const own = net.OwnMac();
  uint64_t mask = 0;
  for (int mac = 0; mac <= kMaxMac; ++mac) {
    // Absent nodes and this board are never asked, saving an identity timeout each.
    if (((present >> mac) & 1u) == 0 || mac == own) continue;
    uint16_t const code = net.ProductCode(port, mac);
    for (uint16_t c : kBoardCodes)
      if (code == c) mask |= uint64_t{1} << mac;
  }
  Log::Msg(Log::Debug, kSource, "Zel boards found on devnet %i: %x", port, static_cast<unsigned>(mask));
  return mask;
}

// A port is skipped when the deadline stayed and its board set is as last saved, so boards only
// get the command when something changed.
void PurgeStatus::Distribute(const Pass& pass) {
  for (int port = 1; port <= kPorts; ++port) {
    uint64_t const mask = ZelBoards(port);
    if (!pass.deadlineMoved && mask == savedMask[port - 1].load()) continue;
    char line[32];
    // For a 180 s pass the line is "!cfg timeout 180\n".
    snprintf(line, sizeof line, "!cfg timeout %i\n", static_cast<int>(pass.seconds));
    for (int mac = 0; mac <= kMaxMac; ++mac) {
      if (((mask >> mac) & 1u) == 0) continue;
      // The node's answer is discarded; only RemoteCommand's result is logged.
      FILE* out = fopen("/dev/null", "w+b");
      if (out == nullptr) {
        Log::Msg(Log::Error, kSource, "rsp-file create failed");
        continue;
      }
      if (net.RemoteCommand(port, mac, line, out) == 0)
        Log::Msg(Log::Debug, kSource, "Set cfg timeout %i on node %i", static_cast<int>(pass.seconds), mac);
      else
        Log::Msg(Log::Error, kSource, "Set cfg timeout %i failed on node %i", static_cast<int>(pass.seconds), mac);
      fclose(out);
    }
    // Saved whether or not the commands succeeded.
    savedMask[port - 1].store(mask);
  }
}

uint64_t PurgeStatus::SavedMask(int port) const {
  // Ports outside 1..2 give 0.
  return port >= 1 && port <= kPorts ? savedMask[port - 1].load() : 0;
}

void MakePurgeStatus() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The device reads the Stov FPGA window from byte offset 0 and searches over DeviceNet;
    // call_once keeps it to one device per process.
    ZelDevice::Make<PurgeStatus>(FpgaArea{StovFpgaInterface::Instance().GetStovFpgaMemMap(), 0},
                                 DeviceNetPurgeNet());
  });
}

}  // namespace stov
