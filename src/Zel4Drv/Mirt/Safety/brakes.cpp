// Brakes and enable chains of the manipulator boards.
#include "Zel4Drv/Mirt/Safety/brakes.h"

#include <mutex>

#include "OS/clock.h"
#include "OS/elog.h"
#include "Zel4/Dev/zelcodes.h"

namespace {

// Write's signal numbers: 3 the mask, 4-11 single brakes (brake i + 1 is signal 4 + i), 12 the
// release of all; 3 and 4 are also the two parameter numbers.
constexpr int kMbSetValue = 3;
constexpr int kMbFirstRelease = 4;
constexpr int kMbReleaseAll = 12;
constexpr int kMbOpenCircuitMask = 3;
constexpr int kMbMainAxisDly = 4;
// One bit per brake in the low eight bits; every mask written is cut to these.
constexpr WORD kAllBrakes = 0xFF;

// Number (0-7) of the lowest set bit; -1 for none.
int LowestBit(WORD bits) {
  // Only bits 0-7 are looked at; e.g. 0x28 gives 3 here and 5 from HighestBit.
  for (int i = 0; i < ManipulatorBrake::kBrakes; ++i)
    if ((bits >> i) & 1u) return i;
  return -1;
}

// Number (0-7) of the highest set bit; -1 for none.
int HighestBit(WORD bits) {
  for (int i = ManipulatorBrake::kBrakes - 1; i >= 0; --i)
    if ((bits >> i) & 1u) return i;
  return -1;
}

}  // namespace

// ================================================================== common part

ManipulatorBrake::ManipulatorBrake(const char* jobName, Port& rel, Port& stat, Port& pwr)
    : ZelInputDevice("SafBrake", true, 12, 4),
      AlarmJob(AlarmJobPriMed, jobName),
      release(rel),
      status(stat),
      powerEnable(pwr) {}

// Supervision is stopped and the pending job cancelled before the base class retires the device.
void ManipulatorBrake::OnRetire() {
  SetPeriod(0);
  Unlist();
  Cancel(0);
  ZelInputDevice::OnRetire();
}

// The writes of signals 3-12 are Write's; the rows read them.
const ZelDeviceTables& ManipulatorBrake::ClassTables() {
  using M = ManipulatorBrake;
  // Signal 3 reads the outputs plus 256 while the flag is set: outputs 0x38 during a release of
  // all read 56 + 256 = 312.
  static constexpr ZelSignalSpec signals[] = {
      {1, "Enable", kUnitOnOff, ZelAccess::Read, {ZelCall<&M::PowerPresent>::Get}},
      {3, "SetValue", kUnitInteger, ZelAccess::ReadWrite,
       {ZelGetBy<M, [](const M& m) {
          std::lock_guard<Mutex> g(m.mx);
          return m.OutputsLocked() + (m.releaseAll ? 256.0 : 0.0);
        }>}},
      {4, "Release1", kUnitOnOff, ZelAccess::ReadWrite, {ZelBitOf<&M::OutputsLocked, 0>}},
      {5, "Release2", kUnitOnOff, ZelAccess::ReadWrite, {ZelBitOf<&M::OutputsLocked, 1>}},
      {6, "Release3", kUnitOnOff, ZelAccess::ReadWrite, {ZelBitOf<&M::OutputsLocked, 2>}},
      {7, "Release4", kUnitOnOff, ZelAccess::ReadWrite, {ZelBitOf<&M::OutputsLocked, 3>}},
      {8, "Release5", kUnitOnOff, ZelAccess::ReadWrite, {ZelBitOf<&M::OutputsLocked, 4>}},
      {9, "Release6", kUnitOnOff, ZelAccess::ReadWrite, {ZelBitOf<&M::OutputsLocked, 5>}},
      {10, "Release7", kUnitOnOff, ZelAccess::ReadWrite, {ZelBitOf<&M::OutputsLocked, 6>}},
      {11, "Release8", kUnitOnOff, ZelAccess::ReadWrite, {ZelBitOf<&M::OutputsLocked, 7>}},
      {12, "ReleaseAll", kUnitOnOff, ZelAccess::ReadWrite,
       {ZelGetBy<M, [](const M& m) {
          std::lock_guard<Mutex> g(m.mx);
          return m.releaseAll;
        }>}},
  };
  // Both parameters are atomics, read without mx by the checks; the mask setter keeps the low
  // eight bits, so 0x1FF stores 0xFF.
  static constexpr ZelParamSpec params[] = {
      {kMbOpenCircuitMask, "OpenCircuitMask", kUnitHexWord, 0.0, 0.0, 255.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelCall<&M::OpenCircuitMask>::Get, ZelSetBy<M, [](M& m, double v) {
          m.openCircuitMask.store(static_cast<WORD>(static_cast<uint32_t>(SafetyToInt(v)) & kAllBrakes),
                                  std::memory_order_release);
        }>}},
      {kMbMainAxisDly, "MainAxisDly", kUnitMs, 150.0, 0.0, 1000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       {ZelCall<&M::MainAxisDly>::Get,
        ZelSetBy<M, [](M& m, double v) { m.mainAxisDly.store(SafetyDelayMs(v), std::memory_order_release); }>}},
  };
  // Built once on first call and chained to ZelInputDevice's tables as its parent.
  static const ZelDeviceTables tables{signals, params, &ZelInputDevice::ClassTables()};
  return tables;
}

void ManipulatorBrake::Post(const Event& ev) {
  // Code 0 marks an unused event slot, so callers can post fixed arrays whole.
  if (ev.code == 0) return;
  if (ev.brake == 0)
    Elog::Error(kSafetyElogModule, ev.code, "i", SafetyRobotNumber());
  else
    Elog::Error(kSafetyElogModule, ev.code, "ii", SafetyRobotNumber(), ev.brake);
}

int ManipulatorBrake::ReEnableCountdown() const {
  std::lock_guard<Mutex> g(mx);
  return reEnable;
}

// Brake power only; the boards add their words, all read before mx is taken.
ManipulatorBrake::Inputs ManipulatorBrake::ReadInputs() const {
  Inputs in;
  in.power = PowerPresent();
  return in;
}

bool ManipulatorBrake::ReleaseCheckLocked(const Inputs&, Event*) { return true; }

// Used when a mask write meets a set release-all flag and, through FaultClearLocked, by the fault
// action.
void ManipulatorBrake::ClearReleasesLocked() {
  mask = 0;
  releaseAll = false;
  SetOutputsLocked(0);
}

void ManipulatorBrake::WriteReleaseAllLocked(bool on) {
  // The hook runs before the state changes, so Tirv02 re-arms its uncommanded report on every
  // write of 12, either value.
  ReleaseAllWrittenLocked();
  mask = 0;
  releaseAll = on;
  // Setting the flag hands the start to the board (main axes, then all); clearing it engages every
  // brake at once.
  if (on)
    ReleaseAllStartLocked();
  else
    SetOutputsLocked(0);
}

// Afterwards the flag and mask are clear, so a pending release-all job finds nothing to do;
// reEnable 8 keeps the power off for 8 steps without a fault, 8 x 64 = 512 ms.
void ManipulatorBrake::FaultLocked() {
  FaultClearLocked();
  powerEnable.SetBit(kPowerEnableBit, false);
  reEnable = kReEnableSteps;
}

void ManipulatorBrake::CountDownLocked() {
  // A countdown already at 0 does nothing, so each fault switches the power on again only once.
  if (reEnable > 0 && --reEnable == 0) powerEnable.SetBit(kPowerEnableBit, true);
}

// The job time is absolute: the clock now plus delay ms.
void ManipulatorBrake::ArmJob(uint32_t delay) { Set(linuxHlpClockMs() + delay); }

bool ManipulatorBrake::Write(int sig, double value, uint32_t) {
  // Signals 4 to 11 are single brakes.
  const bool single = sig >= kMbFirstRelease && sig < kMbFirstRelease + kBrakes;
  if (!single && sig != kMbSetValue && sig != kMbReleaseAll) return false;
  const Inputs in = ReadInputs();
  Event ev;
  bool ok = true;
  {
    std::lock_guard<Mutex> g(mx);
    if (sig == kMbReleaseAll) {
      WriteReleaseAllLocked(value != 0.0);
    } else if (releaseAll) {
      // A mask while all are released takes the release of all back.
      if (sig == kMbSetValue) ClearReleasesLocked();
      // A single-brake write is refused with no change; a SetValue write engages every brake and
      // is refused too.
      ok = false;
    } else {
      if (sig == kMbSetValue) {
        // E.g. value 300 keeps 300 & 0xFF = 44, brakes 3, 4 and 6.
        mask = static_cast<WORD>(static_cast<uint32_t>(SafetyToInt(value)) & kAllBrakes);
      } else {
        // E.g. signal 6 gives 1 << 2 = 0x04, brake 3.
        const WORD bit = static_cast<WORD>(1u << (sig - kMbFirstRelease));
        mask = static_cast<WORD>(value != 0.0 ? (mask | bit) : (mask & ~bit));
      }
      // The mask changes before the test; a failing test has already run the fault action, which
      // cleared mask and outputs, so nothing is written.
      ok = ReleaseCheckLocked(in, &ev);
      if (ok) SetOutputsLocked(mask);
    }
  }
  // Posted once mx is released; an event with code 0 posts nothing.
  Post(ev);
  return ok;
}

// ================================================================== Mesk01

Mesk01Brake::Mesk01Brake(Port& rel, Port& fb, Port& pwr, Port& stat)
    : ManipulatorBrake("Mesk01Brake", rel, stat, pwr), feedback(fb) {
  // Supervision every 64 ms.
  SetPeriod(kCheckPeriodMs);
}

Mesk01Brake::~Mesk01Brake() {}

ManipulatorBrake::Inputs Mesk01Brake::ReadInputs() const {
  Inputs in = ManipulatorBrake::ReadInputs();
  in.feedback = feedback.GetAt(0, kBrakes);
  return in;
}

bool Mesk01Brake::ReleaseCheckLocked(const Inputs& in, Event* ev) {
  // Without brake power the test passes; missing power is left to the power wait and to
  // CheckState.
  if (!in.power) return true;
  // A brake about to be released whose output is still off must show its
  // feedback: without it the circuit is open.
  const WORD wanted = releaseAll ? kAllBrakes : mask;
  // E.g. wanted 0x05, outputs 0x01, no feedback, mask 0xFF: open = 0x04, bit 2, reported as brake
  // 3.
  const WORD open = static_cast<WORD>(~OutputsLocked() & ~in.feedback & OpenCircuitMask() & wanted & kAllBrakes);
  const int brake = LowestBit(open);
  if (brake < 0) return true;
  FaultLocked();
  *ev = Event{safetyevent::BrakeOpenCircuit, brake + 1};
  return false;
}

void Mesk01Brake::ReleaseAllStartLocked() {
  // Ten tries, the first right away.
  powerWait = kPowerWaitTries;
  ArmJob(0);
}

void Mesk01Brake::StartJob() {
  const Inputs in = ReadInputs();
  Event ev;
  {
    std::lock_guard<Mutex> g(mx);
    // A release of all that was taken back (or ended by a fault) does nothing.
    if (!releaseAll) return;
    // powerWait 0 marks the second stage: the main axes are out and MainAxisDly has passed, so all
    // eight are released.
    if (powerWait == 0) {
      SetOutputsLocked(kAllBrakes);
    } else if (!in.power) {
      if (--powerWait == 0) {
        FaultLocked();
        ev = Event{safetyevent::BrakePowerFail, 0};
      } else {
        ArmJob(kPowerRetryMs);
      }
    } else if (ReleaseCheckLocked(in, &ev)) {
      ReleaseMainLocked();
      powerWait = 0;
      ArmJob(MainAxisDly());
    }
  }
  Post(ev);
}

void Mesk01Brake::CheckState(int32_t) {
  const Inputs in = ReadInputs();
  Event evs[2];
  {
    std::lock_guard<Mutex> g(mx);
    bool faulted = false;
    // No count while power is present or nothing is requested; 5 steps in a row without power, 320
    // ms, fault.
    if (in.power || (!releaseAll && mask == 0)) {
      powerFail = 0;
    } else if (++powerFail >= kPowerFailSteps) {
      powerFail = 0;
      FaultLocked();
      evs[0] = Event{safetyevent::BrakePowerFail, 0};
      faulted = true;
    }
    // Only with power present; missing power is counted above instead.
    if (in.power) {
      // A released brake without feedback.
      const WORD bad = static_cast<WORD>(OutputsLocked() & ~in.feedback & OpenCircuitMask() & kAllBrakes);
      const int brake = LowestBit(bad);
      if (brake >= 0) {
        FaultLocked();
        evs[1] = Event{safetyevent::BrakeShortCircuit, brake + 1};
        faulted = true;
      }
    }
    // The step of a fault starts the countdown; it runs from the next one.
    if (!faulted) CountDownLocked();
  }
  // Both slots are posted; unused ones carry code 0 and post nothing.
  for (const Event& ev : evs) Post(ev);
}

// ================================================================== Tirv02

Tirv02Brake::Tirv02Brake(Port& sc, Port& act, Port& rel, Port& pwr, Port& stat)
    : ManipulatorBrake("Tirv02Brake", rel, stat, pwr), shortCircuit(sc), actual(act) {
  SetPeriod(kCheckPeriodMs);
}

Tirv02Brake::~Tirv02Brake() {}

ManipulatorBrake::Inputs Tirv02Brake::ReadInputs() const {
  Inputs in = ManipulatorBrake::ReadInputs();
  in.shortCircuit = shortCircuit.GetAt(0, kBrakes);
  in.actual = actual.GetAt(0, kBrakes);
  return in;
}

void Tirv02Brake::ReleaseAllStartLocked() {
  // No power wait or circuit test here: main axes at once, all eight after MainAxisDly.
  ReleaseMainLocked();
  ArmJob(MainAxisDly());
}

void Tirv02Brake::StartJob() {
  std::lock_guard<Mutex> g(mx);
  // A release of all that was taken back (or ended by a fault) does nothing.
  if (releaseAll) SetOutputsLocked(kAllBrakes);
}

// E.g. seen in steps 1-5 gives true on step 5 and the count starts over, so a lasting fault acts
// again every 5 steps; one step without it resets the count.
bool Tirv02Brake::Debounce(int& count, bool seen) {
  if (!seen) {
    count = 0;
    return false;
  }
  if (++count < kDebounceSteps) return false;
  count = 0;
  return true;
}

void Tirv02Brake::CheckState(int32_t) {
  const Inputs in = ReadInputs();
  // Read once before the lock, so every brake in this step is tested against the same mask.
  const WORD ocm = OpenCircuitMask();
  Event evs[3];
  {
    std::lock_guard<Mutex> g(mx);
    bool faulted = false;

    // Brake power missing while a release is requested.
    if (Debounce(powerCount, !in.power && (releaseAll || mask != 0))) {
      FaultLocked();
      evs[0] = Event{safetyevent::BrakePowerFail, 0};
      faulted = true;
    }

    // Released brakes: a short circuit, else (before the first short
    // circuit) an open circuit: no actual state although released.
    WORD out = OutputsLocked();
    // -1 means none found.
    int shorted = -1;
    int open = -1;
    // Released brakes are scanned from brake 1; the first short ends the scan, so an open circuit
    // is noted only on a brake below it.
    for (int i = 0; i < kBrakes; ++i) {
      if (((out >> i) & 1u) == 0) continue;
      if ((in.shortCircuit >> i) & 1u) {
        shorted = i;
        break;
      }
      if (open < 0 && in.power && ((in.actual >> i) & 1u) == 0 && ((ocm >> i) & 1u) != 0) open = i;
    }
    // Both counters move every step; when both act in one step the short wins and only it fills
    // slot 1.
    const bool shortActs = Debounce(shortCount, shorted >= 0);
    const bool openActs = Debounce(openCount, open >= 0);
    if (shortActs) {
      FaultLocked();
      evs[1] = Event{safetyevent::BrakeShortCircuit, shorted + 1};
      faulted = true;
    } else if (openActs) {
      FaultLocked();
      evs[1] = Event{safetyevent::BrakeOpenCircuit, open + 1};
      faulted = true;
    }

    // A brake released without a command, once until "ReleaseAll" is
    // written again.
    out = OutputsLocked();
    // The outputs were read again above because a fault in this step may have engaged every brake;
    // the highest brake showing released without its output is reported.
    int uncommanded = -1;
    if (in.power && uncommandedArmed)
      uncommanded = HighestBit(static_cast<WORD>(in.actual & ~out & ocm & kAllBrakes));
    if (Debounce(uncommandedCount, uncommanded >= 0)) {
      FaultLocked();  // its write of "ReleaseAll" 0 arms the report; it is disarmed after
      uncommandedArmed = false;
      evs[2] = Event{safetyevent::BrakeUncommanded, uncommanded + 1};
      faulted = true;
    }

    // The step of a fault starts the countdown; it runs from the next one.
    if (!faulted) CountDownLocked();
  }
  for (const Event& ev : evs) Post(ev);
}

// ================================================================== brake status

namespace {
}  // namespace

// Keeps the ports only; each signal reads its port on every get, without a lock.
Tirv02BrakeStat::Tirv02BrakeStat(Port& sc, Port& act, Port& rel, Port& stat)
    : ZelDevice("SafBrakeStat", true, 7, 0), shortCircuit(sc), actual(act), release(rel), status(stat) {
}

Tirv02BrakeStat::~Tirv02BrakeStat() {
}

const ZelDeviceTables& Tirv02BrakeStat::ClassTables() {
  using S = Tirv02BrakeStat;
  // Raw 8-bit words of brakes 1-8 for signals 4-6; signal 7 is the brake-power status bit.
  static constexpr ZelSignalSpec signals[] = {
      {4, "BrakeSetValue", kUnitHexWord, ZelAccess::Read,
       {ZelGetBy<S, [](const S& s) { return s.release.GetAt(0, 8); }>}},
      {5, "BrakeActual", kUnitHexWord, ZelAccess::Read, {ZelGetBy<S, [](const S& s) { return s.actual.GetAt(0, 8); }>}},
      {6, "BrakeShrtCircuit", kUnitHexWord, ZelAccess::Read,
       {ZelGetBy<S, [](const S& s) { return s.shortCircuit.GetAt(0, 8); }>}},
      {7, "BrakePower", kUnitOnOff, ZelAccess::Read,
       {ZelGetBy<S, [](const S& s) { return s.status.GetBit(ManipulatorBrake::kPowerBit); }>}},
  };
  // No parameters of its own.
  static const ZelDeviceTables tables{signals, {}, &ZelDevice::ClassTables()};
  return tables;
}

// ================================================================== enable chains

namespace {
// Signal 3 reads the whole group; signals 4-10 read bits 0-6 in order.
constexpr ZelSignalSpec kMesk01ChainSignals[] = {
    {3, "Value", kUnitInteger, ZelAccess::Read, EnableChainDevice::GroupIo()},
    {4, "MAN_ENA_OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<0>()},
    {5, "SW_OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<1>()},
    {6, "PTC,0=OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<2>()},
    {7, "PROC_ENA_OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<3>()},
    {8, "IO_PWR_OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<4>()},
    {9, "HW_OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<5>()},
    {10, "WD_OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<6>()},
};
// Same layout with eight bits, signals 4-11 reading bits 0-7; the names differ from the Mesk01
// chain from bit 2 on.
constexpr ZelSignalSpec kTirv02ChainSignals[] = {
    {3, "Value", kUnitInteger, ZelAccess::Read, EnableChainDevice::GroupIo()},
    {4, "MAN_ENA_OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<0>()},
    {5, "SW_OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<1>()},
    {6, "EXT2_OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<2>()},
    {7, "PTC,0=OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<3>()},
    {8, "EXT1_OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<4>()},
    {9, "PWR_OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<5>()},
    {10, "HW_OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<6>()},
    {11, "WD_OK", kUnitOnOff, ZelAccess::Read, EnableChainDevice::BitIo<7>()},
};
}  // namespace

Mesk01EnableChain::Mesk01EnableChain(Port& p) : EnableChainDevice(p, 0, 7, 10) {}
const ZelDeviceTables& Mesk01EnableChain::ClassTables() {
  // Built once on first call over this file's signal table.
  static const ZelDeviceTables tables{kMesk01ChainSignals, {}, &EnableChainDevice::ClassTables()};
  return tables;
}

Tirv02EnableChain::Tirv02EnableChain(Port& p) : EnableChainDevice(p, 0, 8, 11) {}
const ZelDeviceTables& Tirv02EnableChain::ClassTables() {
  // Built once on first call, like the Mesk01 tables.
  static const ZelDeviceTables tables{kTirv02ChainSignals, {}, &EnableChainDevice::ClassTables()};
  return tables;
}
