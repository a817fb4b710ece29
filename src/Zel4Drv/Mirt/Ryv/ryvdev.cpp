// The RYV board device: board words of the dual-port RAM, supervision and
// the calibration backup.
#include "Zel4Drv/Mirt/Ryv/ryvdev.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <mutex>

#include "OS/clock.h"
#include "OS/linuxhlp.h"
#include "OS/platform/platform.h"
#include "Zel4/Dev/zelelog.h"
#include "lib/core/sys/datafile.h"

using namespace ryvdpr;

namespace {

// Default and both limits of Gain and Offset, so wide that their fixed range does not restrict any
// value a user would give.
constexpr double kBig = 1e100;

// A word of the board's RAM as a number.
template <unsigned W>
bool RamWord(const ZelDevice& d, double* v) {
  // Starts at 0 so the value is 0 if Read16 leaves it untouched; the getter answers success
  // whatever the read did.
  uint16_t w = 0;
  zelrow::As<RyvDev>(d).Dpr().Read16(W, &w);
  if (v != nullptr) *v = w;
  return true;
}

// A DSP request word: reads 1 while the request waits; a write asks.
template <unsigned W>
constexpr ZelSignalIo kRequestWord{
    ZelGetBy<RyvDev, [](const RyvDev& d, double* v) {
      // A read answers only whether the word still holds kRequest (666): 1 while the DSP has not
      // taken the request, 0 for any other value.
      uint16_t w = 0;
      d.Dpr().Read16(W, &w);
      if (v != nullptr) *v = w == kRequest ? 1.0 : 0.0;
      return true;
    }>,
    ZelWriteBy<RyvDev, [](RyvDev& d, double) { d.Dpr().Write16(W, kRequest); }>};

// Channel n's motor calibration: reads its state, a write starts it.
template <unsigned N>
constexpr ZelSignalIo kCalibMotor{&RamWord<ChannelWord(N, kChCalibState)>,
                                  ZelWriteBy<RyvDev, [](RyvDev& d, double) { d.Dpr().Write16(ChannelWord(N, kChCalibStart), 1); }>};

// A pressure in fixed point in bar, shown in the board's unit.
template <unsigned W>
constexpr ZelParamIo kPressFix{
    ZelGetBy<RyvDev, [](const RyvDev& d) { return d.PressFromBar(RyvDev::ReadFix(d.Dpr(), W)); }>,
    ZelSetBy<RyvDev, [](RyvDev& d, double v) { RyvDev::WriteFix(d.Dpr(), W, d.PressToBar(v)); }>};

// A service parameter: a whole number in [Min, Max] in RAM word W. It reads
// (answers success) and is written only while the service code is open for
// the session (the rows' when); switching the watchdog restarts its counter.
template <unsigned W, int32_t Min, int32_t Max>
constexpr ZelParamIo kServiceWord{
    ZelGetBy<RyvDev, [](const RyvDev& d, double* v) { return RamWord<W>(d, v) && d.ServiceOpen(); }>,
    ZelSetBy<RyvDev, [](RyvDev& d, double value) {
      // Truncates first, then checks the range: for LogSet, 22.9 becomes 22 and is taken, while 23
      // returns false and nothing is written.
      const int32_t v = ZelTrunc32(value);
      if ((v < Min) || (v > Max)) return false;
      std::lock_guard<Mutex> g(RyvDev::DprLock());
      d.Dpr().Write16(W, static_cast<uint16_t>(v));
      // Zeroing WdCounter with every DisableWD write means that when the watchdog is switched back
      // on, CheckState starts counting from 0 and not from a stale count.
      if (W == kDisableWD) d.Dpr().Write16(kWdCounter, 0);
      return true;
    }>};
// The rows' condition: the service parameters are offered only while the calling session has
// opened the service code.
constexpr ZelWhenFn kServiceOpen = ZelWhenBy<RyvDev, [](const RyvDev& d) { return d.ServiceOpen(); }>;

// One bound shared by every device and every wait; atomic so the shell can change it while a wait
// reads it.
std::atomic<uint32_t> gDspWaitMs{RyvDev::kDefaultDspWaitMs};
// Lets Existing() read the device without taking InstanceLock; it is set only in Instance and
// cleared only by that device's destructor.
std::atomic<RyvDev*> gInstance{nullptr};

Mutex& InstanceLock() {
  static Mutex mx;
  return mx;
}

Mutex& CalibDirLock() {
  static Mutex mx;
  return mx;
}
std::string& CalibDirRef() {
  // The system's configuration directory until the bring-up says otherwise.
  static std::string dir = zelplat::ConfigDir();
  return dir;
}

// Makes the directory and its parents (mode 0755), without a shell.
void MakeDirs(const std::string& dir) {
  // Calls mkdir at each '/' after the first character and once on the whole path: "/a/b" tries
  // "/a", then "/a/b". An existing part (EEXIST) is passed over; any other error stops without a
  // report.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos < dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

// The backup file for writing: mode 0644, a regular file only, never
// through a link.
FILE* OpenBackupForWrite(const std::string& path) { return FOpenNoFollow(path.c_str(), "w"); }

uint32_t BlockSum(const uint16_t* block) {
  uint32_t sum = 0;
  // Sums words 0 to 251 (kCalibWords - 2) in 32 bits, leaving out the two words that hold the
  // stored sum; the sum wraps modulo 2^32.
  for (unsigned i = 0; i < kCalibWords - 2; ++i) sum += block[i];
  return sum;
}

}  // namespace

// ================================================================ settings

uint32_t RyvDev::DspWaitMs() { return gDspWaitMs.load(std::memory_order_acquire); }
void RyvDev::SetDspWaitMs(uint32_t ms) { gDspWaitMs.store(ms, std::memory_order_release); }

std::string RyvDev::CalibDir() {
  std::lock_guard<Mutex> g(CalibDirLock());
  return CalibDirRef();
}
void RyvDev::SetCalibDir(const std::string& dir) {
  std::lock_guard<Mutex> g(CalibDirLock());
  CalibDirRef() = dir;
}
std::string RyvDev::CalibBackupPath() { return CalibDir() + "/calibBackup"; }

Mutex& RyvDev::DprLock() {
  static Mutex mx;
  return mx;
}
Mutex& RyvDev::CommandLock() {
  static Mutex mx;
  return mx;
}

// ================================================================ formats

uint16_t RyvDev::ToWord16(double v) {
  // Truncates toward zero, then limits: -1.7 gives -1 and so 0xFFFF; 40000 is limited to 32767
  // (0x7FFF).
  int32_t i = ZelTrunc32(v);
  if (i > 32767) i = 32767;
  if (i < -32768) i = -32768;
  return static_cast<uint16_t>(static_cast<int16_t>(i));
}

double RyvDev::ReadFix(const FpgaArea& area, unsigned w) {
  uint16_t lo = 0;
  uint16_t hi = 0;
  area.Read16(w, &lo);
  area.Read16(w + 1, &hi);
  // Word w is the low half: lo 0x8000 with hi 0x0001 gives 0x00018000 = 98304, that is 1.5; with
  // hi 0xFFFF it is read as signed -32768, that is -0.5.
  const uint32_t raw = static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 16);
  return static_cast<int32_t>(raw) / 65536.0;
}

void RyvDev::WriteFix(const FpgaArea& area, unsigned w, double v) {
  // Scales by 2^16 and truncates: -0.5 becomes -32768, stored as low word 0x8000 and high word
  // 0xFFFF, which ReadFix turns back into -0.5.
  const uint32_t raw = static_cast<uint32_t>(ZelTrunc32(v * 65536.0));
  area.Write16(w, static_cast<uint16_t>(raw & 0xFFFFu));
  area.Write16(w + 1, static_cast<uint16_t>(raw >> 16));
}

// ================================================================ device

RyvDev* RyvDev::Instance(const FpgaArea& dpr) {
  // Checking again under the lock means that two first callers at the same time still make only
  // one device.
  std::lock_guard<Mutex> g(InstanceLock());
  RyvDev* dev = gInstance.load(std::memory_order_acquire);
  if (dev == nullptr) {
    dev = ZelDevice::Make<RyvDev>(dpr);
    gInstance.store(dev, std::memory_order_release);
  }
  return dev;
}

RyvDev* RyvDev::Existing() { return gInstance.load(std::memory_order_acquire); }

RyvDev::RyvDev(const FpgaArea& area, const char* name)
    : ZelInOutDevice(name, true, kSigPowerOk, kParRegInterval), dpr(area) {
  // Channel n starts at word 24 + 58*(n-1), for example word 82 for channel 2; each gets mode 1
  // and zero position, pressure and flow setpoints.
  for (unsigned n = 1; n <= kChannels; ++n) {
    Put(ChannelWord(n, kChMode), 1);
    Put(ChannelWord(n, kChPosSet), 0);
    Put(ChannelWord(n, kChPressSet), 0);
    Put(ChannelWord(n, kChFlowSet), 0);
  }
  char buf[16];
  for (unsigned n = 1; n <= kChannels; ++n) {
    snprintf(buf, sizeof buf, "PSFail%u", n);
    // One halt-reason slot for each channel's pressure sensor and one for its
    // differential-pressure sensor; NotifyPress maps sensors 0..5 to these.
    psSlot[n - 1] = Negotiate(17, buf);
    snprintf(buf, sizeof buf, "DPSFail%u", n);
    dpsSlot[n - 1] = Negotiate(17, buf);
  }
  supplySlot = Negotiate(17, "SupplyPressure");
  criticalSlot = Negotiate(17, "CriticalError");
  Put(kCalibEnable, 0);
  Put(kLogChannel, 0);
  Put(kRegInterval, 1);
  Put(kWdCounter, 0);
  // The watchdog starts switched off; the first CheckState pass clears the counter and switches it
  // on.
  Put(kDisableWD, 1);
  SetPeriod(kCheckPeriodMs);
}

RyvDev::~RyvDev() {
  Unlist();
  RyvDev* self = this;
  // Clears the global only if it still points at this object, so destroying a separately made test
  // device does not drop the real instance.
  gInstance.compare_exchange_strong(self, nullptr);
}

const ZelDeviceTables& RyvDev::ClassTables() {
  using D = RyvDev;
  static constexpr ZelSignalSpec signals[] = {
      {kSigSupplyPress, "SupplyPress", kUnitByRule, ZelAccess::Read,
       {ZelGetBy<D, [](const D& d) { return d.PressFromDsp(d.Word(kSupplyPress)); }>}},
      {kSigFlashErase, "FlashErase", kUnitOnOff, ZelAccess::ReadCommand, kRequestWord<kFlashErase>},
      {kSigFlashSave, "FlashSave", kUnitOnOff, ZelAccess::ReadCommand, kRequestWord<kFlashSave>},
      {kSigCalibMotor1, "CalibMotor1", kUnitInteger, ZelAccess::ReadCommand, kCalibMotor<1>},
      {kSigCalibMotor1 + 1, "CalibMotor2", kUnitInteger, ZelAccess::ReadCommand, kCalibMotor<2>},
      {kSigCalibMotor1 + 2, "CalibMotor3", kUnitInteger, ZelAccess::ReadCommand, kCalibMotor<3>},
      {kSigCalibEnable, "CalibEnable", kUnitOnOff, ZelAccess::ReadWrite,
       {&RamWord<kCalibEnable>, ZelWriteBy<D, [](D& d, double v) { d.Put(kCalibEnable, v != 0.0 ? 1 : 0); }>}},
      // A write clears the error bits.
      {kSigErrBits, "ErrBits", kUnitHexWord, ZelAccess::ReadCommand,
       {&RamWord<kErrBits>, ZelWriteBy<D, [](D& d, double) { d.Put(kErrBits, 0); }>}},
      {kSigRtIndex, "RtIndex", kUnitInteger, ZelAccess::Read, {&RamWord<kRtIndex>}},
      {kSigRtTrig, "RtTrig", kUnitOnOff, ZelAccess::ReadCommand,
       {&RamWord<kRtTrig>, ZelWriteBy<D, [](D& d, double) { d.StartRtLog(); }>}},
      // Shuts the valves (or gives them back); leaving the shutdown ends a
      // calibration.
      {kSigShutDown, "ShutDown", kUnitOnOff, ZelAccess::ReadWrite,
       {ZelCall<&D::ShutDownActive>::Get, ZelWriteBy<D, [](D& d, double value) {
          const bool on = value != 0.0;
          // exchange yields the previous state, so a calibration is ended only on the edge from
          // shut down to released, and not on each write of 0.
          const bool was = d.shutDown.exchange(on, std::memory_order_acq_rel);
          d.ShutdownValves(on, kReasonNone);
          if (was && !on) d.Put(kCalibEnable, 0);
        }>}},
      {kSigWdCounter, "WdCounter", kUnitInteger, ZelAccess::ReadWrite,
       {&RamWord<kWdCounter>,
        ZelWriteBy<D, [](D& d, double v) { d.Put(kWdCounter, static_cast<uint16_t>(ZelTrunc32(v))); }>}},
      // A write restarts the board's power supply.
      {kSigPowerOk, "PowerOk", kUnitOnOff, ZelAccess::ReadCommand,
       {ZelCall<&D::PowerGood>::Get, ZelWriteBy<D, [](D& d, double) {
          // Fails when there is no FPGA window; otherwise the result is what Modify32 returns for
          // the power word with kPowerRestart.
          return d.dpr.win != nullptr && d.dpr.win->Modify32(ryvfpga::kPowerWord, 0, ryvfpga::kPowerRestart);
        }>}},
  };
  static constexpr ZelParamSpec params[] = {
      {kParMinVal, "MinVal", kUnitByRule, 5.0, 0.0, 10.0, ZelRange::ByRule, ZelAccess::ReadWrite,
       {ZelGetBy<D, [](const D& d) { return d.PressFromBar(d.minSupplyBar.load(std::memory_order_acquire)); }>,
        ZelSetBy<D, [](D& d, double v) { d.minSupplyBar.store(d.PressToBar(v), std::memory_order_release); }>}},
      // Has no value of its own (and none of the base's).
      {kParMaxVal, "MaxVal", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::None, ZelAccess::ReadWrite,
       {&ZelNoGet}},
      {kParUsUnits, "US-Units", kUnitOnOff, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite, ZelField<&D::usUnits>::Param},
      {kParGain, "Gain", kUnitRealNumber, kBig, -kBig, kBig, ZelRange::Fixed, ZelAccess::ReadWrite, kPressFix<ryvdpr::kGain>},
      {kParOffset, "Offset", kUnitRealNumber, kBig, -kBig, kBig, ZelRange::Fixed, ZelAccess::ReadWrite, kPressFix<ryvdpr::kOffset>},
      // Reads 1 while the service code is open for the session; a write gives a code.
      {kParTuneCode, "TuneCode", kUnitInteger, 180.0, -100000.0, 100000.0, ZelRange::Fixed, ZelAccess::ReadCommand,
       {ZelGetBy<D, [](const D& d) { return d.serviceGate.Shown(); }>,
        ZelSetBy<D, [](D& d, double v) { return d.serviceGate.Give(v); }>}},
      {kParDisableWD, "DisableWD", kUnitOnOff, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       kServiceWord<kDisableWD, 0, 1>, kServiceOpen},
      {kParLogChannel, "LogChannel", kUnitInteger, 0.0, 0.0, 3.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       kServiceWord<kLogChannel, 0, 3>, kServiceOpen},
      {kParLogSet, "LogSet", kUnitInteger, 0.0, 0.0, 22.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       kServiceWord<kLogSet, 0, 22>, kServiceOpen},
      {kParLogSpeed, "LogSpeed", kUnitInteger, 0.0, 0.0, 50.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       kServiceWord<kLogSpeed, 0, 50>, kServiceOpen},
      {kParRegInterval, "RegInterval", kUnitInteger, 1.0, 1.0, 10.0, ZelRange::Fixed, ZelAccess::ReadWrite,
       kServiceWord<kRegInterval, 1, 10>, kServiceOpen},
  };
  // Built once on first use and chained to the base class tables, which serve the signals and
  // parameters not listed here.
  static const ZelDeviceTables tables{signals, params, &ZelInOutDevice::ClassTables()};
  return tables;
}

uint32_t RyvDev::Status() const {
  uint32_t s = ZelInOutDevice::Status();
  // Bit 0 is added on top of whatever status bits the base class reports.
  if (IsBlocked()) s |= 1u;
  return s;
}

int RyvDev::SignalUnit(int sig) const {
  if (sig == kSigSupplyPress) return PressUnit();
  return ZelInOutDevice::SignalUnit(sig);
}

int RyvDev::ParamUnit(int par) const {
  if (par == kParMinVal || par == kParMaxVal) return PressUnit();
  return ZelInOutDevice::ParamUnit(par);
}

bool RyvDev::DefParam(int par, double* def, double* min, double* max) const {
  // The default and range are given in the board's unit: 5 bar and 0..10 bar, which is about 72.5
  // psi and 0..145.04 psi with US-Units on.
  if (par == kParMinVal) return PutParamDef(def, min, max, PressFromBar(5.0), 0.0, PressFromBar(10.0));
  return ZelInOutDevice::DefParam(par, def, min, max);
}

uint16_t RyvDev::Word(unsigned w) const {
  uint16_t v = 0;
  dpr.Read16(w, &v);
  return v;
}

bool RyvDev::ChannelDataWord(unsigned n, unsigned* word) {
  if (n < 1 || n > kChannels) return false;
  *word = ChannelWord(n, 0);
  return true;
}

FpgaArea RyvDev::GetRyvChannelData(unsigned n) const {
  unsigned w = 0;
  // For a channel outside 1..3 the result is an empty area, that is one with a null window.
  if (!ChannelDataWord(n, &w)) return FpgaArea{};
  return FpgaArea{dpr.win, dpr.WordOffset(w)};
}

bool RyvDev::PowerGood() const {
  uint32_t v = 0;
  // Reports false with no window or a failed read, which CheckState treats as a power failure.
  return dpr.win != nullptr && dpr.win->Read32(ryvfpga::kPowerWord, &v) && (v & ryvfpga::kPowerGood) != 0;
}

void RyvDev::StartRtLog() const {
  // The index is reset before the trigger is set, and both happen under DprLock so a DSP command
  // set up under the same lock cannot mix with them.
  std::lock_guard<Mutex> g(DprLock());
  Put(kRtIndex, 0);
  Put(kRtTrig, 1);
}

// ================================================================ supervision

void RyvDev::ShutdownValves(bool on, int reason) {
  for (unsigned n = 1; n <= kChannels; ++n) {
    char name[16];
    snprintf(name, sizeof name, "ryv/v%u", n);
    // A registered valve device for channel n ("ryv/v1" to "ryv/v3") is asked to shut itself;
    // without one, the channel's mode word is set to kModeShut directly.
    auto* valve = dynamic_cast<RyvValveShutdown*>(ZelDevice::FindExisting(name));
    if (valve != nullptr)
      valve->ShutDown(on, reason);
    else
      Put(ChannelWord(n, kChMode), ryvdpr::kModeShut);
  }
  // A low supply and a release do not arm the delayed action; any other shutdown schedules one
  // CalibEnable write kDelayedActionMs later, and a second shutdown while it is pending keeps the
  // first due time.
  if (reason == kReasonSupply || !on) return;
  std::lock_guard<Mutex> g(actionMx);
  if (!actionPending) {
    actionPending = true;
    actionDue = linuxHlpClockMs() + kDelayedActionMs;
  }
}

void RyvDev::NotifyPress(int sensor, bool failed) {
  // Sensors 0..2 are pressure and 3..5 differential pressure: sensor 4 goes to dpsSlot[1]; any
  // other number is ignored.
  if (sensor >= 0 && sensor < static_cast<int>(kChannels))
    Notify(failed, psSlot[sensor]);
  else if (sensor >= static_cast<int>(kChannels) && sensor < static_cast<int>(2 * kChannels))
    Notify(failed, dpsSlot[sensor - static_cast<int>(kChannels)]);
}

void RyvDev::RaiseCritical(const char* text) {
  // With null text, no event-log entry is made, but the critical halt reason is still set.
  if (text != nullptr) ZelElog::Send(ZelElog::Error, ZelElog::NodeState, "s", text);
  Notify(true, criticalSlot);
}

void RyvDev::CheckState(int32_t) {
  // The first pass only resets the counter and enables the watchdog, and does no checks, so the
  // counter starts from 0 before it is first compared.
  if (firstPass) {
    Put(kWdCounter, 0);
    Put(kDisableWD, 0);
    firstPass = false;
    return;
  }

  double press = 0.0;
  Read(kSigSupplyPress, &press);
  const double minimum = PressFromBar(minSupplyBar.load(std::memory_order_acquire));
  // A minimum of 0 or less turns the supply check off; only a change of state shuts or releases
  // the valves, so the shutdown is not repeated every 100 ms.
  const bool low = minimum > 0.0 && press < minimum;
  if (low != supplyLow) {
    supplyLow = low;
    ShutdownValves(low, kReasonSupply);
    Notify(low, supplySlot);
    if (low) ZelElog::Send(ZelElog::Error, ZelElog::StatusFault2, this, kSigSupplyPress);
  }

  // Once the watchdog error is set, this check stops running; nothing in this code clears wdError.
  if (!WatchdogError() && Word(kDisableWD) == 0) {
    if (Word(kWdCounter) > kWdLimit) {
      wdError.store(true, std::memory_order_release);
      ShutdownValves(true, kReasonWatchdog);
      RaiseCritical("WatchdogError");
    } else {
      // While the counter stays at or below 2000, each pass sets it back to 0, so only more than
      // 2000 counts between two passes trip the watchdog.
      Put(kWdCounter, 0);
    }
  }

  const uint16_t err = Word(kErrBits);
  // Only bits newly set since the last pass count: lastErr 0x01 and err 0x03 give rose 0x02, so
  // only the checksum is reported.
  const uint16_t rose = static_cast<uint16_t>(err & ~lastErr);
  lastErr = err;
  if (rose & kErrMagic) RaiseCritical("Calib magic no");

  const bool failed = !PowerGood();
  if (failed && !powerFailed) {
    ZelElog::Send(ZelElog::Error, ZelElog::StatusFault2, this, kSigPowerOk);
    RaiseCritical(nullptr);
    // On the edge to power failure, the DSP run bit is cleared, which holds the DSP in reset;
    // powerFailed keeps this from repeating until power has been good again.
    if (dpr.win != nullptr) dpr.win->Modify32(ryvfpga::kDspResetWord, ryvfpga::kDspRun, 0);
  }
  powerFailed = failed;

  if (rose & kErrChecksum) RaiseCritical("Calib checksum");
  if (rose & kErrErased) RaiseCritical("Calib flash erased");
  if (rose & kErrIllegal) RaiseCritical("Calib illegal values");

  bool act = false;
  {
    std::lock_guard<Mutex> g(actionMx);
    // The signed difference keeps working when the millisecond clock wraps: with due 0xFFFFFFF0
    // and now 0x00000010 it is 32, so the action runs.
    if (actionPending && static_cast<int32_t>(linuxHlpClockMs() - actionDue) >= 0) {
      actionPending = false;
      act = true;
    }
  }
  if (act) Write(kSigCalibEnable, 1.0, 0);
}

// ================================================================ calibration

bool RyvDev::CheckCalibBlock(const uint16_t* block, FILE* out) {
  bool ok = true;
  if (block[0] != kMagicLow || block[1] != kMagicHigh) {
    if (out != nullptr) {
      // Printed as word 0 in the high half, so a correct block would print 56315259.
      const unsigned long is = (static_cast<unsigned long>(block[0]) << 16) | block[1];
      const unsigned long should = (static_cast<unsigned long>(kMagicLow) << 16) | kMagicHigh;
      fprintf(out, "magicnumber failed: is %lx, should be %lx\n", is, should);
    }
    ok = false;
  }
  const uint32_t sum = BlockSum(block);
  const uint32_t stored = static_cast<uint32_t>(block[kCalibWords - 2]) |
                          (static_cast<uint32_t>(block[kCalibWords - 1]) << 16);
  if (sum != stored) {
    if (out != nullptr)
      fprintf(out, "checksum failed: is %ld, should be %ld\n", static_cast<long>(static_cast<int32_t>(sum)),
              static_cast<long>(static_cast<int32_t>(stored)));
    ok = false;
  }
  return ok;
}

bool RyvDev::ReadBackup(uint16_t* block, FILE* out) {
  FILE* f = FOpenRegular(CalibBackupPath().c_str(), "r", true);
  if (f == nullptr) return false;
  unsigned n = 0;
  for (; n < kCalibWords; ++n) {
    unsigned v = 0;
    // The newline in the format matches any whitespace, so the space-separated words that
    // CreateCalibBackUp writes read back the same way.
    if (fscanf(f, "%04x\n", &v) != 1) break;
    block[n] = static_cast<uint16_t>(v);
  }
  fclose(f);
  if (n == kCalibWords) return true;
  // n counts the words read before the first failure, so a file of 100 words prints "error at
  // 100".
  if (out != nullptr) fprintf(out, "error at %d\n", static_cast<int>(n));
  return false;
}

bool RyvDev::WaitCleared(const FpgaArea& dpr, unsigned w, FILE* out) {
  const uint32_t start = linuxHlpClockMs();
  for (;;) {
    // Starts at a nonzero value so a failed read is never taken for a cleared word.
    uint16_t v = 0xFFFF;
    if (dpr.Read16(w, &v) && v == 0) return true;
    // Unsigned subtraction keeps the elapsed time right across a clock wrap; the bound is read
    // again on every pass.
    if (linuxHlpClockMs() - start >= DspWaitMs()) break;
    linuxHlpSleep(1);
  }
  if (out != nullptr) fprintf(out, "DSP did not answer (word %u)\n", w);
  return false;
}

bool RyvDev::CreateCalibBackUp(const FpgaArea& dpr, bool forceRead, FILE* out) {
  // The directory is made before CommandLock is taken, so the file system is not touched while the
  // lock is held.
  MakeDirs(CalibDir());
  const uint32_t start = linuxHlpClockMs();
  std::lock_guard<Mutex> cmd(CommandLock());

  if (forceRead) {
    if (out != nullptr) fprintf(out, "read flash ");
    dpr.Write16(kReadFlash, 1);
    // The DSP clears kReadFlash when the fresh flash read is done; a timeout ends the operation
    // before the block is used.
    if (!WaitCleared(dpr, kReadFlash, out)) return false;
  }
  {
    std::lock_guard<Mutex> g(DprLock());
    // Sets up LogChannel 1 and command kCmdReadFlash before the trigger under DprLock; the DSP
    // signals it has copied the block to RAM by clearing RtTrig.
    dpr.Write16(kLogChannel, 1);
    dpr.Write16(kLogSet, kCmdReadFlash);
    dpr.Write16(kRtIndex, 0);
    dpr.Write16(kRtTrig, 1);
  }
  if (!WaitCleared(dpr, kRtTrig, out)) return false;

  uint16_t block[kCalibWords] = {};
  for (unsigned i = 0; i < kCalibWords; ++i) dpr.Read16(kCalib + i, &block[i]);
  if (out != nullptr) {
    fprintf(out, "read flash %lu ms\n", static_cast<unsigned long>(linuxHlpClockMs() - start));
    fprintf(out, "calibdata size %u \n", kCalibWords);
    for (unsigned i = 0; i < kCalibWords; ++i) fprintf(out, "%04x ", block[i]);
    fprintf(out, "\n");
  }
  uint16_t err = 0;
  dpr.Read16(kErrBits, &err);
  // Any calibration error bit the DSP has set makes the RAM copy unusable, and the backup is left
  // unchanged.
  if (err & kErrCalibMask) {
    if (out != nullptr) fprintf(out, " calibflash data not valid!\n");
    return false;
  }

  uint16_t backup[kCalibWords] = {};
  const bool have = ReadBackup(backup, out);
  if (out != nullptr) fprintf(out, "ReadBackup returned %s\n", have ? "true" : "false");
  if (have) {
    bool equal = true;
    for (unsigned i = 0; i < kCalibWords; ++i) {
      if (block[i] != backup[i]) {
        if (out != nullptr) fprintf(out, "%u: new: %04x, backup %04x\n", i, block[i], backup[i]);
        equal = false;
        break;
      }
    }
    if (out != nullptr) fprintf(out, "compare: equal %s\n", equal ? "yes" : "no");
    // An identical backup is kept as it is; it is not written again.
    if (equal) return true;
  }

  if (!CheckCalibBlock(block, out)) {
    if (out != nullptr) fprintf(out, "Calib data not valid, new backup file not saved\n");
    return false;
  }
  if (out != nullptr) fprintf(out, "writing new backup\n");
  FILE* f = OpenBackupForWrite(CalibBackupPath());
  if (f == nullptr) {
    if (out != nullptr) fprintf(out, "Backup file could not be saved\n");
    return false;
  }
  for (unsigned i = 0; i < kCalibWords; ++i) fprintf(f, "%04x ", block[i]);
  // Buffered write errors may only show when the file is closed, so the result of fclose decides
  // whether the save succeeded.
  const bool written = fclose(f) == 0;
  if (!written) {
    if (out != nullptr) fprintf(out, "Backup file could not be saved\n");
    return false;
  }
  if (out != nullptr) fprintf(out, "Backup file saved\n");
  return true;
}

bool RyvDev::InstallCalibBackUp(const FpgaArea& dpr, FILE* out) {
  uint16_t block[kCalibWords] = {};
  // The backup is read and checked before CommandLock is taken, so an invalid file never ties up
  // the DSP.
  if (!ReadBackup(block, out) || !CheckCalibBlock(block, out)) {
    if (out != nullptr) fprintf(out, "backup file not valid\n");
    return false;
  }
  std::lock_guard<Mutex> cmd(CommandLock());
  {
    std::lock_guard<Mutex> g(DprLock());
    dpr.Write16(kLogSet, kCmdWriteFlash);
    dpr.Write16(kLogChannel, 1);
    dpr.Write16(kRtIndex, 0);
    // RtTrig is held at 0 while the 254 words are copied, and set to 1 only after the last one, so
    // the write command starts on a full block.
    dpr.Write16(kRtTrig, 0);
    for (unsigned i = 0; i < kCalibWords; ++i) dpr.Write16(kCalib + i, block[i]);
    dpr.Write16(kRtTrig, 1);
  }
  if (!WaitCleared(dpr, kRtTrig, out)) return false;
  // The flash request is made only after the DSP has cleared RtTrig for the copied block.
  dpr.Write16(kInstall, kRequest);
  if (out != nullptr) fprintf(out, "backup file installed\n");
  return true;
}
