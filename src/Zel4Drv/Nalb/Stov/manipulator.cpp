// The manipulators "Man1".."Man8" and their manager "Man".
#include "Zel4Drv/Nalb/Stov/manipulator.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "OS/elog.h"
#include "Zel4/Dev/zelcodes.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Nalb/Stov/stovparts.h"
#include "Zel4Drv/Nalb/Stov/swerror.h"

namespace stov {
namespace {

// Signal numbers: 2 is the read-only connection state, 3 the summary brake and 4 to 11 the eight
// single brakes, so 11 is also the device's last signal.
constexpr int kSigConnect = 2;
constexpr int kSigBrake = 3;
constexpr int kSigFirstBrake = 4;
constexpr int kSigLastBrake = 11;
constexpr char const* kManagerName = "Man";

// ManCfg bits that choose the agent path.
constexpr uint16_t kCfgOwnNet = 0x1000;
// Used only when kCfgOwnNet is clear; the agent then sits under "Can2/".
constexpr uint16_t kCfgCan2 = 0x2000;
// Picks board number 6 instead of 5 in the agent path; it matters only when kCfgOwnNet or kCfgCan2
// is set.
constexpr uint16_t kCfgSecondBoard = 0x8000;

// The faults of an enable chain by chain type, checked in this order: the
// bit (a mask of the chain value), whether that bit reads inverted, whether
// it is checked only on a forced report, and the event (0: 252 + index,
// posted without argument).
struct ChainCheck {
  // Chain type the entry applies to, matched against chainType.
  int type;
  uint16_t bit;
  // Inverted entries flip the bit before CheckFault, so for them a clear bit is the good state and
  // a set bit is the fault.
  bool inverted;
  bool forcedOnly;
  int event;
};
// Example: type 2, value 0x00F4 passes bits 4, 16, 32, 64 and 128 and has bit 8 clear, which is
// good for the inverted entry; the 2 entry is skipped unless forced, so nothing is reported.
constexpr ChainCheck kChainChecks[] = {
    {1, 2, false, true, 561},  {1, 4, false, false, 559}, {1, 8, true, false, 0},     {1, 16, false, false, 560},
    {2, 2, false, true, 561},  {2, 4, false, false, 566}, {2, 8, true, false, 0},     {2, 16, false, false, 565},
    {2, 32, false, false, 567}, {2, 64, false, false, 568}, {2, 128, false, false, 569},
    {4, 2, false, true, 561},  {4, 4, true, false, 0},    {4, 8, false, false, 592},  {4, 16, false, false, 593},
    {4, 32, false, false, 568}, {4, 64, false, false, 569},
};

// The chain type from the chain device's last signal number (0: unknown).
struct ChainKind {
  int lastSignal;
  // 0 matches no entry of kChainChecks, so a chain of unknown type is read but never checked.
  int type;
};
// A chain device whose last signal is 11 is type 2; a last signal matching none leaves chainType
// unchanged.
constexpr ChainKind kChainKinds[] = {{8, 1}, {11, 2}, {10, 4}};

constexpr char const* kBrakeNames[] = {"Brake1", "Brake2", "Brake3", "Brake4",
                                       "Brake5", "Brake6", "Brake7", "Brake8"};

// The manipulators that keep the software enable off (bit = index), and the
// lock that makes a change of this mask and of reason 16 one step: a
// manipulator that is reachable clears the reason only while no other one
// holds it. Taken by the supervision task and the protocol's writers only.
uint16_t faultyMask = 0;
// A function-local static, so the mutex exists at its first use whatever the order of static
// initialisation.
Mutex& FaultLock() {
  static Mutex mx;
  return mx;
}

// The reason is set from the whole mask under the lock. Example: with mask 0x0004 (manipulator 2),
// manipulator 0 clearing leaves 0x0004 and the reason stays set; only clearing bit 2 drops it.
void MarkFaulty(unsigned index, bool faulty) {
  std::lock_guard<Mutex> g(FaultLock());
  uint16_t const bit = static_cast<uint16_t>(1u << index);
  faultyMask = static_cast<uint16_t>(faulty ? (faultyMask | bit) : (faultyMask & ~bit));
  SetSwEnableError(kSwManipulator, faultyMask != 0);
}

// Signal 3 of dev as a 16-bit word; false when it does not read.
bool ReadWord(const ZelDevice* dev, uint16_t* word) {
  double v = 0.0;
  // The negated range test below also rejects NaN, since every comparison with NaN is false.
  if (dev == nullptr || !ZelDevice::ReadInput(dev, kSigValue, &v)) return false;
  // A remote value is a peer's: one that is no 16-bit word does not read.
  if (!(v >= 0.0 && v <= 65535.0)) return false;
  *word = static_cast<uint16_t>(v);
  // The cast truncates, so 12.9 reads as 12.
  return true;
}

}  // namespace

// ------------------------------------------------------------ Manipulator

Manipulator::Manipulator(const char* name, unsigned idx, FpgaArea area)
    : ZelDevice(name, true, kSigLastBrake, kParManCfg), index(idx), fpga(area) {
  // Either may be null here; EdgeFlag looks them up again with FindExisting until found.
  outPort1 = ZelDevice::FindOrCreate("Safety/OutPort1");
  horvIn1 = ZelDevice::FindOrCreate("Spi1/Horv1/InPort1");
}

Manipulator::~Manipulator() { Unlist(); }

// Clears every manipulator's bit, not only this one's; the software enable reason is not touched
// here.
void Manipulator::ForgetFaults() {
  std::lock_guard<Mutex> g(FaultLock());
  faultyMask = 0;
}

void Manipulator::OnWhole() {
  ZelDevice::OnWhole();
  // The period is set only after the base has made the device whole.
  SetPeriod(kPeriodMs);
}

void Manipulator::OnRetire() {
  // Reverse of OnWhole: the period is stopped before the device leaves the list and before the
  // base retires it.
  SetPeriod(0);
  Unlist();
  ZelDevice::OnRetire();
}

namespace {

// Signal S of a manipulator's brakes, read and written through its brake
// device.
template <int S>
constexpr ZelSignalIo kBrakeIo = {ZelGetBy<Manipulator, [](const Manipulator& m, double* v) { return m.ReadBrake(S, v); }>,
                                  ZelWriteBy<Manipulator, [](Manipulator& m, double v, uint32_t t) {
                                    return m.WriteBrake(S, v, t);
                                  }>};

}  // namespace

const ZelDeviceTables& Manipulator::ClassTables() {
  using M = Manipulator;
  // Signals 3 to 11 share kBrakeIo, whose template argument passes the signal number to ReadBrake
  // and WriteBrake.
  static constexpr ZelSignalSpec signals[] = {
      {kSigConnect, "Connect", kUnitBoolean, ZelAccess::Read,
       {ZelGetBy<M, [](const M& m) { return m.brakeOk.load() && m.chainOk.load(); }>}},
      {kSigBrake, "BRAKE", kUnitOnOff, ZelAccess::ReadWrite, kBrakeIo<kSigBrake>},
      {4, "Brake1", kUnitOnOff, ZelAccess::ReadWrite, kBrakeIo<4>},
      {5, "Brake2", kUnitOnOff, ZelAccess::ReadWrite, kBrakeIo<5>},
      {6, "Brake3", kUnitOnOff, ZelAccess::ReadWrite, kBrakeIo<6>},
      {7, "Brake4", kUnitOnOff, ZelAccess::ReadWrite, kBrakeIo<7>},
      {8, "Brake5", kUnitOnOff, ZelAccess::ReadWrite, kBrakeIo<8>},
      {9, "Brake6", kUnitOnOff, ZelAccess::ReadWrite, kBrakeIo<9>},
      {10, "Brake7", kUnitOnOff, ZelAccess::ReadWrite, kBrakeIo<10>},
      {11, "Brake8", kUnitOnOff, ZelAccess::ReadWrite, kBrakeIo<11>},
  };
  // Default 9, range 1 to 65535; the setter truncates through uint32_t, so 300.7 stores 300.
  static constexpr ZelParamSpec params[] = {
      {kParManCfg, "ManCfg", kUnitHexWord, 9.0, 1.0, 65535.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelGetBy<M, [](const M& m) { return m.ManCfg(); }>,
        ZelSetBy<M, [](M& m, double v) { m.manCfg.store(static_cast<uint16_t>(static_cast<uint32_t>(v))); }>},
       nullptr, true},
  };
  // Lookups the tables here don't answer fall back to ZelDevice's own.
  static const ZelDeviceTables tables{signals, params, &ZelDevice::ClassTables()};
  return tables;
}

const char* Manipulator::SignalName(int sig) const {
  // The manipulator's signals have empty names while it is not in use.
  if (sig >= kSigConnect && sig <= kSigLastBrake && !InUse()) return "";
  return ZelDevice::SignalName(sig);
}

// Only the manipulator's own signals, and only while it is in use.
bool Manipulator::Read(int sig, double* value) const {
  if (!InUse() || sig < kSigConnect || sig > kSigLastBrake) return false;
  return ZelDevice::Read(sig, value);
}

bool Manipulator::Write(int sig, double value, uint32_t time) {
  // Signal 2 is rejected here, so it is read-only.
  if (sig < kSigBrake || sig > kSigLastBrake) return false;
  return ZelDevice::Write(sig, value, time);
}

bool Manipulator::ReadBrake(int sig, double* value) const {
  int const last = brakeLast.load();
  uint16_t const bits = brakeValue.load();
  if (sig == kSigBrake) {
    // BRAKE is the bit of the brake device's last signal: with last 8 it is bit 4; it reads 0
    // while the brake word does not read.
    PutValue(value, brakeOk.load() ? static_cast<double>((bits >> ((last - kSigFirstBrake) & 15)) & 1u) : 0.0);
    return true;
  }
  // Only signals below the brake device's last one exist: with last 8, Brake1 to Brake4 (4 to 7)
  // read and Brake5 up do not.
  if (sig >= last) return false;
  PutValue(value, static_cast<double>((bits >> (sig - kSigFirstBrake)) & 1u));
  return true;
}

bool Manipulator::WriteBrake(int sig, double value, uint32_t time) {
  ZelDevice* b = brake.load();
  if (!InUse() || b == nullptr) return false;
  int const last = brakeLast.load();
  // BRAKE writes the brake device's last signal; a single brake writes its own number.
  int target = 0;
  if (sig == kSigBrake)
    target = last;
  else if (sig < last)
    target = sig;
  else
    return false;
  // A failed write marks the manipulator faulty at once; the next CheckState recomputes the mark.
  if (!b->Write(target, value, time)) {
    MarkFaulty(index, true);
    return false;
  }
  // The local copy is updated so reads show the write before CheckState reloads the word.
  uint16_t const bit = static_cast<uint16_t>(1u << ((target - kSigFirstBrake) & 15));
  if (value != 0.0)
    brakeValue.fetch_or(bit);
  else
    brakeValue.fetch_and(static_cast<uint16_t>(~bit));
  return true;
}

dstr Manipulator::MakeAgentPath() const {
  uint16_t const cfg = ManCfg();
  char path[24];
  // Example: cfg 0x3000 has kCfgOwnNet set, so "Mac5/" wins over Can2.
  int const board = (cfg & kCfgSecondBoard) != 0 ? 6 : 5;
  // With neither path bit (as with the default 9), the index decides: 0 and 1 give "Mac5/" and
  // "Mac6/", 3 gives "Can2/Mac6/", 7 gives "Can2/Mac10/", which fits the 24 bytes.
  if ((cfg & kCfgOwnNet) != 0)
    snprintf(path, sizeof path, "Mac%d/", board);
  else if ((cfg & kCfgCan2) != 0)
    snprintf(path, sizeof path, "Can2/Mac%d/", board);
  else if (index < 2)
    snprintf(path, sizeof path, "Mac%u/", index + 5);
  else
    snprintf(path, sizeof path, "Can2/Mac%u/", index + 3);
  return dstr(path);
}

// The FPGA word at the manipulator's index gets the configuration.
void Manipulator::WriteCfgWord() { fpga.Write16(index, ManCfg()); }

bool Manipulator::EdgeFlag() {
  uint16_t horv = 0, out = 0;
  // The Horv node comes after the manipulators: look for it until found.
  if (horvIn1 == nullptr) horvIn1 = ZelDevice::FindExisting("Spi1/Horv1/InPort1");
  if (horvIn1 == nullptr || !ReadWord(horvIn1, &horv)) {
    // Resetting the previous states makes the first good read with a bit set count as an edge.
    prevPanel = prevMotorOn = prevTpu = 0;
    return false;
  }
  if (outPort1 == nullptr) outPort1 = ZelDevice::FindExisting("Safety/OutPort1");
  // A failed read leaves out at 0, so motor-on reads as off.
  ReadWord(outPort1, &out);
  uint16_t const panel = horv & 1u;
  uint16_t const motorOn = (out >> 8) & 1u;
  uint16_t const tpu = (horv >> 12) & 3u;
  // Only a change from 0 to non-zero counts; a falling input or a steady one gives no edge.
  bool const edge = (panel != 0 && prevPanel == 0) || (motorOn != 0 && prevMotorOn == 0) || (tpu != 0 && prevTpu == 0);
  prevPanel = panel;
  prevMotorOn = motorOn;
  prevTpu = tpu;
  return edge;
}

void Manipulator::CheckState(int32_t) {
  // A manipulator not in use only keeps its configuration word written.
  if (!InUse()) {
    WriteCfgWord();
    return;
  }
  dstr const agent = MakeAgentPath();
  ZelDevice* b = brake.load();
  // The brake device is searched each pass until found; its last signal is cached with it.
  if (b == nullptr) {
    b = ZelDevice::FindOrCreate(dstr((std::string(agent.c_str()) + "SafBrake").c_str()));
    if (b != nullptr) {
      brakeLast.store(b->SignalLast());
      brake.store(b);
    }
  }
  if (b != nullptr) {
    uint16_t v = 0;
    bool const ok = ReadWord(b, &v);
    if (ok) brakeValue.store(v);
    brakeOk.store(ok);
  }
  // The chain is looked up once; when found its type is set and the configuration word written.
  if (chain.load() == nullptr) {
    ZelDevice* c = ZelDevice::FindOrCreate(dstr((std::string(agent.c_str()) + "SafJeldEnaCh").c_str()));
    if (c != nullptr) {
      for (const ChainKind& k : kChainKinds)
        if (k.lastSignal == c->SignalLast()) chainType.store(k.type);
      chain.store(c);
      WriteCfgWord();
    }
  }
  bool const edge = EdgeFlag();
  // Chain faults are reported only once the Horv node exists; without it chainOk keeps its last
  // value.
  if (horvIn1 != nullptr) ReportJeldEnableChain(edge);
  // Any pass where brake or chain does not read marks the manipulator faulty; a pass where both
  // read clears it.
  MarkFaulty(index, !(brakeOk.load() && chainOk.load()));
}

void Manipulator::ReportJeldEnableChain(bool force) {
  uint16_t v = 0;
  bool const ok = ReadWord(chain.load(), &v);
  chainOk.store(ok);
  if (!ok) return;
  // Unforced reports after the first run only when the chain value changes.
  if (!force && chainEverRead && v == chainValue.load()) return;
  chainEverRead = true;
  chainValue.store(v);
  int const type = chainType.load();
  for (const ChainCheck& c : kChainChecks) {
    // Forced-only entries, such as bit 2, are checked only on an edge.
    if (c.type != type || (c.forcedOnly && !force)) continue;
    uint16_t const word = c.inverted ? static_cast<uint16_t>(v ^ c.bit) : v;
    CheckFault(force, word, c.bit, c.event);
  }
}

void Manipulator::CheckFault(bool force, uint16_t word, uint16_t b, int event) {
  // A good bit clears its reported flag, so the next fault of that bit is posted again.
  if ((word & b) != 0) {
    reported = static_cast<uint16_t>(reported & ~b);
    return;
  }
  // Posted once per fault episode, and again on every forced check while it lasts.
  if ((reported & b) == 0 || force) PostFault(event);
  reported = static_cast<uint16_t>(reported | b);
}

void Manipulator::PostFault(int event) {
  // Event 0 posts 252 + index without argument: manipulator 2 gives 254.
  if (event == 0)
    Elog::Error(kElogModule, 252 + static_cast<int>(index), "");
  else
    Elog::Error(kElogModule, event, "i", static_cast<int>(index) + 1);
}

// ------------------------------------------------------------ manager

ManipulatorManager::ManipulatorManager(FpgaArea area) : ZelFxDevManager(kManagerName), fpga(area) {}

ManipulatorManager::~ManipulatorManager() {}

unsigned ManipulatorManager::ParseName(const char* name, const char** rest) {
  size_t const prefix = strlen(kManagerName);
  // The prefix matches in any case: "man3" and "MAN3" parse as "Man3".
  if (name == nullptr || strncasecmp(name, kManagerName, prefix) != 0) return 0;
  const char* p = name + prefix;
  // One digit 1..8: no sign, no leading zero, no second digit.
  if (*p < '1' || *p > '0' + static_cast<int>(Manipulator::kCount)) return 0;
  unsigned const n = static_cast<unsigned>(*p - '0');
  ++p;
  // "Man10" fails here, since '0' follows the first digit; "Man3/SafBrake" returns 3 with rest at
  // "/SafBrake".
  if (*p != 0 && *p != '/') return 0;
  if (rest != nullptr) *rest = p;
  return n;
}

Manipulator* ManipulatorManager::AllocateManipulator(unsigned idx, unsigned sub) {
  // Only sub 0 exists; idx is zero-based, so "Man1" is index 0.
  if (sub != 0 || idx >= Manipulator::kCount) return nullptr;
  char name[16];
  snprintf(name, sizeof name, "%s%u", kManagerName, idx + 1);
  // The lock spans the search and the make, so two callers can't make two devices for one index.
  std::lock_guard<Mutex> g(mx);
  for (Manipulator* m = first; m != nullptr; m = m->NextInList())
    if (m->Index() == idx) return m;
  Manipulator* m = ZelDevice::Make<Manipulator>(name, idx, fpga);
  if (m == nullptr) return nullptr;
  // New manipulators go to the list's front.
  m->SetNextInList(first);
  first = m;
  return m;
}

ZelDevice* ManipulatorManager::Create(const dstr& name) {
  const char* rest = nullptr;
  unsigned const n = ParseName(name.c_str(), &rest);
  if (n == 0) return nullptr;
  Manipulator* m = AllocateManipulator(n - 1, 0);
  if (m == nullptr) return nullptr;
  // "Man3" returns the manipulator; "Man3/" returns null.
  if (*rest == 0) return m;
  if (rest[1] == 0) return nullptr;
  // A longer name is only looked up, after its manipulator has been made.
  return ZelDevice::FindExisting(name);
}

void MakeManipulatorManager() {
  static std::once_flag once;
  // The manager is made once with area offset 0 and never destroyed.
  std::call_once(once, [] { new ManipulatorManager(FpgaArea{StovFpgaInterface::Instance().GetStovFpgaMemMap(), 0}); });
}

}  // namespace stov
